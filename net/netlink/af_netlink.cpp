// Netlink sockets: the protocol table with its port tables and multicast lists, binding and
// automatic port ids, connecting, group membership and the listener masks, sending, unicast
// and group delivery with their receive limits and overruns, receiving, the options and
// release.
#include "af_netlink_internal.h"

#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock_filter.h>
#include <uapi/varnu/capability.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/irqflags.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/panic.h>
#include <varnu/notifier.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/prandom.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

namespace varnu {

// The table holds NL_PROTO_COUNT entries, is allocated once in netlink_socket_start and is indexed
// directly by a socket's sk_protocol. The lookups here don't check that index again; for sockets
// made through the family, netlink_family_create refuses a protocol outside the range before it
// touches the table.
nl_table_entry* nl_table;

// Number of readers now inside the table. A reader is only counted, so it may sleep before
// netlink_unlock_table; a writer in netlink_table_grab waits until the count is zero.
static atomic_t nl_table_users = ATOMIC_INIT(0);
constinit static wait_queue_head nl_table_wait = wait_queue_head_init(nl_table_wait);
static BLOCKING_NOTIFIER_HEAD(netlink_release_chain);

// Counts generic-protocol sockets whose release has left the group list but whose unbind callbacks
// have not all run yet. It rises while the table is grabbed and wakes genl_sk_destructing_waitq
// when it falls back to zero.
atomic_t genl_sk_destructing_cnt = ATOMIC_INIT(0);
constinit wait_queue_head genl_sk_destructing_waitq = wait_queue_head_init(genl_sk_destructing_waitq);

// The hash key lies inside nl_sock itself, so it must be filled in before insertion and stay
// unchanged while the socket is in the table.
constinit const rht_params nl_port_params = {
    .key_len = u16(sizeof(nl_port_key)),
    .key_offset = u16(offsetof(nl_sock, key)),
    .head_offset = u16(offsetof(nl_sock, node)),
    .automatic_shrinking = true,
};

// ---- the table lock ----

void netlink_lock_table()
{
    // Saving and restoring the interrupt state, instead of enabling interrupts outright, lets this
    // be called with interrupts already off. Afterwards the caller holds only the count.
    unsigned long f = local_irq_save();
    atomic_inc(&nl_table_users);
    local_irq_restore(f);
}

// The last reader to leave wakes one writer waiting in netlink_table_grab; a reader that leaves
// earlier wakes nobody.
void netlink_unlock_table()
{
    if (atomic_dec_and_test(&nl_table_users))
        wake_up(&nl_table_wait);
}

// Takes the table for writing and returns with interrupts off and no reader counted. It may sleep
// on the way, so it needs process context with interrupts enabled. Until netlink_table_ungrab the
// caller must not sleep, which is why allocations made in between use GFP_ATOMIC.
void netlink_table_grab()
{
    local_irq_disable();
    if (atomic_read(&nl_table_users)) {
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        for (;;) {
            // The writer queues itself before it reads the count again. In the other order the
            // last reader could leave between the check and schedule(), find nobody to wake and
            // leave this task asleep.
            prepare_to_wait_exclusive(&nl_table_wait, &wait, TASK_UNINTERRUPTIBLE);
            if (atomic_read(&nl_table_users) == 0)
                break;
            // Interrupts must be on while the task sleeps. They go off again before the next
            // check, so the loop ends in the state the caller expects.
            local_irq_enable();
            schedule();
            local_irq_disable();
        }
        finish_wait(&nl_table_wait, &wait);
    }
}

// Enables interrupts unconditionally, so it pairs only with netlink_table_grab. Writers wait
// exclusively and are woken one at a time, so the one that is done has to wake the next.
void netlink_table_ungrab()
{
    local_irq_enable();
    wake_up(&nl_table_wait);
}

// ---- port tables ----

static nl_port_key port_key(net_namespace* net, u32 portid)
{
    nl_port_key k;
    // The table hashes and compares the key as raw bytes, so any padding has to be zero; otherwise
    // two equal keys could differ.
    memset(&k, 0, sizeof(k));
    k.net = net;
    k.portid = portid;
    return k;
}

// Returns the socket with a reference the caller must drop, or null. The reference is taken inside
// the RCU section because release gives up the socket's own reference only after a grace period,
// so a socket found here cannot be freed before sock_hold.
sock* netlink_lookup(net_namespace* net, int protocol, u32 portid)
{
    nl_port_key k = port_key(net, portid);
    rcu_read_lock();
    auto* nlk = static_cast<nl_sock*>(rhashtable_lookup_fast(&nl_table[protocol].hash, &k, nl_port_params));
    if (nlk)
        sock_hold(&nlk->sk);
    rcu_read_unlock();
    return nlk ? &nlk->sk : nullptr;
}

// Gives the socket its port id and enters it in the port table, which then holds a reference of
// its own. Binding again to the same id succeeds without change, and a different id gives -EBUSY.
// The socket lock keeps two threads from binding one socket at the same time.
int netlink_bind_port(sock* sk, net_namespace* net, u32 portid)
{
    nl_sock* nlk = nl_sk(sk);
    lock_sock(sk);
    int err;
    if (nlk->bound) {
        err = nlk->portid == portid ? 0 : -EBUSY;
        release_sock(sk);
        return err;
    }
    nlk->portid = portid;
    nlk->key = port_key(net, portid);
    sock_hold(sk);
    err = rhashtable_lookup_insert_key(&nl_table[sk->sk_protocol].hash, &nlk->key, &nlk->node, nl_port_params);
    if (err) {
        // An id already in use becomes -EADDRINUSE, on which netlink_auto_port tries another. The
        // hash table's own -EBUSY must be renamed, because here -EBUSY means the socket is already
        // bound elsewhere, and netlink_auto_port turns that into success.
        if (err == -EEXIST)
            err = -EADDRINUSE;
        else if (err == -EBUSY)
            err = -EOVERFLOW;
        // The insertion failed, so the reference meant for the table is given back.
        sock_put(sk);
    } else {
        // A concurrent lookup must see the port id before the socket counts as bound.
        smp_wmb();
        // A socket with port 0 is in the table and can be looked up, yet doesn't count as bound.
        nlk->bound = portid != 0;
    }
    release_sock(sk);
    return err;
}

// Drops the table's reference only if this call really removed the entry; a socket that was never
// bound is not in the table and has nothing to give back. __sock_put does not free, hence the
// warning if this were the last reference.
static void netlink_remove_port(sock* sk)
{
    nl_sock* nlk = nl_sk(sk);
    if (!rhashtable_remove_fast(&nl_table[sk->sk_protocol].hash, &nlk->node, nl_port_params)) {
        WARN_ON(refcount_read(&sk->sk_refcnt) == 1);
        __sock_put(sk);
    }
}

// Binds the socket to a free port id, trying the caller's process id first and then negative ids
// taken from the rover. The lookup is only a hint, as the id can be taken before the bind; the
// insertion decides.
static int netlink_auto_port(socket* so)
{
    sock* sk = so->sk;
    net_namespace* net = sock_net(sk);
    // Shared by the sockets of all protocols and namespaces. The value -4096 means that no
    // starting point has been picked yet.
    static s32 rover = -4096;
    s32 portid = s32(task_tgid_vnr(current));
    bool ok;
    int err;
    for (;;) {
        for (;;) {
            cond_resched();
            // Port 0 is the kernel's: a task without a visible process id takes the rover.
            sock* other = portid ? netlink_lookup(net, sk->sk_protocol, u32(portid)) : nullptr;
            ok = portid && !other;
            if (other)
                sock_put(other);
            if (ok)
                break;
            // The remainder lies between 0 and 2147479551, so the first rover lies between
            // -2147483648 and -4097. Later values at or above -4096 are set back to -4097, which
            // keeps the automatic ids clear of positive process ids.
            if (rover == -4096)
                rover = s32(-2147483647 - 1 + s64(prandom_u32() % 2147479552u));
            else if (rover >= -4096)
                rover = -4097;
            portid = rover;
            // The subtraction is done unsigned because signed overflow is undefined. From
            // -2147483648 it gives 2147483647, which the range check above turns into -4097 on the
            // next try.
            rover = s32(u32(rover) - 1);  // wraps from the most negative id to the top
        }
        err = netlink_bind_port(sk, net, u32(portid));
        // Someone else took the id after the lookup. The inner loop looks the same id up again,
        // finds it occupied and moves on to the rover.
        if (err == -EADDRINUSE)
            continue;
        break;
    }
    // -EBUSY means another thread bound this same socket in the meantime. The socket has a port
    // id, which is all the caller needs.
    return err == -EBUSY ? 0 : err;
}

// ---- groups ----

void netlink_update_listener_masks(sock* sk)
{
    nl_table_entry* tbl = &nl_table[sk->sk_protocol];
    if (!tbl->listeners)
        return;
    // Each word is rebuilt from all members, since a socket leaving a group cannot tell whether
    // others are still in it. The caller must have the table grabbed, so that the member list and
    // the bitmaps hold still.
    for (u32 i = 0; i < nl_words(tbl->groups); i++) {
        u32 mask = 0;
        // A member's bitmap can be shorter than the table's group count if the count grew after
        // the member joined, so words beyond its end count as empty.
        for (nl_sock* n : list_entries(&tbl->mc_list, &nl_sock::mc_node))
            if (i < nl_words(n->ngroups) && n->groups)
                mask |= n->groups[i];
        tbl->listeners->masks[i] = mask;
    }
}

// Keeps the rule that a socket is on its protocol's multicast list exactly while its subscription
// count is not zero. Only a change between zero and nonzero touches the list; going from 2 to 3
// just stores the number. The table must be grabbed.
static void netlink_update_subscription_count(sock* sk, u32 subscriptions)
{
    nl_sock* nlk = nl_sk(sk);
    if (nlk->subscriptions && !subscriptions)
        list_unlink_init(&nlk->mc_node);
    else if (!nlk->subscriptions && subscriptions)
        list_push_front(&nlk->mc_node, &nl_table[sk->sk_protocol].mc_list);
    nlk->subscriptions = subscriptions;
}

// Brings the socket's group bitmap up to the protocol's present group count and never shrinks it.
// It must run before a bit is set, because a new socket has no bitmap. A protocol that is no
// longer registered gives -ENOENT.
static int netlink_grow_groups(sock* sk)
{
    nl_sock* nlk = nl_sk(sk);
    int err = 0;
    netlink_table_grab();
    u32 groups = nl_table[sk->sk_protocol].groups;
    if (!nl_table[sk->sk_protocol].registered) {
        err = -ENOENT;
    } else if (nlk->ngroups < groups) {
        size_t old = nl_words(nlk->ngroups) * sizeof(u32);
        size_t size = nl_words(groups) * sizeof(u32);
        // Interrupts are off here, so the allocation must not sleep. If it fails, krealloc leaves
        // the old bitmap in place and the socket keeps its memberships.
        u32* n = static_cast<u32*>(krealloc(nlk->groups, size, GFP_ATOMIC));
        if (!n) {
            err = -ENOMEM;
        } else {
            // krealloc keeps the old words but leaves the added ones undefined; without the
            // clearing, the socket would appear to be in random groups.
            memset(reinterpret_cast<u8*>(n) + old, 0, size - old);
            nlk->groups = n;
            nlk->ngroups = groups;
        }
    }
    netlink_table_ungrab();
    return err;
}

// Sets or clears one membership and brings the count, list and masks in line. Groups count from 1,
// so group 33 is word 1, bit 0. The caller must have the table grabbed and must have checked that
// the group lies within the socket's bitmap.
static void netlink_update_socket_group(sock* sk, u32 group, bool join)
{
    nl_sock* nlk = nl_sk(sk);
    u32 word = (group - 1) / 32;
    u32 bit = 1u << ((group - 1) % 32);
    bool had = nlk->groups[word] & bit;
    // Taking off the old membership before adding the new one makes repeats harmless: joining a
    // group twice gives -1 + 1, and leaving a group never joined gives 0.
    u32 subs = nlk->subscriptions - (had ? 1 : 0) + (join ? 1 : 0);
    if (join)
        nlk->groups[word] |= bit;
    else
        nlk->groups[word] &= ~bit;
    netlink_update_subscription_count(sk, subs);
    netlink_update_listener_masks(sk);
}

// Calls the protocol's unbind callback for the groups set in mask below bit upto, where bit g
// stands for group g + 1. It undoes bind callbacks that succeeded before a later step failed.
static void netlink_unbind_groups(sock* sk, int upto, unsigned long mask)
{
    nl_sock* nlk = nl_sk(sk);
    if (!nlk->netlink_unbind)
        return;
    for (int g = 0; g < upto; g++)
        if (mask >> g & 1)
            nlk->netlink_unbind(sock_net(sk), g + 1);
}

// ---- creation ----

static void netlink_sock_teardown(sock* sk);

// Allocates a socket and sets up the state that doesn't depend on its protocol's table entry.
// Without a shared mutex, the socket uses its own for dumps. The module reference and the bind
// callbacks are left to the caller.
int netlink_sock_setup(net_namespace* net, socket* so, mutex* cb_mutex, int protocol, int kern)
{
    sock* sk = sk_alloc(net, AF_NETLINK, GFP_KERNEL, &netlink_proto, kern);
    if (!sk)
        return -ENOMEM;
    sock_init_data(so, sk);
    nl_sock* nlk = nl_sk(sk);
    mutex_init(&nlk->cb_def_mutex);
    nlk->cb_mutex = cb_mutex ? cb_mutex : &nlk->cb_def_mutex;
    init_waitqueue_head(&nlk->wait);
    list_init(&nlk->mc_node);
    nlk->dump_done_errno = NL_DUMP_UNFINISHED;
    sk->sk_destruct = netlink_sock_teardown;
    sk->sk_protocol = u32(protocol);
    return 0;
}

extern const socket_ops netlink_ops;

static int netlink_family_create(net_namespace* net, socket* so, int protocol, int kern)
{
    so->state = SS_UNCONNECTED;
    if (so->type != SOCK_RAW && so->type != SOCK_DGRAM)
        return -ESOCKTNOSUPPORT;
    if (protocol < 0 || protocol >= NL_PROTO_COUNT)
        return -EPROTONOSUPPORT;
    so->ops = &netlink_ops;

    netlink_lock_table();
    if (!nl_table[protocol].registered) {
        netlink_unlock_table();
        // Loading a module can sleep for long, and a protocol that registers through
        // netlink_table_grab would wait for this reader. The count is therefore given up meanwhile
        // and the entry read afresh afterwards.
        request_module("net-pf-%d-proto-%d", AF_NETLINK, protocol);
        netlink_lock_table();
    }
    module* owner = nullptr;
    int err = 0;
    // The module reference is taken while the table is still held, so the protocol cannot
    // unregister between the check and the reference. The callbacks are copied out for the same
    // reason and used after the unlock.
    if (!nl_table[protocol].registered || !try_module_get(nl_table[protocol].owner))
        err = -EPROTONOSUPPORT;
    else
        owner = nl_table[protocol].owner;
    mutex* cb_mutex = nl_table[protocol].cb_mutex;
    auto bind = nl_table[protocol].bind;
    auto unbind = nl_table[protocol].unbind;
    netlink_unlock_table();
    if (err)
        return err;

    err = netlink_sock_setup(net, so, cb_mutex, protocol, kern);
    if (err) {
        module_put(owner);
        return err;
    }
    sock_prot_inuse_add(net, &netlink_proto, 1);
    nl_sock* nlk = nl_sk(so->sk);
    // The socket now owns the module reference, and netlink_release_socket gives it back.
    nlk->owner = owner;
    nlk->netlink_bind = bind;
    nlk->netlink_unbind = unbind;
    return 0;
}

// ---- release ----

static void netlink_sock_free(nl_sock* nlk)
{
    sk_free(&nlk->sk);
}

static void netlink_sock_free_work(work_item* w)
{
    netlink_sock_free(container_of(w, &nl_sock::work));
}

// Runs after a grace period, when no RCU reader can still be using the socket it found. It drops
// the socket's own reference; if somebody else holds one, the last sock_put frees the socket
// instead.
static void netlink_sock_release_rcu(rcu_head* head)
{
    nl_sock* nlk = container_of(head, &nl_sock::rcu);
    kfree(nlk->groups);
    nlk->groups = nullptr;
    if (!refcount_dec_and_test(&nlk->sk.sk_refcnt))
        return;
    // Freeing the socket ends a dump that is still running, and an RCU callback must not sleep, so
    // that case is handed to a work queue.
    if (nlk->cb_running && nlk->cb.done) {
        INIT_WORK(&nlk->work, netlink_sock_free_work);
        schedule_work(&nlk->work);
        return;
    }
    netlink_sock_free(nlk);
}

// Takes a socket apart in a fixed order: first it can no longer be found by port or group, then
// callbacks, sleepers and listeners are told, and last its own reference goes after a grace
// period. A socket without a sock has nothing to release.
static int netlink_release_socket(socket* so)
{
    sock* sk = so->sk;
    if (!sk)
        return 0;
    nl_sock* nlk = nl_sk(sk);
    netlink_remove_port(sk);

    netlink_table_grab();
    if (nlk->subscriptions) {
        netlink_update_subscription_count(sk, 0);
        netlink_update_listener_masks(sk);
    }
    // Counted before the table is let go, so whoever next grabs the table already sees that unbind
    // callbacks are pending.
    if (sk->sk_protocol == NL_PROTO_GENERIC)
        atomic_inc(&genl_sk_destructing_cnt);
    netlink_table_ungrab();

    sock_set_flag(sk, SOCK_DEAD);
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    so->sk = nullptr;
    // The callbacks run only after netlink_table_ungrab, with interrupts on again. The bitmap
    // still holds the memberships, because clearing the subscription count took the socket off the
    // list without changing the bits.
    if (nlk->netlink_unbind && nlk->groups)
        for (u32 g = 0; g < nlk->ngroups; g++)
            if (nlk->groups[g / 32] >> (g % 32) & 1)
                nlk->netlink_unbind(sock_net(sk), int(g + 1));
    if (sk->sk_protocol == NL_PROTO_GENERIC && atomic_dec_and_test(&genl_sk_destructing_cnt))
        wake_up(&genl_sk_destructing_waitq);

    // Senders waiting for room hold a reference to this socket. Once woken they look the port up
    // again and get -ECONNREFUSED if nobody else has taken it.
    wake_up_interruptible_all(&nlk->wait);
    skb_queue_purge(&sk->sk_write_queue);

    // Only a socket with a port of its own is announced, so one that was never bound causes no
    // notice.
    if (nlk->portid && nlk->bound) {
        nl_release_notice n = {sock_net(sk), int(sk->sk_protocol), nlk->portid};
        blocking_notifier_call_chain(&netlink_release_chain, NL_URELEASE, &n);
    }
    module_put(nlk->owner);
    nlk->owner = nullptr;
    if (nl_is_kernel(sk))
        netlink_release_kernel_entry(sk);
    sock_prot_inuse_add(sock_net(sk), &netlink_proto, -1);
    call_rcu(&nlk->rcu, netlink_sock_release_rcu);
    return 0;
}

// Destructor run when the last reference goes. It abandons a running dump and frees messages
// nobody read. The warnings check that no receive memory is still charged and that the bitmap has
// already been freed.
static void netlink_sock_teardown(sock* sk)
{
    nl_sock* nlk = nl_sk(sk);
    if (nlk->cb_running)
        netlink_dump_abandon(nlk);
    skb_queue_purge(&sk->sk_receive_queue);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_err("Freeing alive netlink socket %p\n", static_cast<void*>(sk));
        return;
    }
    WARN_ON(atomic_read(&sk->sk_backlog.rmem_alloc));
    WARN_ON(refcount_read(&sk->sk_wmem_alloc) > 1);
    WARN_ON(nlk->groups);
}

