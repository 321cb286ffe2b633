// The PF_INET6 family: its boot parameters, the per-namespace IPv6 state (settings' defaults
// and counter blocks), the socket switch and socket creation, the socket calls shared by
// every IPv6 socket (release, ioctl, send, receive, the route rebuild and the received-option
// test; bind and name are in af_inet6_bind.cpp), and the family's start-up.
//
// Start-up order matters: each step may use what the earlier ones registered, and a failing
// step undoes the earlier ones in reverse order.
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/inet6_connection_sock.h>
#include <net/ipv6_sock.h>
#include <net/dst.h>
#include <net/inet_sock.h>
#include <net/ip6_fib.h>
#include <net/ip6_flowlabel.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/xfrm_policy.h>
#include <net/ip6mr.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_frag.h>
#include <net/icmpv6.h>
#include <net/mld.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <net/netfilter_ipv6.h>
#include <net/rawv6.h>
#include <net/udp6.h>
#include <net/udp_offload.h>
#include <net/seg6.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/if_addr.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp6.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/route_ioctl.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/kmod.h>
#include <varnu/moduleparam.h>
#include <varnu/net.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

// ---- boot parameters ----

ipv6_boot_params ipv6_params = {.disable = 0, .disable_ipv6 = 0, .autoconf = 1};
component_param(ipv6, disable, ipv6_params.disable, int, 0444);
component_param(ipv6, disable_ipv6, ipv6_params.disable_ipv6, int, 0444);
component_param(ipv6, autoconf, ipv6_params.autoconf, int, 0444);

bool ipv6_mod_enabled() { return ipv6_params.disable == 0; }
EXPORT_SYMBOL(ipv6_mod_enabled);

// ---- counters ----

u64 ip6_counter_read(const net_namespace* n, ip_counter c)
{
    return n->ipv6.ipv6_stats ? READ_ONCE(n->ipv6.ipv6_stats->counters[c]) : 0;
}

void ip6_count_packet_call(net_namespace* n, inet6_dev* idev, ip_counter packets, ip_counter octets, u64 len)
{
    ip6_count_packet(n, idev, packets, octets, len);
}

void icmp6_count(net_namespace* n, inet6_dev* idev, icmp6_counter c)
{
    if (n->ipv6.icmp6_stats)
        n->ipv6.icmp6_stats->counters[c]++;
    if (idev && idev->icmp6_stats)
        idev->icmp6_stats->counters[c]++;
}

void icmp6_msg_count(net_namespace* n, inet6_dev* idev, bool out, u8 type)
{
    unsigned slot = (out ? 256u : 0u) + type;
    if (n->ipv6.icmp6_msg_stats)
        n->ipv6.icmp6_msg_stats->counters[slot]++;
    if (idev && idev->icmp6_msg)
        idev->icmp6_msg->counters[slot]++;
}

// ---- per-namespace state ----

namespace {

constexpr int TICKS_PER_SECOND = 250;

void settings_defaults(net_namespace* n)
{
    ipv6_net_settings& s = n->ipv6.sysctl;
    s.bindv6only = 0;
    s.anycast_src_echo_reply = 0;
    s.flowlabel_consistency = 1;
    s.auto_flowlabels = 1;
    s.fwmark_reflect = 0;
    s.idgen_retries = 3;
    s.idgen_delay = TICKS_PER_SECOND;
    s.flowlabel_state_ranges = 0;
    s.ip_nonlocal_bind = 0;
    s.flowlabel_reflect = 0;
    s.max_dst_opts_number = 8;
    s.max_hbh_opts_number = 8;
    s.max_dst_opts_length = 0x7fffffff;
    s.max_hbh_length = 0x7fffffff;
    s.fib_multipath_hash_policy = 0;
    s.seg6_flowlabel = 0;

    ipv6_icmp_settings& icmp = n->ipv6.icmp;
    icmp.ratelimit = TICKS_PER_SECOND;
    icmp.echo_ignore_all = 0;
    icmp.echo_ignore_multicast = 0;
    icmp.echo_ignore_anycast = 0;
    // Every error type (0..127) but packet too big; no informational type.
    for (unsigned w = 0; w < 8; w++)
        icmp.ratemask[w] = w < 4 ? 0xffffffffu : 0;
    icmp.ratemask[ICMP6_MSG_PKT_TOOBIG / 32] &= ~(1u << (ICMP6_MSG_PKT_TOOBIG % 32));
    icmp.ratemask_ptr = icmp.ratemask;
}

template <typename T>
T* zalloc_block(size_t size)
{
    return static_cast<T*>(kzalloc(size, GFP_KERNEL));
}

void free_blocks(net_namespace* n)
{
    kfree(n->ipv6.udplite6_stats);
    kfree(n->ipv6.udp6_stats);
    kfree(n->ipv6.icmp6_msg_stats);
    kfree(n->ipv6.icmp6_stats);
    kfree(n->ipv6.ipv6_stats);
    n->ipv6.udplite6_stats = n->ipv6.udp6_stats = nullptr;
    n->ipv6.icmp6_msg_stats = nullptr;
    n->ipv6.icmp6_stats = nullptr;
    n->ipv6.ipv6_stats = nullptr;
}

}  // namespace

