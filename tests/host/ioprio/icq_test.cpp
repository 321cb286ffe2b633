// The per-queue records of I/O contexts: created once per context and queue, found through
// the hint and the tree, told of the context's end once (when its last task leaves), and
// destroyed by the queue's release or by the context's last reference.
#include "ioc_boot.h"

#include <vector>

#include <host_alloc.h>
#include <varnu/blkdev.h>
#include <varnu/elevator.h>
#include <varnu/iocontext.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>

namespace varnu {
namespace {

// A scheduler's record with the icq at its start, as schedulers embed it.
struct sched_icq {
    icq ic;
    int inits;
};

std::vector<icq*> exited;

void count_init(icq* ic) { reinterpret_cast<sched_icq*>(ic)->inits++; }
void note_exit(icq* ic) { exited.push_back(ic); }

struct fake_queue {
    request_queue q{};
    elevator_queue eq{};

    fake_queue(elevator_type* et, int id)
    {
        q.id = id;
        spin_lock_init(&q.queue_lock);
        list_init(&q.icq_list);
        eq.type = et;
        q.elevator = &eq;
    }
};

struct IcqTest : ::testing::Test {
    elevator_type et{};
    task_struct task{};
    long live_before = 0;

    static void SetUpTestSuite()
    {
        ioprio_test::ioc_boot();
        if (!system_wq)
            workqueue_setup_early();
    }

    void SetUp() override
    {
        exited.clear();
        et.icq_cache = kmem_cache_create("test_io_cq", sizeof(sched_icq), 0, 0, nullptr);
        et.ops.icq_init = count_init;
        et.ops.icq_exit = note_exit;
        spin_lock_init(&task.alloc_lock);
        // The tree's per-CPU reserve stays filled after a creation: fill it first.
        if (!radix_tree_preload(GFP_KERNEL))
            radix_tree_preload_end();
        live_before = host::alloc_live;
    }

    void TearDown() override
    {
        rcu_barrier();
        EXPECT_EQ(host::alloc_live, live_before) << "every record and context was freed";
        kmem_cache_destroy(et.icq_cache);
    }

    io_context* new_context()
    {
        EXPECT_EQ(task_io_context_create(&task, GFP_KERNEL, -1), 0);
        io_context* ioc = task.io_context;
        task.io_context = nullptr;  // the test holds it from here
        return ioc;
    }
};

TEST_F(IcqTest, OneRecordPerQueueFoundThroughTheHintAndTheTree)
{
    io_context* ioc = new_context();
    fake_queue a(&et, 7), b(&et, 8);

    EXPECT_EQ(ioc_lookup_icq(ioc, &a.q), nullptr);
    icq* on_a = icq_create(ioc, &a.q, GFP_KERNEL);
    icq* on_b = icq_create(ioc, &b.q, GFP_KERNEL);
    ASSERT_NE(on_a, nullptr);
    ASSERT_NE(on_b, nullptr);
    EXPECT_EQ(on_a->q, &a.q);
    EXPECT_EQ(on_a->ioc, ioc);
    EXPECT_EQ(reinterpret_cast<sched_icq*>(on_a)->inits, 1);

    EXPECT_EQ(ioc_lookup_icq(ioc, &a.q), on_a);
    EXPECT_EQ(ioc->icq_hint, on_a) << "a hit in the tree becomes the hint";
    EXPECT_EQ(ioc_lookup_icq(ioc, &b.q), on_b) << "a hint of another queue is passed over";
    EXPECT_EQ(ioc->icq_hint, on_b);

    // A second creation for the same queue hands back the linked one.
    EXPECT_EQ(icq_create(ioc, &a.q, GFP_KERNEL), on_a);
    EXPECT_EQ(reinterpret_cast<sched_icq*>(on_a)->inits, 1);

    // A queue without a scheduler keeps no records.
    fake_queue none(&et, 9);
    none.q.elevator = nullptr;
    EXPECT_EQ(icq_create(ioc, &none.q, GFP_KERNEL), nullptr);

    queue_release_icqs(&a.q);
    EXPECT_EQ(ioc_lookup_icq(ioc, &a.q), nullptr);
    EXPECT_EQ(ioc_lookup_icq(ioc, &b.q), on_b);
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_EQ(exited[0], on_a) << "the destroyed record was told once";
    EXPECT_TRUE(list_empty(&a.q.icq_list));

    queue_release_icqs(&b.q);
    EXPECT_EQ(ioc->icq_hint, nullptr) << "a destroyed record is no hint";
    io_context_put(ioc);
}

TEST_F(IcqTest, SharedContextKeepsItsRecordsUntilTheLastTaskLeaves)
{
    fake_queue fq(&et, 3);
    ASSERT_EQ(task_io_context_create(&task, GFP_KERNEL, -1), 0);
    io_context* ioc = task.io_context;
    task_struct sharer{};
    spin_lock_init(&sharer.alloc_lock);
    io_context_share(ioc);
    sharer.io_context = ioc;
    icq* ic = icq_create(ioc, &fq.q, GFP_KERNEL);
    ASSERT_NE(ic, nullptr);
    io_context_get(ioc);  // the queue's request would hold one

    task_io_context_exit(&sharer);
    EXPECT_EQ(sharer.io_context, nullptr);
    EXPECT_TRUE(exited.empty()) << "one task still uses the context";
    EXPECT_EQ(ioc_lookup_icq(ioc, &fq.q), ic);

    task_io_context_exit(&task);
    ASSERT_EQ(exited.size(), 1u);
    EXPECT_TRUE(ic->flags & ICQ_EXITED);
    EXPECT_EQ(ioc_lookup_icq(ioc, &fq.q), ic) << "told, but still linked while referenced";

    // Destroying it later does not tell the scheduler a second time.
    queue_release_icqs(&fq.q);
    EXPECT_EQ(exited.size(), 1u);
    io_context_put(ioc);  // no records left: freed at once
}

TEST_F(IcqTest, TheLastReferenceWithRecordsLeftFreesThemFromTheReleaseWork)
{
    fake_queue fq(&et, 4);
    io_context* ioc = new_context();
    ASSERT_NE(icq_create(ioc, &fq.q, GFP_KERNEL), nullptr);
    io_context_put(ioc);
    // The release waits for a worker; run it as the worker would.
    ASSERT_TRUE(work_pending(&ioc->release_work));
    ASSERT_TRUE(cancel_work_sync(&ioc->release_work));
    ioc->release_work.func(&ioc->release_work);
    EXPECT_EQ(exited.size(), 1u);
    EXPECT_TRUE(list_empty(&fq.q.icq_list));
}

TEST(IocDeathTest, AReferenceOnADeadContextIsFatal)
{
    io_context ioc{};
    EXPECT_DEATH(io_context_get(&ioc), "");
    EXPECT_DEATH(io_context_put(&ioc), "");
}

}  // namespace
}  // namespace varnu
