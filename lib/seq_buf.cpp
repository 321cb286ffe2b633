// Sequence buffers.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/seq_buf.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {
bool seq_buf_can_fit(const seq_buf* s, size_t len)
{
    return s->len + len <= s->size;
}

// The free space for a writer that fills it in place; none once full or overflowed.
size_t seq_buf_get_buf(seq_buf* s, char** bufp)
{
    WARN_ON(s->len > s->size + 1);
    if (s->len < s->size) {
        *bufp = s->buffer + s->len;
        return s->size - s->len;
    }
    *bufp = nullptr;
    return 0;
}

// Accounts for what a writer put into the free space; a negative count is an overflow.
void seq_buf_commit(seq_buf* s, int num)
{
    if (num < 0) {
        seq_buf_set_overflow(s);
    } else {
        BUG_ON(s->len + unsigned(num) > s->size);
        s->len += unsigned(num);
    }
}
}  // namespace

int seq_buf_vformat(seq_buf* s, const char* fmt, va_list args)
{
    WARN_ON(s->size == 0);
    if (s->len < s->size) {
        int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
        // The whole text must fit with room for its NUL; a cut text does not count.
        if (len >= 0 && u64(s->len) + unsigned(len) < s->size) {
            s->len += unsigned(len);
            return 0;
        }
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_format(seq_buf* s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int ret = seq_buf_vformat(s, fmt, ap);
    va_end(ap);
    return ret;
}

int seq_buf_put_string(seq_buf* s, const char* str)
{
    size_t len = strlen(str);
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len + 1)) {
        memcpy(s->buffer + s->len, str, len + 1);
        s->len += unsigned(len);
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_put_char(seq_buf* s, unsigned char c)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, 1)) {
        s->buffer[s->len++] = char(c);
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_put_mem(seq_buf* s, const void* mem, unsigned int len)
{
    WARN_ON(s->size == 0);
    if (seq_buf_can_fit(s, len)) {
        memcpy(s->buffer + s->len, mem, len);
        s->len += len;
        return 0;
    }
    seq_buf_set_overflow(s);
    return -1;
}

int seq_buf_put_mem_hex(seq_buf* s, const void* mem, unsigned int len)
{
    constexpr unsigned chunk = 8;
    char hex[chunk * 2 + 1];
    auto data = static_cast<const u8*>(mem);

    WARN_ON(s->size == 0);
    while (len) {
        unsigned int n = min(len, chunk);
        unsigned int j = 0;
        for (unsigned int i = 0; i < n; i++) {
            hex[j++] = hex_asc[data[i] >> 4];
            hex[j++] = hex_asc[data[i] & 0xf];
        }
        hex[j++] = ' ';
        seq_buf_put_mem(s, hex, j);
        if (seq_buf_has_overflowed(s))
            return -1;
        data += n;
        len -= n;
    }
    return 0;
}

int seq_buf_put_path(seq_buf* s, const path* p, const char* esc)
{
    char* buf;
    size_t size = seq_buf_get_buf(s, &buf);
    int res = -1;

    WARN_ON(s->size == 0);
    if (size) {
        // The name is built at the end of the free space and moved to its start, escaping.
        char* name = d_path(p, buf, int(size));
        if (!IS_ERR(name)) {
            char* end = mangle_path(buf, name, esc);
            if (end)
                res = int(end - buf);
        }
    }
    seq_buf_commit(s, res);
    return res;
}

int seq_buf_copy_to_user(seq_buf* s, char __user* ubuf, int cnt)
{
    WARN_ON(s->size == 0);
    if (cnt <= 0)
        return 0;
    u32 used = seq_buf_used(s);
    if (s64(used) <= s->readpos)
        return -EBUSY;
    u32 len = u32(used - s->readpos);
    if (unsigned(cnt) > len)
        cnt = int(len);
    unsigned long left = user_copy_out(ubuf, s->buffer + s->readpos, unsigned(cnt));
    if (left == unsigned(cnt))
        return -EFAULT;
    cnt -= int(left);
    s->readpos += cnt;
    return cnt;
}

}  // namespace varnu
