// ramfs files through the system calls: what write() leaves is what read() and pread() give
// back, across page boundaries and holes, after truncation and extension, with appends, with
// the file-size limits, with user buffers that fault part-way, and with reads past the end.
#include "fileio_fixture.h"

#include <vector>

#include <uapi/varnu/resource.h>
#include <uapi/varnu/signal.h>
#include <varnu/signal.h>
#include <varnu/backing-dev.h>
#include <varnu/libfs.h>

namespace varnu::fileio_test {
namespace {

// The period of 23 does not divide the page size: 4096 % 23 is 2, so the byte at offset 4096 is
// seed + 2 and not seed. A read served from the neighbouring page therefore gives different bytes
// and cannot pass for the right one.
std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = char(seed + i % 23);
    return s;
}

void model_write(std::string& model, s64 pos, const std::string& data)
{
    // Growth has to come first, because std::string::replace throws when its position lies past
    // the end. For the writes {0, 10} and {5 * 4096 - 3, 6} the model goes from 10 to 20483 bytes,
    // and bytes 10 to 20476 stay NUL, as the hole must read.
    if (model.size() < size_t(pos) + data.size())
        model.resize(size_t(pos) + data.size(), '\0');
    model.replace(size_t(pos), data.size(), data);
}

using ReadWrite = fileio_fixture;

// Each case is a sequence of writes at positions; the file must then read back as the model
// (holes as zeroes) whole, and in pieces that straddle every page boundary.
struct write_seq {
    const char* name;
    // Applied in order, so where two writes overlap the later one wins.
    std::vector<std::pair<s64, size_t>> writes;
};

TEST_F(ReadWrite, WrittenBytesReadBackAcrossPagesAndHoles)
{
    const write_seq cases[] = {
        {"one byte at 0", {{0, 1}}},
        {"a page exactly", {{0, 4096}}},
        {"across the first boundary", {{4090, 12}}},
        {"three pages from inside the first", {{100, 3 * 4096}}},
        {"a hole of two pages before the data", {{2 * 4096 + 7, 50}}},
        {"a hole between two writes", {{0, 10}, {5 * 4096 - 3, 6}}},
        {"overwrite inside earlier data", {{0, 9000}, {4000, 200}}},
        {"overwrite extending the end", {{0, 5000}, {4999, 4000}}},
        {"last byte of a page, then first of the next", {{4095, 1}, {4096, 1}}},
    };
    for (const write_seq& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = open_file("f");
        std::string model;
        char seed = 'a';
        for (auto [pos, len] : c.writes) {
            // A new seed for each write shows which one a byte came from. With {0, 9000} then
            // {4000, 200}, byte 4000 is 'v' from the first write and 'b' from the second.
            std::string data = pattern(len, seed++);
            ASSERT_EQ(pwrite(fd, data, pos), long(len));
            model_write(model, pos, data);
        }
        EXPECT_EQ(i_size_read(inode_of_fd(fd)), s64(model.size()));
        long r;
        // The helper returns just the bytes the call reported, so this comparison checks the
        // length along with the content.
        EXPECT_EQ(pread(fd, model.size() + 100, 0, &r), model);
        EXPECT_EQ(r, long(model.size())) << "a read past the end stops at the size";
        // Three bytes on each side of the boundary. Near the end both sides are cut alike: a file
        // of 4097 bytes gives 4 bytes from offset 4093 in the read and in substr.
        for (size_t at = 4096; at < model.size(); at += 4096) {
            size_t from = at - 3;
            EXPECT_EQ(pread(fd, 6, s64(from)), model.substr(from, 6)) << "at " << from;
        }
        // open_file reuses an existing name, so the file must be removed for the next case to
        // start from an empty one.
        sys_close(unsigned(fd));
        ASSERT_EQ(unlink(root, "f"), 0);
    }
}

TEST_F(ReadWrite, SequentialWriteAndReadMoveThePosition)
{
    int fd = open_file("f");
    std::string a = pattern(5000, 'A'), b = pattern(3000, 'K');
    EXPECT_EQ(sys_write(unsigned(fd), a.data(), a.size()), 5000);
    EXPECT_EQ(sys_write(unsigned(fd), b.data(), b.size()), 3000);
    EXPECT_EQ(file_of(fd)->f_pos, 8000);
    EXPECT_EQ(sys_lseek(unsigned(fd), 4000, SEEK_SET), 4000);
    std::string got(2000, '\0');
    // Bytes 4000 to 5999 cross the page boundary at 4096 and the seam between the two writes at
    // 5000: the last 1000 bytes of a, then the first 1000 of b.
    EXPECT_EQ(sys_read(unsigned(fd), got.data(), got.size()), 2000);
    EXPECT_EQ(got, (a + b).substr(4000, 2000));
    EXPECT_EQ(file_of(fd)->f_pos, 6000);
}

TEST_F(ReadWrite, ReadAtOrBeyondTheEndReturnsZeroAndKeepsThePosition)
{
    int fd = open_file("f");
    ASSERT_EQ(pwrite(fd, "hello", 0), 5);
    for (s64 pos : {s64(5), s64(6), s64(4096), s64(1) << 40}) {
        SCOPED_TRACE(pos);
        // The offset goes in as 32 bits, so 2^40 cannot be reached by seeking. That case seeks to
        // 0, and the position is then stored in the file directly.
        EXPECT_EQ(sys_lseek(unsigned(fd), s32(pos > 0x7fffffff ? 0 : pos), SEEK_SET), pos > 0x7fffffff ? 0 : pos);
        file_of(fd)->f_pos = pos;
        char buf[8];
        EXPECT_EQ(sys_read(unsigned(fd), buf, sizeof(buf)), 0);
        EXPECT_EQ(file_of(fd)->f_pos, pos);
    }
    // Reading past the end must not leave pages there: ramfs could never give them back.
    EXPECT_EQ(inode_of_fd(fd)->i_mapping->nr_pages, 1u) << "nothing cached past the end";
}

TEST_F(ReadWrite, HolesReadAsZeroesAndCostOnePagePerPageRead)
{
    int fd = open_file("f");
    // The size becomes 40961 with pages 0 to 9 as a hole; none of them is in the cache until it is
    // read.
    ASSERT_EQ(pwrite(fd, "x", 10 * 4096), 1);
    inode* in = inode_of_fd(fd);
    EXPECT_EQ(in->i_mapping->nr_pages, 1u) << "a write fills only the page it touches";
    EXPECT_EQ(pread(fd, 100, 3 * 4096 + 50), std::string(100, '\0'));
    EXPECT_EQ(in->i_mapping->nr_pages, 2u) << "ramfs reads no pages ahead";
    // The whole page is compared, not just the 100 bytes asked for, since later reads will take
    // the rest from this same cached page.
    EXPECT_EQ(cached(in, 3), std::string(4096, '\0'));
}

TEST_F(ReadWrite, TruncationDropsDataAndExtensionReadsZeroes)
{
    int fd = open_file("f");
    std::string data = pattern(3 * 4096, 'a');
    ASSERT_EQ(pwrite(fd, data, 0), long(data.size()));
    inode* in = inode_of_fd(fd);

    // Page 1 keeps its bytes 4096 to 4999 and stays cached, while page 2 starts at 8192 and goes.
    ASSERT_EQ(truncate(fd, 5000), 0);
    EXPECT_EQ(i_size_read(in), 5000);
    EXPECT_EQ(pread(fd, 10000, 0), data.substr(0, 5000));
    EXPECT_EQ(in->i_mapping->nr_pages, 2u) << "the pages wholly past the size are gone";

    // The bytes that were cut off inside the last page must not come back.
    ASSERT_EQ(truncate(fd, 9000), 0);
    // The 4000 zeroes have two sources: 3192 bytes up to 8192 are the cleared tail of the page
    // that was kept, and the last 808 lie in page 2, which was dropped and has to be made afresh.
    EXPECT_EQ(pread(fd, 10000, 0), data.substr(0, 5000) + std::string(4000, '\0'));

    ASSERT_EQ(truncate(fd, 0), 0);
    EXPECT_EQ(in->i_mapping->nr_pages, 0u);
    long r;
    EXPECT_EQ(pread(fd, 10, 0, &r), "");
    EXPECT_EQ(r, 0);
}

TEST_F(ReadWrite, AppendWritesAtTheEndWhateverThePosition)
{
    int fd = open_file("f", O_RDWR | O_APPEND);
    // The file is empty, so its end and the position asked for are both 0. pwrite leaves f_pos
    // alone, hence the explicit 2 below, which is neither the start nor the end.
    ASSERT_EQ(pwrite(fd, "0123456789", 0), 10);
    file_of(fd)->f_pos = 2;
    EXPECT_EQ(sys_write(unsigned(fd), "ab", 2), 2);
    // The position follows the place written, 10 + 2, and not the old position, which would give
    // 4.
    EXPECT_EQ(file_of(fd)->f_pos, 12);
    EXPECT_EQ(pread(fd, 20, 0), "0123456789ab");
}

TEST_F(ReadWrite, WritesStopAtTheFileSizeLimits)
{
    struct limit_case {
        const char* name;
        unsigned long fsize_limit;  // RLIMIT_FSIZE soft limit
        bool largefile;
        s64 pos;
        size_t len;
        long result;
    };
    // A write that starts at or past its limit fails, and one that starts below it is cut to the
    // room left: 8192 - 8190 = 2 bytes, or 15 bytes up to 0x7fffffff.
    const limit_case cases[] = {
        {"at the resource limit", 8192, true, 8192, 10, -EFBIG},
        {"beyond the resource limit", 8192, true, 9000, 10, -EFBIG},
        {"crossing the resource limit is shortened", 8192, true, 8190, 10, 2},
        {"2 GiB - 1 without large-file support", RLIM_INFINITY, false, 0x7fffffff, 1, -EFBIG},
        {"just below 2 GiB - 1 is shortened", RLIM_INFINITY, false, 0x7fffffff - 15, 100, 15},
        {"past 2 GiB with large-file support", RLIM_INFINITY, true, 0x80000000ll, 3, 3},
        {"at the instance's largest size", RLIM_INFINITY, true, RAMFS_MAX_FILE_SIZE, 1, -EFBIG},
    };
    for (const limit_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The limit belongs to the task and not to the file, so it is put back at the end of each
        // case; TearDown does the same if an ASSERT leaves early.
        current->signal->rlim[RLIMIT_FSIZE].rlim_cur = c.fsize_limit;
        int fd = open_file("f", c.largefile ? O_RDWR | OF_LARGEFILE : O_RDWR);
        s64 size_before = i_size_read(inode_of_fd(fd));
        std::string data(c.len, 'z');
        // Clears signals left pending, so that a SIGXFSZ found afterwards comes from this write.
        flush_signals(current);
        EXPECT_EQ(pwrite(fd, data, c.pos), c.result);
        // Only the resource limit is the writer's to hear about.
        bool over_rlimit = c.fsize_limit != RLIM_INFINITY && c.result < 0;
        EXPECT_EQ(sigismember(&current->pending.signal, SIGXFSZ), over_rlimit);
        flush_signals(current);
        // A refused write must not move the end of the file. A shortened one extends it just to
        // the limit, for example 8190 + 2 = 8192.
        if (c.result < 0)
            EXPECT_EQ(i_size_read(inode_of_fd(fd)), size_before);
        else
            EXPECT_EQ(i_size_read(inode_of_fd(fd)), std::max(size_before, c.pos + c.result));
        sys_close(unsigned(fd));
        current->signal->rlim[RLIMIT_FSIZE] = saved_fsize;
        ASSERT_EQ(unlink(root, "f"), 0);
    }
}

TEST_F(ReadWrite, AFaultInTheUserBufferKeepsWhatWasWrittenBefore)
{
    int fd = open_file("f");
    std::string data = pattern(3 * 4096, 'a');
    {
        // Unreadable from its first byte: nothing is written, the size stays.
        fault_window w(data.data(), 10);
        EXPECT_EQ(pwrite(fd, data, 100), -EFAULT);
    }
    EXPECT_EQ(i_size_read(inode_of_fd(fd)), 0);
    {
        // Unreadable from the start of the second page-sized piece (file offset 4096).
        fault_window w(data.data() + 4096 - 100, 10);
        // The first piece fills page 0 from offset 100 and takes 3996 bytes, so the bad address is
        // met at the start of the second. Bytes already copied turn the fault into a short count;
        // -EFAULT is for a write that copied none.
        EXPECT_EQ(pwrite(fd, data, 100), 4096 - 100);
    }
    EXPECT_EQ(i_size_read(inode_of_fd(fd)), 4096);
    // Asking for 8192 bytes and getting 4096 shows that nothing of the second piece became part of
    // the file.
    EXPECT_EQ(pread(fd, 8192, 0), std::string(100, '\0') + data.substr(0, 4096 - 100));
}

TEST_F(ReadWrite, AFaultInTheReadBufferReturnsTheBytesCopiedBefore)
{
    int fd = open_file("f");
    std::string data = pattern(2 * 4096, 'a');
    ASSERT_EQ(pwrite(fd, data, 0), long(data.size()));
    std::string buf(8192, '\0');
    {
        fault_window w(buf.data(), 1);
        EXPECT_EQ(sys_pread64(unsigned(fd), buf.data(), 100, 0), -EFAULT);
    }
    {
        fault_window w(buf.data() + 5000, 1);
        // The copy stops inside the second page: 4096 bytes from page 0 and 904 from page 1.
        EXPECT_EQ(sys_pread64(unsigned(fd), buf.data(), 8192, 0), 5000);
    }
    EXPECT_EQ(buf.substr(0, 5000), data.substr(0, 5000));
    EXPECT_EQ(file_of(fd)->f_ra.prev_pos, 5000) << "the read state follows the bytes copied";
}

// A request made directly on the file's operations, as the system calls make it.
long direct_read(filp* f, s64 pos, u32 flags, std::string* out, size_t n)
{
    kiocb k;
    init_sync_kiocb(&k, f);
    // The request starts out uninitialised, so init_sync_kiocb has to run before these fields are
    // set. The flags are ORed in to keep those it put there.
    k.ki_pos = pos;
    k.ki_flags |= flags;
    // Sized before data() is taken below; resizing the string during the request could move the
    // buffer it copies into.
    out->assign(n, '\0');
    kernel_vec kv = {out->data(), n};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_IN, &kv, 1, n);
    long r = generic_file_read_iter(&k, &it);
    // An error or end of file leaves the string empty, so the fill bytes are never mistaken for
    // data.
    out->resize(r > 0 ? size_t(r) : 0);
    return r;
}

