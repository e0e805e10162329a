// The firmware's configuration tables: the array of GUID and table pointer
// that the system table points to.
#pragma once

#include "firmware.h"

// The VendorTable of the first entry whose GUID equals `guid` in all 16
// bytes, walking the system table's array from its first entry; null when
// none does, or when the firmware gives entries without an array.  No
// firmware call, no message.
void *lookup_configuration_table(EFI_GUID guid);
