// TCP Fast Open: the server's cookie and its keys, the decision for an incoming SYN with the
// listener's queue limit, the child that takes the SYN's data before the handshake ends, and
// the client's side: whether a connect may carry data, deferred connect, and the pause of
// active Fast Open after a suspected middle-box black hole.
//
// Key contexts are read under RCU and never changed in place: an install publishes a new
// context and frees the old one, zeroed, after a grace period. The listener's Fast Open
// queue changes with bottom halves disabled (its lock takes no storage here).
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

using bh_spin_guard = lock_guard<spin_lock_bh, spin_unlock_bh>;

constexpr u32 FASTOPEN_COOKIE_SIZE = 8;
constexpr unsigned long FASTOPEN_SYNACK_RTO = HZ;  // the child's first SYN-ACK resend
constexpr int FASTOPEN_BLACKHOLE_MAX_SHIFT = 6;

void free_keys_rcu(rcu_head* head)
{
    auto* ctx = container_of(head, &tcp_fastopen_keys::rcu);
    kzfree(ctx);
}

void keys_drop(tcp_fastopen_keys* ctx)
{
    if (ctx)
        call_rcu(&ctx->rcu, free_keys_rcu);
}

tcp_fastopen_keys* listener_or_namespace_keys(const sock* sk)
{
    tcp_fastopen_keys* ctx = rcu_dereference(inet_csk(sk)->accept_queue.fastopenq.ctx);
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
// the primary key either way, to be handed out when it is not what the client showed.
int cookie_check(sock* sk, request_sock* req, skbuff* syn, const tfo_cookie* orig, tfo_cookie* valid)
{
    rcu_read_guard rcu;
    tcp_fastopen_keys* ctx = listener_or_namespace_keys(sk);
    if (!ctx)
        return 0;
    if (!tcp_fastopen_cookie_make(req, syn, &ctx->key[0], valid))
        return 0;
    if (cookie_equal(orig, valid))
        return 1;
    if (ctx->num > 1) {
        tfo_cookie backup{};
        backup.cookie_len = -1;
        if (tcp_fastopen_cookie_make(req, syn, &ctx->key[1], &backup) && cookie_equal(orig, &backup))
            return 2;
    }
    return 0;
}

// The primary-key cookie for a client that asked for one.
void cookie_generate(sock* sk, request_sock* req, skbuff* syn, tfo_cookie* foc)
{
    rcu_read_guard rcu;
    tcp_fastopen_keys* ctx = listener_or_namespace_keys(sk);
    if (ctx)
        (void)tcp_fastopen_cookie_make(req, syn, &ctx->key[0], foc);
}

bool queue_check(sock* sk)
{
    fastopen_queue_state* fq = &inet_csk(sk)->accept_queue.fastopenq;
    int max_qlen = READ_ONCE(fq->max_qlen);
    if (max_qlen == 0)
        return false;
    if (fq->qlen < max_qlen)
        return true;
    // Full: the oldest request a reset left behind makes room once its hold is over.
    request_sock* req1;
    {
        bh_spin_guard g(&fq->lock);
        req1 = fq->rskq_rst_head;
        if (!req1 || time_after(req1->synack_timer.expires, jiffies)) {
            g.unlock();
            ext_count(sock_net(sk), EXT_CNT_TCP_FASTOPEN_LISTEN_OVERFLOW);
            return false;
        }
        fq->rskq_rst_head = req1->queue_next;
        fq->qlen--;
    }
    reqsk_put(req1);
    return true;
}

bool no_cookie(const sock* sk, const dst* d)
{
    return (sock_net(sk)->ipv4.sysctl_tcp_fastopen & TFO_SERVER_COOKIELESS) || tcp_sk(sk)->fastopen_cookieless ||
           (d && dst_metric(d, RTAX_FASTOPEN_NO_COOKIE));
}

// The child of a Fast Open SYN, created before the handshake ends so that the SYN's data
// reaches the application at once.
sock* create_child(sock* sk, skbuff* skb, request_sock* req)
{
    bool own_req;
    sock* child = inet_csk(sk)->af_ops->syn_recv_sock(sk, skb, req, nullptr, nullptr, &own_req);
    if (!child)
        return nullptr;

    {
        bh_spin_guard g(&inet_csk(sk)->accept_queue.fastopenq.lock);
        inet_csk(sk)->accept_queue.fastopenq.qlen++;
    }
    tcp_sock* tp = tcp_sk(child);
    tp->fastopen_req_sock = req;
    req->fastopen_listener = true;
    tp->snd_window = be16_to_cpu(tcp_hdr(skb)->window);
    tp->peer_window_max = tp->snd_window;
    // The SYN-ACK is resent on the child's own timer, not on the request's.
    inet_csk_reset_xmit_timer(child, ICSK_TIME_RETRANS, FASTOPEN_SYNACK_RTO, TCP_RTO_MAX);
    refcount_set(&req->common.sk_refcnt, 2);

    tcp_init_transfer(child, BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB);
    tp->rcv_next = tcp_skb_cb(skb)->seq_start + 1;
    tcp_fastopen_take_syn_data(child, skb);
    req->req_rcv_next = tp->rcv_next;
    tp->rcv_wnd_base = tp->rcv_next;
    return child;
}

bool active_disabled(sock* sk)
{
    net_namespace* net = sock_net(sk);
    int tfo_da_times = atomic_read(&net->ipv4.tfo_disable_count);
    if (!tfo_da_times)
        return false;
    int shift = tfo_da_times - 1 < FASTOPEN_BLACKHOLE_MAX_SHIFT ? tfo_da_times - 1 : FASTOPEN_BLACKHOLE_MAX_SHIFT;
    unsigned long timeout = (unsigned long)HZ * (unsigned long)(u32(net->ipv4.sysctl_tcp_fastopen_blackhole_timeout) << shift);
    if (time_before(jiffies, net->ipv4.tfo_disable_since + timeout))
        return true;
    // The pause is over: this connection probes the path again.
    tcp_sk(sk)->syn_fastopen_probe = 1;
    return false;
}

}  // namespace

