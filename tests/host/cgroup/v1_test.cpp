// First-version hierarchies: mount options and their refusals, hierarchies made, found again
// and destroyed with their last mount (their controllers going back to the unified one), the
// core files, the sorted pid lists, /proc/cgroups' lines and the mount listing's options.
#include "cgroup_fixture.h"

#include <host_waits.h>
#include <varnu/jiffies.h>
#include <varnu/cgroup_namespace.h>
#include <varnu/slab.h>

#include <algorithm>
#include <cstring>

namespace varnu::cgroup_test {
namespace {

// Mounts first-version hierarchies in-process and works on them through their mounts. mount_v1
// repeats mount_once while an old hierarchy is dying and stores successful mounts in `mounts`,
// which TearDown unmounts before the base fixture's own teardown. read_in and write_in go through
// open_in, which turns a group and a file name into an open file on the given mount, while
// show_options calls the hierarchy's callback directly.
struct cgroup_v1_test : cgroup_fixture {
    std::vector<mount_public*> mounts;

    void TearDown() override
    {
        // Newest first, with forget off: erasing from `mounts` inside unmount would invalidate the
        // iterator in use here.
        for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
            unmount(*it, false);
        mounts.clear();
        cgroup_fixture::TearDown();
    }

    // A mount of "cgroup" with the options text (as mount(2) passes it); an error pointer
    // on failure. A hierarchy still dying makes the mount retry, as the system call would.
    // One attempt, as one entry into the system call.
    static mount_public* mount_once(const char* options)
    {
        fs_type* type = get_fs_type("cgroup");
        EXPECT_NE(type, nullptr);
        // The options travel in a zeroed buffer of 4096 bytes, so the text with its terminator
        // must fit in that. It is freed whether or not the mount worked.
        char* page = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
        strcpy(page, options);
        mount_public* mnt = vfs_kern_mount(type, SB_KERNMOUNT, "cgroup", page);
        kfree(page);
        // No IS_ERR test is needed first: a valid pointer never converts to a small negative error
        // number.
        if (PTR_ERR(mnt) == -ERESTARTNOINTR) {
            // Without the flag the return path would hand the program errno 513.
            EXPECT_TRUE(signal_pending(current)) << "a restart without the pending-signal flag";
            // Cleared so that the flag does not carry over into the next attempt.
            clear_tsk_sigpending(current);
        }
        return mnt;
    }

    // With `keep` false the caller must unmount the result itself. Errors are returned but never
    // stored, so TearDown sees only real mounts.
    mount_public* mount_v1(const char* options, bool keep = true)
    {
        mount_public* mnt = nullptr;
        // settle() between attempts lets the queued destruction finish. After ten restarts the
        // caller gets -ERESTARTNOINTR, so a hierarchy that never dies fails the test instead of
        // hanging it.
        for (int tries = 0; tries < 10; tries++) {
            mnt = mount_once(options);
            if (PTR_ERR(mnt) != -ERESTARTNOINTR)
                break;
            settle();
        }
        if (!IS_ERR(mnt) && keep)
            mounts.push_back(mnt);
        return mnt;
    }

    // Settles after the unmount, so a hierarchy that lost its last mount is already destroyed on
    // return. A test that needs it still dying calls kern_unmount directly.
    void unmount(mount_public* mnt, bool forget = true)
    {
        if (forget)
            std::erase(mounts, mnt);
        kern_unmount(mnt);
        settle();
    }

    // The mount is ignored; the group alone is enough for the lookup.
    bool has_file_in(mount_public*, cgroup* cgrp, const char* name) { return has_file(cgrp, name); }

    static cgroup* root_of(mount_public* mnt)
    {
        // The private pointer of the hierarchy's top kernfs node is its root group.
        return static_cast<cgroup*>(kernfs_root_of_super(mnt->mnt_sb)->kn->priv);
    }

