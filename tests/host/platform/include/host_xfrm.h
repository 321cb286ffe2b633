// Host test hooks of the IPsec association code (tests/host/platform/hooks/xfrm_state_find.cpp).
#pragma once

#include <varnu/types.h>

namespace varnu::host {
// The acquire sequence counter, so that a case can stand just before its wrap.
void xfrm_acqseq_set(u32 value);
}  // namespace varnu::host
