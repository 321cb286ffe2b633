// Dirty buffers and their services with the host tests' reset (host_hooks.h).
#include "fs/buffer_dirty.cpp"

#include <host_hooks.h>

namespace varnu {

void bdflush_host_reset() { bdflush_warnings = 0; }

}  // namespace varnu
