// blackhole: every packet is freed and counted as a drop, yet the sender hears of success.
#include <net/sch_generic.h>

namespace varnu {

namespace {

int blackhole_qdisc_enqueue(skbuff* skb, Qdisc* sch, skbuff** to_free)
{
    qdisc_drop(skb, sch, to_free);
    return XMIT_SUCCESS | XMIT_BYPASS;
}

skbuff* blackhole_qdisc_dequeue(Qdisc*) { return nullptr; }

}  // namespace

Qdisc_ops blackhole_qdisc_ops = {
    .id = "blackhole",
    .enqueue = blackhole_qdisc_enqueue,
    .dequeue = blackhole_qdisc_dequeue,
    .peek = blackhole_qdisc_dequeue,
};

}  // namespace varnu
