// PLACEHOLDER for packet queueing until its handler registry is built, which replaces this
// file: no queue handler can exist, so a queue verdict goes on with the next hook when its
// bypass bit asks for it and otherwise frees the packet, as queueing does without a handler.
#include <varnu/netfilter.h>
#include <varnu/skbuff.h>

namespace varnu {

int nf_queue(skbuff* skb, nf_hook_state* state, unsigned index, unsigned verdict)
{
    (void)state;
    (void)index;
    if (verdict & NF_VERDICT_FLAG_QUEUE_BYPASS)
        return 1;
    kfree_skb(skb);
    return 0;
}

void nf_queue_nf_hook_drop(net_namespace* net)
{
    (void)net;
}

}  // namespace varnu
