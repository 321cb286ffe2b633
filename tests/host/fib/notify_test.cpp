// The route-entry events the trie sends to forwarding-table listeners: what each insertion
// mode and a deletion announce, with the prefix, type and table of the alias.
#include "fib_fixture.h"

#include <net/fib_notifier.h>

namespace varnu::fibtest {
namespace {

struct entry_event {
    unsigned long event;
    u32 dst;
    int len;
    u8 type;
    u32 tb_id;
    bool operator==(const entry_event&) const = default;
};

struct listener {
    notifier_block nb{};
    std::vector<entry_event> seen;
    static int call(notifier_block* nb, unsigned long event, void* ptr)
    {
        auto* l = reinterpret_cast<listener*>(nb);
        auto* info = static_cast<fib_entry_notifier_info*>(ptr);
        if (info->info.family == 2 && event <= FIB_EVENT_ENTRY_DEL)
            l->seen.push_back({event, info->dst, info->dst_len, info->type, info->tb_id});
        return 0;
    }
    listener() { nb.notifier_call = call; }
};
static_assert(offsetof(listener, nb) == 0);

class FibNotifyTest : public FibTest {
protected:
    static void SetUpTestSuite()
    {
        FibTest::SetUpTestSuite();
        static bool started;
        if (!started) {
            ASSERT_EQ(fib_notifier_start(), 0);
            // The namespace's grown per-subsystem array frees the old one a grace period later.
            rcu_barrier();
            started = true;
        }
    }
};

TEST_F(FibNotifyTest, EachInsertModeAndDeleteAnnouncesItsEvent)
{
    listener l;
    ASSERT_EQ(register_fib_notifier(&l.nb, nullptr), 0);
    ASSERT_EQ(insert({"10.1.0.0", 16, 1, RTPROT_BOOT}), 0);
    ASSERT_EQ(insert({"10.1.0.0", 16, 1, RTPROT_STATIC}, NLM_F_CREATE | NLM_F_APPEND), 0);
    ASSERT_EQ(insert({"10.1.0.0", 16, 1, RTPROT_KERNEL}, NLM_F_REPLACE), 0);
    EXPECT_EQ(insert({"10.1.0.0", 16, 1, RTPROT_KERNEL}, NLM_F_CREATE | NLM_F_EXCL), -EEXIST);
    ASSERT_EQ(remove({"10.1.0.0", 16, 1}), 0);
    EXPECT_EQ(unregister_fib_notifier(&l.nb), 0);
    u32 d = ip("10.1.0.0");
    EXPECT_EQ(l.seen, (std::vector<entry_event>{{FIB_EVENT_ENTRY_ADD, d, 16, RTN_UNICAST, RT_TABLE_MAIN},
                                                {FIB_EVENT_ENTRY_APPEND, d, 16, RTN_UNICAST, RT_TABLE_MAIN},
                                                {FIB_EVENT_ENTRY_REPLACE, d, 16, RTN_UNICAST, RT_TABLE_MAIN},
                                                {FIB_EVENT_ENTRY_DEL, d, 16, RTN_UNICAST, RT_TABLE_MAIN}}))
        << "a refused insert announces nothing";
}

}  // namespace
}  // namespace varnu::fibtest
