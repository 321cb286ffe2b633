// Write-buffers on the NAND model (2048-byte pages): padding to the minimal I/O unit at a
// flush, windows written as soon as they fill, unaligned starts written straight from the
// node, the flush timer and the background flush, and reads that see unflushed bytes.
#include "ubifs_fixture.h"

namespace varnu::ubifstest {
namespace {

struct WbufTest : UbifsTest {
    fs_record r;
    ubifs_write_buffer wbuf{};
    std::vector<int> synced;  // the padding each on_sync call was given

    static int note_sync(ubifs_fs* fs, int lnum, int free, int pad)
    {
        (void)lnum;
        (void)free;
        auto* self = static_cast<WbufTest*>(current_test);
        self->synced.push_back(pad);
        return fs->ro_error ? -EROFS : 0;
    }
    static inline WbufTest* current_test;

    // A volume of 17 LEBs on a NAND device, with one write-buffer over it.
    void nand_volume(int max_write = 0)
    {
        sim_nand* s = nand();
        ubi_num = attach(s->mtd());
        ASSERT_GE(ubi_num, 0) << log;
        ASSERT_EQ(mkvol("fs", 17LL * leb_size()), 0) << log;
        ASSERT_NO_FATAL_FAILURE(open_fs(r, ubi_num, 0));
        r.fs.mount_in_progress = false;
        if (max_write) {
            r.fs.max_write_size = max_write;
            r.fs.max_write_bits = __builtin_ctz(unsigned(max_write));
        }
        ASSERT_EQ(ubifs_wbuf_setup(&r.fs, &wbuf), 0);
        current_test = this;
        wbuf.on_sync = note_sync;
    }
    void TearDown() override
    {
        ubifs_wbuf_release(&wbuf);
        UbifsTest::TearDown();
    }
    std::vector<u8> flash(int lnum, int offs, int len)
    {
        std::vector<u8> b(static_cast<size_t>(len), u8(0));
        EXPECT_EQ(ubifs_read_leb(&r.fs, lnum, b.data(), offs, len, true), 0);
        return b;
    }
};

TEST_F(WbufTest, FlushPadsToTheMinimalUnit)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        ASSERT_EQ(r.fs.min_io_size, PAGE);
        std::vector<u8> n = pattern(104, 1);
        mutex_lock(&wbuf.io_mutex);
        ASSERT_EQ(ubifs_wbuf_set_position(&wbuf, 2, 0), 0);
        ASSERT_EQ(ubifs_wbuf_append(&wbuf, n.data(), 100), 0) << log;
        EXPECT_EQ(wbuf.used, 104);  // rounded up to 8
        EXPECT_TRUE(hrtimer_active(&wbuf.timer));
        EXPECT_EQ(ubifs_leb_mapped(&r.fs, 2), 0);  // nothing written yet
        ASSERT_EQ(ubifs_wbuf_flush(&wbuf), 0) << log;
        mutex_unlock(&wbuf.io_mutex);
        EXPECT_FALSE(hrtimer_active(&wbuf.timer));
        EXPECT_EQ(wbuf.offs, PAGE);
        EXPECT_EQ(wbuf.used, 0);
        EXPECT_EQ(synced, (std::vector<int>{0, PAGE - 104}));

        std::vector<u8> f = flash(2, 0, PAGE);
        EXPECT_EQ(memcmp(f.data(), n.data(), 100), 0);
        EXPECT_EQ(std::count(f.begin() + 100, f.begin() + 104, UBIFS_PADDING_BYTE), 4);
        auto* pn = reinterpret_cast<const ubifs_pad_node*>(f.data() + 104);
        EXPECT_EQ(le32_to_cpu(pn->ch.magic), UBIFS_NODE_MAGIC);
        EXPECT_EQ(le32_to_cpu(pn->pad_len), u32(PAGE - 104 - UBIFS_PAD_NODE_SZ));
        EXPECT_EQ(std::count(f.begin() + 104 + UBIFS_PAD_NODE_SZ, f.end(), 0), PAGE - 104 - UBIFS_PAD_NODE_SZ);

