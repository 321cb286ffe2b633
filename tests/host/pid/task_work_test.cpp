// Task work: newest-first order, removal, work queued by a running callback, sealing at exit
// and the notify flag.
#include <gtest/gtest.h>

#include <string>

#include <host_sched.h>
#include <varnu/errno.h>
#include <varnu/task_work.h>

namespace varnu {
namespace {

struct item {
    task_work_item work;
    char name;
    std::string* log;
    item* then = nullptr;  // pushed onto the current task when this one runs
};

void run_item(task_work_item* w)
{
    item* it = reinterpret_cast<item*>(w);
    it->log->push_back(it->name);
    if (it->then)
        EXPECT_EQ(task_work_push(current, &it->then->work, false), 0);
}
void other_func(task_work_item* w) { run_item(w); }

struct task_work_test : ::testing::Test {
    task_struct t{};
    task_struct* saved = nullptr;
    std::string log;

    void SetUp() override
    {
        saved = host_current_task;
        host_current_task = &t;
    }
    void TearDown() override { host_current_task = saved; }

    item make(char name, void (*fn)(task_work_item*) = run_item)
    {
        item it{{}, name, &log};
        init_task_work(&it.work, fn);
        return it;
    }
};

TEST_F(task_work_test, runs_newest_first_and_empties_the_list)
{
    item a = make('a'), b = make('b'), c = make('c');
    for (item* it : {&a, &b, &c})
        ASSERT_EQ(task_work_push(&t, &it->work, false), 0);
    EXPECT_TRUE(task_work_pending(&t));
    EXPECT_EQ(t.thread_flags & _TIF_NOTIFY_RESUME, 0u);
    task_work_run_all();
    EXPECT_EQ(log, "cba");
    EXPECT_FALSE(task_work_pending(&t));
    task_work_run_all();  // nothing left
    EXPECT_EQ(log, "cba");
    // Not exiting: the list stays open.
    EXPECT_EQ(task_work_push(&t, &a.work, true), 0);
    EXPECT_NE(t.thread_flags & _TIF_NOTIFY_RESUME, 0u);
    task_work_run_all();
    EXPECT_EQ(log, "cbaa");
}

TEST_F(task_work_test, remove_takes_the_newest_match_only)
{
    EXPECT_EQ(task_work_remove_func(&t, run_item), nullptr);  // empty list
    item a = make('a'), b = make('b', other_func), c = make('c'), d = make('d', other_func);
    for (item* it : {&a, &b, &c, &d})
        ASSERT_EQ(task_work_push(&t, &it->work, false), 0);
    EXPECT_EQ(task_work_remove_func(&t, run_item), &c.work);   // in the middle
    EXPECT_EQ(task_work_remove_func(&t, other_func), &d.work);  // the head
    EXPECT_EQ(task_work_remove_func(&t, other_func), &b.work);
    EXPECT_EQ(task_work_remove_func(&t, other_func), nullptr);
    task_work_run_all();
    EXPECT_EQ(log, "a");
}

TEST_F(task_work_test, work_queued_while_running_runs_in_a_later_pass)
{
    item a = make('a'), b = make('b'), late = make('L'), later = make('M');
    a.then = &late;
    late.then = &later;
    ASSERT_EQ(task_work_push(&t, &a.work, false), 0);
    ASSERT_EQ(task_work_push(&t, &b.work, false), 0);
    task_work_run_all();
    // b and a form the first pass; L is pushed while a runs, M while L runs.
    EXPECT_EQ(log, "baLM");
    EXPECT_FALSE(task_work_pending(&t));
}

TEST_F(task_work_test, the_last_run_of_an_exiting_task_seals_the_list)
{
    item a = make('a'), b = make('b'), c = make('c');
    a.then = &b;  // queued during the final run: still run
    ASSERT_EQ(task_work_push(&t, &a.work, false), 0);
    t.flags |= PF_EXITING;
    task_work_run_all();
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(task_work_push(&t, &c.work, true), -ESRCH);
    EXPECT_EQ(t.thread_flags & _TIF_NOTIFY_RESUME, 0u);
    EXPECT_EQ(task_work_remove_func(&t, run_item), nullptr);
    task_work_run_all();  // sealed: nothing to run, and it stays sealed
    EXPECT_EQ(log, "ab");
    EXPECT_EQ(task_work_push(&t, &c.work, false), -ESRCH);
}

}  // namespace
}  // namespace varnu
