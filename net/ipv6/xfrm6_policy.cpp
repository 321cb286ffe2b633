// IPv6's policy record: route lookups for bundle elements and source choice, the blackhole
// route of larval drop, the bundle-route operations' template, the per-namespace
// "xfrm6_gc_thresh" setting, and the family start-up and tear-down.
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm_policy.h>
#include <net/xfrm_rcv.h>

namespace varnu {

// A bundle element takes the IPv6 fields of the route its association was routed by, and the
// path's device with its IPv6 state (counted).
int xfrm6_fill_dst(xfrm_bundle_route* xdst, net_device* dev, const xfrm_flow*)
{
    // Checked before any reference is taken, so this failure leaves nothing to undo.
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -ENODEV;
    const ipv6_route* rt = reinterpret_cast<const ipv6_route*>(xdst->route);
    ipv6_route* e = &xdst->u.rt6;
    e->dst.netdev = dev;
    dev_ref_get(dev);
    // The element now owns this reference; xfrm6_dst_destroy or a move to the loopback in
    // xfrm6_dst_ifdown gives it back.
    inet6_dev_hold_ref(idev);
    e->rt6i_idev = idev;
    e->rt6i_gateway = rt->rt6i_gateway;
    e->rt6i_dst = rt->rt6i_dst;
    e->rt6i_src = rt->rt6i_src;
    e->rt6i_flags = rt->rt6i_flags;
    // The element starts on no uncached list. Copying these two fields from rt would tie it to a
    // list that holds another route.
    list_init(&e->rt6i_uncached);
    e->rt6i_uncached_list = nullptr;
    return 0;
}

// The IPv6 state may be null, as when xfrm6_fill_dst failed. The bundle is released last because e
// lies inside it.
void xfrm6_dst_destroy(dst* d)
{
    ipv6_route* e = &xfrm_bundle_of(d)->u.rt6;
    if (inet6_dev* idev = e->rt6i_idev) {
        e->rt6i_idev = nullptr;
        inet6_dev_drop_ref(idev);
    }
    xfrm_bundle_release(xfrm_bundle_of(d));
}

// The IPv6 elements whose state belongs to the departing device take the loopback's.
void xfrm6_dst_ifdown(dst* d, net_device* dev, int)
{
    net_device* lo = netdev_namespace(dev)->loopback_dev;
    inet6_dev* lo_idev = lo ? in6_dev_of(lo) : nullptr;
    // The walk ends at the first element without a state, which is the plain route under the
    // bundle and no xfrm_bundle_route. Without a loopback state there is nothing to move to, and
    // the loop is skipped.
    for (dst* e = d; lo_idev && e && e->ipsec_state; e = xfrm_bundle_of(e)->child) {
        // A bundle can mix families, and the u.rt6 view holds only for IPv6 elements.
        if (!e->family_ops || e->family_ops->family != 10)
            continue;
        ipv6_route* rt = &xfrm_bundle_of(e)->u.rt6;
        if (!rt->rt6i_idev || rt->rt6i_idev->net_dev != dev)
            continue;
        // Hold before drop: if the departing device is the loopback itself, both are the same
        // object and its count must not touch zero in between.
        inet6_dev_hold_ref(lo_idev);
        inet6_dev_drop_ref(rt->rt6i_idev);
        rt->rt6i_idev = lo_idev;
    }
    xfrm_dst_ifdown(d, dev);
}

namespace {

// On success the caller owns a reference to the route; on failure it gets an error pointer and
// owns nothing.
dst* xfrm6_dst_lookup(net_namespace* net, int tos, int oif, const xfrm_address* saddr, const xfrm_address* daddr,
                      u32 mark)
{
    ipv6_flow fl{};
    fl.oif = oif;
    fl.mark = mark;
    memcpy(fl.daddr, daddr->bytes, 16);
    // Without a source the flow keeps the zeroed, unspecified address.
    if (saddr)
        memcpy(fl.saddr, saddr->bytes, 16);
    dst* d = ip6_route_output(net, nullptr, &fl);
    // A failed lookup still yields a counted route with its error inside, so the error is copied
    // out before the reference is dropped.
    if (d->error) {
        int err = d->error;
        dst_release(d);
        return ERR_PTR<dst>(err);
    }
    return d;
}

// The route is needed only for its device, from which the source address is then chosen. Either
// failure becomes -EHOSTUNREACH and leaves saddr untouched.
int xfrm6_get_saddr(net_namespace* net, int oif, xfrm_address* saddr, const xfrm_address* daddr, u32 mark)
{
    dst* d = xfrm6_dst_lookup(net, 0, oif, nullptr, daddr, mark);
    if (IS_ERR(d))
        return -EHOSTUNREACH;
    in6_addr src;
    int err = ipv6_dev_get_saddr(net, d->netdev, reinterpret_cast<const in6_addr*>(daddr->bytes), 0, &src);
    // Released only after the address choice, which still uses the route's device.
    dst_release(d);
    if (err)
        return -EHOSTUNREACH;
    memcpy(saddr->bytes, &src, 16);
    return 0;
}

dst_family_ops xfrm6_dst_ops_template = {
    .family = 10,
    .gc_thresh = 32768,
    .cow_metrics = dst_cow_metrics_generic,
    .release_entry = xfrm6_dst_destroy,
    .device_down = xfrm6_dst_ifdown,
    .local_send = __ip6_local_out,
};

const xfrm_policy_afinfo xfrm6_policy_afinfo = {
    .dst_ops = &xfrm6_dst_ops_template,
    .dst_lookup = xfrm6_dst_lookup,
    .get_saddr = xfrm6_get_saddr,
    .fill_dst = xfrm6_fill_dst,
    .blackhole_route = ip6_route_blackhole_copy,
};

// The value pointer is null because the threshold belongs to each namespace. The empty second
// entry ends the table and is counted in the size given to xfrm_family_net_init.
sysctl_table xfrm6_policy_table[] = {
    {"xfrm6_gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

// Points into the namespace's own state rather than copying it, so init and exit work on the same
// slots.
xfrm_family_net family_slots(net_namespace* net)
{
    xfrm_netns_state* x = &net->xfrm;
    return {&x->xfrm6_dst_ops, &x->xfrm6_sysctl_tbl, &x->xfrm6_sysctl_hdr};
}

int policy6_net_init(net_namespace* net)
{
    return xfrm_family_net_init(net, family_slots(net), &xfrm6_dst_ops_template, "net/ipv6", xfrm6_policy_table,
                                sizeof(xfrm6_policy_table));
}

void policy6_net_exit(net_namespace* net)
{
    xfrm_family_net_exit(family_slots(net));
}

pernet_ops xfrm6_net_ops = {
    .init = policy6_net_init,
    .exit = policy6_net_exit,
};

}  // namespace

// Each step that fails jumps to the label that undoes the steps before it, and the labels fall
// through. If register_pernet_subsys fails, the protocol, state and policy registrations are
// undone in that order.
int ipsec6_init()
{
    int err = xfrm_policy_register_afinfo(&xfrm6_policy_afinfo, 10);
    if (err)
        return err;
    err = xfrm6_state_register();
    if (err)
        goto out_policy;
    err = xfrm6_protocol_init();
    if (err)
        goto out_state;
    err = register_pernet_subsys(&xfrm6_net_ops);
    if (err)
        goto out_protocol;
    return 0;
out_protocol:
    xfrm6_input_unregister();
out_state:
    xfrm6_state_unregister();
out_policy:
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
    return err;
}

void xfrm6_cleanup()
{
    // The namespaces are torn down first, while the policy record is still registered.
    unregister_pernet_subsys(&xfrm6_net_ops);
    xfrm6_input_unregister();
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
    xfrm6_state_unregister();
}

}  // namespace varnu
