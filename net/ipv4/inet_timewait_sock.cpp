// TIME-WAIT records: allocation, the swap that puts a record in the place of the socket it
// replaces, the timer that ends it, unbinding, recycling by connect and the purge of a dying
// namespace.
//
// References: a fresh record has none, so that a lockless lookup cannot take it before it is
// complete. Once swapped in it holds three: the established chain's, the bind bucket's and
// the timer's; lookups take more. The caller of the swap keeps bottom halves disabled from
// scheduling to the end of the swap, so that the timer cannot run on a half-inserted record.
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/jiffies.h>
#include <varnu/module.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

inet_timewait_row* row_of(const inet_timewait_sock* tw) { return static_cast<inet_timewait_row*>(tw->common.tw_death_row); }

inet_timewait_sock* tw_of_timer(wheel_timer* t)
{
    return reinterpret_cast<inet_timewait_sock*>(reinterpret_cast<char*>(t) - offsetof(inet_timewait_sock, tw_timer));
}

// Out of the established chain and the bind bucket, uncounted, and the timer's reference
// dropped.
void inet_twsk_unlink(inet_timewait_sock* tw)
{
    inet_timewait_row* dr = row_of(tw);
    local_bh_disable();
    if (!hlist_nulls_unhashed(&tw->common.sk_node)) {
        hlist_nulls_del_init_rcu(&tw->common.sk_node);
        WARN_ON(refcount_dec_and_test(&tw->common.sk_refcnt));
    }
    inet_twsk_unbind(tw, dr->hashinfo);
    local_bh_enable();
    atomic_dec(&dr->tw_count);
    inet_twsk_put(tw);
}

void inet_twsk_timer_fire(wheel_timer* t)
{
    inet_timewait_sock* tw = tw_of_timer(t);
    tcp_ext_count(tw->common.sk_net, tw->kill_early ? TCPX_TWKilled : TCPX_TW);
    inet_twsk_unlink(tw);
}

}  // namespace

inet_timewait_sock* inet_twsk_alloc(const sock* sk, inet_timewait_row* dr, int state)
{
    if (atomic_read(&dr->tw_count) >= dr->sysctl_max_tw_buckets)
        return nullptr;
    const timewait_sock_methods* m = sk->sk_prot_creator->twsk_prot;
    if (!m || !m->slab)
        return nullptr;
    auto* tw = static_cast<inet_timewait_sock*>(kmem_cache_zalloc(m->slab, GFP_ATOMIC));
    if (!tw)
        return nullptr;
    const inet_sock* inet = inet_sk(sk);
    sock_common* c = &tw->common;
    c->tw_death_row = dr;
    c->sk_daddr = sk->sk_daddr;
    c->sk_rcv_saddr = sk->sk_rcv_saddr;
    c->sk_bound_dev_if = sk->sk_bound_dev_if;
    tw->tw_tos = inet->tos;
    c->sk_num = sk->sk_num;
    c->sk_state = TCP_ST_TIME_WAIT;
    tw->tw_substate = u8(state);
    tw->tw_sport = inet->source_port;
    c->sk_dport = sk->sk_dport;
    c->sk_family = sk->sk_family;
    c->sk_reuse = sk->sk_reuse;
    c->sk_reuseport = sk->sk_reuseport;
    c->sk_hash = sk->sk_hash;
    c->sk_ipv6only = 0;
    tw->tw_transparent = inet_test_flag(sk, inet_flag::transparent_proxy) ? 1 : 0;
    c->sk_prot = sk->sk_prot_creator;
    atomic64_set(&c->sk_cookie, atomic64_read(&sk->sk_cookie));
    c->sk_net = sock_net(sk);
    memcpy(c->sk_v6_daddr, sk->sk_v6_daddr, sizeof(c->sk_v6_daddr));
    memcpy(c->sk_v6_rcv_saddr, sk->sk_v6_rcv_saddr, sizeof(c->sk_v6_rcv_saddr));
    hlist_link_init(&c->sk_node);
    hlist_link_init(&c->sk_bind_node);
    tw->tw_tb = nullptr;
    timer_setup(&tw->tw_timer, inet_twsk_timer_fire, TIMER_PINNED);
    refcount_set(&c->sk_refcnt, 0);
    __module_get(c->sk_prot->owner);
    return tw;
}

