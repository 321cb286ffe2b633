// General-purpose pools against a model of the units in use: the search algorithms,
// alignment of addresses (not unit numbers), several chunks, and the byte accounting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <host_alloc.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gen_pool.h>
#include <varnu/rcupdate.h>

using namespace varnu;

namespace {

// Owns the pool a test creates and destroys it even when an assertion ends the test early. Tests
// give back their runs before they finish, so the pool is normally empty by then. The barrier
// comes last, so that RCU callbacks queued up to that point have run before the next test starts.
struct GenPool : ::testing::Test {
    gen_pool* pool = nullptr;
    void TearDown() override
    {
        if (pool)
            gen_pool_destroy(pool);
        rcu_barrier();
    }
};

TEST_F(GenPool, RunsAreRoundedToUnitsAndAccountedExactly)
{
    // Order 5 means units of 32 bytes: a request for 1 byte takes 32 and one for 40 takes 64.
    pool = gen_pool_create(5, -1);
    ASSERT_NE(pool, nullptr);
    ASSERT_EQ(gen_pool_add_virt(pool, 0x10000, 0x80000, 1024, -1), 0);
    EXPECT_EQ(gen_pool_size(pool), 1024u);
    // An empty request gives 0, the same value as a failed allocation.
    EXPECT_EQ(gen_pool_alloc(pool, 0), 0u);

    unsigned long a = gen_pool_alloc(pool, 1);
    EXPECT_EQ(a, 0x10000u);
    EXPECT_EQ(gen_pool_avail(pool), 1024u - 32);
    unsigned long b = gen_pool_alloc(pool, 40);
    EXPECT_EQ(b, 0x10020u);
    EXPECT_EQ(gen_pool_avail(pool), 1024u - 32 - 64);
    // The offset into the chunk carries over: 0x10025 - 0x10000 = 0x25, added to 0x80000.
    EXPECT_EQ(gen_pool_virt_to_phys(pool, b + 5), 0x80025u);
    EXPECT_EQ(gen_pool_virt_to_phys(pool, 0x10000 + 1024), 0xFFFFFFFFu) << "one past the end";

    // Frees take the size first asked for and round it up the same way, so 40 gives back both
    // units.
    gen_pool_free(pool, a, 1);
    gen_pool_free(pool, b, 40);
    EXPECT_EQ(gen_pool_avail(pool), 1024u);
    EXPECT_EQ(gen_pool_alloc(pool, 1024), 0x10000u) << "the whole chunk after the frees";
    EXPECT_EQ(gen_pool_alloc(pool, 1), 0u);
    gen_pool_free(pool, 0x10000, 1024);

    EXPECT_EQ(gen_pool_add(pool, 0x20000, 0, -1), -EINVAL) << "an empty chunk";
}

TEST_F(GenPool, ChunksAreSearchedNewestFirstAndReportTheirOwner)
{
    pool = gen_pool_create(4, -1);
    int owner_a, owner_b;
    // This chunk needs real memory because the zeroing allocation below writes to it; 0x1000 in
    // the other chunk is just a number and is never dereferenced.
    alignas(16) static unsigned char mem[64];
    const unsigned long b = reinterpret_cast<unsigned long>(mem);
    memset(mem, 0xaa, sizeof(mem));
    ASSERT_EQ(gen_pool_add_owner(pool, 0x1000, 0x1000, 64, -1, &owner_a), 0);
    ASSERT_EQ(gen_pool_add_owner(pool, b, 0x9000, 64, -1, &owner_b), 0);
    void* owner = nullptr;
    // Takes three of the four 16-byte units in the newer chunk, leaving one.
    EXPECT_EQ(gen_pool_alloc_owner(pool, 48, &owner), b);
    EXPECT_EQ(owner, &owner_b);
    EXPECT_EQ(gen_pool_alloc_owner(pool, 32, &owner), 0x1000u) << "no room left in the newer chunk";
    EXPECT_EQ(owner, &owner_a);
    // The newer chunk has 16 bytes left and the older one 32, so 64 fits nowhere, and the owner
    // from the previous call must be cleared.
    EXPECT_EQ(gen_pool_alloc_owner(pool, 64, &owner), 0u);
    EXPECT_EQ(owner, nullptr);
    phys_addr_t dma = 0;
    // One unit still fits the newer chunk, at offset 48, which is 0x30 past its physical start
    // 0x9000.
    void* p = gen_pool_dma_zalloc(pool, 16, &dma);
    EXPECT_EQ(p, mem + 48);
    EXPECT_EQ(dma, 0x9030u);
    EXPECT_EQ(mem[48], 0);
    EXPECT_EQ(mem[63], 0);
    EXPECT_EQ(mem[47], 0xaa) << "only the range is zeroed";
    gen_pool_free_owner(pool, b, 48, &owner);
    EXPECT_EQ(owner, &owner_b);
    gen_pool_free(pool, b + 48, 16);
    gen_pool_free(pool, 0x1000, 32);
    EXPECT_EQ(gen_pool_avail(pool), 128u);
    EXPECT_EQ(gen_pool_dma_alloc(nullptr, 16, &dma), nullptr);
}

TEST_F(GenPool, BestFitTakesTheSmallestGap)
{
    // Order 0 makes a unit one byte, so addresses count units directly from 0x100.
    pool = gen_pool_create(0, -1);
    ASSERT_EQ(gen_pool_add(pool, 0x100, 12, -1), 0);
    // Gaps of 3, 1 and 2 units: used 0..0, free 1..3, used 4, free 5, used 6, free 7..8, used 9..11.
    ASSERT_EQ(gen_pool_alloc(pool, 12), 0x100u);
    // One run of 12 is given back piece by piece, which works because a free names its own address
    // and size.
    for (unsigned long u : {1ul, 2ul, 3ul, 5ul, 7ul, 8ul})
        gen_pool_free(pool, 0x100 + u, 1);
    gen_pool_set_algo(pool, gen_pool_best_fit, nullptr);
    // The one-unit gap at 5 is an exact fit, though first fit would have taken unit 1.
    EXPECT_EQ(gen_pool_alloc(pool, 1), 0x105u);
    EXPECT_EQ(gen_pool_alloc(pool, 1), 0x107u) << "then the 2-unit gap";
    // Units 1 to 3 and unit 8 are free now, so two in a row exist only at 1.
    EXPECT_EQ(gen_pool_alloc(pool, 2), 0x101u);
    // A null algorithm selects the default, first fit.
    gen_pool_set_algo(pool, nullptr, nullptr);
    EXPECT_EQ(pool->algo, gen_pool_first_fit);
    for (unsigned long u : {1ul, 2ul, 5ul, 7ul})
        gen_pool_free(pool, 0x100 + u, 1);
    // Units 3 and 8 are free already; these two loops return the other ten.
    for (unsigned long u : {0ul, 4ul, 6ul, 9ul, 10ul, 11ul})
        gen_pool_free(pool, 0x100 + u, 1);
    EXPECT_EQ(gen_pool_avail(pool), 12u);
}

TEST_F(GenPool, FixedOffsetAllocatesExactlyThereOrNothing)
{
    pool = gen_pool_create(3, -1);
    ASSERT_EQ(gen_pool_add(pool, 0x4000, 256, -1), 0);
    // The offset is in bytes from the start of the chunk: 0x4000 + 64 = 0x4040, and 16 bytes take
    // two 8-byte units there.
    genpool_data_fixed at = {64};
    EXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_fixed_alloc, &at), 0x4040u);
    EXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &at), 0u) << "busy offset";
    genpool_data_fixed odd = {12};
    EXPECT_EQ(gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &odd), 0u) << "not a multiple of the unit";
    gen_pool_free(pool, 0x4040, 16);
}

