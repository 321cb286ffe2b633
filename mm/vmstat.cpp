// Memory-management counters and their names. One processor: every update goes straight to
// the atomic zone, node and global counters; events are plain counters updated with
// interrupts disabled.
#include <varnu/mmzone.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>

namespace varnu {

vm_event_state vm_event_states;
atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];

const char* const vmstat_name_table[VMSTAT_NAME_COUNT] = {
    "nr_free_pages", "nr_zone_inactive_anon", "nr_zone_active_anon", "nr_zone_inactive_file",
    "nr_zone_active_file", "nr_zone_unevictable", "nr_zone_write_pending", "nr_mlock", "nr_page_table_pages",
    "nr_kernel_stack", "nr_bounce", "nr_zspages", "nr_free_cma",

    "nr_inactive_anon", "nr_active_anon", "nr_inactive_file", "nr_active_file", "nr_unevictable",
    "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_isolated_anon", "nr_isolated_file", "workingset_nodes",
    "workingset_refault", "workingset_activate", "workingset_restore", "workingset_nodereclaim",
    "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty", "nr_writeback", "nr_writeback_temp",
    "nr_shmem", "nr_shmem_hugepages", "nr_shmem_pmdmapped", "nr_file_hugepages", "nr_file_pmdmapped",
    "nr_anon_transparent_hugepages", "nr_unstable", "nr_vmscan_write", "nr_vmscan_immediate_reclaim",
    "nr_dirtied", "nr_written", "nr_kernel_misc_reclaimable",

    "nr_dirty_threshold", "nr_dirty_background_threshold",

    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_normal", "pgalloc_movable", "allocstall_normal",
    "allocstall_movable", "pgskip_normal", "pgskip_movable", "pgfree", "pgactivate", "pgdeactivate",
    "pglazyfree", "pgfault", "pgmajfault", "pglazyfreed", "pgrefill", "pgsteal_kswapd", "pgsteal_direct",
    "pgscan_kswapd", "pgscan_direct", "pgscan_direct_throttle", "pginodesteal", "slabs_scanned",
    "kswapd_inodesteal", "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun",
    "pgrotated", "drop_pagecache", "drop_slab", "oom_kill", "pgmigrate_success", "pgmigrate_fail",
    "compact_migrate_scanned", "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail",
    "compact_success", "compact_daemon_wake", "compact_daemon_migrate_scanned", "compact_daemon_free_scanned",
    "unevictable_pgs_culled", "unevictable_pgs_scanned", "unevictable_pgs_rescued", "unevictable_pgs_mlocked",
    "unevictable_pgs_munlocked", "unevictable_pgs_cleared", "unevictable_pgs_stranded", "swap_ra",
    "swap_ra_hit",
};

void mod_zone_page_state(zone* z, zone_stat_item item, long delta)
{
    atomic_add(delta, &z->vm_stat[item]);
    atomic_add(delta, &vm_zone_stat[item]);
}

void mod_node_page_state(pgdat* node, node_stat_item item, long delta)
{
    atomic_add(delta, &node->vm_stat[item]);
    atomic_add(delta, &vm_node_stat[item]);
}

// Counters may go transiently negative between paired updates; readers see 0 then.
unsigned long zone_page_state(const zone* z, zone_stat_item item)
{
    long v = atomic_read(&z->vm_stat[item]);
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}

unsigned long node_page_state(const pgdat* node, node_stat_item item)
{
    long v = atomic_read(&node->vm_stat[item]);
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}

unsigned long global_zone_page_state(zone_stat_item item)
{
    long v = atomic_read(&vm_zone_stat[item]);
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}

unsigned long global_node_page_state(node_stat_item item)
{
    long v = atomic_read(&vm_node_stat[item]);
    return v < 0 ? 0 : static_cast<unsigned long>(v);
}

void all_vm_events(unsigned long* ret)
{
    unsigned long flags = local_irq_save();
    memcpy(ret, vm_event_states.event, sizeof(vm_event_states.event));
    local_irq_restore(flags);
}

// The only processor never goes away: there is nothing of another one to fold in.
void vm_events_fold_cpu(int cpu) {}

}  // namespace varnu
