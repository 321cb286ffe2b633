// IPv4 device records and interface addresses: a record per device that carries IPv4, the
// addresses on it (primaries ahead of secondaries), the global local-address hash, promotion
// of secondaries, address lifetimes, the source-address rules and the device events.
//
// Lock rule: every change runs under RTNL; the lists and hash buckets are published so that an
// RCU reader sees either the old or the new chain, and everything unlinked is freed after a
// grace period. A device's address list is the only way to an address for deletion, dumps and
// the lifetime check, so an address is never left off its list while it is still hashed.
#include "devinet_internal.h"

#include <net/net_namespace.h>
#include <net/neighbour.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/notifier.h>
#include <varnu/prandom.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

constexpr unsigned ADDRESS_HASH_BITS = 8;
constexpr unsigned ADDRESS_HASH_SIZE = 1u << ADDRESS_HASH_BITS;
// Flags of other families that an IPv4 address never keeps, with ADDRESS_SECONDARY.
constexpr u32 ADDRESS_INSERT_CLEAR = 0x95F;
// Lifetimes above this many seconds would overflow a signed tick count.
constexpr u32 ADDRESS_LIFETIME_MAX = 0x7FFFFFFF / HZ;
constexpr unsigned long ADDRESS_CHECK_INTERVAL = 120 * HZ;
constexpr unsigned long ADDRESS_CHECK_FUZZ = 5;
constexpr unsigned long ADDRESS_CHECK_ROUND_SLACK = HZ / 4 - 1;  // 62 ticks
constexpr unsigned long ADDRESS_CHECK_MIN_DELAY = HZ;
constexpr unsigned IPV4_MIN_MTU = 68;

hlist_head inet_address_hash[ADDRESS_HASH_SIZE];

BLOCKING_NOTIFIER_HEAD(ipv4_address_notifier_chain);
BLOCKING_NOTIFIER_HEAD(ipv4_address_validator_chain);

void inet_address_lifetime_check(work_item* work);
delayed_work_item inet_address_lifetime_work;

unsigned inet_address_bucket(const net_namespace* n, u32 local)
{
    return ((local ^ n->hash_mix) * 0x61C88647u) >> (32 - ADDRESS_HASH_BITS);
}

net_namespace* in_dev_net(const in_device* in_dev) { return netdev_namespace(in_dev->device); }


void in_ifaddr_free_rcu(rcu_head* head)
{
    in_ifaddr* ifa = container_of(head, &in_ifaddr::rcu);
    if (ifa->in_dev)
        in_device_put(ifa->in_dev);
    kfree(ifa);
}

void in_device_put_rcu(rcu_head* head)
{
    in_device_put(container_of(head, &in_device::rcu));
}

void inet_address_lifetime_requeue()
{
    cancel_delayed_work(&inet_address_lifetime_work);
    queue_delayed_work(system_power_efficient_wq, &inet_address_lifetime_work, 0);
}

void inet_address_event(unsigned long event, in_ifaddr* ifa)
{
    blocking_notifier_call_chain(&ipv4_address_notifier_chain, event, ifa);
}

// The addresses of D's prefix (same mask, address inside it).
bool in_prefix_of(const in_ifaddr* ifa, const in_ifaddr* d)
{
    return ifa->mask == d->mask && inet_ifa_in_prefix(ifa->address, d);
}

// Unlinks `ifa`, whose link is `*link`, from its list and the hash, and tells the group and
// the chain. The address itself stays the caller's.
void inet_address_retire(in_ifaddr** link, in_ifaddr* ifa, nlmsg_header* nlh, u32 portid)
{
    WRITE_ONCE(*link, ifa->next);
    inet_address_hash_remove(ifa);
    in_dev_net(ifa->in_dev)->ipv4.address_generation++;
    inet_address_notify(RTM_DELADDR, ifa, nlh, portid);
    inet_address_event(INET_ADDRESS_DOWN, ifa);
}

// The link after which a primary of `scope` belongs: after the last primary whose scope value
// is at least as large, or the list head when there is none.
in_ifaddr** inet_primary_position(in_device* in_dev, u8 scope)
{
    in_ifaddr** pos = &in_dev->address_list;
    for (in_ifaddr** l = &in_dev->address_list; *l; l = &(*l)->next) {
        in_ifaddr* e = *l;
        if (!(e->flags & ADDRESS_SECONDARY) && e->scope >= scope)
            pos = &e->next;
    }
    return pos;
}

