// The control surface of a serial line: the port description and who may change what in it,
// the serial ioctls with their errors, the interrupt counters, the /proc/tty/driver text and
// the line's sysfs attributes.
#include "serial_fixture.h"

#include <host_uaccess.h>

#include <host_sysfs.h>
#include <varnu/device.h>
#include <varnu/irq.h>
#include <varnu/seq_file.h>
#include <varnu/sysfs.h>

namespace serialtest {
namespace {

TEST_F(SerialTest, TheDescriptionReportsThePortInUserUnits)
{
    open_line();
    // These two go straight into the port and the line, past set_serial, so the test depends on
    // the reading side alone.
    uart.port.custom_divisor = 3;
    tport()->closing_wait = SERIAL_CLOSING_WAIT_NONE;
    serial_info info;
    // A non-zero fill exposes a field that get_serial leaves unwritten: reserved, io_port_high and
    // iomap_reserved must come back as 0, not as 0xAA bytes.
    memset(&info, 0xAA, sizeof(info));
    ASSERT_EQ(serial_tty_ops.get_serial(&tty, &info), 0);
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(info.line, 0);
    EXPECT_EQ(info.port, 0u);
    EXPECT_EQ(info.irq, 42);
    EXPECT_EQ(info.flags, int(SPF_BOOT_AUTOCONF | SPF_FIXED_PORT));
    EXPECT_EQ(info.xmit_fifo_size, 16);
    EXPECT_EQ(info.custom_divisor, 3);
    // The rate reported is the UART clock divided by 16: 1843200 / 16 = 115200.
    EXPECT_EQ(info.base_baud, 115200);
    // Users see times in hundredths of a second, so 500 ms reads as 50.
    EXPECT_EQ(info.close_delay, 50);  // 125 ticks = 500 ms
    // The "none" value is a marker, not a time, and passes through without conversion from ticks.
    EXPECT_EQ(info.closing_wait, SERIAL_CLOSING_WAIT_NONE);
    EXPECT_EQ(info.io_type, SERIAL_IO_MEM);
    EXPECT_EQ(info.iomem_base, 0xe0004500u);
    EXPECT_EQ(info.reserved, 0);
    EXPECT_EQ(info.io_port_high, 0u);
    EXPECT_EQ(info.iomap_reserved, 0u);
}

// Tests of set_serial on an open line whose address, IRQ and clock may change. SetUp leaves the
// current description in `info`; a test copies it and alters a few fields, so whatever the call
// does comes from those fields.
class SetSerial : public SerialTest {
protected:
    serial_info info;
    void SetUp() override
    {
        SerialTest::SetUp();
        // This has to follow the base SetUp, whose fake_uart_setup sets the flag. With it left on,
        // new values for address, IRQ and clock would be ignored and the tests below would change
        // nothing.
        uart.port.flags &= ~SPF_FIXED_PORT;
        open_line();
        ASSERT_EQ(serial_tty_ops.get_serial(&tty, &info), 0);
    }
};

TEST_F(SetSerial, AUserMayChangeOnlyTheSpeedAliasAndLowLatency)
{
    host::cred_scope user;
    user.unprivileged();
    serial_info mine = info;
    mine.flags |= int(SPF_SPD_VHI | SPF_LOW_LATENCY);
    mine.custom_divisor = 9;
    EXPECT_EQ(serial_tty_ops.set_serial(&tty, &mine), 0);
    // Masking leaves out the flags a user has no say in, such as SPF_BOOT_AUTOCONF, which the port
    // still carries from its setup.
    EXPECT_EQ(uart.port.flags & SPF_USR_MASK, SPF_SPD_VHI | SPF_LOW_LATENCY);
    EXPECT_EQ(uart.port.custom_divisor, 9u);

    // One change to each entry, so that a refusal can be put down to that field.
    struct {
        const char* what;
        void (*change)(serial_info*);
    } const refused[] = {
        {"closing_wait", [](serial_info* i) { i->closing_wait = 100; }},
        {"close_delay", [](serial_info* i) { i->close_delay = 1; }},
        {"irq", [](serial_info* i) { i->irq = 7; }},
        {"port", [](serial_info* i) { i->port = 0x3f8; }},
        {"base_baud", [](serial_info* i) { i->base_baud = 9600; }},
        {"fifo size", [](serial_info* i) { i->xmit_fifo_size = 64; }},
        {"another flag", [](serial_info* i) { i->flags |= int(SPF_SAK); }},
    };
    for (const auto& r : refused) {
        serial_info attempt;
        // Read afresh, because the accepted call above has already changed the flags and the
        // divisor; the entry's change is then the sole difference from the port.
        ASSERT_EQ(serial_tty_ops.get_serial(&tty, &attempt), 0);
        r.change(&attempt);
        EXPECT_EQ(serial_tty_ops.set_serial(&tty, &attempt), -EPERM) << r.what;
    }
    EXPECT_EQ(uart.port.irq, 42u);
    EXPECT_EQ(tport()->close_delay, 125u);
}

TEST_F(SetSerial, TheAdministratorReconfiguresAndTheLineRestarts)
{
    serial_info next = info;
    next.irq = 7;
    next.base_baud = 921600;
    next.closing_wait = 300;  // 3 s
    next.xmit_fifo_size = 64;
    next.flags |= int(SPF_SAK);
    EXPECT_EQ(serial_tty_ops.set_serial(&tty, &next), 0);
    EXPECT_EQ(uart.port.irq, 7u);
    // The base rate is stored as a clock, 16 times as high: 921600 * 16 = 14745600.
    EXPECT_EQ(uart.port.uartclk, 921600u * 16);
    // 300 hundredths are 3000 ms, and at 4 ms a tick that makes 750 ticks.
    EXPECT_EQ(tport()->closing_wait, 750u);
    EXPECT_EQ(uart.port.xmit_fifo_size, 64u);
    EXPECT_TRUE(uart.port.flags & SPF_SAK);
    // The IRQ change shut the line down; it was started again with the hardware.
    EXPECT_TRUE(uart.called("verify_port"));
    // open_line clears the call list when it is done, so a shutdown or startup found here was
    // caused by set_serial.
    EXPECT_TRUE(uart.called("shutdown"));
    EXPECT_TRUE(uart.called("startup"));
    EXPECT_TRUE(tty_port_initialized(tport()));
}

TEST_F(SetSerial, BadValuesAreRefusedBeforeAnythingChanges)
{
    struct {
        const char* what;
        void (*change)(serial_info*);
        // What the fake's verify_port will answer. It is 0 in the first three cases, so their
        // -EINVAL must come from the serial core's own checks; only the last is the driver's
        // refusal.
        int verify;
        int expect;
    } const cases[] = {
        {"irq too large", [](serial_info* i) { i->irq = int(NR_IRQS) + 1; }, 0, -EINVAL},
        {"negative irq", [](serial_info* i) { i->irq = -1; }, 0, -EINVAL},
        {"base_baud below 9600", [](serial_info* i) { i->base_baud = 4800; }, 0, -EINVAL},
        {"driver refuses", [](serial_info* i) { i->irq = 5; }, -EINVAL, -EINVAL},
    };
    for (const auto& c : cases) {
        serial_info attempt = info;
        c.change(&attempt);
        uart.verify_result = c.verify;
        // Without clearing, a shutdown recorded in one case would also fail the cases after it.
        uart.calls.clear();
        EXPECT_EQ(serial_tty_ops.set_serial(&tty, &attempt), c.expect) << c.what;
        EXPECT_FALSE(uart.called("shutdown")) << c.what;
        EXPECT_EQ(uart.port.irq, 42u) << c.what;
        EXPECT_EQ(uart.port.uartclk, 1843200u) << c.what;
    }
    uart.verify_result = 0;
}

TEST_F(SetSerial, ReconfiguringABusyLineFails)
{
    // Stands for a second opener. A new IRQ means shutting the line down, which would cut that
    // opener off, so the request is refused and the IRQ stays.
    tport()->count = 2;
    serial_info next = info;
    next.irq = 9;
    EXPECT_EQ(serial_tty_ops.set_serial(&tty, &next), -EBUSY);
    EXPECT_EQ(uart.port.irq, 42u);
    tport()->count = 1;
}

TEST_F(SetSerial, AFailedClaimOfTheNewRegionRestoresTheOld)
{
    serial_info next = info;
    next.iomem_base = 0xe0004600;
    // The fake now fails every request_port call: first the claim of the new region, then the
    // attempt to take the old one back.
    uart.request_result = -EBUSY;
    EXPECT_EQ(serial_tty_ops.set_serial(&tty, &next), -EBUSY);
    EXPECT_EQ(uart.port.iomem_base, 0xe0004500u);
    // The old region could not be claimed back either: the port is unusable now.
    EXPECT_EQ(uart.port.type, SERIAL_PORT_UNKNOWN);
    // Undo the damage by hand, so that TearDown closes and removes a port that has its type again
    // and a driver that grants requests.
    uart.request_result = 0;
    uart.port.type = 1;
}

TEST_F(SetSerial, ASpeedAliasOnARunningLineIsReportedAndApplied)
{
    serial_info next = info;
    next.flags |= int(SPF_SPD_HI);
    // The capture must be in place before the call that prints the message.
    host::console_capture log;
    uart.calls.clear();
    EXPECT_EQ(serial_tty_ops.set_serial(&tty, &next), 0);
    EXPECT_TRUE(log.has("sets custom speed on ttyF0. This is deprecated.")) << log.text();
    // A speed alias touches neither IRQ nor address, so the running line is reprogrammed in place
    // through set_termios and not restarted.
    EXPECT_TRUE(uart.called("set_termios"));
    EXPECT_FALSE(uart.called("shutdown"));
}

TEST_F(SerialTest, AFixedPortKeepsItsAddressIrqAndClock)
{
    open_line();
    serial_info info;
    ASSERT_EQ(serial_tty_ops.get_serial(&tty, &info), 0);
    info.port = 0x3f8;
    info.irq = 3;
    info.base_baud = 9600;
    // The call succeeds although three of its values are dropped: a caller learns that they were
    // ignored only by reading the description again. Had base_baud been taken, the clock would be
    // 9600 * 16 = 153600.
    EXPECT_EQ(serial_tty_ops.set_serial(&tty, &info), 0);
    EXPECT_EQ(uart.port.io_port_base, 0u);
    EXPECT_EQ(uart.port.irq, 42u);
    EXPECT_EQ(uart.port.uartclk, 1843200u);
}

TEST_F(SerialTest, LineStatusCountsTheRingAsNotYetSent)
{
    open_line();
    // Starts at a value the ioctl would not give, so that a call which stores nothing is noticed.
    u32 lsr = 99;
    unsigned long arg = reinterpret_cast<unsigned long>(&lsr);
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERGETLSR, arg), 0);
    EXPECT_EQ(lsr, u32(TIOCSER_TEMT));
    u8 data[3] = {1, 2, 3};
    // The fake's start_tx only records the call and sends nothing, so the three bytes stay in the
    // ring. Its tx_empty still reports TIOCSER_TEMT; the 0 read next is therefore the core's
    // doing.
    ASSERT_EQ(serial_tty_ops.write(&tty, data, 3), 3);
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERGETLSR, arg), 0);
    EXPECT_EQ(lsr, 0u);
    // A flow character waiting counts too.
    serial_tty_ops.flush_buffer(&tty);
    // The ring has just been flushed, which leaves this character as the one reason for the line
    // to count as not empty.
    uart.port.pending_xchar = 0x11;
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERGETLSR, arg), 0);
    EXPECT_EQ(lsr, 0u);
}

