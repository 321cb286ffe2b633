// Reclaim's scan targets for a group with memory.min or memory.low: the lists of a group
// above its protection are scanned in proportion to the unprotected share of its usage.
#include "memcg_fixture.h"

#include <varnu/swap.h>
#include <varnu/vmscan.h>

namespace varnu {
namespace {

// Runs a table of cases through get_scan_count, each on a new group whose usage, protection and
// file-list size are set by hand. The usage is charged first, the effective protection is worked
// out from it, and only then is the scan target read. The fixture is torn down and set up again
// after each case, so no counter or list size carries over.
TEST_F(memcg, protection_shrinks_the_scan_in_proportion_to_the_protected_usage)
{
    struct {
        const char* name;
        unsigned long min, low, usage, size;
        int priority;
        bool low_reclaim, target_is_group, offline;
        // The expected target is size - size * protection / (usage + 1) in whole numbers, shifted
        // right by the priority: 1000 - 1000 * 250 / 501 = 501, and 501 >> 2 = 125. A reduced size
        // under a batch is raised to 32: 20 - 20 * 480 / 501 = 1 becomes 32.
        unsigned long want;
        bool want_low_skipped;
    } cases[] = {
        {"unprotected: the whole list", 0, 0, 500, 1000, 0, false, false, false, 1000, false},
        {"min covers half the usage", 250, 0, 500, 1000, 0, false, false, false, 501, false},
        {"the priority shifts the reduced target", 250, 0, 500, 1000, 2, false, false, false, 125, false},
        {"low holds in the first pass", 0, 250, 500, 1000, 0, false, false, false, 501, true},
        {"low gives way in the low-reclaim pass", 0, 250, 500, 1000, 0, true, false, false, 1000, false},
        {"low above min: low first", 100, 400, 500, 1000, 0, false, false, false, 202, true},
        {"low above min: min in the low-reclaim pass", 100, 400, 500, 1000, 0, true, false, false, 801, false},
        {"nearly all protected: still a batch", 480, 0, 500, 20, 0, false, false, false, 32, false},
        {"protection above the usage counts as the usage", 2000, 0, 500, 1000, 0, false, false, false, 32, false},
        {"the reclaim target's own protection does not count", 250, 0, 500, 1000, 0, false, true, false, 1000, false},
        {"an online group's small list shifts to nothing", 0, 0, 500, 10, 12, false, false, false, 0, false},
        {"an offline group's last pages are scanned", 0, 0, 500, 10, 12, false, false, true, 10, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mem_cgroup* a = mkdir();
        ASSERT_NE(a, nullptr);
        page_counter_set_min(&a->memory, c.min);
        page_counter_set_low(&a->memory, c.low);
        ASSERT_EQ(try_charge(a, GFP_ATOMIC, c.usage), 0);
        // Pages precharged into a stock would count as usage and change the proportion, so they go
        // back before the protection is worked out.
        drain_all_stock(a);
        (void)mem_cgroup_protected(nullptr, a);

        lruvec* lv = mem_cgroup_lruvec(&contig_page_data, a);
        mem_cgroup_per_node* pn = a->nodeinfo[0];
        pn->lru_zone_size[ZONE_NORMAL][LRU_INACTIVE_FILE] = long(c.size);
        if (c.offline)
            a->css.flags &= ~CSS_ONLINE;

        scan_control sc = {};
        sc.nr_to_reclaim = SWAP_CLUSTER_MAX;
        sc.gfp_mask = GFP_KERNEL;
        sc.priority = s8(c.priority);
        sc.reclaim_idx = ZONE_COUNT - 1;
        sc.may_unmap = 1;
        sc.may_swap = 0;  // file lists only: the case is about one list
        sc.memcg_low_reclaim = c.low_reclaim;
        sc.target_mem_cgroup = c.target_is_group ? a : nullptr;
        unsigned long nr[NR_LRU_LISTS] = {};
        unsigned long lru_pages = 0;
        get_scan_count(lv, a, &sc, nr, &lru_pages);
        EXPECT_EQ(nr[LRU_INACTIVE_FILE], c.want);
        EXPECT_EQ(nr[LRU_INACTIVE_ANON], 0u);
        // The protection lowers the scan target only; the list still reports its full size here.
        EXPECT_EQ(lru_pages, c.size);
        EXPECT_EQ(bool(sc.memcg_low_skipped), c.want_low_skipped);

        // The state set by hand is undone before TearDown: the group never really went offline,
        // and no pages stand behind the list size.
        if (c.offline)
            a->css.flags |= CSS_ONLINE;
        pn->lru_zone_size[ZONE_NORMAL][LRU_INACTIVE_FILE] = 0;
        cancel_charge(a, c.usage);
        TearDown();
        SetUp();
    }
}

}  // namespace
}  // namespace varnu
