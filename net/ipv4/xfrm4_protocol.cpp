// The IPv4 protocol handler chains of IPsec: ESP, AH and IPComp packets, their ICMP errors and
// their input notifications go to the entries transform modules registered, highest priority
// first. The protocol's IPv4 table record is installed with the chain's first entry and
// removed with its last, so that without a transform the protocol is simply unknown.
//
// Lock order: xfrm4_protocol_mutex, nothing inside it; the protocol-table calls run after it
// is released (the removal waits for a grace period).
#include <net/xfrm_rcv.h>

#include <net/icmp.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/xfrm_chains.h>
#include <net/xfrm_io.h>
#include <uapi/varnu/icmp.h>
#include <varnu/export.h>
#include <varnu/mutex.h>
#include <varnu/netdev_path.h>
#include <varnu/printk.h>
#include <varnu/skbuff.h>

namespace varnu {

namespace {

DEFINE_MUTEX(xfrm4_protocol_mutex);
xfrm_handler_chains<xfrm4_protocol> chains;  // guarded by xfrm4_protocol_mutex, read under RCU

// No entry took the packet: the protocol is unreachable here.
int unreachable(skbuff* skb)
{
    icmp_send(skb, ICMP_MSG_UNREACHABLE, ICMP_UNREACH_PORT, 0);
    kfree_skb(skb);
    return 0;
}

void start_input_cb(skbuff* skb)
{
    xfrm_input_cb* cb = XFRM_INPUT_CB(skb);
    cb->tunnel = XFRM_TUNNEL_NONE;
    cb->family = AF_INET;
    cb->daddroff = u8(offsetof(ipv4_hdr, daddr));
}

int receive(xfrm4_protocol* const& chain, skbuff* skb)
{
    XFRM_INPUT_CB(skb)->tunnel = XFRM_TUNNEL_NONE;
    int ret = xfrm_chain_call(chain, -EINVAL, -EINVAL, [&](xfrm4_protocol* h) { return h->handler(skb); });
    return ret == -EINVAL ? unreachable(skb) : ret;
}

int error(xfrm4_protocol* const& chain, skbuff* skb, u32 info)
{
    return xfrm_chain_call(chain, -ENOENT, -ENOENT, [&](xfrm4_protocol* h) {
        return h->err_handler(skb, info) == 0 ? 0 : -ENOENT;
    });
}

int esp4_rcv(skbuff* skb) { return receive(chains.esp, skb); }
int esp4_err(skbuff* skb, u32 info) { return error(chains.esp, skb, info); }
int ah4_rcv(skbuff* skb) { return receive(chains.ah, skb); }
int ah4_err(skbuff* skb, u32 info) { return error(chains.ah, skb, info); }
int ipcomp4_rcv(skbuff* skb) { return receive(chains.comp, skb); }
int ipcomp4_err(skbuff* skb, u32 info) { return error(chains.comp, skb, info); }

const inet_protocol esp4_protocol = {
    .handler = esp4_rcv,
    .err_handler = esp4_err,
    .no_policy = 1,
    .netns_ok = 1,
};
const inet_protocol ah4_protocol = {
    .handler = ah4_rcv,
    .err_handler = ah4_err,
    .no_policy = 1,
    .netns_ok = 1,
};
const inet_protocol ipcomp4_protocol = {
    .handler = ipcomp4_rcv,
    .err_handler = ipcomp4_err,
    .no_policy = 1,
    .netns_ok = 1,
};

const inet_protocol* record_of(unsigned char protocol)
{
    switch (protocol) {
    case IPPROTO_ESP:
        return &esp4_protocol;
    case IPPROTO_AH:
        return &ah4_protocol;
    case IPPROTO_COMP:
        return &ipcomp4_protocol;
    default:
        return nullptr;
    }
}

}  // namespace

int xfrm4_rcv_cb(skbuff* skb, u8 protocol, int err)
{
    xfrm4_protocol** chain = chains.of(protocol);
    if (!chain)
        return 0;
    // Entries are asked while they answer positive; the first other answer stands.
    for (xfrm4_protocol* h = rcu_dereference(*chain); h; h = rcu_dereference(h->next)) {
        int ret = h->cb_handler(skb, err);
        if (ret <= 0)
            return ret;
    }
    return 0;
}

int xfrm4_rcv_encap(skbuff* skb, int nexthdr, u32 spi, int encap_type)
{
    xfrm4_protocol** chain = nexthdr >= 0 && nexthdr <= 255 ? chains.of(u8(nexthdr)) : nullptr;
    if (!chain)
        return unreachable(skb);
    start_input_cb(skb);
    int ret = xfrm_chain_call(*chain, -EINVAL, -EINVAL, [&](xfrm4_protocol* h) {
        return h->input_handler(skb, nexthdr, spi, encap_type);
    });
    return ret == -EINVAL ? unreachable(skb) : ret;
}
EXPORT_SYMBOL(xfrm4_rcv_encap);

int xfrm4_rcv(skbuff* skb)
{
    start_input_cb(skb);
    return xfrm_input(skb, ip_hdr(skb)->protocol, 0, 0);
}
EXPORT_SYMBOL(xfrm4_rcv);

int xfrm4_protocol_register(xfrm4_protocol* handler, unsigned char protocol)
{
    return xfrm_chain_register(chains, &xfrm4_protocol_mutex, handler, protocol, inet_add_protocol, record_of(protocol), __func__);
}
EXPORT_SYMBOL(xfrm4_protocol_register);

int xfrm4_protocol_deregister(xfrm4_protocol* handler, unsigned char protocol)
{
    return xfrm_chain_deregister(chains, &xfrm4_protocol_mutex, handler, protocol, inet_del_protocol, record_of(protocol), __func__);
}
EXPORT_SYMBOL(xfrm4_protocol_deregister);

}  // namespace varnu
