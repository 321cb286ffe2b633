// Seeking: the system calls' limits and the llseek library's origins, bounds and its rule
// that only a real change of position resets f_version.
#include "memfs.h"

namespace varnu::rwtest {
namespace {

using Seek = MemFs;

TEST_F(Seek, OnlyARealMoveResetsTheVersion)
{
    inode* ino = make_inode("0123456789");
    int fd = open(ino, O_RDWR);
    filp* f = file_of(fd);
    f->f_pos = 4;
    f->f_version = 9;
    EXPECT_EQ(sys_lseek(unsigned(fd), 0, SEEK_CUR), 4);
    EXPECT_EQ(f->f_version, 9u);
    EXPECT_EQ(sys_lseek(unsigned(fd), 4, SEEK_SET), 4);
    EXPECT_EQ(f->f_version, 9u);
    EXPECT_EQ(sys_lseek(unsigned(fd), -1, SEEK_CUR), 3);
    EXPECT_EQ(f->f_version, 0u);
    EXPECT_EQ(f->f_pos, 3);
}

TEST_F(Seek, GenericSeekOrigins)
{
    inode* ino = make_inode("0123456789");
    struct {
        const char* name;
        s64 start;
        s32 offset;
        unsigned whence;
        long result;
    } const cases[] = {
        {"set", 0, 7, SEEK_SET, 7},
        {"from the current position", 5, -2, SEEK_CUR, 3},
        {"from the end", 0, -3, SEEK_END, 7},
        {"beyond the end is allowed", 0, 20, SEEK_END, 30},
        {"negative position", 5, -6, SEEK_CUR, -EINVAL},
        {"data inside the file is where it is", 0, 4, SEEK_DATA, 4},
        {"data at the size", 0, 10, SEEK_DATA, -ENXIO},
        {"a hole at the start of a non-empty file is at its end", 0, 0, SEEK_HOLE, 10},
        {"a hole past the end", 0, 11, SEEK_HOLE, -ENXIO},
        {"an origin beyond SEEK_HOLE", 0, 0, 5, -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open(ino, O_RDWR);
        file_of(fd)->f_pos = c.start;
        EXPECT_EQ(sys_lseek(unsigned(fd), c.offset, c.whence), c.result);
        EXPECT_EQ(file_of(fd)->f_pos, c.result >= 0 ? c.result : c.start);
    }
}

TEST_F(Seek, ThirtyTwoBitResultsAndTheWideCall)
{
    inode* ino = make_inode();
    ino->i_size = 0x180000000LL;
    int fd = open(ino, O_RDWR);
    EXPECT_EQ(sys_lseek(63, 0, SEEK_SET), -EBADF);
    EXPECT_EQ(sys_lseek(unsigned(fd), 0, SEEK_END), -EOVERFLOW);
    s64 result = 0;
    EXPECT_EQ(sys_llseek(unsigned(fd), 0x1, 0x10, &result, SEEK_SET), 0);
    EXPECT_EQ(result, 0x100000010LL);
    EXPECT_EQ(file_of(fd)->f_pos, 0x100000010LL);
    EXPECT_EQ(sys_llseek(unsigned(fd), 0, 0, &result, 7), -EINVAL);
    EXPECT_EQ(sys_llseek(63, 0, 0, &result, SEEK_SET), -EBADF);
    // A negative result is returned as it is, and nothing is written.
    result = 42;
    EXPECT_EQ(sys_llseek(unsigned(fd), 0xffffffffUL, 0xffffffffUL, &result, SEEK_SET), -EINVAL);
    EXPECT_EQ(result, 42);
    {
        fault_window w(&result, sizeof(result));
        EXPECT_EQ(sys_llseek(unsigned(fd), 0, 8, &result, SEEK_SET), -EFAULT);
    }
}

TEST_F(Seek, FilesWithoutSeekingRefuseIt)
{
    inode* ino = make_inode("abc");
    static const file_operations no_seek = {.read_iter = mem_iter_fops.read_iter};
    int nolseek = open(ino, O_RDWR, &mem_iter_fops, 0, FM_LSEEK);
    int noop = open(ino, O_RDWR, &no_seek);
    EXPECT_EQ(sys_lseek(unsigned(nolseek), 1, SEEK_SET), -ESPIPE);
    EXPECT_EQ(sys_lseek(unsigned(noop), 1, SEEK_SET), -ESPIPE);
    EXPECT_EQ(file_of(nolseek)->f_pos, 0);
}

TEST_F(Seek, LibraryVariants)
{
    inode* ino = make_inode("0123456789");
    filp* f = make_file(ino, O_RDWR);
    f->f_pos = 3;
    EXPECT_EQ(noop_llseek(f, 100, SEEK_SET), 3);
    EXPECT_EQ(f->f_pos, 3);
    EXPECT_EQ(no_llseek(f, 0, SEEK_SET), -ESPIPE);

    EXPECT_EQ(fixed_size_llseek(f, -2, SEEK_END, 100), 98);
    EXPECT_EQ(fixed_size_llseek(f, 101, SEEK_SET, 100), -EINVAL);
    EXPECT_EQ(fixed_size_llseek(f, 0, SEEK_DATA, 100), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek(f, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek(f, 1000000, SEEK_SET), 1000000);
    EXPECT_EQ(no_seek_end_llseek_size(f, 10, SEEK_SET, 9), -EINVAL);
    EXPECT_EQ(no_seek_end_llseek_size(f, -1, SEEK_CUR, 1000000), 999999);

    // vfs_setpos: negative only with unsigned offsets, never above the maximum.
    EXPECT_EQ(vfs_setpos(f, -5, 100), -EINVAL);
    f->f_mode |= FM_UNSIGNED_OFFSET;
    EXPECT_EQ(vfs_setpos(f, -5, 100), -5);
    EXPECT_EQ(vfs_setpos(f, 101, 100), -EINVAL);
    EXPECT_EQ(f->f_pos, -5);
}

TEST_F(Seek, DefaultSeekUsesTheInodeSize)
{
    inode* ino = make_inode("0123456789");
    filp* f = make_file(ino, O_RDWR);
    EXPECT_EQ(default_llseek(f, -4, SEEK_END), 6);
    EXPECT_EQ(default_llseek(f, 0, SEEK_CUR), 6);
    EXPECT_EQ(default_llseek(f, 2, SEEK_CUR), 8);
    EXPECT_EQ(default_llseek(f, 10, SEEK_DATA), -ENXIO);
    EXPECT_EQ(default_llseek(f, 3, SEEK_HOLE), 10);
    EXPECT_EQ(default_llseek(f, -11, SEEK_END), -EINVAL);
    // No maximum applies.
    EXPECT_EQ(default_llseek(f, 0x7000000000000000LL, SEEK_SET), 0x7000000000000000LL);
    EXPECT_EQ(f->f_pos, 0x7000000000000000LL);
}

TEST_F(Seek, GenericSeekStopsAtTheMaximumFileSize)
{
    inode* ino = make_inode("abc");
    sb->s_maxbytes = 0x7fffffff;
    int fd = open(ino, O_RDWR);
    s64 result;
    EXPECT_EQ(sys_llseek(unsigned(fd), 0, 0x7fffffff, &result, SEEK_SET), 0);
    EXPECT_EQ(result, 0x7fffffff);
    EXPECT_EQ(sys_llseek(unsigned(fd), 0, 0x80000000UL, &result, SEEK_SET), -EINVAL);
    EXPECT_EQ(file_of(fd)->f_pos, 0x7fffffff);
}

}  // namespace
}  // namespace varnu::rwtest
