// The spanning tree's outer interface: enabling and disabling ports and bridges, switching
// between no, kernel and user-space spanning tree, the bridge id, and the parameter setters.
//
// The setters run under the routing-netlink lock and take the bridge lock with bottom halves
// off themselves, except br_stp_port_priority_set and br_stp_port_cost_set, whose callers hold
// it. br_stp_mode_set runs the user-space program without the bridge lock.
#include "br_private.h"

#include <net/net_namespace.h>
#include <net/sch_generic.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/errno.h>
#include <varnu/etherdevice.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/printk.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/time.h>
#include <varnu/timer.h>
#include <varnu/umh.h>
#include <varnu/workqueue.h>

namespace varnu {

namespace {

constexpr const char* BR_STP_PROG = "/sbin/bridge-stp";

u16 make_port_id(u8 priority, u16 port_no) { return u16((priority << BR_PORT_BITS) | (port_no & BR_PORT_MASK)); }

// Runs the user-space program for `br` with `verb`: its result, or -ENOENT outside the initial
// namespace, where the program is never run.
int run_stp_program(br_bridge* br, const char* verb)
{
    if (netdev_namespace(br->dev) != &init_net)
        return -ENOENT;
    char* argv[] = {const_cast<char*>(BR_STP_PROG), br->dev->name, const_cast<char*>(verb), nullptr};
    char* envp[] = {nullptr};
    return call_usermodehelper(BR_STP_PROG, argv, envp, UMH_WAIT_PROC);
}

void port_id_addr_replace(br_bridge_id* id, const u8* old_addr, const u8* new_addr)
{
    if (!memcmp(id->addr, old_addr, BR_ADDR_LEN))
        memcpy(id->addr, new_addr, BR_ADDR_LEN);
}

bool set_time_in_range(unsigned long* configured, unsigned long* in_effect, bool root, unsigned long t, unsigned long lo,
                       unsigned long hi)
{
    if (t < lo || t > hi)
        return false;
    *configured = t;
    if (root)
        *in_effect = t;
    return true;
}

// Kernel spanning tree starting on a bridge whose ports may already forward (they do without
// spanning tree): every port that is not disabled starts over from blocking as its own
// designated port, and those that keep a role go through listening and learning, so that no
// port forwards before the tree is known (two forwarding ports onto one segment loop frames).
// What a port learned in an earlier run is forgotten with it. Bridge lock held.
void kernel_stp_restart_ports(br_bridge* br)
{
    bool was_root = br_stp_is_root(br);
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (p->state != BR_STATE_DISABLED)
            br_stp_port_init(p);
    br_stp_reselect(br);
    br_stp_port_states_select(br);
    if (br_stp_is_root(br) && !was_root)
        br_stp_become_root(br);
}

}  // namespace

void br_stp_port_init(bridge_port* p)
{
    p->port_id = make_port_id(p->priority, p->port_no);
    br_stp_port_designate(p);
    br_stp_state_enter(p, BR_STATE_BLOCKING);
    p->change_ack = 0;
    p->config_pending = 0;
    // The switch-offload hook for the ageing time takes any value and does nothing more.
}

void br_stp_port_enable(bridge_port* p)
{
    br_stp_port_init(p);
    br_stp_port_states_select(p->br);
    br_link_notify(RTM_NEWLINK, p->br, p);
}

void br_stp_port_disable(bridge_port* p)
{
    br_bridge* br = p->br;
    bool was_root = br_stp_is_root(br);
    br_stp_port_designate(p);
    br_stp_state_enter(p, BR_STATE_DISABLED);
    p->change_ack = 0;
    p->config_pending = 0;
    br_link_notify(RTM_NEWLINK, p->br, p);
    del_timer(&p->message_age_timer);
    del_timer(&p->forward_delay_timer);
    del_timer(&p->hold_timer);
    if (!p->backup_port)
        br_fdb_delete_port_entries(br, p, 0, false);
    br_mcast_port_down(p);
    br_stp_reselect(br);
    br_stp_port_states_select(br);
    if (br_stp_is_root(br) && !was_root)
        br_stp_become_root(br);
}

void br_stp_bridge_enable(br_bridge* br)
{
    spin_lock_bh_guard g(&br->lock);
    if (br->stp_state == BR_KERNEL_STP)
        mod_timer(&br->hello_timer, jiffies + br->hello_time);
    mod_delayed_work(system_long_wq, &br->gc_work, 25);
    br_stp_config_generate(br);
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (netdev_started(p->dev) && netdev_oper_up(p->dev))
            br_stp_port_enable(p);
}

void br_stp_bridge_disable(br_bridge* br)
{
    spin_lock_bh(&br->lock);
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (p->state != BR_STATE_DISABLED)
            br_stp_port_disable(p);
    br_topology_change_set(br, false);
    br->topology_change_detected = 0;
    spin_unlock_bh(&br->lock);
    del_timer_sync(&br->hello_timer);
    del_timer_sync(&br->topology_change_timer);
    del_timer_sync(&br->tcn_timer);
    cancel_delayed_work_sync(&br->gc_work);
}

void br_stp_forward_delay_store(br_bridge* br, unsigned long t)
{
    br->bridge_forward_delay = t;
    if (br_stp_is_root(br))
        br->forward_delay = t;
}

int br_stp_mode_set(br_bridge* br, unsigned long value)
{
    ASSERT_RTNL();
    if (value && br->stp_state == BR_NO_STP) {
        int r = run_stp_program(br, "start");
        if (r && r != -ENOENT)
            pr_err("%s: failed to start userspace STP (%d)\n", br->dev->name, r);
        spin_lock_bh_guard g(&br->lock);
        unsigned long fd = br->bridge_forward_delay;
        br_stp_forward_delay_store(br, fd < BR_MIN_FORWARD_DELAY   ? BR_MIN_FORWARD_DELAY
                                       : fd > BR_MAX_FORWARD_DELAY ? BR_MAX_FORWARD_DELAY
                                                                   : fd);
        if (r == 0) {
            br->stp_state = BR_USER_STP;
        } else {
            br->stp_state = BR_KERNEL_STP;
            if (br->dev->flags & IFACE_UP)
                mod_timer(&br->hello_timer, jiffies + br->hello_time);
            kernel_stp_restart_ports(br);
        }
    } else if (!value && br->stp_state != BR_NO_STP) {
        bool was_user = br->stp_state == BR_USER_STP;
        if (was_user) {
            int r = run_stp_program(br, "stop");
            if (r)
                pr_err("%s: failed to stop userspace STP (%d)\n", br->dev->name, r);
        }
        spin_lock_bh_guard g(&br->lock);
        br->stp_state = BR_NO_STP;
        // Ports the daemon left blocking move on now that no spanning tree holds them.
        if (was_user)
            br_stp_port_states_select(br);
    }
    return 0;
}

void br_stp_bridge_addr_change(br_bridge* br, const u8* addr)
{
    bool was_root = br_stp_is_root(br);
    br_fdb_bridge_addr_change(br, addr);
    u8 old_addr[BR_ADDR_LEN];
    memcpy(old_addr, br->bridge_id.addr, BR_ADDR_LEN);
    memcpy(br->bridge_id.addr, addr, BR_ADDR_LEN);
    memcpy(br->dev->dev_addr, addr, BR_ADDR_LEN);
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        port_id_addr_replace(&p->designated_bridge, old_addr, addr);
        port_id_addr_replace(&p->designated_root, old_addr, addr);
    }
    br_stp_reselect(br);
    br_stp_port_states_select(br);
    if (br_stp_is_root(br) && !was_root)
        br_stp_become_root(br);
}

