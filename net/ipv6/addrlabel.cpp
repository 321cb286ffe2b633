// The address-label table of a namespace: a policy table of prefixes that gives every address a
// label for source-address selection, kept most specific first, and its routing-netlink face
// (new, delete, get and dump of family 10).
//
// Readers (selection, get, dump) walk the list under RCU; insertion and removal are serialised
// by the table's lock and free what they take out after a grace period. The table lives in the
// namespace's generic data.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/af_netlink.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <net/rtnetlink.h>
#include <net/sock.h>
#include <uapi/varnu/if_addrlabel.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/inet_utils.h>
#include <varnu/netdevice.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Maps an address to a label through one sorted list per namespace, where the first matching entry
// decides. Registration of the pernet record creates the table and fills it with the defaults;
// after that, netlink requests change it through addrlabel_entry_alloc, addrlabel_insert and
// addrlabel_remove. Lookups, single gets and dumps walk the same list without the lock, so a
// writer links an entry only once it is complete. Changes to the list through insert or remove
// also report a route state change, as the labels influence source selection.
constexpr int AF_INET6_FAMILY = 10;
constexpr u32 LABEL_MSG_SIZE = 56;
// Means that no entry covers the address. Change requests carrying this label are refused, so a
// stored label set over netlink cannot be mistaken for it.
constexpr u32 LABEL_NONE = 0xffffffff;
// The type bits an entry may filter on.
constexpr u32 LABEL_TYPE_FILTER = IPV6_ADDR_MAPPED | IPV6_ADDR_COMPATV4 | IPV6_ADDR_LOOPBACK;

struct addrlabel_table {
    list_head entries;  // addrlabel_entry::link, most specific first
    u32 seq;            // bumped by every insertion
    spinlock lock;      // writers
};

// Filled in through the .id field when the pernet record is registered; table_of depends on it.
unsigned addrlabel_net_id;

addrlabel_table* table_of(const net_namespace* n)
{
    return static_cast<addrlabel_table*>(net_generic_data(n, addrlabel_net_id));
}

struct default_label {
    const char* prefix;
    int prefix_length;
    u32 label;
};

// Inserted in this order; insertion sorts them.
const default_label default_labels[] = {
    {"::", 0, 1},          {"fc00::", 7, 5},  {"fec0::", 10, 11},   {"2002::", 16, 2},  {"3ffe::", 16, 12},
    {"2001::", 32, 6},     {"2001:10::", 28, 7}, {"::ffff:0:0", 96, 4}, {"::", 96, 3}, {"::1", 128, 0},
};

bool entry_matches(const addrlabel_entry* e, const in6_addr* addr, u32 type, int ifindex)
{
    // An ifindex of 0 in the entry means any device; otherwise the device must be the same.
    if (e->ifindex && e->ifindex != ifindex)
        return false;
    // This is an equality test, not a bit test, so the caller decides by its masking whether
    // filtered entries can match. An entry with filter 0 takes any type.
    if (e->type_filter && e->type_filter != type)
        return false;
    return ipv6_prefix_equal(addr, &e->prefix, unsigned(e->prefix_length));
}

// The first entry that covers the address (RCU).
const addrlabel_entry* lookup_entry(const addrlabel_table* t, const in6_addr* addr, u32 type, int ifindex)
{
    // The sort order makes the first hit the most specific one: 2002::1 meets 2002::/16 (label 2)
    // before ::/0 (label 1). The entry returned may be used only until the caller leaves its RCU
    // section.
    for (const addrlabel_entry* e : list_entries_rcu(&t->entries, &addrlabel_entry::link))
        if (entry_matches(e, addr, type, ifindex))
            return e;
    return nullptr;
}

}  // namespace