int ipv6_net_setup(net_namespace* n)
{
    settings_defaults(n);
    atomic_set(&n->ipv6.fib6_sernum, 1);
    n->ipv6.ipv6_stats = zalloc_block<ipv6_stats_block>(sizeof(ipv6_stats_block));
    n->ipv6.icmp6_stats = zalloc_block<icmp6_stats_block>(sizeof(icmp6_stats_block));
    n->ipv6.icmp6_msg_stats = zalloc_block<icmp6_msg_stats_block>(sizeof(icmp6_msg_stats_block));
    n->ipv6.udp6_stats = zalloc_block<u32>(UDP_CNT_COUNT * sizeof(u32));
    n->ipv6.udplite6_stats = zalloc_block<u32>(UDP_CNT_COUNT * sizeof(u32));
    if (!n->ipv6.ipv6_stats || !n->ipv6.icmp6_stats || !n->ipv6.icmp6_msg_stats || !n->ipv6.udp6_stats ||
        !n->ipv6.udplite6_stats) {
        free_blocks(n);
        return -ENOMEM;
    }
    // The transports' and anycast's /proc entries ("udp6", "tcp6", "anycast6") are theirs to
    // add here, in that order, unwinding in reverse on failure.
    return 0;
}

void ipv6_net_teardown(net_namespace* n) { free_blocks(n); }

namespace {
pernet_ops ipv6_net_pernet_ops = {
    .init = ipv6_net_setup,
    .exit = ipv6_net_teardown,
};
}  // namespace

// ---- the socket switch ----

list_head inet6_sw_lists[INET6_SW_TYPES];

namespace {
spinlock inet6_sw_lock;

void inet6_sw_init()
{
    spin_lock_init(&inet6_sw_lock);
    for (list_head& l : inet6_sw_lists)
        list_init(&l);
}
}  // namespace

int inet6_register_protosw(inet_sw_entry* entry)
{
    if (entry->type >= INET6_SW_TYPES) {
        pr_err("IPv6: Ignoring attempt to register invalid socket type %d\n", entry->type);
        return -EINVAL;
    }
    spin_lock_bh(&inet6_sw_lock);
    int err = inet_protosw_list_add(&inet6_sw_lists[entry->type], entry);
    spin_unlock_bh(&inet6_sw_lock);
    if (err)
        pr_err("IPv6: Attempt to override permanent protocol %d\n", entry->protocol);
    return err;
}
EXPORT_SYMBOL(inet6_register_protosw);

void inet6_unregister_protosw(inet_sw_entry* entry)
{
    if (entry->flags & PROTOSW_PERMANENT) {
        pr_err("IPv6: Attempt to unregister permanent protocol %d\n", entry->protocol);
        return;
    }
    spin_lock_bh(&inet6_sw_lock);
    list_unlink_rcu(&entry->list);
    spin_unlock_bh(&inet6_sw_lock);
    synchronize_net();
}
EXPORT_SYMBOL(inet6_unregister_protosw);

