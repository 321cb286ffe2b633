// simeth's device settings (simeth_ethtool.h). The link offers three modes below bit 32 and
// one above it, so that the legacy record's loss of the high modes shows; the receive rings
// are the channels in use, and every rule and table entry is checked against them.
#include "simeth.h"

#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Link modes (bit numbers of the shared numbering): 100 Mb/s and 1 Gb/s full duplex,
// autonegotiation, and a 40 Gb/s mode above the legacy word.
constexpr unsigned MODE_100_FULL = 3;
constexpr unsigned MODE_1000_FULL = 5;
constexpr unsigned MODE_AUTONEG = 6;
// Falls in the second 32-bit word of a mask, unlike the three modes before it.
constexpr unsigned MODE_HIGH = 40;

// The order is a contract with fill_stats, which writes its values by position: a new name needs a
// value at the same index there. The count comes from the array size.
const char stat_names[][ETHTOOL_STRING_LEN] = {"tx_frames", "rx_frames", "wire_drops", "polls"};
// The position of a name is its flag's bit number, so this one is bit 0; set_priv_flags must
// accept a bit for any name added.
const char priv_flag_names[][ETHTOOL_STRING_LEN] = {"strict-rings"};

simeth_ethtool_state* st(net_device* dev) { return &simeth_of(dev)->ethtool; }

// Bit 5 sets 0x20 in word 0; bit 40 goes to word 1 (40 / 32) as bit 8 (40 % 32), which is 0x100.
// The mask must have a word for the bit.
void set_mode(u32* mask, unsigned bit) { mask[bit / 32] |= 1u << (bit % 32); }

void drvinfo(net_device* dev, ethtool_driver_info_rec* info)
{
    (void)strscpy(info->driver, "simeth", sizeof(info->driver));
    (void)strscpy(info->version, "1.0", sizeof(info->version));
    (void)strscpy(info->bus_name, "wire", sizeof(info->bus_name));
}

int get_link_settings(net_device* dev, ethtool_link_settings_record* ls)
{
    *ls = st(dev)->link;
    return 0;
}

// All checks come before the first store, so a refused request leaves the link as it was.
int set_link_settings(net_device* dev, const ethtool_link_settings_record* ls)
{
    simeth_ethtool_state* s = st(dev);
    // One advertised bit outside the supported mask refuses the whole request.
    for (unsigned i = 0; i < ETHTOOL_LINK_MODE_WORDS; i++)
        if (ls->advertising[i] & ~s->link.supported[i])
            return -EINVAL;
    // The speed is checked against this list alone, not against the modes being advertised.
    if (ls->base.speed != 100 && ls->base.speed != 1000 && ls->base.speed != 40000)
        return -EINVAL;
    if (ls->base.duplex != 1)
        return -EINVAL;
    // Port, supported modes and the partner's modes in the request are ignored. Duplex needs no
    // store: it starts as 1 and nothing else is accepted.
    s->link.base.speed = ls->base.speed;
    s->link.base.autoneg = ls->base.autoneg;
    memcpy(s->link.advertising, ls->advertising, sizeof(s->link.advertising));
    return 0;
}

u32 get_msglevel(net_device* dev) { return st(dev)->msg_level; }
void set_msglevel(net_device* dev, u32 v) { st(dev)->msg_level = v; }

void get_rings(net_device* dev, ethtool_rings_rec* r)
{
    // The copy below overwrites the whole record, including the caller's command, which is
    // therefore saved and put back.
    u32 cmd = r->cmd;
    *r = st(dev)->rings;
    r->cmd = cmd;
}

int set_rings(net_device* dev, ethtool_rings_rec* r)
{
    simeth_ethtool_state* s = st(dev);
    // The other ring fields, the maxima among them, keep the values from simeth_ethtool_init.
    s->rings.rx = r->rx;
    s->rings.tx = r->tx;
    return 0;
}

void get_pause(net_device* dev, ethtool_pause_rec* p)
{
    // The stored record may carry the command of an earlier set_pause, so the caller's own is kept
    // across the copy.
    u32 cmd = p->cmd;
    *p = st(dev)->pause;
    p->cmd = cmd;
}

