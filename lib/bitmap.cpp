// Bitmaps of any length and the bit searches over them.
#include <varnu/bitmap.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/ctype.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/hexdump.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {
// Maps are arrays of u32 words, and bit n is bit n % W of word n / W: with W at 32, bit 40 is bit
// 8 of word 1. A map whose length is not a multiple of W has spare high bits in its last word,
// which may hold anything, so readers here mask or clamp them away.
constexpr unsigned W = BITS_PER_BITMAP_WORD;

// The word of a map for one search variant: inverted for zero searches, ANDed with the second
// map for the and-search, read in little-endian bit order for the _le forms.
struct search {
    const u32* a1;
    const u32* a2;
    u32 invert;
    bool le;

    // Both maps are combined before the inversion, so a zero search sees a set bit wherever the
    // map has a clear one, and find_next needs just one loop for all variants.
    u32 word(unsigned long i) const
    {
        u32 w = a1[i];
        if (a2)
            w &= a2[i];
        if (le)
            w = le32_to_cpu(w);
        return w ^ invert;
    }
};

// Returns the first matching bit at or after start, or size when there is none; callers test the
// result against size.
unsigned long find_next(const search& s, unsigned long size, unsigned long start)
{
    if (start >= size)
        return size;
    // Bits below start are cleared in the first word only. For start 40 that is word 1 without its
    // low 8 bits; start is then rounded down to 32, so that the loop and the final sum work from a
    // word boundary.
    u32 tmp = s.word(start / W) & BITMAP_FIRST_WORD_MASK(start);
    start -= start % W;
    while (!tmp) {
        start += W;
        if (start >= size)
            return size;
        tmp = s.word(start / W);
    }
    // The hit may be a spare bit past size in the last word, above all in an inverted word, so the
    // result is clamped. With size 40 and a hit on bit 45 the answer is 40, meaning nothing found.
    return min(start + __ffs(tmp), size);
}
}  // namespace

unsigned long find_next_bit(const u32* addr, unsigned long size, unsigned long offset)
{
    return find_next({addr, nullptr, 0, false}, size, offset);
}

unsigned long find_next_zero_bit(const u32* addr, unsigned long size, unsigned long offset)
{
    return find_next({addr, nullptr, ~u32(0), false}, size, offset);
}

unsigned long find_next_and_bit(const u32* addr1, const u32* addr2, unsigned long size,
                                unsigned long offset)
{
    return find_next({addr1, addr2, 0, false}, size, offset);
}

// In the little-endian layout bit n sits in byte n / 8 whatever the byte order of the CPU, so bit
// 10 is bit 2 of byte 1. Each word is converted as it is loaded, and the map itself is left alone.
unsigned long find_next_bit_le(const void* addr, unsigned long size, unsigned long offset)
{
    return find_next({static_cast<const u32*>(addr), nullptr, 0, true}, size, offset);
}

unsigned long find_next_zero_bit_le(const void* addr, unsigned long size, unsigned long offset)
{
    return find_next({static_cast<const u32*>(addr), nullptr, ~u32(0), true}, size, offset);
}

unsigned long find_last_bit(const u32* addr, unsigned long size)
{
    // An empty map has no last word: size - 1 would wrap round to a huge index.
    if (!size)
        return size;
    unsigned long idx = (size - 1) / W;
    // The mask drops the spare bits of the last word and is widened to all ones once the scan
    // moves down to a full word.
    u32 mask = BITMAP_LAST_WORD_MASK(size);
    for (;;) {
        u32 w = addr[idx] & mask;
        if (w)
            return idx * W + __fls(w);
        if (!idx)
            return size;
        idx--;
        mask = ~u32(0);
    }
}

// ---- whole-map operations ----

int __bitmap_equal(const u32* a, const u32* b, unsigned int nbits)
{
    // After the loop k is the index of the partial word, which is touched only if nbits % W is
    // nonzero. For 40 bits word 0 is compared whole and word 1 in its low 8 bits; for 64 bits no
    // third word is read. The and, andnot, intersects, subset and weight functions below work the
    // same way.
    unsigned int k, lim = nbits / W;
    for (k = 0; k < lim; k++)
        if (a[k] != b[k])
            return 0;
    if (nbits % W && ((a[k] ^ b[k]) & BITMAP_LAST_WORD_MASK(nbits)))
        return 0;
    return 1;
}

