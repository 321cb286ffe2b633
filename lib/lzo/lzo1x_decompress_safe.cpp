// The bounds-checked LZO1X / LZO-RLE decoder.
//
// Every read is checked against the input end, every write against the output capacity and
// every back-reference against the output start, before it happens; lengths are compared by
// subtraction so that huge encoded lengths cannot wrap a sum.
#include <varnu/byteorder.h>
#include <varnu/lzo.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// More zero bytes than this in one length extension would overflow a 32-bit length.
constexpr size_t MAX_255_COUNT = 16843007;

// The room the fast loop needs: an instruction byte, two operand bytes and the four bytes
// that the word copy of up to three trailing literals reads, with the six input bytes that
// the general step wants left for that copy after the operands; a 33-byte match copied by
// words (36 bytes) and a word of trailing literals after it.
constexpr size_t FAST_IN = 9;
constexpr size_t FAST_OUT = 40;

// Copies by words: the e500 loads and stores a word at any address, where the compiler would
// call memcpy for an 8- or 16-byte piece.
__always_inline void copy_word(u8* dst, const u8* src) { put_unaligned(get_unaligned<u32>(src), dst); }

struct lzo_decoder {
    const u8* ip;
    const u8* const ip_end;
    u8* op;
    u8* const out;
    u8* const op_end;

    size_t in_left() const { return size_t(ip_end - ip); }
    size_t out_left() const { return size_t(op_end - op); }

    // z zero bytes and a terminating byte b: base + 255 * z + b.
    int read_extension(size_t base, size_t& len)
    {
        const u8* start = ip;
        for (;;) {
            if (ip == ip_end)
                return LZO_E_INPUT_OVERRUN;
            if (*ip)
                break;
            ip++;
        }
        size_t zeros = size_t(ip - start);
        if (zeros > MAX_255_COUNT)
            return LZO_E_ERROR;
        len = base + 255 * zeros + *ip++;
        return LZO_E_OK;
    }

    int copy_literal_run(size_t t)
    {
        if (in_left() >= t && in_left() - t >= 15 && out_left() >= t && out_left() - t >= 15) {
            // Whole 16-byte pieces; the last may overshoot into space the next
            // instruction overwrites.
            for (size_t i = 0; i < t; i += 16) {
                copy_word(op + i, ip + i);
                copy_word(op + i + 4, ip + i + 4);
                copy_word(op + i + 8, ip + i + 8);
                copy_word(op + i + 12, ip + i + 12);
            }
        } else {
            if (out_left() < t)
                return LZO_E_OUTPUT_OVERRUN;
            // Room for at least an end marker after the run.
            if (in_left() < t || in_left() - t < 3)
                return LZO_E_INPUT_OVERRUN;
            memcpy(op, ip, t);
        }
        op += t;
        ip += t;
        return LZO_E_OK;
    }

    int copy_trailing_literals(size_t n)
    {
        if (in_left() >= 6 && out_left() >= 4) {
            copy_word(op, ip);
        } else {
            if (in_left() < n + 3)
                return LZO_E_INPUT_OVERRUN;
            if (out_left() < n)
                return LZO_E_OUTPUT_OVERRUN;
            memcpy(op, ip, n);
        }
        op += n;
        ip += n;
        return LZO_E_OK;
    }

    int copy_match(size_t len, size_t dist)
    {
        if (dist > size_t(op - out))
            return LZO_E_LOOKBEHIND_OVERRUN;
        if (out_left() < len)
            return LZO_E_OUTPUT_OVERRUN;
        const u8* m = op - dist;
        if (dist >= 4 && out_left() - len >= 3) {
            // Each word reads only bytes written before it.
            for (size_t i = 0; i < len; i += 4)
                copy_word(op + i, m + i);
        } else {
            // Byte by byte from the start, so that an overlapping copy repeats the pattern.
            for (size_t i = 0; i < len; i++)
                op[i] = m[i];
        }
        op += len;
        return LZO_E_OK;
    }

    // The short matches of the fast loop (below), where the room it checks for makes every
    // bounds test of copy_match but the look-behind true.
    // MAX: the longest match of the kind. Up to 8 bytes are copied as two words whatever the
    // length: the bytes past the match lie in the room checked and are written over by what
    // follows it (as the overshoot of every word copy here).
    template <size_t MAX>
    __always_inline bool fast_match(size_t len, size_t dist)
    {
        if (dist > size_t(op - out))
            return false;
        const u8* m = op - dist;
        if (dist >= 4) {
            copy_word(op, m);
            if (MAX > 8) {
                for (size_t i = 4; i < len; i += 4)
                    copy_word(op + i, m + i);
            } else if (MAX > 4) {
                copy_word(op + 4, m + 4);
            }
        } else {
            for (size_t i = 0; i < len; i++)
                op[i] = m[i];
        }
        op += len;
        return true;
    }

    // One step of the fast loop (below): false, with nothing done, for anything but a short
    // match and for a match that reaches before the output start.
    __always_inline bool fast_step(size_t& state)
    {
        const size_t t = *ip;
        size_t next;
        if (t >= 64) {
            if (!fast_match<8>((t >> 5) + 1, (((t >> 2) & 7) | (size_t(ip[1]) << 3)) + 1))
                return false;
            next = t & 3;
            ip += 2;
        } else if (t >= 32 && (t & 31)) {
            const size_t d = get_unaligned_le16(ip + 1);
            if (!fast_match<33>((t & 31) + 2, 1 + (d >> 2)))
                return false;
            next = d & 3;
            ip += 3;
        } else if (t < 16 && state) {
            const size_t dist = (state == 4 ? 2049 : 1) + (t >> 2) + (size_t(ip[1]) << 2);
            if (!fast_match<3>(state == 4 ? 3 : 2, dist))
                return false;
            next = t & 3;
            ip += 2;
        } else {
            return false;
        }
        state = next;
        if (next) {
            copy_word(op, ip);
            op += next;
            ip += next;
        }
        return true;
    }

