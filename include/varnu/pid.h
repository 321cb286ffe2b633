// Process identifiers. A `pid` record carries one number per pid-namespace level, from the
// initial namespace (index 0) down to the namespace it was allocated in; tasks hang off it by
// link type. Lookups by number go through each namespace's id map under RCU; a record is
// freed after a grace period once its last reference goes.
#pragma once

#include <varnu/idr.h>
#include <varnu/list.h>
#include <varnu/nsproxy.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/sched.h>
#include <varnu/types.h>
#include <varnu/uidgid.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>

namespace varnu {

struct filp;

struct dentry;
struct kmem_cache;
struct pid_namespace;
struct user_namespace;
struct ucounts;

// The link types of a task into pid records; PIDTYPE_MAX doubles as "any type" in selectors.
enum pid_type : unsigned {
    PIDTYPE_PID = 0,   // the thread with this id
    PIDTYPE_TGID = 1,  // the process
    PIDTYPE_PGID = 2,  // members of the process group
    PIDTYPE_SID = 3,   // members of the session
};

// One number of a record and the namespace it belongs to.
struct pid_number {
    int nr;
    pid_namespace* ns;
};

struct pid {
    refcount_t count;
    unsigned level;                    // depth of the namespace it was allocated in
    hlist_head tasks[PIDTYPE_MAX];     // the tasks linked under each type
    wait_queue_head wait_pidfd;        // woken when the process is announced to its parent
    rcu_head rcu;
    pid_number numbers[1];             // level + 1 entries (the record is sized for them),
                                       // index 0 the initial namespace
};

// Limits: numbers run below pid_max; 1..PID_RESERVED - 1 are handed out only until the cursor
// first passes PID_RESERVED.
constexpr int PID_MAX_DEFAULT = 32768;
constexpr int PID_MAX_LIMIT = 32768;
constexpr int PID_RESERVED = 300;
extern int pid_max;
extern int pid_min_limit;
extern const int pid_max_max;
// The "pid_max" setting: accepts pid_min_limit..pid_max_max, else -EINVAL.
[[nodiscard]] int pid_max_set(long value);

// The boot task's record: number 0 of the initial namespace, linked at pid_boot_init.
extern pid init_struct_pid;

// The process that receives the keyboard reboot signal.
extern pid* cad_pid;
// cad_pid := a counted reference to the current task's record.
void cad_pid_set_current();

// Limits, the initial namespace's map and cache, and the boot task's record.
void pid_boot_init();

[[nodiscard]] pid* pid_alloc_levels(pid_namespace* ns);
// Takes the record's numbers out of every namespace (when its last task list empties, or
// for a record that never got a task) and drops the allocation's reference after a grace
// period.
void pid_free_numbers(pid* p);
// Drops a reference; at zero the record goes back to its namespace's cache.
void put_pid(pid* p);
inline pid* get_pid(pid* p)
{
    if (p)
        refcount_inc(&p->count);
    return p;
}

inline bool pid_has_task(const pid* p, pid_type type) { return !hlist_is_empty(&p->tasks[type]); }
task_struct* pid_task(pid* p, pid_type type);
// pid_task with a task reference.
task_struct* get_pid_task(pid* p, pid_type type);

// Calls fn(task) for every process linked under `grp` as its process group (none: nothing);
// fn may unlink the task it is given. The caller holds the process list or is under RCU.
template <typename Fn>
void for_each_pgrp_member(pid* grp, Fn&& fn)
{
    if (!grp)
        return;
    for (hlist_link* l : hlist_links_safe(&grp->tasks[PIDTYPE_PGID])) {
        // The link is slot PIDTYPE_PGID of the task's pid_links.
        auto* p = reinterpret_cast<task_struct*>(reinterpret_cast<char*>(l - PIDTYPE_PGID) -
                                                 offsetof(task_struct, pid_links));
        fn(p);
    }
}
// A counted reference to the task's record of that type (the signal record's for types
// other than PIDTYPE_PID), or none.
pid* get_task_pid(task_struct* task, pid_type type);

int pid_nr_ns(const pid* p, const pid_namespace* ns);
int pid_vnr(const pid* p);
inline int pid_nr(const pid* p) { return p ? p->numbers[0].nr : 0; }
int __task_pid_nr_ns(task_struct* task, pid_type type, pid_namespace* ns);
inline int task_pid_nr_ns(task_struct* t, pid_namespace* ns) { return __task_pid_nr_ns(t, PIDTYPE_PID, ns); }
inline int task_tgid_nr_ns(task_struct* t, pid_namespace* ns) { return __task_pid_nr_ns(t, PIDTYPE_TGID, ns); }
inline int task_pgrp_nr_ns(task_struct* t, pid_namespace* ns) { return __task_pid_nr_ns(t, PIDTYPE_PGID, ns); }
inline int task_session_nr_ns(task_struct* t, pid_namespace* ns) { return __task_pid_nr_ns(t, PIDTYPE_SID, ns); }
inline int task_pid_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
inline int task_tgid_vnr(task_struct* t) { return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr); }
// sys_getpid and sys_gettid are inline in varnu/signal.h, beside the signal record they read.
inline pid_namespace* ns_of_pid(const pid* p) { return p ? p->numbers[p->level].ns : nullptr; }
pid_namespace* task_active_pid_ns(task_struct* task);

