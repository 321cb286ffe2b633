// Terminal ports: opens that wait for carrier and what ends the wait, modem lines at open and
// close, the last close's drain and shutdown, the close timing, and the port's lifetime.
#include "../sched/wait_fixture.h"

#include "tty_fixture.h"

#include <uapi/varnu/fcntl.h>
#include <varnu/slab.h>

namespace termiostest {
namespace {

using schedtest::WaitTest;
using schedtest::test_task;

// Runs port opens and closes against the recording driver, on a base that supplies sleeping tasks,
// so an open that blocks can be seen asleep and then woken. Cases that loop call tty_port_init
// again, which resets the count and the initialized state, and must then set port.ops again.
class PortTest : public TtyTestOn<WaitTest> {
protected:
    tty_port port{};

    void SetUp() override
    {
        TtyTestOn<WaitTest>::SetUp();
        tty_port_init(&port);
        port.ops = &recording_port_ops;
        tty.port = &port;
        host_schedule_timeout = nullptr;
    }

    void TearDown() override
    {
        // The hook is a global that outlives the case, so a timeout stub left installed would
        // carry over into later ones.
        host_schedule_timeout = nullptr;
        tty_port_destroy(&port);
        TtyTestOn<WaitTest>::TearDown();
    }

    // An open as the tty core makes it: under the tty lock.
    int open_locked()
    {
        tty_lock(&tty);
        int rc = tty_port_open(&port, &tty, &file);
        tty_unlock(&tty);
        // Only a successful open counts on the tty side. The close compares tty.count with
        // port.count, so the two have to move together.
        if (rc == 0)
            tty.count++;
        return rc;
    }

