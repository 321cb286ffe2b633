// The Freescale SoCs' 16550 interrupt handler.
//
// Break erratum: when a break ends, the chip delivers one extra character, a NUL with data
// ready and no error bits, that nobody sent. The handler drops exactly that character: from a
// break on, the port is marked, and the first character received after it is dropped if, and
// only if, it is such a NUL; anything else (a real character, another break) is received as
// usual. The mark survives interrupts in which the extra character has not arrived yet, and
// dropping it never ends the interrupt early, so that transmission and modem status are
// serviced on every interrupt.
//
// Overrun back-off: with a back-off time set, an overrun turns receive interrupts off and
// the 16550 core's back-off work turns them on again that many milliseconds later.
#include <varnu/jiffies.h>
#include <varnu/serial_8250.h>
#include <varnu/serial_8250_fsl.h>
#include <varnu/serial_core.h>
#include <varnu/serial_reg.h>
#include <varnu/spinlock.h>
#include <varnu/tty_flip.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

constexpr unsigned RX_BUDGET = 256;

// The extra character of the erratum: a NUL with data ready and no error of its own.
bool is_break_echo(u8 lsr, u8 ch)
{
    return ch == 0 && !(lsr & uart::LSR_ERRORS);
}

// One received character after a break: the erratum's NUL is dropped, anything else is
// received as it is.
void fsl_read_after_break(serial8250_port* up, u8 lsr)
{
    serial_port* port = &up->port;
    up->fsl_break_pending = false;
    u8 ch = serial_in(up, uart::RBR);
    if (is_break_echo(lsr | up->lsr_pending, ch))
        return;
    // A real character: the same accounting as the 16550 receive path.
    port->counters.rx++;
    lsr |= up->lsr_pending;
    up->lsr_pending = 0;
    char flag = TTY_NORMAL;
    if (lsr & uart::LSR_ERRORS) {
        if (lsr & uart::LSR_PE)
            port->counters.parity++;
        else if (lsr & uart::LSR_FE)
            port->counters.frame++;
        if (lsr & uart::LSR_OE)
            port->counters.overrun++;
        lsr &= u8(port->lsr_report_mask);
        if (lsr & uart::LSR_PE)
            flag = TTY_PARITY;
        else if (lsr & uart::LSR_FE)
            flag = TTY_FRAME;
    }
    uart_insert_char(port, lsr, uart::LSR_OE, ch, u8(flag));
}

// The 16550 receive loop with the erratum filter in it: the extra NUL may arrive within the
// same burst as the break itself.
u8 fsl_rx_chars(serial8250_port* up, u8 lsr)
{
    unsigned budget = RX_BUDGET;
    do {
        bool brk = (lsr | up->lsr_pending) & uart::LSR_BI;
        if (up->fsl_break_pending && (lsr & uart::LSR_DR) && !brk) {
            fsl_read_after_break(up, lsr);
        } else {
            serial8250_read_char(up, lsr);
            if (brk)
                up->fsl_break_pending = true;
        }
        if (--budget == 0)
            break;
        lsr = serial_in(up, uart::LSR);
    } while (lsr & (uart::LSR_DR | uart::LSR_BI));
    tty_flip_buffer_push(&up->port.state->port);
    return lsr;
}

}  // namespace

int fsl8250_handle_irq(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    unsigned long flags = spin_lock_irqsave(&port->lock);

    u8 iir = serial_in(up, uart::IIR);
    if (iir & uart::IIR_NO_INT) {
        spin_unlock_irqrestore(&port->lock, flags);
        return 0;
    }

    u8 orig_lsr = serial_in(up, uart::LSR);
    u8 lsr = orig_lsr;
    if ((lsr & (uart::LSR_DR | uart::LSR_BI)) && (up->ier & (uart::IER_RLSI | uart::IER_RDI)))
        lsr = fsl_rx_chars(up, lsr);

    if ((orig_lsr & uart::LSR_OE) && up->rx_backoff_ms > 0) {
        up->ier = serial_in(up, uart::IER);
        if (up->ier & (uart::IER_RLSI | uart::IER_RDI))
            port->ops->stop_rx(port);
        else
            (void)cancel_delayed_work(&up->rx_backoff);
        (void)schedule_delayed_work(&up->rx_backoff, __msecs_to_jiffies(up->rx_backoff_ms));
    }

    (void)serial8250_modem_status(up);
    if (lsr & uart::LSR_THRE)
        serial8250_tx_chars(up);

    spin_unlock_irqrestore(&port->lock, flags);
    return 1;
}

}  // namespace varnu
