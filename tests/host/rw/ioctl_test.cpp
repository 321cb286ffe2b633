// ioctl: the order in which a command meets the generic commands, the regular-file commands
// and the file's own operation, the generic commands' effects and refusals, and the extent
// map with its generic block-mapped implementation.
#include "memfs.h"

#include <vector>

#include <varnu/address_space.h>
#include <varnu/buffer_head.h>
#include <varnu/fiemap.h>
#include <varnu/super.h>

#include <host_cred.h>

namespace varnu::rwtest {
namespace {

using Ioctl = MemFs;

// Calls sys_ioctl on descriptors of in-memory files and checks the result, the value written back
// through the argument and the changes to the open file. Small recording operations stand in for a
// driver or a file system, and global variables note whether and with what they were called, so a
// test resets them before it relies on them. Extent maps are driven by a block table that a
// callback reads on behalf of the generic implementation. The last test calls the extent-filling
// helper directly, without an ioctl.
template <typename T>
unsigned long arg_of(T* p)
{
    return reinterpret_cast<unsigned long>(p);
}

// The last command that reached own_ioctl. A test sets it to 0 first when it wants to prove that
// the operation was not called.
unsigned last_cmd;
// Knows one command, 0x1234, and answers 7, a value that can only have come from here. For others
// it returns -ENOIOCTLCMD, a kernel-internal code that sys_ioctl must not pass on to its caller.
long own_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    last_cmd = cmd;
    return cmd == 0x1234 ? 7 : -ENOIOCTLCMD;
}

int fasync_calls;
int recording_fasync(int fd, filp* file, int on)
{
    fasync_calls++;
    // As the notification-list helper does, the operation moves the flag itself.
    if (on)
        file->f_flags |= OF_ASYNC;
    else
        file->f_flags &= ~u32(OF_ASYNC);
    return 1;  // "joined": a positive result counts as success
}

// The read and write entries are copied from a table defined in another source file. That table
// must stay built from constants, so that it is filled before this initializer reads it, whatever
// the link order.
const file_operations ioctl_fops = {
    .llseek = generic_file_llseek,
    .read_iter = mem_iter_fops.read_iter,
    .write_iter = mem_iter_fops.write_iter,
    .unlocked_ioctl = own_ioctl,
    .fasync = recording_fasync,
};

TEST_F(Ioctl, CommandsReachTheFileOnlyWhenNoLayerTakesThem)
{
    inode* ino = make_inode("abc");
    int plain = open(ino, O_RDWR);
    int own = open(ino, O_RDWR, &ioctl_fops);
    // Every test starts with a new descriptor table, and nothing has been opened as 63.
    EXPECT_EQ(sys_ioctl(63, 0x1234, 0), -EBADF);
    EXPECT_EQ(sys_ioctl(unsigned(plain), 0x1234, 0), -ENOTTY);
    EXPECT_EQ(sys_ioctl(unsigned(own), 0x1234, 0), 7);
    // "No such command" from the driver is reported as -ENOTTY.
    EXPECT_EQ(sys_ioctl(unsigned(own), 0x4321, 0), -ENOTTY);
    EXPECT_EQ(last_cmd, 0x4321u);
    // A generic command never reaches the driver.
    last_cmd = 0;
    EXPECT_EQ(sys_ioctl(unsigned(own), FIO_SET_CLOEXEC, 0), 0);
    EXPECT_EQ(last_cmd, 0u);
    // Regular-file commands go to the driver for other file types.
    inode* chr = make_inode("", S_IFCHR | 0600);
    int cfd = open(chr, O_RDWR, &ioctl_fops);
    int n;
    // The driver refuses this command too, so the error alone would not show who answered. The
    // recorded command does.
    EXPECT_EQ(sys_ioctl(unsigned(cfd), FIO_READABLE, arg_of(&n)), -ENOTTY);
    EXPECT_EQ(last_cmd, unsigned(FIO_READABLE));
}

TEST_F(Ioctl, CloseOnExecAndNonBlockingMode)
{
    inode* ino = make_inode("abc");
    int fd = open(ino, O_RDWR);
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_SET_CLOEXEC, 0), 0);
    EXPECT_TRUE(get_close_on_exec(unsigned(fd)));
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_CLEAR_CLOEXEC, 0), 0);
    EXPECT_FALSE(get_close_on_exec(unsigned(fd)));

    // Any non-zero value switches the mode on, not just 1.
    int on = 5;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_NONBLOCK, arg_of(&on)), 0);
    // The whole flag word is compared, so a stray change to another bit fails as well.
    EXPECT_EQ(file_of(fd)->f_flags, u32(O_RDWR | O_NONBLOCK));
    on = 0;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_NONBLOCK, arg_of(&on)), 0);
    EXPECT_EQ(file_of(fd)->f_flags, u32(O_RDWR));
    {
        fault_window w(&on, sizeof(on));
        EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_NONBLOCK, arg_of(&on)), -EFAULT);
    }
    EXPECT_EQ(file_of(fd)->f_flags, u32(O_RDWR));
}

