// A hardware generator's thread is held back while the input pool holds enough: it sleeps on
// the writers' queue and feeds its bytes only when woken (here by a signal, as the thread's
// stop would).
#include <host_hooks.h>
#include <host_random.h>
#include <varnu/random.h>
#include <varnu/workqueue.h>

#include "../../../drivers/char/random_internal.h"
#include "lock_fixture.h"

namespace locktest {
namespace {

struct HwGeneratorWait : LockTest {
    void SetUp() override
    {
        LockTest::SetUp();
        workqueue_host_setup();  // the generator queues its readiness work
        random_test_reset();
        random_test_set_ready();  // a seeded generator and a full input pool
    }
    void TearDown() override
    {
        random_test_reset();
        LockTest::TearDown();
    }
};

TEST_F(HwGeneratorWait, FullPoolHoldsTheGeneratorBack)
{
    ASSERT_GT(entropy_bits(&input_pool), random_write_wakeup_bits);
    const int credited_before = input_pool.entropy_count;
    u32 pool_word = input_pool.pool[0];
    const u8 bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    bool fed = false;
    test_task* gen = spawn("hwrng", [&] {
        add_hwgenerator_randomness(bytes, sizeof(bytes), 8);
        fed = true;
    });
    run();
    EXPECT_TRUE(sleeping(gen)) << "the pool is full enough";
    EXPECT_FALSE(fed);
    EXPECT_EQ(input_pool.entropy_count, credited_before);
    EXPECT_EQ(input_pool.pool[0], pool_word);

    signal(gen);
    run();
    EXPECT_TRUE(fed && gen->finished);
}

}  // namespace
}  // namespace locktest
