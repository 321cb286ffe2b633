// What the rest of the kernel may use of IPv6 addressing even before (or without) the IPv6
// family: the well-known addresses, the classification of addresses into type and scope, the
// two address notifier chains, and the fallback service record behind `ipv6_stub`.
#include "addrconf_internal.h"

#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <uapi/varnu/errno.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/lock_guard.h>
#include <varnu/export.h>
#include <varnu/netdevice.h>
#include <varnu/notifier.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// Names and classifies IPv6 addresses, calls two chains of listeners, answers calls through a
// fallback table, and keeps the index of configured addresses. An address record sits in a hash
// table shared by the namespaces and on its device's list, ordered by scope. Lookups by address
// walk the hash under RCU, while the prefix and link-local checks walk the device list under that
// device's lock. Putting an address on a list advances its namespace's route generation. Records
// are freed through call_rcu, and must be out of the hash and marked dead before that.
constexpr in6_addr addr_of(u8 b0, u8 b1, u8 b15)
{
    in6_addr a{};
    a.s6_addr[0] = b0;
    a.s6_addr[1] = b1;
    a.s6_addr[15] = b15;
    return a;
}

}  // namespace

const in6_addr in6addr_any = {};
const in6_addr in6addr_loopback = addr_of(0, 0, 1);
// The second byte carries the multicast scope and the last one the group, so addr_of(0xff, 0x02,
// 1) is ff02::1; the bytes between stay zero.
const in6_addr in6addr_linklocal_allnodes = addr_of(0xff, 0x02, 1);
const in6_addr in6addr_linklocal_allrouters = addr_of(0xff, 0x02, 2);
const in6_addr in6addr_interfacelocal_allnodes = addr_of(0xff, 0x01, 1);
const in6_addr in6addr_interfacelocal_allrouters = addr_of(0xff, 0x01, 2);
const in6_addr in6addr_sitelocal_allrouters = addr_of(0xff, 0x05, 2);

namespace {

// Puts the scope number above the low 16 bits so that it travels in one word with the type bits:
// link scope 2 becomes 0x20000.
constexpr u32 type_scope(u32 scope) { return scope << 16; }

// Scope numbers of the classification.
constexpr u32 SCOPE_NODELOCAL = 0x01;
constexpr u32 SCOPE_LINKLOCAL = 0x02;
constexpr u32 SCOPE_SITELOCAL = 0x05;
constexpr u32 SCOPE_GLOBAL = 0x0e;

// Three scopes add a matching type bit. Other scopes keep only their number: ff08::1 has scope 8
// and returns IPV6_ADDR_MULTICAST with 0x80000.
u32 multicast_type(const in6_addr* a)
{
    u32 scope = ipv6_addr_mc_scope(a);
    switch (scope) {
    case SCOPE_NODELOCAL:
        return IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK | type_scope(scope);
    case SCOPE_LINKLOCAL:
        return IPV6_ADDR_MULTICAST | IPV6_ADDR_LINKLOCAL | type_scope(scope);
    case SCOPE_SITELOCAL:
        return IPV6_ADDR_MULTICAST | IPV6_ADDR_SITELOCAL | type_scope(scope);
    default:
        return IPV6_ADDR_MULTICAST | type_scope(scope);
    }
}

}  // namespace

