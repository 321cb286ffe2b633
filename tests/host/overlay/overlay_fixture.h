// An overlay over tmpfs directories, used through the system calls as a process would: a
// tmpfs instance is the root of a mount namespace of the case's own and the task's root and
// working directory; the layers are directories in it and the overlay is mounted on /m with
// the mount call. Every page and object a case made must be gone after its unmounts.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_mm_fixture.h>
#include <host_pages.h>

#include <algorithm>
#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mm.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/nsproxy.h>
#include <varnu/pagemap.h>
#include <varnu/pipe.h>
#include <varnu/radix-tree.h>
#include <varnu/ratelimit.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/shmem_fs.h>
#include <varnu/stat.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/task_fs_info.h>
#include <varnu/task_work.h>
#include <varnu/user_namespace.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>
#include <varnu/writeback.h>
#include <varnu/xattr.h>

#include "../../../fs/mount.h"
#include "../../../fs/super_internal.h"
#include "../../../fs/overlayfs/overlayfs.h"

namespace varnu::overlay_test {

// SetUp swaps the current task's files table, mount namespace and fs info for private ones, and
// TearDown puts the saved ones back. The allocation and page counts taken early in SetUp are
// compared at the end of TearDown, so whatever a case opens or mounts has to be released in
// between.
struct overlay_fixture : ::testing::Test {
    mount_public* base = nullptr;
    mount_namespace* ns = nullptr;
    mount_namespace* saved_ns = nullptr;
    // current->fs points at this member while a case runs, so the saved pointer must be back in
    // place before the fixture is destroyed.
    task_fs_info fs;
    task_fs_info* saved_fs = nullptr;
    files_table* saved_files = nullptr;
    long allocs_at_start = 0;
    long pages_at_start = 0;
    hlist_head inode_buckets[64];
    // Mount points in the order they were mounted. mount_overlay adds its own; a case that calls
    // sys_mount directly has to push the path itself, or TearDown will not unmount it.
    std::vector<std::string> mounted;
    std::string log;
    host::console_capture* capture = nullptr;
    ratelimit_state saved_ratelimit = {};