void inet_device_destroy(in_device* in_dev)
{
    ASSERT_RTNL();
    net_device* dev = in_dev->device;
    in_dev->is_dead = 1;
    devinet_mc_device_destroy(in_dev);
    while (in_ifaddr* ifa = in_dev->address_list) {
        inet_address_delete(in_dev, &in_dev->address_list, 0, nullptr, 0);
        in_ifaddr_free_after_rcu(ifa);
    }
    RCU_INIT_POINTER(dev->ip_state, nullptr);
    in_device_sysctl_remove(in_dev);
    devinet_arp_parameters_release(in_dev);
    devinet_arp_device_down(dev);
    call_rcu(&in_dev->rcu, in_device_put_rcu);
}

// A device name change: the first address gets the bare name, the others keep their alias
// suffix (or get ":n", n their 1-based position) cut so that the label fits.
void inet_device_relabel(in_device* in_dev)
{
    const net_device* dev = in_dev->device;
    int n = 0;
    const size_t namelen = strlen(dev->name);
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next) {
        char old[ADDRESS_LABEL_SIZE];
        memcpy(old, ifa->label, sizeof(old));
        (void)strscpy(ifa->label, dev->name, sizeof(ifa->label));
        n++;
        if (n == 1)
            continue;
        char suffix[ADDRESS_LABEL_SIZE];
        const char* colon = strchr(old, ':');
        if (colon)
            (void)strscpy(suffix, colon, sizeof(suffix));
        else
            snprintf(suffix, sizeof(suffix), ":%d", n);
        const size_t slen = strlen(suffix);
        if (slen + namelen < ADDRESS_LABEL_SIZE)
            memcpy(ifa->label + namelen, suffix, slen + 1);
        else
            memcpy(ifa->label + ADDRESS_LABEL_SIZE - 1 - slen, suffix, slen + 1);
    }
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next)
        inet_address_notify(RTM_NEWADDR, ifa, nullptr, 0);
}

void inet_loopback_address_add(in_device* in_dev)
{
    in_ifaddr* ifa = in_ifaddr_alloc();
    if (!ifa)
        return;
    const u32 lo = cpu_to_be32(0x7F000001);
    ifa->local = ifa->address = lo;
    ifa->prefix_length = 8;
    ifa->mask = inet_prefix_mask(8);
    ifa->scope = ADDRESS_SCOPE_HOST;
    in_device_get(in_dev);
    ifa->in_dev = in_dev;
    (void)strscpy(ifa->label, in_dev->device->name, sizeof(ifa->label));
    inet_set_address_lifetime(ifa, ADDRESS_LIFETIME_INFINITE, ADDRESS_LIFETIME_INFINITE);
    devinet_mark_all_set(in_dev);
    // An address set while the device was down (ifconfig lo 127.0.0.1 up) is already there:
    // nothing is wrong then, so only other failures are reported.
    if (int err = inet_address_insert(ifa, nullptr, 0, nullptr); err && err != -EEXIST)
        pr_warn("IPv4: loopback address not added: %d\n", err);
}

void inet_gratuitous_arp(in_device* in_dev)
{
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next)
        devinet_arp_announce(in_dev->device, ifa->local);
}

notifier_block inet_device_notifier = {.notifier_call = inet_device_event, .next = nullptr, .priority = 0};

}  // namespace

// ---- device records ----

