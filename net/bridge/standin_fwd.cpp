// Stands in for the forwarding database and the frame path (br_fdb.cpp, br_input.cpp) until
// that code lands: no address is ever known.
#include "br_private.h"

namespace varnu {

// Stands in until br_fdb.cpp lands.
bridge_fdb_entry* br_fdb_lookup(br_bridge*, const u8*, u16) { return nullptr; }
// Stands in until br_fdb.cpp lands.
int br_fdb_add_local(br_bridge*, bridge_port*, const u8*, u16) { return 0; }
// Stands in until br_fdb.cpp lands.
void br_fdb_delete_port_entries(br_bridge*, const bridge_port*, u16, bool) {}
// Stands in until br_fdb.cpp lands.
void br_fdb_delete_local_if_owned(br_bridge*, bridge_port*, const u8*, u16) {}
// Stands in until br_input.cpp lands.
int br_rx_handler(skbuff**) { return 0; }

}  // namespace varnu
