// Bad-block lists: up to 512 sorted, non-overlapping ranges of known-bad blocks in one page,
// each with an acknowledged bit (the range has been made persistent by its owner).
//
// Writers (set, clear, acknowledge-all) take the sequence lock's write side with interrupts
// disabled and may run from interrupt context; readers (check, show) retry instead of
// blocking a writer.
#pragma once

#include <varnu/seqlock.h>
#include <varnu/types.h>

namespace varnu {

struct device;

constexpr int BB_MAX_RANGES = 512;  // entries of the page
constexpr u64 BB_MAX_LEN = 512;     // blocks of one range

// Entry: bit 63 acknowledged, bits 9-62 start (blocks), bits 0-8 length - 1.
constexpr u64 BB_OFFSET(u64 x) { return (x & 0x7ffffffffffffe00ULL) >> 9; }
constexpr u64 BB_LEN(u64 x) { return (x & 0x1ff) + 1; }
constexpr bool BB_ACK(u64 x) { return x >> 63; }
constexpr u64 BB_MAKE(u64 start, u64 len, bool ack)
{
    return (start << 9) | (len - 1) | (u64(ack) << 63);
}

struct badblocks {
    device* dev;        // owner of the page when it is a managed resource
    int count;          // ranges in use
    int unacked_exist;  // unacknowledged ranges may exist
    int shift;          // sectors to blocks; negative: the list is disabled
    u64* page;          // BB_MAX_RANGES entries
    int changed;        // set by every change, cleared by the owner once saved
    seqlock_t lock;
    u64 sector;         // the owner's (where it saves the list)
    u64 size;
};

[[nodiscard]] int badblocks_init(badblocks* bb, int enable);
[[nodiscard]] int devm_init_badblocks(device* dev, badblocks* bb);
void badblocks_exit(badblocks* bb);
// 0: no bad block in the range; 1: only acknowledged ones; -1: an unacknowledged one. The
// outputs give the lowest overlapping range, in blocks.
int badblocks_check(badblocks* bb, u64 s, int sectors, u64* first_bad, int* bad_sectors);
// 0, or 1 when the list is disabled or full (what fitted is kept).
int badblocks_set(badblocks* bb, u64 s, int sectors, int acknowledged);
// 0 or -ENOSPC (a split needed an entry of a full list).
int badblocks_clear(badblocks* bb, u64 s, int sectors);
void ack_all_badblocks(badblocks* bb);
// "%llu %u\n" per range (unacknowledged ones only with `unack`): the bytes written.
ssize_t badblocks_show(badblocks* bb, char* page, int unack);
// "sector count[\n]": `len` or -EINVAL, -ENOSPC.
ssize_t badblocks_store(badblocks* bb, const char* page, size_t len, int unack);

}  // namespace varnu
