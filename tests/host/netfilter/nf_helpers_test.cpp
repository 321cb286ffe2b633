// Socket-option ranges (overlap, dispatch, a module going away), the layer-4 checksum
// helpers over built IPv4 and IPv6 packets in each checksum state, and the tracking entry's
// last reference.
#include "nf_fixture.h"

#include <net/nf_conntrack.h>

#include <net/ip.h>
#include <net/ipv6.h>
#include <uapi/varnu/in.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/module.h>

namespace varnu::nftest {
namespace {

int set_calls, get_calls;
int fake_set(sock*, int optval, void __user*, unsigned) { set_calls++; return optval; }
int fake_get(sock*, int optval, void __user*, int* len) { get_calls++; *len = 4; return -optval; }

nf_sockopt_ops range(u8 pf, int smin, int smax, int gmin, int gmax, module* owner = nullptr)
{
    nf_sockopt_ops o{};
    o.pf = pf;
    o.set_optmin = smin;
    o.set_optmax = smax;
    o.set = fake_set;
    o.get_optmin = gmin;
    o.get_optmax = gmax;
    o.get = fake_get;
    o.owner = owner;
    return o;
}

using NfSockopt = NfTest;

TEST_F(NfSockopt, OverlappingRangesOfOneFamilyAreRefused)
{
    nf_sockopt_ops base = range(NFPROTO_IPV4, 15, 30, 100, 110);
    ASSERT_EQ(nf_register_sockopt(&base), 0);
    struct overlap_case {
        const char* name;
        nf_sockopt_ops ops;
        int expect;
    } cases[] = {
        {"set range overlaps", range(NFPROTO_IPV4, 10, 20, 200, 210), -EBUSY},
        {"set range ends where the other starts", range(NFPROTO_IPV4, 10, 15, 200, 210), 0},
        {"set range starts where the other ends", range(NFPROTO_IPV4, 30, 40, 200, 210), 0},
        {"get range overlaps", range(NFPROTO_IPV4, 50, 60, 109, 120), -EBUSY},
        {"another family", range(NFPROTO_IPV6, 15, 30, 100, 110), 0},
    };
    for (overlap_case& c : cases) {
        EXPECT_EQ(nf_register_sockopt(&c.ops), c.expect) << c.name;
        if (c.expect == 0)
            nf_unregister_sockopt(&c.ops);
    }
    nf_unregister_sockopt(&base);
}

TEST_F(NfSockopt, CallsReachTheRangeHoldingTheOption)
{
    module mod{};
    mod.state = MODULE_STATE_LIVE;
    atomic_set(&mod.refcnt, 1);
    nf_sockopt_ops a = range(NFPROTO_IPV4, 64, 70, 64, 66, &mod);
    nf_sockopt_ops b = range(NFPROTO_IPV4, 80, 90, 80, 90);
    ASSERT_EQ(nf_register_sockopt(&a), 0);
    ASSERT_EQ(nf_register_sockopt(&b), 0);
    set_calls = get_calls = 0;
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 65, nullptr, 4), 65);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 85, nullptr, 4), 85);
    int len = 0;
    EXPECT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV4, 64, nullptr, &len), -64);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(atomic_read(&mod.refcnt), 1) << "the module reference is held only during the call";
    // 67 is in a's set range but not its get range; 70 is past both; IPv6 has no ranges.
    EXPECT_EQ(nf_getsockopt(nullptr, NFPROTO_IPV4, 67, nullptr, &len), -ENOPROTOOPT);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 70, nullptr, 4), -ENOPROTOOPT);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV6, 65, nullptr, 4), -ENOPROTOOPT);
    EXPECT_EQ(set_calls, 2);
    EXPECT_EQ(get_calls, 1);

    // The newest range is searched first: a module going away ends the search.
    mod.state = MODULE_STATE_GOING;
    nf_unregister_sockopt(&a);
    ASSERT_EQ(nf_register_sockopt(&a), 0);
    EXPECT_EQ(nf_setsockopt(nullptr, NFPROTO_IPV4, 85, nullptr, 4), -ENOPROTOOPT);
    nf_unregister_sockopt(&a);
    nf_unregister_sockopt(&b);
}

// ---- checksums ----

void put16(u8* p, u16 v)
{
    p[0] = u8(v >> 8);
    p[1] = u8(v);
}

