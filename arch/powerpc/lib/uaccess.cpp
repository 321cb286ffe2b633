// The range-checked user copies and string reads over the fault-handling primitives of
// user_copy.S. A failed range check is treated as a fault on the first byte: nothing in user
// memory is touched.
#include <asm/current.h>
#include <varnu/sched.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {
// Whether a big-endian word holds a zero byte, and the memory-order index of the first.
constexpr bool has_zero(u32 w)
{
    return ((w - 0x01010101u) & ~(w | 0x7f7f7f7fu)) != 0;
}

constexpr unsigned zero_index(u32 w)
{
    return unsigned(__builtin_clz(~(((w & 0x7f7f7f7fu) + 0x7f7f7f7fu) | w | 0x7f7f7f7fu))) / 8;
}

static_assert(zero_index(0x41420043u) == 2 && zero_index(0x00414243u) == 0);
static_assert(has_zero(0x41424300u) && !has_zero(0x41424344u) && !has_zero(0x80808080u));

// How many bytes a string reader may look at from s: at most count, and never past the
// address limit, which is the last byte the range check allows (inclusive). None when s
// itself lies above the limit.
unsigned long reader_span(unsigned long s, long count)
{
    unsigned long limit = get_addr_limit();
    if (s > limit)
        return 0;
    // limit - s + 1 would wrap for a limit of ~0 and s of 0: compare before adding.
    unsigned long last = limit - s;
    return last >= static_cast<unsigned long>(count) ? static_cast<unsigned long>(count) : last + 1;
}

}  // namespace

// The limit lives in the running task's thread state, so that it follows the task across
// switches: a kernel path that widened it for itself never widens it for the task it
// switches to. (get_addr_limit reads it inline: asm/addr_limit.h.)
void set_addr_limit(unsigned long limit)
{
    current->thread.uaccess_limit = limit;
}

// _copy_to_user and _copy_from_user are user_copy.S's: the range check in line before
// __copy_tofrom_user, which both are branched to without a frame (this compiler makes no
// tail calls on this target).

// A copy from user mode that stopped short (or failed its range check) leaves no stale
// kernel bytes: the res bytes not copied, at the end of the n, are cleared. The copy's
// fault fix-ups branch here with to at the first byte not copied and n equal to res.
extern "C" unsigned long copy_from_user_zero_tail(void* to, unsigned long n, unsigned long res)
{
    memset(static_cast<char*>(to) + (n - res), 0, res);
    return res;
}

unsigned long clear_user(void __user* to, unsigned long n)
{
    if (!user_range_ok(to, n))
        return n;
    return __arch_clear_user(to, n);
}

long strncpy_from_user(char* dst, const char __user* src, long count)
{
    if (count <= 0)
        return 0;
    unsigned long max = reader_span(reinterpret_cast<unsigned long>(src), count);
    if (!max || !user_range_ok(src, max))
        return -EFAULT;
    long res = 0;
    // Whole words while they fit; a word that faults (it may straddle into an unmapped page)
    // is taken again byte by byte.
    while (max >= 4) {
        u32 w;
        if (__get_user_4(&w, src + res))
            break;
        memcpy(dst + res, &w, 4);
        if (has_zero(w))
            return res + zero_index(w);
        res += 4;
        max -= 4;
    }
    while (max) {
        u8 c;
        if (__get_user_1(&c, src + res))
            return -EFAULT;
        dst[res] = char(c);
        if (!c)
            return res;
        res++;
        max--;
    }
    // The buffer is full without a NUL, or the string ran into the limit.
    return res >= count ? res : -EFAULT;
}

long strnlen_user(const char __user* src, long count)
{
    if (count <= 0)
        return 0;
    unsigned long s = reinterpret_cast<unsigned long>(src);
    unsigned long max = reader_span(s, count);
    if (!max || !user_range_ok(src, max))
        return 0;
    // Aligned words only: the bytes before the string in its first word count as non-zero.
    unsigned long align = s & 3;
    const char __user* p = src - align;
    max += align;
    u32 w;
    if (__get_user_4(&w, p))
        return 0;
    w |= align ? ~0u << (32 - 8 * align) : 0;
    long res = 0;
    for (;;) {
        if (has_zero(w))
            return res + long(zero_index(w)) + 1 - long(align);
        res += 4;
        if (static_cast<unsigned long>(res) >= max)
            break;
        if (__get_user_4(&w, p + res))
            return 0;
    }
    return res - long(align) >= count ? count + 1 : 0;
}

int check_zeroed_user(const void __user* from, size_t size)
{
    if (!size)
        return 1;
    unsigned long f = reinterpret_cast<unsigned long>(from);
    unsigned long align = f & 3;
    const char __user* p = static_cast<const char __user*>(from) - align;
    size += align;
    if (size < align || !user_range_ok(p, size))
        return -EFAULT;
    u32 w;
    if (__get_user_4(&w, p))
        return -EFAULT;
    w &= align ? ~0u >> (8 * align) : ~0u;
    while (size > 4) {
        if (w)
            return 0;
        p += 4;
        size -= 4;
        if (__get_user_4(&w, p))
            return -EFAULT;
    }
    if (size < 4)
        w &= ~0u << (8 * (4 - size));
    return w == 0;
}

}  // namespace varnu