TEST_F(ReadWrite, NowaitReadsStopAtTheFirstPageNotInTheCache)
{
    int fd = open_file("f");
    ASSERT_EQ(pwrite(fd, std::string(100, 'n'), 0), 100);
    // Extending the file reads nothing in, so page 0 is the one page cached while the size covers
    // three.
    ASSERT_EQ(truncate(fd, 3 * 4096), 0);
    filp* f = file_of(fd);
    std::string got;
    EXPECT_EQ(direct_read(f, 4096, KI_NOWAIT, &got, 10), -EAGAIN);
    EXPECT_EQ(f->f_inode->i_mapping->nr_pages, 1u) << "nothing was read in";
    EXPECT_EQ(direct_read(f, 50, KI_NOWAIT, &got, 8000), 4096 - 50) << "the cached bytes come first";
    // From offset 50 to the end of page 0 there are 4046 bytes: 50 of the data written and 3996
    // zeroes.
    EXPECT_EQ(got, std::string(50, 'n') + std::string(4096 - 100, '\0'));
}

TEST_F(ReadWrite, NowaitIsRefusedForCachedWrites)
{
    int fd = open_file("f");
    kiocb k;
    init_sync_kiocb(&k, file_of(fd));
    k.ki_flags |= KI_NOWAIT;
    char c = 'x';
    kernel_vec kv = {&c, 1};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DIR_OUT, &kv, 1, 1);
    // The refusal comes before any byte is copied, as the unchanged size below shows.
    EXPECT_EQ(generic_file_write_iter(&k, &it), -EINVAL);
    EXPECT_EQ(i_size_read(inode_of_fd(fd)), 0);
}

