// Transfers through the I2C core over a scripted controller: argument checks, the suspended
// adapter, the quirk limits checked before the driver, the retry loop on arbitration loss
// and its time limit, the atomic mode's trylock, single-buffer transfers and DMA-safe buffers.
#include "../base/fixture.h"

#include <string>
#include <vector>

#include <host_alloc.h>
#include <varnu/bitops.h>
#include <varnu/errno.h>
#include <varnu/i2c.h>
#include <varnu/irqflags.h>
#include <varnu/jiffies.h>
#include <varnu/ratelimit.h>
#include <varnu/start.h>

using namespace varnu;
using namespace varnu::test;

namespace {

// A controller whose master transfer returns what the case scripts, and a lock that counts.
struct scripted_bus {
    int result = 0;            // of every master transfer
    int jiffies_per_call = 0;  // time each attempt takes
    int calls = 0;
    int atomic_calls = 0;
    int num_seen = 0;
    i2c_msg first_seen = {};
    int locks = 0, trylocks = 0, unlocks = 0;
    bool held = false;  // trylock fails
    bool locked = false;
    // Starts true and is ANDed with the lock state on each call, so a single unlocked call leaves
    // it false. It also stays true when no call was made, so it means something only next to a
    // check of the call count.
    bool locked_during_xfer = true;
};

// The callbacks are plain functions that receive just the adapter, so they reach the running
// case's record through this pointer. SetUp aims it at the fixture's member and TearDown clears
// it.
scripted_bus* bus;

// Needs at least one message, because the first is read unconditionally. It is kept as a copy so
// that a case can inspect its fields after the transfer has returned, even when the core built the
// message itself.
int scripted_xfer(i2c_adapter*, i2c_msg* msgs, int num)
{
    bus->calls++;
    bus->num_seen = num;
    bus->first_seen = msgs[0];
    bus->locked_during_xfer &= bus->locked;
    // Moving the clock by hand stands for a slow transfer, so the time limit can be tested without
    // sleeping and with exact numbers.
    jiffies += bus->jiffies_per_call;
    return bus->result;
}

// Counts itself and then goes through scripted_xfer, so an atomic transfer raises both counters.
// One call with atomic_calls at 0 therefore means the ordinary handler ran.
int scripted_atomic_xfer(i2c_adapter* a, i2c_msg* msgs, int num)
{
    bus->atomic_calls++;
    return scripted_xfer(a, msgs, num);
}

// Never looks at `held`, which affects trylock_bus alone.
void lock_bus(i2c_adapter*, unsigned flags)
{
    EXPECT_EQ(flags, I2C_LOCK_SEGMENT);
    bus->locks++;
    bus->locked = true;
}
int trylock_bus(i2c_adapter*, unsigned flags)
{
    EXPECT_EQ(flags, I2C_LOCK_SEGMENT);
    bus->trylocks++;
    // A refused attempt is still counted but leaves `locked` untouched, and no unlock is owed for
    // it.
    if (bus->held)
        return 0;
    bus->locked = true;
    return 1;
}
void unlock_bus(i2c_adapter*, unsigned)
{
    bus->unlocks++;
    bus->locked = false;
}

// The order must follow the members of i2c_lock_operations. lock_bus and unlock_bus have the same
// type, so swapping them would still compile.
const i2c_lock_operations counting_lock_ops = {lock_bus, trylock_bus, unlock_bus};
// The atomic handler is left null here, which NoAtomicHandlerWarnsAndStillTransfers depends on.
const i2c_algorithm plain_algo = {.master_xfer = scripted_xfer};
const i2c_algorithm atomic_algo = {.master_xfer = scripted_xfer, .master_xfer_atomic = scripted_atomic_xfer};
const i2c_algorithm no_master_algo = {};

class I2cXferTest : public DeviceModelTest {
protected:
    // The test framework builds a new fixture for each test, so the counters start at zero. Table
    // cases assign an empty record per row instead; the address stays the same, so `bus` remains
    // valid.
    scripted_bus b;
    i2c_adapter adap{};
    // Shared by the messages from wr() and rd(), whose length may not exceed these four bytes. The
    // scripted controller never touches the contents.
    u8 data[4] = {1, 2, 3, 4};
    // A case that provokes a WARNING on purpose sets this; otherwise TearDown treats one in the
    // log as a failure.
    bool expect_warning = false;

