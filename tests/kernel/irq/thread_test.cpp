// Handler threads on the running e500: a threaded request on a line of its own, raised by
// calling its flow handler, runs the thread function in the "irq/%d-%s" thread at real-time
// FIFO 50 with the oneshot line masked, and the line is open again once the thread is done.
// The suite header first: its `current` is the case record, before the task macro.
#include "../ktest.h"

#include <uapi/varnu/sched.h>
#include <varnu/atomic.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/sprintf.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu::ktest {

namespace {

struct seen_by_thread {
    int runs;
    bool line_masked;      // the chip's mask state while the thread function ran
    bool in_irq_thread;    // current was the action's thread
    task_struct* task;
};

bool chip_masked;
seen_by_thread seen;

void rec_mask(irq_data*) { chip_masked = true; }
void rec_unmask(irq_data*) { chip_masked = false; }

irqreturn_t primary(int, void*) { return IRQ_WAKE_THREAD; }

irqreturn_t thread_handler(int, void*)
{
    seen.runs++;
    seen.line_masked = chip_masked;
    seen.task = current;
    return IRQ_CLAIMED;
}

void threaded_handler_runs_in_its_fifo_thread()
{
    irq_chip chip{};
    chip.name = "ktest";
    chip.irq_mask = rec_mask;
    chip.irq_unmask = rec_unmask;
    chip_masked = false;
    seen = {};
    int n = irq_alloc_descs(-1, 1, 1, -1);
    if (!KTEST_EXPECT(n > 0))
        return;
    unsigned irq = unsigned(n);
    irq_set_chip_and_handler_name(irq, &chip, handle_level_irq, "ktest");
    irq_clear_status_flags(irq, IRQ_NOREQUEST);
    int cookie;
    int ret = request_threaded_irq(irq, primary, thread_handler, IRQA_ONESHOT, "ktest", &cookie);
    if (KTEST_EXPECT(ret == 0)) {
        task_struct* t = irq_to_desc(irq)->action->thread;
        KTEST_EXPECT(t != nullptr);
        if (t) {
            char want[TASK_COMM_LEN];
            snprintf(want, sizeof(want), "irq/%u-ktest", irq);
            KTEST_EXPECT(strcmp(t->comm, want) == 0);
            KTEST_EXPECT(t->policy == SCHED_FIFO);
            KTEST_EXPECT(t->rt_priority == 50);
            get_task_struct(t);
        }
        {
            irq_save_guard g;
            KTEST_EXPECT(generic_handle_irq(irq) == 0);
            // The primary has returned; the oneshot line stays masked for the thread.
            KTEST_EXPECT(chip_masked);
        }
        synchronize_irq(irq);
        KTEST_EXPECT(seen.runs == 1);
        KTEST_EXPECT(seen.task == t);
        KTEST_EXPECT(seen.line_masked);
        KTEST_EXPECT(!chip_masked);
        KTEST_EXPECT(atomic_read(&irq_to_desc(irq)->threads_handled) == 1);
        KTEST_EXPECT(free_irq(irq, &cookie) != nullptr);
        if (t) {
            // free_irq waited for the thread's end.
            KTEST_EXPECT(t->exit_state != 0);
            put_task_struct(t);
        }
    }
    irq_free_desc(irq);
}

}  // namespace

extern const test_case irq_thread_cases[] = {
    {"irq: a threaded handler runs in its FIFO thread with the oneshot line masked",
     threaded_handler_runs_in_its_fifo_thread},
};
extern const unsigned irq_thread_case_count = ARRAY_SIZE(irq_thread_cases);

}  // namespace varnu::ktest
