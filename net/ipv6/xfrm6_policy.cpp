// IPv6's policy record: route lookups for bundle elements and source choice, the blackhole
// route of larval drop, the bundle-route operations' template, the per-namespace
// "xfrm6_gc_thresh" setting, and the family start-up and tear-down.
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <net/addrconf.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/xfrm_policy.h>
#include <net/xfrm_rcv.h>

namespace varnu {

namespace {

dst* xfrm6_dst_lookup(net_namespace* net, int tos, int oif, const xfrm_address* saddr, const xfrm_address* daddr,
                      u32 mark)
{
    ipv6_flow fl{};
    fl.oif = oif;
    fl.mark = mark;
    memcpy(fl.daddr, daddr->bytes, 16);
    if (saddr)
        memcpy(fl.saddr, saddr->bytes, 16);
    dst* d = ip6_route_output(net, nullptr, &fl);
    if (d->error) {
        int err = d->error;
        dst_release(d);
        return ERR_PTR<dst>(err);
    }
    return d;
}

int xfrm6_get_saddr(net_namespace* net, int oif, xfrm_address* saddr, const xfrm_address* daddr, u32 mark)
{
    dst* d = xfrm6_dst_lookup(net, 0, oif, nullptr, daddr, mark);
    if (IS_ERR(d))
        return -EHOSTUNREACH;
    in6_addr src;
    int err = ipv6_dev_get_saddr(net, d->netdev, reinterpret_cast<const in6_addr*>(daddr->bytes), 0, &src);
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
    .local_send = __ip6_local_out,
};

const xfrm_policy_afinfo xfrm6_policy_afinfo = {
    .dst_ops = &xfrm6_dst_ops_template,
    .dst_lookup = xfrm6_dst_lookup,
    .get_saddr = xfrm6_get_saddr,
    .fill_dst = nullptr,
    .blackhole_route = ip6_route_blackhole_copy,
};

sysctl_table xfrm6_policy_table[] = {
    {"xfrm6_gc_thresh", nullptr, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
    {},
};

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
    unregister_pernet_subsys(&xfrm6_net_ops);
    xfrm6_input_unregister();
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
    xfrm6_state_unregister();
}

}  // namespace varnu
