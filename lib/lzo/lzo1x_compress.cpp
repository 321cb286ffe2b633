// LZO1X-1 and LZO-RLE compression.
//
// Positions are kept as offsets into the input, so that the skip over incompressible data and
// the chunk arithmetic never form pointers outside it. Every instruction is written only after
// checking that the output holds it: with room for the worst case (lzo.h) that never fails,
// and a smaller buffer ends the compression cleanly instead of being overrun.
#include <varnu/byteorder.h>
#include <varnu/kernel.h>
#include <varnu/ktl/bit.h>
#include <varnu/lzo.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr size_t CHUNK_LZO1X = 49152;
constexpr size_t CHUNK_LZORLE = 49151;  // keeps every distance below the zero-run marker
constexpr size_t TAIL = 20;             // bytes at a chunk's end that are never searched
constexpr unsigned DICT_BITS = 13;
constexpr size_t DICT_SIZE = size_t(1) << DICT_BITS;
constexpr size_t M2_MAX_LEN = 8;
constexpr size_t M2_MAX_OFFSET = 2048;
constexpr size_t M3_MAX_LEN = 33;
constexpr size_t M3_MAX_OFFSET = 16384;
constexpr size_t M4_MAX_LEN = 9;
constexpr u8 M3_MARKER = 32;
constexpr u8 M4_MARKER = 16;
constexpr size_t ZERO_RUN_MIN = 4;
constexpr size_t ZERO_RUN_MAX = 2051;

static_assert(LZO1X_1_MEM_COMPRESS == DICT_SIZE * sizeof(u16));

struct lzo_compressor {
    const u8* in;
    u8* op;
    u8* op_end;
    u16* dict;
    bool rle;
    // How far back from op lies the byte whose low two bits take a following literal count
    // of 1 to 3: the first distance byte of a match, the second byte of a zero run.
    size_t state_offset;
    size_t in_len;

    bool room(size_t n) const { return size_t(op_end - op) >= n; }

    // Bytes of a length extension for v (at least 1).
    static size_t extension_cost(size_t v) { return 1 + (v - 1) / 255; }

    // Bytes a literal run of t bytes takes, with its header.
    static size_t literal_cost(size_t t)
    {
        if (t <= 3)
            return t;
        if (t <= 18)
            return t + 1;
        return t + 1 + extension_cost(t - 18);
    }

    // Bytes a match instruction takes.
    static size_t match_cost(size_t len, size_t dist)
    {
        if (len <= M2_MAX_LEN && dist <= M2_MAX_OFFSET)
            return 2;
        if (dist <= M3_MAX_OFFSET)
            return len <= M3_MAX_LEN ? 3 : 3 + extension_cost(len - M3_MAX_LEN);
        return len <= M4_MAX_LEN ? 3 : 3 + extension_cost(len - M4_MAX_LEN);
    }

    void put_length_extension(size_t v)
    {
        // A zero byte per 255, then the (non-zero) remainder.
        while (v > 255) {
            *op++ = 0;
            v -= 255;
        }
        *op++ = u8(v);
    }

    void put_literals(size_t from, size_t t)
    {
        if (t == 0)
            return;
        if (t <= 3)
            op[-ptrdiff_t(state_offset)] |= u8(t);
        else if (t <= 18)
            *op++ = u8(t - 3);
        else {
            *op++ = 0;
            put_length_extension(t - 18);
        }
        // Words while input and output have room for the last one's overshoot: the compiler
        // would call memcpy for a run of unknown length.
        if (from + t + 3 <= in_len && room(t + 3)) {
            for (size_t i = 0; i < t; i += 4)
                put_unaligned(get_unaligned<u32>(in + from + i), op + i);
        } else {
            memcpy(op, in + from, t);
        }
        op += t;
    }

    void put_match(size_t len, size_t dist)
    {
        if (len <= M2_MAX_LEN && dist <= M2_MAX_OFFSET) {
            size_t d = dist - 1;
            *op++ = u8(((len - 1) << 5) | ((d & 7) << 2));
            *op++ = u8(d >> 3);
        } else if (dist <= M3_MAX_OFFSET) {
            size_t d = dist - 1;
            if (len <= M3_MAX_LEN) {
                *op++ = u8(M3_MARKER | (len - 2));
            } else {
                *op++ = M3_MARKER;
                put_length_extension(len - M3_MAX_LEN);
            }
            *op++ = u8(d << 2);
            *op++ = u8(d >> 6);
        } else {
            size_t d = dist - 16384;
            if (len <= M4_MAX_LEN) {
                *op++ = u8(M4_MARKER | ((d >> 11) & 8) | (len - 2));
            } else {
                *op++ = u8(M4_MARKER | ((d >> 11) & 8));
                put_length_extension(len - M4_MAX_LEN);
            }
            *op++ = u8(d << 2);
            *op++ = u8(d >> 6);
        }
    }

