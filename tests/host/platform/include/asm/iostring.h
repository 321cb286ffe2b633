// The architecture's own header: declarations only; the host definitions are plain memory
// copies (iomap_prot.cpp).
#pragma once
#include "../../../../../arch/powerpc/include/asm/iostring.h"
