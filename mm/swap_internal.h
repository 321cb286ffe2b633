// What the swap areas, the swap cache, the slot caches and swap I/O share among themselves.
#pragma once

#include <varnu/swap.h>

namespace varnu {

// The extent holding `offset`; every slot below the area's max lies in one.
swap_extent* offset_to_swap_extent(swap_info_struct* sis, unsigned long offset);

}  // namespace varnu
