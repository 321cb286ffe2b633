// The helpers that reach beside the packet, called directly: tunnel keys and options through
// the shared tunnel route (set, read back, refusals, a received packet's remote end), one
// IPsec state of the security path, the socket's control groups, and the room helper's
// encapsulation (inner headers, outer family, segmentation kinds).
#include "netdev_fixture.h"

#include <net/dst.h>
#include <net/filter_packet.h>
#include <net/filter_prog_types.h>
#include <net/filter_tunnel.h>
#include <net/ip_tunnels.h>
#include <net/sock.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <varnu/bpf.h>
#include <varnu/byteorder.h>
#include <varnu/cgroup.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/kernfs.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/socket.h>

namespace varnu::netdevtest {
namespace {

u64 P(const void* p) { return u64(uintptr_t(p)); }
s64 S(u64 v) { return s64(v); }

class TunnelHelpers : public NetdevTest {
protected:
    skbuff* skb = nullptr;

    void SetUp() override
    {
        NetdevTest::SetUp();
        skb = alloc_skb(256, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve_room(skb, 64);
        memset(skb_put(skb, 40), 0, 40);
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        skb_reset_network_header(skb);
    }
    void TearDown() override
    {
        kfree_skb(skb);
        filter_tunnel_reset_for_test();
        NetdevTest::TearDown();
    }
    u64 ctx() const { return P(skb); }
    // The tunnel information the buffer's route carries now.
    const iptunnel_info_record* info() const { return skb_tunnel_info(skb); }
    u16 tun_flags() const { return be16_to_cpu(tunnel_key(info())->tun_flags); }
};

TEST_F(TunnelHelpers, SetKeyPointsAtTheSharedRouteAndReadsBack)
{
    ASSERT_EQ(bpf_tunnel_metadata_route(), nullptr);
    ASSERT_NE(tc_helper_set(BPF_HELPER_SKB_SET_TUNNEL_KEY, nullptr), nullptr) << "the first ask makes the route";
    ASSERT_NE(bpf_tunnel_metadata_route(), nullptr);
    EXPECT_EQ(lwt_xmit_helper_set(BPF_HELPER_SKB_SET_TUNNEL_OPT, nullptr), bpf_set_tunnel_opt_helper());
    EXPECT_EQ(lwt_out_helper_set(BPF_HELPER_SKB_SET_TUNNEL_KEY, nullptr), nullptr) << "only the transmit tunnel sets keys";

    tunnel_key_record key = {};
    key.tunnel_id = 0x01020304;
    key.remote_ipv4 = 0x0a000002;
    key.tunnel_tos = 0x10;
    key.tunnel_ttl = 33;
    ASSERT_EQ(bpf_skb_set_tunnel_key(ctx(), P(&key), sizeof(key), 0, 0), 0u);
    EXPECT_EQ(&info()->mode, &this_cpu_ptr(bpf_tunnel_metadata_route())->u.tun_info.mode);
    EXPECT_EQ(info()->mode, IP_TUNNEL_INFO_TX);
    EXPECT_EQ(tun_flags(), TUNNEL_FLAG_KEY | TUNNEL_FLAG_CSUM | TUNNEL_FLAG_NOCACHE);
    EXPECT_EQ(tunnel_key(info())->u.ipv4.dst, cpu_to_be32(0x0a000002)) << "the remote end is the destination";
    EXPECT_EQ(be64_to_cpu(tunnel_key(info())->tun_id), 0x01020304u);

    tunnel_key_record got;
    memset(&got, 0xff, sizeof(got));
    ASSERT_EQ(bpf_skb_get_tunnel_key(ctx(), P(&got), sizeof(got), 0, 0), 0u);
    EXPECT_EQ(got.tunnel_id, key.tunnel_id);
    EXPECT_EQ(got.remote_ipv4, key.remote_ipv4);
    EXPECT_EQ(got.tunnel_tos, 0x10);
    EXPECT_EQ(got.tunnel_ttl, 33);
    EXPECT_EQ(got.tunnel_reserved, 0);
    EXPECT_EQ(got.tunnel_label, 0u);
    EXPECT_EQ(got.remote_ipv6[3], 0u) << "the IPv6 tail of an IPv4 key is zeroed";

    // The three flags that shape the transmit flags.
    ASSERT_EQ(bpf_skb_set_tunnel_key(ctx(), P(&key), sizeof(key), TUNNEL_KEY_F_ZERO_CSUM_TX | TUNNEL_KEY_F_DONT_FRAGMENT |
                                                                       TUNNEL_KEY_F_SEQ_NUMBER, 0),
              0u);
    EXPECT_EQ(tun_flags(), TUNNEL_FLAG_KEY | TUNNEL_FLAG_NOCACHE | TUNNEL_FLAG_DONT_FRAGMENT | TUNNEL_FLAG_SEQ);
}

TEST_F(TunnelHelpers, KeySizesFlagsAndFamilies)
{
    ASSERT_NE(bpf_set_tunnel_key_helper(), nullptr);
    u8 raw[TUNNEL_KEY_RECORD_SIZE];
    memset(raw, 0xee, sizeof(raw));
    EXPECT_EQ(S(bpf_skb_get_tunnel_key(ctx(), P(raw), sizeof(raw), 0, 0)), -EINVAL) << "no tunnel route yet";
    for (u8 b : raw)
        ASSERT_EQ(b, 0) << "a failed read leaves the destination zeroed";

    tunnel_key_record key = {};
    key.tunnel_id = 7;
    key.remote_ipv4 = 0xc0a80001;
    const struct {
        const char* what;
        u64 size, flags;
        u16 reserved;
        u32 label;
    } refusals[] = {
        {"unknown flag", 28, 0x10, 0, 0},
        {"size between the prefixes", 12, 0, 0, 0},
        {"reserved word set", 28, 0, 1, 0},
        {"label without IPv6", 28, 0, 0, 5},
        {"the 8-byte prefix has no IPv6 address", 8, TUNNEL_KEY_F_IPV6, 0, 0},
    };
    for (auto& r : refusals) {
        key.tunnel_reserved = r.reserved;
        key.tunnel_label = r.label;
        EXPECT_EQ(S(bpf_skb_set_tunnel_key(ctx(), P(&key), r.size, r.flags, 0)), -EINVAL) << r.what;
        EXPECT_EQ(info(), nullptr) << r.what << ": the route is left alone";
    }
    key.tunnel_reserved = 0;
    key.tunnel_label = 0;

    // The 8-byte prefix sets id and address; the rest is zero.
    key.tunnel_ttl = 9;
    ASSERT_EQ(bpf_skb_set_tunnel_key(ctx(), P(&key), 8, 0, 0), 0u);
    EXPECT_EQ(tunnel_key(info())->ttl, 0) << "zero-extended";
    tunnel_key_record got = {};
    EXPECT_EQ(S(bpf_skb_get_tunnel_key(ctx(), P(&got), 28, TUNNEL_KEY_F_IPV6, 0)), -EPROTO);
    EXPECT_EQ(S(bpf_skb_get_tunnel_key(ctx(), P(&got), 28, 2, 0)), -EINVAL) << "get takes only the IPv6 flag";
    EXPECT_EQ(S(bpf_skb_get_tunnel_key(ctx(), P(&got), 20, 0, 0)), -EINVAL);
    u32 prefix[2] = {};
    ASSERT_EQ(bpf_skb_get_tunnel_key(ctx(), P(prefix), 8, 0, 0), 0u);
    EXPECT_EQ(prefix[0], 7u);
    EXPECT_EQ(prefix[1], 0xc0a80001u);

    // IPv6: the address words go to network order, the label is cut to 20 bits.
    tunnel_key_record v6 = {};
    v6.tunnel_id = 1;
    v6.remote_ipv6[0] = 0x20010db8;
    v6.remote_ipv6[3] = 0x00000001;
    v6.tunnel_label = 0xfff12345;
    ASSERT_EQ(bpf_skb_set_tunnel_key(ctx(), P(&v6), sizeof(v6), TUNNEL_KEY_F_IPV6, 0), 0u);
    EXPECT_EQ(info()->mode, IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6);
    const u8 want_dst[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(memcmp(tunnel_key(info())->u.ipv6.dst, want_dst, 16), 0);
    EXPECT_EQ(S(bpf_skb_get_tunnel_key(ctx(), P(prefix), 8, TUNNEL_KEY_F_IPV6, 0)), -EINVAL)
        << "8 bytes read only IPv4 information";
    ASSERT_EQ(bpf_skb_get_tunnel_key(ctx(), P(&got), sizeof(got), TUNNEL_KEY_F_IPV6, 0), 0u);
    EXPECT_EQ(got.remote_ipv6[0], 0x20010db8u);
    EXPECT_EQ(got.remote_ipv6[3], 1u);
    EXPECT_EQ(got.tunnel_label, 0x12345u);
    tunnel_key_record part;
    memset(&part, 0xaa, sizeof(part));
    ASSERT_EQ(bpf_skb_get_tunnel_key(ctx(), P(&part), 22, TUNNEL_KEY_F_IPV6, 0), 0u);
    EXPECT_EQ(part.tunnel_reserved, 0xaaaa) << "a short read fills only its prefix";
}

TEST_F(TunnelHelpers, ReceivedTunnelInformationReportsItsSource)
{
    // A tunnel device's receive record: not the shared route, not for transmission.
    metadata_entry* md = metadata_dst_alloc(8, METADATA_IP_TUNNEL, GFP_KERNEL);
    ASSERT_NE(md, nullptr);
    ip_tunnel_key* k = tunnel_key(&md->u.tun_info);
    k->tun_id = cpu_to_be64(42);
    k->u.ipv4.src = cpu_to_be32(0x0a000009);
    k->u.ipv4.dst = cpu_to_be32(0x0a000001);
    k->tun_flags = cpu_to_be16(TUNNEL_FLAG_KEY | TUNNEL_FLAG_GENEVE_OPT);
    md->u.tun_info.options_len = 8;
    memcpy(md->options, "optbytes", 8);
    skb->dst_ref = reinterpret_cast<unsigned long>(&md->dst);

    tunnel_key_record got = {};
    ASSERT_EQ(bpf_skb_get_tunnel_key(ctx(), P(&got), sizeof(got), 0, 0), 0u);
    EXPECT_EQ(got.tunnel_id, 42u);
    EXPECT_EQ(got.remote_ipv4, 0x0a000009u) << "the remote end of a received packet is its source";

    u8 opts[12];
    memset(opts, 0xff, sizeof(opts));
    ASSERT_EQ(bpf_skb_get_tunnel_opt(ctx(), P(opts), sizeof(opts), 0, 0), 8u);
    EXPECT_EQ(memcmp(opts, "optbytes", 8), 0);
    EXPECT_EQ(opts[8] | opts[9] | opts[10] | opts[11], 0) << "the rest is zero-filled";
    memset(opts, 0xff, sizeof(opts));
    EXPECT_EQ(S(bpf_skb_get_tunnel_opt(ctx(), P(opts), 4, 0, 0)), -ENOMEM);
    EXPECT_EQ(opts[0] | opts[3], 0) << "zeroed on failure";

    ASSERT_NE(bpf_set_tunnel_opt_helper(), nullptr);
    EXPECT_EQ(S(bpf_skb_set_tunnel_opt(ctx(), P(opts), 4, 0, 0)), -EINVAL)
        << "options are set only on the shared route";
    skb->dst_ref = 0;
    metadata_dst_free(md);
}

TEST_F(TunnelHelpers, OptionsOnTheSharedRoute)
{
    ASSERT_NE(bpf_set_tunnel_opt_helper(), nullptr);
    u8 opts[256];
    for (unsigned i = 0; i < sizeof(opts); i++)
        opts[i] = u8(i + 1);
    EXPECT_EQ(S(bpf_skb_set_tunnel_opt(ctx(), P(opts), 8, 0, 0)), -EINVAL) << "no key set yet";
    tunnel_key_record key = {};
    ASSERT_EQ(bpf_skb_set_tunnel_key(ctx(), P(&key), sizeof(key), 0, 0), 0u);
    u8 out[16];
    EXPECT_EQ(S(bpf_skb_get_tunnel_opt(ctx(), P(out), sizeof(out), 0, 0)), -ENOENT) << "no option flag";
    EXPECT_EQ(S(bpf_skb_set_tunnel_opt(ctx(), P(opts), 6, 0, 0)), -EINVAL) << "not a multiple of 4";
    EXPECT_EQ(S(bpf_skb_set_tunnel_opt(ctx(), P(opts), 256, 0, 0)), -ENOMEM);
    ASSERT_EQ(bpf_skb_set_tunnel_opt(ctx(), P(opts), 8, 0, 0), 0u);
    EXPECT_EQ(tun_flags() & TUNNEL_FLAGS_OPTIONS, TUNNEL_FLAGS_OPTIONS);
    ASSERT_EQ(bpf_skb_get_tunnel_opt(ctx(), P(out), sizeof(out), 0, 0), 8u);
    EXPECT_EQ(memcmp(out, opts, 8), 0);
    // A new key starts without options.
    ASSERT_EQ(bpf_skb_set_tunnel_key(ctx(), P(&key), sizeof(key), 0, 0), 0u);
    EXPECT_EQ(info()->options_len, 0);
    EXPECT_EQ(S(bpf_skb_get_tunnel_opt(ctx(), P(out), sizeof(out), 0, 0)), -ENOENT);
}

TEST_F(TunnelHelpers, XfrmStateOfTheSecurityPath)
{
    xfrm_state* states[2];
    for (auto*& x : states) {
        x = static_cast<xfrm_state*>(kzalloc(sizeof(xfrm_state), GFP_KERNEL));
        ASSERT_NE(x, nullptr);
    }
    states[0]->props.reqid = 5;
    states[0]->props.family = AF_INET;
    states[0]->id.spi = cpu_to_be32(0x1000);
    states[0]->id.daddr.a4 = cpu_to_be32(0x0a000002);
    states[1]->props.reqid = 6;
    states[1]->props.family = AF_INET6;
    states[1]->id.spi = cpu_to_be32(0x2000);
    for (unsigned i = 0; i < 16; i++)
        states[1]->id.daddr.bytes[i] = u8(0xf0 + i);

    xfrm_state_record rec;
    memset(&rec, 0xff, sizeof(rec));
    EXPECT_EQ(S(bpf_skb_get_xfrm_state(ctx(), 0, P(&rec), sizeof(rec), 0)), -EINVAL) << "no security path";
    EXPECT_EQ(rec.reqid, 0u);
    auto* sp = static_cast<xfrm_security_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
    ASSERT_NE(sp, nullptr);
    sp->xvec[0] = states[0];
    sp->xvec[1] = states[1];
    sp->len = 2;

    const struct {
        const char* what;
        u64 index, size, flags;
    } refusals[] = {{"index past the path", 2, 28, 0}, {"size", 24, 24, 0}, {"flags", 0, 28, 1}};
    for (auto& r : refusals) {
        memset(&rec, 0xff, sizeof(rec));
        EXPECT_EQ(S(bpf_skb_get_xfrm_state(ctx(), r.index, P(&rec), r.size, r.flags)), -EINVAL) << r.what;
        EXPECT_EQ(rec.spi, 0u) << r.what;
    }
    ASSERT_EQ(bpf_skb_get_xfrm_state(ctx(), 0, P(&rec), sizeof(rec), 0), 0u);
    EXPECT_EQ(rec.reqid, 5u);
    EXPECT_EQ(rec.spi, cpu_to_be32(0x1000)) << "as the packet carries it";
    EXPECT_EQ(rec.family, AF_INET);
    EXPECT_EQ(rec.remote_ipv4, cpu_to_be32(0x0a000002));
    ASSERT_EQ(bpf_skb_get_xfrm_state(ctx(), 1, P(&rec), sizeof(rec), 0), 0u);
    EXPECT_EQ(rec.family, AF_INET6);
    EXPECT_EQ(memcmp(rec.remote_ipv6, states[1]->id.daddr.bytes, 16), 0);

    sp->len = 0;  // the states are this case's, not counted references
    for (auto* x : states)
        kfree(x);
}

// Three groups in a line (root, a, a/b) and one beside them, as the hierarchy would link them.
struct group_line {
    static constexpr int N = 4;
    cgroup* g[N] = {};
    kernfs_node* kn[N] = {};

    group_line()
    {
        const int levels[N] = {0, 1, 2, 1};
        const int parents[N] = {-1, 0, 1, 0};
        for (int i = 0; i < N; i++) {
            g[i] = static_cast<cgroup*>(kzalloc(sizeof(cgroup) + 2 * sizeof(int), GFP_KERNEL));
            g[i]->id = i + 1;
            g[i]->level = levels[i];
            g[i]->self.cgroup = g[i];
            kn[i] = static_cast<kernfs_node*>(kzalloc(sizeof(kernfs_node), GFP_KERNEL));
            kn[i]->ino = u32(100 + i);
            kn[i]->generation = 1;
            g[i]->kn = kn[i];
        }
        for (int i = 0; i < N; i++) {
            g[i]->root = g[0]->root;
            if (parents[i] >= 0)
                g[i]->self.parent = &g[parents[i]]->self;
            for (cgroup* c = g[i]; c; c = cgroup_parent(c))
                g[i]->ancestor_ids[c->level] = c->id;
        }
    }
    ~group_line()
    {
        for (int i = 0; i < N; i++) {
            kfree(g[i]);
            kfree(kn[i]);
        }
    }
    u64 id(int i) const { return kernfs_node_id(kn[i]); }
};

TEST_F(TunnelHelpers, ControlGroupsOfTheFullSocket)
{
    group_line groups;
    auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
    ASSERT_NE(sk, nullptr);
    auto* array = static_cast<bpf_array*>(kzalloc(sizeof(bpf_array) + 4 * sizeof(void*), GFP_KERNEL));
    ASSERT_NE(array, nullptr);
    array->map.max_entries = 4;
    array->ptrs[0] = groups.g[1];
    array->ptrs[1] = groups.g[3];
    array->ptrs[3] = groups.g[2];
    const u64 map = P(&array->map);

    EXPECT_EQ(bpf_skb_cgroup_id(ctx(), 0, 0, 0, 0), 0u) << "no socket";
    EXPECT_EQ(S(bpf_skb_under_cgroup(ctx(), map, 0, 0, 0)), -ENOENT);

    sk->sk_cgrp_data = u64(uintptr_t(groups.g[2]));
    skb->sk = sk;
    EXPECT_EQ(bpf_skb_cgroup_id(ctx(), 0, 0, 0, 0), groups.id(2));
    const struct {
        u64 level, want;
    } ancestors[] = {{0, groups.id(0)}, {1, groups.id(1)}, {2, groups.id(2)}, {3, 0}, {~0ull, 0}};
    for (auto& a : ancestors)
        EXPECT_EQ(bpf_skb_ancestor_cgroup_id(ctx(), a.level, 0, 0, 0), a.want) << "level " << a.level;

    const struct {
        u64 index;
        s64 want;
    } under[] = {{0, 1}, {1, 0}, {3, 1}, {2, -EAGAIN}, {4, -E2BIG}};
    for (auto& u : under)
        EXPECT_EQ(S(bpf_skb_under_cgroup(ctx(), map, u.index, 0, 0)), u.want) << "slot " << u.index;

    sk->sk_state = TCP_TIME_WAIT;
    EXPECT_EQ(bpf_skb_cgroup_id(ctx(), 0, 0, 0, 0), 0u) << "only a full socket has a group";
    EXPECT_EQ(S(bpf_skb_under_cgroup(ctx(), map, 0, 0, 0)), -ENOENT);
    skb->sk = nullptr;
    kfree(array);
    kfree(sk);
}

// ---- room with encapsulation ----

class RoomEncap : public NetdevTest {
protected:
    skbuff* skb = nullptr;
    static constexpr u32 ETH = 14, IP4 = 20, UDP = 8, PAYLOAD = 16;

    void SetUp() override
    {
        NetdevTest::SetUp();
        skb = alloc_skb(512, GFP_KERNEL);
        ASSERT_NE(skb, nullptr);
        skb_reserve_room(skb, 64);
        u8* p = skb_put(skb, ETH + IP4 + UDP + PAYLOAD);
        for (u32 i = 0; i < skb->len; i++)
            p[i] = u8(0x80 + i);
        p[12] = 0x08;
        p[13] = 0x00;
        p[ETH] = 0x45;
        skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV4);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, int(ETH));
        skb_set_transport_header(skb, int(ETH + IP4));
        skb->link_hdr_len = ETH;
    }
    void TearDown() override
    {
        kfree_skb(skb);
        NetdevTest::TearDown();
    }
    u64 ctx() const { return P(skb); }
    int rel(u16 head_off) const { return int(skb->head + head_off - skb->data); }
};

TEST_F(RoomEncap, Refusals)
{
    const struct {
        const char* what;
        s64 diff;
        u64 flags;
        s64 want;
    } refusals[] = {
        {"both outer families", 28, ADJ_ROOM_ENCAP_L3_IPV4 | ADJ_ROOM_ENCAP_L3_IPV6, -EINVAL},
        {"both GRE and UDP", 28, ADJ_ROOM_ENCAP_L3_IPV4 | ADJ_ROOM_ENCAP_L4_GRE | ADJ_ROOM_ENCAP_L4_UDP, -EINVAL},
        {"inner link header longer than the room", 8, ADJ_ROOM_ENCAP_L3_IPV4 | ADJ_ROOM_ENCAP_L2(9), -EINVAL},
        {"shrinking cannot encapsulate", -8, ADJ_ROOM_ENCAP_L3_IPV4, -EINVAL},
        {"an unknown flag", 8, 1ull << 5, -EINVAL},
    };
    for (auto& r : refusals) {
        EXPECT_EQ(S(bpf_skb_adjust_room(ctx(), u64(r.diff), ADJ_ROOM_MAC, r.flags, 0)), r.want) << r.what;
        EXPECT_EQ(skb->len, ETH + IP4 + UDP + PAYLOAD) << r.what;
        EXPECT_EQ(skb->hdr.encapsulated, 0) << r.what;
    }
    skb->hdr.encapsulated = 1;
    EXPECT_EQ(S(bpf_skb_adjust_room(ctx(), 20, ADJ_ROOM_MAC, ADJ_ROOM_ENCAP_L3_IPV4, 0)), -EALREADY);
    skb->hdr.encapsulated = 0;
}

TEST_F(RoomEncap, UdpTunnelHeadersAndSegmentation)
{
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = GSO_TCPV4;
    skb_shinfo(skb)->gso_segs = 3;
    const u32 room = IP4 + UDP;
    ASSERT_EQ(bpf_skb_adjust_room(ctx(), room, ADJ_ROOM_MAC, ADJ_ROOM_ENCAP_L3_IPV4 | ADJ_ROOM_ENCAP_L4_UDP, 0), 0u);
    EXPECT_EQ(skb->len, ETH + room + IP4 + UDP + PAYLOAD);
    EXPECT_EQ(skb->data[0], 0x80) << "the link header moved to the front";
    EXPECT_EQ(skb->data[12], 0x08);
    for (u32 i = ETH; i < ETH + room; i++)
        ASSERT_EQ(skb->data[i], 0) << "zeroed room at " << i;
    EXPECT_EQ(skb->data[ETH + room], 0x45) << "the old IP header follows the room";

    EXPECT_EQ(skb->hdr.encapsulated, 1);
    EXPECT_EQ(rel(skb->hdr.net_off), int(ETH)) << "the outer IP header starts the room";
    EXPECT_EQ(rel(skb->hdr.trans_off), int(ETH + IP4)) << "the outer UDP header follows it";
    EXPECT_EQ(rel(skb->hdr.inner_net_off), int(ETH + room));
    EXPECT_EQ(rel(skb->hdr.inner_mac_off), int(ETH + room)) << "no inner link header";
    EXPECT_EQ(rel(skb->hdr.inner_trans_off), int(ETH + room + IP4));
    EXPECT_EQ(skb->hdr.inner_proto, cpu_to_be16(ETH_TYPE_IPV4));
    EXPECT_EQ(skb->hdr.proto, cpu_to_be16(ETH_TYPE_IPV4));
    EXPECT_EQ(skb_shinfo(skb)->gso_type, GSO_TCPV4 | GSO_UNTRUSTED | u32(DEV_FEAT_GSO_UDP_TUNNEL >> 16));
    EXPECT_EQ(skb_shinfo(skb)->gso_size, 1000 - room) << "segments shrink by the room";
    EXPECT_EQ(skb_shinfo(skb)->gso_segs, 0);
    u8* end = nullptr;
    memcpy(&end, skb->control + BPF_SKB_CB_DATA_END_AT, sizeof(end));
    EXPECT_EQ(end, skb->data + skb->len);
}

TEST_F(RoomEncap, OuterFamilyAndInnerLinkHeader)
{
    // An IPv6 outer header around the IPv4 packet, with a 14-byte inner link header, keeping
    // the segment size.
    skb_shinfo(skb)->gso_size = 1000;
    skb_shinfo(skb)->gso_type = GSO_TCPV4;
    const u32 room = 40 + ETH;
    ASSERT_EQ(bpf_skb_adjust_room(ctx(), room, ADJ_ROOM_MAC,
                                  ADJ_ROOM_ENCAP_L3_IPV6 | ADJ_ROOM_ENCAP_L2(ETH) | ADJ_ROOM_FIXED_GSO, 0),
              0u);
    EXPECT_EQ(skb->hdr.proto, cpu_to_be16(ETH_TYPE_IPV6)) << "the buffer now carries the outer family";
    EXPECT_EQ(rel(skb->hdr.trans_off), int(ETH + 40));
    EXPECT_EQ(rel(skb->hdr.inner_net_off), int(ETH + room));
    EXPECT_EQ(rel(skb->hdr.inner_mac_off), int(ETH + room - ETH));
    EXPECT_EQ(skb_shinfo(skb)->gso_type, GSO_TCPV4 | GSO_UNTRUSTED | GSO_IPXIP6);
    EXPECT_EQ(skb_shinfo(skb)->gso_size, 1000);
    EXPECT_EQ(S(bpf_skb_adjust_room(ctx(), 20, ADJ_ROOM_MAC, ADJ_ROOM_ENCAP_L3_IPV4, 0)), -EALREADY);
}

}  // namespace
}  // namespace varnu::netdevtest
