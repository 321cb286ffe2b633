// The Freescale 16550 interrupt handler against a register-file model of the UART: the break
// erratum's extra NUL is dropped whether it arrives with the break, in a later interrupt or
// not at all, real characters after a break are kept, transmission goes on in the interrupt
// that drops the NUL, and an overrun backs reception off.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <host_hooks.h>
#include <varnu/serial_8250.h>
#include <varnu/serial_8250_fsl.h>
#include <varnu/serial_reg.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_port.h>
#include <varnu/workqueue.h>

namespace {

using namespace varnu;

// A 16550 with a receive FIFO whose entries carry their own line-status bits, and a
// transmitter that is always empty.
struct uart_model {
    struct rx_entry {
        u8 ch;
        u8 status;  // LSR error bits of this character (break, framing, overrun ...)
    };
    std::deque<rx_entry> rx;
    std::string tx;
    u8 ier = 0;
    int rbr_reads = 0;

    unsigned read(int index)
    {
        switch (index) {
        case uart::RBR: {
            rbr_reads++;
            if (rx.empty())
                return 0;
            u8 ch = rx.front().ch;
            rx.pop_front();
            return ch;
        }
        case uart::IER: return ier;
        case uart::IIR:
            if (!rx.empty() && (ier & uart::IER_RDI))
                return rx.front().status ? uart::IIR_RLSI : uart::IIR_RDI;
            if (ier & uart::IER_THRI)
                return uart::IIR_THRI;
            return uart::IIR_NO_INT;
        case uart::LSR: {
            u8 lsr = uart::LSR_THRE | uart::LSR_TEMT;
            if (!rx.empty())
                lsr |= uart::LSR_DR | rx.front().status;
            return lsr;
        }
        default: return 0;
        }
    }
    void write(int index, int value)
    {
        if (index == uart::THR)
            tx.push_back(char(value));
        else if (index == uart::IER)
            ier = u8(value);
    }
};

struct modelled_port {
    serial8250_port up;
    uart_model model;
};

unsigned model_read(serial_port* port, int index)
{
    return container_of(up_to_u8250p(port), &modelled_port::up)->model.read(index);
}
void model_write(serial_port* port, int index, int value)
{
    container_of(up_to_u8250p(port), &modelled_port::up)->model.write(index, value);
}

struct FslIrq : ::testing::Test {
    modelled_port mp{};
    serial_port_state state{};
    char ring[SERIAL_XMIT_SIZE] = {};
    serial8250_port& up = mp.up;
    uart_model& uart = mp.model;

    void SetUp() override
    {
        workqueue_host_setup();  // the flip pushes queue work that no test here runs
        tty_port_init(&state.port);
        serial8250_init_port(&up);
        up.port.reg_read = model_read;
        up.port.reg_write = model_write;
        up.port.state = &state;
        up.port.lsr_report_mask = 0xff;
        state.tx_ring.buf = ring;
        up.tx_load_size = 16;
        up.ier = uart::IER_RDI | uart::IER_RLSI;
        uart.ier = up.ier;
    }
    void TearDown() override
    {
        if (up.rx_backoff_ms)
            (void)cancel_delayed_work_sync(&up.rx_backoff);
        (void)cancel_work_sync(&state.port.buf.work);
        tty_buffer_free_all(&state.port);
    }
    // What reached the flip buffers: each character, then its flag digit when not normal.
    std::string received()
    {
        std::string out;
        for (tty_buffer* b = state.port.buf.head; b; b = b->next) {
            for (int i = b->read; i < b->commit; i++) {
                char c = char(*b->char_buf_ptr(i));
                out += c ? c : '@';
                if (b->flags & TTYB_NORMAL)
                    continue;
                if (char f = *b->flag_buf_ptr(i))
                    out += char('0' + f);
            }
        }
        return out;
    }
    void queue_tx(const char* s)
    {
        for (; *s; s++) {
            ring[state.tx_ring.head] = *s;
            state.tx_ring.head = (state.tx_ring.head + 1) & int(SERIAL_XMIT_SIZE - 1);
        }
        up.ier |= uart::IER_THRI;
        uart.ier = up.ier;
    }
    void receive(u8 ch, u8 status = 0) { uart.rx.push_back({ch, status}); }
    int irq() { return fsl8250_handle_irq(&up.port); }
};

TEST_F(FslIrq, nothing_pending_is_not_handled)
{
    EXPECT_EQ(irq(), 0);
    EXPECT_EQ(uart.rbr_reads, 0);
}

TEST_F(FslIrq, extra_nul_in_a_later_interrupt_is_dropped)
{
    receive(0, uart::LSR_BI);
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.rx, 1u);  // the break itself
    EXPECT_TRUE(up.fsl_break_pending);
    // The break's end brings the chip's own NUL, then a real key.
    receive(0);
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.rx, 1u);
    EXPECT_FALSE(up.fsl_break_pending);
    EXPECT_TRUE(uart.rx.empty());
    receive('a');
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.rx, 2u);
    EXPECT_TRUE(uart.rx.empty());
    // The line discipline gets the break (a NUL flagged 1) and 'a': no NUL of the chip's.
    EXPECT_EQ(received(), "@1a");
}

