// The bridge's multicast group database: group entries keyed by {group, EtherType, VLAN}, the
// port groups hung off them, the router-port list with the router modes, the snooping
// switches, the multicast counters and the queries other kernel code asks.
//
// Locking: `br_bridge::multicast_lock` guards the group hash and lists, every port group, the
// router list, the modes and the querier records. Configuration takes it with bottom halves
// off; the timers and the receive path run in softirq context and take it plainly. The
// forwarding path and the exported queries read under the read-side lock, so entries and port
// groups are published with release stores and freed after a grace period. The all-snoopers
// joins and leaves reach the IPv4 and IPv6 device code, which takes its own locks, so they run
// after the multicast lock is dropped.
#include "br_private.h"

#include <net/ip.h>
#include <net/ipv6.h>
#include <net/mld.h>
#include <uapi/varnu/bridge_mdb.h>
#include <uapi/varnu/igmp.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/export.h>
#include <varnu/if_ether.h>
#include <varnu/jiffies.h>
#include <varnu/percpu.h>
#include <varnu/rhashtable.h>
#include <varnu/skbuff.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// The hash covers every byte of br_group_addr, padding and unused address bytes included. A key
// that is built on the stack must therefore be zeroed before its fields are set, or equal groups
// would hash apart.
constinit const rht_params br_mdb_rht_params = {
    .key_len = u16(sizeof(br_group_addr)),
    .key_offset = u16(offsetof(br_mc_group, addr)),
    .head_offset = u16(offsetof(br_mc_group, rhnode)),
    .automatic_shrinking = true,
};

namespace {

// Links `n` after `prev` where lock-free readers may be walking: `n` is complete before it is
// published.
void hlist_insert_after_rcu(hlist_link* prev, hlist_link* n)
{
    // Both of the new node's own links are set first. The release store then makes it reachable,
    // and the successor's back link, which forward readers do not follow, is repaired last.
    n->next = prev->next;
    n->prev_link = &prev->next;
    rcu_assign_pointer(prev->next, n);
    if (n->next)
        n->next->prev_link = &n->next;
}

// Port identity for the orders of the port-group and router lists: the record's address.
bool port_before(const bridge_port* a, const bridge_port* b)
{
    // The order is descending: the port with the higher address comes first. Every walk that stops
    // early relies on both lists keeping this one order.
    return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b);
}

// In these two modes a port's place on the router list lasts only as long as its timer. The
// disabled and permanent modes are fixed by configuration.
bool is_router_mode_temporary(u8 mode)
{
    return mode == BR_MC_ROUTER_TEMP_QUERY || mode == BR_MC_ROUTER_TEMP;
}

// ---- timers ----

void group_expired(wheel_timer* t)
{
    // The entry's timer stands for the bridge's own membership, not for those of the ports. A join
    // that wins the lock while this handler waits re-arms the timer, and the pending test then
    // keeps the membership alive.
    br_mc_group* mp = from_timer(t, &br_mc_group::timer);
    br_bridge* br = mp->br;
    spin_lock_guard g(&br->multicast_lock);
    if (!netdev_started(br->dev) || timer_pending(&mp->timer))
        return;
    br_mcast_host_leave(mp, true);
    // Port groups run on their own timers, so an entry that still has some stays. When the last
    // one goes, br_mcast_port_group_unlink fires this timer again.
    if (mp->ports)
        return;
    br_mcast_group_free(br, mp);
}

// Ends one port's membership. The port group may have been refreshed or unlinked while the handler
// waited for the lock, so both are tested again here. Permanent ones ignore their timer
// altogether.
void port_group_expired(wheel_timer* t)
{
    br_port_group* pg = from_timer(t, &br_port_group::timer);
    br_bridge* br = pg->port->br;
    spin_lock_guard g(&br->multicast_lock);
    if (!netdev_started(br->dev) || timer_pending(&pg->timer) || hlist_unlinked(&pg->mglist) ||
        (pg->flags & BR_MC_PG_PERMANENT))
        return;
    br_mcast_port_group_del(br, pg);
}

// Only whether it runs matters: the bridge counts as a router while it does.
void bridge_router_expired(wheel_timer*) {}

void port_router_expired(wheel_timer* t)
{
    bridge_port* port = from_timer(t, &bridge_port::multicast_router_timer);
    br_bridge* br = port->br;
    // The mode may have been changed to disabled or permanent while the handler waited for the
    // lock. In that case the list already matches the new mode and must be left alone.
    spin_lock_guard g(&br->multicast_lock);
    if (!is_router_mode_temporary(port->multicast_router) || timer_pending(&port->multicast_router_timer))
        return;
    br_mcast_router_del(port);
}

