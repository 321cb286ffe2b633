// Hooks into the network data path (tests/host/platform/hooks/napi.cpp).
#pragma once

namespace varnu::host {

// Lets the once-per-boot NAPI messages (a weight above 64, a used-up budget after a
// reschedule) print again, as on a fresh boot.
void napi_reset_once_messages();

}  // namespace varnu::host
