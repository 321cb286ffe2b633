// Swap entries in page tables: the non-present entry that names a slot of a swap area.
#pragma once

#include <asm/pgtable.h>
#include <varnu/swap.h>

namespace varnu {

inline swap_entry pte_to_swp_entry(pte_t pte) { return pte_val_to_swp_entry(u32(pte)); }
inline pte_t swp_entry_to_pte(swap_entry entry) { return pte_t(swp_entry_to_pte_val(entry)); }
// A page-table entry naming a slot of a swap area (not a migration entry).
inline bool is_swap_area_pte(pte_t pte) { return is_swap_pte(pte) && !is_migration_pte(pte); }

}  // namespace varnu
