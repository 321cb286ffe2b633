// The protocol-independent socket: allocation, default set-up, cloning, reference counting
// and destruction; the socket lock with its owner flag and backlog; waiting for data; the
// socket timer; the default wake-up callbacks and the refusing default operations; and the
// charging of buffers and option memory to a socket.
#include <asm/tail_call.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <net/inet_hashtables.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/bpf_sk_storage.h>
#include <net/sock.h>
#include <net/sock_diag.h>
#include <net/sock_filter.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <varnu/bpf_cgroup.h>
#include <varnu/memcontrol.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/mm_types.h>
#include <varnu/module.h>
#include <varnu/netdev_path.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/seqlock.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/wait.h>

namespace varnu {

// The core settings the socket layer reads; start-up values.
int sysctl_wmem_max = 180224;
int sysctl_rmem_max = 180224;
// sock_init_data copies this and sysctl_wmem_default into each socket it sets up, so a later
// change reaches only sockets initialised after it.
int sysctl_wmem_default = 180224;
int sysctl_rmem_default = 180224;
int sysctl_optmem_max = 10240;
unsigned sysctl_net_busy_read = 0;
unsigned sysctl_net_busy_poll = 0;

// sk_set_memalloc raises this and sk_clear_memalloc lowers it without looking at the flag first,
// so the two must be called in pairs for the count to stay true.
atomic_t memalloc_socks = ATOMIC_INIT(0);

namespace {

constexpr unsigned POLL_READ_KEY = 0xC3;   // readable, priority, normal and band readable
constexpr unsigned POLL_WRITE_KEY = 0x304;  // writable, normal and band writable
constexpr unsigned POLL_ERROR_KEY = 0x8;

// Incremented before use, so the first cookie handed out is 1 and 0 can mean "no cookie yet" in
// sk_cookie.
atomic64 next_cookie = {0};

// Returns a record that holds a reference on the protocol's module; sock_record_free gives back
// both. Without __GFP_ZERO the contents are whatever the memory held before, and the caller must
// fill them.
sock* sock_record_alloc(proto* prot, gfp_t priority, int family)
{
    sock* sk;
    if (kmem_cache* slab = prot->slab) {
        // The zeroing flag is held back from the slab because it would wipe the forward link
        // before it could be saved; the memset below does that work instead.
        sk = static_cast<sock*>(kmem_cache_alloc(slab, priority & ~__GFP_ZERO));
        if (!sk)
            return nullptr;
        if (priority & __GFP_ZERO) {
            // Lock-free lookups may still follow a recycled record's forward link.
            hlist_link* keep = sk->sk_node.next;
            memset(static_cast<void*>(sk), 0, prot->obj_size);
            sk->sk_node.next = keep;
        }
    } else {
        sk = static_cast<sock*>(kmalloc(prot->obj_size, priority));
        if (!sk)
            return nullptr;
    }
    // The reference keeps the protocol's code loaded for as long as the record lives. When the
    // module is already going away, the memory returns to the allocator it came from.
    if (!try_module_get(prot->owner)) {
        if (prot->slab)
            kmem_cache_free(prot->slab, sk);
        else
            kfree(sk);
        return nullptr;
    }
    sk->sk_tx_queue_mapping = 0xFFFF;
    return sk;
}

void sock_record_free(proto* prot, sock* sk)
{
    // Read before the record goes, and put last: prot and its slab can live inside that very
    // module, which may be unloaded once its last reference is dropped.
    module* owner = prot->owner;
    if (prot->slab)
        kmem_cache_free(prot->slab, sk);
    else
        kfree(sk);
    module_put(owner);
}

void sock_lock_init(sock* sk)
{
    spin_lock_init(&sk->sk_lock.slock);
    sk->sk_lock.owned = 0;
    __init_waitqueue_head(&sk->sk_lock.wq, "&sk->sk_lock.wq", nullptr);
}

// Tells whether a socket's time-stamp flags count towards the global switch. Turning on, turning
// off and cloning all ask here, which keeps net_enable_timestamp and net_disable_timestamp in
// balance.
bool sk_timestamps_global(const sock* sk)
{
    return sk->sk_family != AF_UNSPEC && sk->sk_family != AF_UNIX;
}

void __sk_destruct(rcu_head* head)
{
    // The last stage, run directly or as an RCU callback. The protocol's hook goes first, while
    // the filter, credentials and namespace it may still want are in place.
    sock* sk = container_of(head, &sock::sk_rcu);
    if (sk->sk_destruct)
        sk->sk_destruct(sk);
    // Storage, a filter and a memory-cgroup charge are the exceptions: most sockets get to
    // their free without a call for any of them.
    if (sk->sk_bpf_storage)
        sock_storage_destroy_all(sk);
    if (sk->sk_filter)
        sk_filter_release_all(sk);
    // With both bits in the mask, a socket that dies with stamping on gives back its one share of
    // the global switch.
    sock_timestamp_off(sk, (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE));
    if (atomic_read(&sk->sk_omem_alloc))
        pr_debug("%s: optmem leakage (%d bytes) detected\n", "__sk_destruct", atomic_read(&sk->sk_omem_alloc));
    if (sk->sk_frag.frag_page) {
        put_page(sk->sk_frag.frag_page);
        sk->sk_frag.frag_page = nullptr;
    }
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    if (sk->sk_peer_pid)
        put_pid(sk->sk_peer_pid);
    if (sk->sk_net_refcnt)
        put_net(sock_net(sk));
    if (sk->sk_memcg)
        mem_cgroup_sk_free(sk);
    cgroup_sk_free(&sk->sk_cgrp_data);
    // The creator names the slab and module the record was taken from, which stays right even if
    // sk_prot has been switched since.
    sock_record_free(sk->sk_prot_creator, sk);
}

}  // namespace

void sk_destruct(sock* sk)
{
    // Such sockets may still be seen by lock-free readers, so their teardown waits for a grace
    // period.
    if (sock_flag(sk, SOCK_RCU_FREE))
        call_rcu(&sk->sk_rcu, __sk_destruct);
    else
        __sk_destruct(&sk->sk_rcu);
}

void __sk_free(sock* sk)
{
    // Mirrors sk_alloc and sk_clone_lock: a socket without a namespace reference was never added
    // to the in-use count, so it must not be subtracted.
    if (sk->sk_net_refcnt)
        sock_inuse_add(sock_net(sk), -1);
    if (sock_diag_has_destroy_listeners(sk))
        diag_report_destroy(sk);
    else
        sk_destruct(sk);
}

namespace {

// The owner's wait for the lock: exclusive and uninterruptible, the spinning lock dropped
// while asleep.
void __lock_sock(sock* sk)
{
    // Entered and left with the spinning lock held. On return the owner flag is still clear, and
    // the caller must set it before dropping the spinning lock, or another task could take the
    // socket too.
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        // Queued before the spinning lock is dropped: release_sock looks at the queue under that
        // lock, so it cannot miss this waiter. After waking, the flag is tested again because
        // another task may have become owner in between.
        prepare_to_wait_exclusive(&sk->sk_lock.wq, &wait, int(TASK_UNINTERRUPTIBLE));
        spin_unlock_bh(&sk->sk_lock.slock);
        schedule();
        spin_lock_bh(&sk->sk_lock.slock);
        if (!sock_owned_by_user(sk))
            break;
    }
    finish_wait(&sk->sk_lock.wq, &wait);
}

// A packet built from the emergency reserves is handled with the task allowed to use them as well;
// other packets go straight to the protocol's handler.
int sk_backlog_rcv(sock* sk, skbuff* skb)
{
    if (sk_memalloc_socks() && skb->from_reserves)
        return __sk_backlog_rcv(sk, skb);
    return sk->sk_backlog_rcv(sk, skb);
}

// Drains the backlog with the spinning lock held on entry and exit.
void __release_sock(sock* sk)
{
    skbuff* skb;
    while ((skb = sk->sk_backlog.head) != nullptr) {
        // The whole list is detached so the handlers can run, and sleep, without the spinning
        // lock. Packets arriving meanwhile start a new list, since the socket is still owned, and
        // the outer loop picks that up.
        sk->sk_backlog.head = sk->sk_backlog.tail = nullptr;
        spin_unlock_bh(&sk->sk_lock.slock);
        do {
            // Read before the handler runs, because the handler takes over the buffer and may free
            // it.
            skbuff* next = skb->next;
            skb->next = nullptr;
            sk_backlog_rcv(sk, skb);
            cond_resched();
            skb = next;
        } while (skb);
        spin_lock_bh(&sk->sk_lock.slock);
    }
    // Only here: a producer that floods the backlog cannot keep the loop going for ever.
    sk->sk_backlog.len = 0;
}

socket_wq* sk_wq_of(sock* sk) { return READ_ONCE(sk->sk_wq); }

// A null queue, as on a clone or a released socket, counts as having no sleeper, so the callbacks
// need no test of their own.
bool wq_has_sleeper(socket_wq* wq) { return wq && !list_empty(&wq->wait.head); }

void sk_wake_async(sock* sk, int how, int band)
{
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk_wq_of(sk), how, band);
}

}  // namespace