// ---- sockets ----

// Creation as far as the switch and the IPv4 part of the socket go. The IPv6 state of a
// socket (its defaults, bind and name) comes with the IPv6 transports.
int ipv6_sock_create(net_namespace* n, socket* so, int protocol, int kern)
{
    if (protocol < 0 || protocol >= IPPROTO_RAW + 1)
        return -EINVAL;
    if (so->type < 0 || unsigned(so->type) >= INET6_SW_TYPES)
        return -ESOCKTNOSUPPORT;

    const socket_ops* ops;
    proto* prot;
    u8 entry_flags;
    int err = inet_protosw_resolve(&inet6_sw_lists[so->type], AF_INET6, so->type, &protocol, &ops, &prot,
                                   &entry_flags);
    if (err)
        return err;

    if (so->type == SOCK_RAW && !kern && !ns_capable(n->user_ns, CAP_NET_RAW))
        return -EPERM;

    so->ops = ops;
    sock* sk = sk_alloc(n, AF_INET6, GFP_KERNEL, prot, kern);
    if (!sk)
        return -ENOBUFS;
    sock_init_data(so, sk);
    if (entry_flags & PROTOSW_REUSE)
        sk->sk_reuse = 1;
    inet_sock* inet = inet_sk(sk);
    inet_set_flag(sk, inet_flag::connection_oriented, entry_flags & PROTOSW_CONNECTION);
    if (so->type == SOCK_RAW) {
        sk->sk_num = u16(protocol);
        if (protocol == IPPROTO_RAW)
            inet_set_flag(sk, inet_flag::header_included, true);
    }
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = u8(protocol);
    sk->sk_backlog_rcv = prot->backlog_rcv;
    // The IPv4 part, for IPv4-mapped use.
    inet->unicast_ttl = -1;
    inet_set_flag(sk, inet_flag::multicast_loop, true);
    inet->multicast_ttl = 1;
    inet->pmtu_mode = n->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->multicast_ifindex = 0;
    inet->multicast_memberships = nullptr;
    inet->recv_tos = 0;
    ipv6_sock_info_init(sk);

    return inet_sock_create_finish(so, sk, prot);
}

int inet6_release(socket* so)
{
    sock* sk = so->sk;
    if (!sk)
        return -EINVAL;
    // Memberships go before the close: a socket handed on to a later owner (a child not yet
    // accepted) never had any.
    ipv6_sock_mc_release(sk);
    ipv6_sock_anycast_release(sk);
    return inet_release(so);
}
EXPORT_SYMBOL(inet6_release);

// The legacy route commands go to the route code, the address commands to the address code;
// every other command to the transport.
int inet6_ioctl(socket* so, unsigned cmd, unsigned long arg)
{
    sock* sk = so->sk;
    if (cmd == SIOCADDRT || cmd == SIOCDELRT)
        return ip6_route_ioctl(sock_net(sk), cmd, reinterpret_cast<void*>(arg));
    if (cmd == IN6_IOC_ADD_ADDRESS)
        return addrconf_ioctl_add(sock_net(sk), reinterpret_cast<void*>(arg));
    if (cmd == IN6_IOC_DELETE_ADDRESS)
        return addrconf_ioctl_delete(sock_net(sk), reinterpret_cast<void*>(arg));
    if (cmd == IN6_IOC_SET_DESTINATION)
        return addrconf_ioctl_set_tunnel_peer(sock_net(sk), reinterpret_cast<void*>(arg));
    if (!sk->sk_prot->ioctl)
        return -ENOIOCTLCMD;
    return sk->sk_prot->ioctl(sk, int(cmd), arg);
}
EXPORT_SYMBOL(inet6_ioctl);

int inet6_sk_rebuild_header(sock* sk)
{
    // The cached route when it is still valid, else a new lookup for the socket's flow
    // (the routing header's first hop as destination), stored with its cookie.
    ipv6_flow fl;
    dst* d = inet6_csk_lookup_sock_route(sk, &fl);
    if (IS_ERR(d)) {
        sk->sk_route_caps = 0;
        sk->sk_err_soft = -int(PTR_ERR(d));
        return int(PTR_ERR(d));
    }
    return 0;
}