    static void SetUpTestSuite()
    {
        // The static initializer runs this once per process. The bucket arrays are static too,
        // because the global table pointers outlive a single case. A table that already exists is
        // kept; 64 buckets go with shift 6 and mask 63.
        static bool once = [] {
            static hlist_head mount_buckets[64];
            static hlist_head mountpoint_buckets[64];
            if (!mount_hash_table) {
                mount_hash_table = mount_buckets;
                mount_hash_shift = 6;
                mount_hash_mask = 63;
            }
            if (!mountpoint_hash_table) {
                mountpoint_hash_table = mountpoint_buckets;
                mountpoint_hash_shift = 6;
                mountpoint_hash_mask = 63;
            }
            files_init();
            files_table_cache_init();
            fcntl_cache_init();
            return true;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        host::mm_boot();
        ASSERT_EQ(dcache_init(8), 0);
        ASSERT_EQ(namei_init(), 0);
        ASSERT_EQ(mnt_init_cache(), 0);
        ASSERT_EQ(fs_info_init(), 0);
        radix_tree_cache_init();
        workqueue_host_setup();
        if (!inode_cachep)
            inode_cache_init();
        wait_bit_init();
        // The inode hash belongs to the fixture, so each case begins with empty buckets and
        // TearDown can tell which inodes this case left hashed.
        for (hlist_head& b : inode_buckets)
            hlist_init(&b);
        inode_hashtable = inode_buckets;
        inode_hash_shift = 6;
        inode_hash_mask = 63;
        // Registration is done once and its result is kept: if one step fails, the later ones are
        // skipped and the assertion below fails in every following case as well.
        static bool registered = [] {
            cred_cache_init();
            return shmem_init() == 0 && init_pipe_fs() == 0 && ovl_module_init() == 0;
        }();
        ASSERT_TRUE(registered);
        // Work deferred by the setup above or by an earlier case must finish before the counts are
        // read, or frees that come later would shift the baseline.
        settle();
        allocs_at_start = host::alloc_live;
        pages_at_start = host::pages_live();
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        char opts[] = "size=16m";
        base = vfs_kern_mount(&shmem_fs_type, 0, "tmpfs", opts);
        ASSERT_FALSE(IS_ERR(base)) << PTR_ERR(base);
        ns = alloc_mount_namespace(&init_user_ns, mount_ns_anon::no);
        ASSERT_FALSE(IS_ERR(ns));
        // The tmpfs mount is made the root of the namespace by hand: each points to the other, the
        // mount is counted, and it is linked into the namespace's list. TearDown has no separate
        // put for base; it goes with the namespace.
        mount* r = real_mount(base);
        r->mnt_ns = ns;
        ns->root = r;
        ns->mounts++;
        list_push_back(&r->mnt_list, &ns->list);
        saved_ns = current->nsproxy->mnt_ns;
        current->nsproxy->mnt_ns = ns;
        fs.users = 1;
        fs.seq = 0;
        fs.umask = 022;
        fs.in_exec = 0;
        fs.root = {base, base->mnt_root};
        fs.pwd = fs.root;
        // Copying a path takes no reference, so root and pwd each take one here, matched by the
        // two path_put calls in TearDown.
        path_get(&fs.root);
        path_get(&fs.pwd);
        saved_fs = current->fs;
        current->fs = &fs;
        capture = new host::console_capture(&log);
        // Each case sees its own rate-limited warnings, whatever ran before it.
        saved_ratelimit = printk_ratelimit_state;
        printk_ratelimit_state.interval = 0;
    }

    static void settle()
    {
        // The steps feed each other: an RCU callback may queue work, and a released file may start
        // another grace period. One pass could leave such follow-up work behind, so the sequence
        // is repeated.
        for (int i = 0; i < 3; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
            task_work_run_all();
            flush_delayed_fput();
        }
    }

    void TearDown() override
    {
        delete capture;
        capture = nullptr;
        printk_ratelimit_state = saved_ratelimit;
        // Descriptors a case left open go first, along with their deferred release, since an open
        // file keeps its mount busy and the unmounts below would fail.
        files_table* mine = current->files;
        current->files = saved_files;
        if (mine)
            put_files_table(mine);
        task_work_run_all();
        flush_delayed_fput();
        // Last mounted, first unmounted: an overlay used as a layer of another, or a tmpfs holding
        // a layer, is still held until the mount above it is gone.
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it)
            EXPECT_EQ(sys_umount(it->c_str()), 0) << *it;
        mounted.clear();
        // A stacked overlay lets go of the mounts below it one deferred round at a time.
        for (int i = 0; i < 4; i++) {
            settle();
            flush_deferred_mount_cleanups();
        }
        // Only now may the task's own fs info return, because the unmounts above look up their
        // paths from the root set in SetUp.
        current->fs = saved_fs;
        path_put(&fs.root);
        path_put(&fs.pwd);
        current->nsproxy->mnt_ns = saved_ns;
        if (ns)
            put_mount_namespace(ns);
        settle();
        flush_deferred_mount_cleanups();
        settle();
        for (hlist_head& b : inode_buckets)
            EXPECT_TRUE(hlist_is_empty(&b)) << "an inode stayed hashed";
        // The buckets are part of the fixture and disappear with it, so the global pointer must
        // not keep pointing at them.
        inode_hashtable = nullptr;
        // Pages waiting in the LRU batches still hold a reference and would be counted as left
        // behind.
        lru_add_drain();
        EXPECT_EQ(host::alloc_live, allocs_at_start) << "the unmount left memory behind";
        EXPECT_EQ(host::pages_live(), pages_at_start) << "the unmount left pages behind";
    }

    // ---- calls by name ----

    static void mkdirs(std::initializer_list<const char*> paths)
    {
        // A failed assertion leaves only this helper, not the calling case. Parents must be listed
        // before their children, as with "/u" and then "/u/inner".
        for (const char* p : paths)
            ASSERT_EQ(sys_mkdir(p, 0755), 0) << p;
    }

    // Returns 0 or the negative errno of the open or the write, so a case can expect -EROFS from a
    // read-only mount. The default flags replace the old contents.
    static long put(const char* p, const std::string& text, int flags = O_WRONLY | O_CREAT | O_TRUNC)
    {
        long fd = sys_open(p, flags, 0644);
        if (fd < 0)
            return fd;
        long n = sys_write(unsigned(fd), text.data(), text.size());
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
        // The release that the return to user space runs.
        task_work_run_all();
        flush_delayed_fput();
        return n < 0 ? n : 0;
    }

    // The file's text, or "E<errno>".
    static std::string get(const char* p)
    {
        long fd = sys_open(p, O_RDONLY, 0);
        if (fd < 0)
            return "E" + std::to_string(-fd);
        std::string out;
        char buf[512];
        long n;
        // The loop stops at 0 for the end of the file or at a negative error; in the error case
        // the text read so far is dropped for the "E" form.
        while ((n = sys_read(unsigned(fd), buf, sizeof(buf))) > 0)
            out.append(buf, size_t(n));
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
        if (n < 0)
            return "E" + std::to_string(-n);
        return out;
    }

