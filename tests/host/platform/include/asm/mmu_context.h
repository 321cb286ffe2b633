// The architecture's own header: its contents are plain data and inline code that the host
// build compiles as they are.
#pragma once
#include "../../../../../arch/powerpc/include/asm/mmu_context.h"
