// The "mpc-i2c" controller driver over a model of its registers: the byte sequences of writes,
// reads and counted reads in polled and interrupt mode, the errors a byte can end with, the
// bus recovery of ordinary and A-004447 controllers, the clock divider, and the probe's
// timeout, name and clock set-up from the tree.
#include "../base/fixture.h"
#include "../of/dt_fixture.h"
#include "mpc_i2c_model.h"
#include "../../../drivers/i2c/i2c-core.h"

#include <string>
#include <vector>

#include <asm/delay.h>
#include <asm/pvr.h>
#include <host_alloc.h>
#include <host_hooks.h>
#include <host_io.h>
#include <host_waits.h>
#include <varnu/errno.h>
#include <varnu/i2c.h>
#include <varnu/of.h>
#include <varnu/platform_device.h>

using namespace varnu;
using namespace varnu::test;

namespace {

using bytes = std::vector<u8>;

// These three work on the adapter's own bus_lock and ignore the flags argument, so there is one
// lock level. SetUp must initialise that mutex before a test takes the path through i2c_transfer.
void lock_bus(i2c_adapter* adap, unsigned) { rt_mutex_lock(&adap->bus_lock); }
int trylock_bus(i2c_adapter* adap, unsigned) { return rt_mutex_trylock(&adap->bus_lock); }
void unlock_bus(i2c_adapter* adap, unsigned) { rt_mutex_unlock(&adap->bus_lock); }
const i2c_lock_operations test_lock_ops = {lock_bus, trylock_bus, unlock_bus};

// The driver chooses its way of waiting from i2c.irq, where 0 means polling. Most transfer tests
// run their body once per mode and expect the same control writes from both.
enum class mode { polled, interrupt };
const char* name_of(mode m) { return m == mode::polled ? "polled" : "interrupt"; }

// The fixture builds the driver's record by hand instead of probing. i2c.base points into the
// model's register array, so each register access of the driver lands in the model, which records
// the CR writes that the tests compare as whole sequences. Tests call mpc_i2c_xfer directly, or
// i2c_transfer where the core's retry matters.
class MpcI2cTest : public DeviceModelTest {
protected:
    mpc_i2c_model model;
    mpc_i2c i2c{};
    device parent{};
    // The processor and SoC version words are globals that the clock tests overwrite. They are
    // saved when the fixture is constructed and put back in TearDown, so one test's values do not
    // reach the next.
    u32 saved_pvr = host_pvr, saved_svr = host_svr;