// Alignment is of the returned address: the chunk itself starts off alignment.
TEST_F(GenPool, AlignedAllocationsAreAlignedAddresses)
{
    pool = gen_pool_create(4, -1);
    // The first address aligned to 64 is 0x10040, which is unit 1. A search that aligned unit
    // numbers would wrongly offer unit 0.
    const unsigned long base = 0x10030;  // 16-aligned, not 64-aligned
    ASSERT_EQ(gen_pool_add_virt(pool, base, 0x30, 4096, -1), 0);
    std::mt19937 rng(5);
    std::vector<std::pair<unsigned long, size_t>> live;
    for (int i = 0; i < 200; i++) {
        // Gives 16, 32, 64, 128 or 256.
        int align = 16 << (rng() % 5);
        size_t size = 1 + rng() % 100;
        phys_addr_t dma;
        void* p = gen_pool_dma_alloc_align(pool, size, &dma, align);
        // With up to 200 requests and fewer frees the pool may have no fitting run, which is a
        // valid outcome here.
        if (!p)
            continue;
        unsigned long a = reinterpret_cast<unsigned long>(p);
        ASSERT_EQ(a % unsigned(align), 0u) << "align " << align;
        // The chunk's physical start is 0x30, so both addresses must lie at the same offset.
        ASSERT_EQ(dma, phys_addr_t(a - base + 0x30));
        live.emplace_back(a, size);
        // About one success in three also frees a random live run, which leaves holes for later
        // searches to deal with.
        if (rng() % 3 == 0) {
            auto [fa, fs] = live[rng() % live.size()];
            gen_pool_free(pool, fa, fs);
            live.erase(std::find(live.begin(), live.end(), std::make_pair(fa, fs)));
        }
    }
    // Order alignment: runs start at a multiple of their size rounded up to a power of two.
    unsigned long o = gen_pool_alloc_algo(pool, 48, gen_pool_first_fit_order_align, nullptr);
    // 48 bytes are three units, rounded up to four, so the run starts at unit 0, 4, 8 and so on.
    // This is counted from the chunk start and not by address: unit 4 is 0x10070. The pool may
    // also be too full, hence the test for 0.
    if (o) {
        EXPECT_EQ((o - base) / 16 % 4, 0u);
        live.emplace_back(o, 48);
    }
    genpool_data_align bad = {24};
    EXPECT_EQ(gen_pool_alloc_algo(pool, 16, gen_pool_first_fit_align, &bad), 0u) << "not a power of two";
    for (auto [a, s] : live)
        gen_pool_free(pool, a, s);
    EXPECT_EQ(gen_pool_avail(pool), 4096u);
}

