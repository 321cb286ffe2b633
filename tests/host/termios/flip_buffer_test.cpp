// Flip buffers: what a driver appends reaches the port's receiver in order with its flags,
// through chunks sized for the traffic, within the port's memory limit, and only while no
// exclusive user holds the buffers. The feeding runs on a real kworker.
#include "../workqueue/wq_fixture.h"

#include <climits>

#include <varnu/tty.h>
#include <varnu/tty_flip.h>
#include <varnu/tty_ldisc.h>
#include <varnu/tty_port.h>

namespace termiostest {
namespace {

using namespace varnu;
using wqtest::WorkqueueTest;

// What the receiver got: the characters, and per character its flag digit, or '-' when the
// chunk kept no flag bytes.
struct receiver {
    std::string chars;
    std::string flags;
    int take = INT_MAX;  // the most it accepts per call
    int calls = 0;
    completion* gate = nullptr;  // when set, the next call waits for it first
};
receiver* active_receiver;

int record_receive(tty_port*, const unsigned char* p, const char* f, int count)
{
    receiver* r = active_receiver;
    r->calls++;
    if (completion* gate = r->gate) {
        r->gate = nullptr;
        wait_for_completion(gate);
    }
    int n = count < r->take ? count : r->take;
    r->chars.append(reinterpret_cast<const char*>(p), size_t(n));
    for (int i = 0; i < n; i++)
        r->flags += f ? char('0' + f[i]) : '-';
    return n;
}

const tty_port_client_ops recording_client = {
    .receive_buf = record_receive,
    .write_wakeup = [](tty_port*) {},
};

class FlipBufferTest : public WorkqueueTest {
protected:
    tty_port port{};
    receiver r;

    void SetUp() override
    {
        WorkqueueTest::SetUp();
        tty_port_init(&port);
        port.client_ops = &recording_client;
        active_receiver = &r;
    }

    void TearDown() override
    {
        in_service([this] { tty_port_destroy(&port); });
        EXPECT_EQ(atomic_read(&port.buf.mem_used), 0);
        active_receiver = nullptr;
        WorkqueueTest::TearDown();
    }

    int insert(const std::string& s, char flag = TTY_NORMAL)
    {
        return tty_insert_flip_string_fixed_flag(
            &port, reinterpret_cast<const unsigned char*>(s.data()), flag, s.size());
    }

