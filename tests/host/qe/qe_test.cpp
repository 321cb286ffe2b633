// The QE core on its block model: start-up only with a QE node, the command encodings and
// the busy-flag wait, the SNUM tables, the BRG clock and divisors, clock names, the RISC count
// and the firmware description a boot loader left in the tree.
#include "qe_fixture.h"

#include <unistd.h>

#include <host_machine.h>

#include <varnu/errno.h>

namespace varnu::test {
namespace {

using Qe = QeTest;

TEST_F(Qe, WithoutAQeNodeNothingStartsAndNothingIsPrinted)
{
    // The MURAM node is still there, at the top level, so only the missing QE node can be what
    // stops the start-up.
    tree("", default_muram, false);
    EXPECT_EQ(qe_host_start(), -ENODEV);
    EXPECT_EQ(qe_immr, nullptr);
    EXPECT_EQ(model->stores, 0u);
    EXPECT_EQ(log, "");
    EXPECT_EQ(qe_get_num_of_risc(), 0u);
    EXPECT_EQ(qe_get_brg_clk(), 0u);
    EXPECT_EQ(qe_get_firmware_info(), nullptr);
}

TEST_F(Qe, StartUpResetsTheEngineAndPlacesTheSerialDmaBuffer)
{
    tree();
    EXPECT_EQ(qe_host_start(), 0);
    EXPECT_EQ(qe_immr, model->regs);
    ASSERT_EQ(model->commands.size(), 1u);
    // This is 0x80000000 together with the busy flag, 0x00010000. The model records a command only
    // when that flag is written.
    EXPECT_EQ(model->commands[0].cecr, 0x80010000u);
    EXPECT_EQ(reg(QE_CECDR), 0u);  // the reset command leaves the data register alone
    // The 1 KiB buffer aligned to 4 KiB is MURAM's first block.
    EXPECT_EQ(reg(QE_SDEBCR), 0u);
    EXPECT_EQ(reg(QE_SDMR), 0x80002000u);
    // The buffer covers 0x0 to 0x3ff, so the next 4 KiB boundary is 0x1000. Without the buffer,
    // this block would land at 0.
    EXPECT_EQ(cpm_muram_alloc(0x10, 0x1000), 0x1000u);
    EXPECT_EQ(log, "");

    // A second reset keeps the buffer it has.
    qe_engine_reset();
    EXPECT_EQ(reg(QE_SDEBCR), 0u);
    // A second buffer would have taken 0x2000 and pushed this block to 0x3000.
    EXPECT_EQ(cpm_muram_alloc(0x10, 0x1000), 0x2000u);
}

TEST_F(Qe, ARegisterBlockThatCannotBeMappedIsReported)
{
    tree();
    // Only a mapping that starts at the QE's first byte is refused; one of MURAM would still
    // succeed.
    refuse_qe_map = true;
    EXPECT_EQ(qe_host_start(), -ENOMEM);
    EXPECT_EQ(qe_immr, nullptr);
    EXPECT_TRUE(logged("QE: cannot map the register block"));
    EXPECT_EQ(model->stores, 0u);
}

TEST_F(Qe, CommandsPlaceDeviceAndProtocolByCommand)
{
    started();
    // The protocol's place depends on the command and the device: unshifted for assign page, 8
    // bits up for assign RISC, 4 for the USB sub-block and 6 for another sub-block. The two assign
    // commands also shift the device up by 17, so 0x88 becomes 0x01100000, while sub-block codes
    // are used as they stand.
    const struct {
        const char* name;
        u32 cmd, device;
        u8 protocol;
        u32 input, cecr;
    } cases[] = {
        {"assign page", QE_ASSIGN_PAGE, 0x88, 0x05, 0x11, 0x12 | 0x00010000 | 0x01100000 | 0x05},
        {"assign RISC", QE_ASSIGN_RISC, 0x3, 0x2, 0x22, 0x10 | 0x00010000 | (0x3u << 17) | (0x2u << 8)},
        {"USB sub-block", 0x1, QE_CR_SUBBLOCK_USB, 0x3, 0x33, 0x1 | 0x00010000 | 0x03200000 | (0x3u << 4)},
        {"UCC sub-block", 0x2, 0x02200000, 0x3, 0x44, 0x2 | 0x00010000 | 0x02200000 | (0x3u << 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->commands.clear();
        EXPECT_EQ(qe_issue_cmd(c.cmd, c.device, c.protocol, c.input), 1);
        ASSERT_EQ(model->commands.size(), 1u);
        EXPECT_EQ(model->commands[0].cecr, c.cecr);
        EXPECT_EQ(model->commands[0].cecdr, c.input);
    }
}

TEST_F(Qe, ACommandWaitsForTheBusyFlagAndGivesUpOnAStuckEngine)
{
    started();
    // The flag outlasts 20 reads, which is still within the wait, so the command returns 1. Once
    // `stuck` is set the flag does not clear and the result is 0.
    model->busy_reads = 20;
    EXPECT_EQ(qe_issue_cmd(0x1, 0x02000000, 0, 0), 1);
    model->stuck = true;
    EXPECT_EQ(qe_issue_cmd(0x1, 0x02000000, 0, 0), 0);
    EXPECT_EQ(log, "");  // the caller decides what a time-out means
}

using QeDeathTest = QeTest;

TEST_F(QeDeathTest, NoRoomForTheSerialDmaBufferStopsTheSystem)
{
    // 512 bytes of MURAM cannot hold the 1 KiB buffer.
    tree("", R"(
        muram@10000 { #address-cells = <1>; #size-cells = <1>; ranges = <0x0 0x10000 0x8000>;
            data-only@0 { compatible = "fsl,cpm-muram-data"; reg = <0x0 0x200>; }; };)");
    // The statement runs in a child process and the pattern is matched against its standard error,
    // so the captured console has to be echoed there. The restart hook turns the panic's restart
    // into exit code 0, which is the code expected; returning from the statement instead would
    // fail the test.
    EXPECT_EXIT(
        {
            capture->echo_to_stderr();
            host::machine_restart_hook = [](char*) { _exit(0); };
            (void)qe_host_start();
        },
        ::testing::ExitedWithCode(0), "Kernel panic - not syncing: sdma init failed!");
}

// ---- SNUMs ----

TEST_F(Qe, TheSnumTableFollowsTheTree)
{
    // An explicit list of values wins over the count: three bytes given beside a count of 76 yield
    // three SNUMs. An unsupported count yields none, and the message names it.
    const struct {
        const char* props;
        unsigned count;
        std::vector<u8> first;  // the values handed out first, in order
        u8 last;                // the value of the last slot
        const char* message;
    } cases[] = {
        {"", 28, {0x04, 0x05, 0x0c}, 0xe9, nullptr},
        {"fsl,qe-num-snums = <46>;", 46, {0x04, 0x05}, 0x81, nullptr},
        {"fsl,qe-num-snums = <76>;", 76, {0x04, 0x05}, 0xfd, nullptr},
        {"fsl,qe-snums = /bits/ 8 <0x10 0x20 0x30>; fsl,qe-num-snums = <76>;", 3, {0x10, 0x20, 0x30}, 0x30, nullptr},
        // No built-in table has 50 values: none are handed out.
        {"fsl,qe-num-snums = <50>;", 0, {}, 0, "QE: unsupported value of fsl,qe-num-snums: 50"},
        {"fsl,qe-num-snums = <1000>;", 0, {}, 0, "QE: unsupported value of fsl,qe-num-snums: 1000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.props);
        // Each case begins with fresh QE and MURAM state and an empty log, so values, blocks and
        // messages from the case before cannot count towards this one.
        qe_host_reset();
        cpm_muram_host_reset();
        log.clear();
        started(c.props);
        EXPECT_EQ(qe_get_num_of_snums(), c.count);
        for (u8 v : c.first)
            EXPECT_EQ(qe_get_snum(), v);
        int last = 0;
        // Takes what is left so that the final slot's value can be checked. When `first` already
        // covers the whole table nothing is left, `last` stays 0 and the check below is skipped.
        for (unsigned i = unsigned(c.first.size()); i < c.count; i++)
            last = qe_get_snum();
        if (c.count > c.first.size())
            EXPECT_EQ(last, c.last);
        EXPECT_EQ(qe_get_snum(), -EBUSY);
        // A case without a message demands that no line with the "QE:" prefix was logged at all.
        EXPECT_EQ(logged(c.message ? c.message : "QE:"), c.message != nullptr);
    }
}

TEST_F(Qe, SnumsComeBackByValueAndAResetFreesThemAll)
{
    started();
    EXPECT_EQ(qe_get_snum(), 0x04);
    EXPECT_EQ(qe_get_snum(), 0x05);
    EXPECT_EQ(qe_get_snum(), 0x0c);
    qe_put_snum(0x05);
    qe_put_snum(0x77);  // never handed out: nothing changes
    // The search starts from the table's beginning, so the freed second slot is found before the
    // untouched fourth one, 0x0d.
    EXPECT_EQ(qe_get_snum(), 0x05);
    EXPECT_EQ(qe_get_snum(), 0x0d);
    qe_engine_reset();
    EXPECT_EQ(qe_get_snum(), 0x04);
}

// ---- BRGs and clocks ----

TEST_F(Qe, TheBrgClockIsRoundedToWholeKilohertzWhenNearlyThere)
{
    // A clock 2 Hz below or 4 Hz above a whole kilohertz is rounded to it, while 133330995, 5 Hz
    // below, stays as it is. A 64-bit property is not accepted as a frequency and gives 0, as a
    // missing one does.
    const struct {
        const char* props;
        unsigned hz;
    } cases[] = {
        {"brg-frequency = <133332998>;", 133333000}, {"brg-frequency = <133330004>;", 133330000},
        {"brg-frequency = <133330500>;", 133330500}, {"brg-frequency = <133330995>;", 133330995},
        {"brg-frequency = <100000000>;", 100000000}, {"brg-frequency = /bits/ 64 <100000000>;", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.props);
        // The QE is not started here: the clock is read from the tree alone. The reset keeps one
        // case's clock from serving the next.
        qe_host_reset();
        tree(c.props);
        EXPECT_EQ(qe_get_brg_clk(), c.hz);
    }
}

TEST_F(Qe, BrgDivisorsAndTheirEncoding)
{
    // The divisor is clock / (rate * multiplier), and the register holds 0x10000 plus (divisor -
    // 1) << 1. For 9600 baud, 133333000 / 153600 gives 868, and 867 << 1 is 0x6c6. Past 4096 the
    // low bit selects a further division by 16: 5000 becomes 312, so 311 << 1 | 1 is 0x26f. The
    // 8083 and 8084 cores get an odd 867 raised to 868, but a divisor of 3 is kept. A divisor
    // below 1 is refused.
    const struct {
        const char* name;
        u32 pvr;
        unsigned clock, brg, rate, multiplier;
        int result;
        u32 brgc;
    } cases[] = {
        {"9600 baud x16", 0x80211010, 133333000, 1, 9600, 16, 0, 0x000106c6},
        {"divisor 5000 divides by 16", 0x80211010, 80000000, 16, 1000, 16, 0, 0x0001026f},
        {"divisor 4096 does not", 0x80211010, 4096 * 1000, 2, 1000, 1, 0, 0x00011ffe},
        {"odd divisor 867", 0x80211010, 867 * 9600 * 16, 3, 9600, 16, 0, 0x000106c4},
        {"odd divisor on an 8083 core", 0x80830010, 867 * 9600 * 16, 3, 9600, 16, 0, 0x000106c6},
        {"odd divisor on an 8084 core", 0x80840010, 867 * 9600 * 16, 3, 9600, 16, 0, 0x000106c6},
        {"divisor 3 stays on an 8083 core", 0x80830010, 3 * 1000, 4, 1000, 1, 0, 0x00010004},
        {"BRG 0", 0x80211010, 133333000, 0, 9600, 16, -EINVAL, 0},
        {"BRG 17", 0x80211010, 133333000, 17, 9600, 16, -EINVAL, 0},
        {"a rate past the clock", 0x80211010, 1000, 5, 9600, 16, -EINVAL, 0},
        {"rate 0", 0x80211010, 133333000, 6, 0, 16, -EINVAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qe_host_reset();
        cpm_muram_host_reset();
        started("brg-frequency = <" + std::to_string(c.clock) + ">;");
        // The core is switched only after start-up, so just `qe_setbrg` sees it; the fixture's
        // TearDown puts the saved value back.
        host_pvr = c.pvr;
        EXPECT_EQ(qe_setbrg(c.brg, c.rate, c.multiplier), c.result);
        // `started` set the store count to zero, so a refused call must leave the whole block
        // untouched, not merely return an error.
        if (c.result == 0)
            EXPECT_EQ(reg(qe_brgc(c.brg)), c.brgc);
        else
            EXPECT_EQ(model->stores, 0u);
    }
}

TEST_F(Qe, ClockNames)
{
    // A BRG's clock is its own number, 1 to 16, and clkN is N + 16, so clk24 is 40. The result 43
    // means that the name is not a clock: out of range, trailing characters, no digits or a number
    // too long. Case is ignored for none, brg and clk, but not for the pin names.
    const struct {
        const char* name;
        int clock;
    } cases[] = {
        {"none", 0},      {"NONE", 0},      {"brg7", 7},       {"BRG7", 7},          {"Brg16", 16},
        {"brg17", 43},    {"brg0", 43},     {"brg", 43},       {"brg7x", 43},        {"clk1", 17},
        {"CLK3", 19},     {"clk24", 40},    {"clk25", 43},     {"clk-1", 43},        {"rsync_pin", 41},
        {"tsync_pin", 42}, {"TSYNC_PIN", 43}, {"brg99999999999", 43}, {"", 43},       {"gpio3", 43},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qe_clock_source(c.name), c.clock) << c.name;
}

TEST_F(Qe, TheRiscCountNeedsAWholeCell)
{
    tree("fsl,qe-num-riscs = <2>;");
    EXPECT_EQ(qe_get_num_of_risc(), 2u);
    // There is no reset between the two trees, so the changed answer also shows that the count is
    // read again on each call. A one-byte property is too short for a cell and counts as absent.
    tree("fsl,qe-num-riscs = /bits/ 8 <2>;");
    EXPECT_EQ(qe_get_num_of_risc(), 0u);
}

// ---- firmware a boot loader loaded ----

TEST_F(Qe, TheFirmwareNodeDescribesMicrocodeTheBootLoaderLoaded)
{
    std::string long_id(80, 'x');
    tree("", std::string(default_muram) + R"(
        firmware {
            id = ")" + long_id + R"(";
            extended-modes = /bits/ 64 <0x0102030405060708>;
            virtual-traps = <1 2 3 4 5 6 7 8>;
        };)");
    qe_firmware_details* info = qe_get_firmware_info();
    ASSERT_NE(info, nullptr);
    // An id longer than the field is cut to 63 characters and still ends in a zero byte.
    EXPECT_EQ(std::string(info->id), long_id.substr(0, 63));
    EXPECT_EQ(info->extended_modes, 0x0102030405060708u);
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(info->vtraps[i], i + 1);
    // Later calls return the same description, so callers share one object.
    EXPECT_EQ(qe_get_firmware_info(), info);
}

TEST_F(Qe, FirmwarePropertiesOfTheWrongSizeAreLeftOut)
{
    // One cell is 4 bytes where the modes need 8, and three cells are 12 bytes where eight traps
    // need 32. Each property is judged by itself, so the id is still taken and the other fields
    // stay zero.
    tree("", std::string(default_muram) + R"(
        firmware { id = "short"; extended-modes = <1>; virtual-traps = <1 2 3>; };)");
    qe_firmware_details* info = qe_get_firmware_info();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "short");
    EXPECT_EQ(info->extended_modes, 0u);
    EXPECT_EQ(info->vtraps[0], 0u);
}

TEST_F(Qe, WithoutAFirmwareNodeTheTreeIsAskedOnce)
{
    tree();
    EXPECT_EQ(qe_get_firmware_info(), nullptr);
    // The node is added without a reset, and the answer must stay null because the first miss is
    // remembered.
    tree("", std::string(default_muram) + "\n        firmware { id = \"late\"; };");
    EXPECT_EQ(qe_get_firmware_info(), nullptr);
}

}  // namespace
}  // namespace varnu::test