// Starts querying on a port and puts a permanent router port back on the list that
// br_mcast_port_down took it off. The caller holds the multicast lock.
void port_up_locked(bridge_port* port)
{
    br_bridge* br = port->br;
    if (!br_opt_get(br, BROPT_MULTICAST_SNOOPING) || !netdev_started(br->dev))
        return;
    // A handler running now re-arms the timer itself; firing it again would send twice.
    for (br_mc_own_query* q : {&port->ip4_own_query, &port->ip6_own_query}) {
        // Restarting the count gives the port a fresh run of startup queries at the shorter
        // interval.
        q->startup_sent = 0;
        if (try_to_del_timer_sync(&q->timer) >= 0)
            mod_timer(&q->timer, jiffies);
    }
    if (port->multicast_router == BR_MC_ROUTER_PERM && hlist_unlinked(&port->rlist))
        br_mcast_router_add(br, port);
}

// Deletes the port's port groups; permanent ones only with `all`.
void port_groups_delete(bridge_port* port, bool all)
{
    br_bridge* br = port->br;
    // The safe iterator is needed because the loop body unlinks the node it stands on.
    for (br_port_group* pg : hlist_entries_safe(&port->mglist, &br_port_group::mglist)) {
        if (all || !(pg->flags & BR_MC_PG_PERMANENT))
            br_mcast_port_group_del(br, pg);
    }
}

// One zeroed set of counters per CPU.
int counters_alloc(br_mc_counters** out)
{
    br_mc_counters* c = alloc_percpu<br_mc_counters>();
    if (!c)
        return -ENOMEM;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        memset(per_cpu_ptr(c, cpu), 0, sizeof(br_mc_counters));
    *out = c;
    return 0;
}

// The frame's protocol field is in network order, while br_group_addr::proto and the querier
// helpers use host order. The two must not be compared directly.
bool addr_is_ipv4(const skbuff* skb) { return skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV4); }
bool addr_is_ipv6(const skbuff* skb) { return skb->hdr.proto == cpu_to_be16(ETH_TYPE_IPV6); }

}  // namespace

// ---- lookups and the database ----

br_mc_group* br_mcast_group_find(br_bridge* br, const br_group_addr* addr)
{
    // The caller holds either the multicast lock or the read-side lock, and the entry is valid
    // only as long as that lock is held.
    return static_cast<br_mc_group*>(rhashtable_lookup_fast(&br->mdb_hash_tbl, addr, br_mdb_rht_params));
}

// Finds the entry that limits where a data frame goes. Null means that no entry applies: snooping
// is off, the frame is itself an IGMP or MLD message, its protocol is neither IPv4 nor IPv6, or
// nobody joined the group.
br_mc_group* br_mcast_fwd_lookup(br_bridge* br, skbuff* skb, u16 vid)
{
    if (!br_opt_get(br, BROPT_MULTICAST_SNOOPING) || BR_INPUT_SKB_CB(skb)->igmp)
        return nullptr;
    br_group_addr key;
    // Clears the twelve address bytes an IPv4 key leaves unused, and any padding. Stack garbage
    // there would make the lookup miss.
    memset(&key, 0, sizeof(key));
    key.vid = vid;
    if (addr_is_ipv4(skb)) {
        key.dst.ip4 = ip_hdr(skb)->daddr;
        key.proto = ETH_TYPE_IPV4;
    } else if (addr_is_ipv6(skb)) {
        memcpy(key.dst.ip6, &ipv6_hdr_of(skb)->daddr, 16);
        key.proto = ETH_TYPE_IPV6;
    } else {
        return nullptr;
    }
    return br_mcast_group_find(br, &key);
}

// Returns the existing entry or adds an empty one without starting its timer. Failure comes back
// as an error pointer, not as null, so callers test with IS_ERR. The caller holds the multicast
// lock.
br_mc_group* br_mcast_group_create(br_bridge* br, const br_group_addr* addr)
{
    if (br_mc_group* mp = br_mcast_group_find(br, addr))
        return mp;
    // With the default hash_max of 4096, a request for a 4097th distinct group gets -E2BIG and
    // turns snooping off. From then on br_mcast_fwd_lookup returns null for every frame.
    if (u32(atomic_read(&br->mdb_hash_tbl.nelems)) >= br->hash_max) {
        br_option_set(br, BROPT_MULTICAST_SNOOPING, false);
        return ERR_PTR<br_mc_group>(-E2BIG);
    }
    // The allocation must not sleep, because it happens under a spinlock and often in softirq
    // context.
    auto* mp = static_cast<br_mc_group*>(kzalloc(sizeof(br_mc_group), GFP_ATOMIC));
    if (!mp)
        return ERR_PTR<br_mc_group>(-ENOMEM);
    mp->br = br;
    mp->addr = *addr;
    timer_setup(&mp->timer, group_expired, 0);
    // A plain kfree is enough on failure: the entry never got into the table, so no reader can
    // hold it.
    if (int err = rhashtable_lookup_insert_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params)) {
        kfree(mp);
        return ERR_PTR<br_mc_group>(err);
    }
    hlist_push_front_rcu(&mp->mdb_node, &br->mdb_list);
    return mp;
}

