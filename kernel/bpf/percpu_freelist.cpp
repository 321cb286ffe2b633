// The per-CPU free list of preallocated map elements (see percpu_freelist.h).
#include "percpu_freelist.h"

#include <varnu/cpumask.h>
#include <varnu/errno.h>
#include <varnu/irqflags.h>
#include <varnu/percpu.h>
#include <varnu/spinlock.h>

namespace varnu {

// Keeps free elements on last-in, first-out stacks, one for each CPU, linked through a node inside
// the element itself. Init allocates the stack heads that the other functions use, so it must
// succeed first. Push and populate add to the running CPU's stack, and pop looks at no other,
// returning null when that one is empty.
int pcpu_freelist_init(pcpu_freelist* s)
{
    s->freelist = alloc_percpu<pcpu_freelist_head>();
    if (!s->freelist)
        return -ENOMEM;
    for (unsigned cpu = 0; cpu < nr_cpu_ids; cpu++)
        per_cpu_ptr(s->freelist, cpu)->first = nullptr;
    return 0;
}

void pcpu_freelist_destroy(pcpu_freelist* s)
{
    free_percpu(s->freelist);
    s->freelist = nullptr;
}

static void push_head(pcpu_freelist_head* head, pcpu_freelist_node* node)
{
    node->next = head->first;
    head->first = node;
}

void pcpu_freelist_push(pcpu_freelist* s, pcpu_freelist_node* node)
{
    push_head(this_cpu_ptr(s->freelist), node);
}

void pcpu_freelist_populate(pcpu_freelist* s, void* area, u32 node_offset, u32 elem_size, u32 count)
{
    // Declared before the head is looked up, so one interrupts-off section covers the lookup and
    // the whole loop.
    irq_save_guard irq;
    pcpu_freelist_head* head = this_cpu_ptr(s->freelist);
    u8* elem = static_cast<u8*>(area);
    for (u32 i = 0; i < count; i++, elem += elem_size)
        push_head(head, reinterpret_cast<pcpu_freelist_node*>(elem + node_offset));
}

pcpu_freelist_node* __pcpu_freelist_pop(pcpu_freelist* s)
{
    pcpu_freelist_head* head = this_cpu_ptr(s->freelist);
    pcpu_freelist_node* node = head->first;
    // An empty stack leaves the head alone and returns null.
    if (node)
        head->first = node->next;
    return node;
}

pcpu_freelist_node* pcpu_freelist_pop(pcpu_freelist* s)
{
    irq_save_guard irq;
    return __pcpu_freelist_pop(s);
}

}  // namespace varnu
