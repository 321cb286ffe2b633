// The architecture's own header: its declarations are what the host build needs as well; the
// host platform defines the three hooks for host-built test objects
// (tests/host/platform/module_host.cpp): it finds the two stub sections and applies the
// absolute and relative data relocations in host byte order; there are no branches to stub
// and no feature sections.
#pragma once
#include "../../../../../arch/powerpc/include/asm/module.h"
