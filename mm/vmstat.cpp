// Memory-management counters and their names. One processor: every update goes straight to
// the atomic zone, node and global counters; events are plain counters updated with
// interrupts disabled.
#include <varnu/bug.h>
#include <varnu/debugfs.h>
#include <varnu/dirty_limits.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/kobject.h>
#include <varnu/mmzone.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/vmstat.h>

namespace varnu {

vm_event_state vm_event_states;
workqueue* mm_percpu_wq;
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

// ---- the /proc texts ----
//
// The show functions write the texts of /proc/vmstat, /proc/zoneinfo, /proc/buddyinfo,
// /proc/pagetypeinfo and the debugfs fragmentation files; registering the files comes with
// the pseudo file systems.

namespace {

constexpr unsigned NODE_NAMES = NR_VM_ZONE_STAT_ITEMS;
constexpr unsigned THRESHOLD_NAMES = NODE_NAMES + NR_VM_NODE_STAT_ITEMS;
constexpr unsigned EVENT_NAMES = THRESHOLD_NAMES + 2;
static_assert(EVENT_NAMES + NR_VM_EVENT_ITEMS == VMSTAT_NAME_COUNT);

template <typename F>
void populated_zones(F&& fn)
{
    for (zone& z : contig_page_data.node_zones)
        if (populated_zone(&z))
            fn(&z);
}

}  // namespace

void vmstat_snapshot(unsigned long* v)
{
    for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        v[i] = global_zone_page_state(zone_stat_item(i));
    for (unsigned i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
        v[NODE_NAMES + i] = global_node_page_state(node_stat_item(i));
    global_dirty_limits(&v[THRESHOLD_NAMES + 1], &v[THRESHOLD_NAMES]);
    all_vm_events(v + EVENT_NAMES);
    v[EVENT_NAMES + PGPGIN] /= 2;  // sectors to KiB
    v[EVENT_NAMES + PGPGOUT] /= 2;
}

void vmstat_show(seq_file* m)
{
    unsigned long v[VMSTAT_NAME_COUNT];
    vmstat_snapshot(v);
    for (unsigned i = 0; i < VMSTAT_NAME_COUNT; i++)
        seq_printf(m, "%s %lu\n", vmstat_name_table[i], v[i]);
}

void zoneinfo_show(seq_file* m)
{
    pgdat* node = &contig_page_data;
    bool node_done = false;
    for (zone& zr : node->node_zones) {
        zone* z = &zr;
        spin_lock_irqsave_guard g(&z->lock);
        seq_printf(m, "Node %d, zone %8s", node->node_id, z->name);
        if (populated_zone(z) && !node_done) {
            node_done = true;
            seq_printf(m, "\n  per-node stats");
            for (unsigned i = 0; i < NR_VM_NODE_STAT_ITEMS; i++)
                seq_printf(m, "\n      %-12s %lu", vmstat_name_table[NODE_NAMES + i],
                           node_page_state(node, node_stat_item(i)));
        }
        seq_printf(m,
                   "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu"
                   "\n        spanned  %lu\n        present  %lu\n        managed  %lu",
                   zone_page_state(z, NR_FREE_PAGES), (unsigned long)min_wmark_pages(z),
                   (unsigned long)low_wmark_pages(z), (unsigned long)high_wmark_pages(z),
                   (unsigned long)z->span_pages, (unsigned long)z->pages_present, zone_managed_pages(z));
        seq_printf(m, "\n        protection: (%ld", long(z->lowmem_reserve[0]));
        for (int i = 1; i < ZONE_COUNT; i++)
            seq_printf(m, ", %ld", long(z->lowmem_reserve[i]));
        seq_printf(m, ")");
        if (populated_zone(z)) {
            for (unsigned i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
                seq_printf(m, "\n      %-12s %lu", vmstat_name_table[i], zone_page_state(z, zone_stat_item(i)));
            seq_printf(m, "\n  pagesets");
            seq_printf(m, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i", 0,
                       z->pageset->count, z->pageset->high, z->pageset->batch);
            seq_printf(m, "\n  node_unreclaimable:  %u\n  start_pfn:           %lu",
                       node->kswapd_failures >= 16 ? 1u : 0u, (unsigned long)z->zone_first_pfn);
        }
        seq_putc(m, '\n');
    }
}

void buddyinfo_show(seq_file* m)
{
    populated_zones([&](zone* z) {
        spin_lock_irqsave_guard g(&z->lock);
        seq_printf(m, "Node %d, zone %8s ", contig_page_data.node_id, z->name);
        for (auto& area : z->buddy_free_area)
            seq_printf(m, "%6lu ", (unsigned long)area.free_count);
        seq_putc(m, '\n');
    });
}

void pagetypeinfo_show(seq_file* m)
{
    pgdat* node = &contig_page_data;
    if (!node->node_pages_present)
        return;
    seq_printf(m, "Page block order: %d\n", int(PAGEBLOCK_ORDER));
    seq_printf(m, "Pages per block:  %lu\n", PAGEBLOCK_PAGES);
    seq_putc(m, '\n');
    seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
    for (unsigned o = 0; o < BUDDY_ORDERS; o++)
        seq_printf(m, "%6d ", int(o));
    seq_putc(m, '\n');
    populated_zones([&](zone* z) {
        for (int t = 0; t < MIGRATETYPE_COUNT; t++) {
            seq_printf(m, "Node %4d, zone %8s, type %12s ", node->node_id, z->name, migratetype_names[t]);
            for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
                unsigned long n = 0;
                bool capped = false;
                {
                    spin_lock_irqsave_guard g(&z->lock);
                    for (page* p : list_entries(&z->buddy_free_area[o].free_list[t], &page::lru)) {
                        (void)p;
                        if (++n == 100000) {
                            capped = true;
                            break;
                        }
                    }
                }
                seq_printf(m, "%s%6lu ", capped ? ">" : "", n);
                cond_resched();
            }
            seq_putc(m, '\n');
        }
    });
    seq_printf(m, "\n%-23s", "Number of blocks type ");
    for (int t = 0; t < MIGRATETYPE_COUNT; t++)
        seq_printf(m, "%12s ", migratetype_names[t]);
    seq_putc(m, '\n');
    populated_zones([&](zone* z) {
        unsigned long count[MIGRATETYPE_COUNT] = {};
        unsigned long start = z->zone_first_pfn & ~(PAGEBLOCK_PAGES - 1);
        for (unsigned long pfn = start; pfn < zone_end_pfn(z); pfn += PAGEBLOCK_PAGES) {
            unsigned long first = pfn < z->zone_first_pfn ? z->zone_first_pfn : pfn;
            if (!pfn_valid(first) || page_zone(pfn_to_page(first)) != z)
                continue;
            int t = pageblock_migratetype_of(pfn_to_page(first));
            if (t < MIGRATETYPE_COUNT)
                count[t]++;
        }
        seq_printf(m, "Node %d, zone %8s ", node->node_id, z->name);
        for (unsigned long c : count)
            seq_printf(m, "%12lu ", c);
        seq_putc(m, '\n');
    });
}

// ---- fragmentation ----

namespace {

struct contig_page_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    unsigned long free_blocks_suitable;
};

contig_page_info fragmentation_info(const zone* z, unsigned order)
{
    contig_page_info info = {};
    for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
        unsigned long blocks = z->buddy_free_area[o].free_count;
        info.free_blocks_total += blocks;
        info.free_pages += blocks << o;
        if (o >= order)
            info.free_blocks_suitable += blocks << (o - order);
    }
    return info;
}

int frag_index_compute(unsigned order, const contig_page_info& info)
{
    if (WARN_ON_ONCE(order >= BUDDY_ORDERS))
        return 0;
    if (!info.free_blocks_total)
        return 0;
    if (info.free_blocks_suitable)
        return -1000;
    u64 inner = 1000 + u64(info.free_pages) * 1000 / (1ul << order);
    return int(1000 - int(inner / info.free_blocks_total));
}

int unusable_index_compute(unsigned order, const contig_page_info& info)
{
    if (!info.free_pages)
        return 1000;
    return int(u64(info.free_pages - (info.free_blocks_suitable << order)) * 1000 / info.free_pages);
}

void index_show(seq_file* m, int (*compute)(unsigned, const contig_page_info&))
{
    populated_zones([&](zone* z) {
        spin_lock_irqsave_guard g(&z->lock);
        seq_printf(m, "Node %d, zone %8s ", contig_page_data.node_id, z->name);
        for (unsigned o = 0; o < BUDDY_ORDERS; o++) {
            int index = compute(o, fragmentation_info(z, o));
            int frac = index % 1000;
            seq_printf(m, "%d.%03d ", index / 1000, frac < 0 ? -frac : frac);
        }
        seq_putc(m, '\n');
    });
}

}  // namespace