bool ipv6_opt_accepted(const sock* sk, const skbuff* skb, const inet6_rcv_cb* opt)
{
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    u16 f = np->recv_option_flags;
    return ((f & (RXOPT_HOPOPTS | RXOPT_OLD_HOPOPTS)) && (opt->rcv_flags & IP6RCV_HOP_BY_HOP)) ||
           ((f & RXOPT_FLOWINFO) && ip6_flowinfo(ipv6_hdr_of(skb))) ||
           ((f & (RXOPT_RTHDR | RXOPT_OLD_RTHDR)) && opt->rthdr_off) ||
           ((f & (RXOPT_DSTOPTS | RXOPT_OLD_DSTOPTS)) && (opt->dstopts0_off || opt->dstopts1_off));
}

// ---- the service records ----

namespace {

// Routes the packet and answers with the route's error.
int ipv6_route_input_stub(skbuff* skb)
{
    ip6_route_input_set_dst(skb);
    return skb_dst(skb)->error;
}

const ipv6_stub_ops ipv6_stub_family = {
    .ipv6_sock_mc_join = ipv6_sock_mc_join,
    .ipv6_sock_mc_drop = ipv6_sock_mc_drop,
    .ip6_dst_lookup_flow = ip6_dst_lookup_flow,
    .ipv6_route_input = ipv6_route_input_stub,
    .fib6_get_table = fib6_get_table,
    .fib6_policy_lookup_result = fib6_policy_lookup_result,
    .fib6_table_search = fib6_table_search,
    .fib6_choose_sibling = fib6_choose_sibling,
    .fib6_result_mtu = fib6_result_mtu,
    .fib6_nexthop_setup = fib6_nexthop_setup,
    .fib6_nexthop_release = fib6_nexthop_release,
    .fib6_nexthop_drop_pcpu = fib6_nexthop_drop_pcpu,
    .fib6_stamp_serial = fib6_stamp_serial,
    .fib6_info_unlink = fib6_info_unlink,
    .fib6_info_update_notify = fib6_info_update_notify,
    .udpv6_encap_enable = udpv6_encap_enable,
    .ndisc_xmit_na = ndisc_xmit_na,
    .nd_tbl = &nd_tbl,
};

}  // namespace

namespace {
const proto_family ipv6_family_rec = {
    .family = AF_INET6,
    .create = ipv6_sock_create,
};
}  // namespace

// ---- start-up ----

