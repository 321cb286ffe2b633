// Processes with address-space records of chosen sizes for the out-of-memory cases. The
// address spaces are bare records (counters and flags, no page tables): the killer only reads
// them. Each case starts with the settings at their defaults, no victim counted and no reaper
// thread; a case that wants victims queued names a reaper and the fixture empties the queue.
#pragma once

#include "../exit/exit_fixture.h"

#include <host_machine.h>
#include <varnu/bitops.h>
#include <varnu/mm_fault.h>
#include <varnu/mm_unmap.h>
#include <varnu/mmzone.h>
#include <varnu/oom.h>
#include <varnu/sched/mm.h>

#include "../../../mm/oom_internal.h"

namespace varnu::oom_test {

// The machine size the cases normalise against.
constexpr long TEST_RAM_PAGES = 100000;

struct mm_size {
    long anon, file, shmem, swap;
    long pgtables_bytes;
    unsigned long total_vm;
};

struct oom_fixture : exit_test::exit_fixture {
    std::vector<std::unique_ptr<mm_struct>> mms;
    long saved_ram = 0;

    void SetUp() override
    {
        exit_fixture::SetUp();
        sysctl_panic_on_oom = 0;
        sysctl_oom_kill_allocating_task = 0;
        sysctl_oom_dump_tasks = 1;
        oom_killer_disabled = false;
        atomic_set(&oom_victims, 0);
        oom_reaper_th = nullptr;
        saved_ram = long(totalram_pages());
        atomic_set(&_totalram_pages, TEST_RAM_PAGES);
        // The report and the fault warning are rate-limited (10 per 1250 ticks): each case
        // starts in an interval of its own.
        jiffies_64 += 1251;
    }

    void TearDown() override
    {
        while (task_struct* t = oom_reaper_dequeue()) {
            t->oom_reaper_list = nullptr;
            put_task_struct(t);
        }
        oom_reaper_th = nullptr;
        atomic_set(&_totalram_pages, saved_ram);
        for (task_struct* t : made) {
            __atomic_fetch_and(&t->thread_flags, ~_TIF_MEMDIE, __ATOMIC_SEQ_CST);
            t->mm = nullptr;
        }
        for (auto& r : records)
            r->sig.oom_mm = nullptr;
        atomic_set(&oom_victims, 0);
        exit_fixture::TearDown();
    }

    mm_struct* new_mm(mm_size s)
    {
        auto m = std::make_unique<mm_struct>();
        init_rwsem(&m->mmap_sem);
        atomic_set(&m->mm_users, 1);
        atomic_set(&m->mm_count, 1);
        atomic_set(&m->rss_stat[MM_ANONPAGES], s.anon);
        atomic_set(&m->rss_stat[MM_FILEPAGES], s.file);
        atomic_set(&m->rss_stat[MM_SHMEMPAGES], s.shmem);
        atomic_set(&m->rss_stat[MM_SWAPENTS], s.swap);
        atomic_set(&m->pgtables_bytes, s.pgtables_bytes);
        m->total_vm = s.total_vm;
        mms.push_back(std::move(m));
        return mms.back().get();
    }

    // A user process (its own signal record) named `comm` with the address space `mm`.
    task_struct* user(int nr, const char* comm, mm_struct* mm, int adj = 0)
    {
        task_struct* t = new_process(reaper, nr);
        t->mm = mm;
        t->signal->oom_score_adj = s16(adj);
        (void)strscpy(t->comm, comm, sizeof(t->comm));
        return t;
    }

    task_struct* user(int nr, const char* comm, long anon, int adj = 0)
    {
        return user(nr, comm, new_mm({anon, 0, 0, 0, 0, 0}), adj);
    }

    // One OOM as the page allocator raises it for a GFP_KERNEL page (order -1: a SysRq kill).
    static bool oom(int order = 0, gfp_t gfp = GFP_KERNEL)
    {
        oom_control oc = {};
        oc.gfp_mask = gfp;
        oc.order = order;
        mutex_guard g(&oom_lock);
        return out_of_memory(&oc);
    }

    // Out of the way of the next selection: no address space, and a victim's one given up.
    void retire(task_struct* t)
    {
        if (t->signal->oom_mm)
            set_bit(MMF_OOM_SKIP, &t->signal->oom_mm->flags);
        t->mm = nullptr;
        __atomic_fetch_and(&t->thread_flags, ~_TIF_MEMDIE, __ATOMIC_SEQ_CST);
        atomic_set(&oom_victims, 0);
    }

    static bool killed(const task_struct* t) { return sigismember(&t->pending.signal, SIGKILL) ||
                                                      sigismember(&t->signal->shared_pending.signal, SIGKILL); }

    static int kill_lines() { return count_of("Killed process "); }

    static int count_of(const std::string& text)
    {
        int n = 0;
        for (size_t at = proc_test::out.find(text); at != std::string::npos; at = proc_test::out.find(text, at + 1))
            n++;
        return n;
    }

    static bool printed(const std::string& text) { return proc_test::out.find(text) != std::string::npos; }
};

}  // namespace varnu::oom_test
