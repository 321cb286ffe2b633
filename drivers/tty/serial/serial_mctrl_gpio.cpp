// Modem-control lines on GPIOs.
//
// A port's device node may name a GPIO per modem line ("cts-gpios", ... "dtr-gpios"). The
// output lines (RTS, DTR) are driven from the modem-control bits the serial core sets; the
// input lines (CTS, DSR, DCD, RI) are read back into the status bits and raise an interrupt
// on either edge while modem-status interrupts are on. Every port gets its record, so that
// the 16550 driver's calls below are the same whether or not it has GPIOs; on a record
// without GPIO descriptors they change nothing.
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gpio/consumer.h>
#include <varnu/interrupt.h>
#include <varnu/irq.h>
#include <varnu/property.h>
#include <varnu/serial_core.h>
#include <varnu/serial_mctrl_gpio.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/wait.h>

namespace varnu {

const mctrl_gpio_line mctrl_gpio_line_table[UART_GPIO_MAX] = {
    {"cts", SERIAL_MCTRL_CTS, false},
    {"dsr", SERIAL_MCTRL_DSR, false},
    {"dcd", SERIAL_MCTRL_CAR, false},
    {"rng", SERIAL_MCTRL_RNG, false},
    {"rts", SERIAL_MCTRL_RTS, true},
    {"dtr", SERIAL_MCTRL_DTR, true},
};

namespace {

// The modem-status bits whose change is reported to the serial core.
constexpr unsigned MCTRL_STATUS_BITS = SERIAL_MCTRL_CTS | SERIAL_MCTRL_CAR | SERIAL_MCTRL_RNG | SERIAL_MCTRL_DSR;

// Sets or clears each line's bit of `mctrl` from its GPIO's level, for the lines of one
// direction.
unsigned read_lines(mctrl_gpio_bundle* gpios, unsigned* mctrl, bool outputs)
{
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->gpio[i] || mctrl_gpio_line_table[i].dir_out != outputs)
            continue;
        if (gpiod_get_value(gpios->gpio[i]))
            *mctrl |= mctrl_gpio_line_table[i].mctrl;
        else
            *mctrl &= ~mctrl_gpio_line_table[i].mctrl;
    }
    return *mctrl;
}

// An edge on an input line: the changed status bits go to the serial core.
irqreturn_t mctrl_gpio_line_irq(int irq, void* context)
{
    auto* gpios = static_cast<mctrl_gpio_bundle*>(context);
    serial_port* port = gpios->port;
    unsigned mctrl = gpios->mctrl_prev;
    (void)mctrl_gpio_get(gpios, &mctrl);

    spin_lock_irqsave_guard g(&port->lock);
    unsigned changed = mctrl ^ gpios->mctrl_prev;
    gpios->mctrl_prev = mctrl;
    if ((changed & MCTRL_STATUS_BITS) && port->state) {
        if ((changed & SERIAL_MCTRL_RNG) && (mctrl & SERIAL_MCTRL_RNG))
            port->counters.rng++;
        if ((changed & SERIAL_MCTRL_DSR) && (mctrl & SERIAL_MCTRL_DSR))
            port->counters.dsr++;
        if (changed & SERIAL_MCTRL_CAR)
            uart_handle_dcd_change(port, mctrl & SERIAL_MCTRL_CAR);
        if (changed & SERIAL_MCTRL_CTS)
            uart_handle_cts_change(port, mctrl & SERIAL_MCTRL_CTS);
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return IRQ_CLAIMED;
}

}  // namespace

mctrl_gpio_bundle* mctrl_gpio_init_noauto(device* dev, unsigned idx)
{
    auto* gpios = static_cast<mctrl_gpio_bundle*>(devm_kzalloc(dev, sizeof(mctrl_gpio_bundle), GFP_KERNEL));
    if (!gpios)
        return ERR_PTR<mctrl_gpio_bundle>(-ENOMEM);
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        const mctrl_gpio_line& line = mctrl_gpio_line_table[i];
        char prop[16];
        (void)snprintf(prop, sizeof(prop), "%s-gpios", line.name);
        if (!device_property_present(dev, prop))
            continue;
        gpio_desc* desc = devm_gpiod_get_index_optional(dev, line.name, idx,
                                                        line.dir_out ? gpio_init::out_low : gpio_init::in);
        if (IS_ERR(desc))
            return ERR_PTR<mctrl_gpio_bundle>(PTR_ERR(desc));
        gpios->gpio[i] = desc;
    }
    return gpios;
}

