// Memory-management counters: zone counters, node counters and events. On this
// single-processor system every update goes straight to the atomic counters.
#pragma once

#include <varnu/atomic.h>
#include <varnu/irqflags.h>
#include <varnu/types.h>

namespace varnu {

enum zone_stat_item {
    NR_FREE_PAGES,
    NR_ZONE_INACTIVE_ANON,
    NR_ZONE_ACTIVE_ANON,
    NR_ZONE_INACTIVE_FILE,
    NR_ZONE_ACTIVE_FILE,
    NR_ZONE_UNEVICTABLE,
    NR_ZONE_WRITE_PENDING,
    NR_MLOCK,
    NR_PAGETABLE,
    NR_KERNEL_STACK_KB,
    NR_BOUNCE,
    NR_ZSPAGES,
    NR_FREE_CMA_PAGES,
    NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 13);

enum node_stat_item {
    NR_INACTIVE_ANON,
    NR_ACTIVE_ANON,
    NR_INACTIVE_FILE,
    NR_ACTIVE_FILE,
    NR_UNEVICTABLE,
    NR_SLAB_RECLAIMABLE,
    NR_SLAB_UNRECLAIMABLE,
    NR_ISOLATED_ANON,
    NR_ISOLATED_FILE,
    WORKINGSET_NODES,
    WORKINGSET_REFAULT,
    WORKINGSET_ACTIVATE,
    WORKINGSET_RESTORE,
    WORKINGSET_NODERECLAIM,
    NR_ANON_MAPPED,
    NR_FILE_MAPPED,
    NR_FILE_PAGES,
    NR_FILE_DIRTY,
    NR_WRITEBACK,
    NR_WRITEBACK_TEMP,
    NR_SHMEM,
    NR_SHMEM_THPS,
    NR_SHMEM_PMDMAPPED,
    NR_FILE_THPS,
    NR_FILE_PMDMAPPED,
    NR_ANON_THPS,
    NR_UNSTABLE_NFS,
    NR_VMSCAN_WRITE,
    NR_VMSCAN_IMMEDIATE,
    NR_DIRTIED,
    NR_WRITTEN,
    NR_KERNEL_MISC_RECLAIMABLE,
    NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 32);

enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    PGALLOC_NORMAL,
    PGALLOC_MOVABLE,
    ALLOCSTALL_NORMAL,
    ALLOCSTALL_MOVABLE,
    PGSKIP_NORMAL,
    PGSKIP_MOVABLE,
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGLAZYFREE,
    PGFAULT,
    PGMAJFAULT,
    PGLAZYFREED,
    PGREFILL,
    PGSTEAL_KSWAPD,
    PGSTEAL_DIRECT,
    PGSCAN_KSWAPD,
    PGSCAN_DIRECT,
    PGSCAN_DIRECT_THROTTLE,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    PGROTATED,
    DROP_PAGECACHE,
    DROP_SLAB,
    OOM_KILL,
    PGMIGRATE_SUCCESS,
    PGMIGRATE_FAIL,
    COMPACTMIGRATE_SCANNED,
    COMPACTFREE_SCANNED,
    COMPACTISOLATED,
    COMPACTSTALL,
    COMPACTFAIL,
    COMPACTSUCCESS,
    KCOMPACTD_WAKE,
    KCOMPACTD_MIGRATE_SCANNED,
    KCOMPACTD_FREE_SCANNED,
    UNEVICTABLE_PGCULLED,
    UNEVICTABLE_PGSCANNED,
    UNEVICTABLE_PGRESCUED,
    UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED,
    UNEVICTABLE_PGCLEARED,
    UNEVICTABLE_PGSTRANDED,
    SWAP_RA,
    SWAP_RA_HIT,
    NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 53);

// 13 zone names, 32 node names, the two dirty thresholds, 53 events.
constexpr unsigned VMSTAT_NAME_COUNT = 100;
extern const char* const vmstat_name_table[VMSTAT_NAME_COUNT];

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};
extern vm_event_state vm_event_states;
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

inline void __count_vm_events(vm_event_item item, long delta) { vm_event_states.event[item] += delta; }
inline void count_vm_events(vm_event_item item, long delta)
{
    unsigned long flags = local_irq_save();
    __count_vm_events(item, delta);
    local_irq_restore(flags);
}
inline void count_vm_event(vm_event_item item) { count_vm_events(item, 1); }
void all_vm_events(unsigned long* ret);
void vm_events_fold_cpu(int cpu);

struct zone;
// mod_zone_page_state, mod_node_page_state, zone_page_state(_snapshot) and node_page_state
// are inline in <varnu/mmzone.h>, beside the zone and node records whose counters they use.
unsigned long global_zone_page_state(zone_stat_item item);
unsigned long global_node_page_state(node_stat_item item);
inline unsigned long global_free_pages() { return global_zone_page_state(NR_FREE_PAGES); }

// The texts of /proc/vmstat (100 lines: name, blank, value), /proc/zoneinfo,
// /proc/buddyinfo, /proc/pagetypeinfo and the "extfrag" debugfs files.
struct seq_file;
void vmstat_snapshot(unsigned long* values);  // VMSTAT_NAME_COUNT values
void vmstat_show(seq_file* m);
void zoneinfo_show(seq_file* m);
void buddyinfo_show(seq_file* m);
void pagetypeinfo_show(seq_file* m);
void unusable_index_show(seq_file* m);
void extfrag_index_show(seq_file* m);
// Fragmentation index of a zone for an order (for compaction): -1000 when a block of the
// order is free, else 0 to 1000 (higher: failure is due to fragmentation).
int frag_index_of_zone(zone* z, unsigned order);

}  // namespace varnu
