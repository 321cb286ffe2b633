// Intrusive lists: the circular doubly linked list_head and the hash-bucket hlist.
//
// The links are embedded in the records they chain; nothing here allocates. None of the
// operations is atomic: the list's owner holds its lock (or has interrupts off) around every
// change and every plain walk. The _rcu forms let lock-free readers walk while a writer that
// holds the lock changes the list.
#pragma once

#include <varnu/compiler.h>
#include <varnu/kernel.h>
#include <varnu/types.h>
#include <varnu/ktl/type_traits.h>

namespace varnu {

struct list_head {
    list_head* next;
    list_head* prev;
};

struct hlist_link;

// One word, so that a hash table costs one pointer per bucket.
struct hlist_head {
    hlist_link* first;
};

struct hlist_link {
    hlist_link* next;
    // The pointer that points at this node: the previous node's next or the head's first.
    // Null while the node is on no list.
    hlist_link** prev_link;
};

IMAGE_LAYOUT_ASSERT(sizeof(list_head) == 8);
IMAGE_LAYOUT_ASSERT(sizeof(hlist_head) == 4);
IMAGE_LAYOUT_ASSERT(sizeof(hlist_link) == 8);

// What an unlinked entry's pointers read: small, recognisable addresses that fault when a
// stale entry is followed, rather than null, which code might test for and accept.
constexpr uintptr_t LIST_POISON1 = 0x100;
constexpr uintptr_t LIST_POISON2 = 0x122;

namespace list_detail {

template <typename T>
inline T* poison(uintptr_t value) noexcept
{
    return reinterpret_cast<T*>(value);
}

// The store that makes a link reachable from the list comes last and is ordered after the
// stores that filled it in, so that a lock-free reader never sees a half-made entry. With one
// processor the compiler's order is all that needs keeping (see atomic.h).
template <typename T>
inline void publish(T** where, T* value) noexcept
{
    barrier();
    __atomic_store_n(where, value, __ATOMIC_RELAXED);
}

inline void link_between(list_head* n, list_head* prev, list_head* next) noexcept
{
    next->prev = n;
    n->next = next;
    n->prev = prev;
    WRITE_ONCE(prev->next, n);
}

inline void link_between_rcu(list_head* n, list_head* prev, list_head* next) noexcept
{
    n->next = next;
    n->prev = prev;
    publish(&prev->next, n);
    next->prev = n;
}

inline void unlink_between(list_head* prev, list_head* next) noexcept
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

inline void splice_between(list_head* list, list_head* prev, list_head* next) noexcept
{
    list_head* first = list->next;
    list_head* last = list->prev;
    first->prev = prev;
    last->next = next;
    next->prev = last;
    WRITE_ONCE(prev->next, first);
}

inline void hlist_unlink_links(hlist_link* n) noexcept
{
    hlist_link* next = n->next;
    hlist_link** prev_link = n->prev_link;
    WRITE_ONCE(*prev_link, next);
    if (next)
        next->prev_link = prev_link;
}

}  // namespace list_detail

// ---- list_head ----

// For heads defined with static storage: `constinit list_head pending = list_head_init(pending);`
constexpr list_head list_head_init(list_head& head) noexcept
{
    return {&head, &head};
}

inline void list_init(list_head* head) noexcept
{
    WRITE_ONCE(head->next, head);
    head->prev = head;
}

// At the front, right after the head: stack order.
inline void list_push_front(list_head* n, list_head* head) noexcept
{
    list_detail::link_between(n, head, head->next);
}

// At the back, right before the head: queue order.
inline void list_push_back(list_head* n, list_head* head) noexcept
{
    list_detail::link_between(n, head->prev, head);
}

inline void list_unlink(list_head* entry) noexcept
{
    list_detail::unlink_between(entry->prev, entry->next);
    entry->next = list_detail::poison<list_head>(LIST_POISON1);
    entry->prev = list_detail::poison<list_head>(LIST_POISON2);
}

inline void list_unlink_init(list_head* entry) noexcept
{
    list_detail::unlink_between(entry->prev, entry->next);
    list_init(entry);
}

// The entry's next stays valid so that a reader standing on it can walk on; the entry may
// be reused or freed only after a grace period.
inline void list_unlink_rcu(list_head* entry) noexcept
{
    list_detail::unlink_between(entry->prev, entry->next);
    entry->prev = list_detail::poison<list_head>(LIST_POISON2);
}

inline void list_push_front_rcu(list_head* n, list_head* head) noexcept
{
    list_detail::link_between_rcu(n, head, head->next);
}

inline void list_push_back_rcu(list_head* n, list_head* head) noexcept
{
    list_detail::link_between_rcu(n, head->prev, head);
}

// Works within one list as well: the entry is taken off first.
inline void list_move_front(list_head* entry, list_head* head) noexcept
{
    list_detail::unlink_between(entry->prev, entry->next);
    list_push_front(entry, head);
}

inline void list_move_back(list_head* entry, list_head* head) noexcept
{
    list_detail::unlink_between(entry->prev, entry->next);
    list_push_back(entry, head);
}

inline bool list_empty(const list_head* head) noexcept
{
    return READ_ONCE(head->next) == head;
}

// Leaves `list` itself pointing into head's entries; the _init forms empty it.
inline void list_join_front(list_head* list, list_head* head) noexcept
{
    if (!list_empty(list))
        list_detail::splice_between(list, head, head->next);
}

inline void list_join_back(list_head* list, list_head* head) noexcept
{
    if (!list_empty(list))
        list_detail::splice_between(list, head->prev, head);
}

inline void list_join_front_init(list_head* list, list_head* head) noexcept
{
    if (!list_empty(list)) {
        list_detail::splice_between(list, head, head->next);
        list_init(list);
    }
}

inline void list_join_back_init(list_head* list, list_head* head) noexcept
{
    if (!list_empty(list)) {
        list_detail::splice_between(list, head->prev, head);
        list_init(list);
    }
}

inline bool list_is_singular(const list_head* head) noexcept
{
    return !list_empty(head) && head->next == head->prev;
}

inline bool list_is_first(const list_head* entry, const list_head* head) noexcept
{
    return entry->prev == head;
}

inline bool list_is_last(const list_head* entry, const list_head* head) noexcept
{
    return entry->next == head;
}

// The record holding a link. The list must not be empty for the first/last forms.
template <typename T>
inline T* list_entry(list_head* link, list_head T::* member) noexcept
{
    return container_of(link, member);
}

template <typename T>
inline T* list_first_entry(const list_head* head, list_head T::* member) noexcept
{
    return container_of(head->next, member);
}

template <typename T>
inline T* list_last_entry(const list_head* head, list_head T::* member) noexcept
{
    return container_of(head->prev, member);
}

template <typename T>
inline T* list_first_entry_or_null(const list_head* head, list_head T::* member) noexcept
{
    list_head* first = READ_ONCE(head->next);
    return first != head ? container_of(first, member) : nullptr;
}

// ---- hlist ----

inline void hlist_init(hlist_head* head) noexcept
{
    head->first = nullptr;
}

inline void hlist_link_init(hlist_link* n) noexcept
{
    n->next = nullptr;
    n->prev_link = nullptr;
}

inline bool hlist_unlinked(const hlist_link* n) noexcept
{
    return n->prev_link == nullptr;
}

inline bool hlist_is_empty(const hlist_head* head) noexcept
{
    return READ_ONCE(head->first) == nullptr;
}

inline void hlist_push_front(hlist_link* n, hlist_head* head) noexcept
{
    hlist_link* first = head->first;
    n->next = first;
    if (first)
        first->prev_link = &n->next;
    WRITE_ONCE(head->first, n);
    n->prev_link = &head->first;
}

// The counterpart of hlist_unlink_rcu for hash tables that readers search without the lock.
inline void hlist_push_front_rcu(hlist_link* n, hlist_head* head) noexcept
{
    hlist_link* first = head->first;
    n->next = first;
    n->prev_link = &head->first;
    list_detail::publish(&head->first, n);
    if (first)
        first->prev_link = &n->next;
}

inline void hlist_unlink(hlist_link* n) noexcept
{
    list_detail::hlist_unlink_links(n);
    n->next = list_detail::poison<hlist_link>(LIST_POISON1);
    n->prev_link = list_detail::poison<hlist_link*>(LIST_POISON2);
}

// Safe on a node that is on no list, so callers need not track whether it was hashed.
inline void hlist_unlink_init(hlist_link* n) noexcept
{
    if (!hlist_unlinked(n)) {
        list_detail::hlist_unlink_links(n);
        hlist_link_init(n);
    }
}

inline void hlist_unlink_rcu(hlist_link* n) noexcept
{
    list_detail::hlist_unlink_links(n);
    n->prev_link = list_detail::poison<hlist_link*>(LIST_POISON2);
}

// Unlinks a node that lock-free readers may be standing on and marks it unlinked
// (hlist_unlinked), keeping its forward link so that such a reader walks on. Safe on a node
// that is on no list.
inline void hlist_unlink_init_rcu(hlist_link* n) noexcept
{
    if (!hlist_unlinked(n)) {
        list_detail::hlist_unlink_links(n);
        n->prev_link = nullptr;
    }
}

// ---- iteration ----
//
//   for (list_head* l : list_links(&head))                      raw links, head excluded
//   for (task* t : list_entries(&head, &task::link))            records
//   for (task* t : list_entries_safe(&head, &task::link))       the body may unlink t
//   for (task* t : list_entries_reverse(&head, &task::link))    back to front
//   for (task* t : list_entries_rcu(&head, &task::link))        lock-free reader
//   for (obj* o : hlist_entries(&bucket, &obj::hash))           and _safe, _rcu
//
// A const head yields const records. The plain forms read the following link after the
// body ran, so their body must leave the current entry where it is; the _safe forms read it
// before, so the body may unlink or free the current entry (but not the following one).

namespace list_detail {

enum class walk { forward, backward, rcu };

template <walk W, typename Link>
inline Link* step(Link* p) noexcept
{
    if constexpr (W == walk::backward)
        return p->prev;
    else if constexpr (W == walk::rcu)
        return READ_ONCE(p->next);
    else
        return p->next;
}

// Where a walk stops: the head of a circular list, or null for a null-terminated chain.
template <typename Link>
struct link_end {
    Link* at;
};

template <walk W, bool Safe, typename Link>
class link_iterator {
public:
    explicit link_iterator(Link* p) noexcept : cur_(p)
    {
        if constexpr (Safe)
            next_ = p ? step<W>(p) : nullptr;
    }

