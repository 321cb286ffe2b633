// The IDR and the IDA (see include/varnu/idr.h).
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/idr.h>
#include <varnu/irqflags.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// ---- IDR ----

namespace {

// The tree index of an ID, false when the ID lies below the base or beyond the index space.
bool idr_index(const idr* idr, unsigned long id, u32* index)
{
    // Checked before the subtraction, which would wrap to a huge index for an ID below the base.
    if (id < idr->base)
        return false;
    unsigned long delta = id - idr->base;
    if (delta > XA_INDEX_MAX)
        return false;
    *index = u32(delta);
    return true;
}

}  // namespace

// Hands out an ID from *nextid to max inclusive and writes it back through nextid. On failure
// *nextid is left as it was, which idr_alloc_cyclic relies on when it compares it with its start.
int idr_alloc_u32(idr* idr, void* ptr, u32* nextid, unsigned long max, gfp_t gfp)
{
    if (WARN_ON_ONCE(!(idr->root.flags & ROOT_IS_IDR)))
        idr->root.flags |= IDR_RT_MARKER;

    // A maximum below the base leaves no ID to give; the tree index would wrap round.
    if (max < idr->base || *nextid > max)
        return -ENOSPC;
    // The tree is indexed from zero, so the limits are shifted down by the base: with base 1, IDs
    // 1 to 10 are indices 0 to 9. A start below the base begins at index 0.
    unsigned long max_delta = max - idr->base;
    u32 max_index = max_delta > XA_INDEX_MAX ? XA_INDEX_MAX : u32(max_delta);
    u32 start = *nextid < idr->base ? 0 : *nextid - idr->base;

    radix_tree_iterator iter;
    radix_tree_iter_init(&iter, start);
    int err;
    void** slot = idr_get_free(&idr->root, &iter, gfp, max_index, &err);
    if (!slot)
        return err;

    *nextid = iter.index + idr->base;
    // The ID counts as allocated even when ptr is null.
    radix_tree_iter_store(&idr->root, &iter, slot, ptr);
    // Clearing the tag is what marks the ID as taken; idr_replace reads the same tag to tell a
    // free ID from one that holds null.
    radix_tree_iter_untag(&idr->root, &iter, IDR_FREE);
    return 0;
}

// The end is exclusive, and zero or less means no limit but INT_MAX: start 0 and end 5 can give 0
// to 4.
int idr_alloc(idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
    if (WARN_ON_ONCE(start < 0))
        return -EINVAL;
    u32 id = u32(start);
    int ret = idr_alloc_u32(idr, ptr, &id, end > 0 ? unsigned(end - 1) : unsigned(INT_MAX), gfp);
    if (ret)
        return ret;
    return int(id);
}

int idr_alloc_cyclic(idr* idr, void* ptr, int start, int end, gfp_t gfp)
{
    u32 id = idr->next;
    unsigned max = end > 0 ? unsigned(end - 1) : unsigned(INT_MAX);
    // The signed comparison also handles the wrap: after INT_MAX was given out, next is
    // 0x80000000, which is negative as an int, so the search begins again at start.
    if (int(id) < start)
        id = u32(start);
    int err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    // Nothing was free from next upwards, so the IDs below it get their turn. When the first
    // search already began at start, a second would only repeat it.
    if (err == -ENOSPC && id > u32(start)) {
        id = u32(start);
        err = idr_alloc_u32(idr, ptr, &id, max, gfp);
    }
    if (err)
        return err;
    // Moved on only after success, so a failed call does not change where the next one begins.
    idr->next = id + 1;
    return int(id);
}

void* idr_remove(idr* idr, unsigned long id)
{
    u32 index;
    if (!idr_index(idr, id, &index))
        return nullptr;
    return radix_tree_delete_item(&idr->root, index, nullptr);
}

// A null result does not prove that the ID is free, since null can be stored under an allocated
// ID.
void* idr_find(const idr* idr, unsigned long id)
{
    u32 index;
    if (!idr_index(idr, id, &index))
        return nullptr;
    return radix_tree_lookup(&idr->root, index);
}

