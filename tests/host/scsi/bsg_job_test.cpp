// bsg transport jobs over a fake transport driver, with tasks that really sleep: a user task
// sends the version-4 exchange through the queue's bsg node and sleeps until its job ends,
// while the test body plays the device (the block layer's work and softirq, the driver's
// completions and time-outs). Covered: the request and both payloads reaching the driver and
// the reply, statuses, residue and data reaching user space; failures reported as failures;
// time-outs with and without the driver's handler; job references; removal of the queue
// with a job in flight; headers refused before any job exists.
#include "../sched/wait_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <host_alloc.h>
#include <host_console.h>
#include <host_cred.h>
#include <host_uaccess.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bsg-lib.h>
#include <varnu/bsg.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/scatterlist.h>

#include "passthrough_device.h"
#include "../block/block_fixture.h"

namespace varnu {
namespace {

using host::bsg_node;

// A user task started by send() blocks in the SG_IO ioctl while the test body calls drive() to run
// queue work, completions and woken tasks. job_fn() records in seen what the driver was handed and
// then, by the mode in how, answers the job, parks it in held or refuses it; a parked job ends
// through end_held() or timeout_fn(). Headers and buffers are locals of the case that the user
// task works on by reference, so they must outlive it. TearDown() compares the device's reference
// count with the one make() noted, then removes the queue and the device.
constexpr unsigned DD_SIZE = 24;

// What the driver saw of one job.
struct job_seen {
    // Payloads are copied because the job's own buffers are released once it ends.
    std::vector<u8> request;   // req_copy
    std::vector<u8> data_out;  // the request payload of a data-out job
    unsigned out_len;          // req_payload.payload_len
    unsigned in_len;           // reply_payload.payload_len
    unsigned timeout;
    bool dd_after_job;
    unsigned reply_size;       // as handed over
    // Kept for comparing identity; the cases do not read through it after the job has ended.
    const varnu::request* rq;  // the job's request
};

// A transport driver over a root device. By its mode the job function answers at once,
// keeps the job for the test to end, or refuses it.
struct fake_transport {
    // After answer and hold, job_fn() returns 0; after refuse it returns the refusal and leaves
    // ending the job to its caller.
    enum class mode { answer, hold, refuse };
    mode how = mode::answer;
    int refusal = 0;
    // The answer.
    int result = 0;
    std::vector<u8> reply;
    std::vector<u8> data_in;
    // Reported as the number of bytes received, independently of data_in's size, so a case sets
    // both.
    unsigned received = 0;
    // The time-out handler's.
    int timeouts = 0;
    int timeout_result = MQ_TIMEOUT_DONE;
    bool timeout_ends_job = true;

    std::vector<job_seen> seen;
    // Jobs not yet ended, oldest first. The list does not own them.
    std::vector<bsg_job*> held;
    device* dev = nullptr;
    request_queue* q = nullptr;

    // Relies on make() having stored the transport as the device's driver data, since the
    // callbacks get nothing but the job.
    static fake_transport* of(bsg_job* job) { return static_cast<fake_transport*>(dev_get_drvdata(job->dev)); }

    // Writes the answer into the job and ends it.
    void answer(bsg_job* job, int res)
    {
        // The job is the driver's part of a block request, so the request is found from the job's
        // address.
        request* rq = blk_mq_rq_of_cmd(job);
        // Where incoming data goes depends on the direction: the reply payload of a bidirectional
        // job, the request payload of a data-in job, and nowhere for a job that only sends or has
        // no data.
        bsg_payload* in = job->bidi_request ? &job->reply_payload
                          : rq_op_number(rq) == BIO_OP_SCSI_IN ? &job->req_payload
                                                               : nullptr;
        if (in && in->sg_list && !data_in.empty())
            (void)sg_copy_from_buffer(in->sg_list, unsigned(in->sg_count), data_in.data(), data_in.size());
        // Without a reply the job keeps the reply size it was handed over with, so the reply
        // buffer goes back as it stands. A reply must fit that buffer; the longest used here is 16
        // bytes.
        if (!reply.empty()) {
            std::memcpy(job->reply, reply.data(), reply.size());
            job->reply_size = unsigned(reply.size());
        }
        // Comes last, because the job may be completed and released from here on.
        bsg_job_done(job, res, received);
    }

