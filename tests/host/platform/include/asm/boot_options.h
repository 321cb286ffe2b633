// The architecture's boot-option handlers, as the image declares them: the host's stand-ins
// (boot_options.cpp) accept each word and consume nothing, as the handler of an option whose
// subsystem is not built does.
#pragma once
#include "../../../../../arch/powerpc/include/asm/boot_options.h"
