// The notification front ends' fixture: a ramfs tree that is the task's root and working
// directory (a file "f", a second file "g", a directory "d" with a file "d/c"), the
// notification core and the front ends' caches set up once per binary, and helpers that send
// events the way the file-system core's hooks do. Every case gives back all it allocated.
#pragma once

#include "../ramfs/rooted_fixture.h"

#include <host_alloc.h>
#include <host_cgroup.h>
#include <host_hooks.h>
#include <host_uaccess.h>

#include <cstring>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/poll.h>
#include <uapi/varnu/stat.h>
#include <varnu/anon_inodes.h>
#include <varnu/dirops.h>
#include <varnu/errno.h>
#include <varnu/fanotify.h>
#include <varnu/fsnotify_core.h>
#include <varnu/idr.h>
#include <varnu/inotify.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_region.h>
#include <varnu/namei.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>

#include "../../../mm/memcontrol_internal.h"

namespace varnu::watch_test {

// Two memory cgroups under the controller's root for one case, and the current task moved between them; its groups are removed at the end.
struct memcg_pair {
    mem_cgroup* first = nullptr;
    mem_cgroup* second = nullptr;

    memcg_pair()
    {
        host::memcg_on_dfl = true;
        memory_cgrp_subsys.bind(&root_mem_cgroup->css);
        first = make();
        second = make();
    }
    ~memcg_pair()
    {
        host::cgroup_detach_task(current);
        for (mem_cgroup* m : {second, first})
            if (m)
                host::cgroup_rmdir(&m->css);
        workqueue_host_run_pending();
        host::memcg_on_dfl = false;
    }
    memcg_pair(const memcg_pair&) = delete;
    memcg_pair& operator=(const memcg_pair&) = delete;

    static mem_cgroup* make()
    {
        cgroup_subsys_state* css = host::cgroup_mkdir(&root_mem_cgroup->css);
        EXPECT_FALSE(IS_ERR_OR_NULL(css));
        return IS_ERR_OR_NULL(css) ? nullptr : mem_cgroup_from_css(css);
    }
    static void enter(mem_cgroup* m) { EXPECT_EQ(host::cgroup_attach_tasks({current}, &m->css), 0); }
    // fn() run as a user task of the current group: with an address space it owns.
    template <typename F>
    static auto as_user(F fn)
    {
        mm_struct mm{};
        mm.owner = current;
        mm_struct* saved = current->mm;
        current->mm = &mm;
        auto r = fn();
        current->mm = saved;
        return r;
    }
    static unsigned refs(mem_cgroup* m) { return refcount_read(&m->css.refcnt); }
};

struct notify_fixture : ramfs_test::rooted_fixture {
    static void SetUpTestSuite()
    {
        rooted_fixture::SetUpTestSuite();
        static const bool once = [] {
            // What the ramfs cases' own set-up makes, before the internal mount of the
            // anonymous files needs it.
            if (dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
                return false;
            radix_tree_cache_init();
            workqueue_host_setup();
            if (!inode_cachep)
                inode_cache_init();
            wait_bit_init();
            anon_inode_init();
            fsnotify_init();
            fill_id_reserve();
            // The memory controller's root, which lives as long as the program: made here,
            // so that no case's balance counts it.
            if (IS_ERR_OR_NULL(host::cgroup_root_css(&memory_cgrp_subsys)))
                return false;
            // A first pair of groups grows the id maps and caches every later group reuses:
            // made and removed here, so that the first case that makes groups balances too.
            { memcg_pair warm; }
            return inotify_start() == 0 && fanotify_start() == 0;
        }();
        ASSERT_TRUE(once);
    }

    // Numbering a watch preloads the id maps' node reserve, which stays filled afterwards:
    // filled before each balance is taken, so that only what a case leaks shows.
    static void fill_id_reserve()
    {
        idr_preload(GFP_KERNEL);
        idr_preload_end();
    }

    void SetUp() override
    {
        rooted_fixture::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(sys_mknod("f", S_IFREG | 0644, 0), 0);
        ASSERT_EQ(sys_mknod("g", S_IFREG | 0644, 0), 0);
        ASSERT_EQ(sys_mkdir("d", 0755), 0);
        ASSERT_EQ(sys_mknod("d/c", S_IFREG | 0644, 0), 0);
    }

    void TearDown() override
    {
        host::user_unmapped = nullptr;
        host::user_unmapped_len = 0;
        host::alloc_fail_after = -1;
        rooted_fixture::TearDown();
    }

    void close_fd(int fd)
    {
        ASSERT_EQ(sys_close(unsigned(fd)), 0);
        task_work_run_all();
        flush_delayed_fput();
    }

    static inode* inode_at(const char* name)
    {
        path p;
        EXPECT_EQ(kern_path(name, 0, &p), 0) << name;
        inode* in = p.dentry->d_inode;
        path_put(&p);
        return in;
    }

    // An event about the object itself, reached through its path (as reads, writes and
    // opens report).
    static int path_event(const char* name, u32 mask)
    {
        path p;
        EXPECT_EQ(kern_path(name, 0, &p), 0) << name;
        int ret = fsnotify(p.dentry->d_inode, mask, &p, NDATA_PATH, nullptr, 0);
        path_put(&p);
        return ret;
    }

    // An event that directory dir reports about its entry `entry` (creation, deletion,
    // moves, or a child's own event passed up to its watching parent).
    static int entry_event(const char* dir, const char* entry, u32 mask, u32 cookie = 0)
    {
        inode* d = inode_at(dir);
        hashed_name name = {u32(strlen(entry)), 0, entry};
        return fsnotify(d, mask, d, NDATA_INODE, &name, cookie);
    }

    static std::string fdinfo(int fd)
    {
        static char buf[2048];
        seq_file m = {};
        m.buf = buf;
        m.size = sizeof buf;
        fd_ref f = fd_ref_from_word(__fdget(unsigned(fd)));
        EXPECT_NE(f.file, nullptr);
        if (!f.file)
            return "";
        f.file->f_op->show_fdinfo(&m, f.file);
        fdput(f);
        return std::string(buf, m.count);
    }

    static u16 poll_events(int fd)
    {
        varnu_pollfd p = {fd, short(0xffff), 0};
        EXPECT_GE(sys_poll(&p, 1, 0), 0);
        return u16(p.revents);
    }

    static int readable_bytes(int fd)
    {
        int n = -1;
        EXPECT_EQ(sys_ioctl(unsigned(fd), 0x4004667f, reinterpret_cast<unsigned long>(&n)), 0);
        return n;
    }
};

}  // namespace varnu::watch_test
