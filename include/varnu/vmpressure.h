// Memory pressure as reclaim sees it: how many of the pages scanned in a window of 512 could be
// reclaimed. Each memory group keeps two windows, its own (which raises the group's socket
// pressure hint) and its subtree's (which signals the eventfds registered on the group's
// memory.pressure_level), see mm/vmpressure.cpp.
#pragma once

#include <varnu/gfp.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/spinlock.h>
#include <varnu/workqueue.h>

namespace varnu {

struct mem_cgroup;
struct eventfd_ctx;
struct cgroup_subsys_state;

enum vmpressure_levels { VMPRESSURE_LOW, VMPRESSURE_MEDIUM, VMPRESSURE_CRITICAL, VMPRESSURE_NUM_LEVELS };
enum vmpressure_modes { VMPRESSURE_NO_PASSTHROUGH, VMPRESSURE_HIERARCHY, VMPRESSURE_LOCAL, VMPRESSURE_NUM_MODES };

// 32 reclaim batches of 16 pages.
constexpr unsigned long vmpressure_win = 32 * 16;
constexpr unsigned vmpressure_level_med = 60;
constexpr unsigned vmpressure_level_critical = 95;
constexpr int vmpressure_level_critical_prio = 3;

struct vmpressure {
    unsigned long scanned;
    unsigned long reclaimed;
    unsigned long tree_scanned;
    unsigned long tree_reclaimed;
    spinlock sr_lock;  // the four counts
    list_head events;  // vmpressure_event::node
    mutex events_lock;
    work_item work;
};

// The pressure in percent of a window and the level it means.
unsigned long vmpressure_calc_pressure(unsigned long scanned, unsigned long reclaimed);
vmpressure_levels vmpressure_calc_level(unsigned long scanned, unsigned long reclaimed);

void vmpressure(gfp_t gfp, mem_cgroup* memcg, bool tree, unsigned long scanned, unsigned long reclaimed);
void vmpressure_prio(gfp_t gfp, mem_cgroup* memcg, int prio);
[[nodiscard]] int vmpressure_register_event(mem_cgroup* memcg, eventfd_ctx* eventfd, const char* args);
void vmpressure_unregister_event(mem_cgroup* memcg, eventfd_ctx* eventfd);
void vmpressure_init(struct vmpressure* vmpr);
void vmpressure_cleanup(struct vmpressure* vmpr);
// The group's record (the root's for null) and the group that holds a record.
struct vmpressure* memcg_to_vmpressure(mem_cgroup* memcg);
cgroup_subsys_state* vmpressure_to_css(struct vmpressure* vmpr);

}  // namespace varnu
