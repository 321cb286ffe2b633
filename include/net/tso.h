// Software TSO for drivers without segmentation hardware: the driver cuts a large TCP buffer
// into wire-sized frames, building one header per segment and walking the payload piece by
// piece (tso_start, then per segment tso_build_hdr and per descriptor tso_build_data).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct skbuff;

struct tso_state {
    int next_frag_idx;
    u8* data;
    u32 size;  // bytes left in the current piece
    u16 ip_id;
    bool ipv6;
    u32 tcp_seq;
};

int tso_count_descs(const skbuff* skb);
// The length of the headers each segment repeats (link header through TCP).
int tso_start(skbuff* skb, tso_state* tso);
void tso_build_hdr(const skbuff* skb, u8* hdr, tso_state* tso, int size, bool is_last);
void tso_build_data(const skbuff* skb, tso_state* tso, int size);

}  // namespace varnu
