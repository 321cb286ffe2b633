// Connecting IPv6 datagram sockets: the peer, the interface a scoped peer needs and the
// source the route chooses; IPv4-mapped peers go to the IPv4 connect.
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/errqueue.h>
#include <net/inet_sock.h>
#include <net/ip6_flowlabel.h>
#include <net/ip6_output.h>
#include <net/ip6_route.h>
#include <net/ip_datagram.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ipv6_sock.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/raw.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {


const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }

// The IPv4 connect for an IPv4-mapped or IPv4 peer; the IPv6 view of the result after it.
int connect_mapped(sock* sk, u32 v4addr, u16 port)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = port;
    sin.sin_addr.s_addr = v4addr;
    int err = __ip4_datagram_connect(sk, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    if (err)
        return err;
    ipv6_sock_info* np = ipv6_sock_of(sk);
    in6_addr a;
    ipv6_addr_set_v4mapped(sk->sk_daddr, &a);
    memcpy(sk->sk_v6_daddr, &a, 16);
    if (ipv6_addr_any(&np->src_addr) || ipv6_addr_v4mapped(&np->src_addr))
        ipv6_addr_set_v4mapped(inet_sk(sk)->saddr, &np->src_addr);
    if (ipv6_addr_any(v6(sk->sk_v6_rcv_saddr)) || ipv6_addr_v4mapped(v6(sk->sk_v6_rcv_saddr))) {
        ipv6_addr_set_v4mapped(sk->sk_rcv_saddr, &a);
        memcpy(sk->sk_v6_rcv_saddr, &a, 16);
    }
    if (sk->sk_prot->rehash)
        sk->sk_prot->rehash(sk);
    return 0;
}

}  // namespace

int ip6_datagram_route_update(sock* sk, bool fix_source)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    // A caller's label must be one the socket holds while labels are enforced.
    flowlabel_record* held = nullptr;
    if (np->caller_flowinfo && (np->send_flowlabel & cpu_to_be32(IPV6_FLOWINFO_FLOWLABEL)) && fl6_enforcement_on()) {
        held = __fl6_sock_lookup(sk, np->send_flowlabel);
        if (!held)
            return -EINVAL;
    }
    ipv6_flow fl{};
    fl.protocol = sk->sk_protocol;
    memcpy(fl.daddr, sk->sk_v6_daddr, 16);
    memcpy(fl.saddr, &np->src_addr, 16);
    fl.oif = sk->sk_bound_dev_if;
    fl.mark = sk->sk_mark;
    fl.dport = sk->sk_dport;
    fl.sport = inet_sk(sk)->source_port;
    fl.flowlabel = np->send_flowlabel;
    fl.uid = sock_i_uid(sk);
    if (!fl.oif)
        fl.oif = np->sticky_out_ifindex;
    if (!fl.oif && ipv6_addr_is_multicast(v6(fl.daddr)))
        fl.oif = np->multicast_out_ifindex;
    ipv6_ext_header_set* sticky = held ? nullptr : txopt_get(sk);
    in6_addr final_buf;
    in6_addr* final_dst = fl6_update_dst(&fl, held ? held->opt : sticky, &final_buf);
    dst* d = ip6_dst_lookup_flow(sock_net(sk), sk, &fl, final_dst);
    txopt_put(sticky);
    ipv6_flowlabel_release(held);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    if (fix_source) {
        if (ipv6_addr_any(&np->src_addr))
            memcpy(&np->src_addr, fl.saddr, 16);
        if (ipv6_addr_any(v6(sk->sk_v6_rcv_saddr))) {
            memcpy(sk->sk_v6_rcv_saddr, fl.saddr, 16);
            sk->sk_rcv_saddr = cpu_to_be32(0x7f000006);
            if (sk->sk_prot->rehash)
                sk->sk_prot->rehash(sk);
        }
    }
    ip6_sk_store_route(sk, d, &fl);
    return 0;
}