mctrl_gpio_bundle* mctrl_gpio_init(serial_port* port, unsigned idx)
{
    // A port without a device (an early or legacy port not yet bound) has nothing to name
    // GPIOs with.
    if (!port->dev)
        return nullptr;
    mctrl_gpio_bundle* gpios = mctrl_gpio_init_noauto(port->dev, idx);
    if (IS_ERR(gpios))
        return gpios;
    gpios->port = port;
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        const mctrl_gpio_line& line = mctrl_gpio_line_table[i];
        if (!gpios->gpio[i] || line.dir_out)
            continue;
        int irq = gpiod_to_irq(gpios->gpio[i]);
        if (irq <= 0) {
            dev_err(port->dev, "failed to find corresponding irq for %s (idx=%d, err=%d)\n", line.name,
                    int(idx), irq);
            return ERR_PTR<mctrl_gpio_bundle>(irq ? irq : -EINVAL);
        }
        // Enabled with the modem-status interrupts only.
        irq_set_status_flags(unsigned(irq), IRQ_NOAUTOEN);
        int ret = devm_request_irq(port->dev, unsigned(irq), mctrl_gpio_line_irq, IRQ_TYPE_EDGE_BOTH,
                                   dev_name(port->dev), gpios);
        if (ret) {
            dev_err(port->dev, "failed to request irq for %s (idx=%d, err=%d)\n", line.name, int(idx), ret);
            return ERR_PTR<mctrl_gpio_bundle>(ret);
        }
        gpios->irq[i] = irq;
    }
    return gpios;
}

void mctrl_gpio_set(mctrl_gpio_bundle* gpios, unsigned mctrl)
{
    if (!gpios)
        return;
    gpio_desc* descs[UART_GPIO_MAX];
    u32 values = 0;
    unsigned count = 0;
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->gpio[i] || !mctrl_gpio_line_table[i].dir_out)
            continue;
        if (mctrl & mctrl_gpio_line_table[i].mctrl)
            values |= 1u << count;
        descs[count++] = gpios->gpio[i];
    }
    if (count)
        (void)gpiod_set_array_value(count, descs, nullptr, &values);
}

unsigned mctrl_gpio_get(mctrl_gpio_bundle* gpios, unsigned* mctrl)
{
    if (!gpios)
        return *mctrl;
    return read_lines(gpios, mctrl, false);
}

unsigned mctrl_gpio_get_outputs(mctrl_gpio_bundle* gpios, unsigned* mctrl)
{
    if (!gpios)
        return *mctrl;
    return read_lines(gpios, mctrl, true);
}

gpio_desc* mctrl_gpio_to_gpiod(mctrl_gpio_bundle* gpios, unsigned gidx)
{
    if (!gpios || gidx >= UART_GPIO_MAX)
        return nullptr;
    return gpios->gpio[gidx];
}

void mctrl_gpio_enable_ms(mctrl_gpio_bundle* gpios)
{
    if (!gpios || gpios->mctrl_on)
        return;
    gpios->mctrl_on = true;
    // Edges are measured from the inputs as they are now.
    (void)mctrl_gpio_get(gpios, &gpios->mctrl_prev);
    for (unsigned i = 0; i < UART_GPIO_MAX; i++)
        if (gpios->irq[i] > 0)
            enable_irq(unsigned(gpios->irq[i]));
}

void mctrl_gpio_disable_ms(mctrl_gpio_bundle* gpios)
{
    if (!gpios || !gpios->mctrl_on)
        return;
    gpios->mctrl_on = false;
    for (unsigned i = 0; i < UART_GPIO_MAX; i++)
        if (gpios->irq[i] > 0)
            disable_irq(unsigned(gpios->irq[i]));
}

void mctrl_gpio_free(device* dev, mctrl_gpio_bundle* gpios)
{
    if (IS_ERR_OR_NULL(gpios))
        return;
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        if (gpios->irq[i] > 0)
            devm_free_irq(dev, unsigned(gpios->irq[i]), gpios);
        if (gpios->gpio[i])
            devm_gpiod_put(dev, gpios->gpio[i]);
    }
    devm_kfree(dev, gpios);
}

}  // namespace varnu
