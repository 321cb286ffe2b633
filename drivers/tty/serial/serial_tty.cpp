// The serial core's terminal side: the tty driver operations of every UART line and its
// tty_port operations, line start-up at first open and shut-down at last close.
//
// Every operation that reaches the hardware holds a port reference for its duration
// (serial_port_ref_guard), so that removal waits for it; operations that change the line's
// configuration also hold the line's tty_port mutex. The ring, pending_xchar, modem_ctrl,
// cts_held and status change only under the port lock.
#include "serial_internal.h"

#include <uapi/varnu/errno.h>
#include <uapi/varnu/ioctls.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/gfp.h>
#include <varnu/interrupt.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/timer.h>
#include <varnu/tty_ldisc.h>

namespace varnu {

// ---- modem control and transmission ----

void serial_port_update_mctrl(serial_port* port, unsigned set, unsigned clear)
{
    // Reading modem_ctrl, changing it and handing it to the driver happen under one hold of the
    // port lock, so two callers can't lose each other's bits. Clearing comes before setting, so a
    // bit named in both masks ends up set. With DTR and RTS on, set = DTR and clear = RTS leave
    // DTR alone.
    spin_lock_irqsave_guard g(&port->lock);
    unsigned old = port->modem_ctrl;
    port->modem_ctrl = (old & ~clear) | set;
    // The driver is called when the value really changes; asking for lines that are already in
    // that state costs no register access.
    if (old != port->modem_ctrl)
        port->ops->set_mctrl(port, port->modem_ctrl);
}

void serial_port_dtr_rts(serial_port* port, bool raise)
{
    // With RS-485 the driver drives RTS around each transmission: leave it where the
    // settings say it rests.
    if (port->rs485_apply && (port->rs485.flags & RS485_ENABLED)) {
        // RS485_RTS_ON_SEND means RTS is high while sending, so it rests low. Raising then sets
        // DTR and clears RTS in a single update; without the flag RTS rests high and both lines go
        // up.
        if (raise) {
            if (port->rs485.flags & RS485_RTS_ON_SEND)
                serial_port_update_mctrl(port, SERIAL_MCTRL_DTR, SERIAL_MCTRL_RTS);
            else
                serial_port_set_mctrl(port, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS);
        } else {
            // Without RS485_RTS_ON_SEND the resting level of RTS is high, so lowering drops DTR
            // and leaves RTS alone.
            unsigned clear = SERIAL_MCTRL_DTR;
            if (port->rs485.flags & RS485_RTS_ON_SEND)
                clear |= SERIAL_MCTRL_RTS;
            serial_port_clear_mctrl(port, clear);
        }
        return;
    }
    if (raise)
        serial_port_set_mctrl(port, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS);
    else
        serial_port_clear_mctrl(port, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS);
}

// The caller holds the port lock. Nothing is started while uart_tx_stopped reports output as held,
// so whoever lifts the hold has to call this again, as serial_change_speed does for CTS.
void serial_start_tx_locked(serial_port* port)
{
    if (!uart_tx_stopped(port))
        port->ops->start_tx(port);
}

namespace {

// Shared by the start and flush_chars operations. The reference keeps the port from being removed
// until the driver call is over, and a line without a port is silently left alone.
void serial_start(serial_port_state* state)
{
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return;
    spin_lock_irqsave_guard g(&port->lock);
    serial_start_tx_locked(port);
}

}  // namespace

// ---- speed ----

void serial_change_speed(tty_struct* tty, serial_port_state* state, const ktermios* old)
{
    serial_port* port = serial_port_check(state);
    if (!tty || !port || port->type == SERIAL_PORT_UNKNOWN)
        return;

    // The driver gets the terminal's own termios, not a copy, and may adjust it to what the
    // hardware can do. Callers that need the resulting flags must read them again afterwards.
    ktermios* termios = &tty->termios;
    port->ops->set_termios(port, termios, old);

    // The flow-control bits in status and cts_held are settled under one hold of the lock, so a
    // CTS change reported by an interrupt comes either before or after the whole step.
    spin_lock_irqsave_guard g(&port->lock);
    if (termios->c_cflag & CRTSCTS)
        port->status |= SPS_CTS_FLOW;
    else
        port->status &= ~SPS_CTS_FLOW;
    if (termios->c_cflag & CLOCAL)
        port->status &= ~SPS_DCD_ENABLE;
    else
        port->status |= SPS_DCD_ENABLE;

    // CTS flow may have just been switched on with CTS down, or off while it held output.
    bool sw_cts = (port->status & (SPS_CTS_FLOW | SPS_AUTO_CTS)) == SPS_CTS_FLOW;
    // The previous hold is remembered so that the transmitter is stopped or restarted on a
    // transition, and not on each change of settings.
    bool was_held = port->cts_held != 0;
    // CTS is looked at here because a line that is already down produces no edge to report it.
    // Example: CRTSCTS is switched on with CTS low and cts_held at 0, so cts_held becomes 1 and
    // the transmitter stops. If the hardware handles CTS by itself, sw_cts is false and the other
    // branch releases any software hold.
    if (sw_cts && !(port->ops->get_mctrl(port) & SERIAL_MCTRL_CTS)) {
        if (!was_held) {
            port->cts_held = 1;
            port->ops->stop_tx(port);
        }
    } else {
        // The hold is dropped before the restart, since serial_start_tx_locked first asks whether
        // output is still stopped.
        port->cts_held = 0;
        if (was_held)
            serial_start_tx_locked(port);
    }
}

// ---- line start-up and shut-down ----

namespace {

// Returns 0 when the line runs, a negative errno on failure, and 1 when the terminal may be opened
// although the hardware isn't running. The positive value passes through serial_port_start_up to
// serial_port_activate, and serial_open finally turns it into success.
int start_up_port(tty_struct* tty, serial_port_state* state, hw_init init)
{
    serial_port* port = serial_port_check(state);
    if (port->type == SERIAL_PORT_UNKNOWN)
        return 1;

    // Power comes up before the first call that touches the hardware.
    serial_change_pm(state, SERIAL_PM_ON);

    // The page is allocated before the port lock is taken, because a GFP_KERNEL allocation may
    // sleep and a spinlock holder must not.
    unsigned long page = get_zeroed_page(GFP_KERNEL);
    if (!page)
        return -ENOMEM;
    {
        spin_lock_irqsave_guard g(&port->lock);
        // A ring may be left over from an earlier start whose startup call failed, since that path
        // keeps the page. The existing ring is then used as it is and the new page goes back; page
        // = 0 marks that the ring has taken ownership.
        if (!state->tx_ring.buf) {
            state->tx_ring.buf = reinterpret_cast<char*>(page);
            state->tx_ring.head = state->tx_ring.tail = 0;
            page = 0;
        }
    }
    if (page)
        free_page(page);

    int ret = port->ops->startup(port);
    if (ret == 0) {
        // The console's settings outlive the closed line: the first open takes them over.
        if (uart_console(port) && port->cons->cflag) {
            tty->termios.c_cflag = port->cons->cflag;
            tty->termios.c_ispeed = port->cons->ispeed;
            tty->termios.c_ospeed = port->cons->ospeed;
            // Clearing the saved flags makes the takeover happen once: later starts keep the
            // terminal's own settings until serial_port_shut_down saves a new set.
            port->cons->cflag = 0;
            port->cons->ispeed = 0;
            port->cons->ospeed = 0;
        }
        // There are no earlier settings to compare with, hence the null. This must follow the
        // console takeover above, or the hardware would be programmed with the wrong speed.
        serial_change_speed(tty, state, nullptr);
        // A baud rate of zero stands for a hung-up line, so DTR and RTS stay down for it. With
        // hw_init::no, as serial_port_activate passes, raising them is left to the dtr_rts
        // operation.
        if (init == hw_init::yes && tty_termios_baud_rate(&tty->termios))
            serial_port_dtr_rts(port, true);
        return 0;
    }
    // A port that is there but failed to start is still usable by the administrator, who
    // may reconfigure it.
    if (capable(CAP_SYS_ADMIN))
        return 1;
    return ret;
}

}  // namespace

int serial_port_start_up(tty_struct* tty, serial_port_state* state, hw_init init)
{
    int ret = start_up_port(tty, state, init);
    // The positive result sets the flag as well: the terminal opens, but serial_tiocmget and
    // serial_tiocmset answer -EIO while it is set.
    if (ret)
        tty_set_flag(tty, TTYF_IO_ERROR);
    return ret;
}

void serial_port_hw_shutdown(serial_port* port)
{
    // Tasks waiting for a modem-status change are woken first, as a stopped line will report no
    // more of them.
    wake_up_interruptible(&port->state->port.delta_msr_wait);
    port->ops->shutdown(port);
    // The handler may still be running on the line it was just told to stop.
    if (port->irq)
        synchronize_irq(port->irq);
}

// Used by hangup, with or without a terminal and even when the port is detached. The hardware part
// runs if the line was initialized, but the ring is released in either case, which also covers a
// page left by a failed start.
void serial_port_shut_down(tty_struct* tty, serial_port_state* state)
{
    serial_port* port = serial_port_check(state);
    tty_port* tport = &state->port;

    if (tty)
        tty_set_flag(tty, TTYF_IO_ERROR);

    if (port && tty_port_initialized(tport)) {
        // The flag is cleared before the hardware goes down, so a second call skips the hardware
        // part.
        tty_port_set_initialized(tport, false);
        if (uart_console(port) && tty) {
            // The counterpart of the takeover in start_up_port: the console's speed and flags are
            // kept here while no terminal holds them.
            port->cons->cflag = tty->termios.c_cflag;
            port->cons->ispeed = tty->termios.c_ispeed;
            port->cons->ospeed = tty->termios.c_ospeed;
        }
        // HUPCL asks for the modem lines to drop on close. Without a terminal there are no flags
        // to consult, and the lines are dropped.
        if (!tty || (tty->termios.c_cflag & HUPCL))
            serial_port_dtr_rts(port, false);
        serial_port_hw_shutdown(port);
    }

    tty_port_set_suspended(tport, false);

    char* buf;
    {
        // A detached line has no port lock to take; nothing else touches its ring then.
        unsigned long flags = port ? spin_lock_irqsave(&port->lock) : 0;
        buf = state->tx_ring.buf;
        // The pointer is detached under the lock and the page freed after it, so code that checks
        // buf while holding the lock finds either a live page or null.
        state->tx_ring.buf = nullptr;
        if (port)
            spin_unlock_irqrestore(&port->lock, flags);
    }
    if (buf)
        free_page(reinterpret_cast<unsigned long>(buf));
}

// ---- tty driver operations ----

namespace {

// Ties the terminal to its line: the index picks the element of the driver's state array, and
// driver_data is where the other operations find it. Until this has run the state is null, which
// serial_close, serial_write and serial_flush_buffer check for.
int serial_install(tty_driver* driver, tty_struct* tty)
{
    auto* drv = static_cast<uart_driver*>(driver->driver_state);
    serial_port_state* state = drv->state + tty->index;
    tty->driver_data = state;
    return tty_standard_install(driver, tty);
}

int serial_open(tty_struct* tty, filp* file)
{
    serial_port_state* state = serial_tty_state(tty);
    int ret = tty_port_open(&state->port, tty, file);
    // A positive result means the line opened without working hardware; the caller of open must
    // see that as success.
    return ret > 0 ? 0 : ret;
}

void serial_close(tty_struct* tty, filp* file)
{
    serial_port_state* state = serial_tty_state(tty);
    if (!state) {
        // Install never ran: only the open count needs undoing.
        auto* drv = static_cast<uart_driver*>(tty->driver->driver_state);
        tty_port* tport = &drv->state[tty->index].port;
        unsigned long flags = spin_lock_irqsave(&tport->lock);
        --tport->count;
        spin_unlock_irqrestore(&tport->lock, flags);
        return;
    }
    tty_port_close(tty->port, tty, file);
}

// A write reaching a terminal that install never tied to a line: "level 3 halted".
constexpr int ERR_NO_LINE_STATE = 46;

// Returns how many bytes were queued, which may be fewer than asked for or 0; it doesn't wait for
// room.
int serial_write(tty_struct* tty, const u8* buf, int count)
{
    serial_port_state* state = serial_tty_state(tty);
    if (!state) {
        WARN_ON(1);
        return -ERR_NO_LINE_STATE;
    }

    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    serial_tx_ring* ring = &state->tx_ring;
    if (!port || !ring->buf)
        return 0;

    int written = 0;
    spin_lock_irqsave_guard g(&port->lock);
    // At most two passes are needed for one stretch of free space that wraps. With a 4096-byte
    // ring, head at 4090 and plenty of room, writing 10 bytes copies 6 up to the end, wraps head
    // to 0 and copies the other 4 there.
    while (count > 0) {
        // Contiguous room up to the end of the page, bounded by the free space.
        int to_end = int(SERIAL_XMIT_SIZE) - ring->head;
        int n = serial_ring_space(ring);
        if (n > to_end)
            n = to_end;
        if (n > count)
            n = count;
        if (n <= 0)
            break;
        memcpy(ring->buf + ring->head, buf, size_t(n));
        // The mask wraps head correctly because the ring size is a power of two.
        ring->head = (ring->head + n) & int(SERIAL_XMIT_SIZE - 1);
        buf += n;
        count -= n;
        written += n;
    }
    // Also called when nothing fitted, so that a full ring gets its transmitter going.
    serial_start_tx_locked(port);
    return written;
}

// Queues one byte without starting the transmitter; serial_flush_chars does that once the caller
// has queued its run of characters. A result of 0 means the byte was not taken.
int serial_put_char(tty_struct* tty, u8 ch)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    serial_tx_ring* ring = &state->tx_ring;
    if (!port || !ring->buf)
        return 0;

