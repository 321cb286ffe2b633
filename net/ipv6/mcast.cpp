// The multicast groups of an IPv6 device: every local join (the stack's own all-nodes,
// solicited-node and all-routers groups, sockets) counted per group, the merged source filter
// of each group, the device's link-layer multicast list, the deleted-group records that keep
// a left group until its leave has been reported in version 2 mode, and the device's MLD life
// cycle.
//
// Lock order: RTNL, then the device's `mc_lock` (the group list), then a group's lock or the
// deleted-group lock `mc_tomb_lock`; all with bottom halves off, as the timers and the receive
// path take the same locks in softirq context.
#include <net/mld.h>

#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/mc_filter.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/lock_guard.h>
#include <varnu/netdevice.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

int sysctl_mld_max_msf = MLD_MAX_MSF_DEFAULT;
int sysctl_mld_qrv = MLD_QRV_DEFAULT;

namespace {

net_namespace* namespace_of(const inet6_dev* idev) { return netdev_namespace(idev->net_dev); }

// A group that no report ever names: ff02::1 and the interface-local and reserved scopes.
bool never_reported(const in6_addr* group)
{
    return ipv6_addr_is_ll_all_nodes(group) || ipv6_addr_mc_scope(group) <= 1;
}

ipv6_mc_group* find_group(inet6_dev* idev, const in6_addr* group)
{
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next)
        if (ipv6_addr_equal(&g->address, group))
            return g;
    return nullptr;
}

void load_link_filter(ipv6_mc_group* g, bool add)
{
    u8 hw[MAX_ADDR_LEN_DEV];
    net_device* dev = g->idev->net_dev;
    if (ndisc_mc_map(&g->address, hw, dev, 0) != 0)
        return;
    if (add)
        (void)dev_mc_add(dev, hw);
    else
        (void)dev_mc_del(dev, hw);
}

// Remembers a group left in version 2 mode until its leave has been reported.
void mld_tomb_add(inet6_dev* idev, ipv6_mc_group* g)
{
    auto* rec = static_cast<ipv6_mc_group*>(kzalloc(sizeof(ipv6_mc_group), GFP_ATOMIC));
    if (!rec)
        return;  // the leave goes unreported
    spin_lock_init(&rec->lock);
    rec->idev = idev;
    inet6_dev_hold_ref(idev);
    rec->address = g->address;
    mc_group_to_deleted_record(rec, g, mld_robustness(idev));
    spin_lock_bh_guard lock(&idev->mc_tomb_lock);
    rec->next = idev->mc_tomb;
    idev->mc_tomb = rec;
}

// Takes back the deleted-group record of a group joined again before its leave was reported.
void mld_tomb_take(inet6_dev* idev, ipv6_mc_group* g)
{
    ipv6_mc_group* rec = nullptr;
    {
        spin_lock_bh_guard lock(&idev->mc_tomb_lock);
        for (ipv6_mc_group** link = &idev->mc_tomb; *link; link = &(*link)->next) {
            if (ipv6_addr_equal(&(*link)->address, &g->address)) {
                rec = *link;
                *link = rec->next;
                break;
            }
        }
    }
    if (!rec)
        return;
    mc_group_from_deleted_record(g, rec, mld_robustness(idev));
    inet6_dev_drop_ref(rec->idev);
    mc_group_free(rec);
}

void mld_group_activate(ipv6_mc_group* g)
{
    inet6_dev* idev = g->idev;
    if (ipv6_addr_mc_scope(&g->address) <= 1)
        return;
    if (!(g->flags & MLD_GROUP_LOADED)) {
        g->flags |= MLD_GROUP_LOADED;
        load_link_filter(g, true);
    }
    if (!(idev->net_dev->flags & IFACE_UP) || (g->flags & MLD_GROUP_NEVER_REPORT))
        return;
    if (mld_v1_compat_active(idev)) {
        mld_v1_announce(g);
        return;
    }
    if (g->filter_mode == MCAST_EXCLUDE) {
        spin_lock_bh_guard lock(&g->lock);
        g->change_count = mld_robustness(idev);
    }
    mld_change_event(idev);
}

void mld_group_timer_stop(ipv6_mc_group* g)
{
    spin_lock_bh_guard lock(&g->lock);
    if (del_timer(&g->report_timer))
        atomic_dec(&g->refcnt);  // the list still holds one: never the last
    g->flags &= ~(MLD_GROUP_TIMER_RUNNING | MLD_GROUP_LAST_REPORTER);
}

