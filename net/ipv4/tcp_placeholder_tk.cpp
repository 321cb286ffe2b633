// PLACEHOLDER: stand-ins for functions built elsewhere in TCP; deleted when they are merged.
#include <net/tcp.h>

#include <varnu/errno.h>

namespace varnu {

int tcp_split_seg(sock*, tcp_queue, skbuff*, u32, unsigned, gfp_t)
{
    return -ENOMEM;
}

void tcp_merge_tx_tstamp(skbuff*, const skbuff*) {}

void tcp_xmit_timer_arm(sock*, int, unsigned long, unsigned long) {}

void tcp_retrans_queue_xmit(sock*) {}

void tcp_retransmit_timer_rearm(sock*) {}

unsigned tcp_send_mss_now(sock*)
{
    return 0;
}

}  // namespace varnu
