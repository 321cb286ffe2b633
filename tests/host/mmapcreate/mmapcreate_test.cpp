// Creating and resizing mappings with requests that must fail: mremap with wrapping or
// out-of-range addresses and lengths gets its error and leaves every region and entry as it
// was; synchronous faults only for a validated shared request on a file that offers them;
// the bottom-up chooser's placement next to the exclusive fixed requests.
#include "../mm/zap_fixture.h"

#include <host_file_record.h>
#include <host_hooks.h>
#include <uapi/varnu/mman.h>
#include <varnu/mm_change.h>
#include <varnu/mmap_create.h>
#include <varnu/mount.h>
#include <varnu/super.h>

#include <vector>

namespace varnu::zaptest {
namespace {

constexpr unsigned long ERR_MIN = static_cast<unsigned long>(-4095L);
inline long as_err(unsigned long v) { return v >= ERR_MIN ? long(v) : 0; }

constexpr unsigned long BASE = 0x10000000;
constexpr unsigned long SHARED_AT = 0x20000000;
constexpr unsigned long TOP = 0xc0000000;

// What an address space looks like from outside: its regions and the frames they map.
struct snapshot {
    std::vector<unsigned long> regions;  // start, end, flags of each
    std::vector<pte_t> entries;          // of the pages watched
    unsigned long total_vm;
    bool operator==(const snapshot&) const = default;
};

class MremapInputTest : public ZapTest {
protected:
    std::vector<unsigned long> watched;