bool tcp_fastopen_cookie_make(const request_sock* req, const skbuff* syn, const siphash_key_t* key, tfo_cookie* foc)
{
    u64 hash;
    if (req->common.sk_family == AF_INET) {
        const ipv4_hdr* iph = ip_hdr(syn);
        // Source then destination address: eight contiguous bytes of the header.
        hash = __siphash_unaligned(&iph->saddr, 2 * sizeof(u32), key);
    } else if (req->common.sk_family == AF_INET6) {
        // Source then destination: the 32 bytes at offset 8 of the IPv6 header.
        hash = __siphash_unaligned(skb_network_header(syn) + 8, 32, key);
    } else {
        return false;
    }
    put_unaligned_le64(hash, foc->cookie_bytes);
    foc->cookie_len = s8(FASTOPEN_COOKIE_SIZE);
    return true;
}

int tcp_fastopen_install_keys(net_namespace* net, sock* sk, const u8* primary, const u8* backup)
{
    auto* ctx = static_cast<tcp_fastopen_keys*>(kmalloc(sizeof(tcp_fastopen_keys), GFP_KERNEL));
    if (!ctx)
        return -ENOMEM;
    ctx->key[0] = siphash_key_from_bytes(primary);
    ctx->num = 1;
    if (backup) {
        ctx->key[1] = siphash_key_from_bytes(backup);
        ctx->num = 2;
    } else {
        ctx->key[1] = siphash_key_t{};
    }
    tcp_fastopen_keys** slot =
        sk ? &inet_csk(sk)->accept_queue.fastopenq.ctx : &net->ipv4.tcp_fastopen_ctx;
    tcp_fastopen_keys* old = __atomic_exchange_n(slot, ctx, __ATOMIC_ACQ_REL);
    keys_drop(old);
    return 0;
}

void tcp_fastopen_keys_init_once(net_namespace* net)
{
    if (rcu_dereference(net->ipv4.tcp_fastopen_ctx))
        return;
    u8 key[TCP_FASTOPEN_KEY_LENGTH];
    get_random_bytes(key, sizeof(key));
    // A racing first install may win; either key serves.
    (void)tcp_fastopen_install_keys(net, nullptr, key, nullptr);
    memset(key, 0, sizeof(key));
}

int tcp_fastopen_read_keys(net_namespace* net, sock* sk, u8* key)
{
    rcu_read_guard rcu;
    tcp_fastopen_keys* ctx = sk ? rcu_dereference(inet_csk(sk)->accept_queue.fastopenq.ctx) : nullptr;
    if (!ctx)
        ctx = rcu_dereference(net->ipv4.tcp_fastopen_ctx);
    if (!ctx)
        return 0;
    for (int i = 0; i < ctx->num; i++) {
        put_unaligned_le64(ctx->key[i].key[0], key + i * TCP_FASTOPEN_KEY_LENGTH);
        put_unaligned_le64(ctx->key[i].key[1], key + i * TCP_FASTOPEN_KEY_LENGTH + 8);
    }
    return ctx->num;
}

void tcp_fastopen_listener_keys_drop(sock* sk)
{
    keys_drop(__atomic_exchange_n(&inet_csk(sk)->accept_queue.fastopenq.ctx, nullptr, __ATOMIC_ACQ_REL));
}

void tcp_fastopen_netns_keys_drop(net_namespace* net)
{
    keys_drop(__atomic_exchange_n(&net->ipv4.tcp_fastopen_ctx, nullptr, __ATOMIC_ACQ_REL));
}

void tcp_fastopen_take_syn_data(sock* sk, skbuff* skb)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tcp_skb_cb(skb)->seq_end == tp->rcv_next)
        return;
    skbuff* copy = skb_clone(skb, GFP_ATOMIC);
    if (!copy)
        return;
    skb_dst_drop(copy);
    // The child's counts start with this segment, as if it had come after the handshake.
    tp->stat_segs_rcvd = 0;
    tcp_segs_in(tp, copy);
    __skb_pull(copy, tcp_hdrlen(copy));
    sk_forced_mem_schedule(sk, copy->true_size);
    skb_set_owner_r(copy, sk);

    tcp_skb_cb(copy)->seq_start++;
    tcp_skb_cb(copy)->hdr_flags &= u8(~TCPHDR_SYN);
    tp->rcv_next = tcp_skb_cb(copy)->seq_end;
    __skb_queue_tail(&sk->sk_receive_queue, copy);
    tp->syn_data_was_acked = 1;
    tp->stat_bytes_rcvd = copy->len;
    if (tcp_skb_cb(copy)->hdr_flags & TCPHDR_FIN)
        tcp_fin(sk);
}

