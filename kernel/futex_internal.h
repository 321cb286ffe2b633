// What the futex sources share: the hash, keys, the user-word primitives, the queue
// operations and the PI record.
//
// Lock rule: this kernel runs on one processor without preemption, so a bucket's "lock" is
// the absence of sleeping between the value check and the queueing; the PI records and the
// RT mutexes under them are changed with interrupts masked, as their timers and wake-ups may
// run from interrupts.
#pragma once

#include <varnu/futex.h>
#include <varnu/rtmutex.h>
#include <varnu/sched.h>
#include <varnu/uaccess.h>
#include <asm/current.h>

namespace varnu {

struct hrtimer_sleeper;

// One per contended PI futex, owned by proxy for the user-space owner.
struct futex_pi_record {
    list_head list;      // in the owner's owned_pi_records
    rt_mutex pi_mutex;
    task_struct* owner;  // none between owners or after the owner died
    u32 refcount;        // 0 is never raised again
    futex_ident key;     // for the cleanup at the owner's exit
};

enum class futex_access { read, write };

extern futex_hash_bucket futex_queues[futex_bucket_count];

// Jenkins' lookup3 over the key's three first words, seeded with its offset.
u32 futex_key_hash(const futex_ident* key);
futex_hash_bucket* futex_hash(const futex_ident* key);

// The private key's pointer half holds the memory descriptor in its first (high) 32 bits on
// the 32-bit image; the host's 64-bit pointers take the whole word.
inline u64 futex_key_ptr_of(const void* p)
{
    return u64(reinterpret_cast<uintptr_t>(p)) << (64 - 8 * sizeof(void*));
}

// Pins the page to find what backs it (the anonymous or file identity of the word).
[[nodiscard]] int futex_make_key_shared(u32 __user* uaddr, futex_ident* key, futex_access rw);

// A private key is the address in the caller's address space and pins nothing: built here,
// on the path of every lock release.
[[nodiscard]] inline int futex_make_key(u32 __user* uaddr, bool shared, futex_ident* key,
                                        futex_access rw)
{
    if (shared)
        return futex_make_key_shared(uaddr, key, rw);
    unsigned long address = reinterpret_cast<unsigned long>(uaddr);
    if (address % sizeof(u32))
        return -EINVAL;
    if (!user_range_ok(uaddr, sizeof(u32)))
        return -EFAULT;
    key->ptr = futex_key_ptr_of(current->mm);
    key->word = u32(address & ~0xfffUL);
    key->offset = u32(address & 0xfff);
    return 0;
}
void futex_drop_key_slow(futex_ident* key);
// Only an anonymous shared key holds a reference; the others drop nothing.
inline void futex_drop_key(futex_ident* key)
{
    if ((key->offset & FUT_OFF_MMSHARED) || (!key->ptr && !key->word))
        futex_drop_key_slow(key);
}
// Faults the page at uaddr in for writing: 0 or the fault's error.
[[nodiscard]] int futex_fault_in_writable(u32 __user* uaddr);
// Page faults disabled: 0 or -EFAULT.
[[nodiscard]] int futex_user_cas(u32* result, u32 __user* uaddr, u32 oldval, u32 newval);
[[nodiscard]] int futex_user_read_nofault(u32* result, u32 __user* uaddr);

// Queue entry helpers.
void futex_waiter_init(futex_waiter* q, u32 bitset);
void futex_queue(futex_waiter* q, futex_hash_bucket* hb);
void futex_unqueue(futex_waiter* q);
void futex_mark_for_wake(wake_q_head* wake, futex_waiter* q);
// Reads the value and returns with the bucket "locked" (no sleep until queueing): 0,
// -EAGAIN or -EFAULT. The key is held on success.
[[nodiscard]] int futex_wait_prepare(u32 __user* uaddr, u32 val, unsigned flags, futex_waiter* q,
                                     futex_hash_bucket** hb);
void futex_queue_and_sleep(futex_hash_bucket* hb, futex_waiter* q, hrtimer_sleeper* timeout);
// Plain and bitset waits with an absolute expiry or none.
[[nodiscard]] int futex_do_wait(u32 __user* uaddr, unsigned flags, u32 val, const s64* abs_time,
                                    u32 bitset);
// Sets up an absolute sleeper on the clock the flags name; slack per the caller.
void futex_setup_timer(hrtimer_sleeper* sl, s64 abs_time, unsigned flags, u64 slack);

// The first waiter in hb with key, or none.
futex_waiter* futex_top_waiter(futex_hash_bucket* hb, const futex_ident* key);

// ---- the two-futex operations and the PI commands (futex_ops.cpp, futex_pi.cpp) ----
[[nodiscard]] int futex_wake_op(u32 __user* uaddr, unsigned flags, u32 __user* uaddr2,
                                int nr_wake, int nr_wake2, u32 op);
[[nodiscard]] int futex_do_requeue(u32 __user* uaddr1, unsigned flags, u32 __user* uaddr2,
                                   int nr_wake, int nr_requeue, const u32* cmpval, bool pi);
[[nodiscard]] int futex_pi_lock(u32 __user* uaddr, unsigned flags, const s64* time, bool trylock);
[[nodiscard]] int futex_pi_unlock(u32 __user* uaddr, unsigned flags);
[[nodiscard]] int futex_wait_then_pi(u32 __user* uaddr, unsigned flags, u32 val, const s64* abs_time,
                                     u32 bitset, u32 __user* uaddr2);

// PI record life and the atomic acquisition that requeue-PI shares with lock-PI.
[[nodiscard]] int futex_refill_spare_pi(task_struct* tsk);
void futex_pi_record_get(futex_pi_record* ps);
void futex_pi_record_put(futex_pi_record* ps);
[[nodiscard]] int futex_pi_take_atomic(u32 __user* uaddr, futex_hash_bucket* hb, futex_ident* key,
                                       futex_pi_record** ps, task_struct* task,
                                       task_struct** exiting, bool set_waiters);
// Waits until an owner that is exiting has finished its futex cleanup; drops its reference.
void futex_wait_for_owner_exit(task_struct* exiting);
[[nodiscard]] int futex_pi_find_or_attach(u32 __user* uaddr, u32 uval, futex_hash_bucket* hb,
                                          futex_ident* key, futex_pi_record** ps,
                                          task_struct** exiting);
void futex_requeue_pi_wake(futex_waiter* q, futex_ident* key, futex_hash_bucket* hb);
[[nodiscard]] int futex_pi_fix_owner(u32 __user* uaddr, futex_waiter* q, bool locked);

// The exit-time walk (futex_ops.cpp) and the PI release (futex_pi.cpp).
void futex_exit_robust_walk(task_struct* tsk);
[[nodiscard]] int futex_handle_owner_death(u32 __user* uaddr, task_struct* tsk, bool pi,
                                           bool pending);
void futex_exit_pi_records(task_struct* tsk);

}  // namespace varnu
