// The fixture of the cases that go through the bpf system call with descriptors: the pipe
// fixture's task with a descriptor table of its own and its leak checks, the per-CPU
// allocator and workqueues of program records, anonymous inodes, and the id allocator's node
// reserve filled once (kept for the process: not a leak of a case). close_fd runs the
// deferred closes; fdinfo reads a descriptor's fdinfo text.
#pragma once

#include "../pipe/pipe_fixture.h"

#include <string>

#include <varnu/anon_inodes.h>
#include <varnu/idr.h>
#include <varnu/seq_file.h>

#include <host_bpf_env.h>

namespace varnu {

inline u64 uptr(const void* p) { return u64(uintptr_t(p)); }

struct BpfFdTest : pipetest::PipeTest {
    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        host::host_bpf_env_once();
        anon_inode_init();
        idr_preload(GFP_KERNEL);
        idr_preload_end();
    }
    void close_fd(long fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        settle();
    }
    static std::string fdinfo(long fd)
    {
        filp* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        if (!f)
            return {};
        std::string text(4096, '\0');
        seq_file m{};
        m.buf = text.data();
        m.size = text.size();
        f->f_op->show_fdinfo(&m, f);
        text.resize(m.count);
        fput(f);
        return text;
    }
};

}  // namespace varnu
