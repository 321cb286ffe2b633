// The memory controller's state shared between its files (mm/memcontrol*.cpp).
#pragma once

#include <varnu/memcontrol.h>
#include <varnu/mutex.h>

namespace varnu {

// The stock of pages charged ahead to one group (one processor: one stock).
struct memcg_stock_pcp {
    mem_cgroup* cached;
    unsigned long nr_pages;
    work_item work;
    unsigned long flags;  // bit 0: a drain is queued
};
extern memcg_stock_pcp memcg_stock;
constexpr unsigned FLUSHING_CACHED_CHARGE = 0;

extern mutex memcg_max_mutex;

// Swap accounting is not built: no memory+swap counting.
inline bool do_memsw_account() { return false; }

// The limit and usage in pages the margin is taken against.
unsigned long mem_cgroup_margin(mem_cgroup* memcg);
// Reclaims `nr_pages` from the group and each ancestor above memory.high.
void reclaim_high(mem_cgroup* memcg, unsigned long nr_pages, gfp_t gfp);
// The memcg OOM killer for the group: true when a victim was found.
bool mem_cgroup_out_of_memory(mem_cgroup* memcg, gfp_t gfp, int order);
void memcg_oom_recover(mem_cgroup* memcg);
// The cgroup2 memory.stat text into buf (size bytes, NUL-terminated); false on overflow.
bool memory_stat_format(mem_cgroup* memcg, char* buf, size_t size);
// The swappiness the group's cgroup1 files show.
int memcg_swappiness_of(mem_cgroup* memcg);
void memcg_wb_domain_size_changed(mem_cgroup* memcg);

extern cftype memory_files[];
extern cftype mem_cgroup_legacy_files[];

}  // namespace varnu
