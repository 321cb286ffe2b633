// PLACEHOLDER for the UDP code's datagram disconnect until UDP is built: refuses. Deleted with
// the change that builds UDP.
#include <net/raw.h>
#include <varnu/errno.h>

namespace varnu {

int __udp_disconnect(sock*, int) { return -EOPNOTSUPP; }

}  // namespace varnu
