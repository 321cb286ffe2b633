// Control groups: the controller state of a group, the group and hierarchy records, the
// shared membership records of tasks (css_set), the controller record a controller
// registers, its control files, the descendant walks and the task sets of a migration. The
// core lives in kernel/cgroup/.
#pragma once

#include <varnu/bpf_cgroup_defs.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/wait.h>
#include <varnu/workqueue.h>
#include <varnu/idr.h>
#include <varnu/jump_label.h>
#include <varnu/timer.h>
#include <varnu/refcount.h>
#include <varnu/seq_file.h>
#include <varnu/types.h>

namespace varnu {

struct cftype;
struct cgroup;
struct cgroup_subsys;
struct cgroup_taskset;
struct kernfs_open_file;
struct seq_file;
struct task_struct;

// The controllers, by id; a mask of controllers has bit 1 << id.
enum cgroup_subsys_id : int {
    cpu_cgrp_id,
    cpuacct_cgrp_id,
    io_cgrp_id,
    memory_cgrp_id,
    pids_cgrp_id,
    rdma_cgrp_id,
    CGROUP_SUBSYS_COUNT,
};

// cgroup_subsys_state::flags.
constexpr unsigned CSS_NO_REF = 1u << 0;    // not reference-counted (a root's)
constexpr unsigned CSS_ONLINE = 1u << 1;    // between its online and offline steps
constexpr unsigned CSS_RELEASED = 1u << 2;  // taken off its parent's children
constexpr unsigned CSS_VISIBLE = 1u << 3;   // its control files exist
constexpr unsigned CSS_DYING = 1u << 4;     // its kill started: the state is going away
constexpr unsigned CSS_KILLED = CSS_DYING;

// One controller's state in one group (a group's own `self` has no controller).
struct cgroup_subsys_state {
    refcount_t refcnt;             // the last put releases the state
    unsigned flags;                // CSS_*
    int id;                        // -1 until assigned, 1 for a root
    cgroup_subsys* ss;
    struct cgroup* cgroup;         // the group it belongs to
    cgroup_subsys_state* parent;   // none for a root
    list_head sibling;             // in the parent's `children`, in creation order
    list_head children;
    list_head rstat_css_node;      // in the group's rstat_css_list
    u64 serial_nr;                 // creation order across all states
    atomic_t online_cnt;           // itself while online plus its online children
    work_item destroy_work;        // offline and release steps
    rcu_work_item destroy_rwork;   // the free step, after a grace period
};

inline void css_get(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF))
        refcount_inc(&css->refcnt);
}

// Called by the last put: the core frees the state through its controller.
void css_release(cgroup_subsys_state* css);

inline void css_put(cgroup_subsys_state* css)
{
    if (!(css->flags & CSS_NO_REF) && refcount_dec_and_test(&css->refcnt))
        css_release(css);
}

// A reference unless the state is already on its way out.
[[nodiscard]] inline bool css_tryget(cgroup_subsys_state* css)
{
    return (css->flags & CSS_NO_REF) || refcount_inc_not_zero(&css->refcnt);
}

// A reference only while the state is online and not yet being killed.
[[nodiscard]] inline bool css_tryget_online(cgroup_subsys_state* css)
{
    unsigned flags = READ_ONCE(css->flags);
    return (flags & CSS_ONLINE) && !(flags & CSS_DYING) && css_tryget(css);
}

inline bool css_is_online(const cgroup_subsys_state* css) { return READ_ONCE(css->flags) & CSS_ONLINE; }

inline bool css_is_dying(const cgroup_subsys_state* css)
{
    return !(css->flags & CSS_NO_REF) && (css->flags & CSS_KILLED);
}

// Walks under RCU or the cgroup mutex: the state after `pos` in a pre-order (parents first)
// or post-order (children first) walk of `root`'s subtree, `root` included; start with none,
// none ends. A released position continues with the first child created after it.
cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent);

inline cgroup_subsys_state* css_next_descendant_pre(cgroup_subsys_state* pos, cgroup_subsys_state* root)
{
    if (!pos)
        return root;
    if (cgroup_subsys_state* child = css_next_child(nullptr, pos))
        return child;
    for (; pos != root; pos = pos->parent)
        if (cgroup_subsys_state* next = css_next_child(pos, pos->parent))
            return next;
    return nullptr;
}

