// Block-device files: buffered reads and writes through the record's page cache agree with
// the disk byte for byte over offsets and lengths across sector and page boundaries, direct
// I/O (one bio on the stack, a chain of bios past 256 pages, asynchronous requests) bypasses
// the cache, the end of the device bounds both, fallocate zeroes and discards, and a write
// error of the flusher or of fsync reaches each opener's fsync once.
#include "bdev_fixture.h"

#include <asm/page_address.h>
#include <uapi/varnu/fs.h>
#include <varnu/backing-dev.h>
#include <varnu/filemap.h>
#include <varnu/gfp.h>
#include <varnu/iov_iter.h>
#include <varnu/pagemap.h>
#include <varnu/stat.h>
#include <varnu/writeback.h>

namespace varnu::bdev_test {
namespace {

struct Files : BdevTest {
    filp* f = nullptr;
    std::vector<char> image;  // what the disk must hold

    void SetUp() override
    {
        BdevTest::SetUp();
        if (HasFatalFailure())
            return;
        config cfg;
        cfg.discard = true;
        announce(8192, cfg, false);  // 4 MiB
        node("rdb", devt());
        f = open("/rdb", O_RDWR);
        ASSERT_NE(f, nullptr);
        image = mem;
    }
    void TearDown() override
    {
        if (f)
            close(f);
        BdevTest::TearDown();
    }

    static std::vector<char> pattern(size_t len, int seed)
    {
        std::vector<char> v(len);
        for (size_t i = 0; i < len; i++)
            v[i] = char((i * 13 + size_t(seed) * 101 + i / 509) & 0xff);
        return v;
    }
    ssize_t pwrite(filp* file, const std::vector<char>& data, s64 pos) { return kernel_write(file, data.data(), data.size(), &pos); }
    std::vector<char> pread(filp* file, size_t len, s64 pos)
    {
        std::vector<char> v(len);
        ssize_t n = kernel_read(file, v.data(), len, &pos);
        v.resize(n < 0 ? 0 : size_t(n));
        return v;
    }
    // The first offset where the disk differs from `image`, or -1.
    long first_difference() const
    {
        for (size_t i = 0; i < mem.size(); i++)
            if (mem[i] != image[i])
                return long(i);
        return -1;
    }
};

TEST_F(Files, BufferedWritesAndReadsAgreeWithTheDisk)
{
    struct {
        s64 pos;
        size_t len;
    } const cases[] = {
        {0, 512}, {511, 2}, {4095, 2}, {3 * 4096 - 100, 4096 + 200}, {12345, 70000}, {(4 << 20) - 1000, 1000},
        {8192, 4096}, {100000, 1},
    };
    int seed = 0;
    for (const auto& c : cases) {
        std::vector<char> data = pattern(c.len, ++seed);
        ASSERT_EQ(pwrite(f, data, c.pos), ssize_t(c.len)) << c.pos;
        memcpy(image.data() + c.pos, data.data(), c.len);
        EXPECT_EQ(pread(f, c.len, c.pos), data) << c.pos;
    }
    // Until it is written back, the disk keeps what it had.
    EXPECT_NE(first_difference(), -1);
    ASSERT_EQ(vfs_fsync(f, 0), 0);
    EXPECT_EQ(first_difference(), -1);
    // A read through a file opened afresh (its cache was dropped at the last close) gives the
    // disk's bytes.
    close(f);
    f = open("/rdb", O_RDONLY);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(pread(f, mem.size(), 0), image);
}

TEST_F(Files, TheEndOfTheDeviceBoundsReadsAndWrites)
{
    const s64 size = s64(mem.size());
    // A read that crosses the end is shortened; the caller's iterator keeps the rest.
    char buf[4096];
    kernel_vec kv = {buf, sizeof(buf)};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_IN, &kv, 1, sizeof(buf));
    kiocb kio;
    init_sync_kiocb(&kio, f);
    kio.ki_pos = size - 2048;
    EXPECT_EQ(f->f_op->read_iter(&kio, &it), 2048);
    EXPECT_EQ(iov_iter_count(&it), sizeof(buf) - 2048);
    EXPECT_EQ(memcmp(buf, mem.data() + size - 2048, 2048), 0);
    EXPECT_EQ(pread(f, 100, size).size(), 0u);

    std::vector<char> data = pattern(4096, 3);
    EXPECT_EQ(pwrite(f, data, size), -ENOSPC);
    EXPECT_EQ(pwrite(f, data, size + 4096), -ENOSPC);
    EXPECT_EQ(pwrite(f, data, size - 1024), 1024);
    memcpy(image.data() + size - 1024, data.data(), 1024);
    ASSERT_EQ(vfs_fsync(f, 0), 0);
    EXPECT_EQ(first_difference(), -1);

