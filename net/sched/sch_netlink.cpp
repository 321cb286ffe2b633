// The qdisc messages of routing netlink: creating a discipline (with an automatic handle, shared
// blocks, options, size table and rate estimator), grafting it under a parent class or at the
// device root, changing, deleting, getting and dumping disciplines, and announcing every change
// to the traffic-control group; with them the per-namespace /proc/net/psched and the start-up
// of the discipline core.
//
// Every handler runs with RTNL held. Creation drops it around a module request and then asks
// its caller to replay the whole request, since the device may have changed meanwhile.
#include <net/af_netlink.h>
#include <net/gen_stats.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/hrtimer.h>
#include <varnu/kmod.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "sch_internal.h"

namespace varnu {

// Types above TCA_MAX are ignored (liberal parsing).
const nla_policy_entry rtm_tca_policy[TCA_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_STRING),        // TCA_KIND
    {},                                    // TCA_OPTIONS
    {},                                    // TCA_STATS
    {},                                    // TCA_XSTATS
    nla_policy_of(NLA_KIND_BINARY, 2),     // TCA_RATE: at most 2 bytes
    {},                                    // TCA_FCNT
    {},                                    // TCA_STATS2
    nla_policy_of(NLA_KIND_NESTED),        // TCA_STAB
    {},                                    // TCA_PAD
    nla_policy_of(NLA_KIND_FLAG),          // TCA_DUMP_INVISIBLE
    nla_policy_of(NLA_KIND_U32),           // TCA_CHAIN
    nla_policy_of(NLA_KIND_U8),            // TCA_HW_OFFLOAD
    nla_policy_of(NLA_KIND_U32),           // TCA_INGRESS_BLOCK
    nla_policy_of(NLA_KIND_U32),           // TCA_EGRESS_BLOCK
};

namespace {

constexpr u32 TC_MSG_MIN_LEN = NLMSG_HEADER_SIZE + sizeof(tcmsg);  // longer than 35 bytes
// Adding 0x10000 comes before the first test in qdisc_alloc_handle, so the first handle tried
// after start-up is 8001:0 and 8000:0 comes up after the counter has wrapped.
constexpr u32 AUTO_HANDLE_FIRST = 0x80000000u;

// The next automatic handle: one counter for the whole system.
u32 autohandle = AUTO_HANDLE_FIRST;

// The length has to be checked before this is used on a request, as it returns a pointer into the
// payload without testing that a tcmsg fits.
tcmsg* tc_header(const nlmsg_header* n) { return static_cast<tcmsg*>(nlmsg_payload(n)); }

// For a request the namespace is that of the sending socket, kept in the control block. The dump
// works on the reply buffer instead and takes the namespace from skb->sk.
net_namespace* request_net(const skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

}  // namespace

// Shared with the class messages: the header check, the attribute table and the device.
int tc_parse_request(skbuff* skb, nlmsg_header* n, nla_header** tca, net_device** devp, nl_ext_ack* extack)
{
    // The check has to come before the subtraction below: the lengths are unsigned, so a 20-byte
    // message would wrap to a huge attribute length. A message of exactly 36 bytes passes with 0
    // bytes of attributes.
    if (n->msg_len < TC_MSG_MIN_LEN) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    const auto* attrs = reinterpret_cast<const nla_header*>(static_cast<u8*>(nlmsg_payload(n)) + sizeof(tcmsg));
    int err = __nla_parse(tca, TCA_MAX, attrs, int(n->msg_len - TC_MSG_MIN_LEN), rtm_tca_policy, 0, extack);
    if (err < 0)
        return err;
    // devp may be null when the caller wants the attributes alone. The device found is held by
    // RTNL and not by a reference, so the pointer must not be used after the lock has been
    // dropped.
    if (devp) {
        *devp = __dev_get_by_index(request_net(skb), tc_header(n)->tcm_ifindex);
        if (!*devp)
            return -ENODEV;
    }
    return 0;
}

// The capability is asked for in the user namespace that owns the network namespace, so the
// administrator of a container can configure its devices without rights outside it.
bool tc_request_capable(const skbuff* skb)
{
    return netlink_ns_capable(skb, request_net(skb)->user_ns, CAP_NET_ADMIN);
}

namespace {

// Built in, or invisible and not asked for.
bool tc_qdisc_hidden(const Qdisc* q, bool dump_invisible)
{
    // q must not be null; callers test that first. Notifications pass false, so an invisible
    // discipline goes unannounced and can be seen in a dump that carries TCA_DUMP_INVISIBLE.
    return (q->flags & QDISC_F_BUILTIN) || ((q->flags & QDISC_F_INVISIBLE) && !dump_invisible);
}

// The running counter the statistics of q are read against: its queue's sleeping discipline's.
const u32* stats_running(Qdisc* q)
{
    SCH_ASSERT_RTNL_AT("include/net/sch_generic", 596);
    // A discipline without a queue, or on a queue that has no sleeping discipline, falls back to
    // its own counter, so the result is not null.
    Qdisc* sleeping = q->dev_queue ? q->dev_queue->qdisc_saved : nullptr;
    return &(sleeping ? sleeping : q)->running;
}

}  // namespace

// Appends one message to skb and returns the total length of the buffer, which is above 0, or -1.
// On failure the partial message is cut off again, so messages written earlier in the same buffer
// stay valid. clid is what gets reported as the parent and may differ from q->parent.
int tc_qdisc_fill(skbuff* skb, Qdisc* q, u32 clid, u32 portid, u32 seq, u16 flags, int event)
{
    cond_resched();
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(tcmsg), flags);
    // With no room even for the header nothing has been appended, so there is nothing to drop and
    // the failure label is not used.
    if (!nlh)
        return -1;
    // The header is zeroed before it is filled, so that the fields not set below reach user space
    // as 0 and not as old buffer contents.
    tcmsg* tcm = tc_header(nlh);
    *tcm = {};
    net_device* dev = qdisc_dev(q);
    tcm->tcm_ifindex = dev ? dev->ifindex : 0;
    tcm->tcm_parent = clid;
    tcm->tcm_handle = q->handle;
    // The count shows sharing: a root placed on several transmit queues holds one reference for
    // each of them and one more for dev->qdisc.
    tcm->tcm_info = u32(refcount_read(&q->refcnt));
    // These are declared here without initialisers because C++ does not let the gotos below jump
    // over an initialisation.
    gnet_dump d;
    const qdisc_size_table* stab;
    u32 qlen;
    if (nla_put_text(skb, TCA_KIND, q->ops->id))
        goto failure;
    if (q->ops->ingress_block_get) {
        // Index 0 stands for no shared block and is left out of the message, which agrees with
        // qdisc_block_indexes_set refusing 0 in a request.
        u32 block = q->ops->ingress_block_get(q);
        if (block && nla_put_word(skb, TCA_INGRESS_BLOCK, block))
            goto failure;
    }
    if (q->ops->egress_block_get) {
        u32 block = q->ops->egress_block_get(q);
        if (block && nla_put_word(skb, TCA_EGRESS_BLOCK, block))
            goto failure;
    }
    if (q->ops->dump && q->ops->dump(q, skb) < 0)
        goto failure;
    if (nla_put_byte(skb, TCA_HW_OFFLOAD, (q->flags & QDISC_F_OFFLOADED) ? 1 : 0))
        goto failure;
    stab = q->stab;
    // The nest carries the table's options and not the table data. A failure inside it needs no
    // closing of the nest, since the whole message is dropped.
    if (stab) {
        nla_header* nest = nla_nest_open(skb, TCA_STAB);
        if (!nest || nla_put(skb, TCA_STAB_BASE, sizeof(stab->szopts), &stab->szopts))
            goto failure;
        nla_nest_close(skb, nest);
    }
    // Statistics are written in the nested TCA_STATS2 form and in the older TCA_STATS and
    // TCA_XSTATS form. Everything copied through d, the discipline's own dump_stats included, has
    // to lie between this call and gnet_stats_finish_copy.
    if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0)
        goto failure;
    if (q->ops->dump_stats && q->ops->dump_stats(q, &d) < 0)
        goto failure;
    // With per-CPU statistics the packets are counted on each CPU and must be summed; otherwise
    // the single queue length is complete.
    qlen = qdisc_is_percpu_stats(q) ? qdisc_qlen_sum(q) : q->q.qlen;
    if (gnet_stats_copy_basic(stats_running(q), &d, q->cpu_bstats, &q->bstats) < 0 ||
        gnet_stats_copy_rate_est(&d, &q->rate_est) < 0 ||
        gnet_stats_copy_queue(&d, q->cpu_qstats, &q->qstats, q->qstats.qlen + qlen) < 0)
        goto failure;
    if (gnet_stats_finish_copy(&d) < 0)
        goto failure;
    nlmsg_finish(skb, nlh);
    return int(skb->len);
