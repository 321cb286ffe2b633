// System V IPC (ipc/): the object header and identifier sets the three kinds share, the
// message record that System V and POSIX queues share, the system calls, and the hooks
// process code calls at fork, exit and unshare.
//
// Locking: a set's rwsem (writers: creation, removal, IPC_SET; readers: listings and the
// information commands), then an object's lock. Lookups run under RCU and take the object's
// lock afterwards; every operation re-checks `deleted` under that lock. Objects are freed
// only after a grace period, so a reader inside an RCU section may still look at one that
// was just removed.
#pragma once

#include <uapi/varnu/ipc.h>
#include <varnu/compiler.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/rhashtable-types.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

struct timespec64_record;
struct timespec32_record;
struct mq_attr_record;

namespace varnu {

struct ipc_namespace;
struct task_struct;
struct seq_file;
struct timespec64;

// ---- the object header and its set ----

struct ipc_object {
    spinlock lock;
    bool deleted;   // set by removal (or a failed insertion); checked under the lock
    int id;         // (seq << ipc_seq_shift) + index
    s32 key;        // 0: IPC_PRIVATE
    kuid_t uid;
    kgid_t gid;
    kuid_t cuid;
    kgid_t cgid;
    u16 mode;       // permission bits 0-8; shared memory adds 01000 and 02000
    u32 seq;
    rht_entry_link key_link;  // in the set's key table (keyed objects only)
    rcu_head rcu;
    refcount_t refcount;      // 1 from insertion; the last put frees after a grace period
};

struct ipc_id_set {
    int in_use;
    u16 seq;
    rw_semaphore rwsem;
    idr index_map;
    int max_idx;   // highest index in use, -1 when empty
    int last_idx;  // index allocated last, -1 initially
    rhashtable key_table;
};

// Set once at boot ("ipcmni_extend" raises them).
extern int ipc_index_limit;
extern int ipc_seq_shift;
extern int ipc_index_min_cycle;

constexpr int IPC_INDEX_LIMIT_DEFAULT = 32768;
constexpr int IPC_INDEX_LIMIT_EXTENDED = 16777216;

inline int ipc_index_of(int id) { return id & ((1 << ipc_seq_shift) - 1); }
inline int ipc_seq_of(int id) { return id >> ipc_seq_shift; }

// What msgget, semget and shmget ask for.
struct ipc_get_request {
    s32 key;
    int flags;  // the mode of a new object in bits 0-8, IPC_CREAT, IPC_EXCL, kind bits
    union {
        int nsems;           // semaphores
        unsigned long size;  // shared memory
    };
};

struct ipc_kind_ops {
    // Makes a new object: its identifier or a negative error. The set's rwsem is held for
    // writing.
    int (*create)(ipc_namespace* ns, const ipc_get_request* req);
    int (*associate)(ipc_object* obj, int flags);
    // May be absent: -EINVAL when the request does not fit the object found.
    int (*extra_check)(ipc_object* obj, const ipc_get_request* req);
};

void ipc_id_set_init(ipc_id_set* set);
// Destroys the index map and key table of an emptied set.
void ipc_id_set_destroy(ipc_id_set* set);
// The index (>= 0) or a negative error; the object comes back locked (also on failure, then
// marked deleted). Key and mode are filled in; the rwsem is held for writing.
[[nodiscard]] int ipc_object_insert(ipc_id_set* set, ipc_object* obj, int limit);
// The rwsem held for writing and the object locked.
void ipc_object_remove(ipc_id_set* set, ipc_object* obj);
void ipc_object_make_private(ipc_id_set* set, ipc_object* obj);
[[nodiscard]] bool ipc_object_get_ref(ipc_object* obj);
void ipc_object_put_ref(ipc_object* obj, void (*free)(rcu_head* head));
// 0 allowed, -1 refused; flag holds the requested permission bits (0444, 0222, 0666...).
// The owner's case is inline (every operation asks); the group's and the override's are not.
bool ipc_check_access_slow(ipc_namespace* ns, ipc_object* obj, int requested, bool owner);
[[nodiscard]] __always_inline int ipc_check_access(ipc_namespace* ns, ipc_object* obj, int flag)
{
    int requested = flag | flag >> 3 | flag >> 6;
    kuid_t euid = current_euid();
    bool owner = uid_eq(euid, obj->cuid) || uid_eq(euid, obj->uid);
    if (owner && !(requested & ~(obj->mode >> 6) & 0007))
        return 0;
    return ipc_check_access_slow(ns, obj, requested, owner) ? 0 : -1;
}
// Inside an RCU read section; the caller locks the object and tests `deleted`. (Inline: every
// operation on an object starts with one.)
[[nodiscard]] inline ipc_object* ipc_lookup_by_index(ipc_id_set* set, int id)
{
    auto* obj = static_cast<ipc_object*>(idr_find(&set->index_map, unsigned(ipc_index_of(id))));
    return obj ? obj : ERR_PTR<ipc_object>(-EINVAL);
}
[[nodiscard]] inline ipc_object* ipc_lookup_by_id(ipc_id_set* set, int id)
{
    ipc_object* obj = ipc_lookup_by_index(set, id);
    if (!IS_ERR(obj) && obj->seq != unsigned(ipc_seq_of(id)))
        return ERR_PTR<ipc_object>(-EINVAL);
    return obj;
}
[[nodiscard]] int ipc_get_object(ipc_namespace* ns, ipc_id_set* set, const ipc_kind_ops* ops,
                                 const ipc_get_request* req);
// IPC_SET and IPC_RMID: with the rwsem held for writing, inside an RCU read section.
[[nodiscard]] ipc_object* ipc_ctl_lookup_owner(ipc_namespace* ns, ipc_id_set* set, int id);
[[nodiscard]] int ipc_set_perm_from_user(const ipc_perm_record* in, ipc_object* obj);
void ipc_perm_to_user(const ipc_object* obj, ipc_perm_record* out);
void ipc_perm_to_old_user(const ipc_perm_record* in, ipc_perm_record_old* out);
// IPC_NEW_LAYOUT when that bit is set in *cmd (and clears it), else 0: the old layout.
[[nodiscard]] int ipc_split_layout_flag(int* cmd);
[[nodiscard]] int ipc_highest_index(const ipc_id_set* set);
// Namespace teardown: free(ns, object) for each object, locked first.
void ipc_free_all(ipc_namespace* ns, ipc_id_set* set, void (*free)(ipc_namespace* ns, ipc_object* obj));
// The key table's parameters (shared by the three kinds).
extern const rht_params ipc_key_params;

// ---- /proc/sysvipc ----
enum class sysvipc_kind : u8 { sem = 0, msg = 1, shm = 2 };
using sysvipc_show_fn = int (*)(seq_file* m, ipc_object* obj);
void sysvipc_proc_register(const char* path, const char* header, sysvipc_kind kind, sysvipc_show_fn show);

// ---- messages (System V and POSIX queues) ----

constexpr size_t IPC_MSG_FIRST_TEXT = 4072;  // text in the first block
constexpr size_t IPC_MSG_SEG_TEXT = 4092;    // text in each further segment

struct ipc_message_segment {
    ipc_message_segment* next;
    char text[];
};

struct ipc_message {
    list_head link;
    s32 type;   // System V: the type; POSIX: the priority
    u32 size;
    ipc_message_segment* next;
    char text[];
};

// From user text of `size` bytes: the message, or -ENOMEM / -EFAULT as an error pointer.
[[nodiscard]] ipc_message* ipc_message_load(const void __user* src, size_t size);
// 0, or -1 when a copy faulted.
[[nodiscard]] int ipc_message_store(void __user* dst, const ipc_message* msg, size_t size);
void ipc_message_free(ipc_message* msg);

// The early boot option "ipcmni_extend".
int ipcmni_extend_option(char* text);

// ---- process hooks ----

struct task_sem_undo_set;
// Fork: shares the undo set with CLONE_SYSVSEM, else the child starts without one.
[[nodiscard]] int sem_undo_fork(unsigned long clone_flags, task_struct* tsk);
// Exit, failed fork, unshare and setns: applies and drops the task's adjustments.
void sem_exit_undo(task_struct* tsk);
// Exit and unshare of the IPC namespace: the segments the task created.
void shm_exit_detach(task_struct* tsk);

// ---- limits a namespace is born with ----
void sem_ns_init(ipc_namespace* ns);
void sem_ns_exit(ipc_namespace* ns);
void msg_ns_init(ipc_namespace* ns);
void msg_ns_exit(ipc_namespace* ns);
void shm_ns_init(ipc_namespace* ns);
void shm_ns_exit(ipc_namespace* ns);
void shm_reap_orphans(ipc_namespace* ns);

// ---- the system calls ----
long sys_semget(s32 key, int nsems, int flags);                                         // 393
long sys_semctl(int semid, int semnum, int cmd, unsigned long arg);                     // 394
long sys_semtimedop_time64(int semid, sem_op_record __user* ops, unsigned nops,
                           const timespec64_record __user* timeout);                    // 420
long sys_shmget(s32 key, unsigned long size, int flags);                                // 395
long sys_shmctl(int shmid, int cmd, void __user* buf);                                  // 396
long sys_shmat(int shmid, void __user* addr, int flags);                                // 397
long sys_shmdt(void __user* addr);                                                      // 398
long sys_msgget(s32 key, int flags);                                                    // 399
long sys_msgsnd(int msqid, void __user* msgp, size_t size, int flags);                  // 400
long sys_msgrcv(int msqid, void __user* msgp, size_t size, long type, int flags);       // 401
long sys_msgctl(int msqid, int cmd, void __user* buf);                                  // 402
long sys_ipc(unsigned call, int first, unsigned long second, unsigned long third,
             void __user* ptr, long fifth);                                             // 117

// POSIX message queues (ipc/mqueue.cpp).
struct sigevent_record;
long sys_mq_open(const char __user* name, int oflag, u16 mode, const mq_attr_record __user* attr);  // 262
long sys_mq_unlink(const char __user* name);                                             // 263
long sys_mq_timedsend(int fd, const char __user* buf, size_t len, unsigned prio,
                      const timespec32_record __user* abs);                               // 264
long sys_mq_timedreceive(int fd, char __user* buf, size_t len, unsigned __user* prio,
                         const timespec32_record __user* abs);                            // 265
long sys_mq_notify(int fd, const sigevent_record __user* notification);                  // 266
long sys_mq_getsetattr(int fd, const mq_attr_record __user* unew, mq_attr_record __user* uold);  // 267
long sys_mq_timedsend_time64(int fd, const char __user* buf, size_t len, unsigned prio,
                             const timespec64_record __user* abs);                        // 418
long sys_mq_timedreceive_time64(int fd, char __user* buf, size_t len, unsigned __user* prio,
                                const timespec64_record __user* abs);                     // 419

// The bodies the multiplexer shares with the direct calls.
[[nodiscard]] long sem_operate(int semid, sem_op_record __user* ops, unsigned nops,
                               const timespec64* timeout);
[[nodiscard]] long sem_ctl(int semid, int semnum, int cmd, unsigned long arg, int layout);
[[nodiscard]] long msg_send(int msqid, void __user* msgp, size_t size, int flags);
[[nodiscard]] long msg_receive(int msqid, void __user* buf, size_t size, long type, int flags);
[[nodiscard]] long msg_ctl(int msqid, int cmd, void __user* buf, int layout);
[[nodiscard]] long shm_attach(int shmid, void __user* addr, int flags, unsigned long* out,
                              unsigned long alignment);
[[nodiscard]] long shm_detach(void __user* addr);
[[nodiscard]] long shm_ctl(int shmid, int cmd, void __user* buf, int layout);

}  // namespace varnu
