// Kernel memory of memory cgroups over the real object allocator: accounted pages, the
// per-group child caches of accounted root caches (creation, reuse, deactivation, shutdown
// with the last slab page, destruction with the root), the kmem ids that size the arrays,
// the shrinker maps, socket charges and their pressure, and the "cgroup.memory=" option.
//
// The page allocator, the object allocator and the controller's root are brought up once per
// process; every case makes its own caches and groups and removes them again.
#include <gtest/gtest.h>

#include <host_cgroup.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <net/sock.h>
#include <varnu/bottom_half.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/kernfs.h>
#include <varnu/memcontrol.h>
#include <varnu/mm_region.h>
#include <varnu/mm_types.h>
#include <varnu/percpu.h>
#include <varnu/radix-tree.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>
#include <varnu/dcache.h>
#include <varnu/fs_context.h>
#include <varnu/inode.h>
#include <varnu/list_lru.h>
#include <varnu/shrinker.h>
#include <varnu/super.h>
#include <varnu/swap.h>
#include <varnu/user_namespace.h>
#include <varnu/vmscan.h>
#include <varnu/wait_bit.h>
#include <varnu/workingset.h>
#include <uapi/varnu/stat.h>

#include "../../../mm/memcontrol_internal.h"
#include "../../../fs/dcache_internal.h"
#include "../../../mm/slab.h"

namespace varnu {
namespace {

struct kmemcg : ::testing::Test {
    std::vector<cgroup_subsys_state*> made;
    std::vector<kmem_cache*> caches;
    mm_struct fake_mm{};
    mm_struct* saved_mm = nullptr;
    unsigned saved_flags = 0;
    std::string out;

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
            return !IS_ERR_OR_NULL(host::cgroup_root_css(&memory_cgrp_subsys));
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        use_version(false);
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
        unsigned long stocked;
        if (mem_cgroup* cached = memcg_stock_cached(&stocked))
            drain_all_stock(cached);
        while (!made.empty()) {
            host::cgroup_rmdir(made.back());
            made.pop_back();
            settle();
        }
        settle();
        host::memcg_on_dfl = false;
        cgroup_memory_nokmem = cgroup_memory_nosocket = false;
    }

    void use_version(bool on_dfl)
    {
        host::memcg_on_dfl = on_dfl;
        memory_cgrp_subsys.bind(&root_mem_cgroup->css);
    }

