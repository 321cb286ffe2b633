// IPsec policies on the booted kernel: IPv4 and IPv6 output routes pass through the output
// policy lookup of the initial namespace (blocking, larval drop's blackhole route, the queueing
// placeholder, transport bundles built with the null transform and refused by their check once
// the association is gone), and the figure of `make bench` for an output lookup that matches
// none of 1,000 policies.
#include "../ktest.h"

#include <net/inetdevice.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/xfrm_policy.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/kernel.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/socket.h>
#include <varnu/workqueue.h>
#include <uapi/varnu/in.h>

#include "../../../net/xfrm/xfrm_policy_internal.h"
#include "xfrm_null.h"

namespace varnu::ktest {

namespace {

xfrm_policy* policy4(net_namespace* net, u32 daddr, u8 dl, u32 saddr, u8 sl, u32 prio, u8 action, u8 templates)
{
    xfrm_policy* p = xfrm_policy_alloc(net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = 2;
    p->selector.family = 2;
    p->selector.daddr.a4 = daddr;
    p->selector.saddr.a4 = saddr;
    p->selector.prefixlen_d = dl;
    p->selector.prefixlen_s = sl;
    p->priority = prio;
    p->action = action;
    p->xfrm_nr = templates;
    for (u8 i = 0; i < templates; i++) {
        p->xfrm_vec[i].id.proto = 50;
        p->xfrm_vec[i].mode = XFRM_MODE_TRANSPORT;
    }
    return p;
}

// Installs a policy of the output direction; the database keeps it.
bool install(xfrm_policy* p)
{
    if (!p)
        return false;
    int err = xfrm_policy_insert(XFRM_POLICY_OUT, p, false);
    if (err)
        p->walk.dead = 1;
    xfrm_pol_put(p);
    return err == 0;
}

long route4(u32 daddr, dst** out)
{
    ipv4_flow fl;
    ipv4_flow_init(&fl, 0, 1, 0, 0, 0, 17, 0, GLOBAL_ROOT_UID, 0, daddr, cpu_to_be16(1000), cpu_to_be16(2000));
    ipv4_route* rt = ip_route_output_flow(&init_net, &fl, nullptr);
    if (IS_ERR(rt))
        return PTR_ERR(rt);
    *out = &rt->dst;
    return 0;
}

// "lo" bypasses IPsec ("disable_xfrm" 1): the case lets its routes through the lookup for
// its duration, made afresh by a route generation bump.
void loopback_transforms(bool allow)
{
    in_device* idev = init_net.loopback_dev->ip_state;
    ipv4_conf_set(&idev->conf, IPV4_CONF_DISABLE_XFRM, allow ? 0 : 1);
    ipv4_bump_route_generation(&init_net);
}

void ipv4_output_routes_pass_the_policy_lookup()
{
    const u32 target = in_aton("127.0.0.77");
    loopback_transforms(true);
    dst* d = nullptr;
    KTEST_EXPECT(route4(target, &d) == 0);
    if (d)
        dst_release(d);

    KTEST_EXPECT(install(policy4(&init_net, target, 32, 0, 0, 1, XFRM_POLICY_BLOCK, 0)));
    KTEST_EXPECT(route4(target, &d) == -EPERM);
    d = nullptr;
    KTEST_EXPECT(route4(in_aton("127.0.0.78"), &d) == 0);
    if (d)
        dst_release(d);

    // The same selector allowing through one transform: no association exists, so with larval
    // drop on (the default) the route becomes a blackhole; with it off the route is a
    // placeholder whose packets wait in the policy's queue.
    KTEST_EXPECT(install(policy4(&init_net, target, 32, 0, 0, 1, XFRM_POLICY_ALLOW, 1)));
    KTEST_EXPECT(init_net.xfrm.sysctl_larval_drop == 1);
    d = nullptr;
    KTEST_EXPECT(route4(target, &d) == 0);
    KTEST_EXPECT(d && d->output_fn == dst_discard_out);
    if (d)
        dst_release(d);
    init_net.xfrm.sysctl_larval_drop = 0;
    d = nullptr;
    KTEST_EXPECT(route4(target, &d) == 0);
    KTEST_EXPECT(d && (d->flags & DST_XFRM_QUEUE) && d->output_fn == bundle_queue_output);
    KTEST_EXPECT(d && xfrm_dst_path(d) != d && xfrm_dst_path(d)->netdev == init_net.loopback_dev);
    if (d)
        dst_release(d);
    init_net.xfrm.sysctl_larval_drop = 1;

    KTEST_EXPECT(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false) == 0);
    d = nullptr;
    KTEST_EXPECT(route4(target, &d) == 0);
    KTEST_EXPECT(d && d->output_fn != dst_discard_out);
    if (d)
        dst_release(d);
    loopback_transforms(false);
    KTEST_EXPECT(install(policy4(&init_net, target, 32, 0, 0, 1, XFRM_POLICY_BLOCK, 0)));
    d = nullptr;
    KTEST_EXPECT(route4(target, &d) == 0);  // a no-transform route passes a blocking policy
    if (d)
        dst_release(d);
    KTEST_EXPECT(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false) == 0);
}

void ipv6_output_routes_pass_the_policy_lookup()
{
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!KTEST_EXPECT(p))
        return;
    p->family = 10;
    p->selector.family = 10;
    p->selector.daddr.bytes[15] = 1;  // ::1
    p->selector.prefixlen_d = 128;
    p->selector.proto = 17;
    p->action = XFRM_POLICY_BLOCK;
    KTEST_EXPECT(install(p));
    ipv6_flow fl{};
    fl.daddr[15] = 1;
    fl.protocol = 17;
    dst* d = ip6_dst_lookup_flow(&init_net, nullptr, &fl, nullptr);
    KTEST_EXPECT(IS_ERR(d) && PTR_ERR(d) == -EPERM);
    if (!IS_ERR(d))
        dst_release(d);
    ipv6_flow tcp{};
    tcp.daddr[15] = 1;
    tcp.protocol = 6;
    d = ip6_dst_lookup_flow(&init_net, nullptr, &tcp, nullptr);
    KTEST_EXPECT(!IS_ERR(d));
    if (!IS_ERR(d))
        dst_release(d);
    KTEST_EXPECT(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false) == 0);
}

