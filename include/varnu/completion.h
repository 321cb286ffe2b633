// Completions: a count of "it happened" signals and the queue of tasks waiting for one.
//
// A signal that arrives before anybody waits is kept in `done`, so the order of complete()
// and the wait does not matter. complete_all() opens the completion for every present and
// later waiter until reinit_completion(). Signalling may happen from interrupt context;
// waiting only from a task.
#pragma once

#include <varnu/compiler.h>
#include <varnu/wait.h>

namespace varnu {

// complete_all() sets done to this: every later wait passes and nothing changes it.
constexpr unsigned COMPLETION_ALL = ~0u;

struct completion {
    unsigned done;
    wait_queue_head wait;  // all waiters exclusive, oldest first
};

inline void init_completion(completion* x)
{
    x->done = 0;
    __init_waitqueue_head(&x->wait, "&x->wait", nullptr);
}
// For reuse once every waiter of the previous round has left.
inline void reinit_completion(completion* x) { x->done = 0; }
#define DECLARE_COMPLETION(name) ::varnu::completion name = {0, {{&name.wait.head, &name.wait.head}}}

void complete(completion* x);
void complete_all(completion* x);
// Takes a signal if one is there, without sleeping.
[[nodiscard]] bool try_wait_for_completion(completion* x);
// Whether a wait would pass now (a signal is there); consumes nothing.
[[nodiscard]] bool completion_done(const completion* x);

void wait_for_completion(completion* x);
void wait_for_completion_io(completion* x);
// The jiffies left (at least 1) once completed, 0 when the time ran out.
long wait_for_completion_timeout(completion* x, unsigned long timeout);
long wait_for_completion_io_timeout(completion* x, unsigned long timeout);
// 0, or -ERESTARTSYS when a signal (a fatal one for the killable forms) ended the wait.
[[nodiscard]] int wait_for_completion_interruptible(completion* x);
[[nodiscard]] int wait_for_completion_killable(completion* x);
// -ERESTARTSYS, 0 on time-out, else the jiffies left (at least 1).
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion* x, unsigned long timeout);
[[nodiscard]] long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);

}  // namespace varnu
