// The TCP metrics cache and its generic-netlink family "tcp_metrics".
//
// Lock rule: `tcpm_lock` (bottom halves off) serialises every change of the chains; readers
// walk them under RCU. Metric values change in place without the lock. The Fast Open part of
// an entry is read and written only inside `fastopen_seq`, whose writers disable bottom
// halves.
#include <net/genetlink.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/tcp.h>
#include <net/tcp_metrics.h>
#include <uapi/varnu/capability.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kstrtox.h>
#include <varnu/mmzone.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>
#include <varnu/seqlock.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

#include <net/dst.h>

namespace varnu {

namespace {

// Remembers, per network namespace and per pair of source and destination address, what earlier
// TCP connections learned about the path, so that a new connection starts from those values. A
// closing socket folds its measurements into the pair's entry, a connecting socket reads them
// back, and the Fast Open calls keep an MSS, a cookie and a SYN loss count beside them. The
// entries live in one chained hash table shared by the namespaces, and a long chain recycles its
// oldest entry instead of growing. The netlink handlers look up, dump and delete the same entries.
// The table must exist before a lookup runs, so initialisation registers the namespace hooks ahead
// of the netlink family.
constexpr u16 AF_INET_NR = 2;
constexpr u16 AF_INET6_NR = 10;

// Route metric numbers (the attribute numbers of the route's metrics; value i at i - 1).
constexpr unsigned RTAX_LOCK = 1;
constexpr unsigned RTAX_RTT = 4;
constexpr unsigned RTAX_RTTVAR = 5;
constexpr unsigned RTAX_SSTHRESH = 6;
constexpr unsigned RTAX_CWND = 7;
constexpr unsigned RTAX_REORDERING = 9;
constexpr unsigned RTAX_RTO_MIN = 13;

constexpr u32 TCP_TIMEOUT_FALLBACK = 750;  // 3 s
// 200 ms on the scale where 750 jiffies are 3 s, that is 4 ms a jiffy.
constexpr u32 TCP_RTO_MIN_JIFFIES = 50;

spinlock tcpm_lock;
seqcount_t fastopen_seq;
tcpm_entry** tcpm_hash;  // 2^tcpm_hash_log chain heads
// May be 0, for a table with a single chain; bucket_of then skips its shift.
unsigned tcpm_hash_log;
// Number of slots asked for by the boot option; 0 lets tcpm_table_log choose by memory size.
unsigned long tcpmhash_entries;

// The recycling marker of a failed chain walk.
tcpm_entry* const TCPM_RECYCLE = reinterpret_cast<tcpm_entry*>(1);

// `type` counts from 1: a type of 0 would index before the array.
u32 route_metric(const dst* d, unsigned type)
{
    return dst_metrics_ptr(d)[type - 1];
}

bool route_locks(const dst* d, unsigned type)
{
    return (route_metric(d, RTAX_LOCK) & (1u << type)) != 0;
}

bool entry_locked(const tcpm_entry* e, unsigned idx) { return (e->lock & (1u << idx)) != 0; }

u32 now_jiffies() { return u32(jiffies); }

// Mixes in the namespace, so the same address tends to land in different chains for different
// namespaces, then keeps the top bits of a multiplicative hash. With a log of 13 the shift is 19,
// which leaves a bucket from 0 to 8191.
unsigned bucket_of(u32 hash, const net_namespace* net)
{
    hash ^= net->hash_mix;
    // A log of 0 would mean shifting a 32-bit value by 32, which C++ leaves undefined.
    if (tcpm_hash_log == 0)
        return 0;
    return (hash * 0x61C88647u) >> (32 - tcpm_hash_log);
}

// The family takes part: an IPv4 key's unused words are zero, so without it an IPv4 entry would
// match an IPv6 address that starts with its four bytes and continues with zeros.
bool addr_equal(const tcpm_addr* a, const tcpm_addr* b)
{
    if (a->family != b->family)
        return false;
    unsigned n = a->family == AF_INET_NR ? 1 : 4;
    for (unsigned i = 0; i < n; i++)
        if (a->words[i] != b->words[i])
            return false;
    return true;
}

void set_v4(tcpm_addr* a, u32 addr)
{
    memset(a, 0, sizeof(*a));
    a->words[0] = addr;
    a->family = AF_INET_NR;
}

void set_v6(tcpm_addr* a, const void* bytes)
{
    memset(a, 0, sizeof(*a));
    memcpy(a->words, bytes, 16);
    a->family = AF_INET6_NR;
}

// Hashes the destination only. Entries that differ just in their source address therefore share a
// chain, which lets the netlink handlers find them when no source is given.
u32 hash_of(const tcpm_addr* d)
{
    if (d->family == AF_INET_NR)
        return d->words[0];
    return d->words[0] ^ d->words[1] ^ d->words[2] ^ d->words[3];
}

// The loss word packs two values: bits 6 to 15 hold the SYN loss count, bits 4 and 5 the request
// value. A count of 3 with request 1 is 3 * 64 + 16 = 208. Both setters leave the other bits as
// they are.
unsigned syn_loss_count(const tcpm_fastopen* fo) { return fo->loss_word >> 6; }
unsigned exp_request(const tcpm_fastopen* fo) { return (fo->loss_word >> 4) & 3; }
// The count has ten bits: storing 1024 leaves 0.
void set_syn_loss(tcpm_fastopen* fo, unsigned n) { fo->loss_word = u16((fo->loss_word & 0x3f) | ((n & 0x3ff) << 6)); }
void set_exp_request(tcpm_fastopen* fo, unsigned r) { fo->loss_word = u16((fo->loss_word & ~0x30u) | ((r & 3) << 4)); }

// Seeds an entry from the route's metrics and restarts its age. The lock bits are renumbered on
// the way, because the route counts by RTAX number and the entry by TCPM index. `clear_fastopen`
// is for an entry that changes its pair; a refresh of the same pair keeps its Fast Open data.
void tcpm_load_route(tcpm_entry* e, const dst* route, bool clear_fastopen)
{
    e->stamp = now_jiffies();
    u32 lock = 0;
    if (route_locks(route, RTAX_RTT))
        lock |= 1u << TCPM_RTT;
    if (route_locks(route, RTAX_RTTVAR))
        lock |= 1u << TCPM_RTTVAR;
    if (route_locks(route, RTAX_SSTHRESH))
        lock |= 1u << TCPM_SSTHRESH;
    if (route_locks(route, RTAX_CWND))
        lock |= 1u << TCPM_CWND;
    if (route_locks(route, RTAX_REORDERING))
        lock |= 1u << TCPM_REORDERING;
    e->lock = lock;
    // The entry keeps both RTT values in a unit a thousand times finer than the route's;
    // tcpm_nl_fill divides by 1000 again for its millisecond attributes.
    e->vals[TCPM_RTT] = route_metric(route, RTAX_RTT) * 1000;
    e->vals[TCPM_RTTVAR] = route_metric(route, RTAX_RTTVAR) * 1000;
    e->vals[TCPM_SSTHRESH] = route_metric(route, RTAX_SSTHRESH);
    e->vals[TCPM_CWND] = route_metric(route, RTAX_CWND);
    e->vals[TCPM_REORDERING] = route_metric(route, RTAX_REORDERING);
    if (clear_fastopen) {
        // With bottom halves on, a softirq on this CPU could interrupt the write, find the
        // sequence odd and retry for ever, since the writer could not go on.
        local_bh_disable();
        write_seqcount_begin(&fastopen_seq);
        e->fastopen.mss = 0;
        e->fastopen.loss_word = 0;
        e->fastopen.cookie.cookie_len = 0;
        e->fastopen.cookie.cookie_exp = false;
        write_seqcount_end(&fastopen_seq);
        local_bh_enable();
    }
}

// Reloads the route's values once the entry is older than TCPM_STALE_JIFFIES, dropping what
// connections had learned. The signed difference keeps the test right when the 32-bit stamp wraps.
void tcpm_refresh_if_stale(tcpm_entry* e, const dst* route)
{
    if (s32(now_jiffies() - (e->stamp + u32(TCPM_STALE_JIFFIES))) > 0)
        tcpm_load_route(e, route, false);
}

// The entry of `bucket` that `match` accepts; TCPM_RECYCLE when there is none and the chain is
// long enough that a new pair takes its oldest entry's place, else null.
template <typename Match>
tcpm_entry* tcpm_chain_walk(unsigned bucket, Match match)
{
    unsigned depth = 0;
    for (tcpm_entry* e = rcu_dereference(tcpm_hash[bucket]); e; e = rcu_dereference(e->next)) {
        if (match(e))
            return e;
        depth++;
    }
    // The marker is not a real entry, so callers must compare against it before they dereference
    // the result.
    return depth > TCPM_RECYCLE_DEPTH ? TCPM_RECYCLE : nullptr;
}

tcpm_entry* tcpm_chain_find(const tcpm_addr* saddr, const tcpm_addr* daddr, const net_namespace* net, unsigned bucket)
{
    return tcpm_chain_walk(bucket, [&](const tcpm_entry* e) {
        return addr_equal(&e->saddr, saddr) && addr_equal(&e->daddr, daddr) && e->net == net;
    });
}

// The same for an IPv4 pair, compared in place: what addr_equal says of two IPv4 keys, without
// building them (the keys are only needed when a new entry takes the pair).
tcpm_entry* tcpm_chain_find_v4(u32 saddr, u32 daddr, const net_namespace* net, unsigned bucket)
{
    return tcpm_chain_walk(bucket, [&](const tcpm_entry* e) {
        return e->saddr.family == AF_INET_NR && e->saddr.words[0] == saddr && e->daddr.family == AF_INET_NR &&
               e->daddr.words[0] == daddr && e->net == net;
    });
}

// Returns the pair's entry, made or found, or null when memory runs out. Callers come here after a
// lockless search found nothing.
tcpm_entry* tcpm_new(const dst* route, const tcpm_addr* saddr, const tcpm_addr* daddr, net_namespace* net,
                     unsigned bucket)
{
    spin_lock_bh(&tcpm_lock);
    // The search is repeated under the lock because another context may have added the pair since
    // the lockless miss; without it the chain could hold the pair twice.
    tcpm_entry* e = tcpm_chain_find(saddr, daddr, net, bucket);
    if (e && e != TCPM_RECYCLE) {
        tcpm_refresh_if_stale(e, route);
        spin_unlock_bh(&tcpm_lock);
        return e;
    }
    bool reuse = e == TCPM_RECYCLE;
    if (reuse) {
        // A long chain: its oldest entry takes the new pair in place.
        e = tcpm_hash[bucket];
        // The marker implies a non-empty chain, so the head can be read without a null test.
        // Signed differences compare the stamps correctly across a wrap.
        for (tcpm_entry* o = e->next; o; o = o->next)
            if (s32(o->stamp - e->stamp) < 0)
                e = o;
    } else {
        // The spinlock is held with bottom halves off, so the allocation must not sleep.
        e = static_cast<tcpm_entry*>(kzalloc(sizeof(tcpm_entry), GFP_ATOMIC));
        if (!e) {
            spin_unlock_bh(&tcpm_lock);
            return nullptr;
        }
    }
    e->net = net;
    e->saddr = *saddr;
    e->daddr = *daddr;
    // Clearing the Fast Open part matters for a recycled entry: it still holds the cookie and MSS
    // of the pair that had it before.
    tcpm_load_route(e, route, true);
    if (!reuse) {
        // `next` is set before the entry is published, so a reader that reaches it can go on along
        // the chain. A recycled entry is still linked, and linking it again would close the chain
        // into a loop.
        e->next = tcpm_hash[bucket];
        rcu_assign_pointer(tcpm_hash[bucket], e);
    }
    spin_unlock_bh(&tcpm_lock);
    return e;
}

// Runs after the grace period, when no reader can still be standing on the unlinked entry.
void entry_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &tcpm_entry::rcu));
}

