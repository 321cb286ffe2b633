// The descriptor and mapped-file directories: link modes from the file's access mode, the
// fdinfo text, revalidation against the descriptor table, the directories' permission and the
// range names of "map_files".
#include "task_fixture.h"

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/namei.h>
#include <varnu/super.h>

#include "../../../fs/mount.h"
#include "../../../fs/proc/internal.h"

namespace varnu::procstat_test {
namespace {

// A descriptor table built by hand over its embedded arrays, and open files that are never
// released (each keeps a count of 1 the table does not own).
struct fd_fixture : ::testing::Test {
    std::unique_ptr<fake_task> p = std::make_unique<fake_task>(42, "sh");
    files_table files{};
    mount mnt{};
    file_operations fops{};
    filp open_files[3]{};
    superblock sb{};
    // One inode serves as link, directory or fdinfo file in turn; each test sets the i_mode and fd
    // it needs.
    std::unique_ptr<proc_inode> pi = std::make_unique<proc_inode>();
    dentry d{};

    static void SetUpTestSuite()
    {
        seq_cache_once();
    }

    void SetUp() override
    {
        files.count = ATOMIC_INIT(1);
        spin_lock_init(&files.file_lock);
        files.fdtab.max_fds = FD_TABLE_EMBEDDED;
        files.fdtab.fd = files.fd_array;
        files.fdtab.close_on_exec = files.close_on_exec_init;
        files.fdtab.open_fds = files.open_fds_init;
        files.fdtab.full_fds_bits = files.full_fds_bits_init;
        files.fdt = &files.fdtab;
        p->task.files = &files;
        // A value other than zero, so that the mnt_id line of the fdinfo text proves it was read
        // from the file's mount.
        mnt.mnt_id = 7;
        for (filp& f : open_files) {
            f.f_count = ATOMIC_INIT(1);
            f.f_path.mnt = &mnt.mnt;
            f.f_op = &fops;
        }
        // The inode refers to the task only through its pid. That is why unlinking the task's pid
        // link is enough for a test to make the task gone.
        pi->pid = p->task.thread_pid;
        pi->vfs_inode.i_sb = &sb;
        d.d_inode = &pi->vfs_inode;
    }

    // The cloexec argument can only set the bit; close() is what clears it, so a reused number
    // does not inherit it.
    void install(u32 fd, filp* f, u32 mode, bool cloexec = false)
    {
        f->f_mode = mode;
        files.fd_array[fd] = f;
        files.open_fds_init[0] |= 1u << fd;
        if (cloexec)
            files.close_on_exec_init[0] |= 1u << fd;
    }
    void close(u32 fd)
    {
        files.fd_array[fd] = nullptr;
        files.open_fds_init[0] &= ~(1u << fd);
        files.close_on_exec_init[0] &= ~(1u << fd);
    }

