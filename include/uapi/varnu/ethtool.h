/* The device-settings interface (NETIOC_ETHTOOL, 0x8946): the command numbers and the
 * records they exchange, in the machine's byte order; every record starts with its 32-bit
 * command number. Shared with usr/. */
#ifndef _UAPI_VARNU_ETHTOOL_H
#define _UAPI_VARNU_ETHTOOL_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- commands ---- */
#define ETHTOOL_GET_LEGACY_SETTINGS 0x01
#define ETHTOOL_SET_LEGACY_SETTINGS 0x02
#define ETHTOOL_DRIVER_INFO 0x03
#define ETHTOOL_REGISTER_DUMP 0x04
#define ETHTOOL_GET_WAKE_ON_LAN 0x05
#define ETHTOOL_SET_WAKE_ON_LAN 0x06
#define ETHTOOL_GET_MSG_LEVEL 0x07
#define ETHTOOL_SET_MSG_LEVEL 0x08
#define ETHTOOL_RESTART_AUTONEG 0x09
#define ETHTOOL_GET_LINK 0x0a
#define ETHTOOL_READ_EEPROM 0x0b
#define ETHTOOL_WRITE_EEPROM 0x0c
#define ETHTOOL_GET_COALESCING 0x0e
#define ETHTOOL_SET_COALESCING 0x0f
#define ETHTOOL_GET_RINGS 0x10
#define ETHTOOL_SET_RINGS 0x11
#define ETHTOOL_GET_PAUSE 0x12
#define ETHTOOL_SET_PAUSE 0x13
#define ETHTOOL_GET_RX_CSUM 0x14
#define ETHTOOL_SET_RX_CSUM 0x15
#define ETHTOOL_GET_TX_CSUM 0x16
#define ETHTOOL_SET_TX_CSUM 0x17
#define ETHTOOL_GET_SG 0x18
#define ETHTOOL_SET_SG 0x19
#define ETHTOOL_SELF_TEST 0x1a
#define ETHTOOL_GET_STRINGS 0x1b
#define ETHTOOL_IDENTIFY_PORT 0x1c
#define ETHTOOL_GET_STATS 0x1d
#define ETHTOOL_GET_TSO 0x1e
#define ETHTOOL_SET_TSO 0x1f
#define ETHTOOL_PERM_ADDR 0x20
#define ETHTOOL_GET_GSO 0x23
#define ETHTOOL_SET_GSO 0x24
#define ETHTOOL_GET_FLAGS 0x25
#define ETHTOOL_SET_FLAGS 0x26
#define ETHTOOL_GET_PRIV_FLAGS 0x27
#define ETHTOOL_SET_PRIV_FLAGS 0x28
#define ETHTOOL_GET_RX_HASH_FIELDS 0x29
#define ETHTOOL_SET_RX_HASH_FIELDS 0x2a
#define ETHTOOL_GET_GRO 0x2b
#define ETHTOOL_SET_GRO 0x2c
#define ETHTOOL_GET_RX_RINGS 0x2d
#define ETHTOOL_GET_RX_RULE_COUNT 0x2e
#define ETHTOOL_GET_RX_RULE 0x2f
#define ETHTOOL_GET_RX_RULES 0x30
#define ETHTOOL_DEL_RX_RULE 0x31
#define ETHTOOL_INS_RX_RULE 0x32
#define ETHTOOL_FLASH_FIRMWARE 0x33
#define ETHTOOL_RESET_COMPONENTS 0x34
#define ETHTOOL_STRING_SET_INFO 0x37
#define ETHTOOL_GET_RSS_TABLE 0x38
#define ETHTOOL_SET_RSS_TABLE 0x39
#define ETHTOOL_GET_FEATURES 0x3a
#define ETHTOOL_SET_FEATURES 0x3b
#define ETHTOOL_GET_CHANNELS 0x3c
#define ETHTOOL_SET_CHANNELS 0x3d
#define ETHTOOL_SET_DUMP 0x3e
#define ETHTOOL_GET_DUMP_SETTINGS 0x3f
#define ETHTOOL_GET_DUMP_DATA 0x40
#define ETHTOOL_TIMESTAMP_INFO 0x41
#define ETHTOOL_MODULE_INFO 0x42
#define ETHTOOL_MODULE_EEPROM 0x43
#define ETHTOOL_GET_EEE 0x44
#define ETHTOOL_SET_EEE 0x45
#define ETHTOOL_GET_RSS_CONFIG 0x46
#define ETHTOOL_SET_RSS_CONFIG 0x47
#define ETHTOOL_GET_TUNABLE 0x48
#define ETHTOOL_SET_TUNABLE 0x49
#define ETHTOOL_GET_PHY_STATS 0x4a
#define ETHTOOL_QUEUE_COALESCING 0x4b
#define ETHTOOL_GET_LINK_SETTINGS 0x4c
#define ETHTOOL_SET_LINK_SETTINGS 0x4d
#define ETHTOOL_GET_PHY_TUNABLE 0x4e
#define ETHTOOL_SET_PHY_TUNABLE 0x4f
#define ETHTOOL_GET_FEC 0x50
#define ETHTOOL_SET_FEC 0x51
#define ETHTOOL_LAST_COMMAND 0x51