failure:
    nlmsg_drop(skb, nlh);
    return -1;
}

// Builds one buffer holding up to two messages, a deletion for old followed by a creation for
// newq, so listeners receive a replacement as a unit. Either may be null. Without a requesting skb
// the port is 0. The callers here ignore the result, so a failed announcement does not undo the
// change.
int tc_qdisc_notify(net_namespace* n, skbuff* oskb, nlmsg_header* n_hdr, u32 clid, Qdisc* old, Qdisc* newq)
{
    u32 portid = oskb ? nl_skb_cb(oskb)->portid : 0;
    skbuff* skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    if (old && !tc_qdisc_hidden(old, false)) {
        if (tc_qdisc_fill(skb, old, clid, portid, n_hdr->msg_seq, 0, RTM_DELQDISC) < 0)
            goto err_out;
    }
    if (newq && !tc_qdisc_hidden(newq, false)) {
        // NLM_F_REPLACE depends on old being given, not on its having been announced: replacing a
        // hidden default still marks the new discipline as a replacement.
        if (tc_qdisc_fill(skb, newq, clid, portid, n_hdr->msg_seq, old ? NLM_F_REPLACE : 0, RTM_NEWQDISC) < 0)
            goto err_out;
    }
    // An empty buffer means that both disciplines were hidden or absent; it falls through to be
    // freed and gives -EINVAL.
    if (skb->len)
        return rtnl_group_send(skb, n, portid, RTGROUP_TC, n_hdr->msg_flags & NLM_F_ECHO);
err_out:
    kfree_skb(skb);
    return -EINVAL;
}