// What a write's page preparation saw as the writer's own device; a failure to give.
backing_dev_info* seen_own_bdi;
// Zero lets the preparation go on to simple_write_begin.
int write_begin_error;

int watching_write_begin(filp* file, address_space* mapping, s64 pos, unsigned len, unsigned flags,
                         page** pagep, void** fsdata)
{
    // Recorded ahead of the error return, so that the failing pass reports what it saw too.
    seen_own_bdi = current->own_bdi;
    if (write_begin_error)
        return write_begin_error;
    return simple_write_begin(file, mapping, pos, len, flags, pagep, fsdata);
}

// A buffered write names the file's device as the writer's own for its whole length, and no
// longer once it returns, whether it succeeded or failed.
TEST_F(ReadWrite, AWriterHasItsFilesDeviceAsItsOwnWhileItWrites)
{
    int fd = open_file("f");
    inode* in = inode_of_fd(fd);
    // Static, so that the table still exists for the inode if the ASSERT below returns before
    // a_ops is put back. It is a full copy with one entry replaced, which leaves the table shared
    // by other inodes untouched.
    static address_space_operations aops;
    aops = *in->i_mapping->a_ops;
    aops.write_begin = watching_write_begin;
    const address_space_operations* saved = in->i_mapping->a_ops;
    in->i_mapping->a_ops = &aops;
    ASSERT_EQ(current->own_bdi, nullptr);
    for (int err : {0, -ENOSPC}) {
        // Reset on each pass, or the second could succeed on the value left by the first.
        seen_own_bdi = nullptr;
        write_begin_error = err;
        EXPECT_EQ(sys_write(unsigned(fd), "abc", 3), err ? err : 3);
        EXPECT_EQ(seen_own_bdi, inode_to_bdi(in)) << err;
        // Without this check the comparison above would also hold if both sides were null.
        EXPECT_NE(seen_own_bdi, nullptr);
        EXPECT_EQ(current->own_bdi, nullptr) << err;
    }
    write_begin_error = 0;
    in->i_mapping->a_ops = saved;
}