// An IPv4 packet with a valid header and a layer-4 part of `l4len` bytes whose checksum field
// (at `check_at`) is right for protocol `proto` (or one off when `bad`).
skbuff* ipv4_packet(u8 proto, unsigned l4len, unsigned check_at, bool bad, unsigned covered = 0)
{
    skbuff* skb = packet(20 + l4len);
    u8* d = skb->data;
    auto* iph = reinterpret_cast<ipv4_hdr*>(d);
    iph->ver_ihl = 0x45;
    put16(d + 2, u16(20 + l4len));
    iph->ttl = 64;
    iph->protocol = proto;
    const u8 src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    memcpy(&iph->saddr, src, 4);
    memcpy(&iph->daddr, dst, 4);
    put16(d + 10, ip_fast_csum(d, 5));
    for (unsigned i = 0; i < l4len; i++)
        d[20 + i] = u8(i * 7 + 3);
    put16(d + 20 + check_at, 0);
    u32 pseudo = (proto == IPPROTO_TCP || proto == IPPROTO_UDP)
                     ? csum_add(csum_add(csum_add(0, 0x0a000001), 0x0a000002), l4len + proto)
                     : 0;
    u16 sum = csum_fold(csum_partial(d + 20, covered ? covered : l4len, pseudo));
    put16(d + 20 + check_at, u16(sum + (bad ? 1 : 0)));
    return skb;
}

skbuff* ipv6_packet(u8 proto, unsigned l4len, bool bad)
{
    skbuff* skb = packet(40 + l4len);
    u8* d = skb->data;
    d[0] = 0x60;
    put16(d + 4, u16(l4len));
    d[6] = proto;
    d[7] = 64;
    d[8] = 0x20;
    d[23] = 1;
    d[24] = 0x20;
    d[39] = 2;
    for (unsigned i = 0; i < l4len; i++)
        d[40 + i] = u8(i * 5 + 1);
    put16(d + 46, 0);
    u16 sum = csum_ipv6_magic(d + 8, d + 24, l4len, proto, csum_partial(d + 40, l4len, 0));
    put16(d + 46, u16(sum + (bad ? 1 : 0)));
    return skb;
}

void device_sum(skbuff* skb)
{
    skb->hdr.ip_summed = CSUM_COMPLETE;
    skb->hdr.csum = csum_partial(skb->data, skb->len, 0);
}

using NfChecksum = NfTest;

TEST_F(NfChecksum, StatesAndHooks)
{
    struct checksum_case {
        const char* name;
        u8 family;
        u8 proto;
        bool bad;
        unsigned state;
        unsigned hook;
        bool expect_zero;
        unsigned state_after;
    } cases[] = {
        {"IPv4 UDP verified in software", NFPROTO_IPV4, IPPROTO_UDP, false, CSUM_NONE, NF_INET_LOCAL_IN, true, CSUM_COMPLETE},
        {"IPv4 UDP bad", NFPROTO_IPV4, IPPROTO_UDP, true, CSUM_NONE, NF_INET_LOCAL_IN, false, CSUM_COMPLETE},
        {"IPv4 TCP bad", NFPROTO_IPV4, IPPROTO_TCP, true, CSUM_NONE, NF_INET_FORWARD, false, CSUM_COMPLETE},
        {"IPv4 ICMP has no pseudo-header", NFPROTO_IPV4, IPPROTO_ICMP, false, CSUM_NONE, NF_INET_PRE_ROUTING, true, CSUM_COMPLETE},
        {"device sum confirms", NFPROTO_IPV4, IPPROTO_UDP, false, CSUM_COMPLETE, NF_INET_PRE_ROUTING, true, CSUM_UNNECESSARY},
        {"device sum refutes", NFPROTO_IPV4, IPPROTO_TCP, true, CSUM_COMPLETE, NF_INET_LOCAL_IN, false, CSUM_COMPLETE},
        {"device sum at forward is not checked", NFPROTO_IPV4, IPPROTO_TCP, true, CSUM_COMPLETE, NF_INET_FORWARD, true, CSUM_COMPLETE},
        {"already verified", NFPROTO_IPV4, IPPROTO_UDP, true, CSUM_UNNECESSARY, NF_INET_LOCAL_IN, true, CSUM_UNNECESSARY},
        {"IPv6 UDP verified in software", NFPROTO_IPV6, IPPROTO_UDP, false, CSUM_NONE, NF_INET_LOCAL_IN, true, CSUM_COMPLETE},
        {"IPv6 UDP bad", NFPROTO_IPV6, IPPROTO_UDP, true, CSUM_NONE, NF_INET_LOCAL_IN, false, CSUM_COMPLETE},
        {"IPv6 device sum confirms", NFPROTO_IPV6, IPPROTO_UDP, false, CSUM_COMPLETE, NF_INET_LOCAL_IN, true, CSUM_UNNECESSARY},
        {"IPv6 device sum refutes", NFPROTO_IPV6, IPPROTO_UDP, true, CSUM_COMPLETE, NF_INET_PRE_ROUTING, false, CSUM_COMPLETE},
        {"other family", NFPROTO_ARP, IPPROTO_UDP, true, CSUM_NONE, NF_INET_LOCAL_IN, true, CSUM_NONE},
    };
    for (const checksum_case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned check_at = c.proto == IPPROTO_TCP ? 16 : c.proto == IPPROTO_UDP ? 6 : 2;
        skbuff* skb = c.family == NFPROTO_IPV6 ? ipv6_packet(c.proto, 48, c.bad)
                                               : ipv4_packet(c.proto, 48, check_at, c.bad);
        unsigned off = c.family == NFPROTO_IPV6 ? 40 : 20;
        if (c.state == CSUM_COMPLETE)
            device_sum(skb);
        else
            skb->hdr.ip_summed = c.state;
        u16 r = nf_checksum(skb, c.hook, off, c.proto, c.family);
        EXPECT_EQ(r == 0, c.expect_zero) << r;
        EXPECT_EQ(skb->hdr.ip_summed, c.state_after);
        kfree_skb(skb);
    }
}

