// TCP over IPv4's own pieces shared by its files and their tests: the receive checksum steps,
// the pseudo-header sum and the namespace defaults.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net_namespace;
struct skbuff;
struct ipv4_hdr;
struct tcp_header;

// The IPv4 pseudo-header sum (addresses in network order, protocol 6) added to `sum`.
[[nodiscard]] u32 tcp_v4_pseudo_sum(u32 saddr, u32 daddr, u32 length, u32 sum);
// The checksum state of a received segment whose data start at the TCP header: 0, or 1 when
// the sum is known bad already. Longer segments may be left for tcp_v4_checksum_bad.
[[nodiscard]] int tcp_v4_checksum_init(skbuff* skb);
// The deferred full check: true when the sum is bad.
[[nodiscard]] bool tcp_v4_checksum_bad(skbuff* skb);
// Moves the IPv4 control block aside and fills the segment's TCP control block from its
// headers; the restore moves the IPv4 block back.
void tcp_v4_cb_fill(skbuff* skb, const ipv4_hdr* iph, const tcp_header* th);
void tcp_v4_cb_restore(skbuff* skb);
// The namespace's TCP settings as a new namespace starts with them.
void tcp_net_defaults_init(net_namespace* net);
// Registers and removes /proc/net/tcp for every namespace.
[[nodiscard]] int tcp4_proc_init();
void tcp4_proc_exit_all();

}  // namespace varnu
