// The LZO decoder over untrusted streams, and the round trip of both compressors. The first
// input byte picks the output capacity for the decoder (from none to four times the input)
// and the compressor; the rest is both a stream to decode and data to compress.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/lzo.h>

using namespace varnu;

namespace {

alignas(8) unsigned char wrkmem[LZO1X_MEM_COMPRESS];

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    unsigned pick = data[0];
    const u8* in = data + 1;
    size_t len = size - 1;

    // Decoding: input and output in blocks of exactly their sizes.
    size_t cap = (len * 4 * (pick & 0x0f)) / 15;
    auto* src = static_cast<u8*>(std::malloc(len ? len : 1));
    memcpy(src, in, len);
    auto* out = static_cast<u8*>(std::malloc(cap ? cap : 1));
    size_t out_len = cap;
    int ret = lzo1x_decompress_safe(src, len, out, &out_len);
    if (out_len > cap)
        __builtin_trap();
    std::free(out);

    // Round trip: what either compressor writes must decode to the input again, also when
    // the output is too small for the stream (then it reports so and the trip ends there).
    bool rle = pick & 0x10;
    size_t bound = rle ? lzorle1x_worst_compress(len) : lzo1x_worst_compress(len);
    size_t comp_cap = (pick & 0x20) ? bound : len / 2 + 3;
    auto* comp = static_cast<u8*>(std::malloc(comp_cap));
    size_t comp_len = comp_cap;
    ret = rle ? lzorle1x_1_compress(src, len, comp, &comp_len, wrkmem)
              : lzo1x_1_compress(src, len, comp, &comp_len, wrkmem);
    if (comp_cap >= bound && ret != LZO_E_OK)
        __builtin_trap();
    if (ret == LZO_E_OK) {
        if (comp_len > comp_cap)
            __builtin_trap();
        auto* back = static_cast<u8*>(std::malloc(len ? len : 1));
        size_t back_len = len;
        if (lzo1x_decompress_safe(comp, comp_len, back, &back_len) != LZO_E_OK || back_len != len ||
            memcmp(back, src, len) != 0)
            __builtin_trap();
        std::free(back);
    }
    std::free(comp);
    std::free(src);
    return 0;
}