int __ip6_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    auto* usin = reinterpret_cast<sockaddr_in6*>(uaddr);
    if (usin->sin6_family == AF_INET) {
        if (sk->sk_ipv6only)
            return -EAFNOSUPPORT;
        if (addr_len < int(sizeof(sockaddr_in)))
            return -EINVAL;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(uaddr);
        return connect_mapped(sk, sin->sin_addr.s_addr, sin->sin_port);
    }
    if (addr_len < SIN6_LEN_NO_SCOPE)
        return -EINVAL;
    if (usin->sin6_family != AF_INET6)
        return -EAFNOSUPPORT;
    u32 label = 0;
    if (np->caller_flowinfo)
        label = usin->sin6_flowinfo & cpu_to_be32(0x0fffffff);
    if (ipv6_addr_any(&usin->sin6_addr)) {
        if (ipv6_addr_v4mapped(v6(sk->sk_v6_rcv_saddr)))
            ipv6_addr_set_v4mapped(cpu_to_be32(0x7f000001), &usin->sin6_addr);
        else
            usin->sin6_addr.s6_addr[15] = 1;  // ::1
    }
    if (ipv6_addr_v4mapped(&usin->sin6_addr)) {
        if (sk->sk_ipv6only)
            return -ENETUNREACH;
        u32 v4;
        memcpy(&v4, &usin->sin6_addr.s6_addr[12], 4);
        return connect_mapped(sk, v4, usin->sin6_port);
    }
    if (ipv6_addr_needs_scope_id(&usin->sin6_addr)) {
        if (addr_len >= int(sizeof(sockaddr_in6)) && usin->sin6_scope_id) {
            if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != int(usin->sin6_scope_id))
                return -EINVAL;
            sk->sk_bound_dev_if = int(usin->sin6_scope_id);
        }
        if (!sk->sk_bound_dev_if && ipv6_addr_is_multicast(&usin->sin6_addr))
            sk->sk_bound_dev_if = np->multicast_out_ifindex;
        if (!sk->sk_bound_dev_if)
            return -EINVAL;
    }
    u8 old_daddr[16];
    memcpy(old_daddr, sk->sk_v6_daddr, 16);
    u32 old_label = np->send_flowlabel;
    u16 old_dport = sk->sk_dport;
    memcpy(sk->sk_v6_daddr, &usin->sin6_addr, 16);
    np->send_flowlabel = label;
    sk->sk_dport = usin->sin6_port;
    int err = ip6_datagram_route_update(sk, true);
    if (err) {
        memcpy(sk->sk_v6_daddr, old_daddr, 16);
        np->send_flowlabel = old_label;
        sk->sk_dport = old_dport;
        return err;
    }
    sk->sk_state = TCP_ESTABLISHED;
    u32 h;
    do
        h = get_random_u32();
    while (!h);
    sk->sk_txhash = h;
    return 0;
}

int ip6_datagram_connect(sock* sk, sockaddr* uaddr, int addr_len)
{
    lock_sock(sk);
    int err = __ip6_datagram_connect(sk, uaddr, addr_len);
    release_sock(sk);
    return err;
}

int ip6_datagram_connect_v6_only(sock* sk, sockaddr* uaddr, int addr_len)
{
    if (uaddr->sa_family != AF_INET6)
        return -EAFNOSUPPORT;
    return ip6_datagram_connect(sk, uaddr, addr_len);
}

// ---- control messages of a send ----

namespace {

constexpr unsigned CMSG_HEAD = sizeof(user_cmsg_header);  // 12

// The options header of a hop-by-hop or destination-options message: its size, or -EINVAL.
int options_header_size(const user_cmsg_header* c, const u8* data)
{
    if (c->len < CMSG_HEAD + 2)
        return -EINVAL;
    int size = (int(data[1]) + 1) * 8;
    if (c->len < CMSG_HEAD + unsigned(size))
        return -EINVAL;
    return size;
}

int send_pktinfo(net_namespace* n, sock* sk, const u8* data, ipv6_flow* fl)
{
    in6_pktinfo info;
    memcpy(&info, data, sizeof(info));
    if (info.ifindex) {
        if (fl->oif && info.ifindex != fl->oif)
            return -EINVAL;
        fl->oif = info.ifindex;
    }
    rcu_read_lock();
    net_device* dev = nullptr;
    int err = 0;
    if (fl->oif) {
        dev = dev_get_by_index_rcu(n, fl->oif);
        if (!dev)
            err = -ENODEV;
    } else if (ipv6_addr_type(&info.addr) & IPV6_ADDR_LINKLOCAL) {
        err = -EINVAL;
    }
    if (!err && !ipv6_addr_any(&info.addr)) {
        const int strict = ipv6_addr_scope(&info.addr) <= int(IFA6_SCOPE_LINK);
        const bool nonlocal =
            n->ipv6.sysctl.ip_nonlocal_bind || inet_test_flag(sk, inet_flag::free_bind | inet_flag::transparent_proxy);
        if (!nonlocal &&
            !ipv6_chk_addr_and_flags(n, &info.addr, strict ? dev : nullptr, !strict, 0, IFA6_F_TENTATIVE) &&
            !ipv6_chk_anycast_addr_src(n, dev, &info.addr))
            err = -EINVAL;
        else
            memcpy(fl->saddr, &info.addr, 16);
    }
    rcu_read_unlock();
    return err;
}

}  // namespace