    void SetUp() override
    {
        ZapTest::SetUp();
        mm.mmap_base = 0x40000000;
        mm.get_unmapped_area = arch_get_unmapped_area_topdown;
        mremap_host_reset_report();
        // A region at the bottom of user space (where a wrapped range lands), one in the
        // middle and a shared one: each page filled.
        fill(PG, 3 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
        fill(BASE, BASE + 4 * PG, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
        vm_area_struct* s = add(mm, SHARED_AT, SHARED_AT + 2 * PG,
                                VM_READ | VM_WRITE | VM_SHARED | VM_MAYREAD | VM_MAYWRITE | VM_MAYSHARE, false);
        s->vm_ops = &shared_ops;
    }
    void fill(unsigned long start, unsigned long end, unsigned long flags)
    {
        add(mm, start, end, flags);
        for (unsigned long a = start; a < end; a += PG) {
            EXPECT_NE(map(a), nullptr);
            watched.push_back(a);
        }
    }
    snapshot take()
    {
        snapshot s{};
        for (vm_area_struct* v = mm.mmap; v; v = v->vm_next)
            s.regions.insert(s.regions.end(), {v->vm_start, v->vm_end, v->vm_flags});
        for (unsigned long a : watched) {
            pte_t* p = entry(a);
            s.entries.push_back(p ? *p : 0);
        }
        s.total_vm = mm.total_vm;
        return s;
    }
    static inline const vm_operations shared_ops = {};
};

TEST_F(MremapInputTest, WrappingAndOutOfRangeRequestsFailAndChangeNoMapping)
{
    constexpr unsigned long FIXED = MREMAP_MAYMOVE | MREMAP_FIXED;
    constexpr unsigned long LAST = 0ul - PG;  // the last page of the address range: wraps
    struct {
        const char* what;
        unsigned long addr, old_len, new_len, flags, new_addr;
        long expect;
    } cases[] = {
        {"tail wraps to the bottom", LAST, 3 * PG, PG, 0, 0, -EINVAL},
        {"tail above user space", TOP - PG, 3 * PG, PG, 0, 0, -EINVAL},
        {"kernel address shrinks", TOP, 2 * PG, PG, 0, 0, -EINVAL},
        {"moved tail wraps", LAST, 3 * PG, PG, FIXED, BASE, -EINVAL},
        {"moved range above user space", TOP - PG, 2 * PG, 3 * PG, FIXED, BASE, -EFAULT},
        {"moved kernel range", TOP, PG, PG, FIXED, BASE, -EFAULT},
        {"moved range wraps past the target", LAST, 2 * PG, 2 * PG, FIXED, 0, -EFAULT},
        {"target above user space", BASE, PG, 2 * PG, FIXED, TOP - PG, -EINVAL},
        {"target wraps", BASE, PG, 2 * PG, FIXED, LAST, -EINVAL},
        {"old length rounds to 0", SHARED_AT, 0ul - 100, PG, MREMAP_MAYMOVE, 0, -EINVAL},
        {"new length rounds to 0", BASE, PG, 0ul - 100, MREMAP_MAYMOVE, 0, -EINVAL},
        {"grown end wraps", BASE, 4 * PG, 0ul - BASE, 0, 0, -ENOMEM},
        {"grown past user space", BASE, 4 * PG, TOP, MREMAP_MAYMOVE, 0, -ENOMEM},
        {"misaligned", BASE + 8, PG, 2 * PG, MREMAP_MAYMOVE, 0, -EINVAL},
    };
    const snapshot first = take();
    ASSERT_EQ(first.regions.size(), 9u);
    for (auto& c : cases) {
        snapshot before = take();
        EXPECT_EQ(long(sys_mremap(c.addr, c.old_len, c.new_len, c.flags, c.new_addr)), c.expect) << c.what;
        EXPECT_TRUE(take() == before) << c.what << ": a mapping changed";
    }
    EXPECT_TRUE(take() == first);
    EXPECT_FALSE(contains("attempted to duplicate"));
}

// ---- mmap ----

struct sync_file : host::held_file {
    vfsmount mnt{};
    superblock sb{};
    file_operations ops{};
};

const vm_operations file_vmops = {};
int plain_mmap(filp*, vm_area_struct* vma)
{
    vma->vm_ops = &file_vmops;
    return 0;
}

class MmapFlagsTest : public ZapTest {
protected:
    sync_file file;
    void SetUp() override
    {
        ZapTest::SetUp();
        mm.mmap_base = TASK_UNMAPPED_BASE;
        mm.get_unmapped_area = arch_get_unmapped_area;
        file.mnt.mnt_sb = &file.sb;
        file.f_path.mnt = &file.mnt;
        file.ops.mmap = plain_mmap;
        file.f_op = &file.ops;
        file.ino.i_mode = S_IFREG | 0644;
        file.f_mode = FM_READ | FM_WRITE;
    }
    unsigned long map(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      filp* f = nullptr)
    {
        unsigned long populate;
        down_write(&mm.mmap_sem);
        unsigned long r = do_mmap_pgoff(f, addr, len, prot, flags, 0, &populate, nullptr);
        up_write(&mm.mmap_sem);
        return r;
    }
};

TEST_F(MmapFlagsTest, SynchronousFaultsOnlyForAValidatedRequestOnAFileThatOffersThem)
{
    struct {
        unsigned long flags;
        bool file, file_offers_sync;
        long err;
        bool sync;
    } cases[] = {
        {MAP_SHARED_VALIDATE | MAP_SYNC, true, true, 0, true},
        {MAP_SHARED_VALIDATE | MAP_SYNC, true, false, -EOPNOTSUPP, false},
        {MAP_SHARED | MAP_SYNC, true, true, 0, false},  // the old type drops the flag
        {MAP_SHARED | MAP_SYNC, true, false, 0, false},
        {MAP_PRIVATE | MAP_SYNC, true, true, 0, false},
        {MAP_PRIVATE | MAP_ANONYMOUS | MAP_SYNC, false, false, 0, false},
        {MAP_SHARED_VALIDATE | MAP_ANONYMOUS | MAP_SYNC, false, false, -EINVAL, false},
    };
    for (auto& c : cases) {
        file.ops.mmap_supported_flags = c.file_offers_sync ? MAP_SYNC : 0;
        unsigned long a = map(0, PG, PROT_READ | PROT_WRITE, c.flags, c.file ? &file : nullptr);
        EXPECT_EQ(as_err(a), c.err) << std::hex << c.flags << " " << c.file_offers_sync;
        if (c.err)
            continue;
        vm_area_struct* v = find_vma(&mm, a);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(bool(v->vm_flags & VM_SYNC), c.sync) << std::hex << c.flags << " " << c.file_offers_sync;
    }
}

TEST_F(MmapFlagsTest, BottomUpPlacesFromTheBaseAndExclusiveFixedRequestsNeedAFreeRange)
{
    constexpr unsigned long ANON = MAP_PRIVATE | MAP_ANONYMOUS;
    unsigned long a = map(0, 2 * PG, PROT_READ, ANON);
    EXPECT_EQ(a, TASK_UNMAPPED_BASE);
    EXPECT_EQ(map(0, PG, PROT_READ | PROT_WRITE, ANON), TASK_UNMAPPED_BASE + 2 * PG);
    // A hole below the base is not used; a free hint is.
    EXPECT_EQ(map(0x30000000, PG, PROT_READ, ANON), 0x30000000ul);
    struct {
        unsigned long addr, len;
        long err;
    } exclusive[] = {
        {TASK_UNMAPPED_BASE + PG, PG, -EEXIST},      // inside a region
        {TASK_UNMAPPED_BASE - PG, 2 * PG, -EEXIST},  // runs into one
        {TASK_UNMAPPED_BASE - PG, PG, 0},            // ends where one starts
        {TASK_UNMAPPED_BASE + 3 * PG, PG, 0},        // starts where one ends
    };
    for (auto& c : exclusive) {
        // Executable: never merged with the regions next to it.
        unsigned long r = map(c.addr, c.len, PROT_READ | PROT_EXEC, ANON | MAP_FIXED_NOREPLACE);
        EXPECT_EQ(as_err(r), c.err) << std::hex << c.addr;
        if (!c.err)
            EXPECT_EQ(r, c.addr);
    }
    // What was there is intact.
    vm_area_struct* v = find_vma(&mm, TASK_UNMAPPED_BASE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->vm_start, TASK_UNMAPPED_BASE);
    EXPECT_EQ(v->vm_flags & VM_ACCESS_FLAGS, VM_READ);
    EXPECT_EQ(find_vma(&mm, TASK_UNMAPPED_BASE + 2 * PG)->vm_flags & VM_ACCESS_FLAGS, VM_READ | VM_WRITE);
}

}  // namespace
}  // namespace varnu::zaptest
