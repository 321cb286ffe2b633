// Generic XDP and XDP program attachment. A driver with native XDP runs an attached program
// itself through its `bpf` operation; for every other device the receive core runs the
// device's generic program on socket buffers (do_xdp_generic), before VLAN untagging and the
// ingress hooks. Link netlink attaches and detaches programs through dev_xdp_attach_fd with
// RTNL held; the generic program is published with RCU and read by the receive core under it.
#include <net/xdp.h>
#include <net/netlink.h>
#include <uapi/varnu/bpf.h>
#include <varnu/atomic.h>
#include <varnu/bpf.h>
#include <varnu/bpf_offload.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/if_ether.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

namespace {

constexpr unsigned XDP_PACKET_HEADROOM = 256;
constexpr unsigned HEAD_ALIGN = 64;
constexpr unsigned TAIL_EXTRA = 128;

// Devices with a generic program (the receive core's switch).
atomic_t generic_xdp_users = ATOMIC_INIT(0);

bpf_prog* generic_prog(const net_device* dev) { return static_cast<bpf_prog*>(READ_ONCE(dev->generic_xdp_prog)); }

// Makes the buffer private, linear and roomy enough for a program to push headers: false when
// that failed (the caller drops it).
bool make_xdp_room(skbuff* skb)
{
    if (!skb_cloned(skb) && !skb_is_nonlinear(skb) && skb_headroom(skb) >= XDP_PACKET_HEADROOM)
        return true;
    const unsigned headroom = skb_headroom(skb);
    const unsigned hroom = headroom < XDP_PACKET_HEADROOM ? XDP_PACKET_HEADROOM - headroom : 0;
    const unsigned tailroom = skb_tailroom(skb);
    const unsigned troom = skb->paged_len > tailroom ? skb->paged_len - tailroom + TAIL_EXTRA : 0;
    if (pskb_expand_head(skb, hroom ? (hroom + HEAD_ALIGN - 1) & ~(HEAD_ALIGN - 1) : 0, troom, GFP_ATOMIC))
        return false;
    return skb_linearize(skb) == 0;
}

u32 run_generic_program(skbuff* skb, xdp_buff* xdp, bpf_prog* prog)
{
    if (!make_xdp_room(skb)) {
        kfree_skb(skb);
        return XDP_DROP;
    }
    // The program sees the frame from its link header to the end of the linear data.
    const unsigned mac_len = unsigned(skb->data - skb_mac_header(skb));
    u8* const start = skb->data - mac_len;
    xdp->data = start;
    xdp->data_meta = start;
    xdp->data_end = skb->data + skb_headlen(skb);
    xdp->data_hard_start = skb->head;
    xdp->handle = 0;
    u8* const orig_data = start;
    u8* const orig_end = static_cast<u8*>(xdp->data_end);
    const auto* eth = reinterpret_cast<const ethhdr*>(start);
    const bool orig_bcast = is_multicast_ether_addr(eth->h_dest);
    const u16 orig_proto = eth->h_proto;

    net_device* dev = skb->dev;
    xdp_rxq_info fallback{dev, 0, REG_STATE_REGISTERED, {MEM_PAGE_FRAG, 0}};
    unsigned index = skb->queue_index;
    if (index >= dev->real_num_rx_queues) {
        if (dev->real_num_rx_queues > 1)
            WARN_ONCE(true, "%s received packet on queue %u, but number of RX queues is %u", dev->name, index,
                      dev->real_num_rx_queues);
        index = 0;
    }
    xdp_rxq_info* rxq = dev->rx_queues && index < dev->num_rx_queues ? dev->rx_queues[index].xdp_rxq : nullptr;
    fallback.queue_index = index;
    xdp->rxq = rxq ? rxq : &fallback;

    u32 act = bpf_prog_run(prog, xdp);
    xdp->rxq = nullptr;  // the fallback record dies with this frame

    // Follow the program's moves of the data start and end: the link header keeps its length
    // in front of the data, as the receive path expects.
    const long off = static_cast<u8*>(xdp->data) - orig_data;
    if (off) {
        skb->data += off;
        skb->len = u32(long(skb->len) - off);
        skb->hdr.mac_off = u16(long(skb->hdr.mac_off) + off);
        skb_reset_network_header(skb);
    }
    const long cut = orig_end - static_cast<u8*>(xdp->data_end);
    if (cut) {
        skb->tail = static_cast<u8*>(xdp->data_end);
        skb->len = u32(long(skb->len) - cut);
    }
    eth = reinterpret_cast<const ethhdr*>(xdp->data);
    if (eth->h_proto != orig_proto || is_multicast_ether_addr(eth->h_dest) != orig_bcast) {
        (void)skb_push(skb, ETH_HEADER_LEN);
        skb->hdr.proto = eth_type_trans(skb, skb->dev);
    }

    switch (act) {
    case XDP_REDIRECT:
    case XDP_TX:
        (void)skb_push(skb, mac_len);
        break;
    case XDP_PASS:
        // No metadata area in socket buffers here: what a program wrote there is dropped.
        break;
    default:
        bpf_warn_invalid_xdp_action(act);
        [[fallthrough]];
    case XDP_ABORTED:
    case XDP_DROP:
        kfree_skb(skb);
        break;
    }
    return act;
}

int dev_xdp_install(net_device* dev, xdp_bpf_op_t bpf_op, nl_ext_ack* extack, u32 flags, bpf_prog* prog)
{
    netdev_xdp_request req{};
    req.command = flags & XDP_FLAGS_HW_MODE ? XDP_SETUP_PROG_HW : XDP_SETUP_PROG;
    req.prog = prog;
    req.flags = flags;
    req.extack = extack;
    return bpf_op(dev, &req);
}

}  // namespace

