// Raw IPv6 sockets: every locally delivered packet of a socket's protocol reaches it from its
// upper-layer header on, ICMPv6 errors quoting that protocol reach it as socket errors, and it
// sends datagrams of its protocol, or whole packets with the header-included option.
//
// Sockets hash by protocol number (held in sk_num) into a table of their own, with IPv4 raw's
// hash, unhash and /proc listing. Delivery runs in the receive softirq and only reads the
// buckets; the table's lock is taken with bottom halves off by writers.
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/if_inet6.h>
#include <net/inet_sock.h>
#include <net/ip6_output.h>
#include <net/ip_datagram.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/ipv6_exthdrs.h>
#include <net/ip6mr.h>
#include <net/ipv6_sock.h>
#include <net/mld.h>
#include <net/net_namespace.h>
#include <net/nf_conntrack.h>
#include <net/raw.h>
#include <net/rawv6.h>
#include <net/scm.h>
#include <net/sock.h>
#include <net/xfrm_io.h>
#include <net/udp.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/if_ether.h>
#include <varnu/iov_iter.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/net.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Keyed by protocol number modulo the table size, so one bucket can hold sockets of different
// protocols and namespaces; __raw_v6_lookup sorts them out. raw6_init sets up lock and buckets
// before anything can hash a socket.
raw_hashinfo raw_v6_hashinfo;

// ---- the IPv6 state of a socket ----

void ipv6_sock_info_init(sock* sk)
{
    // Where the protocol's object holds it: its end less the record would miss by the
    // object's tail padding, which differs between the 32- and 64-bit layouts.
    auto* np = reinterpret_cast<ipv6_sock_info*>(reinterpret_cast<u8*>(sk) + sk->sk_prot->ipv6_state_offset);
    // The fields not set below rely on this: a zero source address or interface index means "not
    // chosen" to raw6_send_message, and a zero traffic class adds nothing to the flow word.
    memset(np, 0, sizeof(*np));
    inet_sk(sk)->ipv6_state = np;
    net_namespace* n = sock_net(sk);
    // -1 stands for unset: raw6_send_message then takes the route's hop limit. Multicast starts
    // with a real value, 1, and so does not get that far.
    np->unicast_hop_limit = -1;
    np->multicast_hop_limit = 1;
    np->multicast_loopback = 1;
    np->pmtu_mode = 1;
    np->mc.multicast_all_groups = true;
    np->reflect_flowlabel = n->ipv6.sysctl.flowlabel_reflect & 1;
    sk->sk_ipv6only = n->ipv6.sysctl.bindv6only ? 1 : 0;
}

namespace {

constexpr int SOL_ICMPV6_LEVEL = IPPROTO_ICMPV6;
constexpr int SOL_RAW_LEVEL = 255;
constexpr int SOL_IPV6_LEVEL = 41;
constexpr int OPT_IPV6_CHECKSUM = 7;
constexpr int OPT_IPV6_HDRINCL = 36;
// A send with this flag looks up the route and, with the header included, checks the length, but
// queues nothing. raw6_send_message still returns the full length.
constexpr unsigned MSG_PROBE_FLAG = 0x10;

// The device's link-layer head room, rounded as the output path rounds it.
unsigned link_reserve(const net_device* dev) { return ((dev->hard_header_len + dev->extra_headroom) & ~15u) + 16; }

// Maps a null link to a null socket, which is what ends the bucket walks.
sock* sk_of(hlist_link* n) { return n ? container_of(n, &sock::sk_node) : nullptr; }

// Sockets and flows keep addresses as plain byte arrays; this views one as an in6_addr without
// copying.
const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }

// The checksum over the pseudo-header and the packet from its transport header, when the
// socket wants it checked.
bool raw6_csum_bad(sock* sk, skbuff* skb)
{
    // Already verified, or marked as needing no check: the packet's bytes are not summed again.
    if (skb_csum_unnecessary(skb) || skb->hdr.csum_valid)
        return false;
    return __skb_checksum_complete(skb) != 0;
}

