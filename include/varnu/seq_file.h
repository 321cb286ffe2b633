// Record files: an iterator over kernel objects turned into a readable, seekable text file.
//
// The owner supplies start, next, stop and show (seq_operations); seq_read runs them under
// the record's lock to fill a private buffer and hands the text to the reader. The append
// helpers either append all of their text or mark the buffer as overflowed (count = size), in
// which case the reader regrows the buffer and shows the same element again.
//
// The output side works on its own too: a seq_file with only buf and size set is a bounded
// text buffer for show functions, which is what some kernel-internal formatters use.
#pragma once

#include <stdarg.h>

#include <varnu/compiler.h>
#include <varnu/mutex.h>
#include <varnu/sprintf.h>
#include <varnu/types.h>

namespace varnu {

struct dentry;
struct filp;
struct hlist_head;
struct hlist_link;
struct inode;
struct list_head;
struct path;
struct seq_file;

struct seq_operations {
    void* (*start)(seq_file* m, s64* pos);
    void (*stop)(seq_file* m, void* v);
    void* (*next)(seq_file* m, void* v, s64* pos);
    int (*show)(seq_file* m, void* v);
};

// What start returns for a header line before the first element.
inline void* const SEQ_HEADER_TOKEN = reinterpret_cast<void*>(1);

struct seq_file {
    char* buf;
    size_t size;   // capacity: 4096 at first use, doubled on overflow
    size_t from;   // first byte not yet handed to the reader
    size_t count;  // bytes not yet handed to the reader; = size marks overflow
    size_t pad_until;
    s64 index;     // the iterator's position
    s64 read_pos;  // the file position the buffer's state corresponds to
    u64 version;   // copied from and back to the open file's version word
    struct mutex lock;
    const seq_operations* op;
    int poll_event;
    filp* file;
    void* private_;
};

// What a show function returns to have the text it appended dropped.
constexpr int SEQ_SKIP_RECORD = 1;

// The largest buffer a record may grow to.
constexpr size_t SEQ_BUF_MAX = 0x7ffff000;

// Start-up: the "seq_file" object cache.
void seq_file_init();

// ---- opening and closing ----
[[nodiscard]] int seq_open(filp* file, const seq_operations* op);
int seq_release(inode* in, filp* file);
[[nodiscard]] int single_open(filp* file, int (*show)(seq_file*, void*), void* data);
[[nodiscard]] int single_open_size(filp* file, int (*show)(seq_file*, void*), void* data, size_t size);
int single_release(inode* in, filp* file);
[[nodiscard]] void* __seq_open_private(filp* file, const seq_operations* op, int psize);
[[nodiscard]] int seq_open_private(filp* file, const seq_operations* op, int psize);
int seq_release_private(inode* in, filp* file);

// ---- the file operations ----
ssize_t seq_read(filp* file, char __user* buf, size_t size, s64* ppos);
s64 seq_lseek(filp* file, s64 offset, int whence);

// ---- appending ----
inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }
inline bool seq_overflowed(const seq_file* m) { return m->count == m->size; }

void seq_vprintf(seq_file* m, const char* fmt, va_list args);
__printf(2, 3) void seq_printf(seq_file* m, const char* fmt, ...);
void seq_puts(seq_file* m, const char* s);
int seq_write(seq_file* m, const void* data, size_t len);
// Stores the character while there is room; never marks overflow itself.
inline void seq_putc(seq_file* m, char c)
{
    if (m->count < m->size)
        m->buf[m->count++] = c;
}
void seq_put_decimal_ll(seq_file* m, const char* delimiter, long long num);
void seq_put_decimal_ull(seq_file* m, const char* delimiter, unsigned long long num);
void seq_put_decimal_ull_padded(seq_file* m, const char* delimiter, unsigned long long num,
                                unsigned width);
void seq_put_hex_padded(seq_file* m, const char* delimiter, unsigned long long num, unsigned width);
inline void seq_set_pad_width(seq_file* m, size_t width) { m->pad_until = m->count + width; }
void seq_pad(seq_file* m, char c);
// In-place writers: the free tail (none when full) and its length; then how much was used
// (negative: it did not fit).
size_t seq_reserve_tail(seq_file* m, char** start);
void seq_commit_tail(seq_file* m, int n);
// prefix_type: the hex dump's DUMP_PREFIX_* kinds (<varnu/hexdump.h>).
void seq_hex_dump(seq_file* m, const char* prefix, int prefix_type, int rowsize, int groupsize,
                  const void* buf, size_t len, bool ascii);

// The escaping writers: each character of `esc` in the text becomes a backslash and three
// octal digits.
void seq_escape(seq_file* m, const char* s, const char* esc);
void seq_escape_mem_ascii(seq_file* m, const char* src, size_t isz);
// Copies a path that lies later in the same buffer forward to dst, escaping the characters of
// esc: the end of the copy, or null when an escape would overtake the source.
char* mangle_path(char* dst, const char* src, const char* esc);
// The path name (d_path): its length, or -1 after marking overflow.
int seq_path(seq_file* m, const path* p, const char* esc);
int seq_file_path(seq_file* m, filp* file, const char* esc);
// The dentry's path inside its file system ("//deleted" appended once removed).
int seq_dentry(seq_file* m, dentry* d, const char* esc);
// The path name relative to root: 0 (also when it did not fit: overflow is marked),
// SEQ_SKIP_RECORD with nothing appended when the path does not lie under root, or another
// error of the path builder.
int seq_path_under_root(seq_file* m, const path* p, const path* root, const char* esc);

// ---- iterators over lists ----
list_head* seq_list_start(list_head* head, s64 pos);
list_head* seq_list_start_head(list_head* head, s64 pos);
list_head* seq_list_next(void* v, list_head* head, s64* ppos);
hlist_link* seq_hlist_start(hlist_head* head, s64 pos);
void* seq_hlist_start_head(hlist_head* head, s64 pos);
hlist_link* seq_hlist_next(void* v, hlist_head* head, s64* ppos);
hlist_link* seq_hlist_start_rcu(hlist_head* head, s64 pos);
void* seq_hlist_start_head_rcu(hlist_head* head, s64 pos);
hlist_link* seq_hlist_next_rcu(void* v, hlist_head* head, s64* ppos);
// Per-CPU heads: `heads` points at one head per possible CPU; *cpu is the current one, and
// the end is marked by *cpu passing the last CPU.
hlist_link* seq_hlist_start_percpu(hlist_head* heads, int* cpu, s64 pos);
hlist_link* seq_hlist_next_percpu(void* v, hlist_head* heads, int* cpu, s64* pos);

}  // namespace varnu
