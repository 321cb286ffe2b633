// Host twin of the board description record: the image's own header (plain data and hook
// pointers). The host build defines no `ppc_md`; a test that runs board code defines its own.
#pragma once

#include "../../../../../arch/powerpc/include/asm/machdep.h"