sock* tcp_fastopen_try_accept(sock* sk, skbuff* skb, request_sock* req, tfo_cookie* foc, const dst* d)
{
    tfo_cookie valid_foc{};
    valid_foc.cookie_len = -1;
    const tcp_seg_cb* cb = tcp_skb_cb(skb);
    bool syn_data = cb->seq_end != cb->seq_start + 1;
    net_namespace* net = sock_net(sk);
    int tcp_fastopen = net->ipv4.sysctl_tcp_fastopen;
    int ret = 0;

    if (foc->cookie_len == 0)  // the client asks for a cookie
        ext_count(net, EXT_CNT_TCP_FASTOPEN_COOKIE_REQD);

    if (!((tcp_fastopen & TFO_SERVER_ON) && (syn_data || foc->cookie_len >= 0) && queue_check(sk))) {
        foc->cookie_len = -1;
        return nullptr;
    }

    if (no_cookie(sk, d))
        goto fastopen;

    if (foc->cookie_len == 0) {
        cookie_generate(sk, req, skb, &valid_foc);
    } else if (foc->cookie_len > 0) {
        ret = cookie_check(sk, req, skb, foc, &valid_foc);
        if (!ret) {
            ext_count(net, EXT_CNT_TCP_FASTOPEN_PASSIVE_FAIL);
        } else {
fastopen:
            sock* child = create_child(sk, skb, req);
            if (child) {
                if (ret == 2) {
                    valid_foc.cookie_exp = foc->cookie_exp;
                    *foc = valid_foc;
                    ext_count(net, EXT_CNT_TCP_FASTOPEN_PASSIVE_ALT_KEY);
                } else {
                    foc->cookie_len = -1;
                }
                ext_count(net, EXT_CNT_TCP_FASTOPEN_PASSIVE);
                return child;
            }
            ext_count(net, EXT_CNT_TCP_FASTOPEN_PASSIVE_FAIL);
        }
    }
    valid_foc.cookie_exp = foc->cookie_exp;
    *foc = valid_foc;
    return nullptr;
}

bool tcp_fastopen_connect_check(sock* sk, u16* mss, tfo_cookie* cookie)
{
    const dst* d;
    tcpm_fastopen_get(sk, mss, cookie);

    if (active_disabled(sk)) {
        cookie->cookie_len = -1;
        return false;
    }
    d = __sk_dst_get(sk);
    if ((sock_net(sk)->ipv4.sysctl_tcp_fastopen & TFO_CLIENT_COOKIELESS) || tcp_sk(sk)->fastopen_cookieless ||
        (d && dst_metric(d, RTAX_FASTOPEN_NO_COOKIE))) {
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
    tfo_cookie cookie{};
    cookie.cookie_len = -1;
    u16 mss;
    if (tcp_fastopen_connect_check(sk, &mss, &cookie)) {
        inet_set_flag(sk, INET_CONNECT_DEFERRED, true);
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
    ext_count(net, EXT_CNT_TCP_FASTOPEN_BLACKHOLE);
}

void tcp_fastopen_active_ofo_check(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (!tp->syn_carried_fastopen)
        return;
    net_namespace* net = sock_net(sk);
    // Only a FIN got through, out of order, and no data at all: a middle box that drops
    // SYNs with data and lets the rest pass.
    if (!tp->stat_data_segs_rcvd) {
        skbuff* first = skb_rb_first(&tp->ooo_tree);
        if (first && first == skb_rb_last(&tp->ooo_tree) && (tcp_skb_cb(first)->hdr_flags & TCPHDR_FIN)) {
            tcp_fastopen_active_pause(sk);
            return;
        }
    }
    if (tp->syn_fastopen_probe && atomic_read(&net->ipv4.tfo_disable_count)) {
        const dst* d = sk_dst_get_noref(sk);
        if (!(d && d->netdev && (d->netdev->flags & IFF_LOOPBACK)))
            atomic_set(&net->ipv4.tfo_disable_count, 0);
    }
}

void tcp_fastopen_active_blackhole_check(sock* sk, bool expired)
{
    tcp_sock* tp = tcp_sk(sk);
    u8 timeouts = inet_csk(sk)->retransmit_count;
    if (!(tp->syn_carried_fastopen || tp->syn_carried_data || tp->syn_data_was_acked))
        return;
    if (timeouts == 2 || (timeouts < 2 && expired)) {
        tcp_fastopen_active_pause(sk);
        ext_count(sock_net(sk), EXT_CNT_TCP_FASTOPEN_ACTIVE_FAIL);
    }
}

}  // namespace varnu