bool generic_xdp_needed() { return atomic_read(&generic_xdp_users) > 0; }

u32 do_xdp_generic(bpf_prog* prog, skbuff* skb)
{
    if (!prog)
        return XDP_PASS;
    if (skb->hdr.tc_flags & SKB_TC_REDIRECTED)
        return XDP_PASS;
    xdp_buff xdp{};
    const u32 act = run_generic_program(skb, &xdp, prog);
    if (act == XDP_PASS)
        return XDP_PASS;
    if (act == XDP_REDIRECT) {
        if (xdp_do_generic_redirect(skb->dev, skb, &xdp, prog))
            kfree_skb(skb);
    } else if (act == XDP_TX) {
        generic_xdp_tx(skb, prog);
    }
    return XDP_DROP;
}

void generic_xdp_tx(skbuff* skb, bpf_prog*)
{
    // Straight to the driver, past taps and the queueing discipline; dropped when the chosen
    // queue is stopped.
    net_device* dev = skb->dev;
    const u16 queue = netdev_pick_tx(dev, skb, nullptr);
    softnet.xmit_batch_more = 0;
    (void)dev_direct_xmit(skb, queue);
}

int generic_xdp_install(net_device* dev, void* arg)
{
    auto* req = static_cast<netdev_xdp_request*>(arg);
    switch (req->command) {
    case XDP_SETUP_PROG: {
        bpf_prog* old = generic_prog(dev);
        bpf_prog* fresh = req->prog;
        rcu_assign_pointer(dev->generic_xdp_prog, static_cast<void*>(fresh));
        if (old)
            bpf_prog_put(old);
        if (old && !fresh) {
            atomic_dec(&generic_xdp_users);
        } else if (fresh && !old) {
            atomic_inc(&generic_xdp_users);
            // Aggregated frames would hide the packets from the program.
            dev_disable_lro(dev);
            dev->requested_features &= ~DEV_FEAT_GRO_HW;
            netdev_update_features(dev);
            if (dev->features & DEV_FEAT_GRO_HW)
                printk(KERN_WARNING "netdevice: %s%s: failed to disable GRO_HW!\n", netdev_name(dev), netdev_reg_state_text(dev));
        }
        return 0;
    }
    case XDP_QUERY_PROG: {
        bpf_prog* p = generic_prog(dev);
        req->prog_id = p ? p->aux->id : 0;
        return 0;
    }
    default:
        return -EINVAL;
    }
}

