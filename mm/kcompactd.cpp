// The drivers of compaction: direct compaction for an allocating task, the per-node
// kcompactd thread woken by kswapd, the "compact_memory" setting, and the capture of a freed
// block for the direct compactor that made it.
#include <varnu/compaction.h>
#include <varnu/cpuhotplug.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/kthread.h>
#include <varnu/mmzone.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/swap.h>
#include <varnu/vmstat.h>
#include <varnu/wait.h>

#include "internal.h"

namespace varnu {

// The running direct compactors' capture records. The buddy allocator looks here with its
// zone lock held and interrupts off; the records are linked and unlinked with interrupts
// off, so it never sees one half linked (one processor).
list_head compaction_captures = {&compaction_captures, &compaction_captures};

namespace {

void capture_begin(capture_control* capc)
{
    unsigned long flags = local_irq_save();
    list_push_back(&capc->link, &compaction_captures);
    local_irq_restore(flags);
}

page* capture_end(capture_control* capc)
{
    unsigned long flags = local_irq_save();
    list_unlink(&capc->link);
    page* p = capc->captured;
    local_irq_restore(flags);
    return p;
}

int compact_zone_order(zone* z, int order, gfp_t gfp, int prio, unsigned alloc_flags, int classzone_idx,
                       page** capture)
{
    compact_control cc = {};
    cc.order = order;
    cc.search_order = s16(order);
    cc.gfp_mask = gfp;
    cc.zone = z;
    cc.mode = prio == COMPACT_PRIO_ASYNC ? MIGRATE_ASYNC : MIGRATE_SYNC_LIGHT;
    cc.alloc_flags = alloc_flags;
    cc.classzone_idx = classzone_idx;
    cc.direct_compaction = true;
    cc.whole_zone = prio == COMPACT_PRIO_SYNC_FULL;
    cc.ignore_skip_hint = prio == COMPACT_PRIO_SYNC_FULL;
    cc.ignore_block_suitable = prio == COMPACT_PRIO_SYNC_FULL;

    capture_control capc = {};
    capc.cc = &cc;
    capc.task = current;
    capture_begin(&capc);
    int ret = compact_zone(&cc, &capc);
    *capture = capture_end(&capc);
    return ret;
}

}  // namespace

bool __compaction_capture(zone* z, page* p, unsigned order, int migratetype)
{
    task_struct* self = current;
    if (self->flags & PF_KTHREAD)
        return false;
    // Smaller blocks of a movable pageblock stay there: handing them to an unmovable
    // request would pollute the block.
    if (migratetype == MIGRATE_MOVABLE)
        return false;
    for (capture_control* capc : list_entries(&compaction_captures, &capture_control::link)) {
        if (capc->task != self)
            continue;
        if (capc->captured || capc->cc->zone != z || capc->cc->order != int(order))
            return false;
        capc->captured = p;
        return true;
    }
    return false;
}

int try_to_compact_pages(gfp_t gfp, unsigned order, unsigned alloc_flags, page_alloc_request* ac, int prio,
                         page** captured)
{
    *captured = nullptr;
    // Migration may need to write pages back.
    if (!(gfp & __GFP_IO))
        return COMPACT_SKIPPED;
    int rc = COMPACT_SKIPPED;
    int classzone_idx = ac->preferred_zone_ref ? ac->preferred_zone_ref->zone_idx : ac->top_zone_index;
    for (zone_list_ref* r = first_zone_list_ref(ac->zonelist, ac->top_zone_index, ac->nodemask); r->zone_ptr;
         r = zone_list_next_ref(r + 1, ac->top_zone_index, ac->nodemask)) {
        zone* z = r->zone_ptr;
        if (prio > COMPACT_PRIO_SYNC_FULL && compaction_deferred(z, int(order))) {
            rc = max(rc, int(COMPACT_DEFERRED));
            continue;
        }
        int status = compact_zone_order(z, int(order), gfp, prio, alloc_flags, classzone_idx, captured);
        rc = max(rc, status);
        if (status == COMPACT_SUCCESS) {
            // The allocator resets the deferral for good when it really gets the page.
            compaction_defer_reset(z, int(order), false);
            break;
        }
        if (prio != COMPACT_PRIO_ASYNC && (status == COMPACT_COMPLETE || status == COMPACT_PARTIAL_SKIPPED))
            defer_compaction(z, int(order));
        if ((prio == COMPACT_PRIO_ASYNC && need_resched()) || fatal_signal_pending(current))
            break;
    }
    return rc;
}

// ---- compact_memory ----

namespace {

void compact_node(int nid)
{
    pgdat* node = NODE_DATA(nid);
    for (int i = 0; i < node->nr_zones; i++) {
        zone* z = &node->node_zones[i];
        if (!populated_zone(z))
            continue;
        compact_control cc = {};
        cc.order = -1;
        cc.search_order = -1;
        cc.zone = z;
        cc.mode = MIGRATE_SYNC;
        cc.ignore_skip_hint = true;
        cc.whole_zone = true;
        cc.gfp_mask = GFP_KERNEL;
        compact_zone(&cc, nullptr);
    }
}

}  // namespace

void compact_nodes()
{
    lru_add_drain_all();
    for (pgdat* node = pgdat_first_online(); node; node = pgdat_next_online(node))
        compact_node(node->node_id);
}

int sysctl_compaction_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // The value written does not matter: writing is the request.
    if (write)
        compact_nodes();
    return 0;
}

namespace {
int sysctl_compact_memory;
int zero = 0;
int one_thousand = 1000;
}  // namespace

