// The Segment Routing header check over a block of exactly the input's length, so that a read
// past the given length is caught. A header it accepts must hold what its users then rely on:
// the length its hdrlen field gives, segments left within the list, the list inside the
// header, and TLVs that end exactly at the header's end.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/socket.h>
#include <net/seg6.h>

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < SEG6_HDR_FIXED_LEN || size > 2048)
        return 0;
    auto* exact = static_cast<uint8_t*>(malloc(size));
    memcpy(exact, data, size);
    const auto* hdr = reinterpret_cast<const ipv6_sr_hdr*>(exact);
    if (seg6_check_srh(hdr, int(size))) {
        size_t list_end = SEG6_HDR_FIXED_LEN + 16 * (size_t(hdr->first_segment) + 1);
        if (hdr->type != 4 || (size_t(hdr->hdrlen) + 1) * 8 != size || hdr->segments_left > hdr->first_segment ||
            list_end > size)
            abort();
        size_t off = list_end;
        while (off < size) {
            if (off + SEG6_TLV_HDR_LEN > size)
                abort();
            off += SEG6_TLV_HDR_LEN + exact[off + 1];
        }
        if (off != size)
            abort();
    }
    free(exact);
    return 0;
}