// Takes over the skb: it is queued or freed here, with 1 returned for a drop. Also the protocol's
// backlog receiver.
int raw6_queue_rcv(sock* sk, skbuff* skb)
{
    // An attached filter forces the check even if the socket itself asked for none, so that it
    // does not run on damaged data. Otherwise a packet not yet verified is queued and checked when
    // it is read.
    if ((raw6_sk(sk)->checksum || sk->sk_filter) && raw6_csum_bad(sk, skb)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    // The packet may wait long for its reader, who has no use for the route; keeping the reference
    // would pin the route meanwhile.
    skb_dst_drop(skb);
    if (sock_queue_rcv_skb(sk, skb) < 0) {
        kfree_skb(skb);
        return 1;
    }
    return 0;
}


// ICMPv6 has its checksum at byte 2 of its header and Mobility Header at byte 4, so these two get
// checksums without asking. Sockets of other protocols turn them on with the checksum option.
int raw6_sock_setup(sock* sk)
{
    raw6_sock* rp = raw6_sk(sk);
    switch (sk->sk_num) {
    case IPPROTO_ICMPV6:
        rp->checksum = 1;
        rp->checksum_offset = 2;
        break;
    case IPPROTO_MH:
        rp->checksum = 1;
        rp->checksum_offset = 4;
        break;
    default:
        break;
    }
    return 0;
}

void raw6_sock_close(sock* sk, long)
{
    (void)ip6mr_control_sock_close(sk);  // -EACCES unless it was the routing daemon's
    inet6_destroy_sock(sk);
    ipv6_sock_mc_release(sk);  // takes the routing-netlink lock when there is a membership to drop
    sk_common_release(sk);
}

// Corked data goes with its cork: the cork holds the route (and through it the device) and
// a copy of the extension headers, which a purge of the queue alone would leave behind.
void raw6_sock_teardown(sock* sk)
{
    // raw6_send_datagram builds and sends the cork under this lock, so the flush has to hold it
    // too.
    lock_sock(sk);
    ip6_flush_pending_frames(sk);
    release_sock(sk);
}

// Binds the receive address, the source address or both, under the socket lock. The receive
// address is what __raw_v6_lookup compares; np->src_addr is the source raw6_send_message falls
// back to.
int raw6_bind_addr(sock* sk, sockaddr* uaddr, int addr_len)
{
    const sockaddr_in6* addr = reinterpret_cast<const sockaddr_in6*>(uaddr);
    ipv6_sock_info* np = ipv6_sock_of(sk);
    if (addr_len < SIN6_LEN_NO_SCOPE || addr->sin6_family != AF_INET6)
        return -EINVAL;
    u32 type = __ipv6_addr_type(&addr->sin6_addr);
    if (type == IPV6_ADDR_MAPPED)
        return -EADDRNOTAVAIL;
    lock_sock(sk);
    // The state test below and the missing interface further down both leave with this value.
    int err = -EINVAL;
    if (sk->sk_state != TCP_CLOSE)
        goto out;
    // The all-zero address needs neither device nor address check. Zero is the wildcard in
    // __raw_v6_lookup, and a zero source leaves the choice to the route lookup.
    if (ipv6_addr_any(&addr->sin6_addr)) {
        sk->sk_rcv_saddr = 0;
        inet_sk(sk)->saddr = 0;
        memset(sk->sk_v6_rcv_saddr, 0, sizeof(sk->sk_v6_rcv_saddr));
        np->src_addr = in6_addr{};
        err = 0;
        goto out;
    }
    {
        // Covers the device pointer found below until ipv6_chk_addr is done with it. Every exit
        // from this block has to unlock first.
        rcu_read_lock();
        // Such an address means nothing without its link. Binding fe80::1 with scope id 3 ties the
        // socket to interface 3; with no scope id and no earlier device binding it fails with
        // -EINVAL.
        if (type & IPV6_ADDR_LINKLOCAL || ipv6_addr_needs_scope_id(&addr->sin6_addr)) {
            if (addr_len >= int(sizeof(sockaddr_in6)) && addr->sin6_scope_id)
                sk->sk_bound_dev_if = int(addr->sin6_scope_id);
            if (!sk->sk_bound_dev_if) {
                rcu_read_unlock();
                goto out;
            }
        }
        net_device* dev = nullptr;
        if (sk->sk_bound_dev_if) {
            dev = dev_get_by_index_rcu(sock_net(sk), sk->sk_bound_dev_if);
            if (!dev) {
                err = -ENODEV;
                rcu_read_unlock();
                goto out;
            }
        }
        net_namespace* n = sock_net(sk);
        bool nonlocal = n->ipv6.sysctl.ip_nonlocal_bind ||
                        inet_test_flag(sk, inet_flag::free_bind | inet_flag::transparent_proxy);
        // A multicast group is not an address of an interface, so it is exempt, as are sockets or
        // namespaces that allow foreign addresses.
        if (!(type & IPV6_ADDR_MULTICAST) && !nonlocal && !ipv6_chk_addr(n, &addr->sin6_addr, dev, 0)) {
            err = -EADDRNOTAVAIL;
            rcu_read_unlock();
            goto out;
        }
        rcu_read_unlock();
    }
    // The IPv4 fields hold a loopback address no IPv4 packet carries.
    sk->sk_rcv_saddr = cpu_to_be32(0x7f000006);
    inet_sk(sk)->saddr = sk->sk_rcv_saddr;
    memcpy(sk->sk_v6_rcv_saddr, &addr->sin6_addr, 16);
    // A group can be received on but is no valid source, so the source keeps its former value.
    if (!(type & IPV6_ADDR_MULTICAST))
        np->src_addr = addr->sin6_addr;
    err = 0;
out:
    release_sock(sk);
    return err;
}

// Returns the number of bytes copied or a negative error. Error-queue reads and path MTU reports
// are served first; otherwise one packet is taken, verified if that is still due, and copied along
// with sender address and control data.
int raw6_receive_message(sock* sk, msg_header* msg, size_t len, int noblock, int flags, int* addr_len)
{
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (flags & MSG_ERRQUEUE)
        return ipv6_recv_error(sk, msg, int(len), addr_len);
    // -EAGAIN means that no report is waiting, and the read goes on with ordinary data. Any other
    // result, success included, is the answer.
    if (ipv6_sock_of(sk)->recv_option_flags & RXOPT_PATHMTU) {
        int err = ipv6_read_path_mtu_report(sk, msg, int(len), addr_len);
        if (err != -EAGAIN)
            return err;
    }
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, unsigned(flags), noblock, &err);
    if (!skb)
        return err;
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    // Three ways to copy: verified data is just copied; a truncated read sums first; a full read
    // sums while copying.
    if (skb_csum_unnecessary(skb) || skb->hdr.csum_valid) {
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    } else if (msg->msg_flags & MSG_TRUNC) {
        // Copying 200 bytes of a 1000-byte packet would leave 800 unsummed, so the whole packet is
        // verified before the partial copy.
        if (__skb_checksum_complete(skb))
            goto csum_bad;
        err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    } else {
        // -EINVAL is the checksum mismatch and drops the packet; any other error only ends this
        // read.
        err = skb_copy_and_csum_datagram_msg(skb, 0, msg);
        if (err == -EINVAL)
            goto csum_bad;
    }
    if (err)
        goto out;
    if (msg->msg_name) {
        sockaddr_in6* sin6 = static_cast<sockaddr_in6*>(msg->msg_name);
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        sin6->sin6_family = AF_INET6;
        // Raw sockets have no ports, and the protocol is not reported here. Each field is written,
        // so nothing stale reaches the caller.
        sin6->sin6_port = 0;
        sin6->sin6_flowinfo = 0;
        sin6->sin6_addr = h->saddr;
        // A link-local sender can be answered only through the link it came in on; for other
        // addresses the id is 0.
        sin6->sin6_scope_id = ipv6_addr_needs_scope_id(&h->saddr) ? u32(skb->hdr.iif) : 0;
        *addr_len = sizeof(*sin6);
    }
    sock_recv_ts_and_drops(msg, sk, skb);
    if (ipv6_sock_of(sk)->recv_option_flags)
        ip6_datagram_recv_ctl(sk, msg, skb);
    // With MSG_TRUNC asked for, the caller learns the real length: 1000 for that packet, though
    // 200 bytes were copied.
    if (flags & MSG_TRUNC)
        copied = skb->len;
out:
    skb_free_datagram(sk, skb);
    return err ? err : int(copied);
csum_bad:
    // The flags go along because a peeked packet is still on the queue and has to be taken off, or
    // the next read would meet it again.
    skb_kill_datagram(sk, skb, unsigned(flags));
    return (flags & MSG_DONTWAIT) ? -EAGAIN : -EHOSTUNREACH;
}

