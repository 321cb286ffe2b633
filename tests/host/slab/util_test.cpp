// The memory helpers over the real allocator: string and buffer copies (also from user
// space, with faults and overlong strings), the kvmalloc flag rules, and the overcommit
// policy in its three modes, and the count of locked memory.
#include <cstring>

#include <host_uaccess.h>
#include <varnu/err.h>
#include <varnu/mm.h>

#include "slab_fixture.h"

// After the fixture: the task header's "current" must not meet the standard headers.
#include <host_cred.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/resource.h>
#include <varnu/capability.h>
#include <varnu/resource.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/signal.h>

namespace varnu::slabtest {
namespace {

// The overcommit settings, the committed-page counter and the unreadable user range are
// process-wide, so TearDown puts them back before the base teardown; the overcommit case counts on
// starting from guess mode, ratio 50 and zero committed pages.
class UtilTest : public SlabTest {
protected:
    void TearDown() override
    {
        host::user_unreadable = nullptr;
        host::user_unreadable_len = 0;
        sysctl_overcommit_memory = OVERCOMMIT_GUESS;
        sysctl_overcommit_ratio = 50;
        sysctl_overcommit_kbytes = 0;
        vm_committed_pages = 0;
        SlabTest::TearDown();
    }

    // ksize gives the capacity of the object's size class, not the length that was asked for.
    static size_t usable(const void* p) { return ksize(p); }
};

TEST_F(UtilTest, StringCopiesAreExactAndNullStaysNull)
{
    char text[] = "a string on the stack";
    char* d = kstrdup(text, GFP_KERNEL);
    ASSERT_NE(d, text);
    EXPECT_STREQ(d, text);
    // sizeof counts the terminator, so the copy must come from the class that serves 22 bytes, not
    // 21.
    EXPECT_TRUE(object_of(kmalloc_size_class(sizeof(text), 0), d));

    char* n = kstrndup(text, 8, GFP_KERNEL);
    EXPECT_STREQ(n, "a string");
    EXPECT_EQ(usable(n), 16u);  // 9 bytes: kmalloc-16

    char* m = kmemdup_nul(text, 5, GFP_KERNEL);
    EXPECT_STREQ(m, "a str");
    // kmemdup adds no terminator, unlike kmemdup_nul above, so the four bytes are compared with
    // memcmp and not as a string.
    auto b = static_cast<char*>(kmemdup(text, 4, GFP_KERNEL));
    EXPECT_EQ(memcmp(b, "a st", 4), 0);

    EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
    EXPECT_EQ(kstrndup(nullptr, 3, GFP_KERNEL), nullptr);
    EXPECT_EQ(kmemdup_nul(nullptr, 3, GFP_KERNEL), nullptr);
    for (const void* p : {static_cast<const void*>(d), static_cast<const void*>(n), static_cast<const void*>(m),
                          static_cast<const void*>(b)})
        kfree(p);
}

TEST_F(UtilTest, ConstantStringsAreSharedAndNeverFreed)
{
    // Static const storage puts the array in read-only data, which kstrdup_const recognises by
    // address and hands back as it is; the stack array further down fails that test and gets a
    // slab copy.
    static const char literal[] = "read-only data";
    const char* shared = kstrdup_const(literal, GFP_KERNEL);
    EXPECT_EQ(shared, literal);
    long pages = host::pages_live();
    kfree_const(shared);  // a kfree here would hit a non-slab page and stop the test
    EXPECT_EQ(host::pages_live(), pages);

    char writable[] = "on the stack";
    const char* copy = kstrdup_const(writable, GFP_KERNEL);
    EXPECT_NE(copy, writable);
    EXPECT_TRUE(PageSlab(compound_head(virt_to_page(copy))));
    kfree_const(copy);
}

TEST_F(UtilTest, UserCopiesReportFaultsAndOverlongStrings)
{
    char user[] = "0123456789";
    auto p = static_cast<char*>(memdup_user(user, 4));
    ASSERT_FALSE(IS_ERR(p));
    EXPECT_EQ(memcmp(p, "0123", 4), 0);
    kfree(p);

    char* z = memdup_user_nul(user, 3);
    ASSERT_FALSE(IS_ERR(z));
    EXPECT_STREQ(z, "012");
    kfree(z);

    // The limit n includes the terminator: the ten digits need 11 bytes, so 11 and 12 succeed
    // while 10 and 5 are refused rather than cut short.
    const struct {
        long n;
        const char* want;  // null: an error
        long err;
    } cases[] = {{11, "0123456789", 0}, {12, "0123456789", 0}, {10, nullptr, -EINVAL}, {5, nullptr, -EINVAL}};
    for (const auto& c : cases) {
        char* s = strndup_user(user, c.n);
        if (c.want) {
            ASSERT_FALSE(IS_ERR(s)) << c.n;
            EXPECT_STREQ(s, c.want);
            kfree(s);
        } else {
            EXPECT_EQ(PTR_ERR(s), c.err) << c.n;
        }
    }

    // Only user[6] faults. Copies of 8 bytes cover indexes 0 to 7 and hit it, and strndup_user
    // meets it while looking for the terminator; a copy of 6 bytes stops at index 5.
    host::user_unreadable = user + 6;
    host::user_unreadable_len = 1;
    EXPECT_EQ(PTR_ERR(memdup_user(user, 8)), -EFAULT);
    EXPECT_EQ(PTR_ERR(memdup_user_nul(user, 8)), -EFAULT);
    EXPECT_EQ(PTR_ERR(vmemdup_user(user, 8)), -EFAULT);
    EXPECT_EQ(PTR_ERR(strndup_user(user, 20)), -EFAULT);
    // Bytes before the fault are readable.
    void* ok = memdup_user(user, 6);
    EXPECT_FALSE(IS_ERR(ok));
    kfree(ok);

    // With 0 the next allocation fails, and -1 turns the failure off again. The 5000 bytes reach
    // past the end of user[], so this call depends on the allocation failing before anything is
    // copied.
    host::alloc_fail_after = 0;
    EXPECT_EQ(PTR_ERR(memdup_user(user, 5000)), -ENOMEM);
    host::alloc_fail_after = -1;
}

TEST_F(UtilTest, KvmallocSoftensOnlyFullKernelRequestsAboveAPage)
{
    void* small = kvmalloc(100, GFP_KERNEL);
    EXPECT_TRUE(object_of(kmalloc_size_class(100, 0), small));
    kvfree(small);
    void* big = kvzalloc(1 << 20, GFP_KERNEL);
    ASSERT_NE(big, nullptr);
    auto bytes = static_cast<unsigned char*>(big);
    EXPECT_EQ(std::count(bytes, bytes + (1 << 20), 0), 1 << 20);
    kvfree_sensitive(big, 1 << 20);
    // GFP_NOFS is not a full GFP_KERNEL request, yet 1 MiB must still be served; node -1 means no
    // preference.
    void* nofs = kvmalloc_node(1 << 20, GFP_NOFS, -1);
    EXPECT_NE(nofs, nullptr);
    kvfree(nofs);
    kvfree(nullptr);
}

TEST_F(UtilTest, OvercommitModesDecideAndRefusalsLeaveTheCounter)
{
    unsigned long ram = totalram_pages();
    // Heuristic: only a request larger than all of RAM (no swap here) is refused.
    EXPECT_EQ(vm_commit_check(nullptr, long(ram), false), 0);
    // The refused request must leave no charge behind, so the counter still shows only the first
    // request's pages.
    EXPECT_EQ(vm_commit_check(nullptr, long(ram) + 1, false), -ENOMEM);
    EXPECT_EQ(vm_memory_committed(), ram);

    ASSERT_EQ(overcommit_memory_write(OVERCOMMIT_ALWAYS), 0);
    EXPECT_EQ(vm_commit_check(nullptr, long(ram) * 4, false), 0);
    // Gives back both granted requests, ram from guess mode and 4 * ram from always mode, so that
    // strict mode starts from zero.
    vm_unacct_memory(long(ram) * 5);
    EXPECT_EQ(vm_memory_committed(), 0u);

    EXPECT_EQ(overcommit_memory_write(3), -EINVAL);
    EXPECT_EQ(overcommit_memory_write(-1), -EINVAL);
    ASSERT_EQ(overcommit_memory_write(OVERCOMMIT_NEVER), 0);
    // Strict: half of RAM, less the admin reserve (2048 pages) for ordinary tasks, less
    // min(mapped / 32, user reserve) with an address space.
    unsigned long limit = ram / 2;
    EXPECT_EQ(vm_commit_limit_pages(), limit);
    // The total must stay below the limit: limit - 1 is granted, and one more page would reach the
    // limit and is refused. The last argument marks an admin, who is spared the 2048-page reserve.
    EXPECT_EQ(vm_commit_check(nullptr, long(limit) - 1, true), 0);
    EXPECT_EQ(vm_commit_check(nullptr, 1, true), -ENOMEM);
    vm_unacct_memory(long(limit) - 1);
    // The 20 is 640 mapped pages / 32. A request of exactly this size is refused and one page less
    // is granted, as the comparison is strict here too.
    long ordinary = long(limit) - 2048 - 20;
    static mm_struct mapped640;
    mapped640.total_vm = 640;
    EXPECT_EQ(vm_commit_check(&mapped640, ordinary, false), -ENOMEM);
    EXPECT_EQ(vm_commit_check(&mapped640, ordinary - 1, false), 0);
    EXPECT_EQ(vm_memory_committed(), unsigned(ordinary - 1));

    // The ratio and the kilobyte limit exclude each other, so writing one zeroes the other. 4000
    // kB in 4 kB pages is 1000 pages.
    overcommit_kbytes_write(4000);
    EXPECT_EQ(sysctl_overcommit_ratio, 0);
    EXPECT_EQ(vm_commit_limit_pages(), 1000u);
    overcommit_ratio_write(25);
    EXPECT_EQ(sysctl_overcommit_kbytes, 0u);
    EXPECT_EQ(vm_commit_limit_pages(), ram / 4);
}

}  // namespace
}  // namespace varnu::slabtest

