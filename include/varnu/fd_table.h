// Descriptor tables: the numbers by which a process names its open files (fs/file.cpp).
//
// Each task points to a files_table, shared by threads and copied at fork. Changes happen under
// file_lock; lookups take no lock: they read `fdt` and the slot under RCU and take a reference
// only on a file whose count is not already zero. A table only grows; replaced arrays are freed
// after a grace period so that lock-free readers may still use them.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/file.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct task_struct;

// Slots of the table embedded in every files_table; a new process starts with these.
constexpr u32 FD_TABLE_EMBEDDED = 32;
// "nr_open": default, and the range it may be set to.
constexpr int NR_OPEN_DEFAULT = 0x100000;
constexpr int NR_OPEN_MIN = 32;
constexpr int NR_OPEN_MAX = 0x3fffffe0;

// The arrays proper; replaced as a whole when the table grows. max_fds is a multiple of 32.
struct fd_table {
    u32 max_fds;
    filp** fd;           // max_fds slots, read under RCU; null = no file
    u32* close_on_exec;  // max_fds bits
    u32* open_fds;       // max_fds bits: reserved or installed
    u32* full_fds_bits;  // max_fds / 32 bits: word i of open_fds is all ones
    rcu_head rcu;                  // deferred free of a replaced table
};

// One per set of tasks sharing descriptors (slab cache "files_cache"). A slot may be reserved
// (its open_fds bit set) while still null, between get_unused_fd_flags and fd_install; a
// non-null slot always has its bit set and holds one reference on its file.
struct files_table {
    atomic_t count;               // tasks using the table
    bool resize_in_progress;      // the lock is dropped while a growth allocates
    wait_queue_head resize_wait;  // "&newf->resize_wait"
    fd_table* fdt;                // the current arrays, read under RCU
    fd_table fdtab;               // the embedded initial table
    spinlock file_lock;           // guards every change of the table
    u32 next_fd;                  // no descriptor below this number is free
    u32 close_on_exec_init[1];   // the bitmaps of the embedded table: one 32-bit word each
    u32 open_fds_init[1];
    u32 full_fds_bits_init[1];
    filp* fd_array[FD_TABLE_EMBEDDED];

    files_table() = default;
    NONCOPYABLE(files_table);
};

// Flags in the low two bits of a light lookup's result word.
constexpr unsigned long FD_WORD_REF = 1;         // a full reference was taken: fput when done
constexpr unsigned long FD_WORD_POS_LOCKED = 2;  // f_pos_lock was taken: fdput_pos_unlock

// The result of a light lookup, taken apart.
struct fd_ref {
    filp* file;      // null: no file at that number (or a rejected mode)
    unsigned flags;  // FD_WORD_*
};

inline fd_ref fd_ref_from_word(unsigned long word)
{
    return {reinterpret_cast<filp*>(word & ~3ul), unsigned(word & 3)};
}

// Allocation and installation.
[[nodiscard]] int alloc_fd_range(files_table* files, unsigned start, unsigned long end,
                                 unsigned flags);
[[nodiscard]] int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned fd);
void fd_install(unsigned fd, filp* file);
[[nodiscard]] int replace_descriptor(unsigned fd, filp* file, unsigned flags);
[[nodiscard]] int dupfd_from(unsigned from, filp* file, unsigned flags);
void set_close_on_exec(unsigned fd, int on);
[[nodiscard]] bool get_close_on_exec(unsigned fd);

// Removal.
int __close_fd(files_table* files, unsigned fd);
void close_on_exec_fds(files_table* files);
int iterate_fd(files_table* files, unsigned start, int (*fn)(const void* arg, filp* file,
                                                             unsigned fd),
               const void* arg);

// Life of the table. "files_cache" is made with the process caches at start-up.
void files_table_cache_init();
// A new table of one user with the 32 embedded slots, or null.
[[nodiscard]] files_table* alloc_files_table();
[[nodiscard]] files_table* copy_fd_table(files_table* old, int* errorp);
[[nodiscard]] files_table* get_task_files(task_struct* task);
void put_files_table(files_table* files);
void replace_task_files(files_table* files);
void exit_task_files(task_struct* task);

// Lookups. The full forms return a referenced file or null; the light forms a result word
// (fd_ref_from_word) that fdput or fdput_pos releases.
[[nodiscard]] filp* fget(unsigned fd);
[[nodiscard]] filp* fget_raw(unsigned fd);
[[nodiscard]] filp* fget_refs(unsigned fd, unsigned refs);
// fget_raw on another task's table.
[[nodiscard]] filp* fget_task(task_struct* task, unsigned fd);
[[nodiscard]] unsigned long fget_light_masked(unsigned fd, u32 mask);
[[nodiscard]] unsigned long __fdget(unsigned fd);
[[nodiscard]] unsigned long fdget_raw_light(unsigned fd);
[[nodiscard]] unsigned long fdget_with_pos_lock(unsigned fd);
void fdput_pos_unlock(filp* f);

inline void fdput(fd_ref f)
{
    if (f.flags & FD_WORD_REF)
        fput(f.file);
}

inline void fdput_pos(fd_ref f)
{
    if (f.flags & FD_WORD_POS_LOCKED)
        fdput_pos_unlock(f.file);
    fdput(f);
}

// System calls.
long sys_dup(unsigned oldfd);
long sys_dup2(unsigned oldfd, unsigned newfd);
long sys_dup3(unsigned oldfd, unsigned newfd, int flags);

}  // namespace varnu
