// A claimer of a disk whose claim is in progress for another holder sleeps until that claim
// ends, then applies the claim rule afresh: it gets the device when the other claim was
// aborted and -EBUSY when it was finished.
#include "../locking/lock_fixture.h"

#include "bdev_fixture.h"

namespace varnu::bdev_test {
namespace {

int holder_a, holder_b;
void* const A = &holder_a;
void* const B = &holder_b;
constexpr u32 RX = BLK_OPEN_READ | BLK_OPEN_EXCL;

struct ClaimWait : locktest::LockTest {
    std::vector<char> mem;
    ramdisk* rd = nullptr;
    int major = 0;
    gendisk* disk = nullptr;

    void SetUp() override
    {
        // The disk is announced (its table scanned) before the scheduler is taken over.
        blktest::block_host_setup();
        ASSERT_TRUE(test::bdev_host_setup());
        mem.assign(2048 * 512, 0);
        write_mbr(mem);
        config cfg;
        cfg.minors = 16;
        rd = ramdisk_create(mem.data(), mem.size(), cfg, "rdw");
        ASSERT_FALSE(IS_ERR(rd));
        major = register_blkdev(0, "rdw");
        ASSERT_GT(major, 0);
        disk = rd->disk;
        disk->major = major;
        disk->first_minor = 0;
        device_add_disk(nullptr, disk, nullptr);
        blktest::settle();
        LockTest::SetUp();
    }
    void TearDown() override
    {
        if (disk) {
            del_gendisk(disk);
            blk_freeze_queue_start(rd->queue);
            blktest::settle();
        }
        if (rd)
            ramdisk_destroy(rd);
        if (major > 0)
            unregister_blkdev(unsigned(major), "rdw");
        blktest::settle();
        LockTest::TearDown();
    }
};

TEST_F(ClaimWait, AClaimerWaitsForTheClaimInProgressAndLooksAgain)
{
    struct {
        const char* what;
        unsigned claimed;  // the partition A claims
        unsigned wanted;   // the device B then wants
        bool finish;       // A's claim is finished (else aborted)
        int want;
    } const cases[] = {
        {"A gives up its claim through partition 1: B gets the whole disk", 1, 0, false, 0},
        {"A holds the whole disk: B may not have it", 0, 0, true, -EBUSY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        block_device* mine = bdget(MKDEV(unsigned(major), c.claimed));
        block_device* whole = bd_start_claiming(mine, A);
        ASSERT_FALSE(IS_ERR(whole));
        EXPECT_EQ(whole->bd_claiming_holder, A);

        int got = 1;
        block_device* theirs = nullptr;
        locktest::test_task* t = spawn("claimer", [&] {
            theirs = bdget(MKDEV(unsigned(major), c.wanted));
            got = blkdev_get(bdgrab(theirs), RX, B);
        });
        run();
        EXPECT_TRUE(sleeping(t)) << "the claimer waits for the claim in progress";
        EXPECT_EQ(got, 1);

        if (c.finish) {
            ASSERT_EQ(blkdev_get(bdgrab(mine), BLK_OPEN_READ, nullptr), 0);
            mutex_lock(&mine->bd_mutex);
            bd_finish_claiming(mine, whole, A);
            mutex_unlock(&mine->bd_mutex);
        } else {
            bd_abort_claiming(mine, whole, A);
        }
        EXPECT_EQ(whole->bd_claiming_holder, nullptr);
        run();
        ASSERT_TRUE(t->finished);
        EXPECT_EQ(got, c.want);
        if (!got)
            blkdev_put(theirs, RX);
        bdput(theirs);
        if (c.finish)
            blkdev_put(mine, RX);  // the finished claim is undone with the open it counted on
        EXPECT_EQ(whole->bd_excl_count, 0);
        EXPECT_EQ(whole->bd_excl_holder, nullptr);
        bdput(whole);
        bdput(mine);
    }
}

}  // namespace
}  // namespace varnu::bdev_test
