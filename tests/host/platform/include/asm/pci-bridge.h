// The architecture's own header: declarations and records that the host build compiles as they are.
#pragma once
#include "../../../../../arch/powerpc/include/asm/pci-bridge.h"