// ---- the benchmark ----

constexpr unsigned POLICIES = 1000;
constexpr unsigned LOOKUPS = 4096;
constexpr u64 TARGET = 250;

// A namespace of its own with the benchmark's policies: half host pairs 10.0.0.i <- 10.99.0.i
// in the exact table, half /24 destinations 172.16.0.0 + i * 256 in one bin's prefix tree,
// policy i of each at priority i. Null when it could not be set up.
net_namespace* thousand_policies()
{
    auto* net = static_cast<net_namespace*>(kzalloc(sizeof(net_namespace), GFP_KERNEL));
    if (!KTEST_EXPECT(net))
        return nullptr;
    if (!KTEST_EXPECT(policy_tables_init(net) == 0)) {
        kfree(net);
        return nullptr;
    }
    bool ok = true;
    for (unsigned i = 0; ok && i < POLICIES / 2; i++) {
        u32 host = cpu_to_be32(0x0a000000u | (i + 1));
        u32 peer = cpu_to_be32(0x0a630000u | (i + 1));
        ok = install(policy4(net, host, 32, peer, 32, i, XFRM_POLICY_ALLOW, 0)) &&
             install(policy4(net, cpu_to_be32(0xac100000u | (i << 8)), 24, 0, 0, i, XFRM_POLICY_ALLOW, 0));
    }
    KTEST_EXPECT(ok);
    // The exact table grows by doubling in a work item, as insertions queue it.
    while (ok && net->xfrm.policy_count[XFRM_POLICY_OUT] > net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask &&
           net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask + 1 < policy_table_max_buckets) {
        u32 before = net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask;
        schedule_work(&net->xfrm.policy_hash_work);
        flush_work(&net->xfrm.policy_hash_work);
        if (!KTEST_EXPECT(net->xfrm.policy_bydst[XFRM_POLICY_OUT].hmask > before))
            break;
    }
    if (!ok) {
        policy_tables_fini(net);
        synchronize_rcu();
        kfree(net);
        return nullptr;
    }
    return net;
}

