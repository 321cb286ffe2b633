// The serial core's control surface: the port description (TIOCGSERIAL, TIOCSSERIAL), the
// serial ioctls (reconfiguration, line status, modem waits, RS-485 and ISO 7816), the
// interrupt counters, the per-line sysfs attributes and the /proc/tty/driver text.
//
// set_serial and TIOCSERCONFIG hold the terminal's termios lock for writing and then the
// line's tty_port mutex; the other commands take only the line mutex; the modem-status wait
// holds neither while it sleeps.
#include "serial_internal.h"

#include <uapi/varnu/errno.h>
#include <uapi/varnu/ioctls.h>
#include <varnu/capability.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/irq.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/sysfs.h>
#include <varnu/uaccess.h>

namespace varnu {

namespace {

serial_port_state* tport_state(tty_port* tport)
{
    return container_of(tport, &serial_port_state::port);
}

// close_delay and closing_wait travel in 10 ms units; "do not wait" is kept as it is.
unsigned short ticks_to_centisecs(unsigned ticks)
{
    if (ticks == SERIAL_CLOSING_WAIT_NONE)
        return SERIAL_CLOSING_WAIT_NONE;
    return static_cast<unsigned short>(jiffies_to_msecs(ticks) / 10);
}

// Users of a line: its opens plus the openers blocked waiting for carrier.
int tty_port_users(tty_port* tport)
{
    unsigned long flags = spin_lock_irqsave(&tport->lock);
    int users = tport->count + tport->blocked_open;
    spin_unlock_irqrestore(&tport->lock, flags);
    return users;
}

unsigned centisecs_to_ticks(unsigned cs)
{
    if (cs == SERIAL_CLOSING_WAIT_NONE)
        return SERIAL_CLOSING_WAIT_NONE;
    return unsigned(__msecs_to_jiffies(cs * 10));
}

}  // namespace

int serial_get_info(tty_port* tport, serial_info* info)
{
    serial_port_state* state = tport_state(tport);
    memset(info, 0, sizeof(*info));

    mutex_guard g(&tport->mutex);
    serial_port* port = serial_port_check(state);
    if (!port)
        return -EIO;

    info->type = int(port->type);
    info->line = int(port->line);
    info->port = unsigned(port->io_port_base);
    info->irq = int(port->irq);
    info->flags = int(port->flags);
    info->xmit_fifo_size = int(port->xmit_fifo_size);
    info->base_baud = int(port->uartclk / 16);
    info->close_delay = ticks_to_centisecs(tport->close_delay);
    info->closing_wait = ticks_to_centisecs(tport->closing_wait);
    info->custom_divisor = int(port->custom_divisor);
    info->hub_index = port->hub_index;
    info->io_type = port->io_type;
    info->iomem_reg_shift = port->iomem_reg_shift;
    info->iomem_base = port->iomem_base;
    return 0;
}

int serial_get_info_op(tty_struct* tty, serial_info* info)
{
    return serial_get_info(&serial_tty_state(tty)->port, info);
}

namespace {

int serial_set_info(tty_struct* tty, tty_port* tport, serial_port_state* state, serial_info* new_info)
{
    serial_port* port = serial_port_check(state);
    if (!port)
        return -EIO;

    unsigned new_port = new_info->port;
    unsigned close_delay = centisecs_to_ticks(new_info->close_delay);
    unsigned closing_wait = centisecs_to_ticks(new_info->closing_wait);

    bool change_irq = false, change_port = false;
    if (!(port->flags & SPF_FIXED_PORT)) {
        change_irq = unsigned(new_info->irq) != port->irq;
        change_port = new_port != port->io_port_base ||
                      new_info->iomem_base != port->iomem_base ||
                      new_info->hub_index != port->hub_index ||
                      new_info->io_type != port->io_type ||
                      new_info->iomem_reg_shift != port->iomem_reg_shift ||
                      unsigned(new_info->type) != port->type;
    }

    u32 old_flags = port->flags;
    u32 new_flags = u32(new_info->flags);
    u32 old_custom_divisor = port->custom_divisor;

    if (!capable(CAP_SYS_ADMIN)) {
        if (change_irq || change_port || unsigned(new_info->base_baud) != port->uartclk / 16 ||
            close_delay != tport->close_delay || closing_wait != tport->closing_wait ||
            (new_info->xmit_fifo_size && unsigned(new_info->xmit_fifo_size) != port->xmit_fifo_size) ||
            ((new_flags ^ old_flags) & ~SPF_USR_MASK))
            return -EPERM;
        port->flags = (port->flags & ~SPF_USR_MASK) | (new_flags & SPF_USR_MASK);
        port->custom_divisor = u32(new_info->custom_divisor);
        tport->low_latency = (port->flags & SPF_LOW_LATENCY) ? 1 : 0;
    } else {
        if (port->ops->verify_port) {
            int ret = port->ops->verify_port(port, new_info);
            if (ret)
                return ret;
        }
        if (new_info->irq < 0 || unsigned(new_info->irq) >= nr_irqs ||
            new_info->base_baud < 9600)
            return -EINVAL;

        if (change_port || change_irq) {
            // Reconfiguring under other users would pull the line from under them.
            if (tty_port_users(tport) > 1)
                return -EBUSY;
            serial_port_shut_down(tty, state);
        }

        if (change_port) {
            unsigned long old_iobase = port->io_port_base;
            u32 old_mapbase = port->iomem_base;
            u32 old_type = port->type;
            u8 old_hub6 = port->hub_index;
            u8 old_iotype = port->io_type;
            u8 old_shift = port->iomem_reg_shift;

            if (old_type != SERIAL_PORT_UNKNOWN && port->ops->release_port)
                port->ops->release_port(port);

            port->io_port_base = new_port;
            port->type = u32(new_info->type);
            port->hub_index = u8(new_info->hub_index);
            port->io_type = new_info->io_type;
            port->iomem_reg_shift = u8(new_info->iomem_reg_shift);
            port->iomem_base = new_info->iomem_base;

            int ret = 0;
            if (port->type != SERIAL_PORT_UNKNOWN && port->ops->request_port)
                ret = port->ops->request_port(port);
            if (ret) {
                // Put the old region back so the line keeps working as it did.
                port->io_port_base = old_iobase;
                port->type = old_type;
                port->hub_index = old_hub6;
                port->io_type = old_iotype;
                port->iomem_reg_shift = old_shift;
                port->iomem_base = old_mapbase;
                if (old_type != SERIAL_PORT_UNKNOWN) {
                    int rret = port->ops->request_port(port);
                    if (rret)
                        port->type = SERIAL_PORT_UNKNOWN;
                    return -EBUSY;
                }
                return ret;
            }
        }

        if (change_irq)
            port->irq = u32(new_info->irq);
        if (!(port->flags & SPF_FIXED_PORT))
            port->uartclk = u32(new_info->base_baud) * 16;
        port->flags = (port->flags & ~SPF_CHANGE_MASK) | (new_flags & SPF_CHANGE_MASK);
        port->custom_divisor = u32(new_info->custom_divisor);
        tport->close_delay = close_delay;
        tport->closing_wait = closing_wait;
        if (new_info->xmit_fifo_size)
            port->xmit_fifo_size = u32(new_info->xmit_fifo_size);
        tport->low_latency = (port->flags & SPF_LOW_LATENCY) ? 1 : 0;
    }

    if (port->type == SERIAL_PORT_UNKNOWN)
        return 0;

    if (tty_port_initialized(tport)) {
        if (((old_flags ^ port->flags) & SPF_SPD_MASK) ||
            old_custom_divisor != port->custom_divisor) {
            if (port->flags & SPF_SPD_MASK) {
                static ratelimit_state rs =
                    ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
                if (__ratelimit(&rs))
                    dev_notice(port->dev, "%s sets custom speed on %s. This is deprecated.\n",
                               current->comm, tty_name(tty));
            }
            serial_change_speed(tty, state, nullptr);
        }
        return 0;
    }

    int ret = serial_port_start_up(tty, state, hw_init::yes);
    if (ret == 0)
        tty_port_set_initialized(tport, true);
    return ret > 0 ? 0 : ret;
}

}  // namespace

int serial_set_info_op(tty_struct* tty, serial_info* info)
{
    serial_port_state* state = serial_tty_state(tty);
    tty_port* tport = &state->port;

    down_write(&tty->termios_rwsem);
    mutex_lock(&tport->mutex);
    int ret = serial_set_info(tty, tport, state, info);
    mutex_unlock(&tport->mutex);
    up_write(&tty->termios_rwsem);
    return ret;
}

int serial_get_icount(tty_struct* tty, serial_icounter* icount)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return -EIO;

