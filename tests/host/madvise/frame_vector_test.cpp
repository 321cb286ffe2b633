// Frame vectors over real regions: ordinary memory pinned as referenced pages, raw-frame and
// I/O regions as bare frame numbers (no reference taken, none dropped), the conversions
// between the two forms, and the refusals; and a kernel thread adopting an address space.
#include "madvise_fixture.h"

#include <host_sched.h>
#include <varnu/frame_vector.h>
#include <varnu/mmu_context.h>
#include <varnu/sched/mm.h>

namespace varnu::madvtest {
namespace {

constexpr unsigned long RAW = RW_SHARED | VM_IO | VM_PFNMAP;

class FrameVectorTest : public MadviseTest {
protected:
    // A frame mapped at addr as a driver's remapping does: a special entry, no reference of
    // the mapping's own. The test owns the frame's page.
    std::vector<page*> frames;
    std::vector<unsigned long> frame_addrs;
    page* map_frame(unsigned long addr)
    {
        page* p = alloc_page(GFP_KERNEL | __GFP_ZERO);
        pte_t* pte = entry(addr);
        if (!p || !pte) {
            ADD_FAILURE() << "cannot map a frame";
            return p;
        }
        set_pte_at(&mm, addr, pte, pte_mkspecial(mk_pte(p, PAGE_SHARED)));
        frames.push_back(p);
        frame_addrs.push_back(addr);
        return p;
    }
    void TearDown() override
    {
        // The frames' entries are cleared before the teardown's zap, which would take them
        // for pages of the mapping.
        for (unsigned long addr : frame_addrs)
            *entry(addr) = 0;
        for (page* p : frames)
            put_page(p);
        MadviseTest::TearDown();
    }
};

TEST_F(FrameVectorTest, CreateRefusesEmptyAndOversizedVectors)
{
    for (u32 n : {0u, 0x10000000u, 0xffffffffu}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(frame_vector_create(n), nullptr);
    }
    frame_vector* vec = frame_vector_create(5);
    ASSERT_NE(vec, nullptr);
    EXPECT_EQ(vec->nr_allocated, 5u);
    EXPECT_EQ(vec->nr_frames, 0u);
    frame_vector_destroy(vec);
}

TEST_F(FrameVectorTest, OrdinaryMemoryIsPinnedAsPagesAndReleasedByPut)
{
    region(BASE, 4, RW_PRIVATE);
    page* a = map(BASE, 'a');
    frame_vector* vec = frame_vector_create(8);
    ASSERT_NE(vec, nullptr);
    // The second page is faulted in by the pin; the request is cut to the vector's size.
    ASSERT_EQ(get_vaddr_frames(BASE, 2, FOLL_WRITE, vec), 2);
    EXPECT_EQ(vec->nr_frames, 2u);
    EXPECT_TRUE(vec->got_ref);
    EXPECT_FALSE(vec->is_pfns);
    page** pages = frame_vector_pages(vec);
    EXPECT_EQ(pages[0], a);
    EXPECT_EQ(pages[1], pte_page(peek(BASE + PG)));
    lru_add_drain();
    EXPECT_EQ(page_count(a), 2);

    // Frame numbers and back, then the release drops exactly the pins.
    frame_vector_to_pfns(vec);
    EXPECT_TRUE(vec->is_pfns);
    EXPECT_EQ(frame_vector_pfns(vec)[0], page_to_pfn(a));
    ASSERT_EQ(frame_vector_to_pages(vec), 0);
    EXPECT_EQ(frame_vector_pages(vec)[0], a);
    frame_vector_to_pfns(vec);
    put_vaddr_frames(vec);
    EXPECT_EQ(vec->nr_frames, 0u);
    EXPECT_FALSE(vec->got_ref);
    EXPECT_EQ(page_count(a), 1);
    EXPECT_EQ(page_count(pte_page(peek(BASE + PG))), 1);
    frame_vector_destroy(vec);
}

TEST_F(FrameVectorTest, RawFrameRegionsGiveFrameNumbersWithoutReferences)
{
    // Two adjacent raw-frame regions, then one that is not: the frames run on into the
    // second and stop at the third.
    region(BASE, 2, RAW, &special_ops);
    region(BASE + 2 * PG, 1, RAW, &special_ops);
    region(BASE + 3 * PG, 2, RW_PRIVATE);
    page* f[3] = {map_frame(BASE), map_frame(BASE + PG), map_frame(BASE + 2 * PG)};
    map(BASE + 3 * PG, 'o');
    frame_vector* vec = frame_vector_create(5);
    ASSERT_NE(vec, nullptr);
    ASSERT_EQ(get_vaddr_frames(BASE, 5, 0, vec), 3);
    EXPECT_FALSE(vec->got_ref);
    EXPECT_TRUE(vec->is_pfns);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(frame_vector_pfns(vec)[i], page_to_pfn(f[i]));
        EXPECT_EQ(page_count(f[i]), 1);
    }
    put_vaddr_frames(vec);
    for (page* p : f)
        EXPECT_EQ(page_count(p), 1) << "a reference was dropped that was never taken";

