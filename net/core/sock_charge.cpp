// Charging buffers to their socket and the charges' destructors, send-buffer allocation with
// its wait for room, option buffers, the generic receive queueing of datagram protocols,
// the socket's page fragment, and the cached output route with the offloads it brings.
//
// Every charge is atomic: destructors run in any context, hard-interrupt transmit
// completion included. The receive queue is appended under its own lock (interrupts off);
// the backlog only under the socket's spinning lock.
#include <net/dst.h>
#include <net/sock.h>
#include <net/sock_filter.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/mm_types.h>
#include <varnu/net.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

constexpr int FORWARD_ALLOC_RECLAIM_AT = 2 * 1024 * 1024;
constexpr int FORWARD_ALLOC_RECLAIM = 1024 * 1024;
constexpr unsigned FRAG_REFILL_MIN = 32;
constexpr unsigned FRAG_ORDER = 3;
constexpr u16 TX_QUEUE_UNSET = 0xffff;
// The software segmentation set of the route's low 32 feature bits.
constexpr u64 GSO_SOFTWARE_FEATURES = 0x401d0000;

}  // namespace

// ---- send charges ----

void __sock_wfree(skbuff* skb)
{
    sock* sk = skb->sk;
    if (refcount_sub_and_test(skb->true_size, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

skbuff* sock_wmalloc(sock* sk, unsigned long size, int force, gfp_t priority)
{
    if (!force && refcount_read(&sk->sk_wmem_alloc) >= unsigned(READ_ONCE(sk->sk_sndbuf)))
        return nullptr;
    skbuff* skb = alloc_skb(unsigned(size), priority);
    if (skb)
        skb_set_owner_w(skb, sk);
    return skb;
}

void sock_ofree(skbuff* skb)
{
    atomic_sub(int(skb->true_size), &skb->sk->sk_omem_alloc);
}

skbuff* sock_omalloc(sock* sk, unsigned long size, gfp_t priority)
{
    if (atomic_read(&sk->sk_omem_alloc) + long(size) + long(SKB_OVERHEAD) > READ_ONCE(sysctl_optmem_max))
        return nullptr;
    skbuff* skb = alloc_skb(unsigned(size), priority);
    if (!skb)
        return nullptr;
    atomic_add(int(skb->true_size), &sk->sk_omem_alloc);
    skb->sk = sk;
    skb->destructor = sock_ofree;
    return skb;
}

void sock_kzfree_s(sock* sk, void* mem, int size)
{
    BUG_ON(!mem);
    memset(mem, 0, size_t(size));
    sock_kfree_s(sk, mem, size);
}

namespace {

// Sleeps until there is room to send, the send side shuts, an error comes, a signal or the
// end of the time: the time left.
long sock_wait_for_wmem(sock* sk, long timeo)
{
    if (sk->sk_wq)
        clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->wq_flags);
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    while (timeo && !signal_pending(current)) {
        if (sk->sk_socket)
            set_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags);
        prepare_to_wait(&sk->sk_wq->wait, &wait, int(TASK_INTERRUPTIBLE));
        if (refcount_read(&sk->sk_wmem_alloc) < unsigned(READ_ONCE(sk->sk_sndbuf)))
            break;
        if ((sk->sk_shutdown & SEND_SHUTDOWN) || READ_ONCE(sk->sk_err))
            break;
        timeo = schedule_timeout(timeo);
    }
    finish_wait(&sk->sk_wq->wait, &wait);
    return timeo;
}

// Waits until the socket may charge another buffer to its sending side: 0, or the error
// that ends the wait (a socket error, a shut-down sender, no time left, a signal).
int wait_for_send_room(sock* sk, int noblock)
{
    long timeo = noblock ? 0 : sk->sk_sndtimeo;
    for (;;) {
        int err = sock_error(sk);
        if (err)
            return err;
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            return -EPIPE;
        if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
            return 0;
        if (sock_flag(sk, SOCK_FASYNC) && sk->sk_wq)
            set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->wq_flags);
        if (sk->sk_socket)
            set_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags);
        if (!timeo)
            return -EAGAIN;
        if (signal_pending(current))
            return int(sock_intr_errno(timeo));
        timeo = sock_wait_for_wmem(sk, timeo);
    }
}

}  // namespace

