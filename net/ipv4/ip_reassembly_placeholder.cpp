// PLACEHOLDER for IPv4 reassembly until the fragment queues are built: a fragment cannot be
// completed, so it is counted as a reassembly request that failed and dropped. Deleted with
// the change that builds reassembly.
#include <net/ip.h>
#include <varnu/errno.h>

namespace varnu {

int ip_defrag(net_namespace* n, skbuff* skb, u32 user)
{
    ip_count(n, IP_CNT_REASM_REQDS);
    ip_count(n, IP_CNT_REASM_FAILS);
    kfree_skb(skb);
    return -ENOTSUPP;
}

}  // namespace varnu
