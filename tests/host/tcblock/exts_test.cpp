// Filter extensions: a filter's action list made from its options, run on a match, dumped in
// its nest and released with the filter; the flow-action entries a list needs.
#include "tcblock_fixture.h"
#include "../../kernel/net/act_tact.h"

namespace varnu::tcblocktest {
namespace {

// The tact action kind is needed by the filter test, so it is registered before the first test of
// this suite. This static set-up hides the base's, which therefore has to be called by name.
class ExtsTest : public TcBlockTest {
protected:
    static void SetUpTestSuite()
    {
        TcBlockTest::SetUpTestSuite();
        // A function-local static is initialised once per process, so a repeated set-up of the
        // suite does not register the kind again; it only asserts the remembered result.
        static const bool started = [] {
            const bool ok = tact_register() == 0;
            settle();
            return ok;
        }();
        ASSERT_TRUE(started);
    }
};

// TCA_TESTMARK_ACT holding one tact action (plain, answering `code`) at position 1.
void put_tact(mark_options& o, int code)
{
    // Writes a nest header with the provisional length 4 and returns its offset. An offset stays
    // usable while later puts grow the buffer, where a pointer might not.
    auto open = [&](u16 type) {
        size_t at = o.b.size();
        nla_header h{4, u16(type | NLA_F_NESTED)};
        o.put(&h, 4);
        return at;
    };
    // Overwrites the two length bytes at the start of the header with the distance from there to
    // the current end, so a nest must be closed after its last byte is written.
    auto close = [&](size_t at) {
        u16 len = u16(o.b.size() - at);
        memcpy(&o.b[at], &len, 2);
    };
    size_t list = open(TCA_TESTMARK_ACT);
    size_t one = open(1);
    // 4 bytes of header plus 8 of payload: "tact" padded with zeros to a multiple of 4, so the
    // next attribute starts aligned.
    nla_header kind{4 + 8, TCA_ACT_KIND};
    o.put(&kind, 4);
    o.put("tact\0\0\0\0", 8);
    size_t opts = open(TCA_ACT_OPTIONS);
    tact_parms p{0, code, TACT_MODE_PLAIN, 0};
    nla_header ph{u16(4 + sizeof(p)), TCA_TACT_PARMS};
    o.put(&ph, 4);
    o.put(&p, sizeof(p));
    close(opts);
    close(one);
    close(list);
    // The outer header at offset 0 was sized before the list was appended; its length has to grow
    // to take the list in.
    close(0);
}

TEST_F(ExtsTest, AFiltersActionsRunOnAMatchAndDumpInTheirNest)
{
    tcf_proto* filters = nullptr;
    tcf_block* block = nullptr;
    ASSERT_EQ(tcf_block_get(&block, &filters, make_q(), nullptr), 0);
    tcf_chain* chain = tcf_chain_acquire(block, 0, true, false);
    tcf_proto* tp = tcf_proto_new("testmark", cpu_to_be16(PROTO_IP), 1u << 16, chain, false, nullptr);
    ASSERT_FALSE(IS_ERR(tp));
    ASSERT_EQ(tcf_chain_insert_unique(chain, tp, tp->protocol, tp->prio, false), tp);
    mark_options opt(0x8, TC_ACT_OK);
    put_tact(opt, TC_ACT_DROP);
    nla_header* tca[TCA_MAX + 1] = {};
    tca[TCA_OPTIONS] = opt.nla();
    void* f = nullptr;
    ASSERT_EQ(tp->ops->change(&init_net, nullptr, tp, 0, 0, tca, &f, false, false, nullptr), 0);

    EXPECT_EQ(classify(filters, 0x8), TC_ACT_DROP) << "the action's answer, not the filter's own";
    EXPECT_EQ(classify(filters, 0x9), TC_ACT_NONE);

    skbuff* msg = alloc_skb(4096, GFP_KERNEL);
    tcmsg t{};
    ASSERT_GT(tp->ops->dump(&init_net, tp, f, msg, &t, false), 0);
    // The change was asked for with handle 0, so the kind itself chose handle 1.
    EXPECT_EQ(t.tcm_handle, 1u);
    auto outer = reply_attrs(msg->data, msg->len);
    ASSERT_TRUE(outer.count(TCA_OPTIONS));
    auto inner = reply_attrs(outer[TCA_OPTIONS].data(), outer[TCA_OPTIONS].size());
    ASSERT_TRUE(inner.count(TCA_TESTMARK_ACT)) << "tcf_exts_dump writes the list under the kind's attribute";
    auto list = reply_attrs(inner[TCA_TESTMARK_ACT].data(), inner[TCA_TESTMARK_ACT].size());
    EXPECT_TRUE(list.count(1));
    kfree_skb(msg);

    // Drops the caller's reference from the insertion; the list's own keeps the instance linked
    // until the block is put.
    tcf_proto_release(tp, false, nullptr);
    tcf_block_put(block);  // the filter and its bound action go with the block
}

// Hand-made action records of two kinds: a packet edit with a key count, and a plain one.
int edit_keys;
// Reads the global on each call, so a test can change the key count between two counts of the same
// list.
void edit_params(const tc_action*, tc_action_flow_params* p) { p->packet_edit.nkeys = unsigned(edit_keys); }

TEST_F(ExtsTest, FlowActionEntriesCountEveryKeyOfAPacketEdit)
{
    tc_action_ops edit_ops{};
    edit_ops.id = ACT_TYPE_PACKET_EDIT;
    edit_ops.flow_params = edit_params;
    tc_action_ops plain_ops{};
    plain_ops.id = ACT_TYPE_GENERIC;
    tc_action edit{}, a{}, b{};
    edit.ops = &edit_ops;
    a.ops = b.ops = &plain_ops;
    tc_action* slots[TCF_EXTS_MAX_ACTIONS] = {&edit, &a, &b};
    tcf_exts e{};
    e.actions = slots;
    edit_keys = 3;
    // 3 keys of the edit + 1 + 1 = 5. With no keys the edit adds nothing, which leaves 2 below.
    EXPECT_EQ(tcf_exts_num_actions(&e), 5u);
    edit_keys = 0;
    EXPECT_EQ(tcf_exts_num_actions(&e), 2u);
    slots[0] = nullptr;
    EXPECT_EQ(tcf_exts_num_actions(&e), 0u) << "the count stops at the first empty slot";
}

}  // namespace
}  // namespace varnu::tcblocktest
