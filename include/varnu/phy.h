// PHY devices and drivers: the device record that begins with an mdio_device, the driver
// operations in slot order, identification, registration, binding, and the register-level
// helpers (modify, paged and MMD access, the settings table).
//
// Locking: phydev->lock guards the state, the link fields and the driver calls of the state
// machine. Register helpers without leading underscores take the bus lock once for their
// whole sequence; the double-underscore ones expect the caller to hold it.
#pragma once

#include <varnu/compiler.h>
#include <varnu/ethtool.h>
#include <varnu/irqreturn.h>
#include <varnu/mdio.h>
#include <varnu/mutex.h>
#include <varnu/types.h>
#include <varnu/workqueue.h>

namespace varnu {

struct net_device;
struct sk_buff;
struct sfp_bus;
struct phy_driver;


// Link-mode bit numbers used by the PHY layer.
enum : int {
    LM_10T_HALF = 0,
    LM_10T_FULL = 1,
    LM_100TX_HALF = 2,
    LM_100TX_FULL = 3,
    LM_1000T_HALF = 4,
    LM_1000T_FULL = 5,
    LM_AUTONEG = 6,
    LM_PORT_TP = 7,
    LM_PORT_AUI = 8,
    LM_PORT_MII = 9,
    LM_PORT_FIBRE = 10,
    LM_PORT_BNC = 11,
    LM_10GT_FULL = 12,
    LM_PAUSE = 13,
    LM_ASYM_PAUSE = 14,
    LM_2500X_FULL = 15,
    LM_1000KX_FULL = 17,
    LM_10GKX4_FULL = 18,
    LM_10GKR_FULL = 19,
    LM_10GR_FEC = 20,
    LM_1000X_FULL = 41,
    LM_10GSR_FULL = 43,
    LM_10GLR_FULL = 44,
    LM_10GLRM_FULL = 45,
    LM_10GER_FULL = 46,
    LM_2500T_FULL = 47,
    LM_5000T_FULL = 48,
    LM_100T1_FULL = 67,
    LM_1000T1_FULL = 68,
};

inline bool lm_test(int nr, const u32* mask) { return nr < ETHTOOL_LINK_MODE_BITS && (mask[nr / 32] >> (nr % 32)) & 1; }
inline void lm_set(int nr, u32* mask) { mask[nr / 32] |= 1u << (nr % 32); }
inline void lm_clear(int nr, u32* mask) { mask[nr / 32] &= ~(1u << (nr % 32)); }
inline void lm_assign(int nr, u32* mask, bool set)
{
    if (set)
        lm_set(nr, mask);
    else
        lm_clear(nr, mask);
}
inline void lm_copy(u32* dst, const u32* src)
{
    for (int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        dst[i] = src[i];
}
inline void lm_zero(u32* dst)
{
    for (int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        dst[i] = 0;
}
inline void lm_and(u32* dst, const u32* a, const u32* b)
{
    for (int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        dst[i] = a[i] & b[i];
}
inline bool lm_equal(const u32* a, const u32* b)
{
    for (int i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        if (a[i] != b[i])
            return false;
    return true;
}

constexpr int PHY_SPEED_UNKNOWN = -1;
constexpr u8 PHY_DUPLEX_HALF = 0;
constexpr u8 PHY_DUPLEX_FULL = 1;
constexpr u8 PHY_DUPLEX_UNKNOWN = 0xff;

// Electrical interface between MAC and PHY.
enum phy_iface : int {
    PHY_IF_NA = 0,
    PHY_IF_INTERNAL,
    PHY_IF_MII,
    PHY_IF_GMII,
    PHY_IF_SGMII,
    PHY_IF_TBI,
    PHY_IF_REVMII,
    PHY_IF_RMII,
    PHY_IF_RGMII,
    PHY_IF_RGMII_ID,
    PHY_IF_RGMII_RXID,
    PHY_IF_RGMII_TXID,
    PHY_IF_RTBI,
    PHY_IF_SMII,
    PHY_IF_XGMII,
    PHY_IF_MOCA,
    PHY_IF_QSGMII,
    PHY_IF_TRGMII,
    PHY_IF_1000BASEX,
    PHY_IF_2500BASEX,
    PHY_IF_RXAUI,
    PHY_IF_XAUI,
    PHY_IF_10GKR,
    PHY_IF_USXGMII,
    PHY_IF_COUNT,
};
const char* phy_iface_name(phy_iface interface);

enum phy_sm_state : int {
    PHY_ST_DOWN = 0,
    PHY_ST_READY = 1,
    PHY_ST_HALTED = 2,
    PHY_ST_UP = 3,
    PHY_ST_RUNNING = 4,
    PHY_ST_NOLINK = 5,
};

// The Clause-45 identity of a PHY: the devices-in-package mask and one identifier per MMD.
struct phy_c45_ident {
    u32 pkg_devices;
    u32 ids[8];
};

// Clause-22 registers this layer reads.
constexpr u32 C22_ID_HI = 2;
constexpr u32 C22_ID_LO = 3;
constexpr u32 C22_MMD_ACCESS = 13;
constexpr u32 C22_MMD_DATA = 14;
constexpr u16 C22_MMD_FN_DATA = 0x4000;
// Clause-45 registers of every MMD.
constexpr u32 MMD_ID_HI = 2;
constexpr u32 MMD_ID_LO = 3;
constexpr u32 MMD_PKG_LO = 5;
constexpr u32 MMD_PKG_HI = 6;
constexpr u32 MMD_AN = 7;

struct phy_device {
    mdio_device mdio;
    const phy_driver* drv;
    u32 phy_id;
    phy_c45_ident c45;
    bool clause45 : 1;
    bool internal : 1;
    bool pseudo_fixed : 1;
    bool gigabit : 1;
    bool fixups_applied : 1;
    bool suspended : 1;
    bool bus_suspended : 1;
    bool links_made : 1;
    bool in_loopback : 1;
    bool autoneg : 1;
    bool link : 1;
    bool aneg_complete : 1;
    bool interrupts : 1;
    phy_sm_state state;
    u32 mac_flags;
    phy_iface interface;
    int speed;
    int duplex;
    int pause;
    int asym_pause;
    link_mode_mask supported;
    link_mode_mask advertising;
    link_mode_mask partner_adv;
    link_mode_mask saved_adv;
    u16 eee_broken;
    int irq;
    void* priv;
    delayed_work_item state_work;
    varnu::mutex lock;  // see the top of this file
    u8 sfp_attached;
    sfp_bus* sfp;
    void* link_manager;
    net_device* attached_dev;
    u8 mdix_status;
    u8 mdix_control;
    void (*link_change_fn)(phy_device* phydev, bool up, bool do_carrier);
    void (*adjust_link_fn)(net_device* dev);

    phy_device() = default;
    NONCOPYABLE(phy_device);
};

inline phy_device* phydev_of(device* dev) { return container_of(mdiodev_of(dev), &phy_device::mdio); }
inline const char* phy_name(const phy_device* phydev) { return dev_name(&phydev->mdio.dev); }

constexpr u32 PHYDRV_INTERNAL = 0x00000001;
constexpr u32 PHYDRV_RESET_AFTER_CLOCK = 0x00000002;

struct ethtool_modinfo;
struct ethtool_eeprom;
struct ethtool_stats;
struct ethtool_tunable;

struct phy_driver {
    mdio_driver_base base;
    u32 phy_id;
    const char* name;
    u32 id_mask;
    const u32* features;
    u32 flags;
    const void* driver_data;

    int (*reset_chip)(phy_device* phydev);
    int (*init_config)(phy_device* phydev);
    int (*probe)(phy_device* phydev);
    int (*get_features)(phy_device* phydev);
    int (*suspend)(phy_device* phydev);
    int (*resume)(phy_device* phydev);
    int (*setup_aneg)(phy_device* phydev);
    int (*aneg_finished)(phy_device* phydev);
    int (*update_status)(phy_device* phydev);
    int (*irq_ack)(phy_device* phydev);
    int (*irq_setup)(phy_device* phydev);
    int (*irq_pending)(phy_device* phydev);
    int (*irq_handle)(phy_device* phydev);
    void (*detach)(phy_device* phydev);
    void (*remove)(phy_device* phydev);
    int (*match_device)(phy_device* phydev);
    int (*timestamp_info)(phy_device* phydev, ethtool_ts_info_rec* ti);
    int (*hw_timestamp)(phy_device* phydev, ::netif_request* ifr);
    bool (*rx_timestamp)(phy_device* dev, sk_buff* skb, int type);
    void (*tx_timestamp)(phy_device* dev, sk_buff* skb, int type);
    int (*wol_set)(phy_device* dev, ethtool_wol_rec* wol);
    void (*wol_get)(phy_device* dev, ethtool_wol_rec* wol);
    void (*link_changed)(phy_device* dev);
    int (*mmd_read)(phy_device* dev, int devnum, u16 regnum);
    int (*mmd_write)(phy_device* dev, int devnum, u16 regnum, u16 val);
    int (*page_read)(phy_device* dev);
    int (*page_write)(phy_device* dev, int page);
    int (*module_info_get)(phy_device* dev, ethtool_modinfo* modinfo);
    int (*module_eeprom_read)(phy_device* dev, ethtool_eeprom* ee, u8* data);
    int (*stats_count)(phy_device* dev);
    void (*stats_names)(phy_device* dev, u8* data);
    void (*stats_values)(phy_device* dev, ethtool_stats* stats, u64* data);
    int (*tunable_get)(phy_device* dev, ethtool_tunable* tuna, void* data);
    int (*tunable_set)(phy_device* dev, ethtool_tunable* tuna, const void* data);
    int (*loopback_set)(phy_device* dev, bool enable);
};

inline const phy_driver* phydrv_of(varnu::driver* d)
{
    return container_of(mdiodrv_base_of(d), &phy_driver::base);
}

// Bus access on the PHY's own address.
inline int __phy_reg_read(phy_device* phydev, u32 regnum) { return __mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum); }
inline int __phy_reg_write(phy_device* phydev, u32 regnum, u16 val)
{
    return __mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
inline int phy_reg_read(phy_device* phydev, u32 regnum) { return mdiobus_read(phydev->mdio.bus, phydev->mdio.addr, regnum); }
inline int phy_reg_write(phy_device* phydev, u32 regnum, u16 val)
{
    return mdiobus_write(phydev->mdio.bus, phydev->mdio.addr, regnum, val);
}
inline void phy_bus_lock(phy_device* phydev) { mutex_lock(&phydev->mdio.bus->mdio_lock); }
inline void phy_bus_unlock(phy_device* phydev) { mutex_unlock(&phydev->mdio.bus->mdio_lock); }

// Creation and identification.
[[nodiscard]] phy_device* get_phy_device(mii_bus* bus, int addr, bool clause45);
[[nodiscard]] phy_device* phy_device_create(mii_bus* bus, int addr, u32 phy_id, bool clause45,
                                            const phy_c45_ident* c45);
[[nodiscard]] int phy_device_register(phy_device* phydev);
void phy_device_remove(phy_device* phydev);
void phy_device_free(phy_device* phydev);

// ---- the settings table and register helpers ----

struct phy_speed_entry {
    u32 speed;
    u8 duplex;
    u8 bit;
};

const phy_speed_entry* phy_lookup_setting(int speed, int duplex, const u32* mask, bool exact);
// Clears every mode of the settings table faster than `speed` in the bitmap.
void phy_clear_modes_above(u32* mask, int speed);
// The slowest full-duplex mode both ends advertise, or none.
const phy_speed_entry* phy_lowest_common_full(const phy_device* phydev);
int phy_set_max_speed(phy_device* phydev, u32 max_speed);
const char* phy_speed_to_str(int speed);
const char* phy_duplex_to_str(unsigned duplex);
void phy_resolve_aneg_linkmode(phy_device* phydev);
void phy_resolve_aneg_pause(phy_device* phydev);
void phy_advertise_supported(phy_device* phydev);

int __phy_modify_changed(phy_device* phydev, u32 regnum, u16 mask, u16 set);
int __phy_modify(phy_device* phydev, u32 regnum, u16 mask, u16 set);
int phy_modify_changed(phy_device* phydev, u32 regnum, u16 mask, u16 set);
int phy_modify(phy_device* phydev, u32 regnum, u16 mask, u16 set);

int phy_save_page(phy_device* phydev);
int phy_select_page(phy_device* phydev, int page);
int phy_restore_page(phy_device* phydev, int oldpage, int ret);
int phy_read_paged(phy_device* phydev, int page, u32 regnum);
int phy_write_paged(phy_device* phydev, int page, u32 regnum, u16 val);
int phy_modify_paged_changed(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set);
int phy_modify_paged(phy_device* phydev, int page, u32 regnum, u16 mask, u16 set);

int __phy_read_mmd(phy_device* phydev, int devad, u32 regnum);
int phy_read_mmd(phy_device* phydev, int devad, u32 regnum);
int __phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val);
int phy_write_mmd(phy_device* phydev, int devad, u32 regnum, u16 val);
int __phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd_changed(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);
int __phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);
int phy_modify_mmd(phy_device* phydev, int devad, u32 regnum, u16 mask, u16 set);

}  // namespace varnu

namespace varnu {

phy_device* phy_find_first(mii_bus* bus);
// Identifier matching: the bus-match function of every PHY.
int phy_id_match(device* dev, varnu::driver* drv);

// Fixups: run on a PHY whose device name equals the bus identifier given (or any PHY for
// "MATCH ANY PHY") and whose identifier matches under the mask (or any for 0xffffffff).
[[nodiscard]] int phy_register_fixup(const char* bus_ident, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*));
[[nodiscard]] int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*));
[[nodiscard]] int phy_register_fixup_for_id(const char* bus_ident, int (*run)(phy_device*));
int phy_unregister_fixup(const char* bus_ident, u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask);
int phy_unregister_fixup_for_id(const char* bus_ident);
int phy_run_fixups(phy_device* phydev);