// Builds an unlinked entry that the caller owns until addrlabel_insert succeeds. *err is written
// on every path, 0 on success.
addrlabel_entry* addrlabel_entry_alloc(const in6_addr* prefix, int prefix_length, int ifindex, u32 label, int* err)
{
    if (prefix_length < 0 || prefix_length > 128) {
        *err = -EINVAL;
        return nullptr;
    }
    const u32 type = ipv6_addr_type(prefix);
    u32 filter = 0;
    // The type is taken from the prefix as given, before masking. The filter is set only at the
    // exact length of the special range: ::1/128 gets the loopback filter, while a shorter mapped
    // prefix is accepted without one and a mapped prefix longer than 96 is refused.
    if (type & IPV6_ADDR_MAPPED) {
        if (prefix_length > 96) {
            *err = -EINVAL;
            return nullptr;
        }
        if (prefix_length == 96)
            filter = IPV6_ADDR_MAPPED;
    } else if (type & IPV6_ADDR_COMPATV4) {
        if (prefix_length == 96)
            filter = IPV6_ADDR_COMPATV4;
    } else if (type & IPV6_ADDR_LOOPBACK) {
        if (prefix_length == 128)
            filter = IPV6_ADDR_LOOPBACK;
    }
    // GFP_KERNEL may sleep, so the allocation has to happen before addrlabel_insert takes the
    // spinlock.
    auto* e = static_cast<addrlabel_entry*>(kzalloc(sizeof(addrlabel_entry), GFP_KERNEL));
    if (!e) {
        *err = -ENOMEM;
        return nullptr;
    }
    // Host bits are cleared, so 2002:1::/16 is stored as 2002::/16. Insert and remove compare
    // whole addresses and rely on this form.
    ipv6_addr_prefix(&e->prefix, prefix, prefix_length);
    e->prefix_length = prefix_length;
    e->ifindex = ifindex;
    e->type_filter = filter;
    e->label = label;
    list_init(&e->link);
    *err = 0;
    return e;
}

// Takes over the entry on success. On -EEXIST the entry was never linked, the table is unchanged
// and the caller must free it.
int addrlabel_insert(net_namespace* n, addrlabel_entry* e, bool replace)
{
    addrlabel_table* t = table_of(n);
    spin_lock_guard g(&t->lock);
    addrlabel_entry* before = nullptr;
    for (addrlabel_entry* p : list_entries(&t->entries, &addrlabel_entry::link)) {
        if (p->prefix_length == e->prefix_length && p->ifindex == e->ifindex &&
            ipv6_addr_equal(&p->prefix, &e->prefix)) {
            if (!replace)
                return -EEXIST;
            // The new entry is linked in front of the old one before the old one is unlinked, so a
            // concurrent reader finds one or the other and never a gap.
            list_push_back_rcu(&e->link, &p->link);
            list_unlink_rcu(&p->link);
            // Readers may still stand on the old entry, so its memory has to outlast the grace
            // period.
            kfree_rcu(p, rcu);
            t->seq++;
            // Called with the table's lock held, so it must not sleep.
            ip6_route_state_changed(n);  // labels rank the source candidates
            return 0;
        }
        // Device-specific entries of one length go before the generic one of that length.
        if ((p->prefix_length == e->prefix_length && p->ifindex == 0) || p->prefix_length < e->prefix_length) {
            // The new entry goes in front of this one. For example, a /28 for device 3 passes the
            // /128, /96 and /32 defaults and stops at the generic 2001:10::/28, which it then
            // precedes.
            before = p;
            break;
        }
    }
    // Pushing to the back of a list node places the entry just before that node; with the list
    // head as the node, that is the end of the list.
    list_push_back_rcu(&e->link, before ? &before->link : &t->entries);
    t->seq++;
    ip6_route_state_changed(n);
    return 0;
}

// Removes only an exact match of prefix, length and device, never a covering entry, and gives
// -ESRCH if there is none. The default entries can be removed like any other.
int addrlabel_remove(net_namespace* n, const in6_addr* prefix, int prefix_length, int ifindex)
{
    if (prefix_length < 0 || prefix_length > 128)
        return -EINVAL;
    in6_addr masked;
    // Masked in the same way as the stored prefixes, so a request with host bits set still finds
    // its entry.
    ipv6_addr_prefix(&masked, prefix, prefix_length);
    addrlabel_table* t = table_of(n);
    spin_lock_guard g(&t->lock);
    for (addrlabel_entry* p : list_entries(&t->entries, &addrlabel_entry::link)) {
        if (p->prefix_length == prefix_length && p->ifindex == ifindex && ipv6_addr_equal(&p->prefix, &masked)) {
            list_unlink_rcu(&p->link);
            kfree_rcu(p, rcu);
            ip6_route_state_changed(n);
            return 0;
        }
    }
    return -ESRCH;
}

