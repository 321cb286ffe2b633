// The kernel addresses of page frames on the host: the arena (pages.cpp) stands for physical
// memory, and its addresses are the pages' kernel addresses.
#pragma once

namespace varnu {

void* page_address(const page* p);
page* virt_to_page(const void* addr);
// True for an address of the arena's frames below max_mapnr.
bool kernel_linear_address(const void* addr);

}  // namespace varnu
