// Ping sockets over IPv6 (SOCK_DGRAM, protocol 58): the send of an echo request, the record
// the family's switch gives such sockets, the IPv6 operations the shared ping code reaches
// through `pingv6_ops`, and /proc/net/icmp6. Identifiers, the permission by group range,
// replies and reading are the ping code's (net/ipv4/ping.cpp).
#include <net/udp6.h>

#include <net/addrconf.h>
#include <net/dst.h>
#include <net/icmpv6.h>
#include <net/inet_sock.h>
#include <net/ip6_output.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/ping.h>
#include <net/rawv6.h>
#include <net/sock.h>
#include <net/tcp_states.h>
#include <uapi/varnu/icmpv6.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/net.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned ECHO_HDR_LEN = 8;
constexpr unsigned MSG_PROBE_FLAG = 0x10;

const in6_addr* v6(const u8* a) { return reinterpret_cast<const in6_addr*>(a); }

// What ping_getfrag expects at its source: the header, the message, the running sum.
struct ping6_send_context {
    u8 icmph[ECHO_HDR_LEN];
    msg_header* msg;
    int family;
    u32 wcheck;
};

}  // namespace

int ping6_send_message(sock* sk, msg_header* msg, size_t len)
{
    ipv6_sock_info* np = ipv6_sock_of(sk);
    net_namespace* net = sock_net(sk);
    u8 user_icmph[ECHO_HDR_LEN];
    int err = ping_common_sendmsg(AF_INET6, msg, len, user_icmph, sizeof(user_icmph));
    if (err)
        return err;

    const in6_addr* daddr;
    int oif = 0;
    if (msg->msg_name) {
        const auto* u = static_cast<const sockaddr_in6*>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(sockaddr_in6)))
            return -EINVAL;
        if (u->sin6_family != AF_INET6)
            return -EAFNOSUPPORT;
        daddr = &u->sin6_addr;
        if (u->sin6_scope_id && ipv6_addr_needs_scope_id(daddr))
            oif = int(u->sin6_scope_id);
    } else {
        if (sk->sk_state != TCP_ESTABLISHED)
            return -EDESTADDRREQ;
        daddr = v6(sk->sk_v6_daddr);
    }
    if (!oif)
        oif = sk->sk_bound_dev_if;
    if (!oif)
        oif = np->sticky_out_ifindex;
    if (!oif)
        oif = ipv6_addr_is_multicast(daddr) ? np->multicast_out_ifindex : np->unicast_out_ifindex;
    if ((!oif && ipv6_addr_needs_scope_id(daddr)) || ipv6_addr_v4mapped(daddr) ||
        (oif && sk->sk_bound_dev_if && oif != sk->sk_bound_dev_if))
        return -EINVAL;

    ipv6_flow fl{};
    fl.protocol = IPPROTO_ICMPV6;
    memcpy(fl.saddr, &np->src_addr, 16);
    memcpy(fl.daddr, daddr, 16);
    fl.oif = oif;
    fl.mark = sk->sk_mark;
    fl.uid = sk->sk_uid;
    icmpv6_flow_set_type(&fl, user_icmph[0], user_icmph[1]);
    ipv6_tx_params params;
    ipv6_tx_params_init(&params, sk);
    params.traffic_class = np->send_traffic_class;
    params.dont_frag = s8(np->no_local_frag);
    fl.flowlabel = ip6_make_first_word(unsigned(params.traffic_class), 0) & cpu_to_be32(0x0fffffff);

    in6_addr final_dst = *daddr;
    dst* d = ip6_sk_dst_lookup_flow(sk, &fl, &final_dst, false);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    if (!fl.oif)
        fl.oif = ipv6_addr_is_multicast(v6(fl.daddr)) ? np->multicast_out_ifindex : np->unicast_out_ifindex;
    params.hop_limit = ipv6_addr_is_multicast(v6(fl.daddr)) ? np->multicast_hop_limit : np->unicast_hop_limit;
    if (params.hop_limit < 0)
        params.hop_limit = s16(ip6_dst_hoplimit(d));

    if ((msg->msg_flags & MSG_PROBE_FLAG) && !len) {
        dst_release(d);
        return 0;
    }
    ping6_send_context pfh{};
    pfh.icmph[0] = user_icmph[0];
    pfh.icmph[1] = user_icmph[1];
    memcpy(pfh.icmph + 4, &inet_sk(sk)->source_port, 2);
    memcpy(pfh.icmph + 6, user_icmph + 6, 2);  // the caller's sequence
    pfh.msg = msg;
    pfh.family = AF_INET6;

    lock_sock(sk);
    err = ip6_append_data(sk, ping_getfrag, &pfh, int(len), 0, &params, &fl, d, msg->msg_flags | MSG_DONTWAIT);
    if (err) {
        inet6_dev* idev = d->netdev ? in6_dev_of(d->netdev) : nullptr;
        icmp6_count(net, idev, ICMP6_CNT_OUT_ERRORS);
        ip6_flush_pending_frames(sk);
    } else if (!skb_list_empty(&sk->sk_write_queue)) {
        // The echo header with the checksum over the pseudo-header, header and data.
        skbuff* first = sk->sk_write_queue.next;
        u32 sum = csum_partial(pfh.icmph, ECHO_HDR_LEN, pfh.wcheck);
        u16 check = csum_ipv6_magic(v6(fl.saddr), v6(fl.daddr), u32(len), IPPROTO_ICMPV6, sum);
        put_unaligned_be16(check, pfh.icmph + 2);
        memcpy(skb_transport_header(first), pfh.icmph, ECHO_HDR_LEN);
        first->hdr.ip_summed = CSUM_NONE;
        err = ip6_push_pending_frames(sk, &fl);
    }
    release_sock(sk);
    dst_release(d);
    return err ? err : int(len);
}