// The order of the tests matters: each relies on the earlier ones having failed, and the last two
// words decide only once the first 64 bits are known to be zero.
u32 __ipv6_addr_type(const in6_addr* a)
{
    u32 w0 = be32_to_cpu(ipv6_addr_word(a, 0));
    // 2000::/3 to c000::/3: global unicast whatever follows.
    u32 top3 = w0 & 0xe0000000;
    // 2001:db8::1 has the first word 0x20010db8 with top bits 001 and returns here; only addresses
    // starting with bits 000 or 111 go on.
    if (top3 != 0 && top3 != 0xe0000000)
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
    if ((w0 & 0xff000000) == 0xff000000)
        return multicast_type(a);
    // The mask keeps ten bits, so fe80 to febf match here and fec0 to feff in the next test.
    if ((w0 & 0xffc00000) == 0xfe800000)
        return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST | type_scope(SCOPE_LINKLOCAL);
    if ((w0 & 0xffc00000) == 0xfec00000)
        return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST | type_scope(SCOPE_SITELOCAL);
    if ((w0 & 0xfe000000) == 0xfc000000)
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);  // unique local
    // Only compared with zero, so the second word needs no byte swap.
    if (w0 | ipv6_addr_word(a, 1))
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
    u32 w2 = be32_to_cpu(ipv6_addr_word(a, 2));
    if (w2 == 0x0000ffff)
        return IPV6_ADDR_MAPPED | type_scope(SCOPE_GLOBAL);
    if (w2)
        return IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
    u32 w3 = be32_to_cpu(ipv6_addr_word(a, 3));
    if (w3 == 0)
        return IPV6_ADDR_ANY;
    // ::1 counts as link scope in the scope number, although its type bit is loopback.
    if (w3 == 1)
        return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST | type_scope(SCOPE_LINKLOCAL);
    // What remains is 96 zero bits and a last word above 1, such as ::192.0.2.1.
    return IPV6_ADDR_COMPATV4 | IPV6_ADDR_UNICAST | type_scope(SCOPE_GLOBAL);
}

// ---- notifier chains ----

namespace {
// Listeners on an atomic chain must not sleep, which allows the chain to be called from atomic
// context.
ATOMIC_NOTIFIER_HEAD(inet6_addr_notifier_chain);
// Listeners here may sleep, so registering and calling both need process context.
BLOCKING_NOTIFIER_HEAD(inet6_addr_validator_chain);
}  // namespace

int register_inet6addr_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_register(&inet6_addr_notifier_chain, nb);
}
int unregister_inet6addr_notifier(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&inet6_addr_notifier_chain, nb);
}
int inet6addr_notifier_call_chain(unsigned long event, void* data)
{
    return atomic_notifier_call_chain(&inet6_addr_notifier_chain, event, data);
}
int register_inet6addr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&inet6_addr_validator_chain, nb);
}
int unregister_inet6addr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&inet6_addr_validator_chain, nb);
}
int inet6addr_validator_notifier_call_chain(unsigned long event, void* data)
{
    return blocking_notifier_call_chain(&inet6_addr_validator_chain, event, data);
}

// ---- the fallback service record ----

namespace {

// The failure is an error pointer, not null, so the result has to be tested with IS_ERR.
dst* fallback_dst_lookup_flow(net_namespace*, const sock*, ipv6_flow*, const in6_addr*)
{
    return ERR_PTR<dst>(-EAFNOSUPPORT);
}
int fallback_route_input(skbuff*) { return -EAFNOSUPPORT; }
fib6_route_table* fallback_get_table(net_namespace*, u32) { return nullptr; }
int fallback_policy_lookup(net_namespace*, int, ipv6_flow*, fib6_lookup_result*, int) { return -EAFNOSUPPORT; }
int fallback_table_search(net_namespace*, fib6_route_table*, int, ipv6_flow*, fib6_lookup_result*, int)
{
    return -EAFNOSUPPORT;
}
void fallback_choose_sibling(net_namespace*, fib6_lookup_result*, ipv6_flow*, int, bool, const skbuff*, int) {}
u32 fallback_result_mtu(const fib6_lookup_result*, const in6_addr*, const in6_addr*) { return 0; }
int fallback_nexthop_setup(net_namespace*, fib6_nexthop*, fib6_route_config*, gfp_t, nl_ext_ack* extack)
{
    if (extack)
        nl_set_err_msg(extack, "IPv6 support not enabled in kernel");
    return -EAFNOSUPPORT;
}
int fallback_info_unlink(net_namespace*, fib6_info*) { return -EAFNOSUPPORT; }

}  // namespace

