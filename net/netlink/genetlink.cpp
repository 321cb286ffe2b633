// Generic netlink: the family registry with its ids and global group numbers, the request
// dispatch by command, dumps through the netlink core, and the controller family "nlctrl".
#include <net/genetlink.h>

#include "af_netlink_internal.h"

#include <net/net_namespace.h>
#include <uapi/varnu/capability.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/kmod.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/wait.h>

namespace varnu {

// Serialises changes to the registry and the requests and dumps of families without parallel_ops.
// Where both locks are held, cb_lock is taken first and genl_mutex second; genl_ctrl_get_family
// keeps that order when it takes them again.
static DEFINE_MUTEX(genl_mutex);
// Held for reading while a message is handled and for writing while the registry changes, so a
// family found by genl_dispatch stays registered during its handler, unless the handler drops the
// lock as genl_ctrl_get_family does.
static DECLARE_RWSEM(cb_lock);
// Entries are added and removed with both locks held, so a lookup needs just one of them.
static idr genl_fam_idr = IDR_INIT;

// Groups 1 (a fixed family's), 16, 17 and 18 are taken from the start; 0 is no group.
static u32 genl_group_first_word = 0x1 | 0x2 | (1u << 16) | (1u << 17) | (1u << 18);
// Points at the static word until a number past 31 is needed. genl_grow_group_bitmap compares this
// address to recognise the first growth, because static memory must not be given to krealloc.
static u32* genl_group_bitmap = &genl_group_first_word;
static unsigned genl_group_words = 1;

// Stays 0 until genl_pernet_ops is registered, which tells genl_socket_of that there are no slots
// to read yet.
static unsigned genl_net_id;

void genl_lock() { mutex_lock(&genl_mutex); }
void genl_unlock() { mutex_unlock(&genl_mutex); }

// Null means that the namespace has no generic netlink socket: before start-up has made it, or
// after genl_ns_exit has cleared the slot. Callers that walk the namespaces skip those.
sock* genl_socket_of(net_namespace* net)
{
    if (!genl_net_id)
        return nullptr;
    auto* slot = static_cast<sock**>(net_generic_data(net, genl_net_id));
    return slot ? *slot : nullptr;
}

static const genl_family* genl_family_find_byid(unsigned id)
{
    return static_cast<const genl_family*>(idr_find(&genl_fam_idr, id));
}

// idr_get_next moves id up to the next one in use; stepping past it afterwards keeps the walk from
// returning the same family for ever.
static const genl_family* genl_family_find_byname(const char* name)
{
    int id = 0;
    for (;;) {
        auto* f = static_cast<const genl_family*>(idr_get_next(&genl_fam_idr, &id));
        if (!f)
            return nullptr;
        if (!strcmp(f->name, name))
            return f;
        id++;
    }
}

// genl_validate_ops has refused duplicate commands, so the first match is the sole one. Null for
// an unknown command.
static const genl_op* genl_get_cmd(u8 cmd, const genl_family* family)
{
    for (u32 i = 0; i < family->n_ops; i++)
        if (family->ops[i].cmd == cmd)
            return &family->ops[i];
    return nullptr;
}

// For handlers that run under genl_mutex, which protects the shared buffer. A registered family
// with parallel_ops has null here, as its requests allocate their own buffers.
nla_header** genl_family_attrbuf(const genl_family* family)
{
    WARN_ON(family->parallel_ops);
    return family->attrbuf;
}

// An op needs at least one of doit and dumpit, and a command may appear once, since genl_get_cmd
// stops at the first match. A family without ops passes.
static int genl_validate_ops(const genl_family* family)
{
    if (WARN_ON(family->n_ops && !family->ops))
        return -EINVAL;
    for (u32 i = 0; i < family->n_ops; i++) {
        if (!family->ops[i].doit && !family->ops[i].dumpit)
            return -EINVAL;
        for (u32 j = i + 1; j < family->n_ops; j++)
            if (family->ops[i].cmd == family->ops[j].cmd)
                return -EINVAL;
    }
    return 0;
}

// ---- group numbers ----

static bool group_bit(unsigned n) { return genl_group_bitmap[n / 32] >> (n % 32) & 1; }
// Number 35 is bit 3 of word 1. There is no range check, so the bitmap must already cover n.
static void set_group_bit(unsigned n, bool on)
{
    if (on)
        genl_group_bitmap[n / 32] |= 1u << (n % 32);
    else
        genl_group_bitmap[n / 32] &= ~(1u << (n % 32));
}

// Rounds up to whole words: 33 bits need 2. The caller asks for more than the bitmap holds, which
// keeps the unsigned difference in the memset below from wrapping. On failure the old bitmap stays
// in use.
static int genl_grow_group_bitmap(unsigned need_bits)
{
    unsigned words = (need_bits + 31) / 32;
    u32* n;
    if (genl_group_bitmap == &genl_group_first_word) {
        n = static_cast<u32*>(kcalloc(words, sizeof(u32), GFP_KERNEL));
        if (!n)
            return -ENOMEM;
        n[0] = genl_group_first_word;
    } else {
        n = static_cast<u32*>(krealloc(genl_group_bitmap, words * sizeof(u32), GFP_KERNEL));
        if (!n)
            return -ENOMEM;
        // krealloc does not clear what it adds, and stray bits there would read as groups already
        // taken.
        memset(n + genl_group_words, 0, (words - genl_group_words) * sizeof(u32));
    }
    genl_group_bitmap = n;
    genl_group_words = words;
    return 0;
}

// Finds the first run of n free numbers, since a family's groups must be consecutive. With the
// start value, n = 1 gives 2. For n = 15 the run from 2 stops at 16, the search moves past 18, the
// bitmap grows to 64 bits, and the result is 19 to 33.
static int genl_allocate_reserve_groups(unsigned n, unsigned* first)
{
    unsigned id = 0;
    while (id < genl_group_words * 32 && group_bit(id))
        id++;
    for (;;) {
        // The bitmap must cover the whole candidate run before group_bit reads it.
        if (id + n > genl_group_words * 32) {
            int err = genl_grow_group_bitmap(id + n);
            if (err)
                return err;
        }
        unsigned i = 0;
        while (i < n && !group_bit(id + i))
            i++;
        if (i == n)
            break;
        // Continues after the taken number that ended the run, as no run containing it can
        // succeed.
        id += i + 1;
    }
    for (unsigned i = 0; i < n; i++)
        set_group_bit(id + i, true);
    *first = id;
    return 0;
}

static int genl_validate_assign_mc_groups(genl_family* family)
{
    unsigned n = family->n_mcgrps;
    if (!n)
        return 0;
    for (unsigned i = 0; i < n; i++) {
        const genl_group* g = &family->mcgrps[i];
        // The name goes out later as text, so it must be non-empty and end within its array.
        if (WARN_ON(!g->name[0]) || WARN_ON(!memchr(g->name, 0, GENL_NAME_LEN)))
            return -EINVAL;
    }
    unsigned first;
    bool allocated = false;
    // Families with a fixed group bypass the allocator: their numbers are set in the bitmap from
    // the start. `allocated` stays false, so a failure below does not release them. They must have
    // exactly one group.
    if (family->id == GENL_CTRL_ID) {
        BUG_ON(n != 1);
        first = GENL_CTRL_NOTIFY_GROUP;
    } else if (!strcmp(family->name, "NET_DM")) {
        BUG_ON(n != 1);
        first = 1;
    } else if (family->id == 17 || family->id == 18) {
        BUG_ON(n != 1);
        first = unsigned(family->id);
    } else {
        int err = genl_allocate_reserve_groups(n, &first);
        if (err)
            return err;
        allocated = true;
    }
    family->mcgrp_offset = first;

    sock* init_sk = genl_socket_of(&init_net);
    if (!init_sk)
        return 0;  // start-up: the sockets take the count when they are made
    int err = 0;
    // The sockets are given the size of the bitmap, not the number of groups in use: two words
    // make 64.
    unsigned count = genl_group_words * 32;
    if (family->netnsok) {
        // A family visible in all namespaces needs the new count on the socket of each one. The
        // table stays grabbed over the whole walk, hence the _locked call.
        netlink_table_grab();
        for_each_net(net) {
            sock* sk = genl_socket_of(net);
            if (sk) {
                err = netlink_set_group_count_locked(sk, count);
                if (err)
                    break;
            }
        }
        netlink_table_ungrab();
    } else {
        err = netlink_set_group_count(init_sk, count);
    }
    // Hands back just the numbers taken by this call. The bitmap, and sockets already enlarged,
    // keep their new size.
    if (err && allocated)
        for (unsigned i = 0; i < n; i++)
            set_group_bit(first + i, false);
    return err;
}

// ---- the controller's messages ----

extern genl_family genl_ctrl;

// Starts a message with room for the generic header and the family's own header, and returns the
// address of the latter. Its hdrsize bytes are not filled here. Null when the buffer is too small.
void* genlmsg_put(skbuff* skb, u32 portid, u32 seq, const genl_family* family, int flags, u8 cmd)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, family->id, int(GENL_HEADER_SIZE + family->hdrsize), flags);
    if (!nlh)
        return nullptr;
    auto* hdr = static_cast<genl_header*>(nlmsg_payload(nlh));
    hdr->cmd = cmd;
    hdr->version = u8(family->version);
    hdr->reserved = 0;
    return reinterpret_cast<u8*>(hdr) + GENL_HEADER_SIZE;
}