// Reads the Fast Open part consistently.
tcpm_fastopen fastopen_copy(const tcpm_entry* e)
{
    tcpm_fastopen fo;
    unsigned seq;
    // A copy that overlaps a write may mix old and new fields; the changed sequence discards it
    // and the loop reads again.
    do {
        seq = read_seqcount_begin(&fastopen_seq);
        fo = e->fastopen;
    } while (read_seqcount_retry(&fastopen_seq, seq));
    return fo;
}

// The socket's key pair: false for a family the cache does not keep.
bool sock_keys(const sock* sk, tcpm_addr* saddr, tcpm_addr* daddr)
{
    if (sk->sk_family == AF_INET_NR) {
        set_v4(saddr, sk->sk_rcv_saddr);
        set_v4(daddr, sk->sk_daddr);
        return true;
    }
    if (sk->sk_family == AF_INET6_NR) {
        u32 w[4];
        memcpy(w, sk->sk_v6_daddr, 16);
        // An IPv6 socket whose peer is an IPv4-mapped address gets an IPv4 key, so it shares its
        // entry with plain IPv4 sockets to that peer.
        if (w[0] == 0 && w[1] == 0 && w[2] == cpu_to_be32(0x0000ffff)) {
            set_v4(saddr, sk->sk_rcv_saddr);
            set_v4(daddr, sk->sk_daddr);
        } else {
            set_v6(saddr, sk->sk_v6_rcv_saddr);
            set_v6(daddr, sk->sk_v6_daddr);
        }
        return true;
    }
    return false;
}