TEST_F(SerialTest, Rs485SettingsNeedTheDriversHook)
{
    open_line();
    rs485_settings r{};
    r.flags = RS485_ENABLED;
    unsigned long arg = reinterpret_cast<unsigned long>(&r);
    // The fixture sets no rs485_apply, and without that hook the ioctl is refused as not
    // supported.
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSRS485, arg), -ENOTTY);

    uart.port.rs485_apply = [](serial_port* p, rs485_settings* s) {
        // The driver keeps what it can do: no delays on this hardware.
        p->rs485 = *s;
        p->rs485.delay_before_send = 0;
        return 0;
    };
    r.delay_before_send = 5;
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSRS485, arg), 0);
    // The hook zeroes the delay in p->rs485 but not in the settings it was handed, so a 0 here
    // shows that the answer is taken from the port.
    EXPECT_EQ(r.delay_before_send, 0u);  // what the driver kept comes back
    rs485_settings back{};
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCGRS485, reinterpret_cast<unsigned long>(&back)), 0);
    EXPECT_EQ(back.flags, u32(RS485_ENABLED));

    // An error from the hook must reach the caller unchanged.
    uart.port.rs485_apply = [](serial_port*, rs485_settings*) { return -ERANGE; };
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSRS485, arg), -ERANGE);
    uart.port.rs485_apply = nullptr;
}

