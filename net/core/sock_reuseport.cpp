// Reuseport groups. Every change holds one lock; selection reads without it, relying on a
// member's pointer being stored before the count that makes it visible.
#include <net/reuseport_prog.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>

#include <varnu/bottom_half.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/idr.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

// Collects sockets into groups and picks one member for a packet, by an attached program or by a
// hash. A grouped socket points to its group and the group lists its members; both sides change
// under reuseport_group_lock. A full group is replaced by a larger copy. Replaced groups and
// programs are released after an RCU grace period, because reuseport_select_sock may still be
// reading them.
DEFINE_SPINLOCK(reuseport_group_lock);

namespace {

ida reuseport_group_id = IDA_INIT;

reuseport_group* group_of(const sock* sk)
{
    return static_cast<reuseport_group*>(sk->sk_reuseport_cb);
}

// The member pointers follow the structure in the same allocation. Zeroed memory means no members,
// program or id, and GFP_ATOMIC is needed because callers hold the spinlock.
reuseport_group* group_alloc(unsigned capacity)
{
    auto* g = static_cast<reuseport_group*>(
        kzalloc(sizeof(reuseport_group) + capacity * sizeof(sock*), GFP_ATOMIC));
    if (g)
        g->capacity = u16(capacity);
    return g;
}

void group_free_rcu(rcu_head* head)
{
    reuseport_group* g = container_of(head, &reuseport_group::rcu);
    // Both are empty if group_grow moved them on, so a program or id still in use is not released
    // here.
    if (g->prog)
        reuseport_prog_release(g->prog);
    if (g->group_id)
        ida_free(&reuseport_group_id, g->group_id);
    kfree(g);
}

// A group twice the size with the same members, each pointed to it; the old one is freed
// after a grace period, its program kept by the new one.
reuseport_group* group_grow(reuseport_group* g)
{
    unsigned capacity = g->capacity * 2u;
    if (capacity > REUSEPORT_MAX_CAPACITY)
        return nullptr;
    reuseport_group* more = group_alloc(capacity);
    if (!more)
        return nullptr;
    more->count = g->count;
    more->prog = g->prog;
    more->group_id = g->group_id;
    more->bind_inany = g->bind_inany;
    more->has_conns = g->has_conns;
    memcpy(more->members, g->members, g->count * sizeof(sock*));
    // The new group is filled in before a socket points to it, since a lockless reader may follow
    // the pointer at once.
    for (unsigned i = 0; i < g->count; i++)
        rcu_assign_pointer(more->members[i]->sk_reuseport_cb, static_cast<void*>(more));
    // The program and the id moved to the new group.
    g->prog = nullptr;
    g->group_id = 0;
    call_rcu(&g->rcu, group_free_rcu);
    return more;
}

}  // namespace

int reuseport_alloc(sock* sk, bool bind_inany)
{
    spin_lock_bh(&reuseport_group_lock);
    if (reuseport_group* g = group_of(sk)) {
        if (bind_inany)
            g->bind_inany = 1;
        spin_unlock_bh(&reuseport_group_lock);
        return 0;
    }
    reuseport_group* g = group_alloc(REUSEPORT_INITIAL_CAPACITY);
    if (!g) {
        spin_unlock_bh(&reuseport_group_lock);
        return -ENOMEM;
    }
    g->members[0] = sk;
    g->count = 1;
    g->bind_inany = bind_inany;
    rcu_assign_pointer(sk->sk_reuseport_cb, static_cast<void*>(g));
    spin_unlock_bh(&reuseport_group_lock);
    return 0;
}

// Puts sk into the group of sk2, making that group first if needed. The unlocked test is only a
// shortcut: reuseport_alloc looks again under the lock and so won't make a second group.
int reuseport_add_sock(sock* sk, sock* sk2, bool bind_inany)
{
    if (!group_of(sk2)) {
        int err = reuseport_alloc(sk2, bind_inany);
        if (err)
            return err;
    }
    spin_lock_bh(&reuseport_group_lock);
    reuseport_group* g = group_of(sk2);
    reuseport_group* old = group_of(sk);
    // A socket alone in its own group may move, and that group is freed below; one that shares its
    // group gets -EBUSY.
    if (old && old->count != 1) {
        spin_unlock_bh(&reuseport_group_lock);
        return -EBUSY;
    }
    if (g->count >= g->capacity) {
        g = group_grow(g);
        if (!g) {
            spin_unlock_bh(&reuseport_group_lock);
            return -ENOMEM;
        }
    }
    g->members[g->count] = sk;
    barrier();  // the member before the count that shows it
    g->count = u16(g->count + 1);
    rcu_assign_pointer(sk->sk_reuseport_cb, static_cast<void*>(g));
    spin_unlock_bh(&reuseport_group_lock);
    if (old)
        call_rcu(&old->rcu, group_free_rcu);
    return 0;
}

