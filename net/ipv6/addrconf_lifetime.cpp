// The arithmetic of address lifetimes: seconds to ticks and to route clock units, the
// two-hour rule of router-advertised updates, the lifetimes a temporary address may have, when
// the periodic lifetime check runs next, and how long a shared prefix route must live.
//
// Lifetimes are unsigned seconds with 0xffffffff meaning infinite; times are tick counts
// compared wrap-safe.
#include "addrconf_internal.h"

#include <net/addrconf.h>

#include <uapi/varnu/if_addr.h>
#include <varnu/jiffies.h>
#include <varnu/math64.h>
#include <varnu/timer.h>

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

}  // namespace varnu
