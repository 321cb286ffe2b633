// Creating mappings: the address search of both layouts against a brute-force search over
// random region sets, the choosers' hints and fallbacks, do_mmap's refusals and flag
// translation for anonymous and file requests, the commit charge, and a file mmap operation
// that fails leaving no region and no count behind.
#include "zap_fixture.h"

#include <random>
#include <uapi/varnu/mman.h>
#include <host_file_record.h>
#include <varnu/mmap_create.h>
#include <varnu/mount.h>
#include <varnu/super.h>

#include "../../../mm/zap_services.h"

namespace varnu::zaptest {
namespace {

constexpr unsigned long ERR_MIN = static_cast<unsigned long>(-4095L);
inline long as_err(unsigned long v) { return v >= ERR_MIN ? long(v) : 0; }

class MmapCreateTest : public ZapTest {
protected:
    void SetUp() override
    {
        ZapTest::SetUp();
        mm.mmap_base = 0x80000000ul;
        mm.get_unmapped_area = arch_get_unmapped_area_topdown;
    }

    unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      filp* f = nullptr, unsigned long pgoff = 0)
    {
        unsigned long populate;
        down_write(&mm.mmap_sem);
        unsigned long r = do_mmap_pgoff(f, addr, len, prot, flags, pgoff, &populate, nullptr);
        up_write(&mm.mmap_sem);
        last_populate = populate;
        return r;
    }
    unsigned long last_populate = 0;

