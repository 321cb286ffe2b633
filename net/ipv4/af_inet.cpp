// The PF_INET family: socket creation through the socket switch, the socket calls the IPv4
// transports share, the namespace's socket defaults and counter blocks, and IPv4's start-up.
//
// Start-up runs the parts in one fixed order, each needing what came before it. ARP's table
// comes first, since every device record the address code attaches takes its ARP parameters
// from it; the route cache and the address code before the forwarding table, whose notifiers
// listen to addresses; the peers before ICMP, which rations with them; the packet handler
// last, once everything a received packet reaches is there.
//
// Locks: the switch lists are written under inetsw_lock with bottom halves disabled and read
// under RCU. Bind and connection changes run under the socket lock; bind's address checks come
// before it.
#include "af_inet_internal.h"

#include <net/arp.h>
#include <net/fib_requests.h>
#include <net/icmp.h>
#include <net/inetdevice.h>
#include <net/inet_hashtables.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/igmp.h>
#include <net/inet_frag.h>
#include <net/ip_fib.h>
#include <net/ip_offload.h>
#include <net/ip_tunnels.h>
#include <net/ipmr.h>
#include <net/ipv4_proc.h>
#include <net/ipv4_sysctl.h>
#include <net/ping.h>
#include <net/protocol.h>
#include <net/raw.h>
#include <net/udp.h>
#include <net/tcp.h>
#include "tcp_ipv4_internal.h"
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/snmp.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/route_ioctl.h>
#include <uapi/varnu/sockios.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/kmod.h>
#include <varnu/netdev_path.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

list_head inet_protosw_lists[INET_PROTOSW_TYPES];
spinlock inetsw_lock;

}  // namespace

// ---- the socket switch ----

// The first match of a type's list for `*protocol` (0 takes the first entry and its
// protocol), with its error when there is none: -EPROTONOSUPPORT, or -ESOCKTNOSUPPORT for an
// empty list. Called under RCU.
inet_protosw_entry* inet_protosw_list_lookup(list_head* list, int* protocol, int* err)
{
    *err = -ESOCKTNOSUPPORT;
    for (inet_protosw_entry* e : list_entries_rcu(list, &inet_protosw_entry::list)) {
        *err = -EPROTONOSUPPORT;
        if (*protocol == e->protocol) {
            if (*protocol != IPPROTO_IP)
                return e;
        } else {
            if (*protocol == IPPROTO_IP) {
                *protocol = e->protocol;
                return e;
            }
            if (e->protocol == IPPROTO_IP)
                return e;
        }
    }
    return nullptr;
}

// New entries go after the last permanent one; a permanent protocol cannot be overridden
// (-EPERM). Called under the family's switch lock.
int inet_protosw_list_add(list_head* list, inet_protosw_entry* entry)
{
    list_head* last_perm = list;
    for (inet_protosw_entry* e : list_entries(list, &inet_protosw_entry::list)) {
        if (!(e->flags & PROTOSW_PERMANENT))
            break;
        if (e->protocol == entry->protocol)
            return -EPERM;
        last_perm = &e->list;
    }
    list_push_front_rcu(&entry->list, last_perm);
    return 0;
}

void inet_protosw_init()
{
    spin_lock_init(&inetsw_lock);
    for (list_head& l : inet_protosw_lists)
        list_init(&l);
}

