// Looking up a configuration table by its GUID.
#include "configuration_tables.h"

#include "freestanding.h"
#include "system_table.h"

void *lookup_configuration_table(EFI_GUID guid)
{
    const EFI_CONFIGURATION_TABLE *entries = system_table->ConfigurationTable;
    if (!entries)
        return nullptr;
    // An EFI_GUID has no padding, so comparing raw bytes equals comparing its fields; a count of 0
    // goes straight to the null result.
    for (UINTN i = 0; i < system_table->NumberOfTableEntries; ++i)
        if (memcmp(&entries[i].VendorGuid, &guid, sizeof guid) == 0)
            return entries[i].VendorTable;
    return nullptr;
}
