// The forwarding tables of a namespace and what IPv4 asks of them: tables by id (with the
// local table sharing the main table's trie until the first custom rule), route lookups,
// address classification, source validation, the kernel routes that follow interface
// addresses and the reactions to device and address events.
//
// Table creation, the split, the event handlers and the kernel routes run under RTNL; the
// classification and source checks run in packet context under RCU and take no reference.
#include "fib_trie_internal.h"

#include <net/arp.h>
#include <net/flow.h>
#include <net/if_inet6.h>
#include <net/inetdevice.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/net_namespace.h>
#include <net/nexthop.h>
#include <net/route.h>
#include <uapi/varnu/netlink.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

constexpr u32 ADDR_ANY = 0;
constexpr u32 ADDR_BROADCAST = 0xffffffff;

// The id is masked into a bucket, which needs a power of two as table size, and ids that share a
// bucket are told apart by tb_id. Callers hold RCU or RTNL, and the table is returned without a
// reference.
fib_table* table_find(net_namespace* net, u32 id)
{
    if (!net->ipv4.fib_table_hash)
        return nullptr;
    hlist_head* head = &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASH_SIZE - 1)];
    for (fib_table* tb : hlist_entries_rcu(head, &fib_table::tb_hlist))
        if (tb->tb_id == id)
            return tb;
    return nullptr;
}

bool is_multicast(u32 addr) { return (be32_to_cpu(addr) & 0xf0000000) == 0xe0000000; }

}  // namespace

// Id 0 stands for the main table. Nothing is created here, so null means that the table does not
// exist yet.
fib_table* fib_table_by_id(net_namespace* net, u32 id)
{
    if (id == 0)
        id = RT_TABLE_MAIN;
    if (!net->ipv4.fib_table_hash)
        return nullptr;
    return table_find(net, id);
}

fib_table* fib_new_table(net_namespace* net, u32 id)
{
    // A namespace the forwarding table has not set up (its start-up not run) holds no tables.
    if (!net->ipv4.fib_table_hash)
        return nullptr;
    if (id == 0)
        id = RT_TABLE_MAIN;
    fib_table* tb = fib_table_by_id(net, id);
    if (tb)
        return tb;
    // As long as there are no custom rules, the local table is made as an alias on the main
    // table's trie, so one lookup covers both. The main table therefore has to exist first. The
    // recursion is one level deep, since the main table needs no alias.
    fib_table* alias = nullptr;
    if (id == RT_TABLE_LOCAL && !net->ipv4.fib_has_custom_rules) {
        alias = fib_new_table(net, RT_TABLE_MAIN);
        if (!alias)
            return nullptr;
    }
    tb = fib_trie_table_alloc(id, alias);
    if (!tb)
        return nullptr;
    // The main and default tables also get direct pointers, which let fib_route_lookup skip the
    // hash. They are published only once the table is fully built.
    if (id == RT_TABLE_MAIN)
        rcu_assign_pointer(net->ipv4.fib_main, tb);
    else if (id == RT_TABLE_DEFAULT)
        rcu_assign_pointer(net->ipv4.fib_default, tb);
    hlist_push_front_rcu(&tb->tb_hlist, &net->ipv4.fib_table_hash[id & (FIB_TABLE_HASH_SIZE - 1)]);
    return tb;
}

int fib_route_lookup(net_namespace* net, const ipv4_flow* flp, fib_result* res, int flags)
{
    // The result holds no reference on the route, so the caller has to stay in its RCU section
    // while it uses res.
    flags |= FIB_LOOKUP_NOREF;
    if (net->ipv4.fib_has_custom_rules)
        return __fib_lookup(net, const_cast<ipv4_flow*>(flp), res, flags);
    // Only a rule can supply this class, so it is cleared on the path that consults no rules.
    res->tclassid = 0;
    int err = -ENETUNREACH;
    // While the local table shares the main trie, this single lookup also finds local and
    // broadcast addresses.
    fib_table* tb = rcu_dereference(net->ipv4.fib_main);
    if (tb)
        err = fib_table_lookup(tb, flp, res, flags);
    // The default table is asked after any failure in the main table, and its result then replaces
    // the earlier error. Without a default table the main table's error stands.
    if (!tb || err) {
        fib_table* dflt = rcu_dereference(net->ipv4.fib_default);
        if (dflt)
            err = fib_table_lookup(dflt, flp, res, flags);
    }
    // -EAGAIN tells a rule walk to go on with the next table. There is no next table here, so it
    // becomes "unreachable".
    return err == -EAGAIN ? -ENETUNREACH : err;
}

