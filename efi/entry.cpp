// The boot flow of the UEFI road, from the firmware's call of the PE entry
// point to the start-up path: each step takes what the earlier ones left, and
// a failure frees, latest first, what the flow itself took.
#include "entry.h"

// <libfdt.h> brings <string.h>: in the image that is include/image_libc,
// the freestanding routines.
#include <libfdt.h>

#include "command_line.h"
#include "configuration_tables.h"
#include "console.h"
#include "cpu_state.h"
#include "exit.h"
#include "fdt_handoff.h"
#include "files.h"
#include "graphics_output.h"
#include "handoff.h"
#include "initrd.h"
#include "memory.h"
#include "options.h"
#include "screen_description.h"
#include "secure_boot.h"
#include "seed.h"
#include "system_table.h"
#include "text.h"
#include "tpm_log.h"

namespace {

// The kernel finds its RAM disk early only within this span above its run
// address rounded down to 4 MiB.
constexpr uint32_t initrd_base_mask = ~uint32_t{0x3fffff};
constexpr uint32_t initrd_reach = 0x20000000;

constexpr uint32_t anywhere_below_4gib = 0xffffffff;

// The option that names device-tree files, as the load options spell it and
// as the 8-bit command line does.
constexpr CHAR16 dtb_option[] = u"dtb=";
constexpr uint32_t dtb_option_bytes = sizeof dtb_option - sizeof dtb_option[0];
static_assert(dtb_option_bytes == 8);
constexpr char dtb_option_text[] = "dtb=";

// What the flow keeps from step to step; every address and size is 0 until
// its step sets it.
struct boot_flow {
    EFI_HANDLE image;
    EFI_LOADED_IMAGE_PROTOCOL *loaded_image;
    char *command_line;
    uint32_t command_line_size;
    screen_description_record *screen; // null when no mode is described
    uint32_t run_address, reserve_address, reserve_size;
    // The tree handed to the device-tree step; afterwards the kernel's.
    uint32_t fdt_address, fdt_size;
    // What "dtb=" loaded, kept apart: only these pages are the flow's to
    // free, never a tree of the firmware's.
    uint32_t dtb_file_address, dtb_file_size;
    // The kernel is told the bytes the RAM disk's transfer gave; its pages
    // were allocated for the size the firmware first reported.
    uint32_t initrd_address, initrd_size, initrd_allocated;
    memreserve_record *reserved_ranges;
};

// Where a failure starts the clean-up.  Each stage frees what one step took;
// every later stage runs after it, so the latest allocation goes first.
enum class cleanup_from { loaded_files, kernel_window, screen, command_line };

EFI_BOOT_SERVICES *boot_services()
{
    return system_table->BootServices;
}

void *as_pointer(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

uint32_t as_address(const void *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

EFI_STATUS clean_up(const boot_flow &flow, cleanup_from stage, EFI_STATUS status)
{
    switch (stage) {
    case cleanup_from::loaded_files:
        free_page_range(flow.initrd_allocated, flow.initrd_address);
        free_page_range(flow.dtb_file_size, flow.dtb_file_address);
        [[fallthrough]];
    case cleanup_from::kernel_window:
        free_page_range(flow.reserve_size, flow.reserve_address);
        [[fallthrough]];
    case cleanup_from::screen:
        drop_screen_description_table(flow.screen);
        [[fallthrough]];
    case cleanup_from::command_line:
        boot_services()->FreePool(flow.command_line);
    }
    return status;
}

// The loaded image's interface, then the command line from its options and
// the options the stub acts on.  From here on the options' message level
// holds.
EFI_STATUS read_command_line(boot_flow &flow)
{
    void *interface = nullptr;
    EFI_STATUS status = boot_services()->HandleProtocol(flow.image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface);
    // A success without an interface leaves no options to read.
    if (status == EFI_SUCCESS && !interface)
        status = EFI_NOT_FOUND;
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to get loaded image protocol\n");
        return status;
    }
    flow.loaded_image = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(interface);

    flow.command_line = command_line_from_load_options(flow.loaded_image, &flow.command_line_size);
    if (!flow.command_line) {
        log_message("\0013ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
        return EFI_OUT_OF_RESOURCES;
    }
    status = parse_boot_options(flow.command_line);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to parse options\n");
        return clean_up(flow, cleanup_from::command_line, status);
    }
    return EFI_SUCCESS;
}

// The screen description table, when the firmware has graphics output and a
// mode worth describing; the boot goes on without it otherwise.
void describe_screen(boot_flow &flow)
{
    UINTN handles_size = 0;
    if (boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &handles_size,
                                      nullptr) != EFI_BUFFER_TOO_SMALL)
        return;
    screen_description_record *screen = create_screen_description_table();
    if (screen && configure_graphics_output(screen, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, handles_size) != EFI_SUCCESS) {
        drop_screen_description_table(screen);
        screen = nullptr;
    }
    flow.screen = screen;
}

// The files that "dtb=" names, read only while Secure Boot is not in force:
// with it, a tree from the stub's own volume would bypass what the firmware
// verified.
EFI_STATUS load_dtb_files(boot_flow &flow)
{
    if (query_secure_boot_mode() != secure_boot_disabled) {
        if (find_substring(flow.command_line, dtb_option_text))
            log_message("\0013ERROR: Ignoring DTB from command line.\n");
        return EFI_SUCCESS;
    }
    const EFI_STATUS status =
        load_files_named_in_options(flow.loaded_image, dtb_option, dtb_option_bytes, anywhere_below_4gib,
                                    anywhere_below_4gib, &flow.dtb_file_address, &flow.dtb_file_size);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to load device tree!\n");
        return status;
    }
    flow.fdt_address = flow.dtb_file_address;
    flow.fdt_size = flow.dtb_file_size;
    return EFI_SUCCESS;
}

