// The XArray: 32-bit indices mapped to pointer-sized entries in a tree of 64-slot nodes, with
// three mark bits per slot. Readers walk it under RCU without locks; writers hold the array's
// lock. The cursor layer (xas_*) works on an xa_cursor for callers that take the lock
// themselves and chain several steps; the simple layer (xa_*, and __xa_* for callers already
// holding the lock) builds a cursor internally.
//
// The array has no lock word of its own: on this single processor without kernel preemption
// the plain lock is nothing, the interrupt-type lock disables interrupts and the bottom-half
// type has nothing to block yet. The lock type in the flags says which one the simple layer
// takes and how the lock is dropped around a blocking node allocation.
#pragma once

#include <limits.h>

#include <varnu/compiler.h>
#include <varnu/gfp.h>
#include <varnu/irqflags.h>
#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/types.h>

namespace varnu {

// ---- the array ----

struct xarray {
    u32 flags;
    void* head;
};

using xa_mark_t = unsigned;
constexpr xa_mark_t XA_MARK_0 = 0;
constexpr xa_mark_t XA_MARK_1 = 1;
constexpr xa_mark_t XA_MARK_2 = 2;
constexpr xa_mark_t XA_MARK_MAX = XA_MARK_2;
constexpr xa_mark_t XA_PRESENT = 8;   // a search filter: any present entry
constexpr xa_mark_t XA_FREE_MARK = XA_MARK_0;
constexpr unsigned XA_MAX_MARKS = 3;

constexpr u32 XA_FLAGS_LOCK_IRQ = 0x1;
constexpr u32 XA_FLAGS_LOCK_BH = 0x2;
constexpr u32 XA_FLAGS_LOCK_MASK = 0x3;
constexpr u32 XA_FLAGS_TRACK_FREE = 0x4;
constexpr u32 XA_FLAGS_ZERO_BUSY = 0x8;
constexpr u32 XA_FLAGS_ALLOC_WRAPPED = 0x10;
constexpr u32 XA_FLAGS_ACCOUNT = 0x20;
constexpr unsigned XA_FLAGS_MARK_SHIFT = 23;
constexpr u32 XA_FLAGS_MARK(xa_mark_t mark) { return u32(1) << (XA_FLAGS_MARK_SHIFT + mark); }
constexpr u32 XA_FLAGS_MARK_ALL = XA_FLAGS_MARK(0) | XA_FLAGS_MARK(1) | XA_FLAGS_MARK(2);
// Arrays that hand out IDs: every index starts free.
constexpr u32 XA_FLAGS_ALLOC = XA_FLAGS_TRACK_FREE | XA_FLAGS_MARK(XA_FREE_MARK);
// The same with index 0 never handed out.
constexpr u32 XA_FLAGS_ALLOC1 = XA_FLAGS_TRACK_FREE | XA_FLAGS_ZERO_BUSY;

constexpr u32 XA_INDEX_MAX = 0xFFFFFFFFu;

inline void xa_init_flags(xarray* xa, u32 flags)
{
    xa->flags = flags;
    xa->head = nullptr;
}
inline void xa_init(xarray* xa) { xa_init_flags(xa, 0); }
inline bool xa_empty(const xarray* xa) { return READ_ONCE(xa->head) == nullptr; }
inline bool xa_marked(const xarray* xa, xa_mark_t mark) { return xa->flags & XA_FLAGS_MARK(mark); }
inline bool xa_track_free(const xarray* xa) { return xa->flags & XA_FLAGS_TRACK_FREE; }
inline bool xa_zero_busy(const xarray* xa) { return xa->flags & XA_FLAGS_ZERO_BUSY; }

// ---- entries ----

inline bool xa_is_value(const void* entry) { return reinterpret_cast<uintptr_t>(entry) & 1; }
// Values are 31-bit on both builds, so that what fits in the image fits on the host.
constexpr unsigned BITS_PER_XA_VALUE = 31;
inline void* xa_mk_value(unsigned long v) { return reinterpret_cast<void*>((uintptr_t(v) << 1) | 1); }
inline unsigned long xa_to_value(const void* entry) { return reinterpret_cast<uintptr_t>(entry) >> 1; }

inline void* xa_mk_internal(long v) { return reinterpret_cast<void*>((uintptr_t(v) << 2) | 2); }
inline long xa_to_internal(const void* entry) { return long(intptr_t(reinterpret_cast<uintptr_t>(entry)) >> 2); }
inline bool xa_is_internal(const void* entry) { return (reinterpret_cast<uintptr_t>(entry) & 3) == 2; }

#define XA_RETRY_ENTRY (::varnu::xa_mk_internal(256))
#define XA_ZERO_ENTRY (::varnu::xa_mk_internal(257))

inline bool xa_is_retry(const void* entry) { return entry == XA_RETRY_ENTRY; }
inline bool xa_is_zero(const void* entry) { return entry == XA_ZERO_ENTRY; }
inline bool xa_is_err(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) >= reinterpret_cast<uintptr_t>(xa_mk_internal(-4095));
}
// The error number an error entry carries, 0 for any other entry.
inline int xa_err(const void* entry) { return xa_is_err(entry) ? int(xa_to_internal(entry)) : 0; }
inline void* XA_ERROR(int err) { return xa_mk_internal(err); }
inline bool xa_is_node(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) > 4096 && !xa_is_err(entry);
}
// Sibling entries (0..62), the retry entry and the values between them: entries that only the
// cursor layer may store.
inline bool xa_is_advanced(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) <= reinterpret_cast<uintptr_t>(XA_RETRY_ENTRY);
}
inline bool xa_is_sibling(const void* entry)
{
    return xa_is_internal(entry) && reinterpret_cast<uintptr_t>(entry) < reinterpret_cast<uintptr_t>(xa_mk_internal(63));
}

