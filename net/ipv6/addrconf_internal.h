// What the address-configuration files share: the interface-identifier generators and the
// router-solicitation backoff (net/ipv6/addrconf_iid.cpp), a route's expiry
// (net/ipv6/addrconf_events.cpp), and the lifetime arithmetic (net/ipv6/addrconf_lifetime.cpp).
#pragma once

#include <varnu/netdevice.h>
#include <varnu/types.h>

namespace varnu {

// ---- interface identifiers (8 bytes, written to `eui`) ----
// From the device's hardware address by device type; 0, or -1 when the type or address does
// not give one.
int addrconf_iid_from_hwaddr(u8* eui, const net_device* dev);
// From a tunnel's 4-byte IPv4 address; -1 for 0.0.0.0.
int addrconf_iid_from_ipv4(u8* eui, const u8* v4);
// The identifiers a stable generator must not hand out (all zero, the reserved anycast ranges).
bool addrconf_iid_reserved(const u8* iid);
// The keyed hash of one stable-privacy attempt: secret, 8-byte prefix, the device's permanent
// address and the attempt counter.
void addrconf_stable_digest(u8* iid, const u8* secret, const u8* prefix, const net_device* dev, u8 dad_count);
// Attempts from `dad_count` on until one is not reserved; -1 once the counter passes
// `idgen_retries`.
int addrconf_stable_iid_pick(u8* iid, const u8* secret, const u8* prefix, const net_device* dev, u8 dad_count,
                             int idgen_retries);
// A random identifier for temporary addresses: local bit clear, none of the reserved ranges.
void addrconf_random_iid_draw(u8* iid);
bool addrconf_random_iid_unusable(const u8* iid);

// ---- router-solicitation backoff (ticks) ----
// value × r / 1000000 with r uniform in [lo, hi], in 64 bits.
u32 addrconf_rs_scale(u32 value, u32 lo, u32 hi);
u32 addrconf_rs_backoff_first(u32 irt);
u32 addrconf_rs_backoff_next(u32 rt, s32 mrt);

// ---- source choice ----
struct inet6_dev;
// An address was added or removed, or its flags or its device's settings changed: what the
// source choice of an output lookup answers may differ (the namespace's routing generation
// moves on).
void addrconf_source_state_changed(const inet6_dev* idev);

// ---- route expiry ----
struct fib6_info;
// A route that expires at tick `when`, or (`expires` false) never.
void addrconf_route_expiry_set(net_namespace* n, fib6_info* rt, bool expires, unsigned long when);

// ---- lifetimes ----
constexpr u32 ADDRCONF_INFINITE = 0xffffffff;
// The largest finite lifetime in seconds: its value in ticks still fits in 31 bits.
constexpr u32 ADDRCONF_MAX_LIFETIME = 8589934;
// Route expiries travel in clock units of 100 per second.
constexpr u32 ADDRCONF_ROUTE_CLOCK_HZ = 100;
// What an advertisement may lower a remaining valid lifetime to (seconds).
constexpr u32 ADDRCONF_MIN_VALID_UPDATE = 7200;
// The lifetime check: its period, the age fuzz, how far a rounding to a whole second may move
// it, and the least delay between two runs (ticks).
constexpr unsigned long ADDRCONF_CHECK_INTERVAL = 30000;
constexpr unsigned long ADDRCONF_AGE_FUZZ = 5;
constexpr unsigned long ADDRCONF_ROUNDING_TOLERANCE = 62;
constexpr unsigned long ADDRCONF_MIN_CHECK_DELAY = 250;

// Finite lifetimes capped at ADDRCONF_MAX_LIFETIME; infinite stays infinite.
u32 addrconf_lifetime_cap(u32 secs);
// A finite lifetime in ticks and in route clock units (the caller keeps infinite apart).
unsigned long addrconf_lifetime_ticks(u32 secs);
unsigned long addrconf_lifetime_clock(u32 secs);
// Whole seconds left of `valid` counted from `updated`; 0 when none is left.
u32 addrconf_lifetime_remaining(u32 valid, unsigned long updated, unsigned long now);
// The valid lifetime an advertisement leaves a SLAAC address with (the two-hour rule); false
// when the address has nothing left and keeps what it has.
bool addrconf_slaac_valid_update(u32 stored_valid, unsigned long updated, unsigned long now, u32 received,
                                 u32* valid);

struct temp_lifetime_input {
    unsigned long now;
    unsigned long public_updated;
    u32 public_valid;
    u32 public_preferred;
    u32 temp_valid_lft;
    u32 temp_prefered_lft;
    u32 desync;
};
// The lifetimes of a new temporary address: its public address's, bounded by the temporary
// limits counted from the public address's last update.
void addrconf_temp_lifetimes(const temp_lifetime_input& in, u32* valid, u32* preferred);
// How many seconds before its preferred lifetime ends a temporary address is replaced.
u32 addrconf_temp_regen_advance(int regen_max_retry, int dad_transmits, unsigned long retrans_ticks);
// The bound of the desynchronisation value.
u32 addrconf_temp_max_desync(u32 max_desync_factor, u32 temp_prefered_lft, u32 regen_advance);
// The delay (from `start`) after which the lifetime check runs again when the earliest event
// it found is at `next`.
unsigned long addrconf_lifetime_check_when(unsigned long start, unsigned long next, unsigned long now);


}  // namespace varnu
