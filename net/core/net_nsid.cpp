// Namespace ids over routing netlink: a request assigns an id to a peer namespace, another
// reports the id a namespace gives a peer (or dumps every id it gave), and the listeners of
// the namespace-id group hear of every id assigned and forgotten. The handlers run without
// RTNL: the peer-id tables have their own lock.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

// The family byte padded to 4, the id, and the id seen from the requester: 36 bytes in all.
constexpr int NSID_MSG_PAYLOAD = nla_round(int(sizeof(rt_family_header))) + 2 * nla_space(sizeof(s32));

constexpr nla_policy_entry nsid_policy[NSID_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_S32),  // NSID_ATTR_ID
    nla_policy_of(NLA_KIND_U32),  // NSID_ATTR_PID
    nla_policy_of(NLA_KIND_U32),  // NSID_ATTR_FD
    nla_policy_of(NLA_KIND_S32),  // NSID_ATTR_TARGET
    {},                           // NSID_ATTR_CURRENT: replies only
};

int nsid_fill(skbuff* skb, u32 portid, u32 seq, int flags, int type, int id, bool with_current, int current_id)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, type, sizeof(rt_family_header), flags);
    if (!nlh)
        return -EMSGSIZE;
    static_cast<rt_family_header*>(nlmsg_payload(nlh))->family = 0;
    if (nla_put_value(skb, NSID_ATTR_ID, s32(id)) ||
        (with_current && nla_put_value(skb, NSID_ATTR_CURRENT, s32(current_id)))) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

// Attributes after the family byte; a message too short for it has none.
int nsid_parse(nla_header** tb, const nlmsg_header* nlh, unsigned validate, nl_ext_ack* extack)
{
    if (nlmsg_payload_len(nlh) < int(sizeof(rt_family_header))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    int len = rtnl_attrs_len(nlh, sizeof(rt_family_header));
    return __nla_parse(tb, NSID_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(rt_family_header)), len > 0 ? len : 0,
                       nsid_policy, validate, extack);
}

// The peer a request names by process or namespace file; with `by_id`, by an id of the
// requester's namespace too. Referenced, or an error pointer with the reason in *extack.
net_namespace* nsid_peer(net_namespace* n, nla_header** tb, bool by_id, nl_ext_ack* extack)
{
    nla_header* used;
    net_namespace* peer;
    if ((used = tb[NSID_ATTR_PID])) {
        peer = get_net_ns_by_pid(int(nla_read_u32(used)));
    } else if ((used = tb[NSID_ATTR_FD])) {
        peer = get_net_ns_by_fd(int(nla_read_u32(used)));
    } else if (by_id && (used = tb[NSID_ATTR_ID])) {
        peer = netns_find_by_id(n, nla_read_s32(used));
        if (!peer)
            peer = ERR_PTR<net_namespace>(-ENOENT);
    } else {
        nl_set_err_msg(extack, "Peer netns reference is missing");
        return ERR_PTR<net_namespace>(-EINVAL);
    }
    if (IS_ERR(peer))
        nl_set_err_msg_attr(extack, used, "Peer netns reference is invalid");
    return peer;
}

int nsid_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    nla_header* tb[NSID_ATTR_MAX + 1];
    int err = nsid_parse(tb, nlh, NLV_DEPRECATED, extack);
    if (err < 0)
        return err;
    if (!tb[NSID_ATTR_ID]) {
        nl_set_err_msg(extack, "nsid is missing");
        return -EINVAL;
    }
    const int nsid = nla_read_s32(tb[NSID_ATTR_ID]);
    net_namespace* peer = nsid_peer(n, tb, false, extack);
    if (IS_ERR(peer))
        return int(PTR_ERR(peer));
    // The attribute that named the peer: the offending one of a refusal below.
    nla_header* used = tb[NSID_ATTR_PID] ? tb[NSID_ATTR_PID] : tb[NSID_ATTR_FD];

    spin_lock_bh(&n->nsid_lock);
    bool alloc = false;
    if (netns_peer_id_lookup(n, peer, &alloc) >= 0) {
        spin_unlock_bh(&n->nsid_lock);
        nl_set_err_msg_attr(extack, used, "Peer netns already has a nsid assigned");
        put_net(peer);
        return -EEXIST;
    }
    err = idr_alloc(&n->netns_ids, peer, nsid >= 0 ? nsid : 0, nsid >= 0 ? nsid + 1 : 0, GFP_ATOMIC);
    spin_unlock_bh(&n->nsid_lock);
    if (err >= 0) {
        nsid_notify(n, NSID_MSG_NEW, err, nl_skb_cb(skb)->portid, nlh, GFP_KERNEL);
        err = 0;
    } else if (err == -ENOSPC && nsid >= 0) {
        nl_set_err_msg_attr(extack, tb[NSID_ATTR_ID], "The specified nsid is already used");
        err = -EEXIST;
    }
    put_net(peer);
    return err;
}

