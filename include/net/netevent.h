// Network events: drivers that offload forwarding follow neighbour changes, redirects and
// routing-policy settings on one atomic chain (listeners must not sleep).
#pragma once

namespace varnu {

struct notifier_block;

enum netevent_type : unsigned long {
    NETEVENT_NEIGH_UPDATE = 1,           // the neighbour
    NETEVENT_REDIRECT = 2,               // IPv6 routing's record
    NETEVENT_DELAY_PROBE_TIME_UPDATE = 3,  // the neighbour parameter set
    NETEVENT_IPV4_MPATH_HASH_UPDATE = 4,   // the namespace
    NETEVENT_IPV6_MPATH_HASH_UPDATE = 5,   // the namespace
    NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE = 6,  // the namespace
};

int register_netevent_notifier(notifier_block* nb);
int unregister_netevent_notifier(notifier_block* nb);
int call_netevent_notifiers(unsigned long event, void* data);

}  // namespace varnu
