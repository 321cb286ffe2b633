// Raw IPv4 sockets: every locally delivered packet of a socket's protocol reaches it with its
// IPv4 header, and it sends datagrams whose header this host builds or, with the
// header-included option, complete packets written by the user.
//
// Sockets hash by protocol number (stored in sk_num) into 256 buckets. Delivery and ICMP error
// delivery run in the receive softirq and only read the buckets; hashing and unhashing change
// them. One lock covers both, taken with bottom halves off (the table's lock below).
#include <net/dst.h>
#include <net/icmp.h>
#include <net/igmp.h>
#include <net/inet_sock.h>
#include <net/ipmr.h>
#include <net/inetpeer.h>
#include <net/ip.h>
#include <net/ip_datagram.h>
#include <net/ip_fib.h>
#include <net/ip_output.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/raw.h>
#include <net/route.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/udp.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in_route.h>
#include <uapi/varnu/socket.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/errno.h>
#include <varnu/iov_iter.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

raw_hashinfo raw_v4_hashinfo;

int raw_dst_output_call(net_namespace* ns, sock* sk, skbuff* skb) { return skb_dst(skb)->output_fn(ns, sk, skb); }

namespace {

constexpr unsigned MSG_PROBE_FLAG = 0x10;
constexpr unsigned MSG_CONFIRM_FLAG = 0x800;
constexpr int RAW_LEVEL = 255;
constexpr int RAW_ICMP_FILTER = 1;
constexpr unsigned long IOCTL_BYTES_WAITING = 0x4004667F;
constexpr unsigned long IOCTL_SEND_QUEUE = 0x40047473;

bool is_multicast(u32 addr) { return (be32_to_cpu(addr) & 0xf0000000) == 0xe0000000; }

struct raw_frag_source {
    msg_header* msg;
    u8 head[8];
    int head_len;
};

sock* sk_of(hlist_link* n) { return n ? container_of(n, &sock::sk_node) : nullptr; }

// Whether the ICMP filter of `sk` turns the packet away.
bool icmp_filter_rejects(sock* sk, skbuff* skb)
{
    u8 type;
    if (skb_copy_bits(skb, 0, &type, 1))
        return true;
    return type < 32 && (raw_sk(sk)->icmp_filter & (1u << type));
}

int raw_queue_rcv(sock* sk, skbuff* skb)
{
    ip_prepare_pktinfo(sk, skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}

int raw_copy_frag(void* from, char* to, int offset, int length, int odd, skbuff* skb)
{
    raw_frag_source* rfv = static_cast<raw_frag_source*>(from);
    if (offset < rfv->head_len) {
        int copy = rfv->head_len - offset;
        if (copy > length)
            copy = length;
        memcpy(to, rfv->head + offset, size_t(copy));
        if (skb->hdr.ip_summed != CSUM_PARTIAL)
            skb->hdr.csum = csum_block_add_copy(skb->hdr.csum, csum_partial(to, size_t(copy), 0), size_t(odd));
        length -= copy;
        if (length == 0)
            return 0;
        to += copy;
        offset += copy;
        odd += copy;
    }
    return ip_generic_getfrag(rfv->msg, to, offset - rfv->head_len, length, odd, skb);
}

int raw_send_header_included(sock* sk, ipv4_flow* fl, msg_header* msg, size_t length, ipv4_route** rtp,
                             unsigned flags, const ip_tx_params* params)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* ns = sock_net(sk);
    ipv4_route* rt = *rtp;
    net_device* dev = rt->dst.netdev;
    int err;
    if (length > dev->mtu) {
        ip_queue_local_error(sk, EMSGSIZE, fl->daddr, inet->sk.sk_dport, dev->mtu);
        return -EMSGSIZE;
    }
    if (length < sizeof(ipv4_hdr))
        return -EINVAL;
    if (flags & MSG_PROBE_FLAG)
        return 0;
    unsigned hh = ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16;
    skbuff* skb = sock_alloc_send_skb(sk, length + hh + dev->extra_tailroom + 15, (flags & MSG_DONTWAIT) != 0, &err);
    if (!skb)
        goto error;
    skb_reserve_room(skb, hh);
    skb->hdr.priority = sk->sk_priority;
    skb->hdr.mark = params->mark;
    skb->stamp = params->tx_time;
    skb->dst_ref = reinterpret_cast<unsigned long>(&rt->dst);
    *rtp = nullptr;
    skb_reset_network_header(skb);
    {
        u8* iph = skb_put(skb, unsigned(length));
        skb->hdr.ip_summed = CSUM_NONE;
        skb_shinfo(skb)->txflags = 0;
        __sock_tx_timestamp(params->stamp_request, &skb_shinfo(skb)->txflags);
        if (sock_flag(sk, SOCK_WIFI_STATUS))
            skb_shinfo(skb)->txflags |= 0x10;  // the wireless status of this frame
        if (flags & MSG_CONFIRM_FLAG)
            skb->hdr.neigh_confirm = 1;
        skb->hdr.trans_off = skb->hdr.net_off;
        if (!copy_from_iter_full(iph, length, &msg->msg_iter)) {
            err = -EFAULT;
            kfree_skb(skb);
            goto error;
        }
        ipv4_hdr* h = reinterpret_cast<ipv4_hdr*>(iph);
        unsigned ihl = h->ihl() * 4;
        if (ihl > length) {
            err = -EINVAL;
            kfree_skb(skb);
            goto error;
        }
        if (ihl >= sizeof(ipv4_hdr)) {
            if (!h->saddr)
                h->saddr = fl->saddr;
            h->check = 0;
            h->tot_len = cpu_to_be16(u16(length));
            if (!h->id) {
                if ((be16_to_cpu(h->frag_off) & IP_DF) && !skb->hdr.ignore_df)
                    h->id = 0;
                else
                    __ip_select_ident(ns, h, 1);
            }
            h->check = cpu_to_be16(0);
            ip_send_check(iph);
            skb->hdr.trans_off = u16(skb->hdr.net_off + ihl);
            if (h->protocol == IPPROTO_ICMP && length >= ihl + 8)
                icmp_count_out(ns, iph[ihl]);
        }
    }
    err = nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, ns, sk, skb, nullptr, dev, raw_dst_output_call);
    if (err == 1)
        err = raw_dst_output_call(ns, sk, skb);
    if (err > 0)
        err = err == NET_XMIT_CN ? 0 : -ENOBUFS;
    if (err)
        goto error;
    return 0;
error:
    ip_count(ns, IP_CNT_OUT_DISCARDS);
    if (err == -ENOBUFS && !inet_test_flag(sk, inet_flag::report_errors))
        err = 0;
    return err;
}

}  // namespace

