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
        mm_struct* mm = mm_alloc();
        ASSERT_NE(mm, nullptr);
        init_task.mm = mm;
        std::vector<task_struct*> leaders(4, nullptr);
        int pid = 100;
        for (const other_task& o : c.others) {
            task_struct* t;
            if (o.process == 0) {
                t = thread(&init_task, pid++, o.flags);
            } else if (!leaders[o.process]) {
                t = leaders[o.process] = process(&init_task, pid++, o.flags);
            } else {
                t = thread(leaders[o.process], pid++, o.flags);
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
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            release(*it);
        made.clear();
        rcu_barrier();
        for (int i = 0; i < users; i++)
            mmput(mm);
    }
}

TEST_F(sole_mm_user, a_task_without_an_address_space_shares_nothing)
{
    ASSERT_EQ(init_task.mm, nullptr);
    EXPECT_TRUE(task_is_sole_mm_user());
}

}  // namespace
}  // namespace varnu::proc_test