// GENL_CTRL_ATTR_GROUPS with nest i + 1 for each of the `n` groups (numbers from `first`):
// false when it does not fit (the caller cancels the message).
static bool genl_ctrl_put_groups(skbuff* skb, const genl_group* groups, u32 n, u32 first)
{
    nla_header* all = nla_nest_open_unmarked(skb, GENL_CTRL_ATTR_GROUPS);
    if (!all)
        return false;
    for (u32 i = 0; i < n; i++) {
        nla_header* one = nla_nest_open_unmarked(skb, int(i + 1));
        if (!one || nla_put_word(skb, GENL_CTRL_GROUP_ID, first + i) ||
            nla_put_text(skb, GENL_CTRL_GROUP_NAME, groups[i].name))
            return false;
        nla_nest_close(skb, one);
    }
    nla_nest_close(skb, all);
    return true;
}

// Describes one family in one message. When anything does not fit, the whole message is cancelled
// and earlier ones in the buffer remain, which is what genl_ctrl_dump_families relies on.
static int genl_ctrl_fill_family(const genl_family* family, u32 portid, u32 seq, u32 flags, skbuff* skb, u8 cmd)
{
    void* hdr = genlmsg_put(skb, portid, seq, &genl_ctrl, int(flags), cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_text(skb, GENL_CTRL_ATTR_NAME, family->name) || nla_put_half(skb, GENL_CTRL_ATTR_ID, u16(family->id)) ||
        nla_put_word(skb, GENL_CTRL_ATTR_VERSION, family->version) ||
        nla_put_word(skb, GENL_CTRL_ATTR_HDRSIZE, family->hdrsize) ||
        nla_put_word(skb, GENL_CTRL_ATTR_MAXATTR, family->maxattr))
        goto fail;
    if (family->n_ops) {
        nla_header* ops = nla_nest_open_unmarked(skb, GENL_CTRL_ATTR_OPS);
        if (!ops)
            goto fail;
        for (u32 i = 0; i < family->n_ops; i++) {
            const genl_op* op = &family->ops[i];
            // The op's own flags are extended by what its hooks and the family's policy show. The
            // controller's op has flags 0, doit, dumpit and a policy, so it is reported with all
            // three added bits.
            u32 f = op->flags;
            if (op->dumpit)
                f |= GENL_OP_CAN_DUMP;
            if (op->doit)
                f |= GENL_OP_CAN_DO;
            if (family->policy)
                f |= GENL_OP_HAS_POLICY;
            // Nest types count from 1, because validate_stream treats type 0 as unknown.
            nla_header* one = nla_nest_open_unmarked(skb, int(i + 1));
            if (!one || nla_put_word(skb, GENL_CTRL_OP_ID, op->cmd) || nla_put_word(skb, GENL_CTRL_OP_FLAGS, f))
                goto fail;
            nla_nest_close(skb, one);
        }
        nla_nest_close(skb, ops);
    }
    if (family->n_mcgrps && !genl_ctrl_put_groups(skb, family->mcgrps, family->n_mcgrps, family->mcgrp_offset))
        goto fail;
    genlmsg_end(skb, hdr);
    return 0;
fail:
    genlmsg_cancel(skb, hdr);
    return -EMSGSIZE;
}

