// The stat family: the four user records and what each refuses to carry, what the getattr
// core reports (and leaves out on a file system without access times), the flags of the
// at-variants, descriptors of every kind, the stale-handle retry, readlink's refusals and
// the inode's byte count.
#include "attrs_fixture.h"

#include <cstring>
#include <host_hooks.h>

namespace varnu::attrs_test {
namespace {

using StatTest = attrs_fixture;

// Builds values that the four copy functions accept, so a case that changes one field knows what
// caused a refusal. The access time is wider than 32 bits on purpose: the narrower records keep
// its low half, 5, and do not refuse it.
kstat file_stat()
{
    kstat st{};
    st.mode = S_IFREG | 0640;
    st.nlink = 2;
    st.ino = 77;
    st.dev = MKDEV(8, 1);
    st.uid = {1000};
    st.gid = {100};
    st.size = 4096;
    st.blksize = 4096;
    st.blocks = 8;
    st.atime = {0x100000005LL, 11};
    st.mtime = {6, 12};
    st.ctime = {7, 13};
    st.btime = {8, 14};
    st.result_mask = 0x7ff;
    return st;
}

TEST_F(StatTest, EachRecordRefusesWhatItCannotHoldAndTheWideOnesTakeIt)
{
    // Each case changes one field. A size of 0x7fffffff passes both narrow records and one more
    // fails both. The two part ways elsewhere: the old record takes a device minor or major of 256
    // that stat_record refuses, while stat_record takes inode number 0x10000, which the old one
    // refuses.
    const struct {
        const char* what;
        void (*change)(kstat*);
        int old_record, record72;
    } cases[] = {
        {"size 2^31", [](kstat* s) { s->size = 0x80000000LL; }, -EOVERFLOW, -EOVERFLOW},
        {"size 2^31 - 1", [](kstat* s) { s->size = 0x7fffffff; }, 0, 0},
        {"device minor 256", [](kstat* s) { s->dev = MKDEV(8, 256); }, 0, -EOVERFLOW},
        {"device major 256", [](kstat* s) { s->rdev = MKDEV(256, 0); }, 0, -EOVERFLOW},
        {"inode number 2^16", [](kstat* s) { s->ino = 0x10000; }, -EOVERFLOW, 0},
        {"inode number 2^32", [](kstat* s) { s->ino = 0x100000000ULL; }, -EOVERFLOW, -EOVERFLOW},
        {"link count 2^16", [](kstat* s) { s->nlink = 0x10000; }, -EOVERFLOW, -EOVERFLOW},
    };
    // With no warnings left to give, the old copies below log nothing.
    host_set_old_stat_warnings(0);
    for (const auto& c : cases) {
        // A fresh record each turn, so the changes do not add up.
        kstat st = file_stat();
        c.change(&st);
        stat_old_record o;
        stat_record r;
        stat64_record w;
        statx_record x;
        EXPECT_EQ(copy_stat_old_to_user(&st, &o), c.old_record) << c.what;
        EXPECT_EQ(copy_stat_to_user(&st, &r), c.record72) << c.what;
        EXPECT_EQ(copy_stat64_to_user(&st, &w), 0) << c.what;
        // Success alone would not show a cut value, so the number and the size are compared in
        // full.
        EXPECT_EQ(w.ino, st.ino) << c.what;
        EXPECT_EQ(w.size, st.size) << c.what;
        EXPECT_EQ(copy_statx_to_user(&st, &x), 0) << c.what;
    }
}

TEST_F(StatTest, TheRecordsCarryEveryFieldInTheirEncoding)
{
    kstat st = file_stat();
    // Both halves need more than 8 bits, so the minor is split around the major: 0x78, 0x123
    // shifted by 8 and 0x456 shifted by 20 make 0x45612378.
    st.dev = MKDEV(0x123, 0x45678);
    st.rdev = MKDEV(3, 5);
    st.attributes = STATX_ATTR_AUTOMOUNT;
    st.attributes_mask = 0x1000;

    stat64_record w;
    // The fill makes the zero checks on padding mean something: a field the copy leaves untouched
    // would come out as 0xaa bytes.
    memset(&w, 0xaa, sizeof(w));
    ASSERT_EQ(copy_stat64_to_user(&st, &w), 0);
    // The new encoding: low minor byte, the major above it, the rest of the minor above that.
    EXPECT_EQ(w.dev, 0x78u | (0x123u << 8) | (0x45600ULL << 12));
    // 3 × 256 + 5. With major and minor both below 256, the new encoding and the old one give the
    // same number, as the check on r.rdev shows.
    EXPECT_EQ(w.rdev, 0x305u);
    EXPECT_EQ(w.mode, st.mode);
    EXPECT_EQ(w.nlink, 2u);
    EXPECT_EQ(w.uid, 1000u);
    EXPECT_EQ(w.gid, 100u);
    EXPECT_EQ(w.blksize, 4096u);
    EXPECT_EQ(w.blocks, 8u);
    EXPECT_EQ(w.atime, 5u) << "the low 32 bits of the seconds";
    EXPECT_EQ(w.atime_nsec, 11u);
    EXPECT_EQ(w.mtime, 6u);
    EXPECT_EQ(w.ctime_nsec, 13u);
    EXPECT_EQ(w.pad, 0u);
    EXPECT_EQ(w.pad2, 0u);
    EXPECT_EQ(w.reserved[0] | w.reserved[1], 0u);

    statx_record x;
    memset(&x, 0xaa, sizeof(x));
    ASSERT_EQ(copy_statx_to_user(&st, &x), 0);
    // Taken from result_mask, which says which fields were filled.
    EXPECT_EQ(x.mask, 0x7ffu);
    EXPECT_EQ(x.attributes, u64(STATX_ATTR_AUTOMOUNT));
    EXPECT_EQ(x.attributes_mask, 0x1000u);
    EXPECT_EQ(x.atime.sec, 0x100000005LL) << "the whole 64-bit seconds";
    EXPECT_EQ(x.btime.sec, 8);
    EXPECT_EQ(x.btime.nsec, 14u);
    EXPECT_EQ(x.mtime.sec, 6);
    EXPECT_EQ(x.ctime.sec, 7);
    // This record keeps major and minor in separate fields, so nothing is packed or split.
    EXPECT_EQ(x.dev_major, 0x123u);
    EXPECT_EQ(x.dev_minor, 0x45678u);
    EXPECT_EQ(x.rdev_major, 3u);
    EXPECT_EQ(x.rdev_minor, 5u);
    EXPECT_EQ(x.spare0, 0u);
    EXPECT_EQ(x.atime.reserved, 0);
    for (u64 s : x.spare)
        EXPECT_EQ(s, 0u);

    // The old encodings: (major × 256) + minor.
    st.dev = MKDEV(8, 17);
    stat_record r;
    ASSERT_EQ(copy_stat_to_user(&st, &r), 0);
    // 8 × 256 + 17 = 2065, which is 0x811. The device was changed first because stat_record would
    // refuse the wide one used above.
    EXPECT_EQ(r.dev, 0x811u);
    EXPECT_EQ(r.rdev, 0x305u);
    EXPECT_EQ(r.nlink, 2u);
    EXPECT_EQ(r.pad, 0u);
    EXPECT_EQ(r.atime, 5u);
    EXPECT_EQ(r.mtime_nsec, 12u);
    EXPECT_EQ(r.reserved[0] | r.reserved[1], 0u);

    // Ids are those of the caller's namespace; one that has no mapping there is the overflow id.
    st.uid = INVALID_UID;
    ASSERT_EQ(copy_stat_to_user(&st, &r), 0);
    EXPECT_EQ(r.uid, OVERFLOW_UID);

    host_set_old_stat_warnings(0);
    st.uid = {0x12345};
    stat_old_record o;
    ASSERT_EQ(copy_stat_old_to_user(&st, &o), 0);
    // User ids are cut without an error, while this record refuses an inode number or link count
    // that is too wide.
    EXPECT_EQ(o.uid, 0x2345u) << "cut to 16 bits";
    EXPECT_EQ(o.dev, 0x811u);
    EXPECT_EQ(o.size, 4096u);
    EXPECT_EQ(o.ctime, 7u);
    EXPECT_EQ(o.pad, 0u);

    // A record that cannot be written.
    host::user_unmapped = reinterpret_cast<const char*>(&x) + 200;
    // One unreadable byte inside the record is enough for the whole copy to report a fault.
    host::user_unmapped_len = 1;
    EXPECT_EQ(copy_statx_to_user(&st, &x), -EFAULT);
}

TEST_F(StatTest, TheOldRecordWarnsItsFirstFiveCallersByName)
{
    // The allowance outlives a call and counts down, so the test sets it to a known value and puts
    // it at 0 when done, to keep later tests quiet.
    host_set_old_stat_warnings(5);
    strncpy(current->comm, "oldprog", sizeof(current->comm));
    node* f = make(S_IFREG | 0644);
    int fd = open_fd(f, O_RDONLY);
    stat_old_record o;
    // Seven calls against an allowance of five: the last two must succeed without a line in the
    // log.
    for (int i = 0; i < 7; i++)
        ASSERT_EQ(sys_fstat_old(unsigned(fd), &o), 0);
    const std::string line = "VFS: Warning: oldprog using old stat() call. Recompile your binary.";
    size_t count = 0;
    // Each search starts one character past the last hit, so the same line is not counted twice.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
        count++;
    EXPECT_EQ(count, 5u) << log;
    close_fd(fd);
    host_set_old_stat_warnings(0);
}

TEST_F(StatTest, DescriptorsOfEveryKindAreReportedAndBadOnesRefused)
{
    node* f = make(S_IFREG | 0600, 7, 8);
    f->ino.i_size = 1234;
    int plain = open_fd(f, O_RDONLY);
    int path_only = open_fd(f, OF_PATH);
    // The path-only descriptor must give the same answers as the one opened for reading.
    for (int fd : {plain, path_only}) {
        stat64_record w;
        ASSERT_EQ(sys_fstat64(unsigned(fd), &w), 0) << fd;
        EXPECT_EQ(w.size, 1234);
        EXPECT_EQ(w.uid, 7u);
        EXPECT_EQ(w.ino, f->ino.i_ino);
        // Major 8, minor 1: 8 × 256 + 1.
        EXPECT_EQ(w.dev, u64(0x801));
        EXPECT_EQ(w.blksize, 4096u);
    }
    kstat st;
    // A descriptor has no last name that could be followed or not, so this flag is refused, while
    // a sync flag still makes sense.
    EXPECT_EQ(vfs_statx_fd(unsigned(plain), &st, STATX_BASIC_STATS, AT_SYMLINK_NOFOLLOW), -EINVAL);
    EXPECT_EQ(vfs_statx_fd(unsigned(plain), &st, STATX_BASIC_STATS, AT_SYNC_FORCE), 0);
    stat_record r;
    EXPECT_EQ(sys_fstat(99, &r), -EBADF);
    close_fd(plain);
    close_fd(path_only);
}

TEST_F(StatTest, StatxRefusesReservedBitsAndMixedSyncTypesBeforeLookingUp)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    statx_record x;
    // The mask sets the sync types together, and they exclude each other. One of them alone is
    // accepted further down.
    EXPECT_EQ(sys_statx(AT_FDCWD, "f", AT_SYNC_TYPE_MASK, STATX_BASIC_STATS, &x), -EINVAL);
    EXPECT_EQ(sys_statx(AT_FDCWD, "f", 0, STATX_RESERVED, &x), -EINVAL);
    EXPECT_EQ(sys_statx(AT_FDCWD, "f", 0x2, STATX_BASIC_STATS, &x), -EINVAL) << "not an AT_ flag";
    // A walk overwrites this with its own flags, so finding the marker intact afterwards proves
    // that no walk took place.
    host::walk_flags_seen = ~0u;
    // The null buffer does no harm here, as the flags are refused before there is anything to
    // store.
    EXPECT_EQ(sys_fstatat64(AT_FDCWD, "f", nullptr, 0x8000), -EINVAL);
    EXPECT_EQ(host::walk_flags_seen, ~0u) << "refused before the walk";
    ASSERT_EQ(sys_statx(AT_FDCWD, "f", AT_SYNC_NONE, STATX_BASIC_STATS, &x), 0);
    EXPECT_EQ(x.ino, f->ino.i_ino);
}

TEST_F(StatTest, TheAtFlagsChooseHowTheLastNameIsWalked)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    // The lambdas capture nothing, so they convert to plain function pointers, and each brings its
    // own record. The statx rows carry WALK_AUTOMOUNT unless told otherwise, while the stat, lstat
    // and fstatat64 rows do not.
    const struct {
        const char* what;
        long (*call)();
        unsigned walk;
    } cases[] = {
        {"statx", [] { statx_record x; return sys_statx(AT_FDCWD, "f", 0, 0, &x); },
         WALK_FOLLOW | WALK_AUTOMOUNT},
        {"statx no-follow", [] { statx_record x; return sys_statx(AT_FDCWD, "f", AT_SYMLINK_NOFOLLOW, 0, &x); },
         WALK_AUTOMOUNT},
        {"statx no automount", [] { statx_record x; return sys_statx(AT_FDCWD, "f", AT_NO_AUTOMOUNT, 0, &x); },
         WALK_FOLLOW},
        {"statx empty path", [] { statx_record x; return sys_statx(AT_FDCWD, "", AT_EMPTY_PATH, 0, &x); },
         WALK_FOLLOW | WALK_AUTOMOUNT | WALK_EMPTY},
        {"stat", [] { stat_record r; return sys_stat("f", &r); }, WALK_FOLLOW},
        {"lstat", [] { stat_record r; return sys_lstat("f", &r); }, 0},
        {"lstat64", [] { stat64_record r; return sys_lstat64("f", &r); }, 0},
        {"fstatat64", [] { stat64_record r; return sys_fstatat64(AT_FDCWD, "f", &r, AT_SYMLINK_NOFOLLOW); }, 0},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(c.call(), 0) << c.what;
        // Compared for equality, so a flag too many fails just as one too few does.
        EXPECT_EQ(host::walk_flags_seen, c.walk) << c.what;
    }
}

