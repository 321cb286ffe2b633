// Stand-ins for the forwarding-database netlink code of the device layer.
#include "br_private.h"

namespace varnu {

// Stands in until the default forwarding-database dump lands: no addresses.
int ndo_dflt_fdb_dump(skbuff*, nl_callback*, net_device*, net_device*, int*) { return 0; }

}  // namespace varnu
