/* The interface ioctls every socket answers, and the records they exchange, as user space
 * sees them on 32-bit PowerPC. Shared with usr/. */
#ifndef _UAPI_VARNU_SOCKIOS_H
#define _UAPI_VARNU_SOCKIOS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Interface requests (type byte 0x89). */
#define NETIOC_GET_NAME 0x8910
#define NETIOC_SET_LINK 0x8911
#define NETIOC_LIST_INTERFACES 0x8912
#define NETIOC_GET_FLAGS 0x8913
#define NETIOC_SET_FLAGS 0x8914
#define NETIOC_GET_METRIC 0x891D
#define NETIOC_SET_METRIC 0x891E
#define NETIOC_GET_MEM 0x891F
#define NETIOC_SET_MEM 0x8920
#define NETIOC_GET_MTU 0x8921
#define NETIOC_SET_MTU 0x8922
#define NETIOC_SET_NAME 0x8923
#define NETIOC_SET_HWADDR 0x8924
#define NETIOC_GET_HWADDR 0x8927
#define NETIOC_GET_SLAVE 0x8929
#define NETIOC_SET_SLAVE 0x8930
#define NETIOC_ADD_MULTICAST 0x8931
#define NETIOC_DEL_MULTICAST 0x8932
#define NETIOC_GET_INDEX 0x8933
#define NETIOC_SET_HW_BROADCAST 0x8937
#define NETIOC_GET_TXQLEN 0x8942
#define NETIOC_SET_TXQLEN 0x8943
#define NETIOC_ETHTOOL 0x8946
#define NETIOC_GET_MII_PHY 0x8947
#define NETIOC_GET_MII_REG 0x8948
#define NETIOC_SET_MII_REG 0x8949
#define NETIOC_WAN_DEVICE 0x894A
#define NETIOC_GET_MAP 0x8970
#define NETIOC_SET_MAP 0x8971
#define NETIOC_BOND_ENSLAVE 0x8990
#define NETIOC_BOND_RELEASE 0x8991
#define NETIOC_BOND_SET_HWADDR 0x8992
#define NETIOC_BOND_SLAVE_INFO 0x8993
#define NETIOC_BOND_INFO 0x8994
#define NETIOC_BOND_CHANGE_ACTIVE 0x8995
#define NETIOC_BRIDGE_ADD_PORT 0x89A2
#define NETIOC_BRIDGE_DEL_PORT 0x89A3
#define NETIOC_SET_HW_STAMPING 0x89B0
#define NETIOC_GET_HW_STAMPING 0x89B1
#define NETIOC_DRIVER_PRIVATE 0x89F0 /* to 0x89FF */

#define NETIF_NAME_SIZE 16

/* A hardware address as the requests carry it: the hardware type, then up to 14 bytes. */
struct netif_hwaddr {
    unsigned short family;
    unsigned char data[14];
};

/* The legacy resource map, 16 bytes. */
struct netif_map {
    unsigned int mem_start;
    unsigned int mem_end;
    unsigned short base_addr;
    unsigned char irq;
    unsigned char dma;
    unsigned char port;
    unsigned char pad[3];
};

/* One interface request, 32 bytes: the name, then one of the values. */
struct netif_request {
    char name[NETIF_NAME_SIZE];
    union {
        struct netif_hwaddr hwaddr;
        short flags;
        int index;
        int metric;
        int mtu;
        int qlen;
        struct netif_map map;
        char newname[NETIF_NAME_SIZE];
        void* data;
        unsigned char raw[16];
    } u;
};

/* The MII register requests (NETIOC_GET_MII_PHY, _GET_MII_REG, _SET_MII_REG) in the request's
 * union: a PHY id (a bus address, or 0x8000 | address << 5 | device for Clause 45), a register
 * number, the value to write and the value read. */
struct netif_mii_data {
    unsigned short phy_id;
    unsigned short reg_num;
    unsigned short val_in;
    unsigned short val_out;
};

/* The interface list request: the buffer's length and the buffer (none: ask for the size). */
struct netif_list {
    int len;
    void* buf;
};

/* The hardware time-stamping configuration behind NETIOC_SET_HW_STAMPING's data pointer. */
struct netif_hwstamp_config {
    int flags;     /* must be 0 */
    int tx_type;   /* 0 off, 1 on, 2 one-step sync */
    int rx_filter; /* 0 to 15 */
};
#define NETIF_HWSTAMP_TX_MAX 2
#define NETIF_HWSTAMP_RX_MAX 15

#ifdef __cplusplus
}
#endif

#endif