inline cgroup_subsys_state* css_leftmost_descendant(cgroup_subsys_state* pos)
{
    while (cgroup_subsys_state* child = css_next_child(nullptr, pos))
        pos = child;
    return pos;
}

inline cgroup_subsys_state* css_next_descendant_post(cgroup_subsys_state* pos, cgroup_subsys_state* root)
{
    if (!pos)
        return css_leftmost_descendant(root);
    if (pos == root)
        return nullptr;
    if (cgroup_subsys_state* next = css_next_child(pos, pos->parent))
        return css_leftmost_descendant(next);
    return pos->parent;
}

// The state of a controller that serves a group: the group's own or its nearest ancestor's
// that has one, with a reference.
[[nodiscard]] cgroup_subsys_state* cgroup_effective_css(cgroup* cgrp, cgroup_subsys* ss);

// The task's state of a controller (under RCU or the task's lock; no reference).
cgroup_subsys_state* task_css(task_struct* task, int subsys_id);
// The effective state with a reference: only states that can be got online count; the
// root's otherwise.
[[nodiscard]] cgroup_subsys_state* cgroup_get_e_css(cgroup* cgrp, cgroup_subsys* ss);
// The state of `ss` in `cgrp` itself, or the group's own state without a controller.
cgroup_subsys_state* cgroup_css(cgroup* cgrp, cgroup_subsys* ss);
// The online state of `ss` of the group whose directory `dir` is, with a reference: -EBADF
// when `dir` is no group directory, -ENOENT when the group has no online state of `ss`.
struct dentry;
[[nodiscard]] cgroup_subsys_state* css_tryget_online_from_dir(dentry* dir, cgroup_subsys* ss);
// The group of a cgroup2 directory descriptor, with a reference: -EBADF for any other file
// (a first-version directory too), -ENOENT for a removed group. Dropped by cgroup_put.
[[nodiscard]] cgroup* cgroup_get_from_fd(int fd);
// The same with a reference (none: the root's, which needs none).
[[nodiscard]] cgroup_subsys_state* task_get_css(task_struct* task, cgroup_subsys* ss);
// The controller's state with this id, or none; under an RCU read section.
[[nodiscard]] cgroup_subsys_state* css_from_id(int id, cgroup_subsys* ss);

// ---- control files ----

// cftype::flags.
constexpr unsigned CFTYPE_ONLY_ON_ROOT = 1u << 0;
constexpr unsigned CFTYPE_NOT_ON_ROOT = 1u << 1;
constexpr unsigned CFTYPE_NS_DELEGATABLE = 1u << 2;
constexpr unsigned CFTYPE_NO_PREFIX = 1u << 3;
constexpr unsigned CFTYPE_WORLD_WRITABLE = 1u << 4;
constexpr unsigned CFTYPE_DEBUG = 1u << 5;
constexpr unsigned __CFTYPE_ONLY_ON_DFL = 1u << 16;  // set at registration
constexpr unsigned __CFTYPE_NOT_ON_DFL = 1u << 17;

struct kernfs_ops;
struct kernfs_node;
struct poll_table;

// The handle through which a control file is notified of changes (cgroup_file_notify).
struct cgroup_file {
    kernfs_node* kn;               // none while the file does not exist
    unsigned long notified_at;     // jiffies of the last notification
    wheel_timer notify_timer;
};

// Notifies the file's pollers; notifications within 3 jiffies of the last are coalesced into
// one made after the window. Any context.
void cgroup_file_notify(cgroup_file* cfile);

constexpr size_t CFTYPE_NAME_MAX = 64;

// One control file; an array of them ends with an entry without a name. The core shows
// each in every group as the controller's name (the legacy name on the first hierarchy
// version), a dot and `name`.
struct cftype {
    const char* name;
    unsigned long private_value;   // the controller's
    unsigned flags;                // CFTYPE_*
    cgroup_subsys* ss;             // set when the array is added
    int (*seq_show)(seq_file* sf, void* v);
    ssize_t (*write)(kernfs_open_file* of, char* buf, size_t nbytes, s64 off);  // buf[nbytes] == 0
    int (*write_u64)(cgroup_subsys_state* css, cftype* cft, u64 val);
    u64 (*read_u64)(cgroup_subsys_state* css, cftype* cft);
    s64 (*read_s64)(cgroup_subsys_state* css, cftype* cft);
    int (*write_s64)(cgroup_subsys_state* css, cftype* cft, s64 val);
    void* (*seq_start)(seq_file* sf, s64* ppos);
    void* (*seq_next)(seq_file* sf, void* v, s64* ppos);
    void (*seq_stop)(seq_file* sf, void* v);
    int (*open)(kernfs_open_file* of);
    void (*release)(kernfs_open_file* of);
    unsigned (*poll)(kernfs_open_file* of, poll_table* pt);
    size_t max_write_len;          // 0: 4096
    u32 file_offset;               // not 0: offset of a cgroup_file in the owning state
    const kernfs_ops* kf_ops;      // chosen at registration
    list_head node;                // the first entry of an array: in its controller's cfts
};

