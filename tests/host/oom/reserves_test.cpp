// The OOM victim's reserves: the page allocator lets a thread with _TIF_MEMDIE below the min
// watermark (into half of it), so that it can exit, and no further.
#include "../mm/mm_fixture.h"

#include <vector>

#include <varnu/oom.h>
#include <varnu/sched.h>

namespace varnu::mmtest {
namespace {

using OomReserveTest = PageAllocTest;

TEST_F(OomReserveTest, OnlyTheMarkedThreadGetsBelowTheMinWatermark)
{
    // Nothing here may be killed: with the killer off, a request that finds no page fails.
    struct killer_off {
        killer_off() { oom_killer_disabled = true; }
        ~killer_off() { oom_killer_disabled = false; }
    } off;
    std::vector<page*> held;
    while (page* p = alloc_page(GFP_KERNEL | __GFP_NOWARN))
        held.push_back(p);
    ASSERT_GT(held.size(), 0u);
    EXPECT_EQ(alloc_page(GFP_KERNEL | __GFP_NOWARN), nullptr);

    // The victim's mark opens half of the min watermark; a thread without it still fails.
    struct marked {
        task_struct* t = current;
        marked() { __atomic_fetch_or(&t->thread_flags, _TIF_MEMDIE, __ATOMIC_SEQ_CST); }
        ~marked() { clear(); }
        void clear() { __atomic_fetch_and(&t->thread_flags, ~_TIF_MEMDIE, __ATOMIC_SEQ_CST); }
    } mark;
    size_t victim_pages = 0;
    while (page* p = alloc_page(GFP_KERNEL | __GFP_NOWARN)) {
        held.push_back(p);
        victim_pages++;
        ASSERT_LT(victim_pages, host::ARENA_PAGES);
    }
    unsigned long min = min_wmark_pages(normal());
    EXPECT_GT(victim_pages, 0u);
    EXPECT_LE(victim_pages, min / 2 + 1) << "at most half of the min watermark";
    mark.clear();
    EXPECT_EQ(alloc_page(GFP_KERNEL | __GFP_NOWARN), nullptr) << "without the mark, nothing";

    for (page* p : held)
        __free_page(p);
    EXPECT_EQ(host::pages_live(), 0);
}

}  // namespace
}  // namespace varnu::mmtest
