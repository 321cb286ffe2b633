// TCP Fast Open: the server's cookie and its keys, the decision for an incoming SYN with the
// listener's queue limit, the child that takes the SYN's data before the handshake ends, and
// the client's side: whether a connect may carry data, deferred connect, and the pause of
// active Fast Open after a suspected middle-box black hole.
//
// Key contexts are read under RCU and never changed in place: an install publishes a new
// context and frees the old one, zeroed, after a grace period. The listener's Fast Open
// queue changes with bottom halves disabled (its lock takes no storage here).
#include <asm/tail_call.h>
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include "tcp_conn_internal.h"
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 FASTOPEN_COOKIE_SIZE = 8;
constexpr int FASTOPEN_BLACKHOLE_MAX_SHIFT = 6;
constexpr unsigned FASTOPEN_KEY_BYTES = 16;

void free_keys_rcu(rcu_head* head)
{
    kzfree(container_of(head, &tcp_fastopen_keys::rcu));
}

void keys_drop(tcp_fastopen_keys* ctx)
{
    if (ctx)
        call_rcu(&ctx->rcu, free_keys_rcu);
}

// Under the RCU read lock: the listener's own keys, else the namespace's.
const tcp_fastopen_keys* keys_of(const sock* sk)
{
    const tcp_fastopen_keys* ctx = rcu_dereference(inet_csk(sk)->accept_queue.fastopenq.ctx);
    if (!ctx)
        ctx = rcu_dereference(sock_net(sk)->ipv4.tcp_fastopen_ctx);
    return ctx;
}

bool cookie_equal(const tfo_cookie* a, const tfo_cookie* b)
{
    return a->cookie_len == s8(FASTOPEN_COOKIE_SIZE) && b->cookie_len == a->cookie_len &&
           memcmp(a->cookie_bytes, b->cookie_bytes, FASTOPEN_COOKIE_SIZE) == 0;
}

// 0: no match (or no keys); 1: the primary key; 2: the backup key. `valid` gets the cookie of
// the primary key either way, to be handed out when the client's is not it.
int cookie_check(const sock* sk, const request_sock* req, skbuff* syn, const tfo_cookie* orig, tfo_cookie* valid)
{
    int ret = 0;
    rcu_read_lock();
    const tcp_fastopen_keys* ctx = keys_of(sk);
    if (ctx && tcp_fastopen_cookie_make(req, syn, ctx, 0, valid)) {
        if (cookie_equal(orig, valid)) {
            ret = 1;
        } else if (ctx->key_count > 1) {
            tfo_cookie backup{};
            backup.cookie_len = -1;
            if (tcp_fastopen_cookie_make(req, syn, ctx, 1, &backup) && cookie_equal(orig, &backup))
                ret = 2;
        }
    }
    rcu_read_unlock();
    return ret;
}

// The primary-key cookie for a client that asked for one.
void cookie_generate(const sock* sk, const request_sock* req, skbuff* syn, tfo_cookie* foc)
{
    rcu_read_lock();
    const tcp_fastopen_keys* ctx = keys_of(sk);
    if (ctx)
        (void)tcp_fastopen_cookie_make(req, syn, ctx, 0, foc);
    rcu_read_unlock();
}

// Room in the listener's Fast Open queue. Full, the oldest request a reset left behind makes
// room once its hold is over.
bool queue_check(sock* sk)
{
    inet_fastopen_queue* fq = &inet_csk(sk)->accept_queue.fastopenq;
    int max_qlen = READ_ONCE(fq->max_qlen);
    if (max_qlen == 0)
        return false;
    if (fq->qlen < max_qlen)
        return true;
    local_bh_disable();
    request_sock* req1 = fq->rskq_rst_head;
    if (!req1 || time_after(req1->synack_timer.expires, jiffies)) {
        local_bh_enable();
        tcp_ext_count(sock_net(sk), TCPX_TCPFastOpenListenOverflow);
        return false;
    }
    fq->rskq_rst_head = req1->queue_next;
    if (!fq->rskq_rst_head)
        fq->rskq_rst_tail = nullptr;
    fq->qlen--;
    local_bh_enable();
    reqsk_put(req1);
    return true;
}

bool route_no_cookie(const dst* d) { return d && tcp_route_metric_get(d, tcp_route_metric::fastopen_no_cookie); }

bool server_no_cookie(const sock* sk, const dst* d)
{
    return (sock_net(sk)->ipv4.sysctl_tcp_fastopen & TFO_SERVER_COOKIELESS) || tcp_sk(sk)->fastopen_cookieless ||
           route_no_cookie(d);
}

void skb_route_drop(skbuff* skb)
{
    if (skb->dst_ref && !(skb->dst_ref & 1))
        dst_release(skb_dst(skb));
    skb->dst_ref = 0;
}