// ---- sending ----

// A header-included packet: the caller's data from the IPv6 header on, out through the route.
int raw6_send_with_header(sock* sk, msg_header* msg, size_t length, dst* d, unsigned flags)
{
    net_namespace* n = sock_net(sk);
    net_device* dev = d->netdev;
    unsigned mtu = dst_path_mtu(d);
    // The caller wrote the header, so nothing is fragmented here: with a path MTU of 1500, 1501
    // bytes are refused.
    if (length > mtu)
        return -EMSGSIZE;
    if (length < IPV6_HDR_LEN)
        return -EINVAL;
    if (flags & MSG_PROBE_FLAG)
        return 0;
    unsigned hlen = link_reserve(dev);
    unsigned tlen = dev->extra_tailroom;
    int err = 0;
    // Room for the link header in front, the device's tail room behind and 15 bytes of slack for
    // alignment.
    skbuff* skb = sock_alloc_send_skb(sk, length + hlen + tlen + 15, flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    skb_reserve_room(skb, hlen);
    skb->hdr.proto = cpu_to_be16(ETH_TYPE_IPV6);
    skb->hdr.priority = sk->sk_priority;
    skb->hdr.mark = sk->sk_mark;
    skb_put(skb, unsigned(length));
    skb_reset_network_header(skb);
    skb->hdr.ip_summed = CSUM_NONE;
    // The caller's headers are not parsed, so the transport header is put at the IPv6 header
    // itself.
    skb->hdr.trans_off = skb->hdr.net_off;
    if (!copy_from_iter_full(skb->data, length, &msg->msg_iter)) {
        kfree_skb(skb);
        return -EFAULT;
    }
    // The packet needs a reference of its own, since raw6_send_message releases the one it holds
    // after this call.
    dst_hold(d);
    skb->dst_ref = reinterpret_cast<unsigned long>(d);
    inet6_dev* idev = in6_dev_of(dev);
    // Counted before the hook: from there on the packet may be gone and its length must not be
    // read.
    ip6_count_packet_call(n, idev, IP_CNT_OUT_REQUESTS, IP_CNT_OUT_OCTETS, skb->len);
    // Only a verdict of 1 hands the packet back to be sent on; any other result means that it has
    // been dealt with.
    err = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, n, sk, skb, nullptr, dev, raw_dst_output_call);
    if (err == 1)
        err = raw_dst_output_call(n, sk, skb);
    // Positive results are the device queue's codes rather than errnos: 2 counts as sent, the
    // others become -ENOBUFS.
    if (err > 0)
        err = err == 2 ? 0 : -ENOBUFS;
    if (err) {
        ip6_count(n, idev, IP_CNT_OUT_DISCARDS);
        // A full queue is reported only to sockets that asked for extended errors; to the rest the
        // datagram looks sent. The discard has been counted either way.
        if (err == -ENOBUFS && !ipv6_sock_of(sk)->error_queue_on)
            err = 0;
    }
    return err;
}

