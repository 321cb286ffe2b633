// PM QoS: the effective value of each constraint type, the processor DMA latency class with
// its requests, listeners, misuse warnings and timeout, the "cpu_dma_latency" device's
// binary and text writes and its read, the debugfs text, and frequency constraints.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <host_console.h>
#include <host_hooks.h>
#include <varnu/errno.h>
#include <varnu/err.h>
#include <varnu/pm_qos.h>
#include <varnu/seq_file.h>
#include <varnu/workqueue.h>

using namespace varnu;

namespace {

std::vector<long> seen;  // values the listeners were told
// The notifier passes the value as an unsigned long. Going through s32 first restores the sign of
// a negative value where long is wider than 32 bits.
int note_value(notifier_block*, unsigned long value, void*)
{
    seen.push_back(long(s32(value)));
    return NOTIFY_OK;
}

// Resets the latency class around each case and attaches one listener that records into the shared
// seen vector. The vector is cleared before the listener is added, so a case starts with an empty
// record.
class PmQos : public ::testing::Test {
protected:
    void SetUp() override
    {
        workqueue_host_setup();  // the timeouts are delayed work
        pm_qos_test_reset();
        seen.clear();
        pm_qos_add_notifier(PM_QOS_CPU_DMA_LATENCY, &listener);
    }
    void TearDown() override
    {
        // Queued work is run before the reset, so that a timeout queued by this case does not
        // carry over into the next.
        workqueue_host_run_pending();
        pm_qos_test_reset();
    }
    notifier_block listener = {note_value, nullptr, 0};
};

TEST(QosConstraints, EffectiveValueByType)
{
    struct {
        pm_qos_type type;
        s32 expected;
        int changes;  // of the three additions 3, 7, 5 to a constraint reading 42 when empty
    } cases[] = {{PM_QOS_MAX, 7, 2}, {PM_QOS_MIN, 3, 1}, {PM_QOS_SUM, 15, 3}};
    // The first addition always changes the reading, from 42 to 3. After it the maximum moves once
    // more (3, 7, 7), the minimum stays (3, 3, 3) and the sum moves twice (3, 10, 15), which gives
    // the 2, 1 and 3 changes of the table.
    for (auto& c : cases) {
        qos_constraints con = {};
        plist_head_init(&con.list);
        con.default_value = 0;
        con.no_constraint_value = 42;
        con.type = c.type;
        plist_node n[3];
        const s32 values[3] = {3, 7, 5};
        int changed = 0;
        for (int i = 0; i < 3; i++)
            changed += qos_update_target(&con, &n[i], PM_QOS_ADD_REQ, values[i]);
        EXPECT_EQ(pm_qos_read_value(&con), c.expected) << c.type;
        EXPECT_EQ(changed, c.changes) << c.type;
        // Re-sending a value that changes nothing is no change.
        EXPECT_EQ(qos_update_target(&con, &n[2], PM_QOS_UPDATE_REQ, 5), 0) << c.type;
        for (auto& node : n)
            qos_update_target(&con, &node, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
        // An emptied list reads as no_constraint_value, 42, and not as default_value, which is 0
        // here so that the two can be told apart.
        EXPECT_EQ(pm_qos_read_value(&con), 42) << c.type;
    }
}

TEST_F(PmQos, SmallestLatencyWinsAndListenersSeeEachChange)
{
    qos_request a = {}, b = {};
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
    pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 100);
    pm_qos_add_request(&b, PM_QOS_CPU_DMA_LATENCY, 50);
    EXPECT_TRUE(pm_qos_request_active(&a));
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 50);
    pm_qos_remove_request(&b);
    EXPECT_FALSE(pm_qos_request_active(&b));
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 100);
    pm_qos_update_request(&a, 200);
    pm_qos_remove_request(&a);
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
    // All five calls moved the effective value: adding 100, adding the smaller 50, removing it
    // (back to 100), raising the last request to 200, and removing that one, which leaves the
    // class default.
    EXPECT_EQ(seen, (std::vector<long>{100, 50, 100, 200, 2000000000}));
}

