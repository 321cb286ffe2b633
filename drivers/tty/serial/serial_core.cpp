// The serial core: registration of UART drivers, attachment and removal of ports, power
// management of lines, the interrupt-side helpers and the speed and console helpers.
//
// Lock order: serial_port_mutex, then the line's tty_port mutex, then the port lock. A port
// stays attached while its state's reference count is above zero: the attachment holds one
// reference, every terminal operation that reaches the hardware one more, and removal drops
// the attachment's and sleeps on remove_wait until the others are gone.
#include "serial_internal.h"

#include <uapi/varnu/errno.h>
#include <varnu/bug.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/of.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/property.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/timer.h>
#include <varnu/tty_flip.h>

namespace varnu {

mutex serial_port_mutex = __MUTEX_INITIALIZER(serial_port_mutex);

// ---- port references ----

serial_port* serial_port_ref(serial_port_state* state)
{
    if (atomic_inc_not_zero(&state->refcount))
        return state->attached_port;
    return nullptr;
}

void serial_port_deref(serial_port* port)
{
    if (atomic_dec_and_test(&port->state->refcount))
        wake_up(&port->state->remove_wait);
}

bool uart_console(const serial_port* port)
{
    return port->cons && port->cons->index == int(port->line);
}

// ---- registration ----

int uart_register_driver(uart_driver* drv)
{
    BUG_ON(drv->state);

    drv->state = static_cast<serial_port_state*>(
        kcalloc(size_t(drv->line_count), sizeof(serial_port_state), GFP_KERNEL));
    if (!drv->state)
        return -ENOMEM;

    tty_driver* normal = tty_alloc_driver(unsigned(drv->line_count),
                                          TTY_DRV_REAL_RAW | TTY_DRV_DYNAMIC_DEV);
    if (IS_ERR(normal)) {
        kfree(drv->state);
        drv->state = nullptr;
        return int(PTR_ERR(normal));
    }
    drv->tty_driver = normal;

    normal->driver_name = drv->driver_name;
    normal->name = drv->dev_name;
    normal->major = drv->major;
    normal->minor_start = drv->minor;
    normal->type = TTY_DRV_TYPE_SERIAL;
    normal->subtype = SERIAL_TYPE_NORMAL;
    normal->init_termios = tty_std_termios;
    normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
    normal->driver_state = drv;
    tty_set_operations(normal, &serial_tty_ops);

    for (int i = 0; i < drv->line_count; i++) {
        serial_port_state* state = drv->state + i;
        tty_port_init(&state->port);
        state->port.ops = &serial_tty_port_ops;
    }

    int ret = tty_register_driver(normal);
    if (ret >= 0)
        return ret;

    for (int i = 0; i < drv->line_count; i++)
        tty_port_destroy(&drv->state[i].port);
    tty_driver_kref_put(normal);
    drv->tty_driver = nullptr;
    kfree(drv->state);
    drv->state = nullptr;
    return ret;
}

void uart_unregister_driver(uart_driver* drv)
{
    tty_driver* p = drv->tty_driver;
    tty_unregister_driver(p);
    tty_driver_kref_put(p);
    for (int i = 0; i < drv->line_count; i++)
        tty_port_destroy(&drv->state[i].port);
    kfree(drv->state);
    drv->state = nullptr;
    drv->tty_driver = nullptr;
}

tty_driver* serial_console_device(console* co, int* index)
{
    auto* p = static_cast<uart_driver*>(co->data);
    *index = co->index;
    return p->tty_driver;
}

// ---- attachment ----

namespace {

void report_port(const uart_driver* drv, serial_port* port)
{
    char address[64];
    switch (port->io_type) {
    case SERIAL_IO_PORT:
        snprintf(address, sizeof(address), "I/O 0x%lx", port->io_port_base);
        break;
    case SERIAL_IO_HUB6:
        snprintf(address, sizeof(address), "I/O 0x%lx offset 0x%x", port->io_port_base,
                 port->hub_index);
        break;
    case SERIAL_IO_MEM:
    case SERIAL_IO_MEM32:
    case SERIAL_IO_AU:
    case SERIAL_IO_TSI:
    case SERIAL_IO_MEM32BE:
    case SERIAL_IO_MEM16:
        snprintf(address, sizeof(address), "MMIO 0x%llx", (unsigned long long)port->iomem_base);
        break;
    default:
        (void)strscpy(address, "*unknown*", sizeof(address));
        break;
    }
    const char* type = port->ops->type ? port->ops->type(port) : nullptr;
    pr_info("%s%s%s at %s (irq = %d, base_baud = %d) is a %s\n",
            port->dev ? dev_name(port->dev) : "", port->dev ? ": " : "", port->name, address,
            int(port->irq), int(port->uartclk / 16), type ? type : "unknown");
}

void configure_port(uart_driver* drv, serial_port_state* state, serial_port* port)
{
    if (!port->io_port_base && !port->iomem_base && !port->reg_base)
        return;

    int flags = 0;
    if (port->flags & SPF_AUTO_IRQ)
        flags |= SERIAL_CONFIG_IRQ;
    if (port->flags & SPF_BOOT_AUTOCONF) {
        if (!(port->flags & SPF_FIXED_TYPE)) {
            port->type = SERIAL_PORT_UNKNOWN;
            flags |= SERIAL_CONFIG_TYPE;
        }
        port->ops->config_port(port, flags);
    }

    if (port->type != SERIAL_PORT_UNKNOWN) {
        report_port(drv, port);
        serial_change_pm(state, SERIAL_PM_ON);
        {
            spin_lock_irqsave_guard g(&port->lock);
            // Keep DTR only: the line is not open yet, so nothing asks for RTS.
            port->modem_ctrl &= SERIAL_MCTRL_DTR;
            port->ops->set_mctrl(port, port->modem_ctrl);
        }
        if (port->cons && !(port->cons->flags & CONSOLE_ENABLED))
            register_console(port->cons);
        // The console's line stays powered: the console writes to it at any time.
        if (!uart_console(port))
            serial_change_pm(state, SERIAL_PM_OFF);
    }
}

}  // namespace

int uart_add_one_port(uart_driver* drv, serial_port* port)
{
    // A driver whose registration never ran (or failed) has no lines to attach to.
    if (WARN_ON(!drv->state))
        return -EINVAL;
    if (port->line >= u32(drv->line_count))
        return -EINVAL;

    serial_port_state* state = drv->state + port->line;
    tty_port* tport = &state->port;

    mutex_guard serial_guard(&serial_port_mutex);
    mutex_guard line_guard(&tport->mutex);
    if (state->attached_port)
        return -EINVAL;

    atomic_set(&state->refcount, 1);
    init_waitqueue_head(&state->remove_wait);
    state->attached_port = port;
    state->power_state = SERIAL_PM_UNDEFINED;
    port->state = state;
    port->cons = drv->cons;
    port->minor = u32(drv->tty_driver->minor_start) + port->line;
    port->name = kasprintf(GFP_KERNEL, "%s%d", drv->dev_name,
                           drv->tty_driver->name_base + int(port->line));
    if (!port->name) {
        state->attached_port = nullptr;
        port->state = nullptr;
        atomic_set(&state->refcount, 0);
        return -ENOMEM;
    }

    if (port->cons && port->dev)
        of_console_check(port->dev->of_node, port->cons->name, int(port->line));

    tty_port_link_device(tport, drv->tty_driver, int(port->line));
    configure_port(drv, state, port);

    tport->console = uart_console(port);

    int groups = port->extra_attr_group ? 3 : 2;
    port->tty_attr_groups = static_cast<const attribute_group**>(
        kcalloc(size_t(groups), sizeof(*port->tty_attr_groups), GFP_KERNEL));
    if (!port->tty_attr_groups) {
        dev_err(port->dev, "Cannot register tty device on line %d\n", int(port->line));
    } else {
        port->tty_attr_groups[0] = &serial_line_attr_group;
        if (port->extra_attr_group)
            port->tty_attr_groups[1] = port->extra_attr_group;
        device* tty_dev = tty_port_register_device_attr(tport, drv->tty_driver, int(port->line),
                                                        port->dev, tport, port->tty_attr_groups);
        // The device model has no wake-up state to mark: a line's device never wakes the
        // system, so suspend always stops the port.
        if (IS_ERR(tty_dev))
            dev_err(port->dev, "Cannot register tty device on line %d\n", int(port->line));
    }

    port->flags &= ~SPF_DEAD;
    return 0;
}

int uart_remove_one_port(uart_driver* drv, serial_port* port)
{
    serial_port_state* state = drv->state + port->line;
    tty_port* tport = &state->port;

    BUG_ON(in_interrupt());

    mutex_lock(&serial_port_mutex);
    mutex_lock(&tport->mutex);
    serial_port* uport = serial_port_check(state);
    if (uport != port)
        dev_alert(port->dev, "Removing wrong port: %p != %p\n", static_cast<void*>(uport),
                  static_cast<void*>(port));
    if (!uport) {
        mutex_unlock(&tport->mutex);
        mutex_unlock(&serial_port_mutex);
        return -EINVAL;
    }
    // New opens fail from here on; the ones in progress finish against the port.
    uport->flags |= SPF_DEAD;
    mutex_unlock(&tport->mutex);

    tty_port_unregister_device(tport, drv->tty_driver, int(uport->line));

    tty_struct* tty = tty_port_tty_get(tport);
    if (tty) {
        tty_vhangup(tty);
        tty_kref_put(tty);
    }

    // Only a console that this line runs is taken down: one that never came up on it (the
    // line had no registers yet) has nothing to disable.
    if (uart_console(uport) && (uport->cons->flags & CONSOLE_ENABLED))
        (void)unregister_console(uport->cons);

    if (uport->type != SERIAL_PORT_UNKNOWN)
        uport->ops->release_port(uport);
    kfree(uport->tty_attr_groups);
    uport->tty_attr_groups = nullptr;
    kfree(uport->name);
    uport->name = nullptr;

    uport->type = SERIAL_PORT_UNKNOWN;

    mutex_lock(&tport->mutex);
    WARN_ON(atomic_dec_return(&state->refcount) < 0);
    wait_event(&state->remove_wait, [&] { return atomic_read(&state->refcount) == 0; });
    state->attached_port = nullptr;
    uport->state = nullptr;
    mutex_unlock(&tport->mutex);
    mutex_unlock(&serial_port_mutex);
    return 0;
}

bool uart_match_port(const serial_port* a, const serial_port* b)
{
    if (a->io_type != b->io_type)
        return false;
    switch (a->io_type) {
    case SERIAL_IO_PORT:
        return a->io_port_base == b->io_port_base;
    case SERIAL_IO_HUB6:
        return a->io_port_base == b->io_port_base && a->hub_index == b->hub_index;
    case SERIAL_IO_MEM:
    case SERIAL_IO_MEM32:
    case SERIAL_IO_AU:
    case SERIAL_IO_TSI:
    case SERIAL_IO_MEM32BE:
    case SERIAL_IO_MEM16:
        return a->iomem_base == b->iomem_base;
    default:
        return false;
    }
}

// ---- power management ----

void serial_change_pm(serial_port_state* state, u32 pm_state)
{
    serial_port* port = serial_port_check(state);
    if (state->power_state != pm_state) {
        if (port && port->ops->pm)
            port->ops->pm(port, pm_state, state->power_state);
        state->power_state = pm_state;
    }
}

int uart_suspend_port(uart_driver* drv, serial_port* uport)
{
    serial_port_state* state = drv->state + uport->line;
    tty_port* port = &state->port;

    mutex_guard g(&port->mutex);

    if (!console_suspend_enabled && uart_console(uport))
        ;  // a console that must keep running is not marked suspended
    else
        uport->suspended = 1;

    if (tty_port_initialized(port)) {
        const serial_port_ops* ops = uport->ops;
        tty_port_set_suspended(port, true);
        tty_port_set_initialized(port, false);
        {
            spin_lock_irqsave_guard lg(&uport->lock);
            ops->stop_tx(uport);
            ops->set_mctrl(uport, 0);
            ops->stop_rx(uport);
        }
        int tries;
        for (tries = 3; !ops->tx_empty(uport) && tries; tries--)
            serial_sleep(TASK_UNINTERRUPTIBLE, __msecs_to_jiffies(10));
        if (!tries)
            dev_err(uport->dev, "%s: Unable to drain transmitter\n", uport->name);
        ops->shutdown(uport);
    }

    if (uart_console(uport))
        console_stop(uport->cons);
    serial_change_pm(state, SERIAL_PM_OFF);
    return 0;
}

int uart_resume_port(uart_driver* drv, serial_port* uport)
{
    serial_port_state* state = drv->state + uport->line;
    tty_port* port = &state->port;

    mutex_guard g(&port->mutex);
    uport->suspended = 0;

    if (uart_console(uport)) {
        ktermios termios{};
        termios.c_cflag = uport->cons->cflag;
        termios.c_ispeed = uport->cons->ispeed;
        termios.c_ospeed = uport->cons->ospeed;
        // No console setting saved: the open terminal's termios stands.
        if (port->tty && termios.c_cflag == 0)
            termios = port->tty->termios;
        if (console_suspend_enabled)
            serial_change_pm(state, SERIAL_PM_ON);
        uport->ops->set_termios(uport, &termios, nullptr);
        if (console_suspend_enabled)
            console_start(uport->cons);
    }

    if (tty_port_suspended(port)) {
        const serial_port_ops* ops = uport->ops;
        serial_change_pm(state, SERIAL_PM_ON);
        {
            spin_lock_irqsave_guard lg(&uport->lock);
            ops->set_mctrl(uport, 0);
        }
        if (console_suspend_enabled || !uart_console(uport)) {
            tty_struct* tty = port->tty;
            int ret = ops->startup(uport);
            if (ret == 0) {
                if (tty)
                    serial_change_speed(tty, state, nullptr);
                spin_lock_irqsave_guard lg(&uport->lock);
                ops->set_mctrl(uport, uport->modem_ctrl);
                ops->start_tx(uport);
                lg.unlock();
                tty_port_set_initialized(port, true);
            } else {
                // The port could not come back: shut the line down so that users get
                // errors instead of a silent line.
                serial_port_shut_down(tty, state);
            }
        }
        tty_port_set_suspended(port, false);
    }
    return 0;
}

// ---- interrupt-side helpers ----

void uart_insert_char(serial_port* port, unsigned status, unsigned overrun_bit, unsigned ch,
                      unsigned flag)
{
    tty_port* tport = &port->state->port;

    if ((status & port->lsr_ignore_mask & ~overrun_bit) == 0)
        if (tty_insert_flip_char(tport, u8(ch), u8(flag)) == 0)
            ++port->counters.rx_dropped;

    // An overrun lost the characters after this one: a NUL with the overrun flag marks the
    // place, so that the discipline can report it at the right position.
    if (status & ~port->lsr_ignore_mask & overrun_bit)
        if (tty_insert_flip_char(tport, 0, SERIAL_FLAG_OVERRUN) == 0)
            ++port->counters.rx_dropped;
}

void uart_handle_dcd_change(serial_port* port, unsigned status)
{
    tty_port* tport = &port->state->port;
    tty_struct* tty = tport->tty;

    if (tty) {
        tty_ldisc* ld = tty_ldisc_ref(tty);
        if (ld) {
            if (ld->ops->dcd_change)
                ld->ops->dcd_change(tty, status);
            tty_ldisc_deref(ld);
        }
    }

    ++port->counters.dcd;

    if (port->status & SPS_DCD_ENABLE) {
        if (status)
            wake_up_interruptible(&tport->open_wait);
        else if (tty)
            tty_hangup(tty);
    }
}

void uart_handle_cts_change(serial_port* port, unsigned status)
{
    ++port->counters.cts;

    if ((port->status & (SPS_CTS_FLOW | SPS_AUTO_CTS)) != SPS_CTS_FLOW)
        return;
    if (port->cts_held) {
        if (status) {
            port->cts_held = 0;
            port->ops->start_tx(port);
            uart_write_wakeup(port);
        }
    } else if (!status) {
        port->cts_held = 1;
        port->ops->stop_tx(port);
    }
}

void uart_write_wakeup(serial_port* port)
{
    BUG_ON(!port->state);
    tty_port_tty_wakeup(&port->state->port);
}

int uart_handle_break(serial_port* port)
{
    ++port->counters.brk;
    if (port->handle_break)
        port->handle_break(port);

    if (uart_console(port)) {
        // A window that ran out unused counts as none: this break opens a fresh one.
        // The deadline is a 32-bit tick value: compare by signed distance, across the wrap.
        bool window_open =
            port->sysrq_deadline && s32(port->sysrq_deadline - u32(jiffies)) > 0;
        if (!window_open) {
            port->sysrq_deadline = u32(jiffies) + SERIAL_SYSRQ_WINDOW;
            // A zero deadline means "no window": step over it when the tick wraps there.
            if (!port->sysrq_deadline)
                port->sysrq_deadline = 1;
            return 1;
        }
        port->sysrq_deadline = 0;
    }

    if (port->flags & SPF_SAK) {
        tty_struct* tty = port->state ? port->state->port.tty : nullptr;
        if (tty)
            do_SAK(tty);
    }
    return 0;
}

bool uart_tx_stopped(const serial_port* port)
{
    tty_struct* tty = port->state->port.tty;
    return (tty && tty->stopped) || port->cts_held;
}

// ---- speeds ----

unsigned uart_get_baud_rate(serial_port* port, ktermios* termios, const ktermios* old,
                            unsigned min, unsigned max)
{
    unsigned altbaud;
    switch (port->flags & SPF_SPD_MASK) {
    case SPF_SPD_HI:
        altbaud = 57600;
        break;
    case SPF_SPD_VHI:
        altbaud = 115200;
        break;
    case SPF_SPD_SHI:
        altbaud = 230400;
        break;
    case SPF_SPD_WARP:
        altbaud = 460800;
        break;
    default:
        altbaud = 38400;
        break;
    }

    bool hung_up = false;
    for (int tries = 0; tries < 2; tries++) {
        unsigned baud = tty_termios_baud_rate(termios);
        if (tries == 0 && baud == 38400)
            baud = altbaud;
        // Speed 0 is a hang-up request: any speed in range will do for the hardware.
        if (baud == 0) {
            hung_up = true;
            baud = 9600;
        }
        if (baud >= min && baud <= max)
            return baud;

        termios->c_cflag &= ~CBAUD;
        if (old) {
            baud = tty_termios_baud_rate(old);
            if (!hung_up)
                tty_termios_encode_baud_rate(termios, baud, baud);
            old = nullptr;
            continue;
        }
        // Nothing to fall back on: the nearest end of the range the hardware has.
        if (!hung_up) {
            if (baud <= min)
                tty_termios_encode_baud_rate(termios, min + 1, min + 1);
            else
                tty_termios_encode_baud_rate(termios, max - 1, max - 1);
        }
    }
    WARN_ON(1);
    return 0;
}

unsigned uart_get_divisor(serial_port* port, unsigned baud)
{
    if (baud == 38400 && (port->flags & SPF_SPD_MASK) == SPF_SPD_CUST)
        return port->custom_divisor;
    return (port->uartclk + 8 * baud) / (16 * baud);
}

void uart_update_timeout(serial_port* port, unsigned cflag, unsigned baud)
{
    unsigned bits;
    switch (cflag & CSIZE) {
    case CS5:
        bits = 7;
        break;
    case CS6:
        bits = 8;
        break;
    case CS7:
        bits = 9;
        break;
    default:
        bits = 10;
        break;
    }
    if (cflag & CSTOPB)
        bits++;
    if (cflag & PARENB)
        bits++;
    // Integer arithmetic in this order: the product stays within 32 bits for any FIFO depth
    // this hardware has.
    port->drain_timeout = port->xmit_fifo_size * bits * unsigned(HZ) / baud + 5;
}

// ---- console helpers ----

void uart_parse_options(const char* options, int* baud, int* parity, int* bits, int* flow)
{
    const char* s = options;
    int b = 0;
    while (*s >= '0' && *s <= '9')
        b = b * 10 + (*s++ - '0');
    *baud = b;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

int uart_set_options(serial_port* port, console* co, int baud, int parity, int bits, int flow)
{
    ktermios termios{};
    termios.c_cflag = CREAD | HUPCL | CLOCAL;
    tty_termios_encode_baud_rate(&termios, unsigned(baud), unsigned(baud));

    termios.c_cflag |= bits == 7 ? CS7 : CS8;
    switch (parity) {
    case 'o':
    case 'O':
        termios.c_cflag |= PARENB | PARODD;
        break;
    case 'e':
    case 'E':
        termios.c_cflag |= PARENB;
        break;
    default:
        break;
    }
    if (flow == 'r')
        termios.c_cflag |= CRTSCTS;

    // The console writes before the line is ever opened: DTR lets the other end listen.
    port->modem_ctrl |= SERIAL_MCTRL_DTR;
    port->ops->set_termios(port, &termios, nullptr);

    // The first open of the line inherits these settings instead of the driver's default.
    if (co) {
        co->cflag = termios.c_cflag;
        co->ispeed = termios.c_ispeed;
        co->ospeed = termios.c_ospeed;
    }
    return 0;
}

void uart_console_write(serial_port* port, const char* s, unsigned count,
                        void (*putchar)(serial_port* port, unsigned char ch))
{
    for (unsigned i = 0; i < count; i++, s++) {
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, static_cast<unsigned char>(*s));
    }
}

// ---- RS-485 from firmware ----

int uart_get_rs485_mode(serial_port* port)
{
    rs485_settings* rs485 = &port->rs485;
    device* dev = port->dev;
    if (!dev)
        return 0;

    u32 delays[2];
    if (device_property_read_u32_array(dev, "rs485-rts-delay", delays, 2) == 0) {
        rs485->delay_before_send = delays[0];
        rs485->delay_after_send = delays[1];
    } else {
        rs485->delay_before_send = 0;
        rs485->delay_after_send = 0;
    }

    rs485->flags &= ~(RS485_ENABLED | RS485_RTS_AFTER_SEND | RS485_RX_DURING_TX);
    rs485->flags |= RS485_RTS_ON_SEND;
    if (device_property_present(dev, "rs485-rx-during-tx"))
        rs485->flags |= RS485_RX_DURING_TX;
    if (device_property_present(dev, "varnu,rs485-enabled-at-boot-time"))
        rs485->flags |= RS485_ENABLED;
    if (device_property_present(dev, "rs485-rts-active-low")) {
        rs485->flags &= ~RS485_RTS_ON_SEND;
        rs485->flags |= RS485_RTS_AFTER_SEND;
    }
    return 0;
}

}  // namespace varnu
