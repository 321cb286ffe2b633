// The socket lookup tables of a connection protocol: hashing, established and listener
// lookups, insertion and removal, bind buckets, the local-port choice of connect, and the
// release of any table entry by kind.
//
// Locking: every writer runs with bottom halves disabled (the table locks take no storage on
// this processor); readers walk under RCU without locks. An established entry may be freed
// and reused, or moved to another chain, while a reader looks at it: the reader takes a
// reference only on a live count, checks the entry's identity again afterwards, and restarts
// when the chain's end marker names another bucket. Listeners are freed only after a grace
// period and are returned without a reference.
#include <net/inet6_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <varnu/bitops.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/jhash.h>
#include <varnu/kstrtox.h>
#include <varnu/mmzone.h>
#include <varnu/once.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/smp.h>
#include <varnu/socket.h>
#include <varnu/string.h>

namespace varnu {

inet_hashinfo tcp_hashinfo;

namespace {

u32 inet_ehash_secret;

bool inet_ehash_secret_drawn;

void draw_ehash_secret()
{
    get_random_bytes(&inet_ehash_secret, sizeof(inet_ehash_secret));
    inet_ehash_secret_drawn = true;
}

// Both families hash with the one secret, so one run-once site draws it: a site of each
// would draw it a second time under the sockets already hashed with the first. Out of line,
// so that the hash itself needs no stack frame once the secret is there.
[[gnu::noinline]] void ehash_secret_once() { DO_ONCE(draw_ehash_secret); }

u32 ehash_secret()
{
    if (unlikely(!READ_ONCE(inet_ehash_secret_drawn)))
        ehash_secret_once();
    return inet_ehash_secret;
}

inet_hashinfo* hashinfo_of(const sock* sk) { return static_cast<inet_hashinfo*>(sk->sk_prot->h); }

sock* sk_of_node(hlist_link* n) { return inet_sk_of_node(n); }

bool ipv6_addr_any(const u8 a[16])
{
    for (int i = 0; i < 16; i++)
        if (a[i])
            return false;
    return true;
}

bool ipv6_addr_v4mapped(const u8 a[16])
{
    static constexpr u8 prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return memcmp(a, prefix, sizeof(prefix)) == 0;
}

u32 word_at(const u8* p)
{
    u32 w;
    memcpy(&w, p, 4);
    return w;
}

bool sk_ipv4_peer(const sock* sk) { return sk->sk_family == AF_INET || ipv6_addr_v4mapped(sk->sk_v6_daddr); }

// Whether an established entry is the one for this 4-tuple (the hash aside).
bool established_match(const net_namespace* net, const sock* sk, u32 saddr, u32 daddr, u16 sport, u16 hnum,
                       int dif, int sdif)
{
    // The two ports sit side by side (remote first): one word compares both.
    static_assert(offsetof(sock, sk_num) == offsetof(sock, sk_dport) + sizeof(u16) && offsetof(sock, sk_dport) % 4 == 0);
    u32 ports;
    memcpy(&ports, &sk->sk_dport, sizeof(ports));
    const u16 want[2] = {sport, hnum};
    u32 want_ports;
    memcpy(&want_ports, want, sizeof(want_ports));
    return ports == want_ports && sk->sk_daddr == saddr && sk->sk_rcv_saddr == daddr &&
           (sk->sk_bound_dev_if == dif || sk->sk_bound_dev_if == sdif) && net_eq(sock_net(sk), net);
}

// The listener's score for a packet to daddr:hnum arriving on dif (sdif), or -1 when it does
// not qualify. A device-bound listener beats an unbound one, an IPv4 listener a dual-stack one.
int listener_score(const sock* sk, const net_namespace* net, u16 hnum, u32 daddr, int dif, int sdif)
{
    if (!net_eq(sock_net(sk), net) || sk->sk_num != hnum || sk->sk_ipv6only || sk->sk_rcv_saddr != daddr)
        return -1;
    int bound = sk->sk_bound_dev_if;
    if (bound && bound != dif && bound != sdif)
        return -1;
    int score = bound ? 2 : 1;
    if (sk->sk_family == AF_INET)
        score++;
    if (sk->sk_incoming_cpu == smp_processor_id())
        score++;
    return score;
}

struct listener_scan {
    net_namespace* net;
    skbuff* skb;
    int doff;
    u32 saddr;
    u16 sport;
    u32 daddr;
    u16 hnum;
    int dif;
    int sdif;
    int best = 0;
    sock* result = nullptr;

