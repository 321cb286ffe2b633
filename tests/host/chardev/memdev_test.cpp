// The memory devices of major 1: which minors open, what null, zero, full and port read and
// write, the port's position rules and zero's mappings.
#include <gtest/gtest.h>

#include <host_console.h>
#include <host_cred.h>
#include <host_uaccess.h>
#include <host_alloc.h>

#include <string>
#include <vector>

#include <asm/io.h>
#include <uapi/varnu/stat.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/iov_iter.h>
#include <varnu/mm.h>
#include <varnu/mm_region.h>
#include <varnu/random.h>
#include <varnu/syslog.h>

#include "../../../drivers/char/mem.h"

namespace varnu {
namespace {

// An inode and open file for one minor of major 1, built in place with no path lookup. The file
// starts on memory_fops, so a test can tell whether memdev_open switched it to a device's own
// operations. Nothing is released on destruction; a test that opens something needing release must
// do that itself.
struct MemNode {
    inode in{};
    filp file{};
    explicit MemNode(unsigned minor)
    {
        in.i_mode = S_IFCHR | 0666;
        in.i_rdev = MKDEV(1, minor);
        init_rwsem(&in.i_rwsem);
        file.f_op = &memory_fops;
        file.f_inode = &in;
    }
};

// Runs a read_iter or write_iter over one user buffer.
template <typename Op>
ssize_t iter_call(Op op, void* buf, size_t len, unsigned dir)
{
    // A single segment covers the whole buffer. The iterator is local, so callers get only the
    // return value; a test that must see what is left over builds its own iterator.
    iovec iov{buf, len};
    iov_iter it;
    iov_iter_init(&it, dir, &iov, 1, len);
    kiocb k{};
    return op(&k, &it);
}

// Minor 4 is missing here because its open also depends on privilege and a port window, which the
// PortDevice cases set up.
TEST(MemDevices, EachMinorOpensWithItsOwnOperationsOrNotAtAll)
{
    struct {
        unsigned minor;
        const file_operations* fops;  // null: ENXIO
    } cases[] = {
        {0, nullptr},  {1, nullptr},        {2, nullptr},         {3, &null_fops},
        {5, &zero_fops}, {6, nullptr},      {7, &full_fops},      {8, &random_fops},
        {9, &urandom_fops}, {10, nullptr},  {11, &kmsg_file_ops},  {12, nullptr},
        {255, nullptr},
    };
    for (auto& c : cases) {
        MemNode n(c.minor);
        int err = memdev_open(&n.in, &n.file);
        if (c.fops) {
            EXPECT_EQ(err, 0) << c.minor;
            EXPECT_EQ(n.file.f_op, c.fops) << c.minor;
            // The checks above don't stop the test, so a failed open can reach this point and must
            // not be released.
            if (!err && c.fops->release)
                c.fops->release(&n.in, &n.file);
        } else {
            EXPECT_EQ(err, -ENXIO) << c.minor;
            // A refused open leaves the file's operations as they were.
            EXPECT_EQ(n.file.f_op, &memory_fops) << c.minor;
        }
    }
}

TEST(MemDevices, NodeModesComeFromTheTable)
{
    struct {
        unsigned minor;
        umode_t want;
    } cases[] = {{3, 0666}, {4, 0123}, {5, 0666}, {7, 0666}, {8, 0666}, {9, 0666}, {11, 0644}};
    for (auto& c : cases) {
        // The preset 0123 matches no mode the table hands out, so an entry that was skipped can't
        // pass for 0666 or 0644. Minor 4 expects the preset back.
        device dev{};
        dev.devt = MKDEV(1, c.minor);
        umode_t mode = 0123;  // left alone where the table has no mode
        EXPECT_EQ(memdev_node_mode(&dev, &mode), nullptr);
        EXPECT_EQ(mode, c.want) << c.minor;
    }
}

TEST(MemDevices, NullSwallowsWritesAndReadsAsEmpty)
{
    char buf[100] = "data";
    filp f{};
    // Starts away from zero so that the seek at the end visibly resets it: asking for offset 99
    // gives 0.
    f.f_pos = 1234;
    EXPECT_EQ(null_dev_read(&f, buf, sizeof(buf), &f.f_pos), 0);
    EXPECT_EQ(null_dev_write(&f, buf, sizeof(buf), &f.f_pos), 100);
    EXPECT_EQ(iter_call(null_dev_read_iter, buf, sizeof(buf), ITER_DIR_IN), 0);
    iovec iov{buf, sizeof(buf)};
    iov_iter it;
    iov_iter_init(&it, ITER_DIR_OUT, &iov, 1, sizeof(buf));
    kiocb k{};
    EXPECT_EQ(null_dev_write_iter(&k, &it), 100);
    EXPECT_EQ(iov_iter_count(&it), 0u);  // consumed, not just counted
    EXPECT_EQ(null_dev_llseek(&f, 99, 0), 0);
    EXPECT_EQ(f.f_pos, 0);
}

TEST(MemDevices, ZeroAndFullReadZerosAndFullRefusesWrites)
{
    // The lengths sit around 4096: far below, exactly on it, one byte past, and over two multiples
    // with a remainder. The buffer is filled with 'x' so that any byte left unwritten shows.
    for (size_t len : {size_t(1), size_t(4096), size_t(4097), size_t(10000)}) {
        std::vector<char> buf(len, 'x');
        EXPECT_EQ(iter_call(zero_dev_read_iter, buf.data(), len, ITER_DIR_IN), ssize_t(len));
        EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(len, '\0')) << len;
    }
    // Sharing the handler means the loop above covers full's reads too.
    EXPECT_EQ(full_fops.read_iter, zero_dev_read_iter);
    filp f{};
    char b[100] = {};
    EXPECT_EQ(full_dev_write(&f, b, sizeof(b), &f.f_pos), -ENOSPC);
}

TEST(MemDevices, ZeroStopsAtAFaultWithWhatItFilled)
{
    static char buf[3 * 4096];
    // The hole runs from byte 5000 to the end, so the fault comes 904 bytes past the first 4096
    // and a partial count is expected. The second read begins inside the hole, fills nothing and
    // gets the error instead.
    host::user_unmapped = buf + 5000;
    host::user_unmapped_len = sizeof(buf) - 5000;
    ssize_t first = iter_call(zero_dev_read_iter, buf, sizeof(buf), ITER_DIR_IN);
    ssize_t none = iter_call(zero_dev_read_iter, buf + 5000, 100, ITER_DIR_IN);
    // The hole is global state, so it is cleared before the checks and the results are held in
    // locals.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    EXPECT_EQ(first, 5000);
    EXPECT_EQ(none, -EFAULT);
}

TEST(MemDevices, ZeroMapsPrivatelyAsAnonymousMemory)
{
    vm_operations ops{};
    vm_area_struct vma{};
    // Starts with an operations table set, and with no flag bits the mapping is not a shared one.
    vma.vm_ops = &ops;
    vma.vm_flags = 0;
    EXPECT_EQ(zero_dev_mmap(nullptr, &vma), 0);
    EXPECT_TRUE(vma_is_anonymous(&vma));
    // A shared mapping is shared anonymous memory, an object of the shared-memory file
    // system: the booted system's init checks map one and share it across fork.
}

// Stands a 65536-byte array in for the port space: port p is byte p of the vector.
struct PortDevice : ::testing::Test {
    std::vector<u8> ports = std::vector<u8>(65536);
    MemNode n{4};
    void SetUp() override
    {
        // Neighbouring ports hold different values because each step adds 7 modulo 256; port
        // 65530, for example, holds 214.
        for (size_t i = 0; i < ports.size(); i++)
            ports[i] = u8(i * 7);
        isa_io_base = reinterpret_cast<unsigned long>(ports.data());
    }
    // Runs before the vector is destroyed, so the base never points at freed memory.
    void TearDown() override { isa_io_base = 0; }
};

TEST_F(PortDevice, ReadsAndWritesStopAtTheLastPort)
{
    ASSERT_EQ(memdev_open(&n.in, &n.file), 0);
    char buf[10] = {};
    // Six ports remain (65530 to 65535), so a request for ten returns 6 and leaves the position at
    // 65536, where the next read returns 0.
    s64 pos = 65530;
    EXPECT_EQ(port_dev_read(&n.file, buf, sizeof(buf), &pos), 6);
    EXPECT_EQ(pos, 65536);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(u8(buf[i]), u8((65530 + i) * 7));
    EXPECT_EQ(port_dev_read(&n.file, buf, sizeof(buf), &pos), 0);

    const char out[4] = {1, 2, 3, 4};
    pos = 65534;
    EXPECT_EQ(port_dev_write(&n.file, out, sizeof(out), &pos), 2);
    EXPECT_EQ(ports[65534], 1);
    EXPECT_EQ(ports[65535], 2);
    EXPECT_EQ(pos, 65536);
}

TEST_F(PortDevice, AWriteFaultingAfterItsFirstByteKeepsWhatItWrote)
{
    static char src[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    s64 pos = 100;
    // Bytes 3 to 7 of the source can't be read. The first write stores 9, 8 and 7 in ports 100 to
    // 102 and returns 3; the second starts on an unreadable byte, so it fails and its position
    // stays at 200.
    host::user_unreadable = src + 3;
    host::user_unreadable_len = 5;
    ssize_t some = port_dev_write(&n.file, src, sizeof(src), &pos);
    s64 pos2 = 200;
    ssize_t none = port_dev_write(&n.file, src + 3, 2, &pos2);
    host::user_unreadable = nullptr;
    host::user_unreadable_len = 0;
    EXPECT_EQ(some, 3);
    EXPECT_EQ(pos, 103);
    EXPECT_EQ(ports[102], 7);
    EXPECT_EQ(none, -EFAULT);
    EXPECT_EQ(pos2, 200);
}

TEST_F(PortDevice, SeekingKeepsClearOfErrorValues)
{
    // A refused seek must leave the position at its start value. In the relative case, 10 - 11
    // gives -1, which falls among the error numbers and is refused like an absolute -1.
    struct {
        s64 start, offset;
        int whence;
        s64 result, pos;
    } cases[] = {
        {0, 100, 0, 100, 100},
        {100, 50, 1, 150, 150},
        {0, -4096, 0, -4096, -4096},       // looks negative, still a position
        {0, -4095, 0, -EOVERFLOW, 0},      // the last 4095 values are error numbers
        {0, -1, 0, -EOVERFLOW, 0},
        {10, -11, 1, -EOVERFLOW, 10},
        {10, 0, 2, -EINVAL, 10},
    };
    for (auto& c : cases) {
        n.file.f_pos = c.start;
        EXPECT_EQ(port_dev_llseek(&n.file, c.offset, c.whence), c.result) << c.offset;
        EXPECT_EQ(n.file.f_pos, c.pos) << c.offset;
    }
}

TEST_F(PortDevice, OpeningNeedsRawIoAndAPortWindow)
{
    EXPECT_EQ(memdev_open(&n.in, &n.file), 0);
    {
        // The inner block confines the lowered privilege, so the later open is refused for the
        // missing window and not for permission.
        host::cred_scope cs;
        cs.unprivileged();
        MemNode m(4);
        EXPECT_EQ(memdev_open(&m.in, &m.file), -EPERM);
    }
    // A zero base means there is no port window.
    isa_io_base = 0;
    MemNode m(4);
    EXPECT_EQ(memdev_open(&m.in, &m.file), -ENODEV);
}

// Minor 1's pseudo file system (mounted in tests/host/mntns): its context fails cleanly when
// memory runs out.
TEST(DevmemFs, ContextSetUpFailsWithoutMemory)
{
    fs_context fc{};
    // Makes the first allocation fail. The setting is global, so it is put back to -1 before the
    // checks run.
    host::alloc_fail_after = 0;
    int err = devmem_fs_context_init(&fc);
    host::alloc_fail_after = -1;
    EXPECT_EQ(err, -ENOMEM);
    // After a failure no private data is left attached to the context.
    EXPECT_EQ(fc.fs_private, nullptr);
}

}  // namespace
}  // namespace varnu