// Gives the local table a trie of its own. It returns 0 as well when there is no local table or
// when the table already stands alone, so it can be called again.
int fib_local_table_split(net_namespace* net)
{
    fib_table* old = fib_table_by_id(net, RT_TABLE_LOCAL);
    if (!old)
        return 0;
    fib_table* tb = fib_trie_split_local(old);
    if (!tb)
        return -ENOMEM;
    if (tb == old)
        return 0;
    // The new record takes the old one's place in its bucket; readers see one or the other.
    tb->tb_hlist.next = old->tb_hlist.next;
    tb->tb_hlist.prev_link = old->tb_hlist.prev_link;
    // The new record's own links are set before this store makes it reachable, so a reader never
    // follows an unset link. The neighbour's back link comes last, as readers do not use it.
    smp_store_release(tb->tb_hlist.prev_link, &tb->tb_hlist);
    if (tb->tb_hlist.next)
        tb->tb_hlist.next->prev_link = &tb->tb_hlist.next;
    fib_trie_table_free(old);
    // The main table still holds the local entries of the formerly shared trie. They go only now
    // that the separate local table can be found; earlier, lookups would have lost the local
    // addresses for a while.
    fib_table* main = fib_table_by_id(net, RT_TABLE_MAIN);
    if (main)
        fib_trie_flush_foreign(main);
    return 0;
}

// Removes dead routes from all tables. The generation, which makes cached routes stale, moves only
// if something was removed; callers that need it in any case bump it themselves.
void fib_flush_namespace(net_namespace* net)
{
    int flushed = 0;
    for (u32 h = 0; h < FIB_TABLE_HASH_SIZE; h++)
        for (fib_table* tb : hlist_entries_safe(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist))
            flushed += fib_trie_flush_table(net, tb, false);
    if (flushed)
        ipv4_bump_route_generation(net);
}

namespace {

// The classification all the address-type calls share; dev restricts a match to routes whose
// first path uses it.
unsigned addr_type_in(net_namespace* net, const net_device* dev, u32 addr, u32 tb_id)
{
    // These two addresses and multicast are classified by value alone and need no table.
    if (addr == ADDR_ANY || addr == ADDR_BROADCAST)
        return RTN_BROADCAST;
    if (is_multicast(addr))
        return RTN_MULTICAST;
    unsigned ret = RTN_BROADCAST;
    // The lookup takes no reference, so res.nhc and its device are read inside this section.
    rcu_read_lock();
    fib_table* tb = fib_table_by_id(net, tb_id);
    if (tb) {
        ipv4_flow fl4 = {};
        fl4.daddr = addr;
        fib_result res = {};
        // An address that the table does not know is an ordinary unicast one. The same answer is
        // given when a route matches but its path uses another device than dev.
        ret = RTN_UNICAST;
        if (!fib_table_lookup(tb, &fl4, &res, FIB_LOOKUP_NOREF)) {
            if (!dev || res.nhc->dev == dev)
                ret = res.type;
        }
    }
    rcu_read_unlock();
    return ret;
}

}  // namespace

unsigned inet_addr_type_table(net_namespace* net, u32 addr, u32 tb_id) { return addr_type_in(net, nullptr, addr, tb_id); }
unsigned inet_addr_type(net_namespace* net, u32 addr) { return addr_type_in(net, nullptr, addr, RT_TABLE_LOCAL); }
unsigned inet_addr_type_dev_table(net_namespace* net, const net_device*, u32 addr)
{
    return addr_type_in(net, nullptr, addr, RT_TABLE_LOCAL);
}
// An address that belongs to another device is RTN_LOCAL for inet_addr_type, but RTN_UNICAST here.
unsigned inet_dev_addr_type(net_namespace* net, const net_device* dev, u32 addr)
{
    return addr_type_in(net, dev, addr, RT_TABLE_LOCAL);
}
unsigned fib_addr_type_in_table(net_namespace* net, u32 addr, u32 tb_id) { return addr_type_in(net, nullptr, addr, tb_id); }

bool fib_path_ignores_linkdown(const fib_path_common* nhc)
{
    if (!nhc->dev)
        return false;
    // The setting is read from the state of the path's own family, since an IPv4 route may go
    // through an IPv6 gateway. A device without that state counts as not ignoring.
    if (nhc->family == AF_INET6) {
        const inet6_dev* idev6 = in6_dev_of(nhc->dev);
        return idev6 && idev6->conf.ignore_routes_with_linkdown;
    }
    if (nhc->family != AF_INET)
        return false;
    in_device* idev = in_dev_of(nhc->dev);
    return idev && in_dev_conf(idev, IPV4_CONF_IGNORE_ROUTES_WITH_LINKDOWN);
}