    // Returns true when a reuseport group chose the answer.
    bool consider(sock* sk, u32 match_addr)
    {
        int score = listener_score(sk, net, hnum, match_addr, dif, sdif);
        if (score <= best)
            return false;
        best = score;
        if (sk->sk_reuseport) {
            u32 phash = inet_established_hash(net, daddr, hnum, saddr, sport);
            if (sock* chosen = reuseport_select_sock(sk, phash, skb, doff)) {
                result = chosen;
                return true;
            }
        }
        result = sk;
        return false;
    }
};

sock* scan_lhash2(listener_scan& scan, inet_listen_bucket* ilb2, u32 match_addr)
{
    return inet_listener_bucket_scan(
        ilb2, scan.skb, scan.doff,
        [&](const sock* sk) { return listener_score(sk, scan.net, scan.hnum, match_addr, scan.dif, scan.sdif); },
        [&] { return inet_established_hash(scan.net, scan.daddr, scan.hnum, scan.saddr, scan.sport); });
}

// Without an address-and-port table the by-port bucket holds every listener of the port.
sock* scan_by_port(listener_scan& scan, inet_listen_bucket* ilb, u32 match_addr)
{
    for (hlist_link* n = smp_load_acquire(&ilb->nulls_head.first); !is_a_nulls(n);
         n = smp_load_acquire(&n->next)) {
        if (scan.consider(sk_of_node(n), match_addr))
            return scan.result;
    }
    return scan.result;
}

void hlist_push_back_rcu(hlist_link* n, hlist_head* head)
{
    hlist_link** pp = &head->first;
    while (*pp)
        pp = &(*pp)->next;
    n->next = nullptr;
    n->prev_link = pp;
    smp_store_release(pp, n);
}

// Joins a port-reuse listener to the group of a matching listener of its bucket, or starts one.
int inet_reuseport_add_sock(sock* sk, inet_listen_bucket* ilb)
{
    tcp_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    kuid_t uid = sock_i_uid(sk);
    for (hlist_link* n = ilb->nulls_head.first; !is_a_nulls(n); n = n->next) {
        sock* sk2 = sk_of_node(n);
        if (sk2 != sk && sk2->sk_family == sk->sk_family && sk2->sk_ipv6only == sk->sk_ipv6only &&
            sk2->sk_bound_dev_if == sk->sk_bound_dev_if && inet_csk(sk2)->bind_bucket == tb && sk2->sk_reuseport &&
            uid_eq(uid, sock_i_uid(sk2)) && inet_rcv_saddr_equal(sk, sk2, false))
            return reuseport_add_sock(sk, sk2, inet_rcv_saddr_is_wildcard(sk));
    }
    return reuseport_alloc(sk, inet_rcv_saddr_is_wildcard(sk));
}

tcp_bind_bucket* bind_bucket_find(hlist_head* head, const net_namespace* net, u16 port)
{
    for (tcp_bind_bucket* tb : hlist_entries(head, &tcp_bind_bucket::node))
        if (net_eq(tb->ib_net, net) && tb->l3mdev == 0 && tb->port == port)
            return tb;
    return nullptr;
}

bool port_reserved(const net_namespace* net, int port)
{
    const unsigned long* map = net->ipv4.sysctl_local_reserved_ports;
    return map && test_bit(unsigned(port), map);
}

// The uniqueness check of a connecting socket on `lport`: inserts the socket into its chain
// and returns 0, or -EADDRNOTAVAIL. A TIME-WAIT record of the same 4-tuple that its protocol
// lets go is taken out of the chain, which drops the chain's reference; the reference the
// protocol's callback took is the one that `*twp` (or, without twp, the deschedule done
// here) hands on.
bool ipv4_tuple_same(const sock* sk2, const sock* sk, u16 lport, u32 hash)
{
    return sk2->sk_hash == hash && sk2->sk_dport == sk->sk_dport && sk2->sk_num == lport &&
           sk2->sk_daddr == sk->sk_daddr && sk2->sk_rcv_saddr == sk->sk_rcv_saddr;
}

int inet_check_established_unique(inet_timewait_row* death_row, sock* sk, u16 lport, inet_timewait_sock** twp)
{
    u32 hash = inet_established_hash(sock_net(sk), sk->sk_rcv_saddr, lport, sk->sk_daddr, sk->sk_dport);
    return inet_connect_claim(death_row, sk, lport, hash, ipv4_tuple_same, twp);
}

// The hint all connect searches share.
u32 connect_port_hint;

unsigned long thash_entries;

}  // namespace

// ---- the uniqueness of a connecting socket ----

int inet_connect_claim(inet_timewait_row* death_row, sock* sk, u16 lport, u32 hash, inet_tuple_match same,
                       inet_timewait_sock** twp)
{
    inet_hashinfo* h = death_row->hashinfo;
    net_namespace* net = sock_net(sk);
    int dif = sk->sk_bound_dev_if;
    hlist_nulls_head* head = inet_ehash_bucket(h, hash);
    inet_timewait_sock* tw = nullptr;

    local_bh_disable();
    for (hlist_link* n = head->first; !is_a_nulls(n); n = n->next) {
        sock* sk2 = sk_of_node(n);
        if (!same(sk2, sk, lport, hash) || !net_eq(sock_net(sk2), net) ||
            (sk2->sk_bound_dev_if != dif && sk2->sk_bound_dev_if != 0))
            continue;
        if (sk2->sk_state == TCP_ST_TIME_WAIT) {
            const timewait_sock_methods* m = sk2->sk_prot->twsk_prot;
            if (m && m->twsk_unique && m->twsk_unique(sk, sk2, twp)) {
                tw = inet_twsk(sk2);
                break;
            }
        }
        local_bh_enable();
        return -EADDRNOTAVAIL;
    }
    sk->sk_num = lport;
    inet_sk(sk)->source_port = cpu_to_be16(lport);
    sk->sk_hash = hash;
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_node));
    hlist_nulls_add_head_rcu(&sk->sk_node, head);
    if (tw) {
        hlist_nulls_del_init_rcu(&tw->common.sk_node);
        WARN_ON(refcount_dec_and_test(&tw->common.sk_refcnt));
        tcp_ext_count(net, TCPX_TWRecycled);
    }
    sock_prot_inuse_add(net, sk->sk_prot, 1);
    local_bh_enable();
    if (twp)
        *twp = tw;
    else if (tw)
        inet_twsk_deschedule_put(tw);
    return 0;
}

