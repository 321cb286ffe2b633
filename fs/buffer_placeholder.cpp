// The block buffers' set-up, and the page cache's calls on a page's buffers.
//
// PLACEHOLDER until the block layer and its buffer heads are built: there is no cache to
// create, no page carries buffers and no mapping has associated ones (see
// include/varnu/buffer_head.h).
#include <varnu/buffer_head.h>
#include <varnu/inode.h>
#include <varnu/list.h>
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

// No mapping has associated buffers.
bool inode_has_metadata_buffers(const inode* ino)
{
    return !list_empty(&ino->i_data.private_list);
}

bool inode_drop_clean_buffers(inode* ino)
{
    return !inode_has_metadata_buffers(ino);
}

int sync_mapping_buffers(address_space* mapping)
{
    return 0;
}

}  // namespace varnu
