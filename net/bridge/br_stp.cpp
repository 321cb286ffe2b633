// The 802.1D spanning-tree machine of a bridge: root and designated-port selection, port
// states, topology changes and the reaction to received configuration and notification BPDUs.
//
// Everything here runs under the bridge lock: configuration paths take it with bottom halves
// off, the BPDU receiver and the timer handlers (br_stp_bpdu.cpp, br_stp_timer.cpp) take it in
// softirq context. Bridge and port ids compare as 8 unsigned bytes, the smaller being better.
#include "br_private.h"

#include <net/sch_generic.h>
#include <uapi/varnu/rtnetlink.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace varnu {

namespace {

// Works out which port leads to the root bridge and which ports speak for their segment, and from
// that which may forward. A received configuration that beats what a port holds is stored in its
// designated_* fields. Reselection derives root_id, root_path_cost and root_port from those fields
// and claims the ports this bridge should serve, then state selection turns the roles into port
// states. The order matters, since each step reads what the one before wrote. Sending copies the
// bridge's fields into a BPDU, with the hold timer spacing the sends.
constexpr const char* state_names[] = {"disabled", "listening", "learning", "forwarding", "blocking"};

// The comparison starts at prio and runs on through the address, so the priority bytes decide
// first and the address only breaks a tie.
int id_cmp(const br_bridge_id& a, const br_bridge_id& b) { return memcmp(a.prio, b.prio, sizeof(br_bridge_id)); }

bool id_equal(const br_bridge_id& a, const br_bridge_id& b) { return id_cmp(a, b) == 0; }

// The role is not stored but read off the port's fields: it is designated while they name this
// bridge and this very port. Changing bridge_id or port_id without updating those fields therefore
// silently takes the role away.
bool port_is_designated(const bridge_port* p)
{
    return id_equal(p->designated_bridge, p->br->bridge_id) && p->designated_port == p->port_id;
}

// Whether port `p` is a better root port than the current candidate `root`.
bool root_port_better(const bridge_port* p, const bridge_port* root)
{
    if (!root)
        return true;
    int t = id_cmp(p->designated_root, root->designated_root);
    if (t)
        return t < 0;
    // The cost through a port is what its neighbour advertises plus the port's own cost: 10 + 4 =
    // 14 beats 0 + 19 = 19, although the second neighbour is nearer the root.
    u32 pc = p->designated_cost + p->path_cost;
    u32 rc = root->designated_cost + root->path_cost;
    if (pc != rc)
        return pc < rc;
    t = id_cmp(p->designated_bridge, root->designated_bridge);
    if (t)
        return t < 0;
    if (p->designated_port != root->designated_port)
        return p->designated_port < root->designated_port;
    return p->port_id < root->port_id;
}

// A designated port holds this bridge's own claim, so it cannot lead to the root. The strict
// comparison also demands a root better than this bridge itself; if no port has heard of one, the
// bridge is root.
bool root_port_qualifies(const bridge_port* p)
{
    const br_bridge* br = p->br;
    return p->state != BR_STATE_DISABLED && !port_is_designated(p) &&
           id_cmp(br->bridge_id, p->designated_root) > 0;
}

void br_stp_root_select(br_bridge* br)
{
    bridge_port* root = nullptr;
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        if (!root_port_qualifies(p) || !root_port_better(p, root))
            continue;
        // A port barred from the root role is skipped without touching the candidate, so later
        // ports still compete with the best permitted one. It is put back to listening, which
        // stops it forwarding if it was.
        if (p->flags & BR_ROOT_BLOCK) {
            pr_notice("%s: port %u(%s) tried to become root port (blocked)", br->dev->name,
                      unsigned(p->port_no), p->dev->name);
            br_stp_state_enter(p, BR_STATE_LISTENING);
            br_link_notify(RTM_NEWLINK, p->br, p);
            if (br->forward_delay)
                mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
            continue;
        }
        root = p;
    }
    // Port number 0 stands for no root port, which goes together with this bridge being its own
    // root at cost 0.
    br->root_port = root ? root->port_no : 0;
    if (root) {
        br->root_id = root->designated_root;
        br->root_path_cost = root->designated_cost + root->path_cost;
    } else {
        br->root_id = br->bridge_id;
        br->root_path_cost = 0;
    }
}

