// Messages: validation's refusals and defaults, the synchronous path run in the caller, the
// pump thread for asynchronous messages, chip-select changes inside a message, the time limit
// of transfers the driver finishes later, statistics, splitting and the stopped queue.
#include "spi_fixture.h"

namespace spitest {
namespace {

using MessageTest = SpiTest;

// Rows are filled positionally, so a new field or a changed order here must be carried through the
// whole table. tx and rx say which buffers the transfer gets. speed_after is read only when expect
// is 0, which is why refused rows leave it 0.
struct validate_case {
    const char* name;
    u16 ctlr_flags;
    u32 ctlr_bpw_mask;
    u32 ctlr_min_hz;
    u32 dev_mode;
    bool tx, rx;
    u32 len;
    u8 bits_per_word;
    u8 tx_nbits;
    u32 speed_hz;
    int expect;
    u32 speed_after;
};

// Lengths are checked against the bytes one word takes in memory, and that size is a power of two.
// At 16 bits a word takes 2 bytes, so 3 is refused and 4 passes. At 24 bits it takes 4 bytes, not
// 3, so 6 is refused although it divides by 3. A speed_hz of 0 asks for the default: the accepted
// rows then expect 1000000, the device's speed, not the controller's 25000000.
const validate_case validate_cases[] = {
    {"plain", 0, 0, 0, 0, true, true, 4, 0, 0, 0, 0, 1000000},
    {"odd length at 16 bits", 0, 0, 0, 0, true, false, 3, 16, 0, 0, -EINVAL, 0},
    {"length not of 4 at 24 bits", 0, 0, 0, 0, true, false, 6, 24, 0, 0, -EINVAL, 0},
    {"even length at 16 bits", 0, 0, 0, 0, true, false, 4, 16, 0, 0, 0, 1000000},
    {"eight transmit lines", 0, 0, 0, SPI_TX_QUAD, true, false, 4, 0, 8, 0, -EINVAL, 0},
    {"quad lines without quad mode", 0, 0, 0, SPI_TX_DUAL, true, false, 4, 0, 4, 0, -EINVAL, 0},
    {"dual lines on a quad device", 0, 0, 0, SPI_TX_QUAD, true, false, 4, 0, 2, 0, 0, 1000000},
    {"both buffers half duplex", SPI_CONTROLLER_HALF_DUPLEX, 0, 0, 0, true, true, 4, 0, 0, 0, -EINVAL, 0},
    {"receive on a no-receive controller", SPI_CONTROLLER_HALF_DUPLEX | SPI_CONTROLLER_NO_RX, 0, 0, 0, false, true,
     4, 0, 0, 0, -EINVAL, 0},
    {"word size outside the mask", 0, SPI_BPW_MASK(8), 0, 0, true, false, 4, 16, 0, 0, -EINVAL, 0},
    {"above the maximum runs at it", 0, 0, 0, 0, true, false, 4, 0, 0, 50000000, 0, 25000000},
    {"below the minimum", 0, 0, 20000, 0, true, false, 4, 0, 0, 10000, -EINVAL, 0},
};

// Each row becomes a test of its own with a fresh fixture, so controller flags set for one row do
// not reach the next.
class ValidateTest : public SpiTest, public ::testing::WithParamInterface<validate_case> {};

TEST_P(ValidateTest, TransfersAreCheckedAgainstDeviceAndController)
{
    const validate_case& c = GetParam();
    body([&] {
        model_ctlr& m = model(SPI_TX_DUAL | SPI_TX_QUAD | SPI_RX_DUAL | SPI_RX_QUAD);
        // The limits are in place before add() and before the device is created, so registration
        // and device setup already see the same controller that the transfer is checked against.
        m.ctlr->flags = c.ctlr_flags;
        m.ctlr->bits_per_word_mask = c.ctlr_bpw_mask;
        m.ctlr->min_speed_hz = c.ctlr_min_hz;
        m.ctlr->max_speed_hz = 25000000;
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0, c.dev_mode);
        ASSERT_NE(spi, nullptr);
        // Both buffers hold 8 bytes, and len comes straight from the table, so a row must not ask
        // for more than 8.
        u8 tx[8] = {1, 2, 3, 4, 5, 6, 7, 8}, rx[8] = {};
        spi_transfer t = {};
        t.tx_buf = c.tx ? tx : nullptr;
        t.rx_buf = c.rx ? rx : nullptr;
        t.len = c.len;
        t.bits_per_word = c.bits_per_word;
        t.tx_nbits = c.tx_nbits;
        // A field only three bits wide would store 8 as 0, and the eight-line row would then test
        // the default width instead of the refusal. This check makes such a narrowing visible
        // here.
        ASSERT_EQ(t.tx_nbits, c.tx_nbits) << "the field holds every width a caller can give";
        t.speed_hz = c.speed_hz;
        EXPECT_EQ(spi_sync_transfer(spi, &t, 1), c.expect);
        if (c.expect == 0) {
            EXPECT_EQ(t.speed_hz, c.speed_after);
            // S is a select, D a deselect and T a transfer followed by its length. The first D is
            // there before the message is sent, because the trace is not cleared after the device
            // is created. A plain row of 4 bytes therefore reads DST4D, and a refused one has just
            // that first D.
            EXPECT_EQ(m.trace, "DST" + std::to_string(c.len) + "D");
        } else {
            EXPECT_EQ(m.trace, "D") << "nothing reaches the controller";
        }
    });
}

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, so "odd length at 16 bits" becomes odd_length_at_16_bits. Two rows whose names differ
// only in spaces or punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateTest, ::testing::ValuesIn(validate_cases),
                         [](const auto& info) {
                             std::string n = info.param.name;
                             // The cast matters because isalnum is undefined for negative values
                             // other than EOF, which a plain char can hold.
                             for (char& ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(MessageTest, AnEmptyMessageIsRefused)
{
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        spi_message msg;
        spi_message_init(&msg);
        // The message is initialised but has no transfer on its list. Both entry points are tried,
        // since a caller can reach the check through either.
        EXPECT_EQ(spi_sync(spi, &msg), -EINVAL);
        EXPECT_EQ(spi_async(spi, &msg), -EINVAL);
    });
}

TEST_F(MessageTest, SelectChangesInsideAndAfterAMessage)
{
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        u8 buf[4] = {};
        spi_transfer t[3] = {};
        for (spi_transfer& x : t) {
            x.tx_buf = buf;
            x.len = 2;
        }
        t[0].cs_change = 1;  // deselect for the default 10 us, then reselect
        t[2].cs_change = 1;  // stay selected after the message
        // Clearing drops the deselect recorded while the device was set up, so the strings below
        // hold this message alone.
        m.trace.clear();
        host::delayed_us = 0;
        ASSERT_EQ(spi_sync_transfer(spi, t, 3), 0);
        // The cs_change flag means opposite things by position. On the first transfer it puts DS
        // between two transfers, while on the last it suppresses the closing D, so the string ends
        // in T2.
        EXPECT_EQ(m.trace, "ST2DST2T2");
        EXPECT_EQ(host::delayed_us, 10u);

        t[1].delay_usecs = 5;
        t[0].cs_change_delay = 3;
        t[0].cs_change_delay_unit = SPI_DELAY_UNIT_NSECS;
        // With the flag cleared on the last transfer the closing D returns. t[0] keeps its
        // cs_change from the first message, so the DS after the first transfer is still expected.
        t[2].cs_change = 0;
        m.trace.clear();
        host::delayed_us = 0;
        ASSERT_EQ(spi_sync_transfer(spi, t, 3), 0);
        EXPECT_EQ(m.trace, "ST2DST2T2D");
        // The two waits add up: 3 ns is rounded up to a whole microsecond, and the ordinary delay
        // of 5 us follows, giving 6.
        EXPECT_EQ(host::delayed_us, 1u + 5u) << "3 ns waits 1 us; 5 us after the middle transfer";
    });
}

