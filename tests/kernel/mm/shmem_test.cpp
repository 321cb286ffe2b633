// Shared anonymous memory on the e500 itself: a task's address space maps a region with the
// mmap system call's body (MAP_SHARED | MAP_ANONYMOUS, so backed by an unnamed tmpfs file),
// and fork's copy of the address space sees and changes the same bytes through its own page
// tables, while a private anonymous region is copied on write. A tmpfs file written through
// the page cache and read through a shared file mapping of it agrees byte for byte. A memfd's
// seals hold against the real mapping and write paths.
#include "../ktest.h"

#include <asm/mmu_context.h>
#include <asm/tlbflush.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mman.h>
#include <varnu/err.h>
#include <varnu/fd_table.h>
#include <varnu/memfd.h>
#include <varnu/file.h>
#include <varnu/irqflags.h>
#include <varnu/mm.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmap_create.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched/mm.h>
#include <varnu/shmem_fs.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "../../../kernel/fork_internal.h"

namespace varnu::ktest {

namespace {

// Each case builds an address space with mm_alloc, makes the running task adopt it through
// in_space, and then touches mapped addresses with read_user and write_user, so the bytes travel
// through that space's own page tables. The same bytes are checked from a second side: another
// address space, kernel_read or sys_pread64. KTEST_EXPECT yields its condition, so a failed step
// skips what depends on it while the cleanup below still runs. An in_space must go out of scope
// before mmput drops the space it entered, which is why the cases wrap it in an inner block.
constexpr unsigned long PG = 4096;

// Runs the task in `mm` until switched back; the task's own address space is put back by
// the destructor.
struct in_space {
    // Members are initialised in declaration order, so task has to stay first: saved_mm and
    // saved_dir read through it. Both are captured at construction, before any enter() changes
    // them.
    task_struct* task = get_current();
    mm_struct* saved_mm = task->mm;
    mm_struct* active = nullptr;
    u32* saved_dir = task->thread.page_dir;