// ---- bind, connect, names ----

static bool netlink_allowed(const socket* so, unsigned flag)
{
    // Either the protocol opens the operation to everyone, or the caller needs CAP_NET_ADMIN in
    // the user namespace that owns the socket's network namespace.
    return (nl_table[so->sk->sk_protocol].flags & flag) ||
           ns_capable(sock_net(so->sk)->user_ns, CAP_NET_ADMIN);
}

// Binds to a port id and replaces the memberships in groups 1 to 32, the ones the address can
// name. The protocol's bind callbacks come first, then the port, then the bitmap, so each failure
// can be undone by unbind callbacks alone.
static int netlink_bind_socket(socket* so, sockaddr* addr, int len)
{
    sock* sk = so->sk;
    net_namespace* net = sock_net(sk);
    nl_sock* nlk = nl_sk(sk);
    auto* nla = reinterpret_cast<nl_address*>(addr);
    if (len < int(sizeof(nl_address)) || nla->nl_family != AF_NETLINK)
        return -EINVAL;
    unsigned long groups = nla->nl_groups;
    int err;
    if (groups) {
        if (!netlink_allowed(so, NL_TABLE_ANYONE_JOINS))
            return -EPERM;
        err = netlink_grow_groups(sk);
        if (err)
            return err;
    }
    // Drops bits for groups the protocol doesn't have. With no bitmap, ngroups is 0, the mask is
    // (1 << 0) - 1 = 0 and no group remains.
    if (nlk->ngroups < 32)
        groups &= (1ul << nlk->ngroups) - 1;
    bool bound = READ_ONCE(nlk->bound);
    if (bound) {
        // Pairs with the write barrier in netlink_bind_port: whoever sees bound set also sees the
        // port id stored before it.
        smp_rmb();
        if (nla->nl_portid != nlk->portid)
            return -EINVAL;
    }
    netlink_lock_table();
    if (nlk->netlink_bind && groups) {
        for (int g = 0; g < 32; g++) {
            if (!(groups >> g & 1))
                continue;
            err = nlk->netlink_bind(net, g + 1);
            if (!err)
                continue;
            // Group g + 1 refused, so only the requested groups below it were bound and need
            // undoing.
            netlink_unbind_groups(sk, g, groups);
            netlink_unlock_table();
            return err;
        }
    }
    netlink_unlock_table();

    if (!bound) {
        err = nla->nl_portid ? netlink_bind_port(sk, net, nla->nl_portid) : netlink_auto_port(so);
        if (err) {
            netlink_unbind_groups(sk, 32, groups);
            return err;
        }
    }
    // No group is asked for and none is set in the first word, so there is nothing to change. If
    // old groups are set, an address without groups goes on to clear them.
    if (!groups && (!nlk->groups || !nlk->groups[0]))
        return 0;
    netlink_table_grab();
    u32 first = nlk->groups ? nlk->groups[0] : 0;
    // Only the first word is replaced, so the count changes by the difference in set bits: with 3
    // subscriptions, 2 of them in this word, and 1 new group, the result is 3 + 1 - 2 = 2.
    // Memberships above group 32 stay.
    netlink_update_subscription_count(sk, nlk->subscriptions + u32(hweight32(u32(groups))) - u32(hweight32(first)));
    if (nlk->groups)
        nlk->groups[0] = u32(groups);
    netlink_update_listener_masks(sk);
    netlink_table_ungrab();
    return 0;
}

