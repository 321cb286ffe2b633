// Exception tables (the fix-up code for instructions that may fault on purpose) and the
// kernel text ranges.
#pragma once

#include <varnu/types.h>

namespace varnu {

// Two offsets, each relative to the address of the field that holds it.
struct exception_table_entry {
    s32 insn;
    s32 fixup;
};
static_assert(sizeof(exception_table_entry) == 8);

inline unsigned long ex_insn_addr(const exception_table_entry* e)
{
    return reinterpret_cast<unsigned long>(&e->insn) + (unsigned long)(long)e->insn;
}

inline unsigned long ex_fixup_addr(const exception_table_entry* e)
{
    return reinterpret_cast<unsigned long>(&e->fixup) + (unsigned long)(long)e->fixup;
}

// Sorts by instruction address; the entries keep their absolute addresses.
void exception_table_sort(exception_table_entry* start, exception_table_entry* end);
// The entry for `addr` in a sorted table, or null.
const exception_table_entry* exception_table_search(const exception_table_entry* table,
                                                    size_t count, unsigned long addr);

// The fix-up entry for a faulting address: the kernel's table, then the modules'.
const exception_table_entry* exception_fixup_lookup(unsigned long addr);
// The same, under the name the architecture's fault path uses.
const exception_table_entry* search_exception_tables(unsigned long addr);
// Called once by the start routine.
void exception_table_sort_main();

int kernel_text_core_contains(unsigned long addr);
int kernel_text_address_any(unsigned long addr);
int kernel_text_or_init_address(unsigned long addr);
// Short names for the same checks.
inline int core_kernel_text(unsigned long addr) { return kernel_text_core_contains(addr); }
inline int kernel_text_address(unsigned long addr) { return kernel_text_address_any(addr); }

// The text ranges: the image's, from the linker script. The host build has no image and
// registers the ranges its tests need.
struct kernel_text_ranges {
    unsigned long text_start, text_end;
    unsigned long init_start, init_end;
};
void kernel_text_ranges_set(const kernel_text_ranges& r);

}  // namespace varnu