#define phy_err(_phydev, fmt, ...) dev_err(&(_phydev)->mdio.dev, fmt __VA_OPT__(, ) __VA_ARGS__)
#define phy_warn(_phydev, fmt, ...) dev_warn(&(_phydev)->mdio.dev, fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace varnu

namespace varnu {

// Clause-22 status (1) and extended status (15) bits the ability reading uses.
constexpr u32 C22_STATUS = 1;
constexpr u32 C22_EXT_STATUS = 15;
constexpr int C22_ST_100FULL = 0x4000;
constexpr int C22_ST_100HALF = 0x2000;
constexpr int C22_ST_10FULL = 0x1000;
constexpr int C22_ST_10HALF = 0x0800;
constexpr int C22_ST_EXT_STATUS = 0x0100;
constexpr int C22_ST_ANEG_DONE = 0x0020;
constexpr int C22_ST_ANEG_ABLE = 0x0008;
constexpr int C22_ST_LINK = 0x0004;
constexpr int C22_XST_1000X_FULL = 0x8000;
constexpr int C22_XST_1000T_FULL = 0x2000;
constexpr int C22_XST_1000T_HALF = 0x1000;

// Clause-45 PMA and autonegotiation registers the ability reading uses.
constexpr int MMD_PMA = 1;
constexpr u32 MMD_STATUS1 = 1;
constexpr u32 PMA_STATUS2 = 8;
constexpr u32 PMA_EXT_ABILITY = 11;
constexpr u32 PMA_NG_ABILITY = 21;
constexpr int AN_ST_ABLE = 0x0008;
constexpr int PMA_ST2_EXT_ABILITY = 0x0200;
constexpr int PMA_ST2_10GSR = 0x0080;
constexpr int PMA_ST2_10GLR = 0x0040;
constexpr int PMA_ST2_10GER = 0x0020;
constexpr int PMA_XA_NEXT_GEN = 0x4000;
constexpr int PMA_XA_10T = 0x0100;
constexpr int PMA_XA_100TX = 0x0080;
constexpr int PMA_XA_1000KX = 0x0040;
constexpr int PMA_XA_1000T = 0x0020;
constexpr int PMA_XA_10GKR = 0x0010;
constexpr int PMA_XA_10GKX4 = 0x0008;
constexpr int PMA_XA_10GT = 0x0004;
constexpr int PMA_XA_10GLRM = 0x0002;
constexpr int PMA_NG_2500T = 0x0001;
constexpr int PMA_NG_5000T = 0x0002;

// EEE advertisement layout of the broken-modes field.
constexpr u16 EEE_ADV_100TX = 0x0002;
constexpr u16 EEE_ADV_1000T = 0x0004;
constexpr u16 EEE_ADV_10GT = 0x0008;
constexpr u16 EEE_ADV_1000KX = 0x0010;
constexpr u16 EEE_ADV_10GKX4 = 0x0020;
constexpr u16 EEE_ADV_10GKR = 0x0040;

// Shared feature sets, built by phy_features_build at start-up.
extern const int phy_basic_ports_array[3];
extern const int phy_fibre_port_array[1];
extern const int phy_all_ports_features_array[6];
extern const int phy_10_100_features_array[4];
extern const int phy_basic_t1_features_array[2];
extern const int phy_gbit_features_array[2];
extern const int phy_10gbit_features_array[1];
extern const int phy_10gbit_fec_features_array[1];
extern link_mode_mask phy_basic_features;
extern link_mode_mask phy_basic_t1_features;
extern link_mode_mask phy_gbit_features;
extern link_mode_mask phy_gbit_fibre_features;
extern link_mode_mask phy_gbit_all_ports_features;
extern link_mode_mask phy_10gbit_features;
extern link_mode_mask phy_10gbit_full_features;
extern link_mode_mask phy_10gbit_fec_features;
void phy_features_build();

// Generic ability reading: what the PHY's status registers say it supports.
int genphy_read_abilities(phy_device* phydev);
int genphy_c45_pma_read_abilities(phy_device* phydev);

// Drivers.
[[nodiscard]] int phy_driver_register(phy_driver* new_driver, module* owner);
[[nodiscard]] int phy_drivers_register(phy_driver* new_driver, int n, module* owner);
void phy_driver_unregister(phy_driver* drv);
void phy_drivers_unregister(phy_driver* drv, int n);

// Pause abilities and requests.
struct phy_pause_params {
    u32 autoneg;
    u32 rx_pause;
    u32 tx_pause;
};
void phy_remove_link_mode(phy_device* phydev, u32 link_mode);
void phy_support_sym_pause(phy_device* phydev);
void phy_support_asym_pause(phy_device* phydev);
void phy_set_sym_pause(phy_device* phydev, bool rx, bool tx, bool autoneg);
bool phy_validate_pause(phy_device* phydev, const phy_pause_params* pp);

// SFP upstream hooks; no SFP cage support is built in.
void phy_sfp_attach(void* upstream, sfp_bus* bus);
void phy_sfp_detach(void* upstream, sfp_bus* bus);
int phy_sfp_probe(phy_device* phydev, const void* ops);

}  // namespace varnu

