// Handlers of interrupt lines: requesting and freeing them, enabling and disabling lines and
// waiting for running handlers.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/irq.h>
#include <varnu/irqreturn.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;
struct proc_dir_entry;

using irq_handler_t = irqreturn_t (*)(int irq, void* dev_id);

// Action flags; the low four bits are a trigger type.
constexpr u32 IRQA_TRIGGER_MASK = 0xf;
constexpr u32 IRQA_SHARED = 0x80;
constexpr u32 IRQA_SHARE_PROBE = 0x100;
constexpr u32 IRQA_TIMER = 0x200;
constexpr u32 IRQA_PERCPU = 0x400;
constexpr u32 IRQA_NOBALANCE = 0x800;
constexpr u32 IRQA_POLLABLE = 0x1000;
constexpr u32 IRQA_ONESHOT = 0x2000;
constexpr u32 IRQA_NO_SUSPEND = 0x4000;
constexpr u32 IRQA_NOTHREAD = 0x10000;
constexpr u32 IRQA_COND_SUSPEND = 0x40000;
constexpr u32 IRQA_TIMER_SET = IRQA_TIMER | IRQA_NO_SUSPEND | IRQA_NOTHREAD;

// The number that means "not connected".
constexpr unsigned IRQ_NOTCONNECTED = 0x80000000u;

// Bits of an action's thread_bits.
constexpr int IRQTF_RUNTHREAD = 0;
constexpr int IRQTF_WARNED = 1;
constexpr int IRQTF_AFFINITY = 2;
constexpr int IRQTF_FORCED_THREAD = 3;

struct irq_action {
    irq_handler_t handler;
    void* dev_id;
    void* percpu_dev_id;
    irq_action* next;
    irq_handler_t thread_handler;
    task_struct* thread;
    irq_action* secondary;
    u32 irq;
    u32 flags;
    unsigned long thread_flags;
    unsigned long thread_mask;  // oneshot_bit, as a mask
    const char* name;
    proc_dir_entry* dir;
};

extern bool force_irqthreads;
// Boot options: "threadirqs" (every handler that may be threaded is), and the spurious
// detector's "noirqdebug" (never called), "irqfixup" and "irqpoll" (unclaimed events offered
// to the other shared lines, with polling).
int threadirqs_option(char* text);
int noirqdebug_option(char* text);
int irqfixup_option(char* text);
int irqpoll_option(char* text);

[[nodiscard]] int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_handler,
                                       unsigned long flags, const char* name, void* dev);