TEST_F(MessageTest, SyncRunsInTheCallerAndCountsEveryTransfer)
{
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        // The three sizes are chosen to land in different histogram buckets: 70000 in the open one
        // from 65536 up, 4096 on the lower edge of 4096-8191, and 1 in 0-1.
        std::vector<u8> big(70000, 0x5a), small(4096, 1), rx(1);
        spi_transfer t[3] = {};
        t[0].tx_buf = big.data();
        t[0].len = u32(big.size());
        t[1].tx_buf = small.data();
        t[1].len = u32(small.size());
        t[2].rx_buf = rx.data();
        t[2].len = 1;
        spi_message msg;
        spi_message_init_with_transfers(&msg, t, 3);
        ASSERT_EQ(spi_sync(spi, &msg), 0);
        EXPECT_EQ(msg.actual_length, 70000u + 4096u + 1u);
        EXPECT_EQ(msg.frame_length, msg.actual_length);
        // 0xa5 is the byte the model controller puts into receive buffers, so finding it shows
        // that the receive transfer really ran.
        EXPECT_EQ(rx[0], 0xa5);

        std::string dev = sysdir(&spi->dev) + "statistics/";
        std::string ctl = sysdir(&m.ctlr->dev) + "statistics/";
        // Device and controller keep separate counters. They agree here because this is the only
        // message and it went to the only device used. The totals are 70000 + 4096 = 74096 bytes
        // sent and 1 received, 74097 together.
        for (const std::string& dir : {dev, ctl}) {
            EXPECT_EQ(read(dir + "messages"), "1\n");
            EXPECT_EQ(read(dir + "transfers"), "3\n");
            EXPECT_EQ(read(dir + "spi_sync"), "1\n");
            // The immediate counter tells that the message was run in the calling task and not
            // handed to the pump thread.
            EXPECT_EQ(read(dir + "spi_sync_immediate"), "1\n");
            EXPECT_EQ(read(dir + "bytes"), "74097\n");
            EXPECT_EQ(read(dir + "bytes_tx"), "74096\n");
            EXPECT_EQ(read(dir + "bytes_rx"), "1\n");
            EXPECT_EQ(read(dir + "transfer_bytes_histo_0-1"), "1\n");
            EXPECT_EQ(read(dir + "transfer_bytes_histo_4096-8191"), "1\n");
            EXPECT_EQ(read(dir + "transfer_bytes_histo_65536+"), "1\n");
            EXPECT_EQ(read(dir + "transfer_bytes_histo_2-3"), "0\n");
        }
    });
}

