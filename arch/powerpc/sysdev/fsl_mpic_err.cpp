// The MPIC's error-interrupt cascade (MPIC 4.1 and later): the SoC's 32 error sources share
// source 16 and are told apart by the error interrupt summary register. Each gets an
// interrupt of its own on one of 32 vectors reserved below the timers, masked through the
// error mask register, and the handler on source 16 hands every pending one to its own
// interrupt. The error block's registers are big-endian whatever the controller's are.
#include "mpic.h"

#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

constexpr u32 MPIC_ERR_INT_EISR = 0x00;
constexpr u32 MPIC_ERR_INT_EIMR = 0x10;
constexpr u32 MPIC_ERR_MAP_SIZE = 0x1000;

// Error source i owns bit 31 - i.
constexpr u32 err_bit(unsigned i) { return 0x80000000u >> i; }

u32 err_read(const mpic* m, u32 reg) { return mpic_io_read(static_cast<u8*>(m->err_regs) + reg, true); }
void err_write(const mpic* m, u32 reg, u32 v) { mpic_io_write(static_cast<u8*>(m->err_regs) + reg, v, true); }

void err_mask_bit(irq_data* d, bool masked)
{
    auto* m = static_cast<mpic*>(irq_data_get_irq_chip_data(d));
    u32 bit = err_bit(unsigned(d->hwirq - m->err_int_vecs[0]));
    u32 eimr = err_read(m, MPIC_ERR_INT_EIMR);
    err_write(m, MPIC_ERR_INT_EIMR, masked ? eimr | bit : eimr & ~bit);
}

}  // namespace

void mpic_err_mask(irq_data* d) { err_mask_bit(d, true); }
void mpic_err_unmask(irq_data* d) { err_mask_bit(d, false); }

namespace {

constexpr irq_chip make_error_chip()
{
    irq_chip c{};
    c.irq_disable = mpic_err_mask;
    c.irq_mask = mpic_err_mask;
    c.irq_unmask = mpic_err_unmask;
    return c;
}

const irq_chip mpic_error_chip_template = make_error_chip();

}  // namespace

int mpic_err_setup(mpic* m, u32 highest_vector)
{
    m->err_regs = mpic_io_map(m->paddr + MPIC_ERR_BASE, MPIC_ERR_MAP_SIZE);
    if (!m->err_regs) {
        pr_err("could not map mpic error registers\n");
        return -ENOMEM;
    }
    m->error_chip = mpic_error_chip_template;
    m->error_chip.name = m->name;
    m->flags |= MPIC_OPT_FSL_HAS_EIMR;
    for (u32 i = 0; i < 32; i++)
        m->err_int_vecs[i] = highest_vector - 31 + i;
    return 0;
}

int mpic_err_map(mpic* m, unsigned virq, unsigned long hw)
{
    if (!(m->flags & MPIC_OPT_FSL_HAS_EIMR) || hw < m->err_int_vecs[0] || hw > m->err_int_vecs[31])
        return 0;
    WARN_ON(m->flags & MPIC_OPT_SECONDARY);
    irq_set_chip_data(virq, m);
    irq_set_chip_and_handler(virq, &m->error_chip, handle_level_irq);
    return 1;
}

irqreturn_t mpic_err_cascade_handler(int irq, void* data)
{
    auto* m = static_cast<mpic*>(data);
    u32 eisr = err_read(m, MPIC_ERR_INT_EISR);
    u32 eimr = err_read(m, MPIC_ERR_INT_EIMR);
    // A masked source stays pending in the summary: it is held off (a driver freed it, or
    // its flow handler keeps it masked until it is served) and is not dispatched.
    u32 open = eisr & ~eimr;
    if (!open)
        return IRQ_UNCLAIMED;
    // Every pending open source, from the most significant bit down.
    for (u32 pending = open; pending; pending &= ~err_bit(unsigned(__builtin_clz(pending)))) {
        unsigned i = unsigned(__builtin_clz(pending));
        unsigned cascade = irq_find_mapping(m->irqhost, m->err_int_vecs[i]);
        if (cascade) {
            (void)generic_handle_irq(cascade);
            continue;
        }
        // Nobody asked for this source: keep it from firing again.
        WARN_ON(1);
        eimr |= err_bit(i);
        err_write(m, MPIC_ERR_INT_EIMR, eimr);
    }
    return IRQ_CLAIMED;
}

void mpic_err_request(mpic* m, unsigned src)
{
    unsigned virq = irq_create_mapping(m->irqhost, src);
    if (!virq) {
        pr_err("Error interrupt setup failed\n");
        return;
    }
    // Every error source stays masked until a driver asks for its interrupt.
    err_write(m, MPIC_ERR_INT_EIMR, ~0u);
    if (request_irq(virq, mpic_err_cascade_handler, IRQA_NOTHREAD, "mpic-error-int", m))
        pr_err("Failed to register error interrupt handler\n");
}

}  // namespace varnu
