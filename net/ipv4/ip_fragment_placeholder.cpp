// PLACEHOLDER for the IPv4 fragment queues until they are built: no queue and no memory.
// Deleted with the change that builds the fragment queues.
#include <net/net_namespace.h>

namespace varnu {

unsigned ipv4_frag_queue_count(net_namespace*) { return 0; }
unsigned long ipv4_frag_mem_used(net_namespace*) { return 0; }

}  // namespace varnu
