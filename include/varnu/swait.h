// Simple wait queues: entries hold only the sleeping task, and a wake-up wakes tasks
// directly, oldest first, with no callbacks and no exclusive counting.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>

namespace varnu {

struct task_struct;

struct swait_queue_head {
    list_head head;
};

struct swait_queue {
    task_struct* task;
    list_head link;  // points to itself while not queued
};

inline void __init_swait_queue_head(swait_queue_head* q, const char* name, void* key)
{
    list_init(&q->head);
}
inline void init_swait_queue_head(swait_queue_head* q) { list_init(&q->head); }
inline void init_swait_entry(swait_queue* wait)
{
    wait->task = nullptr;
    list_init(&wait->link);
}
inline bool swait_active(const swait_queue_head* q) { return !list_empty(&q->head); }

void prepare_to_swait_exclusive(swait_queue_head* q, swait_queue* wait, int state);
// 0, or -ERESTARTSYS (entry unqueued) when a signal ends a sleep in `state`.
[[nodiscard]] long prepare_to_swait_event(swait_queue_head* q, swait_queue* wait, int state);
void finish_swait(swait_queue_head* q, swait_queue* wait);

// Interrupts already masked: wakes and unlinks the oldest waiter, if any.
void swake_up_locked(swait_queue_head* q);
void swake_up_one(swait_queue_head* q);
// Wakes every task queued when it starts, serving interrupts between two wake-ups.
void swake_up_all(swait_queue_head* q);

}  // namespace varnu
