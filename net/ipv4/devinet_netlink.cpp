// The routing-netlink face of IPv4 addresses and settings (family 2): adding, deleting and
// dumping addresses, announcing them to the IPv4 address group, netconf answers, dumps and
// announcements, and the 32 settings as the IPv4 part of a device's link information.
//
// Request handlers run under RTNL; dumps walk the device-index hash with RTNL held by the
// ROUTE socket's dump mutex. A request that fails changes nothing: an address's settings are
// marked explicitly set only once the address is in place.
#include "devinet_internal.h"

#include <net/af_netlink.h>
#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <net/sock.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr int AF_INET_FAMILY = 2;
// The fullest notice takes 104 bytes: 24 for the netlink header and address message, 40 for five
// words (address, local, broadcast, all flags, metric), 20 for the label and 20 for the cache
// information. IFA_NSID is not in the sum, which is why address_message passes -1 as namespace id.
// An attribute added to inet_address_fill has to be added here too.
constexpr unsigned ADDRESS_MSG_SIZE = 104;
// A setting costs 8 bytes, 4 of attribute header and 4 of value. Header, family part and index
// make 16 + 4 + 8 = 28, one setting makes 36, and the six entries of netconf_values make 28 + 6 *
// 8 = 76. Another entry there raises the last size by 8.
constexpr unsigned NETCONF_MSG_INDEX_ONLY = 28;
constexpr unsigned NETCONF_MSG_ONE = 36;
constexpr unsigned NETCONF_MSG_ALL = 76;
// The header and the address message's fixed part.
constexpr int ADDRESS_REQUEST_MIN = int(NLMSG_HEADER_SIZE + sizeof(inet_addr_msg));
// The header and the family byte of a netconf request.
constexpr int NETCONF_REQUEST_MIN = int(NLMSG_HEADER_SIZE + 1);
// Bucket numbers in cb->args[0] end at NETDEV_HASHENTRIES - 1. The first value past them means
// that "all" is still to be sent, the next that "default" is, and the one after that ends the
// dump.
constexpr int NETCONF_DUMP_ALL_PHASE = NETDEV_HASHENTRIES;

// The handlers read payloads without measuring them, so they depend on this table: the u32 kinds
// cover nla_read_u32, and the minimum length of IFA_CACHEINFO covers the memcpy of the whole
// structure. The label limit leaves one byte for the terminator.
const nla_policy_entry address_policy[IFA_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_U32),                 // IFA_ADDRESS
    nla_policy_of(NLA_KIND_U32),                 // IFA_LOCAL
    nla_policy_of(NLA_KIND_STRING, ADDRESS_LABEL_SIZE - 1),  // IFA_LABEL
    nla_policy_of(NLA_KIND_U32),                 // IFA_BROADCAST
    {},                                          // IFA_ANYCAST
    nla_policy_of(NLA_KIND_MIN_LEN, sizeof(inet_addr_cacheinfo)),  // IFA_CACHEINFO
    {},                                          // IFA_MULTICAST
    nla_policy_of(NLA_KIND_U32),                 // IFA_ALL_FLAGS
    nla_policy_of(NLA_KIND_U32),                 // IFA_METRIC
    nla_policy_of(NLA_KIND_S32),                 // IFA_NSID
};

// A minimum of 4 bytes is what nla_read_s32 needs when the index is read.
const nla_policy_entry netconf_policy[NETCONF_ATTR_MAX + 1] = {
    {},
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // index
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // forwarding
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // reverse-path filter
    {},                                  // multicast forwarding
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // proxy neighbour
    nla_policy_of(NLA_KIND_MIN_LEN, 4),  // ignore routes with link down
    {},
    {},
};

net_namespace* request_net(skbuff* skb) { return sock_net(nl_skb_cb(skb)->sk); }

const inet_addr_msg* address_header(const nlmsg_header* nlh)
{
    return static_cast<const inet_addr_msg*>(nlmsg_payload(nlh));
}

// The header of an add or delete request with its attributes in tb, or null with the error in
// *err.
const inet_addr_msg* address_request(const nlmsg_header* nlh, nla_header** tb, nl_ext_ack* extack, int* err)
{
    // The caller supplies tb zeroed and with IFA_ATTR_MAX + 1 slots. Its entries point into the
    // request, so they hold only as long as the request does.
    ASSERT_RTNL();
    if (int(nlh->msg_len) < ADDRESS_REQUEST_MIN) {
        NL_SET_ERR_MSG(extack, "Invalid header length");
        *err = -EINVAL;
        return nullptr;
    }
    *err = __nla_parse(tb, IFA_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(inet_addr_msg)),
                       rtnl_attrs_len(nlh, sizeof(inet_addr_msg)), address_policy, NLV_DEPRECATED, extack);
    return *err < 0 ? nullptr : address_header(nlh);
}

