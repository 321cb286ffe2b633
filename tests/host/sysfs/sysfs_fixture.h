// sysfs over a kernel-internal mount: objects of a test type whose attributes count their
// show and store calls, files opened and read as a reader would, and a check that every case
// gives back its nodes.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_sysfs.h>

#include <string>
#include <vector>

#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/kernfs.h>
#include <varnu/kobject.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/sysfs.h>
#include <varnu/task_work.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../../fs/kernfs/kernfs_internal.h"
#include "../../../fs/mount.h"
#include "../../../fs/sysfs/sysfs.h"

namespace varnu::sysfs_test {

// What the test type's show and store saw.
struct calls {
    int shows = 0;
    int stores = 0;
    std::string stored;
    ssize_t show_result = -1;  // -1: the text "<name>\n"; otherwise returned as it is
    bool store_removes_file = false;  // the store takes its own file away
    int own_removals = 0;             // how often that removal reported success
    bool store_removes_object = false;  // the store takes its object's directory away
};

struct test_object {
    kobject kobj{};
    calls seen;
};

inline test_object* object_of(kobject* k) { return container_of(k, &test_object::kobj); }

inline ssize_t test_show(kobject* k, sysfs_attr* attr, char* buf)
{
    calls& c = object_of(k)->seen;
    c.shows++;
    if (c.show_result >= 0) {
        memset(buf, 'x', size_t(c.show_result));
        return c.show_result;
    }
    return sysfs_emit(buf, "%s\n", attr->name);
}

inline ssize_t test_store(kobject* k, sysfs_attr* attr, const char* buf, size_t count)
{
    calls& c = object_of(k)->seen;
    c.stores++;
    c.stored.assign(buf, count);
    if (c.store_removes_file && sysfs_remove_own_file(k, attr))
        c.own_removals++;
    if (c.store_removes_object) {
        // Removal waits for every active user: this store gives its own reference up first.
        kernfs_node* kn = sysfs_break_active_protection(k, attr);
        kobject_del(k);
        if (kn)
            sysfs_unbreak_active_protection(kn);
    }
    return ssize_t(count);
}

inline void test_release(kobject*) {}

inline const sysfs_ops rw_ops = {test_show, test_store};
inline const sysfs_ops ro_ops = {test_show, nullptr};
inline const ktype rw_type = {.release = test_release, .sysfs_ops = &rw_ops};
inline const ktype ro_type = {.release = test_release, .sysfs_ops = &ro_ops};
inline const ktype bare_type = {.release = test_release};

struct sysfs_fixture : ::testing::Test {
    vfsmount* mnt = nullptr;
    std::vector<filp*> open_files;
    std::vector<test_object*> objects;
    long nodes_at_start = 0;

    static void SetUpTestSuite()
    {
        static bool once = [] {
            EXPECT_EQ(dcache_init(8), 0);
            EXPECT_EQ(namei_init(), 0);
            EXPECT_EQ(mnt_init_cache(), 0);
            EXPECT_EQ(fs_info_init(), 0);
            radix_tree_cache_init();
            workqueue_host_setup();
            if (!inode_cachep)
                inode_cache_init();
            wait_bit_init();
            static hlist_head inode_buckets[16];
            for (hlist_head& b : inode_buckets)
                hlist_init(&b);
            inode_hashtable = inode_buckets;
            inode_hash_shift = 4;
            inode_hash_mask = 15;
            files_init();
            seq_file_init();
            host_sysfs_setup();
            return true;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        nodes_at_start = host::cache_objects_live(kernfs_node_cache);
        mnt = kern_mount(&sysfs_fs_type);
        ASSERT_FALSE(IS_ERR(mnt)) << PTR_ERR(mnt);
    }

    void TearDown() override
    {
        for (filp* f : open_files)
            fput(f);
        open_files.clear();
        settle();
        for (auto it = objects.rbegin(); it != objects.rend(); ++it) {
            kobject_put(&(*it)->kobj);
            delete *it;
        }
        objects.clear();
        kern_unmount(mnt);
        settle();
        EXPECT_EQ(host::cache_objects_live(kernfs_node_cache), nodes_at_start) << "nodes left behind";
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

    // A new object in sysfs (under parent, or the top), dropped at the end of the case.
    test_object* object(const char* name, const ktype* type = &rw_type, test_object* parent = nullptr)
    {
        auto* o = new test_object;
        int err = kobject_init_and_add(&o->kobj, type, parent ? &parent->kobj : nullptr, "%s", name);
        EXPECT_EQ(err, 0) << name;
        objects.push_back(o);
        return o;
    }

    filp* open(kernfs_node* kn, int flags)
    {
        dentry* d = kernfs_dentry_of_node(kn, mnt->mnt_sb);
        if (IS_ERR(d))
            return ERR_PTR<filp>(PTR_ERR(d));
        path p = {mnt, d};
        filp* f = dentry_open(&p, flags, current_cred());
        dput(d);
        if (!IS_ERR(f))
            open_files.push_back(f);
        return f;
    }

    static kernfs_node* child(test_object* o, const char* path) { return sysfs_lookup(o->kobj.sd, path); }

    // The text read from `from` in pieces of `piece` bytes, or "error N".
    static std::string read(filp* f, size_t piece = 4096, s64 from = 0)
    {
        std::string out;
        std::vector<char> buf(piece);
        s64 pos = from;
        for (;;) {
            ssize_t n = kernel_read(f, buf.data(), piece, &pos);
            if (n < 0)
                return "error " + std::to_string(n);
            if (n == 0)
                return out;
            out.append(buf.data(), size_t(n));
        }
    }

    static ssize_t write(filp* f, const std::string& text, s64 at = 0)
    {
        s64 pos = at;
        return kernel_write(f, text.data(), text.size(), &pos);
    }

    std::string read_file(kernfs_node* kn)
    {
        filp* f = open(kn, O_RDONLY);
        return IS_ERR(f) ? "open error " + std::to_string(PTR_ERR(f)) : read(f);
    }
};

}  // namespace varnu::sysfs_test
