// IPv6 packet-path fixture: the route code's fixture (so that the ICMPv6 errors a case causes
// look for a route and find none) with its leak check, one unregistered
// Ethernet device (and a second for cases about interfaces) in the initial namespace with
// the namespace's IPv6 and ICMPv6 counters in blocks of the case's own (no ICMPv6 type rate
// limited) and the namespace's extension
// header limits at their defaults, and packets built byte by byte: a fixed header, a chain
// of extension headers, a payload of pattern bytes, handed over as the receive path holds
// them (data and transport header at the header a handler is to process).
#pragma once

#include "../ipv6fib/fib6_fixture.h"
#include "../netpath/netpath_fixture.h"

#include <climits>
#include <initializer_list>
#include <vector>

#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <host_hooks.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_frag.h>
#include <net/flow_dissector.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <varnu/timer.h>

namespace varnu::ipv6pathtest {

using nettest::bare_dev;
using octets = std::vector<u8>;

inline octets cat(std::initializer_list<octets> parts)
{
    octets out;
    for (const octets& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// 2001:db8::<last> and fe80::<last>.
inline in6_addr global(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0x20, a.s6_addr[1] = 0x01, a.s6_addr[2] = 0x0d, a.s6_addr[3] = 0xb8, a.s6_addr[15] = last;
    return a;
}
inline in6_addr linklocal(u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0xfe, a.s6_addr[1] = 0x80, a.s6_addr[15] = last;
    return a;
}
inline in6_addr group(u8 scope, u8 last)
{
    in6_addr a{};
    a.s6_addr[0] = 0xff, a.s6_addr[1] = scope, a.s6_addr[15] = last;
    return a;
}

struct v6_packet {
    u8 nexthdr = NEXTHDR_UDP;
    octets chain;          // extension headers and payload, as on the wire
    in6_addr saddr = global(1);
    in6_addr daddr = global(2);
    u8 tclass = 0;
    int payload_len = -1;  // -1: the length of `chain`
};

inline octets v6_bytes(const v6_packet& p)
{
    octets h(40, 0);
    put_unaligned<u32>(ip6_make_first_word(p.tclass, 0), h.data());
    put_unaligned_be16(u16(p.payload_len >= 0 ? p.payload_len : int(p.chain.size())), &h[4]);
    h[6] = p.nexthdr;
    h[7] = 64;
    memcpy(&h[8], &p.saddr, 16);
    memcpy(&h[24], &p.daddr, 16);
    return cat({h, p.chain});
}

// An options header of (len + 1) * 8 bytes: next header, length, the TLVs, then PadN (or
// Pad1) to the end.
inline octets opthdr(u8 next, octets tlvs, u8 len = 0)
{
    octets h{next, len};
    h.insert(h.end(), tlvs.begin(), tlvs.end());
    size_t total = (len + 1u) * 8u;
    size_t pad = total - h.size();
    if (pad == 1)
        h.push_back(IPV6_TLV_PAD1);
    else if (pad > 1) {
        h.push_back(IPV6_TLV_PADN);
        h.push_back(u8(pad - 2));
        h.insert(h.end(), pad - 2, 0);
    }
    return h;
}

inline octets payload(unsigned n, unsigned first = 0)
{
    octets p(n);
    for (unsigned i = 0; i < n; i++)
        p[i] = skbtest::pattern(first + i);
    return p;
}

// Hangs the rest of `whole`, from `at`, on `head`'s fragment list in members of `lens`
// bytes, each with room in front for the copied header, as reassembly leaves a packet; the
// members in `*members` when asked.
inline void hang_fragment_list(skbuff* head, const octets& whole, unsigned at, std::initializer_list<unsigned> lens,
                               std::vector<const skbuff*>* members = nullptr)
{
    skbuff** link = &skb_shinfo(head)->frag_chain;
    for (unsigned len : lens) {
        skbuff* m = alloc_skb(128 + len, GFP_KERNEL);
        skb_reserve_room(m, 128);
        memcpy(skb_put(m, len), whole.data() + at, len);
        at += len;
        head->len += len;
        head->paged_len += len;
        head->true_size += m->true_size;
        *link = m;
        link = &m->next;
        if (members)
            members->push_back(m);
    }
}

// Source selection's label table, which the ICMPv6 errors of the cases consult, started
// once per run (inside a case, after the route code).
inline bool labels_started()
{
    static const bool started = addrlabel_start_up() == 0;
    return started;
}

// The reassembly family and the initial namespace's fragment directory, started once per
// run (inside a case: buffers need the case's caches).
inline bool reassembly_started()
{
    // The settings tree and the work queues are up with the route code's fixture.
    static const bool started = ipv6_frag_register() == 0 && init_net.ipv6.frags_dir;
    return started;
}

// An output function that keeps the bytes of what it was handed, in order, in `*frames_out`.
inline std::vector<octets>* frames_out = nullptr;
inline int capture_frame(net_namespace*, sock*, skbuff* skb)
{
    octets b(skb->len);
    EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), int(b.size())), 0);
    frames_out->push_back(b);
    kfree_skb(skb);
    return 0;
}

