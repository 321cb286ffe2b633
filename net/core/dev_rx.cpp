// The receive path: the per-CPU backlog that netif_rx fills from any context, the receive
// core that hands a frame to the taps, a device's receive handler and the protocol handlers,
// the list receive that GRO's batches use, and forwarding between paired devices.
//
// Delivery chains through "the last handler": each matching handler first becomes the last
// one, and the previous last one gets a reference of the buffer; the final last handler gets
// the buffer itself, so a frame that one handler takes is never copied. Handler lists,
// receive handlers and their data are read under RCU; the backlog queues are changed with
// interrupts off.
#include <net/errqueue.h>
#include <net/xdp.h>
#include <varnu/atomic.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/etherdevice.h>
#include <varnu/if_vlan.h>
#include <varnu/inet_utils.h>
#include <varnu/interrupt.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/napi.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/skbuff.h>
#include <varnu/timekeeping.h>

namespace varnu {

softnet_data softnet;
int netdev_max_backlog = 1000;
int netdev_tstamp_prequeue = 1;
int dev_weight_rx_bias = 1;
int dev_weight = 64;

namespace {

// The static switches: plain counters, tested on each path.
atomic_t netstamp_needed = ATOMIC_INIT(0);
atomic_t ingress_needed = ATOMIC_INIT(0);


void net_timestamp_set(skbuff* skb)
{
    skb->stamp = 0;
    if (atomic_read(&netstamp_needed))
        skb->stamp = u64(ktime_get_real());
}

void net_timestamp_check(bool prequeue, skbuff* skb)
{
    if (atomic_read(&netstamp_needed) && bool(netdev_tstamp_prequeue) == prequeue && !skb->stamp)
        skb->stamp = u64(ktime_get_real());
}

// Gives the buffer to a handler that is not the last one: the caller keeps its reference.
// No receiver gets the sender's user pages; when they cannot be copied the handler is skipped.
int deliver_skb(skbuff* skb, packet_handler* pt, net_device* orig_dev)
{
    if (unlikely(skb_rx_unpin_user_frags(skb, GFP_ATOMIC)))
        return -ENOMEM;
    atomic_inc(&skb->refs);
    return pt->func(skb, skb->dev, pt, orig_dev);
}

// Chains the handlers of `head` that take `type` (every one for a tap list) and fit `dev`.
template <bool Taps>
void deliver_list(list_head* head, skbuff* skb, u16 type, net_device* orig_dev, packet_handler** last, int* ret)
{
    for (packet_handler* pt : list_entries_rcu(head, &packet_handler::list)) {
        if (!Taps && pt->type != type)
            continue;
        if (*last)
            *ret = deliver_skb(skb, *last, orig_dev);
        *last = pt;
    }
}

bool skb_pfmemalloc_protocol(const skbuff* skb)
{
    switch (be16_to_cpu(skb->hdr.proto)) {
    case ETH_TYPE_ARP:
    case ETH_TYPE_IPV4:
    case ETH_TYPE_IPV6:
    case ETH_TYPE_8021Q:
    case ETH_TYPE_8021AD:
        return true;
    default:
        return false;
    }
}

bool proto_is_vlan(u16 proto_be) { return proto_be == cpu_to_be16(ETH_TYPE_8021Q) || proto_be == cpu_to_be16(ETH_TYPE_8021AD); }

// What every frame gets first: its arrival time when stamps are wanted, its network header
// at the data, a transport header, and the length of its link header.
void receive_prepare(skbuff* skb)
{
    net_timestamp_check(false, skb);
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
}

// Whether the frame needs nothing of the core but its protocol's handlers: no generic XDP
// program, no tag, no classification to skip, no taps, no ingress hooks, no receive handler,
// and not from the reserves. The first test leaves out the program, whose global count is a
// call; the second tests the device's program pointer before that count.
bool receive_is_plain_so_far(const skbuff* skb, bool pfmemalloc)
{
    const net_device* dev = skb->dev;
    return !pfmemalloc && !skb->hdr.vlan_tagged && !proto_is_vlan(skb->hdr.proto) &&
           !(skb->hdr.tc_flags & SKB_TC_SKIP_CLASSIFY) && !rcu_dereference(dev->rx_handler) &&
           list_empty(&ptype_all) && list_empty(&dev->all_taps) &&
           !(atomic_read(&ingress_needed) > 0 && rcu_dereference(dev->nf_ingress_hooks));
}

bool receive_is_plain(const skbuff* skb, bool pfmemalloc)
{
    return receive_is_plain_so_far(skb, pfmemalloc) &&
           !(rcu_dereference(skb->dev->generic_xdp_prog) && generic_xdp_needed());
}

// The one handler of `type` on the protocol list and the device's own list, or null when
// none or more than one takes it. It only reads the lists.
packet_handler* receive_sole_handler(net_device* dev, u16 type)
{
    packet_handler* sole = nullptr;
    for (packet_handler* pt : list_entries_rcu(ptype_head_of(type), &packet_handler::list)) {
        if (pt->type != type)
            continue;
        if (sole)
            return nullptr;
        sole = pt;
    }
    for (packet_handler* pt : list_entries_rcu(&dev->type_handlers, &packet_handler::list)) {
        if (pt->type != type)
            continue;
        if (sole)
            return nullptr;
        sole = pt;
    }
    return sole;
}

// The core of a plain frame: what the full core below does for it, with a small frame.
__noinline int receive_plain(skbuff** pskb, packet_handler** ppt)
{
    skbuff* skb = *pskb;
    net_device* dev = skb->dev;
    packet_handler* last = nullptr;
    int ret = NET_RX_DROP;
    receive_prepare(skb);
    skb->hdr.iif = dev->ifindex;
    softnet.processed++;
    skb->hdr.tc_flags &= ~SKB_TC_REDIRECTED;
    u16 type = skb->hdr.proto;
    deliver_list<false>(ptype_head_of(type), skb, type, dev, &last, &ret);
    deliver_list<false>(&dev->type_handlers, skb, type, dev, &last, &ret);
    if (last && likely(!skb_rx_unpin_user_frags(skb, GFP_ATOMIC))) {
        *ppt = last;
        *pskb = skb;
        return ret;
    }
    atomic_inc(&dev->rx_dropped);
    kfree_skb(skb);
    *pskb = skb;
    *ppt = nullptr;
    return NET_RX_DROP;
}

// The full core of one buffer: 0 or 1, with *ppt the handler to call (null when the buffer
// was delivered, consumed or dropped here).
__noinline int receive_full(skbuff** pskb, bool pfmemalloc, packet_handler** ppt)
{
    skbuff* skb = *pskb;
    net_device* orig_dev = skb->dev;
    packet_handler* last = nullptr;
    int ret = NET_RX_DROP;
    bool exact = false;
    u16 type;

    receive_prepare(skb);

another_round:
    skb->hdr.iif = skb->dev->ifindex;
    softnet.processed++;

    if (generic_xdp_needed()) {
        if (auto* prog = static_cast<bpf_prog*>(rcu_dereference(skb->dev->generic_xdp_prog))) {
            // Every verdict but pass has disposed of the buffer.
            if (do_xdp_generic(prog, skb) != XDP_PASS) {
                skb = nullptr;
                ret = NET_RX_DROP;
                goto out;
            }
            skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
        }
    }

    if (proto_is_vlan(skb->hdr.proto)) {
        skb = skb_vlan_untag(skb);
        if (!skb)
            goto out;
    }
    if (skb->hdr.tc_flags & SKB_TC_SKIP_CLASSIFY) {
        skb->hdr.tc_flags &= ~SKB_TC_SKIP_CLASSIFY;
        goto skip_classify;
    }
    if (!pfmemalloc) {
        deliver_list<true>(&ptype_all, skb, 0, orig_dev, &last, &ret);
        deliver_list<true>(&skb->dev->all_taps, skb, 0, orig_dev, &last, &ret);
    }
    // Ingress hooks: the netfilter ones of the device (traffic-control classification at
    // ingress comes with the classifiers).
    if (atomic_read(&ingress_needed) > 0) {
        if (nf_hook_entries* hooks = rcu_dereference(skb->dev->nf_ingress_hooks)) {
            if (last) {
                ret = deliver_skb(skb, last, orig_dev);
                last = nullptr;
            }
            nf_hook_state state;
            nf_hook_state_init(&state, NF_NETDEV_INGRESS, NFPROTO_NETDEV, skb->dev, nullptr, nullptr,
                               netdev_namespace(skb->dev), nullptr);
            if (nf_hook_slow(skb, &state, hooks, 0) != 1)
                goto out;
        }
    }
skip_classify:
    skb->hdr.tc_flags &= ~SKB_TC_REDIRECTED;
    if (pfmemalloc && !skb_pfmemalloc_protocol(skb))
        goto drop;

    if (skb->hdr.vlan_tagged) {
        if (last) {
            ret = deliver_skb(skb, last, orig_dev);
            last = nullptr;
        }
        if (vlan_steer_rx(&skb))
            goto another_round;
        if (!skb)
            goto out;
    }

    if (rx_handler_func rx_handler = rcu_dereference(skb->dev->rx_handler)) {
        if (last) {
            ret = deliver_skb(skb, last, orig_dev);
            last = nullptr;
        }
        switch (rx_handler(&skb)) {
        case RX_HANDLER_CONSUMED:
            ret = NET_RX_SUCCESS;
            goto out;
        case RX_HANDLER_ANOTHER:
            goto another_round;
        case RX_HANDLER_EXACT:
            exact = true;
            break;
        case RX_HANDLER_PASS:
            break;
        default:
            BUG();
        }
    }

    while (skb->hdr.vlan_tagged) {
        if (skb->hdr.vlan_tag & 0xfff) {
            // A tag for a VLAN this host has no device of.
            skb->hdr.pkttype = PKT_OTHERHOST;
            break;
        }
        skb->hdr.vlan_tagged = 0;
        skb->hdr.vlan_tag = 0;
        if (!proto_is_vlan(skb->hdr.proto))
            break;
        // Priority-tagged outer header over a second tag: untag the inner one.
        skb = skb_vlan_untag(skb);
        if (!skb)
            goto out;
        if (vlan_steer_rx(&skb))
            goto another_round;
        if (!skb)
            goto out;
    }

    type = skb->hdr.proto;
    if (!exact)
        deliver_list<false>(ptype_head_of(type), skb, type, orig_dev, &last, &ret);
    deliver_list<false>(&orig_dev->type_handlers, skb, type, orig_dev, &last, &ret);
    if (skb->dev != orig_dev)
        deliver_list<false>(&skb->dev->type_handlers, skb, type, orig_dev, &last, &ret);

    if (last) {
        // The only check the fast path pays: a looped-back send's user pages become copies.
        if (unlikely(skb_rx_unpin_user_frags(skb, GFP_ATOMIC)))
            goto drop;
        *ppt = last;
        *pskb = skb;
        return ret;
    }
drop:
    atomic_inc(exact ? &skb->dev->rx_nohandler : &skb->dev->rx_dropped);
    kfree_skb(skb);
    ret = NET_RX_DROP;
out:
    *pskb = skb;
    *ppt = nullptr;
    return ret;
}

// Most plain frames have one handler and no stamp to take: what receive_plain does for them,
// without a call, the handler found before anything is changed; or null, with nothing
// changed, for the long way. It calls nothing, so that it needs no stack frame (the 32-bit
// ABI's frame is set up on entry, whatever path a call lies on): a device with a generic XDP
// program goes the long way, where receive_is_plain asks whether the program is needed.
__noinline packet_handler* receive_sole(skbuff* skb, bool pfmemalloc)
{
    if (!receive_is_plain_so_far(skb, pfmemalloc) || rcu_dereference(skb->dev->generic_xdp_prog))
        return nullptr;
    packet_handler* sole = atomic_read(&netstamp_needed) ? nullptr : receive_sole_handler(skb->dev, skb->hdr.proto);
    if (!sole || unlikely(skb_shinfo(skb)->zc_arg))
        return nullptr;
    skb_reset_network_header(skb);
    if (!skb_transport_header_was_set(skb))
        skb_reset_transport_header(skb);
    skb->link_hdr_len = u16(skb->hdr.net_off - skb->hdr.mac_off);
    skb->hdr.iif = skb->dev->ifindex;
    softnet.processed++;
    skb->hdr.tc_flags &= ~SKB_TC_REDIRECTED;
    return sole;
}

__noinline int receive_long_way(skbuff** pskb, bool pfmemalloc, packet_handler** ppt)
{
    if (!receive_is_plain(*pskb, pfmemalloc))
        return receive_full(pskb, pfmemalloc, ppt);
    return receive_plain(pskb, ppt);
}

// The core of one buffer: 0 or 1, with *ppt the handler to call (null when the buffer was
// delivered, consumed or dropped here).
__always_inline int receive_core(skbuff** pskb, bool pfmemalloc, packet_handler** ppt)
{
    if (packet_handler* sole = receive_sole(*pskb, pfmemalloc)) {
        *ppt = sole;
        return NET_RX_DROP;  // as from the delivery chain: the handler's own answer follows
    }
    return receive_long_way(pskb, pfmemalloc, ppt);
}

int receive_one(skbuff* skb, bool pfmemalloc)
{
    net_device* orig_dev = skb->dev;
    packet_handler* pt = nullptr;
    int ret = receive_core(&skb, pfmemalloc, &pt);
    if (pt)
        ret = pt->func(skb, skb->dev, pt, orig_dev);
    return ret;
}

// Runs the core with the task's reserve flag set when the buffer came from the reserves.
template <typename F>
int with_reserves(bool pfmemalloc, F fn)
{
    if (!pfmemalloc)
        return fn();
    unsigned saved = current->flags & PF_MEMALLOC;
    current->flags |= PF_MEMALLOC;
    int ret = fn();
    current->flags = (current->flags & ~PF_MEMALLOC) | saved;
    return ret;
}

bool needs_reserves(const skbuff* skb) { return atomic_read(&memalloc_socks) && skb->from_reserves; }

// What netif_receive_skb does, in line in the backlog's drain: with_reserves spelt out, so that
// the core is in line once (netif_receive_skb keeps the two copies its callers' figures were
// measured with).
__always_inline int receive_skb_inline(skbuff* skb)
{
    net_timestamp_check(true, skb);
    bool pf = needs_reserves(skb);
    unsigned saved = 0;
    if (unlikely(pf)) {
        saved = current->flags & PF_MEMALLOC;
        current->flags |= PF_MEMALLOC;
    }
    rcu_read_lock();
    int ret = receive_one(skb, pf);
    rcu_read_unlock();
    if (unlikely(pf))
        current->flags = (current->flags & ~PF_MEMALLOC) | saved;
    return ret;
}

int drain_backlog_queue(napi_context* n, int quota)
{
    int work = 0;
    n->weight = READ_ONCE(rx_backlog_weight);
    for (;;) {
        skbuff* skb;
        // Only this poll takes from the drain queue (its other user, the unregistration
        // flush, runs with bottom halves off): an empty one needs no dequeue call, and a
        // queue that is not empty gives a buffer.
        if (!skb_list_empty(&softnet.backlog_drain_queue)) {
            skb = skb_dequeue(&softnet.backlog_drain_queue);
        } else {
            irq_save_guard irq;
            skb_list* in = &softnet.backlog_input_queue;
            if (skb_list_empty(in)) {
                // Only the scheduled bit can be set on the backlog: a plain store clears it.
                WRITE_ONCE(n->state, 0ul);
                return work;
            }
            if (in->qlen != 1) {
                skb_queue_splice_tail_init(in, &softnet.backlog_drain_queue);
                continue;
            }
            // One frame waiting (what the loopback device mostly leaves), with the drain queue
            // empty: taken as the splice and the dequeue would give it, in one step.
            skb = in->next;
            in->next = in->prev = reinterpret_cast<skbuff*>(in);
            in->qlen = 0;
            skb->next = skb->prev = nullptr;
        }
        rcu_read_lock();
        receive_skb_inline(skb);
        rcu_read_unlock();
        if (++work >= quota)
            return work;
    }
}

void tx_softirq(softirq_action*) { net_tx_action(); }

}  // namespace

void net_enable_timestamp() { atomic_inc(&netstamp_needed); }
void net_disable_timestamp() { atomic_dec(&netstamp_needed); }
void net_inc_ingress_queue() { atomic_inc(&ingress_needed); }
void net_dec_ingress_queue() { atomic_dec(&ingress_needed); }

int netif_rx(skbuff* skb)
{
    if (atomic_read(&netstamp_needed) && netdev_tstamp_prequeue && !skb->stamp)
        net_timestamp_set(skb);
    {
        irq_save_guard irq;
        if (netdev_started(skb->dev) && softnet.backlog_input_queue.qlen <= u32(netdev_max_backlog)) {
            if (!softnet.backlog_input_queue.qlen && !test_and_set_bit(NAPI_STATE_SCHED, &softnet.backlog.state))
                __napi_schedule_irqoff(&softnet.backlog);
            // skb_queue_tail's insert, with interrupts already off.
            skb_list* q = &softnet.backlog_input_queue;
            skb->next = reinterpret_cast<skbuff*>(q);
            skb->prev = q->prev;
            q->prev->next = skb;
            q->prev = skb;
            q->qlen++;
            return NET_RX_SUCCESS;
        }
        softnet.dropped++;
    }
    atomic_inc(&skb->dev->rx_dropped);
    kfree_skb(skb);
    return NET_RX_DROP;
}

int netif_rx_ni(skbuff* skb)
{
    preempt_disable();
    int ret = netif_rx(skb);
    if (local_softirq_pending())
        softirq_run_pending();
    preempt_enable();
    return ret;
}

int netif_receive_skb_core(skbuff* skb)
{
    rcu_read_lock();
    int ret = receive_one(skb, false);
    rcu_read_unlock();
    return ret;
}

int netif_receive_skb(skbuff* skb)
{
    net_timestamp_check(true, skb);
    bool pf = needs_reserves(skb);
    rcu_read_lock();
    int ret = with_reserves(pf, [&] { return receive_one(skb, pf); });
    rcu_read_unlock();
    return ret;
}

namespace {

// The list core: groups consecutive buffers that chose the same handler on the same arrival
// device and hands each group to the handler's list receive.
void deliver_group(list_head* group, packet_handler* pt, net_device* orig_dev)
{
    if (!pt || list_empty(group))
        return;
    if (pt->list_func) {
        pt->list_func(group, pt, orig_dev);
        return;
    }
    while (!list_empty(group)) {
        list_head* l = group->next;
        list_unlink(l);
        skbuff* skb = skb_of_list_link(l);
        skb->next = skb->prev = nullptr;
        pt->func(skb, skb->dev, pt, orig_dev);
    }
}

void receive_list_core(list_head* skbs, bool pfmemalloc)
{
    list_head group;
    list_init(&group);
    packet_handler* group_pt = nullptr;
    net_device* group_dev = nullptr;
    while (!list_empty(skbs)) {
        list_head* l = skbs->next;
        list_unlink(l);
        skbuff* skb = skb_of_list_link(l);
        skb->next = skb->prev = nullptr;
        net_device* orig_dev = skb->dev;
        packet_handler* pt = nullptr;
        receive_core(&skb, pfmemalloc, &pt);
        if (!pt)
            continue;
        if (pt != group_pt || orig_dev != group_dev) {
            deliver_group(&group, group_pt, group_dev);
            group_pt = pt;
            group_dev = orig_dev;
        }
        list_push_back(skb_list_link(skb), &group);
    }
    deliver_group(&group, group_pt, group_dev);
}

}  // namespace

void netif_receive_skb_list(list_head* skbs)
{
    if (list_empty(skbs))
        return;
    for (list_head* l = skbs->next; l != skbs; l = l->next)
        net_timestamp_check(true, skb_of_list_link(l));
    rcu_read_lock();
    // Runs of buffers that agree on needing the reserves.
    while (!list_empty(skbs)) {
        bool pf = needs_reserves(skb_of_list_link(skbs->next));
        list_head run;
        list_init(&run);
        while (!list_empty(skbs) && needs_reserves(skb_of_list_link(skbs->next)) == pf)
            list_move_back(skbs->next, &run);
        with_reserves(pf, [&] {
            receive_list_core(&run, pf);
            return 0;
        });
    }
    rcu_read_unlock();
}

bool is_skb_forwardable(const net_device* dev, const skbuff* skb)
{
    if (!(dev->flags & IFACE_UP))
        return false;
    if (skb->len <= dev->mtu + dev->hard_header_len + 4u)
        return true;
    return skb_is_gso(skb);
}

int __dev_forward_skb(net_device* dev, skbuff* skb)
{
    if (skb_rx_unpin_user_frags(skb, GFP_ATOMIC) || !is_skb_forwardable(dev, skb)) {
        atomic_inc(&dev->rx_dropped);
        kfree_skb(skb);
        return NET_RX_DROP;
    }
    skb_scrub_packet(skb, netdev_namespace(dev) != netdev_namespace(skb->dev));
    skb->hdr.priority = 0;
    u8* link = skb->data;
    skb->hdr.proto = eth_type_trans(skb, dev);
    // The pulled link header leaves the checksum state.
    if (skb->hdr.ip_summed == CSUM_COMPLETE)
        skb->hdr.csum = csum_add(skb->hdr.csum, ~csum_partial(link, ETH_HEADER_LEN, 0));
    else if (skb->hdr.ip_summed == CSUM_PARTIAL && skb->hdr.csum_from < skb_headroom(skb))
        skb->hdr.ip_summed = CSUM_NONE;
    return NET_RX_SUCCESS;
}

int dev_forward_skb(net_device* dev, skbuff* skb)
{
    int ret = __dev_forward_skb(dev, skb);
    return ret ? ret : netif_rx(skb);
}

int netdev_rx_handler_register(net_device* dev, rx_handler_func handler, void* data)
{
    ASSERT_RTNL();
    if (dev->rx_handler)
        return -EBUSY;
    if (dev->private_flags & DEV_PRIV_NO_RX_HANDLER)
        return -EINVAL;
    // Data first: a handler that runs always finds its data.
    rcu_assign_pointer(dev->rx_handler_data, data);
    rcu_assign_pointer(dev->rx_handler, handler);
    return 0;
}

void netdev_rx_handler_unregister(net_device* dev)
{
    ASSERT_RTNL();
    rcu_assign_pointer(dev->rx_handler, static_cast<rx_handler_func>(nullptr));
    synchronize_net();
    rcu_assign_pointer(dev->rx_handler_data, static_cast<void*>(nullptr));
}

bool netdev_is_rx_handler_busy(net_device* dev)
{
    ASSERT_RTNL();
    return dev && rcu_dereference(dev->rx_handler);
}

void netdev_rx_csum_fault(net_device* dev, skbuff* skb)
{
    if (!net_ratelimit())
        return;
    pr_err("%s: hw csum failure\n", dev ? dev->name : "<unknown>");
    dump_stack();
}

namespace {
// Frees the buffers of `q` whose device is being unregistered.
void drop_unregistering(skb_list* q, void (*free)(skbuff*))
{
    for (skbuff *skb = q->next, *next; skb != reinterpret_cast<skbuff*>(q); skb = next) {
        next = skb->next;
        if (skb->dev->reg_state == DEV_REG_UNREGISTERING) {
            skb_unlink(skb, q);
            free(skb);
        }
    }
}
}  // namespace

void flush_backlog_of_unregistering()
{
    local_bh_disable();
    {
        // The input queue is filled from interrupts: frees go through the transmit softirq.
        irq_save_guard irq;
        drop_unregistering(&softnet.backlog_input_queue, dev_kfree_skb_irq);
    }
    local_bh_enable();
    // Through a function of its own: kfree_skb's address stays untaken, so that the linker may
    // keep one copy of it and of consume_skb, whose code is the same.
    drop_unregistering(&softnet.backlog_drain_queue, [](skbuff* skb) { kfree_skb(skb); });
}

void net_dev_path_init()
{
    list_init(&softnet.napi_poll_list);
    skb_list_init(&softnet.backlog_drain_queue);
    skb_list_init(&softnet.backlog_input_queue);
    softnet.qdisc_run_list = nullptr;
    softnet.qdisc_run_tail = &softnet.qdisc_run_list;
    softnet.irq_free_list = nullptr;
    softnet.processed = softnet.squeeze_count = softnet.dropped = 0;
    softnet.xmit_depth = 0;
    softnet.xmit_batch_more = 0;
    napi_context* b = &softnet.backlog;
    *b = {};
    list_init(&b->poll_link);
    list_init(&b->batch_list);
    list_init(&b->dev_link);
    for (gro_bucket& g : b->gro_buckets)
        list_init(&g.list);
    b->poll = drain_backlog_queue;
    b->weight = READ_ONCE(rx_backlog_weight);
    open_softirq(NET_TX_SOFTIRQ, tx_softirq);
    open_softirq(NET_RX_SOFTIRQ, net_rx_softirq);
}


}  // namespace varnu
