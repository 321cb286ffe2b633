// Actions on the running e500: the test kind "tact" created through RTM_NEWACTION on a real
// ROUTE socket, then run by the execution loop over frames: a redirect to simeth sends a
// clone and steals the original, a mirror sends a clone and lets the original go on; both
// clones cross the wire to the peer. The instances are then deleted through RTM_DELACTION.
#include <net/act_api.h>
#include <net/af_netlink.h>
#include <net/pkt_cls.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/varnu/netlink.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/tc_act.h>
#include <varnu/bottom_half.h>
#include <varnu/iov_iter.h>
#include <varnu/module.h>
#include <varnu/rcupdate.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/netdev_path.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "../ktest.h"
#include "act_tact.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

// An action request in a fixed buffer: header, action header, the table with one tact entry.
struct act_request {
    u8 b[256];
    unsigned len = 0;
    unsigned nests[4];
    unsigned depth = 0;

    act_request(u16 type, u16 flags)
    {
        nlmsg_header h{};
        h.msg_type = type;
        h.msg_flags = u16(flags | NLM_F_REQUEST | NLM_F_ACK);
        h.msg_seq = 1;
        put(&h, sizeof(h));
        tcamsg t{};
        put(&t, sizeof(t));
    }
    void put(const void* p, unsigned n)
    {
        memcpy(b + len, p, n);
        len += n;
        while (len % 4)
            b[len++] = 0;
    }
    act_request& attr(u16 type, const void* p, unsigned n)
    {
        nla_header a{u16(4 + n), type};
        put(&a, 4);
        put(p, n);
        return *this;
    }
    act_request& open(u16 type)
    {
        nests[depth++] = len;
        nla_header a{4, u16(type | NLA_F_NESTED)};
        put(&a, 4);
        return *this;
    }
    act_request& close()
    {
        const unsigned at = nests[--depth];
        const u16 n = u16(len - at);
        memcpy(b + at, &n, 2);
        return *this;
    }
};

act_request tact_entry(u16 type, const tact_parms& p)
{
    act_request r(type, 0);
    r.open(TCA_ACT_TAB).open(1).attr(TCA_ACT_KIND, "tact", 5);
    if (type == RTM_NEWACTION)
        r.open(TCA_ACT_OPTIONS).attr(TCA_TACT_PARMS, &p, sizeof(p)).close();
    else
        r.attr(TCA_ACT_INDEX, &p.index, sizeof(p.index));
    r.close().close();
    return r;
}

u8 rx[4096];

// The acknowledgement's error of one request on a fresh ROUTE socket, or 1 when none came.
int request_ack(act_request& r)
{
    socket* so = nullptr;
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NL_PROTO_ROUTE, &so))
        return 1;
    int result = 1;
    nl_address me{AF_NETLINK, 0, 0, 0};
    if (!kernel_bind(so, reinterpret_cast<sockaddr*>(&me), sizeof(me))) {
        memcpy(r.b, &r.len, 4);
        nl_address to{AF_NETLINK, 0, 0, 0};
        msg_header m{};
        m.msg_name = &to;
        m.msg_namelen = sizeof(to);
        kernel_vec v{r.b, r.len};
        if (kernel_sendmsg(so, &m, &v, 1, r.len) == int(r.len)) {
            msg_header in{};
            kernel_vec iv{rx, sizeof(rx)};
            for (int n; (n = kernel_recvmsg(so, &in, &iv, 1, sizeof(rx), MSG_DONTWAIT)) > 0;) {
                for (int at = 0; n - at >= int(sizeof(nlmsg_header));) {
                    auto* h = reinterpret_cast<nlmsg_header*>(rx + at);
                    if (h->msg_len < sizeof(*h) || at + int(h->msg_len) > n)
                        break;
                    if (h->msg_type == NLMSG_ERROR)
                        memcpy(&result, nlmsg_payload(h), sizeof(result));
                    at += int(nlmsg_round(h->msg_len));
                }
            }
        }
    }
    sock_release(so);
    return result;
}

