// Bitmaps of any length: whole-map operations, ranges and power-of-two regions, counting,
// shifting, the mask and list text forms, and allocation.
//
// Maps are arrays of u32 words (see bitops.h). The bits past nbits in the last word are spare
// bits: tests and counts never see them; `__bitmap_and` and `__bitmap_andnot` write them as
// zero, while the whole-word operations (complement, or, xor) may set them.
//
// The small-map forms (`bitmap_zero`, `bitmap_and`, ...) are the ones callers use; they
// forward to the out-of-line `__bitmap_*` operations.
#pragma once

#include <varnu/bitops.h>
#include <varnu/string.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

// Mask of the valid bits of the last word of an nbits map (all ones for a multiple of 32).
constexpr u32 BITMAP_LAST_WORD_MASK(unsigned long nbits)
{
    return ~u32(0) >> (-nbits & (BITS_PER_BITMAP_WORD - 1));
}
// Mask of the bits at and above start within its word.
constexpr u32 BITMAP_FIRST_WORD_MASK(unsigned long start)
{
    return ~u32(0) << (start & (BITS_PER_BITMAP_WORD - 1));
}

// ---- whole-map operations ----

int __bitmap_equal(const u32* a, const u32* b, unsigned int nbits);
void __bitmap_complement(u32* dst, const u32* src, unsigned int nbits);
int __bitmap_and(u32* dst, const u32* a, const u32* b, unsigned int nbits);
void __bitmap_or(u32* dst, const u32* a, const u32* b, unsigned int nbits);
void __bitmap_xor(u32* dst, const u32* a, const u32* b, unsigned int nbits);
int __bitmap_andnot(u32* dst, const u32* a, const u32* b, unsigned int nbits);
int __bitmap_intersects(const u32* a, const u32* b, unsigned int nbits);
int __bitmap_subset(const u32* a, const u32* b, unsigned int nbits);
int __bitmap_weight(const u32* map, unsigned int nbits);
void __bitmap_shift_right(u32* dst, const u32* src, unsigned int shift, unsigned int nbits);
void __bitmap_shift_left(u32* dst, const u32* src, unsigned int shift, unsigned int nbits);
// Copies nbits / 32 whole words, reversing the bytes of each: native map to little-endian map.
void bitmap_copy_le(void* dst, const u32* src, unsigned int nbits);

// ---- ranges and regions ----

void __bitmap_set(u32* map, unsigned int start, int len);
void __bitmap_clear(u32* map, unsigned int start, int len);

// First index at or after start where nr clear bits begin, with index + align_offset a
// multiple of align_mask + 1; a value above size when there is none.
unsigned long bitmap_find_next_zero_area_off(const u32* map, unsigned long size,
                                             unsigned long start, unsigned int nr,
                                             unsigned long align_mask,
                                             unsigned long align_offset);
inline unsigned long bitmap_find_next_zero_area(const u32* map, unsigned long size,
                                                unsigned long start, unsigned int nr,
                                                unsigned long align_mask)
{
    return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, 0);
}

// Power-of-two regions: 2^order bits at a multiple of 2^order.
int bitmap_find_free_region(u32* map, unsigned int bits, int order);
void bitmap_release_region(u32* map, unsigned int pos, int order);
int bitmap_allocate_region(u32* map, unsigned int pos, int order);

// Set bits in a byte range of any alignment.
unsigned long memweight(const void* ptr, size_t bytes);

// ---- text ----

// The mask form: comma-separated 32-bit hexadecimal chunks, most significant first.
[[nodiscard]] int __bitmap_parse(const char* buf, unsigned int buflen, int is_user, u32* map,
                                 int nmaskbits);
[[nodiscard]] int bitmap_parse_user(const char __user* ubuf, unsigned int ulen, u32* map,
                                    int nmaskbits);
