// The architecture's header: the host definitions are in tests/host/platform/dma_arch.cpp.
#pragma once
#include "../../../../../arch/powerpc/include/asm/dma-direct.h"