// ---- allocation and lifetime ----

sock* sk_alloc(net_namespace* net, int family, gfp_t priority, proto* prot, int kern)
{
    // Zeroing is forced here, so every field that neither this method nor sock_init_data sets
    // starts as zero or null.
    sock* sk = sock_record_alloc(prot, priority | __GFP_ZERO, family);
    if (!sk)
        return nullptr;
    sk->sk_family = u16(family);
    sk->sk_prot = sk->sk_prot_creator = prot;
    sk->sk_kern_sock = kern ? 1 : 0;
    sock_lock_init(sk);
    // A kernel socket takes no reference and so does not keep its namespace alive. The flag also
    // decides whether __sk_free and __sk_destruct have a count and a reference to give back.
    sk->sk_net_refcnt = kern ? 0 : 1;
    if (sk->sk_net_refcnt) {
        get_net(net);
        sock_inuse_add(net, 1);
    }
    sk->sk_net = net;
    // This first unit stands for the socket itself and is dropped by sk_free; charged send buffers
    // add to it. The memory therefore outlives sk_free until the last such buffer is freed.
    refcount_set(&sk->sk_wmem_alloc, 1);
    mem_cgroup_sk_alloc(sk);
    cgroup_sk_alloc(&sk->sk_cgrp_data);
    sk->sk_tx_queue_mapping = 0xFFFF;
    return sk;
}

