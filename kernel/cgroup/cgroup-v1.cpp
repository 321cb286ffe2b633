// The first-version hierarchies: the "cgroup" file system, whose mounts take controllers over
// from the unified hierarchy (or only carry a name), its core files with sorted pid lists,
// the release notification through a user-space agent, /proc/cgroups and
// cgroup_attach_task_all.
#include "cgroup-internal.h"

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_context.h>
#include <varnu/fs_parser.h>
#include <varnu/init.h>
#include <varnu/jiffies.h>
#include <varnu/kernfs.h>
#include <varnu/kstrtox.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/proc_fs.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sort.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/timer.h>
#include <varnu/umh.h>
#include <varnu/user_namespace.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

// Every root's release_agent_path.
DEFINE_SPINLOCK(release_agent_path_lock);
// Runs the delayed destruction of pid lists. It is a queue of its own so that
// cgroup1_pidlist_destroy_all can flush it and wait for nothing but that work.
workqueue* cgroup_pidlist_destroy_wq;

// A pid list lives this long after its last reader stopped.
constexpr unsigned long CGROUP_PIDLIST_DESTROY_DELAY = HZ;

// Stored as private_value in cgroup1_base_files and cast back in cgroup_pidlist_start, which is
// how one set of seq callbacks serves both files.
enum cgroup_filetype { CGROUP_FILE_PROCS, CGROUP_FILE_TASKS };

// One sorted pid array of a group, for one reader namespace and one file.
struct cgroup_pidlist {
    cgroup_filetype type;
    // Pid numbers differ between namespaces, so readers in different ones cannot share an array.
    // The reference is dropped by the destroy work.
    pid_namespace* key;  // held
    // Sorted ascending, which the binary search in cgroup_pidlist_start depends on. Replaced and
    // read under the owner's pidlist_mutex.
    int* list;
    int length;
    list_head links;     // in owner->pidlists
    // A plain pointer with no reference taken on the group: cgroup1_pidlist_destroy_all has to
    // empty the group's lists before the group is freed.
    cgroup* owner;
    // Armed again at the end of every read pass, so the list goes away once no reader has stopped
    // for CGROUP_PIDLIST_DESTROY_DELAY.
    delayed_work_item destroy_dwork;
};

// Bit n of the mask stands for the controller with id n. This bars a controller from first-version
// mounts only; cgroup_ssid_enabled is the separate, general switch.
bool cgroup1_ssid_disabled(int ssid) { return cgroup_no_v1_mask & (1u << ssid); }

cgroup* of_cgroup(kernfs_open_file* of)
{
    // The open file's node is a control file; its parent is the group's directory, whose priv
    // points to the group.
    kernfs_node* kn = of->kn->parent;
    return static_cast<cgroup*>(kn->priv);
}

// ---- pid lists ----

void cgroup_pidlist_destroy_work_fn(work_item* work)
{
    delayed_work_item* dwork = to_delayed_work(work);
    auto* l = container_of(dwork, &cgroup_pidlist::destroy_dwork);
    cgroup_pidlist* tofree = nullptr;
    // Readers hold this mutex from start to stop, so the list cannot be freed in the middle of a
    // pass.
    mutex_lock(&l->owner->pidlist_mutex);
    // Queued again meanwhile (a reader came back): the later run decides.
    if (!delayed_work_pending(dwork)) {
        list_unlink(&l->links);
        kvfree(l->list);
        put_pid_ns(l->key);
        // Freeing the struct waits until after the unlock, because the mutex is reached through
        // l->owner. If the work was queued again, tofree stays null and kfree does nothing.
        tofree = l;
    }
    mutex_unlock(&l->owner->pidlist_mutex);
    kfree(tofree);
}

int cmppid(const void* a, const void* b)
{
    // The values are compared rather than subtracted, since a difference of two ints can overflow.
    // The result is -1, 0 or 1.
    int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
    return x < y ? -1 : x > y;
}

// Drops repeats in place and returns the new length; equal values must be adjacent, so the array
// is sorted first. For {3, 3, 5, 9, 9} the 5 goes to slot 1 and the 9 to slot 2, and 3 is
// returned. The write slot never passes the read slot, so the comparison with list[src - 1] still
// sees the original value.
int pidlist_uniq(int* list, int length)
{
    if (length <= 1)
        return length;
    int dest = 1;
    for (int src = 1; src < length; src++)
        if (list[src] != list[src - 1])
            list[dest++] = list[src];
    return dest;
}

// Looks up the list for the calling task's pid namespace and the given file, or null. The caller
// holds cgrp->pidlist_mutex.
cgroup_pidlist* cgroup_pidlist_find(cgroup* cgrp, cgroup_filetype type)
{
    pid_namespace* ns = task_active_pid_ns(current);
    for (cgroup_pidlist* l : list_entries(&cgrp->pidlists, &cgroup_pidlist::links))
        if (l->key == ns && l->type == type)
            return l;
    return nullptr;
}

