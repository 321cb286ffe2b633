// The generic sysctl value handlers: strings, int and unsigned vectors with bounds and jiffies
// conversions, unsigned longs, large bitmaps, and the special handlers of the base tables.
//
// Reads form the whole text of the value and return the part at the file position, so that
// reads of any size from any offset give the bytes one whole read gives. Writes follow
// sysctl_writes_strict for non-zero positions.
#include <varnu/binfmts.h>
#include <varnu/bitmap.h>
#include <varnu/capability.h>
#include <varnu/coredump.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/jump_label.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/math64.h>
#include <varnu/mutex.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>
#include <varnu/time.h>
#include <uapi/varnu/capability.h>

namespace varnu {

namespace {

// Turns kernel variables into text and back for the table entries that name these handlers. A read
// builds its text in a text_out and hands out one window of it. A write copies the user's bytes
// into a kernel buffer, takes numbers off it one at a time and stores each after a conversion or
// range check. The exported number handlers mostly choose the conversion and bounds for one of
// three shared workers. Several special handlers instead copy the table entry, point the copy at a
// local variable, run a generic handler on it and act on the result only when that succeeded.
constexpr int SYSCTL_WRITES_LEGACY = -1;
constexpr int SYSCTL_WRITES_WARN = 0;
constexpr int SYSCTL_WRITES_STRICT = 1;

// With the terminating NUL added, the kernel copy of a write is at most 4096 bytes.
constexpr size_t WRITE_TEXT_MAX = 4095;  // the longest write taken
// A number that fills all 21 characters is refused, so the longest one taken has 20, with its sign
// and base prefix counted in.
constexpr size_t NUMBER_CHARS = 21;      // what one number may look at
constexpr int INT_MAX_ = 0x7fffffff;

// One flag serves all entries: once any sysctl has caused the warning, no other one is reported.
bool pos_warned;

}  // namespace

int sysctl_writes_strict = SYSCTL_WRITES_STRICT;

namespace {

void warn_sysctl_write(const sysctl_table* table)
{
    if (pos_warned)
        return;
    pos_warned = true;
    pr_warn("%s wrote to %s when file position was not 0!\n"
            "This will not be supported in the future. To silence this\n"
            "warning, set kernel.sysctl_writes_strict = -1\n",
            current->comm, table->procname);
}

// True when a write at a non-zero position must be honoured, which for the number handlers
// means it changes nothing. Otherwise (warn or legacy) it is taken as a write at 0.
bool sysctl_first_pos_policy(const s64* ppos, const sysctl_table* table)
{
    // A write at the start is an ordinary write in each mode, so the mode matters only beyond this
    // test.
    if (!*ppos)
        return false;
    switch (sysctl_writes_strict) {
    case SYSCTL_WRITES_STRICT:
        return true;
    case SYSCTL_WRITES_WARN:
        warn_sysctl_write(table);
        return false;
    case SYSCTL_WRITES_LEGACY:
    default:
        return false;
    }
}

// Hands the part of a formed text at *ppos to the reader.
int read_text(const char* text, size_t len, void __user* buffer, size_t* lenp, s64* ppos)
{
    // A position at or past the end gives 0 bytes, which tells the reader it is done. For a text
    // of 4 bytes, a read of 10 at position 2 returns 2 and moves the position to 4; the next read
    // then stops here.
    if (*ppos < 0 || u64(*ppos) >= len) {
        *lenp = 0;
        return 0;
    }
    size_t pos = size_t(*ppos);
    size_t n = len - pos < *lenp ? len - pos : *lenp;
    if (user_copy_out(buffer, text + pos, n))
        return -EFAULT;
    *lenp = n;
    *ppos += s64(n);
    return 0;
}

// A text being formed for a read, growing as needed.
struct text_out {
    // Owns buf and frees it on destruction, so copying is barred. A failed allocation is
    // remembered in failed and turns later appends into no-ops, so callers append without checking
    // and get -ENOMEM once, from finish.
    char* buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;

    text_out() = default;
    NONCOPYABLE(text_out);
    ~text_out() { kfree(buf); }

