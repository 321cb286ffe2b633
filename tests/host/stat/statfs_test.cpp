// File-system statistics: the core's defaults and flags, the narrow record's refusal of
// counters that do not fit 32 bits (an uncounted inode total passes), the wide record's size
// argument, path and descriptor forms, and ustat, which finds a superblock by device number.
#include "attrs_fixture.h"

#include "../super/super_fixture.h"

#include <cstring>

#include <varnu/statfs.h>
#include <uapi/varnu/statfs.h>

namespace varnu::attrs_test {
namespace {

using StatfsTest = attrs_fixture;

// One field at a time goes out of range, and the same descriptor is asked through both calls. The
// narrow one must refuse each value it would have to cut, with one exception: inode counts of all
// ones mean "not counted" and pass.
TEST_F(StatfsTest, NarrowCountersMustFitAndUncountedInodesPass)
{
    const struct {
        const char* what;
        void (*set)(kstatfs*);
        int narrow;
    } cases[] = {
        {"small", [](kstatfs*) {}, 0},
        {"2^32 blocks", [](kstatfs* s) { s->f_blocks = 1ULL << 32; }, -EOVERFLOW},
        {"2^32 free", [](kstatfs* s) { s->f_bfree = 1ULL << 32; }, -EOVERFLOW},
        {"2^32 available", [](kstatfs* s) { s->f_bavail = 1ULL << 32; }, -EOVERFLOW},
        {"2^32 inodes", [](kstatfs* s) { s->f_files = 1ULL << 32; }, -EOVERFLOW},
        {"2^32 free inodes", [](kstatfs* s) { s->f_ffree = 1ULL << 32; }, -EOVERFLOW},
        {"uncounted inodes", [](kstatfs* s) { s->f_files = s->f_ffree = ~0ULL; }, 0},
        {"negative block size", [](kstatfs* s) { s->f_bsize = -1; }, -EOVERFLOW},
        {"negative fragment size", [](kstatfs* s) { s->f_frsize = -4096; }, -EOVERFLOW},
    };
    node* root = make(S_IFDIR | 0755);
    int fd = open_fd(root, O_RDONLY);
    for (const auto& c : cases) {
        // Cleared and filled again each turn, so that only the current case's change is in force
        // when the file system answers from it.
        stats = {};
        stats.f_type = 0x1234;
        stats.f_bsize = 4096;
        stats.f_blocks = 100;
        stats.f_files = 50;
        c.set(&stats);
        statfs_record n;
        EXPECT_EQ(fstatfs_syscall(unsigned(fd), &n), c.narrow) << c.what;
        statfs64_record w;
        // The wide call has to succeed even for the cases that the narrow one refuses.
        ASSERT_EQ(fstatfs64_syscall(unsigned(fd), sizeof(w), &w), 0) << c.what;
        EXPECT_EQ(w.blocks, stats.f_blocks) << c.what;
        EXPECT_EQ(w.files, stats.f_files) << c.what;
        // n is looked at only after a success, since a refused call need not have written it.
        if (c.narrow == 0) {
            // For the uncounted case, all ones in 64 bits become 0xffffffff, which is still all
            // ones for a 32-bit reader.
            EXPECT_EQ(n.files, u32(stats.f_files)) << c.what;
            EXPECT_EQ(n.blocks, 100u) << c.what;
        }
    }
    close_fd(fd);
}

TEST_F(StatfsTest, TheRecordsCarryTheFileSystemsValuesAndTheCoresFlags)
{
    node* root = make(S_IFDIR | 0755);
    stats = {};
    stats.f_type = 0x858458f6;
    stats.f_bsize = 1024;
    stats.f_blocks = 10;
    stats.f_bfree = 9;
    stats.f_bavail = 8;
    stats.f_files = 7;
    stats.f_ffree = 6;
    stats.f_fsid[0] = 0x11;
    stats.f_fsid[1] = 0x22;
    stats.f_namelen = 255;
    // Nonsense on purpose: none of these bits may show in the result, which has to be ST_VALID
    // alone.
    stats.f_flags = 0x7777;  // the core's to fill
    stats.f_spare[2] = 5;    // the file system's to leave zero; only the wide record copies it
    walk_to(root);

    statfs_record n;
    // Filled so that the zeros expected in spare must have been written by the call.
    memset(&n, 0xaa, sizeof(n));
    ASSERT_EQ(statfs_syscall("/", &n), 0);
    EXPECT_EQ(u32(n.type), 0x858458f6u);
    EXPECT_EQ(n.bsize, 1024);
    EXPECT_EQ(n.frsize, 1024) << "the block size when the file system gives none";
    EXPECT_EQ(n.blocks, 10u);
    EXPECT_EQ(n.bfree, 9u);
    EXPECT_EQ(n.bavail, 8u);
    EXPECT_EQ(n.ffree, 6u);
    EXPECT_EQ(n.fsid[1], 0x22);
    EXPECT_EQ(n.namelen, 255);
    EXPECT_EQ(n.flags, ST_VALID);
    EXPECT_EQ(n.spare[0] | n.spare[1] | n.spare[2] | n.spare[3], 0) << "written as zeros";
    EXPECT_EQ(host::walk_flags_seen, WALK_FOLLOW | WALK_AUTOMOUNT);

    statfs64_record w;
    memset(&w, 0xaa, sizeof(w));
    // The size has to match the record: 84 is refused and 88 accepted.
    EXPECT_EQ(statfs64_syscall("/", 84, &w), -EINVAL);
    ASSERT_EQ(statfs64_syscall("/", 88, &w), 0);
    EXPECT_EQ(w.bfree, 9u);
    EXPECT_EQ(w.frsize, 1024);
    EXPECT_EQ(w.pad, 0) << "the padding comes from a zeroed record";
    EXPECT_EQ(w.spare[2], 5) << "the kernel record as it is";

    // A read-only bind mount of a writable file system, with every mount flag the core maps.
    the_mount.mnt.mnt_flags = MFLAG_READONLY | MFLAG_NOSUID | MFLAG_NODEV | MFLAG_NOEXEC |
                              MFLAG_NOATIME | MFLAG_NODIRATIME | MFLAG_RELATIME;
    // The superblock is still writable here, so ST_RDONLY comes from the mount alone.
    ASSERT_EQ(statfs_syscall("/", &n), 0);
    EXPECT_EQ(n.flags, ST_VALID | ST_RDONLY | ST_NOSUID | ST_NODEV | ST_NOEXEC | ST_NOATIME |
                           ST_NODIRATIME | ST_RELATIME);
    // Cleared so that the next flags can come only from the superblock. ST_RDONLY appears again,
    // as either source sets it.
    the_mount.mnt.mnt_flags = 0;
    sb.s_flags = SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK;
    ASSERT_EQ(statfs_syscall("/", &n), 0);
    EXPECT_EQ(n.flags, ST_VALID | ST_RDONLY | ST_SYNCHRONOUS | ST_MANDLOCK);

    s32 fsid[2];
    // Goes straight from a directory entry to the file system's id, with no path walk or user
    // record.
    ASSERT_EQ(vfs_get_fsid(&root->d, fsid), 0);
    EXPECT_EQ(fsid[0], 0x11);
}

TEST_F(StatfsTest, RefusalsOfTheCallsAndTheCore)
{
    node* root = make(S_IFDIR | 0755);
    int path_only = open_fd(root, OF_PATH);
    statfs_record n;
    EXPECT_EQ(fstatfs_syscall(unsigned(path_only), &n), 0) << "a path-only descriptor will do";
    EXPECT_EQ(fstatfs_syscall(99, &n), -EBADF);
    // The size is checked before the buffer is used, so the null pointer goes unnoticed.
    EXPECT_EQ(fstatfs64_syscall(unsigned(path_only), 64, nullptr), -EINVAL);

    host::user_unmapped = reinterpret_cast<const char*>(&n) + 60;
    host::user_unmapped_len = 1;
    EXPECT_EQ(fstatfs_syscall(unsigned(path_only), &n), -EFAULT);
    // Must be lifted before n is used again, or the successful call at the end would fault too.
    host::user_unmapped = nullptr;

    // A file system without the operation makes both the call and vfs_get_fsid return -ENOSYS.
    sops.statfs = nullptr;
    EXPECT_EQ(fstatfs_syscall(unsigned(path_only), &n), -ENOSYS);
    s32 fsid[2];
    EXPECT_EQ(vfs_get_fsid(&root->d, fsid), -ENOSYS);

    walk_to(root);
    // The first walk ends stale and the second, made with WALK_REVAL, succeeds. The operation is
    // put back first, so that the call can get through to its end.
    host::walk_stale_results = 1;
    sops.statfs = fixed_statfs;
    EXPECT_EQ(statfs_syscall("/", &n), 0);
    EXPECT_TRUE(host::walk_flags_seen & WALK_REVAL);
    close_fd(path_only);
}

// ustat finds a live superblock by the old device encoding: major in bits 8-19, minor in
// bits 0-7 with its upper part in bits 20-31.
using UstatTest = super_test::SuperTest;

// The free block count is wider than 32 bits on purpose. ustat keeps the low half, 0x123, where
// the narrow statfs record would refuse.
int ustat_statfs(dentry*, kstatfs* buf)
{
    buf->f_bfree = 0x100000123ULL;
    buf->f_ffree = 77;
    return 0;
}

TEST_F(UstatTest, FindsTheSuperblockOfTheDeviceNumber)
{
    super_test::context ctx(&super_test::nodev_ops);
    super_test::mounted m;
    ASSERT_EQ(super_test::mount(ctx, &m), 0);
    superblock* s = m.sb();
    // The device number and the operations are kept so that both can be put back before the
    // unmount.
    dev_t anon = s->s_dev;
    const super_operations* ops = s->s_op;
    // A copy of the table with one entry added. It lives on this function's stack, so the
    // superblock must not point at it once the test ends.
    super_operations with_statfs = *ops;
    with_statfs.statfs = ustat_statfs;
    s->s_op = &with_statfs;
    s->s_dev = MKDEV(0x123, 0x45678);

    ustat_record u;
    memset(&u, 0xaa, sizeof(u));
    // The parts make 0x45612378: minor 0x45678 is split into 0x78 at the bottom and 0x456 from bit
    // 20, with major 0x123 between them.
    unsigned encoded = 0x78 | (0x123 << 8) | (0x456u << 20);
    ASSERT_EQ(ustat_syscall(encoded, &u), 0);
    EXPECT_EQ(u.tfree, 0x123) << "the low half";
    EXPECT_EQ(u.tinode, 77u);
    for (char c : u.fname)
        EXPECT_EQ(c, 0);
    for (char c : u.fpack)
        EXPECT_EQ(c, 0);
    // Flipping the lowest bit asks for minor 0x45679, which no mounted superblock has.
    EXPECT_EQ(ustat_syscall(encoded ^ 0x1, &u), -EINVAL) << "no superblock has that device";

    s->s_op = ops;
    // The superblock is still found, or the result would be -EINVAL; its original table has no
    // statfs.
    EXPECT_EQ(ustat_syscall(encoded, &u), -ENOSYS);
    s->s_dev = anon;
    super_test::unmount(&m);
}

}  // namespace
}  // namespace varnu::attrs_test
