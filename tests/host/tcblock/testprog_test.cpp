// The "testprog" kind's mapping of a traffic-control program's answer: the packet's data
// pointers are set before the program runs; 0, 2, 4, 5 and 8 are the filter's verdicts, 7
// sends a copy to the target the redirect helper recorded and takes the packet, and any other
// answer leaves the packet to the next filter.
#include "tcblock_fixture.h"

#include "../../kernel/net/cls_testprog.h"

#include <host_hooks.h>
#include <net/filter_packet.h>
#include <net/xdp.h>
#include <varnu/bpf.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/etherdevice.h>

namespace varnu::tcblocktest {
namespace {

// What the stand-in program answers and saw: a redirect answer comes from the helper, after
// it recorded `redirect_to`, as a program's call of bpf_redirect does.
struct answer_program {
    u32 answer = 0;
    u32 redirect_to = 0;
    const u8* data_end_seen = nullptr;
};
answer_program* fake;
int sent_on_target;

u32 answer_run(const void* ctx, const bpf_cell*)
{
    auto* skb = static_cast<const skbuff*>(ctx);
    memcpy(&fake->data_end_seen, skb->control + BPF_SKB_CB_DATA_END_AT, sizeof(fake->data_end_seen));
    if (fake->answer == TC_ACT_REDIRECT)
        return u32(bpf_skb_redirect(fake->redirect_to, 0, 0, 0, 0));
    return fake->answer;
}

class TestProg : public TcBlockTest {
protected:
    answer_program program;
    bpf_prog* prog = nullptr;
    net_device* from = nullptr;
    net_device* target = nullptr;

    void SetUp() override
    {
        TcBlockTest::SetUp();
        filter_redirect_reset_for_test();
        fake = &program;
        sent_on_target = 0;
        drv.ops.start_xmit = [](skbuff* skb, net_device*) {
            sent_on_target++;
            kfree_skb(skb);
            return DEV_XMIT_SENT;
        };
        from = registered("pa%d");
        target = registered("pb%d");
        rtnl_lock();
        ASSERT_EQ(dev_open(target, nullptr), 0);
        rtnl_unlock();
        prog = bpf_prog_alloc(bpf_prog_size(1), 0);
        ASSERT_NE(prog, nullptr);
        prog->type = BPF_PROGTYPE_TC_CLASSIFIER;
        prog->run_fn = answer_run;
    }
    void TearDown() override
    {
        if (prog)
            bpf_prog_put(prog);
        drop(from);
        drop(target);
        filter_redirect_reset_for_test();
        TcBlockTest::TearDown();
    }
    // A frame leaving `from` as a discipline sees it: data at the link header.
    skbuff* frame()
    {
        skbuff* skb = alloc_skb(64 + ETH_HEADER_LEN + 46, GFP_KERNEL);
        skb_reserve_room(skb, 64);
        memset(skb_put(skb, ETH_HEADER_LEN + 46), 0, ETH_HEADER_LEN + 46);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, ETH_HEADER_LEN);
        skb->dev = from;
        return skb;
    }
};

TEST_F(TestProg, AnswersMapToVerdicts)
{
    const struct {
        u32 answer;
        int verdict;
    } cases[] = {
        {0, TC_ACT_OK},         {2, TC_ACT_DROP},   {4, TC_ACT_STOLEN}, {5, TC_ACT_QUEUED},
        {8, TC_ACT_TRAP},       {1, TC_ACT_NONE},   {3, TC_ACT_NONE},   {6, TC_ACT_NONE},
        {99, TC_ACT_NONE},      {0xffffffffu, TC_ACT_NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        program.answer = c.answer;
        program.data_end_seen = nullptr;
        skbuff* skb = frame();
        rcu_read_lock();
        EXPECT_EQ(testprog_verdict(skb, prog), c.verdict);
        rcu_read_unlock();
        EXPECT_EQ(program.data_end_seen, skb->data + skb_headlen(skb)) << "data pointers set before the run";
        kfree_skb(skb);
    }
    EXPECT_EQ(sent_on_target, 0);
}

TEST_F(TestProg, RedirectSendsACopyAndTakesThePacket)
{
    program.answer = TC_ACT_REDIRECT;
    program.redirect_to = u32(target->ifindex);
    skbuff* skb = frame();
    rcu_read_lock();
    EXPECT_EQ(testprog_verdict(skb, prog), TC_ACT_STOLEN);
    rcu_read_unlock();
    EXPECT_EQ(sent_on_target, 1) << "the copy left through the target's transmit";
    EXPECT_EQ(skb->dev, from) << "the discipline's packet is untouched";
    kfree_skb(skb);

    // A target that is gone: the copy is freed, the packet still taken.
    program.redirect_to = 999;
    skb = frame();
    rcu_read_lock();
    EXPECT_EQ(testprog_verdict(skb, prog), TC_ACT_STOLEN);
    rcu_read_unlock();
    EXPECT_EQ(sent_on_target, 1);
    kfree_skb(skb);
}

}  // namespace
}  // namespace varnu::tcblocktest