    // The base set-up runs first, then the record is filled with what a transfer reads: device,
    // registers, wait queue, algorithm, lock operations, timeout and driver data.
    void SetUp() override
    {
        DeviceModelTest::SetUp();

        // Sleeps pass in virtual time.
        host_schedule_timeout = [](long timeout) -> long {
            // The whole timeout is added at once and 0 is returned, meaning no time is left. A
            // wait for a byte that never comes thus ends immediately in real time, while jiffies
            // shows the full wait.
            jiffies += timeout;
            return 0;
        };
        jiffies = 5000;
        parent.kobj.name = "e0003000.i2c";
        i2c.dev = &parent;
        i2c.base = model.regs;
        init_waitqueue_head(&i2c.queue);
        i2c.adap.algo = &mpc_i2c_algorithm;
        i2c.adap.lock_ops = &test_lock_ops;
        // One second of virtual time for a byte. ByteThatNeverCompletesTimesOut measures against
        // this same value.
        i2c.adap.timeout = HZ;
        i2c.adap.dev.kobj.name = "i2c-0";
        rt_mutex_init(&i2c.adap.bus_lock);
        // The transfer and recovery entry points receive only the adapter, so the driver data is
        // their way back to the mpc_i2c record.
        dev_set_drvdata(&i2c.adap.dev, &i2c);
        // No recovery is installed by default. Tests of a stuck bus put in their own information.
        i2c.adap.bus_recovery_info = nullptr;
    }
    // Global hooks and version words are restored before the base class cleans up. The name
    // pointers refer to string literals that the devices do not own, so they are cleared as well.
    // A WARNING still in the log fails the test, whichever test it is; one that clears test_log
    // drops the earlier lines from this check.
    void TearDown() override
    {
        host_schedule_timeout = nullptr;
        host_pvr = saved_pvr;
        host_svr = saved_svr;
        parent.kobj.name = nullptr;
        i2c.adap.dev.kobj.name = nullptr;
        EXPECT_FALSE(logged("WARNING")) << test_log;
        DeviceModelTest::TearDown();
    }
    // Selects the mode on both sides, the driver's irq and the model's interrupt target, and
    // empties the recordings so that a sequence can be compared from its first write. Status bits,
    // attached devices and error switches of the model are left as they are; a test that loops
    // over cases must reset those itself.
    void use(mode m)
    {
        i2c.irq = m == mode::interrupt ? 1 : 0;
        model.irq_to = m == mode::interrupt ? &i2c : nullptr;
        model.cr_writes.clear();
        model.cr_at_dummy_read.clear();
        model.isr_calls = 0;
        i2c.interrupt = 0;
    }
};

TEST_F(MpcI2cTest, WriteThenReadRunsOneStartRepeatedStartAndOneStop)
{
    for (mode m : {mode::polled, mode::interrupt}) {
        use(m);
        auto& eeprom = model.add(0x50);
        // The device is reset in each round, so the interrupt round cannot pass on memory or a
        // register pointer left by the polled one.
        eeprom = {};
        eeprom.mem[0x10] = 0x11;
        eeprom.mem[0x11] = 0x22;
        eeprom.mem[0x12] = 0x33;
        u8 reg = 0x10;
        u8 in[3] = {};
        // The first message writes the register number 0x10, the second reads three bytes from
        // there. Both go in one call, so the bus is kept between them and a repeated START joins
        // them.
        i2c_msg msgs[2] = {{0x50, 0, 1, &reg}, {0x50, I2C_MSG_READ, 3, in}};
        EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, msgs, 2), 2) << name_of(m) << test_log;
        // The register pointer moves on with each byte: 0x10, 0x11 and 0x12 give 0x11, 0x22 and
        // 0x33.
        EXPECT_EQ(bytes(in, in + 3), (bytes{0x11, 0x22, 0x33})) << name_of(m);
        // Enable, START + transmit, repeated START, receive acknowledging, the last but one
        // byte turns the acknowledge off, the last switches to transmit, STOP.
        EXPECT_EQ(model.cr_writes, (bytes{0x80, 0xf0, 0xf4, 0xe0, 0xe8, 0xf0, 0x80})) << name_of(m);
        EXPECT_EQ(model.sr() & CSR_MBB, 0) << "the bus was released";
        if (m == mode::interrupt)
            EXPECT_EQ(model.isr_calls, 6) << "address, register, address, three data bytes";
        EXPECT_EQ(i2c.interrupt, 0u) << "the captured status is taken after every byte";
    }
}

TEST_F(MpcI2cTest, WrittenBytesReachTheDevice)
{
    for (mode m : {mode::polled, mode::interrupt}) {
        use(m);
        auto& eeprom = model.add(0x50);
        eeprom = {};
        u8 out[4] = {0x20, 0xde, 0xad, 0xbe};
        // The first of the four bytes is the device's register number, so only three are data:
        // 0xde, 0xad and 0xbe end up at 0x20, 0x21 and 0x22.
        i2c_msg msg = {0x50, 0, 4, out};
        EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), 1) << name_of(m);
        EXPECT_EQ(bytes(eeprom.mem + 0x20, eeprom.mem + 0x23), (bytes{0xde, 0xad, 0xbe})) << name_of(m);
        // Enable, START with transmit, STOP. The number of data bytes does not show here, because
        // sending them needs no change of the control register.
        EXPECT_EQ(model.cr_writes, (bytes{0x80, 0xf0, 0x80})) << name_of(m);
    }
}

TEST_F(MpcI2cTest, SingleByteReadIsNotAcknowledged)
{
    for (mode m : {mode::polled, mode::interrupt}) {
        use(m);
        model.add(0x68).mem[0] = 0x45;
        // This read has no register write before it, so the device's pointer is set by hand to the
        // byte prepared at 0.
        model.devices[0x68].pointer = 0;
        u8 in = 0;
        i2c_msg msg = {0x68, I2C_MSG_READ, 1, &in};
        EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), 1) << name_of(m);
        EXPECT_EQ(in, 0x45) << name_of(m);
        ASSERT_FALSE(model.cr_at_dummy_read.empty());
        // The only byte is also the last one. The dummy read starts clocking it in, so the
        // acknowledge must already be off by then; with 0xe0 instead of 0xe8 the device would be
        // told to send another byte.
        EXPECT_EQ(model.cr_at_dummy_read[0], 0xe8) << "no acknowledge set before the dummy read";
        // Compared with the three-byte read, the 0xe0 step is missing: the receive phase begins at
        // 0xe8, then goes to 0xf0 and the STOP.
        EXPECT_EQ(model.cr_writes, (bytes{0x80, 0xf0, 0xe8, 0xf0, 0x80})) << name_of(m);
    }
}

