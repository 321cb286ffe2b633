// IPsec flow decoding over packets a peer sent. The first input byte picks the family, the
// direction (reversed or not), how much of the packet sits in the head (the rest in a chain
// member) and, for IPv6, whether the control block names a next-header offset; the packet
// follows from its network header. Whatever the bytes, decoding must stay inside them and
// give 0, and the flow's protocol must be the header's or one an extension header named.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <net/ipv6.h>
#include <net/xfrm_policy.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        return true;
    }();
    (void)ready;
    u8 control = data[0];
    data++, size--;
    u16 family = (control & 1) ? 10 : 2;
    bool reverse = control & 2;
    size_t linear = size * ((control >> 4) + 1) / 16;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    if (family == 10 && (control & 4) && size > 6)
        inet6_cb(skb)->nexthdr_off = u16(6 + (control & 8));
    xfrm_flow fl;
    if (__xfrm_decode_session(skb, &fl, family, reverse) != 0)
        abort();
    if (family == 2 && size >= 20 && fl.v4.protocol != data[9])
        abort();
    kfree_skb(skb);
    return 0;
}
