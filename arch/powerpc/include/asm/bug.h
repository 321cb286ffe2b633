// The e500's BUG and WARN sites: a `twi 31,0,0` trap word with its entry in the linker-built
// bug table ("__bug_table"), which the program-check handler searches. Included by
// <varnu/bug.h> after the record and the flags it uses.
#pragma once

// The linker script's bounds of the table.
extern "C" varnu::bug_entry __start___bug_table[];
extern "C" varnu::bug_entry __stop___bug_table[];

namespace varnu {

// Address, file, line, flags: what the trap handler and the table's readers expect.
static_assert(sizeof(bug_entry) == 12);

inline unsigned kernel_bug_table_size() { return unsigned(__stop___bug_table - __start___bug_table); }
inline bug_entry* kernel_bug_table_entry(unsigned i) { return &__start___bug_table[i]; }

// The register dump and the call trace of a task (null: the current one) from a stack
// pointer (null: the live one).
void arch_dump_registers(exception_regs* regs);
void arch_dump_stack_trace(task_struct* task, unsigned long* sp);
// True for addresses the bug table applies to.
bool bug_address_is_kernel(unsigned long addr);

}  // namespace varnu

// The trap word and its table entry: address, file, line, flags (12 bytes).
// In the image each entry is tied to the section of its trap word (link order, "o"): the
// linker drops the entry with a function that nothing calls, or with the copies of an inline
// function that it folds into one, instead of keeping the function for the entry's sake; an
// inline function's entry joins its copy's group ("?"), so that a copy the linker discards
// takes its entry along. A
// module is linked into one text section (and its start-up one) and keeps the plain table the
// loader looks up by name.
#ifdef VARNU_MODULE
#define __BUG_ENTRY_SECTION(label) ".pushsection __bug_table,\"aw\"\n"
#else
#define __BUG_ENTRY_SECTION(label) ".pushsection __bug_table,\"awo?\",@progbits," label "\n"
#endif
#define __BUG_ENTRY_ASM(bugflags)                                                        \
    __asm__ __volatile__(".Lbug_trap%=: twi 31,0,0\n"                                    \
                         __BUG_ENTRY_SECTION(".Lbug_trap%=")                             \
                         ".balign 4\n"                                                   \
                         ".4byte .Lbug_trap%=, %0\n"                                     \
                         ".2byte %1, %2\n"                                               \
                         ".popsection"                                                   \
                         ::"i"(__FILE__), "i"(__LINE__), "i"(bugflags))
#define __WARN_FLAGS(bugflags) __BUG_ENTRY_ASM(::varnu::BUGFLAG_WARNING | (bugflags))
#define BUG()                      \
    do {                           \
        __BUG_ENTRY_ASM(0);        \
        __builtin_unreachable();   \
    } while (0)