net_namespace* route_net(const dst* route) { return netdev_namespace(route->netdev); }

// The cached route of a socket its owner holds.
dst* sock_route(const sock* sk) { return sk->sk_dst_cache; }

}  // namespace

unsigned tcpm_hash_log_get() { return tcpm_hash_log; }

// Finds the socket's entry and refreshes it when stale. Gives null without a route, for a family
// the cache does not keep, when the pair is missing and `create` is false, or when allocation
// fails; the recycling marker is not passed on. The caller must hold rcu_read_lock for as long as
// it uses the entry, because a flush or a delete may unlink it and free it after the grace period.
tcpm_entry* tcpm_lookup_sock(sock* sk, const dst* route, bool create)
{
    if (!route)
        return nullptr;
    tcpm_addr saddr, daddr;
    net_namespace* net = route_net(route);
    tcpm_entry* e;
    unsigned bucket;
    if (sk->sk_family == AF_INET_NR) {
        // An IPv4 socket's key is its two addresses as they stand (hash_of of an IPv4 key is
        // its address): the keys are built only for a new entry.
        bucket = bucket_of(sk->sk_daddr, net);
        // The bucket must equal what hash_of and bucket_of give for the built key, since tcpm_new
        // links the new entry into this same bucket.
        e = tcpm_chain_find_v4(sk->sk_rcv_saddr, sk->sk_daddr, net, bucket);
        if (!e || e == TCPM_RECYCLE) {
            if (!create)
                return nullptr;
            (void)sock_keys(sk, &saddr, &daddr);
            return tcpm_new(route, &saddr, &daddr, net, bucket);
        }
        tcpm_refresh_if_stale(e, route);
        return e;
    }
    if (!sock_keys(sk, &saddr, &daddr))
        return nullptr;
    bucket = bucket_of(hash_of(&daddr), net);
    e = tcpm_chain_find(&saddr, &daddr, net, bucket);
    if (e == TCPM_RECYCLE)
        e = nullptr;
    if (e || !create) {
        if (e)
            tcpm_refresh_if_stale(e, route);
        return e;
    }
    return tcpm_new(route, &saddr, &daddr, net, bucket);
}

