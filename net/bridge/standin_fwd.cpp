// Stand-ins for the forwarding database and the frame path, until that code lands.
#include "br_private.h"

#include <varnu/errno.h>
#include <varnu/netdev_path.h>
#include <varnu/skbuff.h>

namespace varnu {

int br_fdb_table_setup(br_bridge*) { return 0; }  // stands in until br_fdb.cpp lands
void br_fdb_table_teardown(br_bridge*) {}  // stands in until br_fdb.cpp lands
void br_fdb_expire_work(work_item*) {}  // stands in until br_fdb.cpp lands
bridge_fdb_entry* br_fdb_lookup(br_bridge*, const u8*, u16) { return nullptr; }  // stands in until br_fdb.cpp lands
int br_fdb_add_local(br_bridge*, bridge_port*, const u8*, u16) { return 0; }  // stands in until br_fdb.cpp lands
void br_fdb_delete_port_entries(br_bridge*, const bridge_port*, u16, bool) {}  // stands in until br_fdb.cpp lands
void br_fdb_port_addr_change(bridge_port*, const u8*) {}  // stands in until br_fdb.cpp lands
int br_fdb_static_sync(br_bridge*, bridge_port*) { return 0; }  // stands in until br_fdb.cpp lands
void br_fdb_static_unsync(br_bridge*, bridge_port*) {}  // stands in until br_fdb.cpp lands
// stands in until br_fdb.cpp lands
int br_fdb_neigh_add(void*, void**, net_device*, const u8*, u16, u16, nl_ext_ack*) { return -EOPNOTSUPP; }
// stands in until br_fdb.cpp lands
int br_fdb_neigh_del(void*, void**, net_device*, const u8*, u16) { return -EOPNOTSUPP; }
// stands in until br_fdb.cpp lands
int br_fdb_neigh_dump(skbuff*, void*, net_device*, net_device*, int*) { return 0; }
// stands in until br_fdb.cpp lands
int br_fdb_neigh_get(skbuff*, void**, net_device*, const u8*, u16, u32, u32, nl_ext_ack*) { return -EOPNOTSUPP; }
void br_fdb_bridge_addr_change(br_bridge*, const u8*) {}  // stands in until br_fdb.cpp lands
int br_fdb_fill_user_buf(br_bridge*, void*, unsigned long, unsigned long) { return 0; }  // stands in until br_fdb.cpp lands
int br_rx_handler(skbuff**) { return RX_HANDLER_PASS; }  // stands in until br_input.cpp lands
// stands in until br_forward.cpp lands
int br_netdev_xmit(skbuff* skb, net_device*)
{
    kfree_skb(skb);
    return DEV_XMIT_SENT;
}

}  // namespace varnu