int set_pause(net_device* dev, ethtool_pause_rec* p)
{
    // Stores the record whole, command included; get_pause makes up for that.
    st(dev)->pause = *p;
    return 0;
}

// These counts must agree with what fill_strings copies, since a buffer sized by them has to hold
// the full name array.
int count_sset(net_device* dev, int set)
{
    switch (set) {
    case ETHTOOL_SS_STATS:
        return int(ARRAY_SIZE(stat_names));
    case ETHTOOL_SS_PRIV_FLAGS:
        return int(ARRAY_SIZE(priv_flag_names));
    }
    return -EOPNOTSUPP;
}

// Writes the full fixed-width name array, so the buffer needs ETHTOOL_STRING_LEN bytes per name.
// For an unknown set it writes nothing; count_sset is the one that reports the error.
void fill_strings(net_device* dev, u32 set, u8* buf)
{
    if (set == ETHTOOL_SS_STATS)
        memcpy(buf, stat_names, sizeof(stat_names));
    else if (set == ETHTOOL_SS_PRIV_FLAGS)
        memcpy(buf, priv_flag_names, sizeof(priv_flag_names));
}

// Writes four values in the order of stat_names, widening the 32-bit counters; the buffer must
// have room for all four.
void fill_stats(net_device* dev, ethtool_stats_rec* s, u64* v)
{
    const simeth_stats& c = simeth_of(dev)->stats;
    v[0] = c.tx_frames;
    v[1] = c.rx_frames;
    v[2] = c.wire_drops;
    v[3] = c.polls;
}

int begin(net_device* dev)
{
    // Counted here and in complete, so that a case can compare the two: they are equal when each
    // request begun was also completed.
    st(dev)->begins++;
    return 0;
}
void complete(net_device* dev) { st(dev)->completes++; }

u32 get_priv_flags(net_device* dev) { return st(dev)->priv_flags; }
int set_priv_flags(net_device* dev, u32 flags)
{
    // Bit 0 is the one flag there is: 0 and 1 pass, 2 is refused.
    if (flags & ~1u)
        return -EINVAL;
    st(dev)->priv_flags = flags;
    return 0;
}

// Fills in the combined fields and leaves the rest of the caller's record untouched.
void get_channels(net_device* dev, ethtool_channels_rec* ch)
{
    ch->combined_limit = SIMETH_MAX_CHANNELS;
    ch->combined_used = st(dev)->combined;
}

int set_channels(net_device* dev, ethtool_channels_rec* ch)
{
    // Channels are combined ones here: at least one is required, and a request for separate
    // receive, transmit or other channels is refused.
    if (!ch->combined_used || ch->rx_used || ch->tx_used || ch->other_used)
        return -EINVAL;
    st(dev)->combined = ch->combined_used;
    return 0;
}

bool flow_type_known(u32 flow_type)
{
    // The mask strips the flag bits that may accompany the type, so a flagged type is judged like
    // the plain one.
    switch (flow_type & ETHTOOL_FLOW_TYPE_MASK) {
    case ETHTOOL_FLOW_ETHER:
    case ETHTOOL_FLOW_TCP_V4:
    case ETHTOOL_FLOW_UDP_V4:
    case ETHTOOL_FLOW_TCP_V6:
    case ETHTOOL_FLOW_UDP_V6:
        return true;
    }
    return false;
}

u32 rules_in_use(const simeth_ethtool_state* s)
{
    u32 n = 0;
    for (bool used : s->rule_used)
        n += used;
    return n;
}