void __bitmap_complement(u32* dst, const u32* src, unsigned int nbits)
{
    // Whole words are written, so the spare bits of the last word are inverted as well and must
    // not be relied on to be zero.
    for (unsigned int k = 0; k < BITS_TO_U32(nbits); k++)
        dst[k] = ~src[k];
}

// Returns whether any bit is left in dst. The spare bits are masked out of both the stored word
// and the result, so they can't make an empty map look occupied. dst may be a or b, since each
// word is read before it is written.
int __bitmap_and(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    unsigned int k, lim = nbits / W;
    u32 result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & b[k]);
    if (nbits % W)
        result |= (dst[k] = a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

void __bitmap_or(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_U32(nbits); k++)
        dst[k] = a[k] | b[k];
}

void __bitmap_xor(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    for (unsigned int k = 0; k < BITS_TO_U32(nbits); k++)
        dst[k] = a[k] ^ b[k];
}

int __bitmap_andnot(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    unsigned int k, lim = nbits / W;
    u32 result = 0;
    for (k = 0; k < lim; k++)
        result |= (dst[k] = a[k] & ~b[k]);
    if (nbits % W)
        result |= (dst[k] = a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits));
    return result != 0;
}

int __bitmap_intersects(const u32* a, const u32* b, unsigned int nbits)
{
    unsigned int k, lim = nbits / W;
    for (k = 0; k < lim; k++)
        if (a[k] & b[k])
            return 1;
    if (nbits % W && (a[k] & b[k] & BITMAP_LAST_WORD_MASK(nbits)))
        return 1;
    return 0;
}

// True when a has no bit that b lacks, so an empty a is a subset of any b.
int __bitmap_subset(const u32* a, const u32* b, unsigned int nbits)
{
    unsigned int k, lim = nbits / W;
    for (k = 0; k < lim; k++)
        if (a[k] & ~b[k])
            return 0;
    if (nbits % W && (a[k] & ~b[k] & BITMAP_LAST_WORD_MASK(nbits)))
        return 0;
    return 1;
}

int __bitmap_weight(const u32* map, unsigned int nbits)
{
    unsigned int k, lim = nbits / W;
    int w = 0;
    for (k = 0; k < lim; k++)
        w += int(__sw_hweight32(map[k]));
    if (nbits % W)
        w += int(__sw_hweight32(map[k] & BITMAP_LAST_WORD_MASK(nbits)));
    return w;
}

void __bitmap_shift_right(u32* dst, const u32* src, unsigned int shift, unsigned int nbits)
{
    unsigned int lim = unsigned(BITS_TO_U32(nbits));
    unsigned int off = shift / W, rem = shift % W;
    u32 mask = BITMAP_LAST_WORD_MASK(nbits);
    // Ascending order reads every source word before it is overwritten, so src may be dst.
    for (unsigned int k = 0; off + k < lim; k++) {
        u32 upper = 0;
        // With rem at zero the shift by W - rem would be a full 32 bits, which is undefined, hence
        // the test. The low bits of the next word move into the top of this one: for a shift of
        // 36, off is 1 and rem is 4, so dst[0] takes src[1] >> 4 and the low 4 bits of src[2].
        if (rem && off + k + 1 < lim) {
            upper = src[off + k + 1];
            if (off + k + 1 == lim - 1)
                upper &= mask;
            upper <<= W - rem;
        }
        u32 lower = src[off + k];
        // Spare bits of the source's last word would otherwise be shifted down into the valid
        // range.
        if (off + k == lim - 1)
            lower &= mask;
        lower >>= rem;
        dst[k] = lower | upper;
    }
    // A shift past the whole map leaves nothing: clear every word, never before dst.
    if (off)
        memset(&dst[lim - min(off, lim)], 0, min(off, lim) * sizeof(u32));
}

