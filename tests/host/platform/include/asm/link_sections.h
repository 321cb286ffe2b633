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

// A built-in match table's record (of.h's OF_MATCH_TABLE): with no linked image to walk, the
// table is written as its object is initialised, in whatever program holds it.
#define OF_MATCH_BUILD_RECORD(table, entries, count)                                                 \
    [[maybe_unused]] static const bool table##_build = ::varnu::of_match_table_fill(table, entries, count)

// The flag (or last-caller mark) of a message a site prints only once. These share one section,
// which the test main clears between cases, as the warn-once bits of the bug table are.
#define __WARN_ONCE_FLAG __attribute__((section("varnu_host_warned"), used))