sock* __raw_v4_lookup(net_namespace* net, sock* sk, unsigned short num, u32 raddr, u32 laddr, int dif, int sdif)
{
    for (; sk; sk = sk_of(sk->sk_node.next)) {
        if (sock_net(sk) == net && sk->sk_num == num && (!sk->sk_daddr || sk->sk_daddr == raddr) &&
            (!sk->sk_rcv_saddr || sk->sk_rcv_saddr == laddr) &&
            (!sk->sk_bound_dev_if || sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif))
            return sk;
    }
    return nullptr;
}

int raw_deliver_local(skbuff* skb, int protocol)
{
    hlist_head* head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
    if (hlist_is_empty(head))
        return 0;
    spin_lock(&raw_v4_hashinfo.lock);
    int delivered = 0;
    const ipv4_hdr* iph = ip_hdr(skb);
    dst* d = skb_dst(skb);
    int dif = d && route_of(d)->input_ifindex ? route_of(d)->input_ifindex : skb->hdr.iif;
    net_namespace* net = netdev_namespace(skb->dev);
    for (sock* sk = __raw_v4_lookup(net, sk_of(head->first), u16(protocol), iph->saddr, iph->daddr, dif, 0); sk;
         sk = __raw_v4_lookup(net, sk_of(sk->sk_node.next), u16(protocol), iph->saddr, iph->daddr, dif, 0)) {
        delivered = 1;
        if (protocol == IPPROTO_ICMP && icmp_filter_rejects(sk, skb))
            continue;
        if (is_multicast(iph->daddr) &&
            !ipv4_mc_socket_filter_allows(sk, iph->daddr, iph->saddr, skb->dev ? skb->dev->ifindex : 0, 0))
            continue;
        if (skbuff* clone = skb_clone(skb, GFP_ATOMIC))
            raw_receive_one(sk, clone);
    }
    spin_unlock(&raw_v4_hashinfo.lock);
    return delivered;
}

