// Warnings and fatal inconsistencies. A WARN or BUG site is a trap with an entry in the bug
// table naming its file, line and kind; the architecture's trap handler hands the trap to
// bug_report, which prints the report.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;
struct task_struct;

constexpr u16 BUGFLAG_WARNING = 1 << 0;
constexpr u16 BUGFLAG_ONCE = 1 << 1;
constexpr u16 BUGFLAG_DONE = 1 << 2;
constexpr u16 BUGFLAG_NO_CUT_HERE = 1 << 3;
constexpr u16 BUGFLAG_TAINT(unsigned taint) { return u16(taint << 8); }

constexpr unsigned TAINT_WARN = 9;

// One bug-table entry.
struct bug_entry {
    unsigned long bug_entry_address;  // the trap instruction
    const char* file;
    u16 line;
    u16 flags;
};

enum bug_trap_type {
    BUG_TRAP_TYPE_NONE = 0,  // not a BUG or WARN trap
    BUG_TRAP_TYPE_WARN = 1,  // continue after the trap
    BUG_TRAP_TYPE_BUG = 2,   // the caller kills the task
};

// The program-check handler's entry: finds the site of the trap at `addr` and reports it.
bug_trap_type bug_report(unsigned long addr, exception_regs* regs);
// The same, under the name the trap handler calls.
bug_trap_type report_bug(unsigned long addr, exception_regs* regs);
// Reports one known site (the trap handler's path after the table search).
bug_trap_type bug_report_entry(bug_entry* bug, unsigned long addr, exception_regs* regs);
// The entry for a trap address in the kernel's table, or null.
bug_entry* bug_table_find(unsigned long addr);
// Re-arms every warn-once site.
void bug_entries_clear_once();

// Prints the "cut here" line and the formatted warning text; the site traps afterwards.
void __warn_printk(const char* fmt, ...) __printf(1, 2);
// A warning's own message.
struct warn_args {
    const char* fmt;
    va_list args;
};
// The warning report (file may be null; regs or args may be null).
void report_warning(const char* file, int line, unsigned long caller, unsigned taint,
                    exception_regs* regs, warn_args* args);

void dump_stack();
void dump_stack_banner(const char* log_lvl);
void show_regs_banner(const char* log_lvl);
// The hardware description shown by the banner; the architecture sets it.
void dump_stack_set_arch_desc(const char* desc);

}  // namespace varnu

// The site itself (__WARN_FLAGS, BUG), the kernel's own table (kernel_bug_table_size,
// kernel_bug_table_entry), the register dump and the call trace.
#include <asm/bug.h>

#define __WARN() __WARN_FLAGS(::varnu::BUGFLAG_TAINT(::varnu::TAINT_WARN))

#define BUG_ON(cond)              \
    do {                          \
        if (unlikely(cond))       \
            BUG();                \
    } while (0)

#define WARN_ON(cond)                                 \
    ({                                                \
        bool __ret_warn_on = !!(cond);                \
        if (unlikely(__ret_warn_on))                  \
            __WARN();                                 \
        unlikely(__ret_warn_on);                      \
    })

#define WARN_ON_ONCE(cond)                                                              \
    ({                                                                                  \
        bool __ret_warn_on = !!(cond);                                                  \
        if (unlikely(__ret_warn_on))                                                    \
            __WARN_FLAGS(::varnu::BUGFLAG_ONCE | ::varnu::BUGFLAG_TAINT(::varnu::TAINT_WARN)); \
        unlikely(__ret_warn_on);                                                        \
    })

// The site prints its own cut line and message, so the report prints none.
#define WARN(cond, fmt, ...)                                                             \
    ({                                                                                   \
        bool __ret_warn_on = !!(cond);                                                   \
        if (unlikely(__ret_warn_on)) {                                                   \
            ::varnu::__warn_printk(fmt __VA_OPT__(, ) __VA_ARGS__);                       \
            __WARN_FLAGS(::varnu::BUGFLAG_NO_CUT_HERE |                                  \
                         ::varnu::BUGFLAG_TAINT(::varnu::TAINT_WARN));                   \
        }                                                                                \
        unlikely(__ret_warn_on);                                                         \
    })

// The once-flag of a message warning lives at the call site.
#define WARN_ONCE(cond, fmt, ...)                                 \
    ({                                                            \
        static bool __warned __WARN_ONCE_FLAG;                    \
        bool __ret_warn_once = !!(cond);                          \
        if (unlikely(__ret_warn_once && !__warned)) {             \
            __warned = true;                                      \
            WARN(1, fmt __VA_OPT__(, ) __VA_ARGS__);              \
        }                                                         \
        unlikely(__ret_warn_once);                                \
    })

// A warning message printed at most once per site, without the trap's report.
#define WARN_ONCE_PRINTK(fmt, ...)                                 \
    do {                                                           \
        static bool __warned __WARN_ONCE_FLAG;                     \
        if (!__warned) {                                           \
            __warned = true;                                       \
            ::varnu::__warn_printk(fmt __VA_OPT__(, ) __VA_ARGS__); \
        }                                                          \
    } while (0)