in_device* in_device_create(net_device* dev)
{
    ASSERT_RTNL();
    auto* in_dev = static_cast<in_device*>(kzalloc(sizeof(in_device), GFP_KERNEL));
    if (!in_dev)
        return static_cast<in_device*>(ERR_PTR(-ENOMEM));
    const ipv4_conf_values* dflt = netdev_namespace(dev)->ipv4.conf_default;
    if (dflt) {
        memcpy(in_dev->conf.values, dflt->values, sizeof(in_dev->conf.values));
        in_dev->conf.explicit_set = dflt->explicit_set;
    } else {
        devinet_conf_defaults(&in_dev->conf, false);
    }
    in_dev->conf.sysctl = nullptr;
    in_dev->device = dev;
    spin_lock_init(&in_dev->delete_records_lock);
    if (int err = devinet_arp_parameters_alloc(in_dev)) {
        kfree(in_dev);
        return static_cast<in_device*>(ERR_PTR(err));
    }
    if (ipv4_conf_get(&in_dev->conf, IPV4_CONF_FORWARDING))
        dev_disable_lro(dev);
    dev_ref_get(dev);
    atomic_set(&in_dev->ref_count, 1);
    if (int err = in_device_sysctl_add(in_dev)) {
        in_dev->is_dead = 1;
        devinet_arp_parameters_release(in_dev);
        in_device_put(in_dev);
        return static_cast<in_device*>(ERR_PTR(err));
    }
    devinet_mc_device_init(in_dev);
    if (dev->flags & IFACE_UP)
        devinet_mc_device_up(in_dev);
    rcu_assign_pointer(dev->ip_state, in_dev);
    return in_dev;
}

void in_dev_finish_destroy(in_device* in_dev)
{
    net_device* dev = in_dev->device;
    WARN_ON(in_dev->address_list);
    WARN_ON(in_dev->group_list);
    kfree(in_dev->group_hash);
    in_dev->group_hash = nullptr;
    dev_ref_put(dev);
    if (!in_dev->is_dead) {
        pr_err("Freeing alive in_device %p\n", static_cast<void*>(in_dev));
        return;
    }
    kfree(in_dev);
}

in_device* inetdev_by_index(net_namespace* n, int ifindex)
{
    rcu_read_lock();
    net_device* dev = dev_get_by_index_rcu(n, ifindex);
    in_device* in_dev = dev ? rcu_dereference(dev->ip_state) : nullptr;
    rcu_read_unlock();
    return in_dev;
}

// ---- addresses ----

in_ifaddr* in_ifaddr_alloc()
{
    return static_cast<in_ifaddr*>(kzalloc(sizeof(in_ifaddr), GFP_KERNEL));
}

void in_ifaddr_free(in_ifaddr* ifa)
{
    if (!ifa)
        return;
    if (ifa->in_dev)
        in_device_put(ifa->in_dev);
    kfree(ifa);
}

void in_ifaddr_free_after_rcu(in_ifaddr* ifa)
{
    call_rcu(&ifa->rcu, in_ifaddr_free_rcu);
}

int inet_address_insert(in_ifaddr* ifa, nlmsg_header* nlh, u32 portid, nl_ext_ack* extack)
{
    ASSERT_RTNL();
    if (!ifa->local) {
        in_ifaddr_free(ifa);
        return 0;
    }
    in_device* in_dev = ifa->in_dev;
    ifa->flags &= ~ADDRESS_INSERT_CLEAR;
    in_ifaddr** last_primary = &in_dev->address_list;
    in_ifaddr** tail = &in_dev->address_list;
    for (in_ifaddr* e = in_dev->address_list; e; e = e->next) {
        if (!(e->flags & ADDRESS_SECONDARY) && ifa->scope <= e->scope)
            last_primary = &e->next;
        if (e->mask == ifa->mask && inet_ifa_in_prefix(e->address, ifa)) {
            if (e->local == ifa->local) {
                in_ifaddr_free(ifa);
                return -EEXIST;
            }
            if (e->scope != ifa->scope) {
                in_ifaddr_free(ifa);
                return -EINVAL;
            }
            ifa->flags |= ADDRESS_SECONDARY;
        }
        tail = &e->next;
    }

    ipv4_address_validator_info info = {ifa->address, in_dev, extack};
    int ret = blocking_notifier_call_chain(&ipv4_address_validator_chain, INET_ADDRESS_UP, &info);
    if (int err = notifier_to_errno(ret)) {
        in_ifaddr_free(ifa);
        return err;
    }

    in_ifaddr** at = tail;
    if (!(ifa->flags & ADDRESS_SECONDARY)) {
        prandom_seed(ifa->local);
        at = last_primary;
    }
    ifa->next = *at;
    rcu_assign_pointer(*at, ifa);
    inet_address_hash_insert(ifa);
    in_dev_net(in_dev)->ipv4.address_generation++;
    inet_address_lifetime_requeue();
    // Listeners of the group learn of the address before the forwarding table adds its routes.
    inet_address_notify(RTM_NEWADDR, ifa, nlh, portid);
    inet_address_event(INET_ADDRESS_UP, ifa);
    return 0;
}