TEST_F(FslIrq, extra_nul_within_the_break_burst_is_dropped)
{
    receive(0, uart::LSR_BI);
    receive(0);
    receive('b');
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.rx, 2u);  // the break and 'b'
    EXPECT_TRUE(uart.rx.empty());
    EXPECT_FALSE(up.fsl_break_pending);
    EXPECT_EQ(received(), "@1b");
}

TEST_F(FslIrq, a_real_character_after_a_break_is_kept)
{
    // A UART without the erratum: the first character after the break is the user's.
    receive(0, uart::LSR_BI);
    EXPECT_EQ(irq(), 1);
    receive('x');
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.rx, 2u);
    EXPECT_FALSE(up.fsl_break_pending);
    // The mark is gone: a NUL typed now is a character like any other.
    receive(0);
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.rx, 3u);
    EXPECT_EQ(received(), "@1x@");
}

TEST_F(FslIrq, a_second_break_is_a_break)
{
    receive(0, uart::LSR_BI);
    receive(0, uart::LSR_BI);
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.rx, 2u);
    EXPECT_TRUE(up.fsl_break_pending);
    EXPECT_EQ(received(), "@1@1");
}

TEST_F(FslIrq, transmission_goes_on_in_the_interrupt_that_drops_the_nul)
{
    receive(0, uart::LSR_BI);
    EXPECT_EQ(irq(), 1);
    queue_tx("hi");
    receive(0);
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(uart.tx, "hi");
    EXPECT_EQ(up.port.counters.tx, 2u);
    // And without anything received, the break mark does not hold transmission either.
    receive(0, uart::LSR_BI);
    EXPECT_EQ(irq(), 1);
    queue_tx("!");
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(uart.tx, "hi!");
    EXPECT_TRUE(up.fsl_break_pending);
}

TEST_F(FslIrq, overrun_backs_reception_off)
{
    INIT_DELAYED_WORK(&up.rx_backoff, serial8250_rx_backoff_work);
    up.rx_backoff_ms = 20;
    receive('a', uart::LSR_OE);
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(up.port.counters.overrun, 1u);
    EXPECT_EQ(uart.ier & (uart::IER_RDI | uart::IER_RLSI), 0);
    EXPECT_TRUE(delayed_work_pending(&up.rx_backoff));
    // Without a back-off time an overrun leaves reception on.
    (void)cancel_delayed_work_sync(&up.rx_backoff);
    up.rx_backoff_ms = 0;
    up.ier = uart.ier = uart::IER_RDI | uart::IER_RLSI;
    receive('b', uart::LSR_OE);
    EXPECT_EQ(irq(), 1);
    EXPECT_EQ(uart.ier & (uart::IER_RDI | uart::IER_RLSI), uart::IER_RDI | uart::IER_RLSI);
}

}  // namespace