TEST_F(StatTest, AStaleHandleIsLookedUpOnceMoreWithRevalidation)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    stat64_record w;
    // The number of walks that will still end stale. With 1, the first try fails and the second,
    // made with WALK_REVAL, succeeds.
    host::walk_stale_results = 1;
    EXPECT_EQ(sys_stat64("f", &w), 0);
    EXPECT_TRUE(host::walk_flags_seen & WALK_REVAL);
    // Both tries are used up, so the error reaches the caller.
    host::walk_stale_results = 2;
    EXPECT_EQ(sys_stat64("f", &w), -ESTALE) << "only one retry";
    // No stale results are left by now, so the walk's own error comes back.
    host::walk_target = nullptr;
    EXPECT_EQ(sys_stat64("f", &w), -ENOENT);
}

TEST_F(StatTest, WithoutAccessTimesTheMaskLeavesThemOutUnlessTheFileSystemReportsThem)
{
    node* plain = make(S_IFREG | 0644);
    // This node has its own getattr, which reports the access time itself; the plain one gets the
    // generic fill.
    node* own = make(S_IFREG | 0644, 0, 0, &atime_iops);
    plain->ino.i_flags |= S_AUTOMOUNT;
    kstat st;
    path p = path_of(plain);
    ASSERT_EQ(vfs_getattr(&p, &st, STATX_ALL, 0), 0);
    // STATX_ALL was asked for, but the mask tells what was filled in, not what was wanted.
    EXPECT_EQ(st.result_mask, u32(STATX_BASIC_STATS));
    EXPECT_EQ(st.attributes, u64(STATX_ATTR_AUTOMOUNT));
    EXPECT_EQ(st.btime.tv_sec, 0) << "no creation time from the generic fill";

    // Each flag is set alone, as either one is enough to drop the access time from the generic
    // answer.
    for (u32 flags : {SB_RDONLY, SB_NOATIME}) {
        sb.s_flags = flags;
        ASSERT_EQ(vfs_getattr(&p, &st, STATX_ALL, 0), 0);
        EXPECT_EQ(st.result_mask, u32(STATX_BASIC_STATS & ~STATX_ATIME)) << flags;
        path q = path_of(own);
        ASSERT_EQ(vfs_getattr(&q, &st, STATX_ALL, 0), 0);
        EXPECT_EQ(st.result_mask, u32(STATX_BASIC_STATS)) << flags;
    }
}