// The child of a Fast Open SYN, made before the handshake ends so that the SYN's data
// reaches the application at once.
sock* create_child(sock* sk, skbuff* skb, request_sock* req)
{
    bool own_req;
    sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
    if (!child)
        return nullptr;

    local_bh_disable();
    inet_csk(sk)->accept_queue.fastopenq.qlen++;
    local_bh_enable();
    tcp_sock* tp = tcp_sk(child);
    tp->fastopen_req_sock = req;
    req->fastopen_listener = true;
    tp->snd_window = be16_to_cpu(tcp_hdr(skb)->window);
    tp->peer_window_max = tp->snd_window;
    // The SYN-ACK is resent on the child's own timer, not on the request's.
    inet_connection_sock* icsk = inet_csk(child);
    icsk->pending_event = TCP_EVENT_RETRANS;
    icsk->event_due_jiffies = u32(jiffies + TCP_TIMEOUT_INIT);
    sk_reset_timer(child, &icsk->retransmit_timer, icsk->event_due_jiffies);
    // The child's and the accept list's.
    refcount_set(&req->common.sk_refcnt, 2);

    tcp_clock_refresh(child);
    tcp_transfer_start(child, TCP_SOCK_OPS_PASSIVE_ESTABLISHED);
    tp->rcv_next = TCP_SKB_CB(skb)->seq_start + 1;
    tcp_fastopen_take_syn_data(child, skb);
    req->req_rcv_next = tp->rcv_next;
    tp->rcv_wnd_base = tp->rcv_next;
    return child;
}

}  // namespace

bool tcp_fastopen_cookie_make(const request_sock* req, skbuff* syn, const tcp_fastopen_keys* ctx, int key_index,
                              tfo_cookie* foc)
{
    siphash_key_t key{{ctx->key[key_index][0], ctx->key[key_index][1]}};
    u64 hash;
    // The request's operations tell the SYN's header: an IPv4 SYN that reached an IPv6 listener
    // makes a request of the listener's family with IPv4's operations.
    int family = req->req_methods ? req->req_methods->family : req->common.sk_family;
    if (family == AF_INET) {
        const ipv4_hdr* iph = ip_hdr(syn);
        // Source then destination address: eight contiguous bytes of the header.
        hash = __siphash_unaligned(&iph->saddr, 2 * sizeof(u32), &key);
    } else if (family == AF_INET6) {
        // Source then destination: the 32 bytes at offset 8 of the IPv6 header.
        hash = __siphash_unaligned(skb_network_header(syn) + 8, 32, &key);
    } else {
        return false;
    }
    put_unaligned_le64(hash, foc->cookie_bytes);
    foc->cookie_len = s8(FASTOPEN_COOKIE_SIZE);
    return true;
}

