// The block layer's shared vocabulary: status codes, operations and their flags, and the bio.
//
// A bio is the unit in which every block I/O travels to a request queue: a target disk and
// start sector, an operation with flags, and a table of page segments. Its life: allocated
// (block/bio.cpp) or initialised in place, filled, submitted once (block/blk-core.cpp),
// possibly split or chained, completed once by bio_endio, freed by bio_put.
#pragma once

#include <asm/image_layout.h>

#include <varnu/atomic.h>
#include <varnu/bvec.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct bio;
struct bio_set;
struct blkg;
struct gendisk;

// ---- status codes ----
//
// Carried in bio::status and handed to completion callbacks; blk_status_to_errno and
// errno_to_blk_status translate (block/blk-core.cpp).
using blk_status_t = u8;
constexpr blk_status_t BLK_STATUS_OK = 0;
constexpr blk_status_t BLK_STATUS_NOT_SUPPORTED = 1;     // -EOPNOTSUPP
constexpr blk_status_t BLK_STATUS_TIMEOUT = 2;           // -ETIMEDOUT
constexpr blk_status_t BLK_STATUS_NO_SPACE = 3;          // -ENOSPC
constexpr blk_status_t BLK_STATUS_TRANSPORT = 4;         // -ENOLINK
constexpr blk_status_t BLK_STATUS_TARGET = 5;            // -EREMOTEIO
constexpr blk_status_t BLK_STATUS_NEXUS = 6;             // -EBADE
constexpr blk_status_t BLK_STATUS_MEDIUM = 7;            // -ENODATA
constexpr blk_status_t BLK_STATUS_PROTECTION = 8;        // -EILSEQ
constexpr blk_status_t BLK_STATUS_RESOURCE = 9;          // -ENOMEM; a driver's "busy, try later"
constexpr blk_status_t BLK_STATUS_IO = 10;               // -EIO
constexpr blk_status_t BLK_STATUS_RETRY_INTERNAL = 11;   // -EREMCHG
constexpr blk_status_t BLK_STATUS_TRY_AGAIN = 12;        // -EAGAIN
constexpr blk_status_t BLK_STATUS_DEVICE_RESOURCE = 13;  // -EBUSY; busy until the device frees one
constexpr blk_status_t BLK_STATUS_LAST = 13;

// ---- operations (bits 0-7 of op_flags) ----
constexpr u32 BIO_OP_READ = 0;
constexpr u32 BIO_OP_WRITE = 1;
constexpr u32 BIO_OP_FLUSH = 2;
constexpr u32 BIO_OP_DISCARD = 3;
constexpr u32 BIO_OP_SECURE_ERASE = 5;
constexpr u32 BIO_OP_ZONE_RESET = 6;
constexpr u32 BIO_OP_WRITE_SAME = 7;
constexpr u32 BIO_OP_ZONE_RESET_ALL = 8;
constexpr u32 BIO_OP_WRITE_ZEROES = 9;
constexpr u32 BIO_OP_SCSI_IN = 32;
constexpr u32 BIO_OP_SCSI_OUT = 33;
constexpr u32 BIO_OP_DRV_IN = 34;
constexpr u32 BIO_OP_DRV_OUT = 35;
constexpr u32 BIO_OP_LAST = 35;
constexpr u32 BIO_OP_MASK = 0xff;

// ---- request flags (bits 8 and up of op_flags; shared with struct request) ----
constexpr u32 BIO_OPF_FAILFAST_DEV = 1u << 8;
constexpr u32 BIO_OPF_FAILFAST_TRANSPORT = 1u << 9;
constexpr u32 BIO_OPF_FAILFAST_DRIVER = 1u << 10;
constexpr u32 BIO_OPF_FAILFAST_MASK = 0x700;  // treated as one attribute by merging and errors
constexpr u32 BIO_OPF_SYNC = 1u << 11;
constexpr u32 BIO_OPF_NOMERGE = 1u << 14;
constexpr u32 BIO_OPF_IDLE = 1u << 15;  // more I/O follows soon: no idling for it
constexpr u32 BIO_OPF_FUA = 1u << 17;
constexpr u32 BIO_OPF_PREFLUSH = 1u << 18;
constexpr u32 BIO_OPF_READAHEAD = 1u << 19;
constexpr u32 BIO_OPF_NOWAIT = 1u << 21;
constexpr u32 BIO_OPF_CGROUP_PUNT = 1u << 23;
constexpr u32 BIO_OPF_NOUNMAP = 1u << 24;
constexpr u32 BIO_OPF_HIPRI = 1u << 25;
constexpr u32 BIO_OPF_DRV = 1u << 26;  // driver-private
constexpr u32 BIO_OPF_BACKGROUND = 1u << 20;  // background writeback
constexpr u32 BIO_OPF_SWAP = 1u << 27;        // swap I/O

