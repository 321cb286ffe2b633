// PLACEHOLDER for datagram building until it is built: nothing can be appended or built, so
// every send is refused. Deleted with the change that builds datagram building.
#include <net/ip_datagram.h>
#include <varnu/err.h>
#include <varnu/errno.h>

namespace varnu {

int ip_generic_getfrag(void*, char*, int, int, int, skbuff*) { return -EOPNOTSUPP; }
int ip_append_datagram(sock*, ipv4_flow*, ip_getfrag_fn, void*, int, int, ip_tx_params*, ipv4_route**, unsigned)
{
    return -EOPNOTSUPP;
}
int ip_append_page_frag(sock*, ipv4_flow*, page*, int, size_t, int) { return -EOPNOTSUPP; }
void ip_flush_pending(sock*) {}
skbuff* ip_make_datagram(sock*, ipv4_flow*, ip_getfrag_fn, void*, int, int, ip_tx_params*, ipv4_route**, ip_cork*,
                         unsigned)
{
    return static_cast<skbuff*>(ERR_PTR(-EOPNOTSUPP));
}
int ip_send_built_packet(net_namespace*, skbuff* skb)
{
    kfree_skb(skb);
    return -EOPNOTSUPP;
}
skbuff* ip_build_pending_packet(sock*, ipv4_flow*, skb_list*, ip_cork*) { return nullptr; }

}  // namespace varnu
