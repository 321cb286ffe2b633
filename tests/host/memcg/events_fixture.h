// The event tests' fixture: the memory controller's fixture with a descriptor table of the
// current task's own, eventfds made on it and their counts read back without blocking.
#pragma once

#include "memcg_fixture.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/anon_inodes.h>
#include <varnu/eventfd.h>
#include <varnu/fd_table.h>
#include <varnu/pipe.h>
#include <varnu/file.h>
#include <varnu/read_write.h>

#include "../fs_context/file_caches.h"

namespace varnu {

struct memcg_events : memcg {
    files_table* saved_files = nullptr;
    std::vector<int> fds;

    static void SetUpTestSuite()
    {
        memcg::SetUpTestSuite();
        static const bool once = [] {
            if (!ctx_test::fs_core_ready() || init_pipe_fs())
                return false;
            anon_inode_init();
            return true;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        memcg::SetUp();
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
    }

    void TearDown() override
    {
        for (int fd : fds)
            (void)sys_close(unsigned(fd));
        fds.clear();
        ctx_test::settle_files();
        memcg::TearDown();
        ctx_test::settle_files();
        exit_task_files(current);
        current->files = saved_files;
        ctx_test::settle_files();
    }

    int eventfd()
    {
        int fd = int(sys_eventfd2(0, O_NONBLOCK));
        EXPECT_GE(fd, 0);
        fds.push_back(fd);
        return fd;
    }
    // Takes the count (0 when nothing was signalled).
    static u64 take(int fd)
    {
        u64 v = 0;
        long n = sys_read(unsigned(fd), reinterpret_cast<char*>(&v), sizeof(v));
        return n == 8 ? v : 0;
    }
    static eventfd_ctx* ctx(int fd)
    {
        eventfd_ctx* c = eventfd_ctx_fdget(fd);
        EXPECT_FALSE(IS_ERR(c));
        eventfd_ctx_put(c);  // the descriptor keeps it
        return c;
    }
    // Registers `args` on the group's file `name` with the eventfd, as cgroup.event_control does.
    static int register_on(mem_cgroup* m, int fd, const char* name, const char* args)
    {
        filp* f = fget(unsigned(fd));
        css_get(&m->css);
        int ret = memcg_event_register(m, f, name, &m->css, args);
        fput(f);
        return ret;
    }
    // A first-version group whose children charge through it.
    mem_cgroup* hierarchical_group()
    {
        mem_cgroup* m = mkdir();
        EXPECT_EQ(write(m, "memory.use_hierarchy", "1"), 1);
        return m;
    }
    // Closes the eventfd and runs what its close queues.
    void close_fd(int fd)
    {
        std::erase(fds, fd);
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        ctx_test::settle_files();
    }
};

}  // namespace varnu
