// Per-CPU reference counts: mode switches, kill and resurrect, and the release callback
// running exactly once, after the grace period has folded the per-CPU counter in.
#include <gtest/gtest.h>

#include <host_alloc.h>
#include <varnu/percpu-refcount.h>
#include <varnu/rcupdate.h>

using namespace varnu;

namespace {

// The callbacks receive nothing but the reference, so they report through these globals. SetUp
// clears them, which lets each test expect absolute counts.
int releases;
int confirms;
percpu_ref* released_ref;

// Only records the call. The reference is neither exited nor freed here, because the tests still
// read its count afterwards and call percpu_ref_exit themselves.
void count_release(percpu_ref* ref)
{
    releases++;
    released_ref = ref;
}

void count_confirm(percpu_ref* ref) { confirms++; }

// SetUp leaves ref uninitialised: each test picks its flags in percpu_ref_init and pairs that with
// percpu_ref_exit.
struct PercpuRef : ::testing::Test {
    percpu_ref ref;
    void SetUp() override
    {
        releases = confirms = 0;
        released_ref = nullptr;
    }
    void TearDown() override
    {
        host::alloc_fail_after = -1;
        // Runs callbacks still queued while ref, a member of this fixture, exists; later they
        // would touch a destroyed object.
        rcu_barrier();
    }
    // The mode flags share a word with the counter pointer. Either flag, atomic or dead, rules out
    // per-CPU mode, so the mask tests both at once.
    bool percpu_mode() { return !(ref.percpu_count_ptr & __PERCPU_REF_ATOMIC_DEAD); }
};

TEST_F(PercpuRef, InitialStates)
{
    // In per-CPU mode the count is a bias of 0x80000000 plus the initial reference, 1. The bias
    // keeps it from reaching zero before the per-CPU counters are summed. A dead start holds no
    // reference, hence 0. Atomic and dead starts allow a reinit without the flag.
    struct {
        unsigned flags;
        u32 count;
        bool percpu;
        bool dead;
        bool allow_reinit;
    } cases[] = {
        {0, 0x80000001u, true, false, false},
        {PERCPU_REF_ALLOW_REINIT, 0x80000001u, true, false, true},
        {PERCPU_REF_INIT_ATOMIC, 1, false, false, true},
        {PERCPU_REF_INIT_DEAD, 0, false, true, true},
    };
    for (auto& c : cases) {
        ASSERT_EQ(percpu_ref_init(&ref, count_release, c.flags, GFP_KERNEL), 0);
        EXPECT_EQ(u32(atomic_read(&ref.count)), c.count) << c.flags;
        EXPECT_EQ(percpu_mode(), c.percpu) << c.flags;
        EXPECT_EQ(percpu_ref_is_dying(&ref), c.dead) << c.flags;
        EXPECT_EQ(bool(ref.allow_reinit), c.allow_reinit) << c.flags;
        percpu_ref_exit(&ref);
        EXPECT_EQ(ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
    }
    // Makes the allocation in percpu_ref_init fail; TearDown turns the knob off again.
    host::alloc_fail_after = 0;
    EXPECT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), -ENOMEM);
}

TEST_F(PercpuRef, KillFoldsTheCounterInAndReleasesOnceAfterTheGracePeriod)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    for (int i = 0; i < 10; i++)
        percpu_ref_get(&ref);
    EXPECT_EQ(u32(atomic_read(&ref.count)), 0x80000001u) << "per-CPU gets leave the count alone";
    for (int i = 0; i < 10; i++)
        percpu_ref_put(&ref);

    // The kill gives up the initial reference, but the bias stays until the grace period ends.
    // Then the sum is 0x80000001 - 1 - 0x80000000 + 0, the ten gets and puts cancelling out, and
    // the release runs.
    percpu_ref_kill_and_confirm(&ref, count_confirm);
    EXPECT_TRUE(percpu_ref_is_dying(&ref));
    EXPECT_FALSE(percpu_ref_tryget_live(&ref));
    EXPECT_EQ(releases, 0) << "released before the per-CPU counter was summed";
    EXPECT_EQ(confirms, 0);
    rcu_barrier();
    EXPECT_EQ(confirms, 1);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(released_ref, &ref);
    EXPECT_EQ(atomic_read(&ref.count), 0);
    // Without allow-reinit the counters went with the switch.
    EXPECT_EQ(ref.percpu_count_ptr, __PERCPU_REF_ATOMIC_DEAD);
    percpu_ref_exit(&ref);
    EXPECT_EQ(releases, 1);
}