    // Grace periods and the child-cache workqueue, until nothing is left of either.
    static void settle()
    {
        for (int i = 0; i < 4; i++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
    }

    mem_cgroup* mkdir(mem_cgroup* parent = nullptr)
    {
        cgroup_subsys_state* css = host::cgroup_mkdir(parent ? &parent->css : &root_mem_cgroup->css);
        EXPECT_FALSE(IS_ERR(css));
        if (IS_ERR(css))
            return nullptr;
        made.push_back(css);
        return mem_cgroup_from_css(css);
    }
    // Takes the group offline as rmdir does (the test's list forgets it).
    void rmdir(mem_cgroup* m)
    {
        for (size_t i = 0; i < made.size(); i++)
            if (made[i] == &m->css)
                made.erase(made.begin() + long(i));
        host::cgroup_rmdir(&m->css);
    }
    void enter(mem_cgroup* m) { ASSERT_EQ(host::cgroup_attach_tasks({current}, &m->css), 0); }

    kmem_cache* cache(const char* name, unsigned size, unsigned long flags)
    {
        // Never merged: each case has caches of its own.
        kmem_cache* s = kmem_cache_create(name, size, 0, flags | KMEM_NOLEAKTRACE, nullptr);
        EXPECT_NE(s, nullptr);
        caches.push_back(s);
        return s;
    }
    // The current task moved into `m`, whose first accounted object (taken and freed again)
    // has its child made.
    kmem_cache* child_made(kmem_cache* root, mem_cgroup* m)
    {
        enter(m);
        kmem_cache_free(root, kmem_cache_alloc(root, GFP_KERNEL));
        settle();
        return child_of(root, m);
    }
    static kmem_cache* child_of(kmem_cache* root, mem_cgroup* m)
    {
        memcg_child_array* arr = root->memcg_params.memcg_caches;
        if (!arr || m->kmemcg_id < 0 || m->kmemcg_id >= memcg_nr_cache_ids)
            return nullptr;
        return arr->entries[m->kmemcg_id];
    }
    static size_t children(kmem_cache* root)
    {
        size_t n = 0;
        for (list_head* p = root->memcg_params.children.next; p != &root->memcg_params.children; p = p->next)
            n++;
        return n;
    }
    static kmem_cache* owner_of(const void* object) { return slab_owner(object_head_page(object)); }
    // The group's own socket pages, with what is still batched.
    static long sock_pages(mem_cgroup* m)
    {
        return m->vmstats_local.stat[MEMCG_SOCK] + m->vmstats_percpu.stat[MEMCG_SOCK];
    }
    static unsigned long kmem(mem_cgroup* m) { return page_counter_read(&m->kmem); }
    static unsigned long memory(mem_cgroup* m) { return page_counter_read(&m->memory); }
    ssize_t write(mem_cgroup* m, const char* name, const char* text)
    {
        host::cgroup_file f(&m->css, name);
        return f.cft ? f.write(text) : -ENOENT;
    }
};

TEST_F(kmemcg, first_accounted_allocations_use_the_root_and_one_child_serves_the_next)
{
    mem_cgroup* g = mkdir();
    ASSERT_NE(g, nullptr);
    ASSERT_GE(g->kmemcg_id, 0);
    // The group's directory, as the core would have made it.
    auto* dir = static_cast<kernfs_node*>(kzalloc(sizeof(kernfs_node), GFP_KERNEL));
    ASSERT_NE(dir, nullptr);
    dir->name = "web";
    g->css.cgroup->kn = dir;
    kmem_cache* root = cache("kmt_files", 64, KMEM_ACCOUNT);
    enter(g);

    // Both requests come before the creation work runs: the root serves them.
    void* a = kmem_cache_alloc(root, GFP_KERNEL);
    void* b = kmem_cache_alloc(root, GFP_KERNEL);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(owner_of(a), root);
    EXPECT_EQ(owner_of(b), root);
    EXPECT_EQ(child_of(root, g), nullptr);
    settle();
    kmem_cache* child = child_of(root, g);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(children(root), 1u);
    EXPECT_EQ(std::string(child->name), "kmt_files(" + std::to_string(g->css.serial_nr) + ":web)");
    EXPECT_EQ(child->memcg_params.root_cache, root);
    EXPECT_EQ(child->memcg_params.memcg, g);
    g->css.cgroup->kn = nullptr;
    kfree(dir);

    // From now on the child's slabs carry the group's charge; the root's never did.
    EXPECT_EQ(kmem(g), 0u);
    void* c = kmem_cache_alloc(root, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(owner_of(c), child);
    EXPECT_EQ(mem_cgroup_from_obj(c), g);
    EXPECT_EQ(mem_cgroup_from_obj(a), nullptr);
    EXPECT_EQ(kmem(g), 1u);
    EXPECT_GE(memory(g), 1u);

    // Freeing through the root finds the child's slab; an empty slab given back uncharges.
    kmem_cache_free(root, c);
    kmem_cache_free(root, a);
    kmem_cache_free(root, b);
    slab_shrink_with_children(root);
    EXPECT_EQ(kmem(g), 0u);
    EXPECT_EQ(child_of(root, g), child);
}

// An object of a group's child freed together with its block, as packet buffers are: the
// object lies on none of the root's slabs, so it goes back to the child (the group's next
// allocation hands it out again, an allocation of no group does not), the block to its class.
TEST_F(kmemcg, an_object_of_a_child_freed_with_its_block_goes_back_to_the_child)
{
    mem_cgroup* g = mkdir();
    ASSERT_NE(g, nullptr);
    kmem_cache* root = cache("kmt_pairs", 128, KMEM_ACCOUNT);
    kmem_cache* child = child_made(root, g);
    ASSERT_NE(child, nullptr);
    // The root with a CPU slab of its own, taken outside the group.
    current->flags |= PF_KTHREAD;
    void* outside = kmem_cache_alloc(root, GFP_KERNEL);
    ASSERT_NE(outside, nullptr);
    ASSERT_EQ(owner_of(outside), root);
    current->flags &= ~PF_KTHREAD;

    void* block = nullptr;
    size_t usable = 0;
    void* object = kmem_cache_alloc_with_block(root, GFP_KERNEL, 300, GFP_KERNEL, &block, &usable);
    ASSERT_TRUE(object && block);
    ASSERT_EQ(owner_of(object), child);
    kfree_with_object(block, root, object);

    current->flags |= PF_KTHREAD;
    void* rooted = kmem_cache_alloc(root, GFP_KERNEL);
    ASSERT_NE(rooted, nullptr);
    EXPECT_NE(rooted, object);
    EXPECT_EQ(owner_of(rooted), root);
    current->flags &= ~PF_KTHREAD;
    void* again = kmem_cache_alloc(root, GFP_KERNEL);
    EXPECT_EQ(again, object);
    void* block_again = kmalloc(300, GFP_KERNEL);
    EXPECT_EQ(block_again, block);
    kfree(block_again);
    kmem_cache_free(root, again);
    kmem_cache_free(root, rooted);
    kmem_cache_free(root, outside);
}

// Which allocations a group's child serves.
TEST_F(kmemcg, only_accounted_caches_and_requests_go_to_the_child)
{
    struct {
        const char* name;
        unsigned long cache_flags;
        gfp_t gfp;
        bool to_child;
    } cases[] = {
        {"kmt_acct_cache", KMEM_ACCOUNT, GFP_KERNEL, true},
        {"kmt_acct_request", 0, GFP_KERNEL_ACCOUNT, true},
        {"kmt_plain", 0, GFP_KERNEL, false},
    };
    mem_cgroup* g = mkdir();
    enter(g);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        kmem_cache* root = cache(c.name, 96, c.cache_flags);
        kmem_cache_free(root, kmem_cache_alloc(root, c.gfp));
        settle();
        void* p = kmem_cache_alloc(root, c.gfp);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(owner_of(p) != root, c.to_child);
        EXPECT_EQ(child_of(root, g) != nullptr, c.to_child);
        kmem_cache_free(root, p);
    }
    // A kernel thread's allocations belong to no group.
    current->flags |= PF_KTHREAD;
    kmem_cache* root = caches[0];
    void* p = kmem_cache_alloc(root, GFP_KERNEL);
    EXPECT_EQ(owner_of(p), root);
    kmem_cache_free(root, p);
}

TEST_F(kmemcg, offline_group_deactivates_its_child_which_ends_with_its_last_page)
{
    use_version(true);
    mem_cgroup* parent = mkdir();
    unsigned parent_refs = refcount_read(&parent->css.refcnt);
    int kmem_groups = memcg_kmem_enabled_key;
    mem_cgroup* g = mkdir(parent);
    kmem_cache* root = cache("kmt_offline", 128, KMEM_ACCOUNT);
    kmem_cache* child = child_made(root, g);
    ASSERT_NE(child, nullptr);
    void* left = kmem_cache_alloc(root, GFP_KERNEL);
    ASSERT_EQ(owner_of(left), child);
    host::cgroup_detach_task(current);
    drain_all_stock(g);
    EXPECT_EQ(memory(parent), 1u);

    int id = g->kmemcg_id;
    rmdir(g);
    settle();
    // Out of the array, handed to the parent, kept while its object lives.
    EXPECT_EQ(root->memcg_params.memcg_caches->entries[id], nullptr);
    EXPECT_TRUE(child->flags & KMEM_DEACTIVATED);
    EXPECT_EQ(child->min_partial, 0u);
    EXPECT_EQ(child->memcg_params.memcg, parent);
    EXPECT_EQ(children(root), 1u);
    EXPECT_FALSE(list_empty(&parent->kmem_caches));

    kmem_cache_free(root, left);
    settle();
    EXPECT_EQ(children(root), 0u);
    EXPECT_TRUE(list_empty(&parent->kmem_caches));
    // The group that was charged is the one uncharged, through its parent, and with its
    // references back the group itself went: the parent holds what it held before it.
    drain_all_stock(parent);
    EXPECT_EQ(memory(parent), 0u);
    EXPECT_EQ(refcount_read(&parent->css.refcnt), parent_refs);
    EXPECT_EQ(memcg_kmem_enabled_key, kmem_groups);
}

TEST_F(kmemcg, destroying_a_root_whose_deactivated_child_holds_objects_fails)
{
    host::console_capture capture(&out);
    mem_cgroup* g = mkdir();
    kmem_cache* root = kmem_cache_create("kmt_busy_root", 64, 0, KMEM_ACCOUNT | KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(root, nullptr);
    kmem_cache* child = child_made(root, g);
    void* left = kmem_cache_alloc(root, GFP_KERNEL);
    ASSERT_EQ(owner_of(left), child);
    host::cgroup_detach_task(current);
    rmdir(g);
    settle();

    kmem_cache_destroy(root);
    EXPECT_NE(out.find("kmem_cache_destroy kmt_busy_root: Slab cache still has objects"), std::string::npos) << out;
    EXPECT_EQ(children(root), 1u);

    // With the object gone the dying root's child waits for its root, and both can go.
    kmem_cache_free(root, left);
    settle();
    EXPECT_EQ(children(root), 1u);
    mutex_guard m(&slab_caches_mutex);
    slab_shutdown_children(root);
    EXPECT_EQ(children(root), 0u);
    EXPECT_EQ(slab_shutdown_cache(root), 0);
}

TEST_F(kmemcg, kmem_ids_size_the_arrays_and_growing_keeps_the_children)
{
    struct {
        int id;
        int size;
    } sizes[] = {{0, 4}, {1, 4}, {4, 10}, {40000, 65535}, {65534, 65535}};
    for (auto& s : sizes)
        EXPECT_EQ(memcg_cache_ids_size_for(s.id), s.size) << s.id;

    mem_cgroup* first = mkdir();
    kmem_cache* root = cache("kmt_grow", 64, KMEM_ACCOUNT);
    kmem_cache* child = child_made(root, first);
    ASSERT_NE(child, nullptr);
    // Enough groups that some id passes the array's current length.
    std::vector<int> ids = {first->kmemcg_id};
    int start = memcg_nr_cache_ids;
    while (ids.size() < size_t(start) + 1) {
        mem_cgroup* m = mkdir();
        ASSERT_NE(m, nullptr);
        ids.push_back(m->kmemcg_id);
    }
    EXPECT_GT(memcg_nr_cache_ids, start);
    for (int id : ids)
        EXPECT_LT(id, memcg_nr_cache_ids);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    EXPECT_EQ(child_of(root, first), child);
    void* p = kmem_cache_alloc(root, GFP_KERNEL);
    EXPECT_EQ(owner_of(p), child);
    kmem_cache_free(root, p);
}

TEST_F(kmemcg, accounted_pages_are_charged_to_the_address_spaces_group)
{
    mem_cgroup* g = mkdir();
    enter(g);
    page* p = alloc_pages(GFP_KERNEL_ACCOUNT, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(page_memcg(p), g);
    EXPECT_TRUE(PageKmemcg(p));
    EXPECT_EQ(kmem(g), 2u);
    __free_pages(p, 1);
    EXPECT_EQ(kmem(g), 0u);
    page* plain = alloc_pages(GFP_KERNEL, 0);
    EXPECT_EQ(page_memcg(plain), nullptr);
    EXPECT_EQ(kmem(g), 0u);
    __free_pages(plain, 0);

    // A first-version kmem limit refuses, unless the request may not fail.
    ASSERT_GT(write(g, "memory.kmem.limit_in_bytes", "4096"), 0);
    struct {
        gfp_t gfp;
        bool taken;
        unsigned long kmem_after;
    } cases[] = {
        {GFP_KERNEL_ACCOUNT | __GFP_NORETRY, false, 0},
        {GFP_KERNEL_ACCOUNT | __GFP_NOFAIL, true, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.gfp);
        page* q = alloc_pages(c.gfp, 1);
        EXPECT_EQ(q != nullptr, c.taken);
        EXPECT_EQ(kmem(g), c.kmem_after);
        drain_all_stock(g);
        EXPECT_EQ(memory(g), c.kmem_after);
        if (q)
            __free_pages(q, 1);
        EXPECT_EQ(kmem(g), 0u);
    }
}

// While a group is active on the task, its accounted objects and pages are charged to that
// group, not to the task's own, from a user task and from a kernel thread alike; an interrupt
// still charges none. The task's own group is back when the scope ends, and an inner scope
// gives the outer group back.
TEST_F(kmemcg, an_active_group_takes_the_tasks_accounted_allocations)
{
    mem_cgroup* own = mkdir();
    mem_cgroup* active = mkdir();
    kmem_cache* root = cache("kmt_active", 64, KMEM_ACCOUNT);
    kmem_cache* own_child = child_made(root, own);
    kmem_cache* active_child = child_made(root, active);
    ASSERT_TRUE(own_child && active_child);
    enter(own);

    struct {
        const char* what;
        bool kthread;
        bool in_irq;
        mem_cgroup* charged;
    } cases[] = {
        {"user task", false, false, active},
        {"kernel thread", true, false, active},
        {"interrupt", false, true, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kthread)
            current->flags |= PF_KTHREAD;
        gfp_t gfp = c.in_irq ? GFP_ATOMIC : GFP_KERNEL;
        void* obj;
        page* pg;
        {
            active_memcg_scope scope(active);
            if (c.in_irq)
                preempt_count_add(HARDIRQ_OFFSET);
            obj = kmem_cache_alloc(root, gfp);
            pg = alloc_pages(gfp | __GFP_ACCOUNT, 0);
            if (c.in_irq)
                preempt_count_sub(HARDIRQ_OFFSET);
        }
        current->flags &= ~PF_KTHREAD;
        ASSERT_TRUE(obj && pg);
        EXPECT_EQ(mem_cgroup_from_obj(obj), c.charged);
        EXPECT_EQ(page_memcg(pg), c.charged);
        unsigned long held = kmem(active);
        __free_pages(pg, 0);
        EXPECT_EQ(kmem(active), held - (c.charged ? 1 : 0)) << "the page's charge goes with it";
        kmem_cache_free(root, obj);
    }
    EXPECT_EQ(current->active_memcg, nullptr);
    void* obj = kmem_cache_alloc(root, GFP_KERNEL);
    EXPECT_EQ(mem_cgroup_from_obj(obj), own) << "the task's own group after the scope";
    kmem_cache_free(root, obj);

    {
        active_memcg_scope outer(active);
        {
            active_memcg_scope inner(own);  // warns (once)
            EXPECT_EQ(current->active_memcg, own);
        }
        EXPECT_EQ(current->active_memcg, active);
    }
    EXPECT_EQ(current->active_memcg, nullptr);
    slab_shrink_with_children(root);
}

TEST_F(kmemcg, boot_option_words_switch_kmem_and_sockets_off)
{
    struct {
        const char* text;
        bool nokmem, nosocket;
    } cases[] = {
        {"nosocket", false, true},
        {"nokmem", true, false},
        {"nokmem,nosocket", true, true},
        {",bogus,,nokmem", true, false},
        {"", false, false},
    };
    for (auto& c : cases) {
        cgroup_memory_nokmem = cgroup_memory_nosocket = false;
        char text[32];
        strcpy(text, c.text);
        EXPECT_EQ(cgroup_memory_option(text), 0);
        EXPECT_EQ(cgroup_memory_nokmem, c.nokmem) << c.text;
        EXPECT_EQ(cgroup_memory_nosocket, c.nosocket) << c.text;
    }

    // Without kernel-memory accounting a group has no id, no child and no page charges.
    cgroup_memory_nokmem = true;
    int enabled = memcg_kmem_enabled_key;
    mem_cgroup* g = mkdir();
    EXPECT_EQ(g->kmemcg_id, -1);
    EXPECT_EQ(memcg_kmem_enabled_key, enabled);
    kmem_cache* root = cache("kmt_nokmem", 64, KMEM_ACCOUNT);
    EXPECT_EQ(child_made(root, g), nullptr);
    EXPECT_EQ(children(root), 0u);
    page* p = alloc_pages(GFP_KERNEL_ACCOUNT, 0);
    EXPECT_EQ(page_memcg(p), nullptr);
    __free_pages(p, 0);
    EXPECT_EQ(kmem(g), 0u);
}

TEST_F(kmemcg, shrinker_maps_grow_with_old_bits_set)
{
    int saved = memcg_shrinker_map_size;
    memcg_shrinker_map_size = 4;
    mem_cgroup* g = mkdir();
    memcg_shrinker_map* before = g->nodeinfo[0]->shrinker_map;
    ASSERT_NE(before, nullptr);
    memcg_set_shrinker_bit(g, 0, 3);
    EXPECT_EQ(before->map[0], 1u << 3);
    EXPECT_EQ(root_mem_cgroup->nodeinfo[0]->shrinker_map, nullptr);

    EXPECT_EQ(memcg_expand_shrinker_maps(31), 0);
    EXPECT_EQ(g->nodeinfo[0]->shrinker_map, before);
    EXPECT_EQ(memcg_expand_shrinker_maps(32), 0);
    EXPECT_EQ(memcg_shrinker_map_size, 8);
    memcg_shrinker_map* after = g->nodeinfo[0]->shrinker_map;
    ASSERT_NE(after, before);
    EXPECT_EQ(after->map[0], 0xffffffffu);
    EXPECT_EQ(after->map[1], 0u);
    memcg_set_shrinker_bit(g, 0, 33);
    EXPECT_EQ(after->map[1], 1u << 1);
    // The root and negative ids are left alone.
    memcg_set_shrinker_bit(g, 0, -1);
    memcg_set_shrinker_bit(root_mem_cgroup, 0, 1);
    rmdir(g);
    settle();
    memcg_shrinker_map_size = saved;
}

// A socket's group, and its charges on both hierarchy versions.
TEST_F(kmemcg, sockets_take_the_group_only_where_they_are_charged)
{
    auto* sk = static_cast<sock*>(kzalloc(sizeof(sock), GFP_KERNEL));
    ASSERT_NE(sk, nullptr);
    mem_cgroup* g = mkdir();
    enter(g);
    // First version: only once the group has a TCP limit.
    mem_cgroup_sk_alloc(sk);
    EXPECT_EQ(sk->sk_memcg, nullptr);
    ASSERT_GT(write(g, "memory.kmem.tcp.limit_in_bytes", "8192"), 0);
    EXPECT_TRUE(g->tcpmem_active);
    mem_cgroup_sk_alloc(sk);
    EXPECT_EQ(sk->sk_memcg, g);
    mem_cgroup_sk_free(sk);
    EXPECT_EQ(sk->sk_memcg, nullptr);
    kfree(sk);
}

TEST_F(kmemcg, first_version_tcp_charges_past_the_limit_set_pressure)
{
    mem_cgroup* g = mkdir();
    ASSERT_GT(write(g, "memory.kmem.tcp.limit_in_bytes", "8192"), 0);
    EXPECT_TRUE(mem_cgroup_charge_skmem(g, 1));
    EXPECT_FALSE(mem_cgroup_under_socket_pressure(g));
    EXPECT_FALSE(mem_cgroup_charge_skmem(g, 2));
    EXPECT_EQ(page_counter_read(&g->tcpmem), 3u);
    EXPECT_TRUE(mem_cgroup_under_socket_pressure(g));
    mem_cgroup_uncharge_skmem(g, 2);
    EXPECT_TRUE(mem_cgroup_charge_skmem(g, 1));
    EXPECT_FALSE(mem_cgroup_under_socket_pressure(g));
    mem_cgroup_uncharge_skmem(g, 2);
    EXPECT_EQ(page_counter_read(&g->tcpmem), 0u);
}

TEST_F(kmemcg, unified_socket_charge_in_bottom_halves_is_forced_without_reclaim)
{
    use_version(true);
    int sockets = memcg_sockets_enabled_key;
    mem_cgroup* g = mkdir();
    EXPECT_EQ(memcg_sockets_enabled_key, sockets + 1);
    ASSERT_GT(write(g, "memory.max", "8192"), 0);
    local_bh_disable();
    bool fit = mem_cgroup_charge_skmem(g, 3);
    local_bh_enable();
    EXPECT_FALSE(fit);
    EXPECT_EQ(memory(g), 3u);
    EXPECT_EQ(atomic_read(&g->memory_events[MEMCG_MAX]), 0);
    EXPECT_EQ(sock_pages(g), 3);
    mem_cgroup_uncharge_skmem(g, 3);
    EXPECT_EQ(sock_pages(g), 0);
    drain_all_stock(g);
    EXPECT_EQ(memory(g), 0u);
    // Within the limit the charge reports so.
    EXPECT_TRUE(mem_cgroup_charge_skmem(g, 1));
    mem_cgroup_uncharge_skmem(g, 1);
    drain_all_stock(g);

    // "nosocket" keeps new unified groups out of socket accounting.
    cgroup_memory_nosocket = true;
    int before = memcg_sockets_enabled_key;
    mkdir();
    EXPECT_EQ(memcg_sockets_enabled_key, before);
}

// A shrinker whose objects are counted per group.
struct group_counted {
    shrinker s{};
    mem_cgroup* group = nullptr;  // the group its objects belong to
    unsigned long objects = 0;
    int calls = 0;
    mem_cgroup* seen = nullptr;

    static unsigned long count(shrinker* sh, shrink_control* sc)
    {
        auto* me = container_of(sh, &group_counted::s);
        me->calls++;
        me->seen = sc->memcg;
        if (sc->memcg != me->group)
            return 0;
        return me->objects ? me->objects : SHRINK_EMPTY;
    }
    static unsigned long scan(shrinker* sh, shrink_control* sc)
    {
        auto* me = container_of(sh, &group_counted::s);
        unsigned long n = std::min(me->objects, sc->nr_to_scan);
        me->objects -= n;
        return n;
    }
    explicit group_counted(u32 flags)
    {
        s.count_objects = count;
        s.scan_objects = scan;
        s.seeks = DEFAULT_SEEKS;
        s.flags = flags;
    }
};

// Reclaim of a group calls only the shrinkers whose bit the group has, with the group in the
// control; one found empty loses its bit, and registration grows the groups' bitmaps.
TEST_F(kmemcg, group_reclaim_calls_only_the_shrinkers_of_its_bitmap)
{
    mem_cgroup* g = mkdir();
    ASSERT_NE(g, nullptr);
    group_counted has(SHRINKER_MEMCG_AWARE), lacks(SHRINKER_MEMCG_AWARE), plain(0);
    for (group_counted* c : {&has, &lacks, &plain}) {
        c->group = g;
        ASSERT_EQ(register_shrinker(&c->s), 0);
    }
    // Every registered id fits the groups' bitmaps.
    EXPECT_GE(memcg_shrinker_map_size * 8, shrinker_nr_max);
    auto bit = [g](group_counted& c) {
        return bool(g->nodeinfo[0]->shrinker_map->map[c.s.id / 32] & (1u << (c.s.id % 32)));
    };
    has.objects = 100;
    memcg_set_shrinker_bit(g, 0, has.s.id);

    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, g, 0), 100u);
    EXPECT_EQ(has.objects, 0u);
    EXPECT_EQ(has.seen, g);
    EXPECT_EQ(lacks.calls, 0);
    EXPECT_EQ(plain.calls, 0);  // not group-aware: only the root's reclaim calls it
    EXPECT_TRUE(bit(has));

    // Empty now: the bit goes, and the next reclaim of the group does not call it.
    EXPECT_EQ(shrink_slab(GFP_KERNEL, 0, g, 0), 0u);
    EXPECT_FALSE(bit(has));
    int calls = has.calls;
    (void)shrink_slab(GFP_KERNEL, 0, g, 0);
    EXPECT_EQ(has.calls, calls);

    // The root's reclaim calls every shrinker.
    (void)shrink_slab(GFP_KERNEL, 0, root_mem_cgroup, 0);
    EXPECT_GT(lacks.calls, 0);
    EXPECT_GT(plain.calls, 0);
    EXPECT_EQ(plain.seen, root_mem_cgroup);

    // The bit of an id whose shrinker is gone is cleared by the next reclaim.
    memcg_set_shrinker_bit(g, 0, lacks.s.id);
    int gone_id = lacks.s.id;
    unregister_shrinker(&lacks.s);
    (void)shrink_slab(GFP_KERNEL, 0, g, 0);
    EXPECT_FALSE(g->nodeinfo[0]->shrinker_map->map[gone_id / 32] & (1u << (gone_id % 32)));
    unregister_shrinker(&has.s);
    unregister_shrinker(&plain.s);
}

// A group's shadow nodes are trimmed against the group's own pages: beyond one node per eight
// of its list and slab pages.
TEST_F(kmemcg, a_groups_shadow_nodes_are_counted_against_its_own_pages)
{
    bool own_list = !shadow_nodes.node;
    if (own_list)
        ASSERT_EQ(__list_lru_init(&shadow_nodes, true, nullptr, nullptr), 0);
    mem_cgroup* g = mkdir();
    ASSERT_NE(g, nullptr);
    kmem_cache* root = cache("kmt_shadow", sizeof(list_head), KMEM_ACCOUNT);
    ASSERT_NE(child_made(root, g), nullptr);
    std::vector<list_head*> items;
    for (int i = 0; i < 10; i++) {
        auto* item = static_cast<list_head*>(kmem_cache_alloc(root, GFP_KERNEL));
        ASSERT_NE(item, nullptr);
        list_init(item);
        ASSERT_TRUE(list_lru_add(&shadow_nodes, item));
        items.push_back(item);
    }
    ASSERT_EQ(list_lru_count_one(&shadow_nodes, 0, g), 10u);

    struct {
        long anon, file, slab_reclaimable, slab_unreclaimable;
        unsigned long want;
    } cases[] = {
        {0, 40, 0, 0, 5},    // room for 5 of the 10
        {16, 24, 0, 0, 5},   // every list counts
        {0, 40, 20, 20, 0},  // slab pages count too: room for all
        {0, 0, 0, 0, 10},    // nothing left: every node goes
    };
    // The counters the count reads, set as each case wants them and restored afterwards.
    long* local = g->nodeinfo[0]->lruvec_stat_local;
    const int items_read[] = {NR_INACTIVE_ANON, NR_ACTIVE_ANON, NR_INACTIVE_FILE, NR_ACTIVE_FILE,
                              NR_UNEVICTABLE, NR_SLAB_RECLAIMABLE, NR_SLAB_UNRECLAIMABLE};
    long saved[std::size(items_read)];
    for (size_t i = 0; i < std::size(items_read); i++) {
        saved[i] = local[items_read[i]];
        local[items_read[i]] = 0;
    }
    for (const auto& c : cases) {
        local[NR_INACTIVE_ANON] = c.anon;
        local[NR_INACTIVE_FILE] = c.file;
        local[NR_SLAB_RECLAIMABLE] = c.slab_reclaimable;
        local[NR_SLAB_UNRECLAIMABLE] = c.slab_unreclaimable;
        shrink_control sc = {};
        sc.gfp_mask = GFP_KERNEL;
        sc.memcg = g;
        EXPECT_EQ(count_shadow_nodes(nullptr, &sc), c.want) << c.anon << " " << c.file << " " << c.slab_reclaimable;
    }
    for (size_t i = 0; i < std::size(items_read); i++)
        local[items_read[i]] = saved[i];
    for (list_head* item : items) {
        EXPECT_TRUE(list_lru_del(&shadow_nodes, item));
        kmem_cache_free(root, item);
    }
    if (own_list)
        list_lru_destroy(&shadow_nodes);
}

// ---- a group's reclaimable caches ----

// A file system with nothing but a root directory, for dentries and inodes of the groups.
int lru_fill(superblock* sb, fs_context*)
{
    inode* root = new_inode(sb);
    if (!root)
        return -ENOMEM;
    root->i_ino = 1;
    root->i_mode = S_IFDIR | 0755;
    sb->s_root = d_make_root(root);
    return sb->s_root ? 0 : -ENOMEM;
}
int lru_build(fs_context* fc) { return get_tree_nodev(fc, lru_fill); }
const fs_context_ops lru_fs_ops = {.build_tree = lru_build};
fs_type lru_fs_type = {.name = "kmtlru", .kill_sb = kill_anon_super};

struct lru_fs {
    hlist_head inode_buckets[64];
    dentry* root = nullptr;
    superblock* sb = nullptr;
    int next_ino = 2;

