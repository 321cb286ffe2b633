// /sys/kernel/slab with memory-cgroup children over the real object allocator and the real
// sysfs tree: a write to a root cache's attribute reaches its children, a child made later
// takes what was written to its root, and a child's directory sits in its root's "cgroup"
// directory with "slub_memcg_sysfs" and nowhere without it.
//
// The page allocator, the object allocator, the controller's root and sysfs (with the slab
// directories of the boot's caches) are brought up once per process, so every cache of this
// binary has sysfs up from its creation; each case removes its caches and groups again.
#include <gtest/gtest.h>

#include <host_cgroup.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_sysfs.h>

#include <string>
#include <vector>

#include <varnu/err.h>
#include <varnu/gfp.h>
#include <varnu/ksysfs.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/percpu.h>
#include <varnu/radix-tree.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>

#include "../../../mm/memcontrol_internal.h"
#include "../../../mm/slab.h"

namespace varnu {
namespace {

struct slab_children : ::testing::Test {
    std::vector<cgroup_subsys_state*> made;
    std::vector<kmem_cache*> caches;
    mm_struct fake_mm{};
    mm_struct* saved_mm = nullptr;
    unsigned saved_flags = 0;

    static void SetUpTestSuite()
    {
        static bool once = [] {
            host::pages_boot(host::ARENA_PAGES, true);
            page* unit = alloc_pages(GFP_KERNEL, 3);
            percpu_test_setup(page_address(unit));
            slab_state_reset();
            gfp_boot_allowed_mask = GFP_BOOT_MASK;
            slub_boot_init();
            gfp_boot_allowed_mask = __GFP_BITS_MASK;
            radix_tree_cache_init();
            workqueue_host_setup();
            (void)memcg_kmem_start();
            host_sysfs_setup();
            return !IS_ERR_OR_NULL(host::cgroup_root_css(&memory_cgrp_subsys)) && kernel_sysfs_init() == 0 &&
                   slab_sysfs_start() == 0;
        }();
        ASSERT_TRUE(once);
        ASSERT_EQ(slab_boot_state, SLAB_BOOT_SYSFS);
    }

    void SetUp() override
    {
        host::memcg_on_dfl = false;
        memory_cgrp_subsys.bind(&root_mem_cgroup->css);
        // Kernel memory is charged only for a user task with an address space (the host's
        // current task is the boot's kernel thread).
        saved_flags = current->flags;
        current->flags &= ~PF_KTHREAD;
        saved_mm = current->mm;
        fake_mm.owner = current;
        current->mm = &fake_mm;
    }

    void TearDown() override
    {
        host::cgroup_detach_task(current);
        current->mm = saved_mm;
        current->flags = saved_flags;
        settle();
        for (kmem_cache* s : caches)
            kmem_cache_destroy(s);
        while (!made.empty()) {
            host::cgroup_rmdir(made.back());
            made.pop_back();
            settle();
        }
        settle();
        slub_memcg_sysfs = false;
    }

