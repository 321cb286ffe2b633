// The namespace set of a task, the namespace-file kinds, unshare and setns.
//
// A task reaches its namespaces (other than its user and pid namespaces, which hang off its
// credentials and its pid) through one shared, counted `nsproxy`. Fork shares or rebuilds
// it, unshare replaces pieces of it with private copies, setns moves the caller into a
// namespace named by a namespace file.
#pragma once

#include <uapi/varnu/clone.h>
#include <varnu/atomic.h>
#include <varnu/cred.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct task_fs_info;
struct uts_namespace;
struct ipc_namespace;
struct mount_namespace;
struct pid_namespace;
struct net_namespace;
struct cgroup_namespace;
struct user_namespace;
struct ns_file_operations;

// The namespace flags nsproxy handles: all but CLONE_NEWUSER.
constexpr unsigned long CLONE_NEWNS_ALL =
    CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID | CLONE_NEWNET;
static_assert(CLONE_NEWNS_ALL == 0x6e020000u);

struct nsproxy {
    atomic_t count;
    uts_namespace* uts_ns;
    ipc_namespace* ipc_ns;
    mount_namespace* mnt_ns;
    pid_namespace* pid_ns_for_children;  // where the task's future children get their pid
    net_namespace* net_ns;
    cgroup_namespace* cgroup_ns;
};

// The initial set: the initial namespace of each kind that exists.
extern nsproxy init_nsproxy;

inline void get_nsproxy(nsproxy* ns) { atomic_inc(&ns->count); }
void nsproxy_free(nsproxy* ns);
inline void put_nsproxy(nsproxy* ns)
{
    if (atomic_dec_and_test(&ns->count))
        nsproxy_free(ns);
}

struct dentry;

// What every namespace record embeds: the namespace file system's dentry of it (published
// with a compare-and-exchange, read under RCU; 0 when there is none), the operations of its
// namespace-file kind and its inode number in the namespace file system.
struct ns_header {
    dentry* stashed;
    const ns_file_operations* ops;
    unsigned int inum;
};

// The operations of one namespace-file kind, used by setns and the namespace file system.
struct ns_file_operations {
    const char* name;
    const char* real_ns_name;  // used instead of the name in link names, or none
    int kind;                  // the clone flag of the kind
    ns_header* (*get)(task_struct* task);  // counted, or none
    void (*put)(ns_header* ns);
    int (*install)(nsproxy* set, ns_header* ns);
    user_namespace* (*owner)(ns_header* ns);
    ns_header* (*parent)(ns_header* ns);  // counted parent or error; none without hierarchy
};

// At boot: the "nsproxy" object cache (a failure stops the boot).
void nsproxy_cache_init();

// Fork's step: shares the parent's set or builds the child's. 0, -EPERM, -EINVAL or the
// error of a namespace copy.
[[nodiscard]] int nsproxy_copy_for_fork(unsigned long flags, task_struct* p);
// A new set from the task's current members, each copied or shared by `flags`.
[[nodiscard]] nsproxy* nsproxy_create_new(unsigned long flags, task_struct* task,
                                          user_namespace* user_ns, task_fs_info* fs);
// Unshare's step: a new set in *new_nsp, or none there when no namespace flag is given.
[[nodiscard]] int nsproxy_unshare(unsigned long flags, nsproxy** new_nsp, cred* new_cred,
                                  task_fs_info* new_fs);
// Replaces the task's set under its task lock; the old set loses a reference.
void nsproxy_switch(task_struct* p, nsproxy* new_ns);
void nsproxy_drop_for_exit(task_struct* p);

// setns with the namespace of the file already looked up: the common part of the system
// call. `nstype` 0 accepts any kind.
[[nodiscard]] int nsproxy_setns_install(ns_header* ns, int nstype);

// The bodies of the system calls (unshare 282, setns 350).
[[nodiscard]] long ksys_unshare(unsigned long unshare_flags);
[[nodiscard]] long ksys_setns(int fd, int nstype);
long sys_unshare(unsigned long unshare_flags);
long sys_setns(int fd, int nstype);

// ---- provided by credentials ----
extern user_namespace init_user_ns;
// The current task holds `cap` in the user namespace.
[[nodiscard]] bool ns_capable(user_namespace* ns, int cap);
// The user namespace of the current task's credentials.
user_namespace* current_user_ns();

// ---- provided by the namespace file system ----
// An inode number for a new namespace (or a negative error), and its release.
[[nodiscard]] int ns_alloc_inum(ns_header* ns);
void ns_free_inum(ns_header* ns);

}  // namespace varnu
