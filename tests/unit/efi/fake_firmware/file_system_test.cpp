// The fake's file system answers as the firmware interface defines it, and
// tells handles left open or closed twice.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fake_files.h"
#include "system_table.h"

namespace {

// Reaches the root as a program started from the volume would: the loaded image's device handle
// gives the file system protocol, and its OpenVolume gives the root. The root is itself an open
// handle, so the caller has to close it like any file.
EFI_FILE_PROTOCOL *open_root()
{
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *fs = nullptr;
    EXPECT_EQ(system_table->BootServices->HandleProtocol(fake::loaded_image().DeviceHandle,
                                                         &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                                         reinterpret_cast<void **>(&fs)),
              EFI_SUCCESS);
    EFI_FILE_PROTOCOL *root = nullptr;
    EXPECT_EQ(fs->OpenVolume(fs, &root), EFI_SUCCESS);
    return root;
}

TEST_F(FakeFirmwareTest, FilesOpenByExactNameForReadingOnly)
{
    fake::install_image_volume();
    fake::add_file({u"dir\\a.dtb", {1, 2, 3}});
    EFI_FILE_PROTOCOL *root = open_root();
    EFI_FILE_PROTOCOL *file = nullptr;
    EXPECT_EQ(root->Open(root, &file, u"dir/a.dtb", EFI_FILE_MODE_READ, 0), EFI_NOT_FOUND);
    // The name is right this time, so the refusal comes from mode 0x3 alone, which adds the write
    // bit to the read bit.
    EXPECT_EQ(root->Open(root, &file, u"dir\\a.dtb", 0x3, 0), 0x80000008u) << "a read-only volume";
    ASSERT_EQ(root->Open(root, &file, u"dir\\a.dtb", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    // Refused opens are logged too: a wrong separator, a wrong mode and one success make 3. Only
    // the success gives a handle, which together with the root makes 2.
    EXPECT_EQ(fake::file_system().opens.size(), 3u);
    EXPECT_EQ(fake::file_system().opens.back().name, u"dir\\a.dtb");
    EXPECT_EQ(fake::file_system().open_handles, 2u);
    // Files are no directories: their Open is a trap.
    EFI_FILE_PROTOCOL *inner = nullptr;
    EXPECT_NONFATAL_FAILURE(file->Open(file, &inner, u"x", EFI_FILE_MODE_READ, 0), "EFI_FILE_PROTOCOL Open");
    EXPECT_EQ(file->Close(file), EFI_SUCCESS);
    EXPECT_NONFATAL_FAILURE(file->Close(file), "closed before");
    EXPECT_EQ(root->Close(root), EFI_SUCCESS);
    // Close was called three times, but the second close of the file was only reported, so the
    // count stays at the two handles that were really open.
    EXPECT_EQ(fake::file_system().closes, 2u);
    EXPECT_EQ(fake::file_system().open_handles, 0u);
}

TEST_F(FakeFirmwareTest, ReadsFollowTheirScript)
{
    fake::install_image_volume();
    const std::vector<uint8_t> data = fake::pattern_bytes(10, 1);
    // A script entry gives the bytes to deliver and, optionally, how many more to claim. {2, 5}
    // writes 2 bytes and reports 2 + 5 = 7. Once the entries are used up, a read delivers what is
    // left.
    fake::add_file({u"f", data, std::nullopt, std::nullopt, {{3}, {0}, {2, 5}}});
    EFI_FILE_PROTOCOL *root = open_root();
    EFI_FILE_PROTOCOL *file = nullptr;
    ASSERT_EQ(root->Open(root, &file, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    uint8_t buffer[16] = {};
    struct step {
        UINTN asked, reported;
        size_t filled; // bytes of the buffer holding the file after the step
    };
    const step steps[] = {{10, 3, 3}, {7, 0, 3}, {7, 7, 5}, {5, 5, 10}, {6, 0, 10}};
    size_t at = 0;
    for (const step &s : steps) {
        UINTN size = s.asked;
        EXPECT_EQ(file->Read(file, &size, buffer + at), EFI_SUCCESS);
        EXPECT_EQ(size, s.reported) << "asked " << s.asked;
        // The next offset comes from the table, not from the reported size: the third step reports
        // 7 but writes only 2 bytes, so the file goes on at 3 + 2 = 5.
        at = s.filled;
    }
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer));
    EXPECT_EQ(fake::file_system().read_requests, (std::vector<UINTN>{10, 7, 7, 5, 6}));
    file->Close(file);
    root->Close(root);
}

TEST_F(FakeFirmwareTest, GetInfoWritesOnlyWhatFitsTheBuffer)
{
    fake::install_image_volume();
    const std::u16string long_name(255, u'n');
    fake::add_file({u"f", {1, 2}, uint64_t{0x100000000}, long_name});
    EFI_FILE_PROTOCOL *root = open_root();
    EFI_FILE_PROTOCOL *file = nullptr;
    ASSERT_EQ(root->Open(root, &file, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);

    uint8_t buffer[600];
    std::memset(buffer, 0xee, sizeof buffer);
    // One byte short of the 592 needed. The refused call stores 592 in size, and so the same
    // variable serves the next call, which succeeds.
    UINTN size = 591;
    EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer), EFI_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 592u) << "80 bytes and 256 units";
    EXPECT_EQ(buffer[0], 0xee);
    EXPECT_EQ(file->GetInfo(file, &EFI_FILE_INFO_ID, &size, buffer), EFI_SUCCESS);
    EFI_FILE_INFO info;
    std::memcpy(&info, buffer, sizeof info);
    EXPECT_EQ(info.Size, 592u);
    EXPECT_EQ(info.FileSize, 0x100000000u);
    // The last two bytes are the name's terminating unit, at 80 + 255 * 2 = 590.
    EXPECT_EQ(buffer[590], 0);
    EXPECT_EQ(buffer[591], 0);
    EXPECT_EQ(buffer[592], 0xee) << "nothing past the buffer";
    EXPECT_EQ(file->GetInfo(file, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &size, buffer), EFI_UNSUPPORTED);
    file->Close(file);
    root->Close(root);
}

TEST_F(FakeFirmwareTest, HandlesLeftOpenFailTheTest)
{
    fake::install_image_volume();
    fake::add_file({u"f", {}});
    EFI_FILE_PROTOCOL *root = open_root();
    EFI_FILE_PROTOCOL *file = nullptr;
    ASSERT_EQ(root->Open(root, &file, u"f", EFI_FILE_MODE_READ, 0), EFI_SUCCESS);
    // With the root closed, f is the only handle left, so stop() has a single failure to report,
    // which is what the macro accepts.
    root->Close(root);
    EXPECT_NONFATAL_FAILURE(fake::stop(), "file f was left open");
    fw = &fake::start();
}

} // namespace
