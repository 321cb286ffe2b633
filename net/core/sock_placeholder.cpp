// PLACEHOLDER for the network core, which owns the busy-poll setting and its sysctl: until
// sockets exist nothing can be busy-polled, so the setting stays 0 and select and poll always
// sleep.
#include <varnu/busy_poll.h>

namespace varnu {

unsigned sysctl_net_busy_poll = 0;

}  // namespace varnu
