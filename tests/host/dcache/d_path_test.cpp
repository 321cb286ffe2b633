// Path names across mounts: crossing mount points up to the root, the text when the root is
// not met (escaped or outside it), and the working-directory call with its errors.
#include "dcache_fixture.h"

#include <host_uaccess.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/sched.h>

namespace varnu::dcache_test {
namespace {

// A tree with a second mount: / holds mnt/ on which a file system with data/file is mounted;
// a bind of data/ sits on /bind.
struct path_names : dcache_fixture {
    dentry* root = nullptr;
    dentry* mnt_dir = nullptr;
    dentry* bind_dir = nullptr;
    dentry* sub_root = nullptr;
    dentry* data = nullptr;
    dentry* file = nullptr;
    mount_public* top = nullptr;
    mount_public* sub = nullptr;
    mount_public* bind = nullptr;
    task_fs_info fs{};
    task_fs_info* saved_fs = nullptr;

    void SetUp() override
    {
        dcache_fixture::SetUp();
        root = d_make_root(new_test_inode(S_IFDIR | 0755));
        mnt_dir = add_child(root, "mnt", S_IFDIR | 0755);
        bind_dir = add_child(root, "bind", S_IFDIR | 0755);
        sub_root = d_make_root(new_test_inode(S_IFDIR | 0755));  // same test superblock
        data = add_child(sub_root, "data", S_IFDIR | 0755);
        file = add_child(data, "file");
        top = test_mount(root);
        sub = test_mount(sub_root, top, mnt_dir);
        bind = test_mount(data, top, bind_dir);
        saved_fs = current->fs;
        fs.root = {top, root};
        fs.pwd = {top, root};
        current->fs = &fs;
    }

    void TearDown() override
    {
        current->fs = saved_fs;
        for (dentry* d : {file, data, bind_dir, mnt_dir})
            dput(d);
        shrink_dcache_sb(&sb);
        dput(sub_root);
        dput(root);
        dcache_fixture::TearDown();
    }

    std::string path_of(mount_public* m, dentry* d, int size = 128)
    {
        char buf[128];
        path p = {m, d};
        char* s = d_path(&p, buf, size);
        if (IS_ERR(s))
            return "error " + std::to_string(PTR_ERR(s));
        return s;
    }

    long cwd(char* buf, unsigned long size) { return sys_getcwd(buf, size); }
};

TEST_F(path_names, names_cross_mount_points_up_to_the_task_root)
{
    struct name_case {
        mount_public* m;
        dentry* d;
        const char* want;
    };
    for (name_case c : {name_case{top, root, "/"}, {sub, sub_root, "/mnt"},
                        {sub, file, "/mnt/data/file"}, {bind, data, "/bind"},
                        {bind, file, "/bind/file"}})
        EXPECT_EQ(path_of(c.m, c.d), c.want);

    fs.root = {sub, data};  // a changed root: names are seen from there
    EXPECT_EQ(path_of(sub, file), "/file");
    EXPECT_EQ(path_of(sub, data), "/");
    // Not under the root: the path from the top of its tree.
    EXPECT_EQ(path_of(top, bind_dir), "/bind");

    char buf[64];
    path p = {sub, file};
    path under = {sub, data};
    path other = {bind, data};  // the same dentry through another mount is another place
    EXPECT_STREQ(path_name_under_root(&p, &under, buf, sizeof(buf)), "/file");
    path via_bind = {bind, file};
    EXPECT_EQ(path_name_under_root(&via_bind, &under, buf, sizeof(buf)), nullptr);
    EXPECT_STREQ(path_name_under_root(&via_bind, &other, buf, sizeof(buf)), "/file");
}

TEST_F(path_names, a_name_too_long_for_the_buffer_is_refused_and_a_removed_one_marked)
{
    EXPECT_EQ(path_of(sub, file, 15), "/mnt/data/file");
    EXPECT_EQ(path_of(sub, file, 14), "error -36");
    EXPECT_EQ(path_of(top, root, 1), "error -36") << "no room for the slash";
    d_drop(file);
    EXPECT_EQ(path_of(sub, file), "/mnt/data/file (deleted)");
    EXPECT_EQ(path_of(sub, file, 25), "/mnt/data/file (deleted)");
    EXPECT_EQ(path_of(sub, file, 24), "error -36");
}

TEST_F(path_names, a_dentry_that_escaped_its_mount_names_itself_from_its_own_root)
{
    // A mount whose root lies below the dentry reached: the walk meets a root dentry that is
    // not the mount's root, and writes what it had before starting.
    EXPECT_EQ(path_of(bind, sub_root), "/");
}

TEST_F(path_names, the_working_directory_is_its_path_or_unreachable_or_an_error)
{
    char buf[64];
    fs.pwd = {sub, data};
    EXPECT_EQ(cwd(buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "/mnt/data");
    EXPECT_EQ(cwd(buf, 10), 10) << "the length counts the NUL";
    EXPECT_EQ(cwd(buf, 9), -ERANGE);

    fs.root = {bind, data};  // a root that does not contain the working directory
    fs.pwd = {top, mnt_dir};
    EXPECT_EQ(cwd(buf, sizeof(buf)), 18);
    EXPECT_STREQ(buf, "(unreachable)/mnt");

    fs.root = {top, root};
    fs.pwd = {sub, file};
    d_drop(file);
    EXPECT_EQ(cwd(buf, sizeof(buf)), -ENOENT) << "a removed working directory";

    fs.pwd = {sub, data};
    host::user_unmapped = buf;
    host::user_unmapped_len = sizeof(buf);
    EXPECT_EQ(cwd(buf, sizeof(buf)), -EFAULT);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(real_mount(top)->mnt_count, 1) << "the call gave its references back";
    EXPECT_EQ(data->d_count, 2);
}

}  // namespace
}  // namespace varnu::dcache_test
