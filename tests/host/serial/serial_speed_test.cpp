// The speed, divisor and drain-time arithmetic drivers program their UARTs with, and the
// console helpers that parse "console=" options and write log text.
#include "serial_fixture.h"

namespace serialtest {
namespace {

// Puts the same speed in the control flags and in the numeric speed fields, so that the two do not
// contradict each other. CS8 is there for tests that check the character size survives a speed
// change.
ktermios termios_at(tcflag_word baud_code)
{
    ktermios t{};
    t.c_cflag = baud_code | CS8 | CREAD;
    t.c_ispeed = t.c_ospeed = tty_baud_table_speed(baud_code);
    return t;
}

struct baud_case {
    const char* what;
    tcflag_word code;
    u32 flags;
    unsigned min, max;
    // When false, a null pointer is passed for the old settings and old_code has no effect.
    bool with_old;
    tcflag_word old_code;
    // Zero stands for the give-up path, where no speed fits the limits and a warning is logged.
    unsigned expect;
};

class BaudRate : public ::testing::TestWithParam<baud_case> {};

TEST_P(BaudRate, PicksTheSpeedTheHardwareCanDo)
{
    const baud_case& c = GetParam();
    // A zeroed port with just its flags set is enough here; no driver or line is registered.
    serial_port port{};
    port.flags = c.flags;
    ktermios t = termios_at(c.code);
    ktermios old = termios_at(c.old_code);
    host::console_capture log;
    EXPECT_EQ(uart_get_baud_rate(&port, &t, c.with_old ? &old : nullptr, c.min, c.max), c.expect)
        << c.what;
    // Only the give-up path warns.
    EXPECT_EQ(log.has("WARNING"), c.expect == 0) << c.what;
}

// The speed flags act on a request for 38400, and the custom flag leaves the number alone. 921600
// exceeds the 115200 limit: old settings of 19200 win if given, otherwise the result is the limit
// itself. B0 is replaced by 9600, which fits 50 to 115200 but not a minimum of 19200, so the last
// case returns 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaudRate,
    ::testing::Values(
        baud_case{"plain speed in range", B115200, 0, 0, 115200, false, 0, 115200},
        baud_case{"38400 alias 460800", B38400, SPF_SPD_WARP, 0, 500000, false, 0, 460800},
        baud_case{"38400 alias 57600", B38400, SPF_SPD_HI, 0, 500000, false, 0, 57600},
        baud_case{"38400 custom keeps 38400", B38400, SPF_SPD_CUST, 0, 500000, false, 0, 38400},
        baud_case{"hang-up runs the hardware at 9600", B0, 0, 50, 115200, false, 0, 9600},
        baud_case{"too fast falls back to the old speed", B921600, 0, 50, 115200, true, B19200,
                  19200},
        baud_case{"too fast without old clamps below max", B921600, 0, 50, 115200, false, 0,
                  115200},
        baud_case{"hang-up outside the limits gives up", B0, 0, 19200, 115200, false, 0, 0}));

TEST(BaudRateEncoding, ClampingRewritesTheTermiosSpeed)
{
    serial_port port{};
    ktermios t = termios_at(B921600);
    // The call writes to the termios it is given: 921600 goes in and 115200 is left in it.
    EXPECT_EQ(uart_get_baud_rate(&port, &t, nullptr, 50, 115200), 115200u);
    // The caller reports the speed it really set back to user space.
    EXPECT_EQ(tty_termios_baud_rate(&t), 115200u);
    // Rewriting the speed must leave the character size bits of the same flag word alone.
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_word(CS8));
}