// No device is added at 0x33, so the address byte goes unanswered. The result must be -ENXIO both
// when the byte completes with the refusal and when only the refusal bit shows after the time is
// out. In the second case it must not be taken for a timeout, which would give -ETIMEDOUT and a CR
// write of 0x00.
TEST_F(MpcI2cTest, AbsentDeviceFailsAfterItsAddressByte)
{
    struct {
        const char* what;
        u16 flags;
        bool silent;  // RXAK without the pending flag: known only once the byte's time is out
        bytes cr;
    } cases[] = {
        // The not-acknowledged address writes CR = 0x80, then the transfer's STOP.
        {"write", 0, false, {0x80, 0xf0, 0x80, 0x80}},
        {"read", I2C_MSG_READ, false, {0x80, 0xf0, 0x80, 0x80}},
        {"write, no flag", 0, true, {0x80, 0xf0, 0x80, 0x80}},
        {"read, no flag", I2C_MSG_READ, true, {0x80, 0xf0, 0x80, 0x80}},
    };
    for (mode m : {mode::polled, mode::interrupt}) {
        for (const auto& c : cases) {
            use(m);
            model.silent_nak = c.silent;
            // Clears the status bits left by the previous case, since use() does not touch them.
            model.sr() = 0;
            u8 buf[2] = {1, 2};
            i2c_msg msg = {0x33, c.flags, 2, buf};
            EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), -ENXIO) << c.what << " " << name_of(m);
            EXPECT_EQ(model.cr_writes, c.cr) << c.what << " " << name_of(m);
            // For the read cases this shows that the driver stops at the address and never goes on
            // to the dummy read.
            EXPECT_TRUE(model.cr_at_dummy_read.empty()) << "no byte was clocked in";
        }
    }
}

// The first byte received says how many follow, and the driver adds it to msg.len while the
// transfer runs: a count of 3 turns the length 1 into 4. The stream bytes(33, 32) is 33 bytes of
// value 32, which is a count of 32 and then 32 data bytes, giving a length of 33. Counts of 0 and
// 33 end in -EPROTO and leave the length at 1.
TEST_F(MpcI2cTest, CountedReadExtendsByTheFirstByte)
{
    struct {
        const char* what;
        bytes stream;
        int result;
        u16 len;
    } cases[] = {
        {"three data bytes", {3, 0xa, 0xb, 0xc}, 1, 4},
        {"one data byte", {1, 0x7}, 1, 2},
        {"the largest count", bytes(33, 32), 1, 33},
        {"a count of 0", {0}, -EPROTO, 1},
        {"a count over 32", {33}, -EPROTO, 1},
    };
    for (const auto& c : cases) {
        use(mode::interrupt);
        auto& dev = model.add(0x2c);
        dev = {};
        dev.stream = c.stream;
        // The buffer must hold the count byte and the largest block, because the driver writes
        // past the length of 1 that the message starts with.
        u8 buf[SMBUS_BLOCK_MAX + 2] = {};
        i2c_msg msg = {0x2c, I2C_MSG_READ | I2C_MSG_RECV_LEN, 1, buf};
        EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), c.result) << c.what;
        EXPECT_EQ(msg.len, c.len) << c.what;
        // The contents are compared only on success, count byte included. After -EPROTO only the
        // length is checked.
        if (c.result > 0)
            EXPECT_EQ(bytes(buf, buf + msg.len), c.stream) << c.what;
        // A counted read acknowledges the count byte (CR 0xE0), whatever follows.
        ASSERT_FALSE(model.cr_at_dummy_read.empty()) << c.what;
        EXPECT_EQ(model.cr_at_dummy_read[0], 0xe0) << c.what;
        EXPECT_EQ(model.cr_writes.back(), 0x80) << c.what << ": STOP after an error too";
    }
}

TEST_F(MpcI2cTest, ArbitrationLossIsRetriedByTheCore)
{
    use(mode::polled);
    auto& dev = model.add(0x50);
    u8 out[2] = {0, 0x5a};
    i2c_msg msg = {0x50, 0, 2, out};
    // The loss applies to one attempt, so it is set again before the second call. The driver
    // itself does not retry: it returns -EAGAIN, and i2c_transfer repeats the message because
    // retries is now 1. The first attempt there loses and the second delivers 0x5a to register 0.
    model.lose_arbitration = true;
    EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), -EAGAIN);
    model.lose_arbitration = true;
    i2c.adap.retries = 1;
    EXPECT_EQ(i2c_transfer(&i2c.adap, &msg, 1), 1) << "the second attempt wins the bus";
    EXPECT_EQ(dev.mem[0], 0x5a);
}