// First fit over two chunks against a unit map: every allocation lands on free units, is
// the lowest fitting run of its chunk, and frees return exactly what was taken.
TEST_F(GenPool, FirstFitMatchesAModelAcrossChunks)
{
    // Units of 4 bytes: the chunks of 400 and 148 bytes match the 100 and 37 flags of the models.
    pool = gen_pool_create(2, -1);
    struct chunk_model {
        unsigned long start;
        std::vector<bool> used;
    };
    std::vector<chunk_model> chunks = {{0x1000, std::vector<bool>(100)}, {0x9000, std::vector<bool>(37)}};
    ASSERT_EQ(gen_pool_add(pool, 0x1000, 400, -1), 0);
    ASSERT_EQ(gen_pool_add(pool, 0x9000, 148, -1), 0);
    std::map<unsigned long, size_t> live;
    std::mt19937 rng(77);
    for (int i = 0; i < 5000; i++) {
        // Allocates in about half of the steps, and also whenever nothing is live to be freed.
        if (rng() % 2 || live.empty()) {
            size_t size = 1 + rng() % 40;
            // Rounds up to whole units: 5 bytes give (5 + 3) / 4 = 2.
            size_t units = (size + 3) / 4;
            unsigned long a = gen_pool_alloc(pool, size);
            // Expected: newest chunk first, lowest run there.
            unsigned long want = 0;
            // Index 1 is the chunk added last. The loop stops at the first chunk with a fit, since
            // `want` is then no longer 0.
            for (int c = 1; c >= 0 && !want; c--) {
                auto& m = chunks[size_t(c)];
                size_t free_units = size_t(std::count(m.used.begin(), m.used.end(), false));
                // A chunk with fewer free bytes than asked for cannot hold the run, so the scan is
                // skipped. Enough free bytes do not promise a fit, as they may be scattered.
                if (size > free_units * 4)
                    continue;
                for (size_t u = 0; u + units <= m.used.size(); u++) {
                    if (std::none_of(m.used.begin() + long(u), m.used.begin() + long(u + units),
                                     [](bool b) { return b; })) {
                        want = m.start + u * 4;
                        break;
                    }
                }
            }
            ASSERT_EQ(a, want);
            if (!a)
                continue;
            // The older chunk ends at 0x1000 + 400, well below 0x9000, so the address alone tells
            // which model to update.
            auto& m = chunks[a >= 0x9000 ? 1 : 0];
            for (size_t u = 0; u < units; u++)
                m.used[(a - m.start) / 4 + u] = true;
            // Keeps the size in bytes as requested, because the free must be given the same
            // figure.
            live[a] = size;
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            gen_pool_free(pool, it->first, it->second);
            auto& m = chunks[it->first >= 0x9000 ? 1 : 0];
            for (size_t u = 0; u < (it->second + 3) / 4; u++)
                m.used[(it->first - m.start) / 4 + u] = false;
            live.erase(it);
        }
        size_t avail = 0;
        // Compared after each step, failed allocations included, so a wrong count is caught where
        // it arises.
        for (auto& m : chunks)
            avail += size_t(std::count(m.used.begin(), m.used.end(), false)) * 4;
        ASSERT_EQ(gen_pool_avail(pool), avail);
    }
    for (auto [a, s] : live)
        gen_pool_free(pool, a, s);
}

