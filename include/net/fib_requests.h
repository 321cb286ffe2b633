// Route requests of IPv4 (net/ipv4/fib_requests.cpp): RTM_NEWROUTE, RTM_DELROUTE and route
// dumps of routing netlink, the route ioctls and the lookup socket. Requests and the ioctl run
// under RTNL (the ioctl takes it itself); dumps run in the dump callback.
#pragma once

#include <net/netlink.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/route_ioctl.h>
#include <varnu/types.h>

namespace varnu {

struct fib_route_config;
struct net_namespace;
struct nl_callback;
struct route_dump_filter;
struct skbuff;

// The header and the attributes that follow it in a route message of at least 28 bytes (any
// family).
inline rt_route_header* route_msg_header(const nlmsg_header* nlh)
{
    return static_cast<rt_route_header*>(nlmsg_payload(nlh));
}
inline nla_header* route_msg_attrs(const nlmsg_header* nlh)
{
    return reinterpret_cast<nla_header*>(static_cast<u8*>(nlmsg_payload(nlh)) + nlmsg_round(sizeof(rt_route_header)));
}
inline int route_msg_attrs_len(const nlmsg_header* nlh)
{
    return nlmsg_payload_len(nlh) - int(nlmsg_round(sizeof(rt_route_header)));
}

// The attribute policy of IPv4 route messages (types 0..RTA_MAX; strict from RTA_NH_ID on),
// also the route-get request's.
extern const nla_policy_entry* const rtm_ipv4_policy;

// A route message of `net` turned into a request record: 0 or a negative error with the
// reason in *extack.
[[nodiscard]] int fib_route_msg_to_config(net_namespace* net, skbuff* skb, nlmsg_header* nlh,
                                          fib_route_config* cfg, nl_ext_ack* extack);
[[nodiscard]] int fib_gateway_from_via(fib_route_config* cfg, nla_header* nla, nl_ext_ack* extack);

int fib_route_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int fib_route_delete_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack);
int fib_route_dump_request(skbuff* skb, nl_callback* cb);
// The strict check of a route dump request, filling `filter`: 0, -EINVAL or -ENODEV.
[[nodiscard]] int ip_valid_fib_dump_req(net_namespace* net, const nlmsg_header* nlh, route_dump_filter* filter,
                                        nl_callback* cb);
// The protocol of a route-get request (RTA_IP_PROTO) for `family`: 0 or -EOPNOTSUPP.
[[nodiscard]] int rtm_getroute_parse_ip_proto(nla_header* attr, u8* ip_proto, u8 family, nl_ext_ack* extack);

// SIOCADDRT / SIOCDELRT with the entry already in kernel memory (its device name is not).
[[nodiscard]] int fib_route_ioctl(net_namespace* net, unsigned cmd, route_ioctl_entry* rt);

// The input of a namespace's lookup socket (netlink protocol 10): answers in place.
void fib_lookup_sock_input(skbuff* skb);

// Start-up: the three route handlers of family 2 with routing netlink.
[[nodiscard]] int fib_requests_register();

}  // namespace varnu