TEST_F(MessageTest, AsyncMessagesRunInThePumpThreadAndTheBusLockRefusesThem)
{
    // The record, the message, its transfer and the buffer are declared outside body() because the
    // queued message is still using them after that lambda has returned, while run() lets the pump
    // work.
    struct done_rec {
        task_struct* ran_in = nullptr;
        int calls = 0;
    } done;
    spi_device* spi = nullptr;
    model_ctlr* mp = nullptr;
    u8 buf[2] = {};
    spi_transfer t = {};
    spi_message msg;
    body([&] {
        model_ctlr& m = model();
        mp = &m;
        ASSERT_EQ(add(m.ctlr), 0);
        spi = device_at(m.ctlr, 0);
        t.tx_buf = buf;
        t.len = 2;
        spi_message_init_with_transfers(&msg, &t, 1);
        // The completion hook is a plain function pointer, so the lambda cannot capture anything
        // and reaches the record through msg.context.
        msg.complete = [](void* ctx) {
            auto* d = static_cast<done_rec*>(ctx);
            d->ran_in = current;
            d->calls++;
        };
        msg.context = &done;

        // The lock is not tied to this lambda: it stays held through the first run() until
        // spi_bus_unlock below. Ordinary submissions are refused meanwhile, and only the _locked
        // variant gets through.
        ASSERT_EQ(spi_bus_lock(m.ctlr), 0);
        EXPECT_EQ(spi_async(spi, &msg), -EBUSY);
        EXPECT_EQ(spi_async_locked(spi, &msg), 0) << "the holder may still send";
    });
    run();
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.ran_in, mp->ctlr->kworker_task) << "completed by the pump thread";
    EXPECT_EQ(msg.status, 0);
    // The same message may be submitted again only because its completion has been seen. Queueing
    // it while still in flight would corrupt the queue's list.
    body([&] {
        EXPECT_EQ(spi_bus_unlock(mp->ctlr), 0);
        ASSERT_EQ(spi_async(spi, &msg), 0);
    });
    run();
    EXPECT_EQ(done.calls, 2);
    // Three submissions were made but only two were accepted, so the one refused with -EBUSY is
    // not counted.
    EXPECT_EQ(mp->ctlr->statistics.spi_async, 2u);
}