    // Compresses in[start, start + len); `pending` literals end at start and carry into the
    // chunk, and on return are those left at its end. False when the output is full.
    // Inlined into its one caller: the record then lives in registers, where byte stores
    // through `op` could otherwise alias it.
    __always_inline bool compress_chunk(size_t start, size_t len, size_t& pending)
    {
        const size_t end = start + len;
        const size_t ip_end = end - TAIL;
        size_t ii = start - pending;
        // The first literal run is at least 4 bytes long.
        size_t ip = start + (pending < 4 ? 4 - pending : 0);

        while (ip < ip_end) {
            // The four bytes at ip in memory order: equal words are equal bytes whatever the
            // order, so only the hash needs them as a little-endian number.
            const u32 dv = get_unaligned<u32>(in + ip);

            if (rle && dv == 0) {
                size_t limit = min(ip_end, ip + ZERO_RUN_MAX + 1);
                size_t ir = ip + 4;
                while (ir < limit && in[ir] == 0)
                    ir++;
                size_t run = min(ir - ip, ZERO_RUN_MAX);
                size_t t = ip - ii;
                if (!room(literal_cost(t) + 4))
                    return false;
                put_literals(ii, t);
                size_t r = run - ZERO_RUN_MIN;
                op[0] = u8(0x18 | (r & 7));
                op[1] = 0xfc;
                op[2] = 0xff;
                op[3] = u8(r >> 3);
                op += 4;
                state_offset = 3;
                ip += run;
                ii = ip;
                continue;
            }

            // Loaded again for the hash: a load of its own becomes one byte-reversed load
            // where a swap of dv would take three instructions.
            const u8* hp = in + ip;
            asm("" : "+r"(hp));
            const u32 h = ((get_unaligned_le32(hp) * 0x1824429du) >> (32 - DICT_BITS)) & (DICT_SIZE - 1);
            const size_t cand = start + dict[h];
            dict[h] = u16(ip - start);
            // An empty dictionary slot names the chunk start, which is ip itself at first:
            // a distance of 0 is no match.
            if (cand == ip || get_unaligned<u32>(in + cand) != dv) {
                // Incompressible stretches are crossed faster the longer they get.
                ip += 1 + ((ip - ii) >> 5);
                continue;
            }

            size_t m_len = 4;
            while (ip + m_len < ip_end) {
                u32 a = get_unaligned<u32>(in + ip + m_len);
                u32 b = get_unaligned<u32>(in + cand + m_len);
                if (a != b) {
                    // Equal leading bytes in memory order: the high bytes of the words on a
                    // big-endian processor, the low bytes on a little-endian one.
                    m_len += size_t(cpu_is_big_endian ? ktl::countl_zero(a ^ b) : ktl::countr_zero(a ^ b)) / 8;
                    break;
                }
                m_len += 4;
            }

            const size_t dist = ip - cand;
            // After the marker 0x18, a length byte of 252..255 and a first distance byte of
            // 0xff (d & 0x3f = 0x3f, three literals or-ed in) would read as a zero run: such
            // long-distance matches are cut to 260 bytes.
            if (rle && dist > M3_MAX_OFFSET && ((dist - 16384) & 0x403f) == 0x403f &&
                m_len >= 261 && m_len <= 264)
                m_len = 260;

            size_t t = ip - ii;
            if (!room(literal_cost(t) + match_cost(m_len, dist)))
                return false;
            put_literals(ii, t);
            ip += m_len;
            put_match(m_len, dist);
            state_offset = 2;
            ii = ip;
        }
        pending = end - ii;
        return true;
    }
};

int lzogeneric1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len,
                            void* wrkmem, u8 bitstream_version)
{
    lzo_compressor c = {in, out, out + *out_len, static_cast<u16*>(wrkmem),
                        bitstream_version != 0, 2, in_len};
    const size_t chunk_max = c.rle ? CHUNK_LZORLE : CHUNK_LZO1X;

    if (bitstream_version) {
        if (!c.room(2))
            goto full;
        *c.op++ = 17;
        *c.op++ = bitstream_version;
    }
    {
        u8* const data_start = c.op;
        size_t pos = 0, pending = 0;

        while (in_len - pos > TAIL) {
            // Positions are offsets, not pointers: the skip over literals, which may run
            // past the chunk end, cannot wrap the address space.
            size_t ll = min(in_len - pos, chunk_max);
            size_t chunk_end = pos + ll;
            memset(c.dict, 0, DICT_SIZE * sizeof(u16));
            if (!c.compress_chunk(pos, ll, pending))
                goto full;
            pos = chunk_end;
        }
        pending += in_len - pos;

        const bool single_byte_run = c.op == data_start && pending <= 238;
        size_t final_run =
            single_byte_run && pending ? pending + 1 : lzo_compressor::literal_cost(pending);
        if (!c.room(final_run + 3))
            goto full;
        if (pending) {
            if (single_byte_run) {
                *c.op++ = u8(17 + pending);
                memcpy(c.op, in + in_len - pending, pending);
                c.op += pending;
            } else {
                c.put_literals(in_len - pending, pending);
            }
        }
        *c.op++ = M4_MARKER | 1;
        *c.op++ = 0;
        *c.op++ = 0;
    }
    *out_len = size_t(c.op - out);
    return LZO_E_OK;

full:
    *out_len = 0;
    return LZO_E_OUTPUT_OVERRUN;
}

}  // namespace

int lzo1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem)
{
    return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, 0);
}

int lzorle1x_1_compress(const u8* in, size_t in_len, u8* out, size_t* out_len, void* wrkmem)
{
    return lzogeneric1x_1_compress(in, in_len, out, out_len, wrkmem, LZO_RLE_VERSION);
}

}  // namespace varnu
