// Modem-control lines on GPIOs.
//
// A port's device node may name a GPIO per modem line ("cts-gpios", ... "dtr-gpios"). This
// kernel has no GPIO controller driver, so such a line can never be resolved: it is reported
// once per port and left unconnected, and the port keeps its UART's own modem lines. Every
// port still gets its record, so that the 16550 driver's calls below are the same whether or
// not GPIOs exist; on a record without GPIO descriptors they change nothing.
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/property.h>
#include <varnu/serial_core.h>
#include <varnu/serial_mctrl_gpio.h>
#include <varnu/sprintf.h>

namespace varnu {

const mctrl_gpio_line mctrl_gpio_line_table[UART_GPIO_MAX] = {
    {"cts", SERIAL_MCTRL_CTS, false},
    {"dsr", SERIAL_MCTRL_DSR, false},
    {"dcd", SERIAL_MCTRL_CAR, false},
    {"rng", SERIAL_MCTRL_RNG, false},
    {"rts", SERIAL_MCTRL_RTS, true},
    {"dtr", SERIAL_MCTRL_DTR, true},
};

mctrl_gpio_bundle* mctrl_gpio_init_noauto(device* dev, unsigned idx)
{
    auto* gpios = static_cast<mctrl_gpio_bundle*>(devm_kzalloc(dev, sizeof(mctrl_gpio_bundle), GFP_KERNEL));
    if (!gpios)
        return static_cast<mctrl_gpio_bundle*>(ERR_PTR(-ENOMEM));
    for (unsigned i = 0; i < UART_GPIO_MAX; i++) {
        char prop[16];
        (void)snprintf(prop, sizeof(prop), "%s-gpios", mctrl_gpio_line_table[i].name);
        if (device_property_present(dev, prop))
            dev_warn(dev, "%s: no GPIO controller, modem line %s left unconnected (idx=%u)\n", prop,
                     mctrl_gpio_line_table[i].name, idx);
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
    // The input lines would get their edge interrupts here; without descriptors there are
    // none to request.
    for (unsigned i = 0; i < UART_GPIO_MAX; i++)
        gpios->irq[i] = 0;
    return gpios;
}

void mctrl_gpio_set(mctrl_gpio_bundle* gpios, unsigned mctrl)
{
    // No output line has a descriptor: nothing to drive.
    (void)gpios;
    (void)mctrl;
}

unsigned mctrl_gpio_get(mctrl_gpio_bundle* gpios, unsigned* mctrl)
{
    // No input line has a descriptor: the UART's own bits stand.
    (void)gpios;
    return *mctrl;
}

unsigned mctrl_gpio_get_outputs(mctrl_gpio_bundle* gpios, unsigned* mctrl)
{
    (void)gpios;
    return *mctrl;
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
    // The previous state of the inputs is what they read now: none is connected.
    gpios->mctrl_prev = 0;
}

void mctrl_gpio_disable_ms(mctrl_gpio_bundle* gpios)
{
    if (!gpios || !gpios->mctrl_on)
        return;
    gpios->mctrl_on = false;
}

void mctrl_gpio_free(device* dev, mctrl_gpio_bundle* gpios)
{
    if (IS_ERR_OR_NULL(gpios))
        return;
    devm_kfree(dev, gpios);
}

}  // namespace varnu