    spin_lock_irqsave_guard g(&port->lock);
    if (serial_ring_space(ring) < 1)
        return 0;
    ring->buf[ring->head] = char(ch);
    ring->head = (ring->head + 1) & int(SERIAL_XMIT_SIZE - 1);
    return 1;
}

void serial_flush_chars(tty_struct* tty) { serial_start(serial_tty_state(tty)); }

unsigned serial_write_room(tty_struct* tty)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return unsigned(serial_ring_space(&state->tx_ring));
    spin_lock_irqsave_guard g(&port->lock);
    return unsigned(serial_ring_space(&state->tx_ring));
}

unsigned serial_chars_in_buffer(tty_struct* tty)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return unsigned(serial_ring_pending(&state->tx_ring));
    spin_lock_irqsave_guard g(&port->lock);
    return unsigned(serial_ring_pending(&state->tx_ring));
}

void serial_flush_buffer(tty_struct* tty)
{
    serial_port_state* state = serial_tty_state(tty);
    if (!state) {
        WARN_ON(1);
        return;
    }
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return;
    {
        spin_lock_irqsave_guard g(&port->lock);
        // Dropping the ring's content and the driver's flush_buffer share one hold of the lock, so
        // the driver can't be caught transmitting from positions that no longer hold.
        state->tx_ring.head = state->tx_ring.tail = 0;
        if (port->ops->flush_buffer)
            port->ops->flush_buffer(port);
    }
    // Woken after the port lock is released: a writer that responds may come back through
    // serial_write, which takes the same lock.
    tty_port_tty_wakeup(&state->port);
}