int failing_fsync(filp*, s64, s64, int) { return -EIO; }

TEST_F(ReadWrite, ASyncWriteReturnsTheSyncError)
{
    int fd = open_file("f", O_RDWR | O_DSYNC);
    static file_operations fops;
    fops = ramfs_file_operations;
    fops.fsync = failing_fsync;
    filp* f = file_of(fd);
    const file_operations* saved = f->f_op;
    f->f_op = &fops;
    // The sync runs after the data has been copied, and its error replaces the count of 3.
    EXPECT_EQ(sys_write(unsigned(fd), "abc", 3), -EIO);
    EXPECT_EQ(pread(fd, 10, 0), "abc") << "the data is in the cache all the same";
    f->f_op = saved;
    // With the usual operations back, the same O_DSYNC descriptor reports its byte count, so the
    // error came from the replaced fsync alone.
    EXPECT_EQ(sys_write(unsigned(fd), "de", 2), 2);
}

TEST_F(ReadWrite, APageReadInConsecutivePiecesIsMarkedAccessedOnce)
{
    int fd = open_file("f");
    ASSERT_EQ(pwrite(fd, std::string(4096, 'r'), 0), 4096);
    lru_add_drain();
    page* p = find_get_page(inode_of_fd(fd)->i_mapping, 0);
    ASSERT_NE(p, nullptr);
    std::string buf(2048, '\0');
    // Cleared before each of the first two reads, so the flag's state afterwards is that read's
    // own doing.
    ClearPageReferenced(p);
    EXPECT_EQ(sys_read(unsigned(fd), buf.data(), 2048), 2048);
    EXPECT_TRUE(PageReferenced(p));
    ClearPageReferenced(p);
    // This read starts at 2048, just where the previous one stopped, which is how the two are
    // known to be one access.
    EXPECT_EQ(sys_read(unsigned(fd), buf.data(), 2048), 2048);
    EXPECT_FALSE(PageReferenced(p)) << "the second half continues the same access";
    EXPECT_EQ(sys_pread64(unsigned(fd), buf.data(), 10, 100), 10);
    EXPECT_TRUE(PageReferenced(p)) << "reading it again from elsewhere is a new access";
    put_page(p);
}

