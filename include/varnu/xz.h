// The xz decoder the kernel's users call (squashfs): a single-stream .xz decoder with a
// dictionary limit, fed and drained through one buffer descriptor, one call at a time.
#pragma once

#include <stddef.h>

#include <varnu/types.h>

namespace varnu {

enum xz_mode {
    XZ_SINGLE,
    XZ_PREALLOC,
    XZ_DYNALLOC,
};

enum xz_ret {
    XZ_OK,
    XZ_STREAM_END,
    XZ_UNSUPPORTED_CHECK,
    XZ_MEM_ERROR,
    XZ_MEMLIMIT_ERROR,
    XZ_FORMAT_ERROR,
    XZ_OPTIONS_ERROR,
    XZ_DATA_ERROR,
    XZ_BUF_ERROR,
};

struct xz_buf {
    const u8* in;
    size_t in_pos;
    size_t in_size;
    u8* out;
    size_t out_pos;
    size_t out_size;
};

struct xz_dec;

// A decoder for streams whose dictionary is at most dict_max bytes; none when memory is short.
[[nodiscard]] xz_dec* xz_dec_init(xz_mode mode, u32 dict_max);
// Makes the decoder ready for a new stream.
void xz_dec_reset(xz_dec* s);
// Decodes what it can of b->in into b->out, moving both positions: XZ_OK while the stream
// goes on, XZ_STREAM_END after its end, anything else an error (the decoder then needs a reset).
[[nodiscard]] xz_ret xz_dec_run(xz_dec* s, xz_buf* b);
void xz_dec_end(xz_dec* s);

}  // namespace varnu