namespace {

void notify_and_destroy(net_namespace* n, skbuff* skb, nlmsg_header* n_hdr, u32 clid, Qdisc* old, Qdisc* newq)
{
    // The announcement must come before the put, because the put may free old while the message is
    // still to be filled from its fields.
    if (newq || old)
        (void)tc_qdisc_notify(n, skb, n_hdr, clid, old, newq);
    qdisc_put(old);
}

// Turns a lockless discipline into one that runs under a lock. Clearing the per-CPU flag along
// with the pointers keeps them in step: tc_qdisc_fill then reads q.qlen and passes null per-CPU
// counters. A discipline without per-CPU statistics just loses the flag.
void qdisc_clear_nolock(Qdisc* sch)
{
    sch->flags &= ~QDISC_F_NOLOCK;
    if (!(sch->flags & QDISC_F_PERCPU_STATS))
        return;
    free_percpu(sch->cpu_bstats);
    free_percpu(sch->cpu_qstats);
    sch->cpu_bstats = nullptr;
    sch->cpu_qstats = nullptr;
    sch->flags &= ~QDISC_F_PERCPU_STATS;
}

}  // namespace

// Puts newq where old was, or removes old when newq is null. On success the caller's reference to
// newq passes to its new place; on an error it stays with the caller, who has to release it. Below
// a parent the class operation makes the swap, while root and ingress are handled here queue by
// queue.
int tc_qdisc_graft(net_device* dev, Qdisc* parent, skbuff* skb, nlmsg_header* n_hdr, u32 classid, Qdisc* newq,
                   Qdisc* old, nl_ext_ack* extack)
{
    net_namespace* n = dev->namespace_;
    if (parent) {
        // This has to happen before the graft, while newq is not yet reached through this parent:
        // a parent that relies on the lock cannot have a child that runs without it.
        if (newq && (newq->flags & QDISC_F_NOLOCK) && !(parent->flags & QDISC_F_NOLOCK))
            qdisc_clear_nolock(newq);
        const Qdisc_class_ops* cops = parent->ops->cl_ops;
        if (!cops || !cops->graft)
            return -EOPNOTSUPP;
        unsigned long cl = cops->find(parent, classid);
        if (!cl) {
            nl_set_err_msg(extack, "Specified class not found");
            return -ENOENT;
        }
        // The class writes the discipline it displaced into old, overriding what the caller
        // passed, so the one announced and released is the one that was really there.
        int err = cops->graft(parent, cl, newq, &old, extack);
        if (err)
            return err;
        notify_and_destroy(n, skb, n_hdr, classid, old, newq);
        return 0;
    }

    // Both sides are examined because a deletion has no newq and a creation comes with no old;
    // either one's flag is enough to choose the ingress queue.
    bool ingress = (newq && (newq->flags & QDISC_F_INGRESS)) || (old && (old->flags & QDISC_F_INGRESS));
    unsigned num_q = dev->num_tx_queues;
    if (ingress) {
        num_q = 1;
        if (!dev->ingress_queue) {
            nl_set_err_msg(extack, "Device does not have an ingress queue");
            return -ENOENT;
        }
    }
    // An interface that is up is stopped before its queues change, so that no transmit runs
    // through a discipline being swapped out. The earlier state is remembered, and an interface
    // that was down stays inactive afterwards.
    bool up = dev->flags & IFACE_UP;
    if (up)
        dev_deactivate(dev);
    tc_root_qopt_offload graft_offload = {0, newq ? newq->handle : 0, ingress};
    qdisc_offload_graft_helper(dev, nullptr, newq, old, TC_SETUP_ROOT_QDISC, &graft_offload, extack);

    // A discipline with an attach operation puts its own children on the queues later, so the loop
    // is left to disciplines that every queue shares, and to removal.
    if (!newq || !newq->ops->attach) {
        for (unsigned i = 0; i < num_q; i++) {
            netdev_tx_queue* dev_queue = ingress ? dev->ingress_queue : &dev->tx_queues[i];
            Qdisc* prev = dev_graft_qdisc(dev_queue, newq);
            // The caller's reference covers queue 0 and each further queue takes its own. With 4
            // transmit queues that is the caller's 1 plus 3 here, and 1 more for dev->qdisc below,
            // 5 in all.
            if (newq && i > 0)
                qdisc_refcount_inc(newq);
            // The ingress queue's previous discipline is the one replaced, even when the
            // request named none: it is announced and released below.
            if (!ingress)
                qdisc_put(prev);
            else
                old = prev;
        }
    }
    if (!ingress) {
        // For a root the discipline to announce is the one in dev->qdisc, whatever the caller
        // passed. The queues' references were dropped in the loop; the put inside this call drops
        // the one held by dev->qdisc.
        old = dev->qdisc;
        notify_and_destroy(n, skb, n_hdr, classid, old, newq);
        if (newq && !newq->ops->attach)
            qdisc_refcount_inc(newq);
        // dev->qdisc is never left null; noop_qdisc stands in after a removal. For a discipline
        // with attach no extra reference was taken, so the caller's becomes the one held here, and
        // attach runs once the root is in place.
        dev->qdisc = newq ? newq : &noop_qdisc;
        if (newq && newq->ops->attach)
            newq->ops->attach(newq);
    } else {
        notify_and_destroy(n, skb, n_hdr, classid, old, newq);
    }
    // Activation comes last, when the queues and dev->qdisc both name the new arrangement.
    if (up)
        dev_activate(dev);
    return 0;
}

