// A mounted proc instance for the entry and inode tests: proc's start-up runs once per
// program (the entry tree is global, as at boot), and each case works in a directory of its
// own under the root, removed again at the end, with helpers that look names up, open,
// read and list them as the system calls do. Every case must give back what it allocated,
// and the pid namespace's mount options are restored.
#pragma once

// Before gtest, whose C headers define PATH_MAX as a macro.
#include <varnu/fs.h>

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>

#include <algorithm>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/libfs.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/proc_fs.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../fs/mount.h"
#include "../../../fs/proc/internal.h"

namespace varnu::procfs_test {

// The one-time start-up of everything proc needs, the record-file cache included: a program
// that links this fixture and other record-file tests calls this instead of seq_file_init,
// so that the cache is made once.
inline bool start_once()
{
    static bool ready = [] {
        EXPECT_EQ(dcache_init(8), 0);
        EXPECT_EQ(namei_init(), 0);
        EXPECT_EQ(mnt_init_cache(), 0);
        EXPECT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        workqueue_host_setup();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        files_init();
        seq_file_init();
        pid_boot_init();
        proc_tree_init();
        return true;
    }();
    return ready;
}

struct procfs_fixture : ::testing::Test {
    vfsmount* mnt = nullptr;
    proc_dir_entry* dir = nullptr;  // the case's own directory, "t" under the root
    std::vector<filp*> open_files;
    long allocs_at_start = 0;
    std::string log;

    static void SetUpTestSuite() { ASSERT_TRUE(start_once()); }

    void SetUp() override
    {
        settle();
        allocs_at_start = host::alloc_live;
        mnt = kern_mount(&proc_filesystem_type);
        ASSERT_FALSE(IS_ERR(mnt));
        dir = proc_mkdir("t", nullptr);
        ASSERT_NE(dir, nullptr);
    }

    void TearDown() override
    {
        for (filp* f : open_files)
            fput(f);
        open_files.clear();
        settle();
        if (proc_lookup_entry("t"))
            EXPECT_EQ(remove_proc_subtree("t", nullptr), 0);
        kern_unmount(mnt);
        init_pid_ns.hidepid = 0;
        init_pid_ns.proc_gid = GLOBAL_ROOT_GID;
        settle();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "the case left memory behind";
    }

    static void settle()
    {
        for (int i = 0; i < 3; i++) {
            task_work_run_all();
            flush_delayed_fput();
            flush_deferred_mount_cleanups();
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    // The entry at `path` from the root, or null.
    static proc_dir_entry* proc_lookup_entry(const char* path)
    {
        proc_dir_entry* parent = nullptr;
        const char* last;
        if (proc_resolve_parent(path, &parent, &last))
            return nullptr;
        spin_lock_guard g(&proc_tree_lock);
        return proc_child_find(parent, last, unsigned(strlen(last)));
    }

    // The dentry of `path` below the mount's root, walked one name at a time: an error pointer
    // or a referenced dentry (negative when the last name is absent).
    dentry* walk(const std::string& path)
    {
        dentry* d = dget(mnt->mnt_root);
        size_t at = 0;
        while (at < path.size()) {
            size_t slash = path.find('/', at);
            std::string name = path.substr(at, slash == std::string::npos ? std::string::npos
                                                                          : slash - at);
            at = slash == std::string::npos ? path.size() : slash + 1;
            inode_lock(d->d_inode);
            dentry* next = lookup_one_len(name.c_str(), d, int(name.size()));
            inode_unlock(d->d_inode);
            dput(d);
            if (IS_ERR(next))
                return next;
            d = next;
            if (d_is_negative(d) && at < path.size()) {
                dput(d);
                return ERR_PTR<dentry>(-ENOENT);
            }
        }
        return d;
    }

    // The inode of `path`, or null; the dentry's reference is dropped (the mount keeps the
    // dentry cached while the case runs).
    inode* node(const std::string& path)
    {
        dentry* d = walk(path);
        if (IS_ERR(d))
            return nullptr;
        inode* in = d->d_inode;
        dput(d);
        return in;
    }

    filp* open(const std::string& path, int flags = O_RDONLY)
    {
        dentry* d = walk(path);
        if (IS_ERR(d))
            return ERR_PTR<filp>(PTR_ERR(d));
        if (d_is_negative(d)) {
            dput(d);
            return ERR_PTR<filp>(-ENOENT);
        }
        struct path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        if (!IS_ERR(f))
            open_files.push_back(f);
        return f;
    }

    void close(filp* f)
    {
        std::erase(open_files, f);
        fput(f);
        settle();
    }

    // The whole text of an open file read in pieces of `chunk` bytes from its position.
    static std::string read_all(filp* f, size_t chunk = 4096)
    {
        std::string text;
        std::vector<char> buf(chunk);
        for (;;) {
            ssize_t n = kernel_read(f, buf.data(), chunk, &f->f_pos);
            if (n <= 0)
                break;
            text.append(buf.data(), size_t(n));
        }
        return text;
    }

    // The names a directory lists, in order, read in calls of at most `per_call` names.
    struct lister : dir_context {
        std::vector<std::string> names;
        std::vector<u32> types;
        unsigned room = 0;
    };
    static int take(dir_context* ctx, const char* name, int len, s64 off, u64 ino, unsigned type)
    {
        auto* l = static_cast<lister*>(ctx);
        if (l->room == 0)
            return -EINVAL;  // the caller's buffer is full
        l->room--;
        l->names.emplace_back(name, size_t(len));
        l->types.push_back(type);
        return 0;
    }
    std::vector<std::string> list(const std::string& path, unsigned per_call = 1000)
    {
        filp* f = open(path, O_RDONLY | O_DIRECTORY);
        EXPECT_FALSE(IS_ERR(f)) << path;
        if (IS_ERR(f))
            return {};
        lister l;
        l.actor = take;
        l.pos = 0;
        for (int calls = 0; calls < 100; calls++) {
            l.room = per_call;
            size_t before = l.names.size();
            l.pos = f->f_pos;
            EXPECT_GE(iterate_dir(f, &l), 0);
            f->f_pos = l.pos;
            if (l.names.size() == before)
                break;
        }
        close(f);
        return l.names;
    }
};

}  // namespace varnu::procfs_test