        // A flush of an empty buffer writes nothing.
        ASSERT_EQ(ubifs_wbuf_flush_locked(&wbuf), 0);
        EXPECT_EQ(wbuf.offs, PAGE);
    });
}

TEST_F(WbufTest, FullWindowIsWrittenAtOnce)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        std::vector<u8> a = pattern(PAGE - 48, 2), b = pattern(48, 3);
        mutex_lock(&wbuf.io_mutex);
        ASSERT_EQ(ubifs_wbuf_set_position(&wbuf, 1, 0), 0);
        ASSERT_EQ(ubifs_wbuf_append(&wbuf, a.data(), int(a.size())), 0);
        ASSERT_EQ(ubifs_wbuf_append(&wbuf, b.data(), int(b.size())), 0);
        mutex_unlock(&wbuf.io_mutex);
        // Exactly filled: on flash, nothing buffered, no timer.
        EXPECT_EQ(wbuf.used, 0);
        EXPECT_EQ(wbuf.offs, PAGE);
        EXPECT_FALSE(hrtimer_active(&wbuf.timer));
        std::vector<u8> f = flash(1, 0, PAGE);
        EXPECT_EQ(memcmp(f.data(), a.data(), a.size()), 0);
        EXPECT_EQ(memcmp(f.data() + a.size(), b.data(), b.size()), 0);

        // A node larger than what is left in the LEB is refused.
        std::vector<u8> big(size_t(r.fs.leb_size), 1);
        mutex_lock(&wbuf.io_mutex);
        log.clear();
        EXPECT_EQ(ubifs_wbuf_append(&wbuf, big.data(), r.fs.leb_size - PAGE + 8), -ENOSPC);
        mutex_unlock(&wbuf.io_mutex);
        EXPECT_TRUE(logged("cannot write")) << log;
    });
}

// A write-buffer of 8192-byte windows over 2048-byte pages.
TEST_F(WbufTest, UnalignedStartGoesStraightToFlash)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume(4 * PAGE));
        std::vector<u8> n = pattern(10000, 4);
        mutex_lock(&wbuf.io_mutex);
        ASSERT_EQ(ubifs_wbuf_set_position(&wbuf, 3, PAGE), 0);
        EXPECT_EQ(wbuf.size, 3 * PAGE);  // up to the next 8192 boundary
        ASSERT_EQ(ubifs_wbuf_append(&wbuf, n.data(), int(n.size())), 0) << log;
        // 6144 bytes went straight from the node; the rest waits in the buffer.
        EXPECT_EQ(wbuf.offs, 4 * PAGE);
        EXPECT_EQ(wbuf.used, ubifs_align8(10000) - 3 * PAGE);
        EXPECT_EQ(wbuf.size, 4 * PAGE);
        EXPECT_EQ(ubifs_wbuf_flush(&wbuf), 0);
        mutex_unlock(&wbuf.io_mutex);
        std::vector<u8> f = flash(3, PAGE, 10000);
        EXPECT_EQ(f, n);

        // A node of two whole windows from an aligned, empty buffer: both written directly.
        std::vector<u8> two = pattern(2 * 4 * PAGE, 5);
        mutex_lock(&wbuf.io_mutex);
        ubifs_write_buffer& w = wbuf;
        int at = ubifs_align_to(w.offs, 4 * PAGE);
        w.lnum = -1;
        ASSERT_EQ(ubifs_wbuf_set_position(&w, 4, at), 0);
        ASSERT_EQ(ubifs_wbuf_append(&w, two.data(), int(two.size())), 0) << log;
        EXPECT_EQ(w.used, 0);
        mutex_unlock(&wbuf.io_mutex);
        EXPECT_EQ(flash(4, at, int(two.size())), two);

        // Two windows but for the last 2 bytes: the node's buffer ends there (ASan holds it to
        // that), so the last window, which ends in alignment padding, goes through the buffer.
        std::vector<u8> short2 = pattern(2 * 4 * PAGE - 2, 6);
        mutex_lock(&wbuf.io_mutex);
        at = w.offs;
        ASSERT_EQ(at % (4 * PAGE), 0);
        ASSERT_EQ(ubifs_wbuf_append(&w, short2.data(), int(short2.size())), 0) << log;
        EXPECT_EQ(w.used, 0);
        mutex_unlock(&wbuf.io_mutex);
        std::vector<u8> tail = flash(4, at, 2 * 4 * PAGE);
        EXPECT_EQ(std::vector<u8>(tail.begin(), tail.end() - 2), short2);
        EXPECT_EQ(tail[tail.size() - 1], UBIFS_PADDING_BYTE);
    });
}

