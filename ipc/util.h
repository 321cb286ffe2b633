// What the System V kinds (msg.cpp, sem.cpp, shm.cpp) share beyond include/varnu/ipc.h: the
// locking steps around an object, the record-layout helpers of their control commands and
// the /proc/sysvipc iterator's view of the opener.
#pragma once

#include <varnu/cred.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/rcupdate.h>
#include <varnu/spinlock.h>
#include <varnu/sysctl.h>
#include <varnu/timekeeping.h>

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

inline s64 ipc_now() { return ktime_get_real_seconds(); }
inline u32 time_high(s64 t) { return u32(u64(t) >> 32); }
inline u32 time_low(s64 t) { return u32(u64(t)); }

// A stat or set record of either layout: the current one in place, the old one converted
// by the kind.
[[nodiscard]] int ipc_copy_out(void __user* dst, const void* src, size_t size);

// The opener of a /proc/sysvipc file, for the row printers.
pid_namespace* sysvipc_pid_ns(seq_file* m);
user_namespace* sysvipc_user_ns(seq_file* m);
// A pid record's number as the opener sees it (0 when not visible or none).
int sysvipc_pid_nr(seq_file* m, const pid* p);

// The caller's thread-group pid record (not referenced: the caller's own).
pid* ipc_caller_tgid();
// Stores a counted reference to p in *slot, dropping the one it held.
void ipc_update_pid(pid** slot, pid* p);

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
