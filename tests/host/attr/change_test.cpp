// Attribute changes: what notify_change refuses, how it fills in times and turns the kill
// bits into a mode change, which changes setattr_prepare allows whom, what setattr_copy
// keeps of the mode, the size limits, and the copies of a stacked file system.
#include "../stat/attrs_fixture.h"

#include <uapi/varnu/capability.h>

namespace varnu::attrs_test {
namespace {

using ChangeTest = attrs_fixture;

// The request is passed by value, so whatever notify_change fills in or clears stays in this copy.
// A test can therefore send one iattr several times, and must read the completed attributes from
// the node's recorded changes. The inode lock is held around the call and released before the
// result is returned, on failure too.
int change(node* n, iattr attr)
{
    inode_lock(&n->ino);
    int err = notify_change(&n->d, &attr, nullptr);
    inode_unlock(&n->ino);
    return err;
}

// Starts from the empty set, so a check that passes with the result rests on this one capability
// and on no other.
kernel_cap_t only(int cap)
{
    kernel_cap_t c = __cap_empty_set;
    cap_raise(c, cap);
    return c;
}

// Fields other than ia_valid are zero. A test that sets ATTR_UID without filling ia_uid therefore
// asks for uid 0, not for the present owner.
iattr request(u32 valid)
{
    iattr a{};
    a.ia_valid = valid;
    return a;
}

TEST_F(ChangeTest, ImmutableAndAppendOnlyFilesRefuseOwnerModeAndExplicitTimes)
{
    const struct {
        u32 flag;
        u32 valid;
        int want;
    } cases[] = {
        {S_IMMUTABLE, ATTR_MODE, -EPERM},   {S_IMMUTABLE, ATTR_UID, -EPERM},
        {S_IMMUTABLE, ATTR_GID, -EPERM},    {S_IMMUTABLE, ATTR_TIMES_SET | ATTR_ATIME, -EPERM},
        {S_IMMUTABLE, ATTR_TOUCH | ATTR_MTIME, -EPERM},
        {S_APPEND, ATTR_MODE, -EPERM},      {S_APPEND, ATTR_UID, -EPERM},
        {S_APPEND, ATTR_TIMES_SET | ATTR_MTIME, -EPERM},
        {S_APPEND, ATTR_TOUCH | ATTR_MTIME, 0},  // "now" stays possible on an append-only file
        {S_IMMUTABLE, ATTR_CTIME, 0},
    };
    // Each row gets a fresh node, because both the inode flag and the setattr count belong to the
    // node and would carry over into the next row.
    for (const auto& c : cases) {
        node* f = make(S_IFREG | 0644);
        f->ino.i_flags = c.flag;
        iattr a = request(c.valid);
        // The new mode is present in every row but asked for only where ATTR_MODE is set. In the
        // two rows that succeed it must be ignored, which is why the mode check below expects 0644
        // for them as well.
        a.ia_mode = S_IFREG | 0600;
        EXPECT_EQ(change(f, a), c.want) << c.flag << " " << c.valid;
        // A refusal has to come before the file's own setattr is reached, so the count stays 0 for
        // -EPERM and is 1 for an accepted change.
        EXPECT_EQ(f->setattr_calls, c.want ? 0 : 1);
        EXPECT_EQ(f->ino.i_mode, S_IFREG | 0644);
    }
}

TEST_F(ChangeTest, KillBitsBecomeAModeChangeOnlyWhenThereIsSomethingToKill)
{
    const struct {
        u16 mode;
        u32 valid;
        bool calls_setattr;
        u16 after;
    } cases[] = {
        {S_IFREG | 0755, ATTR_KILL_SUID, false, S_IFREG | 0755},
        {S_IFREG | 04755, ATTR_KILL_SUID, true, S_IFREG | 0755},
        {S_IFREG | 02755, ATTR_KILL_SGID, true, S_IFREG | 0755},
        // Set-group-id without group execute marks mandatory locking, not a privilege.
        {S_IFREG | 02745, ATTR_KILL_SGID, false, S_IFREG | 02745},
        {S_IFREG | 06755, ATTR_KILL_SUID | ATTR_KILL_SGID, true, S_IFREG | 0755},
        {S_IFREG | 04755, ATTR_KILL_SGID | ATTR_CTIME, true, S_IFREG | 04755},
    };
    // The bits are judged one at a time: 04755 with ATTR_KILL_SUID becomes 0755, while 04755 with
    // ATTR_KILL_SGID has nothing to lose. That last row still reaches setattr because ATTR_CTIME
    // remains to be done once the kill bit is dropped.
    for (const auto& c : cases) {
        node* f = make(c.mode);
        // The result is 0 whether or not anything was killed. For 0755 and 02745 the setattr count
        // is what tells a skipped call from one that wrote the same mode back.
        EXPECT_EQ(change(f, request(c.valid)), 0) << std::oct << c.mode;
        EXPECT_EQ(f->setattr_calls, c.calls_setattr ? 1 : 0) << std::oct << c.mode;
        EXPECT_EQ(f->ino.i_mode, c.after) << std::oct << c.mode;
    }
}

TEST_F(ChangeTest, TimesAreFilledInAndExplicitOnesTruncatedToTheGranularity)
{
    // With a granularity of 1000 ns the explicit 678901 ns is rounded down to 678000, and the
    // times taken from the clock must be multiples of 1000 too.
    sb.s_time_gran = 1000;
    node* f = make(S_IFREG | 0644);
    iattr a = request(ATTR_ATIME | ATTR_MTIME | ATTR_CTIME | ATTR_MTIME_SET);
    a.ia_mtime = {12345, 678901};
    ASSERT_EQ(change(f, a), 0);
    ASSERT_EQ(f->changes.size(), 1u);
    // The local request was copied by the helper and still holds the untruncated values, so the
    // completed one is read from what setattr received.
    const iattr& got = f->changes[0];
    EXPECT_EQ(got.ia_mtime.tv_sec, 12345);
    EXPECT_EQ(got.ia_mtime.tv_nsec, 678000);
    EXPECT_EQ(got.ia_atime.tv_sec, got.ia_ctime.tv_sec) << "the access time not given is now";
    EXPECT_EQ(got.ia_atime.tv_nsec, got.ia_ctime.tv_nsec);
    EXPECT_EQ(got.ia_ctime.tv_nsec % 1000, 0);
    EXPECT_EQ(f->ino.i_mtime.tv_sec, 12345);
    EXPECT_EQ(f->ino.i_ctime.tv_sec, got.ia_ctime.tv_sec);
}

TEST_F(ChangeTest, IdsTheSuperblockCannotStoreAreRefused)
{
    node* f = make(S_IFREG | 0644);
    iattr a = request(ATTR_UID);
    a.ia_uid = INVALID_UID;
    EXPECT_EQ(change(f, a), -EOVERFLOW);
    // This request names no group at all. It is refused because the inode's existing group is
    // invalid and the change would leave it so; a request that replaced the group would be a
    // different case.
    node* orphan = make(S_IFREG | 0644);
    orphan->ino.i_gid = INVALID_GID;
    EXPECT_EQ(change(orphan, request(ATTR_MODE)), -EOVERFLOW) << "the group stays invalid";
    EXPECT_EQ(f->setattr_calls + orphan->setattr_calls, 0);
}

TEST_F(ChangeTest, OwnershipChangesNeedTheOwnerOrCapChown)
{
    host::cred_scope as;
    as.playing.fsuid = {1000};
    as.playing.fsgid = {1000};
    as.unprivileged();
    const struct {
        const char* what;
        u32 owner;
        u32 valid;
        u32 uid, gid;
        int want;
    } cases[] = {
        {"owner keeps the owner", 1000, ATTR_UID, 1000, 0, 0},
        {"owner gives the file away", 1000, ATTR_UID, 2000, 0, -EPERM},
        {"non-owner takes the file", 2000, ATTR_UID, 1000, 0, -EPERM},
        {"owner to its own group", 1000, ATTR_GID, 0, 1000, 0},
        {"owner keeps the group", 1000, ATTR_GID, 0, 5, 0},
        {"owner to a foreign group", 1000, ATTR_GID, 0, 3000, -EPERM},
        {"non-owner to its group", 2000, ATTR_GID, 0, 1000, -EPERM},
        {"non-owner with force", 2000, ATTR_UID | ATTR_FORCE, 1000, 0, 0},
    };
    // Every file starts in group 5, which is not the caller's group 1000. Keeping group 5 is
    // allowed since nothing changes, moving to 1000 is allowed as the caller's own group, and 3000
    // is neither, hence -EPERM.
    for (const auto& c : cases) {
        node* f = make(S_IFREG | 0644, c.owner, 5);
        iattr a = request(c.valid);
        a.ia_uid = {c.uid};
        a.ia_gid = {c.gid};
        EXPECT_EQ(change(f, a), c.want) << c.what;
    }
    // Owner 2000 and the new ids 3000 are all foreign to the caller, who is still uid 1000, so the
    // capability is the one thing that can let this through.
    as.playing.cap_effective = only(CAP_CHOWN);
    node* f = make(S_IFREG | 0644, 2000, 5);
    iattr a = request(ATTR_UID | ATTR_GID);
    a.ia_uid = {3000};
    a.ia_gid = {3000};
    EXPECT_EQ(change(f, a), 0) << "CAP_CHOWN may give any file to anyone";
    EXPECT_EQ(f->ino.i_uid.val, 3000u);
    EXPECT_EQ(f->ino.i_gid.val, 3000u);
}

TEST_F(ChangeTest, ModeAndExplicitTimesNeedTheOwnerAndSetGroupIdNeedsTheGroup)
{
    host::cred_scope as;
    as.playing.fsuid = {1000};
    as.playing.fsgid = {1000};
    as.unprivileged();

    node* theirs = make(S_IFREG | 0644, 2000, 2000);
    iattr mode = request(ATTR_MODE);
    mode.ia_mode = S_IFREG | 0777;
    EXPECT_EQ(change(theirs, mode), -EPERM);
    iattr times = request(ATTR_ATIME | ATTR_ATIME_SET | ATTR_TIMES_SET);
    EXPECT_EQ(change(theirs, times), -EPERM);

    // The owner outside the file's group: the new mode loses set-group-id.
    node* mine = make(S_IFREG | 0644, 1000, 2000);
    // The caller's group is 1000 and the file's is 2000, so 02755 is stored as 0755. The call
    // still returns 0: the bit is dropped silently instead of the change being refused.
    mode.ia_mode = S_IFREG | 02755;
    ASSERT_EQ(change(mine, mode), 0);
    EXPECT_EQ(mine->ino.i_mode, S_IFREG | 0755);
    // In the group it keeps it, and also when the same change moves the file to its group.
    node* grouped = make(S_IFREG | 0644, 1000, 1000);
    ASSERT_EQ(change(grouped, mode), 0);
    EXPECT_EQ(grouped->ino.i_mode, S_IFREG | 02755);
    iattr both = request(ATTR_MODE | ATTR_GID);
    both.ia_mode = S_IFREG | 02755;
    both.ia_gid = {1000};
    // The inode is still in group 2000 when the mode is judged. The bit survives because the check
    // uses the requested group 1000 when ATTR_GID is part of the same change.
    node* moving = make(S_IFREG | 0644, 1000, 2000);
    ASSERT_EQ(change(moving, both), 0);
    EXPECT_EQ(moving->ino.i_mode, S_IFREG | 02755);
    EXPECT_EQ(change(mine, times), 0) << "the owner may set times";
}

TEST_F(ChangeTest, TheCopyDropsSetGroupIdOutsideTheGroup)
{
    host::cred_scope as;
    as.playing.fsgid = {1000};
    as.unprivileged();
    inode in{};
    in.i_gid = {2000};
    iattr a = request(ATTR_MODE | ATTR_UID);
    a.ia_mode = S_IFREG | 02770;
    a.ia_uid = {5};
    // setattr_copy is called directly, without notify_change or the permission checks before it,
    // so it has to drop the bit by itself. No ATTR_GID is given, so the inode's own group 2000 is
    // compared with the caller's 1000.
    setattr_copy(&in, &a);
    EXPECT_EQ(in.i_mode, S_IFREG | 0770);
    EXPECT_EQ(in.i_uid.val, 5u);
    as.playing.cap_effective = only(CAP_FSETID);
    // The same request goes in again with the capability as the sole difference, so the return of
    // 02000 can be put down to CAP_FSETID.
    setattr_copy(&in, &a);
    EXPECT_EQ(in.i_mode, S_IFREG | 02770) << "CAP_FSETID keeps it";
}

TEST_F(ChangeTest, SizesBeyondTheLimitsAndShrinkingASwapFileAreRefused)
{
    sb.s_maxbytes = 1 << 20;
    node* f = make(S_IFREG | 0644);
    f->ino.i_size = 4096;
    EXPECT_EQ(inode_newsize_ok(&f->ino, 1 << 20), 0);
    EXPECT_EQ(inode_newsize_ok(&f->ino, (1 << 20) + 1), -EFBIG);
    // Both limits are inclusive: 8192 passes and 8193 does not. The superblock's limit is tried
    // before this line because 1 << 20 would exceed the task's limit from here on.
    current->signal->rlim[RLIMIT_FSIZE].rlim_cur = 8192;
    EXPECT_EQ(inode_newsize_ok(&f->ino, 8192), 0);
    EXPECT_EQ(inode_newsize_ok(&f->ino, 8193), -EFBIG) << "the task's file-size limit";
    EXPECT_EQ(inode_newsize_ok(&f->ino, 0), 0) << "shrinking is not limited";
    f->ino.i_flags |= S_SWAPFILE;
    // The size is still 4096, since inode_newsize_ok checks without changing anything. So 100
    // shrinks the swap file and is refused, while 8000 grows it and stays below 8192.
    EXPECT_EQ(inode_newsize_ok(&f->ino, 100), -ETXTBSY);
    EXPECT_EQ(inode_newsize_ok(&f->ino, 8000), 0) << "growing a swap file is the limit's question";

    // Even the kernel's own changes cannot pass the size checks.
    iattr a = request(ATTR_SIZE | ATTR_FORCE);
    a.ia_size = 10;
    EXPECT_EQ(change(f, a), -ETXTBSY);
    EXPECT_EQ(f->ino.i_size, 4096);
}

TEST_F(ChangeTest, TouchNeedsOnlyWritePermissionOfANonOwner)
{
    host::cred_scope as;
    as.playing.fsuid = {1000};
    as.playing.fsgid = {1000};
    as.unprivileged();
    // The caller is neither owner nor in group 2000, so the last octal digit decides: 6 grants
    // write and 4 does not. The refusal is -EACCES, a failed permission check, and not the -EPERM
    // given to a non-owner who sets explicit times.
    node* writable = make(S_IFREG | 0666, 2000, 2000);
    node* readonly = make(S_IFREG | 0644, 2000, 2000);
    u32 touch = ATTR_TOUCH | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
    EXPECT_EQ(change(writable, request(touch)), 0);
    EXPECT_EQ(change(readonly, request(touch)), -EACCES);
    EXPECT_EQ(readonly->setattr_calls, 0);
}

TEST_F(ChangeTest, StackedInodesTakeTheLowerOnesAttributes)
{
    // The values are all distinct, so a field copied from the wrong source would show. The block
    // bits of 12 checked below are not set here; they come with the node that make returns.
    node* lower = make(S_IFREG | 0640, 7, 8);
    lower->ino.i_size = 999;
    lower->ino.i_blocks = 3;
    lower->ino.i_rdev = MKDEV(1, 2);
    lower->ino.i_mtime = {55, 66};
    lower->ino.i_flags = S_APPEND;
    lower->ino.i_nlink = 4;
    inode upper{};
    upper.i_sb = &sb;
    fsstack_copy_inode_size(&upper, &lower->ino);
    EXPECT_EQ(upper.i_size, 999);
    EXPECT_EQ(upper.i_blocks, 3u);
    fsstack_copy_attr_all(&upper, &lower->ino);
    EXPECT_EQ(upper.i_mode, S_IFREG | 0640);
    EXPECT_EQ(upper.i_uid.val, 7u);
    EXPECT_EQ(upper.i_gid.val, 8u);
    EXPECT_EQ(upper.i_rdev, MKDEV(1, 2));
    EXPECT_EQ(upper.i_mtime.tv_nsec, 66);
    EXPECT_EQ(upper.i_blkbits, 12);
    EXPECT_EQ(upper.i_flags, S_APPEND);
    EXPECT_EQ(upper.i_nlink, 4u);
}

}  // namespace
}  // namespace varnu::attrs_test