// The cork sent. A socket with a checksum offset first gets, at that offset, the sum over
// everything corked (less whatever the caller left there) completed with the pseudo-header.
int raw6_push_pending(sock* sk, ipv6_flow* fl)
{
    raw6_sock* rp = raw6_sk(sk);
    if (!rp->checksum)
        return ip6_push_pending_frames(sk, fl);
    // Nothing corked, nothing to sum: success.
    if (skb_list_empty(&sk->sk_write_queue))
        return 0;
    unsigned total = unsigned(inet_sk(sk)->cork.base.queued_len);
    // The two-byte field must lie wholly inside the data: with 8 bytes offset 6 is the last that
    // fits and 7 fails. Testing for less than 2 first keeps the unsigned subtraction from
    // wrapping.
    if (total < 2 || rp->checksum_offset > total - 2) {
        ip6_flush_pending_frames(sk);
        return -EINVAL;
    }
    // Empties the cork into one packet, which this function then owns: every path below frees it
    // or sends it.
    skbuff* skb = ip6_build_pending(sk, fl);
    if (!skb)
        return 0;
    // The offset counts from the upper-layer header, behind any extension headers, so it is moved
    // to where that header lies in the packet.
    int at = skb_transport_offset(skb) + int(rp->checksum_offset);
    u8 field[2];
    if (skb_copy_bits(skb, at, field, 2)) {
        kfree_skb(skb);
        return -EINVAL;
    }
    // The running sum includes the two bytes the caller left in the field. Taking them out gives
    // the sum as if the field had been zero, so callers need not clear it.
    u32 sum = csum_sub(datagram_frag_chain_csum(skb, skb->hdr.csum), csum_partial(field, 2, 0));
    u16 c = csum_ipv6_magic(reinterpret_cast<const in6_addr*>(fl->saddr), reinterpret_cast<const in6_addr*>(fl->daddr),
                            total, fl->protocol, sum);
    // In UDP a zero field means "no checksum"; 0xffff is the same value in ones' complement
    // arithmetic.
    if (c == 0 && fl->protocol == IPPROTO_UDP)
        c = 0xffff;
    put_unaligned_be16(c, field);  // the sum is a number; the field holds it in network order
    (void)skb_store_bits(skb, at, field, 2);
    // The checksum is finished in software, so the device has nothing left to fill in.
    skb->hdr.ip_summed = CSUM_NONE;
    return ip6_send_datagram(skb);
}

// A datagram through the socket's cork, cut into fragments when it is longer than the path
// allows (unless path MTU discovery, or don't-fragment on a socket of the raw protocol,
// forbids it); without the more-data flag the cork goes out at once.
int raw6_send_datagram(sock* sk, msg_header* msg, size_t length, dst* d, ipv6_flow* fl, ipv6_tx_params* params,
                       unsigned flags)
{
    if (flags & MSG_PROBE_FLAG)
        return 0;
    // A failed append drops everything corked so far, not just this call's data, so that no
    // partial datagram is sent later.
    int err = ip6_append_data(sk, ip_generic_getfrag, msg, int(length), 0, params, fl, d, flags);
    if (err)
        ip6_flush_pending_frames(sk);
    else if (!(flags & MSG_MORE))
        err = raw6_push_pending(sk, fl);
    if (err == -ENOBUFS && !ipv6_sock_of(sk)->error_queue_on)
        err = 0;
    return err;
}

