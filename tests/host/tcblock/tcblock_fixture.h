// The classifier framework's host fixture: the device core's fixture (with the routing-netlink
// fixture's attribute reader) with the framework started once per run and the "testmark" kind
// registered, devices with a plain discipline record to bind blocks to, and helpers that add
// testmark filters to a chain the way the filter requests do (create an instance, insert it
// uniquely, change one filter). Each case settles the deferred frees (grace periods, then the
// filter workqueue) before the leak check.
#pragma once

#include "../rtnetlink/rtnl_fixture.h"
#include "../../kernel/net/cls_testmark.h"

#include <map>
#include <vector>

#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/sch_fq_codel.h>
#include <net/sch_generic.h>
#include <uapi/varnu/pkt_sched.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/rcupdate.h>
#include <varnu/workqueue.h>

namespace varnu::tcblocktest {

constexpr u16 PROTO_IP = 0x0800;

// Options of one testmark filter as a TCA_OPTIONS attribute.
struct mark_options {
    std::vector<u8> b;
    explicit mark_options(u32 mark, int result = TC_ACT_OK, u32 classid = 0)
    {
        nla_header h{4, TCA_OPTIONS | NLA_F_NESTED};
        put(&h, 4);
        word(TCA_TESTMARK_MARK, mark);
        word(TCA_TESTMARK_RESULT, u32(result));
        word(TCA_TESTMARK_CLASSID, classid);
    }
    void put(const void* p, size_t n)
    {
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
    }
    mark_options& word(u16 type, u32 v)
    {
        nla_header h{8, type};
        put(&h, 4);
        put(&v, 4);
        u16 len = u16(b.size());
        memcpy(&b[0], &len, 2);
        return *this;
    }
    nla_header* nla() { return reinterpret_cast<nla_header*>(b.data()); }
};

// The attributes of a stream (the last of each type wins), payloads copied.
inline std::map<int, std::vector<u8>> reply_attrs(const u8* p, size_t len) { return rtnltest::reply::attrs_in(p, len); }

class TcBlockTest : public netdevtest::NetdevTest {
protected:
    std::vector<std::pair<net_device*, Qdisc*>> bound;

    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        static const bool started = [] {
            const bool ok = tc_filter_module_init() == 0 && testmark_register() == 0;
            settle();
            return ok;
        }();
        ASSERT_TRUE(started);
    }

    void TearDown() override
    {
        settle();
        for (auto& [dev, q] : bound) {
            qdisc_free_instance(q);
            free_netdev(dev);
        }
        bound.clear();
        settle();
        NetdevTest::TearDown();
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    // A discipline record on a fresh unregistered device of the initial namespace.
    Qdisc* make_q(const char* name = "tc%d", const Qdisc_ops* ops = &bfifo_qdisc_ops)
    {
        net_device* dev = make_dev(name);
        Qdisc* q = qdisc_alloc_instance(&dev->tx_queues[0], ops, nullptr);
        EXPECT_FALSE(IS_ERR(q));
        q->handle = 0x10000;
        bound.push_back({dev, q});
        return q;
    }

    // A shared block of `index` bound by `q`, publishing chain 0's head into *head.
    static tcf_block* bind_shared(Qdisc* q, u32 index, tcf_proto** head)
    {
        tcf_block_bind_info ei = {TCF_BINDER_UNSPEC, tcf_head_change_default, head, index};
        tcf_block* block = nullptr;
        EXPECT_EQ(tcf_block_get_ext(&block, q, &ei, nullptr), 0);
        return block;
    }
    static void unbind_shared(tcf_block* block, Qdisc* q, tcf_proto** head)
    {
        tcf_block_bind_info ei = {TCF_BINDER_UNSPEC, tcf_head_change_default, head, block->index};
        tcf_block_put_ext(block, q, &ei);
    }

    // A testmark instance at `prio` (the number as configured) in chain `index`, holding one
    // filter matching `mark`, inserted as a new-filter request does; the request's reference
    // is dropped, so the chain's list holds the only one.
    static tcf_proto* add_filter(tcf_block* block, u32 index, u32 prio, u32 mark, int result = TC_ACT_OK,
                                 u32 classid = 0, u16 proto = PROTO_IP)
    {
        tcf_chain* chain = tcf_chain_acquire(block, index, true, false);
        EXPECT_NE(chain, nullptr);
        tcf_proto* tp = tcf_proto_new("testmark", cpu_to_be16(proto), prio << 16, chain, false, nullptr);
        EXPECT_FALSE(IS_ERR(tp));
        tcf_proto* used = tcf_chain_insert_unique(chain, tp, cpu_to_be16(proto), prio << 16, false);
        EXPECT_EQ(used, tp);
        mark_options opt(mark, result, classid);
        nla_header* tca[TCA_MAX + 1] = {};
        tca[TCA_OPTIONS] = opt.nla();
        void* filter = nullptr;
        EXPECT_EQ(tp->ops->change(&init_net, nullptr, tp, 0, 0, tca, &filter, false, false, nullptr), 0);
        tcf_proto_release(tp, false, nullptr);
        return tp;
    }

    static skbuff* marked(u32 mark, u16 proto = PROTO_IP)
    {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        skb_put(skb, 60);
        skb->hdr.mark = mark;
        skb->hdr.proto = cpu_to_be16(proto);
        return skb;
    }

    static int classify(const tcf_proto* head, u32 mark, tcf_result* res = nullptr, u16 proto = PROTO_IP)
    {
        tcf_result local{};
        skbuff* skb = marked(mark, proto);
        rcu_read_lock();
        int r = tcf_classify(skb, head, res ? res : &local, false);
        rcu_read_unlock();
        kfree_skb(skb);
        return r;
    }
};

}  // namespace varnu::tcblocktest