// Failure comes back as an ERR_PTR rather than null, because null may be the old entry of an
// allocated ID.
void* idr_replace(idr* idr, void* ptr, unsigned long id)
{
    u32 index;
    radix_tree_node* node = nullptr;
    void** slot = nullptr;

    if (!idr_index(idr, id, &index))
        return ERR_PTR(-ENOENT);
    void* entry = __radix_tree_lookup(&idr->root, index, &node, &slot);
    // A slot can exist while its ID is free, so the tag has to be checked as well.
    if (!slot || radix_tree_tag_get(&idr->root, index, IDR_FREE))
        return ERR_PTR(-ENOENT);
    __radix_tree_replace(&idr->root, node, slot, ptr);
    return entry;
}

int idr_for_each(const idr* idr, int (*fn)(int id, void* p, void* data), void* data)
{
    radix_tree_iterator iter;
    void** slot;

    radix_tree_for_each_slot(slot, &idr->root, &iter, 0) {
        unsigned long id = iter.index + (unsigned long)idr->base;
        // The callback takes an int, so the walk ends before an ID would be narrowed to a negative
        // number.
        if (WARN_ON_ONCE(id > INT_MAX))
            break;
        int ret = fn(int(id), rcu_dereference(*slot), data);
        if (ret)
            return ret;
    }
    return 0;
}

// Finds the first non-null entry at or after *nextid and stores its ID there. To go on, the caller
// must raise *nextid first, or it gets the same entry again. *nextid is unchanged when nothing is
// found.
void* idr_get_next_ul(idr* idr, unsigned long* nextid)
{
    radix_tree_iterator iter;
    void** slot;
    void* entry = nullptr;
    unsigned long id = *nextid;
    u32 start;

    if (id < idr->base)
        start = 0;
    else if (id - idr->base > XA_INDEX_MAX)
        return nullptr;
    else
        start = u32(id - idr->base);

    radix_tree_for_each_slot(slot, &idr->root, &iter, start) {
        entry = rcu_dereference(*slot);
        if (!entry)
            continue;
        if (!xa_is_internal(entry))
            break;
        if (slot != &idr->root.head && !xa_is_retry(entry))
            break;
        // The retry entry of a node being taken out: look again from here. Any other
        // internal entry in the head is no pointer and is passed over.
        if (xa_is_retry(entry))
            slot = radix_tree_iter_retry(&iter);
    }
    // The slot decides, not entry, which may still hold a value the loop passed over.
    if (!slot)
        return nullptr;
    *nextid = iter.index + (unsigned long)idr->base;
    return entry;
}

void* idr_get_next(idr* idr, int* nextid)
{
    unsigned long id = unsigned(*nextid);
    void* entry = idr_get_next_ul(idr, &id);
    if (WARN_ON_ONCE(id > INT_MAX))
        return nullptr;
    *nextid = int(id);
    return entry;
}

// Drops the tree but leaves base and next alone. The objects the entries point to are not released
// here, so their owner has to do that.
void idr_destroy(idr* idr)
{
    void* head = idr->root.head;
    rcu_assign_pointer(idr->root.head, static_cast<void*>(nullptr));
    // A lone entry can sit directly in the head, with no node to free.
    if (xa_is_node(head))
        radix_tree_free_nodes(xa_to_node(head));
    // Marks the emptied tree as having free IDs again, so that it can be used for new allocations.
    idr->root.flags |= XA_FLAGS_MARK(IDR_FREE);
}

// ---- IDA ----

