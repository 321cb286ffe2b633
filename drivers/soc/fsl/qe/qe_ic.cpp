// The QUICC Engine's interrupt controller: the "QEIC" chip that masks and unmasks sources, the
// domain that maps source numbers, the vector reads behind the two chained handlers, the
// priority controls and the set-up from the tree node. Neither board here has an engine, so
// only the "qe_ic" subsystem registration runs on them.
//
// Lock: qeic_lock serialises the read-modify-write of the two mask registers, which every
// source of a controller shares; the priority calls run at set-up time and take no lock.
#include <varnu/qe_ic.h>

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
constexpr u8 QEIC_CICR = 0x00;
constexpr u8 QEIC_CIVEC = 0x04;
constexpr u8 QEIC_CIPXCC = 0x10;
constexpr u8 QEIC_CIPYCC = 0x14;
constexpr u8 QEIC_CIPWCC = 0x18;
constexpr u8 QEIC_CIPZCC = 0x1c;
constexpr u8 QEIC_CIMR = 0x20;
constexpr u8 QEIC_CRIMR = 0x24;
constexpr u8 QEIC_CICNR = 0x28;
constexpr u8 QEIC_CIPRTA = 0x30;
constexpr u8 QEIC_CIPRTB = 0x34;
constexpr u8 QEIC_CRICR = 0x3c;
constexpr u8 QEIC_CHIVEC = 0x60;

// A vector register names the pending source in its top six bits.
constexpr unsigned QEIC_VECTOR_SHIFT = 26;

// What one hardware source uses: its enable bit in a mask register and its code in a
// priority register. A zero mask marks a reserved source, which has neither (pri_reg 0: no
// priority register, as CICR never is one).
struct qeic_source {
    u32 mask;
    u8 mask_reg;
    u8 pri_code;
    u8 pri_reg;
};

struct qeic_source_row {
    unsigned source;
    qeic_source info;
};

