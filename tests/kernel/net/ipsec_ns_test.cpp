// IPsec between namespaces on the running e500: two (for forwarding three) namespaces joined by
// simeth, with addresses, associations and policies set up through the kernel's own calls and
// the "null" transform in the ESP slot of both families. Protected packets are built byte by
// byte on one side and sent over the wire; the far side's input removes the transform, its
// input and forward policies decide, and a test protocol (253) records what is delivered.
// Refusals are seen by a fence: a packet that must pass is sent behind the one that must not,
// through the same path, and the case waits for the fence; the wire and the stack keep order.
#include "../ktest.h"

#include <net/addrconf.h>
#include <net/arp.h>
#include <net/if_inet6.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip6_output.h>
#include <net/ip_output.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <net/xfrm_rcv.h>
#include <uapi/varnu/clone.h>
#include <uapi/varnu/if_addr.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/ipv6.h>
#include <varnu/byteorder.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/kernel.h>
#include <varnu/netdev_path.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/user_namespace.h>

#include "net_setup.h"
#include "simeth.h"
#include "xfrm_null.h"

namespace varnu::ktest {

namespace {

constexpr u8 TEST_PROTO = 253;  // reserved for experiments: no protocol of the system uses it
constexpr u32 HOST_A = 0xc0000201;    // 192.0.2.1
constexpr u32 HOST_B = 0xc0000202;    // 192.0.2.2
constexpr u32 ROUTER_C = 0xc63364fe;  // 198.51.100.254, B's side towards C
constexpr u32 HOST_C = 0xc6336401;    // 198.51.100.1
constexpr unsigned PAYLOAD = 32;

xfrm_address v4(u32 host_order)
{
    xfrm_address a{};
    a.a4 = cpu_to_be32(host_order);
    return a;
}

// 2001:db8:subnet::n
xfrm_address v6(u8 n, u8 subnet = 0)
{
    xfrm_address a{};
    a.bytes[0] = 0x20;
    a.bytes[1] = 0x01;
    a.bytes[2] = 0x0d;
    a.bytes[3] = 0xb8;
    a.bytes[5] = subnet;
    a.bytes[15] = n;
    return a;
}

// ---- what the test protocol saw ----

struct delivery {
    u32 tag;
    net_namespace* net;
    u8 secpath_len;
    u8 ttl_or_hops;
    bool payload_ok;
};
struct seen_log {
    delivery d[32];
    u32 count;
};
seen_log seen;

void record(skbuff* skb, u8 ttl)
{
    u8 body[PAYLOAD];
    delivery dv{};
    dv.net = netdev_namespace(skb->dev);
    xfrm_security_path* sp = skb_sec_path(skb);
    dv.secpath_len = sp ? sp->len : 0;
    dv.ttl_or_hops = ttl;
    if (skb->len == PAYLOAD && !skb_copy_bits(skb, 0, body, PAYLOAD)) {
        dv.tag = get_unaligned_be32(body);
        dv.payload_ok = true;
        for (unsigned i = 4; i < PAYLOAD; i++)
            dv.payload_ok &= body[i] == u8(dv.tag + i);
    }
    if (seen.count < ARRAY_SIZE(seen.d))
        seen.d[seen.count] = dv;
    seen.count++;
}

int test_rcv4(skbuff* skb)
{
    record(skb, ip_hdr(skb)->ttl);
    consume_skb(skb);
    return 0;
}

int test_rcv6(skbuff* skb)
{
    record(skb, ipv6_hdr_of(skb)->hop_limit);
    consume_skb(skb);
    return 0;
}

const inet_protocol test_proto4 = {.handler = test_rcv4, .netns_ok = 1};
const inet6_protocol test_proto6 = {.rcv_handler = test_rcv6, .flags = INET6_PROTO_TERMINAL};

const delivery* find_tag(u32 tag)
{
    for (u32 i = 0; i < seen.count && i < ARRAY_SIZE(seen.d); i++)
        if (seen.d[i].tag == tag)
            return &seen.d[i];
    return nullptr;
}

// Waits (yielding, then sleeping on the virtual clock) until `tag` was delivered.
bool wait_tag(u32 tag)
{
    for (int i = 0; i < 2000 && !find_tag(tag); i++)
        schedule();
    for (int i = 0; i < 100 && !find_tag(tag); i++)
        msleep(10);
    return find_tag(tag) != nullptr;
}

// ---- the transform module's part: ESP chain entries that start IPsec input ----

int esp_cb(skbuff*, int) { return 0; }
int esp4_err(skbuff*, u32) { return 0; }
int esp6_err(skbuff*, inet6_rcv_cb*, u8, u8, int, u32) { return 0; }
xfrm4_protocol esp4_entry = {xfrm4_rcv, xfrm_input, esp_cb, esp4_err, nullptr, 0};
xfrm6_protocol esp6_entry = {xfrm6_rcv, esp_cb, esp6_err, nullptr, 0};

// ---- packets ----

struct packet_buf {
    u8 b[256];
    unsigned len;
};

void put_payload(packet_buf& p, u32 tag)
{
    u8* d = p.b + p.len;
    put_unaligned_be32(tag, d);
    for (unsigned i = 4; i < PAYLOAD; i++)
        d[i] = u8(tag + i);
    p.len += PAYLOAD;
}

// An IP header of the family carrying `proto`; its length fields are set by finish_ip.
unsigned start_ip(packet_buf& p, u16 family, u8 proto, const xfrm_address& s, const xfrm_address& d)
{
    unsigned at = p.len;
    u8* h = p.b + at;
    if (family == AF_INET) {
        memset(h, 0, IPV4_HDR_LEN);
        h[0] = 0x45;
        h[8] = 64;
        h[9] = proto;
        memcpy(h + 12, &s.a4, 4);
        memcpy(h + 16, &d.a4, 4);
        p.len += IPV4_HDR_LEN;
    } else {
        memset(h, 0, IPV6_HDR_LEN);
        put_unaligned_be32(6u << 28, h);
        h[6] = proto;
        h[7] = 64;
        memcpy(h + 8, s.bytes, 16);
        memcpy(h + 24, d.bytes, 16);
        p.len += IPV6_HDR_LEN;
    }
    return at;
}

void finish_ip(packet_buf& p, u16 family, unsigned at)
{
    u8* h = p.b + at;
    unsigned len = p.len - at;
    if (family == AF_INET) {
        put_unaligned_be16(u16(len), h + 2);
        u16 sum = ip_fast_csum(h, 5);
        memcpy(h + 10, &sum, 2);
    } else {
        put_unaligned_be16(u16(len - IPV6_HDR_LEN), h + 4);
    }
}

// One side of the wire: the namespace, its device, and its address in each family.
struct host {
    net_namespace* net;
    net_device* dev;
    xfrm_address a4, a6;
};

const xfrm_address& addr_of(const host& h, u16 family) { return family == AF_INET ? h.a4 : h.a6; }

// A packet from `from` to `to` of the test protocol carrying `tag`: plain (spi 0), or in the
// null transform (SPI, sequence) in transport or tunnel mode; `inner_to` is the tunnelled
// packet's destination (the outer one's by default).
struct packet_spec {
    u16 family;
    u8 mode;
    u32 spi;
    u32 seq;
    u32 tag;
    const xfrm_address* inner_to;
    const xfrm_address* src;  // the outer (and inner) source, when not the sender's address
};

bool send(const host& from, const host& to, const packet_spec& ps)
{
    packet_buf p{};
    p.len = ETH_HEADER_LEN;
    memcpy(p.b, to.dev->dev_addr, 6);
    memcpy(p.b + 6, from.dev->dev_addr, 6);
    put_unaligned_be16(ps.family == AF_INET ? ETH_TYPE_IPV4 : ETH_TYPE_IPV6, p.b + 12);
    const xfrm_address& s = ps.src ? *ps.src : addr_of(from, ps.family);
    const xfrm_address& d = addr_of(to, ps.family);
    if (!ps.spi) {
        unsigned ip = start_ip(p, ps.family, TEST_PROTO, s, ps.inner_to ? *ps.inner_to : d);
        put_payload(p, ps.tag);
        finish_ip(p, ps.family, ip);
    } else {
        unsigned outer = start_ip(p, ps.family, IPPROTO_ESP, s, d);
        put_unaligned<u32>(cpu_to_be32(ps.spi), p.b + p.len);
        put_unaligned_be32(ps.seq, p.b + p.len + 4);
        p.len += XFRM_NULL_HDR_LEN;
        u8 next = TEST_PROTO;
        if (ps.mode == XFRM_MODE_TUNNEL) {
            unsigned inner = start_ip(p, ps.family, TEST_PROTO, s, ps.inner_to ? *ps.inner_to : d);
            put_payload(p, ps.tag);
            finish_ip(p, ps.family, inner);
            next = ps.family == AF_INET ? IPPROTO_IPIP : IPPROTO_IPV6;
        } else {
            put_payload(p, ps.tag);
        }
        p.b[p.len++] = 0;  // no padding
        p.b[p.len++] = next;
        finish_ip(p, ps.family, outer);
    }
    skbuff* skb = alloc_skb(64 + p.len, GFP_KERNEL);
    if (!skb)
        return false;
    skb_reserve_room(skb, 64);
    memcpy(skb_put(skb, p.len), p.b, p.len);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, ETH_HEADER_LEN);
    skb->hdr.proto = cpu_to_be16(ps.family == AF_INET ? ETH_TYPE_IPV4 : ETH_TYPE_IPV6);
    skb->dev = from.dev;
    return dev_queue_xmit(skb) == NET_XMIT_SUCCESS;
}

// ---- the namespaces ----

int add_address6(net_device* dev, const xfrm_address& a)
{
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -ENODEV;
    in6_addr addr;
    memcpy(addr.s6_addr, a.bytes, 16);
    in6_addr prefix = addr;
    memset(prefix.s6_addr + 8, 0, 8);
    rtnl_lock();
    addrconf_add_fixed_address(idev, &addr, 64, IFA6_SCOPE_GLOBAL);
    // A fixed address brings its host route only: the subnet's route is the caller's.
    addrconf_prefix_route_add(&prefix, 64, 0, dev, 0, 0, GFP_KERNEL);
    rtnl_unlock();
    return 0;
}

// A permanent neighbour entry (the key in network order): the cases do not wait for address
// resolution.
neighbour* static_neighbour(neigh_table* tbl, const void* key, net_device* dev, const u8* mac)
{
    neighbour* n = neigh_create(tbl, key, dev);
    if (IS_ERR(n))
        return nullptr;
    if (neigh_update(n, mac, NUD_PERMANENT, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN, 0)) {
        neigh_release(n);
        return nullptr;
    }
    return n;
}

net_namespace* new_namespace()
{
    net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    return IS_ERR(n) ? nullptr : n;
}

// A and B (192.0.2.0/24, 2001:db8::/64) over one simeth pair, the null transform in both
// families' ESP slot and the ESP chains, the test protocol in both families, the key manager.
struct ipsec_setup {
    host a{}, b{};
    simeth_pair pair{};
    bool paired = false;
    struct {
        bool type4, type6, chain4, chain6, proto4, proto6;
    } reg{};
    neighbour* neigh6[2] = {};  // each end's IPv6 neighbour entry for the other
    xfrm_state* states[16] = {};  // the caller's reference of each association added
    unsigned nstates = 0;

