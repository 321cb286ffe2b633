// XDP buffers and frames: what a driver's receive poll hands to an XDP program (the buffer),
// and what a redirect queues for another device or CPU (the frame, written into the packet's
// own headroom so that queueing allocates nothing). Frames go back to their memory owner
// through xdp_return_frame (outside the receive poll) or xdp_return_frame_rx_napi (inside),
// by the memory model their receive queue registered (net/core/xdp.cpp).
//
// Also the per-CPU redirect state that the redirect helpers fill and its consumers
// (net/core/filter_redirect.cpp), and generic XDP with program attachment
// (net/core/dev_xdp.cpp).
#pragma once

#include <varnu/compiler.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct bpf_map;
struct bpf_prog;
struct skbuff;
struct nl_ext_ack;
struct page_pool;

// Who owns a buffer's memory.
enum xdp_mem_type : u32 {
    MEM_PAGE_FRAG = 0,    // a page fragment
    MEM_PAGE_SINGLE = 1,  // a whole order-0 page
    MEM_PAGE_POOL = 2,
    MEM_ZERO_COPY = 3,    // user memory of a zero-copy socket
};
constexpr u32 MEM_TYPE_COUNT = 4;

struct xdp_mem_model {
    u32 type;
    u32 id;  // allocator id; 0 = none
};

// Registration states of a receive queue's record.
constexpr u32 REG_STATE_NEW = 0;
constexpr u32 REG_STATE_REGISTERED = 1;
constexpr u32 REG_STATE_UNREGISTERED = 2;
constexpr u32 REG_STATE_UNUSED = 3;  // the driver declared that it will not register

// What a receive queue registers for XDP.
struct alignas(32) xdp_rxq_info {
    net_device* rxq_dev;
    u32 queue_index;
    u32 reg_state;
    xdp_mem_model mem;
};

struct xdp_buff {
    void* data;
    void* data_end;
    void* data_meta;        // metadata start; above data when the driver supports none
    void* data_hard_start;  // start of the buffer
    u32 handle;             // the zero-copy allocator's handle
    xdp_rxq_info* rxq;
};

// Written at data_hard_start of the packet buffer; `headroom` counts what lies between the
// record's end and the metadata.
struct xdp_frame {
    void* data;
    u16 len;
    u16 headroom;
    u16 metasize;
    xdp_mem_model mem;
    net_device* dev_rx;  // the receiving device (the CPU map's socket buffers need it)
};
IMAGE_LAYOUT_ASSERT(sizeof(xdp_frame) == 24);

// A zero-copy allocator: whoever registers a type-3 model supplies it; only its free
// function (the first word) is called, with the allocator and the buffer's handle.
struct zero_copy_allocator {
    void (*free)(zero_copy_allocator* alloc, unsigned long handle);
};

// ---- receive-queue information and memory models ----

[[nodiscard]] int xdp_rxq_info_reg(xdp_rxq_info* rxq, net_device* dev, u32 queue_index);
void xdp_rxq_info_unreg(xdp_rxq_info* rxq);
void xdp_rxq_info_unused(xdp_rxq_info* rxq);
[[nodiscard]] bool xdp_rxq_info_is_reg(const xdp_rxq_info* rxq);
// `allocator` is a page pool (type 2) or a zero-copy allocator (type 3); null for the others.
[[nodiscard]] int xdp_rxq_info_reg_mem_model(xdp_rxq_info* rxq, u32 type, void* allocator);
void xdp_rxq_info_unreg_mem_model(xdp_rxq_info* rxq);

// The buffer as a frame in its own headroom, or null when the headroom cannot hold the record
// (a zero-copy buffer is copied into a page of its own first; null when that fails).
[[nodiscard]] xdp_frame* convert_to_xdp_frame(xdp_buff* xdp);
// Copies a zero-copy buffer (metadata and data) into a new page and returns it as a frame of
// an order-0 page, giving the buffer back to its allocator; null on failure.
[[nodiscard]] xdp_frame* xdp_convert_zc_to_xdp_frame(xdp_buff* xdp);
void xdp_return_frame(xdp_frame* xdpf);
void xdp_return_frame_rx_napi(xdp_frame* xdpf);
void xdp_return_buff(xdp_buff* xdp);
// Makes the page of a page-pool frame leave its pool without freeing it (a socket buffer
// takes the page over).
void __xdp_release_frame(void* data, xdp_mem_model* mem);

// ---- attachment records of drivers ----

// Commands of an XDP control request.
constexpr u32 XDP_SETUP_PROG = 0;
constexpr u32 XDP_SETUP_PROG_HW = 1;
constexpr u32 XDP_QUERY_PROG = 2;
constexpr u32 XDP_QUERY_PROG_HW = 3;

