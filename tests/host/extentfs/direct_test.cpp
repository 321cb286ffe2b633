// Direct I/O over extents: what reaches the device, how the result is cut at the end of the
// file, how unwritten and new blocks are padded, and how asynchronous requests complete.
#include "extentfs_fixture.h"

#include <varnu/direct-io.h>

namespace varnu::extent_test {
namespace {

using DirectTest = ExtentTest;

// One direct-I/O call over fresh arena pages (a page-segment iterator).
struct dio_call {
    // Owned by this object and freed in its destructor, so an asynchronous call must have
    // completed before the object goes out of scope.
    std::vector<page*> pages;
    std::vector<bvec> vecs;
    iov_iter it;
    // Zeroed, so ki_complete is null and run() returns the final result itself unless make_async()
    // was called first.
    kiocb iocb = {};
    long completed = 1;  // the asynchronous result; 1 = not yet
    int completions = 0;
    size_t len;

    dio_call(filp* f, s64 pos, size_t n, unsigned dir, char fill = 0) : len(n)
    {
        // Runs once even for n = 0, so there is at least one page and one segment. The last
        // segment takes the remainder: n = 6000 gives segments of 4096 and 1904 bytes.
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
    ~dio_call()
    {
        for (page* p : pages)
            __free_page(p);
    }
    void put(size_t off, const char* s)
    {
        // Stops at the string's terminator, which is not stored. The bytes must fit in the pages
        // allocated for the call, as nothing checks the index.
        for (size_t i = 0; s[i]; i++)
            static_cast<char*>(page_address(pages[(off + i) / PG]))[(off + i) % PG] = s[i];
    }
    void make_async()
    {
        iocb.private_ = nullptr;
        iocb.ki_complete = [](kiocb* k, long res, long) {
            // The callback receives only the kiocb, so the owner is found by subtracting the
            // member's offset. This holds only while iocb is embedded in a dio_call that stays at
            // its address.
            dio_call* self = reinterpret_cast<dio_call*>(reinterpret_cast<char*>(k) - offsetof(dio_call, iocb));
            self->completed = res;
            self->completions++;
        };
    }
    ssize_t run() { return iomap_dio_rw(&iocb, &it, &extent_ops, nullptr); }
    std::string data(size_t off, size_t n) const
    {
        std::string out;
        for (size_t i = off; i < off + n; i++)
            out += static_cast<char*>(page_address(pages[i / PG]))[i % PG];
        return out;
    }
};

TEST_F(DirectTest, ReadIsCutAtTheEndOfTheFile)
{
    fill_disk(0, 2 * PG, 'r');
    inode* ino = file(12, 6000, {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    dio_call c(f, PG, 2 * PG, ITER_DIR_IN, 'u');
    EXPECT_EQ(c.run(), 6000 - 4096);
    EXPECT_EQ(c.iocb.ki_pos, 6000);
    // The iterator advances only by what was transferred: 8192 bytes asked, 6000 - 4096 = 1904
    // read, 6288 left.
    EXPECT_EQ(iov_iter_count(&c.it), 2 * PG - 1904);
    EXPECT_EQ(c.data(0, 1904), std::string(1904, 'r'));
    // Reads at or past the end transfer nothing.
    dio_call past(f, 6000, PG, ITER_DIR_IN);
    EXPECT_EQ(past.run(), 0);
    dio_call empty(f, 0, 0, ITER_DIR_IN);
    EXPECT_EQ(empty.run(), 0);
}

TEST_F(DirectTest, HolesAndUnwrittenExtentsReadAsZeros)
{
    fill_disk(0, 3 * PG, 's');
    // No extent covers the second page, which makes it the hole. The unwritten extent lies over
    // disk bytes holding 's', so reading them from the device would show up as a mismatch.
    inode* ino = file(12, 3 * PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}, {2 * PG, PG, IOMAP_KIND_UNWRITTEN, 0, 2 * PG}});
    filp* f = open_file(ino);
    // The buffer starts as 'u', so zeros found in it later were put there by the read.
    dio_call c(f, 0, 3 * PG, ITER_DIR_IN, 'u');
    EXPECT_EQ(c.run(), 3 * PG);
    EXPECT_EQ(c.data(0, PG), std::string(PG, 's'));
    EXPECT_EQ(c.data(PG, 2 * PG), std::string(2 * PG, '\0'));
    EXPECT_EQ(rd->log_len, 1u);  // only the mapped extent was read
}

TEST_F(DirectTest, WriteReachesTheDeviceAndDropsCachedPages)
{
    inode* ino = file(12, 2 * PG, {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, PG}});
    filp* f = open_file(ino);
    // Brings page 0 into the cache with the empty disk's zeros, the stale copy that the direct
    // write has to drop.
    EXPECT_EQ(cached(ino, 0, 0, 1), std::string(1, '\0'));
    dio_call c(f, 0, 2 * PG, ITER_DIR_OUT, 'w');
    EXPECT_EQ(c.run(), 2 * PG);
    EXPECT_EQ(disk(PG, 2 * PG), std::string(2 * PG, 'w'));
    EXPECT_EQ(c.iocb.ki_pos, 2 * PG);
    // The stale cached page went: a buffered read sees the new data.
    EXPECT_EQ(cached(ino, 0, 0, 4), "wwww");
}

TEST_F(DirectTest, UnwrittenBlockIsPaddedAroundADeviceAlignedWrite)
{
    fill_disk(0, PG, 's');
    inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_UNWRITTEN, 0, 0}});
    filp* f = open_file(ino);
    // Not aligned to the device's 512-byte blocks.
    dio_call bad(f, 100, 512, ITER_DIR_OUT, 'd');
    EXPECT_EQ(bad.run(), -EINVAL);
    EXPECT_EQ(disk(0, PG), std::string(PG, 's'));
    // Aligned for the device but only an eighth of the file's 4096-byte block. The rest of the
    // block, 512 bytes before and 3072 after, must be zeroed, or the old 's' bytes would remain
    // around the new data.
    dio_call c(f, 512, 512, ITER_DIR_OUT, 'd');
    EXPECT_EQ(c.run(), 512);
    EXPECT_EQ(disk(0, 512), std::string(512, '\0'));
    EXPECT_EQ(disk(512, 512), std::string(512, 'd'));
    EXPECT_EQ(disk(1024, PG - 1024), std::string(PG - 1024, '\0'));
}

