// What the System V kinds (msg.cpp, sem.cpp, shm.cpp) share beyond include/varnu/ipc.h: the
// locking steps around an object, the record-layout helpers of their control commands and
// the /proc/sysvipc iterator's view of the opener.
#pragma once

#include <varnu/cred.h>
#include <varnu/errno.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/pid.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/spinlock.h>
#include <varnu/sysctl.h>
#include <varnu/timekeeping.h>
#include <varnu/uaccess.h>

namespace varnu {

struct pid_namespace;
struct user_namespace;
struct pid;
struct sysctl_table;

// An object found by a lookup is locked inside the RCU read section the lookup ran in; the
// unlock ends both.
inline void ipc_lock_object(ipc_object* obj) { spin_lock(&obj->lock); }
inline void ipc_unlock_object(ipc_object* obj) { spin_unlock(&obj->lock); }
inline void ipc_unlock(ipc_object* obj)
{
    ipc_unlock_object(obj);
    rcu_read_unlock();
}
// Lookup by identifier with the lock taken: the object, or an error pointer (-EINVAL; the
// RCU section is left on failure).
[[nodiscard]] ipc_object* ipc_lock_by_id(ipc_id_set* set, int id);
// Lookup by identifier (or by index) inside an RCU read section that it enters and the
// caller ends; on failure the section is left and the error pointer returned.
[[nodiscard]] ipc_object* ipc_find_by_id(ipc_id_set* set, int id);
// The object of a status command: by identifier (IPC_STAT) or by index (the others), with
// the read permission unless `check` is false (-EACCES); not locked, the RCU section as
// ipc_find_by_id leaves it.
[[nodiscard]] ipc_object* ipc_find_for_stat(ipc_namespace* ns, ipc_id_set* set, int id, bool by_index, bool check);
// IPC_SET's and IPC_RMID's lookup (ipc_ctl_lookup_owner) inside an RCU section it enters.
[[nodiscard]] ipc_object* ipc_find_owned(ipc_namespace* ns, ipc_id_set* set, int id);

// A status command of a kind locked by the object's own lock: the object found as
// ipc_find_for_stat finds it, `fill(obj)` run under the lock unless the object was removed
// meanwhile (-EIDRM); then 0 by identifier, the identifier by index, or the lookup's error.
template <typename Fill>
[[nodiscard]] long ipc_stat_locked(ipc_namespace* ns, ipc_id_set* set, int id, bool by_index, bool check,
                                   Fill fill)
{
    ipc_object* obj = ipc_find_for_stat(ns, set, id, by_index, check);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    long err = -EIDRM;
    ipc_lock_object(obj);
    if (!obj->deleted) {
        fill(obj);
        err = by_index ? obj->id : 0;
    }
    ipc_unlock(obj);
    return err;
}

// The wake-ups collected under an object's lock, after it was dropped (usually none).
inline void ipc_wake(wake_q_head* wake)
{
    if (wake->first != wake_q_tail())
        wake_q_wake_all(wake);
}

inline s64 ipc_now() { return ktime_get_real_seconds(); }
inline u32 time_high(s64 t) { return u32(u64(t) >> 32); }
inline u32 time_low(s64 t) { return u32(u64(t)); }

// A stat or set record of either layout: the current one in place, the old one converted
// by the kind.
[[nodiscard]] int ipc_copy_out(void __user* dst, const void* src, size_t size);

// The permission part of an IPC_SET record of either layout (the kinds without more to set).
template <typename Current, typename Old>
[[nodiscard]] long ipc_copy_perm_in(ipc_perm_record* out, const void __user* buf, int layout)
{
    if (layout == IPC_NEW_LAYOUT) {
        Current st;
        if (user_copy_in(&st, buf, sizeof(st)))
            return -EFAULT;
        *out = st.perm;
        return 0;
    }
    if (layout != 0)
        return -EINVAL;
    Old old;
    if (user_copy_in(&old, buf, sizeof(old)))
        return -EFAULT;
    out->uid = old.perm.uid;
    out->gid = old.perm.gid;
    out->mode = old.perm.mode;
    return 0;
}

// The opener of a /proc/sysvipc file, for the row printers.
pid_namespace* sysvipc_pid_ns(seq_file* m);
user_namespace* sysvipc_user_ns(seq_file* m);
// A pid record's number as the opener sees it (0 when not visible or none).
int sysvipc_pid_nr(seq_file* m, const pid* p);

// The caller's thread-group pid record (not referenced: the caller's own).
inline pid* ipc_caller_tgid() { return current->signal->pids[PIDTYPE_TGID]; }
// Stores a counted reference to p in *slot, dropping the one it held.
inline void ipc_update_pid(pid** slot, pid* p)
{
    if (*slot != p) {
        put_pid(*slot);
        *slot = get_pid(p);
    }
}

// A copy of a limit's sysctl entry whose data points at the caller's namespace's field in
// place of the initial namespace's (ipc_sysctl.cpp; the mqueue limits use it too).
sysctl_table ipc_ns_sysctl_entry(const sysctl_table* table);

// Per-kind start-up of the initial namespace and the /proc/sysvipc files (device level,
// from ipc_init in this order).
void sem_init();
void msg_init();
void shm_init();
int ipc_sysctl_init();

}  // namespace varnu
