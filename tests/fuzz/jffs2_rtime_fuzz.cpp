// JFFS2's rtime decoder over streams read from the medium, and the coder's round trip. The
// first input byte picks the decoder's output length (from none to four times the input) and
// the coder's output space; the rest is both a stream to decode and data to compress. Input
// and output live in blocks of exactly their sizes, so the sanitizer sees any access past them.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../../fs/jffs2/compr.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 70000)
        return 0;
    unsigned pick = data[0];
    u32 len = u32(size - 1);
    auto* src = static_cast<u8*>(std::malloc(len ? len : 1));
    memcpy(src, data + 1, len);

    u32 out_len = u32((u64(len) * 4 * (pick & 0x0f)) / 15);
    auto* out = static_cast<u8*>(std::malloc(out_len ? out_len : 1));
    (void)jffs2_rtime_decompress(src, out, len, out_len);
    std::free(out);

    // What the coder writes decodes to the input it says it consumed.
    u32 space = (pick & 0x10) ? len : len / 2 + 1;
    auto* comp = static_cast<u8*>(std::malloc(space ? space : 1));
    u32 consumed = len;
    u32 produced = space;
    if (jffs2_rtime_compress(src, comp, &consumed, &produced) == 0) {
        if (produced > space || consumed > len || produced >= consumed)
            __builtin_trap();
        auto* back = static_cast<u8*>(std::malloc(consumed));
        if (jffs2_rtime_decompress(comp, back, produced, consumed) != 0 || memcmp(back, src, consumed) != 0)
            __builtin_trap();
        std::free(back);
    }
    std::free(comp);
    std::free(src);
    return 0;
}