void mld_group_deactivate(ipv6_mc_group* g)
{
    inet6_dev* idev = g->idev;
    if (ipv6_addr_mc_scope(&g->address) <= 1)
        return;
    if (g->flags & MLD_GROUP_LOADED) {
        g->flags &= ~MLD_GROUP_LOADED;
        load_link_filter(g, false);
    }
    if (g->flags & MLD_GROUP_NEVER_REPORT)
        return;
    if (!idev->dead) {
        if (mld_v1_compat_active(idev)) {
            if (g->flags & MLD_GROUP_LAST_REPORTER)
                mld_v1_xmit(idev, &g->address, ICMPV6_MGM_REDUCTION);
        } else {
            mld_tomb_add(idev, g);
            mld_change_event(idev);
        }
    }
    mld_group_timer_stop(g);
}

// One filter of `mode` naming `address` removed: 1 when the source moved to the deleted list
// (its leave is to be reported), 0 when it stays or was freed, -ESRCH without such a filter.
int mld_source_del_one(ipv6_mc_group* g, u32 mode, const in6_addr* address)
{
    ipv6_mc_source* prev = nullptr;
    ipv6_mc_source* s = g->sources;
    for (; s; prev = s, s = s->next)
        if (ipv6_addr_equal(&s->address, address))
            break;
    if (!s || !mode_count(s, mode))
        return -ESRCH;
    mode_count(s, mode)--;
    if (s->exclude_count || s->include_count)
        return 0;
    if (prev)
        prev->next = s->next;
    else
        g->sources = s->next;
    if (s->was_included && !(g->flags & MLD_GROUP_NEVER_REPORT) && !mld_v1_compat_active(g->idev)) {
        s->change_count = mld_robustness(g->idev);
        s->next = g->deleted_sources;
        g->deleted_sources = s;
        return 1;
    }
    kfree(s);
    return 0;
}

// The filter mode follows the counts; the change goes out robustness-many times.
void switch_filter_mode(ipv6_mc_group* g)
{
    if (g->exclude_count)
        g->filter_mode = MCAST_EXCLUDE;
    else if (g->include_count)
        g->filter_mode = MCAST_INCLUDE;
    u8 qrv = mld_robustness(g->idev);
    g->change_count = qrv;
    g->idev->mc_ifc_count = qrv;
    for (ipv6_mc_source* s = g->sources; s; s = s->next)
        s->change_count = 0;
}

// After a change of the counts within one filter mode: which sources now start or stop being
// reported, each with robustness-many change records; the number of changes.
int mld_sources_settle(ipv6_mc_group* g) { return mc_sources_settle(g, mld_robustness(g->idev)); }

ipv6_mc_group* group_alloc(inet6_dev* idev, const in6_addr* group, u32 mode)
{
    auto* g = static_cast<ipv6_mc_group*>(kzalloc(sizeof(ipv6_mc_group), GFP_ATOMIC));
    if (!g)
        return nullptr;
    spin_lock_init(&g->lock);
    g->address = *group;
    g->idev = idev;
    g->users = 1;
    g->filter_mode = s32(mode);
    mode_count(g, mode) = 1;
    atomic_set(&g->refcnt, 1);
    timer_setup(&g->report_timer, mld_group_timer_fired, 0);
    g->created = g->updated = jiffies;
    if (never_reported(group))
        g->flags |= MLD_GROUP_NEVER_REPORT;
    return g;
}

void device_timers_stop(inet6_dev* idev)
{
    idev->mc_ifc_count = 0;
    if (del_timer(&idev->mc_ifc_timer))
        inet6_dev_drop_ref(idev);
    idev->mc_gq_running = 0;
    if (del_timer(&idev->mc_gq_timer))
        inet6_dev_drop_ref(idev);
    if (del_timer(&idev->mc_dad_timer))
        inet6_dev_drop_ref(idev);
}

}  // namespace

// Sends a version 1 report now and keeps the group's report timer running for the repeat.
void mld_v1_announce(ipv6_mc_group* g)
{
    mld_v1_xmit(g->idev, &g->address, ICMPV6_MGM_REPORT);
    spin_lock_bh_guard lock(&g->lock);
    unsigned long delay = get_random_u32() % mld_unsolicited_interval(g->idev);
    if (timer_pending(&g->report_timer)) {
        // The pending repeat keeps its time.
    } else {
        atomic_inc(&g->refcnt);
        mod_timer(&g->report_timer, jiffies + delay);
    }
    g->flags |= MLD_GROUP_TIMER_RUNNING | MLD_GROUP_LAST_REPORTER;
}

// ---- the version in use and the device's values ----

bool mld_v1_compat_active(const inet6_dev* idev)
{
    const ipv6_dev_settings* all = namespace_of(idev)->ipv6.conf_all;
    int forced = all && all->force_mld_version ? all->force_mld_version : idev->conf.force_mld_version;
    if (forced == 1)
        return true;
    if (forced == 2)
        return false;
    return idev->mc_v1_seen && time_before(jiffies, idev->mc_v1_seen);
}

