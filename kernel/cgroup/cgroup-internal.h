// The control-group core's shared state between its files (kernel/cgroup/).
#pragma once

#include <varnu/cgroup.h>
#include <varnu/cgroup_namespace.h>
#include <varnu/fs_context.h>
#include <varnu/jump_label.h>
#include <varnu/kernfs.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/spinlock.h>

namespace varnu {

struct fs_context;
struct kernfs_hierarchy_ops;

// The structural lock: hierarchies, groups, states, masks, file registration.
extern mutex cgroup_mutex;
// Membership lists, the css_set table, task links and populated counts (interrupts off).
extern spinlock css_set_lock;
// Fork, exec and thread exit read it; migrations write it.
extern rw_semaphore cgroup_threadgroup_rwsem;

// The controllers by id; an entry is empty for a controller this system does not build.
extern cgroup_subsys* const cgroup_subsys_table[CGROUP_SUBSYS_COUNT];
extern const char* const cgroup_subsys_name[CGROUP_SUBSYS_COUNT];
// The controllers' switches by id: enabled (off only through "cgroup_disable=") and bound to
// the unified hierarchy (on exactly while it is).
extern static_key* const cgroup_subsys_enabled_key[CGROUP_SUBSYS_COUNT];
extern static_key* const cgroup_subsys_on_dfl_key[CGROUP_SUBSYS_COUNT];
// Sets or clears one of them; `op` names the operation in the warning given before start-up
// allows switching.
void cgroup_subsys_key_set(static_key* key, bool on, const char* op);

inline bool cgroup_ssid_enabled(int ssid)
{
    return cgroup_subsys_table[ssid] && static_key_enabled(cgroup_subsys_enabled_key[ssid]);
}

#define for_each_subsys(ss, ssid)                                                  \
    for (int ssid = 0; ssid < CGROUP_SUBSYS_COUNT; ssid++)                        \
        if (cgroup_subsys* ss = cgroup_subsys_table[ssid]; !ss) {                  \
        } else

extern u16 cgrp_dfl_inhibit_ss_mask;
extern u16 cgrp_dfl_implicit_ss_mask;
extern u16 cgrp_dfl_threaded_ss_mask;
extern u16 have_fork_callback, have_exit_callback, have_release_callback, have_canfork_callback;
extern bool cgrp_dfl_visible;
extern bool use_task_css_set_links;
extern bool cgroup_debug;
extern u16 cgroup_no_v1_mask;
extern bool cgroup_no_v1_named;
extern workqueue* cgroup_destroy_wq;
extern list_head cgroup_roots;
extern int cgroup_root_count;
extern int css_set_count;

// The link between a css_set and one group of it.
struct cgroup_cset_link {
    cgroup* cgrp;
    css_set* cset;
    list_head cset_link;   // in cgrp->cset_links
    list_head cgrp_link;   // in cset->cgrp_links
};

struct cgroup_taskset {
    list_head src_csets;
    list_head dst_csets;
    int nr_tasks;
    int ssid;
    list_head* csets;      // the list iterated
    css_set* cur_cset;
    task_struct* cur_task;
};

struct cgroup_migration_context {
    list_head preloaded_src_csets;
    list_head preloaded_dst_csets;
    cgroup_taskset tset;
    u16 ss_mask;
};

void cgroup_migration_context_init(cgroup_migration_context* mgctx);

constexpr unsigned CSS_TASK_ITER_PROCS = 1;
constexpr unsigned CSS_TASK_ITER_THREADED = 2;
constexpr unsigned CSS_TASK_ITER_SKIPPED = 0x10000;

struct css_task_iter {
    cgroup_subsys* ss;
    unsigned flags;
    list_head* cset_pos;
    list_head* cset_head;
    list_head* tcset_pos;
    list_head* tcset_head;
    list_head* task_pos;
    list_head* tasks_head;
    list_head* mg_tasks_head;
    list_head* dying_tasks_head;
    list_head* cur_tasks_head;
    css_set* cur_cset;
    css_set* cur_dcset;
    task_struct* cur_task;
    list_head iters_node;
};

void css_task_iter_start(cgroup_subsys_state* css, unsigned flags, css_task_iter* it);
task_struct* css_task_iter_next(css_task_iter* it);
void css_task_iter_end(css_task_iter* it);

// css_sets.
constexpr unsigned CSS_SET_HASH_BITS = 7;
extern hlist_head css_set_table[1u << CSS_SET_HASH_BITS];
bool css_set_populated(const css_set* cset);
void cgroup_update_populated(cgroup* cgrp, bool populated);
void css_set_update_populated(css_set* cset, bool populated);
int allocate_cgrp_cset_links(int count, list_head* tmp_links);
void free_cgrp_cset_links(list_head* links_to_free);
void link_css_set(list_head* tmp_links, css_set* cset, cgroup* cgrp);
void cgroup_migrate_add_task(task_struct* task, cgroup_migration_context* mgctx);
int cgroup_migrate_execute(cgroup_migration_context* mgctx);
css_set* find_css_set(css_set* old_cset, cgroup* cgrp);
void get_css_set(css_set* cset);
void put_css_set(css_set* cset);
void put_css_set_locked(css_set* cset);
cgroup* cset_cgroup_from_root(css_set* cset, cgroup_root* root);
cgroup* task_cgroup_from_root(task_struct* task, cgroup_root* root);
int cgroup_task_count(cgroup* cgrp);
u32 css_set_hash_of(cgroup_subsys_state* const css[CGROUP_SUBSYS_COUNT]);
inline bool cgroup_is_populated(const cgroup* cgrp)
{
    return cgrp->nr_populated_csets + cgrp->nr_populated_domain_children +
           cgrp->nr_populated_threaded_children;
}

// Migration.
void cgroup_migrate_add_src(css_set* src_cset, cgroup* dst_cgrp, cgroup_migration_context* mgctx);
int cgroup_migrate_prepare_dst(cgroup_migration_context* mgctx);
void cgroup_migrate_finish(cgroup_migration_context* mgctx);
int cgroup_migrate(task_struct* leader, bool threadgroup, cgroup_migration_context* mgctx);
int cgroup_attach_task(cgroup* dst_cgrp, task_struct* leader, bool threadgroup);
task_struct* cgroup_procs_write_start(char* buf, bool threadgroup);
void cgroup_procs_write_finish(task_struct* task);
void cgroup_enable_task_cg_lists();

// Masks and threaded mode.
u16 cgroup_control(const cgroup* cgrp);
u16 cgroup_ss_mask(const cgroup* cgrp);
bool cgroup_on_dfl(const cgroup* cgrp);
bool cgroup_is_thread_root(const cgroup* cgrp);
bool cgroup_can_be_thread_root(const cgroup* cgrp);
bool cgroup_is_valid_domain(const cgroup* cgrp);
int cgroup_vet_subtree_control_enable(cgroup* cgrp, u16 enable);
void cgroup_save_control(cgroup* cgrp);
void cgroup_propagate_control(cgroup* cgrp);
int cgroup_apply_control(cgroup* cgrp);
void cgroup_finalize_control(cgroup* cgrp, int ret);
void cgroup_lock_and_drain_offline(cgroup* cgrp);
int rebind_subsystems(cgroup_root* dst_root, u16 ss_mask);
int cgroup_setup_root(cgroup_root* root, u16 ss_mask);
void init_cgroup_root(cgroup_root* root);

// Groups.
cgroup* cgroup_kn_lock_live(kernfs_node* kn, bool drain_offline);
void cgroup_kn_unlock(kernfs_node* kn);
int cgroup_mkdir(kernfs_node* parent_kn, const char* name, umode_t mode);
int cgroup_rmdir(kernfs_node* kn);
int cgroup_destroy_locked(cgroup* cgrp);
cgroup* cgroup_create(cgroup* parent);
void cgroup_get_live(cgroup* cgrp);
inline bool cgroup_tryget(cgroup* cgrp) { return css_tryget(&cgrp->self); }
inline bool cgroup_is_dead(const cgroup* cgrp) { return !(cgrp->self.flags & CSS_ONLINE); }
// Pre-order walk of the online descendants (the group included).
cgroup* cgroup_next_descendant_pre(cgroup* pos, cgroup* root);

// Control files.
extern cftype cgroup_base_files[];
extern cftype cgroup1_base_files[];

// Mount contexts of both file systems.
struct cgroup_fs_context {
    kernfs_mount_ctx kfc;
    cgroup_root* root;
    cgroup_namespace* ns;
    u32 flags;
    // The first version's options.
    bool cpuset_clone_children;
    bool none;
    bool all_ss;
    u16 subsys_mask;
    char* name;
    char* release_agent;
};
inline cgroup_fs_context* cgroup_fc2context(fs_context* fc)
{
    return static_cast<cgroup_fs_context*>(fc->fs_private);
}
int cgroup_do_get_tree(fs_context* fc);
void cgroup_fs_context_free(fs_context* fc);
int cgroup1_init_fs_context(fs_context* fc);
void cgroup_kill_sb(superblock* sb);
int cgroup_show_path(seq_file* sf, kernfs_node* kf_node, kernfs_root* kf_root);
extern const kernfs_hierarchy_ops cgroup_kf_syscall_ops;

// The first-version hierarchies.
extern const fs_context_ops cgroup1_fs_context_ops;
extern const kernfs_hierarchy_ops cgroup1_kf_syscall_ops;
extern fs_type cgroup_fs_type;
// Queues the group's release agent when it asks for it and has become empty.
void cgroup1_check_for_release(cgroup* cgrp);
// Start-up: the pid lists' workqueue.
void cgroup1_boot_init();
void cgroup1_release_agent(work_item* work);
// Destroys the group's pid lists at once (the group is being freed).
void cgroup1_pidlist_destroy_all(cgroup* cgrp);
// A first-version hierarchy whose root was released.
void cgroup_destroy_root(cgroup_root* root);
extern const kernfs_hierarchy_ops cgroup_kf_syscall_ops;
int css_populate_dir(cgroup_subsys_state* css);
void css_clear_dir(cgroup_subsys_state* css);
int cgroup_init_cftypes(cgroup_subsys* ss, cftype* cfts);
int cgroup_add_cftypes(cgroup_subsys* ss, cftype* cfts);
void cgroup_file_init_handle(cgroup_file* cfile);
int cgroup_register_fs_types();
void cgroup_fs_context_root_init(cgroup_root* root);
int cgroup_path_from_root(cgroup* cgrp, cgroup* base, char* buf, size_t buflen);

int cgroup_path_ns_locked(cgroup* cgrp, char* buf, size_t buflen, cgroup_namespace* ns);

// The freezer.
void cgroup_update_frozen(cgroup* cgrp);
void cgroup_freezer_migrate_task(task_struct* task, cgroup* src, cgroup* dst);
void cgroup_freeze(cgroup* cgrp, bool freeze);

// Statistics.
int cgroup_rstat_init(cgroup* cgrp);
void cgroup_rstat_exit(cgroup* cgrp);
void cgroup_rstat_flush(cgroup* cgrp);
void cgroup_base_stat_cputime_show(seq_file* seq);


}  // namespace varnu