    serial_icount c;
    {
        spin_lock_irqsave_guard g(&port->lock);
        c = port->counters;
    }
    icount->cts = int(c.cts);
    icount->dsr = int(c.dsr);
    icount->rng = int(c.rng);
    icount->dcd = int(c.dcd);
    icount->rx = int(c.rx);
    icount->tx = int(c.tx);
    icount->frame = int(c.frame);
    icount->overrun = int(c.overrun);
    icount->parity = int(c.parity);
    icount->brk = int(c.brk);
    icount->rx_dropped = int(c.rx_dropped);
    return 0;
}

// ---- ioctls ----

namespace {

int do_autoconfig(tty_struct* tty, serial_port_state* state)
{
    tty_port* tport = &state->port;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (mutex_lock_interruptible(&tport->mutex))
        return -ERESTARTSYS;

    int ret;
    serial_port* port = serial_port_check(state);
    if (!port) {
        ret = -EIO;
    } else if (tty_port_users(tport) > 1) {
        ret = -EBUSY;
    } else {
        serial_port_shut_down(tty, state);
        if (port->type != SERIAL_PORT_UNKNOWN)
            port->ops->release_port(port);
        int flags = SERIAL_CONFIG_TYPE;
        if (port->flags & SPF_AUTO_IRQ)
            flags |= SERIAL_CONFIG_IRQ;
        port->ops->config_port(port, flags);
        ret = serial_port_start_up(tty, state, hw_init::yes);
        if (ret == 0)
            tty_port_set_initialized(tport, true);
        if (ret > 0)
            ret = 0;
    }
    mutex_unlock(&tport->mutex);
    return ret;
}

// Sleeps until one of the modem-status counters the mask selects moves.
int serial_modem_wait(serial_port_state* state, unsigned arg)
{
    tty_port* tport = &state->port;
    serial_icount prev;
    {
        serial_port_ref_guard ref(state);
        serial_port* port = ref.get();
        if (!port)
            return -EIO;
        spin_lock_irqsave_guard g(&port->lock);
        prev = port->counters;
        if (port->ops->enable_ms)
            port->ops->enable_ms(port);
    }

    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    int ret;
    for (;;) {
        prepare_to_wait(&tport->delta_msr_wait, &wait, TASK_INTERRUPTIBLE);
        serial_icount cnow;
        {
            serial_port_ref_guard ref(state);
            serial_port* port = ref.get();
            if (!port) {
                ret = -EIO;
                break;
            }
            spin_lock_irqsave_guard g(&port->lock);
            cnow = port->counters;
        }
        if (((arg & TIOCM_RNG) && cnow.rng != prev.rng) ||
            ((arg & TIOCM_DSR) && cnow.dsr != prev.dsr) ||
            ((arg & TIOCM_CD) && cnow.dcd != prev.dcd) ||
            ((arg & TIOCM_CTS) && cnow.cts != prev.cts)) {
            ret = 0;
            break;
        }
        schedule();
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        prev = cnow;
    }
    finish_wait(&tport->delta_msr_wait, &wait);
    return ret;
}

int get_lsr_info(tty_struct* tty, serial_port_state* state, serial_port* port, u32 __user* value)
{
    unsigned result = port->ops->tx_empty(port);
    // Characters still waiting in the ring, or a flow character queued ahead of it, mean
    // the line is not empty even when the shift register is.
    if (port->pending_xchar ||
        (serial_ring_pending(&state->tx_ring) && !tty->stopped && !port->cts_held))
        result &= ~unsigned(TIOCSER_TEMT);
    u32 v = result;
    return user_copy_out(value, &v, sizeof(v)) ? -EFAULT : 0;
}

int get_rs485_config(serial_port* port, rs485_settings __user* user)
{
    rs485_settings copy;
    {
        spin_lock_irqsave_guard g(&port->lock);
        copy = port->rs485;
    }
    return user_copy_out(user, &copy, sizeof(copy)) ? -EFAULT : 0;
}

int set_rs485_config(serial_port* port, rs485_settings __user* user)
{
    if (!port->rs485_apply)
        return -ENOTTY;
    rs485_settings rs485;
    if (user_copy_in(&rs485, user, sizeof(rs485)))
        return -EFAULT;
    {
        spin_lock_irqsave_guard g(&port->lock);
        int ret = port->rs485_apply(port, &rs485);
        if (ret)
            return ret;
        rs485 = port->rs485;
    }
    return user_copy_out(user, &rs485, sizeof(rs485)) ? -EFAULT : 0;
}

int get_iso7816_config(serial_port* port, iso7816_settings __user* user)
{
    iso7816_settings copy;
    {
        spin_lock_irqsave_guard g(&port->lock);
        copy = port->iso7816;
    }
    return user_copy_out(user, &copy, sizeof(copy)) ? -EFAULT : 0;
}

int set_iso7816_config(serial_port* port, iso7816_settings __user* user)
{
    if (!port->iso7816_apply)
        return -ENOTTY;
    iso7816_settings iso7816;
    if (user_copy_in(&iso7816, user, sizeof(iso7816)))
        return -EFAULT;
    for (unsigned word : iso7816.reserved)
        if (word)
            return -EINVAL;
    {
        spin_lock_irqsave_guard g(&port->lock);
        int ret = port->iso7816_apply(port, &iso7816);
        if (ret)
            return ret;
        iso7816 = port->iso7816;
    }
    return user_copy_out(user, &iso7816, sizeof(iso7816)) ? -EFAULT : 0;
}

}  // namespace

