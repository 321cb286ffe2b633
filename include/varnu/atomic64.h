// 64-bit atomic variables on a core whose atomic instructions are 32 bits wide. Each
// operation runs its whole read-modify-write with external interrupts disabled, which makes
// it atomic on this single-processor system (not against another processor: there is none).
#pragma once

#include <varnu/types.h>

namespace varnu {

// The value in two words, high word first (the natural order of a big-endian 64-bit store).
struct atomic64 {
    s64 counter;
};
using atomic64_t = atomic64;

#define ATOMIC64_INIT(i) {(i)}

s64 atomic64_read(const atomic64* v);
void atomic64_set(atomic64* v, s64 i);

void atomic64_add(s64 a, atomic64* v);
void atomic64_sub(s64 a, atomic64* v);
void atomic64_and(s64 a, atomic64* v);
void atomic64_or(s64 a, atomic64* v);
void atomic64_xor(s64 a, atomic64* v);

// The new value.
s64 atomic64_add_return(s64 a, atomic64* v);
s64 atomic64_sub_return(s64 a, atomic64* v);
s64 atomic64_and_return(s64 a, atomic64* v);
s64 atomic64_or_return(s64 a, atomic64* v);
s64 atomic64_xor_return(s64 a, atomic64* v);

// The old value.
s64 atomic64_fetch_add(s64 a, atomic64* v);
s64 atomic64_fetch_sub(s64 a, atomic64* v);
s64 atomic64_fetch_and(s64 a, atomic64* v);
s64 atomic64_fetch_or(s64 a, atomic64* v);
s64 atomic64_fetch_xor(s64 a, atomic64* v);

// Value - 1, stored only when it is not negative (returned either way).
s64 atomic64_dec_if_positive(atomic64* v);
// Stores n when the value is o; returns the value found.
s64 atomic64_cmpxchg(atomic64* v, s64 o, s64 n);
s64 atomic64_xchg(atomic64* v, s64 n);
// Adds a unless the value is u; returns the value found.
s64 atomic64_fetch_add_unless(atomic64* v, s64 a, s64 u);

// An addition inside a section the caller already runs with interrupts disabled, so that
// several counters change under one masking instead of one each.
inline void atomic64_add_irqs_off(s64 a, atomic64* v) { v->counter = s64(u64(v->counter) + u64(a)); }

inline void atomic64_inc(atomic64* v) { atomic64_add(1, v); }
inline void atomic64_dec(atomic64* v) { atomic64_sub(1, v); }
inline s64 atomic64_inc_return(atomic64* v) { return atomic64_add_return(1, v); }
inline s64 atomic64_dec_return(atomic64* v) { return atomic64_sub_return(1, v); }
inline bool atomic64_dec_and_test(atomic64* v) { return atomic64_dec_return(v) == 0; }
inline bool atomic64_add_unless(atomic64* v, s64 a, s64 u) { return atomic64_fetch_add_unless(v, a, u) != u; }
inline bool atomic64_inc_not_zero(atomic64* v) { return atomic64_add_unless(v, 1, 0); }

}  // namespace varnu
