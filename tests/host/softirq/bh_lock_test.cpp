// Locks taken with bottom halves off: an interrupt's softirqs wait for the end of the
// section, whichever way the section is opened and closed, and run there unless another
// disable is left, a softirq is being served or interrupts are still off.
#include "softirq_fixture.h"

#include <host_warn_once.h>

#include <varnu/bug.h>
#include <varnu/rhashtable.h>
#include <varnu/spinlock.h>

using namespace varnu;
using namespace softirq_test;

namespace {

void record(softirq_action*) { ran.push_back(NET_RX_SOFTIRQ); }

struct BhLock : SoftirqTest {
    spinlock lock{};
    void SetUp() override
    {
        SoftirqTest::SetUp();
        softirq_register_action(NET_RX_SOFTIRQ, record);
        softirq_register_action(NET_TX_SOFTIRQ, nested_section);
    }
    // One interrupt that raises the receive softirq.
    static void receive_interrupt()
    {
        local_irq_disable();
        hardirq_enter();
        softirq_raise_irqoff(NET_RX_SOFTIRQ);
        hardirq_exit();
        local_irq_enable();
    }
    // A softirq handler that takes a _bh lock itself: its unlock must run nothing.
    static spinlock* nested_lock;
    static void nested_section(softirq_action*)
    {
        spin_lock_bh(nested_lock);
        softirq_raise(NET_RX_SOFTIRQ);
        spin_unlock_bh(nested_lock);
        ran.push_back(NET_TX_SOFTIRQ);
    }
};
spinlock* BhLock::nested_lock;

rht_entry_link* bucket;

struct section_form {
    const char* name;
    void (*enter)(spinlock*);
    void (*leave)(spinlock*);
};

const section_form forms[] = {
    {"spin_lock_bh / spin_unlock_bh", spin_lock_bh, spin_unlock_bh},
    {"spin_lock_bh / spin_unlock, local_bh_enable", spin_lock_bh,
     [](spinlock* l) {
         spin_unlock(l);
         local_bh_enable();
     }},
    {"local_bh_disable, spin_lock / spin_unlock_bh",
     [](spinlock* l) {
         local_bh_disable();
         spin_lock(l);
     },
     spin_unlock_bh},
    {"rht_lock / rht_unlock", [](spinlock*) { rht_lock(nullptr, &bucket); },
     [](spinlock*) { rht_unlock(nullptr, &bucket); }},
    {"rht_lock / rht_assign_unlock", [](spinlock*) { rht_lock(nullptr, &bucket); },
     [](spinlock*) { rht_assign_unlock(nullptr, &bucket, nullptr); }},
};

TEST_F(BhLock, InterruptsSoftirqsWaitForTheEndOfTheSection)
{
    for (const section_form& f : forms) {
        SCOPED_TRACE(f.name);
        ran.clear();
        f.enter(&lock);
        EXPECT_TRUE(in_softirq());
        receive_interrupt();
        EXPECT_TRUE(ran.empty());
        EXPECT_EQ(local_softirq_pending(), 1u << NET_RX_SOFTIRQ);
        f.leave(&lock);
        EXPECT_EQ(ran, (std::vector<unsigned>{NET_RX_SOFTIRQ}));
        EXPECT_EQ(preempt_count(), 0);
        EXPECT_FALSE(spin_is_locked(&lock));
    }
    EXPECT_EQ(bucket, nullptr);
}

TEST_F(BhLock, GuardedSectionRunsThemAtItsEnd)
{
    {
        spin_lock_bh_guard g(&lock);
        receive_interrupt();
        EXPECT_TRUE(ran.empty());
    }
    EXPECT_EQ(ran, (std::vector<unsigned>{NET_RX_SOFTIRQ}));
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(BhLock, InnerUnlockOfNestedSectionsRunsNothing)
{
    spinlock inner{};
    spin_lock_bh(&lock);
    spin_lock_bh(&inner);
    receive_interrupt();
    spin_unlock_bh(&inner);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(in_softirq());
    spin_unlock_bh(&lock);
    EXPECT_EQ(ran, (std::vector<unsigned>{NET_RX_SOFTIRQ}));
    EXPECT_EQ(preempt_count(), 0);
}

TEST_F(BhLock, SectionInsideASoftirqLeavesWhatItRaisesToThatRun)
{
    spinlock inner{};
    nested_lock = &inner;
    softirq_raise(NET_TX_SOFTIRQ);
    softirq_run_pending();
    // The receive softirq the handler raised ran after it in the same run, not inside it.
    EXPECT_EQ(ran, (std::vector<unsigned>{NET_TX_SOFTIRQ, NET_RX_SOFTIRQ}));
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_EQ(log.find("softirq: huh"), std::string::npos) << log;
}

// The handlers would turn interrupts on inside the caller's interrupts-off section: the unlock
// leaves them pending and warns; they run at the next chance.
TEST_F(BhLock, UnlockWithInterruptsOffRunsNothingAndWarns)
{
    spin_lock_bh(&lock);
    receive_interrupt();
    local_irq_disable();
    spin_unlock_bh(&lock);
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(irqs_disabled());
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    local_irq_enable();
    softirq_run_pending();
    EXPECT_EQ(ran, (std::vector<unsigned>{NET_RX_SOFTIRQ}));
}

// The enable that finds nothing pending still warns of a section it may not run softirqs in,
// so that such a section shows on every run and not only when a softirq happens to wait.
TEST_F(BhLock, WrongContextWarnsWithNothingPending)
{
    struct wrong_context {
        const char* name;
        void (*enter)();
        void (*leave)();
    };
    const wrong_context cases[] = {
        {"interrupts off", [] { local_irq_disable(); }, [] { local_irq_enable(); }},
        {"hard interrupt",
         [] {
             local_irq_disable();
             hardirq_enter();
         },
         [] {
             hardirq_exit();
             local_irq_enable();
         }},
    };
    for (const wrong_context& c : cases) {
        SCOPED_TRACE(c.name);
        bug_entries_clear_once();
        host::rearm_library_warn_once();
        log.clear();
        c.enter();
        spin_lock_bh(&lock);
        spin_unlock_bh(&lock);
        EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
        EXPECT_EQ(preempt_count() & SOFTIRQ_MASK, 0u);
        c.leave();
        EXPECT_EQ(preempt_count(), 0);
        EXPECT_TRUE(ran.empty());
    }
}

TEST_F(BhLock, SectionInHardInterruptWarnsAndRunsNothing)
{
    local_irq_disable();
    hardirq_enter();
    softirq_raise_irqoff(NET_RX_SOFTIRQ);
    spin_lock_bh(&lock);
    spin_unlock_bh(&lock);
    EXPECT_TRUE(ran.empty());
    EXPECT_NE(log.find("WARNING"), std::string::npos) << log;
    hardirq_exit();
    local_irq_enable();
    EXPECT_EQ(ran, (std::vector<unsigned>{NET_RX_SOFTIRQ}));
    EXPECT_EQ(preempt_count(), 0);
}

}  // namespace
