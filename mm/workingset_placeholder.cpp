// PLACEHOLDER definitions of the working-set detection (see workingset_placeholder.h).
#include "workingset_placeholder.h"

#include <varnu/memcontrol.h>
#include <varnu/mm_inline.h>
#include <varnu/swap.h>

namespace varnu {

// No node holds shadow entries only, so there is no list for a node to join or leave.
void workingset_update_node(radix_tree_node* node) {}

// Shadows carry an eviction time only when reclaim leaves them; none do yet.
void workingset_refault(page* p, void* shadow) {}

// The working-set clock: a file page was activated by use. With the memory controller off
// every page counts on its node's lruvec.
void workingset_activation(page* p)
{
    atomic_inc(&mem_cgroup_page_lruvec(p, page_pgdat(p))->inactive_age);
}

}  // namespace varnu