// Takes an entry out of the table and the list. Its port groups must be gone already, since they
// are not freed here.
void br_mcast_group_free(br_bridge* br, br_mc_group* mp)
{
    // The waiting form of timer deletion cannot be used: group_expired calls this function from
    // that very timer's handler and would wait for itself.
    del_timer(&mp->timer);
    (void)rhashtable_remove_fast(&br->mdb_hash_tbl, &mp->rhnode, br_mdb_rht_params);
    hlist_unlink_rcu(&mp->mdb_node);
    kfree_rcu(mp, rcu);
}

// Makes a port group and links it to its port, but not to the group entry. The caller passes the
// successor in `next` and then stores the result in the entry's slot, which publishes it there.
br_port_group* br_mcast_port_group_create(bridge_port* port, const br_group_addr* addr, br_port_group* next,
                                          u8 flags, const u8* src)
{
    auto* pg = static_cast<br_port_group*>(kzalloc(sizeof(br_port_group), GFP_ATOMIC));
    if (!pg)
        return nullptr;
    pg->addr = *addr;
    pg->port = port;
    pg->flags = flags;
    pg->next = next;
    timer_setup(&pg->timer, port_group_expired, 0);
    hlist_push_front_rcu(&pg->mglist, &port->mglist);
    // Without a source address the port group carries the broadcast address, so it stands for no
    // single host.
    if (src)
        memcpy(pg->eth_addr, src, ETH_ADDR_LEN);
    else
        memset(pg->eth_addr, 0xff, ETH_ADDR_LEN);
    return pg;
}

// Normally a port has one port group per entry and the source is ignored. With
// BR_MULTICAST_TO_UNICAST there is one per host, so the source address must match too, and a null
// source matches nothing.
bool br_mcast_port_group_matches(const br_port_group* pg, const bridge_port* port, const u8* src)
{
    if (pg->port != port)
        return false;
    if (!(port->flags & BR_MULTICAST_TO_UNICAST))
        return true;
    return src && ether_addr_equal(src, pg->eth_addr);
}

// Returns the link where the port's first port group sits or where a new one belongs. The result
// may point at null or at another port's group, so the caller has to look at `*pp`.
br_port_group** br_mcast_port_group_slot(br_mc_group* mp, const bridge_port* port)
{
    br_port_group** pp = &mp->ports;
    for (br_port_group* p; (p = *pp) != nullptr; pp = &p->next) {
        if (!port_before(p->port, port))
            break;
    }
    return pp;
}

// Records the bridge itself as a member. A repeated join only extends the timer; the notification
// goes out on the change from not joined to joined.
void br_mcast_host_join(br_mc_group* mp, bool notify)
{
    br_bridge* br = mp->br;
    if (!mp->host_joined) {
        mp->host_joined = true;
        if (notify)
            br_mdb_change_notify(br->dev, nullptr, &mp->addr, RTM_MDB_NEW, 0);
    }
    mod_timer(&mp->timer, jiffies + br->multicast_membership_interval);
}

// Clears the membership but leaves the timer and the entry alone. Freeing an entry that became
// empty is the caller's business.
void br_mcast_host_leave(br_mc_group* mp, bool notify)
{
    if (!mp->host_joined)
        return;
    mp->host_joined = false;
    if (notify)
        br_mdb_change_notify(mp->br->dev, nullptr, &mp->addr, RTM_MDB_DEL, 0);
}