// Port and sequence are 0 since no request is being answered. The group sits in nest 1 whatever
// its index, and grp_id carries its global number.
static int genl_ctrl_fill_group(const genl_family* family, const genl_group* grp, u32 grp_id, skbuff* skb, u8 cmd)
{
    void* hdr = genlmsg_put(skb, 0, 0, &genl_ctrl, 0, cmd);
    if (!hdr)
        return -EMSGSIZE;
    if (nla_put_text(skb, GENL_CTRL_ATTR_NAME, family->name) || nla_put_half(skb, GENL_CTRL_ATTR_ID, u16(family->id)) ||
        !genl_ctrl_put_groups(skb, grp, 1, grp_id)) {
        genlmsg_cancel(skb, hdr);
        return -EMSGSIZE;
    }
    genlmsg_end(skb, hdr);
    return 0;
}

// `group` is an index into the family's own groups. The buffer is consumed on success and on
// failure alike, so the caller must not touch it afterwards.
int genlmsg_multicast_allns(const genl_family* family, skbuff* skb, u32 portid, unsigned group, gfp_t flags)
{
    static bool warned;
    if (group >= family->n_mcgrps) {
        if (!warned) {
            warned = true;
            WARN_ON(1);
        }
        kfree_skb(skb);
        return -EINVAL;
    }
    // From index to global number: with offset 19, index 2 becomes 21.
    group = family->mcgrp_offset + group;
    net_namespace* prev = nullptr;
    bool delivered = false;
    int err;
    for_each_net(net) {
        if (!genl_socket_of(net))
            continue;
        // Sending runs one namespace behind the walk, so that the last one can take the original
        // buffer. With three namespaces, the first two get clones and the third gets skb itself.
        if (prev) {
            skbuff* tmp = skb_clone(skb, flags);
            if (!tmp) {
                kfree_skb(skb);
                return -ENOMEM;
            }
            nl_skb_cb(tmp)->dst_group = group;
            err = netlink_broadcast(genl_socket_of(prev), tmp, portid, group, flags);
            // -ESRCH means that nobody listens in that namespace, so the walk goes on. Another
            // error ends it, and skb must be freed here because just the clone was handed over.
            if (!err)
                delivered = true;
            else if (err != -ESRCH) {
                kfree_skb(skb);
                return err;
            }
        }
        prev = net;
    }
    if (!prev) {
        kfree_skb(skb);
        return -ESRCH;
    }
    nl_skb_cb(skb)->dst_group = group;
    err = netlink_broadcast(genl_socket_of(prev), skb, portid, group, flags);
    if (!err)
        delivered = true;
    else if (err != -ESRCH)
        return err;
    // One namespace with a listener is enough for success.
    return delivered ? 0 : -ESRCH;
}

