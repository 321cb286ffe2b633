// The calls that change or test size, space, permissions and ownership, and the working and
// root directories: the requests they hand to notify_change, what each refuses and in which
// order, and that every reference, write access and borrowed credential is given back.
#include "../stat/attrs_fixture.h"

#include <uapi/varnu/capability.h>

namespace varnu::attrs_test {
namespace {

using CallsTest = attrs_fixture;

// Each kind of refusal has its own errno, and a refused call must leave size and write count as
// they were; only the plain file goes from 100 bytes to 10.
TEST_F(CallsTest, TruncateByPathRefusesWhatCannotBeCutAndCutsTheRest)
{
    const struct {
        const char* what;
        u16 mode;
        u32 flags;
        // The value i_writecount starts with; -1 marks a file that is being executed, which bars
        // writers.
        int writecount;
        int want;
    } cases[] = {
        {"directory", S_IFDIR | 0755, 0, 0, -EISDIR},
        {"FIFO", S_IFIFO | 0666, 0, 0, -EINVAL},
        {"character device", S_IFCHR | 0666, 0, 0, -EINVAL},
        {"append-only", S_IFREG | 0644, S_APPEND, 0, -EPERM},
        {"being executed", S_IFREG | 0644, 0, -1, -ETXTBSY},
        {"plain", S_IFREG | 0644, 0, 0, 0},
    };
    for (const auto& c : cases) {
        node* f = make(c.mode);
        f->ino.i_flags = c.flags;
        f->ino.i_size = 100;
        atomic_set(&f->ino.i_writecount, c.writecount);
        // Sets the node that the path calls after it reach, whatever name they pass, so it has to
        // be called again before another node is tested.
        walk_to(f);
        EXPECT_EQ(sys_truncate("f", 10), c.want) << c.what;
        EXPECT_EQ(f->ino.i_size, c.want ? 100 : 10) << c.what;
        // A cut takes write access for its duration, so a count that differs afterwards means the
        // access was not given back, or was dropped on a path that never got it.
        EXPECT_EQ(atomic_read(&f->ino.i_writecount), c.writecount) << c.what;
        atomic_set(&f->ino.i_writecount, 0);
    }
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    EXPECT_EQ(sys_truncate("f", -1), -EINVAL);
    // The length needs more than 32 bits: 0x180000000 cut to its low half would be 0x80000000, and
    // the size check below would catch it.
    EXPECT_EQ(sys_truncate64("f", 0x180000000LL), 0);
    EXPECT_EQ(f->ino.i_size, 0x180000000LL);
    // One change for two calls: the negative length was turned down before any request was made.
    ASSERT_EQ(f->changes.size(), 1u);
    // The time bits are masked out, so this fails if the path form also passes ATTR_FILE or a mode
    // change.
    EXPECT_EQ(f->changes[0].ia_valid & ~(ATTR_ATIME | ATTR_MTIME | ATTR_CTIME), ATTR_SIZE)
        << "no file and no times asked for by the path form";
    EXPECT_EQ(host::walk_flags_seen, WALK_FOLLOW);

    the_mount.mnt.mnt_flags = MFLAG_READONLY;
    EXPECT_EQ(sys_truncate("f", 0), -EROFS);
}

TEST_F(CallsTest, TruncateOfAPrivilegedFileStripsItsPrivileges)
{
    // The mode 06755 has both set-id bits and group execute, so user 1000 without capabilities
    // loses both and 0755 remains.
    host::cred_scope as;
    as.playing.fsuid = {1000};
    as.unprivileged();  // CAP_FSETID would keep the bits
    node* f = make(S_IFREG | 06755);
    ASSERT_EQ(truncate_dentry_size(&f->d, 0, ATTR_MTIME, nullptr), 0);
    EXPECT_EQ(f->ino.i_mode, S_IFREG | 0755);
    // Size and mode travel in a single request, so the file is never cut with its set-id bits
    // still on between two requests.
    ASSERT_EQ(f->changes.size(), 1u);
    EXPECT_TRUE(f->changes[0].ia_valid & ATTR_FORCE) << "the stripping is the kernel's, not the caller's";
    EXPECT_EQ(truncate_dentry_size(&f->d, -5, 0, nullptr), -EINVAL);
}

TEST_F(CallsTest, FtruncateNeedsAWritableRegularFileAndKeepsSmallFilesSmall)
{
    node* f = make(S_IFREG | 0644);
    node* dir = make(S_IFDIR | 0755);
    // Three descriptors share one inode, so differing answers come from how each was opened and
    // not from the file.
    int ro = open_fd(f, O_RDONLY);
    int rw = open_fd(f, O_RDWR);
    int large = open_fd(f, O_RDWR | OF_LARGEFILE);
    int d = open_fd(dir, O_RDONLY);
    EXPECT_EQ(sys_ftruncate(unsigned(ro), 5), -EINVAL);
    EXPECT_EQ(sys_ftruncate(unsigned(d), 5), -EINVAL);
    EXPECT_EQ(sys_ftruncate(99, 5), -EBADF);
    EXPECT_EQ(sys_ftruncate64(unsigned(rw), -1), -EINVAL);
    // The largest size allowed here is 0x7fffffff, so this is the first length refused. The 64-bit
    // call below takes the same length on the same descriptor, as the limit belongs to the older
    // call.
    EXPECT_EQ(sys_ftruncate(unsigned(rw), 0x80000000u), -EINVAL) << "2^31 without OF_LARGEFILE";
    // None of the five refusals above got as far as the inode's setattr.
    EXPECT_EQ(f->setattr_calls, 0);
    EXPECT_EQ(sys_ftruncate64(unsigned(rw), 0x80000000LL), 0);
    EXPECT_EQ(sys_ftruncate(unsigned(large), 0x80000001u), 0);
    EXPECT_EQ(f->ino.i_size, 0x80000001LL);
    ASSERT_EQ(f->changes.size(), 2u);
    // Unlike the path form, the descriptor form asks for new times and hands over the open file.
    EXPECT_EQ(f->changes[1].ia_valid & (ATTR_SIZE | ATTR_MTIME | ATTR_CTIME | ATTR_FILE),
              ATTR_SIZE | ATTR_MTIME | ATTR_CTIME | ATTR_FILE);
    EXPECT_NE(f->changes[1].ia_file, nullptr);
    // The flag sits on the inode, so it binds a descriptor that was itself opened without
    // O_APPEND.
    f->ino.i_flags = S_APPEND;
    EXPECT_EQ(sys_ftruncate(unsigned(rw), 0), -EPERM);
    // Cleared so that the refusals below can come only from the descriptor being path-only.
    f->ino.i_flags = 0;

    // A path-only descriptor names a file but gives no access to it.
    int path_only = open_fd(f, OF_PATH);
    EXPECT_EQ(sys_ftruncate64(unsigned(path_only), 0), -EBADF);
    EXPECT_EQ(sys_fallocate(path_only, 0, 0, 10), -EBADF);
    EXPECT_EQ(sys_fchmod(unsigned(path_only), 0600), -EBADF);
    EXPECT_EQ(sys_fchown(unsigned(path_only), 0, 0), -EBADF);
    EXPECT_EQ(f->ino.i_size, 0x80000001LL);
    EXPECT_EQ(f->ino.i_mode, S_IFREG | 0644);
    for (int fd : {ro, rw, large, d, path_only})
        close_fd(fd);
}

TEST_F(CallsTest, FallocateChecksModeFileAndRangeInOrder)
{
    node* f = make(S_IFREG | 0644);
    int rw = open_fd(f, O_RDWR);
    int ro = open_fd(f, O_RDONLY);
    // Rows run in sequence on one file. Where a row breaks two rules, its errno shows which check
    // comes first. In the -EFBIG row the offset is the largest s64, so adding a length of 2 would
    // overflow.
    const struct {
        int fd;
        int mode;
        s64 offset, len;
        long want;
    } cases[] = {
        {rw, FALLOC_FL_PUNCH_HOLE, 0, 10, -EOPNOTSUPP},
        {rw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10, 0},
        {rw, FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10, -EINVAL},
        {rw, FALLOC_FL_INSERT_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10, -EINVAL},
        {rw, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10, 0},
        {rw, FALLOC_FL_UNSHARE_RANGE | FALLOC_FL_ZERO_RANGE, 0, 10, -EINVAL},
        {rw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_KEEP_SIZE, 0, 10, -EOPNOTSUPP},
        {rw, 0x4, 0, 10, -EOPNOTSUPP},
        {rw, 0, 0, 0, -EINVAL},
        {rw, 0, -1, 10, -EINVAL},
        {rw, 0, 0x7fffffffffffffffLL, 2, -EFBIG},
        {ro, 0, 0, 10, -EBADF},
        {ro, 0x4, 0, 10, -EOPNOTSUPP},  // the mode is checked before the descriptor
        {99, 0, 0, 10, -EBADF},
        {rw, 0, 0, 10, 0},
    };
    int calls = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(sys_fallocate(c.fd, c.mode, c.offset, c.len), c.want)
            << std::hex << c.mode << " " << std::dec << c.offset << "+" << c.len;
        // Adds one for each row that should succeed, three in this table, so the comparison after
        // the loop proves that refused requests never reach the filesystem's own fallocate.
        calls += c.want == 0;
    }
    EXPECT_EQ(f->fallocate_calls, calls);
    close_fd(ro);