// The limit is twice the time on the wire plus 200 ms. 1000 bytes are 8000 bits, which take 8 ms
// at 1 MHz, so 2 * 8 + 200 = 216. At 10 MHz they take 0.8 ms, which integer division cuts to 0
// before the doubling, leaving 200.
TEST_F(MessageTest, ALateTransferWaitsTwiceItsTimePlus200msThenTimesOut)
{
    struct row {
        const char* name;
        u32 ctlr_max_hz;
        bool zero_device_speed;  // the driver left the device's speed at 0 after setup
        unsigned long limit_ms;
    } rows[] = {
        {"1000 bytes at 1 MHz", 0, false, 216},
        // Without a speed anywhere in the transfer the limit comes from the controller's
        // maximum (10 MHz: 2 * 0 + 200).
        {"speed 0 uses the controller's maximum", 10000000, true, 200},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        model_ctlr* mp = nullptr;
        spi_device* spi = nullptr;
        body([&] {
            model_ctlr& m = model();
            mp = &m;
            // A positive answer tells the core that the transfer has started and will be finished
            // later. With complete_later false the model never reports the end, so only the time
            // limit can end the wait.
            m.answer = 1;
            m.complete_later = false;
            m.ctlr->max_speed_hz = r.ctlr_max_hz;
            ASSERT_EQ(add(m.ctlr), 0);
            spi = device_at(m.ctlr, 0, 0, 1000000);
            ASSERT_NE(spi, nullptr);
            // The speed is cleared after device_at() has done its setup, so the transfer inherits
            // 0 and the fallback to the controller's maximum is reached.
            if (r.zero_device_speed)
                spi->max_speed_hz = 0;
        });
        std::vector<u8> buf(1000);
        spi_transfer t = {};
        t.tx_buf = buf.data();
        t.len = 1000;
        // 1 is neither success nor a negative error code, so a task that never stored its result
        // cannot be taken for one that did.
        int status = 1;
        schedtest::test_task* task = start([&] { status = spi_sync_transfer(spi, &t, 1); });
        ASSERT_FALSE(task->finished);
        unsigned long jiffies_limit = __msecs_to_jiffies(unsigned(r.limit_ms));
        // The task is observed one tick before the limit and again one tick after it, which pins
        // the limit from both sides while leaving room for the rounding of a timer to the next
        // tick.
        tick(unsigned(jiffies_limit - 1));
        EXPECT_FALSE(task->finished) << "still within the limit";
        tick(2);
        ASSERT_TRUE(task->finished);
        EXPECT_EQ(status, -ETIMEDOUT);
        EXPECT_EQ(mp->ctlr->statistics.timedout, 1u);
        EXPECT_EQ(spi->statistics.timedout, 1u);
        EXPECT_NE(console.find("SPI transfer timed out"), std::string::npos);
        // Each row registers its own controller, so this one is removed first. That is also why
        // the timeout counters are compared with 1 in both rows.
        body([&] { remove(mp->ctlr); });
    }
}