skbuff* sock_alloc_send_pskb(sock* sk, unsigned long header_len, unsigned long data_len, int noblock,
                             int* errcode, int max_page_order)
{
    int err = wait_for_send_room(sk, noblock);
    if (err) {
        *errcode = err;
        return nullptr;
    }
    skbuff* skb = alloc_skb_with_frags(header_len, data_len, max_page_order, errcode, sk->sk_allocation);
    if (skb)
        skb_set_owner_w(skb, sk);
    return skb;
}

skbuff* sock_alloc_send_skb(sock* sk, unsigned long size, int noblock, int* errcode)
{
    // No error, an open send side and room: the first round of the wait's tests, which it
    // would pass without a change. Anything else is the wait's to answer.
    if (READ_ONCE(sk->sk_err) || (sk->sk_shutdown & SEND_SHUTDOWN) ||
        sk_wmem_alloc_get(sk) >= READ_ONCE(sk->sk_sndbuf)) {
        int err = wait_for_send_room(sk, noblock);
        if (err) {
            *errcode = err;
            return nullptr;
        }
    }
    // A linear buffer has no pages to add: straight to the allocator, with the error code
    // the page-adding allocation gives (set whether or not it succeeds).
    *errcode = -ENOBUFS;
    skbuff* skb = alloc_skb(unsigned(size), sk->sk_allocation);
    if (!skb)
        return nullptr;
    if (!sk_fullsock(sk)) {
        skb_set_owner_w(skb, sk);
        return skb;
    }
    // A new buffer has no owner to orphan.
    skb_charge_send_memory(skb, sk);
    return skb;
}

void skb_orphan_partial(skbuff* skb)
{
    if (skb->true_size == 2)  // a pure TCP acknowledgement
        return;
    if (skb->destructor == sock_wfree && refcount_inc_not_zero(&skb->sk->sk_refcnt)) {
        sock* sk = skb->sk;
        skb->destructor(skb);  // gives the send charge back
        skb->sk = sk;
        skb->destructor = sock_efree;
        return;
    }
    skb_orphan(skb);
}

// ---- receive queueing ----

void sock_rfree(skbuff* skb)
{
    sock* sk = skb->sk;
    atomic_sub(int(skb->true_size), &sk->sk_backlog.rmem_alloc);
    sk_mem_uncharge(sk, int(skb->true_size));
    // A socket that read a lot gives whole pages back before it hoards them.
    if (sk_has_account(sk) && sk->sk_forward_alloc >= FORWARD_ALLOC_RECLAIM_AT)
        __sk_mem_reclaim(sk, FORWARD_ALLOC_RECLAIM);
}

int __sock_queue_rcv_skb(sock* sk, skbuff* skb)
{
    if (atomic_read(&sk->sk_backlog.rmem_alloc) >= READ_ONCE(sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        return -ENOMEM;
    }
    if (!sk_rmem_schedule(sk, skb, int(skb->true_size))) {
        atomic_inc(&sk->sk_drops);
        return -ENOBUFS;
    }
    skb->dev = nullptr;
    skb_set_owner_r(skb, sk);
    skb_dst_force(skb);
    {
        irq_save_guard irq;
        sock_note_drop_count(sk, skb);
        skb_queue_tail(&sk->sk_receive_queue, skb);
    }
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_data_ready(sk);
    return 0;
}

int sock_queue_rcv_skb(sock* sk, skbuff* skb)
{
    if (int err = sk_filter(sk, skb))
        return err;
    return __sock_queue_rcv_skb(sk, skb);
}

int __sk_receive_skb(sock* sk, skbuff* skb, int nested, unsigned trim_cap, bool refcounted)
{
    int rc = 0;
    if (sk_filter_trim_cap(sk, skb, trim_cap))
        goto discard_and_relse;
    skb->dev = nullptr;
    if (unsigned(sk_rmem_alloc_get(sk) + sk->sk_backlog.len) > unsigned(sk->sk_rcvbuf)) {
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    // Nesting only matters to a lock validator, which this system does not have.
    (void)nested;
    spin_lock(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk)) {
        rc = skb->from_reserves && sock_flag(sk, SOCK_MEMALLOC) ? __sk_backlog_rcv(sk, skb)
                                                                 : sk->sk_backlog_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, unsigned(READ_ONCE(sk->sk_rcvbuf)))) {
        spin_unlock(&sk->sk_lock.slock);
        atomic_inc(&sk->sk_drops);
        goto discard_and_relse;
    }
    spin_unlock(&sk->sk_lock.slock);
out:
    if (refcounted)
        sock_put(sk);
    return rc;
discard_and_relse:
    kfree_skb(skb);
    goto out;
}