    // With S_APPEND set, reserving space under KEEP_SIZE is allowed, but punching a hole alters
    // existing data and is refused; S_IMMUTABLE refuses even the reservation.
    f->ino.i_flags = S_APPEND;
    EXPECT_EQ(sys_fallocate(rw, FALLOC_FL_KEEP_SIZE, 0, 10), 0) << "keeping the size appends nothing";
    EXPECT_EQ(sys_fallocate(rw, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 10), -EPERM);
    f->ino.i_flags = S_IMMUTABLE;
    EXPECT_EQ(sys_fallocate(rw, FALLOC_FL_KEEP_SIZE, 0, 10), -EPERM);
    f->ino.i_flags = S_SWAPFILE;
    EXPECT_EQ(sys_fallocate(rw, 0, 0, 10), -ETXTBSY);
    f->ino.i_flags = 0;
    close_fd(rw);

    const struct {
        u16 mode;
        long want;
    } kinds[] = {{S_IFIFO | 0666, -ESPIPE}, {S_IFDIR | 0755, -EISDIR}, {S_IFCHR | 0666, -ENODEV}};
    for (const auto& k : kinds) {
        node* n = make(k.mode);
        // All three kinds get the same file operations, so the differing answers come from the
        // file type alone.
        n->ino.i_fop = &file_fops;
        int fd = open_fd(n, S_ISDIR(k.mode) ? O_RDONLY : O_WRONLY);
        filp* file = current->files->fdt->fd[fd];
        // Without the write bit the answer would be -EBADF, as for the read-only descriptor above,
        // and the type check would not be reached.
        file->f_mode |= FM_WRITE;  // a directory cannot be opened for writing
        EXPECT_EQ(vfs_fallocate(file, 0, 0, 10), k.want) << std::oct << k.mode;
        close_fd(fd);
    }
}

// The mode argument is the usual bit set: 4 read, 2 write, 1 execute, 0 existence; 8 lies outside
// it and is invalid.
TEST_F(CallsTest, AccessAnswersForTheRealUserAndGivesItsCredentialsBack)
{
    host::cred_scope as;
    // A set-user-id program: root in effect, user 1000 in truth.
    as.playing.uid = {1000};
    as.playing.gid = {1000};
    node* secret = make(S_IFREG | 0600, 0, 0);
    walk_to(secret);
    EXPECT_EQ(sys_access("f", 4), -EACCES) << "checked as user 1000, without root's capabilities";
    EXPECT_EQ(current_cred(), &as.playing) << "the borrowed credentials are given back";
    // fsuid was never changed by the test, so it must still be root's once the call has checked as
    // user 1000.
    EXPECT_EQ(current_cred()->fsuid.val, 0u);
    EXPECT_EQ(sys_access("f", 0), 0) << "existence only";

    // Mode 0640 with group 1000: the real gid grants read (4) through the group bits, while write
    // (2) is missing there.
    node* theirs = make(S_IFREG | 0640, 0, 1000);
    walk_to(theirs);
    EXPECT_EQ(sys_faccessat(AT_FDCWD, "f", 4), 0) << "the real group";
    EXPECT_EQ(sys_faccessat(AT_FDCWD, "f", 2), -EACCES);
    EXPECT_EQ(sys_access("f", 8), -EINVAL);

    // The real root keeps its permitted capabilities.
    as.playing.uid = {0};
    // The walk still led to the group's file, so it is pointed back at the 0600 one before root
    // asks for read and write.
    walk_to(secret);
    EXPECT_EQ(sys_access("f", 6), 0);
}

TEST_F(CallsTest, AccessForWriteOnAReadOnlyMountIsRefusedExceptThroughDevices)
{
    // The files are writable by everyone in their modes, so a refusal can come only from the
    // mount.
    the_mount.mnt.mnt_flags = MFLAG_READONLY;
    node* file = make(S_IFREG | 0666);
    node* chr = make(S_IFCHR | 0666);
    node* fifo = make(S_IFIFO | 0666);
    walk_to(file);
    EXPECT_EQ(sys_access("f", 2), -EROFS);
    EXPECT_EQ(sys_access("f", 4), 0);
    walk_to(chr);
    EXPECT_EQ(sys_access("c", 2), 0);
    walk_to(fifo);
    EXPECT_EQ(sys_access("p", 2), 0);

    // This assignment replaces the read-only flag, so from here only no-exec is in force.
    the_mount.mnt.mnt_flags = MFLAG_NOEXEC;
    node* prog = make(S_IFREG | 0755);
    node* dir = make(S_IFDIR | 0755);
    walk_to(prog);
    EXPECT_EQ(sys_access("x", 1), -EACCES) << "nothing runs from a no-exec mount";
    walk_to(dir);
    EXPECT_EQ(sys_access("d", 1), 0) << "directories are still searched";
}

// Gives the current task a private root and working directory, so that chdir and chroot in a case
// change this record and not the one the test process started with.
struct DirectoryTest : attrs_fixture {
    task_fs_info fs{};
    task_fs_info* saved = nullptr;
    node* start = nullptr;

