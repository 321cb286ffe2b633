// Error sequences (a model of several samplers), bucket locks and pointer-array joining.

#include <gtest/gtest.h>

#include <host_console.h>

#include <random>
#include <optional>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <varnu/bucket_locks.h>
#include <varnu/errno.h>
#include <varnu/errseq.h>
#include <varnu/memcat_p.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace {

using namespace varnu;

// Follows one word and one sampler's cursor through a set, a report and a repeat. The cursor is
// the sampler's own; the word is shared and carries the error number, a seen flag and a counter.
TEST(Errseq, ReportsEachErrorOnceToASampler)
{
    errseq_word seq = 0;
    errseq_word since = errseq_sample(&seq);
    EXPECT_EQ(since, 0u);
    EXPECT_EQ(errseq_check(&seq, since), 0);

    EXPECT_EQ(errseq_set(&seq, -EIO), 0u);
    EXPECT_EQ(seq, errseq_word(EIO)) << "value 5, counter 0, not seen";
    EXPECT_EQ(errseq_check(&seq, since), -EIO);
    // Advancing marks the word as seen and stores that value in the cursor, so the next call finds
    // the two equal and returns 0.
    EXPECT_EQ(errseq_check_and_advance(&seq, &since), -EIO);
    EXPECT_EQ(errseq_check_and_advance(&seq, &since), 0);
    EXPECT_EQ(since, errseq_word(EIO) | ERRSEQ_SEEN);

    // Seen, so the same error again is a new event: counter up, seen cleared.
    EXPECT_EQ(errseq_set(&seq, -EIO), errseq_word(EIO) | ERRSEQ_SEEN);
    // Without the counter step the word would differ from the cursor by the seen flag alone, and a
    // sampler could not tell the new EIO from the old one.
    EXPECT_EQ(seq, ERRSEQ_CTR_INC | errseq_word(EIO));
    // Not seen yet: repeating it changes nothing.
    EXPECT_EQ(errseq_set(&seq, -EIO), seq);
    EXPECT_EQ(seq, ERRSEQ_CTR_INC | errseq_word(EIO));
    EXPECT_EQ(errseq_check_and_advance(&seq, &since), -EIO);
}

TEST(Errseq, ErrorRecordedBeforeFirstSampleIsStillReported)
{
    errseq_word seq = 0;
    (void)errseq_set(&seq, -ENOSPC);
    // An error nobody has seen samples as 0 rather than as the word itself, so the first check
    // finds a difference and reports it.
    errseq_word since = errseq_sample(&seq);
    EXPECT_EQ(since, 0u);
    EXPECT_EQ(errseq_check_and_advance(&seq, &since), -ENOSPC);
    // A later opener samples the seen value and has nothing to report.
    errseq_word late = errseq_sample(&seq);
    EXPECT_EQ(errseq_check(&seq, late), 0);
}

// The accepted range is -1 to -4095; zero, a positive number and -4096 stand for the three ways to
// miss it.
TEST(Errseq, InvalidErrorsWarnAndChangeNothing)
{
    std::string log;
    // Held in an optional so that the capture can be ended in mid-test, before the valid call
    // below.
    std::optional<host::console_capture> capture(std::in_place, &log);
    errseq_word seq = errseq_word(EIO);
    for (int bad : {0, 5, -4096}) {
        log.clear();
        EXPECT_EQ(errseq_set(&seq, bad), errseq_word(EIO));
        EXPECT_EQ(seq, errseq_word(EIO));
        EXPECT_NE(log.find("err = " + std::to_string(bad) + "\n"), std::string::npos) << log;
    }
    capture.reset();
    // The lowest valid error. EIO was never seen, so it is replaced without a counter step and the
    // word is exactly 4095.
    EXPECT_EQ(errseq_set(&seq, -4095), errseq_word(EIO));
    EXPECT_EQ(seq, 4095u);
}

