// The Ethernet header and the EtherType numbers the link layer and the protocols name.
#pragma once

#include <varnu/types.h>

namespace varnu {

constexpr unsigned ETH_ADDR_LEN = 6;
constexpr unsigned ETH_HEADER_LEN = 14;
constexpr unsigned ETH_PAYLOAD_MAX = 1500;
constexpr unsigned ETH_PAYLOAD_MIN_MTU = 68;
// Type-field values from here on are EtherTypes; below, 802.3 lengths.
constexpr u16 ETH_TYPE_MIN = 0x0600;

// EtherTypes (host order).
constexpr u16 ETH_TYPE_IPV4 = 0x0800;
constexpr u16 ETH_TYPE_ARP = 0x0806;
constexpr u16 ETH_TYPE_TEB = 0x6558;
constexpr u16 ETH_TYPE_RARP = 0x8035;
constexpr u16 ETH_TYPE_8021Q = 0x8100;
constexpr u16 ETH_TYPE_IPV6 = 0x86dd;
constexpr u16 ETH_TYPE_PPP_SES = 0x8864;
constexpr u16 ETH_TYPE_8021AD = 0x88a8;
// Pseudo types below ETH_TYPE_MIN for frames whose type field is a length.
constexpr u16 ETH_TYPE_8023 = 0x0001;  // raw 802.3
constexpr u16 ETH_TYPE_8022 = 0x0004;  // 802.2 LLC
constexpr u16 ETH_TYPE_SNAP = 0x0005;  // what SNAP clients are told they received
constexpr u16 ETH_TYPE_TR_8022 = 0x0011;  // 802.2 LLC on token ring

struct ethhdr {
    u8 h_dest[ETH_ADDR_LEN];
    u8 h_source[ETH_ADDR_LEN];
    u16 h_proto;  // network order
} __attribute__((packed));
static_assert(sizeof(ethhdr) == ETH_HEADER_LEN);

}  // namespace varnu