namespace {

// Both attributes are optional and handled in turn. If the egress one fails, the ingress index may
// already be stored; creation then discards the whole instance, so nothing is rolled back here.
int qdisc_block_indexes_set(Qdisc* sch, nla_header** tca, nl_ext_ack* extack)
{
    if (tca[TCA_INGRESS_BLOCK]) {
        u32 block_index = nla_read_u32(tca[TCA_INGRESS_BLOCK]);
        if (!block_index) {
            nl_set_err_msg(extack, "Ingress block index cannot be 0");
            return -EINVAL;
        }
        if (!sch->ops->ingress_block_set) {
            nl_set_err_msg(extack, "Ingress block sharing is not supported");
            return -EOPNOTSUPP;
        }
        sch->ops->ingress_block_set(sch, block_index);
    }
    if (tca[TCA_EGRESS_BLOCK]) {
        u32 block_index = nla_read_u32(tca[TCA_EGRESS_BLOCK]);
        if (!block_index) {
            nl_set_err_msg(extack, "Egress block index cannot be 0");
            return -EINVAL;
        }
        if (!sch->ops->egress_block_set) {
            nl_set_err_msg(extack, "Egress block sharing is not supported");
            return -EOPNOTSUPP;
        }
        sch->ops->egress_block_set(sch, block_index);
    }
    return 0;
}

// A free automatic handle of the device, or 0 when every try found one in use.
u32 qdisc_alloc_handle(net_device* dev)
{
    // The majors in use run from 0x8000 to 0xfffe, 0x7fff values, so 0x8000 tries go through all
    // of them at least once.
    for (int i = 0; i < 0x8000; i++) {
        autohandle += 0x10000;
        // Major 0xffff is stepped over because the ingress discipline carries it: after fffe:0 the
        // counter continues with 8000:0.
        if (autohandle == TC_H_MAJ_MASK)
            autohandle = AUTO_HANDLE_FIRST;
        // The counter is shared by all devices, but a handle has to be free just on this one. RTNL
        // keeps two requests from moving the counter at once.
        if (!qdisc_find_by_handle(dev, autohandle))
            return autohandle;
        cond_resched();
    }
    return 0;
}

// Builds a discipline and enters it in the device's handle table without grafting it. Returns it
// with a reference for the caller, or null with the reason in *errp. -EAGAIN means that RTNL was
// dropped, so dev, dev_queue and p may be stale and the caller must look everything up again. The
// instance keeps the module reference that the lookup of ops took; each failure after that lookup
// gives it back.
Qdisc* tc_qdisc_create(net_device* dev, netdev_tx_queue* dev_queue, Qdisc* p, u32 parent, u32 handle,
                       nla_header** tca, int* errp, nl_ext_ack* extack)
{
    nla_header* kind = tca[TCA_KIND];
    Qdisc_ops* ops = qdisc_find_ops_by_kind(kind);
    int err;
    Qdisc* sch;
    qdisc_size_table* stab;
    // The length test and the result of nla_strlcpy together make sure that the name fits with its
    // terminator, so a truncated name is not requested. Kind "tbf" asks for the module sch_tbf.
    if (!ops && kind && nla_payload_len(kind) < 16) {
        char name[16];
        if (nla_strlcpy(name, kind, sizeof(name)) < sizeof(name)) {
            // Loading a module can sleep for long and may itself need RTNL to register. Once the
            // lock has been released, neither way out, -EAGAIN or the -ENOENT below, touches dev,
            // dev_queue or p again.
            rtnl_unlock();
            request_module("sch_%s", name);
            rtnl_lock();
            ops = qdisc_find_ops_by_kind(kind);
            if (ops) {
                // The device may have changed while the lock was dropped: replay.
                module_put(ops->owner);
                *errp = -EAGAIN;
                return nullptr;
            }
        }
    }
    if (!ops) {
        nl_set_err_msg(extack, "Specified qdisc kind is unknown");
        *errp = -ENOENT;
        return nullptr;
    }
    sch = qdisc_alloc_instance(dev_queue, ops, extack);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        *errp = PTR_ERR(sch);
        return nullptr;
    }
    sch->parent = parent;
    // For ingress the caller passes the parent as the handle, and the stored handle becomes
    // ffff:0. Such a discipline takes no automatic handle.
    if (handle == TC_HANDLE_INGRESS) {
        sch->flags |= QDISC_F_INGRESS;
        handle = tc_h_make(TC_HANDLE_INGRESS, 0);
    } else {
        if (handle == 0) {
            handle = qdisc_alloc_handle(dev);
            if (handle == 0) {
                nl_set_err_msg(extack, "Maximum number of qdisc handles was exceeded");
                err = -ENOSPC;
                goto err_out;
            }
        }
        if (dev->num_tx_queues <= 1)
            sch->flags |= QDISC_F_ONE_TXQ;
    }
    sch->handle = handle;

    // This comes before init, which may take its queue limit from tx_queue_len; a length of 0
    // would leave such a discipline unable to hold packets.
    if ((dev->private_flags & DEV_PRIV_NO_QUEUE) && dev->tx_queue_len == 0) {
        dev->tx_queue_len = 1000;
        printk(KERN_INFO "%s: Caught tx_queue_len zero misconfig\n", dev->name);
    }

