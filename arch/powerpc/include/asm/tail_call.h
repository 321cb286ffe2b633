// The ending of a leaf's rare path in a branch to the function that takes it over: the compiler
// makes no tail calls here and builds no frame for one path alone, so a function whose common
// path calls nothing would otherwise pay a whole frame on that path for the call on the other.
// The caller must itself have no frame (it calls nothing, spills nothing), which its
// disassembly shows: the branch leaves the link register and the stack as the caller found
// them, so F returns straight to the caller's caller.
#pragma once

namespace varnu {

template <auto F>
[[noreturn]] __attribute__((always_inline)) inline void tail_call()
{
    __asm__ volatile("b %0" ::"i"(F) : "memory");
    __builtin_unreachable();
}

}  // namespace varnu