void inet_register_protosw(inet_protosw_entry* entry)
{
    if (entry->type >= INET_PROTOSW_TYPES) {
        pr_err("IPv4: Ignoring attempt to register invalid socket type %d\n", entry->type);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    int err = inet_protosw_list_add(&inet_protosw_lists[entry->type], entry);
    spin_unlock_bh(&inetsw_lock);
    if (err)
        pr_err("IPv4: Attempt to override permanent protocol %d\n", entry->protocol);
}

void inet_unregister_protosw(inet_protosw_entry* entry)
{
    if (entry->flags & PROTOSW_PERMANENT) {
        pr_err("IPv4: Attempt to unregister permanent protocol %d\n", entry->protocol);
        return;
    }
    spin_lock_bh(&inetsw_lock);
    list_unlink_rcu(&entry->list);
    spin_unlock_bh(&inetsw_lock);
    synchronize_net();
}

// ---- creation and life ----

int inet_protosw_resolve(list_head* list, int family, int type, int* protocol, const socket_ops** ops,
                         proto** prot, u8* flags)
{
    int err;
    for (int tries = 0;; tries++) {
        // The entry may be unregistered once the read side ends: take what it says first.
        rcu_read_lock();
        const inet_protosw_entry* answer = inet_protosw_list_lookup(list, protocol, &err);
        if (answer) {
            *ops = answer->ops;
            *prot = answer->prot;
            *flags = answer->flags;
            rcu_read_unlock();
            return 0;
        }
        rcu_read_unlock();
        if (tries == 0)
            (void)request_module("net-pf-%d-proto-%d-type-%d", family, *protocol, type);
        else if (tries == 1)
            (void)request_module("net-pf-%d-proto-%d", family, *protocol);
        else
            return err;
    }
}

int inet_sock_create_finish(socket* so, sock* sk, proto* prot)
{
    int err = 0;
    if (sk->sk_num) {
        // Raw sockets are bound to their protocol at once and hashed under it.
        inet_sk(sk)->source_port = cpu_to_be16(sk->sk_num);
        err = prot->hash ? prot->hash(sk) : 0;
    }
    if (!err && prot->init)
        err = prot->init(sk);
    if (!err && !sk->sk_kern_sock)
        err = cgroup_bpf_hook_sk(sk, CG_ATTACH_SOCK_CREATE);
    if (err) {
        so->sk = nullptr;
        sk_common_release(sk);
    }
    return err;
}

int inet_family_create(net_namespace* net, socket* so, int protocol, int kern)
{
    if (protocol < 0 || protocol >= IPPROTO_RAW + 1)
        return -EINVAL;
    so->state = SS_UNCONNECTED;
    if (so->type < 0 || so->type >= INET_PROTOSW_TYPES)
        return -ESOCKTNOSUPPORT;

    const socket_ops* ops;
    proto* prot;
    u8 entry_flags;
    int err = inet_protosw_resolve(&inet_protosw_lists[so->type], AF_INET, so->type, &protocol, &ops, &prot, &entry_flags);
    if (err)
        return err;

    if (so->type == SOCK_RAW && !kern && !ns_capable(net->user_ns, CAP_NET_RAW))
        return -EPERM;

    so->ops = ops;
    if (!prot->slab)
        pr_warn("IPv4: protocol %s has no object cache\n", prot->name);
    sock* sk = sk_alloc(net, AF_INET, GFP_KERNEL, prot, kern);
    if (!sk)
        return -ENOBUFS;

    if (entry_flags & PROTOSW_REUSE)
        sk->sk_reuse = 1;
    inet_sock* inet = inet_sk(sk);
    inet_set_flag(sk, inet_flag::connection_oriented, entry_flags & PROTOSW_CONNECTION);
    inet_set_flag(sk, inet_flag::no_defrag, false);
    if (so->type == SOCK_RAW) {
        sk->sk_num = u16(protocol);
        if (protocol == IPPROTO_RAW)
            inet_set_flag(sk, inet_flag::header_included, true);
    }
    inet->pmtu_mode = net->ipv4.sysctl_ip_no_pmtu_disc ? IP_PMTUDISC_DONT : IP_PMTUDISC_WANT;
    inet->ip_id_next = 0;

    sock_init_data(so, sk);
    sk->sk_destruct = inet_sock_destruct;
    sk->sk_protocol = u8(protocol);
    sk->sk_backlog_rcv = prot->backlog_rcv;
    inet->unicast_ttl = -1;
    inet_set_flag(sk, inet_flag::multicast_loop, true);
    inet_set_flag(sk, inet_flag::multicast_all, true);
    inet->multicast_ttl = 1;
    inet->multicast_ifindex = 0;
    inet->multicast_memberships = nullptr;
    inet->recv_tos = 0;

    return inet_sock_create_finish(so, sk, prot);
}

void inet_sock_destruct(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    // A dead socket's queues are usually empty already: no lock taken for them then.
    if (!skb_list_empty(&sk->sk_receive_queue))
        skb_queue_purge(&sk->sk_receive_queue);
    if (sk->sk_rx_skb_cache) {
        kfree_skb(sk->sk_rx_skb_cache);
        sk->sk_rx_skb_cache = nullptr;
    }
    if (!skb_list_empty(&sk->sk_error_queue))
        skb_queue_purge(&sk->sk_error_queue);
    sk_mem_reclaim(sk);

    if (sk->sk_type == SOCK_STREAM && sk->sk_state != TCP_CLOSE) {
        pr_err("IPv4: Attempt to release TCP socket in state %d %p\n", sk->sk_state, sk);
        return;
    }
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("IPv4: Attempt to release alive inet socket %p\n", sk);
        return;
    }
    WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc) > 1);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);

    if (inet->ip_options) {
        ip_options_holder_free(inet->ip_options);
        inet->ip_options = nullptr;
    }
    if (sk->sk_dst_cache) {
        dst_release(sk->sk_dst_cache);
        sk->sk_dst_cache = nullptr;
    }
    if (sk->sk_rx_dst) {
        dst_release(sk->sk_rx_dst);
        sk->sk_rx_dst = nullptr;
    }
}

int inet_release(socket* so)
{
    sock* sk = so->sk;
    if (!sk)
        return 0;
    ipv4_mc_socket_drop_all(sk);
    long timeout = 0;
    if (sock_flag(sk, SOCK_LINGER) && !(get_current()->flags & PF_EXITING))
        timeout = long(sk->sk_lingertime);
    so->sk = nullptr;
    sk->sk_prot->close(sk, timeout);
    return 0;
}

