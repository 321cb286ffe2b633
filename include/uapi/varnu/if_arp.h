/* The address-resolution protocol as user space sees it: the packet's constants, the hardware
 * types the protocol knows, and the ARP-table ioctls with their 68-byte record (32-bit
 * PowerPC). Shared with usr/. */
#ifndef _UAPI_VARNU_IF_ARP_H
#define _UAPI_VARNU_IF_ARP_H

#ifdef __cplusplus
extern "C" {
#endif

/* The ARP-table ioctls. */
#define NETIOC_DEL_ARP 0x8953
#define NETIOC_GET_ARP 0x8954
#define NETIOC_SET_ARP 0x8955

/* Hardware types (the device type), as ARP packets and the ioctl record carry them. */
#define ARP_HW_NETROM 0
#define ARP_HW_ETHER 1
#define ARP_HW_AX25 3
#define ARP_HW_IEEE802 6
#define ARP_HW_ARCNET 7
#define ARP_HW_DLCI 15
#define ARP_HW_IEEE1394 24
#define ARP_HW_INFINIBAND 32
#define ARP_HW_FDDI 774
#define ARP_HW_IPGRE 778

/* Operations. */
#define ARP_OP_REQUEST 1
#define ARP_OP_REPLY 2

/* The EtherType of ARP packets and the protocol types they name. */
#define ARP_ETHERTYPE 0x0806
#define ARP_PROTO_IPV4 0x0800
#define ARP_PROTO_AX25 0x00CC

/* Flags of the ioctl record. */
#define ARP_ENTRY_COMPLETE 0x02
#define ARP_ENTRY_PERMANENT 0x04
#define ARP_ENTRY_PUBLISHED 0x08
#define ARP_ENTRY_NETMASK 0x20
#define ARP_ENTRY_DONT_PUBLISH 0x40

#define ARP_DEV_NAME_SIZE 16

/* A protocol address: family 2, then the IPv4 address (network order) at offset 4. */
struct arp_proto_addr {
    unsigned short family;
    unsigned short port;
    unsigned int addr;
    unsigned char zero[8];
};

/* A hardware address: the hardware type, then up to 14 address bytes. */
struct arp_hw_addr {
    unsigned short family;
    unsigned char data[14];
};

/* The record of the three ioctls (machine byte order unless said). */
struct arp_ioctl_record {
    struct arp_proto_addr proto_addr;
    struct arp_hw_addr hw_addr;
    int flags;
    struct arp_proto_addr netmask;
    char dev[ARP_DEV_NAME_SIZE];
};

#ifdef __cplusplus
static_assert(sizeof(struct arp_ioctl_record) == 68, "the ARP ioctl record is 68 bytes");
#else
_Static_assert(sizeof(struct arp_ioctl_record) == 68, "the ARP ioctl record is 68 bytes");
#endif

#ifdef __cplusplus
}
#endif

#endif
