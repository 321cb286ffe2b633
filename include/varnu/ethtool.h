// The device-settings interface's kernel side: the driver's ethtool operations, the link
// settings record drivers fill, and the helpers the dispatcher (net/ethtool/ioctl.cpp), the
// link-settings code (net/ethtool/linkmodes.cpp) and receive classification
// (net/ethtool/rxnfc.cpp) share. Every operation may be absent; all run under RTNL.
#pragma once

#include <uapi/varnu/ethtool.h>
#include <varnu/compiler.h>
#include <varnu/types.h>

struct netif_request;

namespace varnu {

struct net_device;
struct net_namespace;

// A link-mode bitmap: bit n in word n / 32 at bit n % 32; bits 69 to 95 are always clear.
using link_mode_mask = u32[ETHTOOL_LINK_MODE_WORDS];

// What drivers fill and receive: the head, then the three masks of three words each.
struct ethtool_link_settings_record {
    ethtool_link_settings_head base;
    u32 supported[ETHTOOL_LINK_MODE_WORDS];
    u32 advertising[ETHTOOL_LINK_MODE_WORDS];
    u32 partner_advertising[ETHTOOL_LINK_MODE_WORDS];
};
static_assert(sizeof(ethtool_link_settings_head) == 48);
static_assert(sizeof(ethtool_link_settings_record) == 84);

// The states identify_port is called with.
constexpr int ETHTOOL_IDENTIFY_STOP = 0;
constexpr int ETHTOOL_IDENTIFY_START = 1;
constexpr int ETHTOOL_IDENTIFY_LIGHT_ON = 2;
constexpr int ETHTOOL_IDENTIFY_LIGHT_OFF = 3;

// The device's private flag: the receive indirection table was set by the user.
constexpr u32 DEV_PRIV_RSS_TABLE_SET = 0x00800000;

// The driver's operations, in slot order.
struct ethtool_device_ops {
    void (*query_driver_info)(net_device* dev, ethtool_driver_info_rec* info);
    int (*query_register_dump_size)(net_device* dev);
    void (*read_register_dump)(net_device* dev, ethtool_regs_rec* regs, void* buf);
    void (*query_wake_on_lan)(net_device* dev, ethtool_wol_rec* wol);
    int (*apply_wake_on_lan)(net_device* dev, ethtool_wol_rec* wol);
    u32 (*query_message_level)(net_device* dev);
    void (*apply_message_level)(net_device* dev, u32 level);
    int (*restart_autonegotiation)(net_device* dev);
    u32 (*query_link_up)(net_device* dev);
    int (*query_eeprom_size)(net_device* dev);
    int (*read_eeprom)(net_device* dev, ethtool_eeprom_rec* ee, u8* buf);
    int (*write_eeprom)(net_device* dev, ethtool_eeprom_rec* ee, u8* buf);
    int (*query_coalescing)(net_device* dev, ethtool_coalesce_rec* c);
    int (*apply_coalescing)(net_device* dev, ethtool_coalesce_rec* c);
    void (*query_ring_sizes)(net_device* dev, ethtool_rings_rec* r);
    int (*apply_ring_sizes)(net_device* dev, ethtool_rings_rec* r);
    void (*query_pause)(net_device* dev, ethtool_pause_rec* p);
    int (*apply_pause)(net_device* dev, ethtool_pause_rec* p);
    void (*run_self_test)(net_device* dev, ethtool_test_rec* t, u64* results);
    void (*fill_string_set)(net_device* dev, u32 set, u8* buf);
    int (*identify_port)(net_device* dev, int state);
    void (*fill_statistics)(net_device* dev, ethtool_stats_rec* s, u64* values);
    int (*request_begin)(net_device* dev);
    void (*request_complete)(net_device* dev);
    u32 (*query_private_flags)(net_device* dev);
    int (*apply_private_flags)(net_device* dev, u32 flags);
    int (*count_string_set)(net_device* dev, int set);
    int (*query_rx_classification)(net_device* dev, ethtool_rxnfc_rec* rec, u32* rule_locs);
    int (*apply_rx_classification)(net_device* dev, ethtool_rxnfc_rec* rec);
    int (*flash_firmware)(net_device* dev, ethtool_flash_rec* f);
    int (*reset_components)(net_device* dev, u32* flags);
    u32 (*query_rss_key_size)(net_device* dev);
    u32 (*query_rss_table_size)(net_device* dev);
    int (*read_rss_config)(net_device* dev, u32* table, u8* key, u8* hash_func);
    int (*write_rss_config)(net_device* dev, const u32* table, const u8* key, u8 hash_func);
    int (*read_rss_context)(net_device* dev, u32* table, u8* key, u8* hash_func, u32 context);
    int (*write_rss_context)(net_device* dev, const u32* table, const u8* key, u8 hash_func,
                             u32* context, bool remove);
    void (*query_channels)(net_device* dev, ethtool_channels_rec* ch);
    int (*apply_channels)(net_device* dev, ethtool_channels_rec* ch);
    int (*query_dump_settings)(net_device* dev, ethtool_dump_rec* d);
    int (*read_dump_data)(net_device* dev, ethtool_dump_rec* d, void* buf);
    int (*apply_dump_settings)(net_device* dev, ethtool_dump_rec* d);
    int (*query_timestamping)(net_device* dev, ethtool_ts_info_rec* ts);
    int (*query_module_info)(net_device* dev, ethtool_module_info_rec* m);
    int (*read_module_eeprom)(net_device* dev, ethtool_eeprom_rec* ee, u8* buf);
    int (*query_energy_efficient_ethernet)(net_device* dev, ethtool_eee_rec* e);
    int (*apply_energy_efficient_ethernet)(net_device* dev, ethtool_eee_rec* e);
    int (*read_tunable)(net_device* dev, const ethtool_tunable_rec* t, void* value);
    int (*write_tunable)(net_device* dev, const ethtool_tunable_rec* t, const void* value);
    int (*query_queue_coalescing)(net_device* dev, u32 queue, ethtool_coalesce_rec* c);
    int (*apply_queue_coalescing)(net_device* dev, u32 queue, ethtool_coalesce_rec* c);
    int (*query_link_settings)(net_device* dev, ethtool_link_settings_record* ls);
    int (*apply_link_settings)(net_device* dev, const ethtool_link_settings_record* ls);
    int (*query_fec)(net_device* dev, ethtool_fec_rec* f);
    int (*apply_fec)(net_device* dev, ethtool_fec_rec* f);
    void (*fill_phy_statistics)(net_device* dev, ethtool_stats_rec* s, u64* values);
};
static_assert(sizeof(ethtool_device_ops) == 56 * sizeof(void*));

// ---- the dispatcher ----
// Runs the command `req` points at on the device `req` names; RTNL held by the caller.
int ethtool_ioctl_dispatch(net_namespace* net, netif_request* req);
// For drivers: the carrier state as the link state, and software time-stamping.
u32 ethtool_op_get_link(net_device* dev);
int ethtool_op_get_ts_info(net_device* dev, ethtool_ts_info_rec* ts);
// The number of strings in a set, or a negative error.
int ethtool_count_string_set(net_device* dev, int set);
// A string set stored packed: its names one after another, each ended by its NUL (an unused
// slot is an empty name), so that the image holds each name's own length rather than a whole
// slot of ETHTOOL_STRING_LEN bytes. The two checks are for a static_assert beside a table: the
// literal's own final NUL ends no name.
constexpr unsigned packed_names_count(const char* names, size_t size)
{
    unsigned n = 0;
    for (size_t i = 0; i + 1 < size; i++)
        n += names[i] == '\0';
    return n;
}
constexpr bool packed_names_fit(const char* names, size_t size)
{
    size_t len = 0;
    for (size_t i = 0; i + 1 < size; i++) {
        len = names[i] ? len + 1 : 0;
        if (len >= ETHTOOL_STRING_LEN)
            return false;
    }
    return true;
}
// Writes the first `count` names of a packed set into slots of ETHTOOL_STRING_LEN bytes, each
// slot zeroed after its name; returns the byte after the last slot.
u8* ethtool_put_packed_names(u8* buf, const char* names, unsigned count);
// The name at `index` of a packed set (below the set's count).
const char* ethtool_packed_name(const char* names, unsigned index);
// The built-in tables, packed: the feature names (set 4), the hash functions (5), the tunables
// (6) and the PHY tunables (8).
extern const char ethtool_feature_names[];
extern const char ethtool_rss_hash_names[];
extern const char ethtool_tunable_names[];
extern const char ethtool_phy_tunable_names[];

// ---- link settings ----
void ethtool_convert_legacy_u32_to_link_mode(u32* mask, u32 legacy);
// True when no mode above bit 31 is set; *legacy always receives bits 0 to 31.
bool ethtool_convert_link_mode_to_legacy_u32(u32* legacy, const u32* mask);
void ethtool_intersect_link_masks(ethtool_link_settings_record* dst,
                                  const ethtool_link_settings_record* src);
int __ethtool_get_link_ksettings(net_device* dev, ethtool_link_settings_record* ls);
int ethtool_get_legacy_settings(net_device* dev, void __user* useraddr);
int ethtool_set_legacy_settings(net_device* dev, void __user* useraddr);
int ethtool_get_link_settings_cmd(net_device* dev, void __user* useraddr);
int ethtool_set_link_settings_cmd(net_device* dev, void __user* useraddr);
int ethtool_link_settings_to_user(void __user* to, const ethtool_link_settings_record* ls);
int ethtool_link_settings_from_user(ethtool_link_settings_record* ls, const void __user* from);

// ---- receive classification and hashing ----
constexpr unsigned RSS_SYSTEM_KEY_LEN = 52;
void netdev_rss_key_fill(void* buf, size_t len);
int ethtool_get_rx_classification(net_device* dev, u32 cmd, void __user* useraddr);
int ethtool_set_rx_classification(net_device* dev, u32 cmd, void __user* useraddr);
int ethtool_get_indirection(net_device* dev, void __user* useraddr);
int ethtool_set_indirection(net_device* dev, void __user* useraddr);
int ethtool_get_rss_config(net_device* dev, void __user* useraddr);
int ethtool_set_rss_config(net_device* dev, void __user* useraddr);
int ethtool_set_channels_cmd(net_device* dev, void __user* useraddr);

// ---- what the devlink layer answers for devices without ethtool's own ----
void devlink_ethtool_fw_version(net_device* dev, char* buf, size_t len);
int devlink_ethtool_flash_update(net_device* dev, const char* file_name);

}  // namespace varnu