namespace {

constexpr u32 BIT(unsigned n) { return u32(1) << n; }

bool bitmap_test(const ida_bitmap* b, unsigned bit) { return (b->bitmap[bit / 32] >> (bit % 32)) & 1; }
void bitmap_set_bit(ida_bitmap* b, unsigned bit) { b->bitmap[bit / 32] |= BIT(bit % 32); }
void bitmap_clear_bit(ida_bitmap* b, unsigned bit) { b->bitmap[bit / 32] &= ~BIT(bit % 32); }

// The first clear bit at or after `bit`, IDA_BITMAP_BITS when none.
unsigned bitmap_next_zero(const ida_bitmap* b, unsigned bit)
{
    while (bit < IDA_BITMAP_BITS) {
        // After the inversion a set bit means a free one. From bit 5 with word 0x7f, the shifted
        // value ends in binary 100, so the result is 5 + 2 = 7.
        u32 word = ~b->bitmap[bit / 32] >> (bit % 32);
        if (word)
            return bit + unsigned(__builtin_ctz(word));
        // On to the first bit of the next word: 5 becomes 32.
        bit = (bit | 31) + 1;
    }
    return IDA_BITMAP_BITS;
}

bool bitmap_full(const ida_bitmap* b)
{
    for (u32 w : b->bitmap)
        if (w != ~u32(0))
            return false;
    return true;
}

bool bitmap_empty(const ida_bitmap* b)
{
    for (u32 w : b->bitmap)
        if (w)
            return false;
    return true;
}

// The first clear bit of an inline leaf at or after `bit`, BITS_PER_XA_VALUE when none.
unsigned value_next_zero(unsigned long value, unsigned bit)
{
    for (; bit < BITS_PER_XA_VALUE; bit++)
        if (!(value & (1UL << bit)))
            return bit;
    return BITS_PER_XA_VALUE;
}

}  // namespace

// Each array index covers IDA_BITMAP_BITS IDs. Its leaf is empty, an inline value holding the
// lowest bits, or a pointer to a bitmap, and it grows in that order as higher bits are needed. ID
// 1030 is bit 6 of leaf 1.
int ida_alloc_range(ida* ida, unsigned min, unsigned max, gfp_t gfp)
{
    // IDs are returned as int with negative values for errors, so both limits are kept within
    // INT_MAX.
    if (int(min) < 0)
        return -ENOSPC;
    if (int(max) < 0)
        max = INT_MAX;
    if (min > max)
        return -ENOSPC;

    xa_cursor xas = xa_cursor_at(&ida->xa, min / IDA_BITMAP_BITS);
    unsigned bit = min % IDA_BITMAP_BITS;
    const u32 last_leaf = max / IDA_BITMAP_BITS;
    // A bitmap allocated outside the lock (or kept from a store that lacked memory), used by
    // the next conversion; whatever is left over is freed at the end.
    ida_bitmap* spare = nullptr;

retry:
    {
        irq_save_guard irq;
        void* leaf;
    next:
        leaf = xas_find_marked(&xas, last_leaf, XA_FREE_MARK);
        // The offset from min applies to its own leaf; a later leaf is searched from bit 0.
        if (xas.index > min / IDA_BITMAP_BITS)
            bit = 0;
        // In 64 bits: a leaf number past the last one times 1024 may not fit in 32.
        if (xas.index > last_leaf || u64(xas.index) * IDA_BITMAP_BITS + bit > max)
            goto nospc;

        if (xa_is_value(leaf)) {
            unsigned long inline_bits = xa_to_value(leaf);
            if (bit < BITS_PER_XA_VALUE) {
                bit = value_next_zero(inline_bits, bit);
                if (u64(xas.index) * IDA_BITMAP_BITS + bit > max)
                    goto nospc;
                if (bit < BITS_PER_XA_VALUE) {
                    inline_bits |= 1UL << bit;
                    xas_store(&xas, xa_mk_value(inline_bits));
                    goto out;
                }
            }
            // The inline bits are used up: the leaf becomes a bitmap.
            ida_bitmap* bitmap = spare;
            // Interrupts are off, so this attempt must not sleep. If it fails, the alloc path
            // repeats it with the caller's gfp.
            if (!bitmap)
                bitmap = static_cast<ida_bitmap*>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
            if (!bitmap)
                goto alloc;
            bitmap->bitmap[0] = u32(inline_bits);
            xas_store(&xas, bitmap);
            if (xas_error(&xas)) {
                // The array did not take the bitmap, so it is emptied for reuse; xas_nomem below
                // decides whether there is a retry.
                bitmap->bitmap[0] = 0;
                spare = bitmap;
                goto out;
            }
            // The array owns the bitmap now; left in spare, it would be freed at the end while
            // still in use.
            if (bitmap == spare)
                spare = nullptr;
            leaf = bitmap;
        }

        if (leaf) {
            auto bitmap = static_cast<ida_bitmap*>(leaf);
            bit = bitmap_next_zero(bitmap, bit);
            if (u64(xas.index) * IDA_BITMAP_BITS + bit > max)
                goto nospc;
            if (bit == IDA_BITMAP_BITS)
                goto next;
            bitmap_set_bit(bitmap, bit);
            // Without the mark, xas_find_marked passes this leaf by until ida_free sets it again.
            // A full inline leaf keeps its mark, as it can still become a bitmap.
            if (bitmap_full(bitmap))
                xas_clear_mark(&xas, XA_FREE_MARK);
        } else if (bit < BITS_PER_XA_VALUE) {
            xas_store(&xas, xa_mk_value(1UL << bit));
        } else {
            ida_bitmap* bitmap = spare;
            if (!bitmap)
                bitmap = static_cast<ida_bitmap*>(kzalloc(sizeof(*bitmap), GFP_NOWAIT));
            if (!bitmap)
                goto alloc;
            bitmap_set_bit(bitmap, bit);
            xas_store(&xas, bitmap);
            if (xas_error(&xas)) {
                // Not in the array: keep it, clean, for the retry.
                bitmap_clear_bit(bitmap, bit);
                spare = bitmap;
            } else if (bitmap == spare) {
                spare = nullptr;
            }
        }
    out:;
    }
    // The array may have changed while interrupts were on, so the retry searches again from min
    // instead of trusting the old position.
    if (xas_nomem(&xas, gfp)) {
        xas_set(&xas, min / IDA_BITMAP_BITS);
        bit = min % IDA_BITMAP_BITS;
        goto retry;
    }
    kfree(spare);
    if (xas_error(&xas))
        return xas_error(&xas);
    return int(xas.index * IDA_BITMAP_BITS + bit);

// Reached only with spare null, so the assignment loses no earlier bitmap.
alloc:
    // Interrupts are on again here (the guard's scope has ended).
    spare = static_cast<ida_bitmap*>(kzalloc(sizeof(ida_bitmap), gfp));
    if (!spare)
        return -ENOMEM;
    xas_set(&xas, min / IDA_BITMAP_BITS);
    bit = min % IDA_BITMAP_BITS;
    goto retry;

nospc:
    kfree(spare);
    return -ENOSPC;
}