void sock_init_data(socket* so, sock* sk)
{
    skb_list_init(&sk->sk_receive_queue);
    skb_list_init(&sk->sk_write_queue);
    skb_list_init(&sk->sk_error_queue);
    sk->sk_send_head = nullptr;
    // No handler is set yet: whoever arms sk_timer must install one first.
    timer_setup(&sk->sk_timer, nullptr, 0);
    sk->sk_allocation = GFP_KERNEL;
    sk->sk_rcvbuf = sysctl_rmem_default;
    sk->sk_sndbuf = sysctl_wmem_default;
    sk->sk_state = TCP_CLOSE;
    sock_set_flag(sk, SOCK_ZAPPED);
    spin_lock_init(&sk->sk_callback_lock);
    if (so) {
        sk->sk_type = u16(so->type);
        sk->sk_wq = &so->wq;
        so->sk = sk;
        sk->sk_uid = SOCK_INODE(so)->i_uid;
    } else {
        sk->sk_wq = nullptr;
        // Needs sk_net, which sk_alloc sets, so the socket must have come through there. Without a
        // struct socket there is no inode to take an owner from, and the namespace's root stands
        // in.
        sk->sk_uid = make_kuid(sock_net(sk)->user_ns, 0);
    }
    sk->sk_socket = so;
    sk->sk_state_change = sock_def_wakeup;
    sk->sk_data_ready = sock_def_readable;
    sk->sk_write_space = sock_def_write_space;
    sk->sk_error_report = sock_def_error_report;
    sk->sk_destruct = sock_def_destruct;
    sk->sk_frag.frag_page = nullptr;
    sk->sk_frag.offset = 0;
    sk->sk_peek_off = -1;
    sk->sk_peer_pid = nullptr;
    sk->sk_peer_cred = nullptr;
    sk->sk_write_pending = 0;
    sk->sk_rcvlowat = 1;
    sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
    sk->sk_sndtimeo = MAX_SCHEDULE_TIMEOUT_TICKS;
    // Means that no packet has been stamped yet; sock_gettstamp answers -ENOENT while it stands.
    sk->sk_stamp = SK_DEFAULT_STAMP;
    seqcount_init(&sk->sk_stamp_seq);
    atomic_set(&sk->sk_zckey, 0);
    sk->sk_napi_id = 0;
    sk->sk_ll_usec = sysctl_net_busy_read;
    sk->sk_max_pacing_rate = ~0u;
    sk->sk_pacing_rate = ~0u;
    sk->sk_pacing_shift = 10;
    sk->sk_incoming_cpu = -1;
    atomic_set(&sk->sk_drops, 0);
    // Everything above must be visible before the count turns nonzero. A lock-free lookup that
    // meets a recycled record takes it as live as soon as it can raise the count.
    smp_wmb();
    refcount_set(&sk->sk_refcnt, 1);
}