    void SetUp() override
    {
        DeviceModelTest::SetUp();
        bus = &b;
        adap.algo = &plain_algo;
        adap.lock_ops = &counting_lock_ops;
        adap.timeout = HZ;
        adap.retries = 0;
        adap.dev.kobj.name = "i2c-7";
        // The clock is global and some cases advance it, so each starts from the same value.
        jiffies = 1000;
        // Each case sees the quirk messages it provokes, not a rate limit left by another.
        i2c_quirk_error = ratelimit_state_of(1250, 10);
    }
    void TearDown() override
    {
        // The name is a string literal that nobody may free, so it is detached before the base
        // fixture tears down.
        adap.dev.kobj.name = nullptr;
        bus = nullptr;
        if (!expect_warning)
            EXPECT_FALSE(logged("WARNING")) << test_log;
        DeviceModelTest::TearDown();
    }
    i2c_msg wr(u16 addr, u16 len) { return {addr, 0, len, data}; }
    i2c_msg rd(u16 addr, u16 len) { return {addr, I2C_MSG_READ, len, data}; }
};

TEST_F(I2cXferTest, NoMessagesIsRefusedBeforeTheDriver)
{
    expect_warning = true;
    i2c_msg m = wr(0x50, 1);
    // A zero count and a null array are refused separately. If the null array got through,
    // scripted_xfer would read its first element.
    EXPECT_EQ(i2c_transfer(&adap, &m, 0), -EINVAL);
    EXPECT_EQ(i2c_transfer(&adap, nullptr, 1), -EINVAL);
    EXPECT_EQ(b.calls, 0);
    EXPECT_TRUE(logged("WARNING")) << test_log;
    // The lock taken for the refused transfers was given back each time.
    EXPECT_EQ(b.locks, 2);
    EXPECT_EQ(b.unlocks, 2);
}

TEST_F(I2cXferTest, TransferRunsLockedAndReturnsTheDriversCount)
{
    b.result = 2;
    i2c_msg m[2] = {wr(0x50, 1), rd(0x50, 2)};
    EXPECT_EQ(i2c_transfer(&adap, m, 2), 2);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.num_seen, 2);
    EXPECT_TRUE(b.locked_during_xfer);
    EXPECT_FALSE(b.locked);
    EXPECT_EQ(b.locks, 1);
    EXPECT_EQ(b.trylocks, 0);
}

// With no lock taken at all, the missing handler must be noticed before the locking step, unlike
// the bad arguments above, which are refused under the lock.
TEST_F(I2cXferTest, AnAlgorithmWithoutMasterTransferIsNotSupported)
{
    adap.algo = &no_master_algo;
    i2c_msg m = wr(0x50, 1);
    EXPECT_EQ(i2c_transfer(&adap, &m, 1), -EOPNOTSUPP);
    EXPECT_EQ(b.locks, 0);
}

// The first attempt is not a retry, so `retries` of 3 allows four calls. In the timeout row the
// clock starts at 1000 with a limit of 1005: the calls end at 1002, 1004 and 1006, and the third
// is the first to pass the limit, well before ten retries are used. The last driver result is what
// the caller gets.
TEST_F(I2cXferTest, ArbitrationLossIsRetriedUntilRetriesOrTimeoutRunOut)
{
    struct {
        const char* what;
        int retries;
        int timeout;
        int jiffies_per_call;
        int result;
        int calls;
    } cases[] = {
        {"no retries: one call", 0, HZ, 0, -EAGAIN, 1},
        {"three retries: four calls", 3, HZ, 0, -EAGAIN, 4},
        {"timeout first: stops once past start + timeout", 10, 5, 2, -EAGAIN, 3},
        {"another error is not retried", 3, HZ, 0, -ENXIO, 1},
        {"success is not retried", 3, HZ, 0, 1, 1},
    };
    for (const auto& c : cases) {
        b = {};
        b.result = c.result;
        b.jiffies_per_call = c.jiffies_per_call;
        adap.retries = c.retries;
        adap.timeout = c.timeout;
        i2c_msg m = wr(0x50, 1);
        EXPECT_EQ(i2c_transfer(&adap, &m, 1), c.result) << c.what;
        EXPECT_EQ(b.calls, c.calls) << c.what;
    }
}

