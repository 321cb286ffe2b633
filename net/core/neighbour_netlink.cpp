// Neighbour messages of routing netlink: entries added, changed, deleted, fetched and dumped
// (proxy entries too), the notifications of entry changes to the neighbour group, and the
// table messages that dump and change a table's thresholds and parameter sets. The lock order
// is in include/net/neighbour.h; add, delete and table changes run under RTNL.
#include "neighbour_internal.h"

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/netevent.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/neighbour.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/netdevice.h>
#include <varnu/percpu.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>
#include <varnu/time.h>

namespace varnu {

static_assert(sizeof(nbr_msg) == 12);
static_assert(sizeof(nbr_cacheinfo) == 16);
static_assert(sizeof(nbrtbl_config) == 32);
static_assert(sizeof(nbrtbl_stats) == 88);

namespace {

// Whole messages: an entry's record and a proxy entry's.
constexpr u32 NEIGH_MSG_TOTAL = 136;
constexpr u32 PNEIGH_MSG_TOTAL = 72;
static_assert(NEIGH_MSG_TOTAL == nlmsg_space(120));

constexpr auto make_entry_policy()
{
    struct table {
        nla_policy_entry e[NBRA_MAX + 1];
    } t{};
    t.e[NBRA_DST] = nla_policy_of(NLA_KIND_BINARY, NEIGH_LLADDR_MAX);
    t.e[NBRA_LLADDR] = nla_policy_of(NLA_KIND_BINARY, NEIGH_LLADDR_MAX);
    t.e[NBRA_CACHEINFO] = nla_policy_of(NLA_KIND_MIN_LEN, sizeof(nbr_cacheinfo));
    t.e[NBRA_PROBES] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRA_VLAN] = nla_policy_of(NLA_KIND_U16);
    t.e[NBRA_PORT] = nla_policy_of(NLA_KIND_U16);
    t.e[NBRA_VNI] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRA_IFINDEX] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRA_MASTER] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRA_PROTOCOL] = nla_policy_of(NLA_KIND_U8);
    return t;
}
constexpr auto entry_policy = make_entry_policy();

constexpr auto make_table_policy()
{
    struct table {
        nla_policy_entry e[NBRTA_MAX + 1];
    } t{};
    t.e[NBRTA_NAME] = nla_policy_of(NLA_KIND_STRING);
    t.e[NBRTA_THRESH1] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRTA_THRESH2] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRTA_THRESH3] = nla_policy_of(NLA_KIND_U32);
    t.e[NBRTA_GC_INTERVAL] = nla_policy_of(NLA_KIND_U64);
    t.e[NBRTA_PARMS] = nla_policy_of(NLA_KIND_NESTED);
    return t;
}
constexpr auto table_policy = make_table_policy();

// What a parameter attribute sets: the value, and whether the attribute is milliseconds (u64)
// or a count (u32).
struct param_attr {
    u16 type;
    u8 var;
    bool msecs;
};
constexpr param_attr param_attrs[] = {
    {NBRTPA_QUEUE_LEN, NEIGH_VAR_UNRES_QLEN_BYTES, false},
    {NBRTPA_QUEUE_LENBYTES, NEIGH_VAR_UNRES_QLEN_BYTES, false},
    {NBRTPA_PROXY_QLEN, NEIGH_VAR_PROXY_QLEN, false},
    {NBRTPA_APP_PROBES, NEIGH_VAR_APP_SOLICIT, false},
    {NBRTPA_UCAST_PROBES, NEIGH_VAR_UCAST_SOLICIT, false},
    {NBRTPA_MCAST_PROBES, NEIGH_VAR_MCAST_SOLICIT, false},
    {NBRTPA_MCAST_REPROBES, NEIGH_VAR_MCAST_RESOLICIT, false},
    {NBRTPA_BASE_REACHABLE_TIME, NEIGH_VAR_BASE_REACHABLE_TIME, true},
    {NBRTPA_GC_STALETIME, NEIGH_VAR_GC_STALE_TIME, true},
    {NBRTPA_DELAY_PROBE_TIME, NEIGH_VAR_DELAY_FIRST_PROBE_TIME, true},
    {NBRTPA_RETRANS_TIME, NEIGH_VAR_RETRANS_TIME, true},
    {NBRTPA_ANYCAST_DELAY, NEIGH_VAR_ANYCAST_DELAY, true},
    {NBRTPA_PROXY_DELAY, NEIGH_VAR_PROXY_DELAY, true},
    {NBRTPA_LOCKTIME, NEIGH_VAR_LOCKTIME, true},
};