cgroup_pidlist* cgroup_pidlist_find_create(cgroup* cgrp, cgroup_filetype type)
{
    if (cgroup_pidlist* l = cgroup_pidlist_find(cgrp, type))
        return l;
    // Zeroed memory matters here: list starts out null, so the first kvfree in pidlist_array_load
    // has nothing to free.
    auto* l = static_cast<cgroup_pidlist*>(kzalloc(sizeof(cgroup_pidlist), GFP_KERNEL));
    if (!l)
        return nullptr;
    INIT_DELAYED_WORK(&l->destroy_dwork, cgroup_pidlist_destroy_work_fn);
    l->type = type;
    // The list keeps the namespace alive for as long as it can be found by this key; the matching
    // put is in cgroup_pidlist_destroy_work_fn.
    l->key = get_pid_ns(task_active_pid_ns(current));
    l->owner = cgrp;
    list_push_front(&l->links, &cgrp->pidlists);
    return l;
}

// The group's tasks as a sorted array (each process once for "cgroup.procs").
int pidlist_array_load(cgroup* cgrp, cgroup_filetype type, cgroup_pidlist** lp)
{
    // Only an estimate, as tasks may join or leave between this count and the walk below. The
    // array is sized by it and the walk is bounded by it.
    int length = cgroup_task_count(cgrp);
    // With four-byte ints this limit keeps the byte size at 0xfffffffc or less, so the
    // multiplication fits even a 32-bit size_t.
    if (length > 0x3fffffff)
        return -ENOMEM;
    // An empty group still gets room for one entry, so a null result means failure and not a size
    // of zero.
    auto* array = static_cast<int*>(kvmalloc(sizeof(int) * size_t(length ? length : 1), GFP_KERNEL));
    if (!array)
        return -ENOMEM;
    int n = 0;
    css_task_iter it;
    css_task_iter_start(&cgrp->self, 0, &it);
    while (task_struct* tsk = css_task_iter_next(&it)) {
        // Tasks that joined after the count do not fit and are left out of this snapshot.
        if (n == length)
            break;
        // The ids are those seen from the reader's namespace; a task without a positive id there
        // is skipped. For "cgroup.procs" each thread yields its process id, so a process with
        // three threads in the group appears three times until pidlist_uniq runs.
        int pid = type == CGROUP_FILE_PROCS ? task_tgid_vnr(tsk) : task_pid_vnr(tsk);
        if (pid > 0)
            array[n++] = pid;
    }
    css_task_iter_end(&it);
    sort(array, size_t(n), sizeof(int), cmppid, nullptr);
    if (type == CGROUP_FILE_PROCS)
        n = pidlist_uniq(array, n);
    // Looked up after the walk, so that a failed allocation of the array leaves an existing list
    // as it was.
    cgroup_pidlist* l = cgroup_pidlist_find_create(cgrp, type);
    if (!l) {
        kvfree(array);
        return -ENOMEM;
    }
    // Another reader of the same file and namespace may have loaded this list earlier. Swapping
    // the array is possible because the caller holds pidlist_mutex and no pass is under way.
    kvfree(l->list);
    l->list = array;
    l->length = n;
    *lp = l;
    return 0;
}

// The position is the last pid shown plus one, not an index: a list reloaded between two
// reads goes on after the pid it stopped at.
void* cgroup_pidlist_start(seq_file* s, s64* pos)
{
    auto* of = static_cast<kernfs_open_file*>(s->private_);
    cgroup* cgrp = of_cgroup(of);
    auto type = cgroup_filetype(seq_cft(s)->private_value);
    // Stays locked on every return from here, errors and end of list included; cgroup_pidlist_stop
    // releases it.
    mutex_lock(&cgrp->pidlist_mutex);
    // A later start looks the list up again: it may have been destroyed in between.
    if (of->priv)
        of->priv = cgroup_pidlist_find(cgrp, type);
    // The first start of an open file loads a fresh array even if another reader has left one;
    // later starts reload only when the list is gone. That keeps one reader's passes on a stable
    // snapshot where possible.
    if (!of->priv) {
        cgroup_pidlist* l;
        int ret = pidlist_array_load(cgrp, type, &l);
        if (ret)
            return ERR_PTR<void>(ret);
        of->priv = l;
    }
    auto* l = static_cast<cgroup_pidlist*>(of->priv);
    int index = 0;
    // Finds the first pid not below the position; zero means the beginning. With {3, 5, 9},
    // position 5 hits the 5 directly. Position 6 moves index to 2 and then end to 2, giving 9.
    // Position 10 moves index to 3, which is the end.
    if (int pid = int(*pos)) {
        int end = l->length;
        while (index < end) {
            int mid = (index + end) / 2;
            if (l->list[mid] == pid) {
                index = mid;
                break;
            }
            if (l->list[mid] <= pid)
                index = mid + 1;
            else
                end = mid;
        }
    }
    if (index >= l->length)
        return nullptr;
    // The position is set to the pid actually found, so a restart before the next step shows the
    // same entry again.
    int* iter = l->list + index;
    *pos = *iter;
    return iter;
}