// The kind is registered by the test image's start-up, for these cases and the shell alike.
bool kind_ready()
{
    const tc_action_ops* ops = tcf_ops_find_by_name("tact");
    if (ops)
        module_put(ops->owner);
    return ops != nullptr;
}

skbuff* frame_from(net_device* dev)
{
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return nullptr;
    u8* p = skb_put(skb, 60);
    memset(p, 0, 60);
    memcpy(p, dev->dev_addr, 6);  // to the device itself: the peer's stack drops it quietly
    memcpy(p + 6, dev->dev_addr, 6);
    p[12] = 0x88;
    p[13] = 0xb5;  // a local experimental type no handler takes
    skb->dev = dev;
    skb_reset_mac_header(skb);
    return skb;
}

// Waits (bounded) until the peer of `to` has received `want` more frames than `before`.
bool peer_received(net_device* to, u32 before, u32 want)
{
    simeth_priv* peer = simeth_of(simeth_of(to)->peer);
    for (int i = 0; i < 500 && peer->stats.rx_frames < before + want; i++)
        msleep(1);
    return peer->stats.rx_frames == before + want;
}

void tact_redirects_and_mirrors_to_simeth()
{
    if (!KTEST_EXPECT(kind_ready()))
        return;
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, nullptr, nullptr, 16) == 0))
        return;
    struct row {
        u32 mode;
        int action;
        int want;
    } rows[] = {
        {TACT_MODE_REDIRECT, TC_ACT_PIPE, TC_ACT_STOLEN},
        {TACT_MODE_MIRROR, TC_ACT_PIPE, TC_ACT_PIPE},
        {TACT_MODE_MIRROR, TC_ACT_OK, TC_ACT_OK},
    };
    u32 index = 100;
    for (const row& r : rows) {
        tact_parms p{};
        p.index = ++index;
        p.action = r.action;
        p.mode = r.mode;
        p.ifindex = pair.b->ifindex;
        act_request add = tact_entry(RTM_NEWACTION, p);
        if (!KTEST_EXPECT(request_ack(add) == 0))
            continue;
        tc_action* a = nullptr;
        if (!KTEST_EXPECT(tact_ops.lookup(&init_net, &a, index)))
            continue;
        tc_action* list[TCA_ACT_SLOTS] = {a};
        const u32 rx_before = simeth_of(pair.a)->stats.rx_frames;
        skbuff* skb = frame_from(pair.a);
        if (KTEST_EXPECT(skb != nullptr)) {
            tcf_result res{};
            local_bh_disable();
            rcu_read_lock();
            const int got = tcf_action_exec(skb, list, 1, &res);
            rcu_read_unlock();
            local_bh_enable();
            KTEST_EXPECT(got == r.want);
            // The original is still ours, whole, whatever the code: only a clone went out.
            KTEST_EXPECT(skb->len == 60 && skb->dev == pair.a);
            kfree_skb(skb);
            KTEST_EXPECT(peer_received(pair.b, rx_before, 1));
            KTEST_EXPECT(reinterpret_cast<tcf_tact*>(a)->packets_sent == 1);
            KTEST_EXPECT(a->bstats.packets == 1);
        }
        (void)tcf_action_drop_ref(a, false);
        act_request del = tact_entry(RTM_DELACTION, p);
        KTEST_EXPECT(request_ack(del) == 0);
        KTEST_EXPECT(!tact_ops.lookup(&init_net, &a, index));
    }
    simeth_destroy(&pair);
}

}  // namespace

extern const test_case act_cases[] = {
    {"tact redirects and mirrors to simeth", tact_redirects_and_mirrors_to_simeth},
};
extern const unsigned act_case_count = sizeof(act_cases) / sizeof(act_cases[0]);

}  // namespace varnu::ktest