// The remaining lifetimes of the cache information.
void remaining_lifetimes(const in_ifaddr* ifa, u32* preferred, u32* valid)
{
    // A permanent address reports both lifetimes as infinite, whatever its lifetime fields hold.
    if (ifa->flags & ADDRESS_PERMANENT) {
        *preferred = *valid = ADDRESS_LIFETIME_INFINITE;
        return;
    }
    *preferred = ifa->preferred_lifetime;
    *valid = ifa->valid_lifetime;
    // An infinite preferred lifetime goes with an infinite valid one, because a request whose
    // preferred lifetime exceeds the valid one is refused. There is nothing to count down then.
    if (*preferred == ADDRESS_LIFETIME_INFINITE)
        return;
    // Both lifetimes count from the last update and stop at 0 instead of wrapping. With 20 seconds
    // preferred, 100 valid and an update 30 seconds ago, the answer is 0 and 70. The unsigned
    // difference stays right when jiffies wraps.
    const u32 elapsed = u32((jiffies - ifa->updated) / HZ);
    *preferred = *preferred > elapsed ? *preferred - elapsed : 0;
    if (*valid != ADDRESS_LIFETIME_INFINITE)
        *valid = *valid > elapsed ? *valid - elapsed : 0;
}

// Builds a notice in a buffer of its own. On null, *err holds the reason, which
// inet_address_notify hands to the group's listeners; otherwise the caller owns the buffer.
skbuff* address_message(int event, const in_ifaddr* ifa, u32 portid, u32 seq, int* err)
{
    skbuff* skb = alloc_skb(ADDRESS_MSG_SIZE, GFP_KERNEL);
    if (!skb) {
        *err = -ENOBUFS;
        return nullptr;
    }
    inet_address_fill_args args = {portid, seq, event, 0, -1, 0};
    *err = inet_address_fill(skb, ifa, &args);
    if (*err < 0) {
        // The buffer was sized for the largest notice, so running out of room means that
        // ADDRESS_MSG_SIZE no longer matches inet_address_fill.
        WARN_ON(*err == -EMSGSIZE);
        kfree_skb(skb);
        return nullptr;
    }
    return skb;
}

// One device's addresses from position *pos; -EMSGSIZE once the buffer is full.
int inet_device_address_dump(in_device* in_dev, skbuff* skb, nl_callback* cb, long* pos, const inet_address_fill_args* args)
{
    // Positions count addresses from the head of the list. If the buffer fills at the fourth
    // address, *pos becomes 3 and the next call passes over three entries before it writes again.
    // A finished device resets *pos to 0, so the next device starts at its first address.
    long i = 0;
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next, i++) {
        if (i < *pos)
            continue;
        // The offset is taken before the fill, because the new message starts at the present end
        // of the data. It is needed afterwards to find the header that the consistency check may
        // mark.
        const unsigned at = skb->len;
        int err = inet_address_fill(skb, ifa, args);
        if (err < 0) {
            *pos = i;
            return err;
        }
        nl_dump_check_consistent(cb, reinterpret_cast<nlmsg_header*>(skb->data + at));
    }
    *pos = 0;
    return 0;
}

// A change in either counter alone gives another value. The dump code keeps it as cb->seq, and
// nl_dump_check_consistent flags messages when it changed between two parts of a dump, so that the
// reader knows to start again.
u32 dump_generation(const net_namespace* n) { return n->ipv4.address_generation ^ n->dev_base_seq; }