TEST_F(StatTest, ReadlinkRefusesBadSizesAndFilesThatAreNoLinks)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    char buf[16];
    host::walk_flags_seen = ~0u;
    EXPECT_EQ(sys_readlink("f", buf, 0), -EINVAL);
    EXPECT_EQ(sys_readlink("f", buf, -1), -EINVAL);
    EXPECT_EQ(host::walk_flags_seen, ~0u) << "refused before the walk";
    // The same error as for a bad size, but found later: the size is good, so the walk runs and
    // the file turns out not to be a link.
    EXPECT_EQ(sys_readlinkat(AT_FDCWD, "f", buf, sizeof(buf)), -EINVAL);
    EXPECT_EQ(host::walk_flags_seen, WALK_EMPTY) << "the last name is not followed";
}

// i_blocks counts whole units of 512 bytes and i_bytes holds the rest, which stays below 512; the
// total is i_blocks × 512 + i_bytes.
TEST(InodeBytes, TheCountCarriesAndBorrowsAcrossWholeBlocks)
{
    inode in{};
    inode_add_bytes(&in, 300);
    // 300 + 300 = 600, which is one block and 88 bytes.
    inode_add_bytes(&in, 300);
    EXPECT_EQ(in.i_blocks, 1u);
    EXPECT_EQ(in.i_bytes, 88u);
    EXPECT_EQ(inode_get_bytes(&in), 600);
    // 1524 is two blocks and 500 bytes. 88 + 500 = 588 carries one more block, giving 1 + 2 + 1 =
    // 4 and 76.
    inode_add_bytes(&in, 1024 + 500);
    EXPECT_EQ(in.i_blocks, 4u);
    EXPECT_EQ(in.i_bytes, 76u);
    // 76 is less than 100, so one block turns back into bytes: 76 + 512 - 100 = 488.
    inode_sub_bytes(&in, 100);  // borrows a block
    EXPECT_EQ(in.i_blocks, 3u);
    EXPECT_EQ(in.i_bytes, 488u);
    EXPECT_EQ(inode_get_bytes(&in), 2024);
    inode_sub_bytes(&in, 2024);
    EXPECT_EQ(inode_get_bytes(&in), 0);
    // Replaces the count rather than adding to it: 9 × 512 = 4608, and 392 remain.
    inode_set_bytes(&in, 5000);
    EXPECT_EQ(in.i_blocks, 9u);
    EXPECT_EQ(in.i_bytes, 392u);
}

}  // namespace
}  // namespace varnu::attrs_test
