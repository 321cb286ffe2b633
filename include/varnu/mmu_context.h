// A kernel thread working inside a user address space for a while (mm/mmu_context.cpp).
#pragma once

namespace varnu {

struct mm_struct;

// Makes mm the current kernel thread's address space, loaded and held until the next switch.
void use_mm(mm_struct* mm);
// Gives it up again; its tables stay loaded (as for any kernel thread) until the next switch.
void unuse_mm(mm_struct* mm);

}  // namespace varnu
