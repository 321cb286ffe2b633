// Process exit: the states a task goes through, the hand-over of children, the release of
// its records and the rule that the init process may not die.
#include "exit_fixture.h"

#include "../../../fs/exec_internal.h"

#include <varnu/completion.h>

namespace varnu::exit_test {
namespace {

using ExitTest = exit_fixture;

// The mask and the shift are done here, before exit_as, so the test shows that the code it passes
// is stored in exit_code unchanged. 0x1ff is 511: its low byte is 0xff, which shifted by eight
// gives 0xff00, the same word as for 255.
TEST_F(ExitTest, ExitKeepsOnlyTheLowByteOfTheStatus)
{
    // exit(256) is exit(0); the status word holds the code in its second byte.
    struct {
        int status;
        long code;
    } cases[] = {{0, 0}, {1, 0x100}, {255, 0xff00}, {256, 0}, {0x1ff, 0xff00}};
    for (auto c : cases) {
        // The number added to 2000 gives the five tasks different pids: 2000, 2001, 2255, 2256 and
        // 2511.
        task_struct* p = new_process(reaper, 2000 + c.status);
        exit_as(p, (c.status & 0xff) << 8);
        EXPECT_EQ(p->exit_code, c.code) << "status " << c.status;
        EXPECT_EQ(p->exit_state, EXIT_ZOMBIE);
        // The reaper has not been made to ignore SIGCHLD here, so the task stays a zombie and the
        // test does the parent's part with task_release_dead before it calls forget_released.
        task_release_dead(p);
        forget_released(p);
    }
}

// Exit and release are two steps. The first marks the task and drops signal->live but leaves it
// linked and counted; the second unlinks it, lowers the counts and lets go of its signal handlers.
TEST_F(ExitTest, ZombieWaitsForItsParentAndReleaseUnlinksIt)
{
    task_struct* p = new_process(reaper, 2001);
    // Both counts are taken after the task is made, so they include it. Exit must leave
    // thread_count as it is, and the release must lower each count by exactly one.
    int threads = thread_count;
    int processes = process_count_get();
    exit_as(p, 3 << 8);
    EXPECT_EQ(p->exit_state, EXIT_ZOMBIE);
    EXPECT_TRUE(p->flags & PF_EXITING);
    EXPECT_TRUE(is_child_of(p, reaper)) << "a zombie stays on its parent's children list";
    EXPECT_EQ(atomic_read(&p->signal->live), 0);
    EXPECT_EQ(thread_count, threads);

    // The release sets p->sighand to null, so the pointer is kept here. The record itself can
    // still be read afterwards because the fixture holds a reference of its own.
    sighand_record* sighand = p->sighand;
    task_release_dead(p);
    EXPECT_FALSE(is_child_of(p, reaper));
    EXPECT_EQ(thread_count, threads - 1);
    EXPECT_EQ(process_count_get(), processes - 1);
    EXPECT_EQ(p->signal->nr_threads, 0);
    EXPECT_EQ(p->sighand, nullptr);
    EXPECT_EQ(refcount_read(&sighand->count), 1u) << "only the fixture's hold is left";
    EXPECT_EQ(refcount_read(&p->rcu_users), 1u) << "only the final switch's reference is left";
    forget_released(p);
}

// With SIGCHLD ignored nobody will wait for the task, so exit_as releases it itself. That is why
// no task_release_dead follows here: it would release the task a second time.
TEST_F(ExitTest, ParentThatIgnoresSigchldNeverSeesAZombie)
{
    ignore_sigchld(reaper);
    task_struct* p = new_process(reaper, 2002);
    // The bit is set straight in the private pending set, so that there is something for the
    // release to flush.
    sigaddset(&p->pending.signal, SIGUSR1);
    int processes = process_count_get();
    exit_as(p, 0);
    EXPECT_EQ(p->exit_state, EXIT_DEAD);
    EXPECT_FALSE(is_child_of(p, reaper)) << "released at exit";
    EXPECT_EQ(process_count_get(), processes - 1);
    EXPECT_TRUE(sigisemptyset(&p->pending.signal)) << "private pending signals flushed";
    forget_released(p);
}

// A leader can't be released while its group still has a live thread. Its exit takes live from 2
// to 1, and the decision about the parent is put off until the other thread's exit takes it to 0.
TEST_F(ExitTest, LeaderThatExitsFirstStaysZombieUntilItsLastThreadGoes)
{
    ignore_sigchld(reaper);
    task_struct* leader = new_process(reaper, 2003);
    task_struct* t = new_thread(leader, 2004);
    exit_as(leader, 5 << 8);
    // Other threads live: the leader is a zombie the parent has not heard of.
    EXPECT_EQ(leader->exit_state, EXIT_ZOMBIE);
    EXPECT_TRUE(is_child_of(leader, reaper));
    EXPECT_EQ(atomic_read(&leader->signal->live), 1);

    // Taken before the thread exits, because that one exit releases both tasks and the leader
    // gives up its sighand pointer with it.
    sighand_record* sighand = leader->sighand;
    exit_as(t, 5 << 8);
    // The thread is released at once, and with it the leader, whose parent ignores SIGCHLD.
    EXPECT_EQ(t->exit_state, EXIT_DEAD);
    EXPECT_EQ(leader->exit_state, EXIT_DEAD);
    EXPECT_FALSE(is_child_of(leader, reaper));
    EXPECT_EQ(leader->signal->nr_threads, 0);
    EXPECT_EQ(refcount_read(&sighand->count), 1u) << "only the fixture's hold is left";
    // Both tasks were released inside exit_as(t), so they go to forget_released without a
    // task_release_dead.
    forget_released(t);
    forget_released(leader);
}

// The same order of exits as in the test before, but with a parent that does not ignore SIGCHLD.
// The thread still releases itself, since no parent waits for a plain thread, while the leader has
// to stay until it is reaped.
TEST_F(ExitTest, LastThreadLeavesTheLeaderZombieForAWaitingParent)
{
    task_struct* leader = new_process(reaper, 2005);
    task_struct* t = new_thread(leader, 2006);
    exit_as(leader, 0);
    exit_as(t, 0);
    EXPECT_EQ(t->exit_state, EXIT_DEAD);
    EXPECT_EQ(leader->exit_state, EXIT_ZOMBIE) << "the parent reaps it with wait";
    // An empty list means that the thread has unlinked itself from the group and the leader is
    // alone in it.
    EXPECT_TRUE(list_empty(&leader->thread_group));
    forget_released(t);
    task_release_dead(leader);
    forget_released(leader);
}

// The tree in each case is reaper, then grand, then father with a second thread; c1 is a child of
// the father and c2 a child of that thread. The two flags of a case take away the nearer choices
// one by one, so the expected reaper moves outward.
TEST_F(ExitTest, ChildrenGoToTheNewReaper)
{
    enum choice { LIVE_THREAD, SUBREAPER, NAMESPACE_REAPER };
    struct {
        const char* name;
        bool thread_alive;
        bool subreaper;
        choice expected;
    } cases[] = {
        {"a live thread of the process comes first", true, true, LIVE_THREAD},
        {"else the nearest subreaper ancestor", false, true, SUBREAPER},
        {"else the namespace's reaper", false, false, NAMESPACE_REAPER},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        task_struct* grand = new_process(reaper, 3000);
        task_struct* father = new_process(grand, 3001);
        task_struct* thread = new_thread(father, 3002);
        task_struct* c1 = new_process(father, 3003);
        task_struct* c2 = new_process(thread, 3004);
        // The thread stays linked in the group and is merely marked as exiting, so the search has
        // to look at the flag and not just at whether a thread is there.
        if (!c.thread_alive)
            thread->flags |= PF_EXITING;
        // The two flags go together: grand is marked as a subreaper, and father as having one
        // among its ancestors.
        grand->signal->is_child_subreaper = c.subreaper;
        father->signal->has_child_subreaper = c.subreaper;

        task_struct* want = c.expected == LIVE_THREAD ? thread
                            : c.expected == SUBREAPER ? grand
                                                      : reaper;
        // The father is exiting when it looks for a reaper.
        father->flags |= PF_EXITING;
        EXPECT_EQ(exit_find_new_reaper(father, reaper), want);
        // The flag was raised by hand for the direct call above. It is lowered again so that
        // exit_as below starts with a father that is not yet exiting.
        father->flags &= ~PF_EXITING;
        // Just the first case runs a whole exit and looks at the moved children. The other two
        // check the choice of reaper alone.
        if (c.expected == LIVE_THREAD) {
            exit_as(father, 0);
            EXPECT_EQ(c1->real_parent, thread);
            EXPECT_EQ(c1->parent, thread);
            EXPECT_TRUE(is_child_of(c1, thread));
            EXPECT_TRUE(is_child_of(c2, thread)) << "the live thread keeps its own children";
            EXPECT_EQ(c1->exit_signal, SIGCHLD);
        }
        // The threads' records go through the fixture at the end; take the tree apart now so
        // that the next case starts clean.
        for (task_struct* t : {c2, c1, thread, father, grand})
            release_now(t);
    }
}

// One exit of the father has three results here: the father is released because the reaper ignores
// SIGCHLD, the zombie child is released for the same reason once it has the reaper as parent, and
// the live child moves to the reaper's list.
TEST_F(ExitTest, ReparentedZombieIsAnnouncedToTheNewParent)
{
    // The new parent ignores SIGCHLD: a zombie it inherits is released at once.
    ignore_sigchld(reaper);
    task_struct* father = new_process(reaper, 4000);
    // The action of signal n is at index n - 1. The default handler makes the father a parent that
    // has to wait, so the child's exit leaves the zombie that this test needs.
    father->sighand->action[SIGCHLD - 1].handler = SIG_DFL;
    task_struct* child = new_process(father, 4001);
    exit_as(child, 0);
    ASSERT_EQ(child->exit_state, EXIT_ZOMBIE) << "its own parent waits for it";
    task_struct* live = new_process(father, 4002);
    exit_as(father, 0);
    EXPECT_EQ(father->exit_state, EXIT_DEAD);
    EXPECT_EQ(child->exit_state, EXIT_DEAD);
    EXPECT_FALSE(is_child_of(child, reaper));
    EXPECT_TRUE(is_child_of(live, reaper));
    EXPECT_EQ(live->real_parent, reaper);
    forget_released(child);
    forget_released(father);
}

// mm_users counts the users of the address space and mm_count the references to the structure. The
// exit takes mm_users from 1 to 0, yet one mm_count reference stays, because the task still runs
// on the space as its active_mm.
TEST_F(ExitTest, AddressSpaceIsReleasedButKeptActive)
{
    task_struct* p = new_process(reaper, 5000);
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    p->mm = p->active_mm = mm;
    // The release of the address space for the task: the child-tid word is forgotten (no
    // other user, so nothing is written there) and a vfork parent is let go.
    completion vfork_done;
    init_completion(&vfork_done);
    p->vfork_completion = &vfork_done;
    p->clear_child_tid = reinterpret_cast<int*>(0x10000);
    exit_as(p, 0);
    EXPECT_EQ(p->clear_child_tid, nullptr);
    EXPECT_TRUE(completion_done(&vfork_done));
    EXPECT_EQ(p->mm, nullptr);
    EXPECT_EQ(p->active_mm, mm) << "the final switch drops the active address space";
    EXPECT_EQ(atomic_read(&mm->mm_users), 0);
    EXPECT_EQ(atomic_read(&mm->mm_count), 1);
    // The pointer is cleared before mmdrop gives back the last reference, so that the task is not
    // left pointing at a freed structure. This stands in for the final switch, which the test does
    // not reach.
    p->active_mm = nullptr;
    mmdrop(mm);
    task_release_dead(p);
    forget_released(p);
}

TEST_F(ExitTest, PendingTaskWorkRunsAndTheListIsSealed)
{
    // The callbacks are plain function pointers, so their lambdas can't capture a local; the
    // counter has to be static. It is set to 0 below because a static keeps its value if the test
    // is run again in one process.
    static int runs;
    runs = 0;
    task_struct* p = new_process(reaper, 5001);
    task_work_item w;
    init_task_work(&w, [](task_work_item*) { runs++; });
    ASSERT_EQ(task_work_push(p, &w, false), 0);
    exit_as(p, 0);
    EXPECT_EQ(runs, 1);
    // This item is pushed after the exit, when nothing would run it any more. The refusal with
    // -ESRCH tells the pusher so, and the item is not left on the list.
    task_work_item late;
    init_task_work(&late, [](task_work_item*) { runs++; });
    EXPECT_EQ(task_work_push(p, &late, false), -ESRCH);
    task_release_dead(p);
    forget_released(p);
}

// EXPECT_DEATH runs its statement in a child process, so init has not exited in this one and the
// second check can use the same task. The code is printed as eight hex digits: 0x100 from the
// argument first, then 9 for SIGKILL from the group's code.
TEST_F(ExitTest, LastThreadOfInitPanics)
{
    task_struct* init = new_process(reaper, 1);
    init->tgid = 1;
    EXPECT_DEATH(exit_dying(init, 0x100), "Attempted to kill init! exitcode=0x00000100");
    // The group's exit code, when it has one, is the one reported.
    init->signal->group_exit_code = SIGKILL;
    EXPECT_DEATH(exit_dying(init, 0x100), "Attempted to kill init! exitcode=0x00000009");
}

// With two threads, the exit of one takes live from 2 to 1. The panic depends on the last thread,
// not on belonging to the process with tgid 1.
TEST_F(ExitTest, InitSurvivesTheExitOfOneOfItsThreads)
{
    task_struct* init = new_process(reaper, 1);
    init->tgid = 1;
    task_struct* t = new_thread(init, 2);
    exit_as(t, 0);
    EXPECT_EQ(t->exit_state, EXIT_DEAD);
    EXPECT_EQ(atomic_read(&init->signal->live), 1);
    forget_released(t);
}

TEST_F(ExitTest, IdleTaskAndInterruptContextMayNotExit)
{
    task_struct* p = new_process(reaper, 6000);
    p->pid = 0;
    EXPECT_DEATH(exit_dying(p, 0), "Attempted to kill the idle task!");
    // The pid is put back so that the second check gets past the idle-task test and reaches the
    // one for interrupt context.
    p->pid = 6000;
    preempt_count_add(HARDIRQ_OFFSET);
    EXPECT_DEATH(exit_dying(p, 0), "Aiee, killing interrupt handler!");
    // The exit ran in the death test's child process, so the count raised here is still raised and
    // has to be lowered by hand.
    preempt_count_sub(HARDIRQ_OFFSET);
}

TEST_F(ExitTest, PreemptCountLeftRaisedIsReportedAndCleared)
{
    task_struct* p = new_process(reaper, 6001);
    // Seven bytes are the six letters and the terminating zero. The name and the pid both appear
    // in the line looked for below.
    memcpy(p->comm, "worker", 7);
    preempt_count_add(2);
    exit_as(p, 0);
    // exit_as itself brings the count from 2 back to 0, so the test has no preempt_count_sub to
    // match its add.
    EXPECT_EQ(preempt_count(), 0);
    EXPECT_TRUE(has_line("note: worker[6001] exited with preempt_count 2")) << proc_test::out;
    task_release_dead(p);
    forget_released(p);
}

TEST_F(ExitTest, AWidenedUserAddressLimitIsResetToTheUserRange)
{
    task_struct* p = new_process(reaper, 6002);
    // The limit is not part of the task made here, so the value from before the test is saved and
    // put back at the end.
    unsigned long saved = get_addr_limit();
    set_addr_limit(KERNEL_ADDR_LIMIT);
    exit_as(p, 0);
    EXPECT_EQ(get_addr_limit(), USER_ADDR_LIMIT);
    set_addr_limit(saved);
    task_release_dead(p);
    forget_released(p);
}

TEST_F(ExitTest, GroupExitKillsTheOtherThreadsWithOneCode)
{
    task_struct* leader = new_process(reaper, 7000);
    task_struct* t = new_thread(leader, 7001);
    signal_record* sig = leader->signal;
    // What group_exit does before its do_exit (which does not return).
    sig->group_exit_code = 0x200;
    sig->flags = SIGNAL_GROUP_EXIT;
    // The result is the number of other threads that were sent SIGKILL: one, since the group has
    // two threads and the caller is passed over.
    EXPECT_EQ(signal_zap_other_threads(leader), 1);
    EXPECT_TRUE(sigismember(&t->pending.signal, SIGKILL));
    EXPECT_TRUE(fatal_signal_pending(t));
    EXPECT_FALSE(sigismember(&leader->pending.signal, SIGKILL));
    exit_as(t, sig->group_exit_code);
    // The leader goes last, so its own exit is the one that ends the group, and it becomes a
    // zombie with the group's code 0x200.
    exit_as(leader, sig->group_exit_code);
    EXPECT_EQ(leader->exit_state, EXIT_ZOMBIE);
    EXPECT_EQ(leader->exit_code, 0x200);
    forget_released(t);
    task_release_dead(leader);
    forget_released(leader);
}


// The memory controller charges an address space to its owner: an owner that exits while
// others use the space passes it to one of them, nearest first, and to none when it was the
// last user.
TEST_F(ExitTest, AnExitingOwnerPassesItsAddressSpaceToAnotherUser)
{
    // The values are also indexes into kin[] below. NONE is 0 and kin[0] is null, so kin[c.heir]
    // is the expected owner in each case, including the one with no heir.
    enum heir_kind { NONE, THREAD, CHILD, SIBLING, DISTANT };
    // The two cases with two users name the further one first, so a search that simply took users
    // in the order they were set up would fail them.
    const struct {
        const char* what;
        std::vector<heir_kind> users;  // who else uses the space besides the owner
        heir_kind heir;
    } cases[] = {
        {"the last user leaves no owner", {}, NONE},
        {"a thread of its own process", {THREAD}, THREAD},
        {"a child sharing it (vfork)", {CHILD}, CHILD},
        {"a sibling process", {SIBLING}, SIBLING},
        {"a task anywhere else", {DISTANT}, DISTANT},
        {"a thread before a child", {CHILD, THREAD}, THREAD},
        {"a child before a task further off", {DISTANT, CHILD}, CHILD},
    };
    // A case makes six tasks, so the seven cases use the numbers 6000 to 6041 without a repeat.
    int nr = 6000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        task_struct* owner = new_process(reaper, nr++);
        task_struct* kin[] = {
            nullptr,
            new_thread(owner, nr++),
            new_process(owner, nr++),
            new_process(reaper, nr++),
            nullptr,
        };
        // A task of another branch: a sibling's child.
        task_struct* uncle = new_process(reaper, nr++);
        // This task is neither a child nor a sibling of the owner, so looking through the near
        // relatives does not find it.
        kin[DISTANT] = new_process(uncle, nr++);
        mm_struct* mm = mm_alloc();
        ASSERT_NE(mm, nullptr);
        owner->mm = owner->active_mm = mm;
        mm->owner = owner;
        // mm_alloc's own reference belongs to the owner. Each further user takes one more, so the
        // space still has users when the owner's exit drops the first.
        for (heir_kind k : c.users) {
            mmget(mm);
            kin[k]->mm = mm;
        }
        exit_as(owner, 0);
        EXPECT_EQ(mm->owner, kin[c.heir]);

        // A user that is not the owner leaves the owner as it is.
        if (c.users.size() > 1) {
            // Picks the user that was not chosen. For {CHILD, THREAD} the heir is THREAD, users[0]
            // is CHILD, and so CHILD is the one that tries to pass on an ownership it does not
            // have.
            heir_kind other = c.users[0] == c.heir ? c.users[1] : c.users[0];
            mm_pass_owner(kin[other], mm);
            EXPECT_EQ(mm->owner, kin[c.heir]);
        }
        for (heir_kind k : c.users)
            if (kin[k]->mm == mm) {
                kin[k]->mm = nullptr;
                mmput(mm);
            }
        // The exited owner still holds the structure through active_mm. The users' references are
        // dropped above, and mmdrop then gives back this last one.
        owner->active_mm = nullptr;
        mmdrop(mm);
    }
}


TEST_F(ExitTest, ATaskThatExecsPassesItsOldAddressSpaceOn)
{
    task_struct* owner = new_process(reaper, 6100);
    task_struct* child = new_process(owner, 6101);
    init_rwsem(&owner->signal->exec_update_lock);
    mm_struct* old_mm = mm_alloc();
    ASSERT_NE(old_mm, nullptr);
    owner->mm = owner->active_mm = old_mm;
    old_mm->owner = owner;
    // The second reference is the child's. It keeps the old space in use when the exec drops the
    // owner's.
    mmget(old_mm);
    child->mm = old_mm;  // a child made with the space shared (vfork)
    mm_struct* fresh = mm_alloc();
    ASSERT_NE(fresh, nullptr);
    // exec_install_mm takes no task and works on the current one, so the owner is made current for
    // the call and init_task is put back right after it.
    host_current_task = owner;
    EXPECT_EQ(exec_install_mm(fresh), 0);
    host_current_task = &init_task;
    EXPECT_EQ(owner->mm, fresh);
    EXPECT_EQ(old_mm->owner, child) << "the child goes on using the old space";
    child->mm = nullptr;
    mmput(old_mm);
    owner->mm = owner->active_mm = nullptr;
    mmput(fresh);
}

}  // namespace
}  // namespace varnu::exit_test
