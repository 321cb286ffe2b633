// BUG and WARN sites on the host: no trap and no linker-built table. Each site's entry is a
// static record that adds itself to the platform's table (bug.cpp) on first use, and the site
// reports itself through the trap handler's path, with the site's address standing for the
// trap's. Included by <varnu/bug.h> after the record and the flags it uses.
#pragma once

namespace varnu {

// The entries registered so far, in the order their sites first ran.
unsigned kernel_bug_table_size();
bug_entry* kernel_bug_table_entry(unsigned i);
void bug_table_host_register(bug_entry* bug);

// The register dump and the call trace of a task (null: the current one) from a stack
// pointer (null: the live one).
void arch_dump_registers(exception_regs* regs);
void arch_dump_stack_trace(task_struct* task, unsigned long* sp);
// True (the platform: every address) for addresses the bug table applies to.
bool bug_address_is_kernel(unsigned long addr);

}  // namespace varnu

#define __BUG_SITE(bugflags)                                                                \
    ({                                                                                      \
        __label__ __bug_here;                                                               \
        static ::varnu::bug_entry __bug_site = {0, __FILE__, __LINE__, ::varnu::u16(bugflags)}; \
    __bug_here:                                                                             \
        if (!__bug_site.bug_entry_address) {                                                \
            __bug_site.bug_entry_address = (unsigned long)&&__bug_here;                     \
            ::varnu::bug_table_host_register(&__bug_site);                                  \
        }                                                                                   \
        ::varnu::bug_report(__bug_site.bug_entry_address, nullptr);                         \
    })
#define __WARN_FLAGS(bugflags) ((void)__BUG_SITE(::varnu::BUGFLAG_WARNING | (bugflags)))
#define BUG()                      \
    do {                           \
        (void)__BUG_SITE(0);       \
        __builtin_trap();          \
    } while (0)