// Adds or refreshes one membership; a null port means the bridge itself. Joins on a stopped bridge
// or a disabled port are dropped and reported as success, so that the frame carrying them is not
// treated as faulty.
int br_mcast_join(br_bridge* br, bridge_port* port, const br_group_addr* addr, const u8* src)
{
    spin_lock_guard g(&br->multicast_lock);
    if (!netdev_started(br->dev) || (port && port->state == BR_STATE_DISABLED))
        return 0;
    br_mc_group* mp = br_mcast_group_create(br, addr);
    if (IS_ERR(mp))
        return int(PTR_ERR(mp));
    if (!port) {
        br_mcast_host_join(mp, true);
        return 0;
    }
    br_port_group** pp = &mp->ports;
    br_port_group* p;
    // Stops at the matching port group or at the first port that sorts after this one. Port groups
    // of the same port with other source addresses are stepped over, so a new one lands behind
    // them.
    for (; (p = *pp) != nullptr; pp = &p->next) {
        if (br_mcast_port_group_matches(p, port, src))
            break;
        if (port_before(port, p->port))
            break;
    }
    // The loop also ends at the list's tail or at a following port's entry, so the match has to be
    // tested again. In those two cases `pp` is the insertion point.
    if (!p || !br_mcast_port_group_matches(p, port, src)) {
        p = br_mcast_port_group_create(port, addr, *pp, 0, src);
        if (!p)
            return -ENOMEM;
        // The successor is already set, so a reader sees the list either without the new port
        // group or with it and everything behind it.
        rcu_assign_pointer(*pp, p);
        br_mdb_change_notify(br->dev, port, addr, RTM_MDB_NEW, 0);
    }
    // Reports refresh permanent port groups as well. That has no effect, since port_group_expired
    // leaves them in place.
    mod_timer(&p->timer, jiffies + br->multicast_membership_interval);
    return 0;
}

// Unlinks a port group found at `*pp` of its entry and frees it after a grace period; the
// entry's timer fires now when nothing is left in it.
void br_mcast_port_group_unlink(br_bridge* br, br_mc_group* mp, br_port_group** pp, u8 notify_flags,
                                br_mc_notify notify)
{
    br_port_group* pg = *pp;
    // The removed port group keeps its own `next`, so a reader standing on it can still walk to
    // the end of the list.
    rcu_assign_pointer(*pp, pg->next);
    // The re-initialising unlink makes hlist_unlinked true. port_group_expired relies on that to
    // give up if it was already waiting for the lock.
    hlist_unlink_init_rcu(&pg->mglist);
    del_timer(&pg->timer);
    if (notify == br_mc_notify::yes)
        br_mdb_change_notify(br->dev, pg->port, &pg->addr, RTM_MDB_DEL, notify_flags);
    kfree_rcu(pg, rcu);
    // The empty entry is left to group_expired instead of being freed here, because callers such
    // as br_mcast_leave go on walking `mp->ports` after this returns.
    if (!mp->ports && !mp->host_joined && netdev_started(br->dev))
        mod_timer(&mp->timer, jiffies);
}

// The entry's list is singly linked, so the slot that points at the port group has to be searched
// for. The warnings fire if a port group exists without its entry or is missing from it.
void br_mcast_port_group_del(br_bridge* br, br_port_group* pg)
{
    br_mc_group* mp = br_mcast_group_find(br, &pg->addr);
    if (WARN_ON(!mp))
        return;
    for (br_port_group** pp = &mp->ports; *pp; pp = &(*pp)->next) {
        if (*pp == pg) {
            br_mcast_port_group_unlink(br, mp, pp, pg->flags, br_mc_notify::yes);
            return;
        }
    }
    WARN_ON(1);
}

// ---- router ports ----

void br_mcast_router_add(br_bridge* br, bridge_port* port)
{
    // Remembers the last port that sorts before the new one; null means the new port becomes the
    // head. The port must not be on the list yet, which the callers check with hlist_unlinked.
    hlist_link* last = nullptr;
    for (bridge_port* p : hlist_entries(&br->router_list, &bridge_port::rlist)) {
        if (!port_before(p, port))
            break;
        last = &p->rlist;
    }
    if (last)
        hlist_insert_after_rcu(last, &port->rlist);
    else
        hlist_push_front_rcu(&port->rlist, &br->router_list);
    br_mdb_router_notify(br->dev, port, RTM_MDB_NEW);
}

// Does nothing for a port that is not listed, so callers need not check first.
void br_mcast_router_del(bridge_port* port)
{
    if (hlist_unlinked(&port->rlist))
        return;
    hlist_unlink_init_rcu(&port->rlist);
    br_mdb_router_notify(port->br->dev, port, RTM_MDB_DEL);
    // BR_MC_ROUTER_TEMP holds for one stay on the list. Once the port leaves it, the port is back
    // to being learned from queries and hellos.
    if (port->multicast_router == BR_MC_ROUTER_TEMP)
        port->multicast_router = BR_MC_ROUTER_TEMP_QUERY;
}