    int run(u8 version)
    {
        int err;
        // s: literals copied right after the previous instruction (4: a literal run).
        size_t state = 0;

        if (*ip > 17) {
            size_t t = size_t(*ip++) - 17;
            if ((err = copy_literal_run(t)))
                return err;
            state = t < 4 ? t : 4;
        }

        // Where the fast loop's room ends; at the buffers' starts when they are too small.
        const u8* const fast_ip_end = in_left() >= FAST_IN ? ip_end - (FAST_IN - 1) : ip;
        u8* const fast_op_end = out_left() >= FAST_OUT ? op_end - (FAST_OUT - 1) : op;
        // And the room for four steps: one step takes at most 6 input and 36 output bytes.
        const u8* const fast_ip_end4 = in_left() >= FAST_IN + 18 ? ip_end - (FAST_IN + 17) : ip;
        u8* const fast_op_end4 = out_left() >= FAST_OUT + 108 ? op_end - (FAST_OUT + 107) : op;

        for (;;) {
            // The fast loop: while FAST_IN input bytes and FAST_OUT output bytes are left, a
            // match of at most 33 bytes with its operand bytes and up to three literals after
            // it passes every input and output test of the general steps below (the trailing
            // literals' word copy among them), so only the look-behind is tested. Anything
            // else, and a failed look-behind, goes to the general steps, which decide as ever.
            // Room for four steps is tested once where there is that much.
            while (ip < fast_ip_end4 && op < fast_op_end4) {
                if (!fast_step(state) || !fast_step(state) || !fast_step(state) || !fast_step(state))
                    goto general;
            }
            while (ip < fast_ip_end && op < fast_op_end) {
                if (!fast_step(state))
                    break;
            }

        general:
            if (in_left() < 1)
                return LZO_E_INPUT_OVERRUN;
            size_t t = *ip++;
            size_t len, dist, next;

            if (t < 16) {
                if (state == 0) {
                    if (t == 0) {
                        if ((err = read_extension(18, t)))
                            return err;
                    } else {
                        t += 3;
                    }
                    if ((err = copy_literal_run(t)))
                        return err;
                    state = 4;
                    continue;
                }
                if (in_left() < 1)
                    return LZO_E_INPUT_OVERRUN;
                if (state != 4) {
                    dist = 1 + (t >> 2) + (size_t(*ip++) << 2);
                    len = 2;
                } else {
                    dist = 2049 + (t >> 2) + (size_t(*ip++) << 2);
                    len = 3;
                }
                next = t & 3;
            } else if (t >= 64) {
                if (in_left() < 1)
                    return LZO_E_INPUT_OVERRUN;
                dist = 1 + ((t >> 2) & 7) + (size_t(*ip++) << 3);
                len = (t >> 5) + 1;
                next = t & 3;
            } else if (t >= 32) {
                len = t & 31;
                if (len == 0) {
                    if ((err = read_extension(33, len)))
                        return err;
                } else {
                    len += 2;
                }
                if (in_left() < 2)
                    return LZO_E_INPUT_OVERRUN;
                size_t d = get_unaligned_le16(ip);
                ip += 2;
                dist = 1 + (d >> 2);
                next = d & 3;
            } else {
                // The zero run's marker byte is followed directly by its two 0xfffc-tagged
                // bytes; an ordinary match would have a length extension (marker 0x18) or
                // a distance the compressor never writes there.
                if (version && (t & 0xf8) == 0x18 && in_left() >= 2 &&
                    (get_unaligned_le16(ip) & 0xfffc) == 0xfffc) {
                    if (in_left() < 3)
                        return LZO_E_INPUT_OVERRUN;
                    size_t zeros = (t & 7) + (size_t(ip[2]) << 3) + 4;
                    next = ip[0] & 3;
                    ip += 3;
                    if (out_left() < zeros)
                        return LZO_E_OUTPUT_OVERRUN;
                    memset(op, 0, zeros);
                    op += zeros;
                } else {
                    len = t & 7;
                    if (len == 0) {
                        if ((err = read_extension(9, len)))
                            return err;
                    } else {
                        len += 2;
                    }
                    if (in_left() < 2)
                        return LZO_E_INPUT_OVERRUN;
                    size_t d = get_unaligned_le16(ip);
                    ip += 2;
                    dist = ((t & 8) << 11) + (d >> 2);
                    if (dist == 0) {
                        // The end marker.
                        if (len != 3)
                            return LZO_E_ERROR;
                        return ip == ip_end ? LZO_E_OK : LZO_E_INPUT_NOT_CONSUMED;
                    }
                    dist += 16384;
                    next = d & 3;
                    if ((err = copy_match(len, dist)))
                        return err;
                }
                state = next;
                if (next && (err = copy_trailing_literals(next)))
                    return err;
                continue;
            }

            if ((err = copy_match(len, dist)))
                return err;
            state = next;
            if (next && (err = copy_trailing_literals(next)))
                return err;
        }
    }
};

}  // namespace

int lzo1x_decompress_safe(const u8* in, size_t in_len, u8* out, size_t* out_len)
{
    lzo_decoder dec = {in, in + in_len, out, out, out + *out_len};
    u8 version = 0;
    int err;

    if (in_len < 3) {
        err = LZO_E_INPUT_OVERRUN;
    } else {
        if (in_len >= 5 && in[0] == 17) {
            version = in[1];
            dec.ip += 2;
        }
        err = dec.run(version);
    }
    *out_len = size_t(dec.op - out);
    return err;
}

}  // namespace varnu
