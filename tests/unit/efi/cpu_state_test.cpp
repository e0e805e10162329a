/*
 * Checks the record of processor state that is taken at entry and completed after boot services
 * end. Cases give the fake a set of registers, call capture_cpu_entry_state and look at the
 * console line, the installed table, the pool and the global record pointer. The mode test then
 * exits boot services, which puts a second set of registers in force, and
 * record_cpu_state_after_exit fills the exit fields of the same record. The capture must come
 * first, since without a record the second step does nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "console.h"
#include "cpu_state.h"
#include "fake_firmware/fake_firmware.h"

namespace {

// The low five bits hold the mode: 0x13, 0x1f and 0x1a.
constexpr uint32_t svc = 0x600001d3, sys = 0x600001df, hyp = 0x600001da;
// Each on and off pair differs in bit 0 only, the MMU enable bit.
constexpr uint32_t mmu_on = 0x00c5187d, mmu_off = 0x00c5187c;
constexpr uint32_t hyp_mmu_on = 0x30c50831, hyp_mmu_off = 0x30c50830;
// The low four bits are 5, the smallest value the capture accepts.
constexpr uint32_t with_lpae = 0x10201105;
const std::u16string entry_line = u"EFI stub: Entering in SVC mode with MMU enabled\r\n";

class CpuState : public FakeFirmwareTest {
protected:
    void SetUp() override
    {
        FakeFirmwareTest::SetUp();
        cpu_state_record_ptr = nullptr;
    }
    void TearDown() override
    {
        message_level_limit = 7;
        // The pointer is a global, so it would otherwise still point into the pool of an earlier
        // fake.
        cpu_state_record_ptr = nullptr;
        FakeFirmwareTest::TearDown();
    }
};

const cpu_state_record *installed_record()
{
    // Asks the firmware's table list, not the global pointer, so that a test can compare the two.
    return static_cast<const cpu_state_record *>(fake::installed_table(KOVRA_EFI_CPU_ENTRY_STATE_GUID));
}

// The GUID as the firmware compares it, in memory order: ef79e4aa-3c3d-4989-b902-07a943e550d2.
TEST(CpuStateGuid, HasTheUefiByteLayout)
{
    // The first three fields are little-endian, so ef79e4aa is stored as aa e4 79 ef; the last
    // eight bytes keep their written order.
    const uint8_t want[16] = {0xaa, 0xe4, 0x79, 0xef, 0x3d, 0x3c, 0x89, 0x49,
                              0xb9, 0x02, 0x07, 0xa9, 0x43, 0xe5, 0x50, 0xd2};
    EXPECT_EQ(std::memcmp(&KOVRA_EFI_CPU_ENTRY_STATE_GUID, want, sizeof want), 0);
}

// The entry line and the record at entry, and the record after the exit,
// read from the register of the mode the processor is in then.
TEST_F(CpuState, EntryAndExitStateByMode)
{
    struct mode_case {
        fake::processor_state entry, exit;
        const char16_t *line;
        uint32_t entry_control, exit_control;
    };
    // In each entry state the two control registers disagree about the MMU, so reading the wrong
    // one shows up in the line and the record. The fifth case enters in HYP with hyp_mmu_off and
    // exits in SVC with mmu_on, so the exit must look at the mode afresh. System mode is reported
    // as SVC.
    const mode_case cases[] = {
        {{svc, mmu_on, hyp_mmu_off, with_lpae}, {svc, mmu_off, hyp_mmu_off, with_lpae},
         u"EFI stub: Entering in SVC mode with MMU enabled\r\n", mmu_on, mmu_off},
        {{svc, mmu_off, hyp_mmu_on, with_lpae}, {svc, mmu_off, hyp_mmu_on, with_lpae},
         u"EFI stub: Entering in SVC mode with MMU disabled\r\n", mmu_off, mmu_off},
        {{sys, mmu_on, hyp_mmu_off, with_lpae}, {sys, mmu_on, hyp_mmu_off, with_lpae},
         u"EFI stub: Entering in SVC mode with MMU enabled\r\n", mmu_on, mmu_on},
        {{hyp, mmu_off, hyp_mmu_on, with_lpae}, {hyp, mmu_off, hyp_mmu_on, with_lpae},
         u"EFI stub: Entering in HYP mode with MMU enabled\r\n", hyp_mmu_on, hyp_mmu_on},
        {{hyp, mmu_on, hyp_mmu_off, with_lpae}, {svc, mmu_on, hyp_mmu_off, with_lpae},
         u"EFI stub: Entering in HYP mode with MMU disabled\r\n", hyp_mmu_off, mmu_on},
        {{svc, mmu_off, hyp_mmu_on, with_lpae}, {hyp, mmu_off, hyp_mmu_on, with_lpae},
         u"EFI stub: Entering in SVC mode with MMU disabled\r\n", mmu_off, hyp_mmu_on},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(&c - cases);
        fw = &fake::start();
        fw->cpu = c.entry;
        fw->cpu_after_exit = c.exit;
        ASSERT_EQ(capture_cpu_entry_state(), EFI_SUCCESS);
        EXPECT_EQ(fake::console_text(), c.line);
        const cpu_state_record *record = installed_record();
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record, cpu_state_record_ptr);
        EXPECT_EQ(fw->pool.at(record).size, 16u);
        EXPECT_EQ(fw->pool.at(record).type, EfiLoaderData);
        EXPECT_EQ(record->entry_cpsr, c.entry.cpsr);
        EXPECT_EQ(record->entry_sctlr, c.entry_control);

        ASSERT_EQ(fake::exit_boot_services(fake::image_handle(), fw->map_key), EFI_SUCCESS);
        // Counted after the exit call, so that call itself is not included.
        const size_t calls = fw->call_log.size();
        record_cpu_state_after_exit();
        EXPECT_EQ(fw->call_log.size(), calls) << "no firmware call after the exit";
        EXPECT_EQ(record->exit_cpsr, c.exit.cpsr);
        EXPECT_EQ(record->exit_sctlr, c.exit_control);
        EXPECT_EQ(record->entry_cpsr, c.entry.cpsr) << "the entry fields stay";
        fake::keep_installed_tables();
    }
}

// The entry line goes out before the options are read, at the limit in
// force then, and also when the processor is refused.
TEST_F(CpuState, LongDescriptorFormatIsRequired)
{
    for (uint32_t vmsa = 0; vmsa < 16; ++vmsa) {
        fw = &fake::start();
        // Gives the low four bits each of their 16 values; 4 and 8 are the nearest ones refused.
        fw->cpu.id_mmfr0 = 0x10201100 | vmsa;
        const bool supported = vmsa >= 5 && vmsa <= 7;
        EXPECT_EQ(capture_cpu_entry_state(), supported ? EFI_SUCCESS : EFI_UNSUPPORTED) << vmsa;
        std::u16string want = entry_line;
        if (!supported)
            want += u"EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n";
        EXPECT_EQ(fake::console_text(), want) << vmsa;
        EXPECT_EQ(installed_record() != nullptr, supported) << vmsa;
        // On refusal the table is removed and its record freed, so the pool is empty and the
        // global is null again.
        EXPECT_EQ(fw->pool.size(), supported ? 1u : 0u) << vmsa << ": the record freed";
        EXPECT_EQ(cpu_state_record_ptr != nullptr, supported) << vmsa;
        fake::keep_installed_tables();
    }
}

TEST_F(CpuState, FailuresLeaveNothingBehind)
{
    struct failure_case {
        const fake::service *service;
        // Picks the call that fails: the first InstallConfigurationTable call adds the table, the
        // second removes it after a refusal.
        uint32_t nth;
        uint32_t id_mmfr0;
        EFI_STATUS want;
        const char16_t *message;
        bool installed;
    };
    const failure_case cases[] = {
        {&fake::AllocatePool, 1, with_lpae, EFI_OUT_OF_RESOURCES, u"EFI stub: ERROR: allocate_pool() failed\r\n",
         false},
        {&fake::InstallConfigurationTable, 1, with_lpae, EFI_OUT_OF_RESOURCES,
         u"EFI stub: ERROR: install_configuration_table() failed\r\n", false},
        // A table that cannot be removed keeps its record: the firmware
        // must not list freed memory.
        {&fake::InstallConfigurationTable, 2, 0x10201104, EFI_UNSUPPORTED,
         u"EFI stub: ERROR: This LPAE kernel is not supported by your CPU\r\n", true},
    };
    for (const failure_case &c : cases) {
        fw = &fake::start();
        fw->cpu.id_mmfr0 = c.id_mmfr0;
        fake::fail(*c.service, EFI_OUT_OF_RESOURCES).on_call(c.nth);
        EXPECT_EQ(capture_cpu_entry_state(), c.want) << c.service->name;
        EXPECT_EQ(fake::console_text(), entry_line + c.message) << c.service->name;
        EXPECT_EQ(installed_record() != nullptr, c.installed) << c.service->name;
        // List, pool and global must agree: either all three hold the record or none does.
        EXPECT_EQ(fw->pool.size(), c.installed ? 1u : 0u) << c.service->name;
        EXPECT_EQ(cpu_state_record_ptr != nullptr, c.installed) << c.service->name;
        fake::keep_installed_tables();
    }
}

TEST_F(CpuState, NothingToRecordWithoutARecord)
{
    // Boot services count as over and SetUp left the pointer null, so there is nothing to write
    // to.
    fw->exited = true;
    record_cpu_state_after_exit();
    EXPECT_TRUE(fw->call_log.empty());
}

} // namespace
