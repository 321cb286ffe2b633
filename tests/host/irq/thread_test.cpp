// Handler threads: made by the real kthreadd at request, run for each IRQ_WAKE_THREAD with a
// oneshot line kept masked until they are done, waited for by synchronize_irq and stopped by
// free_irq. The fixture's upper FIFO class stands in for the real-time class, so a handler
// thread runs before the lower-class test tasks, as it does before ordinary tasks.
#include "../kthread/kthread_fixture.h"

#include <uapi/varnu/sched.h>

#include "irq_fixture.h"

#include "../../../kernel/irq/internals.h"

namespace {

using namespace varnu;
using namespace kthreadtest;

struct irq_threads : KthreadTest {
    static inline std::string ran;
    static inline unsigned line_irq;
    static inline bool masked_in_thread;
    static inline completion* gate;

    irq_chip chip = irq_test::make_recording_chip();
    unsigned irq = 0;
    int cookie = 0;
    const sched_class* saved_rt = nullptr;

    static irqreturn_t wakes(int, void*)
    {
        ran += "w";
        return IRQ_WAKE_THREAD;
    }
    static irqreturn_t thread_handler(int irq, void*)
    {
        ran += "t";
        EXPECT_EQ(unsigned(irq), line_irq);
        masked_in_thread = irq_to_desc(line_irq)->state_use_accessors & IRQST_MASKED;
        if (gate)
            wait_for_completion(gate);
        return IRQ_CLAIMED;
    }

    static void SetUpTestSuite()
    {
        KthreadTest::SetUpTestSuite();
        irq_test::IrqTest::SetUpTestSuite();
    }
    void SetUp() override
    {
        KthreadTest::SetUp();
        ran.clear();
        masked_in_thread = false;
        gate = nullptr;
        saved_rt = sched_class_rt;
        sched_class_rt = &upper_class;
        int n = irq_alloc_descs(-1, 100, 1, 0);
        ASSERT_GE(n, 100);
        irq = line_irq = unsigned(n);
        irq_set_chip_and_handler_name(irq, &chip, handle_level_irq, "test");
        irq_clear_status_flags(irq, IRQ_NOREQUEST);
        irq_test::calls.clear();
        irq_test::chip_active = false;
        ASSERT_NO_FATAL_FAILURE(start_kthreadd());
        run();
    }
    void TearDown() override
    {
        force_irqthreads = false;
        if (irq_to_desc(irq) && irq_to_desc(irq)->action)
            in_task([&] { (void)free_irq(irq, &cookie); });
        irq_free_desc(irq);
        sched_class_rt = saved_rt;
        KthreadTest::TearDown();
    }

    // Runs `body` in a task of its own (request and free sleep) until every task sleeps.
    void in_task(std::function<void()> body)
    {
        test_task* t = spawn("driver", std::move(body));
        run();
        EXPECT_TRUE(t->finished);
    }
    int request(unsigned long flags)
    {
        int ret = -1;
        in_task([&] { ret = request_threaded_irq(irq, wakes, thread_handler, flags, "dev", &cookie); });
        return ret;
    }
    // The line fires: its flow handler with external interrupts off, as from the exception.
    void raise()
    {
        local_irq_disable();
        EXPECT_EQ(generic_handle_irq(irq), 0);
        local_irq_enable();
    }
    irq_desc* desc() const { return irq_to_desc(irq); }
    bool masked() const { return desc()->state_use_accessors & IRQST_MASKED; }
};

TEST_F(irq_threads, thread_is_named_fifo_50_and_runs_after_the_primary_with_the_line_masked)
{
    ASSERT_EQ(request(IRQA_ONESHOT), 0);
    task_struct* t = desc()->action->thread;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(t->comm), "irq/" + std::to_string(irq) + "-dev");
    EXPECT_EQ(t->policy, unsigned(SCHED_FIFO));
    EXPECT_EQ(t->rt_priority, 50u);
    EXPECT_EQ(t->state, TASK_INTERRUPTIBLE) << "woken at request, it waits for the first event";
    EXPECT_EQ(ran, "");

