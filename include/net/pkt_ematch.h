// Extended matches: the registry of match kinds, and the flat match trees that classifier
// kinds build from their options, evaluate per packet and write back into replies. No match
// kind is built in; kinds register from their modules.
//
// A tree is validated, dumped and destroyed under the routing-netlink mutex (the classifier
// kinds' configuration paths); matching runs in the packet path without locks and only reads.
#pragma once

#include <uapi/varnu/pkt_cls.h>
#include <varnu/list.h>
#include <varnu/types.h>

namespace varnu {

struct skbuff;
struct module;
struct nla_header;
struct net_namespace;
struct tcf_proto;
struct tcf_em_entry;

// The classifier's per-packet information, handed to the match operations unchanged.
struct tcf_em_pkt_info {
    unsigned char* ptr;
    int offset;
};

struct tcf_em_ops {
    int kind;         // the number on the wire (at most 0xFFFF to be reachable)
    int datalen;      // the minimum payload length; 0 = no minimum
    int (*change)(net_namespace* net, void* data, int len, tcf_em_entry* m);  // optional
    int (*match)(skbuff* skb, tcf_em_entry* m, tcf_em_pkt_info* info);        // required
    void (*destroy)(tcf_em_entry* m);                                         // optional
    int (*dump)(skbuff* skb, tcf_em_entry* m);                                // optional
    module* owner;
    list_head link;  // in the registry, under the routing-netlink mutex
};

struct tcf_em_entry {
    tcf_em_ops* ops;     // null for a container
    unsigned long data;  // the kind's pointer, a copied buffer, a simple u32, or a container's target
    u32 datalen;
    u16 matchid;
    u16 flags;
    net_namespace* net;
};

struct tcf_em_tree_hdr {
    u16 nmatches;
    u16 progid;
};

struct tcf_em_tree {
    tcf_em_tree_hdr hdr;
    tcf_em_entry* matches;
};

constexpr u16 EMATCH_CONTAINER = TCF_EM_CONTAINER;
constexpr u16 EMATCH_REL_END = TCF_EM_REL_END;
constexpr u16 EMATCH_REL_AND = TCF_EM_REL_AND;
constexpr u16 EMATCH_REL_OR = TCF_EM_REL_OR;
constexpr u16 EMATCH_REL_MASK = TCF_EM_REL_MASK;
constexpr u16 EMATCH_INVERT = TCF_EM_INVERT;
constexpr u16 EMATCH_SIMPLE = TCF_EM_SIMPLE;
constexpr int NET_EMATCH_STACK = 32;

constexpr bool tcf_em_is_container(const tcf_em_entry* m) { return m->ops == nullptr; }
constexpr bool tcf_em_is_simple(const tcf_em_entry* m) { return (m->flags & EMATCH_SIMPLE) != 0; }
constexpr bool tcf_em_is_inverted(const tcf_em_entry* m) { return (m->flags & EMATCH_INVERT) != 0; }
// Whether a result ends the sequence the match belongs to.
constexpr bool tcf_em_early_end(const tcf_em_entry* m, int result)
{
    u16 rel = m->flags & EMATCH_REL_MASK;
    return rel == EMATCH_REL_END || (result == 0 && rel == EMATCH_REL_AND) || (result != 0 && rel == EMATCH_REL_OR);
}

// 0; -EINVAL without a match operation; -EEXIST for a kind number already registered.
[[nodiscard]] int tcf_em_register(tcf_em_ops* ops);
void tcf_em_unregister(tcf_em_ops* ops);

// Builds `tree` from the nest `nla` (null: an empty tree). Called with the routing-netlink
// mutex held; -EAGAIN asks the caller to replay its request (a match kind's module appeared).
[[nodiscard]] int tcf_em_tree_validate(tcf_proto* tp, nla_header* nla, tcf_em_tree* tree);
// Writes the tree as the nest `tlv`: 0, or -1 with the partial attributes left for the caller
// to trim.
[[nodiscard]] int tcf_em_tree_dump(skbuff* skb, tcf_em_tree* tree, int tlv);
void tcf_em_tree_destroy(tcf_em_tree* tree);
// 0 false, non-zero true, -1 when containers nest deeper than NET_EMATCH_STACK.
int __tcf_em_tree_match(skbuff* skb, tcf_em_tree* tree, tcf_em_pkt_info* info);

// An empty tree matches everything, so that a kind can call this unconditionally.
inline int tcf_em_tree_match(skbuff* skb, tcf_em_tree* tree, tcf_em_pkt_info* info)
{
    if (tree->hdr.nmatches)
        return __tcf_em_tree_match(skb, tree, info);
    return 1;
}

}  // namespace varnu
