// The output primitives of core writers on a pipe (the destination of pipe programs, which
// cannot seek): skipped bytes go out as zeros, alignment pads, the byte limit refuses a write
// whole, and a pending signal stops the output.
#include "../ramfs/rooted_fixture.h"

#include <vector>

#include <uapi/varnu/fcntl.h>
#include <host_hooks.h>
#include <varnu/coredump.h>
#include <varnu/pipe_fs_i.h>
#include <varnu/read_write.h>
#include <varnu/signal.h>
#include <varnu/wait_bit.h>

namespace varnu::ramfs_test {
namespace {

class DumpOutputTest : public rooted_fixture {
protected:
    filp* files[2] = {};
    sigset_t saved_pending = {};

    static void SetUpTestSuite()
    {
        rooted_fixture::SetUpTestSuite();
        // The pipe file system, once, over the caches the ramfs cases make.
        static const bool once = [] {
            workqueue_host_setup();
            wait_bit_init();
            radix_tree_cache_init();
            if (!inode_cachep)
                inode_cache_init();
            return !(dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init()) && init_pipe_fs() == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        rooted_fixture::SetUp();
        saved_pending = current->pending.signal;
    }

    void TearDown() override
    {
        for (filp* f : files)
            if (f)
                fput(f);
        current->pending.signal = saved_pending;
        recalc_sigpending();
        task_work_run_all();
        flush_delayed_fput();
        rooted_fixture::TearDown();
    }

    void make(int flags) { ASSERT_EQ(create_pipe_file_pair(files, flags), 0); }
};

TEST_F(DumpOutputTest, APipeGetsZerosForSkipsAndTheLimitHolds)
{
    make(O_NONBLOCK);
    dump_request req = {};
    req.file = files[1];
    req.limit = 3 * 4096;

    EXPECT_EQ(dump_emit(&req, "abc", 3), 1);
    EXPECT_EQ(dump_skip(&req, 5000), 1);
    EXPECT_EQ(req.pos, 5003);
    EXPECT_EQ(req.written, 5003u);  // no seeking on a pipe: every skipped byte is written
    EXPECT_EQ(dump_align(&req, 3), 0);
    EXPECT_EQ(dump_align(&req, 4096), 1);
    EXPECT_EQ(req.pos, 8192);
    EXPECT_EQ(dump_align(&req, 4096), 1);  // already aligned: nothing more
    EXPECT_EQ(req.pos, 8192);

    std::vector<char> big(4097, 'x');
    EXPECT_EQ(dump_emit(&req, big.data(), big.size()), 0);  // past the limit: none of it
    EXPECT_EQ(req.written, 8192u);

    std::vector<char> got(8192 + 16);
    s64 pos = 0;
    ASSERT_EQ(kernel_read(files[0], got.data(), got.size(), &pos), 8192);
    std::vector<char> want(8192, 0);
    memcpy(want.data(), "abc", 3);
    got.resize(8192);
    EXPECT_EQ(got, want);

    // A new signal for the dumper ends the output before anything is written.
    sigaddset(&current->pending.signal, SIGUSR1);
    set_tsk_sigpending(current);
    EXPECT_EQ(dump_emit(&req, "z", 1), 0);
    EXPECT_EQ(dump_skip(&req, 10), 0);
    EXPECT_EQ(req.written, 8192u);
}

}  // namespace
}  // namespace varnu::ramfs_test