void inet_address_delete(in_device* in_dev, in_ifaddr** link, int destroy, nlmsg_header* nlh, u32 portid)
{
    ASSERT_RTNL();
    in_ifaddr* d = *link;
    in_ifaddr* promote = nullptr;
    in_ifaddr* prev = nullptr;
    net_namespace* n = in_dev_net(in_dev);
    const bool promotion = ipv4_conf_get(n->ipv4.conf_all, IPV4_CONF_PROMOTE_SECONDARIES) ||
                           ipv4_conf_get(&in_dev->conf, IPV4_CONF_PROMOTE_SECONDARIES);

    if (!in_dev->is_dead && !(d->flags & ADDRESS_SECONDARY)) {
        in_ifaddr** l = &d->next;
        while (in_ifaddr* s = *l) {
            if (!(s->flags & ADDRESS_SECONDARY) || !in_prefix_of(s, d)) {
                prev = s;
                l = &s->next;
                continue;
            }
            if (promotion) {
                promote = s;
                break;
            }
            inet_address_retire(l, s, nlh, portid);
            in_ifaddr_free_after_rcu(s);
        }
        if (promote)
            for (in_ifaddr* s = promote; s; s = s->next)
                if (in_prefix_of(s, d))
                    devinet_fib_del_ifaddr(s, d);
    }

    inet_address_retire(link, d, nlh, portid);

    if (promote) {
        in_ifaddr* next_sec = promote->next;
        if (prev) {
            // Promoted from further down: it goes where a primary of its scope belongs, so
            // that the primaries keep their scope order and other prefixes' secondaries keep
            // following their primaries.
            WRITE_ONCE(prev->next, next_sec);
            in_ifaddr** at = inet_primary_position(in_dev, promote->scope);
            promote->next = *at;
            rcu_assign_pointer(*at, promote);
        }
        promote->flags &= ~ADDRESS_SECONDARY;
        n->ipv4.address_generation++;
        inet_address_notify(RTM_NEWADDR, promote, nlh, portid);
        inet_address_event(INET_ADDRESS_UP, promote);
        for (in_ifaddr* s = next_sec; s; s = s->next)
            if (in_prefix_of(s, d))
                devinet_fib_add_ifaddr(s);
    }
    if (destroy)
        in_ifaddr_free_after_rcu(d);
}

void inet_set_address_lifetime(in_ifaddr* ifa, u32 valid, u32 preferred)
{
    ifa->flags &= ~(ADDRESS_PERMANENT | ADDRESS_DEPRECATED);
    // An infinite lifetime is stored as such: the lifetime check and the cache information of
    // the messages both read it from the record.
    if (valid == ADDRESS_LIFETIME_INFINITE) {
        ifa->flags |= ADDRESS_PERMANENT;
        ifa->valid_lifetime = valid;
    } else {
        ifa->valid_lifetime = valid < ADDRESS_LIFETIME_MAX ? valid : ADDRESS_LIFETIME_MAX;
    }
    if (preferred != ADDRESS_LIFETIME_INFINITE) {
        preferred = preferred < ADDRESS_LIFETIME_MAX ? preferred : ADDRESS_LIFETIME_MAX;
        if (!preferred)
            ifa->flags |= ADDRESS_DEPRECATED;
    }
    ifa->preferred_lifetime = preferred;
    ifa->updated = jiffies;
    if (!ifa->created)
        ifa->created = ifa->updated;
}

void inet_address_hash_remove(in_ifaddr* ifa)
{
    ASSERT_RTNL();
    if (hlist_unlinked(&ifa->hash_link))
        return;
    // Readers on this entry still reach the rest of the bucket through its next link.
    hlist_unlink_rcu(&ifa->hash_link);
    ifa->hash_link.prev_link = nullptr;
}

void inet_address_hash_insert(in_ifaddr* ifa)
{
    ASSERT_RTNL();
    hlist_push_front_rcu(&ifa->hash_link, &inet_address_hash[inet_address_bucket(in_dev_net(ifa->in_dev), ifa->local)]);
}

