// Page-flag bits of the page descriptor's flags word, the zone bit above them, and the page
// kinds kept in the map-count word.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned long PG_locked = 0x1;
constexpr unsigned long PG_referenced = 0x2;
constexpr unsigned long PG_uptodate = 0x4;
constexpr unsigned long PG_dirty = 0x8;
constexpr unsigned long PG_lru = 0x10;
constexpr unsigned long PG_active = 0x20;
constexpr unsigned long PG_workingset = 0x40;
constexpr unsigned long PG_waiters = 0x80;
constexpr unsigned long PG_error = 0x100;
constexpr unsigned long PG_slab = 0x200;
constexpr unsigned long PG_owner_priv_1 = 0x400;
constexpr unsigned long PG_arch_1 = 0x800;
constexpr unsigned long PG_reserved = 0x1000;
constexpr unsigned long PG_private = 0x2000;
constexpr unsigned long PG_private_2 = 0x4000;
constexpr unsigned long PG_writeback = 0x8000;
constexpr unsigned long PG_head = 0x10000;
constexpr unsigned long PG_mappedtodisk = 0x20000;
constexpr unsigned long PG_reclaim = 0x40000;
constexpr unsigned long PG_swapbacked = 0x80000;
constexpr unsigned long PG_unevictable = 0x100000;
constexpr unsigned long PG_mlocked = 0x200000;

// All 22 flag bits; none may be set on a page being handed out.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_PREP = 0x3fffff;
// The flags a page must not carry when it is freed.
constexpr unsigned long PAGE_FLAGS_CHECK_AT_FREE = 0x30f231;
static_assert(PAGE_FLAGS_CHECK_AT_FREE ==
              (PG_locked | PG_lru | PG_active | PG_slab | PG_reserved | PG_private | PG_private_2 |
               PG_writeback | PG_unevictable | PG_mlocked));

// Bit 31 of the flags word holds the zone index.
constexpr unsigned ZONES_PGSHIFT = 31;
constexpr unsigned long ZONES_MASK = 1;

// Page kinds in the map-count word: the high nibble 0xf and one cleared kind bit.
constexpr u32 PAGE_TYPE_BASE = 0xf0000000;
constexpr u32 PG_buddy = 0x80;
constexpr u32 PG_kmemcg = 0x200;

// Low bits of the mapping word.
constexpr unsigned long PAGE_MAPPING_ANON = 0x1;
constexpr unsigned long PAGE_MAPPING_MOVABLE = 0x2;
constexpr unsigned long PAGE_MAPPING_FLAGS = 0x3;
// The mapping word of a tail page of a compound page.
constexpr unsigned long TAIL_MAPPING = 0x400;

// Destructor numbers of compound pages.
constexpr unsigned char NULL_COMPOUND_DTOR = 0;
constexpr unsigned char COMPOUND_PAGE_DTOR = 1;

}  // namespace varnu