// Stores a default destination for later sends and makes the socket accept unicasts only from that
// port. An AF_UNSPEC address undoes this and needs just the two bytes of the family.
static int netlink_connect_socket(socket* so, sockaddr* addr, int len, int flags)
{
    sock* sk = so->sk;
    nl_sock* nlk = nl_sk(sk);
    auto* nla = reinterpret_cast<nl_address*>(addr);
    if (len < 2)
        return -EINVAL;
    if (addr->sa_family == AF_UNSPEC) {
        sk->sk_state = 0;
        nlk->dst_portid = 0;
        nlk->dst_group = 0;
        return 0;
    }
    if (addr->sa_family != AF_NETLINK || len < int(sizeof(nl_address)))
        return -EINVAL;
    if ((nla->nl_groups || nla->nl_portid) && !netlink_allowed(so, NL_TABLE_ANYONE_SENDS))
        return -EPERM;
    int err = 0;
    if (!READ_ONCE(nlk->bound))
        err = netlink_auto_port(so);
    if (!err) {
        sk->sk_state = 1;
        nlk->dst_portid = nla->nl_portid;
        // An address carries groups as a bit mask, but only the lowest one is used: mask 6 has its
        // first set bit at position 1, which gives group 2.
        nlk->dst_group = nla->nl_groups ? u32(__builtin_ctz(nla->nl_groups)) + 1 : 0;
    }
    return err;
}