void ida_free(ida* ida, unsigned id)
{
    BUG_ON(int(id) < 0);

    xa_cursor xas = xa_cursor_at(&ida->xa, id / IDA_BITMAP_BITS);
    unsigned bit = id % IDA_BITMAP_BITS;
    ida_bitmap* to_free = nullptr;
    bool allocated = false;
    {
        irq_save_guard irq;
        void* leaf = xas_load(&xas);
        if (xa_is_value(leaf)) {
            unsigned long v = xa_to_value(leaf);
            // The range test comes first: an inline leaf has no such higher bits, and the shift
            // could exceed the word.
            if (bit < BITS_PER_XA_VALUE && (v & (1UL << bit))) {
                allocated = true;
                v &= ~(1UL << bit);
                xas_store(&xas, v ? xa_mk_value(v) : nullptr);
            }
        } else if (leaf) {
            auto bitmap = static_cast<ida_bitmap*>(leaf);
            if (bitmap_test(bitmap, bit)) {
                allocated = true;
                bitmap_clear_bit(bitmap, bit);
                // A full bitmap had lost its mark; now that it has a free bit, ida_alloc_range
                // must find it again.
                xas_set_mark(&xas, XA_FREE_MARK);
                if (bitmap_empty(bitmap)) {
                    // Taken out of the array before it is freed, and freed after the guard's scope
                    // has ended.
                    xas_store(&xas, nullptr);
                    to_free = bitmap;
                }
            }
        }
    }
    kfree(to_free);
    if (!allocated)
        WARN(1, "ida_free called for id=%d which is not allocated.\n", int(id));
}

void ida_destroy(ida* ida)
{
    xa_cursor xas = xa_cursor_at(&ida->xa, 0);
    irq_save_guard irq;
    void* leaf;
    xas_for_each(&xas, leaf, XA_INDEX_MAX) {
        // Inline leaves are values within the array itself, with no memory of their own to free.
        if (!xa_is_value(leaf))
            kfree(leaf);
        xas_store(&xas, nullptr);
    }
}

}  // namespace varnu
