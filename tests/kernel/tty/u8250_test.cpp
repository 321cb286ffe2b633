// The 16550 driver on the board's real UART (QEMU's 16550A behind ttyS0): the line is
// attached and interrupt-driven, and the type detection, the FIFO measurement and the
// register accessors work on the chip itself. The probing cases borrow ttyS0's registers
// with interrupts off and put every register back before they return.
#include <asm/delay.h>
#include <varnu/interrupt.h>
#include <varnu/irqdesc.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/serial_8250.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include "../../../drivers/tty/serial/8250/8250.h"

#include "../ktest.h"

namespace varnu::ktest {

namespace {

constexpr u32 SOC_UART = 0xe0004500;

// A second port record on ttyS0's registers, and what it must restore.
struct borrowed_uart {
    serial8250_port scratch{};
    serial8250_port* line;
    u8 lcr, mcr, ier;
    u32 dl;

    borrowed_uart() : line(serial8250_get_port(0))
    {
        scratch.port.io_type = line->port.io_type;
        scratch.port.reg_base = line->port.reg_base;
        scratch.port.iomem_reg_shift = line->port.iomem_reg_shift;
        scratch.port.uartclk = line->port.uartclk;
        spin_lock_init(&scratch.port.lock);
        serial8250_init_port(&scratch);
        serial8250_set_defaults(&scratch);
        lcr = serial_in(&scratch, uart::LCR);
        mcr = serial_in(&scratch, uart::MCR);
        ier = serial_in(&scratch, uart::IER);
        serial_out(&scratch, uart::LCR, lcr | uart::LCR_DLAB);
        dl = serial8250_dl_read(&scratch);
        serial_out(&scratch, uart::LCR, lcr);
    }
    ~borrowed_uart()
    {
        serial_out(&scratch, uart::LCR, uart::LCR_DLAB);
        serial8250_dl_write(&scratch, dl);
        serial_out(&scratch, uart::LCR, lcr);
        serial_out(&scratch, uart::FCR, line->fcr);
        serial_out(&scratch, uart::MCR, mcr);
        serial_out(&scratch, uart::IER, ier);
    }
};

void ttys0_is_the_soc_uart()
{
    serial8250_port* up = serial8250_get_port(0);
    KTEST_EXPECT(up->port.iomem_base == SOC_UART);
    KTEST_EXPECT(up->port.type != S8250_TYPE_UNKNOWN);
    KTEST_EXPECT(up->port.reg_base != nullptr);
    KTEST_EXPECT(up->port.irq != 0);
}

// What an open of the line does to the hardware: start-up requests the line's interrupt, and
// a character looped back through the chip is taken by the interrupt handler, not by polling.
// The line is shared (the link's UART is on it too), so only the slow look for interrupts
// lost on it runs beside the handler, far less often than the character takes.
void an_open_line_receives_by_interrupt()
{
    serial8250_port* up = serial8250_get_port(0);
    serial_port* port = &up->port;
    KTEST_EXPECT(port->ops->startup(port) == 0);
    irq_desc* desc = irq_to_desc(port->irq);
    bool requested = desc && desc->action && strcmp(desc->action->name, "ttyS0") == 0;
    KTEST_EXPECT(requested);
    KTEST_EXPECT(up->timer.function == serial8250_shared_line_timer);
    KTEST_EXPECT(serial8250_backup_period(up) * (1000000 / HZ) > 100000);
    if (requested) {
        u32 before = port->counters.rx;
        {
            serial8250_lock_guard g(&port->lock);
            up->ier = uart::IER_RX;
            serial_out(up, uart::IER, up->ier);
            serial_out(up, uart::MCR, serial_in(up, uart::MCR) | uart::MCR_LOOP);
            serial_out(up, uart::THR, 'x');
        }
        // Interrupts are on: the handler runs as soon as the chip raises MPIC source 42.
        for (unsigned i = 0; i < 100000 && port->counters.rx == before; i++)
            udelay(1);
        KTEST_EXPECT(port->counters.rx == before + 1);
        KTEST_EXPECT(!(serial_in(up, uart::LSR) & uart::LSR_DR));
        serial8250_lock_guard g(&port->lock);
        serial_out(up, uart::MCR, serial_in(up, uart::MCR) & ~uart::MCR_LOOP);
    }
    port->ops->shutdown(port);
    KTEST_EXPECT(!desc || !desc->action);
}

void detection_finds_a_16550a()
{
    irq_save_guard irq;
    borrowed_uart b;
    serial8250_detect_type(&b.scratch);
    KTEST_EXPECT(b.scratch.port.type == S8250_TYPE_16550A);
    KTEST_EXPECT(b.scratch.port.xmit_fifo_size == 16);
    KTEST_EXPECT(b.scratch.capabilities == S8250_CAP_FIFO);
}

void loopback_fifo_holds_sixteen_bytes()
{
    irq_save_guard irq;
    borrowed_uart b;
    b.scratch.capabilities = S8250_CAP_FIFO;
    KTEST_EXPECT(serial8250_measure_fifo(&b.scratch) == 16);
}

void loopback_returns_what_is_sent()
{
    irq_save_guard irq;
    borrowed_uart b;
    serial8250_port* s = &b.scratch;
    serial_out(s, uart::FCR, uart::FCR_ENABLE | uart::FCR_CLEAR_RX | uart::FCR_CLEAR_TX);
    serial_out(s, uart::MCR, uart::MCR_LOOP);
    const char text[] = "ping";
    for (const char* p = text; *p; p++)
        serial_out(s, uart::THR, u8(*p));
    char got[8] = {};
    unsigned n = 0;
    for (unsigned tries = 0; tries < 100000 && n < 4; tries++)
        if (serial_in(s, uart::LSR) & uart::LSR_DR)
            got[n++] = char(serial_in(s, uart::RBR));
    KTEST_EXPECT(n == 4 && memcmp(got, text, 4) == 0);
    // Loopback drives CTS from RTS and DCD from OUT2.
    serial_out(s, uart::MCR, uart::MCR_LOOP | uart::MCR_RTS | uart::MCR_OUT2);
    KTEST_EXPECT((serial_in(s, uart::MSR) & 0xF0) == (uart::MSR_CTS | uart::MSR_DCD));
}

}  // namespace

extern const test_case u8250_cases[] = {
    {"u8250: ttyS0 is the SoC UART", ttys0_is_the_soc_uart},
    {"u8250: an open line receives by interrupt", an_open_line_receives_by_interrupt},
    {"u8250: detection finds a 16550A", detection_finds_a_16550a},
    {"u8250: the loopback FIFO holds 16 bytes", loopback_fifo_holds_sixteen_bytes},
    {"u8250: loopback returns what is sent", loopback_returns_what_is_sent},
};
extern const unsigned u8250_case_count = sizeof(u8250_cases) / sizeof(u8250_cases[0]);

}  // namespace varnu::ktest