bool fib_info_nh_uses_dev(fib_info* fi, const net_device* dev)
{
    // A route has either a nexthop object or paths of its own. For a group, one member on the
    // device is enough.
    if (fi->nh) {
        nexthop* nh = fi->nh;
        nexthop_group* grp = nh->is_group ? rcu_dereference(nh->group) : nullptr;
        if (!grp) {
            fib_path_common* nhc = nexthop_path_common(nh);
            return nhc && nhc->dev == dev;
        }
        for (int i = 0; i < grp->num_nh; i++) {
            fib_path_common* nhc = nexthop_path_common(grp->members[i].nh);
            if (nhc && nhc->dev == dev)
                return true;
        }
        return false;
    }
    for (int i = 0; i < fi->nhs; i++)
        if (fib_info_path(fi, i)->dev == dev)
            return true;
    return false;
}

namespace {

// The larger of the two values wins. For an on/off setting this means on if either is on; for the
// reverse-path filter, 1 for "all" and 2 for the device give 2. A null idev counts as 0.
int conf_all_or_dev(net_namespace* net, const in_device* idev, int which)
{
    int all = net->ipv4.conf_all ? ipv4_conf_get(net->ipv4.conf_all, which) : 0;
    int own = idev ? in_dev_conf(idev, which) : 0;
    return all > own ? all : own;
}

// The reverse-path lookup of a received packet (steps 3 to 8 of the source check).
int fib_check_source_lookup(skbuff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, int rpf, in_device* idev,
                        u32* itag)
{
    // A negative result refuses the packet. Otherwise 0 or 1 accepts it, with 1 when the path back
    // to the sender has host scope or narrower, as it has when no gateway lies between.
    net_namespace* net = netdev_namespace(dev);
    ipv4_flow fl4 = {};
    fl4.oif = 0;
    fl4.iif = oif ? oif : 1;
    // Source and destination trade places: the lookup asks how an answer would travel to the
    // sender. Without an output device, interface 1, the loopback device, stands in as the input.
    fl4.daddr = src;
    fl4.saddr = dst;
    fl4.tos = tos;
    fl4.scope = RT_SCOPE_UNIVERSE;
    fl4.mark = skb && conf_all_or_dev(net, idev, IPV4_CONF_SRC_VALID_MARK) ? skb->hdr.mark : 0;
    bool no_addr = !idev->address_list;
    int accept_local = conf_all_or_dev(net, idev, IPV4_CONF_ACCEPT_LOCAL);

    fib_result res = {};
    if (fib_route_lookup(net, &fl4, &res, 0))
        goto last_resort;
    // A sender address that is our own, a broadcast address or otherwise not unicast is refused.
    // accept_local lets the local case through.
    if (res.type != RTN_UNICAST && (res.type != RTN_LOCAL || !accept_local))
        return -EINVAL;
    {
        fib_path_common* nhc = res.nhc;
        u32 tag = 0;
        if (nhc->family == 2)
            tag = container_of(nhc, &fib_ipv4_path::common)->class_id << 16;
        // The upper half of the tag is the path's class, or the low half of the rule's class if
        // the path has none. The lower half is the upper half of the rule's class. Path class 5
        // with rule class 0x00070009 gives 0x00050007; without a path class it gives 0x00090007.
        if (!tag)
            tag = res.tclassid << 16;
        tag |= res.tclassid >> 16;
        *itag = tag;
        // The route back leaves through the receiving device, which satisfies strict filtering as
        // well. A local source on a loopback device counts as a match too.
        if (fib_info_nh_uses_dev(res.fi, dev) || (res.type == RTN_LOCAL && (dev->flags & IFACE_LOOPBACK)))
            return nhc->scope >= RT_SCOPE_HOST;
    }
    // An interface without addresses cannot be expected to have a matching route, so only the
    // filter setting decides.
    if (no_addr)
        goto last_resort;
    if (rpf == 1)
        return -EXDEV;
    // In loose mode the route may leave through another device. This second lookup, tied to the
    // receiving device, only settles whether the sender is directly reachable there; if it fails,
    // the packet is still accepted with 0.
    fl4.oif = dev->ifindex;
    if (!fib_route_lookup(net, &fl4, &res, FIB_LOOKUP_IGNORE_LINKSTATE) && res.type == RTN_UNICAST)
        return res.nhc->scope >= RT_SCOPE_HOST;
    return 0;
last_resort:
    // Reached when no route leads back or the interface has no address. Any filtering refuses the
    // packet; without filtering it passes with an empty tag.
    if (rpf)
        return -EXDEV;
    *itag = 0;
    return 0;
}

}  // namespace