// Both transfers are refused, but the first one sets the warned bit in the same flag word and the
// second finds it set and stays quiet.
TEST_F(I2cXferTest, SuspendedAdapterRefusesAndWarnsOnce)
{
    expect_warning = true;
    set_bit(I2C_ADAPTER_SUSPENDED, &adap.locked_flags);
    i2c_msg m = wr(0x50, 1);
    EXPECT_EQ(i2c_transfer(&adap, &m, 1), -ESHUTDOWN);
    EXPECT_EQ(i2c_transfer(&adap, &m, 1), -ESHUTDOWN);
    EXPECT_EQ(b.calls, 0);
    EXPECT_TRUE(test_bit(I2C_ADAPTER_SUSPEND_WARNED, &adap.locked_flags));
    size_t first = test_log.find("Transfer while suspended");
    ASSERT_NE(first, std::string::npos) << test_log;
    // Searching from one past the first hit finds a second copy of the message if there is one.
    EXPECT_EQ(test_log.find("Transfer while suspended", first + 1), std::string::npos) << "warned twice";
}

// The combined rows with all four flags break one rule at a time, so the expected text identifies
// the check that fired. The address, size and direction in it belong to the message being blamed:
// the second one when the second is at fault. A limit of 0 means no limit, as the accepted
// write-then-read row shows, yet combined mode by itself still refuses a third message.
TEST_F(I2cXferTest, QuirkLimitsAreEnforcedBeforeTheDriver)
{
    constexpr u64 COMB_ALL = I2C_AQ_COMB | I2C_AQ_COMB_WRITE_FIRST | I2C_AQ_COMB_READ_SECOND | I2C_AQ_COMB_SAME_ADDR;
    struct row {
        const char* what;
        // Filled by position: flags, message count, write length, read length, then the lengths of
        // the first and second combined message.
        i2c_adapter_quirks q;
        std::vector<i2c_msg> msgs;
        const char* message;  // null: passed to the driver
    };
    std::vector<row> rows = {
        {"combined to two addresses", {COMB_ALL}, {wr(0x50, 1), rd(0x51, 1)},
         "adapter quirk: comb msg only to same addr (addr 0x0050, size 1, write)"},
        {"three combined messages", {COMB_ALL}, {wr(0x50, 1), rd(0x50, 1), rd(0x50, 1)},
         "adapter quirk: too many messages (addr 0x0050, size 1, write)"},
        {"combined read first", {COMB_ALL}, {rd(0x50, 1), rd(0x50, 1)},
         "adapter quirk: 1st comb msg must be write (addr 0x0050, size 1, read)"},
        {"combined write second", {COMB_ALL}, {wr(0x50, 1), wr(0x50, 2)},
         "adapter quirk: 2nd comb msg must be read (addr 0x0050, size 2, write)"},
        {"combined write then read to one address", {COMB_ALL}, {wr(0x50, 1), rd(0x50, 4)}, nullptr},
        {"combined first message too long", {I2C_AQ_COMB, 0, 0, 0, 1, 0}, {wr(0x50, 2), rd(0x50, 4)},
         "adapter quirk: msg too long (addr 0x0050, size 2, write)"},
        {"combined second message too long", {I2C_AQ_COMB, 0, 0, 0, 0, 3}, {wr(0x50, 2), rd(0x50, 4)},
         "adapter quirk: msg too long (addr 0x0050, size 4, read)"},
        {"combined pair: the per-message limits are off", {I2C_AQ_COMB, 0, 1, 1}, {wr(0x50, 2), rd(0x50, 4)},
         nullptr},
        {"a single message keeps the per-message limits", {I2C_AQ_COMB, 0, 1, 1}, {wr(0x50, 2)},
         "adapter quirk: msg too long (addr 0x0050, size 2, write)"},
        {"zero-length write", {I2C_AQ_NO_ZERO_LEN_WRITE}, {wr(0x2a, 0)},
         "adapter quirk: no zero length (addr 0x002a, size 0, write)"},
        {"zero-length read allowed by the write flag", {I2C_AQ_NO_ZERO_LEN_WRITE}, {rd(0x2a, 0)}, nullptr},
        {"zero-length read", {I2C_AQ_NO_ZERO_LEN_READ}, {rd(0x2a, 0)},
         "adapter quirk: no zero length (addr 0x002a, size 0, read)"},
        {"read over the read limit", {0, 0, 0, 2}, {rd(0x10, 3)},
         "adapter quirk: msg too long (addr 0x0010, size 3, read)"},
        {"write at the write limit", {0, 0, 3, 0}, {wr(0x10, 3)}, nullptr},
        {"more messages than the limit", {0, 1}, {wr(0x10, 1), wr(0x11, 1)},
         "adapter quirk: too many messages (addr 0x0010, size 1, write)"},
        {"an unchecked flag bit", {0x10}, {wr(0x10, 0)}, nullptr},
    };
    for (const auto& r : rows) {
        b = {};
        // A row that passes returns its own message count, which cannot be confused with a
        // refusal.
        b.result = int(r.msgs.size());
        test_log.clear();
        // Eleven rows expect a message and the limit lets ten through while the clock stands
        // still, so without a new state per row the last refusal would log nothing.
        i2c_quirk_error = ratelimit_state_of(1250, 10);
        adap.quirks = &r.q;
        // The rows are walked as const, while i2c_transfer takes modifiable messages.
        std::vector<i2c_msg> msgs = r.msgs;
        int ret = i2c_transfer(&adap, msgs.data(), int(msgs.size()));
        if (r.message) {
            EXPECT_EQ(ret, -EOPNOTSUPP) << r.what;
            EXPECT_EQ(b.calls, 0) << r.what;
            EXPECT_TRUE(logged(r.message)) << r.what << ": " << test_log;
        } else {
            EXPECT_EQ(ret, int(msgs.size())) << r.what << ": " << test_log;
            EXPECT_EQ(b.calls, 1) << r.what;
            EXPECT_FALSE(logged("adapter quirk")) << r.what;
        }
    }
    // The pointer refers to a row of the local table, which is destroyed on return while the
    // adapter lives on into TearDown.
    adap.quirks = nullptr;
}