// Compares what this bridge would advertise on the segment with what the port holds. With a root
// path cost of 4 against a held 19 the bridge takes over. The root port normally loses here:
// holding 10 with a path cost of 4 it gives 14, which is not below 10.
bool should_become_designated(const bridge_port* p)
{
    const br_bridge* br = p->br;
    if (port_is_designated(p))
        return true;
    // Information about a root other than the selected one is out of date, so the port is claimed
    // whatever its cost.
    if (!id_equal(p->designated_root, br->root_id))
        return true;
    if (br->root_path_cost != p->designated_cost)
        return br->root_path_cost < p->designated_cost;
    int t = id_cmp(br->bridge_id, p->designated_bridge);
    if (t)
        return t < 0;
    return p->port_id < p->designated_port;
}

void br_stp_designated_select(br_bridge* br)
{
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (p->state != BR_STATE_DISABLED && should_become_designated(p))
            br_stp_port_designate(p);
}

// Whether `info`, received on `p`, replaces what the port holds.
bool supersedes(const bridge_port* p, const br_stp_config_info* info)
{
    int t = id_cmp(info->root_id, p->designated_root);
    if (t)
        return t < 0;
    if (info->root_path_cost != p->designated_cost)
        return info->root_path_cost < p->designated_cost;
    t = id_cmp(info->bridge_id, p->designated_bridge);
    if (t)
        return t < 0;
    // Here root, cost and bridge id all equal what is held. From another bridge this is the
    // regular refresh, and accepting it restarts the message age timer. From this bridge itself,
    // heard through another of its ports, only a port id no higher than the held one wins.
    if (!id_equal(info->bridge_id, p->br->bridge_id))
        return true;
    return info->port_id <= p->designated_port;
}

void record_config(bridge_port* p, const br_stp_config_info* info)
{
    p->designated_root = info->root_id;
    p->designated_cost = info->root_path_cost;
    p->designated_bridge = info->bridge_id;
    p->designated_port = info->port_id;
    // Backdated by the age the message already had, so that jiffies minus this field is its total
    // age. An age of 250 received at 10000 stores 9750; a configuration sent on at 10100 then
    // carries 350 + 1 = 351.
    p->designated_age = jiffies - info->message_age;
    // The port keeps the information only for its remaining life, 4750 ticks for a max_age of 5000
    // and an age of 250. The subtraction is unsigned, so message_age must not exceed max_age; the
    // BPDU receiver drops such messages beforehand.
    mod_timer(&p->message_age_timer, jiffies + (info->max_age - info->message_age));
}

void record_timeouts(br_bridge* br, const br_stp_config_info* info)
{
    br->max_age = info->max_age;
    br->hello_time = info->hello_time;
    br->forward_delay = info->forward_delay;
    // Must follow the forward_delay assignment, because a change of the flag derives the shortened
    // ageing time from it.
    br_topology_change_set(br, info->topology_change);
}

void topology_change_acknowledged(br_bridge* br)
{
    br->topology_change_detected = 0;
    del_timer(&br->tcn_timer);
}

void port_make_blocking(bridge_port* p)
{
    if (p->state == BR_STATE_BLOCKING)
        return;
    // Only a port that was learning or forwarding can have addresses learned behind it, so only
    // then does blocking it count as a topology change. The old state has to be tested before it
    // is overwritten.
    if (p->state == BR_STATE_FORWARDING || p->state == BR_STATE_LEARNING)
        br_stp_topology_change_detected(p->br);
    br_stp_state_enter(p, BR_STATE_BLOCKING);
    br_link_notify(RTM_NEWLINK, p->br, p);
    del_timer(&p->forward_delay_timer);
}

}  // namespace

const char* br_stp_state_name(unsigned state)
{
    return state < ARRAY_SIZE(state_names) ? state_names[state] : "unknown";
}

bool br_stp_is_root(const br_bridge* br) { return id_equal(br->bridge_id, br->root_id); }

bool br_stp_port_is_designated(const bridge_port* p) { return port_is_designated(p); }

bridge_port* br_stp_port_by_number(br_bridge* br, u16 port_no)
{
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (p->port_no == port_no)
            return p;
    return nullptr;
}

