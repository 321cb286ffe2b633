// TCP small queues, internal pacing and the work a socket owner's release runs.
//
// The small-queue limit bounds the bytes of one socket that sit below TCP (in qdiscs and
// device rings). A sender over the limit marks itself throttled; the destructor of its sent
// buffers then queues it on the per-CPU list once enough was freed, and the tasklet sends
// again. Sending never recurses from a device's completion path: it only ever runs from the
// tasklet, the pace timer or a socket-lock holder.
//
// Locking: the flag word `sk_tsq_flags` changes only through atomic operations, because the
// destructor runs in any context. The per-CPU list changes only with interrupts masked. A
// socket on the list holds one unit of its transmit memory (`sk_wmem_alloc`) and so stays
// allocated; `pace_timer` holds a socket reference while queued; each deferral bit holds one
// reference until `tcp_release_cb` runs.
#include <asm/tail_call.h>
#include <net/tcp.h>

#include <net/net_namespace.h>
#include <net/snmp.h>

#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/jump_label.h>
#include <varnu/math64.h>
#include <varnu/sched.h>

namespace varnu {

namespace {

// The accounted size of a one-byte buffer: a socket with less than this in the device has
// room for any buffer, so its next completion is worth a transmit attempt.
constexpr u32 SMALLQ_MIN_INFLIGHT = 449;

// The one CPU's list of sockets whose transmit memory fell below their limit, and its tasklet.
struct smallq_cpu {
    list_head head;
    tasklet task;
};

void tcp_smallq_tasklet(unsigned long data);

smallq_cpu smallq = {
    .head = {&smallq.head, &smallq.head},
    .task = {nullptr, 0, {0}, tcp_smallq_tasklet, 0},
};

constexpr u32 bit(unsigned nr) { return 1u << nr; }

// Sets a deferral bit; a bit that goes from 0 to 1 holds a socket reference for the release
// callback.
void defer_work(sock* sk, unsigned nr)
{
    if (!test_and_set_bit(nr, &sk->sk_tsq_flags))
        sock_hold(sk);
}

bool state_may_send(const sock* sk) { return (1u << sk->sk_state) & TCP_DEFERRED_XMIT_STATES; }

// Under the socket's spin lock: send now, or leave it to the owner's release.
void tcp_smallq_run(sock* sk)
{
    spin_lock_guard g(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk)) {
        if (state_may_send(sk))
            tcp_smallq_write(sk);
    } else {
        defer_work(sk, DEFER_SMALL_QUEUE);
    }
}

void tcp_smallq_tasklet(unsigned long)
{
    list_head mine;
    {
        irq_save_guard irq;
        list_init(&mine);
        list_join_front_init(&smallq.head, &mine);
    }
    while (!list_empty(&mine)) {
        tcp_sock* tp = list_first_entry(&mine, &tcp_sock::small_queue_link);
        list_unlink_init(&tp->small_queue_link);
        sock* sk = tcp_to_sk(tp);
        clear_bit(SMALLQ_QUEUED, &sk->sk_tsq_flags);
        tcp_smallq_run(sk);
        sk_free(sk);  // the transmit-memory unit the destructor kept
    }
}

}  // namespace

DEFINE_STATIC_KEY_FALSE(tcp_tx_delay_enabled);

void tcp_smallq_init()
{
    irq_save_guard irq;
    list_init(&smallq.head);
    tasklet_init(&smallq.task, tcp_smallq_tasklet, 0);
}

bool tcp_smallq_over_limit(sock* sk, u32 size, int shift)
{
    const tcp_sock* tp = tcp_sk(sk);
    u64 limit = max<u64>(u64(2) * size, sk->sk_pacing_rate >> sk->sk_pacing_shift);
    if (sk->sk_pacing_status == SK_PACING_OFF)
        limit = min<u64>(limit, u32(sock_net(sk)->ipv4.sysctl_tcp_limit_output_bytes));
    limit <<= shift;
    if (static_branch_unlikely(&tcp_tx_delay_enabled) && tp->tx_delay_us)
        limit += (u64(sk->sk_pacing_rate) * tp->tx_delay_us) >> 19;

    if (refcount_read(&sk->sk_wmem_alloc) > limit) {
        // Nothing the device still holds could restart us: sending stays with the caller.
        if (tcp_rtx_queue_empty(sk))
            return false;
        set_bit(SMALLQ_THROTTLED, &sk->sk_tsq_flags);
        // A completion may have run between the test and the bit: look again.
        if (refcount_read(&sk->sk_wmem_alloc) > limit)
            return true;
    }
    return false;
}

