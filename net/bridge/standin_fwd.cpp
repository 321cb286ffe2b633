// Stand-ins for the forwarding code until br_fdb.cpp and br_input.cpp land.
#include "br_private.h"

namespace varnu {

// Stands in until br_input.cpp lands: no frame is taken.
int br_rx_handler(skbuff**) { return 0; }
// Stands in until br_fdb.cpp lands: there are no entries to delete.
void br_fdb_delete_port_entries(br_bridge*, const bridge_port*, u16, bool) {}
// Stands in until br_fdb.cpp lands: there are no local entries to move.
void br_fdb_bridge_addr_change(br_bridge*, const u8*) {}
// Stands in until br_fdb.cpp lands: an empty table.
int br_fdb_fill_user_buf(br_bridge*, void*, unsigned long, unsigned long) { return 0; }

}  // namespace varnu