void thousand_policies_free(net_namespace* net)
{
    policy_tables_fini(net);
    for (u8 dir = 0; dir < XFRM_POLICY_MAX; dir++)
        KTEST_EXPECT(net->xfrm.bin_count[dir] == 0);
    synchronize_rcu();
    kfree(net);
}

// The priority of the policy an IPv4 flow finds, or -1 for none.
long found_priority(net_namespace* net, const char* daddr, const char* saddr)
{
    ipv4_flow fl;
    ipv4_flow_init(&fl, 0, 1, 0, 0, 0, 17, 0, GLOBAL_ROOT_UID, in_aton(saddr), in_aton(daddr), cpu_to_be16(1000),
                   cpu_to_be16(2000));
    xfrm_policy* p = policy_flow_lookup(net, XFRM_POLICY_TYPE_MAIN, xfrm_flow_of(&fl), 2, XFRM_POLICY_OUT, 0);
    if (IS_ERR(p))
        return -2;
    if (!p)
        return -1;
    long prio = long(p->priority);
    xfrm_pol_put(p);
    return prio;
}

// On this big-endian core, the addresses the exact table hashes and the prefix trees' sorted
// indexes compare are the network-order words as they are: flows inside, at the edges of and
// just outside the benchmark's policies find what they select.
void ipv4_lookups_through_the_prefix_indexes_and_the_exact_table()
{
    net_namespace* net = thousand_policies();
    if (!net)
        return;
    static const struct {
        const char* daddr;
        const char* saddr;
        long priority;
    } cases[] = {
        {"172.16.0.0", "1.2.3.4", 0},      {"172.16.0.255", "1.2.3.4", 0},  {"172.16.5.9", "9.9.9.9", 5},
        {"172.17.243.255", "1.1.1.1", 499}, {"172.17.244.0", "1.1.1.1", -1}, {"172.15.255.255", "1.1.1.1", -1},
        {"10.0.0.1", "10.99.0.1", 0},      {"10.0.1.244", "10.99.1.244", 499}, {"10.0.0.7", "10.99.0.8", -1},
        {"192.168.1.1", "10.0.0.1", -1},   {"0.0.0.0", "0.0.0.0", -1},      {"255.255.255.255", "10.99.0.1", -1},
    };
    for (const auto& c : cases) {
        long got = found_priority(net, c.daddr, c.saddr);
        if (!KTEST_EXPECT(got == c.priority))
            printk(KERN_ERR "ktest: flow %s <- %s found priority %ld, expected %ld\n", c.daddr, c.saddr, got,
                   c.priority);
    }
    thousand_policies_free(net);
}