constexpr u32 op_number(u32 op_flags) { return op_flags & BIO_OP_MASK; }
constexpr bool op_writes(u32 op_flags) { return op_flags & 1; }
// Read, or a flag that asks for durability now.
constexpr bool op_wants_sync(u32 op_flags)
{
    return op_number(op_flags) == BIO_OP_READ ||
           (op_flags & (BIO_OPF_SYNC | BIO_OPF_FUA | BIO_OPF_PREFLUSH));
}
// Operations that name a range only: advancing them moves the sector, not the vector table.
constexpr bool op_range_only(u32 op)
{
    return op == BIO_OP_DISCARD || op == BIO_OP_SECURE_ERASE || op == BIO_OP_WRITE_ZEROES;
}
constexpr bool op_discards(u32 op) { return op == BIO_OP_DISCARD || op == BIO_OP_SECURE_ERASE; }
constexpr bool op_passthrough(u32 op) { return op >= BIO_OP_SCSI_IN && op <= BIO_OP_DRV_OUT; }
constexpr bool op_flush_or_fua(u32 op_flags) { return op_flags & (BIO_OPF_PREFLUSH | BIO_OPF_FUA); }

// ---- bio state bits (bio::flags bits 0-12) ----
constexpr u16 BIO_STATE_NO_PAGE_REFS = 1u << 0;   // completion drops no page references
constexpr u16 BIO_STATE_CLONED = 1u << 1;         // the vector table is shared: no pages added
constexpr u16 BIO_STATE_BOUNCED = 1u << 2;        // stands in for the bio in `private_data`
constexpr u16 BIO_STATE_USER_MAPPED = 1u << 3;    // pinned user pages
constexpr u16 BIO_STATE_NULL_MAPPED = 1u << 4;    // caller's pages without a user buffer behind
constexpr u16 BIO_STATE_WORKINGSET = 1u << 5;     // holds a working-set page
constexpr u16 BIO_STATE_QUIET = 1u << 6;          // its request's errors are not reported
constexpr u16 BIO_STATE_CHAINED = 1u << 7;        // bio_endio counts `remaining` down first
constexpr u16 BIO_STATE_REFCOUNTED = 1u << 8;     // bio_put frees only at `refcount` zero
constexpr u16 BIO_STATE_THROTTLED = 1u << 9;      // has been through throttling once
constexpr u16 BIO_STATE_TRACE_COMPLETION = 1u << 10;  // its queue entry was recorded
constexpr u16 BIO_STATE_QUEUE_ENTERED = 1u << 11;     // a split remainder: issue counted already
constexpr u16 BIO_STATE_TRACKED = 1u << 12;           // seen by the request-QoS hooks
// Bits 13-15: the vector pool slot plus one (0: the table is not from a pool).
constexpr unsigned BIO_POOL_SHIFT = 13;
constexpr u16 BIO_POOL_MASK = 0xe000;

// bio::issue: bits 0-50 issue time (ns), bits 51-62 size in sectors, bit 63 kept.
constexpr unsigned BIO_ISSUE_SIZE_SHIFT = 51;
constexpr u64 BIO_ISSUE_TIME_MASK = (u64(1) << BIO_ISSUE_SIZE_SHIFT) - 1;
constexpr u64 BIO_ISSUE_SIZE_MASK = u64(0xfff) << BIO_ISSUE_SIZE_SHIFT;
constexpr u64 BIO_ISSUE_RESERVED = u64(1) << 63;

using bio_end_io_t = void (*)(bio* b);

constexpr unsigned BIO_INLINE_VECS = 4;

struct bio {
    bio* next;         // in a bio_list or a request's chain
    gendisk* disk;     // the queue is the disk's
    u32 op_flags;      // operation and request flags
    u16 flags;         // BIO_STATE_* and the vector pool index
    u16 io_priority;   // class and level
    u16 write_hint;
    blk_status_t status;  // 0 until an error is recorded
    u8 partno;            // partition `iter.sector` is relative to; 0 once remapped
    bvec_iter iter;
    atomic_t remaining;  // completions still expected while BIO_STATE_CHAINED is set
    bio_end_io_t end_io;
    void* private_data;  // the caller's cookie
    struct blkg* blkg;        // referenced block-cgroup association, or none
    u64 issue;
    // ---- a reset clears everything above ----
    u16 vec_count;      // vectors in use
    u16 max_vecs;       // capacity of io_vec
    atomic_t refcount;  // consulted only while BIO_STATE_REFCOUNTED is set
    bvec* io_vec;       // inline vectors, a pool table, the caller's table, or the source's
    bio_set* pool;      // where it came from; none for a heap bio
    bvec inline_vecs[];  // 4 after a bio from a bio set, as many as asked for a heap bio

    bio() = default;
    NONCOPYABLE(bio);
};

// A bio of a set is the record plus its inline vectors: 136 bytes after the owner's pad.
IMAGE_LAYOUT_ASSERT(sizeof(bio) == 88);
IMAGE_LAYOUT_ASSERT(sizeof(bvec) == 12);
IMAGE_LAYOUT_ASSERT(sizeof(bio) + BIO_INLINE_VECS * sizeof(bvec) == 136);

struct bio_list {
    bio* head;
    bio* tail;
};

inline u32 bio_op_number(const bio* b) { return op_number(b->op_flags); }
inline u32 bio_sector_count(const bio* b) { return b->iter.size >> 9; }
inline u64 bio_end_pos(const bio* b) { return b->iter.sector + bio_sector_count(b); }
inline bool bio_state_test(const bio* b, u16 bit) { return b->flags & bit; }
inline void bio_state_set(bio* b, u16 bit) { b->flags |= bit; }
inline void bio_state_clear(bio* b, u16 bit) { b->flags &= u16(~bit); }
// Whether the bio moves data (range-only operations do not).
inline bool bio_carries_data(const bio* b) { return b->iter.size && !op_range_only(bio_op_number(b)); }

}  // namespace varnu
