// The firmware's system table, as the entry point received it.
#pragma once

#include "firmware.h"

// Stored before anything else at entry; every firmware call of the stub goes
// through it.  Hidden and initialised data, like every global of the stub:
// rule before_fixup_hidden_data in cmake/tree_image.cmake.
#pragma GCC visibility push(hidden)
extern EFI_SYSTEM_TABLE *system_table;
#pragma GCC visibility pop