// Builds the flow from the address, the control messages and the socket's settings, in that order
// of preference, looks up the route, and sends either the caller's whole packet or a corked
// datagram. Returns the full length on success.
int raw6_send_message(sock* sk, msg_header* msg, size_t len)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    raw6_sock* rp = raw6_sk(sk);
    // The length is later passed on as an int, which a larger value would overflow.
    if (len > 0x7fffffffu)
        return -EMSGSIZE;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    ipv6_flow fl{};
    fl.oif = sk->sk_bound_dev_if;
    fl.mark = sk->sk_mark;
    fl.uid = sock_i_uid(sk);
    unsigned proto = sk->sk_num;
    in6_addr daddr{};
    if (msg->msg_name) {
        const sockaddr_in6* sin6 = static_cast<const sockaddr_in6*>(msg->msg_name);
        if (msg->msg_namelen < int(SIN6_LEN_NO_SCOPE))
            return -EINVAL;
        if (sin6->sin6_family && sin6->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        // The port field carries a protocol number here. Zero means the socket's own; any other
        // has to equal it, so an ICMPv6 socket takes 0 or 58.
        if (sin6->sin6_port) {
            proto = be16_to_cpu(sin6->sin6_port);
            if (proto != sk->sk_num)
                return -EINVAL;
        }
        if (proto > 255)
            return -EINVAL;
        daddr = sin6->sin6_addr;
        // The mask drops the four version bits and keeps traffic class and flow label.
        if (np->caller_flowinfo)
            fl.flowlabel = sin6->sin6_flowinfo & cpu_to_be32(0x0fffffff);
        if (msg->msg_namelen >= int(sizeof(sockaddr_in6)) && sin6->sin6_scope_id &&
            ipv6_addr_needs_scope_id(&daddr))
            fl.oif = int(sin6->sin6_scope_id);
    } else {
        // Without an address only a connected socket knows where to send.
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        memcpy(&daddr, sk->sk_v6_daddr, 16);
        fl.flowlabel = np->send_flowlabel;
    }
    fl.protocol = u8(proto);
    if (!fl.oif)
        fl.oif = np->sticky_out_ifindex;
    // The send's control messages: source, interface, flow word and per-send headers.
    ipv6_tx_params params;
    ipv6_tx_params_init(&params, sk);
    params.mark = sk->sk_mark;
    ipv6_ext_header_set per_send{};
    per_send.tot_len = int(sizeof(per_send));
    params.opt = &per_send;
    if (msg->msg_controllen) {
        // May set source, interface, mark, traffic class, hop limit and headers, so the socket's
        // defaults are filled in only after it. The sticky options are not held yet, and a plain
        // return leaks nothing.
        int err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl, &params);
        if (err)
            return err;
        fl.mark = params.mark;
    }
    if (ipv6_addr_any(&daddr))
        daddr.s6_addr[15] = 1;  // ::1
    memcpy(fl.daddr, &daddr, 16);
    // A source from the control messages wins, then the sticky one, then the bound one. If all are
    // zero the source stays open for the route lookup.
    if (ipv6_addr_any(v6(fl.saddr)))
        memcpy(fl.saddr, ipv6_addr_any(&np->sticky_src_addr) ? &np->src_addr : &np->sticky_src_addr, 16);
    bool hdrincl = inet_test_flag(sk, inet_flag::header_included);
    // The last resort for the interface, after scope id or device binding, sticky setting and
    // control messages have left it open.
    if (!fl.oif)
        fl.oif = ipv6_addr_is_multicast(&daddr) ? np->multicast_out_ifindex : np->unicast_out_ifindex;
    int tclass = params.traffic_class >= 0 ? params.traffic_class : np->send_traffic_class;
    // The traffic class sits above the 20 bits of the flow label: class 0xb8 adds 0x0b800000.
    fl.flowlabel |= cpu_to_be32(u32(tclass) << 20);
    ipv6_ext_header_set* sticky = nullptr;
    ipv6_ext_header_set* opt = nullptr;
    // Headers given with this send replace the sticky ones as a set; they are not merged. Only the
    // sticky set is reference counted, hence the separate pointer for the release below.
    if (per_send.opt_flen || per_send.opt_nflen)
        opt = &per_send;
    else
        opt = sticky = txopt_get(sk);
    dst* d = ip6_sk_dst_lookup_flow(sk, &fl, nullptr, false);
    if (IS_ERR(d)) {
        txopt_put(sticky);
        return int(PTR_ERR(d));
    }
    int err;
    // This path uses neither cork nor extension headers, so it runs without the socket lock.
    if (hdrincl) {
        err = raw6_send_with_header(sk, msg, len, d, msg->msg_flags);
    } else {
        params.traffic_class = s16(tclass);
        params.opt = opt;
        // First the control message's value, then the socket's for unicast or multicast, and, if
        // that is still -1, the route's.
        if (params.hop_limit < 0)
            params.hop_limit = s16(ipv6_addr_is_multicast(&daddr) ? np->multicast_hop_limit : np->unicast_hop_limit);
        if (params.hop_limit < 0)
            params.hop_limit = s16(ip6_dst_hoplimit(d));
        // The cork belongs to the socket; the lock keeps two senders from mixing their data in it.
        lock_sock(sk);
        err = raw6_send_datagram(sk, msg, len, d, &fl, &params, msg->msg_flags);
        release_sock(sk);
    }
    dst_release(d);
    txopt_put(sticky);
    (void)rp;
    return err < 0 ? err : int(len);
}

// ---- options ----

int raw6_filter_option(sock* sk, int optname, char __user* optval, int __user* optlen, unsigned setlen, bool set)
{
    // The type filter exists for ICMPv6 sockets only; on others both setting and reading it fail.
    if (sk->sk_num != IPPROTO_ICMPV6)
        return -EOPNOTSUPP;
    if (optname != ICMP6_FILTER)
        return -ENOPROTOOPT;
    raw6_type_filter* f = &raw6_sk(sk)->filter;
    if (set) {
        // A longer buffer is cut to the filter's size; a shorter one replaces only the leading
        // bytes and leaves the remaining types as they were.
        unsigned n = setlen > sizeof(*f) ? sizeof(*f) : setlen;
        return user_copy_in(f, optval, n) ? -EFAULT : 0;
    }
    return raw_option_copy_out(optval, optlen, f, sizeof(*f));
}

