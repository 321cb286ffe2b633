// rtime: a byte-wise run-length coder. Each output pair is a literal byte and the length of
// the run that repeats what followed that byte's previous occurrence.
#include "compr.h"
#include "nodelist.h"

#include <varnu/string.h>

namespace varnu {

namespace {

constexpr u32 RTIME_MAX_RUN = 255;

// The rest starts zero and is reset at registration.
jffs2_compr_ops jffs2_rtime_comp = {
    .priority = JFFS2_RTIME_PRIORITY,
    .name = "rtime",
    .compr = JFFS2_COMPR_RTIME,
    .compress = jffs2_rtime_compress,
    .decompress = jffs2_rtime_decompress,
};

} // namespace

int jffs2_rtime_compress(const u8* data_in, u8* cpage_out, u32* sourcelen, u32* dstlen)
{
    // Positions are kept in 16 bits, the decoder's table wraps the same way; a match is
    // checked byte by byte, so a wrapped position only costs a shorter run.
    u16 positions[256];
    u32 outpos = 0;
    u32 pos = 0;
    if (*dstlen <= 3)
        return -1;
    memset(positions, 0, sizeof(positions));
    while (pos < *sourcelen && outpos <= *dstlen - 2) {
        u8 value = data_in[pos];
        cpage_out[outpos++] = value;
        pos++;
        u32 backpos = positions[value];
        positions[value] = u16(pos);
        u32 runlen = 0;
        while (backpos < pos && pos < *sourcelen && data_in[pos] == data_in[backpos] && runlen < RTIME_MAX_RUN) {
            pos++;
            backpos++;
            runlen++;
        }
        cpage_out[outpos++] = u8(runlen);
    }
    if (outpos >= pos)
        return -1;
    *sourcelen = pos;
    *dstlen = outpos;
    return 0;
}

// A stream from the medium is outside input: a pair that would run past either buffer, or a
// stream that ends before the output is full, is refused rather than followed.
int jffs2_rtime_decompress(const u8* data_in, u8* cpage_out, u32 srclen, u32 destlen)
{
    u16 positions[256];
    u32 outpos = 0;
    u32 pos = 0;
    memset(positions, 0, sizeof(positions));
    while (outpos < destlen) {
        if (srclen - pos < 2 || pos > srclen)
            return -1;
        u8 value = data_in[pos++];
        cpage_out[outpos++] = value;
        u32 repeat = data_in[pos++];
        u32 backoffs = positions[value];
        positions[value] = u16(outpos);
        if (!repeat)
            continue;
        if (repeat > destlen - outpos || backoffs > outpos)
            return -1;
        if (backoffs + repeat >= outpos) {
            // Overlapping: each byte may be one this loop has just written.
            while (repeat--)
                cpage_out[outpos++] = cpage_out[backoffs++];
        } else {
            memcpy(&cpage_out[outpos], &cpage_out[backoffs], repeat);
            outpos += repeat;
        }
    }
    return 0;
}

int jffs2_rtime_register()
{
    return jffs2_compr_register(&jffs2_rtime_comp);
}

void jffs2_rtime_unregister()
{
    (void)jffs2_compr_unregister(&jffs2_rtime_comp);
}

} // namespace varnu
