// Partial-checksum set-up over headers a peer sent (IPv4 or IPv6, options and extension
// headers, TCP or UDP). The first input byte picks the protocol, whether to recalculate, and
// how many bytes the head holds; the rest of the packet follows in one chain member, so that
// every header read has to make its bytes linear first. The buffer must keep its length and
// bytes, and a success must leave the checksum field inside the linear part.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/byteorder.h>
#include <varnu/skbuff.h>

#include "skb_fuzz_common.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 2048)
        return 0;
    skbuff_caches_init();
    u8 control = data[0];
    data++, size--;
    size_t linear = size * (control & 0x3f) / 63;
    skbuff* skb = fuzz_skb_split(data, size, linear, 64);
    if (!skb)
        return 0;
    skb_reset_network_header(skb);
    skb->hdr.proto = cpu_to_be16(control & 0x40 ? 0x86dd : 0x0800);
    int r = skb_checksum_setup(skb, control & 0x80);
    if (skb->len != size)
        abort();
    if (r == 0) {
        if (skb->hdr.ip_summed != CSUM_PARTIAL)
            abort();
        if (skb_checksum_start_offset(skb) + skb->hdr.csum_at + 2u > skb_headlen(skb))
            abort();
    }
    u8* back = static_cast<u8*>(malloc(size ? size : 1));
    if (skb_copy_bits(skb, 0, back, int(size)))
        abort();
    // Without recalculation the bytes stay exactly as they came.
    if (!(control & 0x80) && memcmp(back, data, size))
        abort();
    free(back);
    kfree_skb(skb);
    return 0;
}
