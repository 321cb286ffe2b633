// The loop-back GPIO chips of the test image (see gpio_loopback.h): the generic memory-mapped
// driver over four big-endian RAM words (data, set, clear, output direction). A write hook
// stands in for the wiring: after each register write, the inputs 0..15 take the levels of
// lines 16..31 and every changed input whose interrupt is unmasked and whose trigger matches
// the change runs its interrupt, with interrupts disabled as a controller's would.
#include "gpio_loopback.h"

#include <asm/io.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gpio/driver.h>
#include <varnu/init.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>

namespace varnu {

namespace {

enum { DAT, SET, CLR, DIROUT, NREGS };

struct loopback {
    u32 regs[NREGS];  // big-endian words, as the chip's accessors see them
    gpiochip chip;
    irq_domain* domain;
    spinlock lock;       // the wiring's update of the data word and the edges it finds
    u32 unmasked;        // lines whose interrupt may fire
    u8 trigger[32];      // IRQ_TYPE_* of each line
    int fixed_base;
    const char* name;
};

loopback chips[GPIO_LOOPBACK_CHIPS] = {
    {.fixed_base = -1, .name = "gpio-loopback.0"},
    {.fixed_base = 32, .name = "gpio-loopback.1"},
};

loopback* owner_of(void* reg)
{
    for (loopback& lb : chips)
        if (reg >= static_cast<void*>(lb.regs) && reg < static_cast<void*>(lb.regs + NREGS))
            return &lb;
    return nullptr;
}

bool fires(u8 type, bool was, bool now)
{
    if (was == now)
        return false;
    if (type & (now ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING))
        return true;
    return type & (now ? IRQ_TYPE_LEVEL_HIGH : IRQ_TYPE_LEVEL_LOW);
}

// Applies one register write (`keep` bits of the data word kept, then `set` ored in), brings
// the inputs 0..15 to the levels of their sources and runs the interrupts of the changes. The
// handlers run after the lock is dropped: they may read the line back.
void rewire(loopback* lb, u32 keep, u32 set)
{
    u32 fire = 0;
    {
        spin_lock_irqsave_guard g(&lb->lock);
        u32 old = ioread32be(&lb->regs[DAT]);
        u32 dat = (old & keep) | set;
        u32 inputs = ~ioread32be(&lb->regs[DIROUT]) & 0xffff;
        u32 now = (dat & ~inputs) | ((dat >> GPIO_LOOPBACK_PAIRS) & inputs);
        u32 diff = (now ^ old) & inputs & lb->unmasked;
        iowrite32be(now, &lb->regs[DAT]);
        // Only the changed lines are looked at: the line-handle benchmark sets lines here.
        for (u32 rest = diff; rest; rest &= rest - 1) {
            unsigned n = unsigned(__builtin_ctz(rest));
            if (fires(lb->trigger[n], !(now & (1u << n)), now & (1u << n)))
                fire |= 1u << n;
        }
    }
    if (!fire)
        return;
    irq_save_guard irq;
    for (; fire; fire &= fire - 1)
        (void)generic_handle_irq(irq_find_mapping(lb->domain, unsigned(__builtin_ctz(fire))));
}

void loopback_write(void* reg, u32 value)
{
    loopback* lb = owner_of(reg);
    if (reg == &lb->regs[SET])
        rewire(lb, ~0u, value);
    else if (reg == &lb->regs[CLR])
        rewire(lb, ~value, 0);
    else if (reg == &lb->regs[DAT])
        rewire(lb, 0, value);
    else {
        iowrite32be(value, reg);  // a direction change: an input may now see its source
        rewire(lb, ~0u, 0);
    }
}

void lb_mask(irq_data* d)
{
    auto* lb = static_cast<loopback*>(irq_data_get_irq_chip_data(d));
    spin_lock_irqsave_guard g(&lb->lock);
    lb->unmasked &= ~(1u << irqd_to_hwirq(d));
}

void lb_unmask(irq_data* d)
{
    auto* lb = static_cast<loopback*>(irq_data_get_irq_chip_data(d));
    spin_lock_irqsave_guard g(&lb->lock);
    lb->unmasked |= 1u << irqd_to_hwirq(d);
}

int lb_set_type(irq_data* d, u32 type)
{
    auto* lb = static_cast<loopback*>(irq_data_get_irq_chip_data(d));
    if (irqd_to_hwirq(d) >= GPIO_LOOPBACK_PAIRS)
        return -EINVAL;  // only the looped inputs see edges
    lb->trigger[irqd_to_hwirq(d)] = u8(type & IRQ_TYPE_SENSE_MASK);
    return IRQ_SET_MASK_OK;
}

irq_chip loopback_irq_chip = {
    .name = "gpio-loopback",
    .irq_mask = lb_mask,
    .irq_unmask = lb_unmask,
    .irq_set_type = lb_set_type,
};

int lb_map(irq_domain* d, unsigned virq, unsigned long)
{
    (void)irq_set_chip_data(virq, d->controller_data);
    irq_set_chip_and_handler(virq, &loopback_irq_chip, handle_simple_irq);
    return 0;
}

const domain_ops loopback_domain_ops = {.map = lb_map};

int lb_to_irq(gpiochip* gc, unsigned offset)
{
    auto* lb = static_cast<loopback*>(gpiochip_get_data(gc));
    unsigned irq = irq_create_mapping(lb->domain, offset);
    return irq ? int(irq) : -ENXIO;
}

int loopback_add(loopback* lb)
{
    spin_lock_init(&lb->lock);
    device* dev = root_device_register(lb->name);
    if (IS_ERR(dev))
        return int(PTR_ERR(dev));
    int ret = bgpio_init(&lb->chip, dev, 4, &lb->regs[DAT], &lb->regs[SET], &lb->regs[CLR], &lb->regs[DIROUT],
                         nullptr, BGPIO_BE_BYTE_ORDER);
    if (ret)
        return ret;
    lb->chip.write_reg = loopback_write;
    lb->chip.base = lb->fixed_base;
    lb->chip.to_irq = lb_to_irq;
    lb->domain = irq_domain_add_linear(nullptr, 32, &loopback_domain_ops, lb);
    if (!lb->domain)
        return -ENOMEM;
    return gpiochip_register(&lb->chip, lb);
}

int gpio_loopback_init()
{
    for (loopback& lb : chips) {
        int ret = loopback_add(&lb);
        if (ret) {
            pr_err("gpio-loopback: %s did not register: %d\n", lb.name, ret);
            return ret;
        }
    }
    return 0;
}

}  // namespace

// Before the late level's suites and user space, after the GPIO core and its interfaces.
device_initcall(gpio_loopback_init);

gpiochip* gpio_loopback_chip(unsigned idx)
{
    if (idx >= GPIO_LOOPBACK_CHIPS || !chips[idx].chip.gpiodev)
        return nullptr;
    return &chips[idx].chip;
}

int gpio_loopback_inject(unsigned idx, unsigned line, int level)
{
    if (idx >= GPIO_LOOPBACK_CHIPS || line >= GPIO_LOOPBACK_PAIRS || !chips[idx].chip.gpiodev)
        return -EINVAL;
    u32 bit = 1u << (line + GPIO_LOOPBACK_PAIRS);
    rewire(&chips[idx], ~bit, level ? bit : 0);
    return 0;
}

}  // namespace varnu