int frag_index_of_zone(zone* z, unsigned order)
{
    return frag_index_compute(order, fragmentation_info(z, order));
}

void unusable_index_show(seq_file* m)
{
    index_show(m, unusable_index_compute);
}

void extfrag_index_show(seq_file* m)
{
    index_show(m, frag_index_compute);
}

// ---- /sys/kernel/mm and the "extfrag" debugfs files ----

kobject* mm_kobj;

int mm_kobject_init()
{
    mm_kobj = kobject_create_and_add("mm", kernel_kobj);
    return mm_kobj ? 0 : -ENOMEM;
}
postcore_initcall(mm_kobject_init);

namespace {

// The file's data is the show function of its index.
int extfrag_file_show(seq_file* m, void*)
{
    reinterpret_cast<void (*)(seq_file*)>(m->private_)(m);
    return 0;
}

int extfrag_file_open(inode* in, filp* file) { return single_open(file, extfrag_file_show, in->i_private); }

const file_operations extfrag_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = extfrag_file_open,
    .release = single_release,
};

int extfrag_debug_init()
{
    dentry* dir = debugfs_create_dir("extfrag", nullptr);
    (void)debugfs_create_file("unusable_index", 0444, dir, reinterpret_cast<void*>(unusable_index_show),
                              &extfrag_file_ops);
    (void)debugfs_create_file("extfrag_index", 0444, dir, reinterpret_cast<void*>(extfrag_index_show),
                              &extfrag_file_ops);
    return 0;
}

}  // namespace

device_initcall(extfrag_debug_init);

}  // namespace varnu
