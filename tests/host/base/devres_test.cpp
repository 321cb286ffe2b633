// Managed device resources: release order, groups (nested, straddling, unmatched), the
// lookup primitives, and the device-managed memory, page and action helpers undone at unbind.
#include "fixture.h"

#include <host_alloc.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>

#include "../../../mm/percpu_internal.h"

using namespace varnu;
using namespace varnu::test;

namespace {

// Numbers of the undone resources in the order their releases ran. It outlives a single test, so
// SetUp clears it, and a test that checks two releases separately clears it in between.
std::vector<int> undone;

// Its address also identifies the kind of record: the lookup calls further down pass this function
// to find what add_res made. It notes the number and frees nothing itself.
void record_release(device*, void* res) { undone.push_back(*static_cast<int*>(res)); }

// A recorded resource that notes its number when undone.
int* add_res(device* dev, int n)
{
    // The pointer returned is to the payload, and the record belongs to the caller until
    // devres_add links it to a device.
    int* r = static_cast<int*>(devres_alloc(record_release, sizeof(int), GFP_KERNEL));
    EXPECT_NE(r, nullptr);
    *r = n;
    // From here the device owns the record. The pointer handed back stays usable until the record
    // is released or destroyed; after devres_remove the caller owns it again.
    devres_add(dev, r);
    return r;
}

// Nonzero means a match; data points to the number wanted.
int match_value(device*, void* res, void* data) { return *static_cast<int*>(res) == *static_cast<int*>(data); }

// One device per test, with a leak check around it: whatever a test leaves on the device is
// released in TearDown, and the count of live allocations must then be back where it was before
// the device was set up.
struct DevresTest : DeviceModelTest {
    device dev{};
    long live_before = 0;
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        undone.clear();
        // Read before the device is initialised and named. Some tests compare against it while the
        // device still exists, so setting the device up must not leave a live block behind either.
        live_before = host::alloc_live;
        device_initialize(&dev);
        // The device is a member of the fixture, so dropping the last reference must not free it.
        dev.release = [](device*) {};
        ASSERT_EQ(dev_set_name(&dev, "managed"), 0);
    }
    void TearDown() override
    {
        // The count is ignored because tests leave different numbers of records behind.
        devres_release_device(&dev);
        put_device(&dev);
        // -1 turns failure injection off, in case an ASSERT left a test before it did so itself.
        host::alloc_fail_after = -1;
        EXPECT_EQ(host::alloc_live, live_before) << "a record, group or block leaked";
        DeviceModelTest::TearDown();
    }
    // Looks for the source path in the log. The log keeps growing until it is cleared, so a test
    // expecting a second warning has to clear test_log first, and a check for no warning covers
    // everything logged since then.
    static bool warned_here() { return logged("drivers/base/devres"); }
};

// Resources 1, 2, 3 come back as 3, 2, 1, so a later resource may depend on an earlier one until
// it is undone.
TEST_F(DevresTest, DeviceReleaseUndoesNewestFirstAndCounts)
{
    for (int i = 1; i <= 3; i++)
        add_res(&dev, i);
    EXPECT_EQ(devres_release_device(&dev), 3);
    EXPECT_EQ(undone, (std::vector<int>{3, 2, 1}));
    // A device whose records are all gone gives 0, which differs from the error for a device that
    // was never initialised.
    EXPECT_EQ(devres_release_device(&dev), 0) << "nothing left to undo";

    // Zeroed but never passed to device_initialize, so there is no usable record list to walk.
    device never{};
    EXPECT_EQ(devres_release_device(&never), -ENODEV);
    EXPECT_TRUE(warned_here());
}

