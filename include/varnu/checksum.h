// The Internet checksum: 32-bit partial ones'-complement sums of big-endian 16-bit words,
// folded to 16 bits at the end, computed alone or while copying.
#pragma once

#include <asm/csum_carry.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

// Adds with end-around carry: a carry out of bit 31 comes back into bit 0 (at run time
// through the architecture's carry, asm/csum_carry.h).
constexpr u32 csum_add(u32 sum, u32 addend)
{
    if (!__builtin_is_constant_evaluated())
        return arch_csum_add(sum, addend);
    u32 r = sum + addend;
    return r + (r < addend);
}
// Takes a chunk's sum back out of a partial sum.
constexpr u32 csum_sub(u32 sum, u32 addend) { return csum_add(sum, ~addend); }

// Folds a partial sum to 16 bits and complements it: the value that goes on the wire. The
// sum and its halves swapped add up, in the upper half, to the two halves' sum with the
// carry out of the lower half added back: the end-around fold in one addition.
constexpr u16 csum_fold(u32 sum)
{
    u32 both = sum + (sum << 16 | sum >> 16);
    return u16(~both >> 16);
}

// Adds a chunk's sum that starts `offset` bytes into the summed sequence: a chunk at an odd
// offset has its bytes in the other halves of the 16-bit words, so its sum turns by 8 bits.
constexpr u32 csum_block_add_copy(u32 sum, u32 chunk, size_t offset)
{
    if (offset & 1)
        chunk = (chunk >> 8) | (chunk << 24);
    return csum_add(sum, chunk);
}

// The architecture's sums (arch/powerpc/lib/checksum.S; a portable stand-in in the host
// build). Partial sums are unfolded ones'-complement accumulators: two sums of the same bytes
// may differ as 32-bit values, never once folded.
extern "C" {
// The sum of len bytes added to `sum`. Not folded.
[[nodiscard]] u32 __csum_partial(const void* buf, size_t len, u32 sum);

// Copies len bytes and adds their sum to `sum`. The error pointers are for the user-copy
// forms: a faulting read stores -EFAULT through src_err, a faulting store through dst_err
// (each when not null), and the sum is then meaningless. Kernel-to-kernel copies pass null.
[[nodiscard]] u32 csum_partial_copy_generic(const void* src, void* dst, size_t len, u32 sum,
                                            int* src_err, int* dst_err);
}
inline u32 csum_partial(const void* buf, size_t len, u32 sum) { return __csum_partial(buf, len, sum); }

// The checksum of an IPv6 pseudo-header (16-byte addresses, big-endian) with `sum`: folded
// and complemented.
[[nodiscard]] u16 csum_ipv6_magic(const void* saddr, const void* daddr, u32 len, u8 proto, u32 sum);

// Copies with a sum from or to user memory; *err is 0, or -EFAULT when the length is
// negative, the range check fails or a byte faults (a copy-in's destination then holds what
// could be read, the rest zeroed). Length 0 returns `sum` untouched. A failed copy-out
// returns 0xffffffff, never a valid sum.
[[nodiscard]] u32 csum_and_copy_from_user(const void __user* src, void* dst, long len, u32 sum,
                                          int* err);
[[nodiscard]] u32 csum_and_copy_to_user(const void* src, void __user* dst, long len, u32 sum,
                                        int* err);

}  // namespace varnu