// ---- nodes (shared with the radix tree, which owns their cache) ----

constexpr unsigned XA_CHUNK_SHIFT = 6;
constexpr unsigned XA_CHUNK_SIZE = 64;
constexpr unsigned XA_CHUNK_MASK = 63;
constexpr unsigned XA_MARK_WORDS = XA_CHUNK_SIZE / 32;

struct radix_tree_node {
    u8 shift;        // index bits below this node
    u8 offset;       // slot number in the parent
    u8 count;        // non-null slots
    u8 value_count;  // slots holding value entries
    radix_tree_node* parent;
    xarray* array;   // the owner; XA_RCU_FREE once handed to RCU for freeing
    union {
        list_head private_list;  // the array owner's; empty whenever the library has the node
        rcu_head rcu;
    };
    void* slots[XA_CHUNK_SIZE];
    u32 marks[XA_MAX_MARKS][XA_MARK_WORDS];  // bit n of word w: slot 32w + n
};
IMAGE_LAYOUT_ASSERT(sizeof(radix_tree_node) == 300);

#define XA_RCU_FREE (reinterpret_cast<::varnu::xarray*>(1))

inline radix_tree_node* xa_to_node(const void* entry)
{
    return reinterpret_cast<radix_tree_node*>(reinterpret_cast<uintptr_t>(entry) - 2);
}
inline void* xa_mk_node(const radix_tree_node* node)
{
    return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(node) | 2);
}

// Mark bitmaps of a node. The set/clear forms return whether the bit was set before.
inline bool xa_node_mark_get(const radix_tree_node* node, unsigned offset, xa_mark_t mark)
{
    return (node->marks[mark][offset / 32] >> (offset % 32)) & 1;
}
inline bool xa_node_mark_set(radix_tree_node* node, unsigned offset, xa_mark_t mark)
{
    bool was = xa_node_mark_get(node, offset, mark);
    node->marks[mark][offset / 32] |= u32(1) << (offset % 32);
    return was;
}
inline bool xa_node_mark_clear(radix_tree_node* node, unsigned offset, xa_mark_t mark)
{
    bool was = xa_node_mark_get(node, offset, mark);
    node->marks[mark][offset / 32] &= ~(u32(1) << (offset % 32));
    return was;
}
inline bool xa_node_mark_any(const radix_tree_node* node, xa_mark_t mark)
{
    for (unsigned w = 0; w < XA_MARK_WORDS; w++)
        if (node->marks[mark][w])
            return true;
    return false;
}
inline void xa_node_mark_all(radix_tree_node* node, xa_mark_t mark)
{
    for (unsigned w = 0; w < XA_MARK_WORDS; w++)
        node->marks[mark][w] = ~u32(0);
}
// The first slot at or after `offset` carrying the mark, XA_CHUNK_SIZE when none.
inline unsigned xa_node_mark_next(const radix_tree_node* node, xa_mark_t mark, unsigned offset)
{
    while (offset < XA_CHUNK_SIZE) {
        u32 word = node->marks[mark][offset / 32] >> (offset % 32);
        if (word)
            return offset + unsigned(__builtin_ctz(word));
        offset = (offset | 31) + 1;
    }
    return XA_CHUNK_SIZE;
}