// Merges a closing socket's measurements into its entry. A locked metric keeps the route's value,
// so each store tests its lock bit first. Which of the window, threshold and reordering values
// change depends on whether the connection still had an infinite threshold, had reached its
// threshold in the open state, or was in some other state.
void tcpm_save_on_close(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    dst* route = sock_route(sk);
    sk->sk_dst_pending_confirm = 1;
    if (sock_net(sk)->ipv4.sysctl_tcp_nometrics_save || !route)
        return;

    rcu_read_lock();
    // The lookup here does not create an entry, as there would be nothing to store in it. The
    // stamp is left alone too, so the entry goes on ageing.
    if (icsk->rto_backoff || !tp->rtt_smoothed) {
        // No trustworthy RTT: forget the stored one so that the next connection measures.
        tcpm_entry* e = tcpm_lookup_sock(sk, route, false);
        if (e && !entry_locked(e, TCPM_RTT))
            e->vals[TCPM_RTT] = 0;
        rcu_read_unlock();
        return;
    }
    tcpm_entry* e = tcpm_lookup_sock(sk, route, true);
    if (!e) {
        rcu_read_unlock();
        return;
    }

    u32 rtt = e->vals[TCPM_RTT];
    // A longer RTT is taken over at once, a shorter one moves the stored value by an eighth of the
    // gap. Stored 80000 and measured 40000 give 80000 - 5000 = 75000; measured 100000 gives
    // 100000.
    s32 m = s32(rtt - tp->rtt_smoothed);
    if (!entry_locked(e, TCPM_RTT))
        e->vals[TCPM_RTT] = m <= 0 ? tp->rtt_smoothed : rtt - u32(m >> 3);
    if (!entry_locked(e, TCPM_RTTVAR)) {
        // The sample is half the RTT gap or the socket's own deviation, whichever is larger. It
        // follows the same pattern: rises count in full, falls by a quarter. With a gap of 40000,
        // a smaller own deviation and 60000 stored, the sample is 20000 and the result 60000 -
        // 10000 = 50000.
        u32 d = u32(m < 0 ? -m : m) / 2;
        if (d < tp->rtt_dev)
            d = tp->rtt_dev;
        u32 var = e->vals[TCPM_RTTVAR];
        e->vals[TCPM_RTTVAR] = d >= var ? d : var - (var - d) / 4;
    }

    u32* ss = &e->vals[TCPM_SSTHRESH];
    u32* cw = &e->vals[TCPM_CWND];
    // No finite threshold was in force, so the stored values may only rise. A stored threshold of
    // 0 means none is known and stays 0.
    if (tp->slow_start_thresh >= TCP_INFINITE_SSTHRESH) {
        if (!entry_locked(e, TCPM_SSTHRESH) && *ss && *ss < (tp->cong_window >> 1))
            *ss = tp->cong_window >> 1;
        if (!entry_locked(e, TCPM_CWND) && tp->cong_window > *cw)
            *cw = tp->cong_window;
    } else if (tp->cong_window >= tp->slow_start_thresh && icsk->cong_state == CA_OPEN) {
        // The threshold becomes the larger of half the window and the socket's threshold, and the
        // stored window moves halfway to the current one. A window of 40, a threshold of 15 and a
        // stored window of 20 store 20 and 30.
        if (!entry_locked(e, TCPM_SSTHRESH))
            *ss = (tp->cong_window >> 1) > tp->slow_start_thresh ? (tp->cong_window >> 1) : tp->slow_start_thresh;
        if (!entry_locked(e, TCPM_CWND))
            *cw = (*cw + tp->cong_window) >> 1;
    } else {
        // Here the current window is no good guide, so the stored one is averaged with the
        // threshold instead: 20 stored and a threshold of 10 give 15.
        if (!entry_locked(e, TCPM_CWND))
            *cw = (*cw + tp->slow_start_thresh) >> 1;
        if (!entry_locked(e, TCPM_SSTHRESH) && *ss && *ss < tp->slow_start_thresh)
            *ss = tp->slow_start_thresh;
        // The degree is stored only when it exceeds the stored one and differs from the system
        // setting, so a plain default does not get recorded as a finding about this path.
        u32 reo = e->vals[TCPM_REORDERING];
        if (!entry_locked(e, TCPM_REORDERING) && reo < tp->reorder_degree &&
            tp->reorder_degree != u32(sock_net(sk)->ipv4.sysctl_tcp_reordering))
            e->vals[TCPM_REORDERING] = tp->reorder_degree;
    }
    // The merged values count as fresh from now on, which puts off both the reload from the route
    // and the choice of this entry for recycling.
    e->stamp = now_jiffies();
    rcu_read_unlock();
}