TEST(Divisor, RoundsToTheNearestAndHonoursTheCustomDivisor)
{
    serial_port port{};
    // Divided by 16 this clock gives 115200, so the divisors below are 115200 / baud: 1 for 115200
    // and 12 for 9600.
    port.uartclk = 1843200;
    EXPECT_EQ(uart_get_divisor(&port, 115200), 1u);
    EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
    // 1843200 / (16 * 56000) = 2.06: rounds to 2.
    EXPECT_EQ(uart_get_divisor(&port, 56000), 2u);
    // The custom divisor needs both the flag and a request for 38400, where the clock alone would
    // give 3. At 9600 it is ignored and the computed 12 returns.
    port.custom_divisor = 7;
    port.flags = SPF_SPD_CUST;
    EXPECT_EQ(uart_get_divisor(&port, 38400), 7u);
    EXPECT_EQ(uart_get_divisor(&port, 9600), 12u);
}

// The drain time is FIFO size times bits per character times 250 ticks a second, divided by the
// baud rate, plus a margin of 5 ticks. The bits include the start bit, parity and stop bits: 7E2
// is 1 + 7 + 1 + 2 = 11, so 64 * 11 * 250 / 9600 = 18, and 23 with the margin. At 115200 the
// quotient truncates to 0 and the margin is all that remains.
TEST(DrainTimeout, CountsEveryBitOfACharacter)
{
    struct {
        tcflag_word cflag;
        u32 fifo;
        unsigned baud;
        u32 expect;
    } const cases[] = {
        {CS8, 16, 115200, 16 * 10 * 250 / 115200 + 5},               // 8N1: 5
        {CS7 | PARENB | CSTOPB, 64, 9600, 64 * 11 * 250 / 9600 + 5},  // 7E2: 23
        {CS5, 1, 50, 1 * 7 * 250 / 50 + 5},                           // 5N1: 40
        {CS8 | PARENB | CSTOPB, 16, 1200, 16 * 12 * 250 / 1200 + 5},  // 8E2: 45
    };
    for (const auto& c : cases) {
        serial_port port{};
        // Set before the call, because the FIFO size is an input to the calculation.
        port.xmit_fifo_size = c.fifo;
        uart_update_timeout(&port, c.cflag, c.baud);
        EXPECT_EQ(port.drain_timeout, c.expect) << std::hex << c.cflag;
    }
}

TEST(ConsoleOptions, ParseWhatIsThereAndKeepTheDefaults)
{
    struct {
        const char* text;
        int baud, parity, bits, flow;
    } const cases[] = {
        {"115200n8", 115200, 'n', 8, 'x'},
        {"9600e7r", 9600, 'e', 7, 'r'},
        {"115200", 115200, 'd', 5, 'x'},
        {"57600o", 57600, 'o', 5, 'x'},
    };
    for (const auto& c : cases) {
        // Starting values that no text in the table spells out, so a field the parser did not find
        // shows up unchanged. "57600o" sets speed and parity and leaves 5 bits and 'x'.
        int baud = 1, parity = 'd', bits = 5, flow = 'x';
        uart_parse_options(c.text, &baud, &parity, &bits, &flow);
        EXPECT_EQ(baud, c.baud) << c.text;
        EXPECT_EQ(parity, c.parity) << c.text;
        EXPECT_EQ(bits, c.bits) << c.text;
        EXPECT_EQ(flow, c.flow) << c.text;
    }
}