TEST_F(MpcI2cTest, ByteThatNeverCompletesTimesOut)
{
    for (mode m : {mode::polled, mode::interrupt}) {
        use(m);
        model.add(0x50);
        model.never_complete = true;
        u8 b = 0;
        i2c_msg msg = {0x50, 0, 1, &b};
        unsigned long start = jiffies;
        EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), -ETIMEDOUT) << name_of(m);
        // The difference of two jiffies values is taken, not an absolute time. At least the
        // adapter's timeout of HZ must have passed, all of it through the schedule hook of SetUp
        // or the driver's own polling.
        EXPECT_GE(jiffies - start, HZ) << name_of(m);
        // The module is switched off on the timeout, then the STOP still runs.
        EXPECT_EQ(model.cr_writes, (bytes{0x80, 0xf0, 0x00, 0x80})) << name_of(m);
        model.never_complete = false;
    }
}

// Nine START / repeated-START pulses with the module cycled, then one STOP.
bytes ordinary_recovery()
{
    bytes b;
    // Each pulse is three control writes: module off, START, repeated START. Nine of them make 27
    // writes, and the closing pair brings the sequence to 29.
    for (int i = 0; i < 9; i++)
        b.insert(b.end(), {0x00, 0xa0, 0xa4});
    b.insert(b.end(), {0x80, 0x00});
    return b;
}

TEST_F(MpcI2cTest, BusBusyBeforeTheTransferIsRecoveredAndFails)
{
    use(mode::polled);
    i2c.adap.bus_recovery_info = nullptr;
    static i2c_bus_recovery_info info = {.recover_bus = mpc_i2c_recover_bus};
    i2c.adap.bus_recovery_info = &info;
    model.add(0x50);
    // The bus is seen as busy from the start, so the transfer enables the module and then never
    // sends its own START. What follows the first 0x80 is the recovery alone.
    model.hold_busy = true;
    u8 b = 0;
    i2c_msg msg = {0x50, 0, 1, &b};
    // delayed_us only accumulates, so the test takes the difference around the call.
    unsigned long long delayed = host::delayed_us;
    // The recovery does not resume the message. The caller gets -EIO and nothing was sent.
    EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), -EIO);
    bytes want = {0x80};
    bytes rec = ordinary_recovery();
    want.insert(want.end(), rec.begin(), rec.end());
    EXPECT_EQ(model.cr_writes, want);
    // Nine pulses of 15 us, eight gaps of 5 us and a last 15 us give 135 + 40 + 15 = 190 us.
    EXPECT_EQ(host::delayed_us - delayed, 9u * 15 + 8u * 5 + 15) << "no wait after the ninth pulse";
    EXPECT_TRUE(model.cr_at_dummy_read.empty());
}

TEST_F(MpcI2cTest, BusStuckAfterTheStopIsRecoveredAndFails)
{
    use(mode::polled);
    static i2c_bus_recovery_info info = {.recover_bus = mpc_i2c_recover_bus};
    i2c.adap.bus_recovery_info = &info;
    model.add(0x50);
    u8 out[1] = {0};
    i2c_msg msg = {0x50, 0, 1, out};
    // The device keeps the bus from the STOP on.
    struct stick {
        // Replaces the model's write hook. It calls store() first, so that cr_writes already
        // contains the current write when its size is tested. The value 0x80 alone would not do,
        // since it is also the enable at the start; being the third write identifies the STOP.
        static void after(void* m, size_t off, unsigned w)
        {
            auto* model = static_cast<mpc_i2c_model*>(m);
            model->store(off);
            if (off == MPC_I2C_CR && model->cr() == 0x80 && model->cr_writes.size() == 3)
                model->hold_busy = true;
        }
    };
    model.window.after_write = stick::after;
    // The data byte has been sent by now, yet the transfer reports -EIO, because the bus did not
    // become free after the STOP.
    EXPECT_EQ(mpc_i2c_xfer(&i2c.adap, &msg, 1), -EIO);
    bytes want = {0x80, 0xf0, 0x80};
    bytes rec = ordinary_recovery();
    want.insert(want.end(), rec.begin(), rec.end());
    EXPECT_EQ(model.cr_writes, want);
}