// Each case builds a list of records and group markers from its steps, releases one group, then
// releases the device to see what the group release left behind.
TEST_F(DevresTest, GroupSpans)
{
    struct step {
        enum { OPEN, CLOSE, RES } op;
        int n;  // the group tag's index, or the resource's number
    };
    struct span_case {
        const char* name;
        std::vector<step> steps;
        // Index into tags of the group to release; the resources themselves are never named.
        int release_tag;
        // Counts resources and not group markers: the second case removes a nested group as well
        // and still returns 3.
        int want_count;
        std::vector<int> want_undone;
        std::vector<int> want_left;  // undone afterwards by the device release, in that order
    };
    using S = step;
    // Tracing "inner group alone": the list is open 0, 1, open 1, 2, close 1, 3, close 0.
    // Releasing tag 1 undoes just 2, and the device release then undoes 3 before 1.
    const span_case cases[] = {
        {"closed group leaves later records",
         {{S::OPEN, 0}, {S::RES, 1}, {S::RES, 2}, {S::CLOSE, 0}, {S::RES, 3}},
         0, 2, {2, 1}, {3}},
        {"open group takes everything after it, nested groups too",
         {{S::RES, 9}, {S::OPEN, 0}, {S::RES, 1}, {S::OPEN, 1}, {S::RES, 2}, {S::CLOSE, 1}, {S::RES, 3}},
         0, 3, {3, 2, 1}, {9}},
        {"inner group alone",
         {{S::OPEN, 0}, {S::RES, 1}, {S::OPEN, 1}, {S::RES, 2}, {S::CLOSE, 1}, {S::RES, 3}, {S::CLOSE, 0}},
         1, 1, {2}, {3, 1}},
        // Outer closed while the inner group is still open: the inner group straddles the
        // span and keeps its markers; what lies after the outer's close marker stays.
        {"straddling group keeps its markers",
         {{S::OPEN, 0}, {S::RES, 1}, {S::OPEN, 1}, {S::RES, 2}, {S::CLOSE, 0}, {S::RES, 3}, {S::CLOSE, 1}},
         0, 2, {2, 1}, {3}},
    };
    for (const span_case& c : cases) {
        SCOPED_TRACE(c.name);
        undone.clear();
        // The values are never set or read; the address of each element serves as a group id.
        int tags[2];
        for (const step& s : c.steps) {
            if (s.op == S::OPEN)
                ASSERT_EQ(devres_open_group(&dev, &tags[s.n], GFP_KERNEL), &tags[s.n]);
            else if (s.op == S::CLOSE)
                devres_close_group(&dev, &tags[s.n]);
            else
                add_res(&dev, s.n);
        }
        // In the straddling case this gives 2 for resources 2 and 1. Resource 3 lies past the
        // close marker of the outer group and stays.
        EXPECT_EQ(devres_release_group(&dev, &tags[c.release_tag]), c.want_count);
        EXPECT_EQ(undone, c.want_undone);
        undone.clear();
        devres_release_device(&dev);
        EXPECT_EQ(undone, c.want_left);
        EXPECT_FALSE(warned_here());
        // Markers do not show in the returned counts, so a leaked one would be noticed here and
        // not above.
        EXPECT_EQ(host::alloc_live, live_before) << "group records are freed with their span";
    }
}

// The list becomes open outer, 1, open inner, 2, close outer, 3, close inner, 4, so the two spans
// overlap without either containing the other.
TEST_F(DevresTest, StraddlingGroupCanStillBeReleasedAfterItsOuterGoes)
{
    int outer, inner;
    ASSERT_NE(devres_open_group(&dev, &outer, GFP_KERNEL), nullptr);
    add_res(&dev, 1);
    ASSERT_NE(devres_open_group(&dev, &inner, GFP_KERNEL), nullptr);
    add_res(&dev, 2);
    devres_close_group(&dev, &outer);
    add_res(&dev, 3);
    devres_close_group(&dev, &inner);
    add_res(&dev, 4);
    // Takes 2 and 1 but must leave both markers of the inner group, or the next release would not
    // find it.
    EXPECT_EQ(devres_release_group(&dev, &outer), 2);
    undone.clear();
    // Resource 2 went with the outer group, so just 3 is left between the inner markers. Resource
    // 4 lies after them and waits for TearDown.
    EXPECT_EQ(devres_release_group(&dev, &inner), 1);
    EXPECT_EQ(undone, (std::vector<int>{3}));
    EXPECT_EQ(devres_release_group(&dev, &outer), 0) << "its record is gone";
}

// A null id has two meanings: when opening, the group gets an id of its own, which is returned;
// when closing or releasing, it selects the innermost group still open.
TEST_F(DevresTest, NullIdsNameTheGroupItselfAndTheInnermostOpenOne)
{
    // The returned pointer is the one way to name this group later, as the release of inner below
    // does.
    void* outer = devres_open_group(&dev, nullptr, GFP_KERNEL);
    void* inner = devres_open_group(&dev, nullptr, GFP_KERNEL);
    ASSERT_NE(outer, nullptr);
    ASSERT_NE(inner, nullptr);
    EXPECT_NE(outer, inner);
    add_res(&dev, 1);
    devres_close_group(&dev, nullptr);  // closes `inner`
    add_res(&dev, 2);
    EXPECT_EQ(devres_release_group(&dev, inner), 1);
    EXPECT_EQ(undone, (std::vector<int>{1}));
    undone.clear();
    // The outer group was never closed, so its span runs to the end of the list and takes resource
    // 2, added after the inner group was closed.
    EXPECT_EQ(devres_release_group(&dev, nullptr), 1) << "the outer group is the innermost open one now";
    EXPECT_EQ(undone, (std::vector<int>{2}));
    EXPECT_FALSE(warned_here());
}