// A filler that fails, one that leaves the page unread, and one that fills it.
int filler_fails(void*, page* p)
{
    // The page arrives locked and the filler has to unlock it, on failure as well; the next calls
    // here use the same index and would otherwise wait on the lock.
    unlock_page(p);
    return -ENOSPC;
}
// Returning 0 is not enough: the caller judges by the uptodate flag, and a page without it gives
// -EIO.
int filler_leaves_it(void*, page* p)
{
    unlock_page(p);
    return 0;
}
int filler_fills(void* data, page* p)
{
    memcpy(page_address(p), data, 4);
    // Set before the unlock, since whoever waits for the page looks at the flag as soon as the
    // lock is free.
    SetPageUptodate(p);
    unlock_page(p);
    return 0;
}

TEST_F(ReadWrite, ReadCachePageReturnsAnUptodatePageOrTheError)
{
    int fd = open_file("f");
    address_space* m = inode_of_fd(fd)->i_mapping;
    page* p = read_cache_page(m, 3, filler_fails, nullptr);
    EXPECT_EQ(PTR_ERR(p), -ENOSPC);
    // Same index as the failed call: a page whose filling failed must not count as read, so the
    // filler is asked again.
    p = read_cache_page(m, 3, filler_leaves_it, nullptr);
    EXPECT_EQ(PTR_ERR(p), -EIO);
    char text[] = "page";
    p = read_cache_page(m, 3, filler_fills, text);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_TRUE(PageUptodate(p));
    EXPECT_EQ(std::string(static_cast<char*>(page_address(p)), 4), "page");
    put_page(p);
    // Cached now: the filler is not asked again.
    p = read_cache_page(m, 3, filler_fails, nullptr);
    ASSERT_FALSE(IS_ERR(p));
    put_page(p);
    // Without a filler the mapping's readpage fills it: ramfs gives zeroes.
    p = read_cache_page_gfp(m, 5, GFP_KERNEL);
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(std::string(static_cast<char*>(page_address(p)), 4096), std::string(4096, '\0'));
    put_page(p);
}