    // Nothing to write: 0 on a writable device, -EPERM on a read-only one.
    auto empty_write = [&] {
        kernel_vec none = {buf, 0};
        iov_iter w;
        iov_iter_kvec(&w, ITER_DIR_OUT, &none, 1, 0);
        kiocb k;
        init_sync_kiocb(&k, f);
        return f->f_op->write_iter(&k, &w);
    };
    EXPECT_EQ(empty_write(), 0);
    block_device* bdev = I_BDEV(f->f_mapping->host);
    set_device_ro(bdev, 1);
    EXPECT_EQ(empty_write(), -EPERM);
    set_device_ro(bdev, 0);

    // Seeking: the end is the device's size.
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), size);
    EXPECT_EQ(vfs_llseek(f, 1, SEEK_END), -EINVAL);
}

// Direct I/O over contiguous arena pages, `offset` bytes into the first.
struct dio_buffer {
    char* base;
    size_t bytes;
    std::vector<bvec> vecs;
    dio_buffer(size_t pages) : bytes(pages * 4096)
    {
        base = static_cast<char*>(alloc_pages_exact(bytes, GFP_KERNEL));
    }
    ~dio_buffer() { free_pages_exact(base, bytes); }
    dio_buffer(const dio_buffer&) = delete;
    dio_buffer& operator=(const dio_buffer&) = delete;
    void over(iov_iter* it, unsigned dir, size_t offset, size_t len)
    {
        vecs.clear();
        for (size_t at = offset, left = len; left;) {
            size_t in_page = at % 4096, n = std::min(left, 4096 - in_page);
            vecs.push_back({virt_to_page(base + at), unsigned(n), unsigned(in_page)});
            at += n;
            left -= n;
        }
        iov_iter_bvec(it, dir, vecs.data(), vecs.size(), len);
    }
};

TEST_F(Files, DirectIoBypassesTheCacheInOneBioOrAChain)
{
    close(f);
    f = open("/rdb", O_RDWR | OF_DIRECT);
    ASSERT_NE(f, nullptr);
    struct {
        s64 pos;
        size_t buf_offset, len;
        ssize_t want;  // the result (len when 0)
    } const cases[] = {
        {0, 0, 4096, 0},
        {512, 512, 512, 0},
        {5 * 4096, 0, 5 * 4096, 0},          // a vector table off the stack
        {4096, 512, 4 * 4096, 0},            // five pages, unaligned in memory by a sector
        {0, 512, 256 * 4096, 0},             // 257 pages: a chain of bios
        {100, 0, 4096, -EINVAL},             // position off the sector size
        {4096, 100, 4096, -EINVAL},          // buffer off the sector size
    };
    int seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.pos << " " << c.buf_offset << " " << c.len);
        dio_buffer buf(258);
        ASSERT_NE(buf.base, nullptr);
        std::vector<char> data = pattern(c.len, ++seed);
        memcpy(buf.base + c.buf_offset, data.data(), c.len);
        iov_iter it;
        buf.over(&it, ITER_DIR_OUT, c.buf_offset, c.len);
        kiocb kio;
        init_sync_kiocb(&kio, f);
        kio.ki_pos = c.pos;
        ssize_t want = c.want ? c.want : ssize_t(c.len);
        ASSERT_EQ(f->f_op->write_iter(&kio, &it), want);
        if (c.want)
            continue;
        // Written straight to the disk.
        memcpy(image.data() + c.pos, data.data(), c.len);
        EXPECT_EQ(first_difference(), -1);
        // Read back straight from it: change the disk underneath first.
        mem[size_t(c.pos)] ^= 0x5a;
        memset(buf.base, 0, buf.bytes);
        buf.over(&it, ITER_DIR_IN, c.buf_offset, c.len);
        init_sync_kiocb(&kio, f);
        kio.ki_pos = c.pos;
        ASSERT_EQ(f->f_op->read_iter(&kio, &it), want);
        EXPECT_EQ(memcmp(buf.base + c.buf_offset, mem.data() + c.pos, c.len), 0);
        mem[size_t(c.pos)] ^= 0x5a;
    }
}

long async_result;
int async_completions;

void async_done(kiocb* iocb, long res, long res2)
{
    async_result = res;
    async_completions++;
}

TEST_F(Files, AnAsynchronousDirectIoCompletesOnceWithTheTotal)
{
    close(f);
    f = open("/rdb", O_RDWR | OF_DIRECT);
    ASSERT_NE(f, nullptr);
    struct {
        size_t pages;
    } const cases[] = {{2}, {300}};
    for (const auto& c : cases) {
        async_result = 0;
        async_completions = 0;
        dio_buffer buf(c.pages);
        std::vector<char> data = pattern(c.pages * 4096, int(c.pages));
        memcpy(buf.base, data.data(), data.size());
        iov_iter it;
        buf.over(&it, ITER_DIR_OUT, 0, data.size());
        kiocb kio;
        init_sync_kiocb(&kio, f);
        kio.ki_complete = async_done;
        kio.ki_pos = 8192;
        EXPECT_EQ(f->f_op->write_iter(&kio, &it), -EIOCBQUEUED);
        blktest::settle();
        EXPECT_EQ(async_completions, 1) << c.pages;
        EXPECT_EQ(async_result, long(data.size()));
        EXPECT_EQ(kio.ki_pos, s64(8192 + data.size()));
        memcpy(image.data() + 8192, data.data(), data.size());
        EXPECT_EQ(first_difference(), -1);
    }
}