// ---- hash values ----

u32 inet_established_hash(const net_namespace* net, u32 laddr, u16 lport, u32 faddr, u16 fport)
{
    u32 secret = ehash_secret();
    const u32 words[3] = {laddr, faddr, u32(lport) << 16 | fport};
    return jhash2(words, 3, secret + net->hash_mix);
}

u32 inet_sk_established_hash(const sock* sk)
{
    if (sk_ipv4_peer(sk))
        return inet_established_hash(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num, sk->sk_daddr, sk->sk_dport);
    return inet6_conn_hash(sock_net(sk), reinterpret_cast<const in6_addr*>(sk->sk_v6_rcv_saddr), sk->sk_num,
                           reinterpret_cast<const in6_addr*>(sk->sk_v6_daddr), sk->sk_dport);
}

u32 ipv4_portaddr_hash(const net_namespace* net, u32 addr, u16 port)
{
    return jhash2(&addr, 1, net->hash_mix) ^ port;
}

u32 ipv6_portaddr_hash(const net_namespace* net, const u8 addr[16], u16 port)
{
    u32 h;
    if (ipv6_addr_any(addr)) {
        const u32 zero = 0;
        h = jhash2(&zero, 1, net->hash_mix);
    } else if (ipv6_addr_v4mapped(addr)) {
        const u32 w = word_at(addr + 12);
        h = jhash2(&w, 1, net->hash_mix);
    } else {
        const u32 words[4] = {word_at(addr), word_at(addr + 4), word_at(addr + 8), word_at(addr + 12)};
        h = jhash2(words, 4, net->hash_mix);
    }
    return h ^ port;
}

u32 inet_lhashfn(const net_namespace* net, u16 port) { return (port + net->hash_mix) & (INET_LHTABLE_SIZE - 1); }

u32 inet_bhashfn(const net_namespace* net, u16 port, u32 bhash_size) { return (port + net->hash_mix) & (bhash_size - 1); }

