// Where the kernel image's own sections lie.
#pragma once

namespace varnu {

// True for an address inside the image's read-only data: constant strings and tables that
// were never allocated and must never be freed.
bool is_kernel_rodata(unsigned long addr);

}  // namespace varnu
