// The kernel's device tree: copied from the chosen source or made empty, its
// reservations removed, "/chosen" filled with what the kernel needs from the
// stub, then the exit from the boot services with the final memory map
// recorded in it.
#include "fdt_handoff.h"

// <libfdt.h> brings <string.h> for memcpy and strlen: in the image that is
// include/image_libc/string.h, the freestanding routines.
#include <libfdt.h>

#include "configuration_tables.h"
#include "console.h"
#include "exit.h"
#include "handoff.h"
#include "memory.h"
#include "system_table.h"

namespace {

// The placeholders have the lengths of the final values, so that those can
// be written in place between the final map read and the exit, where nothing
// may allocate.
constexpr uint8_t unknown_address[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr fdt32_t unknown_word = 0xffffffffu;

// A generated tree describes addresses and sizes in two cells each.
constexpr uint32_t generated_cells = 2;

// The tree variable and the buffers hold 32-bit addresses.
constexpr uint32_t highest_tree_address = 0xffffffff;

void *as_pointer(uint32_t address)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(address));
}

uint32_t as_address(const void *pointer)
{
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// A block of the source tree, in bytes from its start; 64-bit, so that
// the sums of 32-bit header words cannot wrap.
struct tree_block {
    uint64_t start, size;
};

bool overlap(const tree_block &a, const tree_block &b)
{
    return a.size != 0 && b.size != 0 && a.start < b.start + b.size && b.start < a.start + a.size;
}

// The property whose tag is at `offset` and after which the walk goes on at
// `next`: whole when its value ends by `next` (a length that wraps the
// walk's offset does not) and its name is a NUL-terminated string inside
// the strings block.
bool property_is_whole(const void *fdt, int offset, int next, const tree_block &strings)
{
    const struct fdt_property *property = fdt_get_property_by_offset(fdt, offset, nullptr);
    if (!property)
        return false;
    const uint64_t value_end = uint64_t{static_cast<uint32_t>(offset)} + sizeof *property + fdt32_ld(&property->len);
    const uint32_t name = fdt32_ld(&property->nameoff);
    if (value_end > static_cast<uint32_t>(next) || name >= strings.size)
        return false;
    const char *first = static_cast<const char *>(fdt) + strings.start + name;
    return memchr(first, '\0', strings.size - name) != nullptr;
}

// Walks the structure block with libfdt's own step, as every later call
// walks it, and gives its length up to and with FDT_END; 0 when a step
// fails, when a property is not whole, or when FDT_END comes inside a node.
// libfdt bounds each step by the tree, and by the block's size where the
// header has one.  Every step moves on: a whole property ends past its
// header, and every other tag past itself.
uint32_t walk_structure(const void *fdt, const tree_block &strings)
{
    uint32_t depth = 0;
    for (int offset = 0, next = 0;; offset = next) {
        const uint32_t tag = fdt_next_tag(fdt, offset, &next);
        if (next < 0)
            return 0;
        if (tag == FDT_BEGIN_NODE)
            ++depth;
        else if (tag == FDT_END_NODE && depth-- == 0)
            return 0;
        else if (tag == FDT_PROP && !property_is_whole(fdt, offset, next, strings))
            return 0;
        else if (tag == FDT_END)
            return depth == 0 ? static_cast<uint32_t>(next) : 0;
    }
}

// Whether the source's blocks hold what its header and structure name.
// fdt_check_header keeps the strings block and the structure block's start
// inside the tree, but the copy trusts the rest: a reservation list without
// its end inside the tree is taken as a count of -FDT_ERR_TRUNCATED and
// moves about 4 GiB, names past the strings block's size are cut (and taken
// from the names that later properties add), and a property length that
// wraps a walk's offset back onto its tag makes every later walk loop.
bool source_is_whole(const void *fdt)
{
    const tree_block strings = {fdt_off_dt_strings(fdt), fdt_size_dt_strings(fdt)};
    const uint32_t walked = walk_structure(fdt, strings);
    if (walked == 0)
        return false;
    // Before version 17 the header gives no structure size: the walk does.
    const tree_block structure = {fdt_off_dt_struct(fdt), fdt_version(fdt) >= 17 ? fdt_size_dt_struct(fdt) : walked};
    // The reservation list, its end entry included, lies inside the tree
    // and clear of the other blocks.
    const int reservations = fdt_num_mem_rsv(fdt);
    if (reservations < 0)
        return false;
    const tree_block reserved = {fdt_off_mem_rsvmap(fdt),
                                 (uint64_t{static_cast<uint32_t>(reservations)} + 1) * sizeof(fdt_reserve_entry)};
    return !overlap(reserved, structure) && !overlap(reserved, strings);
}

bool copy_source(void *fdt, const void *source, uint32_t source_size)
{
    if (fdt_check_header(source) != 0) {
        log_message("\0013ERROR: Device Tree header not valid!\n");
        return false;
    }
    if (source_size != 0 && source_size < fdt_totalsize(source)) {
        log_message("\0013ERROR: Truncated device tree! foo!\n");
        return false;
    }
    return source_is_whole(source) && fdt_open_into(source, fdt, boot_fdt_buffer_size) == 0;
}

bool create_empty(void *fdt)
{
    if (fdt_create_empty_tree(fdt, boot_fdt_buffer_size) != 0)
        return false;
    const int root = fdt_path_offset(fdt, "/");
    const fdt32_t cells = cpu_to_fdt32(generated_cells);
    fdt_setprop(fdt, root, "#address-cells", &cells, sizeof cells);
    fdt_setprop(fdt, root, "#size-cells", &cells, sizeof cells);
    return true;
}

// The kernel reserves memory from the firmware's map, not from the tree.
// Deleting from the last entry keeps every index still to go valid.
void delete_reservations(void *fdt)
{
    for (int n = fdt_num_mem_rsv(fdt); n > 0; --n)
        fdt_del_mem_rsv(fdt, n - 1);
}

int find_or_add_chosen(void *fdt)
{
    const int chosen = fdt_subnode_offset(fdt, 0, "chosen");
    return chosen >= 0 ? chosen : fdt_add_subnode(fdt, 0, "chosen");
}

bool set_be64(void *fdt, int node, const char *name, uint64_t value)
{
    const fdt64_t be = cpu_to_fdt64(value);
    return fdt_setprop(fdt, node, name, &be, sizeof be) == 0;
}

bool set_boot_properties(void *fdt, const char *command_line, uint64_t initrd_address, uint64_t initrd_size)
{
    int chosen = find_or_add_chosen(fdt);
    if (chosen < 0)
        return false;
    if (command_line && command_line[0] &&
        fdt_setprop(fdt, chosen, "bootargs", command_line, static_cast<int>(strlen(command_line) + 1)) != 0)
        return false;
    if (initrd_size != 0 && !(set_be64(fdt, chosen, "kovra,initrd-start", initrd_address) &&
                              set_be64(fdt, chosen, "kovra,initrd-end", initrd_address + initrd_size)))
        return false;

    // A negative offset makes the next fdt_setprop fail, which is tested.
    chosen = fdt_subnode_offset(fdt, 0, "chosen");
    return set_be64(fdt, chosen, "kovra,uefi-system-table", as_address(system_table)) &&
           fdt_setprop(fdt, chosen, "kovra,uefi-mmap-start", unknown_address, sizeof unknown_address) == 0 &&
           fdt_setprop(fdt, chosen, "kovra,uefi-mmap-size", &unknown_word, sizeof unknown_word) == 0 &&
           fdt_setprop(fdt, chosen, "kovra,uefi-mmap-desc-size", &unknown_word, sizeof unknown_word) == 0 &&
           fdt_setprop(fdt, chosen, "kovra,uefi-mmap-desc-ver", &unknown_word, sizeof unknown_word) == 0;
}

// Everything of the tree but the final memory map; false when the tree
// cannot be made, after the message of a refused source.
bool construct_boot_fdt(void *fdt, const void *source, uint32_t source_size, const char *command_line,
                        uint64_t initrd_address, uint64_t initrd_size)
{
    if (!(source ? copy_source(fdt, source, source_size) : create_empty(fdt)))
        return false;
    delete_reservations(fdt);
    if (!set_boot_properties(fdt, command_line, initrd_address, initrd_size))
        return false;
    // The tree goes on unpacked should packing fail: it is whole either way.
    fdt_pack(fdt);
    return true;
}

} // namespace

