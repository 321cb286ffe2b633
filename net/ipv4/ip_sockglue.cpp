// The IPv4 level (level 0) of the socket option calls, and the router-alert chain of raw
// sockets.
//
// Lock order: RTNL (membership and filter options only), then the socket lock. The router-alert
// chain is changed under the namespace's ra_mutex and read under RCU by the receive path, so a
// removed entry is freed only after a grace period.
#include "af_inet_internal.h"

#include <net/inet_sock.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ipmr.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <net/scm.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/in.h>
#include <varnu/netfilter.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// The records of the membership and filter options, as user space lays them out.
constexpr unsigned MEMBERSHIP_REQ_SIZE = 8;
constexpr unsigned EXT_MEMBERSHIP_REQ_SIZE = 12;
constexpr unsigned SOURCE_REQ_SIZE = 12;
constexpr unsigned SS_SIZE = 128;                   // a socket-address storage
constexpr unsigned GROUP_REQ_SIZE = 4 + SS_SIZE;    // 132
constexpr unsigned GROUP_SOURCE_REQ_SIZE = 4 + 2 * SS_SIZE;  // 260
constexpr unsigned MSFILTER_HDR = 16;
constexpr unsigned GROUP_FILTER_HDR = 140;

bool is_raw(const sock* sk) { return sk->sk_type == SOCK_RAW; }

// Options whose value is one integer (or a byte of it).
bool integer_option(int option)
{
    switch (option) {
    case IP_TOS: case IP_TTL: case IP_HDRINCL: case IP_ROUTER_ALERT: case IP_RECVOPTS:
    case IP_RETOPTS: case IP_PKTINFO: case IP_MTU_DISCOVER: case IP_RECVERR: case IP_RECVTTL:
    case IP_RECVTOS: case IP_FREEBIND: case IP_PASSSEC: case IP_TRANSPARENT:
    case IP_RECVORIGDSTADDR: case IP_MINTTL: case IP_NODEFRAG: case IP_CHECKSUM:
    case IP_BIND_ADDRESS_NO_PORT: case IP_RECVFRAGSIZE: case IP_MULTICAST_TTL:
    case IP_MULTICAST_LOOP: case IP_MULTICAST_ALL: case IP_UNICAST_IF:
        return true;
    default:
        return false;
    }
}

void set_cmsg_bit(inet_sock* inet, u16 bit, int val)
{
    if (val)
        inet->recv_cmsg_mask |= bit;
    else
        inet->recv_cmsg_mask &= u16(~bit);
}

// Reads the address and family of a 128-byte socket-address storage.
void storage_addr(const u8* ss, u16* family, u32* addr)
{
    memcpy(family, ss, 2);
    memcpy(addr, ss + 4, 4);
}

void ip_router_alert_free_rcu(rcu_head* head)
{
    ip_ra_chain_entry* ra = container_of(head, &ip_ra_chain_entry::rcu);
    sock_put(ra->sk);
    kfree(ra);
}

int set_multicast_if(sock* sk, const char __user* value, unsigned length)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    if (sk->sk_type == SOCK_STREAM || length < 4)
        return -EINVAL;
    ipv4_mc_request req{};
    if (length >= EXT_MEMBERSHIP_REQ_SIZE) {
        if (user_copy_in(&req, value, EXT_MEMBERSHIP_REQ_SIZE))
            return -EFAULT;
    } else if (length >= MEMBERSHIP_REQ_SIZE) {
        if (user_copy_in(&req, value, MEMBERSHIP_REQ_SIZE))
            return -EFAULT;
    } else if (user_copy_in(&req.address, value, 4)) {
        return -EFAULT;
    }
    if (!req.ifindex) {
        if (req.address == 0) {
            inet->multicast_ifindex = 0;
            inet->multicast_addr = 0;
            return 0;
        }
        net_device* dev = __ip_dev_find(net, req.address, false);
        if (dev)
            req.ifindex = dev->ifindex;
    } else {
        rcu_read_lock();
        net_device* dev = dev_get_by_index_rcu(net, req.ifindex);
        rcu_read_unlock();
        if (!dev)
            req.ifindex = 0;
    }
    if (!req.ifindex)
        return -EADDRNOTAVAIL;
    if (sk->sk_bound_dev_if && req.ifindex != sk->sk_bound_dev_if)
        return -EINVAL;
    inet->multicast_ifindex = req.ifindex;
    inet->multicast_addr = req.address;
    return 0;
}

