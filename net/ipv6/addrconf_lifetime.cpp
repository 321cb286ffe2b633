// Address lifetimes: their arithmetic (seconds to ticks and to route clock units, the two-hour
// rule of router-advertised updates, the lifetimes a temporary address may have, when the
// periodic lifetime check runs next, how long a shared prefix route must live), and the check
// itself, one delayed work item of every namespace on "ipv6_addrconf".
//
// Lifetimes are unsigned seconds with 0xffffffff meaning infinite; times are tick counts
// compared wrap-safe.
#include "addrconf_internal.h"

#include <net/addrconf.h>

#include <net/neighbour.h>
#include <net/rtnetlink.h>
#include <uapi/varnu/if_addr.h>
#include <varnu/jiffies.h>
#include <varnu/list.h>
#include <varnu/math64.h>
#include <varnu/rcupdate.h>
#include <varnu/timer.h>
#include <varnu/workqueue.h>

namespace varnu {

u32 addrconf_lifetime_cap(u32 secs)
{
    if (secs == ADDRCONF_INFINITE)
        return secs;
    return secs > ADDRCONF_MAX_LIFETIME ? ADDRCONF_MAX_LIFETIME : secs;
}

unsigned long addrconf_lifetime_ticks(u32 secs)
{
    return (unsigned long)(addrconf_lifetime_cap(secs)) * HZ;
}

unsigned long addrconf_lifetime_clock(u32 secs)
{
    return (unsigned long)(addrconf_lifetime_cap(secs)) * ADDRCONF_ROUTE_CLOCK_HZ;
}

u32 addrconf_lifetime_remaining(u32 valid, unsigned long updated, unsigned long now)
{
    if (valid == ADDRCONF_INFINITE)
        return valid;
    // Wider than a tick count: a 32-bit long would take a large lifetime for a negative one.
    const s64 elapsed = div_s64(s64(long(now - updated)), HZ);
    const s64 left = s64(valid) - elapsed;
    return left > 0 ? u32(left) : 0;
}

bool addrconf_slaac_valid_update(u32 stored_valid, unsigned long updated, unsigned long now, u32 received,
                                 u32* valid)
{
    const u32 remaining = addrconf_lifetime_remaining(stored_valid, updated, now);
    if (remaining == 0)
        return false;
    // An advertisement may lower the remaining lifetime only down to two hours: a forged one
    // cannot take the address away at once.
    const u32 floor = remaining < ADDRCONF_MIN_VALID_UPDATE ? remaining : ADDRCONF_MIN_VALID_UPDATE;
    *valid = received > floor ? received : floor;
    return true;
}

void addrconf_temp_lifetimes(const temp_lifetime_input& in, u32* valid, u32* preferred)
{
    const u32 age = u32((in.now - in.public_updated) / HZ);
    const u32 max_valid = in.temp_valid_lft + age;
    const u32 max_preferred = in.temp_prefered_lft + age - in.desync;
    *valid = in.public_valid < max_valid ? in.public_valid : max_valid;
    *preferred = in.public_preferred < max_preferred ? in.public_preferred : max_preferred;
}

u32 addrconf_temp_regen_advance(int regen_max_retry, int dad_transmits, unsigned long retrans_ticks)
{
    return u32(div_s64(s64(regen_max_retry) * dad_transmits * s64(retrans_ticks), HZ));
}

u32 addrconf_temp_max_desync(u32 max_desync_factor, u32 temp_prefered_lft, u32 regen_advance)
{
    const u32 limit = temp_prefered_lft - regen_advance;
    return max_desync_factor < limit ? max_desync_factor : limit;
}

unsigned long addrconf_lifetime_check_when(unsigned long start, unsigned long next, unsigned long now)
{
    unsigned long when = next;
    const unsigned long rounded = round_jiffies_up(next);
    // A whole second when that costs little precision, so that the check batches with others.
    if (time_before(rounded, next + ADDRCONF_ROUNDING_TOLERANCE))
        when = rounded;
    if (time_before(when, now + ADDRCONF_MIN_CHECK_DELAY))
        when = now + ADDRCONF_MIN_CHECK_DELAY;
    return when - start;
}

prefix_route_fate addrconf_prefix_route_fate_step(prefix_route_fate fate, unsigned long* expiry, u32 flags,
                                                  u32 valid, unsigned long updated)
{
    if (fate == prefix_route_fate::keep)
        return fate;
    if (flags & (ADDRESS_PERMANENT | ADDRESS_NOPREFIXROUTE))
        return prefix_route_fate::keep;
    // Another address of the prefix that never expires needs the route for ever: an expiry
    // computed from its capped lifetime would take the route away under it.
    if (valid == ADDRCONF_INFINITE)
        return prefix_route_fate::keep;
    const unsigned long until = updated + addrconf_lifetime_ticks(valid);
    if (time_before(*expiry, until))
        *expiry = until;
    return prefix_route_fate::set_expiry;
}

// ---- the check ----

namespace {

delayed_work_item addrconf_lifetime_work;
bool lifetime_work_ready;

bool before(unsigned long a, unsigned long b) { return time_before(a, b); }

void lower(unsigned long* next, unsigned long when)
{
    if (before(when, *next))
        *next = when;
}

enum class lifetime_step { none, remove, announce, regenerate };

// What one address needs at `now`; `next` lowered to its next event.
lifetime_step lifetime_weigh(inet6_ifaddr* ifa, unsigned long now, unsigned long* next)
{
    spin_lock_guard g(&ifa->lock);
    if ((ifa->flags & IFA6_F_PERMANENT) && ifa->preferred_lifetime == ADDRCONF_INFINITE)
        return lifetime_step::none;
    const unsigned long age = (now - ifa->updated + ADDRCONF_AGE_FUZZ) / HZ;
    if (ifa->valid_lifetime != ADDRCONF_INFINITE && age >= ifa->valid_lifetime)
        return lifetime_step::remove;
    if (ifa->preferred_lifetime == ADDRCONF_INFINITE)
        return lifetime_step::none;
    if (age >= ifa->preferred_lifetime) {
        const bool fresh = !(ifa->flags & IFA6_F_DEPRECATED);
        ifa->flags |= IFA6_F_DEPRECATED;
        addrconf_source_state_changed(ifa->owner);
        if (ifa->valid_lifetime != ADDRCONF_INFINITE)
            lower(next, ifa->updated + addrconf_lifetime_ticks(ifa->valid_lifetime));
        return fresh ? lifetime_step::announce : lifetime_step::none;
    }
    if ((ifa->flags & IFA6_F_TEMPORARY) && !(ifa->flags & IFA6_F_TENTATIVE)) {
        const inet6_dev* idev = ifa->owner;
        const unsigned long retrans =
            idev->nd_params ? static_cast<unsigned long>(neigh_var(idev->nd_params, NEIGH_VAR_RETRANS_TIME)) : HZ;
        const u32 advance = addrconf_temp_regen_advance(idev->conf.regen_max_retry, idev->conf.dad_transmits, retrans);
        const u32 regen_at = ifa->preferred_lifetime > advance ? ifa->preferred_lifetime - advance : 0;
        if (age >= regen_at) {
            lower(next, ifa->updated + addrconf_lifetime_ticks(ifa->preferred_lifetime));
            if (ifa->temp_regen_count == 0 && ifa->public_parent) {
                ifa->temp_regen_count = 1;
                return lifetime_step::regenerate;
            }
            return lifetime_step::none;
        }
        lower(next, ifa->updated + addrconf_lifetime_ticks(regen_at));
        return lifetime_step::none;
    }
    lower(next, ifa->updated + addrconf_lifetime_ticks(ifa->preferred_lifetime));
    return lifetime_step::none;
}

// One pass over a bucket: the first address that needs an action, referenced, or null.
inet6_ifaddr* bucket_scan(unsigned bucket, unsigned long now, unsigned long* next, lifetime_step* step)
{
    rcu_read_lock();
    for (inet6_ifaddr* ifa : hlist_entries_rcu(&addrconf_hash[bucket], &inet6_ifaddr::hash_link)) {
        const lifetime_step s = lifetime_weigh(ifa, now, next);
        if (s == lifetime_step::none)
            continue;
        inet6_ifaddr_hold_ref(ifa);
        rcu_read_unlock();
        *step = s;
        return ifa;
    }
    rcu_read_unlock();
    return nullptr;
}

void lifetime_act(inet6_ifaddr* ifa, lifetime_step step)
{
    switch (step) {
    case lifetime_step::remove:
        inet6_ifaddr_delete(ifa);  // takes our reference
        return;
    case lifetime_step::announce:
        inet6_ifaddr_announce(0, ifa);
        break;
    case lifetime_step::regenerate: {
        inet6_ifaddr* parent;
        {
            spin_lock_guard g(&ifa->lock);
            parent = ifa->public_parent;
            if (parent)
                inet6_ifaddr_hold_ref(parent);
        }
        if (parent) {
            {
                spin_lock_guard g(&parent->lock);
                parent->temp_regen_count = 0;
            }
            (void)ipv6_create_tempaddr(parent, ifa, true);
            inet6_ifaddr_drop_ref(parent);
        }
        break;
    }
    case lifetime_step::none:
        break;
    }
    inet6_ifaddr_drop_ref(ifa);
}

void lifetime_work(work_item*)
{
    rtnl_lock();
    addrconf_lifetime_check();
    rtnl_unlock();
}

}  // namespace

void addrconf_lifetime_check()
{
    ASSERT_RTNL();
    if (!lifetime_work_ready)
        return;
    const unsigned long start = jiffies;
    unsigned long next = round_jiffies_up(start + ADDRCONF_CHECK_INTERVAL);
    cancel_delayed_work(&addrconf_lifetime_work);
    for (unsigned bucket = 0; bucket < IN6_ADDR_HSIZE; bucket++) {
        lifetime_step step = lifetime_step::none;
        // After every change the bucket is walked again from its start.
        while (inet6_ifaddr* ifa = bucket_scan(bucket, start, &next, &step))
            lifetime_act(ifa, step);
    }
    const unsigned long delay = addrconf_lifetime_check_when(start, next, jiffies);
    (void)mod_delayed_work(addrconf_wq, &addrconf_lifetime_work, delay);
}

void addrconf_lifetime_check_soon()
{
    if (lifetime_work_ready)
        (void)mod_delayed_work(addrconf_wq, &addrconf_lifetime_work, 0);
}

int addrconf_lifetime_start_up()
{
    INIT_DELAYED_WORK(&addrconf_lifetime_work, lifetime_work);
    lifetime_work_ready = true;
    addrconf_lifetime_check_soon();
    return 0;
}

void addrconf_lifetime_shut_down()
{
    lifetime_work_ready = false;
    (void)cancel_delayed_work_sync(&addrconf_lifetime_work);
}

}  // namespace varnu
