// A test-only RAM disk: a multi-queue block driver over a memory buffer, with a chosen minor
// count, optional direct page read-write, discard, a volatile write cache with or without
// forced unit access, and faults injected per sector range (errors, busy returns, short
// completions, stalls), so that the requeue, time-out and error paths of the block layer run.
//
// The host tests build it over a heap buffer (tests/host/block); the test image binds it to
// the "varnu,test-ramdisk" node the runner writes for `--disk FILE`, over a no-map
// reserved-memory region the emulator fills with the file.
#pragma once

#include <varnu/blk-mq.h>
#include <varnu/genhd.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu::test_ramdisk {

enum class fault_kind {
    error,             // the request ends with `status`
    busy,              // queue_rq answers `status` (a busy one: 9 or 13)
    short_completion,  // only `bytes` are done, the rest is requeued
    stall,             // the request is started and never completed by the driver
    write_error,       // a write ends with `status` (its data stored); other requests pass
};

// A fault applies to requests whose start sector is in [first, last]; `count` times (-1: always).
struct fault {
    u64 first;
    u64 last;
    fault_kind kind;
    blk_status_t status;
    unsigned bytes;
    int count;
};

struct config {
    unsigned minors = 1;
    unsigned queue_depth = 16;
    unsigned reserved_tags = 0;    // of the depth
    unsigned nr_hw_queues = 1;
    bool direct_pages = false;     // block_device_operations::rw_page
    bool discard = false;          // discard and write zeroes
    bool write_cache = false;      // QF_WC
    bool fua = false;              // QF_FUA
    bool defer_completion = false; // complete through the block softirq
    bool timeout_resets = false;   // the time-out operation re-arms instead of failing
};

// One request as queue_rq saw it.
struct log_entry {
    u32 op_flags;
    u64 sector;
    u32 bytes;
};

constexpr unsigned MAX_FAULTS = 8;
constexpr unsigned LOG_SIZE = 128;

struct ramdisk {
    char* mem;
    u64 bytes;
    config cfg;
    blk_mq_tag_set set;
    request_queue* queue;
    gendisk* disk;
    fault faults[MAX_FAULTS];
    unsigned nr_faults;
    list_head stalled;    // started requests held by a stall fault
    log_entry log[LOG_SIZE];
    unsigned log_len;     // entries written (the log keeps the first LOG_SIZE)
    unsigned timeouts;    // calls of the time-out operation
};

// A disk named `name` over `bytes` bytes at `mem`; an error pointer on failure.
ramdisk* ramdisk_create(void* mem, u64 bytes, const config& cfg, const char* name);
void ramdisk_destroy(ramdisk* rd);
// The driver's copy of up to `limit` bytes of one bio between the buffer and the bio's pages,
// from the bio's position: what it leaves of `limit`. Exposed so that a benchmark can time
// the copy apart from the block layer.
unsigned ramdisk_copy_bio(ramdisk* rd, bio* b, bool write, unsigned limit);
void ramdisk_add_fault(ramdisk* rd, const fault& f);
// Ends every stalled request with `status`; the number ended.
unsigned ramdisk_finish_stalled(ramdisk* rd, blk_status_t status);

// The disk the test image bound to its "varnu,test-ramdisk" node, or none.
ramdisk* ramdisk_of_node();
// Whether the tree has such a node (the runner writes one for `--disk FILE`): then the
// test image has bound a disk to it.
bool ramdisk_node_in_tree();

}  // namespace varnu::test_ramdisk