    bool mount()
    {
        static const bool caches = [] {
            wait_bit_init();
            if (!inode_cachep)
                inode_cache_init();
            return dcache_init(8) == 0;
        }();
        if (!caches || register_filesystem(&lru_fs_type))
            return false;
        for (hlist_head& b : inode_buckets)
            hlist_init(&b);
        inode_hashtable = inode_buckets;
        inode_hash_shift = 6;
        inode_hash_mask = 63;
        fs_context fc{};
        fc.ops = &lru_fs_ops;
        fc.fs_type = &lru_fs_type;
        fc.user_ns = &init_user_ns;
        if (vfs_get_tree(&fc))
            return false;
        root = fc.root;
        sb = root->d_sb;
        up_write(&sb->s_umount);
        return true;
    }
    void unmount()
    {
        dput(root);
        deactivate_super(sb);
        EXPECT_EQ(unregister_filesystem(&lru_fs_type), 0);
        inode_hashtable = nullptr;
    }
    // An unused name with its inode, as a lookup leaves one: cached, on the dentry list.
    void unused_name(const std::string& name)
    {
        inode* ino = new_inode(sb);
        ASSERT_NE(ino, nullptr);
        ino->i_ino = u64(next_ino++);
        ino->i_mode = S_IFREG | 0644;
        set_nlink(ino, 1);
        insert_inode_hash(ino);
        dentry* d = d_alloc_name(root, name.c_str());
        ASSERT_NE(d, nullptr);
        d_add(d, ino);
        dput(d);
    }
    unsigned long dentries(mem_cgroup* m) { return list_lru_count_one(&sb->s_dentry_lru, 0, m); }
    unsigned long inodes(mem_cgroup* m) { return list_lru_count_one(&sb->s_inode_lru, 0, m); }
    bool shrinker_bit(mem_cgroup* m)
    {
        int id = sb->s_shrink.id;
        return m->nodeinfo[0]->shrinker_map->map[id / 32] & (1u << (id % 32));
    }
};

// Reclaim for a group at its limit frees the group's own dentries and inodes and leaves
// another group's alone; a group that goes offline hands what it still has to its parent.
TEST_F(kmemcg, a_group_reclaims_only_its_own_dentries_and_inodes)
{
    lru_fs fs;
    ASSERT_TRUE(fs.mount());
    mem_cgroup* a = mkdir();
    mem_cgroup* b = mkdir();
    ASSERT_TRUE(a && b);
    constexpr unsigned N = 20;
    for (mem_cgroup* m : {a, b}) {
        // The group's first accounted objects make its child caches; the next ones are its.
        enter(m);
        fs.unused_name(m == a ? "warm-a" : "warm-b");
        settle();
        ASSERT_NE(child_of(dentry_cache, m), nullptr);
        ASSERT_NE(child_of(inode_cachep, m), nullptr);
        for (unsigned i = 0; i < N; i++)
            fs.unused_name((m == a ? "a" : "b") + std::to_string(i));
    }
    host::cgroup_detach_task(current);
    EXPECT_EQ(fs.dentries(a), N);
    EXPECT_EQ(fs.dentries(b), N);
    EXPECT_EQ(fs.dentries(nullptr), 2u);  // the two first names, from the root caches
    EXPECT_TRUE(fs.shrinker_bit(a));
    EXPECT_TRUE(fs.shrinker_bit(b));

    // Group a at its limit: reclaim goes down to the last priority, which scans the whole
    // of a's caches (a has no pages to reclaim).
    (void)try_to_free_mem_cgroup_pages(a, SWAP_CLUSTER_MAX, GFP_KERNEL, true);
    EXPECT_EQ(fs.dentries(a), 0u);
    EXPECT_EQ(fs.inodes(a), 0u);
    EXPECT_EQ(fs.dentries(b), N);
    EXPECT_EQ(fs.inodes(b), 0u);  // still held by their dentries
    EXPECT_EQ(fs.dentries(nullptr), 2u);

    // b goes offline: its list becomes the root's, which the root's reclaim walks.
    rmdir(b);
    settle();
    EXPECT_EQ(fs.dentries(nullptr), N + 2);
    EXPECT_EQ(list_lru_count_node(&fs.sb->s_dentry_lru, 0), N + 2);
    fs.unmount();
    settle();
}

}  // namespace
}  // namespace varnu
