// Host stand-in for the architecture's checksum routines (arch/powerpc/lib/checksum.S and
// checksum_wrappers.cpp): the same sums on any byte order, words read big-endian byte by
// byte, over the host's user-copy stand-in.
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/string.h>

namespace varnu {

u32 __csum_partial(const void* buf, size_t len, u32 sum)
{
    const u8* p = static_cast<const u8*>(buf);
    // 64-bit accumulation, folded once at the end: no carry is lost for any length below
    // 2^47 bytes.
    u64 acc = sum;
    size_t i = 0;
    for (; i + 1 < len; i += 2)
        acc += u32(p[i]) << 8 | p[i + 1];
    if (i < len)
        acc += u32(p[i]) << 8;
    while (acc >> 32)
        acc = (acc & 0xffffffffu) + (acc >> 32);
    return u32(acc);
}

u32 csum_partial_copy_generic(const void* src, void* dst, size_t len, u32 sum, int* src_err,
                              int* dst_err)
{
    memcpy(dst, src, len);
    return __csum_partial(dst, len, sum);
}

u32 csum_and_copy_from_user(const void __user* src, void* dst, long len, u32 sum, int* err)
{
    *err = 0;
    if (len == 0)
        return sum;
    if (len < 0 || !user_range_ok(src, static_cast<unsigned long>(len))) {
        *err = -EFAULT;
        memset(dst, 0, len < 0 ? 0 : size_t(len));
        return sum;
    }
    // The copy-in zeroes what it could not read.
    if (_copy_from_user(dst, src, static_cast<unsigned long>(len))) {
        *err = -EFAULT;
        return sum;
    }
    return __csum_partial(dst, size_t(len), sum);
}

u32 csum_and_copy_to_user(const void* src, void __user* dst, long len, u32 sum, int* err)
{
    *err = 0;
    if (len == 0)
        return sum;
    if (len < 0 || !user_range_ok(dst, static_cast<unsigned long>(len)) ||
        _copy_to_user(dst, src, static_cast<unsigned long>(len))) {
        *err = -EFAULT;
        return ~0u;
    }
    return __csum_partial(src, size_t(len), sum);
}

u16 csum_ipv6_magic(const void* saddr, const void* daddr, u32 len, u8 proto, u32 sum)
{
    const u8* s = static_cast<const u8*>(saddr);
    const u8* d = static_cast<const u8*>(daddr);
    u32 x = sum;
    for (int i = 0; i < 16; i += 4) {
        x = csum_add(x, u32(s[i]) << 24 | u32(s[i + 1]) << 16 | u32(s[i + 2]) << 8 | s[i + 3]);
        x = csum_add(x, u32(d[i]) << 24 | u32(d[i + 1]) << 16 | u32(d[i + 2]) << 8 | d[i + 3]);
    }
    x = csum_add(x, len + proto);
    u32 t = x + (x << 16 | x >> 16);
    return u16(~t >> 16);
}

}  // namespace varnu