// Model: every valid set is an event for every sampler; a sampler reports (the latest error)
// iff an event happened since it last advanced, or it sampled an unseen non-zero value.
TEST(Errseq, RandomSamplersMatchEventModel)
{
    std::mt19937 rng(4);
    errseq_word seq = 0;
    int last_err = 0;
    struct sampler {
        errseq_word since;
        bool pending;
    } s[3];
    for (auto& x : s)
        x = {errseq_sample(&seq), false};

    for (int step = 0; step < 20000; step++) {
        sampler& x = s[rng() % 3];
        switch (rng() % 4) {
        case 0: {
            int err = -int(1 + rng() % 3);
            (void)errseq_set(&seq, err);
            last_err = err;
            // This holds even when the set repeats an unseen error and leaves the word alone: no
            // sampler can have caught up with an unseen word, so all were pending already.
            for (auto& y : s)
                y.pending = true;
            break;
        }
        case 1: {
            // An unseen error samples as 0 and stays due for a report, while a seen one counts as
            // old news.
            bool unseen = !(seq & ERRSEQ_SEEN);
            x.since = errseq_sample(&seq);
            x.pending = unseen && seq != 0;
            break;
        }
        case 2:
            // A plain check moves neither the cursor nor the model, so a pending error must be
            // reported again next time.
            ASSERT_EQ(errseq_check(&seq, x.since), x.pending ? last_err : 0) << "step " << step;
            break;
        default:
            ASSERT_EQ(errseq_check_and_advance(&seq, &x.since), x.pending ? last_err : 0) << "step " << step;
            x.pending = false;
            break;
        }
    }
}

TEST(BucketLocks, MaskIndexesAnAllocatedArray)
{
    struct bucket_case {
        size_t max_size;
        unsigned cpu_mult;
        unsigned mask;
    } cases[] = {
        {64, 0, 63},  // no multiplier: the maximum
        {64, 4, 3},   // one processor times four
        {2, 8, 1},    // capped by the maximum
        {0, 0, 0},    // never an empty array
    };
    long live = host::alloc_live;
    for (auto& c : cases) {
        spinlock* locks = nullptr;
        // No case expects 99, so a mask that was never written fails the comparison.
        unsigned mask = 99;
        ASSERT_EQ(alloc_bucket_spinlocks(&locks, &mask, c.max_size, c.cpu_mult, GFP_KERNEL), 0);
        EXPECT_EQ(mask, c.mask) << c.max_size << " " << c.cpu_mult;
        ASSERT_NE(locks, nullptr);
        // Visits all mask + 1 locks, for example 0 to 3 for mask 3, to show that each is
        // initialised, free and inside the array.
        for (unsigned h = 0; h <= mask; h++) {
            EXPECT_FALSE(spin_is_locked(&locks[h & mask]));
            spin_lock(&locks[h & mask]);
            spin_unlock(&locks[h & mask]);
        }
        free_bucket_spinlocks(locks);
    }
    EXPECT_EQ(host::alloc_live, live);

    spinlock* locks = nullptr;
    unsigned mask = 0;
    // The number is how many allocations still succeed, so 0 fails the next one. It is global and
    // must go back to -1, or later tests would fail to allocate.
    host::alloc_fail_after = 0;
    EXPECT_EQ(alloc_bucket_spinlocks(&locks, &mask, 16, 0, GFP_KERNEL), -ENOMEM);
    host::alloc_fail_after = -1;
}

TEST(MemcatP, JoinsInOrderWithTerminator)
{
    // Only the addresses of these elements are used, so their values need not be set.
    int x[5];
    void* a[] = {&x[0], &x[1], nullptr};
    void* b[] = {&x[2], &x[3], &x[4], nullptr};
    void* empty[] = {nullptr};

    // The result is a new array of 2 + 3 pointers and one terminator, which the caller frees; the
    // inputs stay as they are.
    void** ab = __memcat_p(a, b);
    ASSERT_NE(ab, nullptr);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(ab[i], &x[i]);
    EXPECT_EQ(ab[5], nullptr);
    kfree(ab);

    // Joining two empty lists still gives an array, holding just the terminator, so null is left
    // to mean a failed allocation.
    void** e = __memcat_p(empty, empty);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e[0], nullptr);
    kfree(e);

    void** only_b = __memcat_p(empty, b);
    ASSERT_NE(only_b, nullptr);
    EXPECT_EQ(only_b[0], &x[2]);
    EXPECT_EQ(only_b[3], nullptr);
    kfree(only_b);

    host::alloc_fail_after = 0;
    EXPECT_EQ(__memcat_p(a, b), nullptr);
    host::alloc_fail_after = -1;
}

}  // namespace
