// mincore over real regions, page tables and a real page cache: the vector of anonymous
// regions (by their entries), of file regions (by the cache, mapped or not, up to date only),
// of regions the caller may not inspect (all resident), the batching across the one-page
// buffer, holes after a partly filled vector, and the refusals of bad ranges and vectors.
#include "madvise_fixture.h"

#include <host_cred.h>

namespace varnu::madvtest {
namespace {

using vec_t = std::vector<unsigned char>;

// A vector prefilled with 0xee, so that bytes mincore did not write show.
vec_t untouched(size_t n) { return vec_t(n, 0xee); }

TEST_F(MadviseTest, AnonymousPagesAreResidentByTheirEntries)
{
    region(BASE, 6, RW_PRIVATE);
    map(BASE, 'a');
    map(BASE + 2 * PG, 'b');
    // A page being migrated is still in memory; a swap entry names a page out of memory
    // (no swap cache can hold it: there is no swap area).
    *entry(BASE + 3 * PG) = swp_entry_pte(SWP_MIGRATION_READ, 5);
    *entry(BASE + 4 * PG) = swp_entry_pte(1, 7);
    vec_t v = untouched(6);
    ASSERT_EQ(mincore(BASE, 6 * PG, v.data()), 0);
    EXPECT_EQ(v, (vec_t{1, 0, 1, 1, 0, 0}));
    *entry(BASE + 3 * PG) = 0;
    *entry(BASE + 4 * PG) = 0;
}

TEST_F(MadviseTest, FilePagesAreResidentWhenCachedAndUpToDateMappedOrNot)
{
    // File pages 2-7 mapped at BASE: page 3 mapped, 5 cached only, 6 cached but not read yet.
    region(BASE, 6, RO_SHARED, &file_ops, 2);
    ASSERT_NE(touch(BASE + PG), nullptr);
    put_page(cache_page(the_mapping, 5));
    put_page(cache_page(the_mapping, 6, false));
    // A page of the file outside the mapping does not show.
    put_page(cache_page(the_mapping, 1));
    vec_t v = untouched(6);
    ASSERT_EQ(mincore(BASE, 6 * PG, v.data()), 0);
    EXPECT_EQ(v, (vec_t{0, 1, 0, 1, 0, 0}));

    // Discarding the mapping leaves the cache, and so the residency, as it was.
    ASSERT_EQ(madvise(BASE, 6 * PG, MADV_DONTNEED), 0);
    ASSERT_TRUE(pte_none(peek(BASE + PG)));
    v = untouched(6);
    ASSERT_EQ(mincore(BASE, 6 * PG, v.data()), 0);
    EXPECT_EQ(v, (vec_t{0, 1, 0, 1, 0, 0}));
}

TEST_F(MadviseTest, RegionsTheCallerMayNotInspectShowEveryPageResident)
{
    region(BASE, 3, RO_SHARED, &file_ops);
    region(BASE + 3 * PG, 2, RW_PRIVATE, &special_ops);
    file.ino.i_mode = S_IFREG | 0444;
    file.ino.i_uid = kuid_t{1000};
    {
        host::cred_scope who;
        who.unprivileged();
        who.playing.uid = who.playing.euid = who.playing.fsuid = kuid_t{2000};
        vec_t v = untouched(5);
        ASSERT_EQ(mincore(BASE, 5 * PG, v.data()), 0);
        EXPECT_EQ(v, (vec_t{1, 1, 1, 1, 1}));
    }
    // The file's owner sees its cache; the special mapping stays hidden.
    file.ino.i_uid = GLOBAL_ROOT_UID;
    vec_t v = untouched(5);
    ASSERT_EQ(mincore(BASE, 5 * PG, v.data()), 0);
    EXPECT_EQ(v, (vec_t{0, 0, 0, 1, 1}));
}

TEST_F(MadviseTest, LongRangesAreFilledInBatchesAcrossRegions)
{
    // 4100 pages, more than one buffer, then a second region right after it.
    const unsigned long pages = 4100;
    region(BASE, pages, RW_PRIVATE);
    region(BASE + pages * PG, 3, RW_PRIVATE | VM_DONTCOPY);
    for (unsigned long i : {0ul, 4095ul, 4096ul, 4099ul, 4101ul})
        map(BASE + i * PG, 'z');
    vec_t v = untouched(pages + 3);
    ASSERT_EQ(mincore(BASE, (pages + 3) * PG, v.data()), 0);
    for (unsigned long i = 0; i < pages + 3; i++) {
        bool want = i == 0 || i == 4095 || i == 4096 || i == 4099 || i == 4101;
        ASSERT_EQ(v[i], want ? 1 : 0) << "page " << i;
    }
}

TEST_F(MadviseTest, AHoleEndsTheCallAfterTheVectorWasFilledUpToIt)
{
    region(BASE, 2, RW_PRIVATE);
    region(BASE + 3 * PG, 2, RW_PRIVATE);
    map(BASE + PG, 'h');
    map(BASE + 3 * PG, 'h');
    vec_t v = untouched(5);
    EXPECT_EQ(mincore(BASE, 5 * PG, v.data()), -ENOMEM);
    EXPECT_EQ(v, (vec_t{0, 1, 0xee, 0xee, 0xee}));
    // Starting in the hole: nothing written.
    v = untouched(5);
    EXPECT_EQ(mincore(BASE + 2 * PG, 2 * PG, v.data()), -ENOMEM);
    EXPECT_EQ(v, untouched(5));
}

TEST_F(MadviseTest, MincoreRefusesBadRangesAndVectors)
{
    const unsigned long top = TASK_SIZE_USER - 2 * PG;
    region(BASE, 2, RW_PRIVATE);
    region(top, 2, RW_PRIVATE);
    map(BASE, 'r');
    vec_t good = untouched(4);
    // A vector beyond the address limit, and one whose copy faults.
    auto* beyond = reinterpret_cast<unsigned char*>(get_addr_limit());
    vec_t faulting(4);
    struct {
        const char* what;
        unsigned long start;
        size_t len;
        unsigned char* vec;
        long expect;
    } cases[] = {
        {"misaligned start", BASE + 1, PG, good.data(), -EINVAL},
        {"misaligned start, length 0", BASE + 0x800, 0, good.data(), -EINVAL},
        {"length 0", BASE, 0, good.data(), 0},
        {"wrapping round the top", top, size_t(0) - top + PG, good.data(), -ENOMEM},
        {"beyond the address space", top, 3 * PG, good.data(), -ENOMEM},
        {"starting beyond the address space", TASK_SIZE_USER, PG, good.data(), -ENOMEM},
        {"a length of the whole address space", 0, size_t(-1), good.data(), -ENOMEM},
        {"vector beyond the address limit", BASE, 2 * PG, beyond, -EFAULT},
        {"vector that faults", BASE, 2 * PG, faulting.data(), -EFAULT},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<host::fault_window> window;
        if (c.vec == faulting.data())
            window.emplace(faulting.data(), faulting.size());
        EXPECT_EQ(mincore(c.start, c.len, c.vec), c.expect);
        EXPECT_EQ(good, untouched(4)) << "the vector was written";
    }
    // No page for the buffer: nothing written, try again.
    host::alloc_fail_after = 0;
    EXPECT_EQ(mincore(BASE, 2 * PG, good.data()), -EAGAIN);
    host::alloc_fail_after = -1;
    EXPECT_EQ(good, untouched(4));
    // A length that is not a multiple of a page covers the partial page too.
    vec_t v = untouched(4);
    ASSERT_EQ(mincore(BASE, PG + 1, v.data()), 0);
    EXPECT_EQ(v, (vec_t{1, 0, 0xee, 0xee}));
}

}  // namespace
}  // namespace varnu::madvtest