in_ifaddr* inet_address_hash_lookup(net_namespace* n, u32 local)
{
    for (in_ifaddr* ifa : hlist_entries_rcu(&inet_address_hash[inet_address_bucket(n, local)], &in_ifaddr::hash_link))
        if (ifa->local == local && net_eq(in_dev_net(ifa->in_dev), n))
            return ifa;
    return nullptr;
}

// ---- lifetimes ----

namespace {

enum class lifetime_state { keep, deprecate, expire };

lifetime_state address_lifetime_state(const in_ifaddr* ifa, unsigned long now)
{
    if (ifa->flags & ADDRESS_PERMANENT)
        return lifetime_state::keep;
    const unsigned long age = (now - ifa->updated + ADDRESS_CHECK_FUZZ) / HZ;
    if (ifa->valid_lifetime != ADDRESS_LIFETIME_INFINITE && age >= ifa->valid_lifetime)
        return lifetime_state::expire;
    if (ifa->preferred_lifetime != ADDRESS_LIFETIME_INFINITE && age >= ifa->preferred_lifetime &&
        !(ifa->flags & ADDRESS_DEPRECATED))
        return lifetime_state::deprecate;
    return lifetime_state::keep;
}

void inet_address_lifetime_check(work_item*)
{
    unsigned long now = jiffies;
    unsigned long next = round_jiffies_up(now + ADDRESS_CHECK_INTERVAL);
    for (unsigned i = 0; i < ADDRESS_HASH_SIZE; i++) {
        bool change = false;
        rcu_read_lock();
        for (in_ifaddr* ifa : hlist_entries_rcu(&inet_address_hash[i], &in_ifaddr::hash_link)) {
            if (ifa->flags & ADDRESS_PERMANENT)
                continue;
            if (address_lifetime_state(ifa, now) != lifetime_state::keep)
                change = true;
            if (ifa->preferred_lifetime == ADDRESS_LIFETIME_INFINITE)
                continue;
            const unsigned long age = (now - ifa->updated + ADDRESS_CHECK_FUZZ) / HZ;
            unsigned long due = age >= ifa->preferred_lifetime ? ifa->updated + ifa->valid_lifetime * HZ
                                                               : ifa->updated + ifa->preferred_lifetime * HZ;
            if (age >= ifa->preferred_lifetime && ifa->valid_lifetime == ADDRESS_LIFETIME_INFINITE)
                continue;
            if (time_before(due, next))
                next = due;
        }
        rcu_read_unlock();
        if (!change)
            continue;
        rtnl_lock();
        // A deletion may take further addresses of the bucket with it (secondaries without
        // promotion): walk again from the head after every change.
        bool again = true;
        while (again) {
            again = false;
            for (in_ifaddr* ifa : hlist_entries(&inet_address_hash[i], &in_ifaddr::hash_link)) {
                lifetime_state st = address_lifetime_state(ifa, now);
                if (st == lifetime_state::expire) {
                    in_device* in_dev = ifa->in_dev;
                    for (in_ifaddr** l = &in_dev->address_list; *l; l = &(*l)->next)
                        if (*l == ifa) {
                            inet_address_delete(in_dev, l, 1, nullptr, 0);
                            break;
                        }
                    again = true;
                    break;
                }
                if (st == lifetime_state::deprecate) {
                    ifa->flags |= ADDRESS_DEPRECATED;
                    inet_address_notify(RTM_NEWADDR, ifa, nullptr, 0);
                }
            }
        }
        rtnl_unlock();
    }
    const unsigned long next_sec = round_jiffies_up(next);
    unsigned long next_sched = next;
    if (time_before(next_sec, next + ADDRESS_CHECK_ROUND_SLACK))
        next_sched = next_sec;
    now = jiffies;
    if (time_before(next_sched, now + ADDRESS_CHECK_MIN_DELAY))
        next_sched = now + ADDRESS_CHECK_MIN_DELAY;
    queue_delayed_work(system_power_efficient_wq, &inet_address_lifetime_work, next_sched - now);
}

}  // namespace

// ---- lookups ----

net_device* __ip_dev_find(net_namespace* n, u32 addr, bool take_ref)
{
    rcu_read_lock();
    net_device* dev = nullptr;
    if (in_ifaddr* ifa = inet_address_hash_lookup(n, addr))
        dev = ifa->in_dev->device;
    else
        dev = devinet_local_route_device(n, addr);
    if (dev && take_ref)
        dev_ref_get(dev);
    rcu_read_unlock();
    return dev;
}

