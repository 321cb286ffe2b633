// The switch configuration framework: a driver describes an Ethernet switch chip in a
// switch_dev with an operations table and attribute lists at three levels (global, port,
// VLAN); the framework names it "switchN", adds its default attributes and serves the
// generic-netlink family "switch". It never touches hardware itself: every read and write
// goes through the driver's functions, under the switch's sw_mutex.
//
// Lock order: the global switch-list lock before a switch's sw_mutex.
#pragma once

#include <uapi/varnu/kestrune.h>
#include <varnu/list.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;
struct of_node;
struct switch_dev;
struct switch_attr;

constexpr unsigned SWITCH_DEVNAME_LEN = 16;
// How many "switchN" names exist at once.
constexpr int SWITCH_MAX_NAMES = 32;

// One entry of a port list value.
struct switch_port_entry {
    u32 port;
    u32 flags;
};
constexpr u32 SWITCH_PORT_TAGGED_BIT = 2;
constexpr u32 SWITCH_PORT_TAGGED = 1u << SWITCH_PORT_TAGGED_BIT;

// EEE modes in ethtool's advertisement layout.
constexpr u32 SWITCH_EEE_100BASET_FULL = 0x8;
constexpr u32 SWITCH_EEE_1000BASET_FULL = 0x20;

// A port's link, as read from or written to the driver.
struct switch_link {
    u8 link;
    u8 duplex;  // full duplex
    u8 aneg;
    u8 tx_flow;
    u8 rx_flow;
    s32 speed;  // Mbit/s
    u32 eee;
};

// A port's byte counters as the driver reports them.
struct switch_port_stats {
    u64 tx_bytes;
    u64 rx_bytes;
};

// The value handed to an attribute's set and get functions.
struct switch_value {
    const switch_attr* attr;
    u32 port_vlan;  // the port or VLAN the request names; 0 for globals
    u32 len;        // port lists: the number of entries
    union {
        u32 i;
        const char* s;
        switch_port_entry* ports;
        switch_link* link;
    } value;
};

struct switch_attr {
    int disabled;  // nonzero hides the attribute
    int type;      // KSW_TYPE_*
    const char* name;
    const char* description;
    int (*set)(switch_dev* dev, const switch_attr* attr, switch_value* val);
    int (*get)(switch_dev* dev, const switch_attr* attr, switch_value* val);
    // The driver's own.
    u32 ident;
    u32 offset;
    u32 max;
};

struct switch_dev_ops {
    u32 global_attr_count;
    const switch_attr* global_attrs;
    u32 port_attr_count;
    const switch_attr* port_attrs;
    u32 vlan_attr_count;
    const switch_attr* vlan_attrs;
    int (*vlan_ports_get)(switch_dev* dev, switch_value* val);
    int (*vlan_ports_set)(switch_dev* dev, switch_value* val);
    int (*port_pvid_get)(switch_dev* dev, int port, int* vlan);
    int (*port_pvid_set)(switch_dev* dev, int port, int vlan);
    int (*apply)(switch_dev* dev);
    int (*reset)(switch_dev* dev);
    int (*port_link_get)(switch_dev* dev, int port, switch_link* link);
    int (*port_link_set)(switch_dev* dev, int port, switch_link* link);
    int (*port_stats_get)(switch_dev* dev, int port, switch_port_stats* stats);
    int (*phy_reg_read)(switch_dev* dev, int addr, u8 reg, u16* value);
    int (*phy_reg_write)(switch_dev* dev, int addr, u8 reg, u16 value);
};

// What the device tree maps a physical port to.
struct switch_port_map_entry {
    u32 virt;
    char* segment;  // a copy; null when the port has no segment
};

// Levels of attributes, the index of switch_dev::active_defaults.
enum class switch_level : u8 { global, port, vlan };

struct switch_dev {
    of_node* node;  // optional: its children describe the port map
    const switch_dev_ops* ops;
    char device_name[SWITCH_DEVNAME_LEN];  // set by the framework
    const char* name;                  // the chip
    const char* alias;
    net_device* netdev;
    u32 port_count;
    u32 vlan_count;
    u32 cpu_port;

    // The framework's, from registration on.
    int id;
    list_head list;         // in the global switch list, under its lock
    u32 active_defaults[3];  // bit i: default attribute i of the level is offered
    mutex sw_mutex;          // held across every request on this switch
    switch_port_entry* port_buf;      // [ports], under sw_mutex
    switch_port_map_entry* port_map;  // [ports]
    switch_link link_buf;             // under sw_mutex
};

[[nodiscard]] int register_switch(switch_dev* dev, net_device* netdev);
void unregister_switch(switch_dev* dev);
// A set-port-link implementation for switches whose ports are standard PHYs at PHY
// address = port, written through phy_reg_write.
[[nodiscard]] int switch_generic_set_link(switch_dev* dev, int port, switch_link* link);

// Empties the switch list and registers the family: 0 or a negative error.
[[nodiscard]] int switch_framework_start();

}  // namespace varnu