TEST_F(MessageTest, DriverErrorsEndTheMessageAndAreCounted)
{
    body([&] {
        model_ctlr& m = model();
        m.answer = -EIO;
        // handle_err is a plain function pointer without a context argument, so the counter has
        // static storage. It is set to 0 explicitly because a static keeps its value if the test
        // is repeated in the same process.
        static int errs;
        errs = 0;
        m.ctlr->handle_err = [](spi_controller*, spi_message*) { errs++; };
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        u8 buf[2] = {};
        spi_transfer t[2] = {};
        t[0].tx_buf = t[1].tx_buf = buf;
        t[0].len = t[1].len = 2;
        m.trace.clear();
        EXPECT_EQ(spi_sync_transfer(spi, t, 2), -EIO);
        // The chip is still deselected after the failure, hence the closing D. One failed message
        // gives one handle_err call and one counted error, however many transfers were left.
        EXPECT_EQ(m.trace, "ST2D") << "the second transfer is not run";
        EXPECT_EQ(errs, 1);
        EXPECT_EQ(spi->statistics.errors, 1u);
        EXPECT_NE(console.find("SPI transfer failed: -5"), std::string::npos);
    });
}

TEST_F(MessageTest, SplittingCopiesTheTransferWithAdvancedBuffersAndFinishingRestoresIt)
{
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        u8 tx[10], rx[10];
        for (int i = 0; i < 10; i++)
            tx[i] = u8(i);
        spi_transfer t = {};
        t.tx_buf = tx;
        t.rx_buf = rx;
        t.len = 10;
        t.cs_change = 1;
        t.delay_usecs = 3;
        spi_message msg;
        spi_message_init_with_transfers(&msg, &t, 1);
        // The message is split directly and never submitted, so the test has to fill in the device
        // itself.
        msg.spi = spi;
        ASSERT_EQ(spi_split_transfers_maxsize(m.ctlr, &msg, 4, GFP_KERNEL), 0);
        // The copies belong to the message's resources and go away in spi_res_release, so these
        // pointers must not be used after that call.
        std::vector<spi_transfer*> parts;
        for (spi_transfer* x : list_entries(&msg.transfers, &spi_transfer::transfer_list))
            parts.push_back(x);
        ASSERT_EQ(parts.size(), 3u);
        // Ten bytes in pieces of at most 4 give 4, 4 and 2, starting at offsets 0, 4 and 8. The
        // offset below is 4 * i because every piece before the last is full.
        const u32 lens[] = {4, 4, 2};
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(parts[i]->len, lens[i]);
            EXPECT_EQ(parts[i]->tx_buf, tx + 4 * i);
            EXPECT_EQ(parts[i]->rx_buf, rx + 4 * i);
            EXPECT_EQ(parts[i]->cs_change, i == 2 ? 1 : 0) << "only the last copy keeps cs_change";
            EXPECT_EQ(parts[i]->delay_usecs, i == 2 ? 3 : 0);
        }
        // The counter goes up once for the transfer that was split, not once for each of the three
        // pieces.
        EXPECT_EQ(m.ctlr->statistics.transfers_split_maxsize, 1u);
        spi_res_release(m.ctlr, &msg);
        ASSERT_TRUE(list_is_singular(&msg.transfers));
        // The list holds the caller's own transfer again, not a copy of it, which the comparison
        // of addresses shows.
        EXPECT_EQ(list_first_entry(&msg.transfers, &spi_transfer::transfer_list), &t);

        // Removing more transfers than the message holds is refused and changes nothing.
        spi_replaced_transfers* r = spi_replace_transfers(&msg, &t, 2, 1, nullptr, 0, GFP_KERNEL);
        // The failure comes back encoded in the pointer, so r must not be dereferenced or compared
        // with null. The empty resource list shows that the refused call left nothing for a later
        // release to undo.
        EXPECT_EQ(PTR_ERR(r), -EINVAL);
        EXPECT_TRUE(list_is_singular(&msg.transfers));
        EXPECT_TRUE(list_empty(&msg.resources));
    });
}

TEST_F(MessageTest, SelectPerWordIsEmulatedWithOneTransferPerWord)
{
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0, SPI_CS_WORD);
        ASSERT_NE(spi, nullptr);
        u8 tx[3] = {1, 2, 3};
        spi_transfer t = {};
        t.tx_buf = tx;
        t.len = 3;
        m.trace.clear();
        ASSERT_EQ(spi_sync_transfer(spi, &t, 1), 0);
        // Three bytes at the default 8 bits are three words, so the single transfer runs as three
        // of one byte, with a deselect after each. The last piece seen holds byte 3, so the buffer
        // was advanced along with the split.
        EXPECT_EQ(m.trace, "ST1DST1DST1D");
        ASSERT_EQ(m.seen_tx.size(), 3u);
        EXPECT_EQ(m.seen_tx[2], std::vector<u8>{3});
    });
}