// Removing a group drops its markers without undoing anything; its resources become ordinary
// records of the device.
TEST_F(DevresTest, RemovedGroupLeavesItsResources)
{
    int tag;
    ASSERT_NE(devres_open_group(&dev, &tag, GFP_KERNEL), nullptr);
    add_res(&dev, 1);
    add_res(&dev, 2);
    devres_close_group(&dev, &tag);
    devres_remove_group(&dev, &tag);
    EXPECT_TRUE(undone.empty());
    EXPECT_FALSE(warned_here());
    EXPECT_EQ(devres_release_device(&dev), 2);
    EXPECT_EQ(undone, (std::vector<int>{2, 1}));
}

// Close, release and remove with an unknown id each warn. The log is cleared between the calls so
// that one warning cannot satisfy the check for the next.
TEST_F(DevresTest, UnmatchedGroupsWarnAndChangeNothing)
{
    int nobody;
    add_res(&dev, 1);
    devres_close_group(&dev, &nobody);
    EXPECT_TRUE(warned_here());
    test_log.clear();
    devres_close_group(&dev, nullptr);  // no open group at all
    EXPECT_TRUE(warned_here());
    test_log.clear();
    EXPECT_EQ(devres_release_group(&dev, &nobody), 0);
    EXPECT_TRUE(warned_here());
    test_log.clear();
    devres_remove_group(&dev, &nobody);
    EXPECT_TRUE(warned_here());
    EXPECT_TRUE(undone.empty());
    // Resource 1 is still there after all four calls.
    EXPECT_EQ(devres_release_device(&dev), 1);
}

// Linking a record twice or freeing one still linked would corrupt the list: both stop the
// kernel instead, as does closing a group twice.
TEST_F(DevresTest, DoubleLinksAreFatal)
{
    // In this style the child process runs the test binary afresh up to the death statement. The
    // records are added in the child, so the parent's device stays empty and its leak check is not
    // upset.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The empty pattern accepts whatever the child prints; what is tested is that it dies.
    EXPECT_DEATH(
        {
            int* r = add_res(&dev, 1);
            devres_add(&dev, r);
        },
        "");
    EXPECT_DEATH(devres_free(add_res(&dev, 2)), "");
    EXPECT_DEATH(
        {
            int tag;
            (void)devres_open_group(&dev, &tag, GFP_KERNEL);
            devres_close_group(&dev, &tag);
            devres_close_group(&dev, &tag);
        },
        "");
}

TEST_F(DevresTest, GroupAllocationFailureAddsNothing)
{
    // The number is how many allocations still succeed before one fails, so 0 fails the very next
    // one.
    host::alloc_fail_after = 0;
    EXPECT_EQ(devres_open_group(&dev, nullptr, GFP_KERNEL), nullptr);
    host::alloc_fail_after = -1;
    EXPECT_EQ(devres_release_device(&dev), 0);
}