    // The names of a directory, sorted, "." and ".." left out; or {"E<errno>"}.
    static std::vector<std::string> ls(const char* p)
    {
        // A missing path gives {"E2"}, while an empty directory gives an empty list, so the two
        // can be told apart.
        long fd = sys_open(p, O_RDONLY | O_DIRECTORY, 0);
        if (fd < 0)
            return {"E" + std::to_string(-fd)};
        std::vector<std::string> names;
        alignas(8) char buf[2048];
        long n;
        while ((n = sys_getdents64(unsigned(fd), buf, sizeof(buf))) > 0) {
            for (long off = 0; off < n;) {
                // d_ino (8), d_off (8), d_reclen (2), d_type (1), name.
                u16 reclen;
                memcpy(&reclen, buf + off + 16, 2);
                // The name starts at 8 + 8 + 2 + 1 = 19 and ends with a zero byte. Records are
                // padded, so the step to the next one uses d_reclen and not the name's length.
                std::string name(buf + off + 19);
                if (name != "." && name != "..")
                    names.push_back(name);
                off += reclen;
            }
        }
        EXPECT_EQ(n, 0);
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Name to d_ino of a directory's entries, "." and ".." included.
    static std::vector<std::pair<std::string, u64>> entries(const char* p)
    {
        // Entries stay in the order the directory returns them. Unlike ls, a failed open is
        // reported as a test failure and yields an empty list.
        std::vector<std::pair<std::string, u64>> out;
        long fd = sys_open(p, O_RDONLY | O_DIRECTORY, 0);
        EXPECT_GE(fd, 0) << p;
        if (fd < 0)
            return out;
        alignas(8) char buf[2048];
        long n;
        while ((n = sys_getdents64(unsigned(fd), buf, sizeof(buf))) > 0) {
            for (long off = 0; off < n;) {
                u64 ino;
                u16 reclen;
                memcpy(&ino, buf + off, 8);
                memcpy(&reclen, buf + off + 16, 2);
                out.emplace_back(std::string(buf + off + 19), ino);
                off += reclen;
            }
        }
        EXPECT_EQ(sys_close(unsigned(fd)), 0);
        return out;
    }

    // The number of the path itself, as lstat does not follow a final symlink. On failure the
    // zeroed record makes the result 0, next to the failed expectation.
    static u64 ino_of(const char* p)
    {
        stat64_record st = {};
        EXPECT_EQ(sys_lstat64(p, &st), 0) << p;
        return st.ino;
    }

    // Any lstat error counts as absent, and a dangling symlink counts as present.
    static bool exists(const char* p)
    {
        stat64_record st;
        return sys_lstat64(p, &st) == 0;
    }

    // The whole mode, with the file type bits as well as the permissions.
    static u32 mode_of(const char* p)
    {
        stat64_record st = {};
        EXPECT_EQ(sys_lstat64(p, &st), 0) << p;
        return st.mode;
    }

    // Whether the path is a whiteout (a character device 0:0).
    static bool is_whiteout(const char* p)
    {
        // A missing path is simply not a whiteout. The overlay hides whiteouts, so the path to ask
        // about is the one in the layer, such as under /u, not under /m.
        stat64_record st = {};
        if (sys_lstat64(p, &st) != 0)
            return false;
        return S_ISCHR(st.mode) && st.rdev == 0;
    }

    // The value as raw bytes, or "E<errno>". A value longer than the 256-byte buffer comes back as
    // an error, not cut short.
    static std::string xattr(const char* p, const char* name)
    {
        char buf[256];
        long n = sys_lgetxattr(p, name, buf, sizeof(buf));
        if (n < 0)
            return "E" + std::to_string(-n);
        return std::string(buf, size_t(n));
    }

    long mount_overlay(const char* opts, const char* where = "/m")
    {
        // The mount call copies a whole page of options.
        std::vector<char> data(4096, 0);
        // The options must stay shorter than the page so that a zero byte ends them. The longest
        // in the options tests, 501 lower layers, takes 11 + 500 * 4 + 23 = 2034 bytes.
        memcpy(data.data(), opts, strlen(opts));
        // The mount's result is returned unchanged, and only a success is recorded, so refused
        // mounts leave nothing for TearDown to undo.
        long ret = sys_mount("overlay", where, "overlay", 0, data.data());
        if (ret == 0)
            mounted.push_back(where);
        return ret;
    }

    long umount(const char* where = "/m")
    {
        // Closed files let go of the mount in their deferred release.
        task_work_run_all();
        flush_delayed_fput();
        // On success the path leaves the list so that TearDown does not unmount it a second time;
        // after a failure it stays there for TearDown to try again.
        long ret = sys_umount(where);
        if (ret == 0)
            mounted.erase(std::find(mounted.begin(), mounted.end(), std::string(where)));
        // The instance goes in the deferred work of its last mount reference.
        settle();
        flush_deferred_mount_cleanups();
        settle();
        return ret;
    }

    // The usual layers: /l (lower), /u (upper), /w (work) and the mount point /m.
    void layers()
    {
        // SetUp does not call this; a case that wants the standard options makes these directories
        // first, or its own set that includes them.
        mkdirs({"/l", "/u", "/w", "/m"});
    }
    static constexpr const char* standard = "lowerdir=/l,upperdir=/u,workdir=/w";
};

}  // namespace varnu::overlay_test
