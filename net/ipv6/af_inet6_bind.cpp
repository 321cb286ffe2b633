// Binding and naming PF_INET6 sockets: the local address (IPv6, or IPv4-mapped for a
// dual-stack socket), its scope device and the port, and the socket's address as getname
// reports it. The transports share these through the family's operations tables.
#include <net/addrconf.h>
#include <net/inet_sock.h>
#include <net/ip_fib.h>
#include <net/ipv4_net_state.h>
#include <net/ipv6.h>
#include <net/ipv6_net_state.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 LOOPBACK4_MARKER = 0x7f000006;  // 127.0.0.6: the IPv4 fields of a native IPv6 socket

in6_addr* v6(u8* a) { return reinterpret_cast<in6_addr*>(a); }

bool may_bind_nonlocal(const sock* sk, bool v4, bool allow_nonlocal)
{
    if (allow_nonlocal)
        return true;
    const net_namespace* net = sock_net(sk);
    bool allowed = v4 ? READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) : READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind);
    return allowed || inet_test_flag(sk, inet_flag::free_bind | inet_flag::transparent_proxy);
}

void clear_bound(sock* sk)
{
    memset(sk->sk_v6_rcv_saddr, 0, 16);
    memset(&ipv6_sock_of(sk)->src_addr, 0, 16);
    sk->sk_rcv_saddr = 0;
    inet_sk(sk)->saddr = 0;
}