void genl_notify(const genl_family* family, skbuff* skb, genl_request_info* info, u32 group, gfp_t flags)
{
    static bool warned;
    if (group >= family->n_mcgrps) {
        if (!warned) {
            warned = true;
            WARN_ON(1);
        }
        kfree_skb(skb);
        return;
    }
    // Errors are dropped. With NLM_F_ECHO in the request, the sender is to get the notification as
    // well.
    bool report = info->nlhdr && (info->nlhdr->msg_flags & NLM_F_ECHO);
    (void)nlmsg_notify(genl_socket_of(info->net), skb, info->snd_portid, family->mcgrp_offset + group, report, flags);
}

// netlink_unicast gives the number of bytes on success; callers expect 0 or a negative error.
int genlmsg_reply(skbuff* skb, genl_request_info* info)
{
    int err = netlink_unicast(genl_socket_of(info->net), skb, info->snd_portid, 1);
    return err > 0 ? 0 : err;
}

// Tells listeners of the controller's "notify" group about a family or group. The event number
// also serves as the command of the message. `grp` must be null for family events and set for
// group events.
static int genl_ctrl_event(int event, const genl_family* family, const genl_group* grp, unsigned grp_id)
{
    // No socket yet: this is the case when the controller itself is registered, so that
    // registration is silent.
    if (!genl_socket_of(&init_net))
        return 0;
    skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOBUFS;
    int err;
    switch (event) {
    case GENL_CTRL_NEW_FAMILY:
    case GENL_CTRL_DEL_FAMILY:
        WARN_ON(grp);
        err = genl_ctrl_fill_family(family, 0, 0, 0, msg, u8(event));
        break;
    case GENL_CTRL_NEW_GROUP:
    case GENL_CTRL_DEL_GROUP:
        BUG_ON(!grp);
        err = genl_ctrl_fill_group(family, grp, grp_id, msg, u8(event));
        break;
    default:
        err = -EINVAL;
    }
    if (err) {
        kfree_skb(msg);
        return err;
    }
    // A family visible in all namespaces is announced in all of them, others in the initial one
    // alone.
    if (family->netnsok)
        return genlmsg_multicast_allns(&genl_ctrl, msg, 0, 0, GFP_ATOMIC);
    nl_skb_cb(msg)->dst_group = genl_ctrl.mcgrp_offset;
    return netlink_broadcast(genl_socket_of(&init_net), msg, 0, genl_ctrl.mcgrp_offset, GFP_KERNEL);
}