void br_stp_state_enter(bridge_port* p, u8 state)
{
    p->state = state;
    pr_info("%s: port %u(%s) entered %s state\n", p->br->dev->name, unsigned(p->port_no),
            p->dev->name, br_stp_state_name(state));
}

// Writes the bridge's current view into the port, after which port_is_designated holds for it.
// root_id and root_path_cost must be up to date by then.
void br_stp_port_designate(bridge_port* p)
{
    br_bridge* br = p->br;
    p->designated_root = br->root_id;
    p->designated_cost = br->root_path_cost;
    p->designated_bridge = br->bridge_id;
    p->designated_port = p->port_id;
}

// The root comes first because the designated choice compares against the root_id and
// root_path_cost it sets. Port states are left alone, so callers follow up with
// br_stp_port_states_select.
void br_stp_reselect(br_bridge* br)
{
    br_stp_root_select(br);
    br_stp_designated_select(br);
}

void br_stp_config_generate(br_bridge* br)
{
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
        if (p->state != BR_STATE_DISABLED && port_is_designated(p))
            br_stp_config_send(p);
}

namespace {

// The configuration the port sends now, the hold timer not running.
void br_stp_config_xmit(bridge_port* p)
{
    br_bridge* br = p->br;
    br_stp_config_info info{};
    info.topology_change = br->topology_change;
    info.topology_change_ack = p->change_ack;
    info.root_id = br->root_id;
    info.root_path_cost = br->root_path_cost;
    info.bridge_id = br->bridge_id;
    info.port_id = p->port_id;
    if (br_stp_is_root(br)) {
        info.message_age = 0;
    } else {
        bridge_port* root = br_stp_port_by_number(br, br->root_port);
        // The age grows by the time the information spent here plus one tick, so it rises at every
        // bridge and stale information cannot circulate for ever.
        info.message_age = root ? u32(jiffies - root->designated_age) + 1 : 1;
    }
    info.max_age = br->max_age;
    info.hello_time = br->hello_time;
    info.forward_delay = br->forward_delay;
    // Information that aged out on the way here is not passed on.
    if (info.message_age >= br->max_age)
        return;
    br_bpdu_config_send(p, &info);
    p->change_ack = 0;
    p->config_pending = 0;
    if (br->stp_state == BR_KERNEL_STP)
        mod_timer(&p->hold_timer, round_jiffies(jiffies + BR_HOLD_TIME));
}

}  // namespace

void br_stp_config_send(bridge_port* p)
{
    // While the hold timer runs, requests collapse into one flag. Contents are read at
    // transmission, so the delayed BPDU carries the state of that moment.
    if (timer_pending(&p->hold_timer)) {
        p->config_pending = 1;
        return;
    }
    br_stp_config_xmit(p);
}

void br_stp_tcn_xmit(br_bridge* br)
{
    bridge_port* p = br_stp_port_by_number(br, br->root_port);
    if (!p) {
        pr_notice("%s: root port %u not found for topology notice\n", br->dev->name,
                  unsigned(br->root_port));
        return;
    }
    br_bpdu_tcn_send(p);
}

void br_topology_change_set(br_bridge* br, bool on)
{
    if (br->stp_state == BR_KERNEL_STP && bool(br->topology_change) != on) {
        // During a change, learned addresses age out after twice the forward delay, 30 s for a
        // delay of 15 s, so that stale locations go quickly. Only a flip of the flag touches
        // ageing_time.
        unsigned long t = on ? 2 * br->forward_delay : br->bridge_ageing_time;
        br->ageing_time = t;
    }
    br->topology_change = on;
}

void br_stp_topology_change_detected(br_bridge* br)
{
    if (br->stp_state != BR_KERNEL_STP)
        return;
    bool root = br_stp_is_root(br);
    pr_info("%s: topology change detected, %s\n", br->dev->name,
            root ? "propagating" : "sending tcn bpdu");
    if (root) {
        br_topology_change_set(br, true);
        mod_timer(&br->topology_change_timer,
                  jiffies + br->bridge_forward_delay + br->bridge_max_age);
    } else if (!br->topology_change_detected) {
        // A non-root bridge notifies once and arms the timer; further changes add nothing until
        // the flag is cleared, as an acknowledgement on the root port does.
        br_stp_tcn_xmit(br);
        mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
    }
    // Set on the root as well: if it later loses that role, br_stp_config_received sees the flag
    // and notifies the new root.
    br->topology_change_detected = 1;
}

