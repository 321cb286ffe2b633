// The address-space lifecycle: a new mm's state, users against record references, the
// teardown by the last user, the executable file's references, and the reports of a record
// freed with pages or page tables still counted.
#include "proc_fixture.h"

namespace varnu::proc_test {
namespace {

struct mm_lifecycle : proc_fixture {
    filp exe{};
    filp other{};
    void SetUp() override
    {
        proc_fixture::SetUp();
        host::mmu_contexts_live = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(host::pgds_live(), 0);
        EXPECT_EQ(host::mmu_contexts_live, 0);
        proc_fixture::TearDown();
        EXPECT_EQ(host::alloc_live, live_before);
    }
};

TEST_F(mm_lifecycle, new_mm_is_initialised_for_the_current_task)
{
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(atomic_read(&mm->mm_users), 1);
    EXPECT_EQ(atomic_read(&mm->mm_count), 1);
    EXPECT_EQ(mm->owner, &init_task);
    EXPECT_EQ(mm->mmap, nullptr);
    EXPECT_TRUE(list_empty(&mm->mmlist));
    EXPECT_EQ(mm->exe_file, nullptr);
    EXPECT_NE(mm->pgd, nullptr);
    EXPECT_EQ(mm->context_id, -1);
    EXPECT_EQ(host::pgds_live(), 1);
    // The current task has no mm: the default dump filter, no default region flags.
    EXPECT_EQ(mm->flags, 0x8cul);
    EXPECT_EQ(mm->def_flags, 0ul);

    // A task with an mm hands on only the inherited flag bits.
    mm->flags = ~0ul;
    mm->def_flags = ~0ul;
    init_task.mm = mm;
    mm_struct* child = mm_alloc();
    init_task.mm = nullptr;
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->flags, 0x10007fful);
    EXPECT_EQ(child->def_flags, 0x40000000ul);
    mmput(child);
    mmput(mm);
}

TEST_F(mm_lifecycle, failures_leave_nothing_behind)
{
    host::alloc_fail_after = 0;
    EXPECT_EQ(mm_alloc(), nullptr);
    host::alloc_fail_after = 1;  // the record, but no page directory
    EXPECT_EQ(mm_alloc(), nullptr);
    host::alloc_fail_after = -1;
    host::mmu_context_fail = true;
    EXPECT_EQ(mm_alloc(), nullptr);
    host::mmu_context_fail = false;
    EXPECT_EQ(host::alloc_live, live_before);
}

TEST_F(mm_lifecycle, last_user_tears_down_and_last_reference_frees)
{
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    atomic_set(&exe.f_count, 1);
    mm_set_exe_file(mm, &exe);
    EXPECT_EQ(atomic_read(&exe.f_count), 2);
    // A user and a record reference besides the creator's user.
    mmget(mm);
    mmgrab(mm);

    mmput(mm);
    EXPECT_EQ(atomic_read(&mm->mm_users), 1);
    EXPECT_EQ(atomic_read(&exe.f_count), 2) << "torn down while a user remained";

    mmput(mm);
    EXPECT_EQ(atomic_read(&mm->mm_users), 0);
    EXPECT_EQ(atomic_read(&exe.f_count), 1) << "the last user keeps the executable file";
    EXPECT_EQ(mm->exe_file, nullptr);
    // The record lives on for the grabbed reference; its page directory with it.
    EXPECT_EQ(atomic_read(&mm->mm_count), 1);
    EXPECT_EQ(host::pgds_live(), 1);
    EXPECT_FALSE(mmget_not_zero(mm)) << "a dead address space came back to life";

    mmdrop(mm);
    EXPECT_EQ(host::pgds_live(), 0);
    EXPECT_EQ(host::mmu_contexts_live, 0);
    EXPECT_EQ(out.find("BUG:"), std::string::npos) << out;
}

TEST_F(mm_lifecycle, executable_file_references)
{
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    EXPECT_EQ(get_mm_exe_file(mm), nullptr);

    atomic_set(&exe.f_count, 1);
    atomic_set(&other.f_count, 1);
    mm_set_exe_file(mm, &exe);
    EXPECT_EQ(get_mm_exe_file(mm), &exe);
    EXPECT_EQ(atomic_read(&exe.f_count), 3);

    mm_set_exe_file(mm, &other);
    EXPECT_EQ(atomic_read(&exe.f_count), 2);
    EXPECT_EQ(atomic_read(&other.f_count), 2);

    // A file whose count already went to zero is being released: no reference to it.
    atomic_set(&other.f_count, 0);
    EXPECT_EQ(get_mm_exe_file(mm), nullptr);
    EXPECT_EQ(atomic_read(&other.f_count), 0);
    atomic_set(&other.f_count, 2);

    task_struct* user = make(40, 0);
    task_struct* kthread = make(41, PF_KTHREAD);
    task_struct* none = make(42, 0);
    user->mm = mm;
    kthread->mm = mm;
    EXPECT_EQ(get_task_exe_file(user), &other);
    EXPECT_EQ(get_task_exe_file(kthread), nullptr);
    EXPECT_EQ(get_task_exe_file(none), nullptr);
    EXPECT_EQ(atomic_read(&other.f_count), 3);
    mmput(mm);
    EXPECT_EQ(atomic_read(&other.f_count), 2);
}

TEST_F(mm_lifecycle, get_task_mm_counts_a_user_except_for_kernel_threads)
{
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    task_struct* user = make(50, 0);
    task_struct* kthread = make(51, PF_KTHREAD);
    task_struct* none = make(52, 0);
    user->mm = mm;
    kthread->mm = mm;  // borrowed
    EXPECT_EQ(get_task_mm(user), mm);
    EXPECT_EQ(atomic_read(&mm->mm_users), 2);
    EXPECT_EQ(get_task_mm(kthread), nullptr);
    EXPECT_EQ(get_task_mm(none), nullptr);
    EXPECT_EQ(atomic_read(&mm->mm_users), 2);
    mmput(mm);
    mmput(mm);
}

TEST_F(mm_lifecycle, freeing_with_counted_pages_reports_each_counter)
{
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    atomic_set(&mm->rss_stat[MM_ANONPAGES], 3);
    atomic_set(&mm->rss_stat[MM_SWAPENTS], -1);
    atomic_set(&mm->pgtables_bytes, 4096);
    mmput(mm);
    EXPECT_NE(out.find(" type:MM_ANONPAGES val:3\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" type:MM_SWAPENTS val:-1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("MM_FILEPAGES"), std::string::npos) << out;
    EXPECT_EQ(out.find("MM_SHMEMPAGES"), std::string::npos) << out;
    EXPECT_TRUE(has_line("BUG: non-zero pgtables_bytes on freeing mm: 4096")) << out;
    size_t bad = 0;
    for (size_t at = out.find("BUG: Bad rss-counter state mm:"); at != std::string::npos;
         at = out.find("BUG: Bad rss-counter state mm:", at + 1))
        bad++;
    EXPECT_EQ(bad, 2u) << out;
}

}  // namespace
}  // namespace varnu::proc_test
