// The terminal operations of a serial line: the transmit ring behind write, flow control by
// RTS, XON/XOFF and CTS, termios changes reaching the hardware only when they matter, modem
// lines, breaks, draining, hang-up, and the receive-side helpers drivers call.
#include "serial_fixture.h"

#include <varnu/tty_flip.h>

namespace serialtest {
namespace {

// Counts upwards from first and wraps at 256, so a long run repeats its pattern and a misplaced
// byte shows in a comparison. bytes(20, 'a') gives 'a' to 't'.
std::vector<u8> bytes(int n, u8 first = 0)
{
    std::vector<u8> v(static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        v[size_t(i)] = u8(first + i);
    return v;
}

// One slot of the 4096-byte page stays unused, since equal head and tail indices mean an empty
// ring; a completely full one would look the same.
TEST_F(SerialTest, WriteFillsTheRingToOneSlotShortOfAPage)
{
    open_line();
    ASSERT_NE(state()->tx_ring.buf, nullptr);
    EXPECT_EQ(serial_tty_ops.write_room(&tty), 4095u);
    std::vector<u8> data = bytes(5000);
    // A write that does not fit is cut short, not refused: 4095 of the 5000 bytes are taken and
    // the caller has to offer the rest again.
    EXPECT_EQ(serial_tty_ops.write(&tty, data.data(), 5000), 4095);
    EXPECT_EQ(serial_tty_ops.write_room(&tty), 0u);
    EXPECT_EQ(serial_tty_ops.chars_in_buffer(&tty), 4095u);
    // On a full ring the single character is turned away with 0 and must not overwrite the byte at
    // the tail.
    EXPECT_EQ(serial_tty_ops.put_char(&tty, 'x'), 0);
    EXPECT_EQ(memcmp(state()->tx_ring.buf, data.data(), 4095), 0);
    // The write starts the transmitter once; the refused put_char adds no call.
    EXPECT_EQ(uart.count("start_tx"), 1);
}

TEST_F(SerialTest, WriteWrapsAroundTheEndOfTheRing)
{
    open_line();
    serial_tx_ring* ring = &state()->tx_ring;
    // The driver sent everything but left the indices near the end of the page.
    ring->head = ring->tail = 4090;
    std::vector<u8> data = bytes(20, 'a');
    EXPECT_EQ(serial_tty_ops.write(&tty, data.data(), 20), 20);
    // 4090 + 20 = 4110, which is 14 past the end of the 4096-byte page. Six bytes go to the end of
    // the page and the other 14 to its start.
    EXPECT_EQ(ring->head, 14);
    EXPECT_EQ(memcmp(ring->buf + 4090, data.data(), 6), 0);
    EXPECT_EQ(memcmp(ring->buf, data.data() + 6, 14), 0);
    EXPECT_EQ(serial_tty_ops.chars_in_buffer(&tty), 20u);
    // 4095 usable slots less the 20 queued; where the indices stand does not matter.
    EXPECT_EQ(serial_tty_ops.write_room(&tty), 4075u);
}

TEST_F(SerialTest, WriteDoesNotStartAStoppedOrCtsHeldLine)
{
    open_line();
    u8 c = 'q';
    tty.stopped = true;
    // Being stopped does not refuse data: the byte is queued and only the call to the driver is
    // held back.
    EXPECT_EQ(serial_tty_ops.write(&tty, &c, 1), 1);
    tty.stopped = false;
    uart.port.cts_held = 1;
    EXPECT_EQ(serial_tty_ops.put_char(&tty, c), 1);
    // put_char merely queues, and flush_chars is what would start the transmitter; the CTS hold
    // suppresses it here.
    serial_tty_ops.flush_chars(&tty);
    EXPECT_EQ(uart.count("start_tx"), 0);
    uart.port.cts_held = 0;
    // With both holds gone, start sends what the earlier calls left in the ring.
    serial_tty_ops.start(&tty);
    EXPECT_EQ(uart.count("start_tx"), 1);
}

TEST_F(SerialTest, WriteToALineWithoutRingOrPortTakesNothing)
{
    attach();
    // Installing connects the tty to its line but does not start the port, and the ring page comes
    // with the start.
    ASSERT_EQ(install(&tty), 0);
    u8 c = 'z';
    // Not started yet: no ring.
    EXPECT_EQ(serial_tty_ops.write(&tty, &c, 1), 0);
    EXPECT_EQ(serial_tty_ops.put_char(&tty, c), 0);
    // Never installed: no line state at all.
    tty_struct stray{};
    prepare_tty(&stray, 1);
    host::console_capture log;
    // Missing line state is treated as a caller's mistake, with a negative error and a warning,
    // unlike the quiet 0 for a line that is not started.
    EXPECT_EQ(serial_tty_ops.write(&stray, &c, 1), -46);
    EXPECT_TRUE(log.has("WARNING")) << log.text();
}

TEST_F(SerialTest, FlushEmptiesTheRingAndTellsTheDriver)
{
    open_line();
    std::vector<u8> data = bytes(100);
    ASSERT_EQ(serial_tty_ops.write(&tty, data.data(), 100), 100);
    // The driver is told as well, because it may hold bytes it has already taken out of the ring.
    serial_tty_ops.flush_buffer(&tty);
    EXPECT_EQ(serial_tty_ops.chars_in_buffer(&tty), 0u);
    EXPECT_TRUE(uart.called("flush_buffer"));
}

// Throttling is split by method: where the status bit says the hardware handles RTS or XOFF, the
// driver's throttle is called and the core leaves that line or character alone; otherwise the core
// lowers RTS or queues the stop character. FIFO throttling calls the driver and still lowers RTS.
TEST_F(SerialTest, ThrottleUsesWhatTheHardwareDoesItselfAndDoesTheRest)
{
    struct {
        const char* what;
        tcflag_word cflag, iflag;
        u32 status;
        bool op_called;
        bool rts_changed;
        bool xchar_sent;
    } const cases[] = {
        {"no flow control: nothing", 0, 0, 0, false, false, false},
        {"CRTSCTS by software lowers RTS", CRTSCTS, 0, 0, false, true, false},
        {"CRTSCTS by hardware RTS", CRTSCTS, 0, SPS_AUTO_RTS, true, false, false},
        {"IXOFF by software sends the stop character", 0, IXOFF, 0, false, false, true},
        {"IXOFF by hardware", 0, IXOFF, SPS_AUTO_XOFF, true, false, false},
        {"FIFO throttling always goes to the driver", CRTSCTS, 0, SPS_FIFO_THROTTLE, true, true,
         false},
    };
    open_line();
    for (const auto& c : cases) {
        // The settings are written straight into the tty without set_termios, so each row controls
        // exactly what throttle reads.
        tty.termios.c_cflag = B9600 | CS8 | CREAD | c.cflag;
        tty.termios.c_iflag = c.iflag;
        uart.port.status = c.status;
        // RTS starts raised, otherwise a throttle that lowers it could not be told from one that
        // does nothing.
        uart.port.modem_ctrl = SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS;
        uart.port.pending_xchar = 0;
        uart.calls.clear();
        serial_tty_ops.throttle(&tty);
        EXPECT_EQ(uart.called("throttle"), c.op_called) << c.what;
        EXPECT_EQ(!(uart.port.modem_ctrl & SERIAL_MCTRL_RTS), c.rts_changed) << c.what;
        // The fake driver does not send the character, so it stays in pending_xchar where it can
        // be compared.
        EXPECT_EQ(uart.port.pending_xchar == tty.termios.c_cc[VSTOP], c.xchar_sent) << c.what;
        // Clears away the stop character, so that what is found after unthrottle was put there by
        // unthrottle.
        uart.port.pending_xchar = 0;
        serial_tty_ops.unthrottle(&tty);
        EXPECT_EQ(uart.called("unthrottle"), c.op_called) << c.what;
        // RTS ends up raised in each row, whether unthrottle raised it or throttle had left it
        // alone.
        EXPECT_TRUE(uart.port.modem_ctrl & SERIAL_MCTRL_RTS) << c.what;
        EXPECT_EQ(uart.port.pending_xchar == tty.termios.c_cc[VSTART], c.xchar_sent) << c.what;
    }
}

// The new settings are compared with the old ones, and the driver is called when a field it
// depends on differs. A change of the numeric speed counts even if the control flags are
// identical, as custom rates need. Flow characters and IXON count only for drivers that do
// software flow control themselves.
TEST_F(SerialTest, SetTermiosReprogramsOnlyForChangesTheHardwareSees)
{
    open_line();
    struct {
        const char* what;
        void (*change)(ktermios*);
        bool reprogrammed;
    } const cases[] = {
        {"nothing", [](ktermios*) {}, false},
        {"output speed only", [](ktermios* t) { t->c_ospeed = 19200; }, true},
        {"character size", [](ktermios* t) { t->c_cflag = (t->c_cflag & ~CSIZE) | CS7; }, true},
        {"parity checking", [](ktermios* t) { t->c_iflag |= INPCK; }, true},
        {"echo is not the hardware's", [](ktermios* t) { t->c_lflag ^= ECHO; }, false},
        {"XON without software flow", [](ktermios* t) { t->c_iflag |= IXON; }, false},
        {"stop character without software flow", [](ktermios* t) { t->c_cc[VSTOP] = 1; }, false},
    };
    for (const auto& c : cases) {
        // Taken before the change, because set_termios finds the new settings in the tty and
        // receives the previous ones as an argument.
        ktermios old = tty.termios;
        c.change(&tty.termios);
        uart.calls.clear();
        serial_tty_ops.set_termios(&tty, &old);
        EXPECT_EQ(uart.called("set_termios"), c.reprogrammed) << c.what;
        // Puts the settings back without telling the driver, so each row differs from the same
        // starting point by one change.
        tty.termios = old;
    }
    // A driver doing software flow control needs to see the start and stop characters.
    uart.port.flags |= SPF_SOFT_FLOW;
    ktermios old = tty.termios;
    tty.termios.c_cc[VSTOP] = 1;
    uart.calls.clear();
    serial_tty_ops.set_termios(&tty, &old);
    EXPECT_TRUE(uart.called("set_termios"));
}

// Speed zero means hang up: going to B0 lowers DTR and RTS, and coming back raises DTR, with RTS
// depending on flow control and throttling.
TEST_F(SerialTest, SpeedZeroDropsTheModemLinesAndLeavingItRaisesThem)
{
    open_line();
    uart.port.modem_ctrl = SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS;
    ktermios old = tty.termios;
    tty_termios_encode_baud_rate(&tty.termios, 0, 0);
    tty.termios.c_cflag &= ~CBAUD;
    serial_tty_ops.set_termios(&tty, &old);
    EXPECT_EQ(uart.port.modem_ctrl & (SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS), 0u);

    // RTS stays low in just one combination, hardware flow control on a throttled tty, since
    // raising it would invite the other side to send to a reader that is not ready.
    struct {
        bool crtscts, throttled;
        unsigned expect;
    } const back[] = {
        {false, false, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS},
        {true, false, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS},
        // Throttled with hardware flow: the sender must stay held off.
        {true, true, SERIAL_MCTRL_DTR},
    };
    for (const auto& b : back) {
        // Both lines start low, so whatever is high afterwards was raised by set_termios.
        uart.port.modem_ctrl = 0;
        ktermios zero = tty.termios;
        // The old settings of each row have speed zero and no CRTSCTS, including what the previous
        // row left behind, so that each row really leaves B0.
        zero.c_cflag &= ~(CBAUD | CRTSCTS);
        tty.termios = zero;
        tty.termios.c_cflag |= B9600 | (b.crtscts ? CRTSCTS : 0);
        tty.termios.c_ospeed = tty.termios.c_ispeed = 9600;
        if (b.throttled)
            tty_set_flag(&tty, TTYF_THROTTLED);
        else
            tty_clear_flag(&tty, TTYF_THROTTLED);
        serial_tty_ops.set_termios(&tty, &zero);
        EXPECT_EQ(uart.port.modem_ctrl & (SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS), b.expect)
            << b.crtscts << b.throttled;
    }
    // The last row leaves the flag set on the tty; it is cleared so that it does not affect the
    // closing of the line.
    tty_clear_flag(&tty, TTYF_THROTTLED);
}

TEST_F(SerialTest, SoftwareCtsFlowHoldsAndReleasesTransmission)
{
    open_line();
    // CTS is read when flow control is switched on. As it is already down, transmission is held at
    // once instead of waiting for the next change of the signal.
    uart.mctrl_in = SERIAL_MCTRL_DSR;  // CTS down
    ktermios old = tty.termios;
    tty.termios.c_cflag |= CRTSCTS;
    serial_tty_ops.set_termios(&tty, &old);
    EXPECT_TRUE(uart.port.status & SPS_CTS_FLOW);
    EXPECT_EQ(uart.port.cts_held, 1u);
    EXPECT_EQ(uart.count("stop_tx"), 1);
    // The hold shows as a stopped transmitter even though the tty itself was not stopped.
    EXPECT_TRUE(uart_tx_stopped(&uart.port));

    uart.calls.clear();
    uart_handle_cts_change(&uart.port, 0);  // still down: nothing new
    EXPECT_EQ(uart.count("stop_tx"), 0);
    // CTS coming up lifts the hold and restarts the transmitter, because nothing else would wake
    // it for bytes already queued.
    uart_handle_cts_change(&uart.port, 1);
    EXPECT_EQ(uart.port.cts_held, 0u);
    EXPECT_EQ(uart.count("start_tx"), 1);
    uart_handle_cts_change(&uart.port, 0);
    EXPECT_EQ(uart.port.cts_held, 1u);
    EXPECT_EQ(uart.count("stop_tx"), 1);
    // All three calls are counted, including the first, which repeated the level already known and
    // changed nothing.
    EXPECT_EQ(uart.port.counters.cts, 3u);

    // The hardware watching CTS itself: the core keeps out of it.
    uart.port.status |= SPS_AUTO_CTS;
    uart.calls.clear();
    uart_handle_cts_change(&uart.port, 1);
    EXPECT_EQ(uart.count("start_tx"), 0);
}

TEST_F(SerialTest, ClocalDecidesWhetherCarrierIsHonoured)
{
    open_line();
    ktermios old = tty.termios;
    tty.termios.c_cflag &= ~CLOCAL;
    serial_tty_ops.set_termios(&tty, &old);
    EXPECT_TRUE(uart.port.status & SPS_DCD_ENABLE);
    // The old settings are taken again, so the second call sees CLOCAL go from clear to set.
    old = tty.termios;
    tty.termios.c_cflag |= CLOCAL;
    serial_tty_ops.set_termios(&tty, &old);
    EXPECT_FALSE(uart.port.status & SPS_DCD_ENABLE);
}

TEST_F(SerialTest, ModemLinesReadBackAndChangeOnlyWhenTheyDiffer)
{
    open_line();
    uart.port.modem_ctrl = SERIAL_MCTRL_DTR;
    // The answer joins two sources: the outputs the core remembers, here DTR, and the inputs read
    // from the driver.
    EXPECT_EQ(serial_tty_ops.tiocmget(&tty),
              int(SERIAL_MCTRL_DTR | SERIAL_MCTRL_CTS | SERIAL_MCTRL_DSR | SERIAL_MCTRL_CAR));
    uart.calls.clear();
    // The second argument names the lines to raise and the third those to lower; both changes
    // reach the hardware in one call.
    EXPECT_EQ(serial_tty_ops.tiocmset(&tty, SERIAL_MCTRL_RTS, SERIAL_MCTRL_DTR), 0);
    EXPECT_EQ(uart.mctrl_out, SERIAL_MCTRL_RTS);
    // RTS is already up, so nothing differs and the count of driver calls stays at 1.
    EXPECT_EQ(serial_tty_ops.tiocmset(&tty, SERIAL_MCTRL_RTS, 0), 0);
    EXPECT_EQ(uart.count("set_mctrl"), 1);
    // A line marked with an I/O error refuses both operations, even a tiocmset that would change
    // nothing.
    tty_set_flag(&tty, TTYF_IO_ERROR);
    EXPECT_EQ(serial_tty_ops.tiocmget(&tty), -EIO);
    EXPECT_EQ(serial_tty_ops.tiocmset(&tty, 0, 0), -EIO);
    tty_clear_flag(&tty, TTYF_IO_ERROR);
}

TEST_F(SerialTest, DtrRtsFollowTheRs485Settings)
{
    // In RS-485 mode RTS steers the transceiver, so it rests at the level opposite to the sending
    // one. With RTS on send it rests low, and raising the lines leaves DTR alone; without that
    // flag it rests high, and lowering them keeps RTS.
    struct {
        bool rs485;
        u32 flags;
        bool raise;
        unsigned before, after;
    } const cases[] = {
        {false, 0, true, 0, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS},
        {false, 0, false, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS, 0},
        {true, RS485_ENABLED | RS485_RTS_ON_SEND, true, SERIAL_MCTRL_RTS, SERIAL_MCTRL_DTR},
        {true, RS485_ENABLED, true, 0, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS},
        {true, RS485_ENABLED | RS485_RTS_ON_SEND, false, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS, 0},
        {true, RS485_ENABLED, false, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS, SERIAL_MCTRL_RTS},
        // Settings without the hook are not RS-485.
        {false, RS485_ENABLED | RS485_RTS_ON_SEND, true, 0, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS},
    };
    for (const auto& c : cases) {
        fake_uart u;
        fake_uart_setup(&u, 0);
        // The plus sign turns the lambda into a plain function pointer, which the conditional
        // needs to find a common type with nullptr.
        u.port.rs485_apply = c.rs485 ? +[](serial_port*, rs485_settings*) { return 0; } : nullptr;
        u.port.rs485.flags = c.flags;
        u.port.modem_ctrl = c.before;
        // Called on a port that was never attached: the function needs only the port's own fields
        // and its driver operations.
        serial_port_dtr_rts(&u.port, c.raise);
        EXPECT_EQ(u.port.modem_ctrl, c.after) << c.rs485 << " " << c.flags << " " << c.raise;
    }
}

TEST_F(SerialTest, BreakControlReachesAKnownPortOnly)
{
    open_line();
    EXPECT_EQ(serial_tty_ops.break_ctl(&tty, -1), 0);
    EXPECT_EQ(uart.break_state, -1);
    // An unknown type means there is no configured hardware behind the port. The request still
    // returns 0, but the driver is not called.
    uart.port.type = SERIAL_PORT_UNKNOWN;
    uart.calls.clear();
    EXPECT_EQ(serial_tty_ops.break_ctl(&tty, 0), 0);
    EXPECT_FALSE(uart.called("break_ctl"));
    // Gives the port a known type again, so that closing the line treats it as real hardware.
    uart.port.type = 1;
}

TEST_F(SerialTest, SendXcharQueuesAheadOfTheRing)
{
    open_line();
    // The character bypasses the ring and waits in its own field. The transmitter is started
    // although the ring is empty, or the character would sit there until the next write.
    serial_tty_ops.send_xchar(&tty, 0x13);
    EXPECT_EQ(uart.port.pending_xchar, 0x13);
    EXPECT_EQ(uart.count("start_tx"), 1);
}

// The transmitter is held busy, so the wait can end only by its limit. With a drain time of 9
// ticks that limit is 18, and a caller's timeout of 4 replaces it because it is shorter.
TEST_F(SerialTest, WaitUntilSentGivesUpAfterTwiceTheDrainTime)
{
    open_line();
    uart.tx_empty = 0;
    uart_update_timeout(&uart.port, CS8, 9600);  // 16 * 10 * 250 / 9600 + 5 = 9 ticks
    static unsigned long slept;
    slept = 0;
    // Moves the clock on by the time asked for, so the polling loop reaches its limit without real
    // waiting, and adds it up for the checks.
    host_schedule_timeout = [](long t) {
        slept += (unsigned long)t;
        jiffies += (unsigned long)t;
        return 0L;
    };
    // A timeout of 0 means the caller sets no limit of its own, which leaves twice the drain time.
    serial_tty_ops.wait_until_sent(&tty, 0);
    EXPECT_GE(slept, 2ul * uart.port.drain_timeout);
    // It polls once per tick at this speed: at most one tick past the limit.
    EXPECT_LE(slept, 2ul * uart.port.drain_timeout + 1);

    // A shorter timeout of the caller's wins.
    slept = 0;
    serial_tty_ops.wait_until_sent(&tty, 4);
    EXPECT_LE(slept, 5ul);

    // An empty transmitter returns at once.
    uart.tx_empty = TIOCSER_TEMT;
    slept = 0;
    serial_tty_ops.wait_until_sent(&tty, 0);
    // The transmitter is tested before the first sleep, so an idle line costs no tick at all.
    EXPECT_EQ(slept, 0ul);
}

TEST_F(SerialTest, HangupShutsTheLineDownAndForgetsItsOpens)
{
    open_line();
    // Raised first, so that the check below shows the hang-up lowering them.
    uart.port.modem_ctrl = SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS;
    serial_tty_ops.hangup(&tty);
    EXPECT_TRUE(uart.called("shutdown"));
    EXPECT_EQ(uart.port.modem_ctrl & (SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS), 0u);
    // The open count goes to zero although nobody closed the tty; closes that arrive later must
    // cope with a port that has already forgotten them.
    EXPECT_EQ(tport()->count, 0);
    EXPECT_FALSE(tty_port_active(tport()));
    EXPECT_FALSE(tty_port_initialized(tport()));
    EXPECT_EQ(tport()->tty, nullptr);
    // The ring page is given up with the shutdown, and a write on a line without a ring takes
    // nothing.
    EXPECT_EQ(state()->tx_ring.buf, nullptr);
    EXPECT_TRUE(tty_io_error(&tty));
    EXPECT_EQ(state()->power_state, SERIAL_PM_OFF);
}

TEST_F(SerialTest, FirstOpenOfTheConsoleLineTakesTheConsoleSettings)
{
    console co{};
    strcpy(co.name, "ttyF");
    co.index = 0;
    co.write = [](console*, const char*, unsigned) {};
    drv.cons = &co;
    attach();
    // Done after attaching and before the first open; this is what leaves the settings in the
    // console for the open to pick up.
    ASSERT_EQ(uart_set_options(&uart.port, &co, 115200, 'n', 8, 'n'), 0);
    ASSERT_EQ(install(&tty), 0);
    tty_port_tty_set(tport(), &tty);
    ASSERT_EQ(serial_tty_port_ops.activate(tport(), &tty), 0);
    // Activation is called directly here, so the mark that the port is initialized is set by hand
    // before the shutdown below.
    tty_port_set_initialized(tport(), true);
    EXPECT_EQ(tty.termios.c_cflag, tcflag_word(B115200 | CS8 | CREAD | HUPCL | CLOCAL));
    EXPECT_EQ(tty.termios.c_ospeed, 115200u);
    // The settings are moved, not copied: zero tells later opens that there is nothing left to
    // take, so they keep what the user has set.
    EXPECT_EQ(co.cflag, 0u);
    // The last close hands them back for the console's own use.
    serial_port_shut_down(&tty, state());
    EXPECT_EQ(co.cflag, tty.termios.c_cflag);
    EXPECT_EQ(co.ospeed, 115200u);
    // The tty is detached and the port removed before the function returns, because the console is
    // a local variable that the driver still points to.
    tty_port_tty_set(tport(), nullptr);
    EXPECT_EQ(uart_remove_one_port(&drv, &uart.port), 0);
    attached = false;
}

TEST_F(SerialTest, AFailedStartupIsAnErrorForUsersOnly)
{
    attach();
    ASSERT_EQ(install(&tty), 0);
    // Makes the driver refuse to start, the way a port with a busy interrupt would.
    uart.startup_result = -EBUSY;
    {
        // The changed credentials last until the end of this block, so the second attempt runs
        // with administrator rights again.
        host::cred_scope user;
        user.unprivileged();
        EXPECT_EQ(serial_port_start_up(&tty, state(), hw_init::no), -EBUSY);
    }
    EXPECT_TRUE(tty_io_error(&tty));
    // Cleared so that the second attempt has to set the mark itself.
    tty_clear_flag(&tty, TTYF_IO_ERROR);
    // The administrator gets the line, to reconfigure it.
    EXPECT_EQ(serial_port_start_up(&tty, state(), hw_init::no), 1);
    // The result of 1 means the tty may be used but the hardware did not start; the error mark
    // stays so that ordinary I/O is still refused.
    EXPECT_TRUE(tty_io_error(&tty));
    serial_port_shut_down(&tty, state());
}

TEST_F(SerialTest, ActivationRaisesNothingItselfAndConfigurationRaisesDtrRts)
{
    attach();
    ASSERT_EQ(install(&tty), 0);
    // Attachment leaves DTR up, so the lines are cleared to show which start raises them.
    uart.port.modem_ctrl = 0;
    ASSERT_EQ(serial_port_start_up(&tty, state(), hw_init::no), 0);
    EXPECT_EQ(uart.port.modem_ctrl, 0u);
    // Shut down between the two starts, so that the second is a real start and not a call on a
    // running port.
    serial_port_shut_down(&tty, state());
    ASSERT_EQ(serial_port_start_up(&tty, state(), hw_init::yes), 0);
    EXPECT_EQ(uart.port.modem_ctrl, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS);
    // HUPCL (set in the driver's termios) drops them again at the last close.
    tty_port_set_initialized(tport(), true);
    serial_port_shut_down(&tty, state());
    EXPECT_EQ(uart.port.modem_ctrl, 0u);
}

// ---- receive side ----

struct flip_seen {
    // Both strings have one entry per queued character, so position i in one belongs to position i
    // in the other. They may contain NUL bytes and have to be compared by length.
    std::string chars;
    std::string flags;
};

// Walks the chain of buffers and copies what has not been read yet, from read up to used. Nothing
// is consumed, so the queue is the same afterwards.
flip_seen flip_contents(tty_port* port)
{
    flip_seen seen;
    for (tty_buffer* b = port->buf.head; b; b = b->next) {
        for (int i = b->read; i < b->used; i++) {
            seen.chars += char(*b->char_buf_ptr(i));
            // A buffer marked normal carries no flag bytes, so the normal flag is supplied here
            // instead of being read from it.
            seen.flags += (b->flags & TTYB_NORMAL) ? char(TTY_NORMAL) : *b->flag_buf_ptr(i);
        }
    }
    return seen;
}

TEST_F(SerialTest, InsertCharDropsIgnoredErrorsAndMarksOverruns)
{
    attach();
    // Bit values chosen for this test; the function learns which bit means overrun from its third
    // argument.
    constexpr unsigned OE = 0x02, PE = 0x04;
    uart.port.lsr_ignore_mask = PE;
    uart_insert_char(&uart.port, 0, OE, 'a', TTY_NORMAL);
    uart_insert_char(&uart.port, PE, OE, 'b', TTY_PARITY);      // ignored parity error
    uart_insert_char(&uart.port, OE, OE, 'c', TTY_NORMAL);      // then an overrun marker
    uart_insert_char(&uart.port, PE | OE, OE, 'd', TTY_PARITY);  // dropped, but the overrun stays
    uart.port.lsr_ignore_mask = PE | OE;
    uart_insert_char(&uart.port, OE, OE, 'e', TTY_NORMAL);  // overrun ignored: char only
    flip_seen seen = flip_contents(tport());
    // 'a' and 'c' are kept and 'b' is dropped. The overruns with 'c' and 'd' each add a NUL marked
    // with flag 4, and 'e' comes without a marker as overruns are ignored by then. The length of 5
    // is given because the string contains NULs.
    EXPECT_EQ(seen.chars, std::string("ac\0\0e", 5));
    EXPECT_EQ(seen.flags, std::string("\0\0\4\4\0", 5));
    // Characters left out because their error is ignored are not counted as dropped; that counter
    // is not touched here.
    EXPECT_EQ(uart.port.counters.rx_dropped, 0u);
}

TEST_F(SerialTest, BreakOnTheConsoleLineOpensAndClosesTheWindow)
{
    console co{};
    strcpy(co.name, "ttyF");
    co.index = 0;
    co.write = [](console*, const char*, unsigned) {};
    drv.cons = &co;
    static int hook_calls;
    hook_calls = 0;
    uart.port.handle_break = [](serial_port*) { hook_calls++; };
    attach();
    // A fixed clock makes the deadline exact: 1000 + 1250 = 2250.
    jiffies = 1000;
    EXPECT_EQ(uart_handle_break(&uart.port), 1);  // dropped: the window opens
    EXPECT_EQ(uart.port.sysrq_deadline, 1000u + 1250u);
    EXPECT_EQ(uart_handle_break(&uart.port), 0);  // inside the window: closes it, queued
    EXPECT_EQ(uart.port.sysrq_deadline, 0u);
    EXPECT_EQ(uart.port.counters.brk, 2u);
    // The port's own break hook runs for both breaks, whether the break is swallowed or queued.
    EXPECT_EQ(hook_calls, 2);
    // A window that ran out unused does not make the next break a closing one.
    EXPECT_EQ(uart_handle_break(&uart.port), 1);
    // Brings the clock to 2250, exactly the deadline, which already counts as expired. The next
    // break therefore opens a new window instead of closing the old one.
    jiffies += 1250;
    EXPECT_EQ(uart_handle_break(&uart.port), 1);
    EXPECT_EQ(uart.port.sysrq_deadline, u32(jiffies) + 1250u);
    EXPECT_EQ(uart_remove_one_port(&drv, &uart.port), 0);
    attached = false;
}

// Without a console there is no window to open, so both breaks return 0 for queueing and the
// deadline stays 0, but they are still counted.
TEST_F(SerialTest, BreakOnAnOrdinaryLineIsQueued)
{
    attach();
    EXPECT_EQ(uart_handle_break(&uart.port), 0);
    EXPECT_EQ(uart_handle_break(&uart.port), 0);
    EXPECT_EQ(uart.port.sysrq_deadline, 0u);
    EXPECT_EQ(uart.port.counters.brk, 2u);
}

TEST_F(SerialTest, CarrierChangesAreCountedAndPassedToTheDiscipline)
{
    open_line();
    static unsigned seen_status;
    // Neither 0 nor 1, so a discipline that was not called cannot pass for one that was.
    seen_status = 99;
    ldisc_ops ops{};
    ops.dcd_change = [](tty_struct*, unsigned status) { seen_status = status; };
    tty_ldisc ld{&ops, &tty};
    tty.ldisc = &ld;
    uart_handle_dcd_change(&uart.port, 1);
    EXPECT_EQ(seen_status, 1u);
    EXPECT_EQ(uart.port.counters.dcd, 1u);
    // The discipline is a local variable, so the tty must let go of it before the function
    // returns.
    tty.ldisc = nullptr;
}

}  // namespace
}  // namespace serialtest
