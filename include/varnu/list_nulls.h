// Nulls-terminated hash chains. A chain head is one word; an entry's link is an ordinary
// hlist_link whose `next` either points at the next entry's link or, at the end of the chain,
// holds an odd end marker (value × 2 + 1). A lock-free reader that reaches the end compares
// the marker's value with the chain it started in: a difference means the entry it followed
// moved to another chain meanwhile, and the walk must start again.
#pragma once

#include <varnu/compiler.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct hlist_nulls_head {
    hlist_link* first;
};
IMAGE_LAYOUT_ASSERT(sizeof(hlist_nulls_head) == 4);

inline hlist_link* nulls_marker(u32 value) { return reinterpret_cast<hlist_link*>((uintptr_t(value) << 1) | 1); }
inline bool is_a_nulls(const hlist_link* p) { return (uintptr_t(p) & 1) != 0; }
inline u32 get_nulls_value(const hlist_link* p) { return u32(uintptr_t(p) >> 1); }

inline void hlist_nulls_init(hlist_nulls_head* head, u32 value) { head->first = nulls_marker(value); }
inline bool hlist_nulls_empty(const hlist_nulls_head* head) { return is_a_nulls(READ_ONCE(head->first)); }
inline bool hlist_nulls_unhashed(const hlist_link* n) { return n->prev_link == nullptr; }

// Links `n` first in the chain; the store that publishes it comes last, so that a lock-free
// reader never sees a half-made entry.
inline void hlist_nulls_add_head_rcu(hlist_link* n, hlist_nulls_head* head)
{
    hlist_link* first = head->first;
    n->next = first;
    n->prev_link = &head->first;
    smp_store_release(&head->first, n);
    if (!is_a_nulls(first))
        first->prev_link = &n->next;
}

// Links `n` last in the chain (listeners with port reuse go last so older groups win).
inline void hlist_nulls_add_tail_rcu(hlist_link* n, hlist_nulls_head* head)
{
    hlist_link** pp = &head->first;
    while (!is_a_nulls(*pp))
        pp = &(*pp)->next;
    n->next = *pp;
    n->prev_link = pp;
    smp_store_release(pp, n);
}

// Unlinks `n`, leaving its `next` for readers still on it; the node reads as unhashed after.
inline void hlist_nulls_del_init_rcu(hlist_link* n)
{
    if (hlist_nulls_unhashed(n))
        return;
    hlist_link* next = n->next;
    WRITE_ONCE(*n->prev_link, next);
    if (!is_a_nulls(next))
        next->prev_link = n->prev_link;
    n->prev_link = nullptr;
}

}  // namespace varnu