// The controller state and the file of an open control file.
cgroup_subsys_state* of_css(kernfs_open_file* of);
cftype* of_cft(kernfs_open_file* of);
// The same from the show function's record (its private data is the open file).
inline cgroup_subsys_state* seq_css(seq_file* sf) { return of_css(static_cast<kernfs_open_file*>(sf->private_)); }
inline cftype* seq_cft(seq_file* sf) { return of_cft(static_cast<kernfs_open_file*>(sf->private_)); }

// Adds a controller's files of the second (unified) or first hierarchy version to every
// group; 0 or an error. Removal takes them off again.
[[nodiscard]] int cgroup_add_dfl_cftypes(cgroup_subsys* ss, cftype* cfts);
[[nodiscard]] int cgroup_add_legacy_cftypes(cgroup_subsys* ss, cftype* cfts);
void cgroup_rm_cftypes(cftype* cfts);

// ---- controllers ----

// The tasks of one migration, each with the state it moves to.
task_struct* cgroup_taskset_first(cgroup_taskset* tset, cgroup_subsys_state** dst_css);
task_struct* cgroup_taskset_next(cgroup_taskset* tset, cgroup_subsys_state** dst_css);

struct cgroup_root;

// What a controller registers; every operation but css_alloc and css_free may be empty.
struct cgroup_subsys {
    // A parent's state gives a child's (none: the root's); an error pointer on failure.
    cgroup_subsys_state* (*css_alloc)(cgroup_subsys_state* parent_css);
    int (*css_online)(cgroup_subsys_state* css);
    void (*css_offline)(cgroup_subsys_state* css);
    void (*css_released)(cgroup_subsys_state* css);
    void (*css_free)(cgroup_subsys_state* css);
    int (*can_attach)(cgroup_taskset* tset);
    void (*attach)(cgroup_taskset* tset);
    void (*fork)(task_struct* task);
    void (*exit)(task_struct* task);
    void (*bind)(cgroup_subsys_state* root_css);
    bool early_init;
    int id;                        // cgroup_subsys_id
    const char* name;
    const char* legacy_name;       // the first hierarchy version's, when it differs
    cftype* dfl_cftypes;           // files of the unified hierarchy
    cftype* legacy_cftypes;        // files of the first version
    u32 depends_on;                // controllers this one needs enabled (by id bit)
    void (*css_reset)(cgroup_subsys_state* css);
    void (*css_rstat_flush)(cgroup_subsys_state* css, int cpu);
    int (*css_extra_stat_show)(seq_file* sf, cgroup_subsys_state* css);
    void (*cancel_attach)(cgroup_taskset* tset);
    void (*post_attach)();
    int (*can_fork)(task_struct* task);
    void (*cancel_fork)(task_struct* task);
    void (*release)(task_struct* task);
    bool implicit_on_dfl;          // in every unified group, never listed
    bool threaded;                 // may be enabled in threaded subtrees
    bool broken_hierarchy;
    bool warned_broken_hierarchy;
    cgroup_root* root;             // the hierarchy it is bound to
    idr css_idr;                   // state ids → states
    list_head cfts;                // registered file arrays
};

// Whether a controller is on the unified (second-version) hierarchy.
[[nodiscard]] bool cgroup_subsys_on_dfl(const cgroup_subsys* ss);
// The controllers' switches: enabled (the memory controller's is in <varnu/memcontrol.h>) and
// bound to the unified hierarchy.
extern static_key cpu_cgrp_subsys_enabled_key, cpuacct_cgrp_subsys_enabled_key, io_cgrp_subsys_enabled_key,
    pids_cgrp_subsys_enabled_key, rdma_cgrp_subsys_enabled_key;