pid* find_pid_ns(int nr, pid_namespace* ns);
pid* find_vpid(int nr);
pid* find_get_pid(int nr);
task_struct* pid_ns_find_task(int nr, pid_namespace* ns);
task_struct* pid_find_task_vnr(int nr);
task_struct* pid_find_get_task_vnr(int nr);
// The first record whose number in ns is at least *nr (updated to that number), or none.
pid* pid_ns_find_next(int* nr, pid_namespace* ns);

// Changes of a task's links; the caller holds the process list lock.
void pid_link_task(task_struct* task, pid_type type);
void pid_unlink_task(task_struct* task, pid_type type);
void pid_relink_task(task_struct* task, pid_type type, pid* new_pid);
void pid_transfer_link(task_struct* old_task, task_struct* new_task, pid_type type);

void pid_ns_stop_adding(pid_namespace* ns);

// pidfd_open(pid, flags): a new "[pidfd]" descriptor for a process.
long sys_pidfd_open(int pid_nr, unsigned flags);
// A new pid file for p, opened read-write and close-on-exec (it takes its own reference),
// or a negative error.
int pidfd_create(pid* p);
// A new pid file for p not yet at a descriptor (fork installs it last), or an error pointer.
filp* pidfd_file_open(pid* p);
// The process a pid file names, or -EBADF (as an error pointer) for any other file.
pid* pidfd_file_pid(filp* file);

// ---- the pid namespace record ----

constexpr unsigned PIDNS_ADDING = 1u << 31;  // in pid_in_use: new pids may still be added
constexpr unsigned MAX_PID_NS_LEVEL = 32;

struct pid_namespace {
    refcount_t count;
    struct idr idr;               // numbers to records; its cursor is the next number to try
    rcu_head rcu;
    unsigned pid_in_use;          // numbers in use, with PIDNS_ADDING
    task_struct* child_reaper;    // the namespace's init
    kmem_cache* pid_cache;        // records of this depth
    unsigned level;
    pid_namespace* parent;
    void* proc_mnt;               // the namespace's proc mount (none before /proc exists)
    kgid_t proc_gid;              // proc mount option "gid": sees hidden processes
    int hidepid;                  // proc mount option "hidepid": 0 off, 1 no access, 2 invisible
    struct dentry* proc_self;     // "self" of the namespace's proc superblock
    struct dentry* proc_thread_self;  // "thread-self"
    user_namespace* user_ns;
    struct ucounts* ucounts;
    work_item proc_work;        // releases the proc mount once the namespace is empty
    ns_header ns;                 // the "pid" kind and the namespace-file inode number
    int reboot;                   // the exit code of the init after a reboot request
};

extern pid_namespace init_pid_ns;

inline pid_namespace* get_pid_ns(pid_namespace* ns)
{
    if (ns && ns != &init_pid_ns)
        refcount_inc(&ns->count);
    return ns;
}
// Drops a reference; the last one destroys the namespace (kernel/pid_namespace.cpp).
void put_pid_ns(pid_namespace* ns);
// Provided by the proc file system: prepares a namespace's proc mount at its first pid.
[[nodiscard]] int pid_ns_prepare_proc(pid_namespace* ns);
// Provided by the proc file system: the work that releases the proc mount.
void pid_ns_proc_release(work_item* work);

}  // namespace varnu
