// Type detection on the register-file model's variants, the type table's defaults for fixed
// types, port verification and the claiming of the register window.
#include <host_console.h>

#include <varnu/ioport.h>
#include <varnu/irq.h>

#include "u8250_fixture.h"

namespace u8250_test {
namespace {

struct detect_case {
    const char* what;
    chip kind;
    unsigned depth;
    const char* type;
    u32 fifo_size;
    u32 caps;
};

struct DetectTest : PortTest, ::testing::WithParamInterface<detect_case> {
    DetectTest() : PortTest(GetParam().kind, GetParam().depth) {}
    void SetUp() override
    {
        tty_port_init(&state.port);
        prepare(S8250_TYPE_UNKNOWN);
        up.port.flags = 0;
        // No window to claim: detection runs on the mapped registers alone.
        up.port.iomem_base = 0;
    }
};

TEST_P(DetectTest, IdentifiesTheChipAndTakesTheTablesParameters)
{
    const detect_case& c = GetParam();
    host::console_capture log;
    up.port.ops->config_port(&up.port, SERIAL_CONFIG_TYPE);
    EXPECT_STREQ(up.port.ops->type(&up.port), c.type);
    EXPECT_EQ(up.port.xmit_fifo_size, c.fifo_size);
    EXPECT_EQ(up.capabilities, c.caps);
    // The table and the detection agree for every chip the model has.
    EXPECT_EQ(log.text().find("detected caps"), std::string::npos) << log.text();
    if (up.port.type != S8250_TYPE_UNKNOWN) {
        EXPECT_EQ(up.fcr, serial8250_type_row(up.port.type).fcr);
        // Detection leaves the chip quiet: IER off, loopback off.
        EXPECT_EQ(model.ier(), 0);
        EXPECT_FALSE(model.mcr() & uart::MCR_LOOP);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Chips, DetectTest,
    ::testing::Values(detect_case{"nothing_behind", chip::absent, 16, "unknown", 1, 0},
                      detect_case{"i8250", chip::u8250, 1, "8250", 1, 0},
                      detect_case{"i16450", chip::u16450, 1, "16450", 1, 0},
                      detect_case{"i16550a", chip::u16550a, 16, "16550A", 16, 0x100},
                      detect_case{"u6_64_byte_fifo", chip::u16550a, 64, "U6_16550A", 64, 0x900},
                      // The table's 0x700: the EFR and sleep bits on top of the FIFO bit.
                      detect_case{"st16650", chip::st16650, 16, "ST16650", 1, 0x700},
                      detect_case{"fsl_64_byte_mode", chip::fsl64, 64, "16550A_FSL64", 64, 0x100}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(PortTest, FailedLoopbackMeansNoUart)
{
    model.bad_loopback = true;
    up.port.flags = 0;
    up.port.iomem_base = 0;
    up.port.ops->config_port(&up.port, SERIAL_CONFIG_TYPE);
    EXPECT_EQ(up.port.type, S8250_TYPE_UNKNOWN);
}

TEST_F(PortTest, FixedTypeTakesTableDefaultsWhereTheTemplateLeftZero)
{
    serial8250_port p{};
    serial8250_init_port(&p);
    p.port.type = S8250_TYPE_ST16650V2;
    p.port.flags = SPF_FIXED_TYPE;
    p.tx_load_size = 8;
    serial8250_set_defaults(&p);
    EXPECT_EQ(p.port.xmit_fifo_size, 32u);
    EXPECT_EQ(p.tx_load_size, 8u);  // kept
    EXPECT_EQ(p.capabilities, 0x700u);

    // Without the fixed-type flag nothing is filled in.
    serial8250_port q{};
    serial8250_init_port(&q);
    q.port.type = S8250_TYPE_16550A;
    serial8250_set_defaults(&q);
    EXPECT_EQ(q.port.xmit_fifo_size, 0u);
}

TEST(TypeTable, NamesAndUnlistedRows)
{
    EXPECT_STREQ(serial8250_type_row(S8250_TYPE_16C950).name, "16C950/954");
    EXPECT_EQ(serial8250_type_row(S8250_TYPE_SUNIX).fifo_size, 128);
    EXPECT_EQ(serial8250_type_row(16).name, nullptr);  // unlisted
    EXPECT_EQ(serial8250_type_row(500).fifo_size, 0);
    serial8250_port p{};
    p.port.type = 500;
    EXPECT_STREQ(serial8250_op_type(&p.port), "unknown");
}

TEST(VerifyPort, RejectsBadIrqClockAndTypes)
{
    serial8250_port p{};
    struct {
        int irq, base_baud, type, result;
    } cases[] = {
        {5, 115200, 4, 0},      {-1, 115200, 4, -EINVAL}, {5, 9599, 4, -EINVAL}, {5, 9600, 121, 0},
        {5, 9600, 122, -EINVAL}, {5, 9600, 5, -EINVAL},    {5, 9600, 9, -EINVAL}, {5, 9600, -1, -EINVAL},
        {int(nr_irqs), 9600, 4, -EINVAL},
    };
    for (const auto& c : cases) {
        serial_info info{};
        info.irq = c.irq;
        info.base_baud = c.base_baud;
        info.type = c.type;
        EXPECT_EQ(serial8250_op_verify_port(&p.port, &info), c.result) << c.irq << " " << c.base_baud << " " << c.type;
    }
}

TEST_F(PortTest, RegisterWindowIsClaimedOnceAndReleased)
{
    up.port.iomem_base = 0x7e004500;  // a window of this case's own
    up.port.iomem_reg_shift = 2;
    ASSERT_EQ(serial8250_op_request_port(&up.port), 0);
    serial8250_port other{};
    other.port.io_type = SERIAL_IO_MEM;
    other.port.iomem_base = 0x7e004500 + 16;  // inside the 32-byte window
    EXPECT_EQ(serial8250_op_request_port(&other.port), -EBUSY);
    serial8250_op_release_port(&up.port);
    EXPECT_EQ(serial8250_op_request_port(&other.port), 0);
    serial8250_op_release_port(&other.port);
}

TEST_F(PortTest, NothingBehindTheAddressReleasesTheWindow)
{
    uart_model absent(chip::absent);
    absent.attach(&up.port);
    up.port.flags = 0;
    up.port.iomem_base = 0x7e005500;
    up.port.ops->config_port(&up.port, SERIAL_CONFIG_TYPE);
    EXPECT_EQ(up.port.type, S8250_TYPE_UNKNOWN);
    // The window is free again.
    ASSERT_EQ(serial8250_op_request_port(&up.port), 0);
    serial8250_op_release_port(&up.port);
}

}  // namespace
}  // namespace u8250_test