// The three switches decide what the model shows during the recovery: bus busy, arbitration lost,
// byte complete. They choose the branch and the place where a wait runs out. When a wait fails,
// the sequence ends there: without a completed byte the closing 0x80 or 0x82 is missing.
TEST_F(MpcI2cTest, ErratumA004447Sequences)
{
    struct {
        const char* what;
        bool mbb, mal, mif;
        bytes cr;
        const char* message;
    } cases[] = {
        {"bus busy, no arbitration loss", true, false, true, {0xa0, 0x80}, nullptr},
        {"arbitration lost", true, true, true, {0xa0, 0x00, 0x22, 0xa2, 0x82}, nullptr},
        {"bus never busy", false, false, true, {0xa0}, "timeout waiting for CSR_MBB"},
        {"no byte completes", true, false, false, {0xa0}, "timeout waiting for CSR_MIF"},
        {"arbitration lost, no byte completes", true, true, false, {0xa0, 0x00, 0x22, 0xa2},
         "timeout waiting for CSR_MIF"},
    };
    // This flag makes mpc_i2c_recover_bus take the erratum's sequence instead of the nine pulses.
    i2c.has_errata_A004447 = true;
    for (const auto& c : cases) {
        use(mode::polled);
        test_log.clear();
        // The status and the model's recovery state survive a case, so both are cleared before the
        // switches are set.
        model.sr() = 0;
        model.in_recovery = false;
        model.recovery_mbb = c.mbb;
        model.recovery_mal = c.mal;
        model.recovery_mif = c.mif;
        unsigned long long delayed = host::delayed_us;
        // The return value is 0 even when a wait timed out. Such a failure shows only in the log,
        // which is why the message is checked too.
        EXPECT_EQ(mpc_i2c_recover_bus(&i2c.adap), 0) << c.what;
        EXPECT_EQ(model.cr_writes, c.cr) << c.what;
        if (c.message) {
            EXPECT_TRUE(logged(c.message)) << c.what << ": " << test_log;
            EXPECT_LE(host::delayed_us - delayed, 101u) << c.what << ": the wait is bounded by 100 us";
        } else {
            EXPECT_FALSE(logged("timeout waiting")) << c.what << ": " << test_log;
        }
    }
}

// ---- the clock divider, over a tree with the soc's bus frequency ----

class MpcI2cClockTest : public MpcI2cTest {
protected:
    void SetUp() override
    {
        MpcI2cTest::SetUp();
        fsl_soc_host_reset();  // the SoC facts are read from this case's tree
        // The soc node gives the bus frequency of 400 MHz, from which every expected rate in these
        // tests is worked out.
        dt_test::make_live_tree(dt_test::compile_dts(
            "/ { #address-cells = <1>; #size-cells = <1>; soc { device_type = \"soc\"; compatible = \"simple-bus\";"
            " #address-cells = <1>; #size-cells = <1>; ranges = <0 0xe0000000 0x100000>;"
            " bus-frequency = <400000000>; }; };"));
    }
    void TearDown() override
    {
        dt_test::reset_live_tree();
        MpcI2cTest::TearDown();
    }
};

// The source clock is the bus frequency over the prescaler. For 100 kHz with prescaler 2, 200 MHz
// / 100000 = 2000; the first divider not below that is 2048, giving 97656 Hz. With prescaler 1 the
// quotient is 4000 and the divider 4096: the same rate, but another FDR value. Requests beyond
// either end of the table take the end's divider. In the last case SVR >> 8 is 0x803800, which
// differs from the listed 0x803000 just by bit 0x800.
TEST_F(MpcI2cClockTest, DividerIsTheFirstAtOrAboveTheRequest)
{
    struct {
        const char* what;
        u32 pvr, svr;
        u32 clock;
        u32 real;
        u8 dfsrr, fdr;
        bool printed;
    } cases[] = {
        {"100 kHz, prescaler 2", 0x80211010, 0x80f10010, 100000, 97656, 0x01, 0x2f, true},
        {"legacy request 0", 0x80211010, 0x80f10010, 0, 400000000u / 2 / 49152, 0x10, 0x31, false},
        {"below the table: the largest divider", 0x80211010, 0x80f10010, 1, 400000000u / 2 / 61440, 0x01, 0x1f,
         true},
        {"above the table: the smallest divider", 0x80211010, 0x80f10010, 10000000, 400000000u / 2 / 160, 0x01,
         0x20, true},
        {"another core: prescaler 1", 0x80120000, 0x80f10010, 100000, 400000000u / 4096, 0x01, 0x33, true},
        {"an SoC of the prescaler-1 list", 0x80211010, 0x80300010, 100000, 400000000u / 4096, 0x01, 0x33, true},
        {"the list's version with bit 0x800 set", 0x80211010, 0x80380010, 100000, 400000000u / 4096, 0x01, 0x33,
         true},
    };
    for (const auto& c : cases) {
        test_log.clear();
        // The prescaler is chosen from these two words, so they must be set before the set-up
        // call.
        host_pvr = c.pvr;
        host_svr = c.svr;
        // Registers and real_clk are cleared so that values from the previous case cannot satisfy
        // this one.
        model.regs[MPC_I2C_FDR] = model.regs[MPC_I2C_DFSRR] = 0;
        i2c.real_clk = 0;
        mpc_i2c_setup_8xxx(nullptr, &i2c, c.clock);
        EXPECT_EQ(i2c.real_clk, c.real) << c.what;
        EXPECT_EQ(model.regs[MPC_I2C_DFSRR], c.dfsrr) << c.what;
        EXPECT_EQ(model.regs[MPC_I2C_FDR], c.fdr) << c.what;
        std::string line = "clock " + std::to_string(c.real) + " Hz (dfsrr=" + std::to_string(c.dfsrr) +
                           " fdr=" + std::to_string(c.fdr) + ")";
        EXPECT_EQ(logged(line), c.printed) << c.what << ": " << test_log;
        if (!c.printed)
            EXPECT_FALSE(logged("clock ")) << c.what;
        // The bus never runs faster than asked, except below the table.
        if (c.clock > 400000000u / 2 / 61440)
            EXPECT_LE(i2c.real_clk, c.clock) << c.what;
    }
}

