// Line disciplines: the operations a discipline gives the tty core, the per-terminal instance,
// the registry of numbered disciplines and the ldisc semaphore that keeps the current
// discipline in place while it is used.
//
// The core reaches a discipline only through these operations. Users take a read reference
// on the terminal's ldisc_sem (tty_ldisc_ref / tty_ldisc_ref_wait); a change, hang-up or
// release takes it for writing (tty_ldisc_lock), after waking every sleeper on the terminal's
// wait queues so that they drop their references.
//
// Lock order: the tty lock, then ldisc_sem (write), then termios_rwsem, then N_TTY's
// output_lock. A pseudo-terminal pair is write-locked at the lower record address first.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct tty_struct;
struct ktermios;
struct filp;
struct poll_table;
struct module;
struct seq_file;
struct task_struct;

// Discipline numbers (termios c_line, TIOCSETD).
constexpr int N_TTY = 0;
constexpr int N_NULL = 27;
constexpr int NR_LDISCS = 30;

constexpr int TTY_LDISC_MAGIC = 0x5403;

// One per discipline, static. refcount counts instances and changes under the table lock.
struct ldisc_ops {
    int magic;  // TTY_LDISC_MAGIC
    const char* name;
    int num;    // set by tty_register_ldisc
    int flags;  // none used by the core
    int (*open)(tty_struct* tty);
    void (*close)(tty_struct* tty);
    void (*flush_buffer)(tty_struct* tty);
    ssize_t (*read)(tty_struct* tty, filp* file, unsigned char __user* buf, size_t nr);
    ssize_t (*write)(tty_struct* tty, filp* file, const unsigned char* buf, size_t nr);
    int (*ioctl)(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg);
    int (*compat_ioctl)(tty_struct* tty, filp* file, unsigned cmd, unsigned long arg);
    void (*set_termios)(tty_struct* tty, const ktermios* old);
    u32 (*poll)(tty_struct* tty, filp* file, poll_table* wait);
    void (*hangup)(tty_struct* tty);
    // Received bytes with one flag byte each (fp may be null: all TTY_NORMAL).
    void (*receive_buf)(tty_struct* tty, const unsigned char* cp, const char* fp, int count);
    void (*write_wakeup)(tty_struct* tty);
    void (*dcd_change)(tty_struct* tty, unsigned int status);
    // The preferred receive path: returns the bytes taken (the rest stay in the flip buffer).
    int (*receive_buf2)(tty_struct* tty, const unsigned char* cp, const char* fp, int count);
    module* owner;
    int refcount;
};

// One per terminal and attached discipline.
struct tty_ldisc {
    ldisc_ops* ops;
    tty_struct* tty;
};

// ---- the ldisc semaphore ----

// count: the low 16 bits hold the active holders (readers, or 1 for a writer); the whole
// word is negative while a writer holds the semaphore or any task waits for it.
constexpr int LDISC_SEM_UNLOCKED = 0;
constexpr int LDISC_SEM_ACTIVE_BIAS = 1;
constexpr int LDISC_SEM_WAIT_BIAS = -0x10000;
constexpr int LDISC_SEM_ACTIVE_MASK = 0xFFFF;
constexpr int LDISC_SEM_READ_BIAS = LDISC_SEM_ACTIVE_BIAS;
constexpr int LDISC_SEM_WRITE_BIAS = LDISC_SEM_WAIT_BIAS + LDISC_SEM_ACTIVE_BIAS;

// A queued waiter, on the waiting task's stack. The waker clears task when it grants the lock.
struct ldisc_sem_waiter {
    list_head list;
    task_struct* task;
};

struct ldisc_sem {
    atomic_t count;
    spinlock wait_lock;    // guards the fields below; taken with interrupts off
    unsigned int wait_readers;
    list_head read_wait;   // waiting readers, in arrival order
    list_head write_wait;  // waiting writers, in arrival order
    const char* name;
};

