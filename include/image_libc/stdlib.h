// The image has no C library.  Debian's libfdt headers include <stdlib.h> but
// use nothing from it that <stddef.h> does not give.
#pragma once

#include <stddef.h>
