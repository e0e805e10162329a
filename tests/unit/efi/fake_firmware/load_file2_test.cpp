// The fake's LoadFile2 is found by its vendor media path and answers as the
// test scripts it.
#include <gtest/gtest.h>

#include "fake_load_file2.h"
#include "system_table.h"

namespace {

// Both pointers stay null when no handle matches the path.
struct found {
    EFI_LOAD_FILE2_PROTOCOL *protocol = nullptr;
    EFI_DEVICE_PATH_PROTOCOL *rest = nullptr;
};

// LocateDevicePath moves its path pointer past the nodes that matched, so rest points into the
// caller's bytes; path is taken by reference and must outlive the result. A lookup that finds
// nothing is no test failure here, because callers also use it to show that a path does not match.
found locate(std::vector<uint8_t> &path)
{
    found f;
    EFI_DEVICE_PATH_PROTOCOL *at = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
    EFI_HANDLE handle = nullptr;
    if (system_table->BootServices->LocateDevicePath(&EFI_LOAD_FILE2_PROTOCOL_GUID, &at, &handle) != EFI_SUCCESS)
        return f;
    f.rest = at;
    EXPECT_EQ(system_table->BootServices->HandleProtocol(handle, &EFI_LOAD_FILE2_PROTOCOL_GUID,
                                                         reinterpret_cast<void **>(&f.protocol)),
              EFI_SUCCESS);
    return f;
}

TEST_F(FakeFirmwareTest, LoadFile2IsFoundByItsMediaPath)
{
    fake::install_load_file2({{1, 2, 3}});
    std::vector<uint8_t> path = fake::initrd_media_path_bytes();
    const found f = locate(path);
    ASSERT_NE(f.protocol, nullptr);
    // The media node is a 4-byte header and a 16-byte GUID, 20 bytes in all.
    EXPECT_EQ(reinterpret_cast<uint8_t *>(f.rest), path.data() + 20) << "moved to the end node";

    std::vector<uint8_t> other = path;
    // Byte 4 is the first one after the node's header, so the node keeps its type and length and
    // only the GUID differs.
    other[4] ^= 1; // another vendor GUID
    EXPECT_EQ(locate(other).protocol, nullptr);
}

TEST_F(FakeFirmwareTest, LoadFile2AnswersAsScripted)
{
    struct script_case {
        const char *name;
        fake::load_file2_script script;
        EFI_STATUS query, transfer;
        UINTN reported, written;
    };
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5, 6};
    const script_case cases[] = {
        {"whole", {data}, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 6, 6},
        {"query answers success", {data, EFI_SUCCESS}, EFI_SUCCESS, EFI_SUCCESS, 6, 6},
        {"short", {data, EFI_BUFFER_TOO_SMALL, 4}, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 4, 4},
        {"claims more", {data, EFI_BUFFER_TOO_SMALL, 9}, EFI_BUFFER_TOO_SMALL, EFI_SUCCESS, 9, 6},
        {"fails half way", {data, EFI_BUFFER_TOO_SMALL, 3, EFI_LOAD_ERROR}, EFI_BUFFER_TOO_SMALL, EFI_LOAD_ERROR, 3,
         3},
    };
    for (const script_case &c : cases) {
        // A new fake for each row, so that the call log checked below starts empty.
        fake::start();
        fake::install_load_file2(c.script);
        std::vector<uint8_t> path = fake::initrd_media_path_bytes();
        const found f = locate(path);
        ASSERT_NE(f.protocol, nullptr) << c.name;
        UINTN size = 0;
        EXPECT_EQ(f.protocol->LoadFile(f.protocol, f.rest, EFI_FALSE, &size, nullptr), c.query) << c.name;
        // The query reports the full 6 bytes whatever the script makes the transfer claim; a query
        // scripted to succeed leaves the size at 0.
        EXPECT_EQ(size, c.query == EFI_BUFFER_TOO_SMALL ? 6u : 0u) << c.name;
        uint8_t buffer[8] = {};
        size = sizeof buffer;
        // A boot policy other than false is refused, and size stays 8 for the transfer after it,
        // as size_in of the third call shows.
        EXPECT_EQ(f.protocol->LoadFile(f.protocol, f.rest, 1, &size, buffer), EFI_UNSUPPORTED) << c.name;
        EXPECT_EQ(f.protocol->LoadFile(f.protocol, f.rest, EFI_FALSE, &size, buffer), c.transfer) << c.name;
        EXPECT_EQ(size, c.reported) << c.name;
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + static_cast<long>(c.written), buffer)) << c.name;
        EXPECT_EQ(buffer[c.written], 0) << c.name << ": nothing written past the count";
        const std::vector<fake::load_file2_call> &calls = fake::load_file2_calls();
        // The query, the refused call and the transfer are all logged, in that order, so index 2
        // is the transfer.
        ASSERT_EQ(calls.size(), 3u) << c.name;
        // The stub's side passes on what was left of the path, which is the bare end node: type
        // 0x7f, subtype 0xff, length 4.
        EXPECT_EQ(calls[0].file_path, (std::vector<uint8_t>{0x7f, 0xff, 4, 0})) << c.name;
        EXPECT_EQ(calls[0].buffer, nullptr) << c.name;
        EXPECT_EQ(calls[2].size_in, 8u) << c.name;
    }
}

} // namespace
