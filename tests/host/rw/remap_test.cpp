// Clone and deduplicate: the range checks shared with the file systems' remap operation, the
// block rounding that only a range ending at the source's end escapes, the byte comparison
// of a deduplication, and the per-destination results of a deduplication request.
#include "memfs.h"

#include <varnu/filemap.h>

#include <string>
#include <vector>

namespace varnu::rwtest {
namespace {

using Remap = MemFs;

std::string blocks(const char* fill, size_t n) { return std::string(n * 4096, fill[0]); }

TEST_F(Remap, RemapChecks)
{
    inode* src = make_inode(blocks("a", 3) + "tail");  // 3 blocks and 4 bytes
    inode* dst = make_inode(blocks("b", 4));
    filp* in = make_file(src, O_RDONLY, &mem_remap_fops);
    filp* out = make_file(dst, O_RDWR, &mem_remap_fops);
    struct {
        const char* name;
        s64 pos_in, pos_out, len;
        unsigned flags;
        int result;
        s64 len_after;
    } const cases[] = {
        {"aligned whole blocks", 0, 4096, 8192, 0, 0, 8192},
        {"unaligned source position", 1, 0, 4096, 0, -EINVAL, 4096},
        {"unaligned destination position", 0, 100, 4096, 0, -EINVAL, 4096},
        {"ending at the source's end keeps the partial block", 4096, 0, 8196, 0, 0, 8196},
        {"cut to the source's end with may-shorten", 8192, 0, 1 << 20, REMAP_FILE_CAN_SHORTEN, 0, 4100},
        {"cut to the source's end without it", 8192, 0, 1 << 20, 0, -EINVAL, 1 << 20},
        {"rounding needs may-shorten", 0, 0, 5000, 0, -EINVAL, 5000},
        {"rounded down with may-shorten", 0, 0, 5000, REMAP_FILE_CAN_SHORTEN, 0, 4096},
        {"starting at the source's end", 3 * 4096 + 4096, 0, 4096, 0, -EINVAL, 4096},
        {"deduplication past the destination's end", 0, 3 * 4096, 8192, REMAP_FILE_DEDUP, -EINVAL, 8192},
        {"deduplication past the source's end", 8192, 0, 8192, REMAP_FILE_DEDUP, -EINVAL, 8192},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s64 len = c.len;
        EXPECT_EQ(generic_remap_checks(in, c.pos_in, out, c.pos_out, &len, c.flags), c.result);
        EXPECT_EQ(len, c.len_after);
    }
    // Within one file, overlapping block ranges are refused.
    filp* same = make_file(src, O_RDWR, &mem_remap_fops);
    s64 len = 8192;
    EXPECT_EQ(generic_remap_checks(same, 0, same, 4096, &len, 0), -EINVAL);
    EXPECT_EQ(generic_remap_checks(same, 0, same, 8192, &len, 0), 0);
}

TEST_F(Remap, CloneIoctlsAndTheirRefusals)
{
    inode* src = make_inode(blocks("a", 2) + "xyz");
    inode* dst = make_inode(blocks("b", 4));
    int sfd = open(src, O_RDONLY, &mem_remap_fops);
    int dfd = open(dst, O_RDWR, &mem_remap_fops);

    // The whole file, cloned over the start of a longer destination: its partial last block
    // would land inside the destination.
    EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE, static_cast<unsigned long>(sfd)), -EINVAL);
    clone_range_record r = {sfd, 0, 4096, 8192};
    EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE_RANGE, reinterpret_cast<unsigned long>(&r)), 0);
    EXPECT_EQ(contents(dst), blocks("b", 2) + blocks("a", 1) + blocks("b", 1));
    // Cloned to the destination's end, the partial block stays the last one.
    r = {sfd, 4096, 0, 3 * 4096};
    EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE_RANGE, reinterpret_cast<unsigned long>(&r)), 0);
    EXPECT_EQ(i_size_read(dst), 4 * 4096 + 3);

    r = {63, 0, 4096, 0};
    EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE_RANGE, reinterpret_cast<unsigned long>(&r)), -EBADF);
    {
        fault_window w(&r, sizeof(r));
        EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE_RANGE, reinterpret_cast<unsigned long>(&r)), -EFAULT);
    }
    // A clone that would be cut short is an error, not a partial success.
    r = {sfd, 0, 5000, 0};
    EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE_RANGE, reinterpret_cast<unsigned long>(&r)), -EINVAL);
    int plain = open(src, O_RDONLY);
    r = {plain, 0, 4096, 0};
    EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE_RANGE, reinterpret_cast<unsigned long>(&r)), -EOPNOTSUPP);
    // Another file system: no sharing across superblocks.
    superblock other{};
    other.s_blocksize = 4096;
    other.s_maxbytes = 0x7fffffff;
    inode* far = make_inode(blocks("c", 1));
    far->i_sb = &other;
    int ffd = open(far, O_RDONLY, &mem_remap_fops);
    r = {ffd, 0, 4096, 0};
    EXPECT_EQ(sys_ioctl(unsigned(dfd), FIO_CLONE_RANGE, reinterpret_cast<unsigned long>(&r)), -EXDEV);
    far->i_sb = sb;
}