int ip6_datagram_send_ctl(net_namespace* n, sock* sk, msg_header* msg, ipv6_flow* fl, ipv6_tx_params* params)
{
    if (!msg->msg_control)
        return 0;
    const cmsg_walk w{static_cast<u8*>(msg->msg_control), msg->msg_controllen};
    ipv6_ext_header_set* opt = params->opt;
    for (user_cmsg_header* c = w.first(); c; c = w.next(c)) {
        if (!w.well_formed(c))
            return -EINVAL;
        u8* data = cmsg_walk::data(c);
        if (c->level == SOL_SOCKET) {
            send_cookie cookie = {0, params->mark, u16(params->tsflags)};
            int err = __sock_cmsg_send(sk, msg, c, &cookie);
            if (err)
                return err;
            params->mark = cookie.mark;
            params->tsflags = cookie.tsflags;
            continue;
        }
        if (c->level != IPPROTO_IPV6)
            continue;
        switch (c->type) {
        case IPV6_PKTINFO:
        case IPV6_RFC2292_PKTINFO: {
            if (c->len < CMSG_HEAD + sizeof(in6_pktinfo))
                return -EINVAL;
            int err = send_pktinfo(n, sk, data, fl);
            if (err)
                return err;
            break;
        }
        case IPV6_RXFLOW: {
            if (c->len < CMSG_HEAD + 4)
                return -EINVAL;
            u32 info;
            memcpy(&info, data, 4);
            if (fl->flowlabel & cpu_to_be32(~IPV6_FLOWINFO_MASK)) {
                if ((fl->flowlabel ^ info) & cpu_to_be32(~IPV6_FLOWINFO_MASK))
                    return -EINVAL;
            }
            fl->flowlabel = info & cpu_to_be32(IPV6_FLOWINFO_MASK);
            break;
        }
        case IPV6_RFC2292_HOPOPTS:
        case IPV6_HOPOPTS:
        case IPV6_RFC2292_DSTOPTS:
        case IPV6_RTHDRDSTOPTS:
        case IPV6_DSTOPTS: {
            if (!opt)
                return -EINVAL;
            const bool hbh = c->type == IPV6_HOPOPTS || c->type == IPV6_RFC2292_HOPOPTS;
            if (hbh && opt->hopopt)
                return -EINVAL;
            int size = options_header_size(c, data);
            if (size < 0)
                return size;
            if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_RAW))
                return -EPERM;
            // Each header at most once per send: a repeat is refused.
            if (hbh) {
                opt->opt_nflen += size;
                opt->hopopt = data;
            } else if (c->type == IPV6_RTHDRDSTOPTS) {
                if (opt->dst0opt)
                    return -EINVAL;
                opt->opt_nflen += size;
                opt->dst0opt = data;
            } else {
                if (opt->dst1opt)
                    return -EINVAL;
                opt->opt_flen += size;
                opt->dst1opt = data;
            }
            break;
        }
        case IPV6_RTHDR:
        case IPV6_RFC2292_RTHDR:
            // No routing header type is accepted per send.
            return -EINVAL;
        case IPV6_HOPLIMIT:
        case IPV6_RFC2292_HOPLIMIT:
        case IPV6_TCLASS:
        case IPV6_DONTFRAG: {
            // One integer each: hop limit and traffic class -1 to 255, don't-fragment 0 or 1.
            if (c->len != CMSG_HEAD + 4)
                return -EINVAL;
            int v;
            memcpy(&v, data, 4);
            const int least = c->type == IPV6_DONTFRAG ? 0 : -1;
            const int most = c->type == IPV6_DONTFRAG ? 1 : 255;
            if (v < least || v > most)
                return -EINVAL;
            if (c->type == IPV6_TCLASS)
                params->traffic_class = s16(v);
            else if (c->type == IPV6_DONTFRAG)
                params->dont_frag = s8(v);
            else
                params->hop_limit = s16(v);
            break;
        }
        default:
            return -EINVAL;
        }
    }
    return 0;
}

// ---- control messages of a receive ----

