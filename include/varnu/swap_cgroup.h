// The owner of every swap slot: the 16-bit id of the memory group the slot is charged to (0:
// none), one array per swap area, 2048 slots to a page (mm/memcontrol_swap.cpp). Only kept with
// swap accounting ("swapaccount=1").
#pragma once

#include <varnu/swap.h>

namespace varnu {

constexpr unsigned long SC_PER_PAGE = 4096 / sizeof(unsigned short);

[[nodiscard]] int swap_cgroup_swapon(int type, unsigned long max_pages);
void swap_cgroup_swapoff(int type);
// Stores `id` into `nr_ents` slots from the entry's; the id the first slot held.
unsigned short swap_cgroup_record(swap_entry ent, unsigned short id, unsigned nr_ents);
// Replaces `old` by `new_id` if the slot holds `old`: `old` then, else 0.
unsigned short swap_cgroup_cmpxchg(swap_entry ent, unsigned short old, unsigned short new_id);
unsigned short lookup_swap_cgroup_id(swap_entry ent);
// Map pages an area of this type holds (0 without an array).
unsigned long swap_cgroup_map_pages(int type);

}  // namespace varnu
