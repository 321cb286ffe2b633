// Access through the overlay: the caller is checked against the overlay inode, the mounter
// against the real one; flag and size changes that the real file refuses copy nothing up.
#include "overlay_fixture.h"

#include <host_cred.h>

#include <uapi/varnu/fs.h>

namespace varnu::overlay_test {
namespace {

using Access = overlay_fixture;

TEST_F(Access, TheCallerIsCheckedOnTheOverlayAndTheMounterOnTheLayer)
{
    layers();
    ASSERT_EQ(put("/l/mine", "m"), 0);
    ASSERT_EQ(put("/l/root", "r"), 0);
    ASSERT_EQ(sys_chmod("/l/root", 0644), 0);
    ASSERT_EQ(sys_chown("/l/mine", 1000, 1000), 0);
    // Ownership is uid 1000's only way past mode 0600, and the copy in /u has to show the same
    // owner and mode.
    ASSERT_EQ(sys_chmod("/l/mine", 0600), 0);
    ASSERT_EQ(sys_chmod("/m", 0777), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    {
        host::cred_scope user;
        user.playing.uid = user.playing.euid = user.playing.fsuid = kuid_t{1000};
        user.playing.gid = user.playing.egid = user.playing.fsgid = kgid_t{1000};
        user.unprivileged();
        // Uid 1000 is neither the owner nor in the group, so 0644 leaves it read access alone; the
        // refusal has to come before any copy-up.
        EXPECT_EQ(put("/m/root", "x", O_WRONLY), -EACCES) << "the overlay inode is root's 0644";
        EXPECT_EQ(put("/m/mine", "mine now", O_WRONLY | O_TRUNC), 0) << log;
        EXPECT_EQ(get("/m/mine"), "mine now");
        // Owning the file is not enough: trusted.* attributes need CAP_SYS_ADMIN.
        EXPECT_EQ(sys_setxattr("/m/mine", "trusted.x", "1", 1, 0), -EPERM);
    }
    stat64_record st = {};
    ASSERT_EQ(sys_lstat64("/u/mine", &st), 0);
    EXPECT_EQ(st.uid, 1000u) << "the copy keeps its owner";
    EXPECT_EQ(st.mode, u32(S_IFREG | 0600));
    EXPECT_FALSE(exists("/u/root"));
}

TEST_F(Access, TruncatingAFileBeingExecutedCopiesNothing)
{
    layers();
    ASSERT_EQ(put("/l/prog", "binary"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    path p;
    ASSERT_EQ(kern_path("/l/prog", 0, &p), 0);
    // Exec does the same to a running program: the real lower inode's write count goes from 0 to
    // -1. The overlay inode is not touched here, so the refusal must come from the layer.
    ASSERT_EQ(inode_deny_write_access(p.dentry->d_inode), 0);
    EXPECT_EQ(sys_truncate64("/m/prog", 0), -ETXTBSY);
    EXPECT_FALSE(exists("/u/prog"));
    // Back from -1 to 0 while p still holds the dentry; otherwise the truncation to 3 would get
    // -ETXTBSY too.
    atomic_inc(&p.dentry->d_inode->i_writecount);
    path_put(&p);
    EXPECT_EQ(sys_truncate64("/m/prog", 3), 0);
    EXPECT_EQ(get("/m/prog"), "bin");
}

TEST_F(Access, DeduplicationWithALowerFileCopiesNothingUp)
{
    layers();
    ASSERT_EQ(put("/l/a", "same"), 0);
    ASSERT_EQ(mount_overlay(standard), 0) << log;
    ASSERT_EQ(put("/m/b", "same"), 0);
    path pa;
    ASSERT_EQ(kern_path("/m/a", 0, &pa), 0);
    filp* fa = dentry_open(&pa, O_RDONLY, current_cred());
    path_put(&pa);
    ASSERT_FALSE(IS_ERR(fa));
    path pb;
    ASSERT_EQ(kern_path("/m/b", 0, &pb), 0);
    filp* fb = dentry_open(&pb, O_RDWR, current_cred());
    path_put(&pb);
    ASSERT_FALSE(IS_ERR(fb));
    // a is still lower-only, while b was made through the mount and is upper. Sharing blocks would
    // first need a copy of a, so even equal data gets -EPERM.
    EXPECT_EQ(fa->f_op->remap_file_range(fa, 0, fb, 0, 4, REMAP_FILE_DEDUP), -EPERM);
    EXPECT_EQ(fa->f_op->remap_file_range(fa, 0, fb, 0, 4, 0x80), -EINVAL);
    EXPECT_FALSE(exists("/u/a"));
    fput(fa);
    fput(fb);
}

}  // namespace
}  // namespace varnu::overlay_test