int fib_check_source_addr(skbuff* skb, u32 src, u32 dst, u8 tos, int oif, net_device* dev, in_device* idev,
                          u32* itag)
{
    net_namespace* net = netdev_namespace(dev);
    // A packet that came through an IPsec transform was checked by its policy instead.
    int r = skb && skb_ext_find(skb, SKB_EXT_SEC_PATH) ? 0 : conf_all_or_dev(net, idev, IPV4_CONF_RP_FILTER);
    bool redirects = conf_all_or_dev(net, idev, IPV4_CONF_SEND_REDIRECTS) != 0;
    // The full lookup yields three things: the filter verdict, the class tag, and whether the
    // sender is on the link, which matters for redirects when a packet would leave where it came
    // in. If none is wanted, the cheaper checks below are enough.
    if (!r && !atomic_read(&net->ipv4.fib_num_tclassid_users) && (dev->ifindex != oif || !redirects)) {
        if (conf_all_or_dev(net, idev, IPV4_CONF_ACCEPT_LOCAL))
            goto ok;
        // Custom local routes can make addresses local that the address hash does not hold, and
        // custom rules can choose other tables. The hash gives no reliable answer in either case.
        if (net->ipv4.fib_has_custom_local_routes || net->ipv4.fib_has_custom_rules)
            goto full_check;
        // Without custom local routes the local table holds exactly the addresses: their
        // hash answers without a walk of the trie.
        if (inet_address_hash_lookup(net, src))
            return -EINVAL;
        // No host sends from a subnet's broadcast address: an answer to one would go to the
        // whole subnet. The reverse-path check refuses it for not being unicast; without
        // that check the local table still knows it for what it is. (A namespace without a
        // local table has no subnets, and classification would call every address broadcast.)
        {
            fib_table* local = fib_table_by_id(net, RT_TABLE_LOCAL);
            if (local && fib_trie_may_be_broadcast(local, src) && inet_addr_type(net, src) == RTN_BROADCAST)
                return -EINVAL;
        }
    ok:
        *itag = 0;
        return 0;
    }
full_check:
    return fib_check_source_lookup(skb, src, dst, tos, oif, dev, r, idev, itag);
}

// ---- kernel routes of interface addresses ----

// `prim` is the primary address of the route's prefix: its local address is the route's
// preferred source.
void fib_addr_route_change(int cmd, int type, u32 dst, int dst_len, in_ifaddr* prim, u32 rt_priority)
{
    net_device* dev = prim->in_dev->device;
    net_namespace* net = netdev_namespace(dev);
    // Unicast prefix routes go into the main table, local and broadcast routes into the local
    // table.
    u32 tb_id = type == RTN_UNICAST ? RT_TABLE_MAIN : RT_TABLE_LOCAL;
    // Only an add may create the table. A delete that finds no table has nothing to remove.
    fib_table* tb = cmd == RTM_NEWROUTE ? fib_new_table(net, tb_id) : fib_table_by_id(net, tb_id);
    if (!tb)
        return;
    fib_route_config cfg = {};
    cfg.protocol = RTPROT_KERNEL;
    cfg.type = u8(type);
    cfg.dst = dst;
    cfg.dst_len = u8(dst_len);
    cfg.priority = rt_priority;
    cfg.prefsrc = prim->local;
    cfg.oif = dev->ifindex;
    cfg.table = tb_id;
    // Append lets several devices hold a route for the same prefix side by side, instead of an add
    // failing on or replacing the one already there.
    cfg.nlflags = NLM_F_CREATE | NLM_F_APPEND;
    cfg.info.netns = net;
    cfg.scope = type == RTN_UNICAST ? RT_SCOPE_LINK : type == RTN_LOCAL ? RT_SCOPE_HOST : RT_SCOPE_LINK;
    if (cmd == RTM_NEWROUTE)
        (void)fib_trie_route_insert(net, tb, &cfg, nullptr);
    else
        (void)fib_trie_route_delete(net, tb, &cfg, nullptr);
}

// The primary address of ifa's prefix for a secondary, ifa itself for a primary; null (with
// the warning) when a secondary has none.
static in_ifaddr* primary_of(in_ifaddr* ifa, const char* who)
{
    // Secondaries share the prefix route of their primary, so their routes name the primary's
    // address as preferred source.
    if (!(ifa->flags & ADDRESS_SECONDARY))
        return ifa;
    in_ifaddr* prim = inet_ifa_find_by_prefix(ifa->in_dev, ifa->address & ifa->mask, ifa->mask);
    if (!prim)
        pr_warn("%s: bug: prim == NULL\n", who);
    return prim;
}

