// PCI power states with the host tests' reset (host_hooks.h): the PME poll list emptied and
// its work stopped, the refusal message's rate limit and the D3 delay floor as at boot.
#include "drivers/pci/pm.cpp"

#include <host_hooks.h>

namespace varnu {

void pci_pm_reset_for_test()
{
    if (pme_poll_work.work.func)
        (void)cancel_delayed_work_sync(&pme_poll_work);
    mutex_guard m(&pme_poll_lock);
    for (pme_poll_entry* entry : list_entries_safe(&pme_poll_list, &pme_poll_entry::list)) {
        list_unlink(&entry->list);
        kfree(entry);
    }
    refused_ratelimit = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    pci_min_d3_delay = 0;
}

}  // namespace varnu
