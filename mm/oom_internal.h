// The OOM reaper's queue, for the reaper thread and the host cases that stand in for it.
#pragma once

#include <varnu/sched.h>

namespace varnu {

// The "oom_reaper" thread, or null when it could not be started: victims are then not
// queued and their own exit frees the memory.
extern task_struct* oom_reaper_th;

// The newest queued victim, taken off the queue; null when the queue is empty.
[[nodiscard]] task_struct* oom_reaper_dequeue();
// Reaps the victim's address space (up to MAX_OOM_REAP_RETRIES try-locks), marks it
// MMF_OOM_SKIP and drops the queue's task reference.
void oom_reap_task(task_struct* tsk);

}  // namespace varnu
