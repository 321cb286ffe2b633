// What the compaction engine (mm/compaction.cpp) and its policy (mm/compaction_policy.cpp)
// share: pageblock arithmetic and the checks of a block's first page.
#pragma once

#include <varnu/mm_types.h>
#include <varnu/mmzone.h>

namespace varnu::compaction_detail {

inline unsigned long pageblock_start_pfn(unsigned long pfn) { return pfn & ~(PAGEBLOCK_PAGES - 1); }
inline unsigned long pageblock_end_pfn(unsigned long pfn) { return pageblock_start_pfn(pfn) + PAGEBLOCK_PAGES; }

// The first page of [start, end) when the whole range is memory of this zone, else null.
inline page* pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone* z)
{
    if (start_pfn >= end_pfn)
        return nullptr;
    if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn - 1))
        return nullptr;
    if (!zone_spans_pfn(z, start_pfn) || !zone_spans_pfn(z, end_pfn - 1))
        return nullptr;
    page* first = pfn_to_page(start_pfn);
    if (page_zone(first) != z || page_zone(pfn_to_page(end_pfn - 1)) != z)
        return nullptr;
    return first;
}

// Blocks that are one large compound page never become suitable: their hint is kept.
inline bool pageblock_skip_persistent(page* p)
{
    return PageCompound(p) && compound_order(compound_head(p)) >= PAGEBLOCK_ORDER;
}

}  // namespace varnu::compaction_detail