void reuseport_detach_sock(sock* sk)
{
    spin_lock_bh(&reuseport_group_lock);
    reuseport_group* g = group_of(sk);
    if (!g) {
        spin_unlock_bh(&reuseport_group_lock);
        return;
    }
    // Socket arrays know only the members of groups that handed out an id.
    if (g->group_id)
        reuseport_array_detach_sock(sk);
    rcu_assign_pointer(sk->sk_reuseport_cb, static_cast<void*>(nullptr));
    for (unsigned i = 0; i < g->count; i++) {
        if (g->members[i] == sk) {
            // The last member fills the gap, so order isn't kept: removing B from A, B, C, D
            // leaves A, D, C with count 3.
            g->members[i] = g->members[g->count - 1];
            g->count = u16(g->count - 1);
            break;
        }
    }
    bool empty = g->count == 0;
    spin_unlock_bh(&reuseport_group_lock);
    if (empty)
        call_rcu(&g->rcu, group_free_rcu);
}

int reuseport_attach_prog(sock* sk, bpf_prog* prog)
{
    if (sk->sk_reuseport && hlist_unlinked(&sk->sk_node)) {
        int err = reuseport_alloc(sk, false);
        if (err)
            return err;
    } else if (!group_of(sk)) {
        return -EINVAL;
    }
    spin_lock_bh(&reuseport_group_lock);
    reuseport_group* g = group_of(sk);
    bpf_prog* old = g->prog;
    g->prog = prog;
    spin_unlock_bh(&reuseport_group_lock);
    // Selection may still be running the old program, so a grace period must pass before its
    // release. That wait can sleep, so the spinlock is dropped first and callers must be able to
    // sleep too.
    if (old) {
        synchronize_rcu();
        reuseport_prog_release(old);
    }
    return 0;
}

int reuseport_detach_prog(sock* sk)
{
    if (!group_of(sk))
        return sk->sk_reuseport ? -ENOENT : -EINVAL;
    spin_lock_bh(&reuseport_group_lock);
    reuseport_group* g = group_of(sk);
    bpf_prog* old = g->prog;
    g->prog = nullptr;
    spin_unlock_bh(&reuseport_group_lock);
    if (!old)
        return -ENOENT;
    synchronize_rcu();
    reuseport_prog_release(old);
    return 0;
}

// Expects reuseport_group_lock to be held, or two callers could each allocate an id and one would
// be lost. Ids start at 1 because 0 marks a group without one.
int __reuseport_get_id(sock* sk)
{
    reuseport_group* g = group_of(sk);
    if (!g)
        return -ENOENT;
    if (!g->group_id) {
        int got = ida_alloc_min(&reuseport_group_id, 1, GFP_ATOMIC);
        if (got > 0)
            g->group_id = u32(got);
    }
    return g->group_id ? int(g->group_id) : -ENOMEM;
}

int reuseport_get_id(sock* sk)
{
    spin_lock_bh_guard guard(&reuseport_group_lock);
    return __reuseport_get_id(sk);
}

namespace {

// A socket filter as a selector: its result is a member's index. A shared buffer is run on a
// clone, with the protocol header pulled and the control block kept.
sock* run_filter_selector(reuseport_group* g, bpf_prog* prog, skbuff* skb, int hdr_len, u16 count)
{
    // A null result isn't final: reuseport_select_sock then falls back to the hash. That covers a
    // failed clone, a header that can't be pulled and an index outside the count.
    skbuff* own = skb;
    if (skb_shared(skb)) {
        own = skb_clone(skb, GFP_ATOMIC);
        if (!own)
            return nullptr;
    }
    if (!pskb_may_pull(own, unsigned(hdr_len))) {
        if (own != skb)
            kfree_skb(own);
        return nullptr;
    }
    skb_pull(own, unsigned(hdr_len));
    char saved[sizeof(own->control)];
    memcpy(saved, own->control, sizeof(saved));
    u32 index = bpf_prog_run(prog, own);
    memcpy(own->control, saved, sizeof(saved));
    skb_push(own, unsigned(hdr_len));
    if (own != skb)
        kfree_skb(own);
    return index < count ? READ_ONCE(g->members[index]) : nullptr;
}

}  // namespace

sock* reuseport_select_sock(sock* sk, u32 hash, skbuff* skb, int hdr_len)
{
    rcu_read_lock();
    reuseport_group* g = static_cast<reuseport_group*>(rcu_dereference(sk->sk_reuseport_cb));
    sock* picked = nullptr;
    if (!g)
        goto out;
    {
        // Read once, so that the filter's index check and the hash search use the same limit even
        // if the group changes meanwhile.
        u16 count = smp_load_acquire(&g->count);
        if (!count)
            goto out;
        bpf_prog* prog = rcu_dereference(g->prog);
        // A selection program names the member itself; a socket filter picks by index.
        if (prog && skb) {
            if (prog->type == BPF_PROGTYPE_SK_REUSEPORT)
                picked = reuseport_prog_run(g, sk, prog, skb, hash);
            else
                picked = run_filter_selector(g, prog, skb, hdr_len, count);
        }
        if (!picked) {
            // Scales the hash to an index below count: 0x80000000 with count 3 gives 1, so members
            // are tried in the order 1, 2, 0. Established sockets are passed over, and if all are
            // established the result is null.
            u32 start = u32((u64(hash) * count) >> 32);
            for (u32 n = 0; n < count; n++) {
                sock* m = READ_ONCE(g->members[(start + n) % count]);
                if (m->sk_state != TCP_ESTABLISHED) {
                    picked = m;
                    break;
                }
            }
        }
    }
out:
    rcu_read_unlock();
    return picked;
}

}  // namespace varnu
