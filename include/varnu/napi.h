// NAPI polling and GRO (napi_context and the GRO control block are in netdevice.h): a driver's
// interrupt schedules its context, the receive softirq (or the context's own thread in
// threaded mode) polls it within a budget, and GRO merges the packets of one flow inside that
// poll before they reach the protocols.
//
// The state word changes only through atomic operations; the poll list and the backlog are
// touched with interrupts off; a poll runs with bottom halves disabled.
#pragma once

#include <varnu/netdevice.h>
#include <varnu/types.h>

namespace varnu {

constexpr unsigned GRO_BUCKET_MAX = 8;
constexpr int NAPI_WEIGHT_MAX = 64;
constexpr int NAPI_BUSY_POLL_BUDGET = 8;

// GRO results.
enum gro_result : int {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_DROP = 4,
    GRO_CONSUMED = 5,
};

// Settings (sysctls of the core).
extern int netdev_budget;             // packets per receive softirq run (300)
extern unsigned netdev_budget_usecs;  // time per run (8000)
extern int gro_normal_batch;          // packets handed to the stack at once (8)

void netif_napi_add(net_device* dev, napi_context* n, int (*poll)(napi_context*, int), int weight);
void netif_napi_del(napi_context* n);
void napi_enable(napi_context* n);
void napi_disable(napi_context* n);
[[nodiscard]] bool napi_schedule_prep(napi_context* n);
void __napi_schedule(napi_context* n);
void __napi_schedule_irqoff(napi_context* n);
inline bool napi_schedule(napi_context* n)
{
    if (!napi_schedule_prep(n))
        return false;
    __napi_schedule(n);
    return true;
}
bool napi_complete_done(napi_context* n, int work_done);
bool napi_hash_del(napi_context* n);
void napi_busy_loop(u32 napi_id, bool (*loop_end)(void* arg, unsigned long start), void* arg);
net_device* dev_get_by_napi_id(u32 napi_id);
[[nodiscard]] int dev_napi_set_threaded(net_device* dev, bool threaded);
// The receive softirq's handler, installed by the core's start-up, and its run outside the
// softirq (the argument is not read).
struct softirq_action;
void net_rx_softirq(softirq_action*);
void net_rx_action();

gro_result napi_gro_receive(napi_context* n, skbuff* skb);
// Page-fragment receive: the context's buffer to attach fragments to, then GRO over it.
[[nodiscard]] skbuff* napi_get_frags(napi_context* n);
gro_result napi_gro_frags(napi_context* n);
void napi_gro_flush(napi_context* n, bool flush_old);
u16 __skb_gro_checksum_complete(skbuff* skb);
// Hands the context's batch to the stack.
void gro_normal_list(napi_context* n);

// The GRO parse position helpers the protocol handlers use.
inline int skb_gro_offset(skbuff* skb);
unsigned skb_gro_len(skbuff* skb);
void skb_gro_pull(skbuff* skb, unsigned len);
// The `len` bytes at the parse position, linear or in the first fragment; null when they are
// not there.
void* skb_gro_header(skbuff* skb, unsigned len);
// The step of a header that only names the next protocol (Ethernet, a VLAN tag): `len` bytes
// at the parse position, `type` (network order) the next protocol's. Held packets whose copy
// of the header differs leave the flow, the position moves past it (a complete checksum drops
// its bytes) and the next protocol's handler goes on; a type without one, or a stack of such
// headers 15 deep, ends merging for this packet (flush, null).
skbuff* gro_receive_through(list_head* held, skbuff* skb, const void* hdr, unsigned len, u16 type);

inline int skb_gro_offset(skbuff* skb) { return gro_cb(skb)->data_offset; }

}  // namespace varnu
