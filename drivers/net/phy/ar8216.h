// The AR8xxx switch driver's private header: the switch state, the chip-variant record, the
// counter descriptors and the shared register routines that the AR8216-family (ar8216.cpp)
// and AR8327/AR8337 (ar8327.cpp) programming use.
//
// Locking: reg_mutex serialises every configuration and register sequence of a switch; each
// register access takes the parent bus's mdio_lock inside it (the ARL walk holds the bus lock
// across the whole walk). mib_lock guards the MIB sums against the poll work. The global
// list lock (ar8216.cpp) guards the list of switches and their use counts and comes first.
#pragma once

#include <varnu/ar8xxx.h>
#include <varnu/kestrune.h>
#include <varnu/list.h>
#include <varnu/mdio.h>
#include <varnu/mutex.h>
#include <varnu/phy.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct skbuff;
struct net_device;
struct ar8xxx_switch_state;

constexpr int AR8XXX_MAX_PORTS = 8;
constexpr int AR8XXX_MAX_VLANS = 4096;
constexpr int AR8XXX_NUM_PHYS = 5;
constexpr int AR8XXX_NUM_ARL = 100;

// Capability bits of a variant.
constexpr u8 AR8XXX_CAP_GIGE = 0x1;
constexpr u8 AR8XXX_CAP_MIB_COUNTERS = 0x2;

// Chip versions in the control register.
constexpr u8 AR8XXX_VER_AR8216 = 0x01;
constexpr u8 AR8XXX_VER_AR8236 = 0x03;
constexpr u8 AR8XXX_VER_AR8316 = 0x10;
constexpr u8 AR8XXX_VER_AR8327 = 0x12;
constexpr u8 AR8XXX_VER_AR8337 = 0x13;

// The MDIO addresses of the paged scheme.
constexpr int AR8XXX_MDIO_PAGE_ADDR = 0x18;
constexpr int AR8XXX_MDIO_REG_BASE = 0x10;

// Registers and bits every variant shares.
constexpr u32 AR8XXX_REG_CTRL = 0x00;
constexpr u32 AR8XXX_CTRL_RESET = 0x80000000;
constexpr u32 AR8XXX_PORT_STATUS_SPEED = 0x3;
constexpr u32 AR8XXX_PORT_STATUS_TXFLOW = 0x10;
constexpr u32 AR8XXX_PORT_STATUS_RXFLOW = 0x20;
constexpr u32 AR8XXX_PORT_STATUS_DUPLEX = 0x40;
constexpr u32 AR8XXX_PORT_STATUS_LINK_UP = 0x100;
constexpr u32 AR8XXX_PORT_STATUS_LINK_AUTO = 0x200;
constexpr u32 AR8XXX_MIB_FUNC_SHIFT = 24;
constexpr u32 AR8XXX_MIB_FUNC = 0x7u << AR8XXX_MIB_FUNC_SHIFT;
constexpr u32 AR8XXX_MIB_BUSY = 0x20000;
constexpr u32 AR8XXX_MIB_FLUSH = 1;
constexpr u32 AR8XXX_MIB_CAPTURE = 3;

struct ar8xxx_counter_desc {
    u8 size;  // 32-bit words: 1 or 2
    u16 offset;
    const char* name;
    u8 type;  // 0 basic, 1 extended
};
constexpr u8 AR8XXX_MIB_BASIC = 0;
constexpr u8 AR8XXX_MIB_EXTENDED = 1;

struct ar8xxx_arl_entry {
    u16 portmap;
    u8 mac[6];
};

// The two steps of an ARL walk.
enum class ar8xxx_arl_op { init, get_next };

