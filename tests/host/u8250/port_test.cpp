// The 16550 port driver on the register-file model: line settings, the masks that decide
// what received errors mean, the transmit path's FIFO loads, reception, modem lines, start-up
// checks and the THRE back-up timer.
#include <varnu/jiffies.h>

#include "u8250_fixture.h"

namespace u8250_test {
namespace {

struct line_case {
    const char* what;
    tcflag_word cflag;
    speed_word baud;
    u8 lcr;
    unsigned divisor;
    u8 fcr;  // the last FCR value written
};

class LineSettings : public PortTest, public ::testing::WithParamInterface<line_case> {};

TEST_P(LineSettings, ProgramLcrDivisorAndFifoTrigger)
{
    const line_case& c = GetParam();
    set_termios(termios(c.cflag | CREAD | CLOCAL, c.baud));
    EXPECT_EQ(model.lcr(), c.lcr);
    EXPECT_EQ(up.lcr, c.lcr);
    EXPECT_EQ(model.divisor(), c.divisor);
    ASSERT_FALSE(model.fcr_writes.empty());
    EXPECT_EQ(model.fcr_writes.back(), c.fcr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSettings,
    ::testing::Values(line_case{"8n1_115200", B115200 | CS8, 115200, 0x13, 1, 0x81},
                      // Slow lines get an interrupt per character: trigger 1 byte.
                      line_case{"8n1_300_one_byte_trigger", B300 | CS8, 300, 0x13, 384, 0x01},
                      line_case{"7e1", B9600 | CS7 | PARENB, 9600, 0x1A, 12, 0x81},
                      line_case{"8o2", B9600 | CS8 | PARENB | PARODD | CSTOPB, 9600, 0x0F, 12, 0x81},
                      line_case{"5_stick", B9600 | CS5 | PARENB | CMSPAR, 9600, 0x38, 12, 0x81}),
    [](const auto& info) { return std::string(info.param.what); });

struct mask_case {
    const char* what;
    tcflag_word iflag;
    bool cread;
    u32 report;
    u32 ignore;
};

class StatusMasks : public PortTest, public ::testing::WithParamInterface<mask_case> {};

TEST_P(StatusMasks, FollowInputFlags)
{
    const mask_case& c = GetParam();
    set_termios(termios(B9600 | CS8 | CLOCAL | (c.cread ? CREAD : 0), 9600, c.iflag));
    EXPECT_EQ(up.port.lsr_report_mask, c.report);
    EXPECT_EQ(up.port.lsr_ignore_mask, c.ignore);
}

INSTANTIATE_TEST_SUITE_P(Cases, StatusMasks,
                         ::testing::Values(mask_case{"plain", 0, true, 0x23, 0x00},
                                           mask_case{"inpck", INPCK, true, 0x2F, 0x00},
                                           mask_case{"brkint", BRKINT, true, 0x33, 0x00},
                                           mask_case{"ignpar", IGNPAR, true, 0x23, 0x0C},
                                           mask_case{"ignbrk", IGNBRK, true, 0x33, 0x10},
                                           // Ignoring breaks and parity also ignores overruns.
                                           mask_case{"ignbrk_ignpar", IGNBRK | IGNPAR, true, 0x33, 0x1E},
                                           mask_case{"no_cread", 0, false, 0x23, 0x01}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(PortTest, TransmitFillsTheFifoOncePerThreInterruptWithoutOverflow)
{
    model.auto_drain = false;
    std::string text;
    for (int i = 0; i < 40; i++)
        text += char('A' + i % 26);
    queue(text);
    up.port.ops->start_tx(&up.port);
    unsigned interrupts = 0;
    for (int round = 0; round < 10 && (ring_pending() || (up.ier & uart::IER_THRI)); round++) {
        interrupts += service(1);
        EXPECT_LE(model.tx_pending(), 16u);
        model.drain_tx();
    }
    EXPECT_EQ(model.sent, text);
    EXPECT_EQ(model.tx_overflows, 0u);
    EXPECT_EQ(interrupts, 3u);  // 16 + 16 + 8
    EXPECT_EQ(up.port.counters.tx, 40u);
    // The ring ran empty: THRE interrupts are off again.
    EXPECT_FALSE(up.ier & uart::IER_THRI);
    EXPECT_FALSE(model.ier() & uart::IER_THRI);
}

TEST_F(PortTest, TransmitWrapsAroundTheRingEnd)
{
    state.tx_ring.head = state.tx_ring.tail = int(SERIAL_XMIT_SIZE - 5);
    queue("0123456789");
    up.port.ops->start_tx(&up.port);
    service();
    EXPECT_EQ(model.sent, "0123456789");
    EXPECT_EQ(state.tx_ring.tail, 5);
}

TEST_F(PortTest, PendingXcharGoesAheadOfTheRingAlone)
{
    model.auto_drain = false;
    queue("abc");
    up.port.pending_xchar = 0x13;
    up.port.ops->start_tx(&up.port);
    service(1);
    model.drain_tx();
    EXPECT_EQ(model.sent, "\x13");
    EXPECT_EQ(up.port.pending_xchar, 0);
    service(1);
    model.drain_tx();
    EXPECT_EQ(model.sent, "\x13" "abc");
}

TEST_F(PortTest, ModemChangesAreCountedOnlyWithModemInterruptsOn)
{
    model.set_modem_inputs(uart::MSR_RNG);
    (void)model.read(uart::MSR);
    // CLOCAL: no modem-status interrupts.
    set_termios(termios(B9600 | CS8 | CREAD | CLOCAL, 9600));
    EXPECT_FALSE(up.ier & uart::IER_MSI);
    model.set_modem_inputs(uart::MSR_DSR);
    serial8250_modem_status(&up);
    EXPECT_EQ(up.port.counters.dsr, 0u);

    set_termios(termios(B9600 | CS8 | CREAD, 9600));  // carrier honoured
    EXPECT_TRUE(up.ier & uart::IER_MSI);
    model.set_modem_inputs(uart::MSR_RNG);
    model.set_modem_inputs(0);  // ring ended, DSR dropped
    unsigned msr = serial8250_modem_status(&up);
    EXPECT_EQ(msr & uart::MSR_DELTAS, unsigned(uart::MSR_TERI | uart::MSR_DDSR));
    EXPECT_EQ(up.port.counters.rng, 1u);
    EXPECT_EQ(up.port.counters.dsr, 1u);
}

TEST_F(PortTest, ModemOutputsMapToMcrThroughKeepAndAlways)
{
    up.port.ops->set_mctrl(&up.port, TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2);
    EXPECT_EQ(model.mcr(), uart::MCR_DTR | uart::MCR_RTS | uart::MCR_OUT2);
    up.mcr_keep = u8(~uart::MCR_RTS);
    up.mcr_always = uart::MCR_OUT1;
    up.port.ops->set_mctrl(&up.port, TIOCM_DTR | TIOCM_RTS | TIOCM_LOOP);
    EXPECT_EQ(model.mcr(), uart::MCR_DTR | uart::MCR_OUT1 | uart::MCR_LOOP);
}

TEST_F(PortTest, InputsConvertToModemBits)
{
    model.set_modem_inputs(uart::MSR_DCD | uart::MSR_CTS);
    EXPECT_EQ(up.port.ops->get_mctrl(&up.port), unsigned(TIOCM_CAR | TIOCM_CTS));
}

TEST_F(PortTest, ModemAndTransmitterQueriesLeaveTheCallersLockHeld)
{
    // The serial core asks for the modem inputs (TIOCMGET, carrier checks) under the port lock.
    spin_lock_irqsave_guard g(&up.port.lock);
    (void)up.port.ops->get_mctrl(&up.port);
    EXPECT_TRUE(spin_is_locked(&up.port.lock));
    (void)up.port.ops->tx_empty(&up.port);
    EXPECT_TRUE(spin_is_locked(&up.port.lock));
}

TEST_F(PortTest, BreakControlSetsAndClearsLcrBreak)
{
    set_termios(termios(B9600 | CS8 | CREAD | CLOCAL, 9600));
    up.port.ops->break_ctl(&up.port, -1);
    EXPECT_EQ(model.lcr(), 0x13 | uart::LCR_BREAK);
    up.port.ops->break_ctl(&up.port, 0);
    EXPECT_EQ(model.lcr(), 0x13);
}

TEST_F(PortTest, TxEmptyNeedsBothTransmitterBits)
{
    model.auto_drain = false;
    EXPECT_EQ(up.port.ops->tx_empty(&up.port), unsigned(TIOCSER_TEMT));
    model.write(uart::THR, 'x');
    EXPECT_EQ(up.port.ops->tx_empty(&up.port), 0u);
}

TEST_F(PortTest, StartupChecksAndEnablesReception)
{
    up.port.irq = 42;
    ASSERT_EQ(up.port.ops->startup(&up.port), 0);
    EXPECT_EQ(attach_calls, 1);
    EXPECT_EQ(up.ier, uart::IER_RX);
    EXPECT_TRUE(model.mcr() & uart::MCR_OUT2);  // the interrupt output is routed
    EXPECT_FALSE(up.errata & S8250_ERRATA_NO_THRE_IRQ);
    up.port.ops->shutdown(&up.port);
    EXPECT_EQ(detach_calls, 1);
    EXPECT_FALSE(model.mcr() & uart::MCR_OUT2);
    EXPECT_EQ(model.ier(), 0);
}

TEST_F(PortTest, StartupFindsAThreInterruptThatIsNotRaisedAgain)
{
    model.thre_reassert = false;
    up.port.irq = 42;
    ASSERT_EQ(up.port.ops->startup(&up.port), 0);
    EXPECT_TRUE(up.errata & S8250_ERRATA_NO_THRE_IRQ);
}

struct AbsentPortTest : PortTest {
    AbsentPortTest() : PortTest(chip::absent) {}
};

TEST_F(AbsentPortTest, StartupRefusesALineStatusOfAllOnes)
{
    EXPECT_EQ(up.port.ops->startup(&up.port), -ENODEV);
    EXPECT_EQ(attach_calls, 0);
}

TEST_F(PortTest, BackupTimerKeepsTransmittingWhenThreInterruptsAreLost)
{
    model.thre_irq_lost = true;
    up.errata |= S8250_ERRATA_NO_THRE_IRQ;
    timer_setup(&up.timer, serial8250_thre_backup_timer, 0);
    std::string text(40, 'q');
    queue(text);
    up.port.ops->start_tx(&up.port);
    EXPECT_FALSE(model.irq_asserted());
    for (int i = 0; i < 5 && ring_pending(); i++)
        serial8250_thre_backup_timer(&up.timer);
    del_timer(&up.timer);
    EXPECT_EQ(model.sent, text);
    // The timer restores IER as it found it, THRE off once the ring is empty.
    EXPECT_EQ(model.ier(), up.ier);
}

// Another device on a shared line may take the line down while this port's THRE interrupt
// is pending: the chip still reports it, but no interrupt comes. The write fills the
// transmitter itself and the line's slow poll carries it on from the chip's own status.
TEST_F(PortTest, SharedLineTransmitsWhenItsInterruptIsLost)
{
    up.port.irq = 42;
    up.port.irq_flags = S8250_IRQ_SHARED;
    timer_setup(&up.timer, serial8250_shared_line_timer, 0);
    std::string text;
    for (int i = 0; i < 40; i++)
        text += char('a' + i % 26);
    queue(text);
    up.port.ops->start_tx(&up.port);
    EXPECT_EQ(model.sent, text.substr(0, 16));  // the first FIFO load went with the write
    // Each expiry as the wheel runs it; the timer re-arms itself at the back-up period.
    for (int i = 0; i < 2; i++) {
        unsigned long before = jiffies;
        serial8250_shared_line_timer(&up.timer);
        ASSERT_TRUE(timer_pending(&up.timer));
        EXPECT_EQ(up.timer.expires - before, serial8250_backup_period(&up));
        del_timer(&up.timer);
    }
    EXPECT_EQ(model.sent, text);
    EXPECT_FALSE(up.ier & uart::IER_THRI);
    // Idle, the poll finds nothing to do.
    EXPECT_EQ(up.port.handle_irq(&up.port), 0);
}

// Alone on its line, a port leaves transmission to its interrupt.
TEST_F(PortTest, UnsharedLineWritesOnlyFromItsInterrupt)
{
    up.port.irq = 42;
    queue(std::string(40, 'u'));
    up.port.ops->start_tx(&up.port);
    EXPECT_EQ(model.sent, "");
    EXPECT_GT(service(), 0u);
    EXPECT_EQ(model.sent, std::string(40, 'u'));
}

TEST_F(PortTest, RxTriggerBytesPickTheLargestLevelNotAbove)
{
    struct {
        unsigned bytes;
        u8 fcr;
        int reads;
    } cases[] = {{10, 0x81, 8}, {0, 0x01, 1}, {4, 0x41, 4}, {100, 0xC1, 14}};
    for (const auto& c : cases) {
        ASSERT_EQ(serial8250_rx_trig_bytes_set(&up, c.bytes), 0) << c.bytes;
        EXPECT_EQ(model.fcr_writes.back(), c.fcr) << c.bytes;
        EXPECT_EQ(serial8250_rx_trig_bytes_get(&up), c.reads) << c.bytes;
    }
}

TEST_F(PortTest, RxTriggerBytesNeedATriggerTableAndAFifo)
{
    up.fifo_errata_on = true;
    EXPECT_EQ(serial8250_rx_trig_bytes_set(&up, 8), -EINVAL);
    prepare(S8250_TYPE_16550);
    EXPECT_EQ(serial8250_rx_trig_bytes_get(&up), -EOPNOTSUPP);
    EXPECT_EQ(serial8250_rx_trig_bytes_set(&up, 8), -EOPNOTSUPP);
}

TEST_F(PortTest, PpsDisciplineEnablesModemInterrupts)
{
    ktermios t = termios(B9600 | CS8 | CREAD | CLOCAL, 9600);
    t.c_line = 18;
    up.port.ops->set_ldisc(&up.port, &t);
    EXPECT_TRUE(up.port.flags & SPF_HARDPPS_CD);
    EXPECT_TRUE(model.ier() & uart::IER_MSI);
    t.c_line = 0;
    up.port.ops->set_ldisc(&up.port, &t);
    EXPECT_FALSE(up.port.flags & SPF_HARDPPS_CD);
    EXPECT_FALSE(model.ier() & uart::IER_MSI);
}

}  // namespace
}  // namespace u8250_test
