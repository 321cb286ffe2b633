// The spanning tree's host fixture: bridge records built by hand on unregistered bridge
// devices, ports on registered Ethernet-like devices whose driver keeps every frame it is given,
// a virtual clock that runs the timer softirq tick by tick, and a wire that carries the BPDUs
// a port sent to the receiver of its peer port.
#pragma once

#include "../netdev/netdev_fixture.h"

#include "../../../net/bridge/br_private.h"

#include <host_hooks.h>

#include <map>
#include <vector>

#include <net/llc.h>
#include <net/sch_generic.h>
#include <varnu/etherdevice.h>
#include <varnu/slab.h>

namespace varnu::brstptest {

using netdevtest::count_in;

class StpTest : public netdevtest::NetdevTest {
protected:
    static inline std::vector<std::pair<net_device*, skbuff*>>* sent_frames = nullptr;
    std::vector<std::pair<net_device*, skbuff*>> sent;
    std::vector<net_device*> bridges;
    std::vector<bridge_port*> ports;
    std::map<net_device*, net_device*> peer;

    void SetUp() override
    {
        NetdevTest::SetUp();
        // The cache br_module_init makes: bridges keep their local addresses in it.
        br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(bridge_fdb_entry), 0, 0, nullptr);
        ASSERT_NE(br_fdb_cache, nullptr);
        sent_frames = &sent;
        drv.ops.start_xmit = [](skbuff* skb, net_device* dev) {
            sent_frames->emplace_back(dev, skb);
            return DEV_XMIT_SENT;
        };
    }

    void TearDown() override
    {
        workqueue_host_run_pending();  // what the case queued runs before its records go
        for (bridge_port* p : ports) {
            del_timer(&p->message_age_timer);
            del_timer(&p->forward_delay_timer);
            del_timer(&p->hold_timer);
            p->dev->rx_handler = nullptr;
            p->dev->rx_handler_data = nullptr;
            p->dev->private_flags &= ~DEV_PRIV_BRIDGE_PORT;
            br_fdb_delete_port_entries(p->br, p, 0, true);
            list_unlink(&p->list);
            drop(p->dev);
            kfree(p);
        }
        for (net_device* d : bridges) {
            br_bridge* br = br_from_dev(d);
            del_timer(&br->hello_timer);
            del_timer(&br->tcn_timer);
            del_timer(&br->topology_change_timer);
            cancel_delayed_work_sync(&br->gc_work);
            br_fdb_flush_dynamic(br);
            br_fdb_delete_port_entries(br, nullptr, 0, true);
            br_fdb_table_teardown(br);
            free_netdev(d);
        }
        rcu_barrier();  // deleted forwarding entries go back to the cache first
        kmem_cache_destroy(br_fdb_cache);
        br_fdb_cache = nullptr;
        ports.clear();
        bridges.clear();
        peer.clear();
        clear_sent();
        NetdevTest::TearDown();
    }

    static void no_ageing(work_item*) {}

    // Outside the initial namespace no program is asked: kernel spanning tree starts with the
    // configured forward delay clamped to 2..30 s and stored, and goes off again.
    void start_outside_the_initial_namespace(unsigned long configured, unsigned long expected)
    {
        // A first namespace may grow the proc inode number map for good (it keeps its chunks):
        // count leaks from after one has come and gone.
        net_namespace* warm = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
        ASSERT_FALSE(IS_ERR(warm));
        put_net(warm);
        net_cleanup_batch();
        // Twice: a callback the first round runs may queue more of the namespace's freeing.
        for (int round = 0; round < 2; round++) {
            rcu_barrier();
            workqueue_host_run_pending();
        }
        live_before = host::alloc_live;
        net_namespace* other = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
        ASSERT_FALSE(IS_ERR(other));
        br_bridge* br = make_bridge("br0", BR_NO_STP);
        br->dev->namespace_ = other;
        br->bridge_forward_delay = configured;
        log.clear();
        rtnl_lock();
        EXPECT_EQ(br_stp_mode_set(br, 1), 0);
        rtnl_unlock();
        EXPECT_EQ(br->stp_state, BR_KERNEL_STP);
        EXPECT_EQ(br->bridge_forward_delay, expected);
        EXPECT_EQ(br->forward_delay, expected) << "the bridge is root";
        EXPECT_TRUE(timer_pending(&br->hello_timer));
        EXPECT_EQ(log.find("userspace STP"), std::string::npos) << log;
        rtnl_lock();
        EXPECT_EQ(br_stp_mode_set(br, 0), 0);
        rtnl_unlock();
        EXPECT_EQ(br->stp_state, BR_NO_STP);
        br->dev->namespace_ = &init_net;
        put_net(other);
        net_cleanup_batch();
    }