struct ar8xxx_variant {
    u8 caps;
    bool config_at_probe;
    bool low_half_first;
    u32 stats_start;
    u32 stats_stride;
    u32 arl_ctrl_reg;  // 0: none
    int (*hw_init)(ar8xxx_switch_state* priv);
    void (*cleanup)(ar8xxx_switch_state* priv);
    const char* name;
    u32 vlan_count;
    u32 port_count;
    const switch_dev_ops* sw_ops;
    void (*globals_init)(ar8xxx_switch_state* priv);
    void (*port_init)(ar8xxx_switch_state* priv, int port);
    void (*port_setup)(ar8xxx_switch_state* priv, int port, u32 members);
    u32 (*port_status_read)(ar8xxx_switch_state* priv, int port);
    u32 (*port_eee_read)(ar8xxx_switch_state* priv, int port);
    int (*atu_flush)(ar8xxx_switch_state* priv);
    int (*atu_port_flush)(ar8xxx_switch_state* priv, int port);
    void (*vtu_flush)(ar8xxx_switch_state* priv);
    void (*vtu_load)(ar8xxx_switch_state* priv, u32 vid, u32 members);
    void (*phy_fixup)(ar8xxx_switch_state* priv, int phy);
    void (*mirror_setup)(ar8xxx_switch_state* priv);
    // Called with the parent bus lock held. *status is 0 at the end of the table.
    void (*arl_entry_read)(ar8xxx_switch_state* priv, ar8xxx_arl_entry* entry, u32* status, ar8xxx_arl_op op);
    int (*apply)(switch_dev* dev);
    void (*phy_rgmii_setup)(ar8xxx_switch_state* priv, phy_device* phydev);
    int (*phy_read)(ar8xxx_switch_state* priv, int addr, int regnum);
    int (*phy_write)(ar8xxx_switch_state* priv, int addr, int regnum, u16 val);
    const ar8xxx_counter_desc* counters;
    u32 counter_count;
    u32 mib_func_reg;
    int rx_bytes_index;
    int tx_bytes_index;
};

// What user space configures; every reset clears it, apply writes it to the chip.
struct ar8xxx_config {
    u8 vlan;  // VLAN mode
    u16 vlan_id[AR8XXX_MAX_VLANS];
    u8 vlan_table[AR8XXX_MAX_VLANS];  // member ports of each entry
    u8 vlan_tagged;
    u16 pvid[AR8XXX_MAX_PORTS];  // VLAN entry index
    bool mirror_rx;
    bool mirror_tx;
    u8 source_port;
    u8 monitor_port;
    u32 arl_age_time;  // seconds
    u8 port_vlan_prio[AR8XXX_MAX_PORTS];
};

struct ar8xxx_switch_state {
    switch_dev dev;
    mii_bus* parent_bus;
    mii_bus* own_bus;  // the switch's PHYs, for variants with PHY access
    device* pdev;
    phy_device* phy;  // the PHY the switch was configured through
    int (*port_link_hook)(int port);  // link state or an error; no board sets one

    varnu::mutex reg_mutex;
    u8 chip_ver;
    u8 chip_rev;
    const ar8xxx_variant* variant;
    void* variant_data;

    bool initialised;
    bool port4_phy;

    char mib_text[2048];
    ar8xxx_arl_entry arl[AR8XXX_NUM_ARL];
    char arl_text[3456];

    bool link_up[AR8XXX_MAX_PORTS];
    bool starting;

    varnu::mutex mib_lock;
    u64* mib_data;  // [ports][counters], under mib_lock
    u32 mib_poll_interval;  // ms
    u8 mib_type;
    delayed_work_item mib_work;

    list_head list;  // under the global list lock
    int use_count;   // under the global list lock

    ar8xxx_config cfg;  // under reg_mutex

    ar8xxx_switch_state() = default;
    NONCOPYABLE(ar8xxx_switch_state);
};

inline ar8xxx_switch_state* swdev_to_ar8xxx(switch_dev* dev) { return container_of(dev, &ar8xxx_switch_state::dev); }

// ---- register access (ar8216.cpp) ----
u32 ar8xxx_reg_get(ar8xxx_switch_state* priv, u32 reg);
void ar8xxx_reg_put(ar8xxx_switch_state* priv, u32 reg, u32 val);
u32 ar8xxx_reg_update(ar8xxx_switch_state* priv, u32 reg, u32 mask, u32 val);
inline void ar8xxx_reg_set(ar8xxx_switch_state* priv, u32 reg, u32 bits) { ar8xxx_reg_update(priv, reg, 0, bits); }
inline void ar8xxx_reg_clear(ar8xxx_switch_state* priv, u32 reg, u32 bits) { ar8xxx_reg_update(priv, reg, bits, 0); }
// One 32-bit register at an MDIO (address, register) pair of the current page; the caller
// holds the parent bus lock and has written the page.
u32 __ar8xxx_mii_get32(ar8xxx_switch_state* priv, int phy, int regnum);
void __ar8xxx_mii_put32(ar8xxx_switch_state* priv, int phy, int regnum, u32 val);
void __ar8xxx_page_set(ar8xxx_switch_state* priv, u16 page);
[[nodiscard]] int ar8xxx_poll_clear(ar8xxx_switch_state* priv, u32 reg, u32 mask, int tries);
[[nodiscard]] int ar8xxx_poll_match(ar8xxx_switch_state* priv, u32 reg, u32 mask, u32 val);
int ar8xxx_phy_debug_read(ar8xxx_switch_state* priv, int phy, u16 dbg);
void ar8xxx_phy_debug_write(ar8xxx_switch_state* priv, int phy, u16 dbg, u16 val);
void ar8xxx_phy_debug_update(ar8xxx_switch_state* priv, int phy, u16 dbg, u16 clear, u16 set);
int ar8xxx_phy_mmd_read(ar8xxx_switch_state* priv, int phy, u16 devad, u16 regnum);
void ar8xxx_phy_mmd_write(ar8xxx_switch_state* priv, int phy, u16 devad, u16 regnum, u16 val);