void serial_send_xchar(tty_struct* tty, char ch)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return;
    // A driver with its own send_xchar takes over completely, and it is called without the port
    // lock.
    if (port->ops->send_xchar) {
        port->ops->send_xchar(port, ch);
        return;
    }
    spin_lock_irqsave_guard g(&port->lock);
    port->pending_xchar = u8(ch);
    // start_tx is called directly, past the uart_tx_stopped check, because a flow-control
    // character has to go out even while ordinary output is held. A zero character just cancels a
    // pending one.
    if (ch)
        port->ops->start_tx(port);
}

// Throttling works through whatever the hardware does by itself first; what is left is done
// here: RTS for hardware flow, the stop and start characters for software flow.
void throttle_or_unthrottle(tty_struct* tty, bool throttle)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return;

    // The mask first collects the kinds of throttling that are wanted, then is reduced to those
    // the hardware doesn't do.
    u32 mask = SPS_FIFO_THROTTLE;
    if (tty->termios.c_iflag & IXOFF)
        mask |= SPS_AUTO_XOFF;
    if (tty->termios.c_cflag & CRTSCTS)
        mask |= SPS_AUTO_RTS;

    if (port->status & mask) {
        if (throttle)
            port->ops->throttle(port);
        else
            port->ops->unthrottle(port);
        // Example: with CRTSCTS and IXOFF both set and SPS_AUTO_RTS alone in status, the driver is
        // told to throttle, SPS_AUTO_RTS leaves the mask, and the stop character below is still
        // sent by software.
        mask &= ~port->status;
    }

    if (mask & SPS_AUTO_RTS) {
        if (throttle)
            serial_port_clear_mctrl(port, SERIAL_MCTRL_RTS);
        else
            serial_port_set_mctrl(port, SERIAL_MCTRL_RTS);
    }
    // The port lock must not be held here, as serial_send_xchar takes it itself.
    if (mask & SPS_AUTO_XOFF)
        serial_send_xchar(tty, char(throttle ? tty->termios.c_cc[VSTOP]
                                             : tty->termios.c_cc[VSTART]));
}

