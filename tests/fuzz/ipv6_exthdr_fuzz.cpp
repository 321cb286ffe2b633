// The IPv6 extension-header walkers over packets a peer sent. The first input byte picks how
// much of the packet sits in the buffer's head (the rest in a chain member, read through the
// copy path) and the find flags; the second the target header (0xff: any upper layer). The
// packet follows, starting with its fixed header. Whatever the bytes, every offset reported
// must lie inside the packet where a header was read there, and the walks must end.
#include <cstdint>
#include <cstdlib>

#include <net/ipv6_exthdrs.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 4096)
        return 0;
    static bool ready = [] {
        skbuff_caches_init();
        return true;
    }();
    (void)ready;
    u8 control = data[0];
    int target = data[1] == 0xff ? -1 : data[1];
    data += 2, size -= 2;
    size_t linear = size * (control >> 4) / 15;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);

    if (size >= 40) {
        u8 nh = data[6];
        u16 fo;
        int off = ipv6_skip_exthdr(skb, 40, &nh, &fo);
        if (off != -1 && (off < 40 || (ipv6_ext_hdr(nh) && nh != NEXTHDR_FRAGMENT)))
            abort();
        // A later fragment ends the walk at its own header, which was read.
        if (off >= 0 && nh == NEXTHDR_FRAGMENT && size_t(off) + 4 > size)
            abort();
    }

    unsigned offset = 0;
    int flags = control & (IP6_FH_F_AUTH | IP6_FH_F_SKIP_RH);
    u16 frag = 0;
    int found = ipv6_find_hdr(skb, &offset, target, &frag, &flags);
    if (found < 0 && found != -ENOENT && found != -EBADMSG)
        abort();
    if (found >= 0 && ipv6_ext_hdr(u8(found)) && found != NEXTHDR_NONE && size_t(offset) + 2 > size)
        abort();

    // The first header after the fixed one, when it is an options header, scanned for a TLV.
    if (size >= 42) {
        int tlv = ipv6_find_tlv(skb, 40, target < 0 ? IPV6_TLV_JUMBO : target);
        if (tlv != -1 && (tlv < 42 || size_t(tlv) >= linear || size_t(tlv) >= 40 + ((data[41] + 1u) << 3)))
            abort();
    }
    kfree_skb(skb);
    return 0;
}
