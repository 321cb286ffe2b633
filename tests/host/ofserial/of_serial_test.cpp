// The device-tree 16550 driver's port templates: the board's UART, and a table of node
// properties against the template they give (the boot speed's divisor, the register window,
// widths, FIFO options), with the refusals and their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <varnu/errno.h>
#include <varnu/irqdomain.h>
#include <varnu/of_device.h>
#include <varnu/of_platform.h>
#include <varnu/platform_device.h>
#include <varnu/serial_8250.h>
#include <varnu/serial_8250_fsl.h>

#include "../../../drivers/tty/serial/8250/8250_of.h"
#include "../base/fixture.h"
#include "../of/dt_fixture.h"
#include "../of/irq_domain_fixture.h"

namespace {

using namespace varnu;

// Each case goes through load(), which builds a live tree and creates its platform devices, then
// looks a device up by path. TearDown() undoes both, so a test may call TearDown() and SetUp()
// itself to load another tree.
struct OfSerial : test::DeviceModelTest {
    void TearDown() override
    {
        // The looping tests below end with SetUp() and no load(), so the framework's own
        // TearDown() can arrive here with no tree.
        if (of_root) {
            for (of_node* np = of_find_all_nodes(nullptr); np; np = of_find_all_nodes(np)) {
                if (platform_device* pdev = of_find_device_by_node(np)) {
                    // The lookup took a reference. It is dropped at once, and pdev stays usable
                    // because the device is still registered.
                    put_device(&pdev->dev);
                    // Only devices directly below the root are destroyed here; the UART sits under
                    // the soc bus and goes with its parent.
                    if (np != of_root && np->parent == of_root)
                        of_platform_device_destroy(&pdev->dev, nullptr);
                }
            }
        }
        // The reverse of load(): devices first, then interrupt domains, then the nodes that both
        // were made from.
        dt_test::remove_irq_domains();
        dt_test::reset_live_tree();
        DeviceModelTest::TearDown();
    }
    // `pic` is the path of the interrupt controller node, or null for a tree without one. A failed
    // ASSERT returns from load() only, not from the test, so callers still have to check the
    // device they look up.
    void load(const std::vector<char>& blob, const char* pic)
    {
        dt_test::make_live_tree(blob);
        of_core_init();
        // The domain exists before the devices do, so that the UART's interrupt has a controller
        // to be mapped through.
        if (pic)
            ASSERT_NE(dt_test::add_irq_domain(of_find_node_by_path(pic), DOMAIN_BUS_WIRED), nullptr);
        ASSERT_EQ(of_platform_default_populate(nullptr, nullptr, nullptr), 0);
    }
    // Returns a borrowed pointer, good until TearDown() destroys the device. A missing node is
    // reported here, but a node without a device just gives null, which callers must assert on.
    static platform_device* device_of(const char* path)
    {
        of_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        platform_device* pdev = np ? of_find_device_by_node(np) : nullptr;
        if (pdev)
            put_device(&pdev->dev);
        return pdev;
    }
    // The match table keeps the port type as an integer in the `data` pointer. 0 stands for no
    // match, so no usable entry may carry type 0.
    static u32 matched_type(platform_device* pdev)
    {
        const of_device_id* id = of_match_device(of_serial_match_table, &pdev->dev);
        return id ? u32(reinterpret_cast<uintptr_t>(id->data)) : 0;
    }
};

TEST_F(OfSerial, board_uart_is_a_fixed_16550_with_the_freescale_handler)
{
    load(dt_test::compile_dts_file(dt_test::board_dts_path()), "/soc@e0000000/pic@40000");
    platform_device* pdev = device_of("/soc@e0000000/serial@4500");
    ASSERT_NE(pdev, nullptr);
    EXPECT_EQ(matched_type(pdev), S8250_TYPE_16550);
    serial8250_port up{};
    ASSERT_EQ(of_serial_setup_port(pdev, S8250_TYPE_16550, &up), 0);
    EXPECT_EQ(up.port.type, S8250_TYPE_16550);
    EXPECT_EQ(up.port.uartclk, 400000000u);
    EXPECT_EQ(up.port.iomem_base, 0xe0004500u);
    EXPECT_EQ(up.port.iomem_size, 0x100u);
    EXPECT_EQ(up.port.io_type, SERIAL_IO_MEM);
    // The whole flags word is compared, so an extra flag fails the test too.
    EXPECT_EQ(up.port.flags, 0x39000000u | S8250_PF_IOREMAP);
    EXPECT_EQ(up.port.handle_irq, fsl8250_handle_irq);
    // The number is picked when the interrupt is mapped, so only its being non-zero is checked; 0
    // would mean a polled port.
    EXPECT_NE(up.port.irq, 0u);
    EXPECT_EQ(up.port.line, 0u);  // alias serial0
    EXPECT_EQ(up.port.dev, &pdev->dev);
    // No "fifo-size": the FIFO size and its capability come from the type (1, none).
    EXPECT_EQ(up.port.xmit_fifo_size, 0u);
    EXPECT_EQ(up.capabilities, 0u);
    EXPECT_EQ(up.port.custom_divisor, 0u);
    EXPECT_EQ(up.rx_backoff_ms, 0u);
}

// One UART node under a simple bus, with the given compatible and extra properties.
std::vector<char> uart_tree(const std::string& compatible, const std::string& props)
{
    // `compatible` is pasted in as source text, so it brings its own quotes and may be a list;
    // each property in `props` must end in a semicolon. The bus ranges turn reg 0x4500 into CPU
    // address 0xe0004500.
    return dt_test::compile_dts(
        "/ { #address-cells = <1>; #size-cells = <1>;\n"
        "  soc { compatible = \"simple-bus\"; #address-cells = <1>; #size-cells = <1>;\n"
        "    ranges = <0 0xe0000000 0x100000>;\n"
        "    serial@4500 { compatible = " + compatible + "; reg = <0x4500 0x100>;\n" + props +
        "    };\n  };\n};\n");
}

struct prop_case {
    const char* name;
    const char* compatible;
    const char* props;
    int result;
    const char* log;  // expected in the log ("" for nothing particular)
    // Null when there is no template to look at, as in the refused rows. A plain function pointer,
    // so the lambdas cannot capture.
    void (*check)(const serial8250_port& up);
};

// The divisor is clock / (16 * speed): 1843200 / (16 * 115200) = 1. In the huge-speed row 16 *
// 0x10000000 is 2^32, which is 0 in 32 bits and would be divided by; in wider arithmetic the
// quotient is below one half and gives 0.
const prop_case prop_cases[] = {
    {"boot_speed_sets_the_custom_divisor", "\"ns16550a\"",
     "clock-frequency = <1843200>; current-speed = <115200>;", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.port.custom_divisor, 1u); }},
    {"zero_speed_is_ignored_with_a_warning", "\"ns16550a\"",
     "clock-frequency = <1843200>; current-speed = <0>;", 0, "current-speed 0 ignored",
     [](const serial8250_port& up) {
         EXPECT_EQ(up.port.custom_divisor, 0u);
         // The bad speed costs only the divisor; the port is still set up with its clock.
         EXPECT_EQ(up.port.uartclk, 1843200u);
     }},
    {"huge_speed_does_not_wrap_to_a_zero_divisor", "\"ns16550a\"",
     "clock-frequency = <400000000>; current-speed = <0x10000000>;", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.port.custom_divisor, 0u); }},
    {"no_clock_leaves_uartclk_zero", "\"ns16550\"", "", 0, "",
     [](const serial8250_port& up) {
         // A missing clock is no error at this stage. The refusal comes later, at probe, as the
         // last test shows.
         EXPECT_EQ(up.port.uartclk, 0u);
         EXPECT_EQ(up.port.handle_irq, nullptr);
         EXPECT_EQ(up.port.irq, 0u);  // no interrupts property: polled
     }},
    {"reg_offset_moves_the_window", "\"ns16550\"", "reg-offset = <0x10>;", 0, "",
     [](const serial8250_port& up) {
         EXPECT_EQ(up.port.iomem_base, 0xe0004510u);
         // The window shrinks by the offset, 0x100 - 0x10 = 0xf0, so its end stays put. An offset
         // of 0x100 would leave nothing, hence the refusal in the next row.
         EXPECT_EQ(up.port.iomem_size, 0xf0u);
     }},
    {"reg_offset_at_the_size_is_refused", "\"ns16550\"", "reg-offset = <0x100>;", -EINVAL,
     "reg-offset 256 exceeds region size 0x00000100", nullptr},
    {"width_4_big_endian", "\"ns16550\"", "reg-io-width = <4>; big-endian;", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.port.io_type, SERIAL_IO_MEM32BE); }},
    {"width_4_little_endian", "\"ns16550\"", "reg-io-width = <4>; little-endian;", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.port.io_type, SERIAL_IO_MEM32); }},
    {"width_2", "\"ns16550\"", "reg-io-width = <2>;", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.port.io_type, SERIAL_IO_MEM16); }},
    {"width_3_is_refused", "\"ns16550\"", "reg-io-width = <3>;", -EINVAL, "unsupported reg-io-width (3)",
     nullptr},
    {"fifo_options", "\"ns16550a\"",
     "fifo-size = <16>; tx-threshold = <4>; auto-flow-control; overrun-throttle-ms = <10>; "
     "no-loopback-test; reg-shift = <2>;",
     0, "",
     [](const serial8250_port& up) {
         EXPECT_EQ(up.port.xmit_fifo_size, 16u);
         // The load size is the FIFO size less the threshold: 16 - 4 = 12. With a threshold of 16
         // nothing would be left to load, and the row after this one expects 0.
         EXPECT_EQ(up.tx_load_size, 12u);
         EXPECT_EQ(up.capabilities, S8250_CAP_FIFO | S8250_CAP_AFE);
         EXPECT_EQ(up.rx_backoff_ms, 10u);
         EXPECT_EQ(up.port.iomem_reg_shift, 2u);
         EXPECT_TRUE(up.port.flags & S8250_PF_SKIP_LOOPBACK);
     }},
    {"threshold_not_below_the_fifo_is_ignored", "\"ns16550a\"", "fifo-size = <16>; tx-threshold = <16>;", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.tx_load_size, 0u); }},
    {"mmp_registers_are_4_apart", "\"mrvl,mmp-uart\"", "", 0, "",
     [](const serial8250_port& up) {
         EXPECT_EQ(up.port.type, S8250_TYPE_XSCALE);
         // The node has no reg-shift, so the shift follows from the type: 1 << 2 = 4 bytes between
         // registers.
         EXPECT_EQ(up.port.iomem_reg_shift, 2u);
     }},
    {"rt2880_uses_its_own_accessors", "\"ralink,rt2880-uart\"", "", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.port.io_type, SERIAL_IO_AU); }},
    {"freescale_fifo64_gets_the_handler", "\"fsl,16550-FIFO64\", \"ns16550a\"", "", 0, "",
     [](const serial8250_port& up) { EXPECT_EQ(up.port.handle_irq, fsl8250_handle_irq); }},
};

