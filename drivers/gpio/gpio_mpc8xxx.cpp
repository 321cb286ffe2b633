// The SoC GPIO controller. The generic memory-mapped layer drives data and direction (and keeps
// their shadows); this driver adds the interrupt side: a linear domain of 32 edge interrupts on
// the controller's node, cascaded from its one parent interrupt, and the variants of the block
// families (which data register shows output levels, which lines may be outputs, the layout of
// the control register).
//
// Lock rule: the mask and control registers change by read-modify-write with interrupts off
// (the whole of the block's lock on this single-processor build); the event register is only
// ever written (write one to clear), so it needs none. Every register goes through the generic
// layer's accessors, which know the block's byte order.
#include "gpio_mpc8xxx.h"

#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/irq.h>
#include <varnu/irqdesc.h>
#include <varnu/irqdomain.h>
#include <varnu/irqflags.h>
#include <varnu/module.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/of_device.h>
#include <varnu/of_irq.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/devres.h>

#include <asm/io.h>

namespace varnu {

namespace {

void* reg(const mpc8xxx_gpio_state* s, u32 off) { return static_cast<u8*>(s->regs) + off; }
u32 gpio_read(const mpc8xxx_gpio_state* s, u32 off) { return s->gc.read_reg(reg(s, off)); }
void gpio_write(const mpc8xxx_gpio_state* s, u32 off, u32 v) { s->gc.write_reg(reg(s, off), v); }

mpc8xxx_gpio_state* state_of(gpiochip* gc) { return static_cast<mpc8xxx_gpio_state*>(gpiochip_get_data(gc)); }
mpc8xxx_gpio_state* state_of(irq_data* d) { return static_cast<mpc8xxx_gpio_state*>(irq_data_get_irq_chip_data(d)); }

}  // namespace

int mpc8572_gpio_get(gpiochip* gc, unsigned gpio)
{
    // This block's data register reads 0 for output lines: their level is the shadow's.
    mpc8xxx_gpio_state* s = state_of(gc);
    u32 out = gpio_read(s, GPIO_DIR);
    u32 val = (gpio_read(s, GPIO_DAT) & ~out) | (gc->bgpio_data & out);
    return !!(val & bgpio_line2mask(gc, gpio));
}

int mpc5121_gpio_dir_out(gpiochip* gc, unsigned gpio, int val)
{
    // Lines 28-31 of this block are inputs only.
    if (gpio >= 28)
        return -EINVAL;
    return state_of(gc)->direction_output(gc, gpio, val);
}

int mpc5125_gpio_dir_out(gpiochip* gc, unsigned gpio, int val)
{
    // Lines 0-3 of this block are inputs only.
    if (gpio <= 3)
        return -EINVAL;
    return state_of(gc)->direction_output(gc, gpio, val);
}

void mpc8xxx_gpio_enable_input_buffers(gpiochip* gc)
{
    mpc8xxx_gpio_state* s = state_of(gc);
    irq_save_guard irq;
    gpio_write(s, GPIO_IBE, 0xffffffff);
}

int mpc8xxx_gpio_to_irq(gpiochip* gc, unsigned offset)
{
    mpc8xxx_gpio_state* s = state_of(gc);
    if (s->irq && offset < MPC8XXX_GPIO_PINS)
        return int(irq_create_mapping(s->irq, offset));
    return -ENXIO;
}

void mpc8xxx_gpio_irq_cascade(irq_desc* desc)
{
    auto* s = static_cast<mpc8xxx_gpio_state*>(irq_desc_get_handler_data(desc));
    irq_chip* parent = irq_desc_get_chip(desc);
    u32 pending = gpio_read(s, GPIO_IER) & gpio_read(s, GPIO_IMR);
    // One line per parent interrupt, the highest-numbered first; the parent raises again for
    // what is still pending.
    if (pending) {
        unsigned hwirq = 32 - unsigned(__builtin_ffs(int(pending)));
        if (unsigned virq = irq_find_mapping(s->irq, hwirq))
            (void)generic_handle_irq(virq);
    }
    if (parent && parent->irq_eoi)
        parent->irq_eoi(irq_desc_get_irq_data(desc));
}

void mpc8xxx_irq_ack(irq_data* d)
{
    gpio_write(state_of(d), GPIO_IER, mpc_pin2mask(unsigned(irqd_to_hwirq(d))));
}

void mpc8xxx_irq_mask(irq_data* d)
{
    mpc8xxx_gpio_state* s = state_of(d);
    irq_save_guard irq;
    gpio_write(s, GPIO_IMR, gpio_read(s, GPIO_IMR) & ~mpc_pin2mask(unsigned(irqd_to_hwirq(d))));
}

void mpc8xxx_irq_unmask(irq_data* d)
{
    mpc8xxx_gpio_state* s = state_of(d);
    irq_save_guard irq;
    gpio_write(s, GPIO_IMR, gpio_read(s, GPIO_IMR) | mpc_pin2mask(unsigned(irqd_to_hwirq(d))));
}

int mpc8xxx_irq_set_type(irq_data* d, u32 flow_type)
{
    mpc8xxx_gpio_state* s = state_of(d);
    u32 mask = mpc_pin2mask(unsigned(irqd_to_hwirq(d)));
    irq_save_guard irq;
    switch (flow_type) {
    case IRQ_TYPE_EDGE_FALLING:
        gpio_write(s, GPIO_ICR, gpio_read(s, GPIO_ICR) | mask);
        return 0;
    case IRQ_TYPE_EDGE_BOTH:
        gpio_write(s, GPIO_ICR, gpio_read(s, GPIO_ICR) & ~mask);
        return 0;
    default:
        return -EINVAL;
    }
}

int mpc512x_irq_set_type(irq_data* d, u32 flow_type)
{
    mpc8xxx_gpio_state* s = state_of(d);
    unsigned gpio = unsigned(irqd_to_hwirq(d));
    u32 ctrl = gpio < 16 ? GPIO_ICR : GPIO_ICR2;
    unsigned shift = (15 - (gpio % 16)) * 2;
    u32 field;
    switch (flow_type) {
    case IRQ_TYPE_EDGE_FALLING:
    case IRQ_TYPE_LEVEL_LOW: field = 2; break;
    case IRQ_TYPE_EDGE_RISING:
    case IRQ_TYPE_LEVEL_HIGH: field = 1; break;
    case IRQ_TYPE_EDGE_BOTH: field = 0; break;
    default: return -EINVAL;
    }
    irq_save_guard irq;
    gpio_write(s, ctrl, (gpio_read(s, ctrl) & ~(3u << shift)) | (field << shift));
    return 0;
}

constinit irq_chip mpc8xxx_irq_chip = {
    .name = "mpc8xxx-gpio",
    .irq_ack = mpc8xxx_irq_ack,
    .irq_mask = mpc8xxx_irq_mask,
    .irq_unmask = mpc8xxx_irq_unmask,
    .irq_set_type = mpc8xxx_irq_set_type,
};

int mpc8xxx_gpio_irq_map(irq_domain* h, unsigned irq, unsigned long)
{
    irq_set_chip_data(irq, h->controller_data);
    irq_set_chip_and_handler(irq, &mpc8xxx_irq_chip, handle_edge_irq);
    return 0;
}

namespace {

const domain_ops mpc8xxx_gpio_irq_ops = {
    .map = mpc8xxx_gpio_irq_map,
    .xlate = irq_domain_xlate_twocell,
};

const mpc8xxx_gpio_variant mpc8xxx_default_variant = {.irq_set_type = mpc8xxx_irq_set_type};
const mpc8xxx_gpio_variant mpc8572_variant = {.gpio_get = mpc8572_gpio_get};
const mpc8xxx_gpio_variant mpc5121_variant = {.gpio_dir_out = mpc5121_gpio_dir_out,
                                              .irq_set_type = mpc512x_irq_set_type};
const mpc8xxx_gpio_variant mpc5125_variant = {.gpio_dir_out = mpc5125_gpio_dir_out,
                                              .irq_set_type = mpc512x_irq_set_type};
const mpc8xxx_gpio_variant ls1028a_variant = {.hw_init = mpc8xxx_gpio_enable_input_buffers};

OF_MATCH_TABLE(mpc8xxx_gpio_ids, {
    {.compatible = "fsl,mpc8349-gpio"},
    {.compatible = "fsl,mpc8572-gpio", .data = &mpc8572_variant},
    {.compatible = "fsl,mpc8610-gpio"},
    {.compatible = "fsl,mpc5121-gpio", .data = &mpc5121_variant},
    {.compatible = "fsl,mpc5125-gpio", .data = &mpc5125_variant},
    {.compatible = "fsl,pq3-gpio"},
    {.compatible = "fsl,ls1028a-gpio", .data = &ls1028a_variant},
    {.compatible = "fsl,ls1088a-gpio", .data = &ls1028a_variant},
    {.compatible = "fsl,qoriq-gpio"},
    {},
});

}  // namespace

int mpc8xxx_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    of_node* np = dev->of_node;
    auto* variant = static_cast<const mpc8xxx_gpio_variant*>(of_device_get_match_data(dev));
    auto* s = static_cast<mpc8xxx_gpio_state*>(devm_kzalloc(dev, sizeof(mpc8xxx_gpio_state), GFP_KERNEL));
    if (!s)
        return -ENOMEM;
    platform_set_drvdata(pdev, s);

