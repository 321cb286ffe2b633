// IGMP over the output fixture's Ethernet device (registered, up, 10.0.0.1/24, the real
// forwarding table and output path): every packet IGMP sends is captured at the neighbour, a
// device-up gives the device its all-hosts group, and helpers build received IGMP messages
// and take sent reports apart.
#pragma once

// First: the socket record's constants share names with macros of the user ABI's in.h.
#include <net/inet_sock.h>

#include "../ipout/ipout_fixture.h"

#include <net/igmp.h>
#include <uapi/varnu/igmp.h>

namespace igmptest {

using namespace varnu;
using ipouttest::addr;
using bytes = std::vector<u8>;

// An IGMP message with a valid checksum (`extra` follows the first 8 bytes).
inline bytes igmp_bytes(u8 type, u8 code, u32 group, const bytes& extra = {})
{
    bytes m(8 + extra.size());
    m[0] = type;
    m[1] = code;
    memcpy(&m[4], &group, 4);
    if (!extra.empty())
        memcpy(&m[8], extra.data(), extra.size());
    put_unaligned_be16(csum_fold(csum_partial(m.data(), m.size(), 0)), &m[2]);
    return m;
}

// The 4 bytes after a version 1/2 query that make it a version 3 query with `n` sources.
inline bytes v3_query_tail(u8 qrv, u8 qqic, const std::vector<u32>& sources)
{
    bytes t(4 + 4 * sources.size());
    t[0] = qrv;
    t[1] = qqic;
    put_unaligned_be16(u16(sources.size()), &t[2]);
    for (size_t i = 0; i < sources.size(); i++)
        memcpy(&t[4 + 4 * i], &sources[i], 4);
    return t;
}

struct record {
    u8 type;
    u32 group;
    std::vector<u32> sources;
};

// A sent IGMP packet taken apart (from the IPv4 header on).
struct sent_igmp {
    bytes raw;
    u32 daddr() const { u32 a; memcpy(&a, &raw[16], 4); return a; }
    const u8* msg() const { return raw.data() + 24; }
    size_t msg_len() const { return raw.size() - 24; }
    u8 type() const { return msg()[0]; }
    u32 group() const { u32 a; memcpy(&a, msg() + 4, 4); return a; }
    // IPv4 header of 24 bytes with Router Alert, TTL 1, TOS 0xc0, DF; both checksums right.
    bool well_formed() const
    {
        return raw.size() >= 32 && raw[0] == 0x46 && raw[1] == 0xc0 && raw[8] == 1 && raw[9] == 2 &&
               get_unaligned_be16(&raw[6]) == IP_DF && raw[20] == 0x94 && raw[21] == 4 &&
               get_unaligned_be16(&raw[2]) == raw.size() && ipouttest::checksum_ok(raw.data(), 24) &&
               ipouttest::checksum_ok(msg(), msg_len());
    }
    std::vector<record> records() const
    {
        std::vector<record> out;
        unsigned n = get_unaligned_be16(msg() + 6);
        size_t off = 8;
        for (unsigned i = 0; i < n && off + 8 <= msg_len(); i++) {
            record r{msg()[off], 0, {}};
            memcpy(&r.group, msg() + off + 4, 4);
            unsigned ns = get_unaligned_be16(msg() + off + 2);
            off += 8;
            for (unsigned j = 0; j < ns && off + 4 <= msg_len(); j++, off += 4) {
                u32 s;
                memcpy(&s, msg() + off, 4);
                r.sources.push_back(s);
            }
            out.push_back(r);
        }
        return out;
    }
};

struct Fixture : ipouttest::Fixture {
    static constexpr u32 G1 = addr(239, 1, 1, 1);
    static constexpr u32 G2 = addr(239, 1, 1, 2);
    static constexpr u32 S1 = addr(10, 0, 0, 7);
    static constexpr u32 S2 = addr(10, 0, 0, 8);
    int saved[5] = {};

    void SetUp() override
    {
        ipouttest::Fixture::SetUp();
        if (HasFatalFailure())
            return;
        net_namespace& n = init_net;
        int* fields[5] = {&n.ipv4.sysctl_igmp_max_memberships, &n.ipv4.sysctl_igmp_max_msf,
                          &n.ipv4.sysctl_igmp_llm_reports, &n.ipv4.sysctl_igmp_qrv, nullptr};
        const int defaults[4] = {20, 10, 1, 2};
        for (int i = 0; i < 4; i++) {
            saved[i] = *fields[i];
            *fields[i] = defaults[i];
        }
        ipv4_conf_set(&in_dev->conf, IPV4_CONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL, 10000);
        ipv4_conf_set(&in_dev->conf, IPV4_CONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL, 1000);
        rtnl_lock();
        ipv4_mc_device_up(in_dev);
        rtnl_unlock();
    }
    void TearDown() override
    {
        settle();
        net_namespace& n = init_net;
        n.ipv4.sysctl_igmp_max_memberships = saved[0];
        n.ipv4.sysctl_igmp_max_msf = saved[1];
        n.ipv4.sysctl_igmp_llm_reports = saved[2];
        n.ipv4.sysctl_igmp_qrv = saved[3];
        ipouttest::Fixture::TearDown();
    }
    // Lets every pending report go (and be captured), then forgets what was sent.
    void settle()
    {
        tick(6000);
        at_neighbour.clear();
    }

    std::vector<sent_igmp> sent() const
    {
        std::vector<sent_igmp> out;
        for (const auto& r : at_neighbour)
            if (r.raw.size() >= 20 && r.raw[9] == 2)
                out.push_back({r.raw});
        return out;
    }
    std::vector<sent_igmp> take()
    {
        auto s = sent();
        at_neighbour.clear();
        return s;
    }

    void join(u32 group, u32 mode = MCAST_EXCLUDE)
    {
        rtnl_lock();
        __ip_mc_inc_group(in_dev, group, mode);
        rtnl_unlock();
    }
    void leave(u32 group)
    {
        rtnl_lock();
        __ip_mc_dec_group(in_dev, group, GFP_KERNEL);
        rtnl_unlock();
    }
    ipv4_mc_group* find(u32 group)
    {
        for (ipv4_mc_group* g = in_dev->group_list; g; g = g->next)
            if (g->group == group)
                return g;
        return nullptr;
    }
    void force_version(int v) { ipv4_conf_set(&in_dev->conf, IPV4_CONF_FORCE_IGMP_VERSION, v); }

    // Hands a received IGMP message to the protocol handler, as the receive path would.
    void receive(const bytes& igmp, u32 daddr, unsigned pkttype = PKT_MULTICAST)
    {
        bytes p = ipouttest::ipv4_packet(addr(10, 0, 0, 99), daddr, 2, 1, false, igmp);
        skbuff* skb = delivered(p, &local_in.rt);
        skb->hdr.pkttype = pkttype;
        EXPECT_EQ(igmp_receive(skb), 0);
    }

    // Whether the device's link-layer filter holds the group's mapped address.
    bool in_link_filter(u32 group)
    {
        u8 hw[MAX_ADDR_LEN_DEV];
        if (arp_multicast_map(group, hw, dev, 0))
            return false;
        for (hw_addr_entry* e : list_entries(&dev->mc.list, &hw_addr_entry::list))
            if (!memcmp(e->addr, hw, 6))
                return true;
        return false;
    }
};

}  // namespace igmptest