// Copies the parent and then replaces whatever must not be shared. A successful call returns the
// clone with its spinning lock held and a count of 2; a failed one returns null with nothing left
// to undo.
sock* sk_clone_lock(const sock* sk, gfp_t priority)
{
    proto* prot = sk->sk_prot;
    sock* newsk = sock_record_alloc(prot, priority & ~__GFP_ZERO, sk->sk_family);
    if (!newsk)
        return nullptr;
    // Everything but the lookup link, the queue mapping, the incoming processor and the count.
    memcpy(static_cast<void*>(newsk), sk, offsetof(sock, sk_node));
    // The length comes from obj_size, so the protocol's own fields behind the common part are
    // copied too.
    memcpy(reinterpret_cast<u8*>(newsk) + offsetof(sock, sk_rx_hash),
           reinterpret_cast<const u8*>(sk) + offsetof(sock, sk_rx_hash), prot->obj_size - offsetof(sock, sk_rx_hash));
    // The record came from the slab of the parent's present protocol, so the creator copied from
    // the parent could name the wrong one.
    newsk->sk_prot_creator = prot;
    if (newsk->sk_net_refcnt)
        get_net(sock_net(newsk));
    cgroup_sk_clone(&newsk->sk_cgrp_data);
    newsk->sk_node.prev_link = nullptr;  // unhashed
    // The copy may have brought the parent's lock along, perhaps held and with waiters, so the
    // clone's is built afresh before it is taken.
    sock_lock_init(newsk);
    // Cloned in softirq context; the receive path's spin_unlock ends the section.
    bh_lock_sock(newsk);
    // From here the copied queues, routes and charges are emptied. They belong to the parent, and
    // a clone that kept them would release them a second time.
    newsk->sk_backlog.head = newsk->sk_backlog.tail = nullptr;
    newsk->sk_backlog.len = 0;
    atomic_set(&newsk->sk_backlog.rmem_alloc, 0);
    refcount_set(&newsk->sk_wmem_alloc, 1);
    atomic_set(&newsk->sk_omem_alloc, 0);
    skb_list_init(&newsk->sk_receive_queue);
    skb_list_init(&newsk->sk_write_queue);
    skb_list_init(&newsk->sk_error_queue);
    spin_lock_init(&newsk->sk_callback_lock);
    newsk->sk_dst_cache = nullptr;
    newsk->sk_rx_dst = nullptr;
    newsk->sk_dst_pending_confirm = 0;
    newsk->sk_wmem_queued = 0;
    newsk->sk_forward_alloc = 0;
    atomic_set(&newsk->sk_drops, 0);
    newsk->sk_send_head = nullptr;
    newsk->sk_userlocks = sk->sk_userlocks & ~SOCK_BINDPORT_LOCK;
    atomic_set(&newsk->sk_zckey, 0);
    sock_reset_flag(newsk, SOCK_DONE);
    // __sk_destruct gives back the memory group, page, pid and credentials whenever they are set.
    // The clone took no reference on the parent's, so it must start with null.
    newsk->sk_memcg = nullptr;
    newsk->sk_frag.frag_page = nullptr;
    newsk->sk_peer_pid = nullptr;
    newsk->sk_peer_cred = nullptr;
    // The filter is shared, with a reference and a charge of the clone's own.
    if (newsk->sk_filter && !sk_filter_share_with_clone(newsk, newsk->sk_filter))
        newsk->sk_filter = nullptr;
    newsk->sk_reuseport_cb = nullptr;
    newsk->sk_bpf_storage = nullptr;
    newsk->sk_err = 0;
    newsk->sk_err_soft = 0;
    newsk->sk_priority = 0;
    newsk->sk_incoming_cpu = 0;
    if (newsk->sk_net_refcnt)
        sock_inuse_add(sock_net(newsk), 1);
    smp_wmb();
    // Set only after the barrier, for the same reason as in sock_init_data. Two references are
    // handed out here, so two sock_put calls are needed to end them.
    refcount_set(&newsk->sk_refcnt, 2);
    // The clone belongs to no struct socket yet. With a null wait queue the default callbacks find
    // nobody to wake until one is attached.
    newsk->sk_socket = nullptr;
    newsk->sk_wq = nullptr;
    if (prot->sockets_allocated)
        (*prot->sockets_allocated)++;
    // The flags came with the copy, so the clone needs its own share of the global switch. It is
    // one share even when both flags are set, matching the single disable in sock_timestamp_off.
    if (sk_timestamps_global(newsk) &&
        (sock_flag(newsk, SOCK_TIMESTAMP) || sock_flag(newsk, SOCK_TIMESTAMPING_RX_SOFTWARE)))
        net_enable_timestamp();
    // The copy took the parent's IPsec policy pointers: the clone gets policies of its own,
    // or none and is given up.
    if (READ_ONCE(sk->sk_policy[0]) || READ_ONCE(sk->sk_policy[1])) {
        rcu_read_lock();
        int policy_err = sk_policy_clone(newsk, sk);
        rcu_read_unlock();
        if (policy_err) {
            sk_free_unlock_clone(newsk);
            return nullptr;
        }
    } else {
        newsk->sk_policy[0] = newsk->sk_policy[1] = nullptr;
    }
    // Values of socket-storage maps made with the clone flag follow the socket; without
    // memory for them the clone is given up as a whole. A parent without storage leaves the
    // clone's null.
    if (READ_ONCE(sk->sk_bpf_storage) && sock_storage_copy_to_clone(sk, newsk)) {
        sk_free_unlock_clone(newsk);
        return nullptr;
    }
    return newsk;
}

// Gives up a clone that nobody else has seen. The protocol's destructor is cleared so that it does
// not run on half-built state, and the socket goes through its send-memory unit; the count of 2
// plays no part.
void sk_free_unlock_clone(sock* sk)
{
    sk->sk_destruct = nullptr;
    sk_policy_free(sk);
    bh_unlock_sock(sk);
    sk_free(sk);
}

// Drops the socket's own unit of sk_wmem_alloc. With a 768-byte buffer still in flight the counter
// goes from 769 to 768, nothing is freed, and sock_wfree finishes the job later.
void sk_free(sock* sk)
{
    if (refcount_dec_and_test(&sk->sk_wmem_alloc))
        __sk_free(sk);
}

void sock_efree(skbuff* skb) { sock_put(skb->sk); }

bool sk_mc_loop(const sock* sk)
{
    // A tunnel's transmit that sends again must not loop the copy back a second time.
    if (softnet.xmit_depth)
        return false;
    // Minisockets have no setting of their own: their packets loop back as unowned ones do.
    if (!sk || !sk_fullsock(sk))
        return true;
    switch (sk->sk_family) {
    case AF_INET:
        return inet_test_flag(sk, inet_flag::multicast_loop);
    case AF_INET6:
        return ipv6_sock_of(sk)->multicast_loopback;
    default:
        WARN_ONCE(true, "multicast loop-back asked of a socket of family %u\n", unsigned(sk->sk_family));
        return true;
    }
}

void sk_common_release(sock* sk)
{
    if (sk->sk_prot->destroy)
        sk->sk_prot->destroy(sk);
    if (sk->sk_prot->unhash)
        sk->sk_prot->unhash(sk);
    // sock_i_uid and sock_i_ino follow sk_socket under this same lock, so they see either a socket
    // that is still attached or null, never one on its way out.
    spin_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock_bh(&sk->sk_callback_lock);
    // The socket's own IPsec policies are linked and counted in its namespace.
    sk_policy_free(sk);
    sock_put(sk);
}

