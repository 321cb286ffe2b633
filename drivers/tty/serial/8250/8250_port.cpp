// The 16550 port driver: register access, start-up and shut-down, line settings, the
// interrupt service with its receive and transmit paths, modem lines, break, power and the
// polled console output.
//
// Locking: every register sequence below runs under the port lock with interrupts off (the
// callers of the serial_port_ops hold it where the serial core says so; the interrupt
// service takes it itself). The transmit path writes a whole FIFO load per THRE interrupt
// under one lock hold: the lock is never taken per byte.
#include "8250.h"

#include <asm/delay.h>
#include <asm/io.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/termbits.h>
#include <varnu/errno.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/kstrtox.h>
#include <varnu/printk.h>
#include <varnu/serial_mctrl_gpio.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/termios.h>
#include <varnu/device.h>
#include <varnu/tty_flip.h>

namespace varnu {

namespace {

// Indices wrap with a bitwise AND, so SERIAL_XMIT_SIZE must be a power of two; any other size
// would make tail skip or repeat parts of the ring.
constexpr unsigned RING_MASK = SERIAL_XMIT_SIZE - 1;
// Writers are woken once fewer than this many characters are left in the ring, so they can refill
// it before it runs dry.
constexpr unsigned WAKEUP_CHARS = 256;
// Upper bound on characters taken in one receive pass, so that a line that never goes quiet can't
// hold the port lock with interrupts off for ever.
constexpr unsigned RX_BUDGET = 256;
constexpr unsigned PPS_LDISC = 18;

// ---- register accessors by io_type ----

unsigned long reg_offset(const serial_port* p, int index) { return unsigned(index) << p->iomem_reg_shift; }
// The shift spaces the registers out: with iomem_reg_shift 2, register 5 lies 5 << 2 = 20 bytes
// above reg_base. With shift 0 the registers are adjacent bytes.
void __iomem* mem_addr(serial_port* p, int index) { return p->reg_base + reg_offset(p, index); }

// Port I/O goes through ioport_map so that the same ioread8/iowrite8 calls serve it as serve
// memory-mapped chips. The register shift applies here too.
unsigned io_read(serial_port* p, int index) { return ioread8(ioport_map(p->io_port_base + reg_offset(p, index), 1)); }
void io_write(serial_port* p, int index, int value)
{
    iowrite8(u8(value), ioport_map(p->io_port_base + reg_offset(p, index), 1));
}
// Hub ports: the sub-port register index goes to the base, the data to base + 1.
unsigned hub_read(serial_port* p, int index)
{
    // Index and data are two separate bus accesses, so nothing else may touch the same base
    // between them or the data would come from another register. hub_index counts from 1: sub-port
    // 1 puts register 0 at index 0.
    iowrite8(u8(p->hub_index - 1 + index), ioport_map(p->io_port_base, 1));
    return ioread8(ioport_map(p->io_port_base + 1, 1));
}
void hub_write(serial_port* p, int index, int value)
{
    // Same two-step rule as in hub_read: the index write has to come first, since it decides where
    // the data byte lands.
    iowrite8(u8(p->hub_index - 1 + index), ioport_map(p->io_port_base, 1));
    iowrite8(u8(value), ioport_map(p->io_port_base + 1, 1));
}
unsigned mem8_read(serial_port* p, int index) { return ioread8(mem_addr(p, index)); }
void mem8_write(serial_port* p, int index, int value) { iowrite8(u8(value), mem_addr(p, index)); }
unsigned mem16_read(serial_port* p, int index) { return ioread16(mem_addr(p, index)); }
void mem16_write(serial_port* p, int index, int value) { iowrite16(u16(value), mem_addr(p, index)); }
unsigned mem32_read(serial_port* p, int index) { return ioread32(mem_addr(p, index)); }
void mem32_write(serial_port* p, int index, int value) { iowrite32(u32(value), mem_addr(p, index)); }
unsigned mem32be_read(serial_port* p, int index) { return ioread32be(mem_addr(p, index)); }
void mem32be_write(serial_port* p, int index, int value) { iowrite32be(u32(value), mem_addr(p, index)); }

// DLL and DLM share their addresses with the data register and IER. The caller must have set DLAB
// (or the chip's divisor bank) in LCR first; otherwise this read would take a received character
// out of the FIFO.
u32 default_divisor_read(serial8250_port* up)
{
    return serial_in(up, uart::DLL) | serial_in(up, uart::DLM) << 8;
}
// Splits the 16-bit divisor over two byte registers: 0x0145 writes 0x45 to DLL and 0x01 to DLM.
// Bits above 15 are dropped. With DLAB clear, the same writes would send a character and change
// the interrupt enables.
void default_divisor_write(serial8250_port* up, u32 value)
{
    serial_out(up, uart::DLL, value & 0xFF);
    serial_out(up, uart::DLM, (value >> 8) & 0xFF);
}

// Stands in for a missing DMA hook. The non-zero result means "not taken", so start_tx_now and
// serial8250_handle_irq fall back to moving characters by programmed I/O.
int no_dma(serial8250_port*) { return -1; }

bool has_memory_io(const serial_port* p) { return p->io_type >= 2 && p->io_type <= 7; }

// Reading LSR clears its error bits in the chip. A caller that only wants the transmitter state
// must therefore save them in lsr_pending, where serial8250_read_char merges them into the next
// character; a plain serial_in here would lose a break or parity error.
u8 read_lsr_keep_errors(serial8250_port* up)
{
    u8 lsr = serial_in(up, uart::LSR);
    up->lsr_pending |= lsr & uart::LSR_ERRORS;
    return lsr;
}

// ---- modem-control conversion ----

u8 tiocm_to_mcr(u32 mctrl)
{
    u8 mcr = 0;
    if (mctrl & TIOCM_RTS)
        mcr |= uart::MCR_RTS;
    if (mctrl & TIOCM_DTR)
        mcr |= uart::MCR_DTR;
    if (mctrl & TIOCM_OUT1)
        mcr |= uart::MCR_OUT1;
    if (mctrl & TIOCM_OUT2)
        mcr |= uart::MCR_OUT2;
    if (mctrl & TIOCM_LOOP)
        mcr |= uart::MCR_LOOP;
    return mcr;
}

// Inverse of tiocm_to_mcr, needed because the GPIO helper takes TIOCM bits while the final output
// state, after masking and forcing, exists only as an MCR value.
u32 mcr_to_tiocm(u8 mcr)
{
    u32 mctrl = 0;
    if (mcr & uart::MCR_RTS)
        mctrl |= TIOCM_RTS;
    if (mcr & uart::MCR_DTR)
        mctrl |= TIOCM_DTR;
    if (mcr & uart::MCR_OUT1)
        mctrl |= TIOCM_OUT1;
    if (mcr & uart::MCR_OUT2)
        mctrl |= TIOCM_OUT2;
    if (mcr & uart::MCR_LOOP)
        mctrl |= TIOCM_LOOP;
    return mctrl;
}

// Translates the level bits only; the delta bits that serial8250_modem_status may leave in its
// result are ignored.
u32 msr_to_tiocm(u8 msr)
{
    u32 mctrl = 0;
    if (msr & uart::MSR_DCD)
        mctrl |= TIOCM_CAR;
    if (msr & uart::MSR_RNG)
        mctrl |= TIOCM_RNG;
    if (msr & uart::MSR_DSR)
        mctrl |= TIOCM_DSR;
    if (msr & uart::MSR_CTS)
        mctrl |= TIOCM_CTS;
    return mctrl;
}

// A port-specific hook replaces the default entirely; the default is not run as well. The other
// op_ wrappers for startup, shutdown, termios, line discipline and power follow the same pattern.
void set_mctrl_op(serial_port* port, unsigned mctrl)
{
    if (port->set_mctrl)
        port->set_mctrl(port, mctrl);
    else
        serial8250_do_set_mctrl(port, mctrl);
}

// ---- sleep mode ----

void serial8250_sleep_mode(serial8250_port* up, bool sleep)
{
    // Chips without a sleep bit are left alone, so IER is not written for them at all.
    if (!(up->capabilities & S8250_CAP_SLEEP))
        return;
    u8 lcr = 0, efr = 0;
    // On chips with an EFR the sleep bit in IER can be changed only while the enhanced functions
    // are on. EFR is visible only in its own LCR bank, so LCR is saved, the bank switched, EFR
    // opened, and LCR set back to 0 to make IER reachable again.
    if (up->capabilities & S8250_CAP_EFR) {
        lcr = serial_in(up, uart::LCR);
        serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
        efr = serial_in(up, uart::EFR);
        serial_out(up, uart::EFR, uart::EFR_ENHANCED);
        serial_out(up, uart::LCR, 0);
    }
    // Writes the whole register, so every other interrupt enable is cleared in the chip whether
    // the port goes to sleep or wakes; the up->ier shadow is not changed.
    serial_out(up, uart::IER, sleep ? uart::IER_SLEEP : 0);
    if (up->capabilities & S8250_CAP_EFR) {
        // Undo in reverse order: EFR needs its bank selected once more, and LCR goes last because
        // restoring it leaves that bank.
        serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
        serial_out(up, uart::EFR, efr);
        serial_out(up, uart::LCR, lcr);
    }
}

// ---- RS-485 emulation ----

void em485_rts_after_send(serial8250_port* up)
{
    u8 mcr = serial_in(up, uart::MCR);
    if (up->port.rs485.flags & RS485_RTS_AFTER_SEND)
        mcr |= uart::MCR_RTS;
    else
        mcr &= ~uart::MCR_RTS;
    serial_out(up, uart::MCR, mcr);
}

hrtimer_restart em485_start_timer_fn(hrtimer* t)
{
    serial8250_em485* em = container_of(t, &serial8250_em485::start_tx_timer);
    serial8250_port* up = em->port;
    serial8250_lock_guard g(&up->port.lock);
    // The timer may expire while another path holds the lock and changes the plan. Only if
    // active_timer still points here is the delay still wanted; otherwise the callback does
    // nothing.
    if (em->active_timer == &em->start_tx_timer) {
        em->active_timer = nullptr;
        // Enabling THRI is enough to start sending: the holding register is empty, so the chip
        // raises THRE and the interrupt service fills the FIFO.
        if (!(up->ier & uart::IER_THRI)) {
            up->ier |= uart::IER_THRI;
            serial_out(up, uart::IER, up->ier);
        }
    }
    return HRTIMER_STOP;
}

hrtimer_restart em485_stop_timer_fn(hrtimer* t)
{
    serial8250_em485* em = container_of(t, &serial8250_em485::stop_tx_timer);
    serial8250_port* up = em->port;
    serial8250_lock_guard g(&up->port.lock);
    if (em->active_timer == &em->stop_tx_timer) {
        em->active_timer = nullptr;
        serial8250_em485_stop_tx(up);
    }
    return HRTIMER_STOP;
}

void do_stop_tx(serial8250_port* up)
{
    // The test on the shadow makes a second stop harmless: IER is written and the transmit-busy
    // mark dropped only when transmission was really on.
    if (up->ier & uart::IER_THRI) {
        up->ier &= ~uart::IER_THRI;
        serial_out(up, uart::IER, up->ier);
        serial8250_rpm_put_tx(up);
    }
}

void stop_rx_locked(serial8250_port* up)
{
    // Clearing LSR_DR in the report mask as well is what lets serial8250_handle_irq see that
    // reception was stopped and, under automatic flow control, leave characters in the FIFO.
    up->ier &= ~uart::IER_RX;
    up->port.lsr_report_mask &= ~uart::LSR_DR;
    serial_out(up, uart::IER, up->ier);
}

// The transmit ring of the line: the serial core owns it; the port lock guards it.
bool ring_empty(const serial_port* port)
{
    const serial_tx_ring* r = &port->state->tx_ring;
    return r->head == r->tail;
}
// The subtraction may go below zero when head has wrapped; the mask repairs it. In a 4096-byte
// ring, head 5 and tail 4090 give (5 - 4090) & 4095 = 11 characters.
unsigned ring_pending(const serial_port* port)
{
    const serial_tx_ring* r = &port->state->tx_ring;
    return (r->head - r->tail) & RING_MASK;
}

// Writes MCR again even when modem_ctrl has not changed, because up->mcr, which the default path
// ORs in, may have.
void write_modem_outputs(serial8250_port* up) { set_mctrl_op(&up->port, up->port.modem_ctrl); }

// ---- receive trigger levels ----

int trigger_to_bytes(serial8250_port* up, u8 fcr)
{
    const serial8250_type_info& row = serial8250_type_row(up->port.type);
    return row.rx_trig_bytes[(fcr & uart::FCR_TRIGGER) >> uart::FCR_TRIGGER_SHIFT];
}

// The attribute sits on the line's tty device, named after the line ("ttyS3").
serial_port* port_of_tty_device(device* dev)
{
    const char* name = dev_name(dev);
    const char* stem = serial8250_uart_driver.dev_name;
    size_t len = strlen(stem);
    unsigned line;
    if (strncmp(name, stem, len) || kstrtouint(name + len, 10, &line) || line >= S8250_MAX_LINES)
        return nullptr;
    return &serial8250_get_port(int(line))->port;
}

ssize_t rx_trig_show(device* dev, device_attribute* attr, char* buf)
{
    serial_port* port = port_of_tty_device(dev);
    if (!port)
        return -ENODEV;
    int bytes = serial8250_rx_trig_bytes_get(up_to_u8250p(port));
    // Negative values are error codes and go back to the reader as such, not as text.
    if (bytes < 0)
        return bytes;
    return snprintf(buf, PAGE_SIZE, "%d\n", bytes);
}

ssize_t rx_trig_store(device* dev, device_attribute* attr, const char* buf, size_t count)
{
    serial_port* port = port_of_tty_device(dev);
    if (!port)
        return -ENODEV;
    // An empty write holds no number and is refused before parsing.
    if (!count)
        return -EINVAL;
    unsigned bytes;
    int ret = kstrtouint(buf, 10, &bytes);
    if (ret)
        return ret;
    ret = serial8250_rx_trig_bytes_set(up_to_u8250p(port), bytes);
    // Returning the full count tells the writer that everything was consumed; a smaller value
    // would make it send the rest as a second request.
    return ret < 0 ? ret : ssize_t(count);
}

device_attribute rx_trig_attr = {{"rx_trig_bytes", 0640}, rx_trig_show, rx_trig_store};
attribute* rx_trig_attrs[] = {&rx_trig_attr.attr, nullptr};

// ---- the operations table ----

// Called with and without the port lock: interrupts off is what the LSR read needs.
unsigned serial8250_op_tx_empty(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    irq_save_guard irq;
    u8 lsr = read_lsr_keep_errors(up);
    // Both bits are required: an empty holding register alone still leaves one character in the
    // shifter, and a caller that then changed the speed or closed the line would cut it off.
    return (lsr & uart::LSR_BOTH_EMPTY) == uart::LSR_BOTH_EMPTY ? TIOCSER_TEMT : 0;
}

unsigned op_get_mctrl(serial_port* port)
{
    return port->get_mctrl ? port->get_mctrl(port) : serial8250_do_get_mctrl(port);
}

// The generic stop may return early in RS-485 mode while characters are still going out; the
// 16C950 branch runs in either case.
void serial8250_op_stop_tx(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    serial8250_stop_tx_locked(up);
    // The 16C950 can also hold its transmitter off at once.
    if (port->type == S8250_TYPE_16C950) {
        up->acr |= uart::ACR_TX_DISABLE;
        serial8250_write_indexed(up, uart::IDX_ACR, up->acr);
    }
}

// Starts sending at once, with the port lock held. A DMA hook that returns 0 has taken the work.
// Otherwise THRI is enabled and the interrupt service does the rest, except in the cases below
// where the first interrupt can't be relied on.
void start_tx_now(serial8250_port* up)
{
    if (up->dma && !up->dma->tx_dma(up))
        return;
    if (!(up->ier & uart::IER_THRI)) {
        up->ier |= uart::IER_THRI;
        serial_out(up, uart::IER, up->ier);
        if (up->errata & S8250_ERRATA_THRE_START) {
            // The THRE interrupt may not fire for a holding register that was already empty.
            if (read_lsr_keep_errors(up) & uart::LSR_THRE)
                serial8250_tx_chars(up);
        }
    }
    // Takes back the hold that serial8250_op_stop_tx put on the transmitter. The acr shadow tells
    // whether it is set, so the indexed write is skipped in the usual case.
    if (up->port.type == S8250_TYPE_16C950 && (up->acr & uart::ACR_TX_DISABLE)) {
        up->acr &= ~uart::ACR_TX_DISABLE;
        serial8250_write_indexed(up, uart::IDX_ACR, up->acr);
    }
    // On a shared line the THRE interrupt this write would wait for may have been lost: an
    // empty holding register is filled now (the slow poll of the line covers the rest).
    if (serial8250_on_shared_line(up) && (read_lsr_keep_errors(up) & uart::LSR_THRE))
        serial8250_tx_chars(up);
}

void serial8250_op_start_tx(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    serial8250_rpm_get_tx(up);
    if (up->em485) {
        serial8250_em485* em = up->em485;
        // The delay before sending is already running and its callback will enable the
        // transmitter; starting again would only stretch the delay.
        if (em->active_timer == &em->start_tx_timer)
            return;
        // On a half-duplex line the receiver would hear the port's own characters, so it is
        // switched off for as long as the port sends.
        if (!(port->rs485.flags & RS485_RX_DURING_TX))
            stop_rx_locked(up);
        em->active_timer = nullptr;
        u8 mcr = serial_in(up, uart::MCR);
        bool rts_on_send = port->rs485.flags & RS485_RTS_ON_SEND;
        // The delay is needed only when the line driver is being turned on now. If RTS already has
        // its sending level, a transmission is still in progress and the new characters follow
        // directly.
        if (bool(mcr & uart::MCR_RTS) != rts_on_send) {
            mcr = rts_on_send ? (mcr | uart::MCR_RTS) : (mcr & ~uart::MCR_RTS);
            serial_out(up, uart::MCR, mcr);
            if (port->rs485.delay_before_send) {
                em->active_timer = &em->start_tx_timer;
                // The delay is given in milliseconds and the timer counts nanoseconds: a delay of
                // 5 becomes 5,000,000. active_timer is set before the timer starts, so the
                // callback finds itself marked as wanted.
                hrtimer_start(&em->start_tx_timer, ktime_t(port->rs485.delay_before_send) * 1000000,
                              HRTIMER_RELATIVE);
                return;
            }
        }
    }
    start_tx_now(up);
}

void op_throttle(serial_port* port)
{
    if (port->throttle)
        port->throttle(port);
}

void op_unthrottle(serial_port* port)
{
    if (port->unthrottle)
        port->unthrottle(port);
}

void serial8250_op_stop_rx(serial_port* port) { stop_rx_locked(up_to_u8250p(port)); }

void serial8250_op_break_ctl(serial_port* port, int state)
{
    serial8250_port* up = up_to_u8250p(port);
    serial8250_lock_guard g(&port->lock);
    // A state of -1 starts the break and any other value ends it. The change goes through the lcr
    // shadow so that the break bit survives or disappears along with later LCR writes that use the
    // shadow.
    if (state == -1)
        up->lcr |= uart::LCR_BREAK;
    else
        up->lcr &= ~uart::LCR_BREAK;
    serial_out(up, uart::LCR, up->lcr);
}

int op_startup(serial_port* port) { return port->startup ? port->startup(port) : serial8250_do_startup(port); }

void op_shutdown(serial_port* port)
{
    if (port->shutdown)
        port->shutdown(port);
    else
        serial8250_do_shutdown(port);
}

void op_set_termios(serial_port* port, ktermios* termios, const ktermios* old)
{
    if (port->set_termios)
        port->set_termios(port, termios, old);
    else
        serial8250_do_set_termios(port, termios, old);
}

void op_set_ldisc(serial_port* port, ktermios* termios)
{
    if (port->set_ldisc)
        port->set_ldisc(port, termios);
    else
        serial8250_do_set_ldisc(port, termios);
}

void op_pm(serial_port* port, unsigned state, unsigned old)
{
    if (port->pm)
        port->pm(port, state, old);
    else
        serial8250_do_pm(port, state, old);
}

}  // namespace

// The magic multiplier's two extra speeds, the Nuvoton formula, else the core's divisor.
u32 serial8250_calc_divisor(serial8250_port* up, unsigned baud)
{
    serial_port* port = &up->port;
    // The hook's result is final: none of the special cases or the erratum adjustment below is
    // applied to it. The fractional part is fetched but not used.
    if (port->get_divisor)
    {
        unsigned frac = 0;
        return port->get_divisor(port, baud, &frac);
    }
    u32 quot;
    // Example with a 1,843,200 Hz clock: 460,800 baud is a quarter of it and gives 0x8001, 230,400
    // is an eighth and gives 0x8002. Both are above the clock/16 = 115,200 that an ordinary
    // divisor of 1 reaches.
    if ((port->flags & SPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 4)
        quot = 0x8001;
    else if ((port->flags & SPF_MAGIC_MULTIPLIER) && baud == port->uartclk / 8)
        quot = 0x8002;
    else if (port->type == S8250_TYPE_NPCM)
        quot = (port->uartclk + (16 * baud + 2) / 2) / (16 * baud + 2) - 2;
    else
        quot = uart_get_divisor(port, baud);
    // Some chips can't work with a low divisor byte of 0. Adding one is a small speed error:
    // 0x0100 becomes 0x0101, about 0.4 percent slower.
    if ((up->errata & S8250_ERRATA_DIVISOR_LOW) && (quot & 0xFF) == 0)
        quot++;
    return quot;
}

// Leaves LCR with the divisor bank still selected when no hook is set. The caller must write
// up->lcr afterwards, or the data register and IER stay hidden behind DLL and DLM.
void serial8250_write_divisor(serial8250_port* up, unsigned baud, u32 quot)
{
    serial_port* port = &up->port;
    if (port->set_divisor) {
        port->set_divisor(port, baud, quot, 0);
        return;
    }
    serial_out(up, uart::LCR, (up->capabilities & S8250_CAP_NATSEMI) ? uart::LCR_NATSEMI_BANK
                                                                     : up->lcr | uart::LCR_DLAB);
    serial8250_dl_write(up, quot);
}

const attribute_group serial8250_rx_trig_group = {nullptr, nullptr, nullptr, rx_trig_attrs, nullptr};

// The port type's own behaviour comes in through the op_ wrappers, so this one constant table
// serves every port. There is no send_xchar entry; a flow control character waits in pending_xchar
// and serial8250_tx_chars sends it.
const serial_port_ops serial8250_port_ops = {
    .tx_empty = serial8250_op_tx_empty,
    .set_mctrl = set_mctrl_op,
    .get_mctrl = op_get_mctrl,
    .stop_tx = serial8250_op_stop_tx,
    .start_tx = serial8250_op_start_tx,
    .throttle = op_throttle,
    .unthrottle = op_unthrottle,
    .send_xchar = nullptr,
    .stop_rx = serial8250_op_stop_rx,
    .enable_ms = serial8250_op_enable_ms,
    .break_ctl = serial8250_op_break_ctl,
    .startup = op_startup,
    .shutdown = op_shutdown,
    .flush_buffer = nullptr,
    .set_termios = op_set_termios,
    .set_ldisc = op_set_ldisc,
    .pm = op_pm,
    .type = serial8250_op_type,
    .release_port = serial8250_op_release_port,
    .request_port = serial8250_op_request_port,
    .config_port = serial8250_op_config_port,
    .verify_port = serial8250_op_verify_port,
    .ioctl = nullptr,
};

// Must run before the first register access, since serial_in and serial_out depend on these hooks.
// It overwrites whatever was set before, including handle_irq, so special accessors or interrupt
// handlers have to be installed after it.
void serial8250_select_accessors(serial8250_port* up)
{
    serial_port* p = &up->port;
    switch (p->io_type) {
    case 1:
        p->reg_read = hub_read;
        p->reg_write = hub_write;
        break;
    case 2:
        p->reg_read = mem8_read;
        p->reg_write = mem8_write;
        break;
    case 3:
        p->reg_read = mem32_read;
        p->reg_write = mem32_write;
        break;
    case 6:
        p->reg_read = mem32be_read;
        p->reg_write = mem32be_write;
        break;
    case 7:
        p->reg_read = mem16_read;
        p->reg_write = mem16_write;
        break;
    default:
        p->reg_read = io_read;
        p->reg_write = io_write;
        break;
    }
    up->divisor_read = default_divisor_read;
    up->divisor_write = default_divisor_write;
    p->handle_irq = serial8250_iir_dispatch;
    // Records which access method the hooks now belong to; serial8250_do_startup compares it with
    // io_type and selects again if the port was changed in between.
    up->active_io_type = p->io_type;
}

// Fills only fields that are still zero, so values given by the board or found by probing win over
// the table. It follows that after a change of type the old values stay unless someone clears them
// first.
void serial8250_apply_type_defaults(serial8250_port* up)
{
    const serial8250_type_info& row = serial8250_type_row(up->port.type);
    if (!up->port.xmit_fifo_size)
        up->port.xmit_fifo_size = row.fifo_size;
    if (!up->tx_load_size)
        up->tx_load_size = row.tx_load_size;
    if (!up->capabilities)
        up->capabilities = row.flags;
}

void serial8250_init_port(serial8250_port* up)
{
    up->port.ops = &serial8250_port_ops;
    // Matches no real access method, so start-up selects the accessors itself if
    // serial8250_set_defaults has not run by then.
    up->active_io_type = S8250_IO_UNSET;
}

void serial8250_set_defaults(serial8250_port* up)
{
    // For a fixed type the table values are needed right away; for other ports they are filled in
    // at start-up, when the type is known.
    if (up->port.flags & SPF_FIXED_TYPE)
        serial8250_apply_type_defaults(up);
    serial8250_select_accessors(up);
    if (up->dma) {
        if (!up->dma->tx_dma)
            up->dma->tx_dma = no_dma;
        if (!up->dma->rx_dma)
            up->dma->rx_dma = no_dma;
    }
}

// The clear bits act only while the FIFOs are enabled, hence the first write. The last one
// switches the FIFOs off, so a caller that wants to go on using them has to write up->fcr again,
// as serial8250_clear_and_reinit_fifos does.
void serial8250_clear_fifos(serial8250_port* up)
{
    if (up->capabilities & S8250_CAP_FIFO) {
        serial_out(up, uart::FCR, uart::FCR_ENABLE);
        serial_out(up, uart::FCR, uart::FCR_ENABLE | uart::FCR_CLEAR_RX | uart::FCR_CLEAR_TX);
        serial_out(up, uart::FCR, 0);
    }
}

void serial8250_clear_and_reinit_fifos(serial8250_port* up)
{
    serial8250_clear_fifos(up);
    serial_out(up, uart::FCR, up->fcr);
}

// Marks the transmitter busy from the request to send until do_stop_tx; ports without
// S8250_CAP_RPM skip the store.
void serial8250_rpm_get_tx(serial8250_port* up)
{
    if (up->capabilities & S8250_CAP_RPM)
        ordered_store(&up->tx_busy, 1);
}

void serial8250_rpm_put_tx(serial8250_port* up)
{
    if (up->capabilities & S8250_CAP_RPM)
        ordered_store(&up->tx_busy, 0);
}

void serial8250_rpm_get(serial8250_port*) {}
void serial8250_rpm_put(serial8250_port*) {}

// May be called again for a port already set up and then changes nothing. The allocation is
// atomic, so it can be made under the port lock.
int serial8250_em485_init(serial8250_port* up)
{
    if (up->em485)
        return 0;
    auto* em = static_cast<serial8250_em485*>(kzalloc(sizeof(serial8250_em485), GFP_ATOMIC));
    if (!em)
        return -ENOMEM;
    hrtimer_init(&em->stop_tx_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    hrtimer_init(&em->start_tx_timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
    // Callbacks and the back pointer are in place before up->em485 is published, because from then
    // on the start and stop paths may start the timers. The zeroed memory gives active_timer its
    // initial null.
    em->stop_tx_timer.callback = em485_stop_timer_fn;
    em->start_tx_timer.callback = em485_start_timer_fn;
    em->port = up;
    up->em485 = em;
    // The line driver must be off from the start, or this port would block the other stations on
    // the bus before it ever sends.
    em485_rts_after_send(up);
    return 0;
}

void serial8250_em485_destroy(serial8250_port* up)
{
    if (!up->em485)
        return;
    // The timers are part of the allocation, so both must be cancelled before it is freed. Their
    // callbacks take the port lock, so this must not be called with that lock held.
    hrtimer_cancel(&up->em485->start_tx_timer);
    hrtimer_cancel(&up->em485->stop_tx_timer);
    kfree(up->em485);
    up->em485 = nullptr;
}

void serial8250_em485_stop_tx(serial8250_port* up)
{
    serial8250_em485* em = up->em485;
    serial_port* port = &up->port;
    if (port->rs485.delay_after_send && em->active_timer != &em->stop_tx_timer) {
        em->active_timer = &em->stop_tx_timer;
        hrtimer_start(&em->stop_tx_timer, ktime_t(port->rs485.delay_after_send) * 1000000,
                      HRTIMER_RELATIVE);
        return;
    }
    em485_rts_after_send(up);
    if (!(port->rs485.flags & RS485_RX_DURING_TX)) {
        // Whatever was received while the port was sending is its own echo or noise from the
        // turn-around. It is thrown away before the receive interrupts come back on, and up->fcr
        // is written again because the clearing leaves the FIFOs off.
        serial8250_clear_and_reinit_fifos(up);
        up->ier |= uart::IER_RX;
        serial_out(up, uart::IER, up->ier);
    }
}

void serial8250_em485_start_tx(serial8250_port* up) { serial8250_op_start_tx(&up->port); }

void serial8250_stop_tx_locked(serial8250_port* up)
{
    if (up->em485) {
        // Turn the line around only once the last stop bit has left the shifter.
        u8 lsr = read_lsr_keep_errors(up);
        // THRI stays enabled on this early return, so sending isn't marked as stopped and a later
        // call can finish the turn-around.
        if ((lsr & uart::LSR_BOTH_EMPTY) != uart::LSR_BOTH_EMPTY)
            return;
        up->em485->active_timer = nullptr;
        serial8250_em485_stop_tx(up);
    }
    do_stop_tx(up);
}

// Called with the port lock held, since it changes the ier shadow. Modem lines wired to GPIOs have
// their own interrupts and are enabled alongside the chip's.
void serial8250_op_enable_ms(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    if (up->errata & S8250_ERRATA_NO_MSI)
        return;
    mctrl_gpio_enable_ms(up->modem_gpios);
    up->ier |= uart::IER_MSI;
    serial_out(up, uart::IER, up->ier);
}

void serial8250_op_disable_ms(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    if (up->errata & S8250_ERRATA_NO_MSI)
        return;
    mctrl_gpio_disable_ms(up->modem_gpios);
    up->ier &= ~uart::IER_MSI;
    serial_out(up, uart::IER, up->ier);
}

void serial8250_do_set_ldisc(serial_port* port, ktermios* termios)
{
    // Pulse-per-second timing is taken from carrier changes, so modem interrupts are needed
    // whatever the termios flags say.
    if (termios->c_line == PPS_LDISC) {
        port->flags |= SPF_HARDPPS_CD;
        serial8250_lock_guard g(&port->lock);
        serial8250_op_enable_ms(port);
        return;
    }
    port->flags &= ~SPF_HARDPPS_CD;
    // Modem interrupts also serve CTS flow control and carrier detection. They are switched off
    // only if neither is in use: CRTSCTS clear and CLOCAL set. This branch never switches them on;
    // set_termios does that.
    bool wanted = (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL);
    if (!wanted) {
        serial8250_lock_guard g(&port->lock);
        serial8250_op_disable_ms(port);
    }
}

void serial8250_do_pm(serial_port* port, unsigned state, unsigned old)
{
    // State 0 is fully on; every other power state puts the chip to sleep.
    serial8250_sleep_mode(up_to_u8250p(port), state != 0);
}

// The serial core asks with the port lock held.
unsigned serial8250_do_get_mctrl(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    // Not a plain read: it also handles and counts any line changes found in MSR, which is why the
    // port lock must be held.
    unsigned status = serial8250_modem_status(up);
    unsigned mctrl = msr_to_tiocm(status);
    if (up->modem_gpios)
        return mctrl_gpio_get(up->modem_gpios, &mctrl);
    return mctrl;
}

void serial8250_do_set_mctrl(serial_port* port, unsigned modem_ctrl)
{
    serial8250_port* up = up_to_u8250p(port);
    // Three sources make up MCR: the requested lines that mcr_keep lets through, the bits forced
    // by mcr_always, and up->mcr, which holds automatic flow control. A zero mcr_keep would let no
    // requested line through. With RTS and DTR requested and a mask without DTR, only RTS is set.
    u8 mcr = (tiocm_to_mcr(modem_ctrl) & up->mcr_keep) | up->mcr_always | up->mcr;
    serial_out(up, uart::MCR, mcr);
    if (up->modem_gpios)
        mctrl_gpio_set(up->modem_gpios, mcr_to_tiocm(mcr));
}

// Brings the chip from an unknown state to ready. The order is type reset, FIFO and status
// clean-up, presence check, interrupt tests, interrupt attachment, modem outputs. An error return
// before irq_attach leaves no interrupt to detach.
int serial8250_do_startup(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);

    serial8250_apply_type_defaults(up);
    // Drops automatic flow control left from the last use; set_termios puts it back if it is asked
    // for.
    up->mcr = 0;
    if (up->active_io_type != port->io_type)
        serial8250_select_accessors(up);

    switch (port->type) {
    case S8250_TYPE_16C950:
        // Reset the 16C950's enhanced mode and its indexed CSR.
        up->acr = 0;
        serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
        serial_out(up, uart::EFR, uart::EFR_ENHANCED);
        serial_out(up, uart::IER, 0);
        serial_out(up, uart::LCR, 0);
        serial8250_write_indexed(up, uart::IDX_CSR, 0);
        serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
        serial_out(up, uart::EFR, uart::EFR_ENHANCED);
        serial_out(up, uart::LCR, 0);
        break;
    case S8250_TYPE_DA830:
        serial_out(up, uart::IER, 0);
        serial_out(up, uart::DA830_PWREMU, 0);
        // Ten waits of 1000 microseconds hold the chip in reset for about 10 ms before it is
        // enabled again.
        for (int i = 0; i < 10; i++)
            udelay(1000);
        serial_out(up, uart::DA830_PWREMU, uart::DA830_PWREMU_ENABLE);
        break;
    case S8250_TYPE_NPCM:
        serial_out(up, uart::NPCM_TOR, 0xA0);
        break;
    case S8250_TYPE_XR17V35X:
        serial_out(up, uart::XR_EFR, uart::EFR_ENHANCED);
        serial_out(up, uart::IER, 0);
        break;
    default:
        break;
    }

    serial8250_clear_fifos(up);
    // Each of these reads clears one cause of interrupt: line status, received data, transmitter
    // and modem status. Leftovers from firmware or an earlier user would otherwise fire as soon as
    // interrupts are enabled.
    serial_in(up, uart::LSR);
    serial_in(up, uart::RBR);
    serial_in(up, uart::IIR);
    serial_in(up, uart::MSR);

    // An LSR of all ones means nothing answers at the address.
    if (!(port->flags & SPF_NO_LSR_CHECK) && serial_in(up, uart::LSR) == 0xFF) {
        pr_info("%s: LSR safety check engaged!\n", port->name);
        return -ENODEV;
    }

    if (port->type == S8250_TYPE_XR16850) {
        serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
        // TRG is written twice with the same value because bit 7 of FCTR differs: clear for the
        // first write, set for the second. FCTR and TRG are reached in the EFR bank, and the final
        // LCR write leaves it.
        serial_out(up, uart::FCTR, (serial_in(up, uart::FCTR) & 0x7F) | 0x30);
        serial_out(up, uart::TRG, 0x60);
        serial_out(up, uart::FCTR, (serial_in(up, uart::FCTR) & 0x7F) | 0xB0);
        serial_out(up, uart::TRG, 0x60);
        serial_out(up, uart::LCR, 0);
    }

    if (port->type >= S8250_TYPE_ALTR_FIFO32 && port->type <= S8250_TYPE_ALTR_FIFO128 &&
        port->xmit_fifo_size > 1) {
        if (up->tx_load_size < 2 || up->tx_load_size > port->xmit_fifo_size) {
            pr_err("%s TX FIFO Threshold errors, skipping\n", port->name);
        } else {
            serial_out(up, uart::ALTR_AFR, 1);
            // The chip interrupts when the FIFO has drained to this level, which leaves room for
            // exactly one load. With a 64-byte FIFO and a load of 48 the level is 16.
            serial_out(up, uart::ALTR_TX_LOW, port->xmit_fifo_size - up->tx_load_size);
            // Must come after serial8250_select_accessors, which would set the handler back to the
            // generic one.
            port->handle_irq = serial8250_altera_tx_irq;
        }
    }

    if (port->irq) {
        if (port->flags & SPF_SHARE_IRQ)
            port->irq_flags |= S8250_IRQ_SHARED;
        if (!(port->flags & SPF_NO_THRE_TEST)) {
            // Does the chip raise THRE again for an empty holding register when the interrupt
            // is re-enabled? If not, a back-up timer must keep transmission going.
            bool shared = port->irq_flags & S8250_IRQ_SHARED;
            // The test below raises interrupts on purpose. On a shared line another device's
            // handler may already be installed, so the line is masked while this chip makes noise
            // on it.
            if (shared)
                disable_irq_nosync(port->irq);
            u8 first, second;
            {
                serial8250_lock_guard g(&port->lock);
                // The test means something only with an empty holding register; a character still
                // waiting there would look like a missing interrupt.
                serial8250_wait_tx_idle(up, uart::LSR_THRE);
                serial_out(up, uart::IER, uart::IER_THRI);
                // Writes to memory-mapped devices can be posted; reading a register back makes
                // sure IER has reached the chip before the microsecond starts to count.
                if (has_memory_io(port))
                    serial_in(up, uart::LCR);
                udelay(1);
                first = serial_in(up, uart::IIR);
                serial_out(up, uart::IER, 0);
                serial_out(up, uart::IER, uart::IER_THRI);
                udelay(1);
                second = serial_in(up, uart::IIR);
                serial_out(up, uart::IER, 0);
            }
            if (shared)
                enable_irq(port->irq);
            // A good chip reports the interrupt both times. First IIR 0x02 (THRE pending) and
            // second 0x01 (nothing pending) means re-enabling did not raise it again, and the
            // erratum is noted. SPF_BUG_THRE forces the same result, but only when the test isn't
            // skipped.
            if ((!(first & uart::IIR_NO_INT) && (second & uart::IIR_NO_INT)) ||
                (port->flags & SPF_BUG_THRE))
                up->errata |= S8250_ERRATA_NO_THRE_IRQ;
        }
    }

    // Comes after the THRE test, so the errata bits are known when the interrupt is attached. On
    // failure the error is passed up and the steps below are not run.
    int ret = up->ops->irq_attach(up);
    if (ret)
        return ret;

    // Besides setting 8 data bits this clears DLAB, so the IER and data accesses below reach the
    // right registers.
    serial_out(up, uart::LCR, uart::LCR_WLEN8);
    {
        serial8250_lock_guard g(&port->lock);
        if (port->flags & SPF_FOURPORT) {
            if (!port->irq)
                port->modem_ctrl |= TIOCM_OUT1;
        } else if (port->irq) {
            // On PC-style hardware OUT2 gates the chip's interrupt output, so without it no
            // interrupt would reach the processor. Four-port boards use OUT1 instead, and only in
            // the case without an interrupt.
            port->modem_ctrl |= TIOCM_OUT2;
        }
        write_modem_outputs(up);
        if (!(port->quirks & S8250_QUIRK_SKIP_TXEN_TEST)) {
            // Some chips report THRE only after the transmitter has been enabled once.
            serial_out(up, uart::IER, uart::IER_THRI);
            u8 lsr = serial_in(up, uart::LSR);
            u8 iir = serial_in(up, uart::IIR);
            serial_out(up, uart::IER, 0);
            // An idle transmitter (LSR 0x60) together with no pending interrupt (IIR 0x01) shows
            // that enabling THRI raises nothing. start_tx_now then sends the first load itself.
            // When the test is skipped, the bit keeps its earlier value.
            if ((lsr & uart::LSR_TEMT) && (iir & uart::IIR_NO_INT))
                up->errata |= S8250_ERRATA_THRE_START;
            else
                up->errata &= ~S8250_ERRATA_THRE_START;
        }
    }

    serial_in(up, uart::LSR);
    serial_in(up, uart::RBR);
    serial_in(up, uart::IIR);
    serial_in(up, uart::MSR);
    // The tests above may have collected errors and line changes in these fields; kept, they would
    // be charged to the first real character.
    up->lsr_pending = 0;
    up->msr_pending = 0;

    if (up->dma) {
        pr_warn("%s - failed to request DMA\n", port->name);
        up->dma = nullptr;
    }

    // Receive and line status; set_termios writes IER.
    up->ier = uart::IER_RX;
    if (port->flags & SPF_FOURPORT) {
        // The interrupt control register is the last address of the board's 32-byte block,
        // whichever port is used: base 0x2A8 gives 0x2A0 | 0x1F = 0x2BF.
        unsigned long intctl = (port->io_port_base & 0xFE0) | 0x1F;
        iowrite8(0x80, ioport_map(intctl, 1));
        ioread8(ioport_map(intctl, 1));
    }
    return 0;
}

void serial8250_do_shutdown(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    {
        serial8250_lock_guard g(&port->lock);
        // Interrupts go off in the shadow as well as in the chip, so that no later write of
        // up->ier turns them on again.
        up->ier = 0;
        serial_out(up, uart::IER, 0);
    }
    // Waits for a handler still running on another processor. It must be outside the lock: the
    // handler takes the port lock, and waiting for it while holding that lock would never end.
    if (port->irq)
        synchronize_irq(port->irq);
    {
        serial8250_lock_guard g(&port->lock);
        if (port->flags & SPF_FOURPORT) {
            unsigned long intctl = (port->io_port_base & 0xFE0) | 0x1F;
            ioread8(ioport_map(intctl, 1));
            port->modem_ctrl |= TIOCM_OUT1;
        } else {
            port->modem_ctrl &= ~TIOCM_OUT2;
        }
        write_modem_outputs(up);
    }
    // A break left on would hold the line low after closing. The chip's register and the shadow
    // are cleared separately because the register may differ from the shadow.
    serial_out(up, uart::LCR, serial_in(up, uart::LCR) & ~uart::LCR_BREAK);
    up->lcr &= ~uart::LCR_BREAK;
    serial8250_clear_fifos(up);
    // Takes out a last character so that no data-ready condition is left, then the interrupt is
    // detached as the final step.
    serial_in(up, uart::RBR);
    up->ops->irq_detach(up);
}

void serial8250_do_set_termios(serial_port* port, ktermios* termios, const ktermios* old)
{
    serial8250_port* up = up_to_u8250p(port);

    if (up->capabilities & S8250_CAP_MINI) {
        // This reduced chip has only 7 and 8 data bits, no parity and one stop bit. The termios
        // itself is corrected, so the caller can see what was really set.
        termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CMSPAR);
        if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
            termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
    }

    u8 lcr = (termios->c_cflag & CSIZE) >> 8;  // CS5..CS8 are 0..3 in the size field
    if (termios->c_cflag & CSTOPB)
        lcr |= uart::LCR_STOP2;
    if (termios->c_cflag & PARENB) {
        lcr |= uart::LCR_PARITY;
        if (up->errata & S8250_ERRATA_PARITY_FIFO)
            up->fifo_errata_on = true;
    }
    // Set even when parity is off, where the bit has no effect because LCR_PARITY is clear.
    if (!(termios->c_cflag & PARODD))
        lcr |= uart::LCR_EVEN;
    if (termios->c_cflag & CMSPAR)
        lcr |= uart::LCR_STICK;

    u32 clk = port->uartclk;
    // The limits follow from a 16-bit divisor and 16 clocks per bit. With 1,843,200 Hz the lowest
    // rate is 1 and the highest 116,352, the one percent extra letting through clocks slightly
    // below nominal. The magic multiplier raises the top to 465,408.
    unsigned min = clk / 16 / 0xFFFF, max = (clk + clk / 100) / 16;
    if (port->flags & SPF_MAGIC_MULTIPLIER) {
        min = clk / 32 / 0xFFFF;
        max = (clk + clk / 100) / 4;
    }
    unsigned baud = uart_get_baud_rate(port, termios, old, min, max);
    u32 quot = serial8250_calc_divisor(up, baud ? baud : 9600);

    // All fallible or pure calculation is done before this point; from here the shadows and
    // registers change together under one lock hold, so the interrupt service never sees half a
    // setting.
    serial8250_lock_guard g(&port->lock);
    up->lcr = lcr;
    if ((up->capabilities & S8250_CAP_FIFO) && port->xmit_fifo_size > 1) {
        // Slow lines and parity-sensitive FIFOs get an interrupt per character.
        if ((baud < 2400 && !up->dma) || up->fifo_errata_on)
            up->fcr &= ~uart::FCR_TRIGGER;
    }
    // Only the shadow changes here. The write_modem_outputs call at the end carries it to the
    // chip, and every later set_mctrl keeps it.
    if (up->capabilities & S8250_CAP_AFE) {
        if (termios->c_cflag & CRTSCTS)
            up->mcr |= uart::MCR_AFE;
        else
            up->mcr &= ~uart::MCR_AFE;
    }

    uart_update_timeout(port, termios->c_cflag, baud);
    // The report mask picks the status bits that may mark a character, the ignore mask those that
    // cause it to be dropped. An error in neither is still counted, but its character is delivered
    // as normal.
    port->lsr_report_mask = uart::LSR_OE | uart::LSR_THRE | uart::LSR_DR;
    if (termios->c_iflag & INPCK)
        port->lsr_report_mask |= uart::LSR_FE | uart::LSR_PE;
    if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
        port->lsr_report_mask |= uart::LSR_BI;
    port->lsr_ignore_mask = 0;
    if (termios->c_iflag & IGNPAR)
        port->lsr_ignore_mask |= uart::LSR_PE | uart::LSR_FE;
    if (termios->c_iflag & IGNBRK) {
        port->lsr_ignore_mask |= uart::LSR_BI;
        // Ignoring both breaks and parity errors: overruns are of no interest either.
        if (termios->c_iflag & IGNPAR)
            port->lsr_ignore_mask |= uart::LSR_OE;
    }
    // With the receiver off, each character is to be dropped. Every received character has LSR_DR
    // set, so having that bit in the ignore mask matches them all.
    if (!(termios->c_cflag & CREAD))
        port->lsr_ignore_mask |= uart::LSR_DR;

    up->ier &= ~uart::IER_MSI;
    if (!(up->errata & S8250_ERRATA_NO_MSI) &&
        ((port->flags & SPF_HARDPPS_CD) || (termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL)))
        up->ier |= uart::IER_MSI;
    if (up->capabilities & S8250_CAP_UUE)
        up->ier |= uart::IER_UUE;
    if (up->capabilities & S8250_CAP_RTOIE)
        up->ier |= uart::IER_RTOIE;
    // Must come before serial8250_write_divisor: with DLAB set this address is the high divisor
    // byte, not IER.
    serial_out(up, uart::IER, up->ier);

    if (up->capabilities & S8250_CAP_EFR) {
        u8 efr = (termios->c_cflag & CRTSCTS) ? uart::EFR_CTS : 0;
        if (port->flags & SPF_EXAR_EFR) {
            // LCR is left in the EFR bank; the divisor and LCR writes that follow move it out
            // again.
            serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
            serial_out(up, uart::XR_EFR, efr);
        } else {
            serial_out(up, uart::LCR, uart::LCR_EFR_BANK);
            serial_out(up, uart::EFR, efr);
        }
    }

    serial8250_write_divisor(up, baud, quot);
    // The 16750's 64-byte mode bit is writable only while DLAB is set.
    if (port->type == S8250_TYPE_TI16750)
        serial_out(up, uart::FCR, up->fcr);
    // Ends divisor access and makes the new character format effective; until now LCR held the
    // bank selection.
    serial_out(up, uart::LCR, up->lcr);
    if (port->type != S8250_TYPE_TI16750) {
        // The FIFOs are switched on alone first, so that the trigger bits of the second write
        // reach a chip whose FIFOs are already enabled.
        if (up->fcr & uart::FCR_ENABLE)
            serial_out(up, uart::FCR, uart::FCR_ENABLE);
        serial_out(up, uart::FCR, up->fcr);
    }
    write_modem_outputs(up);
    g.unlock();
    // Reports the speed really set back to the caller. A requested rate of 0 means hang up and
    // must stay 0, so it is not overwritten.
    if (tty_termios_baud_rate(termios))
        tty_termios_encode_baud_rate(termios, baud, baud);
}

int serial8250_iir_dispatch(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    // IIR is read once here and passed on, because reading it can clear a pending THRE interrupt;
    // a second read might no longer show it.
    return serial8250_handle_irq(port, serial_in(up, uart::IIR));
}

int serial8250_handle_irq(serial_port* port, unsigned iir)
{
    serial8250_port* up = up_to_u8250p(port);
    // Returning 0 tells the caller that the interrupt was not from this port, which on a shared
    // line lets it try the next one.
    if (iir & uart::IIR_NO_INT)
        return 0;

    serial8250_lock_guard g(&port->lock);
    u8 lsr = serial_in(up, uart::LSR);
    // With the sender held off by hardware flow control and reception stopped, leave the
    // characters in the FIFO.
    bool skip_rx = !(lsr & (uart::LSR_FIFOE | uart::LSR_ERRORS)) && (port->status & (SPS_AUTO_RTS | SPS_AUTO_CTS)) &&
                   !(port->lsr_report_mask & uart::LSR_DR);
    if (!skip_rx && (lsr & (uart::LSR_DR | uart::LSR_BI))) {
        u8 id = iir & uart::IIR_ID;
        // With DMA, line errors and receive time-outs are still read by hand, as is anything the
        // DMA hook declines with a non-zero result. The returned LSR replaces the old one, so the
        // transmit test below sees a newer state.
        if (!up->dma || id == uart::IIR_RLSI || id == uart::IIR_RX_TIMEOUT || up->dma->rx_dma(up))
            lsr = serial8250_rx_chars(up, lsr);
    }
    serial8250_modem_status(up);
    // LSR_THRE is set whenever the transmitter is idle, so it alone is no reason to send; THRI in
    // the shadow shows that there is something to send.
    if ((!up->dma || up->dma->tx_err) && (lsr & uart::LSR_THRE) && (up->ier & uart::IER_THRI))
        serial8250_tx_chars(up);
    return 1;
}

int serial8250_altera_tx_irq(serial_port* port)
{
    serial8250_port* up = up_to_u8250p(port);
    u8 iir = serial_in(up, uart::IIR);
    // The threshold interrupt comes while the FIFO still holds characters, so LSR_THRE may be
    // clear and the generic handler would not refill it. This case is therefore served first.
    if ((iir & uart::IIR_ID) == uart::IIR_THRI) {
        serial8250_lock_guard g(&port->lock);
        serial8250_tx_chars(up);
    }
    // The lock has been released by now, as serial8250_handle_irq takes it itself. IIR is read
    // afresh to find whatever other cause is pending.
    return serial8250_handle_irq(port, serial_in(up, uart::IIR));
}

void serial8250_read_char(serial8250_port* up, u8 lsr)
{
    serial_port* port = &up->port;
    u8 ch = 0;
    u8 flag = SERIAL_FLAG_NORMAL;
    // A break can be reported without data; the character then stays 0 and the data register is
    // left alone.
    if (lsr & uart::LSR_DR)
        ch = serial_in(up, uart::RBR);
    port->counters.rx++;
    // Adds errors that other LSR reads had to save, and clears them so that they mark one
    // character only.
    lsr |= up->lsr_pending;
    up->lsr_pending = 0;

    if (lsr & uart::LSR_ERRORS) {
        if (lsr & uart::LSR_BI) {
            // A break also shows as a framing (and often a parity) error: it is only a break.
            lsr &= ~(uart::LSR_FE | uart::LSR_PE);
            // A non-zero result means the break has been used up and must not reach the reader.
            if (uart_handle_break(port))
                return;
        } else if (lsr & uart::LSR_PE) {
            port->counters.parity++;
        } else if (lsr & uart::LSR_FE) {
            port->counters.frame++;
        }
        if (lsr & uart::LSR_OE)
            port->counters.overrun++;
        // Counting comes before masking, so the statistics show errors the reader didn't ask for.
        // Example: LSR 0x1D (data, parity, framing, break) has become 0x11 above, and if breaks
        // are reported the flag is SERIAL_FLAG_BREAK.
        lsr &= port->lsr_report_mask;
        if (lsr & uart::LSR_BI)
            flag = SERIAL_FLAG_BREAK;
        else if (lsr & uart::LSR_PE)
            flag = SERIAL_FLAG_PARITY;
        else if (lsr & uart::LSR_FE)
            flag = SERIAL_FLAG_FRAME;
    }
    uart_insert_char(port, lsr, uart::LSR_OE, ch, flag);
}

// The caller has already seen data or a break in lsr, so the first character is taken without a
// test. Must be called with the port lock held.
u8 serial8250_rx_chars(serial8250_port* up, u8 lsr)
{
    unsigned budget = RX_BUDGET;
    do {
        serial8250_read_char(up, lsr);
        // On this exit the returned LSR is the one that belonged to the last character read, and
        // anything left in the FIFO waits for the next interrupt.
        if (--budget == 0)
            break;
        lsr = serial_in(up, uart::LSR);
    } while (lsr & (uart::LSR_DR | uart::LSR_BI));
    // Pushed once for the whole batch, which spares the reader a wake-up per character.
    tty_flip_buffer_push(&up->port.state->port);
    return lsr;
}

void serial8250_tx_chars(serial8250_port* up)
{
    serial_port* port = &up->port;
    // A flow control character overtakes the ring and goes out even when sending is stopped;
    // otherwise two sides that had stopped each other could wait for ever. The ring continues with
    // the next interrupt.
    if (port->pending_xchar) {
        serial_out(up, uart::THR, port->pending_xchar);
        port->counters.tx++;
        port->pending_xchar = 0;
        return;
    }
    // Without the stop, an empty holding register would go on raising THRE interrupts with nothing
    // to send.
    if (uart_tx_stopped(port) || ring_empty(port)) {
        serial8250_stop_tx_locked(up);
        return;
    }

    serial_tx_ring* ring = &port->state->tx_ring;
    const u8* buf = reinterpret_cast<const u8*>(ring->buf);
    unsigned tail = ring->tail;
    const unsigned head = ring->head;
    const u32 caps = up->capabilities;
    // Must be at least 1: the loop sends before it counts down, and 0 would wrap to a huge number.
    // With 20 characters waiting and a load of 16, 16 go out and 4 wait for the next interrupt.
    unsigned count = up->tx_load_size;
    unsigned sent = 0;
    // Fill the FIFO in one go: the shadow of the ring's indices stays in registers and the
    // count is stored once.
    do {
        serial_out(up, uart::THR, buf[tail]);
        tail = (tail + 1) & RING_MASK;
        sent++;
        if (tail == head)
            break;
        // Chips with these flags can't be trusted to take a full load unseen, so LSR is checked
        // after every byte and the rest is left for the next interrupt.
        if ((caps & S8250_CAP_MINI_FULL_CHECK) &&
            (serial_in(up, uart::LSR) & uart::LSR_BOTH_EMPTY) != uart::LSR_BOTH_EMPTY)
            break;
        if ((caps & S8250_CAP_MINI) && !(serial_in(up, uart::LSR) & uart::LSR_THRE))
            break;
    } while (--count > 0);
    // Must be stored before the tests below, since ring_pending and ring_empty read the indices
    // from the ring itself.
    ring->tail = tail;
    port->counters.tx += sent;

    if (ring_pending(port) < WAKEUP_CHARS)
        uart_write_wakeup(port);
    // With S8250_CAP_RPM the stop waits for the next THRE interrupt, which finds the ring empty.
    // The busy mark is thus kept until the FIFO has drained, not just until the ring has.
    if (ring_empty(port) && !(caps & S8250_CAP_RPM))
        serial8250_stop_tx_locked(up);
}

unsigned serial8250_modem_status(serial8250_port* up)
{
    serial_port* port = &up->port;
    unsigned status = serial_in(up, uart::MSR);
    // Reading MSR clears its delta bits, so changes seen by the polled console wait were saved and
    // are added here. Only deltas are saved; the level bits always come from the fresh read.
    status |= up->msr_pending;
    up->msr_pending = 0;
    // Changes are acted on only while modem interrupts are enabled and the port has its state,
    // since the waiters live there. The status is returned either way.
    if ((status & uart::MSR_DELTAS) && (up->ier & uart::IER_MSI) && port->state) {
        if (status & uart::MSR_TERI)
            port->counters.rng++;
        if (status & uart::MSR_DDSR)
            port->counters.dsr++;
        if (status & uart::MSR_DDCD)
            uart_handle_dcd_change(port, status & uart::MSR_DCD);
        if (status & uart::MSR_DCTS)
            uart_handle_cts_change(port, status & uart::MSR_CTS);
        wake_up_interruptible(&port->state->port.delta_msr_wait);
    }
    return status;
}

// Waits until all the given bits are set, for at most 10,000 steps of 1 microsecond, about 10 ms.
// It returns nothing on a time-out, so callers go on regardless and a dead chip can't hang the
// system.
void serial8250_wait_tx_idle(serial8250_port* up, u8 bits)
{
    for (unsigned tries = 10000; tries; tries--) {
        u8 lsr = serial_in(up, uart::LSR);
        up->lsr_pending |= lsr & uart::LSR_ERRORS;
        if ((lsr & bits) == bits)
            break;
        udelay(1);
    }
    // Console flow control waits for CTS separately and longer, up to about one second, as the far
    // end may be slow. Delta bits cleared by the polling are kept for serial8250_modem_status.
    if (up->port.flags & SPF_CONS_FLOW) {
        for (unsigned tries = 1000000; tries; tries--) {
            u8 msr = serial_in(up, uart::MSR);
            up->msr_pending |= msr & uart::MSR_DELTAS;
            if (msr & uart::MSR_CTS)
                break;
            udelay(1);
        }
    }
}

// Polls and uses no interrupt, so it works when interrupts are off. After a time-out the character
// is written anyway.
void serial8250_console_putc(serial_port* port, unsigned char ch)
{
    serial8250_port* up = up_to_u8250p(port);
    serial8250_wait_tx_idle(up, uart::LSR_THRE);
    serial_out(up, uart::THR, ch);
}

int serial8250_rx_trig_bytes_get(serial8250_port* up)
{
    const serial8250_type_info& row = serial8250_type_row(up->port.type);
    // A zero first entry means that the chip type has no adjustable trigger level.
    if (!row.rx_trig_bytes[0])
        return -EOPNOTSUPP;
    if (!(up->capabilities & S8250_CAP_FIFO) || up->port.xmit_fifo_size <= 1)
        return -EINVAL;
    // Computed from the shadow, as FCR is write-only in the chip.
    return trigger_to_bytes(up, up->fcr);
}

int serial8250_rx_trig_bytes_set(serial8250_port* up, unsigned bytes)
{
    const serial8250_type_info& row = serial8250_type_row(up->port.type);
    if (!row.rx_trig_bytes[0])
        return -EOPNOTSUPP;
    if (!(up->capabilities & S8250_CAP_FIFO) || up->port.xmit_fifo_size <= 1 || up->fifo_errata_on)
        return -EINVAL;
    unsigned level = 0;
    // Picks the highest level not above the request, which relies on the table rising. With levels
    // 1, 4, 8 and 14, a request for 10 gives level 2, that is 8 bytes; a request for 0 falls back
    // to level 0.
    for (unsigned i = 1; i < 4; i++)
        if (row.rx_trig_bytes[i] <= bytes)
            level = i;
    // The mutex has to be taken first because it may sleep, which is not allowed once the port
    // lock is held.
    mutex_guard m(&up->port.state->port.mutex);
    serial8250_lock_guard g(&up->port.lock);
    up->fcr = (up->fcr & ~uart::FCR_TRIGGER) | (level << uart::FCR_TRIGGER_SHIFT);
    // Characters still in the FIFOs are lost when the level changes. The clearing leaves the FIFOs
    // off, so the new value must be written after it.
    serial8250_clear_fifos(up);
    serial_out(up, uart::FCR, up->fcr);
    return 0;
}

}  // namespace varnu
