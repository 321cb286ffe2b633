// Record files: the read and seek algorithms over the owner's iterator, opening and closing,
// and the append helpers show functions use. Escaped texts and path names have the characters
// of a set written as a backslash and three octal digits, so that a line-oriented reader can
// split the fields again (mount listings escape " \t\n\\").
#include <varnu/bug.h>
#include <varnu/cpumask.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/hexdump.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/string_helpers.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

// Writes exactly four characters and no terminator. A space (32) becomes \040 and a newline (10)
// becomes \012.
void put_octal_escape(char* dst, char c)
{
    auto u = static_cast<unsigned char>(c);
    dst[0] = '\\';
    dst[1] = char('0' + ((u >> 6) & 3));
    dst[2] = char('0' + ((u >> 3) & 7));
    dst[3] = char('0' + (u & 7));
}

// The free tail of the buffer; none once it is full (overflow already marked then).
size_t seq_tail(const seq_file* m, char** start)
{
    // start is not set in this case, so callers must check the room before using it. A record
    // without a buffer has size 0 and ends here too.
    if (m->count >= m->size)
        return 0;
    *start = m->buf + m->count;
    return m->size - m->count;
}

// A count equal to the size is the overflow mark. The readers see it, drop the text and try again
// with a larger buffer, so append helpers need not report failure themselves.
void seq_overflow(seq_file* m) { m->count = m->size; }

// Moves a name built at the end of the tail to the tail's start, escaped, and commits it:
// its length, or -1 after marking overflow.
int seq_commit_mangled(seq_file* m, char* tail, const char* name, const char* esc)
{
    // Gives the place after the last character written, or null when the escapes would have run
    // into the unread part of the name.
    char* end = mangle_path(tail, name, esc);
    // A result that fills the tail exactly leaves no room for what follows: overflow, as for
    // any other write.
    if (!end || end >= m->buf + m->size) {
        seq_overflow(m);
        return -1;
    }
    int len = int(end - tail);
    m->count += size_t(len);
    return len;
}

}  // namespace

// Copies forward within one buffer, so the write position must never pass the part of the
// source not yet read: an escape needs four bytes where the source gave up one.
char* mangle_path(char* dst, const char* src, const char* esc)
{
    // Each escape uses up three bytes of the gap between dst and src. With "a b" starting 3 bytes
    // after dst, the space just fits as \040 and the result ends at dst + 6; with a gap of 2 it
    // would overwrite the unread b, and the function gives up.
    while (dst <= src) {
        char c = *src++;
        // Tested before strchr, which would find the terminator of esc for a zero character. The
        // result is not terminated; the caller gets its end.
        if (!c)
            return dst;
        if (!strchr(esc, c)) {
            *dst++ = c;
        } else if (dst + 4 > src) {
            break;
        } else {
            put_octal_escape(dst, c);
            dst += 4;
        }
    }
    return nullptr;
}

// Writes straight into the tail, as the source lies elsewhere. The count moves only once the whole
// string fits.
void seq_escape(seq_file* m, const char* s, const char* esc)
{
    char* tail;
    size_t room = seq_tail(m, &tail);
    size_t n = 0;
    for (; *s; s++) {
        bool escaped = strchr(esc, *s) != nullptr;
        size_t need = escaped ? 4 : 1;
        // The text must stay shorter than the tail, as for every other write.
        if (n + need >= room) {
            seq_overflow(m);
            return;
        }
        if (escaped)
            put_octal_escape(tail + n, *s);
        else
            tail[n] = *s;
        n += need;
    }
    m->count += n;
}

// d_path builds the name at the end of the room it is given, which leaves a gap in front for the
// escapes. It returns the length written, or -1 with overflow marked; any failure of d_path is
// treated as lack of room.
int seq_path(seq_file* m, const path* p, const char* esc)
{
    char* tail;
    size_t room = seq_tail(m, &tail);
    if (!room) {
        seq_overflow(m);
        return -1;
    }
    char* name = d_path(p, tail, int(room));
    if (IS_ERR(name)) {
        seq_overflow(m);
        return -1;
    }
    return seq_commit_mangled(m, tail, name, esc);
}

