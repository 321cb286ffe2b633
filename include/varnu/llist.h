// The lock-less list: a singly linked stack that any number of producers, interrupt handlers
// included, push onto without a lock, and that a consumer empties as a whole.
//
// Producers may run concurrently with each other and with llist_take_all. llist_del_first
// reads the node's next before its exchange, so its callers (and llist_take_all, when mixed
// with it) must be serialised by the caller: one consumer at a time.
#pragma once

#include <varnu/atomic.h>
#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct llist_link {
    llist_link* next;  // the older node, or null
};

struct llist_anchor {
    llist_link* first;  // the newest node, or null
};

IMAGE_LAYOUT_ASSERT(sizeof(llist_link) == 4);
IMAGE_LAYOUT_ASSERT(sizeof(llist_anchor) == 4);

inline void llist_init(llist_anchor* head) noexcept
{
    WRITE_ONCE(head->first, nullptr);
}

// Pushes new_first ... new_last, already chained through next, at the front. True when the
// list was empty, which tells the producer that it must kick the consumer.
bool llist_add_batch(llist_link* new_first, llist_link* new_last, llist_anchor* head) noexcept;

inline bool llist_push(llist_link* node, llist_anchor* head) noexcept
{
    return llist_add_batch(node, node, head);
}

// Detaches the whole chain, newest first.
inline llist_link* llist_take_all(llist_anchor* head) noexcept
{
    return xchg(&head->first, nullptr);
}

llist_link* llist_del_first(llist_anchor* head) noexcept;

// Reverses a detached chain and returns its new first node (the oldest), null for null.
llist_link* llist_reverse_order(llist_link* first) noexcept;

inline bool llist_is_empty(const llist_anchor* head) noexcept
{
    return READ_ONCE(head->first) == nullptr;
}

// Walks a detached chain: `for (work* w : llist_entries(llist_take_all(&q), &work::node))`.
// The _safe form lets the body free the current node.
template <typename T>
inline auto llist_entries(llist_link* first, llist_link T::* member) noexcept
{
    return list_detail::entries<list_detail::walk::forward, false, T, llist_link>(
        first, nullptr, member);
}

template <typename T>
inline auto llist_entries_safe(llist_link* first, llist_link T::* member) noexcept
{
    return list_detail::entries<list_detail::walk::forward, true, T, llist_link>(
        first, nullptr, member);
}

}  // namespace varnu