sysctl_table vm_compaction_table[] = {
    {"compact_memory", &sysctl_compact_memory, sizeof(int), 0200, nullptr, sysctl_compaction_handler, nullptr,
     nullptr, nullptr},
    {"extfrag_threshold", &sysctl_extfrag_threshold, sizeof(int), 0644, nullptr, proc_dointvec_minmax, nullptr,
     &zero, &one_thousand},
    {"compact_unevictable_allowed", &sysctl_compact_unevictable_allowed, sizeof(int), 0644, nullptr, proc_dointvec,
     nullptr, nullptr, nullptr},
    {},
};

// ---- kcompactd ----

namespace {

// Some populated zone up to the requested classzone would gain from background compaction.
bool kcompactd_node_suitable(pgdat* node)
{
    int classzone_idx = node->kcompactd_classzone_idx;
    for (int i = 0; i <= classzone_idx && i < ZONE_COUNT; i++) {
        zone* z = &node->node_zones[i];
        if (!populated_zone(z))
            continue;
        if (compaction_suitable(z, node->kcompactd_max_order, 0, classzone_idx) == COMPACT_CONTINUE)
            return true;
    }
    return false;
}

void kcompactd_do_work(pgdat* node)
{
    compact_control cc = {};
    cc.order = node->kcompactd_max_order;
    cc.search_order = s16(cc.order);
    cc.classzone_idx = node->kcompactd_classzone_idx;
    cc.mode = MIGRATE_SYNC_LIGHT;
    cc.gfp_mask = GFP_KERNEL;
    count_vm_event(KCOMPACTD_WAKE);

    for (int i = 0; i <= cc.classzone_idx && i < ZONE_COUNT; i++) {
        zone* z = &node->node_zones[i];
        if (!populated_zone(z))
            continue;
        if (compaction_deferred(z, cc.order))
            continue;
        if (compaction_suitable(z, cc.order, 0, i) != COMPACT_CONTINUE)
            continue;
        if (kthread_should_stop())
            return;
        cc.zone = z;
        // What the last zone's run found says nothing about this one.
        cc.whole_zone = false;
        cc.contended = false;
        int status = compact_zone(&cc, nullptr);
        if (status == COMPACT_SUCCESS) {
            compaction_defer_reset(z, cc.order, false);
        } else if (status == COMPACT_PARTIAL_SKIPPED || status == COMPACT_COMPLETE) {
            // Buddies stranded on the per-CPU lists may be all that keeps blocks apart.
            pcp_drain_all(z);
            defer_compaction(z, cc.order);
        }
        count_vm_events(KCOMPACTD_MIGRATE_SCANNED, long(cc.total_migrate_scanned));
        count_vm_events(KCOMPACTD_FREE_SCANNED, long(cc.total_free_scanned));
    }

    // Requests that arrived during the run survive it.
    if (node->kcompactd_max_order <= cc.order)
        node->kcompactd_max_order = 0;
    if (node->kcompactd_classzone_idx >= cc.classzone_idx)
        node->kcompactd_classzone_idx = node->nr_zones - 1;
}

int kcompactd(void* data)
{
    pgdat* node = static_cast<pgdat*>(data);
    node->kcompactd_max_order = 0;
    node->kcompactd_classzone_idx = node->nr_zones - 1;
    while (!kthread_should_stop()) {
        int ret = wait_event_interruptible(&node->kcompactd_wait, [node] {
            return node->kcompactd_max_order > 0 || kthread_should_stop();
        });
        (void)ret;
        if (kthread_should_stop())
            break;
        if (node->kcompactd_max_order > 0)
            kcompactd_do_work(node);
    }
    return 0;
}

int kcompactd_cpu_online(unsigned cpu)
{
    // One processor: the threads have nothing to be rebound to.
    return 0;
}

}  // namespace

void wakeup_kcompactd(pgdat* node, int order, int classzone_idx)
{
    if (!order)
        return;
    if (node->kcompactd_max_order < order)
        node->kcompactd_max_order = order;
    if (node->kcompactd_classzone_idx > classzone_idx)
        node->kcompactd_classzone_idx = classzone_idx;
    if (!waitqueue_active(&node->kcompactd_wait))
        return;
    if (!kcompactd_node_suitable(node)) {
        // The request kept is larger than this one and compaction cannot serve it now. Kept,
        // it would hold the thread asleep for every smaller request after it, for as long as
        // the larger order stays out of reach: this request takes its place.
        if (node->kcompactd_max_order == order)
            return;
        node->kcompactd_max_order = order;
        if (!kcompactd_node_suitable(node))
            return;
    }
    wake_up_interruptible(&node->kcompactd_wait);
}

int kcompactd_run(int nid)
{
    pgdat* node = NODE_DATA(nid);
    if (node->kcompactd)
        return 0;
    task_struct* t = kthread_run(kcompactd, node, "kcompactd%d", nid);
    if (IS_ERR(t)) {
        pr_err("Failed to start kcompactd on node %d\n", nid);
        node->kcompactd = nullptr;
        return int(PTR_ERR(t));
    }
    node->kcompactd = t;
    return 0;
}

__init_text int kcompactd_init()
{
    int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "mm/compaction:online", kcompactd_cpu_online, nullptr);
    if (ret < 0) {
        pr_err("kcompactd: failed to register hotplug callbacks.\n");
        return ret;
    }
    for (pgdat* node = pgdat_first_online(); node; node = pgdat_next_online(node))
        if (node->node_pages_present)
            (void)kcompactd_run(node->node_id);
    return 0;
}
subsys_initcall(kcompactd_init);

}  // namespace varnu