    bool open()
    {
        seen = {};
        xfrm_null_reset();
        xfrm_null_km_register();
        a.net = new_namespace();
        b.net = new_namespace();
        if (!KTEST_EXPECT(a.net && b.net))
            return false;
        paired = KTEST_EXPECT(simeth_create(&pair, a.net, b.net, 16) == 0);
        if (!paired)
            return false;
        a.dev = pair.a;
        b.dev = pair.b;
        a.a4 = v4(HOST_A);
        b.a4 = v4(HOST_B);
        a.a6 = v6(1);
        b.a6 = v6(2);
        if (!KTEST_EXPECT(add_ipv4_address(a.dev, HOST_A, 24) == 0 && add_ipv4_address(b.dev, HOST_B, 24) == 0 &&
                          add_address6(a.dev, a.a6) == 0 && add_address6(b.dev, b.a6) == 0))
            return false;
        // Neighbour discovery is not what the cases look at: the IPv6 ends know each other.
        neigh6[0] = static_neighbour(&nd_tbl, b.a6.bytes, a.dev, b.dev->dev_addr);
        neigh6[1] = static_neighbour(&nd_tbl, a.a6.bytes, b.dev, a.dev->dev_addr);
        if (!KTEST_EXPECT(neigh6[0] && neigh6[1]))
            return false;
        // Each registration is undone by close() when it was made.
        reg.type4 = KTEST_EXPECT(xfrm_register_type(&xfrm_null_type, AF_INET) == 0);
        reg.type6 = KTEST_EXPECT(xfrm_register_type(&xfrm_null_type, AF_INET6) == 0);
        reg.chain4 = KTEST_EXPECT(xfrm4_protocol_register(&esp4_entry, IPPROTO_ESP) == 0);
        reg.chain6 = KTEST_EXPECT(xfrm6_protocol_register(&esp6_entry, IPPROTO_ESP) == 0);
        reg.proto4 = KTEST_EXPECT(inet_add_protocol(&test_proto4, TEST_PROTO) == 0);
        reg.proto6 = KTEST_EXPECT(inet6_add_protocol(&test_proto6, TEST_PROTO) == 0);
        return reg.type4 && reg.type6 && reg.chain4 && reg.chain6 && reg.proto4 && reg.proto6;
    }