int serial_ioctl(tty_struct* tty, unsigned cmd, unsigned long arg)
{
    serial_port_state* state = serial_tty_state(tty);
    tty_port* tport = &state->port;
    void __user* uarg = reinterpret_cast<void __user*>(arg);

    if (cmd == TIOCSERCONFIG) {
        down_write(&tty->termios_rwsem);
        int ret = do_autoconfig(tty, state);
        up_write(&tty->termios_rwsem);
        return ret;
    }

    if (tty_io_error(tty))
        return -EIO;

    if (cmd == TIOCMIWAIT)
        return serial_modem_wait(state, unsigned(arg));

    mutex_guard g(&tport->mutex);
    serial_port* port = serial_port_check(state);
    if (!port)
        return -EIO;

    switch (cmd) {
    case TIOCSERGETLSR:
        return get_lsr_info(tty, state, port, static_cast<u32 __user*>(uarg));
    case TIOCGRS485:
        return get_rs485_config(port, static_cast<rs485_settings __user*>(uarg));
    case TIOCSRS485:
        return set_rs485_config(port, static_cast<rs485_settings __user*>(uarg));
    case TIOCGISO7816:
        return get_iso7816_config(port, static_cast<iso7816_settings __user*>(uarg));
    case TIOCSISO7816:
        return set_iso7816_config(port, static_cast<iso7816_settings __user*>(uarg));
    default:
        if (port->ops->ioctl)
            return port->ops->ioctl(port, cmd, arg);
        return -ENOIOCTLCMD;
    }
}

