// The adapter between the system-call table and the handlers: a table slot is called with
// the user's r3..r8 as six longs; a handler takes the Part's own argument types. Each
// argument is taken from its register by the 32-bit PowerPC calling convention, so a 64-bit
// argument occupies the next odd/even register pair (r3:r4, r5:r6 or r7:r8), high word first.
#pragma once

#include <asm/syscall.h>
#include <varnu/types.h>

namespace varnu::syscall_detail {

template <typename T, T... I>
struct int_seq {};

template <unsigned N>
using make_seq = __make_integer_seq<int_seq, unsigned, N>;

template <unsigned N>
struct arg_slots {
    unsigned at[N ? N : 1];
    unsigned words;  // registers used, padding included
};

// Register index (0 = r3) of each argument.
template <typename... A>
constexpr arg_slots<sizeof...(A)> layout()
{
    arg_slots<sizeof...(A)> s{};
    unsigned next = 0;
    unsigned i = 0;
    auto place = [&](unsigned size) {
        if (size == 8)
            next = (next + 1) & ~1u;
        s.at[i++] = next;
        next += size == 8 ? 2 : 1;
    };
    (place(sizeof(A)), ...);
    s.words = next;
    return s;
}

template <typename T>
inline T from_regs(const long* r, unsigned at)
{
    if constexpr (sizeof(T) == 8)
        return T((u64(u32(r[at])) << 32) | u32(r[at + 1]));
    else if constexpr (__is_pointer(T))
        return reinterpret_cast<T>(r[at]);
    else
        return static_cast<T>(r[at]);
}

// A type the handler receives exactly as the register holds it: a full 32-bit word. Narrower
// integers must be extended by the caller (the adapter does that), 64-bit ones take a
// register pair, and a handler's void result leaves nothing in r3.
template <typename T>
constexpr bool register_word =
    sizeof(T) == 4 && (__is_integral(T) || __is_pointer(T) || __is_enum(T));

template <auto F>
struct entry;

template <typename R, typename... A, R (*F)(A...)>
struct entry<F> {
    static constexpr arg_slots<sizeof...(A)> slots = layout<A...>();
    static_assert(slots.words <= 6, "a system call has at most six argument registers");

    template <unsigned... I>
    static long invoke(const long* r, int_seq<unsigned, I...>)
    {
        if constexpr (__is_same(R, void)) {
            F(from_regs<A>(r, slots.at[I])...);
            return 0;
        } else {
            return static_cast<long>(F(from_regs<A>(r, slots.at[I])...));
        }
    }

    static long call(long a0, long a1, long a2, long a3, long a4, long a5)
    {
        const long r[6] = {a0, a1, a2, a3, a4, a5};
        return invoke(r, make_seq<sizeof...(A)>());
    }

    // Every argument and the result a register word: the registers already are the call, and
    // the slot is a single branch to the handler (the compiler makes no tail calls here, so
    // the adapter would cost a frame of its own on every system call). A handler without
    // arguments keeps the adapter: the inline ones (getpid, gettid) are expanded into it.
    static constexpr bool direct =
        sizeof...(A) > 0 && register_word<R> && (register_word<A> && ...);

    __attribute__((naked)) static long jump(long, long, long, long, long, long)
    {
        __asm__ volatile("b %0" ::"i"(F));
    }

    // What the table holds for F.
    static constexpr syscall_fn slot()
    {
        if constexpr (direct)
            return &jump;
        else
            return &call;
    }
};

}  // namespace varnu::syscall_detail
