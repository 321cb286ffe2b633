// The QUICC Engine's interrupt controller: the "QEIC" chip that masks and unmasks sources, the
// domain that maps source numbers, the vector reads behind the two chained handlers, the
// priority controls and the set-up from the tree node. Neither board here has an engine, so
// only the "qe_ic" subsystem registration runs on them.
//
// Lock: qeic_mask_lock serialises the read-modify-write of the two mask registers, which every
// source of a controller shares; the priority calls run at set-up time and take no lock.
#include <varnu/qe/qe_ic.h>

#include <asm/io.h>
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/irqdesc.h>
#include <varnu/of_address.h>
#include <varnu/of_irq.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>

namespace varnu {

namespace {

// Register offsets from the controller's base.
enum class qeic_reg : u8 {
    cicr = 0x00,    // configuration
    civec = 0x04,   // low-priority vector
    cipxcc = 0x10,  // priority codes of groups X, Y, W, Z
    cipycc = 0x14,
    cipwcc = 0x18,
    cipzcc = 0x1c,
    cimr = 0x20,    // mask (1: enabled)
    crimr = 0x24,   // RISC mask
    cicnr = 0x28,   // high-priority routing of groups X, Y, W, Z
    ciprta = 0x30,  // priority codes of RISC groups A and B
    ciprtb = 0x34,
    cricr = 0x3c,   // high-priority routing of RISC groups A and B
    chivec = 0x60,  // high-priority vector
    none = 0xff,    // a reserved source's priority register
};

// A vector register names the pending source in its top six bits.
constexpr unsigned QEIC_VECTOR_SHIFT = 26;

// What one hardware source uses: its enable bit in a mask register and its code in a
// priority register. A zero enable bit marks a reserved source, which has neither.
struct qeic_source {
    u32 enable_bit = 0;
    qeic_reg enable_reg = qeic_reg::none;
    u8 priority_code = 0;
    qeic_reg priority_reg = qeic_reg::none;
};

struct qeic_source_row {
    unsigned source;
    qeic_source info;
};

constexpr qeic_source_row qeic_populated[] = {
    {1, {0x00008000, qeic_reg::cimr, 0, qeic_reg::cipwcc}}, {2, {0x00004000, qeic_reg::cimr, 1, qeic_reg::cipwcc}},
    {3, {0x00002000, qeic_reg::cimr, 2, qeic_reg::cipwcc}}, {10, {0x00000040, qeic_reg::cimr, 1, qeic_reg::cipzcc}},
    {11, {0x00000020, qeic_reg::cimr, 2, qeic_reg::cipzcc}}, {12, {0x00000010, qeic_reg::cimr, 3, qeic_reg::cipzcc}},
    {13, {0x00000008, qeic_reg::cimr, 4, qeic_reg::cipzcc}}, {14, {0x00000004, qeic_reg::cimr, 5, qeic_reg::cipzcc}},
    {15, {0x00000002, qeic_reg::cimr, 6, qeic_reg::cipzcc}}, {20, {0x10000000, qeic_reg::crimr, 3, qeic_reg::ciprta}},
    {25, {0x00800000, qeic_reg::crimr, 0, qeic_reg::ciprtb}}, {26, {0x00400000, qeic_reg::crimr, 1, qeic_reg::ciprtb}},
    {27, {0x00200000, qeic_reg::crimr, 2, qeic_reg::ciprtb}}, {28, {0x00100000, qeic_reg::crimr, 3, qeic_reg::ciprtb}},
    {32, {0x80000000, qeic_reg::cimr, 0, qeic_reg::cipxcc}}, {33, {0x40000000, qeic_reg::cimr, 1, qeic_reg::cipxcc}},
    {34, {0x20000000, qeic_reg::cimr, 2, qeic_reg::cipxcc}}, {35, {0x10000000, qeic_reg::cimr, 3, qeic_reg::cipxcc}},
    {36, {0x08000000, qeic_reg::cimr, 4, qeic_reg::cipxcc}}, {40, {0x00800000, qeic_reg::cimr, 0, qeic_reg::cipycc}},
    {41, {0x00400000, qeic_reg::cimr, 1, qeic_reg::cipycc}}, {42, {0x00200000, qeic_reg::cimr, 2, qeic_reg::cipycc}},
    {43, {0x00100000, qeic_reg::cimr, 3, qeic_reg::cipycc}},
};

struct qeic_table {
    qeic_source entry[QEIC_MAX_SOURCE + 1];
};

constexpr qeic_table make_source_table()
{
    qeic_table t{};
    for (const qeic_source_row& row : qeic_populated)
        t.entry[row.source] = row.info;
    return t;
}

// Indexed by hardware source number.
constexpr qeic_table qeic_source_table = make_source_table();
static_assert(qeic_source_table.entry[20].enable_reg == qeic_reg::crimr && qeic_source_table.entry[4].enable_bit == 0);

// The routing register of a priority register's group and the shift of its priority-1 field.
struct qeic_route {
    qeic_reg priority_reg;
    qeic_reg route_reg;
    u8 base_shift;
};

constexpr qeic_route qeic_routes[] = {
    {qeic_reg::cipxcc, qeic_reg::cicnr, 4},  {qeic_reg::cipycc, qeic_reg::cicnr, 12},
    {qeic_reg::cipwcc, qeic_reg::cicnr, 20}, {qeic_reg::cipzcc, qeic_reg::cicnr, 28},
    {qeic_reg::ciprta, qeic_reg::cricr, 20}, {qeic_reg::ciprtb, qeic_reg::cricr, 28},
};

// The configuration bit each set-up flag turns on.
struct qeic_cicr_flag {
    u32 flag;
    u32 cicr;
};

constexpr qeic_cicr_flag qeic_cicr_flags[] = {
    {0x1, 0x00040000},  {0x2, 0x00020000},  {0x4, 0x00010000},  {0x8, 0x00080000},
    {0x10, 0x00200000}, {0x20, 0x00400000}, {QEIC_SETUP_HIGH_SIGNAL, 0x00000200},
};

DEFINE_SPINLOCK(qeic_mask_lock);

u32 qeic_reg_read(const qeic_controller* qe_ic, qeic_reg reg)
{
    return ioread32be(static_cast<u8*>(qe_ic->regs) + u8(reg));
}

void qeic_reg_write(const qeic_controller* qe_ic, qeic_reg reg, u32 value)
{
    iowrite32be(value, static_cast<u8*>(qe_ic->regs) + u8(reg));
}

unsigned qeic_read_vector(qeic_controller* qe_ic, qeic_reg reg)
{
    BUG_ON(!qe_ic);
    unsigned source = qeic_reg_read(qe_ic, reg) >> QEIC_VECTOR_SHIFT;
    if (!source)
        return 0;
    irq_domain* d = qe_ic->domain;
    return source < d->linear_size ? d->linear_map[source] : 0;
}

// The source of a QEIC interrupt, or null when the number is none of a QEIC's; warns once per
// calling operation about a source past the table.
const qeic_source* qeic_source_of(unsigned virq, const char* caller)
{
    irq_data* d = irq_get_irq_data(virq);
    if (!d || !d->chip || d->chip->irq_unmask != qeic_unmask)
        return nullptr;
    if (d->hwirq > QEIC_MAX_SOURCE) {
        WARN_ONCE_PRINTK("%s: Invalid hw irq number for QEIC\n", caller);
        return nullptr;
    }
    return &qeic_source_table.entry[d->hwirq];
}

void qeic_output_handler(irq_desc* desc, qeic_reg vector_reg)
{
    auto* qe_ic = static_cast<qeic_controller*>(irq_desc_get_handler_data(desc));
    unsigned virq = qeic_read_vector(qe_ic, vector_reg);
    if (virq)
        (void)generic_handle_irq(virq);
    irq_chip* parent = irq_desc_get_chip(desc);
    if (parent && parent->irq_eoi)
        parent->irq_eoi(irq_desc_get_irq_data(desc));
}

constexpr irq_chip make_qeic_chip()
{
    irq_chip c{};
    c.name = "QEIC";
    c.irq_mask = qeic_mask;
    c.irq_mask_ack = qeic_mask;
    c.irq_unmask = qeic_unmask;
    return c;
}

const irq_chip qeic_chip_template = make_qeic_chip();

const domain_ops qeic_domain_ops = {
    .match = qeic_domain_match,
    .map = qe_ic_host_map,
    .xlate = irq_domain_xlate_onetwocell,
};

}  // namespace

void qeic_mask(irq_data* d)
{
    auto* qe_ic = static_cast<qeic_controller*>(irq_data_get_irq_chip_data(d));
    const qeic_source& src = qeic_source_table.entry[irqd_to_hwirq(d)];
    spin_lock_irqsave_guard g(&qeic_mask_lock);
    qeic_reg_write(qe_ic, src.enable_reg, qeic_reg_read(qe_ic, src.enable_reg) & ~src.enable_bit);
    // The source must be quiet at the controller before the handler that masked it goes on:
    // the write may otherwise still be on its way when the line is looked at again.
    smp_mb();
}

void qeic_unmask(irq_data* d)
{
    auto* qe_ic = static_cast<qeic_controller*>(irq_data_get_irq_chip_data(d));
    const qeic_source& src = qeic_source_table.entry[irqd_to_hwirq(d)];
    spin_lock_irqsave_guard g(&qeic_mask_lock);
    qeic_reg_write(qe_ic, src.enable_reg, qeic_reg_read(qe_ic, src.enable_reg) | src.enable_bit);
}

int qeic_domain_match(irq_domain* d, of_node* node, irq_domain_bus_token bus_token)
{
    of_node* own = to_of_node(d->fwnode);
    return !own || own == node;
}

int qe_ic_host_map(irq_domain* d, unsigned virq, unsigned long hw)
{
    if (hw > QEIC_MAX_SOURCE) {
        pr_err("%s: Invalid hw irq number for QEIC\n", "qe_ic_host_map");
        return -EINVAL;
    }
    if (!qeic_source_table.entry[hw].enable_bit) {
        pr_err("Can't map reserved IRQ\n");
        return -EINVAL;
    }
    auto* qe_ic = static_cast<qeic_controller*>(d->controller_data);
    (void)irq_set_chip_data(virq, qe_ic);
    irq_set_status_flags(virq, IRQ_LEVEL);
    irq_set_chip_and_handler(virq, &qe_ic->chip, handle_level_irq);
    return 0;
}

unsigned qeic_read_low_vector(qeic_controller* qe_ic) { return qeic_read_vector(qe_ic, qeic_reg::civec); }
unsigned qeic_read_high_vector(qeic_controller* qe_ic) { return qeic_read_vector(qe_ic, qeic_reg::chivec); }

int qe_ic_set_priority(unsigned virq, unsigned priority)
{
    if (priority < 1 || priority > 8)
        return -EINVAL;
    const qeic_source* src = qeic_source_of(virq, "qe_ic_set_priority");
    if (!src || src->priority_reg == qeic_reg::none)
        return -EINVAL;
    auto* qe_ic = static_cast<qeic_controller*>(irq_get_chip_data(virq));
    // Priorities 1 to 3 take the top three fields of the register, 4 to 8 the low five.
    unsigned shift = priority <= 3 ? 32 - 3 * priority : 24 - 3 * priority;
    u32 v = qeic_reg_read(qe_ic, src->priority_reg) & ~(7u << shift);
    qeic_reg_write(qe_ic, src->priority_reg, v | u32(src->priority_code) << shift);
    return 0;
}
EXPORT_SYMBOL(qe_ic_set_priority);

int qe_ic_set_high_priority(unsigned virq, unsigned priority, bool high)
{
    if (priority < 1 || priority > 2)
        return -EINVAL;
    const qeic_source* src = qeic_source_of(virq, "qe_ic_set_high_priority");
    if (!src)
        return -EINVAL;
    const qeic_route* route = nullptr;
    for (const qeic_route& r : qeic_routes)
        if (r.priority_reg == src->priority_reg)
            route = &r;
    if (!route)
        return -EINVAL;
    auto* qe_ic = static_cast<qeic_controller*>(irq_get_chip_data(virq));
    unsigned shift = route->base_shift + 2 * (2 - priority);
    u32 v = qeic_reg_read(qe_ic, route->route_reg) & ~(3u << shift);
    if (high)
        v |= 2u << shift;
    qeic_reg_write(qe_ic, route->route_reg, v);
    return 0;
}
EXPORT_SYMBOL(qe_ic_set_high_priority);

void qeic_setup(of_node* node, u32 flags, irq_flow_handler_t low_handler, irq_flow_handler_t high_handler)
{
    resource res;
    if (of_address_to_resource(node, 0, &res))
        return;
    auto* qe_ic = static_cast<qeic_controller*>(kzalloc(sizeof(qeic_controller), GFP_KERNEL));
    if (!qe_ic)
        return;
    qe_ic->domain = irq_domain_add_linear(node, QEIC_DOMAIN_SIZE, &qeic_domain_ops, qe_ic);
    if (!qe_ic->domain) {
        kfree(qe_ic);
        return;
    }
    qe_ic->regs = ioremap(res.start, resource_size(&res));
    if (!qe_ic->regs) {
        irq_domain_remove(qe_ic->domain);
        kfree(qe_ic);
        return;
    }
    qe_ic->chip = qeic_chip_template;
    qe_ic->high_irq = irq_of_parse_and_map(node, 0);
    qe_ic->low_irq = irq_of_parse_and_map(node, 1);
    if (!qe_ic->low_irq) {
        pr_err("Failed to map QE_IC low IRQ\n");
        iounmap(qe_ic->regs);
        irq_domain_remove(qe_ic->domain);
        kfree(qe_ic);
        return;
    }

    u32 cicr = 0;
    for (const qeic_cicr_flag& f : qeic_cicr_flags)
        if (flags & f.flag)
            cicr |= f.cicr;
    qeic_reg_write(qe_ic, qeic_reg::cicr, cicr);

    irq_set_chained_handler_and_data(qe_ic->low_irq, low_handler, qe_ic);
    if (qe_ic->high_irq && qe_ic->high_irq != qe_ic->low_irq)
        irq_set_chained_handler_and_data(qe_ic->high_irq, high_handler, qe_ic);
}
EXPORT_SYMBOL(qeic_setup);

void qeic_low_output_handler(irq_desc* desc) { qeic_output_handler(desc, qeic_reg::civec); }
void qeic_high_output_handler(irq_desc* desc) { qeic_output_handler(desc, qeic_reg::chivec); }

namespace {

bus_type qeic_subsys = {
    .name = "qe_ic",
    .dev_name = "qe_ic",
};

device qeic_device;

}  // namespace

int qeic_sysfs_register()
{
    pr_debug("Registering qe_ic with sysfs...\n");
    if (subsys_system_register(&qeic_subsys, nullptr)) {
        pr_err("Failed registering qe_ic sys class\n");
        return -ENODEV;
    }
    qeic_device.id = 0;
    qeic_device.bus = &qeic_subsys;
    if (device_register(&qeic_device)) {
        pr_err("Failed registering qe_ic sys device\n");
        return -ENODEV;
    }
    return 0;
}
subsys_initcall(qeic_sysfs_register);

}  // namespace varnu
