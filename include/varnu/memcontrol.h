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

inline void mem_cgroup_uncharge(page* p) {}
inline void mem_cgroup_uncharge_list(list_head* pages) {}

}  // namespace varnu
