// Shared anonymous memory on the e500 itself: a task's address space maps a region with the
// mmap system call's body (MAP_SHARED | MAP_ANONYMOUS, so backed by an unnamed tmpfs file),
// and fork's copy of the address space sees and changes the same bytes through its own page
// tables, while a private anonymous region is copied on write. A tmpfs file written through
// the page cache and read through a shared file mapping of it agrees byte for byte.
#include "../ktest.h"

#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mman.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/shmem_fs.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "../../../kernel/fork_internal.h"

namespace varnu::ktest {

namespace {

constexpr unsigned long PG = 4096;

// Runs the task in `mm` until switched back; the task's own address space is put back by
// the destructor.
struct in_space {
    task_struct* task = get_current();
    mm_struct* saved_mm = task->mm;
    mm_struct* active = nullptr;
    u32* saved_dir = task->thread.page_dir;

    void enter(mm_struct* mm)
    {
        // A fresh address space places its mappings bottom-up from the usual base.
        if (!mm->get_unmapped_area) {
            mm->mmap_base = TASK_UNMAPPED_BASE;
            mm->get_unmapped_area = arch_get_unmapped_area;
        }
        irq_save_guard irq;
        mm_struct* from = active ? active : (saved_mm ? saved_mm : &init_mm);
        mmu_switch_context(from, mm, task);
        task->mm = mm;
        active = mm;
    }
    ~in_space()
    {
        if (!active)
            return;
        irq_save_guard irq;
        mmu_switch_context(active, saved_mm ? saved_mm : &init_mm, task);
        task->thread.page_dir = saved_dir;
        task->mm = saved_mm;
    }
};

bool read_user(unsigned long addr, char* buf, size_t n)
{
    return user_copy_in(buf, reinterpret_cast<const void __user*>(addr), n) == 0;
}
bool write_user(unsigned long addr, const char* s, size_t n)
{
    return user_copy_out(reinterpret_cast<void __user*>(addr), s, n) == 0;
}

void shared_anonymous_memory_is_shared_across_fork()
{
    mm_struct* parent = mm_alloc();
    if (!KTEST_EXPECT(parent))
        return;
    mm_struct* child = nullptr;
    {
        in_space s;
        s.enter(parent);
        long shared = ksys_mmap_pgoff(0, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, ~0ul, 0);
        long priv = ksys_mmap_pgoff(0, PG, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, ~0ul, 0);
        if (!KTEST_EXPECT(shared > 0 && static_cast<unsigned long>(shared) < TASK_SIZE_USER) || !KTEST_EXPECT(priv > 0))
            printk(KERN_ERR "ktest: shmem: mmap gave %ld and %ld\n", shared, priv);
        else {
            unsigned long a = static_cast<unsigned long>(shared);
            unsigned long p = static_cast<unsigned long>(priv);
            vm_area_struct* v = find_vma(parent, a);
            KTEST_EXPECT(v && v->vm_file && shmem_mapping(v->vm_file->f_mapping));
            char buf[8] = {};
            KTEST_EXPECT(read_user(a + PG + 9, buf, 4) && memcmp(buf, "\0\0\0\0", 4) == 0);
            KTEST_EXPECT(write_user(a + 10, "parent", 7));
            KTEST_EXPECT(write_user(p, "mine", 5));
            child = mm_duplicate(get_current());
            if (KTEST_EXPECT(child)) {
                s.enter(child);
                KTEST_EXPECT(read_user(a + 10, buf, 7) && memcmp(buf, "parent", 7) == 0);
                KTEST_EXPECT(write_user(a + PG + 5, "child", 6));
                KTEST_EXPECT(read_user(p, buf, 5) && memcmp(buf, "mine", 5) == 0);
                KTEST_EXPECT(write_user(p, "kids", 5));
                s.enter(parent);
                KTEST_EXPECT(read_user(a + PG + 5, buf, 6) && memcmp(buf, "child", 6) == 0);
                KTEST_EXPECT(read_user(p, buf, 5) && memcmp(buf, "mine", 5) == 0);
            }
        }
    }
    if (child)
        mmput(child);
    mmput(parent);
}

void tmpfs_file_data_agrees_through_write_and_mapping()
{
    filp* f = shmem_file_setup("ktest", 0, SHMEM_NORESERVE);
    if (!KTEST_EXPECT(!IS_ERR(f)))
        return;
    static char data[3 * PG];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = char(i * 7 + 3);
    s64 pos = 100;
    KTEST_EXPECT(kernel_write(f, data, sizeof(data), &pos) == ssize_t(sizeof(data)));
    mm_struct* mm = mm_alloc();
    if (KTEST_EXPECT(mm)) {
        {
            in_space s;
            s.enter(mm);
            vm_area_struct* v = nullptr;
            long m = -1;
            m = long(vm_mmap(f, 0, 4 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
            if (!KTEST_EXPECT(m > 0 && static_cast<unsigned long>(m) < TASK_SIZE_USER))
                printk(KERN_ERR "ktest: shmem: file mmap gave %ld\n", m);
            else {
                unsigned long a = static_cast<unsigned long>(m);
                v = find_vma(mm, a);
                KTEST_EXPECT(v && v->vm_ops == &shmem_vm_ops);
                static char seen[3 * PG];
                KTEST_EXPECT(read_user(a + 100, seen, sizeof(seen)) && memcmp(seen, data, sizeof(seen)) == 0);
                KTEST_EXPECT(write_user(a + PG - 2, "edge", 4));
                char back[4] = {};
                s64 rpos = PG - 2;
                KTEST_EXPECT(kernel_read(f, back, 4, &rpos) == 4 && memcmp(back, "edge", 4) == 0);
            }
        }
        mmput(mm);
    }
    fput(f);
}

}  // namespace

extern const test_case shmem_cases[] = {
    {"shared anonymous memory is shared across fork", shared_anonymous_memory_is_shared_across_fork},
    {"tmpfs file data agrees through write and mapping", tmpfs_file_data_agrees_through_write_and_mapping},
};
extern const unsigned shmem_case_count = sizeof(shmem_cases) / sizeof(shmem_cases[0]);

}  // namespace varnu::ktest
