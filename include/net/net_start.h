// The start-up steps of the network core (net/core/net_start.cpp registers them, each at its
// level and in order).
#pragma once

namespace varnu {

extern int dev_boot_pending;

int netns_start();
int net_inuse_start();
int net_dev_start();
// The bridge (net/bridge/br.cpp): after the LLC layer, whose SAP it opens for BPDUs.
int br_module_init();

}  // namespace varnu
