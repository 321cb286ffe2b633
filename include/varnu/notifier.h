// Notifier chains: listeners called in priority order when an event is sent.
//
// A blocking chain is walked under its read-write semaphore held for reading, so its
// listeners may sleep; registration takes it for writing. A listener answers with one of the
// NOTIFY_ values; an answer with NOTIFY_STOP_MASK set ends the walk.
#pragma once

#include <varnu/compiler.h>
#include <varnu/rwsem.h>

namespace varnu {

constexpr int NOTIFY_DONE = 0x0000;  // nobody handled the event
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;
constexpr int NOTIFY_BAD = NOTIFY_STOP_MASK | 0x0002;
constexpr int NOTIFY_STOP = NOTIFY_OK | NOTIFY_STOP_MASK;

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
    notifier_fn_t notifier_call;
    notifier_block* next;
    int priority;  // larger is called first; equal priorities in registration order
};

struct blocking_notifier_head {
    rw_semaphore rwsem;
    notifier_block* head;
};

#define BLOCKING_NOTIFIER_HEAD(name) \
    ::varnu::blocking_notifier_head name = {__RWSEM_INITIALIZER(name.rwsem), nullptr}

inline void blocking_notifier_head_init(blocking_notifier_head* nh)
{
    init_rwsem(&nh->rwsem);
    nh->head = nullptr;
}

// 0; registering a listener twice is refused with a warning (-EEXIST).
int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb);
// 0, or -ENOENT when the listener is not on the chain.
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb);
// The last answer (NOTIFY_DONE for an empty chain).
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long action, void* data);

inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

}  // namespace varnu
