// Notifier chains: callbacks told about events, called in priority order.
//
// PLACEHOLDER until the kernel core's notifier chains are built (their owner replaces
// kernel/notifier_placeholder.cpp): blocking chains only, with the records and calls the
// device model's bus notifiers use. The chain's semaphore is the sleeping-lock stand-in.
#pragma once

#include <varnu/mutex.h>

namespace varnu {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
    notifier_fn_t notifier_call;
    notifier_block* next;
    int priority;  // higher first
};

constexpr int NOTIFY_DONE = 0x0000;
constexpr int NOTIFY_OK = 0x0001;
constexpr int NOTIFY_STOP_MASK = 0x8000;

struct blocking_notifier_head {
    mutex rwsem;
    notifier_block* head;
};

void BLOCKING_INIT_NOTIFIER_HEAD(blocking_notifier_head* nh);
[[nodiscard]] int blocking_notifier_chain_register(blocking_notifier_head* nh, notifier_block* nb);
int blocking_notifier_chain_unregister(blocking_notifier_head* nh, notifier_block* nb);
// Calls each block until one returns a value with NOTIFY_STOP_MASK; that last result.
int blocking_notifier_call_chain(blocking_notifier_head* nh, unsigned long action, void* data);

}  // namespace varnu
