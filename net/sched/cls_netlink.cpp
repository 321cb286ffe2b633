// The filter and chain messages of routing netlink: creating, replacing, deleting, getting and
// dumping filters (types 44 to 46) and chains with their templates (100 to 102), and the
// announcements of every change to the traffic-control group.
//
// Filter requests start without RTNL and take it after the kind name is known, unless the
// discipline and the kind both allow unlocked requests; the mutex-held flag goes down to every
// kind operation and release. A pass that ends in -EAGAIN (a kind's module was loaded, an
// instance is being destroyed, the chain is being flushed) is replayed with RTNL taken. Chain
// requests and every dump run under RTNL.
//
// A request holds, while it runs, a discipline reference (unless the block was named by
// index), a block reference, a chain reference and an instance reference, released in reverse
// on every exit.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/pkt_cls.h>
#include <net/pkt_sched.h>
#include <net/rtnetlink.h>
#include <net/sch_generic.h>
#include <net/sock.h>
#include <uapi/varnu/pkt_cls.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mutex.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "sch_internal.h"

namespace varnu {

namespace {

// Smallest length a request may declare. tc_attrs_len subtracts it from the declared length, so a
// message must be checked against it before its attributes are touched; tc_parse and tc_dump_start
// both do so.
constexpr u32 TC_MSG_MIN_LEN = NLMSG_HEADER_SIZE + sizeof(tcmsg);
// Notification buffers start at this size; a message that does not fit (a kind whose dump is
// large) is built again in a buffer twice as large, up to the largest a message can need, so
// that a change that succeeded is always announced.
constexpr u32 TC_NOTIFY_SIZE = NLMSG_STD_SIZE;
// The build loop tries sizes up to and including this one, so the largest buffer allocated never
// exceeds 131072 bytes and the doubling of a u32 cannot overflow.
constexpr u32 TC_NOTIFY_SIZE_MAX = 128u * 1024;
// The probe of an automatic priority, and the priority of the first instance of a chain.
constexpr u32 TC_PRIO_PROBE = 0x80000000u;
constexpr u32 TC_PRIO_FIRST = 0xC0000000u;

tcmsg* tc_header(const nlmsg_header* n) { return static_cast<tcmsg*>(nlmsg_payload(n)); }
net_namespace* request_net(const skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }
// A null skb stands for an announcement that answers no request and gives port 0; the creation of
// a chain is announced this way. request_net has no such case and needs a real request.
u32 request_portid(const skbuff* skb) { return skb ? nl_skb_cb(skb)->portid : 0; }

const nla_header* tc_attrs(const nlmsg_header* n)
{
    return reinterpret_cast<const nla_header*>(static_cast<const u8*>(nlmsg_payload(n)) + sizeof(tcmsg));
}
// Valid after the minimum-length check and not before: for a shorter message the unsigned
// subtraction wraps and the attribute length comes out negative.
int tc_attrs_len(const nlmsg_header* n) { return int(n->msg_len - TC_MSG_MIN_LEN); }

int tc_parse(const nlmsg_header* n, nla_header** tca, const nla_policy_entry* policy, nl_ext_ack* extack)
{
    if (n->msg_len < TC_MSG_MIN_LEN) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    return __nla_parse(tca, TCA_MAX, tc_attrs(n), tc_attrs_len(n), policy, NLV_LIBERAL, extack);
}

// A missing attribute means chain 0, so a request without one and a request that names chain 0
// address the same chain. The dumps test the attribute itself instead, because there its absence
// means every chain.
u32 chain_index_of(nla_header** tca) { return tca[TCA_CHAIN] ? nla_read_u32(tca[TCA_CHAIN]) : 0; }

bool chain_index_valid(u32 index, nla_header** tca, nl_ext_ack* extack)
{
    // An index above the limit can only have come from the attribute, since a missing one reads as
    // 0. The attribute pointer handed to the error report is therefore not null here.
    if (index > TC_CHAIN_INDEX_MAX) {
        nl_set_err_msg_attr(extack, tca[TCA_CHAIN], "Specified chain index exceeds upper limit");
        return false;
    }
    return true;
}

// A kind without a put keeps no reference per lookup.
void filter_put(tcf_proto* tp, void* fh)
{
    if (tp->ops->put)
        tp->ops->put(tp, fh);
}

void qdisc_release(Qdisc* q, bool rtnl_held)
{
    // The flag must tell the truth about the caller: qdisc_put is for callers that hold RTNL, and
    // the other variant is for those that do not.
    if (rtnl_held)
        qdisc_put(q);
    else
        qdisc_put_unlocked(q);
}

// Builds one message, growing the buffer while the fill does not fit. Null with *err set.
template <typename Fill>
skbuff* tc_msg_build(Fill fill, int* err)
{
    // The fill runs from scratch on a fresh buffer in each round, so it must have no effects
    // beyond the skb it is given. Every result of zero or less counts as "too small"; a fill that
    // fails for another reason is retried at each size and ends as -EINVAL. Running out of memory
    // gives -ENOBUFS instead, and the delete request tells the two apart.
    for (u32 size = TC_NOTIFY_SIZE; size <= TC_NOTIFY_SIZE_MAX; size *= 2) {
        skbuff* skb = alloc_skb(size, GFP_KERNEL);
        if (!skb) {
            *err = -ENOBUFS;
            return nullptr;
        }
        if (fill(skb) > 0)
            return skb;
        kfree_skb(skb);
    }
    *err = -EINVAL;
    return nullptr;
}

// Takes over the skb on every path, so callers must not touch or free it afterwards. Positive
// results of the send functions are folded into 0, which leaves callers with zero or a negative
// error. The group send passes on whether the requester asked for an echo of its own change.
int tc_msg_send(skbuff* skb, net_namespace* net, u32 portid, bool unicast, u16 flags)
{
    // A namespace whose routing socket is not made yet (or is gone) has nobody to tell: chains
    // come and go with blocks at any time, not only in answer to a request.
    if (!rtnl_socket_of(net)) {
        kfree_skb(skb);
        return 0;
    }
    const int err = unicast ? rtnl_unicast(skb, net, portid)
                            : rtnl_group_send(skb, net, portid, RTGROUP_TC, (flags & NLM_F_ECHO) != 0);
    return err > 0 ? 0 : err;
}

// ---- addressing ----

int tcf_request_find_qdisc(net_namespace* net, Qdisc** q, u32* parent, int ifindex, bool rtnl_held,
                           nl_ext_ack* extack)
{
    // Looks up device and discipline under RCU, so it works with or without RTNL. On success *q
    // carries a reference, except for a builtin discipline, which is not counted. On failure
    // nothing is left held, so the caller can return at once.
    int err = 0;
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(net, ifindex);
    if (!dev) {
        rcu_read_unlock();
        return -ENODEV;
    }
    // A request without a parent means the root discipline of the device. Its handle is written
    // back through parent, so that later steps and the announcements name the real parent and not
    // zero.
    if (!*parent) {
        *q = rcu_dereference(dev->qdisc);
        *parent = (*q)->handle;
    } else {
        *q = qdisc_find_by_handle_rcu(dev, tc_h_maj(*parent));
        if (!*q) {
            rcu_read_unlock();
            nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
            return -EINVAL;
        }
    }
    // A discipline whose last reference is gone is on its way out: not a parent any more.
    if (!((*q)->flags & QDISC_F_BUILTIN) && !refcount_inc_not_zero(&(*q)->refcnt)) {
        rcu_read_unlock();
        *q = nullptr;
        nl_set_err_msg(extack, "Parent Qdisc doesn't exists");
        return -EINVAL;
    }
    // From here the reference keeps the discipline alive, not the read section. That is why the
    // error found below is carried in err and the release happens after rcu_read_unlock.
    const Qdisc_class_ops* cops = (*q)->ops->cl_ops;
    if (!cops) {
        nl_set_err_msg(extack, "Qdisc not classful");
        err = -EINVAL;
    } else if (!cops->tcf_block) {
        nl_set_err_msg(extack, "Class doesn't support blocks");
        err = -EOPNOTSUPP;
    }
    rcu_read_unlock();
    if (err) {
        // rtnl_held picks the matching way to drop the reference. Clearing *q afterwards keeps
        // tcf_block_request_release from dropping it a second time.
        qdisc_release(*q, rtnl_held);
        *q = nullptr;
    }
    return err;
}

int tcf_request_find_class(Qdisc* q, u32 parent, unsigned long* cl, nl_ext_ack* extack)
{
    *cl = q->ops->cl_ops->find(q, parent);
    // Zero is what find gives for an unknown class. It is also the value of cl when no class was
    // asked for, so this must be an error and not be passed on.
    if (*cl == 0) {
        nl_set_err_msg(extack, "Specified class doesn't exist");
        return -ENOENT;
    }
    return 0;
}

tcf_block* tcf_request_find_block(net_namespace* net, Qdisc* q, unsigned long cl, int ifindex, u32 block_index,
                                  nl_ext_ack* extack)
{
    // With this special interface index the message names no device, and the caller passes
    // tcm_parent as the block index. q is null in that case and must not be used. The lookup by
    // index returns a block that already carries the reference the request later drops.
    if (u32(ifindex) == TC_IFINDEX_BLOCK) {
        tcf_block* block = tcf_block_lookup_index(net, block_index);
        if (!block) {
            nl_set_err_msg(extack, "Block of given index was not found");
            return ERR_PTR<tcf_block>(-EINVAL);
        }
        return block;
    }
    tcf_block* block = q->ops->cl_ops->tcf_block(q, cl, extack);
    if (!block)
        return ERR_PTR<tcf_block>(-EINVAL);
    // A shared block serves more than one place, so a change addressed through one class would
    // also alter what the others see. Such a block has to be addressed by its index.
    if (tcf_block_shared(block)) {
        nl_set_err_msg(extack,
                       "This filter block is shared. Please use the block index to manipulate the filters");
        return ERR_PTR<tcf_block>(-EOPNOTSUPP);
    }
    // The discipline's own block comes without a reference for the caller. Taking one here makes
    // both ways of finding a block end alike, so that the release need not know which was used.
    refcount_inc(&block->refcnt);
    return block;
}

void tcf_block_request_release(Qdisc* q, tcf_block* block, bool rtnl_held)
{
    // Accepts whatever state a failed request left behind: a null or error block and a null
    // discipline are skipped. The block goes first, while the discipline it was found through is
    // still held.
    if (block && !IS_ERR(block))
        tcf_block_release_ref(block, nullptr, nullptr, rtnl_held);
    if (q)
        qdisc_release(q, rtnl_held);
}

// The request's discipline, class and block (steps shared by the filter requests). On an error
// *q and *block are left for tcf_block_request_release.
int tcf_request_address(net_namespace* net, tcmsg* t, u32* parent, Qdisc** q, unsigned long* cl,
                        tcf_block** block, bool rtnl_held, nl_ext_ack* extack)
{
    // The low half of the parent selects a class. With 0x00010000 it is 0, so the discipline
    // itself is meant and cl stays 0; with 0x00010005 the class is looked up and must exist. A
    // block named by index has no discipline to ask, so the step is skipped.
    if (u32(t->tcm_ifindex) != TC_IFINDEX_BLOCK && tc_h_min(*parent)) {
        const int err = tcf_request_find_class(*q, *parent, cl, extack);
        if (err)
            return err;
    }
    *block = tcf_request_find_block(net, *q, *cl, t->tcm_ifindex, t->tcm_parent, extack);
    if (IS_ERR(*block)) {
        const int err = int(PTR_ERR(*block));
        *block = nullptr;
        return err;
    }
    return 0;
}

// Whether a filter request must take RTNL (the decision made once the kind name is known).
bool tcf_request_needs_rtnl(bool del, u32 prio, const Qdisc* q, const char* name)
{
    // Deleting with priority zero flushes a whole chain. Such a request may not name a kind, and
    // the chain can hold several, so there is no single kind whose word on unlocked work could be
    // taken.
    if (del && !prio)
        return true;
    // Bit 0 of the class operation flags says the discipline can be worked on without RTNL. For a
    // block named by index q is null, and the kind alone decides.
    if (q && !(q->ops->cl_ops->flags & 1u))
        return true;
    return !tcf_proto_kind_unlocked(name);
}

// ---- message builders ----

int tcf_filter_fill_msg(net_namespace* net, skbuff* skb, tcf_proto* tp, tcf_block* block, Qdisc* q, u32 parent,
                        void* fh, u32 portid, u32 seq, u16 flags, int event, bool rtnl_held)
{
    // Appends one message and returns the total length of the skb, or -1 with the partial message
    // removed. Because of that removal a dump can keep the messages already in the buffer and
    // continue in the next one. With fh null the message describes the instance as a whole and
    // carries no filter options.
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        return -1;
    tcmsg* tcm = tc_header(nlh);
    *tcm = {};
    // Given a discipline, the message names the device and the parent. Without one it names the
    // block index behind the special interface index, which is the same form a request uses to
    // address a block.
    if (q) {
        net_device* dev = qdisc_dev(q);
        tcm->tcm_ifindex = dev ? dev->ifindex : 0;
        tcm->tcm_parent = parent;
    } else {
        tcm->tcm_ifindex = int(TC_IFINDEX_BLOCK);
        tcm->tcm_parent = block->index;
    }
    // Priority sits in the high half and protocol in the low half: priority 0xC0000000 with
    // protocol 0x0008 gives 0xC0000008. filter_request_start splits the word the same way, so a
    // receiver can send it back unchanged.
    tcm->tcm_info = tc_h_make(tp->prio, tp->protocol);
    if (nla_put_text(skb, TCA_KIND, tp->ops->kind) || nla_put_word(skb, TCA_CHAIN, tp->chain->index))
        goto failure;
    // The kind's dump also gets the header, so it can fill in fields that were zeroed above. A
    // kind without a dump still yields a valid message with kind and chain.
    if (fh) {
        if (tp->ops->dump && tp->ops->dump(net, tp, fh, skb, tcm, rtnl_held) < 0)
            goto failure;
    }
    nlmsg_finish(skb, nlh);
    return int(skb->len);
failure:
    nlmsg_drop(skb, nlh);
    return -1;
}

int tcf_filter_notify(net_namespace* net, skbuff* oskb, const nlmsg_header* n, tcf_proto* tp, tcf_block* block,
                      Qdisc* q, u32 parent, void* fh, int event, bool unicast, bool rtnl_held)
{
    // The port and sequence number come from the request that caused the change, so listeners can
    // match the announcement to it. Returns zero or a negative error; callers that have already
    // made their change ignore it.
    const u32 portid = request_portid(oskb);
    int err = 0;
    skbuff* skb = tc_msg_build(
        [&](skbuff* s) {
            return tcf_filter_fill_msg(net, s, tp, block, q, parent, fh, portid, n->msg_seq, n->msg_flags, event,
                                       rtnl_held);
        },
        &err);
    if (!skb)
        return err;
    return tc_msg_send(skb, net, portid, unicast, n->msg_flags);
}

void tcf_filter_notify_chain(net_namespace* net, skbuff* oskb, tcf_block* block, Qdisc* q, u32 parent,
                             const nlmsg_header* n, tcf_chain* chain, bool rtnl_held)
{
    // Announces the deletion of every instance on the chain and must run before the flush, since
    // afterwards there is nothing left to walk. Each step of the iteration trades the reference on
    // the previous instance for one on the next; the loop always runs to its end, so no reference
    // is left over.
    for (tcf_proto* tp = tcf_get_next_proto(chain, nullptr, rtnl_held); tp;
         tp = tcf_get_next_proto(chain, tp, rtnl_held))
        (void)tcf_filter_notify(net, oskb, n, tp, block, q, parent, nullptr, RTM_DELTFILTER, false, rtnl_held);
}

int tcf_chain_fill_msg(const tcf_proto_ops* tmplt_ops, void* tmplt_priv, u32 chain_index, net_namespace* net,
                       skbuff* skb, tcf_block* block, u32 portid, u32 seq, u16 flags, int event)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(tcmsg), flags);
    if (!nlh)
        return -1;
    tcmsg* tcm = tc_header(nlh);
    *tcm = {};
    // The address comes from the block and not from the request, because chains are also announced
    // when no request is at hand. A block with its own discipline is named by device and handle,
    // any other by its index.
    if (block->q) {
        net_device* dev = qdisc_dev(block->q);
        tcm->tcm_ifindex = dev ? dev->ifindex : 0;
        tcm->tcm_parent = block->q->handle;
    } else {
        tcm->tcm_ifindex = int(TC_IFINDEX_BLOCK);
        tcm->tcm_parent = block->index;
    }
    if (nla_put_word(skb, TCA_CHAIN, chain_index))
        goto failure;
    if (tmplt_ops) {
        if (nla_put_text(skb, TCA_KIND, tmplt_ops->kind))
            goto failure;
        // Called without testing the pointer: tc_chain_tmplt_add refuses a kind that lacks any of
        // the three template operations, so a chain with template ops has this one.
        if (tmplt_ops->tmplt_dump(skb, net, tmplt_priv) < 0)
            goto failure;
    }
    nlmsg_finish(skb, nlh);
    return int(skb->len);
failure:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

}  // namespace