// Takes the RCU read lock itself, which may nest inside the one that source selection already
// holds.
u32 addrlabel_lookup(net_namespace* n, const in6_addr* addr, int type, int ifindex)
{
    rcu_read_lock();
    // Masking leaves just the bits an entry can filter on. For ::1 only the loopback bit remains,
    // which equals the filter of ::1/128 and gives label 0.
    const addrlabel_entry* e = lookup_entry(table_of(n), addr, u32(type) & LABEL_TYPE_FILTER, ifindex);
    // The label is copied out while the entry is still protected.
    const u32 label = e ? e->label : LABEL_NONE;
    rcu_read_unlock();
    return label;
}

u32 addrlabel_table_seq(net_namespace* n)
{
    // Read without the lock, so the value may be outdated by the time the caller uses it.
    return READ_ONCE(table_of(n)->seq);
}

namespace {

int table_init(net_namespace* n)
{
    addrlabel_table* t = table_of(n);
    list_init(&t->entries);
    spin_lock_init(&t->lock);
    t->seq = 0;
    for (const default_label& d : default_labels) {
        in6_addr prefix;
        if (in6_pton(d.prefix, -1, prefix.s6_addr, -1, nullptr) != 1)
            return -EINVAL;
        int err;
        addrlabel_entry* e = addrlabel_entry_alloc(&prefix, d.prefix_length, 0, d.label, &err);
        // A null entry leaves the allocator's error in err, otherwise the insertion's result
        // replaces it; kfree accepts null in the first case.
        if (!e || (err = addrlabel_insert(n, e, false)) < 0) {
            kfree(e);
            // Entries are freed at once, without a grace period, which relies on nobody reading
            // the table of a namespace still being set up. The safe iterator is needed because
            // each node is freed inside the loop.
            for (addrlabel_entry* p : list_entries_safe(&t->entries, &addrlabel_entry::link)) {
                list_unlink(&p->link);
                kfree(p);
            }
            return err;
        }
    }
    return 0;
}

void table_exit(net_namespace* n)
{
    addrlabel_table* t = table_of(n);
    spin_lock_guard g(&t->lock);
    // Unlike the failure path of table_init, readers may still be walking here, so each entry is
    // freed after a grace period.
    for (addrlabel_entry* p : list_entries_safe(&t->entries, &addrlabel_entry::link)) {
        list_unlink_rcu(&p->link);
        kfree_rcu(p, rcu);
    }
}

// With .size given, the namespace code provides the table's memory; table_init only has to set it
// up.
pernet_ops addrlabel_pernet_ops = {
    .init = table_init,
    .exit = table_exit,
    .id = &addrlabel_net_id,
    .size = sizeof(addrlabel_table),
};

// ---- routing netlink ----

const nla_policy_entry label_policy[ADDRLABEL_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(in6_addr)),  // address
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(u32)),       // label
};

// The namespace is that of the socket the request came from.
net_namespace* request_net(skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

// These requests run without RTNL.
bool device_exists(net_namespace* n, int ifindex)
{
    rcu_read_lock();
    // Only a snapshot: the device may disappear right after the unlock. Entries keep an index and
    // no device pointer, so nothing dangles then.
    const bool found = dev_get_by_index_rcu(n, ifindex) != nullptr;
    rcu_read_unlock();
    return found;
}

// Does no length check; callers compare the payload length with the header size first.
const addrlabel_msg* label_header(const nlmsg_header* nlh)
{
    return static_cast<const addrlabel_msg*>(nlmsg_payload(nlh));
}

// Appends one complete message or nothing. The dump relies on this, because it sends whatever
// fitted before the first failure.
int label_fill(skbuff* skb, const addrlabel_entry* e, u32 seq, u32 portid, u32 nlseq, int event, u16 nlflags)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, nlseq, event, sizeof(addrlabel_msg), nlflags);
    if (!nlh)
        return -EMSGSIZE;
    // The header is cleared first so that fields not set below go out as zero instead of old
    // buffer contents.
    auto* m = static_cast<addrlabel_msg*>(nlmsg_payload(nlh));
    *m = {};
    m->family = AF_INET6_FAMILY;
    // Fits in a byte, since addrlabel_entry_alloc admits only 0 to 128.
    m->prefix_length = u8(e->prefix_length);
    m->ifindex = u32(e->ifindex);
    m->seq = seq;
    if (nla_put(skb, ADDRLABEL_ATTR_ADDRESS, sizeof(in6_addr), &e->prefix) < 0 ||
        nla_put_word(skb, ADDRLABEL_ATTR_LABEL, e->label) < 0) {
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return 0;
}