    static int job_fn(bsg_job* job)
    {
        fake_transport* t = of(job);
        request* rq = blk_mq_rq_of_cmd(job);
        job_seen s{};
        const u8* req = static_cast<const u8*>(job->req_copy);
        s.request.assign(req, req + job->req_len);
        s.out_len = job->req_payload.payload_len;
        s.in_len = job->reply_payload.payload_len;
        // Data-in jobs use the same payload for an empty buffer, so its contents are recorded for
        // data-out requests alone. A bidirectional job counts as data-out here.
        if (rq_op_number(rq) == BIO_OP_SCSI_OUT && job->req_payload.sg_list) {
            s.data_out.resize(job->req_payload.payload_len);
            (void)sg_copy_to_buffer(job->req_payload.sg_list, unsigned(job->req_payload.sg_count), s.data_out.data(),
                                    s.data_out.size());
        }
        s.timeout = job->timeout;
        s.dd_after_job = job->dd_data == static_cast<void*>(job + 1);
        s.reply_size = job->reply_size;
        s.rq = rq;
        // Fills the whole driver area, so an allocation smaller than DD_SIZE would damage what
        // lies behind it.
        std::memset(job->dd_data, 0x5a, DD_SIZE);
        // Recorded before the switch, as answering ends the job within this call.
        t->seen.push_back(std::move(s));
        switch (t->how) {
        case mode::refuse:
            return t->refusal;
        case mode::hold:
            t->held.push_back(job);
            return 0;
        case mode::answer:
            t->answer(job, t->result);
            return 0;
        }
        // The three modes return above; this covers a value outside the enumeration.
        return 0;
    }

    static int timeout_fn(bsg_job* job)
    {
        fake_transport* t = of(job);
        t->timeouts++;
        // The job is ended before the result is returned, so the default MQ_TIMEOUT_DONE is true
        // by the time the block layer sees it.
        if (t->timeout_ends_job)
            bsg_job_done(job, -ETIMEDOUT, 0);
        return t->timeout_result;
    }

    // Ends the oldest held job with the answer.
    void end_held(int res)
    {
        // A failed assertion leaves this helper and not the calling case.
        ASSERT_FALSE(held.empty());
        bsg_job* job = held.front();
        // Taken off the list before the answer, after which the pointer may no longer be used.
        held.erase(held.begin());
        answer(job, res);
    }

    int refs() const { return atomic_read(&dev->kobj.kref.refcount); }
};

// A user task's exchange: its header (built by the case) and what SG_IO gave back.
struct exchange {
    sg_io_v4_header h{};
    long ret = 1;  // not run yet
    bool privileged = true;
};

struct BsgJob : schedtest::WaitTest {
    fake_transport t;
    // The device's reference count with the queue set up and no job alive.
    int dev_refs = 0;

    void SetUp() override
    {
        WaitTest::SetUp();
        blktest::block_host_setup();
        ASSERT_EQ(host::bsg_host_boot(), 0);
        // What earlier cases left to deferred work is freed before a case counts allocations
        // (a grace period's callbacks may queue more work).
        blktest::settle();
        blktest::settle();
    }
    void TearDown() override
    {
        // Lets finished jobs drop their device references before they are counted.
        drive();
        // The removal case sets q to null after taking the queue over, so it is not removed twice.
        if (t.q) {
            EXPECT_EQ(t.refs(), dev_refs) << "every device reference a job took is dropped";
            bsg_remove_queue(t.q);
        }
        // Runs what the queue's removal deferred before its parent device is unregistered.
        drive();
        if (t.dev)
            root_device_unregister(t.dev);
        blktest::settle();
        WaitTest::TearDown();
    }

    void make(const char* name = "host7", bool with_timeout = true)
    {
        t.dev = root_device_register(name);
        ASSERT_FALSE(IS_ERR_OR_NULL(t.dev));
        dev_set_drvdata(t.dev, &t);
        dev_refs = t.refs();
        t.q = bsg_setup_queue(t.dev, name, fake_transport::job_fn, with_timeout ? fake_transport::timeout_fn : nullptr,
                              DD_SIZE);
        ASSERT_FALSE(IS_ERR(t.q));
        dev_refs = t.refs();  // the class device's parent link holds one
    }

    // Usable only while t.q is set; a case that removes the queue reads the number beforehand.
    dev_t devt() { return t.q->bsg_dev.class_dev->devt; }

    // The device side runs: dispatch on kblockd, completions in the block softirq, and the
    // tasks woken by them.
    void drive()
    {
        // Settling can wake a task and a running task can queue new work, so one pass is not
        // enough for an exchange to go from submission to wake-up.
        for (int i = 0; i < 4; i++) {
            blktest::settle();
            run();
        }
    }