void inet_sk_set_state(sock* sk, int state) { WRITE_ONCE(sk->sk_state, u8(state)); }
void inet_sk_store_state(sock* sk, int state) { WRITE_ONCE(sk->sk_state, u8(state)); }

// ---- bind ----

int inet_bind(socket* so, sockaddr* address, int length)
{
    sock* sk = so->sk;
    if (sk->sk_prot->bind)
        return sk->sk_prot->bind(sk, address, length);
    if (length < int(sizeof(sockaddr_in)))
        return -EINVAL;
    // The group's programs may refuse the address or rewrite it.
    int err = cgroup_bpf_hook_sock_addr(sk, address, CG_ATTACH_BIND4, nullptr);
    if (err)
        return err;
    return inet_bind_address(sk, address, length, false, true);
}

int inet_bind_post_check(sock* sk, u32 type)
{
    if (!cgroup_bpf_enabled())
        return 0;
    int err = __cgroup_bpf_run_filter_sk(sk, type);
    if (!err)
        return 0;
    if (sk->sk_num) {
        if (sk->sk_protocol == IPPROTO_TCP)
            inet_put_port(sk);
        else if (sk->sk_prot->unhash)
            sk->sk_prot->unhash(sk);
        sk->sk_num = 0;
    }
    sk->sk_userlocks &= ~(SOCK_BINDADDR_LOCK | SOCK_BINDPORT_LOCK);
    inet_sk(sk)->source_port = 0;
    return err;
}

int inet_bind_address(sock* sk, sockaddr* address, int length, bool force_no_port, bool take_lock, bool allow_nonlocal)
{
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(address);
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    if (length < int(sizeof(sockaddr_in)))
        return -EINVAL;
    if (sin->sin_family != AF_INET) {
        // Family 0 passes for the wildcard address only (old programs send it).
        if (sin->sin_family != AF_UNSPEC || sin->sin_addr.s_addr != 0)
            return -EAFNOSUPPORT;
    }
    const u32 addr = sin->sin_addr.s_addr;
    unsigned chk_type = inet_addr_type_table(net, addr, RT_TABLE_LOCAL);

    if (!allow_nonlocal && !READ_ONCE(net->ipv4.sysctl_ip_nonlocal_bind) &&
        !inet_test_flag(sk, inet_flag::free_bind | inet_flag::transparent_proxy) && addr != 0 &&
        chk_type != RTN_LOCAL && chk_type != RTN_MULTICAST && chk_type != RTN_BROADCAST)
        return -EADDRNOTAVAIL;

    const unsigned short snum = be16_to_cpu(sin->sin_port);
    if (snum && int(snum) < READ_ONCE(net->ipv4.sysctl_ip_unprivileged_port_start) &&
        !ns_capable(net->user_ns, CAP_NET_BIND_SERVICE))
        return -EACCES;

    if (take_lock)
        lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE || sk->sk_num)
        goto out;

    sk->sk_rcv_saddr = inet->saddr = addr;
    if (chk_type == RTN_MULTICAST || chk_type == RTN_BROADCAST)
        inet->saddr = 0;  // the device's address is used

    if (snum || !(inet_test_flag(sk, inet_flag::bind_no_port) || force_no_port)) {
        if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, snum)) {
            inet->saddr = sk->sk_rcv_saddr = 0;
            err = -EADDRINUSE;
            goto out;
        }
    }
    if (sk->sk_rcv_saddr)
        sk->sk_userlocks |= SOCK_BINDADDR_LOCK;
    if (snum)
        sk->sk_userlocks |= SOCK_BINDPORT_LOCK;
    inet->source_port = cpu_to_be16(sk->sk_num);
    sk->sk_daddr = 0;
    sk->sk_dport = 0;
    sk_dst_reset(sk);
    err = inet_bind_post_check(sk, CG_ATTACH_POST_BIND4);
    if (err)
        inet->saddr = sk->sk_rcv_saddr = 0;
out:
    if (take_lock)
        release_sock(sk);
    return err;
}

int inet_auto_bind_port(sock* sk)
{
    lock_sock(sk);
    if (!sk->sk_num) {
        if (!sk->sk_prot->get_port || sk->sk_prot->get_port(sk, 0)) {
            release_sock(sk);
            return -EAGAIN;
        }
        inet_sk(sk)->source_port = cpu_to_be16(sk->sk_num);
    }
    release_sock(sk);
    return 0;
}

int inet_send_prepare(sock* sk)
{
    if (!READ_ONCE(sk->sk_num) && !sk->sk_prot->no_autobind && inet_auto_bind_port(sk))
        return -EAGAIN;
    return 0;
}

// ---- connect, accept, listen ----

