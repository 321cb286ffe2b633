// The allocator's boot options: each sets its setting from the number after it, leaves it
// alone without one, and always consumes the word; the order limit is clamped (unsigned).
#include <string>

#include "slab_fixture.h"
#include <host_hooks.h>

namespace varnu::slabtest {
namespace {

using SlabOptionsTest = SlabTest;

// The handlers take a writable char*, so a literal cannot be passed directly. The copy dies on
// return, so a handler must not keep the pointer.
int run(int (*handler)(char*), const char* text)
{
    std::string copy(text);
    return handler(copy.data());
}

TEST_F(SlabOptionsTest, NumbersSetTheSettingsAndOtherWordsLeaveThem)
{
    // The setting is unsigned, so "-1" becomes a huge value and is clamped to 10 just as "11" is.
    // Rows without a number expect the default.
    const struct {
        int (*handler)(char*);
        const char* text;
        unsigned* setting;
        unsigned want;
    } cases[] = {
        {slub_min_order_option, "2", &slub_min_order, 2},
        {slub_min_order_option, "x", &slub_min_order, 0},
        {slub_max_order_option, "5", &slub_max_order, 5},
        {slub_max_order_option, "11", &slub_max_order, 10},
        {slub_max_order_option, "-1", &slub_max_order, 10},
        {slub_max_order_option, "", &slub_max_order, 3},
        {slub_min_objects_option, "16", &slub_min_objects, 16},
        {slub_min_objects_option, "many", &slub_min_objects, 0},
    };
    for (const auto& c : cases) {
        // Without a reset for each row, the "x" row would still see the 2 stored by the row before
        // it instead of 0.
        slab_state_reset();
        EXPECT_EQ(run(c.handler, c.text), 1) << c.text;
        EXPECT_EQ(*c.setting, c.want) << c.text;
    }
}

TEST_F(SlabOptionsTest, MergingAndChildDirectorySwitches)
{
    slub_memcg_sysfs = false;
    EXPECT_EQ(run(slub_memcg_sysfs_option, "0"), 1);
    EXPECT_FALSE(slub_memcg_sysfs);
    EXPECT_EQ(run(slub_memcg_sysfs_option, "3"), 1);
    EXPECT_TRUE(slub_memcg_sysfs);
    // The switch is on at this point, so a word wrongly read as zero would show up as false.
    EXPECT_EQ(run(slub_memcg_sysfs_option, "none"), 1);
    EXPECT_TRUE(slub_memcg_sysfs);
    slub_memcg_sysfs = false;

    EXPECT_FALSE(slab_nomerge);
    EXPECT_EQ(run(slab_nomerge_option, ""), 1);
    EXPECT_TRUE(slab_nomerge);
    EXPECT_NE(kmem_cache_create("one", 64, 0, 0, nullptr), kmem_cache_create("two", 64, 0, 0, nullptr));
}

TEST_F(SlabOptionsTest, OrderSettingsShapeTheCachesMadeAfterThem)
{
    // The fixture has already booted the allocator with default settings, so start over and set
    // the options before the second boot reads them.
    slab_state_reset();
    run(slub_min_order_option, "1");
    run(slub_min_objects_option, "4");
    slub_boot_init();
    EXPECT_TRUE(printed("SLUB: HWalign=32, Order=1-3, MinObjects=4, CPUs=1, Nodes=1"));
    EXPECT_EQ(oo_order(kmalloc_caches[0][3]->geometry), 1u);
    kmem_cache* s = kmem_cache_create("big-objects", 3000, 0, KMEM_NOLEAKTRACE, nullptr);
    ASSERT_NE(s, nullptr);
    // Four 3000-byte objects need order 2, whose 1384 bytes of waste pass at one eighth.
    EXPECT_EQ(oo_order(s->geometry), 2u);
    // The slab takes all that fit, not just the minimum of 4: 16384 / 3000 gives 5.
    EXPECT_EQ(oo_objects(s->geometry), 5u);
}

}  // namespace
}  // namespace varnu::slabtest
