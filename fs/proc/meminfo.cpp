// /proc/meminfo: one line per memory figure, in kB.
#include <varnu/init.h>
#include <varnu/mm.h>
#include <varnu/mmzone.h>
#include <varnu/percpu.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/swap.h>
#include <varnu/vmalloc.h>
#include <varnu/vmstat.h>

#include "sysfiles.h"

namespace varnu {

namespace {

constexpr unsigned PAGE_TO_KB_SHIFT = 2;  // 4 KB pages

// Prints one line from a count of pages: 3 pages become 12 kB. The label carries its own trailing
// spaces, which together with the width of 8 keep the numbers in one column.
void show_val_kb(seq_file* m, const char* label, unsigned long pages)
{
    // Widened before the shift, so that a large count keeps its high bits even where unsigned long
    // has 32.
    seq_put_decimal_ull_padded(m, label, u64(pages) << PAGE_TO_KB_SHIFT, 8);
    seq_write(m, " kB\n", 4);
}

}  // namespace

// The figures used more than once are sampled first and the rest are read as their lines are
// printed. No lock is taken here, so counters that change meanwhile need not add up exactly across
// lines.
int meminfo_proc_show(seq_file* m, void* v)
{
    sysinfo_totals i;
    si_meminfo(&i);
    long available = si_mem_available();
    si_swapinfo(&i);
    unsigned long swapcache = total_swapcache_pages();
    // The file page count includes the swap cache and the buffers, which have lines of their own.
    // The counters are read at different moments, so the subtraction is signed: 100 file pages
    // less 70 and 40 give -10, shown as 0 rather than as a huge unsigned number.
    long cached = long(global_node_page_state(NR_FILE_PAGES)) - long(swapcache) - long(i.bufferram);
    if (cached < 0)
        cached = 0;
    unsigned long active_anon = global_node_page_state(NR_ACTIVE_ANON);
    unsigned long inactive_anon = global_node_page_state(NR_INACTIVE_ANON);
    unsigned long active_file = global_node_page_state(NR_ACTIVE_FILE);
    unsigned long inactive_file = global_node_page_state(NR_INACTIVE_FILE);
    unsigned long sreclaimable = global_node_page_state(NR_SLAB_RECLAIMABLE);
    unsigned long sunreclaim = global_node_page_state(NR_SLAB_UNRECLAIMABLE);

    show_val_kb(m, "MemTotal:       ", i.totalram);
    show_val_kb(m, "MemFree:        ", i.freeram);
    // The estimate is signed and is clamped to 0 before it becomes unsigned.
    show_val_kb(m, "MemAvailable:   ", available > 0 ? (unsigned long)available : 0ul);
    show_val_kb(m, "Buffers:        ", i.bufferram);
    show_val_kb(m, "Cached:         ", (unsigned long)cached);
    show_val_kb(m, "SwapCached:     ", swapcache);
    // Active and Inactive add up the same samples that the four lines below print, so the totals
    // agree with their parts.
    show_val_kb(m, "Active:         ", active_anon + active_file);
    show_val_kb(m, "Inactive:       ", inactive_anon + inactive_file);
    show_val_kb(m, "Active(anon):   ", active_anon);
    show_val_kb(m, "Inactive(anon): ", inactive_anon);
    show_val_kb(m, "Active(file):   ", active_file);
    show_val_kb(m, "Inactive(file): ", inactive_file);
    show_val_kb(m, "Unevictable:    ", global_node_page_state(NR_UNEVICTABLE));
    show_val_kb(m, "Mlocked:        ", global_zone_page_state(NR_MLOCK));
    show_val_kb(m, "SwapTotal:      ", i.totalswap);
    show_val_kb(m, "SwapFree:       ", i.freeswap);
    show_val_kb(m, "Dirty:          ", global_node_page_state(NR_FILE_DIRTY));
    show_val_kb(m, "Writeback:      ", global_node_page_state(NR_WRITEBACK));
    show_val_kb(m, "AnonPages:      ", global_node_page_state(NR_ANON_MAPPED));
    show_val_kb(m, "Mapped:         ", global_node_page_state(NR_FILE_MAPPED));
    show_val_kb(m, "Shmem:          ", i.sharedram);
    show_val_kb(m, "KReclaimable:   ",
                sreclaimable + global_node_page_state(NR_KERNEL_MISC_RECLAIMABLE));
    show_val_kb(m, "Slab:           ", sreclaimable + sunreclaim);
    show_val_kb(m, "SReclaimable:   ", sreclaimable);
    show_val_kb(m, "SUnreclaim:     ", sunreclaim);
    // This counter is already in kB; show_val_kb would multiply it by four.
    seq_printf(m, "KernelStack:    %8lu kB\n", global_zone_page_state(NR_KERNEL_STACK_KB));
    show_val_kb(m, "PageTables:     ", global_zone_page_state(NR_PAGETABLE));
    show_val_kb(m, "NFS_Unstable:   ", global_node_page_state(NR_UNSTABLE_NFS));
    show_val_kb(m, "Bounce:         ", global_zone_page_state(NR_BOUNCE));
    show_val_kb(m, "WritebackTmp:   ", global_node_page_state(NR_WRITEBACK_TEMP));
    show_val_kb(m, "CommitLimit:    ", vm_commit_limit_pages());
    show_val_kb(m, "Committed_AS:   ", (unsigned long)vm_committed_pages);
    // The window's size is in bytes, so it is shifted by 10 to give kB instead of going through
    // the page conversion.
    seq_printf(m, "VmallocTotal:   %8lu kB\n",
               (VMALLOC_WINDOW_END - VMALLOC_WINDOW_START) >> 10);
    show_val_kb(m, "VmallocUsed:    ", vmalloc_pages_total());
    show_val_kb(m, "VmallocChunk:   ", 0);
    show_val_kb(m, "Percpu:         ", percpu_pages_total());
    return 0;
}

namespace {
__init_text int proc_meminfo_init()
{
    (void)proc_create_single("meminfo", 0, nullptr, meminfo_proc_show);
    return 0;
}
}  // namespace
fs_initcall(proc_meminfo_init);

}  // namespace varnu