// Pools that belong to a device: found by name, refused twice, destroyed with the device.
struct GenPoolDevm : ::testing::Test {
    device dev{};
    long live_before = 0;
    void SetUp() override
    {
        // The device is built by hand, so its lock and list head must be ready before a managed
        // record is added.
        spin_lock_init(&dev.devres_lock);
        list_init(&dev.devres_head);
        // The baseline is taken before the test creates anything, so the comparison in TearDown
        // covers the whole test.
        live_before = host::alloc_live;
    }
    void TearDown() override
    {
        // Failure injection is global; switching it off here keeps it from reaching the next test.
        host::alloc_fail_after = -1;
        devres_release_device(&dev);
        EXPECT_EQ(host::alloc_live, live_before) << "a record, pool or name leaked";
    }
};

TEST_F(GenPoolDevm, PoolsAreFoundByNameAndNullNamesMatchOnlyEachOther)
{
    // Rows cover a hit at either end of the list, an unnamed pool, a null and a real name that
    // must not match each other, a mere prefix, and a device without pools.
    struct {
        std::vector<const char*> created;
        const char* asked;
        int found;  // index into created, -1 for none
    } cases[] = {
        {{"sram", nullptr, "ocram"}, "sram", 0},
        {{"sram", nullptr, "ocram"}, "ocram", 2},
        {{"sram", nullptr, "ocram"}, nullptr, 1},
        {{"sram"}, nullptr, -1},
        {{nullptr}, "sram", -1},
        {{"sram"}, "sra", -1},
        {{}, "sram", -1},
    };
    for (auto& c : cases) {
        std::vector<gen_pool*> pools;
        for (const char* name : c.created) {
            gen_pool* p = devm_gen_pool_create(&dev, 3, -1, name);
            ASSERT_FALSE(IS_ERR(p));
            pools.push_back(p);
        }
        gen_pool* want = c.found < 0 ? nullptr : pools[size_t(c.found)];
        EXPECT_EQ(gen_pool_get(&dev, c.asked), want) << (c.asked ? c.asked : "(null)");
        // Returns one record for each pool created and empties the device, so the next row can use
        // the same names again.
        EXPECT_EQ(devres_release_device(&dev), int(c.created.size()));
    }
}

TEST_F(GenPoolDevm, SecondPoolOfOneNameIsRefusedAndNamesAreCopied)
{
    // A name in writable memory must be copied: the caller may reuse its buffer.
    char buf[] = "sram";
    gen_pool* first = devm_gen_pool_create(&dev, 5, -1, buf);
    ASSERT_FALSE(IS_ERR(first));
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->name, buf);
    // Overwriting the buffer shows that lookups read the pool's own copy.
    std::strcpy(buf, "xxxx");
    EXPECT_EQ(gen_pool_get(&dev, "sram"), first);

    long live = host::alloc_live;
    gen_pool* second = devm_gen_pool_create(&dev, 5, -1, "sram");
    ASSERT_TRUE(IS_ERR(second));
    EXPECT_EQ(PTR_ERR(second), -EINVAL);
    EXPECT_EQ(host::alloc_live, live) << "a refused pool allocates nothing";
    EXPECT_EQ(gen_pool_get(&dev, "sram"), first);

    // A null name is a slot of its own: the first unnamed pool is accepted beside "sram", the
    // second is refused.
    gen_pool* unnamed = devm_gen_pool_create(&dev, 5, -1, nullptr);
    ASSERT_FALSE(IS_ERR(unnamed));
    EXPECT_EQ(PTR_ERR(devm_gen_pool_create(&dev, 5, -1, nullptr)), -EINVAL);

    // Another device keeps its own names.
    device other{};
    // This device is outside the fixture, so the test has to set it up here and release it below
    // before it goes out of scope.
    spin_lock_init(&other.devres_lock);
    list_init(&other.devres_head);
    gen_pool* theirs = devm_gen_pool_create(&other, 5, -1, "sram");
    ASSERT_FALSE(IS_ERR(theirs));
    EXPECT_EQ(gen_pool_get(&other, "sram"), theirs);
    EXPECT_EQ(gen_pool_get(&dev, "sram"), first);
    EXPECT_EQ(devres_release_device(&other), 1);
}

