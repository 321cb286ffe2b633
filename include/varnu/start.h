// What the start routine needs from the architecture.
#pragma once

#include <varnu/compiler.h>

#ifndef VARNU_RELEASE
#define VARNU_RELEASE "0.1.0"
#endif
#ifndef VARNU_COMPILE_BY
#define VARNU_COMPILE_BY "varnu"
#endif
#ifndef VARNU_COMPILE_HOST
#define VARNU_COMPILE_HOST "build"
#endif
#ifndef VARNU_COMPILER
#define VARNU_COMPILER "clang"
#endif
#ifndef VARNU_UTS_VERSION
#define VARNU_UTS_VERSION "#1"
#endif

namespace varnu {

extern const char varnu_banner[];

// Starts the boot console, from the boot device tree where it names one.
void arch_early_console_init(void* boot_tree);
// Restarts the machine; does not return.
__noreturn void arch_machine_restart(const char* cmd);

}  // namespace varnu

extern "C" void start_kernel(void* boot_tree);
