// What the neighbour-discovery files share: the probe decision and the message builders that
// the senders and their tests use.
#pragma once

#include <net/ndisc.h>

namespace varnu {

// What a probe of an entry sends, from its probe count and the unicast and application probe
// settings.
enum class ndisc_probe_kind { unicast, application, multicast };
ndisc_probe_kind ndisc_probe_choice(int probes, int ucast_probes, int app_probes);

}  // namespace varnu

namespace varnu {

// The messages as the senders build them: a buffer whose data is the ICMPv6 message (the
// transport header set at its start, room for the IPv6 header before it), or null.
[[nodiscard]] skbuff* ndisc_build_na(net_device* dev, const in6_addr* target, bool router, bool solicited,
                                     bool override, bool include_tllao);
[[nodiscard]] skbuff* ndisc_build_ns(net_device* dev, const in6_addr* target, const in6_addr* saddr, u64 nonce);
[[nodiscard]] skbuff* ndisc_build_rs(net_device* dev);
// `target_ll` null: no target link-layer option. `orig` is the packet being redirected, its
// network header at its IPv6 header.
[[nodiscard]] skbuff* ndisc_build_redirect(net_device* dev, const in6_addr* target, const in6_addr* dest,
                                           const u8* target_ll, neighbour* n, const skbuff* orig);
// The redirected-header option's size for a packet of `packet_len` bytes after `optlen_so_far`
// bytes of other options.
unsigned ndisc_redirect_quote_len(unsigned optlen_so_far, unsigned packet_len);

}  // namespace varnu

namespace varnu {

// A router advertisement's time in milliseconds as ticks (ms × 250 / 1000), at least 25.
unsigned long ndisc_ms_to_ticks_floor(u32 ms);

}  // namespace varnu