// The steps build on one another. The device holds 1 and 2 at first, then 1, 2 and 8 after the
// second devres_get, and the remaining calls take them off one at a time.
TEST_F(DevresTest, LookupPrimitives)
{
    int one = 1, two = 2, three = 3;
    add_res(&dev, 1);
    int* second = add_res(&dev, 2);

    // find: newest first, with and without a match; the record stays.
    EXPECT_EQ(*static_cast<int*>(devres_find(&dev, record_release, nullptr, nullptr)), 2);
    // Passes over the newer record 2 to reach 1.
    EXPECT_EQ(*static_cast<int*>(devres_find(&dev, record_release, match_value, &one)), 1);
    EXPECT_EQ(devres_find(&dev, record_release, match_value, &three), nullptr);
    // The release function is part of the lookup key, so a different function finds nothing even
    // without a match callback.
    EXPECT_EQ(devres_find(&dev, [](device*, void*) {}, nullptr, nullptr), nullptr) << "another kind";

    // get: an existing match wins and the new record is freed.
    int* fresh = static_cast<int*>(devres_alloc(record_release, sizeof(int), GFP_KERNEL));
    *fresh = 7;
    // This callback accepts anything, so the newest record, 2, is returned. fresh has been freed
    // by the call and must not be touched afterwards.
    EXPECT_EQ(devres_get(&dev, fresh, [](device*, void*, void*) { return 1; }, nullptr), second);
    int* lone = static_cast<int*>(devres_alloc(record_release, sizeof(int), GFP_KERNEL));
    *lone = 8;
    EXPECT_EQ(devres_get(&dev, lone, match_value, &three), lone) << "no match: the new one is added";

    // remove: off the list, neither undone nor freed.
    EXPECT_EQ(devres_remove(&dev, record_release, match_value, &two), second);
    EXPECT_TRUE(undone.empty());
    devres_free(second);
    EXPECT_EQ(devres_remove(&dev, record_release, match_value, &two), nullptr);

    // destroy and release: 0 or -ENOENT; only release undoes.
    int eight = 8;
    // Destroy frees the record without calling record_release, so 8 never appears in undone.
    EXPECT_EQ(devres_destroy(&dev, record_release, match_value, &eight), 0);
    EXPECT_EQ(devres_destroy(&dev, record_release, match_value, &eight), -ENOENT);
    EXPECT_TRUE(undone.empty());
    EXPECT_EQ(devres_release(&dev, record_release, match_value, &one), 0);
    EXPECT_EQ(undone, (std::vector<int>{1}));
    EXPECT_EQ(devres_release(&dev, record_release, match_value, &one), -ENOENT);
    // Nothing is left: 2 was removed, 8 destroyed and 1 released, while fresh was never linked.
    EXPECT_EQ(devres_release_device(&dev), 0);
}

TEST_F(DevresTest, ForEachVisitsMatchingRecordsNewestFirst)
{
    for (int i = 1; i <= 4; i++)
        add_res(&dev, i);
    int outer;
    ASSERT_NE(devres_open_group(&dev, &outer, GFP_KERNEL), nullptr);  // markers are skipped
    std::vector<int> seen;
    auto visit = [](device*, void* res, void* data) {
        static_cast<std::vector<int>*>(data)->push_back(*static_cast<int*>(res));
    };
    // The remainder is itself the match result: 1 for the numbers 1 and 3, 0 for 2 and 4.
    auto odd = [](device*, void* res, void*) { return *static_cast<int*>(res) % 2; };
    devres_for_each_res(&dev, record_release, odd, nullptr, visit, &seen);
    EXPECT_EQ(seen, (std::vector<int>{3, 1}));
    // A null visitor makes the call do nothing, so seen keeps its two entries.
    devres_for_each_res(&dev, record_release, nullptr, nullptr, nullptr, &seen);  // no visitor
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(DevresTest, SizesThatOverflowTheHeaderAllocateNothing)
{
    // 4294967295 - 4 = 4294967291. The payload size still fits in 32 bits, but adding a record
    // header of more than four bytes does not.
    const size_t huge = size_t(u32(-1)) - 4;
    EXPECT_EQ(devres_alloc(record_release, huge, GFP_KERNEL), nullptr);
    EXPECT_EQ(devm_kmalloc(&dev, huge, GFP_KERNEL), nullptr);
    EXPECT_EQ(host::alloc_live, live_before);
    EXPECT_EQ(devres_release_device(&dev), 0);
}

// Four blocks end up managed here. Calls that return null or hand back a constant must add no
// record, which the final count confirms.
TEST_F(DevresTest, ManagedMemoryHelpers)
{
    char* s = devm_kstrdup(&dev, "copy", GFP_KERNEL);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "copy");
    EXPECT_EQ(devm_kstrdup(&dev, nullptr, GFP_KERNEL), nullptr);
    // The width argument 3 is the number of bytes to print and N leaves out separators, so the
    // bytes 01, ab and ff become "01abff".
    char* f = devm_kasprintf(&dev, GFP_KERNEL, "spi-nor:%*phN", 3, "\x01\xab\xff");
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f, "spi-nor:01abff");
    const unsigned char bytes[] = {1, 2, 3, 4};
    auto* m = static_cast<unsigned char*>(devm_kmemdup(&dev, bytes, sizeof(bytes), GFP_KERNEL));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(m, bytes, sizeof(bytes)), 0);
    auto* z = static_cast<unsigned char*>(devm_kzalloc(&dev, 64, GFP_KERNEL));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(z, z + 64), std::vector<unsigned char>(64, 0));
    // The payload has to be aligned for the widest integers although a record header comes before
    // it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z) % alignof(unsigned long long), 0u);

    // A constant string is kept as it is, and freeing it is quietly ignored.
    const char* lit = "constant";
    // The same pointer comes back and nothing is recorded, so the devm_kfree below finds no record
    // and must still stay silent, unlike for the stack buffer further down.
    EXPECT_EQ(devm_kstrdup_const(&dev, lit, GFP_KERNEL), lit);
    devm_kfree(&dev, lit);
    EXPECT_FALSE(warned_here());

    // Early free of a managed block; a pointer never managed warns and frees nothing.
    long live = host::alloc_live;
    devm_kfree(&dev, s);
    // One block fewer, not two: the record and its payload share a single allocation.
    EXPECT_EQ(host::alloc_live, live - 1);
    char unmanaged[8];
    devm_kfree(&dev, unmanaged);
    EXPECT_TRUE(warned_here());
    EXPECT_EQ(host::alloc_live, live - 1);

    // Of the four managed blocks, s was freed early, which leaves three.
    EXPECT_EQ(devres_release_device(&dev), 3) << "the formatted string, the copy and the zeroed block";
}