namespace varnu {

// "phy_standalone": 1 while no network device is attached; made by attachment.
extern const device_attribute dev_attr_phy_standalone;

}  // namespace varnu

namespace varnu {

// The state machine run by each PHY's state work.
void phy_state_work_fn(work_item* work);

}  // namespace varnu

namespace varnu {

// ---- generic Clause-22, Clause-37 and Clause-45 operations ----

// Clause-22 registers and bits.
constexpr u32 C22_CONTROL = 0;
constexpr u32 C22_ADVERTISE = 4;
constexpr u32 C22_LPA = 5;
constexpr u32 C22_CTRL1000 = 9;
constexpr u32 C22_STAT1000 = 10;
constexpr u16 CTL_RESET = 0x8000;
constexpr u16 CTL_LOOPBACK = 0x4000;
constexpr u16 CTL_SPEED100 = 0x2000;
constexpr u16 CTL_ANEG_ENABLE = 0x1000;
constexpr u16 CTL_POWER_DOWN = 0x0800;
constexpr u16 CTL_ISOLATE = 0x0400;
constexpr u16 CTL_ANEG_RESTART = 0x0200;
constexpr u16 CTL_FULL_DUPLEX = 0x0100;
constexpr u16 CTL_SPEED1000 = 0x0040;
// Clause-28 advertisement (register 4, 7.16) and partner ability (register 5, 7.19).
constexpr u16 ADV_10HALF = 0x0020;
constexpr u16 ADV_10FULL = 0x0040;
constexpr u16 ADV_100HALF = 0x0080;
constexpr u16 ADV_100FULL = 0x0100;
constexpr u16 ADV_100T4 = 0x0200;
constexpr u16 ADV_PAUSE = 0x0400;
constexpr u16 ADV_ASYM_PAUSE = 0x0800;
constexpr u16 ADV_ALL_C28 = 0x0fe0;
constexpr u16 LPA_ACK = 0x4000;
// Clause-37 form of registers 4 and 5.
constexpr u16 ADV_1000X_FULL = 0x0020;
constexpr u16 ADV_1000X_HALF = 0x0040;
constexpr u16 ADV_1000X_PAUSE = 0x0080;
constexpr u16 ADV_1000X_ASYM_PAUSE = 0x0100;
// 1000BASE-T control (9) and status (10).
constexpr u16 CTL1000_ADV_HALF = 0x0100;
constexpr u16 CTL1000_ADV_FULL = 0x0200;
constexpr u16 CTL1000_MANUAL_MASTER = 0x1000;
constexpr u16 STAT1000_MS_FAULT = 0x8000;
constexpr u16 STAT1000_PARTNER_FULL = 0x0800;
constexpr u16 STAT1000_PARTNER_HALF = 0x0400;

// Clause-45 registers and bits (PMA/PMD device 1, autonegotiation device 7).
constexpr int MMD_PCS = 3;
constexpr u32 MMD_CTRL1 = 0;
constexpr u32 PMA_CTRL2 = 7;
constexpr u32 PMA_10GBT_SWAPPOL = 130;
constexpr u32 AN_ADVERTISE = 16;
constexpr u32 AN_LPA = 19;
constexpr u32 AN_10GBT_CTRL = 32;
constexpr u32 AN_10GBT_STAT = 33;
constexpr u32 AN_EEE_ADV = 60;
constexpr u16 MMD_ST1_LINK = 0x0004;
constexpr u16 PMA_CTRL1_SPEED_MASK = 0x207c;
constexpr u16 PMA_CTRL1_SPEED100 = 0x2000;
constexpr u16 PMA_CTRL1_SPEED1000 = 0x0040;
constexpr u16 PMA_CTRL1_SPEED2500 = 0x2058;
constexpr u16 PMA_CTRL1_SPEED5000 = 0x205c;
constexpr u16 PMA_CTRL1_SPEED10000 = 0x2040;
constexpr u16 PMA_CTRL2_TYPE_MASK = 0x003f;
constexpr u16 PMA_TYPE_10BT = 0x0f;
constexpr u16 PMA_TYPE_100BTX = 0x0e;
constexpr u16 PMA_TYPE_1000BT = 0x0c;
constexpr u16 PMA_TYPE_2500BT = 0x30;
constexpr u16 PMA_TYPE_5000BT = 0x31;
constexpr u16 PMA_TYPE_10GBT = 0x09;
constexpr u16 PMA_SWAPPOL_MDI = 3;
constexpr u16 PMA_SWAPPOL_MDIX = 0;
constexpr u16 AN_CTRL1_ENABLE = 0x1000;
constexpr u16 AN_CTRL1_RESTART = 0x0200;
constexpr u16 AN_ST_COMPLETE = 0x0020;
constexpr u16 AN_ST_PARTNER_ABLE = 0x0001;
constexpr u16 AN_10GBT_ADV_2500 = 0x0080;
constexpr u16 AN_10GBT_ADV_5000 = 0x0100;
constexpr u16 AN_10GBT_ADV_10G = 0x1000;
constexpr u16 AN_10GBT_STAT_2500 = 0x0020;
constexpr u16 AN_10GBT_STAT_5000 = 0x0040;
constexpr u16 AN_10GBT_STAT_10G = 0x0800;

// MDI-X status values.
constexpr u8 ETH_TP_MDI_INVALID = 0;
constexpr u8 ETH_TP_MDI = 1;
constexpr u8 ETH_TP_MDI_X = 2;

// Advertisement bits of a link-mode bitmap in the Clause-28 register layout, and back.
u16 linkmode_to_c28_adv(const u32* advertising);
void c28_lpa_to_linkmode(u32* partner, int lpa);
// The status register value whose link bit (latched low) gives the current link.
int phy_read_latched_link(phy_device* phydev, int (*read)(phy_device* phydev), int link_bit);

// Clause 22.
int genphy_update_link(phy_device* phydev);
int genphy_read_lpa(phy_device* phydev);
int genphy_read_status(phy_device* phydev);
int genphy_aneg_done(phy_device* phydev);
int genphy_config_eee_advert(phy_device* phydev);
int __genphy_config_aneg(phy_device* phydev, bool changed);
inline int genphy_config_aneg(phy_device* phydev) { return __genphy_config_aneg(phydev, false); }
int genphy_setup_forced(phy_device* phydev);
int genphy_restart_aneg(phy_device* phydev);
int genphy_soft_reset(phy_device* phydev);
int genphy_suspend(phy_device* phydev);
int genphy_resume(phy_device* phydev);
int genphy_loopback(phy_device* phydev, bool enable);
int genphy_read_mmd_unsupported(phy_device* phydev, int devnum, u16 regnum);
int genphy_write_mmd_unsupported(phy_device* phydev, int devnum, u16 regnum, u16 val);
int gen10g_config_aneg(phy_device* phydev);
// Clause 37.
int genphy_c37_config_aneg(phy_device* phydev);
int genphy_c37_read_status(phy_device* phydev);
// Clause 45.
int genphy_c45_read_link(phy_device* phydev);
int genphy_c45_read_lpa(phy_device* phydev);
int genphy_c45_read_pma(phy_device* phydev);
int genphy_c45_read_mdix(phy_device* phydev);
int genphy_c45_read_status(phy_device* phydev);
int genphy_c45_aneg_done(phy_device* phydev);
int genphy_c45_an_config_aneg(phy_device* phydev);
int genphy_c45_an_disable_aneg(phy_device* phydev);
int genphy_c45_restart_aneg(phy_device* phydev);
int genphy_c45_check_and_restart_aneg(phy_device* phydev, bool restart);
int genphy_c45_pma_setup_forced(phy_device* phydev);
int genphy_c45_config_aneg(phy_device* phydev);

// The generic drivers, registered by the PHY library's start-up (Clause 45 first).
extern phy_driver genphy_c45_driver;
extern phy_driver genphy_driver;
[[nodiscard]] int genphy_drivers_register();
void genphy_drivers_unregister();
bool phy_driver_is_genphy(const phy_device* phydev);
bool phy_driver_is_genphy_10g(const phy_device* phydev);

}  // namespace varnu