// Each step's failure undoes the earlier steps in reverse order. The other IPv6 subsystems
// add their steps at their places in this order; every step names its undo.
int inet6_family_init()
{
    inet6_sw_init();
    if (!ipv6_mod_enabled()) {
        pr_info("IPv6: Loaded, but administratively disabled, reboot required to enable\n");
        return 0;
    }
    int err;

    // 2. The transports' protocol records.
    err = tcpv6_proto_register();
    if (err)
        return err;
    // 3. The raw switch entry, the family, the namespace state of the socket layer.
    err = raw6_init();  // with /proc/net/raw6
    if (err)
        goto out_tcp;
    err = sock_register(&ipv6_family_rec);
    if (err)
        goto out_raw;
    err = register_pernet_subsys(&ipv6_net_pernet_ops);
    if (err)
        goto out_sock_register;
    // 4. Multicast routing. 5. ICMPv6. 6. Neighbour discovery, MLD's namespace state.
    err = ip6mr_start();  // with /proc/net/ip6_mr_vif and ip6_mr_cache, the family-129 dump
    if (err)
        goto out_pernet;
    err = icmpv6_subsys_init();
    if (err)
        goto out_ip6mr;
    err = ndisc_init();
    if (err)
        goto out_icmp;
    err = mld_start_up();  // with /proc/net/anycast6 and the MLD device notifier
    if (err)
        goto out_ndisc;
    // 7. The netfilter glue.
    ipv6_nf_glue_setup();
    // 8. The /proc entries: raw6, udplite6, the statistics files, if_inet6.
    err = ipv6_proc_init();
    if (err)
        goto out_nf_glue;
    err = if6_proc_init();
    if (err)
        goto out_proc;
    // 9. Routing.
    err = ip6_route_init();
    if (err)
        goto out_if6_proc;
    err = ipsec6_init();
    if (err)
        goto out_route;
    // 10. The neighbour-discovery device notifier, flow labels, anycast, address
    // configuration (the per-device settings' namespace state first).
    err = ndisc_late_init();
    if (err)
        goto out_ipsec6;
    err = ip6_flowlabel_init();
    if (err)
        goto out_ndisc_late;
    err = register_pernet_subsys(&addrconf_conf_pernet_ops);
    if (err)
        goto out_flowlabel;
    rtnl_register_msg_handler(AF_INET6, RTM_NETCONF_GET, inet6_netconf_get, inet6_netconf_dump,
                              RTNL_HANDLER_UNLOCKED);
    err = addrconf_start_up();
    if (err)
        goto out_addrconf_conf;
    // 11. Extension headers, reassembly, UDP, UDP-Lite, TCP.
    err = ipv6_exthdrs_register();
    if (err)
        goto out_addrconf;
    err = ipv6_frag_register();
    if (err)
        goto out_exthdrs;
    err = udpv6_init();  // with /proc/net/udp6 and udplite6
    if (err)
        goto out_frag;
    err = udplitev6_init();
    if (err)
        goto out_udp;
    err = udpv6_offload_init();
    if (err)
        goto out_udplite;
    err = tcpv6_init();  // with its switch entry, control sockets and /proc/net/tcp6
    if (err)
        goto out_udp_offload;
    // 12. The packet handler.
    dev_add_pack(&ipv6_packet_handler);
    // 13. Ping sockets, Segment Routing, the MLD device notifier.
    err = pingv6_init();  // with /proc/net/icmp6
    if (err)
        goto out_packet_handler;
    err = seg6_start();
    if (err)
        goto out_ping;
    // 14. The settings tables.
    err = ipv6_sysctl_setup();
    if (err)
        goto out_seg6;
    // 15. The service records, once everything they reach is in place.
    smp_wmb();
    WRITE_ONCE(ipv6_stub, &ipv6_stub_family);
    return 0;

out_seg6:
    seg6_stop();
out_ping:
    pingv6_exit();
out_packet_handler:
    dev_remove_pack(&ipv6_packet_handler);
    tcpv6_exit();
out_udp_offload:
    udpv6_offload_exit();
out_udplite:
    udplitev6_exit();
out_udp:
    udpv6_exit();
out_frag:
    ipv6_frag_unregister();
out_exthdrs:
    ipv6_exthdrs_unregister();
out_addrconf:
    addrconf_shut_down();
out_addrconf_conf:
    rtnl_unregister(AF_INET6, RTM_NETCONF_GET);
    unregister_pernet_subsys(&addrconf_conf_pernet_ops);
out_flowlabel:
    ip6_flowlabel_cleanup();
out_ndisc_late:
    ndisc_late_cleanup();
out_ipsec6:
    xfrm6_cleanup();
out_route:
    ip6_route_cleanup();
out_if6_proc:
    if6_proc_exit();
out_proc:
    ipv6_proc_exit();
out_nf_glue:
    rcu_assign_pointer(nf_ipv6_ops, static_cast<const struct nf_ipv6_ops*>(nullptr));
    mld_shut_down();
out_ndisc:
    ndisc_cleanup();
out_icmp:
    icmpv6_unregister();
out_ip6mr:
    ip6mr_unregister_all();
out_pernet:
    unregister_pernet_subsys(&ipv6_net_pernet_ops);
out_sock_register:
    sock_unregister(AF_INET6);
out_raw:
    raw6_exit();
out_tcp:
    tcpv6_proto_unregister();
    return err;
}
device_initcall(inet6_family_init);

}  // namespace varnu
