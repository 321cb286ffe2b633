// Reads and writes: cached reads of regular files complete in the submitter, buffered writes
// and pipe reads only in a worker, short regular reads are finished by a worker, per-request
// flags are checked, and reads into registered buffers stay inside the buffer named.
#include "ops_fixture.h"

#include <uapi/varnu/fs.h>

namespace varnu::uring_ops_test {

namespace {

// No SetUp here: a case makes its own ring, so it can choose the entry count, and its files, pipe
// and registered buffer after that.
struct OpsRw : ring_fixture {};

TEST_F(OpsRw, CachedReadIsInlineAndBufferedWriteGoesToAWorker)
{
    make_ring(8);
    int fd = file_with("f", "abcdefgh");
    // The two segments ask for 3 + 5 = 8 bytes, exactly the file's length, so the read is not
    // short and has no reason to go to a worker.
    char a[3], b[5];
    iovec in[2] = {{a, 3}, {b, 5}};
    queue_rw(URING_OP_READV, fd, 1, in, 2);
    ASSERT_EQ(enter(1), 1);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, 8}})) << "no worker needed";
    EXPECT_EQ(std::string(a, 3) + std::string(b, 5), "abcdefgh");

    u64 buf = add_buffer(0, 2);
    ASSERT_EQ(buffer_bytes(buf, 2), "..");
    // The write covers offsets 3 and 4 with the buffer's two filler dots, so "abcdefgh" must
    // become "abc..fgh".
    queue_fixed(URING_OP_WRITE_FIXED, fd, 2, buf, 2, 3);
    ASSERT_EQ(enter(1), 1);
    EXPECT_TRUE(reap().empty()) << "a buffered write never runs in the submitter";
    run_workers();
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{2, 2}}));
    EXPECT_EQ(pread(fd, 8, 0), "abc..fgh");
}

TEST_F(OpsRw, ShortRegularReadAndPipeReadFinishInAWorker)
{
    make_ring(8);
    int fd = file_with("f", "abc");
    make_pipe();
    ASSERT_EQ(sys_write(unsigned(pipe_fds[1]), "pipe", 4), 4);
    u64 buf = add_buffer(0, 32);
    // 16 bytes are asked of a 3-byte file, so the inline attempt comes up short and the result 3
    // is posted from a worker. The fixture allows one buffer per case, so the two reads share it:
    // the file's read may fill bytes 0 to 15, the pipe's bytes 16 to 19.
    queue_fixed(URING_OP_READ_FIXED, fd, 1, buf, 16);
    queue_fixed(URING_OP_READ_FIXED, pipe_fds[0], 2, buf + 16, 4);
    ASSERT_EQ(enter(2), 2);
    EXPECT_TRUE(reap().empty());
    run_workers();
    std::vector<completion_entry> got = reap();
    // Sorting by tag keeps the check independent of the order in which the workers finish.
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.tag < y.tag; });
    EXPECT_EQ(got, (std::vector<completion_entry>{{1, 3}, {2, 4}}));
    EXPECT_EQ(buffer_bytes(buf, 3), "abc");
    EXPECT_EQ(buffer_bytes(buf + 16, 4), "pipe");

    // A file opened non-blocking takes the short read as it is, in the submitter.
    int nb = open_file("f", O_RDWR | O_NONBLOCK);
    char big[16];
    // A plain stack iovec will do because this read completes inside the enter call; no worker has
    // to reach the address.
    iovec in = {big, sizeof big};
    queue_rw(URING_OP_READV, nb, 3, &in, 1);
    ASSERT_EQ(enter(1), 1);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{3, 3}}));
}

TEST_F(OpsRw, PerRequestFlagsAreChecked)
{
    make_ring(8);
    int fd = file_with("f", "abc");
    char buf[3];
    iovec in = {buf, 3};
    queue_rw(URING_OP_READV, fd, 1, &in, 1)->rw_flags = 0x20;
    queue_rw(URING_OP_READV, fd, 2, &in, 1)->rw_flags = RW_CALL_HIPRI;
    // The last argument is the file offset, which is -1 when taken as signed and is refused with
    // -EINVAL.
    queue_rw(URING_OP_READV, fd, 3, &in, 1, u64(-1));
    // ramfs files have no no-wait mode.
    queue_rw(URING_OP_READV, fd, 4, &in, 1)->rw_flags = RW_CALL_NOWAIT;
    // The call still counts all four entries as submitted: a refused request reports its error in
    // its own completion entry, not in the return value.
    ASSERT_EQ(enter(4), 4);
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{1, -EOPNOTSUPP}, {2, -EINVAL}, {3, -EINVAL}, {4, -EOPNOTSUPP}}));
}