void serial_throttle(tty_struct* tty) { throttle_or_unthrottle(tty, true); }
void serial_unthrottle(tty_struct* tty) { throttle_or_unthrottle(tty, false); }

void serial_stop(tty_struct* tty)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port)
        return;
    spin_lock_irqsave_guard g(&port->lock);
    port->ops->stop_tx(port);
}

void serial_start_op(tty_struct* tty) { serial_start(serial_tty_state(tty)); }

void serial_set_termios(tty_struct* tty, const ktermios* old)
{
    serial_port_state* state = serial_tty_state(tty);
    mutex_guard g(&state->port.mutex);
    serial_port* port = serial_port_check(state);
    if (!port)
        return;

    unsigned cflag = tty->termios.c_cflag;
    // The input flags that matter to the hardware. The software flow characters join them when the
    // port has SPF_SOFT_FLOW; otherwise a change of IXON or VSTART alone doesn't reprogram the
    // port.
    u32 relevant = IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK;
    bool sw_flow = (port->flags & SPF_SOFT_FLOW) != 0;
    if (sw_flow)
        relevant |= IXANY | IXON | IXOFF;

    // Nothing the hardware sees changed: leave the port alone.
    if (old && cflag == old->c_cflag && tty->termios.c_ospeed == old->c_ospeed &&
        tty->termios.c_ispeed == old->c_ispeed &&
        ((tty->termios.c_iflag ^ old->c_iflag) & relevant) == 0 &&
        (!sw_flow || (tty->termios.c_cc[VSTART] == old->c_cc[VSTART] &&
                      tty->termios.c_cc[VSTOP] == old->c_cc[VSTOP])))
        return;

    serial_change_speed(tty, state, old);
    // Read again because the driver may have changed the flags while applying them.
    cflag = tty->termios.c_cflag;

    // Changing to speed zero (B0) hangs up the line by dropping both outputs; leaving it raises
    // them again in the branch below. Other speed changes leave the modem lines alone.
    if (old && (old->c_cflag & CBAUD) && !(cflag & CBAUD)) {
        serial_port_clear_mctrl(port, SERIAL_MCTRL_RTS | SERIAL_MCTRL_DTR);
    } else if (old && !(old->c_cflag & CBAUD) && (cflag & CBAUD)) {
        unsigned mask = SERIAL_MCTRL_DTR;
        // With hardware flow on and the terminal throttled, RTS stays low so the far end doesn't
        // start sending; serial_unthrottle raises it later. Going from B0 to 9600 in that state
        // sets DTR alone.
        if (!(cflag & CRTSCTS) || !tty_throttled(tty))
            mask |= SERIAL_MCTRL_RTS;
        serial_port_set_mctrl(port, mask);
    }
}

