// Sequential files.
//
// PLACEHOLDER until the pseudo file systems exist: only the output side, a buffer that
// show functions write into. Output that does not fit sets the overflow mark (count = size),
// as the real record does, so that the caller can retry with a larger buffer.
#pragma once

#include <stdarg.h>
#include <varnu/compiler.h>
#include <varnu/sprintf.h>
#include <varnu/types.h>

namespace varnu {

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

}  // namespace varnu
