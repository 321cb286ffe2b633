// PLACEHOLDER for the IGMP code's per-socket multicast source filter until multicast sockets
// are built: no socket has joined a group, so none is allowed a multicast packet. Deleted with
// the change that builds IGMP.
#include <net/raw.h>

namespace varnu {

bool ipv4_mc_socket_filter_allows(sock*, u32, u32, int) { return false; }

}  // namespace varnu
