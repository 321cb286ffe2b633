// Stand-ins for the bridge's multicast snooping: until that code lands, the bridge behaves as
// with snooping off.
#include "br_private.h"

namespace varnu {

// Stands in until br_multicast.cpp lands: no group entries.
br_mc_group* br_mcast_fwd_lookup(br_bridge*, skbuff*, u16) { return nullptr; }

// Stands in until br_multicast.cpp lands: nothing is counted.
void br_mcast_count(br_bridge*, const bridge_port*, const skbuff*, u8, br_mc_dir) {}

// Stands in until br_multicast.cpp lands: every frame passes.
int br_mcast_input(br_bridge*, bridge_port*, skbuff*, u16) { return 0; }

}  // namespace varnu
