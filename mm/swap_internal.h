// What the swap areas, the swap cache, the slot caches and swap I/O share among themselves.
#pragma once

#include <varnu/mutex.h>
#include <varnu/swap.h>

struct filp;

namespace varnu {

// The extent holding `offset`; every slot below the area's max lies in one.
swap_extent* offset_to_swap_extent(swap_info* sis, unsigned long offset);

extern spinlock swap_lock;
extern spinlock swap_avail_lock;
extern int least_priority;
extern int nr_rotate_swap;
extern plist_head swap_active_head;
extern plist_head* swap_avail_heads;

int scan_swap_map_slots(swap_info* si, unsigned char usage, int nr, swap_entry slots[]);
// Carries a count into (or borrows it from) the continuation pages: false when a further
// continuation page is needed (counting up) or the count ends there (counting down).
bool swap_count_continued(swap_info* si, unsigned long offset, unsigned char count);
void free_swap_count_continuations(swap_info* si);
void swap_do_scheduled_discard(swap_info* si);
void swap_discard_work(work_item* work);


// The first page of an area. Words are in the byte order of the machine that wrote it.
constexpr u32 MAX_SWAP_BADPAGES = 637;
struct swap_header {
    char bootbits[1024];
    u32 version;
    u32 last_page;
    u32 nr_badpages;
    unsigned char sws_uuid[16];
    unsigned char sws_volume[16];
    u32 padding[117];
    u32 badpages[MAX_SWAP_BADPAGES];
    char reserved[4086 - 1536 - MAX_SWAP_BADPAGES * 4];
    char magic[10];  // "SWAPSPACE2"
};
static_assert(sizeof(swap_header) == 4096);

// Checks the header (brought to this machine's byte order in place) of an area of
// `file_size` bytes (0: unknown) and sets the area's search start and highest_bit: the
// number of slots, or 0 when the header is refused (logged where a message is due).
unsigned long read_swap_header(swap_info* p, swap_header* h, s64 file_size, bool regular_file);
// Marks the bad pages and the header in the map, builds the extents and the free-cluster
// list: the number of extents, or an error.
int setup_swap_map_and_extents(swap_info* p, const swap_header* h, unsigned char* swap_map,
                               unsigned long maxpages, s64* span);
// Frees the cluster allocator's per-CPU cursors of a record and clears the pointer.
void free_swap_cluster_state(swap_info* p);
// Brings every page stored in the area back: 0, -ENOMEM, -EINTR or tmpfs's error.
int try_to_unuse(unsigned type);
extern mutex swapon_mutex;
// The readahead window for a fault at `offset` after one at `prev`, with `hits` readahead
// pages used since, at most `max_pages` and at least half the previous window.
unsigned __swapin_nr_pages(unsigned long prev, unsigned long offset, int hits, unsigned max_pages, unsigned prev_win);

}  // namespace varnu
