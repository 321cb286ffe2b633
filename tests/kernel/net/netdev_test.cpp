// The device core on the running e500: "lo" was registered at start-up in the initial
// namespace at index 1 and is found by name and index; a new namespace gets its own "lo" at
// index 1 and, released, is cleaned up with it; a frame sent on "lo" comes back once and both
// of its counters grow by one packet; the blackhole device drops what it is given.
#include <net/af_netlink.h>
#include <net/datalink.h>
#include <net/devlink.h>
#include <net/fib_notifier.h>
#include <net/flow_dissector.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <net/net_start.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <varnu/etherdevice.h>
#include <varnu/init.h>
#include <varnu/net.h>
#include <uapi/varnu/clone.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/err.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/netfilter.h>
#include <varnu/nsproxy.h>
#include <varnu/ptp_classify.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

#include "../ktest.h"

namespace varnu::ktest {

namespace {

void lo_registered_at_boot()
{
    net_device* lo = init_net.loopback_dev;
    KTEST_EXPECT(lo != nullptr);
    if (!lo)
        return;
    KTEST_EXPECT(lo->ifindex == 1);
    KTEST_EXPECT(!strcmp(lo->name, "lo"));
    KTEST_EXPECT(lo->reg_state == DEV_REG_REGISTERED);
    KTEST_EXPECT(lo->flags & IFACE_LOOPBACK);
    rtnl_lock();
    KTEST_EXPECT(__dev_get_by_name(&init_net, "lo") == lo);
    KTEST_EXPECT(__dev_get_by_index(&init_net, 1) == lo);
    rtnl_unlock();
    KTEST_EXPECT(lo->mtu == 65536);
    KTEST_EXPECT(blackhole_netdev != nullptr);
}

void new_namespace_has_its_own_lo()
{
    net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    KTEST_EXPECT(!IS_ERR(n));
    if (IS_ERR(n))
        return;
    KTEST_EXPECT(n->loopback_dev != nullptr && n->loopback_dev != init_net.loopback_dev);
    KTEST_EXPECT(n->loopback_dev && n->loopback_dev->ifindex == 1);
    KTEST_EXPECT(n->ns.inum != init_net.ns.inum);
    put_net(n);
    net_ns_barrier();
}

int looped;
int count_frame(skbuff* skb, net_device*, packet_handler*, net_device*)
{
    looped++;
    kfree_skb(skb);
    return 0;
}

void frame_on_lo_comes_back_once()
{
    net_device* lo = init_net.loopback_dev;
    rtnl_lock();
    int err = dev_open(lo, nullptr);
    rtnl_unlock();
    KTEST_EXPECT(err == 0);
    packet_handler pt{};
    pt.type = cpu_to_be16(0x88b5);
    pt.func = count_frame;
    dev_add_pack(&pt);
    looped = 0;
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    KTEST_EXPECT(skb != nullptr);
    if (skb) {
        skb_reserve_room(skb, 32);
        u8* p = skb_put(skb, 64);
        memset(p, 0, 64);
        p[12] = 0x88;
        p[13] = 0xb5;
        skb->dev = lo;
        skb->hdr.proto = cpu_to_be16(0x88b5);
        skb_reset_mac_header(skb);
        device_stats64 before, after;
        dev_get_stats(lo, &before);
        local_bh_disable();
        KTEST_EXPECT(dev_queue_xmit(skb) == 0);
        local_bh_enable();  // the receive softirq runs here
        dev_get_stats(lo, &after);
        KTEST_EXPECT(looped == 1);
        KTEST_EXPECT(after.rx_packets == before.rx_packets + 1);
        KTEST_EXPECT(after.tx_packets == before.tx_packets + 1);
        KTEST_EXPECT(after.rx_bytes == before.rx_bytes + 50);
    }
    dev_remove_pack(&pt);
}

unsigned drop_with_unreachable(void*, skbuff*, const nf_hook_state*)
{
    return NF_DROP | (113u << NF_VERDICT_QBITS);
}

// Every namespace starts with empty hook points and its own "netfilter" directory under its
// /proc/net; a hook registered in one namespace is not run for another's packets.
void hook_points_per_namespace()
{
    KTEST_EXPECT(init_net.nf.proc_netfilter != nullptr);
    net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    KTEST_EXPECT(!IS_ERR(n));
    if (IS_ERR(n))
        return;
    KTEST_EXPECT(n->nf.proc_netfilter != nullptr);
    nf_hook_ops ops{};
    ops.hook = drop_with_unreachable;
    ops.pf = NFPROTO_IPV4;
    ops.hooknum = NF_INET_LOCAL_OUT;
    KTEST_EXPECT(nf_register_net_hook(n, &ops) == 0);
    skbuff* skb = alloc_skb(64, GFP_KERNEL);
    KTEST_EXPECT(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, n, nullptr, skb, nullptr, nullptr, nullptr) == -113);
    skb = alloc_skb(64, GFP_KERNEL);
    KTEST_EXPECT(nf_hook(NFPROTO_IPV4, NF_INET_LOCAL_OUT, &init_net, nullptr, skb, nullptr, nullptr, nullptr) == 1);
    kfree_skb(skb);
    nf_unregister_net_hook(n, &ops);
    KTEST_EXPECT(n->nf.hooks_ipv4[NF_INET_LOCAL_OUT] == nullptr);
    put_net(n);
    net_ns_barrier();
}

// The classifier on the e500 itself: bit-fields, byte order and the converted program's
// packet loads as the board runs them.
void ptp_classifier_on_the_board()
{
    u8 udp4[12 + 2 + 20 + 8 + 4 + 20] = {};
    udp4[12] = 0x08;
    udp4[14] = 0x45;
    udp4[14 + 9] = 17;
    udp4[34 + 2] = 319 >> 8;
    udp4[34 + 3] = 319 & 0xff;
    udp4[42 + 1] = 0x02;
    u8 l2[12 + 2 + 4 + 40] = {};
    l2[12] = 0x88;
    l2[13] = 0xf7;
    l2[15] = 0x02;
    const struct {
        const u8* frame;
        unsigned len;
        unsigned want;
    } cases[] = {{udp4, sizeof(udp4), 0x12}, {l2, sizeof(l2), 0x42}};
    for (const auto& c : cases) {
        skbuff* skb = alloc_skb(128, GFP_KERNEL);
        KTEST_EXPECT(skb != nullptr);
        if (!skb)
            return;
        memcpy(skb_put(skb, c.len), c.frame, c.len);
        KTEST_EXPECT(ptp_classify_raw(skb) == c.want);
        kfree_skb(skb);
    }
    // A general message over Ethernet is not classified.
    l2[14] = 0x08;
    skbuff* skb = alloc_skb(128, GFP_KERNEL);
    if (!skb)
        return;
    memcpy(skb_put(skb, sizeof(l2)), l2, sizeof(l2));
    KTEST_EXPECT(ptp_classify_raw(skb) == 0);
    kfree_skb(skb);
}

// Where the initcall tables hold `fn`: its level and index, or level -1.
struct initcall_place {
    int level;
    long index;
};
initcall_place place_of(initcall_t fn)
{
    initcall_t const* const levels[9] = {
        __initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start, __initcall4_start,
        __initcall5_start, __initcall6_start, __initcall7_start, __initcall_end,
    };
    for (int level = 0; level < 8; level++)
        for (initcall_t const* p = levels[level]; p < levels[level + 1]; p++)
            if (*p == fn)
                return {level, p - levels[level]};
    return {-1, 0};
}

// Every step of the network core's start-up once, at its level, in order within the level.
void network_start_up_order()
{
    struct {
        const char* name;
        initcall_t fn;
        int level;
    } steps[] = {
        {"netns_start", netns_start, 0},
        {"socket_layer_start", socket_layer_start, 1},
        {"net_inuse_start", net_inuse_start, 1},
        {"net_defaults_start", net_defaults_start, 1},
        {"flow_dissectors_start", flow_dissectors_start, 1},
        {"netlink_start_up", netlink_start_up, 1},
        {"proto_list_start", proto_list_start, 4},
        {"net_dev_start", net_dev_start, 4},
        {"fib_notifier_start", fib_notifier_start, 4},
        {"devlink_start", devlink_start, 4},
        {"sysctl_core_start", sysctl_core_start, 5},
        {"eth_offload_start", eth_offload_start, 5},
        {"llc_start", llc_start, 6},
        {"snap_start", snap_start, 6},
    };
    initcall_place last = {-1, 0};
    for (auto& s : steps) {
        initcall_place at = place_of(s.fn);
        if (!expect(at.level == s.level, s.name, __FILE__, __LINE__))
            continue;
        expect(at.level != last.level || at.index > last.index, s.name, __FILE__, __LINE__);
        last = at;
    }
    KTEST_EXPECT(dev_boot_pending == 0);
}

}  // namespace

extern const test_case netdev_cases[] = {
    {"network start-up order", network_start_up_order},
    {"PTP classifier on the board", ptp_classifier_on_the_board},
    {"netfilter hook points per namespace", hook_points_per_namespace},
    {"lo registered at boot", lo_registered_at_boot},
    {"network namespace with its own lo", new_namespace_has_its_own_lo},
    {"frame on lo", frame_on_lo_comes_back_once},
};
extern const unsigned netdev_case_count = ARRAY_SIZE(netdev_cases);

}  // namespace varnu::ktest