int inet_address_dump(skbuff* skb, nl_callback* cb)
{
    const nlmsg_header* nlh = cb->nlh;
    net_namespace* n = sock_net(skb->sk);
    net_namespace* tgt = n;
    // A namespace id of -1 leaves IFA_NSID out of the answers. It is replaced only when a strict
    // request names a target namespace.
    inet_address_fill_args args = {nl_skb_cb(cb->skb)->portid, nlh->msg_seq, RTM_NEWADDR, NLM_F_MULTI, -1, 0};
    int err = 0;
    // Without strict checking, the header fields and attributes of the request are ignored and all
    // devices of the socket's own namespace are dumped.
    if (cb->strict_check) {
        nl_ext_ack* extack = cb->extack;
        if (int(nlh->msg_len) < ADDRESS_REQUEST_MIN) {
            NL_SET_ERR_MSG(extack, "ipv4: Invalid header for address dump request");
            return -EINVAL;
        }
        const inet_addr_msg* ifm = address_header(nlh);
        // The index is the one header field that can filter a dump. The others are refused rather
        // than ignored, so that a caller does not take an unfiltered answer for a filtered one.
        if (ifm->prefix_length || ifm->flags || ifm->scope) {
            NL_SET_ERR_MSG(extack, "ipv4: Invalid values in header for address dump request");
            return -EINVAL;
        }
        args.ifindex = int(ifm->index);
        if (args.ifindex) {
            // The flag goes both into the closing message, through answer_flags, and into each
            // address message, so the reader can tell that the index filter was honoured.
            cb->answer_flags |= NLM_F_FILTERED;
            args.flags |= NLM_F_FILTERED;
        }
        nla_header* tb[IFA_ATTR_MAX + 1] = {};
        err = __nla_parse(tb, IFA_ATTR_MAX, rtnl_attrs_after(nlh, sizeof(inet_addr_msg)),
                          rtnl_attrs_len(nlh, sizeof(inet_addr_msg)), address_policy, NLV_STRICT, extack);
        if (err < 0)
            return err;
        for (int i = 1; i <= IFA_ATTR_MAX; i++) {
            if (!tb[i])
                continue;
            if (i != IFA_NSID) {
                NL_SET_ERR_MSG(extack, "ipv4: Unsupported attribute in dump request");
                return -EINVAL;
            }
            args.netnsid = nla_read_s32(tb[i]);
            // A successful lookup gives a reference on the target namespace, dropped at done.
            // Every exit after this point has to pass there. IFA_NSID is last in the policy table,
            // so no later attribute can cause an early return while the reference is held.
            net_namespace* t = rtnl_get_net_ns_capable(skb->sk, args.netnsid);
            if (IS_ERR(t)) {
                args.netnsid = -1;
                NL_SET_ERR_MSG(extack, "ipv4: Invalid target network namespace id");
                return int(PTR_ERR(t));
            }
            tgt = t;
        }
        if (args.ifindex) {
            // args[0] is set once the device's addresses are all out.
            if (cb->args[0])
                goto done;
            // The index is looked up in the target namespace, not in the socket's own. The same
            // number can belong to different devices in the two.
            net_device* dev = __dev_get_by_index(tgt, args.ifindex);
            if (!dev) {
                err = -ENODEV;
                goto done;
            }
            // A device without IPv4 state gives an empty dump, not an error. The position within
            // its list is kept in args[2], apart from the finished mark in args[0].
            if (in_device* in_dev = dev->ip_state) {
                cb->seq = dump_generation(tgt);
                err = inet_device_address_dump(in_dev, skb, cb, &cb->args[2], &args);
            }
            // If the buffer filled up, the mark stays clear and the next call continues at
            // args[2]. Once it is set, the next call writes nothing and returns 0, which ends the
            // dump.
            if (err >= 0)
                cb->args[0] = 1;
            goto done;
        }
    }
    err = rtnl_dump_devices_by_index(
        tgt, cb, [tgt] { return dump_generation(tgt); },
        [&](net_device* dev, long* pos) {
            in_device* in_dev = dev->ip_state;
            return in_dev ? inet_device_address_dump(in_dev, skb, cb, pos, &args) : 0;
        });
done:
    if (tgt != n)
        put_net(tgt);
    // Data already written wins over an error: a full buffer is the normal end of one part, and
    // the dump goes on with the next. The error reaches the caller only when nothing was written,
    // as with -ENODEV for an unknown index.
    if (skb->len)
        return int(skb->len);
    return err < 0 ? err : 0;
}

