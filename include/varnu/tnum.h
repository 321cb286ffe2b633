// Tracked numbers: what the verifier knows, bit by bit, about a 64-bit value. A bit set in
// `mask` is unknown (and clear in `value`); a bit clear in `mask` is known and equals the bit
// of `value`. The number admits every x with x & ~mask == value. Pure functions on two words:
// they never fail, allocate or sleep, and wrap modulo 2^64.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct tnum {
    u64 value;
    u64 mask;
};

constexpr tnum tnum_unknown = {0, ~0ull};

constexpr tnum tnum_const(u64 k) { return tnum{k, 0}; }
constexpr bool tnum_is_known(tnum a) { return a.mask == 0; }
constexpr bool tnum_known_as(tnum a, u64 k) { return a.mask == 0 && a.value == k; }
constexpr bool tnum_fully_unknown(tnum a) { return a.mask == ~0ull; }

// The smallest aligned block that holds [min, max] (min <= max).
tnum tnum_range(u64 min, u64 max);
// Shifts of 64 or more are never passed.
tnum tnum_lshift(tnum a, u8 shift);
tnum tnum_rshift(tnum a, u8 shift);
// Arithmetic right shift at `bitness` 32 (the result's high word known zero) or 64.
tnum tnum_arshift(tnum a, u8 min_shift, u8 bitness);
tnum tnum_add(tnum a, tnum b);
tnum tnum_sub(tnum a, tnum b);
tnum tnum_and(tnum a, tnum b);
tnum tnum_or(tnum a, tnum b);
tnum tnum_mul(tnum a, tnum b);
// Both describe the same number: what is known from either.
tnum tnum_intersect(tnum a, tnum b);
// The low size * 8 bits (size 1, 2, 4 or 8).
tnum tnum_cast(tnum a, u8 size);
// Every admitted number is a multiple of `size` (a power of two; 0 counts as aligned).
bool tnum_is_aligned(tnum a, u64 size);
// Every number that b admits, a admits too.
bool tnum_in(tnum a, tnum b);
// "(value; mask)" in hexadecimal, bounded by size; the length of the full text.
int tnum_strn(char* str, size_t size, tnum a);

}  // namespace varnu