TEST_F(SerialTest, Iso7816SettingsRefuseReservedWords)
{
    open_line();
    uart.port.iso7816_apply = [](serial_port* p, iso7816_settings* s) {
        p->iso7816 = *s;
        return 0;
    };
    iso7816_settings s{};
    s.flags = ISO7816_ENABLED;
    s.reserved[4] = 1;
    unsigned long arg = reinterpret_cast<unsigned long>(&s);
    // The hook above would accept anything, so this refusal is made before the driver is asked.
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSISO7816, arg), -EINVAL);
    s.reserved[4] = 0;
    s.tg = 12;
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSISO7816, arg), 0);
    EXPECT_EQ(uart.port.iso7816.tg, 12u);
    iso7816_settings back{};
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCGISO7816, reinterpret_cast<unsigned long>(&back)), 0);
    EXPECT_EQ(back.flags, u32(ISO7816_ENABLED));
}

TEST_F(SerialTest, IoctlErrors)
{
    open_line();
    u32 v;
    unsigned long good = reinterpret_cast<unsigned long>(&v);
    // Unknown commands go back to the tty core.
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, 0x54FF, 0), -ENOIOCTLCMD);
    // A user address that faults.
    host::user_unmapped = reinterpret_cast<const char*>(&v);
    // The range covers exactly `v`, so storing the result is what faults.
    host::user_unmapped_len = sizeof(v);
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERGETLSR, good), -EFAULT);
    // Both are globals of the host environment and would otherwise make later accesses to this
    // address fault too.
    host::user_unmapped = nullptr;
    host::user_unmapped_len = 0;
    // A line with an I/O error answers nothing but reconfiguration.
    tty_set_flag(&tty, TTYF_IO_ERROR);
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERGETLSR, good), -EIO);
    // This command normally waits for a modem line to change; here it has to return at once with
    // the error.
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCMIWAIT, TIOCM_CTS), -EIO);
    tty_clear_flag(&tty, TTYF_IO_ERROR);
    // Reconfiguration is the administrator's.
    host::cred_scope user;
    user.unprivileged();
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERCONFIG, 0), -EPERM);
}