int raw6_set_raw_option(sock* sk, int level, int optname, char __user* optval)
{
    raw6_sock* rp = raw6_sk(sk);
    int val;
    if (user_copy_in(&val, optval, sizeof(val)))
        return -EFAULT;
    switch (optname) {
    case OPT_IPV6_HDRINCL:
        if (sk->sk_type != SOCK_RAW)
            return -EINVAL;
        inet_set_flag(sk, inet_flag::header_included, val != 0);
        return 0;
    case OPT_IPV6_CHECKSUM:
        // The ICMPv6 checksum is mandatory and its place fixed, so the IPv6 level may not change
        // it.
        if (sk->sk_num == IPPROTO_ICMPV6 && level == SOL_IPV6_LEVEL)
            return -EINVAL;
        // The sum is made of 16-bit words, so the field has to start at an even offset: 2 passes,
        // 3 does not.
        if (val > 0 && (val & 1))
            return -EINVAL;
        // Any negative offset turns checksums off, both filling in on sending and the socket's own
        // check on receiving. Zero is a valid offset and turns them on.
        if (val < 0) {
            rp->checksum = 0;
        } else {
            rp->checksum = 1;
            rp->checksum_offset = u32(val);
        }
        return 0;
    default:
        return -ENOPROTOOPT;
    }
}

int raw6_get_raw_option(sock* sk, int optname, char __user* optval, int __user* optlen)
{
    raw6_sock* rp = raw6_sk(sk);
    int val;
    switch (optname) {
    case OPT_IPV6_HDRINCL:
        val = inet_test_flag(sk, inet_flag::header_included) ? 1 : 0;
        break;
    case OPT_IPV6_CHECKSUM:
        // -1 mirrors the value that turns checksums off, so what is read can be set again.
        val = rp->checksum ? int(rp->checksum_offset) : -1;
        break;
    default:
        return -ENOPROTOOPT;
    }
    return raw_option_copy_out(optval, optlen, &val, sizeof(val));
}

// Both raw options are taken at the raw level and at the IPv6 level; the set call still gets the
// level, as ICMPv6 sockets treat the two differently.
bool raw6_level_is_raw(int level, int optname)
{
    return level == SOL_RAW_LEVEL ||
           (level == SOL_IPV6_LEVEL && (optname == OPT_IPV6_CHECKSUM || optname == OPT_IPV6_HDRINCL));
}