// Each row runs as a test of its own with a fresh fixture, so load() is called once per test here.
class OfSerialProps : public OfSerial, public ::testing::WithParamInterface<prop_case> {};

TEST_P(OfSerialProps, template_from_the_node)
{
    const prop_case& c = GetParam();
    load(uart_tree(c.compatible, c.props), nullptr);
    platform_device* pdev = device_of("/soc/serial@4500");
    ASSERT_NE(pdev, nullptr);
    u32 type = matched_type(pdev);
    // A zero type means the compatible matched nothing, and the setup result would then say
    // nothing about the properties.
    ASSERT_NE(type, 0u);
    serial8250_port up{};
    EXPECT_EQ(of_serial_setup_port(pdev, type, &up), c.result);
    // An empty string skips the log check.
    if (c.log[0])
        EXPECT_TRUE(logged(c.log)) << test::test_log;
    if (c.check)
        c.check(up);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OfSerialProps, ::testing::ValuesIn(prop_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfSerial, match_table_types)
{
    // The types are written as numbers, not constants, so renumbering a constant shows up here.
    // The last row expects matched_type()'s 0 for an unknown compatible.
    struct {
        const char* compatible;
        u32 type;
    } cases[] = {{"\"ns8250\"", 1},           {"\"ns16450\"", 2},  {"\"ns16550a\"", 4},
                 {"\"fsl,ns16550\", \"ns16550\"", 3}, {"\"ns16750\"", 8}, {"\"nvidia,tegra20-uart\"", 20},
                 {"\"mediatek,mtk-btif\"", 117},       {"\"vendor,other-uart\"", 0}};
    for (auto& c : cases) {
        load(uart_tree(c.compatible, ""), nullptr);
        platform_device* pdev = device_of("/soc/serial@4500");
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(matched_type(pdev), c.type) << c.compatible;
        // Clears this tree before the next load(). An ASSERT that leaves the loop early skips
        // this, and the framework's TearDown() cleans up instead.
        TearDown();
        SetUp();
    }
}

}  // namespace

