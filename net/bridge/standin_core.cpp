// Stand-ins for the bridge core's records.
#include "br_private.h"

namespace varnu {

// Stands in until br.cpp lands (its start-up creates the cache).
kmem_cache* br_fdb_cache;

}  // namespace varnu
