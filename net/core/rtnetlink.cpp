// The routing-netlink core: the handler registry (one table of 92 records per protocol
// family, allocated on the family's first registration), the dispatcher that every ROUTE
// kernel socket runs for each request, the send helpers, the per-namespace ROUTE socket and
// the start-up registrations.
//
// Readers of the registry (the dispatcher) hold no lock: they look records up under RCU, and
// a published record is never changed in place (a change publishes a copy and frees the old
// record after a grace period). Writers hold RTNL. A family's table is freed only after
// synchronize_net, so a reader that still saw the family's slot never touches freed memory.
#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/module.h>
#include <varnu/netdevice.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

using handler_table = rtnl_handler*[RTNL_TYPE_SLOTS];

// Slot f: null or the family's table; written under RTNL, read under RCU.
handler_table* rtnl_handler_tables[RTNL_FAMILY_COUNT];

// The per-namespace ROUTE kernel socket, kept in the namespace's data array.
struct rtnl_net_state {
    // Set by rtnl_net_socket_create and reset to null on namespace exit, so senders must expect
    // null outside that span.
    sock* route_sock;
};
// Filled in when rtnl_pernet_ops is registered; it is the key to each namespace's rtnl_net_state.
unsigned rtnl_net_id;

// Message types start at RTM_FIRST_TYPE, so that type lands in slot 0. There is no range check
// here; callers do their own.
int type_index(int type) { return type - RTM_FIRST_TYPE; }

handler_table* table_of(int family)
{
    return rcu_dereference(rtnl_handler_tables[family]);
}

// The record of (family, type) under RCU or RTNL; null when none.
rtnl_handler* handler_of(int family, int type)
{
    handler_table* t = table_of(family);
    return t ? rcu_dereference((*t)[type_index(type)]) : nullptr;
}

// Merges a registration into the slot: a null request or dump keeps the callback already there,
// and flags are only ever added. One type can thus get its request and dump callbacks from two
// separate calls.
int rtnl_handler_install(module* owner, int family, int type, rtnl_request_fn request, rtnl_dump_fn dump, u32 flags)
{
    BUG_ON(family < 0 || family >= RTNL_FAMILY_COUNT);
    BUG_ON(type < RTM_FIRST_TYPE || type > RTM_LAST_TYPE);
    rtnl_lock();
    handler_table* table = rtnl_handler_tables[family];
    if (!table) {
        table = static_cast<handler_table*>(kzalloc(sizeof(handler_table), GFP_KERNEL));
        if (!table) {
            rtnl_unlock();
            return -ENOBUFS;
        }
        // The zeroed table is published before it has any record, which readers handle as no
        // handler. If the record allocation below fails, the empty table simply stays for the next
        // registration.
        rcu_assign_pointer(rtnl_handler_tables[family], table);
    }
    rtnl_handler* old = (*table)[type_index(type)];
    rtnl_handler* fresh;
    // Works on a private copy, because the dispatcher may be reading the old record at this moment
    // without a lock.
    if (old)
        fresh = static_cast<rtnl_handler*>(kmemdup(old, sizeof(*old), GFP_KERNEL));
    else
        fresh = static_cast<rtnl_handler*>(kzalloc(sizeof(*fresh), GFP_KERNEL));
    if (!fresh) {
        rtnl_unlock();
        return -ENOBUFS;
    }
    // A different owner or callback only triggers a warning; the newer registration still wins.
    WARN_ON(fresh->owner && fresh->owner != owner);
    fresh->owner = owner;
    if (request) {
        WARN_ON(fresh->request && fresh->request != request);
        fresh->request = request;
    }
    if (dump) {
        WARN_ON(fresh->dump && fresh->dump != dump);
        fresh->dump = dump;
    }
    fresh->flags |= flags;
    // Published last, when every field is filled in, so a reader sees either the complete old
    // record or the complete new one.
    rcu_assign_pointer((*table)[type_index(type)], fresh);
    if (old)
        kfree_rcu(old, rcu);
    rtnl_unlock();
    return 0;
}

}  // namespace

