// Host-only stand-ins for the tty core, terminal ports and line disciplines that the serial
// core calls before their owners' bodies are merged. Only linking and simple test set-up
// depend on them; each definition names its owner. Deleted at the final merge.
#include <uapi/varnu/errno.h>
#include <varnu/bitops.h>
#include <varnu/err.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_ldisc.h>
#include <varnu/tty_port.h>

namespace varnu {

// ---- ttycore ----

// ttycore
const ktermios tty_std_termios = {
    .c_iflag = ICRNL | IXON,
    .c_oflag = OPOST | ONLCR,
    .c_cflag = B38400 | CS8 | CREAD | HUPCL,
    .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN,
    .c_cc = {3, 28, 127, 21, 4, 0, 0, 1, 0, 0, 23, 18, 26, 17, 19, 22, 15},
    .c_line = 0,
    .c_ispeed = 38400,
    .c_ospeed = 38400,
};

// ttycore
tty_driver* __tty_alloc_driver(unsigned lines, module* owner, unsigned long flags)
{
    // The failure is an error pointer, not null, so callers must test for it with IS_ERR.
    if (!lines)
        return static_cast<tty_driver*>(ERR_PTR(-EINVAL));
    auto* d = new tty_driver();
    d->magic = TTY_DRIVER_MAGIC;
    d->num = lines;
    d->owner = owner;
    d->flags = flags;
    // The trailing parentheses zero all three tables, so each line starts with no terminal, port
    // or settings. With lines = 4 the valid indexes are 0 to 3.
    d->ttys = new tty_struct*[lines]();
    d->ports = new tty_port*[lines]();
    d->termios = new ktermios*[lines]();
    return d;
}

// ttycore
void tty_set_operations(tty_driver* driver, const tty_driver_ops* op) { driver->ops = op; }

// ttycore
int tty_register_driver(tty_driver* driver)
{
    // Only the flag changes, and tty_unregister_driver leaves it set.
    driver->flags |= TTY_DRV_INSTALLED;
    return 0;
}

// ttycore
int tty_unregister_driver(tty_driver* driver) { return 0; }

// ttycore
void tty_driver_kref_put(tty_driver* driver)
{
    // One put ends the driver, with no count consulted. The tables go first because they are
    // reached through the driver; the terminals, ports and settings they point to are not freed.
    delete[] driver->ttys;
    delete[] driver->ports;
    delete[] driver->termios;
    delete driver;
}

// ttycore
int tty_standard_install(tty_driver* driver, tty_struct* tty)
{
    // The index is not checked, so it must be below the driver's num. The slot takes no reference.
    driver->ttys[tty->index] = tty;
    return 0;
}

// ttycore
void tty_hangup(tty_struct* tty) { tty_set_flag(tty, TTYF_HUPPED); }
// ttycore
void tty_vhangup(tty_struct* tty) { tty_set_flag(tty, TTYF_HUPPED); }
// ttycore
void tty_kref_put(tty_struct* tty) {}
// ttycore
void do_SAK(tty_struct* tty) {}
// ttycore
const char* tty_name(const tty_struct* tty) { return tty ? tty->name : "NULL tty"; }

// ---- termios (terminal ports) ----

// termios
void tty_port_init(tty_port* port)
{
    // Zeroing must come first, as it would wipe the queues and locks set up below. It also clears
    // ops and console, so a caller sets those after this call.
    memset(static_cast<void*>(port), 0, sizeof(*port));
    tty_buffer_init(port);
    init_waitqueue_head(&port->open_wait);
    init_waitqueue_head(&port->delta_msr_wait);
    mutex_init(&port->mutex);
    mutex_init(&port->buf_mutex);
    spin_lock_init(&port->lock);
    port->close_delay = TTY_PORT_CLOSE_DELAY;
    port->closing_wait = TTY_PORT_CLOSING_WAIT;
}

// termios
void tty_port_destroy(tty_port* port) { tty_buffer_free_all(port); }

// termios
void tty_port_link_device(tty_port* port, tty_driver* driver, unsigned index)
{
    // An index beyond the table is ignored without a report: with num = 4, index 4 stores nothing.
    if (index < driver->num)
        driver->ports[index] = port;
}

// termios
device* tty_port_register_device_attr(tty_port* port, tty_driver* driver, unsigned index,
                                      device* parent, void* drvdata,
                                      const attribute_group** attr_grp)
{
    // The link is made before the error is returned, so the driver's table holds the port even
    // though no device was created.
    tty_port_link_device(port, driver, index);
    return static_cast<device*>(ERR_PTR(-ENODEV));
}

// termios
void tty_port_unregister_device(tty_port* port, tty_driver* driver, unsigned index) {}

// termios
void tty_port_set_initialized(tty_port* port, bool val)
{
    // Touches a single bit, leaving the active and suspended states in the same word alone.
    if (val)
        set_bit(TTY_PORT_INITIALIZED, &port->iflags);
    else
        clear_bit(TTY_PORT_INITIALIZED, &port->iflags);
}

// termios
void tty_port_set_active(tty_port* port, bool val)
{
    // Separate from the initialized bit: a console port loses this one at its last close but keeps
    // the other.
    if (val)
        set_bit(TTY_PORT_ACTIVE, &port->iflags);
    else
        clear_bit(TTY_PORT_ACTIVE, &port->iflags);
}

// termios
void tty_port_set_suspended(tty_port* port, bool val)
{
    if (val)
        set_bit(TTY_PORT_SUSPENDED, &port->iflags);
    else
        clear_bit(TTY_PORT_SUSPENDED, &port->iflags);
}

// termios
tty_struct* tty_port_tty_get(tty_port* port) { return port->tty; }
// termios
void tty_port_tty_set(tty_port* port, tty_struct* tty) { port->tty = tty; }
// termios
void tty_port_tty_wakeup(tty_port* port) {}

// termios
int tty_port_open(tty_port* port, tty_struct* tty, filp* file)
{
    // Counted before activation and not undone if that fails, so a failed open also needs its
    // tty_port_close.
    ++port->count;
    port->tty = tty;
    mutex_guard g(&port->mutex);
    // Later opens of a port that is already up skip activate.
    if (!tty_port_initialized(port)) {
        // Cleared before activate runs, so an error mark made by activate itself survives.
        tty_clear_flag(tty, TTYF_IO_ERROR);
        int ret = port->ops->activate(port, tty);
        // The port stays uninitialised here, so the next open tries activate again.
        if (ret < 0)
            return ret;
        tty_port_set_initialized(port, true);
    }
    tty_port_set_active(port, true);
    return 0;
}

// termios
void tty_port_close(tty_port* port, tty_struct* tty, filp* file)
{
    // After two opens the first close takes the count from 2 to 1 and stops here; the second
    // reaches 0 and shuts the port down.
    if (--port->count > 0)
        return;
    port->count = 0;
    {
        mutex_guard g(&port->mutex);
        // A console port is left running after its last close, so its next open finds it
        // initialised.
        if (tty_port_initialized(port) && !port->console) {
            tty_port_set_initialized(port, false);
            port->ops->shutdown(port);
        }
    }
    tty_port_set_active(port, false);
    // Detached last, so shutdown can still reach the terminal through the port.
    port->tty = nullptr;
}

// ---- ntty ----

// ntty
tty_ldisc* tty_ldisc_ref(tty_struct* tty) { return tty->ldisc; }
// ntty
void tty_ldisc_deref(tty_ldisc* ld) {}

}  // namespace varnu