    void push_and_run()
    {
        tty_flip_buffer_push(&port);
        run();
    }
};

TEST_F(FlipBufferTest, NormalTrafficNeedsNoFlagBytesAndAFlaggedCharacterStartsANewChunk)
{
    ASSERT_EQ(insert(std::string(300, 'a')), 300);
    tty_buffer* normal = port.buf.tail;
    EXPECT_EQ(normal->size, 512) << "rounded up to a multiple of 256";
    EXPECT_EQ(normal->flags, TTYB_NORMAL);
    EXPECT_EQ(atomic_read(&port.buf.mem_used), 512);

    ASSERT_EQ(tty_insert_flip_char(&port, 'x', TTY_PARITY), 1);
    EXPECT_NE(port.buf.tail, normal);
    EXPECT_EQ(port.buf.tail->flags, 0) << "the new chunk keeps flag bytes";
    ASSERT_EQ(tty_insert_flip_char(&port, 'y', TTY_NORMAL), 1);

    push_and_run();
    EXPECT_EQ(r.chars, std::string(300, 'a') + "xy");
    EXPECT_EQ(r.flags, std::string(300, '-') + "30");
}

TEST_F(FlipBufferTest, CharactersWithTheirOwnFlagsArriveInOrderAcrossPieces)
{
    std::string chars(5000, '\0');
    std::string flags(5000, '\0');
    for (size_t i = 0; i < chars.size(); i++) {
        chars[i] = char('a' + i % 26);
        flags[i] = char(i % 5);  // normal, break, framing, parity, overrun
    }
    ASSERT_EQ(tty_insert_flip_string_flags(&port, reinterpret_cast<const unsigned char*>(chars.data()),
                                           flags.data(), chars.size()),
              5000);
    EXPECT_LE(port.buf.tail->size, TTY_BUFFER_PAGE) << "appended in pieces of at most 1792";
    push_and_run();
    EXPECT_EQ(r.chars, chars);
    std::string digits;
    for (char f : flags)
        digits += char('0' + f);
    EXPECT_EQ(r.flags, digits);
}

TEST_F(FlipBufferTest, PreparedRoomIsNormalCharactersWrittenInPlace)
{
    ASSERT_EQ(tty_insert_flip_char(&port, '!', TTY_BREAK), 1);
    unsigned char* where = nullptr;
    ASSERT_EQ(tty_prepare_flip_string(&port, &where, 3), 3);
    std::memcpy(where, "abc", 3);
    push_and_run();
    EXPECT_EQ(r.chars, std::string("!abc"));
    EXPECT_EQ(r.flags, "1000") << "reserved room in a flagged chunk is marked normal";
}

TEST_F(FlipBufferTest, AtTheLimitNoNewChunkButTheTailStillFills)
{
    EXPECT_EQ(tty_buffer_set_limit(&port, 255), -EINVAL);
    ASSERT_EQ(tty_buffer_set_limit(&port, 256), 0);
    ASSERT_EQ(insert(std::string(300, 'a')), 300);  // 512 allocated: now over the limit
    EXPECT_EQ(tty_buffer_space_avail(&port), 0u);

    // The normal tail has 2 x 512 - 300 = 724 free character bytes.
    EXPECT_EQ(insert(std::string(1000, 'b')), 724);
    EXPECT_EQ(tty_insert_flip_char(&port, 'c', TTY_NORMAL), 0);
    EXPECT_EQ(tty_insert_flip_char(&port, 'd', TTY_FRAME), 0) << "a flagged chunk cannot be had";
    EXPECT_EQ(atomic_read(&port.buf.mem_used), 512);

    push_and_run();
    EXPECT_EQ(r.chars, std::string(300, 'a') + std::string(724, 'b'));
}

TEST_F(FlipBufferTest, ExclusiveHoldersStopTheFeedAndTheReleaseRestartsIt)
{
    // Taken and released by one task, as an ioctl would.
    in_service([this] { tty_buffer_lock_exclusive(&port); });
    ASSERT_EQ(insert("held"), 4);
    push_and_run();
    EXPECT_EQ(r.chars, "") << "pushed data waits while the buffers are held";
    in_service([this] { tty_buffer_unlock_exclusive(&port); });
    run();
    EXPECT_EQ(r.chars, "held");
}

TEST_F(FlipBufferTest, AHolderThatStoppedARunningFeedRestartsItOnRelease)
{
    completion in_receive, release;
    init_completion(&in_receive);
    init_completion(&release);
    r.take = 3;
    r.gate = &in_receive;
    ASSERT_EQ(insert("abcdefghij"), 10);
    push_and_run();  // the feed is inside the receiver, holding the buffers' lock

    run_in_task([&] {
        tty_buffer_lock_exclusive(&port);
        wait_for_completion(&release);
        tty_buffer_unlock_exclusive(&port);
    });
    complete(&in_receive);
    run();
    EXPECT_EQ(r.chars, "abc") << "the feed stops at its next step for the waiting holder";

    complete(&release);
    run();
    EXPECT_EQ(r.chars, "abcdefghij");
}

TEST_F(FlipBufferTest, AReceiverThatTakesNothingKeepsTheDataForLater)
{
    r.take = 0;
    ASSERT_EQ(insert("abcdefghij"), 10);
    push_and_run();
    EXPECT_EQ(r.chars, "");
    EXPECT_EQ(r.calls, 1) << "a pass stops when nothing was taken";

    r.take = 3;
    tty_buffer_restart_work(&port);
    run();
    EXPECT_EQ(r.chars, "abcdefghij") << "partial takes continue until the chunk is empty";
    EXPECT_EQ(r.calls, 1 + 4);
}

TEST_F(FlipBufferTest, FlushDropsCommittedInputButKeepsTheNewestChunk)
{
    r.take = 0;
    ASSERT_EQ(insert(std::string(300, 'a')), 300);
    ASSERT_EQ(tty_insert_flip_char(&port, 'x', TTY_OVERRUN), 1);
    push_and_run();

    static int ld_flushes;
    ld_flushes = 0;
    ldisc_ops ops = {};
    ops.flush_buffer = [](tty_struct*) { ld_flushes++; };
    tty_ldisc ld = {&ops, nullptr};
    tty_struct tty{};
    tty.port = &port;
    run_in_task([&] { tty_buffer_flush(&tty, &ld); });
    EXPECT_EQ(ld_flushes, 1);
    EXPECT_EQ(port.buf.head, port.buf.tail);
    EXPECT_EQ(port.buf.head->read, port.buf.head->commit);
    EXPECT_EQ(atomic_read(&port.buf.mem_used), 256) << "only the newest chunk is left";

    r.take = INT_MAX;
    ASSERT_EQ(insert("z"), 1);
    push_and_run();
    EXPECT_EQ(r.chars, "z");
}

TEST_F(FlipBufferTest, FreeingEverythingReturnsEveryByte)
{
    ASSERT_EQ(insert(std::string(700, 'a')), 700);
    ASSERT_EQ(tty_insert_flip_char(&port, 'x', TTY_BREAK), 1);
    push_and_run();  // the first chunk is consumed and freed, the second stays
    ASSERT_EQ(insert(std::string(10, 'b'), TTY_FRAME), 10);
    in_service([this] { tty_buffer_free_all(&port); });
    EXPECT_EQ(atomic_read(&port.buf.mem_used), 0);
    EXPECT_EQ(port.buf.head, &port.buf.sentinel);
    EXPECT_EQ(port.buf.tail, &port.buf.sentinel);
    EXPECT_FALSE(logged("not freed")) << log;
}

// Handing bytes to a discipline: receive_buf2 decides itself; receive_buf gets at most the
// room the discipline announced.
struct handoff {
    int got = -1;
};
handoff* active_handoff;

TEST(LdiscReceiveBuf, TheDisciplineTakesWhatItHasRoomFor)
{
    struct {
        bool buf2;
        int receive_room;
        int count;
        int result;
        int delivered;  // -1: receive_buf not called
    } cases[] = {
        {true, 0, 10, 7, -1},   // receive_buf2's own answer (it takes at most 7)
        {false, 100, 10, 10, 10},
        {false, 4, 10, 4, 4},
        {false, 0, 10, 0, -1},  // no room: not called at all
    };
    for (const auto& c : cases) {
        handoff h;
        active_handoff = &h;
        ldisc_ops ops = {};
        if (c.buf2)
            ops.receive_buf2 = [](tty_struct*, const unsigned char*, const char*, int n) {
                return n < 7 ? n : 7;
            };
        else
            ops.receive_buf = [](tty_struct*, const unsigned char*, const char*, int n) {
                active_handoff->got = n;
            };
        tty_struct tty{};
        tty.receive_room = c.receive_room;
        tty_ldisc ld = {&ops, &tty};
        const unsigned char bytes[10] = {};
        EXPECT_EQ(tty_ldisc_receive_buf(&ld, bytes, nullptr, c.count), c.result);
        EXPECT_EQ(h.got, c.delivered);
    }
    active_handoff = nullptr;
}

}  // namespace
}  // namespace termiostest
