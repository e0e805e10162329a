// The whole boot flow with each firmware call of a good boot failing in
// turn.  Each run must end as the stub's steps say that failure ends: with
// the step's status returned to the firmware, or at the hand-off where the
// failure does not stop the boot; and the fake's ledger must find nothing
// left and nothing freed twice.
//
// Which step made a call is learnt from the good boot: the program is
// linked with the flow's callees wrapped (CMakeLists.txt beside this file),
// and each wrapper notes the numbered calls made inside it.  A call outside
// every callee is one the flow makes itself.
#include <gtest/gtest.h>
#include <libfdt.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "command_line.h"
#include "cpu_state.h"
#include "entry.h"
#include "entry_test_support.h"
#include "fake_firmware/fake_firmware.h"
#include "fdt_handoff.h"
#include "files.h"
#include "graphics_output.h"
#include "initrd.h"
#include "memory.h"
#include "pci.h"
#include "screen_description.h"
#include "secure_boot.h"
#include "seed.h"
#include "tpm_log.h"

namespace {

// The call that is running and where the boot's numbering began.
struct step_record {
    const char *name;
    uint32_t first, last; // numbered calls first + 1 to last, counted from the boot's start
};
std::vector<step_record> steps;
uint32_t boot_base = 0;

uint32_t boot_calls()
{
    return fake::numbered_calls() - boot_base;
}

template <typename Call> auto noted(const char *name, Call call)
{
    const uint32_t first = boot_calls();
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        steps.push_back({name, first, boot_calls()});
    } else {
        auto result = call();
        steps.push_back({name, first, boot_calls()});
        return result;
    }
}

} // namespace

// The real callees, and the wrappers the flow calls instead.  The labels are
// the mangled names the flow's object refers to.
#define WRAPPED(ret, mangled, name, params, args)                                                                      \
    ret real_##name params __asm__("__real_" #mangled);                                                              \
    ret wrap_##name params __asm__("__wrap_" #mangled);                                                              \
    ret wrap_##name params { return noted(#name, [&] { return real_##name args; }); }

WRAPPED(EFI_STATUS, _Z23capture_cpu_entry_statev, capture_cpu_entry_state, (), ())
WRAPPED(char *, _Z30command_line_from_load_optionsPK25EFI_LOADED_IMAGE_PROTOCOLPj, command_line_from_load_options,
        (const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *size), (image, size))
WRAPPED(EFI_STATUS, _Z18parse_boot_optionsPKc, parse_boot_options, (const char *line), (line))
WRAPPED(screen_description_record *, _Z31create_screen_description_tablev, create_screen_description_table, (), ())
WRAPPED(EFI_STATUS, _Z25configure_graphics_outputP25screen_description_recordPK8EFI_GUIDj, configure_graphics_output,
        (screen_description_record * record, const EFI_GUID *guid, UINTN size), (record, guid, size))
WRAPPED(void, _Z29drop_screen_description_tableP25screen_description_record, drop_screen_description_table,
        (screen_description_record * record), (record))
WRAPPED(EFI_STATUS, _Z21reserve_kernel_regionPjS_S_, reserve_kernel_region,
        (uint32_t * run, uint32_t *reserve, uint32_t *size), (run, reserve, size))
WRAPPED(void, _Z27install_tpm_event_log_tablev, install_tpm_event_log_table, (), ())
WRAPPED(secure_boot_mode, _Z22query_secure_boot_modev, query_secure_boot_mode, (), ())
WRAPPED(EFI_STATUS, _Z27load_files_named_in_optionsPK25EFI_LOADED_IMAGE_PROTOCOLPKDsjjjPjS4_,
        load_files_named_in_options,
        (const EFI_LOADED_IMAGE_PROTOCOL *image, const CHAR16 *option, uint32_t option_size, uint32_t soft,
         uint32_t hard, uint32_t *address, uint32_t *size),
        (image, option, option_size, soft, hard, address, size))
WRAPPED(void *, _Z17find_firmware_fdtPj, find_firmware_fdt, (uint32_t * size), (size))
WRAPPED(EFI_STATUS, _Z27load_initrd_from_media_pathPK25EFI_LOADED_IMAGE_PROTOCOLPjS2_S2_jj, load_initrd_from_media_path,
        (const EFI_LOADED_IMAGE_PROTOCOL *image, uint32_t *address, uint32_t *size, uint32_t *allocated, uint32_t soft,
         uint32_t hard),
        (image, address, size, allocated, soft, hard))
