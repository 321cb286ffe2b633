// Opening by name over the fixture tree: creation and its checks, exclusive creation, read-only
// mounts, trailing slashes, truncation, path-only and temporary files, links at the last
// component, and the sticky-directory rules.
#include "walk_fixture.h"

#include <varnu/devnum.h>
#include <varnu/dirops.h>
#include <varnu/mount.h>

namespace varnu::walk_test {
namespace {

using open_by_name = walk_fixture;

// The error of an open, or 0 with the file closed again; *opened gets its dentry (referenced)
// when asked.
int try_open(const char* name, int flags, u16 mode = 0644, dentry** opened = nullptr,
             u32* f_mode = nullptr)
{
    filp* f = filp_open(name, flags, mode);
    // On failure *opened and *f_mode are left as they were, so a caller must not rely on them
    // unless the result is 0.
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    if (opened)
        *opened = dget(f->f_path.dentry);
    if (f_mode)
        *f_mode = f->f_mode;
    // fput may leave the real release to task work or to the delayed list. Running both here means
    // the file is gone before the caller's next check, so one open cannot influence the next
    // through counts it still holds.
    fput(f);
    task_work_run_all();
    flush_delayed_fput();
    return 0;
}

struct open_case {
    const char* name;
    int flags;
    const char* opened;  // the entry the file must be open on; null when the open fails
    int error;
};

TEST_F(open_by_name, opens_follow_the_rules_of_the_last_component)
{
    // Neighbouring rows show which check wins. A trailing slash on "d/f" gives -ENOTDIR for a
    // plain open but -EISDIR with O_CREAT, and a name that does not exist gets -EISDIR there too.
    // A link at the end is followed, refused with -ELOOP under O_NOFOLLOW, or opened itself when
    // OF_PATH is added to that flag.
    const open_case cases[] = {
        {"d/f", O_RDONLY, "d/f", 0},
        {"d/f", O_RDWR, "d/f", 0},
        {"d/f", O_CREAT | O_RDWR, "d/f", 0},
        {"d/f", O_CREAT | O_EXCL | O_RDWR, nullptr, -EEXIST},
        {"d/missing", O_RDONLY, nullptr, -ENOENT},
        {"d/f/", O_RDONLY, nullptr, -ENOTDIR},
        {"d/f/", O_CREAT | O_RDWR, nullptr, -EISDIR},
        {"d/new/", O_CREAT | O_RDWR, nullptr, -EISDIR},
        {"d", O_WRONLY, nullptr, -EISDIR},
        {"d", O_CREAT | O_RDONLY, nullptr, -EISDIR},
        {"d", O_RDONLY | O_DIRECTORY, "d", 0},
        {"d/f", O_RDONLY | O_DIRECTORY, nullptr, -ENOTDIR},
        {"d/.", O_RDONLY, "d", 0},
        {"d/sub/..", O_RDONLY, "d", 0},
        {"fl", O_RDONLY, "d/f", 0},
        {"fl", O_RDONLY | O_NOFOLLOW, nullptr, -ELOOP},
        {"abs/", O_RDONLY, "d", 0},
        {"a1", O_RDONLY, "d/f", 0},
        {"loop", O_RDONLY, nullptr, -ELOOP},
        {"e0", O_RDONLY, nullptr, -ELOOP},
        {"abs", OF_PATH | O_NOFOLLOW, "abs", 0},  // the link itself
        {"abs", OF_PATH, "d", 0},
        {"locked", OF_PATH, "locked", 0},
    };
    for (const open_case& c : cases) {
        dentry* opened = nullptr;
        int err = try_open(c.name, c.flags, 0644, &opened);
        if (!c.opened) {
            EXPECT_EQ(err, c.error) << c.name << " flags " << std::hex << c.flags;
            continue;
        }
        ASSERT_EQ(err, 0) << c.name << " flags " << std::hex << c.flags;
        // Comparing dentries rather than names shows where links and dots really led: "abs/",
        // "d/." and "d/sub/.." must all end on the one dentry of "d". entry hands out a reference,
        // so both are put.
        dentry* want = entry(c.opened);
        EXPECT_EQ(opened, want) << c.name;
        dput(want);
        dput(opened);
    }
    dentry* d = entry("d");
    // The "d/new/" row asked for a creation. A negative dentry is a name known to have no inode,
    // so finding one here means the refusal made nothing.
    dentry* never = child(d, "new");
    EXPECT_TRUE(d_is_negative(never)) << "a refused creation leaves no name";
    dput(never);
    dput(d);
}

TEST_F(open_by_name, creation_makes_the_name_with_the_umask_applied)
{
    dentry* opened = nullptr;
    u32 f_mode = 0;
    ASSERT_EQ(try_open("d/new", O_CREAT | O_EXCL | O_WRONLY, 0666, &opened, &f_mode), 0);
    EXPECT_TRUE(f_mode & FM_CREATED);
    dentry* made = entry("d/new");
    EXPECT_EQ(opened, made);
    ASSERT_TRUE(made->d_inode);
    EXPECT_EQ(made->d_inode->i_mode, S_IFREG | 0644) << "umask 022";
    dput(made);
    dput(opened);
    f_mode = 0;
    ASSERT_EQ(try_open("d/new", O_CREAT | O_WRONLY, 0666, nullptr, &f_mode), 0);
    EXPECT_FALSE(f_mode & FM_CREATED) << "the second open found it";

    // Through a dangling link the creation makes the link's target.
    ASSERT_EQ(try_open("dangling", O_CREAT | O_WRONLY, 0600, &opened), 0);
    dentry* target = entry("nowhere");
    EXPECT_EQ(opened, target);
    EXPECT_TRUE(target->d_inode);
    dput(target);
    dput(opened);
    // Under O_EXCL the link itself counts as an existing name, so it is not followed, whatever its
    // target.
    EXPECT_EQ(try_open("dangling", O_CREAT | O_EXCL | O_WRONLY, 0600), -EEXIST);
}

TEST_F(open_by_name, creation_needs_write_and_search_on_the_directory_but_opening_does_not)
{
    dentry* d = entry("d");
    // Mode 0555 leaves search but no write permission on the directory. User 1000 can then reach
    // "d/f" and read it through the others' bits of 0644, but can neither add a name nor open the
    // file for writing.
    d->d_inode->i_mode = S_IFDIR | 0555;
    as_user(1000, false, [&] {
        EXPECT_EQ(try_open("d/other", O_CREAT | O_WRONLY), -EACCES);
        EXPECT_EQ(try_open("d/f", O_CREAT | O_RDONLY), 0) << "an existing file just opens";
        EXPECT_EQ(try_open("d/f", O_WRONLY), -EACCES) << "mode 0644 of root";
    });
    d->d_inode->i_mode = S_IFDIR | 0755;
    dput(d);
}

TEST_F(open_by_name, a_read_only_mount_refuses_creation_but_not_what_exists)
{
    mnt->mnt_flags |= MFLAG_READONLY;
    // -EROFS gives way to what the lookup finds: a missing name without O_CREAT is -ENOENT, and an
    // existing one under O_EXCL is -EEXIST. Opening what exists fails only when it would write,
    // and O_TRUNC counts as writing even with O_RDONLY.
    EXPECT_EQ(try_open("d/new", O_CREAT | O_WRONLY), -EROFS);
    EXPECT_EQ(try_open("d/new", O_WRONLY), -ENOENT);
    EXPECT_EQ(try_open("d/f", O_CREAT | O_EXCL | O_WRONLY), -EEXIST);
    EXPECT_EQ(try_open("d/f", O_RDONLY), 0);
    EXPECT_EQ(try_open("d/f", O_WRONLY), -EROFS);
    EXPECT_EQ(try_open("d/f", O_RDONLY | O_TRUNC), -EROFS);
    mnt->mnt_flags &= ~MFLAG_READONLY;
}

TEST_F(open_by_name, truncation_empties_an_existing_regular_file_only)
{
    dentry* f = entry("d/f");
    f->d_inode->i_size = 100;
    ASSERT_EQ(try_open("d/f", O_RDONLY), 0);
    EXPECT_EQ(f->d_inode->i_size, 100);
    ASSERT_EQ(try_open("d/f", O_WRONLY | O_TRUNC), 0);
    EXPECT_EQ(f->d_inode->i_size, 0);

    f->d_inode->i_size = 100;
    // A negative i_writecount bars writers, a positive one counts them. Truncation needs write
    // access whatever the open mode, so the read-only open fails too, and the untouched size of
    // 100 shows that the refusal comes before the truncation.
    atomic_set(&f->d_inode->i_writecount, -1);  // writing denied, as while it is executed
    EXPECT_EQ(try_open("d/f", O_RDONLY | O_TRUNC), -ETXTBSY);
    EXPECT_EQ(f->d_inode->i_size, 100);
    atomic_set(&f->d_inode->i_writecount, 0);

    f->d_inode->i_flags |= S_APPEND;
    EXPECT_EQ(try_open("d/f", O_WRONLY), -EPERM) << "append-only needs O_APPEND";
    EXPECT_EQ(try_open("d/f", O_WRONLY | O_APPEND), 0);
    EXPECT_EQ(try_open("d/f", O_WRONLY | O_APPEND | O_TRUNC), -EPERM);
    f->d_inode->i_flags &= ~S_APPEND;
    dput(f);
}

TEST_F(open_by_name, temporary_files_need_the_directory_operation)
{
    // ramfs has no temporary-file operation.
    EXPECT_EQ(try_open("d", O_TMPFILE | O_RDWR, 0600), -EOPNOTSUPP);
    // The path must name a directory, and this is checked before the missing operation matters:
    // -ENOTDIR, not -EOPNOTSUPP.
    EXPECT_EQ(try_open("d/f", O_TMPFILE | O_RDWR, 0600), -ENOTDIR);
}

TEST_F(open_by_name, device_nodes_open_only_where_devices_are_allowed)
{
    dentry* d = entry("d");
    ASSERT_EQ(at(d, "dev", [](inode* i, dentry* n) {
                  return vfs_mknod(i, n, S_IFCHR | 0666, MKDEV(1, 3));
              }),
              0);
    mnt->mnt_flags |= MFLAG_NODEV;
    EXPECT_EQ(try_open("d/dev", O_RDONLY), -EACCES);
    mnt->mnt_flags &= ~MFLAG_NODEV;
    dput(d);
}

// O_CREAT meeting an existing entry in the world-writable sticky /tmp (root's) that belongs to
// user 1000, opened by user 2000.
TEST_F(open_by_name, the_sticky_directory_rules_protect_other_users_files)
{
    dentry* tmp = entry("tmp");
    as_user(1000, false, [&] { ASSERT_EQ(create(tmp, "file", 0666), 0); });
    ASSERT_EQ(at(tmp, "dev", [](inode* i, dentry* n) {
                  return vfs_mknod(i, n, S_IFCHR | 0666, MKDEV(1, 3));
              }),
              0);
    dentry* dev = child(tmp, "dev");
    dev->d_inode->i_uid = {1000};  // made by root for user 1000
    dput(dev);
    struct sticky_case {
        int fifos;
        int regular;
        const char* name;
        int error;
    };
    // User 2000 owns neither the entry nor the directory. The first two rows differ only in the
    // regular setting, which turns the same open from allowed to refused; the device is refused
    // even with both at 0.
    const sticky_case cases[] = {
        {0, 0, "tmp/file", 0},
        {0, 1, "tmp/file", -EACCES},
        {2, 2, "tmp/file", -EACCES},
        {0, 0, "tmp/dev", -EACCES},  // devices whatever the settings
        {2, 2, "tmp/dev", -EACCES},
    };
    for (const sticky_case& c : cases) {
        setting fifos(&sysctl_protected_fifos, c.fifos);
        setting regular(&sysctl_protected_regular, c.regular);
        as_user(2000, false, [&] {
            EXPECT_EQ(try_open(c.name, O_CREAT | O_RDONLY), c.error)
                << c.name << " fifos " << c.fifos << " regular " << c.regular;
        });
    }
    setting regular(&sysctl_protected_regular, 2);
    as_user(1000, false, [&] {
        EXPECT_EQ(try_open("tmp/file", O_CREAT | O_RDONLY), 0) << "the owner opens its own file";
    });
    dput(tmp);
}

TEST_F(open_by_name, opening_under_a_fixed_root_stays_there)
{
    dentry* d = entry("d");
    open_request op;
    ASSERT_EQ(build_open_request(O_RDONLY, 0, &op), 0);
    // A ".." at the fixed root stays at the root, so both are absorbed and the name comes down to
    // "f" in "d". An ordinary walk would leave "d".
    filp* f = open_by_name_from_root(d, mnt, "../../f", &op);
    ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
    dentry* want = entry("d/f");
    EXPECT_EQ(f->f_path.dentry, want);
    fput(f);
    f = open_by_name_from_root(d, mnt, "", &op);
    ASSERT_FALSE(IS_ERR(f)) << "an empty name opens the root itself";
    EXPECT_EQ(f->f_path.dentry, d);
    fput(f);
    task_work_run_all();
    flush_delayed_fput();
    dentry* link = entry("abs");
    // An empty name opens the root itself and leaves no component through which a link could be
    // followed, so a link as root is refused.
    EXPECT_EQ(PTR_ERR(open_by_name_from_root(link, mnt, "", &op)), -ELOOP);
    dput(link);
    dput(want);
    dput(d);
}

}  // namespace
}  // namespace varnu::walk_test