// The highest index a subtree of this shift covers, clamped to the index space.
inline u32 xa_shift_maxindex(unsigned shift)
{
    return shift + XA_CHUNK_SHIFT >= 32 ? XA_INDEX_MAX : (u32(XA_CHUNK_SIZE) << shift) - 1;
}

// ---- the cursor ----

struct xa_cursor {
    xarray* array;
    u32 index;
    u8 shift;   // order shift of a multi-slot operation: always 0 here
    u8 sibs;    // extra slots covered: always 0 here
    u8 offset;
    u8 pad;
    radix_tree_node* node;  // a node, or one of the states below, or an error entry
    radix_tree_node* alloc;  // preallocated nodes, chained through their parent words
    void (*update)(radix_tree_node* node);
};

#define XAS_BOUNDS (reinterpret_cast<::varnu::radix_tree_node*>(1))
#define XAS_RESTART (reinterpret_cast<::varnu::radix_tree_node*>(3))

inline xa_cursor xa_cursor_at(xarray* xa, u32 index)
{
    return xa_cursor{xa, index, 0, 0, 0, 0, XAS_RESTART, nullptr, nullptr};
}

inline int xas_error(const xa_cursor* xas) { return xa_err(xas->node); }
inline void xas_set_err(xa_cursor* xas, int err) { xas->node = static_cast<radix_tree_node*>(XA_ERROR(err)); }
// Not on a node or the head: restart, bounds or error.
inline bool xas_invalid(const xa_cursor* xas) { return reinterpret_cast<uintptr_t>(xas->node) & 3; }
inline bool xas_valid(const xa_cursor* xas) { return !xas_invalid(xas); }
inline void xas_reset(xa_cursor* xas) { xas->node = XAS_RESTART; }
inline void xas_set(xa_cursor* xas, u32 index)
{
    xas->index = index;
    xas->node = XAS_RESTART;
}
inline void xas_set_update(xa_cursor* xas, void (*update)(radix_tree_node*)) { xas->update = update; }
// True when a walk met an entry it must not hand out: a zero entry is skipped, a retry entry
// restarts the walk from the head.
inline bool xas_retry(xa_cursor* xas, const void* entry)
{
    if (xa_is_zero(entry))
        return true;
    if (!xa_is_retry(entry))
        return false;
    xas_reset(xas);
    return true;
}

// The entry at the cursor's slot as it is now, without a walk from the head: a lockless reader
// that took a reference to what the cursor found checks with it that the slot still holds it.
// A node that left the tree holds retry entries, so a stale cursor never confirms.
inline void* xas_reload(const xa_cursor* xas)
{
    if (!xas->node)
        return rcu_dereference(xas->array->head);
    return rcu_dereference(xas->node->slots[xas->offset]);
}

// The common step of a walk over a leaf, in line: the cursor stands on the slot it handed out
// last, below max, and the next slot of the same leaf holds an entry, which it moves to and
// returns. Null in every other case, where xas_find's full walk goes on.
inline void* xas_find_in_leaf(xa_cursor* xas, u32 max)
{
    radix_tree_node* node = xas->node;
    if (xas_valid(xas) && node && !node->shift && xas->offset == (xas->index & XA_CHUNK_MASK) &&
        xas->index < max && xas->offset + 1u < XA_CHUNK_SIZE) {
        void* entry = rcu_dereference(node->slots[xas->offset + 1u]);
        if (entry && !xa_is_node(entry) && !xa_is_sibling(entry)) {
            xas->offset++;
            xas->index++;
            return entry;
        }
    }
    return nullptr;
}

