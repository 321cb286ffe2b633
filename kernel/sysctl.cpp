// The sysctl string handler and the poll notification of an entry. See varnu/sysctl.h: the
// registration here is a PLACEHOLDER until the /proc/sys tree exists.
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernel.h>
#include <varnu/kstrtox.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysctl.h>

namespace varnu {

void notify_sysctl_pollers(sysctl_poll* poll)
{
    if (!poll)
        return;
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

int proc_dostring(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    char* data = static_cast<char*>(table->data);
    if (!data || table->maxlen <= 0 || *ppos < 0) {
        *lenp = 0;
        return -EINVAL;
    }
    size_t maxlen = size_t(table->maxlen);
    size_t cur = strnlen(data, maxlen - 1);

    if (!write) {
        if (*lenp == 0 || u64(*ppos) >= cur) {
            *lenp = 0;
            return 0;
        }
        size_t pos = size_t(*ppos);
        size_t n = cur - pos < *lenp ? cur - pos : *lenp;
        if (user_copy_out(buffer, data + pos, n))
            return -EFAULT;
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

    // A write that starts beyond the end would leave a hole of undefined characters.
    if (u64(*ppos) > cur)
        return -EINVAL;
    size_t pos = size_t(*ppos);
    size_t room = maxlen - 1 - pos;
    size_t n = *lenp < room ? *lenp : room;
    // Staged, so that a faulting user buffer leaves the old value whole.
    char stage[256];
    char* tmp = stage;
    if (n > sizeof(stage))
        return -EINVAL;  // no string entry is this long
    if (user_copy_in(tmp, buffer, n))
        return -EFAULT;
    size_t k = 0;
    while (k < n && tmp[k] != '\0' && tmp[k] != '\n')
        k++;
    memcpy(data + pos, tmp, k);
    data[pos + k] = '\0';
    // The whole write is taken: what does not fit is dropped, not left for a retry.
    *ppos += s64(*lenp);
    return 0;
}

// ---- integer vectors ----

namespace {

constexpr size_t INT_TEXT_MAX = 4095;  // the longest write taken
constexpr size_t NUMBER_CHARS = 21;    // what one number may look at

inline bool int_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
inline bool int_space(char c) { return int_separator(c) || c == '\v' || c == '\f' || c == '\r'; }

// One number at text[*pos]: an optional '-', then digits in the base their prefix gives.
// 0 or -EINVAL; *pos moves past it.
int read_number(const char* text, size_t len, size_t* pos, bool* neg, u64* value)
{
    size_t i = *pos;
    size_t avail = len - i < NUMBER_CHARS ? len - i : NUMBER_CHARS;
    char num[NUMBER_CHARS + 1];
    memcpy(num, text + i, avail);
    num[avail] = '\0';
    const char* p = num;
    *neg = *p == '-';
    if (*neg)
        p++;
    if (*p < '0' || *p > '9')
        return -EINVAL;
    unsigned base = 0;
    const char* digits = integer_text_base_prefix(p, &base);
    u64 v = 0;
    unsigned n = parse_integer_digits(digits, base, PARSE_INTEGER_NO_LIMIT, &v);
    if ((n & KSTRTOX_OVERFLOW) || v > 0xffffffffull)
        return -EINVAL;
    size_t used = size_t(digits - num) + n;
    // Every character looked at was part of the number: it may go on beyond them.
    if (used >= NUMBER_CHARS)
        return -EINVAL;
    if (i + used < len && !int_separator(text[i + used]))
        return -EINVAL;
    *value = v;
    *pos = i + used;
    return 0;
}

int do_int_vector(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                  s64* ppos, const int* min, const int* max)
{
    int* data = static_cast<int*>(table->data);
    size_t count = table->maxlen > 0 ? size_t(table->maxlen) / sizeof(int) : 0;
    if (!data || !count || !*lenp || (*ppos && !write)) {
        *lenp = 0;
        return 0;
    }

    if (!write) {
        char out[16 * 12];
        size_t done = 0;
        for (size_t k = 0; k < count; k++) {
            char num[16];
            int n = snprintf(num, sizeof(num), k ? "\t%d" : "%d", data[k]);
            if (done + size_t(n) + 1 > sizeof(out))
                break;
            memcpy(out + done, num, size_t(n));
            done += size_t(n);
        }
        out[done++] = '\n';
        size_t n = done < *lenp ? done : *lenp;
        if (user_copy_out(buffer, out, n))
            return -EFAULT;
        *lenp = n;
        *ppos += s64(n);
        return 0;
    }

    size_t len = *lenp < INT_TEXT_MAX ? *lenp : INT_TEXT_MAX;
    char* text = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
    int* staged = static_cast<int*>(kmalloc(count * sizeof(int), GFP_KERNEL));
    int err = 0;
    size_t stored = 0;
    size_t pos = 0;
    if (!text || !staged) {
        err = -ENOMEM;
        goto out;
    }
    if (user_copy_in(text, buffer, len)) {
        err = -EFAULT;
        goto out;
    }
    text[len] = '\0';
    len = strnlen(text, len);
    // Parsed whole before anything is stored: a bad value leaves every element as it was.
    while (stored < count) {
        while (pos < len && int_space(text[pos]))
            pos++;
        if (pos == len)
            break;
        bool neg;
        u64 v;
        err = read_number(text, len, &pos, &neg, &v);
        if (err)
            goto out;
        s64 val = neg ? -s64(v) : s64(v);
        if (val > 0x7fffffffll || val < -0x80000000ll || (min && val < *min) || (max && val > *max)) {
            err = -EINVAL;
            goto out;
        }
        staged[stored++] = int(val);
    }
    while (pos < len && int_space(text[pos]))
        pos++;
    if (!stored) {
        err = -EINVAL;
        goto out;
    }
    memcpy(data, staged, stored * sizeof(int));
    *ppos += s64(*lenp);
out:
    kfree(staged);
    kfree(text);
    return err;
}

}  // namespace

int proc_dointvec(const sysctl_table* table, int write, void __user* buffer, size_t* lenp, s64* ppos)
{
    return do_int_vector(table, write, buffer, lenp, ppos, nullptr, nullptr);
}

int proc_dointvec_minmax(const sysctl_table* table, int write, void __user* buffer, size_t* lenp,
                         s64* ppos)
{
    return do_int_vector(table, write, buffer, lenp, ppos, static_cast<const int*>(table->extra1),
                         static_cast<const int*>(table->extra2));
}

sysctl_header* register_sysctl_table(sysctl_table* table)
{
    return nullptr;
}

}  // namespace varnu