void serial_hangup(tty_struct* tty)
{
    serial_port_state* state = serial_tty_state(tty);
    tty_port* tport = &state->port;
    mutex_guard g(&tport->mutex);
    serial_port* port = serial_port_check(state);
    WARN(!port, "hangup of detached port!\n");

    // The order matters: queued output is dropped while the ring still exists, the hardware is
    // stopped, and then the line is marked as unused. Waiters are woken last, so they find the
    // finished state.
    if (tty_port_active(tport)) {
        serial_flush_buffer(tty);
        serial_port_shut_down(tty, state);
        {
            unsigned long flags = spin_lock_irqsave(&tport->lock);
            // The open count is guarded by the tty_port's own lock, not the port lock, as in
            // serial_close.
            tport->count = 0;
            spin_unlock_irqrestore(&tport->lock, flags);
        }
        tty_port_set_active(tport, false);
        tty_port_tty_set(tport, nullptr);
        // A console stays powered, since kernel messages may still be written to it with no
        // terminal open.
        if (port && !uart_console(port))
            serial_change_pm(state, SERIAL_PM_OFF);
        wake_up_interruptible(&tport->open_wait);
        wake_up_interruptible(&tport->delta_msr_wait);
    }
}

int serial_break_ctl(tty_struct* tty, int break_state)
{
    serial_port_state* state = serial_tty_state(tty);
    mutex_guard g(&state->port.mutex);
    serial_port* port = serial_port_check(state);
    if (!port)
        return -EIO;
    if (port->type != SERIAL_PORT_UNKNOWN)
        port->ops->break_ctl(port, break_state);
    return 0;
}