extern static_key cpu_cgrp_subsys_on_dfl_key, cpuacct_cgrp_subsys_on_dfl_key, io_cgrp_subsys_on_dfl_key,
    memory_cgrp_subsys_on_dfl_key, pids_cgrp_subsys_on_dfl_key, rdma_cgrp_subsys_on_dfl_key;

// The controllers of this system; the memory and the I/O controller are the ones writeback
// asks about.
extern cgroup_subsys memory_cgrp_subsys;
extern cgroup_subsys io_cgrp_subsys;
extern cgroup_subsys pids_cgrp_subsys;
extern cgroup_subsys rdma_cgrp_subsys;
extern cgroup_subsys cpu_cgrp_subsys;
extern cgroup_subsys cpuacct_cgrp_subsys;

// ---- groups, hierarchies and membership ----

// cgroup::flags bits.
constexpr unsigned CGRP_NOTIFY_ON_RELEASE = 0;
constexpr unsigned CGRP_CPUSET_CLONE_CHILDREN = 1;
constexpr unsigned CGRP_FREEZE = 2;
constexpr unsigned CGRP_FROZEN = 3;

// cgroup_root::flags.
constexpr u32 CGRP_ROOT_NOPREFIX = 0x2;
constexpr u32 CGRP_ROOT_XATTR = 0x4;
constexpr u32 CGRP_ROOT_NS_DELEGATE = 0x8;
constexpr u32 CGRP_ROOT_CPUSET_V2_MODE = 0x10;
constexpr u32 CGRP_ROOT_MEMORY_LOCAL_EVENTS = 0x20;

// Nanosecond CPU times of a group.
struct cgroup_base_stat {
    u64 stime;
    u64 utime;
    u64 sum_exec_runtime;
};

// A group's statistics on one processor (this build has one).
struct cgroup_rstat_cpu {
    cgroup_base_stat bstat;
    cgroup_base_stat last_bstat;
    struct cgroup* updated_children;  // the group itself when none
    struct cgroup* updated_next;      // none while not on the parent's list
};

// The freezer's state of a group.
struct cgroup_freezer_state {
    bool freeze;              // requested by cgroup.freeze
    int e_freeze;             // this group's and its ancestors' requests
    int nr_frozen_descendants;
    int nr_frozen_tasks;
};

constexpr int CGROUP_MAX_LIMIT = 2147483647;  // "max" of cgroup.max.depth and .descendants

struct cgroup {
    cgroup_subsys_state self;
    unsigned long flags;           // CGRP_* bits
    int id;                        // 1 for a root, -1 once released
    int level;
    int max_depth;
    int nr_descendants;
    int nr_dying_descendants;
    int max_descendants;
    int nr_populated_csets;
    int nr_populated_domain_children;
    int nr_populated_threaded_children;
    int nr_threaded_children;
    kernfs_node* kn;
    cgroup_file procs_file;
    cgroup_file events_file;
    u16 subtree_control;
    u16 subtree_ss_mask;
    u16 old_subtree_control;
    u16 old_subtree_ss_mask;
    cgroup_subsys_state* subsys[CGROUP_SUBSYS_COUNT];
    cgroup_root* root;
    list_head cset_links;
    list_head e_csets[CGROUP_SUBSYS_COUNT];
    cgroup* dom_cgrp;
    cgroup* old_dom_cgrp;
    cgroup_rstat_cpu* rstat_cpu;
    list_head rstat_css_list;
    cgroup_base_stat pending_bstat;
    cgroup_base_stat bstat;
    u64 prev_utime, prev_stime;
    wait_queue_head offline_waitq;
    cgroup_freezer_state freezer;
    // Raised by a block-group policy while it delays the group's I/O (blkcg_congestion_mark):
    // a nonzero count makes the group and its descendants congested.
    atomic_t congestion_count;
    list_head pidlists;            // the first version's pid lists (pidlist_mutex)
    mutex pidlist_mutex;
    work_item release_agent_work;  // runs the hierarchy's release agent
    cgroup_bpf bpf;                // programs attached to the group (unified hierarchy only)
    int ancestor_ids[1];           // level + 1 entries (allocated): ancestors by level, own last
};

struct kernfs_root;

