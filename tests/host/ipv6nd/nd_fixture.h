// A small fixture for the neighbour-discovery cases: an unregistered Ethernet-like device
// record in the initial namespace with an IPv6 record of its own (settings zeroed, no
// parameter set unless a case gives one), and entries of the IPv6 table built by hand around
// it, so that the table's constructor and the message builders run without the rest of the
// stack.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <net/if_inet6.h>
#include <net/ipv6.h>
#include <net/ndisc.h>
#include <net/net_namespace.h>
#include <uapi/varnu/if_arp.h>
#include <varnu/etherdevice.h>
#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu::ndtest {

inline in6_addr addr6(std::initializer_list<u8> bytes)
{
    in6_addr a{};
    unsigned i = 0;
    for (u8 b : bytes)
        a.s6_addr[i++] = b;
    return a;
}

// fe80::1, 2001:db8::7, ff02::1 and ff02::1:ff00:1.
inline const in6_addr LL1 = addr6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
inline const in6_addr GLOBAL7 = addr6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
inline const in6_addr ALL_NODES = addr6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

struct fake_device {
    net_device dev{};
    inet6_dev idev{};
    u8 mac[6] = {0x02, 0, 0, 0, 0, 0x0a};

    // Ethernet unless told otherwise; `with_headers` gives it the Ethernet header operations.
    explicit fake_device(u16 type = ARP_HW_ETHER, u8 addr_len = 6, bool with_headers = true)
    {
        strcpy(dev.name, "nd0");
        dev.type = type;
        dev.addr_len = addr_len;
        dev.dev_addr = mac;
        dev.hard_header_len = 14;
        dev.mtu = 1500;
        dev.ifindex = 7;
        dev.namespace_ = &init_net;
        memset(dev.broadcast, 0xff, sizeof(dev.broadcast));
        if (with_headers)
            dev.header_ops = &eth_header_ops;
        idev.net_dev = &dev;
        dev.ip6_state = &idev;
    }
    fake_device(const fake_device&) = delete;
};

// An entry of the IPv6 table for `key` on `dev`, as the core hands it to the constructor.
struct fake_entry {
    neighbour* n;
    explicit fake_entry(net_device* dev, const in6_addr& key)
    {
        n = static_cast<neighbour*>(calloc(1, sizeof(neighbour) + 16));
        n->table = &nd_tbl;
        n->params = &nd_tbl.params;
        n->netdev = dev;
        memcpy(n->key, &key, 16);
    }
    ~fake_entry() { free(n); }
    fake_entry(const fake_entry&) = delete;
};

// The ICMPv6 message a builder produced (its data), and its bytes.
inline std::vector<u8> bytes_of(const skbuff* skb)
{
    return std::vector<u8>(skb->data, skb->data + skb->len);
}

}  // namespace varnu::ndtest
