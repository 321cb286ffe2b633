// The control-group core as the booted system runs it: started once per process (its state is
// the system's), cgroup2 mounted per case, groups made through the directory operations,
// control files opened and written through the mount, and hand-made tasks forked into the
// writer's group. Every case removes its groups and lets its tasks go, so that the next one
// starts from the root alone.
#pragma once

#include <gtest/gtest.h>

#include <host_hooks.h>
#include <host_sched.h>

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kernfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../kernel/cgroup/cgroup-internal.h"

namespace varnu::cgroup_test {

// A task record made by hand: its own process, alive, with a reference the case keeps.
struct fake_task {
    task_struct t{};
    signal_record sig{};
    sighand_record sighand{};

    explicit fake_task(int pid)
    {
        t.pid = pid;
        t.tgid = pid;
        t.group_leader = &t;
        list_init(&t.thread_group);
        t.exit_signal = 17;
        refcount_set(&t.usage, 1000);
        atomic_set(&sig.live, 1);
        t.signal = &sig;
        t.sighand = &sighand;
        cgroup_fork(&t);
    }
    fake_task(const fake_task&) = delete;
};

struct cgroup_fixture : ::testing::Test {
    mount_public* mnt = nullptr;
    std::vector<filp*> open_files;
    std::vector<cgroup*> made;          // removed in reverse order at the end
    std::vector<fake_task*> tasks;
    static inline hlist_head inode_buckets[16];
    static inline mount_public* the_mount;

