// Futexes: the key of a user word, the queue entry a sleeper keeps on its stack, the calls
// the rest of the kernel makes (exit, exec, fork, boot) and the system calls.
#pragma once

#include <varnu/plist.h>
#include <varnu/types.h>
#include <uapi/varnu/futex.h>

struct timespec32_record;
struct timespec64_record;

namespace varnu {

struct task_struct;
struct mm_struct;
struct syscall_restart;
struct futex_pi_record;
struct rt_mutex_waiter;

// The identity of a futex word, compared word by word. ptr holds the memory descriptor
// (private and anonymous shared keys, in its first half) or the backing inode's sequence
// number (file-backed keys).
struct futex_ident {
    u64 ptr;
    u32 word;    // page-aligned address, or the page's index in its file
    u32 offset;  // offset in the page, plus FUT_OFF_INODE or FUT_OFF_MMSHARED
};

constexpr u32 FUT_OFF_INODE = 0x1;     // file-backed key
constexpr u32 FUT_OFF_MMSHARED = 0x2;  // anonymous shared key: pins the memory descriptor

inline bool futex_ident_match(const futex_ident* a, const futex_ident* b)
{
    return a->word == b->word && a->ptr == b->ptr && a->offset == b->offset;
}

// Internal flags derived from the op word.
constexpr unsigned FLAGS_SHARED = 0x1;
constexpr unsigned FLAGS_CLOCKRT = 0x2;
constexpr unsigned FLAGS_HAS_TIMEOUT = 0x4;  // restart records only

constexpr unsigned futex_bucket_count = 256;

struct futex_hash_bucket {
    plist_head chain;  // queued entries; the lock has no storage on one processor
};

// A sleeper's queue entry, on its own stack.
struct futex_waiter {
    plist_node list;
    task_struct* task;
    futex_hash_bucket* lock_ptr;  // the bucket queued on; none once a waker took it off
    futex_ident key;
    futex_pi_record* pi_state;    // PI futexes only
    rt_mutex_waiter* rt_waiter;   // requeue-PI waiters only
    futex_ident* requeue_pi_key;  // requeue-PI waiters only
    u32 bitset;
};

// futex_state of a task.
constexpr int FUTEX_STATE_OK = 0;
constexpr int FUTEX_STATE_EXITING = 1;
constexpr int FUTEX_STATE_DEAD = 2;

// Whether the atomic user compare-and-swap works (probed at boot): the PI commands and the
// robust lists need it.
extern bool futex_user_cas_ok;

// Sizes and fills the hash table (boot).
void futex_setup_boot();

// The futex call after its arguments were read: timeout is an absolute time (ns) or none.
[[nodiscard]] long futex_dispatch(u32 __user* uaddr, int op, u32 val, const s64* timeout,
                                  u32 __user* uaddr2, u32 val2, u32 val3);
// Wakes up to nr_wake sleepers of uaddr whose bitset meets bitset: the number woken or an error.
[[nodiscard]] int futex_do_wake(u32 __user* uaddr, unsigned flags, int nr_wake, u32 bitset);

// The task's fields at fork: no robust list, no PI records, alive.
void futex_task_init(task_struct* p);
// Exit and exec: walk the robust list and release the PI records the task owns.
void futex_exit_cleanup(task_struct* tsk);
void futex_exec_cleanup(task_struct* tsk);
// An exiting task that faulted again: its cleanup will never finish.
void futex_exit_mark_dead(task_struct* tsk);
// The spare PI record goes with the task record.
void futex_task_free(task_struct* tsk);

long futex_syscall(u32 __user* uaddr, int op, u32 val, const timespec32_record __user* utime,
               u32 __user* uaddr2, u32 val3);
long futex_time64_syscall(u32 __user* uaddr, int op, u32 val, const timespec64_record __user* utime,
                      u32 __user* uaddr2, u32 val3);
long set_robust_list_syscall(robust_list_head __user* head, size_t len);
long get_robust_list_syscall(int pid, robust_list_head __user* __user* head_ptr,
                         size_t __user* len_ptr);

}  // namespace varnu