// The limit silences the log, not the check: all fifteen transfers are refused, and the burst of
// ten set in SetUp decides how many are reported.
TEST_F(I2cXferTest, QuirkMessagesAreRateLimited)
{
    const i2c_adapter_quirks q = {I2C_AQ_NO_ZERO_LEN_WRITE};
    adap.quirks = &q;
    i2c_msg m = wr(0x2a, 0);
    for (int i = 0; i < 15; i++)
        EXPECT_EQ(i2c_transfer(&adap, &m, 1), -EOPNOTSUPP);
    size_t count = 0;
    for (size_t at = test_log.find("adapter quirk"); at != std::string::npos; at = test_log.find("adapter quirk", at + 1))
        count++;
    EXPECT_EQ(count, 10u) << test_log;
}

// Late in shutdown with interrupts off: trylock only, the atomic transfer when there is one.
class I2cAtomicTest : public I2cXferTest {
protected:
    int saved_state = 0;
    unsigned long flags = 0;
    void SetUp() override
    {
        I2cXferTest::SetUp();
        saved_state = system_state;
        // The system state and the interrupt flag are global, so both are saved here and put back
        // for later tests.
        system_state = SYSTEM_RUNNING + 1;
        flags = local_irq_save();
    }
    // Undone in reverse order and before the base teardown, which then runs in the normal state.
    void TearDown() override
    {
        local_irq_restore(flags);
        system_state = saved_state;
        I2cXferTest::TearDown();
    }
};

TEST_F(I2cAtomicTest, AtomicTransferTriesTheLockAndUsesTheAtomicPath)
{
    adap.algo = &atomic_algo;
    b.result = 1;
    i2c_msg m = wr(0x50, 1);
    // Confirms that the fixture really established atomic mode; otherwise the checks below would
    // exercise the ordinary path.
    EXPECT_TRUE(i2c_in_atomic_xfer_mode());
    EXPECT_EQ(i2c_transfer(&adap, &m, 1), 1);
    EXPECT_EQ(b.trylocks, 1);
    EXPECT_EQ(b.locks, 0);
    EXPECT_EQ(b.atomic_calls, 1);
    EXPECT_EQ(b.unlocks, 1);
}

// The error comes from the failed trylock, not from the driver. No unlock may follow, since that
// would release a lock held by someone else.
TEST_F(I2cAtomicTest, HeldBusGivesTryAgainWithoutTransferring)
{
    adap.algo = &atomic_algo;
    b.held = true;
    i2c_msg m = wr(0x50, 1);
    EXPECT_EQ(i2c_transfer(&adap, &m, 1), -EAGAIN);
    EXPECT_EQ(b.calls, 0);
    EXPECT_EQ(b.unlocks, 0);
}