// Loads the cached values into a socket and sets its first retransmission timeout. A zero value
// means unknown: the threshold then goes back to infinite, and the reordering degree stays as it
// was.
void tcpm_apply_on_connect(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    inet_connection_sock* icsk = inet_csk(sk);
    dst* route = sock_route(sk);
    sk->sk_dst_pending_confirm = 1;
    u32 crtt = 0;

    rcu_read_lock();
    tcpm_entry* e = route ? tcpm_lookup_sock(sk, route, true) : nullptr;
    if (e) {
        // This must come before the threshold is set, since the threshold is capped by the clamp.
        if (entry_locked(e, TCPM_CWND))
            tp->cong_window_clamp = e->vals[TCPM_CWND];
        u32 v = e->vals[TCPM_SSTHRESH];
        if (v)
            tp->slow_start_thresh = v < tp->cong_window_clamp ? v : tp->cong_window_clamp;
        else
            tp->slow_start_thresh = TCP_INFINITE_SSTHRESH;
        v = e->vals[TCPM_REORDERING];
        if (v && v != tp->reorder_degree)
            tp->reorder_degree = v;
        crtt = e->vals[TCPM_RTT];
    }
    rcu_read_unlock();

    // The cached RTT sets the timeout only when it exceeds the socket's own. A value of 3200000 is
    // 100 jiffies, giving 100 + 200 = 300; a value of 320000 is 10 jiffies, where the floor
    // applies and gives 10 + 50 = 60.
    if (crtt > tp->rtt_smoothed) {
        crtt /= 32000;  // µs × 8 → jiffies
        u32 floor = TCP_RTO_MIN_JIFFIES;
        if (route && route_locks(route, RTAX_RTO_MIN))
            floor = u32(__msecs_to_jiffies(route_metric(route, RTAX_RTO_MIN)));
        icsk->rto_jiffies = crtt + (2 * crtt > floor ? 2 * crtt : floor);
    } else if (tp->rtt_smoothed == 0) {
        // No RTT from the handshake (RFC 6298 5.7): the fallback timeout.
        tp->rtt_var = tp->rtt_dev = tp->rtt_dev_max = 3000000;
        // Reached only when neither the socket nor the cache has an RTT. A socket with its own RTT
        // at or above the cached one keeps the timeout it has.
        icsk->rto_jiffies = TCP_TIMEOUT_FALLBACK;
    }
}

// Tells whether the cache holds a non-zero RTT for the peer of a connection request. It does not
// create an entry. A stale entry is reloaded first, so an old measurement no longer counts unless
// the route itself supplies an RTT.
bool tcpm_peer_rtt_known(const request_sock* req, const dst* route)
{
    if (!route)
        return false;
    const sock_common* c = &req->common;
    tcpm_addr saddr, daddr;
    s32 family = req->req_methods->family;
    if (family == AF_INET_NR) {
        set_v4(&saddr, c->sk_rcv_saddr);
        set_v4(&daddr, c->sk_daddr);
    } else if (family == AF_INET6_NR) {
        set_v6(&saddr, c->sk_v6_rcv_saddr);
        set_v6(&daddr, c->sk_v6_daddr);
    } else {
        return false;
    }
    net_namespace* net = route_net(route);
    unsigned bucket = bucket_of(hash_of(&daddr), net);
    bool known = false;
    rcu_read_lock();
    for (tcpm_entry* e = rcu_dereference(tcpm_hash[bucket]); e; e = rcu_dereference(e->next)) {
        if (addr_equal(&e->saddr, &saddr) && addr_equal(&e->daddr, &daddr) && e->net == net) {
            tcpm_refresh_if_stale(e, route);
            known = e->vals[TCPM_RTT] != 0;
            break;
        }
    }
    rcu_read_unlock();
    return known;
}

// Without an entry both outputs stay untouched, and an unknown MSS leaves `*mss` alone, so the
// caller must set them beforehand. With an entry the cookie is overwritten even when the stored
// one is empty.
void tcpm_fastopen_get(sock* sk, u16* mss, tfo_cookie* cookie)
{
    rcu_read_lock();
    tcpm_entry* e = tcpm_lookup_sock(sk, sock_route(sk), false);
    if (e) {
        tcpm_fastopen fo = fastopen_copy(e);
        if (fo.mss)
            *mss = fo.mss;
        *cookie = fo.cookie;
        // Only a request value of exactly 1 raises the flag; 2 and 3 do not.
        if (cookie->cookie_len <= 0 && exp_request(&fo) == 1)
            cookie->cookie_exp = true;
    }
    rcu_read_unlock();
}