// Gives the peer's address or the socket's own and returns its length. The address has room for 32
// groups, so memberships beyond the first word don't appear in it.
static int netlink_get_address(socket* so, sockaddr* addr, int peer)
{
    sock* sk = so->sk;
    nl_sock* nlk = nl_sk(sk);
    auto* nla = reinterpret_cast<nl_address*>(addr);
    memset(nla, 0, sizeof(*nla));
    nla->nl_family = AF_NETLINK;
    if (peer) {
        nla->nl_portid = nlk->dst_portid;
        nla->nl_groups = nlk->dst_group ? 1u << (nlk->dst_group - 1) : 0;
    } else {
        nla->nl_portid = nlk->portid;
        netlink_lock_table();
        nla->nl_groups = nlk->groups ? nlk->groups[0] : 0;
        netlink_unlock_table();
    }
    return int(sizeof(*nla));
}

static int netlink_ioctl_unsupported(socket*, unsigned, unsigned long) { return -ENOIOCTLCMD; }

// ---- delivery ----

static gfp_t nl_context_allocation() { return softirq_count() ? GFP_ATOMIC : GFP_KERNEL; }

// Cuts unused space off a message, because a receiver is charged for the whole buffer and not just
// for its data. With a true size of 4000, 1000 spare bytes stay and 3000 are trimmed. If memory
// runs out, the message goes on untrimmed.
static skbuff* netlink_trim_buffer(skbuff* skb, gfp_t allocation)
{
    int delta = int(skb->end - skb->tail);
    if (delta * 2 < int(skb->true_size))
        return skb;
    // A buffer with other holders must not be reallocated under them, so the trimming works on a
    // clone and the caller's reference to the old one is dropped.
    if (skb_shared(skb)) {
        skbuff* nskb = skb_clone(skb, allocation);
        if (!nskb)
            return skb;
        consume_skb(skb);
        skb = nskb;
    }
    (void)pskb_expand_head(skb, 0, -delta, (allocation & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    return skb;
}

// Records a message the receiver missed. The error is raised only when the congested bit goes from
// clear to set, so a burst of losses reports ENOBUFS once, while sk_drops counts each loss. A
// socket that has turned overrun errors off is only counted.
void netlink_note_overrun(sock* sk)
{
    nl_sock* nlk = nl_sk(sk);
    if (!(nlk->flags & NL_SOCK_NO_OVERRUN_ERRORS)) {
        if (!test_and_set_bit(NL_CONGESTED_BIT, &nlk->state)) {
            sk->sk_err = ENOBUFS;
            sk->sk_error_report(sk);
        }
    }
    atomic_inc(&sk->sk_drops);
}

// The congested bit counts as lack of room even when memory is below the limit. It stays set until
// the reader has emptied the queue, so senders don't resume after a single read.
static bool nl_room_lacking(sock* sk)
{
    return atomic_read(&sk->sk_backlog.rmem_alloc) > sk->sk_rcvbuf ||
           test_bit(NL_CONGESTED_BIT, &nl_sk(sk)->state);
}

static void netlink_charge(sock* sk, skbuff* skb)
{
    skb_set_owner_r(skb, sk);
}

// Charges the message to the receiver and returns 0, or waits for room and returns 1, after which
// the caller must look the receiver up again. On 1 the socket reference is gone but the message is
// still the caller's; on a negative result both are gone.
int netlink_attach_or_wait(sock* sk, skbuff* skb, long* timeo, sock* ssk)
{
    nl_sock* nlk = nl_sk(sk);
    if (nl_room_lacking(sk)) {
        if (!*timeo) {
            // A user-space sender learns of the full queue from -EAGAIN. A kernel sender or none
            // at all cannot wait or retry for the user, so the receiver is told about the loss
            // instead.
            if (!ssk || nl_is_kernel(ssk))
                netlink_note_overrun(sk);
            sock_put(sk);
            kfree_skb(skb);
            return -EAGAIN;
        }
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        // Being on the wait queue before checking again closes the gap in which a reader could
        // make room and wake nobody. The check for a dead socket avoids sleeping on one whose
        // release has already done its wakeup.
        prepare_to_wait(&nlk->wait, &wait, TASK_INTERRUPTIBLE);
        if (nl_room_lacking(sk) && !sock_flag(sk, SOCK_DEAD))
            *timeo = schedule_timeout(*timeo);
        finish_wait(&nlk->wait, &wait);
        sock_put(sk);
        if (signal_pending(current)) {
            long t = *timeo;
            kfree_skb(skb);
            // A wait without a time limit can simply be restarted after the signal; a limited one
            // returns -EINTR, as a restart would begin the full timeout again.
            return t == MAX_SCHEDULE_TIMEOUT_TICKS ? -ERESTARTSYS : -EINTR;
        }
        return 1;
    }
    netlink_charge(sk, skb);
    return 0;
}

void netlink_queue_to_socket(sock* sk, skbuff* skb)
{
    netlink_tap_deliver(sock_net(sk), skb);
    skb_queue_tail(&sk->sk_receive_queue, skb);
    sk->sk_data_ready(sk);
}

int netlink_deliver_and_put(sock* sk, skbuff* skb)
{
    // The length is read before queueing, since the reader may take and free the message as soon
    // as it is in the queue.
    int len = int(skb->len);
    netlink_queue_to_socket(sk, skb);
    sock_put(sk);
    return len;
}

void netlink_drop_and_put(sock* sk, skbuff* skb)
{
    kfree_skb(skb);
    sock_put(sk);
}

// On success the caller gets a reference to drop with sock_put. Failures come back as error
// pointers, so the result must be tested with IS_ERR and not against null.
sock* netlink_socket_of_file(filp* file)
{
    int err = 0;
    socket* so = sock_from_file(file, &err);
    if (!so)
        return ERR_PTR<sock>(-ENOTSOCK);
    sock* sk = so->sk;
    if (!sk || sk->sk_family != AF_NETLINK)
        return ERR_PTR<sock>(-EINVAL);
    sock_hold(sk);
    return sk;
}

static sock* netlink_getsockbyportid(sock* ssk, u32 portid)
{
    sock* sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, portid);
    if (!sk)
        return ERR_PTR<sock>(-ECONNREFUSED);
    // A connected socket takes only what its peer sends.
    if (sk->sk_state == 1 && nl_sk(sk)->dst_portid != nl_sk(ssk)->portid) {
        sock_put(sk);
        return ERR_PTR<sock>(-ECONNREFUSED);
    }
    return sk;
}

// A kernel socket has no queue to read from: its handler runs right here in the sender's context,
// and the send returns once it is done. Without a handler the sender gets -ECONNREFUSED.
static int netlink_unicast_kernel(sock* sk, skbuff* skb, sock* ssk)
{
    nl_sock* nlk = nl_sk(sk);
    int ret = -ECONNREFUSED;
    if (nlk->netlink_rcv) {
        ret = int(skb->len);
        netlink_charge(sk, skb);
        // Lets the handler find the requesting socket; the capability and strict-get checks
        // further down read it.
        nl_skb_cb(skb)->sk = ssk;
        if (!nl_is_kernel(ssk))
            netlink_tap_deliver(sock_net(sk), skb);
        nlk->netlink_rcv(skb);
        consume_skb(skb);
    } else {
        kfree_skb(skb);
    }
    sock_put(sk);
    return ret;
}

// Sends to one port and uses up the message on every path. It returns the length or a negative
// error. The timeout is kept across rounds, so repeated waits together don't exceed the sender's
// limit.
int netlink_unicast(sock* ssk, skbuff* skb, u32 portid, int nonblock)
{
    skb = netlink_trim_buffer(skb, nl_context_allocation());
    long timeo = nonblock ? 0 : ssk->sk_sndtimeo;
    for (;;) {
        sock* sk = netlink_getsockbyportid(ssk, portid);
        if (IS_ERR(sk)) {
            kfree_skb(skb);
            return int(PTR_ERR(sk));
        }
        if (nl_is_kernel(sk))
            return netlink_unicast_kernel(sk, skb, ssk);
        // A receiver's filter that refuses the message drops it quietly: for the sender
        // the message went out.
        if (sk_filter(sk, skb)) {
            int len = int(skb->len);
            kfree_skb(skb);
            sock_put(sk);
            return len;
        }
        int err = netlink_attach_or_wait(sk, skb, &timeo, ssk);
        // The wait gave up the receiver's reference, and the port may have closed or changed hands
        // since, so the lookup starts over with the same message.
        if (err == 1)
            continue;
        if (err)
            return err;
        return netlink_deliver_and_put(sk, skb);
    }
}

// Lets a kernel sender skip building a message nobody would hear. The mask is read under RCU
// without the table lock, so the answer can be out of date at once. Group 0 and groups beyond the
// protocol's count have no listeners.
int netlink_has_listeners(sock* sk, unsigned group)
{
    BUG_ON(!nl_is_kernel(sk));
    int res = 0;
    rcu_read_lock();
    nl_table_entry* tbl = &nl_table[sk->sk_protocol];
    nl_listeners* l = READ_ONCE(tbl->listeners);
    if (l && group && group - 1 < tbl->groups)
        res = int(l->masks[(group - 1) / 32] >> ((group - 1) % 32) & 1);
    rcu_read_unlock();
    return res;
}

bool netlink_strict_get_check(skbuff* skb)
{
    const sock* ssk = nl_skb_cb(skb)->sk;
    return ssk && (nl_sk(ssk)->flags & NL_SOCK_STRICT_GETS);
}

// One group delivery in progress.
struct nl_broadcast_state {
    sock* exclude_sk;
    net_namespace* net;
    u32 portid;
    u32 group;
    bool alloc_failure;     // a copy could not be made: later receivers overrun
    bool delivery_failure;  // a receiver with broadcast errors missed the message
    bool congested;
    bool delivered;
    gfp_t allocation;
    skbuff* skb;
    skbuff* skb2;  // the copy pending for the next receiver
    int (*filter)(sock* dsk, skbuff* skb, void* data);
    void* filter_data;
};

// A receiver in the sender's namespace may always hear it. One in another namespace must have
// asked for all namespaces, have an id for the sender's one, and have been opened with
// CAP_NET_BROADCAST over it.
static bool nl_may_see_namespace(sock* sk, net_namespace* from)
{
    if (net_eq(sock_net(sk), from))
        return true;
    if (!(nl_sk(sk)->flags & NL_SOCK_ALL_NAMESPACES))
        return false;
    if (peernet2id(sock_net(sk), from) < 0)
        return false;
    return sk->sk_socket && sk->sk_socket->file &&
           file_ns_capable(sk->sk_socket->file, from->user_ns, CAP_NET_BROADCAST);
}

// Offers the message to one member of the list. The copy in skb2 outlives the call if it wasn't
// delivered: a receiver without room leaves it for the next one, which saves a clone.
static void do_one_broadcast(sock* sk, nl_broadcast_state* p)
{
    nl_sock* nlk = nl_sk(sk);
    if (p->exclude_sk == sk || nlk->portid == p->portid || !nl_group_member(nlk, p->group))
        return;
    if (!nl_may_see_namespace(sk, p->net))
        return;
    // Once a copy has failed, the remaining members are told they missed something, with no
    // further try at allocating.
    if (p->alloc_failure) {
        netlink_note_overrun(sk);
        return;
    }
    sock_hold(sk);
    if (!p->skb2) {
        // If the broadcast holds the only reference, a second reference serves as the copy. Such a
        // buffer may still be charged to an earlier receiver that has finished with it, so
        // skb_orphan clears that charge first.
        if (skb_shared(p->skb)) {
            p->skb2 = skb_clone(p->skb, p->allocation);
        } else {
            p->skb2 = skb_get(p->skb);
            skb_orphan(p->skb2);
        }
    }
    if (!p->skb2) {
        netlink_note_overrun(sk);
        p->alloc_failure = true;
        if (nlk->flags & NL_SOCK_BROADCAST_ERRORS)
            p->delivery_failure = true;
    } else if ((p->filter && p->filter(sk, p->skb2, p->filter_data)) || sk_filter(sk, p->skb2)) {
        // A filter may have changed or refused this copy, so it is thrown away and the next
        // receiver starts from the original.
        kfree_skb(p->skb2);
        p->skb2 = nullptr;
    } else {
        int id = peernet2id(sock_net(sk), p->net);
        nl_skb_cb(p->skb2)->nsid = id;
        nl_skb_cb(p->skb2)->nsid_is_set = id != -1;
        if (!nl_room_lacking(sk)) {
            netlink_charge(sk, p->skb2);
            netlink_queue_to_socket(sk, p->skb2);
            p->skb2 = nullptr;
            p->delivered = true;
            // More than half the receive limit is in use: with a limit of 200000, anything above
            // 100000. The broadcast then lets other tasks run, so the reader can catch up.
            if (atomic_read(&sk->sk_backlog.rmem_alloc) > (sk->sk_rcvbuf >> 1))
                p->congested = true;
        } else {
            netlink_note_overrun(sk);
            if (nlk->flags & NL_SOCK_BROADCAST_ERRORS)
                p->delivery_failure = true;
        }
    }
    sock_put(sk);
}

// Delivers to all members of a group except the sending socket and the given port, and uses up the
// message. It returns 0 if anyone got it, -ESRCH if nobody did, and -ENOBUFS if a receiver that
// asked for broadcast errors missed it, even when others received it.
int netlink_broadcast_filtered(sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation,
                               int (*filter)(sock* dsk, skbuff* skb, void* data), void* filter_data)
{
    skb = netlink_trim_buffer(skb, allocation);
    nl_broadcast_state info = {};
    info.exclude_sk = ssk;
    info.net = sock_net(ssk);
    info.portid = portid;
    info.group = group;
    info.allocation = allocation;
    info.skb = skb;
    info.filter = filter;
    info.filter_data = filter_data;

    netlink_lock_table();
    for (nl_sock* nlk : list_entries(&nl_table[ssk->sk_protocol].mc_list, &nl_sock::mc_node))
        do_one_broadcast(&nlk->sk, &info);
    netlink_unlock_table();
    consume_skb(skb);
    if (info.delivery_failure) {
        kfree_skb(info.skb2);
        return -ENOBUFS;
    }
    consume_skb(info.skb2);
    if (!info.delivered)
        return -ESRCH;
    if (info.congested && gfpflags_allow_blocking(allocation))
        cond_resched();
    return 0;
}

int netlink_broadcast(sock* ssk, skbuff* skb, u32 portid, u32 group, gfp_t allocation)
{
    return netlink_broadcast_filtered(ssk, skb, portid, group, allocation, nullptr, nullptr);
}

// Raises an error on the group's members in the sender's namespace. The code is passed negative
// and stored positive, as sk_err expects. The result is the number of members left out because
// they refuse ENOBUFS.
int netlink_set_err(sock* ssk, u32 portid, u32 group, int code)
{
    int skipped = 0;
    netlink_lock_table();
    for (nl_sock* nlk : list_entries(&nl_table[ssk->sk_protocol].mc_list, &nl_sock::mc_node)) {
        sock* sk = &nlk->sk;
        if (sk == ssk || !net_eq(sock_net(sk), sock_net(ssk)) || nlk->portid == portid ||
            !nl_group_member(nlk, group))
            continue;
        if (code == -ENOBUFS && (nlk->flags & NL_SOCK_NO_OVERRUN_ERRORS)) {
            skipped++;
            continue;
        }
        sk->sk_err = -code;
        sk->sk_error_report(sk);
    }
    netlink_unlock_table();
    return skipped;
}

// ---- group counts ----

int netlink_set_group_count_locked(sock* sk, unsigned groups)
{
    nl_table_entry* tbl = &nl_table[sk->sk_protocol];
    // An address can name 32 groups, so a protocol gets at least one full word.
    if (groups < 32)
        groups = 32;
    // New masks are needed only when the word count grows; going from 40 to 60 groups stays within
    // two words and changes just the number.
    if (nl_words(tbl->groups) < nl_words(groups)) {
        auto* n = static_cast<nl_listeners*>(kzalloc(sizeof(nl_listeners) + nl_words(groups) * sizeof(u32), GFP_ATOMIC));
        if (!n)
            return -ENOMEM;
        nl_listeners* old = tbl->listeners;
        if (old)
            memcpy(n->masks, old->masks, nl_words(tbl->groups) * sizeof(u32));
        // The new masks are published only after the old bits are copied in, so a reader sees
        // either complete set. Readers may still be using the old one, so it is freed after a
        // grace period.
        WRITE_ONCE(tbl->listeners, n);
        if (old)
            kfree_rcu(old, rcu);
    }
    tbl->groups = groups;
    return 0;
}

int netlink_set_group_count(sock* sk, unsigned groups)
{
    netlink_table_grab();
    int err = netlink_set_group_count_locked(sk, groups);
    netlink_table_ungrab();
    return err;
}

// Removes all members from a group. Leaving its last group takes a socket off this very list, so
// the walk must allow for removal. The caller must have the table grabbed.
void netlink_clear_group_members(sock* sk, unsigned group)
{
    for (nl_sock* nlk : list_entries_safe(&nl_table[sk->sk_protocol].mc_list, &nl_sock::mc_node))
        if (nl_group_member(nlk, group))
            netlink_update_socket_group(&nlk->sk, group, false);
}

// ---- send and receive ----

static int netlink_send_message(socket* so, msg_header* msg, size_t len)
{
    sock* sk = so->sk;
    nl_sock* nlk = nl_sk(sk);
    static bool zero_warned;
    if (msg->msg_flags & MSG_OOB)
        return -EOPNOTSUPP;
    if (len == 0) {
        if (!zero_warned) {
            zero_warned = true;
            pr_warn("Zero length message leads to an empty skb\n");
        }
        return -ENODATA;
    }
    // The credentials the message carries: the sender's own, or those a credentials control
    // message names (checked by the generic code).
    control_cookie scm;
    if (int err = scm_send(so, msg, &scm, true))
        return err;
    const nl_creds creds = {scm.creds.pid, scm.creds.uid, scm.creds.gid};
    // The three values needed are copied out first, so the control data can go at once and the
    // later error returns have nothing to clean up.
    scm_destroy(&scm);
    u32 dst_portid, dst_group, flags = 0;
    if (msg->msg_namelen) {
        auto* addr = static_cast<nl_address*>(msg->msg_name);
        if (msg->msg_namelen < int(sizeof(nl_address)) || addr->nl_family != AF_NETLINK)
            return -EINVAL;
        dst_portid = addr->nl_portid;
        dst_group = addr->nl_groups ? u32(__builtin_ctz(addr->nl_groups)) + 1 : 0;
        if ((dst_group || dst_portid) && !netlink_allowed(so, NL_TABLE_ANYONE_SENDS))
            return -EPERM;
        // Marks that the sender named the destination in this very call; __netlink_ns_capable then
        // doesn't ask about whoever opened the socket.
        flags |= NL_SKB_EXPLICIT_DEST;
    } else {
        dst_portid = nlk->dst_portid;
        dst_group = nlk->dst_group;
    }
    if (!nlk->bound) {
        int err = netlink_auto_port(so);
        if (err)
            return err;
    }
    // A single message has to fit in the send buffer less 32 bytes, so a larger one is refused
    // before any allocation.
    if (len > size_t(sk->sk_sndbuf - 32))
        return -EMSGSIZE;
    skbuff* skb = alloc_skb(unsigned(len), GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    nl_skb_parms* cb = nl_skb_cb(skb);
    memset(cb, 0, sizeof(*cb));
    cb->portid = nlk->portid;
    cb->dst_group = dst_group;
    cb->creds = creds;
    cb->flags = flags;
    skb_put(skb, unsigned(len));
    if (skb_copy_datagram_from_iter(skb, 0, &msg->msg_iter, int(len))) {
        kfree_skb(skb);
        return -EFAULT;
    }
    if (dst_group) {
        // Broadcast and unicast each use up one reference, hence the extra one here. The broadcast
        // leaves out dst_portid, which gets the message from the unicast below, so it isn't
        // delivered twice. The group result is ignored.
        netlink_broadcast(sk, skb_get(skb), dst_portid, dst_group, GFP_KERNEL);
    }
    int err = netlink_unicast(sk, skb, dst_portid, msg->msg_flags & MSG_DONTWAIT);
    return err < 0 ? err : int(len);
}

// Clears the congestion once the queue is empty and wakes waiting senders if none is left. While
// the bit is set they stay asleep, since they would only find no room again.
static void netlink_receive_done(sock* sk)
{
    nl_sock* nlk = nl_sk(sk);
    if (skb_list_empty(&sk->sk_receive_queue))
        clear_bit(NL_CONGESTED_BIT, &nlk->state);
    if (!test_bit(NL_CONGESTED_BIT, &nlk->state))
        wake_up_interruptible(&nlk->wait);
}

// The control messages a receive owes: the destination group, the sender's namespace id
// (for a socket that hears other namespaces), the sender's credentials.
static void netlink_receive_cmsgs(socket* so, msg_header* msg, const skbuff* skb)
{
    const nl_sock* nlk = nl_sk(so->sk);
    const nl_skb_parms* cb = nl_skb_cb(skb);
    if (nlk->flags & NL_SOCK_GROUP_INFO) {
        u32 group = cb->dst_group;
        (void)put_cmsg(msg, NL_SOCKET_LEVEL, NL_CMSG_GROUP, int(sizeof(group)), &group);
    }
    if ((nlk->flags & NL_SOCK_ALL_NAMESPACES) && cb->nsid_is_set) {
        s32 id = cb->nsid;
        (void)put_cmsg(msg, NL_SOCKET_LEVEL, NL_CMSG_NSID, int(sizeof(id)), &id);
    }
    if (test_bit(SOCK_PASSCRED_BIT, &so->flags)) {
        user_namespace* ns = current_user_ns();
        const sock_peer_credentials ucreds = {cb->creds.pid, from_kuid_munged(ns, cb->creds.uid),
                                              from_kgid_munged(ns, cb->creds.gid)};
        (void)put_cmsg(msg, SOL_SOCKET, SCM_PEER_CREDENTIALS, int(sizeof(ucreds)), &ucreds);
    }
}

// Hands over one message per call and drops whatever doesn't fit the buffer, which MSG_TRUNC in
// the returned flags reports. Each read also drives a running dump forward.
static int netlink_receive_message(socket* so, msg_header* msg, size_t len, int flags)
{
    sock* sk = so->sk;
    nl_sock* nlk = nl_sk(sk);
    if (flags & MSG_OOB)
        return -EOPNOTSUPP;
    int err = 0;
    skbuff* skb = skb_recv_datagram(sk, unsigned(flags), flags & MSG_DONTWAIT, &err);
    if (!skb)
        return err;
    if (len > nlk->max_recvmsg_len)
        nlk->max_recvmsg_len = len > NL_MAX_RECV_LEN ? NL_MAX_RECV_LEN : u32(len);
    size_t copied = skb->len;
    if (len < copied) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, int(copied));
    if (msg->msg_name) {
        auto* addr = static_cast<nl_address*>(msg->msg_name);
        memset(addr, 0, sizeof(*addr));
        addr->nl_family = AF_NETLINK;
        addr->nl_portid = nl_skb_cb(skb)->portid;
        u32 g = nl_skb_cb(skb)->dst_group;
        addr->nl_groups = g ? 1u << (g - 1) : 0;
        msg->msg_namelen = int(sizeof(*addr));
    }
    netlink_receive_cmsgs(so, msg, skb);
    // A caller that passes MSG_TRUNC asks for the full length: a 500-byte message read into 100
    // bytes returns 500 and not 100.
    if (flags & MSG_TRUNC)
        copied = skb->len;
    skb_free_datagram(sk, skb);
    // The message was freed just before, which lowers the charge. The dump adds its next part only
    // when at most half the receive limit is in use, so the reader sets its pace. Its error goes
    // to the socket, as this read already has a result.
    if (nlk->cb_running && atomic_read(&sk->sk_backlog.rmem_alloc) <= sk->sk_rcvbuf / 2) {
        int ret = netlink_dump_step(sk);
        if (ret) {
            sk->sk_err = -ret;
            sk->sk_error_report(sk);
        }
    }
    netlink_receive_done(sk);
    return err ? err : int(copied);
}

// ---- options ----

static void nl_flag(nl_sock* nlk, u32 flag, u32 on)
{
    if (on)
        nlk->flags |= flag;
    else
        nlk->flags &= ~flag;
}

// The socket flag of a flag option that both set and get handle; 0 for any other option.
static u32 nl_option_flag(int optname)
{
    switch (optname) {
    case NLO_GROUP_INFO:
        return NL_SOCK_GROUP_INFO;
    case NLO_BROADCAST_ERRORS:
        return NL_SOCK_BROADCAST_ERRORS;
    case NLO_NO_OVERRUN_ERRORS:
        return NL_SOCK_NO_OVERRUN_ERRORS;
    case NLO_TRIM_ACKS:
        return NL_SOCK_TRIM_ACKS;
    case NLO_EXTENDED_ACKS:
        return NL_SOCK_EXTENDED_ACKS;
    case NLO_STRICT_GETS:
        return NL_SOCK_STRICT_GETS;
    default:
        return 0;
    }
}

static int netlink_set_option(socket* so, int level, int optname, char __user* optval, unsigned optlen)
{
    sock* sk = so->sk;
    nl_sock* nlk = nl_sk(sk);
    if (level != NL_SOCKET_LEVEL)
        return -ENOPROTOOPT;
    u32 val = 0;
    // A value shorter than four bytes is not read and counts as 0, which turns a flag off and is
    // refused as a group number.
    if (optlen >= sizeof(u32) && user_copy_in(&val, optval, sizeof(val)))
        return -EFAULT;
    switch (optname) {
    case NLO_JOIN_GROUP:
    case NLO_LEAVE_GROUP: {
        if (!netlink_allowed(so, NL_TABLE_ANYONE_JOINS))
            return -EPERM;
        int err = netlink_grow_groups(sk);
        if (err)
            return err;
        // Checked only after the bitmap has grown, because ngroups is 0 on a new socket and every
        // group would be out of range.
        if (!val || val - 1 >= nlk->ngroups)
            return -EINVAL;
        // On a join the protocol may refuse before anything has changed; on a leave its callback
        // runs after the bit is cleared. Both run outside the grabbed table, with interrupts on.
        if (optname == NLO_JOIN_GROUP && nlk->netlink_bind) {
            err = nlk->netlink_bind(sock_net(sk), int(val));
            if (err)
                return err;
        }
        netlink_table_grab();
        netlink_update_socket_group(sk, val, optname == NLO_JOIN_GROUP);
        netlink_table_ungrab();
        if (optname == NLO_LEAVE_GROUP && nlk->netlink_unbind)
            nlk->netlink_unbind(sock_net(sk), int(val));
        return 0;
    }
    case NLO_ALL_NAMESPACES:
        if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_BROADCAST))
            return -EPERM;
        nl_flag(nlk, NL_SOCK_ALL_NAMESPACES, val);
        return 0;
    default: {
        u32 flag = nl_option_flag(optname);
        if (!flag)
            return -ENOPROTOOPT;
        nl_flag(nlk, flag, val);
        // With overrun errors off, congestion is no longer recorded, so a bit left from earlier
        // must go and the senders waiting on it be woken.
        if (flag == NL_SOCK_NO_OVERRUN_ERRORS && val) {
            clear_bit(NL_CONGESTED_BIT, &nlk->state);
            wake_up_interruptible(&nlk->wait);
        }
        return 0;
    }
    }
}