// Builds and sends one message about the chain. The caller must keep the chain and its template
// alive during the call, since both are read again for each buffer size tried. A null oskb gives
// port 0.
int tcf_chain_notify(tcf_chain* chain, skbuff* oskb, u32 seq, u16 flags, int event, bool unicast)
{
    tcf_block* block = chain->block;
    net_namespace* net = block->net;
    const u32 portid = request_portid(oskb);
    int err = 0;
    skbuff* skb = tc_msg_build(
        [&](skbuff* s) {
            return tcf_chain_fill_msg(chain->tmplt_ops, chain->tmplt_priv, chain->index, net, s, block, portid, seq,
                                      flags, event);
        },
        &err);
    if (!skb)
        return err;
    return tc_msg_send(skb, net, portid, unicast, flags);
}

namespace {

// ---- filter requests ----

struct filter_request {
    net_namespace* net;
    // Points into the request's own buffer, as do the attribute pointers below, so this structure
    // must not outlive the skb it was filled from.
    tcmsg* t;
    nla_header* tca[TCA_MAX + 1];
    u32 protocol;
    // Kept in the high 16 bits as it arrives in tcm_info, with the low half zero. Zero means that
    // none was given: allocate one on creation, flush the chain on deletion.
    u32 prio;
    u32 parent;
    char name[TCF_KIND_SIZE];
    Qdisc* q = nullptr;
    // Zero stands for the discipline itself and not for a missing class.
    unsigned long cl = 0;
    tcf_block* block = nullptr;
    tcf_chain* chain = nullptr;
    tcf_proto* tp = nullptr;
    bool tp_created = false;  // the chain reference went to the instance the request made
    // Set once the request itself has taken RTNL. It is passed to the kind operations and
    // releases, and it tells the finish step whether there is a lock to let go.
    bool rtnl_held = false;
};

// The request's header and attributes, addressing step 1, the kind name, the lock decision and
// addressing steps 2 and 3: what every filter request does first. The chain index is checked.
int filter_request_start(filter_request* r, skbuff* skb, nlmsg_header* n, nl_ext_ack* extack)
{
    // Takes no lock and no reference, so callers return directly when this fails. Once
    // filter_request_address has been called they must leave through filter_request_finish, even
    // if that call failed.
    r->net = request_net(skb);
    int err = tc_parse(n, r->tca, rtm_tca_policy, extack);
    if (err < 0)
        return err;
    r->t = tc_header(n);
    // For example, a tcm_info of 0xC0000008 gives protocol 0x0008 and priority 0xC0000000.
    r->protocol = tc_h_min(r->t->tcm_info);
    r->prio = tc_h_maj(r->t->tcm_info);
    r->parent = r->t->tcm_parent;
    return 0;
}

int filter_request_address(filter_request* r, bool del, bool force_rtnl, nl_ext_ack* extack)
{
    // The discipline comes first because its flags take part in the lock decision below. RTNL is
    // not held yet at this point, hence the false passed for it. On an error everything taken so
    // far stays recorded in r for the finish step.
    if (u32(r->t->tcm_ifindex) != TC_IFINDEX_BLOCK) {
        const int err = tcf_request_find_qdisc(r->net, &r->q, &r->parent, r->t->tcm_ifindex, false, extack);
        if (err)
            return err;
    }
    if (!tcf_proto_kind_copy(r->tca[TCA_KIND], r->name)) {
        nl_set_err_msg(extack, "Specified TC filter name too long");
        return -EINVAL;
    }
    // The lock must be settled before the class and block are looked up, since those steps and
    // everything after them are told whether it is held.
    if (force_rtnl || tcf_request_needs_rtnl(del, r->prio, r->q, r->name)) {
        rtnl_lock();
        r->rtnl_held = true;
    }
    int err = tcf_request_address(r->net, r->t, &r->parent, &r->q, &r->cl, &r->block, r->rtnl_held, extack);
    if (err)
        return err;
    if (!chain_index_valid(chain_index_of(r->tca), r->tca, extack))
        return -EINVAL;
    return 0;
}

// A kind attribute that names another kind than the instance's (the text set).
bool kind_differs(const filter_request* r, nl_ext_ack* extack)
{
    // A request that names no kind accepts whatever kind the instance has. nla_strcmp gives zero
    // for equal text.
    if (!r->tca[TCA_KIND] || !nla_strcmp(r->tca[TCA_KIND], r->tp->ops->kind))
        return false;
    nl_set_err_msg(extack, "Specified filter kind does not match existing one");
    return true;
}

// Releases what the request took, in reverse: instance, chain, block, discipline, RTNL.
void filter_request_finish(filter_request* r)
{
    if (r->tp)
        tcf_proto_release(r->tp, r->rtnl_held, nullptr);
    // Once an instance was made, the chain reference belongs to it and goes when the instance
    // does. Dropping it here as well would take away a reference that somebody else counts on.
    if (r->chain && !r->tp_created)
        tcf_chain_release(r->chain, false, false);
    r->tp = nullptr;
    r->chain = nullptr;
    tcf_block_request_release(r->q, r->block, r->rtnl_held);
    r->q = nullptr;
    r->block = nullptr;
    // RTNL goes last, because the releases above were told that it is held. The pointers are
    // cleared on the way, so a second call would find nothing to release.
    if (r->rtnl_held) {
        rtnl_unlock();
        r->rtnl_held = false;
    }
}

// One attempt at creating or changing a filter: find or make the instance for the priority and
// protocol, look up the handle in it, then let the kind apply the change. All state lives in the
// local request and is released at the end, so the caller can simply run it again after -EAGAIN.
int tcf_filter_new_pass(skbuff* skb, nlmsg_header* n, bool force_rtnl, nl_ext_ack* extack)
{
    filter_request r;
    int err = filter_request_start(&r, skb, n, extack);
    if (err)
        return err;

    bool prio_allocate = false;
    // Without a priority the request wants one chosen, which makes sense only when it may create.
    // The probe value merely marks where in the ordered list to look; the real priority is worked
    // out once the position is known.
    if (r.prio == 0) {
        if (!(n->msg_flags & NLM_F_CREATE)) {
            nl_set_err_msg(extack, "Invalid filter command with priority of zero");
            return -ENOENT;
        }
        r.prio = TC_PRIO_PROBE;
        prio_allocate = true;
    }

    void* fh = nullptr;
    err = filter_request_address(&r, false, force_rtnl, extack);
    if (err)
        goto out;
    // A filter dump through the discipline reports this parent for the block's filters.
    r.block->classid = r.parent;

    // The first true creates the chain when it is absent. If the request then fails, dropping the
    // reference in the finish step lets go of the chain again.
    r.chain = tcf_chain_acquire(r.block, chain_index_of(r.tca), true, false);
    if (!r.chain) {
        nl_set_err_msg(extack, "Cannot create specified filter chain");
        err = -ENOMEM;
        goto out;
    }

    {
        tcf_chain_pos pos;
        // The position found here holds only while this lock is held, as pos.link points into the
        // list.
        mutex_lock(&r.chain->filter_chain_lock);
        err = tcf_chain_find_pos(r.chain, u16(r.protocol), r.prio, prio_allocate, &pos);
        if (err) {
            mutex_unlock(&r.chain->filter_chain_lock);
            nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
            goto out;
        }
        r.tp = pos.tp;
        if (!r.tp) {
            // An instance added now could slip past a flush that is under way, so the request
            // backs off and is replayed.
            if (r.chain->flushing) {
                mutex_unlock(&r.chain->filter_chain_lock);
                err = -EAGAIN;
                goto out;
            }
            // An existing instance already has its kind and protocol. To make a new one both must
            // be given, so this check applies only when nothing was found.
            if (!r.tca[TCA_KIND] || !r.protocol) {
                mutex_unlock(&r.chain->filter_chain_lock);
                nl_set_err_msg(extack, "Filter kind and protocol must be specified");
                err = -EINVAL;
                goto out;
            }
            if (!(n->msg_flags & NLM_F_CREATE)) {
                mutex_unlock(&r.chain->filter_chain_lock);
                nl_set_err_msg(extack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
                err = -ENOENT;
                goto out;
            }
            if (prio_allocate) {
                // Just below the first instance above the probe, or the first of its half.
                tcf_proto* next = *pos.link;
                // Example: if the next instance has priority 0xC0000000, subtracting 1 gives
                // 0xBFFFFFFF and the mask leaves 0xBFFF0000, one step lower in the high half. With
                // nothing behind the probe the result is 0xC0000000.
                r.prio = next ? (next->prio - 1) & TC_H_MAJ_MASK : TC_PRIO_FIRST;
            }
            // The lock is dropped while the instance is made, so another request may add the same
            // priority and protocol meanwhile. tcf_chain_insert_unique therefore searches again,
            // and the instance it returns need not be the one made here.
            mutex_unlock(&r.chain->filter_chain_lock);

            tcf_proto* tp_new = tcf_proto_new(r.name, u16(r.protocol), r.prio, r.chain, r.rtnl_held, extack);
            if (IS_ERR(tp_new)) {
                err = int(PTR_ERR(tp_new));
                goto out;
            }
            // The chain reference belongs to the instance now (or went with a duplicate).
            r.tp_created = true;
            r.tp = tcf_chain_insert_unique(r.chain, tp_new, u16(r.protocol), r.prio, r.rtnl_held);
            if (IS_ERR(r.tp)) {
                err = int(PTR_ERR(r.tp));
                // An error pointer must not stay in r.tp: the exit path treats any non-null value
                // as an instance to remove and release.
                r.tp = nullptr;
                goto out;
            }
        } else {
            mutex_unlock(&r.chain->filter_chain_lock);
        }
    }

    if (kind_differs(&r, extack)) {
        err = -EINVAL;
        goto out;
    }

    // From here on it no longer matters whether the instance was found or made. A null handle
    // result means the filter does not exist yet, so the request must allow creation; an instance
    // alone is not enough.
    fh = r.tp->ops->get(r.tp, r.t->tcm_handle);
    if (!fh) {
        if (!(n->msg_flags & NLM_F_CREATE)) {
            nl_set_err_msg(extack, "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter");
            err = -ENOENT;
            goto out;
        }
    } else if (n->msg_flags & NLM_F_EXCL) {
        // The lookup may have taken a reference on the filter, so leaving without the change has
        // to give it back.
        filter_put(r.tp, fh);
        nl_set_err_msg(extack, "Filter already exists");
        err = -EEXIST;
        goto out;
    }

    // A chain with a template accepts filters of that one kind. Comparing the operation tables is
    // enough, with no need to compare names.
    if (r.chain->tmplt_ops && r.chain->tmplt_ops != r.tp->ops) {
        if (fh)
            filter_put(r.tp, fh);
        nl_set_err_msg(extack, "Chain template is set to a different filter kind");
        err = -EINVAL;
        goto out;
    }

    // fh goes in by address: null asks for a new filter, otherwise it is the one to change, and on
    // success it holds the filter that is announced and put below. The negated flag is true when
    // the request may only change what exists.
    err = r.tp->ops->change(r.net, skb, r.tp, r.cl, r.t->tcm_handle, r.tca, &fh, !(n->msg_flags & NLM_F_CREATE),
                            r.rtnl_held, extack);
    if (err == 0) {
        (void)tcf_filter_notify(r.net, skb, n, r.tp, r.block, r.q, r.parent, fh, RTM_NEWTFILTER, false,
                                r.rtnl_held);
        filter_put(r.tp, fh);
        if (r.q)
            r.q->flags &= ~QDISC_F_CAN_BYPASS;
    }

out:
    // Without this a failed creation would leave an instance with no filters on the chain. It must
    // come before the finish step, which drops the reference that keeps r.tp valid and clears the
    // pointer.
    if (err && r.tp_created && r.tp)
        tcf_chain_remove_empty_proto(r.chain, r.tp, r.rtnl_held, nullptr);
    filter_request_finish(&r);
    return err;
}

int tcf_filter_new_request(skbuff* skb, nlmsg_header* n, nl_ext_ack* extack)
{
    // Creating and deleting need the capability, while the get request below does not ask for it.
    if (!tc_request_capable(skb))
        return -EPERM;
    bool force_rtnl = false;
    for (;;) {
        // Every pass has released its references and its lock by the time it returns, so the next
        // one starts from nothing, and a priority chosen automatically is chosen again.
        const int err = tcf_filter_new_pass(skb, n, force_rtnl, extack);
        // A replay runs with RTNL held throughout: what changed while it was let go (a kind's
        // module appeared, an instance went) is seen afresh.
        if (err != -EAGAIN)
            return err;
        force_rtnl = true;
    }
}

int tcf_filter_del_request(skbuff* skb, nlmsg_header* n, nl_ext_ack* extack)
{
    if (!tc_request_capable(skb))
        return -EPERM;
    filter_request r;
    int err = filter_request_start(&r, skb, n, extack);
    if (err)
        return err;
    // A flush takes the whole chain. Anything that would narrow it is refused, so that a request
    // meant for one filter but lacking its priority does not wipe out the rest.
    if (!r.prio && (r.protocol || r.t->tcm_handle || r.tca[TCA_KIND])) {
        nl_set_err_msg(extack, "Cannot flush filters with protocol, handle or kind set");
        return -ENOENT;
    }

    void* fh = nullptr;
    err = filter_request_address(&r, true, false, extack);
    if (err)
        goto out;

    r.chain = tcf_chain_acquire(r.block, chain_index_of(r.tca), false, false);
    if (!r.chain) {
        // Flushing a chain that does not exist has nothing to do.
        if (r.prio) {
            nl_set_err_msg(extack, "Cannot find specified filter chain");
            err = -ENOENT;
        }
        goto out;
    }

    if (!r.prio) {
        // Announced first, as the flush removes the instances the messages describe. err is still
        // 0 here, so a flush reports success.
        tcf_filter_notify_chain(r.net, skb, r.block, r.q, r.parent, n, r.chain, r.rtnl_held);
        tcf_chain_flush_all(r.chain, r.rtnl_held);
        goto out;
    }

    {
        tcf_chain_pos pos;
        // Held from the search through the unlinking, because pos is valid only under it. The kind
        // is compared inside as well, so that a mismatch is noticed before anything is taken off
        // the list.
        mutex_lock(&r.chain->filter_chain_lock);
        err = tcf_chain_find_pos(r.chain, u16(r.protocol), r.prio, false, &pos);
        if (err || !pos.tp) {
            mutex_unlock(&r.chain->filter_chain_lock);
            nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
            if (!err)
                err = -ENOENT;
            goto out;
        }
        r.tp = pos.tp;
        if (kind_differs(&r, extack)) {
            mutex_unlock(&r.chain->filter_chain_lock);
            err = -EINVAL;
            goto out;
        }
        // Handle zero deletes the whole instance with all its filters. Two references are in play:
        // the list's, dropped right after the unlinking, and the request's, dropped by the finish
        // step once the message has been built.
        if (!r.t->tcm_handle) {
            tcf_chain_unlink_at(r.chain, &pos);
            mutex_unlock(&r.chain->filter_chain_lock);
            // The list's reference; the request's own keeps the instance for the message.
            tcf_proto_release(r.tp, r.rtnl_held, nullptr);
            (void)tcf_filter_notify(r.net, skb, n, r.tp, r.block, r.q, r.parent, nullptr, RTM_DELTFILTER, false,
                                    r.rtnl_held);
            err = 0;
            goto out;
        }
        mutex_unlock(&r.chain->filter_chain_lock);
    }

    fh = r.tp->ops->get(r.tp, r.t->tcm_handle);
    if (!fh) {
        nl_set_err_msg(extack, "Specified filter handle not found");
        err = -ENOENT;
        goto out;
    }
    {
        // The message describes the filter as it was: built before the kind deletes it.
        const u32 portid = request_portid(skb);
        // If the message cannot be built, the request stops before anything is deleted, so this
        // kind of deletion does not happen without a message ready for it.
        skbuff* msg = tc_msg_build(
            [&](skbuff* s) {
                return tcf_filter_fill_msg(r.net, s, r.tp, r.block, r.q, r.parent, fh, portid, n->msg_seq,
                                           n->msg_flags, RTM_DELTFILTER, r.rtnl_held);
            },
            &err);
        if (!msg) {
            // -EINVAL is the builder's sign that no buffer size was enough. A failed allocation
            // returns -ENOBUFS and speaks for itself, so no text is added.
            if (err == -EINVAL)
                nl_set_err_msg(extack, "Failed to build del event notification");
            goto out;
        }
        bool last = false;
        // The kind reports through last whether that was the final filter of the instance.
        err = r.tp->ops->del(r.tp, fh, &last, r.rtnl_held, extack);
        if (err) {
            kfree_skb(msg);
            goto out;
        }
        // The filter is gone by now, so err tells only whether the announcement went out. An
        // emptied instance is taken off the chain in either case.
        err = tc_msg_send(msg, r.net, portid, false, n->msg_flags);
        if (err < 0)
            nl_set_err_msg(extack, "Failed to send filter delete notification");
        if (last)
            tcf_chain_remove_empty_proto(r.chain, r.tp, r.rtnl_held, extack);
    }

out:
    filter_request_finish(&r);
    return err;
}

int tcf_filter_get_request(skbuff* skb, nlmsg_header* n, nl_ext_ack* extack)
{
    filter_request r;
    int err = filter_request_start(&r, skb, n, extack);
    if (err)
        return err;
    // A get reads one filter, so the priority is needed to pick the instance; neither allocation
    // nor flushing applies here.
    if (!r.prio) {
        nl_set_err_msg(extack, "Invalid filter command with priority of zero");
        return -ENOENT;
    }

    void* fh = nullptr;
    err = filter_request_address(&r, false, false, extack);
    if (err)
        goto out;

    r.chain = tcf_chain_acquire(r.block, chain_index_of(r.tca), false, false);
    if (!r.chain) {
        nl_set_err_msg(extack, "Cannot find specified filter chain");
        err = -EINVAL;
        goto out;
    }
    {
        tcf_chain_pos pos;
        mutex_lock(&r.chain->filter_chain_lock);
        err = tcf_chain_find_pos(r.chain, u16(r.protocol), r.prio, false, &pos);
        // The lock can go before the instance is used, because the search returned it with a
        // reference that the finish step drops.
        mutex_unlock(&r.chain->filter_chain_lock);
        if (err || !pos.tp) {
            nl_set_err_msg(extack, "Filter with specified priority/protocol not found");
            if (!err)
                err = -ENOENT;
            goto out;
        }
        r.tp = pos.tp;
    }
    if (kind_differs(&r, extack)) {
        err = -EINVAL;
        goto out;
    }
    fh = r.tp->ops->get(r.tp, r.t->tcm_handle);
    if (!fh) {
        nl_set_err_msg(extack, "Specified filter handle not found");
        err = -ENOENT;
        goto out;
    }
    // The answer goes to the requester alone and has the same type as the announcement of a new
    // filter. The filter reference is needed until the message has been built, so it is put
    // afterwards.
    err = tcf_filter_notify(r.net, skb, n, r.tp, r.block, r.q, r.parent, fh, RTM_NEWTFILTER, true, r.rtnl_held);
    if (err < 0)
        nl_set_err_msg(extack, "Failed to send filter notify message");
    filter_put(r.tp, fh);

out:
    filter_request_finish(&r);
    return err;
}

// ---- filter dumps ----

struct filter_dump_args {
    // The kind's walk sees just this member; the callback gets from it back to the enclosing
    // structure and the fields below.
    tcf_walk_state w;
    skbuff* skb;
    nl_callback* cb;
    tcf_block* block;
    Qdisc* q;
    u32 parent;
};

int tcf_filter_dump_node(tcf_proto* tp, void* n, tcf_walk_state* arg)
{
    // Returns the skb length, or -1 when the filter did not fit. The message then leaves no trace
    // in the buffer and the filter has to come again in the next one.
    auto* a = container_of(arg, &filter_dump_args::w);
    net_namespace* net = sock_net(a->cb->skb->sk);
    return tcf_filter_fill_msg(net, a->skb, tp, a->block, a->q, a->parent, n, request_portid(a->cb->skb),
                               a->cb->nlh->msg_seq, NLM_F_MULTI, RTM_NEWTFILTER, true);
}

bool tcf_chain_dump_filters(tcf_chain* chain, Qdisc* q, u32 parent, skbuff* skb, nl_callback* cb, long index_start,
                            long* p_index)
{
    // Resumes from three values in cb->args: [0] is the index of the instance to go on with, [1]
    // is 0 before the instance's own message and otherwise one more than the filters already
    // passed, [2] is the walk's cookie. The index keeps counting over all dumped chains. Returns
    // false when the buffer is full.
    net_namespace* net = sock_net(cb->skb->sk);
    tcf_block* block = chain->block;
    const tcmsg* tcm = tc_header(cb->nlh);
    for (tcf_proto* tp = tcf_get_next_proto(chain, nullptr, true); tp;
         tp = tcf_get_next_proto(chain, tp, true), (*p_index)++) {
        // Every continue still advances the index through the loop header, so instances that are
        // filtered out are counted too and the numbering is the same in each round.
        if (*p_index < index_start)
            continue;
        if (tc_h_maj(tcm->tcm_info) && tc_h_maj(tcm->tcm_info) != tp->prio)
            continue;
        if (tc_h_min(tcm->tcm_info) && tc_h_min(tcm->tcm_info) != tp->protocol)
            continue;
        // The saved position inside an instance belongs to the one the dump stopped in. Every
        // later instance must start with its own message and its first filter.
        if (*p_index > index_start)
            memset(&cb->args[1], 0, sizeof(cb->args) - sizeof(cb->args[0]));
        if (cb->args[1] == 0) {
            if (tcf_filter_fill_msg(net, skb, tp, block, q, parent, nullptr, request_portid(cb->skb),
                                    cb->nlh->msg_seq, NLM_F_MULTI, RTM_NEWTFILTER, true) <= 0) {
                tcf_proto_release(tp, true, nullptr);
                return false;
            }
            cb->args[1] = 1;
        }
        if (!tp->ops->walk)
            continue;
        filter_dump_args arg{};
        arg.w.fn = tcf_filter_dump_node;
        // With args[1] at 4 the instance's message and three filters are done, so three are
        // skipped. If the walk then ends with a count of 5, args[1] becomes 6 and the next round
        // skips five. This works only if the walk's count includes the filters it skipped.
        arg.w.skip = int(cb->args[1] - 1);
        arg.w.count = 0;
        arg.w.cookie = (unsigned long)cb->args[2];
        arg.skb = skb;
        arg.cb = cb;
        arg.block = block;
        arg.q = q;
        arg.parent = parent;
        tp->ops->walk(tp, &arg.w, true);
        cb->args[2] = long(arg.w.cookie);
        cb->args[1] = arg.w.count + 1;
        if (arg.w.stop) {
            // The iteration gives back a reference when it moves on. Leaving the loop early means
            // dropping the current one by hand.
            tcf_proto_release(tp, true, nullptr);
            return false;
        }
    }
    return true;
}

// The block a dump names, with a reference when named by index; null when there is none.
tcf_block* tcf_dump_find_block(net_namespace* net, const tcmsg* tcm, Qdisc** qp, u32* parent, bool* by_index)
{
    *qp = nullptr;
    *parent = 0;
    *by_index = false;
    // Only this path takes a block reference, and by_index tells the caller to give it back.
    // Blocks found through a device are used without one, so the caller must hold RTNL for the
    // whole dump.
    if (u32(tcm->tcm_ifindex) == TC_IFINDEX_BLOCK) {
        tcf_block* block = tcf_block_lookup_index(net, tcm->tcm_parent);
        *by_index = block != nullptr;
        return block;
    }
    net_device* dev = __dev_get_by_index(net, tcm->tcm_ifindex);
    if (!dev)
        return nullptr;
    // No parent means the root discipline, as in the filter requests.
    Qdisc* q = tcm->tcm_parent ? qdisc_find_by_handle(dev, tc_h_maj(tcm->tcm_parent)) : dev->qdisc;
    if (!q)
        return nullptr;
    const Qdisc_class_ops* cops = q->ops->cl_ops;
    if (!cops || !cops->tcf_block)
        return nullptr;
    unsigned long cl = 0;
    if (tc_h_min(tcm->tcm_parent)) {
        cl = cops->find(q, tcm->tcm_parent);
        if (cl == 0)
            return nullptr;
    }
    // The parent reported is the one stored in the block by the last filter request that came
    // through a discipline or block index. For a shared block *qp stays null, and the messages
    // then name the block index instead of one device.
    tcf_block* block = cops->tcf_block(q, cl, nullptr);
    if (!block)
        return nullptr;
    *parent = block->classid;
    *qp = tcf_block_shared(block) ? nullptr : q;
    return block;
}

// What both dumps do first: the header check, the attributes and the block the request names.
// False with *ret what the dump answers when there is nothing to dump.
struct dump_target {
    nla_header* tca[TCA_MAX + 1];
    net_namespace* net;
    Qdisc* q;
    u32 parent;
    // True only when the block carries a reference that the dump must release, whichever way it
    // ends.
    bool by_index;
    tcf_block* block;
};

bool tc_dump_start(skbuff* skb, nl_callback* cb, const nla_policy_entry* policy, dump_target* d, int* ret)
{
    const nlmsg_header* n = cb->nlh;
    *ret = int(skb->len);
    // A header that is too short, like a block that is not found, yields the current skb length
    // and not an error, so the dump simply has nothing to add.
    if (n->msg_len < TC_MSG_MIN_LEN)
        return false;
    // The filter dump passes no policy and the chain dump does. The length test that follows
    // covers both, as each of them later reads the chain attribute as a u32.
    const int err = __nla_parse(d->tca, TCA_MAX, tc_attrs(n), tc_attrs_len(n), policy, NLV_LIBERAL, cb->extack);
    // Without a policy, a chain index too short to read is refused here.
    if (err || (d->tca[TCA_CHAIN] && nla_payload_len(d->tca[TCA_CHAIN]) < int(sizeof(u32)))) {
        *ret = err ? err : -EINVAL;
        return false;
    }
    d->net = sock_net(cb->skb->sk);
    d->block = tcf_dump_find_block(d->net, tc_header(n), &d->q, &d->parent, &d->by_index);
    return d->block != nullptr;
}

int tcf_filter_dump_request(skbuff* skb, nl_callback* cb)
{
    dump_target d;
    int ret;
    if (!tc_dump_start(skb, cb, nullptr, &d, &ret))
        return ret;
    nla_header** tca = d.tca;
    tcf_block* block = d.block;
    Qdisc* q = d.q;
    const u32 parent = d.parent;
    const bool by_index = d.by_index;

    // Where the last round stopped. With five instances done it is 5, so the next round skips
    // indexes 0 to 4, adds nothing, and the zero length ends the dump.
    const long index_start = cb->args[0];
    long index = 0;
    bool stopped = false;
    for (tcf_chain* chain = tcf_get_next_chain(block, nullptr); chain; chain = tcf_get_next_chain(block, chain)) {
        if (tca[TCA_CHAIN] && nla_read_u32(tca[TCA_CHAIN]) != chain->index)
            continue;
        if (!tcf_chain_dump_filters(chain, q, parent, skb, cb, index_start, &index)) {
            // The loop is left while it still holds a reference on this chain, which the next step
            // of the iteration would otherwise have dropped.
            tcf_chain_release(chain, false, false);
            stopped = true;
            break;
        }
    }
    if (by_index)
        tcf_block_release_ref(block, nullptr, nullptr, true);
    cb->args[0] = index;
    // Stopping with an empty buffer means that not even one message fits. Returning 0 would look
    // like the regular end and silently hide the remaining filters, so it is reported as an error.
    if (skb->len == 0 && stopped)
        return -EMSGSIZE;
    return int(skb->len);
}

// ---- chain requests ----

int tc_chain_tmplt_add(tcf_chain* chain, net_namespace* net, nla_header** tca, nl_ext_ack* extack)
{
    // A chain without a kind attribute gets no template and accepts filters of any kind.
    if (!tca[TCA_KIND])
        return 0;
    char name[TCF_KIND_SIZE];
    if (!tcf_proto_kind_copy(tca[TCA_KIND], name)) {
        nl_set_err_msg(extack, "Specified TC chain template name too long");
        return -EINVAL;
    }
    // On success the chain keeps this reference on the kind for as long as it has the template, so
    // each error path below has to put it back. The chain's fields are set last and stay untouched
    // on failure.
    const tcf_proto_ops* ops = tcf_proto_ops_get(name, true, extack);
    if (IS_ERR(ops))
        return int(PTR_ERR(ops));
    if (!ops->tmplt_create || !ops->tmplt_destroy || !ops->tmplt_dump) {
        tcf_proto_ops_put(ops);
        nl_set_err_msg(extack, "Chain templates are not supported with specified classifier");
        return -EOPNOTSUPP;
    }
    void* priv = ops->tmplt_create(net, chain, tca, extack);
    if (IS_ERR(priv)) {
        tcf_proto_ops_put(ops);
        return int(PTR_ERR(priv));
    }
    chain->tmplt_ops = ops;
    chain->tmplt_priv = priv;
    return 0;
}

// One attempt at a chain request. The chain is looked up and counted under the block lock; the
// slower work of templates, messages and flushing then runs with the lock dropped, protected by
// the reference taken.
int tcf_chain_request_pass(skbuff* skb, nlmsg_header* n, nl_ext_ack* extack)
{
    net_namespace* net = request_net(skb);
    nla_header* tca[TCA_MAX + 1];
    int err = tc_parse(n, tca, rtm_tca_policy, extack);
    if (err < 0)
        return err;
    tcmsg* t = tc_header(n);
    u32 parent = t->tcm_parent;
    Qdisc* q = nullptr;
    unsigned long cl = 0;
    tcf_block* block = nullptr;
    tcf_chain* chain = nullptr;
    const u32 chain_index = chain_index_of(tca);

    ASSERT_RTNL();
    if (u32(t->tcm_ifindex) != TC_IFINDEX_BLOCK) {
        // Nothing is held yet if this fails, so it may return directly. Every later error has to
        // go through the exit below.
        err = tcf_request_find_qdisc(net, &q, &parent, t->tcm_ifindex, true, extack);
        if (err)
            return err;
    }
    err = tcf_request_address(net, t, &parent, &q, &cl, &block, true, extack);
    if (err)
        goto out;
    if (!chain_index_valid(chain_index, tca, extack)) {
        err = -EINVAL;
        goto out;
    }

    // Guards the chain list and the plain reference counts, which are changed here with a bare
    // increment. The lookup itself adds no reference.
    mutex_lock(&block->lock);
    chain = tcf_chain_lookup(block, chain_index);
    if (n->msg_type == RTM_NEWCHAIN) {
        if (chain) {
            if (tcf_chain_held_by_acts_only(chain)) {
                // A goto target becomes a chain of its own.
                chain->refcnt++;
            } else {
                mutex_unlock(&block->lock);
                nl_set_err_msg(extack, "Filter chain already exists");
                // Cleared because no reference was taken on the chain found; the exit path would
                // otherwise drop one that belongs to someone else.
                chain = nullptr;
                err = -EEXIST;
                goto out;
            }
        } else {
            if (!(n->msg_flags & NLM_F_CREATE)) {
                mutex_unlock(&block->lock);
                nl_set_err_msg(extack, "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain");
                err = -ENOENT;
                goto out;
            }
            // A new chain comes with the reference that the exit path drops, so unlike the goto
            // target above it needs no extra increment for the request.
            chain = tcf_chain_alloc(block, chain_index);
            if (!chain) {
                mutex_unlock(&block->lock);
                nl_set_err_msg(extack, "Failed to create filter chain");
                err = -ENOMEM;
                goto out;
            }
        }
        // The explicit reference, dropped by the chain's deletion request.
        chain->refcnt++;
        chain->explicitly_created = true;
    } else {
        // A chain that exists merely because actions point to it was never created by a user, so
        // it is reported as not found.
        if (!chain || tcf_chain_held_by_acts_only(chain)) {
            mutex_unlock(&block->lock);
            nl_set_err_msg(extack, "Cannot find specified filter chain");
            chain = nullptr;
            err = -EINVAL;
            goto out;
        }
        chain->refcnt++;
    }
    mutex_unlock(&block->lock);

    switch (n->msg_type) {
    case RTM_NEWCHAIN:
        err = tc_chain_tmplt_add(chain, net, tca, extack);
        if (err) {
            // Undoes the explicit creation by dropping that reference, marked by the last
            // argument. The request's own is still dropped at the exit, so a chain nobody else
            // uses goes away.
            tcf_chain_release(chain, false, true);
            goto out;
        }
        (void)tcf_chain_notify(chain, nullptr, 0, NLM_F_CREATE | NLM_F_EXCL, RTM_NEWCHAIN, false);
        break;
    case RTM_DELCHAIN:
        // The order matters: announce the filters while they exist, remove them, then drop the
        // explicit reference. The request's own reference keeps the chain valid through all three
        // steps.
        tcf_filter_notify_chain(net, skb, block, q, parent, n, chain, true);
        tcf_chain_flush_all(chain, true);
        tcf_chain_release(chain, false, true);
        break;
    case RTM_GETCHAIN:
        err = tcf_chain_notify(chain, skb, n->msg_seq, n->msg_flags, n->msg_type, true);
        if (err < 0)
            nl_set_err_msg(extack, "Failed to send chain notify message");
        break;
    default:
        err = -EOPNOTSUPP;
        nl_set_err_msg(extack, "Unsupported message type");
        break;
    }

out:
    // The chain goes before its block, and the block before the discipline.
    if (chain)
        tcf_chain_release(chain, false, false);
    tcf_block_request_release(q, block, true);
    return err;
}

int tcf_chain_request(skbuff* skb, nlmsg_header* n, nl_ext_ack* extack)
{
    if (n->msg_type != RTM_GETCHAIN && !tc_request_capable(skb))
        return -EPERM;
    // Unlike the filter requests this needs no flag for the replay, since RTNL is already held on
    // entry. The pass starts over because things may have changed while a kind's module was being
    // loaded.
    for (;;) {
        const int err = tcf_chain_request_pass(skb, n, extack);
        if (err != -EAGAIN)
            return err;
    }
}

int tcf_chain_dump_request(skbuff* skb, nl_callback* cb)
{
    dump_target d;
    int ret;
    if (!tc_dump_start(skb, cb, rtm_tca_policy, &d, &ret))
        return ret;
    nla_header** tca = d.tca;
    tcf_block* block = d.block;
    net_namespace* net = d.net;
    const bool by_index = d.by_index;

    const long index_start = cb->args[0];
    long index = 0;
    int fill = 0;
    {
        // Held over the whole walk, because the chains are visited straight from the list without
        // taking references.
        mutex_guard g(&block->lock);
        for (tcf_chain* chain : list_entries(&block->chain_list, &tcf_chain::list)) {
            if (tca[TCA_CHAIN] && nla_read_u32(tca[TCA_CHAIN]) != chain->index)
                continue;
            if (index < index_start) {
                index++;
                continue;
            }
            if (tcf_chain_held_by_acts_only(chain))
                continue;
            fill = tcf_chain_fill_msg(chain->tmplt_ops, chain->tmplt_priv, chain->index, net, skb, block,
                                      request_portid(cb->skb), cb->nlh->msg_seq, NLM_F_MULTI, RTM_NEWCHAIN);
            // The chain that did not fit is not counted, so the index does not move past it.
            if (fill <= 0)
                break;
            index++;
        }
    }
    if (by_index)
        tcf_block_release_ref(block, nullptr, nullptr, true);
    cb->args[0] = index;
    // An error counts only when the buffer is still empty. With messages already in it, their
    // length is returned and the dump goes on in another buffer.
    if (skb->len == 0 && fill < 0)
        return fill;
    return int(skb->len);
}

}  // namespace

void tcf_filter_handlers_register()
{
    // The filter handlers are registered as unlocked and decide about RTNL themselves. The chain
    // handlers pass no flag and rely on the caller holding it, which tcf_chain_request_pass
    // asserts; giving them the unlocked flag would break that.
    rtnl_register_msg_handler(0, RTM_NEWTFILTER, tcf_filter_new_request, nullptr, RTNL_HANDLER_UNLOCKED);
    rtnl_register_msg_handler(0, RTM_DELTFILTER, tcf_filter_del_request, nullptr, RTNL_HANDLER_UNLOCKED);
    rtnl_register_msg_handler(0, RTM_GETTFILTER, tcf_filter_get_request, tcf_filter_dump_request,
                              RTNL_HANDLER_UNLOCKED);
    rtnl_register_msg_handler(0, RTM_NEWCHAIN, tcf_chain_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_DELCHAIN, tcf_chain_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_GETCHAIN, tcf_chain_request, tcf_chain_dump_request, 0);
}

}  // namespace varnu
