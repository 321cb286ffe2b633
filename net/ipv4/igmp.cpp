// The multicast groups of an IPv4 device: every local join (sockets, addresses flagged for
// autojoin, the all-hosts group of a device that is up) counted per group, the merged source
// filter of each group (the per-source counts of include-mode and exclude-mode filters), the
// link-layer multicast filter of the device, and the version 3 delete records that keep a left
// group or a dropped source until its state change has been reported.
//
// Lock order: RTNL, then a group's lock or the delete-record lock (never both the other way
// round: the delete-record lock is taken first where both are held).
#include <net/igmp.h>

#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/mc_filter.h>
#include <net/net_namespace.h>
#include <net/route.h>
#include <uapi/varnu/in.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

// Tracks which multicast groups an IPv4 device belongs to and starts the reports that announce
// changes. A join finds or creates the group, publishes it in the device's list and hash, takes
// back a pending delete record and activates it, which loads the link filter and starts reporting.
// The last leave unlinks the group, unloads the filter and, in version 3 mode, queues a delete
// record before the group is freed after a grace period. Source filter changes adjust counts under
// the group's lock and announce the merged result when it differs. Writers rely on RTNL, while the
// membership check reads under RCU.
net_namespace* namespace_of(const in_device* in_dev) { return netdev_namespace(in_dev->device); }

int conf_all_value(const in_device* in_dev, int i)
{
    const ipv4_conf_values* all = namespace_of(in_dev)->ipv4.conf_all;
    // Without an "all" table the setting reads as 0, which matches neither of the versions asked
    // for.
    return all ? ipv4_conf_get(all, i) : 0;
}

// Either the namespace-wide table or the device can force a version. With 2 in the first and 1 in
// the second, igmp_v1_mode and igmp_v2_mode are both true, so code that tells them apart has to
// test version 1 first.
bool forced_version(const in_device* in_dev, int v)
{
    return conf_all_value(in_dev, IPV4_CONF_FORCE_IGMP_VERSION) == v ||
           in_dev_conf(in_dev, IPV4_CONF_FORCE_IGMP_VERSION) == v;
}

// A deadline of 0 means no such querier is known. time_before keeps the comparison right when
// jiffies wraps.
bool querier_present(unsigned long until) { return until && time_before(jiffies, until); }

// The shift keeps the top 9 bits of the 32-bit product, so the result is 0 to 511 and a bucket
// array needs at least 512 entries.
unsigned group_bucket(u32 group) { return (be32_to_cpu(group) * 0x61C88647u) >> (32 - 9); }

bool link_local(u32 group) { return (be32_to_cpu(group) & 0xffffff00u) == 0xe0000000u; }

void group_free_rcu(rcu_head* head) { mc_group_free(container_of(head, &ipv4_mc_group::rcu)); }

void group_unhash(in_device* in_dev, ipv4_mc_group* g)
{
    if (!in_dev->group_hash)
        return;
    ipv4_mc_group** link = &in_dev->group_hash[group_bucket(g->group)];
    for (; *link; link = &(*link)->hash_next) {
        if (*link == g) {
            // Only the link before `g` changes. `g->hash_next` is left as it is, so an RCU reader
            // standing on `g` can still finish the chain.
            rcu_assign_pointer(*link, g->hash_next);
            return;
        }
    }
}

void group_hash_add(in_device* in_dev, ipv4_mc_group* g)
{
    ipv4_mc_group** bucket = &in_dev->group_hash[group_bucket(g->group)];
    // The new group must point at the old chain before the bucket publishes it, or a reader could
    // lose the rest of the chain.
    g->hash_next = *bucket;
    rcu_assign_pointer(*bucket, g);
}

// Plain pointer walk without RCU: the caller must hold RTNL so that the list cannot change
// underneath it.
ipv4_mc_group* find_group_rtnl(in_device* in_dev, u32 group)
{
    for (ipv4_mc_group* g = in_dev->group_list; g; g = g->next)
        if (g->group == group)
            return g;
    return nullptr;
}

// Whether the version the device speaks now is 3.
bool v3_mode(const in_device* in_dev) { return !igmp_v1_mode(in_dev) && !igmp_v2_mode(in_dev); }