static int netlink_get_option(socket* so, int level, int optname, char __user* optval, int __user* optlen)
{
    sock* sk = so->sk;
    nl_sock* nlk = nl_sk(sk);
    if (level != NL_SOCKET_LEVEL)
        return -ENOPROTOOPT;
    int len;
    if (user_copy_in(&len, optlen, sizeof(len)))
        return -EFAULT;
    if (len < 0)
        return -EINVAL;
    if (optname == NLO_LIST_GROUPS) {
        netlink_lock_table();
        int words = int(nl_words(nlk->ngroups));
        int err = 0;
        // Copies only whole words that fit, but reports the full size needed: with two words and a
        // length of 4, one word is copied and 8 returned. A caller can thus pass length 0 to learn
        // the size.
        for (int i = 0; i < words && (i + 1) * 4 <= len; i++) {
            u32 w = nlk->groups ? nlk->groups[i] : 0;
            if (user_copy_out(optval + i * 4, &w, 4)) {
                err = -EFAULT;
                break;
            }
        }
        netlink_unlock_table();
        int need = words * 4;
        if (!err && user_copy_out(optlen, &need, sizeof(need)))
            err = -EFAULT;
        return err;
    }
    u32 flag = nl_option_flag(optname);
    if (!flag)
        return -ENOPROTOOPT;
    if (len < int(sizeof(int)))
        return -EINVAL;
    int val = (nlk->flags & flag) ? 1 : 0;
    len = sizeof(int);
    if (user_copy_out(optlen, &len, sizeof(len)) || user_copy_out(optval, &val, sizeof(val)))
        return -EFAULT;
    return 0;
}