TEST_F(DirectTest, WriteOverAHoleIsRefused)
{
    inode* ino = file(12, PG);
    volume_of(sb)->allocate = false;
    filp* f = open_file(ino);
    dio_call c(f, 0, PG, ITER_DIR_OUT, 'h');
    EXPECT_EQ(c.run(), -EIO);
    EXPECT_TRUE(logged("WARNING:"));
}

TEST_F(DirectTest, DeviceErrorIsTheResult)
{
    inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    // Covers the eight 512-byte sectors of the file's only page. The first failure does not use
    // the fault up: the read and the write below both meet it.
    test_ramdisk::ramdisk_add_fault(rd, {0, 7, test_ramdisk::fault_kind::error, BLK_STATUS_IO, 0, -1});
    dio_call c(f, 0, PG, ITER_DIR_IN);
    EXPECT_EQ(c.run(), -EIO);
    // A failed transfer leaves the position where it was.
    EXPECT_EQ(c.iocb.ki_pos, 0);
    dio_call w(f, 0, PG, ITER_DIR_OUT, 'x');
    EXPECT_EQ(w.run(), -EIO);
}

TEST_F(DirectTest, InlineDataIsCopiedDirectly)
{
    inode* ino = file(12, 5);
    set_inline(ino, "hello", 5, 0);
    filp* f = open_file(ino);
    // Starts three bytes past the end of the 5-byte file, so the size becomes 8 + 3 = 11 and bytes
    // 5 to 7 must read as zeros.
    dio_call w(f, 8, 3, ITER_DIR_OUT);
    w.put(0, "abc");
    EXPECT_EQ(w.run(), 3);
    EXPECT_EQ(i_size_read(ino), 11);
    // Both strings get an explicit length because the gap's null bytes would otherwise end them
    // early.
    EXPECT_EQ(std::string(static_cast<char*>(record_of(ino)->inline_page), 11), std::string("hello\0\0\0abc", 11));
    dio_call r(f, 0, 16, ITER_DIR_IN);
    EXPECT_EQ(r.run(), 11);
}