void ip6_recv_common_cmsgs(sock* sk, msg_header* msg, skbuff* skb)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (!(np->recv_option_flags & RXOPT_PKTINFO))
        return;
    in6_pktinfo info{};
    if (skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV4)) {
        ipv6_addr_set_v4mapped(ip_hdr(skb)->daddr, &info.addr);
        info.ifindex = skb->hdr.iif;
    } else {
        info.addr = ipv6_hdr_of(skb)->daddr;
        info.ifindex = inet6_cb(skb)->in_ifindex;
    }
    if (info.ifindex >= 0)
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_PKTINFO, sizeof(info), &info);
}

void ip6_recv_specific_cmsgs(sock* sk, msg_header* msg, skbuff* skb)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    const u16 rx = np->recv_option_flags;
    const inet6_rcv_cb* cb = inet6_cb(skb);
    const u8* nh = skb_network_header(skb);
    const ipv6_hdr* h = reinterpret_cast<const ipv6_hdr*>(nh);
    auto header_len = [](const u8* p) { return (int(p[1]) + 1) * 8; };
    if (rx & RXOPT_HOPLIMIT) {
        int v = h->hop_limit;
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_HOPLIMIT, sizeof(v), &v);
    }
    if (rx & RXOPT_TCLASS) {
        int v = int((be32_to_cpu(h->ver_tc_flow) >> 20) & 0xff);
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_TCLASS, sizeof(v), &v);
    }
    if (rx & RXOPT_FLOWINFO) {
        u32 fi = h->ver_tc_flow & cpu_to_be32(IPV6_FLOWINFO_MASK);
        if (fi)
            (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RXFLOW, sizeof(fi), &fi);
    }
    // The hop-by-hop header is the one right after the fixed header when it was processed.
    const bool have_hbh = h->nexthdr == IPPROTO_HOPOPTS && (cb->rcv_flags & IP6RCV_HOP_BY_HOP);
    if ((rx & RXOPT_HOPOPTS) && have_hbh)
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_HOPOPTS, header_len(nh + IPV6_HDR_LEN), nh + IPV6_HDR_LEN);
    if (cb->last_opt_off && (rx & (RXOPT_DSTOPTS | RXOPT_RTHDR))) {
        unsigned off = IPV6_HDR_LEN;
        u8 nexthdr = h->nexthdr;
        while (off <= cb->last_opt_off && off + 2 <= unsigned(skb->tail - nh)) {
            const u8* p = nh + off;
            unsigned len;
            switch (nexthdr) {
            case IPPROTO_DSTOPTS:
                len = unsigned(header_len(p));
                if (rx & RXOPT_DSTOPTS)
                    (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_DSTOPTS, int(len), p);
                break;
            case IPPROTO_ROUTING:
                len = unsigned(header_len(p));
                if (rx & RXOPT_RTHDR)
                    (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RTHDR, int(len), p);
                break;
            case IPPROTO_AH:
                len = (unsigned(p[1]) + 2) * 4;
                break;
            default:
                len = unsigned(header_len(p));
                break;
            }
            nexthdr = p[0];
            off += len;
        }
    }
    if (rx & RXOPT_OLD_PKTINFO) {
        in6_pktinfo info{};
        info.addr = h->daddr;
        info.ifindex = cb->in_ifindex;
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RFC2292_PKTINFO, sizeof(info), &info);
    }
    if (rx & RXOPT_OLD_HOPLIMIT) {
        int v = h->hop_limit;
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RFC2292_HOPLIMIT, sizeof(v), &v);
    }
    if ((rx & RXOPT_OLD_HOPOPTS) && have_hbh)
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RFC2292_HOPOPTS, header_len(nh + IPV6_HDR_LEN), nh + IPV6_HDR_LEN);
    if ((rx & RXOPT_OLD_DSTOPTS) && cb->dstopts0_off)
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RFC2292_DSTOPTS, header_len(nh + cb->dstopts0_off), nh + cb->dstopts0_off);
    if ((rx & RXOPT_OLD_RTHDR) && cb->rthdr_off)
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RFC2292_RTHDR, header_len(nh + cb->rthdr_off), nh + cb->rthdr_off);
    if ((rx & RXOPT_OLD_DSTOPTS) && cb->dstopts1_off)
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RFC2292_DSTOPTS, header_len(nh + cb->dstopts1_off), nh + cb->dstopts1_off);
    if (rx & RXOPT_ORIGDST) {
        u16 ports[2];
        const u8* th = skb_transport_header(skb);
        if (th >= skb->head && th + 4 <= skb->tail) {
            memcpy(ports, th, 4);
            sockaddr_in6 sin{};
            sin.sin6_family = AF_INET6;
            sin.sin6_addr = h->daddr;
            sin.sin6_port = ports[1];
            sin.sin6_scope_id = ipv6_addr_needs_scope_id(&h->daddr) ? u32(cb->in_ifindex) : 0;
            (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RECV_ORIG_DEST, sizeof(sin), &sin);
        }
    }
    if ((rx & RXOPT_REASMSIZE) && cb->max_frag_size) {
        int v = cb->max_frag_size;
        (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_RECV_REASM_SIZE, sizeof(v), &v);
    }
}

