// Terminal ports: open and close counting, carrier waiting, modem-line control at open and
// close, the transmit page and the close timing of a line, shared by every driver that
// embeds a tty_port.
//
// port->lock (interrupts off) guards count, blocked_open and tty; port->mutex serialises
// activate against shutdown, so a close racing an open never leaves the hardware half on.
// Callers of open and close hold the tty lock; tty_port_block_til_ready drops it while it
// sleeps so that a close or hang-up of the same line can proceed and wake it.

#include <varnu/tty_port.h>

#include <uapi/varnu/fcntl.h>
#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/lock_guard.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_ldisc.h>
#include <varnu/wait.h>

namespace varnu {

namespace {

int default_receive_buf(tty_port* port, const unsigned char* chars, const char* flags, int count)
{
    tty_struct* tty = READ_ONCE(port->itty);
    if (!tty)
        return 0;
    tty_ldisc* disc = tty_ldisc_ref(tty);
    if (!disc)
        return 0;
    int ret = tty_ldisc_receive_buf(disc, chars, flags, count);
    tty_ldisc_deref(disc);
    return ret;
}

void default_wakeup(tty_port* port)
{
    if (tty_struct* tty = tty_port_tty_get(port)) {
        tty_wakeup(tty);
        tty_kref_put(tty);
    }
}

inline speed_word c_baud(tty_struct* tty) { return tty->termios.c_cflag & CBAUD; }
inline bool c_clocal(tty_struct* tty) { return tty->termios.c_cflag & CLOCAL; }
inline bool c_hupcl(tty_struct* tty) { return tty->termios.c_cflag & HUPCL; }

const char* driver_name_of(const tty_struct* tty)
{
    return (tty->driver && tty->driver->name) ? tty->driver->name : "";
}

void set_iflag(tty_port* port, int bit, bool val)
{
    if (val)
        set_bit(unsigned(bit), &port->iflags);
    else
        clear_bit(unsigned(bit), &port->iflags);
}

// The hardware goes off unless the line is a console, which must keep printing after close.
void tty_port_shutdown(tty_port* port, tty_struct* tty)
{
    mutex_guard m(&port->mutex);
    if (port->console)
        return;
    if (tty_port_initialized(port)) {
        tty_port_set_initialized(port, false);
        if (tty && c_hupcl(tty))
            tty_port_lower_dtr_rts(port);
        if (port->ops && port->ops->shutdown)
            port->ops->shutdown(port);
    }
}

// A pause of drain_delay character times x 10 so that the last characters leave the wire
// after the FIFO reports empty.
void tty_port_drain_delay(tty_port* port, tty_struct* tty)
{
    speed_word bps = tty_get_baud_rate(tty);
    long timeout;
    if (bps > 1200) {
        timeout = long(HZ * 10 * unsigned(port->drain_delay) / bps);
        timeout = max(timeout, long(HZ / 10));
    } else {
        timeout = long(2 * HZ);
    }
    current->state = TASK_INTERRUPTIBLE;
    schedule_timeout(timeout);
}

// Sleeps the given ticks, ending early when a signal arrives.
void sleep_ticks_interruptible(long ticks)
{
    while (ticks > 0 && !signal_pending(current)) {
        current->state = TASK_INTERRUPTIBLE;
        ticks = schedule_timeout(ticks);
    }
}

}  // namespace

const tty_port_client_ops tty_port_default_client_ops = {
    .receive_buf = default_receive_buf,
    .write_wakeup = default_wakeup,
};

void tty_port_set_initialized(tty_port* port, bool val) { set_iflag(port, TTY_PORT_INITIALIZED, val); }
void tty_port_set_active(tty_port* port, bool val) { set_iflag(port, TTY_PORT_ACTIVE, val); }
void tty_port_set_suspended(tty_port* port, bool val) { set_iflag(port, TTY_PORT_SUSPENDED, val); }
void tty_port_set_kopened(tty_port* port, bool val) { set_iflag(port, TTY_PORT_KOPENED, val); }

void tty_port_init(tty_port* port)
{
    memset(static_cast<void*>(port), 0, sizeof(*port));
    tty_buffer_init(port);
    __init_waitqueue_head(&port->open_wait, "&port->open_wait", nullptr);
    __init_waitqueue_head(&port->delta_msr_wait, "&port->delta_msr_wait", nullptr);
    __mutex_init(&port->mutex, "&port->mutex", nullptr);
    __mutex_init(&port->buf_mutex, "&port->buf_mutex", nullptr);
    spin_lock_init(&port->lock);
    port->close_delay = TTY_PORT_CLOSE_DELAY;
    port->closing_wait = TTY_PORT_CLOSING_WAIT;
    port->client_ops = &tty_port_default_client_ops;
    atomic_set(&port->kref.refcount, 1);
}

void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned int index)
{
    if (WARN_ON(index >= driver->num))
        return;
    driver->ports[index] = port;
}