// Records the outcome of a Fast Open attempt. An MSS of 0 and a null or empty cookie mean nothing
// new and leave the stored values alone.
void tcpm_fastopen_set(sock* sk, u16 mss, const tfo_cookie* cookie, bool syn_lost, u16 try_exp)
{
    dst* route = sock_route(sk);
    if (!route)
        return;
    rcu_read_lock();
    tcpm_entry* e = tcpm_lookup_sock(sk, route, true);
    if (e) {
        tcpm_fastopen* fo = &e->fastopen;
        local_bh_disable();
        write_seqcount_begin(&fastopen_seq);
        if (mss)
            fo->mss = mss;
        // The request value only goes up, and only while the entry has neither a cookie nor the
        // `cookie_exp` flag.
        if (cookie && cookie->cookie_len > 0)
            fo->cookie = *cookie;
        else if (try_exp > exp_request(fo) && fo->cookie.cookie_len <= 0 && !fo->cookie.cookie_exp)
            set_exp_request(fo, try_exp);
        // A call that reports no loss resets the count, so it measures losses in a row. The time
        // of the last loss stays, but tcpm_nl_fill reports it only while the count is above 0.
        if (syn_lost) {
            set_syn_loss(fo, syn_loss_count(fo) + 1);
            fo->last_syn_loss = jiffies;
        } else {
            set_syn_loss(fo, 0);
        }
        write_seqcount_end(&fastopen_seq);
        local_bh_enable();
    }
    rcu_read_unlock();
}

// Removes the entries of `net`, or, when `net` is null, those of namespaces whose reference count
// has dropped to zero. The lock is taken anew for each chain, so bottom halves are not held off
// for the whole table.
void tcpm_flush(net_namespace* net)
{
    if (!tcpm_hash)
        return;
    unsigned n = 1u << tcpm_hash_log;
    for (unsigned b = 0; b < n; b++) {
        spin_lock_bh(&tcpm_lock);
        tcpm_entry** pp = &tcpm_hash[b];
        while (tcpm_entry* e = *pp) {
            bool match = net ? e->net == net : refcount_read(&e->net->count) == 0;
            if (match) {
                // After an unlink `pp` stays where it is, because it already points at the
                // following entry. The removed entry keeps its own `next`, so a reader standing on
                // it can finish the walk.
                rcu_assign_pointer(*pp, e->next);
                call_rcu(&e->rcu, entry_free_rcu);
            } else {
                pp = &e->next;
            }
        }
        spin_unlock_bh(&tcpm_lock);
    }
}

// Rounds the slot count up to a power of two and returns its log: 5000 gives fls(4999) = 13, that
// is 8192 slots, and 8192 gives 13 as well.
unsigned tcpm_table_log(unsigned long slots, unsigned long ram_pages)
{
    if (!slots)
        slots = ram_pages >= 131072 ? 16384 : 8192;
    return slots <= 1 ? 0 : unsigned(fls(unsigned(slots - 1)));
}

