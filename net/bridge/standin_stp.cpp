// Stand-ins for spanning tree and the bridge ioctls, until that code lands: ports only change
// between "disabled" and "forwarding", the bridge id never follows the ports.
#include "br_private.h"

#include <net/stp.h>
#include <varnu/errno.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>

namespace varnu {

// stands in until br_stp_if.cpp lands
void br_stp_port_init(bridge_port* p)
{
    p->port_id = u16(p->priority << BR_PORT_BITS | p->port_no);
    p->state = BR_STATE_BLOCKING;
}
void br_stp_state_enter(bridge_port* p, u8 state) { p->state = state; }  // stands in until br_stp.cpp lands
void br_stp_port_enable(bridge_port* p) { p->state = BR_STATE_FORWARDING; }  // stands in until br_stp_if.cpp lands
void br_stp_port_disable(bridge_port* p) { p->state = BR_STATE_DISABLED; }  // stands in until br_stp_if.cpp lands
void br_stp_bridge_enable(br_bridge*) {}  // stands in until br_stp_if.cpp lands
void br_stp_bridge_disable(br_bridge*) {}  // stands in until br_stp_if.cpp lands
// stands in until br_stp_if.cpp lands
void br_stp_bridge_addr_change(br_bridge* br, const u8* addr)
{
    memcpy(br->bridge_id.addr, addr, BR_ADDR_LEN);
    memcpy(br->dev->dev_addr, addr, BR_ADDR_LEN);
}
bool br_stp_bridge_id_recalc(br_bridge*) { return false; }  // stands in until br_stp_if.cpp lands
void br_stp_timers_init(br_bridge*) {}  // stands in until br_stp_timer.cpp lands
void br_stp_port_timers_init(bridge_port*) {}  // stands in until br_stp_timer.cpp lands
void br_bpdu_receive(const stp_proto*, skbuff* skb, net_device*) { kfree_skb(skb); }  // stands in until br_stp_bpdu.cpp lands
int br_ioctl_global(net_namespace*, unsigned, void __user*) { return -ENOIOCTLCMD; }  // stands in until br_ioctl.cpp lands
int br_netdev_ioctl(net_device*, void*, int) { return -EOPNOTSUPP; }  // stands in until br_ioctl.cpp lands

// What netlink and sysfs call: the setters accept and keep nothing, timers read as idle.
void br_stp_port_states_select(br_bridge*) {}  // stands in until br_stp.cpp lands
int br_stp_mode_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_stp_if.cpp lands
void br_stp_bridge_priority_set(br_bridge*, u16) {}  // stands in until br_stp_if.cpp lands
int br_stp_port_priority_set(bridge_port*, unsigned long) { return 0; }  // stands in until br_stp_if.cpp lands
int br_stp_port_cost_set(bridge_port*, unsigned long) { return 0; }  // stands in until br_stp_if.cpp lands
int br_stp_hello_time_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_stp_if.cpp lands
int br_stp_max_age_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_stp_if.cpp lands
int br_stp_forward_delay_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_stp_if.cpp lands
int br_ageing_time_set(br_bridge*, unsigned long) { return 0; }  // stands in until br_stp_if.cpp lands
unsigned long br_timer_remaining(const wheel_timer*) { return 0; }  // stands in until br_stp_timer.cpp lands
// stands in until br_stp_if.cpp lands
int br_bridge_id_format(char* buf, const br_bridge_id*)
{
    buf[0] = '\n';
    buf[1] = 0;
    return 1;
}

}  // namespace varnu
