// mremap with the host tests' reset (host_hooks.h) of its once-per-boot report.
#include "mm/mremap.cpp"

#include <host_hooks.h>

namespace varnu {

void mremap_host_reset_report() { private_dup_reported = false; }

}  // namespace varnu
