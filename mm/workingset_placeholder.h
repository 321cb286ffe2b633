// PLACEHOLDER for the working-set detection of the page cache (shadow entries, refault
// distance and the shadow-node list; the reclaim subsystem owns them and replaces this file
// and mm/workingset_placeholder.cpp). Reclaim does not evict file pages yet, so no shadow
// entry is ever left in a mapping, no refault can be measured and no tree node holds shadows
// only.
#pragma once

namespace varnu {

struct page;
struct radix_tree_node;

// Called on each tree node a page-cache store changed.
void workingset_update_node(radix_tree_node* node);
// A page was created where reclaim had left `shadow`: decide whether it was refaulted soon
// enough to be activated.
void workingset_refault(page* p, void* shadow);

}  // namespace varnu
