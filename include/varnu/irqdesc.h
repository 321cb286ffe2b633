// One descriptor per interrupt number: the line's state, its chip record, its flow handler
// and its actions. Descriptors are made on demand and found through irq_to_desc.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/kobject.h>
#include <varnu/mutex.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>
#include <varnu/wait.h>

namespace varnu {

struct irq_action;
struct module;
struct proc_dir_entry;

// Internal state bits (the descriptor's istate word).
constexpr u32 IRQS_AUTODETECT = 0x1;
constexpr u32 IRQS_SPURIOUS_OFF = 0x2;
constexpr u32 IRQS_POLLING = 0x8;
constexpr u32 IRQS_THREAD_MASKED = 0x20;
constexpr u32 IRQS_REPLAY = 0x40;
constexpr u32 IRQS_WAITING = 0x80;
constexpr u32 IRQS_PENDING = 0x200;
constexpr u32 IRQS_PM_SUSPENDED = 0x800;
constexpr u32 IRQS_NMI_LINE = 0x2000;

struct irq_desc {
    u32 state_use_accessors;  // IRQST_ bits
    void* handler_data;
    ::varnu::irq_data irq_data;
    u32* kstat_irqs;          // one counter per CPU
    irq_flow_handler_t handle_irq;
    irq_action* action;
    u32 status_use_accessors;  // IRQ_ settings bits
    u32 istate;                // IRQS_ bits
    u32 depth;
    u32 wake_depth;
    u32 tot_count;
    u32 irq_count;
    unsigned long last_unhandled;
    u32 irqs_unhandled;
    atomic_t threads_handled;
    u32 threads_handled_last;
    cpumask* percpu_enabled;         // per-CPU-cookie lines: the CPUs the line is enabled on
    const cpumask* percpu_affinity;  // and the CPUs it can reach (its partition)
    unsigned long threads_oneshot;  // oneshot_mask
    atomic_t threads_active;        // active_threads
    wait_queue_head wait_for_threads;
    proc_dir_entry* dir;
    kobject kobj;  // /sys/kernel/irq/<number>; its release frees the record
    mutex request_mutex;
    module* owner;
    const char* name;
    rcu_head rcu;  // the last reference is dropped a grace period after the free
};

// The descriptors of numbers below NR_IRQS (the numbers every board's lines get) are also
// kept in this table, in step with the tree, so that an interrupt's dispatch finds its
// descriptor with one load instead of a tree walk. A slot is published once its descriptor is
// complete and emptied before the descriptor's delayed free, so a reader that saw it may use
// it until the grace period ends, as with the tree.
extern irq_desc* irq_desc_table[NR_IRQS];
// The tree's look-up, for the numbers above the table.
irq_desc* irq_to_desc_tree(unsigned irq);

inline irq_desc* irq_to_desc(unsigned irq)
{
    if (irq < NR_IRQS)
        return READ_ONCE(irq_desc_table[irq]);
    return irq_to_desc_tree(irq);
}
inline irq_data* irq_desc_get_irq_data(irq_desc* desc) { return &desc->irq_data; }
inline irq_chip* irq_desc_get_chip(irq_desc* desc) { return desc->irq_data.chip; }
inline void* irq_desc_get_handler_data(irq_desc* desc) { return desc->handler_data; }
inline unsigned irq_desc_get_irq(const irq_desc* desc) { return desc->irq_data.irq; }

// Runs the line's flow handler: 0, or -EINVAL for a number without descriptor.
inline int generic_handle_irq(unsigned irq)
{
    irq_desc* desc = irq_to_desc(irq);
    if (!desc)
        return -EINVAL;
    desc->handle_irq(desc);
    return 0;
}

// Start-up: the preallocated descriptors. Returns 0.
int irq_desc_boot_init();
// How many numbers the architecture wants made at start-up.
int arch_probe_nr_irqs();

// The next allocated number at or after `offset`, or nr_irqs when there is none.
unsigned irq_get_next_irq(unsigned offset);
// Events of a line (the per-CPU sum for per-CPU lines).
unsigned kstat_irqs(unsigned irq);
// Events of all lines on this CPU.
extern u64 kstat_irqs_sum;

struct seq_file;
// One row of /proc/interrupts; v points at the position (the interrupt number; nr_irqs for
// the architecture's lines). Position 0 prints the header first.
int irq_proc_show(seq_file* p, void* v);
// Start-up: /proc/irq with a directory per existing line; and the per-line steps.
void irq_proc_init_all();
void register_irq_proc(unsigned irq, irq_desc* desc);
void unregister_irq_proc(unsigned irq, irq_desc* desc);
// /sys/kernel/irq and the directory of every line made so far (a postcore initcall; later
// lines get theirs when they are made).
int irq_sysfs_init();
// The directory of an action in its line's /proc/irq directory, named after the action.
void register_handler_proc(unsigned irq, irq_action* action);
void unregister_handler_proc(unsigned irq, irq_action* action);

}  // namespace varnu