TEST_F(MpcI2cClockTest, PreserveLeavesTheDividerAlone)
{
    // Arbitrary nonzero values that no set-up here produces, so any write would show. real_clk
    // stays 0 because no rate was computed.
    model.regs[MPC_I2C_FDR] = 0x2b;
    model.regs[MPC_I2C_DFSRR] = 0x07;
    mpc_i2c_setup_8xxx(nullptr, &i2c, MPC_I2C_CLOCK_PRESERVE);
    EXPECT_EQ(model.regs[MPC_I2C_FDR], 0x2b);
    EXPECT_EQ(model.regs[MPC_I2C_DFSRR], 0x07);
    EXPECT_EQ(i2c.real_clk, 0u);
}

// ---- probe from the tree ----

mpc_i2c_model* probe_model;
// Physical addresses with a low byte of 0 map to the one model, others fail to map. So 0xe0003000
// and 0xe0003100 share the same registers, while 0xe0003080 gives the mapping error that
// FailedProbesKeepNothing needs.
void* map_model(unsigned long phys, size_t) { return (phys & 0xff) == 0 ? probe_model->regs : nullptr; }

// These tests use the record that the driver's probe creates, not the fixture's member i2c. The
// path is tree(), then probe() by node name, then checks on the returned record; TearDown undoes
// every device still in pdevs.
class MpcI2cProbeTest : public MpcI2cTest {
protected:
    std::vector<platform_device*> pdevs;

    void SetUp() override
    {
        MpcI2cTest::SetUp();
        // The "i2c" bus, once: the probe registers its adapter on it.
        static bool started;
        // SetUp runs for every test but i2c_init must run once per process, hence the static flag.
        if (!started) {
            ASSERT_EQ(i2c_init(), 0);
            started = true;
        }
        probe_model = &model;
        fsl_soc_host_reset();
        host::ioremap_hook = map_model;
    }
    // Only a successful probe leaves driver data, so remove is skipped for devices whose probe
    // failed. The devices go before the tree, because their of_node points into it.
    void TearDown() override
    {
        for (platform_device* p : pdevs) {
            if (platform_get_drvdata(p))
                EXPECT_EQ(mpc_i2c_driver.remove(p), 0);
            platform_device_unregister(p);
        }
        host::ioremap_hook = nullptr;
        dt_test::reset_live_tree();
        MpcI2cTest::TearDown();
    }
    // Wraps the given controller nodes in a soc at 0xe0000000 with a 400 MHz bus. A reg of 0x3000
    // thus becomes the physical address 0xe0003000.
    void tree(const std::string& controllers)
    {
        dt_test::make_live_tree(dt_test::compile_dts(
            "/ { #address-cells = <1>; #size-cells = <1>; soc { device_type = \"soc\"; compatible = \"simple-bus\";"
            " #address-cells = <1>; #size-cells = <1>; ranges = <0 0xe0000000 0x100000>;"
            " bus-frequency = <400000000>; " +
            controllers + " }; };"));
    }
    // Probes the soc's child `name`; the record on success.
    mpc_i2c* probe(const char* name, int* rc)
    {
        of_node* soc = of_find_node_by_name(nullptr, "soc");
        of_node* np = nullptr;
        // The walk goes through all children without leaving early. Each step hands the previous
        // child back to of_get_next_child, which releases its reference, so none is left over from
        // the loop itself.
        for (of_node* c = of_get_next_child(soc, nullptr); c; c = of_get_next_child(soc, c))
            if (std::string(c->full_name) == name)
                np = c;
        of_node_put(soc);
        EXPECT_NE(np, nullptr) << name;
        platform_device* p = platform_device_alloc(name, -1);
        p->dev.of_node = np;
        EXPECT_EQ(platform_device_add(p), 0);
        // Recorded before the probe runs, so that TearDown unregisters the device even if the
        // probe fails.
        pdevs.push_back(p);
        // Counted after the platform device exists, so that the comparison covers the probe's own
        // allocations and nothing else.
        long before = host::alloc_live;
        *rc = mpc_i2c_driver.probe(p);
        if (*rc)
            EXPECT_EQ(host::alloc_live, before) << name << ": a failed probe keeps nothing";
        return *rc ? nullptr : static_cast<mpc_i2c*>(platform_get_drvdata(p));
    }
};

