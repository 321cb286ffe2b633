// Segment Routing local behaviours (net/ipv6/seg6_local.cpp): what the BPF helpers that act
// on a Segment Routing header share with the program behaviour.
#pragma once

#include <uapi/varnu/seg6.h>
#include <varnu/types.h>

namespace varnu {

struct in6_addr;
struct skbuff;

// One per processor, valid only while preemption is disabled around a program's run: the
// header the program may edit, its length field in bytes (hdrlen × 8) and whether it is known
// to be well formed. The helpers update it after every change of the packet.
struct seg6_program_srh_state {
    ipv6_sr_hdr* srh;  // none when the header is gone
    u16 hdrlen;
    bool valid;
};

// The processor's program state.
seg6_program_srh_state* seg6_program_srh_state_this_cpu();

// Routes the packet towards `nhaddr` (or its destination when null) through table `tbl_id`
// (0: the ordinary input lookup) and attaches the result: the blackhole route when nothing
// usable is found. Returns the attached route's error value.
int seg6_route_to_nexthop(skbuff* skb, const in6_addr* nhaddr, u32 tbl_id);

// Strips the outer header and its extension headers down to the inner header of `proto`,
// which becomes the network header: false (the packet unchanged or unusable) when a segment is
// left to visit or there is no such inner header.
[[nodiscard]] bool seg6_local_decap(skbuff* skb, int proto);

// The program state for `skb`: its Segment Routing header found again after the packet's data
// moved (none when it has none), the recorded length kept.
void seg6_srh_state_update(skbuff* skb);

// True when the header recorded in the program state may be used (a program may have
// resized it); fixes its length byte from the recorded length first.
[[nodiscard]] bool seg6_program_srh_valid(skbuff* skb);

}  // namespace varnu
