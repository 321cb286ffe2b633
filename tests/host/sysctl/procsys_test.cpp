// /proc/sys as files of a mounted proc: lookups, reads in pieces, writes, the listing order,
// the permission rules at open and at each write, attributes, and files of a table that is
// unregistered while they are open.
#include "../proc/procfs_fixture.h"

#include <algorithm>

#include <host_cred.h>
#include <varnu/pipe.h>
#include <varnu/sysctl.h>

namespace varnu::procfs_test {
namespace {

// Registers one table at tproc/inner before each case and looks at it through the mounted proc as
// sys/tproc/inner. The entries point at the fixture's own members, so a write through a file shows
// at once in `v`, and the table has to be unregistered before those members go away.
struct ProcSys : procfs_fixture {
    int v = 5;
    int ro = 42;
    char s[16] = "text";
    sysctl_poll poll_rec{};
    // The entries stand out of name order, so the listing case shows sorting and not the order of
    // the table. `v`, `a` and `ab` share one int and differ in mode or poll record. The empty
    // entry ends the table.
    sysctl_table table[6] = {
        {"v", &v, sizeof(int), 0644, nullptr, proc_dointvec, &poll_rec, nullptr, nullptr},
        {"ro", &ro, sizeof(int), 0444, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"s", s, sizeof(s), 0644, nullptr, proc_dostring, nullptr, nullptr, nullptr},
        {"a", &v, sizeof(int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {"ab", &v, sizeof(int), 0600, nullptr, proc_dointvec, nullptr, nullptr, nullptr},
        {},
    };
    sysctl_header* head = nullptr;

    void SetUp() override
    {
        procfs_fixture::SetUp();
        // The wait queue has to be ready before registration, which makes the file carrying this
        // poll record reachable.
        init_waitqueue_head(&poll_rec.wait);
        head = register_sysctl("tproc/inner", table);
        ASSERT_NE(head, nullptr);
    }
    void TearDown() override
    {
        // Files are put before the table and the mount go. The list is cleared after it, as its
        // pointers no longer hold a reference.
        for (filp* f : open_files)
            fput(f);
        open_files.clear();
        // `head` is null here after the case that unregisters the table itself.
        unregister_sysctl_table(head);
        procfs_fixture::TearDown();
    }

    // Each call writes from offset 0 through a position of its own, so `f->f_pos` does not move
    // and calls in a row are separate writes. The result comes back in `res`.
    static std::string write_text(filp* f, const std::string& text, ssize_t* res)
    {
        s64 pos = 0;
        *res = kernel_write(f, text.data(), text.size(), &pos);
        return text;
    }
};

TEST_F(ProcSys, FilesReadWholeOrInPiecesAndWritesStore)
{
    filp* f = open("sys/tproc/inner/v", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read_all(f), "5\n");
    f->f_pos = 0;
    // A value cut by a one-byte buffer has to go on where the last piece ended: "5", then the
    // newline, then the end.
    EXPECT_EQ(read_all(f, 1), "5\n");
    ssize_t res;
    write_text(f, "17\n", &res);
    EXPECT_EQ(res, 3);
    EXPECT_EQ(v, 17);
    // "x" is no number: the handler fails before it stores, and 17 stays.
    write_text(f, "x", &res);
    EXPECT_EQ(res, -EINVAL);
    EXPECT_EQ(v, 17);

    filp* st = open("sys/tproc/inner/s");
    ASSERT_FALSE(IS_ERR(st));
    EXPECT_EQ(read_all(st, 1), "text\n");
}

TEST_F(ProcSys, ModesAndTypesComeFromTheEntries)
{
    inode* dir = node("sys/tproc/inner");
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->i_mode, S_IFDIR | 0555);
    inode* file = node("sys/tproc/inner/ro");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->i_mode, S_IFREG | 0444);
    EXPECT_EQ(node("sys/tproc/inner/missing"), nullptr);
    // Read-only stays read-only for the administrator too.
    EXPECT_EQ(inode_permission(file, PERM_WRITE), -EACCES);
    EXPECT_EQ(inode_permission(file, PERM_READ), 0);
    // No change of mode or owner.
    dentry* d = walk("sys/tproc/inner/v");
    ASSERT_FALSE(IS_ERR(d));
    iattr attr{};
    attr.ia_valid = ATTR_MODE;
    attr.ia_mode = 0666;
    EXPECT_EQ(d->d_inode->i_op->setattr(d, &attr), -EPERM);
    dput(d);
}

TEST_F(ProcSys, ListingIsInNameOrderAndResumes)
{
    // "a" comes before "ab" because a name that is the start of another sorts first.
    const std::vector<std::string> want = {".", "..", "a", "ab", "ro", "s", "v"};
    EXPECT_EQ(list("sys/tproc/inner"), want);
    EXPECT_EQ(list("sys/tproc/inner", 1), want);
    std::vector<std::string> top = list("sys");
    for (const char* name : {"dev", "fs", "kernel", "tproc", "vm"})
        EXPECT_NE(std::find(top.begin(), top.end(), name), top.end()) << name;
}

TEST_F(ProcSys, OthersCannotOpenForWritingNorWriteThroughAGivenDescriptor)
{
    // Opened before the change of credentials, so this descriptor has a write access that user
    // 1000 could not get.
    filp* mine = open("sys/tproc/inner/v", O_WRONLY);
    ASSERT_FALSE(IS_ERR(mine));
    host::cred_scope c;
    c.playing.uid = c.playing.euid = c.playing.fsuid = {1000};
    // User and group both leave 0, so the bits for others decide: 0644 lets them read but not
    // write, and 0600 gives them nothing.
    c.playing.gid = c.playing.egid = c.playing.fsgid = {1000};
    c.unprivileged();
    EXPECT_EQ(inode_permission(node("sys/tproc/inner/v"), PERM_WRITE), -EACCES);
    EXPECT_EQ(inode_permission(node("sys/tproc/inner/v"), PERM_READ), 0);
    EXPECT_EQ(inode_permission(node("sys/tproc/inner/ab"), PERM_READ), -EACCES);
    filp* r = open("sys/tproc/inner/v");
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_EQ(read_all(r), "5\n");
    // Closed while the other user's credentials, which it holds, still exist.
    open_files.erase(std::find(open_files.begin(), open_files.end(), r));
    fput(r);
    ssize_t res;
    write_text(mine, "9", &res);
    // The earlier open does not help: the rights are checked again for the current caller, and
    // this refusal is -EPERM where the inode check gave -EACCES.
    EXPECT_EQ(res, -EPERM);
    EXPECT_EQ(v, 5);
}

TEST_F(ProcSys, PollSeesAChangeOnce)
{
    filp* f = open("sys/tproc/inner/v");
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(vfs_poll(f, nullptr), 0x145u);
    notify_sysctl_pollers(&poll_rec);
    EXPECT_EQ(vfs_poll(f, nullptr), 0x4bu);
    // The poll before this one used up the change for this open file, so the mask is back to that
    // of the first poll.
    EXPECT_EQ(vfs_poll(f, nullptr), 0x145u);
}

TEST_F(ProcSys, OpenFilesOfAnUnregisteredTableAnswerNoEntry)
{
    filp* f = open("sys/tproc/inner/v", O_RDWR);
    ASSERT_FALSE(IS_ERR(f));
    unregister_sysctl_table(head);
    // Cleared so that TearDown does not hand the same header over a second time.
    head = nullptr;
    char buf[8];
    s64 pos = 0;
    EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), -ENOENT);
    ssize_t res;
    write_text(f, "1", &res);
    EXPECT_EQ(res, -ENOENT);
    EXPECT_EQ(vfs_poll(f, nullptr), 0x18u);
    EXPECT_EQ(node("sys/tproc/inner/v"), nullptr);
    // No other table is registered below tproc, so the directories made for the path go with the
    // table.
    EXPECT_EQ(node("sys/tproc"), nullptr);
    EXPECT_EQ(v, 5);
}

TEST_F(ProcSys, BaseTablesAreServed)
{
    filp* f = open("sys/kernel/sysctl_writes_strict");
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(read_all(f), "1\n");
    filp* p = open("sys/fs/pipe-max-size");
    ASSERT_FALSE(IS_ERR(p));
    // Compared with the variable itself, so the case holds for whatever limit is set.
    EXPECT_EQ(read_all(p), std::to_string(pipe_max_size) + "\n");
}

}  // namespace
}  // namespace varnu::procfs_test