// Notes that a router was heard behind the port, or, with a null port, on the bridge itself. Each
// call moves the expiry to a full querier interval from now, 255 seconds by default.
void br_mcast_router_mark(br_bridge* br, bridge_port* port)
{
    unsigned long until = jiffies + br->multicast_querier_interval;
    if (!port) {
        if (br->multicast_router == BR_MC_ROUTER_TEMP_QUERY)
            mod_timer(&br->multicast_router_timer, until);
        return;
    }
    // Configured modes win over what is learned: a disabled port is not added, and a permanent one
    // needs no timer.
    if (port->multicast_router == BR_MC_ROUTER_DISABLED || port->multicast_router == BR_MC_ROUTER_PERM)
        return;
    if (hlist_unlinked(&port->rlist))
        br_mcast_router_add(br, port);
    mod_timer(&port->multicast_router_timer, until);
}

// ---- configuration ----

int br_mcast_router_set(br_bridge* br, unsigned long mode)
{
    // BR_MC_ROUTER_TEMP is refused for the bridge and accepted only for ports. The timer is
    // stopped for the fixed modes, since br_multicast_router consults it only in the learning
    // mode.
    spin_lock_bh_guard g(&br->multicast_lock);
    switch (mode) {
    case BR_MC_ROUTER_DISABLED:
    case BR_MC_ROUTER_PERM:
        del_timer(&br->multicast_router_timer);
        [[fallthrough]];
    case BR_MC_ROUTER_TEMP_QUERY:
        br->multicast_router = u8(mode);
        return 0;
    default:
        return -EINVAL;
    }
}

int br_mcast_port_router_set(bridge_port* port, unsigned long mode)
{
    br_bridge* br = port->br;
    spin_lock_bh_guard g(&br->multicast_lock);
    // Writing the same mode again changes nothing, except that BR_MC_ROUTER_TEMP is renewed. User
    // space can keep a port listed by repeating the write before the timer runs out.
    if (port->multicast_router == mode) {
        if (mode == BR_MC_ROUTER_TEMP)
            mod_timer(&port->multicast_router_timer, jiffies + br->multicast_querier_interval);
        return 0;
    }
    switch (mode) {
    case BR_MC_ROUTER_DISABLED:
        // The new mode is stored before the removal, so the fallback from BR_MC_ROUTER_TEMP inside
        // br_mcast_router_del does not apply.
        port->multicast_router = BR_MC_ROUTER_DISABLED;
        br_mcast_router_del(port);
        del_timer(&port->multicast_router_timer);
        return 0;
    case BR_MC_ROUTER_TEMP_QUERY:
        port->multicast_router = BR_MC_ROUTER_TEMP_QUERY;
        // A timer still running from the old mode is left to expire. port_router_expired then
        // finds the port unlinked and the removal does nothing.
        br_mcast_router_del(port);
        return 0;
    case BR_MC_ROUTER_PERM:
        port->multicast_router = BR_MC_ROUTER_PERM;
        del_timer(&port->multicast_router_timer);
        if (hlist_unlinked(&port->rlist))
            br_mcast_router_add(br, port);
        return 0;
    case BR_MC_ROUTER_TEMP:
        port->multicast_router = BR_MC_ROUTER_TEMP;
        // The mode must already be the temporary one here, because br_mcast_router_mark refuses
        // disabled and permanent ports.
        br_mcast_router_mark(br, port);
        return 0;
    default:
        return -EINVAL;
    }
}

int br_mcast_snooping_set(br_bridge* br, unsigned long val)
{
    const bool on = val != 0;
    enum class snoopers { keep, join, leave } change = snoopers::keep;
    spin_lock_bh(&br->multicast_lock);
    if (br_opt_get(br, BROPT_MULTICAST_SNOOPING) != on) {
        // Stored before the restart below, since br_mcast_bridge_open and port_up_locked both test
        // this option before they arm timers.
        br_option_set(br, BROPT_MULTICAST_SNOOPING, on);
        if (!on) {
            change = snoopers::leave;
        } else if (netdev_started(br->dev)) {
            br_mcast_bridge_open(br);
            for (bridge_port* port : list_entries(&br->port_list, &bridge_port::list))
                port_up_locked(port);
            change = snoopers::join;
        }
    }
    spin_unlock_bh(&br->multicast_lock);
    if (change == snoopers::join)
        br_mcast_snoopers_join(br);
    else if (change == snoopers::leave)
        br_mcast_snoopers_leave(br);
    return 0;
}

// Chooses the format of the queries the bridge sends. Received queries are told apart by their
// length, whatever is set here.
int br_mcast_igmp_version_set(br_bridge* br, unsigned long version)
{
    if (version != 2 && version != 3)
        return -EINVAL;
    spin_lock_bh_guard g(&br->multicast_lock);
    br->multicast_igmp_version = u8(version);
    return 0;
}

int br_mcast_mld_version_set(br_bridge* br, unsigned long version)
{
    if (version != 1 && version != 2)
        return -EINVAL;
    spin_lock_bh_guard g(&br->multicast_lock);
    br->multicast_mld_version = u8(version);
    return 0;
}