TEST(ConsoleOptions, SetOptionsProgramsThePortAndHandsTheSettingsToTheFirstOpen)
{
    // Parity is accepted in upper case too, and 'r' as flow control turns into CRTSCTS.
    struct {
        int baud, parity, bits, flow;
        tcflag_word cflag;
    } const cases[] = {
        {115200, 'n', 8, 'n', B115200 | CS8},
        {9600, 'e', 7, 'n', B9600 | CS7 | PARENB},
        {19200, 'O', 8, 'r', B19200 | CS8 | PARENB | PARODD | CRTSCTS},
    };
    for (const auto& c : cases) {
        fake_uart u;
        fake_uart_setup(&u, 0);
        console co{};
        EXPECT_EQ(uart_set_options(&u.port, &co, c.baud, c.parity, c.bits, c.flow), 0);
        // Added whatever the options say: receiver on, hang up on close, and modem carrier
        // ignored.
        tcflag_word expect = c.cflag | CREAD | HUPCL | CLOCAL;
        EXPECT_EQ(u.termios.c_cflag, expect) << c.baud;
        // There are no earlier settings to compare with, so the driver is handed a null old
        // termios.
        EXPECT_TRUE(u.termios_old_null);
        EXPECT_EQ(u.termios.c_ospeed, speed_word(c.baud));
        // The console keeps the settings until the first open of its line takes them over and
        // clears them.
        EXPECT_EQ(co.cflag, expect);
        EXPECT_EQ(co.ispeed, u32(c.baud));
        EXPECT_EQ(co.ospeed, u32(c.baud));
        EXPECT_TRUE(u.port.modem_ctrl & SERIAL_MCTRL_DTR);
    }
}

// At namespace scope because the output callback is a lambda without captures; the test clears it
// before use.
std::string console_out;

TEST(ConsoleWrite, SendsCarriageReturnBeforeEachNewline)
{
    console_out.clear();
    serial_port port{};
    const char text[] = "a\nb\n\nc";
    // The length leaves out the terminating NUL. Each newline gets its own carriage return, so the
    // two adjacent ones become two full pairs.
    uart_console_write(&port, text, sizeof(text) - 1,
                       [](serial_port*, unsigned char ch) { console_out += char(ch); });
    EXPECT_EQ(console_out, "a\r\nb\r\n\r\nc");
}

TEST(MatchPort, ComparesTheAddressOfTheAccessMethod)
{
    // Fields that the access method does not use are made to differ in some rows, to show they are
    // ignored: io 1 and 2 for a memory port, memory bases 1 and 2 for an I/O port. Hub ports need
    // both the address and the hub index equal. Different types do not match even at one address,
    // and the unknown type 9 does not match itself.
    struct {
        u8 io_type_a, io_type_b;
        unsigned long io_a, io_b;
        u32 mem_a, mem_b;
        u8 hub_a, hub_b;
        bool match;
    } const cases[] = {
        {SERIAL_IO_MEM, SERIAL_IO_MEM, 0, 0, 0xe0004500, 0xe0004500, 0, 0, true},
        {SERIAL_IO_MEM32BE, SERIAL_IO_MEM32BE, 1, 2, 0xe0004500, 0xe0004500, 0, 0, true},
        {SERIAL_IO_MEM, SERIAL_IO_MEM, 0, 0, 0xe0004500, 0xe0004600, 0, 0, false},
        {SERIAL_IO_MEM, SERIAL_IO_MEM32, 0, 0, 0xe0004500, 0xe0004500, 0, 0, false},
        {SERIAL_IO_PORT, SERIAL_IO_PORT, 0x3f8, 0x3f8, 1, 2, 0, 0, true},
        {SERIAL_IO_PORT, SERIAL_IO_PORT, 0x3f8, 0x2f8, 0, 0, 0, 0, false},
        {SERIAL_IO_HUB6, SERIAL_IO_HUB6, 0x300, 0x300, 0, 0, 1, 1, true},
        {SERIAL_IO_HUB6, SERIAL_IO_HUB6, 0x300, 0x300, 0, 0, 1, 2, false},
        {9, 9, 0, 0, 0, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        serial_port a{}, b{};
        a.io_type = c.io_type_a;
        b.io_type = c.io_type_b;
        a.io_port_base = c.io_a;
        b.io_port_base = c.io_b;
        a.iomem_base = c.mem_a;
        b.iomem_base = c.mem_b;
        a.hub_index = c.hub_a;
        b.hub_index = c.hub_b;
        EXPECT_EQ(uart_match_port(&a, &b), c.match)
            << int(c.io_type_a) << " " << int(c.io_type_b) << " " << std::hex << c.mem_b;
    }
}

}  // namespace
}  // namespace serialtest