void sock_def_destruct(sock*) {}

// ---- the socket lock ----

void lock_sock_nested(sock* sk, int subclass)
{
    // The spinning lock is held only to change the flag. Afterwards the flag alone is the lock:
    // the owner may sleep, and softirq code that finds it set queues packets on the backlog.
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_lock.owned)
        __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
}

void release_sock(sock* sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (sk->sk_backlog.tail)
        __release_sock(sk);
    if (sk->sk_prot->release_cb)
        sk->sk_prot->release_cb(sk);
    // Cleared only after the backlog is drained and release_cb has run. If it were cleared
    // earlier, a new packet could be handled directly and overtake older ones still waiting in the
    // backlog.
    sk->sk_lock.owned = 0;
    if (!list_empty(&sk->sk_lock.wq.head))
        wake_up(&sk->sk_lock.wq);
    spin_unlock_bh(&sk->sk_lock.slock);
}

// False means the socket was free: the caller holds the spinning lock with bottom halves off and
// must not sleep. True means it owns the socket as after lock_sock. The unlock has to follow the
// same result.
bool lock_sock_fast(sock* sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    if (!sk->sk_lock.owned)
        return false;
    __lock_sock(sk);
    sk->sk_lock.owned = 1;
    spin_unlock_bh(&sk->sk_lock.slock);
    return true;
}

// For an owner in the middle of long work. The owner flag must already be set, since the drain
// drops the spinning lock while it handles packets.
void sk_flush_backlog(sock* sk)
{
    spin_lock_bh(&sk->sk_lock.slock);
    __release_sock(sk);
    spin_unlock_bh(&sk->sk_lock.slock);
}

int __sk_backlog_rcv(sock* sk, skbuff* skb)
{
    BUG_ON(!sock_flag(sk, SOCK_MEMALLOC));
    unsigned old = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    int ret = sk->sk_backlog_rcv(sk, skb);
    // Restores only this one bit. A task that already had PF_MEMALLOC keeps it, and other flags
    // changed by the handler are left alone.
    current->flags = (current->flags & ~PF_MEMALLOC) | old;
    return ret;
}

int sk_add_backlog(sock* sk, skbuff* skb, unsigned limit)
{
    // The new buffer's own size is not in the sum, so one buffer may overshoot: with 1000 bytes
    // held and a limit of 1000, a 700-byte buffer is still queued and makes 1700. On -ENOBUFS the
    // buffer stays with the caller.
    unsigned qsize = unsigned(sk->sk_backlog.len) + unsigned(atomic_read(&sk->sk_backlog.rmem_alloc));
    if (qsize > limit)
        return -ENOBUFS;
    skb->next = nullptr;
    if (!sk->sk_backlog.tail)
        sk->sk_backlog.head = skb;
    else
        sk->sk_backlog.tail->next = skb;
    sk->sk_backlog.tail = skb;
    sk->sk_backlog.len += int(skb->true_size);
    return 0;
}

// Takes the spinning lock without touching bottom halves, so they must already be off. Returns the
// handler's result, 0 when the packet was queued for the owner, or 1 when it was dropped, counted
// and freed.
int sk_receive_skb(sock* sk, skbuff* skb)
{
    int rc = 0;
    spin_lock(&sk->sk_lock.slock);
    if (!sock_owned_by_user(sk)) {
        rc = sk_backlog_rcv(sk, skb);
    } else if (sk_add_backlog(sk, skb, unsigned(sk->sk_rcvbuf + sk->sk_sndbuf))) {
        spin_unlock(&sk->sk_lock.slock);
        atomic_inc(&sk->sk_drops);
        kfree_skb(skb);
        return 1;
    }
    spin_unlock(&sk->sk_lock.slock);
    return rc;
}

// The caller owns the socket and passes the last buffer it has seen in the receive queue. Returns
// 1 when the tail has changed and 0 after a timeout, a signal or an unrelated wake-up.
int sk_wait_data(sock* sk, long* timeo, const skbuff* skb)
{
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    wait.func = woken_wake_function;
    socket_wq* wq = sk_wq_of(sk);
    add_wait_queue(&wq->wait, &wait);
    if (sock_flag(sk, SOCK_FASYNC))
        set_bit(SOCKWQ_ASYNC_WAITDATA, &wq->wq_flags);
    // Releasing drains the backlog, which may itself deliver the awaited data, hence the test
    // before sleeping. The wait entry is already queued, and woken_wake_function remembers a
    // wake-up that arrives before wait_woken.
    release_sock(sk);
    auto changed = [&] { return skb_list_last(&sk->sk_receive_queue) != skb; };
    if (!changed() && *timeo)
        *timeo = wait_woken(&wait, unsigned(TASK_INTERRUPTIBLE), *timeo);
    lock_sock(sk);
    int rc = changed();
    clear_bit(SOCKWQ_ASYNC_WAITDATA, &wq->wq_flags);
    remove_wait_queue(&wq->wait, &wait);
    return rc;
}