    // A bridge record with the defaults of a new bridge: priority 0x8000, a zero address until
    // ports come, 20 s max age, 2 s hello, 15 s forward delay, 300 s ageing; up, kernel STP.
    br_bridge* make_bridge(const char* name, u32 stp = BR_KERNEL_STP)
    {
        net_device* dev = alloc_netdev(sizeof(br_bridge), name, NAME_ASSIGN_USER, ether_like);
        EXPECT_NE(dev, nullptr);
        dev->namespace_ = &init_net;
        dev->flags |= IFACE_UP;
        bridges.push_back(dev);
        br_bridge* br = br_from_dev(dev);
        br->dev = dev;
        list_init(&br->port_list);
        spin_lock_init(&br->lock);
        spin_lock_init(&br->hash_lock);
        EXPECT_EQ(br_fdb_table_setup(br), 0);
        br->bridge_id.prio[0] = 0x80;
        br->root_id = br->bridge_id;
        const u8 group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
        memcpy(br->group_addr, group, 6);
        br->max_age = br->bridge_max_age = 5000;
        br->hello_time = br->bridge_hello_time = 500;
        br->forward_delay = br->bridge_forward_delay = 3750;
        br->ageing_time = br->bridge_ageing_time = 75000;
        br->stp_state = stp;
        br_stp_timers_init(br);
        INIT_DELAYED_WORK(&br->gc_work, no_ageing);
        return br;
    }

    // Port `no` of `br` on a new registered device with address 02:00:00:00:00:`last`; disabled
    // until enabled, path cost 100.
    bridge_port* make_port(br_bridge* br, const char* name, u16 no, u8 last)
    {
        net_device* dev = make_dev(name);
        dev->header_ops = &eth_header_ops;
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        const u8 addr[6] = {0x02, 0, 0, 0, 0, last};
        memcpy(dev->dev_addr, addr, 6);
        EXPECT_EQ(dev_open(dev, nullptr), 0);
        rtnl_unlock();
        auto* p = static_cast<bridge_port*>(kzalloc(sizeof(bridge_port), GFP_KERNEL));
        p->br = br;
        p->dev = dev;
        p->flags = BR_PORT_DEFAULT_FLAGS;
        p->priority = BR_PORT_PRIO_DEFAULT;
        p->port_no = no;
        p->path_cost = 100;
        p->state = BR_STATE_DISABLED;
        br_stp_port_timers_init(p);
        list_push_front(&p->list, &br->port_list);
        dev->rx_handler = br_rx_handler;
        dev->rx_handler_data = p;
        dev->private_flags |= DEV_PRIV_BRIDGE_PORT;
        ports.push_back(p);
        return p;
    }

    // The bridge id takes the smallest port address, as adding ports does.
    static void take_port_addresses(br_bridge* br)
    {
        spin_lock_bh_guard g(&br->lock);
        (void)br_stp_bridge_id_recalc(br);
    }

    // Bridge br0 with one port sw1 (port 1, address ..:05) whose address the bridge took.
    bridge_port* lone_port(u32 stp = BR_KERNEL_STP, bool enabled = true)
    {
        br_bridge* br = make_bridge("br0", stp);
        bridge_port* p = make_port(br, "sw1", 1, 5);
        take_port_addresses(br);
        if (enabled)
            enable(p);
        return p;
    }