    // Block indexes are stored before init so that init can already use them. A failure here goes
    // to err_out, past destroy, because init has not run yet.
    err = qdisc_block_indexes_set(sch, tca, extack);
    if (err)
        goto err_out;
    if (ops->init) {
        err = ops->init(sch, tca[TCA_OPTIONS], extack);
        // A failed init also passes through destroy, so a discipline's destroy operation has to
        // cope with an instance that is only partly set up.
        if (err)
            goto err_out_destroy;
    }
    if (tca[TCA_STAB]) {
        stab = qdisc_size_table_get(tca[TCA_STAB], extack);
        if (IS_ERR(stab)) {
            err = PTR_ERR(stab);
            goto err_out_destroy;
        }
        rcu_assign_pointer(sch->stab, stab);
    }
    if (tca[TCA_RATE]) {
        if (sch->flags & QDISC_F_MQ_ROOT) {
            nl_set_err_msg(extack, "Cannot attach rate estimator to a multi-queue root qdisc");
            err = -EOPNOTSUPP;
            goto err_out_destroy;
        }
        const u32* running;
        // sch is not grafted yet, so its queue still names the discipline in place now. As a root,
        // as ingress or below a multi-queue root, sch is going to take that place itself and must
        // be measured by its own counter. Deeper in a tree the queue's present root keeps running
        // it, and that one's counter is right.
        if (sch->parent != TC_HANDLE_ROOT && !(sch->flags & QDISC_F_INGRESS) &&
            (!p || !(p->flags & QDISC_F_MQ_ROOT)))
            running = stats_running(sch);
        else
            running = &sch->running;
        err = gen_new_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, running,
                                nla_payload(tca[TCA_RATE]), nla_payload_len(tca[TCA_RATE]));
        if (err) {
            nl_set_err_msg(extack, "Failed to generate new estimator");
            goto err_out_destroy;
        }
    }
    // Hashing comes last, so lookups by handle cannot find a discipline whose creation failed. The
    // estimator is the last step that can fail, which is why the error paths have none to stop.
    qdisc_hash_add(sch, false);
    return sch;

err_out_destroy:
    // Destroy undoes init; the instance itself is given back below.
    qdisc_put_stab(sch->stab);
    sch->stab = nullptr;
    if (ops->destroy)
        ops->destroy(sch);
err_out:
    // The device reference came with the instance and is returned together with it; a queue may
    // have no device.
    if (dev_queue->dev)
        dev_ref_put(dev_queue->dev);
    qdisc_free_instance(sch);
    module_put(ops->owner);
    *errp = err;
    return nullptr;
}

// Applies options, size table and rate in that order. A later failure does not undo an earlier
// step: options already changed stay changed if the size table is refused.
int qdisc_change(Qdisc* sch, nla_header** tca, nl_ext_ack* extack)
{
    if (tca[TCA_OPTIONS]) {
        if (!sch->ops->change) {
            nl_set_err_msg(extack, "Change operation not supported by specified qdisc");
            return -EINVAL;
        }
        if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
            nl_set_err_msg(extack, "Change of blocks is not supported");
            return -EOPNOTSUPP;
        }
        int err = sch->ops->change(sch, tca[TCA_OPTIONS], extack);
        if (err)
            return err;
    }
    qdisc_size_table* stab = nullptr;
    if (tca[TCA_STAB]) {
        stab = qdisc_size_table_get(tca[TCA_STAB], extack);
        if (IS_ERR(stab))
            return PTR_ERR(stab);
    }
    // A request without TCA_STAB leaves stab null and so removes the present table. The new
    // pointer is published before the old table is released, because packets may be reading
    // through sch->stab meanwhile.
    qdisc_size_table* ostab = sch->stab;
    rcu_assign_pointer(sch->stab, stab);
    qdisc_put_stab(ostab);
    // On a multi-queue root a rate is passed over here, whereas creation refuses it with an error.
    if (tca[TCA_RATE] && !(sch->flags & QDISC_F_MQ_ROOT)) {
        // A rate the estimator refuses leaves the old one running.
        (void)gen_replace_estimator(&sch->bstats, sch->cpu_bstats, &sch->rate_est, nullptr, stats_running(sch),
                                    nla_payload(tca[TCA_RATE]), nla_payload_len(tca[TCA_RATE]));
    }
    return 0;
}

// Whether p lies below q in q's class tree (or the tree is deeper than 8 levels).
int check_loop(Qdisc* q, Qdisc* p, int depth);

// The walker is embedded so that check_loop_fn, which is handed just the qdisc_walker, can get
// back to p and depth through container_of.
struct check_loop_walker {
    qdisc_walker w;
    Qdisc* p;
    int depth;
};

// Runs for each class of q. A nonzero return ends the walk and sets w.stop, which is how a find
// deep in the tree travels up through the nested check_loop calls.
int check_loop_fn(Qdisc* q, unsigned long cl, qdisc_walker* w)
{
    auto* arg = container_of(w, &check_loop_walker::w);
    Qdisc* leaf = q->ops->cl_ops->leaf(q, cl);
    if (leaf) {
        // Depth starts at 0 and grows by one per level, so a leaf met at depth 8 is refused even
        // if it is not p. That also bounds the recursion on the kernel stack.
        if (leaf == arg->p || arg->depth > 7)
            return -ELOOP;
        return check_loop(leaf, arg->p, arg->depth + 1);
    }
    return 0;
}

int check_loop(Qdisc* q, Qdisc* p, int depth)
{
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    // A discipline without classes has nothing below it, so it cannot contain p. The test also
    // lets check_loop_fn use cl_ops unchecked.
    if (!cops)
        return 0;
    check_loop_walker arg = {};
    arg.w.fn = check_loop_fn;
    arg.depth = depth;
    arg.p = p;
    cops->walk(q, &arg.w);
    return arg.w.stop ? -ELOOP : 0;
}

}  // namespace