void serial_set_ldisc(tty_struct* tty)
{
    serial_port_state* state = serial_tty_state(tty);
    tty_port* tport = &state->port;
    if (!tty_port_initialized(tport))
        return;
    mutex_guard g(&tport->mutex);
    serial_port* port = serial_port_check(state);
    if (port && port->ops->set_ldisc)
        port->ops->set_ldisc(port, &tty->termios);
}

void serial_wait_until_sent(tty_struct* tty, long timeout)
{
    serial_port_state* state = serial_tty_state(tty);
    serial_port_ref_guard ref(state);
    serial_port* port = ref.get();
    if (!port || port->type == SERIAL_PORT_UNKNOWN || port->xmit_fifo_size == 0)
        return;

    // Poll at about a fifth of the time one character takes, but at least once a tick.
    unsigned long char_time = (port->drain_timeout - 5) / port->xmit_fifo_size;
    // With drain_timeout at 325 and a 16-byte FIFO, (325 - 5) / 16 gives 20 ticks a character and
    // a poll every 4. A caller's shorter timeout reduces the interval further.
    char_time = char_time >= 5 ? char_time / 5 : 1;
    if (timeout > 0 && (unsigned long)timeout < char_time)
        char_time = (unsigned long)timeout;

    // The wait is bounded by twice the drain time even if the caller sets no limit, so a
    // transmitter stuck by flow control can't block a close forever. With drain_timeout at 100,
    // timeout 0 waits up to 200 ticks and timeout 50 up to 50.
    unsigned long limit = 2 * port->drain_timeout;
    if (timeout > 0 && (unsigned long)timeout < limit)
        limit = (unsigned long)timeout;
    unsigned long expire = jiffies + limit;

    while (!port->ops->tx_empty(port)) {
        serial_sleep(TASK_INTERRUPTIBLE, char_time);
        if (signal_pending(current))
            break;
        // time_after keeps the comparison right when jiffies wraps around.
        if (time_after(jiffies, expire))
            break;
    }
}

int serial_tiocmget(tty_struct* tty)
{
    serial_port_state* state = serial_tty_state(tty);
    mutex_guard g(&state->port.mutex);
    serial_port* port = serial_port_check(state);
    if (!port || tty_io_error(tty))
        return -EIO;
    spin_lock_irqsave_guard lg(&port->lock);
    // The outputs come from the remembered modem_ctrl and the inputs are read from the hardware;
    // the two are merged into one set of bits.
    return int(port->modem_ctrl | port->ops->get_mctrl(port));
}

int serial_tiocmset(tty_struct* tty, unsigned set, unsigned clear)
{
    serial_port_state* state = serial_tty_state(tty);
    mutex_guard g(&state->port.mutex);
    serial_port* port = serial_port_check(state);
    if (!port || tty_io_error(tty))
        return -EIO;
    serial_port_update_mctrl(port, set, clear);
    return 0;
}

}  // namespace