    s->regs = of_iomap(np, 0);
    if (!s->regs)
        return -ENOMEM;
    gpiochip* gc = &s->gc;
    unsigned long flags = of_property_read_bool(np, "little-endian") ? BGPIO_BE_BITS
                                                                     : BGPIO_BE_BITS | BGPIO_BE_BYTE_ORDER;
    int ret = bgpio_init(gc, dev, 4, reg(s, GPIO_DAT), nullptr, nullptr, reg(s, GPIO_DIR), nullptr, flags);
    if (ret) {
        iounmap(s->regs);
        return ret;
    }

    s->direction_output = gc->direction_output;
    if (!variant) {
        variant = &mpc8xxx_default_variant;
        mpc8xxx_irq_chip.irq_set_type = mpc8xxx_irq_set_type;
    } else if (variant->irq_set_type) {
        mpc8xxx_irq_chip.irq_set_type = variant->irq_set_type;
    }
    if (variant->gpio_dir_out)
        gc->direction_output = variant->gpio_dir_out;
    if (variant->gpio_get)
        gc->get = variant->gpio_get;
    gc->to_irq = mpc8xxx_gpio_to_irq;

    if (of_device_is_compatible(np, "fsl,qoriq-gpio"))
        gpio_write(s, GPIO_IBE, 0xffffffff);