// ---- the frame every variant shares (ar8216.cpp) ----
[[nodiscard]] int ar8xxx_identify(ar8xxx_switch_state* priv);
const ar8xxx_variant* ar8xxx_variant_by_version(u8 ver);
// Identifies the chip and picks its variant by version; an unknown version is refused.
[[nodiscard]] int ar8xxx_probe_variant(ar8xxx_switch_state* priv);
[[nodiscard]] ar8xxx_switch_state* ar8xxx_alloc_state();
void ar8xxx_free_state(ar8xxx_switch_state* priv);
[[nodiscard]] int ar8xxx_fill_switch(ar8xxx_switch_state* priv);
[[nodiscard]] int ar8xxx_mib_alloc(ar8xxx_switch_state* priv);
[[nodiscard]] int ar8xxx_bring_up(ar8xxx_switch_state* priv);
void ar8xxx_reset_phys(ar8xxx_switch_state* priv);
[[nodiscard]] int ar8xxx_mib_command(ar8xxx_switch_state* priv, u32 op);
void ar8xxx_mib_collect_port(ar8xxx_switch_state* priv, int port, bool clear);
void ar8xxx_mib_start(ar8xxx_switch_state* priv);
int ar8xxx_port_link_read(ar8xxx_switch_state* priv, int port, switch_link* link);
void ar8xxx_link_scan(ar8xxx_switch_state* priv, phy_device* phydev);

// Switch operations shared by both families.
int ar8xxx_switch_apply(switch_dev* dev);
int ar8xxx_switch_reset(switch_dev* dev);
int ar8xxx_pvid_get(switch_dev* dev, int port, int* vlan);
int ar8xxx_pvid_set(switch_dev* dev, int port, int vlan);
int ar8xxx_port_link_get(switch_dev* dev, int port, switch_link* link);
int ar8xxx_port_stats_get(switch_dev* dev, int port, switch_port_stats* stats);

// Attribute handlers shared by both families.
int ar8xxx_attr_vlan_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_vlan_read(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_reset_mibs_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mib_poll_interval_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mib_poll_interval_read(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mib_type_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mib_type_read(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_rx_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_rx_read(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_tx_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_tx_read(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_monitor_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_monitor_read(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_source_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_mirror_source_read(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_arl_dump(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_flush_arl_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_flush_port_arl_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_port_reset_mib_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_port_mib_text(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_vid_write(switch_dev* dev, const switch_attr* attr, switch_value* val);
int ar8xxx_attr_vid_read(switch_dev* dev, const switch_attr* attr, switch_value* val);

// The AR8216 frame header in VLAN mode (ar8216.cpp).
void ar8216_header_strip_rx(net_device* dev, skbuff* skb);
skbuff* ar8216_header_add_tx(net_device* dev, skbuff* skb);

// Counter table B, which every chip but the AR8216 has (ar8216_family.cpp).
extern const ar8xxx_counter_desc ar8236_mibs[39];

// The variants.
extern const ar8xxx_variant ar8xxx_ar7240sw_variant;
extern const ar8xxx_variant ar8xxx_ar8216_variant;
extern const ar8xxx_variant ar8xxx_ar8229_variant;
extern const ar8xxx_variant ar8xxx_ar8236_variant;
extern const ar8xxx_variant ar8xxx_ar8316_variant;
extern const ar8xxx_variant ar8xxx_ar8327_variant;  // ar8327.cpp
extern const ar8xxx_variant ar8xxx_ar8337_variant;  // ar8327.cpp

}  // namespace varnu
