// The trie's node helpers and the steps that its maintenance walks (flush, split, dumps) share
// with the core operations. Private to net/ipv4/fib_trie*.cpp and fib_frontend.cpp.
#pragma once

#include <net/ip_fib.h>

namespace varnu {

struct kmem_cache;
struct seq_file;
struct seq_operations;

namespace fibtrie {

// The root is the only key vector at position 32.
inline bool is_root(const fib_trie_node* n) { return n->pos == 32; }
inline bool is_leaf(const fib_trie_node* n) { return n->bits == 0 && n->pos != 32; }
// Leaves (and the root) have no child slots in this count.
inline unsigned long child_length(const fib_trie_node* n) { return (1ul << n->bits) & ~1ul; }
// The root (position 32) has its single slot at index 0.
inline u32 child_index(u32 key, const fib_trie_node* n) { return n->pos >= 32 ? 0 : (key ^ n->key) >> n->pos; }
inline fib_trie_node* node_parent(const fib_trie_node* n) { return rcu_dereference(n->parent); }

extern kmem_cache* alias_cache;
extern kmem_cache* leaf_cache;

void fib_trie_set_child(fib_trie_node* tn, unsigned long i, fib_trie_node* n);
void set_child_root(fib_trie_node* tp, u32 key, fib_trie_node* n);
void fib_trie_free_nodes(fib_trie_node* tn);
void node_free_now(fib_trie_node* n);
fib_trie_node* fib_trie_node_resize(fib_trie_node* tn);
void rebalance(fib_trie_node* tn);
u8 update_suffix(fib_trie_node* tn);
void node_push_suffix(fib_trie_node* tn, u8 slen);
void node_pull_suffix(fib_trie_node* tn, u8 slen);
fib_trie_node* find_node(fib_trie* t, fib_trie_node** tp, u32 key);
ip_fib_alias* last_alias(fib_trie_node* l);
// Links new_fa into the trie at key: before `fa` on an existing leaf, else in order; tp is
// the insertion parent when the caller found no leaf (null: look it up).
[[nodiscard]] int fib_trie_alias_link(fib_trie* t, fib_trie_node* tp, ip_fib_alias* new_fa, ip_fib_alias* fa,
                                      u32 key);
void alias_unlink(fib_trie_node* tp, fib_trie_node* l, ip_fib_alias* fa);
// The trie's broadcast-route counts (fib_trie::broadcast_hosts) as alias fa at leaf key `key`
// joins (+1) or leaves (-1) it.
void broadcast_count(fib_trie* t, const ip_fib_alias* fa, u32 key, int delta);

}  // namespace fibtrie

ip_fib_alias* fib_trie_alias_find(hlist_head* fah, u8 slen, u8 tos, u32 prio, u32 tb_id);
int fib4_entry_notify(net_namespace* net, unsigned long event, u32 dst, int dst_len, ip_fib_alias* fa,
                      nl_ext_ack* extack);
// The slab caches of aliases and leaves (start-up).
void fib_trie_caches_init();
// The /proc/net files: "fib_trie" and "route" iterate (with a route_iter as their private
// block), "fib_triestat" is one record of the namespace.
struct route_iter {
    net_namespace* net;  // first, as the namespace file code expects
    fib_table* main;
    s64 pos;
    u32 key;
    // "route": the node under which the walk found its last leaf, where the next search
    // starts. Valid from the walk's start to its stop, within one read section.
    fib_trie_node* tn;
};
extern const seq_operations fib_trie_seq_ops;
extern const seq_operations fib_route_seq_ops;
int fib_triestat_show(seq_file* m, void* v);

// The device's "ignore_routes_with_linkdown" for the path's family.
bool fib_path_ignores_linkdown(const fib_path_common* nhc);

}  // namespace varnu