void br_stp_become_root(br_bridge* br)
{
    // The bridge's own times replace those learned from the former root. This precedes the
    // topology change, whose ageing time is computed from forward_delay.
    br->max_age = br->bridge_max_age;
    br->hello_time = br->bridge_hello_time;
    br->forward_delay = br->bridge_forward_delay;
    br_stp_topology_change_detected(br);
    del_timer(&br->tcn_timer);
    if (br->dev->flags & IFACE_UP) {
        br_stp_config_generate(br);
        mod_timer(&br->hello_timer, jiffies + br->hello_time);
    }
}

void br_stp_port_forward_start(bridge_port* p)
{
    // Ports already listening, learning or forwarding are left alone, so repeated state selection
    // does not restart their delay.
    if (p->state != BR_STATE_BLOCKING)
        return;
    br_bridge* br = p->br;
    if (br->stp_state == BR_NO_STP || br->forward_delay == 0) {
        br_stp_state_enter(p, BR_STATE_FORWARDING);
        br_stp_topology_change_detected(br);
        del_timer(&p->forward_delay_timer);
    } else if (br->stp_state == BR_KERNEL_STP) {
        br_stp_state_enter(p, BR_STATE_LISTENING);
    } else {
        br_stp_state_enter(p, BR_STATE_LEARNING);
    }
    br_link_notify(RTM_NEWLINK, p->br, p);
    if (br->forward_delay)
        mod_timer(&p->forward_delay_timer, jiffies + br->forward_delay);
}

void br_stp_port_states_select(br_bridge* br)
{
    unsigned forwarding = 0;
    for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list)) {
        if (p->state == BR_STATE_DISABLED)
            continue;
        // With user-space spanning tree the roles are not applied here; only multicast and the
        // carrier follow the states already set.
        if (br->stp_state != BR_USER_STP) {
            if (p->port_no == br->root_port) {
                p->config_pending = 0;
                p->change_ack = 0;
                br_stp_port_forward_start(p);
            } else if (port_is_designated(p)) {
                // A designated port holds the bridge's own information, which does not expire.
                del_timer(&p->message_age_timer);
                br_stp_port_forward_start(p);
            } else {
                p->config_pending = 0;
                p->change_ack = 0;
                port_make_blocking(p);
            }
        }
        if (p->state != BR_STATE_BLOCKING)
            br_mcast_port_up(p);
        if (p->state == BR_STATE_FORWARDING)
            forwarding++;
    }
    if (forwarding)
        netif_carrier_on(br->dev);
    else
        netif_carrier_off(br->dev);
}

void br_stp_config_received(bridge_port* p, const br_stp_config_info* info)
{
    br_bridge* br = p->br;
    // Taken before reselection, which may overwrite root_id and so hide that the role was lost.
    bool was_root = br_stp_is_root(br);
    if (supersedes(p, info)) {
        record_config(p, info);
        br_stp_reselect(br);
        br_stp_port_states_select(br);
        if (was_root && !br_stp_is_root(br)) {
            del_timer(&br->hello_timer);
            if (br->topology_change_detected) {
                del_timer(&br->topology_change_timer);
                br_stp_tcn_xmit(br);
                mod_timer(&br->tcn_timer, jiffies + br->bridge_hello_time);
            }
        }
        if (p->port_no == br->root_port) {
            // Times are adopted from the root port alone, and before generating, so that the
            // configurations passed on carry the new values.
            record_timeouts(br, info);
            br_stp_config_generate(br);
            if (info->topology_change_ack)
                topology_change_acknowledged(br);
        }
    } else if (port_is_designated(p)) {
        // The sender holds worse information than this port; answering with ours lets it correct
        // itself.
        br_stp_config_send(p);
    }
}

void br_stp_tcn_received(bridge_port* p)
{
    if (!port_is_designated(p))
        return;
    br_bridge* br = p->br;
    pr_info("%s: port %u(%s) received tcn bpdu\n", br->dev->name, unsigned(p->port_no),
            p->dev->name);
    br_stp_topology_change_detected(br);
    // Set before sending so that the reply carries the acknowledgement. If the hold timer delays
    // the reply, the flag waits with it.
    p->change_ack = 1;
    br_stp_config_send(p);
}

}  // namespace varnu