void __bitmap_shift_left(u32* dst, const u32* src, unsigned int shift, unsigned int nbits)
{
    unsigned int lim = unsigned(BITS_TO_U32(nbits));
    unsigned int off = shift / W, rem = shift % W;
    // Descending order, so that src may be dst.
    for (long k = long(lim) - long(off) - 1; k >= 0; k--) {
        // Takes the bits that cross over from the word below. Word 0 has none below it, and a rem
        // of zero would again mean a shift by 32. Bits pushed past nbits within the last word are
        // not masked off here.
        u32 lower = (rem && k > 0) ? src[k - 1] >> (W - rem) : 0;
        u32 upper = src[k] << rem;
        dst[k + off] = lower | upper;
    }
    // The low off words received nothing from the loop. The count is capped at the map's length,
    // so a shift longer than the map clears it and writes nothing beyond.
    if (off)
        memset(dst, 0, min(off, lim) * sizeof(u32));
}

void bitmap_copy_le(void* dst, const u32* src, unsigned int nbits)
{
    auto d = static_cast<u32*>(dst);
    // Converts whole words only: for 70 bits, words 0 and 1 are written and a third word of dst
    // keeps its content.
    for (unsigned int i = 0; i < nbits / W; i++)
        d[i] = cpu_to_le32(src[i]);
}

// ---- ranges and regions ----

void __bitmap_set(u32* map, unsigned int start, int len)
{
    u32* p = map + BIT_WORD(start);
    const unsigned int size = start + unsigned(len);
    int bits_to_set = int(W - start % W);
    u32 mask_to_set = BITMAP_FIRST_WORD_MASK(start);
    // Each pass fills up to a word boundary. For start 30 and len 5 the first pass sets bits 30
    // and 31 and leaves len 3; the rest is less than a word and is set below as bits 0 to 2 of the
    // next word.
    while (len - bits_to_set >= 0) {
        *p++ |= mask_to_set;
        len -= bits_to_set;
        bits_to_set = W;
        mask_to_set = ~u32(0);
    }
    // When the range ends exactly on a word boundary, p may already point past the map, so it must
    // not be touched. Both masks are needed for a range inside one word: start 4 and len 3 give
    // bits 4 to 6.
    if (len > 0)
        *p |= mask_to_set & BITMAP_LAST_WORD_MASK(size);
}

void __bitmap_clear(u32* map, unsigned int start, int len)
{
    u32* p = map + BIT_WORD(start);
    const unsigned int size = start + unsigned(len);
    int bits_to_clear = int(W - start % W);
    u32 mask_to_clear = BITMAP_FIRST_WORD_MASK(start);
    while (len - bits_to_clear >= 0) {
        *p++ &= ~mask_to_clear;
        len -= bits_to_clear;
        bits_to_clear = W;
        mask_to_clear = ~u32(0);
    }
    // As in __bitmap_set, p is left alone when nothing remains.
    if (len > 0)
        *p &= ~(mask_to_clear & BITMAP_LAST_WORD_MASK(size));
}

// Finds nr clear bits in a row at an aligned place. Failure is reported as a value above size, so
// callers compare the result with size.
unsigned long bitmap_find_next_zero_area_off(const u32* map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset)
{
    for (;;) {
        unsigned long index = find_next_zero_bit(map, size, start);
        // Rounds up so that index + align_offset is a multiple of align_mask + 1, which must be a
        // power of two. With mask 7 and offset 3, index 6 becomes 13, as 13 + 3 is 16.
        index = ((index + align_offset + align_mask) & ~align_mask) - align_offset;
        unsigned long end = index + nr;
        if (end > size)
            return end;
        unsigned long i = find_next_bit(map, end, index);
        if (i >= end)
            return index;
        // Any window that covers the set bit i fails too, so the search resumes just behind it.
        start = i + 1;
    }
}