u32 dev_xdp_query_prog_id(net_device* dev, xdp_bpf_op_t bpf_op, u32 command)
{
    if (!bpf_op)
        return 0;
    netdev_xdp_request req{};
    req.command = command;
    WARN_ON(bpf_op(dev, &req) < 0 && command == XDP_QUERY_PROG);
    return req.prog_id;
}

int dev_xdp_attach_fd(net_device* dev, nl_ext_ack* extack, int fd, u32 flags)
{
    ASSERT_RTNL();
    const u32 query = flags & XDP_FLAGS_HW_MODE ? XDP_QUERY_PROG_HW : XDP_QUERY_PROG;
    xdp_bpf_op_t driver_op = dev->ops ? dev->ops->bpf : nullptr;
    if (!driver_op && (flags & (XDP_FLAGS_DRV_MODE | XDP_FLAGS_HW_MODE))) {
        nl_set_err_msg(extack, "underlying driver does not support XDP in native mode");
        return -EOPNOTSUPP;
    }
    xdp_bpf_op_t bpf_op = driver_op, bpf_chk = generic_xdp_install;
    if (!driver_op || (flags & XDP_FLAGS_SKB_MODE)) {
        bpf_op = generic_xdp_install;
        bpf_chk = driver_op;
    }

    bpf_prog* prog = nullptr;
    if (fd >= 0) {
        if (!(flags & XDP_FLAGS_HW_MODE) && dev_xdp_query_prog_id(dev, bpf_chk, XDP_QUERY_PROG)) {
            nl_set_err_msg(extack, "native and generic XDP can't be active at the same time");
            return -EEXIST;
        }
        const u32 attached = dev_xdp_query_prog_id(dev, bpf_op, query);
        if ((flags & XDP_FLAGS_UPDATE_IF_NOEXIST) && attached) {
            nl_set_err_msg(extack, "XDP program already attached");
            return -EBUSY;
        }
        prog = bpf_prog_get_type_dev(fd, BPF_PROGTYPE_XDP, bpf_op == driver_op);
        if (IS_ERR(prog))
            return int(PTR_ERR(prog));
        if (!(flags & XDP_FLAGS_HW_MODE) && bpf_prog_is_dev_bound(prog->aux)) {
            nl_set_err_msg(extack, "using device-bound program without HW_MODE flag is not supported");
            bpf_prog_put(prog);
            return -EINVAL;
        }
        if (prog->aux->id && prog->aux->id == attached) {
            bpf_prog_put(prog);
            return 0;
        }
    } else if (!dev_xdp_query_prog_id(dev, bpf_op, query)) {
        return 0;
    }
    const int err = dev_xdp_install(dev, bpf_op, extack, flags, prog);
    if (err < 0 && prog)
        bpf_prog_put(prog);
    return err;
}

void dev_xdp_uninstall(net_device* dev)
{
    WARN_ON(dev_xdp_install(dev, generic_xdp_install, nullptr, 0, nullptr));
    xdp_bpf_op_t ndo_bpf = dev->ops ? dev->ops->bpf : nullptr;
    if (!ndo_bpf)
        return;
    netdev_xdp_request req{};
    req.command = XDP_QUERY_PROG;
    WARN_ON(ndo_bpf(dev, &req));
    if (req.prog_id)
        WARN_ON(dev_xdp_install(dev, ndo_bpf, nullptr, req.prog_flags, nullptr));
    req = netdev_xdp_request{};
    req.command = XDP_QUERY_PROG_HW;
    if (!ndo_bpf(dev, &req) && req.prog_id)
        WARN_ON(dev_xdp_install(dev, ndo_bpf, nullptr, req.prog_flags, nullptr));
}

}  // namespace varnu