int rtnl_register_module(module* owner, int family, int type, rtnl_request_fn request, rtnl_dump_fn dump,
                         u32 flags)
{
    return rtnl_handler_install(owner, family, type, request, dump, flags);
}

// For built-in code: there is no owner module to pin, and a failure is logged rather than
// returned.
void rtnl_register_msg_handler(int family, int type, rtnl_request_fn request, rtnl_dump_fn dump, u32 flags)
{
    if (rtnl_handler_install(nullptr, family, type, request, dump, flags) < 0)
        printk(KERN_ERR "Unable to register rtnetlink message handler, protocol = %d, message type = %d\n",
               family, type);
}

// Returns -ENOENT only if the family has no table at all; clearing a slot that is already empty
// counts as success.
int rtnl_unregister(int family, int type)
{
    BUG_ON(family < 0 || family >= RTNL_FAMILY_COUNT);
    BUG_ON(type < RTM_FIRST_TYPE || type > RTM_LAST_TYPE);
    rtnl_lock();
    handler_table* table = rtnl_handler_tables[family];
    if (!table) {
        rtnl_unlock();
        return -ENOENT;
    }
    rtnl_handler* old = (*table)[type_index(type)];
    RCU_INIT_POINTER((*table)[type_index(type)], nullptr);
    rtnl_unlock();
    // The slot was cleared under the lock, so no new reader can find the record; the deferred free
    // covers those that already have it.
    if (old)
        kfree_rcu(old, rcu);
    return 0;
}

void rtnl_unregister_all(int family)
{
    BUG_ON(family < 0 || family >= RTNL_FAMILY_COUNT);
    rtnl_lock();
    handler_table* table = rtnl_handler_tables[family];
    if (!table) {
        rtnl_unlock();
        return;
    }
    // The table is hidden first and its records cleared after, so new lookups find no table while
    // old readers meet either a live record or null.
    RCU_INIT_POINTER(rtnl_handler_tables[family], nullptr);
    for (rtnl_handler*& slot : *table) {
        rtnl_handler* h = slot;
        if (!h)
            continue;
        RCU_INIT_POINTER(slot, nullptr);
        kfree_rcu(h, rcu);
    }
    rtnl_unlock();
    // Waits out readers still indexing the table itself. It comes after the unlock so that RTNL is
    // not held during the grace period.
    synchronize_net();
    kfree(table);
}

// ---- dispatch ----

namespace {

// The module of a record pinned for the call; false when it is going away.
bool pin_owner(const rtnl_handler* h)
{
    // Must run inside the read section that found the record. A record without an owner belongs to
    // built-in code and needs no pin.
    return !h->owner || try_module_get(h->owner);
}
void unpin_owner(module* owner)
{
    if (owner)
        module_put(owner);
}

// Starts a dump with the family's own dump callback, or with that of family 0 when there is none.
int dispatch_dump(skbuff* skb, nlmsg_header* nlh, int family, int type, net_namespace* n)
{
    rcu_read_lock();
    rtnl_handler* h = handler_of(family, type);
    if (!h || !h->dump)
        h = handler_of(0, type);
    if (!h || !h->dump) {
        rcu_read_unlock();
        return -EOPNOTSUPP;
    }
    // Everything needed later is copied out now, since the record may be freed as soon as the read
    // lock is dropped. The pinned module keeps the callback's code loaded.
    rtnl_dump_fn dump = h->dump;
    module* owner = h->owner;
    u32 min_dump_alloc = type == RTM_GETLINK ? rtnl_link_dump_min_alloc(nlh, n) : 0;
    if (!pin_owner(h)) {
        rcu_read_unlock();
        return -EPROTONOSUPPORT;
    }
    rcu_read_unlock();

    nl_dump_control c = {};
    c.dump = dump;
    // A dump can go on over several reads after this function returns, so the module is handed to
    // the dump itself; the pin taken above covers only the start.
    c.owner = owner;
    c.min_dump_alloc = min_dump_alloc;
    int err = __netlink_dump_start(rtnl_socket_of(n), skb, nlh, &c);
    unpin_owner(owner);
    return err;
}

int dispatch_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack, int family, int type)
{
    rcu_read_lock();
    rtnl_handler* h = handler_of(family, type);
    if (!h || !h->request) {
        // The family is rewritten along with the record, because the second lookup under RTNL has
        // to search where this one succeeded.
        family = 0;
        h = handler_of(0, type);
    }
    if (!h || !h->request) {
        rcu_read_unlock();
        return -EOPNOTSUPP;
    }
    module* owner = h->owner;
    if (!pin_owner(h)) {
        rcu_read_unlock();
        return -EPROTONOSUPPORT;
    }
    int err;
    // Unlocked handlers run without RTNL and do their own locking. The callback is read before the
    // read lock goes, because the record may not outlive it.
    if (h->flags & RTNL_HANDLER_UNLOCKED) {
        rtnl_request_fn request = h->request;
        rcu_read_unlock();
        err = request ? request(skb, nlh, extack) : -EOPNOTSUPP;
    } else {
        rcu_read_unlock();
        rtnl_lock();
        // The record may have gone while the lock was awaited: look again.
        h = handler_of(family, type);
        err = h && h->request ? h->request(skb, nlh, extack) : -EOPNOTSUPP;
        rtnl_unlock();
    }
    // Drops the module pinned at the first lookup, even when the second one found another record
    // or none.
    unpin_owner(owner);
    return err;
}

}  // namespace