[[nodiscard]] inline int request_irq(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name,
                                     void* dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
[[nodiscard]] int request_any_context_irq(unsigned irq, irq_handler_t handler, unsigned long flags,
                                          const char* name, void* dev_id);
int setup_irq(unsigned irq, irq_action* act);
void remove_irq(unsigned irq, irq_action* act);
// Returns the name given at request, or null when nothing was freed.
const void* free_irq(unsigned irq, void* dev_id);

// --- device-managed handlers (spi_espi) ---
struct device;
// As request_threaded_irq, recorded on `dev` so that unbinding frees it; a null `name` takes
// the device's name.
[[nodiscard]] int devm_request_threaded_irq(device* dev, unsigned irq, irq_handler_t handler,
                                            irq_handler_t thread_handler, unsigned long flags,
                                            const char* name, void* dev_id);
[[nodiscard]] inline int devm_request_irq(device* dev, unsigned irq, irq_handler_t handler, unsigned long flags,
                                          const char* name, void* dev_id)
{
    return devm_request_threaded_irq(dev, irq, handler, nullptr, flags, name, dev_id);
}
// Frees a managed handler now (a warning when the device holds no such record).
void devm_free_irq(device* dev, unsigned irq, void* dev_id);
// --- end device-managed handlers ---

int disable_irq_nosync(unsigned irq);
void disable_irq(unsigned irq);
bool disable_hardirq(unsigned irq);
void enable_irq(unsigned irq);
bool synchronize_hardirq(unsigned irq);
void synchronize_irq(unsigned irq);
int irq_set_irq_wake(unsigned irq, unsigned on);
inline int enable_irq_wake(unsigned irq) { return irq_set_irq_wake(irq, 1); }
inline int disable_irq_wake(unsigned irq) { return irq_set_irq_wake(irq, 0); }
void irq_wake_thread(unsigned irq, void* dev_id);
int irq_get_irqchip_state(unsigned irq, int which, bool* state);
int irq_set_irqchip_state(unsigned irq, int which, bool val);
int irq_set_vcpu_affinity(unsigned irq, void* vcpu_info);

// Per-CPU-cookie lines (irq_set_percpu_devid): one unshared action whose cookie is a per-CPU
// pointer; `flags` is 0 or IRQA_TIMER_SET. Each CPU enables the line for itself, with the
// trigger `type` (IRQ_TYPE_NONE: the line's own).
[[nodiscard]] int __request_percpu_irq(unsigned irq, unsigned long flags, irq_handler_t handler, const char* name,
                                       void* percpu_dev_id);
[[nodiscard]] inline int request_percpu_irq(unsigned irq, irq_handler_t handler, const char* name,
                                            void* percpu_dev_id)
{
    return __request_percpu_irq(irq, 0, handler, name, percpu_dev_id);
}
void free_percpu_irq(unsigned irq, void* percpu_dev_id);
void enable_percpu_irq(unsigned irq, unsigned type);
void disable_percpu_irq(unsigned irq);
bool irq_percpu_is_enabled(unsigned irq);
// Copies the CPUs the line reaches into `affinity` when given.
int irq_get_percpu_devid_partition(unsigned irq, cpumask* affinity);

// NMIs: a line the chip can deliver as a non-maskable interrupt (CHIPF_NMI_CAPABLE, no bus
// lock) and that is not started on request (IRQ_NOAUTOEN). `flags` must hold IRQA_PERCPU
// and none of IRQA_SHARED, IRQA_POLLABLE, IRQA_COND_SUSPEND. The per-CPU form goes on a
// per-CPU-cookie line and is prepared (the chip's NMI set-up) by each CPU before it enables it.
[[nodiscard]] int request_nmi(unsigned irq, irq_handler_t handler, unsigned long flags, const char* name,
                              void* dev_id);
// Returns the name given at request, or null when nothing was freed.
const void* free_nmi(unsigned irq, void* dev_id);
inline void enable_nmi(unsigned irq) { enable_irq(irq); }
inline void disable_nmi_nosync(unsigned irq) { (void)disable_irq_nosync(irq); }
[[nodiscard]] int request_percpu_nmi(unsigned irq, irq_handler_t handler, const char* name, void* percpu_dev_id);
[[nodiscard]] int prepare_percpu_nmi(unsigned irq);
void teardown_percpu_nmi(unsigned irq);
void free_percpu_nmi(unsigned irq, void* percpu_dev_id);
inline void enable_percpu_nmi(unsigned irq, unsigned type) { enable_percpu_irq(irq, type); }
inline void disable_percpu_nmi(unsigned irq) { disable_percpu_irq(irq); }

// A handler that claims nothing.
irqreturn_t no_action(int irq, void* dev_id);

// ---- softirqs ----

enum : unsigned {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

// The names used in messages and in the softirq statistics, by number.
extern const char* const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
    void (*action)(softirq_action* slot);
};

// Per-CPU count of handler calls, by softirq number.
extern u32 kstat_softirqs[NR_SOFTIRQS];

// This CPU's pending mask: bit n means softirq n is pending. Read in line: every switch, every
// bottom-half enable and every interrupt exit looks at it (kernel/softirq.cpp keeps it).
extern u32 softirq_pending_mask;
inline u32 local_softirq_pending() { return READ_ONCE(softirq_pending_mask); }
void set_softirq_pending(u32 mask);

using softirq_fn = void (*)(softirq_action*);
// Installs the handler of softirq nr and returns the one it replaces (a test that borrows a
// slot puts it back).
softirq_fn softirq_register_action(unsigned nr, softirq_fn action);
inline void open_softirq(unsigned nr, softirq_fn action) { (void)softirq_register_action(nr, action); }
// ORs bit nr into the pending mask; interrupts must be off.
void softirq_set_pending_bit(unsigned nr);
// Marks nr pending and, from task context, wakes ksoftirqd. Interrupts must be off.
void softirq_raise_irqoff(unsigned nr);
void softirq_raise(unsigned nr);
inline void raise_softirq_irqoff(unsigned nr) { softirq_raise_irqoff(nr); }
inline void raise_softirq(unsigned nr) { softirq_raise(nr); }
// Runs pending softirqs now, unless in interrupt or ksoftirqd is working through them.
void softirq_run_pending();
// The handler loop; interrupts are off on entry and on exit. The argument is not read: it is
// there so that the architecture's stack switch, which passes one word to what it runs, runs
// the loop itself and not an adapter.
void softirq_handle_pending(unsigned long unused = 0);
// The architecture's hook: softirq_handle_pending on the softirq stack (or where it is, when
// already on an interrupt stack).
void softirq_run_on_irq_stack();

// This CPU's softirq thread (null until the per-CPU hotplug threads start it).
extern task_struct* ksoftirqd;
// Its hooks for the per-CPU thread framework.
int ksoftirqd_should_run(unsigned cpu);
void run_ksoftirqd(unsigned cpu);

void softirq_boot_init();

struct seq_file;
// The text of /proc/softirqs.
int softirqs_show(seq_file* m, void* v);

// ---- tasklets ----

constexpr unsigned TASKLET_STATE_SCHED = 0;

struct tasklet {
    tasklet* next;
    unsigned long state;
    atomic_t count;
    void (*func)(unsigned long data);
    unsigned long data;
};

IMAGE_LAYOUT_ASSERT(sizeof(tasklet) == 20);

void tasklet_init(tasklet* t, void (*func)(unsigned long), unsigned long data);
void __tasklet_schedule(tasklet* t);
void __tasklet_hi_schedule(tasklet* t);

// Queues t on the normal list unless it is already scheduled.
inline void tasklet_schedule(tasklet* t)
{
    if (!word_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED))
        __tasklet_schedule(t);
}
// As tasklet_schedule, on the high-priority list.
inline void tasklet_hi_schedule(tasklet* t)
{
    if (!word_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED))
        __tasklet_hi_schedule(t);
}
// A disabled tasklet stays queued but does not run until enabled as often as disabled.
inline void tasklet_disable_nosync(tasklet* t) { atomic_inc(&t->count); }
// On one CPU a running tasklet cannot be interrupted by the caller, so nothing to wait for.
inline void tasklet_disable(tasklet* t) { tasklet_disable_nosync(t); }
inline void tasklet_enable(tasklet* t) { atomic_dec(&t->count); }
// Waits until t is neither queued nor running, and leaves it unscheduled.
void tasklet_kill(tasklet* t);

}  // namespace varnu
