// The class messages of routing netlink: create, change, delete, get and dump the classes of
// classful disciplines through their class operations, announcing each change to the
// traffic-control group. The built-in classful kinds (mq, fq_codel) have read-only classes, so
// creating, changing and deleting end in EOPNOTSUPP; the handlers are general.
//
// Every handler and the dump run with RTNL held.
#include <net/af_netlink.h>
#include <net/gen_stats.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>

#include "sch_internal.h"

namespace varnu {

// Appends one class message to skb and returns the buffer's new length. When something does not
// fit, the part already written is taken back and the result is -1, so no half-written class stays
// in the buffer.
int tc_class_fill(skbuff* skb, Qdisc* q, unsigned long cl, u32 portid, u32 seq, u16 flags, int event)
{
    const Qdisc_class_ops* cl_ops = q->ops->cl_ops;
    // A large dump comes through here for many classes in a row, so each message is a point where
    // the task can yield.
    cond_resched();
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        return -1;
    auto* tcm = static_cast<tcmsg*>(nlmsg_payload(nlh));
    *tcm = {};
    net_device* dev = qdisc_dev(q);
    tcm->tcm_ifindex = dev ? dev->ifindex : 0;
    // Both ids start as the discipline's handle; the kind's dump may refine them, as fq_codel does
    // by adding the flow number to tcm_handle.
    tcm->tcm_parent = q->handle;
    tcm->tcm_handle = q->handle;
    tcm->tcm_info = 0;
    gnet_dump d;
    if (nla_put_text(skb, TCA_KIND, q->ops->id))
        goto failure;
    if (cl_ops->dump && cl_ops->dump(q, cl, skb, tcm) < 0)
        goto failure;
    if (gnet_stats_start_copy_compat(skb, TCA_STATS2, TCA_STATS, TCA_XSTATS, nullptr, &d, TCA_PAD) < 0)
        goto failure;
    if (cl_ops->dump_stats && cl_ops->dump_stats(q, cl, &d) < 0)
        goto failure;
    if (gnet_stats_finish_copy(&d) < 0)
        goto failure;
    nlmsg_finish(skb, nlh);
    return int(skb->len);
failure:
    nlmsg_drop(skb, nlh);
    return -1;
}

namespace {

// One class message in a buffer of its own, for a notification; null with the error in *err.
skbuff* class_msg_build(skbuff* oskb, nlmsg_header* n_hdr, Qdisc* q, unsigned long cl, int event, int* err)
{
    u32 portid = oskb ? nl_skb_cb(oskb)->portid : 0;
    skbuff* skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!skb) {
        *err = -ENOBUFS;
        return nullptr;
    }
    if (tc_class_fill(skb, q, cl, portid, n_hdr->msg_seq, 0, event) < 0) {
        kfree_skb(skb);
        *err = -EINVAL;
        return nullptr;
    }
    return skb;
}

int class_msg_send(net_namespace* n, skbuff* skb, skbuff* oskb, nlmsg_header* n_hdr)
{
    u32 portid = oskb ? nl_skb_cb(oskb)->portid : 0;
    int err = rtnl_group_send(skb, n, portid, RTGROUP_TC, n_hdr->msg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

// The message is built before the class is deleted, because afterwards there is nothing left to
// describe. A failed build therefore leaves the class in place, and a refused delete throws the
// finished message away unsent.
int tc_class_delete(net_namespace* n, skbuff* oskb, nlmsg_header* n_hdr, Qdisc* q, unsigned long cl)
{
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops->del)
        return -EOPNOTSUPP;
    int err;
    skbuff* skb = class_msg_build(oskb, n_hdr, q, cl, RTM_DELTCLASS, &err);
    if (!skb)
        return err;
    err = cops->del(q, cl);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    return class_msg_send(n, skb, oskb, n_hdr);
}

}  // namespace

int tc_class_notify(net_namespace* n, skbuff* oskb, nlmsg_header* n_hdr, Qdisc* q, unsigned long cl)
{
    int err;
    skbuff* skb = class_msg_build(oskb, n_hdr, q, cl, RTM_NEWTCLASS, &err);
    // err is set only when the build returned null, the one case in which it is read.
    return skb ? class_msg_send(n, skb, oskb, n_hdr) : err;
}

// Resolves the request's ids to a discipline and a class, then dispatches: get and delete need an
// existing class, while new changes one or, with NLM_F_CREATE, makes it. Only get works without
// the capability.
int tc_class_control(skbuff* skb, nlmsg_header* n_hdr, nl_ext_ack* extack)
{
    if (n_hdr->msg_type != RTM_GETTCLASS && !tc_request_capable(skb))
        return -EPERM;
    nla_header* tca[TCA_MAX + 1];
    net_device* dev;
    int err = tc_parse_request(skb, n_hdr, tca, &dev, extack);
    if (err < 0)
        return err;
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    auto* tcm = static_cast<tcmsg*>(nlmsg_payload(n_hdr));
    u32 portid = tcm->tcm_parent;
    u32 clid = tcm->tcm_handle;
    u32 qid = tc_h_maj(clid);
    // The discipline comes from the majors of the parent and class ids, which must agree when both
    // are given; with neither, it is the device's root discipline. Parent 1:0 with class 2:5 is
    // refused, while parent 0:3 with class 1:5 becomes 1:3. A parent of 0 stays 0.
    if (portid != TC_HANDLE_ROOT) {
        u32 qid1 = tc_h_maj(portid);
        if (qid && qid1) {
            if (qid != qid1)
                return -EINVAL;
        } else if (qid1) {
            qid = qid1;
        } else if (qid == 0) {
            qid = dev->qdisc->handle;
        }
        if (portid)
            portid = tc_h_make(qid, portid);
    } else if (qid == 0) {
        qid = dev->qdisc->handle;
    }

    Qdisc* q = qdisc_find_by_handle(dev, qid);
    if (!q)
        return -ENOENT;
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops)
        return -EINVAL;
    // A class id of 0 names the discipline itself when the parent is the root; otherwise it stays
    // 0 and counts as not found without a lookup. A nonzero id takes the resolved major, so 0:5
    // under 1:0 becomes 1:5.
    if (clid == 0) {
        if (portid == TC_HANDLE_ROOT)
            clid = qid;
    } else {
        clid = tc_h_make(qid, clid);
    }
    unsigned long cl = clid ? cops->find(q, clid) : 0;
    if (cl == 0) {
        if (n_hdr->msg_type != RTM_NEWTCLASS || !(n_hdr->msg_flags & NLM_F_CREATE))
            return -ENOENT;
    } else {
        switch (n_hdr->msg_type) {
        case RTM_NEWTCLASS:
            if (n_hdr->msg_flags & NLM_F_EXCL)
                return -EEXIST;
            break;
        case RTM_DELTCLASS:
            // Unbinding the filters of the class follows the delete, whatever its outcome;
            // no classifier kind is built, so no filter is bound to any class.
            return tc_class_delete(n, skb, n_hdr, q, cl);
        case RTM_GETTCLASS:
            return tc_class_notify(n, skb, n_hdr, q, cl);
        default:
            return -EINVAL;
        }
    }
    if (tca[TCA_INGRESS_BLOCK] || tca[TCA_EGRESS_BLOCK]) {
        nl_set_err_msg(extack, "Shared blocks are not supported for classes");
        return -EOPNOTSUPP;
    }
    // change receives the existing class, or 0 to create one, and may store a different class
    // here; the notification describes whichever it leaves.
    unsigned long new_cl = cl;
    if (!cops->change)
        return -EOPNOTSUPP;
    err = cops->change(q, clid, portid, tca, &new_cl, extack);
    if (err == 0)
        (void)tc_class_notify(n, skb, n_hdr, q, new_cl);
    return err;
}

