// The checksum services around the assembly sums: the user-copy forms and the IPv6
// pseudo-header sum.
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/string.h>

namespace varnu {

u32 csum_and_copy_from_user(const void __user* src, void* dst, long len, u32 sum, int* err)
{
    *err = 0;
    if (len == 0)
        return sum;
    if (len < 0 || !user_range_ok(src, static_cast<unsigned long>(len))) {
        *err = -EFAULT;
        if (len > 0)
            memset(dst, 0, size_t(len));
        return sum;
    }
    size_t n = size_t(len);
    u32 result = csum_partial_copy_generic(src, dst, n, sum, err, nullptr);
    if (!*err)
        return result;
    // A read faulted part-way: copy again exactly, zero what could not be read, and sum what
    // the destination now holds.
    unsigned long left = __copy_tofrom_user(dst, src, n);
    if (left) {
        memset(static_cast<char*>(dst) + (n - left), 0, left);
        *err = -EFAULT;
    } else {
        *err = 0;
    }
    return __csum_partial(dst, n, sum);
}

u32 csum_and_copy_to_user(const void* src, void __user* dst, long len, u32 sum, int* err)
{
    *err = 0;
    if (len == 0)
        return sum;
    if (len < 0 || !user_range_ok(dst, static_cast<unsigned long>(len))) {
        *err = -EFAULT;
        return ~0u;
    }
    size_t n = size_t(len);
    u32 result = csum_partial_copy_generic(src, dst, n, sum, nullptr, err);
    if (!*err)
        return result;
    // A store faulted: the word-wise copy may have stopped on a word that straddles into a
    // bad page; the exact copy settles whether anything is really missing.
    result = __csum_partial(src, n, sum);
    if (__copy_tofrom_user(dst, src, n)) {
        *err = -EFAULT;
        return ~0u;
    }
    *err = 0;
    return result;
}

u16 csum_ipv6_magic(const void* saddr, const void* daddr, u32 len, u8 proto, u32 sum)
{
    // Big-endian words summed with their carries in the high half (two instructions a word),
    // folded once at the end: the one's-complement sum of the pseudo-header.
    const u8* s = static_cast<const u8*>(saddr);
    const u8* d = static_cast<const u8*>(daddr);
    u64 acc = u64(sum) + len + proto;
    for (int i = 0; i < 16; i += 4)
        acc += u64(get_unaligned<u32>(s + i)) + get_unaligned<u32>(d + i);
    acc = (acc & 0xffffffffu) + (acc >> 32);
    u32 x = u32(acc) + u32(acc >> 32);
    u32 t = x + (x << 16 | x >> 16);
    return u16(~t >> 16);
}

}  // namespace varnu
