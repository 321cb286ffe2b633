// Exported symbols: EXPORT_SYMBOL(name) adds a record (value, name, no namespace) for a
// function or variable defined at namespace scope to the table that loadable modules link
// against. The record's name is the symbol's link name, so a module written against the
// same headers refers to exactly that name.
//
// Each record is a section "__ksymtab+<link name>" of its own: the image's linker script
// sorts them by section name, which gives the table in byte order of the names; a module's
// build merges its records the same way into "__ksymtab" and "__ksymtab_gpl". The names go
// to "__ksymtab_strings". The function that carries the directives is never called.
#pragma once

#define VARNU_EXPORT_RECORD(sym, table)                                                      \
    [[gnu::used]] static void __varnu_export_##sym()                                         \
    {                                                                                       \
        asm volatile(".pushsection \"" table "+%c0\",\"a\"\n\t"                              \
                     ".balign 4\n\t.long %c0\n\t.long 1f\n\t.long 0\n\t.popsection\n\t"      \
                     ".pushsection __ksymtab_strings,\"a\"\n1:\t.asciz \"%c0\"\n\t"          \
                     ".popsection" ::"i"(&sym));                                             \
    }                                                                                       \
    static_assert(true)

#ifdef VARNU_MODULE
#define EXPORT_SYMBOL(sym) VARNU_EXPORT_RECORD(sym, "__ksymtab")
#define EXPORT_SYMBOL_GPL(sym) VARNU_EXPORT_RECORD(sym, "__ksymtab_gpl")
#else
// The kernel has one table.
#define EXPORT_SYMBOL(sym) VARNU_EXPORT_RECORD(sym, "__ksymtab")
#define EXPORT_SYMBOL_GPL(sym) VARNU_EXPORT_RECORD(sym, "__ksymtab")
#endif

namespace varnu {
struct kernel_symbol;
}

// Bounds of the kernel's table (linker script).
extern "C" const varnu::kernel_symbol __start___ksymtab[];
extern "C" const varnu::kernel_symbol __stop___ksymtab[];

namespace varnu {
// The kernel's exported symbols, sorted by name.
inline const kernel_symbol* kernel_exports_begin() { return __start___ksymtab; }
inline const kernel_symbol* kernel_exports_end() { return __stop___ksymtab; }
}  // namespace varnu