    // A frame missing in the middle ends the run there; missing at the start is an error.
    *entry(BASE + PG) = 0;
    EXPECT_EQ(get_vaddr_frames(BASE, 3, 0, vec), 1);
    put_vaddr_frames(vec);
    EXPECT_EQ(get_vaddr_frames(BASE + PG, 3, 0, vec), -EINVAL);
    EXPECT_EQ(vec->nr_frames, 0u);
    frame_vector_destroy(vec);
}

TEST_F(FrameVectorTest, NothingMappedIsAFault)
{
    region(BASE, 2, RW_PRIVATE);
    frame_vector* vec = frame_vector_create(2);
    ASSERT_NE(vec, nullptr);
    EXPECT_EQ(get_vaddr_frames(BASE + 4 * PG, 1, 0, vec), -EFAULT);
    EXPECT_EQ(get_vaddr_frames(BASE, 0, 0, vec), 0);
    EXPECT_EQ(vec->nr_frames, 0u);
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0);
    frame_vector_destroy(vec);
}

TEST_F(FrameVectorTest, FramesWithoutPageDescriptorsStayFrameNumbers)
{
    frame_vector* vec = frame_vector_create(3);
    ASSERT_NE(vec, nullptr);
    page* p = alloc_page(GFP_KERNEL);
    ASSERT_NE(p, nullptr);
    // Device memory above RAM has no descriptor.
    unsigned long nums[3] = {page_to_pfn(p), max_mapnr, page_to_pfn(p)};
    memcpy(frame_vector_pfns(vec), nums, sizeof(nums));
    vec->nr_frames = 3;
    vec->is_pfns = 1;
    EXPECT_EQ(frame_vector_to_pages(vec), -EINVAL);
    EXPECT_TRUE(vec->is_pfns);
    EXPECT_EQ(memcmp(frame_vector_pfns(vec), nums, sizeof(nums)), 0) << "the vector changed";
    vec->nr_frames = 0;
    frame_vector_destroy(vec);
    __free_page(p);
}

// ---- adopting an address space ----

TEST_F(MadviseTest, AKernelThreadAdoptsAnAddressSpaceAndGivesItBack)
{
    task_struct* t = current;
    mm_struct* saved_active = t->active_mm;
    mm_struct borrowed = {};
    atomic_set(&borrowed.mm_count, 2);
    atomic_set(&mm.mm_count, 1);
    t->mm = nullptr;
    t->active_mm = &borrowed;
    int switches = host_sched.mmu_switches;

    use_mm(&mm);
    EXPECT_EQ(t->mm, &mm);
    EXPECT_EQ(t->active_mm, &mm);
    EXPECT_EQ(atomic_read(&mm.mm_count), 2);
    EXPECT_EQ(atomic_read(&borrowed.mm_count), 1) << "the previous address space's hold was dropped";
    EXPECT_EQ(host_sched.mmu_switches, switches + 1);
    // Adopting the one already loaded takes no second hold.
    use_mm(&mm);
    EXPECT_EQ(atomic_read(&mm.mm_count), 2);

    unuse_mm(&mm);
    EXPECT_EQ(t->mm, nullptr);
    EXPECT_EQ(t->active_mm, &mm) << "stays loaded until the next switch";
    t->active_mm = saved_active;
    t->mm = &mm;
}

}  // namespace
}  // namespace varnu::madvtest