struct cgroup_root {
    kernfs_root* kf_root;
    u32 subsys_mask;
    int hierarchy_id;
    cgroup cgrp;                   // its ancestor_ids has the one entry of level 0
    atomic_t nr_cgrps;
    list_head root_list;
    u32 flags;
    idr cgroup_idr;
    char release_agent_path[4096];  // a first-version hierarchy's agent (its own lock)
    char name[64];
};

constexpr unsigned MAX_CGROUP_ROOT_NAMELEN = 64;

// The shared membership of the tasks that are in the same groups everywhere.
struct css_set {
    cgroup_subsys_state* subsys[CGROUP_SUBSYS_COUNT];
    refcount_t refcount;
    css_set* dom_cset;             // itself unless its unified group is threaded
    cgroup* dfl_cgrp;              // the group on the unified hierarchy
    int nr_tasks;
    list_head tasks;
    list_head mg_tasks;
    list_head dying_tasks;
    list_head task_iters;
    list_head e_cset_node[CGROUP_SUBSYS_COUNT];
    list_head threaded_csets;
    list_head threaded_csets_node;
    hlist_link hlist;
    list_head cgrp_links;
    list_head mg_preload_node;
    list_head mg_node;
    cgroup* mg_src_cgrp;
    cgroup* mg_dst_cgrp;
    css_set* mg_dst_cset;
    bool dead;
    rcu_head rcu;
};

extern css_set init_css_set;
extern cgroup_root cgrp_dfl_root;
// Held while groups are made, removed or reconfigured, and around changes of their programs.
extern mutex cgroup_mutex;

// The task's group on the unified hierarchy (under RCU or the css_set lock).
cgroup* task_dfl_cgroup(task_struct* task);

inline void cgroup_put(cgroup* cgrp) { css_put(&cgrp->self); }

inline bool cgroup_is_threaded(const cgroup* cgrp) { return cgrp->dom_cgrp != cgrp; }
inline cgroup* cgroup_parent(const cgroup* cgrp)
{
    cgroup_subsys_state* p = cgrp->self.parent;
    return p ? p->cgroup : nullptr;
}
inline bool cgroup_is_descendant(const cgroup* cgrp, const cgroup* ancestor)
{
    return cgrp->root == ancestor->root && cgrp->level >= ancestor->level &&
           cgrp->ancestor_ids[ancestor->level] == ancestor->id;
}

// Start-up: the early step (the unified root, the first task's membership, the controllers
// that start early) and the main one (the unified hierarchy, the other controllers, every
// control file, the file-system type). Boot options "cgroup_disable=", "cgroup_no_v1=" and
// "cgroup_debug".
void cgroup_boot_early();
void cgroup_boot_init();
int cgroup_disable_option(char* str);
int cgroup_no_v1_option(char* str);
int cgroup_debug_option(char* str);

// Process life: the hooks fork, exit, release and the free of a task record call.
void cgroup_fork(task_struct* child);
[[nodiscard]] int cgroup_can_fork(task_struct* child);
void cgroup_cancel_fork(task_struct* child);
void cgroup_post_fork(task_struct* child);
void cgroup_exit(task_struct* tsk);
// Moves `tsk` (the thread alone) into the groups `from` is in on every first-version
// hierarchy; 0 or the first error.
[[nodiscard]] int cgroup_attach_task_all(task_struct* from, task_struct* tsk);
void cgroup_release(task_struct* tsk);
void cgroup_free(task_struct* tsk);
// Held for reading by fork, exec and thread exit; migrations hold it for writing.
void cgroup_threadgroup_change_begin(task_struct* tsk);
void cgroup_threadgroup_change_end(task_struct* tsk);

// The freezer, as signal delivery meets it: whether the task is counted frozen, and its
// entry into and leave from the freeze trap.
bool cgroup_task_frozen(const task_struct* task);
void cgroup_enter_frozen();
void cgroup_leave_frozen(bool always_leave);

// Statistics: CPU time the scheduler reports for a task's non-root unified group.
void cgroup_rstat_updated(cgroup* cgrp, int cpu);
void cgroup_account_cputime(cgroup* cgrp, u64 delta_exec);
void cgroup_account_cputime_field(cgroup* cgrp, int index, u64 delta_exec);

// The path of a group, relative to the root of the caller's cgroup namespace.
int cgroup_path(cgroup* cgrp, char* buf, size_t buflen);
// The /proc/PID/cgroup show function.
struct pid;
struct pid_namespace;
int proc_cgroup_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* tsk);

}  // namespace varnu
