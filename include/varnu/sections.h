// Where the kernel image's sections lie.
#pragma once

namespace varnu {

// True for an address inside the kernel's read-only data (the image's .rodata; on the host
// build, the test binary's literals).
bool is_kernel_rodata(unsigned long addr);

}  // namespace varnu
