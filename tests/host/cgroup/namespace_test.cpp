// Cgroup namespaces: paths relative to the namespace's groups and the namespace's life.
#include "cgroup_fixture.h"

#include <varnu/nsproxy.h>
#include <varnu/user_namespace.h>

namespace varnu::cgroup_test {
namespace {

using cgroupns = cgroup_fixture;

std::string path_in(cgroup* cgrp, cgroup_namespace* ns)
{
    char buf[256];
    int len = cgroup_path_ns(cgrp, buf, sizeof(buf), ns);
    return len < 0 ? "<error " + std::to_string(len) + ">" : std::string(buf);
}

TEST_F(cgroupns, a_new_namespace_sees_its_creators_group_as_the_root)
{
    cgroup* a = mkdir(root(), "a");
    cgroup* b = a ? mkdir(a, "b") : nullptr;
    cgroup* c = a ? mkdir(root(), "c") : nullptr;
    ASSERT_TRUE(b && c);
    // Without the flag the namespace is shared.
    cgroup_namespace* same = copy_cgroup_ns(0, &init_user_ns, &init_cgroup_ns);
    EXPECT_EQ(same, &init_cgroup_ns);
    put_cgroup_ns(same);

    ASSERT_EQ(write_file(a, "cgroup.procs", "0"), 0);
    cgroup_namespace* ns = copy_cgroup_ns(CLONE_NEWCGROUP, &init_user_ns, &init_cgroup_ns);
    ASSERT_FALSE(IS_ERR(ns)) << PTR_ERR(ns);
    EXPECT_EQ(ns->root_cset, current->cgroups);
    EXPECT_NE(ns->ns.inum, init_cgroup_ns.ns.inum);
    ASSERT_EQ(write_file(root(), "cgroup.procs", "0"), 0);

    EXPECT_EQ(path_in(a, ns), "/");
    EXPECT_EQ(path_in(b, ns), "/b");
    EXPECT_EQ(path_in(c, ns), "/../c");
    EXPECT_EQ(path_in(root(), ns), "/..");
    EXPECT_EQ(path_in(b, &init_cgroup_ns), "/a/b");
    // The namespace pins the set it was made in, and with it the group.
    EXPECT_EQ(rmdir(b), 0);
    EXPECT_EQ(rmdir(a), 0);
    settle();
    EXPECT_EQ(root()->nr_dying_descendants, 1);
    put_cgroup_ns(ns);
    settle();
    EXPECT_EQ(root()->nr_dying_descendants, 0);
}

}  // namespace
}  // namespace varnu::cgroup_test