// Options 35 to 48: memberships and source filters, under RTNL and the socket lock.
int set_membership_option(sock* sk, int option, const char __user* value, unsigned length)
{
    net_namespace* net = sock_net(sk);
    switch (option) {
    case IP_ADD_MEMBERSHIP:
    case IP_DROP_MEMBERSHIP: {
        if (inet_test_flag(sk, inet_flag::connection_oriented))
            return -EPROTO;
        if (length < MEMBERSHIP_REQ_SIZE)
            return -EINVAL;
        ipv4_mc_request req{};
        if (user_copy_in(&req, value, length >= EXT_MEMBERSHIP_REQ_SIZE ? EXT_MEMBERSHIP_REQ_SIZE : MEMBERSHIP_REQ_SIZE))
            return -EFAULT;
        return option == IP_ADD_MEMBERSHIP ? ip_mc_join_group(sk, &req) : ip_mc_leave_group(sk, &req);
    }
    case IP_UNBLOCK_SOURCE:
    case IP_BLOCK_SOURCE:
    case IP_ADD_SOURCE_MEMBERSHIP:
    case IP_DROP_SOURCE_MEMBERSHIP: {
        if (length != SOURCE_REQ_SIZE)
            return -EINVAL;
        ipv4_mc_source_request src_req;
        if (user_copy_in(&src_req, value, sizeof(src_req)))
            return -EFAULT;
        int add, mode;
        if (option == IP_BLOCK_SOURCE) {
            add = 1, mode = MCAST_EXCLUDE;
        } else if (option == IP_UNBLOCK_SOURCE) {
            add = 0, mode = MCAST_EXCLUDE;
        } else if (option == IP_ADD_SOURCE_MEMBERSHIP) {
            ipv4_mc_request req = {src_req.group, src_req.address, 0};
            int err = ipv4_mc_socket_join_with_mode(sk, &req, MCAST_INCLUDE);
            if (err && err != -EADDRINUSE)
                return err;
            add = 1, mode = MCAST_INCLUDE;
        } else {
            add = 0, mode = MCAST_INCLUDE;
        }
        return ipv4_mc_socket_source(add, mode, sk, &src_req, 0);
    }
    case IP_MSFILTER: {
        if (length < MSFILTER_HDR)
            return -EINVAL;
        if (length > unsigned(READ_ONCE(sysctl_optmem_max)))
            return -ENOBUFS;
        u8* buf = static_cast<u8*>(kmalloc(length, GFP_KERNEL));
        if (!buf)
            return -ENOBUFS;
        int err = 0;
        if (user_copy_in(buf, value, length)) {
            err = -EFAULT;
        } else {
            u32 n;
            memcpy(&n, buf + 12, 4);
            if (n >= 0x3FFFFFFCu || n > unsigned(READ_ONCE(net->ipv4.sysctl_igmp_max_msf)))
                err = -ENOBUFS;
            else if (MSFILTER_HDR + 4 * u64(n) > length)
                err = -EINVAL;
            else
                err = ipv4_mc_socket_set_filter(sk, reinterpret_cast<ip_msfilter*>(buf), 0);
        }
        kfree(buf);
        return err;
    }
    case MCAST_JOIN_GROUP:
    case MCAST_LEAVE_GROUP: {
        if (length < GROUP_REQ_SIZE)
            return -EINVAL;
        u8 group_req[GROUP_REQ_SIZE];
        if (user_copy_in(group_req, value, sizeof(group_req)))
            return -EFAULT;
        u16 family;
        ipv4_mc_request req{};
        storage_addr(group_req + 4, &family, &req.group);
        if (family != AF_INET)
            return -EINVAL;
        memcpy(&req.ifindex, group_req, 4);
        return option == MCAST_JOIN_GROUP ? ip_mc_join_group(sk, &req) : ip_mc_leave_group(sk, &req);
    }
    case MCAST_BLOCK_SOURCE:
    case MCAST_UNBLOCK_SOURCE:
    case MCAST_JOIN_SOURCE_GROUP:
    case MCAST_LEAVE_SOURCE_GROUP: {
        if (length != GROUP_SOURCE_REQ_SIZE)
            return -EINVAL;
        u8 group_src_req[GROUP_SOURCE_REQ_SIZE];
        if (user_copy_in(group_src_req, value, sizeof(group_src_req)))
            return -EFAULT;
        u16 gfam, sfam;
        ipv4_mc_source_request src_req{};
        storage_addr(group_src_req + 4, &gfam, &src_req.group);
        storage_addr(group_src_req + 4 + SS_SIZE, &sfam, &src_req.source);
        if (gfam != AF_INET || sfam != AF_INET)
            return -EADDRNOTAVAIL;
        s32 ifindex;
        memcpy(&ifindex, group_src_req, 4);
        int add, mode;
        if (option == MCAST_BLOCK_SOURCE) {
            add = 1, mode = MCAST_EXCLUDE;
        } else if (option == MCAST_UNBLOCK_SOURCE) {
            add = 0, mode = MCAST_EXCLUDE;
        } else if (option == MCAST_JOIN_SOURCE_GROUP) {
            ipv4_mc_request req = {src_req.group, 0, ifindex};
            int err = ipv4_mc_socket_join_with_mode(sk, &req, MCAST_INCLUDE);
            if (err && err != -EADDRINUSE)
                return err;
            ifindex = req.ifindex;  // the device the join settled on
            add = 1, mode = MCAST_INCLUDE;
        } else {
            add = 0, mode = MCAST_INCLUDE;
        }
        return ipv4_mc_socket_source(add, mode, sk, &src_req, ifindex);
    }
    case MCAST_MSFILTER: {
        if (length < GROUP_FILTER_HDR)
            return -EINVAL;
        if (length > unsigned(READ_ONCE(sysctl_optmem_max)))
            return -ENOBUFS;
        u8* group_filter_buf = static_cast<u8*>(kmalloc(length, GFP_KERNEL));
        if (!group_filter_buf)
            return -ENOBUFS;
        int err = 0;
        u8* filter_buf = nullptr;
        u32 n = 0;
        u16 family;
        u32 group;
        if (user_copy_in(group_filter_buf, value, length)) {
            err = -EFAULT;
            goto done;
        }
        memcpy(&n, group_filter_buf + 136, 4);
        if (n >= 0x1FFFFFFu || n > unsigned(READ_ONCE(net->ipv4.sysctl_igmp_max_msf))) {
            err = -ENOBUFS;
            goto done;
        }
        if (GROUP_FILTER_HDR + u64(SS_SIZE) * n > length) {
            err = -EINVAL;
            goto done;
        }
        storage_addr(group_filter_buf + 4, &family, &group);
        if (family != AF_INET) {
            err = -EADDRNOTAVAIL;
            goto done;
        }
        filter_buf = static_cast<u8*>(kzalloc(MSFILTER_HDR + 4 * n, GFP_KERNEL));
        if (!filter_buf) {
            err = -ENOBUFS;
            goto done;
        }
        memcpy(filter_buf, &group, 4);
        memcpy(filter_buf + 8, group_filter_buf + 132, 4);  // filter mode
        memcpy(filter_buf + 12, &n, 4);
        for (u32 i = 0; i < n; i++) {
            u32 src;
            storage_addr(group_filter_buf + GROUP_FILTER_HDR + SS_SIZE * i, &family, &src);
            if (family != AF_INET) {
                err = -EADDRNOTAVAIL;
                goto done;
            }
            memcpy(filter_buf + MSFILTER_HDR + 4 * i, &src, 4);
        }
        {
            s32 ifindex;
            memcpy(&ifindex, group_filter_buf, 4);
            err = ipv4_mc_socket_set_filter(sk, reinterpret_cast<ip_msfilter*>(filter_buf), ifindex);
        }
    done:
        kfree(filter_buf);
        kfree(group_filter_buf);
        return err;
    }
    }
    return -ENOPROTOOPT;
}

