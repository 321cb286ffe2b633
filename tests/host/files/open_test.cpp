// The common open of an inode and its unwinding, the helpers drivers call from their open
// operation, and the close of a descriptor.
#include "files_fixture.h"

#include <host_uaccess.h>

namespace varnu::files_test {
namespace {

using open_setup = files_fixture;

// Opens inodes through open_inode or dentry_open, then follows each file until fput or sys_close
// gives it back. What an open took is read from counters outside the file: the inode's readers and
// writers, the dentry's references, the mount's writers, the number of files and the calls noted
// in ops. A failure before the open operation has succeeded must put these back without a release,
// while a later failure runs the release. Checks of releases come after settle(), since dropping a
// file does not finish it at once.
TEST_F(open_setup, a_read_only_open_of_a_regular_file)
{
    inode* i = make_inode(S_IFREG | 0644);
    filp* f = open_inode(i, O_RDONLY | O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC | O_NONBLOCK);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_mode, FM_READ | FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS | FM_OPENED |
                             FM_CAN_READ);
    EXPECT_EQ(f->f_flags, O_RDONLY | O_NONBLOCK) << "creation-only flags are cleared";
    EXPECT_EQ(f->f_op, &counting_fops);
    EXPECT_EQ(f->f_inode, i);
    EXPECT_EQ(f->f_mapping, &i->i_data);
    EXPECT_EQ(f->f_path.dentry, dentry_of(i));
    EXPECT_EQ(dentry_of(i)->d_count, 2);
    EXPECT_EQ(atomic_read(&i->i_readcount), 1);
    EXPECT_EQ(atomic_read(&i->i_writecount), 0);
    EXPECT_EQ(ops.opens, 1);
    EXPECT_EQ(get_nr_files(), files_before + 1);
    fput(f);
    settle();
    EXPECT_EQ(ops.releases, 1);
    EXPECT_EQ(ops.released_inode, i);
    // The fixture checks the reader count and the dentry reference are back.
}

TEST_F(open_setup, mode_bits_by_kind_of_inode_and_access)
{
    struct {
        const char* what;
        u16 mode;
        u32 flags;
        const file_operations* fops;
        u32 expect;  // among FM_ATOMIC_POS, FM_WRITER, FM_CAN_READ, FM_CAN_WRITE
        // Expected on the inode and on the mount alike. Only the regular files opened for writing
        // have 1; a FIFO, socket or device can be written with both counts at 0.
        int writers;
    } const cases[] = {
        {"directory read", S_IFDIR | 0755, O_RDONLY, &counting_fops, FM_ATOMIC_POS | FM_CAN_READ, 0},
        {"regular write", S_IFREG | 0644, O_WRONLY, &counting_fops, FM_ATOMIC_POS | FM_WRITER | FM_CAN_WRITE, 1},
        {"regular both", S_IFREG | 0644, O_RDWR, &counting_fops,
         FM_ATOMIC_POS | FM_WRITER | FM_CAN_READ | FM_CAN_WRITE, 1},
        {"regular, no read or write ops", S_IFREG | 0644, O_RDWR, &bare_fops, FM_ATOMIC_POS | FM_WRITER, 1},
        {"character device write: no write access", S_IFCHR | 0666, O_WRONLY, &counting_fops, FM_CAN_WRITE, 0},
        {"FIFO", S_IFIFO | 0666, O_RDWR, &counting_fops, FM_CAN_READ | FM_CAN_WRITE, 0},
        {"socket", S_IFSOCK | 0777, O_WRONLY, &counting_fops, FM_CAN_WRITE, 0},
        {"block device", S_IFBLK | 0660, O_RDWR, &counting_fops, FM_CAN_READ | FM_CAN_WRITE, 0},
        {"ioctl-only open", S_IFREG | 0644, 3, &counting_fops, FM_ATOMIC_POS, 0},
    };
    // Limits the comparison to the bits the table lists, so bits such as FM_OPENED need no entry
    // in each row.
    const u32 watched = FM_ATOMIC_POS | FM_WRITER | FM_CAN_READ | FM_CAN_WRITE;
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        inode* i = make_inode(c.mode, c.fops);
        filp* f = open_inode(i, c.flags);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->f_mode & watched, c.expect);
        EXPECT_EQ(atomic_read(&i->i_writecount), c.writers);
        EXPECT_EQ(the_mount.mnt_writers, c.writers) << "the mount counts the same writers";
        // Only O_RDONLY counts as a reader. O_RDWR is counted as a writer alone, and access mode 3
        // is neither, so both leave this count at 0.
        EXPECT_EQ(atomic_read(&i->i_readcount), (c.flags & O_ACCMODE) == O_RDONLY ? 1 : 0);
        fput(f);
        // the_mount is shared by all rows: a writer left over from "regular write" would make the
        // next row find 2 instead of 1.
        settle();
        EXPECT_EQ(atomic_read(&i->i_writecount), 0);
    }
}

