// Sequential files.
//
// PLACEHOLDER until the pseudo file systems exist: only the output side, a buffer that
// show functions write into, with its escaping writers (fs/seq_file.cpp). Output that does
// not fit sets the overflow mark (count = size), as the real record does, so that the caller
// can retry with a larger buffer.
#pragma once

#include <stdarg.h>
#include <varnu/compiler.h>
#include <varnu/sprintf.h>
#include <varnu/types.h>

namespace varnu {

struct dentry;
struct path;

struct seq_file {
    char* buf;
    size_t size;
    size_t from;
    size_t count;
};

inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

inline void seq_vprintf(seq_file* m, const char* fmt, va_list args)
{
    if (m->count < m->size) {
        int len = vsnprintf(m->buf + m->count, m->size - m->count, fmt, args);
        if (len >= 0 && m->count + size_t(len) < m->size) {
            m->count += size_t(len);
            return;
        }
    }
    m->count = m->size;
}

__printf(2, 3) inline void seq_printf(seq_file* m, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    seq_vprintf(m, fmt, args);
    va_end(args);
}

inline void seq_putc(seq_file* m, char c)
{
    if (m->count < m->size)
        m->buf[m->count++] = c;
}

inline void seq_puts(seq_file* m, const char* s)
{
    seq_printf(m, "%s", s);
}

// What a show function returns to have the text it appended dropped.
constexpr int SEQ_SKIP_RECORD = 1;

// The escaping writers: each character of `esc` in the text becomes a backslash and three
// octal digits.
void seq_escape(seq_file* m, const char* s, const char* esc);
// The path name (d_path): its length, or -1 after marking overflow.
int seq_path(seq_file* m, const path* p, const char* esc);
// The dentry's path inside its file system ("//deleted" appended once removed).
int seq_dentry(seq_file* m, dentry* d, const char* esc);
// The path name relative to root: 0 (also when it did not fit: overflow is marked),
// SEQ_SKIP_RECORD with nothing appended when the path does not lie under root, or another
// error of the path builder.
int seq_path_under_root(seq_file* m, const path* p, const path* root, const char* esc);

}  // namespace varnu
