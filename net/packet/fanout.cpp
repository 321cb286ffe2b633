// Packet fanout: sockets bound to the same protocol and device share one handler, and each
// frame goes to exactly one of them, chosen by flow hash, round robin, processor, rollover,
// random number, queue mapping or a program. A member short of room may hand frames on to
// the others (rollover).
//
// fanout_mutex serialises joins, leaves and the id search. The receive path reads the member
// array without locks: a member's slot is written before the count that publishes it.
#include "internal.h"

#include <net/flow_dissector.h>
#include <net/inet_frag.h>
#include <net/net_namespace.h>
#include <net/sock_filter.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/filter.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/smp.h>
#include <varnu/uaccess.h>

namespace varnu {

// Guards fanout_groups, fanout_next_id, the sock_refs counts and the swap of a group's program.
// fanout_join takes a socket's bind_lock inside it, so that order must hold everywhere.
DEFINE_MUTEX(fanout_mutex);

// Both the size of group_members and the limit on sock_refs, so a full group refuses a join
// instead of running past the array.
constexpr unsigned PKT_FANOUT_MAX = 256;
// The option's 16 bits carry the mode in the low byte and the flags in the high one; shifting by 8
// gives the form kept in group_flags.
constexpr u8 FANOUT_FLAG_ROLLOVER = PKT_GROUP_FLAG_ROLLOVER >> 8;
constexpr u8 FANOUT_FLAG_UNIQUE = PKT_GROUP_FLAG_UNIQUE_ID >> 8;
constexpr u8 FANOUT_FLAG_DEFRAG = PKT_GROUP_FLAG_DEFRAG >> 8;

// sock_refs counts the sockets that joined, member_count those now linked into group_members. A
// socket can be unlinked and still belong to the group, so the group's lifetime follows sock_refs
// and its hook follows member_count.
struct pkt_fanout {
    net_namespace* group_net;
    unsigned member_count;
    u16 group_id;
    u8 group_mode;
    u8 group_flags;
    // group_mode tells which of the two is live. Check the mode before reading group_prog: in
    // round robin the same bytes hold a counter, not a pointer.
    union {
        atomic_t rr_next;
        bpf_prog* group_prog;
    };
    list_head group_link;
    sock* group_members[PKT_FANOUT_MAX];
    refcount_t sock_refs;
    packet_handler group_hook;
};

namespace {

constinit list_head fanout_groups = list_head_init(fanout_groups);
u16 fanout_next_id;

// The family is tested first because pkt_sk is a bare cast, meaningful only for packet sockets.
bool fanout_id_match(packet_handler* pt, sock* sk)
{
    auto* f = static_cast<pkt_fanout*>(pt->owner_socket);
    return sk->sk_family == AF_PACKET && pkt_sk(sk)->fanout_group == f;
}

bool fanout_has_flag(const pkt_fanout* f, u8 flag) { return f->group_flags & flag; }

unsigned fanout_demux_rollover(pkt_fanout* f, skbuff* skb, unsigned idx, bool try_self, unsigned num);

// Judges a flow by the last hashes kept for this member: it is huge when more than 4 of the 8
// slots already hold its hash. The count is taken before this frame's hash goes in, so 4 matches
// plus the present frame still answer false.
bool rollover_huge_flow(pkt_sock* po, skbuff* skb)
{
    pkt_rollover* r = po->rollover_state;
    if (!r)
        return false;
    const u32 rxhash = __skb_get_hash_symmetric(skb);
    int count = 0;
    for (u32 h : r->history)
        if (READ_ONCE(h) == rxhash)
            count++;
    // A random slot is replaced, so a flow's share of the history roughly follows its share of
    // recent frames. The slot is written only when it differs, which spares the shared cache line
    // during a steady flow.
    const unsigned victim = get_random_u32() % 8;
    if (READ_ONCE(r->history[victim]) != rxhash)
        WRITE_ONCE(r->history[victim], rxhash);
    return count > 4;
}

// Measures the room and leaves the answer in rx_pressure, which lets the rollover loop pass over a
// strained member without measuring it again.
pkt_room member_room(pkt_sock* po)
{
    pkt_room room = packet_rcv_room(po);
    po->rx_pressure = room != pkt_room::normal;
    return room;
}

unsigned fanout_demux_rollover(pkt_fanout* f, skbuff* skb, unsigned idx, bool try_self, unsigned num)
{
    pkt_sock* po = pkt_sk(f->group_members[idx]);
    pkt_room room = pkt_room::none;
    // With normal room the member keeps the frame. With low room it keeps small flows and hands on
    // only huge ones, so that one heavy flow does not crowd out the rest.
    if (try_self) {
        room = member_room(po);
        if (room == pkt_room::normal || (room == pkt_room::low && !rollover_huge_flow(po, skb)))
            return idx;
    }
    pkt_rollover* r = po->rollover_state;
    // The search resumes at the member that last had room. That index may be stale after members
    // left, hence the clamp; num must be at least 1, or num - 1 would wrap.
    unsigned start = r ? unsigned(READ_ONCE(r->sock)) : 0;
    if (start > num - 1)
        start = num - 1;
    unsigned i = start;
    // One full circle from start, passing over idx. With num 4, idx 2 and start 3 it tries 3, 0
    // and 1, skips 2, and stops on coming back to 3.
    do {
        if (i != idx) {
            pkt_sock* next = pkt_sk(f->group_members[i]);
            if (!next->rx_pressure && member_room(next) == pkt_room::normal) {
                if (r) {
                    if (i != start)
                        WRITE_ONCE(r->sock, int(i));
                    atomic_inc(&r->num);
                    // room is low here only if the member's own test found a huge flow; with no
                    // room at all, or with no self test, just num rises.
                    if (room == pkt_room::low)
                        atomic_inc(&r->num_huge);
                }
                return i;
            }
        }
        if (++i == num)
            i = 0;
    } while (i != start);
    if (r)
        atomic_inc(&r->num_failed);
    // Nobody had room: the frame goes to idx after all, and that member's receive function deals
    // with the shortage.
    return idx;
}

// Returns an index below num in each mode, given num above 0.
unsigned fanout_pick(pkt_fanout* f, skbuff* skb, unsigned num)
{
    switch (f->group_mode) {
    case PKT_GROUP_LB:
        // The cast to unsigned keeps the remainder in range once the counter passes the largest
        // int and turns negative.
        return unsigned(atomic_inc_return(&f->rr_next)) % num;
    case PKT_GROUP_CPU:
        return unsigned(smp_processor_id()) % num;
    case PKT_GROUP_RND:
        return unsigned((u64(get_random_u32()) * num) >> 32);
    case PKT_GROUP_QM:
        return skb->queue_index % num;
    case PKT_GROUP_ROLLOVER:
        return fanout_demux_rollover(f, skb, 0, false, num);
    case PKT_GROUP_CLASSIC_PROG:
    case PKT_GROUP_PROG: {
        // The read section keeps the program alive while it runs; fanout_set_data waits for such
        // readers before releasing the old one. Until a program is set, member 0 gets the frames.
        rcu_read_lock();
        bpf_prog* prog = rcu_dereference(f->group_prog);
        const unsigned ret = prog ? bpf_prog_run(prog, skb) % num : 0;
        rcu_read_unlock();
        return ret;
    }
    case PKT_GROUP_HASH:
    default:
        // Scales the 32-bit hash to 0..num-1 without a division: hash 0x80000000 with num 4 gives
        // 2. The symmetric hash sends both directions of a flow to the same member.
        return unsigned((u64(__skb_get_hash_symmetric(skb)) * num) >> 32);
    }
}

int fanout_rcv(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev)
{
    auto* f = static_cast<pkt_fanout*>(pt->owner_socket);
    // Read once, so that the choice and any rollover work with the same count even if members come
    // or go meanwhile.
    const unsigned num = READ_ONCE(f->member_count);
    // A frame from another namespace, or one arriving when the group is empty, is consumed here; a
    // zero count would also make the remainders in fanout_pick divide by zero.
    if (!net_eq(netdev_namespace(dev), f->group_net) || !num) {
        kfree_skb(skb);
        return 0;
    }
    // With the defragment flag a datagram is dealt out whole, so that its fragments cannot go
    // to different members; a fragment taken by reassembly ends here.
    if (fanout_has_flag(f, FANOUT_FLAG_DEFRAG)) {
        skb = ip_check_defrag(f->group_net, skb, IP_DEFRAG_AF_PACKET);
        if (!skb)
            return 0;
    }
    unsigned idx = fanout_pick(f, skb, num);
    if (fanout_has_flag(f, FANOUT_FLAG_ROLLOVER))
        idx = fanout_demux_rollover(f, skb, idx, true, num);
    pkt_sock* po = pkt_sk(f->group_members[idx]);
    // The member's own hook is passed on in place of the group's, so its receive function gets the
    // hook that belongs to that socket.
    return po->sock_hook.func(skb, dev, &po->sock_hook, orig_dev);
}

// A classic program was made for the group; a loaded one is a reference to its descriptor's.
void release_group_prog(const pkt_fanout* f, bpf_prog* prog)
{
    if (f->group_mode == PKT_GROUP_PROG)
        bpf_prog_put(prog);
    else
        bpf_prog_destroy(prog);
}

void fanout_release_data(pkt_fanout* f)
{
    // The mode test must come first, since otherwise a round robin counter would be released as a
    // program.
    if ((f->group_mode == PKT_GROUP_CLASSIC_PROG || f->group_mode == PKT_GROUP_PROG) && f->group_prog) {
        release_group_prog(f, f->group_prog);
        f->group_prog = nullptr;
    }
}

bool fanout_id_free(net_namespace* net, u16 id)
{
    for (pkt_fanout* f : list_entries(&fanout_groups, &pkt_fanout::group_link))
        if (f->group_id == id && net_eq(f->group_net, net))
            return false;
    return true;
}

}  // namespace

int fanout_option_value(const pkt_fanout* f)
{
    // Id in bits 0 to 15, mode from 16, flags from 24: id 7, mode 1 and flags 0x10 read back as
    // 0x10010007.
    return int(u32(f->group_id) | (u32(f->group_mode) << 16) | (u32(f->group_flags) << 24));
}

void fanout_link(pkt_sock* po)
{
    pkt_fanout* f = po->fanout_group;
    f->group_members[f->member_count] = &po->sk;
    smp_wmb();
    WRITE_ONCE(f->member_count, f->member_count + 1);
    // The group's hook is registered with its first member only; later ones share it.
    if (f->member_count == 1)
        dev_add_pack(&f->group_hook);
}

// Fills the gap with the last member: removing B from A, B, C, D leaves A, D, C. The old last slot
// is not cleared, so a receiver still using the former count finds a socket there. Other members
// may change index, which moves flows between them.
void fanout_unlink(pkt_sock* po)
{
    pkt_fanout* f = po->fanout_group;
    unsigned i = 0;
    while (i < f->member_count && f->group_members[i] != &po->sk)
        i++;
    BUG_ON(i >= f->member_count);
    f->group_members[i] = f->group_members[f->member_count - 1];
    WRITE_ONCE(f->member_count, f->member_count - 1);
    // This form does not wait for receivers already inside the hook, so a synchronize_net must
    // pass before the group is freed, as in fanout_leave.
    if (f->member_count == 0)
        __dev_remove_pack(&f->group_hook);
}

int fanout_join(pkt_sock* po, u16 id, u16 type_flags)
{
    const u8 type = u8(type_flags & 0xff);
    u8 flags = u8(type_flags >> 8);
    // Rollover as the mode and as the fallback flag exclude each other.
    if (type > PKT_GROUP_PROG || (type == PKT_GROUP_ROLLOVER && (flags & FANOUT_FLAG_ROLLOVER)))
        return -EINVAL;
    sock* sk = &po->sk;
    mutex_guard m(&fanout_mutex);
    if (po->fanout_group)
        return -EALREADY;
    pkt_rollover* rollover = nullptr;
    // Allocated before bind_lock is taken, because GFP_KERNEL may sleep. Ownership passes to the
    // socket on success and the local pointer is cleared, so the kfree at the end frees it only on
    // failure.
    if (type == PKT_GROUP_ROLLOVER || (flags & FANOUT_FLAG_ROLLOVER)) {
        rollover = static_cast<pkt_rollover*>(kzalloc(sizeof(pkt_rollover), GFP_KERNEL));
        if (!rollover)
            return -ENOMEM;
    }
    int err = 0;
    pkt_fanout* match = nullptr;
    if (flags & FANOUT_FLAG_UNIQUE) {
        if (id != 0) {
            kfree(rollover);
            return -EINVAL;
        }
        u16 candidate = fanout_next_id;
        bool found = false;
        // Tries each of the 65536 ids at most once: candidate wraps from 65535 to 0, and the loop
        // ends on return to its starting point.
        do {
            if (fanout_id_free(sock_net(sk), candidate)) {
                found = true;
                break;
            }
            candidate++;
        } while (candidate != fanout_next_id);
        if (!found) {
            kfree(rollover);
            return -ENOMEM;
        }
        id = candidate;
        fanout_next_id = u16(candidate + 1);
        // The bit asks for an id and is no property of the group. Dropping it lets later sockets
        // join by that id with the remaining flags and pass the comparison below.
        flags &= u8(~FANOUT_FLAG_UNIQUE);
    }
    for (pkt_fanout* f : list_entries(&fanout_groups, &pkt_fanout::group_link)) {
        if (f->group_id == id && net_eq(f->group_net, sock_net(sk))) {
            match = f;
            break;
        }
    }
    if (match && match->group_flags != flags) {
        kfree(rollover);
        return -EINVAL;
    }
    if (!match) {
        match = static_cast<pkt_fanout*>(kzalloc(sizeof(pkt_fanout), GFP_KERNEL));
        if (!match) {
            kfree(rollover);
            return -ENOMEM;
        }
        match->group_net = sock_net(sk);
        match->group_id = id;
        match->group_mode = type;
        match->group_flags = flags;
        refcount_set(&match->sock_refs, 0);
        match->group_hook.type = po->sock_hook.type;
        match->group_hook.dev = po->sock_hook.dev;
        match->group_hook.func = fanout_rcv;
        match->group_hook.owner_socket = match;
        match->group_hook.owner_namespace = sock_net(sk);
        match->group_hook.id_match = fanout_id_match;
        list_init(&match->group_hook.list);
        list_push_front(&match->group_link, &fanout_groups);
    }
    spin_lock(&po->bind_lock);
    // A new group copied its type and device from this socket, so those comparisons matter for an
    // existing group: all members must be bound alike.
    if (!po->hooked || match->group_mode != type || match->group_hook.type != po->sock_hook.type ||
        match->group_hook.dev != po->sock_hook.dev) {
        err = -EINVAL;
    } else if (refcount_read(&match->sock_refs) >= PKT_FANOUT_MAX) {
        err = -ENOSPC;
    } else {
        // The socket's own handler gives way to the group's.
        __dev_remove_pack(&po->sock_hook);
        po->fanout_group = match;
        // Set before fanout_link publishes the member, since receivers read rollover_state as soon
        // as they can pick it.
        po->rollover_state = rollover;
        rollover = nullptr;
        // Set rather than incremented, because a new group starts at 0 and a refcount must not be
        // raised from zero.
        refcount_set(&match->sock_refs, refcount_read(&match->sock_refs) + 1);
        fanout_link(po);
    }
    spin_unlock(&po->bind_lock);
    // Only a group made by this call can have no references here; listed groups otherwise hold at
    // least one.
    if (err && !refcount_read(&match->sock_refs)) {
        list_unlink(&match->group_link);
        kfree(match);
    }
    kfree(rollover);
    return err;
}

// Drops the socket's reference but does not touch group_members, so fanout_unlink must already
// have taken the socket out. A socket without a group returns without effect.
void fanout_leave(pkt_sock* po)
{
    pkt_fanout* f;
    bool last = false;
    {
        mutex_guard m(&fanout_mutex);
        f = po->fanout_group;
        if (f) {
            po->fanout_group = nullptr;
            if (refcount_dec_and_test(&f->sock_refs)) {
                list_unlink(&f->group_link);
                last = true;
            }
        }
    }
    if (!f)
        return;
    // Receivers may still be using the rollover state or the group, so both are freed only after
    // this wait. It runs outside the mutex to avoid holding up other joins and leaves.
    synchronize_net();
    kfree(po->rollover_state);
    po->rollover_state = nullptr;
    if (last) {
        fanout_release_data(f);
        kfree(f);
    }
}

int fanout_set_data(pkt_sock* po, char __user* data, unsigned len)
{
    pkt_fanout* f = po->fanout_group;
    if (!f)
        return -EINVAL;
    if (f->group_mode != PKT_GROUP_CLASSIC_PROG && f->group_mode != PKT_GROUP_PROG)
        return -EINVAL;
    // A socket whose filter is locked may not change the group's program either.
    if (sock_flag(&po->sk, SOCK_FILTER_LOCKED))
        return -EPERM;
    bpf_prog* prog = nullptr;
    if (f->group_mode == PKT_GROUP_PROG) {
        // A descriptor of a loaded socket filter.
        int fd;
        if (len != sizeof(fd))
            return -EINVAL;
        if (user_copy_in(&fd, data, sizeof(fd)))
            return -EFAULT;
        prog = bpf_prog_get_type_dev(fd, BPF_PROGTYPE_SOCKET_FILTER, false);
        if (IS_ERR(prog))
            return int(PTR_ERR(prog));
    } else {
        if (len != sizeof(classic_prog_desc))
            return -EINVAL;
        classic_prog_desc udesc;
        if (user_copy_in(&udesc, data, sizeof(udesc)))
            return -EFAULT;
        const classic_prog_kdesc desc = {udesc.len, reinterpret_cast<const ::classic_insn __user*>(udesc.filter)};
        int err = bpf_prog_create_from_user(&prog, &desc, nullptr, false);
        if (err)
            return err;
    }
    bpf_prog* old;
    {
        mutex_guard m(&fanout_mutex);
        old = f->group_prog;
        rcu_assign_pointer(f->group_prog, prog);
    }
    // The old program is released only after running receivers have finished with it. The group's
    // mode never changes after creation, so it still tells how the old program must be released.
    if (old) {
        synchronize_net();
        release_group_prog(f, old);
    }
    return 0;
}

}  // namespace varnu
