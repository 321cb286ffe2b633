// The sections the linker script (varnu.lds and the tables it includes) collects: code and
// data needed only while starting up, which the image frees afterwards; the initcall levels;
// the built-in parameter table. Included by <varnu/compiler.h>.
#pragma once

#define __init_text __section(".init.text") __attribute__((minsize))
#define __initdata __section(".init.data")
#define __initconst __section(".init.rodata")
// Start-up data that is zero at boot: in the cleared .bss, since zeros in the start-up area
// would take their size in the image. It is not freed with that area, but the section check
// holds it to the same rule: only start-up code refers to it.
#define __initbss __section(".bss.init")
// Ordinary text that calls start-up code, or reads start-up data, only on a path that ends
// before the start-up area is freed (the boot continuing after the entry code, the first
// process before it frees that area, a boot-time fallback beside the run-time path). The
// section check (scripts/section-check.py) accepts its references into the start-up area.
#define __calls_init __section(".text.calls_init")

// One initcall level's table entry (init.h), and a built-in parameter's record
// (moduleparam.h): pointer-aligned entries of one contiguous table each.
#define __initcall_section(id) __section(".initcall" #id ".init") __aligned(4)
#define __param_section __section("__param") __aligned(4)

// A built-in match table's start-up record (of.h's OF_MATCH_TABLE): in the start-up area, walked
// once by of_match_tables_build() at the start of the boot (init_tables.lds).
#define OF_MATCH_BUILD_RECORD(table, entries, count)                                                 \
    [[gnu::used]] __section(".init.of_match") __aligned(4) static const ::varnu::of_match_build      \
        table##_build = {table, entries, count}

// The flag (or last-caller mark) of a message a site prints only once: an ordinary variable.
#define __WARN_ONCE_FLAG