TEST_F(DirectTest, AsynchronousWriteCompletesThroughTheWorkqueue)
{
    inode* ino = file(12, 2 * PG, {{0, 2 * PG, IOMAP_KIND_MAPPED, 0, 0}});
    filp* f = open_file(ino);
    // Holds the request at the device, so the checks before ramdisk_finish_stalled() see a write
    // that is certainly still in flight.
    test_ramdisk::ramdisk_add_fault(rd, {0, 100, test_ramdisk::fault_kind::stall, 0, 0, -1});
    dio_call c(f, 0, PG, ITER_DIR_OUT, 'a');
    c.make_async();
    EXPECT_EQ(c.run(), -EIOCBQUEUED);
    ASSERT_NE(sb->s_dio_done_wq, nullptr);
    EXPECT_EQ(c.completions, 0);
    EXPECT_EQ(test_ramdisk::ramdisk_finish_stalled(rd, BLK_STATUS_OK), 1u);
    // Finishing the request at the device is not enough: the completion callback is expected only
    // after the pending work has run.
    settle();
    EXPECT_EQ(c.completions, 1);
    EXPECT_EQ(c.completed, PG);
    EXPECT_EQ(c.iocb.ki_pos, PG);
    EXPECT_EQ(atomic_read(&ino->i_dio_count), 0);
}

TEST_F(DirectTest, DataSyncWriteSyncsOnlyWithoutForcedUnitAccess)
{
    struct sync_case {
        const char* name;
        bool fua;
        unsigned fsyncs;
    } cases[] = {
        {"a device with forced unit access needs no file sync", true, 0},
        {"a device without it gets the file synced", false, 1},
    };
    for (const sync_case& c : cases) {
        SCOPED_TRACE(c.name);
        test_ramdisk::config cfg;
        cfg.write_cache = true;
        cfg.fua = c.fua;
        // Unmounts and mounts again, so inodes and files from the previous round are gone. It also
        // empties the disk and the request log, which keeps each round's checks to its own
        // requests.
        restart(cfg);
        inode* ino = file(12, PG, {{0, PG, IOMAP_KIND_MAPPED, 0, 0}});
        filp* f = open_file(ino);
        dio_call w(f, 0, PG, ITER_DIR_OUT, 'y');
        w.iocb.ki_flags = KI_DSYNC;
        // Asynchronous: the write-cache machinery completes from kblockd's work, which this
        // context runs itself instead of sleeping for it.
        w.make_async();
        const ssize_t ret = w.run();
        settle();
        // Either outcome is accepted: a queued write reports its length through the callback, one
        // finished at once through the return value.
        if (ret == -EIOCBQUEUED) {
            EXPECT_EQ(w.completions, 1);
            EXPECT_EQ(w.completed, PG);
        } else {
            EXPECT_EQ(ret, PG);
        }
        EXPECT_EQ(disk(0, PG), std::string(PG, 'y'));
        bool fua_write = false;
        // Requests without bytes, such as a bare cache flush, are skipped. With several data
        // writes the last one decides.
        for (unsigned i = 0; i < rd->log_len; i++)
            if (op_writes(rd->log[i].op_flags) && rd->log[i].bytes)
                fua_write = rd->log[i].op_flags & BIO_OPF_FUA;
        EXPECT_EQ(fua_write, c.fua);
        EXPECT_EQ(volume_of(sb)->fsyncs, c.fsyncs);
    }
}

}  // namespace
}  // namespace varnu::extent_test
