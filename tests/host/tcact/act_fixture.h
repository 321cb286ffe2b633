// The action framework's fixture: the traffic-control message fixture (ROUTE sockets, simeth,
// the discipline core) with the action requests registered and the test kind "tact" once per
// run; a heap block owned by the case for goto-chain and offload cases; and request builders
// for action messages.
#pragma once

#include "../tcmsg/tc_fixture.h"
#include "../../kernel/net/act_tact.h"

#include <net/act_api.h>
#include <net/flow_offload.h>
#include <net/pkt_cls.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/rcupdate.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>

namespace varnu::acttest {

using rtnltest::reply;
using rtnltest::request;
using tctest::tc_socket;

inline request act_request(u16 type, u16 flags, u32 seq = 1)
{
    tcamsg t{};
    return request(type, flags, &t, sizeof(t), seq);
}

// One tact entry (numbered `slot`) of an action table.
inline request& put_tact(request& r, u16 slot, const tact_parms& p, const std::vector<u8>* cookie = nullptr)
{
    r.open(slot).str(TCA_ACT_KIND, "tact");
    if (cookie)
        r.attr(TCA_ACT_COOKIE, cookie->data(), cookie->size());
    r.open(TCA_ACT_OPTIONS).attr(TCA_TACT_PARMS, &p, sizeof(p)).close();
    return r.close();
}

// An entry naming a kind and an index (get and delete requests).
inline request& put_index(request& r, u16 slot, const char* kind, u32 index)
{
    return r.open(slot).str(TCA_ACT_KIND, kind).word(TCA_ACT_INDEX, index).close();
}

// The nests of an action table attribute, by number.
inline std::map<int, std::vector<u8>> table_of(const reply& r)
{
    auto top = reply::attrs_in(r.payload.data() + sizeof(tcamsg), r.payload.size() - sizeof(tcamsg));
    if (!top.count(TCA_ACT_TAB))
        return {};
    auto& tab = top[TCA_ACT_TAB];
    return reply::attrs_in(tab.data(), tab.size());
}

// Every nest of a table in order (a map keeps one per number; dumps number from 0 and are in order).
inline std::vector<std::vector<u8>> table_entries(const reply& r)
{
    std::vector<std::vector<u8>> out;
    auto top = reply::attrs_in(r.payload.data() + sizeof(tcamsg), r.payload.size() - sizeof(tcamsg));
    if (!top.count(TCA_ACT_TAB))
        return out;
    const auto& tab = top[TCA_ACT_TAB];
    size_t at = 0;
    while (at + 4 <= tab.size()) {
        nla_header a;
        memcpy(&a, tab.data() + at, 4);
        if (a.attr_len < 4 || at + a.attr_len > tab.size())
            break;
        out.emplace_back(tab.data() + at + 4, tab.data() + at + a.attr_len);
        at += size_t(nla_round(a.attr_len));
    }
    return out;
}

inline std::map<int, std::vector<u8>> attrs_of(const std::vector<u8>& nest)
{
    return reply::attrs_in(nest.data(), nest.size());
}

inline tact_parms parms_of(const std::vector<u8>& entry)
{
    auto a = attrs_of(entry);
    auto opts = attrs_of(a[TCA_ACT_OPTIONS]);
    return tctest::record_of<tact_parms>(opts[TCA_TACT_PARMS]);
}

class ActTest : public tctest::TcTest {
protected:
    static void SetUpTestSuite()
    {
        TcTest::SetUpTestSuite();
        static const int started = [] {
            tcf_action_netlink_register();
            int err = tact_register();
            if (!err)
                err = flow_indr_table_start();
            // What registration left for grace periods goes before any case counts.
            rcu_barrier();
            workqueue_host_run_pending();
            return err;
        }();
        ASSERT_EQ(started, 0);
    }

    void TearDown() override
    {
        flush_tact();
        rcu_barrier();
        workqueue_host_run_pending();
        TcTest::TearDown();
    }

    static tact_parms plain(u32 index, int action = TC_ACT_PIPE)
    {
        tact_parms p{};
        p.index = index;
        p.action = action;
        p.mode = TACT_MODE_PLAIN;
        return p;
    }

    // Sends with an acknowledgement asked for; the error and its text.
    static int send_ack(tc_socket& s, request r, std::string* text = nullptr) { return ack(s, std::move(r), text); }

    // Deletes every unbound tact instance left by a case (a flush); bound ones are the case's.
    static void flush_tact()
    {
        tc_socket s;
        request r = act_request(RTM_DELACTION, NLM_F_ROOT | NLM_F_ACK);
        r.open(TCA_ACT_TAB).open(1).str(TCA_ACT_KIND, "tact").close().close();
        (void)s.ack_of(r.done());
    }

    // The instance of that index in the initial namespace, referenced (null when none).
    static tc_action* find(u32 index)
    {
        tc_action* a = nullptr;
        return tact_ops.lookup(&init_net, &a, index) ? a : nullptr;
    }
    static void put(tc_action* a) { (void)tcf_action_drop_ref(a, false); }
};

// A block the case owns on the heap, freed after the chains its actions made are gone.
struct owned_block {
    tcf_block* block;
    owned_block()
    {
        block = static_cast<tcf_block*>(kzalloc(sizeof(tcf_block), GFP_KERNEL));
        mutex_init(&block->lock);
        list_init(&block->chain_list);
        refcount_set(&block->refcnt, 1);
        block->net = &init_net;
        init_rwsem(&block->cb_lock);
        list_init(&block->flow_block);
        list_init(&block->owner_list);
        list_init(&block->head_changes);
        mutex_init(&block->proto_destroy_lock);
    }
    ~owned_block()
    {
        rcu_barrier();
        workqueue_host_run_pending();
        EXPECT_TRUE(list_empty(&block->chain_list)) << "a chain outlived the case";
        kfree(block);
    }
    owned_block(const owned_block&) = delete;
    owned_block& operator=(const owned_block&) = delete;
};

}  // namespace varnu::acttest
