// The attribute files of a cache: what each shows, the writes that tune a cache and the
// ones they refuse, the directory name of a mergeable cache, and the aliases a merge leaves.
#include <string>
#include <vector>

#include "slab_fixture.h"

namespace varnu::slabtest {
namespace {

// Exercises the attribute files from the outside: each test makes caches with kmem_cache_create,
// then reads and writes attributes by name and compares the exact text or result code. Both
// helpers look the attribute up with slab_attr_find and go through the sysfs entry points.
// Allocations, CPU slab flushes and merges between the reads move the counters, so the order of
// the steps within a test matters.
class AttributesTest : public SlabTest {
protected:
    // Overwritten by each read; show returns a copy, so earlier results stay valid.
    char buf[PAGE_SIZE];

    std::string show(kmem_cache* s, const char* name)
    {
        const slab_attribute* a = slab_attr_find(name);
        EXPECT_NE(a, nullptr) << name;
        if (!a)
            return "";
        // The length comes from the return value, not from a terminator, and an error becomes text
        // such as "error -5", which matches no expected value.
        ssize_t n = slab_sysfs_show(s, a, buf);
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }

    ssize_t store(kmem_cache* s, const char* name, const char* text)
    {
        return slab_sysfs_store(s, slab_attr_find(name), text, strlen(text));
    }
};

void noop_ctor(void*) {}

TEST_F(AttributesTest, ReadsShowTheCacheAsItIs)
{
    // With hardware alignment 100 bytes round up to 128, so a 4096-byte page holds 32 objects at
    // order 0.
    kmem_cache* s = kmem_cache_create("shown", 100, 0, KMEM_HWCACHE_ALIGN | KMEM_RECLAIM_ACCOUNT, nullptr);
    ASSERT_NE(s, nullptr);
    void* objs[3];
    for (void*& o : objs)
        o = kmem_cache_alloc(s, GFP_KERNEL);
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"slab_size", "128\n"},   {"object_size", "100\n"},   {"objs_per_slab", "32\n"},
        {"order", "0\n"},         {"min_partial", "5\n"},     {"cpu_partial", "0\n"},
        {"objects", "0\n"},       {"objects_partial", "0\n"}, {"partial", "0\n"},
        {"cpu_slabs", "1\n"},     {"ctor", ""},               {"aliases", "0\n"},
        {"align", "32\n"},        {"hwcache_align", "1\n"},   {"reclaim_account", "1\n"},
        {"destroy_by_rcu", "0\n"}, {"shrink", ""},            {"slabs_cpu_partial", "0(0)\n"},
        {"usersize", "0\n"},
    };
    // The loop indexes both tables by position, so a count mismatch must stop the test here.
    ASSERT_EQ(slab_attr_count, sizeof(cases) / sizeof(cases[0]));
    for (unsigned i = 0; i < slab_attr_count; i++) {
        EXPECT_STREQ(slab_attrs[i].attr.name, cases[i].name) << "the group's order";
        EXPECT_EQ(show(s, cases[i].name), cases[i].want) << cases[i].name;
    }

    // A partial slab's objects in use are counted; the CPU slab's are not.
    slub_flush_cpu_slab(s);
    // The flush moves the slab with its three live objects from the CPU to the node's partial
    // list, so cpu_slabs falls to 0 while partial rises to 1.
    EXPECT_EQ(show(s, "cpu_slabs"), "0\n");
    EXPECT_EQ(show(s, "partial"), "1\n");
    EXPECT_EQ(show(s, "objects_partial"), "3\n");

    // A kmalloc cache opens the whole object to user copies, unlike the cache above, which shows
    // 0.
    EXPECT_EQ(show(kmalloc_caches[0][6], "usersize"), "64\n");
    EXPECT_EQ(show(kmem_cache_cachep, "aliases"), "0\n");  // never merged: refcount -1
    kmem_cache* c = kmem_cache_create("constructed", 40, 0, 0, noop_ctor);
    std::string ctor = show(c, "ctor");
    EXPECT_GT(ctor.size(), 1u);
    EXPECT_EQ(ctor.back(), '\n');
    EXPECT_EQ(ctor.find("(null)"), std::string::npos) << ctor;
}

