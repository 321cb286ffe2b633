// MMU contexts: the 8-bit PID that tags each user address space's TLB entries.
//
// Id 0 is the kernel's (TID 0 entries match every PID) and is never handed out; ids 1 to 255
// go to address spaces at their first switch-in, one after the other from a cursor. The core
// has no invalidate-by-PID, so an address space's entries are dropped by taking its id away:
// the TLB keeps what it holds under the id, and the space runs on under a fresh one. No id goes
// out twice between two flashes of the whole TLB: when the cursor has passed the last id, the
// TLB is flashed, every address space that holds an id loses it (each takes a fresh one when it
// next runs) and the ids start again from the first. One space's flush (a fork's write
// protection, a tear-down) thus leaves the other spaces' entries where they are.
//
// The allocation policy is plain data and inline code (host-tested); setting the PID
// register and flushing are the arch files'.
#pragma once

#include <varnu/mm_region.h>
#include <varnu/types.h>

namespace varnu {

struct task_struct;

constexpr unsigned FIRST_CONTEXT = 1;
constexpr unsigned LAST_CONTEXT = 255;
constexpr unsigned NR_CONTEXTS = 256;
constexpr int NO_CONTEXT = -1;

struct context_map {
    mm_struct** context_owner;  // 256 owners, null for an id that no address space holds
    unsigned context_cursor;    // the next id to hand out; the ids since the last flash lie below
};

extern context_map mmu_contexts;

// Starts the map over caller-provided storage: no id held, the cursor at 1.
inline void context_map_reset(context_map& m, mm_struct** owner)
{
    m.context_owner = owner;
    for (unsigned i = 0; i < NR_CONTEXTS; i++)
        owner[i] = nullptr;
    m.context_cursor = FIRST_CONTEXT;
}

// Gives `next` (which holds no id) the id at the cursor and returns it. Past the last id,
// `flush_all` empties the TLB first and every holder of an id is left without one, so that the
// ids start again from the first. Interrupts are off (context switch, or the flush of the
// space that is loaded): the space whose id is in PID is `next` itself or is switched away
// from at once, so that no one runs on with a taken id.
inline unsigned context_assign(context_map& m, mm_struct* next, void (*flush_all)())
{
    unsigned id = m.context_cursor;
    if (id > LAST_CONTEXT) {
        flush_all();
        for (unsigned i = FIRST_CONTEXT; i <= LAST_CONTEXT; i++) {
            if (mm_struct* holder = m.context_owner[i]) {
                holder->context_id = NO_CONTEXT;
                m.context_owner[i] = nullptr;
            }
        }
        id = FIRST_CONTEXT;
    }
    m.context_cursor = id + 1;
    m.context_owner[id] = next;
    next->context_id = int(id);
    return id;
}

// Takes the address space's id away (a flush of its entries, or its destruction). Whatever the
// TLB still holds under the id is out of reach once no one runs with it loaded, and the id goes
// out again only after a flash. False, with the space left without an id and the map untouched,
// when the space held no id of the map's (a corrupted record must not take another space's
// id): which entries it has is then unknown.
inline bool context_release(context_map& m, mm_struct* mm)
{
    int id = mm->context_id;
    if (id == NO_CONTEXT)
        return true;
    mm->context_id = NO_CONTEXT;
    if (id <= 0 || unsigned(id) > LAST_CONTEXT || m.context_owner[id] != mm)
        return false;
    m.context_owner[id] = nullptr;
    return true;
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
// Drops every TLB entry of a user address space by taking its id away (interrupts on or
// off); the space runs on under a fresh id if its id is the one loaded now.
void mmu_context_renew(mm_struct* mm);
// The address space's last user is gone and its regions are about to be unmapped: the e500
// keeps no per-address-space state beyond the id, which mmu_context_destroy gives back.
inline void arch_mm_exit_hook(mm_struct* mm) {}

}  // namespace varnu