    // The lowest (or highest) page-aligned start in [low, high) where len bytes fit between
    // the regions, found by looking at every gap.
    unsigned long brute(unsigned long len, unsigned long low, unsigned long high, bool topdown)
    {
        std::vector<std::pair<unsigned long, unsigned long>> gaps;
        unsigned long prev_end = 0;
        for (vm_area_struct* v = mm.mmap; v; v = v->vm_next) {
            gaps.push_back({prev_end, vm_start_gap(v)});
            prev_end = v->vm_end;
        }
        gaps.push_back({prev_end, ~0ul});
        unsigned long best = ERR_MIN;
        for (auto [s, e] : gaps) {
            s = std::max(s, low);
            e = std::min(e, high);
            if (e <= s || e - s < len)
                continue;
            unsigned long cand = topdown ? e - len : s;
            if (best == ERR_MIN || (topdown ? cand > best : cand < best))
                best = cand;
        }
        return best == ERR_MIN ? static_cast<unsigned long>(-ENOMEM) : best;
    }
};

TEST_F(MmapCreateTest, SearchesAgreeWithEveryGapOverRandomRegionSets)
{
    std::mt19937 rng(1234);
    stack_guard_gap = PG;
    for (int round = 0; round < 40; round++) {
        host::mm_record_exit(mm);
        ASSERT_TRUE(host::mm_record_init(mm));
        current->mm = &mm;
        // Regions of 1-16 pages at random page addresses, packed into 2 MiB in half of the
        // rounds so that gaps of exactly the requested size occur; some of them are stacks
        // (their guard gap narrows the gap below them).
        unsigned long span = (round & 1) ? 0x200 : 0x4000;
        for (int i = 0; i < 60; i++) {
            unsigned long start = (1 + rng() % span) * PG;
            unsigned long len = (1 + rng() % 16) * PG;
            // A page apart from every other region, so that no stack's guard gap (one page
            // here) covers a region below it: the searches assume start gaps ascend.
            if (find_vma_intersection(&mm, start - PG, start + len + PG))
                continue;
            unsigned long flags = (VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE) | ((rng() % 5 == 0) ? VM_GROWSDOWN : 0);
            add(mm, start, start + len, flags, false);
        }
        for (unsigned long len : {PG, 2 * PG, 3 * PG, 17 * PG, 200 * PG}) {
            for (int limits = 0; limits < 4; limits++) {
                vm_unmapped_area_info info{};
                info.length = len;
                info.low_limit = limits ? (rng() % span) * PG : PG;
                info.high_limit = limits ? info.low_limit + (1 + rng() % span) * PG : 0x4000000ul;
                EXPECT_EQ(unmapped_area(&info), brute(len, info.low_limit, info.high_limit, false))
                    << round << " len " << len << std::hex << " low " << info.low_limit << " high " << info.high_limit;
                info.flags = VM_UNMAPPED_AREA_TOPDOWN;
                EXPECT_EQ(unmapped_area_topdown(&info), brute(len, info.low_limit, info.high_limit, true))
                    << round << " len " << len;
            }
        }
    }
}

TEST_F(MmapCreateTest, TopDownPlacesBelowTheBaseAndFallsBackBottomUp)
{
    unsigned long a = map(0, 3 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_EQ(a, 0x80000000ul - 3 * PG);
    unsigned long b = map(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_EQ(b, a - PG);  // merged or not, the next one goes right below
    // A free hint is taken as it is (rounded up to a page); a taken one is not.
    EXPECT_EQ(map(0x10000123, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), 0x10001000ul);
    EXPECT_EQ(map(a, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), b - PG);
    // A hint below the lowest mappable address moves up to it.
    EXPECT_EQ(map(0x10, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS), ((mmap_min_addr_floor + PG - 1) & ~(PG - 1)));

    // Nothing fits below a base at the bottom: the bottom-up search from the old base.
    mm.mmap_base = 2 * PG;
    unsigned long c = map(0, 16 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_EQ(c, TASK_UNMAPPED_BASE);
    EXPECT_EQ(as_err(map(0, 0xc0000000ul, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS)), -ENOMEM);
}

TEST_F(MmapCreateTest, FixedReplacesAndNoReplaceRefuses)
{
    add(0x400000, 0x408000);
    EXPECT_EQ(as_err(map(0x404000, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE)), -EEXIST);
    EXPECT_EQ(find_vma(&mm, 0x400000)->vm_end, 0x408000ul);  // intact

    EXPECT_EQ(map(0x404000, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), 0x404000ul);
    vm_area_struct* v = find_vma(&mm, 0x404000);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vm_start, 0x404000ul);
    EXPECT_EQ(v->vm_end, 0x405000ul);
    EXPECT_EQ(v->vm_flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ);
    EXPECT_EQ(v->vm_ops, nullptr);  // anonymous
    EXPECT_EQ(find_vma(&mm, 0x400000)->vm_end, 0x404000ul);
    EXPECT_EQ(find_vma(&mm, 0x405000)->vm_start, 0x405000ul);
    EXPECT_EQ(mm.map_count, 3);
    EXPECT_EQ(mm.total_vm, 8u);
}

TEST_F(MmapCreateTest, AnonymousRefusalsAndFlags)
{
    struct {
        unsigned long addr, len, prot, flags;
        long err;
    } cases[] = {
        {0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -EINVAL},
        {0, 0xfffff001ul, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -ENOMEM},  // rounds to 0
        {0, PG, PROT_READ, MAP_SHARED_VALIDATE | MAP_ANONYMOUS, -EINVAL},
        {0, PG, PROT_READ, 0xf | MAP_ANONYMOUS, -EINVAL},
        {0, PG, PROT_READ, MAP_SHARED | MAP_ANONYMOUS | MAP_GROWSDOWN, -EINVAL},
        {0x1001, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -EINVAL},
        {0xbffff000ul, 2 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -ENOMEM},
    };
    for (auto& c : cases)
        EXPECT_EQ(as_err(map(c.addr, c.len, c.prot, c.flags)), c.err) << std::hex << c.flags << " " << c.len;
    EXPECT_EQ(mm.mmap, nullptr);

    EXPECT_EQ(ksys_mmap_pgoff(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, ~0ul, 0), -EINVAL);
    EXPECT_EQ(ksys_mmap_pgoff(0, PG, PROT_READ, MAP_PRIVATE, 1000, 0), -EBADF);

    // The last user page is mappable; the first kernel page is not.
    EXPECT_EQ(map(0xbffff000ul, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED), 0xbffff000ul);
    EXPECT_EQ(as_err(map(0xc0000000ul, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED)), -ENOMEM);

    // Growing-down, populate and locked requests.
    unsigned long s = map(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN);
    ASSERT_EQ(as_err(s), 0);
    EXPECT_TRUE(find_vma(&mm, s)->vm_flags & VM_GROWSDOWN);
    map(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE | MAP_NONBLOCK);
    EXPECT_EQ(last_populate, 0u);
    map(0, PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE);
    EXPECT_EQ(last_populate, PG);
    unsigned long l = map(0, 2 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_LOCKED);
    EXPECT_EQ(last_populate, 2 * PG);
    EXPECT_TRUE(find_vma(&mm, l)->vm_flags & VM_LOCKED);
    EXPECT_EQ(mm.locked_vm, 2u);
}

TEST_F(MmapCreateTest, PrivateWritableMappingsAreChargedUnlessNoReserve)
{
    u64 before = vm_committed_pages;
    unsigned long a = map(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS);
    EXPECT_TRUE(find_vma(&mm, a)->vm_flags & VM_ACCOUNT);
    EXPECT_EQ(vm_committed_pages, before + 4);
    unsigned long b = map(0, 4 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE);
    vm_area_struct* v = find_vma(&mm, b);
    EXPECT_FALSE(v->vm_flags & VM_ACCOUNT);
    EXPECT_TRUE(v->vm_flags & VM_NORESERVE);
    map(0, 4 * PG, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);  // read-only: nothing to commit
    EXPECT_EQ(vm_committed_pages, before + 4);
    EXPECT_EQ(vm_munmap(a, 4 * PG), 0);
    EXPECT_EQ(vm_committed_pages, before);
}

// A file whose mmap operation records the call and can be told to fail.
struct test_file : host::held_file {
    mount_public mnt{};
    superblock sb{};
    file_operations ops{};
    int mmap_calls = 0;
    int mmap_result = 0;
};
test_file* as_test(filp* f) { return static_cast<test_file*>(f); }

const vm_operations file_vmops = {};

int test_mmap(filp* f, vm_area_struct* vma)
{
    test_file* t = as_test(f);
    t->mmap_calls++;
    if (t->mmap_result)
        return t->mmap_result;
    vma->vm_ops = &file_vmops;
    return 0;
}

class FileMmapTest : public MmapCreateTest {
protected:
    test_file file;
    void SetUp() override
    {
        MmapCreateTest::SetUp();
        file.mnt.mnt_sb = &file.sb;
        file.f_path.mnt = &file.mnt;
        file.ops.mmap = test_mmap;
        file.f_op = &file.ops;
        file.ino.i_mode = S_IFREG | 0644;
        file.f_mode = FM_READ;
    }
};

TEST_F(FileMmapTest, SharedTypesAndOpenModes)
{
    constexpr unsigned long unknown_bit = 0x200;  // outside the old shared set
    // The old shared type drops what it does not know; the validating one refuses it.
    unsigned long a = map(0, PG, PROT_READ, MAP_SHARED | unknown_bit, &file);
    ASSERT_EQ(as_err(a), 0);
    vm_area_struct* v = find_vma(&mm, a);
    // Read-only file: shareable, but never writable, so mprotect cannot make it so.
    EXPECT_TRUE(v->vm_flags & VM_MAYSHARE);
    EXPECT_FALSE(v->vm_flags & (VM_SHARED | VM_MAYWRITE));
    EXPECT_EQ(v->vm_file, &file);
    EXPECT_EQ(v->vm_ops, &file_vmops);
    EXPECT_EQ(as_err(map(0, PG, PROT_READ, MAP_SHARED_VALIDATE | unknown_bit, &file)), -EOPNOTSUPP);
    EXPECT_EQ(as_err(map(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED, &file)), -EACCES);

    file.f_mode = FM_READ | FM_WRITE;
    unsigned long b = map(0, PG, PROT_READ | PROT_WRITE, MAP_SHARED, &file, 3);
    ASSERT_EQ(as_err(b), 0);
    v = find_vma(&mm, b);
    EXPECT_EQ(v->vm_flags & (VM_SHARED | VM_MAYSHARE | VM_MAYWRITE), VM_SHARED | VM_MAYSHARE | VM_MAYWRITE);
    EXPECT_EQ(v->vm_pgoff, 3u);
    EXPECT_EQ(atomic_read(&file.ino.i_data.i_mmap_writable), 1);  // the region's own count
    EXPECT_FALSE(v->vm_flags & VM_ACCOUNT);                    // shared: nothing to commit

    file.ino.i_flags |= S_APPEND;
    EXPECT_EQ(as_err(map(0, PG, PROT_READ, MAP_SHARED, &file)), -EACCES);
    file.ino.i_flags &= ~S_APPEND;

    file.f_mode = FM_WRITE;
    EXPECT_EQ(as_err(map(0, PG, PROT_READ, MAP_PRIVATE, &file)), -EACCES);
}

TEST_F(FileMmapTest, RefusalsBeforeTheOperationIsCalled)
{
    file.mnt.mnt_flags |= MFLAG_NOEXEC;
    EXPECT_EQ(as_err(map(0, PG, PROT_READ | PROT_EXEC, MAP_PRIVATE, &file)), -EPERM);
    unsigned long a = map(0, PG, PROT_READ, MAP_PRIVATE, &file);
    ASSERT_EQ(as_err(a), 0);
    EXPECT_FALSE(find_vma(&mm, a)->vm_flags & VM_MAYEXEC);
    file.mnt.mnt_flags &= ~MFLAG_NOEXEC;

    EXPECT_EQ(as_err(map(0, PG, PROT_READ, MAP_PRIVATE | MAP_GROWSDOWN, &file)), -EINVAL);
    EXPECT_EQ(as_err(map(0, 2 * PG, PROT_READ, MAP_PRIVATE, &file, 0xffffffff)), -EOVERFLOW);
    file.ino.i_mode = S_IFCHR | 0644;  // a device: 4 GiB at most
    EXPECT_EQ(as_err(map(0, 2 * PG, PROT_READ, MAP_PRIVATE, &file, 0xfffff)), -EOVERFLOW);
    file.f_mode |= FM_UNSIGNED_OFFSET;  // no limit at all
    EXPECT_EQ(as_err(map(0, 2 * PG, PROT_READ, MAP_PRIVATE, &file, 0xfffff)), 0);
    file.ino.i_mode = S_IFREG | 0644;

    file.ops.mmap = nullptr;
    EXPECT_EQ(as_err(map(0, PG, PROT_READ, MAP_PRIVATE, &file)), -ENODEV);
    EXPECT_EQ(file.mmap_calls, 2);
}

TEST_F(FileMmapTest, AFailingOperationLeavesNoRegionAndNoCount)
{
    file.f_mode = FM_READ | FM_WRITE;
    file.mmap_result = -ENOMEM;
    int count_before = atomic_read(&file.f_count);
    EXPECT_EQ(as_err(map(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_DENYWRITE, &file)), -ENOMEM);
    EXPECT_EQ(file.mmap_calls, 1);
    EXPECT_EQ(mm.mmap, nullptr);
    EXPECT_EQ(mm.total_vm, 0u);
    EXPECT_EQ(atomic_read(&file.ino.i_data.i_mmap_writable), 0);
    EXPECT_EQ(atomic_read(&file.ino.i_writecount), 0);
    EXPECT_EQ(atomic_read(&file.f_count), count_before);

    // A write denial the inode cannot take (it is open for writing) fails before the call.
    file.mmap_result = 0;
    atomic_set(&file.ino.i_writecount, 1);
    EXPECT_EQ(as_err(map(0, PG, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, &file)), -ETXTBSY);
    EXPECT_EQ(file.mmap_calls, 1);
    atomic_set(&file.ino.i_writecount, 0);
    // The mapped program holds its own denial for as long as it maps the file.
    unsigned long a = map(0, PG, PROT_READ, MAP_PRIVATE | MAP_DENYWRITE, &file);
    ASSERT_EQ(as_err(a), 0);
    EXPECT_EQ(atomic_read(&file.ino.i_writecount), -1);
}

}  // namespace
}  // namespace varnu::zaptest
