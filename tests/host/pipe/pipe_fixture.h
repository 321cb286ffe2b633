// The pipe tests' fixture: a task with a descriptor table of its own, a pipe made on demand,
// and checks at the end that every file and allocation came back.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host_alloc.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/resource.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pipe.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../fs_context/file_caches.h"

namespace varnu {
namespace pipetest {

// Runs each test against a fresh descriptor table swapped into the current task, with a pipe
// reached either through the two file pointers or through descriptors. Set-up settles deferred
// work and then records the file and allocation counts. Tear-down drops what the test left open,
// restores the task, settles again and compares the counts, so a leaked reference fails the test
// that caused it.
struct PipeTest : ::testing::Test {
    filp* files[2] = {};
    long live_before = 0;
    s64 files_before = 0;
    files_table* saved_files = nullptr;
    sigset_t saved_pending{};

    static void SetUpTestSuite()
    {
        // Derived suites run this again, so the static keeps the set-up to one run and its result
        // for every later suite.
        static const bool once = ctx_test::fs_core_ready() && init_pipe_fs() == 0;
        ASSERT_TRUE(once);
    }

    static void settle() { ctx_test::settle_files(); }

    void SetUp() override
    {
        settle();
        live_before = host::alloc_live;
        files_before = get_nr_files();
        saved_files = current->files;
        // Allocated after the count was taken, so tear-down must free it before comparing.
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        saved_pending = current->pending.signal;
    }

    void TearDown() override
    {
        // These references sit outside the descriptor table, so closing the table would not drop
        // them.
        for (filp*& f : files)
            if (f)
                fput(f);
        exit_task_files(current);
        current->files = saved_files;
        current->pending.signal = saved_pending;
        // The pending set was written directly, so the task's signal flag must be worked out
        // again.
        recalc_sigpending();
        settle();
        EXPECT_EQ(get_nr_files(), files_before) << "open files leaked";
        EXPECT_EQ(host::alloc_live, live_before) << "allocations leaked";
    }

    // Overwrites both pointers without a put; close both ends before calling it again.
    void make(int flags = O_NONBLOCK) { ASSERT_EQ(create_pipe_file_pair(files, flags), 0); }
    pipe* the_pipe() { return file_to_pipe(files[0]); }
    // The last put of a file is deferred to the task's return: run it now.
    void close_end(int i)
    {
        fput(files[i]);
        files[i] = nullptr;
        settle();
    }

    ssize_t put(const std::string& s) { return put(s.data(), s.size()); }
    ssize_t put(const void* data, size_t n)
    {
        s64 pos = 0;
        return kernel_write(files[1], data, n, &pos);
    }
    std::string get(size_t n)
    {
        std::string out(n, '\0');
        s64 pos = 0;
        ssize_t r = kernel_read(files[0], out.data(), n, &pos);
        // A result of -11 reads as "error -11"; an empty string means end of file.
        if (r < 0)
            return "error " + std::to_string(r);
        out.resize(size_t(r));
        return out;
    }
    std::vector<u32> lengths()
    {
        pipe* p = the_pipe();
        std::vector<u32> v;
        // Oldest first, across the wrap: with two slots and curbuf 1, it visits slots 1 and 0.
        for (unsigned i = 0; i < p->nrbufs; i++)
            v.push_back(p->bufs[pipe_slot_index(p, p->curbuf + i)].len);
        return v;
    }
};

}  // namespace pipetest
}  // namespace varnu