int raw_receive_one(sock* sk, skbuff* skb)
{
    if (!ip_input_policy_allows(sk, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    nf_reset_ct(skb);
    // The user sees the IPv4 header.
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    raw_queue_rcv(sk, skb);
    return 0;
}

void raw_deliver_icmp_error(skbuff* skb, int protocol, u32 info)
{
    hlist_head* head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
    if (hlist_is_empty(head))
        return;
    spin_lock(&raw_v4_hashinfo.lock);
    const ipv4_hdr* iph = reinterpret_cast<const ipv4_hdr*>(skb->data);
    net_namespace* net = netdev_namespace(skb->dev);
    int dif = skb->dev->ifindex;
    for (sock* sk = __raw_v4_lookup(net, sk_of(head->first), u16(protocol), iph->daddr, iph->saddr, dif, 0); sk;
         sk = __raw_v4_lookup(net, sk_of(sk->sk_node.next), u16(protocol), iph->daddr, iph->saddr, dif, 0)) {
        inet_sock* inet = inet_sk(sk);
        const u8* icmph = skb_transport_header(skb);
        int type = icmph[0], code = icmph[1];
        if (type == ICMP_MSG_UNREACHABLE && code == ICMP_UNREACH_NEEDS_FRAG)
            ipv4_sk_update_pmtu(skb, sk, info);
        else if (type == ICMP_MSG_REDIRECT) {
            ipv4_sk_redirect(skb, sk);
            continue;
        }
        bool report = inet_test_flag(sk, inet_flag::report_errors);
        if (!report && sk->sk_state != TCP_ESTABLISHED)
            continue;
        int err;
        bool harderr = false;
        switch (type) {
        case ICMP_MSG_UNREACHABLE:
            if (code > ICMP_UNREACH_CODE_LAST) {
                err = EHOSTUNREACH;
            } else if (code == ICMP_UNREACH_NEEDS_FRAG) {
                err = EMSGSIZE;
                harderr = inet->pmtu_mode != IP_PMTUDISC_DONT;
            } else {
                err = icmp_err_convert[code].error;
                harderr = icmp_err_convert[code].fatal;
            }
            break;
        case ICMP_MSG_SOURCE_QUENCH:
            continue;
        case ICMP_MSG_PARAM_PROBLEM:
            err = EPROTO;
            harderr = true;
            break;
        default:
            err = EHOSTUNREACH;
            break;
        }
        if (report) {
            u8* payload = const_cast<u8*>(skb->data);
            if (!inet_test_flag(sk, inet_flag::header_included))
                payload += iph->ihl() * 4;
            ip_queue_icmp_error(sk, skb, err, 0, info, payload);
        }
        if (report || harderr) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
        }
    }
    spin_unlock(&raw_v4_hashinfo.lock);
}

// Both families' raw sockets: the table is the protocol record's.
int raw_hash_sk(sock* sk)
{
    raw_hashinfo* h = static_cast<raw_hashinfo*>(sk->sk_prot->h);
    hlist_head* head = &h->ht[sk->sk_num & (RAW_HTABLE_SIZE - 1)];
    spin_lock_bh(&h->lock);
    hlist_push_front(&sk->sk_node, head);
    sock_hold(sk);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    spin_unlock_bh(&h->lock);
    return 0;
}

void raw_unhash_sk(sock* sk)
{
    raw_hashinfo* h = static_cast<raw_hashinfo*>(sk->sk_prot->h);
    spin_lock_bh(&h->lock);
    if (!hlist_unlinked(&sk->sk_node)) {
        hlist_unlink_init(&sk->sk_node);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        __sock_put(sk);
    }
    spin_unlock_bh(&h->lock);
}

int raw_abort(sock* sk, int err)
{
    lock_sock(sk);
    sk->sk_err = err;
    sk->sk_error_report(sk);
    __udp_disconnect(sk, 0);
    release_sock(sk);
    return 0;
}

namespace {

void raw_close_sock(sock* sk, long timeout)
{
    ip_router_alert_control(sk, false, nullptr);
    sk_common_release(sk);
}

void raw_destroy_sock(sock* sk)
{
    lock_sock(sk);
    ip_flush_pending(sk);
    release_sock(sk);
}

int raw_init_sock(sock* sk)
{
    if (sk->sk_num == IPPROTO_ICMP)
        raw_sk(sk)->icmp_filter = 0;
    return 0;
}

int raw_bind_addr(sock* sk, sockaddr* uaddr, int addr_len)
{
    inet_sock* inet = inet_sk(sk);
    const sockaddr_in* addr = reinterpret_cast<const sockaddr_in*>(uaddr);
    lock_sock(sk);
    int err = -EINVAL;
    if (sk->sk_state == TCP_CLOSE && addr_len >= int(sizeof(sockaddr_in))) {
        u32 a = addr->sin_addr.s_addr;
        unsigned type = inet_addr_type_table(sock_net(sk), a, RT_TABLE_LOCAL);
        err = -EADDRNOTAVAIL;
        if (!a || type == RTN_LOCAL || type == RTN_BROADCAST || type == RTN_MULTICAST) {
            sk->sk_rcv_saddr = a;
            inet->saddr = (type == RTN_BROADCAST || type == RTN_MULTICAST) ? 0 : a;
            sk_dst_reset(sk);
            err = 0;
        }
    }
    release_sock(sk);
    return err;
}

int raw_send_msg(sock* sk, msg_header* msg, size_t len)
{
    inet_sock* inet = inet_sk(sk);
    net_namespace* ns = sock_net(sk);
    bool hdrincl = inet_test_flag(sk, inet_flag::header_included);
    if (len > 0xffff)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    u32 daddr;
    if (msg->msg_name) {
        const sockaddr_in* usin = static_cast<const sockaddr_in*>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(sockaddr_in)))
            return -EINVAL;
        if (usin->sin_family != AF_INET) {
            static bool warned;
            if (!warned) {
                warned = true;
                pr_info("%s: %s forgot to set AF_INET. Fix it!\n", "raw_sendmsg", current->comm);
            }
            if (usin->sin_family)
                return -EAFNOSUPPORT;
        }
        daddr = usin->sin_addr.s_addr;
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = sk->sk_daddr;
    }
    ip_tx_params params{};
    params.mark = sk->sk_mark;
    params.stamp_request = sk->sk_tsflags;
    params.out_ifindex = sk->sk_bound_dev_if;
    params.tos = -1;
    params.opt_addr = inet->saddr;
    ipv4_options_room opt_copy;
    bool own_options = false;
    if (msg->msg_controllen) {
        int err = ip_parse_send_cmsgs(sk, msg, &params, false);
        if (err) {
            ip_tx_options_free(params.options);  // what the parser built before it failed
            return err;
        }
        own_options = params.options != nullptr;
    }
    u32 saddr = params.opt_addr;
    params.opt_addr = daddr;
    if (!params.options) {
        rcu_read_lock();
        ipv4_options_holder* h = rcu_dereference(inet->ip_options);
        if (h) {
            memcpy(&opt_copy, &h->opt, sizeof(ipv4_options) + h->opt.optlen);
            params.options = &opt_copy.opt;
        }
        rcu_read_unlock();
    }
    int err = 0;
    ipv4_route* rt = nullptr;
    u32 first_hop = daddr;
    if (params.options) {
        err = -EINVAL;
        if (hdrincl)
            goto done;
        if (params.options->srr) {
            if (!daddr)
                goto done;
            first_hop = params.options->faddr;
        }
        err = 0;
    }
    {
        u8 tos = u8((params.tos != -1 ? params.tos : inet->tos) & 0x1e);
        if (sock_flag(sk, SOCK_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE))
            tos |= IPV4_FLOW_TOS_ONLINK;
        if (is_multicast(daddr)) {
            if (!params.out_ifindex)
                params.out_ifindex = inet->multicast_ifindex;
            if (!saddr)
                saddr = inet->multicast_addr;
        } else if (!params.out_ifindex) {
            params.out_ifindex = inet->unicast_ifindex;
        }
        ipv4_flow fl{};
        fl.oif = params.out_ifindex;
        fl.iif = 1;
        fl.mark = params.mark;
        fl.tos = tos;
        fl.scope = RT_SCOPE_UNIVERSE;
        fl.protocol = u8(hdrincl ? IPPROTO_RAW : sk->sk_protocol);
        if (inet_test_flag(sk, inet_flag::transparent_proxy) || hdrincl)
            fl.flags |= IPV4_FLOW_ANY_SOURCE;
        if (hdrincl)
            fl.flags |= IPV4_FLOW_KNOWN_NEXTHOP;
        fl.daddr = first_hop;
        fl.saddr = saddr;
        fl.uid = sk->sk_uid;
        raw_frag_source rfv{msg, {}, 0};
        if (!hdrincl && sk->sk_protocol == IPPROTO_ICMP) {
            rfv.head_len = 2;
            if (len < 2 || !copy_from_iter_full(rfv.head, 2, &msg->msg_iter)) {
                err = -EFAULT;
                goto done;
            }
            fl.sport = cpu_to_be16(rfv.head[0]);  // the ICMP type and code key the flow
            fl.dport = cpu_to_be16(rfv.head[1]);
        }
        rt = ip_route_output_flow(ns, &fl, sk);
        if (IS_ERR(rt)) {
            err = int(PTR_ERR(rt));
            rt = nullptr;
            goto done;
        }
        err = -EACCES;
        if ((rt->route_flags & ROUTE_F_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
            goto done;
        err = 0;
        if ((msg->msg_flags & MSG_PROBE_FLAG) && !len)
            goto done;
        if (hdrincl) {
            err = raw_send_header_included(sk, &fl, msg, len, &rt, msg->msg_flags, &params);
        } else {
            if (!params.opt_addr)
                params.opt_addr = fl.daddr;
            lock_sock(sk);
            err = ip_append_datagram(sk, &fl, raw_copy_frag, &rfv, int(len), 0, &params, &rt, msg->msg_flags);
            if (err)
                ip_flush_pending(sk);
            else if (!(msg->msg_flags & MSG_MORE)) {
                err = ip_push_pending(sk, &fl);
                if (err == -ENOBUFS && !inet_test_flag(sk, inet_flag::report_errors))
                    err = 0;
            }
            release_sock(sk);
        }
    }
done:
    if (own_options)
        ip_tx_options_free(params.options);
    if (rt)
        dst_release(&rt->dst);
    return err < 0 ? err : int(len);
}

int raw_recv_msg(sock* sk, msg_header* msg, size_t len, int noblock, int flags, int* addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ip_read_error_queue(sk, msg, int(len), addr_len);
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, unsigned(flags), noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (!err) {
        sock_recv_ts_and_drops(msg, sk, skb);
        if (msg->msg_name) {
            sockaddr_in* sin = static_cast<sockaddr_in*>(msg->msg_name);
            sin->sin_family = AF_INET;
            sin->sin_port = 0;
            sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
            memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
            *addr_len = sizeof(*sin);
        }
        if (inet_sk(sk)->recv_cmsg_mask)
            ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
        if (flags & MSG_TRUNC)
            copied = skb->len;
    }
    skb_free_datagram(sk, skb);
    return err ? err : int(copied);
}

}  // namespace

int raw_queue_ioctl(sock* sk, int cmd, unsigned long arg)
{
    int amount;
    switch (unsigned(cmd)) {
    case IOCTL_BYTES_WAITING: {
        irq_save_guard irq;  // the queue's lock
        skbuff* skb = skb_list_empty(&sk->sk_receive_queue) ? nullptr : sk->sk_receive_queue.next;
        amount = skb ? int(skb->len) : 0;
        break;
    }
    case IOCTL_SEND_QUEUE:
        amount = sk_wmem_alloc_get(sk);
        break;
    default:
        return -ENOIOCTLCMD;
    }
    if (user_copy_out(reinterpret_cast<int __user*>(arg), &amount, sizeof(amount)))
        return -EFAULT;
    return 0;
}

int raw_option_copy_out(char __user* optval, int __user* optlen, const void* value, int size)
{
    int len;
    if (user_copy_in(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (len > size)
        len = size;
    if (user_copy_out(optlen, &len, sizeof(len)) || user_copy_out(optval, value, unsigned(len)))
        return -EFAULT;
    return 0;
}

namespace {

int raw_set_option(sock* sk, int level, int optname, char __user* optval, unsigned optlen)
{
    if (level != RAW_LEVEL)
        return ip_setsockopt(sk, level, optname, optval, optlen);
    if (optname != RAW_ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    unsigned n = optlen > sizeof(u32) ? sizeof(u32) : optlen;
    if (user_copy_in(&raw_sk(sk)->icmp_filter, optval, n))
        return -EFAULT;
    return 0;
}

int raw_get_option(sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level != RAW_LEVEL)
        return ip_getsockopt(sk, level, optname, optval, optlen);
    if (optname != RAW_ICMP_FILTER)
        return -ENOPROTOOPT;
    if (sk->sk_num != IPPROTO_ICMP)
        return -EOPNOTSUPP;
    return raw_option_copy_out(optval, optlen, &raw_sk(sk)->icmp_filter, sizeof(u32));
}

int raw_ioctl_cmd(sock* sk, int cmd, unsigned long arg)
{
    int err = raw_queue_ioctl(sk, cmd, arg);
    if (err == -ENOIOCTLCMD)
        return ipmr_counters_ioctl(sk, cmd, reinterpret_cast<void __user*>(arg));
    return err;
}

// ---- /proc/net/raw ----

raw_iter_state* raw_seq_private(seq_file* seq) { return static_cast<raw_iter_state*>(seq->private_); }

// The table the file lists: its entry's data (each family's file names its own).
raw_hashinfo* raw_seq_table(seq_file* seq)
{
    void* h = seq->file ? PDE_DATA(seq->file->f_inode) : nullptr;
    return h ? static_cast<raw_hashinfo*>(h) : &raw_v4_hashinfo;
}

sock* raw_first_from(seq_file* seq, int bucket, sock* sk)
{
    net_namespace* net = seq_file_net_namespace(seq);
    raw_iter_state* st = raw_seq_private(seq);
    raw_hashinfo* h = raw_seq_table(seq);
    for (;;) {
        for (; sk; sk = sk_of(sk->sk_node.next))
            if (sock_net(sk) == net) {
                st->bucket = bucket;
                return sk;
            }
        if (++bucket >= int(RAW_HTABLE_SIZE))
            return nullptr;
        sk = sk_of(h->ht[bucket].first);
    }
}

}  // namespace

user_namespace* raw_seq_reader_ns(seq_file* seq)
{
    return seq->file && seq->file->f_cred ? seq->file->f_cred->user_ns : current_user_ns();
}

void* raw_seq_start(seq_file* seq, s64* pos)
{
    raw_hashinfo* h = raw_seq_table(seq);
    spin_lock(&h->lock);
    if (*pos == 0)
        return RAW_SEQ_HEADER;
    sock* sk = raw_first_from(seq, 0, sk_of(h->ht[0].first));
    for (s64 n = *pos - 1; sk && n > 0; n--)
        sk = raw_first_from(seq, raw_seq_private(seq)->bucket, sk_of(sk->sk_node.next));
    return sk;
}

void* raw_seq_next(seq_file* seq, void* v, s64* pos)
{
    ++*pos;
    if (v == RAW_SEQ_HEADER)
        return raw_first_from(seq, 0, sk_of(raw_seq_table(seq)->ht[0].first));
    sock* sk = static_cast<sock*>(v);
    return raw_first_from(seq, raw_seq_private(seq)->bucket, sk_of(sk->sk_node.next));
}

void raw_seq_stop(seq_file* seq, void*) { spin_unlock(&raw_seq_table(seq)->lock); }

int raw_seq_bucket(seq_file* seq) { return raw_seq_private(seq)->bucket; }

int raw_proc_net_init(net_namespace* n, const char* name, const seq_operations* ops, raw_hashinfo* h)
{
    if (!n->proc_net)
        return 0;
    if (!proc_create_net_data(name, 0444, n->proc_net, ops, sizeof(raw_iter_state), h))
        return -ENOMEM;
    return 0;
}

void raw_proc_net_exit(net_namespace* n, const char* name)
{
    if (n->proc_net)
        remove_proc_entry(name, n->proc_net);
}

namespace {

int raw_seq_print(seq_file* seq, void* v)
{
    if (v == RAW_SEQ_HEADER) {
        seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops\n");
        return 0;
    }
    sock* sk = static_cast<sock*>(v);
    seq_printf(seq, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n",
               raw_seq_private(seq)->bucket, sk->sk_rcv_saddr, unsigned(sk->sk_num), sk->sk_daddr, 0u,
               unsigned(sk->sk_state), unsigned(sk_wmem_alloc_get(sk)), unsigned(sk_rmem_alloc_get(sk)), 0u, 0ul, 0u,
               from_kuid_munged(raw_seq_reader_ns(seq), sock_i_uid(sk)), 0, sock_i_ino(sk),
               int(refcount_read(&sk->sk_refcnt)), static_cast<void*>(sk), unsigned(atomic_read(&sk->sk_drops)));
    return 0;
}

const seq_operations raw_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw_seq_print,
};

int raw_net_init(net_namespace* n) { return raw_proc_net_init(n, "raw", &raw_seq_ops, &raw_v4_hashinfo); }

void raw_net_exit(net_namespace* n) { raw_proc_net_exit(n, "raw"); }

pernet_ops raw_net_ops = {
    .init = raw_net_init,
    .exit = raw_net_exit,
};

}  // namespace

proto raw_prot = {
    .close = raw_close_sock,
    .connect = ip4_datagram_connect,
    .disconnect = __udp_disconnect,
    .ioctl = raw_ioctl_cmd,
    .init = raw_init_sock,
    .destroy = raw_destroy_sock,
    .setsockopt = raw_set_option,
    .getsockopt = raw_get_option,
    .sendmsg = raw_send_msg,
    .recvmsg = raw_recv_msg,
    .bind = raw_bind_addr,
    .backlog_rcv = raw_queue_rcv,
    .release_cb = ip4_datagram_release_cb,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw_sock),
    .useroffset = offsetof(raw_sock, icmp_filter),
    .usersize = sizeof(u32),
    .h = &raw_v4_hashinfo,
    .name = "RAW",
    .diag_destroy = raw_abort,
};

void raw_start_up()
{
    spin_lock_init(&raw_v4_hashinfo.lock);
    for (hlist_head& h : raw_v4_hashinfo.ht)
        hlist_init(&h);
}

int raw_proc_init() { return register_pernet_subsys(&raw_net_ops); }

void raw_proc_exit() { unregister_pernet_subsys(&raw_net_ops); }

}  // namespace varnu
