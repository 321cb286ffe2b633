// The architecture's own header: declarations only; the host definitions the portable code
// calls live in tests/host/platform/cacheflush.cpp and page_copy.cpp (page clears and copies).
#pragma once
#include "../../../../../arch/powerpc/include/asm/cacheflush.h"