WRAPPED(EFI_STATUS, _Z25install_random_seed_tablev, install_random_seed_table, (), ())
WRAPPED(EFI_STATUS, _Z32build_boot_fdt_and_exit_firmwarePvPjyyPKcPKvj, build_boot_fdt_and_exit_firmware,
        (EFI_HANDLE image, uint32_t *fdt, uint64_t initrd_address, uint64_t initrd_size, const char *line,
         const void *source, uint32_t source_size),
        (image, fdt, initrd_address, initrd_size, line, source, source_size))
// Called by the exit, inside the step above.
WRAPPED(void, _Z19quiesce_pci_devicesv, quiesce_pci_devices, (), ())

namespace {

// One numbered call of the good boot: its service, the innermost step that
// made it (or "the flow" for the flow's own calls), and whether a console
// line of the same step came before it.
struct call_place {
    const fake::service *service;
    std::string step;
    bool after_a_line; // of the same step
};

std::vector<call_place> places_of_the_good_boot()
{
    std::vector<const fake::service *> numbered;
    for (const fake::service *s : fake::current().call_log)
        if (s->counted == fake::numbered)
            numbered.push_back(s);
    std::vector<call_place> places;
    for (uint32_t n = 1; n <= numbered.size(); ++n) {
        const step_record *inner = nullptr;
        for (const step_record &r : steps)
            if (r.first < n && n <= r.last && (!inner || r.last - r.first < inner->last - inner->first))
                inner = &r;
        bool after_a_line = false;
        for (uint32_t m = inner ? inner->first + 1 : n; m < n; ++m)
            after_a_line = after_a_line || numbered[m - 1] == &fake::OutputString;
        places.push_back({numbered[n - 1], inner ? inner->name : "the flow", after_a_line});
    }
    return places;
}

// How a failed call must end the boot: at the hand-off, or with a status
// and the flow's line for its step.
struct outcome {
    bool hands_off;
    EFI_STATUS status = EFI_SUCCESS;
    const char *line = nullptr;
};

outcome hands_off()
{
    return {true};
}

outcome returns(EFI_STATUS status, const char *line)
{
    return {false, status, line};
}

bool is(const call_place &p, const fake::service &s)
{
    return p.service == &s;
}

// From the stub's steps: which failures end the boot, and with which status.
outcome expected_outcome(const call_place &p, EFI_STATUS failed)
{
    // A console that fails loses the text, nothing else.
    if (is(p, fake::OutputString))
        return hands_off();
    // The memory map is read again into a larger buffer.
    const bool map_grows = is(p, fake::GetMemoryMap) && failed == EFI_BUFFER_TOO_SMALL;
    const std::string &s = p.step;
    if (s == "capture_cpu_entry_state")
        return returns(failed, nullptr);
    if (s == "the flow" && is(p, fake::HandleProtocol))
        return returns(failed, "ERROR: Failed to get loaded image protocol");
    if (s == "command_line_from_load_options")
        return returns(EFI_OUT_OF_RESOURCES, "ERROR: getting command line via LOADED_IMAGE_PROTOCOL");
    if (s == "parse_boot_options")
        return returns(failed, "ERROR: Failed to parse options");
    if (s == "reserve_kernel_region") {
        if (map_grows)
            return hands_off();
        // Every free block that fits is tried; none left is EFI_NOT_FOUND.
        return returns(is(p, fake::AllocatePages) ? EFI_NOT_FOUND : failed, "ERROR: Failed to relocate kernel");
    }
    if (s == "load_files_named_in_options")
        return returns(failed, "ERROR: Failed to load device tree!");
    if (s == "build_boot_fdt_and_exit_firmware") {
        // After the exit only the virtual map, which cannot fail the boot;
        // a stale key gets one more try, with the map read again.
        if (map_grows || is(p, fake::SetVirtualAddressMap) ||
            (is(p, fake::ExitBootServices) && failed == EFI_INVALID_PARAMETER))
            return hands_off();
        // The first map's fetch comes before the step's first line and
        // gives its own status; every later failure is EFI_LOAD_ERROR.
        return returns(p.after_a_line ? EFI_LOAD_ERROR : failed,
                       "ERROR: Failed to update FDT and exit boot services");
    }
    // Everything else is no condition of the boot: the graphics step, the
    // TPM log, the Secure Boot mode, the RAM disk, the seed, the
    // memory-reservation table, the PCI shut-off before the exit.
    return hands_off();
}

struct sweep_figure {
    uint32_t calls = 0;
    uint32_t handed_off = 0;
    std::map<std::string, uint32_t> returned; // by step and status
};

std::string hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

sweep_figure sweep_boot(const flow_firmware &firmware, EFI_STATUS status)
{
    sweep_figure figure;
    std::vector<call_place> places;
    flow_run run;
    const uint32_t total = fake::sweep(
        [&] { prepare_flow(firmware); },
        [&] {
            steps.clear();
            boot_base = fake::numbered_calls();
            run = run_flow();
        },
        [&](const fake::sweep_step &step) {
            if (step.call == 0) {
                ASSERT_TRUE(run.handoff) << "the good boot hands off";
                places = places_of_the_good_boot();
                EXPECT_TRUE(same_guids(installed_guids(), {KOVRA_EFI_CPU_ENTRY_STATE_GUID, KOVRA_EFI_FRAMEBUFFER_INFO_GUID,
                                                           KOVRA_EFI_MEASURED_LOG_GUID, KOVRA_EFI_BOOT_SEED_GUID,
                                                           KOVRA_EFI_RESERVED_RANGES_GUID}))
                    << "every table the firmware's devices allow";
                keep_handed_on(run, firmware.dtb_file);
                return;
            }
            ASSERT_LE(step.call, places.size());
            const call_place &p = places[step.call - 1];
            ASSERT_EQ(step.failed, p.service) << "the runs agree up to the failed call";
            SCOPED_TRACE(std::string("in ") + p.step);
            const outcome want = expected_outcome(p, status);
            EXPECT_EQ(run.handoff.has_value(), want.hands_off)
                << "status 0x" << std::hex << run.status;
            if (run.handoff) {
                ++figure.handed_off;
                const void *tree = reinterpret_cast<const void *>(static_cast<uintptr_t>(run.handoff->r1));
                EXPECT_EQ(fdt_check_header(tree), 0);
                EXPECT_EQ(run.handoff->r2, fdt_totalsize(tree));
                // The file's tree, unless the Secure Boot mode kept it out.
                const int root = fdt_path_offset(tree, "/");
                const char *model = static_cast<const char *>(fdt_getprop(tree, root, "model", nullptr));
                keep_handed_on(run, model && std::string(model) == "kovra,second");
                return;
            }
            ++figure.returned[p.step + " " + hex(run.status)];
            EXPECT_FALSE(fake::current().exited);
            EXPECT_EQ(run.status, want.status);
            if (want.line) {
                const std::u16string last = messages({want.line});
                const std::u16string text = fake::console_text();
                EXPECT_TRUE(text.size() >= last.size() && text.compare(text.size() - last.size(), last.size(), last) == 0)
                    << "the flow's line comes last";
            }
            expect_only_tables_left();
        },
        status);
    figure.calls = total;
    return figure;
}

void print_figure(const char *what, EFI_STATUS status, const sweep_figure &f)
{
    uint32_t returned = 0;
    for (const auto &[where, count] : f.returned)
        returned += count;
    std::printf("sweep %s with 0x%x: %u calls failed, %u handed off, %u returned\n", what, status, f.calls,
                f.handed_off, returned);
    for (const auto &[where, count] : f.returned)
        std::printf("  %u from %s\n", count, where.c_str());
}

struct sweep_case {
    const char *what;
    flow_firmware firmware;
};

std::vector<sweep_case> sweep_cases()
{
    flow_firmware everything;
    everything.options = u"console=uart0 video=efifb:1024x768 efi=disable_early_pci_dma";
    everything.pci = true;
    flow_firmware with_file;
    with_file.options = std::u16string(u"console=uart0 ") + board_dtb_option;
    with_file.dtb_file = true;
    with_file.firmware_tree = false;
    with_file.memory_protection = 1;
    with_file.runtime_supported = 0x1b0;
    return {{"every device and the firmware's tree", everything}, {"a \"dtb=\" file", with_file}};
}

class FlowSweep : public ::testing::TestWithParam<EFI_STATUS> {};

TEST_P(FlowSweep, EveryCallFailingEndsAsItsStepSaysAndLeavesNothing)
{
    for (const sweep_case &c : sweep_cases()) {
        SCOPED_TRACE(c.what);
        const sweep_figure f = sweep_boot(c.firmware, GetParam());
        print_figure(c.what, GetParam(), f);
        EXPECT_GE(f.calls, 30u) << "a whole boot";
        EXPECT_GT(f.handed_off, 0u);
        EXPECT_FALSE(f.returned.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Statuses, FlowSweep,
                         ::testing::Values(EFI_OUT_OF_RESOURCES, EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL,
                                           EFI_INVALID_PARAMETER),
                         [](const ::testing::TestParamInfo<EFI_STATUS> &info) {
                             switch (info.param) {
                             case EFI_OUT_OF_RESOURCES:
                                 return std::string("OutOfResources");
                             case EFI_NOT_FOUND:
                                 return std::string("NotFound");
                             case EFI_BUFFER_TOO_SMALL:
                                 return std::string("BufferTooSmall");
                             default:
                                 return std::string("InvalidParameter");
                             }
                         });

} // namespace