// A loaded file first, then the firmware's own tree; without either the
// device-tree step makes an empty one.
void choose_device_tree(boot_flow &flow)
{
    if (flow.fdt_address) {
        log_message("\0016Using DTB from command line\n");
        return;
    }
    if (void *fdt = find_firmware_fdt(&flow.fdt_size)) {
        flow.fdt_address = as_address(fdt);
        log_message("\0016Using DTB from configuration table\n");
        return;
    }
    log_message("\0016Generating empty DTB\n");
}

// A RAM disk that fails to load is no reason to stop: the kernel boots
// without one.
void load_initrd(boot_flow &flow)
{
    if (opt_noinitrd)
        return;
    if (load_initrd_from_media_path(flow.loaded_image, &flow.initrd_address, &flow.initrd_size, &flow.initrd_allocated,
                                    anywhere_below_4gib, initrd_address_limit(flow.run_address)) != EFI_SUCCESS)
        log_message("\0013ERROR: Failed to load initrd!\n");
}

// What the firmware's properties tables ask of the runtime virtual map:
// regions mapped one to one, or no virtual map at all when the firmware
// cannot take one.  An absent runtime table leaves the options' choice.
void read_firmware_properties()
{
    const auto *properties =
        static_cast<const EFI_PROPERTIES_TABLE *>(lookup_configuration_table(EFI_PROPERTIES_TABLE_GUID));
    flat_va_mapping =
        properties && (properties->MemoryProtectionAttribute &
                       EFI_PROPERTIES_RUNTIME_MEMORY_PROTECTION_NON_EXECUTABLE_PE_DATA) != 0;

    const auto *runtime =
        static_cast<const EFI_RT_PROPERTIES_TABLE *>(lookup_configuration_table(EFI_RT_PROPERTIES_TABLE_GUID));
    if (runtime && !(runtime->RuntimeServicesSupported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP))
        opt_novamap = 1;
}

// The empty memory-reservation table.  The kernel boots without it, so a
// failure only says so.  A record whose installation failed is not freed:
// should the firmware list it all the same, it must not point at freed pool.
memreserve_record *install_reserved_ranges_table()
{
    void *buffer = nullptr;
    if (boot_services()->AllocatePool(EfiLoaderData, sizeof(memreserve_record), &buffer) != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to allocate memreserve entry!\n");
        return nullptr;
    }
    auto *record = static_cast<memreserve_record *>(buffer);
    record->size = 0;
    record->count = 0;
    record->next = 0;
    if (boot_services()->InstallConfigurationTable(&KOVRA_EFI_RESERVED_RANGES_GUID, record) != EFI_SUCCESS)
        log_message("\0013ERROR: Failed to install memreserve config table!\n");
    return record;
}

// Everything from the graphics step to the exit; the boot services are gone
// when it succeeds.
EFI_STATUS prepare_and_exit(boot_flow &flow)
{
    describe_screen(flow);

    EFI_STATUS status = reserve_kernel_region(&flow.run_address, &flow.reserve_address, &flow.reserve_size);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to relocate kernel\n");
        return clean_up(flow, cleanup_from::screen, status);
    }

    install_tpm_event_log_table();

    status = load_dtb_files(flow);
    if (status != EFI_SUCCESS)
        return clean_up(flow, cleanup_from::kernel_window, status);
    choose_device_tree(flow);

    load_initrd(flow);
    // Without a seed the kernel gathers its own entropy; the step says why.
    (void)install_random_seed_table();
    read_firmware_properties();
    flow.reserved_ranges = install_reserved_ranges_table();

    status = build_boot_fdt_and_exit_firmware(flow.image, &flow.fdt_address, flow.initrd_address, flow.initrd_size,
                                              flow.command_line, as_pointer(flow.fdt_address), flow.fdt_size);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Failed to update FDT and exit boot services\n");
        return clean_up(flow, cleanup_from::loaded_files, status);
    }
    return EFI_SUCCESS;
}

} // namespace

uint32_t initrd_address_limit(uint32_t run_address)
{
    const uint32_t base = run_address & initrd_base_mask;
    // Past 4 GiB the sum would wrap to a low limit, or to one that the page
    // allocator reads as no limit at all.
    if (base > anywhere_below_4gib - initrd_reach)
        return anywhere_below_4gib;
    return base + initrd_reach;
}

EFI_STATUS uefi_image_entry(EFI_HANDLE image, EFI_SYSTEM_TABLE *table)
{
    system_table = table;
    if (!table || table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE)
        return EFI_INVALID_PARAMETER;

    EFI_STATUS status = capture_cpu_entry_state();
    if (status != EFI_SUCCESS)
        return status;

    boot_flow flow = {};
    flow.image = image;
    status = read_command_line(flow);
    if (status != EFI_SUCCESS)
        return status;
    log_message("\0016Booting Kovra Kernel...\n");

    status = prepare_and_exit(flow);
    if (status != EFI_SUCCESS)
        return status;

    // The boot services are gone: no firmware call and no message from here.
    record_cpu_state_after_exit();
    const void *boot_fdt = as_pointer(flow.fdt_address);
    efi_handoff_entry(flow.run_address, boot_fdt, fdt_totalsize(boot_fdt));
}
