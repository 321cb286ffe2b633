// TCP congestion-control algorithms as other subsystems see them: a route metric names an
// algorithm, and the route keeps the algorithm's key.
#pragma once

#include <varnu/types.h>

namespace varnu {

struct net_namespace;

// The key of the registered algorithm called `name` (0 when none is), with whether it needs
// ECN in *ecn_ca.
u32 tcp_ca_get_key_by_name(net_namespace* n, const char* name, bool* ecn_ca);

}  // namespace varnu
