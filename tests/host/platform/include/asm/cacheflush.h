// The architecture's own header: declarations only; the host definitions the portable code
// calls live in tests/host/platform/cacheflush.cpp.
#pragma once
#include "../../../../../arch/powerpc/include/asm/cacheflush.h"
