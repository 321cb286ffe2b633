// PLACEHOLDER definitions of the dirty-page accounting (see page_writeback_placeholder.h).
#include <varnu/mm_inline.h>
#include <varnu/mm_types.h>

#include "page_writeback_placeholder.h"

namespace varnu {

// Nothing counted the page as dirty: clearing the flag is all there is to undo.
void __cancel_dirty_page(page* p)
{
    page_flag_clear(compound_head(p), PG_dirty);
}

void account_page_cleaned(page* p, address_space* mapping) {}

}  // namespace varnu
