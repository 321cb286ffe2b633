// Stand-ins for the forwarding files' functions that the multicast files call.
#include "br_private.h"

#include <varnu/netdevice.h>
#include <varnu/skbuff.h>

namespace varnu {

// Stands in until the forwarding path lands: the frame goes to its device's transmit queue.
int br_dev_queue_push_xmit(net_namespace*, sock*, skbuff* skb)
{
    skb_push(skb, 14);
    (void)dev_queue_xmit(skb);
    return 0;
}

}  // namespace varnu
