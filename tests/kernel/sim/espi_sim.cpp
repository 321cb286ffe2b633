// The test image's eSPI controller (espi_sim.h).
#include <asm/mmio_sim.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irqflags.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/printk.h>

#include "espi_sim.h"
#include "sim_irq.h"

namespace varnu::ktest {

namespace {

espi_sim_unit unit;
// Set only once the window is attached, so espi_sim() gives null after any earlier exit from the
// start-up.
bool attached;

espi_sim_unit* of(void* ctx) { return static_cast<espi_sim_unit*>(ctx); }

void select(void* ctx, unsigned cs)
{
    // Only chip select 0 has a flash behind it; selecting another leaves the flash's state alone.
    if (cs == 0)
        of(ctx)->flash.select();
}

// With no device to answer, the other chip selects read as all ones.
u8 clock(void* ctx, unsigned cs, u8 out) { return cs == 0 ? of(ctx)->flash.clock(out) : 0xff; }

void deselect(void* ctx, unsigned cs)
{
    if (cs == 0)
        of(ctx)->flash.deselect();
}

void level(void* ctx, bool on) { sim_irq_set(of(ctx)->line, on); }

// The bus cycles as the trapped window delivers them: the driver reaches the model from its
// message pump and from its interrupt handler, so interrupts are off around the model.
void before_read(void* model, size_t offset, unsigned width)
{
    // Held until the model returns: a handler touching a register in the middle of an access would
    // otherwise enter the model while its state is half changed.
    irq_save_guard g;
    models::espi_hw::before_read(model, offset, width);
}

void after_write(void* model, size_t offset, unsigned width)
{
    irq_save_guard g;
    models::espi_hw::after_write(model, offset, width);
}

}  // namespace

int espi_sim_start()
{
    of_node* irq_node = of_find_compatible_node(nullptr, nullptr, "varnu,sim-irq");
    // A tree without the simulated controller is a normal boot, not an error.
    if (!irq_node)
        return 0;
    of_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,mpc8536-espi");
    for (; np; np = of_find_compatible_node(np, nullptr, "fsl,mpc8536-espi")) {
        of_node* parent = of_parse_phandle(np, "interrupt-parent", 0);
        // The reference can go before the comparison, which looks at the pointer's value only.
        of_node_put(parent);
        if (parent == irq_node)
            break;
    }
    if (!np)
        return 0;
    if (!sim_irq_domain(irq_node)) {
        of_node_put(np);
        return -ENOMEM;
    }
    resource r;
    u32 line;
    // The order matters: line is compared with the limit only after the property read has filled
    // it in.
    if (of_address_to_resource(np, 0, &r) || of_property_read_u32_index(np, "interrupts", 0, &line) ||
        line >= SIM_IRQ_LINES) {
        printk(KERN_ERR "espi-sim: %pOF: no registers or no line\n", np);
        of_node_put(np);
        return -EINVAL;
    }
    unit.hw.env = {&unit, select, clock, deselect, nullptr, level};
    unit.hw.reset();
    unit.flash.reset();
    unit.window = {unit.hw.regs, models::espi_hw::REGS, &unit.hw, before_read, after_write};
    unit.phys = r.start;
    unit.line = line;
    // Attached last, since register accesses can reach the callbacks from here on and they use the
    // unit's model, flash and line.
    int err = mmio_sim_attach(&unit.window, r.start);
    if (err) {
        printk(KERN_ERR "espi-sim: %pOF: no window at 0x%lx (%d)\n", np, unit.phys, err);
        of_node_put(np);
        return err;
    }
    // The node's reference is kept with the unit, while the failure paths above drop it.
    unit.node = np;
    attached = true;
    printk(KERN_INFO "espi-sim: %pOF on line %u of %pOF\n", np, line, irq_node);
    return 0;
}

espi_sim_unit* espi_sim() { return attached ? &unit : nullptr; }

// Before the device level, where the driver registers and probes.
arch_initcall(espi_sim_start);

}  // namespace varnu::ktest