int inet_dgram_connect(socket* so, sockaddr* address, int length, int flags)
{
    sock* sk = so->sk;
    if (length < int(sizeof(address->sa_family)))
        return -EINVAL;
    if (address->sa_family == AF_UNSPEC)
        return sk->sk_prot->disconnect ? sk->sk_prot->disconnect(sk, flags) : -EOPNOTSUPP;
    if (sk->sk_prot->pre_connect) {
        int err = sk->sk_prot->pre_connect(sk, address, length);
        if (err)
            return err;
    }
    if (!READ_ONCE(sk->sk_num) && inet_auto_bind_port(sk))
        return -EAGAIN;
    return sk->sk_prot->connect ? sk->sk_prot->connect(sk, address, length) : -EOPNOTSUPP;
}

int __inet_stream_connect(socket* so, sockaddr* address, int length, int flags, bool from_sendmsg)
{
    sock* sk = so->sk;
    int err;
    if (address) {
        if (length < int(sizeof(address->sa_family)))
            return -EINVAL;
        if (address->sa_family == AF_UNSPEC) {
            err = sk->sk_prot->disconnect ? sk->sk_prot->disconnect(sk, flags) : -EOPNOTSUPP;
            so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
            return err;
        }
    }
    switch (so->state) {
    case SS_CONNECTED:
        return -EISCONN;
    case SS_CONNECTING:
        if (inet_test_flag(sk, inet_flag::connect_deferred))
            return from_sendmsg ? -EINPROGRESS : -EISCONN;
        err = -EALREADY;
        break;
    case SS_UNCONNECTED:
        if (sk->sk_state != TCP_CLOSE)
            return -EISCONN;
        if (sk->sk_prot->pre_connect) {
            err = sk->sk_prot->pre_connect(sk, address, length);
            if (err)
                return err;
        }
        err = sk->sk_prot->connect ? sk->sk_prot->connect(sk, address, length) : -EOPNOTSUPP;
        if (err < 0)
            return err;
        so->state = SS_CONNECTING;
        if (!err && inet_test_flag(sk, inet_flag::connect_deferred))
            return 0;
        err = -EINPROGRESS;
        break;
    default:
        return -EINVAL;
    }

    long timeo = (flags & O_NONBLOCK) ? 0 : sk->sk_sndtimeo;
    while (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV) {
        if (!timeo)
            return err;
        if (signal_pending(get_current()))
            return int(sock_intr_errno(timeo));
        // Sleep with the lock given up; the state change wakes the wait queue.
        release_sock(sk);
        timeo = wait_event_interruptible_timeout(
            &sk->sk_wq->wait, [sk] { return sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV; },
            timeo);
        lock_sock(sk);
        if (timeo < 0)
            return int(sock_intr_errno(MAX_SCHEDULE_TIMEOUT_TICKS));
        if (timeo == 0 && (sk->sk_state == TCP_SYN_SENT || sk->sk_state == TCP_SYN_RECV))
            return err;
    }
    if (sk->sk_state == TCP_CLOSE) {
        err = sock_error(sk);
        if (!err)
            err = -ECONNABORTED;
        so->state = SS_UNCONNECTED;
        if (sk->sk_prot->disconnect && sk->sk_prot->disconnect(sk, flags))
            so->state = SS_DISCONNECTING;
        return err;
    }
    so->state = SS_CONNECTED;
    return 0;
}

int inet_stream_connect(socket* so, sockaddr* address, int length, int flags)
{
    lock_sock(so->sk);
    int err = __inet_stream_connect(so, address, length, flags, false);
    release_sock(so->sk);
    return err;
}

int inet_accept(socket* so, socket* new_sock, int flags, bool kern)
{
    sock* sk1 = so->sk;
    int err = -EINVAL;
    sock* sk2 = sk1->sk_prot->accept ? sk1->sk_prot->accept(sk1, flags, &err, kern) : nullptr;
    if (!sk2)
        return err;
    lock_sock(sk2);
    WARN_ON(!(sk2->sk_state == TCP_ESTABLISHED || sk2->sk_state == TCP_SYN_RECV ||
              sk2->sk_state == TCP_CLOSE_WAIT || sk2->sk_state == TCP_CLOSE));
    sk2->sk_wq = &new_sock->wq;
    sk2->sk_socket = new_sock;
    new_sock->sk = sk2;
    new_sock->state = SS_CONNECTED;
    release_sock(sk2);
    return 0;
}

