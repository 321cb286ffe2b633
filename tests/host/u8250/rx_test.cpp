// The receive path end to end: characters and their error flags from the model's FIFO through
// the serial core's insertion and the flip buffers to the line discipline's receive hook.
#include "../workqueue/wq_fixture.h"

#include <climits>

#include <varnu/tty_flip.h>

#include "u8250_fixture.h"

namespace u8250_test {
namespace {

using wqtest::WorkqueueTest;

struct receiver {
    std::string chars;
    std::string flags;  // one digit per character: 0 normal, 1 break, 2 framing, 3 parity, 4 overrun
};
receiver* active_receiver;

int record_receive(tty_port*, const unsigned char* p, const char* f, int count)
{
    for (int i = 0; i < count; i++) {
        active_receiver->chars += char(p[i]);
        active_receiver->flags += f ? char('0' + f[i]) : '0';
    }
    return count;
}

const tty_port_client_ops recording_client = {
    .receive_buf = record_receive,
    .write_wakeup = [](tty_port*) {},
};

struct RxTest : WorkqueueTest {
    PortHarness h;
    receiver r;

    void SetUp() override
    {
        WorkqueueTest::SetUp();
        h.setup();
        h.state.port.client_ops = &recording_client;
        active_receiver = &r;
    }
    void TearDown() override
    {
        in_service([this] { h.teardown(); });
        active_receiver = nullptr;
        WorkqueueTest::TearDown();
    }
    void open_line(tcflag_word iflag)
    {
        h.set_termios(PortHarness::termios(B9600 | CS8 | CREAD | CLOCAL, 9600, iflag));
        h.up.ier = uart::IER_RX;
        h.model.write(uart::IER, h.up.ier);
    }
    void service_and_run()
    {
        h.service();
        run();
    }
};

struct rx_case {
    const char* what;
    tcflag_word iflag;
    u8 errors;        // LSR bits of the middle character 'b'
    const char* chars;
    const char* flags;
};

struct RxFlags : RxTest, ::testing::WithParamInterface<rx_case> {};

TEST_P(RxFlags, ReachTheLineDisciplineAsTheMasksSay)
{
    const rx_case& c = GetParam();
    open_line(c.iflag);
    h.model.receive('a');
    h.model.receive(c.errors & uart::LSR_BI ? 0 : 'b', c.errors);
    h.model.receive('c');
    service_and_run();
    EXPECT_EQ(r.chars, std::string(c.chars, strlen(c.flags)));
    EXPECT_EQ(r.flags, c.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RxFlags,
    ::testing::Values(rx_case{"clean", 0, 0, "abc", "000"},
                      rx_case{"parity_reported", INPCK, uart::LSR_PE, "abc", "030"},
                      rx_case{"parity_unreported", 0, uart::LSR_PE, "abc", "000"},
                      rx_case{"parity_ignored", INPCK | IGNPAR, uart::LSR_PE, "ac", "00"},
                      rx_case{"framing_reported", INPCK, uart::LSR_FE, "abc", "020"},
                      // A break carries framing and parity errors too; it is only a break.
                      rx_case{"break", BRKINT, uart::LSR_BI | uart::LSR_FE | uart::LSR_PE, "a\0c", "010"},
                      rx_case{"break_ignored", IGNBRK, uart::LSR_BI | uart::LSR_FE, "ac", "00"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(RxTest, OverrunAddsANulWithTheOverrunFlag)
{
    open_line(0);
    for (int i = 0; i < 17; i++)  // one more than the FIFO holds
        h.model.receive(u8('a' + i));
    service_and_run();
    // The overrun shows in LSR at once: it follows the character read with it.
    EXPECT_EQ(r.chars, std::string("a") + '\0' + "bcdefghijklmnop");
    EXPECT_EQ(r.flags, "04" + std::string(15, '0'));
    EXPECT_EQ(h.up.port.counters.overrun, 1u);
}

TEST_F(RxTest, IgnoringBreaksAndParityAlsoDropsTheOverrunNul)
{
    open_line(IGNBRK | IGNPAR);
    for (int i = 0; i < 17; i++)
        h.model.receive(u8('a' + i));
    service_and_run();
    EXPECT_EQ(r.chars, "abcdefghijklmnop");
    EXPECT_EQ(h.up.port.counters.overrun, 1u);
}

TEST_F(RxTest, NoCreadDropsEverything)
{
    h.set_termios(PortHarness::termios(B9600 | CS8 | CLOCAL, 9600));
    h.up.ier = uart::IER_RX;
    h.model.write(uart::IER, h.up.ier);
    h.model.receive("xyz");
    service_and_run();
    EXPECT_EQ(r.chars, "");
    EXPECT_EQ(h.up.port.counters.rx, 3u);
    EXPECT_EQ(h.model.rx_pending(), 0u);
}

// What arrives while another device on the shared line holds it down stays in the FIFO
// with its interrupt pending: the line's slow poll delivers it.
TEST_F(RxTest, SharedLinePollDeliversWhatALostInterruptLeft)
{
    open_line(0);
    h.up.port.irq = 42;
    h.up.port.irq_flags = S8250_IRQ_SHARED;
    timer_setup(&h.up.timer, serial8250_shared_line_timer, 0);
    h.model.receive("lost");
    serial8250_shared_line_timer(&h.up.timer);
    run();
    EXPECT_TRUE(del_timer(&h.up.timer));
    EXPECT_EQ(r.chars, "lost");
    EXPECT_EQ(h.model.rx_pending(), 0u);
}

}  // namespace
}  // namespace u8250_test
