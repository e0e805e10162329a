// The image has no C library.  Debian's libfdt headers include <string.h>;
// in the image tree this one answers, and the declarations are the image's
// own freestanding routines (lib/).
#pragma once

#include "freestanding.h"
