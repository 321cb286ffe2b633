// ARP's host fixture: the device core (the netdev fixture's, with its leak checks), arp_tbl
// and the ARP packet handler set up afresh for every case, and two registered, up Ethernet
// devices "aa0" and "ab0" whose drivers keep what they are given to send; `wire` carries
// those frames to the other device's receive path, so that a case decides when they arrive.
//
// Each device gets a hand-made IPv4 record (its settings and ARP parameters) and the
// namespace an "all" settings block; addresses and routes come from the model of
// ipv4_model.h, so each case states exactly which addresses are local and which prefixes
// route where.
#pragma once

#include "../netdev/netdev_fixture.h"
#include "../netdev/frame_wire.h"
#include "../seq_text.h"
#include "ipv4_model.h"

#include <cstring>
#include <vector>

#include <net/arp.h>
#include <net/inetdevice.h>
#include <net/route.h>
#include <uapi/varnu/in_route.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/netdev_path.h>

namespace varnu::arptest {

using netdevtest::NetdevTest;

class ArpTest : public NetdevTest {
public:
    static inline std::vector<skbuff*>* sent_frames = nullptr;
    std::vector<skbuff*> sent;
    net_device* a = nullptr;
    net_device* b = nullptr;
    ipv4_conf_values conf_all{};
    std::vector<in_device*> ipv4_records;

    static constexpr u8 MAC_A[6] = {0x02, 0, 0, 0, 0, 0xa};
    static constexpr u8 MAC_B[6] = {0x02, 0, 0, 0, 0, 0xb};
    static constexpr u8 MAC_X[6] = {0x02, 0, 0, 0, 0, 0x77};
    static constexpr u8 BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static constexpr u32 IP_A = ip4(10, 0, 0, 1);
    static constexpr u32 IP_B = ip4(10, 0, 0, 2);
    static constexpr u32 IP_X = ip4(10, 0, 0, 7);

    void SetUp() override
    {
        NetdevTest::SetUp();
        model = ipv4_model{};
        sent_frames = &sent;
        drv.ops.start_xmit = [](skbuff* skb, net_device*) {
            sent_frames->push_back(skb);
            return DEV_XMIT_SENT;
        };
        neigh_table_init(NEIGH_ARP_TABLE, &arp_tbl);
        dev_add_pack(&arp_packet_handler);
        init_net.ipv4.devconf_all = &conf_all;
        a = up(ethernet(registered("aa%d"), MAC_A));
        b = up(ethernet(registered("ab%d"), MAC_B));
        attach_ipv4(a, IP_A);
        attach_ipv4(b, IP_B);
    }

    void TearDown() override
    {
        for (skbuff* s : sent)
            kfree_skb(s);
        sent.clear();
        dev_remove_pack(&arp_packet_handler);
        for (net_device* d : {a, b})
            if (d)
                neigh_ifdown(&arp_tbl, d);
        neigh_table_clear(NEIGH_ARP_TABLE, &arp_tbl);
        rcu_barrier();
        for (in_device* idev : ipv4_records) {
            idev->device->ip_ptr = nullptr;
            neigh_parms_release(&arp_tbl, idev->arp_parameters);
            delete idev;
        }
        ipv4_records.clear();
        rcu_barrier();
        init_net.ipv4.devconf_all = nullptr;
        if (a)
            drop(a);
        if (b)
            drop(b);
        NetdevTest::TearDown();
    }

    static net_device* ethernet(net_device* dev, const u8* mac)
    {
        dev->header_ops = &eth_header_ops;
        memcpy(dev->dev_addr, mac, 6);
        return dev;
    }

    static net_device* up(net_device* dev) { return netdevtest::open_device(dev); }

    // The device's IPv4 record with its ARP parameters, and `addr` (0: none) local on it.
    in_device* attach_ipv4(net_device* dev, u32 addr)
    {
        auto* idev = new in_device{};
        idev->device = dev;
        atomic_set(&idev->ref_count, 1);
        idev->arp_parameters = neigh_parms_alloc(dev, &arp_tbl);
        EXPECT_NE(idev->arp_parameters, nullptr);
        dev->ip_ptr = idev;
        ipv4_records.push_back(idev);
        if (addr)
            model.locals.push_back({dev, addr});
        return idev;
    }
    // Forgets a case's extra device: its entries, its IPv4 record, the device.
    void release_device(net_device* dev)
    {
        neigh_ifdown(&arp_tbl, dev);
        for (auto it = ipv4_records.begin(); it != ipv4_records.end(); ++it)
            if ((*it)->device == dev) {
                dev->ip_ptr = nullptr;
                neigh_parms_release(&arp_tbl, (*it)->arp_parameters);
                delete *it;
                ipv4_records.erase(it);
                break;
            }
        drop(dev);
    }
    static void set_conf(net_device* dev, int which, int value)
    {
        ipv4_conf_set(&in_dev_of(dev)->conf, which, value);
    }