namespace varnu {

// ---- attaching PHYs to network devices ----

// Attaches the PHY to `dev` (or to nothing), binding a generic driver when it has none;
// `flags` are handed to the PHY driver.
[[nodiscard]] int phy_attach_direct(net_device* dev, phy_device* phydev, u32 flags, phy_iface interface);
[[nodiscard]] int phy_connect_direct(net_device* dev, phy_device* phydev, void (*handler)(net_device*),
                                     phy_iface interface);
[[nodiscard]] phy_device* phy_connect(net_device* dev, const char* bus_id, void (*handler)(net_device*),
                                      phy_iface interface);
[[nodiscard]] phy_device* phy_attach(net_device* dev, const char* bus_id, phy_iface interface);
void phy_detach(phy_device* phydev);
void phy_disconnect(phy_device* phydev);
[[nodiscard]] int phy_init_hw(phy_device* phydev);
int phy_suspend(phy_device* phydev);
int __phy_resume(phy_device* phydev);  // phydev->lock held
int phy_resume(phy_device* phydev);
[[nodiscard]] int phy_loopback(phy_device* phydev, bool enable);
int phy_reset_after_clk_enable(phy_device* phydev);
void phy_attached_info(phy_device* phydev);
void phy_attached_print(phy_device* phydev, const char* fmt, ...) __printf(2, 3);
void phy_set_asym_pause(phy_device* phydev, bool rx, bool tx);

// ---- the state machine and what the network device drives through it ----

// One second at 250 Hz.
constexpr unsigned long PHY_STATE_TIME = 250;

inline bool phy_is_started(const phy_device* phydev) { return phydev->state >= PHY_ST_UP; }
// A real interrupt number: neither polled nor reported by the MAC driver.
inline bool phy_interrupt_is_valid(const phy_device* phydev)
{
    return phydev->irq != PHY_IRQ_POLLED && phydev->irq != PHY_IRQ_BY_MAC;
}
const char* phy_state_name(phy_sm_state state);

void phy_start(phy_device* phydev);
void phy_stop(phy_device* phydev);
int phy_start_aneg(phy_device* phydev);
int phy_restart_aneg(phy_device* phydev);
int phy_aneg_done(phy_device* phydev);
int phy_read_status(phy_device* phydev);
void phy_queue_state_machine(phy_device* phydev, unsigned long delay);
void phy_start_machine(phy_device* phydev);
void phy_mac_interrupt(phy_device* phydev);
void phy_request_interrupt(phy_device* phydev);
void phy_free_interrupt(phy_device* phydev);
void phy_print_status(phy_device* phydev);
void phy_ethtool_get_wol(phy_device* phydev, ethtool_wol_rec* wol);
int phy_ethtool_set_wol(phy_device* phydev, ethtool_wol_rec* wol);
// The PHY interrupt's thread handler (dev_id: the PHY).
irqreturn_t phy_interrupt(int irq, void* dev_id);

// Speed reduction for low-power states, and its undoing.
int phy_speed_down(phy_device* phydev, bool sync);
int phy_speed_up(phy_device* phydev);

// Link settings.
void phy_ethtool_ksettings_get(phy_device* phydev, ethtool_link_settings_record* cmd);
int phy_ethtool_ksettings_set(phy_device* phydev, const ethtool_link_settings_record* cmd);
int phy_ethtool_sset(phy_device* phydev, const ethtool_legacy_settings_rec* cmd);
int phy_ethtool_get_link_ksettings(net_device* ndev, ethtool_link_settings_record* cmd);
int phy_ethtool_set_link_ksettings(net_device* ndev, const ethtool_link_settings_record* cmd);
int phy_ethtool_nway_reset(net_device* ndev);

// Energy-efficient Ethernet. The record's fields in order:
enum : int {
    EEE_F_SUPPORTED = 0,
    EEE_F_ADVERTISED = 1,
    EEE_F_LP_ADVERTISED = 2,
    EEE_F_ACTIVE = 3,
    EEE_F_ENABLED = 4,
    EEE_F_TX_LPI_ENABLED = 5,
    EEE_F_TX_LPI_TIMER = 6,
};
constexpr u32 PCS_EEE_ABLE = 20;
constexpr u32 PCS_EEE_WK_ERR = 22;
constexpr u32 AN_EEE_LPABLE = 61;
constexpr u16 PCS_CTRL1_CLKSTOP_EN = 0x0400;
// EEE register layout to ethtool's 32-bit mask and back.
u32 mmd_eee_adv_to_ethtool(u16 eee_adv);
u16 ethtool_adv_to_mmd_eee(u32 adv);
int phy_init_eee(phy_device* phydev, bool clk_stop_enable);
int phy_get_eee_err(phy_device* phydev);
int phy_ethtool_get_eee(phy_device* phydev, ethtool_eee_rec* data);
int phy_ethtool_set_eee(phy_device* phydev, const ethtool_eee_rec* data);

// The MII register requests and hardware time-stamping.
int phy_mii_ioctl(phy_device* phydev, ::netif_request* ifr, int cmd);

}  // namespace varnu

namespace varnu {

// Start-up: the vendor PHY driver arrays (4 LXT records, 12 Realtek records, in that order).
[[nodiscard]] int lxt_phy_drivers_init();
[[nodiscard]] int realtek_phy_drivers_init();

}  // namespace varnu