// ---- life cycle ----

void br_mcast_bridge_init(br_bridge* br)
{
    br->hash_max = 4096;
    br->multicast_last_member_count = 2;
    br->multicast_startup_query_count = 2;
    br->multicast_igmp_version = 2;
    br->multicast_router = BR_MC_ROUTER_TEMP_QUERY;
    br->multicast_mld_version = 1;
    br->multicast_last_member_interval = HZ;
    // 260 seconds covers two query rounds of 125 seconds and a 10 second response time, so a
    // member that misses one query is not dropped.
    br->multicast_membership_interval = 260 * HZ;
    br->multicast_querier_interval = 255 * HZ;
    br->multicast_query_interval = 125 * HZ;
    br->multicast_query_response_interval = 10 * HZ;
    // Multiplying before dividing keeps the fraction: with HZ at 100 this gives 3125 jiffies, or
    // 31.25 seconds.
    br->multicast_startup_query_interval = 125 * HZ / 4;
    br_option_set(br, BROPT_MULTICAST_SNOOPING, true);
    br_option_set(br, BROPT_HAS_IPV6_ADDR, true);
    spin_lock_init(&br->multicast_lock);
    br->ip4_other_query.delay_time = 0;
    br->ip6_other_query.delay_time = 0;
    br->ip4_querier.port = nullptr;
    br->ip6_querier.port = nullptr;
    timer_setup(&br->multicast_router_timer, bridge_router_expired, 0);
    br_mcast_query_timers_init(br);
    hlist_init(&br->mdb_list);
    hlist_init(&br->router_list);
}

// Makes both own-query timers fire at once. Whether a query really goes out is decided later, in
// br_mcast_query_send. br_mcast_snooping_set calls this with the multicast lock held, so it must
// not take that lock.
void br_mcast_bridge_open(br_bridge* br)
{
    for (br_mc_own_query* q : {&br->ip4_own_query, &br->ip6_own_query}) {
        q->startup_sent = 0;
        if (br_opt_get(br, BROPT_MULTICAST_SNOOPING))
            mod_timer(&q->timer, jiffies);
    }
}

// Waits for running handlers to finish. They take the multicast lock, so calling this with the
// lock held would deadlock.
void br_mcast_bridge_stop(br_bridge* br)
{
    del_timer_sync(&br->multicast_router_timer);
    del_timer_sync(&br->ip4_other_query.timer);
    del_timer_sync(&br->ip6_other_query.timer);
    del_timer_sync(&br->ip4_own_query.timer);
    del_timer_sync(&br->ip6_own_query.timer);
}

void br_mcast_bridge_flush(br_bridge* br)
{
    {
        spin_lock_bh_guard g(&br->multicast_lock);
        for (br_mc_group* mp : hlist_entries_safe(&br->mdb_list, &br_mc_group::mdb_node)) {
            // Ports normally take their groups with them first; any left go with the entry,
            // so that no timer of theirs outlives it.
            while (br_port_group* pg = mp->ports) {
                // Unlinked by hand, so no deletion message is sent per port group and the entry's
                // timer is not re-armed just before the entry goes.
                rcu_assign_pointer(mp->ports, pg->next);
                hlist_unlink_init_rcu(&pg->mglist);
                del_timer(&pg->timer);
                kfree_rcu(pg, rcu);
            }
            br_mcast_group_free(br, mp);
        }
    }
    // This can sleep, so it has to come after the spinlock's scope has closed.
    rcu_barrier();
}

int br_mcast_hash_init(br_bridge* br)
{
    return rhashtable_init(&br->mdb_hash_tbl, &br_mdb_rht_params);
}

void br_mcast_hash_fini(br_bridge* br)
{
    // Only the table itself goes; entries still in it would not be freed. br_mcast_bridge_flush
    // therefore has to run first.
    rhashtable_destroy(&br->mdb_hash_tbl);
}

int br_mcast_counters_init(br_bridge* br)
{
    return counters_alloc(&br->mcast_stats);
}

void br_mcast_counters_fini(br_bridge* br)
{
    free_percpu(br->mcast_stats);
    // The counting and summing functions take a null pointer as having no counters and return
    // early.
    br->mcast_stats = nullptr;
}

// The timers are set up before the allocation that can fail. On -ENOMEM they are ready but not
// running.
int br_mcast_port_init(bridge_port* port)
{
    port->multicast_router = BR_MC_ROUTER_TEMP_QUERY;
    timer_setup(&port->multicast_router_timer, port_router_expired, 0);
    br_mcast_port_query_timers_init(port);
    return counters_alloc(&port->mcast_stats);
}