TEST_F(open_setup, a_failed_open_unwinds_and_is_released_without_release)
{
    struct {
        const char* what;
        u16 mode;
        u32 flags;
        // A negative count stands for denied writing: with -1 in place the write open gets
        // -ETXTBSY instead of raising the count.
        int writecount;   // before the open
        // An open operation may return 0 or a negative error. The 3 in the last row is neither and
        // must reach the caller as -EINVAL, not as a success.
        int open_result;  // of the open operation
        bool no_fops;
        int error;
    } const cases[] = {
        {"exec open of a directory", S_IFDIR | 0755, O_RDONLY | OF_EXEC, 0, 0, false, -EACCES},
        {"write open while being executed", S_IFREG | 0755, O_WRONLY, -1, 0, false, -ETXTBSY},
        {"no operations table", S_IFREG | 0644, O_RDWR, 0, 0, true, -ENODEV},
        {"open operation fails", S_IFREG | 0644, O_RDWR, 0, -EIO, false, -EIO},
        {"open operation returns a positive number", S_IFREG | 0644, O_RDONLY, 0, 3, false, -EINVAL},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        inode* i = make_inode(c.mode, c.no_fops ? nullptr : &counting_fops);
        atomic_set(&i->i_writecount, c.writecount);
        // Clears the calls noted in the previous row as well as its planned result, so the release
        // check below speaks for this row only.
        ops = {};
        ops.open_result = c.open_result;
        // dentry_open is called directly because it hands back the error inside the pointer, which
        // lets each row check its exact code.
        path p = {&mnt, dentry_of(i)};
        filp* f = dentry_open(&p, int(c.flags), current_cred());
        EXPECT_EQ(f, ERR_PTR<filp>(c.error));
        settle();
        EXPECT_EQ(ops.releases, 0) << "a file that never opened is not released";
        // The count must equal the planted value, not 0: in the -ETXTBSY row, giving back write
        // access that was never gained would move it away from -1.
        EXPECT_EQ(atomic_read(&i->i_writecount), c.writecount);
        EXPECT_EQ(atomic_read(&i->i_readcount), 0);
        EXPECT_EQ(dentry_of(i)->d_count, 1);
        EXPECT_EQ(get_nr_files(), files_before);
        // Removes the planted -1, which no file owns, before the inode is given up.
        atomic_set(&i->i_writecount, 0);
    }
    EXPECT_NE(out.find("WARNING"), std::string::npos) << "no table is a warning";
}