void ip6_datagram_recv_ctl(sock* sk, msg_header* msg, skbuff* skb)
{
    ip6_recv_common_cmsgs(sk, msg, skb);
    ip6_recv_specific_cmsgs(sk, msg, skb);
}

// ---- the error queue ----

void ipv6_queue_icmp_error(sock* sk, skbuff* skb, int error, u16 port, u32 info, u8* payload)
{
    if (!ipv6_sock_of(sk)->error_queue_on)
        return;
    // The destination of the IPv6 header the ICMPv6 message quotes.
    sock_queue_icmp_report(sk, skb, ETH_TYPE_IPV6, error, EXTERR_ORIGIN_ICMP6, 8 + 24, port, info, payload);
}

namespace {

// A packet of one bare IPv6 header towards the flow's destination: what local reports carry.
skbuff* local_report_packet(const ipv6_flow* fl)
{
    skbuff* skb = alloc_skb(IPV6_HDR_LEN, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
    skb_put(skb, IPV6_HDR_LEN);
    skb_reset_network_header(skb);
    ipv6_hdr* h = ipv6_hdr_of(skb);
    memset(h, 0, sizeof(*h));
    h->ver_tc_flow = cpu_to_be32(u32(IPV6_VERSION) << 28);
    memcpy(&h->daddr, fl->daddr, 16);
    return skb;
}

}  // namespace

void ipv6_queue_local_error(sock* sk, int error, const ipv6_flow* fl, u32 info)
{
    if (!ipv6_sock_of(sk)->error_queue_on)
        return;
    skbuff* skb = local_report_packet(fl);
    if (!skb)
        return;
    sock_exterr* serr = skb_exterr(skb);
    memset(serr, 0, sizeof(*serr));
    serr->header_iif = -1;
    serr->ee.err_errno = unsigned(error);
    serr->ee.err_origin = EXTERR_ORIGIN_LOCAL;
    serr->ee.err_info = info;
    serr->addr_offset = u16(offsetof(ipv6_hdr, daddr));
    serr->port = fl->dport;
    (void)skb_pull(skb, IPV6_HDR_LEN);
    skb_reset_transport_header(skb);
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

void ipv6_notify_local_path_mtu(sock* sk, const ipv6_flow* fl, u32 mtu)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (!(np->recv_option_flags & RXOPT_PATHMTU))
        return;
    skbuff* skb = local_report_packet(fl);
    if (!skb)
        return;
    auto* rep = reinterpret_cast<ip6_mtu_report*>(skb->control);
    static_assert(sizeof(ip6_mtu_report) <= sizeof(skbuff::control));
    memset(rep, 0, sizeof(*rep));
    rep->addr.sin6_family = AF_INET6;
    memcpy(&rep->addr.sin6_addr, fl->daddr, 16);
    rep->addr.sin6_scope_id = u32(fl->oif);
    rep->mtu = mtu;
    skbuff* old = xchg(&np->pending_pmtu, skb);
    kfree_skb(old);
}

int ipv6_read_path_mtu_report(sock* sk, msg_header* msg, int len, int* addr_len)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    skbuff* skb = xchg(&np->pending_pmtu, nullptr);
    if (!skb)
        return -EAGAIN;
    int copied = sock_copy_error_report(sk, skb, msg, len);
    if (copied < 0)
        return copied;
    ip6_mtu_report rep;
    memcpy(&rep, skb->control, sizeof(rep));
    if (msg->msg_name) {
        auto* sin = static_cast<sockaddr_in6*>(msg->msg_name);
        *sin = {};
        sin->sin6_family = AF_INET6;
        sin->sin6_addr = rep.addr.sin6_addr;
        sin->sin6_scope_id = rep.addr.sin6_scope_id;
        *addr_len = int(sizeof(*sin));
    }
    (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_PATHMTU, sizeof(rep), &rep);
    kfree_skb(skb);
    return copied;
}