void br_mcast_port_fini(bridge_port* port)
{
    br_bridge* br = port->br;
    {
        spin_lock_bh_guard g(&br->multicast_lock);
        port_groups_delete(port, true);
        // A port removed without being disabled first must not stay on the router list.
        br_mcast_router_del(port);
    }
    // Waiting for the handlers is possible only after the lock is released, because they take it
    // themselves.
    del_timer_sync(&port->multicast_router_timer);
    del_timer_sync(&port->ip4_own_query.timer);
    del_timer_sync(&port->ip6_own_query.timer);
    // Freed after the query timers have stopped, since a handler still running would count the
    // query it sends in these counters.
    free_percpu(port->mcast_stats);
    port->mcast_stats = nullptr;
}

void br_mcast_port_up(bridge_port* port)
{
    spin_lock_bh_guard g(&port->br->multicast_lock);
    port_up_locked(port);
}

// Permanent port groups survive while the port is down; learned ones go.
void br_mcast_port_down(bridge_port* port)
{
    br_bridge* br = port->br;
    spin_lock_bh_guard g(&br->multicast_lock);
    port_groups_delete(port, false);
    br_mcast_router_del(port);
    // Plain deletion, because the lock is held and a running handler may be spinning on it.
    // Waiting for that handler would deadlock.
    del_timer(&port->multicast_router_timer);
    del_timer(&port->ip4_own_query.timer);
    del_timer(&port->ip6_own_query.timer);
}

// ---- counters ----

void br_mcast_count(br_bridge* br, const bridge_port* port, const skbuff* skb, u8 type, br_mc_dir dir)
{
    // A zero type marks a frame that is neither IGMP nor MLD.
    if (!type || !br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    br_mc_counters* all = port ? port->mcast_stats : br->mcast_stats;
    // `dir` indexes the counter arrays below, so a larger value would write outside them.
    if (!all || dir > BR_MCAST_DIR_TX)
        return;
    br_mc_counters* s = this_cpu_ptr(all);
    if (addr_is_ipv4(skb)) {
        const ipv4_hdr* ip = ip_hdr(skb);
        // The length of the IGMP message alone: a total length of 32 with a 24-byte header leaves
        // 8. Version 3 queries are longer than igmp_message, and version 1 queries differ from
        // version 2 by a zero second byte.
        unsigned len = unsigned(be16_to_cpu(ip->tot_len)) - ip->ihl() * 4u;
        switch (type) {
        case IGMP_MEMBERSHIP_QUERY:
            if (len == sizeof(igmp_message))
                (skb_transport_header(skb)[1] ? s->igmp_v2queries : s->igmp_v1queries)[dir]++;
            else
                s->igmp_v3queries[dir]++;
            break;
        case IGMPV1_MEMBERSHIP_REPORT:
            s->igmp_v1reports[dir]++;
            break;
        case IGMPV2_MEMBERSHIP_REPORT:
            s->igmp_v2reports[dir]++;
            break;
        case IGMPV3_MEMBERSHIP_REPORT:
            s->igmp_v3reports[dir]++;
            break;
        case IGMP_LEAVE_GROUP:
            s->igmp_leaves[dir]++;
            break;
        default:
            break;
        }
    } else if (addr_is_ipv6(skb)) {
        const ipv6_hdr* ip6 = ipv6_hdr_of(skb);
        // The bytes of the IPv6 header and its extension headers. With a payload length of 32 and
        // an 8-byte hop-by-hop header this is 48, so the MLD message is 40 + 32 - 48 = 24 bytes
        // long.
        int chain = skb_transport_offset(skb) - skb_network_offset(skb);
        int len = int(IPV6_HDR_LEN) + int(be16_to_cpu(ip6->payload_len)) - chain;
        switch (type) {
        case ICMPV6_MGM_QUERY:
            (len == int(MLD_V1_LEN) ? s->mld_v1queries : s->mld_v2queries)[dir]++;
            break;
        case ICMPV6_MGM_REPORT:
            s->mld_v1reports[dir]++;
            break;
        case ICMPV6_MLD2_REPORT:
            s->mld_v2reports[dir]++;
            break;
        case ICMPV6_MGM_REDUCTION:
            s->mld_leaves[dir]++;
            break;
        default:
            break;
        }
    }
}

void br_mcast_count_error(br_bridge* br, const bridge_port* port, u16 proto)
{
    if (!br_opt_get(br, BROPT_MULTICAST_STATS_ENABLED))
        return;
    br_mc_counters* all = port ? port->mcast_stats : br->mcast_stats;
    if (!all)
        return;
    br_mc_counters* s = this_cpu_ptr(all);
    if (proto == ETH_TYPE_IPV4)
        s->igmp_parse_errors++;
    else if (proto == ETH_TYPE_IPV6)
        s->mld_parse_errors++;
}

void br_mcast_counters_sum(const br_bridge* br, const bridge_port* port, br_mc_counters* out)
{
    memset(out, 0, sizeof(*out));
    br_mc_counters* all = port ? port->mcast_stats : br->mcast_stats;
    if (!all)
        return;
    // The 26 IGMP and MLD values lie before the byte and packet counters, which are not summed.
    constexpr unsigned summed = offsetof(br_mc_counters, mcast_bytes) / sizeof(u64);
    // The loop below treats the front of the struct as a flat array of u64. A field added before
    // the byte counters stops the build here until the count is looked at again.
    static_assert(summed == 26);
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++) {
        // Each CPU's set changes only in that CPU's softirq context: with bottom halves off the
        // copy is one consistent snapshot.
        br_mc_counters snap;
        local_bh_disable();
        memcpy(&snap, per_cpu_ptr(all, cpu), sizeof(snap));
        local_bh_enable();
        const u64* from = reinterpret_cast<const u64*>(&snap);
        u64* to = reinterpret_cast<u64*>(out);
        for (unsigned i = 0; i < summed; i++)
            to[i] += from[i];
    }
}