// ---- capabilities of a request's sender ----

bool __netlink_ns_capable(const nl_skb_parms* nsp, user_namespace* ns, int cap)
{
    const sock* ssk = nsp->sk;
    // The opener of the socket must have the capability as well as the current task; otherwise a
    // privileged program could be handed an open socket and made to write to it. The first test is
    // skipped if the sender named the destination itself. A message without a sending socket fails
    // it.
    bool opener = (nsp->flags & NL_SKB_EXPLICIT_DEST) ||
                  (ssk && ssk->sk_socket && ssk->sk_socket->file &&
                   file_ns_capable(ssk->sk_socket->file, ns, cap));
    return opener && ns_capable(ns, cap);
}

bool netlink_ns_capable(const skbuff* skb, user_namespace* ns, int cap)
{
    return __netlink_ns_capable(nl_skb_cb(skb), ns, cap);
}

bool netlink_capable(const skbuff* skb, int cap) { return netlink_ns_capable(skb, &init_user_ns, cap); }

// Asks for the capability in the user namespace owning the network of the socket the message is
// charged to, so skb->sk must be set.
bool netlink_net_capable(const skbuff* skb, int cap)
{
    return netlink_ns_capable(skb, sock_net(skb->sk)->user_ns, cap);
}

int netlink_register_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&netlink_release_chain, nb);
}

