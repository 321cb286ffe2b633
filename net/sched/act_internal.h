// Shared by the action framework's files (act_api.cpp, act_netlink.cpp).
#pragma once

#include <net/act_api.h>

namespace varnu {

// Frees an instance whose last reference went and whose index entry was removed: the kind's
// cleanup, the estimator, the counters, the cookie (after a grace period) and the goto chain.
void tcf_action_free(tc_action* a);

}  // namespace varnu