// Checks the address against the host and the socket; fills the bound fields. The socket
// lock is held and the socket is unbound.
int bind_address(sock* sk, const sockaddr_in6* addr, int length, bool allow_nonlocal)
{
    net_namespace* net = sock_net(sk);
    inet_sock* inet = inet_sk(sk);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    int type = ipv6_addr_type(&addr->sin6_addr);
    bool mapped = (type & IPV6_ADDR_MAPPED) != 0;
    u32 v4addr = 0;

    if (mapped) {
        if (sk->sk_ipv6only)
            return -EINVAL;
        memcpy(&v4addr, &addr->sin6_addr.s6_addr[12], 4);
        rcu_read_lock();
        int err = 0;
        if (sk->sk_bound_dev_if && !dev_get_by_index_rcu(net, sk->sk_bound_dev_if))
            err = -ENODEV;
        rcu_read_unlock();
        if (err)
            return err;
        unsigned chk = inet_addr_type_table(net, v4addr, RT_TABLE_LOCAL);
        if (v4addr && !may_bind_nonlocal(sk, true, allow_nonlocal) && chk != RTN_LOCAL && chk != RTN_MULTICAST &&
            chk != RTN_BROADCAST)
            return -EADDRNOTAVAIL;
        sk->sk_rcv_saddr = v4addr;
        inet->saddr = v4addr;
    } else {
        if (type != IPV6_ADDR_ANY) {
            bool scoped = ipv6_addr_needs_scope_id(&addr->sin6_addr);
            if (scoped) {
                if (length >= int(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
                    sk->sk_bound_dev_if = int(addr->sin6_scope_id);
                if (!sk->sk_bound_dev_if)
                    return -EINVAL;
            }
            rcu_read_lock();
            net_device* dev = nullptr;
            if (sk->sk_bound_dev_if) {
                dev = dev_get_by_index_rcu(net, sk->sk_bound_dev_if);
                if (!dev) {
                    rcu_read_unlock();
                    return -ENODEV;
                }
            }
            if (!(type & IPV6_ADDR_MULTICAST) && !may_bind_nonlocal(sk, false, allow_nonlocal) &&
                !ipv6_chk_addr(net, &addr->sin6_addr, scoped ? dev : nullptr, 0)) {
                rcu_read_unlock();
                return -EADDRNOTAVAIL;
            }
            rcu_read_unlock();
            // A specific IPv6 address leaves the socket no IPv4 address: the marker.
            sk->sk_rcv_saddr = cpu_to_be32(LOOPBACK4_MARKER);
            inet->saddr = cpu_to_be32(LOOPBACK4_MARKER);
        }
    }
    memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
    if (!(type & IPV6_ADDR_MULTICAST))
        memcpy(&np->src_addr, &addr->sin6_addr, 16);
    return 0;
}

}  // namespace

int ipv6_bind_core(sock* sk, sockaddr* address, int length, bool force_no_port, bool take_lock, bool allow_nonlocal)
{
    auto* addr = reinterpret_cast<sockaddr_in6*>(address);
    net_namespace* net = sock_net(sk);
    if (addr->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    int type = ipv6_addr_type(&addr->sin6_addr);
    if ((type & IPV6_ADDR_MULTICAST) && sk->sk_type == SOCK_STREAM)
        return -EINVAL;
    u16 snum = be16_to_cpu(addr->sin6_port);
    if (snum && int(snum) < READ_ONCE(net->ipv4.sysctl_ip_unprivileged_port_start) &&
        !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (take_lock)
        lock_sock(sk);
    bool saved_v6only = sk->sk_ipv6only;
    int err = -EINVAL;
    if (sk->sk_state != TCP_ST_CLOSE || sk->sk_num)
        goto out;
    err = bind_address(sk, addr, length, allow_nonlocal);
    if (err)
        goto out;
    if (type != IPV6_ADDR_ANY && !(type & IPV6_ADDR_MAPPED))
        sk->sk_ipv6only = 1;
    if (snum || !(inet_test_flag(sk, inet_flag::bind_no_port) || force_no_port)) {
        if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, snum)) {
            sk->sk_ipv6only = saved_v6only;
            clear_bound(sk);
            err = -EADDRINUSE;
            goto out;
        }
    }
    if (type != IPV6_ADDR_ANY)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet_sk(sk)->source_port = cpu_to_be16(sk->sk_num);
    sk->sk_dport = 0;
    sk->sk_daddr = 0;
    err = inet_bind_post_check(sk, CG_ATTACH_POST_BIND6);
    if (err) {
        sk->sk_ipv6only = saved_v6only;
        clear_bound(sk);
    }
out:
    if (take_lock)
        release_sock(sk);
    return err;
}

int inet6_bind(socket* so, sockaddr* address, int length)
{
    sock* sk = so->sk;
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, address, length);
    if (length < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    int err = cgroup_bpf_hook_sock_addr(sk, address, CG_ATTACH_BIND6, nullptr);
    if (err)
        return err;
    return ipv6_bind_core(sk, address, length, false, true);
}

int inet6_getname(socket* so, sockaddr* address, int peer)
{
    sock* sk = so->sk;
    const inet_sock* inet = inet_sk(sk);
    const ipv6_sock_info* np = ipv6_sock_of(sk);
    auto* sin = reinterpret_cast<sockaddr_in6*>(address);
    sin->sin6_family = AF_INET6;
    sin->sin6_flowinfo = 0;
    sin->sin6_scope_id = 0;
    if (peer) {
        if (!sk->sk_dport)
            return -ENOTCONN;
        if (((1 << sk->sk_state) & ((1 << TCP_ST_CLOSE) | (1 << TCP_ST_SYN_SENT))) && peer == 1)
            return -ENOTCONN;
        sin->sin6_port = sk->sk_dport;
        memcpy(&sin->sin6_addr, sk->sk_v6_daddr, 16);
        if (np->caller_flowinfo)
            sin->sin6_flowinfo = np->send_flowlabel;
    } else {
        if (ipv6_addr_any(v6(sk->sk_v6_rcv_saddr)))
            memcpy(&sin->sin6_addr, &np->src_addr, 16);
        else
            memcpy(&sin->sin6_addr, sk->sk_v6_rcv_saddr, 16);
        sin->sin6_port = inet->source_port;
    }
    if (ipv6_addr_needs_scope_id(&sin->sin6_addr))
        sin->sin6_scope_id = u32(sk->sk_bound_dev_if);
    return int(sizeof(*sin));
}

}  // namespace varnu
