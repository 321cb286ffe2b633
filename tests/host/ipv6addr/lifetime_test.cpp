// Address lifetimes: capping and conversion, the two-hour rule of advertised updates, the
// lifetimes of temporary addresses, when the periodic check runs next, and the fate of a prefix
// route shared by several addresses.
#include <gtest/gtest.h>

#include "../../../net/ipv6/addrconf_internal.h"

#include <net/addrconf.h>
#include <uapi/varnu/if_addr.h>
#include <varnu/jiffies.h>

using namespace varnu;

namespace {

constexpr u32 INF = ADDRCONF_INFINITE;

TEST(AddressLifetime, CapAndConversion)
{
    EXPECT_EQ(addrconf_lifetime_cap(INF), INF);
    EXPECT_EQ(addrconf_lifetime_cap(8589934), 8589934u);
    EXPECT_EQ(addrconf_lifetime_cap(8589935), 8589934u);
    EXPECT_EQ(addrconf_lifetime_cap(0xfffffffe), 8589934u);
    EXPECT_EQ(addrconf_lifetime_ticks(100), 25000ul);
    EXPECT_EQ(addrconf_lifetime_clock(100), 10000ul);
    // The capped value in ticks still fits in 31 bits.
    EXPECT_LE(addrconf_lifetime_ticks(0xfffffffe), 0x7ffffffful);
}

TEST(AddressLifetime, AdvertisedValidLifetimeFollowsTheTwoHourRule)
{
    const unsigned long t0 = 1000000;
    const struct {
        const char* name;
        u32 stored;
        unsigned long elapsed;  // ticks since the last update
        u32 received;
        bool updates;
        u32 valid;
    } cases[] = {
        {"one hour left, 60 received: keeps the hour", 7200, 3600 * HZ, 60, true, 3600},
        {"three hours left, 60 received: two hours", 3 * 3600 + 100, 100 * HZ, 60, true, 7200},
        {"a longer lifetime is taken as it is", 600, 0, 86400, true, 86400},
        {"infinite received", 600, 0, INF, true, INF},
        {"an infinite address lowered to two hours", INF, 10 * HZ, 60, true, 7200},
        {"nothing left: no update", 100, 100 * HZ, 86400, false, 0},
        {"past its end: no update", 100, 500 * HZ, 86400, false, 0},
        {"a large finite lifetime is not negative", 0xfffffff0, 0, 60, true, 7200},
    };
    for (const auto& c : cases) {
        u32 valid = 0;
        EXPECT_EQ(addrconf_slaac_valid_update(c.stored, t0, t0 + c.elapsed, c.received, &valid), c.updates) << c.name;
        if (c.updates)
            EXPECT_EQ(valid, c.valid) << c.name;
    }
    // Wrap-safe: the tick counter passed zero since the update.
    u32 valid = 0;
    EXPECT_TRUE(addrconf_slaac_valid_update(7200, 0ul - 100 * HZ, 100 * HZ, 60, &valid));
    EXPECT_EQ(valid, 7000u);
}

TEST(AddressLifetime, TemporaryLifetimesAreBoundedByBoth)
{
    temp_lifetime_input in{};
    in.now = 5000 + 100 * HZ;
    in.public_updated = 5000;  // the public address was updated 100 s ago
    in.public_valid = 2592000;
    in.public_preferred = 604800;
    in.temp_valid_lft = 604800;
    in.temp_prefered_lft = 86400;
    in.desync = 300;
    u32 valid, preferred;
    addrconf_temp_lifetimes(in, &valid, &preferred);
    EXPECT_EQ(valid, 604800u + 100);
    EXPECT_EQ(preferred, 86400u + 100 - 300);
    // A short-lived public address bounds the temporary one.
    in.public_valid = 1800;
    in.public_preferred = 600;
    addrconf_temp_lifetimes(in, &valid, &preferred);
    EXPECT_EQ(valid, 1800u);
    EXPECT_EQ(preferred, 600u);

    EXPECT_EQ(addrconf_temp_regen_advance(3, 1, HZ), 3u);
    EXPECT_EQ(addrconf_temp_regen_advance(5, 2, 2 * HZ), 20u);
    EXPECT_EQ(addrconf_temp_max_desync(600, 86400, 3), 600u);
    EXPECT_EQ(addrconf_temp_max_desync(600, 303, 3), 300u);
}

TEST(AddressLifetime, CheckIsRescheduledOnAWholeSecondButNeverWithinOne)
{
    // Rounding leaves times already past alone: the case runs in the clock's future.
    const unsigned long second = (jiffies / HZ + 100) * HZ;
    const unsigned long now = second + 7;
    // Rounding up to the next second moves the run by less than the tolerance: taken.
    EXPECT_EQ(now + addrconf_lifetime_check_when(now, second + 100 * HZ + 200, now), second + 101ul * HZ);
    // Rounding would move it too far: the exact time is kept.
    EXPECT_EQ(now + addrconf_lifetime_check_when(now, second + 100 * HZ + 100, now), second + 100ul * HZ + 100);
    // Due at once: not before one second from now.
    EXPECT_EQ(addrconf_lifetime_check_when(now, now - 50, now), ADDRCONF_MIN_CHECK_DELAY);
    // The delay counts from the start of the check, which may lie before `now`.
    EXPECT_EQ(addrconf_lifetime_check_when(now - 3, now, now), ADDRCONF_MIN_CHECK_DELAY + 3);
}

// The route of a prefix shared by several addresses: `now` is when the deleted address goes.
struct other_address {
    u32 flags;
    u32 valid;
    unsigned long updated;
};

prefix_route_fate weigh(std::initializer_list<other_address> others, unsigned long now, unsigned long* expiry)
{
    prefix_route_fate fate = prefix_route_fate::remove;
    *expiry = now;
    for (const other_address& o : others)
        fate = addrconf_prefix_route_fate_step(fate, expiry, o.flags, o.valid, o.updated);
    return fate;
}

TEST(PrefixRouteFate, SharedPrefixKeepsOrExpiresTheRoute)
{
    const unsigned long now = 50000;
    unsigned long expiry;
    EXPECT_EQ(weigh({}, now, &expiry), prefix_route_fate::remove);
    EXPECT_EQ(weigh({{ADDRESS_PERMANENT, INF, 0}}, now, &expiry), prefix_route_fate::keep);
    EXPECT_EQ(weigh({{ADDRESS_NOPREFIXROUTE, 600, now}}, now, &expiry), prefix_route_fate::keep);

    // The latest end of the remaining advertised addresses.
    EXPECT_EQ(weigh({{0, 600, now - 100 * HZ}, {0, 900, now}, {0, 60, now}}, now, &expiry),
              prefix_route_fate::set_expiry);
    EXPECT_EQ(expiry, now + 900ul * HZ);
    // A permanent one anywhere in the list keeps the route.
    EXPECT_EQ(weigh({{0, 600, now}, {ADDRESS_PERMANENT, INF, 0}}, now, &expiry), prefix_route_fate::keep);
    // An expired one does not move the expiry before now.
    EXPECT_EQ(weigh({{0, 10, now - 100 * HZ}}, now, &expiry), prefix_route_fate::set_expiry);
    EXPECT_EQ(expiry, now);
}

// An advertised address with an infinite valid lifetime needs its prefix route for ever: the
// route must not get an expiry from it (the capped lifetime would end it after 99 days).
TEST(PrefixRouteFate, InfiniteValidLifetimeNeverGivesAnExpiry)
{
    const unsigned long now = 50000;
    unsigned long expiry;
    EXPECT_EQ(weigh({{0, INF, now}}, now, &expiry), prefix_route_fate::keep);
    EXPECT_EQ(weigh({{0, 600, now}, {0, INF, now}}, now, &expiry), prefix_route_fate::keep);
    EXPECT_EQ(weigh({{0, INF, now}, {0, 600, now}}, now, &expiry), prefix_route_fate::keep);
}

}  // namespace