int nsid_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);
    nla_header* tb[NSID_ATTR_MAX + 1];
    const bool strict = netlink_strict_get_check(skb);
    int err = nsid_parse(tb, nlh, strict ? NLV_TRAILING | NLV_MAXTYPE : NLV_DEPRECATED, extack);
    if (err < 0)
        return err;
    if (strict && tb[NSID_ATTR_CURRENT]) {
        nl_set_err_msg_attr(extack, tb[NSID_ATTR_CURRENT], "Unsupported attribute in peer netns getid request");
        return -EINVAL;
    }
    net_namespace* peer = nsid_peer(n, tb, true, extack);
    if (IS_ERR(peer))
        return int(PTR_ERR(peer));

    net_namespace* target = n;
    bool with_current = false;
    int current_id = -1;
    if (tb[NSID_ATTR_TARGET]) {
        target = rtnl_get_net_ns_capable(nl_skb_cb(skb)->sk, nla_read_s32(tb[NSID_ATTR_TARGET]));
        if (IS_ERR(target)) {
            nl_set_err_msg_attr(extack, tb[NSID_ATTR_TARGET], "Target netns reference is invalid");
            put_net(peer);
            return int(PTR_ERR(target));
        }
        with_current = true;
        current_id = peernet2id(n, peer);
    } else {
        get_net(target);
    }

    skbuff* reply = alloc_skb(rtnl_msg_total(NSID_MSG_PAYLOAD), GFP_KERNEL);
    if (!reply) {
        err = -ENOMEM;
    } else {
        err = nsid_fill(reply, nl_skb_cb(skb)->portid, nlh->msg_seq, 0, NSID_MSG_NEW, peernet2id(target, peer),
                        with_current, current_id);
        if (err < 0) {
            WARN_ON(err == -EMSGSIZE);
            kfree_skb(reply);
        } else {
            err = rtnl_unicast(reply, n, nl_skb_cb(skb)->portid);
        }
    }
    put_net(target);
    put_net(peer);
    return err;
}

int nsid_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* requester = sock_net(skb->sk);
    net_namespace* target = requester;
    bool with_target = false;
    if (cb->strict_check) {
        const nlmsg_header* nlh = cb->nlh;
        if (nlmsg_payload_len(nlh) < int(sizeof(rt_family_header))) {
            nl_set_err_msg(cb->extack, "Invalid header length");
            return -EINVAL;
        }
        nla_header* tb[NSID_ATTR_MAX + 1];
        int len = rtnl_attrs_len(nlh, sizeof(rt_family_header));
        int err = __nla_parse(tb, NSID_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(rt_family_header)), len > 0 ? len : 0,
                              nsid_policy, NLV_TRAILING | NLV_MAXTYPE, cb->extack);
        if (err < 0)
            return err;
        for (int i = 0; i <= NSID_ATTR_MAX; i++) {
            if (!tb[i])
                continue;
            if (i != NSID_ATTR_TARGET) {
                nl_set_err_msg(cb->extack, "Unsupported attribute in dump request");
                return -EINVAL;
            }
            target = rtnl_get_net_ns_capable(nl_skb_cb(cb->skb)->sk, nla_read_s32(tb[i]));
            if (IS_ERR(target)) {
                nl_set_err_msg_attr(cb->extack, tb[i], "Invalid target network namespace id");
                return int(PTR_ERR(target));
            }
            with_target = true;
        }
    }

    const long skip = cb->args[0];
    long walked = 0;
    spin_lock_bh(&target->nsid_lock);
    int id = 0;
    while (void* p = idr_get_next(&target->netns_ids, &id)) {
        if (walked >= skip) {
            auto* peer = static_cast<net_namespace*>(p);
            // The requester's own id of the peer, without assigning one.
            int current_id = -1;
            if (with_target)
                current_id = requester == target ? id : peernet2id(requester, peer);
            if (nsid_fill(skb, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, NLM_F_MULTI, NSID_MSG_NEW, id,
                          with_target, current_id) < 0)
                break;
        }
        walked++;
        id++;
    }
    spin_unlock_bh(&target->nsid_lock);
    cb->args[0] = walked;
    if (with_target)
        put_net(target);
    return int(skb->len);
}

}  // namespace

void nsid_notify(net_namespace* n, int type, int id, u32 portid, const nlmsg_header* nlh, gfp_t gfp)
{
    // Without its ROUTE socket (before routing netlink starts) a namespace has no listeners.
    if (!rtnl_socket_of(n))
        return;
    skbuff* msg = alloc_skb(rtnl_msg_total(NSID_MSG_PAYLOAD), gfp);
    if (!msg) {
        rtnl_set_sk_err(n, RTNL_GROUP_NSID, -ENOMEM);
        return;
    }
    if (nsid_fill(msg, portid, nlh ? nlh->msg_seq : 0, 0, type, id, false, 0) < 0) {
        WARN_ON(1);
        kfree_skb(msg);
        rtnl_set_sk_err(n, RTNL_GROUP_NSID, -ENOMEM);
        return;
    }
    rtnl_notify(msg, n, portid, RTNL_GROUP_NSID, nlh, gfp);
}

void nsid_handlers_register()
{
    rtnl_register_msg_handler(0, NSID_MSG_NEW, nsid_new_request, nullptr, RTNL_HANDLER_UNLOCKED);
    rtnl_register_msg_handler(0, NSID_MSG_GET, nsid_get_request, nsid_dump, RTNL_HANDLER_UNLOCKED);
}

}  // namespace varnu
