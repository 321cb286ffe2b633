// The memory controller's hooks on the LRU lists and page freeing.
//
// PLACEHOLDER for the control-group memory controller (owned by the control-group subsystem,
// not built yet). Until it exists the controller is off: every page belongs to its node's own
// lruvec, only the node statistics are kept, there is no per-group list size to track and
// nothing is ever charged, so uncharging has nothing to give back.
#pragma once

#include <varnu/list.h>
#include <varnu/mmzone.h>
#include <varnu/vmstat.h>

namespace varnu {

struct mem_cgroup;

inline bool mem_cgroup_disabled() { return true; }

// The lruvec of the page's group on `node`: the node's own while the controller is off.
inline lruvec* mem_cgroup_page_lruvec(page* p, pgdat* node) { return &node->node_lruvec; }

// Adds `delta` to the node statistic `item` of the lruvec's node (and, with the controller
// on, to its group's).
inline void __mod_lruvec_state(lruvec* lv, node_stat_item item, long delta)
{
    mod_node_page_state(lv->node, item, delta);
}

// The group's own size of one list in one zone.
inline void mem_cgroup_update_lru_size(lruvec* lv, int lru, int zid, long nr_pages) {}

inline void __count_memcg_events(mem_cgroup* memcg, vm_event_item item, unsigned long count) {}
inline void count_memcg_page_event(page* p, vm_event_item item) {}

// faults: charging a new user page to the address space's group. With the controller off
// nothing is charged: the charge always succeeds with no group, and there is no pending
// out-of-memory state for a user fault to clean up.
struct mm_struct;
[[nodiscard]] inline int mem_cgroup_try_charge_delay(page* p, mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp,
                                                     bool compound)
{
    *memcgp = nullptr;
    return 0;
}
// The page cache: charging a page entering a mapping, and moving a charge to a page that
// replaces another. With the controller off there is nothing to charge or move.
[[nodiscard]] inline int mem_cgroup_try_charge(page* p, mm_struct* mm, gfp_t gfp, mem_cgroup** memcgp, bool compound)
{
    *memcgp = nullptr;
    return 0;
}
inline void mem_cgroup_migrate(page* oldpage, page* newpage) {}
inline void mem_cgroup_commit_charge(page* p, mem_cgroup* memcg, bool lrucare, bool compound) {}
inline void mem_cgroup_cancel_charge(page* p, mem_cgroup* memcg, bool compound) {}

inline void mem_cgroup_uncharge(page* p) {}
inline void mem_cgroup_uncharge_list(list_head* pages) {}

// ---- what control-group writeback reads (mm/memcontrol_placeholder.cpp) ----
struct bdi_writeback;
struct cgroup_subsys_state;
// The state of the memory group charged for the page: null for the root group (so always
// while the controller is off).
[[nodiscard]] cgroup_subsys_state* mem_cgroup_css_from_page(page* p);
// The page figures of the memory group a writeback context serves: its file pages, the room
// left under its limits, its dirty and its writeback pages.
void mem_cgroup_wb_stats(bdi_writeback* wb, unsigned long* pfilepages, unsigned long* pheadroom,
                         unsigned long* pdirty, unsigned long* pwriteback);

}  // namespace varnu
