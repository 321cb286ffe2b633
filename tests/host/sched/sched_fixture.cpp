// The two FIFO classes of the scheduler tests; see sched_fixture.h.
#include "sched_fixture.h"

namespace schedtest {

// Both classes share the fifo_ functions, which find their queue through the task's class, so that
// must be set before a task is queued.
const sched_class upper_class = {
    .next = &lower_class,
    .enqueue = fifo_enqueue,
    .dequeue = fifo_dequeue,
    .check_preempt = fifo_check_preempt,
    .pick_next = [](run_queue* rq, task_struct* prev, rq_pin*) {
        return fifo_pick(&upper_class, rq, prev);
    },
    .put_prev = fifo_put_prev,
    .dead = fifo_dead,
};

const sched_class lower_class = {
    .next = &idle_sched_class,
    .enqueue = fifo_enqueue,
    .dequeue = fifo_dequeue,
    .yield_turn_to = fifo_yield_to,
    .check_preempt = fifo_check_preempt,
    .pick_next = [](run_queue* rq, task_struct* prev, rq_pin*) {
        // The callback receives no class pointer, so it names its own class for fifo_pick to find
        // the queue.
        return fifo_pick(&lower_class, rq, prev);
    },
    .put_prev = fifo_put_prev,
    .dead = fifo_dead,
};

}  // namespace schedtest