// A pending timer owns one socket reference. mod_timer returns 0 only when the timer was idle, so
// moving the expiry of a pending one takes no second reference.
void sk_reset_timer(sock* sk, wheel_timer* timer, unsigned long expires)
{
    if (!mod_timer(timer, expires))
        sock_hold(sk);
}

// Gives back the timer's reference only when del_timer really removed it; otherwise the running
// handler still has it to drop. The caller needs a reference of its own, as __sock_put does not
// free the socket.
void sk_stop_timer(sock* sk, wheel_timer* timer)
{
    // Most stops find the timer idle: no call for those.
    if (timer_pending(timer) && del_timer(timer))
        __sock_put(sk);
}

// ---- other operations ----

kuid_t sock_i_uid(sock* sk)
{
    spin_lock_bh(&sk->sk_callback_lock);
    kuid_t uid = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_uid : GLOBAL_ROOT_UID;
    spin_unlock_bh(&sk->sk_callback_lock);
    return uid;
}

unsigned long sock_i_ino(sock* sk)
{
    spin_lock_bh(&sk->sk_callback_lock);
    unsigned long ino = sk->sk_socket ? SOCK_INODE(sk->sk_socket)->i_ino : 0;
    spin_unlock_bh(&sk->sk_callback_lock);
    return ino;
}

bool sk_ns_capable(const sock* sk, user_namespace* ns, int cap)
{
    // Both the credentials the file was opened with and those of the current task must have the
    // capability. A privileged task handed someone else's socket does not lend it its rights.
    return sk->sk_socket && sk->sk_socket->file && file_ns_capable(sk->sk_socket->file, ns, cap) &&
           ns_capable(ns, cap);
}

bool sk_capable(const sock* sk, int cap) { return sk_ns_capable(sk, &init_user_ns, cap); }
bool sk_net_capable(const sock* sk, int cap) { return sk_ns_capable(sk, sock_net(sk)->user_ns, cap); }

void sk_send_sigurg(sock* sk)
{
    if (sk->sk_socket && sk->sk_socket->file)
        if (send_sigurg_to_owner(&sk->sk_socket->file->f_owner))
            sk_wake_async(sk, SOCK_WAKE_URG, 5);
}

void sk_set_memalloc(sock* sk)
{
    sock_set_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation |= __GFP_MEMALLOC;
    atomic_inc(&memalloc_socks);
}

void sk_clear_memalloc(sock* sk)
{
    sock_reset_flag(sk, SOCK_MEMALLOC);
    sk->sk_allocation &= ~__GFP_MEMALLOC;
    atomic_dec(&memalloc_socks);
    sk_mem_reclaim(sk);
}

int sk_set_peek_off(sock* sk, int val)
{
    sk->sk_peek_off = val;
    return 0;
}

u64 sock_cookie_assign(sock* sk)
{
    s64 res = atomic64_read(&sk->sk_cookie);
    if (res)
        return u64(res);
    s64 fresh = atomic64_inc_return(&next_cookie);
    // Racing callers agree on one value. If two draw 5 and 6 and the first installs 5, the second
    // gets 5 back as the old value and returns it; 6 is simply never used.
    s64 old = atomic64_cmpxchg(&sk->sk_cookie, 0, fresh);
    return u64(old ? old : fresh);
}

// The array needs room for nine values, and readers find them by position. They are read one by
// one without a common lock, so together they need not describe a single moment.
void sk_get_meminfo(const sock* sk, u32* mem)
{
    mem[0] = u32(sk_rmem_alloc_get(sk));
    mem[1] = u32(READ_ONCE(sk->sk_rcvbuf));
    mem[2] = u32(sk_wmem_alloc_get(sk));
    mem[3] = u32(READ_ONCE(sk->sk_sndbuf));
    mem[4] = u32(sk->sk_forward_alloc);
    mem[5] = u32(READ_ONCE(sk->sk_wmem_queued));
    mem[6] = u32(atomic_read(&sk->sk_omem_alloc));
    mem[7] = u32(READ_ONCE(sk->sk_backlog.len));
    mem[8] = u32(atomic_read(&sk->sk_drops));
}

void sock_timestamp_on(sock* sk, sock_flag_bit flag)
{
    if (!sock_flag(sk, flag)) {
        // Taken before the new flag is set: only the first of the two flags switches global
        // stamping on, and sock_timestamp_off switches it off only when the last one goes.
        unsigned long previous = sk->sk_flags & ((1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE));
        sock_set_flag(sk, flag);
        if (!previous && sk_timestamps_global(sk))
            net_enable_timestamp();
    }
}

void sock_timestamp_off(sock* sk, unsigned long mask)
{
    constexpr unsigned long both = (1ul << SOCK_TIMESTAMP) | (1ul << SOCK_TIMESTAMPING_RX_SOFTWARE);
    if (sk->sk_flags & mask) {
        bool had = sk->sk_flags & both;
        sk->sk_flags &= ~mask;
        if (had && sk_timestamps_global(sk) && !(sk->sk_flags & both))
            net_disable_timestamp();
    }
}

