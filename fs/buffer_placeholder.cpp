// The block buffers' set-up, and the page cache's calls on a page's buffers.
//
// PLACEHOLDER until the block layer and its buffer heads are built: there is no cache to
// create, and no page carries buffers (see include/varnu/buffer_head.h).
#include <varnu/buffer_head.h>
#include <varnu/pagemap.h>

#include "../init/placeholders.h"

namespace varnu {

void buffer_head_cache_init() {}

// Private data without a release operation is no buffer list: whatever set it owns it.
bool try_to_free_buffers(page* p)
{
    return !page_has_private(p);
}

// No buffers to drop or to mark for a range of the page.
void block_invalidatepage(page* p, unsigned offset, unsigned length) {}

}  // namespace varnu
