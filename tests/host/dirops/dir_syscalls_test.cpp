// The directory system calls by name on a ramfs tree that is the task's root and working
// directory: the last-component rules (dots, trailing slashes, the root), the flag checks,
// the umask, device numbers, and the trap of renaming a directory under itself.
#include "../ramfs/ramfs_fixture.h"

#include <host_cred.h>
#include <host_uaccess.h>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/fs.h>
#include <varnu/errno.h>
#include <varnu/sched.h>

namespace varnu::ramfs_test {
namespace {

// Points the current task at a private root and working directory on the ramfs mount, so relative
// and absolute names both resolve inside the test tree. The fixture owns the fs structure, so the
// task must not keep using it after TearDown.
struct syscall_fixture : ramfs_fixture {
    task_fs_info fs{};
    task_fs_info* saved = nullptr;

    void SetUp() override
    {
        ramfs_fixture::SetUp();
        fs.users = 1;
        // Takes away group and other write permission: 0777 becomes 0755, and 0666 becomes 0644.
        fs.umask = 022;
        path p = {mnt, root};
        // Root and working directory hold a reference each, and TearDown drops the two separately.
        set_task_fs_root(&fs, &p);
        set_task_fs_pwd(&fs, &p);
        saved = current->fs;
        current->fs = &fs;
        // d/{e/{}} f l->f
        ASSERT_EQ(sys_mkdir("d", 0755), 0);
        ASSERT_EQ(sys_mkdir("d/e", 0755), 0);
        ASSERT_EQ(sys_mknod("f", S_IFREG | 0644, 0), 0);
        ASSERT_EQ(sys_symlink("f", "l"), 0);
        ASSERT_EQ(tree(), START);
    }
    void TearDown() override
    {
        // The task gets its own structure back before the paths are released, so it never points
        // at paths already put. Both references have to go before the base fixture takes its mount
        // down.
        current->fs = saved;
        path_put(&fs.root);
        path_put(&fs.pwd);
        ramfs_fixture::TearDown();
    }
    // A number in brackets is a link count, braces hold a directory's entries and an arrow shows a
    // symlink's target. A directory counts 2 plus one for each subdirectory: the root has d and so
    // 3, d has e and so 3, and the empty e has 2.
    static constexpr const char* START = "[3]d[3]{e[2]{}} f[1] l[1]->f";
    // Returns the whole mode, so callers compare the file type bits along with the permissions.
    u16 mode_of(const char* name) { return inode_of(root, name)->i_mode; }
};

// The calls are captureless lambdas stored as function pointers. They run inside the test body,
// after SetUp has switched the task to the test tree.
struct name_case {
    const char* what;
    long (*call)();
    long err;
};

// The last component decides many of these errors before the filesystem is asked. Removing "." is
// -EINVAL, removing ".." is -ENOTEMPTY and removing the root is -EBUSY, whatever the directories
// hold.
const name_case refusals[] = {
    {"mknod with a trailing slash", [] { return sys_mknod("g/", S_IFREG | 0644, 0); }, -ENOENT},
    {"mknod of a directory type", [] { return sys_mknod("g", S_IFDIR | 0755, 0); }, -EPERM},
    {"mknod of an unknown type", [] { return sys_mknod("g", 0170000 | 0644, 0); }, -EINVAL},
    {"mkdir over a file", [] { return sys_mkdir("f", 0755); }, -EEXIST},
    {"mkdir of dot-dot", [] { return sys_mkdir("d/..", 0755); }, -EEXIST},
    {"rmdir of dot", [] { return sys_rmdir("d/."); }, -EINVAL},
    {"rmdir of dot-dot", [] { return sys_rmdir("d/e/.."); }, -ENOTEMPTY},
    {"rmdir of the root", [] { return sys_rmdir("/"); }, -EBUSY},
    {"rmdir of a missing name", [] { return sys_rmdir("nothing"); }, -ENOENT},
    {"rmdir of a directory that is not empty", [] { return sys_rmdir("d"); }, -ENOTEMPTY},
    {"unlink of a directory", [] { return sys_unlink("d"); }, -EISDIR},
    {"unlink of a file with a trailing slash", [] { return sys_unlink("f/"); }, -ENOTDIR},
    {"unlink of a missing name with a trailing slash", [] { return sys_unlink("g/"); }, -ENOENT},
    {"unlink of dot-dot", [] { return sys_unlink("d/.."); }, -EISDIR},
    {"unlinkat with an unknown flag", [] { return sys_unlinkat(AT_FDCWD, "f", 0x100); }, -EINVAL},
    {"rename of a directory into its own child", [] { return sys_rename("d", "d/e/d"); }, -EINVAL},
    {"rename onto an ancestor", [] { return sys_rename("d/e", "d"); }, -ENOTEMPTY},
    {"rename of a file with a trailing slash", [] { return sys_rename("f", "g/"); }, -ENOTDIR},
    {"rename of dot", [] { return sys_rename("d/.", "g"); }, -EBUSY},
    {"rename onto the root", [] { return sys_rename("f", "/"); }, -EBUSY},
    {"rename onto dot-dot without replacing", [] {
         // With RENAME_NOREPLACE a ".." target counts as an existing name, so the error is -EEXIST
         // and not the -EBUSY that the root target gets above.
         return sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "d/..", RENAME_NOREPLACE);
     }, -EEXIST},
    {"rename of a missing name", [] { return sys_rename("nothing", "g"); }, -ENOENT},
    {"rename with unknown flags", [] {
         return sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", 0x8);
     }, -EINVAL},
    {"rename exchanging without replacing", [] {
         // Both names exist, so the refusal can come only from the two flags contradicting each
         // other.
         return sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "l", RENAME_EXCHANGE | RENAME_NOREPLACE);
     }, -EINVAL},
    {"rename exchanging with a missing name", [] {
         // A plain rename to "g" would work; an exchange needs both names to exist.
         return sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", RENAME_EXCHANGE);
     }, -ENOENT},
    {"rename without replacing an existing name", [] {
         // Without the flag this rename would replace the symlink.
         return sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "l", RENAME_NOREPLACE);
     }, -EEXIST},
    {"link with unknown flags", [] { return sys_linkat(AT_FDCWD, "f", AT_FDCWD, "g", 0x1); }, -EINVAL},
    {"link of a directory", [] { return sys_link("d", "g"); }, -EPERM},
    {"link over an existing name", [] { return sys_link("f", "l"); }, -EEXIST},
    {"symlink over an existing name", [] { return sys_symlink("x", "d"); }, -EEXIST},
};