class V6Test : public fib6test::Fib6Test {
protected:
    bare_dev d0{"eth0"};
    bare_dev d1{"eth1"};
    ipv6_stats_block stats{};
    icmp6_stats_block icmp_stats{};
    icmp6_msg_stats_block icmp_msg_stats{};
    ipv6_stats_block* saved_stats = nullptr;
    icmp6_stats_block* saved_icmp_stats = nullptr;
    icmp6_msg_stats_block* saved_icmp_msg_stats = nullptr;
    u32* saved_ratemask = nullptr;
    ipv6_net_settings saved_settings{};

    void SetUp() override
    {
        Fib6Test::SetUp();
        // What lives for the run starts before the case counts: source selection's labels,
        // reassembly, the flow hash's secret.
        long before = host::alloc_live;
        ASSERT_TRUE(labels_started());
        ASSERT_TRUE(reassembly_started());
        ipv6_flow probe{};
        (void)__get_hash_from_flowi6(&probe);
        rcu_barrier();  // what the starts replaced goes too
        workqueue_host_run_pending();
        live_before += host::alloc_live - before;
        timer_wheel_boot_init();  // the wheel's clock at the case's jiffies
        d1.dev.ifindex = 8;
        for (bare_dev* d : {&d0, &d1})
            d->dev.namespace_ = &init_net;
        saved_stats = init_net.ipv6.ipv6_stats;
        saved_icmp_stats = init_net.ipv6.icmp6_stats;
        saved_icmp_msg_stats = init_net.ipv6.icmp6_msg_stats;
        saved_ratemask = init_net.ipv6.icmp.ratemask_ptr;
        saved_settings = init_net.ipv6.sysctl;
        init_net.ipv6.ipv6_stats = &stats;
        init_net.ipv6.icmp6_stats = &icmp_stats;
        init_net.ipv6.icmp6_msg_stats = &icmp_msg_stats;
        init_net.ipv6.icmp.ratemask_ptr = init_net.ipv6.icmp.ratemask;
        init_net.ipv6.sysctl.max_hbh_opts_number = 8;
        init_net.ipv6.sysctl.max_dst_opts_number = 8;
        init_net.ipv6.sysctl.max_hbh_length = INT_MAX;
        init_net.ipv6.sysctl.max_dst_opts_length = INT_MAX;
    }
    void TearDown() override
    {
        init_net.ipv6.ipv6_stats = saved_stats;
        init_net.ipv6.icmp6_stats = saved_icmp_stats;
        init_net.ipv6.icmp6_msg_stats = saved_icmp_msg_stats;
        init_net.ipv6.icmp.ratemask_ptr = saved_ratemask;
        init_net.ipv6.sysctl = saved_settings;
        Fib6Test::TearDown();
    }

    u64 counter(ip_counter c) const { return stats.counters[c]; }

    // The packet as received on `dev`, data at the network header.
    skbuff* received(const octets& bytes, net_device* dev = nullptr)
    {
        skbuff* skb = alloc_skb(128 + unsigned(bytes.size()), GFP_KERNEL);
        skb_reserve_room(skb, 64);
        memcpy(skb_put(skb, unsigned(bytes.size())), bytes.data(), bytes.size());
        skb_reset_network_header(skb);
        skb_set_transport_header(skb, 40);
        skb->dev = dev ? dev : &d0.dev;
        skb->hdr.pkttype = PKT_HOST;
        memset(skb->control, 0, sizeof(skb->control));
        inet6_cb(skb)->nexthdr_off = 6;
        return skb;
    }
    // As the delivery loop hands it to a handler: data pulled to the transport header.
    skbuff* at_handler(const octets& bytes, unsigned offset = 40, net_device* dev = nullptr)
    {
        skbuff* skb = received(bytes, dev);
        skb_pull(skb, offset);
        skb_reset_transport_header(skb);
        return skb;
    }
};

}  // namespace varnu::ipv6pathtest