void* xas_load(xa_cursor* xas);
void* xas_store(xa_cursor* xas, void* entry);
[[nodiscard]] bool xas_nomem(xa_cursor* xas, gfp_t gfp);
void* xas_find(xa_cursor* xas, u32 max);
void* xas_find_marked(xa_cursor* xas, u32 max, xa_mark_t mark);
void* xas_find_conflict(xa_cursor* xas);
void xas_create_range(xa_cursor* xas);
bool xas_get_mark(const xa_cursor* xas, xa_mark_t mark);
void xas_set_mark(const xa_cursor* xas, xa_mark_t mark);
void xas_clear_mark(const xa_cursor* xas, xa_mark_t mark);
void xas_init_marks(const xa_cursor* xas);
void xas_pause(xa_cursor* xas);
void* __xas_next(xa_cursor* xas);
void* __xas_prev(xa_cursor* xas);

// Every present entry from the cursor's index up to max (the caller skips retry and zero
// entries with xas_retry).
#define xas_for_each(xas, entry, max) \
    for ((entry) = ::varnu::xas_find(xas, max); (entry); (entry) = ::varnu::xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark)                \
    for ((entry) = ::varnu::xas_find_marked(xas, max, mark); (entry); \
         (entry) = ::varnu::xas_find_marked(xas, max, mark))

// ---- the simple layer ----

struct xa_limit {
    u32 max;
    u32 min;
};
constexpr xa_limit xa_limit_32b = {0xFFFFFFFFu, 0};
constexpr xa_limit xa_limit_31b = {u32(INT_MAX), 0};
constexpr xa_limit XA_LIMIT(u32 min, u32 max) { return xa_limit{max, min}; }

void* xa_load(xarray* xa, u32 index);
void* xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp);
void* __xa_store(xarray* xa, u32 index, void* entry, gfp_t gfp);
void* xa_erase(xarray* xa, u32 index);
void* __xa_erase(xarray* xa, u32 index);
void* xa_cmpxchg(xarray* xa, u32 index, void* old, void* entry, gfp_t gfp);
void* __xa_cmpxchg(xarray* xa, u32 index, void* old, void* entry, gfp_t gfp);
[[nodiscard]] int xa_insert(xarray* xa, u32 index, void* entry, gfp_t gfp);
[[nodiscard]] int __xa_insert(xarray* xa, u32 index, void* entry, gfp_t gfp);
[[nodiscard]] int xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp);
[[nodiscard]] int __xa_alloc(xarray* xa, u32* id, void* entry, xa_limit limit, gfp_t gfp);
[[nodiscard]] int xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp);
[[nodiscard]] int __xa_alloc_cyclic(xarray* xa, u32* id, void* entry, xa_limit limit, u32* next, gfp_t gfp);
void* xa_find(xarray* xa, u32* index, u32 max, xa_mark_t filter);
void* xa_find_after(xarray* xa, u32* index, u32 max, xa_mark_t filter);
unsigned xa_extract(xarray* xa, void** dst, u32 start, u32 max, unsigned n, xa_mark_t filter);
bool xa_get_mark(xarray* xa, u32 index, xa_mark_t mark);
void xa_set_mark(xarray* xa, u32 index, xa_mark_t mark);
void __xa_set_mark(xarray* xa, u32 index, xa_mark_t mark);
void xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark);
void __xa_clear_mark(xarray* xa, u32 index, xa_mark_t mark);
void xa_destroy(xarray* xa);

// Keeps an ID without an entry: loads read null there, but it is not free.
[[nodiscard]] inline int xa_reserve(xarray* xa, u32 index, gfp_t gfp)
{
    return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO_ENTRY, gfp));
}
inline void xa_release(xarray* xa, u32 index) { xa_cmpxchg(xa, index, XA_ZERO_ENTRY, nullptr, 0); }

// Every present entry in index order; `index` is a u32 the loop updates.
#define xa_for_each_range(xa, index, entry, start, last)                                     \
    for ((index) = (start), (entry) = ::varnu::xa_find(xa, &(index), last, ::varnu::XA_PRESENT); \
         (entry); (entry) = ::varnu::xa_find_after(xa, &(index), last, ::varnu::XA_PRESENT))
#define xa_for_each(xa, index, entry) xa_for_each_range(xa, index, entry, 0, ::varnu::XA_INDEX_MAX)
#define xa_for_each_marked(xa, index, entry, mark)                                            \
    for ((index) = 0, (entry) = ::varnu::xa_find(xa, &(index), ::varnu::XA_INDEX_MAX, mark); (entry); \
         (entry) = ::varnu::xa_find_after(xa, &(index), ::varnu::XA_INDEX_MAX, mark))

}  // namespace varnu