int ipv6_recv_error(sock* sk, msg_header* msg, int len, int* addr_len)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    int copied;
    skbuff* skb = sock_read_err_skb(sk, msg, len, &copied);
    if (!skb)
        return copied;
    sock_exterr* serr = skb_exterr(skb);
    const bool ipv6_packet = skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6);
    const u8 origin = serr->ee.err_origin;
    const u8* nh = skb_network_header(skb);
    if (msg->msg_name && (origin == EXTERR_ORIGIN_LOCAL || origin == EXTERR_ORIGIN_ICMP ||
                          origin == EXTERR_ORIGIN_ICMP6 || serr->port)) {
        auto* sin = static_cast<sockaddr_in6*>(msg->msg_name);
        *sin = {};
        sin->sin6_family = AF_INET6;
        sin->sin6_port = serr->port;
        const u8* at = nh + serr->addr_offset;
        if (ipv6_packet) {
            // The reported address lies in the entry's own bytes; one past them reports none.
            if (at + 16 <= skb->tail) {
                memcpy(&sin->sin6_addr, at, 16);
                if (np->caller_flowinfo && at - 24 >= nh)
                    memcpy(&sin->sin6_flowinfo, at - 24, 4),
                        sin->sin6_flowinfo &= cpu_to_be32(IPV6_FLOWINFO_MASK);
                if (ipv6_addr_needs_scope_id(&sin->sin6_addr))
                    sin->sin6_scope_id = u32(serr->header_iif);
            }
        } else if (at + 4 <= skb->tail) {
            u32 v4;
            memcpy(&v4, at, 4);
            ipv6_addr_set_v4mapped(v4, &sin->sin6_addr);
        }
        *addr_len = int(sizeof(*sin));
    }
    struct {
        sock_error_info ee;
        sockaddr_in6 offender;
    } errhdr;
    static_assert(sizeof(errhdr) == 44);
    errhdr.ee = serr->ee;
    errhdr.offender = {};
    if (origin == EXTERR_ORIGIN_ICMP || origin == EXTERR_ORIGIN_ICMP6 ||
        (origin != EXTERR_ORIGIN_LOCAL && serr->header_iif > 0)) {
        errhdr.offender.sin6_family = AF_INET6;
        if (ipv6_packet) {
            errhdr.offender.sin6_addr = ipv6_hdr_of(skb)->saddr;
            if (ipv6_addr_needs_scope_id(&errhdr.offender.sin6_addr))
                errhdr.offender.sin6_scope_id = u32(serr->header_iif);
            if (np->recv_option_flags)
                ip6_datagram_recv_ctl(sk, msg, skb);
        } else {
            ipv6_addr_set_v4mapped(ip_hdr(skb)->saddr, &errhdr.offender.sin6_addr);
            if (inet_sk(sk)->recv_cmsg_mask)
                ip_cmsg_recv_offset(msg, sk, skb, 0, 0);
        }
    }
    (void)put_cmsg(msg, IPPROTO_IPV6, IPV6_ERRQUEUE, sizeof(errhdr), &errhdr);
    msg->msg_flags |= MSG_ERRQUEUE;
    consume_skb(skb);
    return copied;
}

// ---- the cached route and /proc ----

void ip6_datagram_release_cb(sock* sk)
{
    const in6_addr* daddr = v6(sk->sk_v6_daddr);
    if (ipv6_addr_any(daddr) || ipv6_addr_v4mapped(daddr))
        return;
    if (!__sk_dst_check(sk, ipv6_sock_of(sk)->route_cookie))
        (void)ip6_datagram_route_update(sk, false);
}

void ip6_dgram_proc_line(seq_file* seq, sock* sk, u16 srcp, u16 destp, int rqueue, int bucket)
{
    u32 src[4], dest[4];
    memcpy(src, sk->sk_v6_rcv_saddr, 16);
    memcpy(dest, sk->sk_v6_daddr, 16);
    seq_printf(seq, "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n",
               bucket, src[0], src[1], src[2], src[3], unsigned(srcp), dest[0], dest[1], dest[2], dest[3],
               unsigned(destp), unsigned(sk->sk_state), unsigned(sk_wmem_alloc_get(sk)), unsigned(rqueue), 0, 0UL, 0,
               from_kuid_munged(raw_seq_reader_ns(seq), sock_i_uid(sk)), 0, sock_i_ino(sk),
               int(refcount_read(&sk->sk_refcnt)), static_cast<void*>(sk), unsigned(atomic_read(&sk->sk_drops)));
}

}  // namespace varnu
