// Hooks into the socket-buffer caches (tests/host/platform/hooks/skbuff.cpp).
#pragma once

namespace varnu::host {

// Gives back the page-fragment blocks the receive caches hold and bulk-frees the records
// NAPI deferred, leaving the caches as start-up does. With `forget`, the blocks are
// dropped without being given back (the page allocator was booted afresh).
void skb_caches_reset(bool forget);
// Records waiting in NAPI's deferred-free array.
unsigned skb_napi_deferred();
// Five full buffer dumps again, as at boot (hooks/skb_dump.cpp).
void skb_dump_budget_reset();

}  // namespace varnu::host