constexpr auto make_params_policy()
{
    struct table {
        nla_policy_entry e[NBRTPA_MAX + 1];
    } t{};
    t.e[NBRTPA_IFINDEX] = nla_policy_of(NLA_KIND_U32);
    for (const param_attr& a : param_attrs)
        t.e[a.type] = nla_policy_of(a.msecs ? NLA_KIND_U64 : NLA_KIND_U32);
    return t;
}
constexpr auto params_policy = make_params_policy();

net_namespace* request_net(skbuff* skb)
{
    return sock_net(nl_skb_cb(skb)->sk);
}

// The first registered table of the family, in slot order.
neigh_table* table_of_family(int family)
{
    for (int i = 0; i < NEIGH_NR_TABLES; i++)
        if (neigh_table* tbl = neigh_table_of(i); tbl && tbl->family == family)
            return tbl;
    return nullptr;
}

u32 ticks_since(unsigned long then)
{
    return u32(jiffies_to_clock_t(jiffies - then));
}

int neigh_build_message(skbuff* skb, neighbour* n, u32 pid, u32 seq, int type, unsigned flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, type, sizeof(nbr_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<nbr_msg*>(nlmsg_payload(nlh));
    memset(ndm, 0, sizeof(*ndm));
    ndm->family = u8(n->resolver_ops ? n->resolver_ops->family : n->table->family);
    ndm->ifindex = n->netdev->ifindex;
    ndm->flags = n->ntf_flags;
    ndm->type = n->addr_type;
    u8 state;
    nbr_cacheinfo ci;
    {
        neigh_write_guard g(&n->lock);
        state = n->state;
        ci.since_confirmed = ticks_since(n->confirmed_at);
        ci.since_used = ticks_since(n->used_at);
        ci.since_updated = ticks_since(n->updated_at);
    }
    ndm->state = state;
    ci.refcount = u32(atomic_read(&n->refcount) - 1);
    if (nla_put(skb, NBRA_DST, int(n->table->key_len), n->key))
        goto failure;
    if (state & NUD_USABLE) {
        u8 ha[NEIGH_LLADDR_MAX];
        neigh_ha_snapshot(ha, n, n->netdev);
        unsigned len = n->netdev->addr_len < NEIGH_LLADDR_MAX ? n->netdev->addr_len : NEIGH_LLADDR_MAX;
        if (nla_put(skb, NBRA_LLADDR, int(len), ha))
            goto failure;
    }
    if (nla_put_word(skb, NBRA_PROBES, u32(atomic_read(&n->probes))) || nla_put(skb, NBRA_CACHEINFO, sizeof(ci), &ci))
        goto failure;
    if (n->origin && nla_put_byte(skb, NBRA_PROTOCOL, n->origin))
        goto failure;
    nlmsg_finish(skb, nlh);
    return 0;
failure:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

int pneigh_build_message(skbuff* skb, proxy_neighbour* pn, u32 pid, u32 seq, int type, unsigned flags,
                         neigh_table* tbl)
{
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, type, sizeof(nbr_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ndm = static_cast<nbr_msg*>(nlmsg_payload(nlh));
    memset(ndm, 0, sizeof(*ndm));
    ndm->family = u8(tbl->family);
    ndm->flags = u8(pn->flags | NTF_PROXIED);
    ndm->type = 1;
    ndm->ifindex = pn->netdev ? pn->netdev->ifindex : 0;
    if (nla_put(skb, NBRA_DST, int(tbl->key_len), pn->key) ||
        (pn->origin && nla_put_byte(skb, NBRA_PROTOCOL, pn->origin))) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

void neigh_announce(neighbour* n, int type, unsigned flags, u32 pid)
{
    net_namespace* ns = netdev_namespace(n->netdev);
    if (!ns || !rtnl_socket_of(ns))
        return;  // no ROUTE socket yet, or none any more
    int err = -ENOBUFS;
    skbuff* skb = alloc_skb(NEIGH_MSG_TOTAL, GFP_ATOMIC);
    if (skb) {
        err = neigh_build_message(skb, n, pid, 0, type, flags);
        if (err >= 0) {
            rtnl_notify(skb, ns, 0, RTGROUP_NEIGH, nullptr, GFP_ATOMIC);
            return;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(ns, RTGROUP_NEIGH, err);
}

// ---- entry requests ----

int neigh_add_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    net_namespace* net = request_net(skb);
    if (nlmsg_payload_len(nlh) < int(sizeof(nbr_msg))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nla_header* tb[NBRA_MAX + 1] = {};
    int err = __nla_parse(tb, NBRA_MAX, rtnl_attrs_after(nlh, sizeof(nbr_msg)), rtnl_attrs_len(nlh, sizeof(nbr_msg)),
                          entry_policy.e, NLV_DEPRECATED, extack);
    if (err < 0)
        return err;
    const auto* ndm = static_cast<const nbr_msg*>(nlmsg_payload(nlh));
    if (!tb[NBRA_DST]) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    net_device* dev = nullptr;
    if (ndm->ifindex) {
        dev = __dev_get_by_index(net, ndm->ifindex);
        if (!dev)
            return -ENODEV;
        if (tb[NBRA_LLADDR] && nla_payload_len(tb[NBRA_LLADDR]) < int(dev->addr_len)) {
            nl_set_err_msg(extack, "Invalid link address");
            return -EINVAL;
        }
    }
    neigh_table* tbl = table_of_family(ndm->family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_payload_len(tb[NBRA_DST]) < int(tbl->key_len)) {
        nl_set_err_msg(extack, "Invalid network address");
        return -EINVAL;
    }
    const void* dst = nla_payload(tb[NBRA_DST]);
    u8 protocol = tb[NBRA_PROTOCOL] ? nla_read_u8(tb[NBRA_PROTOCOL]) : 0;

    if (ndm->flags & NTF_PROXIED) {
        proxy_neighbour* pn = pneigh_lookup(tbl, net, dst, dev, true);
        if (!pn)
            return -ENOBUFS;
        pn->flags = ndm->flags;
        if (protocol)
            pn->origin = protocol;
        return 0;
    }
    if (!dev) {
        nl_set_err_msg(extack, "Device not specified");
        return -EINVAL;
    }
    if (tbl->allow_add && !tbl->allow_add(dev, extack))
        return -EINVAL;

    u32 flags = NEIGH_UPDATE_ADMIN;
    neighbour* n = neigh_lookup(tbl, dst, dev);
    if (n) {
        if (nlh->msg_flags & NLM_F_EXCL) {
            neigh_release(n);
            return -EEXIST;
        }
        if (nlh->msg_flags & NLM_F_REPLACE)
            flags |= NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_OVERRIDE_ROUTER;
    } else {
        if (!(nlh->msg_flags & NLM_F_CREATE))
            return -ENOENT;
        bool exempt = (ndm->state & NUD_PERMANENT) || (ndm->flags & NTF_EXTERNAL);
        n = neigh_create_entry(tbl, dst, dev, u8(ndm->flags & NTF_EXTERNAL), exempt, true);
        if (IS_ERR(n))
            return PTR_ERR(n);
        flags |= NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_OVERRIDE_ROUTER;
    }
    if (protocol)
        n->origin = protocol;
    if (ndm->flags & NTF_EXTERNAL)
        flags |= NEIGH_UPDATE_EXT_LEARNED;
    if (ndm->flags & NTF_IS_ROUTER)
        flags |= NEIGH_UPDATE_ROUTER;
    if (ndm->flags & NTF_USE)
        flags |= NEIGH_UPDATE_USE;
    const u8* lladdr = tb[NBRA_LLADDR] ? static_cast<const u8*>(nla_payload(tb[NBRA_LLADDR])) : nullptr;
    err = neigh_update_full(n, lladdr, u8(ndm->state), flags, nl_skb_cb(skb)->portid, extack);
    if (!err && (ndm->flags & NTF_USE)) {
        WRITE_ONCE(n->used_at, jiffies);
        neigh_output_gate(n, nullptr);
    }
    neigh_release(n);
    return err;
}

int neigh_delete_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    net_namespace* net = request_net(skb);
    if (nlmsg_payload_len(nlh) < int(sizeof(nbr_msg)))
        return -EINVAL;
    const auto* ndm = static_cast<const nbr_msg*>(nlmsg_payload(nlh));
    nla_header* dst_attr =
        nla_find(rtnl_attrs_after(nlh, sizeof(nbr_msg)), rtnl_attrs_len(nlh, sizeof(nbr_msg)), NBRA_DST);
    if (!dst_attr) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    net_device* dev = nullptr;
    if (ndm->ifindex && !(dev = __dev_get_by_index(net, ndm->ifindex)))
        return -ENODEV;
    neigh_table* tbl = table_of_family(ndm->family);
    if (!tbl)
        return -EAFNOSUPPORT;
    if (nla_payload_len(dst_attr) < int(tbl->key_len)) {
        nl_set_err_msg(extack, "Invalid network address");
        return -EINVAL;
    }
    const void* dst = nla_payload(dst_attr);
    if (ndm->flags & NTF_PROXIED)
        return pneigh_delete(tbl, net, dst, dev);
    if (!dev)
        return -EINVAL;
    neighbour* n = neigh_lookup(tbl, dst, dev);
    if (!n)
        return -ENOENT;
    int err = neigh_update(n, nullptr, NUD_UNRESOLVED, NEIGH_UPDATE_OVERRIDE | NEIGH_UPDATE_ADMIN,
                           nl_skb_cb(skb)->portid);
    neigh_write_guard g(&tbl->lock);
    // The table's reference keeps it while the lookup's goes.
    neigh_release(n);
    neigh_unlink_from_table(n, tbl);
    return err;
}

int neigh_get_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = request_net(skb);
    if (nlmsg_payload_len(nlh) < int(sizeof(nbr_msg))) {
        nl_set_err_msg(extack, "Invalid header for neighbor get request");
        return -EINVAL;
    }
    const auto* ndm = static_cast<const nbr_msg*>(nlmsg_payload(nlh));
    if (ndm->pad1 || ndm->pad2 || ndm->state || ndm->type) {
        nl_set_err_msg(extack, "Invalid values in header for neighbor get request");
        return -EINVAL;
    }
    if (ndm->flags & ~NTF_PROXIED) {
        nl_set_err_msg(extack, "Invalid flags in header for neighbor get request");
        return -EINVAL;
    }
    nla_header* tb[NBRA_MAX + 1] = {};
    int err = __nla_parse(tb, NBRA_MAX, rtnl_attrs_after(nlh, sizeof(nbr_msg)), rtnl_attrs_len(nlh, sizeof(nbr_msg)),
                          entry_policy.e, NLV_STRICT, extack);
    if (err < 0)
        return err;
    neigh_table* tbl = table_of_family(ndm->family);
    if (!tbl) {
        nl_set_err_msg(extack, "Unsupported family in header for neighbor get request");
        return -EAFNOSUPPORT;
    }
    for (int i = 0; i <= NBRA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i != NBRA_DST) {
            nl_set_err_msg(extack, "Unsupported attribute in neighbor get request");
            return -EINVAL;
        }
        if (nla_payload_len(tb[i]) != int(tbl->key_len)) {
            nl_set_err_msg(extack, "Invalid network address in neighbor get request");
            return -EINVAL;
        }
    }
    net_device* dev = nullptr;
    if (ndm->ifindex && !(dev = __dev_get_by_index(net, ndm->ifindex))) {
        nl_set_err_msg(extack, "Unknown device ifindex");
        return -ENODEV;
    }
    if (!tb[NBRA_DST]) {
        nl_set_err_msg(extack, "Network address not specified");
        return -EINVAL;
    }
    const void* dst = nla_payload(tb[NBRA_DST]);
    u32 pid = nl_skb_cb(skb)->portid;
    skbuff* reply;
    if (ndm->flags & NTF_PROXIED) {
        proxy_neighbour* pn = pneigh_lookup(tbl, net, dst, dev, false);
        if (!pn) {
            nl_set_err_msg(extack, "Proxy neighbour entry not found");
            return -ENOENT;
        }
        reply = alloc_skb(PNEIGH_MSG_TOTAL, GFP_KERNEL);
        if (!reply)
            return -ENOBUFS;
        err = pneigh_build_message(reply, pn, pid, nlh->msg_seq, RTM_NEWNEIGH, 0, tbl);
    } else {
        if (!dev) {
            nl_set_err_msg(extack, "No device specified");
            return -EINVAL;
        }
        neighbour* n = neigh_lookup(tbl, dst, dev);
        if (!n) {
            nl_set_err_msg(extack, "Neighbour entry not found");
            return -ENOENT;
        }
        reply = alloc_skb(NEIGH_MSG_TOTAL, GFP_KERNEL);
        if (!reply) {
            neigh_release(n);
            return -ENOBUFS;
        }
        err = neigh_build_message(reply, n, pid, nlh->msg_seq, RTM_NEWNEIGH, 0);
        neigh_release(n);
    }
    if (err < 0) {
        kfree_skb(reply);
        return err;
    }
    return rtnl_unicast(reply, net, pid);
}

// ---- entry dumps ----

struct entry_dump_filter {
    int dev_idx;
    int master_idx;
};

int entry_dump_parse(const nlmsg_header* nlh, bool strict, entry_dump_filter* f, nl_ext_ack* extack)
{
    nla_header* tb[NBRA_MAX + 1] = {};
    if (strict) {
        if (nlmsg_payload_len(nlh) < int(sizeof(nbr_msg))) {
            nl_set_err_msg(extack, "Invalid header for neighbor dump request");
            return -EINVAL;
        }
        const auto* ndm = static_cast<const nbr_msg*>(nlmsg_payload(nlh));
        if (ndm->pad1 || ndm->pad2 || ndm->ifindex || ndm->state || ndm->type) {
            nl_set_err_msg(extack, "Invalid values in header for neighbor dump request");
            return -EINVAL;
        }
        if (ndm->flags & ~NTF_PROXIED) {
            nl_set_err_msg(extack, "Invalid flags in header for neighbor dump request");
            return -EINVAL;
        }
        int err = __nla_parse(tb, NBRA_MAX, rtnl_attrs_after(nlh, sizeof(nbr_msg)),
                              rtnl_attrs_len(nlh, sizeof(nbr_msg)), entry_policy.e, NLV_STRICT, extack);
        if (err < 0)
            return err;
    } else {
        if (nlmsg_payload_len(nlh) < int(sizeof(nbr_msg))) {
            nl_set_err_msg(extack, "Invalid header length");
            return 0;
        }
        if (__nla_parse(tb, NBRA_MAX, rtnl_attrs_after(nlh, sizeof(nbr_msg)), rtnl_attrs_len(nlh, sizeof(nbr_msg)),
                        entry_policy.e, NLV_DEPRECATED, extack) < 0)
            return 0;  // a lenient dump runs without filters
    }
    for (int i = 0; i <= NBRA_MAX; i++) {
        if (!tb[i])
            continue;
        if (i == NBRA_IFINDEX)
            f->dev_idx = int(nla_read_u32(tb[i]));
        else if (i == NBRA_MASTER)
            f->master_idx = int(nla_read_u32(tb[i]));
        else if (strict) {
            nl_set_err_msg(extack, "Unsupported attribute in neighbor dump request");
            return -EINVAL;
        }
    }
    return 0;
}

bool filtered_out(net_device* dev, const entry_dump_filter& f)
{
    if (f.dev_idx && (!dev || dev->ifindex != f.dev_idx))
        return true;
    if (f.master_idx) {
        net_device* master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
        if (!master || master->ifindex != f.master_idx)
            return true;
    }
    return false;
}

// One table's buckets from the saved place: cb->args[1] the bucket, cb->args[2] the index in
// it. `emit` returns false when the buffer is full; the place is saved there. -1 when full.
template <typename Entry, typename First, typename Next, typename Emit>
int walk_buckets(nl_callback* cb, unsigned count, First first, Next next, Emit emit)
{
    unsigned h = unsigned(cb->args[1]);
    int s_idx = int(cb->args[2]);
    int idx = 0;
    int rc = 0;
    for (; h < count; h++, s_idx = 0) {
        idx = 0;
        for (Entry* e = first(h); e; e = next(e), idx++) {
            if (idx >= s_idx && !emit(e)) {
                rc = -1;
                goto out;
            }
        }
    }
out:
    cb->args[1] = long(h);
    cb->args[2] = idx;
    return rc;
}

int dump_table_entries(skbuff* skb, nl_callback* cb, neigh_table* tbl, const entry_dump_filter& f, unsigned flags)
{
    net_namespace* net = sock_net(skb->sk);
    neigh_read_lock();
    neigh_hash_table* nht = rcu_dereference(tbl->hash_table);
    int rc = walk_buckets<neighbour>(
        cb, 1u << nht->shift, [&](unsigned h) { return rcu_dereference(nht->buckets[h]); },
        [](neighbour* n) { return rcu_dereference(n->hash_next); },
        [&](neighbour* n) {
            if (netdev_namespace(n->netdev) != net || filtered_out(n->netdev, f))
                return true;
            return neigh_build_message(skb, n, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, RTM_NEWNEIGH, flags) == 0;
        });
    neigh_read_unlock();
    return rc;
}

int dump_table_proxies(skbuff* skb, nl_callback* cb, neigh_table* tbl, const entry_dump_filter& f, unsigned flags)
{
    net_namespace* net = sock_net(skb->sk);
    neigh_write_guard g(&tbl->lock);
    return walk_buckets<proxy_neighbour>(
        cb, PNEIGH_HASH_SIZE, [&](unsigned h) { return tbl->proxy_buckets[h]; },
        [](proxy_neighbour* pn) { return pn->next; },
        [&](proxy_neighbour* pn) {
            if (pn->netns != net || filtered_out(pn->netdev, f))
                return true;
            return pneigh_build_message(skb, pn, nl_skb_cb(cb->skb)->portid, cb->nlh->msg_seq, RTM_NEWNEIGH, flags,
                                        tbl) == 0;
        });
}

int neigh_dump(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    int family = static_cast<const u8*>(nlmsg_payload(nlh))[0];
    bool proxy = nlmsg_payload_len(nlh) >= int(sizeof(nbr_msg)) &&
                 static_cast<const nbr_msg*>(nlmsg_payload(nlh))->flags == NTF_PROXIED;
    entry_dump_filter f = {};
    int err = entry_dump_parse(nlh, cb->strict_check, &f, cb->extack);
    if (err < 0 && cb->strict_check)
        return err;
    unsigned flags = NLM_F_MULTI;
    if (f.dev_idx || f.master_idx)
        flags |= NLM_F_FILTERED;

    int t = int(cb->args[0]);
    for (; t < NEIGH_NR_TABLES; t++) {
        neigh_table* tbl = neigh_table_of(t);
        if (!tbl || (family && tbl->family != family))
            continue;
        if (t > cb->args[0]) {
            cb->args[1] = 0;
            cb->args[2] = 0;
        }
        int rc = proxy ? dump_table_proxies(skb, cb, tbl, f, flags) : dump_table_entries(skb, cb, tbl, f, flags);
        if (rc < 0)
            break;
    }
    cb->args[0] = t;
    return int(skb->len);
}

// ---- table messages ----

int put_msecs(skbuff* skb, int type, unsigned long j)
{
    u64 ms = jiffies_to_msecs(j);
    return nla_put_64bit(skb, type, sizeof(ms), &ms, NBRTPA_PAD);
}

int fill_params(skbuff* skb, neigh_params* p)
{
    nla_header* nest = nla_nest_open(skb, NBRTA_PARMS);
    if (!nest)
        return -ENOBUFS;
    int qbytes = neigh_var(p, NEIGH_VAR_UNRES_QLEN_BYTES);
    if ((p->netdev && nla_put_word(skb, NBRTPA_IFINDEX, u32(p->netdev->ifindex))) ||
        nla_put_word(skb, NBRTPA_REFCNT, u32(atomic_read(&p->refcount))) ||
        nla_put_word(skb, NBRTPA_QUEUE_LENBYTES, u32(qbytes)) ||
        nla_put_word(skb, NBRTPA_QUEUE_LEN, u32(qbytes / NEIGH_FRAME_TRUESIZE)) ||
        nla_put_word(skb, NBRTPA_PROXY_QLEN, u32(neigh_var(p, NEIGH_VAR_PROXY_QLEN))) ||
        nla_put_word(skb, NBRTPA_APP_PROBES, u32(neigh_var(p, NEIGH_VAR_APP_SOLICIT))) ||
        nla_put_word(skb, NBRTPA_UCAST_PROBES, u32(neigh_var(p, NEIGH_VAR_UCAST_SOLICIT))) ||
        nla_put_word(skb, NBRTPA_MCAST_PROBES, u32(neigh_var(p, NEIGH_VAR_MCAST_SOLICIT))) ||
        nla_put_word(skb, NBRTPA_MCAST_REPROBES, u32(neigh_var(p, NEIGH_VAR_MCAST_RESOLICIT))) ||
        put_msecs(skb, NBRTPA_REACHABLE_TIME, unsigned(p->reachable_time)) ||
        put_msecs(skb, NBRTPA_BASE_REACHABLE_TIME, unsigned(neigh_var(p, NEIGH_VAR_BASE_REACHABLE_TIME))) ||
        put_msecs(skb, NBRTPA_GC_STALETIME, unsigned(neigh_var(p, NEIGH_VAR_GC_STALE_TIME))) ||
        put_msecs(skb, NBRTPA_DELAY_PROBE_TIME, unsigned(neigh_var(p, NEIGH_VAR_DELAY_FIRST_PROBE_TIME))) ||
        put_msecs(skb, NBRTPA_RETRANS_TIME, unsigned(neigh_var(p, NEIGH_VAR_RETRANS_TIME))) ||
        put_msecs(skb, NBRTPA_ANYCAST_DELAY, unsigned(neigh_var(p, NEIGH_VAR_ANYCAST_DELAY))) ||
        put_msecs(skb, NBRTPA_PROXY_DELAY, unsigned(neigh_var(p, NEIGH_VAR_PROXY_DELAY))) ||
        put_msecs(skb, NBRTPA_LOCKTIME, unsigned(neigh_var(p, NEIGH_VAR_LOCKTIME)))) {
        nla_nest_drop(skb, nest);
        return -EMSGSIZE;
    }
    return nla_nest_close(skb, nest);
}

int fill_table_record(skbuff* skb, neigh_table* tbl, u32 pid, u32 seq, unsigned flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, RTM_NEWNEIGHTABLE, sizeof(nbrtbl_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* m = static_cast<nbrtbl_msg*>(nlmsg_payload(nlh));
    memset(m, 0, sizeof(*m));
    m->family = u8(tbl->family);
    neigh_write_guard g(&tbl->lock);
    u64 gc = jiffies_to_msecs(unsigned(tbl->gc_interval));
    if (nla_put_text(skb, NBRTA_NAME, tbl->id) || nla_put_64bit(skb, NBRTA_GC_INTERVAL, sizeof(gc), &gc, NBRTA_PAD) ||
        nla_put_word(skb, NBRTA_THRESH1, u32(tbl->gc_thresh1)) ||
        nla_put_word(skb, NBRTA_THRESH2, u32(tbl->gc_thresh2)) || nla_put_word(skb, NBRTA_THRESH3, u32(tbl->gc_thresh3)))
        goto failure;
    {
        unsigned long now = jiffies;
        neigh_hash_table* nht = tbl->hash_table;
        nbrtbl_config cfg = {};
        cfg.key_len = u16(tbl->key_len);
        cfg.entry_size = u16(tbl->entry_size);
        cfg.entries = u32(atomic_read(&tbl->entries));
        cfg.since_last_flush = jiffies_to_msecs(now - tbl->last_flush);
        cfg.since_last_rand = jiffies_to_msecs(now - tbl->last_rand);
        cfg.hash_rnd = nht->hash_rnd[0];
        cfg.hash_mask = (1u << nht->shift) - 1;
        cfg.proxy_qlen = tbl->proxy_queue.qlen;
        if (nla_put(skb, NBRTA_CONFIG, sizeof(cfg), &cfg))
            goto failure;
    }
    {
        const neigh_statistics* st = this_cpu_ptr(tbl->stats);
        nbrtbl_stats out = {st->allocs,         st->destroys,         st->hash_grows,       st->res_failed,
                            st->lookups,        st->hits,             st->rcv_probes_mcast, st->rcv_probes_ucast,
                            st->periodic_gc_runs, st->forced_gc_runs, st->table_fulls};
        if (nla_put_64bit(skb, NBRTA_STATS, sizeof(out), &out, NBRTA_PAD))
            goto failure;
    }
    if (fill_params(skb, &tbl->params) < 0)
        goto failure;
    g.unlock();
    nlmsg_finish(skb, nlh);
    return 0;
failure:
    g.unlock();
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

int fill_params_record(skbuff* skb, neigh_table* tbl, neigh_params* p, u32 pid, u32 seq, unsigned flags)
{
    nlmsg_header* nlh = nlmsg_append(skb, pid, seq, RTM_NEWNEIGHTABLE, sizeof(nbrtbl_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* m = static_cast<nbrtbl_msg*>(nlmsg_payload(nlh));
    memset(m, 0, sizeof(*m));
    m->family = u8(tbl->family);
    if (nla_put_text(skb, NBRTA_NAME, tbl->id) || fill_params(skb, p) < 0) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

// cb->args: [0] table slot, [1] 0 before the table record, then 1 + the parameter sets done.
int neigh_table_dump(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    net_namespace* net = sock_net(skb->sk);
    if (cb->strict_check) {
        if (nlmsg_payload_len(nlh) < int(sizeof(nbrtbl_msg))) {
            nl_set_err_msg(cb->extack, "Invalid header for neighbor table dump request");
            return -EINVAL;
        }
        const auto* m = static_cast<const nbrtbl_msg*>(nlmsg_payload(nlh));
        if (m->pad1 || m->pad2) {
            nl_set_err_msg(cb->extack, "Invalid values in header for neighbor table dump request");
            return -EINVAL;
        }
        if (nlmsg_payload_len(nlh) > int(sizeof(nbrtbl_msg))) {
            nl_set_err_msg(cb->extack, "Invalid data after header in neighbor table dump request");
            return -EINVAL;
        }
    }
    int family = static_cast<const u8*>(nlmsg_payload(nlh))[0];
    u32 pid = nl_skb_cb(cb->skb)->portid;
    int t = int(cb->args[0]);
    for (; t < NEIGH_NR_TABLES; t++) {
        neigh_table* tbl = neigh_table_of(t);
        if (!tbl || (family && tbl->family != family))
            continue;
        if (t > cb->args[0])
            cb->args[1] = 0;
        if (cb->args[1] == 0) {
            if (fill_table_record(skb, tbl, pid, nlh->msg_seq, NLM_F_MULTI) < 0)
                break;
            cb->args[1] = 1;
        }
        long done = 1;
        bool full = false;
        {
            neigh_write_guard g(&tbl->lock);
            for (neigh_params* p : list_entries(&tbl->params_list, &neigh_params::link)) {
                if (!p->netdev || p->netns != net)
                    continue;
                if (done++ < cb->args[1])
                    continue;
                if (fill_params_record(skb, tbl, p, pid, nlh->msg_seq, NLM_F_MULTI) < 0) {
                    full = true;
                    break;
                }
                cb->args[1] = done;
            }
        }
        if (full)
            break;
    }
    cb->args[0] = t;
    return int(skb->len);
}

int set_params(neigh_params* p, nla_header* parms_attr, nl_ext_ack* extack)
{
    nla_header* tbp[NBRTPA_MAX + 1] = {};
    int err = nla_parse_nest_liberal(tbp, NBRTPA_MAX, parms_attr, params_policy.e, extack);
    if (err < 0)
        return err;
    for (const param_attr& a : param_attrs) {
        const nla_header* attr = tbp[a.type];
        if (!attr)
            continue;
        int value;
        if (a.msecs)
            value = int(__msecs_to_jiffies(u32(nla_read_u64(attr))));
        else if (a.type == NBRTPA_QUEUE_LEN)
            value = int(nla_read_u32(attr) * NEIGH_FRAME_TRUESIZE);
        else
            value = int(nla_read_u32(attr));
        neigh_params_set(p, static_cast<enum neigh_var>(a.var), value);
        if (a.type == NBRTPA_BASE_REACHABLE_TIME)
            p->reachable_time = int(neigh_rand_reach_time(unsigned(value)));
        else if (a.type == NBRTPA_DELAY_PROBE_TIME)
            call_netevent_notifiers(NETEVENT_DELAY_PROBE_TIME_UPDATE, p);
    }
    return 0;
}

int neigh_table_set_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* net = request_net(skb);
    if (nlmsg_payload_len(nlh) < int(sizeof(nbrtbl_msg))) {
        nl_set_err_msg(extack, "Invalid header length");
        return -EINVAL;
    }
    nla_header* tb[NBRTA_MAX + 1] = {};
    int err = __nla_parse(tb, NBRTA_MAX, rtnl_attrs_after(nlh, sizeof(nbrtbl_msg)),
                          rtnl_attrs_len(nlh, sizeof(nbrtbl_msg)), table_policy.e, NLV_DEPRECATED, extack);
    if (err < 0)
        return err;
    if (!tb[NBRTA_NAME])
        return -EINVAL;
    int family = static_cast<const nbrtbl_msg*>(nlmsg_payload(nlh))->family;
    neigh_table* tbl = nullptr;
    for (int i = 0; i < NEIGH_NR_TABLES && !tbl; i++) {
        neigh_table* t = neigh_table_of(i);
        if (t && (!family || t->family == family) && !nla_strcmp(tb[NBRTA_NAME], t->id))
            tbl = t;
    }
    if (!tbl)
        return -ENOENT;

    neigh_write_guard g(&tbl->lock);
    if (tb[NBRTA_PARMS]) {
        nla_header* tbp[NBRTPA_MAX + 1] = {};
        err = nla_parse_nest_liberal(tbp, NBRTPA_MAX, tb[NBRTA_PARMS], params_policy.e, extack);
        if (err < 0)
            return err;
        int ifindex = tbp[NBRTPA_IFINDEX] ? int(nla_read_u32(tbp[NBRTPA_IFINDEX])) : 0;
        neigh_params* p = nullptr;
        for (neigh_params* q : list_entries(&tbl->params_list, &neigh_params::link)) {
            if ((!q->netdev && !ifindex && net == &init_net) ||
                (q->netdev && q->netdev->ifindex == ifindex && q->netns == net)) {
                p = q;
                break;
            }
        }
        if (!p)
            return -ENOENT;
        err = set_params(p, tb[NBRTA_PARMS], extack);
        if (err < 0)
            return err;
    }
    if ((tb[NBRTA_THRESH1] || tb[NBRTA_THRESH2] || tb[NBRTA_THRESH3] || tb[NBRTA_GC_INTERVAL]) && net != &init_net)
        return -ENOENT;
    if (tb[NBRTA_THRESH1])
        tbl->gc_thresh1 = int(nla_read_u32(tb[NBRTA_THRESH1]));
    if (tb[NBRTA_THRESH2])
        tbl->gc_thresh2 = int(nla_read_u32(tb[NBRTA_THRESH2]));
    if (tb[NBRTA_THRESH3])
        tbl->gc_thresh3 = int(nla_read_u32(tb[NBRTA_THRESH3]));
    if (tb[NBRTA_GC_INTERVAL])
        tbl->gc_interval = int(__msecs_to_jiffies(u32(nla_read_u64(tb[NBRTA_GC_INTERVAL]))));
    return 0;
}

}  // namespace

void neigh_params_set(neigh_params* p, enum neigh_var v, int value)
{
    p->values_set |= 1u << v;
    p->values[v] = value;
}

void neigh_notify(neighbour* n, neigh_event ev, u32 pid)
{
    if (ev == neigh_event::changed) {
        call_netevent_notifiers(NETEVENT_NEIGH_UPDATE, n);
        neigh_announce(n, RTM_NEWNEIGH, 0, pid);
    } else {
        neigh_announce(n, RTM_DELNEIGH, 0, 0);
    }
}

void neigh_app_ns(neighbour* n)
{
    neigh_announce(n, RTM_QUERYNEIGH, NLM_F_REQUEST, 0);
}

int neigh_start()
{
    rtnl_register_msg_handler(0, RTM_NEWNEIGH, neigh_add_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_DELNEIGH, neigh_delete_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_QUERYNEIGH, neigh_get_request, neigh_dump, 0);
    rtnl_register_msg_handler(0, RTM_QUERYNEIGHTABLE, nullptr, neigh_table_dump, 0);
    rtnl_register_msg_handler(0, RTM_SETNEIGHTABLE, neigh_table_set_request, nullptr, 0);
    return 0;
}

}  // namespace varnu
