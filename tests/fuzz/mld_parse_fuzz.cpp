// MLD parsing of frames a peer sent: the snooping validator over a packet whose first input
// byte picks how much of it sits in the buffer's head (the rest in a chain member, read through
// the pull path) and whether the device claims to have verified the checksum. Whatever the
// bytes, the answer is one of the four the validator gives, the caller's packet keeps its
// length, and an accepted message lies inside the IPv6 payload with a known MLD type.
#include <cstdint>
#include <cstdlib>

#include "skb_fuzz_common.h"

#include <net/mld.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        return true;
    }();
    (void)ready;
    u8 control = data[0];
    data += 1, size -= 1;
    size_t linear = size * (control >> 4) / 15;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    if (control & 1)
        skb->hdr.ip_summed = CSUM_UNNECESSARY;
    unsigned len = skb->len;

    int r = ipv6_mc_check_mld(skb);
    if (r != 0 && r != -EINVAL && r != -ENOMSG && r != -ENODATA)
        abort();
    if (skb->len != len)
        abort();
    if (r == 0) {
        int toff = skb_transport_offset(skb);
        unsigned payload = (unsigned(data[4]) << 8) | data[5];
        if (toff < 48 || unsigned(toff) + 24 > 40 + payload || unsigned(toff) + 24 > skb_headlen(skb))
            abort();
        u8 type = skb_transport_header(skb)[0];
        if (type != ICMPV6_MGM_QUERY && type != ICMPV6_MGM_REPORT && type != ICMPV6_MGM_REDUCTION &&
            type != ICMPV6_MLD2_REPORT)
            abort();
    }
    kfree_skb(skb);
    return 0;
}