// ---- /proc/tty/driver ----

namespace {

void line_info(seq_file* m, uart_driver* drv, int i)
{
    serial_port_state* state = drv->state + i;
    tty_port* tport = &state->port;

    mutex_guard g(&tport->mutex);
    serial_port* port = serial_port_check(state);
    if (!port)
        return;

    bool mmio = port->io_type >= SERIAL_IO_MEM;
    const char* type = port->ops->type ? port->ops->type(port) : nullptr;
    seq_printf(m, "%d: uart:%s %s%08llX irq:%d", int(port->line), type ? type : "unknown",
               mmio ? "mmio:0x" : "port:",
               mmio ? (unsigned long long)port->iomem_base
                    : (unsigned long long)port->io_port_base,
               int(port->irq));

    if (port->type == SERIAL_PORT_UNKNOWN) {
        seq_putc(m, '\n');
        return;
    }

    if (capable(CAP_SYS_ADMIN)) {
        u32 pm_state = state->power_state;
        if (pm_state != SERIAL_PM_ON)
            serial_change_pm(state, SERIAL_PM_ON);
        unsigned status;
        {
            spin_lock_irqsave_guard lg(&port->lock);
            status = port->ops->get_mctrl(port);
        }
        if (pm_state != SERIAL_PM_ON)
            serial_change_pm(state, pm_state);

        const serial_icount& c = port->counters;
        seq_printf(m, " tx:%d rx:%d", int(c.tx), int(c.rx));
        if (c.frame)
            seq_printf(m, " fe:%d", int(c.frame));
        if (c.parity)
            seq_printf(m, " pe:%d", int(c.parity));
        if (c.brk)
            seq_printf(m, " brk:%d", int(c.brk));
        if (c.overrun)
            seq_printf(m, " oe:%d", int(c.overrun));
        if (c.rx_dropped)
            seq_printf(m, " bo:%d", int(c.rx_dropped));

        char stat_buf[32];
        stat_buf[0] = '\0';
        stat_buf[1] = '\0';
        struct {
            unsigned bit;
            bool output;
            const char* text;
        } const lines[] = {
            {SERIAL_MCTRL_RTS, true, "|RTS"},  {SERIAL_MCTRL_CTS, false, "|CTS"},
            {SERIAL_MCTRL_DTR, true, "|DTR"},  {SERIAL_MCTRL_DSR, false, "|DSR"},
            {SERIAL_MCTRL_CAR, false, "|CD"},  {SERIAL_MCTRL_RNG, false, "|RI"},
        };
        for (const auto& l : lines)
            if ((l.output ? port->modem_ctrl : status) & l.bit)
                (void)strlcat(stat_buf, l.text, sizeof(stat_buf));
        if (stat_buf[0])
            stat_buf[0] = ' ';
        seq_puts(m, stat_buf);
    }
    seq_putc(m, '\n');
}

}  // namespace

