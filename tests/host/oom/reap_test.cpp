// Reaping an OOM victim's address space: what the reaper may free without the victim (private
// and anonymous memory) goes at once; locked, raw-frame and shared file regions keep their
// pages for the victim's own exit.
#include "../mm/zap_fixture.h"

#include <varnu/mm_fault.h>
#include <varnu/oom.h>

namespace varnu::zaptest {
namespace {

using ReapTest = ZapTest;

constexpr unsigned long RW = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;

const vm_operations file_ops = {};

TEST_F(ReapTest, PrivateAndAnonymousMemoryGoesTheRestStays)
{
    struct region_case {
        const char* what;
        unsigned long flags;
        bool file;   // has operations (a file mapping)
        bool anon;   // its pages are anonymous
        bool reaped;
    } cases[] = {
        {"private anonymous", RW, false, true, true},
        {"private file (its copies)", RW, true, true, true},
        {"shared anonymous", RW | VM_SHARED | VM_MAYSHARE, false, true, true},
        {"locked", RW | VM_LOCKED, false, true, false},
        {"raw frames", RW | VM_PFNMAP, false, false, false},
        {"shared file", RW | VM_SHARED | VM_MAYSHARE, true, false, false},
    };
    constexpr unsigned long PAGES = 3;
    unsigned long base = 0x10000000;
    unsigned long addr[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); i++) {
        addr[i] = base + i * MB4;
        vm_area_struct* v = add(mm, addr[i], addr[i] + PAGES * PG, cases[i].flags, cases[i].anon);
        if (cases[i].file)
            v->vm_ops = &file_ops;
        for (unsigned long p = 0; p < PAGES; p++)
            ASSERT_NE(map(addr[i] + p * PG, cases[i].anon), nullptr) << cases[i].what;
    }
    long before = pages_now();

    EXPECT_TRUE(__oom_reap_task_mm(&mm));
    EXPECT_TRUE(mm_is_unstable(&mm));
    long freed = 0;
    for (size_t i = 0; i < std::size(cases); i++) {
        for (unsigned long p = 0; p < PAGES; p++) {
            pte_t* pte = entry(addr[i] + p * PG);
            bool mapped = pte && !pte_none(*pte);
            EXPECT_EQ(mapped, !cases[i].reaped) << cases[i].what << " page " << p;
        }
        if (cases[i].reaped)
            freed += PAGES;
    }
    EXPECT_EQ(before - pages_now(), freed) << "the reaped pages are back with the allocator";
    EXPECT_EQ(rss(mm, MM_ANONPAGES), long(PAGES)) << "the locked region's pages";
    EXPECT_EQ(rss(mm, MM_FILEPAGES), 2 * long(PAGES)) << "the raw frames' and the shared file's";
    // The regions themselves stay for the victim's exit.
    EXPECT_EQ(mm.map_count, int(std::size(cases)));
}

}  // namespace
}  // namespace varnu::zaptest
