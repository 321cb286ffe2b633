// Exception tables and kernel text addresses: the fix-up for an instruction that may fault
// on purpose, and whether an address lies in kernel code.
#include <asm/sections.h>
#include <varnu/bsearch.h>
#include <varnu/extable.h>
#include <varnu/module.h>
#include <varnu/printk.h>
#include <varnu/sort.h>
#include <varnu/start.h>

namespace varnu {

// Set at build time when the table is not sorted yet; the build emits it sorted.
int extable_sort_needed __initdata = 0;

namespace {

kernel_text_ranges text_ranges;
bool text_ranges_given;

kernel_text_ranges current_ranges()
{
    kernel_text_ranges image;
    if (text_ranges_given || !image_text_ranges(&image))
        return text_ranges;
    return image;
}

bool in_range(unsigned long a, unsigned long start, unsigned long end)
{
    return a >= start && a < end;
}

bool in_init_text(unsigned long addr)
{
    kernel_text_ranges r = current_ranges();
    return in_range(addr, r.init_start, r.init_end);
}

int boot_state()
{
    return system_state;
}

// Swaps two entries; each offset is relative to its own field, so moving an entry by
// `delta` bytes changes its offsets by -delta.
void ex_swap(exception_table_entry* a, exception_table_entry* b)
{
    long delta = reinterpret_cast<char*>(b) - reinterpret_cast<char*>(a);
    exception_table_entry ta = *a;
    a->insn = s32(b->insn + delta);
    a->fixup = s32(b->fixup + delta);
    b->insn = s32(ta.insn - delta);
    b->fixup = s32(ta.fixup - delta);
}

int ex_cmp(const void* a, const void* b)
{
    unsigned long x = ex_insn_addr(static_cast<const exception_table_entry*>(a));
    unsigned long y = ex_insn_addr(static_cast<const exception_table_entry*>(b));
    return x < y ? -1 : x > y ? 1 : 0;
}

// The library sort moves entries through this, so that their self-relative offsets follow.
void ex_swap_entries(void* a, void* b, int)
{
    ex_swap(static_cast<exception_table_entry*>(a), static_cast<exception_table_entry*>(b));
}

}  // namespace

void kernel_text_ranges_set(const kernel_text_ranges& r)
{
    text_ranges = r;
    text_ranges_given = true;
}

void exception_table_sort(exception_table_entry* start, exception_table_entry* end)
{
    sort(start, size_t(end - start), sizeof(exception_table_entry), ex_cmp, ex_swap_entries);
}

const exception_table_entry* exception_table_search(const exception_table_entry* table,
                                                    size_t count, unsigned long addr)
{
    return bsearch(addr, table, count, [](unsigned long key, const exception_table_entry& e) {
        unsigned long insn = ex_insn_addr(&e);
        return key < insn ? -1 : key > insn ? 1 : 0;
    });
}

const exception_table_entry* exception_fixup_lookup(unsigned long addr)
{
    exception_table_entry* table = kernel_ex_table_begin();
    if (table) {
        const exception_table_entry* e =
            exception_table_search(table, size_t(kernel_ex_table_end() - table), addr);
        if (e)
            return e;
    }
    return module_search_exception_tables(addr);
}

const exception_table_entry* search_exception_tables(unsigned long addr)
{
    return exception_fixup_lookup(addr);
}

__init_text void exception_table_sort_main()
{
    exception_table_entry* table = kernel_ex_table_begin();
    if (extable_sort_needed && table && kernel_ex_table_end() > table) {
        printk(KERN_NOTICE "Sorting __ex_table...\n");
        exception_table_sort(table, kernel_ex_table_end());
    }
}

int kernel_text_core_contains(unsigned long addr)
{
    kernel_text_ranges r = current_ranges();
    if (in_range(addr, r.text_start, r.text_end))
        return 1;
    return in_init_text(addr) && boot_state() <= 1;
}

int kernel_text_address_any(unsigned long addr)
{
    if (kernel_text_core_contains(addr))
        return 1;
    return module_is_text_address(addr);
}

int kernel_text_or_init_address(unsigned long addr)
{
    return kernel_text_address_any(addr) || in_init_text(addr);
}

}  // namespace varnu
