// The fixture of the map cases that go through the bpf system call with descriptors: the
// descriptor fixture with a locked-memory limit that the maps' charges fit under (restored
// when the case ends), map creation with 4-byte keys, and a close that runs the deferred
// frees of map and program records.
#pragma once

#include "bpf_fd_fixture.h"

#include <host_bpf_env.h>
#include <uapi/varnu/resource.h>
#include <varnu/bpf.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu {

struct BpfMapFdTest : BpfFdTest {
    rlimit saved_memlock{};

    void SetUp() override
    {
        BpfFdTest::SetUp();
        saved_memlock = current->signal->rlim[RLIMIT_MEMLOCK];
        current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = RLIM_INFINITY;
    }
    void TearDown() override
    {
        current->signal->rlim[RLIMIT_MEMLOCK] = saved_memlock;
        BpfFdTest::TearDown();
        host::host_bpf_settle();
    }

    static long bpf(int cmd, ::bpf_attr* a) { return bpf_syscall(cmd, a, sizeof(*a)); }
    static long create(u32 type, u32 value_size, u32 max_entries, long inner_fd = 0, u32 flags = 0)
    {
        ::bpf_attr a{};
        a.map_create.map_flags = flags;
        a.map_create.map_type = type;
        a.map_create.key_size = 4;
        a.map_create.value_size = value_size;
        a.map_create.max_entries = max_entries;
        a.map_create.inner_map_fd = u32(inner_fd);
        return bpf(BPF_CMD_MAP_CREATE, &a);
    }
    void close_fd(long fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        settle();
        host::host_bpf_settle();
    }
};

}  // namespace varnu