// Every other level goes to the IPv6 option calls.
int raw6_set_option(sock* sk, int level, int optname, char __user* optval, unsigned optlen)
{
    if (level == SOL_ICMPV6_LEVEL)
        return raw6_filter_option(sk, optname, optval, nullptr, optlen, true);
    if (raw6_level_is_raw(level, optname))
        return raw6_set_raw_option(sk, level, optname, optval);
    return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

int raw6_get_option(sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    if (level == SOL_ICMPV6_LEVEL)
        return raw6_filter_option(sk, optname, optval, optlen, 0, false);
    if (raw6_level_is_raw(level, optname))
        return raw6_get_raw_option(sk, optname, optval, optlen);
    return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

// The queue queries and multicast routing's counters.
int raw6_io_control(sock* sk, int cmd, unsigned long arg)
{
    // -ENOIOCTLCMD means that the command is not multicast routing's, and only then is it tried as
    // a queue query.
    int err = ip6mr_counters_ioctl(sk, cmd, reinterpret_cast<void __user*>(arg));
    if (err != -ENOIOCTLCMD)
        return err;
    return raw_queue_ioctl(sk, cmd, arg);
}

// ---- /proc/net/raw6 ----

int raw6_seq_show(seq_file* seq, void* v)
{
    // The iterator yields this marker before the first socket; it is not a socket and must not be
    // cast to one.
    if (v == RAW_SEQ_HEADER) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    sock* sk = static_cast<sock*>(v);
    // Raw sockets have no ports: the protocol number stands in the local port's place and 0 in the
    // remote one's.
    ip6_dgram_proc_line(seq, sk, sk->sk_num, 0, sk_rmem_alloc_get(sk), raw_seq_bucket(seq));
    return 0;
}

const seq_operations raw6_seq_ops = {
    .start = raw_seq_start,
    .stop = raw_seq_stop,
    .next = raw_seq_next,
    .show = raw6_seq_show,
};

int raw6_net_init(net_namespace* n) { return raw_proc_net_init(n, "raw6", &raw6_seq_ops, &raw_v6_hashinfo); }

void raw6_net_exit(net_namespace* n) { raw_proc_net_exit(n, "raw6"); }

pernet_ops raw6_net_ops = {
    .init = raw6_net_init,
    .exit = raw6_net_exit,
};

// One entry for raw sockets of differing protocols; raw6_sock_setup tells them apart by sk_num.
inet_sw_entry rawv6_protosw = {
    .list = {}, .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &rawv6_prot, .ops = &inet6_raw_socket_ops,
    .flags = PROTOSW_REUSE,
};

}  // namespace

// A copy for `sk` (data at the transport header): its checksum state, then the queue.
int raw6_accept_copy(sock* sk, skbuff* skb)
{
    raw6_sock* rp = raw6_sk(sk);
    // Judged per socket, since the policy may differ between the sockets that get a copy.
    if (!xfrm_policy_check(sk, XFRM_POLICY_IN, skb, AF_INET6)) {
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    // A socket that wants no checksums must not lose packets to a bad one, so the copy is marked
    // as needing no check.
    if (!rp->checksum)
        skb->hdr.ip_summed = CSUM_UNNECESSARY;
    if (skb->hdr.ip_summed == CSUM_COMPLETE) {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        unsigned net_len = unsigned(skb->data - skb_network_header(skb));
        // The device summed from the IPv6 header on. The headers before the data are taken out
        // again, as the upper-layer checksum does not cover them.
        skb->hdr.csum = csum_add(skb->hdr.csum, ~csum_partial(skb_network_header(skb), net_len, 0));
        // Zero means that the sum with the pseudo-header comes out right. Otherwise the packet is
        // not dropped yet but left for the full check.
        if (!csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, u8(sk->sk_num), skb->hdr.csum))
            skb->hdr.ip_summed = CSUM_UNNECESSARY;
    }
    if (!skb_csum_unnecessary(skb)) {
        const ipv6_hdr* h = ipv6_hdr_of(skb);
        // The pseudo-header's share, kept as the starting value: the later check adds the packet's
        // bytes to it and needs no addresses.
        skb->hdr.csum = ~u32(csum_ipv6_magic(&h->saddr, &h->daddr, skb->len, u8(sk->sk_num), 0)) & 0xffff;
    }
    // Header-included sockets are checked at once, even where raw6_queue_rcv would leave it to the
    // reader.
    if (inet_test_flag(sk, inet_flag::header_included)) {
        if (raw6_csum_bad(sk, skb)) {
            atomic_inc(&sk->sk_drops);
            kfree_skb(skb);
            return 1;
        }
    }
    return raw6_queue_rcv(sk, skb);
}

bool raw6_icmp_filtered(sock* sk, const skbuff* skb)
{
    u8 head[4];
    // A message too short for the four-byte ICMPv6 header has no type to look up and counts as
    // filtered.
    if (skb_copy_bits(skb, 0, head, sizeof(head)))
        return true;
    // One bit for each of the 256 types, set to block. Type 135 is in word 135 >> 5 = 4, bit 135 &
    // 31 = 7. An all-zero filter passes everything.
    return raw6_sk(sk)->filter.data[head[0] >> 5] & (1u << (head[0] & 31));
}

// Returns the first match from sk onwards, sk included, or null. To go on, callers pass the
// successor of the last match, and they hold the table lock for the whole walk.
sock* __raw_v6_lookup(net_namespace* net, sock* sk, unsigned short num, const in6_addr* loc_addr,
                      const in6_addr* rmt_addr, int dif, int sdif)
{
    for (; sk; sk = sk_of(sk->sk_node.next)) {
        if (sock_net(sk) != net || sk->sk_num != num)
            continue;
        // A connected socket hears only its peer; an all-zero peer matches any sender.
        if (!ipv6_addr_any(v6(sk->sk_v6_daddr)) && memcmp(sk->sk_v6_daddr, rmt_addr, 16) != 0)
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif && sk->sk_bound_dev_if != sdif)
            continue;
        // Bound to an address: it has to be the packet's destination, or the destination is a
        // group whose source filter lets this sender through.
        if (!ipv6_addr_any(v6(sk->sk_v6_rcv_saddr))) {
            if (memcmp(sk->sk_v6_rcv_saddr, loc_addr, 16) == 0)
                return sk;
            if (ipv6_addr_is_multicast(loc_addr) && ipv6_sock_mc_filter_allows(sk, loc_addr, rmt_addr))
                return sk;
            continue;
        }
        // Not bound to an address, so protocol, peer and device were enough.
        return sk;
    }
    return nullptr;
}

// Apart from the test for an empty bucket, so that a packet no raw socket wants does not pay
// for the walk's register saves.
bool raw6_deliver_copies(skbuff* skb, int nexthdr, hlist_head* head)
{
    const ipv6_hdr* h = ipv6_hdr_of(skb);
    net_namespace* net = netdev_namespace(skb->dev);
    int dif = skb->hdr.iif;
    bool delivered = false;
    spin_lock(&raw_v6_hashinfo.lock);
    for (sock* sk = __raw_v6_lookup(net, sk_of(head->first), u16(nexthdr), &h->daddr, &h->saddr, dif, 0); sk;
         sk = __raw_v6_lookup(net, sk_of(sk->sk_node.next), u16(nexthdr), &h->daddr, &h->saddr, dif, 0)) {
        // Set before the filter and the clone: a packet for which a socket exists counts as
        // delivered even if no copy is queued.
        delivered = true;
        if (nexthdr == IPPROTO_ICMPV6 && raw6_icmp_filtered(sk, skb))
            continue;
        // Each socket gets its own clone, and the caller keeps the original. If memory is short
        // this socket misses the packet and the walk goes on.
        if (skbuff* clone = skb_clone(skb, GFP_ATOMIC)) {
            // Connection tracking state need not be held by a copy that waits in a socket's queue.
            nf_reset_ct(clone);
            raw6_accept_copy(sk, clone);
        }
    }
    spin_unlock(&raw_v6_hashinfo.lock);
    return delivered;
}

