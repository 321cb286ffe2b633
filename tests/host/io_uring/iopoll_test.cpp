// Polled completion: requests on the polled list are completed by polling their file, posted
// in list order (a request completed by its own poll is not left behind) and freed (the instance's references come back); a wait of 0 polls once
// without spinning; the file's poll error is what the enter call's wait returns; teardown
// reaps what is still there.
#include "uring_fixture.h"

#include <varnu/refcount.h>
#include <varnu/slab.h>

#include "../../../fs/io_uring/request.h"

namespace varnu {

namespace {

using uringtest::UringTest;

// A device whose poll completes up to `per_poll` issued requests per call, oldest first, or
// fails with `error`.
struct PolledDevice {
    filp file{};
    file_operations ops{};
    std::vector<io_kiocb*> issued;
    size_t next = 0;
    unsigned per_poll = 1;
    int error = 0;
    std::vector<bool> spins;
};
PolledDevice* device;

int device_iopoll(kiocb* iocb, bool spin)
{
    device->spins.push_back(spin);
    if (device->error)
        return device->error;
    int found = 0;
    for (unsigned i = 0; i < device->per_poll && device->next < device->issued.size(); i++) {
        io_kiocb* req = device->issued[device->next++];
        req->result = u32(req->user_tag * 10);
        req->flags |= URING_REQ_IOPOLL_COMPLETED;
        found++;
    }
    return found;
}

struct IopollTest : UringTest {
    int ring = -1;
    uring_instance* ctx = nullptr;
    PolledDevice dev;

    static void SetUpTestSuite()
    {
        UringTest::SetUpTestSuite();
        ASSERT_EQ(uring_subsystem_init(), 0);
    }
    void SetUp() override
    {
        UringTest::SetUp();
        device = &dev;
        dev.ops.iopoll = device_iopoll;
        dev.file.f_op = &dev.ops;
        uring_params p;
        ring = setup(8, &p, URING_SETUP_IOPOLL);
        ASSERT_GE(ring, 0);
        ctx = instance(ring);
    }
    void TearDown() override
    {
        if (ring >= 0)
            close_fd(ring);
        device = nullptr;
        UringTest::TearDown();
    }

    // An issued polled read on a registered file: only its completion reference is left.
    void issue(u64 tag)
    {
        auto* req = static_cast<io_kiocb*>(kmem_cache_zalloc(uring_req_cachep, GFP_KERNEL));
        ASSERT_NE(req, nullptr);
        req->ctx = ctx;
        list_init(&req->linked_requests);
        list_init(&req->worker_requests);
        refcount_set(&req->refs, 1);
        percpu_ref_get(&ctx->refs);
        req->flags = URING_REQ_FIXED_FILE;
        req->user_tag = tag;
        req->rw.ki_filp = &dev.file;
        req->submit.opcode = URING_OP_READ_FIXED;
        list_push_back(&req->list, &ctx->polled_list);
        dev.issued.push_back(req);
    }

    std::vector<std::pair<u64, s32>> reap()
    {
        std::vector<std::pair<u64, s32>> out;
        uring_rings* r = ctx->rings;
        for (; r->cq_head != r->cq_tail; r->cq_head++) {
            uring_cqe* c = &uring_rings_cqes(r)[r->cq_head & ctx->cq_size_mask];
            out.emplace_back(c->user_tag, c->res);
        }
        return out;
    }
    using events = std::vector<std::pair<u64, s32>>;
};

TEST_F(IopollTest, PolledRequestsArePostedInOrderAndFreed)
{
    long live = host::cache_objects_live(uring_req_cachep);
    for (u64 tag = 1; tag <= 10; tag++)
        issue(tag);  // more than one bulk-free batch
    dev.per_poll = 3;
    unsigned nr = 0;
    EXPECT_EQ(uring_iopoll_check(ctx, &nr, 10), 0);
    EXPECT_EQ(nr, 10u);
    events want;
    for (u64 tag = 1; tag <= 10; tag++)
        want.emplace_back(tag, s32(tag * 10));
    EXPECT_EQ(reap(), want);
    EXPECT_TRUE(list_empty(&ctx->polled_list));
    EXPECT_EQ(host::cache_objects_live(uring_req_cachep), live);
    // One file only, and more wanted than found: the device was asked to spin.
    ASSERT_FALSE(dev.spins.empty());
    EXPECT_TRUE(dev.spins.front());
}

TEST_F(IopollTest, AWaitForNothingPollsOnceWithoutSpinning)
{
    issue(1);
    issue(2);
    dev.per_poll = 0;  // nothing ready yet
    unsigned nr = 0;
    EXPECT_EQ(uring_iopoll_check(ctx, &nr, 0), 0);
    EXPECT_EQ(nr, 0u);
    EXPECT_EQ(dev.spins, (std::vector<bool>{false, false})) << "one walk, each request asked once";
    dev.per_poll = 2;
    EXPECT_EQ(uring_iopoll_check(ctx, &nr, 0), 0);
    EXPECT_EQ(nr, 2u);
    EXPECT_EQ(reap(), (events{{1, 10}, {2, 20}}));
}

TEST_F(IopollTest, TheDevicesPollErrorEndsTheWait)
{
    issue(1);
    dev.error = -EIO;
    unsigned nr = 0;
    EXPECT_EQ(uring_iopoll_check(ctx, &nr, 1), -EIO);
    EXPECT_EQ(reap(), events{});
    dev.error = 0;
    EXPECT_EQ(uring_iopoll_check(ctx, &nr, 1), 0);
    EXPECT_EQ(reap(), (events{{1, 10}}));
}

TEST_F(IopollTest, TeardownReapsWhatIsStillIssued)
{
    long live = host::cache_objects_live(uring_req_cachep);
    issue(1);
    issue(2);
    close_fd(ring);  // waits for both requests' references: they must be reaped first
    ring = -1;
    EXPECT_EQ(host::cache_objects_live(uring_req_cachep), live);
    EXPECT_EQ(dev.next, 2u);
}

}  // namespace

}  // namespace varnu
