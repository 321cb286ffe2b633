// The widths of page-directory entries on the host: a directory entry holds the address of a
// page table in host memory, so it is pointer-sized.
#pragma once

namespace varnu {

using pgd_t = unsigned long;
using kpgd_t = unsigned long;

}  // namespace varnu