TEST_F(DevresTest, ManagedActions)
{
    // Static because the action is a lambda turned into a plain function pointer and so cannot
    // capture. It is reset on entry since it keeps its value if the test is repeated.
    static int ran;
    ran = 0;
    void (*act)(void*) = [](void* data) { ran += *static_cast<int*>(data); };
    int one = 1, ten = 10, hundred = 100;
    ASSERT_EQ(devm_add_action(&dev, act, &one), 0);
    ASSERT_EQ(devm_add_action(&dev, act, &ten), 0);
    ASSERT_EQ(devm_add_action(&dev, act, &hundred), 0);
    // All three records share the function, so the data pointer decides which one goes.
    devm_remove_action(&dev, act, &one);
    EXPECT_EQ(ran, 0) << "removal does not run the action";
    devm_release_action(&dev, act, &ten);
    EXPECT_EQ(ran, 10);
    devm_remove_action(&dev, act, &one);
    EXPECT_TRUE(warned_here()) << "nothing recorded any more";
    EXPECT_EQ(devres_release_device(&dev), 1);
    // 10 from the early release plus 100 now; the 1 was removed and never ran.
    EXPECT_EQ(ran, 110) << "only the action still recorded runs at release";

    // Without memory for the record: plain add does not run the action, the reset form does.
    ran = 0;
    host::alloc_fail_after = 0;
    EXPECT_EQ(devm_add_action(&dev, act, &one), -ENOMEM);
    EXPECT_EQ(ran, 0);
    host::alloc_fail_after = 0;
    // On failure the action runs at once, so a caller can return the error without undoing its own
    // work first.
    EXPECT_EQ(devm_add_action_or_reset(&dev, act, &one), -ENOMEM);
    EXPECT_EQ(ran, 1);
    host::alloc_fail_after = -1;
    EXPECT_EQ(devres_release_device(&dev), 0);
}

TEST_F(DevresTest, ManagedPages)
{
    long pages = host::alloc_live;
    // The last argument is an order: 1 asks for two contiguous pages and 0 for one.
    unsigned long a = devm_get_free_pages(&dev, GFP_KERNEL, 1);
    unsigned long b = devm_get_free_pages(&dev, GFP_KERNEL, 0);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_GT(host::alloc_live, pages);
    devm_free_pages(&dev, a);
    // The first call removed the record for this address, so the second warns and leaves b alone,
    // as the count of 1 below shows.
    devm_free_pages(&dev, a);
    EXPECT_TRUE(warned_here()) << "freed once already";
    EXPECT_EQ(devres_release_device(&dev), 1);
    EXPECT_EQ(host::alloc_live, pages);

    // The pages come, the record does not: the pages go back.
    host::alloc_fail_after = 1;
    // With the limit at 1, the pages take the one allocation that succeeds and the record gets the
    // failure. The helper must then free the pages itself and report 0.
    EXPECT_EQ(devm_get_free_pages(&dev, GFP_KERNEL, 0), 0u);
    host::alloc_fail_after = -1;
    EXPECT_EQ(host::alloc_live, pages);
}