    // A valid association of `net` for packets from `src` to `dst` (outer addresses).
    xfrm_state* add_state(net_namespace* net, u16 family, u8 mode, u32 spi, const xfrm_address& dst,
                          const xfrm_address& src, u64 soft_secs = 0, u64 hard_secs = 0)
    {
        xfrm_state* x = xfrm_state_alloc(net);
        if (!x)
            return nullptr;
        x->lifetime.soft_add_expires_seconds = soft_secs;
        x->lifetime.hard_add_expires_seconds = hard_secs;
        x->id.daddr = dst;
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = IPPROTO_ESP;
        x->props.family = family;
        x->props.mode = mode;
        x->props.saddr = src;
        x->props.replay_window = 32;
        x->props.reqid = 7;
        x->selector.family = family;
        if (xfrm_init_state(x) || xfrm_state_add(x)) {
            x->walk.state = XFRM_STATE_DEAD;
            xfrm_state_put(x);
            return nullptr;
        }
        if (nstates == ARRAY_SIZE(states)) {
            // No room for the reference that close() gives back: the association goes now.
            xfrm_state_delete(x);
            xfrm_state_put(x);
            return nullptr;
        }
        states[nstates++] = x;
        return x;
    }

    void close()
    {
        for (unsigned i = 0; i < nstates; i++) {
            xfrm_state_delete(states[i]);
            xfrm_state_put(states[i]);
        }
        for (net_namespace* n : {a.net, b.net})
            if (n) {
                (void)xfrm_policy_flush(n, XFRM_POLICY_TYPE_MAIN, false);
                xfrm_state_flush(n, 0, true, true);
            }
        if (reg.proto4)
            inet_del_protocol(&test_proto4, TEST_PROTO);
        if (reg.proto6)
            inet6_del_protocol(&test_proto6, TEST_PROTO);
        if (reg.chain4)
            xfrm4_protocol_deregister(&esp4_entry, IPPROTO_ESP);
        if (reg.chain6)
            xfrm6_protocol_deregister(&esp6_entry, IPPROTO_ESP);
        for (neighbour* n : neigh6)
            if (n)
                neigh_release(n);
        if (paired)
            simeth_destroy(&pair);
        // The type goes only after the collector destroyed the associations that used it.
        xfrm_flush_gc();
        if (reg.type4)
            xfrm_unregister_type(&xfrm_null_type, AF_INET);
        if (reg.type6)
            xfrm_unregister_type(&xfrm_null_type, AF_INET6);
        if (a.net)
            put_net(a.net);
        if (b.net)
            put_net(b.net);
        xfrm_null_km_unregister();
        xfrm_null_reset();
    }
};

// A policy of the direction for the test protocol from `sel_src` (null: any source) to any
// address of the family, with one null-transform template in `mode` (tunnel end points
// `src` → `dst`).
bool add_policy(net_namespace* net, u8 dir, u16 family, u8 mode, const xfrm_address& src, const xfrm_address& dst,
                const xfrm_address* sel_src = nullptr)
{
    xfrm_policy* p = xfrm_policy_alloc(net, GFP_KERNEL);
    if (!p)
        return false;
    p->family = family;
    p->selector.family = family;
    p->selector.proto = TEST_PROTO;
    if (sel_src) {
        p->selector.saddr = *sel_src;
        p->selector.prefixlen_s = family == AF_INET ? 32 : 128;
    }
    p->action = XFRM_POLICY_ALLOW;
    p->priority = 10;
    xfrm_template& t = p->xfrm_vec[0];
    t.id.daddr = dst;
    t.id.proto = IPPROTO_ESP;
    t.saddr = src;
    t.encap_family = family;
    t.mode = mode;
    t.reqid = 7;
    t.allalgs = 1;
    t.aalgos = t.ealgos = t.calgos = ~0u;
    p->xfrm_nr = 1;
    int err = xfrm_policy_insert(dir, p, false);
    if (err)
        p->walk.dead = 1;
    xfrm_pol_put(p);
    return err == 0;
}

// ---- the cases ----

// Transport and tunnel mode in each family.
const struct {
    u16 family;
    u8 mode;
} family_modes[] = {{AF_INET, XFRM_MODE_TRANSPORT},
                    {AF_INET, XFRM_MODE_TUNNEL},
                    {AF_INET6, XFRM_MODE_TRANSPORT},
                    {AF_INET6, XFRM_MODE_TUNNEL}};

// Transport and tunnel mode for both families: the protected packet reaches B's protocol with
// its security path; the same flow in clear, or protected in the other mode, is refused by B's
// input policy; a packet of an unknown SPI is dropped by the input. The other mode's packets
// take another way through the stack (the reinjection tasklet or the GRO cells), so their fence
// comes from a second source, A2, whose own input policy demands that mode.
void protected_packets_pass_the_input_policy()
{
    ipsec_setup s;
    if (s.open()) {
        u32 tag = 1;
        for (auto& c : family_modes) {
            u8 other = c.mode == XFRM_MODE_TUNNEL ? XFRM_MODE_TRANSPORT : XFRM_MODE_TUNNEL;
            const xfrm_address& sa = addr_of(s.a, c.family);
            const xfrm_address& sb = addr_of(s.b, c.family);
            xfrm_address a2 = c.family == AF_INET ? v4(HOST_A + 10) : v6(11);
            u32 spi = 0x100 * tag;
            bool ok = KTEST_EXPECT(s.add_state(s.b.net, c.family, c.mode, spi, sb, sa)) &&
                      KTEST_EXPECT(s.add_state(s.b.net, c.family, other, spi + 1, sb, sa)) &&
                      KTEST_EXPECT(s.add_state(s.b.net, c.family, other, spi + 2, sb, a2)) &&
                      KTEST_EXPECT(add_policy(s.b.net, XFRM_POLICY_IN, c.family, c.mode, sa, sb, &sa)) &&
                      KTEST_EXPECT(add_policy(s.b.net, XFRM_POLICY_IN, c.family, other, a2, sb, &a2));
            if (!ok)
                break;
            // The flow from A finds the policy of its own source.
            xfrm_flow fl{};
            if (c.family == AF_INET) {
                fl.v4.saddr = sa.a4;
                fl.v4.daddr = sb.a4;
                fl.v4.protocol = TEST_PROTO;
            } else {
                memcpy(fl.v6.saddr, sa.bytes, 16);
                memcpy(fl.v6.daddr, sb.bytes, 16);
                fl.v6.protocol = TEST_PROTO;
            }
            rcu_read_lock();
            xfrm_policy* pol = policy_flow_lookup(s.b.net, XFRM_POLICY_TYPE_MAIN, &fl, c.family, XFRM_POLICY_IN, 0);
            rcu_read_unlock();
            KTEST_EXPECT(!IS_ERR_OR_NULL(pol) && pol->xfrm_vec[0].mode == c.mode);
            if (!IS_ERR_OR_NULL(pol))
                xfrm_pol_put(pol);
            u32 good = tag++, clear = tag++, unknown = tag++, fence = tag++, wrong_mode = tag++,
                other_fence = tag++;
            KTEST_EXPECT(send(s.a, s.b, {c.family, c.mode, spi, 1, good, nullptr, nullptr}));
            KTEST_EXPECT(wait_tag(good));
            const delivery* d = find_tag(good);
            KTEST_EXPECT(d && d->net == s.b.net && d->payload_ok && d->secpath_len == 1);
            KTEST_EXPECT(send(s.a, s.b, {c.family, c.mode, 0, 0, clear, nullptr, nullptr}));
            KTEST_EXPECT(send(s.a, s.b, {c.family, c.mode, spi + 7, 1, unknown, nullptr, nullptr}));
            KTEST_EXPECT(send(s.a, s.b, {c.family, c.mode, spi, 2, fence, nullptr, nullptr}));
            KTEST_EXPECT(wait_tag(fence));
            KTEST_EXPECT(!find_tag(clear) && !find_tag(unknown));
            KTEST_EXPECT(send(s.a, s.b, {c.family, other, spi + 1, 1, wrong_mode, nullptr, nullptr}));
            KTEST_EXPECT(send(s.a, s.b, {c.family, other, spi + 2, 1, other_fence, nullptr, &a2}));
            KTEST_EXPECT(wait_tag(other_fence));
            KTEST_EXPECT(!find_tag(wrong_mode));
            // Without input policies a clear packet passes again.
            KTEST_EXPECT(xfrm_policy_flush(s.b.net, XFRM_POLICY_TYPE_MAIN, false) == 0);
            u32 again = tag++;
            KTEST_EXPECT(send(s.a, s.b, {c.family, 0, 0, 0, again, nullptr, nullptr}));
            KTEST_EXPECT(wait_tag(again));
            d = find_tag(again);
            KTEST_EXPECT(d && d->secpath_len == 0);
        }
    }
    s.close();
}

// B forwards A's tunnelled packets for C (a third namespace behind B) as its forward policy
// demands, in both families: the decapsulated packet reaches C one hop older and without B's
// security path; the same packet in clear is refused by B's forward policy.
void forward_policy_decides_what_b_routes()
{
    ipsec_setup s;
    net_namespace* nc = nullptr;
    simeth_pair bc{};
    bool bc_made = false;
    neighbour* n[2] = {};
    if (s.open()) {
        nc = new_namespace();
        bc_made = KTEST_EXPECT(nc != nullptr) && KTEST_EXPECT(simeth_create(&bc, s.b.net, nc, 16) == 0);
    }
    if (bc_made) {
        xfrm_address c4 = v4(HOST_C), c6 = v6(1, 1);
        ipv4_conf_set(&in_dev_of(s.b.dev)->conf, IPV4_CONF_FORWARDING, 1);
        s.b.net->ipv6.conf_all->forwarding = 1;
        bool ok = KTEST_EXPECT(add_ipv4_address(bc.a, ROUTER_C, 24) == 0) &&
                  KTEST_EXPECT(add_ipv4_address(bc.b, HOST_C, 24) == 0) &&
                  KTEST_EXPECT(add_address6(bc.a, v6(0xfe, 1)) == 0) && KTEST_EXPECT(add_address6(bc.b, c6) == 0) &&
                  KTEST_EXPECT((n[0] = static_neighbour(&arp_tbl, &c4.a4, bc.a, bc.b->dev_addr)) != nullptr) &&
                  KTEST_EXPECT((n[1] = static_neighbour(&nd_tbl, c6.bytes, bc.a, bc.b->dev_addr)) != nullptr);
        u32 tag = 1;
        for (u16 family : {AF_INET, AF_INET6}) {
            const xfrm_address& sa = addr_of(s.a, family);
            const xfrm_address& sb = addr_of(s.b, family);
            const xfrm_address* c = family == AF_INET ? &c4 : &c6;
            u32 spi = 0x900 + family;
            ok = ok && KTEST_EXPECT(s.add_state(s.b.net, family, XFRM_MODE_TUNNEL, spi, sb, sa)) &&
                 KTEST_EXPECT(add_policy(s.b.net, XFRM_POLICY_FWD, family, XFRM_MODE_TUNNEL, sa, sb));
            if (!ok)
                break;
            u32 passed = tag++, clear = tag++, fence = tag++;
            KTEST_EXPECT(send(s.a, s.b, {family, XFRM_MODE_TUNNEL, spi, 1, passed, c, nullptr}));
            KTEST_EXPECT(wait_tag(passed));
            const delivery* d = find_tag(passed);
            KTEST_EXPECT(d && d->net == nc && d->payload_ok && d->ttl_or_hops == 63 && d->secpath_len == 0);
            KTEST_EXPECT(send(s.a, s.b, {family, 0, 0, 0, clear, c, nullptr}));
            KTEST_EXPECT(send(s.a, s.b, {family, XFRM_MODE_TUNNEL, spi, 2, fence, c, nullptr}));
            KTEST_EXPECT(wait_tag(fence));
            KTEST_EXPECT(!find_tag(clear));
        }
        s.b.net->ipv6.conf_all->forwarding = 0;
    }
    for (neighbour* e : n)
        if (e)
            neigh_release(e);
    if (bc_made)
        simeth_destroy(&bc);
    if (nc)
        put_net(nc);
    s.close();
}

long route4(net_namespace* net, u32 src, u32 daddr, dst** out)
{
    ipv4_flow fl;
    ipv4_flow_init(&fl, 0, 1, 0, 0, 0, TEST_PROTO, 0, GLOBAL_ROOT_UID, cpu_to_be32(src), cpu_to_be32(daddr), 0, 0);
    ipv4_route* rt = ip_route_output_flow(net, &fl, nullptr);
    if (IS_ERR(rt))
        return PTR_ERR(rt);
    *out = &rt->dst;
    return 0;
}

// Lifetimes on B's input. Packet limits: past the soft limit the key manager hears a soft
// expiry and packets still pass; at the hard limit the packet is refused, the manager hears the
// hard expiry and the association dies. Time limits on the virtual clock: after the soft one
// packets pass, after the hard one they are refused.
void lifetimes_stop_traffic()
{
    ipsec_setup s;
    if (s.open()) {
        xfrm_state* x = s.add_state(s.b.net, AF_INET, XFRM_MODE_TRANSPORT, 0x500, s.b.a4, s.a.a4);
        xfrm_state* timed = s.add_state(s.b.net, AF_INET, XFRM_MODE_TRANSPORT, 0x600, s.b.a4, s.a.a4, 1, 2);
        xfrm_state* fence = s.add_state(s.b.net, AF_INET, XFRM_MODE_TRANSPORT, 0x700, s.b.a4, s.a.a4);
        if (KTEST_EXPECT(x && timed && fence)) {
            x->lifetime.soft_packet_limit = 2;
            x->lifetime.hard_packet_limit = 3;
            for (u32 seq = 1; seq <= 3; seq++) {
                KTEST_EXPECT(send(s.a, s.b, {AF_INET, XFRM_MODE_TRANSPORT, 0x500, seq, seq, nullptr, nullptr}));
                KTEST_EXPECT(wait_tag(seq));
            }
            KTEST_EXPECT(xfrm_null_km.expired_soft == 1 && x->walk.dying == 1 && x->walk.state == XFRM_STATE_VALID);
            KTEST_EXPECT(send(s.a, s.b, {AF_INET, XFRM_MODE_TRANSPORT, 0x500, 4, 4, nullptr, nullptr}));
            KTEST_EXPECT(send(s.a, s.b, {AF_INET, XFRM_MODE_TRANSPORT, 0x700, 1, 5, nullptr, nullptr}));
            KTEST_EXPECT(wait_tag(5));
            KTEST_EXPECT(!find_tag(4));
            KTEST_EXPECT(wait_for([] { return xfrm_null_km.expired_hard == 1; }, 1000, 20));
            KTEST_EXPECT(x->walk.state == XFRM_STATE_DEAD);

            KTEST_EXPECT(wait_for([] { return xfrm_null_km.expired_soft == 2; }, 2000, 20));
            KTEST_EXPECT(timed->walk.state == XFRM_STATE_VALID);
            KTEST_EXPECT(send(s.a, s.b, {AF_INET, XFRM_MODE_TRANSPORT, 0x600, 1, 6, nullptr, nullptr}));
            KTEST_EXPECT(wait_tag(6));
            KTEST_EXPECT(wait_for([] { return xfrm_null_km.expired_hard == 2; }, 2000, 20));
            KTEST_EXPECT(timed->walk.state == XFRM_STATE_DEAD);
            KTEST_EXPECT(send(s.a, s.b, {AF_INET, XFRM_MODE_TRANSPORT, 0x600, 2, 7, nullptr, nullptr}));
            KTEST_EXPECT(send(s.a, s.b, {AF_INET, XFRM_MODE_TRANSPORT, 0x700, 2, 8, nullptr, nullptr}));
            KTEST_EXPECT(wait_tag(8));
            KTEST_EXPECT(!find_tag(7));
        }
    }
    s.close();
}

// Sequence numbers on the wire through B's legacy window of 32: duplicates and packets older
// than the window are refused and counted, late packets inside it pass once.
void replayed_packets_are_refused()
{
    ipsec_setup s;
    if (s.open()) {
        xfrm_state* x = s.add_state(s.b.net, AF_INET, XFRM_MODE_TUNNEL, 0x800, s.b.a4, s.a.a4);
        // A tunnel's packet is delivered only where an input policy asks for the tunnel.
        if (KTEST_EXPECT(x) &&
            KTEST_EXPECT(add_policy(s.b.net, XFRM_POLICY_IN, AF_INET, XFRM_MODE_TUNNEL, s.a.a4, s.b.a4))) {
            static const struct {
                u32 seq;
                bool passes;
            } wire[] = {{1, true}, {1, false}, {40, true}, {9, true}, {9, false}, {8, false}, {39, true}, {41, true}};
            u32 tag = 1;
            for (auto& w : wire) {
                KTEST_EXPECT(send(s.a, s.b, {AF_INET, XFRM_MODE_TUNNEL, 0x800, w.seq, tag, nullptr, nullptr}));
                if (w.passes)
                    KTEST_EXPECT(wait_tag(tag));
                tag++;
            }
            for (unsigned i = 0; i < ARRAY_SIZE(wire); i++)
                KTEST_EXPECT((find_tag(i + 1) != nullptr) == wire[i].passes);
            KTEST_EXPECT(x->stats.replay == 2 && x->stats.replay_window == 1);
        }
    }
    s.close();
}

// A route of `from` to `to` for the test protocol, through the namespace's output lookup.
long route_of(const host& from, const host& to, u16 family, dst** out)
{
    if (family == AF_INET) {
        ipv4_flow fl;
        ipv4_flow_init(&fl, 0, 1, 0, 0, 0, TEST_PROTO, 0, GLOBAL_ROOT_UID, from.a4.a4, to.a4.a4, 0, 0);
        ipv4_route* rt = ip_route_output_flow(from.net, &fl, nullptr);
        if (IS_ERR(rt))
            return PTR_ERR(rt);
        *out = &rt->dst;
        return 0;
    }
    ipv6_flow fl{};
    memcpy(fl.saddr, from.a6.bytes, 16);
    memcpy(fl.daddr, to.a6.bytes, 16);
    fl.protocol = TEST_PROTO;
    dst* d = ip6_dst_lookup_flow(from.net, nullptr, &fl, nullptr);
    if (IS_ERR(d))
        return PTR_ERR(d);
    *out = d;
    return 0;
}

// Sends a packet of the test protocol from `from` to `to` over `route` (its reference taken
// over) through the family's local output.
bool send_out(const host& from, const host& to, u16 family, u32 tag, dst* route)
{
    packet_buf p{};
    unsigned ip = start_ip(p, family, TEST_PROTO, addr_of(from, family), addr_of(to, family));
    put_payload(p, tag);
    finish_ip(p, family, ip);
    skbuff* skb = alloc_skb(256 + p.len, GFP_KERNEL);
    if (!skb) {
        dst_release(route);
        return false;
    }
    skb_reserve_room(skb, 256);
    memcpy(skb_put(skb, p.len), p.b, p.len);
    skb_reset_network_header(skb);
    skb_set_transport_header(skb, family == AF_INET ? IPV4_HDR_LEN : IPV6_HDR_LEN);
    skb->hdr.proto = cpu_to_be16(family == AF_INET ? ETH_TYPE_IPV4 : ETH_TYPE_IPV6);
    skb->dst_ref = reinterpret_cast<unsigned long>(route);
    skb->dev = route->netdev;
    int err = family == AF_INET ? ip_local_out(from.net, nullptr, skb) : ip6_local_out(from.net, nullptr, skb);
    return err >= 0;
}

// A's output policy and association carry its packets to B: the route is a bundle whose
// first element holds the association, the packet leaves through the null transform, B's
// input removes it and delivers with its security path, and A's association counts it.
// Transport and tunnel mode, both families.
void bundles_carry_packets_out()
{
    ipsec_setup s;
    if (s.open()) {
        u32 tag = 1, spi = 0x2000;
        for (auto& c : family_modes) {
            const xfrm_address& sa = addr_of(s.a, c.family);
            const xfrm_address& sb = addr_of(s.b, c.family);
            xfrm_state* out = s.add_state(s.a.net, c.family, c.mode, spi, sb, sa);
            xfrm_state* in = s.add_state(s.b.net, c.family, c.mode, spi, sb, sa);
            bool ok = KTEST_EXPECT(out != nullptr && in != nullptr) &&
                      KTEST_EXPECT(add_policy(s.a.net, XFRM_POLICY_OUT, c.family, c.mode, sa, sb)) &&
                      KTEST_EXPECT(add_policy(s.b.net, XFRM_POLICY_IN, c.family, c.mode, sa, sb));
            if (!ok)
                break;
            u32 outputs = xfrm_null.outputs;
            for (int i = 0; i < 2; i++) {
                dst* d = nullptr;
                long err = route_of(s.a, s.b, c.family, &d);
                if (!KTEST_EXPECT(err == 0)) {
                    printk(KERN_ERR "ktest: route of family %u, mode %u: %ld\n", c.family, c.mode, err);
                    break;
                }
                KTEST_EXPECT(d->ipsec_state == out && xfrm_dst_child(d) != nullptr);
                u32 t = tag++;
                KTEST_EXPECT(send_out(s.a, s.b, c.family, t, d));
                KTEST_EXPECT(wait_tag(t));
                const delivery* dv = find_tag(t);
                KTEST_EXPECT(dv && dv->net == s.b.net && dv->payload_ok && dv->secpath_len == 1);
            }
            KTEST_EXPECT(out->curlft.packets == 2 && xfrm_null.outputs == outputs + 2);
            KTEST_EXPECT(in->curlft.packets == 2 && in->replay.seq == 2);
            KTEST_EXPECT(xfrm_policy_flush(s.a.net, XFRM_POLICY_TYPE_MAIN, false) == 0);
            KTEST_EXPECT(xfrm_policy_flush(s.b.net, XFRM_POLICY_TYPE_MAIN, false) == 0);
            spi++;
        }
    }
    s.close();
}

// A bundle stays valid while nothing it was built from changes: a route generation bump makes
// its check refuse it, and the next lookup builds a new one that carries packets again; so
// does the association's death, after which the lookup finds none (larval drop: a blackhole).
void bundles_renewed_after_a_generation_bump()
{
    ipsec_setup s;
    if (s.open()) {
        xfrm_state* out = s.add_state(s.a.net, AF_INET, XFRM_MODE_TUNNEL, 0x3000, s.b.a4, s.a.a4);
        bool ok = KTEST_EXPECT(out != nullptr) &&
                  KTEST_EXPECT(s.add_state(s.b.net, AF_INET, XFRM_MODE_TUNNEL, 0x3000, s.b.a4, s.a.a4) != nullptr) &&
                  KTEST_EXPECT(add_policy(s.a.net, XFRM_POLICY_OUT, AF_INET, XFRM_MODE_TUNNEL, s.a.a4, s.b.a4)) &&
                  KTEST_EXPECT(add_policy(s.b.net, XFRM_POLICY_IN, AF_INET, XFRM_MODE_TUNNEL, s.a.a4, s.b.a4));
        dst* first = nullptr;
        if (ok && KTEST_EXPECT(route_of(s.a, s.b, AF_INET, &first) == 0)) {
            KTEST_EXPECT(first->ipsec_state == out);
            KTEST_EXPECT(first->family_ops->revalidate(first, 0) == first);
            ipv4_bump_route_generation(s.a.net);
            KTEST_EXPECT(first->family_ops->revalidate(first, 0) == nullptr);
            dst* second = nullptr;
            if (KTEST_EXPECT(route_of(s.a, s.b, AF_INET, &second) == 0)) {
                KTEST_EXPECT(second != first && second->ipsec_state == out);
                KTEST_EXPECT(second->family_ops->revalidate(second, 0) == second);
                KTEST_EXPECT(send_out(s.a, s.b, AF_INET, 1, second));
                KTEST_EXPECT(wait_tag(1));
            }
            dst* third = nullptr;
            if (KTEST_EXPECT(route_of(s.a, s.b, AF_INET, &third) == 0)) {
                xfrm_state_delete(out);
                KTEST_EXPECT(third->family_ops->revalidate(third, 0) == nullptr);
                dst_release(third);
            }
            dst_release(first);
        }
    }
    s.close();
}

// A's output policy towards B while A has no association. With "xfrm_larval_drop" on: the
// key manager is asked, the route is a blackhole, and the manager's answer becomes the flow's
// association, whose bundle carries a packet to B. Then, the manager silent: the lookup without
// queue mode answers EREMOTE with larval drop on and EAGAIN with it off while the larval
// association waits (the manager asked once); a route lookup with it off gets a placeholder
// that holds the packet, and sends it once the association appears.
void larval_acquire_and_larval_drop()
{
    ipsec_setup s;
    bool ready = s.open() &&
                 KTEST_EXPECT(add_policy(s.a.net, XFRM_POLICY_OUT, AF_INET, XFRM_MODE_TRANSPORT, s.a.a4, s.b.a4)) &&
                 KTEST_EXPECT(add_policy(s.b.net, XFRM_POLICY_IN, AF_INET, XFRM_MODE_TRANSPORT, s.a.a4, s.b.a4)) &&
                 KTEST_EXPECT(s.add_state(s.b.net, AF_INET, XFRM_MODE_TRANSPORT, 0x1000, s.b.a4, s.a.a4)) &&
                 KTEST_EXPECT(s.add_state(s.b.net, AF_INET, XFRM_MODE_TRANSPORT, 0x1001, s.b.a4, s.a.a4));
    if (ready) {
        KTEST_EXPECT(s.a.net->xfrm.sysctl_larval_drop == 1);
        xfrm_null_km.answer = true;
        dst* d = nullptr;
        KTEST_EXPECT(route4(s.a.net, HOST_A, HOST_B, &d) == 0);
        KTEST_EXPECT(d && d->output_fn == dst_discard_out);
        if (d)
            dst_release(d);
        KTEST_EXPECT(xfrm_null_km.acquires == 1);
        flush_work(&xfrm_null_km.answer_work);
        KTEST_EXPECT(xfrm_null_km.answered == 1 && xfrm_null_km.last_add_error == 0);
        xfrm_state* x = xfrm_state_lookup(s.a.net, 0, &s.b.a4, cpu_to_be32(0x1000), IPPROTO_ESP, AF_INET);
        KTEST_EXPECT(x && x->walk.state == XFRM_STATE_VALID && x->props.mode == XFRM_MODE_TRANSPORT);
        d = nullptr;
        if (KTEST_EXPECT(route4(s.a.net, HOST_A, HOST_B, &d) == 0)) {
            KTEST_EXPECT(d->ipsec_state == x && x && xfrm_dst_child(d) != nullptr);
            KTEST_EXPECT(send_out(s.a, s.b, AF_INET, 1, d));
            KTEST_EXPECT(wait_tag(1));
        }
        if (x)
            xfrm_state_put(x);

        KTEST_EXPECT(xfrm_state_flush(s.a.net, 0, true, true) == 0);
        xfrm_null_km.answer = false;
        ipv4_flow fl;
        ipv4_flow_init(&fl, 0, 1, 0, 0, 0, TEST_PROTO, 0, GLOBAL_ROOT_UID, s.a.a4.a4, s.b.a4.a4, 0, 0);
        for (int drop : {1, 0}) {
            s.a.net->xfrm.sysctl_larval_drop = drop;
            dst* plain = __xfrm_dst_lookup(s.a.net, 0, 0, &s.a.a4, &s.b.a4, AF_INET, 0);
            if (KTEST_EXPECT(!IS_ERR(plain))) {
                dst* r = xfrm_lookup(s.a.net, plain, xfrm_flow_of(&fl), nullptr, 0);
                KTEST_EXPECT(IS_ERR(r) && PTR_ERR(r) == (drop ? -EREMOTE : -EAGAIN));
                if (!IS_ERR(r))
                    dst_release(r);
            }
        }
        KTEST_EXPECT(xfrm_null_km.acquires == 2);
        d = nullptr;
        if (KTEST_EXPECT(route4(s.a.net, HOST_A, HOST_B, &d) == 0)) {
            KTEST_EXPECT((d->flags & DST_XFRM_QUEUE) && !d->ipsec_state);
            KTEST_EXPECT(send_out(s.a, s.b, AF_INET, 2, d));
        }
        KTEST_EXPECT(xfrm_null_km.acquires == 2);
        // The daemon's answer: the held packet goes out over the association.
        KTEST_EXPECT(s.add_state(s.a.net, AF_INET, XFRM_MODE_TRANSPORT, 0x1001, s.b.a4, s.a.a4) != nullptr);
        KTEST_EXPECT(wait_tag(2));
        s.a.net->xfrm.sysctl_larval_drop = 1;
    }
    s.close();
}

}  // namespace

extern const test_case ipsec_ns_cases[] = {
    {"ipsec between namespaces: bundles carry packets out", bundles_carry_packets_out},
    {"ipsec between namespaces: bundles renewed after a generation bump", bundles_renewed_after_a_generation_bump},
    {"ipsec between namespaces: forward policy on the router", forward_policy_decides_what_b_routes},
    {"ipsec between namespaces: larval acquire and larval drop", larval_acquire_and_larval_drop},
    {"ipsec between namespaces: lifetimes stop traffic", lifetimes_stop_traffic},
    {"ipsec between namespaces: replayed packets are refused", replayed_packets_are_refused},
    {"ipsec between namespaces: transport and tunnel packets pass the input policy",
     protected_packets_pass_the_input_policy},
};
extern const unsigned ipsec_ns_case_count = ARRAY_SIZE(ipsec_ns_cases);

}  // namespace varnu::ktest