namespace {
enum region_op { REG_OP_ISFREE, REG_OP_ALLOC, REG_OP_RELEASE };

// The regions are 2^order bits at a multiple of 2^order, so a region either lies inside one
// word or covers whole words.
int region_op(u32* map, unsigned int pos, int order, region_op op)
{
    unsigned int nbits_reg = 1u << order;
    unsigned int index = pos / W;
    unsigned int offset = pos % W;
    unsigned int nwords = unsigned(BITS_TO_U32(nbits_reg));
    unsigned int nbits_in_word = min(nbits_reg, W);
    // Shifting a u32 by 32 is undefined, so the full word has its own case. Order 3 at pos 40
    // gives index 1 and mask 0xff00; order 6 gives two words with a full mask, where the alignment
    // of pos makes offset zero.
    u32 mask = nbits_in_word == W ? ~u32(0) : ((u32(1) << nbits_in_word) - 1);
    mask <<= offset;

    switch (op) {
    case REG_OP_ISFREE:
        for (unsigned int i = 0; i < nwords; i++)
            if (map[index + i] & mask)
                return 0;
        return 1;
    case REG_OP_ALLOC:
        for (unsigned int i = 0; i < nwords; i++)
            map[index + i] |= mask;
        break;
    case REG_OP_RELEASE:
        for (unsigned int i = 0; i < nwords; i++)
            map[index + i] &= ~mask;
        break;
    }
    return 0;
}

// Orders whose region size does not fit the 32-bit bit numbers cannot name a region.
bool region_order_valid(int order) { return order >= 0 && order < 31; }
}  // namespace

int bitmap_find_free_region(u32* map, unsigned int bits, int order)
{
    if (!region_order_valid(order))
        return -ENOMEM;
    unsigned long step = 1ul << order;
    // First fit over aligned positions: with bits 0 and 5 taken, order 2 tries 0 and 4 and returns
    // 8. The test and the allocation are separate plain accesses, so the caller must keep other
    // writers of the map out.
    for (unsigned long pos = 0; pos + step <= bits; pos += step) {
        if (!region_op(map, unsigned(pos), order, REG_OP_ISFREE))
            continue;
        region_op(map, unsigned(pos), order, REG_OP_ALLOC);
        return int(pos);
    }
    return -ENOMEM;
}

void bitmap_release_region(u32* map, unsigned int pos, int order)
{
    if (region_order_valid(order))
        region_op(map, pos, order, REG_OP_RELEASE);
}

int bitmap_allocate_region(u32* map, unsigned int pos, int order)
{
    if (!region_order_valid(order))
        return -EBUSY;
    if (!region_op(map, pos, order, REG_OP_ISFREE))
        return -EBUSY;
    region_op(map, pos, order, REG_OP_ALLOC);
    return 0;
}

unsigned long memweight(const void* ptr, size_t bytes)
{
    unsigned long ret = 0;
    auto p = static_cast<const u8*>(ptr);
    // Counts single bytes up to a u32 boundary, so that the middle run can be read as words; the
    // bytes left over are counted at the end.
    for (; bytes > 0 && (uintptr_t(p) % sizeof(u32)); bytes--, p++)
        ret += __sw_hweight8(*p);
    size_t words = bytes / sizeof(u32);
    if (words) {
        // The bit count of the word run goes through a signed 32-bit count.
        BUG_ON(words >= 0x7fffffff / W);
        ret += unsigned(__bitmap_weight(reinterpret_cast<const u32*>(p), unsigned(words * W)));
        bytes -= words * sizeof(u32);
        p += words * sizeof(u32);
    }
    for (; bytes > 0; bytes--, p++)
        ret += __sw_hweight8(*p);
    return ret;
}

// ---- text ----

