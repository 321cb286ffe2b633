// The get_block direct-I/O engine over the test file system's block mapper: holes, the end
// of the file, sub-block zeroing of new blocks, fallback on holes and asynchronous requests.
#include "extentfs_fixture.h"

#include <varnu/buffer_head.h>
#include <varnu/direct-io.h>

namespace varnu::extent_test {
namespace {

using EngineTest = ExtentTest;

// One call over fresh arena pages.
struct engine_call {
    std::vector<page*> pages;
    std::vector<bvec> vecs;
    iov_iter it;
    kiocb iocb = {};
    long completed = 1;
    int completions = 0;

    engine_call(filp* f, s64 pos, size_t n, unsigned dir, char fill = 0)
    {
        // The test for an empty list makes the loop run once even for n = 0, so that an empty
        // request still has a page and a vector of length 0. For n = 512 there is one page with a
        // vector of 512 bytes.
        for (size_t done = 0; done < n || pages.empty(); done += PG) {
            page* p = alloc_page(GFP_KERNEL);
            memset(page_address(p), fill, PG);
            pages.push_back(p);
            vecs.push_back({p, unsigned(std::min<size_t>(PG, n - std::min(n, done))), 0});
        }
        iov_iter_bvec(&it, dir, vecs.data(), vecs.size(), n);
        iocb.ki_filp = f;
        iocb.ki_pos = pos;
    }
    ~engine_call()
    {
        for (page* p : pages)
            __free_page(p);
    }
    void make_async()
    {
        // The completion is given just the kiocb, so the address of the call is worked out from
        // the offset of iocb in it. Without make_async the callback stays null and the request is
        // synchronous.
        iocb.ki_complete = [](kiocb* k, long res, long) {
            auto* self = reinterpret_cast<engine_call*>(reinterpret_cast<char*>(k) - offsetof(engine_call, iocb));
            self->completed = res;
            self->completions++;
        };
    }
    ssize_t run(block_device* bdev, int flags = 0)
    {
        inode* ino = iocb.ki_filp->f_mapping->host;
        return __blockdev_direct_IO(&iocb, ino, bdev, &it, get_block, nullptr, nullptr, flags);
    }
    std::string data(size_t off, size_t n) const
    {
        std::string out;
        for (size_t i = off; i < off + n; i++)
            out += static_cast<char*>(page_address(pages[i / PG]))[i % PG];
        return out;
    }
};

// The request asks for 12288 bytes and gets 6000: 4096 from the mapped extent, then 6000 - 4096 =
// 1904 zeroes for the hole up to the size. The pages start full of 'u', so the zeroes must have
// been written by the read.
TEST_F(EngineTest, ReadsStopAtTheSizeAndZeroHoles)
{
    fill_disk(0, 2 * PG, 'r');
    // mapped [0, 4096), hole [4096, 8192), the file 6000 bytes long.
    inode* ino = file(12, 6000, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    engine_call all(f, 0, 3 * PG, ITER_DIR_IN, 'u');
    EXPECT_EQ(all.run(bdev), 6000);
    EXPECT_EQ(all.data(0, PG), std::string(PG, 'r'));
    EXPECT_EQ(all.data(PG, 1904), std::string(1904, '\0'));

    engine_call at_end(f, 2 * PG, PG, ITER_DIR_IN);  // past the size
    EXPECT_EQ(at_end.run(bdev), 0);
    engine_call empty(f, 0, 0, ITER_DIR_IN);
    EXPECT_EQ(empty.run(bdev), 0);
    engine_call empty_write(f, 0, 0, ITER_DIR_OUT);
    EXPECT_EQ(empty_write.run(bdev), 0);
}

TEST_F(EngineTest, MisalignedRequestsAreRefused)
{
    inode* ino = file(12, 2 * PG, {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    engine_call odd(f, 100, 512, ITER_DIR_IN);
    EXPECT_EQ(odd.run(bdev), -EINVAL);
    // Aligned to the device but not the file system's block: needs the device.
    engine_call fine(f, 512, 512, ITER_DIR_IN);
    // Without a device there is no smaller sector size to go by, so the request is held against
    // the file system's block, and 512 is not a multiple of it. With the device the same request
    // goes through.
    EXPECT_EQ(fine.run(nullptr), -EINVAL);
    EXPECT_EQ(fine.run(bdev), 512);
}

TEST_F(EngineTest, SubBlockWriteIntoANewBlockZeroesTheRest)
{
    fill_disk(DISK_BYTES / 2, PG, 's');  // stale bytes where the allocation lands
    inode* ino = file(12, 2 * PG);
    filp* f = open_file(ino);
    // The write covers bytes 512 to 1023 of a new 4096-byte block. The engine has to zero the 512
    // bytes before it and the 3072 after it, or the stale 's' bytes would become part of the file.
    engine_call w(f, 512, 512, ITER_DIR_OUT, 'd');
    EXPECT_EQ(w.run(bdev), 512);
    const u64 at = DISK_BYTES / 2;
    EXPECT_EQ(disk(at, 512), std::string(512, '\0'));
    EXPECT_EQ(disk(at + 512, 512), std::string(512, 'd'));
    EXPECT_EQ(disk(at + 1024, PG - 1024), std::string(PG - 1024, '\0'));
}

// With DIO_SKIP_HOLES the engine does not allocate blocks for a hole inside the file. It stops
// there and returns a short count, possibly 0 and not an error, which leaves the rest to the
// caller.
TEST_F(EngineTest, WriteMeetingAHoleWithSkipHolesReportsWhatWasWritten)
{
    struct hole_case {
        const char* name;
        s64 mapped_len;  // the mapped extent at 0; the hole follows
        ssize_t result;
    } cases[] = {
        {"the bytes before the hole", PG, PG},
        {"nothing when the hole comes first", 0, 0},
    };
    for (const hole_case& c : cases) {
        SCOPED_TRACE(c.name);
        inode* ino = file(12, 3 * PG);
        if (c.mapped_len)
            add_extent(ino, {0, u64(c.mapped_len), IOMAP_KIND_MAPPED, 0, 0});
        filp* f = open_file(ino);
        engine_call w(f, 0, 2 * PG, ITER_DIR_OUT, 'h');
        EXPECT_EQ(w.run(bdev, DIO_SKIP_HOLES), c.result);
        EXPECT_EQ(disk(0, size_t(c.mapped_len)), std::string(size_t(c.mapped_len), 'h'));
    }
}

TEST_F(EngineTest, AsynchronousRequests)
{
    // The extent is twice as long as the file, so the extending write below finds its blocks
    // mapped already and what it tests is the change of size alone.
    inode* ino = file(12, 2 * PG, {{0, 4 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    // A write inside the file is queued and completes later.
    test_ramdisk::ramdisk_add_fault(rd, {0, 100, test_ramdisk::fault_kind::stall, 0, 0, -1});
    engine_call w(f, 0, PG, ITER_DIR_OUT, 'a');
    w.make_async();
    EXPECT_EQ(w.run(bdev), -EIOCBQUEUED);
    EXPECT_EQ(w.completions, 0);
    // The stalled request is let go here, and settle then gives the completion time to run. Until
    // then the call's pages are still in use.
    EXPECT_EQ(test_ramdisk::ramdisk_finish_stalled(rd, BLK_STATUS_OK), 1u);
    settle();
    EXPECT_EQ(w.completions, 1);
    EXPECT_EQ(w.completed, PG);
    EXPECT_EQ(w.iocb.ki_pos, PG);
    // The count of direct I/O in flight on the inode must be back at 0, or whoever waits for it to
    // drain would wait for ever.
    EXPECT_EQ(atomic_read(&ino->i_dio_count), 0);
    // A write that extends the file completes before the call returns.
    rd->nr_faults = 0;
    engine_call grow(f, 2 * PG, 2 * PG, ITER_DIR_OUT, 'g');
    grow.make_async();
    EXPECT_EQ(grow.run(bdev), 2 * PG);
    // The result came back as the return value, so the callback must not run as well: a request is
    // reported in one way or the other, not in both.
    EXPECT_EQ(grow.completions, 0);
    EXPECT_EQ(disk(2 * PG, 2 * PG), std::string(2 * PG, 'g'));
}

TEST_F(EngineTest, DeviceErrorBecomesEio)
{
    inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    test_ramdisk::ramdisk_add_fault(rd, {0, 7, test_ramdisk::fault_kind::error, BLK_STATUS_IO, 0, -1});
    engine_call r(f, 0, PG, ITER_DIR_IN);
    EXPECT_EQ(r.run(bdev), -EIO);
}

// The second call must keep the first queue. Replacing it would lose the queue that earlier
// requests may still have their completions on.
TEST_F(EngineTest, TwoFirstAsynchronousWritesLeaveOneWorkqueue)
{
    ASSERT_EQ(sb->s_dio_done_wq, nullptr);
    EXPECT_EQ(sb_dio_workqueue_init(sb), 0);
    workqueue* first = sb->s_dio_done_wq;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(sb_dio_workqueue_init(sb), 0);
    EXPECT_EQ(sb->s_dio_done_wq, first);
}

}  // namespace
}  // namespace varnu::extent_test