/* ---- string sets ---- */
#define ETHTOOL_SS_SELF_TEST 0
#define ETHTOOL_SS_STATS 1
#define ETHTOOL_SS_PRIV_FLAGS 2
#define ETHTOOL_SS_FEATURES 4
#define ETHTOOL_SS_RSS_HASH_FUNCS 5
#define ETHTOOL_SS_TUNABLES 6
#define ETHTOOL_SS_PHY_STATS 7
#define ETHTOOL_SS_PHY_TUNABLES 8
#define ETHTOOL_STRING_LEN 32

/* ---- records ---- */
struct ethtool_value_rec {
    unsigned int cmd;
    unsigned int value;
};

struct ethtool_driver_info_rec {
    unsigned int cmd;
    char driver[32];
    char version[32];
    char firmware_version[32];
    char bus_name[32];
    char rom_version[32];
    char reserved[12];
    unsigned int private_flag_count;
    unsigned int value_count;
    unsigned int test_result_count;
    unsigned int eeprom_bytes;
    unsigned int register_dump_size;
};

struct ethtool_regs_rec {
    unsigned int cmd;
    unsigned int version;
    unsigned int len;
    /* data */
};

struct ethtool_wol_rec {
    unsigned int cmd;
    unsigned int supported;
    unsigned int enabled;
    unsigned char password[6];
    unsigned char pad[2];
};

struct ethtool_eeprom_rec {
    unsigned int cmd;
    unsigned int magic;
    unsigned int offset;
    unsigned int len;
    /* data */
};

struct ethtool_coalesce_rec {
    unsigned int cmd;
    unsigned int params[22];
};

struct ethtool_rings_rec {
    unsigned int cmd;
    unsigned int rx_max;
    unsigned int rx_mini_limit;
    unsigned int rx_jumbo_limit;
    unsigned int tx_max;
    unsigned int rx;
    unsigned int rx_mini;
    unsigned int rx_jumbo;
    unsigned int tx;
};

struct ethtool_pause_rec {
    unsigned int cmd;
    unsigned int autoneg;
    unsigned int receive_pause;
    unsigned int transmit_pause;
};

struct ethtool_test_rec {
    unsigned int cmd;
    unsigned int flags;
    unsigned int reserved;
    unsigned int len;
    /* 64-bit results */
};

struct ethtool_strings_rec {
    unsigned int cmd;
    unsigned int set_id;
    unsigned int len;
    /* len strings of 32 bytes */
};

struct ethtool_stats_rec {
    unsigned int cmd;
    unsigned int value_count;
    /* 64-bit values */
};

struct ethtool_perm_addr_rec {
    unsigned int cmd;
    unsigned int size;
    /* address bytes */
};

struct ethtool_flash_rec {
    unsigned int cmd;
    unsigned int region;
    char data[128];
};

struct ethtool_string_sets_rec {
    unsigned int cmd;
    unsigned int reserved;
    unsigned long long set_mask;
    /* one 32-bit count per set in the mask */
};

struct ethtool_feature_block {
    unsigned int changeable;
    unsigned int wanted;
    unsigned int active;
    unsigned int fixed;
};
struct ethtool_get_features_rec {
    unsigned int cmd;
    unsigned int size;
    /* blocks */
};

struct ethtool_set_feature_block {
    unsigned int mask;
    unsigned int wanted;
};
struct ethtool_set_features_rec {
    unsigned int cmd;
    unsigned int size;
    /* blocks */
};
#define ETHTOOL_FEATURE_BLOCKS 2
/* The result bits of ETHTOOL_SET_FEATURES. */
#define ETHTOOL_FEATURES_NOT_CHANGEABLE 1
#define ETHTOOL_FEATURES_NOT_GRANTED 2

struct ethtool_channels_rec {
    unsigned int cmd;
    unsigned int rx_limit;
    unsigned int tx_limit;
    unsigned int other_limit;
    unsigned int combined_limit;
    unsigned int rx_used;
    unsigned int tx_used;
    unsigned int other_used;
    unsigned int combined_used;
};

struct ethtool_dump_rec {
    unsigned int cmd;
    unsigned int version;
    unsigned int flag;
    unsigned int len;
    /* data */
};

struct ethtool_ts_info_rec {
    unsigned int cmd;
    unsigned int capabilities;
    int clock_index;
    unsigned int transmit_types;
    unsigned int reserved_a[3];
    unsigned int receive_filters;
    unsigned int reserved_b[3];
};
#define ETHTOOL_TS_SOFTWARE_TX 0x02
#define ETHTOOL_TS_SOFTWARE_RX 0x08
#define ETHTOOL_TS_SOFTWARE_REPORT 0x10

struct ethtool_module_info_rec {
    unsigned int cmd;
    unsigned int type;
    unsigned int eeprom_bytes;
    unsigned int reserved[8];
};

struct ethtool_eee_rec {
    unsigned int cmd;
    unsigned int fields[9];
};