int __bitmap_parse(const char* buf, unsigned int buflen, int is_user, u32* map, int nmaskbits)
{
    auto ubuf = reinterpret_cast<const char __user*>(buf);
    int c = 0, old_c, totaldigits = 0, ndigits, nchunks = 0, nbits = 0;
    u32 chunk;

    if (nmaskbits < 0)
        return -EINVAL;
    // The map is cleared before any input is read, so after an error it holds the chunks stored so
    // far, not its former content.
    bitmap_zero(map, unsigned(nmaskbits));
    do {
        chunk = 0;
        ndigits = totaldigits;
        while (buflen) {
            old_c = c;
            if (is_user) {
                char ch;
                if (user_copy_in(&ch, ubuf++, 1))
                    return -EFAULT;
                c = static_cast<unsigned char>(ch);
            } else {
                c = static_cast<unsigned char>(*buf++);
            }
            buflen--;
            if (isspace(c))
                continue;
            // White space is allowed before the first digit and at the very end only.
            if (totaldigits && c && isspace(old_c))
                return -EINVAL;
            if (c == '\0' || c == ',')
                break;
            if (!isxdigit(c))
                return -EINVAL;
            // A chunk holds eight digits: a ninth would push bits out of the top.
            if (chunk & 0xf0000000u)
                return -EOVERFLOW;
            chunk = (chunk << 4) | u32(hex_to_bin(char(c)));
            totaldigits++;
        }
        // A chunk without digits is an error, which covers empty input and two commas in a row.
        if (ndigits == totaldigits)
            return -EINVAL;
        // Leading zero chunks take up no bits, so a text with more groups than the mask has words
        // is accepted if the extra ones are zero. The continue goes on to the loop's condition.
        if (nchunks == 0 && chunk == 0)
            continue;
        // Refused before the store: a mask of fewer bits than the chunk holds may have no
        // word at all to store into.
        int add = nchunks == 0 ? ktl::bit_width(chunk) : int(W);
        if (nbits + add > nmaskbits)
            return -EOVERFLOW;
        // Earlier chunks are the more significant ones and move up a word for each new chunk.
        // "1,00000002" first stores 1, then shifts it to bit 32 and ORs in 2, leaving bits 1 and
        // 32 set; nbits counts 1 + 32, so the mask needs at least 33 bits.
        __bitmap_shift_left(map, map, W, unsigned(nmaskbits));
        *map |= chunk;
        nchunks++;
        nbits += add;
    } while (buflen && c == ',');
    return 0;
}

int bitmap_parse_user(const char __user* ubuf, unsigned int ulen, u32* map, int nmaskbits)
{
    // Each byte is read with the checked user copy, which refuses addresses past the limit.
    return __bitmap_parse(reinterpret_cast<const char*>(ubuf), ulen, 1, map, nmaskbits);
}

namespace {
// Describes the bits from start to end inclusive, cut into groups of group bits of which the first
// used are set.
struct list_region {
    u32 start;
    u32 end;
    u64 used;
    u64 group;
};

bool region_end_char(char c) { return c == '\0' || c == ',' || isspace(c); }

// One decimal number; the text after it, or an encoded error.
const char* parse_list_number(const char* s, u32* out)
{
    u64 v;
    unsigned int rv = parse_integer_digits(s, 10, PARSE_INTEGER_NO_LIMIT, &v);
    if (!rv)
        return static_cast<const char*>(ERR_PTR(-EINVAL));
    // The overflow flag is tested apart from the value, and numbers beyond 32 bits are refused
    // before the narrowing store.
    if ((rv & KSTRTOX_OVERFLOW) || v > 0xffffffffu)
        return static_cast<const char*>(ERR_PTR(-EOVERFLOW));
    *out = u32(v);
    return s + rv;
}

// "start[-end[:used/group]]"; the text after the region, or an encoded error.
const char* parse_list_region(const char* s, list_region* r)
{
    s = parse_list_number(s, &r->start);
    if (IS_ERR(s))
        return s;
    r->end = r->start;
    if (*s == '-') {
        s = parse_list_number(s + 1, &r->end);
        if (IS_ERR(s))
            return s;
        if (*s == ':') {
            u32 used, group;
            s = parse_list_number(s + 1, &used);
            if (IS_ERR(s))
                return s;
            if (*s != '/')
                return static_cast<const char*>(ERR_PTR(-EINVAL));
            s = parse_list_number(s + 1, &group);
            if (IS_ERR(s))
                return s;
            if (!region_end_char(*s))
                return static_cast<const char*>(ERR_PTR(-EINVAL));
            r->used = used;
            r->group = group;
            return s;
        }
    }
    if (!region_end_char(*s))
        return static_cast<const char*>(ERR_PTR(-EINVAL));
    // Computed in 64 bits so that an end of 2^32 - 1 is a range error, not a zero group.
    r->used = r->group = u64(r->end) + 1;
    return s;
}
}  // namespace

