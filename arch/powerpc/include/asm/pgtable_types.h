// The widths of page-directory entries: a directory entry holds the kernel address of a page
// table, 32 bits on the e500.
#pragma once

#include <varnu/types.h>

namespace varnu {

using pgd_t = u32;   // a user address space's directory entry
using kpgd_t = u32;  // a kernel page-table directory entry

}  // namespace varnu