void output_lookup_miss_cost()
{
    net_namespace* net = thousand_policies();
    if (!net)
        return;
    bool ok = true;

    // A route of the IPv4 family that the lookup hands back untouched.
    dst_family_ops ops{};
    ops.family = 2;
    dst route{};
    route.family_ops = &ops;
    atomic_set(&route.refcnt, 1);
    ipv4_flow fl;
    ipv4_flow_init(&fl, 0, 1, 0, 0, 0, 17, 0, GLOBAL_ROOT_UID, in_aton("10.0.0.1"), in_aton("192.168.1.1"),
                   cpu_to_be16(1000), cpu_to_be16(2000));
    unsigned wrong = 0;
    for (unsigned i = 0; i < 64; i++)
        wrong += xfrm_lookup(net, &route, xfrm_flow_of(&fl), nullptr, 0) != &route;
    u64 start = ktime_get_ns();
    for (unsigned i = 0; i < LOOKUPS; i++)
        wrong += xfrm_lookup(net, &route, xfrm_flow_of(&fl), nullptr, 0) != &route;
    u64 total = ktime_get_ns() - start;
    KTEST_EXPECT(wrong == 0);
    if (ok && !wrong) {
        u64 each = total / LOOKUPS;
        printk(KERN_INFO "bench: output policy lookup matching none of 1,000 policies: %llu instructions (target "
                         "%llu: %s)\n",
               (unsigned long long)each, (unsigned long long)TARGET, each <= TARGET ? "met" : "MISSED");
    }
    // Where the figure goes: the table lookup alone, and the bin's candidate lists within it.
    start = ktime_get_ns();
    for (unsigned i = 0; i < LOOKUPS; i++)
        wrong += policy_flow_lookup(net, XFRM_POLICY_TYPE_MAIN, xfrm_flow_of(&fl), 2, XFRM_POLICY_OUT, 0) != nullptr;
    u64 table = ktime_get_ns() - start;
    // The exact table alone: the direction's bins hidden for a moment.
    u32 bins = net->xfrm.bin_count[XFRM_POLICY_OUT];
    net->xfrm.bin_count[XFRM_POLICY_OUT] = 0;
    start = ktime_get_ns();
    for (unsigned i = 0; i < LOOKUPS; i++)
        wrong += policy_flow_lookup(net, XFRM_POLICY_TYPE_MAIN, xfrm_flow_of(&fl), 2, XFRM_POLICY_OUT, 0) != nullptr;
    u64 exact = ktime_get_ns() - start;
    net->xfrm.bin_count[XFRM_POLICY_OUT] = bins;
    xfrm_policy_bin* bin = policy_bin_lookup(net, XFRM_POLICY_TYPE_MAIN, 2, XFRM_POLICY_OUT, 0);
    KTEST_EXPECT(bin != nullptr);
    policy_candidates cand;
    const auto* saddr = reinterpret_cast<const xfrm_address*>(&fl.saddr);
    const auto* daddr = reinterpret_cast<const xfrm_address*>(&fl.daddr);
    start = ktime_get_ns();
    for (unsigned i = 0; bin && i < LOOKUPS; i++)
        wrong += !policy_bin_candidates(&cand, bin, saddr, daddr);
    u64 lists = ktime_get_ns() - start;
    KTEST_EXPECT(wrong == 0);
    printk(KERN_INFO "bench: of which the table lookup: %llu instructions (the exact table's part: %llu), the bin's "
                     "candidate lists: %llu\n",
           (unsigned long long)(table / LOOKUPS), (unsigned long long)(exact / LOOKUPS),
           (unsigned long long)(lists / LOOKUPS));
    KTEST_EXPECT(atomic_read(&route.refcnt) == 1);
    thousand_policies_free(net);
}

// A transport association to `daddr` under the null transform, in the initial namespace.
xfrm_state* transport_state(u16 family, const xfrm_address& daddr, u32 spi)
{
    xfrm_state* x = xfrm_state_alloc(&init_net);
    if (!x)
        return nullptr;
    x->id.daddr = daddr;
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = IPPROTO_ESP;
    x->props.family = family;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.replay_window = 32;
    x->selector.family = family;
    if (xfrm_init_state(x) || xfrm_state_add(x)) {
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return nullptr;
    }
    return x;
}

// The bundle of one transport association that the family's output route became: the
// element's fields, its check, and the check's refusal once the association is gone.
void expect_transport_bundle(dst* d, xfrm_state* x, net_device* dev)
{
    KTEST_EXPECT(d->ipsec_state == x);
    dst* child = xfrm_dst_child(d);
    KTEST_EXPECT(child && !child->ipsec_state && xfrm_dst_path(d) == child);
    KTEST_EXPECT(d->netdev == dev);
    KTEST_EXPECT(d->header_room == XFRM_NULL_HDR_LEN && d->trailer_room == XFRM_NULL_TRAILER_LEN);
    KTEST_EXPECT(dst_path_mtu(d) == xfrm_state_mtu(x, int(dst_path_mtu(child))));
    KTEST_EXPECT(d->family_ops->revalidate(d, 0) == d);
    (void)xfrm_state_delete(x);
    KTEST_EXPECT(d->family_ops->revalidate(d, 0) == nullptr);
}

