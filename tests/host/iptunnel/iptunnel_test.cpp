// The tunnel core's services (reply metadata, header strip, offload preparation, protocol
// parsing, route encapsulations) and GRE's aggregation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>
#include <net/dst.h>
#include <net/ip_tunnels.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/protocol.h>
#include <varnu/byteorder.h>
#include <varnu/if_ether.h>
#include <varnu/napi.h>
#include <varnu/rcupdate.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

constexpr u16 INNER_TYPE = 0x88b5;  // a local experimental EtherType
int inner_receives;
int inner_completes;
int inner_complete_offset;

skbuff* inner_receive(list_head*, skbuff*)
{
    inner_receives++;
    return nullptr;
}
int inner_complete(skbuff*, int nhoff)
{
    inner_completes++;
    inner_complete_offset = nhoff;
    return 0;
}

class TunnelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host::alloc_fail_after = -1;
        alignas(4096) static char percpu_unit[8 * 4096];
        percpu_test_setup(percpu_unit);
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        live_before = host::alloc_live;
        inner_receives = inner_completes = 0;
        inner_complete_offset = -1;
        inner = protocol_offload{};
        inner.type = cpu_to_be16(INNER_TYPE);
        inner.gro_receive = inner_receive;
        inner.gro_complete = inner_complete;
        dev_add_offload(&inner);
        list_init(&held);
    }
    void TearDown() override
    {
        dev_remove_offload(&inner);
        while (!list_empty(&held)) {
            skbuff* p = skb_of_list_link(held.next);
            list_unlink(held.next);
            kfree_skb(p);
        }
        rcu_barrier();
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "heap objects leaked";
        EXPECT_EQ(host::pages_live(), 0) << "pages leaked";
    }
    skbuff* buffer(const std::vector<u8>& bytes)
    {
        skbuff* skb = alloc_skb(unsigned(bytes.size()) + 64, GFP_KERNEL);
        skb_reserve_room(skb, 32);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        memset(skb->control, 0, sizeof(skb->control));
        skb_reset_network_header(skb);
        return skb;
    }
    // A GRE header (flags, the inner type, a key when flagged) and 40 payload bytes.
    std::vector<u8> gre(u16 flags, u32 key = 0)
    {
        std::vector<u8> b(4);
        put_unaligned_be16(flags, &b[0]);
        put_unaligned_be16(INNER_TYPE, &b[2]);
        if (flags & 0x2000) {
            b.resize(8);
            put_unaligned_be32(key, &b[4]);
        }
        b.resize(b.size() + 40, 0xab);
        return b;
    }
    protocol_offload inner{};
    list_head held{};
    long live_before = 0;
};

TEST_F(TunnelTest, ReplyMetadataSwapsTheSourceAndRefusesTransmitMode)
{
    metadata_entry* tx = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    tx->u.tun_info.mode = IP_TUNNEL_INFO_TX;
    EXPECT_EQ(iptunnel_metadata_reply(tx, GFP_KERNEL), nullptr);
    EXPECT_EQ(iptunnel_metadata_reply(nullptr, GFP_KERNEL), nullptr);

    metadata_entry* rx6 = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    ip_tunnel_key* k = tunnel_key(&rx6->u.tun_info);
    rx6->u.tun_info.mode = IP_TUNNEL_INFO_IPV6;
    k->tun_id = 0x1122334455667788ull;
    k->tun_flags = 0x0400;
    for (int i = 0; i < 16; i++)
        k->u.ipv6.src[i] = u8(0x20 + i);
    metadata_entry* reply = iptunnel_metadata_reply(rx6, GFP_KERNEL);
    ASSERT_NE(reply, nullptr);
    const ip_tunnel_key* rk = tunnel_key(&reply->u.tun_info);
    EXPECT_EQ(reply->u.tun_info.mode, IP_TUNNEL_INFO_IPV6 | IP_TUNNEL_INFO_TX);
    EXPECT_EQ(rk->tun_id, k->tun_id);
    EXPECT_EQ(rk->tun_flags, k->tun_flags);
    EXPECT_EQ(memcmp(rk->u.ipv6.dst, k->u.ipv6.src, 16), 0);

    metadata_entry* rx4 = metadata_dst_alloc(0, METADATA_IP_TUNNEL, GFP_KERNEL);
    tunnel_key(&rx4->u.tun_info)->u.ipv4.src = 0x01020304;
    metadata_entry* reply4 = iptunnel_metadata_reply(rx4, GFP_KERNEL);
    ASSERT_NE(reply4, nullptr);
    EXPECT_EQ(tunnel_key(&reply4->u.tun_info)->u.ipv4.dst, 0x01020304u);
    EXPECT_EQ(reply4->u.tun_info.mode, IP_TUNNEL_INFO_TX);

    for (metadata_entry* md : {tx, rx6, reply, rx4, reply4})
        metadata_dst_free(md);
}