TEST_F(SerialTest, TheDriversOwnIoctlGetsTheRest)
{
    // A changed copy, since fake_ops is const and shared by all the tests. It is static because
    // TearDown still calls the port through these operations after the test body has returned.
    static serial_port_ops with_ioctl = fake_ops;
    with_ioctl.ioctl = [](serial_port*, unsigned cmd, unsigned long arg) {
        return cmd == 0x54F0 ? int(arg) : -ENOIOCTLCMD;
    };
    uart.port.ops = &with_ioctl;
    open_line();
    // The fake driver hands its argument back, so 17 shows that both the command and the argument
    // got through to it.
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, 0x54F0, 17), 17);
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, 0x54F1, 17), -ENOIOCTLCMD);
}

TEST_F(SerialTest, ReconfigurationDetectsTheTypeAgain)
{
    uart.port.flags |= SPF_AUTO_IRQ;
    open_line();
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERCONFIG, 0), 0);
    // SPF_AUTO_IRQ is what adds the IRQ request; config_port records the flags it was given, and
    // they must be exactly these two.
    EXPECT_EQ(uart.config_flags, SERIAL_CONFIG_TYPE | SERIAL_CONFIG_IRQ);
    EXPECT_TRUE(uart.called("release_port"));
    EXPECT_TRUE(uart.called("shutdown"));
    EXPECT_TRUE(uart.called("startup"));
    EXPECT_TRUE(tty_port_initialized(tport()));
    // As with a change of IRQ, detection shuts the line down and is refused while a second opener
    // is there.
    tport()->count = 2;
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERCONFIG, 0), -EBUSY);
    tport()->count = 1;
}