    void SetUp() override
    {
        attrs_fixture::SetUp();
        start = make(S_IFDIR | 0755);
        fs.users = 1;
        fs.root = fs.pwd = path_of(start);
        // Root and working directory each hold their own reference, because a call that replaces
        // one drops the reference of the old path.
        path_get(&fs.root);
        path_get(&fs.pwd);
        saved = current->fs;
        current->fs = &fs;
    }
    void TearDown() override
    {
        // The task gets its own record back first; then whatever paths the case left in fs are
        // released, before the base fixture tears down.
        current->fs = saved;
        path_put(&fs.root);
        path_put(&fs.pwd);
        attrs_fixture::TearDown();
    }
};

TEST_F(DirectoryTest, ChdirAndFchdirNeedASearchableDirectory)
{
    node* dir = make(S_IFDIR | 0755);
    node* file = make(S_IFREG | 0755);
    int path_only = open_fd(dir, OF_PATH | O_DIRECTORY);
    int not_dir = open_fd(file, O_RDONLY);
    ASSERT_EQ(sys_fchdir(unsigned(path_only)), 0) << "a path-only descriptor will do";
    EXPECT_EQ(fs.pwd.dentry, &dir->d);
    EXPECT_EQ(sys_fchdir(unsigned(not_dir)), -ENOTDIR);
    EXPECT_EQ(sys_fchdir(99), -EBADF);
    // Neither failed fchdir moved the working directory away from the one set above.
    EXPECT_EQ(fs.pwd.dentry, &dir->d);

    walk_to(start);
    ASSERT_EQ(sys_chdir("/"), 0);
    EXPECT_EQ(fs.pwd.dentry, &start->d);
    EXPECT_EQ(host::walk_flags_seen, WALK_FOLLOW | WALK_DIRECTORY);

    host::cred_scope as;
    as.playing.fsuid = {1000};
    as.unprivileged();
    // Mode 0700 gives search to the owner alone, so user 1000 without capabilities is kept out and
    // the working directory stays at start.
    node* closed = make(S_IFDIR | 0700);
    walk_to(closed);
    EXPECT_EQ(sys_chdir("/closed"), -EACCES);
    EXPECT_EQ(fs.pwd.dentry, &start->d);
    close_fd(path_only);
    close_fd(not_dir);
}

TEST_F(DirectoryTest, ChrootNeedsItsCapability)
{
    node* dir = make(S_IFDIR | 0755);
    walk_to(dir);
    {
        // The inner block ends the unprivileged credentials, so the chroot after it runs with the
        // capability restored.
        host::cred_scope as;
        as.unprivileged();
        EXPECT_EQ(sys_chroot("/jail"), -EPERM);
        EXPECT_EQ(fs.root.dentry, &start->d);
    }
    ASSERT_EQ(sys_chroot("/jail"), 0);
    EXPECT_EQ(fs.root.dentry, &dir->d);
    EXPECT_EQ(fs.pwd.dentry, &start->d) << "the working directory stays";
    ASSERT_EQ(kern_chdir_path("/jail"), 0);
    EXPECT_EQ(fs.pwd.dentry, &dir->d);
}

TEST_F(CallsTest, ChmodTakesOnlyThePermissionBits)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    // The argument carries a directory type and a stray high bit; only 04711 may be taken, and the
    // file must stay a regular one.
    ASSERT_EQ(sys_chmod("f", S_IFDIR | 04711 | 0x10000), 0);
    EXPECT_EQ(f->ino.i_mode, S_IFREG | 04711);
    ASSERT_EQ(f->changes.size(), 1u);
    EXPECT_EQ(f->changes[0].ia_valid & (ATTR_MODE | ATTR_CTIME | ATTR_UID | ATTR_GID | ATTR_SIZE),
              ATTR_MODE | ATTR_CTIME);
    int fd = open_fd(f, O_RDONLY);
    ASSERT_EQ(sys_fchmod(unsigned(fd), 0600), 0);
    EXPECT_EQ(f->ino.i_mode, S_IFREG | 0600);
    EXPECT_EQ(sys_fchmod(99, 0600), -EBADF);
    close_fd(fd);