namespace {

using namespace varnu;

// Binding through the platform bus: the refusals that come before the 16550 core takes the
// port (which needs the running serial core) leave the device unbound.
TEST_F(OfSerial, probe_refusals_leave_the_device_unbound)
{
    // The first and third rows give a clock, so the missing clock cannot be what refuses them.
    struct {
        const char* compatible;
        const char* props;
        int error;
    } cases[] = {
        {"\"ns16550\"", "clock-frequency = <1843200>; used-by-rtas;", -EBUSY},  // the firmware owns it
        {"\"ns16550\"", "", -EINVAL},  // no clock: the 16550 core refuses the port
        {"\"ns16550\"", "clock-frequency = <1843200>; reg-io-width = <8>;", -EINVAL},
    };
    for (auto& c : cases) {
        load(uart_tree(c.compatible, c.props), nullptr);
        // The device already exists, so registering the driver probes it straight away.
        // Registration succeeds even when the probe fails; the failure shows in the unbound device
        // and the log.
        ASSERT_EQ(platform_driver_register(&of_serial_driver), 0);
        platform_device* pdev = device_of("/soc/serial@4500");
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(pdev->dev.driver, nullptr) << c.props;
        EXPECT_EQ(platform_get_drvdata(pdev), nullptr) << c.props;
        // The device name is the translated address followed by the node name.
        EXPECT_TRUE(logged("of_serial: probe of e0004500.serial failed with error " + std::to_string(c.error)))
            << test::test_log;
        // Unregistered before the next round, which registers the same driver object again and
        // needs its device to be created with no driver waiting.
        platform_driver_unregister(&of_serial_driver);
        TearDown();
        SetUp();
    }
}

}  // namespace
