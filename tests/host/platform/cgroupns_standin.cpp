// The cgroup namespaces for the host build's stand-in of the control groups
// (cgroup_standins.cpp): only the initial namespace, which every task shares.
#include <varnu/cgroup_namespace.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu {

// Only the initial cgroup namespace: a new one is refused.
namespace {
ns_header* standin_cgroupns_get(task_struct* task)
{
    get_cgroup_ns(&init_cgroup_ns);
    return &init_cgroup_ns.ns;
}
void standin_cgroupns_put(ns_header* ns) { put_cgroup_ns(&init_cgroup_ns); }
int standin_cgroupns_install(nsproxy* set, ns_header* ns) { return 0; }
user_namespace* standin_cgroupns_owner(ns_header* ns) { return &init_user_ns; }
}  // namespace

const ns_file_operations cgroupns_operations = {
    .name = "cgroup",
    .real_ns_name = nullptr,
    .kind = int(CLONE_NEWCGROUP),
    .get = standin_cgroupns_get,
    .put = standin_cgroupns_put,
    .install = standin_cgroupns_install,
    .owner = standin_cgroupns_owner,
    .parent = nullptr,
};
cgroup_namespace init_cgroup_ns = {
    .count = REFCOUNT_INIT(2),
    .ns = {.stashed = nullptr, .ops = &cgroupns_operations, .inum = 0xEFFFFFFBu},
    .user_ns = &init_user_ns,
    .ucounts = nullptr,
    .root_cset = nullptr,
};
cgroup_namespace* copy_cgroup_ns(unsigned long flags, user_namespace* user_ns, cgroup_namespace* old_ns)
{
    if (flags & CLONE_NEWCGROUP)
        return ERR_PTR<cgroup_namespace>(-EINVAL);
    get_cgroup_ns(old_ns);
    return old_ns;
}
void free_cgroup_ns(cgroup_namespace* ns) {}

}  // namespace varnu