TEST_F(Ioctl, AsynchronousModeNeedsAFasyncOperationOnlyToChange)
{
    inode* ino = make_inode("abc");
    int plain = open(ino, O_RDWR);
    int own = open(ino, O_RDWR, &ioctl_fops);
    int on = 1, off = 0;
    // Switching off what is already off changes nothing, so it succeeds even though this file has
    // no fasync operation. Switching on is a change and needs one.
    EXPECT_EQ(sys_ioctl(unsigned(plain), FIO_ASYNC, arg_of(&off)), 0);
    EXPECT_EQ(sys_ioctl(unsigned(plain), FIO_ASYNC, arg_of(&on)), -ENOTTY);
    EXPECT_EQ(file_of(plain)->f_flags & OF_ASYNC, 0u);

    fasync_calls = 0;
    EXPECT_EQ(sys_ioctl(unsigned(own), FIO_ASYNC, arg_of(&on)), 0);
    // The flag was set by the first call, so this repeat is no change and must not reach the
    // operation: the count stays at 1. The operation's positive result comes out of sys_ioctl as
    // 0.
    EXPECT_EQ(sys_ioctl(unsigned(own), FIO_ASYNC, arg_of(&on)), 0);
    EXPECT_EQ(fasync_calls, 1);
    EXPECT_NE(file_of(own)->f_flags & OF_ASYNC, 0u);
    EXPECT_EQ(sys_ioctl(unsigned(own), FIO_ASYNC, arg_of(&off)), 0);
    EXPECT_EQ(fasync_calls, 2);
    EXPECT_EQ(file_of(own)->f_flags & OF_ASYNC, 0u);
}

TEST_F(Ioctl, SizesOfTheFileAndItsFileSystem)
{
    inode* ino = make_inode("0123456789");
    ino->i_blocks = 3;
    ino->i_bytes = 100;
    int fd = open(ino, O_RDWR);
    s64 used = 0;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_SPACE_USED, arg_of(&used)), 0);
    // i_blocks counts units of 512 bytes, whatever the block size, and i_bytes adds the rest: 1536
    // + 100 = 1636.
    EXPECT_EQ(used, 3 * 512 + 100);
    int n = 0;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_BLOCK_SIZE, arg_of(&n)), 0);
    EXPECT_EQ(n, 4096);
    file_of(fd)->f_pos = 4;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_READABLE, arg_of(&n)), 0);
    // What is left from the file position to the end: 10 - 4.
    EXPECT_EQ(n, 6);
    {
        fault_window w(&n, sizeof(n));
        EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_READABLE, arg_of(&n)), -EFAULT);
    }
    // The superblock is made anew for each test, so this needs no undoing.
    sb->s_blocksize = 0;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_BLOCK_SIZE, arg_of(&n)), -EINVAL);
    inode* chr = make_inode("", S_IFCHR | 0600);
    int cfd = open(chr, O_RDWR);
    // On a device file this is no generic command, and the file has no ioctl operation of its own
    // to take it.
    EXPECT_EQ(sys_ioctl(unsigned(cfd), FIO_SPACE_USED, arg_of(&used)), -ENOTTY);
}

int frozen;
int own_freeze(superblock* sb)
{
    frozen++;
    return 0;
}