TEST_F(open_setup, a_read_only_mount_refuses_writers)
{
    inode* i = make_inode(S_IFREG | 0644);
    mnt.mnt_flags = MFLAG_READONLY;
    path p = {&mnt, dentry_of(i)};
    EXPECT_EQ(dentry_open(&p, O_WRONLY, current_cred()), ERR_PTR<filp>(-EROFS));
    EXPECT_EQ(atomic_read(&i->i_writecount), 0) << "the inode's write access was given back";
    filp* f = dentry_open(&p, O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    fput(f);
    // A character device takes no write access on the mount, so the same flags that gave -EROFS
    // for the regular file succeed here.
    inode* dev = make_inode(S_IFCHR | 0666);
    path q = {&mnt, dentry_of(dev)};
    f = dentry_open(&q, O_WRONLY, current_cred());
    EXPECT_FALSE(IS_ERR(f)) << "devices are written without the mount's write access";
    if (!IS_ERR(f))
        fput(f);
}

TEST_F(open_setup, direct_io_needs_the_mappings_support_after_a_full_open)
{
    inode* i = make_inode(S_IFREG | 0644);
    path p = {&mnt, dentry_of(i)};
    // The mapping has no direct_IO yet. This is found only after the open operation has succeeded,
    // so the file is dropped like any open one instead of being unwound.
    EXPECT_EQ(dentry_open(&p, O_RDWR | OF_DIRECT, current_cred()), ERR_PTR<filp>(-EINVAL));
    settle();
    EXPECT_EQ(ops.opens, 1);
    EXPECT_EQ(ops.releases, 1) << "the file was fully open: its release ran";

    // No I/O follows in this case, so the function only has to be present. The table is static
    // because the inode keeps pointing to it after this body ends.
    static const address_space_operations direct = {
        .direct_IO = [](kiocb*, iov_iter*) -> ssize_t { return 0; },
    };
    i->i_data.a_ops = &direct;
    filp* f = dentry_open(&p, O_RDWR | OF_DIRECT, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_TRUE(f->f_flags & OF_DIRECT);
    fput(f);
}

TEST_F(open_setup, path_only_files_do_no_io)
{
    inode* i = make_inode(S_IFREG | 0644);
    filp* f = open_inode(i, OF_PATH | O_RDWR);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_mode, FM_PATH | FM_OPENED) << "neither read nor write";
    EXPECT_NE(f->f_op, nullptr);
    EXPECT_EQ(f->f_op->read, nullptr);
    EXPECT_EQ(ops.opens, 0);
    EXPECT_EQ(atomic_read(&i->i_writecount), 0);
    int fd = get_unused_fd_flags(0);
    // Hands the file's reference to the descriptor table: from here sys_close drops it, and an
    // fput in this case would be one too many.
    fd_install(unsigned(fd), f);
    EXPECT_EQ(fget(unsigned(fd)), nullptr) << "lookups for I/O reject path-only files";
    EXPECT_EQ(sys_close(unsigned(fd)), 0);
    EXPECT_EQ(ops.flushes, 0);
    settle();
    EXPECT_EQ(ops.releases, 0) << "the table's release is not the file's";
}

TEST_F(open_setup, drivers_take_away_seeking_or_the_position)
{
    static const file_operations nonseekable = {
        .read = no_read,
        .open = nonseekable_open,
    };
    static const file_operations stream = {
        .read = no_read,
        .open = stream_open,
    };
    inode* a = make_inode(S_IFCHR | 0666, &nonseekable);
    filp* f = open_inode(a, O_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_mode & (FM_LSEEK | FM_PREAD | FM_PWRITE | FM_STREAM), 0u);
    fput(f);
    // A regular file is used because it starts with FM_ATOMIC_POS, as the first case shows. On a
    // character device the check could not tell that stream_open clears that bit.
    inode* b = make_inode(S_IFREG | 0644, &stream);
    f = open_inode(b, O_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_mode & (FM_LSEEK | FM_PREAD | FM_PWRITE | FM_ATOMIC_POS | FM_STREAM), FM_STREAM);
    fput(f);
}

TEST_F(open_setup, large_files_need_the_large_file_flag)
{
    static const file_operations large = {
        .read = no_read,
        .open = generic_file_open,
    };
    inode* i = make_inode(S_IFREG | 0644, &large);
    // 2^31 - 1 is the largest size that opens without OF_LARGEFILE; one byte more, 0x80000000,
    // gives -EOVERFLOW until the flag is passed.
    i->i_size = 0x7fffffff;
    filp* f = open_inode(i, O_RDONLY);
    ASSERT_NE(f, nullptr);
    fput(f);
    i->i_size = 0x80000000;
    path p = {&mnt, dentry_of(i)};
    EXPECT_EQ(dentry_open(&p, O_RDONLY, current_cred()), ERR_PTR<filp>(-EOVERFLOW));
    f = open_inode(i, O_RDONLY | OF_LARGEFILE);
    ASSERT_NE(f, nullptr);
    fput(f);
}

TEST_F(open_setup, opens_with_a_substitute_path_are_not_counted)
{
    inode* shown = make_inode(S_IFREG | 0644);
    inode* real = make_inode(S_IFREG | 0644);
    path p = {&mnt, dentry_of(shown)};
    // The file is split between two inodes: its path names the shown one, while f_inode, the
    // reader count and the release belong to the real one.
    filp* f = open_with_fake_path(&p, O_RDONLY, real, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(f->f_inode, real);
    EXPECT_EQ(f->f_path.dentry, dentry_of(shown));
    EXPECT_TRUE(f->f_mode & FM_NOACCOUNT);
    EXPECT_EQ(get_nr_files(), files_before);
    EXPECT_EQ(atomic_read(&real->i_readcount), 1);
    fput(f);
    settle();
    EXPECT_EQ(ops.released_inode, real);
}

TEST_F(open_setup, finish_open_and_finish_no_open)
{
    inode* i = make_inode(S_IFREG | 0644);
    filp* f = alloc_filp(O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    f->f_path.mnt = &mnt;
    // Only stores the dentry and leaves the file unopened, so the same file can still go through
    // finish_open below.
    EXPECT_EQ(finish_no_open(f, dentry_of(i)), 0);
    EXPECT_EQ(f->f_path.dentry, dentry_of(i));
    EXPECT_EQ(f->f_mode & FM_OPENED, 0u);
    // Static so that the lambda can reach it without a capture; a capturing lambda would not
    // convert to a plain function pointer.
    static int atomic_opens;
    atomic_opens = 0;
    EXPECT_EQ(finish_open(f, dentry_of(i), [](inode*, filp*) { return ++atomic_opens, 0; }), 0);
    EXPECT_EQ(atomic_opens, 1);
    EXPECT_EQ(ops.opens, 0) << "the given open operation replaces the table's";
    EXPECT_TRUE(f->f_mode & FM_OPENED);
    fput(f);
}

TEST_F(open_setup, close_returns_the_flush_result_and_frees_the_number)
{
    inode* i = make_inode(S_IFREG | 0644);
    // The last row shows that the translation picks single values and not a range: -515 lies
    // between -514 and -516, yet it comes back unchanged.
    struct {
        int flush_result;
        long close_result;
    } const cases[] = {
        {0, 0},
        {-EIO, -EIO},
        {-512, -EINTR},  // the restart indications never reach the caller
        {-513, -EINTR},
        {-514, -EINTR},
        {-516, -EINTR},
        {-515, -515},
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.flush_result);
        int fd = open_fd(i, O_RDONLY);
        // The lowest free number is handed out, so getting 0 in every round proves that the close
        // freed it even when the flush had failed.
        ASSERT_EQ(fd, 0) << "the number of the last close is free again";
        ops.flush_result = c.flush_result;
        EXPECT_EQ(sys_close(unsigned(fd)), c.close_result);
        EXPECT_EQ(file_at(unsigned(fd)), nullptr);
    }
    settle();
    // Seven closes give seven releases: a flush error is reported to the caller but does not keep
    // the file open.
    EXPECT_EQ(ops.releases, int(std::size(cases)));
}

TEST_F(open_setup, filp_close_of_a_dead_file_only_reports)
{
    filp* f = alloc_filp(O_RDONLY, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    // Fakes a file whose last reference is already gone. The close must report it and return
    // without dropping another reference.
    atomic_set(&f->f_count, 0);
    EXPECT_EQ(filp_close(f, table), 0);
    EXPECT_NE(out.find("VFS: Close: file count is 0\n"), std::string::npos);
    // Gives back the one reference taken away above, so that fput can free the file in the normal
    // way.
    atomic_set(&f->f_count, 1);
    fput(f);
}

TEST_F(open_setup, vhangup_needs_the_terminal_capability)
{
    {
        host::cred_scope c;
        c.unprivileged();
        EXPECT_EQ(sys_vhangup(), -EPERM);
    }
    EXPECT_EQ(sys_vhangup(), 0);
}

TEST_F(open_setup, refused_flags_end_an_open_before_its_name_or_a_number)
{
    // Marks the first byte of the name as unmapped, so reading it would fault. Getting -EINVAL
    // therefore shows that the flags were judged first.
    host::user_unmapped = reinterpret_cast<const char*>(&ops);
    host::user_unmapped_len = 1;
    const char __user* name = reinterpret_cast<const char*>(&ops);
    // O_TMPFILE needs write access, which O_RDONLY lacks; the next call has write access but is
    // refused for adding O_CREAT.
    EXPECT_EQ(sys_open(name, O_TMPFILE | O_RDONLY, 0600), -EINVAL);
    EXPECT_EQ(sys_openat(AT_FDCWD, name, O_TMPFILE | O_CREAT | O_RDWR, 0600), -EINVAL);
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    // 0 is the first number of an empty table, so a refused open that had kept a number would make
    // this 1.
    EXPECT_EQ(get_unused_fd_flags(0), 0) << "no number was taken";
    put_unused_fd(0);
}

}  // namespace
}  // namespace varnu::files_test
