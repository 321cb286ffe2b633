// The test image's two eTSEC controllers (etsec_sim.h).
#include <asm/mmio_sim.h>
#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqdomain.h>
#include <varnu/irqflags.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/printk.h>

#include "../../../kernel/dma/internal.h"
#include "etsec_sim.h"
#include "sim_irq.h"

namespace varnu::ktest {

namespace {

// The interrupt classes of the controller's three outputs. A busy receiver (BSY) is both a
// receive event, which the receive handler's mask takes away, and an error, which the error
// handler counts: the model raises it on both lines.
constexpr u32 TX_LINE_EVENTS = 0x00300000, RX_LINE_EVENTS = 0x20008080, ERR_LINE_EVENTS = 0xf5c70803;
// Transmit queue 0's ring base, and the wrap bit in a descriptor's first byte.
constexpr u32 TBASE0 = 0x204;
constexpr u8 BD_WRAP_HIGH = 0x20;


etsec_sim_unit units[ETSEC_SIM_UNITS];
etsec_sim_unit scratch;
bool scratch_attached;
unsigned unit_count;
of_node* irq_node;

void* sim_dma(void*, u32 phys) { return dma_phys_to_kaddr(phys_addr_t(phys)); }

void sim_level(void* ctx, u32 pending)
{
    auto* u = static_cast<etsec_sim_unit*>(ctx);
    sim_irq_set(u->first_line, pending & TX_LINE_EVENTS);
    sim_irq_set(u->first_line + 1, pending & RX_LINE_EVENTS);
    sim_irq_set(u->first_line + 2, pending & ERR_LINE_EVENTS);
}

etsec_sim_access* note(etsec_sim_unit* u, size_t offset, unsigned width, bool write)
{
    if (!u->log || u->log_len >= u->log_cap)
        return nullptr;
    etsec_sim_access& a = u->log[u->log_len++];
    a.tx_from = a.tx_to = u16(u->hw.tx_next());
    a.offset = u16(offset);
    a.width = u8(width);
    a.write = write;
    a.value = 0;
    if (write) {
        const u8* p = u->hw.regs + offset;
        a.value = width == 4 ? get_unaligned_be32(p) : width == 2 ? get_unaligned_be16(p) : p[0];
    }
    return &a;
}

void attach(etsec_sim_unit* u, unsigned long phys, unsigned first_line)
{
    u->hw.env = {u, sim_dma, nullptr, nullptr, sim_level};
    u->hw.reset();
    u->window = {u->hw.regs, models::etsec_hw::REGS, u, etsec_sim_before_read, etsec_sim_after_write};
    u->phys = phys;
    u->first_line = first_line;
}

}  // namespace

int etsec_sim_start()
{
    irq_node = of_find_compatible_node(nullptr, nullptr, "varnu,sim-irq");
    if (!irq_node)
        return 0;
    irq_domain* d = sim_irq_domain(irq_node);
    if (!d)
        return -ENOMEM;
    for (of_node* np = of_find_compatible_node(nullptr, nullptr, "gianfar"); np && unit_count < ETSEC_SIM_UNITS;
         np = of_find_compatible_node(np, nullptr, "gianfar")) {
        of_node* parent = of_parse_phandle(np, "interrupt-parent", 0);
        of_node_put(parent);
        if (parent != irq_node)
            continue;
        resource r;
        u32 line;
        if (of_address_to_resource(np, 0, &r) || of_property_read_u32_index(np, "interrupts", 0, &line))
            continue;
        etsec_sim_unit* u = &units[unit_count];
        attach(u, r.start, line);
        int err = mmio_sim_attach(&u->window, r.start);
        if (err) {
            printk(KERN_ERR "etsec-sim: %pOF: no window at 0x%lx (%d)\n", np, u->phys, err);
            continue;
        }
        u->node = of_node_get(np);
        unit_count++;
    }
    if (unit_count == 2) {
        units[0].hw.peer = &units[1].hw;
        units[1].hw.peer = &units[0].hw;
    }
    printk(KERN_INFO "etsec-sim: %u controllers on %pOF\n", unit_count, irq_node);
    return 0;
}

etsec_sim_unit* etsec_sim(unsigned i) { return i < unit_count ? &units[i] : nullptr; }
of_node* etsec_sim_irq_node() { return irq_node; }

etsec_sim_unit* etsec_sim_scratch()
{
    if (!scratch_attached && unit_count) {
        attach(&scratch, units[unit_count - 1].phys + models::etsec_hw::REGS, SIM_IRQ_LINES - 3);
        scratch_attached = mmio_sim_attach(&scratch.window, scratch.phys) == 0;
    }
    return scratch_attached ? &scratch : nullptr;
}

void etsec_sim_before_read(void* unit, size_t offset, unsigned width)
{
    auto* u = static_cast<etsec_sim_unit*>(unit);
    irq_save_guard g;
    note(u, offset, width, false);
    models::etsec_hw::before_read(&u->hw, offset, width);
}

void etsec_sim_after_write(void* unit, size_t offset, unsigned width)
{
    auto* u = static_cast<etsec_sim_unit*>(unit);
    irq_save_guard g;
    etsec_sim_access* a = note(u, offset, width, true);
    models::etsec_hw::after_write(&u->hw, offset, width);
    if (!a)
        return;
    a->tx_to = u16(u->hw.tx_next());
    if (a->tx_from != a->tx_to) {
        auto* ring = static_cast<const u8*>(u->hw.bus_to_virt(u->hw.reg(TBASE0)));
        constexpr unsigned MAX = ARRAY_SIZE(u->tx_sent_status);
        unsigned d = a->tx_from;
        for (unsigned n = 0; d != a->tx_to && d < MAX && n < MAX; n++) {
            const u8* p = ring + 8 * d;
            u->tx_sent_status[d] = get_unaligned_be32(p);
            d = (p[0] & BD_WRAP_HIGH) ? 0 : d + 1;  // the wrap bit ends the ring
        }
    }
}

// Before the device level, where the driver registers and probes.
arch_initcall(etsec_sim_start);

}  // namespace varnu::ktest
