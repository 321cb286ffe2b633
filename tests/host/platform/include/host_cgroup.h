// The control groups as the host tests play them (tests/host/platform/cgroup_standins.cpp):
// a hierarchy the test builds group by group, tasks the test moves between groups, control
// files it opens by their shown name, and the hierarchy version it chooses. The kernel code
// sees only the interface of <varnu/cgroup.h>.
//
// A controller's root state is made at its first use, as the boot would make it, and lives
// as long as the program; every group a case makes it removes again.
#pragma once

#include <string>
#include <vector>

#include <varnu/cgroup.h>

namespace varnu {
struct kernfs_node;
struct kernfs_open_file;
struct seq_file;
}  // namespace varnu

namespace varnu::host {

// Whether the memory and the I/O controller run on the unified hierarchy (what
// cgroup_subsys_on_dfl answers); both off until a case switches them on.
extern bool memcg_on_dfl;
extern bool io_on_dfl;

cgroup_subsys_state* cgroup_root_css(cgroup_subsys* ss);

// A child group under `parent`, online; an error pointer when the controller refuses it.
cgroup_subsys_state* cgroup_mkdir(cgroup_subsys_state* parent);
// Takes the group offline and drops the hierarchy's reference: the state is released when
// the last other reference goes.
void cgroup_rmdir(cgroup_subsys_state* css);

// Moves tasks as one migration (the controller's attach check first; its error is returned
// and nothing moves); back to the root without a check.
int cgroup_attach_tasks(const std::vector<task_struct*>& tasks, cgroup_subsys_state* css);
void cgroup_detach_task(task_struct* task);

// The I/O controller on the unified hierarchy ("io" files, hierarchical limits) or on the
// first version ("blkio" files) for the scope's lifetime; io_on_dfl as it was afterwards.
struct io_hierarchy_scope {
    explicit io_hierarchy_scope(bool on_dfl);
    ~io_hierarchy_scope();
    io_hierarchy_scope(const io_hierarchy_scope&) = delete;
    io_hierarchy_scope& operator=(const io_hierarchy_scope&) = delete;

private:
    bool was_on_dfl;
};

// A control file of a group by the name the hierarchy shows ("io.max",
// "blkio.throttle.read_bps_device"); `cft` is none when the version has no such file.
struct cgroup_file {
    cgroup_file(cgroup_subsys_state* css, const char* name);
    ~cgroup_file();
    cgroup_file(const cgroup_file&) = delete;
    cgroup_file& operator=(const cgroup_file&) = delete;

    // The write handler's result: the bytes taken, or an error number.
    ssize_t write(const char* text);
    // The show handler's text (retried with a larger buffer, as the record layer does).
    std::string read();

    cgroup_subsys_state* css;
    cftype* cft = nullptr;

private:
    kernfs_node* dir;
    kernfs_node* node;
    kernfs_open_file* of;
};

}  // namespace varnu::host