int inet_address_new_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = request_net(skb);
    nla_header* tb[IFA_ATTR_MAX + 1] = {};
    int err;
    const inet_addr_msg* ifm = address_request(nlh, tb, extack, &err);
    if (!ifm)
        return err;
    // A prefix longer than 32 bits has no IPv4 mask, and IFA_LOCAL is the one attribute an add
    // cannot do without. IFA_ADDRESS falls back to it further down.
    if (ifm->prefix_length > 32 || !tb[IFA_LOCAL])
        return -EINVAL;
    net_device* dev = __dev_get_by_index(n, int(ifm->index));
    if (!dev)
        return -ENODEV;
    in_device* in_dev = dev->ip_state;
    if (!in_dev)
        return -ENOBUFS;

    u32 valid = ADDRESS_LIFETIME_INFINITE;
    u32 preferred = ADDRESS_LIFETIME_INFINITE;
    if (tb[IFA_CACHEINFO]) {
        inet_addr_cacheinfo ci;
        memcpy(&ci, nla_payload(tb[IFA_CACHEINFO]), sizeof(ci));
        // A valid lifetime of 0 would describe an address that has already expired, and a
        // preferred lifetime may not outlast the valid one. Without the attribute both are
        // infinite.
        if (!ci.valid || ci.preferred > ci.valid)
            return -EINVAL;
        valid = ci.valid;
        preferred = ci.preferred;
    }
    in_ifaddr* ifa = in_ifaddr_alloc();
    if (!ifa)
        return -ENOBUFS;
    // The reference belongs to ifa->in_dev. No path below drops it by hand; it goes with the
    // release of ifa.
    in_device_get(in_dev);
    ifa->in_dev = in_dev;
    ifa->local = nla_read_u32(tb[IFA_LOCAL]);
    // On a point-to-point link IFA_ADDRESS is the peer and differs from the local address. Without
    // it the two are the same.
    ifa->address = tb[IFA_ADDRESS] ? nla_read_u32(tb[IFA_ADDRESS]) : ifa->local;
    ifa->prefix_length = ifm->prefix_length;
    ifa->mask = inet_prefix_mask(ifm->prefix_length);
    // The header has room for only 8 flag bits, so the 32-bit attribute replaces them completely
    // when it is present.
    ifa->flags = tb[IFA_ALL_FLAGS] ? nla_read_u32(tb[IFA_ALL_FLAGS]) : ifm->flags;
    ifa->scope = ifm->scope;
    if (tb[IFA_BROADCAST])
        ifa->broadcast = nla_read_u32(tb[IFA_BROADCAST]);
    if (tb[IFA_LABEL])
        nla_strlcpy(ifa->label, tb[IFA_LABEL], sizeof(ifa->label));
    else
        (void)strscpy(ifa->label, dev->name, sizeof(ifa->label));
    if (tb[IFA_METRIC])
        ifa->route_metric = nla_read_u32(tb[IFA_METRIC]);

    in_ifaddr* found = nullptr;
    // A duplicate has the same mask, the same prefix and the same local address. The same local
    // address with a /24 and with a /16 therefore counts as two addresses. A local address of 0 is
    // not searched for.
    if (ifa->local)
        for (in_ifaddr* e = in_dev->address_list; e; e = e->next)
            if (e->mask == ifa->mask && inet_ifa_in_prefix(e->address, ifa) && e->local == ifa->local) {
                found = e;
                break;
            }

    if (!found) {
        inet_set_address_lifetime(ifa, valid, preferred);
        // The group is joined before the address is inserted, so a failed join can still be
        // answered by freeing an address that nobody has seen.
        if (ifa->flags & ADDRESS_MCAUTOJOIN) {
            err = inet_address_autojoin(n, true, ifa);
            if (err < 0) {
                in_ifaddr_free(ifa);
                return err;
            }
        }
        // Whether this is a real address is read beforehand, because inet_address_insert takes ifa
        // over and it may not be touched afterwards, not even when the insert fails. An insert
        // with local address 0 does not mark the device's settings.
        const bool adds = ifa->local != 0;
        err = inet_address_insert(ifa, nlh, nl_skb_cb(skb)->portid, extack);
        if (!err && adds)
            devinet_mark_all_set(in_dev);
        return err;
    }

    // The metric is copied out before the new record is freed, since the replace path goes on with
    // the existing address. Metric and lifetimes are all it takes from the request; label, scope,
    // broadcast address and flags of the existing address stay.
    const u32 metric = ifa->route_metric;
    in_ifaddr_free(ifa);
    // An existing address is changed only if the request says replace and does not also ask for
    // exclusive creation.
    if (!(nlh->msg_flags & NLM_F_REPLACE) || (nlh->msg_flags & NLM_F_EXCL))
        return -EEXIST;
    if (found->route_metric != metric) {
        // The routes are changed while the address still carries the old metric, which is needed
        // to find the route to be removed. The field follows afterwards.
        devinet_fib_prefix_metric_change(found, metric);
        found->route_metric = metric;
    }
    inet_set_address_lifetime(found, valid, preferred);
    devinet_mark_all_set(in_dev);
    // The new lifetimes may end sooner than what the lifetime work was last queued for, so it is
    // queued afresh.
    devinet_lifetime_requeue();
    inet_address_notify(RTM_NEWADDR, found, nlh, nl_skb_cb(skb)->portid);
    return 0;
}

int inet_address_del_request(skbuff* skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = request_net(skb);
    nla_header* tb[IFA_ATTR_MAX + 1] = {};
    int err;
    const inet_addr_msg* ifm = address_request(nlh, tb, extack, &err);
    if (!ifm)
        return err;
    in_device* in_dev = inetdev_by_index(n, int(ifm->index));
    if (!in_dev)
        return -ENODEV;
    // The walk keeps the link that points at the address, because inet_address_delete unlinks
    // through it. Each attribute narrows the match only if it is present, so a request with none
    // of them removes the first address of the device.
    for (in_ifaddr** l = &in_dev->address_list; *l; l = &(*l)->next) {
        in_ifaddr* ifa = *l;
        if (tb[IFA_LOCAL] && nla_read_u32(tb[IFA_LOCAL]) != ifa->local)
            continue;
        if (tb[IFA_LABEL] && nla_strcmp(tb[IFA_LABEL], ifa->label))
            continue;
        // The prefix length in the header counts only together with IFA_ADDRESS. The given address
        // need not be equal; it has to lie in the same prefix.
        if (tb[IFA_ADDRESS] &&
            (ifm->prefix_length != ifa->prefix_length || !inet_ifa_in_prefix(nla_read_u32(tb[IFA_ADDRESS]), ifa)))
            continue;
        // The top four bits 1110 mark a multicast address. The group is left before the delete,
        // because ifa may not be used after it, and a failure to leave does not hold up the
        // removal.
        if ((be32_to_cpu(ifa->address) & 0xF0000000u) == 0xE0000000u)
            (void)inet_address_autojoin(n, false, ifa);
        inet_address_delete(in_dev, l, 1, nlh, nl_skb_cb(skb)->portid);
        return 0;
    }
    return -EADDRNOTAVAIL;
}

