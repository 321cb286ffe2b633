// The shared-ring tests' fixture: a task with a descriptor table of its own (from the pipe
// tests), instances made through the set-up call, and at the end the checks that every file,
// allocation and locked-page charge came back.
#pragma once

#include "../pipe/pipe_fixture.h"

#include <host_hooks.h>
#include <host_uaccess.h>
#include <uapi/varnu/io_uring.h>
#include <uapi/varnu/resource.h>
#include <varnu/anon_inodes.h>
#include <varnu/cred.h>
#include <varnu/io_uring.h>
#include <varnu/user_record.h>
#include <varnu/workqueue.h>

#include "../../../fs/io_uring/internal.h"
#include "ring_socket.h"

namespace varnu {
namespace uringtest {

struct UringTest : pipetest::PipeTest {
    long locked_before = 0;
    unsigned long memlock_saved = 0;

    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        anon_inode_init();
        workqueue_host_setup();
        ASSERT_TRUE(ring_socket_layer_ready());
    }

    void SetUp() override
    {
        PipeTest::SetUp();
        locked_before = atomic_read(&current_cred()->user->locked_vm);
        memlock_saved = current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur;
    }

    void TearDown() override
    {
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = memlock_saved;
        PipeTest::TearDown();
        EXPECT_EQ(atomic_read(&current_cred()->user->locked_vm), locked_before)
            << "locked-page charge not given back";
    }

    // A new instance's descriptor (or the error), with the parameters set-up wrote back.
    static int setup(u32 entries, uring_params* p, u32 flags = 0)
    {
        *p = {};
        p->flags = flags;
        return int(uring_create(entries, p));
    }
    static int setup(u32 entries)
    {
        uring_params p;
        return setup(entries, &p);
    }

    // The instance behind a descriptor (the descriptor keeps it alive).
    static uring_instance* instance(int fd)
    {
        filp* f = fget(unsigned(fd));
        if (!f)
            return nullptr;
        auto* ctx = static_cast<uring_instance*>(f->private_data);
        fput(f);
        return ctx;
    }

    static long reg(int fd, unsigned opcode, void* arg, unsigned nr)
    {
        return uring_register_call(unsigned(fd), opcode, arg, nr);
    }

    void close_fd(int fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        settle();
    }
};

}  // namespace uringtest
}  // namespace varnu
