// The read and write family: the order and effect of the common checks, the count limit,
// position handling for shared files, streams and positional calls, vectored I/O with its
// import limits and faults, the per-call flags, and the kernel-internal entry points.
#include "memfs.h"

#include <varnu/iocontext.h>
#include <varnu/ioprio.h>
#include <varnu/sched.h>

#include <string.h>

#include <string>
#include <vector>

namespace varnu::rwtest {
namespace {

using ReadWrite = MemFs;

// Each case: how the file is opened and with which table, then one call; the result, and
// where the file position is afterwards.
struct rw_case {
    const char* name;
    u32 open_flags;
    const file_operations* fops;
    u32 drop_mode;
    bool write;
    size_t count;
    long result;
    s64 pos_after;
};

TEST_F(ReadWrite, CommonChecksRefuseAndLeaveThePositionAlone)
{
    static const file_operations no_ops = {};
    const rw_case cases[] = {
        {"read of a write-only file", O_WRONLY, &mem_iter_fops, 0, false, 4, -EBADF, 2},
        {"write of a read-only file", O_RDONLY, &mem_iter_fops, 0, true, 4, -EBADF, 2},
        {"read without any read operation", O_RDWR, &no_ops, 0, false, 4, -EINVAL, 2},
        {"write without any write operation", O_RDWR, &no_ops, 0, true, 4, -EINVAL, 2},
        {"count negative as an int", O_RDONLY, &mem_iter_fops, 0, false, 0x80000000u, -EINVAL, 2},
        {"write count negative as an int", O_WRONLY, &mem_iter_fops, 0, true, 0x80000000u, -EINVAL, 2},
        {"read that succeeds advances by the result", O_RDONLY, &mem_iter_fops, 0, false, 3, 3, 5},
        {"plain read advances by the result", O_RDONLY, &mem_plain_fops, 0, false, 100, 8, 10},
        {"write that succeeds advances by the result", O_WRONLY, &mem_iter_fops, 0, true, 4, 4, 6},
    };
    for (const rw_case& c : cases) {
        SCOPED_TRACE(c.name);
        inode* ino = make_inode("0123456789");
        int fd = open(ino, c.open_flags, c.fops, 0, c.drop_mode);
        file_of(fd)->f_pos = 2;
        char stack_buf[128] = "abcd";
        // A huge count comes with a buffer low enough for the range check to pass, so that
        // the count itself is what is judged.
        char* buf = c.count > 0x7fffffff ? reinterpret_cast<char*>(0x10000) : stack_buf;
        long ret = c.write ? sys_write(unsigned(fd), buf, c.count) : sys_read(unsigned(fd), buf, c.count);
        EXPECT_EQ(ret, c.result);
        EXPECT_EQ(file_of(fd)->f_pos, c.pos_after);
        if (c.result < 0)
            EXPECT_EQ(contents(ino), "0123456789");
    }
}

TEST_F(ReadWrite, BadDescriptorsAndUserRangesAreRefused)
{
    inode* ino = make_inode("data");
    int fd = open(ino, O_RDWR);
    char buf[8];
    EXPECT_EQ(sys_read(63, buf, 4), -EBADF);
    EXPECT_EQ(sys_write(63, buf, 4), -EBADF);
    EXPECT_EQ(sys_pread64(63, buf, 4, 0), -EBADF);
    // A range that runs past the address limit never reaches the file.
    set_addr_limit(reinterpret_cast<unsigned long>(buf) + 2);
    EXPECT_EQ(sys_read(unsigned(fd), buf, 4), -EFAULT);
    EXPECT_EQ(sys_write(unsigned(fd), buf, 4), -EFAULT);
    set_addr_limit(limit_at_start);
    EXPECT_EQ(file_of(fd)->f_pos, 0);
    EXPECT_EQ(contents(ino), "data");
}

TEST_F(ReadWrite, CountsAreClampedToTheLargestTransfer)
{
    inode* ino = make_inode();
    ino->i_size = 0x100000000LL;
    // Nothing is copied: the recording table reports the count it was handed.
    char* low = reinterpret_cast<char*>(0x10000);
    int fd = open(ino, O_RDWR, &record_plain_fops);
    EXPECT_EQ(sys_read(unsigned(fd), low, 0x7fffffff), 0x7ffff000);
    EXPECT_EQ(seen.count, 0x7ffff000u);
    EXPECT_EQ(file_of(fd)->f_pos, 0x7ffff000);
    EXPECT_EQ(sys_pwrite64(unsigned(fd), low, 0x7fffffff, 0), 0x7ffff000);
    EXPECT_EQ(seen.count, 0x7ffff000u);
    // A count that is negative as an int is refused, not clamped.
    EXPECT_EQ(sys_read(unsigned(fd), low, 0x80000000u), -EINVAL);
    EXPECT_EQ(seen.calls, 2);
}

TEST_F(ReadWrite, FailedReadLeavesPositionAndFaultsShowAsShortTransfers)
{
    inode* ino = make_inode("0123456789");
    int fd = open(ino, O_RDWR);
    char buf[10] = {};
    {
        // The whole buffer faults: nothing moved, an error, no position change.
        fault_window w(buf, sizeof(buf));
        EXPECT_EQ(sys_read(unsigned(fd), buf, 10), -EFAULT);
        EXPECT_EQ(file_of(fd)->f_pos, 0);
    }
    {
        // A fault in the middle ends the copy there; the bytes before it count.
        fault_window w(buf + 6, 4);
        EXPECT_EQ(sys_read(unsigned(fd), buf, 10), 6);
        EXPECT_EQ(std::string(buf, 6), "012345");
        EXPECT_EQ(file_of(fd)->f_pos, 6);
    }
}

TEST_F(ReadWrite, PositionalCallsUseTheirPositionOnly)
{
    inode* ino = make_inode("0123456789");
    int fd = open(ino, O_RDWR);
    file_of(fd)->f_pos = 1;
    char buf[4] = {};
    EXPECT_EQ(sys_pread64(unsigned(fd), buf, 3, 5), 3);
    EXPECT_EQ(std::string(buf, 3), "567");
    EXPECT_EQ(sys_pwrite64(unsigned(fd), "ab", 2, 8), 2);
    EXPECT_EQ(contents(ino), "01234567ab");
    EXPECT_EQ(file_of(fd)->f_pos, 1);
    EXPECT_EQ(sys_pread64(unsigned(fd), buf, 3, -1), -EINVAL);
    EXPECT_EQ(sys_pwrite64(unsigned(fd), buf, 3, -5), -EINVAL);

    // Without the positional mode bits (a pipe, or a file that cleared them): no seeking.
    int nopread = open(ino, O_RDWR, &mem_iter_fops, 0, FM_PREAD | FM_PWRITE);
    EXPECT_EQ(sys_pread64(unsigned(nopread), buf, 3, 0), -ESPIPE);
    EXPECT_EQ(sys_pwrite64(unsigned(nopread), buf, 3, 0), -ESPIPE);
    iovec v = {buf, 3};
    EXPECT_EQ(sys_preadv(unsigned(nopread), &v, 1, 0, 0), -ESPIPE);
    EXPECT_EQ(sys_pwritev(unsigned(nopread), &v, 1, 0, 0), -ESPIPE);
}

TEST_F(ReadWrite, PositionHalvesAreAssembledAndAllOnesMeansTheFilePosition)
{
    inode* ino = make_inode();
    ino->i_size = 0x300000000LL;
    int fd = open(ino, O_RDWR, &record_iter_fops);
    char buf[4];
    iovec v = {buf, 4};
    EXPECT_EQ(sys_preadv(unsigned(fd), &v, 1, 0x10, 0x2), 4);
    EXPECT_EQ(seen.pos, 0x200000010LL);
    EXPECT_EQ(sys_pwritev(unsigned(fd), &v, 1, 0x20, 0x1), 4);
    EXPECT_EQ(seen.pos, 0x100000020LL);
    EXPECT_EQ(file_of(fd)->f_pos, 0);

    file_of(fd)->f_pos = 100;
    EXPECT_EQ(sys_preadv2(unsigned(fd), &v, 1, 0xffffffffUL, 0xffffffffUL, 0), 4);
    EXPECT_EQ(seen.pos, 100);
    EXPECT_EQ(file_of(fd)->f_pos, 104);
    EXPECT_EQ(sys_pwritev2(unsigned(fd), &v, 1, 0xffffffffUL, 0xffffffffUL, 0), 4);
    EXPECT_EQ(seen.pos, 104);
    EXPECT_EQ(file_of(fd)->f_pos, 108);
    // Any other negative position is refused.
    EXPECT_EQ(sys_preadv2(unsigned(fd), &v, 1, 0xfffffffeUL, 0xffffffffUL, 0), -EINVAL);
}

TEST_F(ReadWrite, StreamsHaveNoPosition)
{
    inode* ino = make_inode("stream");
    int fd = open(ino, O_RDWR, &record_plain_fops, FM_STREAM);
    file_of(fd)->f_pos = 7;
    char buf[4];
    EXPECT_EQ(sys_read(unsigned(fd), buf, 4), 4);
    EXPECT_FALSE(seen.had_pos);
    EXPECT_EQ(sys_write(unsigned(fd), buf, 4), 4);
    EXPECT_FALSE(seen.had_pos);
    iovec v = {buf, 4};
    EXPECT_EQ(sys_readv(unsigned(fd), &v, 1), 4);
    EXPECT_FALSE(seen.had_pos);
    EXPECT_EQ(file_of(fd)->f_pos, 7);
}

TEST_F(ReadWrite, UnsignedOffsetsMayBeNegativeButNotWrap)
{
    inode* ino = make_inode();
    ino->i_size = 0x7fffffffffffffffLL;
    struct {
        s64 pos;
        size_t count;
        long result;
    } const cases[] = {
        {-4096, 4096, -EOVERFLOW},  // would reach the top of the unsigned range
        {-4096, 4095, 4095},
        {-1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        int fd = open(ino, O_RDWR, &record_plain_fops, FM_UNSIGNED_OFFSET);
        file_of(fd)->f_pos = c.pos;
        char buf[1];
        EXPECT_EQ(sys_read(unsigned(fd), buf, c.count), c.result);
        if (c.result < 0)
            EXPECT_EQ(file_of(fd)->f_pos, c.pos);
    }
    // Without the mode bit a negative position, or one that a count would wrap, is invalid.
    int fd = open(ino, O_RDWR, &record_plain_fops);
    char buf[1];
    file_of(fd)->f_pos = -4096;
    EXPECT_EQ(sys_read(unsigned(fd), buf, 1), -EINVAL);
    file_of(fd)->f_pos = 0x7fffffffffffff00LL;
    EXPECT_EQ(sys_read(unsigned(fd), buf, 0x1000), -EINVAL);
}

TEST_F(ReadWrite, VectorImportLimits)
{
    inode* ino = make_inode("0123456789");
    int fd = open(ino, O_RDWR);
    std::vector<iovec> many(1025);
    char buf[16];
    for (iovec& v : many)
        v = {buf, 1};
    EXPECT_EQ(sys_readv(unsigned(fd), many.data(), 0), 0);
    EXPECT_EQ(sys_readv(unsigned(fd), many.data(), 1025), -EINVAL);
    EXPECT_EQ(sys_writev(unsigned(fd), many.data(), 1025), -EINVAL);
    many[3].iov_len = size_t(-1);
    EXPECT_EQ(sys_readv(unsigned(fd), many.data(), 5), -EINVAL);
    // Beyond the eight elements kept on the stack the array is allocated (and freed).
    EXPECT_EQ(sys_readv(unsigned(fd), many.data(), 3), 3);
    many[3].iov_len = 1;
    EXPECT_EQ(sys_readv(unsigned(fd), many.data(), 7), 7);
    EXPECT_EQ(file_of(fd)->f_pos, 10);
    EXPECT_EQ(contents(ino), "0123456789");
}

TEST_F(ReadWrite, VectorsLongerThanTheLimitAreCutAtTheLastElement)
{
    inode* ino = make_inode();
    ino->i_size = 0x200000000LL;
    int fd = open(ino, O_RDWR, &record_iter_fops);
    char* low = reinterpret_cast<char*>(0x10000);
    iovec v[3] = {{low, 0x40000000}, {low, 0x40000000}, {low, 0x1000}};
    EXPECT_EQ(sys_readv(unsigned(fd), v, 3), 0x7ffff000);
    EXPECT_EQ(seen.count, 0x7ffff000u);
    EXPECT_EQ(file_of(fd)->f_pos, 0x7ffff000);
}

TEST_F(ReadWrite, FaultsInVectorsChangeNothing)
{
    inode* ino = make_inode("0123456789");
    int fd = open(ino, O_RDWR);
    char a[4], b[4];
    iovec v[2] = {{a, 4}, {b, 4}};
    {
        // The second record of the array itself cannot be read.
        fault_window w(&v[1], sizeof(v[1]));
        EXPECT_EQ(sys_readv(unsigned(fd), v, 2), -EFAULT);
        EXPECT_EQ(sys_writev(unsigned(fd), v, 2), -EFAULT);
    }
    EXPECT_EQ(file_of(fd)->f_pos, 0);
    EXPECT_EQ(contents(ino), "0123456789");
    // An element beyond the address limit fails the import as a whole.
    iovec bad[2] = {{a, 4}, {reinterpret_cast<void*>(get_addr_limit()), 4}};
    EXPECT_EQ(sys_readv(unsigned(fd), bad, 2), -EFAULT);
    EXPECT_EQ(file_of(fd)->f_pos, 0);
    {
        // The data buffer of the second element faults: the first element's bytes count.
        fault_window w(b, sizeof(b));
        EXPECT_EQ(sys_readv(unsigned(fd), v, 2), 4);
        EXPECT_EQ(std::string(a, 4), "0123");
        EXPECT_EQ(file_of(fd)->f_pos, 4);
    }
}

TEST_F(ReadWrite, VectoredIoOverPlainOperationsGoesSegmentBySegment)
{
    inode* ino = make_inode("0123456789");
    int fd = open(ino, O_RDWR, &mem_plain_fops);
    char a[3], b[4], c[8];
    iovec v[4] = {{a, 3}, {nullptr, 0}, {b, 4}, {c, 8}};
    // An empty segment is passed over; the last gets a short read, which ends the loop
    // with the total.
    EXPECT_EQ(sys_readv(unsigned(fd), v, 4), 10);
    EXPECT_EQ(std::string(a, 3) + std::string(b, 4) + std::string(c, 3), "0123456789");
    char x[] = "ab", y[] = "cd";
    iovec w[2] = {{x, 2}, {y, 2}};
    EXPECT_EQ(sys_pwritev(unsigned(fd), w, 2, 1, 0), 4);
    EXPECT_EQ(contents(ino), "0abcd56789");
    // The plain loop knows no per-call flag but high priority.
    EXPECT_EQ(sys_preadv2(unsigned(fd), v, 1, 0, 0, RW_CALL_HIPRI), 3);
    // A failure after some bytes reports the bytes; a failure first reports the error.
    {
        fault_window f(b, sizeof(b));
        EXPECT_EQ(sys_preadv(unsigned(fd), v, 4, 0, 0), 3);
        EXPECT_EQ(sys_preadv(unsigned(fd), v + 2, 2, 0, 0), -EFAULT);
    }
    EXPECT_EQ(sys_preadv2(unsigned(fd), v, 1, 0, 0, RW_CALL_DSYNC), -EOPNOTSUPP);
}

TEST_F(ReadWrite, PerCallFlagsBecomeRequestFlags)
{
    inode* ino = make_inode();
    ino->i_size = 100;
    char buf[4];
    iovec v = {buf, 4};
    struct {
        int flags;
        u32 extra_mode;
        long result;
        u32 ki_flags;
    } const cases[] = {
        {RW_CALL_HIPRI, 0, 4, KI_HIPRI},
        {RW_CALL_DSYNC, 0, 4, KI_DSYNC},
        {RW_CALL_SYNC, 0, 4, KI_DSYNC | KI_SYNC},
        {RW_CALL_APPEND, 0, 4, KI_APPEND},
        {RW_CALL_NOWAIT, FM_NOWAIT, 4, KI_NOWAIT},
        {RW_CALL_NOWAIT, 0, -EOPNOTSUPP, 0},
        {0x20, 0, -EOPNOTSUPP, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        int fd = open(ino, O_RDWR, &record_iter_fops, c.extra_mode);
        seen = seen_call();
        EXPECT_EQ(sys_preadv2(unsigned(fd), &v, 1, 0, 0, c.flags), c.result);
        EXPECT_EQ(seen.ki_flags, c.ki_flags);
        EXPECT_EQ(seen.calls, c.result > 0 ? 1 : 0);
    }
}

TEST_F(ReadWrite, SynchronousRequestsTakeTheOpenFlagsAndInodeState)
{
    inode* ino = make_inode();
    struct {
        u32 open_flags;
        u32 i_flags;
        u32 s_flags;
        u32 ki_flags;
    } const cases[] = {
        {O_RDWR, 0, 0, 0},
        {O_RDWR | O_APPEND, 0, 0, KI_APPEND},
        {O_RDWR | OF_DIRECT, 0, 0, KI_DIRECT},
        {O_RDWR | O_DSYNC, 0, 0, KI_DSYNC},
        {O_RDWR | O_SYNC, 0, 0, KI_DSYNC | KI_SYNC},
        {O_RDWR, S_SYNC, 0, KI_DSYNC},
        {O_RDWR, 0, SB_SYNCHRONOUS, KI_DSYNC},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.open_flags);
        ino->i_flags = c.i_flags;
        sb->s_flags = c.s_flags;
        // Set after the open, which would refuse direct I/O on a file system without it.
        filp* f = make_file(ino, O_RDWR);
        f->f_flags = c.open_flags;
        kiocb iocb;
        init_sync_kiocb(&iocb, f);
        EXPECT_EQ(iocb.ki_flags, c.ki_flags);
        EXPECT_EQ(iocb.ki_filp, f);
        EXPECT_EQ(iocb.ki_pos, 0);
        EXPECT_EQ(iocb.ki_complete, nullptr);
    }
    // The write hint: the file's own, else the inode's.
    ino->i_write_hint = 3;
    filp* f = make_file(ino, O_RDWR);
    kiocb iocb;
    init_sync_kiocb(&iocb, f);
    EXPECT_EQ(iocb.ki_hint, 3);
    f->f_write_hint = 5;
    init_sync_kiocb(&iocb, f);
    EXPECT_EQ(iocb.ki_hint, 5);
}

TEST_F(ReadWrite, SynchronousRequestsCarryTheCallersIoPriority)
{
    filp* f = make_file(make_inode(), O_RDWR);
    kiocb iocb;
    io_context* saved = current->io_context;
    current->io_context = nullptr;
    init_sync_kiocb(&iocb, f);
    EXPECT_EQ(iocb.ki_ioprio, 0) << "no context, no priority";
    io_context ioc{};
    ioc.ioprio = u16(ioprio_value(IOPRIO_CLASS_IDLE, 3));
    current->io_context = &ioc;
    init_sync_kiocb(&iocb, f);
    current->io_context = saved;
    EXPECT_EQ(iocb.ki_ioprio, ioprio_value(IOPRIO_CLASS_IDLE, 3));
}

TEST_F(ReadWrite, KernelCallersMayUseKernelBuffers)
{
    inode* ino = make_inode("kernel data");
    filp* f = make_file(ino, O_RDWR);
    std::vector<char> buf(16);
    // An address limit below the buffer: user callers are refused, kernel callers are not,
    // and the limit is back afterwards (the fixture checks that too).
    unsigned long low = reinterpret_cast<unsigned long>(buf.data()) - 1;
    set_addr_limit(low);
    s64 pos = 0;
    EXPECT_EQ(read_file_checked(f, buf.data(), 6, &pos), -EFAULT);
    EXPECT_EQ(kernel_read(f, buf.data(), 6, &pos), 6);
    EXPECT_EQ(get_addr_limit(), low);
    EXPECT_EQ(std::string(buf.data(), 6), "kernel");
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(kernel_write(f, "KERNEL", 6, &pos), 6);
    EXPECT_EQ(get_addr_limit(), low);
    set_addr_limit(limit_at_start);
    EXPECT_EQ(contents(ino), "kernelKERNEL");
    EXPECT_EQ(f->f_pos, 0);
}

TEST_F(ReadWrite, UncheckedKernelWriteNeedsOnlyAWriteOperation)
{
    inode* ino = make_inode("xxxx");
    // Opened for reading only: __kernel_write does not look at FM_WRITE, only at whether
    // the table can write at all.
    filp* ro = make_file(ino, O_RDONLY, &mem_iter_fops, FM_CAN_WRITE);
    s64 pos = 1;
    EXPECT_EQ(__kernel_write(ro, "ab", 2, &pos), 2);
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(contents(ino), "xabx");
    filp* none = make_file(ino, O_RDWR, &mem_iter_fops, 0, FM_CAN_WRITE);
    EXPECT_EQ(__kernel_write(none, "ab", 2, &pos), -EINVAL);
    EXPECT_EQ(kernel_write(ro, "ab", 2, &pos), -EBADF);
}

TEST_F(ReadWrite, IteratorEntryPointsNeedIteratorOperations)
{
    inode* ino = make_inode("abc");
    filp* plain = make_file(ino, O_RDWR, &mem_plain_fops);
    filp* iter = make_file(ino, O_RDWR, &mem_iter_fops);
    char buf[3];
    kernel_vec kv = {buf, 3};
    iov_iter i;
    s64 pos = 0;
    iov_iter_kvec(&i, ITER_DIR_IN, &kv, 1, 3);
    EXPECT_EQ(vfs_iter_read(plain, &i, &pos, 0), -EINVAL);
    EXPECT_EQ(vfs_iter_read(iter, &i, &pos, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    iov_iter_kvec(&i, ITER_DIR_OUT, &kv, 1, 3);
    EXPECT_EQ(vfs_iter_write(plain, &i, &pos, 0), -EINVAL);
    EXPECT_EQ(vfs_iter_write(iter, &i, &pos, 0), 3);
    EXPECT_EQ(contents(ino), "abcabc");
}

TEST_F(ReadWrite, AppendWritesGoToTheEnd)
{
    inode* ino = make_inode("head");
    int fd = open(ino, O_WRONLY | O_APPEND);
    EXPECT_EQ(sys_write(unsigned(fd), "-tail", 5), 5);
    EXPECT_EQ(contents(ino), "head-tail");
    EXPECT_EQ(file_of(fd)->f_pos, 9);
}

// Records whether the write ran inside the superblock's write level.
u32 writers_seen = 99;
ssize_t level_noting_write(filp* file, const char __user* buf, size_t count, s64* ppos)
{
    writers_seen = *file->f_inode->i_sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1].reader_count;
    return ssize_t(count);
}

const file_operations level_fops = {
    .write = level_noting_write,
};

TEST_F(ReadWrite, OnlyRegularFilesWriteInsideTheWriteLevel)
{
    // A regular file's write holds the level a freeze waits for; a device's does not, so
    // devices keep working on a frozen file system.
    u32* readers = sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1].reader_count;
    struct {
        u16 mode;
        u32 inside;
    } const cases[] = {{S_IFREG | 0644, 1}, {S_IFCHR | 0600, 0}, {S_IFIFO | 0600, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        int fd = open(make_inode("", c.mode), O_WRONLY, &level_fops);
        char a[] = "ab";
        iovec v = {a, 2};
        writers_seen = 99;
        EXPECT_EQ(sys_write(unsigned(fd), a, 2), 2);
        EXPECT_EQ(writers_seen, c.inside);
        writers_seen = 99;
        EXPECT_EQ(sys_writev(unsigned(fd), &v, 1), 2);
        EXPECT_EQ(writers_seen, c.inside);
        // Left again whatever the result.
        EXPECT_EQ(*readers, 0u);
    }
}

}  // namespace
}  // namespace varnu::rwtest