namespace {

// The walker is embedded so that class_dump_one, handed only the qdisc_walker, can get back to the
// buffer and dump state around it.
struct class_dump_walker {
    qdisc_walker w;
    skbuff* skb;
    nl_callback* cb;
};

int class_dump_one(Qdisc* q, unsigned long cl, qdisc_walker* arg)
{
    auto* a = container_of(arg, &class_dump_walker::w);
    return tc_class_fill(a->skb, q, cl, nl_skb_cb(a->cb->skb)->portid, a->cb->nlh->msg_seq, NLM_F_MULTI,
                         RTM_NEWTCLASS);
}

// The classes of one discipline from the saved class position on; -1 when the buffer is full.
int dump_qdisc_classes(Qdisc* q, skbuff* skb, const tcmsg* tcm, nl_callback* cb, int* t_p, int s_t)
{
    // Skipped disciplines are counted too, so that a saved position means the same discipline on
    // the next call while the tree is unchanged.
    if ((q->flags & (QDISC_F_BUILTIN | QDISC_F_INVISIBLE)) || *t_p < s_t || !q->ops->cl_ops ||
        (tcm->tcm_parent && tc_h_maj(tcm->tcm_parent) != q->handle)) {
        (*t_p)++;
        return 0;
    }
    // The saved class position belongs to discipline s_t only; later ones start from their first
    // class.
    if (*t_p > s_t)
        cb->args[1] = 0;
    class_dump_walker arg = {};
    arg.w.fn = class_dump_one;
    arg.skb = skb;
    arg.cb = cb;
    arg.w.skip = int(cb->args[1]);
    q->ops->cl_ops->walk(q, &arg.w);
    // fq_codel's walk leaves count at the class that did not fit. If position 57 failed, 57 is
    // saved and, as *t_p is not advanced, the next call resumes there.
    cb->args[1] = arg.w.count;
    if (arg.w.stop)
        return -1;
    (*t_p)++;
    return 0;
}

int dump_tree_classes(Qdisc* root, skbuff* skb, const tcmsg* tcm, nl_callback* cb, int* t_p, int s_t, bool recur)
{
    if (!root)
        return 0;
    if (dump_qdisc_classes(root, skb, tcm, cb, t_p, s_t) < 0)
        return -1;
    net_device* dev = qdisc_dev(root);
    // The ingress call passes recur as false, since the device's handle table was already covered
    // by the call for the root discipline.
    if (!recur || !dev)
        return 0;
    if (tcm->tcm_parent) {
        Qdisc* q = qdisc_find_in_root(root, tc_h_maj(tcm->tcm_parent));
        if (q && q != root && dump_qdisc_classes(q, skb, tcm, cb, t_p, s_t) < 0)
            return -1;
        return 0;
    }
    for (unsigned b = 0; b < QDISC_HASH_BUCKETS; b++)
        for (Qdisc* q : hlist_entries(&dev->qdisc_by_handle[b], &Qdisc::hash))
            if (dump_qdisc_classes(q, skb, tcm, cb, t_p, s_t) < 0)
                return -1;
    return 0;
}

}  // namespace

int tc_class_dump(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    if (nlmsg_payload_len(nlh) < int(sizeof(tcmsg)))
        return 0;
    const auto* tcm = static_cast<const tcmsg*>(nlmsg_payload(nlh));
    net_namespace* n = sock_net(skb->sk);
    net_device* dev = dev_get_by_index(n, tcm->tcm_ifindex);
    if (!dev)
        return 0;
    // args[0] keeps the discipline position between calls and args[1] the class position. t runs
    // on from the egress tree into the ingress one, which is entered only when the first was
    // dumped completely.
    int s_t = int(cb->args[0]);
    int t = 0;
    if (dump_tree_classes(dev->qdisc, skb, tcm, cb, &t, s_t, true) == 0 && dev->ingress_queue)
        (void)dump_tree_classes(dev->ingress_queue->qdisc_saved, skb, tcm, cb, &t, s_t, false);
    cb->args[0] = t;
    dev_ref_put(dev);
    return int(skb->len);
}

}  // namespace varnu
