// The pipe record and its ring of page buffers.
//
// A pipe is a ring of `buffers` slots (a power of two); `nrbufs` of them are occupied, from
// `curbuf` on, modulo the ring size. A slot is free when its operations are null. Every change
// of the record is made under `mutex` (pipe_lock); internal pipes without files are never
// locked. Each slot's operations say what its page is: pipe-written data (the anonymous
// tables), a page the pipe iterator allocated, a page lent from a page cache, user memory.
#pragma once

#include <stddef.h>

#include <asm/current.h>

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/ktl/type_traits.h>
#include <varnu/mutex.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct page;
struct user_record;
struct fasync_entry;
struct pipe;
struct pipe_buf_operations;

// The ring of a new pipe, and of a new pipe of a user past the soft limit.
constexpr unsigned PIPE_DEF_BUFFERS = 16;
constexpr unsigned PIPE_MIN_DEF_BUFFERS = 2;

// Buffer flags.
constexpr u32 PIPE_BUF_FLAG_CACHE = 0x1;   // the page was taken out of a page cache or given
constexpr u32 PIPE_BUF_FLAG_GIFT = 0x4;    // user pages given by the user-memory splice
constexpr u32 PIPE_BUF_FLAG_PACKET = 0x8;  // one packet of a packet-mode pipe

struct pipe_buffer {
    struct page* page;
    u32 offset;  // start of the data in the page
    u32 len;     // bytes of data
    const pipe_buf_operations* ops;  // null: a free slot
    u32 flags;
    unsigned long private_data;
};
IMAGE_LAYOUT_ASSERT(sizeof(pipe_buffer) == 24);

struct pipe_buf_operations {
    // Makes sure the page data is valid: 0 or a negative error.
    int (*confirm)(pipe* p, pipe_buffer* buf);
    // Drops the buffer's page.
    void (*release)(pipe* p, pipe_buffer* buf);
    // Tries to take sole ownership of the page, locked: 0 when taken, 1 when refused.
    int (*steal)(pipe* p, pipe_buffer* buf);
    // Takes an extra reference for a duplicate of the buffer: false when it cannot.
    bool (*get)(pipe* p, pipe_buffer* buf);
};

struct pipe {
    struct mutex mutex;   // "&pipe->mutex"
    wait_queue_head wait; // "&pipe->wait": readers, writers, pollers and FIFO openers
    unsigned nrbufs;      // occupied slots
    unsigned curbuf;      // the oldest occupied slot
    unsigned buffers;     // ring size, a power of two
    unsigned readers;     // open files with the read mode bit
    unsigned writers;     // open files with the write mode bit
    unsigned file_count;  // open files on the record; 0 for internal pipes
    unsigned sleeping_writers;
    unsigned lent;        // oldest slots a splice is writing out without the lock: not to be
                          // consumed by anyone else until it is done
    unsigned read_opens;  // read-side opens ever made (FIFO rendezvous)
    unsigned write_opens; // write-side opens ever made
    struct page* spare_page;  // kept back from a consumed buffer for the next write
    fasync_entry* async_readers;
    fasync_entry* async_writers;
    pipe_buffer* bufs;    // `buffers` slots
    user_record* user;    // charged for the ring; one reference held
};

// Limits, in the fs directory of the sysctl tree.
extern unsigned pipe_max_size;           // "pipe-max-size": bytes
extern unsigned long pipe_user_pages_soft;  // "pipe-user-pages-soft": pages, 0 no limit
extern unsigned long pipe_user_pages_hard;  // "pipe-user-pages-hard": pages, 0 no limit

// Null when the user is past the hard limit or memory is short.
[[nodiscard]] pipe* alloc_pipe();
void free_pipe(pipe* p);

// Only pipes with open files are locked: internal pipes have a single user.
// Each read and write takes the lock twice or more and almost always finds it free: the
// uncontended compare-and-swap is made in line, the call only when it fails.
inline void pipe_lock(pipe* p)
{
    if (p->file_count && !mutex_take_uncontended(&p->mutex, get_current()))
        mutex_lock(&p->mutex);
}

// For the calls that start on a pipe: the lock can be held for as long as a splice waits on
// the file it writes to, so the wait for it ends with a signal (-ERESTARTSYS).
[[nodiscard]] inline int pipe_lock_interruptible(pipe* p)
{
    if (p->file_count && !mutex_take_uncontended(&p->mutex, get_current()) &&
        mutex_lock_interruptible(&p->mutex))
        return -ERESTARTSYS;
    return 0;
}