inet_listen_bucket* inet_listener_bucket_of(inet_hashinfo* h, const sock* sk)
{
    u32 hash;
    if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(sk->sk_v6_rcv_saddr))
        hash = ipv6_portaddr_hash(sock_net(sk), sk->sk_v6_rcv_saddr, sk->sk_num);
    else
        hash = ipv4_portaddr_hash(sock_net(sk), sk->sk_rcv_saddr, sk->sk_num);
    return &h->lhash2[hash & h->lhash2_mask];
}

// ---- set-up ----

void inet_hashinfo_init(inet_hashinfo* h)
{
    for (unsigned i = 0; i < INET_LHTABLE_SIZE; i++) {
        h->listening_hash[i].count = 0;
        hlist_nulls_init(&h->listening_hash[i].nulls_head, LISTENING_NULLS_BASE + i);
    }
    h->lhash2 = nullptr;
}

namespace {
void lhash2_empty(inet_hashinfo* h)
{
    for (u32 i = 0; i <= h->lhash2_mask; i++) {
        h->lhash2[i].count = 0;
        hlist_init(&h->lhash2[i].head);
    }
}
}  // namespace

int inet_hashinfo2_init_mod(inet_hashinfo* h)
{
    h->lhash2 = static_cast<inet_listen_bucket*>(kmalloc(INET_LHTABLE_SIZE * sizeof(inet_listen_bucket), GFP_KERNEL));
    if (!h->lhash2)
        return -ENOMEM;
    h->lhash2_mask = INET_LHTABLE_SIZE - 1;
    lhash2_empty(h);
    return 0;
}

__init_text void inet_hashinfo2_init(inet_hashinfo* h, const char* name, unsigned long numentries, int scale,
                                     unsigned long low_limit, unsigned long high_limit)
{
    unsigned mask = 0;
    h->lhash2 = static_cast<inet_listen_bucket*>(boot_hash_table_alloc(
        name, sizeof(inet_listen_bucket), numentries, scale, 0, nullptr, &mask, low_limit, high_limit));
    h->lhash2_mask = mask;
    lhash2_empty(h);
}

int inet_ehash_locks_alloc(inet_hashinfo* h)
{
    h->ehash_locks = nullptr;
    h->ehash_locks_mask = 0;
    return 0;
}

__init_text int thash_entries_option(char* text)
{
    if (!text || !*text)
        return 0;
    thash_entries = simple_strtoul(text, &text, 0);
    return 1;
}

