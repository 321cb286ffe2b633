// The block layer on the e500: bios through the multi-queue engine to the test RAM disk, and
// the two figures of `make bench` ("ktest.bench"): a 4 KiB read with one bio, and a 128 KiB
// bio split at a 64 KiB limit, each from the bio's allocation to its completion. They are the
// block layer's own share: the RAM disk's copy of the data (its memcpy and cache flush of the
// same bio's pages) is timed apart and taken off, and the line says how much that was. Under
// the emulator's `-icount shift=0` a nanosecond of the clock is one guest instruction; the
// cost of reading the clock is taken off.
#include "../ktest.h"
#include "test_ramdisk.h"

#include "../../../block/blk.h"

#include <varnu/bio.h>
#include <varnu/blk-mq.h>
#include <varnu/blkdev.h>
#include <varnu/bsg-lib.h>
#include <varnu/completion.h>
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/jiffies.h>
#include <varnu/mm_types.h>
#include <varnu/scatterlist.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu::ktest {

namespace {

using namespace test_ramdisk;

constexpr unsigned DISK_ORDER = 6;  // 256 KiB of disk
constexpr unsigned DATA_PAGES = 32; // 128 KiB of bio pages
constexpr unsigned DATA_ORDER = 6;  // the block they are taken from: twice as many pages

// A RAM disk over fresh pages and the pages bios carry, made and removed with a case. The
// bios' pages are every other page of one block: no two of them are adjacent, so each is a
// segment of its own wherever the block lands. Pages taken one by one would merge or not as
// the allocator's lists happen to hold them, and the figures would move with that.
struct disk_fixture {
    struct page* mem = nullptr;
    struct page* block = nullptr;
    struct page* data[DATA_PAGES] = {};
    ramdisk* rd = nullptr;
    bool ok = false;

    explicit disk_fixture(const config& cfg = {})
    {
        mem = alloc_pages(GFP_KERNEL, DISK_ORDER);
        block = alloc_pages(GFP_KERNEL, DATA_ORDER);
        if (!mem || !block)
            return;
        for (unsigned i = 0; i < DATA_PAGES; i++)
            data[i] = pfn_to_page(page_to_pfn(block) + 2 * i);
        memset(page_address(mem), 0, PAGE_SIZE << DISK_ORDER);
        rd = ramdisk_create(page_address(mem), PAGE_SIZE << DISK_ORDER, cfg, "ktrd0");
        ok = !IS_ERR(rd);
        if (!ok)
            rd = nullptr;
    }
    ~disk_fixture()
    {
        if (rd)
            ramdisk_destroy(rd);
        if (mem)
            __free_pages(mem, DISK_ORDER);
        if (block)
            __free_pages(block, DATA_ORDER);
    }
    disk_fixture(const disk_fixture&) = delete;
    disk_fixture& operator=(const disk_fixture&) = delete;

    char* disk_bytes() { return static_cast<char*>(page_address(mem)); }
    char* page_bytes(unsigned i) { return static_cast<char*>(page_address(data[i])); }

