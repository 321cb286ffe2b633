// The IPv6 protocol handler chains of IPsec, the twin of net/ipv4/xfrm4_protocol.cpp: ESP, AH
// and IPComp next headers, their ICMPv6 errors and input notifications go to the registered
// entries, highest priority first; the IPv6 protocol table holds a protocol while its chain
// has entries. IPv6 has no UDP encapsulation entry.
//
// Lock order: xfrm6_protocol_mutex, nothing inside it.
#include <net/xfrm_rcv.h>

#include <net/icmpv6.h>
#include <net/ipv6.h>
#include <net/xfrm_chains.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmpv6.h>
#include <varnu/export.h>
#include <varnu/mutex.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>

namespace varnu {

namespace {


DEFINE_MUTEX(xfrm6_protocol_mutex);
xfrm_handler_chains<xfrm6_protocol> chains;  // guarded by xfrm6_protocol_mutex, read under RCU

// The chain head comes by reference, so it is loaded inside the chain walk and not by the caller.
// A handler declines a packet with -EINVAL; another result means it took the packet and is
// returned as it is.
int receive(xfrm6_protocol* const& chain, skbuff* skb)
{
    // The control block may still hold data of an earlier layer, so the field is cleared before a
    // handler can read it.
    XFRM_INPUT_CB(skb)->tunnel = XFRM_TUNNEL_NONE;
    int ret = xfrm_chain_call(chain, -EINVAL, -EINVAL, [&](xfrm6_protocol* h) { return h->handler(skb); });
    if (ret != -EINVAL)
        return ret;
    // Nobody took the packet. The ICMPv6 error quotes it, so it is freed only afterwards, and 0
    // tells the caller it is consumed.
    icmp6_send(skb, ICMP6_MSG_DEST_UNREACH, ICMP6_UNREACH_PORT, 0, nullptr, inet6_cb(skb));
    kfree_skb(skb);
    return 0;
}

// A handler result of 0 means the error was dealt with. Others are folded into -ENOENT, so a
// handler that returns -EINVAL, say, does not end the search.
int error(xfrm6_protocol* const& chain, skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info)
{
    return xfrm_chain_call(chain, -ENOENT, -ENOENT, [&](xfrm6_protocol* h) {
        return h->err_handler(skb, opt, type, code, offset, info) == 0 ? 0 : -ENOENT;
    });
}

int esp6_rcv(skbuff* skb) { return receive(chains.esp, skb); }
int esp6_err(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info)
{
    return error(chains.esp, skb, opt, type, code, offset, info);
}
int ah6_rcv(skbuff* skb) { return receive(chains.ah, skb); }
int ah6_err(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info)
{
    return error(chains.ah, skb, opt, type, code, offset, info);
}
int ipcomp6_rcv(skbuff* skb) { return receive(chains.comp, skb); }
int ipcomp6_err(skbuff* skb, inet6_rcv_cb* opt, u8 type, u8 code, int offset, u32 info)
{
    return error(chains.comp, skb, opt, type, code, offset, info);
}

// This and the two records below skip the policy check on entry, since the inner packet can be
// matched to a policy only after its transform is undone.
const inet6_protocol esp6_protocol = {
    .rcv_handler = esp6_rcv,
    .icmp_err_handler = esp6_err,
    .flags = INET6_PROTO_SKIP_POLICY,
};
const inet6_protocol ah6_protocol = {
    .rcv_handler = ah6_rcv,
    .icmp_err_handler = ah6_err,
    .flags = INET6_PROTO_SKIP_POLICY,
};
const inet6_protocol ipcomp6_protocol = {
    .rcv_handler = ipcomp6_rcv,
    .icmp_err_handler = ipcomp6_err,
    .flags = INET6_PROTO_SKIP_POLICY,
};

// Registration and removal must name the same record, so both take its address from here. Other
// protocols give null.
const inet6_protocol* record_of(unsigned char protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp6_protocol;
    case IPPROTO_AH:
        return &ah6_protocol;
    case IPPROTO_COMP:
        return &ipcomp6_protocol;
    default:
        return nullptr;
    }
}

}  // namespace

// A positive result passes the notification to the next handler; 0 or a negative one ends the walk
// and is returned. A protocol without a chain gives 0. The caller must be inside an RCU read
// section.
int xfrm6_rcv_cb(skbuff* skb, u8 protocol, int err)
{
    xfrm6_protocol** chain = chains.of(protocol);
    if (!chain)
        return 0;
    for (xfrm6_protocol* h = rcu_dereference(*chain); h; h = rcu_dereference(h->next)) {
        int ret = h->cb_handler(skb, err);
        if (ret <= 0)
            return ret;
    }
    return 0;
}

int xfrm6_rcv_spi(skbuff* skb, int nexthdr, u32 spi, void* tunnel)
{
    xfrm_input_cb* cb = XFRM_INPUT_CB(skb);
    // Only whether a tunnel was given is recorded, not the pointer.
    cb->tunnel = tunnel ? XFRM_TUNNEL_IP6 : XFRM_TUNNEL_NONE;
    cb->family = AF_INET6;
    // The destination address starts at byte 24 of the IPv6 header, so the offset fits the u8.
    cb->daddroff = u8(offsetof(ipv6_hdr, daddr));
    return xfrm_input(skb, nexthdr, spi, 0);
}
EXPORT_SYMBOL(xfrm6_rcv_spi);

int xfrm6_rcv_tnl(skbuff* skb, void* tunnel)
{
    // nexthdr_off locates the byte that named this protocol, which may sit in an extension header.
    // Without extension headers it is byte 6 of the IPv6 header, and 50 there means ESP. The SPI
    // of 0 says that none has been read yet.
    return xfrm6_rcv_spi(skb, skb_network_header(skb)[inet6_cb(skb)->nexthdr_off], 0, tunnel);
}
EXPORT_SYMBOL(xfrm6_rcv_tnl);

int xfrm6_rcv(skbuff* skb)
{
    return xfrm6_rcv_tnl(skb, nullptr);
}
EXPORT_SYMBOL(xfrm6_rcv);

int xfrm6_protocol_register(xfrm6_protocol* handler, unsigned char protocol)
{
    return xfrm_chain_register(chains, &xfrm6_protocol_mutex, handler, protocol, inet6_add_protocol, record_of(protocol), __func__);
}
EXPORT_SYMBOL(xfrm6_protocol_register);

int xfrm6_protocol_deregister(xfrm6_protocol* handler, unsigned char protocol)
{
    return xfrm_chain_deregister(chains, &xfrm6_protocol_mutex, handler, protocol, inet6_del_protocol, record_of(protocol), __func__);
}
EXPORT_SYMBOL(xfrm6_protocol_deregister);

}  // namespace varnu