TEST_F(OpsRw, SyncsRunOnlyInAWorkerAndCheckTheirArguments)
{
    make_ring(16);
    int fd = file_with("f", "abc");
    make_pipe();
    queue(URING_OP_FSYNC, fd, 1)->fsync_flags = URING_FSYNC_DATASYNC;
    queue(URING_OP_SYNC_FILE_RANGE, fd, 2)->sync_range_flags = 0x7;
    queue(URING_OP_SYNC_FILE_RANGE, pipe_fds[0], 3)->sync_range_flags = 0x2;
    uring_sqe* s = queue(URING_OP_SYNC_FILE_RANGE, fd, 4);
    s->sync_range_flags = 0x2;
    // The negative offset gets past the checks made at submission, so its -EINVAL arrives with the
    // worker's results.
    s->off = u64(-8);
    queue(URING_OP_SYNC_FILE_RANGE, fd, 5)->sync_range_flags = 0x8;
    queue(URING_OP_SYNC_FILE_RANGE, fd, 6)->addr = 1;
    queue(URING_OP_FSYNC, fd, 7)->ioprio = 1;
    ASSERT_EQ(enter(7), 7);
    // This reap also consumes entries 6 and 7, which leaves five for the one after the workers
    // run.
    EXPECT_EQ(reap(), (std::vector<completion_entry>{{6, -EINVAL}, {7, -EINVAL}}))
        << "the field checks are made at once, the syncs themselves only in a worker";
    run_workers();
    std::vector<completion_entry> got = reap();
    std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.tag < y.tag; });
    EXPECT_EQ(got, (std::vector<completion_entry>{{1, 0}, {2, 0}, {3, -ESPIPE}, {4, -EINVAL}, {5, -EINVAL}}));
}

TEST_F(OpsRw, FixedReadsStayInsideTheRegisteredBuffer)
{
    // The nine cases below are queued before a single enter call, more than a ring of 8 could
    // hold.
    make_ring(16);
    // 5000 bytes from 4000 into the first page: a partial segment, a whole page, a partial one.
    u64 start = add_buffer(4000, 5000);
    // The file is longer than the 5000-byte buffer, so even the read ending at 5001 is not cut
    // short by end of file and its error must come from the buffer check.
    std::string data(6000, 'z');
    for (size_t i = 0; i < data.size(); i++)
        data[i] = char('a' + i % 26);
    int fd = file_with("f", data);
    struct cas {
        const char* what;
        s64 at;  // from the buffer's start
        u32 count;
        u16 index;
        int res;
    };
    // The segments hold 96, 4096 and 808 bytes. The read at 90 takes 6 bytes from the first and
    // 194 from the second; the one at 4200 starts 8 bytes into the third, as 96 + 4096 = 4192.
    // 4990 + 10 ends exactly at 5000, while 4991 + 10 is one too many.
    const cas cases[] = {
        {"from the start", 0, 50, 0, 50},
        {"inside the first segment", 60, 30, 0, 30},
        {"across into the second page", 90, 200, 0, 200},
        {"skipping a whole page", 4200, 700, 0, 700},
        {"to the very end", 4990, 10, 0, 10},
        {"one byte past the end", 4991, 10, 0, -EFAULT},
        {"before the start", -1, 4, 0, -EFAULT},
        {"a length that wraps", 8, 0xffffffff, 0, -EFAULT},
        {"no such buffer", 0, 10, 1, -EFAULT},
    };
    u64 tag = 1;
    for (const cas& c : cases) {
        // File offset and buffer offset are the same, so byte n of the buffer must equal byte n of
        // the file. The case at -1 reads from file offset 0, so that its failure is due to the
        // address alone.
        uring_sqe* s = queue_fixed(URING_OP_READ_FIXED, fd, tag++, start + u64(c.at), c.count,
                                   u64(c.at < 0 ? 0 : c.at));
        s->fixed_buf_index = c.index;
    }
    ASSERT_EQ(enter(u32(std::size(cases))), long(std::size(cases)));
    run_workers();
    std::vector<completion_entry> got = reap();
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        const cas& c = cases[i];
        // Results are matched by position without sorting, so this also expects completions in
        // submission order; tags start at 1, hence i + 1.
        EXPECT_EQ(got[i], (completion_entry{i + 1, c.res})) << c.what;
        if (c.res > 0)
            EXPECT_EQ(buffer_bytes(start + u64(c.at), c.count), data.substr(size_t(c.at), c.count)) << c.what;
    }
    EXPECT_EQ(buffer_bytes(start + 5000 - 1, 1), std::string(1, data[4999]));
}

}  // namespace

}  // namespace varnu::uring_ops_test