TEST_F(ReadWrite, NoFileSystemLimitReachesPastTheLastPageIndex)
{
    int fd = open_file("f", O_RDWR | OF_LARGEFILE);
    // Marks page 0, where an index that wrapped would land, so a stray write or read there would
    // show.
    ASSERT_EQ(pwrite(fd, "page zero", 0), 9);
    superblock* sb = root->d_sb;
    s64 saved = sb->s_maxbytes;
    sb->s_maxbytes = s64(1) << 62;  // a claim the 32-bit page index cannot hold
    // 2^45 / 4096 is 2^33, whose low 32 bits are all zero.
    const s64 beyond = s64(1) << 45;  // its page index would wrap to 0
    EXPECT_EQ(pwrite(fd, "wrapped", beyond), -EFBIG);
    // The page with index 0xffffffff starts 4 bytes after this position, so 4 of the 10 bytes fit
    // below it.
    EXPECT_EQ(pwrite(fd, "0123456789", (s64(0xffffffff) << 12) - 4), 4) << "cut below the last page index";
    long r;
    EXPECT_EQ(pread(fd, 9, beyond, &r), "");
    EXPECT_EQ(r, 0);
    sb->s_maxbytes = saved;
    EXPECT_EQ(pread(fd, 9, 0), "page zero");
}

}  // namespace
}  // namespace varnu::fileio_test