// Serves both RTM_GETQDISC and RTM_DELQDISC: the two find the discipline in the same way and part
// at the end. Reading needs no capability.
int tc_qdisc_get_or_delete(skbuff* skb, nlmsg_header* n_hdr, nl_ext_ack* extack)
{
    net_namespace* n = request_net(skb);
    if (n_hdr->msg_type != RTM_GETQDISC && !tc_request_capable(skb))
        return -EPERM;
    nla_header* tca[TCA_MAX + 1];
    net_device* dev;
    int err = tc_parse_request(skb, n_hdr, tca, &dev, extack);
    if (err < 0)
        return err;
    tcmsg* tcm = tc_header(n_hdr);
    u32 clid = tcm->tcm_parent;
    Qdisc* q = nullptr;
    Qdisc* p = nullptr;
    if (clid) {
        // Root is tested first because it shares major 0xffff with ingress. After that any parent
        // with this major means the ingress queue. For parent 1:10, p is the discipline 1:0 and q
        // the one attached to its class 1:10.
        if (clid != TC_HANDLE_ROOT) {
            if (tc_h_maj(clid) != tc_h_maj(TC_HANDLE_INGRESS)) {
                p = qdisc_find_by_handle(dev, tc_h_maj(clid));
                if (!p) {
                    nl_set_err_msg(extack, "Failed to find qdisc with specified classid");
                    return -ENOENT;
                }
                q = qdisc_class_leaf(p, clid);
            } else if (dev->ingress_queue) {
                q = dev->ingress_queue->qdisc_saved;
            }
        } else {
            q = dev->qdisc;
        }
        if (!q) {
            nl_set_err_msg(extack, "Cannot find specified qdisc on specified device");
            return -ENOENT;
        }
        // With a parent given the handle is optional, but if present it has to match, so a request
        // based on an outdated view does not hit another discipline.
        if (tcm->tcm_handle && q->handle != tcm->tcm_handle) {
            nl_set_err_msg(extack, "Invalid handle");
            return -EINVAL;
        }
    } else {
        q = qdisc_find_by_handle(dev, tcm->tcm_handle);
        if (!q) {
            nl_set_err_msg(extack, "Failed to find qdisc with specified handle");
            return -ENOENT;
        }
    }
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) {
        nl_set_err_msg(extack, "Invalid qdisc name");
        return -EINVAL;
    }
    if (n_hdr->msg_type == RTM_DELQDISC) {
        // A handle alone is enough to read a discipline, but a deletion is a graft of nothing and
        // needs to know the place to empty.
        if (!clid) {
            nl_set_err_msg(extack, "Classid cannot be zero");
            return -EINVAL;
        }
        // Handle 0 marks a default discipline that was not set up by request; tc_qdisc_modify
        // likewise treats it as absent.
        if (q->handle == 0) {
            nl_set_err_msg(extack, "Cannot delete qdisc with handle of zero");
            return -ENOENT;
        }
        return tc_qdisc_graft(dev, p, skb, n_hdr, clid, nullptr, q, extack);
    }
    (void)tc_qdisc_notify(n, skb, n_hdr, clid, nullptr, q);
    return 0;
}