// The filter mode follows the counts: the group is told to report the change.
void switch_filter_mode(ipv4_mc_group* g)
{
    // One exclude filter is enough to put the whole group in exclude mode. With both counts at 0
    // the mode stays what it was.
    if (g->exclude_count)
        g->filter_mode = MCAST_EXCLUDE;
    else if (g->include_count)
        g->filter_mode = MCAST_INCLUDE;
    u8 qrv = igmp_robustness(g->in_dev);
    g->change_count = qrv;
    g->in_dev->change_report_count = qrv;
    // The report of the new mode takes the place of pending changes of single sources, so their
    // repeat counts are cleared.
    for (ipv4_mc_source* s = g->sources; s; s = s->next)
        s->change_count = 0;
    igmp_change_event(g->in_dev);
}

// Removes one filter of `mode` naming `address`: 1 when the source moved to the deleted list,
// 0 when it stays or was freed, -ESRCH when no such filter exists.
int ipv4_mc_source_remove(ipv4_mc_group* g, u32 mode, u32 address)
{
    ipv4_mc_source* prev = nullptr;
    ipv4_mc_source* s = g->sources;
    for (; s; prev = s, s = s->next)
        if (s->address == address)
            break;
    // A source known only through filters of the other mode counts as not found, which keeps the
    // decrement below from going under 0.
    if (!s || !mode_count(s, mode))
        return -ESRCH;
    if (--mode_count(s, mode) == 0)
        ipv4_multicast_route_event(g->in_dev);
    if (s->exclude_count || s->include_count)
        return 0;
    if (prev)
        prev->next = s->next;
    else
        g->sources = s->next;
    // Only a source that was included before has anything to withdraw, and only version 3 reports
    // can name sources.
    if (s->was_included && v3_mode(g->in_dev)) {
        s->change_count = igmp_robustness(g->in_dev);
        s->next = g->deleted_sources;
        g->deleted_sources = s;
        return 1;
    }
    kfree_rcu_record(s, &ipv4_mc_source::rcu);
    return 0;
}

// Takes back the delete record of a group joined again before its leave was reported.
void igmpv3_take_delete_record(in_device* in_dev, ipv4_mc_group* g)
{
    ipv4_mc_group* rec = nullptr;
    {
        spin_lock_bh_guard lock(&in_dev->delete_records_lock);
        for (ipv4_mc_group** link = &in_dev->delete_records; *link; link = &(*link)->next) {
            if ((*link)->group == g->group) {
                rec = *link;
                *link = rec->next;
                break;
            }
        }
    }
    if (!rec)
        return;
    // The record was unlinked under the lock, so it can be merged and freed here without holding
    // it.
    mc_group_from_deleted_record(g, rec, igmp_robustness(in_dev));
    // Returns the device reference that igmpv3_add_delete_record took for the record.
    in_device_put(rec->in_dev);
    mc_group_free(rec);
}

// Remembers a group left in version 3 mode until its leave has been reported.
void igmpv3_add_delete_record(in_device* in_dev, ipv4_mc_group* g, gfp_t gfp)
{
    // Allocated and filled before the lock is taken, because `gfp` may allow sleeping and a
    // spinlock does not.
    auto* rec = static_cast<ipv4_mc_group*>(kzalloc(sizeof(ipv4_mc_group), gfp));
    if (!rec)
        return;  // the leave goes unreported
    spin_lock_init(&rec->lock);
    rec->in_dev = in_dev;
    in_device_get(in_dev);
    rec->group = g->group;
    mc_group_to_deleted_record(rec, g, igmp_robustness(in_dev));
    spin_lock_bh_guard lock(&in_dev->delete_records_lock);
    rec->next = in_dev->delete_records;
    in_dev->delete_records = rec;
}

void load_link_filter(ipv4_mc_group* g, bool add)
{
    u8 hw[MAX_ADDR_LEN_DEV];
    net_device* dev = g->in_dev->device;
    // The address is worked out afresh on each call, not stored, so a removal must run while the
    // device still maps the group as it did for the add.
    if (arp_multicast_map(g->group, hw, dev, 0) != 0)
        return;
    if (add)
        (void)dev_mc_add(dev, hw);
    else
        (void)dev_mc_del(dev, hw);
}

