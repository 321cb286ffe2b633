// What the rest of the kernel may use of IPv6 addressing even before (or without) the IPv6
// family: the well-known addresses, the classification of addresses into type and scope, the
// two address notifier chains, and the fallback service record behind `ipv6_stub`.
#include <net/addrconf.h>
#include <net/ipv6.h>
#include <net/netlink.h>
#include <uapi/varnu/errno.h>
#include <varnu/err.h>
#include <varnu/notifier.h>

namespace varnu {

namespace {

constexpr in6_addr addr_of(u8 b0, u8 b1, u8 b15)
{
    in6_addr a{};
    a.s6_addr[0] = b0;
    a.s6_addr[1] = b1;
    a.s6_addr[15] = b15;
    return a;
}

}  // namespace

const in6_addr in6addr_any = {};
const in6_addr in6addr_loopback = addr_of(0, 0, 1);
const in6_addr in6addr_linklocal_allnodes = addr_of(0xff, 0x02, 1);
const in6_addr in6addr_linklocal_allrouters = addr_of(0xff, 0x02, 2);
const in6_addr in6addr_interfacelocal_allnodes = addr_of(0xff, 0x01, 1);
const in6_addr in6addr_interfacelocal_allrouters = addr_of(0xff, 0x01, 2);
const in6_addr in6addr_sitelocal_allrouters = addr_of(0xff, 0x05, 2);

namespace {

constexpr u32 type_scope(u32 scope) { return scope << 16; }

// Scope numbers of the classification.
constexpr u32 SCOPE_NODELOCAL = 0x01;
constexpr u32 SCOPE_LINKLOCAL = 0x02;
constexpr u32 SCOPE_SITELOCAL = 0x05;
constexpr u32 SCOPE_GLOBAL = 0x0e;

u32 multicast_type(const in6_addr* a)
{
    u32 scope = ipv6_addr_mc_scope(a);
    switch (scope) {
    case SCOPE_NODELOCAL:
        return IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK | type_scope(scope);
    case SCOPE_LINKLOCAL:
        return IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | type_scope(scope);
    case SCOPE_SITELOCAL:
        return IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL | type_scope(scope);
    default:
        return IPV6_ADDR_MULTICAST | type_scope(scope);
    }
}

}  // namespace

u32 __ipv6_addr_type(const in6_addr* a)
{
    u32 w0 = be32_to_cpu(ipv6_addr_word(a, 0));
    // 2000::/3 to c000::/3: global unicast whatever follows.
    u32 top3 = w0 & 0xe0000000;
    if (top3 != 0 && top3 != 0xe0000000)
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
    if ((w0 & 0xff000000) == 0xff000000)
        return multicast_type(a);
    if ((w0 & 0xffc00000) == 0xfe800000)
        return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | type_scope(SCOPE_LINKLOCAL);
    if ((w0 & 0xffc00000) == 0xfec00000)
        return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | type_scope(SCOPE_SITELOCAL);
    if ((w0 & 0xfe000000) == 0xfc000000)
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);  // unique local
    if (w0 | ipv6_addr_word(a, 1))
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
    u32 w2 = be32_to_cpu(ipv6_addr_word(a, 2));
    if (w2 == 0x0000ffff)
        return IPV6_ADDR_MAPPED | type_scope(SCOPE_GLOBAL);
    if (w2)
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
    u32 w3 = be32_to_cpu(ipv6_addr_word(a, 3));
    if (w3 == 0)
        return IPV6_ADDR_ANY;
    if (w3 == 1)
        return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | type_scope(SCOPE_LINKLOCAL);
    return IPV6_ADDR_COMPATV4 | IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
}

// ---- notifier chains ----

namespace {
ATOMIC_NOTIFIER_HEAD(inet6_addr_notifier_chain);
BLOCKING_NOTIFIER_HEAD(inet6_addr_validator_chain);
}  // namespace

int register_inet6addr_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&inet6_addr_notifier_chain, nb);
}
int unregister_inet6addr_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&inet6_addr_notifier_chain, nb);
}
int inet6addr_notifier_call_chain(unsigned long event, void* data)
{
    return atomic_notifier_call_chain(&inet6_addr_notifier_chain, event, data);
}
int register_inet6addr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&inet6_addr_validator_chain, nb);
}
int unregister_inet6addr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&inet6_addr_validator_chain, nb);
}
int inet6addr_validator_notifier_call_chain(unsigned long event, void* data)
{
    return blocking_notifier_call_chain(&inet6_addr_validator_chain, event, data);
}

// ---- the fallback service record ----

namespace {

dst* fallback_dst_lookup_flow(net_namespace*, const sock*, ipv6_flow*, const in6_addr*)
{
    return ERR_PTR<dst>(-EAFNOSUPPORT);
}
int fallback_route_input(skbuff*) { return -EAFNOSUPPORT; }
fib6_table* fallback_get_table(net_namespace*, u32) { return nullptr; }
int fallback_policy_lookup(net_namespace*, int, ipv6_flow*, fib6_lookup_result*, int) { return -EAFNOSUPPORT; }
int fallback_table_search(net_namespace*, fib6_table*, int, ipv6_flow*, fib6_lookup_result*, int)
{
    return -EAFNOSUPPORT;
}
void fallback_choose_sibling(net_namespace*, fib6_lookup_result*, ipv6_flow*, int, bool, const skbuff*, int) {}
u32 fallback_result_mtu(const fib6_lookup_result*, const in6_addr*, const in6_addr*) { return 0; }
int fallback_nexthop_setup(net_namespace*, fib6_nexthop*, fib6_route_config*, gfp_t, nl_ext_ack* extack)
{
    if (extack)
        nl_set_err_msg(extack, "IPv6 support not enabled in kernel");
    return -EAFNOSUPPORT;
}
int fallback_info_unlink(net_namespace*, fib6_info*, bool) { return -EAFNOSUPPORT; }

}  // namespace

const ipv6_stub_ops ipv6_stub_fallback = {
    .ipv6_sock_mc_join = nullptr,
    .ipv6_sock_mc_drop = nullptr,
    .ip6_dst_lookup_flow = fallback_dst_lookup_flow,
    .ipv6_route_input = fallback_route_input,
    .fib6_get_table = fallback_get_table,
    .fib6_policy_lookup_result = fallback_policy_lookup,
    .fib6_table_search = fallback_table_search,
    .fib6_choose_sibling = fallback_choose_sibling,
    .fib6_result_mtu = fallback_result_mtu,
    .fib6_nexthop_setup = fallback_nexthop_setup,
    .fib6_nexthop_release = nullptr,
    .fib6_nexthop_drop_pcpu = nullptr,
    .fib6_stamp_serial = nullptr,
    .fib6_info_unlink = fallback_info_unlink,
    .fib6_info_update_notify = nullptr,
    .udpv6_encap_enable = nullptr,
    .ndisc_xmit_na = nullptr,
    .nd_tbl = nullptr,
};

const ipv6_stub_ops* ipv6_stub = &ipv6_stub_fallback;

}  // namespace varnu
