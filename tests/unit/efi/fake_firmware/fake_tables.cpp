// The fake's configuration tables: the array the system table points to and
// InstallConfigurationTable.
#include "fake_internal.h"

namespace fake {

namespace {

long find_table(const firmware &fw, const EFI_GUID &guid)
{
    for (UINTN i = 0; i < fw.system_table.NumberOfTableEntries; ++i)
        if (same_guid(fw.tables[i].VendorGuid, guid))
            return static_cast<long>(i);
    return -1;
}

void append_table(firmware &fw, const EFI_GUID &guid, void *table)
{
    fw.tables[fw.system_table.NumberOfTableEntries++] = {guid, table};
}

} // namespace

// As the firmware interface defines it: an entry with the GUID is replaced,
// or removed by a null table (the entries behind it move up); a new GUID is
// appended, and a null table for it is EFI_NOT_FOUND.
EFI_STATUS install_configuration_table(const EFI_GUID *guid, void *table)
{
    EFI_STATUS status;
    if (intercept(InstallConfigurationTable, status, {.guid = guid}))
        return status;
    if (!guid)
        return EFI_INVALID_PARAMETER;
    firmware &fw = current();
    const long at = find_table(fw, *guid);
    if (at >= 0 && table) {
        fw.tables[static_cast<size_t>(at)].VendorTable = table;
        return EFI_SUCCESS;
    }
    if (at >= 0) {
        UINTN &count = fw.system_table.NumberOfTableEntries;
        for (UINTN i = static_cast<UINTN>(at); i + 1 < count; ++i)
            fw.tables[i] = fw.tables[i + 1];
        fw.tables[--count] = {};
        return EFI_SUCCESS;
    }
    if (!table)
        return EFI_NOT_FOUND;
    if (fw.system_table.NumberOfTableEntries == max_configuration_tables)
        return EFI_OUT_OF_RESOURCES;
    append_table(fw, *guid, table);
    return EFI_SUCCESS;
}

void add_firmware_table(const EFI_GUID &guid, void *table)
{
    firmware &fw = current();
    if (fw.system_table.NumberOfTableEntries == max_configuration_tables) {
        ADD_FAILURE() << "the fake holds at most " << max_configuration_tables << " configuration tables";
        return;
    }
    append_table(fw, guid, table);
}

void *installed_table(const EFI_GUID &guid)
{
    const firmware &fw = current();
    const long at = find_table(fw, guid);
    return at < 0 ? nullptr : fw.tables[static_cast<size_t>(at)].VendorTable;
}

std::vector<EFI_CONFIGURATION_TABLE> configuration_tables()
{
    const firmware &fw = current();
    return {fw.tables.begin(), fw.tables.begin() + fw.system_table.NumberOfTableEntries};
}

const EFI_GUID *table_pointing_into(uint64_t start, uint64_t end, memory_kind kind)
{
    const firmware &fw = current();
    for (UINTN i = 0; i < fw.system_table.NumberOfTableEntries; ++i) {
        const void *table = fw.tables[i].VendorTable;
        const uint64_t at = reinterpret_cast<uintptr_t>(table);
        // Pool buffers lie in the test program's own heap, which may share
        // addresses with pages that are only described.
        if (kind == memory_kind::pages && pool_block_holding(table))
            continue;
        if (start <= at && at < end)
            return &fw.tables[i].VendorGuid;
    }
    return nullptr;
}

void install_table_services(firmware &fw)
{
    fw.boot_services.InstallConfigurationTable = install_configuration_table;
}

} // namespace fake