device* tty_port_register_device(tty_port* port, tty_driver* driver, unsigned int index,
                                 device* parent)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device(driver, index, parent);
}

device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, unsigned int index,
                                      device* parent, void* drvdata,
                                      const attribute_group** attr_grp)
{
    tty_port_link_device(port, driver, index);
    return tty_register_device_attr(driver, index, parent, drvdata, attr_grp);
}

// There is no serial-device bus: the line always gets an ordinary terminal node.
device* tty_port_register_device_serdev(tty_port* port, tty_driver* driver, unsigned int index,
                                        device* parent)
{
    return tty_port_register_device(port, driver, index, parent);
}

device* tty_port_register_device_attr_serdev(tty_port* port, tty_driver* driver,
                                             unsigned int index, device* parent, void* drvdata,
                                             const attribute_group** attr_grp)
{
    return tty_port_register_device_attr(port, driver, index, parent, drvdata, attr_grp);
}

void tty_port_unregister_device(tty_port* port, tty_driver* driver, unsigned int index)
{
    tty_unregister_device(driver, index);
}

int tty_port_install(tty_port* port, tty_driver* driver, tty_struct* tty)
{
    tty->port = port;
    return tty_standard_install(driver, tty);
}

tty_struct* tty_port_tty_get(tty_port* port)
{
    spin_lock_irqsave_guard g(&port->lock);
    return port->tty ? tty_kref_get(port->tty) : nullptr;
}

void tty_port_tty_set(tty_port* port, tty_struct* tty)
{
    spin_lock_irqsave_guard g(&port->lock);
    if (port->tty)
        tty_kref_put(port->tty);
    port->tty = tty ? tty_kref_get(tty) : nullptr;
}

int tty_port_carrier_raised(tty_port* port)
{
    if (!port->ops || !port->ops->carrier_raised)
        return 1;
    return port->ops->carrier_raised(port);
}

void tty_port_raise_dtr_rts(tty_port* port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 1);
}

void tty_port_lower_dtr_rts(tty_port* port)
{
    if (port->ops && port->ops->dtr_rts)
        port->ops->dtr_rts(port, 0);
}

void tty_port_tty_wakeup(tty_port* port) { port->client_ops->write_wakeup(port); }

void tty_port_tty_hangup(tty_port* port, bool check_clocal)
{
    tty_struct* tty = tty_port_tty_get(port);
    if (!tty)
        return;
    if (!check_clocal || !c_clocal(tty))
        tty_hangup(tty);
    tty_kref_put(tty);
}

int tty_port_alloc_xmit_buf(tty_port* port)
{
    mutex_guard m(&port->buf_mutex);
    if (!port->xmit_buf)
        port->xmit_buf = reinterpret_cast<unsigned char*>(get_zeroed_page(GFP_KERNEL));
    return port->xmit_buf ? 0 : -ENOMEM;
}

void tty_port_free_xmit_buf(tty_port* port)
{
    mutex_guard m(&port->buf_mutex);
    if (port->xmit_buf) {
        free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
        port->xmit_buf = nullptr;
    }
}

void tty_port_destroy(tty_port* port)
{
    tty_buffer_cancel_work(port);
    tty_buffer_free_all(port);
}

void tty_port_put(tty_port* port)
{
    if (!port || !atomic_dec_and_test(&port->kref.refcount))
        return;
    // The receive path may still reach the port through its terminal: keep it.
    if (WARN_ON(port->itty))
        return;
    if (port->xmit_buf) {
        free_page(reinterpret_cast<unsigned long>(port->xmit_buf));
        port->xmit_buf = nullptr;
    }
    tty_port_destroy(port);
    if (port->ops && port->ops->destruct)
        port->ops->destruct(port);
    else
        kfree(port);
}

void tty_port_hangup(tty_port* port)
{
    tty_struct* tty;
    {
        spin_lock_irqsave_guard g(&port->lock);
        port->count = 0;
        tty = port->tty;
        if (tty)
            tty_set_flag(tty, TTYF_IO_ERROR);
        port->tty = nullptr;
    }
    tty_port_set_active(port, false);
    tty_port_shutdown(port, tty);
    if (tty)
        tty_kref_put(tty);
    wake_up_interruptible(&port->open_wait);
    wake_up_interruptible(&port->delta_msr_wait);
}