void cgroup_pidlist_stop(seq_file* s, void*)
{
    auto* of = static_cast<kernfs_open_file*>(s->private_);
    auto* l = static_cast<cgroup_pidlist*>(of->priv);
    // Pushes the destruction back to a full delay from now, replacing any earlier expiry. The list
    // is null here if loading it failed.
    if (l)
        (void)mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, CGROUP_PIDLIST_DESTROY_DELAY);
    mutex_unlock(&of_cgroup(of)->pidlist_mutex);
}

void* cgroup_pidlist_next(seq_file* s, void* v, s64* pos)
{
    auto* of = static_cast<kernfs_open_file*>(s->private_);
    auto* l = static_cast<cgroup_pidlist*>(of->priv);
    int* p = static_cast<int*>(v) + 1;
    // Past the last entry the position becomes that pid plus one: after 9 it is 10, so a new start
    // does not show 9 again, yet a higher pid in a reloaded list would still be found.
    if (p >= l->list + l->length) {
        (*pos)++;
        return nullptr;
    }
    *pos = *p;
    return p;
}

int cgroup_pidlist_show(seq_file* s, void* v)
{
    seq_printf(s, "%d\n", *static_cast<int*>(v));
    return 0;
}

// ---- the core files ----

ssize_t __cgroup1_procs_write(kernfs_open_file* of, char* buf, size_t nbytes, bool threadgroup)
{
    // Returns null when the group is no longer live, in which case nothing is locked that would
    // need the unlock below.
    cgroup* cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENODEV;
    ssize_t ret;
    // On success this must be paired with cgroup_procs_write_finish; on error there is no task and
    // the finish is skipped.
    task_struct* task = cgroup_procs_write_start(buf, threadgroup);
    if (IS_ERR(task)) {
        ret = PTR_ERR(task);
        // The code after this sits in its own block because C++ forbids a goto that jumps over
        // initialised variables in the same scope.
        goto out_unlock;
    }
    {
        // Only root, or the owner of the task, may move it.
        const cred* c = current_cred();
        // The task's credentials can be replaced at any time, so they are read inside the RCU
        // section and only the verdict is carried out of it. The writer's effective id is matched
        // against the task's real and saved ids.
        rcu_read_lock();
        const cred* tcred = __task_cred(task);
        bool allowed = uid_eq(c->euid, GLOBAL_ROOT_UID) || uid_eq(c->euid, tcred->uid) ||
                       uid_eq(c->euid, tcred->suid);
        rcu_read_unlock();
        ret = allowed ? cgroup_attach_task(cgrp, task, threadgroup) : -EACCES;
    }
    cgroup_procs_write_finish(task);
out_unlock:
    cgroup_kn_unlock(of->kn);
    return ret ? ret : ssize_t(nbytes);
}

// Writing to "cgroup.procs" moves the whole process.
ssize_t cgroup1_procs_write(kernfs_open_file* of, char* buf, size_t nbytes, s64)
{
    return __cgroup1_procs_write(of, buf, nbytes, true);
}

// Writing to "tasks" moves the single thread named.
ssize_t cgroup1_tasks_write(kernfs_open_file* of, char* buf, size_t nbytes, s64)
{
    return __cgroup1_procs_write(of, buf, nbytes, false);
}