    ret = gpiochip_register(gc, s);
    if (ret) {
        pr_err("%pOF: GPIO chip registration failed with status %d\n", np, ret);
        iounmap(s->regs);
        return ret;
    }

    // Without a parent interrupt or a domain the lines still work, only without interrupts.
    s->irqn = irq_of_parse_and_map(np, 0);
    if (!s->irqn)
        return 0;
    s->irq = irq_domain_add_linear(np, MPC8XXX_GPIO_PINS, &mpc8xxx_gpio_irq_ops, s);
    if (!s->irq)
        return 0;
    gpio_write(s, GPIO_IER, 0xffffffff);
    gpio_write(s, GPIO_IMR, 0);
    if (variant->hw_init)
        variant->hw_init(gc);
    irq_set_chained_handler_and_data(s->irqn, mpc8xxx_gpio_irq_cascade, s);
    return 0;
}

int mpc8xxx_remove(platform_device* pdev)
{
    auto* s = static_cast<mpc8xxx_gpio_state*>(platform_get_drvdata(pdev));
    if (s->irq) {
        irq_set_chained_handler_and_data(s->irqn, nullptr, nullptr);
        irq_domain_remove(s->irq);
    }
    gpiochip_remove(&s->gc);
    iounmap(s->regs);
    return 0;
}

platform_driver mpc8xxx_plat_driver = {
    .probe = mpc8xxx_probe,
    .remove = mpc8xxx_remove,
    .driver = {.name = "gpio-mpc8xxx", .of_match_table = mpc8xxx_gpio_ids},
};

namespace {
int mpc8xxx_gpio_init() { return __platform_driver_register(&mpc8xxx_plat_driver, THIS_MODULE); }
arch_initcall(mpc8xxx_gpio_init);
}  // namespace

}  // namespace varnu