namespace varnu::slabtest {
namespace {

// Four descriptors, unmapped, standing for an ordinary page or an order-2 compound page.
struct page_quad {
    page p[4] = {};

    page_quad(bool compound)
    {
        // Map counts are stored less one: -1 means unmapped and 0 means one mapping.
        for (page& q : p)
            atomic_set(&q._mapcount, -1);
        if (compound) {
            p[0].flags = PG_head;
            p[1].compound_order = 2;
            // A tail stores its head's address with bit 0 set, which tells it apart from a head or
            // an ordinary page.
            for (int i = 1; i < 4; i++)
                p[i].compound_head = reinterpret_cast<unsigned long>(&p[0]) + 1;
            atomic_set(&p[1].compound_mapcount, -1);
        }
    }
};

// Locked memory counts against RLIMIT_MEMLOCK unless the limit is bypassed (CAP_IPC_LOCK for
// the locking form); taking back more than is counted warns once and still subtracts.
TEST_F(UtilTest, LockedMemoryIsCountedWithinTheLimit)
{
    host::cred_scope who;
    who.unprivileged();
    // The limit belongs to the current task's signal struct and outlives this case, so it is saved
    // here and restored at the end.
    rlimit saved = current->signal->rlim[RLIMIT_MEMLOCK];
    current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur = 4 * 4096;
    mm_struct mm = {};
    init_rwsem(&mm.mmap_sem);

    EXPECT_EQ(account_locked_vm(&mm, 3, true), 0);
    EXPECT_EQ(account_locked_vm(&mm, 2, true), -ENOMEM) << "5 pages over a limit of 4";
    EXPECT_EQ(mm.locked_vm, 3u);
    EXPECT_EQ(account_locked_vm(&mm, 1, true), 0);
    // With 4 pages counted, adding ~0ul would wrap to 3 and seem to fit the limit, so the sum must
    // be checked for overflow.
    EXPECT_EQ(account_locked_vm(&mm, ~0ul, true), -ENOMEM) << "a count that would wrap";
    EXPECT_EQ(account_locked_vm(nullptr, 1, true), 0);
    EXPECT_EQ(account_locked_vm(&mm, 0, true), 0);
    // The last argument bypasses the limit, taking the count from 4 to 104 although the task lacks
    // the capability.
    EXPECT_EQ(__account_locked_vm(&mm, 100, true, current, true), 0) << "bypassed";
    EXPECT_EQ(mm.locked_vm, 104u);
    EXPECT_EQ(account_locked_vm(&mm, 100, false), 0);
    EXPECT_EQ(mm.locked_vm, 4u);
    EXPECT_FALSE(contains("WARNING"));
    // Taking 5 from 4 wraps the unsigned count to ~0ul; the call still returns 0 and the warning
    // is the only sign.
    EXPECT_EQ(account_locked_vm(&mm, 5, false), 0);
    EXPECT_TRUE(contains("WARNING"));
    EXPECT_EQ(mm.locked_vm, ~0ul);

    cap_raise(who.playing.cap_effective, CAP_IPC_LOCK);
    mm.locked_vm = 0;
    EXPECT_EQ(account_locked_vm(&mm, 50, true), 0) << "CAP_IPC_LOCK passes the limit";
    EXPECT_EQ(atomic_read(&mm.mmap_sem.count), 0) << "the lock was released";
    current->signal->rlim[RLIMIT_MEMLOCK] = saved;
}

TEST(PageQueries, MappingAndMapCountsLookAtTheRightWords)
{
    // Alignment to 8 keeps the low address bits zero, leaving room for the tag bits that a page's
    // mapping word carries.
    alignas(8) static char file_mapping[8];
    alignas(8) static char anon_root[8];
    auto word = [](void* m, unsigned long low) { return reinterpret_cast<void*>(reinterpret_cast<unsigned long>(m) | low); };

    page_quad file(false);
    file.p[0].mapping = file_mapping;
    EXPECT_EQ(static_cast<void*>(page_mapping(&file.p[0])), file_mapping);
    EXPECT_EQ(page_rmap_target(&file.p[0]), file_mapping);
    EXPECT_EQ(page_anon_root(&file.p[0]), nullptr);
    file.p[0].mapping = word(file_mapping, PAGE_MAPPING_MOVABLE);
    EXPECT_EQ(static_cast<void*>(page_mapping(&file.p[0])), file_mapping);
    // The mapping word is still set; the slab flag alone must make page_mapping return null.
    file.p[0].flags = PG_slab;
    EXPECT_EQ(page_mapping(&file.p[0]), nullptr);
    // These two flags together mark a swap cache page, for which the mapping word must not be
    // returned as a file mapping.
    file.p[0].flags = PG_swapbacked | PG_owner_priv_1;
    EXPECT_EQ(page_mapping(&file.p[0]), nullptr);

    // An anonymous compound page: tails answer for the head.
    page_quad anon(true);
    // Only the head's word is set, so the tails asked below find the root only by going through
    // their head.
    anon.p[0].mapping = word(anon_root, PAGE_MAPPING_ANON);
    EXPECT_EQ(page_mapping(&anon.p[2]), nullptr);
    EXPECT_EQ(page_anon_root(&anon.p[2]), anon_root);
    EXPECT_EQ(page_rmap_target(&anon.p[3]), anon_root);
    EXPECT_FALSE(page_mapped(&anon.p[2]));
    // Only part 3 is mapped, but page_mapped asked through part 1 must say yes, since it answers
    // for the whole compound page.
    atomic_set(&anon.p[3]._mapcount, 0);  // one part mapped by one page table
    EXPECT_TRUE(page_mapped(&anon.p[1]));
    EXPECT_EQ(__page_mapcount(&anon.p[3]), 1);
    // A stored 1 means two whole-page mappings, which are added to each part's own count: part 3
    // gives 1 + 2 = 3 and part 2 gives 0 + 2 = 2.
    atomic_set(&anon.p[1].compound_mapcount, 1);  // and the whole page twice
    EXPECT_EQ(__page_mapcount(&anon.p[3]), 3);
    EXPECT_EQ(__page_mapcount(&anon.p[2]), 2);

    // An ordinary anonymous page never reads its neighbour's descriptor.
    page_quad plain(false);
    plain.p[0].mapping = word(anon_root, PAGE_MAPPING_ANON);
    // A stray value in the next descriptor: if the plain page were taken for a compound one, it
    // would be reported as mapped.
    atomic_set(&plain.p[1].compound_mapcount, 5);
    EXPECT_FALSE(page_mapped(&plain.p[0]));
    EXPECT_EQ(__page_mapcount(&plain.p[0]), 0);
    atomic_set(&plain.p[0]._mapcount, 1);
    EXPECT_TRUE(page_mapped(&plain.p[0]));
    EXPECT_EQ(__page_mapcount(&plain.p[0]), 2);
}

}  // namespace
}  // namespace varnu::slabtest