void igmp_group_activate(ipv4_mc_group* g)
{
    in_device* in_dev = g->in_dev;
    // `loaded` pairs one add with one removal. ipv4_mc_device_up can activate the all-hosts group
    // twice, once in the join and once in activate_all, and the second pass must not add the
    // address again.
    if (!g->loaded) {
        g->loaded = 1;
        load_link_filter(g, true);
    }
    // Tested after the filter is loaded: a group that is not reported must still be received.
    if (igmp_group_unreported(in_dev, g->group) || in_dev->is_dead)
        return;
    g->unsolicited_left = u8(namespace_of(in_dev)->ipv4.sysctl_igmp_qrv);
    if (!v3_mode(in_dev)) {
        spin_lock_bh_guard lock(&g->lock);
        igmp_group_timer_start(g, 1);
        return;
    }
    // A new group counts as going from include mode with no sources to its present mode, so only
    // exclude mode is a mode change to repeat.
    if (g->filter_mode == MCAST_EXCLUDE)
        g->change_count = igmp_robustness(in_dev);
    igmp_change_event(in_dev);
}

void igmp_group_deactivate(ipv4_mc_group* g, gfp_t gfp)
{
    in_device* in_dev = g->in_dev;
    if (g->loaded) {
        g->loaded = 0;
        load_link_filter(g, false);
    }
    if (igmp_group_unreported(in_dev, g->group))
        return;
    // Read first, because igmp_group_timer_stop clears the flag.
    bool reporter = g->reporter;
    igmp_group_timer_stop(g);
    // A dead device sends nothing, and version 1 has no leave message.
    if (in_dev->is_dead || igmp_v1_mode(in_dev))
        return;
    if (igmp_v2_mode(in_dev)) {
        if (reporter)
            (void)igmp_report_emit(in_dev, g, IGMP_LEAVE_GROUP);
        return;
    }
    // Queued before the change event, so that the record is there when the change report is built.
    igmpv3_add_delete_record(in_dev, g, gfp);
    igmp_change_event(in_dev);
}

void reset_querier_state(in_device* in_dev)
{
    in_dev->query_interval = IGMP_QUERY_INTERVAL;
    in_dev->query_response_interval = IGMP_QUERY_RESPONSE_INTERVAL;
    in_dev->robustness = u8(namespace_of(in_dev)->ipv4.sysctl_igmp_qrv);
}

// Reactivates every group, taking back what a delete record remembers.
void activate_all(in_device* in_dev)
{
    for (ipv4_mc_group* g = in_dev->group_list; g; g = g->next) {
        igmpv3_take_delete_record(in_dev, g);
        igmp_group_activate(g);
    }
}

}  // namespace

bool igmp_v1_mode(const in_device* in_dev)
{
    return forced_version(in_dev, 1) || querier_present(in_dev->v1_querier_until);
}

bool igmp_v2_mode(const in_device* in_dev)
{
    return forced_version(in_dev, 2) || querier_present(in_dev->v2_querier_until);
}

u8 igmp_robustness(const in_device* in_dev)
{
    return in_dev->robustness ? in_dev->robustness : u8(namespace_of(in_dev)->ipv4.sysctl_igmp_qrv);
}

bool igmp_group_unreported(const in_device* in_dev, u32 group)
{
    // Membership of the all-hosts group is implied, so the sysctl below cannot turn its reports
    // on.
    if (group == cpu_to_be32(IGMP_ALL_HOSTS))
        return true;
    return link_local(group) && !namespace_of(in_dev)->ipv4.sysctl_igmp_llm_reports;
}

void igmp_group_timer_stop(ipv4_mc_group* g)
{
    spin_lock_bh_guard lock(&g->lock);
    // A pending timer owns a reference to the group. If del_timer removed it, the handler will not
    // run to drop that reference, so it is dropped here.
    if (del_timer(&g->report_timer))
        atomic_dec(&g->ref_count);  // the list still holds one: never the last
    g->timer_running = 0;
    g->reporter = 0;
    g->unsolicited_left = 0;
}