    static void enable(bridge_port* p)
    {
        spin_lock_bh_guard g(&p->br->lock);
        br_stp_port_enable(p);
    }

    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            local_bh_disable();
            timer_wheel_softirq(nullptr);
            local_bh_enable();
        }
    }

    void clear_sent()
    {
        for (auto& [d, s] : sent)
            kfree_skb(s);
        sent.clear();
    }

    // The BPDUs (from the protocol identifier on) sent on `dev` since the last clear.
    std::vector<std::vector<u8>> bpdus_on(net_device* dev) const
    {
        std::vector<std::vector<u8>> out;
        for (auto& [d, s] : sent)
            if (d == dev && s->len > ETH_HEADER_LEN + LLC_UI_HEADER_LEN)
                out.emplace_back(s->data + ETH_HEADER_LEN + LLC_UI_HEADER_LEN, s->data + s->len);
        return out;
    }

    // A received frame on `dev` from `src` to `dst` holding `bpdu`, as the LLC layer hands it
    // over: the link header at the MAC offset, data at the protocol identifier.
    static skbuff* frame(net_device* dev, const u8* dst, const u8* src, const std::vector<u8>& bpdu)
    {
        skbuff* skb = alloc_skb(128 + unsigned(bpdu.size()), GFP_KERNEL);
        skb_reserve_room(skb, 32);
        u8* h = skb_put(skb, ETH_HEADER_LEN + LLC_UI_HEADER_LEN + unsigned(bpdu.size()));
        memcpy(h, dst, 6);
        memcpy(h + 6, src, 6);
        put_unaligned_be16(u16(bpdu.size() + 3), h + 12);
        h[14] = h[15] = 0x42;
        h[16] = 0x03;
        memcpy(h + 17, bpdu.data(), bpdu.size());
        skb->dev = dev;
        skb_reset_mac_header(skb);
        skb_pull(skb, ETH_HEADER_LEN + LLC_UI_HEADER_LEN);
        skb_reset_network_header(skb);
        return skb;
    }

    static void receive(bridge_port* p, const std::vector<u8>& bpdu, const u8* dst = nullptr)
    {
        static const u8 src[6] = {0x02, 0xaa, 0, 0, 0, 1};
        skbuff* skb = frame(p->dev, dst ? dst : p->br->group_addr, src, bpdu);
        local_bh_disable();
        br_bpdu_receive(nullptr, skb, p->dev);
        local_bh_enable();
    }

    // Carries every frame sent so far to the peer of its device; repeats until the wire is quiet.
    void deliver()
    {
        for (int round = 0; round < 8 && !sent.empty(); round++) {
            auto batch = std::move(sent);
            sent.clear();
            for (auto& [d, s] : batch) {
                auto it = peer.find(d);
                if (it == peer.end()) {
                    kfree_skb(s);
                    continue;
                }
                net_device* to = it->second;
                s->dev = to;
                skb_reset_mac_header(s);
                skb_pull(s, ETH_HEADER_LEN + LLC_UI_HEADER_LEN);
                skb_reset_network_header(s);
                local_bh_disable();
                br_bpdu_receive(nullptr, s, to);
                local_bh_enable();
            }
        }
    }

    void wire(bridge_port* a, bridge_port* b)
    {
        peer[a->dev] = b->dev;
        peer[b->dev] = a->dev;
    }

    // Runs the clock for `n` ticks, carrying BPDUs over the wires after every tick.
    void run_wired(unsigned n)
    {
        for (unsigned i = 0; i < n; i++) {
            tick();
            deliver();
        }
    }
};

// A configuration BPDU built field by field (ids as priority then last address byte).
inline br_stp_config_info config(u16 root_prio, u8 root_last, u32 cost, u16 bridge_prio, u8 bridge_last,
                                 u16 port_id)
{
    br_stp_config_info c{};
    c.root_id = {{u8(root_prio >> 8), u8(root_prio)}, {0x02, 0, 0, 0, 0, root_last}};
    c.root_path_cost = cost;
    c.bridge_id = {{u8(bridge_prio >> 8), u8(bridge_prio)}, {0x02, 0, 0, 0, 0, bridge_last}};
    c.port_id = port_id;
    c.max_age = 5000;
    c.hello_time = 500;
    c.forward_delay = 3750;
    return c;
}

inline std::vector<u8> encoded(const br_stp_config_info& c)
{
    std::vector<u8> b(BR_CONFIG_BPDU_LEN);
    br_bpdu_config_encode(&c, b.data());
    return b;
}

}  // namespace varnu::brstptest