// Null entries have no fallback: calling one through this record would crash. The others can be
// called at any time and answer with an error, null, 0 or, for fib6_choose_sibling, by doing
// nothing.
const ipv6_stub_ops ipv6_stub_fallback = {
    .ipv6_sock_mc_join = nullptr,
    .ipv6_sock_mc_drop = nullptr,
    .ip6_dst_lookup_flow = fallback_dst_lookup_flow,
    .ipv6_route_input = fallback_route_input,
    .fib6_get_table = fallback_get_table,
    .fib6_policy_lookup_result = fallback_policy_lookup,
    .fib6_table_search = fallback_table_search,
    .fib6_choose_sibling = fallback_choose_sibling,
    .fib6_result_mtu = fallback_result_mtu,
    .fib6_nexthop_setup = fallback_nexthop_setup,
    .fib6_nexthop_release = nullptr,
    .fib6_nexthop_drop_pcpu = nullptr,
    .fib6_stamp_serial = nullptr,
    .fib6_info_unlink = fallback_info_unlink,
    .fib6_info_update_notify = nullptr,
    .udpv6_encap_enable = nullptr,
    .ndisc_xmit_na = nullptr,
    .nd_tbl = nullptr,
};

// The pointer itself is not const, so another record can take this one's place; until then it
// points here and is not null.
const ipv6_stub_ops* ipv6_stub = &ipv6_stub_fallback;

}  // namespace varnu

// ---- the namespace address hash and the lookups ----
//
// Writers hold addrconf_hash_lock (bottom halves off); readers walk a bucket under RCU.

namespace varnu {

// Entries of different namespaces can share a bucket, so the address lookups compare the namespace
// as well as the address.
hlist_head addrconf_hash[IN6_ADDR_HSIZE];
spinlock addrconf_hash_lock;

// Returns the top eight bits of the product, 0 to 255, so IN6_ADDR_HSIZE must be at least 256. If
// the XOR gives 1, the product is 0x61c88647 and the bucket 0x61, or 97.
u32 inet6_addr_hash(const net_namespace* n, const in6_addr* addr)
{
    u32 v = ipv6_addr_word(addr, 0) ^ ipv6_addr_word(addr, 1) ^ n->hash_mix ^ ipv6_addr_word(addr, 2) ^
            ipv6_addr_word(addr, 3);
    return (v * 0x61c88647u) >> 24;
}

namespace {

// The read side of RCU for one lookup.
struct rcu_read_guard {
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard&) = delete;
    rcu_read_guard& operator=(const rcu_read_guard&) = delete;
};

// The record stores no namespace; it is reached through the owner, on which the record keeps a
// reference until inet6_ifaddr_free.
net_namespace* ifa_net(const inet6_ifaddr* ifp) { return netdev_namespace(ifp->owner->net_dev); }

// The device rule of the lookups: any device when asked for none or told to skip the check,
// else the record's device, or (not strict) any device for an address of neither host nor
// link scope.
bool device_matches(const inet6_ifaddr* ifp, const net_device* dev, bool skip_dev_check, int strict)
{
    if (skip_dev_check || !dev || ifp->owner->net_dev == dev)
        return true;
    // Without strict, a global address on one device also answers for another; fe80::1 does not,
    // as it has meaning only on its own link.
    return !(ifp->scope & (IFA6_SCOPE_HOST | IFA6_SCOPE_LINK)) && !strict;
}

}  // namespace

// A duplicate is the same address on the same device in the same namespace; fe80::1 on two devices
// is fine. Search and insertion share one hold of the lock, so two writers cannot both find the
// address missing. The hash takes no reference.
int inet6_ifaddr_hash_insert(inet6_ifaddr* ifp)
{
    net_namespace* n = ifa_net(ifp);
    hlist_head* bucket = &addrconf_hash[inet6_addr_hash(n, &ifp->addr)];
    spin_lock_bh(&addrconf_hash_lock);
    for (inet6_ifaddr* other : hlist_entries(bucket, &inet6_ifaddr::hash_link))
        if (ifa_net(other) == n && ipv6_addr_equal(&other->addr, &ifp->addr) &&
            other->owner->net_dev == ifp->owner->net_dev) {
            spin_unlock_bh(&addrconf_hash_lock);
            return -EEXIST;
        }
    // Readers can see the record from here on, so its address and owner must be set before.
    hlist_push_front_rcu(&ifp->hash_link, bucket);
    spin_unlock_bh(&addrconf_hash_lock);
    return 0;
}