TEST_F(Ioctl, FreezingNeedsTheFileSystemAndTheCapability)
{
    inode* ino = make_inode("abc");
    int fd = open(ino, O_RDONLY);
    int n = 0;
    // Static because s_op still points at the table when TearDown closes the files, after this
    // function has returned.
    static const super_operations none = {};
    static const super_operations own = {.freeze_super = own_freeze};
    sb->s_op = &none;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FREEZE, arg_of(&n)), -EOPNOTSUPP);
    sb->s_op = &own;
    frozen = 0;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FREEZE, arg_of(&n)), 0);
    EXPECT_EQ(frozen, 1);
    {
        // Lowers the credentials until the end of the block. The descriptor was opened before, so
        // what is checked is the caller at the time of the ioctl, not the opener.
        host::cred_scope creds;
        creds.unprivileged();
        EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FREEZE, arg_of(&n)), -EPERM);
        // The table has no thaw operation, yet the answer is -EPERM: the capability is checked
        // before the file system's support.
        EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_THAW, arg_of(&n)), -EPERM);
    }
    EXPECT_EQ(frozen, 1);
}

s64 fallocated_start, fallocated_len;
int fallocated_mode;
long recording_fallocate(filp* file, int mode, s64 offset, s64 len)
{
    fallocated_mode = mode;
    fallocated_start = offset;
    fallocated_len = len;
    return 0;
}

const file_operations falloc_fops = {
    .llseek = generic_file_llseek,
    .read_iter = mem_iter_fops.read_iter,
    .write_iter = mem_iter_fops.write_iter,
    .fallocate = recording_fallocate,
};

TEST_F(Ioctl, SpaceReservationsAreRelativeToTheirOrigin)
{
    inode* ino = make_inode("0123456789");
    int fd = open(ino, O_RDWR, &falloc_fops);
    file_of(fd)->f_pos = 3;
    struct {
        short whence;
        long long start;
        long result;
        s64 at;
    } const cases[] = {
        {SEEK_SET, 100, 0, 100},
        {SEEK_CUR, 100, 0, 103},
        {SEEK_END, 100, 0, 110},
        {3, 100, -EINVAL, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.whence);
        // A start that cannot result from the valid rows, so it still reads -1 when the operation
        // was not called.
        fallocated_start = -1;
        space_reservation sr = {};
        sr.whence = c.whence;
        sr.start = c.start;
        sr.length = 50;
        // The start is made absolute before the operation sees it: from position 3 it becomes 103,
        // and from the end of the 10-byte file 110. An origin of 3 is none of the three and is
        // refused without a call.
        EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_RESERVE_SPACE, arg_of(&sr)), c.result);
        EXPECT_EQ(fallocated_start, c.at);
        if (c.result == 0) {
            EXPECT_EQ(fallocated_mode, 1);  // keep size
            EXPECT_EQ(fallocated_len, 50);
        }
    }
    space_reservation sr = {};
    sr.length = 50;
    int ro = open(ino, O_RDONLY, &falloc_fops);
    EXPECT_EQ(sys_ioctl(unsigned(ro), FIO_RESERVE_SPACE64, arg_of(&sr)), -EBADF);
    int nofalloc = open(ino, O_RDWR);
    EXPECT_EQ(sys_ioctl(unsigned(nofalloc), FIO_RESERVE_SPACE64, arg_of(&sr)), -EOPNOTSUPP);
    // This descriptor is writable and has the operation, so the zero length is the only reason
    // left to refuse.
    sr.length = 0;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_RESERVE_SPACE64, arg_of(&sr)), -EINVAL);
}

u32 bmap_of(address_space* mapping, u32 block)
{
    return block + 1000;
}

TEST_F(Ioctl, BlockNumbersNeedTheMappingsOperationAndRawIo)
{
    inode* ino = make_inode("abc");
    int fd = open(ino, O_RDONLY);
    int block = 5;
    // The mapping has no bmap operation yet.
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_BMAP, arg_of(&block)), -EINVAL);
    static const address_space_operations aops = {.bmap = bmap_of};
    ino->i_data.a_ops = &aops;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_BMAP, arg_of(&block)), 0);
    EXPECT_EQ(block, 1005);
    {
        host::cred_scope creds;
        creds.unprivileged();
        EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_BMAP, arg_of(&block)), -EPERM);
    }
    // The argument is both input and output. Had the refused call gone through, the block would
    // now be 2005.
    EXPECT_EQ(block, 1005);
}

// ---- extent maps ----

// A block map of the test file: file block -> device block, 0 for a hole.
std::vector<u64> block_map;