struct ethtool_tunable_rec {
    unsigned int cmd;
    unsigned int id;
    unsigned int value_type;
    unsigned int len;
    /* value */
};
#define ETHTOOL_TUNABLE_BYTE 1
#define ETHTOOL_TUNABLE_HALF 2
#define ETHTOOL_TUNABLE_WORD 3
#define ETHTOOL_TUN_RX_COPY_LIMIT 1
#define ETHTOOL_TUN_TX_COPY_LIMIT 2
#define ETHTOOL_TUN_PAUSE_STORM_TIMEOUT 3
#define ETHTOOL_PHY_TUN_SPEED_FALLBACK 1
#define ETHTOOL_PHY_TUN_QUICK_LINK_LOSS 2
#define ETHTOOL_PHY_TUN_ENERGY_DETECT 3

#define ETHTOOL_MAX_QUEUES 4096
struct ethtool_per_queue_rec {
    unsigned int cmd;
    unsigned int subcommand;
    unsigned int queues[ETHTOOL_MAX_QUEUES / 32];
    /* one coalescing record per selected queue */
};

struct ethtool_fec_rec {
    unsigned int cmd;
    unsigned int active_mode;
    unsigned int configured_mode;
    unsigned int reserved;
};

/* ---- link settings ---- */
struct ethtool_legacy_settings_rec {
    unsigned int cmd;
    unsigned int supported;
    unsigned int advertising;
    unsigned short speed;
    unsigned char duplex;
    unsigned char port;
    unsigned char phy_addr;
    unsigned char transceiver;
    unsigned char autoneg;
    unsigned char mdio_kinds;
    unsigned int obsolete_tx_packets;
    unsigned int obsolete_rx_packets;
    unsigned short speed_high;
    unsigned char mdix_state;
    unsigned char mdix_control;
    unsigned int partner_advertising;
    unsigned int reserved[2];
};

/* The head of the current record; three masks of mask_words 32-bit words follow. */
struct ethtool_link_settings_head {
    unsigned int cmd;
    unsigned int speed;
    unsigned char duplex;
    unsigned char port;
    unsigned char phy_addr;
    unsigned char autoneg;
    unsigned char mdio_kinds;
    unsigned char mdix_state;
    unsigned char mdix_control;
    signed char mask_words;
    unsigned char transceiver;
    unsigned char reserved_bytes[3];
    unsigned int reserved[7];
};
/* The port and transceiver kinds of the link-settings records. */
#define PORT_TP 0x00
#define PORT_AUI 0x01
#define PORT_MII 0x02
#define PORT_FIBRE 0x03
#define PORT_BNC 0x04
#define XCVR_INTERNAL 0x00
#define XCVR_EXTERNAL 0x01
#define ETHTOOL_LINK_MODE_BITS 69
#define ETHTOOL_LINK_MODE_WORDS 3

/* ---- receive classification ---- */
#define ETHTOOL_FLOW_EXT 0x80000000u
#define ETHTOOL_FLOW_MAC_EXT 0x40000000u
#define ETHTOOL_FLOW_RSS 0x20000000u
#define ETHTOOL_FLOW_TYPE_MASK 0x1fffffffu
#define ETHTOOL_FLOW_TCP_V4 0x01
#define ETHTOOL_FLOW_UDP_V4 0x02
#define ETHTOOL_FLOW_TCP_V6 0x05
#define ETHTOOL_FLOW_UDP_V6 0x06
#define ETHTOOL_FLOW_ETHER 0x12
#define ETHTOOL_RING_DISCARD 0xffffffffffffffffull
#define ETHTOOL_RING_WAKE 0xfffffffffffffffeull

struct ethtool_flow_fields {
    unsigned int flow_type;
    unsigned char values[52];
    unsigned char ext_values[20];
    unsigned char masks[52];
    unsigned char ext_masks[20];
    unsigned char pad0[4]; /* the ring cookie is 8-byte aligned */
    unsigned long long destination;
    unsigned int location;
    unsigned int pad;
};

struct ethtool_rxnfc_rec {
    unsigned int cmd;
    unsigned int flow_type;
    unsigned long long data;
    struct ethtool_flow_fields flow;
    unsigned int rule_count; /* or the RSS context */
    /* With ETHTOOL_GET_RX_RULES rule_count 32-bit locations start here; else padding to 192. */
    unsigned int first_location;
};
#define ETHTOOL_RXNFC_HEAD 16
#define ETHTOOL_MAX_RULE_COUNT 0x100000

struct ethtool_rss_table_rec {
    unsigned int cmd;
    unsigned int size;
    /* ring index per entry */
};

struct ethtool_rss_config_rec {
    unsigned int cmd;
    unsigned int context_id;
    unsigned int table_size;
    unsigned int key_bytes;
    unsigned char hash_func;
    unsigned char reserved_bytes[3];
    unsigned int reserved_word;
    /* indirection table, then the key */
};
#define ETHTOOL_RSS_NO_CHANGE 0xffffffffu
#define ETHTOOL_RSS_HASH_TOEPLITZ 0x1
#define ETHTOOL_RSS_HASH_XOR 0x2
#define ETHTOOL_RSS_HASH_CRC32 0x4

#ifdef __cplusplus
}
#endif

#endif
