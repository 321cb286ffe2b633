// Uncached I/O and its fall-back to the cache, over a ramfs file whose mapping is given a
// direct_IO that moves at most `limit` bytes to or from a device buffer: a short direct read
// finishes through the cache, a direct write extends the file, a cached page that cannot be
// invalidated turns the write into a buffered one, and a short direct write is finished
// through the cache.
#include "fileio_fixture.h"

namespace varnu::fileio_test {
namespace {

struct device {
    std::string bytes = std::string(1 << 16, '\0');
    size_t limit = ~size_t(0);  // the most one request moves
    int calls = 0;
};
device* dev;

ssize_t test_direct_IO(kiocb* iocb, iov_iter* iter)
{
    dev->calls++;
    size_t n = std::min(iov_iter_count(iter), dev->limit);
    char* at = dev->bytes.data() + iocb->ki_pos;
    return ssize_t(iov_iter_rw(iter) == ITER_DIR_OUT ? _copy_from_iter(at, n, iter) : _copy_to_iter(at, n, iter));
}

struct DirectIO : fileio_fixture {
    device d;
    address_space_operations aops{};
    inode* in = nullptr;

    void SetUp() override
    {
        fileio_fixture::SetUp();
        dev = &d;
        ASSERT_EQ(create(root, "f"), 0);
        in = inode_of(root, "f");
        aops = ramfs_aops;
        aops.direct_IO = test_direct_IO;
        in->i_mapping->a_ops = &aops;
    }
    void TearDown() override
    {
        in->i_mapping->a_ops = &ramfs_aops;
        fileio_fixture::TearDown();
    }
};

TEST_F(DirectIO, AShortDirectReadIsFinishedThroughTheCache)
{
    int fd = open_file("f", O_RDWR | OF_DIRECT);
    // The cache holds the file; the device holds other bytes for its first 100.
    file_of(fd)->f_flags &= ~OF_DIRECT;
    ASSERT_EQ(pwrite(fd, std::string(300, 'c'), 0), 300);
    file_of(fd)->f_flags |= OF_DIRECT;
    d.bytes.replace(0, 100, std::string(100, 'D'));
    d.limit = 100;
    EXPECT_EQ(pread(fd, 250, 0), std::string(100, 'D') + std::string(150, 'c'));
    EXPECT_EQ(d.calls, 1);
}

TEST_F(DirectIO, ADirectWriteGoesToTheDeviceAndExtendsTheFile)
{
    int fd = open_file("f", O_RDWR | OF_DIRECT);
    EXPECT_EQ(pwrite(fd, "direct", 5000), 6);
    EXPECT_EQ(d.bytes.substr(5000, 6), "direct");
    EXPECT_EQ(i_size_read(in), 5006);
    EXPECT_EQ(in->i_mapping->nr_pages, 0u) << "nothing went through the cache";
}

TEST_F(DirectIO, ACachedDirtyPageTurnsTheWriteIntoABufferedOne)
{
    int fd = open_file("f", O_RDWR | OF_DIRECT);
    file_of(fd)->f_flags &= ~OF_DIRECT;
    ASSERT_EQ(pwrite(fd, std::string(100, 'c'), 0), 100);
    file_of(fd)->f_flags |= OF_DIRECT;
    // ramfs pages are always dirty: the page cannot be invalidated.
    EXPECT_EQ(pwrite(fd, "xyz", 10), 3);
    EXPECT_EQ(d.calls, 0) << "the device was not written";
    EXPECT_EQ(cached(in, 0, 14), "cccccccccc" "xyz" "c");
}

TEST_F(DirectIO, AShortDirectWriteIsFinishedThroughTheCache)
{
    int fd = open_file("f", O_RDWR | OF_DIRECT);
    d.limit = 4;
    EXPECT_EQ(pwrite(fd, "0123456789", 0), 10);
    EXPECT_EQ(d.bytes.substr(0, 4), "0123");
    EXPECT_EQ(i_size_read(in), 10);
    EXPECT_EQ(cached(in, 0, 10).substr(4), "456789") << "the rest is in the cache";
}

}  // namespace
}  // namespace varnu::fileio_test