// The last put returns the device reference and frees the group only after a grace period, since
// an RCU reader may still be on it.
void ipv4_mc_group_put(ipv4_mc_group* g)
{
    if (!atomic_dec_and_test(&g->ref_count))
        return;
    in_device_put(g->in_dev);
    call_rcu(&g->rcu, group_free_rcu);
}

void ipv4_mc_group_join(in_device* in_dev, u32 group, u32 mode, gfp_t gfp)
{
    ASSERT_RTNL();
    // Passing no sources and a delta of 0 adds just one filter of `mode`. If an include-mode group
    // is joined in exclude mode, exclude_count goes from 0 to 1 and the group switches mode.
    if (ipv4_mc_group* g = find_group_rtnl(in_dev, group)) {
        g->users++;
        (void)ipv4_mc_sources_add(in_dev, &group, mode, 0, nullptr, 0);
        return;
    }
    auto* g = static_cast<ipv4_mc_group*>(kzalloc(sizeof(ipv4_mc_group), gfp));
    if (!g)
        return;
    spin_lock_init(&g->lock);
    g->in_dev = in_dev;
    in_device_get(in_dev);
    g->group = group;
    g->users = 1;
    g->filter_mode = mode;
    mode_count(g, mode) = 1;
    // This reference belongs to the device's list and is dropped by __ip_mc_dec_group or
    // ipv4_mc_device_destroy.
    atomic_set(&g->ref_count, 1);
    timer_setup(&g->report_timer, igmp_group_timer_expired, 0);
    in_dev->group_count++;
    g->next = in_dev->group_list;
    rcu_assign_pointer(in_dev->group_list, g);
    if (in_dev->group_hash) {
        group_hash_add(in_dev, g);
    } else if (in_dev->group_count > 3) {
        // The table is built when the fourth group arrives. If the allocation fails, lookups go on
        // using the list and the next new group tries again.
        auto** hash = static_cast<ipv4_mc_group**>(kcalloc(IGMP_GROUP_HASH_BUCKETS, sizeof(ipv4_mc_group*), GFP_KERNEL));
        if (hash) {
            // `g` is already on the list, so this loop hashes it too. The chains are complete
            // before the table is published, so a reader sees either no table or a full one.
            for (ipv4_mc_group* p = in_dev->group_list; p; p = p->next) {
                ipv4_mc_group** bucket = &hash[group_bucket(p->group)];
                p->hash_next = *bucket;
                *bucket = p;
            }
            rcu_assign_pointer(in_dev->group_hash, hash);
        }
    }
    igmpv3_take_delete_record(in_dev, g);
    igmp_group_activate(g);
    if (!in_dev->is_dead)
        ipv4_multicast_route_event(in_dev);
}

void __ip_mc_inc_group(in_device* in_dev, u32 group, u32 mode) { ipv4_mc_group_join(in_dev, group, mode, GFP_KERNEL); }

void ip_mc_inc_group(in_device* in_dev, u32 group) { ipv4_mc_group_join(in_dev, group, MCAST_EXCLUDE, GFP_KERNEL); }

void __ip_mc_dec_group(in_device* in_dev, u32 group, gfp_t gfp)
{
    ASSERT_RTNL();
    for (ipv4_mc_group** link = &in_dev->group_list; *link; link = &(*link)->next) {
        ipv4_mc_group* g = *link;
        if (g->group != group)
            continue;
        // Only `users` falls here; the count that a join added for its mode is given back through
        // ipv4_mc_sources_delete with a delta of 0.
        if (--g->users)
            return;
        group_unhash(in_dev, g);
        rcu_assign_pointer(*link, g->next);
        in_dev->group_count--;
        // Must come before mc_group_clear_sources, because the delete record is filled from the
        // group while it still has its sources.
        igmp_group_deactivate(g, gfp);
        mc_group_clear_sources(g);
        if (!in_dev->is_dead)
            ipv4_multicast_route_event(in_dev);
        ipv4_mc_group_put(g);
        return;
    }
}