unsigned long mld_unsolicited_interval(const inet6_dev* idev)
{
    long iv = mld_v1_compat_active(idev) ? idev->conf.mldv1_unsolicited_report_interval
                                         : idev->conf.mldv2_unsolicited_report_interval;
    return iv > 0 ? static_cast<unsigned long>(iv) : 1;
}

u8 mld_robustness(const inet6_dev* idev) { return idev->mc_qrv; }

void mld_group_put(ipv6_mc_group* g)
{
    if (atomic_dec_and_test(&g->refcnt))
        mc_group_free(g);
}

// ---- joins and leaves ----

int ipv6_dev_mc_join(net_device* dev, const in6_addr* group, u32 mode)
{
    ASSERT_RTNL();
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -EINVAL;
    spin_lock_bh_guard lock(&idev->mc_lock);
    if (idev->dead)
        return -ENODEV;
    if (ipv6_mc_group* g = find_group(idev, group)) {
        g->users++;
        lock.unlock();
        (void)mld_group_add_sources(idev, group, mode, 0, nullptr, 0);
        return 0;
    }
    ipv6_mc_group* g = group_alloc(idev, group, mode);
    if (!g)
        return -ENOMEM;
    g->next = idev->mc_list;
    idev->mc_list = g;
    atomic_inc(&g->refcnt);
    lock.unlock();
    mld_tomb_take(idev, g);
    mld_group_activate(g);
    mld_group_put(g);
    return 0;
}

int ipv6_dev_mc_inc(net_device* dev, const in6_addr* group) { return ipv6_dev_mc_join(dev, group, MCAST_EXCLUDE); }

int ipv6_dev_mc_leave(inet6_dev* idev, const in6_addr* group)
{
    ASSERT_RTNL();
    ipv6_mc_group* g = nullptr;
    {
        spin_lock_bh_guard lock(&idev->mc_lock);
        for (ipv6_mc_group** link = &idev->mc_list; *link; link = &(*link)->next) {
            if (ipv6_addr_equal(&(*link)->address, group)) {
                g = *link;
                if (--g->users > 0)
                    return 0;
                *link = g->next;
                break;
            }
        }
    }
    if (!g)
        return -ENOENT;
    mld_group_deactivate(g);
    mc_group_clear_sources(g);
    mld_group_put(g);
    return 0;
}

int ipv6_dev_mc_dec(net_device* dev, const in6_addr* group)
{
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return -ENODEV;
    return ipv6_dev_mc_leave(idev, group);
}

bool ipv6_dev_mc_check_member(net_device* dev, const in6_addr* group, const in6_addr* source)
{
    inet6_dev* idev = in6_dev_of(dev);
    if (!idev)
        return false;
    spin_lock_bh_guard lock(&idev->mc_lock);
    ipv6_mc_group* g = find_group(idev, group);
    if (!g)
        return false;
    if (!source || ipv6_addr_any(source))
        return true;
    spin_lock_bh_guard glock(&g->lock);
    for (const ipv6_mc_source* s = g->sources; s; s = s->next)
        if (ipv6_addr_equal(&s->address, source))
            return s->include_count || s->exclude_count != g->exclude_count;
    return g->exclude_count != 0;
}

// ---- the device side of source filters ----

int mld_group_add_sources(inet6_dev* idev, const in6_addr* group, u32 mode, int count, const in6_addr* sources,
                          int delta)
{
    if (!idev)
        return -ENODEV;
    spin_lock_bh_guard list(&idev->mc_lock);
    ipv6_mc_group* g = find_group(idev, group);
    if (!g)
        return -ESRCH;
    bool changed = false;
    {
        spin_lock_bh_guard lock(&g->lock);
        mc_sources_mark_old(g);
        bool had_exclude = g->exclude_count != 0;
        if (!delta)
            mode_count(g, mode)++;
        int i = 0;
        for (; i < count; i++) {
            ipv6_mc_source* s = g->sources;
            ipv6_mc_source* last = nullptr;
            for (; s; last = s, s = s->next)
                if (ipv6_addr_equal(&s->address, &sources[i]))
                    break;
            if (!s) {
                s = static_cast<ipv6_mc_source*>(kzalloc(sizeof(ipv6_mc_source), GFP_ATOMIC));
                if (!s)
                    break;
                s->address = sources[i];
                if (last)
                    last->next = s;
                else
                    g->sources = s;
            }
            mode_count(s, mode)++;
        }
        if (i < count) {
            // Out of memory: undo this call's counts (fresh sources with no count go too).
            if (!delta)
                mode_count(g, mode)--;
            for (int j = 0; j < i; j++)
                (void)mld_source_del_one(g, mode, &sources[j]);
            return -ENOBUFS;
        }
        if (had_exclude != (g->exclude_count != 0)) {
            switch_filter_mode(g);
            changed = true;
        } else if (mld_sources_settle(g)) {
            changed = true;
        }
    }
    list.unlock();
    if (changed)
        mld_change_event(idev);
    return 0;
}