bool br_stp_bridge_id_recalc(br_bridge* br)
{
    if (br->dev->addr_assign_type == ADDR_ASSIGN_SET)
        return false;
    static const u8 none[BR_ADDR_LEN] = {};
    const u8* lowest = nullptr;
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (!lowest || memcmp(p->dev->dev_addr, lowest, BR_ADDR_LEN) < 0)
            lowest = p->dev->dev_addr;
    if (!lowest)
        lowest = none;
    if (!memcmp(br->bridge_id.addr, lowest, BR_ADDR_LEN))
        return false;
    br_stp_bridge_addr_change(br, lowest);
    return true;
}

void br_stp_bridge_priority_set(br_bridge* br, u16 priority)
{
    spin_lock_bh_guard g(&br->lock);
    bool was_root = br_stp_is_root(br);
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        if (p->state != BR_STATE_DISABLED && br_stp_port_is_designated(p)) {
            p->designated_bridge.prio[0] = u8(priority >> 8);
            p->designated_bridge.prio[1] = u8(priority);
        }
    }
    br->bridge_id.prio[0] = u8(priority >> 8);
    br->bridge_id.prio[1] = u8(priority);
    br_stp_reselect(br);
    br_stp_port_states_select(br);
    if (br_stp_is_root(br) && !was_root)
        br_stp_become_root(br);
}

