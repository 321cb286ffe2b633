// The LEB layer and wear levelling on the NAND model: erase counters stay close together when
// one LEB is rewritten over and over, bit-flips get a PEB scrubbed, an erase that fails marks
// the PEB bad out of the reserve, an uncorrectable read of a dynamic volume reaches the caller,
// and a write that fails is recovered onto another PEB.
#include "ubi_fixture.h"

#include <algorithm>

#include <unistd.h>

#include <host_waits.h>

namespace varnu::ubitest {
namespace {

constexpr int LEB = PEB - 2 * PAGE;  // no sub-pages: EC header page, VID header page

struct WlTest : UbiTest {
    sim_nand* s = nullptr;
    int num = -1;
    ubi_device* ubi = nullptr;

    // A dynamic volume 0 of 8 LEBs with two LEBs of data, and a static volume 1.
    void SetUp() override
    {
        UbiTest::SetUp();
        s = nand();
        auto img = ubinize({{0, "dyn", false, pattern(2 * LEB, 5), 8 * LEB},
                            {1, "st", true, pattern(LEB + 77, 6)}},
                           PAGE);
        ASSERT_NO_FATAL_FAILURE(flash_image(s->mtd(), img));
        body([&] {
            num = attach(s->mtd());
            ASSERT_GE(num, 0);
            ubi = ubi_get_device(num);
        });
        ASSERT_NE(ubi, nullptr);
    }
    void TearDown() override
    {
        if (ubi)
            ubi_device_put(ubi);
        UbiTest::TearDown();
    }
    ubi_volume* vol(int id) { return ubi->volumes[id]; }
    int pnum_of(int vol_id, int lnum) { return vol(vol_id)->eba_tbl->entries[lnum].pnum; }
};

TEST_F(WlTest, RewritingOneLebSpreadsWearOverAllFreePebs)
{
    constexpr int rewrites = 3000;
    auto data = pattern(PAGE, 1);
    body([&] {
        for (int i = 0; i < rewrites; i++) {
            data[0] = u8(i);
            ASSERT_EQ(ubi_eba_atomic_leb_change(ubi, vol(0), 5, data.data(), PAGE), 0) << i;
        }
        ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        int err = 0;
        auto got = read_leb(ubi, 0, 5, PAGE, &err);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(got, data);
    });
    // Each rewrite costs one erase. Spread over the ~120 PEBs not holding other data, no
    // counter runs far ahead; always reusing one PEB would put it at `rewrites`.
    auto ecs = erase_counters(ubi);
    int max = *std::max_element(ecs.begin(), ecs.end());
    long sum = 0;
    for (int ec : ecs)
        sum += ec;
    EXPECT_GE(sum, rewrites);
    EXPECT_LE(max, 2 * rewrites / int(ecs.size()) + 8) << "max EC " << max;
    EXPECT_EQ(ubi->max_ec, max);
    EXPECT_FALSE(ubi->ro_mode);
}

TEST_F(WlTest, CorrectedBitFlipsGetThePebScrubbed)
{
    int before = pnum_of(0, 1);
    body([&] {
        // The next page read comes back with one flipped bit, which ECC corrects.
        s->model.flip_seed = 7;
        s->model.flips_per_read = 1;
        s->model.flips_once = true;
        int err = 0;
        auto got = read_leb(ubi, 0, 1, PAGE, &err);
        EXPECT_EQ(err, 0);
        auto want = pattern(2 * LEB, 5);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + LEB));
        ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        // The data moved; the old PEB was erased.
        got = read_leb(ubi, 0, 1, LEB, &err);
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + LEB));
    });
    EXPECT_NE(pnum_of(0, 1), before);
    EXPECT_TRUE(logged("fixable bit-flip detected at PEB " + std::to_string(before))) << log;
    EXPECT_TRUE(logged("schedule PEB " + std::to_string(before) + " for scrubbing")) << log;
    EXPECT_TRUE(logged("scrubbed PEB " + std::to_string(before) + " (LEB 0:1), data moved to PEB"))
        << log;
}

TEST_F(WlTest, FailedEraseMarksThePebBadFromTheReserve)
{
    int pnum = pnum_of(0, 0);
    int reserve = ubi->reserved_for_bad;
    int bad = ubi->bad_peb_count;
    int good = ubi->good_peb_count;
    int avail = ubi->avail_pebs;
    ASSERT_GT(reserve, 1);
    body([&] {
        s->model.fail_erase_block = pnum;
        ASSERT_EQ(ubi_eba_unmap_leb(ubi, vol(0), 0), 0);
        EXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    });
    EXPECT_TRUE(logged("mark PEB " + std::to_string(pnum) + " as bad")) << log;
    EXPECT_TRUE(logged(std::to_string(reserve - 1) + " PEBs left in the reserve")) << log;
    EXPECT_EQ(ubi->reserved_for_bad, reserve - 1);
    EXPECT_EQ(ubi->bad_peb_count, bad + 1);
    EXPECT_EQ(ubi->good_peb_count, good - 1);
    EXPECT_EQ(ubi->avail_pebs, avail);
    EXPECT_EQ(ubi->peb_lookup[pnum], nullptr);
    EXPECT_EQ(mtd_block_isbad(s->mtd(), u64(pnum) * PEB), 1);
    EXPECT_FALSE(ubi->ro_mode);
}