// The adapter keeps plain_algo from SetUp, so the core falls back to the ordinary handler even in
// atomic mode.
TEST_F(I2cAtomicTest, NoAtomicHandlerWarnsAndStillTransfers)
{
    expect_warning = true;
    b.result = 1;
    i2c_msg m = wr(0x50, 1);
    EXPECT_EQ(i2c_transfer(&adap, &m, 1), 1);
    EXPECT_TRUE(logged("No atomic I2C transfer handler for 'i2c-7'")) << test_log;
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.atomic_calls, 0);
}

// The driver reports messages and the caller wants bytes: a result of 1 becomes the length 3,
// while an error or 0 is passed on as it is. The address 0x123 does not fit in seven bits, so
// losing the ten-bit flag would address another device.
TEST_F(I2cXferTest, BufferTransferKeepsTheTenBitFlagAndReturnsTheCount)
{
    i2c_client client{};
    client.adapter = &adap;
    client.addr = 0x123;
    client.flags = I2C_CLIENT_TEN_BIT | I2C_CLIENT_PEC;
    char buf[3] = {};
    b.result = 1;
    EXPECT_EQ(i2c_transfer_buffer_flags(&client, buf, 3, I2C_MSG_READ), 3);
    EXPECT_EQ(b.first_seen.addr, 0x123);
    EXPECT_EQ(b.first_seen.flags, I2C_MSG_TEN_BIT | I2C_MSG_READ) << "only the ten-bit client flag is kept";
    EXPECT_EQ(b.first_seen.len, 3);
    b.result = -ENXIO;
    EXPECT_EQ(i2c_transfer_buffer_flags(&client, buf, 3, 0), -ENXIO);
    b.result = 0;
    EXPECT_EQ(i2c_transfer_buffer_flags(&client, buf, 3, 0), 0) << "no message done is not the count";
}

TEST_F(I2cXferTest, DmaSafeBuffersBounceUnlessTheMessageIsSafe)
{
    u8 own[8] = {9, 8, 7, 6, 5, 4, 3, 2};
    // Baseline for the last check, which compares live allocations to find a bounce buffer that
    // was not freed.
    long live = host::alloc_live;
    // Below the threshold, or empty: no DMA.
    i2c_msg small = {0x50, 0, 4, own};
    EXPECT_EQ(i2c_get_dma_safe_msg_buf(&small, 5), nullptr);
    i2c_msg empty = {0x50, 0, 0, own};
    EXPECT_EQ(i2c_get_dma_safe_msg_buf(&empty, 0), nullptr);
    // A DMA-safe message keeps its buffer; put leaves it alone.
    i2c_msg safe = {0x50, I2C_MSG_DMA_SAFE | I2C_MSG_READ, 8, own};
    u8* p = i2c_get_dma_safe_msg_buf(&safe, 1);
    EXPECT_EQ(p, own);
    i2c_put_dma_safe_msg_buf(p, &safe, true);
    EXPECT_EQ(own[0], 9);
    // A write bounces through a copy; nothing comes back.
    i2c_msg w = {0x50, 0, 8, own};
    p = i2c_get_dma_safe_msg_buf(&w, 8);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, own);
    EXPECT_EQ(memcmp(p, own, 8), 0);
    // Changing the copy shows that put does not write it back for a write message, even when told
    // that the transfer happened.
    p[0] = 0x55;
    i2c_put_dma_safe_msg_buf(p, &w, true);
    EXPECT_EQ(own[0], 9);
    // A read bounces through a zeroed buffer, copied back only when transferred.
    i2c_msg r = {0x50, I2C_MSG_READ, 8, own};
    p = i2c_get_dma_safe_msg_buf(&r, 0);
    ASSERT_NE(p, nullptr);
    // own[0] still holds 9, so a 0 here proves that the read buffer is not filled from the
    // caller's data.
    EXPECT_EQ(p[0], 0);
    p[0] = 0x66;
    i2c_put_dma_safe_msg_buf(p, &r, false);
    EXPECT_EQ(own[0], 9);
    p = i2c_get_dma_safe_msg_buf(&r, 0);
    p[7] = 0x77;
    i2c_put_dma_safe_msg_buf(p, &r, true);
    EXPECT_EQ(own[7], 0x77);
    // The whole length is copied back, including the zeros that the pretended transfer left alone.
    EXPECT_EQ(own[0], 0);
    EXPECT_EQ(host::alloc_live, live) << "every bounce buffer was freed";
}

}  // namespace
