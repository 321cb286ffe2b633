// The power-cut harness forks at each operation it takes (host_powercut.h): the child must
// get memory of its own, window and linear map of a frame still one page in it, and the
// parent must hear of every child that failed, by point, with what the child said.
#include <cstdlib>
#include <cstring>

#include <gtest/gtest-spi.h>
#include <host_powercut.h>

#include "vmalloc_fixture.h"

namespace varnu::vmtest {
namespace {

using PowercutForkTest = VmallocTest;

TEST_F(PowercutForkTest, AChildWritesItsOwnCopyOfTheArena)
{
    auto p = static_cast<char*>(vmalloc(4096));
    ASSERT_NE(p, nullptr);
    char* linear = static_cast<char*>(page_address(vmalloc_to_page(p)));
    strcpy(p, "parent");
    host::powercut_forker cuts(1, 1);
    cuts.arm();
    if (cuts.at_operation()) {
        strcpy(p, "child");
        EXPECT_STREQ(linear, "child") << "the window and the linear map parted in the child";
        strcpy(linear + 100, "linear");
        EXPECT_STREQ(p + 100, "linear");
        cuts.finish_child();
    }
    cuts.disarm();
    EXPECT_EQ(cuts.children(), 1u);
    cuts.report("the copy");
    EXPECT_STREQ(p, "parent");
    EXPECT_STREQ(linear, "parent");
    EXPECT_EQ(linear[100], 0);
    vfree(p);
    settle();
}

TEST_F(PowercutForkTest, EveryFailingChildIsReportedByItsPoint)
{
    // Children 2, 3 and 6 fail a check, 5 dies; the first three come with their output, the
    // others by number.
    host::powercut_forker cuts(0, 1);
    cuts.arm();
    for (int op = 1; op <= 8; op++) {
        if (!cuts.at_operation())
            continue;
        unsigned long n = cuts.cut_point();
        if (n == 2 || n == 3 || n == 6)
            ADD_FAILURE() << "child " << n << " saw a fault";
        if (n == 5) {
            printf("child 5 gives up\n");
            fflush(stdout);
            abort();
        }
        cuts.finish_child();
    }
    cuts.disarm();
    EXPECT_EQ(cuts.children(), 8u);
    EXPECT_EQ(cuts.seen(), 8u);

    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter fake(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        cuts.report("the table");
    }
    ASSERT_EQ(results.size(), 4);
    auto message = [&](int i) { return std::string(results.GetTestPartResult(i).message()); };
    const char* expected[][2] = {
        {"the cut at operation 2 of 8 exited with 1", "child 2 saw a fault"},
        {"the cut at operation 3 of 8 exited with 1", "child 3 saw a fault"},
        {"the cut at operation 5 of 8 died of signal 6", "child 5 gives up"},
    };
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(message(i).find(expected[i][0]), std::string::npos) << message(i);
        EXPECT_NE(message(i).find(expected[i][1]), std::string::npos) << message(i);
    }
    EXPECT_NE(message(3).find("4 cut points of 8 failed; the others: 6"), std::string::npos) << message(3);
}

}  // namespace
}  // namespace varnu::vmtest
