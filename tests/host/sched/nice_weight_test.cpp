// Nice changes and inheritance boosts on the real fair class: the task's weight moves on its
// queue, and the running task is asked to reschedule only when the change calls for it.
#include "fair_fixture.h"

#include <varnu/sched_policy.h>

namespace fairtest {
namespace {

struct NiceWeightTest : FairFixture {
    task_struct *a = nullptr, *b = nullptr;
    const sched_class* saved_fair = nullptr;

    void SetUp() override
    {
        FairFixture::SetUp();
        // Priority changes pick the class of the new priority: here the real fair class.
        saved_fair = sched_class_fair;
        sched_class_fair = &fair_sched_class;
        a = task();
        b = task();
        wake(a);
        wake(b);
        run(a);
        clear_tsk_need_resched(a);
    }

    void TearDown() override
    {
        sched_class_fair = saved_fair;
        FairFixture::TearDown();
    }
};

TEST_F(NiceWeightTest, ANiceChangeMovesTheWeightOnTheQueue)
{
    struct {
        task_struct* NiceWeightTest::* who;
        int nice;
        u32 weight;
        bool resched;  // asked of the running task a
    } steps[] = {
        {&NiceWeightTest::b, -5, 3121, true},  // a waiting task gains: it may preempt
        {&NiceWeightTest::b, -5, 3121, false}, // the same value changes nothing
        {&NiceWeightTest::b, 3, 526, false},   // a waiting task loses: no need to switch
        {&NiceWeightTest::a, 5, 335, true},    // the running task loses
        {&NiceWeightTest::a, 19, 15, true},
    };
    for (auto& s : steps) {
        task_struct* p = this->*s.who;
        SCOPED_TRACE(s.nice);
        set_user_nice(p, s.nice);
        EXPECT_EQ(p->static_prio, 120 + s.nice);
        EXPECT_EQ(p->prio, 120 + s.nice);
        EXPECT_EQ(p->se.load.weight, s.weight);
        EXPECT_EQ(p->se.load.inv_weight, sched_prio_to_wmult[s.nice + 20]);
        EXPECT_EQ(fq->load.weight, a->se.load.weight + b->se.load.weight);
        EXPECT_EQ(need_resched(a), s.resched);
        clear_tsk_need_resched(a);
    }
    EXPECT_EQ(fq->nr_running, 2u);
    EXPECT_EQ(rq->nr_running, 2u);
}

TEST_F(NiceWeightTest, TheIdlePolicyWeighsThreeWhateverTheNice)
{
    varnu::sched_param p = {0};
    ASSERT_EQ(sched_setscheduler_nocheck(b, SCHED_IDLE, &p), 0);
    EXPECT_EQ(b->se.load.weight, WEIGHT_IDLEPRIO);
    EXPECT_EQ(fq->load.weight, NICE_0_LOAD + WEIGHT_IDLEPRIO);
    EXPECT_EQ(fq->idle_hier_nr_running, 1u);
    set_user_nice(b, -10);  // kept, not used for the weight
    EXPECT_EQ(b->static_prio, 110);
    EXPECT_EQ(b->se.load.weight, WEIGHT_IDLEPRIO);
    ASSERT_EQ(sched_setscheduler_nocheck(b, SCHED_NORMAL, &p), 0);
    EXPECT_EQ(b->se.load.weight, 9548u);  // the legacy call keeps the current nice
    EXPECT_EQ(fq->idle_hier_nr_running, 0u);
}

TEST_F(NiceWeightTest, AnInheritanceBoostLastsUntilTheDonorGoes)
{
    task_struct* donor = task(-10);
    pi_boost_setprio(b, donor);
    EXPECT_EQ(b->prio, 110);
    EXPECT_EQ(b->normal_prio, 120);
    EXPECT_EQ(b->pi_donor, donor);
    EXPECT_EQ(b->sched_class, &fair_sched_class);

    // A nice change keeps the boost's priority only while it is a real-time one.
    set_user_nice(b, 2);
    EXPECT_EQ(b->normal_prio, 122);
    pi_boost_setprio(b, nullptr);
    EXPECT_EQ(b->prio, 122);
    EXPECT_EQ(b->pi_donor, nullptr);
    EXPECT_EQ(fq->nr_running, 2u);
}

}  // namespace
}  // namespace fairtest