TEST_F(PercpuRef, ReferencesHeldAcrossTheKillDelayTheRelease)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_get(&ref);  // both on the per-CPU counter
    percpu_ref_kill(&ref);
    rcu_barrier();
    // Initial reference 1, plus two gets, minus the one dropped by the kill. The tryget below
    // makes it 3, so the third put is the one that releases.
    EXPECT_EQ(atomic_read(&ref.count), 2);
    EXPECT_TRUE(percpu_ref_tryget(&ref)) << "a count above zero still takes references";
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    EXPECT_EQ(releases, 0);
    percpu_ref_put(&ref);
    EXPECT_EQ(releases, 1);
    EXPECT_FALSE(percpu_ref_tryget(&ref));
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, SwitchingModesKeepsTheCount)
{
    // The flag keeps the per-CPU counters allocated across the switch to atomic, which the way
    // back needs.
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_ALLOW_REINIT, GFP_KERNEL), 0);
    percpu_ref_get(&ref);
    percpu_ref_switch_to_atomic_sync(&ref);
    EXPECT_FALSE(percpu_mode());
    EXPECT_EQ(atomic_read(&ref.count), 2);
    percpu_ref_get(&ref);  // atomic now
    EXPECT_EQ(atomic_read(&ref.count), 3);

    percpu_ref_switch_to_percpu(&ref);
    EXPECT_TRUE(percpu_mode());
    // These puts land on the per-CPU counter, so the fall from 3 to 1 shows in the count only
    // after the next switch to atomic.
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);

    // A second switch to atomic while the first is pending waits for it.
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    percpu_ref_switch_to_atomic(&ref, count_confirm);
    EXPECT_EQ(confirms, 2) << "the second call waited for the first and confirmed at once";
    EXPECT_EQ(atomic_read(&ref.count), 1);

    // A killed reference stays atomic.
    percpu_ref_switch_to_percpu(&ref);
    percpu_ref_kill(&ref);
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_FALSE(percpu_mode());
    rcu_barrier();
    EXPECT_EQ(releases, 1);
    percpu_ref_exit(&ref);
}

TEST_F(PercpuRef, DeadStartReinitsToPerCpuAndResurrectUndoesAKill)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL), 0);
    EXPECT_TRUE(percpu_ref_is_zero(&ref));
    percpu_ref_reinit(&ref);
    EXPECT_TRUE(percpu_mode());
    EXPECT_FALSE(percpu_ref_is_dying(&ref));
    EXPECT_EQ(u32(atomic_read(&ref.count)), 0x80000001u);

    percpu_ref_kill(&ref);
    percpu_ref_get(&ref);  // keeps it from reaching zero
    rcu_barrier();
    EXPECT_EQ(releases, 0);
    // Gives the initial reference back beside the one taken above, making 2. The tryget raises
    // that to 3, two puts leave 1, and the next kill drops the last one.
    percpu_ref_resurrect(&ref);
    EXPECT_TRUE(percpu_mode());
    EXPECT_TRUE(percpu_ref_tryget_live(&ref));
    percpu_ref_put(&ref);
    percpu_ref_put(&ref);
    percpu_ref_kill(&ref);
    rcu_barrier();
    EXPECT_EQ(releases, 1);
    percpu_ref_exit(&ref);
}

// A reference that may not return to per-CPU mode loses its counters on its first switch;
// being switched back then warns and stays atomic rather than touching freed counters, and
// it is not mistaken for a dead one.
TEST_F(PercpuRef, NoReinitReferenceStaysAtomicAndLive)
{
    ASSERT_EQ(percpu_ref_init(&ref, count_release, 0, GFP_KERNEL), 0);
    percpu_ref_switch_to_atomic_sync(&ref);
    EXPECT_EQ(ref.percpu_count_ptr & ~__PERCPU_REF_ATOMIC_DEAD, 0u) << "counters freed";
    EXPECT_FALSE(percpu_ref_is_dying(&ref));
    EXPECT_TRUE(percpu_ref_tryget_live(&ref));
    percpu_ref_put(&ref);
    percpu_ref_switch_to_percpu(&ref);
    EXPECT_FALSE(percpu_mode());
    EXPECT_EQ(atomic_read(&ref.count), 1);
    // The reference is already atomic with a count of 1, so the kill reaches zero and releases at
    // once, with no grace period to wait for.
    percpu_ref_kill(&ref);
    EXPECT_EQ(releases, 1);
    percpu_ref_exit(&ref);
}

}  // namespace