int mld_group_del_sources(inet6_dev* idev, const in6_addr* group, u32 mode, int count, const in6_addr* sources,
                          int delta)
{
    if (!idev)
        return -ENODEV;
    spin_lock_bh_guard list(&idev->mc_lock);
    ipv6_mc_group* g = find_group(idev, group);
    if (!g)
        return -ESRCH;
    int err = 0;
    bool changed = false;
    {
        spin_lock_bh_guard lock(&g->lock);
        mc_sources_mark_old(g);
        if (!delta) {
            if (!mode_count(g, mode))
                return -EINVAL;
            mode_count(g, mode)--;
        }
        int moved = 0;
        for (int i = 0; i < count; i++) {
            int r = mld_source_del_one(g, mode, &sources[i]);
            if (r < 0) {
                err = r;
                break;
            }
            moved += r;
        }
        if (g->filter_mode == MCAST_EXCLUDE && !g->exclude_count && g->include_count) {
            switch_filter_mode(g);
            changed = true;
        } else if (mld_sources_settle(g) || moved) {
            changed = true;
        }
    }
    list.unlock();
    if (changed)
        mld_change_event(idev);
    return err;
}

// ---- the device's life cycle ----

void mld_tomb_clear(inet6_dev* idev)
{
    ipv6_mc_group* tomb;
    {
        spin_lock_bh_guard lock(&idev->mc_tomb_lock);
        tomb = idev->mc_tomb;
        idev->mc_tomb = nullptr;
    }
    while (tomb) {
        ipv6_mc_group* next = tomb->next;
        inet6_dev_drop_ref(tomb->idev);
        mc_group_free(tomb);
        tomb = next;
    }
    spin_lock_bh_guard lock(&idev->mc_lock);
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
        spin_lock_bh_guard glock(&g->lock);
        mc_source_list_free(g->deleted_sources);
        g->deleted_sources = nullptr;
    }
}

void mld_dev_reset(inet6_dev* idev)
{
    idev->mc_qrv = u8(sysctl_mld_qrv);
    idev->mc_qi = MLD_QUERY_INTERVAL;
    idev->mc_qri = MLD_QUERY_RESPONSE_INTERVAL;
    idev->mc_v1_seen = 0;
    idev->mc_maxdelay = mld_unsolicited_interval(idev);
}

void mld_dev_init(inet6_dev* idev)
{
    spin_lock_init(&idev->mc_lock);
    spin_lock_init(&idev->mc_tomb_lock);
    idev->mc_gq_running = 0;
    idev->mc_tomb = nullptr;
    idev->mc_ifc_count = 0;
    timer_setup(&idev->mc_gq_timer, mld_general_query_timer_fired, 0);
    timer_setup(&idev->mc_ifc_timer, mld_change_timer_fired, 0);
    timer_setup(&idev->mc_dad_timer, mld_dad_timer_fired, 0);
    mld_dev_reset(idev);
}

void mld_dev_up(inet6_dev* idev)
{
    mld_dev_reset(idev);
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next) {
        mld_tomb_take(idev, g);
        mld_group_activate(g);
    }
}

void mld_dev_remap(inet6_dev* idev) { mld_dev_up(idev); }

void mld_dev_unmap(inet6_dev* idev)
{
    for (ipv6_mc_group* g = idev->mc_list; g; g = g->next)
        mld_group_deactivate(g);
}

void mld_dev_down(inet6_dev* idev)
{
    mld_dev_unmap(idev);
    device_timers_stop(idev);
}

void mld_dev_destroy(inet6_dev* idev)
{
    mld_dev_down(idev);
    mld_tomb_clear(idev);
    (void)ipv6_dev_mc_leave(idev, &in6addr_linklocal_allnodes);
    if (idev->conf.forwarding)
        (void)ipv6_dev_mc_leave(idev, &in6addr_linklocal_allrouters);
    // A leave of a state not yet marked dead records it and arms the change timer again;
    // neither may keep the state alive past its destruction.
    device_timers_stop(idev);
    mld_tomb_clear(idev);
    for (;;) {
        ipv6_mc_group* g;
        {
            spin_lock_bh_guard lock(&idev->mc_lock);
            g = idev->mc_list;
            if (!g)
                break;
            idev->mc_list = g->next;
        }
        mld_group_timer_stop(g);
        mc_group_clear_sources(g);
        mld_group_put(g);
    }
}

}  // namespace varnu
