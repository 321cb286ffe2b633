// Extended matches on the running e500: a test match kind comparing the packet's mark with its
// simple value, trees built from their wire form in the big-endian core's byte order, evaluated
// over marked packets, and dumped back byte for byte.
#include "../ktest.h"

#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/pkt_ematch.h>
#include <uapi/varnu/pkt_cls.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

constexpr u16 MARK_KIND = 0x4d4b;  // a number no real kind uses

// "mark is": true when the packet's mark equals the match's simple value.
int mark_is(skbuff* skb, tcf_em_entry* m, tcf_em_pkt_info*) { return skb->hdr.mark == u32(m->data); }

tcf_em_ops mark_ops{MARK_KIND, 4, nullptr, mark_is, nullptr, nullptr, nullptr, {}};

// A tree nest in a buffer: a container whose sequence is "mark is 9", OR "mark is 5 AND NOT
// mark is 6": the container comes first and refers forward, as validation requires.
struct wire {
    u8 b[160];
    int len = 0;
    void put(u16 type, const void* p, int n)
    {
        nla_header h{u16(4 + n), type};
        memcpy(b + len, &h, 4);
        memcpy(b + len + 4, p, size_t(n));
        len += nla_round(4 + n);
    }
    int open(u16 type)
    {
        const int at = len;
        nla_header h{4, type};
        memcpy(b + len, &h, 4);
        len += 4;
        return at;
    }
    void close(int at)
    {
        const u16 n = u16(len - at);
        memcpy(b + at, &n, 2);
    }
    void match(u16 idx, u16 kind, u16 flags, u32 value)
    {
        u8 p[12];
        tcf_em_hdr h{u16(idx * 10), kind, flags, 0};
        memcpy(p, &h, 8);
        memcpy(p + 8, &value, 4);
        put(idx, p, 12);
    }
};

void build(wire* w)
{
    const int top = w->open(7 | NLA_F_NESTED);
    tcf_ematch_tree_hdr th{4, 3};
    w->put(TCA_EMATCH_TREE_HDR, &th, sizeof(th));
    const int list = w->open(TCA_EMATCH_TREE_LIST | NLA_F_NESTED);
    w->match(1, EMATCH_CONTAINER, EMATCH_REL_OR, 3);
    w->match(2, MARK_KIND, EMATCH_REL_AND | EMATCH_SIMPLE, 5);
    w->match(3, MARK_KIND, EMATCH_REL_END | EMATCH_SIMPLE | EMATCH_INVERT, 6);
    w->match(4, MARK_KIND, EMATCH_REL_END | EMATCH_SIMPLE, 9);
    w->close(list);
    w->close(top);
}

void tree_matches_marks_and_dumps_its_wire_form()
{
    if (!KTEST_EXPECT(tcf_em_register(&mark_ops) == 0))
        return;
    tcf_block block{};
    block.net = &init_net;
    tcf_chain chain{};
    chain.block = &block;
    tcf_proto tp{};
    tp.chain = &chain;

    wire w;
    build(&w);
    tcf_em_tree tree;
    rtnl_lock();
    const int err = tcf_em_tree_validate(&tp, reinterpret_cast<nla_header*>(w.b), &tree);
    rtnl_unlock();
    KTEST_EXPECT(err == 0);
    if (!err) {
        KTEST_EXPECT(tree.hdr.nmatches == 4 && tree.hdr.progid == 3);
        KTEST_EXPECT(tree.matches[0].net == &init_net);
        skbuff* skb = alloc_skb(64, GFP_KERNEL);
        KTEST_EXPECT(skb != nullptr);
        if (skb) {
            // mark -> result: 9 ends the tree true inside the container; 5 passes the pair after
            // it; 6 and 7 fail.
            const u32 marks[] = {5, 6, 7, 9};
            const int want[] = {1, 0, 0, 1};
            for (unsigned i = 0; i < 4; i++) {
                skb->hdr.mark = marks[i];
                KTEST_EXPECT(tcf_em_tree_match(skb, &tree, nullptr) == want[i]);
            }
            // The dump is the request's bytes again (the nest type aside, which the kind picks).
            KTEST_EXPECT(tcf_em_tree_dump(skb, &tree, 7) == 0);
            KTEST_EXPECT(int(skb->len) == w.len);
            KTEST_EXPECT(memcmp(skb->data, w.b, size_t(w.len)) == 0);
            kfree_skb(skb);
        }
        tcf_em_tree_destroy(&tree);
    }
    tcf_em_unregister(&mark_ops);
}

}  // namespace

extern const test_case ematch_cases[] = {
    {"ematch tree matches marks and dumps its wire form", tree_matches_marks_and_dumps_its_wire_form},
};
extern const unsigned ematch_case_count = ARRAY_SIZE(ematch_cases);

}  // namespace varnu::ktest
