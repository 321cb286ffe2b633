// Raw IPv4 sockets as the receive path sees them: delivery of local packets to the sockets
// bound to their protocol, and of router-alert packets to one chosen socket.
#pragma once

namespace varnu {

struct skbuff;
struct sock;

// Offers a local packet (data at the transport header) to the raw sockets of `protocol`:
// 1 when at least one matched, whether or not it took a copy, else 0. The packet stays the
// caller's.
int raw_deliver_local(skbuff* skb, int protocol);
// Queues the packet on the socket (consumed in every case): 0 or a negative error.
int raw_receive_one(sock* sk, skbuff* skb);

}  // namespace varnu