// ---- page fragments ----

bool skb_page_frag_refill(unsigned size, sk_page_frag* pfrag, gfp_t gfp)
{
    if (pfrag->frag_page) {
        if (page_ref_count(pfrag->frag_page) == 1) {
            pfrag->offset = 0;
            return true;
        }
        if (pfrag->offset + size <= pfrag->size)
            return true;
        put_page(pfrag->frag_page);
        pfrag->frag_page = nullptr;
    }
    pfrag->offset = 0;
    if (!static_branch_unlikely(&net_high_order_alloc_disable_key)) {
        // A larger block when it comes cheaply: no direct reclaim, no retries, no warning.
        pfrag->frag_page = alloc_pages((gfp & ~__GFP_DIRECT_RECLAIM) | __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY,
                                       FRAG_ORDER);
        if (pfrag->frag_page) {
            pfrag->size = u16(PAGE_SIZE << FRAG_ORDER);
            return true;
        }
    }
    pfrag->frag_page = alloc_page(gfp);
    if (pfrag->frag_page) {
        pfrag->size = u16(PAGE_SIZE);
        return true;
    }
    return false;
}

bool sk_page_frag_refill(sock* sk, sk_page_frag* pfrag)
{
    if (skb_page_frag_refill(FRAG_REFILL_MIN, pfrag, sk->sk_allocation))
        return true;
    sk_enter_memory_pressure(sk);
    sk_stream_moderate_sndbuf(sk);
    return false;
}

// ---- the cached route ----

namespace {

void sk_dst_cache_clear(sock* sk)
{
    sk->sk_tx_queue_mapping = TX_QUEUE_UNSET;
    WRITE_ONCE(sk->sk_dst_pending_confirm, 0u);
}

bool dst_still_valid(dst* d, u32 cookie)
{
    return !d->staleness || (d->family_ops->revalidate && d->family_ops->revalidate(d, cookie));
}

}  // namespace

void sk_dst_reset(sock* sk)
{
    sk_dst_cache_clear(sk);
    dst* old = xchg(&sk->sk_dst_cache, static_cast<dst*>(nullptr));
    if (old)
        dst_release(old);
}

dst* __sk_dst_check(sock* sk, u32 cookie)
{
    dst* d = sk->sk_dst_cache;
    if (d && !dst_still_valid(d, cookie)) {
        sk_dst_cache_clear(sk);
        sk->sk_dst_cache = nullptr;
        dst_release(d);
        return nullptr;
    }
    return d;
}

dst* sk_dst_check(sock* sk, u32 cookie)
{
    rcu_read_lock();
    dst* d = READ_ONCE(sk->sk_dst_cache);
    if (d && !dst_hold_safe(d))
        d = nullptr;
    rcu_read_unlock();
    if (d && !dst_still_valid(d, cookie)) {
        sk_dst_reset(sk);
        dst_release(d);
        return nullptr;
    }
    return d;
}

void sk_setup_caps(sock* sk, dst* d)
{
    sk_dst_cache_clear(sk);
    dst* old = xchg(&sk->sk_dst_cache, d);
    if (old)
        dst_release(old);
    net_device* dev = d->netdev;
    u64 caps = dev->features | sk->sk_route_forced_caps;
    if (caps & DEV_FEAT_GSO)
        caps |= GSO_SOFTWARE_FEATURES;
    caps &= ~sk->sk_route_nocaps;
    sk->sk_route_caps = caps;
    if (!dev_can_segment(caps, u32(sk->sk_gso_type))) {
        sk->sk_gso_max_segs = 1;
    } else if (d->header_room) {
        // A transformed route: its header leaves nothing for the device to segment.
        sk->sk_route_caps &= ~DEV_FEAT_GSO_MASK;
        sk->sk_gso_max_segs = 1;
    } else {
        sk->sk_route_caps |= DEV_FEAT_SG | DEV_FEAT_HW_CSUM;
        sk->sk_gso_max_size = dev->gso_size_limit;
        sk->sk_gso_max_segs = dev->gso_segs_limit ? dev->gso_segs_limit : 1;
    }
}

}  // namespace varnu
