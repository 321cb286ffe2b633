// IPv4 identification and the inet-peer store. The lock rule is in include/net/inetpeer.h.
#include <net/inetpeer.h>
#include <asm/tail_call.h>
#include <net/net_namespace.h>
#include <varnu/bottom_half.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/gfp.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/mmzone.h>
#include <varnu/random.h>
#include <varnu/sched.h>
#include <varnu/siphash.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// ---- identification ----

namespace {

// Buckets of 32-bit counters followed by as many 32-bit time stamps, in one allocation.
atomic_t* ip_idents;
u32* ip_tstamps;
u32 ip_idents_mask;

constexpr unsigned long IDENTS_BYTES_PER_BUCKET = 64 * 1024;
constexpr unsigned long IDENTS_MIN_BUCKETS = 2048;
constexpr unsigned long IDENTS_MAX_BUCKETS = 262144;

}  // namespace

int ip_idents_alloc()
{
    unsigned long bytes = totalram_pages() * PAGE_SIZE;
    unsigned long want = bytes / IDENTS_BYTES_PER_BUCKET;
    unsigned long buckets = IDENTS_MIN_BUCKETS;
    while (buckets < want && buckets < IDENTS_MAX_BUCKETS)
        buckets <<= 1;

    auto* table = static_cast<u32*>(kvmalloc(buckets * 2 * sizeof(u32), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    get_random_bytes(table, buckets * sizeof(u32));
    memset(table + buckets, 0, buckets * sizeof(u32));
    ip_idents = reinterpret_cast<atomic_t*>(table);
    ip_tstamps = table + buckets;
    ip_idents_mask = u32(buckets - 1);
    return 0;
}

u32 ip_idents_reserve(u32 hash, int segs)
{
    u32 bucket = hash & ip_idents_mask;
    u32* stamp = &ip_tstamps[bucket];
    u32 old = READ_ONCE(*stamp);
    u32 now = u32(jiffies);
    u32 delta = 0;

    // Only the one caller whose exchange wins draws the jump, so that a busy bucket is not
    // pushed forward once per concurrent sender. The jump is uniform in [0, now - old).
    if (old != now && cmpxchg(stamp, old, now) == old)
        delta = u32((u64(get_random_u32()) * u64(now - old)) >> 32);

    return u32(atomic_add_return(int(u32(segs) + delta), &ip_idents[bucket])) - u32(segs);
}
EXPORT_SYMBOL(ip_idents_reserve);

namespace {

bool key_is_zero(const siphash_key_t* key)
{
    return !(key->key[0] | key->key[1]);
}

// The hash of a destination the memo does not hold (or of the namespace's first datagram,
// which draws the key): computed and remembered. Out of line: the memo's hit keeps no frame
// for it.
__noinline u32 ip_ident_hash_slow(net_namespace* n, u32 daddr, u32 saddr, u8 protocol)
{
    siphash_key_t* key = &n->ipv4.ip_id_key;
    auto* memo = &n->ipv4.ip_id_memo;
    if (key_is_zero(key)) {
        get_random_bytes(key, sizeof(*key));
        irq_save_guard irq;
        write_seqlock(&memo->lock);
        memo->valid = false;
        write_sequnlock(&memo->lock);
    }
    u32 hash = u32(siphash_3u32(daddr, saddr, protocol, key));
    // Interrupts off: a reader on this processor never finds a write half done.
    irq_save_guard irq;
    write_seqlock(&memo->lock);
    memo->daddr = daddr;
    memo->saddr = saddr;
    memo->protocol = protocol;
    memo->hash = hash;
    memo->valid = true;
    write_sequnlock(&memo->lock);
    return hash;
}

// The draw when the memo misses or the bucket's stamp is older than this tick: its calls take
// a frame, which the common draw below does without.
__noinline u16 ip_select_ident_slow(net_namespace* n, u32 daddr, u32 saddr, u8 protocol, int segs)
{
    auto* memo = &n->ipv4.ip_id_memo;
    unsigned seq = read_seqbegin(&memo->lock);
    bool hit = memo->valid && memo->daddr == daddr && memo->saddr == saddr && memo->protocol == protocol;
    u32 hash = memo->hash;
    hit = hit && !read_seqretry(&memo->lock, seq);
    if (!hit)
        hash = ip_ident_hash_slow(n, daddr, saddr, protocol);
    return u16(ip_idents_reserve(hash, segs));
}

}  // namespace

u16 ip_select_ident_for(net_namespace* n, u32 daddr, u32 saddr, u8 protocol, int segs)
{
    auto* memo = &n->ipv4.ip_id_memo;
    // A memo entry is only ever valid under a drawn key: the draw invalidates it first, and
    // only the hash of a drawn key fills it. So a valid entry needs no test of the key.
    unsigned seq = read_seqbegin(&memo->lock);
    bool hit = memo->valid && memo->daddr == daddr && memo->saddr == saddr && memo->protocol == protocol;
    u32 hash = memo->hash;
    hit = hit && !read_seqretry(&memo->lock, seq);
    if (hit) {
        // A bucket already stamped with this tick draws no jump: ip_idents_reserve's add alone.
        u32 bucket = hash & ip_idents_mask;
        if (READ_ONCE(ip_tstamps[bucket]) == u32(jiffies))
            return u16(u32(atomic_add_return(segs, &ip_idents[bucket])) - u32(segs));
    }
    return tail_call<ip_select_ident_slow>(n, daddr, saddr, protocol, segs);
}

void __ip_select_ident(net_namespace* n, void* iph, int segs)
{
    auto* h = static_cast<u8*>(iph);
    u32 daddr;
    u32 saddr;
    memcpy(&daddr, h + 16, 4);
    memcpy(&saddr, h + 12, 4);
    u16 id = ip_select_ident_for(n, daddr, saddr, h[9], segs);
    h[4] = u8(id >> 8);
    h[5] = u8(id);
}
EXPORT_SYMBOL(__ip_select_ident);

// ---- inet peers ----

int inet_peer_threshold = INET_PEER_DEFAULT_THRESHOLD;
int inet_peer_minttl = 120 * HZ;
int inet_peer_maxttl = 10 * 60 * HZ;

namespace {

kmem_cache* peer_cachep;

// The first rationing after creation finds a full bucket.
constexpr unsigned long PEER_RATE_HEADSTART = 60 * HZ;
// Tokens saved up at most, in units of the caller's timeout.
constexpr u32 XRLIM_BURST_FACTOR = 6;

int addr_words(const inetpeer_addr* a)
{
    return a->family == 2 ? 2 : 4;
}

int inetpeer_addr_cmp(const inetpeer_addr* a, const inetpeer_addr* b)
{
    for (int i = 0; i < addr_words(a); i++) {
        if (a->addr.a6[i] == b->addr.a6[i])
            continue;
        return a->addr.a6[i] < b->addr.a6[i] ? -1 : 1;
    }
    return 0;
}

inet_peer* peer_of(rb_node* node)
{
    return container_of(node, &inet_peer::node);
}

struct peer_walk {
    rb_node* parent = nullptr;
    rb_node** link = nullptr;
    inet_peer* gc_stack[INET_PEER_MAXGC];
    unsigned gc_cnt = 0;
};

// Walks the tree for `daddr`. Lock-free (even `seq`): stops as soon as a writer ran, and a
// found peer is only returned when its reference could be taken. Under the lock (odd `seq`)
// it also remembers the visited peers for collection and where a new peer would go.
inet_peer* lookup(const inetpeer_addr* daddr, inet_peer_base* base, unsigned seq, peer_walk* w)
{
    rb_node** pp = &base->rb_root.node;
    rb_node* parent = nullptr;
    rb_node* next;

    while ((next = READ_ONCE(*pp)) != nullptr) {
        parent = next;
        inet_peer* p = peer_of(next);
        int cmp = inetpeer_addr_cmp(daddr, &p->daddr);
        if (cmp == 0) {
            if (!refcount_inc_not_zero(&p->refcnt))
                break;
            return p;
        }
        if (w && w->gc_cnt < INET_PEER_MAXGC)
            w->gc_stack[w->gc_cnt++] = p;
        if (!(seq & 1) && read_seqretry(&base->lock, seq))
            break;
        pp = cmp < 0 ? &next->rb_left : &next->rb_right;
    }
    if (w) {
        w->parent = parent;
        w->link = pp;
    }
    return nullptr;
}

void peer_free_rcu(rcu_head* head)
{
    kmem_cache_free(peer_cachep, container_of(head, &inet_peer::rcu));
}

// Under the lock: frees the remembered peers idle long enough that only the tree holds.
void inet_peer_gc(inet_peer_base* base, peer_walk* w)
{
    u32 ttl;
    if (base->total >= inet_peer_threshold)
        ttl = 0;  // the pool is full: any idle peer goes
    else
        ttl = u32(inet_peer_maxttl - (inet_peer_maxttl - inet_peer_minttl) / HZ * base->total /
                                         inet_peer_threshold * HZ);
    u32 now = u32(jiffies);
    for (unsigned i = 0; i < w->gc_cnt; i++) {
        inet_peer* p = w->gc_stack[i];
        u32 idle = now - READ_ONCE(p->dtime);
        if (idle < ttl || !refcount_dec_if_one(&p->refcnt))
            continue;
        rb_erase(&p->node, &base->rb_root);
        base->total--;
        call_rcu(&p->rcu, peer_free_rcu);
    }
}

}  // namespace

void inet_peer_base_init(inet_peer_base* base)
{
    base->rb_root = {};
    seqlock_init(&base->lock);
    base->total = 0;
}
EXPORT_SYMBOL(inet_peer_base_init);

inet_peer* inet_getpeer(inet_peer_base* base, const inetpeer_addr* daddr, int create)
{
    rcu_read_lock();
    unsigned seq = read_seqbegin(&base->lock);
    inet_peer* p = lookup(daddr, base, seq, nullptr);
    bool invalidated = read_seqretry(&base->lock, seq);
    rcu_read_unlock();

    if (p)
        return p;
    if (!create && !invalidated)
        return nullptr;

    // Retry under the lock; an odd sequence makes the walk ignore writers (there are none).
    peer_walk w;
    local_bh_disable();
    write_seqlock(&base->lock);
    p = lookup(daddr, base, 1, &w);
    if (!p && create) {
        p = static_cast<inet_peer*>(kmem_cache_alloc(peer_cachep, GFP_ATOMIC));
        if (p) {
            p->daddr = *daddr;
            p->dtime = u32(jiffies);
            refcount_set(&p->refcnt, 2);  // the caller's and the tree's
            atomic_set(&p->rid, 0);
            for (u32& m : p->metrics)
                m = 0;
            p->metrics[INETPEER_METRIC_LOCK] = INETPEER_METRICS_NEW;
            p->rate_tokens = 0;
            p->n_redirects = 0;
            p->rate_last = jiffies - PEER_RATE_HEADSTART;
            rb_link_node(&p->node, w.parent, w.link);
            rb_insert_color(&p->node, &base->rb_root);
            base->total++;
        }
    }
    if (w.gc_cnt)
        inet_peer_gc(base, &w);
    write_sequnlock(&base->lock);
    local_bh_enable();
    return p;
}
EXPORT_SYMBOL(inet_getpeer);

void inet_putpeer(inet_peer* peer)
{
    WRITE_ONCE(peer->dtime, u32(jiffies));
    if (refcount_dec_and_test(&peer->refcnt))
        call_rcu(&peer->rcu, peer_free_rcu);
}
EXPORT_SYMBOL(inet_putpeer);

bool inet_peer_xrlim_allow(inet_peer* peer, int timeout)
{
    if (!peer)
        return true;
    unsigned long now = jiffies;
    u32 tokens = peer->rate_tokens + u32(now - peer->rate_last);
    peer->rate_last = now;
    u32 cap = XRLIM_BURST_FACTOR * u32(timeout);
    if (tokens > cap)
        tokens = cap;
    bool allow = false;
    if (tokens >= u32(timeout)) {
        tokens -= u32(timeout);
        allow = true;
    }
    peer->rate_tokens = tokens;
    return allow;
}
EXPORT_SYMBOL(inet_peer_xrlim_allow);

void inetpeer_invalidate_tree(inet_peer_base* base)
{
    for (;;) {
        local_bh_disable();
        write_seqlock(&base->lock);
        rb_node* node = rb_first(&base->rb_root);
        if (node)
            rb_erase(node, &base->rb_root);
        write_sequnlock(&base->lock);
        local_bh_enable();
        if (!node)
            break;
        inet_putpeer(peer_of(node));
        _cond_resched();
    }
    base->total = 0;
}
EXPORT_SYMBOL(inetpeer_invalidate_tree);

int inet_initpeers()
{
    unsigned long bytes = totalram_pages() * PAGE_SIZE;
    constexpr unsigned long MB = 1024 * 1024;
    // Small machines keep a smaller pool.
    if (bytes <= 8 * MB)
        inet_peer_threshold >>= 4;
    else if (bytes <= 16 * MB)
        inet_peer_threshold >>= 2;
    else if (bytes <= 32 * MB)
        inet_peer_threshold >>= 1;

    peer_cachep = kmem_cache_create("inet_peer_cache", sizeof(inet_peer), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return peer_cachep ? 0 : -ENOMEM;
}

namespace {

int inetpeer_net_init(net_namespace* n)
{
    auto* base = static_cast<inet_peer_base*>(kmalloc(sizeof(inet_peer_base), GFP_KERNEL));
    if (!base)
        return -ENOMEM;
    inet_peer_base_init(base);
    n->ipv4.peers = base;
    return 0;
}

void inetpeer_net_exit(net_namespace* n)
{
    inet_peer_base* base = n->ipv4.peers;
    n->ipv4.peers = nullptr;
    inetpeer_invalidate_tree(base);
    kfree(base);
}

}  // namespace

pernet_ops ipv4_inetpeer_ops = {
    .init = inetpeer_net_init,
    .exit = inetpeer_net_exit,
};

// The peer cache, the identification tables and every namespace's peer base, before the
// IPv4 users that ration with them start.
int inet_peers_start_up()
{
    int err = inet_initpeers();
    if (!err)
        err = ip_idents_alloc();
    if (!err)
        err = register_pernet_subsys(&ipv4_inetpeer_ops);
    return err;
}

}  // namespace varnu
