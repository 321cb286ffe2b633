// The per-task root and working directory across fork, unshare, exit and the root switch,
// on a ramfs tree. The fixture's unmount checks that every record and reference went back.
#include "../ramfs/ramfs_fixture.h"

#include <uapi/varnu/clone.h>
#include <varnu/errno.h>
#include <varnu/sched.h>

namespace varnu::ramfs_test {
namespace {

struct task_fs_fixture : ramfs_fixture {
    // The record under test, installed as the current task's; saved is the one it displaces.
    task_fs_info* mine = nullptr;
    task_fs_info* saved = nullptr;
    dentry* home = nullptr;
    dentry* top = nullptr;

    void SetUp() override
    {
        ramfs_fixture::SetUp();
        ASSERT_EQ(mkdir(root, "home"), 0);
        ASSERT_EQ(mkdir(root, "top"), 0);
        home = child(root, "home");
        top = child(root, "top");
        // The current task's record is a real one, so that copies and frees are the cache's.
        task_fs_info seed{};
        // The tests look for this umask in copied records.
        seed.umask = 027;
        path r = at_root();
        seed.root = seed.pwd = r;
        mine = copy_fs_info(&seed);
        ASSERT_NE(mine, nullptr);
        saved = current->fs;
        current->fs = mine;
    }
    void TearDown() override
    {
        // Releases whatever record current->fs points to, not mine, and leaves the pointer null,
        // so the saved record can go back only afterwards. A test that swaps the current record
        // must free the old one itself.
        exit_task_fs_info(current);
        current->fs = saved;
        dput(home);
        dput(top);
        ramfs_fixture::TearDown();
    }
    path at_root() { return {mnt, root}; }
    // A bare pair that takes no reference, so a path made here needs no release.
    path at(dentry* d) { return {mnt, d}; }
};

TEST_F(task_fs_fixture, SharedRecordsSeeAChdirAtOnceCopiesDoNot)
{
    task_struct sibling{};
    task_struct forked{};
    // CLONE_FS makes the sibling point at the same record and raises users from 1 to 2; without
    // the flag the task gets a record of its own.
    ASSERT_EQ(copy_fs_for_fork(CLONE_FS, &sibling), 0);
    ASSERT_EQ(copy_fs_for_fork(0, &forked), 0);
    EXPECT_EQ(sibling.fs, mine);
    EXPECT_EQ(mine->users, 2);
    ASSERT_NE(forked.fs, mine);
    EXPECT_EQ(forked.fs->umask, 027u);

    path h = at(home);
    set_task_fs_pwd(mine, &h);
    EXPECT_EQ(sibling.fs->pwd.dentry, home);
    EXPECT_EQ(forked.fs->pwd.dentry, root);

    // Leaving a shared record only lowers users from 2 to 1, and the current task goes on using
    // it. The forked task was the sole user of its copy.
    exit_task_fs_info(&sibling);
    EXPECT_EQ(sibling.fs, nullptr);
    EXPECT_EQ(mine->users, 1);
    exit_task_fs_info(&forked);
    EXPECT_EQ(forked.fs, nullptr);
}

TEST_F(task_fs_fixture, SharingIsRefusedWhileAProgramIsBeingExecuted)
{
    task_struct child_task{};
    // Marks an exec in progress. Sharing then fails with EAGAIN and must leave users at 1, while a
    // copy starts with the mark clear.
    mine->in_exec = 1;
    EXPECT_EQ(copy_fs_for_fork(CLONE_FS, &child_task), -EAGAIN);
    EXPECT_EQ(mine->users, 1);
    ASSERT_EQ(copy_fs_for_fork(0, &child_task), 0) << "a copy is still allowed";
    EXPECT_EQ(child_task.fs->in_exec, 0);
    mine->in_exec = 0;
    exit_task_fs_info(&child_task);
}

TEST_F(task_fs_fixture, UnshareSeparatesWithoutChangingAnything)
{
    path h = at(home);
    set_task_fs_pwd(mine, &h);
    // The count also keeps the old record alive: unshare takes one off, 2 to 1, so mine can still
    // be read below.
    mine->users = 2;  // as if a sibling shared it
    ASSERT_EQ(unshare_fs_struct(), 0);
    task_fs_info* now = current->fs;
    EXPECT_NE(now, mine);
    EXPECT_EQ(now->umask, 027u);
    EXPECT_EQ(now->root.dentry, root);
    EXPECT_EQ(now->pwd.dentry, home);
    EXPECT_EQ(mine->users, 1);
    // No task stands behind the second user, so nothing else would free the old record.
    free_fs_info(mine);
    mine = now;
}

TEST_F(task_fs_fixture, TheRootSwitchMovesRootsAndWorkingDirectoriesAtTheOldRoot)
{
    path old_root = at_root();
    path new_root = at(top);
    path h = at(home);
    set_task_fs_pwd(mine, &h);
    // Read after the working directory was set, so home's count already includes that reference
    // and must not move.
    s32 home_count = home->d_count;
    s32 top_count = top->d_count;
    replace_task_roots(&old_root, &new_root);
    EXPECT_EQ(mine->root.dentry, top);
    EXPECT_EQ(mine->pwd.dentry, home) << "a working directory elsewhere stays";
    EXPECT_EQ(top->d_count, top_count + 1);
    EXPECT_EQ(home->d_count, home_count);

    // Now only the working directory is at the root that goes.
    path t = at(top);
    path r = at_root();
    set_task_fs_root(mine, &r);
    set_task_fs_pwd(mine, &t);
    // The old root is now top and the new one home, so only the working directory matches and
    // moves.
    replace_task_roots(&new_root, &h);
    EXPECT_EQ(mine->root.dentry, root);
    EXPECT_EQ(mine->pwd.dentry, home);
    // An even sequence means no update is open; left odd, it would keep readers retrying.
    EXPECT_EQ(mine->seq % 2, 0u);
}

}  // namespace
}  // namespace varnu::ramfs_test