TEST_F(MessageTest, ControllersThatMustSendGetZeroedScratchBuffersForTheMessageOnly)
{
    body([&] {
        model_ctlr& m = model();
        // The transfer below has only a receive buffer, which such a controller cannot run as it
        // stands, so the core lends it a transmit buffer.
        m.ctlr->flags = SPI_CONTROLLER_MUST_TX;
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        u8 rx[6];
        spi_transfer t = {};
        t.rx_buf = rx;
        t.len = 6;
        ASSERT_EQ(spi_sync_transfer(spi, &t, 1), 0);
        ASSERT_EQ(m.seen_tx.size(), 1u);
        EXPECT_EQ(m.seen_tx[0], std::vector<u8>(6, 0)) << "the driver sent zeros";
        // The scratch buffer lives no longer than the message, so a pointer to it left in the
        // transfer would dangle.
        EXPECT_EQ(t.tx_buf, nullptr) << "and the caller's transfer is as it was";
        EXPECT_EQ(spi->statistics.bytes_tx, 0u) << "scratch bytes are not counted as sent";
    });
}

TEST_F(MessageTest, WriteThenReadUsesOneMessageAndCopiesOutOnlyOnSuccess)
{
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        const u8 cmd[2] = {0x9f, 0x00};
        u8 id[3] = {};
        m.trace.clear();
        ASSERT_EQ(spi_write_then_read(spi, cmd, 2, id, 3), 0);
        // Command and answer are two transfers under one select. A D between T2 and T3 would make
        // the chip drop the command before answering.
        EXPECT_EQ(m.trace, "ST2T3D");
        EXPECT_EQ(id[0], 0xa5);
        // 2 + 40 = 42 bytes do not fit the shared buffer, so this call takes the other path for
        // its memory. The last byte is checked to show that the whole answer was copied out.
        std::vector<u8> long_rx(40, 0);
        ASSERT_EQ(spi_write_then_read(spi, cmd, 2, long_rx.data(), 40), 0) << "past the shared buffer";
        EXPECT_EQ(long_rx[39], 0xa5);

        m.answer = -EIO;
        // The 7s differ from the 0xa5 the model delivers, so a copy made despite the error would
        // show.
        u8 untouched[3] = {7, 7, 7};
        EXPECT_EQ(spi_write_then_read(spi, cmd, 2, untouched, 3), -EIO);
        EXPECT_EQ(untouched[0], 7);
    });
}

TEST_F(MessageTest, AStoppedQueueRefusesMessagesUntilResumed)
{
    body([&] {
        model_ctlr& m = model();
        ASSERT_EQ(add(m.ctlr), 0);
        spi_device* spi = device_at(m.ctlr, 0);
        u8 buf[1] = {};
        spi_transfer t = {};
        t.tx_buf = buf;
        t.len = 1;
        ASSERT_EQ(spi_controller_suspend(m.ctlr), 0);
        // The refusal also covers the synchronous path, although that runs in the caller and does
        // not need the pump.
        EXPECT_EQ(spi_sync_transfer(spi, &t, 1), -ESHUTDOWN);
        ASSERT_EQ(spi_controller_resume(m.ctlr), 0);
        EXPECT_EQ(spi_controller_resume(m.ctlr), -EBUSY) << "already running";
        EXPECT_NE(console.find("queue restart failed"), std::string::npos);
        // The refused second resume must leave the queue usable, and the refused transfer can be
        // sent again unchanged.
        EXPECT_EQ(spi_sync_transfer(spi, &t, 1), 0);
    });
}

