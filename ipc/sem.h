// What the two files of System V semaphores share (sem.cpp: sets, operations, waiting and
// undo; sem_ctl.cpp: the control commands): the records, the limits, the locking modes and
// the step after every change.
#pragma once

#include <uapi/varnu/ipc.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/refcount.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>

namespace varnu {

struct pid;

struct sysv_semaphore {
    int value;
    struct pid* pid;  // the last changer's thread group
    spinlock lock;
    list_head pending_alter;
    list_head pending_const;
    s64 otime;
};

struct sysv_sem_set {
    ipc_object header;
    s64 ctime;
    list_head pending_alter;  // requests of several operations that alter (and single ones too
                              // while such requests wait)
    list_head pending_const;  // requests of several operations that only wait for zero
    list_head undo_list;
    int nsems;
    int complex_count;
    unsigned use_global_lock;
    sysv_semaphore sems[];
};

struct sem_undo_record;

// A waiting request; it lives on the sleeper's stack.
struct sem_pending_op {
    list_head link;
    task_struct* sleeper;
    sem_undo_record* undo;
    struct pid* pid;
    int status;  // -EINTR while waiting, then the result
    sem_op_record* ops;
    sem_op_record* blocking;
    int nops;
    bool alter;
    bool dupsop;
};

struct task_sem_undo_set {
    refcount_t refcount;
    spinlock lock;
    list_head records;  // most recently used first
};

struct sem_undo_record {
    list_head owner_link;
    rcu_head rcu;
    task_sem_undo_set* owner;
    list_head set_link;
    int semid;  // -1 once the set is gone
    s16* adjustments;
};

constexpr int SEMMSL = 32000;
constexpr int SEMMNS = 1024000000;
constexpr int SEMOPM = 500;
constexpr int SEMMNI = 32000;
constexpr int SEMVMX = 32767;
constexpr int SEMAEM = 32767;
// Fixed figures of the limits record.
constexpr int SEMMAP = 1024000000;
constexpr int SEMMNU = 1024000000;
constexpr int SEMUME = 500;
constexpr int SEMUSZ = 20;
// How many whole-set locks a single operation waits out after the last complex request.
constexpr unsigned USE_GLOBAL_LOCK_HYSTERESIS = 10;
// Operations and values handled in buffers on the caller's stack.
constexpr unsigned SEMOPM_FAST = 64;
constexpr int SEMMSL_FAST = 256;

// sem_lock's answer when it locked the whole set.
constexpr int SEM_GLOBAL_LOCK = -1;

inline ipc_id_set* sem_ids(ipc_namespace* ns) { return &ns->sem_id_set; }
inline sysv_sem_set* to_set(ipc_object* obj) { return container_of(obj, &sysv_sem_set::header); }

// Frees a set after the grace period its last reference waited for.
void sem_set_free(rcu_head* head);
// Locks the set for `ops` (none: the whole set): the semaphore's number when only it is
// locked, else SEM_GLOBAL_LOCK. Inside an RCU read section.
int sem_lock(sysv_sem_set* s, const sem_op_record* ops, int nops);
void sem_unlock(sysv_sem_set* s, int locknum);
// The operation time of the semaphore of ops[0] (semaphore 0 without operations).
void sem_set_otime(sysv_sem_set* s, const sem_op_record* ops);
// sem_after_change when a request waits on a list it looks at.
void sem_after_change_slow(sysv_sem_set* s, const sem_op_record* ops, int nops, bool otime, wake_q_head* wake);

// No request waits on a list the step after a change would look at: it has nothing to do
// but the time.
inline bool sem_none_waiting(const sysv_sem_set* s, const sem_op_record* ops, int nops)
{
    if (!ops || !list_empty(&s->pending_alter) || !list_empty(&s->pending_const))
        return false;
    for (int i = 0; i < nops; i++) {
        const sysv_semaphore* sem = &s->sems[ops[i].num];
        if (!list_empty(&sem->pending_alter) || !list_empty(&sem->pending_const))
            return false;
    }
    return true;
}

// After values changed (through `ops`, or all of them without): completes the waiters that
// can proceed now, collecting their tasks on `wake`; sets the operation time when asked or
// when one completed. (The check that nobody waits is inline: it is the usual case.)
inline void sem_after_change(sysv_sem_set* s, const sem_op_record* ops, int nops, bool otime, wake_q_head* wake)
{
    if (!sem_none_waiting(s, ops, nops)) {
        sem_after_change_slow(s, ops, nops, otime, wake);
        return;
    }
    if (otime)
        sem_set_otime(s, ops);
}
// Removal: the set locked as a whole (its rwsem held for writing); unlocks it.
void sem_set_destroy(ipc_namespace* ns, ipc_object* obj);
// The latest operation time of any semaphore of the set.
s64 sem_latest_otime(const sysv_sem_set* s);

}  // namespace varnu
