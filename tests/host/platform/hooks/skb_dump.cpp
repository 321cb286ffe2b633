// The buffer dump with the host tests' hook (host_skb.h).
#include "net/core/skb_dump.cpp"

#include <host_skb.h>

namespace varnu::host {

void skb_dump_budget_reset()
{
    atomic_set(&full_dump_budget, FULL_DUMPS);
}

}  // namespace varnu::host
