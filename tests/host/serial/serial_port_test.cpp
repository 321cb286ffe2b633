// Attaching ports to lines and removing them: the announcement in the log, configuration at
// attachment, the line's power and modem state afterwards, the errors of a bad line, and
// removal leaving the line free for the next port.
#include "serial_fixture.h"

#include <varnu/device.h>

namespace serialtest {
namespace {

// Nothing is attached yet: these values come from registration alone, and the loop at the end
// checks that each line has its port operations before a uart arrives.
TEST_F(SerialTest, RegistrationGivesEveryLineAPortAndTheStandardSerialTermios)
{
    tty_driver* d = drv.tty_driver;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->num, 2u);
    EXPECT_STREQ(d->name, "ttyF");
    EXPECT_STREQ(d->driver_name, "fakeserial");
    EXPECT_EQ(d->major, 204);
    EXPECT_EQ(d->minor_start, 64);
    EXPECT_EQ(d->type, TTY_DRV_TYPE_SERIAL);
    EXPECT_EQ(d->subtype, SERIAL_TYPE_NORMAL);
    // Masked to the two flags of interest, so other driver flags may be set without failing the
    // test.
    EXPECT_EQ(d->flags & (TTY_DRV_REAL_RAW | TTY_DRV_DYNAMIC_DEV),
              TTY_DRV_REAL_RAW | TTY_DRV_DYNAMIC_DEV);
    EXPECT_EQ(d->init_termios.c_cflag, 0xCB0Du);
    EXPECT_EQ(d->init_termios.c_ispeed, 9600u);
    EXPECT_EQ(d->init_termios.c_ospeed, 9600u);
    EXPECT_EQ(d->driver_state, &drv);
    for (int i = 0; i < drv.line_count; i++)
        EXPECT_EQ(drv.state[i].port.ops, &serial_tty_port_ops);
}

TEST_F(SerialTest, AttachmentAnnouncesThePortInTheLog)
{
    // The capture starts before attach(), because the announcement is written during the
    // attachment.
    host::console_capture log;
    attach();
    EXPECT_TRUE(log.has("ttyF0 at MMIO 0xe0004500 (irq = 42, base_baud = 115200) is a FAKE16\n"))
        << log.text();
    EXPECT_STREQ(uart.port.name, "ttyF0");
    EXPECT_EQ(uart.port.minor, 64u);
    // Autoconfiguration asked for the type only: the IRQ is not probed.
    EXPECT_EQ(uart.config_flags, SERIAL_CONFIG_TYPE);
    // The link runs both ways: the line's state knows its port and the port knows its state.
    // Removal has to undo the first, which the removal test checks.
    EXPECT_EQ(state()->attached_port, &uart.port);
    EXPECT_EQ(uart.port.state, state());
}

TEST_F(SerialTest, TheAnnouncementNamesTheAddressOfEachAccessMethod)
{
    // Port I/O prints io, the hub type adds hub as an offset, and the memory types leave io at 0
    // because their text shows the base address that fake_uart_setup gave the port. Type 8 matches
    // no known access method, so no address is printed.
    struct {
        u8 io_type;
        unsigned long io;
        u8 hub;
        const char* text;
    } const cases[] = {
        {SERIAL_IO_PORT, 0x3f8, 0, "ttyF0 at I/O 0x3f8 (irq = 42"},
        {SERIAL_IO_HUB6, 0x300, 3, "ttyF0 at I/O 0x300 offset 0x3 (irq = 42"},
        {SERIAL_IO_MEM32BE, 0, 0, "ttyF0 at MMIO 0xe0004500 (irq = 42"},
        {SERIAL_IO_MEM16, 0, 0, "ttyF0 at MMIO 0xe0004500 (irq = 42"},
        {8, 0, 0, "ttyF0 at *unknown* (irq = 42"},
    };
    for (const auto& c : cases) {
        fake_uart u;
        fake_uart_setup(&u, 0);
        u.port.io_type = c.io_type;
        u.port.io_port_base = c.io;
        u.port.hub_index = c.hub;
        host::console_capture log;
        ASSERT_EQ(uart_add_one_port(&drv, &u.port), 0);
        EXPECT_TRUE(log.has(c.text)) << log.text();
        EXPECT_EQ(uart_remove_one_port(&drv, &u.port), 0);
    }
}

TEST_F(SerialTest, TheAnnouncementStartsWithTheOwningDevice)
{
    // The device lives on this test's stack while the port points to it, so the port is removed by
    // hand before the function returns.
    device dev{};
    dev.init_name = "e0004500.serial";
    uart.port.dev = &dev;
    host::console_capture log;
    attach();
    EXPECT_TRUE(log.has("e0004500.serial: ttyF0 at MMIO 0xe0004500 (irq = 42, base_baud = 115200) "
                        "is a FAKE16\n"))
        << log.text();
    (void)uart_remove_one_port(&drv, &uart.port);
    // Records that the port is already off the line, so that it is not removed twice.
    attached = false;
}

TEST_F(SerialTest, AnUnnamedTypeIsAnnouncedAsUnknown)
{
    uart.with_type_name = false;
    host::console_capture log;
    attach();
    EXPECT_TRUE(log.has("base_baud = 115200) is a unknown\n")) << log.text();
}

TEST_F(SerialTest, AttachmentLeavesOnlyDtrAndPowersAnOrdinaryLineOff)
{
    // RTS and OUT2 are raised beforehand to show that attachment clears them: of the three bits
    // just DTR survives, both on the hardware and in the port's own copy.
    uart.port.modem_ctrl = SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS | SERIAL_MCTRL_OUT2;
    attach();
    EXPECT_EQ(uart.mctrl_out, SERIAL_MCTRL_DTR);
    EXPECT_EQ(uart.port.modem_ctrl, SERIAL_MCTRL_DTR);
    // On to configure (from the undefined state, so the driver hears it), then off.
    std::vector<std::string> pm;
    // Only the power calls are picked out, so the other driver calls around them do not affect the
    // count.
    for (const std::string& c : uart.calls)
        if (c == "pm")
            pm.push_back(c);
    EXPECT_EQ(pm.size(), 2u);
    EXPECT_EQ(uart.pm_state, SERIAL_PM_OFF);
    // The driver's idea of the power state and the core's must agree, since the core decides from
    // its copy whether the driver needs a call.
    EXPECT_EQ(state()->power_state, SERIAL_PM_OFF);
}

TEST_F(SerialTest, AConsoleLineStaysPoweredAndRegistersItsConsole)
{
    console co{};
    strcpy(co.name, "ttyF");
    co.index = 0;
    co.write = [](console*, const char*, unsigned) {};
    // The console has to be known to the driver before attach(), because attachment is what
    // registers it.
    drv.cons = &co;
    attach();
    EXPECT_EQ(state()->power_state, SERIAL_PM_ON);
    EXPECT_TRUE(tport()->console);
    EXPECT_TRUE(co.flags & CONSOLE_ENABLED);
    host::console_capture log;
    EXPECT_EQ(uart_remove_one_port(&drv, &uart.port), 0);
    attached = false;
    // Removal takes the console away with its line.
    EXPECT_FALSE(co.flags & CONSOLE_ENABLED);
    EXPECT_TRUE(log.has("printk: console [ttyF0] disabled\n"));
}

// A line without registers never brought its console up: handing the line to another port
// has no console to take down, and says nothing of one.
TEST_F(SerialTest, ALineWhoseConsoleNeverCameUpRemovesWithoutDisablingIt)
{
    console co{};
    strcpy(co.name, "ttyF");
    co.index = 0;
    co.write = [](console*, const char*, unsigned) {};
    drv.cons = &co;
    // With no register address the port is attached but not configured, and its console is not
    // enabled either.
    uart.port.iomem_base = 0;
    attach();
    EXPECT_FALSE(co.flags & CONSOLE_ENABLED);
    host::console_capture log;
    EXPECT_EQ(uart_remove_one_port(&drv, &uart.port), 0);
    attached = false;
    EXPECT_FALSE(log.has("disabled")) << log.text();
}

// Attachment itself goes through; what is skipped is config_port, so the type stays unknown and no
// address is announced.
TEST_F(SerialTest, APortWithoutRegistersIsNotConfigured)
{
    uart.port.iomem_base = 0;
    host::console_capture log;
    attach();
    EXPECT_FALSE(uart.called("config_port"));
    EXPECT_EQ(uart.port.type, SERIAL_PORT_UNKNOWN);
    EXPECT_FALSE(log.has(" at "));
}

TEST_F(SerialTest, AFixedTypeIsKeptAndTheIrqProbedWhenAsked)
{
    // The fixed type takes the type request out of the configuration flags and the automatic IRQ
    // puts the IRQ request in, so config_port sees the IRQ flag alone and type 4 survives.
    uart.port.flags |= SPF_FIXED_TYPE | SPF_AUTO_IRQ;
    uart.port.type = 4;
    attach();
    EXPECT_EQ(uart.config_flags, SERIAL_CONFIG_IRQ);
    EXPECT_EQ(uart.port.type, 4u);
}

TEST_F(SerialTest, BadLinesAreRefused)
{
    fake_uart other;
    fake_uart_setup(&other, 5);
    EXPECT_EQ(uart_add_one_port(&drv, &other.port), -EINVAL);
    attach();
    fake_uart twin;
    fake_uart_setup(&twin, 0);
    EXPECT_EQ(uart_add_one_port(&drv, &twin.port), -EINVAL);
    EXPECT_EQ(state()->attached_port, &uart.port);
}

TEST_F(SerialTest, AttachingToAnUnregisteredDriverFails)
{
    uart_driver never{};
    never.dev_name = "ttyN";
    // Sixteen lines make the port's line number valid, so the refusal comes from the missing
    // registration and not from the range check.
    never.line_count = 16;
    host::console_capture log;
    EXPECT_EQ(uart_add_one_port(&never, &uart.port), -EINVAL);
    EXPECT_EQ(uart.port.state, nullptr);
}

TEST_F(SerialTest, RemovalReleasesThePortAndFreesTheLine)
{
    attach();
    EXPECT_EQ(uart_remove_one_port(&drv, &uart.port), 0);
    attached = false;
    EXPECT_TRUE(uart.called("release_port"));
    EXPECT_EQ(uart.port.type, SERIAL_PORT_UNKNOWN);
    EXPECT_EQ(uart.port.name, nullptr);
    EXPECT_EQ(state()->attached_port, nullptr);
    EXPECT_TRUE(uart.port.flags & SPF_DEAD);
    // No operation can take a reference any more.
    EXPECT_EQ(serial_port_ref(state()), nullptr);
    // The line takes a new port.
    fake_uart next;
    fake_uart_setup(&next, 0);
    ASSERT_EQ(uart_add_one_port(&drv, &next.port), 0);
    // The dead mark belongs to the port that was removed, not to the line, so the successor starts
    // without it.
    EXPECT_FALSE(next.port.flags & SPF_DEAD);
    EXPECT_EQ(uart_remove_one_port(&drv, &next.port), 0);
}

TEST_F(SerialTest, RemovingFromAnEmptyLineFails)
{
    host::console_capture log;
    // The line holds no port, so the one passed in cannot match it; the mismatch is logged and
    // returned as an error.
    EXPECT_EQ(uart_remove_one_port(&drv, &uart.port), -EINVAL);
    EXPECT_TRUE(log.has("Removing wrong port")) << log.text();
}

TEST_F(SerialTest, ADeadPortCannotBeOpened)
{
    attach();
    // The mark is set by hand while the port is still attached, which isolates the check in
    // activate from the rest of a removal. It is cleared afterwards so that the port can leave the
    // line normally.
    uart.port.flags |= SPF_DEAD;
    EXPECT_EQ(serial_tty_port_ops.activate(tport(), &tty), -ENXIO);
    uart.port.flags &= ~SPF_DEAD;
}

TEST_F(SerialTest, SuspendStopsAnOpenLineAndResumeRestartsIt)
{
    open_line();
    uart.port.modem_ctrl = SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS;
    EXPECT_EQ(uart_suspend_port(&drv, &uart.port), 0);
    // The whole list is compared, so the order counts: transmission stops and the modem lines drop
    // before the receiver stops, the transmitter is polled before shutdown, and power goes last.
    // One tx_empty call is enough because the transmitter is already empty.
    EXPECT_EQ(uart.calls, (std::vector<std::string>{"stop_tx", "set_mctrl", "stop_rx", "tx_empty",
                                                    "shutdown", "pm"}));
    EXPECT_TRUE(tty_port_suspended(tport()));
    EXPECT_FALSE(tty_port_initialized(tport()));
    EXPECT_EQ(uart.port.suspended, 1);

    // Cleared so that the checks below see the calls of the resume alone.
    uart.calls.clear();
    EXPECT_EQ(uart_resume_port(&drv, &uart.port), 0);
    EXPECT_TRUE(uart.called("startup"));
    EXPECT_TRUE(uart.called("set_termios"));
    EXPECT_TRUE(uart.called("start_tx"));
    EXPECT_EQ(uart.mctrl_out, SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS);
    EXPECT_TRUE(tty_port_initialized(tport()));
    EXPECT_FALSE(tty_port_suspended(tport()));
    EXPECT_EQ(uart.port.suspended, 0);
}

TEST_F(SerialTest, SuspendReportsATransmitterThatNeverDrains)
{
    open_line();
    uart.tx_empty = 0;
    // Static, because a lambda used as a plain function pointer cannot capture a local; it is
    // reset on the next line as its value outlasts a run of the test.
    static int sleeps;
    sleeps = 0;
    // Advances the clock by the requested time instead of sleeping, so the drain wait ends without
    // real delay.
    host_schedule_timeout = [](long t) {
        sleeps++;
        jiffies += (unsigned long)t;
        return 0L;
    };
    host::console_capture log;
    EXPECT_EQ(uart_suspend_port(&drv, &uart.port), 0);
    // The wait is bounded: after three sleeps the suspend warns, goes on to shut the port down and
    // still returns 0.
    EXPECT_EQ(sleeps, 3);
    EXPECT_TRUE(log.has("ttyF0: Unable to drain transmitter")) << log.text();
    EXPECT_TRUE(uart.called("shutdown"));
}

}  // namespace
}  // namespace serialtest
