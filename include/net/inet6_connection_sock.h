// Route helpers of IPv6 connection sockets (net/ipv6/inet6_connection_sock.cpp): the route
// of a request socket and of a connected socket (cached against `route_cookie`), the
// transmit through it, the path-MTU update and the peer's socket address.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct dst;
struct ipv6_flow;
struct request_sock;
struct skbuff;
struct sock;
struct sockaddr;

// The route a request's SYN-ACK and child take, or null.
[[nodiscard]] dst* inet6_csk_route_req(const sock* sk, ipv6_flow* fl, const request_sock* req, u8 proto);
// The socket's route (cached, or looked up and stored), or ERR_PTR.
[[nodiscard]] dst* inet6_csk_lookup_sock_route(sock* sk, ipv6_flow* fl);
// Sends a segment of a connected socket; the transmit result.
[[nodiscard]] int inet6_csk_xmit(sock* sk, skbuff* skb, ipv6_flow* fl);
// Records a smaller path MTU on the socket's route; the route after the update, or null.
[[nodiscard]] dst* inet6_csk_update_pmtu(sock* sk, u32 mtu);
// The peer as an IPv6 socket address (28 bytes).
void inet6_csk_addr2sockaddr(sock* sk, sockaddr* uaddr);

}  // namespace varnu