class refusal_table : public syscall_fixture, public ::testing::WithParamInterface<name_case> {};

// Runs one table row on a fresh tree. Because the tree text holds link counts, the second check
// also catches a refused call that left a count raised.
TEST_P(refusal_table, GivesTheErrorAndChangesNothing)
{
    EXPECT_EQ(GetParam().call(), GetParam().err);
    EXPECT_EQ(tree(), START);
}

INSTANTIATE_TEST_SUITE_P(dir_syscalls, refusal_table, ::testing::ValuesIn(refusals),
                         [](const auto& info) {
                             std::string n = info.param.what;
                             // Test names may hold only letters, digits and underscores, so "mkdir
                             // of dot-dot" becomes "mkdir_of_dot_dot". Two rows must not end up
                             // with the same name after this.
                             std::replace_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                             return n;
                         });

TEST_F(syscall_fixture, NamesAreMadeMovedLinkedAndRemoved)
{
    EXPECT_EQ(sys_mkdir("g/", 0777), 0) << "a directory may be named with a trailing slash";
    EXPECT_EQ(sys_link("f", "g/f2"), 0);
    // The root's count rises to 4 for its second subdirectory g, and f shows 2 under both of its
    // names.
    EXPECT_EQ(tree(), "[4]d[3]{e[2]{}} f[2] g[2]{f2[2]} l[1]->f");
    // Moving d takes its ".." link from the root to g, so the root drops to 3 and g rises to 3.
    EXPECT_EQ(sys_rename("d", "g/d"), 0);
    EXPECT_EQ(sys_rename("f", "d2"), 0);
    // The symlink still says "f" although that name is gone: a target is plain text and does not
    // follow a rename.
    EXPECT_EQ(tree(), "[3]d2[2] g[3]{d[3]{e[2]{}} f2[2]} l[1]->f");
    EXPECT_EQ(sys_unlinkat(AT_FDCWD, "g/d/e", AT_REMOVEDIR), 0);
    EXPECT_EQ(sys_unlink("d2"), 0);
    EXPECT_EQ(sys_unlink("l"), 0);
    // Unlinking "d2" removed one of two names, so the file lives on as g/f2 with a count of 1.
    EXPECT_EQ(tree(), "[3]g[3]{d[2]{} f2[1]}");
    EXPECT_EQ(sys_rename("g/f2", "g/d"), -EISDIR);
    EXPECT_EQ(sys_rmdir("g/d/"), 0);
    EXPECT_EQ(tree(), "[3]g[2]{f2[1]}");
}