void __ldisc_sem_init(ldisc_sem* sem, const char* name);
inline void ldisc_sem_init(ldisc_sem* sem) { __ldisc_sem_init(sem, "ldisc_sem"); }

// Timeouts are in ticks (MAX_SCHEDULE_TIMEOUT: no limit). The lock calls return 1 when the
// lock is held, 0 when the time ran out; the sleeps are uninterruptible.
[[nodiscard]] int ldisc_sem_down_read(ldisc_sem* sem, long timeout);
[[nodiscard]] int ldisc_sem_down_read_trylock(ldisc_sem* sem);
[[nodiscard]] int ldisc_sem_down_write(ldisc_sem* sem, long timeout);
[[nodiscard]] int ldisc_sem_down_write_trylock(ldisc_sem* sem);
void ldisc_sem_up_read(ldisc_sem* sem);
void ldisc_sem_up_write(ldisc_sem* sem);

// ---- the registry ----

// The sysctl dev.tty.ldisc_autoload (defined with the tty core's sysctl table).
extern int tty_ldisc_autoload;

[[nodiscard]] int tty_register_ldisc(int disc, ldisc_ops* new_ldisc);
[[nodiscard]] int tty_unregister_ldisc(int disc);

// Instances: tty_ldisc_get returns an instance or ERR_PTR (-EINVAL, -EPERM, -EAGAIN or the
// module request's error); tty_ldisc_put gives it back.
[[nodiscard]] tty_ldisc* tty_ldisc_get(tty_struct* tty, int disc);
void tty_ldisc_put(tty_ldisc* ld);

// ---- references ----

// Waits without limit; null when the terminal has no discipline (after a hang-up).
[[nodiscard]] tty_ldisc* tty_ldisc_ref_wait(tty_struct* tty);
// Does not wait; null while a change, hang-up or release holds or waits for the semaphore.
[[nodiscard]] tty_ldisc* tty_ldisc_ref(tty_struct* tty);
void tty_ldisc_deref(tty_ldisc* ld);
void tty_ldisc_flush(tty_struct* tty);

// Write-locks the discipline for a change (timeout in ticks): 0 or -EBUSY.
[[nodiscard]] int tty_ldisc_lock(tty_struct* tty, unsigned long timeout);
void tty_ldisc_unlock(tty_struct* tty);

// ---- attach, detach, change ----

[[nodiscard]] int tty_ldisc_init(tty_struct* tty);    // a new N_TTY instance, not opened
void tty_ldisc_deinit(tty_struct* tty);
[[nodiscard]] int tty_ldisc_setup(tty_struct* tty, tty_struct* o_tty);  // opens both sides
void tty_ldisc_release(tty_struct* tty);              // kills the pair's disciplines
[[nodiscard]] int tty_ldisc_reinit(tty_struct* tty, int disc);
void tty_ldisc_hangup(tty_struct* tty, bool reinit);
[[nodiscard]] int tty_set_ldisc(tty_struct* tty, int disc);  // TIOCSETD

// ---- the per-terminal tty lock (legacy_mutex) ----

void tty_lock(tty_struct* tty);
[[nodiscard]] int tty_lock_interruptible(tty_struct* tty);
void tty_unlock(tty_struct* tty);
void tty_lock_peer(tty_struct* tty);
void tty_unlock_peer(tty_struct* tty);

// ---- /proc/tty/ldiscs ----

// One line "%-10s %2d\n" per registered discipline, in number order.
void tty_ldiscs_seq_show(seq_file* m);

// ---- N_TTY ----

void n_tty_ldisc_init();  // registers N_TTY as discipline 0 (console set-up)
// Copies N_TTY's operations into another discipline's record, clearing owner, flags and
// refcount, so that the other discipline can reuse N_TTY's code.
void n_tty_inherit_ops(ldisc_ops* ops);

}  // namespace varnu