void fib_add_ifaddr(in_ifaddr* ifa)
{
    in_device* in_dev = ifa->in_dev;
    net_device* dev = in_dev->device;
    u32 mask = ifa->mask;
    u32 addr = ifa->local;
    u32 prefix = ifa->address & mask;
    in_ifaddr* prim = primary_of(ifa, "fib_add_ifaddr");
    if (!prim)
        return;
    // The local route is installed even while the device is down, so the host answers for the
    // address already. The broadcast and prefix routes wait for the device to come up, when the
    // event handler calls this again for each address.
    fib_addr_route_change(RTM_NEWROUTE, RTN_LOCAL, addr, 32, prim, 0);
    if (!(dev->flags & IFACE_UP))
        return;
    if (ifa->broadcast && ifa->broadcast != ADDR_BROADCAST)
        fib_addr_route_change(RTM_NEWROUTE, RTN_BROADCAST, ifa->broadcast, 32, prim, 0);
    // A secondary adds no prefix route, since its primary has one. A /32 on its own address is
    // covered by the local route, and a prefix of 0 gets none.
    if (prefix && !(ifa->flags & ADDRESS_SECONDARY) && !(prefix == addr && ifa->prefix_length >= 32)) {
        if (!(ifa->flags & ADDRESS_NOPREFIXROUTE))
            fib_addr_route_change(RTM_NEWROUTE, (dev->flags & IFACE_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST, prefix,
                                  ifa->prefix_length, prim, ifa->route_metric);
        // Host numbers 0 and 255 of a /24 become broadcast routes. A /31 has just two addresses,
        // both usable by hosts, so it gets neither. ADDRESS_NOPREFIXROUTE does not suppress these
        // two.
        if (ifa->prefix_length <= 30) {
            fib_addr_route_change(RTM_NEWROUTE, RTN_BROADCAST, prefix, 32, prim, 0);
            fib_addr_route_change(RTM_NEWROUTE, RTN_BROADCAST, ifa->address | ~mask, 32, prim, 0);
        }
    }
}

void fib_prefix_metric_change(in_ifaddr* ifa, u32 new_metric)
{
    u32 prefix = ifa->address & ifa->mask;
    net_device* dev = ifa->in_dev->device;
    // These are the cases in which fib_add_ifaddr installs no prefix route, so there is none whose
    // metric could change.
    if (!(dev->flags & IFACE_UP) || (ifa->flags & (ADDRESS_SECONDARY | ADDRESS_NOPREFIXROUTE)) || !prefix ||
        (prefix == ifa->local && ifa->prefix_length == 32))
        return;
    int type = (dev->flags & IFACE_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST;
    // The route with the new metric goes in before the old one is removed, so the prefix stays
    // reachable throughout. ifa->route_metric must still hold the old metric, and the caller
    // updates it afterwards.
    fib_addr_route_change(RTM_NEWROUTE, type, prefix, ifa->prefix_length, ifa, new_metric);
    fib_addr_route_change(RTM_DELROUTE, type, prefix, ifa->prefix_length, ifa, ifa->route_metric);
}

void fib_del_ifaddr(in_ifaddr* ifa, in_ifaddr* iprim)
{
    // A bit that is set means another address still needs that route: the local address, the
    // configured broadcast address, or the lowest (BRD0) or highest (BRD1) address of the prefix.
    // Only routes whose bit stays clear are removed at the end.
    constexpr unsigned LOCAL_OK = 1, BRD_OK = 2, BRD0_OK = 4, BRD1_OK = 8;
    in_device* in_dev = ifa->in_dev;
    net_device* dev = in_dev->device;
    net_namespace* net = netdev_namespace(dev);
    u32 brd = ifa->address | ~ifa->mask;
    u32 any = ifa->address & ifa->mask;
    unsigned ok = 0;
    bool subnet = false, gone = true, shared_source = false;
    in_ifaddr* prim = ifa;
    int type = (dev->flags & IFACE_LOOPBACK) ? RTN_LOCAL : RTN_UNICAST;

    if (ifa->flags & ADDRESS_SECONDARY) {
        prim = inet_ifa_find_by_prefix(in_dev, any, ifa->mask);
        if (!prim) {
            if (!in_dev->is_dead)
                pr_warn("%s: bug: prim == NULL\n", "fib_del_ifaddr");
            return;
        }
        // Addresses in the prefix of iprim are passed over in the scan below, so they keep no
        // route alive. A secondary may therefore only come with its own primary.
        if (iprim && iprim != prim) {
            pr_warn("%s: bug: iprim != prim\n", "fib_del_ifaddr");
            return;
        }
    } else if (any && !(any == ifa->local && ifa->prefix_length >= 32)) {
        if (!(ifa->flags & ADDRESS_NOPREFIXROUTE))
            fib_addr_route_change(RTM_DELROUTE, type, any, ifa->prefix_length, ifa, 0);
        subnet = true;
    }

    // When the whole device state is going away, no address is left to keep a route, so all bits
    // stay clear.
    if (!in_dev->is_dead) {
        in_ifaddr* prim1 = nullptr;
        for (in_ifaddr* ifa1 = in_dev->address_list; ifa1; ifa1 = ifa1->next) {
            // Still finding ifa in the list means that it is not really gone, and routes that
            // prefer it as source have to stay.
            if (ifa1 == ifa) {
                gone = false;
                continue;
            }
            if (iprim && ifa1->mask == iprim->mask && inet_ifa_in_prefix(ifa1->address, iprim))
                continue;
            if (ifa1->flags & ADDRESS_SECONDARY) {
                if (ifa1->mask == prim->mask && inet_ifa_in_prefix(ifa1->address, prim)) {
                    prim1 = prim;
                } else {
                    // The scan relies on primaries standing before secondaries in the list. By the
                    // time a secondary of another prefix is met, shared_source tells whether any
                    // other primary has the same local address; if none has, this secondary cannot
                    // share a route with ifa.
                    if (!shared_source)
                        continue;
                    if (!prim1 || ifa1->mask != prim1->mask || !inet_ifa_in_prefix(ifa1->address, prim1))
                        prim1 = inet_ifa_find_by_prefix(in_dev, ifa1->address & ifa1->mask, ifa1->mask);
                    if (!prim1 || prim1->local != prim->local)
                        continue;
                }
            } else {
                // Routes differ by preferred source. Another primary keeps a route of ifa alive
                // only if its local address equals that of prim.
                if (prim->local != ifa1->local)
                    continue;
                prim1 = ifa1;
                if (prim != prim1)
                    shared_source = true;
            }
            if (ifa->local == ifa1->local)
                ok |= LOCAL_OK;
            if (ifa->broadcast == ifa1->broadcast)
                ok |= BRD_OK;
            if (brd == ifa1->broadcast)
                ok |= BRD1_OK;
            if (any == ifa1->broadcast)
                ok |= BRD0_OK;
            // Only a primary has the two broadcast routes of its prefix, and only up to /30, just
            // as fib_add_ifaddr installs them.
            if (prim1 == ifa1 && ifa1->prefix_length <= 30) {
                u32 brd1 = ifa1->address | ~ifa1->mask;
                u32 any1 = ifa1->address & ifa1->mask;
                if (!any1)
                    continue;
                if (ifa->broadcast == brd1 || ifa->broadcast == any1)
                    ok |= BRD_OK;
                if (brd == brd1 || brd == any1)
                    ok |= BRD1_OK;
                if (any == brd1 || any == any1)
                    ok |= BRD0_OK;
            }
        }
    }

    if (!(ok & BRD_OK))
        fib_addr_route_change(RTM_DELROUTE, RTN_BROADCAST, ifa->broadcast, 32, prim, 0);
    if (subnet && ifa->prefix_length <= 30) {
        if (!(ok & BRD1_OK))
            fib_addr_route_change(RTM_DELROUTE, RTN_BROADCAST, brd, 32, prim, 0);
        if (!(ok & BRD0_OK))
            fib_addr_route_change(RTM_DELROUTE, RTN_BROADCAST, any, 32, prim, 0);
    }
    // The local route is removed before the address is classified again. Otherwise the route
    // itself would make the address look local and the routes that prefer it would stay.
    if (!(ok & LOCAL_OK)) {
        fib_addr_route_change(RTM_DELROUTE, RTN_LOCAL, ifa->local, 32, prim, 0);
        // A local address that is gone takes the routes that preferred it as source along.
        if (gone && inet_addr_type_table(net, ifa->local, RT_TABLE_LOCAL) != RTN_LOCAL &&
            fib_routes_down_by_prefsrc(dev, ifa->local))
            fib_flush_namespace(net);
    }
}

// ---- device and address events ----

void fib_device_disable(net_device* dev, unsigned long event, bool force)
{
    net_namespace* net = netdev_namespace(dev);
    // Dead paths need a flush of the routes that used them, and the flush moves the generation. If
    // no path died, cached routes still have to be made stale, so it is moved here.
    if (fib_paths_down_on_device(dev, event, force))
        fib_flush_namespace(net);
    else
        ipv4_bump_route_generation(net);
    arp_device_down(dev);
}

int fib_inetaddr_event_handler(notifier_block*, unsigned long event, void* ptr)
{
    auto* ifa = static_cast<in_ifaddr*>(ptr);
    net_device* dev = ifa->in_dev->device;
    net_namespace* net = netdev_namespace(dev);
    switch (event) {
    case INET_ADDRESS_UP:
        // The address's routes go in first, then dead paths on the device are revived, since their
        // gateways may be reachable only through the new prefix. The generation moves last, so
        // cached routes are looked up again in the finished tables.
        fib_add_ifaddr(ifa);
        fib_paths_up_on_device(dev, RTNH_F_DEAD);
        atomic_inc(&net->ipv4.dev_addr_generation);
        ipv4_bump_route_generation(net);
        break;
    case INET_ADDRESS_DOWN:
        fib_del_ifaddr(ifa, nullptr);
        atomic_inc(&net->ipv4.dev_addr_generation);
        // With its last address gone the device can carry no IPv4 routes, so its paths are taken
        // down by force. Otherwise only the cached routes go stale.
        if (!ifa->in_dev->address_list)
            fib_device_disable(dev, event, true);
        else
            ipv4_bump_route_generation(net);
        break;
    }
    return NOTIFY_DONE;
}

int fib_netdev_event_handler(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    net_namespace* net = netdev_namespace(dev);
    // Handled before the check for IPv4 state, because routes and cached routes can refer to a
    // device that no longer has any.
    if (event == NETDEV_UNREGISTER) {
        fib_device_disable(dev, event, true);
        ipv4_route_flush_device(dev);
        return NOTIFY_DONE;
    }
    in_device* in_dev = in_dev_of(dev);
    if (!in_dev)
        return NOTIFY_DONE;
    switch (event) {
    case NETDEV_UP:
        for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next)
            fib_add_ifaddr(ifa);
        fib_paths_up_on_device(dev, RTNH_F_DEAD);
        atomic_inc(&net->ipv4.dev_addr_generation);
        ipv4_bump_route_generation(net);
        break;
    // The paths go down without force here, unlike at unregistration or the loss of the last
    // address.
    case NETDEV_DOWN:
        fib_device_disable(dev, event, false);
        break;
    case NETDEV_CHANGE: {
        u32 flags = dev_get_flags(dev);
        // A carrier change only sets or clears the link-down mark. The addresses' routes stay in
        // the tables, and paths marked dead are not revived by it.
        if (flags & (IFACE_RUNNING | IFACE_LOWER_UP))
            fib_paths_up_on_device(dev, RTNH_F_LINKDOWN);
        else
            fib_paths_down_on_device(dev, event, false);
        ipv4_bump_route_generation(net);
        break;
    }
    case NETDEV_CHANGEMTU: {
        // For this event and the next, the pointer leads to a larger structure that starts with
        // the common device information.
        auto* info = static_cast<netdev_mtu_info*>(ptr);
        fib_paths_update_mtu(dev, info->prev_mtu);
        ipv4_bump_route_generation(net);
        break;
    }
    case NETDEV_CHANGEUPPER: {
        auto* info = static_cast<netdev_changeupper_info*>(ptr);
        // A device that joins or leaves an L3 master changes the tables its traffic uses, so its
        // paths are taken down by force although it stays up.
        if (info->upper_dev && (info->upper_dev->private_flags & DEV_PRIV_L3_MASTER))
            fib_device_disable(dev, NETDEV_DOWN, true);
        break;
    }
    }
    return NOTIFY_DONE;
}

// ---- the namespace ----

int fib_namespace_init(net_namespace* net)
{
    atomic_set(&net->ipv4.fib_num_tclassid_users, 0);
    int err = fib4_notifier_init(net);
    if (err)
        return err;
    auto* hash = static_cast<hlist_head*>(kcalloc(FIB_TABLE_HASH_SIZE, sizeof(hlist_head), GFP_KERNEL));
    if (!hash) {
        fib4_notifier_exit(net);
        return -ENOMEM;
    }
    // The hash is published before the rules are set up, because fib_new_table returns null
    // without it.
    net->ipv4.fib_table_hash = hash;
    err = fib4_rules_init(net);
    if (err)
        goto fail_hash;
    err = fib_trie_proc_init(net);
    if (err)
        goto fail_rules;
    return 0;
// The labels undo the steps in reverse order, and each failure enters at the last step that
// succeeded. The notifier, set up first, is released last.
fail_rules:
    fib4_rules_exit(net);
fail_hash:
    net->ipv4.fib_table_hash = nullptr;
    kfree(hash);
    fib4_notifier_exit(net);
    return err;
}

void fib_namespace_exit(net_namespace* net)
{
    fib_trie_proc_exit(net);
    rtnl_lock();
    // The direct pointers are cleared before the tables are freed, so fib_route_lookup no longer
    // finds a table through them.
    rcu_assign_pointer(net->ipv4.fib_main, static_cast<fib_table*>(nullptr));
    rcu_assign_pointer(net->ipv4.fib_default, static_cast<fib_table*>(nullptr));
    // From the top bucket down, so that the local table goes before the main table whose
    // trie it may share.
    for (int h = FIB_TABLE_HASH_SIZE - 1; h >= 0; h--) {
        // The walk allows removal because each table is unlinked and freed during it. The flag
        // true flushes every route, where fib_flush_namespace passes false and takes only the dead
        // ones.
        for (fib_table* tb : hlist_entries_safe(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist)) {
            hlist_unlink_rcu(&tb->tb_hlist);
            (void)fib_trie_flush_table(net, tb, true);
            fib_trie_table_free(tb);
        }
    }
    fib4_rules_exit(net);
    rtnl_unlock();
    kfree(net->ipv4.fib_table_hash);
    net->ipv4.fib_table_hash = nullptr;
    fib4_notifier_exit(net);
}

namespace {

notifier_block fib_netdev_notifier = {.notifier_call = fib_netdev_event_handler};
notifier_block fib_inetaddr_notifier = {.notifier_call = fib_inetaddr_event_handler};

pernet_ops fib_net_ops = {
    .init = fib_namespace_init,
    .exit = fib_namespace_exit,
};

}  // namespace

int fib_start_up()
{
    // The caches come first, because registering the namespace operations runs fib_namespace_init
    // at once for namespaces that already exist.
    fib_trie_caches_init();
    int err = register_pernet_subsys(&fib_net_ops);
    if (err)
        return err;
    // Registered after the namespaces are set up, since a new notifier is told about existing
    // devices right away and its handler works on their tables.
    err = register_netdevice_notifier(&fib_netdev_notifier);
    if (err) {
        unregister_pernet_subsys(&fib_net_ops);
        return err;
    }
    err = register_inetaddr_notifier(&fib_inetaddr_notifier);
    if (err) {
        (void)unregister_netdevice_notifier(&fib_netdev_notifier);
        unregister_pernet_subsys(&fib_net_ops);
    }
    return err;
}

}  // namespace varnu