    the_mount.mnt.mnt_flags = MFLAG_READONLY;
    EXPECT_EQ(sys_fchmodat(AT_FDCWD, "f", 0777), -EROFS);
    EXPECT_EQ(f->ino.i_mode, S_IFREG | 0600);
}

TEST_F(CallsTest, ChownChangesWhatIsGivenAndStripsPrivilegesOfFilesOnly)
{
    node* f = make(S_IFREG | 06755, 1, 1);
    node* dir = make(S_IFDIR | 02755, 1, 1);
    walk_to(f);
    // An id of u32(-1) means leave unchanged, so this call names neither owner nor group and its
    // request carries only the change time.
    ASSERT_EQ(sys_chown("f", u32(-1), u32(-1)), 0);
    EXPECT_EQ(f->ino.i_mode, S_IFREG | 0755) << "even a change to nobody strips set-id bits";
    EXPECT_EQ(f->ino.i_uid.val, 1u);
    ASSERT_EQ(f->changes.size(), 1u);
    EXPECT_EQ(f->changes[0].ia_valid & (ATTR_UID | ATTR_GID | ATTR_CTIME), ATTR_CTIME);

    ASSERT_EQ(sys_lchown("f", 5, u32(-1)), 0);
    EXPECT_EQ(f->ino.i_uid.val, 5u);
    EXPECT_EQ(f->ino.i_gid.val, 1u);
    EXPECT_EQ(host::walk_flags_seen, 0u) << "lchown does not follow";

    walk_to(dir);
    // An empty name is accepted because of AT_EMPTY_PATH, which reaches the walk as WALK_EMPTY.
    ASSERT_EQ(sys_fchownat(AT_FDCWD, "", 6, 7, AT_EMPTY_PATH), 0);
    EXPECT_EQ(host::walk_flags_seen, WALK_FOLLOW | WALK_EMPTY);
    EXPECT_EQ(dir->ino.i_mode, S_IFDIR | 02755) << "a directory keeps its set-group-id";
    EXPECT_EQ(dir->ino.i_gid.val, 7u);
    EXPECT_EQ(sys_fchownat(AT_FDCWD, "d", 6, 7, 0x200), -EINVAL);

    int fd = open_fd(f, O_RDONLY);
    ASSERT_EQ(sys_fchown(unsigned(fd), u32(-1), 9), 0);
    EXPECT_EQ(f->ino.i_gid.val, 9u);
    close_fd(fd);

    // Privileges are dropped only now, as the ownership changes above need them; the owner must
    // remain the 5 set by lchown.
    host::cred_scope as;
    as.playing.fsuid = {1000};
    as.unprivileged();
    walk_to(f);
    EXPECT_EQ(sys_chown("f", 1000, u32(-1)), -EPERM) << "nobody takes a file without CAP_CHOWN";
    EXPECT_EQ(f->ino.i_uid.val, 5u);
}

TEST_F(CallsTest, AStaleHandleIsRetriedOnceWithRevalidation)
{
    node* f = make(S_IFREG | 0644);
    walk_to(f);
    // The number of walks that answer stale. With 1, the second walk, made with WALK_REVAL,
    // succeeds; with 2 that one fails as well and -ESTALE reaches the caller, as there is no third
    // try.
    host::walk_stale_results = 1;
    EXPECT_EQ(sys_chmod("f", 0600), 0);
    EXPECT_TRUE(host::walk_flags_seen & WALK_REVAL);
    host::walk_stale_results = 2;
    EXPECT_EQ(sys_access("f", 0), -ESTALE);
}

}  // namespace
}  // namespace varnu::attrs_test
