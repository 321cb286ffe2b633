// The control groups' services for the host build, over a hierarchy the tests build (see
// host_cgroup.h). The core itself (kernel/cgroup/) runs in the tests of tests/host/cgroup; here
// a group is only its states and its parent, and the process hooks do nothing.
#include <host_cgroup.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <varnu/bpf_cgroup.h>
#include <varnu/err.h>
#include <varnu/idr.h>
#include <varnu/kernfs.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>

namespace varnu {

namespace {

// A group of the stand-in: only its states and its parent (through its own state) are used.
cgroup* new_group(cgroup* parent)
{
    auto* cgrp = static_cast<cgroup*>(calloc(1, sizeof(cgroup) + 2 * sizeof(int)));
    cgrp->self.cgroup = cgrp;
    cgrp->self.parent = parent ? &parent->self : nullptr;
    return cgrp;
}

cgroup_subsys_state* roots[CGROUP_SUBSYS_COUNT];
cgroup* const root_cgroup = new_group(nullptr);
std::map<task_struct*, cgroup_subsys_state*> task_states;

struct added_files {
    cgroup_subsys* ss;
    cftype* cfts;
    bool dfl;
};
std::vector<added_files> files;

void init_css(cgroup_subsys_state* css, cgroup_subsys* ss, cgroup* cgrp, cgroup_subsys_state* parent)
{
    refcount_set(&css->refcnt, 1);
    css->flags = parent ? 0 : CSS_NO_REF;
    css->ss = ss;
    css->cgroup = cgrp;
    css->parent = parent;
    list_init(&css->sibling);
    list_init(&css->children);
    cgrp->subsys[ss->id] = css;
}

void bring_online(cgroup_subsys_state* css)
{
    if (css->ss->css_online)
        (void)css->ss->css_online(css);
    css->flags |= CSS_ONLINE;
}

int next_id = 2;

}  // namespace

void css_release(cgroup_subsys_state* css)
{
    cgroup_subsys* ss = css->ss;
    cgroup_subsys_state* parent = css->parent;
    cgroup* cgrp = css->cgroup;
    list_unlink_init(&css->sibling);
    (void)idr_remove(&ss->css_idr, unsigned(css->id));
    if (ss->css_released)
        ss->css_released(css);
    ss->css_free(css);
    free(cgrp);
    if (parent)
        css_put(parent);
}

cgroup_subsys_state* cgroup_effective_css(cgroup* cgrp, cgroup_subsys* ss)
{
    for (; cgrp; cgrp = cgroup_parent(cgrp))
        if (cgroup_subsys_state* css = cgrp->subsys[ss->id]) {
            css_get(css);
            return css;
        }
    return nullptr;
}

// The nearest online state of the controller from the group up, else the controller's root.
cgroup_subsys_state* cgroup_get_e_css(cgroup* cgrp, cgroup_subsys* ss)
{
    for (; cgrp; cgrp = cgroup_parent(cgrp)) {
        cgroup_subsys_state* css = cgrp->subsys[ss->id];
        if (css && css_tryget_online(css))
            return css;
    }
    cgroup_subsys_state* css = roots[ss->id];
    if (css)
        css_get(css);
    return css;
}

cgroup_subsys_state* task_css(task_struct* task, int subsys_id)
{
    auto it = task_states.find(task);
    if (it != task_states.end() && it->second->ss->id == subsys_id)
        return it->second;
    return roots[subsys_id];
}

// Every task is in the stand-in's root on the unified hierarchy, whose statistics are the
// processor's own: nothing is charged to a group.
cgroup* task_dfl_cgroup(task_struct*) { return root_cgroup; }
void cgroup_account_cputime(cgroup*, u64) {}
void cgroup_account_cputime_field(cgroup*, int, u64) {}

cgroup_subsys_state* css_next_child(cgroup_subsys_state* pos, cgroup_subsys_state* parent)
{
    list_head* next = pos ? READ_ONCE(pos->sibling.next) : READ_ONCE(parent->children.next);
    return next == &parent->children ? nullptr : list_entry(next, &cgroup_subsys_state::sibling);
}

// Every task stays where the stand-in puts it: the process hooks have nothing to do.
void cgroup_fork(task_struct* child)
{
    child->cgroups = nullptr;
    list_init(&child->cg_list);
}
int cgroup_can_fork(task_struct* child) { return 0; }
void cgroup_cancel_fork(task_struct* child) {}
void cgroup_post_fork(task_struct* child) {}
void cgroup_exit(task_struct* tsk) {}
void cgroup_release(task_struct* tsk) { task_states.erase(tsk); }
void cgroup_free(task_struct* tsk) {}
bool cgroup_task_frozen(const task_struct* task) { return false; }
void cgroup_enter_frozen() {}
void cgroup_leave_frozen(bool always_leave) {}
void cgroup_threadgroup_change_begin(task_struct* tsk) {}
void cgroup_threadgroup_change_end(task_struct* tsk) {}
int cgroup_disable_option(char* str) { return 1; }
int cgroup_no_v1_option(char* str) { return 1; }
int cgroup_debug_option(char* str) { return 1; }
int proc_cgroup_show(seq_file* m, pid_namespace* ns, struct pid* pid, task_struct* tsk)
{
    seq_puts(m, "0::/\n");
    return 0;
}

cftype* of_cft(kernfs_open_file* of) { return static_cast<cftype*>(of->kn->priv); }

// The stand-in's groups have no directories: no dentry names one.
cgroup_subsys_state* css_tryget_online_from_dir(dentry* dir, cgroup_subsys* ss)
{
    return ERR_PTR<cgroup_subsys_state>(-EBADF);
}

cgroup* cgroup_get_from_fd(int fd) { return ERR_PTR<cgroup>(-EBADF); }
cgroup* cgroup_get_from_path(const char* path) { return ERR_PTR<cgroup>(-ENOENT); }

// Sockets made over the stand-in remember no group: their programs' hooks pass them.
void cgroup_sk_alloc(u64* skcd) {}
void cgroup_sk_clone(u64* skcd) {}
void cgroup_sk_free(u64* skcd) {}

DEFINE_MUTEX(cgroup_mutex);

cgroup_subsys_state* of_css(kernfs_open_file* of) { return static_cast<cgroup_subsys_state*>(of->kn->parent->priv); }

namespace {

int add_cftypes(cgroup_subsys* ss, cftype* cfts, bool dfl)
{
    for (cftype* cft = cfts; cft->name; cft++)
        cft->ss = ss;
    files.push_back({ss, cfts, dfl});
    return 0;
}

}  // namespace

int cgroup_add_dfl_cftypes(cgroup_subsys* ss, cftype* cfts) { return add_cftypes(ss, cfts, true); }

int cgroup_add_legacy_cftypes(cgroup_subsys* ss, cftype* cfts) { return add_cftypes(ss, cfts, false); }

void cgroup_rm_cftypes(cftype* cfts)
{
    std::erase_if(files, [&](const added_files& f) { return f.cfts == cfts; });
}

// A migration's task set: the tasks and the one state they move to.
struct cgroup_taskset {
    std::vector<task_struct*> tasks;
    cgroup_subsys_state* dst;
    size_t next;
};

task_struct* cgroup_taskset_first(cgroup_taskset* tset, cgroup_subsys_state** dst_css)
{
    tset->next = 0;
    return cgroup_taskset_next(tset, dst_css);
}

task_struct* cgroup_taskset_next(cgroup_taskset* tset, cgroup_subsys_state** dst_css)
{
    if (tset->next >= tset->tasks.size())
        return nullptr;
    *dst_css = tset->dst;
    return tset->tasks[tset->next++];
}

// A group's path is not kept: every group shows as the root.
int cgroup_path(cgroup* cgrp, char* buf, size_t buflen)
{
    if (buflen < 2)
        return -ENAMETOOLONG;
    buf[0] = '/';
    buf[1] = '\0';
    return 1;
}

// Nobody polls the stand-in's files.
void cgroup_file_notify(cgroup_file* cfile) {}

// The core's task iterator (kernel/cgroup/cgroup-internal.h), known here only by its address.
struct css_task_iter;
void css_task_iter_start(cgroup_subsys_state* css, unsigned flags, css_task_iter* it);
task_struct* css_task_iter_next(css_task_iter* it);
void css_task_iter_end(css_task_iter* it);

namespace {
std::map<css_task_iter*, std::vector<task_struct*>> task_walks;
}  // namespace

// The tasks the stand-in placed in exactly this state, in no particular order.
void css_task_iter_start(cgroup_subsys_state* css, unsigned flags, css_task_iter* it)
{
    std::vector<task_struct*> found;
    for (auto& [task, state] : task_states)
        if (state == css)
            found.push_back(task);
    task_walks[it] = found;
}

task_struct* css_task_iter_next(css_task_iter* it)
{
    std::vector<task_struct*>& left = task_walks[it];
    if (left.empty())
        return nullptr;
    task_struct* t = left.front();
    left.erase(left.begin());
    return t;
}

void css_task_iter_end(css_task_iter* it) { task_walks.erase(it); }

bool cgroup_subsys_on_dfl(const cgroup_subsys* ss)
{
    return ss == &memory_cgrp_subsys ? host::memcg_on_dfl : host::io_on_dfl;
}

namespace host {

bool memcg_on_dfl;
bool io_on_dfl;

cgroup_subsys_state* cgroup_root_css(cgroup_subsys* ss)
{
    if (!roots[ss->id]) {
        cgroup_subsys_state* css = ss->css_alloc(nullptr);
        if (IS_ERR_OR_NULL(css))
            return css;
        init_css(css, ss, root_cgroup, nullptr);
        // The ids are the core's: css_from_id finds a state by them.
        idr_init(&ss->css_idr);
        css->id = idr_alloc(&ss->css_idr, css, 1, 2, GFP_KERNEL);
        bring_online(css);
        roots[ss->id] = css;
        // The controller's own files, as the core adds them when it sets the controller up.
        if (ss->dfl_cftypes)
            (void)add_cftypes(ss, ss->dfl_cftypes, true);
        if (ss->legacy_cftypes)
            (void)add_cftypes(ss, ss->legacy_cftypes, false);
    }
    return roots[ss->id];
}

cgroup_subsys_state* cgroup_mkdir(cgroup_subsys_state* parent)
{
    cgroup_subsys* ss = parent->ss;
    cgroup_subsys_state* css = ss->css_alloc(parent);
    if (IS_ERR(css))
        return css;
    cgroup* cgrp = new_group(parent->cgroup);
    init_css(css, ss, cgrp, parent);
    css->id = idr_alloc(&ss->css_idr, css, next_id++, 0, GFP_KERNEL);
    css_get(parent);
    list_push_back(&css->sibling, &parent->children);
    bring_online(css);
    return css;
}

void cgroup_rmdir(cgroup_subsys_state* css)
{
    css->flags &= ~CSS_ONLINE;
    if (css->ss->css_offline)
        css->ss->css_offline(css);
    css_put(css);
}

int cgroup_attach_tasks(const std::vector<task_struct*>& tasks, cgroup_subsys_state* css)
{
    cgroup_taskset tset{tasks, css, 0};
    if (css->ss->can_attach)
        if (int err = css->ss->can_attach(&tset))
            return err;
    for (task_struct* t : tasks)
        task_states[t] = css;
    return 0;
}

void cgroup_detach_task(task_struct* task) { task_states.erase(task); }

io_hierarchy_scope::io_hierarchy_scope(bool on_dfl) : was_on_dfl(io_on_dfl) { io_on_dfl = on_dfl; }
io_hierarchy_scope::~io_hierarchy_scope() { io_on_dfl = was_on_dfl; }

cgroup_file::cgroup_file(cgroup_subsys_state* c, const char* name) : css(c)
{
    for (const added_files& f : files) {
        const bool dfl = cgroup_subsys_on_dfl(f.ss);
        if (f.dfl != dfl)
            continue;
        std::string prefix = std::string(!dfl && f.ss->legacy_name ? f.ss->legacy_name : f.ss->name) + ".";
        for (cftype* each = f.cfts; each->name; each++)
            if ((each->flags & CFTYPE_NO_PREFIX ? std::string() : prefix) + each->name == name)
                cft = each;
    }
    // The nodes the core would make: the group's directory and the file in it.
    dir = static_cast<kernfs_node*>(std::calloc(1, sizeof(kernfs_node)));
    node = static_cast<kernfs_node*>(std::calloc(1, sizeof(kernfs_node)));
    of = static_cast<kernfs_open_file*>(std::calloc(1, sizeof(kernfs_open_file)));
    dir->priv = css;
    node->parent = dir;
    node->priv = cft;
    of->kn = node;
}

cgroup_file::~cgroup_file()
{
    std::free(of);
    std::free(node);
    std::free(dir);
}

ssize_t cgroup_file::write(const char* text)
{
    std::string buf = text;
    if (cft->write)
        return cft->write(of, buf.data(), buf.size(), 0);
    char* end;
    errno = 0;
    u64 v = std::strtoull(buf.c_str(), &end, 0);
    if (end == buf.c_str() || (*end && *end != '\n') || errno)
        return -EINVAL;
    int err = cft->write_u64(css, cft, v);
    return err ? err : ssize_t(buf.size());
}

std::string cgroup_file::read()
{
    for (size_t size = 4096;; size *= 2) {
        std::vector<char> buf(size);
        seq_file sf{};
        sf.buf = buf.data();
        sf.size = size;
        sf.private_ = of;
        of->seq_file = &sf;
        cft->seq_show(&sf, nullptr);
        if (!seq_has_overflowed(&sf))
            return std::string(buf.data(), sf.count);
    }
}

}  // namespace host

}  // namespace varnu