// Serves both new and delete. A delete must carry a valid label too, although the label plays no
// part in finding the entry.
int addrlabel_rtm_change(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = request_net(in_skb);
    if (nlmsg_payload_len(nlh) < int(sizeof(addrlabel_msg))) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        return -EINVAL;
    }
    nla_header* tb[ADDRLABEL_ATTR_MAX + 1] = {};
    int err = __nla_parse(tb, ADDRLABEL_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(addrlabel_msg)),
                          rtnl_attrs_len(nlh, sizeof(addrlabel_msg)), label_policy, NLV_DEPRECATED, extack);
    if (err < 0)
        return err;
    const addrlabel_msg* m = label_header(nlh);
    if (m->family != AF_INET6_FAMILY || m->prefix_length > 128)
        return -EINVAL;
    if (!tb[ADDRLABEL_ATTR_ADDRESS] || !tb[ADDRLABEL_ATTR_LABEL])
        return -EINVAL;
    in6_addr prefix;
    // The policy's minimum length guarantees that the attribute holds a full address.
    memcpy(&prefix, nla_payload(tb[ADDRLABEL_ATTR_ADDRESS]), sizeof(prefix));
    const u32 label = nla_read_u32(tb[ADDRLABEL_ATTR_LABEL]);
    if (label == LABEL_NONE)
        return -EINVAL;
    switch (nlh->msg_type) {
    case RTM_ADDRLABEL_NEW: {
        // Checked only when adding, so entries of a device that has since gone can still be
        // deleted.
        if (m->ifindex && !device_exists(n, int(m->ifindex)))
            return -EINVAL;
        addrlabel_entry* e = addrlabel_entry_alloc(&prefix, m->prefix_length, int(m->ifindex), label, &err);
        if (!e)
            return err;
        // Without the replace flag, meeting an identical key gives -EEXIST.
        err = addrlabel_insert(n, e, nlh->msg_flags & NLM_F_REPLACE);
        if (err < 0)
            kfree(e);
        return err;
    }
    case RTM_ADDRLABEL_DEL:
        return addrlabel_remove(n, &prefix, m->prefix_length, int(m->ifindex));
    default:
        return -EOPNOTSUPP;
    }
}

// Answers which entry covers one full address, hence the demand for prefix length 128.
int addrlabel_rtm_get(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = request_net(in_skb);
    if (nlmsg_payload_len(nlh) < int(sizeof(addrlabel_msg))) {
        NL_SET_ERR_MSG(extack, "ipv6: Invalid header for addrlabel get request");
        return -EINVAL;
    }
    const addrlabel_msg* m = label_header(nlh);
    nla_header* tb[ADDRLABEL_ATTR_MAX + 1] = {};
    const nla_header* attrs = rtnl_attrs_after(nlh, sizeof(addrlabel_msg));
    const int len = rtnl_attrs_len(nlh, sizeof(addrlabel_msg));
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nla_parse(tb, ADDRLABEL_ATTR_MAX, attrs, len, label_policy, NLV_DEPRECATED, extack);
    } else {
        // Only sockets that asked for strict checking have these header fields examined; for
        // others they are ignored.
        if (m->reserved || m->flags || m->seq) {
            NL_SET_ERR_MSG(extack, "ipv6: Invalid values in header for addrlabel get request");
            return -EINVAL;
        }
        err = __nla_parse(tb, ADDRLABEL_ATTR_MAX, attrs, len, label_policy, NLV_STRICT, extack);
        if (!err && tb[ADDRLABEL_ATTR_LABEL]) {
            NL_SET_ERR_MSG(extack, "ipv6: Unsupported attribute in addrlabel get request");
            err = -EINVAL;
        }
    }
    if (err < 0)
        return err;
    if (m->family != AF_INET6_FAMILY || m->prefix_length != 128)
        return -EINVAL;
    if (m->ifindex && !device_exists(n, int(m->ifindex)))
        return -EINVAL;
    if (!tb[ADDRLABEL_ATTR_ADDRESS])
        return -EINVAL;
    in6_addr addr;
    memcpy(&addr, nla_payload(tb[ADDRLABEL_ATTR_ADDRESS]), sizeof(addr));

    // Allocated before the RCU section, as a GFP_KERNEL allocation may sleep.
    skbuff* skb = alloc_skb(LABEL_MSG_SIZE, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    {
        rcu_read_lock();
        addrlabel_table* t = table_of(n);
        // The full type here, not its filter bits: ::1 reports the ::/96 entry.
        const addrlabel_entry* e = lookup_entry(t, &addr, u32(ipv6_addr_type(&addr)), int(m->ifindex));
        // The message is filled under RCU because the entry may be freed once the section ends.
        err = e ? label_fill(skb, e, READ_ONCE(t->seq), nl_skb_cb(in_skb)->portid, nlh->msg_seq,
                             RTM_ADDRLABEL_NEW, 0)
                : -ESRCH;
        rcu_read_unlock();
    }
    if (err < 0) {
        // The buffer is sized for exactly this kind of message, so running out of room means
        // LABEL_MSG_SIZE no longer matches what label_fill writes. A plain miss (-ESRCH) raises no
        // warning.
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, n, nl_skb_cb(in_skb)->portid);
}