// The meaning of the data field depends on the command: the ring count, the hashing fields of a
// flow type, or the size of the rule table. Just the rule list uses locs.
int get_rxnfc(net_device* dev, ethtool_rxnfc_rec* rec, u32* locs)
{
    simeth_ethtool_state* s = st(dev);
    switch (rec->cmd) {
    case ETHTOOL_GET_RX_RINGS:
        rec->data = s->combined;
        return 0;
    case ETHTOOL_GET_RX_HASH_FIELDS: {
        u32 type = rec->flow_type & ETHTOOL_FLOW_TYPE_MASK;
        // The type indexes hash_fields, so it must be below the array's size.
        if (type >= SIMETH_FLOW_TYPES)
            return -EINVAL;
        rec->data = s->hash_fields[type];
        return 0;
    }
    case ETHTOOL_GET_RX_RULE_COUNT:
        rec->rule_count = rules_in_use(s);
        rec->data = SIMETH_RULES;
        return 0;
    case ETHTOOL_GET_RX_RULE: {
        u32 loc = rec->flow.location;
        // The range test must come first, because the location indexes rule_used.
        if (loc >= SIMETH_RULES || !s->rule_used[loc])
            return -ENOENT;
        rec->flow = s->rules[loc];
        return 0;
    }
    case ETHTOOL_GET_RX_RULES: {
        u32 n = 0;
        for (u32 i = 0; i < SIMETH_RULES; i++) {
            if (!s->rule_used[i])
                continue;
            // On entry rule_count is the capacity of locs. Testing it before the write keeps the
            // list inside the caller's array: with room for 2 and 3 rules in use, two locations
            // are written and the third gives -EMSGSIZE. An exact fit succeeds, and rule_count
            // then becomes the number found.
            if (n == rec->rule_count)
                return -EMSGSIZE;
            locs[n++] = i;
        }
        rec->rule_count = n;
        rec->data = SIMETH_RULES;
        return 0;
    }
    }
    return -EOPNOTSUPP;
}

int set_rxnfc(net_device* dev, ethtool_rxnfc_rec* rec)
{
    simeth_ethtool_state* s = st(dev);
    switch (rec->cmd) {
    case ETHTOOL_SET_RX_HASH_FIELDS: {
        u32 type = rec->flow_type & ETHTOOL_FLOW_TYPE_MASK;
        if (type >= SIMETH_FLOW_TYPES)
            return -EINVAL;
        s->hash_fields[type] = rec->data;
        return 0;
    }
    case ETHTOOL_INS_RX_RULE: {
        if (!flow_type_known(rec->flow.flow_type))
            return -EINVAL;
        u64 cookie = rec->flow.destination;
        // The destination is either the discard value or a ring number. With 4 channels in use
        // ring 3 passes and ring 4 does not, nor does a value with anything in its upper 32 bits,
        // which the cast to u32 would otherwise hide.
        if (cookie != ETHTOOL_RING_DISCARD && (cookie >> 32 || u32(cookie) >= s->combined))
            return -EINVAL;
        u32 loc = rec->flow.location;
        // The empty loop stops at the first free slot: with 0 and 1 taken, loc ends at 2. With all
        // eight taken it ends at SIMETH_RULES, which means the table is full.
        if (loc == SIMETH_LOC_ANY) {
            for (loc = 0; loc < SIMETH_RULES && s->rule_used[loc]; loc++) {
            }
            if (loc == SIMETH_RULES)
                return -ENOSPC;
        } else if (loc >= SIMETH_RULES) {
            return -EINVAL;
        }
        // Written back before the copy, so that both the caller and the stored rule carry the real
        // slot instead of SIMETH_LOC_ANY. An explicit location already in use is overwritten.
        rec->flow.location = loc;
        s->rules[loc] = rec->flow;
        s->rule_used[loc] = true;
        return 0;
    }
    case ETHTOOL_DEL_RX_RULE: {
        u32 loc = rec->flow.location;
        if (loc >= SIMETH_RULES || !s->rule_used[loc])
            return -ENOENT;
        // The rule's contents stay behind; readers go by rule_used, so it has to be tested before
        // a rule is read.
        s->rule_used[loc] = false;
        return 0;
    }
    }
    return -EOPNOTSUPP;
}

u32 rss_key_size(net_device* dev) { return SIMETH_RSS_KEY; }
u32 rss_table_size(net_device* dev) { return SIMETH_RSS_TABLE; }

// A null pointer means that part is not wanted. The others must have room for the full table of
// 128 entries or the full 40-byte key.
int read_rss(net_device* dev, u32* table, u8* key, u8* hash_func)
{
    simeth_ethtool_state* s = st(dev);
    if (table)
        memcpy(table, s->rss_table, sizeof(s->rss_table));
    if (key)
        memcpy(key, s->rss_key, sizeof(s->rss_key));
    if (hash_func)
        *hash_func = s->hash_func;
    return 0;
}

