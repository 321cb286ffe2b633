// Device core dumps with the host tests' hook (host_hooks.h): the "disabled" switch cleared again.
#include "drivers/base/devcoredump.cpp"

#include <host_hooks.h>

namespace varnu {

void devcoredump_host_enable() { WRITE_ONCE(devcd_disabled, false); }

}  // namespace varnu
