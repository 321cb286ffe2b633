// Small records of whole words moved with one load-multiple and one store-multiple through
// the top registers (r(32 - N) to r31). A caller that keeps values across calls saves those
// registers in its prologue anyway, with the one store-multiple that saves the rest, so the
// copy costs two instructions where word pairs cost two a word. Both addresses must be
// word-aligned (an unaligned multiple takes the alignment exception): records of kernel
// memory are. Sizes without a block form are plain copies.
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

template <size_t BYTES>
__always_inline void word_block_copy(void* to, const void* from)
{
    __builtin_memcpy(to, from, BYTES);
}

template <>
__always_inline void word_block_copy<32>(void* to, const void* from)
{
    __asm__ volatile("lmw 24, 0(%1)\n\tstmw 24, 0(%0)"
                     :
                     : "b"(to), "b"(from)
                     : "r24", "r25", "r26", "r27", "r28", "r29", "r30", "r31", "memory");
}

template <>
__always_inline void word_block_copy<20>(void* to, const void* from)
{
    __asm__ volatile("lmw 27, 0(%1)\n\tstmw 27, 0(%0)"
                     :
                     : "b"(to), "b"(from)
                     : "r27", "r28", "r29", "r30", "r31", "memory");
}

}  // namespace varnu
