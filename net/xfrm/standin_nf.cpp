// STAND-IN (deleted at merge) for the IPsec input, output, registries and association lookups
// the IPv4 and IPv6 receive chains call, until those land: no input record, state record or
// association exists here, input and output drop, and the security path is a bare extension.
#include <net/xfrm_io.h>

#include <varnu/errno.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

int xfrm_input(skbuff* skb, int, u32, int)
{
    kfree_skb(skb);
    return 0;
}

int xfrm_trans_queue(skbuff* skb, int (*finish)(net_namespace* net, sock* sk, skbuff* skb))
{
    return finish(nullptr, skb->sk, skb);
}

int xfrm_output(sock*, skbuff* skb)
{
    kfree_skb(skb);
    return 0;
}

void xfrm_local_error(skbuff*, int) {}

int xfrm_input_register_afinfo(const xfrm_input_afinfo*) { return 0; }
int xfrm_input_unregister_afinfo(const xfrm_input_afinfo*) { return 0; }
int xfrm_state_register_afinfo(xfrm_state_afinfo*) { return 0; }
int xfrm_state_unregister_afinfo(xfrm_state_afinfo*) { return 0; }
xfrm_state_afinfo* xfrm_state_afinfo_get_rcu(unsigned) { return nullptr; }

security_path* secpath_set(skbuff* skb)
{
    security_path* sp = skb_sec_path(skb);
    if (sp)
        return sp;
    sp = static_cast<security_path*>(skb_ext_add(skb, SKB_EXT_SEC_PATH));
    if (sp)
        memset(sp, 0, sizeof(*sp));
    return sp;
}

xfrm_state* xfrm_state_lookup_byaddr(net_namespace*, u32, const xfrm_address*, const xfrm_address*, u8, u16)
{
    return nullptr;
}

int xfrm_state_check_expire(xfrm_state*) { return 0; }

}  // namespace varnu