TEST_F(TunnelTest, PullHeaderSetsTheInnerProtocol)
{
    struct row {
        const char* what;
        u16 inner_proto;
        bool raw;
        u16 eth_type;
        u16 expect;
    };
    const row rows[] = {
        {"bridged frame with an EtherType", ETH_TYPE_TEB, false, ETH_TYPE_IPV4, ETH_TYPE_IPV4},
        {"bridged frame with a length", ETH_TYPE_TEB, false, 0x05dc, ETH_TYPE_8022},
        {"raw protocol keeps the given type", ETH_TYPE_TEB, true, ETH_TYPE_IPV4, ETH_TYPE_TEB},
        {"plain inner protocol", ETH_TYPE_IPV6, false, 0, ETH_TYPE_IPV6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<u8> b(8 + 14 + 20, 0);
        put_unaligned_be16(r.eth_type, &b[8 + 12]);
        skbuff* skb = buffer(b);
        skb->hdr.encapsulated = 1;
        skb->hdr.hash = 77;
        EXPECT_EQ(__iptunnel_pull_header(skb, 8, cpu_to_be16(r.inner_proto), r.raw, false), 0);
        EXPECT_EQ(be16_to_cpu(skb->hdr.proto), r.expect);
        EXPECT_EQ(skb->len, 34u);
        EXPECT_EQ(skb->hdr.encapsulated, 0);
        EXPECT_EQ(skb->hdr.hash, 0u) << "a non-layer-4 hash is cleared";
        kfree_skb(skb);
    }
    skbuff* short_skb = buffer(std::vector<u8>(6, 0));
    EXPECT_EQ(__iptunnel_pull_header(short_skb, 8, cpu_to_be16(ETH_TYPE_IPV4), false, false), -ENOMEM);
    kfree_skb(short_skb);
    skbuff* no_eth = buffer(std::vector<u8>(8 + 10, 0));
    EXPECT_EQ(__iptunnel_pull_header(no_eth, 8, cpu_to_be16(ETH_TYPE_TEB), false, false), -ENOMEM);
    kfree_skb(no_eth);
}

TEST_F(TunnelTest, ParseProtocolNeedsAWholeHeader)
{
    std::vector<u8> v4(20, 0);
    v4[0] = 0x45;
    std::vector<u8> v6(30, 0);
    v6[0] = 0x60;
    std::vector<u8> v6_whole(40, 0);
    v6_whole[0] = 0x60;
    skbuff* a = buffer(v4);
    skbuff* b = buffer(v6);
    skbuff* c = buffer(v6_whole);
    EXPECT_EQ(be16_to_cpu(ip_tunnel_parse_protocol(a)), ETH_TYPE_IPV4);
    EXPECT_EQ(ip_tunnel_parse_protocol(b), 0) << "30 bytes cannot hold an IPv6 header";
    EXPECT_EQ(be16_to_cpu(ip_tunnel_parse_protocol(c)), ETH_TYPE_IPV6);
    for (skbuff* s : {a, b, c})
        kfree_skb(s);
}

TEST_F(TunnelTest, HandleOffloadsMarksOrDropsTheEncapsulation)
{
    skbuff* plain = buffer(std::vector<u8>(60, 0));
    plain->hdr.ip_summed = CSUM_COMPLETE;
    EXPECT_EQ(iptunnel_handle_offloads(plain, 0x40), 0);
    EXPECT_EQ(plain->hdr.ip_summed, CSUM_NONE);
    EXPECT_EQ(plain->hdr.encapsulated, 0);
    kfree_skb(plain);

    skbuff* gso = buffer(std::vector<u8>(60, 0));
    skb_shinfo(gso)->gso_size = 20;
    skb_shinfo(gso)->gso_type = GSO_TCPV4;
    EXPECT_EQ(iptunnel_handle_offloads(gso, 0x40), 0);
    EXPECT_EQ(gso->hdr.encapsulated, 1);
    EXPECT_EQ(gso->hdr.inner_net_off, gso->hdr.net_off);
    EXPECT_EQ(skb_shinfo(gso)->gso_type, GSO_TCPV4 | 0x40);
    kfree_skb(gso);
}

TEST_F(TunnelTest, RouteEncapsulationsRoundTrip)
{
    ip_tunnel_core_init();
    for (bool v6 : {false, true}) {
        SCOPED_TRACE(v6 ? "IPv6 type" : "IPv4 type");
        u16 type = v6 ? LWTUNNEL_ENCAP_IP6 : LWTUNNEL_ENCAP_IP;
        // The nested encapsulation as a route request carries it.
        skbuff* req = alloc_skb(512, GFP_KERNEL);
        nla_header* nest = nla_nest_open(req, 22);
        u64 id = 0x0102030405060708ull;
        u8 addr[16];
        for (int i = 0; i < 16; i++)
            addr[i] = u8(i + 1);
        ASSERT_EQ(nla_put_64bit(req, 1, 8, &id, 7), 0);
        ASSERT_EQ(nla_put(req, 2, v6 ? 16 : 4, addr), 0);
        ASSERT_EQ(nla_put_byte(req, 4, 9), 0);
        ASSERT_EQ(nla_put_byte(req, 5, 0x10), 0);
        ASSERT_EQ(nla_put_half(req, 6, 0x0400), 0);
        nla_nest_close(req, nest);

        lwtunnel_state* ts = nullptr;
        ASSERT_EQ(lwtunnel_build_state(type, nest, 2, nullptr, &ts, nullptr), 0);
        ASSERT_NE(ts, nullptr);
        atomic_set(&ts->refcnt, 1);
        const iptunnel_info_record* info = reinterpret_cast<const iptunnel_info_record*>(ts->data);
        EXPECT_EQ(info->mode, v6 ? 0x3 : 0x1);
        EXPECT_EQ(tunnel_key(info)->tun_id, id);
        EXPECT_EQ(tunnel_key(info)->ttl, 9);
        EXPECT_EQ(tunnel_key(info)->tos, 0x10);
        EXPECT_EQ(lwtunnel_get_encap_size(ts), v6 ? 76 + 4 : 52 + 4) << "the nest header and the attributes";

        lwtunnel_state* same = nullptr;
        ASSERT_EQ(lwtunnel_build_state(type, nest, 2, nullptr, &same, nullptr), 0);
        atomic_set(&same->refcnt, 1);
        EXPECT_EQ(lwtunnel_cmp_encap(ts, same), 0);

        // Refilled into a reply, the attributes parse back to the same state.
        skbuff* out = alloc_skb(512, GFP_KERNEL);
        ASSERT_EQ(lwtunnel_fill_encap(out, ts, 22, 21), 0);
        auto* back = reinterpret_cast<nla_header*>(out->data);
        EXPECT_EQ(nla_type_of(back), 22);
        lwtunnel_state* again = nullptr;
        ASSERT_EQ(lwtunnel_build_state(type, back, 2, nullptr, &again, nullptr), 0);
        atomic_set(&again->refcnt, 1);
        EXPECT_EQ(lwtunnel_cmp_encap(ts, again), 0);

        lwtstate_put(ts);
        lwtstate_put(same);
        lwtstate_put(again);
        kfree_skb(req);
        kfree_skb(out);
    }
}

TEST_F(TunnelTest, GreAggregationRules)
{
    skbuff* keyed = buffer(gre(0x2000, 5));
    gro_cb(keyed)->same_flow = 1;
    list_push_back(skb_list_link(keyed), &held);
    skbuff* other_key = buffer(gre(0x2000, 6));
    gro_cb(other_key)->same_flow = 1;
    list_push_back(skb_list_link(other_key), &held);

    skbuff* skb = buffer(gre(0x2000, 5));
    EXPECT_EQ(gre_offload_gro_receive(&held, skb), nullptr);
    EXPECT_EQ(inner_receives, 1);
    EXPECT_EQ(gro_cb(skb)->flush, 0);
    EXPECT_EQ(skb_gro_offset(skb), 8);
    EXPECT_EQ(gro_cb(keyed)->same_flow, 1);
    EXPECT_EQ(gro_cb(other_key)->same_flow, 0) << "another key is another flow";
    kfree_skb(skb);

    struct row {
        const char* what;
        u16 flags;
        bool outer_seen;
    };
    const row refused[] = {
        {"sequence numbers", 0x1000, false},
        {"routing", 0x4000, false},
        {"a version", 0x0001, false},
        {"a second encapsulation", 0x0000, true},
    };
    for (const row& r : refused) {
        SCOPED_TRACE(r.what);
        skbuff* s = buffer(gre(r.flags));
        gro_cb(s)->encap_seen = r.outer_seen;
        EXPECT_EQ(gre_offload_gro_receive(&held, s), nullptr);
        EXPECT_NE(gro_cb(s)->flush, 0);
        kfree_skb(s);
    }
    EXPECT_EQ(inner_receives, 1) << "none of them reached the inner protocol";

    skbuff* done = buffer(gre(0x2000, 5));
    EXPECT_EQ(gre_offload_gro_complete(done, 0), 0);
    EXPECT_EQ(inner_complete_offset, 8);
    EXPECT_EQ(done->hdr.encapsulated, 1);
    EXPECT_EQ(skb_shinfo(done)->gso_type, 0x40u);
    kfree_skb(done);
}

}  // namespace
}  // namespace varnu
