// simeth's device settings: a link with fixed modes, message level, rings, pause, channels,
// statistics with their names, one private flag, a table of receive classification rules,
// per-flow hashing fields, and an RSS indirection table with its key. Test builds only.
#pragma once

#include <varnu/ethtool.h>
#include <varnu/types.h>

namespace varnu {

struct net_device;

constexpr u32 SIMETH_RULES = 8;        // classification rule slots
constexpr u32 SIMETH_RSS_TABLE = 128;  // indirection entries
constexpr u32 SIMETH_RSS_KEY = 40;     // hash key bytes
constexpr u32 SIMETH_MAX_CHANNELS = 4;
constexpr u32 SIMETH_FLOW_TYPES = 32;  // hashing fields kept per flow type below this
// A rule inserted at this location goes to the first free slot.
constexpr u32 SIMETH_LOC_ANY = 0xffffffff;

struct simeth_ethtool_state {
    ethtool_link_settings_record link;
    u32 msg_level;
    u32 priv_flags;
    ethtool_rings_rec rings;
    ethtool_pause_rec pause;
    u32 combined;  // channels in use = receive rings
    bool rule_used[SIMETH_RULES];
    ethtool_flow_fields rules[SIMETH_RULES];
    u64 hash_fields[SIMETH_FLOW_TYPES];
    u32 rss_table[SIMETH_RSS_TABLE];
    u8 rss_key[SIMETH_RSS_KEY];
    u8 hash_func;
    u32 begins, completes;  // the driver's request brackets seen
};

// Installs the operations and the starting state on one end.
void simeth_ethtool_init(net_device* dev);
simeth_ethtool_state* simeth_ethtool_of(net_device* dev);

}  // namespace varnu