int tty_port_block_til_ready(tty_port* port, tty_struct* tty, filp* file)
{
    if (tty_io_error(tty)) {
        tty_port_set_active(port, true);
        return 0;
    }
    if (!file || (file->f_flags & O_NONBLOCK)) {
        // Speed B0 means "hang up": the modem lines stay down.
        if (c_baud(tty))
            tty_port_raise_dtr_rts(port);
        tty_port_set_active(port, true);
        return 0;
    }

    // CLOCAL as it was at the start: setting it later does not end the wait, carrier does.
    bool do_clocal = c_clocal(tty);
    int retval = 0;

    // A waiting opener is not counted, so that a close meanwhile sees the line as closed.
    {
        spin_lock_irqsave_guard g(&port->lock);
        port->count--;
        port->blocked_open++;
    }

    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    for (;;) {
        if (c_baud(tty) && tty_port_initialized(port))
            tty_port_raise_dtr_rts(port);
        prepare_to_wait(&port->open_wait, &wait, TASK_INTERRUPTIBLE);
        if (tty_hung_up_p(file) || !tty_port_initialized(port)) {
            retval = (port->flags & TTY_PORT_HUP_NOTIFY) ? -EAGAIN : -ERESTARTSYS;
            break;
        }
        if (do_clocal || tty_port_carrier_raised(port))
            break;
        if (signal_pending(current)) {
            retval = -ERESTARTSYS;
            break;
        }
        tty_unlock(tty);
        schedule();
        tty_lock(tty);
    }
    finish_wait(&port->open_wait, &wait);

    {
        spin_lock_irqsave_guard g(&port->lock);
        // A hang-up meanwhile has reset count to 0: this opener is not one of them any more.
        if (!tty_hung_up_p(file))
            port->count++;
        port->blocked_open--;
    }
    if (retval == 0)
        tty_port_set_active(port, true);
    return retval;
}

int tty_port_close_start(tty_port* port, tty_struct* tty, filp* file)
{
    if (tty_hung_up_p(file))
        return 0;
    {
        spin_lock_irqsave_guard g(&port->lock);
        if (tty->count == 1 && port->count != 1) {
            pr_warn("%s %s: %s: tty->count = 1 port count = %d\n", driver_name_of(tty),
                    tty_name(tty), "tty_port_close_start", port->count);
            port->count = 1;
        }
        if (--port->count < 0) {
            pr_warn("%s %s: %s: bad port count (%d)\n", driver_name_of(tty), tty_name(tty),
                    "tty_port_close_start", port->count);
            port->count = 0;
        }
        if (port->count)
            return 0;
    }

    tty->closing = true;
    if (tty_port_initialized(port)) {
        // Output stopped by flow control would never drain: drop it instead of waiting.
        if (tty->flow_stopped)
            tty_driver_flush_buffer(tty);
        if (port->closing_wait != TTY_PORT_CLOSING_WAIT_NONE)
            tty_wait_until_sent(tty, long(port->closing_wait));
        if (port->drain_delay)
            tty_port_drain_delay(port, tty);
    }
    // Input is no longer wanted: the flush unthrottles a driver held by a full discipline.
    tty_ldisc_flush(tty);
    return 1;
}

void tty_port_close_end(tty_port* port, tty_struct* tty)
{
    tty_ldisc_flush(tty);
    tty->closing = false;

    unsigned long flags = spin_lock_irqsave(&port->lock);
    if (port->blocked_open) {
        spin_unlock_irqrestore(&port->lock, flags);
        // Give the modem time to notice the dropped lines before the next opener raises them.
        if (port->close_delay)
            sleep_ticks_interruptible(long(port->close_delay));
        flags = spin_lock_irqsave(&port->lock);
        wake_up_interruptible(&port->open_wait);
    }
    spin_unlock_irqrestore(&port->lock, flags);
    tty_port_set_active(port, false);
}

void tty_port_close(tty_port* port, tty_struct* tty, filp* file)
{
    if (tty_port_close_start(port, tty, file) == 0)
        return;
    tty_port_shutdown(port, tty);
    if (!port->console)
        tty_set_flag(tty, TTYF_IO_ERROR);
    tty_port_close_end(port, tty);
    tty_port_tty_set(port, nullptr);
}

int tty_port_open(tty_port* port, tty_struct* tty, filp* file)
{
    {
        spin_lock_irqsave_guard g(&port->lock);
        ++port->count;
    }
    tty_port_tty_set(port, tty);

    {
        mutex_guard m(&port->mutex);
        if (!tty_port_initialized(port)) {
            tty_clear_flag(tty, TTYF_IO_ERROR);
            if (port->ops && port->ops->activate) {
                // The count stays raised: the driver's close, which follows a failed open,
                // undoes it.
                int retval = port->ops->activate(port, tty);
                if (retval)
                    return retval;
            }
            tty_port_set_initialized(port, true);
        }
    }
    return tty_port_block_til_ready(port, tty, file);
}

}  // namespace varnu
