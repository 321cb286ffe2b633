// vfree takes the interrupt-context test from the preemption counter: in a hard interrupt,
// while serving a softirq or with bottom halves off it defers the free to the work item.
#include "../vmalloc/vmalloc_fixture.h"

#include <host_hooks.h>
#include <varnu/bottom_half.h>
#include <varnu/hardirq.h>
#include <varnu/irqflags.h>

using namespace varnu;
using namespace varnu::vmtest;

namespace {

struct VfreeContextTest : VmallocTest {};

TEST_F(VfreeContextTest, FreesInInterruptContextAreDeferred)
{
    struct {
        const char* context;
        void (*enter)();
        void (*leave)();
    } cases[] = {
        {"hard interrupt", [] { local_irq_disable(); hardirq_enter(); }, [] { hardirq_exit(); local_irq_enable(); }},
        {"bottom halves off", [] { local_bh_disable(); }, [] { local_bh_enable(); }},
        {"serving a softirq", [] { preempt_count_add(SOFTIRQ_OFFSET); }, [] { preempt_count_sub(SOFTIRQ_OFFSET); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.context);
        void* p = vmalloc(2 * 4096);
        ASSERT_NE(p, nullptr);
        c.enter();
        EXPECT_TRUE(in_interrupt());
        vfree(p);
        c.leave();
        EXPECT_EQ(preempt_count(), 0);
        EXPECT_EQ(host::pages_live(), pages_before + 2) << "freed in place";
        workqueue_host_run_pending();
        EXPECT_EQ(host::pages_live(), pages_before);
        settle();
    }
    // From task context the free is immediate.
    void* p = vmalloc(4096);
    ASSERT_NE(p, nullptr);
    vfree(p);
    EXPECT_EQ(host::pages_live(), pages_before);
}

}  // namespace
