// Priority-sorted lists: nodes ordered by ascending `prio` (lower sorts first), equal
// priorities first in, first out.
//
// Every node is on the head's list through `node_list`. The first node of each distinct
// priority is also on a ring through `prio_list`, so that insertion skips whole runs of equal
// priority and costs time in the number of distinct priorities, not of nodes. No lock is
// taken: the list's owner serialises changes.
#pragma once

#include <varnu/list.h>

namespace varnu {

struct plist_head {
    list_head node_list;
};

struct plist_node {
    int prio;
    list_head prio_list;
    list_head node_list;
};

inline void plist_head_init(plist_head* head) { list_init(&head->node_list); }

inline void plist_node_init(plist_node* node, int prio)
{
    node->prio = prio;
    list_init(&node->prio_list);
    list_init(&node->node_list);
}

inline bool plist_head_empty(const plist_head* head) { return list_empty(&head->node_list); }
inline bool plist_node_empty(const plist_node* node) { return list_empty(&node->node_list); }

// The list must not be empty.
inline plist_node* plist_first(const plist_head* head)
{
    return list_first_entry(&head->node_list, &plist_node::node_list);
}
inline plist_node* plist_last(const plist_head* head)
{
    return list_last_entry(&head->node_list, &plist_node::node_list);
}
// The node after `node` in the head's list; the caller checks against the head first.
inline plist_node* plist_next(const plist_node* node)
{
    return list_entry(node->node_list.next, &plist_node::node_list);
}
inline bool plist_is_last(const plist_node* node, const plist_head* head)
{
    return node->node_list.next == &head->node_list;
}

// Adds an unlinked node behind every node of lower or equal priority.
void plist_insert_node(plist_node* node, plist_head* head);
// Unlinks the node and leaves both of its lists empty.
void plist_remove_node(plist_node* node, plist_head* head);
// Moves the node behind the last node of its own priority (round robin among equals).
void plist_requeue_node(plist_node* node, plist_head* head);

}  // namespace varnu