TEST_F(SerialTest, CountersAreCopiedInTheirUserOrder)
{
    open_line();
    serial_icount& c = uart.port.counters;
    // `c` refers to the port's own counters. The values all differ, so two fields swapped in the
    // copy would show.
    c = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    serial_icounter out{};
    EXPECT_EQ(serial_tty_ops.get_icount(&tty, &out), 0);
    EXPECT_EQ(out.cts, 1);
    EXPECT_EQ(out.dcd, 4);
    EXPECT_EQ(out.rx, 5);
    EXPECT_EQ(out.tx, 6);
    EXPECT_EQ(out.frame, 7);
    EXPECT_EQ(out.overrun, 8);
    EXPECT_EQ(out.parity, 9);
    EXPECT_EQ(out.brk, 10);
    EXPECT_EQ(out.rx_dropped, 11);
    EXPECT_EQ(out.reserved[0], 0);
}

TEST_F(SerialTest, DetachedLinesAnswerWithErrors)
{
    // Installed but never attached: the terminal has its line, while no port was added to the
    // driver for it.
    ASSERT_EQ(install(&tty), 0);
    serial_info info;
    serial_icounter ic{};
    EXPECT_EQ(serial_tty_ops.get_serial(&tty, &info), -EIO);
    EXPECT_EQ(serial_tty_ops.set_serial(&tty, &info), -EIO);
    EXPECT_EQ(serial_tty_ops.get_icount(&tty, &ic), -EIO);
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCSERGETLSR, 0), -EIO);
    EXPECT_EQ(serial_tty_ops.ioctl(&tty, TIOCMIWAIT, TIOCM_CTS), -EIO);
    EXPECT_EQ(serial_tty_ops.tiocmget(&tty), -EIO);
    EXPECT_EQ(serial_tty_ops.break_ctl(&tty, -1), -EIO);
    // These two give no error without a port; they answer as for an empty buffer, with 4095 bytes
    // of room and none waiting.
    EXPECT_EQ(serial_tty_ops.write_room(&tty), 4095u);
    EXPECT_EQ(serial_tty_ops.chars_in_buffer(&tty), 0u);
    // Carrier is reported so that an opener is not held forever on a missing port.
    EXPECT_EQ(serial_tty_port_ops.carrier_raised(tport()), 1);
    // Activation is the step that makes an open of such a line fail.
    EXPECT_EQ(serial_tty_port_ops.activate(tport(), &tty), -ENXIO);
}

// ---- /proc/tty/driver ----

std::string proc_text(uart_driver* drv)
{
    // The buffer is reused and not cleared between calls, so the text is cut at m.count; the
    // returned string is a copy that a later call cannot change.
    static char buf[4096];
    seq_file m{buf, sizeof(buf), 0, 0};
    EXPECT_EQ(serial_proc_show(&m, drv), 0);
    return std::string(buf, m.count);
}