int rtnl_dispatch_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    int type = nlh->msg_type;
    // Keeps the table index in range at the upper end before any lookup.
    if (type > RTM_LAST_TYPE)
        return -EOPNOTSUPP;
    // A bare header carries no family byte to dispatch on, so it is accepted and nothing is done.
    if (nlh->msg_len == NLMSG_HEADER_SIZE)
        return 0;
    int family = static_cast<const u8*>(nlmsg_payload(nlh))[0];
    // Types come in groups of four, so the offset modulo 4 gives the operation: offsets 2 and 6
    // both give 2 and are the same kind in different groups.
    int kind = (type - RTM_FIRST_TYPE) % 4;
    net_namespace* n = sock_net(nl_skb_cb(skb)->sk);

    // Reading is open to everyone; every other kind needs CAP_NET_ADMIN, checked here once for all
    // handlers.
    if (kind != RTM_KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN))
        return -EPERM;
    // An unknown family, or below one without a table, is served by the handlers of family 0
    // instead of being refused.
    if (family >= RTNL_FAMILY_COUNT)
        family = 0;
    {
        rcu_read_lock();
        bool has_table = table_of(family) != nullptr;
        rcu_read_unlock();
        if (!has_table)
            family = 0;
    }
    if (kind == RTM_KIND_GET && (nlh->msg_flags & NLM_F_DUMP))
        return dispatch_dump(skb, nlh, family, type, n);
    return dispatch_request(skb, nlh, extack, family, type);
}

// Runs each family's own dump for the requested type, resuming across calls through cb->family. If
// family 2 fills the buffer, 2 is stored, and the next call re-enters it with its args intact
// before moving on to 3. The tables are read without RCU because dumps on this socket run under
// RTNL.
int rtnl_dump_every_family(skbuff* skb, nl_callback* cb)
{
    int resume = cb->family ? cb->family : 1;
    int idx = type_index(cb->nlh->msg_type);
    int ret = 0;
    int family = resume;
    for (; family < RTNL_FAMILY_COUNT; family++) {
        if (family == RTNL_FAMILY_PACKET || idx < 0 || idx >= RTNL_TYPE_SLOTS)
            continue;
        handler_table* t = rtnl_handler_tables[family];
        rtnl_handler* h = t ? (*t)[idx] : nullptr;
        if (!h || !h->dump)
            continue;
        if (family != resume) {
            // Each family starts its own walk afresh.
            for (long& a : cb->args)
                a = 0;
            cb->prev_seq = 0;
            cb->seq = 0;
        }
        ret = h->dump(skb, cb);
        if (ret)
            break;
    }
    // After the last family this stores RTNL_FAMILY_COUNT, so the next call skips the loop, writes
    // nothing and returns 0, which ends the dump.
    cb->family = u16(family);
    // A non-zero length asks netlink for another round, so a family's error is reported only when
    // the buffer is empty.
    return skb->len ? int(skb->len) : ret;
}