int sock_gettstamp(socket* so, void __user* userstamp, bool timeval, bool time32)
{
    sock* sk = so->sk;
    // The first question turns stamping on, so on a socket that was not stamping before it
    // commonly ends in -ENOENT.
    sock_timestamp_on(sk, SOCK_TIMESTAMP);
    s64 stamp;
    unsigned seq;
    // A 64-bit stamp can take two loads on a 32-bit machine; the sequence count repeats the read
    // if a writer came in between.
    do {
        seq = read_seqcount_begin(&sk->sk_stamp_seq);
        stamp = sk->sk_stamp;
    } while (read_seqcount_retry(&sk->sk_stamp_seq, seq));
    if (stamp == SK_DEFAULT_STAMP)
        return -ENOENT;
    if (stamp == 0) {
        // A packet came in without a time: the first question fixes it to now.
        stamp = ktime_get_real();
        write_seqcount_begin(&sk->sk_stamp_seq);
        sk->sk_stamp = stamp;
        write_seqcount_end(&sk->sk_stamp_seq);
    }
    s64 sec = stamp / 1000000000;
    s64 frac = stamp % 1000000000;
    // Division rounds towards zero, so a time before 1970 leaves a negative remainder. For
    // -1500000000 ns, sec is -1 and frac -500000000, corrected to -2 and 500000000.
    if (frac < 0) {
        sec--;
        frac += 1000000000;
    }
    if (timeval)
        frac /= 1000;
    if (time32) {
        const s32 pair[2] = {s32(sec), s32(frac)};
        return user_copy_out(userstamp, pair, sizeof(pair)) ? -EFAULT : 0;
    }
    const s64 pair[2] = {sec, frac};
    return user_copy_out(userstamp, pair, sizeof(pair)) ? -EFAULT : 0;
}

// ---- the default callbacks ----

void sock_def_wakeup(sock* sk)
{
    rcu_read_lock();
    socket_wq* wq = sk_wq_of(sk);
    if (wq_has_sleeper(wq))
        wake_up_interruptible_all(&wq->wait);
    rcu_read_unlock();
}

void sock_def_readable(sock* sk)
{
    rcu_read_lock();
    socket_wq* wq = sk_wq_of(sk);
    if (wq_has_sleeper(wq))
        wake_up_interruptible_sync_poll(&wq->wait, POLL_READ_KEY);
    sk_wake_async(sk, SOCK_WAKE_WAITD, 1);
    rcu_read_unlock();
}

namespace {

// The default write space's wake-ups, once there is a sleeper to wake or an owner to signal.
__noinline void sock_def_write_space_wake(sock* sk)
{
    rcu_read_lock();
    int wmem = int(refcount_read(&sk->sk_wmem_alloc));
    // The two tests differ at exactly half. With sk_sndbuf at 180224 and 90112 bytes charged,
    // sleepers are woken, but the signal needs less than 90112.
    if (wmem << 1 <= READ_ONCE(sk->sk_sndbuf)) {
        socket_wq* wq = sk_wq_of(sk);
        if (wq_has_sleeper(wq))
            wake_up_interruptible_sync_poll(&wq->wait, POLL_WRITE_KEY);
        if (wmem < READ_ONCE(sk->sk_sndbuf) / 2)
            sk_wake_async(sk, SOCK_WAKE_SPACE, 2);
    }
    rcu_read_unlock();
}

}  // namespace

// Every freed send buffer comes here (sock_wfree): the common case, nobody waiting for room
// and nobody to signal, calls nothing and so builds no frame.
void sock_def_write_space(sock* sk)
{
    int wmem = int(refcount_read(&sk->sk_wmem_alloc));
    int sndbuf = READ_ONCE(sk->sk_sndbuf);
    if (wmem << 1 > sndbuf)
        return;
    rcu_read_lock();
    bool sleeper = wq_has_sleeper(sk_wq_of(sk));
    rcu_read_unlock();
    if (!sleeper && !(sock_flag(sk, SOCK_FASYNC) && wmem < sndbuf / 2))
        return;
    // The slow path reads the counters and the queue again, as they may have changed since the
    // tests here.
    return tail_call<sock_def_write_space_wake>(sk);
}

void sock_def_error_report(sock* sk)
{
    rcu_read_lock();
    socket_wq* wq = sk_wq_of(sk);
    if (wq_has_sleeper(wq))
        wake_up_interruptible_poll(&wq->wait, POLL_ERROR_KEY);
    sk_wake_async(sk, SOCK_WAKE_IO, 4);
    rcu_read_unlock();
}

// ---- refusing defaults ----