int inet_listen(socket* so, int backlog)
{
    sock* sk = so->sk;
    lock_sock(sk);
    int err = -EINVAL;
    if (so->state != SS_UNCONNECTED || so->type != SOCK_STREAM)
        goto out;
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
        goto out;
    WRITE_ONCE(sk->sk_max_ack_backlog, u32(backlog));
    err = 0;
    if (sk->sk_state != TCP_LISTEN) {
        // Fast Open for every listener, when the namespace asks for it without the option.
        net_namespace* net = sock_net(sk);
        int tfo = net->ipv4.sysctl_tcp_fastopen;
        inet_fastopen_queue* fq = &inet_csk(sk)->accept_queue.fastopenq;
        if ((tfo & TFO_SERVER_NO_SOCKOPT) && (tfo & TFO_SERVER_ON) && !fq->max_qlen) {
            fq->max_qlen = backlog < net->somaxconn ? backlog : net->somaxconn;
            tcp_fastopen_keys_init_once(net);
        }
        err = inet_csk_listen_start(sk, backlog);
        if (!err && cgroup_bpf_enabled())
            tcp_sock_ops_event(sk, TCP_SOCK_OPS_TCP_LISTEN_CB, 0, 0, 0);
    }
out:
    release_sock(sk);
    return err;
}

// ---- shutdown and names ----

int inet_shutdown(socket* so, int how)
{
    sock* sk = so->sk;
    how++;  // 0, 1, 2 become the masks 1 (receive), 2 (send), 3 (both)
    if ((how & ~SHUTDOWN_MASK) || !how)
        return -EINVAL;
    lock_sock(sk);
    int err = 0;
    if (so->state == SS_CONNECTING) {
        if ((1 << sk->sk_state) & ((1 << TCP_SYN_SENT) | (1 << TCP_SYN_RECV) | (1 << TCP_CLOSE)))
            so->state = SS_DISCONNECTING;
        else
            so->state = SS_CONNECTED;
    }
    switch (sk->sk_state) {
    case TCP_CLOSE:
        err = -ENOTCONN;
        [[fallthrough]];
    default:
        WRITE_ONCE(sk->sk_shutdown, u8(sk->sk_shutdown | how));
        if (sk->sk_prot->shutdown)
            sk->sk_prot->shutdown(sk, how);
        break;
    case TCP_LISTEN:
        if (!(how & RCV_SHUTDOWN))
            break;
        [[fallthrough]];
    case TCP_SYN_SENT:
        err = sk->sk_prot->disconnect ? sk->sk_prot->disconnect(sk, O_NONBLOCK) : -EOPNOTSUPP;
        so->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
        break;
    }
    sk->sk_state_change(sk);
    release_sock(sk);
    return err;
}

int inet_getname(socket* so, sockaddr* address, int peer)
{
    sock* sk = so->sk;
    const inet_sock* inet = inet_sk(sk);
    sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(address);
    sin->sin_family = AF_INET;
    if (peer) {
        if (!sk->sk_dport || (((1 << sk->sk_state) & ((1 << TCP_CLOSE) | (1 << TCP_SYN_SENT))) && peer == 1))
            return -ENOTCONN;
        sin->sin_port = sk->sk_dport;
        sin->sin_addr.s_addr = sk->sk_daddr;
    } else {
        u32 addr = sk->sk_rcv_saddr;
        if (!addr)
            addr = inet->saddr;
        sin->sin_port = inet->source_port;
        sin->sin_addr.s_addr = addr;
    }
    memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
    return int(sizeof(*sin));
}

// ---- data and ioctl ----

int inet_sendmsg(socket* so, msg_header* message, size_t size)
{
    sock* sk = so->sk;
    if (inet_send_prepare(sk))
        return -EAGAIN;
    return sk->sk_prot->sendmsg ? sk->sk_prot->sendmsg(sk, message, size) : -EOPNOTSUPP;
}

ssize_t inet_sendpage(socket* so, page* pg, int offset, size_t size, int flags)
{
    sock* sk = so->sk;
    if (inet_send_prepare(sk))
        return -EAGAIN;
    if (sk->sk_prot->sendpage)
        return sk->sk_prot->sendpage(sk, pg, offset, size, flags);
    return sock_no_sendpage(so, pg, offset, size, flags);
}