TEST_F(WlTest, UncorrectableDataOfADynamicVolumeReachesTheCaller)
{
    int pnum = pnum_of(0, 0);
    // Two flipped bits in one ECC step of the first data page: beyond the Hamming code.
    u8* page = nand_model_page(&s->model, u32(pnum * (PEB / PAGE) + 2));
    page[10] ^= 0x01;
    page[20] ^= 0x10;
    body([&] {
        int err = 0;
        read_leb(ubi, 0, 0, PAGE, &err);
        EXPECT_EQ(err, -EBADMSG);
    });
    EXPECT_TRUE(logged("error -74 (ECC error) while reading 2048 bytes from PEB")) << log;
    EXPECT_EQ(pnum_of(0, 0), pnum) << "a failed read changes no mapping";
}

TEST_F(WlTest, FailedWriteIsRecoveredOntoAnotherPeb)
{
    body([&] {
        // LEB 3 gets a first page, then a write into its second page fails on the chip.
        auto first = pattern(PAGE, 8);
        auto second = pattern(PAGE, 9);
        ASSERT_EQ(ubi_eba_write_leb(ubi, vol(0), 3, first.data(), 0, PAGE), 0);
        int old = pnum_of(0, 3);
        s->model.fail_program_page = old * (PEB / PAGE) + 3;
        ASSERT_EQ(ubi_eba_write_leb(ubi, vol(0), 3, second.data(), PAGE, PAGE), 0);
        s->model.fail_program_page = -1;
        EXPECT_NE(pnum_of(0, 3), old);
        int err = 0;
        auto got = read_leb(ubi, 0, 3, 2 * PAGE, &err);
        EXPECT_EQ(err, 0);
        EXPECT_TRUE(std::equal(first.begin(), first.end(), got.begin()));
        EXPECT_TRUE(std::equal(second.begin(), second.end(), got.begin() + PAGE));
        EXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    });
    EXPECT_TRUE(logged("data was successfully recovered")) << log;
    EXPECT_FALSE(ubi->ro_mode);
}

// The recovery takes a new PEB (and fm_eba_sem) before it reads the old PEB; when that read
// fails, both must be given back, and a PEB nothing was written to needs no torture.
TEST_F(WlTest, RecoveryThatCannotReadTheOldPebGivesTheNewOneBack)
{
    body([&] {
        auto first = pattern(PAGE, 8);
        ASSERT_EQ(ubi_eba_write_leb(ubi, vol(0), 4, first.data(), 0, PAGE), 0);
        ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        int old = pnum_of(0, 4);
        int works_before = ubi->work_count;
        // Ruin the old PEB's VID header beyond ECC, and make the next data write fail.
        u8* vid = nand_model_page(&s->model, u32(old * (PEB / PAGE) + 1));
        for (int i = 0; i < 64; i++)
            vid[i] = 0;
        s->model.fail_program_page = old * (PEB / PAGE) + 3;
        EXPECT_EQ(ubi_eba_write_leb(ubi, vol(0), 4, first.data(), PAGE, PAGE), -EIO);
        s->model.fail_program_page = -1;
        EXPECT_EQ(pnum_of(0, 4), old);
        // The semaphore is free again: a writer gets it at once.
        EXPECT_TRUE(down_write_trylock(&ubi->fm_eba_sem));
        up_write(&ubi->fm_eba_sem);
        // The PEB taken for the recovery is queued for erasure (without torture), not lost in
        // the protection queue.
        ASSERT_EQ(ubi->work_count, works_before + 1);
        ubi_work* w = list_last_entry(&ubi->work_list, &ubi_work::list);
        EXPECT_NE(w->e->pnum, old);
        EXPECT_EQ(w->torture, 0);
        EXPECT_TRUE(ubi->ro_mode) << "a write error that was not recovered";
    });
    EXPECT_TRUE(logged("recover PEB")) << log;
    EXPECT_FALSE(logged("run torture test")) << log;
}