__init_text void tcp_hashinfo_init()
{
    inet_hashinfo* h = &tcp_hashinfo;
    inet_hashinfo_init(h);
    inet_hashinfo2_init(h, "tcp_listen_portaddr_hash", thash_entries, 21, 0, 64 * 1024);
    h->bind_bucket_cachep = kmem_cache_create("tcp_bind_bucket", sizeof(tcp_bind_bucket), 0,
                                              SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    if (!h->bind_bucket_cachep)
        panic("TCP: failed to create the bind bucket cache\n");

    unsigned mask = 0;
    h->ehash = static_cast<hlist_nulls_head*>(boot_hash_table_alloc("TCP established", sizeof(hlist_nulls_head),
                                                                    thash_entries, 17, 0, nullptr, &mask, 0,
                                                                    thash_entries ? 0 : 512 * 1024));
    h->ehash_mask = mask;
    for (u32 i = 0; i <= h->ehash_mask; i++)
        hlist_nulls_init(&h->ehash[i], i);
    if (inet_ehash_locks_alloc(h))
        panic("TCP: failed to alloc ehash_locks");

    unsigned shift = 0;
    h->bhash = static_cast<hlist_head*>(boot_hash_table_alloc("TCP bind", sizeof(hlist_head), h->ehash_mask + 1, 17, 0,
                                                              &shift, nullptr, 0, 64 * 1024));
    h->bhash_size = 1u << shift;
    for (u32 i = 0; i < h->bhash_size; i++)
        hlist_init(&h->bhash[i]);
    pr_info("TCP: Hash tables configured (established %u bind %u)\n", h->ehash_mask + 1, h->bhash_size);
}

// ---- lookups ----

bool inet_match(const net_namespace* net, const sock* sk, u32 saddr, u32 daddr, u16 sport, u16 hnum, int dif, int sdif)
{
    return established_match(net, sk, saddr, daddr, sport, hnum, dif, sdif);
}

sock* __inet_lookup_established(net_namespace* net, inet_hashinfo* h, u32 saddr, u16 sport, u32 daddr, u16 hnum,
                                int dif, int sdif)
{
    u32 hash = inet_established_hash(net, daddr, hnum, saddr, sport);
    return inet_ehash_find(
        h, hash, [&](const sock* sk) { return established_match(net, sk, saddr, daddr, sport, hnum, dif, sdif); });
}

sock* __inet_lookup_listener(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff, u32 saddr, u16 sport,
                             u32 daddr, u16 hnum, int dif, int sdif)
{
    listener_scan scan{net, skb, doff, saddr, sport, daddr, hnum, dif, sdif};
    sock* result;
    if (h->lhash2) {
        result = scan_lhash2(scan, &h->lhash2[ipv4_portaddr_hash(net, daddr, hnum) & h->lhash2_mask], daddr);
        if (!result) {
            scan = listener_scan{net, skb, doff, saddr, sport, daddr, hnum, dif, sdif};
            result = scan_lhash2(scan, &h->lhash2[ipv4_portaddr_hash(net, 0, hnum) & h->lhash2_mask], 0);
        }
    } else {
        inet_listen_bucket* ilb = &h->listening_hash[inet_lhashfn(net, hnum)];
        result = scan_by_port(scan, ilb, daddr);
        if (!result) {
            scan = listener_scan{net, skb, doff, saddr, sport, daddr, hnum, dif, sdif};
            result = scan_by_port(scan, ilb, 0);
        }
    }
    if (IS_ERR(result))
        return nullptr;
    return result;
}

sock* __inet_lookup(net_namespace* net, inet_hashinfo* h, skbuff* skb, int doff, u32 saddr, u16 sport, u32 daddr,
                    u16 dport, int dif, int sdif, bool* refcounted)
{
    u16 hnum = be16_to_cpu(dport);
    sock* sk = __inet_lookup_established(net, h, saddr, sport, daddr, hnum, dif, sdif);
    *refcounted = true;
    if (sk)
        return sk;
    *refcounted = false;
    return __inet_lookup_listener(net, h, skb, doff, saddr, sport, daddr, hnum, dif, sdif);
}

// ---- insertion and removal ----

bool inet_ehash_add(sock* sk, sock* osk)
{
    inet_hashinfo* h = hashinfo_of(sk);
    WARN_ON_ONCE(!hlist_nulls_unhashed(&sk->sk_node));
    // The record replaced (a child's request, a TIME-WAIT record of the connect's port) holds
    // the same addresses and ports in the same namespace, so its hash is this one's.
    sk->sk_hash = osk ? osk->sk_hash : inet_sk_established_hash(sk);
    hlist_nulls_head* head = inet_ehash_bucket(h, sk->sk_hash);
    bool ok = true;
    local_bh_disable();
    if (osk) {
        if (!hlist_nulls_unhashed(&osk->sk_node)) {
            hlist_nulls_del_init_rcu(&osk->sk_node);
            WARN_ON(refcount_dec_and_test(&osk->sk_refcnt));
        } else {
            ok = false;
        }
    }
    if (ok)
        hlist_nulls_add_head_rcu(&sk->sk_node, head);
    local_bh_enable();
    return ok;
}

bool inet_ehash_nolisten(sock* sk, sock* osk)
{
    if (inet_ehash_add(sk, osk)) {
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
        return true;
    }
    if (sk->sk_prot->orphan_count)
        (*sk->sk_prot->orphan_count)++;
    inet_sk_set_state(sk, TCP_ST_CLOSE);
    sock_set_flag(sk, SOCK_DEAD);
    inet_csk_destroy_sock(sk);
    return false;
}

int __inet_hash(sock* sk, sock* osk)
{
    if (sk->sk_state != TCP_ST_LISTEN) {
        (void)inet_ehash_nolisten(sk, osk);
        return 0;
    }
    inet_hashinfo* h = hashinfo_of(sk);
    WARN_ON(!hlist_nulls_unhashed(&sk->sk_node));
    inet_listen_bucket* ilb = &h->listening_hash[inet_lhashfn(sock_net(sk), sk->sk_num)];
    if (sk->sk_reuseport) {
        int err = inet_reuseport_add_sock(sk, ilb);
        if (err)
            return err;
    }
    // IPv6 port-reuse listeners go last, so that IPv4 groups formed earlier keep winning ties.
    bool tail = sk->sk_reuseport && sk->sk_family == AF_INET6;
    if (tail)
        hlist_nulls_add_tail_rcu(&sk->sk_node, &ilb->nulls_head);
    else
        hlist_nulls_add_head_rcu(&sk->sk_node, &ilb->nulls_head);
    if (h->lhash2) {
        inet_listen_bucket* ilb2 = inet_listener_bucket_of(h, sk);
        hlist_link* link = &inet_csk(sk)->listen_addr_link;
        if (tail)
            hlist_push_back_rcu(link, &ilb2->head);
        else
            hlist_push_front_rcu(link, &ilb2->head);
        ilb2->count++;
    }
    ilb->count++;
    sock_set_flag(sk, SOCK_RCU_FREE);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, 1);
    return 0;
}