TEST_F(Remap, PrepareHandlesLengthZeroAndPartialBlocks)
{
    inode* src = make_inode(blocks("a", 1) + "12");
    inode* dst = make_inode(blocks("a", 3));
    filp* in = make_file(src, O_RDONLY, &mem_remap_fops);
    filp* out = make_file(dst, O_RDWR, &mem_remap_fops);
    s64 len = 0;
    // Length 0 of a clone means up to the source's end.
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, out, 8192, &len, 0), 0);
    EXPECT_EQ(len, 4098);
    len = 0;
    EXPECT_EQ(generic_remap_file_range_prep(in, 4098, out, 0, &len, 0), 0);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(generic_remap_file_range_prep(in, 5000, out, 0, &len, 0), -EINVAL);
    // Equal bytes, but the range ends inside the destination with a partial block: a
    // deduplication reports the ranges as differing, unless it may shorten to whole blocks.
    inode* twin = make_inode(blocks("a", 1) + "12" + std::string(4094, 'z'));
    filp* tw = make_file(twin, O_RDWR, &mem_remap_fops);
    len = 4098;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, tw, 0, &len, REMAP_FILE_DEDUP), -EBADE);
    len = 4098;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, tw, 0, &len, REMAP_FILE_DEDUP | REMAP_FILE_CAN_SHORTEN), 0);
    EXPECT_EQ(len, 4096);
    // The same range as a clone, without may-shorten, is refused.
    len = 4098;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, tw, 0, &len, 0), -EINVAL);

    dst->i_flags = S_IMMUTABLE;
    len = 4096;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, out, 0, &len, 0), -EPERM);
    dst->i_flags = S_SWAPFILE;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, out, 0, &len, 0), -ETXTBSY);
    dst->i_flags = 0;
}

TEST_F(Remap, PrepareWritesBackBothRangesAndReportsTheirErrors)
{
    inode* src = make_inode(blocks("a", 2));
    inode* dst = make_inode(blocks("a", 2));
    filp* in = make_file(src, O_RDONLY, &mem_remap_fops);
    filp* out = make_file(dst, O_RDWR, &mem_remap_fops);
    for (inode* failed : {src, dst}) {
        SCOPED_TRACE(failed == src ? "source" : "destination");
        mapping_set_error(failed->i_mapping, -ENOSPC);
        s64 len = 4096;
        EXPECT_EQ(generic_remap_file_range_prep(in, 0, out, 0, &len, 0), -ENOSPC);
        // The error was taken by that report; the next preparation passes.
        EXPECT_EQ(generic_remap_file_range_prep(in, 0, out, 0, &len, 0), 0);
    }
}

TEST_F(Remap, DeduplicationComparesTheBytes)
{
    // Equal first blocks, a difference in the middle of the second, across unaligned
    // page pieces of the two files.
    std::string a = blocks("a", 1) + std::string(2000, 'm') + "X" + std::string(2095, 'm');
    std::string b = blocks("a", 1) + std::string(2000, 'm') + "Y" + std::string(2095, 'm');
    inode* src = make_inode(a);
    inode* dst = make_inode(b);
    filp* in = make_file(src, O_RDONLY, &mem_remap_fops);
    filp* out = make_file(dst, O_RDWR, &mem_remap_fops);
    s64 len = 4096;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, out, 0, &len, REMAP_FILE_DEDUP), 0);
    len = 8192;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, out, 0, &len, REMAP_FILE_DEDUP), -EBADE);
    // The comparison reads through the files, also one opened for writing only.
    filp* wonly = make_file(dst, O_WRONLY, &mem_remap_fops);
    len = 4096;
    EXPECT_EQ(generic_remap_file_range_prep(in, 0, wonly, 0, &len, REMAP_FILE_DEDUP), 0);
}

