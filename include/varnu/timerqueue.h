// Timer queues: timer nodes ordered by expiry in a red-black tree, with the earliest node
// cached so that the next expiry is read in constant time. The owner's lock (a timer base)
// protects the queue.
#pragma once

#include <varnu/rbtree.h>
#include <varnu/types.h>

namespace varnu {

struct timerqueue_node {
    rb_node node;
    s64 expires;
};

struct timerqueue_head {
    rb_root root;
    rb_node* leftmost;  // the earliest node, null when empty
};

inline void timerqueue_init_head(timerqueue_head* head)
{
    head->root = RB_ROOT;
    head->leftmost = nullptr;
}

// Marks the node as not queued.
inline void timerqueue_init(timerqueue_node* node) { rb_clear_node(&node->node); }
inline bool timerqueue_node_queued(const timerqueue_node* node) { return !rb_empty_node(&node->node); }

// The earliest node, or null.
inline timerqueue_node* timerqueue_getnext(const timerqueue_head* head)
{
    return rb_entry_safe(head->leftmost, &timerqueue_node::node);
}

// Inserts by expiry, behind nodes of equal expiry; true when the node became the earliest.
bool timerqueue_add(timerqueue_head* head, timerqueue_node* node);
// Removes the node and marks it not queued; true while the queue still holds nodes.
bool timerqueue_del(timerqueue_head* head, timerqueue_node* node);
// The next node in expiry order, or null (also for null).
timerqueue_node* timerqueue_iterate_next(timerqueue_node* node);

}  // namespace varnu
