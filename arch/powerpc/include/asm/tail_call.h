// The ending of a leaf's rare path in a branch to the function that takes it over: the compiler
// makes no tail calls here and builds no frame for one path alone, so a function whose common
// path calls nothing would otherwise pay a whole frame on that path for the call on the other.
// The caller must itself have no frame (it calls nothing, spills nothing): the branch leaves
// the link register and the stack as the caller found them, so F returns straight to the
// caller's caller, and sees that caller as its own (__builtin_return_address). The arguments
// are register words (up to five), passed in the argument registers as a call would pass
// them, and F's result is the caller's (`return tail_call<F>(a, b);`): F must return the
// caller's own type, since the branch converts nothing (the host's plain call would). The
// image build checks that no function branching to another's start has a frame
// (scripts/tail-branch-check.py).
#pragma once

namespace varnu {

namespace tail_call_detail {

template <typename A>
constexpr bool register_word = sizeof(A) <= 4 && !__is_floating_point(A);

}  // namespace tail_call_detail

template <auto F>
[[noreturn]] __attribute__((always_inline)) inline auto tail_call() -> decltype(F())
{
    __asm__ volatile("b %0" ::"i"(F) : "memory");
    __builtin_unreachable();
}

template <auto F, typename A0>
[[noreturn]] __attribute__((always_inline)) inline auto tail_call(A0 a0) -> decltype(F(a0))
{
    static_assert(tail_call_detail::register_word<A0>);
    register A0 r3 __asm__("r3") = a0;
    __asm__ volatile("b %1" ::"r"(r3), "i"(F) : "memory");
    __builtin_unreachable();
}

template <auto F, typename A0, typename A1>
[[noreturn]] __attribute__((always_inline)) inline auto tail_call(A0 a0, A1 a1) -> decltype(F(a0, a1))
{
    static_assert(tail_call_detail::register_word<A0> && tail_call_detail::register_word<A1>);
    register A0 r3 __asm__("r3") = a0;
    register A1 r4 __asm__("r4") = a1;
    __asm__ volatile("b %2" ::"r"(r3), "r"(r4), "i"(F) : "memory");
    __builtin_unreachable();
}

template <auto F, typename A0, typename A1, typename A2>
[[noreturn]] __attribute__((always_inline)) inline auto tail_call(A0 a0, A1 a1, A2 a2) -> decltype(F(a0, a1, a2))
{
    static_assert(tail_call_detail::register_word<A0> && tail_call_detail::register_word<A1> &&
                  tail_call_detail::register_word<A2>);
    register A0 r3 __asm__("r3") = a0;
    register A1 r4 __asm__("r4") = a1;
    register A2 r5 __asm__("r5") = a2;
    __asm__ volatile("b %3" ::"r"(r3), "r"(r4), "r"(r5), "i"(F) : "memory");
    __builtin_unreachable();
}

template <auto F, typename A0, typename A1, typename A2, typename A3, typename A4>
[[noreturn]] __attribute__((always_inline)) inline auto tail_call(A0 a0, A1 a1, A2 a2, A3 a3, A4 a4)
    -> decltype(F(a0, a1, a2, a3, a4))
{
    static_assert(tail_call_detail::register_word<A0> && tail_call_detail::register_word<A1> &&
                  tail_call_detail::register_word<A2> && tail_call_detail::register_word<A3> &&
                  tail_call_detail::register_word<A4>);
    register A0 r3 __asm__("r3") = a0;
    register A1 r4 __asm__("r4") = a1;
    register A2 r5 __asm__("r5") = a2;
    register A3 r6 __asm__("r6") = a3;
    register A4 r7 __asm__("r7") = a4;
    __asm__ volatile("b %5" ::"r"(r3), "r"(r4), "r"(r5), "r"(r6), "r"(r7), "i"(F) : "memory");
    __builtin_unreachable();
}

}  // namespace varnu