    // An ARP packet of `op` from (sha, sip) to (tha, tip) in an Ethernet frame to `dst`.
    struct arp_fields {
        u16 hw_type = ARP_HW_ETHER;
        u16 proto = ARP_PROTO_IPV4;
        u8 hln = 6;
        u8 pln = 4;
        u16 op = ARP_OP_REQUEST;
        const u8* sha = MAC_X;
        u32 sip = IP_X;
        const u8* tha = nullptr;
        u32 tip = IP_B;
        const u8* dst = BCAST;
        unsigned trim = 0;  // bytes cut off the end
    };
    static std::vector<u8> frame(const arp_fields& f)
    {
        std::vector<u8> v(14);
        memcpy(v.data(), f.dst, 6);
        memcpy(v.data() + 6, f.sha, 6);
        v[12] = 0x08;
        v[13] = 0x06;
        auto put16 = [&](u16 x) {
            v.push_back(u8(x >> 8));
            v.push_back(u8(x));
        };
        auto put = [&](const void* p, unsigned n) {
            const u8* b = static_cast<const u8*>(p);
            v.insert(v.end(), b, b + n);
        };
        put16(f.hw_type);
        put16(f.proto);
        v.push_back(f.hln);
        v.push_back(f.pln);
        put16(f.op);
        static const u8 zeros[6] = {};
        put(f.sha, 6);
        put(&f.sip, 4);
        put(f.tha ? f.tha : zeros, 6);
        put(&f.tip, 4);
        v.resize(v.size() - f.trim);
        return v;
    }

    static void receive(net_device* dev, const std::vector<u8>& bytes) { netdevtest::receive_frame(dev, bytes); }

    // Delivers every frame sent so far to `to`.
    void wire(net_device* to)
    {
        for (const std::vector<u8>& bytes : netdevtest::take_frames(sent))
            receive(to, bytes);
    }

    // The frames sent so far, as bytes, and forgotten.
    std::vector<std::vector<u8>> take_sent() { return netdevtest::take_frames(sent); }

    // The entry for `ip` on `dev`: its state (0 without one) and address.
    struct entry_view {
        bool exists = false;
        u8 state = 0;
        u8 lladdr[6] = {};
    };
    static entry_view entry(net_device* dev, u32 ip)
    {
        entry_view v;
        neighbour* n = neigh_lookup(&arp_tbl, &ip, dev);
        if (!n)
            return v;
        v.exists = true;
        v.state = n->state;
        memcpy(v.lladdr, n->lladdr, 6);
        neigh_release(n);
        return v;
    }

    // One jiffy passes and the TIMER softirq runs, `n` times.
    static void tick(unsigned n = 1)
    {
        for (unsigned i = 0; i < n; i++) {
            jiffies++;
            local_bh_disable();
            timer_wheel_softirq(nullptr);
            local_bh_enable();
        }
    }

    std::string proc_text()
    {
        struct {
            net_namespace* net;
            char rest[32];
        } state{&init_net, {}};
        return test::seq_text(arp_proc_seq_ops, &state);
    }
};

// The ARP fields of a sent Ethernet frame.
struct sent_arp {
    u8 dst[6];
    u16 op;
    u8 sha[6];
    u32 sip;
    u8 tha[6];
    u32 tip;
};
inline sent_arp parse_sent(const std::vector<u8>& f)
{
    sent_arp s{};
    EXPECT_GE(f.size(), 42u);
    if (f.size() < 42)
        return s;
    memcpy(s.dst, f.data(), 6);
    s.op = u16(f[20] << 8 | f[21]);
    memcpy(s.sha, f.data() + 22, 6);
    memcpy(&s.sip, f.data() + 28, 4);
    memcpy(s.tha, f.data() + 32, 6);
    memcpy(&s.tip, f.data() + 38, 4);
    return s;
}

}  // namespace varnu::arptest
