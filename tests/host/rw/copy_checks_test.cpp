// The checks copy_file_range applies before a file system copies: the type and open-mode
// check of both files, the cut to the source's end, the write limits, and the refusal of an
// overlapping copy within one file. A check that fails leaves the length as it was.
#include "memfs.h"

#include <string>

#include <uapi/varnu/resource.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu::rwtest {
namespace {

using CopyChecks = MemFs;

// Runs the checks that precede a file copy on in-memory files and compares the result code and the
// length left behind. Two tests walk tables of file pairs, positions and lengths, and the third
// changes inode flags and the process's file-size limit step by step. The length is passed by
// pointer, so each call shows both whether the copy is refused and how far it is cut. The limit
// and the pending signals belong to the current task, not to the fixture, so the test that changes
// them puts them back.
TEST_F(CopyChecks, TypesAndOpenModes)
{
    inode* reg = make_inode("data");
    inode* other = make_inode("");
    inode* dir = make_inode("", S_IFDIR | 0755);
    inode* fifo = make_inode("", S_IFIFO | 0644);
    filp* rd = make_file(reg, O_RDONLY);
    filp* wr = make_file(other, O_WRONLY);
    filp* app = make_file(other, O_WRONLY | O_APPEND);
    filp* d = make_file(dir, O_RDONLY);
    filp* f = make_file(fifo, O_RDWR);
    struct {
        const char* name;
        filp* in;
        filp* out;
        int result;
    } const cases[] = {
        {"readable to writable", rd, wr, 0},
        {"directory source", d, wr, -EISDIR},
        {"directory destination", rd, d, -EISDIR},
        {"directory wins over a fifo", f, d, -EISDIR},
        {"fifo source", f, wr, -EINVAL},
        {"source not readable", wr, wr, -EBADF},
        {"destination not writable", rd, rd, -EBADF},
        {"destination appends", rd, app, -EBADF},
    };
    // Where one file stands at both ends, just one of its two modes is wrong. The last -EBADF rows
    // also show that modes are judged before overlap: rd to rd at position 0 would otherwise be an
    // overlapping copy.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(generic_file_rw_checks(c.in, c.out), c.result);
        // The source holds 4 bytes, so a length of 3 is not cut, and the one accepted pair must
        // leave it at 3 as well.
        size_t len = 3;
        EXPECT_EQ(generic_copy_file_checks(c.in, 0, c.out, 0, &len, 0), c.result);
        EXPECT_EQ(len, 3u);
    }
}

TEST_F(CopyChecks, LengthsPositionsAndOverlap)
{
    inode* src = make_inode(std::string(10000, 's'));
    inode* dst = make_inode("");
    filp* in = make_file(src, O_RDONLY);
    filp* out = make_file(dst, O_WRONLY);
    // A second open file on the source's inode: overlap has to be judged by inode, since the two
    // filp pointers differ.
    filp* same = make_file(src, O_RDWR);
    struct {
        const char* name;
        filp* out;
        s64 pos_in, pos_out;
        size_t len;
        int result;
        size_t len_after;
    } const cases[] = {
        {"inside the source", out, 0, 0, 4096, 0, 4096},
        {"cut to the source's end", out, 8000, 0, 4096, 0, 2000},
        {"starting at the source's end", out, 10000, 0, 4096, 0, 0},
        {"starting past the source's end", out, 20000, 0, 4096, 0, 0},
        {"source position wraps", out, -4096, 0, 8192, -EOVERFLOW, 8192},
        {"destination position wraps", out, 0, -4096, 8192, -EOVERFLOW, 8192},
        {"overlap within one file", same, 0, 100, 4096, -EINVAL, 4096},
        {"overlap from behind", same, 4096, 100, 4096, -EINVAL, 4096},
        {"adjacent within one file", same, 0, 4096, 4096, 0, 4096},
        {"within one file past its end is empty", same, 10000, 0, 4096, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t len = c.len;
        // From 8000 in a file of 10000 bytes, 2000 are left. Position -4096 plus 8192 wraps round
        // to 4096, which lies below the start when compared unsigned. Bytes 0-4095 and 100-4195
        // overlap, while a destination starting at 4096 only touches the source range and is
        // allowed.
        EXPECT_EQ(generic_copy_file_checks(in, c.pos_in, c.out, c.pos_out, &len, 0), c.result);
        EXPECT_EQ(len, c.len_after);
    }
}

TEST_F(CopyChecks, ImmutableSwapAndWriteLimits)
{
    inode* src = make_inode(std::string(8192, 's'));
    inode* dst = make_inode("");
    filp* in = make_file(src, O_RDONLY);
    filp* out = make_file(dst, O_WRONLY);
    size_t len = 100;

    // Each flag is cleared again before the next call, so every refusal has a single cause.
    dst->i_flags |= S_IMMUTABLE;
    EXPECT_EQ(generic_copy_file_checks(in, 0, out, 0, &len, 0), -EPERM);
    dst->i_flags &= ~S_IMMUTABLE;
    src->i_flags |= S_SWAPFILE;
    EXPECT_EQ(generic_copy_file_checks(in, 0, out, 0, &len, 0), -ETXTBSY);
    src->i_flags &= ~S_SWAPFILE;
    EXPECT_EQ(len, 100u);

    // The file-size limit cuts the copy where a write would be cut, and refuses it at the limit.
    rlimit saved = current->signal->rlim[RLIMIT_FSIZE];
    current->signal->rlim[RLIMIT_FSIZE].rlim_cur = 5000;
    len = 8192;
    EXPECT_EQ(generic_copy_file_checks(in, 0, out, 1000, &len, 0), 0);
    EXPECT_EQ(len, 4000u);
    len = 10;
    // Drops signals left from earlier, so the SIGXFSZ found below comes from the refused copy.
    flush_signals(current);
    EXPECT_EQ(generic_copy_file_checks(in, 0, out, 5000, &len, 0), -EFBIG);
    EXPECT_EQ(len, 10u);
    EXPECT_TRUE(sigismember(&current->pending.signal, SIGXFSZ)) << "the copier hears of its limit";
    // The task outlives this test: a pending signal or the low limit would reach the tests after
    // it.
    flush_signals(current);
    current->signal->rlim[RLIMIT_FSIZE] = saved;
}

}  // namespace
}  // namespace varnu::rwtest
