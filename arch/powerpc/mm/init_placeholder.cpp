// The architecture's memory steps at the end of start-up.
//
// PLACEHOLDER until they are built: the start-up text and data stay in place (nothing is
// freed), the kernel text stays writable, and no page frame below the kernel is kept out of
// use (memory starts at 0 on this board).
#include "../../../init/placeholders.h"

namespace varnu {

unsigned long min_low_pfn;

void free_init_memory() {}
void protect_kernel_text_rodata() {}

}  // namespace varnu