    // A bio of `pages` data pages at `sector`.
    bio* make(u32 op, u64 sector, unsigned pages)
    {
        bio* b = bio_alloc_bioset(GFP_KERNEL, pages, &fs_bio_set);
        // The RAM disk is not announced, so there is no device to point the bio at: it goes
        // to the disk in the submitter's group, as a bio pointed at a device does.
        b->disk = rd->disk;
        bio_associate_blkg(b);
        b->op_flags = op;
        b->iter.sector = sector;
        for (unsigned i = 0; i < pages; i++)
            (void)bio_add_page(b, data[i], PAGE_SIZE, 0);
        return b;
    }
    // Submits a bio of `pages` pages, waits for it and frees it: its errno.
    int io(u32 op, u64 sector, unsigned pages)
    {
        bio* b = make(op, sector, pages);
        int err = submit_bio_wait(b);
        bio_put(b);
        return err;
    }
};

void written_data_reads_back()
{
    disk_fixture f;
    if (!KTEST_EXPECT(f.ok))
        return;
    for (unsigned i = 0; i < 4; i++)
        memset(f.page_bytes(i), 'a' + int(i), PAGE_SIZE);
    KTEST_EXPECT(f.io(BIO_OP_WRITE, 8, 4) == 0);
    KTEST_EXPECT(f.disk_bytes()[8 * 512] == 'a' && f.disk_bytes()[8 * 512 + 3 * 4096] == 'd');
    KTEST_EXPECT(f.disk_bytes()[8 * 512 - 1] == 0 && f.disk_bytes()[8 * 512 + 4 * 4096] == 0);
    for (unsigned i = 0; i < 4; i++)
        memset(f.page_bytes(i), 0, PAGE_SIZE);
    KTEST_EXPECT(f.io(BIO_OP_READ, 8 + 8, 2) == 0);
    KTEST_EXPECT(f.page_bytes(0)[0] == 'b' && f.page_bytes(1)[PAGE_SIZE - 1] == 'c');
    // A bio that ends past the capacity.
    KTEST_EXPECT(f.io(BIO_OP_READ, (PAGE_SIZE << DISK_ORDER) / 512 - 4, 1) == -EIO);
}

void split_bio_completes_once_with_every_piece()
{
    disk_fixture f;
    if (!KTEST_EXPECT(f.ok))
        return;
    blk_queue_max_hw_sectors(f.rd->queue, 128);
    for (unsigned i = 0; i < DATA_PAGES; i++)
        memset(f.page_bytes(i), 'A' + int(i % 26), PAGE_SIZE);
    KTEST_EXPECT(f.io(BIO_OP_WRITE, 0, DATA_PAGES) == 0);
    KTEST_EXPECT(f.rd->log_len == 2);
    KTEST_EXPECT(f.rd->log[0].bytes == 65536 && f.rd->log[1].sector == 128);
    KTEST_EXPECT(f.disk_bytes()[31 * 4096] == 'A' + 31 % 26);
}

void driver_error_reaches_the_waiter()
{
    disk_fixture f;
    if (!KTEST_EXPECT(f.ok))
        return;
    ramdisk_add_fault(f.rd, {16, 23, fault_kind::error, BLK_STATUS_MEDIUM, 0, 1});
    KTEST_EXPECT(f.io(BIO_OP_READ, 16, 1) == -ENODATA);
    KTEST_EXPECT(f.io(BIO_OP_READ, 16, 1) == 0);
}

// A request the driver never ends times out after the queue's time-out, in virtual time.
void stalled_request_times_out()
{
    disk_fixture f;
    if (!KTEST_EXPECT(f.ok))
        return;
    blk_queue_rq_timeout(f.rd->queue, __msecs_to_jiffies(200));
    ramdisk_add_fault(f.rd, {0, 7, fault_kind::stall, BLK_STATUS_OK, 0, 1});
    KTEST_EXPECT(f.io(BIO_OP_WRITE, 0, 1) == -ETIMEDOUT);
    KTEST_EXPECT(f.rd->timeouts == 1);
}

// What the transport driver below saw of its job.
struct transport_seen {
    unsigned req_len;
    u8 req_first;
    unsigned payload_len;
    int sg_count;
    u8 data_first;
    u8 data_last;
};
transport_seen bsg_seen;

// A transport driver that answers each job at once, from its job function.
int answer_job(bsg_job* job)
{
    transport_seen& s = bsg_seen;
    s.req_len = job->req_len;
    s.req_first = static_cast<const u8*>(job->req_copy)[0];
    s.payload_len = job->req_payload.payload_len;
    s.sg_count = job->req_payload.sg_count;
    if (job->req_payload.sg_list) {
        unsigned n = unsigned(job->req_payload.sg_count);
        (void)sg_pcopy_to_buffer(job->req_payload.sg_list, n, &s.data_first, 1, 0);
        (void)sg_pcopy_to_buffer(job->req_payload.sg_list, n, &s.data_last, 1, long(s.payload_len) - 1);
    }
    memcpy(job->reply, "ok", 2);
    job->reply_size = 2;
    bsg_job_done(job, 0x00010000, 0);
    return 0;
}

// A job through a transport queue on the e500: dispatch on kblockd (the queue blocks), its
// data as a scatter list over real pages, completion in the block softirq and the last job
// reference ending the request; then the queue is taken down.
void transport_job_round_trip()
{
    bsg_seen = {};
    device* dev = root_device_register("ktbsg0");
    if (!KTEST_EXPECT(!IS_ERR_OR_NULL(dev)))
        return;
    struct page* pg = alloc_page(GFP_KERNEL);
    request_queue* q = bsg_setup_queue(dev, "ktbsg0", answer_job, nullptr, 0);
    if (KTEST_EXPECT(!IS_ERR(q)) && KTEST_EXPECT(pg != nullptr)) {
        KTEST_EXPECT(q->bsg_dev.class_dev && strcmp(dev_name(q->bsg_dev.class_dev), "ktbsg0") == 0);
        request* rq = blk_get_request(q, BIO_OP_SCSI_OUT, 0);
        if (KTEST_EXPECT(!IS_ERR(rq))) {
            auto* job = static_cast<bsg_job*>(blk_mq_rq_cmd(rq));
            // What the exchange's fill step leaves in the job.
            u8 req[4] = {0x5c, 1, 2, 3};
            job->req_copy = req;
            job->req_len = sizeof(req);
            memset(page_address(pg), 0xa5, PAGE_SIZE);
            KTEST_EXPECT(blk_rq_map_kern(q, rq, page_address(pg), 1024, GFP_KERNEL) == 0);
            blk_execute_rq(q, nullptr, rq, true);
            KTEST_EXPECT(job->result == 0x00010000);
            KTEST_EXPECT(job->reply_size == 2 && memcmp(job->reply, "ok", 2) == 0);
            KTEST_EXPECT(bsg_seen.req_len == 4 && bsg_seen.req_first == 0x5c);
            KTEST_EXPECT(bsg_seen.payload_len == 1024 && bsg_seen.sg_count == 1);
            KTEST_EXPECT(bsg_seen.data_first == 0xa5 && bsg_seen.data_last == 0xa5);
            KTEST_EXPECT(job->req_payload.sg_list == nullptr);
            job->req_copy = nullptr;
            blk_put_request(rq);
        }
    }
    if (!IS_ERR(q))
        bsg_remove_queue(q);
    if (pg)
        __free_page(pg);
    root_device_unregister(dev);
}

// The disk of the runner's `--disk FILE`, when the tree names one: sector 0 read with a bio
// is the file's start; its first line is reported for the emulator test.
void runner_disk_reads_back()
{
    ramdisk* rd = ramdisk_of_node();
    KTEST_EXPECT((rd != nullptr) == ramdisk_node_in_tree());
    if (!rd)
        return;
    struct page* pg = alloc_page(GFP_KERNEL);
    if (!KTEST_EXPECT(pg))
        return;
    bio* b = bio_alloc_bioset(GFP_KERNEL, 1, &fs_bio_set);
    b->disk = rd->disk;
    bio_associate_blkg(b);
    b->op_flags = BIO_OP_READ;
    (void)bio_add_page(b, pg, PAGE_SIZE, 0);
    KTEST_EXPECT(submit_bio_wait(b) == 0);
    bio_put(b);
    const char* data = static_cast<const char*>(page_address(pg));
    KTEST_EXPECT(memcmp(data, rd->mem, PAGE_SIZE) == 0);
    char first[48];
    unsigned n = 0;
    while (n < sizeof(first) - 1 && data[n] >= ' ' && data[n] <= '~') {
        first[n] = data[n];
        n++;
    }
    first[n] = 0;
    printk(KERN_INFO "block: %s begins \"%s\"\n", rd->disk->disk_name, first);
    __free_page(pg);
}

// ---- benchmarks ----

struct figure {
    u64 total = 0;
    u64 clock = 0;
    unsigned bad = 0;
};

template <typename Round>
void measure(figure& fig, unsigned rounds, Round round)
{
    for (unsigned i = 0; i < rounds; i++) {
        u64 t0 = ktime_get_ns();
        fig.clock += ktime_get_ns() - t0;
        t0 = ktime_get_ns();
        bool ok = round();
        fig.total += ktime_get_ns() - t0;
        if (!ok)
            fig.bad++;
    }
}

constexpr unsigned ROUNDS = 200;

// The RAM disk's copy of a read of `pages` pages at `sector` alone, per round: the driver's
// own copy routine on a bio of the same pages, never submitted.
u64 copy_cost(disk_fixture& f, u64 sector, unsigned pages)
{
    bio* b = f.make(BIO_OP_READ, sector, pages);
    figure fig;
    measure(fig, ROUNDS, [&] { return ramdisk_copy_bio(f.rd, b, false, pages * PAGE_SIZE) == 0; });
    bio_put(b);
    return fig.bad ? 0 : (fig.total - fig.clock) / ROUNDS;
}

// The figure less the copy; false when the copy was not measured or is not below the whole.
bool print_share(const char* name, const figure& fig, u64 copy)
{
    u64 whole = (fig.total - fig.clock) / ROUNDS;
    if (!KTEST_EXPECT(copy > 0 && copy < whole))
        return false;
    printk(KERN_INFO "bench: %s: %llu instructions (the RAM disk's copy of the data, %llu more, timed apart "
                     "and taken off)\n",
           name, static_cast<unsigned long long>(whole - copy), static_cast<unsigned long long>(copy));
    return true;
}

void read_4k_cost()
{
    disk_fixture f;
    if (!KTEST_EXPECT(f.ok))
        return;
    memset(f.disk_bytes() + 4096, 'r', 4096);
    // Warm the caches and pools before the timed rounds.
    KTEST_EXPECT(f.io(BIO_OP_READ, 8, 1) == 0);
    figure fig;
    measure(fig, ROUNDS, [&] { return f.io(BIO_OP_READ, 8, 1) == 0; });
    KTEST_EXPECT(fig.bad == 0 && f.page_bytes(0)[4095] == 'r');
    if (!fig.bad)
        (void)print_share("4 KiB bio read from the RAM disk", fig, copy_cost(f, 8, 1));
}

void split_128k_cost()
{
    disk_fixture f;
    if (!KTEST_EXPECT(f.ok))
        return;
    blk_queue_max_hw_sectors(f.rd->queue, 128);
    KTEST_EXPECT(f.io(BIO_OP_READ, 0, DATA_PAGES) == 0);
    unsigned before = f.rd->log_len;
    figure fig;
    measure(fig, ROUNDS, [&] { return f.io(BIO_OP_READ, 0, DATA_PAGES) == 0; });
    KTEST_EXPECT(fig.bad == 0 && f.rd->log_len - before == 2 * ROUNDS);
    if (!fig.bad)
        (void)print_share("128 KiB bio split at a 64 KiB limit", fig, copy_cost(f, 0, DATA_PAGES));
}

}  // namespace

extern const test_case block_cases[] = {
    {"block: written data reads back, a bio past the capacity fails", written_data_reads_back},
    {"block: a split bio completes once after every piece", split_bio_completes_once_with_every_piece},
    {"block: a driver's error reaches the waiter", driver_error_reaches_the_waiter},
    {"block: a stalled request times out", stalled_request_times_out},
    {"block: the runner's disk, when there is one, reads back its file", runner_disk_reads_back},
    {"block: a bsg transport job carries its request, data and reply", transport_job_round_trip},
};
extern const unsigned block_case_count = sizeof(block_cases) / sizeof(block_cases[0]);

extern const test_case block_bench_cases[] = {
    {"block: 4 KiB bio read cost", read_4k_cost},
    {"block: 128 KiB split bio cost", split_128k_cost},
};
extern const unsigned block_bench_case_count = sizeof(block_bench_cases) / sizeof(block_bench_cases[0]);

}  // namespace varnu::ktest