int inet_hash(sock* sk)
{
    if (sk->sk_state == TCP_ST_CLOSE)
        return 0;
    local_bh_disable();
    int err = __inet_hash(sk, nullptr);
    local_bh_enable();
    return err;
}

void inet_unhash(sock* sk)
{
    if (hlist_nulls_unhashed(&sk->sk_node))
        return;
    inet_hashinfo* h = hashinfo_of(sk);
    local_bh_disable();
    if (hlist_nulls_unhashed(&sk->sk_node)) {
        local_bh_enable();
        return;
    }
    if (sk->sk_reuseport_cb)
        reuseport_detach_sock(sk);
    if (sk->sk_state == TCP_ST_LISTEN) {
        inet_listen_bucket* ilb = &h->listening_hash[inet_lhashfn(sock_net(sk), sk->sk_num)];
        if (h->lhash2) {
            hlist_link* link = &inet_csk(sk)->listen_addr_link;
            if (!WARN_ON_ONCE(hlist_unlinked(link))) {
                inet_listen_bucket* ilb2 = inet_listener_bucket_of(h, sk);
                hlist_unlink_init_rcu(link);
                ilb2->count--;
            }
        }
        ilb->count--;
    }
    hlist_nulls_del_init_rcu(&sk->sk_node);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    local_bh_enable();
}

// ---- bind buckets ----

tcp_bind_bucket* inet_bind_bucket_new(kmem_cache* cachep, net_namespace* net, hlist_head* head, u16 snum, int l3mdev)
{
    auto* tb = static_cast<tcp_bind_bucket*>(kmem_cache_zalloc(cachep, GFP_ATOMIC));
    if (!tb)
        return nullptr;
    tb->ib_net = net;
    tb->l3mdev = l3mdev;
    tb->port = snum;
    tb->addr_reuse_state = 0;
    tb->port_reuse_state = 0;
    hlist_init(&tb->owners);
    hlist_push_front(&tb->node, head);
    return tb;
}

void inet_bind_bucket_release(kmem_cache* cachep, tcp_bind_bucket* tb)
{
    if (!hlist_is_empty(&tb->owners))
        return;
    hlist_unlink(&tb->node);
    kmem_cache_free(cachep, tb);
}

void inet_bind_bucket_attach(sock* sk, tcp_bind_bucket* tb, u16 snum)
{
    sk->sk_num = snum;
    hlist_push_front(&sk->sk_bind_node, &tb->owners);
    inet_csk(sk)->bind_bucket = tb;
}

void inet_put_port(sock* sk)
{
    inet_hashinfo* h = hashinfo_of(sk);
    local_bh_disable();
    tcp_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    if (tb) {
        hlist_unlink_init(&sk->sk_bind_node);
        inet_csk(sk)->bind_bucket = nullptr;
        sk->sk_num = 0;
        inet_bind_bucket_release(h->bind_bucket_cachep, tb);
    }
    local_bh_enable();
}

int __inet_inherit_port(const sock* sk, sock* child)
{
    inet_hashinfo* h = hashinfo_of(sk);
    u16 port = child->sk_num;
    net_namespace* net = sock_net(sk);
    hlist_head* head = &h->bhash[inet_bhashfn(net, port, h->bhash_size)];
    local_bh_disable();
    tcp_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    if (!tb) {
        local_bh_enable();
        return -ENOENT;
    }
    if (tb->port != port) {
        // Redirected to a listener on another port: the child owns its own port.
        tb = bind_bucket_find(head, net, port);
        if (!tb) {
            tb = inet_bind_bucket_new(h->bind_bucket_cachep, net, head, port, 0);
            if (!tb) {
                local_bh_enable();
                return -ENOMEM;
            }
        }
        inet_bind_bucket_note_owner(tb, child);
    }
    inet_bind_bucket_attach(child, tb, port);
    local_bh_enable();
    return 0;
}

