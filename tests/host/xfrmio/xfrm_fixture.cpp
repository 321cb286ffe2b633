#include "xfrm_fixture.h"

#include <host_hooks.h>
#include <net/inetpeer.h>
#include <varnu/checksum.h>

namespace varnu::xfrmtest {

family_log flog;

namespace {

int input_callback(skbuff*, u8 protocol, int err)
{
    flog.callbacks.emplace_back(protocol, err);
    return 0;
}

// The outer header's fields, as the IPv4 receive glue records them for the mode step.
int extract_input4(xfrm_state*, skbuff* skb)
{
    flog.extract_inputs++;
    const ipv4_hdr* iph = ip_hdr(skb);
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    m->id = iph->id;
    m->frag_off = iph->frag_off;
    m->ihl = u8(iph->ihl() * 4);
    m->tos = iph->tos;
    m->ttl = iph->ttl;
    m->optlen = u8(iph->ihl() * 4 - IPV4_HDR_LEN);
    return 0;
}

// The inner header's fields, as the IPv4 output glue records them.
int extract_output4(xfrm_state*, skbuff* skb)
{
    flog.extract_outputs++;
    const ipv4_hdr* iph = ip_hdr(skb);
    xfrm_mode_skb_cb* m = XFRM_MODE_SKB_CB(skb);
    m->id = iph->id;
    m->frag_off = iph->frag_off;
    m->ihl = u8(iph->ihl() * 4);
    m->tos = iph->tos;
    m->ttl = iph->ttl;
    m->protocol = iph->protocol;
    m->optlen = u8(iph->ihl() * 4 - IPV4_HDR_LEN);
    return 0;
}

// As the IPv4 glue: the packet is the family's now, except on the offload GRO path, where the
// caller still hands it to the GRO cells.
int transport_finish4(skbuff* skb, int async)
{
    ip_hdr(skb)->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
    flog.finish_async.push_back(async);
    xfrm_offload* xo = xfrm_offload_of(skb);
    if (!xo || !(xo->flags & XFRM_GRO))
        flog.finished.push_back(skb);
    return 0;
}

}  // namespace

void XfrmTest::SetUp()
{
    // The IPsec device and its cells stay for the whole run, as at boot.
    ASSERT_EQ(ipsec_input_init(), 0);
    static bool idents_ready = ip_idents_alloc() == 0;  // tunnel headers draw identifications
    ASSERT_TRUE(idents_ready);
    // The work queues that collect dead associations, and the namespace's association and policy
    // tables.
    static bool database_ready = [] {
        workqueue_host_setup();
        return xfrm_state_init(&init_net) == 0 && xfrm_policy_net_tables_init(&init_net) == 0;
    }();
    ASSERT_TRUE(database_ready);
    NetpathTest::SetUp();
    flog = {};
    d0.dev.namespace_ = &init_net;
    d0.dev.ref_count = &dev_refs;
    atomic_set(&rt.dst.refcnt, 1);
    rt.dst.netdev = &d0.dev;

    afinfo4.family = AF_INET;
    afinfo4.proto = IPPROTO_IPIP;
    afinfo4.extract_input = extract_input4;
    afinfo4.extract_output = extract_output4;
    afinfo4.transport_finish = transport_finish4;
    ASSERT_EQ(xfrm_state_register_afinfo(&afinfo4), 0);
    input4.family = AF_INET;
    input4.callback = input_callback;
    ASSERT_EQ(xfrm_input_register_afinfo(&input4), 0);
    xfrm_null_reset();
    ASSERT_EQ(xfrm_register_type(&xfrm_null_type, AF_INET), 0);
}

void XfrmTest::TearDown()
{
    xfrm_null_reset();
    for (xfrm_state* x : states) {
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
    for (skbuff* s : flog.finished)
        kfree_skb(s);
    flog = {};
    // Dead associations are destroyed by the database's collector after a grace period.
    rcu_barrier();
    xfrm_flush_gc();
    workqueue_host_run_pending();
    rcu_barrier();
    xfrm_unregister_type(&xfrm_null_type, AF_INET);
    xfrm_input_unregister_afinfo(&input4);
    xfrm_state_unregister_afinfo(&afinfo4);
    EXPECT_EQ(dev_refs, 0);  // every device reference taken for a transform was given back
    NetpathTest::TearDown();
}

xfrm_state* XfrmTest::add_state(u32 spi, u8 mode, u32 daddr, u32 saddr, u16 sel_family)
{
    xfrm_state* x = xfrm_state_alloc(&init_net);
    EXPECT_NE(x, nullptr);
    x->id.daddr.a4 = daddr;
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.family = AF_INET;
    x->props.mode = mode;
    x->props.saddr.a4 = saddr;
    x->props.replay_window = 32;
    x->selector.family = sel_family;
    EXPECT_EQ(xfrm_init_state(x), 0);
    EXPECT_EQ(xfrm_state_add(x), 0);
    states.push_back(x);
    return x;
}

std::vector<u8> XfrmTest::ipv4(u8 proto, u32 saddr, u32 daddr, unsigned len, u8 tos)
{
    std::vector<u8> h(IPV4_HDR_LEN, 0);
    auto* iph = reinterpret_cast<ipv4_hdr*>(h.data());
    iph->ver_ihl = 0x45;
    iph->tos = tos;
    iph->tot_len = cpu_to_be16(u16(len));
    iph->ttl = 64;
    iph->protocol = proto;
    iph->saddr = saddr;
    iph->daddr = daddr;
    ip_send_check(h.data());
    return h;
}

std::vector<u8> XfrmTest::null_wrap(u32 spi, u32 seq, u8 next, const std::vector<u8>& inner)
{
    std::vector<u8> out(XFRM_NULL_HDR_LEN);
    put_unaligned_be32(spi, out.data());
    put_unaligned_be32(seq, out.data() + 4);
    out.insert(out.end(), inner.begin(), inner.end());
    out.push_back(0);
    out.push_back(next);
    return out;
}

skbuff* XfrmTest::esp_packet(u32 spi, u32 seq, u8 next, const std::vector<u8>& payload, u32 daddr, u8 outer_tos)
{
    std::vector<u8> body = null_wrap(spi, seq, next, payload);
    std::vector<u8> outer = ipv4(IPPROTO_ESP, HOST_A, daddr, unsigned(IPV4_HDR_LEN + body.size()), outer_tos);
    skbuff* skb = alloc_skb(unsigned(128 + outer.size() + body.size() + 64), GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve_room(skb, 128);
    memcpy(skb_put(skb, unsigned(outer.size())), outer.data(), outer.size());
    memcpy(skb_put(skb, unsigned(body.size())), body.data(), body.size());
    skb_reset_network_header(skb);
    skb_pull(skb, IPV4_HDR_LEN);
    skb_reset_transport_header(skb);
    skb->dev = &d0.dev;
    skb->hdr.proto = cpu_to_be16(ETH_P_IPV4);
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt.dst) | 1ul;
    xfrm_input_cb* cb = XFRM_INPUT_CB(skb);
    cb->tunnel = XFRM_TUNNEL_NONE;
    cb->family = AF_INET;
    cb->daddroff = offsetof(ipv4_hdr, daddr);
    return skb;
}

}  // namespace varnu::xfrmtest