int addrlabel_rtm_dump(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    // A strict dump request takes no filters: every header field but the family must be zero, and
    // nothing may follow the header.
    if (cb->strict_check) {
        if (nlmsg_payload_len(nlh) < int(sizeof(addrlabel_msg))) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid header for address label dump request");
            return -EINVAL;
        }
        const addrlabel_msg* m = label_header(nlh);
        if (m->reserved || m->prefix_length || m->flags || m->ifindex || m->seq) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid values in header for address label dump request");
            return -EINVAL;
        }
        if (nlmsg_payload_len(nlh) > int(nla_round(sizeof(addrlabel_msg)))) {
            NL_SET_ERR_MSG(cb->extack, "ipv6: Invalid data after header for address label dump request");
            return -EINVAL;
        }
    }
    net_namespace* n = sock_net(skb->sk);
    addrlabel_table* t = table_of(n);
    // Position at which the previous call stopped. A count is kept instead of a pointer, since
    // entries can be freed between calls.
    const long start = cb->args[0];
    long idx = 0;
    rcu_read_lock();
    // Read once, so all messages of this call carry the same sequence value.
    const u32 seq = READ_ONCE(t->seq);
    for (const addrlabel_entry* e : list_entries_rcu(&t->entries, &addrlabel_entry::link)) {
        if (idx >= start) {
            // The break skips idx++, so an entry that did not fit is tried again. If 7 of 10
            // entries fit, 7 is stored and the next call starts with the eighth.
            if (label_fill(skb, e, seq, nl_skb_cb(cb->skb)->portid, nlh->msg_seq, RTM_ADDRLABEL_NEW, NLM_F_MULTI) < 0)
                break;
        }
        idx++;
    }
    rcu_read_unlock();
    cb->args[0] = idx;
    // A call that finds nothing left adds no bytes, and a length of 0 ends the dump.
    return int(skb->len);
}

}  // namespace

int addrlabel_start_up()
{
    // Must come before the handlers, which reach the table through the id assigned here.
    int err = register_pernet_subsys(&addrlabel_pernet_ops);
    if (err)
        return err;
    rtnl_register_msg_handler(AF_INET6_FAMILY, RTM_ADDRLABEL_NEW, addrlabel_rtm_change, nullptr,
                              RTNL_HANDLER_UNLOCKED);
    rtnl_register_msg_handler(AF_INET6_FAMILY, RTM_ADDRLABEL_DEL, addrlabel_rtm_change, nullptr,
                              RTNL_HANDLER_UNLOCKED);
    rtnl_register_msg_handler(AF_INET6_FAMILY, RTM_ADDRLABEL_GET, addrlabel_rtm_get, addrlabel_rtm_dump,
                              RTNL_HANDLER_UNLOCKED);
    return 0;
}

void addrlabel_shut_down()
{
    // The handlers go first, so that no new request arrives for a table that is being torn down.
    rtnl_unregister(AF_INET6_FAMILY, RTM_ADDRLABEL_NEW);
    rtnl_unregister(AF_INET6_FAMILY, RTM_ADDRLABEL_DEL);
    rtnl_unregister(AF_INET6_FAMILY, RTM_ADDRLABEL_GET);
    unregister_pernet_subsys(&addrlabel_pernet_ops);
}

}  // namespace varnu
