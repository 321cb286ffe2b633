// Atomic counters. One processor, but interrupt handlers may race with the code they
// interrupt, so read-modify-write operations are real atomic sequences (lwarx/stwcx. on the
// e500), built on the compiler's builtins.
//
// The ordered forms order nothing in hardware. With one processor, the only code that runs
// between two of its instructions is an interrupt's, and a processor sees its own loads and
// stores in program order: what the ordering must stop is the compiler moving accesses across
// the operation, which a compiler barrier on each side does. The builtins' ordered forms would
// add a sync on each side (msync, the e500 having no lighter barrier). Devices are not ordered
// here: their registers order themselves (asm/io.h), and the fences below that drivers put
// between a descriptor's stores (smp_mb, smp_rmb, smp_wmb) stay real barriers.
#pragma once

#include <varnu/compiler.h>
#include <varnu/cpumask.h>
#include <varnu/types.h>

namespace varnu {

static_assert(NR_CPUS == 1, "the ordered atomic forms rely on one processor");

// Runs `op` (a relaxed builtin) as an ordered operation: see above.
template <typename Op>
inline auto ordered_op(Op op)
{
    barrier();
    auto r = op();
    barrier();
    return r;
}

struct atomic_t {
    int counter;
};

struct atomic_long_t {
    long counter;
};

#define ATOMIC_INIT(i) {(i)}

template <typename A>
concept atomic_word = requires(A a) { a.counter; };

template <atomic_word A>
inline auto atomic_read(const A* v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); }
template <atomic_word A, typename T>
inline void atomic_set(A* v, T i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); }
template <atomic_word A, typename T>
inline void atomic_add(T i, A* v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); }
template <atomic_word A, typename T>
inline void atomic_sub(T i, A* v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); }
template <atomic_word A>
inline void atomic_inc(A* v) { atomic_add(1, v); }
template <atomic_word A>
inline void atomic_dec(A* v) { atomic_sub(1, v); }

// The value-returning forms are fully ordered.
template <atomic_word A, typename T>
inline auto atomic_add_return(T i, A* v) { return ordered_op([&] { return __atomic_add_fetch(&v->counter, i, __ATOMIC_RELAXED); }); }
template <atomic_word A, typename T>
inline auto atomic_sub_return(T i, A* v) { return ordered_op([&] { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_RELAXED); }); }
template <atomic_word A, typename T>
inline auto atomic_fetch_add(T i, A* v) { return ordered_op([&] { return __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); }); }
template <atomic_word A, typename T>
inline auto atomic_fetch_sub(T i, A* v) { return ordered_op([&] { return __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); }); }
template <atomic_word A, typename T>
inline auto atomic_fetch_or(T i, A* v) { return ordered_op([&] { return __atomic_fetch_or(&v->counter, i, __ATOMIC_RELAXED); }); }
template <atomic_word A, typename T>
inline auto atomic_fetch_and(T i, A* v) { return ordered_op([&] { return __atomic_fetch_and(&v->counter, i, __ATOMIC_RELAXED); }); }
template <atomic_word A>
inline auto atomic_inc_return(A* v) { return atomic_add_return(1, v); }
template <atomic_word A>
inline auto atomic_dec_return(A* v) { return atomic_sub_return(1, v); }
template <atomic_word A>
inline bool atomic_dec_and_test(A* v) { return atomic_dec_return(v) == 0; }
template <atomic_word A>
inline bool atomic_inc_and_test(A* v) { return atomic_inc_return(v) == 0; }
template <atomic_word A, typename T>
inline bool atomic_sub_and_test(T i, A* v) { return atomic_sub_return(i, v) == 0; }
template <atomic_word A, typename T>
inline auto atomic_xchg(A* v, T n) { return ordered_op([&] { return __atomic_exchange_n(&v->counter, n, __ATOMIC_RELAXED); }); }

// Returns the value found; the store happened when it equals `old`.
template <atomic_word A, typename T, typename U>
inline auto atomic_cmpxchg(A* v, T old, U n)
{
    decltype(v->counter) expected = old;
    ordered_op([&] { return __atomic_compare_exchange_n(&v->counter, &expected, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); });
    return expected;
}

// As cmpxchg, but updates *old with the value found; true when the store happened.
template <atomic_word A, typename T>
inline bool atomic_try_cmpxchg(A* v, T* old, T n)
{
    return ordered_op([&] { return __atomic_compare_exchange_n(&v->counter, old, n, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); });
}

// Adds a unless the counter is u; returns the old value.
template <atomic_word A, typename T>
inline auto atomic_fetch_add_unless(A* v, T a, T u)
{
    return ordered_op([&] {
        auto c = atomic_read(v);
        do {
            if (c == u)
                break;
        } while (!__atomic_compare_exchange_n(&v->counter, &c, c + a, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
        return c;
    });
}

template <atomic_word A>
inline bool atomic_inc_not_zero(A* v) { return atomic_fetch_add_unless(v, decltype(v->counter)(1), decltype(v->counter)(0)) != 0; }

// Full memory barriers (msync on the e500).
inline void smp_mb() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void smp_rmb() { __atomic_thread_fence(__ATOMIC_ACQUIRE); }
inline void smp_wmb() { __atomic_thread_fence(__ATOMIC_RELEASE); }

// Ordered against this processor's own accesses only, as the ordered atomic forms are.
template <typename T>
inline T smp_load_acquire(const T* p) { return ordered_op([&] { return __atomic_load_n(p, __ATOMIC_RELAXED); }); }
template <typename T, typename U>
inline void smp_store_release(T* p, U v)
{
    barrier();
    __atomic_store_n(p, T(v), __ATOMIC_RELAXED);
    barrier();
}

// A store that no access crosses either way (a task's state before it tests what it waits for).
template <typename T, typename U>
inline void ordered_store(T* p, U v) { smp_store_release(p, v); }

// The value-returning forms above on a plain word, for records whose field is not an atomic_t;
// each returns the old value.
template <typename T, typename U>
inline T word_fetch_or(T* p, U v) { return ordered_op([&] { return __atomic_fetch_or(p, T(v), __ATOMIC_RELAXED); }); }
template <typename T, typename U>
inline T word_fetch_and(T* p, U v) { return ordered_op([&] { return __atomic_fetch_and(p, T(v), __ATOMIC_RELAXED); }); }
template <typename T, typename U>
inline T word_fetch_add(T* p, U v) { return ordered_op([&] { return __atomic_fetch_add(p, T(v), __ATOMIC_RELAXED); }); }
template <typename T, typename U>
inline T word_fetch_sub(T* p, U v) { return ordered_op([&] { return __atomic_fetch_sub(p, T(v), __ATOMIC_RELAXED); }); }

template <typename T, typename U>
inline T xchg(T* p, U v) { return ordered_op([&] { return __atomic_exchange_n(p, T(v), __ATOMIC_RELAXED); }); }

// Returns the value found; the store happened when it equals `old`.
template <typename T, typename U, typename V>
inline T cmpxchg(T* p, U old, V n)
{
    T expected = T(old);
    ordered_op([&] { return __atomic_compare_exchange_n(p, &expected, T(n), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); });
    return expected;
}

// As cmpxchg, but updates *old with the value found; true when the store happened.
template <typename T, typename U>
inline bool try_cmpxchg(T* p, T* old, U n)
{
    return ordered_op([&] { return __atomic_compare_exchange_n(p, old, T(n), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED); });
}

}  // namespace varnu
