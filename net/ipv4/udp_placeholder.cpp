// PLACEHOLDER for UDP until it is built: the protocol records exist only so that the counts
// of sockets in use can be asked for; they are never registered, so their slot of the count
// table is the one no protocol takes and every count is 0. UDP holds no memory. Deleted with
// the change that builds UDP.
#include <net/sock.h>
#include <varnu/atomic.h>

namespace varnu {

proto udp_prot = {.inuse_idx = PROTO_INUSE_NR - 1, .name = "UDP"};
proto udplite_prot = {.inuse_idx = PROTO_INUSE_NR - 1, .name = "UDP-Lite"};
atomic_long_t udp_memory_allocated;

}  // namespace varnu