int set_integer_option(sock* sk, int option, int val, unsigned length)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    switch (option) {
    case IP_TOS:
        if (sk->sk_type == SOCK_STREAM) {
            // Stream sockets keep the ECN bits their transport set.
            val &= ~3;
            val |= inet->tos & 3;
        }
        if (inet->tos != u8(val)) {
            inet->tos = u8(val);
            sk->sk_priority = ip_tos2prio[(inet->tos & 0x1E) >> 1];
            sk_dst_reset(sk);
        }
        return 0;
    case IP_TTL:
        if (length < 1)
            return -EINVAL;
        if (val != -1 && (val < 1 || val > 255))
            return -EINVAL;
        inet->unicast_ttl = s16(val);
        return 0;
    case IP_HDRINCL:
        if (!is_raw(sk))
            return -ENOPROTOOPT;
        inet_set_flag(sk, inet_flag::header_included, val);
        return 0;
    case IP_RECVOPTS:
        set_cmsg_bit(inet, RXCM_RECVOPTS, val);
        return 0;
    case IP_RETOPTS:
        set_cmsg_bit(inet, RXCM_RETOPTS, val);
        return 0;
    case IP_PKTINFO:
        set_cmsg_bit(inet, RXCM_PKTINFO, val);
        return 0;
    case IP_MTU_DISCOVER:
        if (val < IP_PMTUDISC_DONT || val > IP_PMTUDISC_OMIT)
            return -EINVAL;
        inet->pmtu_mode = u8(val);
        return 0;
    case IP_RECVERR:
        inet_set_flag(sk, inet_flag::report_errors, val);
        if (!val)
            skb_queue_purge(&sk->sk_error_queue);
        return 0;
    case IP_RECVTTL:
        set_cmsg_bit(inet, RXCM_TTL, val);
        return 0;
    case IP_RECVTOS:
        set_cmsg_bit(inet, RXCM_TOS, val);
        return 0;
    case IP_FREEBIND:
        if (length < 1)
            return -EINVAL;
        inet_set_flag(sk, inet_flag::free_bind, val);
        return 0;
    case IP_PASSSEC:
        set_cmsg_bit(inet, RXCM_PASSSEC, val);
        return 0;
    case IP_TRANSPARENT:
        if (val && !ns_capable(net->user_ns, CAP_NET_RAW) && !ns_capable(net->user_ns, CAP_NET_ADMIN))
            return -EPERM;
        if (length < 1)
            return -EINVAL;
        inet_set_flag(sk, inet_flag::transparent_proxy, val);
        return 0;
    case IP_RECVORIGDSTADDR:
        set_cmsg_bit(inet, RXCM_ORIGDST, val);
        return 0;
    case IP_MINTTL:
        if (length < 1)
            return -EINVAL;
        if (val < 0 || val > 255)
            return -EINVAL;
        inet->minimum_ttl = u8(val);
        return 0;
    case IP_NODEFRAG:
        if (!is_raw(sk))
            return -ENOPROTOOPT;
        inet_set_flag(sk, inet_flag::no_defrag, val);
        return 0;
    case IP_CHECKSUM:
        if (val) {
            if (!(inet->recv_cmsg_mask & RXCM_CHECKSUM)) {
                inet->recv_cmsg_mask |= RXCM_CHECKSUM;
                inet->csum_convert++;
            }
        } else if (inet->recv_cmsg_mask & RXCM_CHECKSUM) {
            if (inet->csum_convert)
                inet->csum_convert--;
            inet->recv_cmsg_mask &= u16(~RXCM_CHECKSUM);
        }
        return 0;
    case IP_BIND_ADDRESS_NO_PORT:
        inet_set_flag(sk, inet_flag::bind_no_port, val);
        return 0;
    case IP_RECVFRAGSIZE:
        if (sk->sk_type != SOCK_RAW && sk->sk_type != SOCK_DGRAM)
            return -EINVAL;
        set_cmsg_bit(inet, RXCM_FRAGSIZE, val);
        return 0;
    case IP_MULTICAST_TTL:
        if (sk->sk_type == SOCK_STREAM || length < 1)
            return -EINVAL;
        if (val == -1)
            val = 1;
        if (val < 0 || val > 255)
            return -EINVAL;
        inet->multicast_ttl = u8(val);
        return 0;
    case IP_MULTICAST_LOOP:
        if (length < 1)
            return -EINVAL;
        inet_set_flag(sk, inet_flag::multicast_loop, val);
        return 0;
    case IP_MULTICAST_ALL:
        if (length < 1)
            return -EINVAL;
        if (val != 0 && val != 1)
            return -EINVAL;
        inet_set_flag(sk, inet_flag::multicast_all, val);
        return 0;
    }
    return -ENOPROTOOPT;
}

