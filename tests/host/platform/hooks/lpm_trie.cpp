// The prefix trie with a look at its nodes for the host tests (host_lpm_trie.h).
#include "kernel/bpf/lpm_trie.cpp"

#include <host_lpm_trie.h>
#include <varnu/sprintf.h>

namespace varnu {

namespace {

// Writes the subtree in prefix order and returns the new end of the text. A root of length 8 with
// only a right child of length 16 gives "8(-,16)". scnprintf counts only what it stored, so a full
// buffer cuts the text short and the offset stays below the size.
size_t trie_shape_node(const lpm_trie_node* node, char* buf, size_t size, size_t at)
{
    if (!node)
        return at + scnprintf(buf + at, size - at, "-");
    at += scnprintf(buf + at, size - at, "%u%s", node->prefixlen, is_intermediate(node) ? "i" : "");
    if (node->child[0] || node->child[1]) {
        at += scnprintf(buf + at, size - at, "(");
        at = trie_shape_node(node->child[0], buf, size, at);
        at += scnprintf(buf + at, size - at, ",");
        at = trie_shape_node(node->child[1], buf, size, at);
        at += scnprintf(buf + at, size - at, ")");
    }
    return at;
}

}  // namespace

void host::lpm_trie_shape(bpf_map* map, char* buf, size_t size)
{
    // Needs room for at least one byte; an empty trie reads "-".
    buf[0] = '\0';
    trie_shape_node(to_trie(map)->root, buf, size, 0);
}

u32 host::lpm_trie_entries(bpf_map* map) { return to_trie(map)->n_entries; }

}  // namespace varnu
