// A 16550A port of the driver on the register-file model, with its own line state and
// transmit ring, outside the ttyS table: each case builds a fresh one.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include <uapi/varnu/termbits.h>
#include <varnu/serial_core.h>
#include <varnu/mutex.h>
#include <varnu/termios.h>
#include <varnu/tty_port.h>
#include <varnu/wait.h>

#include "../../../drivers/tty/serial/8250/8250.h"
#include "uart_model.h"

namespace u8250_test {

using namespace varnu;

// Interrupt attachment recorded instead of done.
inline int attach_calls;
inline int detach_calls;
inline const serial8250_driver_ops recording_driver_ops = {
    .irq_attach = [](serial8250_port*) {
        attach_calls++;
        return 0;
    },
    .irq_detach = [](serial8250_port*) { detach_calls++; },
};

// The port and its line; setup() and teardown() bracket each use.
struct PortHarness {
    uart_model model;
    serial8250_port up{};
    serial_port_state state{};
    char ring[SERIAL_XMIT_SIZE] = {};
    u8 fake_regs[64] = {};  // only its address matters: the model answers the accesses

    explicit PortHarness(chip kind = chip::u16550a, unsigned depth = 16) : model(kind, depth) {}

    void setup()
    {
        attach_calls = detach_calls = 0;
        tty_port_init(&state.port);
        prepare(S8250_TYPE_16550A);
        // As after an open: 8N1 at 115200, FIFO on.
        set_termios(termios(B115200 | CS8 | CREAD | CLOCAL, 115200));
    }

    void teardown() { tty_port_destroy(&state.port); }

    // A fixed-type port of the given type, 1.8432 MHz, memory-mapped, on the model.
    void prepare(u32 type)
    {
        serial_port* p = &up.port;
        spin_lock_init(&p->lock);
        serial8250_init_port(&up);
        p->type = type;
        p->flags = SPF_FIXED_TYPE;
        p->uartclk = 1843200;
        p->io_type = SERIAL_IO_MEM;
        p->reg_base = fake_regs;
        p->iomem_base = 0xe0004500;
        p->name = const_cast<char*>("ttyS9");
        up.mcr_keep = 0xFF;
        up.ops = &recording_driver_ops;
        serial8250_set_defaults(&up);
        up.fcr = serial8250_type_row(type).fcr;
        model.attach(p);
        p->state = &state;
        state.tx_ring.buf = ring;
    }

    // Queues text in the transmit ring as the serial core's write would.
    void queue(const std::string& s)
    {
        serial_tx_ring* r = &state.tx_ring;
        for (char c : s) {
            r->buf[r->head] = c;
            r->head = (r->head + 1) & int(SERIAL_XMIT_SIZE - 1);
        }
    }
    unsigned ring_pending() const { return unsigned(serial_ring_pending(&state.tx_ring)); }

    // Services the port while its interrupt output is asserted (at most `limit` times).
    unsigned service(unsigned limit = 1000)
    {
        unsigned n = 0;
        while (model.irq_asserted() && n < limit) {
            up.port.handle_irq(&up.port);
            n++;
        }
        return n;
    }

    static ktermios termios(tcflag_word cflag, speed_word baud, tcflag_word iflag = 0)
    {
        ktermios t{};
        t.c_cflag = cflag;
        t.c_iflag = iflag;
        t.c_ispeed = t.c_ospeed = baud;
        return t;
    }
    void set_termios(ktermios t) { up.port.ops->set_termios(&up.port, &t, nullptr); }
};

struct PortTest : ::testing::Test, PortHarness {
    explicit PortTest(chip kind = chip::u16550a, unsigned depth = 16) : PortHarness(kind, depth) {}
    void SetUp() override { setup(); }
    void TearDown() override { teardown(); }
};

}  // namespace u8250_test