int ip_set_option(sock* sk, int option, char __user* value, unsigned length)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    int val = 0;
    if (integer_option(option) && option != IP_UNICAST_IF) {
        if (length >= 4) {
            if (get_user(val, reinterpret_cast<int __user*>(value)))
                return -EFAULT;
        } else if (length >= 1) {
            u8 b;
            if (user_copy_in(&b, value, 1))
                return -EFAULT;
            val = b;
        }
    }
    if (option == IP_ROUTER_ALERT)
        return ip_router_alert_control(sk, val != 0, nullptr);
    if (option >= 200 && option <= 212)
        return ipmr_sock_setopt(sk, option, value, length);

    const bool needs_rtnl = option >= IP_ADD_MEMBERSHIP && option <= MCAST_MSFILTER;
    if (needs_rtnl)
        rtnl_lock();
    lock_sock(sk);
    int err;
    if (needs_rtnl) {
        err = set_membership_option(sk, option, value, length);
    } else if (option == IP_OPTIONS) {
        if (length > IPOPT_MAX_LEN) {
            err = -EINVAL;
        } else {
            ipv4_options_holder* opt = nullptr;
            err = ip_options_from_user(net, &opt, reinterpret_cast<const u8 __user*>(value), int(length));
            if (!err) {
                if (opt && !opt->opt.optlen) {
                    ip_options_holder_free(opt);
                    opt = nullptr;
                }
                // The send path reads the record without the lock: the old one goes after a
                // grace period. (The connection transport's header length would be corrected
                // here; none is built.)
                ipv4_options_holder* old = inet->ip_options;
                rcu_assign_pointer(inet->ip_options, opt);
                ip_options_holder_free(old);
            }
        }
    } else if (option == IP_IPSEC_POLICY || option == IP_XFRM_POLICY) {
        err = ns_capable(net->user_ns, CAP_NET_ADMIN) ? xfrm_user_policy(sk, option, value, int(length)) : -EPERM;
    } else if (option == IP_MULTICAST_IF) {
        err = set_multicast_if(sk, value, length);
    } else if (option == IP_UNICAST_IF) {
        u32 nidx;
        if (length != 4) {
            err = -EINVAL;
        } else if (get_user(nidx, reinterpret_cast<u32 __user*>(value))) {
            err = -EFAULT;
        } else {
            int ifindex = int(be32_to_cpu(nidx));
            err = 0;
            if (ifindex) {
                rcu_read_lock();
                net_device* dev = dev_get_by_index_rcu(net, ifindex);
                rcu_read_unlock();
                if (!dev)
                    err = -EADDRNOTAVAIL;
                else if (sk->sk_bound_dev_if)
                    err = -EINVAL;
            }
            if (!err)
                inet->unicast_ifindex = ifindex;
        }
    } else if (integer_option(option)) {
        err = set_integer_option(sk, option, val, length);
    } else {
        err = -ENOPROTOOPT;
    }
    release_sock(sk);
    if (needs_rtnl)
        rtnl_unlock();
    return err;
}