    Link* operator*() const noexcept { return cur_; }

    link_iterator& operator++() noexcept
    {
        if constexpr (Safe) {
            cur_ = next_;
            next_ = cur_ ? step<W>(cur_) : nullptr;
        } else {
            cur_ = step<W>(cur_);
        }
        return *this;
    }

    bool operator==(const link_end<Link>& end) const noexcept { return cur_ == end.at; }

private:
    Link* cur_;
    struct none {};
    // Only the safe walk keeps the following link.
    [[no_unique_address]] ktl::conditional_t<Safe, Link*, none> next_{};
};

// Turns links into the records that hold them; E is the record type, const for const heads.
template <typename E, typename LinkIter, typename Link>
class entry_iterator {
public:
    using member_ptr = ktl::remove_cv_t<Link> ktl::remove_cv_t<E>::*;

    entry_iterator(LinkIter it, member_ptr member) noexcept : it_(it), member_(member) {}

    E* operator*() const noexcept { return container_of(*it_, member_); }

    entry_iterator& operator++() noexcept
    {
        ++it_;
        return *this;
    }

    bool operator==(const link_end<Link>& end) const noexcept { return it_ == end; }

private:
    LinkIter it_;
    member_ptr member_;
};

template <typename Iter, typename Link>
struct range {
    Iter first;
    link_end<Link> last;

