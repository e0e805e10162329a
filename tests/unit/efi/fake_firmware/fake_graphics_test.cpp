// The fake's graphics output answers as the firmware interface defines it,
// and its mode information is memory the stub must give back.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "fake_firmware.h"
#include "fake_graphics.h"
#include "system_table.h"

namespace {

// Exercises the fake's graphics output through the protocol pointer that a handle lookup returns,
// so each test takes the path the stub would take. Outputs are made by add_graphics_output,
// reached through protocol_of, and then checked against Mode, the pool ledger and the call records
// behind graphics_output_of. Most tests use the fixture's firmware, while the leak test starts and
// stops its own. Buffers from a successful QueryMode must go back through FreePool before the
// firmware stops, or the stop reports them.
EFI_GRAPHICS_OUTPUT_PROTOCOL *protocol_of(EFI_HANDLE handle)
{
    void *interface = nullptr;
    EXPECT_EQ(fake::handle_protocol(handle, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &interface), EFI_SUCCESS);
    return static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(interface);
}

// Mode 1 is current and also refuses QueryMode, so its description can be read only through
// Mode->Info. Its scan line of 656 pixels is 16 longer than its width of 640, which tells the two
// fields apart. The framebuffer base lies above 4 GiB: cut to 32 bits it would read 0x23400000 and
// fail the comparison.
const fake::graphics_output_setup two_modes = {
    .name = "display",
    .modes = {{1024, 768}, {640, 480, PixelBitMask, {0xf800, 0x07e0, 0x001f, 0}, 656, true}},
    .current = 1,
    .frame_buffer_base = 0x123400000ull,
    .console_out = true,
};

TEST_F(FakeFirmwareTest, GraphicsOutputDescribesItsModes)
{
    // Made before the display, because the handle search below expects the order of creation.
    const EFI_HANDLE plain = fake::add_graphics_output({.modes = {{800, 600}}});
    const EFI_HANDLE display = fake::add_graphics_output(two_modes);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = protocol_of(display);
    ASSERT_NE(gop, nullptr);
    EXPECT_EQ(gop->Mode->MaxMode, 2u);
    EXPECT_EQ(gop->Mode->Mode, 1u);
    EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 640u);
    EXPECT_EQ(gop->Mode->Info->PixelFormat, PixelBitMask);
    EXPECT_EQ(gop->Mode->Info->PixelInformation.GreenMask, 0x07e0u);
    EXPECT_EQ(gop->Mode->Info->PixelsPerScanLine, 656u);
    EXPECT_EQ(gop->Mode->SizeOfInfo, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION));
    EXPECT_EQ(gop->Mode->FrameBufferBase, 0x123400000ull);

    void *marker;
    EXPECT_EQ(fake::handle_protocol(display, &EFI_CONSOLE_OUT_DEVICE_GUID, &marker), EFI_SUCCESS);
    EXPECT_EQ(fake::handle_protocol(plain, &EFI_CONSOLE_OUT_DEVICE_GUID, &marker), EFI_UNSUPPORTED);
    // Room for exactly two handles: a third one with the protocol would turn the answer into
    // EFI_BUFFER_TOO_SMALL.
    EFI_HANDLE handles[2];
    UINTN size = sizeof handles;
    ASSERT_EQ(fake::locate_handle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, handles),
              EFI_SUCCESS);
    EXPECT_EQ(handles[0], plain);
    EXPECT_EQ(handles[1], display);
    EXPECT_EQ(protocol_of(plain)->Mode->Info->PixelsPerScanLine, 800u) << "the width, unless set";
}

TEST_F(FakeFirmwareTest, QueryModeHandsOutPoolMemory)
{
    const EFI_HANDLE display = fake::add_graphics_output(two_modes);
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = protocol_of(display);
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, 36u);
    EXPECT_EQ(info->HorizontalResolution, 1024u);
    EXPECT_EQ(info->PixelFormat, PixelRedGreenBlueReserved8BitPerColor);
    // Asserted before pool.at, which throws for a pointer the ledger does not hold.
    ASSERT_EQ(fw->pool.count(info), 1u);
    EXPECT_EQ(fw->pool.at(info).type, EfiBootServicesData);
    EXPECT_NE(info, gop->Mode->Info) << "a copy, not the firmware's own";
    EXPECT_EQ(fake::calls(fake::AllocatePool), 0u) << "no AllocatePool of the stub";
    EXPECT_EQ(system_table->BootServices->FreePool(info), EFI_SUCCESS);

    EXPECT_EQ(gop->QueryMode(gop, 1, &size, &info), fake::EFI_DEVICE_ERROR) << "refuses_query";
    // MaxMode is 2, so mode 2 is the first number out of range.
    EXPECT_EQ(gop->QueryMode(gop, 2, &size, &info), EFI_INVALID_PARAMETER);
    // Refused and out-of-range queries are recorded as well as the successful one.
    EXPECT_EQ(fake::graphics_output_of(display).queried, (std::vector<uint32_t>{0, 1, 2}));
}

