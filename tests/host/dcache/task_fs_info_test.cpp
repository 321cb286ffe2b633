// The per-task root and working directory: copies take their own references, replacing a
// path releases the old one, and the last user frees everything.
#include "dcache_fixture.h"

#include <varnu/sched.h>
#include <varnu/task_fs_info.h>

namespace varnu::dcache_test {
namespace {

using task_fs = dcache_fixture;

TEST_F(task_fs, copies_and_replacements_keep_the_references_of_root_and_pwd_in_step)
{
    dentry* root = d_make_root(new_test_inode(S_IFDIR | 0755));
    dentry* home = add_child(root, "home", S_IFDIR | 0755);
    path root_path = {nullptr, root};
    path home_path = {nullptr, home};

    task_fs_info first{};
    first.users = 1;
    first.umask = 027;
    set_task_fs_root(&first, &root_path);
    set_task_fs_pwd(&first, &root_path);
    EXPECT_EQ(root->d_count, 1 + 1 + 2) << "made, its child, root and pwd";
    // An even sequence count means no writer is inside a path update, so both setters have
    // finished theirs.
    EXPECT_EQ(first.seq % 2, 0u);

    task_fs_info* copy = copy_fs_info(&first);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->umask, 027u);
    EXPECT_EQ(copy->users, 1);
    EXPECT_EQ(copy->root.dentry, root);
    // The copy adds one reference for root and one for pwd: 4 + 2 = 6.
    EXPECT_EQ(root->d_count, 6);

    set_task_fs_pwd(copy, &home_path);
    EXPECT_EQ(root->d_count, 5) << "the old pwd was released";
    EXPECT_EQ(home->d_count, 2);

    // The copy is lent to the running task only for this check; the old pointer must be back
    // before the copy is freed.
    task_fs_info* saved = current->fs;
    current->fs = copy;
    EXPECT_EQ(current_umask(), 027u);
    current->fs = saved;

    free_fs_info(copy);
    EXPECT_EQ(home->d_count, 1);
    EXPECT_EQ(root->d_count, 4);
    // This structure lives on the stack, so its two references are put by hand, not through
    // free_fs_info.
    path_put(&first.root);
    path_put(&first.pwd);

    dput(home);
    // The unused child still holds a reference on root, so it is shrunk away before root's last
    // put.
    shrink_dcache_sb(&sb);
    dput(root);
}

TEST_F(task_fs, a_copy_without_memory_is_refused)
{
    task_fs_info first{};
    host::alloc_fail_after = 0;
    EXPECT_EQ(copy_fs_info(&first), nullptr);
    host::alloc_fail_after = -1;
}

}  // namespace
}  // namespace varnu::dcache_test