[[nodiscard]] inline int bitmap_parse(const char* buf, unsigned int buflen, u32* map,
                                      int nmaskbits)
{
    return __bitmap_parse(buf, buflen, 0, map, nmaskbits);
}
// The list form: comma-separated decimal bits and ranges "a-b", with "a-b:used/group".
[[nodiscard]] int bitmap_parselist(const char* buf, u32* map, int nmaskbits);
[[nodiscard]] int bitmap_parselist_user(const char __user* ubuf, unsigned int ulen, u32* map,
                                        int nmaskbits);

// Formats the map into a buffer lying inside one page (room to the page's end), in list form
// ("%*pbl\n") when list is true, else mask form ("%*pb\n"); returns the characters written.
int bitmap_print_to_pagebuf(bool list, char* buf, const u32* map, int nmaskbits);

// The printed forms behind "%*pb" and "%*pbl", for the format engine: the text is written into
// buf up to size bytes (no terminator) and the length of the whole text is returned, so that
// a caller can count output that did not fit. Mask form: 32-bit groups in hexadecimal, most
// significant first, the first group with only the digits its bits need. List form: ascending
// comma-separated runs, "a-b" or a single number.
size_t bitmap_format_mask(char* buf, size_t size, const u32* map, unsigned int nbits);
size_t bitmap_format_list(char* buf, size_t size, const u32* map, unsigned int nbits);

// ---- allocation ----

[[nodiscard]] u32* bitmap_alloc(unsigned int nbits, gfp_t flags);
[[nodiscard]] u32* bitmap_zalloc(unsigned int nbits, gfp_t flags);
void bitmap_free(const u32* map);

// ---- the forms callers use ----

inline void bitmap_zero(u32* dst, unsigned int nbits)
{
    memset(dst, 0, BITS_TO_U32(nbits) * sizeof(u32));
}
inline void bitmap_fill(u32* dst, unsigned int nbits)
{
    memset(dst, 0xff, BITS_TO_U32(nbits) * sizeof(u32));
}
inline void bitmap_copy(u32* dst, const u32* src, unsigned int nbits)
{
    memcpy(dst, src, BITS_TO_U32(nbits) * sizeof(u32));
}
inline int bitmap_and(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    return __bitmap_and(dst, a, b, nbits);
}
inline void bitmap_or(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    __bitmap_or(dst, a, b, nbits);
}
inline void bitmap_xor(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    __bitmap_xor(dst, a, b, nbits);
}
inline int bitmap_andnot(u32* dst, const u32* a, const u32* b, unsigned int nbits)
{
    return __bitmap_andnot(dst, a, b, nbits);
}
inline void bitmap_complement(u32* dst, const u32* src, unsigned int nbits)
{
    __bitmap_complement(dst, src, nbits);
}
inline bool bitmap_equal(const u32* a, const u32* b, unsigned int nbits)
{
    return __bitmap_equal(a, b, nbits);
}
inline bool bitmap_intersects(const u32* a, const u32* b, unsigned int nbits)
{
    return __bitmap_intersects(a, b, nbits);
}
inline bool bitmap_subset(const u32* a, const u32* b, unsigned int nbits)
{
    return __bitmap_subset(a, b, nbits);
}
inline bool bitmap_empty(const u32* map, unsigned int nbits)
{
    return find_first_bit(map, nbits) >= nbits;
}
inline bool bitmap_full(const u32* map, unsigned int nbits)
{
    return find_first_zero_bit(map, nbits) >= nbits;
}
inline int bitmap_weight(const u32* map, unsigned int nbits)
{
    return __bitmap_weight(map, nbits);
}
inline void bitmap_set(u32* map, unsigned int start, unsigned int nbits)
{
    __bitmap_set(map, start, int(nbits));
}
inline void bitmap_clear(u32* map, unsigned int start, unsigned int nbits)
{
    __bitmap_clear(map, start, int(nbits));
}
inline void bitmap_shift_right(u32* dst, const u32* src, unsigned int shift, unsigned int nbits)
{
    __bitmap_shift_right(dst, src, shift, nbits);
}
inline void bitmap_shift_left(u32* dst, const u32* src, unsigned int shift, unsigned int nbits)
{
    __bitmap_shift_left(dst, src, shift, nbits);
}

}  // namespace varnu