// The same steps as seq_path, for a dentry's path within its own file system.
int seq_dentry(seq_file* m, dentry* d, const char* esc)
{
    char* tail;
    size_t room = seq_tail(m, &tail);
    if (!room) {
        seq_overflow(m);
        return -1;
    }
    char* name = dentry_path_with_deleted(d, tail, int(room));
    if (IS_ERR(name)) {
        seq_overflow(m);
        return -1;
    }
    return seq_commit_mangled(m, tail, name, esc);
}

// Returns 0 also when the buffer was too small, because the overflow mark already makes the reader
// retry. A path not reachable from root gives SEQ_SKIP_RECORD, which drops the record.
int seq_path_under_root(seq_file* m, const path* p, const path* root, const char* esc)
{
    char* tail;
    size_t room = seq_tail(m, &tail);
    if (!room) {
        seq_overflow(m);
        return 0;
    }
    char* name = path_name_under_root(p, root, tail, int(room));
    if (!name)
        return SEQ_SKIP_RECORD;
    if (IS_ERR(name)) {
        int err = int(PTR_ERR(name));
        // Only a name that is too long can be cured by a larger buffer; other errors go to the
        // caller.
        if (err != -ENAMETOOLONG)
            return err;
        seq_overflow(m);
        return 0;
    }
    seq_commit_mangled(m, tail, name, esc);
    return 0;
}


// ---- the record and its buffer ----

namespace {

constexpr size_t SEQ_FIRST_BUF = 4096;

kmem_cache* seq_file_cache;

seq_file* file_record(filp* file) { return static_cast<seq_file*>(file->private_data); }

// The memory may come from kmalloc or vmalloc, so it has to be released with kvfree.
char* seq_buf_alloc(size_t size) { return static_cast<char*>(kvmalloc(size, GFP_KERNEL_ACCOUNT)); }

// After a record did not fit an empty buffer: a buffer twice the size, or -ENOMEM (and no
// buffer) past the limit or when memory is short.
int seq_regrow(seq_file* m)
{
    // The old text is not carried over: the callers produce the record again from the same
    // element.
    kvfree(m->buf);
    m->count = 0;
    m->size <<= 1;
    m->buf = m->size > SEQ_BUF_MAX ? nullptr : seq_buf_alloc(m->size);
    if (!m->buf) {
        // A size of 0 goes with a null buffer, so append helpers mark overflow instead of writing,
        // and seq_first_buf can start over.
        m->size = 0;
        return -ENOMEM;
    }
    return 0;
}

// Keeps a buffer that is already there, such as a grown one or the one single_open_size provides.
int seq_first_buf(seq_file* m)
{
    if (m->buf)
        return 0;
    m->size = SEQ_FIRST_BUF;
    m->buf = seq_buf_alloc(m->size);
    if (!m->buf) {
        m->size = 0;
        return -ENOMEM;
    }
    return 0;
}

// A null element is the normal end of the sequence and counts as no error.
int seq_err(void* p) { return IS_ERR(p) ? int(PTR_ERR(p)) : 0; }

// Regenerates the text from the first element up to `offset` and leaves the rest of the
// element that spans it in the buffer. -EAGAIN: the buffer grew, call again.
int seq_skip_to_offset(seq_file* m, s64 offset)
{
    m->version = 0;
    m->index = 0;
    m->from = 0;
    m->count = 0;
    // The beginning needs no text regenerated, and so no buffer.
    if (!offset)
        return 0;
    if (int err = seq_first_buf(m))
        return err;
    s64 pos = 0;
    int error = 0;
    void* p = m->op->start(m, &m->index);
    while (p && !IS_ERR(p)) {
        error = m->op->show(m, p);
        if (error < 0)
            break;
        // A positive result from show means that the element is to be left out, together with
        // anything it wrote.
        if (error) {
            error = 0;
            m->count = 0;
        }
        if (seq_has_overflowed(m)) {
            // The iterator is stopped before allocating, since it may hold locks between start and
            // stop.
            m->op->stop(m, p);
            return seq_regrow(m) ? -ENOMEM : -EAGAIN;
        }
        // Moving on before the test leaves index at the element after the one kept in the buffer,
        // which is where the next read must continue.
        p = m->op->next(m, p, &m->index);
        if (pos + s64(m->count) > offset) {
            // With 10-byte elements and offset 25, the third element starts at 20: from becomes 5
            // and 5 bytes stay to be read.
            m->from = size_t(offset - pos);
            m->count -= m->from;
            break;
        }
        pos += s64(m->count);
        m->count = 0;
        if (pos == offset)
            break;
    }
    m->op->stop(m, p);
    if (!error && IS_ERR(p))
        error = seq_err(p);
    return error;
}

int seq_reposition(seq_file* m, s64 offset)
{
    int err;
    // The buffer doubles with each retry, so this ends at the latest when seq_regrow refuses to
    // pass SEQ_BUF_MAX.
    while ((err = seq_skip_to_offset(m, offset)) == -EAGAIN) {
    }
    if (err) {
        // After a failure the record stands at the beginning again, with no text pending, so
        // position and index agree.
        m->read_pos = 0;
        m->version = 0;
        m->index = 0;
        m->count = 0;
    }
    return err;
}

// A sequence of one element at position 0. The token only has to be non-null; the show function
// works from the record's private_.
void* single_record_start(seq_file* m, s64* pos) { return *pos ? nullptr : SEQ_HEADER_TOKEN; }
void* single_record_next(seq_file* m, void* v, s64* pos)
{
    ++*pos;
    return nullptr;
}
void single_record_stop(seq_file* m, void* v) {}

}  // namespace