int bitmap_parselist(const char* buf, u32* map, int nmaskbits)
{
    if (nmaskbits < 0)
        return -EINVAL;
    bitmap_zero(map, unsigned(nmaskbits));
    if (!buf)
        return 0;
    for (;;) {
        // A line feed ends the text like a NUL (sysfs writes end with one), so it is not
        // skipped with the other white space.
        while (*buf == ',' || (isspace(*buf) && *buf != '\n'))
            buf++;
        if (!*buf || *buf == '\n')
            return 0;
        list_region r;
        buf = parse_list_region(buf, &r);
        if (IS_ERR(buf))
            return int(PTR_ERR(buf));
        // A zero group would keep the loop below from advancing.
        if (r.start > r.end || r.group == 0 || r.group < r.used)
            return -EINVAL;
        // Checked before anything is set, so __bitmap_set stays inside the map. Regions parsed
        // earlier remain set when a later one fails.
        if (r.end >= unsigned(nmaskbits))
            return -ERANGE;
        // For "0-15:2/8" this sets bits 0, 1, 8 and 9. A plain "4-7" has used and group 8, so one
        // pass sets min(4, 8) bits and the next start, 12, is past the end. The 64-bit s can't
        // wrap when end is near 2^32.
        for (u64 s = r.start; s <= r.end; s += r.group)
            __bitmap_set(map, unsigned(s), int(min<u64>(r.end - s + 1, r.used)));
    }
}

namespace {
// Appends to a bounded buffer while counting the whole length.
struct text_out {
    char* buf;
    size_t size;
    size_t len;

    // len grows even when the character is dropped, so the formatters return the length the full
    // text would need. No terminator is written.
    void put(char c)
    {
        if (len < size)
            buf[len] = c;
        len++;
    }
    void put_dec(unsigned long v)
    {
        char tmp[12];
        int n = 0;
        // Digits come out lowest first and are then emitted in reverse; testing at the end of the
        // loop gives zero its one digit.
        do {
            tmp[n++] = char('0' + v % 10);
            v /= 10;
        } while (v);
        while (n)
            put(tmp[--n]);
    }
};
}  // namespace

size_t bitmap_format_mask(char* buf, size_t size, const u32* map, unsigned int nbits)
{
    text_out out{buf, size, 0};
    // Most significant group first; the top group shows only the digits its bits need.
    int words = int(BITS_TO_U32(nbits));
    for (int i = words - 1; i >= 0; i--) {
        u32 w = map[i];
        int digits = 8;
        if (i == words - 1) {
            if (nbits % W)
                w &= BITMAP_LAST_WORD_MASK(nbits);
            unsigned int top_bits = nbits % W ? nbits % W : W;
            // For 40 bits the top group has 8 bits and prints 2 digits, so a full map reads
            // "ff,ffffffff".
            digits = int((top_bits + 3) / 4);
        }
        for (int d = digits - 1; d >= 0; d--)
            out.put(hex_asc[(w >> (d * 4)) & 0xf]);
        if (i)
            out.put(',');
    }
    return out.len;
}

size_t bitmap_format_list(char* buf, size_t size, const u32* map, unsigned int nbits)
{
    text_out out{buf, size, 0};
    bool first = true;
    unsigned long start = find_first_bit(map, nbits);
    while (start < nbits) {
        // A run ends just before the next clear bit. If it reaches the end of the map the search
        // returns nbits, which makes end the last valid bit. Bits 0 to 3 and 5 print as "0-3,5".
        unsigned long end = find_next_zero_bit(map, nbits, start + 1) - 1;
        if (!first)
            out.put(',');
        first = false;
        out.put_dec(start);
        if (end > start) {
            out.put('-');
            out.put_dec(end);
        }
        start = find_next_bit(map, nbits, end + 1);
    }
    return out.len;
}

int bitmap_print_to_pagebuf(bool list, char* buf, const u32* map, int nmaskbits)
{
    // The text of "%*pbl\n" or "%*pb\n" with the width nmaskbits, bounded like scnprintf by
    // the room left in the buffer's page.
    size_t room = PAGE_SIZE - (uintptr_t(buf) & (PAGE_SIZE - 1));
    unsigned int nbits = nmaskbits > 0 ? unsigned(nmaskbits) : 0;
    size_t n = list ? bitmap_format_list(buf, room - 1, map, nbits)
                    : bitmap_format_mask(buf, room - 1, map, nbits);
    // The newline is added only if it fits in front of the terminator, for which one byte of room
    // is held back.
    if (n < room - 1)
        buf[n++] = '\n';
    // The formatters return the untruncated length, which must be cut to the text actually stored
    // before it is used as an index.
    n = min(n, room - 1);
    buf[n] = '\0';
    return int(n);
}

}  // namespace varnu
