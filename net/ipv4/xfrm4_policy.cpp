// IPv4's policy record: route lookups for bundle elements and source choice, the blackhole
// route of larval drop, the bundle-route operations' template, the per-namespace
// "xfrm4_gc_thresh" setting, and the family start-up.
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/route.h>
#include <net/xfrm_policy.h>
#include <net/xfrm_rcv.h>

namespace varnu {

// A bundle element takes the IPv4 fields of the route its association was routed by, and the
// path's device.
int xfrm4_fill_dst(xfrm_bundle_route* xdst, net_device* dev, const xfrm_flow*)
{
    const ipv4_route* rt = route_of(xdst->route);
    ipv4_route* e = &xdst->u.rt;
    e->dst.netdev = dev;
    // The element stores the device pointer beyond this call, so it takes a reference of its own
    // and does not rely on the route's.
    dev_ref_get(dev);
    e->generation = rt->generation;
    e->input_ifindex = rt->input_ifindex;
    e->is_input = rt->is_input;
    // Only the broadcast, multicast and local bits carry over; any other flag of the underlying
    // route stays behind.
    e->route_flags = rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST | ROUTE_F_LOCAL);
    e->route_type = rt->route_type;
    e->uses_gateway = rt->uses_gateway;
    e->gateway_family = rt->gateway_family;
    memcpy(e->gateway, rt->gateway, sizeof(e->gateway));
    e->pmtu = rt->pmtu;
    e->mtu_locked = rt->mtu_locked;
    // The element starts on no uncached list. The link is set up afresh and not copied, since a
    // copied link would point into the list of the underlying route.
    list_init(&e->uncached_link);
    e->uncached_list = nullptr;
    return 0;
}

void xfrm4_dst_destroy(dst* d)
{
    xfrm_bundle_release(xfrm_bundle_of(d));
}

void xfrm4_dst_ifdown(dst* d, net_device* dev, int)
{
    xfrm_dst_ifdown(d, dev);
}

namespace {

// A null saddr becomes 0 in the flow and leaves the source open, while daddr must be given. On
// success the caller owns a reference to the returned entry; on failure it gets an error pointer
// and must test with IS_ERR.
dst* xfrm4_dst_lookup(net_namespace* net, int tos, int oif, const xfrm_address* saddr, const xfrm_address* daddr,
                      u32 mark)
{
    ipv4_flow fl;
    ipv4_flow_init(&fl, oif, 1, mark, u8(tos), 0, 0, 0, kuid_t{}, saddr ? saddr->a4 : 0, daddr->a4, 0, 0);
    ipv4_route* rt = ip_route_output_key(net, &fl);
    if (IS_ERR(rt))
        return reinterpret_cast<dst*>(rt);
    return &rt->dst;
}

// The flow goes in with source 0 and the output lookup writes the address it chose into it. Every
// lookup failure is reported as -EHOSTUNREACH, with saddr left as it was.
int xfrm4_get_saddr(net_namespace* net, int oif, xfrm_address* saddr, const xfrm_address* daddr, u32 mark)
{
    ipv4_flow fl;
    ipv4_flow_init(&fl, oif, 1, mark, 0, 0, 0, 0, kuid_t{}, 0, daddr->a4, 0, 0);
    ipv4_route* rt = ip_route_output_key(net, &fl);
    if (IS_ERR(rt))
        return -EHOSTUNREACH;
    saddr->a4 = fl.saddr;
    // The route served only to find the source address, so its reference is dropped at once.
    dst_release(&rt->dst);
    return 0;
}

dst_family_ops xfrm4_dst_ops_template = {
    .family = 2,
    .gc_thresh = 32768,
    .cow_metrics = dst_cow_metrics_generic,
    .release_entry = xfrm4_dst_destroy,
    .device_down = xfrm4_dst_ifdown,
    .local_send = ip_local_out,
};

const xfrm_policy_afinfo xfrm4_policy_afinfo = {
    .dst_ops = &xfrm4_dst_ops_template,
    .dst_lookup = xfrm4_dst_lookup,
    .get_saddr = xfrm4_get_saddr,
    .fill_dst = xfrm4_fill_dst,
    .blackhole_route = ipv4_route_blackhole_copy,
};

sysctl_table xfrm4_policy_table[] = {
    {"xfrm4_gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

// Hands out pointers into the namespace, not copies, so that set-up and teardown work on the same
// three slots.
xfrm_family_net family_slots(net_namespace* net)
{
    xfrm_netns_state* x = &net->xfrm;
    return {&x->xfrm4_dst_ops, &x->xfrm4_sysctl_tbl, &x->xfrm4_sysctl_hdr};
}

int policy4_net_init(net_namespace* net)
{
    return xfrm_family_net_init(net, family_slots(net), &xfrm4_dst_ops_template, "net/ipv4", xfrm4_policy_table,
                                sizeof(xfrm4_policy_table));
}

void policy4_net_exit(net_namespace* net)
{
    xfrm_family_net_exit(family_slots(net));
}

pernet_ops xfrm4_net_ops = {
    .init = policy4_net_init,
    .exit = policy4_net_exit,
};

}  // namespace

// Each step that fails undoes the earlier ones in reverse order by falling through the labels. If
// register_pernet_subsys fails, for example, the protocols, the policy record and the state part
// are taken down in turn; if xfrm4_protocol_init fails, only the last two are.
int ipsec4_init()
{
    int err = xfrm4_state_init();
    if (err)
        return err;
    err = xfrm_policy_register_afinfo(&xfrm4_policy_afinfo, 2);
    if (err)
        goto out_state;
    err = xfrm4_protocol_init();
    if (err)
        goto out_policy;
    err = register_pernet_subsys(&xfrm4_net_ops);
    if (err)
        goto out_protocol;
    return 0;
out_protocol:
    xfrm4_protocol_fini();
out_policy:
    xfrm_policy_unregister_afinfo(&xfrm4_policy_afinfo);
out_state:
    xfrm4_state_fini();
    return err;
}

}  // namespace varnu
