// The QUICC Engine's port banks as GPIO lines: direction, value and multiple-value operations
// on a bank's registers through a shadow of its data register, and the pins a driver takes
// as GPIOs and gives back to the dedicated function the boot loader configured.
//
// Lock: each bank's lock (interrupts off) guards its data shadow, its flag words and every
// read-modify-write of its registers. The data register is written from the shadow only, so
// that an input pin's level read back is never written out as an output value.
#include <varnu/qe/qe_ports.h>

#include <asm/io.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/export.h>
#include <varnu/gpio/driver.h>
#include <varnu/gpio/of.h>
#include <varnu/init.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>

namespace varnu {

namespace {

u32 bank_read(const qe_pario_bank* bank, unsigned reg) { return ioread32be(static_cast<u8*>(bank->regs) + reg); }
void bank_write(const qe_pario_bank* bank, unsigned reg, u32 v)
{
    iowrite32be(v, static_cast<u8*>(bank->regs) + reg);
}

constexpr u32 pin_bit(unsigned pin) { return 0x80000000u >> pin; }

void shadow_set(qe_pario_bank* bank, unsigned gpio, bool value)
{
    if (value)
        bank->data_shadow |= pin_bit(gpio);
    else
        bank->data_shadow &= ~pin_bit(gpio);
}

// Puts the pin's field of `reg` (a DIR or PAR register) back to its field in `saved`.
void restore_field(qe_pario_bank* bank, unsigned reg, u32 saved, unsigned pin)
{
    u32 mask = 3u << (2 * (15 - pin % 16));
    bank_write(bank, reg, (bank_read(bank, reg) & ~mask) | (saved & mask));
}

}  // namespace

void qe_pario_save_regs(qe_pario_bank* bank)
{
    bank->data_shadow = bank_read(bank, QE_PORT_DATA);
    qe_port_boot_regs& s = bank->boot_regs;
    s.odr = bank_read(bank, QE_PORT_ODR);
    s.data = bank_read(bank, QE_PORT_DATA);
    s.dir1 = bank_read(bank, QE_PORT_DIR1);
    s.dir2 = bank_read(bank, QE_PORT_DIR2);
    s.par1 = bank_read(bank, QE_PORT_PAR1);
    s.par2 = bank_read(bank, QE_PORT_PAR2);
}

int qe_pario_direction_input(qe_pario_bank* bank, unsigned gpio)
{
    spin_lock_irqsave_guard g(&bank->lock);
    __par_io_config_pin(bank->regs, u8(gpio), QE_PORT_INPUT, false, 0, false);
    return 0;
}

int qe_pario_direction_output(qe_pario_bank* bank, unsigned gpio, int value)
{
    // The level first, so that the pin drives the asked value from the moment it turns.
    qe_pario_set(bank, gpio, value);
    spin_lock_irqsave_guard g(&bank->lock);
    __par_io_config_pin(bank->regs, u8(gpio), QE_PORT_OUTPUT, false, 0, false);
    return 0;
}

int qe_pario_get(qe_pario_bank* bank, unsigned gpio)
{
    return (bank_read(bank, QE_PORT_DATA) & pin_bit(gpio)) ? 1 : 0;
}

void qe_pario_set(qe_pario_bank* bank, unsigned gpio, int value)
{
    spin_lock_irqsave_guard g(&bank->lock);
    shadow_set(bank, gpio, value);
    bank_write(bank, QE_PORT_DATA, bank->data_shadow);
}

void qe_pario_set_multiple(qe_pario_bank* bank, unsigned long* mask, const unsigned long* bits)
{
    static_assert(QE_PORT_PINS <= 8 * sizeof(unsigned long), "a bank's lines fit one bitmap word");
    spin_lock_irqsave_guard g(&bank->lock);
    for (unsigned i = 0; i < QE_PORT_PINS && *mask; i++) {
        unsigned long bit = 1ul << i;
        if (!(*mask & bit))
            continue;
        *mask &= ~bit;
        shadow_set(bank, i, *bits & bit);
    }
    bank_write(bank, QE_PORT_DATA, bank->data_shadow);
}

qe_pin_handle* qe_pario_pin_claim(qe_pario_bank* bank, int pin)
{
    auto* qe_pin = static_cast<qe_pin_handle*>(kzalloc(sizeof(qe_pin_handle), GFP_KERNEL));
    if (!qe_pin)
        return static_cast<qe_pin_handle*>(ERR_PTR(-ENOMEM));
    {
        spin_lock_irqsave_guard g(&bank->lock);
        if (bank->pin_state[pin] & QE_PORT_PIN_TAKEN) {
            g.unlock();
            kfree(qe_pin);
            return static_cast<qe_pin_handle*>(ERR_PTR(-EBUSY));
        }
        bank->pin_state[pin] |= QE_PORT_PIN_TAKEN;
    }
    qe_pin->bank = bank;
    qe_pin->pin = pin;
    return qe_pin;
}

void qe_pin_free(qe_pin_handle* qe_pin)
{
    qe_pario_bank* bank = qe_pin->bank;
    {
        spin_lock_irqsave_guard g(&bank->lock);
        bank->pin_state[qe_pin->pin] &= ~QE_PORT_PIN_TAKEN;
    }
    kfree(qe_pin);
}
EXPORT_SYMBOL(qe_pin_free);

void qe_pin_set_dedicated(qe_pin_handle* qe_pin)
{
    qe_pario_bank* bank = qe_pin->bank;
    unsigned pin = unsigned(qe_pin->pin);
    const qe_port_boot_regs& s = bank->boot_regs;
    spin_lock_irqsave_guard g(&bank->lock);
    if (pin < 16) {
        restore_field(bank, QE_PORT_DIR1, s.dir1, pin);
        restore_field(bank, QE_PORT_PAR1, s.par1, pin);
    } else {
        restore_field(bank, QE_PORT_DIR2, s.dir2, pin);
        restore_field(bank, QE_PORT_PAR2, s.par2, pin);
    }
    shadow_set(bank, pin, s.data & pin_bit(pin));
    bank_write(bank, QE_PORT_DATA, bank->data_shadow);
    u32 odr = bank_read(bank, QE_PORT_ODR) & ~pin_bit(pin);
    bank_write(bank, QE_PORT_ODR, odr | (s.odr & pin_bit(pin)));
}
EXPORT_SYMBOL(qe_pin_set_dedicated);

void qe_pin_set_gpio(qe_pin_handle* qe_pin)
{
    qe_pario_bank* bank = qe_pin->bank;
    spin_lock_irqsave_guard g(&bank->lock);
    __par_io_config_pin(bank->regs, u8(qe_pin->pin), QE_PORT_INPUT, false, 0, false);
}
EXPORT_SYMBOL(qe_pin_set_gpio);

// ---- the banks as GPIO chips ----

namespace {

constexpr const char pario_bank_compatible[] = "fsl,mpc8323-qe-pario-bank";

qe_pario_bank* bank_of(gpiochip* gc) { return static_cast<qe_pario_bank*>(gpiochip_get_data(gc)); }

void bank_save_regs(of_mm_gpiochip* mm_gc)
{
    auto* bank = container_of(mm_gc, &qe_pario_bank::mm_gc);
    bank->regs = mm_gc->regs;
    qe_pario_save_regs(bank);
}

int bank_direction_input(gpiochip* gc, unsigned gpio) { return qe_pario_direction_input(bank_of(gc), gpio); }
int bank_direction_output(gpiochip* gc, unsigned gpio, int value)
{
    return qe_pario_direction_output(bank_of(gc), gpio, value);
}
int bank_get(gpiochip* gc, unsigned gpio) { return qe_pario_get(bank_of(gc), gpio); }
void bank_set(gpiochip* gc, unsigned gpio, int value) { qe_pario_set(bank_of(gc), gpio, value); }
void bank_set_multiple(gpiochip* gc, u32* mask, u32* bits)
{
    // A bank's 32 lines are the first word of either bitmap.
    unsigned long m = mask[0];
    unsigned long b = bits[0];
    qe_pario_set_multiple(bank_of(gc), &m, &b);
    mask[0] = u32(m);
}

}  // namespace

int qe_pario_banks_register()
{
    for (of_node* np = of_find_compatible_node(nullptr, nullptr, pario_bank_compatible); np;
         np = of_find_compatible_node(np, nullptr, pario_bank_compatible)) {
        auto* bank = static_cast<qe_pario_bank*>(kzalloc(sizeof(qe_pario_bank), GFP_KERNEL));
        int ret = -ENOMEM;
        if (bank) {
            bank->mm_gc.save_regs = bank_save_regs;
            gpiochip* gc = &bank->mm_gc.gc;
            gc->ngpio = QE_PORT_PINS;
            gc->direction_input = bank_direction_input;
            gc->direction_output = bank_direction_output;
            gc->get = bank_get;
            gc->set = bank_set;
            gc->set_multiple = bank_set_multiple;
            ret = of_mm_gpiochip_add_data(np, &bank->mm_gc, bank);
        }
        if (ret) {
            pr_err("%pOF: registration failed with status %d\n", np, ret);
            kfree(bank);
        }
    }
    return 0;
}
arch_initcall(qe_pario_banks_register);

qe_pin_handle* qe_pin_request(of_node* np, int index)
{
    int gpio = of_get_named_gpio_flags(np, "gpios", index, nullptr);
    if (gpio < 0)
        return ERR_PTR<qe_pin_handle>(gpio);
    gpiochip* gc = gpiod_to_chip(gpio_to_desc(unsigned(gpio)));
    if (!gc) {
        pr_warn("%pOF: no GPIO chip for GPIO %d\n", np, gpio);
        return ERR_PTR<qe_pin_handle>(-ENODEV);
    }
    if (of_device_is_compatible(gc->of_node, pario_bank_compatible) <= 0)
        return ERR_PTR<qe_pin_handle>(-EINVAL);
    return qe_pario_pin_claim(bank_of(gc), gpio - gc->base);
}
EXPORT_SYMBOL(qe_pin_request);

}  // namespace varnu
