// The firmware's system table, as the entry point received it.
#pragma once

#include "firmware.h"

// Stored before anything else at entry; every firmware call of the stub goes
// through it.  Like every stub global it is initialised data: the
// zero-initialised region belongs to the start-up code, which clears it only
// after the stub has handed over.
// Hidden, so that the stub reaches it PC-relative rather than through a GOT
// word: the stub runs before anything would fill one in.
#pragma GCC visibility push(hidden)
extern EFI_SYSTEM_TABLE *system_table;
#pragma GCC visibility pop
