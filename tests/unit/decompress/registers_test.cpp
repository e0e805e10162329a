// The start-up code keeps the run address, machine number and boot data in
// r4-r11 across unpack_kernel, so the driver must keep them and sp.
#include <gtest/gtest.h>

#include "decoder_globals.h"
#include "fixtures.h"
#include "seams.h"

extern "C" uint32_t unpack_kernel_with_seeded_registers(uintptr_t output, uintptr_t heap_start, uintptr_t heap_end,
                                                        uint32_t machine);

namespace {

TEST(UnpackRegisters, KeepsR4ToR11AndSp)
{
    const bytes original = read_fixture("text.bin");
    bytes output(original.size());
    reset_decoder_globals();
    clear_captured();
    const uintptr_t heap = test_heap_base();
    const uint32_t changed = unpack_kernel_with_seeded_registers(reinterpret_cast<uintptr_t>(output.data()), heap,
                                                                 heap + 0x10000, 0xffffffff);
    EXPECT_EQ(changed, 0u) << std::hex << "mask of registers not kept: 0x" << changed;
    EXPECT_TRUE(output == original) << "the call really decoded the payload";
    EXPECT_TRUE(captured().halts.empty());
}

} // namespace