void __inet_twsk_schedule(inet_timewait_sock* tw, int timeo, bool rearm)
{
    // Short lives are what a recycled or an overflowing table gets: counted apart.
    tw->kill_early = timeo <= 1000 ? 1 : 0;
    unsigned long expires = jiffies + static_cast<unsigned long>(timeo);
    if (!rearm) {
        WARN_ON(timer_pending(&tw->tw_timer));
        mod_timer(&tw->tw_timer, expires);
        atomic_inc(&row_of(tw)->tw_count);
    } else {
        mod_timer_pending(&tw->tw_timer, expires);
    }
}

void inet_twsk_hashdance(inet_timewait_sock* tw, sock* sk, inet_hashinfo* hashinfo)
{
    tcp_bind_bucket* tb = inet_csk(sk)->bind_bucket;
    if (!WARN_ON(!tb)) {
        tw->tw_tb = tb;
        hlist_push_front(&tw->common.sk_bind_node, &tb->owners);
    }
    hlist_nulls_add_head_rcu(&tw->common.sk_node, inet_ehash_bucket(hashinfo, sk->sk_hash));
    if (!hlist_nulls_unhashed(&sk->sk_node)) {
        hlist_nulls_del_init_rcu(&sk->sk_node);
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
    }
    // Findable from here on: the chain's, the bind bucket's and the timer's references.
    refcount_set(&tw->common.sk_refcnt, 3);
}

void inet_twsk_release(inet_timewait_sock* tw)
{
    proto* prot = tw->common.sk_prot;
    const timewait_sock_methods* m = prot->twsk_prot;
    if (m->twsk_destructor)
        m->twsk_destructor(tw_to_sk(tw));
    kmem_cache_free(m->slab, tw);
    module_put(prot->owner);
}

void inet_twsk_put(inet_timewait_sock* tw)
{
    if (refcount_dec_and_test(&tw->common.sk_refcnt))
        inet_twsk_release(tw);
}

void inet_twsk_unbind(inet_timewait_sock* tw, inet_hashinfo* hashinfo)
{
    tcp_bind_bucket* tb = tw->tw_tb;
    if (!tb)
        return;
    hlist_unlink_init(&tw->common.sk_bind_node);
    tw->tw_tb = nullptr;
    inet_bind_bucket_release(hashinfo->bind_bucket_cachep, tb);
    WARN_ON(refcount_dec_and_test(&tw->common.sk_refcnt));
}

void inet_twsk_deschedule_put(inet_timewait_sock* tw)
{
    if (del_timer(&tw->tw_timer))
        inet_twsk_unlink(tw);
    inet_twsk_put(tw);
}

void inet_twsk_purge(inet_hashinfo* hashinfo, int family)
{
    for (u32 slot = 0; slot <= hashinfo->ehash_mask; slot++) {
        hlist_nulls_head* head = &hashinfo->ehash[slot];
    restart_rcu:
        _cond_resched();
        rcu_read_lock();
    restart:
        hlist_link* n = smp_load_acquire(&head->first);
        for (; !is_a_nulls(n); n = smp_load_acquire(&n->next)) {
            auto* c = reinterpret_cast<sock_common*>(reinterpret_cast<char*>(n) - offsetof(sock_common, sk_node));
            if (c->sk_state != TCP_ST_TIME_WAIT || c->sk_family != family ||
                refcount_read(&c->sk_net->count) != 0)
                continue;
            if (!refcount_inc_not_zero(&c->sk_refcnt))
                continue;
            auto* tw = reinterpret_cast<inet_timewait_sock*>(c);
            if (c->sk_family != family || refcount_read(&c->sk_net->count) != 0) {
                inet_twsk_put(tw);
                goto restart;
            }
            rcu_read_unlock();
            local_bh_disable();
            inet_twsk_deschedule_put(tw);
            local_bh_enable();
            goto restart_rcu;
        }
        // The walk ended in another chain: an entry moved under us.
        if (get_nulls_value(n) != slot)
            goto restart;
        rcu_read_unlock();
    }
}

}  // namespace varnu
