// Sequence buffers: a bounded text buffer that remembers that it overflowed.
//
// Overflow is recorded as len = size + 1 and is sticky: every later append fails with -1 until
// the owner clears the buffer. The valid text is the first min(len, size) bytes. A buffer
// belongs to one writer at a time.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/types.h>
#include <varnu/uaccess.h>

namespace varnu {

struct path;

struct seq_buf {
    char* buffer;
    u32 size;     // capacity in bytes
    u32 len;      // bytes used; size + 1 after an overflow
    s64 readpos;  // bytes already copied out to user memory
};

inline void seq_buf_clear(seq_buf* s)
{
    s->len = 0;
    s->readpos = 0;
}

inline void seq_buf_init(seq_buf* s, char* buf, u32 size)
{
    s->buffer = buf;
    s->size = size;
    seq_buf_clear(s);
}

inline bool seq_buf_has_overflowed(const seq_buf* s) { return s->len > s->size; }
inline void seq_buf_set_overflow(seq_buf* s) { s->len = s->size + 1; }
// Bytes of valid text.
inline u32 seq_buf_used(const seq_buf* s) { return s->len < s->size ? s->len : s->size; }
// Free bytes.
inline u32 seq_buf_buffer_left(const seq_buf* s)
{
    return seq_buf_has_overflowed(s) ? 0 : s->size - s->len;
}

// Each append returns 0, or -1 after setting the overflow mark.
int seq_buf_vformat(seq_buf* s, const char* fmt, va_list args);
int seq_buf_format(seq_buf* s, const char* fmt, ...) __printf(2, 3);
// The text and its NUL must fit; only the text counts in len.
int seq_buf_put_string(seq_buf* s, const char* str);
int seq_buf_put_char(seq_buf* s, unsigned char c);
int seq_buf_put_mem(seq_buf* s, const void* mem, unsigned int len);
// Lower-case hex, two digits per byte in memory order, a space after each chunk of 8 bytes.
int seq_buf_put_mem_hex(seq_buf* s, const void* mem, unsigned int len);
// The path name with the characters of esc written as octal escapes; its length, or -1.
int seq_buf_put_path(seq_buf* s, const path* p, const char* esc);
// Copies unread text to user memory: bytes copied, 0 for cnt 0, -EBUSY when nothing is
// unread, -EFAULT when nothing could be copied.
int seq_buf_copy_to_user(seq_buf* s, char __user* ubuf, int cnt);

}  // namespace varnu
