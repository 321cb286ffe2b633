// The elevator framework with a first-in, first-out scheduler of the test's own: the
// registry refuses a second type of one name, a queue switched to the scheduler sends every
// request through its insert and dispatch operations on scheduler tags, the "scheduler" file
// shows which one is active, and switching back to none frees what the scheduler held.
#include "block_fixture.h"

#include <varnu/elevator.h>

namespace varnu::blktest {
namespace {

struct fifo_data {
    list_head queued;
    unsigned inserted = 0;
    unsigned dispatched = 0;
    bool exited = false;
};

fifo_data* fifo_of(request_queue* q) { return static_cast<fifo_data*>(q->elevator->elevator_data); }

// The record outlives the elevator queue, so that a case can look after the exit.
fifo_data* fifo_last;

int fifo_init(request_queue* q, elevator_type* e)
{
    elevator_queue* eq = elevator_alloc(q, e);
    if (!eq)
        return -ENOMEM;
    auto* d = new fifo_data;
    list_init(&d->queued);
    eq->elevator_data = d;
    fifo_last = d;
    q->elevator = eq;
    return 0;
}

void fifo_exit(elevator_queue* eq) { static_cast<fifo_data*>(eq->elevator_data)->exited = true; }

void fifo_insert(blk_mq_hctx* hctx, list_head* list, bool at_head)
{
    fifo_data* d = fifo_of(hctx->queue);
    while (!list_empty(list)) {
        request* rq = list_first_entry(list, &request::queue_link);
        list_unlink_init(&rq->queue_link);
        if (at_head)
            list_push_front(&rq->queue_link, &d->queued);
        else
            list_push_back(&rq->queue_link, &d->queued);
        d->inserted++;
    }
}

request* fifo_dispatch(blk_mq_hctx* hctx)
{
    fifo_data* d = fifo_of(hctx->queue);
    if (list_empty(&d->queued))
        return nullptr;
    request* rq = list_first_entry(&d->queued, &request::queue_link);
    list_unlink_init(&rq->queue_link);
    d->dispatched++;
    return rq;
}

bool fifo_has_work(blk_mq_hctx* hctx) { return !list_empty(&fifo_of(hctx->queue)->queued); }

elevator_type fifo_type = [] {
    elevator_type e{};
    e.ops.sched_init = fifo_init;
    e.ops.sched_exit = fifo_exit;
    e.ops.insert_requests = fifo_insert;
    e.ops.dispatch_request = fifo_dispatch;
    e.ops.has_work = fifo_has_work;
    e.elevator_name = "kt-fifo";
    return e;
}();

struct Elevator : Ramdisk {
    void SetUp() override
    {
        Ramdisk::SetUp();
        static const bool registered = elv_register(&fifo_type) == 0;
        ASSERT_TRUE(registered);
        make();
    }
    // The file's text (sysfs buffers are whole pages).
    std::string scheduler_file()
    {
        struct page* pg = alloc_page(GFP_KERNEL);
        char* buf = static_cast<char*>(page_address(pg));
        ssize_t n = elv_iosched_show(q(), buf);
        std::string text(buf, n > 0 ? size_t(n) : 0);
        __free_page(pg);
        return text;
    }
};

TEST_F(Elevator, SecondTypeOfOneNameIsRefused)
{
    elevator_type twin = fifo_type;
    list_init(&twin.list);
    EXPECT_EQ(elv_register(&twin), -EBUSY);
}

TEST_F(Elevator, RequestsGoThroughTheSchedulerUntilItIsSwitchedOff)
{
    EXPECT_EQ(scheduler_file(), "[none] kt-fifo \n");
    // The scheduler's "iosched" directory goes under the queue's: the queue needs a place.
    ASSERT_EQ(kobject_add(&q()->kobj, nullptr, "%s", "ktq"), 0);
    ASSERT_EQ(elevator_switch(q(), &fifo_type), 0);
    ASSERT_NE(q()->elevator, nullptr);
    fifo_data* d = fifo_last;
    EXPECT_EQ(scheduler_file(), "[kt-fifo] none\n");
    EXPECT_NE(q()->hctxs[0]->sched_tags, nullptr);
    EXPECT_EQ(q()->nr_requests, 32u) << "twice the depth of 16";

    page_bio a(disk(), BIO_OP_WRITE, 0, 4096, 'e');
    page_bio b(disk(), BIO_OP_WRITE, 64, 4096, 'f');
    (void)submit_bio(a.b);
    (void)submit_bio(b.b);
    settle();
    EXPECT_TRUE(a.done && b.done);
    EXPECT_EQ(d->inserted, 2u);
    EXPECT_EQ(d->dispatched, 2u);
    EXPECT_EQ(mem[0], 'e');
    EXPECT_EQ(mem[64 * 512], 'f');

    ASSERT_EQ(elevator_switch(q(), nullptr), 0);
    EXPECT_TRUE(d->exited);
    EXPECT_EQ(q()->elevator, nullptr);
    EXPECT_EQ(q()->hctxs[0]->sched_tags, nullptr);
    EXPECT_EQ(q()->nr_requests, 16u);
    page_bio c(disk(), BIO_OP_WRITE, 128, 4096, 'g');
    (void)submit_bio(c.b);
    settle();
    EXPECT_TRUE(c.done);
    EXPECT_EQ(d->inserted, 2u) << "no longer through the scheduler";
    EXPECT_EQ(mem[128 * 512], 'g');
    kobject_del(&q()->kobj);
    delete d;
}

}  // namespace
}  // namespace varnu::blktest