int inet_recvmsg(socket* so, msg_header* message, size_t size, int flags)
{
    sock* sk = so->sk;
    if (!sk->sk_prot->recvmsg)
        return -EOPNOTSUPP;
    int addr_len = 0;
    int err = sk->sk_prot->recvmsg(sk, message, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        message->msg_namelen = addr_len;
    return err;
}

int inet_ioctl(socket* so, unsigned request, unsigned long argument)
{
    sock* sk = so->sk;
    net_namespace* net = sock_net(sk);
    void __user* p = reinterpret_cast<void __user*>(argument);
    switch (request) {
    case SIOCADDRT:
    case SIOCDELRT: {
        route_ioctl_entry rt;
        if (user_copy_in(&rt, p, sizeof(rt)))
            return -EFAULT;
        return fib_route_ioctl(net, request, &rt);
    }
    case 0x890D:  // the old route-table query: nothing answers it
        return -EINVAL;
    case 0x8953:  // delete, get and set an ARP entry
    case 0x8954:
    case 0x8955:
        return arp_ioctl_request(net, request, p);
    case 0x8915:  // get address, destination, broadcast, netmask, private flags
    case 0x8917:
    case 0x8919:
    case 0x891B:
    case 0x8935: {
        netif_request ifr;
        if (user_copy_in(&ifr, p, sizeof(ifr)))
            return -EFAULT;
        int err = inet_address_ioctl(net, request, &ifr);
        if (!err && user_copy_out(p, &ifr, sizeof(ifr)))
            err = -EFAULT;
        return err;
    }
    case NETIOC_SET_FLAGS:
    case 0x8916:  // set address, destination, broadcast, netmask, private flags
    case 0x8918:
    case 0x891A:
    case 0x891C:
    case 0x8934: {
        netif_request ifr;
        if (user_copy_in(&ifr, p, sizeof(ifr)))
            return -EFAULT;
        return inet_address_ioctl(net, request, &ifr);
    }
    default:
        if (!sk->sk_prot->ioctl)
            return -ENOIOCTLCMD;
        return sk->sk_prot->ioctl(sk, int(request), argument);
    }
}

int inet_recv_error_queue(sock* sk, msg_header* message, int length, int* address_length)
{
    if (sk->sk_family == AF_INET)
        return ip_read_error_queue(sk, message, length, address_length);
    // The IPv6 family's reader, reached through its table so that IPv4 needs none of IPv6.
    if (sk->sk_family == AF_INET6)
        return pingv6_ops.ipv6_recv_error(sk, message, length, address_length);
    return -EINVAL;
}

// ---- the route of a connection socket ----

int inet_sk_rebuild_header(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    // A route of our own that is still current is what __sk_dst_check keeps through the
    // route's revalidate operation: kept without those two calls. Any other route (a bundle,
    // the blackhole copy) or one gone stale takes the check.
    const dst* cached = sk->sk_dst_cache;
    if (cached && cached->family_ops == &ipv4_dst_ops && ipv4_route_is_current(route_of(cached)))
        return 0;
    if (__sk_dst_check(sk, 0))
        return 0;
    ipv4_flow* fl = &inet->cork.fl;
    ipv4_flow_from_socket(fl, sk);
    fl->dport = sk->sk_dport;
    fl->sport = inet->source_port;
    ipv4_route* rt = ip_route_output_flow(sock_net(sk), fl, sk);
    if (!IS_ERR(rt)) {
        sk_setup_caps(sk, &rt->dst);
        return 0;
    }
    int err = int(PTR_ERR(rt));
    sk->sk_route_caps = 0;
    // A link whose address changes (a dial-up line that came back with another one): a
    // connect still in SYN-SENT, on an address the user did not bind, may move to the source
    // the route offers now.
    if (READ_ONCE(sock_net(sk)->ipv4.sysctl_ip_dynaddr) && sk->sk_state == TCP_ST_SYN_SENT &&
        !(sk->sk_userlocks & SOCK_BINDADDR_LOCK))
        err = inet_sk_reselect_saddr(sk);
    if (err)
        WRITE_ONCE(sk->sk_err_soft, -err);
    return err;
}

int inet_sk_reselect_saddr(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    u32 old_saddr = inet->saddr;
    ipv4_flow* fl = &inet->cork.fl;

    // The lookup with no source chooses one; the final lookup is made from it, as a connect's.
    ipv4_flow_from_socket(fl, sk);
    fl->flags = inet_test_flag(sk, inet_flag::transparent_proxy) ? IPV4_FLOW_ANY_SOURCE : 0;
    fl->saddr = 0;
    fl->sport = inet->source_port;
    fl->dport = sk->sk_dport;
    ipv4_route* rt = ip_route_output_key(net, fl);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    int oif = rt->dst.netdev ? rt->dst.netdev->ifindex : 0;
    dst_release(&rt->dst);
    if (!fl->oif)
        fl->oif = oif;
    fl->tos = u8((inet->tos & 0x1e) | (sock_flag(sk, SOCK_LOCALROUTE) ? IPV4_FLOW_TOS_ONLINK : 0));
    rt = ip_route_output_flow(net, fl, sk);
    if (IS_ERR(rt))
        return int(PTR_ERR(rt));
    sk_setup_caps(sk, &rt->dst);

    u32 new_saddr = fl->saddr;
    if (new_saddr == old_saddr)
        return 0;
    if (READ_ONCE(net->ipv4.sysctl_ip_dynaddr) > 1)
        pr_info("IPv4: %s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
                &new_saddr);
    inet->saddr = new_saddr;
    sk->sk_rcv_saddr = new_saddr;
    // The connection's table entry is keyed by its addresses: it moves with the source.
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    return sk->sk_prot->hash ? sk->sk_prot->hash(sk) : 0;
}

// ---- kernel control sockets ----

int inet_ctl_sock_create(sock** result, unsigned short family, unsigned short type, unsigned char protocol,
                         net_namespace* net)
{
    socket* so;
    int err = sock_create_kern(net, family, type, protocol, &so);
    if (err < 0)
        return err;
    *result = so->sk;
    (*result)->sk_allocation = GFP_ATOMIC;
    // Input must never find a control socket.
    if ((*result)->sk_prot->unhash)
        (*result)->sk_prot->unhash(*result);
    return 0;
}

// ---- the operations tables ----

namespace {

// The table's untyped reader slot in front of TCP's.
int stream_read_sock(sock* sk, void* desc, void* actor)
{
    return tcp_read_sock(sk, static_cast<read_descriptor*>(desc), reinterpret_cast<tcp_read_actor>(actor));
}

}  // namespace

const socket_ops inet_stream_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet_getname,
    .poll = tcp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = inet_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = tcp_mmap,
    .sendpage = inet_sendpage,
    .splice_read = tcp_splice_read,
    .peek_len = tcp_peek_len,
    .read_sock = stream_read_sock,
    .sendpage_locked = tcp_sendpage_locked,
    .sendmsg_locked = tcp_sendmsg_locked,
    .set_rcvlowat = tcp_set_rcvlowat,
};