// ---- netconf ----

unsigned netconf_msg_size(int which)
{
    // The ranges have to cover every attribute in netconf_values. One that falls through to the
    // index-only size gets a buffer 8 bytes short, and inet_netconf_notify then warns and reports
    // an error instead of the change.
    if (which == -1)
        return NETCONF_MSG_ALL;
    if ((which >= NETCONF_ATTR_FORWARDING && which <= NETCONF_ATTR_IGNORE_LINKDOWN) ||
        which == NETCONF_ATTR_BC_FORWARDING)
        return NETCONF_MSG_ONE;
    return NETCONF_MSG_INDEX_ONLY;
}

// Pairs a netconf attribute with the IPv4 setting that supplies its value.
struct netconf_value {
    int attr;
    int conf;
};
// In the order of a message that carries all of them.
constexpr netconf_value netconf_values[] = {
    {NETCONF_ATTR_FORWARDING, IPV4_CONF_FORWARDING},
    {NETCONF_ATTR_RP_FILTER, IPV4_CONF_RP_FILTER},
    {NETCONF_ATTR_MC_FORWARDING, IPV4_CONF_MC_FORWARDING},
    {NETCONF_ATTR_BC_FORWARDING, IPV4_CONF_BC_FORWARDING},
    {NETCONF_ATTR_PROXY_NEIGH, IPV4_CONF_PROXY_ARP},
    {NETCONF_ATTR_IGNORE_LINKDOWN, IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN},
};

}  // namespace

// The family's own limits, policy and messages come in through rules, so the parsing is not tied
// to IPv4. *ifindex is written only on success, and it may be one of the special values for "all"
// and "default".
int netconf_get_request_index(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack,
                              const netconf_request_rules* rules, int* ifindex)
{
    if (int(nlh->msg_len) < rules->min_len) {
        NL_SET_ERR_MSG(extack, rules->bad_get_header);
        return -EINVAL;
    }
    nla_header* tb[NETCONF_ATTR_MAX + 1] = {};
    const nla_header* attrs = rtnl_attrs_after(nlh, sizeof(netconf_msg));
    const int len = rtnl_attrs_len(nlh, sizeof(netconf_msg));
    int err;
    if (!netlink_strict_get_check(in_skb)) {
        err = __nla_parse(tb, NETCONF_ATTR_MAX, attrs, len, rules->policy, NLV_DEPRECATED, extack);
    } else {
        err = __nla_parse(tb, NETCONF_ATTR_MAX, attrs, len, rules->policy, NLV_STRICT, extack);
        // A strict request may carry the index and nothing else. The loop begins after the index
        // and ends at the first other attribute, which sets err.
        for (int i = NETCONF_ATTR_IFINDEX + 1; !err && i <= NETCONF_ATTR_MAX; i++)
            if (tb[i]) {
                NL_SET_ERR_MSG(extack, rules->unsupported_attr);
                err = -EINVAL;
            }
    }
    if (err < 0)
        return err;
    if (!tb[NETCONF_ATTR_IFINDEX])
        return -EINVAL;
    *ifindex = nla_read_s32(tb[NETCONF_ATTR_IFINDEX]);
    return 0;
}

int netconf_dump_request_check(nl_callback* cb, const netconf_request_rules* rules)
{
    // Callers that did not ask for strict checking have their dump header passed unexamined.
    if (!cb->strict_check)
        return 0;
    const nlmsg_header* nlh = cb->nlh;
    if (int(nlh->msg_len) < rules->min_len) {
        NL_SET_ERR_MSG(cb->extack, rules->bad_dump_header);
        return -EINVAL;
    }
    if (nlh->msg_len != NLMSG_HEADER_SIZE + sizeof(netconf_msg)) {
        NL_SET_ERR_MSG(cb->extack, rules->dump_trailing);
        return -EINVAL;
    }
    return 0;
}

