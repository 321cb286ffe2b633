// What the address-configuration files share: the interface-identifier generators and the
// router-solicitation backoff (net/ipv6/addrconf_iid.cpp), and the lifetime arithmetic.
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

}  // namespace varnu