int tcpm_net_init(net_namespace* net)
{
    // The table is allocated once, with the initial namespace. Others share it, told apart by the
    // `net` pointer in each entry.
    if (net != &init_net)
        return 0;
    unsigned log = tcpm_table_log(tcpmhash_entries, totalram_pages());
    auto* table = static_cast<tcpm_entry**>(kvzalloc(sizeof(tcpm_entry*) << log, GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    tcpm_hash_log = log;
    tcpm_hash = table;
    return 0;
}

void tcpm_net_exit(list_head*)
{
    // One sweep serves the whole batch: the dying namespaces are recognised by their zero count,
    // so the list is not needed.
    tcpm_flush(nullptr);
}

__init_text int tcpmhash_entries_option(char* text)
{
    if (!text || !*text)
        return 0;
    // Base 0 accepts decimal, 0x and octal forms. A value of 0 has the same effect as not giving
    // the option.
    tcpmhash_entries = simple_strtoul(text, &text, 0);
    return 1;
}

// ---- generic netlink ----

namespace {

int put_addr(skbuff* msg, const tcpm_addr* a, int v4_attr, int v6_attr)
{
    if (a->family == AF_INET_NR)
        return nla_put(msg, v4_attr, 4, &a->words[0]);
    return nla_put(msg, v6_attr, 16, a->words);
}

u64 age_ms(u32 since)
{
    // The subtraction is done in 32 bits, so the age stays right after the jiffies counter wraps.
    return jiffies_to_msecs(u32(now_jiffies() - since));
}

}  // namespace

// Writes one entry's attributes. A negative result can leave the message half filled, so the
// callers free or cancel it.
int tcpm_nl_fill(skbuff* msg, const tcpm_entry* e)
{
    if (e->daddr.family == AF_INET_NR || e->daddr.family == AF_INET6_NR) {
        if (put_addr(msg, &e->daddr, TCPM_A_ADDR_V4, TCPM_A_ADDR_V6) < 0 ||
            put_addr(msg, &e->saddr, TCPM_A_SADDR_V4, TCPM_A_SADDR_V6) < 0)
            return -EMSGSIZE;
    } else {
        return -EAFNOSUPPORT;
    }
    u64 age = age_ms(e->stamp);
    if (nla_put_64bit(msg, TCPM_A_AGE, 8, &age, TCPM_A_PAD) < 0)
        return -EMSGSIZE;

    nla_header* nest = nla_nest_open(msg, TCPM_A_VALS);
    if (!nest)
        return -EMSGSIZE;
    int n = 0;
    for (unsigned i = 0; i < TCPM_MAX; i++) {
        // Read once into a local, because the value can change in place between the zero test and
        // the attribute writes.
        u32 v = e->vals[i];
        if (!v)
            continue;
        int err;
        if (i == TCPM_RTT || i == TCPM_RTTVAR) {
            // At least 1, since a known but short time must not show up as 0: 400 gives 1, 2500
            // gives 2.
            u32 ms = v / 1000 ? v / 1000 : 1;
            err = nla_put_word(msg, i == TCPM_RTT ? TCPM_V_RTT_US : TCPM_V_RTTVAR_US, v);
            if (!err)
                err = nla_put_word(msg, i == TCPM_RTT ? TCPM_V_RTT_MS : TCPM_V_RTTVAR_MS, ms);
        } else {
            // The attribute numbers start at 1, one above the metric's index.
            err = nla_put_word(msg, int(i) + 1, v);
        }
        if (err < 0)
            return -EMSGSIZE;
        n++;
    }
    // With every metric unknown the empty nest is taken out of the message again.
    if (n)
        nla_nest_close(msg, nest);
    else
        nla_nest_drop(msg, nest);

    tcpm_fastopen fo = fastopen_copy(e);
    if (fo.mss && nla_put_half(msg, TCPM_A_FO_MSS, fo.mss) < 0)
        return -EMSGSIZE;
    if (syn_loss_count(&fo)) {
        u64 lage = jiffies_to_msecs(jiffies - fo.last_syn_loss);
        if (nla_put_half(msg, TCPM_A_FO_SYN_DROPS, u16(syn_loss_count(&fo))) < 0 ||
            nla_put_64bit(msg, TCPM_A_FO_SYN_DROP_AGE, 8, &lage, TCPM_A_PAD) < 0)
            return -EMSGSIZE;
    }
    if (fo.cookie.cookie_len > 0 &&
        nla_put(msg, TCPM_A_FO_COOKIE, fo.cookie.cookie_len, fo.cookie.cookie_bytes) < 0)
        return -EMSGSIZE;
    return 0;
}

namespace {


// 0 with the key set, 1 when the address is optional and absent, or a negative error.
int tcpm_nl_addr_get(genl_request_info* info, tcpm_addr* key, u32* hash, bool optional, int v4, int v6)
{
    // The IPv4 attribute wins when both are present. Its hash is the address itself, just as
    // hash_of gives for an IPv4 key.
    nla_header* a = info->attrs[v4];
    if (a) {
        u32 addr = nla_read_u32(a);
        set_v4(key, addr);
        if (hash)
            *hash = addr;
        return 0;
    }
    a = info->attrs[v6];
    if (a) {
        if (nla_payload_len(a) != 16)
            return -EINVAL;
        set_v6(key, nla_payload(a));
        if (hash)
            *hash = hash_of(key);
        return 0;
    }
    return optional ? 1 : -EAFNOSUPPORT;
}

bool entry_matches(const tcpm_entry* e, const tcpm_addr* daddr, const tcpm_addr* saddr, bool src,
                   const net_namespace* net)
{
    return addr_equal(&e->daddr, daddr) && (!src || addr_equal(&e->saddr, saddr)) && e->net == net;
}

int tcpm_nl_get(skbuff*, genl_request_info* info)
{
    tcpm_addr daddr, saddr;
    u32 hash;
    int ret = tcpm_nl_addr_get(info, &daddr, &hash, false, TCPM_A_ADDR_V4, TCPM_A_ADDR_V6);
    if (ret < 0)
        return ret;
    // The source is optional here: without one, the first chain entry for the destination in this
    // namespace is the answer.
    bool src = tcpm_nl_addr_get(info, &saddr, nullptr, false, TCPM_A_SADDR_V4, TCPM_A_SADDR_V6) == 0;

    // Allocated before the RCU section, because a GFP_KERNEL allocation may sleep.
    skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = genlmsg_put(msg, info->snd_portid, info->snd_seq, &tcp_metrics_nl_family, 0,
                            info->genlhdr->cmd);
    if (!hdr) {
        kfree_skb(msg);
        return -EMSGSIZE;
    }
    net_namespace* net = info->net;
    unsigned bucket = bucket_of(hash, net);
    ret = -ESRCH;
    rcu_read_lock();
    for (tcpm_entry* e = rcu_dereference(tcpm_hash[bucket]); e; e = rcu_dereference(e->next)) {
        if (entry_matches(e, &daddr, &saddr, src, net)) {
            ret = tcpm_nl_fill(msg, e);
            break;
        }
    }
    rcu_read_unlock();
    if (ret < 0) {
        kfree_skb(msg);
        return ret;
    }
    genlmsg_end(msg, hdr);
    return genlmsg_reply(msg, info);
}

// Sends the namespace's entries over as many calls as needed, keeping the chain number and the
// position in the chain in `cb->args`. If the buffer fills at row 5, position 3, the next call
// starts at row 5 and skips positions 0 to 2. Once no rows are left nothing is added, and the zero
// length ends the dump.
int tcpm_nl_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* net = sock_net(cb->skb->sk);
    unsigned max_rows = 1u << tcpm_hash_log;
    unsigned row = unsigned(cb->args[0]);
    unsigned s_col = unsigned(cb->args[1]);
    unsigned col = s_col;
    for (; row < max_rows; row++, s_col = 0) {
        col = 0;
        rcu_read_lock();
        // `col` also counts entries of other namespaces, so that the saved position means the same
        // place on the next call.
        for (tcpm_entry* e = rcu_dereference(tcpm_hash[row]); e; e = rcu_dereference(e->next), col++) {
            if (e->net != net)
                continue;
            if (col < s_col)
                continue;
            void* hdr = genlmsg_put(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, &tcp_metrics_nl_family,
                                    NLM_F_MULTI, TCPM_CMD_GET);
            if (!hdr || tcpm_nl_fill(skb, e) < 0) {
                // Takes the half-written entry out; `row` and `col` still point at it, so the next
                // call sends it whole.
                genlmsg_cancel(skb, hdr);
                rcu_read_unlock();
                goto done;
            }
            genlmsg_end(skb, hdr);
        }
        rcu_read_unlock();
    }
done:
    cb->args[0] = long(row);
    cb->args[1] = long(col);
    return int(skb->len);
}

int tcpm_nl_del(skbuff*, genl_request_info* info)
{
    tcpm_addr daddr, saddr;
    u32 hash;
    int ret = tcpm_nl_addr_get(info, &daddr, &hash, true, TCPM_A_ADDR_V4, TCPM_A_ADDR_V6);
    if (ret < 0)
        return ret;
    net_namespace* net = info->net;
    // A request without a destination address empties the cache for the caller's namespace and
    // succeeds even when there was nothing to remove.
    if (ret > 0) {
        tcpm_flush(net);
        return 0;
    }
    bool src = tcpm_nl_addr_get(info, &saddr, nullptr, false, TCPM_A_SADDR_V4, TCPM_A_SADDR_V6) == 0;
    unsigned bucket = bucket_of(hash, net);
    bool found = false;
    spin_lock_bh(&tcpm_lock);
    tcpm_entry** pp = &tcpm_hash[bucket];
    // The loop goes on after a match, because without a source address several entries may fit the
    // same destination.
    while (tcpm_entry* e = *pp) {
        if (entry_matches(e, &daddr, &saddr, src, net)) {
            rcu_assign_pointer(*pp, e->next);
            call_rcu(&e->rcu, entry_free_rcu);
            found = true;
        } else {
            pp = &e->next;
        }
    }
    spin_unlock_bh(&tcpm_lock);
    return found ? 0 : -ESRCH;
}

// Fills the array by attribute number at compile time, so the entries do not depend on the order
// of the attribute constants.
struct tcpm_policy_table {
    nla_policy_entry e[TCPM_A_MAX + 1];
    constexpr tcpm_policy_table() : e{}
    {
        e[TCPM_A_ADDR_V4] = nla_policy_of(NLA_KIND_U32);
        e[TCPM_A_ADDR_V6] = nla_policy_of(NLA_KIND_BINARY, 16);
    }
};
constexpr tcpm_policy_table tcpm_nl_policy;

constexpr u8 LENIENT = GENL_OP_LIBERAL | GENL_OP_NO_DUMP_CHECK | GENL_OP_LIBERAL_DUMP;

// GET serves both single lookups and dumps; DEL has no dump handler and carries the GENL_OP_ADMIN
// flag.
constexpr genl_op tcpm_nl_ops[] = {
    {tcpm_nl_get, nullptr, tcpm_nl_dump, nullptr, TCPM_CMD_GET, 0, 0, LENIENT},
    {tcpm_nl_del, nullptr, nullptr, nullptr, TCPM_CMD_DEL, 0, GENL_OP_ADMIN, LENIENT},
};

pernet_ops tcp_metrics_net_ops = {
    .list = {},
    .init = tcpm_net_init,
    .pre_exit = nullptr,
    .exit = nullptr,
    .exit_batch = tcpm_net_exit,
    .id = nullptr,
    .size = 0,
};

}  // namespace

constinit genl_family tcp_metrics_nl_family = {
    .name = "tcp_metrics",
    .version = 1,
    .maxattr = TCPM_A_MAX,
    .netnsok = true,
    .parallel_ops = false,
    .policy = tcpm_nl_policy.e,
    .ops = tcpm_nl_ops,
    .n_ops = ARRAY_SIZE(tcpm_nl_ops),
};

// Registering the namespace hooks sets up the table, so it comes before the family whose handlers
// index that table without a null test. Either failure halts the boot.
__init_text void tcp_metrics_init()
{
    seqcount_init(&fastopen_seq);
    if (register_pernet_subsys(&tcp_metrics_net_ops) < 0)
        panic("Could not allocate the tcp_metrics hash table\n");
    if (genl_register_family(&tcp_metrics_nl_family) < 0)
        panic("Could not register tcp_metrics generic netlink\n");
}

}  // namespace varnu
