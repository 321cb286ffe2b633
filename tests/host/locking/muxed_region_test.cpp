// A multiplexed I/O region is taken in turns: a second user sleeps until the holder releases
// it, then gets it; the other waiters keep sleeping until it is released again.
#include <varnu/ioport.h>

#include "lock_fixture.h"

namespace locktest {
namespace {

TEST_F(LockTest, MultiplexedRegionWaitsForItsHolder)
{
    resource* first = request_muxed_region(0x2e, 2, "superio");
    ASSERT_NE(first, nullptr);
    resource* got[2] = {};
    test_task* waiters[2];
    for (int i = 0; i < 2; i++)
        waiters[i] = spawn(i ? "second" : "first", [&got, i] { got[i] = request_muxed_region(0x2e, 2, "other"); });
    run();
    EXPECT_TRUE(sleeping(waiters[0]) && sleeping(waiters[1])) << "both wait for the holder";

    // Each release lets exactly one waiter in.
    release_region(0x2e, 2);
    run();
    ASSERT_TRUE(waiters[0]->finished);
    ASSERT_NE(got[0], nullptr);
    EXPECT_TRUE(sleeping(waiters[1]));
    release_region(0x2e, 2);
    run();
    ASSERT_TRUE(waiters[1]->finished);
    ASSERT_NE(got[1], nullptr);
    release_region(0x2e, 2);
    // Free again: a plain request gets it at once.
    EXPECT_NE(request_region(0x2e, 2, "plain"), nullptr);
    release_region(0x2e, 2);
}

}  // namespace
}  // namespace locktest