// ---- /proc/net/icmp6 ----

namespace {

void* ping6_seq_start(seq_file* seq, s64* pos) { return ping_seq_start(seq, pos, AF_INET6); }

int ping6_proc_show(seq_file* seq, void* v)
{
    if (v == PING_SEQ_HEADING) {
        seq_puts(seq, "  sl  local_address                         remote_address                        st tx_queue "
                      "rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n");
        return 0;
    }
    sock* sk = static_cast<sock*>(v);
    int bucket = ping_seq_bucket(seq);
    ip6_dgram_proc_line(seq, sk, be16_to_cpu(inet_sk(sk)->source_port), be16_to_cpu(sk->sk_dport),
                        int(sk_rmem_alloc_get(sk)), bucket);
    return 0;
}

const seq_operations ping6_seq_ops = {
    .start = ping6_seq_start,
    .stop = ping_seq_stop,
    .next = ping_seq_next,
    .show = ping6_proc_show,
};

int ping6_net_init(net_namespace* n)
{
    if (!n->proc_net)
        return 0;
    if (!proc_create_net_data("icmp6", 0444, n->proc_net, &ping6_seq_ops, ping_seq_private_size(), nullptr))
        return -ENOMEM;
    return 0;
}

void ping6_net_exit(net_namespace* n)
{
    if (n->proc_net)
        remove_proc_entry("icmp6", n->proc_net);
}

pernet_ops ping6_net_ops = {
    .init = ping6_net_init,
    .exit = ping6_net_exit,
};

}  // namespace

proto pingv6_prot = {
    .close = ping_close,
    .connect = ip6_datagram_connect_v6_only,
    .disconnect = __udp_disconnect,
    .init = ping_init_sock,
    .setsockopt = ipv6_setsockopt,
    .getsockopt = ipv6_getsockopt,
    .sendmsg = ping6_send_message,
    .recvmsg = ping_recvmsg,
    .bind = ping_bind,
    .backlog_rcv = ping_queue_rcv_skb,
    .hash = ping_hash,
    .unhash = ping_unhash,
    .get_port = ping_get_port,
    .obj_size = sizeof(raw6_sock),
    .ipv6_state_offset = offsetof(raw6_sock, ipv6),
    .name = "PINGv6",
};
EXPORT_SYMBOL(pingv6_prot);

namespace {

// The family's datagram calls, with the poll of a plain datagram queue (ping sockets have no
// UDP reader queue).
const socket_ops pingv6_socket_ops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet6_bind,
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

inet_sw_entry pingv6_protosw = {
    .list = {},
    .type = SOCK_DGRAM,
    .protocol = IPPROTO_ICMPV6,
    .prot = &pingv6_prot,
    .ops = &pingv6_socket_ops,
    .flags = 0,
};

int chk_addr(net_namespace* net, const in6_addr* addr, const net_device* dev, int strict)
{
    return ipv6_chk_addr(net, addr, dev, strict);
}

}  // namespace

void ping6_unregister() { pingv6_ops_reset(); }

int pingv6_init()
{
    int err = proto_register(&pingv6_prot, 1);
    if (err)
        return err;
    pingv6_ops.ipv6_recv_error = ipv6_recv_error;
    pingv6_ops.recv_common_cmsgs = ip6_recv_common_cmsgs;
    pingv6_ops.recv_specific_cmsgs = ip6_recv_specific_cmsgs;
    pingv6_ops.icmpv6_err_convert = icmpv6_err_convert;
    pingv6_ops.ipv6_icmp_error = ipv6_queue_icmp_error;
    pingv6_ops.ipv6_chk_addr = chk_addr;
    err = inet6_register_protosw(&pingv6_protosw);
    if (err)
        goto out_ops;
    err = register_pernet_subsys(&ping6_net_ops);
    if (err)
        goto out_sw;
    return 0;
out_sw:
    inet6_unregister_protosw(&pingv6_protosw);
out_ops:
    ping6_unregister();
    proto_unregister(&pingv6_prot);
    return err;
}

void pingv6_exit()
{
    unregister_pernet_subsys(&ping6_net_ops);
    inet6_unregister_protosw(&pingv6_protosw);
    ping6_unregister();
    proto_unregister(&pingv6_prot);
}

}  // namespace varnu