TEST_F(FakeFirmwareTest, QueryModeAnswersShortOrWithoutInformationAsSetUp)
{
    fake::graphics_mode short_answer{1024, 768}, no_answer{800, 600};
    // Twelve bytes reach past HorizontalResolution but end before PixelFormat, so the test reads
    // only the width from this buffer.
    short_answer.info_size = 12;
    no_answer.without_info = true;
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = protocol_of(fake::add_graphics_output({.modes = {short_answer, no_answer}}));
    UINTN size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info = nullptr;
    ASSERT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(size, 12u);
    ASSERT_EQ(fw->pool.count(info), 1u);
    EXPECT_EQ(fw->pool.at(info).size, 12u) << "the buffer ends where the answer does";
    EXPECT_EQ(info->HorizontalResolution, 1024u);
    EXPECT_EQ(system_table->BootServices->FreePool(info), EFI_SUCCESS);

    // Both outputs still hold the first answer, a freed pointer and 12, so null and 0 prove that
    // QueryMode wrote them.
    EXPECT_EQ(gop->QueryMode(gop, 1, &size, &info), EFI_SUCCESS);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(gop->Mode->SizeOfInfo, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)) << "the current mode's own";
}

TEST(FakeGraphics, UnfreedModeInformationIsALeak)
{
    // The fake is started and stopped inside the statement because the leak is reported by stop(),
    // and the macro catches only failures raised within it. It wants exactly one failure
    // containing the text, so a second complaint would fail the test too.
    EXPECT_NONFATAL_FAILURE(
        {
            fake::start();
            EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = protocol_of(fake::add_graphics_output({.modes = {{800, 600}}}));
            UINTN size;
            EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *info;
            EXPECT_EQ(gop->QueryMode(gop, 0, &size, &info), EFI_SUCCESS);
            fake::stop();
        },
        "pool buffer of 36 bytes (type 4) leaked");
}

TEST_F(FakeFirmwareTest, SetModeSwitchesOrFailsAsSetUp)
{
    const EFI_HANDLE display = fake::add_graphics_output(
        {.modes = {{1024, 768}, {800, 600, PixelBlueGreenRedReserved8BitPerColor}, {640, 480, PixelBltOnly}}});
    EFI_GRAPHICS_OUTPUT_PROTOCOL *gop = protocol_of(display);
    EXPECT_EQ(gop->SetMode(gop, 1), EFI_SUCCESS);
    EXPECT_EQ(gop->Mode->Mode, 1u);
    EXPECT_EQ(gop->Mode->Info->HorizontalResolution, 800u);
    // Three modes are numbered 0 to 2, so 3 is refused and the current mode stays 1.
    EXPECT_EQ(gop->SetMode(gop, 3), EFI_UNSUPPORTED);
    EXPECT_EQ(gop->Mode->Mode, 1u);

    // The setup stays in force for later calls until it is replaced. The request for mode 0 below
    // therefore fails and lands in mode 2.
    fake::graphics_output_of(display).set_mode_failure = {fake::EFI_DEVICE_ERROR, 2};
    EXPECT_EQ(gop->SetMode(gop, 0), fake::EFI_DEVICE_ERROR);
    EXPECT_EQ(gop->Mode->Mode, 2u) << "left in the blit-only mode";
    EXPECT_EQ(gop->Mode->Info->PixelFormat, PixelBltOnly);
    // Without a mode to land in, the failing call leaves mode 2 from the previous failure in
    // place.
    fake::graphics_output_of(display).set_mode_failure = {fake::EFI_DEVICE_ERROR, std::nullopt};
    EXPECT_EQ(gop->SetMode(gop, 0), fake::EFI_DEVICE_ERROR);
    EXPECT_EQ(gop->Mode->Mode, 2u);
    EXPECT_EQ(fake::graphics_output_of(display).set_modes, (std::vector<uint32_t>{1, 3, 0, 0}));

    fake::fail(fake::GopSetMode, EFI_OUT_OF_RESOURCES).for_handle(gop);
    EXPECT_EQ(gop->SetMode(gop, 1), EFI_OUT_OF_RESOURCES) << "injection aims at the instance";

    // The cast lets the trap be called with the instance alone instead of the full list of Blt
    // arguments. The trap reports a nonfatal failure, which the macro expects.
    EXPECT_NONFATAL_FAILURE(reinterpret_cast<EFI_STATUS (*)(EFI_GRAPHICS_OUTPUT_PROTOCOL *)>(gop->Blt)(gop),
                            "EFI_GRAPHICS_OUTPUT_PROTOCOL Blt, which this test did not set up");
}

} // namespace