// ---- registration ----

int genl_register_family(genl_family* family)
{
    int err = genl_validate_ops(family);
    if (err)
        return err;
    // Both locks are held from the name check to the last assignment, so two families cannot claim
    // the same name and no message meets a half-registered one.
    down_write(&cb_lock);
    genl_lock();
    int start = 19, end = 1023;
    if (genl_family_find_byname(family->name)) {
        err = -EEXIST;
        goto unlock;
    }
    // These families have fixed ids: start equals end, which leaves idr_alloc_cyclic one choice,
    // and it fails if that id is taken.
    if (family == &genl_ctrl) {
        start = end = GENL_CTRL_ID;
    } else if (!strcmp(family->name, "pmcraid")) {
        start = end = 18;
    } else if (!strcmp(family->name, "VFS_DQUOT")) {
        start = end = 17;
    }
    if (family->maxattr && !family->parallel_ops) {
        // Attribute types index the buffer directly, so types 0 to maxattr need maxattr + 1
        // pointers. One buffer is enough because genl_mutex admits one request at a time to these
        // families.
        family->attrbuf = static_cast<nla_header**>(kmalloc_array(family->maxattr + 1, sizeof(nla_header*), GFP_KERNEL));
        if (!family->attrbuf) {
            err = -ENOMEM;
            goto unlock;
        }
    } else {
        family->attrbuf = nullptr;
    }
    // The upper bound is exclusive, hence end + 1. The id must be set before the group step, which
    // chooses fixed groups by it.
    family->id = idr_alloc_cyclic(&genl_fam_idr, family, start, end + 1, GFP_KERNEL);
    if (family->id < 0) {
        err = family->id;
        goto free_attrbuf;
    }
    err = genl_validate_assign_mc_groups(family);
    if (err)
        goto remove_id;
    genl_unlock();
    up_write(&cb_lock);

    (void)genl_ctrl_event(GENL_CTRL_NEW_FAMILY, family, nullptr, 0);
    // Announced after the locks are released, the family first and then its groups. A failed
    // announcement does not undo the registration.
    for (u32 i = 0; i < family->n_mcgrps; i++)
        (void)genl_ctrl_event(GENL_CTRL_NEW_GROUP, family, &family->mcgrps[i], family->mcgrp_offset + i);
    return 0;

// The labels undo the steps in reverse order, each falling through to the next.
remove_id:
    idr_remove(&genl_fam_idr, unsigned(family->id));
free_attrbuf:
    kfree(family->attrbuf);
    family->attrbuf = nullptr;
unlock:
    genl_unlock();
    up_write(&cb_lock);
    return err;
}

int genl_unregister_family(const genl_family* family)
{
    down_write(&cb_lock);
    genl_lock();
    // Compares the pointer as well as the id, so a family that was not registered, or whose id now
    // belongs to another, gets -ENOENT.
    if (genl_family_find_byid(unsigned(family->id)) != family) {
        genl_unlock();
        up_write(&cb_lock);
        return -ENOENT;
    }
    sock* init_sk = genl_socket_of(&init_net);
    if (init_sk) {
        netlink_table_grab();
        // Members leave before the numbers are released; otherwise a later family given the same
        // number would inherit its listeners.
        for (u32 i = 0; i < family->n_mcgrps; i++)
            netlink_clear_group_members(init_sk, family->mcgrp_offset + i);
        netlink_table_ungrab();
    }
    for (u32 i = 0; i < family->n_mcgrps; i++) {
        unsigned id = family->mcgrp_offset + i;
        // Number 1 stays set, so the allocator does not give it to another family.
        if (id != 1)
            set_group_bit(id, false);
        (void)genl_ctrl_event(GENL_CTRL_DEL_GROUP, family, &family->mcgrps[i], id);
    }
    idr_remove(&genl_fam_idr, unsigned(family->id));
    // With the id gone, new messages no longer find the family. Taking cb_lock for writing has
    // already waited for the handlers that were running.
    up_write(&cb_lock);
    // genl_mutex is still held during this wait; it is released, and the buffer freed, once the
    // count of sockets being destroyed reaches 0.
    wait_event(&genl_sk_destructing_waitq, [] { return atomic_read(&genl_sk_destructing_cnt) == 0; });
    genl_unlock();
    kfree(family->attrbuf);
    const_cast<genl_family*>(family)->attrbuf = nullptr;
    (void)genl_ctrl_event(GENL_CTRL_DEL_FAMILY, family, nullptr, 0);
    return 0;
}