// The zeroing and discarding themselves wait for their bios (a sleeping caller: the system
// case over the test image covers them); here the checks before them and the dropped cache.
TEST_F(Files, FallocateChecksItsModeAndRangeAndDropsTheCachedRangeFirst)
{
    const s64 size = s64(mem.size());
    struct {
        int mode;
        s64 start, len;
        long want;
        bool dropped;  // the dirty cached page of the range was dropped, not written
    } const cases[] = {
        {FALLOC_FL_KEEP_SIZE, 8192, 4096, -EOPNOTSUPP, true},
        {FALLOC_FL_ZERO_RANGE | FALLOC_FL_PUNCH_HOLE, 8192, 4096, -EOPNOTSUPP, false},  // refused above
        {FALLOC_FL_ZERO_RANGE, size - 4096, 8192, -EINVAL, false},
        {FALLOC_FL_ZERO_RANGE, size, 512, -EINVAL, false},
        {FALLOC_FL_ZERO_RANGE, 8192 + 100, 4096, -EINVAL, false},
        {FALLOC_FL_ZERO_RANGE, 8192, 1000, -EINVAL, false},
        {FALLOC_FL_COLLAPSE_RANGE, 8192, 4096, -EOPNOTSUPP, false},
        {FALLOC_FL_INSERT_RANGE, 8192, 4096, -EOPNOTSUPP, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.mode << std::dec << " " << c.start << " " << c.len);
        std::vector<char> dirty = pattern(4096, c.mode);
        s64 at = c.start < size - 4096 ? c.start & ~s64(4095) : size - 4096;
        ASSERT_EQ(pwrite(f, dirty, at), 4096);
        EXPECT_EQ(vfs_fallocate(f, c.mode, c.start, c.len), c.want);
        ASSERT_EQ(vfs_fsync(f, 0), 0);
        if (!c.dropped)
            memcpy(image.data() + at, dirty.data(), 4096);
        EXPECT_EQ(first_difference(), -1);
    }
}

TEST_F(Files, AWriteErrorReachesEachOpenersFsyncOnce)
{
    struct {
        const char* what;
        bool by_flusher;  // the flusher writes the page before anyone syncs
    } const cases[] = {{"fsync writes", false}, {"the flusher writes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        filp* other = open("/rdb", O_RDONLY);
        ASSERT_NE(other, nullptr);
        ramdisk_add_fault(rd, {0, ~u64(0), fault_kind::write_error, BLK_STATUS_IO, 0, 1});
        std::vector<char> data = pattern(4096, 7);
        ASSERT_EQ(pwrite(f, data, 4096 * 5), 4096);
        if (c.by_flusher) {
            bdi_writeback* wb = &rd->queue->backing_dev_info->wb;
            wb_start_all_writeback(wb, CAUSE_RECLAIM);
            blktest::settle();
            // The data reached the disk (the device stored it, then failed the request).
            EXPECT_EQ(memcmp(mem.data() + 4096 * 5, data.data(), 4096), 0);
        }
        // Nobody has heard of the error yet: a file opened now hears of it as well.
        filp* late = c.by_flusher ? open("/rdb", O_RDONLY) : nullptr;
        EXPECT_EQ(vfs_fsync(f, 0), -EIO);
        EXPECT_EQ(vfs_fsync(f, 0), 0);
        EXPECT_EQ(vfs_fsync(other, 0), -EIO) << "the other opener hears of it too";
        EXPECT_EQ(vfs_fsync(other, 0), 0);
        if (late) {
            EXPECT_EQ(vfs_fsync(late, 0), -EIO);
            close(late);
        }
        // Opened once it was heard of: nothing to report.
        filp* after = open("/rdb", O_RDONLY);
        EXPECT_EQ(vfs_fsync(after, 0), 0);
        close(after);
        close(other);
        rd->nr_faults = 0;
    }
}

TEST_F(Files, AnExclusiveOpenOfTheNodeIsAClaimOfThatFile)
{
    filp* excl = open("/rdb", O_RDONLY | O_EXCL);
    ASSERT_NE(excl, nullptr);
    filp* second = filp_open("/rdb", O_RDONLY | O_EXCL, 0);
    EXPECT_EQ(PTR_ERR(second), -EBUSY);
    block_device* bdev = blkdev_get_by_dev(devt(), BLK_OPEN_READ | BLK_OPEN_EXCL, this);
    EXPECT_EQ(PTR_ERR(bdev), -EBUSY);
    // Plain opens still go.
    filp* plain = open("/rdb", O_RDONLY);
    ASSERT_NE(plain, nullptr);
    close(plain);
    close(excl);
    filp* again = open("/rdb", O_RDONLY | O_EXCL);
    ASSERT_NE(again, nullptr);
    close(again);
}

}  // namespace
}  // namespace varnu::bdev_test
