// Host tests of the bpf system call: a map type of the test's own in an empty entry of the
// map-type table (tests/host/platform/hooks/bpf_map.cpp).
#pragma once

#include <varnu/bpf.h>

namespace varnu::host {

// Puts `ops` at `type` and returns what was there.
const varnu::bpf_map_ops* bpf_map_type_swap(u32 type, const varnu::bpf_map_ops* ops);

}  // namespace varnu::host
