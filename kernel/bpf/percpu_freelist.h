// The per-CPU free list of preallocated map elements: a stack of free nodes per CPU, each
// node one pointer embedded in the element. Nothing here allocates an element.
//
// Interrupts off stand for the list's lock on this one-CPU system: pop and populate turn them
// off themselves; push and the _nolock pop are for callers that already hold a bucket lock
// (taken with interrupts disabled).
#pragma once

#include <varnu/types.h>

namespace varnu {

struct pcpu_freelist_node {
    pcpu_freelist_node* next;
};

struct pcpu_freelist_head {
    pcpu_freelist_node* first;
};

struct pcpu_freelist {
    pcpu_freelist_head* freelist;  // per CPU
};

// 0 or -ENOMEM.
[[nodiscard]] int pcpu_freelist_init(pcpu_freelist* s);
void pcpu_freelist_destroy(pcpu_freelist* s);
// Pushes `count` elements of `elem_size` bytes at `area`, in area order, so that the last
// element is popped first. The node is the element's first bytes plus `node_offset`.
void pcpu_freelist_populate(pcpu_freelist* s, void* area, u32 node_offset, u32 elem_size, u32 count);
void pcpu_freelist_push(pcpu_freelist* s, pcpu_freelist_node* node);
[[nodiscard]] pcpu_freelist_node* pcpu_freelist_pop(pcpu_freelist* s);
[[nodiscard]] pcpu_freelist_node* __pcpu_freelist_pop(pcpu_freelist* s);

}  // namespace varnu