    // May be called repeatedly on one object, as the fork case does going parent, child, parent.
    // Only the first call leaves the task's own space; later ones leave the space in active, and
    // the saved values stay untouched.
    void enter(mm_struct* mm)
    {
        // A fresh address space places its mappings bottom-up from the usual base.
        if (!mm->get_unmapped_area) {
            mm->mmap_base = TASK_UNMAPPED_BASE;
            mm->get_unmapped_area = arch_get_unmapped_area;
        }
        // With interrupts off, nothing on this CPU can run between the MMU switch and the update
        // of task->mm and find the two naming different spaces.
        irq_save_guard irq;
        // A task without an mm of its own has a null saved_mm; init_mm then stands in as the space
        // being left.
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
        // Written after the switch, so the value saved at construction is the one that remains
        // whatever the switch stored there.
        task->thread.page_dir = saved_dir;
        task->mm = saved_mm;
    }
};

// Resolves addr in whichever space was entered last, so the same address can give different bytes
// before and after an enter(). A partial copy counts as failure.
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
    // Stays null if mapping or duplication fails, and the mmput at the end is then skipped.
    mm_struct* child = nullptr;
    {
        in_space s;
        s.enter(parent);
        // The descriptor ~0ul is -1, meaning no file. The result is an address or a negative
        // error, hence the signed type and the test for a positive value.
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
            // Nothing has written to the second page yet, so it must read as zeros.
            KTEST_EXPECT(read_user(a + PG + 9, buf, 4) && memcmp(buf, "\0\0\0\0", 4) == 0);
            KTEST_EXPECT(write_user(a + 10, "parent", 7));
            KTEST_EXPECT(write_user(p, "mine", 5));
            // Duplicates from the current task, so parent must still be the entered space. Both
            // strings are written beforehand, so the child has to find them without writing them
            // itself.
            child = mm_duplicate(get_current());
            if (KTEST_EXPECT(child)) {
                s.enter(child);
                KTEST_EXPECT(read_user(a + 10, buf, 7) && memcmp(buf, "parent", 7) == 0);
                // Goes to the second page, which the parent only read, and must show up there
                // after switching back. The private "kids" below must not.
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
    // Three pages, 12288 bytes, are static to keep them off the kernel stack.
    static char data[3 * PG];
    for (unsigned i = 0; i < sizeof(data); i++)
        data[i] = char(i * 7 + 3);
    // Starting at 100, the write covers file bytes 100 to 12387 and so ends 100 bytes into a
    // fourth page; the mapping below is therefore four pages long.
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
                // Straddles a page boundary: "ed" lands at offsets 4094 and 4095, "ge" at 4096 and
                // 4097, so the read back has to join two cache pages.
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

// A descriptor table of the case's own, and kernel buffers accepted where the calls take
// user pointers (the mappings themselves are read and written at user addresses).
struct syscall_scope {
    files_table* saved_files = current->files;
    unsigned long saved_limit = get_addr_limit();
    bool ok;
    syscall_scope()
    {
        current->files = alloc_files_table();
        ok = current->files != nullptr;
        set_addr_limit(KERNEL_ADDR_LIMIT);
    }
    ~syscall_scope()
    {
        // exit_task_files works on current->files, so it must run before the saved pointer
        // returns, or it would drop the task's own table. If the allocation failed there is
        // nothing to drop.
        set_addr_limit(saved_limit);
        if (ok)
            exit_task_files(current);
        current->files = saved_files;
    }
};

long map(long fd, unsigned long prot, unsigned long flags)
{
    return ksys_mmap_pgoff(0, 2 * PG, prot, flags, static_cast<unsigned long>(fd), 0);
}
bool mapped_ok(long m) { return m > 0 && static_cast<unsigned long>(m) < TASK_SIZE_USER; }

void memfd_seals_hold_against_mappings_and_writes()
{
    syscall_scope sc;
    if (!KTEST_EXPECT(sc.ok))
        return;
    mm_struct* mm = mm_alloc();
    if (!KTEST_EXPECT(mm))
        return;
    {
        in_space s;
        s.enter(mm);
        // Without MFD_ALLOW_SEALING the file would refuse the F_ADD_SEALS calls below.
        long fd = sys_memfd_create("ktest-seal", MFD_ALLOW_SEALING | MFD_CLOEXEC);
        if (KTEST_EXPECT(fd >= 0)) {
            KTEST_EXPECT(sys_ftruncate64(unsigned(fd), 2 * PG) == 0);
            KTEST_EXPECT(sys_write(unsigned(fd), "start", 5) == 5);
            long shared = map(fd, PROT_READ | PROT_WRITE, MAP_SHARED);
            if (KTEST_EXPECT(mapped_ok(shared))) {
                unsigned long a = static_cast<unsigned long>(shared);
                KTEST_EXPECT(write_user(a + PG, "live", 4));
                // The shared writable mapping is still live, so the write seal is refused as busy;
                // once unmapped, the same seal is accepted.
                KTEST_EXPECT(sys_fcntl(unsigned(fd), F_ADD_SEALS, F_SEAL_WRITE) == -EBUSY);
                KTEST_EXPECT(sys_munmap(a, 2 * PG) == 0);
            }
            KTEST_EXPECT(sys_fcntl(unsigned(fd), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK) == 0);
            KTEST_EXPECT(map(fd, PROT_READ | PROT_WRITE, MAP_SHARED) == -EPERM);
            KTEST_EXPECT(sys_write(unsigned(fd), "x", 1) == -EPERM);
            // Shrinking from 8192 to 4096 bytes is what F_SEAL_SHRINK forbids; the write seal
            // accounts for the other refusals.
            KTEST_EXPECT(sys_ftruncate64(unsigned(fd), PG) == -EPERM);
            // A shared mapping of a descriptor open for writing counts as writable even
            // without PROT_WRITE; a private one copies on write and leaves the file alone.
            KTEST_EXPECT(map(fd, PROT_READ, MAP_SHARED) == -EPERM);
            long priv = map(fd, PROT_READ | PROT_WRITE, MAP_PRIVATE);
            if (KTEST_EXPECT(mapped_ok(priv))) {
                unsigned long a = static_cast<unsigned long>(priv);
                char buf[5] = {};
                KTEST_EXPECT(read_user(a + PG, buf, 4) && memcmp(buf, "live", 4) == 0);
                KTEST_EXPECT(write_user(a, "copy", 4));
                // Four of the five bytes of "start" are overwritten in the private copy, leaving
                // "copyt", while the pread still finds "start" in the file.
                KTEST_EXPECT(read_user(a, buf, 5) && memcmp(buf, "copyt", 5) == 0);
                KTEST_EXPECT(sys_pread64(unsigned(fd), buf, 5, 0) == 5 && memcmp(buf, "start", 5) == 0);
            }
            KTEST_EXPECT(sys_fcntl(unsigned(fd), F_GET_SEALS, 0) == long(F_SEAL_WRITE | F_SEAL_SHRINK));
            KTEST_EXPECT(sys_close(unsigned(fd)) == 0);
        }

        long fut = sys_memfd_create("ktest-future", MFD_ALLOW_SEALING);
        if (KTEST_EXPECT(fut >= 0)) {
            KTEST_EXPECT(sys_ftruncate64(unsigned(fut), 2 * PG) == 0);
            long shared = map(fut, PROT_READ | PROT_WRITE, MAP_SHARED);
            // Unlike F_SEAL_WRITE, this seal is accepted while a writable shared mapping exists.
            // That mapping keeps writing through to the file; new writable mappings and write
            // calls fail.
            KTEST_EXPECT(sys_fcntl(unsigned(fut), F_ADD_SEALS, F_SEAL_FUTURE_WRITE) == 0);
            if (KTEST_EXPECT(mapped_ok(shared))) {
                char buf[4] = {};
                KTEST_EXPECT(write_user(static_cast<unsigned long>(shared) + 8, "kept", 4));
                KTEST_EXPECT(sys_pread64(unsigned(fut), buf, 4, 8) == 4 && memcmp(buf, "kept", 4) == 0);
            }
            KTEST_EXPECT(map(fut, PROT_READ | PROT_WRITE, MAP_SHARED) == -EPERM);
            KTEST_EXPECT(sys_write(unsigned(fut), "x", 1) == -EPERM);
            KTEST_EXPECT(sys_close(unsigned(fut)) == 0);
        }
        KTEST_EXPECT(sys_memfd_create("ktest-huge", MFD_HUGETLB) == -ENOSYS);
    }
    mmput(mm);
}

}  // namespace

// A const at namespace scope has internal linkage by default; extern makes the table visible to
// other source files.
extern const test_case shmem_cases[] = {
    {"shared anonymous memory is shared across fork", shared_anonymous_memory_is_shared_across_fork},
    {"tmpfs file data agrees through write and mapping", tmpfs_file_data_agrees_through_write_and_mapping},
    {"memfd seals hold against mappings and writes", memfd_seals_hold_against_mappings_and_writes},
};
// Computed here because sizeof needs the complete array; a declaration without a bound would not
// do.
extern const unsigned shmem_case_count = sizeof(shmem_cases) / sizeof(shmem_cases[0]);

}  // namespace varnu::ktest