ssize_t cgroup_release_agent_write(kernfs_open_file* of, char* buf, size_t nbytes, s64)
{
    // The opener's namespace counts, not only the writer's.
    if (of->file->f_cred->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
        return -EPERM;
    cgroup* cgrp = cgroup_kn_lock_live(of->kn, false);
    if (!cgrp)
        return -ENODEV;
    // The path is changed and copied under this lock, so that cgroup1_release_agent never runs a
    // half-written name. strim first drops surrounding blanks, such as the newline that echo adds.
    spin_lock(&release_agent_path_lock);
    (void)strscpy(cgrp->root->release_agent_path, strim(buf), sizeof(cgrp->root->release_agent_path));
    spin_unlock(&release_agent_path_lock);
    cgroup_kn_unlock(of->kn);
    // The full count is reported although blanks were trimmed, or the writer would take it for a
    // short write and send the rest.
    return ssize_t(nbytes);
}

int cgroup_release_agent_show(seq_file* seq, void*)
{
    cgroup* cgrp = seq_css(seq)->cgroup;
    spin_lock(&release_agent_path_lock);
    seq_puts(seq, cgrp->root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    seq_putc(seq, '\n');
    return 0;
}

int cgroup_sane_behavior_show(seq_file* seq, void*)
{
    seq_puts(seq, "0\n");
    return 0;
}

// The flag is consulted by cgroup1_check_for_release.
u64 cgroup_read_notify_on_release(cgroup_subsys_state* css, cftype*)
{
    return test_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
}

// Changes the flag and nothing else: setting it on a group that is already empty queues no agent
// until the next cgroup1_check_for_release.
int cgroup_write_notify_on_release(cgroup_subsys_state* css, cftype*, u64 val)
{
    if (val)
        set_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    else
        clear_bit(CGRP_NOTIFY_ON_RELEASE, &css->cgroup->flags);
    return 0;
}

// The same bit that the "clone_children" mount option sets on the root group.
u64 cgroup_clone_children_read(cgroup_subsys_state* css, cftype*)
{
    return test_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
}

int cgroup_clone_children_write(cgroup_subsys_state* css, cftype*, u64 val)
{
    if (val)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    else
        clear_bit(CGRP_CPUSET_CLONE_CHILDREN, &css->cgroup->flags);
    return 0;
}

// ---- options ----

enum cgroup1_param { OPT_ALL, OPT_CLONE_CHILDREN, OPT_CPUSET_V2_MODE, OPT_NAME, OPT_NONE, OPT_NOPREFIX,
                     OPT_RELEASE_AGENT, OPT_XATTR };

// fs_parse returns the second member of the matching entry, which the switch in
// cgroup1_parse_param handles. Controller names are not listed, since they depend on what is built
// in; they come back as not found and are looked up there.
const fs_parameter_spec cgroup1_param_specs[] = {
    {"all", OPT_ALL, PARAM_FLAG, 0},
    {"clone_children", OPT_CLONE_CHILDREN, PARAM_FLAG, 0},
    {"cpuset_v2_mode", OPT_CPUSET_V2_MODE, PARAM_FLAG, 0},
    {"name", OPT_NAME, PARAM_STRING, 0},
    {"none", OPT_NONE, PARAM_FLAG, 0},
    {"noprefix", OPT_NOPREFIX, PARAM_FLAG, 0},
    {"release_agent", OPT_RELEASE_AGENT, PARAM_STRING, 0},
    {"xattr", OPT_XATTR, PARAM_FLAG, 0},
    {},
};

const fs_param_description cgroup1_fs_parameters = {
    .name = "cgroup1",
    .entries = cgroup1_param_specs,
    .enums = nullptr,
};

int cgroup1_parse_param(fs_context* fc, mount_param* param)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    param_parse_result result;
    int opt = fs_parse(fc, &cgroup1_fs_parameters, param, &result);
    // Not in the table: either the mount source or a controller's name.
    if (opt == -PARAM_NOT_MINE) {
        if (!strcmp(param->key, "source")) {
            if (param->type != MPARAM_STRING) {
                logfc(fc, "e Non-string source");
                return -EINVAL;
            }
            if (fc->source) {
                logfc(fc, "e Multiple sources not supported");
                return -EINVAL;
            }
            fc->source = param->string;
            // The context now owns the string. Clearing the pointer keeps the parameter's own
            // cleanup from freeing it as well; the same is done for release_agent and name.
            param->string = nullptr;
            return 0;
        }
        for_each_subsys(ss, ssid) {
            if (strcmp(param->key, ss->legacy_name))
                continue;
            // Names add up over several options: controllers with ids 1 and 4 give the mask 0x12.
            ctx->subsys_mask |= u16(1u << ssid);
            return 0;
        }
        logfc(fc, "e cgroup1: Unknown subsys name '%s'", param->key);
        return -EINVAL;
    }
    if (opt < 0)
        return opt;
    switch (opt) {
    case OPT_NONE:
        ctx->none = true;
        break;
    case OPT_ALL:
        ctx->all_ss = true;
        break;
    case OPT_NOPREFIX:
        ctx->flags |= CGRP_ROOT_NOPREFIX;
        break;
    case OPT_CLONE_CHILDREN:
        ctx->cpuset_clone_children = true;
        break;
    case OPT_CPUSET_V2_MODE:
        ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE;
        break;
    case OPT_XATTR:
        ctx->flags |= CGRP_ROOT_XATTR;
        break;
    case OPT_RELEASE_AGENT:
        if (ctx->release_agent) {
            logfc(fc, "e cgroup1: release_agent respecified");
            return -EINVAL;
        }
        // The agent runs with full privileges: only the initial namespace's administrator
        // names it.
        if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN)) {
            logfc(fc, "e cgroup1: Setting release_agent not allowed");
            return -EINVAL;
        }
        ctx->release_agent = param->string;
        param->string = nullptr;
        break;
    case OPT_NAME: {
        // Named hierarchies are switched off as a whole, so the name is refused before it is
        // looked at.
        if (cgroup_no_v1_named)
            return -ENOENT;
        const char* name = param->string;
        if (!param->size) {
            logfc(fc, "e cgroup1: Empty name");
            return -EINVAL;
        }
        // One character is kept back for the terminating null.
        if (param->size > MAX_CGROUP_ROOT_NAMELEN - 1) {
            logfc(fc, "e cgroup1: Name too long");
            return -EINVAL;
        }
        // Restricted to letters, digits, dot, dash and underscore, which keeps separators such as
        // commas and blanks out of the name.
        for (u32 i = 0; i < param->size; i++) {
            char c = name[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '-' || c == '_';
            if (!ok) {
                logfc(fc, "e cgroup1: Invalid name");
                return -EINVAL;
            }
        }
        if (ctx->name) {
            logfc(fc, "e cgroup1: name respecified");
            return -EINVAL;
        }
        ctx->name = param->string;
        param->string = nullptr;
        break;
    }
    }
    return 0;
}