int write_rss(net_device* dev, const u32* table, const u8* key, u8 hash_func)
{
    simeth_ethtool_state* s = st(dev);
    // Zero means keep the present hash function. An unknown one is refused before the table or key
    // changes, so a failed call alters nothing.
    if (hash_func && hash_func != ETHTOOL_RSS_HASH_TOEPLITZ && hash_func != ETHTOOL_RSS_HASH_XOR)
        return -EOPNOTSUPP;
    if (table)
        memcpy(s->rss_table, table, sizeof(s->rss_table));
    if (key)
        memcpy(s->rss_key, key, sizeof(s->rss_key));
    if (hash_func)
        s->hash_func = hash_func;
    return 0;
}

const ethtool_device_ops simeth_ethtool_ops = {
    .query_driver_info = drvinfo,
    .query_message_level = get_msglevel,
    .apply_message_level = set_msglevel,
    .query_link_up = ethtool_op_get_link,
    .query_ring_sizes = get_rings,
    .apply_ring_sizes = set_rings,
    .query_pause = get_pause,
    .apply_pause = set_pause,
    .fill_string_set = fill_strings,
    .fill_statistics = fill_stats,
    .request_begin = begin,
    .request_complete = complete,
    .query_private_flags = get_priv_flags,
    .apply_private_flags = set_priv_flags,
    .count_string_set = count_sset,
    .query_rx_classification = get_rxnfc,
    .apply_rx_classification = set_rxnfc,
    .query_rss_key_size = rss_key_size,
    .query_rss_table_size = rss_table_size,
    .read_rss_config = read_rss,
    .write_rss_config = write_rss,
    .query_channels = get_channels,
    .apply_channels = set_channels,
    .query_timestamping = ethtool_op_get_ts_info,
    .query_link_settings = get_link_settings,
    .apply_link_settings = set_link_settings,
};

}  // namespace

simeth_ethtool_state* simeth_ethtool_of(net_device* dev) { return st(dev); }

// Needs the device's private area and its dev_addr in place. It wipes earlier settings, then
// installs the operations once the state they read is filled in.
void simeth_ethtool_init(net_device* dev)
{
    simeth_ethtool_state* s = st(dev);
    *s = {};
    ethtool_link_settings_record& l = s->link;
    for (unsigned bit : {MODE_100_FULL, MODE_1000_FULL, MODE_AUTONEG, MODE_HIGH}) {
        set_mode(l.supported, bit);
        set_mode(l.advertising, bit);
        set_mode(l.partner_advertising, bit);
    }
    l.base.speed = 1000;
    l.base.duplex = 1;
    l.base.autoneg = 1;
    l.base.port = 0;  // twisted pair
    l.base.mask_words = ETHTOOL_LINK_MODE_WORDS;
    s->rings = {0, 4096, 0, 0, 4096, 256, 0, 0, 256};
    s->pause = {0, 1, 1, 1};
    // Has to be set before the table below, which divides by it. With 4 channels the entries run
    // 0, 1, 2, 3, 0 and so on, giving each ring 32 of the 128.
    s->combined = SIMETH_MAX_CHANNELS;
    for (u32 i = 0; i < SIMETH_RSS_TABLE; i++)
        s->rss_table[i] = i % s->combined;
    // A fixed key: the wire needs no secret, and cases compare it byte for byte.
    for (u32 i = 0; i < SIMETH_RSS_KEY; i++)
        s->rss_key[i] = u8(i * 37 + 1);
    s->hash_func = ETHTOOL_RSS_HASH_TOEPLITZ;
    dev->ethtool_ops = &simeth_ethtool_ops;
    // Receive steering and hashing can be switched on and off.
    dev->changeable_features |= DEV_FEAT_NTUPLE | DEV_FEAT_RXHASH;
    // Hashing starts switched on, while receive steering is merely made changeable.
    dev->features |= DEV_FEAT_RXHASH;
    // Copies the address as it is now, so dev_addr must be assigned before this call.
    memcpy(dev->permanent_addr, dev->dev_addr, 6);
}

}  // namespace varnu
