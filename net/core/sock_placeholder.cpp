// PLACEHOLDER for the network core, which owns the busy-poll setting and its sysctl: until
// sockets exist nothing can be busy-polled, so the setting stays 0 and select and poll always
// sleep.
#include <varnu/busy_poll.h>

namespace varnu {

unsigned sysctl_net_busy_poll = 0;

}  // namespace varnu

// The socket layer's half of socket buffers (include/net/sock.h): no socket can use the
// emergency reserves or own a buffer yet.
#include <net/sock.h>

namespace varnu {

atomic_t memalloc_socks = ATOMIC_INIT(0);

void sock_wfree(skbuff*) {}
void sock_edemux(skbuff*) {}

}  // namespace varnu