// Needs cb->args[0] to stand at NETDEV_HASHENTRIES once all devices are out. When the buffer
// fills, the part written so far is returned and the next call takes up at the same entry.
int netconf_dump_walk(skbuff* skb, nl_callback* cb, net_namespace* n, const netconf_dump_source* src)
{
    const nlmsg_header* nlh = cb->nlh;
    const u32 portid = nl_skb_cb(cb->skb)->portid;
    const int err = rtnl_dump_devices_by_index(
        n, cb, [&] { return src->generation; },
        [&](net_device* dev, long*) {
            const void* conf = src->conf_of(dev);
            if (!conf)
                return 0;
            const unsigned at = skb->len;
            if (src->fill(skb, dev->ifindex, conf, portid, nlh->msg_seq, NLM_F_MULTI) < 0)
                return -EMSGSIZE;
            nl_dump_check_consistent(cb, reinterpret_cast<nlmsg_header*>(skb->data + at));
            return 0;
        });
    if (err < 0)
        return int(skb->len);
    // Past the buckets: "all", then "default".
    long& phase = cb->args[0];
    // The phase moves on only after a successful fill, so an entry that did not fit is tried again
    // in the next buffer. A call that finds both phases done adds nothing, and its zero length
    // ends the dump.
    if (phase == NETCONF_DUMP_ALL_PHASE) {
        if (src->fill(skb, NETCONF_INDEX_ALL, src->all, portid, nlh->msg_seq, NLM_F_MULTI) < 0)
            return int(skb->len);
        phase++;
    }
    if (phase == NETCONF_DUMP_ALL_PHASE + 1) {
        if (src->fill(skb, NETCONF_INDEX_DEFAULT, src->dflt, portid, nlh->msg_seq, NLM_F_MULTI) < 0)
            return int(skb->len);
        phase++;
    }
    return int(skb->len);
}

namespace {
const netconf_request_rules ipv4_netconf_rules = {
    .min_len = NETCONF_REQUEST_MIN,
    .policy = netconf_policy,
    .bad_get_header = "ipv4: Invalid header for netconf get request",
    .unsupported_attr = "ipv4: Unsupported attribute in netconf get request",
    .bad_dump_header = "ipv4: Invalid header for netconf dump request",
    .dump_trailing = "ipv4: Invalid data after header in netconf dump request",
};

int inet_netconf_get(skbuff* in_skb, nlmsg_header* nlh, nl_ext_ack* extack)
{
    net_namespace* n = request_net(in_skb);
    int ifindex;
    int err = netconf_get_request_index(in_skb, nlh, extack, &ipv4_netconf_rules, &ifindex);
    if (err)
        return err;
    const ipv4_conf_values* conf;
    if (ifindex == NETCONF_INDEX_DEFAULT) {
        conf = n->ipv4.conf_default;
    } else if (ifindex == NETCONF_INDEX_ALL) {
        conf = n->ipv4.conf_all;
    } else {
        net_device* dev = __dev_get_by_index(n, ifindex);
        // A device without IPv4 state has no settings to show and is answered like an unknown
        // index.
        if (!dev || !dev->ip_state)
            return -EINVAL;
        conf = &dev->ip_state->conf;
    }
    skbuff* skb = alloc_skb(NETCONF_MSG_ALL, GFP_KERNEL);
    if (!skb)
        return -ENOBUFS;
    // The request's port id and sequence number are copied into the answer so that the sender can
    // match the two. With -1 all settings are included, for which the buffer was sized.
    err = inet_netconf_fill(skb, ifindex, conf, nl_skb_cb(in_skb)->portid, nlh->msg_seq, RTM_NETCONF_NEW, 0, -1);
    if (err < 0) {
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
        return err;
    }
    return rtnl_unicast(skb, n, nl_skb_cb(in_skb)->portid);
}

int inet_netconf_dump(skbuff* skb, nl_callback* cb)
{
    net_namespace* n = sock_net(skb->sk);
    if (int err = netconf_dump_request_check(cb, &ipv4_netconf_rules))
        return err;
    // Rebuilt for each part of the dump, so the generation is current every time and a change
    // between two parts shows.
    const netconf_dump_source src = {
        .fill = [](skbuff* out, int ifindex, const void* conf, u32 portid, u32 seq, unsigned flags) {
            return inet_netconf_fill(out, ifindex, static_cast<const ipv4_conf_values*>(conf), portid, seq,
                                     RTM_NETCONF_NEW, flags, -1);
        },
        .conf_of = [](const net_device* dev) -> const void* { return dev->ip_state ? &dev->ip_state->conf : nullptr; },
        .all = n->ipv4.conf_all,
        .dflt = n->ipv4.conf_default,
        .generation = dump_generation(n),
    };
    return netconf_dump_walk(skb, cb, n, &src);
}

// ---- link information ----

const nla_policy_entry inet_link_policy[IPV4_LINK_ATTR_CONF + 1] = {
    {},
    nla_policy_of(NLA_KIND_NESTED),
};

size_t inet_link_conf_size(const net_device* dev, u32)
{
    // Has to agree with what inet_link_conf_fill reserves: 32 settings of 4 bytes plus the
    // attribute header, 132 bytes. A device without IPv4 state needs no room, and its fill returns
    // -ENODATA.
    return dev->ip_state ? size_t(nla_space(IPV4_CONF_COUNT * 4)) : 0;
}

int inet_link_conf_fill(skbuff* skb, const net_device* dev, u32)
{
    const in_device* in_dev = dev->ip_state;
    if (!in_dev)
        return -ENODATA;
    nla_header* a = nla_reserve(skb, IPV4_LINK_ATTR_CONF, IPV4_CONF_COUNT * 4);
    if (!a)
        return -EMSGSIZE;
    // The values are copied as one array, so setting number t is element t - 1 for the reader and
    // the order of the table is part of the message format.
    memcpy(nla_payload(a), in_dev->conf.values, IPV4_CONF_COUNT * 4);
    return 0;
}

// Walks the inner attributes of the configuration attribute, stopping quietly at a truncated one.
template <typename Fn>
int for_each_conf_attr(const nla_header* conf, Fn fn)
{
    // The first non-zero result of fn ends the walk and is returned.
    int rem = nla_payload_len(conf);
    for (const nla_header* a = static_cast<const nla_header*>(nla_payload(conf)); nla_fits(a, rem);
         a = nla_step(a, &rem))
        if (int err = fn(a))
            return err;
    return 0;
}

int inet_link_conf_validate(const net_device* dev, const nla_header* attr)
{
    // dev may be null, in which case only the form of the attributes is checked.
    if (dev && !dev->ip_state)
        return -EAFNOSUPPORT;
    nla_header* tb[IPV4_LINK_ATTR_CONF + 1] = {};
    int err = nla_parse_nest_liberal(tb, IPV4_LINK_ATTR_CONF, attr, inet_link_policy, nullptr);
    if (err < 0)
        return err;
    if (!tb[IPV4_LINK_ATTR_CONF])
        return 0;
    // Each inner attribute's type is the number of a setting, from 1 to IPV4_CONF_COUNT, and its
    // payload is the value. One bad entry refuses the whole request before inet_link_conf_set has
    // changed anything.
    return for_each_conf_attr(tb[IPV4_LINK_ATTR_CONF], [](const nla_header* a) {
        const int t = nla_type_of(a);
        return nla_payload_len(a) < 4 || t < 1 || t > IPV4_CONF_COUNT ? -EINVAL : 0;
    });
}

int inet_link_conf_set(net_device* dev, const nla_header* attr)
{
    in_device* in_dev = dev->ip_state;
    if (!in_dev)
        return -EAFNOSUPPORT;
    nla_header* tb[IPV4_LINK_ATTR_CONF + 1] = {};
    // No policy is needed for this second parse of an attribute that validation has already taken
    // apart.
    if (nla_parse_nest_liberal(tb, IPV4_LINK_ATTR_CONF, attr, nullptr, nullptr) < 0)
        return -EINVAL;
    if (!tb[IPV4_LINK_ATTR_CONF])
        return 0;
    return for_each_conf_attr(tb[IPV4_LINK_ATTR_CONF], [in_dev](const nla_header* a) {
        const int t = nla_type_of(a);
        // Validation ran first; a value outside the table is skipped all the same.
        if (t >= 1 && t <= IPV4_CONF_COUNT && nla_payload_len(a) >= 4)
            ipv4_conf_set(&in_dev->conf, t, nla_read_s32(a));
        return 0;
    });
}

rtnl_af_ops inet_af_ops = {
    .list = {},
    .family = AF_INET_FAMILY,
    .fill = inet_link_conf_fill,
    .size = inet_link_conf_size,
    .validate = inet_link_conf_validate,
    .set = inet_link_conf_set,
    .fill_stats = nullptr,
    .stats_size = nullptr,
};

}  // namespace