TEST_F(WbufTest, ReadsSeeBufferedBytes)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        // A sealed commit-start node split by a flush boundary is read back whole.
        std::vector<u8> a(UBIFS_CS_NODE_SZ, 0), b(UBIFS_CS_NODE_SZ, 0);
        a[20] = b[20] = UBIFS_CS_NODE;
        ubifs_seal_node(&r.fs, a.data(), UBIFS_CS_NODE_SZ, false);
        ubifs_seal_node(&r.fs, b.data(), UBIFS_CS_NODE_SZ, false);
        mutex_lock(&wbuf.io_mutex);
        ASSERT_EQ(ubifs_wbuf_set_position(&wbuf, 5, 0), 0);
        ASSERT_EQ(ubifs_wbuf_append(&wbuf, a.data(), UBIFS_CS_NODE_SZ), 0);
        ASSERT_EQ(ubifs_wbuf_append(&wbuf, b.data(), UBIFS_CS_NODE_SZ), 0);
        std::vector<u8> got(UBIFS_CS_NODE_SZ);
        std::vector<u8> longer(UBIFS_CS_NODE_SZ + 8);
        EXPECT_EQ(ubifs_load_node_wbuf(&wbuf, got.data(), UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, 5, UBIFS_CS_NODE_SZ), 0)
            << log;
        EXPECT_EQ(got, b);
        log.clear();
        EXPECT_EQ(ubifs_load_node_wbuf(&wbuf, got.data(), UBIFS_REF_NODE, UBIFS_CS_NODE_SZ, 5, 0), -EINVAL);
        EXPECT_TRUE(logged("bad node type (10 but expected 8)")) << log;
        // A position from a damaged index past the bytes the buffer holds: nothing is copied
        // from beyond them.
        log.clear();
        EXPECT_EQ(ubifs_load_node_wbuf(&wbuf, got.data(), UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, 5, 4096), -EINVAL);
        EXPECT_TRUE(logged("bad node at LEB 5:4096: 32 bytes, past the write-buffer's end at 64")) << log;
        ASSERT_EQ(ubifs_wbuf_flush(&wbuf), 0);
        mutex_unlock(&wbuf.io_mutex);
        EXPECT_EQ(ubifs_load_node(&r.fs, got.data(), UBIFS_CS_NODE, UBIFS_CS_NODE_SZ, 5, 0), 0) << log;
        EXPECT_EQ(got, a);
        log.clear();
        EXPECT_EQ(ubifs_load_node(&r.fs, longer.data(), UBIFS_CS_NODE, UBIFS_CS_NODE_SZ + 8, 5, 0), -EINVAL);
        EXPECT_TRUE(logged("bad node length 32, expected 40")) << log;
        EXPECT_TRUE(logged("bad node at LEB 5:0, LEB mapping status 1")) << log;
        // A header that claims more than the caller read is refused without reading past it.
        std::vector<u8> ino(UBIFS_INO_NODE_SZ, 0);
        ino[20] = UBIFS_INO_NODE;
        ubifs_seal_node(&r.fs, ino.data(), UBIFS_INO_NODE_SZ, false);
        reinterpret_cast<ubifs_ch*>(ino.data())->len = cpu_to_le32(4000);
        std::vector<u8> page(PAGE, 0xFF);
        memcpy(page.data(), ino.data(), ino.size());
        ASSERT_EQ(ubifs_write_leb(&r.fs, 7, page.data(), 0, PAGE), 0);
        std::vector<u8> exact(UBIFS_INO_NODE_SZ);
        log.clear();
        EXPECT_EQ(ubifs_load_node(&r.fs, exact.data(), UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, 7, 0), -EINVAL);
        EXPECT_TRUE(logged("bad node length 4000, expected 160")) << log;
        r.fs.quiet_probe = true;
        log.clear();
        EXPECT_EQ(ubifs_load_node(&r.fs, longer.data(), UBIFS_CS_NODE, UBIFS_CS_NODE_SZ + 8, 5, 0), -EINVAL);
        EXPECT_EQ(log, "");
    });
}

