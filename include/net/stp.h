// The spanning-tree demultiplexer on LLC SAP 0x42: bridge PDUs go to the plain STP protocol,
// those to the GARP group addresses 01:80:c2:00:00:20 to :2f to the application of that address.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net_device;
struct skbuff;

struct stp_proto {
    u8 group_address[6];
    void (*rcv)(const stp_proto* proto, skbuff* skb, net_device* dev);  // owns the buffer
    void* data;
};

// 0, -ENOMEM when SAP 0x42 cannot be opened, or -EINVAL for a non-zero group address outside
// the GARP range.
[[nodiscard]] int stp_proto_register(const stp_proto* proto);
void stp_proto_unregister(const stp_proto* proto);

}  // namespace varnu