// Appends one whole message or nothing. Success returns the message length, so callers test for a
// negative result and not for non-zero.
int inet_address_fill(skbuff* skb, const in_ifaddr* ifa, const inet_address_fill_args* args)
{
    nlmsg_header* nlh = nlmsg_append(skb, args->portid, args->seq, args->event, sizeof(inet_addr_msg), int(args->flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ifm = static_cast<inet_addr_msg*>(nlmsg_payload(nlh));
    ifm->family = AF_INET_FAMILY;
    ifm->prefix_length = ifa->prefix_length;
    // The header keeps the low 8 flag bits, so 0x280 shows as 0x80 there. IFA_ALL_FLAGS below
    // carries the full value.
    ifm->flags = u8(ifa->flags);
    ifm->scope = ifa->scope;
    ifm->index = u32(ifa->in_dev->device->ifindex);
    u32 preferred, valid;
    remaining_lifetimes(ifa, &preferred, &valid);
    const inet_addr_cacheinfo ci = {preferred, valid, rtnl_cacheinfo_stamp(ifa->created), rtnl_cacheinfo_stamp(ifa->updated)};
    // The chain stops at the first attribute that does not fit. Address, local, broadcast, label
    // and metric are left out when zero or empty; the flags and the cache information are always
    // sent.
    if ((args->netnsid >= 0 && nla_put_value(skb, IFA_NSID, s32(args->netnsid))) ||
        (ifa->address && nla_put_word(skb, IFA_ADDRESS, ifa->address)) ||
        (ifa->local && nla_put_word(skb, IFA_LOCAL, ifa->local)) ||
        (ifa->broadcast && nla_put_word(skb, IFA_BROADCAST, ifa->broadcast)) ||
        (ifa->label[0] && nla_put_text(skb, IFA_LABEL, ifa->label)) ||
        nla_put_word(skb, IFA_ALL_FLAGS, ifa->flags) ||
        (ifa->route_metric && nla_put_word(skb, IFA_METRIC, ifa->route_metric)) ||
        nla_put(skb, IFA_CACHEINFO, sizeof(ci), &ci)) {
        // Removes the half-written message, so a dump buffer holds complete messages only.
        nlmsg_drop(skb, nlh);
        return -EMSGSIZE;
    }
    nlmsg_finish(skb, nlh);
    return int(nlh->msg_len);
}

// Without a ROUTE socket in the namespace there is nobody to tell. When the message cannot be
// built, the listeners of the group get the error instead, so they know that they lost an event.
void inet_address_notify(int event, in_ifaddr* ifa, nlmsg_header* nlh, u32 portid)
{
    net_namespace* n = netdev_namespace(ifa->in_dev->device);
    if (!rtnl_socket_of(n))
        return;
    int err;
    skbuff* skb = address_message(event, ifa, portid, nlh ? nlh->msg_seq : 0, &err);
    if (!skb) {
        rtnl_set_sk_err(n, RTGROUP_IPV4_ADDRESS, err);
        return;
    }
    rtnl_notify(skb, n, portid, RTGROUP_IPV4_ADDRESS, nlh, GFP_KERNEL);
}

int inet_netconf_fill(skbuff* skb, int ifindex, const ipv4_conf_values* conf, u32 portid, u32 seq, int event,
                      unsigned flags, int which)
{
    nlmsg_header* nlh = nlmsg_append(skb, portid, seq, event, sizeof(netconf_msg), int(flags));
    if (!nlh)
        return -EMSGSIZE;
    auto* ncm = static_cast<netconf_msg*>(nlmsg_payload(nlh));
    memset(ncm, 0, sizeof(*ncm));
    ncm->family = AF_INET_FAMILY;
    if (nla_put_value(skb, NETCONF_ATTR_IFINDEX, s32(ifindex)))
        goto fail;
    // Without settings the message carries just the index. Otherwise which selects one attribute,
    // or all of them with -1; an attribute not in the table adds nothing.
    if (conf)
        for (const netconf_value& v : netconf_values)
            if ((which == -1 || which == v.attr) && nla_put_value(skb, v.attr, s32(ipv4_conf_get(conf, v.conf))))
                goto fail;
    nlmsg_finish(skb, nlh);
    return int(nlh->msg_len);
fail:
    nlmsg_drop(skb, nlh);
    return -EMSGSIZE;
}

void inet_netconf_notify(net_namespace* n, int event, int which, int ifindex, const ipv4_conf_values* conf)
{
    if (!rtnl_socket_of(n))
        return;
    skbuff* skb = alloc_skb(netconf_msg_size(which), GFP_KERNEL);
    // This value stands if the allocation fails. Otherwise the fill's result replaces it, and
    // either error ends up with the group's listeners.
    int err = -ENOBUFS;
    if (skb) {
        err = inet_netconf_fill(skb, ifindex, conf, 0, 0, event, 0, which);
        if (err >= 0) {
            rtnl_notify(skb, n, 0, RTGROUP_IPV4_NETCONF, nullptr, GFP_KERNEL);
            return;
        }
        WARN_ON(err == -EMSGSIZE);
        kfree_skb(skb);
    }
    rtnl_set_sk_err(n, RTGROUP_IPV4_NETCONF, err);
}

// Joins or leaves the group given by the address on the address's own device. It reads
// ifa->in_dev, so the address must still be attached to its device.
int inet_address_autojoin(net_namespace* n, bool join, const in_ifaddr* ifa)
{
    ASSERT_RTNL();
    return devinet_mc_group_change(n, join, ifa->address, ifa->in_dev->device->ifindex);
}

void devinet_netlink_start_up()
{
    rtnl_af_register(&inet_af_ops);
    rtnl_register_msg_handler(AF_INET_FAMILY, RTM_NEWADDR, inet_address_new_request, nullptr, 0);
    rtnl_register_msg_handler(AF_INET_FAMILY, RTM_DELADDR, inet_address_del_request, nullptr, 0);
    // Addresses can only be dumped, so there is no handler for a single one. Netconf has both.
    rtnl_register_msg_handler(AF_INET_FAMILY, RTM_GETADDR, nullptr, inet_address_dump, 0);
    rtnl_register_msg_handler(AF_INET_FAMILY, RTM_NETCONF_GET, inet_netconf_get, inet_netconf_dump, 0);
}

}  // namespace varnu
