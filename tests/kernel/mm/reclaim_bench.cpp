// The reclaim figure of `make bench`: the instructions kswapd0 runs per clean page-cache page it
// frees. The case fills the page cache with clean pages until the free pages fall below the
// low watermark and waits until kswapd0 has balanced the node again; under the emulator's
// `-icount shift=0` a nanosecond of run time is one instruction, so kswapd0's run time over the
// pages it stole is the figure. The watermark gap is widened for the run so that one balance
// frees a few thousand pages and the per-run costs (the shrinkers, the sleeps) count little.
#include "../ktest.h"
#include "cache_file.h"

#include <varnu/mmzone.h>
#include <varnu/sched.h>
#include <varnu/timer.h>
#include <varnu/vmscan.h>
#include <varnu/vmstat.h>

namespace varnu::ktest {

namespace {

void kswapd_reclaim_cost()
{
    pgdat* node = NODE_DATA(0);
    task_struct* kswapd = node->kswapd;
    if (!KTEST_EXPECT(kswapd != nullptr))
        return;
    cache_file* f = new_cache_file();
    if (!KTEST_EXPECT(f))
        return;
    int saved_scale = watermark_scale_factor;
    KTEST_EXPECT(watermark_scale_factor_write(300) == 0);

    u64 run = kswapd->se.sum_exec_runtime;
    unsigned long stolen = vm_event_now(PGSTEAL_KSWAPD);
    zone* z = &node->node_zones[ZONE_NORMAL];
    unsigned long limit = totalram_pages();
    while (zone_page_state(z, NR_FREE_PAGES) >= low_wmark_pages(z) && f->next < limit && f->add()) {
    }
    // kswapd0 runs while this task sleeps; the limit only guards against one that never ends.
    for (int tick = 0; tick < 20 * 250; tick++) {
        if (pgdat_balanced(node, 0, ZONE_NORMAL) && vm_event_now(PGSTEAL_KSWAPD) != stolen &&
            kswapd->state != TASK_RUNNING)
            break;
        (void)schedule_timeout_uninterruptible(1);
    }
    run = kswapd->se.sum_exec_runtime - run;
    stolen = vm_event_now(PGSTEAL_KSWAPD) - stolen;

    KTEST_EXPECT(stolen >= 1000);
    KTEST_EXPECT(pgdat_balanced(node, 0, ZONE_NORMAL));
    if (stolen)
        printk(KERN_INFO "bench: reclaim of a clean page-cache page by kswapd: %llu instructions (%lu pages)\n",
               static_cast<unsigned long long>(run / stolen), stolen);
    KTEST_EXPECT(watermark_scale_factor_write(saved_scale) == 0);
    delete_cache_file(f);
}

}  // namespace

extern const test_case bench_cases[] = {
    {"reclaim cost under kswapd", kswapd_reclaim_cost},
};
extern const unsigned bench_case_count = sizeof(bench_cases) / sizeof(bench_cases[0]);

}  // namespace varnu::ktest