constexpr qeic_source_row qeic_populated[] = {
    {1, {0x00008000, QEIC_CIMR, 0, QEIC_CIPWCC}},  {2, {0x00004000, QEIC_CIMR, 1, QEIC_CIPWCC}},
    {3, {0x00002000, QEIC_CIMR, 2, QEIC_CIPWCC}},  {10, {0x00000040, QEIC_CIMR, 1, QEIC_CIPZCC}},
    {11, {0x00000020, QEIC_CIMR, 2, QEIC_CIPZCC}}, {12, {0x00000010, QEIC_CIMR, 3, QEIC_CIPZCC}},
    {13, {0x00000008, QEIC_CIMR, 4, QEIC_CIPZCC}}, {14, {0x00000004, QEIC_CIMR, 5, QEIC_CIPZCC}},
    {15, {0x00000002, QEIC_CIMR, 6, QEIC_CIPZCC}}, {20, {0x10000000, QEIC_CRIMR, 3, QEIC_CIPRTA}},
    {25, {0x00800000, QEIC_CRIMR, 0, QEIC_CIPRTB}}, {26, {0x00400000, QEIC_CRIMR, 1, QEIC_CIPRTB}},
    {27, {0x00200000, QEIC_CRIMR, 2, QEIC_CIPRTB}}, {28, {0x00100000, QEIC_CRIMR, 3, QEIC_CIPRTB}},
    {32, {0x80000000, QEIC_CIMR, 0, QEIC_CIPXCC}}, {33, {0x40000000, QEIC_CIMR, 1, QEIC_CIPXCC}},
    {34, {0x20000000, QEIC_CIMR, 2, QEIC_CIPXCC}}, {35, {0x10000000, QEIC_CIMR, 3, QEIC_CIPXCC}},
    {36, {0x08000000, QEIC_CIMR, 4, QEIC_CIPXCC}}, {40, {0x00800000, QEIC_CIMR, 0, QEIC_CIPYCC}},
    {41, {0x00400000, QEIC_CIMR, 1, QEIC_CIPYCC}}, {42, {0x00200000, QEIC_CIMR, 2, QEIC_CIPYCC}},
    {43, {0x00100000, QEIC_CIMR, 3, QEIC_CIPYCC}},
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
static_assert(qeic_source_table.entry[20].mask_reg == QEIC_CRIMR && qeic_source_table.entry[4].mask == 0);

// The routing register of a priority register's group and the shift of its priority-1 field.
struct qeic_route {
    u8 pri_reg;
    u8 route_reg;
    u8 base_shift;
};

constexpr qeic_route qeic_routes[] = {
    {QEIC_CIPXCC, QEIC_CICNR, 4},  {QEIC_CIPYCC, QEIC_CICNR, 12}, {QEIC_CIPWCC, QEIC_CICNR, 20},
    {QEIC_CIPZCC, QEIC_CICNR, 28}, {QEIC_CIPRTA, QEIC_CRICR, 20}, {QEIC_CIPRTB, QEIC_CRICR, 28},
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

DEFINE_SPINLOCK(qeic_lock);

u32 qeic_read(const qeic_controller* qe_ic, u8 reg)
{
    return ioread32be(static_cast<u8*>(qe_ic->regs) + reg);
}

void qeic_write(const qeic_controller* qe_ic, u8 reg, u32 value)
{
    iowrite32be(value, static_cast<u8*>(qe_ic->regs) + reg);
}

unsigned qeic_read_vector(qeic_controller* qe_ic, u8 reg)
{
    BUG_ON(!qe_ic);
    unsigned source = qeic_read(qe_ic, reg) >> QEIC_VECTOR_SHIFT;
    if (!source)
        return 0;
    irq_domain* d = qe_ic->irqhost;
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

void qeic_output_handler(irq_desc* desc, u8 vector_reg)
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

const irq_chip qeic_irq_chip = make_qeic_chip();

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
    spin_lock_irqsave_guard g(&qeic_lock);
    qeic_write(qe_ic, src.mask_reg, qeic_read(qe_ic, src.mask_reg) & ~src.mask);
    // The source must be quiet at the controller before the handler that masked it goes on:
    // the write may otherwise still be on its way when the line is looked at again.
    smp_mb();
}

void qeic_unmask(irq_data* d)
{
    auto* qe_ic = static_cast<qeic_controller*>(irq_data_get_irq_chip_data(d));
    const qeic_source& src = qeic_source_table.entry[irqd_to_hwirq(d)];
    spin_lock_irqsave_guard g(&qeic_lock);
    qeic_write(qe_ic, src.mask_reg, qeic_read(qe_ic, src.mask_reg) | src.mask);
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
    if (!qeic_source_table.entry[hw].mask) {
        pr_err("Can't map reserved IRQ\n");
        return -EINVAL;
    }
    auto* qe_ic = static_cast<qeic_controller*>(d->controller_data);
    (void)irq_set_chip_data(virq, qe_ic);
    irq_set_status_flags(virq, IRQ_LEVEL);
    irq_set_chip_and_handler(virq, &qe_ic->hc_irq, handle_level_irq);
    return 0;
}

unsigned qeic_read_low_vector(qeic_controller* qe_ic) { return qeic_read_vector(qe_ic, QEIC_CIVEC); }
unsigned qeic_read_high_vector(qeic_controller* qe_ic) { return qeic_read_vector(qe_ic, QEIC_CHIVEC); }

int qe_ic_set_priority(unsigned virq, unsigned priority)
{
    if (priority < 1 || priority > 8)
        return -EINVAL;
    const qeic_source* src = qeic_source_of(virq, "qe_ic_set_priority");
    if (!src || !src->pri_reg)
        return -EINVAL;
    auto* qe_ic = static_cast<qeic_controller*>(irq_get_chip_data(virq));
    // Priorities 1 to 3 take the top three fields of the register, 4 to 8 the low five.
    unsigned shift = priority <= 3 ? 32 - 3 * priority : 24 - 3 * priority;
    u32 v = qeic_read(qe_ic, src->pri_reg) & ~(7u << shift);
    qeic_write(qe_ic, src->pri_reg, v | u32(src->pri_code) << shift);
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
        if (src->pri_reg && r.pri_reg == src->pri_reg)
            route = &r;
    if (!route)
        return -EINVAL;
    auto* qe_ic = static_cast<qeic_controller*>(irq_get_chip_data(virq));
    unsigned shift = route->base_shift + 2 * (2 - priority);
    u32 v = qeic_read(qe_ic, route->route_reg) & ~(3u << shift);
    if (high)
        v |= 2u << shift;
    qeic_write(qe_ic, route->route_reg, v);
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
    qe_ic->irqhost = irq_domain_add_linear(node, QEIC_DOMAIN_SIZE, &qeic_domain_ops, qe_ic);
    if (!qe_ic->irqhost) {
        kfree(qe_ic);
        return;
    }
    qe_ic->regs = ioremap(res.start, resource_size(&res));
    if (!qe_ic->regs) {
        irq_domain_remove(qe_ic->irqhost);
        kfree(qe_ic);
        return;
    }
    qe_ic->hc_irq = qeic_irq_chip;
    qe_ic->virq_high = irq_of_parse_and_map(node, 0);
    qe_ic->virq_low = irq_of_parse_and_map(node, 1);
    if (!qe_ic->virq_low) {
        pr_err("Failed to map QE_IC low IRQ\n");
        iounmap(qe_ic->regs);
        irq_domain_remove(qe_ic->irqhost);
        kfree(qe_ic);
        return;
    }

    u32 cicr = 0;
    for (const qeic_cicr_flag& f : qeic_cicr_flags)
        if (flags & f.flag)
            cicr |= f.cicr;
    qeic_write(qe_ic, QEIC_CICR, cicr);

    irq_set_chained_handler_and_data(qe_ic->virq_low, low_handler, qe_ic);
    if (qe_ic->virq_high && qe_ic->virq_high != qe_ic->virq_low)
        irq_set_chained_handler_and_data(qe_ic->virq_high, high_handler, qe_ic);
}
EXPORT_SYMBOL(qeic_setup);

void qeic_low_output_handler(irq_desc* desc) { qeic_output_handler(desc, QEIC_CIVEC); }
void qeic_high_output_handler(irq_desc* desc) { qeic_output_handler(desc, QEIC_CHIVEC); }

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