// A request ends in one of three ways: the discipline found is changed in place, an existing one
// is grafted to a further place, or a new one is created and grafted. The parent, the handle and
// the netlink flags decide which.
int tc_qdisc_modify(skbuff* skb, nlmsg_header* n_hdr, nl_ext_ack* extack)
{
    if (!tc_request_capable(skb))
        return -EPERM;
    net_namespace* n = request_net(skb);
    nla_header* tca[TCA_MAX + 1];
    net_device* dev;
    tcmsg* tcm;
    u32 clid;
    Qdisc *q, *p;
    int err;
// Starting over repeats the parsing and the device lookup as well, since dev, p and q from the
// first pass may be gone after RTNL was dropped. The module is loaded by then, so creation
// normally gets further.
replay:
    err = tc_parse_request(skb, n_hdr, tca, &dev, extack);
    if (err < 0)
        return err;
    tcm = tc_header(n_hdr);
    clid = tcm->tcm_parent;
    q = p = nullptr;
    if (clid) {
        if (clid != TC_HANDLE_ROOT) {
            if (clid != TC_HANDLE_INGRESS) {
                p = qdisc_find_by_handle(dev, tc_h_maj(clid));
                if (!p) {
                    nl_set_err_msg(extack, "Failed to find specified qdisc");
                    return -ENOENT;
                }
                q = qdisc_class_leaf(p, clid);
            } else {
                // The ingress queue is made on demand. If that fails, q stays null and the
                // creation path reports the missing queue.
                netdev_tx_queue* ingress = dev_ingress_queue_make(dev);
                q = ingress ? ingress->qdisc_saved : nullptr;
            }
        } else {
            q = dev->qdisc;
        }
        // A default discipline counts as none.
        if (q && q->handle == 0)
            q = nullptr;
        // If the discipline in place has exactly the handle asked for, this block is skipped and
        // the request is a change of it.
        if (!q || !tcm->tcm_handle || q->handle != tcm->tcm_handle) {
            if (tcm->tcm_handle) {
                if (q && !(n_hdr->msg_flags & NLM_F_REPLACE)) {
                    nl_set_err_msg(extack, "NLM_F_REPLACE needed to override");
                    return -EEXIST;
                }
                // A discipline's handle has minor 0: 1:0 is accepted, while 1:10 would name a
                // class.
                if (tc_h_min(tcm->tcm_handle)) {
                    nl_set_err_msg(extack, "Invalid minor handle");
                    return -EINVAL;
                }
                q = qdisc_find_by_handle(dev, tcm->tcm_handle);
                if (!q)
                    goto create_n_graft;
                if (n_hdr->msg_flags & NLM_F_EXCL) {
                    nl_set_err_msg(extack, "Exclusivity flag on, cannot override");
                    return -EEXIST;
                }
                if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) {
                    nl_set_err_msg(extack, "Invalid qdisc name");
                    return -EINVAL;
                }
                // Putting q below p when p already lies below q would close a circle, and a packet
                // handed down the tree would never reach an end.
                if (q == p || (p && check_loop(q, p, 0))) {
                    nl_set_err_msg(extack, "Qdisc parent/child loop detected");
                    return -ELOOP;
                }
                // The discipline keeps its present place, so the new one needs a reference of its
                // own; the graft takes it over, or the failure path below drops it.
                qdisc_refcount_inc(q);
                goto graft;
            }
            if (!q)
                goto create_n_graft;
            // No handle was given and the place is taken. Create with replace builds a new
            // discipline if the kind differs or exclusivity is set; otherwise the present one is
            // changed. With fq in place, a request for tbf replaces it and one for fq modifies it.
            if ((n_hdr->msg_flags & NLM_F_CREATE) && (n_hdr->msg_flags & NLM_F_REPLACE) &&
                ((n_hdr->msg_flags & NLM_F_EXCL) || (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id))))
                goto create_n_graft;
        }
    } else {
        if (!tcm->tcm_handle) {
            nl_set_err_msg(extack, "Handle cannot be zero");
            return -EINVAL;
        }
        // Without a parent there is no place to graft to, so this path can change an existing
        // discipline but not create one, even with NLM_F_CREATE.
        q = qdisc_find_by_handle(dev, tcm->tcm_handle);
    }

    // Change q.
    if (!q) {
        nl_set_err_msg(extack, "Specified qdisc not found");
        return -ENOENT;
    }
    if (n_hdr->msg_flags & NLM_F_EXCL) {
        nl_set_err_msg(extack, "Exclusivity flag on, cannot modify");
        return -EEXIST;
    }
    if (tca[TCA_KIND] && nla_strcmp(tca[TCA_KIND], q->ops->id)) {
        nl_set_err_msg(extack, "Invalid qdisc name");
        return -EINVAL;
    }
    err = qdisc_change(q, tca, extack);
    if (err == 0)
        (void)tc_qdisc_notify(n, skb, n_hdr, clid, nullptr, q);
    return err;

create_n_graft:
    if (!(n_hdr->msg_flags & NLM_F_CREATE)) {
        nl_set_err_msg(extack, "Qdisc not found. To create specify NLM_F_CREATE flag");
        return -ENOENT;
    }
    if (clid == TC_HANDLE_INGRESS) {
        if (!dev->ingress_queue) {
            nl_set_err_msg(extack, "Cannot find ingress queue for specified device");
            return -ENOENT;
        }
        // The parent is passed as the handle too, which is what makes tc_qdisc_create treat the
        // discipline as ingress, whatever handle the request carried.
        q = tc_qdisc_create(dev, dev->ingress_queue, p, tcm->tcm_parent, tcm->tcm_parent, tca, &err, extack);
    } else {
        netdev_tx_queue* dev_queue;
        // A parent with select_queue chooses the queue belonging to the class; below other parents
        // the child shares the parent's queue, and a root starts from queue 0.
        if (p && p->ops->cl_ops && p->ops->cl_ops->select_queue)
            dev_queue = p->ops->cl_ops->select_queue(p, tcm);
        else if (p)
            dev_queue = p->dev_queue;
        else
            dev_queue = &dev->tx_queues[0];
        if (!dev_queue) {
            // The parent names no queue of the device for that class.
            nl_set_err_msg(extack, "Specified class not found");
            return -ENOENT;
        }
        q = tc_qdisc_create(dev, dev_queue, p, tcm->tcm_parent, tcm->tcm_handle, tca, &err, extack);
    }
    if (!q) {
        if (err == -EAGAIN)
            goto replay;
        return err;
    }

graft:
    // old is null because this handler did not settle what is displaced; the graft finds that out
    // itself.
    err = tc_qdisc_graft(dev, p, skb, n_hdr, clid, q, nullptr, extack);
    if (err) {
        // The reference is still ours after a failed graft. Putting it gives up a newly created
        // discipline, or just the extra reference taken on an existing one.
        qdisc_put(q);
        return err;
    }
    return 0;
}