TEST_F(GenPoolDevm, ReleasingTheDeviceDestroysItsPoolsAndChunks)
{
    char name[] = "buffers";
    gen_pool* a = devm_gen_pool_create(&dev, 4, -1, name);
    gen_pool* b = devm_gen_pool_create(&dev, 2, -1, "sram");
    ASSERT_FALSE(IS_ERR(a));
    ASSERT_FALSE(IS_ERR(b));
    ASSERT_EQ(gen_pool_add(a, 0x4000, 4096, -1), 0);
    ASSERT_EQ(gen_pool_add(b, 0x8000, 256, -1), 0);
    ASSERT_EQ(gen_pool_add(b, 0x9000, 256, -1), 0);
    unsigned long x = gen_pool_alloc(b, 16);
    ASSERT_NE(x, 0u);
    // Returned before the release, so that the pool has no run outstanding when it is destroyed.
    gen_pool_free(b, x, 16);
    EXPECT_GT(host::alloc_live, live_before);

    // The count is of records, one for each pool; that the second pool has two chunks does not
    // change it.
    EXPECT_EQ(devres_release_device(&dev), 2);
    EXPECT_EQ(host::alloc_live, live_before);
    EXPECT_EQ(gen_pool_get(&dev, "sram"), nullptr);
    EXPECT_EQ(gen_pool_get(&dev, "buffers"), nullptr);
    EXPECT_TRUE(list_empty(&dev.devres_head));
    EXPECT_EQ(devres_release_device(&dev), 0);
}

// Every allocation of the creation may fail: the name copy, the record and the pool.
TEST_F(GenPoolDevm, OutOfMemoryLeavesNothingBehind)
{
    // A writable array, so that the copy of the name is one of the allocations counted below.
    char name[] = "sram";
    // Lets 0, 1, 2 and then 3 allocations succeed, so each of the three in turn is the one that
    // fails; the loop ends at the first success.
    for (long fail_after = 0;; fail_after++) {
        host::alloc_fail_after = fail_after;
        gen_pool* p = devm_gen_pool_create(&dev, 3, -1, name);
        // Switched off straight after the call, so that the injected failure hits the creation
        // alone.
        host::alloc_fail_after = -1;
        if (!IS_ERR(p)) {
            EXPECT_EQ(fail_after, 3) << "a copied name, the record and the pool";
            EXPECT_EQ(gen_pool_get(&dev, "sram"), p);
            break;
        }
        EXPECT_EQ(PTR_ERR(p), -ENOMEM);
        EXPECT_EQ(host::alloc_live, live_before) << "after " << fail_after << " allocations";
        EXPECT_EQ(gen_pool_get(&dev, "sram"), nullptr);
        // Bounds the loop: if creation still failed with three allocations allowed, it would
        // otherwise never end.
        ASSERT_LT(fail_after, 3);
    }
}

// The record primitives under the pools: undone newest first, each exactly once.
TEST_F(GenPoolDevm, ManagedRecordsAreUndoneNewestFirst)
{
    // Static, so that the lambda can use it without a capture and still convert to a plain
    // function pointer. It outlives the test, hence the clear.
    static std::vector<int> undone;
    undone.clear();
    auto release = [](device*, void* res) { undone.push_back(*static_cast<int*>(res)); };
    for (int i = 1; i <= 3; i++) {
        int* r = static_cast<int*>(devres_alloc(release, sizeof(int), GFP_KERNEL));
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(*r, 0) << "payloads are zero-filled";
        *r = i;
        devres_add(&dev, r);
    }
    // A record of another kind is not found by this kind, and one never added is just freed.
    auto other = [](device*, void*) { undone.push_back(-1); };
    // Records are told apart by their release function; the null arguments leave out the further
    // match.
    EXPECT_EQ(devres_find(&dev, other, nullptr, nullptr), nullptr);
    int* found = static_cast<int*>(devres_find(&dev, release, nullptr, nullptr));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 3) << "the newest record";
    // Freeing a record that was never added must not run its release, or -1 would turn up in
    // `undone`.
    devres_free(devres_alloc(other, 8, GFP_KERNEL));
    devres_free(nullptr);
    EXPECT_EQ(devres_alloc(release, size_t(u32(-1)), GFP_KERNEL), nullptr) << "header overflows 32 bits";

    // The release passes each payload to its function, so the numbers written above come back in
    // reverse order.
    EXPECT_EQ(devres_release_device(&dev), 3);
    EXPECT_EQ(undone, (std::vector<int>{3, 2, 1}));
}

}  // namespace
