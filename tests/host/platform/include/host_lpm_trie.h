// Host tests of the prefix trie: its nodes as text and its entry count
// (tests/host/platform/hooks/lpm_trie.cpp).
#pragma once

#include <varnu/bpf.h>

namespace varnu::host {

// The trie in pre-order: each node's prefix length, "i" for a node without a value, and its
// two children in parentheses when it has any ("-" for a missing one), as "16(23i(24,24),24)".
void lpm_trie_shape(varnu::bpf_map* map, char* buf, size_t size);
// Nodes that carry a value.
u32 lpm_trie_entries(varnu::bpf_map* map);

}  // namespace varnu::host