// Writes one integer option value: a byte when the caller offers 1 to 3 bytes and it fits.
int put_int_value(int val, char __user* value, int __user* length, int len)
{
    if (len < int(sizeof(int)) && len > 0 && val >= 0 && val <= 255) {
        u8 b = u8(val);
        len = 1;
        if (put_user(len, length))
            return -EFAULT;
        return user_copy_out(value, &b, 1) ? -EFAULT : 0;
    }
    len = len < 4 ? len : 4;
    if (put_user(len, length))
        return -EFAULT;
    return user_copy_out(value, &val, unsigned(len)) ? -EFAULT : 0;
}

// Option 9: the packet information of a stream socket as control messages.
int get_pktoptions(sock* sk, char __user* value, int __user* length, int len)
{
    inet_sock* inet = inet_sk(sk);
    if (sk->sk_type != SOCK_STREAM)
        return -ENOPROTOOPT;
    msg_header msg{};
    msg.msg_control = value;
    msg.msg_controllen = size_t(len);
    msg.msg_control_is_user = true;
    if (inet->recv_cmsg_mask & RXCM_PKTINFO) {
        struct {
            s32 ifindex;
            u32 local_addr;
            u32 addr;
        } info = {inet->multicast_ifindex, sk->sk_rcv_saddr, sk->sk_rcv_saddr};
        (void)put_cmsg(&msg, IPPROTO_IP, IP_PKTINFO, sizeof(info), &info);
    }
    if (inet->recv_cmsg_mask & RXCM_TTL) {
        int hlim = inet->multicast_ttl;
        (void)put_cmsg(&msg, IPPROTO_IP, IP_TTL, sizeof(hlim), &hlim);
    }
    if (inet->recv_cmsg_mask & RXCM_TOS) {
        int tos = inet->recv_tos;
        (void)put_cmsg(&msg, IPPROTO_IP, IP_TOS, sizeof(tos), &tos);
    }
    len -= int(msg.msg_controllen);
    return put_user(len, length);
}