// Sizes a link dump's buffer for the largest device message under the request's filter mask. A
// short or unparsable request, or one with no mask, gets the standard size.
u32 rtnl_link_dump_min_alloc(const nlmsg_header* nlh, net_namespace* n)
{
    // A request may carry only the short family header instead of the full link header; the
    // attributes start after whichever one was sent.
    int hdrlen = nlmsg_payload_len(nlh) < int(sizeof(rtnl_link_header)) ? int(sizeof(rt_family_header))
                                                                          : int(sizeof(rtnl_link_header));
    if (nlmsg_payload_len(nlh) < hdrlen)
        return NLMSG_STD_SIZE;
    nla_header* tb[LINK_ATTR_MAX + 1] = {};
    if (__nla_parse(tb, LINK_ATTR_MAX, rtnl_attrs_after(nlh, hdrlen), rtnl_attrs_len(nlh, hdrlen), rtnl_link_policy,
                    NLV_DEPRECATED, nullptr) < 0)
        return NLMSG_STD_SIZE;
    u32 mask = tb[LINK_ATTR_FILTER_MASK] ? nla_read_u32(tb[LINK_ATTR_FILTER_MASK]) : 0;
    if (!mask)
        return NLMSG_STD_SIZE;
    // In 32 bits: a device whose message passes 65535 bytes must still get a buffer that
    // holds it, or the dump could never place it.
    u32 largest = 0;
    rcu_read_lock();
    for (net_device* dev : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link)) {
        u32 size = rtnl_link_msg_size(dev, mask);
        if (size > largest)
            largest = size;
    }
    rcu_read_unlock();
    return rtnl_msg_total(largest);
}

