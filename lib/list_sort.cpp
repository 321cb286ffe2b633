// Bottom-up merge sort of a list_head list.
//
// The input is cut into a null-terminated chain through next; sorted runs wait on a stack
// ("pending") linked through the prev field of each run's first entry, so the sort needs no
// memory but a few locals. The prev links are rebuilt only by the final merge.
#include <varnu/compiler.h>
#include <varnu/list_sort.h>
#include <varnu/types.h>

namespace varnu {

namespace {

// Merges two null-terminated runs. a holds the entries that came earlier in the input, so
// taking a on a tie keeps the sort stable.
list_head* merge(void* priv, list_cmp_func_t cmp, list_head* a, list_head* b)
{
    list_head* first = nullptr;
    list_head** tail = &first;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            *tail = a;
            tail = &a->next;
            a = a->next;
            if (!a) {
                *tail = b;
                break;
            }
        } else {
            *tail = b;
            tail = &b->next;
            b = b->next;
            if (!b) {
                *tail = a;
                break;
            }
        }
    }
    return first;
}

// The last merge, straight into the head, restoring the circle and every prev link.
void merge_final(void* priv, list_cmp_func_t cmp, list_head* head, list_head* a, list_head* b)
{
    list_head* tail = head;
    for (;;) {
        if (cmp(priv, a, b) <= 0) {
            tail->next = a;
            a->prev = tail;
            tail = a;
            a = a->next;
            if (!a)
                break;
        } else {
            tail->next = b;
            b->prev = tail;
            tail = b;
            b = b->next;
            if (!b) {
                b = a;
                break;
            }
        }
    }

    // The rest needs no comparing, but a long sorted tail could then run for a long time
    // without calling cmp at all; calling it on (x, x) every 256 entries lets the caller's
    // comparison yield the processor. Its result means nothing and is ignored.
    tail->next = b;
    u8 count = 0;
    do {
        if (unlikely(!++count))
            cmp(priv, b, b);
        b->prev = tail;
        tail = b;
        b = b->next;
    } while (b);

    tail->next = head;
    head->prev = tail;
}

}  // namespace

void list_sort(void* priv, list_head* head, list_cmp_func_t cmp)
{
    list_head* list = head->next;
    if (list == head->prev)  // empty, or one entry
        return;

    head->prev->next = nullptr;

    // count is the number of entries moved to pending. Its bits say which runs to merge:
    // every pending run has a power-of-two length, there are at most two of each length, and
    // no merge is worse than two to one, which keeps the comparisons near n log2 n.
    list_head* pending = nullptr;
    size_t count = 0;
    do {
        list_head** tail = &pending;
        size_t bits = count;
        for (; bits & 1; bits >>= 1)
            tail = &(*tail)->prev;
        if (bits) {
            list_head* b = *tail;
            list_head* a = b->prev;
            a = merge(priv, cmp, a, b);
            a->prev = b->prev->prev;
            *tail = a;
        }

        list->prev = pending;
        pending = list;
        list = list->next;
        pending->next = nullptr;
        count++;
    } while (list);

    list = pending;
    pending = pending->prev;
    for (;;) {
        list_head* below = pending->prev;
        if (!below)
            break;
        list = merge(priv, cmp, pending, list);
        pending = below;
    }
    merge_final(priv, cmp, head, pending, list);
}

}  // namespace varnu
