/*
 * Defines the pointer through which the stub reaches the firmware, null until stored.
 */
#include "system_table.h"

EFI_SYSTEM_TABLE *system_table = nullptr;