int ip_get_option(sock* sk, int level, int option, char __user* value, int __user* length)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* net = sock_net(sk);
    if (level != IPPROTO_IP)
        return -EOPNOTSUPP;
    if (option >= 200 && option <= 212)
        return ipmr_sock_getopt(sk, option, value, length);
    int len;
    if (get_user(len, length))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;

    const bool needs_rtnl = option == IP_MSFILTER || option == MCAST_MSFILTER;
    if (needs_rtnl)
        rtnl_lock();
    lock_sock(sk);
    int val = 0;
    int err = 0;
    bool integer = true;
    switch (option) {
    case IP_TOS: val = inet->tos; break;
    case IP_TTL: val = inet->unicast_ttl == -1 ? READ_ONCE(net->ipv4.sysctl_ip_default_ttl) : inet->unicast_ttl; break;
    case IP_HDRINCL: val = inet_test_flag(sk, inet_flag::header_included); break;
    case IP_RECVOPTS: val = !!(inet->recv_cmsg_mask & RXCM_RECVOPTS); break;
    case IP_RETOPTS: val = !!(inet->recv_cmsg_mask & RXCM_RETOPTS); break;
    case IP_PKTINFO: val = !!(inet->recv_cmsg_mask & RXCM_PKTINFO); break;
    case IP_RECVTTL: val = !!(inet->recv_cmsg_mask & RXCM_TTL); break;
    case IP_RECVTOS: val = !!(inet->recv_cmsg_mask & RXCM_TOS); break;
    case IP_PASSSEC: val = !!(inet->recv_cmsg_mask & RXCM_PASSSEC); break;
    case IP_RECVORIGDSTADDR: val = !!(inet->recv_cmsg_mask & RXCM_ORIGDST); break;
    case IP_CHECKSUM: val = !!(inet->recv_cmsg_mask & RXCM_CHECKSUM); break;
    case IP_RECVFRAGSIZE: val = !!(inet->recv_cmsg_mask & RXCM_FRAGSIZE); break;
    case IP_MTU_DISCOVER: val = inet->pmtu_mode; break;
    case IP_RECVERR: val = inet_test_flag(sk, inet_flag::report_errors); break;
    case IP_MTU: {
        dst* d = sk->sk_dst_cache;
        val = d ? int(ipv4_route_mtu(d)) : 0;
        if (!val)
            err = -ENOTCONN;
        break;
    }
    case IP_FREEBIND: val = inet_test_flag(sk, inet_flag::free_bind); break;
    case IP_TRANSPARENT: val = inet_test_flag(sk, inet_flag::transparent_proxy); break;
    case IP_MINTTL: val = inet->minimum_ttl; break;
    case IP_NODEFRAG: val = inet_test_flag(sk, inet_flag::no_defrag); break;
    case IP_BIND_ADDRESS_NO_PORT: val = inet_test_flag(sk, inet_flag::bind_no_port); break;
    case IP_MULTICAST_TTL: val = inet->multicast_ttl; break;
    case IP_MULTICAST_LOOP: val = inet_test_flag(sk, inet_flag::multicast_loop); break;
    case IP_MULTICAST_ALL: val = inet_test_flag(sk, inet_flag::multicast_all); break;
    case IP_UNICAST_IF: val = int(cpu_to_be32(u32(inet->unicast_ifindex))); break;
    case IP_OPTIONS: {
        integer = false;
        ipv4_options_room room{};
        const ipv4_options_holder* opt = inet->ip_options;
        if (opt)
            memcpy(&room, &opt->opt, sizeof(ipv4_options) + opt->opt.optlen);
        if (!room.opt.optlen) {
            int zero = 0;
            err = put_user(zero, length);
            break;
        }
        ip_options_unfill(&room.opt);
        len = len < room.opt.optlen ? len : room.opt.optlen;
        if (put_user(len, length) || user_copy_out(value, room.data, unsigned(len)))
            err = -EFAULT;
        break;
    }
    case IP_PKTOPTIONS:
        integer = false;
        err = get_pktoptions(sk, value, length, len);
        break;
    case IP_MULTICAST_IF: {
        integer = false;
        u32 addr = inet->multicast_addr;
        len = len < 4 ? len : 4;
        if (put_user(len, length) || user_copy_out(value, &addr, unsigned(len)))
            err = -EFAULT;
        break;
    }
    case IP_MSFILTER: {
        integer = false;
        u8 hdr[MSFILTER_HDR];
        if (len < int(MSFILTER_HDR))
            err = -EINVAL;
        else if (user_copy_in(hdr, value, sizeof(hdr)))
            err = -EFAULT;
        else
            err = ipv4_mc_socket_get_filter(sk, reinterpret_cast<ip_msfilter*>(hdr), reinterpret_cast<ip_msfilter __user*>(value), length);
        break;
    }
    case MCAST_MSFILTER: {
        integer = false;
        u8 hdr[GROUP_FILTER_HDR];
        if (len < int(GROUP_FILTER_HDR))
            err = -EINVAL;
        else if (user_copy_in(hdr, value, sizeof(hdr)))
            err = -EFAULT;
        else
            err = ipv4_mc_socket_get_group_filter(sk, reinterpret_cast<group_filter*>(hdr), value, length);
        break;
    }
    default:
        integer = false;
        err = -ENOPROTOOPT;
        break;
    }
    release_sock(sk);
    if (needs_rtnl)
        rtnl_unlock();
    if (err || !integer)
        return err;
    return put_int_value(val, value, length, len);
}

}  // namespace

