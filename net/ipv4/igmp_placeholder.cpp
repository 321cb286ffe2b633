// PLACEHOLDER for the multicast membership checks UDP asks until group membership is built:
// no device and no socket has joined a group, so no multicast datagram is admitted. Deleted
// with the change that builds group membership.
#include <net/udp.h>

namespace varnu {

bool ip_mc_socket_source_allowed(sock*, u32, u32, int, int) { return false; }
bool ip_mc_device_has_group(in_device*, u32, u32, u8) { return false; }

}  // namespace varnu