// Guards two groups only; joining any other group needs no privilege here.
int rtnl_group_bind_check(net_namespace* n, int group)
{
    if ((group == RTGROUP_IPV4_MROUTE_REPORT || group == RTGROUP_IPV6_MROUTE_REPORT) &&
        !ns_capable(n->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    return 0;
}

// ---- sending ----

sock* rtnl_socket_of(const net_namespace* n)
{
    auto* st = static_cast<rtnl_net_state*>(net_generic_data(n, rtnl_net_id));
    return st ? st->route_sock : nullptr;
}

int rtnl_unicast(skbuff* skb, net_namespace* n, u32 portid)
{
    int err = netlink_unicast(rtnl_socket_of(n), skb, portid, 1);
    // netlink_unicast returns the byte count on success, so 120 becomes 0 while a negative error
    // passes through.
    return err > 0 ? 0 : err;
}

// Takes over the buffer on every path. The requester gets its own copy only if its message asked
// for an echo, and delivery errors are dropped.
void rtnl_notify(skbuff* skb, net_namespace* n, u32 portid, u32 group, const nlmsg_header* nlh, gfp_t flags)
{
    // A namespace whose routing socket is not made yet (or is gone) has nobody to tell.
    sock* rtnl = rtnl_socket_of(n);
    if (!rtnl) {
        kfree_skb(skb);
        return;
    }
    bool report = nlh && (nlh->msg_flags & NLM_F_ECHO);
    (void)nlmsg_notify(rtnl, skb, portid, group, report, flags);
}

void rtnl_set_sk_err(net_namespace* n, u32 group, int error)
{
    if (sock* rtnl = rtnl_socket_of(n))
        netlink_set_err(rtnl, 0, group, error);
}

int rtnl_group_send(skbuff* skb, net_namespace* n, u32 portid, unsigned group, bool echo)
{
    sock* rtnl = rtnl_socket_of(n);
    nl_skb_cb(skb)->dst_group = group;
    // The broadcast consumes one reference, so the extra one keeps the buffer alive for the
    // unicast that follows.
    if (echo)
        skb_get(skb);
    netlink_broadcast(rtnl, skb, portid, group, GFP_KERNEL);
    if (echo)
        return netlink_unicast(rtnl, skb, portid, 1);
    return 0;
}

// On success the caller owns a namespace reference and must drop it with put_net. An unknown id
// gives -EINVAL, a missing capability -EACCES, both as error pointers.
net_namespace* rtnl_get_net_ns_capable(sock* sk, int netnsid)
{
    net_namespace* n = netns_find_by_id(sock_net(sk), netnsid);
    if (!n)
        return ERR_PTR<net_namespace>(-EINVAL);
    if (!sk_ns_capable(sk, n->user_ns, CAP_NET_ADMIN)) {
        put_net(n);
        return ERR_PTR<net_namespace>(-EACCES);
    }
    return n;
}

// ---- per-namespace socket and start-up ----

namespace {

void rtnl_socket_input(skbuff* skb)
{
    netlink_rcv_skb(skb, rtnl_dispatch_request);
}

int rtnl_net_socket_create(net_namespace* n)
{
    nl_kernel_cfg cfg = {};
    cfg.groups = RTGROUP_COUNT;
    cfg.flags = NL_TABLE_ANYONE_JOINS;
    cfg.input = rtnl_socket_input;
    cfg.cb_mutex = rtnl_mutex_of();  // every dump handler runs under RTNL
    cfg.bind = rtnl_group_bind_check;
    sock* sk = __netlink_kernel_create(n, NL_PROTO_ROUTE, nullptr, &cfg);
    if (!sk)
        return -ENOMEM;
    // Until this store rtnl_socket_of returns null for the namespace, and rtnl_notify frees
    // messages instead of sending them.
    static_cast<rtnl_net_state*>(net_generic_data(n, rtnl_net_id))->route_sock = sk;
    return 0;
}

void rtnl_net_socket_release(net_namespace* n)
{
    auto* st = static_cast<rtnl_net_state*>(net_generic_data(n, rtnl_net_id));
    netlink_kernel_release(st->route_sock);
    st->route_sock = nullptr;
}

pernet_ops rtnl_pernet_ops = {
    .init = rtnl_net_socket_create,
    .exit = rtnl_net_socket_release,
    .id = &rtnl_net_id,
    .size = sizeof(rtnl_net_state),
};

}  // namespace

// The per-namespace sockets come first, since the handlers and notifications depend on them.
// Neither failure can be survived at boot, hence the panics.
int rtnl_start_up()
{
    if (register_pernet_subsys(&rtnl_pernet_ops))
        panic("rtnetlink_init: cannot initialize rtnetlink\n");
    if (rtnl_netdev_notifier_register())
        panic("rtnetlink_init: cannot initialize rtnetlink\n");

    rtnl_register_msg_handler(0, RTM_GETLINK, rtnl_link_get, rtnl_link_dump, 0);
    rtnl_register_msg_handler(0, RTM_SETLINK_REQ, rtnl_link_set_request, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_NEWLINK, rtnl_link_new_entry, nullptr, 0);
    rtnl_register_msg_handler(0, RTM_DELLINK, rtnl_link_del_request, nullptr, 0);
    // For these types family 0 has only a dump, which walks all families; a single request to a
    // family without its own handler ends in -EOPNOTSUPP.
    rtnl_register_msg_handler(0, RTM_GETADDR, nullptr, rtnl_dump_every_family, 0);
    rtnl_register_msg_handler(0, RTM_GETROUTE, nullptr, rtnl_dump_every_family, 0);
    rtnl_register_msg_handler(0, RTM_NETCONF_GET, nullptr, rtnl_dump_every_family, 0);
    rtnl_fdb_register_handlers();
    rtnl_register_msg_handler(0, RTM_STATS_GET, rtnl_stats_get_request, rtnl_stats_dump, 0);
    return 0;
}

}  // namespace varnu
