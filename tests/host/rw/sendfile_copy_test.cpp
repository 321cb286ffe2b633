// sendfile and copy_file_range: data moved between two files through the direct splice, the
// positions each call updates (and those it must not), its size limits, and the refusals.
#include "memfs.h"

#include <string.h>

#include <string>

#include <varnu/splice.h>

namespace varnu::rwtest {
namespace {

using SendfileCopy = MemFs;

// Byte p of a generated file is 'a' + p % 26: large files without large buffers.
char generated(s64 p) { return char('a' + p % 26); }

ssize_t generated_read_iter(kiocb* iocb, iov_iter* to)
{
    s64 size = i_size_read(iocb->ki_filp->f_inode);
    size_t done = 0;
    char chunk[256];
    while (iocb->ki_pos < size && iov_iter_count(to)) {
        size_t n = sizeof(chunk);
        if (n > iov_iter_count(to))
            n = iov_iter_count(to);
        if (s64(n) > size - iocb->ki_pos)
            n = size_t(size - iocb->ki_pos);
        for (size_t k = 0; k < n; k++)
            chunk[k] = generated(iocb->ki_pos + s64(k));
        size_t c = copy_to_iter(chunk, n, to);
        done += c;
        iocb->ki_pos += s64(c);
        if (c < n)
            break;
    }
    return ssize_t(done);
}

const file_operations generated_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generated_read_iter,
};

std::string generated_range(s64 from, size_t n)
{
    std::string s;
    for (size_t k = 0; k < n; k++)
        s += generated(from + s64(k));
    return s;
}

TEST_F(SendfileCopy, SendfileMovesBytesAndUpdatesThePositions)
{
    inode* in = make_inode();
    in->i_size = 300000;  // several times what one internal pipe holds
    inode* out = make_inode();
    int ifd = open(in, O_RDONLY, &generated_fops);
    int ofd = open(out, O_WRONLY);
    file_of(ifd)->f_pos = 5;
    file_of(ofd)->f_pos = 0;
    EXPECT_EQ(sys_sendfile(ofd, ifd, nullptr, 250000), 250000);
    EXPECT_EQ(contents(out), generated_range(5, 250000));
    EXPECT_EQ(file_of(ifd)->f_pos, 250005);
    EXPECT_EQ(file_of(ofd)->f_pos, 250000);
    // At the end of the input: what is left, then nothing.
    EXPECT_EQ(sys_sendfile(ofd, ifd, nullptr, 100000), 49995);
    EXPECT_EQ(sys_sendfile(ofd, ifd, nullptr, 100000), 0);
    EXPECT_EQ(i_size_read(out), 299995);
}

TEST_F(SendfileCopy, SendfileWithAnOffsetLeavesTheInputPosition)
{
    inode* in = make_inode("0123456789");
    inode* out = make_inode();
    int ifd = open(in, O_RDONLY, &mem_plain_fops);
    int ofd = open(out, O_WRONLY, &mem_plain_fops);
    file_of(ifd)->f_pos = 1;
    s32 off32 = 3;
    EXPECT_EQ(sys_sendfile(ofd, ifd, &off32, 4), 4);
    EXPECT_EQ(off32, 7);
    s64 off64 = 8;
    EXPECT_EQ(sys_sendfile64(ofd, ifd, &off64, 10), 2);
    EXPECT_EQ(off64, 10);
    EXPECT_EQ(contents(out), "345689");
    EXPECT_EQ(file_of(ifd)->f_pos, 1);
    EXPECT_EQ(file_of(ofd)->f_pos, 6);
}

TEST_F(SendfileCopy, SendfileStopsAtTheThirtyTwoBitOffsetLimit)
{
    inode* in = make_inode();
    in->i_size = 0xc0000000LL;
    inode* out = make_inode();
    int ifd = open(in, O_RDONLY, &generated_fops);
    int ofd = open(out, O_WRONLY);
    s32 off = 0x7fffff00;
    EXPECT_EQ(sys_sendfile(ofd, ifd, &off, 4096), 255);
    EXPECT_EQ(off, 0x7fffffff);
    EXPECT_EQ(contents(out), generated_range(0x7fffff00, 255));
    EXPECT_EQ(sys_sendfile(ofd, ifd, &off, 4096), -EOVERFLOW);
    EXPECT_EQ(off, 0x7fffffff);
    // The 64-bit call has no such limit.
    s64 off64 = 0x7fffff00;
    EXPECT_EQ(sys_sendfile64(ofd, ifd, &off64, 512), 512);
    EXPECT_EQ(off64, 0x80000100LL);
}

TEST_F(SendfileCopy, SendfileRefusals)
{
    inode* in = make_inode("0123456789");
    inode* out = make_inode("keep");
    int ifd = open(in, O_RDONLY);
    int wonly = open(in, O_WRONLY);
    int nopread = open(in, O_RDONLY, &mem_iter_fops, 0, FM_PREAD);
    int ofd = open(out, O_WRONLY);
    int ronly_out = open(out, O_RDONLY);
    int append_out = open(out, O_WRONLY | O_APPEND);
    s64 off = 0;
    EXPECT_EQ(sys_sendfile64(ofd, 63, nullptr, 4), -EBADF);
    EXPECT_EQ(sys_sendfile64(63, ifd, nullptr, 4), -EBADF);
    EXPECT_EQ(sys_sendfile64(ofd, wonly, nullptr, 4), -EBADF);
    EXPECT_EQ(sys_sendfile64(ronly_out, ifd, nullptr, 4), -EBADF);
    EXPECT_EQ(sys_sendfile64(ofd, nopread, &off, 4), -ESPIPE);
    EXPECT_EQ(sys_sendfile64(append_out, ifd, nullptr, 4), -EINVAL);
    EXPECT_EQ(sys_sendfile64(ofd, ifd, nullptr, 0x80000000u), -EINVAL);
    {
        fault_window w(&off, sizeof(off));
        EXPECT_EQ(sys_sendfile64(ofd, ifd, &off, 4), -EFAULT);
    }
    // Only regular files (and block devices) can be spliced directly.
    inode* chr = make_inode("", S_IFCHR | 0600);
    int cfd = open(chr, O_RDONLY);
    EXPECT_EQ(sys_sendfile64(ofd, cfd, nullptr, 4), -EINVAL);
    EXPECT_EQ(contents(out), "keep");
    EXPECT_EQ(file_of(ifd)->f_pos, 0);
    EXPECT_EQ(file_of(ofd)->f_pos, 0);
}

TEST_F(SendfileCopy, CopyFileRangeCopiesAndMovesBothPositions)
{
    inode* in = make_inode("0123456789");
    inode* out = make_inode("abcdefghij");
    int ifd = open(in, O_RDONLY);
    int ofd = open(out, O_WRONLY);
    EXPECT_EQ(sys_copy_file_range(ifd, nullptr, ofd, nullptr, 3, 0), 3);
    EXPECT_EQ(contents(out), "012defghij");
    EXPECT_EQ(file_of(ifd)->f_pos, 3);
    EXPECT_EQ(file_of(ofd)->f_pos, 3);
    s64 pin = 8, pout = 9;
    // Cut at the source's end.
    EXPECT_EQ(sys_copy_file_range(ifd, &pin, ofd, &pout, 100, 0), 2);
    EXPECT_EQ(pin, 10);
    EXPECT_EQ(pout, 11);
    EXPECT_EQ(contents(out), "012defghi89");
    EXPECT_EQ(file_of(ifd)->f_pos, 3);
    // Starting past the source's end copies nothing; length 0 is 0.
    pin = 20;
    EXPECT_EQ(sys_copy_file_range(ifd, &pin, ofd, &pout, 5, 0), 0);
    EXPECT_EQ(pin, 20);
    EXPECT_EQ(sys_copy_file_range(ifd, nullptr, ofd, nullptr, 0, 0), 0);
}

TEST_F(SendfileCopy, CopyFileRangeRefusals)
{
    inode* f = make_inode("0123456789");
    inode* other = make_inode("abcdefghij");
    int rw = open(f, O_RDWR);
    int ofd = open(other, O_RDWR);
    int app = open(other, O_WRONLY | O_APPEND);
    s64 pin = 0, pout = 4;
    EXPECT_EQ(sys_copy_file_range(rw, nullptr, ofd, nullptr, 4, 1), -EINVAL);
    EXPECT_EQ(sys_copy_file_range(63, nullptr, ofd, nullptr, 4, 0), -EBADF);
    EXPECT_EQ(sys_copy_file_range(rw, nullptr, 63, nullptr, 4, 0), -EBADF);
    EXPECT_EQ(sys_copy_file_range(rw, nullptr, app, nullptr, 4, 0), -EBADF);
    // Within one file: overlapping ranges are refused, adjacent ones are fine.
    EXPECT_EQ(sys_copy_file_range(rw, &pin, rw, &pout, 5, 0), -EINVAL);
    pout = 5;
    EXPECT_EQ(sys_copy_file_range(rw, &pin, rw, &pout, 5, 0), 5);
    EXPECT_EQ(contents(f), "0123401234");
    {
        fault_window w(&pout, sizeof(pout));
        EXPECT_EQ(sys_copy_file_range(rw, &pin, ofd, &pout, 2, 0), -EFAULT);
    }
    inode* dir = make_inode("", S_IFDIR | 0755);
    int dfd = open(dir, O_RDONLY);
    EXPECT_EQ(sys_copy_file_range(dfd, nullptr, ofd, nullptr, 4, 0), -EISDIR);
    inode* chr = make_inode("", S_IFCHR | 0600);
    int cfd = open(chr, O_RDONLY);
    EXPECT_EQ(sys_copy_file_range(cfd, nullptr, ofd, nullptr, 4, 0), -EINVAL);
    // The destination's write limit: no position at or past the maximum size.
    sb->s_maxbytes = 0x7fffffff;
    pout = 0x7fffffff;
    pin = 0;
    EXPECT_EQ(sys_copy_file_range(rw, &pin, ofd, &pout, 4, 0), -EFBIG);
    EXPECT_EQ(contents(other), "abcdefghij");
}

// A file system that clones by copying, to show that copy_file_range prefers a clone when
// both files share a superblock.
int clones = 0;
s64 counting_remap(filp* in, s64 pos_in, filp* out, s64 pos_out, s64 len, unsigned flags)
{
    clones++;
    return mem_copying_remap(in, pos_in, out, pos_out, len, flags);
}

const file_operations cloning_fops = {
    .llseek = generic_file_llseek,
    .read_iter = mem_iter_fops.read_iter,
    .write_iter = mem_iter_fops.write_iter,
    .remap_file_range = counting_remap,
};

TEST_F(SendfileCopy, CopyFileRangeClonesWhereItCan)
{
    std::string block(4096, 'x');
    inode* in = make_inode(block + "tail");
    inode* out = make_inode();
    int ifd = open(in, O_RDONLY, &cloning_fops);
    int ofd = open(out, O_WRONLY, &cloning_fops);
    clones = 0;
    EXPECT_EQ(sys_copy_file_range(ifd, nullptr, ofd, nullptr, 4100, 0), 4100);
    EXPECT_EQ(clones, 1);
    EXPECT_EQ(contents(out), block + "tail");
    // An unaligned position cannot be cloned: the copy goes through the splice instead.
    s64 pin = 1, pout = 1;
    EXPECT_EQ(sys_copy_file_range(ifd, &pin, ofd, &pout, 10, 0), 10);
    EXPECT_EQ(clones, 2);
    EXPECT_EQ(pin, 11);
}

// The ready-made splice_read fills the pipe straight from read_iter.
int splice_reads;
ssize_t counting_splice_read(filp* in, s64* ppos, pipe* p, size_t len, unsigned flags)
{
    splice_reads++;
    return generic_file_splice_read(in, ppos, p, len, flags);
}

ssize_t faulting_read_iter(kiocb* iocb, iov_iter* to)
{
    char junk[100] = {};
    copy_to_iter(junk, sizeof(junk), to);
    return -EFAULT;
}

const file_operations spliced_fops = {
    .llseek = generic_file_llseek,
    .read_iter = generated_read_iter,
    .splice_read = counting_splice_read,
};

const file_operations faulting_fops = {
    .llseek = generic_file_llseek,
    .read_iter = faulting_read_iter,
    .splice_read = generic_file_splice_read,
};

TEST_F(SendfileCopy, FileSystemsSpliceReadIsUsed)
{
    inode* in = make_inode();
    in->i_size = 100000;
    inode* out = make_inode();
    int ifd = open(in, O_RDONLY, &spliced_fops);
    int ofd = open(out, O_WRONLY);
    splice_reads = 0;
    s64 off = 3;
    EXPECT_EQ(sys_sendfile64(ofd, ifd, &off, 99000), 99000);
    EXPECT_GT(splice_reads, 1);  // more than one pipe's worth
    EXPECT_EQ(off, 99003);
    EXPECT_EQ(contents(out), generated_range(3, 99000));
    // A read_iter that faults into the pipe gives back what it appended: nothing moved, and
    // the fault is reported as a full pipe.
    inode* bad = make_inode();
    bad->i_size = 1000;
    int bfd = open(bad, O_RDONLY, &faulting_fops);
    EXPECT_EQ(sys_sendfile64(ofd, bfd, nullptr, 1000), -EAGAIN);
    EXPECT_EQ(i_size_read(out), 99000);
}

TEST_F(SendfileCopy, DirectSpliceFailsCleanlyWhenMemoryIsShort)
{
    inode* in = make_inode(std::string(10000, 'q'));
    inode* out = make_inode("same");
    int ifd = open(in, O_RDONLY);
    int ofd = open(out, O_WRONLY);
    host::alloc_fail_after = 0;
    long ret = sys_sendfile64(ofd, ifd, nullptr, 10000);
    host::alloc_fail_after = -1;
    EXPECT_EQ(ret, -ENOMEM);
    EXPECT_EQ(contents(out), "same");
    EXPECT_EQ(file_of(ifd)->f_pos, 0);
    EXPECT_EQ(file_of(ofd)->f_pos, 0);
}

}  // namespace
}  // namespace varnu::rwtest