inline void pipe_unlock(pipe* p)
{
    if (p->file_count && !mutex_drop_uncontended(&p->mutex, get_current()))
        mutex_unlock(&p->mutex);
}

// Two different pipes, the one at the lower address first.
void pipe_lock_pair(pipe* p1, pipe* p2);

// The buffer has a duplicate in another pipe: writes must no longer merge into it.
void pipe_buf_forbid_merge(pipe_buffer* buf);
// The smallest power of two >= size, at least one page; 0 when size > 2^31.
unsigned long round_pipe_size_pow2(unsigned long size);

inline unsigned pipe_slot_index(const pipe* p, unsigned slot) { return slot & (p->buffers - 1); }

// Frees a slot: its operations are cleared first, then the old table's release runs. A caller
// that meets one release nearly every time names it as `usual`: that one is then called
// directly, in line where its body is in sight, and any other through the table. The choice
// is made on the argument's type: g++ does not hold an inline function's address unequal to
// null in a constant expression.
template <auto usual = nullptr>
inline void pipe_slot_release(pipe* p, pipe_buffer* buf)
{
    const pipe_buf_operations* ops = buf->ops;
    buf->ops = nullptr;
    if constexpr (!ktl::is_same_v<decltype(usual), decltype(nullptr)>) {
        if (ops->release == usual) {
            usual(p, buf);
            return;
        }
    }
    ops->release(p, buf);
}
// Confirms a slot's data (0 or a negative error), with `usual` as pipe_slot_release has it: a
// caller that meets one confirm nearly every time names it, and it is called directly.
template <auto usual = nullptr>
[[nodiscard]] inline int pipe_buf_confirm(pipe* p, pipe_buffer* buf)
{
    const pipe_buf_operations* ops = buf->ops;
    if constexpr (!ktl::is_same_v<decltype(usual), decltype(nullptr)>) {
        if (ops->confirm == usual)
            return usual(p, buf);
    }
    return ops->confirm(p, buf);
}
[[nodiscard]] inline int pipe_buf_steal(pipe* p, pipe_buffer* buf)
{
    return buf->ops->steal(p, buf);
}
[[nodiscard]] inline bool pipe_buf_get(pipe* p, pipe_buffer* buf)
{
    return buf->ops->get(p, buf);
}

// Buffer operations shared by the tables. The generic confirm has nothing to check; it is in
// line so that a read naming it as the usual confirm spends no call on it.
inline int generic_pipe_buf_confirm(pipe* p, pipe_buffer* buf)
{
    return 0;
}
void generic_pipe_buf_release(pipe* p, pipe_buffer* buf);
int generic_pipe_buf_steal(pipe* p, pipe_buffer* buf);
bool generic_pipe_buf_get(pipe* p, pipe_buffer* buf);
int pipe_buf_nosteal(pipe* p, pipe_buffer* buf);

// Data written by the pipe write operation; only these buffers take merged writes.
extern const pipe_buf_operations anon_buf_ops;
// The same buffers once a duplicate exists in another pipe.
extern const pipe_buf_operations anon_nomerge_buf_ops;
// Buffers written in packet mode.
extern const pipe_buf_operations packet_buf_ops;

// Pages the pipe iterator allocates and fills.
extern const pipe_buf_operations iter_page_buf_ops;
// Pages spliced in whose ownership may not be taken (socket data).
extern const pipe_buf_operations nosteal_pipe_buf_ops;
// Page-cache pages the pipe iterator places by reference.
extern const pipe_buf_operations cache_page_buf_ops;
// User pages placed by the user-memory splice.
extern const pipe_buf_operations user_page_buf_ops;

// The file operations of FIFOs (init_special_inode gives them to FIFO nodes).
struct file_operations;
extern const file_operations pipe_file_ops;

struct filp;
// Sleeps on the pipe's queue with its lock dropped; the caller re-checks its condition.
void pipe_sleep(pipe* p);
// The file's pipe when it is a pipe or FIFO file, else none.
pipe* file_to_pipe(filp* f);
// An anonymous pipe's two files: res[0] reads, res[1] writes. 0 or a negative error.
[[nodiscard]] int create_pipe_file_pair(filp** res, int flags);
// fcntl's set-size (1031) and get-size (1032) commands.
long pipe_size_fcntl(filp* f, unsigned cmd, unsigned long arg);
// Registers and mounts "pipefs" (start-up; again is harmless).
int init_pipe_fs();
long sys_pipe(int __user* fildes);
long sys_pipe2(int __user* fildes, int flags);

}  // namespace varnu
