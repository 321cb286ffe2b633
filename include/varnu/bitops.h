// Single-bit operations and bit searches over bitmaps.
//
// A bitmap is an array of 32-bit words: bit n lives in word n / 32 at bit n % 32, bit 0 being
// the least significant bit of its word. The words are u32 on both builds (not unsigned long,
// which is 64 bits on the host), so that a map means the same bits in host tests and in the
// image.
//
// The single-bit operations take any unsigned word type, so that records holding their bits
// in an unsigned long or a u32 use the same calls. The plain names are atomic (a
// load-reserved/store-conditional loop on the e500); the double-underscore forms are plain
// read-modify-write for words nobody else changes at the same time.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/hweight.h>
#include <varnu/ktl/bit.h>
#include <varnu/ktl/type_traits.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned BITS_PER_BITMAP_WORD = 32;

// Words of a bitmap of nbits bits.
constexpr unsigned long BITS_TO_U32(unsigned long nbits)
{
    return (nbits + BITS_PER_BITMAP_WORD - 1) / BITS_PER_BITMAP_WORD;
}

// A bitmap of a size known at compile time.
#define DECLARE_BITMAP(name, bits) ::varnu::u32 name[::varnu::BITS_TO_U32(bits)]

constexpr u32 BIT_MASK(unsigned long nr) { return u32(1) << (nr % BITS_PER_BITMAP_WORD); }
constexpr unsigned long BIT_WORD(unsigned long nr) { return nr / BITS_PER_BITMAP_WORD; }

template <typename W>
concept bit_word = ktl::is_unsigned_v<W> && ktl::is_integral_v<W>;

// ---- single bits, atomic ----

template <bit_word W>
inline void set_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    __atomic_fetch_or(&addr[nr / bits], W(1) << (nr % bits), __ATOMIC_RELAXED);
}

template <bit_word W>
inline void clear_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    __atomic_fetch_and(&addr[nr / bits], W(~(W(1) << (nr % bits))), __ATOMIC_RELAXED);
}

template <bit_word W>
inline void change_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    __atomic_fetch_xor(&addr[nr / bits], W(1) << (nr % bits), __ATOMIC_RELAXED);
}

template <bit_word W>
inline bool test_and_set_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    W mask = W(1) << (nr % bits);
    return ordered_op([&] { return __atomic_fetch_or(&addr[nr / bits], mask, __ATOMIC_RELAXED); }) & mask;
}

template <bit_word W>
inline bool test_and_clear_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    W mask = W(1) << (nr % bits);
    return ordered_op([&] { return __atomic_fetch_and(&addr[nr / bits], W(~mask), __ATOMIC_RELAXED); }) & mask;
}

template <bit_word W>
inline bool test_and_change_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    W mask = W(1) << (nr % bits);
    return ordered_op([&] { return __atomic_fetch_xor(&addr[nr / bits], mask, __ATOMIC_RELAXED); }) & mask;
}

// Release and acquire forms for bits used as locks (ordered as atomic.h says).
template <bit_word W>
inline bool test_and_set_bit_lock(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    W mask = W(1) << (nr % bits);
    return ordered_op([&] { return __atomic_fetch_or(&addr[nr / bits], mask, __ATOMIC_RELAXED); }) & mask;
}

template <bit_word W>
inline void clear_bit_unlock(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    barrier();
    __atomic_fetch_and(&addr[nr / bits], W(~(W(1) << (nr % bits))), __ATOMIC_RELAXED);
    barrier();
}

// ---- single bits, plain ----

template <bit_word W>
inline void __set_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    addr[nr / bits] = addr[nr / bits] | W(1) << (nr % bits);
}

template <bit_word W>
inline void __clear_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    addr[nr / bits] = addr[nr / bits] & W(~(W(1) << (nr % bits)));
}

template <bit_word W>
inline void __change_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    addr[nr / bits] = addr[nr / bits] ^ W(1) << (nr % bits);
}

template <bit_word W>
inline bool __test_and_set_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    W mask = W(1) << (nr % bits);
    W old = addr[nr / bits];
    addr[nr / bits] = old | mask;
    return old & mask;
}

template <bit_word W>
inline bool __test_and_clear_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    W mask = W(1) << (nr % bits);
    W old = addr[nr / bits];
    addr[nr / bits] = old & W(~mask);
    return old & mask;
}

template <bit_word W>
inline bool __test_and_change_bit(unsigned long nr, volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    W mask = W(1) << (nr % bits);
    W old = addr[nr / bits];
    addr[nr / bits] = old ^ mask;
    return old & mask;
}

template <bit_word W>
inline bool test_bit(unsigned long nr, const volatile W* addr)
{
    constexpr unsigned bits = sizeof(W) * 8;
    return (addr[nr / bits] >> (nr % bits)) & 1;
}

// ---- bits of one word ----

// Index of the lowest set bit; the word must not be 0.
inline unsigned long __ffs(unsigned long word) { return unsigned(ktl::countr_zero(word)); }
// Index of the highest set bit; the word must not be 0.
inline unsigned long __fls(unsigned long word)
{
    return unsigned(ktl::bit_width(word) - 1);
}
// One-based position of the highest set bit, 0 for a zero word.
inline int fls(unsigned int x) { return ktl::bit_width(x); }
inline int fls64(u64 x) { return ktl::bit_width(x); }
inline unsigned long ffz(unsigned long word) { return __ffs(~word); }

inline unsigned int hweight_u32(u32 w) { return hweight32(w); }

constexpr u32 rol32(u32 w, unsigned s) { return (w << (s & 31)) | (w >> ((-s) & 31)); }
constexpr u32 ror32(u32 w, unsigned s) { return (w >> (s & 31)) | (w << ((-s) & 31)); }

// ---- searches (every search returns size when nothing is found) ----

unsigned long find_next_bit(const u32* addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit(const u32* addr, unsigned long size, unsigned long offset);
// Bits set in both maps; a null addr2 counts as all ones.
unsigned long find_next_and_bit(const u32* addr1, const u32* addr2, unsigned long size,
                                unsigned long offset);
unsigned long find_last_bit(const u32* addr, unsigned long size);

inline unsigned long find_first_bit(const u32* addr, unsigned long size)
{
    return find_next_bit(addr, size, 0);
}
inline unsigned long find_first_zero_bit(const u32* addr, unsigned long size)
{
    return find_next_zero_bit(addr, size, 0);
}

// Little-endian bitmaps: bit n is bit n % 8 of byte n / 8, the layout of on-disk and on-wire
// maps. The map is still read a 32-bit word at a time, so it must be word aligned.
unsigned long find_next_bit_le(const void* addr, unsigned long size, unsigned long offset);
unsigned long find_next_zero_bit_le(const void* addr, unsigned long size, unsigned long offset);
inline unsigned long find_first_zero_bit_le(const void* addr, unsigned long size)
{
    return find_next_zero_bit_le(addr, size, 0);
}

// Iteration over the set or clear bits of a map.
#define for_each_set_bit(bit, addr, size)                                  \
    for ((bit) = ::varnu::find_first_bit((addr), (size)); (bit) < (size); \
         (bit) = ::varnu::find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size)                                     \
    for ((bit) = ::varnu::find_first_zero_bit((addr), (size)); (bit) < (size); \
         (bit) = ::varnu::find_next_zero_bit((addr), (size), (bit) + 1))

}  // namespace varnu