TEST_F(MpcI2cProbeTest, EachControllerHasItsOwnTimeout)
{
    tree("i2c@3000 { compatible = \"fsl-i2c\"; reg = <0x3000 0x14>; fsl,timeout = <1000>; };"
         "i2c@3100 { compatible = \"fsl-i2c\"; reg = <0x3100 0x14>; };"
         "i2c@3200 { compatible = \"fsl-i2c\"; reg = <0x3200 0x14>; fsl,timeout = <2000000>; };");
    int rc;
    mpc_i2c* first = probe("i2c@3000", &rc);
    ASSERT_NE(first, nullptr) << rc << test_log;
    // The log gives 20000 us for 5 jiffies, so a jiffy is 4 ms here. The default of 250 jiffies is
    // then 1 s, and the 2000000 us of the third controller make 500.
    EXPECT_EQ(first->adap.timeout, 5) << "1000 us is below the 5-jiffy minimum";
    EXPECT_TRUE(logged("timeout 20000 us")) << test_log;
    test_log.clear();
    mpc_i2c* second = probe("i2c@3100", &rc);
    ASSERT_NE(second, nullptr) << rc;
    EXPECT_EQ(second->adap.timeout, 250) << "the first controller's property stays its own";
    EXPECT_TRUE(logged("timeout 1000000 us")) << test_log;
    test_log.clear();
    mpc_i2c* third = probe("i2c@3200", &rc);
    ASSERT_NE(third, nullptr) << rc;
    EXPECT_EQ(third->adap.timeout, 500);
    EXPECT_TRUE(logged("timeout 2000000 us")) << test_log;
}

TEST_F(MpcI2cProbeTest, AdapterIsNamedForItsRegistersAndPolledWithoutInterrupt)
{
    tree("i2c@3000 { compatible = \"fsl-i2c\"; reg = <0x3000 0x14>; fsl,i2c-erratum-a004447; };");
    int rc;
    // This local hides the fixture's member of the same name: all checks below are on the probed
    // record.
    mpc_i2c* i2c = probe("i2c@3000", &rc);
    ASSERT_NE(i2c, nullptr) << rc << test_log;
    // The address in the name is the translated one: 0xe0000000 from the soc's ranges plus 0x3000
    // from reg.
    EXPECT_STREQ(i2c->adap.name, "MPC adapter at 0xe0003000");
    EXPECT_EQ(i2c->irq, 0);
    EXPECT_EQ(i2c->base, model.regs);
    EXPECT_TRUE(i2c->has_errata_A004447);
    EXPECT_EQ(i2c->adap.algo, &mpc_i2c_algorithm);
    EXPECT_EQ(i2c->adap.retries, 0);
    EXPECT_EQ(i2c->adap.dev.parent, &pdevs[0]->dev);
    EXPECT_EQ(i2c->adap.dev.of_node, pdevs[0]->dev.of_node);
    ASSERT_NE(i2c->adap.bus_recovery_info, nullptr);
    EXPECT_EQ(i2c->adap.bus_recovery_info->recover_bus, mpc_i2c_recover_bus);
    EXPECT_EQ(i2c_get_functionality(&i2c->adap), 0x0fff8009u);
    EXPECT_FALSE(logged("clock ")) << "no dfsrr: the divider is left alone";

    // The registered adapter carries a transfer.
    auto& rtc = model.add(0x68);
    // The probed adapter works on the same model registers as the fixture. It has no interrupt, so
    // the transfer is polled and use() is not needed.
    rtc.mem[0] = 0x59;
    u8 reg = 0, sec = 0;
    i2c_msg msgs[2] = {{0x68, 0, 1, &reg}, {0x68, I2C_MSG_READ, 1, &sec}};
    EXPECT_EQ(i2c_transfer(&i2c->adap, msgs, 2), 2);
    EXPECT_EQ(sec, 0x59);
}