// The datagram table's poll is the UDP transport's (it knows its checksum-failed packets).
const socket_ops inet_dgram_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = udp_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
    .set_peek_off = sk_set_peek_off,
};

const socket_ops inet_raw_socket_ops = {
    .family = AF_INET,
    .release = inet_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet_getname,
    .poll = datagram_poll,
    .ioctl = inet_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = inet_sendpage,
};

const proto_family inet_family_record = {
    .family = AF_INET,
    .create = inet_family_create,
};

// ---- the namespace's defaults and counter blocks ----

void inet_get_local_port_range(net_namespace* net, int* low, int* high)
{
    unsigned seq;
    do {
        seq = read_seqbegin(&net->ipv4.ip_local_ports_lock);
        *low = net->ipv4.sysctl_ip_local_port_range[0];
        *high = net->ipv4.sysctl_ip_local_port_range[1];
    } while (read_seqretry(&net->ipv4.ip_local_ports_lock, seq));
}

void inet_get_ping_group_range(net_namespace* net, kgid_t* low, kgid_t* high)
{
    unsigned seq;
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
        *low = net->ipv4.sysctl_ping_group_range[0];
        *high = net->ipv4.sysctl_ping_group_range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));
}

void inet_net_defaults_init(net_namespace* net)
{
    ipv4_net_state& v4 = net->ipv4;
    seqlock_init(&v4.ip_local_ports_lock);
    v4.sysctl_ip_local_port_range[0] = 32768;
    v4.sysctl_ip_local_port_range[1] = 60999;
    seqlock_init(&v4.ping_group_range_lock);
    // Group 1 to group 0: an empty range, nobody may open ping sockets.
    v4.sysctl_ping_group_range[0] = kgid_t{1};
    v4.sysctl_ping_group_range[1] = kgid_t{0};
    v4.sysctl_ip_default_ttl = 64;
    v4.sysctl_ip_forward_update_priority = 1;
    v4.sysctl_ip_dynaddr = 0;
    v4.sysctl_ip_early_demux = 1;
    v4.sysctl_tcp_early_demux = 1;
    v4.sysctl_udp_early_demux = 1;
    v4.sysctl_ip_unprivileged_port_start = 1024;
    v4.sysctl_igmp_max_memberships = 20;
    v4.sysctl_igmp_max_msf = 10;
    v4.sysctl_igmp_llm_reports = 1;
    v4.sysctl_igmp_qrv = 2;
}

int inet_mib_net_init(net_namespace* net)
{
    // The blocks are part of the namespace record, zeroed with it; the TCP block starts with
    // four constants.
    ipv4_net_state& v4 = net->ipv4;
    v4.tcp_counters[TCP_CNT_RTO_ALGORITHM] = 1;  // the retransmission algorithm ("other")
    v4.tcp_counters[TCP_CNT_RTO_MIN] = 200;      // ms
    v4.tcp_counters[TCP_CNT_RTO_MAX] = 120000;   // ms
    v4.tcp_counters[TCP_CNT_MAX_CONN] = u32(-1);  // no limit
    return 0;
}

void inet_mib_net_exit(net_namespace*) {}  // the blocks live inside the namespace record

u32 snmp_get_cpu_field(const u32* block, int cpu, int index)
{
    (void)cpu;  // one processor
    return READ_ONCE(block[index]);
}

u32 snmp_fold_field(const u32* block, int index) { return snmp_get_cpu_field(block, 0, index); }

u64 snmp_get_cpu_field64(const u64* block, int cpu, int index, size_t sync_offset)
{
    (void)cpu;
    (void)sync_offset;
    // Two words on this processor: no update may come between them.
    irq_save_guard irq;
    return block[index];
}