// Turns the parsed options into a final controller mask and refuses contradictory sets. Both mount
// and remount call it with cgroup_mutex held, before they compare the mask with a root's.
int check_cgroupfs_options(fs_context* fc)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    u16 enabled = 0;
    for_each_subsys(ss, ssid) {
        if (cgroup_ssid_enabled(ssid) && !cgroup1_ssid_disabled(ssid))
            enabled |= u16(1u << ssid);
    }
    // Controllers that are disabled, or barred from first-version mounts, drop out here.
    ctx->subsys_mask &= enabled;
    // No controller, no "none" and no name: all of them.
    if (!ctx->subsys_mask && !ctx->none && !ctx->name)
        ctx->all_ss = true;
    if (ctx->all_ss) {
        // "all" together with a controller named explicitly is a conflict; only after this test is
        // the mask filled in.
        if (ctx->subsys_mask) {
            logfc(fc, "e cgroup1: subsys name conflicts with all");
            return -EINVAL;
        }
        ctx->subsys_mask = enabled;
    }
    // Reached for example by "none" without a name: such a hierarchy would have neither
    // controllers nor anything to find it by.
    if (!ctx->subsys_mask && !ctx->name) {
        logfc(fc, "e cgroup1: Need name or subsystem set");
        return -EINVAL;
    }
    if ((ctx->flags & CGRP_ROOT_NOPREFIX) && ctx->subsys_mask) {
        logfc(fc, "e cgroup1: noprefix used incorrectly");
        return -EINVAL;
    }
    if (ctx->subsys_mask && ctx->none) {
        logfc(fc, "e cgroup1: none used incorrectly");
        return -EINVAL;
    }
    return 0;
}

// The hierarchy a mount uses, found or made; cgroup_mutex held. 1: retry the mount.
int cgroup1_root_to_use(fs_context* fc)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    int ret = check_cgroupfs_options(fc);
    if (ret)
        return ret;
    // A controller whose old hierarchy is still dying cannot be bound yet.
    for_each_subsys(ss, ssid) {
        if (!(ctx->subsys_mask & (1u << ssid)) || ss->root == &cgrp_dfl_root)
            continue;
        // The reference is only a probe for a root that is still alive, and is given back at once.
        // Controllers on the unified hierarchy need no probe, as they can be taken from there
        // directly.
        if (!css_tryget_online(&ss->root->cgrp.self))
            return 1;
        cgroup_put(&ss->root->cgrp);
    }
    // Looks for an existing hierarchy to share. A given name must match; the controller set must
    // match exactly, so a request for 0x2 does not pick a root with 0x6. A name on its own selects
    // by name whatever the controllers are.
    for (cgroup_root* root : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        if (root == &cgrp_dfl_root)
            continue;
        bool name_match = false;
        if (ctx->name) {
            if (strcmp(ctx->name, root->name))
                continue;
            name_match = true;
        }
        if ((ctx->subsys_mask || ctx->none) && ctx->subsys_mask != root->subsys_mask) {
            if (!name_match)
                continue;
            // The name exists with a different set of controllers, and one name cannot stand for
            // two hierarchies.
            return -EBUSY;
        }
        if (root->flags ^ ctx->flags)
            pr_warn("new mount options do not match the existing superblock, will be ignored\n");
        ctx->root = root;
        return 0;
    }
    // A name alone may find a hierarchy but not create one; creation needs controllers or an
    // explicit "none".
    if (!ctx->subsys_mask && !ctx->none) {
        logfc(fc, "e cgroup1: No subsys list or none specified");
        return -EINVAL;
    }
    // Other cgroup namespaces can mount hierarchies that exist but cannot add new ones.
    if (ctx->ns != &init_cgroup_ns)
        return -EPERM;
    auto* root = static_cast<cgroup_root*>(kzalloc(sizeof(cgroup_root), GFP_KERNEL));
    if (!root)
        return -ENOMEM;
    ctx->root = root;
    init_cgroup_root(root);
    root->flags = ctx->flags;
    // No lock is taken for the path, as the new root is not yet visible to others. These fields
    // are filled in before cgroup_setup_root.
    if (ctx->release_agent)
        (void)strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
    if (ctx->name)
        (void)strscpy(root->name, ctx->name, sizeof(root->name));
    if (ctx->cpuset_clone_children)
        set_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags);
    ret = cgroup_setup_root(root, ctx->subsys_mask);
    if (ret) {
        idr_destroy(&root->cgroup_idr);
        kfree(root);
        // The root has been freed, so the context must not keep a pointer that its release could
        // follow.
        ctx->root = nullptr;
    }
    return ret;
}

