// One scan of a disk's partition table, as the table readers see it.
//
// The rescan (block/partition.cpp) hands each reader a part_scan_state: the whole-disk block
// device to read sectors from, a slot per partition number to fill, and a one-page text in
// which the reader builds the line the scan logs (" sda: sda1 sda2 < sda5 >"). A reader
// returns 1 when it recognised its table, 0 when the disk holds no such table, and a negative
// value when a sector it needed could not be read.
#pragma once

#include <varnu/genhd.h>
#include <varnu/types.h>

namespace varnu {

struct page;

// One partition number's entry: size 0 means no partition in this slot.
struct part_scan_slot {
    u64 from;   // first sector
    u64 size;   // sectors
    int flags;  // PART_FLAG_*
    bool has_info;
    part_meta_info info;
};

struct part_scan_state {
    block_device* bdev;   // the whole disk
    char name[32];        // printed before each partition number ("sda", or "p" after a digit)
    part_scan_slot* slots;
    int next;             // the next number for a logical MBR partition
    int limit;            // slots in `slots`
    bool beyond_end;      // a reader asked for a sector at or past the capacity
    char* text;           // PAGE_SIZE bytes, NUL-terminated
};

// A sector read through the block device's page cache: the page that holds it, referenced
// until put_dev_sector.
struct part_sector {
    page* pg;
};

// The 512 bytes of `sector` (pointing into the cached page), or null when the page cannot be
// read or carries an I/O error.
[[nodiscard]] u8* read_dev_sector(block_device* bdev, u64 sector, part_sector* handle);
void put_dev_sector(part_sector* handle);

// What the readers call: a sector at or past the disk's capacity is not read; it sets
// `beyond_end` and fails.
[[nodiscard]] u8* read_part_sector(part_scan_state* state, u64 sector, part_sector* handle);

// Records slot `n` and appends " <name><n>" to the text; numbers at or past `limit` are
// neither recorded nor printed.
void put_partition(part_scan_state* state, int n, u64 from, u64 size);
// Appends to the text (cut at the page's end).
void scan_text_append(part_scan_state* state, const char* fmt, ...) __printf(2, 3);

// Sectors of 512 bytes per logical block of the scanned disk (1 without a queue value).
[[nodiscard]] unsigned scan_sectors_per_block(const part_scan_state* state);
// The scanned disk's capacity in 512-byte sectors.
[[nodiscard]] u64 scan_capacity(const part_scan_state* state);

// The readers, tried in this order.
int gpt_read_partitions(part_scan_state* state);
int mbr_read_partitions(part_scan_state* state);

// "gpt" on the command line: accept a disk without a valid protective MBR and fall back to
// the alternate header at the last block.
extern bool gpt_force;

}  // namespace varnu
