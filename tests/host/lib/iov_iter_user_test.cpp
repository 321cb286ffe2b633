// The user kind of iov_iter_get_pages and iov_iter_get_pages_alloc over a real address space:
// the pages pinned are the ones its page tables map (or the fault puts there), each with one
// more reference, and a destination needs pages it may write.
#include <varnu/iov_iter.h>
#include <varnu/slab.h>

#include "../gup/gup_fixture.h"

using namespace varnu;
namespace {

using UserIovIter = varnu::guptest::GupTest;
using varnu::guptest::BASE;
using varnu::guptest::PG;

void __user* uaddr(unsigned long a) { return reinterpret_cast<void __user*>(a); }

TEST_F(UserIovIter, GetPagesPinsThePagesBehindAUserVector)
{
    region(BASE, 3, varnu::guptest::RW_PRIVATE);
    page* p0 = map(BASE, varnu::guptest::RW_ENTRY);
    page* p2 = map(BASE + 2 * PG, varnu::guptest::RW_ENTRY);  // the page between is faulted in

    iovec dst[] = {{uaddr(BASE + 0x100), 2 * PG}, {uaddr(BASE + 2 * PG), 50}};
    iov_iter i;
    iov_iter_init(&i, ITER_DIR_IN, dst, 2, 2 * PG + 50);
    page* pages[4] = {};
    size_t start = 0;
    ASSERT_EQ(iov_iter_get_pages(&i, pages, 1 << 20, 4, &start), varnu::ssize_t(2 * PG));
    EXPECT_EQ(start, 0x100u);
    EXPECT_EQ(pages[0], p0);
    EXPECT_EQ(pages[1], mapped(BASE + PG));
    EXPECT_EQ(pages[2], p2);
    EXPECT_EQ(pages[3], nullptr);
    EXPECT_EQ(faults(), 1u);
    EXPECT_TRUE(pte_write(*entry(BASE + PG)));
    lru_add_drain();  // the new page's batch reference
    for (int k = 0; k < 3; k++)
        EXPECT_EQ(page_count(pages[k]), 2) << k;
    EXPECT_EQ(i.count, 2 * PG + 50) << "getting pages does not advance";
    put_user_pages(pages, 3);

    // A piece running past the mapped range gives the bytes of the pages pinned.
    iovec longer[] = {{uaddr(BASE + 0x100), 4 * PG}};
    iov_iter_init(&i, ITER_DIR_IN, longer, 1, 4 * PG);
    page** arr = nullptr;
    ASSERT_EQ(iov_iter_get_pages_alloc(&i, &arr, 1 << 20, &start), varnu::ssize_t(3 * PG - 0x100));
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(arr[0], p0);
    EXPECT_EQ(arr[2], p2);
    put_user_pages(arr, 3);
    kvfree(arr);
}

TEST_F(UserIovIter, ASourceMayBeReadOnlyButADestinationMayNot)
{
    region(BASE, 1, VM_READ | VM_MAYREAD);
    page* ro = map(BASE, varnu::guptest::RO_ENTRY);
    iovec v[] = {{uaddr(BASE + 10), 20}};
    iov_iter src, dst;
    iov_iter_init(&src, ITER_DIR_OUT, v, 1, 20);
    iov_iter_init(&dst, ITER_DIR_IN, v, 1, 20);
    page* pages[1] = {};
    size_t start = 0;
    ASSERT_EQ(iov_iter_get_pages(&src, pages, 20, 1, &start), 20);
    EXPECT_EQ(pages[0], ro);
    EXPECT_EQ(start, 10u);
    EXPECT_EQ(page_count(ro), 2);
    put_user_pages(pages, 1);
    EXPECT_EQ(iov_iter_get_pages(&dst, pages, 20, 1, &start), -EFAULT);
    EXPECT_EQ(page_count(ro), 1);
}

}  // namespace