// Adds `count` sources in `mode`. A delta of 0 means a whole new filter, which also raises the
// group's count for the mode; otherwise an existing filter is only gaining sources.
int ipv4_mc_sources_add(in_device* in_dev, const u32* group, u32 mode, int count, const u32* sources, int delta)
{
    if (!in_dev)
        return -ENODEV;
    ipv4_mc_group* g = find_group_rtnl(in_dev, *group);
    if (!g)
        return -ESRCH;
    spin_lock_bh_guard lock(&g->lock);
    mc_sources_mark_old(g);
    bool was_exclude = g->filter_mode == MCAST_EXCLUDE;
    if (!delta)
        mode_count(g, mode)++;
    int i = 0;
    for (; i < count; i++) {
        ipv4_mc_source* s = g->sources;
        ipv4_mc_source* last = nullptr;
        for (; s; last = s, s = s->next)
            if (s->address == sources[i])
                break;
        if (!s) {
            // The group's spinlock is held, so the allocation must not sleep.
            s = static_cast<ipv4_mc_source*>(kzalloc(sizeof(ipv4_mc_source), GFP_ATOMIC));
            if (!s)
                break;
            s->address = sources[i];
            if (last)
                last->next = s;
            else
                g->sources = s;
        }
        if (++mode_count(s, mode) == 1)
            ipv4_multicast_route_event(in_dev);
    }
    // An allocation failed, so the call is undone as a whole: if the third source fails, `i` is 2
    // and the first two are removed again.
    if (i < count) {
        if (!delta)
            mode_count(g, mode)--;
        for (int j = 0; j < i; j++)
            (void)ipv4_mc_source_remove(g, mode, sources[j]);
        return -ENOBUFS;
    }
    if (was_exclude != (g->exclude_count > 0))
        switch_filter_mode(g);
    else if (mc_sources_settle(g, g->in_dev->robustness))
        igmp_change_event(in_dev);
    return 0;
}

int ipv4_mc_sources_delete(in_device* in_dev, const u32* group, u32 mode, int count, const u32* sources, int delta)
{
    if (!in_dev)
        return -ENODEV;
    ipv4_mc_group* g = find_group_rtnl(in_dev, *group);
    if (!g)
        return -ESRCH;
    spin_lock_bh_guard lock(&g->lock);
    mc_sources_mark_old(g);
    if (!delta) {
        // Checked before any source is touched, so a filter that was never added changes nothing.
        if (!mode_count(g, mode))
            return -EINVAL;
        mode_count(g, mode)--;
    }
    int err = 0;
    bool moved = false;
    for (int i = 0; i < count; i++) {
        // A source that is not found does not stop the loop; the first error is kept and returned
        // at the end.
        int r = ipv4_mc_source_remove(g, mode, sources[i]);
        if (r == 1)
            moved = true;
        else if (r < 0 && !err)
            err = r;
    }
    // The switch to include mode waits for an include filter to exist. When the last exclude
    // filter goes and include_count is 0, the group stays in exclude mode.
    if (g->filter_mode == MCAST_EXCLUDE && !g->exclude_count && g->include_count)
        switch_filter_mode(g);
    else if (mc_sources_settle(g, g->in_dev->robustness) || moved)
        igmp_change_event(in_dev);
    return err;
}

int ipv4_mc_check_membership(in_device* in_dev, u32 group, u32 source, u8 protocol)
{
    rcu_read_lock();
    ipv4_mc_group* g;
    ipv4_mc_group** hash = rcu_dereference(in_dev->group_hash);
    if (hash) {
        for (g = rcu_dereference(hash[group_bucket(group)]); g; g = rcu_dereference(g->hash_next))
            if (g->group == group)
                break;
    } else {
        for (g = rcu_dereference(in_dev->group_list); g; g = rcu_dereference(g->next))
            if (g->group == group)
                break;
    }
    int wanted = 0;
    if (g) {
        // IGMP messages and packets without a known source are judged by the group alone.
        if (protocol == IPPROTO_IGMP || !source) {
            wanted = 1;
        } else {
            spin_lock_bh_guard lock(&g->lock);
            ipv4_mc_source* s = g->sources;
            for (; s; s = s->next)
                if (s->address == source)
                    break;
            // A listed source is wanted if some filter includes it or some exclude filter does not
            // name it. With 2 exclude filters, a source named by 1 passes and one named by both is
            // dropped, unless an include filter asks for it.
            if (s)
                wanted = s->include_count || s->exclude_count != g->exclude_count;
            else
                wanted = g->exclude_count != 0;
        }
    }
    rcu_read_unlock();
    return wanted;
}