void inet6_ifaddr_hash_remove(inet6_ifaddr* ifp)
{
    spin_lock_bh(&addrconf_hash_lock);
    // Leaves the node marked as unhashed, which inet6_ifaddr_free checks.
    hlist_unlink_init_rcu(&ifp->hash_link);
    spin_unlock_bh(&addrconf_hash_lock);
}

// The number means nothing by itself; a change shows that results worked out earlier may be stale.
void ip6_route_state_changed(net_namespace* net) { WRITE_ONCE(net->ipv6.route_gen, net->ipv6.route_gen + 1); }

void addrconf_source_state_changed(const inet6_dev* idev)
{
    ip6_route_state_changed(netdev_namespace(idev->net_dev));
}

// Inserts before the first entry whose scope is not larger, or at the tail. With scopes 14 and 2
// on the list, a new 5 goes between them. It takes no lock, so the caller must hold idev->lock.
void inet6_ifaddr_dev_list_insert(inet6_dev* idev, inet6_ifaddr* ifp)
{
    const int scope = ipv6_addr_src_scope(&ifp->addr);
    list_head* before = &idev->addresses;
    for (inet6_ifaddr* other : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (ipv6_addr_src_scope(&other->addr) <= scope) {
            before = &other->dev_link;
            break;
        }
    list_push_back_rcu(&ifp->dev_link, before);
    addrconf_source_state_changed(idev);
}

// Returns 1 as soon as one record passes. A rejected record does not end the walk, because another
// device may have the same address.
int ipv6_chk_addr_and_flags(net_namespace* n, const in6_addr* addr, const net_device* dev, bool skip_dev_check,
                            int strict, u32 banned_flags)
{
    rcu_read_guard rcu;
    for (inet6_ifaddr* ifp :
         hlist_entries_rcu(&addrconf_hash[inet6_addr_hash(n, addr)], &inet6_ifaddr::hash_link)) {
        if (ifa_net(ifp) != n || !ipv6_addr_equal(&ifp->addr, addr))
            continue;
        // An optimistic address may be used while it is still tentative.
        u32 flags = ifp->flags;
        if (flags & IFA6_F_OPTIMISTIC)
            flags &= ~IFA6_F_TENTATIVE;
        if (flags & banned_flags)
            continue;
        if (device_matches(ifp, dev, skip_dev_check, strict))
            return 1;
    }
    return 0;
}
EXPORT_SYMBOL(ipv6_chk_addr_and_flags);

int ipv6_chk_addr(net_namespace* n, const in6_addr* addr, const net_device* dev, int strict)
{
    return ipv6_chk_addr_and_flags(n, addr, dev, !dev, strict, IFA6_F_TENTATIVE);
}
EXPORT_SYMBOL(ipv6_chk_addr);

// The caller must drop the reference that comes with the result. Flags are not looked at, so a
// tentative address is found too.
inet6_ifaddr* inet6_ifaddr_lookup(net_namespace* n, const in6_addr* addr, net_device* dev, int strict)
{
    rcu_read_guard rcu;
    for (inet6_ifaddr* ifp :
         hlist_entries_rcu(&addrconf_hash[inet6_addr_hash(n, addr)], &inet6_ifaddr::hash_link)) {
        if (ifa_net(ifp) != n || !ipv6_addr_equal(&ifp->addr, addr))
            continue;
        if (device_matches(ifp, dev, false, strict)) {
            inet6_ifaddr_hold_ref(ifp);
            return ifp;
        }
    }
    return nullptr;
}
EXPORT_SYMBOL(inet6_ifaddr_lookup);

// The caller gives the length, whereas ipv6_chk_prefix uses each address's own. With 64,
// 2001:db8::5 matches a configured 2001:db8::1.
bool ipv6_chk_custom_prefix(const in6_addr* addr, unsigned prefix_length, net_device* dev)
{
    rcu_read_guard rcu;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return false;
    spin_lock_guard g(&idev->lock);  // bottom halves are off with it here
    for (inet6_ifaddr* ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (ipv6_prefix_equal(addr, &ifp->addr, prefix_length))
            return true;
    return false;
}
EXPORT_SYMBOL(ipv6_chk_custom_prefix);

bool ipv6_chk_prefix(const in6_addr* addr, net_device* dev)
{
    rcu_read_guard rcu;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return false;
    spin_lock_guard g(&idev->lock);  // bottom halves are off with it here
    for (inet6_ifaddr* ifp : list_entries(&idev->addresses, &inet6_ifaddr::dev_link))
        if (ipv6_prefix_equal(addr, &ifp->addr, ifp->prefix_length))
            return true;
    return false;
}
EXPORT_SYMBOL(ipv6_chk_prefix);

// From the tail, where the smallest scopes are: past the link scope nothing can match.
int inet6_dev_first_linklocal(net_device* dev, in6_addr* out, u32 banned_flags)
{
    rcu_read_guard rcu;
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -EADDRNOTAVAIL;
    spin_lock_guard g(&idev->lock);  // bottom halves are off with it here
    for (list_head* l = idev->addresses.prev; l != &idev->addresses; l = l->prev) {
        inet6_ifaddr* ifp = container_of(l, &inet6_ifaddr::dev_link);
        if (ifp->scope > IFA6_SCOPE_LINK)
            break;
        // Entries of smaller scope are passed over rather than ending the walk; *out is written
        // only on success.
        if (ifp->scope == IFA6_SCOPE_LINK && !(ifp->flags & banned_flags)) {
            *out = ifp->addr;
            return 0;
        }
    }
    return -EADDRNOTAVAIL;
}
EXPORT_SYMBOL(inet6_dev_first_linklocal);

// ---- release ----

namespace {

void ifaddr_free_rcu(rcu_head* head) { kfree(container_of(head, &inet6_ifaddr::rcu)); }

// The parts go before the record that points to them.
void idev_free_rcu(rcu_head* head)
{
    inet6_dev* idev = container_of(head, &inet6_dev::rcu);
    kfree(idev->icmp6_msg);
    kfree(idev->icmp6_stats);
    kfree(idev->stats);
    kfree(idev);
}

}  // namespace

void inet6_ifaddr_free(inet6_ifaddr* ifp)
{
    WARN_ON(!hlist_unlinked(&ifp->hash_link));
    if (cancel_delayed_work(&ifp->dad_task))
        pr_notice("IPv6: delayed DAD work was pending while freeing ifa=%p\n", ifp);
    // A record that is not dead may still be in use, so it is left allocated and keeps its
    // reference on the owner.
    if (ifp->dad_state != INET6_IFADDR_STATE_DEAD) {
        pr_warn("IPv6: Freeing alive inet6 address %p\n", ifp);
        return;
    }
    inet6_dev_drop_ref(ifp->owner);
    call_rcu(&ifp->rcu, ifaddr_free_rcu);
}
EXPORT_SYMBOL(inet6_ifaddr_free);

void in6_dev_finish_destroy(inet6_dev* idev)
{
    WARN_ON(!list_empty(&idev->addresses));
    WARN_ON(idev->mc_list);
    WARN_ON(timer_pending(&idev->rs_retry_timer));
    net_device* dev = idev->net_dev;
    if (!idev->dead) {
        pr_warn("Freeing alive inet6 device %p\n", idev);
        return;
    }
    dev_ref_put(dev);
    // A reader that got the record from in6_dev_of under RCU may still be using it, so the memory
    // waits for a grace period.
    call_rcu(&idev->rcu, idev_free_rcu);
}
EXPORT_SYMBOL(in6_dev_finish_destroy);

}  // namespace varnu