    filp* open_in(mount_public* m, cgroup* cgrp, const char* name, int flags)
    {
        // The lookup's reference on the node is needed only until the dentry has been obtained,
        // and is dropped before the error check so that both outcomes release it.
        kernfs_node* kn = kernfs_find_and_get(cgrp->kn, name);
        if (!kn)
            return ERR_PTR<filp>(-ENOENT);
        dentry* d = kernfs_dentry_of_node(kn, m->mnt_sb);
        kernfs_put(kn);
        if (IS_ERR(d))
            return ERR_PTR<filp>(PTR_ERR(d));
        path p = {m, d};
        // May itself be an error pointer, which is returned as is after the dentry's reference is
        // dropped.
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        return f;
    }

    std::string read_in(mount_public* m, cgroup* cgrp, const char* name)
    {
        filp* f = open_in(m, cgrp, name, O_RDONLY);
        if (IS_ERR(f))
            return "<open error " + std::to_string(PTR_ERR(f)) + ">";
        std::string out;
        char buf[64];
        s64 pos = 0;
        for (;;) {
            // `pos` carries over between calls, so a file longer than 64 bytes arrives in several
            // reads. A failure part way is appended to the text already read, which makes a
            // comparison fail with the error visible.
            ssize_t n = f->f_op->read(f, buf, sizeof(buf), &pos);
            if (n <= 0) {
                if (n < 0)
                    out += "<error " + std::to_string(n) + ">";
                break;
            }
            out.append(buf, size_t(n));
        }
        fput(f);
        return out;
    }

    int write_in(mount_public* m, cgroup* cgrp, const char* name, const std::string& text)
    {
        filp* f = open_in(m, cgrp, name, O_WRONLY);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        s64 pos = 0;
        // Any count that is not negative is reported as 0, so a short write looks like a success
        // here.
        ssize_t n = f->f_op->write(f, text.data(), text.size(), &pos);
        fput(f);
        // Runs the work the write or the close may have queued, so that callers see its effects.
        workqueue_host_run_pending();
        return n < 0 ? int(n) : 0;
    }

