// The memory manager's /proc files: the free-block and zone listings, the counters and
// the vmalloc areas, made with the memory manager's workqueue. The texts are the memory
// manager's own.
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/vmalloc.h>
#include <varnu/vmstat.h>
#include <varnu/workqueue.h>
#include <varnu/mmzone.h>

namespace varnu {

namespace {

template <void (*Show)(seq_file*)>
int mm_text_show(seq_file* m, void* v)
{
    Show(m);
    return 0;
}

}  // namespace

// Called by the first process before the initcalls.
void mm_internals_boot_init()
{
    // A drain is what reclaim runs when memory is short: the queue keeps a rescuer.
    mm_percpu_wq = alloc_workqueue("mm_percpu_wq", WQ_MEM_RECLAIM, 0);
    (void)proc_create_single("buddyinfo", 0444, nullptr, mm_text_show<buddyinfo_show>);
    (void)proc_create_single("pagetypeinfo", 0400, nullptr, mm_text_show<pagetypeinfo_show>);
    (void)proc_create_single("zoneinfo", 0444, nullptr, mm_text_show<zoneinfo_show>);
    (void)proc_create_single("vmstat", 0444, nullptr, mm_text_show<vmstat_show>);
    (void)proc_create_single("vmallocinfo", 0400, nullptr, mm_text_show<vmallocinfo_show>);
}

}  // namespace varnu