    // The fdinfo text of descriptor fd, or the read's error as text.
    std::string fdinfo(u32 fd)
    {
        // The descriptor is chosen by the inode's fd field, not by an argument to open. One read
        // of 256 bytes has to take the whole text.
        pi->fd = fd;
        filp file{};
        file.f_inode = &pi->vfs_inode;
        file.f_count = ATOMIC_INIT(1);
        file.f_mode = FM_READ;
        // The open must succeed even for a closed descriptor or a gone task; those errors appear
        // at the read.
        EXPECT_EQ(proc_fdinfo_file_ops.open(&pi->vfs_inode, &file), 0);
        char buf[256];
        s64 pos = 0;
        ssize_t n = proc_fdinfo_file_ops.read(&file, buf, sizeof(buf), &pos);
        proc_fdinfo_file_ops.release(&pi->vfs_inode, &file);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
};

TEST_F(fd_fixture, LinkModeFollowsTheFilesAccessMode)
{
    struct {
        u32 file_mode;
        u16 link_mode;
    } cases[] = {
        {FM_READ, 0120500},
        {FM_WRITE, 0120300},
        {FM_READ | FM_WRITE, 0120700},
        {0, 0120000},
    };
    for (const auto& c : cases) {
        install(3, &open_files[0], c.file_mode);
        // Starts with a value that no case expects, so the case with mode 0 shows that the result
        // was really written.
        u32 mode = 0xff;
        ASSERT_TRUE(proc_fd_mode_get(&p->task, 3, &mode));
        EXPECT_EQ(mode, c.file_mode);
        // All permission bits are set beforehand, so the refresh has to clear those that do not
        // apply as well as set the others. For FM_READ, 0777 becomes 0500 and the link type stays,
        // giving 0120500.
        pi->vfs_inode.i_mode = S_IFLNK | 0777;
        proc_fd_inode_refresh(&p->task, &pi->vfs_inode, mode);
        EXPECT_EQ(pi->vfs_inode.i_mode, c.link_mode) << std::oct << c.link_mode;
    }
    // A regular fdinfo inode keeps its mode.
    pi->vfs_inode.i_mode = S_IFREG | 0400;
    proc_fd_inode_refresh(&p->task, &pi->vfs_inode, FM_READ | FM_WRITE);
    EXPECT_EQ(pi->vfs_inode.i_mode, S_IFREG | 0400);
}

TEST_F(fd_fixture, ModeLookupFailsForEmptyOrOutOfRangeSlotsAndWithoutATable)
{
    install(1, &open_files[0], FM_READ);
    u32 mode;
    EXPECT_TRUE(proc_fd_mode_get(&p->task, 1, &mode));
    EXPECT_FALSE(proc_fd_mode_get(&p->task, 2, &mode));
    // FD_TABLE_EMBEDDED is the table's size here and thus the first number past its end; ~0u is
    // the largest number there is.
    EXPECT_FALSE(proc_fd_mode_get(&p->task, FD_TABLE_EMBEDDED, &mode));
    EXPECT_FALSE(proc_fd_mode_get(&p->task, ~0u, &mode));
    p->task.files = nullptr;
    EXPECT_FALSE(proc_fd_mode_get(&p->task, 1, &mode));
    // Whatever references the lookups took on the table, the failing ones included, have been
    // returned.
    EXPECT_EQ(atomic_read(&files.count), 1);
}

TEST_F(fd_fixture, FdinfoShowsPositionFlagsCloseOnExecAndMount)
{
    install(0, &open_files[0], FM_READ | FM_WRITE, true);
    // The flags line for this file is 02 for O_RDWR, 04000 for O_NONBLOCK and 02000000 for the
    // close-on-exec bit, together 02004002. The leading 0 is a fixed prefix, which is why flags of
    // zero print as "00" for descriptor 5.
    open_files[0].f_flags = O_RDWR | O_NONBLOCK;
    open_files[0].f_pos = 1234;
    install(5, &open_files[1], FM_READ);
    open_files[1].f_flags = 0;
    // Both files share fops, so the extra line must follow the common ones in both texts.
    fops.show_fdinfo = [](seq_file* m, filp*) { seq_puts(m, "own-line:\t1\n"); };

    EXPECT_EQ(fdinfo(0), "pos:\t1234\nflags:\t02004002\nmnt_id:\t7\nown-line:\t1\n");
    EXPECT_EQ(fdinfo(5), "pos:\t0\nflags:\t00\nmnt_id:\t7\nown-line:\t1\n");
    // The file's reference was given back.
    EXPECT_EQ(atomic_read(&open_files[0].f_count), 1);
    EXPECT_EQ(atomic_read(&files.count), 1);
}

TEST_F(fd_fixture, FdinfoOfAClosedDescriptorOrAGoneTaskIsNoEntry)
{
    install(4, &open_files[0], FM_READ);
    close(4);
    EXPECT_EQ(fdinfo(4), "error " + std::to_string(-ENOENT));
    // The descriptor is open again, so the missing task is the only cause left for the error.
    install(4, &open_files[0], FM_READ);
    hlist_unlink(&p->task.pid_links[PIDTYPE_PID]);
    EXPECT_EQ(fdinfo(4), "error " + std::to_string(-ENOENT));
}

TEST_F(fd_fixture, RevalidationFollowsTheDescriptorTable)
{
    pi->fd = 2;
    pi->vfs_inode.i_mode = S_IFLNK | 0500;
    install(2, &open_files[0], FM_READ);
    // Under WALK_RCU the answer is -ECHILD, which asks the path walk to come back in the mode that
    // takes references. It comes even though the descriptor is open.
    EXPECT_EQ(proc_fd_dentry_revalidate(&d, WALK_RCU), -ECHILD);
    EXPECT_EQ(proc_fd_dentry_revalidate(&d, 0), 1);
    EXPECT_EQ(pi->vfs_inode.i_mode, S_IFLNK | 0500);
    // The number reused for a file open for writing: still valid, with the new mode.
    close(2);
    install(2, &open_files[1], FM_WRITE);
    EXPECT_EQ(proc_fd_dentry_revalidate(&d, 0), 1);
    EXPECT_EQ(pi->vfs_inode.i_mode, S_IFLNK | 0300);
    close(2);
    EXPECT_EQ(proc_fd_dentry_revalidate(&d, 0), 0);
    // Filling the slot again rules out the closed descriptor as the reason for the last 0.
    install(2, &open_files[1], FM_WRITE);
    hlist_unlink(&p->task.pid_links[PIDTYPE_PID]);
    EXPECT_EQ(proc_fd_dentry_revalidate(&d, 0), 0);
}

TEST_F(fd_fixture, OwnProcessMayEnterItsDescriptorDirectoryWhateverItsOwner)
{
    // The inode belongs to user 0 with mode 0500, so the ordinary check refuses user 1000 without
    // capabilities. Only the rule for a process's own directory can let it in.
    p->set_ids(1000, 1000);
    p->creds.cap_effective = p->creds.cap_permitted = __cap_empty_set;
    pi->vfs_inode.i_mode = S_IFDIR | 0500;
    pi->vfs_inode.i_uid = kuid_t{0};
    pi->vfs_inode.i_gid = kgid_t{0};
    {
        as_current as(&p->task);
        EXPECT_EQ(proc_fd_dir_permission(&pi->vfs_inode, int(PERM_EXEC)), 0);
    }
    fake_task other{50, "other"};
    // Has the same ids as the owner of the descriptors and is still refused: being the same
    // process counts, not running as the same user.
    other.set_ids(1000, 1000);
    other.creds.cap_effective = other.creds.cap_permitted = __cap_empty_set;
    as_current as(&other.task);
    EXPECT_EQ(proc_fd_dir_permission(&pi->vfs_inode, int(PERM_EXEC)), -EACCES);
    // With the inode owned by user 1000 the ordinary owner bits of 0500 grant the search, so the
    // special rule is not needed.
    pi->vfs_inode.i_uid = kuid_t{1000};
    EXPECT_EQ(proc_fd_dir_permission(&pi->vfs_inode, int(PERM_EXEC)), 0);
}

TEST(MapFilesNames, RangeNamesAreExactlyWhatLowerCaseHexFormattingGives)
{
    // A lone "0" is a valid number but "00" is not, and both ends may be equal. Digits are taken
    // in either case, so "abc-ABCDEF" gives 0xabc and 0xabcdef. 100000000 in hex is 2 to the power
    // 32, one more than the largest value accepted.
    struct {
        const char* name;
        int err;
        unsigned long start, end;
    } cases[] = {
        {"10000000-10010000", 0, 0x10000000, 0x10010000},
        {"0-1000", 0, 0, 0x1000},
        {"abc-ABCDEF", 0, 0xabc, 0xabcdef},
        {"0-0", 0, 0, 0},
        {"ffffffff-ffffffff", 0, 0xffffffff, 0xffffffff},
        {"010000000-10010000", -EINVAL, 0, 0},  // leading zero on the start
        {"10000000-010010000", -EINVAL, 0, 0},  // leading zero on the end
        {"00-1000", -EINVAL, 0, 0},
        {"0x10-20", -EINVAL, 0, 0},
        {"100000000-100000001", -EINVAL, 0, 0},  // does not fit 32 bits
        {"10-20-", -EINVAL, 0, 0},
        {"10-20 ", -EINVAL, 0, 0},
        {"10-", -EINVAL, 0, 0},
        {"-20", -EINVAL, 0, 0},
        {"10", -EINVAL, 0, 0},
        {"", -EINVAL, 0, 0},
        {"1g-20", -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        // Neither start nor end is 1 in any accepted case, so a result that was not written shows
        // up.
        unsigned long start = 1, end = 1;
        int err = proc_parse_range_name(c.name, unsigned(strlen(c.name)), &start, &end);
        EXPECT_EQ(err, c.err) << c.name;
        if (!c.err) {
            EXPECT_EQ(start, c.start) << c.name;
            EXPECT_EQ(end, c.end) << c.name;
        }
    }
}

}  // namespace
}  // namespace varnu::procstat_test
