// Connection sockets: local ports with their conflict rules, the listen state with its SYN
// queue and accept list, the request sockets that stand for half-open connections and the
// SYN-ACK timer that ages them, children cloned from a listener, accept, forced close and
// destruction, the three per-socket timers and the routes that answer requests.
//
// Lock rule: bind-table and request-queue work runs with bottom halves disabled (the table
// and queue locks take no storage on this one processor). The SYN-queue length and young
// count are atomic because the receive path and the SYN-ACK timer both change them. The
// listener's owner lock serialises accept and listen start against other system calls. A
// request holds a reference on its listener, so its timer may run after the listener closed;
// it then finds the listener out of LISTEN and drops the request.
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <varnu/netdevice.h>
#include <varnu/memcontrol.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <uapi/varnu/in_route.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/wait.h>

namespace varnu {

namespace {


constexpr unsigned O_NONBLOCK_FLAG = 0x800;
constexpr u8 SK_CAN_REUSE = 1;
constexpr u8 SK_FORCE_REUSE = 2;

inet_hashinfo* hashinfo_of(const sock* sk) { return static_cast<inet_hashinfo*>(sk->sk_prot->h); }

bool local_reserved_port(const net_namespace* net, int port)
{
    const unsigned long* map = net->ipv4.sysctl_local_reserved_ports;
    return map && test_bit(unsigned(port), map);
}

// Marks a socket dead and parts it from its `socket` and wait queue.
void sock_orphan(sock* sk)
{
    spin_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock_bh(&sk->sk_callback_lock);
}

bool sk_unhashed(const sock* sk) { return hlist_nulls_unhashed(&sk->sk_node); }
constexpr unsigned long SYNACK_WAIT_MAX = 30000;  // 120 s
constexpr unsigned long SYNACK_WAIT_BASE = 250;   // 1 s, doubled per expiry
constexpr u8 REQ_TIMEOUTS_MAX = 127;

}  // namespace

// ---- bound addresses ----

bool inet_rcv_saddr_is_wildcard(const sock* sk)
{
    if (sk->sk_family == AF_INET6) {
        for (u8 b : sk->sk_v6_rcv_saddr)
            if (b)
                return false;
        return true;
    }
    return sk->sk_rcv_saddr == 0;
}

namespace {

bool ipv6_addr_any(const u8* a)
{
    for (int i = 0; i < 16; i++)
        if (a[i])
            return false;
    return true;
}

bool ipv6_addr_v4mapped(const u8* a)
{
    for (int i = 0; i < 10; i++)
        if (a[i])
            return false;
    return a[10] == 0xff && a[11] == 0xff;
}

bool ipv4_rcv_saddr_match(u32 a4, u32 b4, bool match_a_wildcard, bool match_b_wildcard)
{
    if (a4 == b4)
        return true;
    return (match_a_wildcard && a4 == 0) || (match_b_wildcard && b4 == 0);
}

}  // namespace

bool inet_v6_rcv_saddr_match(const u8* a6, const u8* b6, u32 a4, u32 b4, bool a_v6only, bool b_v6only,
                             bool match_a_wildcard, bool match_b_wildcard)
{
    bool b_mapped = !b6 || ipv6_addr_v4mapped(b6);
    if (ipv6_addr_v4mapped(a6) && b_mapped) {
        if (b_v6only)
            return false;
        return ipv4_rcv_saddr_match(a4, b4, match_a_wildcard, match_b_wildcard);
    }
    bool a_any = ipv6_addr_any(a6);
    bool b_any = b6 && ipv6_addr_any(b6);
    if (a_any && b_any)
        return true;
    if (b6 && b_any && match_b_wildcard && !(b_v6only && ipv6_addr_v4mapped(a6)))
        return true;
    if (a_any && match_a_wildcard && !(a_v6only && b_mapped))
        return true;
    return b6 && memcmp(a6, b6, 16) == 0;
}

bool inet_rcv_saddr_equal(const sock* sk, const sock* sk2, bool match_wildcard)
{
    if (sk->sk_family == AF_INET6)
        return inet_v6_rcv_saddr_match(sk->sk_v6_rcv_saddr, sk2->sk_family == AF_INET6 ? sk2->sk_v6_rcv_saddr : nullptr,
                                       sk->sk_rcv_saddr, sk2->sk_rcv_saddr, sk->sk_ipv6only, sk2->sk_ipv6only,
                                       match_wildcard, match_wildcard);
    if (sk2->sk_ipv6only)
        return false;
    return ipv4_rcv_saddr_match(sk->sk_rcv_saddr, sk2->sk_rcv_saddr, match_wildcard, match_wildcard);
}

// ---- ports ----

namespace {

bool owner_is_listening(const sock* sk2) { return sk2->sk_state == TCP_ST_LISTEN; }

int sock_state_of(const sock* sk2) { return sk2->sk_state; }

}  // namespace

bool inet_csk_port_conflict(const sock* sk, const tcp_bind_bucket* tb, bool relax, bool reuseport_ok)
{
    bool reuse = sk->sk_reuse != 0;
    bool reuseport = sk->sk_reuseport && reuseport_ok;
    kuid_t uid = sock_i_uid(const_cast<sock*>(sk));

    // Owners may be TIME-WAIT records: only their common header is read (and the user of
    // full sockets).
    for (sock_common* c2 : hlist_entries(const_cast<hlist_head*>(&tb->owners), &sock_common::sk_bind_node)) {
        const sock* sk2 = reinterpret_cast<const sock*>(c2);
        if (sk2 == sk)
            continue;
        if (sk->sk_bound_dev_if && sk2->sk_bound_dev_if && sk->sk_bound_dev_if != sk2->sk_bound_dev_if)
            continue;
        if ((!reuse || !sk2->sk_reuse || owner_is_listening(sk2)) &&
            (!reuseport || !sk2->sk_reuseport || sk->sk_reuseport_cb ||
             (sock_state_of(sk2) != TCP_ST_TIME_WAIT && !uid_eq(uid, sock_i_uid(const_cast<sock*>(sk2)))))) {
            if (inet_rcv_saddr_equal(sk, sk2, true))
                return true;
        }
        if (!relax && reuse && sk2->sk_reuse && !owner_is_listening(sk2)) {
            if (inet_rcv_saddr_equal(sk, sk2, true))
                return true;
        }
    }
    return false;
}

namespace {

// Whether `sk` may share the bucket by the port-reuse summary of its owners.
bool sk_reuseport_match(const tcp_bind_bucket* tb, sock* sk)
{
    if (tb->port_reuse_state <= 0)
        return false;
    if (!sk->sk_reuseport || sk->sk_reuseport_cb)
        return false;
    if (tb->reuse_uid != sock_i_uid(sk).val)
        return false;
    if (tb->port_reuse_state == PORT_REUSE_ANY)
        return true;
    if (tb->reuse_family == AF_INET6)
        return inet_v6_rcv_saddr_match(tb->reuse_v6_addr, sk->sk_family == AF_INET6 ? sk->sk_v6_rcv_saddr : nullptr,
                                       tb->reuse_v4_addr, sk->sk_rcv_saddr, tb->reuse_v6only, sk->sk_ipv6only, true,
                                       false);
    if (sk->sk_ipv6only)
        return false;
    return tb->reuse_v4_addr == sk->sk_rcv_saddr || tb->reuse_v4_addr == 0;
}

void record_reuse_owner(tcp_bind_bucket* tb, sock* sk)
{
    tb->reuse_uid = sock_i_uid(sk).val;
    tb->reuse_v4_addr = sk->sk_rcv_saddr;
    tb->reuse_v6only = sk->sk_ipv6only;
    tb->reuse_family = sk->sk_family;
    memcpy(tb->reuse_v6_addr, sk->sk_v6_rcv_saddr, 16);
}

tcp_bind_bucket* find_bucket(inet_hashinfo* hinfo, net_namespace* net, int port, hlist_head** chain)
{
    *chain = &hinfo->bhash[inet_bhashfn(net, u16(port), hinfo->bhash_size)];
    for (tcp_bind_bucket* tb : hlist_entries(*chain, &tcp_bind_bucket::node))
        if (tb->ib_net == net && tb->l3mdev == 0 && tb->port == port)
            return tb;
    return nullptr;
}

// Port 0: a free port, or one whose owners allow sk in. Returns the bucket (null: the range
// is exhausted) with the port in *port_ret; bottom halves are disabled on return with a
// bucket, enabled without.
tcp_bind_bucket* find_open_port(sock* sk, int* port_ret, hlist_head** chain_ret)
{
    inet_hashinfo* hinfo = hashinfo_of(sk);
    net_namespace* net = sock_net(sk);
    int low, high;
    int attempt_half = sk->sk_reuse == SK_CAN_REUSE ? 1 : 0;

other_half_scan:
    inet_get_local_port_range(net, &low, &high);
    high++;  // [low, high)
    if (high - low < 4)
        attempt_half = 0;
    if (attempt_half) {
        int half = low + (((high - low) >> 2) << 1);
        if (attempt_half == 1)
            high = half;
        else
            low = half;
    }
    {
        int remaining = high - low;
        if (remaining > 1)
            remaining &= ~1;
        int offset = int(prandom_u32() % u32(remaining));
        // Odd ports first: connect's search prefers the even ones.
        offset |= 1;
    other_parity_scan:
        int port = low + offset;
        for (int i = 0; i < remaining; i += 2, port += 2) {
            if (port >= high)
                port -= remaining;
            if (local_reserved_port(net, port))
                continue;
            local_bh_disable();
            hlist_head* chain;
            tcp_bind_bucket* tb = find_bucket(hinfo, net, port, &chain);
            if (!tb) {
                // Free: the caller creates its bucket.
                *port_ret = port;
                *chain_ret = chain;
                return nullptr;
            }
            if (!inet_csk_port_conflict(sk, tb, false, false)) {
                *port_ret = port;
                *chain_ret = chain;
                return tb;
            }
            local_bh_enable();
            cond_resched();
        }
        offset--;
        if (!(offset & 1))
            goto other_parity_scan;
    }
    if (attempt_half == 1) {
        attempt_half = 2;
        goto other_half_scan;
    }
    *port_ret = 0;
    return nullptr;
}

}  // namespace

void inet_bind_bucket_note_owner(tcp_bind_bucket* tb, sock* sk)
{
    bool reuse = sk->sk_reuse && sk->sk_state != TCP_ST_LISTEN;
    if (hlist_is_empty(&tb->owners)) {
        tb->addr_reuse_state = reuse ? 1 : 0;
        if (sk->sk_reuseport) {
            tb->port_reuse_state = PORT_REUSE_ANY;
            record_reuse_owner(tb, sk);
        } else {
            tb->port_reuse_state = 0;
        }
        return;
    }
    if (!reuse)
        tb->addr_reuse_state = 0;
    if (sk->sk_reuseport) {
        if (!sk_reuseport_match(tb, sk)) {
            tb->port_reuse_state = PORT_REUSE_STRICT;
            record_reuse_owner(tb, sk);
        }
    } else {
        tb->port_reuse_state = 0;
    }
}

int inet_csk_get_port(sock* sk, unsigned short snum)
{
    inet_hashinfo* hinfo = hashinfo_of(sk);
    bool reuse = sk->sk_reuse && sk->sk_state != TCP_ST_LISTEN;
    net_namespace* net = sock_net(sk);
    int port = snum;
    hlist_head* chain;
    tcp_bind_bucket* tb = nullptr;
    int ret = 1;

    if (!port) {
        tb = find_open_port(sk, &port, &chain);
        if (!port)
            return ret;
        if (!tb)
            goto tb_not_found;
        goto success;
    }
    local_bh_disable();
    tb = find_bucket(hinfo, net, port, &chain);
    if (!tb) {
    tb_not_found:
        tb = inet_bind_bucket_new(hinfo->bind_bucket_cachep, net, chain, u16(port), 0);
        if (!tb)
            goto fail_unlock;
    }
    if (!hlist_is_empty(&tb->owners)) {
        if (sk->sk_reuse == SK_FORCE_REUSE)
            goto success;
        if ((tb->addr_reuse_state > 0 && reuse) || sk_reuseport_match(tb, sk))
            goto success;
        if (inet_csk_port_conflict(sk, tb, true, true))
            goto fail_unlock;
    }
success:
    inet_bind_bucket_note_owner(tb, sk);
    if (!inet_csk(sk)->bind_bucket)
        inet_bind_bucket_attach(sk, tb, u16(port));
    WARN_ON(inet_csk(sk)->bind_bucket != tb);
    ret = 0;
fail_unlock:
    local_bh_enable();
    return ret;
}

// ---- timers ----

void inet_csk_init_xmit_timers(sock* sk, void (*retransmit_handler)(wheel_timer*),
                               void (*delack_handler)(wheel_timer*), void (*keepalive_handler)(wheel_timer*))
{
    inet_connection_sock* icsk = inet_csk(sk);
    timer_setup(&icsk->retransmit_timer, retransmit_handler, 0);
    timer_setup(&icsk->delack_timer, delack_handler, 0);
    timer_setup(&sk->sk_timer, keepalive_handler, 0);
    icsk->pending_event = 0;
    icsk->ack_pending = 0;
}

void inet_csk_clear_xmit_timers(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    icsk->pending_event = 0;
    icsk->ack_pending = 0;
    icsk->ack_blocked = 0;
    // Mostly some of the three are idle (and at the second clearing of a closing socket, all
    // of them): only a pending one is worth the call.
    if (timer_pending(&icsk->retransmit_timer))
        sk_stop_timer(sk, &icsk->retransmit_timer);
    if (timer_pending(&icsk->delack_timer))
        sk_stop_timer(sk, &icsk->delack_timer);
    if (timer_pending(&sk->sk_timer))
        sk_stop_timer(sk, &sk->sk_timer);
}

void inet_csk_delete_keepalive_timer(sock* sk) { sk_stop_timer(sk, &sk->sk_timer); }

void inet_csk_reset_keepalive_timer(sock* sk, unsigned long len) { sk_reset_timer(sk, &sk->sk_timer, jiffies + len); }

// ---- routes ----

namespace {

// A transparent listener answers from addresses that are not this host's.
u8 listener_flow_flags(const sock* sk)
{
    return inet_test_flag(sk, inet_flag::transparent_proxy) ? IPV4_FLOW_ANY_SOURCE : 0;
}

u8 conn_tos(const sock* sk)
{
    u8 tos = inet_sk(sk)->tos & IPV4_FLOW_TOS_MASK;
    if (sock_flag(sk, SOCK_LOCALROUTE))
        tos |= IPV4_FLOW_TOS_ONLINK;
    return tos;
}

// A request's flow key; only the type of service, the flags and the owner come from the
// listener, the rest is the request's own and does not change.
void request_flow(const sock* sk, ipv4_flow* fl, const request_sock* req)
{
    const sock* rsk = reinterpret_cast<const sock*>(&req->common);
    const ipv4_options* opt = req->req_ip_opts ? &req->req_ip_opts->opt : nullptr;
    ipv4_flow_init(fl, rsk->sk_bound_dev_if, 1, req->req_mark, conn_tos(sk), RT_SCOPE_UNIVERSE, u8(sk->sk_protocol),
                   listener_flow_flags(sk), sk->sk_uid, rsk->sk_rcv_saddr,
                   opt && opt->srr ? opt->faddr : rsk->sk_daddr, cpu_to_be16(rsk->sk_num), rsk->sk_dport);
}

// What a successful output lookup writes into a key that names both addresses: the key
// as it leaves the lookup that answered with `rt`.
void settle_flow(ipv4_flow* fl, const ipv4_route* rt)
{
    fl->iif = 1;
    fl->scope = (fl->tos & IPV4_FLOW_TOS_ONLINK) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    fl->tos &= IPV4_FLOW_TOS_MASK;
    fl->oif = rt->dst.netdev->ifindex;
}

bool same_flow(const ipv4_flow* a, const ipv4_flow* b)
{
    return a->oif == b->oif && a->iif == b->iif && a->mark == b->mark && a->tos == b->tos && a->scope == b->scope &&
           a->protocol == b->protocol && a->flags == b->flags && a->secid == b->secid &&
           a->tunnel_id == b->tunnel_id && a->uid.val == b->uid.val && a->multipath_hash == b->multipath_hash &&
           a->saddr == b->saddr && a->daddr == b->daddr && a->sport == b->sport && a->dport == b->dport;
}

// The route for a request's packets and its child; with `repeatable`, whether the same key is
// sure to get it again while it stays current (one path, the next hop's own cached route, no
// output policy) and the key leaves the lookup as settle_flow says.
dst* route_request(const sock* sk, ipv4_flow* fl, const request_sock* req, bool* repeatable)
{
    net_namespace* net = req->common.sk_net;
    const ipv4_options* opt = req->req_ip_opts ? &req->req_ip_opts->opt : nullptr;
    request_flow(sk, fl, req);
    ipv4_flow key = *fl;
    ipv4_route* rt = repeatable ? ip_route_output_flow_repeatable(net, fl, sk, repeatable) : ip_route_output_flow(net, fl, sk);
    if (IS_ERR(rt))
        goto no_route;
    if (opt && opt->is_strictroute && rt->uses_gateway) {
        dst_release(&rt->dst);
        goto no_route;
    }
    if (repeatable && *repeatable) {
        settle_flow(&key, rt);
        *repeatable = key.saddr && key.daddr && same_flow(&key, fl);
    }
    return &rt->dst;
no_route:
    local_bh_disable();
    ip_count(net, IP_CNT_OUT_NO_ROUTES);
    local_bh_enable();
    return nullptr;
}

// The request's kept route when the lookup would answer with it now: the listener's share of
// the key unchanged, no socket policy on the listener since (a socket policy retires no route),
// and the route current (whatever else the answer depends on retires it when it changes).
ipv4_route* kept_request_route(const sock* sk, const request_sock* req)
{
    if (!req->req_route)
        return nullptr;
    ipv4_route* rt = route_of(req->req_route);
    if (req->req_route_uid.val != sk->sk_uid.val || req->req_route_tos != conn_tos(sk) ||
        req->req_route_flags != listener_flow_flags(sk) || xfrm_has_out_policies(req->common.sk_net) ||
        sk_policy_of(sk, XFRM_POLICY_OUT) || !ipv4_route_is_current(rt))
        return nullptr;
    return rt;
}

}  // namespace

dst* inet_csk_route_req(const sock* sk, ipv4_flow* fl, const request_sock* req)
{
    return route_request(sk, fl, req, nullptr);
}

bool inet_routes_port_blind(const sock* sk)
{
    const net_namespace* net = sock_net(sk);
    return !net->ipv4.fib_has_custom_rules && !xfrm_has_out_policies(net) && !sk_policy_of(sk, XFRM_POLICY_OUT);
}

namespace {

bool memo_matches(const listener_route_memo* m, const ipv4_flow* key)
{
    return m->oif == key->oif && m->mark == key->mark && m->uid.val == key->uid.val && m->saddr == key->saddr &&
           m->daddr == key->daddr && m->tos == key->tos && m->flags == key->flags;
}

// The listener's kept route for a request whose key differs from the kept one at most in the
// peer's port, counted, with the key filled in as its lookup would; null otherwise.
dst* listener_memo_take(const sock* sk, ipv4_flow* fl, const request_sock* req)
{
    const listener_route_memo* m = &inet_csk(sk)->accept_queue.route_memo;
    if (req->req_ip_opts || !READ_ONCE(m->route) || !inet_routes_port_blind(sk))
        return nullptr;
    request_flow(sk, fl, req);
    rcu_read_lock();
    dst* d;
    bool hit;
    unsigned seq;
    do {
        seq = read_seqbegin(&m->lock);
        d = READ_ONCE(m->route);
        hit = d && memo_matches(m, fl);
    } while (read_seqretry(&m->lock, seq));
    // A route released since is freed only after the grace period this read holds off.
    if (!hit || !ipv4_route_is_current(route_of(d)) || !dst_hold_safe(d))
        d = nullptr;
    rcu_read_unlock();
    if (d)
        settle_flow(fl, route_of(d));
    return d;
}

// Keeps `d` (the caller keeps its own reference) as the listener's route for `req`'s key,
// unless the listener stopped: listen stop empties the memo after leaving the listening state.
void listener_memo_keep(const sock* sk, const request_sock* req, dst* d)
{
    if (req->req_ip_opts || !inet_routes_port_blind(sk))
        return;
    ipv4_flow key;
    request_flow(sk, &key, req);
    // The memo is the listener's receive-path state, written under its lock.
    listener_route_memo* m = &const_cast<inet_connection_sock*>(inet_csk(sk))->accept_queue.route_memo;
    dst* old = nullptr;
    write_seqlock(&m->lock);
    if (READ_ONCE(sk->sk_state) == TCP_ST_LISTEN) {
        dst_hold(d);
        old = m->route;
        WRITE_ONCE(m->route, d);
        m->oif = key.oif;
        m->mark = key.mark;
        m->uid = key.uid;
        m->saddr = key.saddr;
        m->daddr = key.daddr;
        m->tos = key.tos;
        m->flags = key.flags;
    }
    write_sequnlock(&m->lock);
    if (old)
        dst_release(old);
}

}  // namespace

dst* inet_csk_route_req_keep(const sock* sk, ipv4_flow* fl, request_sock* req)
{
    bool repeatable = true;
    dst* d = listener_memo_take(sk, fl, req);
    if (!d) {
        repeatable = false;
        d = route_request(sk, fl, req, &repeatable);
        if (d && repeatable)
            listener_memo_keep(sk, req, d);
    }
    if (d && repeatable && !req->req_route) {
        dst_hold(d);
        req->req_route = d;
        req->req_route_uid = sk->sk_uid;
        req->req_route_tos = conn_tos(sk);
        req->req_route_flags = listener_flow_flags(sk);
    }
    return d;
}

dst* inet_csk_route_child_sock(const sock* sk, sock* newsk, const request_sock* req)
{
    ipv4_flow* fl = &inet_sk(newsk)->cork.fl;
    // The request's reference keeps its route alive.
    ipv4_route* rt = kept_request_route(sk, req);
    if (!rt)
        return route_request(sk, fl, req, nullptr);
    // The key and what the lookup would have written into it, as when the route was kept.
    request_flow(sk, fl, req);
    settle_flow(fl, rt);
    dst_hold(&rt->dst);
    return &rt->dst;
}

namespace {

dst* inet_csk_route_again(sock* sk)
{
    inet_sock* inet = inet_sk(sk);
    rcu_read_lock();
    const ipv4_options_holder* inet_opt = rcu_dereference(inet->ip_options);
    u32 daddr = sk->sk_daddr;
    if (inet_opt && inet_opt->opt.srr)
        daddr = inet_opt->opt.faddr;
    rcu_read_unlock();
    ipv4_flow* fl = &inet->cork.fl;
    *fl = ipv4_flow{};
    fl->oif = sk->sk_bound_dev_if;
    fl->iif = 1;
    fl->mark = sk->sk_mark;
    fl->tos = conn_tos(sk);
    fl->scope = RT_SCOPE_UNIVERSE;
    fl->protocol = u8(sk->sk_protocol);
    fl->flags = listener_flow_flags(sk);
    fl->daddr = daddr;
    fl->saddr = inet->saddr;
    fl->dport = sk->sk_dport;
    fl->sport = inet->source_port;
    fl->uid = sk->sk_uid;
    ipv4_route* rt = ip_route_output_flow(sock_net(sk), fl, sk);
    if (IS_ERR(rt))
        return nullptr;
    sk_setup_caps(sk, &rt->dst);
    return &rt->dst;
}

}  // namespace

dst* inet_csk_update_pmtu(sock* sk, u32 mtu)
{
    dst* d = __sk_dst_check(sk, 0);
    if (!d) {
        d = inet_csk_route_again(sk);
        if (!d)
            return nullptr;
    }
    if (d->family_ops->pmtu_changed)
        d->family_ops->pmtu_changed(d, sk, nullptr, mtu, true);
    d = __sk_dst_check(sk, 0);
    if (!d)
        d = inet_csk_route_again(sk);
    return d;
}

void inet_csk_addr2sockaddr(sock* sk, sockaddr* uaddr)
{
    auto* sin = reinterpret_cast<sockaddr_in*>(uaddr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = sk->sk_daddr;
    sin->sin_port = sk->sk_dport;
}

// ---- the request queue ----

void inet_csk_reqsk_queue_hash_add(sock* sk, request_sock* req, unsigned long timeout)
{
    timer_setup(&req->synack_timer, inet_reqsk_timer_fire, TIMER_PINNED);
    mod_timer(&req->synack_timer, jiffies + timeout);
    (void)inet_ehash_add(req_to_sk(req), nullptr);
    // The table's, the timer's and the caller's.
    refcount_set(&req_to_sk(req)->sk_refcnt, 3);
    inet_csk_reqsk_queue_added(sk);
}

bool inet_csk_reqsk_queue_drop(sock* sk, request_sock* req)
{
    bool found = false;
    sock* rsk = req_to_sk(req);
    // The established table's lock is bottom halves off.
    local_bh_disable();
    if (!hlist_nulls_unhashed(&rsk->sk_node)) {
        hlist_nulls_del_init_rcu(&rsk->sk_node);
        found = true;
    }
    local_bh_enable();
    if (timer_pending(&req->synack_timer) && del_timer(&req->synack_timer))
        reqsk_put(req);
    if (found) {
        inet_csk_reqsk_queue_removed(sk, req);
        reqsk_put(req);
    }
    return found;
}

void inet_csk_reqsk_queue_drop_and_put(sock* sk, request_sock* req)
{
    inet_csk_reqsk_queue_drop(sk, req);
    reqsk_put(req);
}

int inet_rtx_syn_ack(const sock* parent, request_sock* req)
{
    int err = req->req_methods->rtx_syn_ack(parent, req);
    if (!err)
        req->synack_resends++;
    return err;
}

unsigned long inet_reqsk_synack_wait(unsigned timeouts)
{
    if (timeouts >= 7)  // 250 << 7 already passes the cap
        return SYNACK_WAIT_MAX;
    unsigned long wait = SYNACK_WAIT_BASE << timeouts;
    return wait < SYNACK_WAIT_MAX ? wait : SYNACK_WAIT_MAX;
}

void inet_reqsk_prune_threshold(int qlen, int young, u32 max_backlog, int* thresh)
{
    if (u32(qlen) << 1 <= (max_backlog > 8 ? max_backlog : 8))
        return;
    int y = young << 1;
    while (*thresh > 2) {
        if (qlen < y)
            break;
        (*thresh)--;
        y <<= 1;
    }
}

void inet_reqsk_synack_decide(const request_sock* req, int thresh, int max_retries, u8 defer_accept, bool* expire,
                              bool* resend)
{
    if (!defer_accept) {
        *expire = req->req_timeouts >= thresh;
        *resend = true;
        return;
    }
    *expire = req->req_timeouts >= thresh && (!req->req_acked || req->req_timeouts >= max_retries);
    *resend = !req->req_acked || req->req_timeouts >= defer_accept - 1;
}

void inet_reqsk_timer_fire(wheel_timer* t)
{
    request_sock* req = from_timer(t, &request_sock::synack_timer);
    sock* sk_listener = reqsk_listener(req);
    if (sk_listener->sk_state != TCP_ST_LISTEN) {
        inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
        return;
    }
    inet_connection_sock* icsk = inet_csk(sk_listener);
    net_namespace* net = sock_net(sk_listener);
    inet_accept_queue* queue = &icsk->accept_queue;

    int max_retries = icsk->syn_retry_limit ? icsk->syn_retry_limit : net->ipv4.sysctl_tcp_synack_retries;
    int thresh = max_retries;
    // With a long SYN queue, requests that already had a resend (not young) are likely from a
    // flood: they expire after fewer retries, never fewer than 2.
    inet_reqsk_prune_threshold(atomic_read(&queue->qlen), atomic_read(&queue->young),
                               READ_ONCE(sk_listener->sk_max_ack_backlog), &thresh);
    u8 defer = READ_ONCE(queue->defer_accept);
    if (defer)
        max_retries = defer;
    bool expire, resend;
    inet_reqsk_synack_decide(req, thresh, max_retries, defer, &expire, &resend);

    if (req->req_methods->syn_ack_timeout)
        req->req_methods->syn_ack_timeout(req);
    if (!expire && (!resend || !inet_rtx_syn_ack(sk_listener, req) || req->req_acked)) {
        if (req->req_timeouts == 0)
            atomic_dec(&queue->young);
        // Seven bits: a long deferred accept must not wrap the count back to "young".
        if (req->req_timeouts < REQ_TIMEOUTS_MAX)
            req->req_timeouts++;
        mod_timer(&req->synack_timer, jiffies + inet_reqsk_synack_wait(req->req_timeouts));
        return;
    }
    inet_csk_reqsk_queue_drop_and_put(sk_listener, req);
}

// ---- listen and accept ----

int inet_csk_listen_start(sock* sk, int backlog)
{
    inet_connection_sock* icsk = inet_csk(sk);
    (void)backlog;
    request_queue_init(&icsk->accept_queue);
    sk->sk_ack_backlog = 0;
    inet_csk_delack_init(icsk, 0);
    // Set before the port check so that the conflict rules see a listener.
    sk->sk_state = TCP_ST_LISTEN;
    if (!sk->sk_prot->get_port(sk, sk->sk_num)) {
        inet_sk(sk)->source_port = cpu_to_be16(sk->sk_num);
        sk_dst_reset(sk);
        int err = sk->sk_prot->hash(sk);
        if (!err)
            return 0;
        inet_sk_set_state(sk, TCP_ST_CLOSE);
        return err;
    }
    inet_sk_set_state(sk, TCP_ST_CLOSE);
    return -EADDRINUSE;
}

namespace {

// Waits for a connection to accept; 0 once the accept list has one.
int inet_csk_wait_for_connect(sock* sk, long timeo)
{
    inet_connection_sock* icsk = inet_csk(sk);
    int err;
    for (;;) {
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait_exclusive(&sk->sk_wq->wait, &wait, int(TASK_INTERRUPTIBLE));
        release_sock(sk);
        if (reqsk_queue_empty(&icsk->accept_queue))
            timeo = schedule_timeout(timeo);
        lock_sock(sk);
        err = 0;
        if (!reqsk_queue_empty(&icsk->accept_queue)) {
            finish_wait(&sk->sk_wq->wait, &wait);
            break;
        }
        err = -EINVAL;
        if (sk->sk_state != TCP_ST_LISTEN) {
            finish_wait(&sk->sk_wq->wait, &wait);
            break;
        }
        err = int(sock_intr_errno(timeo));
        if (signal_pending(current)) {
            finish_wait(&sk->sk_wq->wait, &wait);
            break;
        }
        err = -EAGAIN;
        finish_wait(&sk->sk_wq->wait, &wait);
        if (!timeo)
            break;
    }
    return err;
}

}  // namespace

sock* inet_csk_accept(sock* sk, int flags, int* err, bool kern)
{
    (void)kern;
    inet_connection_sock* icsk = inet_csk(sk);
    inet_accept_queue* queue = &icsk->accept_queue;
    request_sock* req = nullptr;
    sock* newsk = nullptr;
    int error;

    lock_sock_nested(sk, 0);
    error = -EINVAL;
    if (sk->sk_state != TCP_ST_LISTEN)
        goto out_err;
    if (reqsk_queue_empty(queue)) {
        long timeo = (unsigned(flags) & O_NONBLOCK_FLAG) ? 0 : sk->sk_rcvtimeo;
        error = -EAGAIN;
        if (!timeo)
            goto out_err;
        error = inet_csk_wait_for_connect(sk, timeo);
        if (error)
            goto out_err;
    }
    req = reqsk_queue_remove(queue, sk);
    newsk = req->req_child;
    if (sk->sk_protocol == IPPROTO_TCP && req->fastopen_listener) {
        local_bh_disable();
        if (req->fastopen_listener) {
            // The handshake is still on: the child keeps the request until it ends.
            req->req_child = nullptr;
            req = nullptr;
        }
        local_bh_enable();
    }
    release_sock(sk);
    if (newsk && mem_cgroup_sockets_enabled()) {
        lock_sock(newsk);
        mem_cgroup_sk_alloc(newsk);
        if (newsk->sk_memcg) {
            int amt = sk_mem_pages(newsk->sk_forward_alloc + atomic_read(&newsk->sk_backlog.rmem_alloc));
            if (amt)
                (void)mem_cgroup_charge_skmem(static_cast<mem_cgroup*>(newsk->sk_memcg), unsigned(amt));
        }
        release_sock(newsk);
    }
    if (req)
        reqsk_put(req);
    return newsk;
out_err:
    release_sock(sk);
    *err = error;
    return nullptr;
}

sock* inet_csk_reqsk_queue_add(sock* sk, request_sock* req, sock* child)
{
    inet_accept_queue* queue = &inet_csk(sk)->accept_queue;
    local_bh_disable();
    if (sk->sk_state != TCP_ST_LISTEN) {
        local_bh_enable();
        inet_csk_child_abandon(sk, req, child);
        return nullptr;
    }
    req->req_child = child;
    req->queue_next = nullptr;
    if (!queue->rskq_accept_head)
        queue->rskq_accept_head = req;
    else
        queue->rskq_accept_tail->queue_next = req;
    queue->rskq_accept_tail = req;
    sk->sk_ack_backlog++;
    local_bh_enable();
    return child;
}

sock* inet_csk_complete_hashdance(sock* sk, sock* child, request_sock* req, bool own_req)
{
    if (own_req) {
        inet_csk_reqsk_queue_drop(sk, req);
        // The child took the request's place in the table, so the drop did not count it out.
        inet_csk_reqsk_queue_removed(sk, req);
        if (inet_csk_reqsk_queue_add(sk, req, child))
            return child;
    }
    // Too bad: the duplicate loses, or the listener stopped.
    bh_unlock_sock(child);
    sock_put(child);
    return nullptr;
}

void inet_csk_child_abandon(sock* sk, request_sock* req, sock* child)
{
    sk->sk_prot->disconnect(child, int(O_NONBLOCK_FLAG));
    sock_orphan(child);
    (*sk->sk_prot->orphan_count)++;
    if (sk->sk_protocol == IPPROTO_TCP && req->fastopen_listener) {
        BUG_ON(tcp_sk(child)->fastopen_req_sock != req);
        BUG_ON(sk != reqsk_listener(req));
        // The child's handshake never ended: the request is not its to free any more.
        tcp_sk(child)->fastopen_req_sock = nullptr;
    }
    inet_csk_destroy_sock(child);
}

void inet_csk_listen_stop(sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    inet_accept_queue* queue = &icsk->accept_queue;
    request_sock* next;
    request_sock* req;

    // No longer listening: the receive path keeps no route after this.
    local_bh_disable();
    write_seqlock(&queue->route_memo.lock);
    dst* kept = queue->route_memo.route;
    WRITE_ONCE(queue->route_memo.route, nullptr);
    write_sequnlock(&queue->route_memo.lock);
    local_bh_enable();
    if (kept)
        dst_release(kept);

    while ((req = reqsk_queue_remove(queue, sk)) != nullptr) {
        sock* child = req->req_child;
        local_bh_disable();
        bh_lock_sock(child);
        WARN_ON(sock_owned_by_user(child));
        sock_hold(child);
        inet_csk_child_abandon(sk, req, child);
        reqsk_put(req);
        bh_unlock_sock(child);
        local_bh_enable();
        sock_put(child);
        cond_resched();
    }
    if (queue->fastopenq.rskq_rst_head) {
        local_bh_disable();
        req = queue->fastopenq.rskq_rst_head;
        queue->fastopenq.rskq_rst_head = nullptr;
        queue->fastopenq.rskq_rst_tail = nullptr;
        local_bh_enable();
        while (req) {
            next = req->queue_next;
            reqsk_put(req);
            req = next;
        }
    }
    WARN_ON_ONCE(sk->sk_ack_backlog);
}

// ---- children and teardown ----

sock* inet_csk_clone_lock(const sock* sk, const request_sock* req, gfp_t priority)
{
    sock* newsk = sk_clone_lock(sk, priority);
    if (!newsk)
        return nullptr;
    const sock_common* rsk = &req->common;
    inet_connection_sock* newicsk = inet_csk(newsk);
    inet_sk_set_state(newsk, TCP_ST_SYN_RECV);
    newicsk->bind_bucket = nullptr;
    newsk->sk_dport = rsk->sk_dport;
    newsk->sk_num = rsk->sk_num;
    inet_sk(newsk)->source_port = cpu_to_be16(rsk->sk_num);
    // Only listeners are freed after a grace period.
    sock_reset_flag(newsk, SOCK_RCU_FREE);
    inet_sk(newsk)->multicast_memberships = nullptr;
    newsk->sk_mark = req->req_mark;
    atomic64_set(&newsk->sk_cookie, atomic64_read(&rsk->sk_cookie));
    newicsk->retransmit_count = 0;
    newicsk->rto_backoff = 0;
    newicsk->probes_out_count = 0;
    newicsk->zero_probe_since = 0;
    memset(&newicsk->accept_queue, 0, sizeof(newicsk->accept_queue));
    return newsk;
}

void inet_csk_prepare_forced_close(sock* sk)
{
    // sk_clone_lock left two references; the caller keeps the other (and the lock).
    sock_put(sk);
    sock_set_flag(sk, SOCK_DEAD);
    (*sk->sk_prot->orphan_count)++;
    sk->sk_num = 0;
}

void inet_csk_destroy_sock(sock* sk)
{
    WARN_ON(sk->sk_state != TCP_ST_CLOSE);
    WARN_ON(!sock_flag(sk, SOCK_DEAD));
    WARN_ON(!sk_unhashed(sk));
    WARN_ON(sk->sk_num && !inet_csk(sk)->bind_bucket);
    sk->sk_prot->destroy(sk);
    sk_stream_kill_queues(sk);
    sk_policy_free(sk);
    (*sk->sk_prot->orphan_count)--;
    sock_put(sk);
}

}  // namespace varnu
