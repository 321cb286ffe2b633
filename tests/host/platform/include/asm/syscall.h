// The architecture's own accessors, over the host stand-in of the saved register record.
#pragma once

#include "../../../../../arch/powerpc/include/asm/syscall.h"
