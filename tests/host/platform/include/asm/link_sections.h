// The host has no linker script collecting sections: start-up code and data stay, and the
// initcall entries and built-in parameter records are ordinary objects (tests build their
// own tables). Included by <varnu/compiler.h>.
#pragma once

#define __init_text
#define __initdata
#define __initconst
#define __initbss
#define __calls_init

#define __initcall_section(id)
#define __param_section

// The flag (or last-caller mark) of a message a site prints only once. These share one section,
// which the test main clears between cases, as the warn-once bits of the bug table are.
#define __WARN_ONCE_FLAG __attribute__((section("varnu_host_warned"), used))