    Iter begin() const noexcept { return first; }
    link_end<Link> end() const noexcept { return last; }
};

template <walk W, bool Safe, typename Link>
inline auto links(Link* first, Link* end) noexcept
{
    using iter = link_iterator<W, Safe, Link>;
    return range<iter, Link>{iter(first), {end}};
}

template <walk W, bool Safe, typename E, typename Link>
inline auto entries(Link* first, Link* end,
                    ktl::remove_cv_t<Link> ktl::remove_cv_t<E>::* member) noexcept
{
    using links_iter = link_iterator<W, Safe, Link>;
    using iter = entry_iterator<E, links_iter, Link>;
    return range<iter, Link>{iter(links_iter(first), member), {end}};
}

template <typename H>
inline constexpr bool is_list_head = ktl::is_same_v<ktl::remove_cv_t<H>, list_head>;

template <typename H>
inline constexpr bool is_hlist_head = ktl::is_same_v<ktl::remove_cv_t<H>, hlist_head>;

template <typename H>
inline constexpr bool is_const = ktl::is_same_v<H, const ktl::remove_cv_t<H>>;

// The record type a walk yields: const when the head is.
template <typename H, typename T>
using entry_t = ktl::conditional_t<is_const<H>, const T, T>;

template <walk W, bool Safe, typename H>
inline auto link_walk(H* head) noexcept
{
    return links<W, Safe, H>(W == walk::backward ? head->prev : head->next, head);
}

template <walk W, bool Safe, typename H, typename T>
inline auto entry_walk(H* head, list_head T::* member) noexcept
{
    H* first = W == walk::backward ? head->prev
                                   : (W == walk::rcu ? READ_ONCE(head->next) : head->next);
    return entries<W, Safe, entry_t<H, T>, H>(first, head, member);
}

template <walk W, bool Safe, typename H, typename T>
inline auto hlist_entry_walk(H* head, hlist_link T::* member) noexcept
{
    using L = ktl::conditional_t<is_const<H>, const hlist_link, hlist_link>;
    L* first = W == walk::rcu ? READ_ONCE(head->first) : head->first;
    return entries<W, Safe, entry_t<H, T>, L>(first, nullptr, member);
}

}  // namespace list_detail

template <typename H>
    requires list_detail::is_list_head<H>
inline auto list_links(H* head) noexcept
{
    return list_detail::link_walk<list_detail::walk::forward, false>(head);
}

template <typename H>
    requires list_detail::is_list_head<H>
inline auto list_links_safe(H* head) noexcept
{
    return list_detail::link_walk<list_detail::walk::forward, true>(head);
}

template <typename H>
    requires list_detail::is_list_head<H>
inline auto list_links_reverse(H* head) noexcept
{
    return list_detail::link_walk<list_detail::walk::backward, false>(head);
}

template <typename H>
    requires list_detail::is_list_head<H>
inline auto list_links_reverse_safe(H* head) noexcept
{
    return list_detail::link_walk<list_detail::walk::backward, true>(head);
}

template <typename H, typename T>
    requires list_detail::is_list_head<H>
inline auto list_entries(H* head, list_head T::* member) noexcept
{
    return list_detail::entry_walk<list_detail::walk::forward, false>(head, member);
}

template <typename H, typename T>
    requires list_detail::is_list_head<H>
inline auto list_entries_safe(H* head, list_head T::* member) noexcept
{
    return list_detail::entry_walk<list_detail::walk::forward, true>(head, member);
}

template <typename H, typename T>
    requires list_detail::is_list_head<H>
inline auto list_entries_reverse(H* head, list_head T::* member) noexcept
{
    return list_detail::entry_walk<list_detail::walk::backward, false>(head, member);
}

template <typename H, typename T>
    requires list_detail::is_list_head<H>
inline auto list_entries_reverse_safe(H* head, list_head T::* member) noexcept
{
    return list_detail::entry_walk<list_detail::walk::backward, true>(head, member);
}

template <typename H, typename T>
    requires list_detail::is_list_head<H>
inline auto list_entries_rcu(H* head, list_head T::* member) noexcept
{
    return list_detail::entry_walk<list_detail::walk::rcu, false>(head, member);
}

template <typename H>
    requires list_detail::is_hlist_head<H>
inline auto hlist_links(H* head) noexcept
{
    return list_detail::links<list_detail::walk::forward, false, hlist_link>(head->first,
                                                                             nullptr);
}

template <typename H>
    requires list_detail::is_hlist_head<H>
inline auto hlist_links_safe(H* head) noexcept
{
    return list_detail::links<list_detail::walk::forward, true, hlist_link>(head->first,
                                                                            nullptr);
}

template <typename H, typename T>
    requires list_detail::is_hlist_head<H>
inline auto hlist_entries(H* head, hlist_link T::* member) noexcept
{
    return list_detail::hlist_entry_walk<list_detail::walk::forward, false>(head, member);
}

template <typename H, typename T>
    requires list_detail::is_hlist_head<H>
inline auto hlist_entries_safe(H* head, hlist_link T::* member) noexcept
{
    return list_detail::hlist_entry_walk<list_detail::walk::forward, true>(head, member);
}

template <typename H, typename T>
    requires list_detail::is_hlist_head<H>
inline auto hlist_entries_rcu(H* head, hlist_link T::* member) noexcept
{
    return list_detail::hlist_entry_walk<list_detail::walk::rcu, false>(head, member);
}

}  // namespace varnu
