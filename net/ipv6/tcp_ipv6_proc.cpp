// TCPv6 at the socket layer and in each namespace: the stream operations table and switch
// entry, the next-header-6 record, the namespace's control socket, the purge of IPv6
// TIME-WAIT sockets and /proc/net/tcp6, and the start-up that registers them.
#include <net/tcp6.h>

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_net_state.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <uapi/varnu/in.h>
#include <uapi/varnu/in6.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/net.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/socket.h>
#include <varnu/time.h>
#include <varnu/string.h>
#include <varnu/uidgid.h>
#include <varnu/user_namespace.h>

#include "../ipv4/af_inet_internal.h"
#include "../ipv4/tcp_ipv4_internal.h"

namespace varnu {

namespace {

// Connects TCPv6 to the socket layer, the IPv6 input path and each network namespace. tcpv6_init
// installs the next-header record, then the stream switch entry, then the namespace hooks, and
// tcpv6_exit removes them in reverse; the protocol record goes through tcpv6_proto_register, which
// tcpv6_init does not call. The hooks create and release the /proc/net/tcp6 entry and the control
// socket that tcp6_send_reply answers from. A read of the entry walks the sockets with the tcp_seq
// functions and passes each to tcp6_proc_show, which picks the row format from the socket's state.
void print_addr(seq_file* m, const u8* a, u16 port)
{
    // The address prints as four 32-bit words in host order, so the digits depend on the machine:
    // on a little-endian one the loopback address ends in 01000000. The port must already be in
    // host order; 80 prints as 0050.
    u32 w[4];
    memcpy(w, a, 16);
    seq_printf(m, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], unsigned(port));
}

unsigned slot_of(seq_file* m) { return static_cast<tcp_iter_state*>(m->private_)->num; }

// The socket must have the full TCP layout. tcp6_proc_show rules out the two smaller kinds first,
// because tcp_sk and inet_csk read beyond the fields those share with it.
void show_full6(seq_file* m, sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_proc_full_row r = tcp_proc_full_row_of(sk);
    seq_printf(m, "%4d: ", int(slot_of(m)));
    print_addr(m, sk->sk_v6_rcv_saddr, sk->sk_num);
    seq_puts(m, " ");
    print_addr(m, sk->sk_v6_daddr, be16_to_cpu(sk->sk_dport));
    // The first queue figure is the distance from the oldest unacknowledged byte to the end of the
    // written data, so it covers data in flight as well as data not yet sent. Unsigned subtraction
    // keeps it right when sequence numbers wrap.
    seq_printf(m, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d\n", unsigned(sk->sk_state),
               tp->snd_write_end - tp->snd_unacked, unsigned(r.rx_queue), unsigned(r.timer_active), r.when,
               unsigned(icsk->retransmit_count), from_kuid_munged(tcp_seq_user_ns(m), sock_i_uid(sk)),
               int(icsk->probes_out_count), sock_i_ino(sk), int(refcount_read(&sk->sk_refcnt)),
               static_cast<const void*>(sk), jiffies_to_clock_t(icsk->rto_jiffies),
               jiffies_to_clock_t(icsk->ack_ato), r.ack_bits, tp->cong_window, r.last);
}

// A request has no queues or owner of its own: both queue columns are 0 and the uid is the
// listener's. Its state is shown as SYN_RECV, not as the internal NEW_SYN_RECV, and the time
// column counts down to the SYN-ACK timer.
void show_request6(seq_file* m, const request_sock* req)
{
    seq_printf(m, "%4d: ", int(slot_of(m)));
    print_addr(m, req->common.sk_v6_rcv_saddr, req->common.sk_num);
    seq_puts(m, " ");
    print_addr(m, req->common.sk_v6_daddr, be16_to_cpu(req->common.sk_dport));
    seq_printf(m, " %02X %08X:%08X %02X:%08lX %08X %5u %8d %d %d %pK\n", unsigned(TCP_ST_SYN_RECV), 0u, 0u, 1u,
               tcp_seq_ticks_until(req->synack_timer.expires), unsigned(req->req_timeouts),
               from_kuid_munged(tcp_seq_user_ns(m), sock_i_uid(req->common.rsk_listener)), 0, 0, 0,
               static_cast<const void*>(req));
}

// The state column comes from tw_substate, since sk_state is TIME_WAIT for whatever reaches this
// function. The uid and inode columns are fixed at 0.
void show_timewait6(seq_file* m, const inet_timewait_sock* tw)
{
    seq_printf(m, "%4d: ", int(slot_of(m)));
    print_addr(m, tw->common.sk_v6_rcv_saddr, tw->common.sk_num);
    seq_puts(m, " ");
    print_addr(m, tw->common.sk_v6_daddr, be16_to_cpu(tw->common.sk_dport));
    seq_printf(m, " %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK\n", unsigned(tw->tw_substate), 0u, 0u, 3u,
               tcp_seq_ticks_until(tw->tw_timer.expires), 0u, 0, 0, 0, int(refcount_read(&tw->common.sk_refcnt)),
               static_cast<const void*>(tw));
}

int tcp6_proc_show(seq_file* m, void* v)
{
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "  sl  local_address                         remote_address                        st tx_queue "
                    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n");
        return 0;
    }
    sock* sk = static_cast<sock*>(v);
    // sk_state lies in the part that all three kinds of socket share, so it can be read before the
    // kind is known. The cast has to follow from it.
    if (sk->sk_state == TCP_ST_TIME_WAIT)
        show_timewait6(m, inet_twsk(sk));
    else if (sk->sk_state == TCP_ST_NEW_SYN_RECV)
        show_request6(m, inet_reqsk(sk));
    else
        show_full6(m, sk);
    return 0;
}

