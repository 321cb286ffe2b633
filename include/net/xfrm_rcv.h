// The IPv4 and IPv6 ends of IPsec: the protocol handler chains of ESP (50), AH (51) and
// IPComp (108), which transform modules join by priority, the start of IPsec input for each
// family, ESP-in-UDP decapsulation, and the families' state records (header extraction,
// transport-mode finishing, output start, local error reports).
//
// Locking: each family's chains change under its own mutex (sleeping context) and are read
// under RCU from the softirq; a deregistration waits for receive processing in progress.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct inet6_rcv_cb;
struct net_namespace;
struct skbuff;
struct sock;
union xfrm_address;
struct xfrm_state;

// A chain entry, provided by a transform module; every operation must be set.
struct xfrm4_protocol {
    int (*handler)(skbuff* skb);
    int (*input_handler)(skbuff* skb, int nexthdr, u32 spi, int encap_type);
    int (*cb_handler)(skbuff* skb, int err);
    int (*err_handler)(skbuff* skb, u32 info);
    xfrm4_protocol* next;  // RCU
    int priority;          // higher runs first
};

struct xfrm6_protocol {
    int (*handler)(skbuff* skb);
    int (*cb_handler)(skbuff* skb, int err);
    int (*err_handler)(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info);
    xfrm6_protocol* next;  // RCU
    int priority;
};

// 0, -EINVAL (not 50, 51 or 108), -EEXIST (equal priority) or -EAGAIN (the protocol table
// refused; the entry stays in the chain).
[[nodiscard]] int xfrm4_protocol_register(xfrm4_protocol* handler, unsigned char protocol);
// 0, -EINVAL, -ENOENT or -EAGAIN; returns after receive processing in progress has finished.
int xfrm4_protocol_deregister(xfrm4_protocol* handler, unsigned char protocol);
[[nodiscard]] int xfrm6_protocol_register(xfrm6_protocol* handler, unsigned char protocol);
int xfrm6_protocol_deregister(xfrm6_protocol* handler, unsigned char protocol);

// ---- IPv4 ----
int xfrm4_rcv(skbuff* skb);
int xfrm4_rcv_encap(skbuff* skb, int nexthdr, u32 spi, int encap_type);
// The UDP socket's encapsulation hook: 1 leaves the packet to UDP, 0 consumed it.
int xfrm4_udp_encap_rcv(sock* sk, skbuff* skb);
int xfrm4_rcv_cb(skbuff* skb, u8 protocol, int err);
int xfrm4_extract_header(skbuff* skb);
int xfrm4_extract_input(xfrm_state* x, skbuff* skb);
int xfrm4_transport_finish(skbuff* skb, int async);
[[nodiscard]] int xfrm4_extract_output(xfrm_state* x, skbuff* skb);
int xfrm4_output(net_namespace* net, sock* sk, skbuff* skb);
int xfrm4_output_finish(sock* sk, skbuff* skb);
void xfrm4_local_error(skbuff* skb, u32 mtu);

// ---- IPv6 ----
int xfrm6_rcv_spi(skbuff* skb, int nexthdr, u32 spi, void* tunnel);
int xfrm6_rcv_tnl(skbuff* skb, void* tunnel);
int xfrm6_rcv(skbuff* skb);
// 1 when an association found by address took the packet, else -1 (the caller frees it).
int xfrm6_input_addr(skbuff* skb, xfrm_address* daddr, xfrm_address* saddr, u8 proto);
int xfrm6_rcv_cb(skbuff* skb, u8 protocol, int err);
int xfrm6_extract_header(skbuff* skb);
int xfrm6_extract_input(xfrm_state* x, skbuff* skb);
int xfrm6_transport_finish(skbuff* skb, int async);
[[nodiscard]] int xfrm6_extract_output(xfrm_state* x, skbuff* skb);
int xfrm6_output(net_namespace* net, sock* sk, skbuff* skb);
int xfrm6_output_finish(sock* sk, skbuff* skb);
void xfrm6_local_error(skbuff* skb, u32 mtu);
void xfrm6_local_rxpmtu(skbuff* skb, u32 mtu);

// ---- family start-up (called by ipsec4_init / ipsec6_init and xfrm6_cleanup) ----
// The IPv4 state record (family 2) and input record: 0 or the registration's error.
[[nodiscard]] int xfrm4_state_init();
void xfrm4_state_fini();
[[nodiscard]] int xfrm4_protocol_init();
void xfrm4_protocol_fini();
// The IPv6 ones (family 10).
[[nodiscard]] int xfrm6_state_register();
void xfrm6_state_unregister();
[[nodiscard]] int xfrm6_protocol_init();
void xfrm6_input_unregister();

}  // namespace varnu