int serial_proc_show(seq_file* m, uart_driver* drv)
{
    seq_printf(m, "serinfo:1.0 driver%s%s revision:%s\n", "", "", "");
    for (int i = 0; i < drv->line_count; i++)
        line_info(m, drv, i);
    return 0;
}

// The /proc/tty layer hands the tty driver whose file is read as v.
int serial_proc_show_op(seq_file* m, void* v)
{
    auto* driver = static_cast<tty_driver*>(v);
    return serial_proc_show(m, static_cast<uart_driver*>(driver->driver_state));
}

// ---- sysfs attributes of each line's tty device ----

namespace {

// The line's tty_port is the tty device's driver data.
serial_info line_info_of(device* dev)
{
    serial_info info;
    (void)serial_get_info(static_cast<tty_port*>(dev_get_drvdata(dev)), &info);
    return info;
}

template <int serial_info::*Field>
ssize_t show_int(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "%d\n", info.*Field);
}

ssize_t show_uartclk(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "%d\n", info.base_baud * 16);
}

ssize_t show_port(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)info.port);
}

ssize_t show_flags(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "0x%X\n", unsigned(info.flags));
}

ssize_t show_close_delay(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "%d\n", int(info.close_delay));
}

ssize_t show_closing_wait(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "%d\n", int(info.closing_wait));
}