// An fsl-i2c node has its divider set only with dfsrr, whatever clock it names; the 8544 needs no
// such property and falls back to the legacy values without a clock. The preserve property wins
// over a clock-frequency given beside it.
TEST_F(MpcI2cProbeTest, ClockSetUpFollowsTheCompatible)
{
    struct {
        const char* what;
        const char* node;
        u8 dfsrr, fdr;  // as left in the model (0x55 untouched)
    } cases[] = {
        {"fsl-i2c with dfsrr and a clock", "compatible = \"fsl-i2c\"; dfsrr; clock-frequency = <100000>;", 0x01,
         0x2f},
        {"fsl-i2c without dfsrr", "compatible = \"fsl-i2c\"; clock-frequency = <100000>;", 0x55, 0x55},
        {"fsl-i2c with dfsrr, preserved", "compatible = \"fsl-i2c\"; dfsrr; fsl,preserve-clocking;", 0x55, 0x55},
        {"8544 without a clock: legacy", "compatible = \"fsl,mpc8544-i2c\";", 0x10, 0x31},
        {"8313 preserved", "compatible = \"fsl,mpc8313-i2c\"; fsl,preserve-clocking; clock-frequency = <100000>;",
         0x55, 0x55},
        {"5200: no set-up", "compatible = \"fsl,mpc5200-i2c\"; clock-frequency = <100000>;", 0x55, 0x55},
    };
    for (const auto& c : cases) {
        // The region of 0x100 bytes reaches DFSRR at 0x14, so no case is refused for its size.
        tree(std::string("i2c@3000 { reg = <0x3000 0x100>; ") + c.node + " };");
        model.regs[MPC_I2C_DFSRR] = model.regs[MPC_I2C_FDR] = 0x55;
        int rc;
        mpc_i2c* i2c = probe("i2c@3000", &rc);
        ASSERT_NE(i2c, nullptr) << c.what << ": " << rc;
        EXPECT_EQ(model.regs[MPC_I2C_DFSRR], c.dfsrr) << c.what;
        EXPECT_EQ(model.regs[MPC_I2C_FDR], c.fdr) << c.what;
        // Every case probes a node of the same name, so the device is removed within the loop and
        // taken off pdevs, or TearDown would remove it a second time. The tree is dropped only
        // after the device is gone.
        EXPECT_EQ(mpc_i2c_driver.remove(pdevs.back()), 0);
        platform_device_unregister(pdevs.back());
        pdevs.pop_back();
        dt_test::reset_live_tree();
    }
}

TEST_F(MpcI2cProbeTest, FailedProbesKeepNothing)
{
    // A region of 0x14 bytes ends at offset 0x13, just before DFSRR. It is enough for a plain
    // fsl-i2c node, but not with dfsrr or for the 8544, whose set-up writes that register. The
    // region of 0x10 bytes already leaves out DR.
    tree("i2c@3000 { compatible = \"fsl,mpc9999-i2c\"; reg = <0x3000 0x14>; };"
         "i2c@3080 { compatible = \"fsl-i2c\"; reg = <0x3080 0x14>; };"
         "i2c@3100 { compatible = \"fsl-i2c\"; reg = <0x3100 0x14>; dfsrr; clock-frequency = <100000>; };"
         "i2c@3200 { compatible = \"fsl,mpc8544-i2c\"; reg = <0x3200 0x14>; };"
         "i2c@3300 { compatible = \"fsl-i2c\"; reg = <0x3300 0x10>; };");
    int rc;
    EXPECT_EQ(probe("i2c@3000", &rc), nullptr);
    EXPECT_EQ(rc, -EINVAL) << "no match";
    EXPECT_EQ(probe("i2c@3080", &rc), nullptr);
    EXPECT_EQ(rc, -ENOMEM) << "the registers cannot be mapped";
    EXPECT_TRUE(logged("failed to map controller")) << test_log;
    // A region that does not reach a register the driver would write is refused before any
    // access: DFSRR (0x14) with the 8xxx divider, DR (0x10) always.
    model.regs[MPC_I2C_DFSRR] = 0x55;
    for (const char* name : {"i2c@3100", "i2c@3200", "i2c@3300"}) {
        test_log.clear();
        EXPECT_EQ(probe(name, &rc), nullptr) << name;
        EXPECT_EQ(rc, -EINVAL) << name;
        EXPECT_TRUE(logged("register region of ")) << name << ": " << test_log;
    }
    // The marker from before the loop is still there, so the refused probes did not write the
    // divider.
    EXPECT_EQ(model.regs[MPC_I2C_DFSRR], 0x55);
}

}  // namespace
