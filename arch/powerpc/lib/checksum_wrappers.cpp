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
    // Big-endian words, so the addresses' words are summed as they are loaded (the addresses
    // may lie at any offset), all in one carry chain; then the fold to 16 bits.
    const u8* s = static_cast<const u8*>(saddr);
    const u8* d = static_cast<const u8*>(daddr);
    const u32 sw[4] = {get_unaligned<u32>(s), get_unaligned<u32>(s + 4), get_unaligned<u32>(s + 8),
                       get_unaligned<u32>(s + 12)};
    const u32 dw[4] = {get_unaligned<u32>(d), get_unaligned<u32>(d + 4), get_unaligned<u32>(d + 8),
                       get_unaligned<u32>(d + 12)};
    return csum_fold(arch_csum_add_pseudo6(sum, len, proto, sw, dw));
}

}  // namespace varnu