void igmpv3_delete_records_clear(in_device* in_dev)
{
    ipv4_mc_group* rec;
    {
        spin_lock_bh_guard lock(&in_dev->delete_records_lock);
        // Detaches the whole list under the lock, so the records can be freed after it is
        // released.
        rec = in_dev->delete_records;
        in_dev->delete_records = nullptr;
    }
    while (rec) {
        ipv4_mc_group* next = rec->next;
        in_device_put(rec->in_dev);
        mc_group_free(rec);
        rec = next;
    }
    for (ipv4_mc_group* g = rcu_dereference_protected(in_dev->group_list); g; g = rcu_dereference_protected(g->next)) {
        ipv4_mc_source* d;
        {
            spin_lock_bh_guard lock(&g->lock);
            d = g->deleted_sources;
            g->deleted_sources = nullptr;
        }
        mc_source_list_free(d);
    }
}

void ipv4_mc_device_init(in_device* in_dev)
{
    ASSERT_RTNL();
    timer_setup(&in_dev->general_query_timer, igmp_general_query_timer, 0);
    timer_setup(&in_dev->change_report_timer, igmp_change_timer_expired, 0);
    reset_querier_state(in_dev);
}

void ipv4_mc_device_up(in_device* in_dev)
{
    ASSERT_RTNL();
    // Forgets the intervals and robustness used before the device went down.
    reset_querier_state(in_dev);
    ipv4_mc_group_join(in_dev, cpu_to_be32(IGMP_ALL_HOSTS), MCAST_EXCLUDE, GFP_KERNEL);
    activate_all(in_dev);
}

void ipv4_mc_device_down(in_device* in_dev)
{
    ASSERT_RTNL();
    for (ipv4_mc_group* g = in_dev->group_list; g; g = g->next)
        igmp_group_deactivate(g, GFP_KERNEL);
    // Cleared after the loop, because deactivating a group can raise a change event.
    in_dev->change_report_count = 0;
    // A pending timer holds a device reference; it is returned here only if the timer was removed
    // before it ran.
    if (del_timer(&in_dev->change_report_timer))
        in_device_put(in_dev);
    in_dev->general_query_pending = 0;
    if (del_timer(&in_dev->general_query_timer))
        in_device_put(in_dev);
    // The all-hosts group is not reported, so this leave raises no new change event after the
    // timers were stopped.
    __ip_mc_dec_group(in_dev, cpu_to_be32(IGMP_ALL_HOSTS), GFP_KERNEL);
}

// Unloads the groups but keeps them and their users, so that ipv4_mc_device_remap can activate
// them again.
void ipv4_mc_device_unmap(in_device* in_dev)
{
    ASSERT_RTNL();
    for (ipv4_mc_group* g = in_dev->group_list; g; g = g->next)
        igmp_group_deactivate(g, GFP_KERNEL);
}

void ipv4_mc_device_remap(in_device* in_dev)
{
    ASSERT_RTNL();
    activate_all(in_dev);
}

void ipv4_mc_device_destroy(in_device* in_dev)
{
    ASSERT_RTNL();
    ipv4_mc_device_down(in_dev);
    // Comes after the down step, which can itself queue delete records.
    igmpv3_delete_records_clear(in_dev);
    while (ipv4_mc_group* g = in_dev->group_list) {
        rcu_assign_pointer(in_dev->group_list, g->next);
        in_dev->group_count--;
        mc_group_clear_sources(g);
        // Also returns the group's device reference, so the caller needs one of its own for
        // `in_dev` to outlast the loop.
        ipv4_mc_group_put(g);
    }
}

}  // namespace varnu