// The block lookup that generic_block_fiemap calls. Success without BH_MAPPED means a hole, and
// blocks past the end of the table count as holes too. Nothing is ever allocated, so create is
// ignored.
int map_blocks(inode* ino, u64 iblock, buffer_head* bh, int create)
{
    if (iblock >= block_map.size() || !block_map[iblock])
        return 0;
    // Map as many contiguous blocks as were asked for.
    u64 n = 1;
    // b_size carries the wanted bytes in and the mapped bytes out. With the table 100, 101, 102, 0
    // and block 0 asked for, n grows to 3 and stops there, because the next entry is not 103.
    u64 want = bh->b_size >> ino->i_blkbits;
    while (n < want && iblock + n < block_map.size() && block_map[iblock + n] == block_map[iblock] + n)
        n++;
    bh->b_state |= BH_MAPPED;
    bh->b_blocknr = block_map[iblock];
    bh->b_size = size_t(n << ino->i_blkbits);
    return 0;
}

int block_fiemap(inode* ino, fiemap_extent_info* info, u64 start, u64 len)
{
    return generic_block_fiemap(ino, info, start, len, map_blocks);
}

// Maps nothing and only judges the flags, so the refusal test sees the result of the checks alone.
int sync_only_fiemap(inode* ino, fiemap_extent_info* info, u64 start, u64 len)
{
    return fiemap_check_flags(info, FIEMAP_FLAG_SYNC);
}

const inode_operations block_iops = {.fiemap = block_fiemap};
const inode_operations sync_only_iops = {.fiemap = sync_only_fiemap};

// The ioctl takes one address and expects the extent array right behind the request, so ext must
// stay directly after req. A test that lets extents be written may ask for at most 8.
struct fiemap_buffer {
    fiemap_request req = {};
    fiemap_extent ext[8] = {};
    unsigned long arg() { return reinterpret_cast<unsigned long>(&req); }
};

TEST_F(Ioctl, ExtentMapOfABlockMappedFile)
{
    // Blocks 0-2 contiguous at 100, a hole at 3, block 4 at 500; the file ends inside block 4.
    block_map = {100, 101, 102, 0, 500};
    inode* ino = make_inode();
    ino->i_size = 4 * 4096 + 10;
    ino->i_op = &block_iops;
    int fd = open(ino, O_RDONLY);

    fiemap_buffer m;
    // Asks for everything from the start on. A length beyond the end of the file is accepted, not
    // refused.
    m.req.length = ~0ull;
    m.req.extent_count = 8;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FIEMAP, m.arg()), 0);
    ASSERT_EQ(m.req.mapped_extents, 2u);
    EXPECT_EQ(m.ext[0].logical, 0u);
    EXPECT_EQ(m.ext[0].physical, 100u * 4096);
    EXPECT_EQ(m.ext[0].length, 3u * 4096);
    EXPECT_EQ(m.ext[0].flags, u32(FIEMAP_EXTENT_MERGED));
    // The hole yields no extent of its own. It shows only as the gap between byte 12288, where the
    // first extent ends, and 16384.
    EXPECT_EQ(m.ext[1].logical, 4u * 4096);
    EXPECT_EQ(m.ext[1].physical, 500u * 4096);
    EXPECT_EQ(m.ext[1].flags, u32(FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST));

    // Counting only.
    fiemap_buffer c;
    c.req.length = ~0ull;
    // extent_count is 0 here: the extents are counted but the array stays untouched.
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FIEMAP, c.arg()), 0);
    EXPECT_EQ(c.req.mapped_extents, 2u);
    EXPECT_EQ(c.ext[0].length, 0u);

    // An array of one is full after the first extent.
    fiemap_buffer one;
    one.req.length = ~0ull;
    one.req.extent_count = 1;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FIEMAP, one.arg()), 0);
    EXPECT_EQ(one.req.mapped_extents, 1u);
    // The file has two extents, so this shows that nothing is written beyond the count the caller
    // gave.
    EXPECT_EQ(one.ext[1].length, 0u);

    // A range that stops before the file does: the extent it reaches is not the last.
    fiemap_buffer part;
    part.req.length = 4096;
    part.req.extent_count = 8;
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FIEMAP, part.arg()), 0);
    ASSERT_EQ(part.req.mapped_extents, 1u);
    EXPECT_EQ(part.ext[0].flags, u32(FIEMAP_EXTENT_MERGED));
}