int sock_no_bind(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_connect(socket*, sockaddr*, int, int) { return -EOPNOTSUPP; }
int sock_no_socketpair(socket*, socket*) { return -EOPNOTSUPP; }
int sock_no_accept(socket*, socket*, int, bool) { return -EOPNOTSUPP; }
int sock_no_getname(socket*, sockaddr*, int) { return -EOPNOTSUPP; }
int sock_no_ioctl(socket*, unsigned, unsigned long) { return -EOPNOTSUPP; }
int sock_no_listen(socket*, int) { return -EOPNOTSUPP; }
int sock_no_shutdown(socket*, int) { return -EOPNOTSUPP; }
int sock_no_setsockopt(socket*, int, int, char __user*, unsigned) { return -EOPNOTSUPP; }
int sock_no_getsockopt(socket*, int, int, char __user*, int __user*) { return -EOPNOTSUPP; }
int sock_no_sendmsg(socket*, msg_header*, size_t) { return -EOPNOTSUPP; }
int sock_no_sendmsg_locked(sock*, msg_header*, size_t) { return -EOPNOTSUPP; }
int sock_no_recvmsg(socket*, msg_header*, size_t, int) { return -EOPNOTSUPP; }
// The usual error for a file that cannot be mapped, unlike its neighbours' -EOPNOTSUPP.
int sock_no_mmap(filp*, socket*, vm_area_struct*) { return -ENODEV; }

// For protocols without a page path of their own: the range becomes a one-entry vector and goes
// through the ordinary send call.
ssize_t sock_no_sendpage(socket* so, page* p, int offset, size_t size, int flags)
{
    msg_header msg = {};
    msg.msg_flags = unsigned(flags);
    kernel_vec iov = {static_cast<u8*>(page_address(p)) + offset, size};
    return kernel_sendmsg(so, &msg, &iov, 1, size);
}

int sock_no_sendpage_locked(sock* sk, page* p, int offset, size_t size, int flags)
{
    msg_header msg = {};
    msg.msg_flags = unsigned(flags);
    kernel_vec iov = {static_cast<u8*>(page_address(p)) + offset, size};
    return kernel_sendmsg_locked(sk, &msg, &iov, 1, size);
}

int sock_common_setsockopt(socket* so, int level, int optname, char __user* optval, unsigned optlen)
{
    sock* sk = so->sk;
    return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(socket* so, int level, int optname, char __user* optval, int __user* optlen)
{
    sock* sk = so->sk;
    return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

int sock_common_recvmsg(socket* so, msg_header* m, size_t size, int flags)
{
    sock* sk = so->sk;
    int addr_len = 0;
    // The protocol takes the non-blocking wish as an argument of its own, so that bit is removed
    // from the flags. The address length is stored only on success.
    int err = sk->sk_prot->recvmsg(sk, m, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
    if (err >= 0)
        m->msg_namelen = addr_len;
    return err;
}

// ---- buffer charging ----

void sock_wfree(skbuff* skb)
{
    sock* sk = skb->sk;
    unsigned len = skb->true_size;
    if (!sock_flag(sk, SOCK_USE_WRITE_QUEUE)) {
        // Keep one unit of the charge across the wake-up, so the socket cannot die under it.
        WARN_ON(refcount_sub_and_test(len - 1, &sk->sk_wmem_alloc));
        sk->sk_write_space(sk);
        len = 1;
    }
    // For a 768-byte buffer with sk_free already done, the counter goes from 768 to 1 before the
    // wake-up and to 0 here, which frees the socket. Sockets with SOCK_USE_WRITE_QUEUE drop all
    // 768 here without the wake-up.
    if (refcount_sub_and_test(len, &sk->sk_wmem_alloc))
        __sk_free(sk);
}

// The socket may be a full, request or TIME-WAIT one.
void sock_edemux(skbuff* skb) { sock_gen_put(skb->sk); }

void skb_set_owner_w(skbuff* skb, sock* sk)
{
    // An owner without a destructor could not be released properly by the skb_orphan that follows,
    // so such a buffer must not come here.
    BUG_ON(skb->sk && !skb->destructor);
    skb_orphan(skb);
    skb->sk = sk;
    if (!sk_fullsock(sk)) {
        // Time-wait and request sockets have no send memory: a reference keeps them.
        skb->destructor = sock_edemux;
        sock_hold(sk);
        return;
    }
    skb_charge_send_memory(skb, sk);
}

// Any earlier owner is released first. The size is then charged to the receive counter, which
// sk_add_backlog also reads, and to the socket's forward allocation; sock_rfree is the destructor
// that goes with these charges.
void skb_set_owner_r(skbuff* skb, sock* sk)
{
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = sock_rfree;
    atomic_add(int(skb->true_size), &sk->sk_backlog.rmem_alloc);
    sk_mem_charge(sk, int(skb->true_size));
}

void* sock_kmalloc(sock* sk, int size, gfp_t priority)
{
    // The unsigned comparison refuses negative sizes, which turn into huge values. The sum must
    // stay below the limit: with 10000 of 10240 bytes charged, 239 more pass and 240 are refused.
    if (unsigned(size) <= unsigned(sysctl_optmem_max) &&
        atomic_read(&sk->sk_omem_alloc) + size < sysctl_optmem_max) {
        // Charged first, so that a sleeping allocation cannot let another pass the limit.
        atomic_add(size, &sk->sk_omem_alloc);
        void* mem = kmalloc(size_t(size), priority);
        if (mem)
            return mem;
        atomic_sub(size, &sk->sk_omem_alloc);
    }
    return nullptr;
}

// The size must be the one given to sock_kmalloc; a different one leaves a remainder in
// sk_omem_alloc, which __sk_destruct reports as leakage.
void sock_kfree_s(sock* sk, void* mem, int size)
{
    if (WARN_ON_ONCE(!mem))
        return;
    kfree(mem);
    atomic_sub(size, &sk->sk_omem_alloc);
}

}  // namespace varnu
