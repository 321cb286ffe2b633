// Handlers of interrupt lines: requesting and freeing them, enabling and disabling lines and
// waiting for running handlers.
#pragma once

#include <varnu/atomic.h>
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
    irq_handler_t thread_fn;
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

[[nodiscard]] int request_threaded_irq(unsigned irq, irq_handler_t handler, irq_handler_t thread_fn,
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

// A handler that claims nothing.
irqreturn_t no_action(int irq, void* dev_id);

}  // namespace varnu