    // The system state, and one cgroup2 mount that every case uses.
    static void SetUpTestSuite()
    {
        static bool once = [] {
            files_init();
            seq_file_init();
            kernfs_init();
            workqueue_host_setup();
            if (dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
                return false;
            radix_tree_cache_init();
            if (!inode_cachep)
                inode_cache_init();
            wait_bit_init();
            for (hlist_head& b : inode_buckets)
                hlist_init(&b);
            inode_hashtable = inode_buckets;
            inode_hash_shift = 4;
            inode_hash_mask = 15;
            // The cpu controller's groups are the scheduler's task groups.
            sched_setup_boot();
            cgroup_boot_early();
            cgroup_boot_init();
            fs_type* type = get_fs_type("cgroup2");
            if (!type)
                return false;
            the_mount = kern_mount(type);
            return !IS_ERR(the_mount);
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        mnt = the_mount;
        ASSERT_EQ(root()->nr_descendants, 0) << "an earlier case left groups behind";
    }

    void TearDown() override
    {
        for (filp* f : open_files)
            fput(f);
        open_files.clear();
        settle();
        for (fake_task* ft : tasks) {
            exit_task(ft);
            cgroup_free(&ft->t);
            delete ft;
        }
        tasks.clear();
        if (current->cgroups && dfl_cgroup_of(current) != root())
            EXPECT_EQ(attach(root(), current), 0);
        settle();
        while (!made.empty())
            EXPECT_EQ(rmdir(made.back()), 0);
        settle();
        // Masks the case left on the root.
        if (root()->subtree_control)
            EXPECT_EQ(write_file(root(), "cgroup.subtree_control", "-pids -io -rdma -memory"), 0);
        settle();
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            task_work_run_all();
            flush_delayed_fput();
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    static cgroup* root() { return &cgrp_dfl_root.cgrp; }

    // A group below `parent`; none with the error in `err`.
    cgroup* mkdir(cgroup* parent, const char* name, int* err = nullptr)
    {
        EXPECT_NE(kernfs_enter_active(parent->kn), nullptr);
        int ret = cgroup_mkdir(parent->kn, name, 0755);
        kernfs_leave_active(parent->kn);
        if (err)
            *err = ret;
        if (ret)
            return nullptr;
        kernfs_node* kn = kernfs_find_and_get(parent->kn, name);
        EXPECT_NE(kn, nullptr);
        auto* cgrp = static_cast<cgroup*>(kn->priv);
        kernfs_put(kn);
        made.push_back(cgrp);
        return cgrp;
    }

    int rmdir(cgroup* cgrp)
    {
        kernfs_get(cgrp->kn);
        kernfs_node* kn = cgrp->kn;
        // The directory operation runs inside an active reference, as the VFS gives it.
        EXPECT_NE(kernfs_enter_active(kn), nullptr);
        int ret = cgroup_rmdir(kn);
        kernfs_leave_active(kn);
        kernfs_put(kn);
        if (!ret)
            std::erase(made, cgrp);
        return ret;
    }

    filp* open_file(cgroup* cgrp, const char* name, int flags)
    {
        kernfs_node* kn = kernfs_find_and_get(cgrp->kn, name);
        if (!kn)
            return ERR_PTR<filp>(-ENOENT);
        dentry* d = kernfs_dentry_of_node(kn, mnt->mnt_sb);
        kernfs_put(kn);
        if (IS_ERR(d))
            return ERR_PTR<filp>(PTR_ERR(d));
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        if (!IS_ERR(f))
            open_files.push_back(f);
        return f;
    }

    bool has_file(cgroup* cgrp, const char* name)
    {
        kernfs_node* kn = kernfs_find_and_get(cgrp->kn, name);
        if (kn)
            kernfs_put(kn);
        return kn != nullptr;
    }

    // 0 or the write's error.
    int write_file(cgroup* cgrp, const char* name, const std::string& text)
    {
        filp* f = open_file(cgrp, name, O_WRONLY);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        s64 pos = 0;
        ssize_t n = f->f_op->write(f, text.data(), text.size(), &pos);
        // The destroy worker runs here, so that no state is left dying for the next write
        // to wait on.
        workqueue_host_run_pending();
        if (n < 0)
            return int(n);
        EXPECT_EQ(size_t(n), text.size());
        return 0;
    }

    std::string read_file(cgroup* cgrp, const char* name)
    {
        filp* f = open_file(cgrp, name, O_RDONLY);
        if (IS_ERR(f))
            return "<open error " + std::to_string(PTR_ERR(f)) + ">";
        std::string out;
        char buf[256];
        s64 pos = 0;
        for (;;) {
            ssize_t n = f->f_op->read(f, buf, sizeof(buf), &pos);
            if (n < 0)
                return out + "<error " + std::to_string(n) + ">";
            if (n == 0)
                return out;
            out.append(buf, size_t(n));
        }
    }

    // A task forked by the current task (so into its group).
    fake_task* fork_task(int pid, int* err = nullptr)
    {
        auto* ft = new fake_task(pid);
        int ret = cgroup_can_fork(&ft->t);
        if (err)
            *err = ret;
        if (ret) {
            delete ft;
            return nullptr;
        }
        cgroup_post_fork(&ft->t);
        tasks.push_back(ft);
        return ft;
    }

    // Exit and reaping; the record (and its set) goes at the end of the case.
    static void exit_task(fake_task* ft)
    {
        if (ft->t.exit_state)
            return;
        ft->t.flags |= PF_EXITING;
        atomic_set(&ft->sig.live, 0);
        cgroup_exit(&ft->t);
        ft->t.exit_state = 16;
        cgroup_release(&ft->t);
    }

    // Moves one task (or its whole group) as a write to cgroup.procs would, without the
    // permission check.
    static int attach(cgroup* dst, task_struct* t, bool threadgroup = false)
    {
        down_write(&cgroup_threadgroup_rwsem);
        mutex_lock(&cgroup_mutex);
        int ret = cgroup_attach_task(dst, t, threadgroup);
        mutex_unlock(&cgroup_mutex);
        up_write(&cgroup_threadgroup_rwsem);
        return ret;
    }

    static cgroup* dfl_cgroup_of(task_struct* t) { return t->cgroups->dfl_cgrp; }
};

}  // namespace varnu::cgroup_test
