// PLACEHOLDER for the dirty-page accounting of page writeback (the page-writeback code owns
// it and replaces this file and mm/page_writeback_placeholder.cpp, which also stands for the
// writeback services of include/varnu/writeback.h). Dirtying a page only
// sets its flag (mm/service_placeholders.cpp) and adds to no counter, so undoing a dirty
// state has no count to give back.
#pragma once

namespace varnu {

struct address_space;
struct page;

// Drops the dirty state of a page being removed from its mapping, with its accounting.
void __cancel_dirty_page(page* p);
// Reverses the dirty counts of a page of `mapping` that stays dirty but leaves the cache.
void account_page_cleaned(page* p, address_space* mapping);

}  // namespace varnu