namespace varnu {

// The source address of a reply to a received packet: the address it was sent to when it was
// ours, else the address the reverse route would use from here.
u32 fib_reply_source_addr(skbuff* skb)
{
    ipv4_route* rt = skb_route(skb);
    const ipv4_hdr* iph = ip_hdr(skb);
    // The packet's own destination is a usable source only if it was delivered as local unicast. A
    // reply cannot come from a broadcast or multicast address.
    if (rt && !(rt->route_flags & (ROUTE_F_BROADCAST | ROUTE_F_MULTICAST)) && (rt->route_flags & ROUTE_F_LOCAL))
        return iph->daddr;
    net_device* dev = skb->dev;
    // A sender without an address cannot be looked up, so any address of the device valid on the
    // link is taken.
    if (!iph->saddr)
        return inet_select_addr(dev, 0, RT_SCOPE_LINK);
    net_namespace* net = netdev_namespace(dev);
    rcu_read_lock();
    in_device* idev = dev ? in_dev_of(dev) : nullptr;
    ipv4_flow fl4 = {};
    fl4.iif = 1;
    fl4.daddr = iph->saddr;
    // The mask keeps the three type-of-service bits above the ECN bits and drops the precedence
    // bits: 0xb8 becomes 0x18.
    fl4.tos = iph->tos & 0x1c;
    fl4.scope = RT_SCOPE_UNIVERSE;
    fl4.mark = conf_all_or_dev(net, idev, IPV4_CONF_SRC_VALID_MARK) ? skb->hdr.mark : 0;
    fib_result res = {};
    // Without a route back, an address of the receiving device is chosen to suit the sender. The
    // result is read inside the RCU section because the lookup took no reference.
    u32 src = fib_route_lookup(net, &fl4, &res, 0) ? inet_select_addr(dev, iph->saddr, RT_SCOPE_UNIVERSE)
                                                   : fib_result_source_addr(net, &res);
    rcu_read_unlock();
    return src;
}

}  // namespace varnu