ssize_t show_io_type(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "%d\n", int(info.io_type));
}

ssize_t show_iomem_base(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "0x%lX\n", (unsigned long)info.iomem_base);
}

ssize_t show_iomem_reg_shift(device* dev, device_attribute*, char* buf)
{
    serial_info info = line_info_of(dev);
    return snprintf(buf, PAGE_SIZE, "%d\n", int(info.iomem_reg_shift));
}

constexpr umode_t LINE_ATTR_MODE = 0440;

device_attribute dev_attr_type = {{"type", LINE_ATTR_MODE}, show_int<&serial_info::type>, nullptr};
device_attribute dev_attr_line = {{"line", LINE_ATTR_MODE}, show_int<&serial_info::line>, nullptr};
device_attribute dev_attr_port = {{"port", LINE_ATTR_MODE}, show_port, nullptr};
device_attribute dev_attr_irq = {{"irq", LINE_ATTR_MODE}, show_int<&serial_info::irq>, nullptr};
device_attribute dev_attr_flags = {{"flags", LINE_ATTR_MODE}, show_flags, nullptr};
device_attribute dev_attr_xmit_fifo_size = {
    {"xmit_fifo_size", LINE_ATTR_MODE}, show_int<&serial_info::xmit_fifo_size>, nullptr};
device_attribute dev_attr_uartclk = {{"uartclk", LINE_ATTR_MODE}, show_uartclk, nullptr};
device_attribute dev_attr_close_delay = {{"close_delay", LINE_ATTR_MODE}, show_close_delay,
                                         nullptr};
device_attribute dev_attr_closing_wait = {{"closing_wait", LINE_ATTR_MODE}, show_closing_wait,
                                          nullptr};
device_attribute dev_attr_custom_divisor = {
    {"custom_divisor", LINE_ATTR_MODE}, show_int<&serial_info::custom_divisor>, nullptr};
device_attribute dev_attr_io_type = {{"io_type", LINE_ATTR_MODE}, show_io_type, nullptr};
device_attribute dev_attr_iomem_base = {{"iomem_base", LINE_ATTR_MODE}, show_iomem_base,
                                        nullptr};
device_attribute dev_attr_iomem_reg_shift = {{"iomem_reg_shift", LINE_ATTR_MODE},
                                             show_iomem_reg_shift, nullptr};

attribute* serial_line_attrs[] = {
    &dev_attr_type.attr,           &dev_attr_line.attr,         &dev_attr_port.attr,
    &dev_attr_irq.attr,            &dev_attr_flags.attr,        &dev_attr_xmit_fifo_size.attr,
    &dev_attr_uartclk.attr,        &dev_attr_close_delay.attr,  &dev_attr_closing_wait.attr,
    &dev_attr_custom_divisor.attr, &dev_attr_io_type.attr,      &dev_attr_iomem_base.attr,
    &dev_attr_iomem_reg_shift.attr, nullptr,
};

}  // namespace

const attribute_group serial_line_attr_group = {
    .name = nullptr,
    .visible_mode = nullptr,
    .bin_visible_mode = nullptr,
    .attrs = serial_line_attrs,
    .bin_attr_list = nullptr,
};

}  // namespace varnu
