// The six spanning-tree timers: hello, topology-change notification and topology change per
// bridge; message age, forward delay and hold per port. Each handler runs in the timer
// softirq and takes the bridge lock, which the configuration paths hold with bottom halves
// off, so a handler never runs in the middle of a change.
#include "br_private.h"

#include <net/sch_generic.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

bool bridge_up(const br_bridge* br) { return (br->dev->flags & IFACE_UP) != 0; }

// While the kernel runs spanning tree the handler re-arms itself. If the bridge is down, or the
// tree is run elsewhere, it returns with the timer off until other code arms it again.
void hello_expired(wheel_timer* t)
{
    br_bridge* br = from_timer(t, &br_bridge::hello_timer);
    spin_lock_guard g(&br->lock);
    if (!bridge_up(br))
        return;
    br_stp_config_generate(br);
    // round_jiffies moves the expiry to a whole second, so that it shares a wakeup with other
    // rounded timers.
    if (br->stp_state == BR_KERNEL_STP)
        mod_timer(&br->hello_timer, round_jiffies(jiffies + br->hello_time));
}

// Repeats the notification every bridge_hello_time while the bridge is up and not root. Becoming
// root or going down ends the series, because the timer is then not re-armed.
void tcn_expired(wheel_timer* t)
{
    br_bridge* br = from_timer(t, &br_bridge::tcn_timer);
    spin_lock_guard g(&br->lock);
    if (!br_stp_is_root(br) && bridge_up(br)) {
        br_stp_tcn_xmit(br);
        mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
    }
}

void topology_change_expired(wheel_timer* t)
{
    br_bridge* br = from_timer(t, &br_bridge::topology_change_timer);
    spin_lock_guard g(&br->lock);
    br->topology_change_detected = 0;
    br_topology_change_set(br, false);
}

void message_age_expired(wheel_timer* t)
{
    bridge_port* p = from_timer(t, &bridge_port::message_age_timer);
    br_bridge* br = p->br;
    const br_bridge_id* id = &p->designated_bridge;
    // Read without the lock, this check just avoids logging for a disabled port. The check
    // repeated under the lock is the one that decides.
    if (p->state == BR_STATE_DISABLED)
        return;
    pr_info("%s: port %u(%s) neighbor %.2x%.2x.%pM lost\n", br->dev->name, unsigned(p->port_no),
            p->dev->name, id->prio[0], id->prio[1], id->addr);
    spin_lock_guard g(&br->lock);
    // The port may have been disabled while the message went out.
    if (p->state == BR_STATE_DISABLED)
        return;
    // Sampled before the port is designated and the root reselected, so that br_stp_become_root
    // runs on a change from non-root to root and not when the bridge was root already.
    bool was_root = br_stp_is_root(br);
    br_stp_port_designate(p);
    br_stp_reselect(br);
    br_stp_port_states_select(br);
    if (br_stp_is_root(br) && !was_root)
        br_stp_become_root(br);
}

// Each expiry moves the port one state on, so listening to forwarding takes two periods: with a
// forward_delay of 15 seconds, 15 in listening and 15 in learning. The second step does not re-arm
// the timer.
void forward_delay_expired(wheel_timer* t)
{
    bridge_port* p = from_timer(t, &bridge_port::forward_delay_timer);
    br_bridge* br = p->br;
    spin_lock_guard g(&br->lock);
    if (p->state == BR_STATE_LISTENING) {
        br_stp_state_enter(p, BR_STATE_LEARNING);
        mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
    } else if (p->state == BR_STATE_LEARNING) {
        br_stp_state_enter(p, BR_STATE_FORWARDING);
        // One enabled port whose designated bridge is this bridge is enough to report a topology
        // change, so the loop stops at the first match.
        for (bridge_port* q : list_entries(&br->port_list, &bridge_port::list)) {
            if (q->state != BR_STATE_DISABLED &&
                !memcmp(&q->designated_bridge, &br->bridge_id, sizeof(br_bridge_id))) {
                br_stp_topology_change_detected(br);
                break;
            }
        }
        netif_carrier_on(br->dev);
    }
    br_link_notify(RTM_NEWLINK, p->br, p);
}

// Sends the configuration message that was marked pending while the hold timer ran.
void hold_expired(wheel_timer* t)
{
    bridge_port* p = from_timer(t, &bridge_port::hold_timer);
    spin_lock_guard g(&p->br->lock);
    if (p->config_pending)
        br_stp_config_send(p);
}

}  // namespace

// Binds the handlers without starting the timers, so it must run before the first mod_timer on any
// of them.
void br_stp_timers_init(br_bridge* br)
{
    timer_setup(&br->hello_timer, hello_expired, 0);
    timer_setup(&br->tcn_timer, tcn_expired, 0);
    timer_setup(&br->topology_change_timer, topology_change_expired, 0);
}

void br_stp_port_timers_init(bridge_port* p)
{
    timer_setup(&p->message_age_timer, message_age_expired, 0);
    timer_setup(&p->forward_delay_timer, forward_delay_expired, 0);
    timer_setup(&p->hold_timer, hold_expired, 0);
}

// The remaining time is in clock ticks, the unit user space reads, and is 0 for a timer that is
// not pending.
unsigned long br_timer_remaining(const wheel_timer* t)
{
    if (!timer_pending(t))
        return 0;
    long left = long(t->expires - u32(jiffies));
    return left > 0 ? jiffies_to_clock_t(static_cast<unsigned long>(left)) : 0;
}

// Writes 18 characters and a terminating null, hence the 19: four hex digits of priority, a dot,
// twelve of address and a newline, as in "8000.001122334455". The caller's buffer must have that
// room, and 18 is returned.
int br_bridge_id_format(char* buf, const br_bridge_id* id)
{
    return snprintf(buf, 19, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id->prio[0], id->prio[1], id->addr[0],
                    id->addr[1], id->addr[2], id->addr[3], id->addr[4], id->addr[5]);
}

}  // namespace varnu
