// Clients of 802.2: a plain SAP client and SNAP clients (SAP 0xaa with a five-byte protocol
// identifier after the LLC header).
#pragma once

#include <net/llc.h>

namespace varnu {

constexpr unsigned SNAP_ID_LEN = 5;

struct datalink_client {
    u8 type[8];  // the SAP value, or the SNAP identifier
    llc_sap* sap;  // 802.2 clients
    u16 header_length;
    llc_rcv_func rcv_func;  // SNAP clients
    int (*request)(datalink_client* dl, skbuff* skb, const u8* dest);
    list_head link;  // SNAP clients
};

datalink_client* register_8022_client(u8 type, llc_rcv_func func);
void unregister_8022_client(datalink_client* proto);
datalink_client* register_snap_client(const u8* desc, llc_rcv_func func);
void unregister_snap_client(datalink_client* proto);

// Start-up: opens the SNAP SAP.
int snap_start();

}  // namespace varnu