// ---- dispatch ----

// An operation's dump hook under the generic-netlink mutex; a missing hook does nothing.
static int genl_locked_call(int (*hook)(nl_callback* cb), nl_callback* cb)
{
    if (!hook)
        return 0;
    genl_lock();
    int rc = hook(cb);
    genl_unlock();
    return rc;
}

static int genl_locked_start(nl_callback* cb) { return genl_locked_call(static_cast<const genl_op*>(cb->data)->start, cb); }

// cb->data is the op that genl_family_rcv_msg stored in the dump control. The mutex is taken for
// each part of the dump, not over the whole of it.
static int genl_locked_dump(skbuff* skb, nl_callback* cb)
{
    auto* op = static_cast<const genl_op*>(cb->data);
    genl_lock();
    int rc = op->dumpit(skb, cb);
    genl_unlock();
    return rc;
}

static int genl_locked_done(nl_callback* cb) { return genl_locked_call(static_cast<const genl_op*>(cb->data)->done, cb); }

// Checks one request and runs its dumpit or doit hook. For a family without parallel_ops the
// caller holds genl_mutex, and it is held again on return even though the dump path drops it.
static int genl_family_rcv_msg(const genl_family* family, skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = sock_net(skb->sk);
    if (!family->netnsok && !net_eq(net, &init_net))
        return -ENOENT;
    u32 hdrlen = GENL_HEADER_SIZE + family->hdrsize;
    // Both headers must be complete before cmd is read.
    if (nlh->msg_len < nlmsg_size_with(hdrlen))
        return -EINVAL;
    auto* hdr = static_cast<genl_header*>(nlmsg_payload(nlh));
    const genl_op* op = genl_get_cmd(hdr->cmd, family);
    if (!op)
        return -EOPNOTSUPP;
    // GENL_OP_ADMIN asks for CAP_NET_ADMIN through netlink_capable, GENL_OP_NS_ADMIN for the same
    // capability in the user namespace that owns `net`.
    if ((op->flags & GENL_OP_ADMIN) && !netlink_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    if ((op->flags & GENL_OP_NS_ADMIN) && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;

    auto* attrs_start = reinterpret_cast<nla_header*>(reinterpret_cast<u8*>(nlmsg_payload(nlh)) + nlmsg_round(hdrlen));
    // Can be negative. With a family header of 2 bytes, hdrlen is 6: a message of 22 bytes passes
    // the check above, but the attributes start at 24, giving -2. Hence the nlmsg_space checks
    // before the attributes are walked.
    int attrs_len = int(nlh->msg_len) - int(nlmsg_space(hdrlen));
    // NLM_F_DUMP is made of two bits, and both must be set; one alone leads to doit.
    if ((nlh->msg_flags & NLM_F_DUMP) == NLM_F_DUMP) {
        if (!op->dumpit)
            return -EOPNOTSUPP;
        if (!(op->validate & GENL_OP_NO_DUMP_CHECK)) {
            if (nlh->msg_len < nlmsg_space(hdrlen))
                return -EINVAL;
            if (family->maxattr) {
                unsigned v = (op->validate & GENL_OP_LIBERAL_DUMP) ? NLV_LIBERAL : NLV_STRICT;
                int err = __nla_validate(attrs_start, attrs_len, int(family->maxattr), family->policy, v, extack);
                if (err)
                    return err;
            }
        }
        nl_dump_control c = {};
        c.owner = family->owner;
        if (!family->parallel_ops) {
            c.start = genl_locked_start;
            c.dump = genl_locked_dump;
            c.done = genl_locked_done;
            c.data = const_cast<genl_op*>(op);
            // The wrappers take genl_mutex themselves and may run before __netlink_dump_start
            // returns, so holding it here would deadlock. It is taken again because genl_dispatch
            // unlocks it.
            genl_unlock();
            int err = __netlink_dump_start(genl_socket_of(net), skb, nlh, &c);
            genl_lock();
            return err;
        }
        // Hooks of a parallel family are called directly, without genl_mutex.
        c.start = op->start;
        c.dump = op->dumpit;
        c.done = op->done;
        return __netlink_dump_start(genl_socket_of(net), skb, nlh, &c);
    }
    if (!op->doit)
        return -EOPNOTSUPP;
    nla_header** attrbuf = nullptr;
    if (family->maxattr) {
        // Requests to a parallel family can overlap, so each gets its own buffer. With maxattr 0
        // there is no buffer, nothing is parsed, and the handler sees null attrs.
        if (family->parallel_ops) {
            attrbuf = static_cast<nla_header**>(kmalloc_array(family->maxattr + 1, sizeof(nla_header*), GFP_KERNEL));
            if (!attrbuf)
                return -ENOMEM;
        } else {
            attrbuf = family->attrbuf;
        }
    }
    int err = 0;
    if (attrbuf) {
        if (nlh->msg_len < nlmsg_space(hdrlen)) {
            NL_SET_ERR_MSG(extack, "Invalid header length");
            err = -EINVAL;
        } else {
            unsigned v = (op->validate & GENL_OP_LIBERAL) ? NLV_LIBERAL : NLV_STRICT;
            err = __nla_parse(attrbuf, int(family->maxattr), attrs_start, attrs_len, family->policy, v, extack);
        }
    }
    if (!err) {
        genl_request_info info = {};
        info.snd_seq = nlh->msg_seq;
        info.snd_portid = nl_skb_cb(skb)->portid;
        info.nlhdr = nlh;
        info.genlhdr = hdr;
        info.userhdr = reinterpret_cast<u8*>(hdr) + GENL_HEADER_SIZE;
        info.attrs = attrbuf;
        info.net = net;
        info.extack = extack;
        if (family->pre_doit)
            err = family->pre_doit(op, skb, &info);
        if (!err) {
            // post_doit runs even when doit fails, but not when pre_doit has failed, so pre_doit
            // must clean up after its own errors.
            err = op->doit(skb, &info);
            if (family->post_doit)
                family->post_doit(op, skb, &info);
        }
    }
    // Reached after parse and hook errors too, so the request's own buffer is freed on those
    // paths. The shared one stays with the family.
    if (family->parallel_ops)
        kfree(attrbuf);
    return err;
}

// The message type is the family id. cb_lock is already held for reading by genl_socket_input.
static int genl_dispatch(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    const genl_family* family = genl_family_find_byid(nlh->msg_type);
    if (!family)
        return -ENOENT;
    if (family->parallel_ops)
        return genl_family_rcv_msg(family, skb, nlh, extack);
    genl_lock();
    int err = genl_family_rcv_msg(family, skb, nlh, extack);
    genl_unlock();
    return err;
}

static void genl_socket_input(skbuff* skb)
{
    down_read(&cb_lock);
    netlink_rcv_skb(skb, genl_dispatch);
    up_read(&cb_lock);
}

// ---- the controller's requests ----

static int genl_ctrl_dump_families(skbuff* skb, nl_callback* cb)
{
    net_namespace* net = sock_net(skb->sk);
    // args[0] counts the families already sent, as the walk restarts at id 0 for each part. If the
    // third of three does not fit, 2 is stored and the next part begins with it.
    long skip = cb->args[0];
    long n = 0;
    int id = 0;
    for (;;) {
        auto* f = static_cast<const genl_family*>(idr_get_next(&genl_fam_idr, &id));
        if (!f)
            break;
        id++;
        if (!f->netnsok && !net_eq(net, &init_net))
            continue;
        if (n++ < skip)
            continue;
        if (genl_ctrl_fill_family(f, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI, skb,
                                  GENL_CTRL_NEW_FAMILY) < 0) {
            // The family that did not fit is not counted, so the next part tries it again.
            n--;
            break;
        }
    }
    cb->args[0] = n;
    // When no family is left, nothing is added and the length 0 ends the dump.
    return int(skb->len);
}

static int genl_ctrl_get_family(skbuff* skb, genl_request_info* info)
{
    const genl_family* res = nullptr;
    if (info->attrs[GENL_CTRL_ATTR_ID])
        res = genl_family_find_byid(nla_read_u16(info->attrs[GENL_CTRL_ATTR_ID]));
    // When both id and name are given, the name decides and the result of the id lookup is
    // replaced.
    if (info->attrs[GENL_CTRL_ATTR_NAME]) {
        auto* name = static_cast<const char*>(nla_payload(info->attrs[GENL_CTRL_ATTR_NAME]));
        res = genl_family_find_byname(name);
        if (!res) {
            // A module that registers a family needs both locks, so they are dropped while it
            // loads. Meanwhile another request may overwrite the shared attrs array; `name` still
            // works because it points into the message, and attrs is not read again.
            genl_unlock();
            up_read(&cb_lock);
            request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NL_PROTO_GENERIC, name);
            down_read(&cb_lock);
            genl_lock();
            res = genl_family_find_byname(name);
        }
    } else if (!info->attrs[GENL_CTRL_ATTR_ID]) {
        return -EINVAL;
    }
    if (!res)
        return -ENOENT;
    // A family hidden from this namespace gives the same error as one that does not exist.
    if (!res->netnsok && !net_eq(info->net, &init_net))
        return -ENOENT;
    skbuff* msg = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOBUFS;
    int err = genl_ctrl_fill_family(res, info->snd_portid, info->snd_seq, 0, msg, GENL_CTRL_NEW_FAMILY);
    if (err < 0) {
        kfree_skb(msg);
        return err;
    }
    return genlmsg_reply(msg, info);
}

// Indexed by attribute type: 1 is the id, 2 the name, and the rest have no rule. The NUL required
// in the name lets genl_ctrl_get_family use it as a C string.
constexpr nla_policy_entry ctrl_policy[8] = {
    {},
    nla_policy_of(NLA_KIND_U16),
    nla_policy_of(NLA_KIND_NUL_STRING, GENL_NAME_LEN - 1),
};

constexpr genl_op genl_ctrl_ops[] = {
    {genl_ctrl_get_family, nullptr, genl_ctrl_dump_families, nullptr, GENL_CTRL_GET_FAMILY, 0, 0,
     GENL_OP_LIBERAL | GENL_OP_NO_DUMP_CHECK},
};

constexpr genl_group genl_ctrl_groups[] = {{"notify"}};

// maxattr must stay one below the size of ctrl_policy, since the validator indexes the policy with
// types up to maxattr.
constinit genl_family genl_ctrl = {
    .id = GENL_CTRL_ID,
    .name = "nlctrl",
    .version = GENL_CTRL_VERSION,
    .maxattr = 7,
    .netnsok = true,
    .policy = ctrl_policy,
    .ops = genl_ctrl_ops,
    .mcgrps = genl_ctrl_groups,
    .n_ops = 1,
    .n_mcgrps = 1,
};

// ---- namespaces and start-up ----

static int genl_ns_init(net_namespace* net)
{
    nl_kernel_cfg cfg = {};
    cfg.input = genl_socket_input;
    cfg.flags = NL_TABLE_ANYONE_JOINS;
    // A namespace made later starts with the current count; existing sockets are enlarged by
    // genl_validate_assign_mc_groups.
    cfg.groups = genl_group_words * 32;
    sock* sk = netlink_kernel_create(net, NL_PROTO_GENERIC, &cfg);
    if (!sk) {
        // The system cannot go on without the initial namespace's socket, whereas another
        // namespace just fails to be created.
        if (net_eq(net, &init_net))
            panic("GENL: Cannot initialize generic netlink\n");
        return -ENOMEM;
    }
    *static_cast<sock**>(net_generic_data(net, genl_net_id)) = sk;
    return 0;
}

static void genl_ns_exit(net_namespace* net)
{
    auto* slot = static_cast<sock**>(net_generic_data(net, genl_net_id));
    netlink_kernel_release(*slot);
    *slot = nullptr;
}

// Registration stores the slot number in genl_net_id and gives each namespace room for one socket
// pointer.
constinit static pernet_ops genl_pernet_ops = {
    .init = genl_ns_init,
    .exit = genl_ns_exit,
    .id = &genl_net_id,
    .size = sizeof(sock*),
};

int genl_start_up()
{
    // The controller comes first: with no sockets yet, its group step and announcements return
    // early. The sockets made next then take the group count from the bitmap.
    int err = genl_register_family(&genl_ctrl);
    if (!err)
        err = register_pernet_subsys(&genl_pernet_ops);
    if (err)
        panic("GENL: Cannot register controller: %d\n", err);
    return 0;
}

// Subsystem initcalls run before the device ones, so built-in drivers can register their families
// from there.
subsys_initcall(genl_start_up);

}  // namespace varnu