// ---- the local port of connect ----

int inet_hash_connect(inet_timewait_row* death_row, sock* sk)
{
    u32 port_offset = 0;
    if (!sk->sk_num)
        port_offset = secure_ipv4_port_ephemeral(sk->sk_rcv_saddr, sk->sk_daddr, sk->sk_dport);
    return inet_hash_connect_port(death_row, sk, port_offset, inet_check_established_unique);
}

int inet_hash_connect_port(inet_timewait_row* death_row, sock* sk, u32 port_offset, inet_unique_check check)
{
    inet_hashinfo* h = death_row->hashinfo;
    net_namespace* net = sock_net(sk);
    u16 port = sk->sk_num;

    if (port) {
        tcp_bind_bucket* tb = inet_csk(sk)->bind_bucket;
        local_bh_disable();
        // Alone on its explicitly bound port: nothing can clash.
        if (tb && tb->owners.first == &sk->sk_bind_node && !sk->sk_bind_node.next) {
            (void)inet_ehash_nolisten(sk, nullptr);
            local_bh_enable();
            return 0;
        }
        local_bh_enable();
        return check(death_row, sk, port, nullptr);
    }

    int low, high;
    inet_get_local_port_range(net, &low, &high);
    int end = high + 1;
    u32 remaining = u32(end - low);
    if (remaining > 1)
        remaining &= ~1u;
    if (remaining == 0 || end <= low)
        return -EADDRNOTAVAIL;

    u32 offset = ((connect_port_hint + port_offset) % remaining) & ~1u;
    inet_timewait_sock* tw = nullptr;
    tcp_bind_bucket* tb = nullptr;
    u32 i = 0;
    for (;;) {
        int p = low + int(offset);
        for (i = 0; i < remaining; i += 2, p += 2) {
            if (p >= end)
                p -= int(remaining);
            if (port_reserved(net, p))
                continue;
            hlist_head* head = &h->bhash[inet_bhashfn(net, u16(p), h->bhash_size)];
            local_bh_disable();
            tb = bind_bucket_find(head, net, u16(p));
            if (tb) {
                if (tb->addr_reuse_state >= 0 || tb->port_reuse_state >= 0)
                    goto next_port;  // bound explicitly: never shared with a connect
                WARN_ON(hlist_is_empty(&tb->owners));
                if (!check(death_row, sk, u16(p), &tw))
                    goto ok;
                goto next_port;
            }
            tb = inet_bind_bucket_new(h->bind_bucket_cachep, net, head, u16(p), 0);
            if (!tb) {
                local_bh_enable();
                return -ENOMEM;
            }
            tb->addr_reuse_state = -1;
            tb->port_reuse_state = -1;
            goto ok;
        next_port:
            local_bh_enable();
            _cond_resched();
        }
        offset++;
        if ((offset & 1) && remaining > 1)
            continue;
        return -EADDRNOTAVAIL;

    ok:
        connect_port_hint += i + 2;
        inet_bind_bucket_attach(sk, tb, u16(p));
        if (hlist_nulls_unhashed(&sk->sk_node)) {
            inet_sk(sk)->source_port = cpu_to_be16(u16(p));
            (void)inet_ehash_nolisten(sk, tw ? tw_to_sk(tw) : nullptr);
        }
        if (tw)
            inet_twsk_unbind(tw, h);
        local_bh_enable();
        if (tw)
            inet_twsk_deschedule_put(tw);
        return 0;
    }
}

// ---- release by kind ----

void sock_gen_put(sock* sk)
{
    if (!refcount_dec_and_test(&sk->sk_refcnt))
        return;
    if (sk->sk_state == TCP_ST_TIME_WAIT)
        inet_twsk_release(inet_twsk(sk));
    else if (sk->sk_state == TCP_ST_NEW_SYN_RECV)
        reqsk_free(inet_reqsk(sk));
    else
        sk_free(sk);
}

}  // namespace varnu