int br_stp_port_priority_set(bridge_port* p, unsigned long priority)
{
    if (priority > BR_PORT_PRIO_MAX)
        return -ERANGE;
    u16 new_id = make_port_id(u8(priority), p->port_no);
    if (br_stp_port_is_designated(p))
        p->designated_port = new_id;
    p->port_id = new_id;
    p->priority = u8(priority);
    if (!memcmp(&p->designated_bridge, &p->br->bridge_id, sizeof(br_bridge_id)) && p->port_id < p->designated_port) {
        br_stp_port_designate(p);
        br_stp_port_states_select(p->br);
    }
    return 0;
}

int br_stp_port_cost_set(bridge_port* p, unsigned long cost)
{
    if (cost < BR_MIN_PATH_COST || cost > BR_MAX_PATH_COST)
        return -ERANGE;
    p->flags |= BR_ADMIN_COST;
    p->path_cost = u32(cost);
    br_stp_reselect(p->br);
    br_stp_port_states_select(p->br);
    return 0;
}

int br_stp_hello_time_set(br_bridge* br, unsigned long val)
{
    unsigned long t = clock_t_to_jiffies(val);
    spin_lock_bh_guard g(&br->lock);
    if (!set_time_in_range(&br->bridge_hello_time, &br->hello_time, br_stp_is_root(br), t,
                           BR_MIN_HELLO_TIME, BR_MAX_HELLO_TIME))
        return -ERANGE;
    return 0;
}

int br_stp_max_age_set(br_bridge* br, unsigned long val)
{
    unsigned long t = clock_t_to_jiffies(val);
    spin_lock_bh_guard g(&br->lock);
    if (!set_time_in_range(&br->bridge_max_age, &br->max_age, br_stp_is_root(br), t, BR_MIN_MAX_AGE,
                           BR_MAX_MAX_AGE))
        return -ERANGE;
    return 0;
}

int br_stp_forward_delay_set(br_bridge* br, unsigned long val)
{
    unsigned long t = clock_t_to_jiffies(val);
    spin_lock_bh_guard g(&br->lock);
    if (br->stp_state != BR_NO_STP && (t < BR_MIN_FORWARD_DELAY || t > BR_MAX_FORWARD_DELAY))
        return -ERANGE;
    br_stp_forward_delay_store(br, t);
    return 0;
}

int br_ageing_time_set(br_bridge* br, unsigned long val)
{
    unsigned long t = clock_t_to_jiffies(val);
    {
        spin_lock_bh_guard g(&br->lock);
        br->bridge_ageing_time = t;
        br->ageing_time = t;
    }
    mod_delayed_work(system_long_wq, &br->gc_work, 0);
    return 0;
}

}  // namespace varnu
