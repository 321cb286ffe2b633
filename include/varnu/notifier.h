// Notifier chains: listeners called in priority order when an event is sent.
//
// Four kinds of head differ only in how registration and calls are protected:
//   atomic   - registration with interrupts off, calls under an RCU read section from any
//              context; unregistration waits for a grace period, so the block may be freed
//              as soon as it returns.
//   blocking - a read-write semaphore: calls hold it for reading, so listeners may sleep.
//   raw      - no protection at all; the user supplies it.
//   srcu     - a mutex for registration and an SRCU domain for calls: listeners may sleep,
//              and calls take no lock that registration holds.
// A listener answers with one of the NOTIFY_ values; an answer with NOTIFY_STOP_MASK set ends
// the walk.
#pragma once

#include <varnu/compiler.h>
#include <varnu/mutex.h>
#include <varnu/rwsem.h>
#include <varnu/srcu.h>
#include <varnu/types.h>

namespace varnu {

struct exception_regs;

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

// With one processor the head's spin lock has no storage: it is taken by disabling interrupts.
struct notifier_head_atomic {
    notifier_block* head;
};

struct notifier_head_blocking {
    rw_semaphore rwsem;
    notifier_block* head;
};

struct notifier_head_raw {
    notifier_block* head;
};

struct notifier_head_srcu {
    ::varnu::mutex mutex;
    srcu_struct srcu;
    notifier_block* head;
};

// The names the chain users have always written.
using atomic_notifier_head = notifier_head_atomic;
using blocking_notifier_head = notifier_head_blocking;
using raw_notifier_head = notifier_head_raw;
using srcu_notifier_head = notifier_head_srcu;

#define ATOMIC_NOTIFIER_HEAD(name) ::varnu::notifier_head_atomic name = {nullptr}
#define BLOCKING_NOTIFIER_HEAD(name) \
    ::varnu::notifier_head_blocking name = {__RWSEM_INITIALIZER(name.rwsem), nullptr}
#define RAW_NOTIFIER_HEAD(name) ::varnu::notifier_head_raw name = {nullptr}

inline void blocking_notifier_head_init(notifier_head_blocking* nh)
{
    init_rwsem(&nh->rwsem);
    nh->head = nullptr;
}
inline void atomic_notifier_head_init(notifier_head_atomic* nh) { nh->head = nullptr; }
inline void raw_notifier_head_init(notifier_head_raw* nh) { nh->head = nullptr; }

// Register: 0 (a block already on the chain is reported "double register detected" and left
// as it is). Unregister: 0, or -ENOENT when the block is not on the chain. Call: the last
// listener's answer, NOTIFY_DONE when none ran. The double-underscore calls run at most
// `nr_to_call` listeners (-1: all) and count each one run in `*nr_calls` when it is given.
int atomic_notifier_chain_register(notifier_head_atomic* nh, notifier_block* nb);
int atomic_notifier_chain_unregister(notifier_head_atomic* nh, notifier_block* nb);
int atomic_notifier_call_chain(notifier_head_atomic* nh, unsigned long val, void* v);
int __atomic_notifier_call_chain(notifier_head_atomic* nh, unsigned long val, void* v,
                                 int nr_to_call, int* nr_calls);

int blocking_notifier_chain_register(notifier_head_blocking* nh, notifier_block* nb);
// As register, but a block already on the chain is no error and no report.
int blocking_notifier_chain_cond_register(notifier_head_blocking* nh, notifier_block* nb);
int blocking_notifier_chain_unregister(notifier_head_blocking* nh, notifier_block* nb);
int blocking_notifier_call_chain(notifier_head_blocking* nh, unsigned long val, void* v);
int __blocking_notifier_call_chain(notifier_head_blocking* nh, unsigned long val, void* v,
                                   int nr_to_call, int* nr_calls);

int raw_notifier_chain_register(notifier_head_raw* nh, notifier_block* nb);
int raw_notifier_chain_unregister(notifier_head_raw* nh, notifier_block* nb);
int raw_notifier_call_chain(notifier_head_raw* nh, unsigned long val, void* v);
int __raw_notifier_call_chain(notifier_head_raw* nh, unsigned long val, void* v, int nr_to_call,
                              int* nr_calls);

void srcu_init_notifier_head(notifier_head_srcu* nh);
int srcu_notifier_chain_register(notifier_head_srcu* nh, notifier_block* nb);
int srcu_notifier_chain_unregister(notifier_head_srcu* nh, notifier_block* nb);
int srcu_notifier_call_chain(notifier_head_srcu* nh, unsigned long val, void* v);
int __srcu_notifier_call_chain(notifier_head_srcu* nh, unsigned long val, void* v,
                               int nr_to_call, int* nr_calls);

// What the trap and oops code hands the die chain's listeners.
struct die_event_args {
    exception_regs* regs;
    const char* str;
    s32 err;
    s32 trapnr;
    s32 signr;
};

int register_die_notifier(notifier_block* nb);
int unregister_die_notifier(notifier_block* nb);
// Runs the die chain (an atomic chain) with the event's record built on the stack.
int die_notifier_call(unsigned long val, const char* str, exception_regs* regs, s32 err,
                      s32 trap, s32 sig);

inline int notifier_from_errno(int err)
{
    return err ? NOTIFY_STOP_MASK | (NOTIFY_OK - err) : NOTIFY_OK;
}

inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

}  // namespace varnu