TEST_F(SerialTest, ProcShowsCountersAndModemLinesToTheAdministratorOnly)
{
    attach();
    fake_uart other;
    fake_uart_setup(&other, 1);
    other.port.iomem_base = 0;
    other.port.io_type = SERIAL_IO_PORT;
    other.port.io_port_base = 0x2f8;
    other.port.irq = 3;
    // Dropping SPF_BOOT_AUTOCONF keeps config_port from being run, and that is where the fake
    // gives a port its type.
    other.port.flags = 0;
    ASSERT_EQ(uart_add_one_port(&drv, &other.port), 0);  // not configured: unknown type

    uart.port.counters.tx = 12;
    uart.port.counters.rx = 34;
    uart.port.counters.brk = 2;
    uart.port.counters.rx_dropped = 5;
    uart.port.modem_ctrl = SERIAL_MCTRL_DTR | SERIAL_MCTRL_RTS;
    // The text joins two sources: RTS and DTR are outputs kept in modem_ctrl, CTS and CD are
    // inputs from get_mctrl. DSR, which the fake raises by default, is left out here and so must
    // not be printed.
    uart.mctrl_in = SERIAL_MCTRL_CTS | SERIAL_MCTRL_CAR;

    // Counters that are zero, such as framing errors, are not printed, and a port of unknown type
    // gets no counters at all.
    EXPECT_EQ(proc_text(&drv),
              "serinfo:1.0 driver revision:\n"
              "0: uart:FAKE16 mmio:0xE0004500 irq:42 tx:12 rx:34 brk:2 bo:5 RTS|CTS|DTR|CD\n"
              "1: uart:unknown port:000002F8 irq:3\n");
    // Reading the modem lines powered the line for the read only.
    EXPECT_EQ(state()->power_state, SERIAL_PM_OFF);
    {
        host::cred_scope user;
        user.unprivileged();
        EXPECT_EQ(proc_text(&drv),
                  "serinfo:1.0 driver revision:\n"
                  "0: uart:FAKE16 mmio:0xE0004500 irq:42\n"
                  "1: uart:unknown port:000002F8 irq:3\n");
    }
    // `other` is local to this test and TearDown removes only the fixture's port, so it has to
    // leave the driver before it goes out of scope.
    EXPECT_EQ(uart_remove_one_port(&drv, &other.port), 0);
}

// ---- sysfs ----

std::string read_line_attr(const char* name)
{
    std::string path = std::string("devices/virtual/tty/ttyF0/") + name;
    kernfs_node* kn = sysfs_lookup(nullptr, path.c_str());
    // A missing attribute and a failed read give different texts, so that a test can tell a
    // removed device from a broken one.
    if (!kn)
        return "<none>";
    char buf[PAGE_SIZE_SYSFS];
    auto n = sysfs_read(kn, buf);
    return n < 0 ? "<error>" : std::string(buf, size_t(n));
}

TEST_F(SerialTest, TheLineDeviceShowsThePortDescription)
{
    // Set before attaching. The three flags the port now has are the three bits set in 0x30002000
    // below.
    uart.port.flags |= SPF_LOW_LATENCY;
    attach();
    struct {
        const char* name;
        const char* text;
    } const expect[] = {
        {"type", "1\n"},
        {"line", "0\n"},
        {"port", "0x0\n"},
        {"irq", "42\n"},
        {"flags", "0x30002000\n"},
        {"xmit_fifo_size", "16\n"},
        {"uartclk", "1843200\n"},
        {"close_delay", "50\n"},
        {"closing_wait", "3000\n"},
        {"custom_divisor", "0\n"},
        {"io_type", "2\n"},
        {"iomem_base", "0xE0004500\n"},
        {"iomem_reg_shift", "0\n"},
    };
    for (const auto& e : expect)
        EXPECT_EQ(read_line_attr(e.name), e.text) << e.name;
    // The list ends with a null pointer. Mode 0440 lets owner and group read and nobody write.
    for (attribute** a = serial_line_attr_group.attrs; *a; a++)
        EXPECT_EQ((*a)->mode, 0440) << (*a)->name;
    // The device goes with its port.
    EXPECT_EQ(uart_remove_one_port(&drv, &uart.port), 0);
    // Tells TearDown that the port is already gone, so it is not removed a second time.
    attached = false;
    EXPECT_EQ(read_line_attr("type"), "<none>");
}

}  // namespace
}  // namespace serialtest