    void put(const char* s, size_t n)
    {
        if (failed)
            return;
        if (len + n > cap) {
            // Doubling keeps the number of copies low for long lists. With 60 bytes held in a
            // capacity of 64, adding 10 needs 70, so the capacity becomes 128; the loop covers a
            // piece that one doubling can't hold.
            size_t want = cap ? cap * 2 : 64;
            while (want < len + n)
                want *= 2;
            char* bigger = static_cast<char*>(kmalloc(want, GFP_KERNEL));
            if (!bigger) {
                failed = true;
                return;
            }
            // The first allocation has no old text, and buf is still null then.
            if (len)
                memcpy(bigger, buf, len);
            kfree(buf);
            buf = bigger;
            cap = want;
        }
        memcpy(buf + len, s, n);
        len += n;
    }
    void put_char(char c) { put(&c, 1); }
    void put_ulong(u64 v, bool neg)
    {
        // The longest result is a sign, the 20 digits of the largest u64 and the NUL, 22
        // characters in all.
        char num[24];
        int n = snprintf(num, sizeof(num), neg ? "-%llu" : "%llu", (unsigned long long)v);
        put(num, size_t(n));
    }
    int finish(void __user* buffer, size_t* lenp, s64* ppos)
    {
        if (failed)
            return -ENOMEM;
        return read_text(buf, len, buffer, lenp, ppos);
    }
};

// The user's text, at most WRITE_TEXT_MAX bytes, NUL-terminated; null with *err on failure.
char* copy_write_text(const void __user* buffer, size_t* len, int* err)
{
    // The caller's *len is shortened too, because parsing counts down from it. On success the
    // caller owns the returned text and must kfree it on each of its exits.
    if (*len > WRITE_TEXT_MAX)
        *len = WRITE_TEXT_MAX;
    char* text = static_cast<char*>(kmalloc(*len + 1, GFP_KERNEL));
    if (!text) {
        *err = -ENOMEM;
        return nullptr;
    }
    if (user_copy_in(text, buffer, *len)) {
        kfree(text);
        *err = -EFAULT;
        return nullptr;
    }
    text[*len] = '\0';
    return text;
}

size_t skip_spaces(const char** p, size_t* left)
{
    size_t n = 0;
    // The cast keeps bytes above 0x7f from reaching isspace as negative numbers. The count in
    // *left is what stops the scan at the end of the text.
    while (*left && isspace(static_cast<unsigned char>(**p))) {
        (*p)++;
        (*left)--;
        n++;
    }
    return n;
}

// Passed along with its sizeof, since it has no terminating NUL. A NUL byte inside the written
// text is therefore not a separator, and a number directly before one is refused.
constexpr char WSPACE_SEP[] = {' ', '\t', '\n'};

// One number at *buf: an optional '-', a digit, then digits in the base their prefix gives.
// The number ends the text or is followed by one of `seps` (its end character in *tr).
int proc_read_long(const char** buf, size_t* size, u64* val, bool* neg, const char* seps, size_t nseps,
             char* tr)
{
    // On failure *val, *buf, *size and *tr are untouched, so a caller that stops at a bad number
    // can still tell how many bytes it had consumed. Only *neg may have been changed.
    if (!*size)
        return -EINVAL;
    // The digit parser works on a terminated copy of a short window, so it can't run on into the
    // rest of a long text.
    size_t len = *size < NUMBER_CHARS ? *size : NUMBER_CHARS;
    char tmp[NUMBER_CHARS + 1];
    memcpy(tmp, *buf, len);
    tmp[len] = '\0';
    const char* p = tmp;
    *neg = false;
    if (*p == '-' && *size > 1) {
        *neg = true;
        p++;
    }
    if (!isdigit(static_cast<unsigned char>(*p)))
        return -EINVAL;
    unsigned base = 0;
    const char* digits = integer_text_base_prefix(p, &base);
    u64 v = 0;
    unsigned n = parse_integer_digits(digits, base, PARSE_INTEGER_NO_LIMIT, &v);
    // Values are held to 32 bits even for the unsigned long handlers: 4294967295 passes,
    // 4294967296 does not. That also lets do_ulong_vec multiply by a 32-bit factor without
    // overflowing u64.
    if ((n & KSTRTOX_OVERFLOW) || v > 0xffffffffull)
        return -EINVAL;
    // Counts sign, prefix and digits. For the text "-12 7" the digits start at offset 1 and there
    // are 2 of them, so used is 3, tmp[3] is the space, and *size drops from 5 to 2. The separator
    // itself is left for the caller to step over.
    size_t used = size_t(digits - tmp) + n;
    // Every character looked at was part of the number: it may go on beyond them.
    if (used >= NUMBER_CHARS)
        return -EINVAL;
    // A number that reaches the end of the text needs no separator; otherwise "12x" is refused
    // here instead of being taken as 12.
    if (used < *size && nseps && !memchr(seps, tmp[used], nseps))
        return -EINVAL;
    if (tr)
        *tr = used < *size ? tmp[used] : '\0';
    *val = v;
    *buf += used;
    *size -= used;
    return 0;
}

// ---- int vectors ----

// Converts one element: a write stores (neg, lval) at *valp, a read fills them from it.
// 0 or -EINVAL.
using int_conv = int (*)(bool* neg, u64* lval, int* valp, int write, const void* data);

int conv_int(bool* neg, u64* lval, int* valp, int write, const void*)
{
    if (write) {
        if (*neg) {
            // The negative side reaches one further: 2147483648 with a minus sign is the lowest
            // int. The negation is done in s64 because that magnitude does not fit an int.
            if (*lval > u64(INT_MAX_) + 1)
                return -EINVAL;
            *valp = int(-s64(*lval));
        } else {
            if (*lval > u64(INT_MAX_))
                return -EINVAL;
            *valp = int(*lval);
        }
        return 0;
    }
    // Widened before negating, since the lowest int has no positive counterpart in int.
    int v = *valp;
    *neg = v < 0;
    *lval = v < 0 ? u64(-s64(v)) : u64(v);
    return 0;
}

// A null pointer leaves that side open. The same pair is applied to each element of a vector,
// unlike the per-element bounds of do_ulong_vec.
struct int_bounds {
    const int* min;
    const int* max;
};

int conv_int_minmax(bool* neg, u64* lval, int* valp, int write, const void* data)
{
    if (!write)
        return conv_int(neg, lval, valp, 0, nullptr);
    // Converted into a local first, so that a value outside the bounds never reaches the live
    // variable, not even briefly.
    int tmp;
    int err = conv_int(neg, lval, &tmp, 1, nullptr);
    if (err)
        return err;
    auto* b = static_cast<const int_bounds*>(data);
    if ((b->min && tmp < *b->min) || (b->max && tmp > *b->max))
        return -EINVAL;
    *valp = tmp;
    return 0;
}

int conv_jiffies(bool* neg, u64* lval, int* valp, int write, const void*)
{
    if (write) {
        // Tested before the multiplication so that the product stays within int. If HZ is 100, the
        // largest number of seconds taken is 21474836.
        if (*lval > u64(INT_MAX_ / int(HZ)))
            return -EINVAL;
        int j = int(*lval) * int(HZ);
        *valp = *neg ? -j : j;
        return 0;
    }
    // Parts of a second are cut off. If HZ is 100, a stored 250 reads as 2, and writing that 2
    // back stores 200.
    int v = *valp;
    *neg = v < 0;
    *lval = u64(v < 0 ? -s64(v) : s64(v)) / HZ;
    return 0;
}

int conv_userhz_jiffies(bool* neg, u64* lval, int* valp, int write, const void*)
{
    if (write) {
        // The limit is the same number of whole seconds as in conv_jiffies, expressed in USER_HZ
        // ticks, so the converted count still fits an int.
        if (*lval > u64(INT_MAX_ / int(HZ)) * USER_HZ)
            return -EINVAL;
        int j = int(clock_t_to_jiffies(static_cast<unsigned long>(*lval)));
        *valp = *neg ? -j : j;
        return 0;
    }
    int v = *valp;
    *neg = v < 0;
    *lval = jiffies_to_clock_t(static_cast<unsigned long>(v < 0 ? -s64(v) : s64(v)));
    return 0;
}

int conv_ms_jiffies(bool* neg, u64* lval, int* valp, int write, const void*)
{
    if (write) {
        if (*lval > 0xffffffffull)
            return -EINVAL;
        // Kept in 64 bits until the sign is applied and the range is tested; narrowing to int
        // first could turn a large count into a wrong small or negative one.
        u64 j = __msecs_to_jiffies(unsigned(*lval));
        s64 v = *neg ? -s64(j) : s64(j);
        if (v > INT_MAX_ || v < -s64(INT_MAX_) - 1)
            return -EINVAL;
        *valp = int(v);
        return 0;
    }
    int v = *valp;
    *neg = v < 0;
    *lval = jiffies_to_msecs(static_cast<unsigned long>(v < 0 ? -s64(v) : s64(v)));
    return 0;
}

int do_int_vec(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos,
               int_conv conv, const void* data)
{
    int* valp = static_cast<int*>(table->data);
    // Counts whole ints; bytes of maxlen that don't fill one are ignored. An entry without data or
    // an empty request counts as success with 0 bytes.
    size_t vleft = table->maxlen > 0 ? size_t(table->maxlen) / sizeof(int) : 0;
    if (!valp || !vleft || !*lenp) {
        *lenp = 0;
        return 0;
    }

    if (!write) {
        text_out out;
        // The ints 4 and -1 come out as "4", a tab, "-1" and a newline, 5 bytes in all.
        for (size_t i = 0; i < vleft; i++) {
            bool neg;
            u64 lval;
            if (conv(&neg, &lval, &valp[i], 0, data))
                break;
            if (i)
                out.put_char('\t');
            out.put_ulong(lval, neg);
        }
        out.put_char('\n');
        return out.finish(buffer, lenp, ppos);
    }

    // The write is reported as fully taken and the position moves on, so a program that writes in
    // several pieces sees no error although the later pieces store nothing.
    if (sysctl_first_pos_policy(ppos, table)) {
        *ppos += s64(*lenp);
        return 0;
    }
    size_t left = *lenp;
    int err = 0;
    char* text = copy_write_text(buffer, &left, &err);
    if (!text)
        return err;
    const char* p = text;
    bool first = true;
    // Stored element by element: on a bad one those before it keep their new values.
    for (size_t i = 0; i < vleft && left; i++) {
        // Blanks before a number are skipped, and a text that ends in blanks stops the loop
        // without an error. Elements that got no number keep their old values.
        skip_spaces(&p, &left);
        if (!left)
            break;
        bool neg;
        u64 lval;
        err = proc_read_long(&p, &left, &lval, &neg, WSPACE_SEP, sizeof(WSPACE_SEP), nullptr);
        if (err)
            break;
        if (conv(&neg, &lval, &valp[i], 1, data)) {
            err = -EINVAL;
            break;
        }
        // Cleared only after a value has been stored, so a blank text ends in -EINVAL below rather
        // than in a write that did nothing.
        first = false;
    }
    // Numbers beyond the last element stay unread and show up as a short count. Writing "1 2 3"
    // and a newline to two ints consumes "1 2 ", so *lenp goes from 6 to 4.
    if (!err && left)
        skip_spaces(&p, &left);
    kfree(text);
    if (first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += s64(*lenp);
    return err;
}

// ---- unsigned int ----

struct uint_bounds {
    // As with int_bounds, a null pointer means no limit on that side; a null uint_bounds pointer
    // means no limits at all.
    const unsigned* min;
    const unsigned* max;
};

int do_uint(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos,
            const uint_bounds* bounds)
{
    auto* valp = static_cast<unsigned*>(table->data);
    if (!valp || !table->maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    // One value only: arrays would be read and written as their first element.
    if (size_t(table->maxlen) / sizeof(unsigned) != 1) {
        *lenp = 0;
        return -EINVAL;
    }

    if (!write) {
        text_out out;
        out.put_ulong(*valp, false);
        out.put_char('\n');
        return out.finish(buffer, lenp, ppos);
    }

    if (sysctl_first_pos_policy(ppos, table)) {
        *ppos += s64(*lenp);
        return 0;
    }
    // Unlike the int vector, nothing is stored until the sign and the bounds have passed, and a
    // value outside the bounds gives -ERANGE rather than -EINVAL.
    size_t left = *lenp;
    int err = 0;
    char* text = copy_write_text(buffer, &left, &err);
    if (!text)
        return err;
    const char* p = text;
    skip_spaces(&p, &left);
    u64 lval;
    bool neg;
    if (!left) {
        err = -EINVAL;
    } else {
        err = proc_read_long(&p, &left, &lval, &neg, WSPACE_SEP, sizeof(WSPACE_SEP), nullptr);
        // Any minus sign is refused, so "-0" fails as well. lval and neg hold something only after
        // a successful parse, which is why each of these tests looks at err first.
        if (!err && neg)
            err = -EINVAL;
        if (!err && bounds &&
            ((bounds->min && lval < *bounds->min) || (bounds->max && lval > *bounds->max)))
            err = -ERANGE;
    }
    if (!err) {
        *valp = unsigned(lval);
        skip_spaces(&p, &left);
    }
    kfree(text);
    if (err)
        return err;
    *lenp -= left;
    *ppos += s64(*lenp);
    return 0;
}

// ---- unsigned longs ----

int do_ulong_vec(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos,
                 u32 convmul, u32 convdiv)
{
    auto* valp = static_cast<unsigned long*>(table->data);
    // Each points to an array with one limit per element, so a vector of three with bounds needs
    // three values behind each pointer that is set.
    auto* min = static_cast<const unsigned long*>(table->extra1);
    auto* max = static_cast<const unsigned long*>(table->extra2);
    size_t vleft = table->maxlen > 0 ? size_t(table->maxlen) / sizeof(unsigned long) : 0;
    if (!valp || !vleft || !*lenp) {
        *lenp = 0;
        return 0;
    }

    if (!write) {
        text_out out;
        for (size_t i = 0; i < vleft; i++) {
            if (i)
                out.put_char('\t');
            // The inverse of the conversion on write: the stored value times convdiv over convmul,
            // rounded down.
            out.put_ulong(div_u64(u64(valp[i]) * convdiv, convmul), false);
        }
        out.put_char('\n');
        return out.finish(buffer, lenp, ppos);
    }

    if (sysctl_first_pos_policy(ppos, table)) {
        *ppos += s64(*lenp);
        return 0;
    }
    size_t left = *lenp;
    int err = 0;
    char* text = copy_write_text(buffer, &left, &err);
    if (!text)
        return err;
    const char* p = text;
    bool first = true;
    // first is cleared in the loop's step, which a break passes over but continue does not. A lone
    // "-5" is therefore accepted and changes nothing, while a bad first number still returns its
    // error.
    for (size_t i = 0; i < vleft && left; i++, first = false) {
        skip_spaces(&p, &left);
        if (!left)
            break;
        bool neg;
        u64 lval;
        err = proc_read_long(&p, &left, &lval, &neg, WSPACE_SEP, sizeof(WSPACE_SEP), nullptr);
        if (err)
            break;
        // A negative value leaves its element as it is and the next is read.
        if (neg)
            continue;
        // The bounds apply to the converted value, so for a millisecond entry they are given in
        // jiffies, not milliseconds.
        u64 val = div_u64(lval * convmul, convdiv);
        if ((min && val < min[i]) || (max && val > max[i])) {
            err = -EINVAL;
            break;
        }
        valp[i] = static_cast<unsigned long>(val);
    }
    if (!err && left)
        skip_spaces(&p, &left);
    kfree(text);
    if (first)
        return err ? err : -EINVAL;
    *lenp -= left;
    *ppos += s64(*lenp);
    return err;
}

}  // namespace

// ---- exported handlers ----

int proc_dostring(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // Unlike the number handlers, this one works on the live buffer directly, with maxlen counting
    // the terminating NUL.
    char* data = static_cast<char*>(table->data);
    size_t maxlen = table->maxlen > 0 ? size_t(table->maxlen) : 0;
    if (!data || !maxlen || !*lenp) {
        *lenp = 0;
        return 0;
    }
    if (*ppos < 0)
        return -EINVAL;

    if (!write) {
        size_t len = strnlen(data, maxlen);
        // A position equal to the length is still valid, because the newline may be outstanding.
        // Reading "abc" 3 bytes at a time gives "abc", then the newline alone, and at position 4
        // ends here.
        if (u64(*ppos) > len) {
            *lenp = 0;
            return 0;
        }
        size_t pos = size_t(*ppos);
        size_t n = len - pos < *lenp ? len - pos : *lenp;
        if (n && user_copy_out(buffer, data + pos, n))
            return -EFAULT;
        // The newline follows only when the buffer has room for it.
        if (n < *lenp) {
            char nl = '\n';
            if (user_copy_out(static_cast<char __user*>(buffer) + n, &nl, 1))
                return -EFAULT;
            n++;
        }
        *lenp = n;
        *ppos += s64(n);
        return 0;
    }

    size_t len = 0;
    if (sysctl_writes_strict == SYSCTL_WRITES_STRICT) {
        // Leaves out the last byte, which is kept for the NUL. As the position may not exceed cur,
        // the room computed below can't wrap under zero.
        size_t cur = strnlen(data, maxlen - 1);
        // Beyond the end there is nothing to append to: the write is taken and dropped.
        if (u64(*ppos) > cur)
            return 0;
        // The write overwrites from the position and ends the string after the new bytes: "XY"
        // written at 3 over "abcdef" leaves "abcXY". In the other modes len stays 0 and the string
        // is replaced from its start.
        len = size_t(*ppos);
    } else if (*ppos && sysctl_writes_strict == SYSCTL_WRITES_WARN) {
        warn_sysctl_write(table);
    }

    // Staged, so that a faulting user buffer leaves the old value whole.
    size_t room = maxlen - 1 - len;
    size_t n = *lenp < room ? *lenp : room;
    char* stage = static_cast<char*>(kmalloc(n + 1, GFP_KERNEL));
    if (!stage)
        return -ENOMEM;
    if (user_copy_in(stage, buffer, n)) {
        kfree(stage);
        return -EFAULT;
    }
    // A newline or NUL ends the value, so the newline that echo appends is not stored.
    size_t k = 0;
    while (k < n && stage[k] != '\0' && stage[k] != '\n')
        k++;
    memcpy(data + len, stage, k);
    data[len + k] = '\0';
    kfree(stage);
    // The whole write is taken: what does not fit is dropped, not left for a retry.
    *ppos += s64(*lenp);
    return 0;
}

int proc_dointvec(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    return do_int_vec(table, write, buffer, lenp, ppos, conv_int, nullptr);
}

int proc_dointvec_minmax(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                         s64* ppos)
{
    // The bounds record may live on the stack, since do_int_vec uses it only during the call. Each
    // extra pointer leads to one int.
    int_bounds b = {static_cast<const int*>(table->extra1), static_cast<const int*>(table->extra2)};
    return do_int_vec(table, write, buffer, lenp, ppos, conv_int_minmax, &b);
}

int proc_dointvec_jiffies(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                          s64* ppos)
{
    // Whole seconds outside, jiffies in the variable.
    return do_int_vec(table, write, buffer, lenp, ppos, conv_jiffies, nullptr);
}

int proc_dointvec_userhz_jiffies(const sysctl_table* table, int write, void __user* buffer,
                                 size_t* lenp, s64* ppos)
{
    return do_int_vec(table, write, buffer, lenp, ppos, conv_userhz_jiffies, nullptr);
}

int proc_dointvec_ms_jiffies(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                             s64* ppos)
{
    return do_int_vec(table, write, buffer, lenp, ppos, conv_ms_jiffies, nullptr);
}

int proc_douintvec(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    return do_uint(table, write, buffer, lenp, ppos, nullptr);
}

int proc_douintvec_minmax(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                          s64* ppos)
{
    uint_bounds b = {static_cast<const unsigned*>(table->extra1),
                     static_cast<const unsigned*>(table->extra2)};
    // With both bounds null this still differs from proc_dointvec: the entry must describe exactly
    // one value and takes numbers above the int range.
    return do_uint(table, write, buffer, lenp, ppos, &b);
}

int proc_doulongvec_minmax(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                           s64* ppos)
{
    // Factors of 1 pass the numbers through unchanged in both directions.
    return do_ulong_vec(table, write, buffer, lenp, ppos, 1, 1);
}

int proc_doulongvec_ms_jiffies_minmax(const sysctl_table* table, int write, void __user* buffer,
                                      size_t* lenp, s64* ppos)
{
    // If HZ is 100, a written 250 is stored as 25 and reads as 250 again, while a written 15 is
    // stored as 1 and reads as 10.
    return do_ulong_vec(table, write, buffer, lenp, ppos, HZ, 1000);
}

int proc_do_large_bitmap(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                         s64* ppos)
{
    // The entry's data is the address of a pointer to the bitmap, not the bitmap itself, and its
    // maxlen counts bits rather than bytes.
    auto** bitmap_ptr = static_cast<u32**>(table->data);
    unsigned nbits = table->maxlen > 0 ? unsigned(table->maxlen) : 0;
    if (!bitmap_ptr || !*bitmap_ptr || !nbits || !*lenp) {
        *lenp = 0;
        return 0;
    }
    u32* bitmap = *bitmap_ptr;

    if (!write) {
        text_out out;
        bool first = true;
        unsigned a = 0;
        while (a < nbits) {
            // Each round finds one run of set bits. With bits 1, 2, 3 and 7 set, a is 1 and the
            // next clear bit is 4, so b is 3; then both are 7. The text becomes "1-3,7", and an
            // empty bitmap gives only the newline.
            a = unsigned(find_next_bit(bitmap, nbits, a));
            if (a >= nbits)
                break;
            unsigned b = unsigned(find_next_zero_bit(bitmap, nbits, a + 1)) - 1;
            if (!first)
                out.put_char(',');
            out.put_ulong(a, false);
            if (b != a) {
                out.put_char('-');
                out.put_ulong(b, false);
            }
            first = false;
            a = b + 1;
        }
        out.put_char('\n');
        return out.finish(buffer, lenp, ppos);
    }

    size_t left = *lenp;
    int err = 0;
    char* text = copy_write_text(buffer, &left, &err);
    if (!text)
        return err;
    // The list is collected here, so that a bad number or range anywhere in the text leaves the
    // live bitmap untouched.
    u32* fresh = bitmap_zalloc(nbits, GFP_KERNEL);
    if (!fresh) {
        kfree(text);
        return -ENOMEM;
    }
    // A dash may follow only the first number of an entry, so "1-3-5" is refused at its second
    // dash.
    static constexpr char tr_a[] = {'-', ',', '\n'};
    static constexpr char tr_b[] = {',', '\n'};
    const char* p = text;
    while (!err && left) {
        // A trailing newline ends the list.
        if (*p == '\n' && left == 1) {
            p++;
            left--;
            break;
        }
        u64 va, vb;
        bool neg;
        char c = 0;
        err = proc_read_long(&p, &left, &va, &neg, tr_a, sizeof(tr_a), &c);
        if (err)
            break;
        if (neg || va >= nbits) {
            err = -EINVAL;
            break;
        }
        vb = va;
        // Steps over the separator just reported in c. A newline in the middle of the text acts
        // like a comma. For "1-" nothing is left after this step, and the second number then fails
        // with -EINVAL.
        if (left) {
            p++;
            left--;
        }
        if (c == '-') {
            err = proc_read_long(&p, &left, &vb, &neg, tr_b, sizeof(tr_b), &c);
            if (err)
                break;
            if (neg || vb >= nbits || va > vb) {
                err = -EINVAL;
                break;
            }
            if (left) {
                p++;
                left--;
            }
        }
        // Both ends are included: 1-3 sets 3 bits starting at 1, and a single number sets 1
        // because vb equals va.
        bitmap_set(fresh, unsigned(va), unsigned(vb - va + 1));
    }
    if (!err) {
        // A write past the start adds to what the earlier parts of the same write set.
        if (*ppos)
            bitmap_or(bitmap, bitmap, fresh, nbits);
        else
            bitmap_copy(bitmap, fresh, nbits);
        *lenp -= left;
        *ppos += s64(*lenp);
    }
    bitmap_free(fresh);
    kfree(text);
    return err;
}

// ---- handlers of the base tables ----

int sysctl_int_minmax_admin(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                            s64* ppos)
{
    // Only writes need the capability; reading is left to the file mode. The test comes before the
    // text is looked at, so a malformed write without it gets -EPERM too.
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

namespace {

// A core pattern that is neither a full path nor a pipe, with the dumps of privileged
// programs made as root (mode 2), could write them where the dumping program's directory
// says: the administrator is told.
void coredump_safety_check()
{
    // Only a warning: the new value is already stored. Both settings' handlers end up here, so the
    // combination is noticed whichever of the two is written last.
    if (suid_dumpable == 2 && core_pattern[0] != '/' && core_pattern[0] != '|')
        pr_warn("Unsafe core_pattern used with fs.suid_dumpable=2.\n"
                "Pipe handler or fully qualified core dump path required.\n"
                "Set kernel.core_pattern before fs.suid_dumpable.\n");
}

// The plain handler, then the check after a write it took.
template <int (*Handler)(const sysctl_table*, int, void __user*, size_t*, s64*)>
int coredump_checked(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    // The check must follow the handler, since it reads the variables the write has just changed.
    int err = Handler(table, write, buffer, lenp, ppos);
    if (!err && write)
        coredump_safety_check();
    return err;
}

}  // namespace

int sysctl_string_coredump(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                           s64* ppos)
{
    return coredump_checked<proc_dostring>(table, write, buffer, lenp, ppos);
}

int sysctl_int_minmax_coredump(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                               s64* ppos)
{
    return coredump_checked<proc_dointvec_minmax>(table, write, buffer, lenp, ppos);
}

int sysctl_taint_handler(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                         s64* ppos)
{
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // Starts from the current mask so that a write which stores nothing, such as one at a later
    // position in strict mode, only adds taints already present. With mask 1, writing 4 leaves
    // both bits set.
    unsigned long tmptaint = taint_mask_get();
    // The entry is const and shared, so a private copy is redirected to the local value; its
    // bounds are cleared because they'd be read as arrays of unsigned long.
    sysctl_table t = *table;
    t.data = &tmptaint;
    t.maxlen = sizeof(tmptaint);
    t.extra1 = nullptr;
    t.extra2 = nullptr;
    int err = proc_doulongvec_minmax(&t, write, buffer, lenp, ppos);
    if (err < 0 || !write)
        return err;
    // Taints are only ever added: a cleared bit in the written value clears nothing.
    for (unsigned i = 0; i < 32; i++)
        if ((tmptaint >> i) & 1)
            add_taint(i, 1);
    return err;
}

namespace {
DEFINE_MUTEX(static_key_mutex);
}

int sysctl_static_key_handler(const sysctl_table* table, int write, void __user* buffer,
                              size_t* lenp, s64* ppos)
{
    auto* key = static_cast<static_key*>(table->data);
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    static int zero = 0, one = 1;
    // Held from reading the key's state to storing the new one, so two writers can't interleave.
    // The capability test comes earlier, which lets it return without unlocking.
    mutex_lock(&static_key_mutex);
    int val = static_key_enabled(key) ? 1 : 0;
    sysctl_table t = *table;
    t.data = &val;
    // The entry's own size is that of the static_key, while the text here stands for a single int
    // of 0 or 1.
    t.maxlen = sizeof(val);
    t.extra1 = &zero;
    t.extra2 = &one;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !err)
        atomic_set(&key->enabled, val);
    mutex_unlock(&static_key_mutex);
    return err;
}

int proc_bpf_unpriv(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                    s64* ppos)
{
    auto* var = static_cast<int*>(table->data);
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    static int zero = 0, two = 2;
    // The write lands in a local so that the old setting can be compared before anything changes.
    // maxlen is taken over from the entry, which must therefore describe exactly one int.
    int val = *var;
    sysctl_table t = *table;
    t.data = &val;
    t.extra1 = &zero;
    t.extra2 = &two;
    int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
    if (write && !err) {
        // Once set to 1 the setting is locked.
        if (*var == 1 && val != 1)
            return -EPERM;
        *var = val;
    }
    return err;
}

}  // namespace varnu
