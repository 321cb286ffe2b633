// The qdisc messages with the host tests' reset (host_hooks.h).
#include "net/sched/sch_netlink.cpp"

#include <host_hooks.h>

namespace varnu {

void tc_autohandle_reset_for_test() { autohandle = AUTO_HANDLE_FIRST; }

}  // namespace varnu
