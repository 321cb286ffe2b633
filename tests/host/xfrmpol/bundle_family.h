// Bundle families for host cases: the real element operations of IPv4 or IPv6 (fill, destroy,
// device down) behind a template registered in the family's slot and copied into the case's
// namespace, as the family glue does at start-up. Route lookups of tunnel associations and
// source choice are answered from the case's own plain routes, which never go away by their
// count: the case holds one reference on each and checks that only it is left.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <net/dst.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/xfrm_policy.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

#include "../../../net/xfrm/xfrm_policy_internal.h"

namespace varnu::xfrmtest {

// Packets the plain routes' outputs were given, in order (kept: the case frees them).
inline std::vector<skbuff*> bundle_sent;
// Calls of the elements' local-output step.
inline int bundle_local_sends;

// A plain route of the case, IPv4 or IPv6 by its operations.
struct test_route {
    alignas(8) u8 storage[XFRM_ROUTE_STORAGE]{};
    bool valid = true;      // what the route's check answers
    xfrm_address daddr{};   // the destination it answers lookups for
    xfrm_address saddr{};   // the source it chooses

    dst* d() { return reinterpret_cast<dst*>(storage); }
    int refs() { return atomic_read(&d()->refcnt); }
};

struct test_bundle_family {
    u16 family;
    dst_family_ops route_ops{};  // the plain routes'
    dst_family_ops tmpl{};       // the bundle template (registered)
    dst_family_ops ops{};        // the namespace's copy
    xfrm_policy_afinfo afinfo{};
    std::vector<test_route*> routes;
    dst blackhole{};
    int lookups = 0;
    int lookup_error = 0;  // answered instead of a route when set

    static test_bundle_family*& slot(u16 family)
    {
        static test_bundle_family* slots[11];
        return slots[family];
    }

    static dst* check(dst* d, u32) { return reinterpret_cast<test_route*>(d)->valid ? d : nullptr; }
    static unsigned mtu(const dst* d)
    {
        const u32* m = dst_metrics_ptr(d);
        return m && m[1] ? m[1] : d->netdev->mtu;
    }
    static int output(net_namespace*, sock*, skbuff* skb)
    {
        bundle_sent.push_back(skb);
        return 0;
    }
    static int local_send(net_namespace*, sock*, skbuff*)
    {
        bundle_local_sends++;
        return 1;
    }
    static void ifdown4(dst* d, net_device* dev, int) { xfrm_dst_ifdown(d, dev); }
    static void release(dst*) { ADD_FAILURE() << "a plain route of the case was freed by its count"; }

    test_route* find(const xfrm_address* daddr)
    {
        for (test_route* r : routes)
            if (!memcmp(&r->daddr, daddr, family == 2 ? 4 : 16))
                return r;
        return nullptr;
    }
    static dst* lookup4(net_namespace*, int, int, const xfrm_address*, const xfrm_address* daddr, u32)
    {
        return slot(2)->answer(daddr);
    }
    static dst* lookup6(net_namespace*, int, int, const xfrm_address*, const xfrm_address* daddr, u32)
    {
        return slot(10)->answer(daddr);
    }
    dst* answer(const xfrm_address* daddr)
    {
        lookups++;
        if (lookup_error)
            return ERR_PTR<dst>(lookup_error);
        test_route* r = find(daddr);
        if (!r)
            return ERR_PTR<dst>(-ENETUNREACH);
        dst_hold(r->d());
        return r->d();
    }
    static int saddr4(net_namespace*, int, xfrm_address* s, const xfrm_address* d, u32) { return slot(2)->src(s, d); }
    static int saddr6(net_namespace*, int, xfrm_address* s, const xfrm_address* d, u32) { return slot(10)->src(s, d); }
    int src(xfrm_address* s, const xfrm_address* d)
    {
        test_route* r = find(d);
        if (!r)
            return -EHOSTUNREACH;
        *s = r->saddr;
        return 0;
    }
    static dst* to_blackhole(net_namespace*, dst* orig)
    {
        test_bundle_family* f = slot(orig->family_ops->family);
        dst_release(orig);
        return &f->blackhole;
    }

    explicit test_bundle_family(u16 fam) : family(fam)
    {
        route_ops.family = fam;
        route_ops.revalidate = check;
        route_ops.path_mtu = mtu;
        route_ops.release_entry = release;
        tmpl.family = fam;
        tmpl.gc_thresh = 32768;
        tmpl.cow_metrics = dst_cow_metrics_generic;
        tmpl.release_entry = fam == 2 ? xfrm4_dst_destroy : xfrm6_dst_destroy;
        tmpl.device_down = fam == 2 ? ifdown4 : xfrm6_dst_ifdown;
        tmpl.local_send = local_send;
        afinfo.dst_ops = &tmpl;
        afinfo.dst_lookup = fam == 2 ? lookup4 : lookup6;
        afinfo.get_saddr = fam == 2 ? saddr4 : saddr6;
        afinfo.fill_dst = fam == 2 ? xfrm4_fill_dst : xfrm6_fill_dst;
        afinfo.blackhole_route = to_blackhole;
    }

    // Registers the family (the element cache made beforehand, once per run) and gives the namespace its copy of the template.
    void install(net_namespace* net)
    {
        ASSERT_EQ(xfrm_policy_register_afinfo(&afinfo, family), 0);
        slot(family) = this;
        ops = tmpl;
        ops.entry_count = 0;
        (family == 2 ? net->xfrm.xfrm4_dst_ops : net->xfrm.xfrm6_dst_ops) = &ops;
    }

    // Unregisters; every element went back to the cache and every route has only the case's
    // reference left.
    void remove(net_namespace* net)
    {
        xfrm_policy_unregister_afinfo(&afinfo);
        slot(family) = nullptr;
        (family == 2 ? net->xfrm.xfrm4_dst_ops : net->xfrm.xfrm6_dst_ops) = nullptr;
        EXPECT_EQ(ops.entry_count, 0) << "bundle elements left";
        for (test_route* r : routes) {
            EXPECT_EQ(r->refs(), 1) << "a route reference left";
            if (r->d()->netdev)
                dev_ref_put(r->d()->netdev);
            delete r;
        }
        routes.clear();
    }

    // A plain route to `daddr` through `dev` (one reference, the case's) choosing `saddr`.
    test_route* add_route(net_device* dev, const xfrm_address& daddr, const xfrm_address& saddr = {})
    {
        auto* r = new test_route;
        dst* d = r->d();
        d->family_ops = &route_ops;
        d->netdev = dev;
        if (dev)
            dev_ref_get(dev);
        d->metrics_word = reinterpret_cast<unsigned long>(&dst_default_metrics) | DST_METRICS_READ_ONLY;
        d->staleness = DST_OBSOLETE_FORCE_CHK;
        d->output_fn = output;
        d->input_fn = dst_discard_in;
        atomic_set(&d->refcnt, 1);
        r->daddr = daddr;
        r->saddr = saddr;
        routes.push_back(r);
        return r;
    }
};

inline xfrm_address a4(u32 be) { xfrm_address a{}; a.a4 = be; return a; }
inline xfrm_address a6(u8 last)
{
    xfrm_address a{};
    a.bytes[0] = 0x20, a.bytes[1] = 0x01, a.bytes[15] = last;  // 2001::last
    return a;
}

}  // namespace varnu::xfrmtest
