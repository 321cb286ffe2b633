// The execution loop and the control-code check: results of pipes, jumps, repeats and
// goto-chain codes over scripted actions, and which configured codes the check accepts.
#include "act_fixture.h"

#include <varnu/netdev_path.h>

namespace varnu::acttest {
namespace {

// An action whose act returns its script's codes in turn (the last one for ever).
struct scripted {
    tc_action a{};
    std::vector<int> codes;
    int calls = 0;
};

int scripted_act(skbuff*, const tc_action* a, tcf_result*)
{
    auto* s = reinterpret_cast<scripted*>(const_cast<tc_action*>(a));
    const size_t i = std::min(size_t(s->calls), s->codes.size() - 1);
    s->calls++;
    return s->codes[i];
}

tc_action_ops scripted_ops = [] {
    tc_action_ops o{};
    o.act = scripted_act;
    return o;
}();

class ActExecTest : public ActTest {
protected:
    skbuff* skb = nullptr;
    void SetUp() override
    {
        ActTest::SetUp();
        skb = alloc_skb(128, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
    }
    void TearDown() override
    {
        kfree_skb(skb);
        ActTest::TearDown();
    }
    int run(std::vector<scripted*> list, tcf_result* res = nullptr)
    {
        tc_action* slots[TCA_ACT_SLOTS] = {};
        for (size_t i = 0; i < list.size(); i++) {
            list[i]->a.ops = &scripted_ops;
            slots[i] = &list[i]->a;
        }
        tcf_result local{};
        return tcf_action_exec(skb, slots, int(list.size()), res ? res : &local);
    }
};

TEST_F(ActExecTest, ResultsOfPipesJumpsAndRepeats)
{
    struct row {
        const char* name;
        std::vector<std::vector<int>> scripts;  // one per action
        int want;
        std::vector<int> want_calls;
    } rows[] = {
        {"a list that pipes to its end yields PIPE", {{TC_ACT_PIPE}, {TC_ACT_PIPE}}, TC_ACT_PIPE, {1, 1}},
        {"a plain code stops the list", {{TC_ACT_DROP}, {TC_ACT_OK}}, TC_ACT_DROP, {1, 0}},
        {"a jump of 0 yields OK", {{TC_ACT_JUMP | 0}, {TC_ACT_DROP}}, TC_ACT_OK, {1, 0}},
        {"a jump past the list yields OK", {{TC_ACT_JUMP | 3}, {TC_ACT_DROP}}, TC_ACT_OK, {1, 0}},
        {"a jump counts from the list's start", {{TC_ACT_PIPE, TC_ACT_DROP}, {TC_ACT_JUMP | 1, TC_ACT_OK}},
         TC_ACT_OK, {1, 2}},
        {"a jump the length of the list ends it", {{TC_ACT_JUMP | 2}, {TC_ACT_DROP}}, TC_ACT_PIPE, {1, 0}},
        // The second action jumps back over the first for ever: the 32nd jump ends it.
        {"32 jumps yield OK", {{TC_ACT_PIPE}, {TC_ACT_JUMP | 1}}, TC_ACT_OK, {1, 32}},
        {"a repeat runs the action again", {{TC_ACT_REPEAT, TC_ACT_REPEAT, TC_ACT_DROP}}, TC_ACT_DROP, {3}},
        {"an action that always repeats runs 32 times", {{TC_ACT_REPEAT}, {TC_ACT_DROP}}, TC_ACT_OK, {32, 0}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<scripted> acts(r.scripts.size());
        std::vector<scripted*> list;
        for (size_t i = 0; i < acts.size(); i++) {
            acts[i].codes = r.scripts[i];
            list.push_back(&acts[i]);
        }
        EXPECT_EQ(run(list), r.want);
        for (size_t i = 0; i < acts.size(); i++)
            EXPECT_EQ(acts[i].calls, r.want_calls[i]) << "action " << i;
    }
}

TEST_F(ActExecTest, SkipClassifyMarkPassesWithoutRunningAndIsCleared)
{
    scripted drop;
    drop.codes = {TC_ACT_DROP};
    skb->hdr.tc_flags |= SKB_TC_SKIP_CLASSIFY;
    EXPECT_EQ(run({&drop}), TC_ACT_OK);
    EXPECT_EQ(drop.calls, 0);
    EXPECT_FALSE(skb->hdr.tc_flags & SKB_TC_SKIP_CLASSIFY);
    EXPECT_EQ(run({&drop}), TC_ACT_DROP);
}

TEST_F(ActExecTest, GotoChainSetsTheNextFilterOrDropsWithoutAChain)
{
    scripted go;
    go.codes = {TC_ACT_GOTO_CHAIN | 3};
    EXPECT_EQ(run({&go}), TC_ACT_DROP) << "no chain held";

    tcf_chain chain{};
    tcf_proto first{};
    chain.filter_chain = &first;
    go.a.goto_chain = &chain;
    tcf_result res{};
    EXPECT_EQ(run({&go}, &res), TC_ACT_GOTO_CHAIN | 3);
    EXPECT_EQ(res.goto_tp, &first);
    go.a.goto_chain = nullptr;
}

TEST_F(ActExecTest, ControlCodeCheck)
{
    owned_block ob;
    tcf_chain home{};
    home.block = ob.block;
    tcf_proto tp{};
    tp.chain = &home;
    struct row {
        int code;
        bool with_filter;
        int want;
        const char* text;
    } rows[] = {
        {TC_ACT_TRAP, false, 0, nullptr},
        {TC_ACT_NONE, false, 0, nullptr},
        {TC_ACT_JUMP | 5, false, 0, nullptr},
        {TC_ACT_GOTO_CHAIN | 3, true, 0, nullptr},
        {9, false, -EINVAL, "invalid control action"},
        {0x30000000, false, -EINVAL, "invalid control action"},
        {0x7FFFFFFF, false, -EINVAL, "invalid control action"},
        {TC_ACT_GOTO_CHAIN | 3, false, -EINVAL, "can't goto NULL proto/chain"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.code);
        nl_ext_ack ack{};
        tcf_chain* chain = nullptr;
        EXPECT_EQ(tcf_action_check_ctrlact(r.code, r.with_filter ? &tp : nullptr, &chain, &ack), r.want);
        if (r.text)
            EXPECT_STREQ(ack.msg, r.text);
        if (TC_ACT_EXT_CMP(r.code, TC_ACT_GOTO_CHAIN) && r.want == 0) {
            ASSERT_NE(chain, nullptr);
            EXPECT_EQ(chain->index, 3u);
            EXPECT_EQ(chain->block, ob.block);
            tcf_chain_put_by_act(chain);
        } else {
            EXPECT_EQ(chain, nullptr);
        }
    }
}

}  // namespace
}  // namespace varnu::acttest