void tcp_tx_buf_free(skbuff* skb)
{
    sock* sk = skb->sk;
    // One unit is kept: it holds the socket while it waits on the list.
    if (refcount_sub_and_test(skb->true_size - 1, &sk->sk_wmem_alloc))
        WARN_ON_ONCE(true);

    if (refcount_read(&sk->sk_wmem_alloc) >= SMALLQ_MIN_INFLIGHT && current == ksoftirqd)
        goto out;

    for (u32 old = READ_ONCE(sk->sk_tsq_flags);;) {
        if (!(old & bit(SMALLQ_THROTTLED)) || (old & bit(SMALLQ_QUEUED)))
            goto out;
        u32 nval = (old & ~bit(SMALLQ_THROTTLED)) | bit(SMALLQ_QUEUED);
        u32 seen = cmpxchg(&sk->sk_tsq_flags, old, nval);
        if (seen == old)
            break;
        old = seen;
    }
    {
        irq_save_guard irq;
        bool was_empty = list_empty(&smallq.head);
        // At the front: the tasklet serves the most recently queued socket first.
        list_push_front(&tcp_sk(sk)->small_queue_link, &smallq.head);
        if (was_empty)
            tasklet_schedule(&smallq.task);
    }
    return;
out:
    sk_free(sk);
}

void tcp_smallq_write(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->segs_lost_out > tp->segs_retrans_out && tp->cong_window > tcp_packets_in_flight(tp)) {
        tcp_clock_refresh(sk);
        if (tp->segs_in_flight)
            tcp_retrans_queue_xmit(sk);
    }
    (void)tcp_xmit_queue(sk, tcp_send_mss_now(sk), int(tp->nagle_bits), 0, GFP_ATOMIC);
}

namespace {

// The work deferred to the owner, claimed as `flags`; out of line, so that the usual release
// (nothing deferred) keeps no registers.
[[gnu::noinline]] void tcp_run_deferred(sock* sk, u32 flags)
{
    if (flags & bit(DEFER_SMALL_QUEUE)) {
        if (state_may_send(sk))
            tcp_smallq_write(sk);
        __sock_put(sk);
    }

    // What follows is softirq work that only ran late because the socket was owned: it runs
    // as if the owner were gone already.
    sk->sk_lock.owned = 0;

    if (flags & bit(DEFER_WRITE_TIMER)) {
        tcp_xmit_timer_work(sk);
        __sock_put(sk);
    }
    if (flags & bit(DEFER_DELACK_TIMER)) {
        tcp_delack_work(sk);
        __sock_put(sk);
    }
    if (flags & bit(DEFER_MTU_REDUCED)) {
        inet_csk(sk)->af_ops->mtu_reduced(sk);
        __sock_put(sk);
    }
}

}  // namespace

void tcp_release_cb(sock* sk)
{
    u32 flags = READ_ONCE(sk->sk_tsq_flags);
    for (;;) {
        if (!(flags & TCP_DEFERRED_ALL))
            return;
        u32 seen = cmpxchg(&sk->sk_tsq_flags, flags, flags & ~TCP_DEFERRED_ALL);
        if (seen == flags)
            break;
        flags = seen;
    }
    // No frame for the usual release with nothing deferred.
    return tail_call<tcp_run_deferred>(sk, flags);
}

void tcp_defer_to_owner(sock* sk, unsigned nr) { defer_work(sk, nr); }

bool tcp_pace_wait(sock* sk)
{
    tcp_sock* tp = tcp_sk(sk);
    if (tp->next_departure_ns <= tp->clock_cache_ns)
        return false;
    if (!hrtimer_is_queued(&tp->pace_timer)) {
        hrtimer_start(&tp->pace_timer, ktime_t(tp->next_departure_ns),
                      HRTIMER_ABSOLUTE | HRTIMER_PINNED | HRTIMER_SOFT);
        sock_hold(sk);
    }
    return true;
}

hrtimer_restart tcp_pace_timer_fire(hrtimer* timer)
{
    tcp_sock* tp = container_of(timer, &tcp_sock::pace_timer);
    sock* sk = tcp_to_sk(tp);
    tcp_smallq_run(sk);
    sock_put(sk);
    return HRTIMER_STOP;
}

void tcp_pace_after_send(sock* sk, const skbuff* skb, u64 prior)
{
    tcp_sock* tp = tcp_sk(sk);
    u32 rate = sk->sk_pacing_rate;
    if (sk->sk_pacing_status != SK_PACING_OFF && rate && rate != ~0u && tp->stat_data_segs_sent >= 10) {
        u64 t = div_u64(u64(skb->len) * NSEC_PER_SEC, rate);
        u64 credit = tp->next_departure_ns - prior;
        t -= min(t / 2, credit);
        tp->next_departure_ns += t;
    }
    // A buffer sent for the first time is on no list yet: its link is still zero.
    list_head* link = const_cast<list_head*>(&skb->tcp_tsorted_link);
    if (link->next)
        list_unlink(link);
    list_push_back(link, &tp->sent_time_order);
}

}  // namespace varnu
