// Early consoles: the option's driver names and register descriptions, the console's name
// and index, the announcement, the device-tree route through "stdout-path", the refusals,
// and the 16550 early driver's register sequence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <asm/io.h>
#include <host_hooks.h>
#include <host_io.h>
#include <varnu/console.h>
#include <varnu/errno.h>
#include <varnu/of_fdt.h>
#include <varnu/printk.h>
#include <varnu/serial_core.h>
#include <varnu/serial_earlycon.h>

#include "../../../kernel/printk/internal.h"
#include "../of/dt_fixture.h"

namespace {

using namespace varnu;

// A UART's register window that always reports its transmitter empty, wherever the status
// register lands for the access width.
struct fake_window {
    // Aligned to 4 so that 16-bit and 32-bit register accesses may use the bytes directly.
    // Register n sits at n << shift. In a big-endian 32-bit word its low byte is the fourth, so
    // register 0 is seen at regs[3] there and at regs[0] in the other layouts.
    alignas(4) u8 regs[4096] = {};
    // Address and length of the last successful mapping, kept so that tests can check what the
    // driver asked for.
    unsigned long phys = 0;
    size_t size = 0;
    bool fail = false;
};
// Points into the running fixture. map_window dereferences it without a check, so it has to be set
// before the hook can be called.
fake_window* window;

// Ignores the address when choosing memory: whatever is mapped, its first byte is regs[0]. A
// refused mapping leaves phys and size as they were.
void* map_window(unsigned long phys, size_t size)
{
    if (window->fail)
        return nullptr;
    window->phys = phys;
    window->size = size;
    return window->regs;
}

// Runs an early console against a memory array. The console state is global and outlives a test,
// so TearDown has to put back what a start changed, or the next test begins with a console already
// enabled.
struct Earlycon : ::testing::Test {
    fake_window win;
    void SetUp() override
    {
        // An empty log lets a test search for its own messages without finding those of an earlier
        // one.
        printk_test_reset();
        // LSR (index 5) says "empty" at shift 0, at shift 2 in either byte order, and at shift 1.
        win.regs[5] = win.regs[20] = win.regs[23] = win.regs[10] = 0x60;
        window = &win;
        host::ioremap_hook = map_window;
    }
    void TearDown() override
    {
        // Tests that expect a refusal leave nothing registered, hence the check. Unregistering
        // comes before the window goes away, because the console writes into it.
        if (earlycon_state.con->flags & CONSOLE_ENABLED)
            (void)unregister_console(earlycon_state.con);
        // Clears CONSOLE_ENABLED, which registered() reads, and brings back the replay and boot
        // flags for the next start.
        earlycon_state.con->flags = CONSOLE_REPLAY | CONSOLE_BOOT;
        host::ioremap_hook = nullptr;
        isa_io_base = 0;
        // The blob belongs to a test body's local vector, so this raw pointer must not outlast the
        // test.
        initial_boot_params = nullptr;
        window = nullptr;
        printk_test_reset();
    }
    // Every line in the log, without prefixes.
    static std::string log()
    {
        std::string out;
        // The index and the sequence number advance together: the sequence number tells when to
        // stop, the index where the record lies. log_next is needed for the step because the index
        // is a position in the log buffer, not a count of records.
        u32 idx = oldest_idx;
        for (u64 seq = oldest_seq; seq < next_seq; seq++) {
            char buf[1024];
            size_t n = record_format_text(log_record_at(idx), false, false, buf, sizeof(buf));
            out.append(buf, n);
            idx = log_next(idx);
        }
        return out;
    }
    static bool registered() { return earlycon_state.con->flags & CONSOLE_ENABLED; }
    static int start(const char* text)
    {
        // The option handler takes writable text, so it gets a copy that lives until start
        // returns.
        std::string copy = text;
        return earlycon_option(copy.data());
    }
};

struct option_case {
    const char* name;
    const char* option;
    u8 io_type;
    u8 shift;
    const char* con_name;
    // The number ending the driver's name, split off from it: "uart8250" gives "uart" and 8250,
    // "uart" gives 0. With a letter last, as in "ns16550a", the name stays whole and the index is
    // 0.
    int index;
    // Speed at the head of the options, so "115200n8" gives 115200; 0 when the option names none.
    unsigned baud;
    const char* announce;
};

// The cases cover each access width's register shift: 0 for 8-bit, 1 for 16-bit and 2 for 32-bit.
// In the bare-address case the options end at the space, so "38400 n8" is announced as '38400'.
const option_case option_cases[] = {
    {"uart8250_mmio32be", "uart8250,mmio32be,0xe0004500,115200n8", SERIAL_IO_MEM32BE, 2, "uart", 8250, 115200,
     "earlycon: uart8250 at MMIO32be 0xe0004500 (options '115200n8')\n"},
    {"ns16550_is_ns_16550", "ns16550,mmio,0xe0004500", SERIAL_IO_MEM, 0, "ns", 16550, 0,
     "earlycon: ns16550 at MMIO 0xe0004500 (options '')\n"},
    {"ns16550a_keeps_its_name", "ns16550a,mmio32,0xe0004500,9600", SERIAL_IO_MEM32, 2, "ns16550a", 0, 9600,
     "earlycon: ns16550a0 at MMIO32 0xe0004500 (options '9600')\n"},
    {"uart_mmio16", "uart,mmio16,0xe0004500", SERIAL_IO_MEM16, 1, "uart", 0, 0,
     "earlycon: uart0 at MMIO16 0xe0004500 (options '')\n"},
    {"bare_address_is_mmio", "uart,0xe0004500,38400 n8", SERIAL_IO_MEM, 0, "uart", 0, 38400,
     "earlycon: uart0 at MMIO 0xe0004500 (options '38400')\n"},
    {"io_port", "uart,io,0x3f8", SERIAL_IO_PORT, 0, "uart", 0, 0,
     "earlycon: uart0 at I/O port 0x3f8 (options '')\n"},
};

class EarlyconOption : public Earlycon, public ::testing::WithParamInterface<option_case> {};

TEST_P(EarlyconOption, starts_the_named_driver_on_the_described_port)
{
    const option_case& c = GetParam();
    // Moves the port space so that port 0x3f8 falls on regs[0]. The memory-mapped cases go through
    // map_window instead.
    isa_io_base = reinterpret_cast<unsigned long>(win.regs) - 0x3f8;
    ASSERT_EQ(start(c.option), 0);
    ASSERT_TRUE(registered());
    serial_port* port = earlycon_state.port;
    EXPECT_EQ(port->io_type, c.io_type);
    EXPECT_EQ(port->iomem_reg_shift, c.shift);
    // No option names a clock, so this is the rate the option route assumes.
    EXPECT_EQ(port->uartclk, 1843200u);
    EXPECT_STREQ(earlycon_state.con->name, c.con_name);
    EXPECT_EQ(earlycon_state.con->index, c.index);
    EXPECT_EQ(earlycon_state.baud, c.baud);
    if (c.io_type == SERIAL_IO_PORT) {
        EXPECT_EQ(port->io_port_base, 0x3f8u);
    } else {
        EXPECT_EQ(port->iomem_base, 0xe0004500u);
        EXPECT_EQ(window->phys, 0xe0004500u);
        EXPECT_EQ(window->size, 64u);
    }
    EXPECT_NE(log().find(c.announce), std::string::npos) << log();
    // The boot console replayed the log: the last character it sent is the last newline.
    EXPECT_EQ(win.regs[c.io_type == SERIAL_IO_MEM32BE ? 3 : 0], '\n');
}

INSTANTIATE_TEST_SUITE_P(Cases, EarlyconOption, ::testing::ValuesIn(option_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Earlycon, names_must_end_or_continue_with_a_comma)
{
    // "uart0" is no driver's name: ignored (0), nothing registered.
    EXPECT_EQ(start("uart0,mmio,0xe0004500"), 0);
    EXPECT_EQ(start("uart0"), 0);
    EXPECT_EQ(start("ttyS0,115200"), 0);  // every "console=" word comes here too
    EXPECT_FALSE(registered());
    EXPECT_EQ(log(), "");
}

TEST_F(Earlycon, a_second_option_is_ignored_while_the_first_prints)
{
    ASSERT_EQ(start("uart8250,mmio32be,0xe0004500"), 0);
    EXPECT_EQ(start("uart,mmio,0xe0005500"), 0);
    EXPECT_EQ(earlycon_state.port->iomem_base, 0xe0004500u);
    std::string second = "uart,mmio,0xe0005500";
    // Called directly, the start reports the running console as an error; through the option
    // handler the same text gave 0.
    EXPECT_EQ(earlycon_start(second.data()), -EALREADY);
}

TEST_F(Earlycon, refusals)
{
    // Unparsable register description: the raw text goes to the driver, which has no port.
    EXPECT_EQ(start("uart,pci,0x1000"), -ENODEV);
    EXPECT_FALSE(registered());
    // No options at all: no port either.
    EXPECT_EQ(start("uart8250"), -ENODEV);
    // The registers cannot be mapped.
    win.fail = true;
    EXPECT_EQ(start("uart,mmio,0xe0004500"), -ENODEV);
    EXPECT_NE(log().find("earlycon: earlycon_map: Couldn't map 0xe0004500\n"), std::string::npos) << log();
    EXPECT_FALSE(registered());
}

TEST_F(Earlycon, register_descriptions)
{
    // The type word may be missing, which means plain MMIO, and the address may be hexadecimal or
    // decimal. "mmio32native" is expected to give the big-endian type.
    struct {
        const char* text;
        int result;
        u8 io_type;
        u64 addr;
        const char* options;
    } cases[] = {
        {"mmio,0x10", 0, SERIAL_IO_MEM, 0x10, nullptr},
        {"mmio16,0x10,9600", 0, SERIAL_IO_MEM16, 0x10, "9600"},
        {"mmio32,4096", 0, SERIAL_IO_MEM32, 4096, nullptr},
        {"mmio32be,0xe0004500,115200n8", 0, SERIAL_IO_MEM32BE, 0xe0004500, "115200n8"},
        {"mmio32native,0x20", 0, SERIAL_IO_MEM32BE, 0x20, nullptr},
        {"io,0x3f8", 0, SERIAL_IO_PORT, 0x3f8, nullptr},
        {"0xe0004500,9600", 0, SERIAL_IO_MEM, 0xe0004500, "9600"},
        {"pci,0x10", -EINVAL, 0, 0, nullptr},
        {"mmio8,0x10", -EINVAL, 0, 0, nullptr},
    };
    for (auto& c : cases) {
        // Must outlive the checks below, since the parser may hand back options as a pointer into
        // this text.
        std::string text = c.text;
        u8 io_type = 0xff;
        u64 addr = 0;
        char* options = nullptr;
        ASSERT_EQ(uart_parse_earlycon(text.data(), &io_type, &addr, &options), c.result) << c.text;
        // After a refusal the outputs carry no meaning and are not compared.
        if (c.result)
            continue;
        EXPECT_EQ(io_type, c.io_type) << c.text;
        EXPECT_EQ(addr, c.addr) << c.text;
        if (c.options)
            EXPECT_STREQ(options, c.options) << c.text;
        else
            EXPECT_EQ(options, nullptr) << c.text;
    }
}

TEST_F(Earlycon, alone_it_follows_stdout_path)
{
    std::vector<char> blob = dt_test::compile_dts_file(dt_test::board_dts_path());
    initial_boot_params = blob.data();
    ASSERT_EQ(start(""), 0);
    ASSERT_TRUE(registered());
    serial_port* port = earlycon_state.port;
    EXPECT_EQ(port->io_type, SERIAL_IO_MEM);
    EXPECT_EQ(port->iomem_base, 0xe0004500u);
    // Differs from the 1843200 of the option route, which shows that the clock did not come from
    // that default.
    EXPECT_EQ(port->uartclk, 400000000u);
    // This route maps 4096 bytes, where the option route maps 64.
    EXPECT_EQ(window->size, 4096u);
    // The board's UART matches by its first known compatible, "ns16550a": a name that does not
    // end in digits keeps them and takes index 0.
    EXPECT_STREQ(earlycon_state.con->name, "ns16550a");
    EXPECT_EQ(earlycon_state.baud, 0u);  // no "current-speed": the boot loader's settings stay
    EXPECT_NE(log().find("earlycon: ns16550a0 at MMIO 0xe0004500 (options '')\n"), std::string::npos) << log();
}

TEST_F(Earlycon, stdout_path_speed_and_options)
{
    const std::string tree =
        "/ { #address-cells = <1>; #size-cells = <1>;\n"
        "  aliases { serial0 = &u; };\n"
        "  chosen { stdout-path = \"%s\"; };\n"
        "  soc { compatible = \"simple-bus\"; #address-cells = <1>; #size-cells = <1>;\n"
        "    ranges = <0 0xe0000000 0x100000>;\n"
        "    u: serial@4500 { compatible = \"ns16550a\"; reg = <0x4500 0x100>; reg-offset = <0x10>;\n"
        "      reg-shift = <2>; reg-io-width = <4>; big-endian; current-speed = <115200>;\n"
        "      clock-frequency = <1843200>; };\n"
        "    bad@5500 { compatible = \"ns16550a\"; reg = <0x5500 0x100>; reg-io-width = <3>; };\n"
        "  };\n};\n";
    // Works on a copy, so the "%s" is still in the tree for the next path.
    auto with_path = [&](const char* path) {
        std::string t = tree;
        t.replace(t.find("%s"), 2, path);
        return dt_test::compile_dts(t);
    };
    std::vector<char> blob = with_path("serial0:9600n8");
    initial_boot_params = blob.data();
    ASSERT_EQ(start(""), 0);
    ASSERT_TRUE(registered());
    // The bus ranges move 0x4500 to 0xe0004500, and reg-offset adds 0x10.
    EXPECT_EQ(earlycon_state.port->iomem_base, 0xe0004510u);
    // Follows from reg-io-width 4 together with big-endian.
    EXPECT_EQ(earlycon_state.port->io_type, SERIAL_IO_MEM32BE);
    EXPECT_EQ(earlycon_state.baud, 9600u);  // the path's options win over "current-speed"
    EXPECT_STREQ(earlycon_state.options, "9600n8");
    // Divisor (1843200 + 8 x 9600) / (16 x 9600) = 12 went to DLL/DLM; LCR is back to 8N1.
    EXPECT_EQ(win.regs[12 + 3], 0x03);  // LCR, big-endian word at 3 << 2
    // DLM shares its register with the interrupt enable register, and the divisor is written
    // later, so the high byte of 12 remains. DLL is not checked because the characters sent
    // afterwards overwrite it.
    EXPECT_EQ(win.regs[4 + 3], 0);      // DLM
    // Ends the first console by hand. While it stayed enabled, the next start would be ignored and
    // return 0.
    TearDown();
    SetUp();

    std::vector<char> bad = with_path("/soc/bad@5500");
    initial_boot_params = bad.data();
    EXPECT_EQ(start(""), -EINVAL);
    EXPECT_NE(log().find("earlycon: [ns16550a] unsupported reg-io-width\n"), std::string::npos) << log();
    TearDown();
    SetUp();

    std::vector<char> missing = with_path("/soc/serial@6500");
    initial_boot_params = missing.data();
    // A path that leads to no node is logged but is not an error, unlike the unusable node above.
    EXPECT_EQ(start(""), 0);
    EXPECT_FALSE(registered());
    EXPECT_NE(log().find("OF: fdt: earlycon: stdout-path /soc/serial@6500 not found"), std::string::npos) << log();
}

// The 16550 early driver against a recording register file.
struct reg_access {
    // One access by register number, before any shift; value is what was written or what the read
    // returned.
    bool write;
    int index;
    unsigned value;
    bool operator==(const reg_access&) const = default;
};
// Set to a test's local vector before the driver runs, as both recorders use it unchecked.
std::vector<reg_access>* accesses;
u8 ier_value;

unsigned rec_read(serial_port*, int index)
{
    // Status 0x60 says the transmitter is empty, so a polling loop ends after one read.
    unsigned v = index == 5 ? 0x60 : index == 1 ? ier_value : index == 3 ? 0x03 : 0;
    accesses->push_back({false, index, v});
    return v;
}
void rec_write(serial_port*, int index, int value) { accesses->push_back({true, index, unsigned(value)}); }

TEST_F(Earlycon, early16550_programs_the_line_and_polls_each_character)
{
    std::vector<reg_access> log_;
    accesses = &log_;
    // Bit 6 is set along with the low three, to show that setup clears the low bits and keeps bit
    // 6: 0x47 becomes 0x40.
    ier_value = 0x47;
    serial_port port{};
    port.io_type = SERIAL_IO_AU;
    port.reg_read = rec_read;
    port.reg_write = rec_write;
    port.io_port_base = 1;  // "has a port"
    port.uartclk = 1843200;
    console con{};
    earlycon_device dev{&con, &port, {}, 57600};
    // The write callback receives the console alone, so the device has to be reachable through it.
    con.data = &dev;
    ASSERT_EQ(early16550_setup(&dev, ""), 0);
    // (1843200 + 8 x 57600) / (16 x 57600) = 2.
    std::vector<reg_access> expect = {
        {true, 3, 0x03}, {false, 1, 0x47}, {true, 1, 0x40}, {true, 2, 0},    {true, 4, 0x03},
        {false, 3, 0x03}, {true, 3, 0x83}, {true, 0, 2},    {true, 1, 0},    {true, 3, 0x03},
    };
    // Setting bit 7 of register 3 (0x83) turns registers 0 and 1 into the divisor latch. The
    // divisor 2 goes there as 2 and 0, and then 0x03 restores normal access.
    EXPECT_EQ(log_, expect);

    log_.clear();
    ASSERT_NE(con.write, nullptr);
    con.write(&con, "a\n", 2);
    // The newline goes out as carriage return and newline, so two characters make three writes,
    // each followed by a status read.
    expect = {{true, 0, 'a'}, {false, 5, 0x60}, {true, 0, '\r'}, {false, 5, 0x60}, {true, 0, '\n'}, {false, 5, 0x60}};
    EXPECT_EQ(log_, expect);

    // Without a speed only the interrupts are turned off.
    log_.clear();
    // With 0 there is no divisor to compute, and the line settings already in the chip are left
    // alone.
    dev.baud = 0;
    ASSERT_EQ(early16550_setup(&dev, ""), 0);
    expect = {{false, 1, 0x47}, {true, 1, 0x40}};
    EXPECT_EQ(log_, expect);

    // No port at all.
    port.io_port_base = 0;
    EXPECT_EQ(early16550_setup(&dev, ""), -ENODEV);
    // The vector is about to go out of scope.
    accesses = nullptr;
}

}  // namespace