// A deduplication request with room for `n` destinations.
struct dedupe_buffer {
    std::vector<unsigned char> bytes;
    explicit dedupe_buffer(unsigned n) : bytes(sizeof(dedupe_range_record) + n * sizeof(dedupe_destination)) {}
    dedupe_range_record* rec() { return reinterpret_cast<dedupe_range_record*>(bytes.data()); }
    unsigned long arg() { return reinterpret_cast<unsigned long>(bytes.data()); }
};

TEST_F(Remap, DeduplicationRequestReportsEachDestination)
{
    inode* src = make_inode(blocks("s", 2));
    inode* same = make_inode(blocks("s", 2));
    inode* differs = make_inode(blocks("s", 1) + blocks("d", 1));
    int sfd = open(src, O_RDONLY, &mem_remap_fops);
    int same_fd = open(same, O_RDWR, &mem_remap_fops);
    int diff_fd = open(differs, O_RDWR, &mem_remap_fops);

    dedupe_buffer req(4);
    req.rec()->source_offset = 0;
    req.rec()->source_length = 8192;
    req.rec()->destination_count = 4;
    req.rec()->destinations[0] = {same_fd, 0, 77, 9, 0};
    req.rec()->destinations[1] = {60, 0, 77, 9, 0};  // not open
    req.rec()->destinations[2] = {diff_fd, 0, 77, 9, 0};
    req.rec()->destinations[3] = {same_fd, 0, 77, 9, 1};  // reserved field set
    EXPECT_EQ(sys_ioctl(unsigned(sfd), FIO_DEDUPE_RANGE, req.arg()), 0);
    EXPECT_EQ(req.rec()->destinations[0].status, DEDUPE_RANGE_SAME);
    EXPECT_EQ(req.rec()->destinations[0].bytes_deduplicated, 8192u);
    EXPECT_EQ(req.rec()->destinations[1].status, -EBADF);
    EXPECT_EQ(req.rec()->destinations[1].bytes_deduplicated, 0u);
    EXPECT_EQ(req.rec()->destinations[2].status, DEDUPE_RANGE_DIFFERS);
    EXPECT_EQ(req.rec()->destinations[2].bytes_deduplicated, 0u);
    EXPECT_EQ(req.rec()->destinations[3].status, -EINVAL);
}

TEST_F(Remap, DeduplicationRequestRefusals)
{
    inode* src = make_inode(blocks("s", 1));
    int sfd = open(src, O_RDONLY, &mem_remap_fops);
    int wfd = open(src, O_WRONLY, &mem_remap_fops);
    int plain = open(src, O_RDONLY);

    dedupe_buffer big(128);  // 24 + 4096 bytes: over the record limit
    big.rec()->destination_count = 128;
    EXPECT_EQ(sys_ioctl(unsigned(sfd), FIO_DEDUPE_RANGE, big.arg()), -ENOMEM);

    struct {
        const char* name;
        int fd;
        u64 off, len;
        u16 reserved16;
        long result;
    } const cases[] = {
        {"source not readable", wfd, 0, 4096, 0, -EINVAL},
        {"reserved field", sfd, 0, 4096, 1, -EINVAL},
        {"no remap operation", plain, 0, 4096, 0, -EOPNOTSUPP},
        {"beyond the source", sfd, 4096, 1, 0, -EINVAL},
        {"negative offset", sfd, u64(-4096), 4096, 0, -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dedupe_buffer req(1);
        req.rec()->source_offset = c.off;
        req.rec()->source_length = c.len;
        req.rec()->destination_count = 1;
        req.rec()->reserved16 = c.reserved16;
        req.rec()->destinations[0] = {sfd, 0, 5, 5, 0};
        EXPECT_EQ(sys_ioctl(unsigned(c.fd), FIO_DEDUPE_RANGE, req.arg()), c.result);
        // Nothing is written back on an error.
        EXPECT_EQ(req.rec()->destinations[0].bytes_deduplicated, 5u);
        EXPECT_EQ(req.rec()->destinations[0].status, 5);
    }
    dedupe_buffer req(1);
    {
        fault_window w(req.bytes.data(), req.bytes.size());
        EXPECT_EQ(sys_ioctl(unsigned(sfd), FIO_DEDUPE_RANGE, req.arg()), -EFAULT);
    }
}

}  // namespace
}  // namespace varnu::rwtest