TEST_F(DevresTest, ManagedPerCpuAreas)
{
    // The per-CPU allocator's first chunk, as the boot sets it up.
    alignas(4096) static char unit[8 * 4096];
    // The allocator serves areas out of this buffer, which is static and so stays valid for the
    // whole run.
    percpu_test_setup(unit);
    void* a = __devm_alloc_percpu(&dev, 16, 8);
    void* b = __devm_alloc_percpu(&dev, 8, 8);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    devm_free_percpu(&dev, a);
    EXPECT_FALSE(warned_here());
    devm_free_percpu(&dev, a);
    EXPECT_TRUE(warned_here()) << "freed once already";
    // Released here and not left to TearDown, because b has to go back before the per-CPU setup is
    // torn down.
    EXPECT_EQ(devres_release_device(&dev), 1) << "only b was left";
    percpu_test_teardown();
}

// A driver whose probe takes managed memory, pages and an action: unbinding gives all of it
// back, and a failed probe does too.
struct UnbindTest : DeviceModelTest {
    bus_type bus{};
    driver drv{};
    device dev{};
    // Static because probe is called through a plain function pointer and has no fixture to reach.
    static inline int action_runs;
    static inline int probe_result;
    // Takes one of each kind of managed resource and never undoes anything on its error paths: the
    // driver core does that when probe fails.
    static int probe(device* d)
    {
        if (!devm_kmalloc(d, 100, GFP_KERNEL) || !devm_kstrdup(d, "name", GFP_KERNEL) ||
            !devm_kasprintf(d, GFP_KERNEL, "%s-%d", "irq", 3) || !devm_get_free_pages(d, GFP_KERNEL, 0))
            return -ENOMEM;
        if (!devres_open_group(d, nullptr, GFP_KERNEL))
            return -ENOMEM;
        if (!devm_kzalloc(d, 8, GFP_KERNEL))
            return -ENOMEM;
        int err = devm_add_action_or_reset(d, [](void*) { action_runs++; }, nullptr);
        // probe_result is looked at last, so a failure forced by the test happens with all
        // resources already held.
        return err ? err : probe_result;  // the group stays open: unbinding takes it too
    }
    void SetUp() override
    {
        DeviceModelTest::SetUp();
        action_runs = 0;
        probe_result = 0;
        bus.name = "mbus";
        bus.match = [](device*, driver*) { return 1; };
        ASSERT_EQ(bus_register(&bus), 0);
        drv.name = "mdrv";
        drv.bus = &bus;
        drv.probe = probe;
        ASSERT_EQ(driver_register(&drv), 0);
        // The device is only filled in here; the test registers it once it has read its baseline.
        dev.bus = &bus;
        dev.init_name = "m0";
        dev.release = [](device*) {};
    }
    void TearDown() override
    {
        // Reverse of SetUp: the driver goes before the bus it is registered on.
        driver_unregister(&drv);
        bus_unregister(&bus);
        DeviceModelTest::TearDown();
    }
};

TEST_F(UnbindTest, ManagedAllocationsGoBackAtUnbindAndOnFailedProbe)
{
    // Binding adds and removes the driver's links: kernfs's node-number tree is left out.
    long live = host_sysfs_alloc_live();
    ASSERT_EQ(device_register(&dev), 0);
    ASSERT_EQ(dev.driver, &drv);
    device_release_driver(&dev);
    EXPECT_EQ(action_runs, 1);
    // The device is still registered and holds allocations of its own, so later rounds are
    // compared with this figure and not with live.
    long unbound = host_sysfs_alloc_live();

    // Another bind and unbind leave exactly what the first unbind left.
    ASSERT_EQ(device_attach(&dev), 1);
    // 4 + 1 + 1 + 1 + 1 = 8. It is a lower bound because binding also allocates for itself, for
    // example for the driver's links.
    EXPECT_GE(host_sysfs_alloc_live(), unbound + 8) << "four blocks, a page, a group, an action, a page record";
    device_release_driver(&dev);
    EXPECT_EQ(action_runs, 2);
    EXPECT_EQ(host_sysfs_alloc_live(), unbound);

    probe_result = -EIO;
    // 0 means no driver was bound; the probe's own error is not returned here.
    ASSERT_EQ(device_attach(&dev), 0);
    EXPECT_EQ(dev.driver, nullptr);
    EXPECT_EQ(action_runs, 3) << "a failed probe undoes its resources";
    EXPECT_EQ(host_sysfs_alloc_live(), unbound);
    device_unregister(&dev);
    EXPECT_EQ(host_sysfs_alloc_live(), live);
}

}  // namespace