TEST_F(Ioctl, ExtentMapRefusals)
{
    inode* ino = make_inode("abc");
    int fd = open(ino, O_RDONLY);
    fiemap_buffer m;
    m.req.length = 100;
    // The inode's operation table is empty, so there is no fiemap operation to call.
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FIEMAP, m.arg()), -EOPNOTSUPP);

    ino->i_op = &sync_only_iops;
    struct {
        const char* name;
        u64 start, length;
        u32 flags, count;
        long result;
        u32 flags_after;
    } const cases[] = {
        {"length 0", 0, 0, 0, 0, -EINVAL, 0},
        {"too many extents", 0, 100, 0, 76695845, -EINVAL, 0},
        {"start beyond the largest file", u64(0x7fffffffffffffffLL) + 1, 100, 0, 0, -EFBIG, 0},
        {"an unsupported flag comes back", 0, 100, 0x4, 0, -EBADR, 0x4},
        {"a supported flag", 0, 100, FIEMAP_FLAG_SYNC, 0, 0, FIEMAP_FLAG_SYNC},
        {"the extended-attribute tree is not supported here", 0, 100, FIEMAP_FLAG_XATTR, 0, -EBADR, FIEMAP_FLAG_XATTR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fiemap_buffer b;
        b.req.start = c.start;
        b.req.length = c.length;
        b.req.flags = c.flags;
        b.req.extent_count = c.count;
        EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FIEMAP, b.arg()), c.result);
        // The flags are copied back on success and on -EBADR, where they name the unsupported
        // ones. After the other errors the request still holds what was sent. The || binds tighter
        // than the ?:, so both results choose flags_after.
        EXPECT_EQ(b.req.flags, c.result == -EBADR || c.result == 0 ? c.flags_after : c.flags);
    }
    // An extent array beyond the address limit is refused before the file system runs.
    fiemap_buffer b;
    b.req.length = 100;
    b.req.extent_count = 4;
    // The limit falls after the first extent: the request itself can still be read, but an array
    // of four reaches past it.
    set_addr_limit(arg_of(&b.ext[1]));
    EXPECT_EQ(sys_ioctl(unsigned(fd), FIO_FIEMAP, b.arg()), -EFAULT);
    // Put back at once, because later user copies depend on it and TearDown compares it.
    set_addr_limit(limit_at_start);
}

TEST_F(Ioctl, FillingExtents)
{
    fiemap_extent out[2] = {};
    // Room for two extents, none mapped yet. The helper returns 0 while more may follow and 1 when
    // the caller should stop.
    fiemap_extent_info info = {0, 0, 2, out};
    EXPECT_EQ(fiemap_fill_next_extent(&info, 0, 4096, 10, FIEMAP_EXTENT_DELALLOC), 0);
    // A delayed allocation has no place on the device yet, so the helper adds UNKNOWN itself. In
    // the same way inline data below gains NOT_ALIGNED.
    EXPECT_EQ(out[0].flags, u32(FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN));
    // This fills the second of two slots, so the answer is already 1 although the extent was
    // stored.
    EXPECT_EQ(fiemap_fill_next_extent(&info, 10, 0, 5, FIEMAP_EXTENT_DATA_INLINE), 1);
    EXPECT_EQ(out[1].flags, u32(FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED));
    EXPECT_EQ(info.fi_extents_mapped, 2u);
    // Full: nothing more is written or counted.
    EXPECT_EQ(fiemap_fill_next_extent(&info, 20, 0, 5, 0), 1);
    EXPECT_EQ(info.fi_extents_mapped, 2u);

    fiemap_extent_info faulting = {0, 0, 2, out};
    {
        fault_window w(out, sizeof(out));
        EXPECT_EQ(fiemap_fill_next_extent(&faulting, 0, 0, 1, 0), -EFAULT);
    }
    // An extent that could not be copied out is not counted.
    EXPECT_EQ(faulting.fi_extents_mapped, 0u);
    // A maximum of 0 means counting only, so the null array is never written. The count has no
    // upper bound then, and only the LAST flag ends it.
    fiemap_extent_info counting = {0, 0, 0, nullptr};
    EXPECT_EQ(fiemap_fill_next_extent(&counting, 0, 0, 1, FIEMAP_EXTENT_DATA_ENCRYPTED), 0);
    EXPECT_EQ(fiemap_fill_next_extent(&counting, 0, 0, 1, FIEMAP_EXTENT_LAST), 1);
    EXPECT_EQ(counting.fi_extents_mapped, 2u);
}

}  // namespace
}  // namespace varnu::rwtest
