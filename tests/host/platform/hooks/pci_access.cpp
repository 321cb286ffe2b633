// The PCI configuration accessors with the host tests' hook (host_pci.h): the RW1C warning's
// limiter as at boot, so that each case counts its own warnings.
#include "drivers/pci/access.cpp"

#include <host_pci.h>

namespace varnu::host {

void pci_access_test_reset()
{
    rw1c_warning_limit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
}

}  // namespace varnu::host