TEST_F(WbufTest, TimerMarksAndBackgroundFlushes)
{
    body([&] {
        ASSERT_NO_FATAL_FAILURE(nand_volume());
        // Head 0 (garbage collection, never synced for an inode) is idle; head 1 is tested.
        ubifs_jhead heads[2]{};
        heads[1].wbuf = wbuf;  // the record moves into a head; only the head's copy is used now
        ubifs_write_buffer& w = heads[1].wbuf;
        ASSERT_EQ(ubifs_wbuf_setup(&r.fs, &heads[0].wbuf), 0);
        __mutex_init(&w.io_mutex, "&wbuf->io_mutex", nullptr);
        hrtimer_init(&w.timer, HRTIMER_CLOCK_MONOTONIC, HRTIMER_RELATIVE);
        w.timer.callback = ubifs_wbuf_timer_expired;
        wbuf.data = nullptr;
        wbuf.ino_list = nullptr;
        r.fs.heads = heads;
        r.fs.head_cnt = 2;
        std::vector<u8> n = pattern(64, 6);
        mutex_lock(&w.io_mutex);
        ASSERT_EQ(ubifs_wbuf_set_position(&w, 6, 0), 0);
        ASSERT_EQ(ubifs_wbuf_append(&w, n.data(), 64), 0);
        ubifs_wbuf_note_inode(&w, 77);
        mutex_unlock(&w.io_mutex);
        EXPECT_TRUE(hrtimer_active(&w.timer));

        // Nothing is due until the timer fires.
        ASSERT_EQ(ubifs_sync_wbufs_background(&r.fs), 0);
        EXPECT_EQ(w.used, 64);
        EXPECT_EQ(ubifs_wbuf_timer_expired(&w.timer), HRTIMER_STOP);
        EXPECT_TRUE(w.sync_due);
        EXPECT_TRUE(r.fs.wbufs_need_flush);
        ASSERT_EQ(ubifs_sync_wbufs_background(&r.fs), 0) << log;
        EXPECT_EQ(w.used, 0);
        EXPECT_FALSE(w.sync_due);
        EXPECT_FALSE(r.fs.wbufs_need_flush);
        EXPECT_EQ(flash(6, 0, 64), n);

        // A sync for an inode flushes the buffer holding its nodes, and only that one.
        mutex_lock(&w.io_mutex);
        ASSERT_EQ(ubifs_wbuf_append(&w, n.data(), 64), 0);
        ubifs_wbuf_note_inode(&w, 77);
        mutex_unlock(&w.io_mutex);
        inode other{}, noted{};
        other.i_ino = 78;
        noted.i_ino = 77;
        ASSERT_EQ(ubifs_sync_wbufs_of_inode(&r.fs, &other), 0);
        EXPECT_EQ(w.used, 64);
        ASSERT_EQ(ubifs_sync_wbufs_of_inode(&r.fs, &noted), 0);
        EXPECT_EQ(w.used, 0);
        EXPECT_EQ(w.ino_count, 0);

        // After a write error every later flush is refused.
        mutex_lock(&w.io_mutex);
        ASSERT_EQ(ubifs_wbuf_append(&w, n.data(), 64), 0);
        mutex_unlock(&w.io_mutex);
        ubifs_switch_to_ro(&r.fs, -EIO);
        EXPECT_TRUE(logged("switched to read-only mode, error -5"));
        r.fs.wbufs_need_flush = true;
        EXPECT_EQ(ubifs_sync_wbufs_background(&r.fs), -EROFS);
        EXPECT_FALSE(hrtimer_active(&w.timer));
        EXPECT_EQ(ubifs_wbuf_flush_locked(&w), -EROFS);
        ubifs_wbuf_release(&w);
        ubifs_wbuf_release(&heads[0].wbuf);
    });
}

}  // namespace
}  // namespace varnu::ubifstest