    raise();
    EXPECT_TRUE(masked()) << "a oneshot line stays masked after the primary returns";
    run();
    EXPECT_EQ(ran, "wt");
    EXPECT_TRUE(masked_in_thread);
    EXPECT_FALSE(masked()) << "and is unmasked when the thread is done";
    EXPECT_EQ(desc()->threads_oneshot, 0ul);
    EXPECT_EQ(atomic_read(&desc()->threads_handled), 1);
    EXPECT_EQ(atomic_read(&desc()->threads_active), 0);

    // The thread waits again and runs once per event.
    raise();
    run();
    EXPECT_EQ(ran, "wtwt");
    EXPECT_EQ(t->state, TASK_INTERRUPTIBLE);
}

TEST_F(irq_threads, synchronize_waits_for_a_running_thread)
{
    completion g;
    init_completion(&g);
    gate = &g;
    ASSERT_EQ(request(IRQA_ONESHOT), 0);
    raise();
    run();  // the thread runs and blocks in its handler
    ASSERT_EQ(ran, "wt");
    bool synced = false;
    test_task* waiter = spawn("sync", [&] {
        synchronize_irq(irq);
        synced = true;
    });
    run();
    EXPECT_FALSE(synced);
    EXPECT_TRUE(asleep(waiter));
    EXPECT_TRUE(masked()) << "still masked while the oneshot thread runs";
    complete(&g);
    run();
    EXPECT_TRUE(synced);
    EXPECT_FALSE(masked());
    gate = nullptr;
}

// With "threadirqs" a plain handler becomes the thread function of a oneshot action and runs
// in the line's thread with bottom halves disabled; IRQA_NOTHREAD keeps it in the hard path.
TEST_F(irq_threads, forced_threading_moves_plain_handlers_into_the_thread)
{
    static task_struct* ran_in;
    static bool bh_off;
    auto plain = [](int, void*) -> irqreturn_t {
        ran_in = current;
        bh_off = in_softirq();
        return IRQ_CLAIMED;
    };
    force_irqthreads = true;
    struct {
        const char* what;
        unsigned long flags;
        bool threaded;
    } cases[] = {
        {"plain handler", 0, true},
        {"IRQA_NOTHREAD", IRQA_NOTHREAD, false},
    };
    for (const auto& c : cases) {
        ran_in = nullptr;
        bh_off = false;
        int ret = -1;
        in_task([&] { ret = request_threaded_irq(irq, plain, nullptr, c.flags, "dev", &cookie); });
        ASSERT_EQ(ret, 0) << c.what;
        irq_action* a = desc()->action;
        EXPECT_EQ(a->thread != nullptr, c.threaded) << c.what;
        EXPECT_EQ((a->flags & IRQA_ONESHOT) != 0, c.threaded) << c.what;
        task_struct* t = a->thread;
        if (t)
            EXPECT_EQ(std::string(t->comm), "irq/" + std::to_string(irq) + "-dev") << c.what;
        raise();
        run();
        EXPECT_EQ(ran_in, c.threaded ? t : &init_task) << c.what;
        EXPECT_EQ(bh_off, c.threaded) << c.what;
        EXPECT_FALSE(in_softirq()) << c.what << ": bottom halves enabled again";
        EXPECT_FALSE(masked()) << c.what;
        in_task([&] { (void)free_irq(irq, &cookie); });
    }
    force_irqthreads = false;
}

TEST_F(irq_threads, free_stops_the_thread)
{
    ASSERT_EQ(request(IRQA_ONESHOT), 0);
    task_struct* t = desc()->action->thread;
    ASSERT_NE(t, nullptr);
    const void* freed = nullptr;
    in_task([&] { freed = free_irq(irq, &cookie); });
    EXPECT_NE(freed, nullptr);
    EXPECT_EQ(desc()->action, nullptr);
    EXPECT_TRUE(exited(t)) << "free_irq returns after the thread's end";
    EXPECT_EQ(ran, "");
}

TEST_F(irq_threads, thread_creation_error_is_returned_and_nothing_installed)
{
    starts.fail_with = -ENOMEM;
    EXPECT_EQ(request(IRQA_ONESHOT), -ENOMEM);
    EXPECT_EQ(desc()->action, nullptr);
    EXPECT_FALSE(desc()->state_use_accessors & IRQST_STARTED);
    starts.fail_with = 0;
    // The line is still requestable.
    EXPECT_EQ(request(IRQA_ONESHOT), 0);
}

}  // namespace