// A second add of an active request, and calls on a zeroed request that was never added, log a
// message and leave the value at 10. Null requests are ignored. The record is cleared after the
// valid add, so it must still be empty at the end.
TEST_F(PmQos, MisuseWarnsAndChangesNothing)
{
    qos_request a = {}, idle = {};
    pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 10);
    seen.clear();
    host::console_capture log;
    pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 5);
    EXPECT_TRUE(log.has("pm_qos_add_request() called for already added request")) << log.text();
    pm_qos_update_request(&idle, 5);
    EXPECT_TRUE(log.has("pm_qos_update_request() called for unknown object")) << log.text();
    pm_qos_update_request_timeout(&idle, 5, 1000);
    EXPECT_TRUE(log.has("pm_qos_update_request_timeout called for unknown object.")) << log.text();
    pm_qos_remove_request(&idle);
    EXPECT_TRUE(log.has("pm_qos_remove_request() called for unknown object")) << log.text();
    pm_qos_add_request(nullptr, PM_QOS_CPU_DMA_LATENCY, 1);
    pm_qos_update_request(nullptr, 1);
    pm_qos_remove_request(nullptr);
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 10);
    EXPECT_TRUE(seen.empty());
    pm_qos_remove_request(&a);
}

TEST_F(PmQos, TimeoutReturnsTheRequestToTheDefault)
{
    qos_request a = {};
    // The request is added at the default value, so the class still reads 2000000000 until the
    // timed update lowers it to 10.
    pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, PM_QOS_DEFAULT_VALUE);
    seen.clear();
    pm_qos_update_request_timeout(&a, 10, 5000);
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 10);
    EXPECT_TRUE(timer_pending(&a.work.timer));
    pm_qos_test_expire(&a);
    // The return to the default is done by delayed work, so the value is checked after the queue
    // has run.
    workqueue_host_run_pending();
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
    EXPECT_EQ(seen, (std::vector<long>{10, 2000000000}));
    // An update cancels a pending timeout.
    pm_qos_update_request_timeout(&a, 20, 5000);
    pm_qos_update_request(&a, 30);
    EXPECT_FALSE(timer_pending(&a.work.timer));
    pm_qos_remove_request(&a);
}

TEST_F(PmQos, LatencyDeviceTakesBinaryAndHexText)
{
    void* priv = nullptr;
    // A minor number other than the latency device's is refused. A successful open leaves the
    // effective value at the default until something is written.
    EXPECT_EQ(pm_qos_power_open(pm_qos_dma_latency_minor + 1, &priv), -EPERM);
    ASSERT_EQ(pm_qos_power_open(pm_qos_dma_latency_minor, &priv), 0);
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);

    s32 zero = 0;
    // Four bytes are taken as a raw s32, so this write asks for a latency of 0. The two-byte write
    // below is parsed as text instead, and "10" becomes 0x10, that is 16.
    EXPECT_EQ(pm_qos_power_write(priv, reinterpret_cast<const char*>(&zero), 4), 4);
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 0);
    s32 read_back = -1;
    s64 pos = 0;
    // The read must stop at the four bytes of an s32 although 16 are asked for, since read_back
    // has room for no more. It advances pos, so the next read returns 0 for end of file.
    EXPECT_EQ(pm_qos_power_read(priv, reinterpret_cast<char*>(&read_back), 16, &pos), 4);
    EXPECT_EQ(read_back, 0);
    EXPECT_EQ(pm_qos_power_read(priv, reinterpret_cast<char*>(&read_back), 16, &pos), 0);

    EXPECT_EQ(pm_qos_power_write(priv, "10", 2), 2);  // hexadecimal
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 16);
    EXPECT_EQ(pm_qos_power_write(priv, "zz", 2), -EINVAL);
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 16);

    // Closing the device withdraws the request made through it, so the 16 gives way to the
    // default.
    EXPECT_EQ(pm_qos_power_release(priv), 0);
    EXPECT_EQ(pm_qos_request(PM_QOS_CPU_DMA_LATENCY), 2000000000);
}

TEST_F(PmQos, DebugTextListsRequestsAndSummary)
{
    char buf[512];
    seq_file m = {buf, sizeof(buf), 0, 0};
    pm_qos_debug_show(&m, PM_QOS_CPU_DMA_LATENCY);
    EXPECT_EQ(std::string(buf, m.count), "Empty!\n");

    qos_request a = {}, b = {};
    pm_qos_add_request(&a, PM_QOS_CPU_DMA_LATENCY, 75);
    pm_qos_add_request(&b, PM_QOS_CPU_DMA_LATENCY, PM_QOS_DEFAULT_VALUE);
    m.count = 0;
    pm_qos_debug_show(&m, PM_QOS_CPU_DMA_LATENCY);
    // Requests are listed from the smallest value up. The one at the default value counts in the
    // total but not as active, hence 1 of 2. Setting m.count to 0 beforehand lets the text start
    // again at the beginning of buf.
    EXPECT_EQ(std::string(buf, m.count),
              "1: 75: Active\n2: 2000000000: Default\n"
              "Type=Minimum, Value=75, Requests: active=1 / total=2\n");
    pm_qos_remove_request(&a);
    pm_qos_remove_request(&b);

    host::console_capture log;
    m.count = 0;
    EXPECT_EQ(pm_qos_debug_show(&m, PM_QOS_RESERVED), -EINVAL);
    EXPECT_TRUE(log.has("pm_qos_debug_show: Bad constraints on qos?\n")) << log.text();
}