int ip_setsockopt(sock* sk, int level, int option, char __user* value, unsigned length)
{
    if (level != IPPROTO_IP)
        return -ENOPROTOOPT;
    int err = ip_set_option(sk, option, value, length);
    // What the IPv4 level does not know may be a range a netfilter module claimed.
    if (err == -ENOPROTOOPT)
        err = nf_setsockopt(sk, NFPROTO_IPV4, option, value, length);
    return err;
}

int ip_getsockopt(sock* sk, int level, int option, char __user* value, int __user* length)
{
    int err = ip_get_option(sk, level, option, value, length);
    if (err == -ENOPROTOOPT && level == IPPROTO_IP)
        err = nf_getsockopt_user(sk, NFPROTO_IPV4, option, value, length);
    return err;
}

int ip_router_alert_control(sock* sk, bool on, void (*on_remove)(sock* sk))
{
    net_namespace* net = sock_net(sk);
    if (sk->sk_type != SOCK_RAW || sk->sk_num == IPPROTO_RAW)
        return -EINVAL;
    ip_ra_chain_entry* new_ra = nullptr;
    if (on) {
        new_ra = static_cast<ip_ra_chain_entry*>(kzalloc(sizeof(*new_ra), GFP_KERNEL));
        if (!new_ra)
            return -ENOMEM;
    }
    mutex_lock(&net->ra_mutex);
    ip_ra_chain_entry** rap = &net->ipv4.ra_chain;
    for (ip_ra_chain_entry* ra; (ra = *rap) != nullptr; rap = &ra->next) {
        if (ra->sk != sk)
            continue;
        if (on) {
            mutex_unlock(&net->ra_mutex);
            kfree(new_ra);
            return -EADDRINUSE;
        }
        // Readers may still see the entry: it goes, with its socket reference, after a
        // grace period.
        WRITE_ONCE(ra->sk, nullptr);
        WRITE_ONCE(*rap, ra->next);
        mutex_unlock(&net->ra_mutex);
        if (ra->on_remove)
            ra->on_remove(sk);
        ra->sk = sk;
        call_rcu(&ra->rcu, ip_router_alert_free_rcu);
        return 0;
    }
    if (!new_ra) {
        mutex_unlock(&net->ra_mutex);
        return -ENOBUFS;
    }
    new_ra->sk = sk;
    new_ra->on_remove = on_remove;
    new_ra->next = nullptr;
    rcu_assign_pointer(*rap, new_ra);
    sock_hold(sk);
    mutex_unlock(&net->ra_mutex);
    return 0;
}

}  // namespace varnu