// ---- queries of other kernel code ----

bool br_multicast_enabled(const net_device* dev)
{
    return br_opt_get(br_from_dev(dev), BROPT_MULTICAST_SNOOPING);
}
EXPORT_SYMBOL(br_multicast_enabled);

bool br_multicast_router(const net_device* dev)
{
    br_bridge* br = br_from_dev(dev);
    spin_lock_bh_guard g(&br->multicast_lock);
    switch (br->multicast_router) {
    case BR_MC_ROUTER_PERM:
        return true;
    case BR_MC_ROUTER_TEMP_QUERY:
        // The bridge is on no router list. In the learning mode its running timer is the whole
        // record of a router having been heard.
        return timer_pending(&br->multicast_router_timer);
    default:
        return false;
    }
}
EXPORT_SYMBOL(br_multicast_router);

// `dev` is a bridge port here, not the bridge. A device that is no port, or a protocol other than
// the two EtherTypes, gives false.
bool br_multicast_has_querier_anywhere(const net_device* dev, int proto)
{
    rcu_read_lock();
    bridge_port* port = br_port_get_rcu(dev);
    bool ret = false;
    if (port) {
        if (proto == ETH_TYPE_IPV4 || proto == ETH_TYPE_IPV6)
            ret = br_mcast_querier_exists(port->br, cpu_to_be16(u16(proto)));
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(br_multicast_has_querier_anywhere);

// True when another querier is active and was not heard through this very port, that is, when it
// sits behind a different port or on the bridge itself. The port fields are read without the
// multicast lock, hence READ_ONCE.
bool br_multicast_has_querier_adjacent(const net_device* dev, int proto)
{
    rcu_read_lock();
    bridge_port* port = br_port_get_rcu(dev);
    bool ret = false;
    if (port) {
        br_bridge* br = port->br;
        if (proto == ETH_TYPE_IPV4)
            ret = timer_pending(&br->ip4_other_query.timer) && READ_ONCE(br->ip4_querier.port) != port;
        else if (proto == ETH_TYPE_IPV6)
            ret = timer_pending(&br->ip6_other_query.timer) && READ_ONCE(br->ip6_querier.port) != port;
    }
    rcu_read_unlock();
    return ret;
}
EXPORT_SYMBOL(br_multicast_has_querier_adjacent);

// Appends one item per port group of all the other ports and returns how many were added. The
// caller owns the items and frees them. A group joined on two ports appears twice, and a failed
// allocation ends the walk with the shorter list and its count.
int br_multicast_list_adjacent(net_device* dev, list_head* out)
{
    rcu_read_lock();
    bridge_port* port = br_port_get_rcu(dev);
    int count = 0;
    if (!port)
        goto unlock;
    for (bridge_port* p : list_entries_rcu(&port->br->port_list, &bridge_port::list)) {
        if (p == port || !p->dev)
            continue;
        for (br_port_group* pg : hlist_entries_rcu(&p->mglist, &br_port_group::mglist)) {
            auto* e = static_cast<br_mc_group_item*>(kmalloc(sizeof(br_mc_group_item), GFP_ATOMIC));
            if (!e)
                goto unlock;
            e->addr = pg->addr;
            list_push_back(&e->list, out);
            count++;
        }
    }
unlock:
    rcu_read_unlock();
    return count;
}
EXPORT_SYMBOL(br_multicast_list_adjacent);

}  // namespace varnu
