// The fixture of the cases that go through the bpf system call with descriptors: the pipe
// fixture's task with a descriptor table of its own and its leak checks, the per-CPU
// allocator and workqueues of program records, the vmalloc area, anonymous inodes, and the
// id allocator's node reserve filled once (kept for the process: not a leak of a case).
// settle also purges freed vmalloc areas; close_fd runs the deferred closes; map_create and elem make a map and an element command;
// info makes the information command; fdinfo reads a descriptor's fdinfo text.
#pragma once

#include "../pipe/pipe_fixture.h"

#include <string>

#include <varnu/anon_inodes.h>
#include <varnu/bpf.h>
#include <varnu/idr.h>
#include <varnu/seq_file.h>
#include <varnu/vmalloc.h>

#include <host_bpf_env.h>
#include <host_vmalloc.h>

namespace varnu {

inline u64 uptr(const void* p) { return u64(uintptr_t(p)); }

struct BpfFdTest : pipetest::PipeTest {
    static void SetUpTestSuite()
    {
        PipeTest::SetUpTestSuite();
        host::host_bpf_env_once();
        (void)host::vmalloc_boot_once();  // the verifier's instruction records
        // One area held for the binary's life keeps the area records' slab in place, so that
        // the counts see the cases' allocations, not that slab's pages coming and going.
        static void* held = vzalloc(4096);
        (void)held;
        vfree(vzalloc(4096));
        vm_unmap_aliases();
        anon_inode_init();
        idr_preload(GFP_KERNEL);
        idr_preload_end();
    }
    // Freed areas are released lazily: purged before the allocations are counted.
    static void settle()
    {
        PipeTest::settle();
        vm_unmap_aliases();
    }
    void TearDown() override
    {
        vm_unmap_aliases();
        PipeTest::TearDown();
    }
    // The information command (15) into `out`, `len` bytes; *len_out gets the length written.
    template <typename Record>
    static long info(long fd, Record* out, u32 len, u32* len_out = nullptr)
    {
        ::bpf_attr a{};
        a.info.bpf_fd = u32(fd);
        a.info.info_len = len;
        a.info.info = uptr(out);
        long r = bpf_syscall(BPF_CMD_OBJ_INFO_BY_FD, &a, sizeof(a));
        if (len_out)
            *len_out = a.info.info_len;
        return r;
    }
    // A map made by the create command: its descriptor, or the error.
    static long map_create(u32 type, u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0)
    {
        ::bpf_attr a{};
        a.map_create.map_type = type;
        a.map_create.key_size = key_size;
        a.map_create.value_size = value_size;
        a.map_create.max_entries = max_entries;
        a.map_create.map_flags = flags;
        return bpf_syscall(BPF_CMD_MAP_CREATE, &a, sizeof(a));
    }
    // One element command (lookup, update, delete, next key, lookup-and-delete) on map `fd`.
    static long elem(int cmd, long fd, const void* key, const void* value, u64 flags = 0)
    {
        ::bpf_attr a{};
        a.elem.map_fd = u32(fd);
        a.elem.key = uptr(key);
        a.elem.value = uptr(value);
        a.elem.flags = flags;
        return bpf_syscall(cmd, &a, sizeof(a));
    }
    // A descriptor of a file that is neither a map nor a socket: the read end of a pipe.
    int pipe_descriptor()
    {
        make();
        int fd = get_unused_fd_flags(0);
        if (fd >= 0)
            fd_install(unsigned(fd), get_file(files[0]));
        return fd;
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