void *find_firmware_fdt(uint32_t *size)
{
    void *fdt = lookup_configuration_table(EFI_DTB_TABLE_GUID);
    if (!fdt)
        return nullptr;
    stack_guard_point_into_image();
    if (fdt_check_header(fdt) != 0) {
        log_message("\0013ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
        return nullptr;
    }
    *size = fdt_totalsize(fdt);
    return fdt;
}

EFI_STATUS build_boot_fdt_and_exit_firmware(EFI_HANDLE image, uint32_t *fdt_address, uint64_t initrd_address,
                                            uint64_t initrd_size, const char *command_line, const void *source_fdt,
                                            uint32_t source_size)
{
    stack_guard_point_into_image();

    // One request serves both fetches; only its map slot changes between
    // them, so the first buffer's capacity is taken before the second fetch.
    EFI_MEMORY_DESCRIPTOR *runtime_map = nullptr, *final_map = nullptr;
    UINTN map_size = 0, desc_size = 0, map_key = 0, buff_size = 0;
    uint32_t desc_ver = 0;
    memory_map_request request = {&runtime_map, &map_size, &desc_size, &desc_ver, &map_key, &buff_size};
    EFI_STATUS status = fetch_memory_map(&request);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Unable to retrieve UEFI memory map.\n");
        return status;
    }
    const UINTN runtime_capacity = buff_size;
    log_message("\0016Exiting boot services...\n");

    request.map = &final_map;
    uint32_t tree;
    if (allocate_pages_below(boot_fdt_buffer_size, &tree, highest_tree_address) != EFI_SUCCESS) {
        log_message("\0013ERROR: Unable to allocate memory for new device tree.\n");
        system_table->BootServices->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }
    void *boot_fdt = as_pointer(tree);
    if (!construct_boot_fdt(boot_fdt, source_fdt, source_size, command_line, initrd_address, initrd_size)) {
        log_message("\0013ERROR: Unable to construct new device tree.\n");
        free_page_range(boot_fdt_buffer_size, tree);
        system_table->BootServices->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }

    uint32_t runtime_count = 0;
    exit_hook_context context = {runtime_map, &runtime_count, boot_fdt, runtime_capacity};
    status = exit_boot_services_with_retry(image, &request, &context, record_final_memory_map);
    if (status != EFI_SUCCESS) {
        log_message("\0013ERROR: Exit boot services failed.\n");
        free_page_range(boot_fdt_buffer_size, tree);
        system_table->BootServices->FreePool(runtime_map);
        return EFI_LOAD_ERROR;
    }

    // The boot services are gone: from here on only the runtime services.
    *fdt_address = tree;
    set_runtime_virtual_map(&request, &context);
    return EFI_SUCCESS;
}