int tcp_fastopen_install_keys(net_namespace* net, sock* sk, const u8* primary, const u8* backup)
{
    auto* ctx = static_cast<tcp_fastopen_keys*>(kzalloc(sizeof(tcp_fastopen_keys), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    siphash_key_t k = siphash_key_from_bytes(primary);
    ctx->key[0][0] = k.key[0];
    ctx->key[0][1] = k.key[1];
    ctx->key_count = 1;
    if (backup) {
        k = siphash_key_from_bytes(backup);
        ctx->key[1][0] = k.key[0];
        ctx->key[1][1] = k.key[1];
        ctx->key_count = 2;
    }
    tcp_fastopen_keys** slot = sk ? &inet_csk(sk)->accept_queue.fastopenq.ctx : &net->ipv4.tcp_fastopen_ctx;
    keys_drop(xchg(slot, ctx));
    return 0;
}

void tcp_fastopen_keys_init_once(net_namespace* net)
{
    if (READ_ONCE(net->ipv4.tcp_fastopen_ctx))
        return;
    u8 key[FASTOPEN_KEY_BYTES];
    get_random_bytes(key, sizeof(key));
    // Should two first listeners race, either key serves.
    (void)tcp_fastopen_install_keys(net, nullptr, key, nullptr);
    memset(key, 0, sizeof(key));
}

int tcp_fastopen_read_keys(net_namespace* net, sock* sk, u8* keys32)
{
    rcu_read_lock();
    const tcp_fastopen_keys* ctx = sk ? rcu_dereference(inet_csk(sk)->accept_queue.fastopenq.ctx) : nullptr;
    if (!ctx)
        ctx = rcu_dereference(net->ipv4.tcp_fastopen_ctx);
    int n = ctx ? ctx->key_count : 0;
    for (int i = 0; i < n; i++) {
        put_unaligned_le64(ctx->key[i][0], keys32 + i * FASTOPEN_KEY_BYTES);
        put_unaligned_le64(ctx->key[i][1], keys32 + i * FASTOPEN_KEY_BYTES + 8);
    }
    rcu_read_unlock();
    return n;
}

void tcp_fastopen_listener_keys_drop(sock* sk)
{
    keys_drop(xchg(&inet_csk(sk)->accept_queue.fastopenq.ctx, nullptr));
}

void tcp_fastopen_netns_keys_drop(net_namespace* net)
{
    keys_drop(xchg(&net->ipv4.tcp_fastopen_ctx, nullptr));
}

void tcp_fastopen_take_syn_data(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (TCP_SKB_CB(skb)->seq_end == tp->rcv_next)
        return;
    skbuff* copy = skb_clone(skb, GFP_ATOMIC);
    if (!copy)
        return;
    skb_route_drop(copy);
    // The child's counts start with this segment, as if it had come after the handshake.
    unsigned hdr_len = tcp_hdr_len(tcp_hdr(copy));
    u32 segs = skb_shinfo(copy)->gso_segs ? skb_shinfo(copy)->gso_segs : 1;
    tp->stat_segs_rcvd = segs;
    if (copy->len > hdr_len)
        tp->stat_data_segs_rcvd += segs;
    skb_pull(copy, hdr_len);
    tcp_force_mem_charge(sk, int(copy->true_size));
    skb_set_owner_r(copy, sk);

    TCP_SKB_CB(copy)->seq_start++;
    TCP_SKB_CB(copy)->hdr_flags &= u8(~TCPHDR_SYN);
    tp->rcv_next = TCP_SKB_CB(copy)->seq_end;
    skb_queue_tail(&sk->sk_receive_queue, copy);
    tp->syn_data_was_acked = 1;
    tp->stat_bytes_rcvd = copy->len;
    if (TCP_SKB_CB(copy)->hdr_flags & TCPHDR_FIN)
        tcp_fin(sk);
}

sock* tcp_fastopen_try_accept(sock* sk, skbuff* skb, request_sock* req, tfo_cookie* foc, const dst* route)
{
    tfo_cookie valid_foc{};
    valid_foc.cookie_len = -1;
    const tcp_seg_cb* cb = TCP_SKB_CB(skb);
    bool syn_data = cb->seq_end != cb->seq_start + 1;
    net_namespace* net = sock_net(sk);
    int ret = 0;
    bool create = false;

    if (foc->cookie_len == 0)  // the client asks for a cookie
        tcp_ext_count(net, TCPX_TCPFastOpenCookieReqd);

    if (!((net->ipv4.sysctl_tcp_fastopen & TFO_SERVER_ON) && (syn_data || foc->cookie_len >= 0) &&
          queue_check(sk))) {
        foc->cookie_len = -1;
        return nullptr;
    }

    if (server_no_cookie(sk, route)) {
        create = true;
    } else if (foc->cookie_len == 0) {
        cookie_generate(sk, req, skb, &valid_foc);
    } else if (foc->cookie_len > 0) {
        ret = cookie_check(sk, req, skb, foc, &valid_foc);
        if (ret)
            create = true;
        else
            tcp_ext_count(net, TCPX_TCPFastOpenPassiveFail);
    }

    if (create) {
        sock* child = create_child(sk, skb, req);
        if (child) {
            if (ret == 2) {
                // The client's cookie is from the backup key: hand out the primary's.
                valid_foc.cookie_exp = foc->cookie_exp;
                *foc = valid_foc;
                tcp_ext_count(net, TCPX_TCPFastOpenPassiveAltKey);
            } else {
                foc->cookie_len = -1;
            }
            tcp_ext_count(net, TCPX_TCPFastOpenPassive);
            return child;
        }
        tcp_ext_count(net, TCPX_TCPFastOpenPassiveFail);
    }
    valid_foc.cookie_exp = foc->cookie_exp;
    *foc = valid_foc;
    return nullptr;
}

bool tcp_fastopen_active_paused(sock* sk)
{
    net_namespace* net = sock_net(sk);
    int times = atomic_read(&net->ipv4.tfo_disable_count);
    if (times <= 0)
        return false;
    int shift = times - 1 < FASTOPEN_BLACKHOLE_MAX_SHIFT ? times - 1 : FASTOPEN_BLACKHOLE_MAX_SHIFT;
    unsigned long timeout = HZ * (unsigned long)(u32(READ_ONCE(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout)) << shift);
    if (time_before(jiffies, READ_ONCE(net->ipv4.tfo_disable_since) + timeout))
        return true;
    // The pause is over: this connection probes the path again.
    tcp_sk(sk)->syn_fastopen_probe = 1;
    return false;
}

bool tcp_fastopen_connect_check(sock* sk, u16* mss, tfo_cookie* cookie)
{
    tcpm_fastopen_get(sk, mss, cookie);
    if (tcp_fastopen_active_paused(sk)) {
        cookie->cookie_len = -1;
        return false;
    }
    if ((sock_net(sk)->ipv4.sysctl_tcp_fastopen & TFO_CLIENT_COOKIELESS) || tcp_sk(sk)->fastopen_cookieless ||
        route_no_cookie(READ_ONCE(sk->sk_dst_cache))) {
        cookie->cookie_len = -1;
        return true;
    }
    return cookie->cookie_len > 0;
}

bool tcp_fastopen_defer_connect(sock* sk, int* err)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->fastopen_on_connect || tp->fastopen_send)
        return false;
    // An empty record: with nothing cached for the destination the SYN asks for a cookie.
    tfo_cookie cookie{};
    u16 mss;
    if (tcp_fastopen_connect_check(sk, &mss, &cookie)) {
        inet_set_flag(sk, inet_flag::connect_deferred, true);
        return true;
    }
    auto* fo = static_cast<tcp_fastopen_send*>(kzalloc(sizeof(tcp_fastopen_send), sk->sk_allocation));
    if (!fo) {
        *err = -ENOBUFS;
        return false;
    }
    fo->cookie = cookie;
    tp->fastopen_send = fo;
    return false;
}