TEST_F(NfChecksum, PartialCoverageKeepsTheFullLengthInThePseudoHeader)
{
    // 300 bytes of layer-4 data, the checksum over the first 8 with 300 in the pseudo-header.
    skbuff* skb = ipv4_packet(IPPROTO_UDP, 300, 6, false, 8);
    EXPECT_EQ(nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDP, NFPROTO_IPV4), 0);
    EXPECT_EQ(skb->hdr.ip_summed, CSUM_NONE);
    // The same bytes under a device sum: the partial path still runs (the sum covers more).
    device_sum(skb);
    EXPECT_EQ(nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDP, NFPROTO_IPV4), 0);
    // A wrong byte inside the covered part is found, one outside is not.
    skb->data[20 + 7] ^= 1;
    EXPECT_NE(nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDP, NFPROTO_IPV4), 0);
    skb->data[20 + 7] ^= 1;
    skb->data[20 + 100] ^= 1;
    EXPECT_EQ(nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDP, NFPROTO_IPV4), 0);
    skb->hdr.ip_summed = CSUM_UNNECESSARY;
    EXPECT_EQ(nf_checksum_partial(skb, NF_INET_LOCAL_IN, 20, 8, IPPROTO_UDP, NFPROTO_IPV4), 0);
    kfree_skb(skb);

    // Covering everything under a device sum is the full check.
    skb = ipv4_packet(IPPROTO_UDP, 40, 6, true);
    device_sum(skb);
    EXPECT_NE(nf_checksum_partial(skb, NF_INET_PRE_ROUTING, 20, 40, IPPROTO_UDP, NFPROTO_IPV4), 0);
    kfree_skb(skb);
}

nf_conntrack* destroyed;
int destroy_calls;
void count_destroy(nf_conntrack* ct)
{
    destroyed = ct;
    destroy_calls++;
}

using NfConntrackRef = NfTest;

TEST_F(NfConntrackRef, TheLastReferenceGoesToTheModulesDestroy)
{
    const struct nf_ct_hook hook = {.update = nullptr, .destroy = count_destroy, .get_tuple_skb = nullptr};
    const struct nf_ct_hook* saved = nf_ct_hook;
    nf_ct_hook = &hook;
    destroy_calls = 0;
    destroyed = nullptr;
    alignas(8) nf_conntrack ct{};
    atomic_set(&ct.use, 1);
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    ASSERT_NE(skb, nullptr);
    skb->ct_ref = reinterpret_cast<unsigned long>(&ct) | 2;  // the state bits are no part of the pointer
    skbuff* copy = skb_clone(skb, GFP_KERNEL);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(atomic_read(&ct.use), 2) << "the clone holds its own reference";
    kfree_skb(skb);
    EXPECT_EQ(destroy_calls, 0) << "a reference is left";
    kfree_skb(copy);
    EXPECT_EQ(destroy_calls, 1);
    EXPECT_EQ(destroyed, &ct);
    nf_ct_hook = saved;
}

}  // namespace
}  // namespace varnu::nftest