// ---- namespaces ----

int tcp6_net_init(net_namespace* net)
{
    int err = tcp6_ctl_sock_create(net);
    if (err)
        return err;
    // A namespace without a proc directory still counts as set up. If the entry cannot be made,
    // the control socket is released here, so a failed init leaves nothing behind.
    if (net->proc_net &&
        !proc_create_net_data("tcp6", 0444, net->proc_net, &tcp6_seq_ops, sizeof(tcp_iter_state), nullptr)) {
        tcp6_ctl_sock_release(net);
        return -ENOMEM;
    }
    return 0;
}

void tcp6_net_exit(net_namespace* net)
{
    if (net->proc_net)
        remove_proc_entry("tcp6", net->proc_net);
    tcp6_ctl_sock_release(net);
}

// The list of namespaces is ignored because the purge goes by address family over the one hash
// table.
void tcp6_net_exit_batch(list_head*) { inet_twsk_purge(&tcp_hashinfo, AF_INET6); }

pernet_ops tcp6_net_ops = {
    .init = tcp6_net_init,
    .exit = tcp6_net_exit,
    .exit_batch = tcp6_net_exit_batch,
};

// Adapts the untyped arguments of the operations table: desc must point to a read_descriptor and
// actor must be a tcp_read_actor, as the casts cannot verify either.
int stream_read_sock6(sock* sk, void* desc, void* actor)
{
    return tcp_read_sock(sk, static_cast<read_descriptor*>(desc), reinterpret_cast<tcp_read_actor>(actor));
}

}  // namespace

const socket_ops ipv6_stream_ops = {
    .family = AF_INET6,
    .release = inet6_release,
    .bind = inet6_bind,
    .connect = inet_stream_connect,
    .socketpair = sock_no_socketpair,
    .accept = inet_accept,
    .getname = inet6_getname,
    .poll = tcp_poll,
    .ioctl = inet6_ioctl,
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
    .read_sock = stream_read_sock6,
    .sendpage_locked = tcp_sendpage_locked,
    .sendmsg_locked = tcp_sendmsg_locked,
    .set_rcvlowat = tcp_set_rcvlowat,
};

namespace {


inet_sw_entry tcpv6_protosw = {
    .list = {}, .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &tcpv6_prot, .ops = &ipv6_stream_ops,
    .flags = PROTOSW_PERMANENT | PROTOSW_CONNECTION,
};

const inet6_protocol tcpv6_protocol = {
    .early_demux_cur = tcp6_early_lookup,
    .early_demux_own = tcp6_early_lookup,
    .rcv_handler = tcp6_input,
    .icmp_err_handler = tcp6_icmp_error,
    .flags = INET6_PROTO_SKIP_POLICY | INET6_PROTO_TERMINAL,
};

}  // namespace

const seq_operations tcp6_seq_ops = {
    .start = tcp_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp6_proc_show,
};

// On success the socket sits in net->ipv6.tcp_ctl_sk. While that slot is null, tcp6_send_reply
// returns without sending anything.
int tcp6_ctl_sock_create(net_namespace* net)
{
    int err = inet_ctl_sock_create(&net->ipv6.tcp_ctl_sk, AF_INET6, SOCK_RAW, IPPROTO_TCP, net);
    if (err)
        return err;
    return 0;
}

void tcp6_ctl_sock_release(net_namespace* net)
{
    // The slot is cleared before the socket is released, so a reply that looks afterwards finds
    // null, and a second release does nothing.
    if (sock* ctl = net->ipv6.tcp_ctl_sk) {
        net->ipv6.tcp_ctl_sk = nullptr;
        sock_release(ctl->sk_socket);
    }
}

void tcp6_timewait_purge(net_namespace*) { inet_twsk_purge(&tcp_hashinfo, AF_INET6); }

int tcpv6_proto_register() { return proto_register(&tcpv6_prot, 1); }

void tcpv6_proto_unregister() { proto_unregister(&tcpv6_prot); }

int tcpv6_init()
{
    int err = inet6_add_protocol(&tcpv6_protocol, IPPROTO_TCP);
    if (err)
        return err;
    err = inet6_register_protosw(&tcpv6_protosw);
    if (err)
        goto out_protocol;
    // Comes last because registering also runs tcp6_net_init for the namespaces that already
    // exist.
    err = register_pernet_subsys(&tcp6_net_ops);
    if (err)
        goto out_protosw;
    return 0;

// The labels fall through: when the namespace hooks fail, the switch entry and then the protocol
// record are undone; when the switch entry fails, just the record is.
out_protosw:
    inet6_unregister_protosw(&tcpv6_protosw);
out_protocol:
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
    return err;
}

void tcpv6_exit()
{
    unregister_pernet_subsys(&tcp6_net_ops);
    inet6_unregister_protosw(&tcpv6_protosw);
    inet6_del_protocol(&tcpv6_protocol, IPPROTO_TCP);
}

}  // namespace varnu