TEST_F(AttributesTest, WritesTuneTheCacheOrAreRefused)
{
    // KMEM_NOLEAKTRACE keeps the cache from merging, so the writes tune no one else's cache. Its
    // 700 bytes round up to 704.
    kmem_cache* s = kmem_cache_create("tuned", 700, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    // The rows run in order on one cache, and each builds on the last: min_partial is clamped to 5
    // and then 10, takes 7 as given, and still shows 7 after "x" is refused.
    const struct {
        const char* attr;
        const char* text;
        ssize_t result;  // 0: the byte count
        const char* shown;
    } cases[] = {
        {"min_partial", "2", 0, "5\n"},      {"min_partial", "100", 0, "10\n"},
        {"min_partial", "7", 0, "7\n"},      {"min_partial", "x", -EINVAL, "7\n"},
        {"order", "4", -EINVAL, "1\n"},      {"order", "0", 0, "0\n"},
        {"cpu_partial", "1", -EINVAL, "0\n"}, {"cpu_partial", "0", 0, "0\n"},
        {"shrink", "0", -EINVAL, ""},        {"shrink", "1", 0, ""},
        {"reclaim_account", "1", 0, "1\n"},  {"reclaim_account", "no", 0, "0\n"},
        {"slab_size", "8", -EIO, "704\n"},
    };
    for (const auto& c : cases) {
        ssize_t want = c.result ? c.result : ssize_t(strlen(c.text));
        EXPECT_EQ(store(s, c.attr, c.text), want) << c.attr << "=" << c.text;
        EXPECT_EQ(show(s, c.attr), c.shown) << c.attr << "=" << c.text;
    }
    // The order write recomputed the geometry: 704-byte objects, order 0 holds five.
    EXPECT_EQ(show(s, "objs_per_slab"), "5\n");
    // The first slab is allocated only now, so its page shows that the new order is really used.
    void* p = kmem_cache_alloc(s, GFP_KERNEL);
    EXPECT_EQ(compound_order(compound_head(virt_to_page(p))), 0u);
    kmem_cache_free(s, p);

    // cpu_partial=0 lets the CPU slab go.
    p = kmem_cache_alloc(s, GFP_KERNEL);
    // Without a CPU slab here, the null check after the write would prove nothing.
    ASSERT_NE(s->percpu->page, nullptr);
    EXPECT_EQ(store(s, "cpu_partial", "0"), 1);
    EXPECT_EQ(s->percpu->page, nullptr);
    kmem_cache_free(s, p);
}

TEST_F(AttributesTest, MergeableCachesGetUniqueIdsAndAliases)
{
    // Flag letters, when there are any, are set off by a dash from the size, which is padded to
    // seven digits.
    const struct {
        unsigned long flags;
        unsigned size;
        const char* id;
    } cases[] = {
        {0, 64, ":0000064"},
        {KMEM_RECLAIM_ACCOUNT | KMEM_ACCOUNT, 192, ":aA-0000192"},
        {KMEM_CACHE_DMA | KMEM_CACHE_DMA32, 8, ":dD-0000008"},
    };
    for (const auto& c : cases) {
        kmem_cache s = {};
        s.flags = c.flags;
        s.size = c.size;
        char* id = slab_unique_id(&s);
        EXPECT_STREQ(id, c.id);
        kfree(id);
    }

    kmem_cache* base = kmem_cache_create("base-96", 96, 0, 0, nullptr);
    EXPECT_EQ(slab_pending_alias_count(base), 0u);
    // 90 bytes round up to the base's 96, so both requests merge; the repeated name still counts
    // as a second alias.
    for (int i = 1; i <= 2; i++) {
        EXPECT_EQ(kmem_cache_create("merged-96", 90, 0, 0, nullptr), base);
        EXPECT_EQ(slab_pending_alias_count(base), unsigned(i));
        EXPECT_EQ(show(base, "aliases"), std::to_string(i) + "\n");
    }
    // A merge whose alias cannot be recorded is no merge.
    // The page allocator fails and the small kmalloc classes are used up.
    host::alloc_fail_after = 0;
    std::vector<void*> held;
    // Keeping every block stops the free lists from refilling, and the loop ends only because the
    // page allocator already fails.
    for (void* p; (p = kmalloc(3 * sizeof(void*), GFP_KERNEL));)
        held.push_back(p);
    EXPECT_NE(kmem_cache_create("unrecorded", 90, 0, 0, nullptr), base);
    host::alloc_fail_after = -1;
    for (void* p : held)
        kfree(p);
    // One for the creator and one for each of the two merges; the refused merge left no count
    // behind, so three destroys release the cache.
    EXPECT_EQ(base->refcount, 3);

    // Releasing the cache drops its pending aliases with it.
    for (int i = 0; i < 3; i++)
        kmem_cache_destroy(base);
    EXPECT_EQ(slab_pending_alias_count(base), 0u);
}

}  // namespace
}  // namespace varnu::slabtest
