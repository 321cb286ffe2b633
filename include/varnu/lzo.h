// LZO1X (the fast "1" level) and LZO-RLE compression, and the bounds-checked decoder of both.
#pragma once

#include <varnu/types.h>

namespace varnu {

// The compressor's work area: 8192 16-bit dictionary entries.
constexpr size_t LZO1X_1_MEM_COMPRESS = 8192 * sizeof(u16);
constexpr size_t LZO1X_MEM_COMPRESS = LZO1X_1_MEM_COMPRESS;

// Output room that always suffices for n input bytes (header and end marker included).
// Every match instruction is shorter than the bytes it covers, so LZO1X grows only by the
// literal-run headers, under n/16 (at worst one byte per 19 literals and a 4-byte match).
// A zero run of four bytes costs four bytes, so in LZO-RLE four literals (one header byte)
// and such a run may repeat as 9 output bytes per 8 input bytes: the format allows n/8.
constexpr size_t lzo1x_worst_compress(size_t n)
{
    return n + n / 16 + 64 + 3;
}
constexpr size_t lzorle1x_worst_compress(size_t n)
{
    return n + n / 8 + 64 + 3 + 2;
}

// Decoder (and compressor) results.
constexpr int LZO_E_OK = 0;
constexpr int LZO_E_ERROR = -1;
constexpr int LZO_E_INPUT_OVERRUN = -4;
constexpr int LZO_E_OUTPUT_OVERRUN = -5;
constexpr int LZO_E_LOOKBEHIND_OVERRUN = -6;
constexpr int LZO_E_INPUT_NOT_CONSUMED = -8;

// The bitstream version that LZO-RLE writes into its two-byte header (17, version).
constexpr u8 LZO_RLE_VERSION = 1;

// `*out_len` is the capacity of `out` on entry and the compressed length on return.
// With a capacity of at least the worst-case bound above the result is always LZO_E_OK;
// with less, the compressors stop short of the end of `out` and return
// LZO_E_OUTPUT_OVERRUN (with *out_len 0) if the stream does not fit.
[[nodiscard]] int lzo1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len,
                                   void* wrkmem);
[[nodiscard]] int lzorle1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len,
                                      void* wrkmem);

// Decodes either format. `*out_len` is the capacity on entry and the bytes produced on return
// (also on error). Never reads outside the input, writes outside the capacity or refers back
// before the output start.
[[nodiscard]] int lzo1x_decompress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len);

}  // namespace varnu