    // Grace periods and the workqueues (child creation, directory removal), until both rest.
    static void settle()
    {
        for (int i = 0; i < 4; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    mem_cgroup* mkdir()
    {
        cgroup_subsys_state* css = host::cgroup_mkdir(&root_mem_cgroup->css);
        EXPECT_FALSE(IS_ERR(css));
        if (IS_ERR(css))
            return nullptr;
        made.push_back(css);
        return mem_cgroup_from_css(css);
    }
    kmem_cache* cache(const char* name)
    {
        // Never merged, so that the directory has the cache's name.
        kmem_cache* s = kmem_cache_create(name, 64, 0, KMEM_ACCOUNT | KMEM_NOLEAKTRACE, nullptr);
        EXPECT_NE(s, nullptr);
        caches.push_back(s);
        return s;
    }
    // The child of `root` for `m`, made by the current task's first accounted object in `m`.
    kmem_cache* child_made(kmem_cache* root, mem_cgroup* m)
    {
        EXPECT_EQ(host::cgroup_attach_tasks({current}, &m->css), 0);
        kmem_cache_free(root, kmem_cache_alloc(root, GFP_KERNEL));
        settle();
        memcg_child_array* arr = root->memcg_params.memcg_caches;
        if (!arr || m->kmemcg_id < 0 || m->kmemcg_id >= memcg_nr_cache_ids)
            return nullptr;
        return arr->entries[m->kmemcg_id];
    }

    static kernfs_node* node(const std::string& path) { return sysfs_lookup(nullptr, path.c_str()); }
    static ssize_t write(const std::string& path, const std::string& text)
    {
        kernfs_node* kn = node(path);
        EXPECT_NE(kn, nullptr) << path;
        return kn ? sysfs_write(kn, text.data(), text.size()) : -ENOENT;
    }
    static std::string read(const std::string& path)
    {
        kernfs_node* kn = node(path);
        EXPECT_NE(kn, nullptr) << path;
        static char buf[PAGE_SIZE_SYSFS];
        ssize_t n = kn ? sysfs_read(kn, buf) : -ENOENT;
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
    static unsigned order(const kmem_cache* s) { return oo_order(s->geometry); }
};

TEST_F(slab_children, writes_to_a_root_reach_its_children_and_a_later_child_copies_them)
{
    kmem_cache* root = cache("ssc_files");
    mem_cgroup* a = mkdir();
    ASSERT_NE(a, nullptr);
    kmem_cache* first = child_made(root, a);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(first->min_partial, 5u);
    ASSERT_EQ(order(first), 0u);

    const std::string dir = "kernel/slab/ssc_files/";
    EXPECT_EQ(write(dir + "min_partial", "8"), 1);
    EXPECT_EQ(write(dir + "reclaim_account", "1"), 1);
    EXPECT_EQ(write(dir + "order", "1"), 1);
    EXPECT_EQ(write(dir + "order", "9"), -EINVAL) << "above slub_max_order";
    for (kmem_cache* s : {root, first}) {
        SCOPED_TRACE(s->name);
        EXPECT_EQ(s->min_partial, 8u);
        EXPECT_TRUE(s->flags & KMEM_RECLAIM_ACCOUNT);
        EXPECT_EQ(order(s), 1u) << "a refused write reaches no child";
    }

    // A child made now starts from the root's values, not from the defaults.
    mem_cgroup* b = mkdir();
    ASSERT_NE(b, nullptr);
    kmem_cache* second = child_made(root, b);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->min_partial, 8u);
    EXPECT_TRUE(second->flags & KMEM_RECLAIM_ACCOUNT);
    EXPECT_EQ(order(second), 1u);

    // A value as long as a page buffer needs: the copy reads it through one too.
    EXPECT_EQ(write(dir + "min_partial", std::string(70, '0') + "6"), 71);
    EXPECT_EQ(root->max_attr_len, 71u);
    EXPECT_EQ(first->min_partial, 6u);
    mem_cgroup* c = mkdir();
    ASSERT_NE(c, nullptr);
    kmem_cache* third = child_made(root, c);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->min_partial, 6u);
    EXPECT_EQ(order(third), 1u);

    // A root nobody wrote to gives its children nothing but their defaults.
    kmem_cache* untouched = cache("ssc_untouched");
    kmem_cache* plain = child_made(untouched, a);
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(untouched->max_attr_len, 0u);
    EXPECT_EQ(plain->min_partial, 5u);
    EXPECT_FALSE(plain->flags & KMEM_RECLAIM_ACCOUNT);
}

TEST_F(slab_children, a_childs_directory_sits_in_its_roots_cgroup_directory_only_when_asked)
{
    mem_cgroup* a = mkdir();
    ASSERT_NE(a, nullptr);

    // Without "slub_memcg_sysfs": the root alone is shown.
    kmem_cache* hidden_root = cache("ssc_hidden");
    kmem_cache* hidden = child_made(hidden_root, a);
    ASSERT_NE(hidden, nullptr);
    EXPECT_NE(node("kernel/slab/ssc_hidden"), nullptr);
    EXPECT_EQ(node("kernel/slab/ssc_hidden/cgroup"), nullptr);
    EXPECT_EQ(node(std::string("kernel/slab/") + hidden->name), nullptr) << "no directory beside the roots";
    EXPECT_EQ(hidden_root->cgroup_dir_kset, nullptr);

    slub_memcg_sysfs = true;
    kmem_cache* shown_root = cache("ssc_shown");
    ASSERT_NE(node("kernel/slab/ssc_shown/cgroup"), nullptr);
    kmem_cache* shown = child_made(shown_root, a);
    ASSERT_NE(shown, nullptr);
    const std::string child_dir = std::string("kernel/slab/ssc_shown/cgroup/") + shown->name;
    EXPECT_EQ(read(child_dir + "/object_size"), "64\n");
    EXPECT_EQ(node(std::string("kernel/slab/") + shown->name), nullptr);
    // A root made before the option was set has no such directory for its children.
    EXPECT_EQ(node("kernel/slab/ssc_hidden/cgroup"), nullptr);

    // The group goes offline: its empty child is deactivated and its directory goes with it.
    host::cgroup_detach_task(current);
    host::cgroup_rmdir(made.back());
    made.pop_back();
    settle();
    EXPECT_EQ(node(child_dir), nullptr);
    EXPECT_NE(node("kernel/slab/ssc_shown/cgroup"), nullptr);

    // Destroying the root takes its directory, the children's one included.
    kmem_cache_destroy(shown_root);
    std::erase(caches, shown_root);
    settle();
    EXPECT_EQ(node("kernel/slab/ssc_shown"), nullptr);
}

}  // namespace
}  // namespace varnu