// Attachment flags.
constexpr u32 XDP_FLAGS_UPDATE_IF_NOEXIST = 0x1;
constexpr u32 XDP_FLAGS_SKB_MODE = 0x2;
constexpr u32 XDP_FLAGS_DRV_MODE = 0x4;
constexpr u32 XDP_FLAGS_HW_MODE = 0x8;
constexpr u32 XDP_FLAGS_MODES = 0xe;

// What link netlink passes to a driver's `bpf` operation and to the generic installer.
struct netdev_xdp_request {
    u32 command;
    union {
        struct {  // set commands
            bpf_prog* prog;
            u32 flags;
            nl_ext_ack* extack;
        };
        struct {  // queries: the answer
            u32 prog_id;
            u32 prog_flags;
        };
    };
};

struct xdp_attachment_info {
    bpf_prog* prog;
    u32 flags;
};

void xdp_attachment_query(const xdp_attachment_info* info, netdev_xdp_request* req);
void xdp_attachment_setup(xdp_attachment_info* info, netdev_xdp_request* req);
[[nodiscard]] bool xdp_attachment_flags_ok(const xdp_attachment_info* info, netdev_xdp_request* req);

// ---- redirect ----

// XDP verdicts.
constexpr u32 XDP_ABORTED = 0;
constexpr u32 XDP_DROP = 1;
constexpr u32 XDP_PASS = 2;
constexpr u32 XDP_TX = 3;
constexpr u32 XDP_REDIRECT = 4;
// Traffic-control verdicts the redirect helpers answer.
constexpr u32 TC_VERDICT_SHOT = 2;
constexpr u32 TC_VERDICT_REDIRECT = 7;
// Bit 0 of the buffer redirect: to the device's receive path instead of its transmit path.
constexpr u32 BPF_REDIRECT_INGRESS = 1;

// The redirect a program asked for, per CPU, carried out when it returns. A map being freed
// may clear `flush_map` concurrently: every field is read and written single-copy.
struct bpf_redirect_info {
    u32 redirect_flags;
    u32 target_index;
    void* target_entry;
    bpf_map* pending_map;
    bpf_map* flush_map;
};
bpf_redirect_info* this_cpu_redirect_info();
// Clears this CPU's flush_map when it names `map` (a compare-and-swap).
void bpf_redirect_map_forget(bpf_map* map);

u64 bpf_xdp_redirect(u64 ifindex, u64 flags, u64, u64, u64);
u64 bpf_skb_redirect(u64 ifindex, u64 flags, u64, u64, u64);
u64 bpf_xdp_redirect_map(u64 map, u64 key, u64 flags, u64, u64);

// Native XDP: carries out a pending redirect for a driver; 0 or a negative error number
// (the driver then drops the frame).
[[nodiscard]] int xdp_do_redirect(net_device* dev, xdp_buff* xdp, bpf_prog* prog);
// Flushes the map whose frames this poll queued.
void xdp_do_flush_map();
// Generic XDP: 0 when the buffer was handed on; on an error the caller drops it.
[[nodiscard]] int xdp_do_generic_redirect(net_device* dev, skbuff* skb, xdp_buff* xdp, bpf_prog* prog);
// Sends a buffer to `dev`, to its receive path with BPF_REDIRECT_INGRESS; consumes it.
int skb_redirect_send(skbuff* skb, net_device* dev, u32 flags);
// After a classifier answered redirect: sends the buffer where the program said, or frees
// it and answers -EINVAL when that device is gone.
int skb_run_pending_redirect(skbuff* skb);
// Once per boot: the warning for a verdict the caller cannot carry out.
void bpf_warn_invalid_xdp_action(u32 act);

// ---- generic XDP (net/core/dev_xdp.cpp) ----

// Runs the device's generic program on a received buffer: XDP_PASS, or XDP_DROP when the
// buffer was consumed (dropped, sent back or redirected).
[[nodiscard]] u32 do_xdp_generic(bpf_prog* prog, skbuff* skb);
// Sends `skb` on its device past the queueing layer; the buffer is consumed whatever happens.
void generic_xdp_tx(skbuff* skb, bpf_prog* prog);
// The attached program's id through the control operation `bpf_op`, 0 when there is none.
using xdp_bpf_op_t = int (*)(net_device* dev, void* req);
[[nodiscard]] u32 dev_xdp_query_prog_id(net_device* dev, xdp_bpf_op_t bpf_op, u32 command);
// Attaches the XDP program of descriptor `fd` (detaches for fd < 0). RTNL held.
[[nodiscard]] int dev_xdp_attach_fd(net_device* dev, nl_ext_ack* extack, int fd, u32 flags);
// Removes every program of a device being unregistered. RTNL held.
void dev_xdp_uninstall(net_device* dev);
// The generic installer (the control operation of devices without native XDP).
int generic_xdp_install(net_device* dev, void* req);
// Whether any device has a generic program (the receive core's switch).
[[nodiscard]] bool generic_xdp_needed();

}  // namespace varnu
