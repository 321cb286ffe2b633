// PLACEHOLDER queueing layer (see include/net/sch_generic.h): until disciplines exist no
// transmit queue has one, so the device core never hands a packet to them; what it calls of
// the layer on other paths does nothing.
#include <net/sch_generic.h>
#include <varnu/netdevice.h>

namespace varnu {

int qdisc_xmit_skb(skbuff* skb, Qdisc*, net_device*, netdev_tx_queue*)
{
    kfree_skb(skb);
    return XMIT_DROP;
}

bool qdisc_run_begin(Qdisc*)
{
    return false;
}

void qdisc_run_packets(Qdisc*) {}
void qdisc_run_end(Qdisc*) {}
void __netdev_watchdog_up(net_device*) {}
void netdev_qdisc_real_num_tx_changed(net_device*, unsigned int) {}
void netdev_reset_queue_qdisc(netdev_tx_queue*) {}

}  // namespace varnu
