// PLACEHOLDER for the dirty-page accounting of page writeback (the page-writeback code owns
// it and replaces this file and mm/page_writeback_placeholder.cpp, which also stands for the
// writeback services of include/varnu/writeback.h). Dirtying a page only
// sets its flag (mm/service_placeholders.cpp) and adds to no counter, so undoing a dirty
// state has no count to give back.
#pragma once

#include <varnu/writeback.h>

namespace varnu {

// (__cancel_dirty_page and account_page_cleaned are declared in include/varnu/writeback.h.)

}  // namespace varnu
