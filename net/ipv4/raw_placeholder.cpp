// PLACEHOLDER for raw IPv4 sockets until they are built: no raw socket can exist yet, so none
// matches a received packet, and a packet offered to one is freed. Deleted with the change
// that builds raw sockets.
#include <net/raw.h>
#include <net/sock.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>

namespace varnu {

int raw_deliver_local(skbuff* skb, int protocol) { return 0; }

int raw_receive_one(sock* sk, skbuff* skb)
{
    kfree_skb(skb);
    return -EPROTONOSUPPORT;  // no raw socket layer to queue on
}

}  // namespace varnu

namespace varnu {

// Never registered: its slot of the count table is the one no protocol takes, so no raw
// socket is ever counted in use.
proto raw_prot = {.inuse_idx = PROTO_INUSE_NR - 1, .name = "RAW"};

}  // namespace varnu