// Two limits race here. 8000 bits at 500 Hz take 16 s, so the transfer times out after 2 * 16 +
// 0.2 = 32.2 s, while the stop gives up after about 500 * 10 ms = 5 s. The device's low speed
// keeps the queue busy long enough for the stop to fail first.
TEST_F(MessageTest, StoppingAQueueThatNeverDrainsGivesUpAfter500Sleeps)
{
    model_ctlr* mp = nullptr;
    spi_device* spi = nullptr;
    body([&] {
        model_ctlr& m = model();
        mp = &m;
        m.answer = 1;
        m.complete_later = false;  // the message stays in progress until its time limit
        ASSERT_EQ(add(m.ctlr), 0);
        spi = device_at(m.ctlr, 0, 0, 500);  // 1000 bytes at 500 Hz: a 32.2 s limit
    });
    std::vector<u8> buf(1000);
    spi_transfer t = {};
    t.tx_buf = buf.data();
    t.len = 1000;
    int sync_status = 1, stop_status = 1;
    // The sender has to start first, so that the queue already has a message in progress when the
    // stop begins.
    schedtest::test_task* sender = start([&] { sync_status = spi_sync_transfer(spi, &t, 1); });
    // The time is taken before the stopper starts, because start() may already run it up to its
    // first sleep.
    unsigned long began = jiffies;
    schedtest::test_task* stopper = start([&] { stop_status = spi_controller_suspend(mp->ctlr); });
    for (int i = 0; i < 4000 && !stopper->finished; i++)
        tick();
    ASSERT_TRUE(stopper->finished);
    EXPECT_EQ(stop_status, -EBUSY);
    EXPECT_GE(jiffies - began, __msecs_to_jiffies(5000)) << "500 sleeps of at least 10 ms";
    EXPECT_NE(console.find("could not stop message queue"), std::string::npos);
    EXPECT_NE(console.find("queue stop failed"), std::string::npos);
    EXPECT_FALSE(sender->finished);
    EXPECT_TRUE(mp->ctlr->running) << "a failed stop leaves the queue running";
    // The loop bound keeps a task that never ends from hanging the test. It counts ticks, not
    // milliseconds, so it has to cover the rest of the 32.2 s at the tick rate in use.
    for (int i = 0; i < 9000 && !sender->finished; i++)
        tick();
    ASSERT_TRUE(sender->finished);
    // The failed stop did not cancel the message: it ended by its own time limit.
    EXPECT_EQ(sync_status, -ETIMEDOUT);
}

TEST_F(MessageTest, ARealTimeDeviceRaisesThePumpToFifo50)
{
    model_ctlr* mp = nullptr;
    body([&] {
        model_ctlr& m = model();
        mp = &m;
        ASSERT_EQ(add(m.ctlr), 0);
    });
    spi_device* spi = nullptr;
    schedtest::test_task* t = start([&] {
        // The device is allocated and set up but never added, so the test holds its reference and
        // must drop it with spi_dev_put below.
        spi = spi_alloc_device(mp->ctlr);
        spi->rt = true;
        EXPECT_EQ(spi_setup(spi), 0);
    });
    ASSERT_TRUE(t->finished);
    // The device's request is passed on to the controller during spi_setup, since the pump thread
    // belongs to the controller and serves all its devices.
    EXPECT_TRUE(mp->ctlr->rt);
    EXPECT_EQ(mp->ctlr->kworker_task->policy, unsigned(SCHED_FIFO));
    EXPECT_EQ(mp->ctlr->kworker_task->rt_priority, 50u);
    EXPECT_NE(console.find("will run message pump with realtime priority"), std::string::npos);
    body([&] { spi_dev_put(spi); });
    // The host's scheduler classes run test tasks only: a real-time thread is never picked
    // again, so the pump goes back to the normal class before the teardown stops it.
    varnu::sched_param normal = {};
    // SCHED_NORMAL accepts only priority 0, which the zeroed parameter supplies.
    ASSERT_EQ(varnu::sched_setscheduler_nocheck(mp->ctlr->kworker_task, SCHED_NORMAL, &normal), 0);
}

}  // namespace
}  // namespace spitest