namespace {

int local_scope_limit(const in_device* in_dev)
{
    const net_namespace* n = in_dev_net(in_dev);
    bool localnet = ipv4_conf_get(n->ipv4.conf_all, IPV4_CONF_ROUTE_LOCALNET) ||
                    ipv4_conf_get(&in_dev->conf, IPV4_CONF_ROUTE_LOCALNET);
    return localnet ? ADDRESS_SCOPE_LINK : ADDRESS_SCOPE_HOST;
}

int min_scope(int a, int b) { return a < b ? a : b; }

u32 inet_confirm_addr_on_device(in_device* in_dev, u32 dst, u32 local, int scope)
{
    const int limit = local_scope_limit(in_dev);
    u32 addr = 0;
    bool same = false;
    for (in_ifaddr* ifa = rcu_dereference(in_dev->address_list); ifa; ifa = rcu_dereference(ifa->next)) {
        const int m = min_scope(ifa->scope, limit);
        if (!addr && (!local || local == ifa->local) && m <= scope) {
            addr = ifa->local;
            if (same)
                break;
        }
        if (!same) {
            same = (!local || inet_ifa_in_prefix(local, ifa)) && (!dst || inet_ifa_in_prefix(dst, ifa));
            if (same && addr) {
                if (local || !dst)
                    break;
                if (inet_ifa_in_prefix(addr, ifa))
                    break;
                if (m <= scope) {
                    addr = ifa->local;
                    break;
                }
                same = false;
            }
        }
    }
    return same ? addr : 0;
}

}  // namespace

u32 inet_select_addr(const net_device* dev, u32 dst, int scope)
{
    u32 addr = 0;
    rcu_read_lock();
    in_device* in_dev = rcu_dereference(dev->ip_state);
    if (in_dev) {
        const int limit = local_scope_limit(in_dev);
        for (in_ifaddr* ifa = rcu_dereference(in_dev->address_list); ifa; ifa = rcu_dereference(ifa->next)) {
            if (ifa->flags & ADDRESS_SECONDARY)
                continue;
            if (min_scope(ifa->scope, limit) > scope)
                continue;
            if (!dst || inet_ifa_in_prefix(dst, ifa)) {
                addr = ifa->local;
                break;
            }
            if (!addr)
                addr = ifa->local;
        }
    }
    if (!addr) {
        for (net_device* d : list_entries_rcu(&netdev_namespace(dev)->dev_base_head, &net_device::namespace_link)) {
            in_device* id = rcu_dereference(d->ip_state);
            if (!id)
                continue;
            u32 found = 0;
            for (in_ifaddr* ifa = rcu_dereference(id->address_list); ifa; ifa = rcu_dereference(ifa->next))
                if (!(ifa->flags & ADDRESS_SECONDARY) && ifa->scope != ADDRESS_SCOPE_LINK && ifa->scope <= scope) {
                    found = ifa->local;
                    break;
                }
            if (found) {
                addr = found;
                break;
            }
        }
    }
    rcu_read_unlock();
    return addr;
}

u32 inet_confirm_addr(net_namespace* n, in_device* in_dev, u32 dst, u32 local, int scope)
{
    if (in_dev)
        return inet_confirm_addr_on_device(in_dev, dst, local, scope);
    u32 addr = 0;
    rcu_read_lock();
    for (net_device* d : list_entries_rcu(&n->dev_base_head, &net_device::namespace_link)) {
        in_device* id = rcu_dereference(d->ip_state);
        if (id && (addr = inet_confirm_addr_on_device(id, dst, local, scope)))
            break;
    }
    rcu_read_unlock();
    return addr;
}

int inet_address_on_link(in_device* in_dev, u32 a, u32 b)
{
    rcu_read_lock();
    int on = 0;
    for (in_ifaddr* ifa = rcu_dereference(in_dev->address_list); ifa; ifa = rcu_dereference(ifa->next))
        if (inet_ifa_in_prefix(a, ifa) && (!b || inet_ifa_in_prefix(b, ifa))) {
            on = 1;
            break;
        }
    rcu_read_unlock();
    return on;
}

