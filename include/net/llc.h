// IEEE 802.2 logical link control: the service access points that receive frames whose
// Ethernet type field is a length, and the unnumbered-information frames sent from them.
// Only the connectionless side exists; the type and station handler slots are there for a
// connection-mode layer that may set them.
#pragma once

#include <varnu/list.h>
#include <varnu/rcupdate.h>
#include <varnu/refcount.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct packet_handler;
struct skbuff;

using llc_rcv_func = int (*)(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);

constexpr u8 LLC_SAP_NULL = 0x00;
constexpr u8 LLC_SAP_BSPAN = 0x42;  // spanning-tree bridge PDUs
constexpr u8 LLC_SAP_SNAP = 0xaa;

constexpr u8 LLC_SAP_STATE_ACTIVE = 2;
constexpr unsigned LLC_SK_CHAINS = 64;

// Control field values: a U-format frame has both low bits set; its command is control & 0xec.
constexpr u8 LLC_PDU_TYPE_U_MASK = 0x03;
constexpr u8 LLC_U_CMD_MASK = 0xec;
constexpr u8 LLC_U_UI = 0x00;
constexpr u8 LLC_U_XID = 0xac;
constexpr u8 LLC_U_TEST = 0xe0;
constexpr u8 LLC_U_SABME = 0x6c;
constexpr u8 LLC_U_DISC = 0x40;
constexpr u8 LLC_U_UA = 0x60;
constexpr u8 LLC_U_DM = 0x0c;
constexpr u8 LLC_U_FRMR = 0x84;
constexpr u8 LLC_SSAP_RESPONSE = 0x01;
constexpr unsigned LLC_UI_HEADER_LEN = 3;

struct llc_header {
    u8 dsap;
    u8 ssap;
    u8 control;
};

struct llc_sap {
    u8 state;
    u8 value;
    refcount_t refs;
    llc_rcv_func rcv_func;
    list_head link;  // in llc_sap_list
    // Socket chains for an LLC socket layer, each empty (its end marker, 2·i + 1): none
    // exists, so a chain that is not its marker at close is a caller's fault.
    unsigned long sk_chains[LLC_SK_CHAINS];
    rcu_head rcu;
};

// The type handler slots: frames classed SAP-directed (UI, XID, TEST) and connection-directed.
constexpr int LLC_DEST_SAP = 1;
constexpr int LLC_DEST_CONN = 2;
using llc_type_handler = void (*)(llc_sap* sap, skbuff* skb);
using llc_station_handler = void (*)(skbuff* skb);

extern list_head llc_sap_list;

// Opens the SAP `value`: the new SAP with one reference, or null if it is open already or
// memory is short.
llc_sap* llc_sap_open(u8 value, llc_rcv_func func);
// The open SAP `value` with a new reference, or null.
llc_sap* llc_sap_find(u8 value);
void llc_sap_close(llc_sap* sap);
inline void llc_sap_hold(llc_sap* sap) { refcount_inc(&sap->refs); }
inline void llc_sap_put(llc_sap* sap)
{
    if (refcount_dec_and_test(&sap->refs))
        llc_sap_close(sap);
}

void llc_add_pack(int type, llc_type_handler handler);
void llc_remove_pack(int type);
void llc_set_station_handler(llc_station_handler handler);

// The receive function of the two LLC packet handlers; always 0.
int llc_receive(skbuff* skb, net_device* dev, packet_handler* pt, net_device* orig_dev);
// Builds the link header of an LLC frame from `sa` to `da`: 0 or -EINVAL for a device that is
// neither Ethernet nor loopback.
[[nodiscard]] int llc_mac_hdr_init(skbuff* skb, const u8* sa, const u8* da);
// Sends `skb` as a UI frame from `sap` to `dsap` at `dmac`: the transmit result, or an error
// with the buffer freed.
int llc_build_and_send_ui_pkt(llc_sap* sap, skbuff* skb, const u8* dmac, u8 dsap);

// Start-up: the packet handlers for 802.2 frames on Ethernet and on token ring.
int llc_start();

}  // namespace varnu
