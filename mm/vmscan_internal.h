// What the two halves of page reclaim share: the scanning of the lists (mm/vmscan.cpp) and the
// freeing of the pages isolated from them (mm/vmscan_pageout.cpp).
#pragma once

#include <varnu/sched.h>
#include <varnu/vmscan.h>

#include <asm/current.h>

namespace varnu {

struct address_space;
struct inode;
struct page;

inline bool current_is_kswapd() { return current->flags & PF_KSWAPD; }

// Whether a direct reclaimer may wait for congestion to clear (vmscan_kswapd.cpp), and
// whether reclaim may write a page of the inode now (vmscan_pageout.cpp): both let a task
// that writes to a device itself through.
bool current_may_throttle();
bool may_write_to_inode(inode* ino);

// Reclaim whose dirty and writeback counts mean something for throttling: global reclaim
// (memory-cgroup reclaim on the unified hierarchy would be too, but there is no memory
// controller to reclaim for).
inline bool sane_reclaim(const scan_control* sc) { return global_reclaim(sc); }

// What the reference check decides for a page at the inactive tail.
enum class pageref { activate, keep, reclaim, reclaim_clean };
pageref page_check_references(page* p, scan_control* sc);

// What writing a dirty page out came to.
enum class pageout_t { keep, activate, success, clean };
pageout_t pageout(page* p, address_space* mapping, scan_control* sc);

}  // namespace varnu