void output_routes_become_transport_bundles()
{
    if (!KTEST_EXPECT(xfrm_register_type(&xfrm_null_type, AF_INET) == 0))
        return;
    if (!KTEST_EXPECT(xfrm_register_type(&xfrm_null_type, AF_INET6) == 0)) {
        xfrm_unregister_type(&xfrm_null_type, AF_INET);
        return;
    }
    loopback_transforms(true);

    const u32 target = in_aton("127.0.0.79");
    xfrm_address a{};
    a.a4 = target;
    xfrm_state* x = transport_state(AF_INET, a, 0x4201);
    xfrm_policy* p = policy4(&init_net, target, 32, 0, 0, 1, XFRM_POLICY_ALLOW, 1);
    if (p)
        p->xfrm_vec[0].encap_family = AF_INET;
    if (KTEST_EXPECT(x && install(p))) {
        dst* d = nullptr;
        KTEST_EXPECT(route4(target, &d) == 0);
        if (KTEST_EXPECT(d))
            expect_transport_bundle(d, x, init_net.loopback_dev);
        dst_release(d);
    }
    if (x)
        xfrm_state_put(x);

    xfrm_address loop6{};
    loop6.bytes[15] = 1;  // ::1
    x = transport_state(AF_INET6, loop6, 0x4202);
    p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (p) {
        p->family = AF_INET6;
        p->selector.family = AF_INET6;
        p->selector.daddr = loop6;
        p->selector.prefixlen_d = 128;
        p->action = XFRM_POLICY_ALLOW;
        p->xfrm_nr = 1;
        p->xfrm_vec[0].id.proto = IPPROTO_ESP;
        p->xfrm_vec[0].mode = XFRM_MODE_TRANSPORT;
        p->xfrm_vec[0].encap_family = AF_INET6;
    }
    if (KTEST_EXPECT(x && install(p))) {
        ipv6_flow fl{};
        memcpy(fl.daddr, loop6.bytes, 16);
        fl.protocol = 17;
        dst* d = ip6_dst_lookup_flow(&init_net, nullptr, &fl, nullptr);
        if (KTEST_EXPECT(!IS_ERR(d))) {
            expect_transport_bundle(d, x, init_net.loopback_dev);
            KTEST_EXPECT(ipv6_route_of(d)->rt6i_idev == in6_dev_of(init_net.loopback_dev));
            dst_release(d);
        }
    }
    if (x)
        xfrm_state_put(x);

    KTEST_EXPECT(xfrm_policy_flush(&init_net, XFRM_POLICY_TYPE_MAIN, false) == 0);
    loopback_transforms(false);
    xfrm_unregister_type(&xfrm_null_type, AF_INET6);
    xfrm_unregister_type(&xfrm_null_type, AF_INET);
}

}  // namespace

extern const test_case xfrm_policy_cases[] = {
    {"IPv4 lookups through the prefix indexes and the exact table",
     ipv4_lookups_through_the_prefix_indexes_and_the_exact_table},
    {"IPv4 output routes pass the policy lookup", ipv4_output_routes_pass_the_policy_lookup},
    {"IPv6 output routes pass the policy lookup", ipv6_output_routes_pass_the_policy_lookup},
    {"IPv4 and IPv6 output routes become transport bundles", output_routes_become_transport_bundles},
};
extern const unsigned xfrm_policy_case_count = ARRAY_SIZE(xfrm_policy_cases);

extern const test_case xfrm_policy_bench_cases[] = {
    {"output policy lookup cost", output_lookup_miss_cost},
};
extern const unsigned xfrm_policy_bench_case_count = ARRAY_SIZE(xfrm_policy_bench_cases);

}  // namespace varnu::ktest