// A PEB whose LEB number is at or above its volume's reserved count (a shrink cut short)
// is not mapped, and it is handed to wear levelling to be erased rather than left in use.
TEST_F(WlTest, LebTablesHandBackPebsOfLebsBeyondTheVolume)
{
    body([&] {
        auto data = pattern(PAGE, 3);
        ASSERT_EQ(ubi_eba_write_leb(ubi, vol(0), 6, data.data(), 0, PAGE), 0);
        ASSERT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
        int pnum = pnum_of(0, 6);
        ubi->dbg.disable_bgt = 1;  // keep the erasure queued for the check

        // The attach information of that one volume, as the scan would leave it.
        attach_info ai{};
        list_init(&ai.corr);
        list_init(&ai.free);
        list_init(&ai.erase);
        list_init(&ai.alien);
        list_init(&ai.fastmap);
        ai.aeb_slab_cache = kmem_cache_create("test_aeb", sizeof(attach_peb), 0, 0, nullptr);
        ai.max_sqnum = ubi->global_sqnum;
        vid_io_buf* vidb = ubi_alloc_vid_buf(ubi, GFP_KERNEL);
        ASSERT_EQ(ubi_io_read_vid_hdr(ubi, pnum, vidb, 0), 0);
        ASSERT_EQ(ubi_add_to_attach_volume(ubi, &ai, pnum, 0, vidb->hdr, 0), 0);
        ubi_free_vid_buf(vidb);

        vol(0)->reserved_pebs = 4;
        int works = ubi->work_count;
        ASSERT_EQ(ubi_eba_init(ubi, &ai), 0);
        ASSERT_EQ(ubi->work_count, works + 1);
        ubi_work* w = list_last_entry(&ubi->work_list, &ubi_work::list);
        EXPECT_EQ(w->e->pnum, pnum);
        EXPECT_EQ(w->lnum, 6);

        attach_volume* av = ubi_find_attach_volume(&ai, 0);
        ASSERT_NE(av, nullptr);
        EXPECT_EQ(av->leb_count, 0) << "the record left the volume for the erase list";
        ubi_remove_attach_volume(&ai, av);
        for (attach_peb* aeb : list_entries_safe(&ai.erase, &attach_peb::list)) {
            list_unlink(&aeb->list);
            ubi_free_attach_peb(&ai, aeb);
        }
        kmem_cache_destroy(ai.aeb_slab_cache);
        ubi->dbg.disable_bgt = 0;
        EXPECT_EQ(ubi_wl_flush(ubi, -1, -1), 0);
    });
}

// A flash read that keeps one task waiting inside it (holding the LEB lock its read took)
// until the case lets it go.
struct held_read {
    static inline int (*read_oob)(mtd_device*, u64, mtd_oob_ops*);
    static inline task_struct* reader;
    static inline bool hold;
    static int read(mtd_device* mtd, u64 from, mtd_oob_ops* ops)
    {
        while (hold && current == reader) {
            current->state = TASK_UNINTERRUPTIBLE;
            schedule();
        }
        return read_oob(mtd, from, ops);
    }
};

// A scrub whose LEB another task holds locked: the move gives up at once and is queued again,
// and the background thread waits before trying again rather than spinning (with no
// preemption the holder would never run, and nothing else either). Once the holder is done,
// the retry moves the data.
TEST_F(WlTest, MoveOfALockedLebWaitsForTheLockHolder)
{
    const int before = pnum_of(0, 0);
    mtd_device* mtd = s->mtd();
    held_read::read_oob = mtd->read_oob;
    mtd->read_oob = held_read::read;
    held_read::hold = true;
    schedtest::test_task* reader = spawn("reader", [&] {
        int err = 0;
        auto got = read_leb(ubi, 0, 0, PAGE, &err);
        EXPECT_EQ(err, 0);
        auto want = pattern(2 * LEB, 5);
        want.resize(PAGE);
        EXPECT_EQ(got, want);
    });
    held_read::reader = &reader->task;
    run();
    ASSERT_FALSE(reader->finished);

    // In the old form the thread retries without end here: the process is stopped instead.
    alarm(60);
    body([&] { ASSERT_EQ(ubi_wl_scrub_peb(ubi, before), 0); });
    alarm(0);
    EXPECT_EQ(pnum_of(0, 0), before) << "moved under a held LEB lock";
    EXPECT_TRUE(logged("schedule PEB " + std::to_string(before) + " for scrubbing")) << log;

    held_read::hold = false;
    wake_up_process(&reader->task);
    run();
    ASSERT_TRUE(reader->finished);
    // The wait ends and the move is tried again.
    jiffies += 1000;
    host_timeouts_expire();
    run();
    mtd->read_oob = held_read::read_oob;
    EXPECT_NE(pnum_of(0, 0), before);
    EXPECT_TRUE(logged("scrubbed PEB " + std::to_string(before) + " (LEB 0:0), data moved to PEB")) << log;
    body([&] {
        int err = 0;
        auto got = read_leb(ubi, 0, 0, LEB, &err);
        EXPECT_EQ(err, 0);
        auto want = pattern(2 * LEB, 5);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    });
    EXPECT_FALSE(ubi->ro_mode);
}

}  // namespace
}  // namespace varnu::ubitest
