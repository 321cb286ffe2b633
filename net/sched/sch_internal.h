// What the discipline core's files share among themselves: the transmit queue's state seen by
// the run, the tree lock, the RTNL check with its source position, and start-up of the static
// noop queue.
#pragma once

#include <net/gen_stats.h>
#include <net/netlink.h>
#include <net/sch_generic.h>
#include <varnu/bug.h>
#include <varnu/dynamic_queue_limits.h>
#include <varnu/netdevice.h>

namespace varnu {

constexpr unsigned long TXQ_STOPPED_MASK = (1ul << TXQ_STATE_DRV_XOFF) | (1ul << TXQ_STATE_STACK_XOFF);
constexpr unsigned long TXQ_BLOCKED_MASK = TXQ_STOPPED_MASK | (1ul << TXQ_STATE_FROZEN);
constexpr unsigned QDISC_HASH_BUCKETS = DEV_QDISC_HASH_SIZE;

// The bytes the queue's limit still admits: the budget of a one-queue bulk dequeue.
inline int qdisc_avail_bulklimit(const netdev_tx_queue* txq) { return dql_avail(&txq->dql); }
inline bool dev_tx_lockless(const net_device* dev) { return dev->features & DEV_FEAT_LLTX; }
inline bool dev_can_offload_tc(const net_device* dev)
{
    return (dev->features & DEV_FEAT_HW_TC) && dev->ops && dev->ops->setup_tc;
}

// Frees a chain of packets linked through their next links, given up under the
// configuration lock.
inline void sch_free_chain(skbuff* head, skbuff* tail) { rtnl_kfree_skbs(head, tail); }

// The configuration-lock check of a header's inline path, reported once with that position.
#define SCH_ASSERT_RTNL_AT(file, line)                                                \
    do {                                                                              \
        if (unlikely(!::varnu::rtnl_is_locked()))                                     \
            WARN_ONCE(true, "RTNL: assertion failed at %s (%d)\n", file, line);        \
    } while (0)

void netdev_tx_watchdog(wheel_timer* t);
// The device whose queues a stacked device's transmit start time is read from.
net_device* dev_trans_start_real(net_device* dev);

// The message side of the discipline core (sch_netlink.cpp), shared with the class messages:
// the header check with the attribute table and the device, and the capability check.
int tc_parse_request(skbuff* skb, nlmsg_header* n, nla_header** tca, net_device** devp, nl_ext_ack* extack);
bool tc_request_capable(const skbuff* skb);
int pktsched_net_start();
void tc_msg_handlers_register();

}  // namespace varnu
