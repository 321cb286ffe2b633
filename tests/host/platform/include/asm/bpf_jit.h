// The classic filter compiler, as the host build has it: the e500 compiler itself
// (tests/host/platform/bpf_jit.cpp), whose images the host never runs, so its interface too.
#pragma once

#include "../../../../../arch/powerpc/include/asm/bpf_jit.h"
