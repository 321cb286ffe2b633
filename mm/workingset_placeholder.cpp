// PLACEHOLDER definitions of the working-set detection (see workingset_placeholder.h).
#include "workingset_placeholder.h"

namespace varnu {

// No node holds shadow entries only, so there is no list for a node to join or leave.
void workingset_update_node(radix_tree_node* node) {}

// Shadows carry an eviction time only when reclaim leaves them; none do yet.
void workingset_refault(page* p, void* shadow) {}

}  // namespace varnu
