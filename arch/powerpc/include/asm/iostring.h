// Block and string transfers with device memory. Every routine starts with sync; the block
// copies end with one too. No byte swapping: bytes move in memory order.
#pragma once

#include <asm/io.h>
#include <varnu/types.h>

namespace varnu {

// Bytes up to a word boundary, words of c replicated, the remaining bytes.
void _memset_io(volatile void __iomem* addr, int c, size_t n);
// Bytes until both sides are word-aligned, words, the rest; each device read ordered by mbar.
void _memcpy_fromio(void* dst, const volatile void __iomem* src, size_t n);
void _memcpy_toio(volatile void __iomem* dst, const void* src, size_t n);

// count reads of one register stored consecutively (the last read has completed on return),
// or count writes of consecutive items to one register. count <= 0 does nothing at all.
void _insb(const volatile u8 __iomem* port, void* buf, long count);
void _insw_ns(const volatile u16 __iomem* port, void* buf, long count);
void _insl_ns(const volatile u32 __iomem* port, void* buf, long count);
void _outsb(volatile u8 __iomem* port, const void* buf, long count);
void _outsw_ns(volatile u16 __iomem* port, const void* buf, long count);
void _outsl_ns(volatile u32 __iomem* port, const void* buf, long count);

}  // namespace varnu
