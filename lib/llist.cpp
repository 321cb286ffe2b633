// The lock-less list's out-of-line operations.
#include <varnu/llist.h>

namespace varnu {

bool llist_add_batch(llist_link* new_first, llist_link* new_last, llist_anchor* head) noexcept
{
    llist_link* old = READ_ONCE(head->first);
    // Release: the consumer that takes the chain must see the nodes as the producer left them.
    // A failed exchange reloads old with what another producer put there.
    do {
        new_last->next = old;
    } while (!try_cmpxchg(&head->first, &old, new_first));
    return old == nullptr;
}

llist_link* llist_del_first(llist_anchor* head) noexcept
{
    llist_link* entry = smp_load_acquire(&head->first);
    // Reading entry->next is safe only because no other consumer can take and free entry
    // meanwhile; producers merely push in front of it, which makes the exchange fail.
    while (entry) {
        llist_link* next = READ_ONCE(entry->next);
        if (try_cmpxchg(&head->first, &entry, next))
            return entry;
    }
    return nullptr;
}

llist_link* llist_reverse_order(llist_link* first) noexcept
{
    llist_link* reversed = nullptr;
    while (first) {
        llist_link* next = first->next;
        first->next = reversed;
        reversed = first;
        first = next;
    }
    return reversed;
}

}  // namespace varnu