TEST(FreqQos, MinimumIsTheLargestRequestMaximumTheSmallest)
{
    freq_qos_constraints qos;
    freq_constraints_init(&qos);
    EXPECT_EQ(freq_qos_current_value(&qos, FREQ_QOS_MIN), 0);
    EXPECT_EQ(freq_qos_current_value(&qos, FREQ_QOS_MAX), 2147483647);
    // A null constraint set reads as the unconstrained value instead of failing.
    EXPECT_EQ(freq_qos_current_value(nullptr, FREQ_QOS_MAX), 2147483647);

    seen.clear();
    notifier_block nb = {note_value, nullptr, 0};
    EXPECT_EQ(freq_qos_add_notifier(&qos, FREQ_QOS_MIN, &nb), 0);
    freq_qos_entry lo = {}, hi = {}, cap = {};
    EXPECT_EQ(freq_qos_add_request(&qos, &lo, FREQ_QOS_MIN, 300), 1);
    EXPECT_EQ(freq_qos_add_request(&qos, &hi, FREQ_QOS_MIN, 800), 1);
    EXPECT_EQ(freq_qos_add_request(&qos, &cap, FREQ_QOS_MAX, 1000), 1);
    EXPECT_EQ(freq_qos_current_value(&qos, FREQ_QOS_MIN), 800);
    EXPECT_EQ(freq_qos_current_value(&qos, FREQ_QOS_MAX), 1000);
    EXPECT_EQ(freq_qos_update_request(&lo, 300), 0);  // unchanged
    // Raising lo to 400 is stored but changes nothing while hi asks for 800. Once hi is removed
    // the minimum drops to 400, not to the older 300.
    EXPECT_EQ(freq_qos_update_request(&lo, 400), 0);  // below the larger minimum
    EXPECT_EQ(freq_qos_remove_request(&hi), 1);
    EXPECT_EQ(freq_qos_current_value(&qos, FREQ_QOS_MIN), 400);
    // The listener was added for the minimum alone, so the maximum's request of 1000 does not
    // appear. The record is compared before lo is removed, which changes the minimum again.
    EXPECT_EQ(seen, (std::vector<long>{300, 800, 400}));
    EXPECT_EQ(freq_qos_remove_request(&lo), 1);
    EXPECT_EQ(freq_qos_remove_request(&cap), 1);
    EXPECT_EQ(freq_qos_current_value(&qos, FREQ_QOS_MAX), 2147483647);
}

// The zeroed request counts as inactive, so update and remove refuse it. After one valid add the
// same request cannot be added a second time, and the refused 20 leaves the first value of 10 in
// force.
TEST(FreqQos, BadArgumentsAreRefused)
{
    freq_qos_constraints qos;
    freq_constraints_init(&qos);
    freq_qos_entry req = {};
    host::console_capture log;
    EXPECT_EQ(freq_qos_add_request(nullptr, &req, FREQ_QOS_MIN, 1), -EINVAL);
    EXPECT_EQ(freq_qos_add_request(static_cast<freq_qos_constraints*>(ERR_PTR(-ENODEV)), &req,
                                   FREQ_QOS_MIN, 1),
              -EINVAL);
    EXPECT_EQ(freq_qos_add_request(&qos, nullptr, FREQ_QOS_MIN, 1), -EINVAL);
    EXPECT_EQ(freq_qos_update_request(&req, 5), -EINVAL);
    EXPECT_TRUE(log.has("freq_qos_update_request() called for unknown object")) << log.text();
    EXPECT_EQ(freq_qos_remove_request(&req), -EINVAL);
    EXPECT_TRUE(log.has("freq_qos_remove_request() called for unknown object")) << log.text();
    ASSERT_EQ(freq_qos_add_request(&qos, &req, FREQ_QOS_MAX, 10), 1);
    EXPECT_EQ(freq_qos_add_request(&qos, &req, FREQ_QOS_MAX, 20), -EINVAL);
    EXPECT_TRUE(log.has("freq_qos_add_request() called for active request")) << log.text();
    EXPECT_EQ(freq_qos_current_value(&qos, FREQ_QOS_MAX), 10);
    notifier_block nb = {note_value, nullptr, 0};
    EXPECT_EQ(freq_qos_add_notifier(&qos, freq_qos_req_type(3), &nb), -EINVAL);
    freq_qos_remove_request(&req);
}

}  // namespace