in_ifaddr* inet_ifa_find_by_prefix(in_device* in_dev, u32 prefix, u32 mask)
{
    ASSERT_RTNL();
    for (in_ifaddr* ifa = in_dev->address_list; ifa; ifa = ifa->next)
        if (ifa->mask == mask && inet_ifa_in_prefix(prefix, ifa))
            return ifa;
    return nullptr;
}

// ---- chains ----

int register_inetaddr_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&ipv4_address_notifier_chain, nb);
}
int unregister_inetaddr_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&ipv4_address_notifier_chain, nb);
}
int register_inetaddr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_register(&ipv4_address_validator_chain, nb);
}
int unregister_inetaddr_validator_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&ipv4_address_validator_chain, nb);
}

void devinet_lifetime_requeue() { inet_address_lifetime_requeue(); }

// ---- device events ----

int inet_device_event(notifier_block*, unsigned long event, void* ptr)
{
    net_device* dev = netdev_event_dev(ptr);
    ASSERT_RTNL();
    in_device* in_dev = dev->ip_state;
    if (!in_dev) {
        if (event == NETDEV_REGISTER) {
            in_dev = in_device_create(dev);
            if (IS_ERR(in_dev))
                return notifier_from_errno(int(PTR_ERR(in_dev)));
            if (dev->flags & IFACE_LOOPBACK) {
                ipv4_conf_set(&in_dev->conf, IPV4_CONF_DISABLE_XFRM, 1);
                ipv4_conf_set(&in_dev->conf, IPV4_CONF_DISABLE_POLICY, 1);
            }
        } else if (event == NETDEV_CHANGEMTU && dev->mtu >= IPV4_MIN_MTU) {
            in_dev = in_device_create(dev);
        }
        return NOTIFY_DONE;
    }
    switch (event) {
    case NETDEV_REGISTER:
        RCU_INIT_POINTER(dev->ip_state, nullptr);
        break;
    case NETDEV_UP:
        if (dev->mtu < IPV4_MIN_MTU)
            break;
        if (dev->flags & IFACE_LOOPBACK)
            inet_loopback_address_add(in_dev);
        devinet_mc_device_up(in_dev);
        [[fallthrough]];
    case NETDEV_CHANGEADDR: {
        const net_namespace* n = netdev_namespace(dev);
        int all = ipv4_conf_get(n->ipv4.conf_all, IPV4_CONF_ARP_NOTIFY);
        int own = ipv4_conf_get(&in_dev->conf, IPV4_CONF_ARP_NOTIFY);
        if ((all > own ? all : own) == 0)
            break;
        inet_gratuitous_arp(in_dev);
        break;
    }
    case NETDEV_NOTIFY_PEERS:
        inet_gratuitous_arp(in_dev);
        break;
    case NETDEV_DOWN:
        devinet_mc_device_down(in_dev);
        break;
    case NETDEV_PRE_TYPE_CHANGE:
        devinet_mc_device_unmap(in_dev);
        break;
    case NETDEV_POST_TYPE_CHANGE:
        devinet_mc_device_remap(in_dev);
        break;
    case NETDEV_CHANGEMTU:
        if (dev->mtu >= IPV4_MIN_MTU)
            break;
        inet_device_destroy(in_dev);
        break;
    case NETDEV_UNREGISTER:
        inet_device_destroy(in_dev);
        break;
    case NETDEV_CHANGENAME:
        inet_device_relabel(in_dev);
        in_device_sysctl_remove(in_dev);
        if (int err = in_device_sysctl_add(in_dev))
            pr_warn("IPv4: %s: settings files not renamed: %d\n", dev->name, err);
        break;
    default:
        break;
    }
    return NOTIFY_DONE;
}

// ---- start-up ----

int devinet_start_up()
{
    for (hlist_head& h : inet_address_hash)
        hlist_init(&h);
    INIT_DELAYED_WORK(&inet_address_lifetime_work, inet_address_lifetime_check);
    int err = devinet_conf_start_up();
    if (err)
        return err;
    err = register_netdevice_notifier(&inet_device_notifier);
    if (err)
        return err;
    queue_delayed_work(system_power_efficient_wq, &inet_address_lifetime_work, 0);
    devinet_netlink_start_up();
    return 0;
}

}  // namespace varnu
