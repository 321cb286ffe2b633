// The action requests of routing netlink (48 new, 49 delete, 50 get and dump) and the generic
// walk that kinds use for their dumps and flushes.
//
// Requests run under RTNL; every walk takes its kind's index-table mutex. Notifications go to
// the traffic-control group, echoed to the requester on NLM_F_ECHO.
#include "act_internal.h"

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/pkt_sched.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/err.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <net/sock.h>

namespace varnu {

static_assert(sizeof(tcf_dump_state) <= sizeof(nl_callback::args));

tcf_dump_state* tcf_dump_state_of(nl_callback* cb) { return reinterpret_cast<tcf_dump_state*>(cb->args); }

namespace {

constexpr u32 TCA_MSG_MIN_LEN = NLMSG_HEADER_SIZE + sizeof(tcamsg);
// Actions in one dump message without the large-dump flag.
constexpr int TCA_DUMP_MAX = TCA_ACT_SLOTS;
// Replays of a request whose kind was loaded meanwhile.
constexpr int TCA_ADD_REPLAYS = 10;

net_namespace* request_net(const skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

const nla_header* root_attrs(const nlmsg_header* n)
{
    return reinterpret_cast<const nla_header*>(static_cast<u8*>(nlmsg_payload(n)) + sizeof(tcamsg));
}
int root_attrs_len(const nlmsg_header* n) { return int(n->msg_len) - int(TCA_MSG_MIN_LEN); }

constexpr nla_policy_entry root_flags_policy()
{
    nla_policy_entry e = nla_policy_of(NLA_KIND_BITFIELD32);
    e.bitfield32_valid = TCA_FLAG_LARGE_DUMP_ON;
    return e;
}

constexpr nla_policy_entry tcaa_policy[TCA_ROOT_MAX + 1] = {
    {},
    {},
    root_flags_policy(),
    {},
    nla_policy_of(NLA_KIND_U32),
};

// The dump walk: instances in index order from the resume position.
int dump_walk(tcf_action_idr* idr_table, skbuff* skb, nl_callback* cb)
{
    tcf_dump_state* st = tcf_dump_state_of(cb);
    const long s_i = st->resume;
    int n_i = 0;
    long index = -1;
    bool reached = false;
    mutex_guard g(&idr_table->lock);
    unsigned long id = 0;
    long p = 0;
    for (void* e = idr_get_next_ul(&idr_table->action_idr, &id); e;
         id++, e = idr_get_next_ul(&idr_table->action_idr, &id)) {
        if (IS_ERR(e))
            continue;  // a reserved index
        const long pos = p++;
        if (pos < s_i)
            continue;
        reached = true;
        index = pos;
        tc_action* a = static_cast<tc_action*>(e);
        if (st->jiffy_since && time_after(static_cast<unsigned long>(st->jiffy_since),
                                          static_cast<unsigned long>(a->times.last_used)))
            continue;
        nla_header* nest = nla_nest_open(skb, n_i);
        if (!nest) {
            index--;
            break;
        }
        if (tcf_action_dump_1(skb, a, 0, 0) < 0) {
            index--;
            nla_nest_drop(skb, nest);
            break;
        }
        nla_nest_close(skb, nest);
        n_i++;
        if (!(st->flags & TCA_FLAG_LARGE_DUMP_ON) && n_i >= TCA_DUMP_MAX)
            break;
    }
    if (reached && index >= 0)
        st->resume = index + 1;
    if ((st->flags & TCA_FLAG_LARGE_DUMP_ON) && n_i > 0)
        st->count = n_i;
    return n_i;
}

// The flush walk: every unbound instance goes; a bound one stops the flush with EPERM.
int flush_walk(tcf_action_idr* idr_table, skbuff* skb, const tc_action_ops* ops)
{
    nla_header* nest = nla_nest_open(skb, 0);
    if (!nest)
        return -EINVAL;
    if (nla_put_text(skb, TCA_ACT_KIND, ops->kind)) {
        nla_nest_drop(skb, nest);
        return -EINVAL;
    }
    u32 n_i = 0;
    {
        mutex_guard g(&idr_table->lock);
        unsigned long id = 0;
        for (void* e = idr_get_next_ul(&idr_table->action_idr, &id); e;
             id++, e = idr_get_next_ul(&idr_table->action_idr, &id)) {
            if (IS_ERR(e))
                continue;
            tc_action* a = static_cast<tc_action*>(e);
            if (atomic_read(&a->bindcnt) > 0) {
                g.unlock();
                nla_nest_drop(skb, nest);
                return -EPERM;
            }
            if (atomic_dec_and_test(&a->refcnt)) {
                idr_remove(&idr_table->action_idr, a->index);
                // Freed with the mutex held: nobody can find it any more.
                const tc_action_ops* aops = a->ops;
                tcf_action_free(a);
                module_put(aops->owner);
                n_i++;
            }
        }
    }
    int err = nla_put_word(skb, TCA_FCNT_DELETED, n_i);
    if (err) {
        nla_nest_drop(skb, nest);
        return err;
    }
    nla_nest_close(skb, nest);
    return int(n_i);
}

}  // namespace

int tcf_generic_walker(tcf_action_netns* tn, skbuff* skb, nl_callback* cb, int type, const tc_action_ops* ops,
                       nl_ext_ack* extack)
{
    if (type == RTM_DELACTION)
        return flush_walk(tn->idr_table, skb, ops);
    if (type == RTM_GETACTION)
        return dump_walk(tn->idr_table, skb, cb);
    WARN(1, "tcf_generic_walker: unknown command %d\n", type);
    nl_set_err_msg(extack, "tcf_generic_walker: unknown command");
    return -EINVAL;
}

int tcf_action_fill_msg(skbuff* skb, tc_action** actions, u32 portid, u32 seq, u16 flags, int event, int bind,
                        int ref)
{
    const unsigned start = skb->len;
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(tcamsg), flags);
    if (!nlh)
        return -1;
    auto* t = static_cast<tcamsg*>(nlmsg_payload(nlh));
    *t = {};
    nla_header* nest = nla_nest_open(skb, TCA_ACT_TAB);
    if (!nest || tcf_action_dump_list(skb, actions, bind, ref) < 0) {
        skb_trim(skb, start);
        return -1;
    }
    nla_nest_close(skb, nest);
    nlmsg_finish(skb, nlh);
    return int(skb->len);
}

namespace {

int send_to_group(skbuff* skb, net_namespace* net, u32 portid, const nlmsg_header* n)
{
    int err = rtnl_group_send(skb, net, portid, RTGROUP_TC, n->msg_flags & NLM_F_ECHO);
    return err > 0 ? 0 : err;
}

int tcf_action_add_msg(net_namespace* net, nla_header* nla, nlmsg_header* n, u32 portid, int ovr,
                       nl_ext_ack* extack)
{
    tc_action* actions[TCA_ACT_SLOTS] = {};
    size_t attr_size = 0;
    int ret;
    int replays = 0;
    do {
        ret = tcf_action_create_list(net, nullptr, nla, nullptr, nullptr, ovr, 0, actions, &attr_size, true,
                                     extack);
    } while (ret == -EAGAIN && ++replays < TCA_ADD_REPLAYS);
    if (ret < 0)
        return ret;
    const unsigned size = attr_size > NLMSG_STD_SIZE ? unsigned(attr_size) : NLMSG_STD_SIZE;
    skbuff* skb = alloc_skb(size, GFP_KERNEL);
    if (!skb) {
        ret = -ENOBUFS;
    } else if (tcf_action_fill_msg(skb, actions, portid, n->msg_seq, n->msg_flags, RTM_NEWACTION, 0, 0) <= 0) {
        nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
        kfree_skb(skb);
        ret = -EINVAL;
    } else {
        ret = send_to_group(skb, net, portid, n);
    }
    if (ovr)
        tcf_action_drop_refs(actions);
    return ret;
}

constexpr nla_policy_entry tcf_index_policy[TCA_ACT_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_STRING),
    nla_policy_of(NLA_KIND_NESTED),
    {},
    {},
    {},
    nla_policy_of(NLA_KIND_BINARY, TC_COOKIE_MAX_SIZE),
    {},
};

// One entry of a get or delete request: the kind's instance of that index, referenced.
tc_action* find_one(net_namespace* net, nla_header* nla, nl_ext_ack* extack)
{
    nla_header* tb[TCA_ACT_MAX + 1] = {};
    int err = nla_parse_nest_liberal(tb, TCA_ACT_MAX, nla, tcf_index_policy, extack);
    if (err < 0)
        return static_cast<tc_action*>(ERR_PTR(err));
    if (!tb[TCA_ACT_INDEX] || nla_payload_len(tb[TCA_ACT_INDEX]) < int(sizeof(u32))) {
        nl_set_err_msg(extack, "Invalid TC action index value");
        return static_cast<tc_action*>(ERR_PTR(-EINVAL));
    }
    const u32 index = nla_read_u32(tb[TCA_ACT_INDEX]);
    const tc_action_ops* ops = tcf_ops_find_by_attr(tb[TCA_ACT_KIND]);
    if (!ops) {
        nl_set_err_msg(extack, "Specified TC action kind not found");
        return static_cast<tc_action*>(ERR_PTR(-EINVAL));
    }
    tc_action* a = nullptr;
    err = -ENOENT;
    if (!ops->lookup(net, &a, index)) {
        nl_set_err_msg(extack, "TC action with specified index not found");
        tcf_ops_put(ops);
        return static_cast<tc_action*>(ERR_PTR(err));
    }
    tcf_ops_put(ops);
    return a;
}

int tcf_action_flush_kind(net_namespace* net, nla_header* nla, nlmsg_header* n, u32 portid, nl_ext_ack* extack)
{
    skbuff* skb = alloc_skb(NLMSG_STD_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    nla_header* tb[TCA_ACT_MAX + 1] = {};
    int err = nla_parse_nest_liberal(tb, TCA_ACT_MAX, nla, tcf_index_policy, extack);
    if (err < 0) {
        kfree_skb(skb);
        return err;
    }
    const tc_action_ops* ops = tcf_ops_find_by_attr(tb[TCA_ACT_KIND]);
    if (!ops) {
        nl_set_err_msg(extack, "Cannot flush unknown TC action");
        kfree_skb(skb);
        return -EINVAL;
    }
    nlmsg_header* nlh = nlmsg_append(skb, portid, n->msg_seq, RTM_DELACTION, sizeof(tcamsg), 0);
    if (!nlh) {
        nl_set_err_msg(extack, "Failed to create TC action flush notification");
        tcf_ops_put(ops);
        kfree_skb(skb);
        return -EINVAL;
    }
    *static_cast<tcamsg*>(nlmsg_payload(nlh)) = {};
    nla_header* nest = nla_nest_open(skb, TCA_ACT_TAB);
    if (!nest) {
        nl_set_err_msg(extack, "Failed to add new netlink message");
        tcf_ops_put(ops);
        kfree_skb(skb);
        return -EINVAL;
    }
    nl_callback dcb{};
    err = ops->walk(net, skb, &dcb, RTM_DELACTION, ops, extack);
    if (err <= 0) {
        nla_nest_drop(skb, nest);
        tcf_ops_put(ops);
        kfree_skb(skb);
        return err;
    }
    nla_nest_close(skb, nest);
    nlmsg_finish(skb, nlh);
    nlh->msg_flags |= NLM_F_ROOT;
    tcf_ops_put(ops);
    err = send_to_group(skb, net, portid, n);
    if (err < 0)
        nl_set_err_msg(extack, "Failed to send TC action flush notification");
    return err;
}

// Deletes the found actions in slot order; the references taken by the lookup go with them.
int delete_actions(tc_action** actions, nl_ext_ack* extack)
{
    for (int i = 0; i < TCA_ACT_SLOTS && actions[i]; i++) {
        tc_action* a = actions[i];
        const tc_action_ops* ops = a->ops;
        tcf_action_idr* idr_table = a->idr_table;
        const u32 index = a->index;
        actions[i] = nullptr;
        if (tcf_action_drop_ref(a, false) == ACTION_FREED) {
            module_put(ops->owner);  // someone else deleted it meanwhile
            continue;
        }
        int err = 0;
        mutex_lock(&idr_table->lock);
        void* p = idr_find(&idr_table->action_idr, index);
        if (!p || IS_ERR(p)) {
            err = -ENOENT;
        } else {
            tc_action* cur = static_cast<tc_action*>(p);
            if (atomic_read(&cur->bindcnt) > 0) {
                err = -EPERM;
            } else if (atomic_dec_and_test(&cur->refcnt)) {
                WARN_ON(idr_remove(&idr_table->action_idr, index) != cur);
                mutex_unlock(&idr_table->lock);
                tcf_action_free(cur);
                module_put(ops->owner);
                continue;
            }
        }
        mutex_unlock(&idr_table->lock);
        if (err) {
            nl_set_err_msg(extack, "Failed to delete TC action");
            tcf_action_drop_refs(actions);
            return err;
        }
    }
    return 0;
}

int tcf_action_get_or_delete(net_namespace* net, nla_header* nla, nlmsg_header* n, u32 portid, int event,
                             nl_ext_ack* extack)
{
    nla_header* tb[TCA_ACT_SLOTS + 1] = {};
    int ret = nla_parse_nest_liberal(tb, TCA_ACT_SLOTS, nla, nullptr, extack);
    if (ret < 0)
        return ret;
    if (event == RTM_DELACTION && (n->msg_flags & NLM_F_ROOT)) {
        if (tb[1])
            return tcf_action_flush_kind(net, tb[1], n, portid, extack);
        nl_set_err_msg(extack, "Invalid netlink attributes while flushing TC action");
        return -EINVAL;
    }
    tc_action* actions[TCA_ACT_SLOTS] = {};
    u64 size = 0;
    for (int i = 1; i <= TCA_ACT_SLOTS && tb[i]; i++) {
        tc_action* a = find_one(net, tb[i], extack);
        if (IS_ERR(a)) {
            tcf_action_drop_refs(actions);
            return int(PTR_ERR(a));
        }
        actions[i - 1] = a;
        size += tcf_action_msg_size(a);
    }
    size += TC_ACT_LIST_OVERHEAD;
    // Sized to the actions (as the delete notification is): a kind's large dump would not
    // fit the default buffer, and the get would fail for a present action.
    const unsigned alloc = size > NLMSG_STD_SIZE ? (size > 0x7FFFFFFFull ? 0x7FFFFFFFu : unsigned(size))
                                                 : NLMSG_STD_SIZE;
    if (event == RTM_GETACTION) {
        skbuff* skb = alloc_skb(alloc, GFP_KERNEL);
        if (!skb) {
            tcf_action_drop_refs(actions);
            return -ENOBUFS;
        }
        if (tcf_action_fill_msg(skb, actions, portid, n->msg_seq, 0, RTM_GETACTION, 0, 1) <= 0) {
            nl_set_err_msg(extack, "Failed to fill netlink attributes while adding TC action");
            kfree_skb(skb);
            tcf_action_drop_refs(actions);
            return -EINVAL;
        }
        ret = rtnl_unicast(skb, net, portid);
        tcf_action_drop_refs(actions);
        return ret > 0 ? 0 : ret;
    }
    skbuff* skb = alloc_skb(alloc, GFP_KERNEL);
    if (!skb) {
        tcf_action_drop_refs(actions);
        return -ENOBUFS;
    }
    if (tcf_action_fill_msg(skb, actions, portid, n->msg_seq, 0, RTM_DELACTION, 0, 2) <= 0) {
        nl_set_err_msg(extack, "Failed to fill netlink TC action attributes");
        kfree_skb(skb);
        tcf_action_drop_refs(actions);
        return -EINVAL;
    }
    ret = delete_actions(actions, extack);
    if (ret < 0) {
        kfree_skb(skb);
        return ret;
    }
    return send_to_group(skb, net, portid, n);
}

}  // namespace

int tcf_action_request(skbuff* skb, nlmsg_header* n, nl_ext_ack* extack)
{
    net_namespace* net = request_net(skb);
    const u32 portid = skb ? nl_skb_cb(skb)->portid : 0;
    if (n->msg_type != RTM_GETACTION && !netlink_ns_capable(skb, net->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (n->msg_len < TCA_MSG_MIN_LEN) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nla_header* tca[TCA_ROOT_MAX + 1] = {};
    int ret = __nla_parse(tca, TCA_ROOT_MAX, root_attrs(n), root_attrs_len(n), nullptr, 0, extack);
    if (ret < 0)
        return ret;
    if (!tca[TCA_ACT_TAB]) {
        nl_set_err_msg(extack, "Netlink action attributes missing");
        return -EINVAL;
    }
    switch (n->msg_type) {
    case RTM_NEWACTION:
        return tcf_action_add_msg(net, tca[TCA_ACT_TAB], n, portid, (n->msg_flags & NLM_F_REPLACE) ? 1 : 0,
                                  extack);
    case RTM_DELACTION:
    case RTM_GETACTION:
        return tcf_action_get_or_delete(net, tca[TCA_ACT_TAB], n, portid, n->msg_type, extack);
    default:
        return -EINVAL;
    }
}

namespace {

// The kind attribute of the table's first entry, or null.
const nla_header* tcf_dump_kind_attr(const nla_header* tab)
{
    if (!tab)
        return nullptr;
    nla_header* tb1[TCA_ACT_SLOTS + 1] = {};
    if (nla_parse_nest_liberal(tb1, TCA_ACT_SLOTS, tab, nullptr, nullptr) < 0)
        return nullptr;
    if (!tb1[1])
        return nullptr;
    nla_header* tb[TCA_ACT_MAX + 1] = {};
    if (nla_parse_nest_liberal(tb, TCA_ACT_MAX, tb1[1], tcf_index_policy, nullptr) < 0)
        return nullptr;
    return tb[TCA_ACT_KIND];
}

}  // namespace

int tcf_action_dump_request(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* cn = cb->nlh;
    net_namespace* net = sock_net(skb->sk);
    if (cn->msg_len < TCA_MSG_MIN_LEN) {
        nl_set_err_msg(cb->extack, "Invalid header length");
        return -EINVAL;
    }
    nla_header* tb[TCA_ROOT_MAX + 1] = {};
    int ret = __nla_parse(tb, TCA_ROOT_MAX, root_attrs(cn), root_attrs_len(cn), tcaa_policy, 0, cb->extack);
    if (ret < 0)
        return ret;
    const nla_header* kind = tcf_dump_kind_attr(tb[TCA_ACT_TAB]);
    if (!kind) {
        pr_info("tc_dump_action: action bad kind\n");
        return 0;
    }
    const tc_action_ops* ops = tcf_ops_find_by_attr(kind);
    if (!ops)
        return 0;
    tcf_dump_state* st = tcf_dump_state_of(cb);
    st->flags = 0;
    if (tb[TCA_ROOT_FLAGS])
        st->flags = long(nla_read_u32(tb[TCA_ROOT_FLAGS]));
    st->jiffy_since = 0;
    if (tb[TCA_ROOT_TIME_DELTA]) {
        const u32 msecs = nla_read_u32(tb[TCA_ROOT_TIME_DELTA]);
        st->jiffy_since = long(jiffies - __msecs_to_jiffies(msecs));
        if (!st->jiffy_since)
            st->jiffy_since = 1;  // 0 means no threshold
    }
    const u32 portid = nl_skb_cb(cb->skb)->portid;
    const unsigned start = skb->len;
    nlmsg_header* nlh = nlmsg_append(skb, portid, cn->msg_seq, cn->msg_type, sizeof(tcamsg), 0);
    if (!nlh) {
        tcf_ops_put(ops);
        return int(skb->len);
    }
    *static_cast<tcamsg*>(nlmsg_payload(nlh)) = {};
    nla_header* count_attr = nla_reserve(skb, TCA_ROOT_COUNT, sizeof(u32));
    nla_header* nest = count_attr ? nla_nest_open(skb, TCA_ACT_TAB) : nullptr;
    if (!nest) {
        skb_trim(skb, start);
        tcf_ops_put(ops);
        return int(skb->len);
    }
    ret = ops->walk(net, skb, cb, RTM_GETACTION, ops, cb->extack);
    if (ret < 0) {
        skb_trim(skb, start);
        tcf_ops_put(ops);
        return int(skb->len);
    }
    if (ret == 0) {
        skb_trim(skb, start);
    } else {
        nla_nest_close(skb, nest);
        const u32 count = u32(st->count);
        memcpy(nla_payload(count_attr), &count, sizeof(count));
        st->count = 0;
        nlmsg_finish(skb, nlh);
        if (portid)
            nlh->msg_flags |= NLM_F_MULTI;
    }
    tcf_ops_put(ops);
    return int(skb->len);
}

void tcf_action_netlink_register()
{
    rtnl_register_msg_handler(0, RTM_NEWACTION, tcf_action_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_DELACTION, tcf_action_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_GETACTION, tcf_action_request, tcf_action_dump_request, 0);
}

namespace {
int tc_action_init()
{
    tcf_action_netlink_register();
    return 0;
}
subsys_initcall(tc_action_init);
}  // namespace

}  // namespace varnu
