// Completions: a done counter and the queue of tasks waiting for it.
//
// PLACEHOLDER until the scheduler exists: there is one thread of control, so a wait can only
// pass when the completion was already completed (by code that ran before the wait, in this
// same thread). A wait that would sleep returns at once as the scheduler's version would
// after it ran out: the timed forms report a time-out, the killable form reports the fatal
// signal's -ERESTARTSYS after a warning, and the plain form warns and returns. The record and
// the calls are those the scheduler keeps.
#pragma once

#include <varnu/compiler.h>
#include <varnu/wait.h>

namespace varnu {

// complete_all() sets done to this: every later wait passes.
constexpr unsigned COMPLETION_ALL = ~0u;

struct completion {
    unsigned done;
    wait_queue_head wait;
};

inline void init_completion(completion* x)
{
    x->done = 0;
    init_waitqueue_head(&x->wait);
}
inline void reinit_completion(completion* x) { x->done = 0; }
#define DECLARE_COMPLETION(name) \
    ::varnu::completion name = {0, {{0}, {&name.wait.head, &name.wait.head}}}

void complete(completion* x);
void complete_all(completion* x);
bool completion_done(const completion* x);
void wait_for_completion(completion* x);
// 0, or -ERESTARTSYS when a fatal signal ended the wait.
[[nodiscard]] int wait_for_completion_killable(completion* x);
// The ticks left (at least 1) once completed, 0 on time-out, -ERESTARTSYS on a fatal signal.
[[nodiscard]] long wait_for_completion_killable_timeout(completion* x, unsigned long timeout);

}  // namespace varnu