int cgroup1_get_tree(fs_context* fc)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    if (!ns_capable(ctx->ns->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // Returns with cgroup_mutex held, which keeps the list of roots and the controller bindings
    // still until a root is chosen.
    cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
    int ret = cgroup1_root_to_use(fc);
    // This reference keeps the chosen root alive once the mutex is dropped for cgroup_do_get_tree.
    if (!ret && !css_tryget_online(&ctx->root->cgrp.self))
        ret = 1;  // the hierarchy is dying
    mutex_unlock(&cgroup_mutex);
    if (!ret)
        ret = cgroup_do_get_tree(fc);
    // The root may have begun to die while the mutex was not held. The tree just obtained is then
    // given up and the mount is tried again.
    if (!ret && (ctx->root->cgrp.self.flags & CSS_DYING)) {
        drop_locked_context_root(fc);
        ret = 1;
    }
    // A positive value is internal and means retry. The wait is done with no locks held, so the
    // dying hierarchy can finish, and the system call then starts from the beginning.
    if (ret > 0) {
        msleep(10);
        return system_call_restart();
    }
    return ret;
}

// Remount: may change the controllers and the release agent of a hierarchy, but not its flags or
// name. Checks come first, so a refused request leaves the root unchanged.
int cgroup1_reconfigure(fs_context* fc)
{
    cgroup_fs_context* ctx = cgroup_fc2context(fc);
    kernfs_root* kf_root = kernfs_root_of_super(fc->root->d_sb);
    cgroup_root* root = static_cast<cgroup*>(kf_root->kn->priv)->root;
    cgroup_lock_and_drain_offline(&cgrp_dfl_root.cgrp);
    int ret = check_cgroupfs_options(fc);
    if (ret)
        goto out_unlock;
    if (ctx->subsys_mask != root->subsys_mask || ctx->release_agent)
        pr_warn("option changes via remount are deprecated (pid=%d comm=%s)\n", current->tgid,
                current->comm);
    if (ctx->flags != root->flags || (ctx->name && strcmp(ctx->name, root->name))) {
        logfc(fc, "e option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags,
              ctx->name ? ctx->name : "", root->flags, root->name);
        ret = -EINVAL;
        goto out_unlock;
    }
    // Controllers can be moved only while the root has no child groups.
    if (!list_empty(&root->cgrp.self.children)) {
        ret = -EBUSY;
        goto out_unlock;
    }
    {
        // With the old mask 0x6 and the new mask 0xc, added is 0x8 and removed is 0x2.
        u16 added = u16(ctx->subsys_mask & ~root->subsys_mask);
        u16 removed = u16(root->subsys_mask & ~ctx->subsys_mask);
        // Adding goes first because it can fail and be reported before anything has been given
        // away. Removed controllers return to the unified hierarchy, where failure is not expected
        // and only warned about.
        ret = rebind_subsystems(root, added);
        if (ret)
            goto out_unlock;
        WARN_ON(rebind_subsystems(&cgrp_dfl_root, removed));
    }
    if (ctx->release_agent) {
        spin_lock(&release_agent_path_lock);
        (void)strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
        spin_unlock(&release_agent_path_lock);
    }
out_unlock:
    mutex_unlock(&cgroup_mutex);
    return ret;
}

// Option names escaped for the separators of the mount listing; values likewise without "=".
void seq_show_option(seq_file* m, const char* name, const char* value)
{
    // Starts with the separator because the options are appended to a listing already begun. An
    // equals sign is escaped in the name only, as the first bare one marks where the value starts.
    seq_putc(m, ',');
    seq_escape(m, name, ",= \t\n\\");
    if (value) {
        seq_putc(m, '=');
        seq_escape(m, value, ", \t\n\\");
    }
}

int cgroup1_show_options(seq_file* seq, kernfs_root* kf_root)
{
    cgroup_root* root = static_cast<cgroup*>(kf_root->kn->priv)->root;
    for_each_subsys(ss, ssid) {
        if (root->subsys_mask & (1u << ssid))
            seq_show_option(seq, ss->legacy_name, nullptr);
    }
    if (root->flags & CGRP_ROOT_NOPREFIX)
        seq_puts(seq, ",noprefix");
    if (root->flags & CGRP_ROOT_XATTR)
        seq_puts(seq, ",xattr");
    if (root->flags & CGRP_ROOT_CPUSET_V2_MODE)
        seq_puts(seq, ",cpuset_v2_mode");
    // Held while the path is printed, since a write to "release_agent" may change it at any
    // moment.
    spin_lock(&release_agent_path_lock);
    if (root->release_agent_path[0])
        seq_show_option(seq, "release_agent", root->release_agent_path);
    spin_unlock(&release_agent_path_lock);
    if (test_bit(CGRP_CPUSET_CLONE_CHILDREN, &root->cgrp.flags))
        seq_puts(seq, ",clone_children");
    if (root->name[0])
        seq_show_option(seq, "name", root->name);
    return 0;
}

int proc_cgroupstats_show(seq_file* m, void*)
{
    seq_puts(m, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
    // Keeps each controller's root from changing between reading its id and its group count.
    // Disabled controllers are listed too, with 0 in the last column.
    mutex_lock(&cgroup_mutex);
    for_each_subsys(ss, ssid) {
        seq_printf(m, "%s\t%d\t%d\t%d\n", ss->legacy_name, ss->root->hierarchy_id,
                   atomic_read(&ss->root->nr_cgrps), cgroup_ssid_enabled(ssid) ? 1 : 0);
    }
    mutex_unlock(&cgroup_mutex);
    return 0;
}

__init_text int cgroup1_proc_init()
{
    (void)proc_create_single("cgroups", 0, nullptr, proc_cgroupstats_show);
    return 0;
}
fs_initcall(cgroup1_proc_init);

}  // namespace

// Options are parsed one by one into the context first; build_tree then acts on them for a mount
// and apply_reconfigure for a remount.
const fs_context_ops cgroup1_fs_context_ops = {
    .release = cgroup_fs_context_free,
    .parse_one = cgroup1_parse_param,
    .build_tree = cgroup1_get_tree,
    .apply_reconfigure = cgroup1_reconfigure,
};

const kernfs_hierarchy_ops cgroup1_kf_syscall_ops = {
    .show_options = cgroup1_show_options,
    .mkdir = cgroup_mkdir,
    .rmdir = cgroup_rmdir,
    .rename = nullptr,
    .show_path = cgroup_show_path,
};

// "cgroup.procs" and "tasks" share their reading callbacks and differ in private_value and write
// handler. The empty entry ends the table.
cftype cgroup1_base_files[] = {
    {.name = "cgroup.procs",
     .private_value = CGROUP_FILE_PROCS,
     .seq_show = cgroup_pidlist_show,
     .write = cgroup1_procs_write,
     .seq_start = cgroup_pidlist_start,
     .seq_next = cgroup_pidlist_next,
     .seq_stop = cgroup_pidlist_stop},
    {.name = "cgroup.clone_children", .write_u64 = cgroup_clone_children_write, .read_u64 = cgroup_clone_children_read},
    {.name = "cgroup.sane_behavior", .flags = CFTYPE_ONLY_ON_ROOT, .seq_show = cgroup_sane_behavior_show},
    {.name = "tasks",
     .private_value = CGROUP_FILE_TASKS,
     .seq_show = cgroup_pidlist_show,
     .write = cgroup1_tasks_write,
     .seq_start = cgroup_pidlist_start,
     .seq_next = cgroup_pidlist_next,
     .seq_stop = cgroup_pidlist_stop},
    {.name = "notify_on_release",
     .write_u64 = cgroup_write_notify_on_release,
     .read_u64 = cgroup_read_notify_on_release},
    {.name = "release_agent",
     .flags = CFTYPE_ONLY_ON_ROOT,
     .seq_show = cgroup_release_agent_show,
     .write = cgroup_release_agent_write,
     .max_write_len = PATH_MAX - 1},
    {},
};

void cgroup1_boot_init()
{
    cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
    // Without the queue the pid lists could not be destroyed, so start-up does not go on.
    BUG_ON(!cgroup_pidlist_destroy_wq);
}

void cgroup1_check_for_release(cgroup* cgrp)
{
    if (cgroup_on_dfl(cgrp) || !test_bit(CGRP_NOTIFY_ON_RELEASE, &cgrp->flags) || cgroup_is_populated(cgrp) ||
        cgroup_is_dead(cgrp))
        return;
    // A child that is no longer online does not hold the parent back; one online child is enough
    // to do so.
    for (cgroup_subsys_state* child : list_entries(&cgrp->self.children, &cgroup_subsys_state::sibling))
        if (child->flags & CSS_ONLINE)
            return;
    // Handed to a work item because the agent's code takes cgroup_mutex and sleeps, which the
    // caller may not be able to do.
    queue_work(system_wq, &cgrp->release_agent_work);
}

void cgroup1_release_agent(work_item* work)
{
    cgroup* cgrp = container_of(work, &cgroup::release_agent_work);
    char* pathbuf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    char* agentbuf = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    mutex_lock(&cgroup_mutex);
    // Both buffers are allocated before the locks are taken; failure of either is handled together
    // with an empty path below.
    if (pathbuf && agentbuf) {
        spin_lock(&release_agent_path_lock);
        (void)strscpy(agentbuf, cgrp->root->release_agent_path, PATH_MAX);
        spin_unlock(&release_agent_path_lock);
    }
    // An empty path means that no agent is set. The buffers may be null here, which kfree accepts.
    if (!pathbuf || !agentbuf || !agentbuf[0]) {
        mutex_unlock(&cgroup_mutex);
        kfree(agentbuf);
        kfree(pathbuf);
        return;
    }
    spin_lock_irq(&css_set_lock);
    int len = cgroup_path_ns_locked(cgrp, pathbuf, PATH_MAX, &init_cgroup_ns);
    spin_unlock_irq(&css_set_lock);
    // Released before the agent starts, since an agent that removes the group needs this mutex
    // itself.
    mutex_unlock(&cgroup_mutex);
    // A path that failed or did not fit is not passed on, as a truncated one could name a
    // different group.
    if (len >= 0 && len < int(PATH_MAX)) {
        // The agent gets one argument, the group's path as seen from the initial cgroup namespace.
        // The call waits for the exec, not for the agent to finish.
        char* argv[] = {agentbuf, pathbuf, nullptr};
        char home[] = "HOME=/";
        char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
        char* envp[] = {home, path, nullptr};
        (void)call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
    }
    kfree(agentbuf);
    kfree(pathbuf);
}

void cgroup1_pidlist_destroy_all(cgroup* cgrp)
{
    // The work takes the same mutex before it unlinks a list, so the lists stay in place during
    // the loop.
    mutex_lock(&cgrp->pidlist_mutex);
    for (cgroup_pidlist* l : list_entries(&cgrp->pidlists, &cgroup_pidlist::links))
        (void)mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
    // Must come before the flush: the work being waited for needs this mutex, and holding it would
    // deadlock. The delay of 0 matters too, as a flush does not wait for timers still running.
    mutex_unlock(&cgrp->pidlist_mutex);
    if (cgroup_pidlist_destroy_wq)
        flush_workqueue(cgroup_pidlist_destroy_wq);
    BUG_ON(!list_empty(&cgrp->pidlists));
}

// Puts tsk into the same group as from in every first-version hierarchy; the unified one is
// skipped. Only that thread moves, not its process.
int cgroup_attach_task_all(task_struct* from, task_struct* tsk)
{
    int retval = 0;
    mutex_lock(&cgroup_mutex);
    // Taken after cgroup_mutex and held over the whole loop, so forks and exits do not interleave
    // with the moves.
    down_write(&cgroup_threadgroup_rwsem);
    for (cgroup_root* root : list_entries(&cgroup_roots, &cgroup_root::root_list)) {
        if (root == &cgrp_dfl_root)
            continue;
        spin_lock_irq(&css_set_lock);
        // The lookup needs css_set_lock, but the group found stays usable after it is dropped
        // because cgroup_mutex is still held.
        cgroup* from_cgrp = task_cgroup_from_root(from, root);
        spin_unlock_irq(&css_set_lock);
        retval = cgroup_attach_task(from_cgrp, tsk, false);
        // Stops at the first failure. Moves already made in earlier hierarchies are not undone.
        if (retval)
            break;
    }
    up_write(&cgroup_threadgroup_rwsem);
    mutex_unlock(&cgroup_mutex);
    return retval;
}

fs_type cgroup_fs_type = {
    .name = "cgroup",
    .init_fs_context = cgroup1_init_fs_context,
    .parameters = &cgroup1_fs_parameters,
    .kill_sb = cgroup_kill_sb,
};

}  // namespace varnu
