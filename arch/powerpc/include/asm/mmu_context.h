// MMU contexts: the 8-bit PID that tags each user address space's TLB entries.
//
// Id 0 is the kernel's (TID 0 entries match every PID) and is never handed out; ids 1 to 255
// go to address spaces at their first switch-in. When all 255 are taken, the next address
// space takes the id at the cursor from its owner (after flushing the owner's entries), so
// stealing goes round-robin and a robbed address space gets a fresh id when it next runs.
//
// The allocation policy is plain data and inline code (host-tested); setting the PID
// register and flushing are the arch files'.
#pragma once

#include <varnu/bitops.h>
#include <varnu/mm_region.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

constexpr unsigned FIRST_CONTEXT = 1;
constexpr unsigned LAST_CONTEXT = 255;
constexpr unsigned NR_CONTEXTS = 256;
constexpr int NO_CONTEXT = -1;
constexpr unsigned CONTEXT_BITMAP_WORDS = NR_CONTEXTS / 32;

struct context_map {
    u32* context_bitmap;         // 256 bits: bit n set while id n is taken (bit 0 always)
    mm_struct** context_owner;   // 256 owners, null for a free id
    unsigned context_cursor;     // the id tried first by the next allocation
    unsigned free_context_count; // ids not taken
};

extern context_map mmu_contexts;

// Starts the map over caller-provided storage: only id 0 taken, the cursor at 1.
inline void context_map_reset(context_map& m, u32* bitmap, mm_struct** owner)
{
    m.context_bitmap = bitmap;
    m.context_owner = owner;
    for (unsigned i = 0; i < CONTEXT_BITMAP_WORDS; i++)
        bitmap[i] = 0;
    for (unsigned i = 0; i < NR_CONTEXTS; i++)
        owner[i] = nullptr;
    __set_bit(0, bitmap);
    m.context_cursor = FIRST_CONTEXT;
    m.free_context_count = LAST_CONTEXT;
}

// Gives `next` an id and returns it. With no id free, the owner of the id at the cursor is
// robbed: `flush` runs on it while it still holds the id, then it is left without one; the id
// stays taken in the bitmap and passes to `next`. Interrupts are off (context switch).
inline unsigned context_assign(context_map& m, mm_struct* next, void (*flush)(mm_struct*))
{
    unsigned id = m.context_cursor;
    if (id > LAST_CONTEXT)
        id = FIRST_CONTEXT;
    if (m.free_context_count == 0) {
        mm_struct* victim = m.context_owner[id];
        if (victim) {
            flush(victim);
            victim->context_id = NO_CONTEXT;
        }
    } else {
        m.free_context_count--;
        while (__test_and_set_bit(id, m.context_bitmap)) {
            id = unsigned(find_next_zero_bit(m.context_bitmap, NR_CONTEXTS, id));
            if (id >= NR_CONTEXTS)
                id = FIRST_CONTEXT;
        }
    }
    m.context_cursor = id + 1;
    m.context_owner[id] = next;
    next->context_id = int(id);
    return id;
}

// Gives the address space's id back. Its TLB entries are not flushed: the next owner of the
// id gets it only through context_assign, and an address space being destroyed has had its
// entries flushed by its teardown.
inline void context_release(context_map& m, mm_struct* mm)
{
    int id = mm->context_id;
    if (id == NO_CONTEXT)
        return;
    // An id outside the map (a corrupted record) must not clear another address space's bit.
    if (id <= 0 || unsigned(id) > LAST_CONTEXT || m.context_owner[id] != mm) {
        mm->context_id = NO_CONTEXT;
        return;
    }
    __clear_bit(unsigned(id), m.context_bitmap);
    mm->context_id = NO_CONTEXT;
    m.free_context_count++;
    m.context_owner[id] = nullptr;
}

// Boot: the maps from boot memory ("MMU: Allocated ..."), id 0 taken, the kernel's address
// space active.
void mmu_context_init();
// A new address space has no id until it first runs.
int mmu_context_init_new(task_struct* task, mm_struct* mm);
void mmu_context_destroy(mm_struct* mm);
// Called with interrupts off: loads next's directory for the refill and its id into PID,
// allocating (or stealing) an id first when next has none.
void mmu_switch_context(mm_struct* prev, mm_struct* next, task_struct* task);
// The address space's last user is gone and its regions are about to be unmapped: the e500
// keeps no per-address-space state beyond the id, which mmu_context_destroy gives back.
inline void arch_mm_exit_hook(mm_struct* mm) {}

}  // namespace varnu
