// IPC namespaces (ipc/namespace.cpp): one private world of System V objects with their limits
// and of POSIX message queues with their mqueue instance. A task reaches its namespace
// through its namespace set.
#pragma once

#include <varnu/atomic.h>
#include <varnu/ipc.h>
#include <varnu/nsproxy.h>
#include <varnu/refcount.h>
#include <varnu/sched.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>

namespace varnu {

struct user_namespace;
struct ucounts;
struct mount_public;

struct ipc_namespace {
    refcount_t count;
    ipc_id_set sem_id_set;
    ipc_id_set msg_id_set;
    ipc_id_set shm_id_set;

    // the sysctl "sem": semmsl, semmns, semopm, semmni in this order
    int sem_ctls[4];
    int used_sems;

    unsigned msg_ctlmax;
    unsigned msg_ctlmnb;
    unsigned msg_ctlmni;
    atomic_t msg_bytes;
    atomic_t msg_hdrs;

    unsigned shm_ctlmax;
    unsigned shm_ctlall;
    unsigned long shm_tot;  // pages in use
    int shm_ctlmni;
    int shm_rmid_forced;

    mount_public* mq_mnt;
    unsigned mq_queues_count;  // under the mqueue lock
    unsigned mq_queues_max;
    unsigned mq_msg_max;
    unsigned mq_msgsize_max;
    unsigned mq_msg_default;
    unsigned mq_msgsize_default;

    user_namespace* user_ns;
    struct ucounts* ucounts;
    ns_header ns;
};

inline int& sem_semmsl(ipc_namespace* ns) { return ns->sem_ctls[0]; }
inline int& sem_semmns(ipc_namespace* ns) { return ns->sem_ctls[1]; }
inline int& sem_semopm(ipc_namespace* ns) { return ns->sem_ctls[2]; }
inline int& sem_semmni(ipc_namespace* ns) { return ns->sem_ctls[3]; }

extern ipc_namespace ipc_ns_initial;
extern const ns_file_operations ipc_ns_ops;

// The initial namespace's inode number in the namespace file system.
constexpr unsigned IPC_NS_INIT_INO = 0xEFFFFFFFu;

// The namespace of the current task (the initial one while it has no namespace set).
inline ipc_namespace* current_ipc_ns()
{
    nsproxy* set = current->nsproxy;
    return set && set->ipc_ns ? set->ipc_ns : &ipc_ns_initial;
}

// Without CLONE_NEWIPC: the old namespace with a reference; with it a new one, or an error
// pointer (-ENOSPC at the per-user limit, -ENOMEM, the mqueue mount's error).
[[nodiscard]] ipc_namespace* ipc_ns_create(unsigned long flags, user_namespace* user_ns,
                                           ipc_namespace* old_ns);
inline ipc_namespace* ipc_ns_get(ipc_namespace* ns)
{
    if (ns)
        refcount_inc(&ns->count);
    return ns;
}
// A reference that may already be going: false when the count was zero.
[[nodiscard]] inline bool ipc_ns_get_not_zero(ipc_namespace* ns) { return refcount_inc_not_zero(&ns->count); }
void ipc_ns_put(ipc_namespace* ns);

// ---- POSIX message queues (ipc/mqueue.cpp) ----
// Sets a new namespace's queue limits and mounts its mqueue instance: 0 or an error.
[[nodiscard]] int mq_ns_init(ipc_namespace* ns);
// Called by the last put, under the mqueue lock: the superblock forgets the namespace.
void mq_ns_clear(ipc_namespace* ns);
void mq_ns_unmount(ipc_namespace* ns);
// The global mqueue lock: queue counts, per-user byte totals, superblock namespace pointers.
extern spinlock mq_lock;

}  // namespace varnu