// Has to run before the first seq_open. SLAB_PANIC means there is no failure to handle here.
void seq_file_init()
{
    seq_file_cache = kmem_cache_create("seq_file", sizeof(seq_file), 0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// Attaches a zeroed record to the file. The buffer is allocated later, by the first read or seek
// that needs it. op is kept by pointer and must outlive the record.
int seq_open(filp* file, const seq_operations* op)
{
    WARN_ON(file->private_data);
    auto* m = static_cast<seq_file*>(kmem_cache_zalloc(seq_file_cache, GFP_KERNEL));
    if (!m)
        return -ENOMEM;
    file->private_data = m;
    __mutex_init(&m->lock, "&p->lock", nullptr);
    m->op = op;
    m->file = file;
    file->f_version = 0;
    // Positional writes are refused unless the owner asks for them again.
    file->f_mode &= ~FM_PWRITE;
    return 0;
}

// Frees the buffer and the record, but not op or private_, which belong to whoever set them.
int seq_release(inode* in, filp* file)
{
    seq_file* m = file_record(file);
    kvfree(m->buf);
    kmem_cache_free(seq_file_cache, m);
    return 0;
}

// Each open file gets its own operations table, since show differs between callers. The table is
// freed by single_release, so plain seq_release must not be used for such a file. data stays the
// caller's.
int single_open(filp* file, int (*show)(seq_file*, void*), void* data)
{
    auto* op = static_cast<seq_operations*>(kmalloc(sizeof(seq_operations), GFP_KERNEL_ACCOUNT));
    if (!op)
        return -ENOMEM;
    op->start = single_record_start;
    op->next = single_record_next;
    op->stop = single_record_stop;
    op->show = show;
    int res = seq_open(file, op);
    if (res) {
        kfree(op);
        return res;
    }
    file_record(file)->private_ = data;
    return 0;
}

// Starts with a buffer of the expected size, which spares the repeated show calls of growing to
// it. The buffer is allocated first so that its failure leaves nothing to undo; once stored, the
// record owns it.
int single_open_size(filp* file, int (*show)(seq_file*, void*), void* data, size_t size)
{
    char* buf = size > SEQ_BUF_MAX ? nullptr : seq_buf_alloc(size);
    if (!buf)
        return -ENOMEM;
    int ret = single_open(file, show, data);
    if (ret) {
        kvfree(buf);
        return ret;
    }
    seq_file* m = file_record(file);
    m->buf = buf;
    m->size = size;
    return 0;
}

int single_release(inode* in, filp* file)
{
    // Fetched first, because seq_release frees the record that holds the pointer.
    const seq_operations* op = file_record(file)->op;
    int res = seq_release(in, file);
    kfree(op);
    return res;
}

// Gives the record a zeroed private area of psize bytes and returns it for the caller to fill, or
// null on failure. seq_release_private frees it.
void* __seq_open_private(filp* file, const seq_operations* op, int psize)
{
    void* priv = kzalloc(size_t(psize), GFP_KERNEL_ACCOUNT);
    if (!priv)
        return nullptr;
    if (seq_open(file, op)) {
        kfree(priv);
        return nullptr;
    }
    file_record(file)->private_ = priv;
    return priv;
}

int seq_open_private(filp* file, const seq_operations* op, int psize)
{
    // Null can only mean lack of memory here, as seq_open fails with nothing but -ENOMEM.
    return __seq_open_private(file, op, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode* in, filp* file)
{
    seq_file* m = file_record(file);
    kfree(m->private_);
    m->private_ = nullptr;
    return seq_release(in, file);
}

// Delivers leftover text first, then at least one whole element, then as many more as fit the
// buffer until the request is met. Text beyond the request stays in the buffer, described by from
// and count, for the next read.
ssize_t seq_read(filp* file, char __user* buf, size_t size, s64* ppos)
{
    seq_file* m = file_record(file);
    size_t copied = 0;
    int err = 0;
    void* p = nullptr;

    // Readers sharing the open file share one buffer and iterator position, so the whole read is
    // done under the lock.
    mutex_lock(&m->lock);
    m->version = file->f_version;
    // Reading from the start again restarts the iterator, wherever the record was.
    if (*ppos == 0) {
        // Elements that gave no text can have moved index while read_pos stayed 0, so comparing
        // positions alone would not notice.
        m->index = 0;
        m->version = 0;
        m->count = 0;
    }
    // The reader moved without seq_lseek, for example by a positional read, so the text has to be
    // regenerated up to there.
    if (*ppos != m->read_pos) {
        err = seq_reposition(m, *ppos);
        if (err)
            goto done;
        m->read_pos = *ppos;
    }
    err = seq_first_buf(m);
    if (err)
        goto done;

    // What the last read left over goes first.
    if (m->count) {
        // With 100 bytes left and a request for 30, from advances by 30, 70 bytes remain, and the
        // read ends without touching the iterator.
        size_t n = m->count < size ? m->count : size;
        if (user_copy_out(buf, m->buf + m->from, n)) {
            err = -EFAULT;
            goto done;
        }
        m->count -= n;
        m->from += n;
        size -= n;
        buf += n;
        copied += n;
        if (!size)
            goto done;
    }

    // The first element that gives text, in a buffer big enough for it.
    m->from = 0;
    p = m->op->start(m, &m->index);
    for (;;) {
        err = seq_err(p);
        if (!p || IS_ERR(p))
            break;
        err = m->op->show(m, p);
        if (err < 0)
            break;
        if (err > 0)
            m->count = 0;
        // The element gave nothing, so go on to the next one; returning 0 bytes now would look
        // like the end of the file.
        if (!m->count) {
            p = m->op->next(m, p, &m->index);
            continue;
        }
        // A count equal to the size is the overflow mark, so only a smaller one is complete text.
        if (m->count < m->size)
            goto fill;
        m->op->stop(m, p);
        err = seq_regrow(m);
        if (err)
            goto done;
        m->version = 0;
        // index still names the element that did not fit, since next was not called for it. It is
        // shown again in full.
        p = m->op->start(m, &m->index);
    }
    m->op->stop(m, p);
    m->count = 0;
    goto done;

fill:
    // More elements while they fit and the reader wants more.
    for (;;) {
        // Remembers where the complete text ends, so that a partly written element can be cut off.
        size_t offs = m->count;
        s64 pos = m->index;
        p = m->op->next(m, p, &m->index);
        if (pos == m->index)
            m->index++;  // a next that does not move must not loop for ever
        if (!p || IS_ERR(p)) {
            err = seq_err(p);
            break;
        }
        // index already stands at the element not yet shown, so the next read starts with it.
        if (m->count >= size)
            break;
        err = m->op->show(m, p);
        // An element that overflows is dropped and left for the next read, where it comes first
        // and the buffer may grow for it. A positive result drops it and goes on; a negative one
        // ends the loop, but the text before it is still delivered.
        if (seq_has_overflowed(m) || err) {
            m->count = offs;
            if (err <= 0)
                break;
        }
    }
    // Stopped before copying to user memory, which may fault and sleep while the iterator could
    // hold locks.
    m->op->stop(m, p);
    {
        size_t n = m->count < size ? m->count : size;
        // On a fault count and from are unchanged, so the text is still there for the next read.
        // Leftover bytes delivered earlier count as a short read instead of an error.
        if (user_copy_out(buf, m->buf, n)) {
            if (!copied)
                err = -EFAULT;
        } else {
            copied += n;
            m->count -= n;
            m->from = n;
        }
    }

done:
    if (copied) {
        *ppos += s64(copied);
        // Kept in step with the file position, so a sequential reader never triggers a reposition.
        m->read_pos += s64(copied);
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    // Bytes already delivered take precedence over an error.
    return copied ? ssize_t(copied) : err;
}

s64 seq_lseek(filp* file, s64 offset, int whence)
{
    seq_file* m = file_record(file);
    s64 retval = -EINVAL;
    mutex_lock(&m->lock);
    m->version = file->f_version;
    // A relative seek is turned into an absolute one. Seeking from the end stays -EINVAL, as the
    // length of generated text is not known.
    if (whence == 1) {
        offset += file->f_pos;
        whence = 0;
    }
    if (whence == 0 && offset >= 0) {
        retval = offset;
        if (offset != m->read_pos) {
            int err = seq_reposition(m, offset);
            if (err) {
                // Matches the beginning to which seq_reposition has reset the record.
                file->f_pos = 0;
                retval = err;
            } else {
                m->read_pos = offset;
                file->f_pos = offset;
            }
        } else {
            file->f_pos = offset;
        }
    }
    file->f_version = m->version;
    mutex_unlock(&m->lock);
    return retval;
}

// ---- appending ----

namespace {

// The delimiter before a number: one character through seq_putc, longer ones as a string.
void seq_put_delimiter(seq_file* m, const char* delimiter)
{
    if (!delimiter || !delimiter[0])
        return;
    if (!delimiter[1])
        seq_putc(m, delimiter[0]);
    else
        seq_puts(m, delimiter);
}

// Decimal text of num right-aligned in width into dst: its length, or 0 when it does not fit.
size_t decimal_into(char* dst, size_t room, unsigned long long num, unsigned width)
{
    // The largest 64-bit value has 20 digits. They are collected last digit first and copied out
    // in reverse.
    char digits[24];
    size_t n = 0;
    do {
        digits[n++] = char('0' + num % 10);
        num /= 10;
    } while (num);
    // A number longer than width is not cut. 42 in width 5 gives three spaces and the two digits,
    // length 5.
    size_t len = n > width ? n : width;
    if (len > room)
        return 0;
    size_t i = 0;
    for (; i < len - n; i++)
        dst[i] = ' ';
    while (n)
        dst[i++] = digits[--n];
    return len;
}

}  // namespace

void seq_vprintf(seq_file* m, const char* fmt, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        // vsnprintf returns the length the full text needs without its terminator. With 10 bytes
        // of room, 9 characters fit and 10 mean the text was cut.
        if (len >= 0 && m->count + size_t(len) < m->size) {
            m->count += size_t(len);
            return;
        }
    }
    seq_overflow(m);
}

void seq_printf(seq_file* m, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    seq_vprintf(m, fmt, args);
    va_end(args);
}

void seq_puts(seq_file* m, const char* s) { (void)seq_write(m, s, strlen(s)); }

int seq_write(seq_file* m, const void* data, size_t len)
{
    // Strictly less, because an exact fit would look like overflow. After an overflow even an
    // empty write fails, so the mark stays.
    if (m->count + len < m->size) {
        memcpy(m->buf + m->count, data, len);
        m->count += len;
        return 0;
    }
    seq_overflow(m);
    return -1;
}

void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num)
{
    // Room for a one-character delimiter, a sign and one digit.
    if (m->count + 3 >= m->size) {
        seq_overflow(m);
        return;
    }
    seq_put_delimiter(m, delimiter);
    // Checked again, as the delimiter may have been longer than one character or have overflowed.
    if (m->count + 2 >= m->size) {
        seq_overflow(m);
        return;
    }
    unsigned long long u = static_cast<unsigned long long>(num);
    if (num < 0) {
        m->buf[m->count++] = '-';
        // Unsigned negation gives the magnitude even for the lowest value, where negating the
        // signed number would overflow.
        u = 0ull - u;
    }
    if (u < 10) {
        m->buf[m->count++] = char('0' + u);
        return;
    }
    size_t len = decimal_into(m->buf + m->count, m->size - m->count, u, 0);
    // A number has at least one digit, so 0 can only mean that there was no room.
    if (!len) {
        seq_overflow(m);
        return;
    }
    m->count += len;
}

void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num)
{
    seq_put_decimal_ull_padded(m, delimiter, num, 0);
}

// Pads with spaces on the left up to width. A width of 0 means no padding.
void seq_put_decimal_ull_padded(seq_file* m, const char* delimiter, unsigned long long num, unsigned width)
{
    if (m->count + 2 >= m->size) {
        seq_overflow(m);
        return;
    }
    seq_put_delimiter(m, delimiter);
    if (!width)
        width = 1;
    if (m->count + width >= m->size) {
        seq_overflow(m);
        return;
    }
    size_t len = decimal_into(m->buf + m->count, m->size - m->count, num, width);
    if (!len) {
        seq_overflow(m);
        return;
    }
    m->count += len;
}

void seq_put_hex_padded(seq_file* m, const char* delimiter, unsigned long long num, unsigned width)
{
    seq_put_delimiter(m, delimiter);
    unsigned digits = 1;
    // One digit for each further group of four bits: 0x1234 gives 4 digits, and with width 8 the
    // text is 00001234.
    for (unsigned long long v = num >> 4; v; v >>= 4)
        digits++;
    if (digits < width)
        digits = width;
    // Here an exact fit is accepted.
    if (m->count + digits > m->size) {
        seq_overflow(m);
        return;
    }
    static const char hex[] = "0123456789abcdef";
    // Filled from the right; once num has run out, the remaining places get leading zeros.
    for (unsigned i = digits; i-- > 0;) {
        m->buf[m->count + i] = hex[num & 0xf];
        num >>= 4;
    }
    m->count += digits;
}

void seq_pad(seq_file* m, char c)
{
    // Text that already reaches pad_until is neither padded nor cut.
    if (m->pad_until > m->count) {
        if (m->pad_until > m->size) {
            seq_overflow(m);
            return;
        }
        memset(m->buf + m->count, ' ', m->pad_until - m->count);
        m->count = m->pad_until;
    }
    if (c)
        seq_putc(m, c);
}

// Lets a caller write into the buffer directly. Nothing counts until seq_commit_tail is called
// with the length; after an overflow the room is 0 and start is null.
size_t seq_reserve_tail(seq_file* m, char** start)
{
    BUG_ON(m->count > m->size);
    if (m->count == m->size) {
        *start = nullptr;
        return 0;
    }
    *start = m->buf + m->count;
    return m->size - m->count;
}

// A negative n reports that the text did not fit. Committing more than was reserved means memory
// past the buffer was written, hence the BUG_ON.
void seq_commit_tail(seq_file* m, int n)
{
    if (n < 0) {
        seq_overflow(m);
        return;
    }
    BUG_ON(m->count + size_t(n) > m->size);
    m->count += size_t(n);
}

void seq_hex_dump(seq_file* m, const char* prefix, int prefix_type, int rowsize, int groupsize,
                  const void* buf, size_t len, bool ascii)
{
    if (rowsize != 32)
        rowsize = 16;
    auto* bytes = static_cast<const u8*>(buf);
    for (size_t i = 0; i < len && !seq_has_overflowed(m); i += size_t(rowsize)) {
        // The last line may be short: 20 bytes in rows of 16 give lines of 16 and 4.
        size_t linelen = len - i < size_t(rowsize) ? len - i : size_t(rowsize);
        if (prefix_type == DUMP_PREFIX_ADDRESS)
            seq_printf(m, "%s%p: ", prefix, static_cast<const void*>(bytes + i));
        else if (prefix_type == DUMP_PREFIX_OFFSET)
            seq_printf(m, "%s%.8x: ", prefix, unsigned(i));
        else
            seq_puts(m, prefix);
        char* tail;
        size_t room = seq_reserve_tail(m, &tail);
        int ret = room ? hex_dump_to_buffer(bytes + i, linelen, rowsize, groupsize, tail, room, ascii) : 0;
        // hex_dump_to_buffer returns the length the full line needs, so a value not below room
        // means it was cut off.
        seq_commit_tail(m, room && size_t(ret) < room ? ret : -1);
        seq_putc(m, '\n');
    }
}

void seq_escape_mem_ascii(seq_file* m, const char* src, size_t isz)
{
    char* tail;
    size_t room = seq_reserve_tail(m, &tail);
    int ret = room ? string_escape_mem_ascii(src, isz, tail, room) : 0;
    seq_commit_tail(m, room && size_t(ret) < room ? ret : -1);
}

int seq_file_path(seq_file* m, filp* file, const char* esc) { return seq_path(m, &file->f_path, esc); }

// ---- iterators over lists ----

list_head* seq_list_start(list_head* head, s64 pos)
{
    // Counts from the list head at every start, so pos 0 is the first element. It takes no lock;
    // the owner must keep the list stable until stop.
    for (list_head* lh = head->next; lh != head; lh = lh->next)
        if (pos-- == 0)
            return lh;
    return nullptr;
}

// Position 0 is the list head itself, for a header line; seq_list_next then steps from it to the
// first element.
list_head* seq_list_start_head(list_head* head, s64 pos)
{
    if (!pos)
        return head;
    return seq_list_start(head, pos - 1);
}

list_head* seq_list_next(void* v, list_head* head, s64* ppos)
{
    list_head* lh = static_cast<list_head*>(v)->next;
    // Advanced at the end of the list too, so a later start finds nothing instead of repeating the
    // last element.
    ++*ppos;
    return lh == head ? nullptr : lh;
}

hlist_link* seq_hlist_start(hlist_head* head, s64 pos)
{
    for (hlist_link* node = head->first; node; node = node->next)
        if (pos-- == 0)
            return node;
    return nullptr;
}

// The head is not a link as in seq_list_start_head, so a token stands for the header line, and
// seq_hlist_next recognises it.
void* seq_hlist_start_head(hlist_head* head, s64 pos)
{
    if (!pos)
        return SEQ_HEADER_TOKEN;
    return seq_hlist_start(head, pos - 1);
}

hlist_link* seq_hlist_next(void* v, hlist_head* head, s64* ppos)
{
    ++*ppos;
    if (v == SEQ_HEADER_TOKEN)
        return head->first;
    return static_cast<hlist_link*>(v)->next;
}

// The caller must be in an RCU read section from start to stop, because the returned link is used
// after this function ends.
hlist_link* seq_hlist_start_rcu(hlist_head* head, s64 pos)
{
    for (hlist_link* node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
        if (pos-- == 0)
            return node;
    return nullptr;
}

void* seq_hlist_start_head_rcu(hlist_head* head, s64 pos)
{
    if (!pos)
        return SEQ_HEADER_TOKEN;
    return seq_hlist_start_rcu(head, pos - 1);
}

hlist_link* seq_hlist_next_rcu(void* v, hlist_head* head, s64* ppos)
{
    ++*ppos;
    if (v == SEQ_HEADER_TOKEN)
        return rcu_dereference(head->first);
    return rcu_dereference(static_cast<hlist_link*>(v)->next);
}

// Counts pos through the lists of all CPUs in turn and leaves *cpu at the list where it stopped.
// With lengths 2, 0 and 3, pos 3 is the second element of CPU 2. heads needs nr_cpu_ids entries.
hlist_link* seq_hlist_start_percpu(hlist_head* heads, int* cpu, s64 pos)
{
    for (*cpu = 0; *cpu < int(nr_cpu_ids); ++*cpu) {
        for (hlist_link* node = heads[*cpu].first; node; node = node->next)
            if (pos-- == 0)
                return node;
    }
    return nullptr;
}

// Relies on *cpu still naming the list that holds v. At the end of that list it moves on to the
// next non-empty one.
hlist_link* seq_hlist_next_percpu(void* v, hlist_head* heads, int* cpu, s64* pos)
{
    ++*pos;
    hlist_link* node = static_cast<hlist_link*>(v);
    if (node->next)
        return node->next;
    for (++*cpu; *cpu < int(nr_cpu_ids); ++*cpu)
        if (heads[*cpu].first)
            return heads[*cpu].first;
    return nullptr;
}

}  // namespace varnu
