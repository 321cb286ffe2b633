// The POSIX queues' priority tree: the highest priority leaves first and within a priority
// the oldest; emptied leaves go (one is kept as the spare, which the next new priority takes
// without allocating); and the repair of a count that disagrees with the tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <varnu/err.h>
#include <varnu/ipc.h>
#include <varnu/slab.h>

#include "../../../ipc/mqueue.h"

namespace varnu {

namespace {

struct MqTreeTest : ::testing::Test {
    mq_queue_info info{};
    long allocs_before = host::alloc_live;

    // Each case sees the warnings as a fresh boot does.
    void SetUp() override { mq_warned_count_without_leaf = mq_warned_empty_leaf = false; }

    ipc_message* message(const char* text, int prio)
    {
        ipc_message* m = ipc_message_load(text, strlen(text));
        EXPECT_FALSE(IS_ERR(m));
        m->size = u32(strlen(text));
        m->type = prio;
        return m;
    }
    // The texts and priorities taken until the tree is empty.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        while (ipc_message* m = mq_take_message(&info)) {
            out.push_back(std::string(m->text, m->size) + "@" + std::to_string(m->type));
            ipc_message_free(m);
        }
        return out;
    }
    void TearDown() override
    {
        EXPECT_TRUE(drain().empty());
        kfree(info.spare_leaf);
        EXPECT_EQ(host::alloc_live, allocs_before);
    }
};

}  // namespace

TEST_F(MqTreeTest, HighestPriorityFirstOldestFirstWithin)
{
    for (auto [text, prio] : {std::pair{"five", 5}, {"nine", 9}, {"five again", 5}, {"one", 1}})
        ASSERT_EQ(mq_insert_message(message(text, prio), &info), 0);
    EXPECT_EQ(info.attr.curmsgs, 4);
    EXPECT_EQ(info.qsize, 4u + 4 + 10 + 3);
    EXPECT_EQ(drain(), (std::vector<std::string>{"nine@9", "five@5", "five again@5", "one@1"}));
    EXPECT_EQ(info.attr.curmsgs, 0);
    EXPECT_EQ(info.qsize, 0u);
    EXPECT_EQ(info.rightmost, nullptr);
    // One emptied leaf stays as the spare.
    EXPECT_NE(info.spare_leaf, nullptr);
}

TEST_F(MqTreeTest, TheSpareLeafSavesTheAllocation)
{
    ASSERT_EQ(mq_insert_message(message("a", 3), &info), 0);
    EXPECT_EQ(drain().size(), 1u);
    ASSERT_NE(info.spare_leaf, nullptr);
    ipc_message* b = message("b", 7);
    ipc_message* c = message("c", 8);
    ipc_message* d = message("d", 7);
    host::alloc_fail_after = 0;
    EXPECT_EQ(mq_insert_message(b, &info), 0);
    EXPECT_EQ(info.spare_leaf, nullptr);
    // A message of a priority that has its leaf needs none.
    EXPECT_EQ(mq_insert_message(d, &info), 0);
    EXPECT_EQ(mq_insert_message(c, &info), -ENOMEM);
    host::alloc_fail_after = -1;
    EXPECT_EQ(info.attr.curmsgs, 2);
    ipc_message_free(c);
    EXPECT_EQ(drain(), (std::vector<std::string>{"b@7", "d@7"}));
}

TEST_F(MqTreeTest, ACountWithoutMessagesIsRepairedWithAWarning)
{
    std::string out;
    host::console_capture capture(&out, 8, host::capture_log::fresh);
    info.attr.curmsgs = 3;
    EXPECT_EQ(mq_take_message(&info), nullptr);
    EXPECT_EQ(info.attr.curmsgs, 0);
    const std::string warning = "Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!";
    size_t at = out.find(warning);
    EXPECT_NE(at, std::string::npos) << out;
    // Once per boot: the next repair is silent.
    info.attr.curmsgs = 1;
    EXPECT_EQ(mq_take_message(&info), nullptr);
    EXPECT_EQ(info.attr.curmsgs, 0);
    EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << out;
}

}  // namespace varnu