int netlink_unregister_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&netlink_release_chain, nb);
}

// ---- the family ----

constinit const socket_ops netlink_ops = {
    .family = AF_NETLINK,
    .release = netlink_release_socket,
    .bind = netlink_bind_socket,
    .connect = netlink_connect_socket,
    .socketpair = sock_no_socketpair,
    .accept = sock_no_accept,
    .getname = netlink_get_address,
    .poll = datagram_poll,
    .ioctl = netlink_ioctl_unsupported,
    .listen = sock_no_listen,
    .shutdown = sock_no_shutdown,
    .setsockopt = netlink_set_option,
    .getsockopt = netlink_get_option,
    .sendmsg = netlink_send_message,
    .recvmsg = netlink_receive_message,
    .mmap = sock_no_mmap,
    .sendpage = sock_no_sendpage,
};

// The object size covers the whole nl_sock, so sk_alloc makes room for the netlink state along
// with the generic socket.
constinit proto netlink_proto = {
    .obj_size = sizeof(nl_sock),
    .name = "NETLINK",
};

static const proto_family netlink_family_ops = {AF_NETLINK, netlink_family_create, nullptr};

// Sets up the table before registering the family, since the first socket() call can arrive as
// soon as sock_register returns. Failing to allocate the table or the listeners stops the boot
// with a panic.
int netlink_socket_start()
{
    int err = proto_register(&netlink_proto, 0);
    if (err)
        return err;
    nl_table = static_cast<nl_table_entry*>(kcalloc(NL_PROTO_COUNT, sizeof(nl_table_entry), GFP_KERNEL));
    if (!nl_table)
        panic("netlink_init: Cannot allocate nl_table\n");
    for (int i = 0; i < NL_PROTO_COUNT; i++) {
        list_init(&nl_table[i].mc_list);
        if (rhashtable_init(&nl_table[i].hash, &nl_port_params) < 0) {
            while (--i >= 0)
                rhashtable_destroy(&nl_table[i].hash);
            kfree(nl_table);
            panic("netlink_init: Cannot allocate nl_table\n");
        }
    }
    // The user-socket protocol has no kernel socket: its entry is made here.
    auto* l = static_cast<nl_listeners*>(kzalloc(sizeof(nl_listeners) + sizeof(u32), GFP_KERNEL));
    if (!l)
        panic("netlink_add_usersock_entry: Cannot allocate listeners\n");
    netlink_table_grab();
    // All fields are set in one grab, so a reader sees the entry either unregistered or complete.
    // Its flags let anyone send, but joining a group still needs CAP_NET_ADMIN.
    nl_table[NL_PROTO_USERSOCK].groups = 32;
    nl_table[NL_PROTO_USERSOCK].listeners = l;
    nl_table[NL_PROTO_USERSOCK].owner = nullptr;
    nl_table[NL_PROTO_USERSOCK].registered = 1;
    nl_table[NL_PROTO_USERSOCK].flags = NL_TABLE_ANYONE_SENDS;
    netlink_table_ungrab();
    return sock_register(&netlink_family_ops);
}

}  // namespace varnu