    std::string show_options(mount_public* m)
    {
        // A hand-made seq_file over a local buffer; the result is cut by `count`, not by a
        // terminator.
        seq_file sf{};
        char buf[256] = {};
        sf.buf = buf;
        sf.size = sizeof(buf);
        kernfs_root* kf_root = kernfs_root_of_super(m->mnt_sb);
        EXPECT_EQ(kf_root->syscall_ops->show_options(&sf, kf_root), 0);
        return std::string(buf, sf.count);
    }
};

TEST_F(cgroup_v1_test, options_are_refused_with_their_errors)
{
    // One character over the limit; the 63 in name63 is the longest name accepted, not counting
    // the "none,name=" before it.
    std::string long_name(64, 'n');
    std::string name63 = "none,name=" + std::string(63, 'm');
    struct {
        std::string options;
        long err;
    } cases[] = {
        {"nosuch", -EINVAL},
        {"pids,all", -EINVAL},
        {"noprefix,pids", -EINVAL},
        {"none,pids", -EINVAL},
        {"name=", -EINVAL},
        {"none,name=" + long_name, -EINVAL},
        {"none,name=a/b", -EINVAL},
        {"none,name=x,name=y", -EINVAL},
        // A name alone finds no hierarchy of that name.
        {"name=nowhere", -EINVAL},
        // With "none" and a name of the largest length: made.
        {name63, 0},
    };
    for (const auto& c : cases) {
        mount_public* mnt = mount_v1(c.options.c_str());
        // A success maps to 0; only the last row makes a hierarchy, which TearDown unmounts.
        EXPECT_EQ(IS_ERR(mnt) ? PTR_ERR(mnt) : 0, c.err) << c.options;
    }
}

TEST_F(cgroup_v1_test, a_named_hierarchy_is_found_again_by_its_name)
{
    // "none" asks for a hierarchy without controllers, which is what lets a name alone create one.
    // The second mount below leaves it out and so can only find an existing hierarchy.
    mount_public* a = mount_v1("none,name=tracker");
    ASSERT_FALSE(IS_ERR(a));
    cgroup* root = root_of(a);
    EXPECT_NE(root->root, &cgrp_dfl_root);
    EXPECT_EQ(root->root->subsys_mask, 0u);
    EXPECT_EQ(show_options(a), ",name=tracker");
    for (const char* name : {"cgroup.procs", "tasks", "notify_on_release", "release_agent", "cgroup.sane_behavior",
                             "cgroup.clone_children"})
        EXPECT_TRUE(has_file_in(a, root, name)) << name;
    EXPECT_FALSE(has_file_in(a, root, "cgroup.controllers"));
    EXPECT_EQ(read_in(a, root, "cgroup.sane_behavior"), "0\n");
    EXPECT_EQ(read_in(a, root, "notify_on_release"), "0\n");
    mount_public* b = mount_v1("name=tracker");
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(root_of(b)->root, root->root);
    // Asking that name for controllers it does not have.
    EXPECT_EQ(PTR_ERR(mount_v1("pids,name=tracker")), -EBUSY);
}

TEST_F(cgroup_v1_test, a_mount_that_finds_its_hierarchy_dying_restarts_the_call)
{
    // Not kept, since the test unmounts it by hand and TearDown must not do so again.
    mount_public* a = mount_v1("none,name=fleeting", false);
    ASSERT_FALSE(IS_ERR(a));
    kern_unmount(a);  // the hierarchy's destruction is still queued
    // Static because the lambda must be captureless to serve as a plain function pointer; reset
    // since it outlives one run of the test.
    static int pauses;
    pauses = 0;
    // Stands in for sleeping: it counts the pause and moves the clock on by the whole timeout,
    // without running the queued destruction.
    host_schedule_timeout = [](long timeout) -> long {
        pauses++;
        jiffies += static_cast<unsigned long>(timeout);
        return 0;
    };
    // A single attempt, because mount_v1 would settle, retry and hide the restart.
    mount_public* again = mount_once("none,name=fleeting");
    // Removed before the assertion, which leaves the test at once on failure and would otherwise
    // leave the hook set for later tests.
    host_schedule_timeout = nullptr;
    ASSERT_EQ(PTR_ERR(again), -ERESTARTNOINTR);
    EXPECT_EQ(pauses, 1) << "the retry waits for the hierarchy to go";
    settle();
    mount_public* b = mount_v1("none,name=fleeting");
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(show_options(b), ",name=fleeting");
}

TEST_F(cgroup_v1_test, controllers_move_over_and_come_back_with_the_last_mount)
{
    mount_public* m = mount_v1("pids");
    ASSERT_FALSE(IS_ERR(m));
    cgroup* root = root_of(m);
    // Exactly one bit, the one for pids.
    EXPECT_EQ(root->root->subsys_mask, 1u << pids_cgrp_id);
    EXPECT_EQ(pids_cgrp_subsys.root, root->root);
    EXPECT_FALSE(static_key_enabled(&pids_cgrp_subsys_on_dfl_key));
    EXPECT_FALSE(cgroup_subsys_on_dfl(&pids_cgrp_subsys));
    EXPECT_TRUE(static_key_enabled(&io_cgrp_subsys_on_dfl_key)) << "the others stay";
    // Qualified because the local `root` hides the fixture's function. pids is absent from the
    // unified list here and must be back after the unmount.
    EXPECT_EQ(read_file(cgroup_fixture::root(), "cgroup.controllers"), "cpu io memory rdma\n");
    EXPECT_EQ(show_options(m), ",pids");
    // The controller's files carry its first-version prefix.
    cgroup* g = nullptr;
    {
        // cgroup_mkdir is called directly, so the test takes the active reference on the parent
        // node that kernfs would hold around its callback.
        EXPECT_NE(kernfs_enter_active(root->kn), nullptr);
        EXPECT_EQ(cgroup_mkdir(root->kn, "g", 0755), 0);
        kernfs_leave_active(root->kn);
        kernfs_node* kn = kernfs_find_and_get(root->kn, "g");
        ASSERT_NE(kn, nullptr);
        g = static_cast<cgroup*>(kn->priv);
        kernfs_put(kn);
    }
    EXPECT_TRUE(has_file_in(m, g, "pids.max"));
    // release_agent belongs to the hierarchy's root group only.
    EXPECT_FALSE(has_file_in(m, g, "release_agent"));
    // Controllers bound elsewhere: busy.
    EXPECT_EQ(PTR_ERR(mount_v1("pids,rdma")), -EBUSY);
    {
        EXPECT_NE(kernfs_enter_active(g->kn), nullptr);
        EXPECT_EQ(cgroup_rmdir(g->kn), 0);
        kernfs_leave_active(g->kn);
    }
    // The child is gone before the last unmount, after which the hierarchy itself has to
    // disappear.
    settle();
    unmount(m);
    // The hierarchy is gone and pids is the unified hierarchy's again.
    EXPECT_EQ(pids_cgrp_subsys.root, &cgrp_dfl_root);
    EXPECT_TRUE(static_key_enabled(&pids_cgrp_subsys_on_dfl_key));
    EXPECT_TRUE(cgroup_subsys_on_dfl(&pids_cgrp_subsys));
    EXPECT_EQ(read_file(cgroup_fixture::root(), "cgroup.controllers"), "cpu io memory pids rdma\n");
}

// The pid lists are read in the guest, where tasks have pids; here the flag files.
TEST_F(cgroup_v1_test, flag_files_and_the_listed_options)
{
    mount_public* m = mount_v1("none,name=flags");
    ASSERT_FALSE(IS_ERR(m));
    cgroup* root = root_of(m);
    EXPECT_EQ(write_in(m, root, "notify_on_release", "1"), 0);
    EXPECT_EQ(read_in(m, root, "notify_on_release"), "1\n");
    // Any nonzero number sets the flag: 16, given in hexadecimal, reads back as 1.
    EXPECT_EQ(write_in(m, root, "cgroup.clone_children", "0x10"), 0);
    EXPECT_EQ(read_in(m, root, "cgroup.clone_children"), "1\n");
    EXPECT_EQ(write_in(m, root, "release_agent", "/sbin/agent a b\n"), 0);
    EXPECT_EQ(read_in(m, root, "release_agent"), "/sbin/agent a b\n");
    // Spaces in the agent's path appear as the octal escape \040 and the written newline is
    // dropped, so the listing stays one word per option. notify_on_release is set at this point
    // but is not listed.
    EXPECT_EQ(show_options(m), ",release_agent=/sbin/agent\\040a\\040b,clone_children,name=flags");
    EXPECT_EQ(write_in(m, root, "notify_on_release", "0"), 0);
    EXPECT_EQ(read_in(m, root, "notify_on_release"), "0\n");
}

// A task's path in the first first-version hierarchy: "/" while there is none, then its group
// there, seen from the initial namespace.
TEST_F(cgroup_v1_test, a_tasks_path_comes_from_the_first_version_one_hierarchy)
{
    char buf[64];
    // Filled with a nonzero byte so that the terminator can only come from the call.
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(task_cgroup_path(current, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "/");

    mount_public* m = mount_v1("none,name=paths");
    ASSERT_FALSE(IS_ERR(m));
    cgroup* v1root = root_of(m);
    cgroup* grp = mkdir(v1root, "grp");
    ASSERT_NE(grp, nullptr);
    // The task ends up in a non-root group of both hierarchies, so the answer shows which one was
    // consulted.
    ASSERT_EQ(attach(grp, current), 0);
    cgroup* dfl_grp = mkdir(root(), "elsewhere");
    ASSERT_NE(dfl_grp, nullptr);
    ASSERT_EQ(attach(dfl_grp, current), 0);
    // The return value is the path's length without its terminator: 4 for "/grp", 1 for "/".
    EXPECT_EQ(task_cgroup_path(current, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "/grp") << "the unified hierarchy's group is not the answer";
    // Back to the root group, which also empties grp so that the rmdir below can succeed.
    EXPECT_EQ(attach(v1root, current), 0);
    EXPECT_EQ(task_cgroup_path(current, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "/");
    EXPECT_EQ(rmdir(grp), 0);
    settle();
}

}  // namespace
}  // namespace varnu::cgroup_test
