// Masks of memory nodes. This system has a single memory node, so a mask is one bit wide.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr int MAX_NUMNODES = 1;

struct nodemask_t {
    unsigned long bits[1];
};

constexpr nodemask_t NODE_MASK_NONE = {{0}};
constexpr nodemask_t NODE_MASK_ALL = {{(1UL << MAX_NUMNODES) - 1}};

inline bool node_in_range(int node)
{
    return node >= 0 && node < MAX_NUMNODES;
}

inline void node_set(int node, nodemask_t* mask)
{
    if (node_in_range(node))
        mask->bits[0] |= 1UL << node;
}

inline void node_clear(int node, nodemask_t* mask)
{
    if (node_in_range(node))
        mask->bits[0] &= ~(1UL << node);
}

inline bool node_isset(int node, const nodemask_t* mask)
{
    return node_in_range(node) && (mask->bits[0] >> node) & 1;
}

// The first node set at or after `from`, or MAX_NUMNODES.
inline int find_next_node(const nodemask_t* mask, int from)
{
    for (int node = from < 0 ? 0 : from; node < MAX_NUMNODES; node++)
        if (node_isset(node, mask))
            return node;
    return MAX_NUMNODES;
}

inline int first_node(const nodemask_t* mask)
{
    return find_next_node(mask, 0);
}

// The next node after `node`, wrapping round to the first; MAX_NUMNODES for an empty mask.
inline int __next_node_in(int node, const nodemask_t* mask)
{
    // Stepping past the last node wraps instead of overflowing.
    int ret = node >= MAX_NUMNODES ? MAX_NUMNODES : find_next_node(mask, node + 1);
    if (ret >= MAX_NUMNODES)
        ret = find_next_node(mask, 0);
    return ret >= MAX_NUMNODES ? MAX_NUMNODES : ret;
}

}  // namespace varnu