const tty_driver_ops serial_tty_ops = {
    .install = serial_install,
    .open = serial_open,
    .close = serial_close,
    .write = serial_write,
    .put_char = serial_put_char,
    .flush_chars = serial_flush_chars,
    .write_room = serial_write_room,
    .chars_in_buffer = serial_chars_in_buffer,
    .ioctl = serial_ioctl,
    .set_termios = serial_set_termios,
    .throttle = serial_throttle,
    .unthrottle = serial_unthrottle,
    .stop = serial_stop,
    .start = serial_start_op,
    .hangup = serial_hangup,
    .break_ctl = serial_break_ctl,
    .flush_buffer = serial_flush_buffer,
    .set_ldisc = serial_set_ldisc,
    .wait_until_sent = serial_wait_until_sent,
    .send_xchar = serial_send_xchar,
    .tiocmget = serial_tiocmget,
    .tiocmset = serial_tiocmset,
    .get_icount = serial_get_icount,
    .get_serial = serial_get_info_op,
    .set_serial = serial_set_info_op,
    .proc_show = serial_proc_show_op,
};

// ---- tty_port operations ----

namespace {

// Works because the tty_port is embedded in serial_port_state, so its address leads back to the
// enclosing record.
serial_port_state* port_state(tty_port* tport)
{
    return container_of(tport, &serial_port_state::port);
}

int serial_carrier_raised(tty_port* tport)
{
    serial_port_ref_guard ref(port_state(tport));
    serial_port* port = ref.get();
    // No port to ask: let the opener through, the line will report errors instead.
    if (!port)
        return 1;
    if (port->ops->enable_ms)
        port->ops->enable_ms(port);
    spin_lock_irqsave_guard g(&port->lock);
    // The carrier bit is reduced to 1 or 0, the same values as the answer for a missing port.
    return (port->ops->get_mctrl(port) & SERIAL_MCTRL_CAR) ? 1 : 0;
}

void serial_dtr_rts(tty_port* tport, int raise)
{
    serial_port_ref_guard ref(port_state(tport));
    if (ref.get())
        serial_port_dtr_rts(ref.get(), raise != 0);
}

int serial_port_activate(tty_port* tport, tty_struct* tty)
{
    serial_port_state* state = port_state(tport);
    serial_port* port = serial_port_check(state);
    // A port that is gone or being removed refuses the open before any hardware is touched.
    if (!port || (port->flags & SPF_DEAD))
        return -ENXIO;

    tport->low_latency = (port->flags & SPF_LOW_LATENCY) ? 1 : 0;

    int ret = 0;
    if (!tty_port_initialized(tport))
        ret = serial_port_start_up(tty, state, hw_init::no);
    // A positive result means the terminal is usable without running hardware. The line is marked
    // active here so that a later hangup still cleans it up, since serial_hangup acts on active
    // lines.
    if (ret > 0)
        tty_port_set_active(tport, true);
    return ret;
}

// The shutdown operation of the tty_port. Unlike serial_port_shut_down it leaves DTR, RTS and the
// console's saved settings alone, and it powers the port down itself.
void serial_tty_port_shutdown(tty_port* tport)
{
    serial_port_state* state = port_state(tport);
    serial_port* port = serial_port_check(state);
    if (WARN(!port, "detached port still initialized!\n"))
        return;

    {
        spin_lock_irqsave_guard g(&port->lock);
        // Reception is stopped before the general shutdown, so no new input arrives while the line
        // is being taken apart.
        port->ops->stop_rx(port);
    }
    serial_port_hw_shutdown(port);
    tty_port_set_suspended(tport, false);

    char* buf;
    {
        spin_lock_irqsave_guard g(&port->lock);
        buf = state->tx_ring.buf;
        state->tx_ring.buf = nullptr;
    }
    if (buf)
        free_page(reinterpret_cast<unsigned long>(buf));
    // Power goes last, after the final driver call that needs a working port.
    serial_change_pm(state, SERIAL_PM_OFF);
}

}  // namespace

const tty_port_operations serial_tty_port_ops = {
    .carrier_raised = serial_carrier_raised,
    .dtr_rts = serial_dtr_rts,
    .shutdown = serial_tty_port_shutdown,
    .activate = serial_port_activate,
};

}  // namespace varnu
