// The architecture's own header: declarations only; tests/host/platform/page_copy.cpp stands
// in for the page clears and copies the memory manager uses.
#pragma once
#include "../../../../../arch/powerpc/include/asm/cacheflush.h"