u64 snmp_fold_field64(const u64* block, int index, size_t sync_offset)
{
    return snmp_get_cpu_field64(block, 0, index, sync_offset);
}

namespace {

int inet_net_init(net_namespace* net)
{
    inet_net_defaults_init(net);
    return inet_mib_net_init(net);
}

}  // namespace

pernet_ops inet_net_ops = {
    .init = inet_net_init,
    .exit = inet_mib_net_exit,
};

namespace {

// ---- start-up ----

void start_or_panic(int err, const char* what)
{
    if (err)
        panic("IPv4: %s failed to start (%d)\n", what, err);
}

// The built-in switch entries other than the transports' own (UDP and UDP-Lite register
// theirs): TCP, ping and raw sockets.
inet_protosw_entry tcp_protosw = {
    .list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcp_prot, .ops = &inet_stream_ops,
    .flags = PROTOSW_PERMANENT | PROTOSW_CONNECTION,
};
inet_protosw_entry ping_protosw = {
    .list = {}, .type = SOCK_DGRAM, .protocol = IPPROTO_ICMP, .prot = &ping_prot, .ops = &inet_raw_socket_ops,
    .flags = PROTOSW_REUSE,
};
inet_protosw_entry raw_protosw = {
    .list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &raw_prot, .ops = &inet_raw_socket_ops,
    .flags = PROTOSW_REUSE,
};

// The transports' protocol records, registered with the socket layer first.
proto* const inet_transports[] = {&tcp_prot, &udp_prot, &raw_prot, &ping_prot};

int register_transports()
{
    for (unsigned i = 0; i < sizeof(inet_transports) / sizeof(inet_transports[0]); i++) {
        int err = proto_register(inet_transports[i], 1);
        if (err) {
            while (i--)
                proto_unregister(inet_transports[i]);
            return err;
        }
    }
    return 0;
}

__init_text int inet_init()
{
    int err = register_transports();
    if (err)
        return err;
    err = sock_register(&inet_family_record);
    if (err)
        return err;
    // The receive handlers: ICMP's and IGMP's come with their start-ups below.
    if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
        pr_crit("IPv4: %s: Cannot add UDP protocol\n", "inet_init");
    if (inet_add_protocol(&tcp_inet_protocol, IPPROTO_TCP) < 0)
        pr_crit("IPv4: %s: Cannot add TCP protocol\n", "inet_init");

    // The switch and its built-in entries.
    inet_protosw_init();
    inet_register_protosw(&tcp_protosw);
    inet_register_protosw(&udp_protosw);
    inet_register_protosw(&ping_protosw);
    inet_register_protosw(&raw_protosw);

    start_or_panic(arp_init(), "ARP");
    start_or_panic(inet_peers_start_up(), "the inet peers");
    start_or_panic(ipv4_route_start_up(), "the route cache");
    start_or_panic(devinet_start_up(), "the address code");
    start_or_panic(fib_start_up(), "the forwarding table");
    start_or_panic(fib_requests_register(), "the route requests");
    if (ip_mr_init())
        pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", "inet_init");

    tcp_start();
    start_or_panic(udp_start_up(), "UDP");
    start_or_panic(udplite_start_up(), "UDP-Lite");
    raw_start_up();
    ping_start_up();

    if (icmp_start_up())
        panic("Failed to create the ICMP control socket.\n");
    // IGMP's namespaces get a kernel socket for address autojoins: after the switch and ICMP.
    if (igmp_start_up())
        pr_crit("IPv4: %s: Cannot add IGMP protocol\n", "inet_init");

    if (register_pernet_subsys(&inet_net_ops))
        pr_crit("IPv4: %s: Cannot init ipv4 inet pernet ops\n", "inet_init");

    // The /proc files: raw, TCP, UDP, ping, then the statistics files; those registered are
    // taken back when one fails.
    if (raw_proc_init() == 0) {
        if (tcp4_proc_init() == 0) {
            if (udp_proc_register() == 0) {
                if (ping_proc_init() == 0) {
                    if (register_pernet_subsys(&ipv4_proc_pernet_ops) != 0) {
                        ping_proc_unregister();
                        udp_proc_unregister();
                        tcp4_proc_exit_all();
                        raw_proc_exit();
                    }
                } else {
                    udp_proc_unregister();
                    tcp4_proc_exit_all();
                    raw_proc_exit();
                }
            } else {
                tcp4_proc_exit_all();
                raw_proc_exit();
            }
        } else {
            raw_proc_exit();
        }
    }

    ipfrag_init();
    ip_receive_init();
    ip_tunnel_core_init();
    start_or_panic(ipv4_sysctl_start_up(), "the settings");
    // Right after IPv4 proper: the offloads.
    ipv4_offload_init();
    return 0;
}

}  // namespace

fs_initcall(inet_init);

}  // namespace varnu