void tcp_fastopen_active_pause(sock* sk)
{
    net_namespace* net = sock_net(sk);
    atomic_inc(&net->ipv4.tfo_disable_count);
    WRITE_ONCE(net->ipv4.tfo_disable_since, jiffies);
    tcp_ext_count(net, TCPX_TCPFastOpenBlackhole);
}

namespace {

[[gnu::noinline]] void fastopen_active_ofo_check_carried(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    // Only a FIN got through, out of order, and no data at all: a middle box that drops
    // SYNs with data and lets the rest pass.
    if (!tp->stat_data_segs_rcvd) {
        rb_node* first = rb_first(&tp->ooo_tree);
        if (first && first == rb_last(&tp->ooo_tree) && (TCP_SKB_CB(rb_to_skb(first))->hdr_flags & TCPHDR_FIN)) {
            tcp_fastopen_active_pause(sk);
            return;
        }
    }
    if (tp->syn_fastopen_probe && atomic_read(&net->ipv4.tfo_disable_count)) {
        const dst* d = READ_ONCE(sk->sk_dst_cache);
        if (!(d && d->netdev && (d->netdev->flags & IFACE_LOOPBACK)))
            atomic_set(&net->ipv4.tfo_disable_count, 0);
    }
}

}  // namespace

__noinline void tcp_fastopen_active_ofo_check(sock* sk)
{
    // No frame for a connection whose SYN carried no Fast Open option.
    if (!tcp_sk(sk)->syn_carried_fastopen)
        return;
    return tail_call<fastopen_active_ofo_check_carried>(sk);
}

bool tcp_fastopen_active_blackhole_check(sock* sk, bool expired)
{
    tcp_sock* tp = tcp_sk(sk);
    u8 timeouts = inet_csk(sk)->retransmit_count;
    if (!(tp->syn_carried_fastopen || tp->syn_carried_data || tp->syn_data_was_acked))
        return false;
    if (timeouts == 2 || (timeouts < 2 && expired)) {
        tcp_fastopen_active_pause(sk);
        tcp_ext_count(sock_net(sk), TCPX_TCPFastOpenActiveFail);
        return true;
    }
    return false;
}

void tcp_fastopen_req_release(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    request_sock* req = tp->fastopen_req_sock;
    if (!req)
        return;
    sock* listener = req->common.rsk_listener;
    reqsk_fastopen_unlink(&inet_csk(listener)->accept_queue.fastopenq, &tp->fastopen_req_sock, req, false);
}

bool tcp_fastopen_synack_process(sock* sk, bool syn_retransmitted, tfo_cookie* cookie)
{
    tcp_sock* tp = tcp_sk(sk);
    net_namespace* net = sock_net(sk);
    // The SYN went again and the peer still took none of the first one's data: the first SYN
    // was lost on the way. The cookie is kept, and the data goes again as ordinary
    // retransmission.
    bool syn_lost = syn_retransmitted && !tp->syn_data_was_acked;
    tcpm_fastopen_set(sk, u16(tp->peer_opts.mss_peer_clamp), cookie, syn_lost, u16(tp->syn_carried_fastopen_exp));
    if (tp->syn_carried_data) {
        tcp_ext_count(net, tp->syn_data_was_acked ? TCPX_TCPFastOpenActive : TCPX_TCPFastOpenActiveFail);
    }
    return true;
}

}  // namespace varnu