// The data starts at the quoted IPv6 header, that of a packet sent from here. inner_offset leads
// from there to its upper-layer header.
void raw6_deliver_icmp_error(skbuff* skb, int nexthdr, u8 type, u8 code, int inner_offset, u32 info)
{
    hlist_head* head = &raw_v6_hashinfo.ht[nexthdr & (RAW_HTABLE_SIZE - 1)];
    if (hlist_is_empty(head))
        return;
    const ipv6_hdr* quoted = reinterpret_cast<const ipv6_hdr*>(skb->data);
    net_namespace* net = netdev_namespace(skb->dev);
    int dif = skb->dev->ifindex;
    spin_lock(&raw_v6_hashinfo.lock);
    // Source and destination are swapped compared with delivery: the quoted packet's source is the
    // local address and its destination the peer.
    for (sock* sk = __raw_v6_lookup(net, sk_of(head->first), u16(nexthdr), &quoted->saddr, &quoted->daddr, dif, 0);
         sk; sk = __raw_v6_lookup(net, sk_of(sk->sk_node.next), u16(nexthdr), &quoted->saddr, &quoted->daddr, dif, 0)) {
        ipv6_sock_info* np = ipv6_sock_of(sk);
        // An unconnected socket hears of errors only if it turned on the error queue, since it
        // could not tell which of its destinations failed.
        if (!np->error_queue_on && sk->sk_state != TCP_ESTABLISHED)
            continue;
        int err;
        bool harderr = icmpv6_err_convert(type, code, &err) != 0;
        // The route's MTU is lowered even if the application is told nothing. The error counts as
        // hard only in mode 2; under the initial mode 1 only the error queue makes it visible.
        if (type == ICMP6_MSG_PKT_TOOBIG) {
            if (dst* d = READ_ONCE(sk->sk_dst_cache))
                ip6_route_update_pmtu(d, sk, skb, info, true);
            harderr = np->pmtu_mode == 2;
        }
        // A redirect changes the route and is no error to the application.
        if (type == ICMP6_MSG_REDIRECT) {
            ip6_sk_redirect(skb, sk);
            continue;
        }
        // The quoted packet from its upper-layer header on, or whole for header inclusion.
        if (np->error_queue_on) {
            u8* payload = skb->data + (inet_test_flag(sk, inet_flag::header_included) ? 0 : inner_offset);
            ipv6_queue_icmp_error(sk, skb, err, 0, info, payload);
        }
        // A soft error reaches just the sockets with an error queue; a hard one also wakes a
        // connected socket without it.
        if (np->error_queue_on || harderr) {
            sk->sk_err = err;
            sk->sk_error_report(sk);
        }
    }
    spin_unlock(&raw_v6_hashinfo.lock);
}

// The user copy window covers only the type filter, the one part of the object that
// raw6_filter_option copies directly. Another field copied that way would have to lie inside it.
proto rawv6_prot = {
    .close = raw6_sock_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .ioctl = raw6_io_control,
    .init = raw6_sock_setup,
    .destroy = raw6_sock_teardown,
    .setsockopt = raw6_set_option,
    .getsockopt = raw6_get_option,
    .sendmsg = raw6_send_message,
    .recvmsg = raw6_receive_message,
    .bind = raw6_bind_addr,
    .backlog_rcv = raw6_queue_rcv,
    .hash = raw_hash_sk,
    .unhash = raw_unhash_sk,
    .obj_size = sizeof(raw6_sock),
    .ipv6_state_offset = offsetof(raw6_sock, ipv6),
    .useroffset = offsetof(raw6_sock, filter),
    .usersize = sizeof(raw6_type_filter),
    .h = &raw_v6_hashinfo,
    .name = "RAWv6",
    .diag_destroy = raw_abort,
};

const socket_ops inet6_raw_socket_ops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet_bind,
    .connect = inet_dgram_connect,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = inet6_getname,
    .poll = datagram_poll,
    .ioctl = inet6_ioctl,
    .gettstamp = sock_gettstamp,
    .listen = sock_no_listen,
    .shutdown = inet_shutdown,
    .setsockopt = sock_common_setsockopt,
    .getsockopt = sock_common_getsockopt,
    .sendmsg = inet_sendmsg,
    .recvmsg = inet_recvmsg,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

int raw6_init()
{
    // Before any registration, because a socket can be created and hashed as soon as the protocol
    // is known.
    spin_lock_init(&raw_v6_hashinfo.lock);
    for (hlist_head& h : raw_v6_hashinfo.ht)
        hlist_init(&h);
    int err = proto_register(&rawv6_prot, 1);
    if (err)
        return err;
    // Only after the protocol itself is registered, since this entry lets sockets be created from
    // it.
    err = inet6_register_protosw(&rawv6_protosw);
    if (err) {
        proto_unregister(&rawv6_prot);
        return err;
    }
    err = register_pernet_subsys(&raw6_net_ops);
    // Each failure takes back the earlier steps in reverse order, so an error leaves nothing
    // registered.
    if (err) {
        inet6_unregister_protosw(&rawv6_protosw);
        proto_unregister(&rawv6_prot);
    }
    return err;
}

void raw6_exit()
{
    // The reverse of raw6_init: the /proc files go first, then the way to create sockets, and last
    // the protocol they are made from.
    unregister_pernet_subsys(&raw6_net_ops);
    inet6_unregister_protosw(&rawv6_protosw);
    proto_unregister(&rawv6_prot);
}

}  // namespace varnu
