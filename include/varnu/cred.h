// Task credentials and supplementary group lists.
//
// A credentials record is shared between tasks and never changed once published: a change is
// made on a private copy (prepare_creds), then installed (commit_creds) or dropped
// (abort_creds). A task's `real_cred` is what others see when they act on it; `cred` is what
// it acts with. They differ only while a kernel service overrides the subjective set.
#pragma once

#include <uapi/varnu/keys.h>
#include <varnu/atomic.h>
#include <varnu/capability.h>
#include <varnu/rcupdate.h>
#include <varnu/task_work_item.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>

namespace varnu {

struct task_struct;
struct user_record;
struct user_namespace;
struct key;

// ---- supplementary groups ----

// A C library defines the same limit as a macro (limits.h).
#include <asm/c_library_names.h>
constexpr int NGROUPS_MAX = 65536;

struct group_info {
    atomic_t usage;
    int ngroups;
    kgid_t gid[];  // ngroups entries, sorted ascending once published
};

extern group_info init_groups;

// A list with room for count gids and usage 1; none when memory is exhausted.
[[nodiscard]] group_info* groups_alloc(int count);
void groups_free(group_info* group_info);
void groups_sort(group_info* group_info);
bool groups_contains(const group_info* group_info, kgid_t grp);
// The cred drops its old list and references the new one.
void set_groups(cred* new_cred, group_info* group_info);
[[nodiscard]] int set_current_groups(group_info* group_info);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);
bool may_setgroups();
[[nodiscard]] long sys_getgroups(int gidsetsize, u32 __user* grouplist);
[[nodiscard]] long sys_setgroups(int gidsetsize, const u32 __user* grouplist);

inline group_info* get_group_info(group_info* gi)
{
    atomic_inc(&gi->usage);
    return gi;
}
inline void put_group_info(group_info* gi)
{
    if (atomic_dec_and_test(&gi->usage))
        groups_free(gi);
}

// ---- credentials ----

struct cred {
    atomic_t usage;
    kuid_t uid;    // real
    kgid_t gid;
    kuid_t suid;   // saved
    kgid_t sgid;
    kuid_t euid;   // effective
    kgid_t egid;
    kuid_t fsuid;  // file-system access
    kgid_t fsgid;
    unsigned securebits;
    kernel_cap_t cap_inheritable;
    kernel_cap_t cap_permitted;
    kernel_cap_t cap_effective;
    kernel_cap_t cap_bset;  // bounding set
    kernel_cap_t cap_ambient;
    u8 jit_keyring;         // default destination of requested keys (KEY_DEST_*)
    key* session_keyring;
    key* process_keyring;
    key* thread_keyring;
    key* request_key_auth;
    user_record* user;      // the real user's accounting record
    user_namespace* user_ns;
    struct group_info* group_info;
    union {
        int non_rcu;  // freed at once, not after a grace period; only before publication
        rcu_head rcu;
        // Credentials made for another task, queued on it until it installs them itself (the
        // key service's session-keyring hand-over to a parent).
        task_work_item task_work;
    };
};

extern cred initial_cred;

[[nodiscard]] cred* prepare_creds();
[[nodiscard]] cred* cred_prepare_for_exec();
int commit_creds(cred* new_cred);
void abort_creds(cred* new_cred);
[[nodiscard]] const cred* override_creds(const cred* new_cred);
void revert_creds(const cred* old);
[[nodiscard]] const cred* get_task_cred(task_struct* task);
[[nodiscard]] cred* prepare_kernel_cred(task_struct* daemon);
[[nodiscard]] cred* cred_alloc_empty();
[[nodiscard]] int cred_copy_for_fork(task_struct* p, unsigned long clone_flags);
void task_creds_drop(task_struct* tsk);
void __put_cred(cred* cred);
int cred_fscmp(const cred* a, const cred* b);
[[nodiscard]] int set_create_files_as(cred* new_cred, kuid_t uid, kgid_t gid);
int set_security_override(cred* new_cred, u32 secid);
int set_security_override_from_ctx(cred* new_cred, const char* secctx);
// Boot: creates the "cred_jar" cache.
void cred_cache_init();

inline cred* get_new_cred(cred* c)
{
    atomic_inc(&c->usage);
    return c;
}
inline const cred* get_cred(const cred* c)
{
    cred* nc = const_cast<cred*>(c);
    if (!nc)
        return nullptr;
    nc->non_rcu = 0;
    return get_new_cred(nc);
}
inline void put_cred(const cred* c)
{
    cred* nc = const_cast<cred*>(c);
    if (nc && atomic_dec_and_test(&nc->usage))
        __put_cred(nc);
}

// The current task's subjective credentials; stable while the task runs.
const cred* current_cred();
const cred* current_real_cred();
inline kuid_t current_uid() { return current_cred()->uid; }
inline kgid_t current_gid() { return current_cred()->gid; }
inline kuid_t current_euid() { return current_cred()->euid; }
inline kgid_t current_egid() { return current_cred()->egid; }
inline kuid_t current_fsuid() { return current_cred()->fsuid; }
inline kgid_t current_fsgid() { return current_cred()->fsgid; }
inline user_namespace* current_user_ns() { return current_cred()->user_ns; }
// A task's objective credentials: read under rcu_read_lock, or take get_task_cred.
const cred* __task_cred(const task_struct* task);

// ---- the capability rules of a user-ID change (kernel/sys_ids.cpp) ----
// Secure bits: the even bits are settings, each odd bit locks the one below it.
constexpr unsigned SECBIT_NOROOT = 0x01;
constexpr unsigned SECBIT_NO_SETUID_FIXUP = 0x04;
constexpr unsigned SECBIT_KEEP_CAPS = 0x10;
constexpr unsigned SECBIT_NO_CAP_AMBIENT_RAISE = 0x40;
// Which IDs a change set: the user ID, real and effective, all three, the file-system one.
constexpr int SETID_ID = 1;
constexpr int SETID_RE = 2;
constexpr int SETID_RES = 4;
constexpr int SETID_FS = 8;
// Adjusts the new credentials' capability sets after a user-ID change: 0, or -EINVAL for
// an unknown kind.
int cap_fixup_setuid(cred* new_cred, const cred* old, int kind);

// ---- the identity system calls ----
long sys_getppid();
long sys_getuid();
long sys_geteuid();
long sys_getgid();
long sys_getegid();
long sys_getresuid(u32 __user* ruidp, u32 __user* euidp, u32 __user* suidp);
long sys_getresgid(u32 __user* rgidp, u32 __user* egidp, u32 __user* sgidp);
long sys_setuid(u32 uid);
long sys_setreuid(u32 ruid, u32 euid);
long sys_setresuid(u32 ruid, u32 euid, u32 suid);
long sys_setfsuid(u32 uid);
long sys_setgid(u32 gid);
long sys_setregid(u32 rgid, u32 egid);
long sys_setresgid(u32 rgid, u32 egid, u32 sgid);
long sys_setfsgid(u32 gid);

}  // namespace varnu
