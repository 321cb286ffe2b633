// The interrupt core's view of a line: the record every controller operation receives
// (irq_data), the controller operations (irq_chip), the settings and state bits, and the
// calls through which controller drivers set lines up.
#pragma once

#include <varnu/compiler.h>
#include <varnu/irqreturn.h>
#include <varnu/types.h>

namespace varnu {

struct irq_desc;
struct irq_domain;
struct irq_chip;
struct device;
struct seq_file;
struct msi_msg;
struct cpumask;

// Trigger types, in the low four bits of a line's status and state words.
constexpr u32 IRQ_TYPE_NONE = 0x0;
constexpr u32 IRQ_TYPE_EDGE_RISING = 0x1;
constexpr u32 IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr u32 IRQ_TYPE_EDGE_BOTH = 0x3;
constexpr u32 IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr u32 IRQ_TYPE_LEVEL_LOW = 0x8;
constexpr u32 IRQ_TYPE_LEVEL_MASK = 0xc;
constexpr u32 IRQ_TYPE_SENSE_MASK = 0xf;
// "Whatever the hardware has": asks the chip to keep or read back its own setting.
constexpr u32 IRQ_TYPE_DEFAULT = IRQ_TYPE_SENSE_MASK;

// Settings of a line (the descriptor's status word).
constexpr u32 IRQ_LEVEL = 0x100;
constexpr u32 IRQ_PER_CPU = 0x200;
constexpr u32 IRQ_NOPROBE = 0x400;
constexpr u32 IRQ_NOREQUEST = 0x800;
constexpr u32 IRQ_NOAUTOEN = 0x1000;
constexpr u32 IRQ_NOBALANCE = 0x2000;
constexpr u32 IRQ_MOVE_IN_PROCESS = 0x4000;
constexpr u32 IRQ_NESTED = 0x8000;
constexpr u32 IRQ_NOTHREAD = 0x10000;
constexpr u32 IRQ_PERCPU_COOKIE = 0x20000;
constexpr u32 IRQ_POLLED = 0x40000;
constexpr u32 IRQ_EAGER_MASK = 0x80000;
constexpr u32 IRQ_MODIFIABLE_MASK = 0xfff0f;

// State of a line as the chip sees it (the descriptor's state word, shared through irq_data).
constexpr u32 IRQST_TRIGGER_MASK = 0xf;
constexpr u32 IRQST_ACTIVE = 0x200;
constexpr u32 IRQST_NOBALANCE = 0x400;
constexpr u32 IRQST_PERCPU = 0x800;
constexpr u32 IRQST_LEVEL = 0x2000;
constexpr u32 IRQST_WAKE_SOURCE = 0x4000;
constexpr u32 IRQST_MOVE_IN_PROCESS = 0x8000;
constexpr u32 IRQST_DISABLED = 0x10000;
constexpr u32 IRQST_MASKED = 0x20000;
constexpr u32 IRQST_RUNNING = 0x40000;
constexpr u32 IRQST_WAKE_ARMED = 0x80000;
constexpr u32 IRQST_MANAGED = 0x200000;
constexpr u32 IRQST_STARTED = 0x400000;
constexpr u32 IRQST_TRIGGER_FIXED = 0x2000000;

// Chip flags.
constexpr u32 CHIPF_MASK_FOR_TYPE = 0x1;
constexpr u32 CHIPF_EOI_IF_HANDLED = 0x2;
constexpr u32 CHIPF_NO_SET_WAKE = 0x10;
constexpr u32 CHIPF_ONESHOT_SAFE = 0x20;
constexpr u32 CHIPF_EOI_IN_THREAD = 0x40;
constexpr u32 CHIPF_NMI_CAPABLE = 0x100;

// Results of a chip's set_type.
constexpr int IRQ_SET_MASK_OK = 0;          // done; the core copies the type
constexpr int IRQ_SET_MASK_OK_NOCOPY = 1;   // done; the chip stored the type itself
constexpr int IRQ_SET_MASK_OK_DONE = 2;     // done

struct irq_data {
    u32 mask;
    u32 irq;
    unsigned long hwirq;
    u32* state_use_accessors;  // the descriptor's state word
    irq_chip* chip;
    irq_domain* domain;
    void* chip_data;
};

struct irq_chip {
    device* parent_device;
    const char* name;
    u32 (*irq_startup)(irq_data* data);
    void (*irq_shutdown)(irq_data* data);
    void (*irq_enable)(irq_data* data);
    void (*irq_disable)(irq_data* data);
    void (*irq_ack)(irq_data* data);
    void (*irq_mask)(irq_data* data);
    void (*irq_mask_ack)(irq_data* data);
    void (*irq_unmask)(irq_data* data);
    void (*irq_eoi)(irq_data* data);
    int (*irq_set_affinity)(irq_data* data, const cpumask* dest, bool force);
    int (*irq_retrigger)(irq_data* data);
    int (*irq_set_type)(irq_data* data, u32 flow_type);
    int (*irq_set_wake)(irq_data* data, u32 on);
    void (*irq_bus_lock)(irq_data* data);
    void (*irq_bus_sync_unlock)(irq_data* data);
    void (*irq_cpu_online)(irq_data* data);
    void (*irq_cpu_offline)(irq_data* data);
    void (*irq_suspend)(irq_data* data);
    void (*irq_resume)(irq_data* data);
    void (*irq_pm_shutdown)(irq_data* data);
    void (*irq_calc_mask)(irq_data* data);
    void (*irq_print_chip)(irq_data* data, seq_file* p);
    int (*irq_request_resources)(irq_data* data);
    void (*irq_release_resources)(irq_data* data);
    void (*irq_compose_msi_msg)(irq_data* data, msi_msg* msg);
    void (*irq_write_msi_msg)(irq_data* data, msi_msg* msg);
    int (*irq_get_irqchip_state)(irq_data* data, int which, bool* state);
    int (*irq_set_irqchip_state)(irq_data* data, int which, bool state);
    int (*irq_set_vcpu_affinity)(irq_data* data, void* vcpu_info);
    void (*ipi_send_single)(irq_data* data, unsigned cpu);
    void (*ipi_send_mask)(irq_data* data, const cpumask* dest);
    int (*irq_nmi_setup)(irq_data* data);
    void (*irq_nmi_teardown)(irq_data* data);
    u32 flags;
};

// The chip's "is the line active" state query.
constexpr int IRQCHIP_STATE_ACTIVE = 1;

extern irq_chip none_chip;
extern irq_chip dummy_irq_chip;

inline u32 irqd_state(const irq_data* d) { return *d->state_use_accessors; }
inline u32 irqd_get_trigger_type(const irq_data* d) { return irqd_state(d) & IRQST_TRIGGER_MASK; }
inline bool irqd_irq_disabled(const irq_data* d) { return irqd_state(d) & IRQST_DISABLED; }
inline bool irqd_irq_masked(const irq_data* d) { return irqd_state(d) & IRQST_MASKED; }
inline bool irqd_trigger_type_was_set(const irq_data* d) { return irqd_state(d) & IRQST_TRIGGER_FIXED; }
// A trigger stored by the chip or a domain mapping; the hardware is programmed on request.
inline void irqd_set_trigger_type(irq_data* d, u32 type)
{
    *d->state_use_accessors = (*d->state_use_accessors & ~IRQST_TRIGGER_MASK) | (type & IRQST_TRIGGER_MASK);
    *d->state_use_accessors |= IRQST_TRIGGER_FIXED;
}
inline void* irq_data_get_irq_chip_data(const irq_data* d) { return d->chip_data; }
inline unsigned long irqd_to_hwirq(const irq_data* d) { return d->hwirq; }

using irq_flow_handler_t = void (*)(irq_desc* desc);

// Flow handlers.
void handle_level_irq(irq_desc* desc);
void handle_edge_irq(irq_desc* desc);
void handle_fasteoi_irq(irq_desc* desc);
void handle_simple_irq(irq_desc* desc);
void handle_untracked_irq(irq_desc* desc);
void handle_fasteoi_nmi(irq_desc* desc);
// Per-CPU-cookie lines: the action's handler gets this CPU's instance of the cookie.
void handle_percpu_devid_irq(irq_desc* desc);
void handle_bad_irq(irq_desc* desc);
void handle_nested_irq(unsigned irq);

// Set-up of a line; each returns -EINVAL for a number without descriptor.
int irq_set_chip(unsigned irq, irq_chip* chip);
int irq_set_handler_data(unsigned irq, void* data);
int irq_set_chip_data(unsigned irq, void* data);
int irq_set_irq_type(unsigned irq, u32 type);
void irq_modify_status(unsigned irq, u32 clr, u32 set);
void __irq_set_handler(unsigned irq, irq_flow_handler_t handle, bool is_chained, const char* name);
void irq_set_chip_and_handler_name(unsigned irq, irq_chip* chip, irq_flow_handler_t handle, const char* name);
inline void irq_set_chip_and_handler(unsigned irq, irq_chip* chip, irq_flow_handler_t handle)
{
    irq_set_chip_and_handler_name(unsigned(irq), chip, handle, nullptr);
}
inline void irq_set_handler(unsigned irq, irq_flow_handler_t handle) { __irq_set_handler(irq, handle, false, nullptr); }
void irq_set_chained_handler_and_data(unsigned irq, irq_flow_handler_t handle, void* data);
irq_data* irq_get_irq_data(unsigned irq);
irq_chip* irq_get_chip(unsigned irq);
void* irq_get_chip_data(unsigned irq);
void* irq_get_handler_data(unsigned irq);
inline void irq_set_status_flags(unsigned irq, u32 set) { irq_modify_status(irq, 0, set); }
inline void irq_clear_status_flags(unsigned irq, u32 clr) { irq_modify_status(irq, clr, 0); }
inline void irq_set_noprobe(unsigned irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
// Makes a line a per-CPU-cookie line reaching the CPUs of `affinity` (null: all): it gets
// its per-CPU enabled mask and is neither started on request nor threaded. -EINVAL without
// descriptor or when it already is one, -ENOMEM.
int irq_set_percpu_devid_partition(unsigned irq, const cpumask* affinity);
inline int irq_set_percpu_devid(unsigned irq) { return irq_set_percpu_devid_partition(irq, nullptr); }

// Descriptor allocation: `cnt` numbers from `irq` (exactly) or at or above `from` (irq < 0).
int __irq_alloc_descs(int irq, unsigned from, unsigned cnt, int node, void* owner);
inline int irq_alloc_descs(int irq, unsigned from, unsigned cnt, int node)
{
    return __irq_alloc_descs(irq, from, cnt, node, nullptr);
}
void irq_free_descs(unsigned from, unsigned cnt);
inline void irq_free_desc(unsigned irq) { irq_free_descs(irq, 1); }

// The descriptor count reserved at build time and the usable count now.
constexpr unsigned NR_IRQS = 512;
constexpr unsigned IRQ_BITMAP_BITS = NR_IRQS + 8196;
extern unsigned nr_irqs;

}  // namespace varnu