    void close_locked()
    {
        tty_lock(&tty);
        tty_port_close(&port, &tty, &file);
        tty_unlock(&tty);
        // Lowered only after tty_port_close has compared the counts. With two opens, lowering it
        // first would show the port a tty count of 1 against its own 2, and the first close would
        // be treated as the last.
        tty.count--;
    }
};

TEST_F(PortTest, NonBlockingOpenSucceedsAtOnceAndRaisesTheLinesUnlessB0)
{
    struct {
        tcflag_word baud;
        const char* calls;
    } cases[] = {{B9600, "port.activate port.raise"}, {B0, "port.activate"}};
    for (const auto& c : cases) {
        drv.calls.clear();
        tty_port_init(&port);
        port.ops = &recording_port_ops;
        tty.termios.c_cflag = (tty.termios.c_cflag & ~CBAUD) | c.baud;
        file.f_flags = O_NONBLOCK;
        // With no carrier, a return of 0 shows that O_NONBLOCK skips the wait.
        drv.carrier = false;
        EXPECT_EQ(open_locked(), 0);
        EXPECT_EQ(drv.joined(), c.calls);
        EXPECT_TRUE(tty_port_initialized(&port));
        EXPECT_TRUE(tty_port_active(&port));
        EXPECT_EQ(port.count, 1);
        EXPECT_EQ(port.tty, &tty);
        // No close runs in this case, so the link the open stored in port.tty is cleared by hand.
        tty_port_tty_set(&port, nullptr);
    }
}

TEST_F(PortTest, BlockingOpenWithClocalDoesNotConsultTheCarrier)
{
    tty.termios.c_cflag |= CLOCAL;
    drv.carrier = false;
    // Starts at a value no open is expected to return, so an opener that never came back cannot
    // pass for success.
    int rc = 1;
    test_task* opener = spawn("opener", [&] { rc = open_locked(); });
    run();
    EXPECT_TRUE(opener->finished);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(drv.joined(), "port.activate port.raise");
    EXPECT_EQ(port.count, 1);
}

TEST_F(PortTest, BlockingOpenWaitsForCarrierAndSettingClocalLaterDoesNotEndIt)
{
    int rc = 1;
    test_task* opener = spawn("opener", [&] { rc = open_locked(); });
    run();
    ASSERT_TRUE(asleep(opener));
    EXPECT_EQ(port.count, 0) << "a waiting opener is not counted";
    EXPECT_EQ(port.blocked_open, 1);

    // CLOCAL is sampled before the wait begins. This wake-up makes the opener look again, find the
    // carrier still down and go back to sleep.
    tty.termios.c_cflag |= CLOCAL;
    wake_up_interruptible(&port.open_wait);
    run();
    EXPECT_TRUE(asleep(opener));

    // The carrier is only a value the opener reads through carrier_raised, so it must be set
    // before the wake-up that makes it read again.
    drv.carrier = true;
    wake_up_interruptible(&port.open_wait);
    run();
    EXPECT_TRUE(opener->finished);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(port.count, 1);
    EXPECT_EQ(port.blocked_open, 0);
    EXPECT_TRUE(tty_port_active(&port));
}

TEST_F(PortTest, ABlockedOpenEndsOnHangUpOrSignal)
{
    struct {
        const char* what;
        unsigned long flags;
        bool hang_up;  // else a signal
        int rc;
    } cases[] = {
        {"hang-up", 0, true, -ERESTARTSYS},
        {"hang-up with notify", TTY_PORT_HUP_NOTIFY, true, -EAGAIN},
        {"signal", 0, false, -ERESTARTSYS},
    };
    for (const auto& c : cases) {
        tty_port_init(&port);
        port.ops = &recording_port_ops;
        // The flag picks what a hung-up opener gets: -EAGAIN with TTY_PORT_HUP_NOTIFY,
        // -ERESTARTSYS without it.
        port.flags = c.flags;
        int rc = 1;
        test_task* opener = spawn(c.what, [&] { rc = open_locked(); });
        run();
        ASSERT_TRUE(asleep(opener)) << c.what;
        if (c.hang_up)
            tty_port_hangup(&port);
        else
            send_signal(opener);
        run();
        EXPECT_TRUE(opener->finished) << c.what;
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(port.blocked_open, 0) << c.what;
        EXPECT_FALSE(tty_port_active(&port)) << c.what;
        tty_port_tty_set(&port, nullptr);
    }
}

TEST_F(PortTest, OnlyTheLastCloseDrainsAndShutsTheLineDown)
{
    // The strings fix the order: drain, flush the discipline, lower the lines if HUPCL is set,
    // shut down, flush again. A console keeps the drain and both flushes but skips lowering and
    // shutdown, so it stays initialized and gets no I/O error flag.
    struct {
        const char* what;
        bool hupcl;
        unsigned closing_wait;
        bool console;
        const char* calls;  // at the last close
    } cases[] = {
        {"hupcl", true, TTY_PORT_CLOSING_WAIT, false,
         "drv.wait_until_sent ld.flush port.lower port.shutdown ld.flush"},
        {"no hupcl", false, TTY_PORT_CLOSING_WAIT, false,
         "drv.wait_until_sent ld.flush port.shutdown ld.flush"},
        {"no wait", true, TTY_PORT_CLOSING_WAIT_NONE, false,
         "ld.flush port.lower port.shutdown ld.flush"},
        {"console", true, TTY_PORT_CLOSING_WAIT, true, "drv.wait_until_sent ld.flush ld.flush"},
    };
    for (const auto& c : cases) {
        tty_port_init(&port);
        port.ops = &recording_port_ops;
        port.closing_wait = c.closing_wait;
        port.console = c.console;
        // An earlier round's shutdown left this flag set; the console round, which expects it
        // clear, must not inherit it.
        tty_clear_flag(&tty, TTYF_IO_ERROR);
        tty.termios.c_cflag = c.hupcl ? (tty.termios.c_cflag | HUPCL) : (tty.termios.c_cflag & ~HUPCL);
        file.f_flags = O_NONBLOCK;
        ASSERT_EQ(open_locked(), 0);
        ASSERT_EQ(open_locked(), 0);
        // Drops what the opens recorded, so the expected strings hold close calls alone.
        drv.calls.clear();

        close_locked();
        EXPECT_EQ(drv.joined(), "") << c.what << ": not the last close";
        EXPECT_EQ(port.count, 1);

        close_locked();
        EXPECT_EQ(drv.joined(), c.calls) << c.what;
        // Without a closing wait the driver's drain is not called, and last_wait_timeout would
        // still hold an earlier round's value.
        if (c.closing_wait != TTY_PORT_CLOSING_WAIT_NONE)
            EXPECT_EQ(drv.last_wait_timeout, long(c.closing_wait)) << c.what;
        EXPECT_EQ(tty_port_initialized(&port), c.console) << c.what;
        EXPECT_EQ(tty_io_error(&tty), !c.console) << c.what;
        EXPECT_FALSE(tty_port_active(&port));
        EXPECT_EQ(port.tty, nullptr);
        EXPECT_EQ(port.count, 0);
    }
}

TEST_F(PortTest, CloseRepairsBadCountsAndSaysSo)
{
    file.f_flags = O_NONBLOCK;
    ASSERT_EQ(open_locked(), 0);
    // A tty count of 1 means this is the final close, so the port's 3 is overruled and ends at 0
    // instead of 2.
    port.count = 3;  // more port opens than the tty has
    tty.count = 1;
    // Calls the port directly because close_locked would also lower tty.count, which this case
    // sets by hand.
    tty_lock(&tty);
    tty_port_close(&port, &tty, &file);
    EXPECT_NE(log.find("ttyT ttyT0: tty_port_close_start: tty->count = 1 port count = 3"),
              std::string::npos)
        << log;
    EXPECT_EQ(port.count, 0);
    EXPECT_FALSE(tty_port_initialized(&port)) << "treated as the last close";

    drv.calls.clear();
    // With 2 here the check for a tty count of 1 stays quiet, and the port's own count goes from 0
    // to -1, is reported and is put back to 0.
    tty.count = 2;  // a close the port never saw an open for
    tty_port_close(&port, &tty, &file);
    tty_unlock(&tty);
    EXPECT_NE(log.find("ttyT ttyT0: tty_port_close_start: bad port count (-1)"), std::string::npos)
        << log;
    EXPECT_EQ(port.count, 0);
    EXPECT_EQ(drv.joined().find("port."), std::string::npos)
        << "an extra close does not touch the line again: " << drv.joined();
}

long captured_timeout;
// Stands in for the sleep: it records the requested ticks and returns 0, as if the whole time had
// passed, so the close finishes without blocking.
long capture_timeout(long timeout)
{
    captured_timeout = timeout;
    return 0;
}

TEST_F(PortTest, DrainDelayWaitsCharacterTimesButAtLeastATenthOfASecond)
{
    // At 250 ticks a second and ten bits a character, drain_delay characters take 2500 x
    // drain_delay / baud ticks, with a floor of 25. At 1200 baud that would give 20, but the fixed
    // 500 applies instead.
    struct {
        tcflag_word baud;
        int drain_delay;
        long ticks;
    } cases[] = {
        {B9600, 10, 25},     // 2500 x 10 / 9600 = 2, below the minimum
        {B2400, 100, 104},   // 2500 x 100 / 2400
        {B1200, 10, 500},    // slow lines wait two seconds
        {B0, 10, 500},       // no speed: no division
    };
    host_schedule_timeout = capture_timeout;
    for (const auto& c : cases) {
        tty_port_init(&port);
        port.ops = &recording_port_ops;
        port.drain_delay = c.drain_delay;
        port.closing_wait = TTY_PORT_CLOSING_WAIT_NONE;
        tty.termios.c_cflag = (tty.termios.c_cflag & ~CBAUD) | c.baud;
        file.f_flags = O_NONBLOCK;
        ASSERT_EQ(open_locked(), 0);
        // No real delay is negative, so a close that never sleeps fails the comparison instead of
        // reusing the previous round's ticks.
        captured_timeout = -1;
        close_locked();
        EXPECT_EQ(captured_timeout, c.ticks) << c.baud;
    }
}

TEST_F(PortTest, FailedActivationLeavesTheCountForTheDriversClose)
{
    drv.activate_result = -EIO;
    file.f_flags = O_NONBLOCK;
    EXPECT_EQ(open_locked(), -EIO);
    // The port counts the failed open while open_locked leaves tty.count at 0. A driver that
    // skipped its close after such a failure would leave the port's count one too high.
    EXPECT_EQ(port.count, 1);
    EXPECT_FALSE(tty_port_initialized(&port));
    tty_port_tty_set(&port, nullptr);
}

TEST_F(PortTest, TheLastReferenceFreesThePortUnlessTheReceivePathStillUsesIt)
{
    auto* p = static_cast<tty_port*>(kzalloc(sizeof(tty_port), GFP_KERNEL));
    tty_port_init(p);
    p->ops = &recording_port_ops;
    ASSERT_EQ(tty_port_alloc_xmit_buf(p), 0);
    ASSERT_NE(p->xmit_buf, nullptr);
    // References go from 1 at init to 2 here, then 1, then 0 at the second put, which is the one
    // that runs destruct.
    tty_port_get(p);
    tty_port_put(p);
    EXPECT_EQ(drv.destructs, 0);
    tty_port_put(p);
    EXPECT_EQ(drv.destructs, 1) << "the driver's destruct frees its own record";
    EXPECT_EQ(p->xmit_buf, nullptr);
    // Valid only because the recording destruct just counts its calls and leaves the memory alone,
    // which also lets xmit_buf be read after the last put.
    kfree(p);

    auto* kept = static_cast<tty_port*>(kzalloc(sizeof(tty_port), GFP_KERNEL));
    tty_port_init(kept);
    // A set itty marks the receive path as still attached, so the final put warns and leaves the
    // port in place.
    kept->itty = &tty;
    tty_port_put(kept);
    EXPECT_NE(log.find("WARNING"), std::string::npos);
    EXPECT_EQ(kept->itty, &tty) << "the port is still there to look at";
    kept->itty = nullptr;
    // The refused put released nothing, so the case has to tear down and free the port itself.
    tty_port_destroy(kept);
    kfree(kept);
}

}  // namespace
}  // namespace termiostest
