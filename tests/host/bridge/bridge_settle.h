// What the bridge host tests share.
#pragma once

#include "../../../net/bridge/br_private.h"

#include <host_hooks.h>
#include <net/sch_generic.h>
#include <varnu/netdevice.h>

#include <vector>

namespace varnu::bridgetest {

// The bridges' ports disabled and their carrier off, and the link-watch work of those
// changes run, before a step that stops or destroys bridges under RTNL: the host's flushes
// run every queued item in the caller, and the link-watch work takes RTNL itself.
inline std::vector<net_device*> settle_bridges()
{
    std::vector<net_device*> bridges;
    for (net_device* d : list_entries(&init_net.dev_base_head, &net_device::namespace_link))
        if (netif_is_bridge_master(d))
            bridges.push_back(d);
    for (net_device* b : bridges) {
        br_bridge* br = br_from_dev(b);
        spin_lock_bh_guard g(&br->lock);
        for (bridge_port* p : list_entries(&br->port_list, &bridge_port::list))
            if (p->state != BR_STATE_DISABLED)
                br_stp_port_disable(p);
        netif_carrier_off(b);
    }
    workqueue_host_run_pending();
    return bridges;
}

}  // namespace varnu::bridgetest
