// A namespace's flow-dissector program (net/core/flow_dissector_bpf.cpp): its slot, which the
// bpf system call fills, empties and reports (attach type 17, in the caller's namespace), and
// the run that takes the built-in walk's place for a buffer of that namespace.
#pragma once

#include <net/filter_stream_types.h>
#include <uapi/varnu/bpf.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct bpf_prog;
struct flow_dissector;
struct net_namespace;

// The verdict with which a dissector program says its keys are good.
constexpr u32 BPF_FLOW_DISSECT_OK = 0;

// Start-up (a core initcall): every namespace gets its slot.
[[nodiscard]] int flow_dissector_bpf_start();

// Attach takes over the caller's reference on success; -EEXIST when the slot is full.
[[nodiscard]] int skb_flow_dissector_prog_attach(bpf_prog* prog);
// -ENOENT when the slot is empty; else it is emptied and the program released.
[[nodiscard]] int skb_flow_dissector_prog_detach();
// The attached program's id and a count of 0 or 1 into the caller's query record; flags
// must be 0 (-EINVAL).
[[nodiscard]] int skb_flow_dissector_prog_query(const ::bpf_attr* attr, ::bpf_attr __user* uattr);
// The namespace's program, under the RCU read lock; null when none.
[[nodiscard]] bpf_prog* flow_dissector_prog_of(const net_namespace* n);
// Runs `prog` on the dissector record: its keys start zeroed but for the network protocol
// (network order), both offsets at `nhoff` and the flags; the offsets it leaves are kept
// within [0, hlen]. True when the program answered that its keys are good.
[[nodiscard]] bool bpf_flow_dissect(const bpf_prog* prog, bpf_flow_dissector* ctx, u16 proto, int nhoff, int hlen,
                                    unsigned flags);
// Copies what a program filled into a dissection's target: transport offset, fragment and
// encapsulation flags, protocols, and the addresses, ports and flow label the layout asks for.
void flow_dissector_keys_to_target(const ::flow_dissector_keys* keys, const flow_dissector* layout, void* target);

}  // namespace varnu
