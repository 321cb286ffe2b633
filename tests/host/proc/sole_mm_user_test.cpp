// task_is_sole_mm_user: the current task (the boot task here) against threads of its own
// process and other processes that share, borrow or do not use its address space.
#include "proc_fixture.h"

namespace varnu::proc_test {
namespace {

enum class uses { same, own, none };

struct other_task {
    int process;  // 0: a thread of the current process; n: a thread of the n-th other process
    unsigned flags;
    uses mm;
    int live = -1;  // in its group's live count: by default while it is not exiting
};

struct sole_case {
    const char* name;
    std::vector<other_task> others;
    int borrowers;  // users of the mm that are no task (get_task_mm callers)
    bool sole;
};

using sole_mm_user = proc_fixture;

TEST_F(sole_mm_user, answers_per_sharing_pattern)
{
    const sole_case cases[] = {
        {"the only thread, the only user", {}, 0, true},
        {"a second live thread", {{0, 0, uses::same}}, 0, false},
        {"a second thread already exiting", {{0, PF_EXITING, uses::none}}, 1, true},
        // Marked exiting, but its exit has not yet taken it out of the group's live count.
        {"a second thread on its way out, still live", {{0, PF_EXITING, uses::same, 1}}, 0,
         false},
        // Out of the live count already while its flag is not yet seen.
        {"a second thread no longer live", {{0, 0, uses::none, 0}}, 1, true},
        {"a borrower but no other task", {}, 1, true},
        {"another process shares it", {{1, 0, uses::same}}, 0, false},
        {"the sharer is a later thread of another process",
         {{1, PF_EXITING, uses::none}, {1, 0, uses::same}}, 0, false},
        {"a kernel thread borrows it", {{1, PF_KTHREAD, uses::same}}, 0, true},
        {"another process's first thread has its own",
         {{1, 0, uses::own}, {1, 0, uses::same}}, 0, true},
        {"other processes with their own, and a borrower",
         {{1, 0, uses::own}, {2, 0, uses::none}}, 1, true},
        {"found in the second of two processes",
         {{1, 0, uses::own}, {2, 0, uses::same}}, 0, false},
    };
    mm_struct own = {};
    for (const sole_case& c : cases) {
        // Each other process has a signal record of its own; the case's reference keeps it.
        signal_record sigs[4]{};
        for (signal_record& sig : sigs)
            refcount_set(&sig.sigcnt, 1);
        mm_struct* mm = mm_alloc();
        ASSERT_NE(mm, nullptr);
        init_task.mm = mm;
        std::vector<task_struct*> leaders(4, nullptr);
        std::vector<task_struct*> counted;
        int pid = 100;
        for (const other_task& o : c.others) {
            task_struct* t;
            if (o.process == 0) {
                t = thread(&init_task, pid++, o.flags);
            } else if (!leaders[o.process]) {
                t = leaders[o.process] = process(&init_task, pid++, o.flags, &sigs[o.process]);
            } else {
                t = thread(leaders[o.process], pid++, o.flags);
            }
            // In its group's live count as fork put it there, until its exit takes it out.
            if (o.live < 0 ? !(o.flags & PF_EXITING) : o.live != 0) {
                atomic_inc(&t->signal->live);
                counted.push_back(t);
            }
            if (o.mm == uses::same) {
                t->mm = mm;
                mmget(mm);
            } else if (o.mm == uses::own) {
                t->mm = &own;
            }
        }
        for (int i = 0; i < c.borrowers; i++)
            mmget(mm);

        EXPECT_EQ(task_is_sole_mm_user(), c.sole) << c.name;

        int users = atomic_read(&mm->mm_users);
        init_task.mm = nullptr;
        for (task_struct* t : counted)
            atomic_dec(&t->signal->live);
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            release(*it);
        made.clear();
        rcu_barrier();
        for (int i = 0; i < users; i++)
            mmput(mm);
        for (const signal_record& sig : sigs) {
            EXPECT_EQ(refcount_read(&sig.sigcnt), 1u) << c.name;
            EXPECT_EQ(atomic_read(&sig.live), 0) << c.name;
        }
    }
}

TEST_F(sole_mm_user, a_task_without_an_address_space_shares_nothing)
{
    ASSERT_EQ(init_task.mm, nullptr);
    EXPECT_TRUE(task_is_sole_mm_user());
}

}  // namespace
}  // namespace varnu::proc_test
