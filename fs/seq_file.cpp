// The escaping writers of sequential files: texts and path names written into the output
// buffer with the characters of a set escaped as a backslash and three octal digits, so that
// a line-oriented reader can split the fields again (mount listings escape " \t\n\\").
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>

namespace varnu {

namespace {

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
    if (m->count >= m->size)
        return 0;
    *start = m->buf + m->count;
    return m->size - m->count;
}

void seq_overflow(seq_file* m) { m->count = m->size; }

// Moves a name built at the end of the tail to the tail's start, escaped, and commits it:
// its length, or -1 after marking overflow.
int seq_commit_mangled(seq_file* m, char* tail, const char* name, const char* esc)
{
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
    while (dst <= src) {
        char c = *src++;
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
        if (err != -ENAMETOOLONG)
            return err;
        seq_overflow(m);
        return 0;
    }
    seq_commit_mangled(m, tail, name, esc);
    return 0;
}

}  // namespace varnu