TEST_F(syscall_fixture, NewObjectsLoseTheUmaskBitsAndDeviceNumbersAreDecoded)
{
    ASSERT_EQ(sys_mkdir("m", 0777), 0);
    EXPECT_EQ(mode_of("m"), S_IFDIR | 0755);
    // A mode without type bits makes a regular file, and its permissions are 0 here.
    ASSERT_EQ(sys_mknod("plain", 0, 0), 0);
    EXPECT_EQ(mode_of("plain"), S_IFREG);
    // Major 0x123, minor 0x45678 in the user's split encoding.
    unsigned dev = (0x45600u << 12) | (0x123u << 8) | 0x78u;
    // dev is 0x45612378: the low 8 bits hold the low part of the minor, the next 12 the major, and
    // the top 12 the rest of the minor. Decoding gives 0x123 and 0x45600 + 0x78 = 0x45678.
    ASSERT_EQ(sys_mknodat(AT_FDCWD, "c", S_IFCHR | 0666, dev), 0);
    inode* c = inode_of(root, "c");
    EXPECT_EQ(c->i_mode, S_IFCHR | 0644);
    EXPECT_EQ(c->i_rdev, MKDEV(0x123, 0x45678));
    ASSERT_EQ(sys_mknod("p", S_IFIFO | 0600, dev), 0);
    EXPECT_EQ(inode_of(root, "p")->i_rdev, 0u) << "a FIFO gets no device number";
}

TEST_F(syscall_fixture, PrivilegedFlagsNeedTheirCapabilities)
{
    host::cred_scope creds;
    creds.unprivileged();
    EXPECT_EQ(sys_renameat2(AT_FDCWD, "f", AT_FDCWD, "g", RENAME_WHITEOUT), -EPERM);
    // Without the capability, the empty source name is reported as a missing name and not as a
    // permission error.
    EXPECT_EQ(sys_linkat(AT_FDCWD, "", AT_FDCWD, "g", AT_EMPTY_PATH), -ENOENT);
    EXPECT_EQ(sys_mknod("c", S_IFCHR | 0600, 0x101), -EPERM);
    EXPECT_EQ(tree(), START);
}

TEST_F(syscall_fixture, ProtectedHardlinksNeedOwnershipOrASafeSource)
{
    inode* f = inode_of(root, "f");
    // The owner is changed directly in the inode, so that the unprivileged caller does not own the
    // file.
    f->i_uid = kuid_t{1234};
    f->i_mode = S_IFREG | 04755;  // set-user-id: never a safe source
    host::cred_scope creds;
    creds.unprivileged();
    // The same link call is made twice and only this global setting differs, so the setting alone
    // explains the two results.
    sysctl_protected_hardlinks = 1;
    EXPECT_EQ(sys_link("f", "g"), -EPERM);
    sysctl_protected_hardlinks = 0;
    EXPECT_EQ(sys_link("f", "g"), 0);
    EXPECT_EQ(inode_of(root, "g"), f);
}

TEST_F(syscall_fixture, NamesThatFaultOrAreTooLongChangeNothing)
{
    // The buffer holds a valid name, so a call that read it without faulting would go on to use
    // "g" and alter the tree.
    static char unmapped[16] = "g";
    host::user_unmapped = unmapped;
    host::user_unmapped_len = sizeof(unmapped);
    EXPECT_EQ(sys_mkdir(unmapped, 0755), -EFAULT);
    EXPECT_EQ(sys_rename("f", unmapped), -EFAULT);
    EXPECT_EQ(sys_symlink(unmapped, "g"), -EFAULT);
    EXPECT_EQ(sys_unlink(unmapped), -EFAULT);
    // The range is global state and has to be cleared before the fixture and later tests go on.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    // PATH_MAX includes the terminating zero, so PATH_MAX characters are one too many.
    std::string long_name(PATH_MAX, 'x');
    EXPECT_EQ(sys_mkdir(long_name.c_str(), 0755), -ENAMETOOLONG);
    EXPECT_EQ(sys_link("f", long_name.c_str()), -ENAMETOOLONG);
    EXPECT_EQ(tree(), START);
}

TEST_F(syscall_fixture, LinkFollowsALinkOnlyWhenAsked)
{
    ASSERT_EQ(sys_linkat(AT_FDCWD, "l", AT_FDCWD, "l2", 0), 0);
    // Without the flag the new name is a second link to the symlink's own inode; with
    // AT_SYMLINK_FOLLOW below, it is one to the file behind it.
    EXPECT_EQ(inode_of(root, "l2"), inode_of(root, "l"));
    ASSERT_EQ(sys_linkat(AT_FDCWD, "l", AT_FDCWD, "f2", AT_SYMLINK_FOLLOW), 0);
    EXPECT_EQ(inode_of(root, "f2"), inode_of(root, "f"));
}

}  // namespace
}  // namespace varnu::ramfs_test