namespace {

// Fills one tree's disciplines from position *q_idx_p on; -1 when the buffer is full.
int tc_dump_qdisc_root(Qdisc* root, skbuff* skb, nl_callback* cb, int* q_idx_p, int s_q_idx, bool recur,
                       bool dump_invisible)
{
    // q_idx counts positions within the device and s_q_idx is where the previous buffer ended.
    // Hidden disciplines are counted too, so skipping stays in step. With s_q_idx 3 the root and
    // two table entries are passed over and the next entry is written.
    int q_idx = *q_idx_p;
    int ret = 0;
    net_device* dev;
    if (!root)
        return 0;
    Qdisc* q = root;
    if (q_idx < s_q_idx) {
        q_idx++;
    } else {
        if (!tc_qdisc_hidden(q, dump_invisible) &&
            tc_qdisc_fill(skb, q, q->parent, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI,
                          RTM_NEWQDISC) <= 0)
            goto done;
        q_idx++;
    }
    // The table holds the root's descendants and the defaults of the queues below an mq.
    dev = qdisc_dev(root);
    // The table covers the whole device, so the ingress call passes recur as false to avoid
    // listing it twice. A built-in root may have no device and then has no table to walk.
    if (!recur || !dev)
        goto out;
    for (unsigned b = 0; b < QDISC_HASH_BUCKETS; b++) {
        for (Qdisc* c : hlist_entries(&dev->qdisc_by_handle[b], &Qdisc::hash)) {
            if (q_idx < s_q_idx) {
                q_idx++;
                continue;
            }
            if (!tc_qdisc_hidden(c, dump_invisible) &&
                tc_qdisc_fill(skb, c, c->parent, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI,
                              RTM_NEWQDISC) <= 0)
                goto done;
            q_idx++;
        }
    }
out:
    *q_idx_p = q_idx;
    return ret;
done:
    ret = -1;
    goto out;
}

}  // namespace

// Called repeatedly until a pass adds nothing. cb->args carries the position between calls: the
// device index in args[0] and the discipline's position within that device in args[1].
int tc_qdisc_dump(skbuff* skb, nl_callback* cb)
{
    SCH_ASSERT_RTNL_AT("net/sched/sch_api", 1748);
    net_namespace* n = sock_net(skb->sk);
    const nlmsg_header* nlh = cb->nlh;
    nla_header* tca[TCA_MAX + 1];
    if (nlh->msg_len < TC_MSG_MIN_LEN) {
        nl_set_err_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    const auto* attrs = reinterpret_cast<const nla_header*>(static_cast<u8*>(nlmsg_payload(nlh)) + sizeof(tcmsg));
    int err = __nla_parse(tca, TCA_MAX, attrs, int(nlh->msg_len - TC_MSG_MIN_LEN), rtm_tca_policy, 0, cb->extack);
    if (err < 0)
        return err;
    bool dump_invisible = tca[TCA_DUMP_INVISIBLE] != nullptr;
    int s_idx = int(cb->args[0]);
    int s_q_idx = int(cb->args[1]);
    int idx = 0;
    int q_idx = 0;
    for (net_device* dev : list_entries(&n->dev_base_head, &net_device::namespace_link)) {
        if (idx < s_idx) {
            idx++;
            continue;
        }
        // The saved position belongs to the device where the last buffer ended; later devices
        // start from their first discipline.
        if (idx > s_idx)
            s_q_idx = 0;
        q_idx = 0;
        if (tc_dump_qdisc_root(dev->qdisc, skb, cb, &q_idx, s_q_idx, true, dump_invisible) < 0)
            break;
        if (dev->ingress_queue &&
            tc_dump_qdisc_root(dev->ingress_queue->qdisc_saved, skb, cb, &q_idx, s_q_idx, false,
                               dump_invisible) < 0)
            break;
        idx++;
    }
    // After a break idx and q_idx point at the entry that did not fit, so it is tried again.
    // Stopping at the fifth discipline of the third device stores 2 and 4. After a full pass idx
    // equals the number of devices, and the next call skips them all and returns 0.
    cb->args[0] = idx;
    cb->args[1] = q_idx;
    return int(skb->len);
}

// ---- /proc/net/psched ----

namespace {

int psched_show(seq_file* seq, void*)
{
    // A resolution of 0 is read as 1 to keep the division below defined. The last word is the
    // number of timer steps in a second: 1 ns gives 3b9aca00, and 4000000 ns gives 250, printed as
    // 000000fa.
    u32 res = hrtimer_resolution ? hrtimer_resolution : 1;
    seq_printf(seq, "%08x %08x %08x %08x\n", 1000u, 64u, 1000000u, u32(1000000000u / res));
    return 0;
}

int psched_net_init(net_namespace* n)
{
    // A namespace without a proc directory counts as success, so that it can still be created; the
    // exit handler makes the same test.
    if (!n->proc_net)
        return 0;
    return proc_create_net_single("psched", 0444, n->proc_net, psched_show, nullptr) ? 0 : -ENOMEM;
}

void psched_net_exit(net_namespace* n)
{
    if (n->proc_net)
        remove_proc_entry("psched", n->proc_net);
}

pernet_ops psched_net_ops = {
    .init = psched_net_init,
    .exit = psched_net_exit,
};

}  // namespace

int pktsched_net_start()
{
    // Registration runs init for the namespaces that already exist and for each one created later,
    // so every namespace gets its own entry.
    return register_pernet_subsys(&psched_net_ops);
}

void tc_msg_handlers_register()
{
    // Family 0 makes these the handlers for requests of any family without its own. The two get
    // messages also have a dump function, used when the request asks for a listing; the others
    // pass null there.
    rtnl_register_msg_handler(0, RTM_NEWQDISC, tc_qdisc_modify, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_DELQDISC, tc_qdisc_get_or_delete, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_GETQDISC, tc_qdisc_get_or_delete, tc_qdisc_dump, 0);
    rtnl_register_msg_handler(0, RTM_NEWTCLASS, tc_class_control, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_DELTCLASS, tc_class_control, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_GETTCLASS, tc_class_control, tc_class_dump, 0);
}

}  // namespace varnu
