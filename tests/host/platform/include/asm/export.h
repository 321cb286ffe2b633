// The host build has no export table of its own: EXPORT_SYMBOL only checks that the name
// exists, and tests that look symbols up install a table of their own (sorted by name).
#pragma once

#define EXPORT_SYMBOL(sym) static_assert(sizeof(&sym) != 0)
#define EXPORT_SYMBOL_GPL(sym) static_assert(sizeof(&sym) != 0)

namespace varnu {
struct kernel_symbol;

namespace host {
// The table kernel_exports_begin/end report; empty until a test sets one.
inline const kernel_symbol* export_table_begin = nullptr;
inline const kernel_symbol* export_table_end = nullptr;
inline void set_kernel_exports(const kernel_symbol* begin, const kernel_symbol* end)
{
    export_table_begin = begin;
    export_table_end = end;
}
}  // namespace host

inline const kernel_symbol* kernel_exports_begin() { return host::export_table_begin; }
inline const kernel_symbol* kernel_exports_end() { return host::export_table_end; }
}  // namespace varnu