    // Starts a user task sending `x` through `node`.
    schedtest::test_task* send(bsg_node& node, exchange& x)
    {
        // node and x are captured by reference and must stay alive until the task has finished.
        return spawn("user", [&node, &x] {
            host::user_task_scope user;
            host::cred_scope creds;
            if (!x.privileged)
                creds.unprivileged();
            x.ret = node.ioctl(SG_IO, &x.h);
        });
    }

    // The smallest valid header: a request and nothing else. Zero lengths mean no data and no
    // response, and cases add what they need.
    static sg_io_v4_header header(const void* req, unsigned len)
    {
        sg_io_v4_header h{};
        h.guard = 'Q';
        h.protocol = BSG_PROTOCOL_SCSI;
        h.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
        h.request = reinterpret_cast<uintptr_t>(req);
        h.request_len = len;
        return h;
    }
};

// The header carries user addresses as 64-bit integers, whatever the pointer's type.
template <typename T>
u64 uptr(T* p)
{
    return reinterpret_cast<uintptr_t>(p);
}

TEST_F(BsgJob, BidirectionalJobCarriesBothPayloadsAndTheReplyBack)
{
    make();
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    t.reply = {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    t.data_in = std::vector<u8>(40, 0x11);
    t.received = 40;
    // Makes 0x01020003: the low byte comes back as device status, bits 16 to 23 as transport
    // status and bits 24 to 31 as driver status. The value is positive, so the ioctl itself still
    // returns 0.
    t.result = (0x01 << 24) | (0x02 << 16) | 0x03;

    const u8 request[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xfe, 0xfd};
    // More than 256 bytes, so the byte pattern wraps: out[255] is 255 and out[256] is 0 again.
    u8 out[300];
    for (unsigned i = 0; i < sizeof(out); i++)
        out[i] = u8(i);
    u8 in[64] = {};
    u8 response[4] = {};
    exchange x;
    x.h = header(request, sizeof(request));
    x.h.dout_xferp = uptr(out);
    x.h.dout_xfer_len = sizeof(out);
    x.h.din_xferp = uptr(in);
    x.h.din_xfer_len = sizeof(in);
    x.h.response = uptr(response);
    x.h.max_response_len = sizeof(response);
    x.h.timeout = 10000;
    // Set to -1 so that the 24 and 0 expected later must have been written by the exchange.
    x.h.din_resid = x.h.dout_resid = -1;
    // Taken after the queue and node exist, so the difference is the exchange's own.
    const long before = host::alloc_live;
    auto* user = send(node, x);
    drive();
    ASSERT_TRUE(user->finished);
    ASSERT_EQ(x.ret, 0);

    ASSERT_EQ(t.seen.size(), 1u);
    const job_seen& s = t.seen[0];
    EXPECT_EQ(s.request, std::vector<u8>(request, request + sizeof(request)));
    EXPECT_EQ(s.out_len, sizeof(out));
    EXPECT_EQ(s.data_out, std::vector<u8>(out, out + sizeof(out)));
    EXPECT_EQ(s.in_len, sizeof(in));
    // 10000 ms in ticks of 4 ms.
    EXPECT_EQ(s.timeout, 2500u) << "10 s";
    EXPECT_TRUE(s.dd_after_job);
    EXPECT_EQ(s.reply_size, BSG_REPLY_SIZE);

    EXPECT_EQ(x.h.device_status, 0x03u);
    EXPECT_EQ(x.h.transport_status, 0x02u);
    EXPECT_EQ(x.h.driver_status, 0x01u);
    EXPECT_EQ(x.h.info, u32(BSG_INFO_CHECK));
    EXPECT_EQ(x.h.response_len, 4u) << "no more than the response buffer takes";
    EXPECT_EQ(std::memcmp(response, "\xaa\xbb\xcc\xdd", 4), 0);
    EXPECT_EQ(x.h.din_resid, 24) << "64 bytes offered, 40 received";
    EXPECT_EQ(x.h.dout_resid, 0);
    EXPECT_EQ(in[39], 0x11);
    EXPECT_EQ(in[40], 0) << "nothing past what the driver wrote";
    // Some memory is freed by deferred work, which has to run before the count is compared.
    blktest::settle();
    EXPECT_EQ(host::alloc_live, before) << "request copy, scatter lists and the data-in request are freed";
}

TEST_F(BsgJob, DataInJobFillsTheBufferAndAnEarlierReplyIsNotShownAgain)
{
    make();
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    const u8 request[4] = {1, 2, 3, 4};
    u8 response[16];

    // The first job replies with 16 bytes.
    t.reply = std::vector<u8>(16, 0x77);
    exchange first;
    first.h = header(request, sizeof(request));
    first.h.response = uptr(response);
    first.h.max_response_len = sizeof(response);
    send(node, first);
    drive();
    ASSERT_EQ(first.ret, 0);
    EXPECT_EQ(first.h.response_len, 16u);
    EXPECT_EQ(response[15], 0x77);
    EXPECT_EQ(t.seen.at(0).out_len, 0u) << "a job without data has no payload";

    // Later ones read data and write no reply. Tags go round, so they are sent until one
    // gets the first job's request again: the reply it hands back is still empty.
    t.reply.clear();
    t.data_in = {5, 6, 7};
    t.received = 3;
    // Reusing this very request is the condition under test: its reply buffer last held the 0x77
    // bytes.
    const varnu::request* first_rq = t.seen.at(0).rq;
    std::vector<long> results;
    std::vector<int> resids;
    u8 in[8];
    auto* user = spawn("user", [&] {
        host::user_task_scope user;
        host::cred_scope creds;
        // Twice the queue depth bounds the search for the first request.
        for (unsigned i = 0; i < 2 * BSG_TRANSPORT_DEPTH; i++) {
            std::memset(in, 0, sizeof(in));
            // 0xee is neither the old reply nor an empty one, so zeros found at the end were
            // copied in by the last exchange.
            std::memset(response, 0xee, sizeof(response));
            sg_io_v4_header h = header(request, sizeof(request));
            h.din_xferp = uptr(in);
            h.din_xfer_len = sizeof(in);
            h.response = uptr(response);
            h.max_response_len = sizeof(response);
            results.push_back(node.ioctl(SG_IO, &h));
            resids.push_back(h.din_resid);
            if (t.seen.back().rq == first_rq)
                break;
        }
    });
    // The task sleeps once per exchange, so it takes many rounds; the bound keeps a stuck exchange
    // from hanging the case.
    for (unsigned i = 0; i < 4 * BSG_TRANSPORT_DEPTH && !user->finished; i++)
        drive();
    ASSERT_TRUE(user->finished);
    EXPECT_EQ(results, std::vector<long>(results.size(), 0));
    // 8 bytes are offered and 3 received, yet the residue stays 0 and not 5.
    EXPECT_EQ(resids, std::vector<int>(resids.size(), 0)) << "only a bidirectional job counts its residue";
    EXPECT_EQ(std::memcmp(in, "\5\6\7", 3), 0);
    EXPECT_EQ(t.seen.back().out_len, sizeof(in)) << "the data-in buffer is the request payload";
    // Without the same request the checks on response would prove nothing, hence an assertion.
    ASSERT_EQ(t.seen.back().rq, first_rq) << "the first job's request came round again";
    EXPECT_EQ(response[0], 0);
    EXPECT_EQ(response[15], 0) << "not the first job's reply";
}

// A job that fails never reads as success in user space.
TEST_F(BsgJob, FailuresReachUserSpaceAsErrors)
{
    struct failure {
        const char* what;
        fake_transport::mode how;
        int driver_value;  // the refusal or the result
        // A negative driver value reaches user space unchanged, while a positive refusal, which is
        // no error code, becomes -EIO.
        long expect;
    };
    const failure cases[] = {
        {"the job function refuses the job", fake_transport::mode::refuse, -EOPNOTSUPP, -EOPNOTSUPP},
        {"the job function returns a positive refusal", fake_transport::mode::refuse, 1, -EIO},
        {"the driver ends the job with an error", fake_transport::mode::answer, -ENODEV, -ENODEV},
    };
    make();
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    const u8 request[8] = {0x42};
    t.reply = {0xde, 0xad, 0xbe, 0xef, 0x99, 0x99};
    for (const failure& c : cases) {
        SCOPED_TRACE(c.what);
        t.how = c.how;
        // One value serves both fields, as each mode reads just one of them.
        t.refusal = t.result = c.driver_value;
        u8 response[8] = {};
        u8 in[16];
        exchange x;
        x.h = header(request, sizeof(request));
        x.h.din_xferp = uptr(in);
        x.h.din_xfer_len = sizeof(in);
        x.h.response = uptr(response);
        x.h.max_response_len = sizeof(response);
        send(node, x);
        drive();
        EXPECT_EQ(x.ret, c.expect);
        // The refusing mode writes no reply. In the other case the six-byte reply is cut to its
        // first four bytes, so the two 0x99 bytes must not appear.
        if (c.how == fake_transport::mode::answer) {
            EXPECT_EQ(std::memcmp(response, "\xde\xad\xbe\xef\0\0", 6), 0) << "a failed job replies with its status word";
        }
    }
    // Refused jobs are counted too, since the job function saw them before refusing.
    EXPECT_EQ(t.seen.size(), 3u);
}

TEST_F(BsgJob, TimedOutJobGoesToTheDriversHandler)
{
    make();
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    t.how = fake_transport::mode::hold;
    const u8 request[4] = {};
    exchange x;
    x.h = header(request, sizeof(request));
    x.h.timeout = 10000;
    auto* user = send(node, x);
    drive();
    ASSERT_EQ(t.held.size(), 1u);
    EXPECT_TRUE(asleep(user));

    // The queue's time-out work is called directly; no jiffies have passed, so the job is not yet
    // due.
    t.q->timeout_work.func(&t.q->timeout_work);
    EXPECT_EQ(t.timeouts, 0) << "not before its deadline";
    // The time-out of 10000 ms is 2500 ticks, and one more puts the job past its deadline.
    jiffies += 2501;
    t.q->timeout_work.func(&t.q->timeout_work);
    EXPECT_EQ(t.timeouts, 1);
    drive();
    EXPECT_TRUE(user->finished);
    EXPECT_EQ(x.ret, -ETIMEDOUT);
    // timeout_fn() has ended this job, so its pointer must not reach end_held().
    t.held.clear();
}

TEST_F(BsgJob, WithoutAHandlerATimedOutJobStaysWithTheDriver)
{
    // The second argument leaves the queue without a time-out handler.
    make("host8", false);
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    t.how = fake_transport::mode::hold;
    const u8 request[4] = {};
    exchange x;
    x.h = header(request, sizeof(request));
    x.h.timeout = 10000;
    auto* user = send(node, x);
    drive();
    ASSERT_EQ(t.held.size(), 1u);
    jiffies += 2501;
    t.q->timeout_work.func(&t.q->timeout_work);
    drive();
    EXPECT_TRUE(asleep(user)) << "the time-out counts as handled; the job is still the driver's";
    // The driver can still end the job normally after the deadline, and the user then gets 0 and
    // not -ETIMEDOUT.
    t.end_held(0);
    drive();
    EXPECT_TRUE(user->finished);
    EXPECT_EQ(x.ret, 0);
}

TEST_F(BsgJob, TheLastJobReferenceEndsTheRequest)
{
    make();
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    t.how = fake_transport::mode::hold;
    const u8 request[4] = {};
    exchange x;
    x.h = header(request, sizeof(request));
    auto* user = send(node, x);
    drive();
    ASSERT_EQ(t.held.size(), 1u);
    bsg_job* job = t.held[0];
    // A second reference beside the one that ending the job drops.
    ASSERT_TRUE(bsg_job_get(job));
    EXPECT_GT(t.refs(), dev_refs) << "a live job holds its device";
    t.end_held(0);
    drive();
    EXPECT_TRUE(asleep(user)) << "the driver's reference keeps the job";
    // Dropping the last reference completes the request and wakes the user task.
    bsg_job_put(job);
    drive();
    EXPECT_TRUE(user->finished);
    EXPECT_EQ(x.ret, 0);
    EXPECT_EQ(t.refs(), dev_refs);
    // Reading the ended job is possible because it is part of a request that stays allocated with
    // the queue; its count of zero makes the call fail.
    EXPECT_FALSE(bsg_job_get(job)) << "a released job takes no new reference";
}

TEST_F(BsgJob, RemovalWaitsForTheJobInFlightAndRefusesNewExchanges)
{
    make();
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    // Read now, because t.q is cleared before the number is needed again.
    const dev_t rdev = devt();
    t.how = fake_transport::mode::hold;
    t.reply = {1, 2, 3, 4};
    const u8 request[4] = {};
    u8 response[4] = {};
    exchange busy;
    busy.h = header(request, sizeof(request));
    busy.h.response = uptr(response);
    busy.h.max_response_len = sizeof(response);
    auto* user = send(node, busy);
    drive();
    ASSERT_EQ(t.held.size(), 1u);

    request_queue* q = t.q;
    // The remover owns the queue from here, so TearDown() must neither remove it nor count
    // references through it.
    t.q = nullptr;
    auto* remover = spawn("remover", [q] { bsg_remove_queue(q); });
    drive();
    EXPECT_TRUE(asleep(remover)) << "the job in flight holds the queue";
    // Sent through the node opened before the removal, which gives -ENXIO; opening the node anew
    // below gives -ENODEV.
    exchange late;
    late.h = header(request, sizeof(request));
    auto* refused = send(node, late);
    drive();
    EXPECT_TRUE(refused->finished);
    EXPECT_EQ(late.ret, -ENXIO);
    bsg_node after(rdev);
    EXPECT_EQ(after.open_result, -ENODEV);

    t.end_held(0);
    drive();
    EXPECT_TRUE(user->finished);
    EXPECT_EQ(busy.ret, 0);
    EXPECT_EQ(std::memcmp(response, "\1\2\3\4", 4), 0);
    EXPECT_TRUE(remover->finished);
    // Just the first exchange reached the driver; the late one was turned away earlier.
    EXPECT_EQ(t.seen.size(), 1u);
}

// Headers refused before any job is made: the driver sees nothing and nothing is left over.
TEST_F(BsgJob, BadHeadersAreRefused)
{
    make();
    bsg_node node(devt());
    ASSERT_EQ(node.open_result, 0);
    const u8 request[8] = {};
    u8 unmapped[16];
    struct refusal {
        const char* what;
        sg_io_v4_header h;
        bool privileged;
        long expect;
    };
    // Each bad header differs from a valid one in a single respect, so the error returned belongs
    // to that difference.
    sg_io_v4_header guard = header(request, sizeof(request));
    guard.guard = 'S';
    sg_io_v4_header scsi = header(request, sizeof(request));
    scsi.subprotocol = BSG_SUB_PROTOCOL_SCSI_CMD;
    sg_io_v4_header protocol = header(request, sizeof(request));
    protocol.protocol = 1;
    sg_io_v4_header empty = header(request, 0);
    sg_io_v4_header unreadable = header(unmapped, sizeof(unmapped));
    const refusal cases[] = {
        {"a guard other than 'Q'", guard, true, -EINVAL},
        {"a SCSI command header", scsi, true, -EINVAL},
        {"another protocol", protocol, true, -EINVAL},
        {"a caller without CAP_SYS_RAWIO", header(request, sizeof(request)), false, -EPERM},
        {"an empty transport request", empty, true, -EINVAL},
        {"a request user space cannot read", unreadable, true, -EFAULT},
    };
    const long before = host::alloc_live;
    // While the window lives, user copies from this buffer fail; the other cases use request and
    // are not affected.
    host::fault_window window(unmapped, sizeof(unmapped));
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        exchange x;
        x.h = c.h;
        x.privileged = c.privileged;
        auto* user = send(node, x);
        drive();
        EXPECT_TRUE(user->finished);
        EXPECT_EQ(x.ret, c.expect);
    }
    EXPECT_TRUE(t.seen.empty());
    blktest::settle();
    EXPECT_EQ(host::alloc_live, before);
}

TEST_F(BsgJob, AQueueThatCannotRegisterIsUndone)
{
    // This queue takes the name host9, so the second set-up below fails at registration, after its
    // allocations have been made.
    make("host9");
    device* other = root_device_register("host9b");
    ASSERT_FALSE(IS_ERR_OR_NULL(other));
    blktest::settle();
    // Counted with the other device already registered, so it does not show up in the difference.
    const long before = host::alloc_live;
    std::string log;
    request_queue* q;
    {
        // The inner block ends the capture before log is read.
        host::console_capture capture(&log);
        q = bsg_setup_queue(other, "host9", fake_transport::job_fn, nullptr, 0);
    }
    EXPECT_TRUE(IS_ERR(q));
    EXPECT_NE(log.find("host9b: bsg interface failed to initialize - register queue\n"), std::string::npos) << log;
    drive();
    EXPECT_EQ(host::alloc_live, before) << "the tag set, the queue and the set record are freed";
    // TearDown() knows only t.dev, so the case unregisters this device itself.
    root_device_unregister(other);
}

}  // namespace
}  // namespace varnu
