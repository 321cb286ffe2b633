// The device-settings ioctl: the command word names one request on one device; the
// dispatcher checks the caller's right, brackets the request between the driver's begin and
// complete operations and runs its handler, which moves records between user memory and the
// driver. Link settings are in linkmodes.cpp, receive classification and hashing in rxnfc.cpp.
#include <net/net_namespace.h>
#include <uapi/varnu/sockios.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/jiffies.h>
#include <varnu/netdevice.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/uaccess.h>

#include <asm/current.h>

#include "ethtool_internal.h"

namespace varnu {

// Answers device-settings requests by moving fixed records, with any variable data right behind
// them, between user memory and a driver's optional operations. A request goes from
// ethtool_ioctl_dispatch to run_command, which passes numbers it does not name on to
// run_dump_module_and_link_command. Plain records go through get_record, set_record or get_value,
// while handlers with trailing data size a kernel buffer from the driver's count or length. The
// feature setters edit only requested_features and leave the active set to
// netdev_recompute_features; the dispatcher then compares the active set with its earlier copy.
// identify_busy is the state that outlasts a request's lock, because identify sleeps without it.
static_assert(sizeof(ethtool_driver_info_rec) == 196);
// The records are copied whole to and from user programs, so their sizes are part of the
// interface, and trailing data starts at the size of the header. A field change that alters a size
// stops the build here.
static_assert(sizeof(ethtool_wol_rec) == 20);
static_assert(sizeof(ethtool_coalesce_rec) == 92);
static_assert(sizeof(ethtool_rings_rec) == 36);
static_assert(sizeof(ethtool_flash_rec) == 136);
static_assert(sizeof(ethtool_channels_rec) == 36);
static_assert(sizeof(ethtool_ts_info_rec) == 44);
static_assert(sizeof(ethtool_module_info_rec) == 44);
static_assert(sizeof(ethtool_eee_rec) == 40);
// The command and subcommand take the first 8 bytes, and the other 512 have room for 4096 queue
// bits.
static_assert(sizeof(ethtool_per_queue_rec) == 520);
static_assert(sizeof(ethtool_fec_rec) == 16);
static_assert(sizeof(ethtool_string_sets_rec) == 16);

using namespace ethtool_impl;

namespace {

// The commands every caller may run.
bool open_to_all(u32 cmd)
{
    // A command missing from this list needs CAP_NET_ADMIN, and so does an unknown number, which
    // then fails with -EPERM before it can be refused as unsupported. Being a read is not enough:
    // register dumps, EEPROM contents, Wake-on-LAN state and module data are absent and so need
    // the right.
    switch (cmd) {
    case ETHTOOL_GET_LEGACY_SETTINGS:
    case ETHTOOL_DRIVER_INFO:
    case ETHTOOL_GET_MSG_LEVEL:
    case ETHTOOL_GET_LINK:
    case ETHTOOL_GET_COALESCING:
    case ETHTOOL_GET_RINGS:
    case ETHTOOL_GET_PAUSE:
    case ETHTOOL_GET_RX_CSUM:
    case ETHTOOL_GET_TX_CSUM:
    case ETHTOOL_GET_SG:
    case ETHTOOL_GET_STRINGS:
    case ETHTOOL_GET_STATS:
    case ETHTOOL_GET_TSO:
    case ETHTOOL_PERM_ADDR:
    case 0x21:
    case ETHTOOL_GET_GSO:
    case ETHTOOL_GET_FLAGS:
    case ETHTOOL_GET_PRIV_FLAGS:
    case ETHTOOL_GET_RX_HASH_FIELDS:
    case ETHTOOL_GET_GRO:
    case ETHTOOL_GET_RX_RINGS:
    case ETHTOOL_GET_RX_RULE_COUNT:
    case ETHTOOL_GET_RX_RULE:
    case ETHTOOL_GET_RX_RULES:
    case ETHTOOL_STRING_SET_INFO:
    case ETHTOOL_GET_RSS_TABLE:
    case ETHTOOL_GET_FEATURES:
    case ETHTOOL_GET_CHANNELS:
    case ETHTOOL_TIMESTAMP_INFO:
    case ETHTOOL_GET_EEE:
    case ETHTOOL_GET_RSS_CONFIG:
    case ETHTOOL_GET_TUNABLE:
    case ETHTOOL_GET_PHY_STATS:
    case ETHTOOL_GET_LINK_SETTINGS:
    case ETHTOOL_GET_PHY_TUNABLE:
    case ETHTOOL_GET_FEC:
        return true;
    }
    return false;
}

// ---- plain records ----

// A zeroed record of type R with its command word, filled by `query`, copied back whole.
template <typename R, typename F>
int get_record(void __user* ua, u32 cmd, F query)
{
    // Zeroing means that a field the driver leaves untouched reaches the user as 0.
    R rec = {};
    rec.cmd = cmd;
    int err = query(&rec);
    if (err < 0)
        return err;
    return copy_out(ua, &rec, sizeof(rec));
}

// The record copied in and handed to `apply`; its result.
template <typename R, typename F>
int set_record(void __user* ua, F apply)
{
    // The record is not written back, so an apply that has an answer, as for ETHTOOL_MODULE_INFO,
    // copies it out itself.
    R rec;
    if (copy_in(&rec, ua, sizeof(rec)))
        return -EFAULT;
    return apply(&rec);
}

int get_value(void __user* ua, u32 cmd, u32 value)
{
    ethtool_value_rec v = {cmd, value};
    return copy_out(ua, &v, sizeof(v));
}

// ---- driver information and dumps ----

int get_driver_info(net_device* dev, void __user* ua)
{
    // The driver fills the record or, failing that, the parent device supplies the bus and driver
    // names. A device with neither gets -EOPNOTSUPP, even if it could report counts and sizes.
    const ethtool_device_ops* ops = ops_of(dev);
    ethtool_driver_info_rec info = {};
    info.cmd = ETHTOOL_DRIVER_INFO;
    device* parent = dev->device.parent;
    if (ops->query_driver_info) {
        ops->query_driver_info(dev, &info);
    } else if (parent && parent->driver) {
        (void)strscpy(info.bus_name, dev_name(parent), sizeof(info.bus_name));
        (void)strscpy(info.driver, parent->driver->name, sizeof(info.driver));
    } else {
        return -EOPNOTSUPP;
    }
    if (ops->count_string_set) {
        int n = ops->count_string_set(dev, ETHTOOL_SS_SELF_TEST);
        // A negative count is not an error here: the field keeps the value it has and the request
        // goes on.
        if (n >= 0)
            info.test_result_count = u32(n);
        n = ops->count_string_set(dev, ETHTOOL_SS_STATS);
        if (n >= 0)
            info.value_count = u32(n);
        n = ops->count_string_set(dev, ETHTOOL_SS_PRIV_FLAGS);
        if (n >= 0)
            info.private_flag_count = u32(n);
    }
    if (ops->query_register_dump_size) {
        int n = ops->query_register_dump_size(dev);
        if (n > 0)
            info.register_dump_size = u32(n);
    }
    if (ops->query_eeprom_size)
        info.eeprom_bytes = u32(ops->query_eeprom_size(dev));
    // devlink is asked only when the version is still empty, so one from the driver wins.
    if (!info.firmware_version[0])
        devlink_ethtool_fw_version(dev, info.firmware_version, sizeof(info.firmware_version));
    return copy_out(ua, &info, sizeof(info));
}

// The user's length is cut to the driver's dump size, but the buffer has the full size, so a
// driver that writes its whole dump stays in bounds. With a dump of 512 bytes, a length of 4096
// becomes 512 and a length of 100 stays 100.
int get_register_dump(net_device* dev, void __user* ua)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->query_register_dump_size || !ops->read_register_dump)
        return -EOPNOTSUPP;
    ethtool_regs_rec regs;
    if (copy_in(&regs, ua, sizeof(regs)))
        return -EFAULT;
    int size = ops->query_register_dump_size(dev);
    // A size of 0 ends the request with success and nothing copied; a negative size is passed on
    // as the error.
    if (size <= 0)
        return size;
    if (regs.len > u32(size))
        regs.len = u32(size);
    void* buf = kvzalloc(size_t(size), GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    ops->read_register_dump(dev, &regs, buf);
    // The driver may have changed the length: never more than the buffer.
    u32 len = regs.len < u32(size) ? regs.len : u32(size);
    int err = copy_out(ua, &regs, sizeof(regs));
    if (!err)
        err = copy_out(at(ua, sizeof(regs)), buf, len);
    kvfree(buf);
    return err;
}

constexpr u32 EEPROM_PIECE = 4096;

// The chunked transfer of EEPROM contents between the user's data area and `op`, which
// moves one piece of at most 4096 bytes at the record's offset.
int eeprom_transfer(net_device* dev, void __user* ua, int (*op)(net_device*, ethtool_eeprom_rec*, u8*),
                    u32 total, bool write)
{
    ethtool_eeprom_rec ee;
    if (copy_in(&ee, ua, sizeof(ee)))
        return -EFAULT;
    u32 start = ee.offset;
    u32 wanted = ee.len;
    // The first test refuses a zero length as well as a 32-bit overflow: offset 0xfffffff0 with
    // length 0x20 wraps to 0x10, which is below the offset. The second keeps the end within the
    // total.
    if (start + wanted <= start || start + wanted > total)
        return -EINVAL;
    u8* buf = static_cast<u8*>(kzalloc(EEPROM_PIECE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    u32 done = 0;
    int err = 0;
    // One buffer serves each piece in turn, so a length of 10000 goes as 4096, 4096 and 1808
    // bytes.
    while (done < wanted) {
        u32 piece = wanted - done < EEPROM_PIECE ? wanted - done : EEPROM_PIECE;
        u8 __user* data = at(ua, sizeof(ee) + done);
        // The driver learns which piece to move from the record, so it is rewritten each time.
        // With start 100 the second piece has offset 4196.
        ee.offset = start + done;
        ee.len = piece;
        if (write && copy_in(buf, data, piece)) {
            err = -EFAULT;
            break;
        }
        err = op(dev, &ee, buf);
        if (err)
            break;
        if (!write && copy_out(data, buf, piece)) {
            err = -EFAULT;
            break;
        }
        done += piece;
    }
    // A read reports how much arrived, even after an error: if the third full-size piece fails,
    // len is 8192 and offset is the user's own again. A write leaves the user's record as it was.
    if (!write) {
        ee.len = done;
        ee.offset = start;
        if (copy_out(ua, &ee, sizeof(ee)))
            err = -EFAULT;
    }
    kfree(buf);
    return err;
}

// Asks the driver for its dump size first, then copies the smaller of that and the user's length.
// A user length of 100 against a dump of 400 gives 100 bytes. A length of 0 on either side is
// -EFAULT.
int get_dump_data(net_device* dev, void __user* ua)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->query_dump_settings || !ops->read_dump_data)
        return -EOPNOTSUPP;
    ethtool_dump_rec dump;
    if (copy_in(&dump, ua, sizeof(dump)))
        return -EFAULT;
    ethtool_dump_rec drv = {};
    drv.cmd = ETHTOOL_GET_DUMP_SETTINGS;
    int err = ops->query_dump_settings(dev, &drv);
    if (err)
        return err;
    u32 len = dump.len < drv.len ? dump.len : drv.len;
    if (!len)
        return -EFAULT;
    dump.len = len;
    // The buffer has the driver's full size, not the user's, so a driver that ignores dump.len and
    // writes everything still fits.
    void* buf = kvzalloc(drv.len, GFP_KERNEL);
    if (!buf)
        return -ENOMEM;
    err = ops->read_dump_data(dev, &dump, buf);
    if (!err) {
        // A driver that reports its full length still gets no more than the user asked for:
        // the user's area holds `len` bytes.
        if (dump.len != len) {
            // With 100 asked of a dump of 400, a driver that resets the length to 400 passes
            // silently and one that sets 250 warns; the user gets 100 bytes either way.
            WARN_ON_ONCE(dump.len != drv.len);
            dump.len = len;
        }
        err = copy_out(ua, &dump, sizeof(dump));
        if (!err)
            err = copy_out(at(ua, sizeof(dump)), buf, len);
    }
    kvfree(buf);
    return err;
}

// ---- strings and statistics ----

int self_test(net_device* dev, void __user* ua)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->run_self_test || !ops->count_string_set)
        return -EOPNOTSUPP;
    int count = ops->count_string_set(dev, ETHTOOL_SS_SELF_TEST);
    if (count < 0)
        return count;
    WARN_ON_ONCE(count == 0);
    ethtool_test_rec test;
    if (copy_in(&test, ua, sizeof(test)))
        return -EFAULT;
    // The driver's count replaces the user's length, so the user's area must hold that many 64-bit
    // results behind the record.
    test.len = u32(count);
    // A count of 0 allocates one element, so that the driver is handed a usable pointer; nothing
    // of it is copied out.
    u64* results = static_cast<u64*>(kcalloc(size_t(count) ? size_t(count) : 1, sizeof(u64), GFP_KERNEL));
    if (!results)
        return -ENOMEM;
    ops->run_self_test(dev, &test, results);
    int err = copy_out(ua, &test, sizeof(test));
    if (!err)
        err = copy_out(at(ua, sizeof(test)), results, size_t(count) * sizeof(u64));
    kfree(results);
    return err;
}

// The kernel's own sets are unpacked from the packed lists, and the driver fills the others.
// Either way the user gets the record with the true count, then that many slots of
// ETHTOOL_STRING_LEN bytes.
int get_strings(net_device* dev, void __user* ua)
{
    const ethtool_device_ops* ops = ops_of(dev);
    ethtool_strings_rec gs;
    if (copy_in(&gs, ua, sizeof(gs)))
        return -EFAULT;
    int count = ethtool_count_string_set(dev, int(gs.set_id));
    if (count < 0)
        return count;
    if (count > 0x3ffffff)
        return -ENOMEM;
    WARN_ON_ONCE(count == 0);
    gs.len = u32(count);
    u8* data = nullptr;
    size_t bytes = size_t(count) * ETHTOOL_STRING_LEN;
    if (count) {
        data = static_cast<u8*>(kvzalloc(bytes, GFP_KERNEL));
        if (!data)
            return -ENOMEM;
        switch (gs.set_id) {
        case ETHTOOL_SS_FEATURES:
            ethtool_put_packed_names(data, ethtool_feature_names, DEV_FEAT_COUNT);
            break;
        case ETHTOOL_SS_RSS_HASH_FUNCS:
            ethtool_put_packed_names(data, ethtool_rss_hash_names, 3);
            break;
        case ETHTOOL_SS_TUNABLES:
            ethtool_put_packed_names(data, ethtool_tunable_names, 4);
            break;
        case ETHTOOL_SS_PHY_TUNABLES:
            ethtool_put_packed_names(data, ethtool_phy_tunable_names, 4);
            break;
        default:
            // ethtool_count_string_set gave a count for this set, so the driver has
            // fill_string_set and ops is not the empty table.
            ops->fill_string_set(dev, gs.set_id, data);
        }
    }
    int err = copy_out(ua, &gs, sizeof(gs));
    if (!err && count)
        err = copy_out(at(ua, sizeof(gs)), data, bytes);
    kvfree(data);
    return err;
}

// Answers with counts only for the sets that have one, packed in ascending set order, and clears
// the mask bits of the others. For mask 0x0b with set 1 unsupported, the reply mask is 0x09 and
// the two counts belong to sets 0 and 3. An empty mask succeeds with nothing written.
int string_set_info(net_device* dev, void __user* ua)
{
    ethtool_string_sets_rec info;
    if (copy_in(&info, ua, sizeof(info)))
        return -EFAULT;
    u64 mask = info.set_mask;
    if (!mask)
        return 0;
    u32 counts[64];
    unsigned n = 0;
    u64 answer = 0;
    for (unsigned set = 0; set < 64; set++) {
        if (!(mask & (1ull << set)))
            continue;
        int count = ethtool_count_string_set(dev, int(set));
        if (count >= 0) {
            answer |= 1ull << set;
            counts[n++] = u32(count);
        }
    }
    info.cmd = ETHTOOL_STRING_SET_INFO;
    info.reserved = 0;
    info.set_mask = answer;
    int err = copy_out(ua, &info, sizeof(info));
    if (!err)
        err = copy_out(at(ua, sizeof(info)), counts, n * sizeof(u32));
    return err;
}

// phy picks both the fill operation and the string set that gives the count. The two must belong
// together, because the count sizes the buffer that fill writes.
int get_stats(net_device* dev, void __user* ua, bool phy)
{
    const ethtool_device_ops* ops = ops_of(dev);
    auto fill = phy ? ops->fill_phy_statistics : ops->fill_statistics;
    if (!fill || !ops->count_string_set)
        return -EOPNOTSUPP;
    int count = ops->count_string_set(dev, phy ? ETHTOOL_SS_PHY_STATS : ETHTOOL_SS_STATS);
    if (count < 0)
        return count;
    // 0x0fffffff values of 8 bytes make 0x7ffffff8 bytes, so the size stays below 2 GiB.
    if (count > 0x0fffffff)
        return -ENOMEM;
    ethtool_stats_rec stats;
    if (copy_in(&stats, ua, sizeof(stats)))
        return -EFAULT;
    stats.value_count = u32(count);
    if (WARN_ON_ONCE(count == 0))
        return copy_out(ua, &stats, sizeof(stats));
    size_t bytes = size_t(count) * sizeof(u64);
    u64* values = static_cast<u64*>(kvzalloc(bytes, GFP_KERNEL));
    if (!values)
        return -ENOMEM;
    fill(dev, &stats, values);
    // The driver was handed the record and could have altered the count; setting it again keeps it
    // equal to the number of values copied.
    stats.value_count = u32(count);
    int err = copy_out(ua, &stats, sizeof(stats));
    if (!err)
        err = copy_out(at(ua, sizeof(stats)), values, bytes);
    kvfree(values);
    return err;
}

// The size field is the user's room on entry and the address length on return. A device with
// 6-byte addresses refuses a size of 5 with -ETOOSMALL, and a size of 32 comes back as 6.
int get_perm_addr(net_device* dev, void __user* ua)
{
    ethtool_perm_addr_rec pa;
    if (copy_in(&pa, ua, sizeof(pa)))
        return -EFAULT;
    if (pa.size < dev->addr_len)
        return -ETOOSMALL;
    pa.size = dev->addr_len;
    if (copy_out(ua, &pa, sizeof(pa)))
        return -EFAULT;
    return copy_out(at(ua, sizeof(pa)), dev->permanent_addr, dev->addr_len);
}

// ---- features ----

u64 legacy_feature_mask(u32 cmd)
{
    // The get and the set of one old command share a mask, which can cover several feature bits. A
    // command without a mask here gives 0.
    switch (cmd) {
    case ETHTOOL_GET_RX_CSUM:
    case ETHTOOL_SET_RX_CSUM:
        return DEV_FEAT_RXCSUM;
    case ETHTOOL_GET_TX_CSUM:
    case ETHTOOL_SET_TX_CSUM:
        return DEV_FEAT_IP_CSUM | DEV_FEAT_HW_CSUM | DEV_FEAT_IPV6_CSUM | DEV_FEAT_SCTP_CRC;
    case ETHTOOL_GET_SG:
    case ETHTOOL_SET_SG:
        return DEV_FEAT_SG;
    case ETHTOOL_GET_TSO:
    case ETHTOOL_SET_TSO:
        return DEV_FEAT_TSO | DEV_FEAT_TSO_ECN | DEV_FEAT_TSO_MANGLEID | DEV_FEAT_TSO6;
    case ETHTOOL_GET_GSO:
    case ETHTOOL_SET_GSO:
        return DEV_FEAT_GSO;
    case ETHTOOL_GET_GRO:
    case ETHTOOL_SET_GRO:
        return DEV_FEAT_GRO;
    }
    return 0;
}

// Only the requested set is edited; netdev_recompute_features decides what becomes active. The
// call returns 0 even when the device does not end up with the feature.
int set_legacy_feature(net_device* dev, void __user* ua, u32 cmd)
{
    ethtool_value_rec v;
    if (copy_in(&v, ua, sizeof(v)))
        return -EFAULT;
    u64 mask = legacy_feature_mask(cmd) & dev->changeable_features;
    // A command that covers several features works with the part that can change, and is refused
    // only if none can.
    if (!mask)
        return -EOPNOTSUPP;
    if (v.value)
        dev->requested_features |= mask;
    else
        dev->requested_features &= ~mask;
    netdev_recompute_features(dev);
    return 0;
}

// The flag word of the flag commands against the feature bits.
struct flag_map {
    u32 flag;
    u64 feature;
};
constexpr flag_map flag_features[] = {
    {0x8000, DEV_FEAT_LRO},
    {0x100, DEV_FEAT_HW_VLAN_CTAG_RX},
    {0x80, DEV_FEAT_HW_VLAN_CTAG_TX},
    {0x08000000, DEV_FEAT_NTUPLE},
    {0x10000000, DEV_FEAT_RXHASH},
};

// The value states all the mapped flags at once, so a flag left out asks for its feature to be
// off. A bit that is not in flag_features is refused.
int set_flags(net_device* dev, void __user* ua)
{
    ethtool_value_rec v;
    if (copy_in(&v, ua, sizeof(v)))
        return -EFAULT;
    u32 known = 0;
    u64 requested = 0, all = 0;
    for (const flag_map& m : flag_features) {
        known |= m.flag;
        all |= m.feature;
        if (v.value & m.flag)
            requested |= m.feature;
    }
    if (v.value & ~known)
        return -EINVAL;
    // The comparison is with the active features, not the requested ones. If NTUPLE is active, LRO
    // is not and the value is 0x8000, both count as changed.
    u64 changed = (requested ^ dev->features) & all;
    // Nothing is applied if even one changed feature is fixed. The error tells the cases apart:
    // -EINVAL when some of the changes were possible, -EOPNOTSUPP when none was.
    if (changed & ~dev->changeable_features)
        return (changed & dev->changeable_features) ? -EINVAL : -EOPNOTSUPP;
    // Bits that already match the active state keep their requested value, even if the two differ.
    dev->requested_features = (dev->requested_features & ~changed) | (requested & changed);
    netdev_recompute_features(dev);
    return 0;
}

// Reads the active features, so a flag that was requested but not granted shows as clear.
u32 get_flags(net_device* dev)
{
    u32 flags = 0;
    for (const flag_map& m : flag_features)
        if (dev->features & m.feature)
            flags |= m.flag;
    return flags;
}

// get_features reports these bits as fixed, and set_features refuses a mask that names one.
constexpr u64 NEVER_CHANGED = DEV_FEAT_VLAN_CHALLENGED | DEV_FEAT_LLTX | DEV_FEAT_NETNS_LOCAL;
constexpr u64 ALL_FEATURES = (1ull << DEV_FEAT_COUNT) - 1;

// The header tells the full number of blocks, but only as many blocks as the user has room for
// follow it. A user who passes 0 learns the number and gets no blocks.
int get_features(net_device* dev, void __user* ua)
{
    u32 user_blocks;
    if (copy_in(&user_blocks, at(ua, 4), sizeof(user_blocks)))
        return -EFAULT;
    ethtool_feature_block blocks[ETHTOOL_FEATURE_BLOCKS];
    for (unsigned i = 0; i < ETHTOOL_FEATURE_BLOCKS; i++) {
        // Each block carries 32 feature bits, so feature 40 is bit 8 of block 1.
        unsigned shift = 32 * i;
        blocks[i].changeable = u32(dev->changeable_features >> shift);
        blocks[i].wanted = u32(dev->requested_features >> shift);
        blocks[i].active = u32(dev->features >> shift);
        blocks[i].fixed = u32(NEVER_CHANGED >> shift);
    }
    ethtool_get_features_rec head = {ETHTOOL_GET_FEATURES, ETHTOOL_FEATURE_BLOCKS};
    if (copy_out(ua, &head, sizeof(head)))
        return -EFAULT;
    u32 n = user_blocks < ETHTOOL_FEATURE_BLOCKS ? user_blocks : ETHTOOL_FEATURE_BLOCKS;
    return copy_out(at(ua, sizeof(head)), blocks, n * sizeof(blocks[0]));
}

// Returns 0 when everything asked for took effect, and otherwise positive flags that say what did
// not. Negative errors come before any feature is touched.
int set_features(net_device* dev, void __user* ua)
{
    ethtool_set_features_rec head;
    if (copy_in(&head, ua, sizeof(head)))
        return -EFAULT;
    // Unlike the get, the number of blocks must match exactly, because the blocks are joined into
    // one 64-bit mask below.
    if (head.size != ETHTOOL_FEATURE_BLOCKS)
        return -EINVAL;
    ethtool_set_feature_block blocks[ETHTOOL_FEATURE_BLOCKS];
    if (copy_in(blocks, at(ua, sizeof(head)), sizeof(blocks)))
        return -EFAULT;
    u64 valid = u64(blocks[0].mask) | u64(blocks[1].mask) << 32;
    u64 wanted = u64(blocks[0].wanted) | u64(blocks[1].wanted) << 32;
    // A bit past the last feature, or one that never changes, fails the whole request, while bits
    // that this device merely cannot change are dropped and reported.
    if (valid & (~ALL_FEATURES | NEVER_CHANGED))
        return -EINVAL;
    int ret = 0;
    if (valid & ~dev->changeable_features) {
        valid &= dev->changeable_features;
        ret |= ETHTOOL_FEATURES_NOT_CHANGEABLE;
    }
    dev->requested_features = (dev->requested_features & ~valid) | (wanted & valid);
    netdev_recompute_features(dev);
    // This has to follow the recompute, since only then does the active set show what was granted.
    if ((dev->requested_features ^ dev->features) & valid)
        ret |= ETHTOOL_FEATURES_NOT_GRANTED;
    return ret;
}

// ---- tunables ----

int tunable_check(const ethtool_tunable_rec* t, bool phy)
{
    // Ids 1 and 2 take 4 bytes for a device and 1 for a PHY; id 3 takes 2 for both. The exact
    // match also bounds the copies in tunable, whose value has four bytes.
    u32 len = 0, type = 0;
    switch (t->id) {
    case 1:
    case 2:
        len = phy ? 1 : 4;
        type = phy ? ETHTOOL_TUNABLE_BYTE : ETHTOOL_TUNABLE_WORD;
        break;
    case 3:
        len = 2;
        type = ETHTOOL_TUNABLE_HALF;
        break;
    default:
        return -EINVAL;
    }
    return t->len == len && t->value_type == type ? 0 : -EINVAL;
}

// The value sits in user memory right behind the record. A set reads it from there, and a get
// writes back only the value, not the record.
int tunable(net_device* dev, void __user* ua, bool set)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (set ? !ops->write_tunable : !ops->read_tunable)
        return -EOPNOTSUPP;
    ethtool_tunable_rec t;
    if (copy_in(&t, ua, sizeof(t)))
        return -EFAULT;
    int err = tunable_check(&t, false);
    if (err)
        return err;
    u32 value = 0;  // at most four bytes, by the check
    if (set) {
        if (copy_in(&value, at(ua, sizeof(t)), t.len))
            return -EFAULT;
        return ops->write_tunable(dev, &t, &value);
    }
    err = ops->read_tunable(dev, &t, &value);
    if (err < 0)
        return err;
    return copy_out(at(ua, sizeof(t)), &value, t.len);
}

// No device here has a PHY of its own: the record is checked, then there is nobody to ask.
int phy_tunable(void __user* ua)
{
    ethtool_tunable_rec t;
    if (copy_in(&t, ua, sizeof(t)))
        return -EFAULT;
    int err = tunable_check(&t, true);
    return err ? err : -EOPNOTSUPP;
}

// ---- per-queue coalescing ----

int per_queue(net_device* dev, void __user* ua, u32 sub)
{
    // User memory holds the record followed by one coalescing record for each selected queue,
    // packed in ascending queue order. With queues 3 and 40 selected, queue 40 has the second
    // slot, not the forty-first.
    const ethtool_device_ops* ops = ops_of(dev);
    auto* pq = static_cast<ethtool_per_queue_rec*>(kmalloc(sizeof(ethtool_per_queue_rec), GFP_KERNEL));
    if (!pq)
        return -ENOMEM;
    int err = copy_in(pq, ua, sizeof(*pq));
    // The dispatcher checked the caller's right against its own earlier read of this word. A
    // second read that differs is refused, or a request could be checked as a get and run as a
    // set.
    if (!err && pq->subcommand != sub)
        err = -EINVAL;
    if (err) {
        kfree(pq);
        return err;
    }
    u8 __user* slot = at(ua, sizeof(*pq));
    constexpr size_t SLOT = sizeof(ethtool_coalesce_rec);
    // One bit per queue in 32-bit words: queue 40 is bit 8 of word 1.
    auto selected = [&](u32 q) { return (pq->queues[q / 32] >> (q % 32)) & 1; };
    if (sub == ETHTOOL_GET_COALESCING) {
        if (!ops->query_queue_coalescing) {
            kfree(pq);
            return -EOPNOTSUPP;
        }
        for (u32 q = 0; q < ETHTOOL_MAX_QUEUES && !err; q++) {
            if (!selected(q))
                continue;
            ethtool_coalesce_rec c = {};
            c.cmd = ETHTOOL_GET_COALESCING;
            err = ops->query_queue_coalescing(dev, q, &c);
            if (!err)
                err = copy_out(slot, &c, SLOT);
            slot += SLOT;
        }
        kfree(pq);
        return err;
    }
    // A set needs the query operation too, because each queue's old settings are read before it is
    // changed.
    if (sub != ETHTOOL_SET_COALESCING || !ops->query_queue_coalescing || !ops->apply_queue_coalescing) {
        kfree(pq);
        return -EOPNOTSUPP;
    }
    unsigned n = 0;
    for (u32 q = 0; q < ETHTOOL_MAX_QUEUES; q++)
        n += selected(q);
    auto* saved = static_cast<ethtool_coalesce_rec*>(kvzalloc((n ? n : 1) * SLOT, GFP_KERNEL));
    if (!saved) {
        kfree(pq);
        return -ENOMEM;
    }
    unsigned done = 0;
    for (u32 q = 0; q < ETHTOOL_MAX_QUEUES; q++) {
        if (!selected(q))
            continue;
        // Saving, reading and applying go queue by queue, so a bad slot is noticed only after
        // earlier queues have changed. That is why the loop needs the undo below.
        err = ops->query_queue_coalescing(dev, q, &saved[done]);
        ethtool_coalesce_rec c;
        if (!err)
            err = copy_in(&c, slot, SLOT);
        if (!err)
            err = ops->apply_queue_coalescing(dev, q, &c);
        if (err)
            break;
        slot += SLOT;
        done++;
    }
    if (err) {
        // Put every queue changed so far back as it was.
        unsigned i = 0;
        // Walking the bits in the same order as above pairs each saved record with its queue. With
        // queues 2, 5 and 9 and a failure at 9, done is 2, and queues 2 and 5 get saved[0] and
        // saved[1]. The caller still sees the error that stopped the loop.
        for (u32 q = 0; q < ETHTOOL_MAX_QUEUES && i < done; q++)
            if (selected(q))
                ops->apply_queue_coalescing(dev, q, &saved[i++]);
    }
    kvfree(saved);
    kfree(pq);
    return err;
}

// ---- port identification ----

bool identify_busy;

// Must be entered with the RTNL lock held and returns with it held, but sleeps without it so that
// other network configuration can go on. identify_busy covers that gap: it is one flag for all
// devices, so a second request gets -EBUSY even on another port.
int identify(net_device* dev, void __user* ua)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->identify_port)
        return -EOPNOTSUPP;
    if (identify_busy)
        return -EBUSY;
    ethtool_value_rec v;
    if (copy_in(&v, ua, sizeof(v)))
        return -EFAULT;
    // The driver's answer picks the method: with 0 this code only waits until it is time to stop,
    // while a positive number is the on-off cycles per second to drive from here.
    int rc = ops->identify_port(dev, ETHTOOL_IDENTIFY_START);
    if (rc < 0)
        return rc;
    identify_busy = true;
    // Keeps the device record alive while the lock is dropped.
    dev_ref_get(dev);
    rtnl_unlock();
    if (rc == 0) {
        // A count of seconds past what a wait can express waits without limit.
        u64 ticks = v.value ? u64(v.value) * HZ : u64(MAX_SCHEDULE_TIMEOUT);
        // A value of 0 selects the longest wait, so a signal is what ends it. The cap is applied
        // before the cast to long.
        schedule_timeout_interruptible(ticks > u64(MAX_SCHEDULE_TIMEOUT) ? MAX_SCHEDULE_TIMEOUT : long(ticks));
    } else {
        u32 toggles = u32(rc) * 2;
        long interval = long(HZ / toggles);
        bool stop = false;
        for (u32 second = 0; !stop && (!v.value || second < v.value); second++) {
            // toggles is even, so each second starts with the light on and ends with it off. An
            // answer of 2 gives 4 toggles, on, off, on, off, each followed by a wait of HZ / 4.
            for (u32 i = toggles; i > 0; i--) {
                // The lock is held for the driver call only, not during the wait.
                rtnl_lock();
                rc = ops->identify_port(dev, (i & 1) ? ETHTOOL_IDENTIFY_LIGHT_OFF : ETHTOOL_IDENTIFY_LIGHT_ON);
                rtnl_unlock();
                if (rc)
                    break;
                schedule_timeout_interruptible(interval);
                if (signal_pending(current)) {
                    stop = true;
                    break;
                }
            }
            if (signal_pending(current))
                stop = true;
        }
    }
    // The flag is cleared and the driver told to stop under the lock, so another request cannot
    // start in between.
    rtnl_lock();
    dev_ref_put(dev);
    identify_busy = false;
    ops->identify_port(dev, ETHTOOL_IDENTIFY_STOP);
    return rc;
}

// ---- the command table ----

// The commands from the dump settings on: dumps, timestamping, plug-in modules, energy-efficient
// Ethernet, RSS, tunables, per-queue coalescing, link settings and FEC.
int run_dump_module_and_link_command(net_device* dev, void __user* ua, u32 cmd, u32 sub)
{
    // Reached from run_command's default case, so a number that neither switch names ends in the
    // -EOPNOTSUPP at the bottom.
    const ethtool_device_ops* ops = ops_of(dev);
    switch (cmd) {
    case ETHTOOL_SET_DUMP:
        if (!ops->apply_dump_settings)
            return -EOPNOTSUPP;
        return set_record<ethtool_dump_rec>(ua, [&](ethtool_dump_rec* r) { return ops->apply_dump_settings(dev, r); });
    case ETHTOOL_GET_DUMP_SETTINGS: {
        if (!ops->query_dump_settings)
            return -EOPNOTSUPP;
        // The user's record is copied in first, not zeroed as in get_record, so the driver sees
        // what the user put there.
        ethtool_dump_rec r;
        if (copy_in(&r, ua, sizeof(r)))
            return -EFAULT;
        int err = ops->query_dump_settings(dev, &r);
        if (err)
            return err;
        return copy_out(ua, &r, sizeof(r));
    }
    case ETHTOOL_GET_DUMP_DATA:
        return get_dump_data(dev, ua);
    case ETHTOOL_TIMESTAMP_INFO:
        return get_record<ethtool_ts_info_rec>(ua, cmd, [&](ethtool_ts_info_rec* r) {
            if (ops->query_timestamping)
                return ops->query_timestamping(dev, r);
            r->capabilities = ETHTOOL_TS_SOFTWARE_RX | ETHTOOL_TS_SOFTWARE_REPORT;
            r->clock_index = -1;
            return 0;
        });
    case ETHTOOL_MODULE_INFO:
        if (!ops->query_module_info)
            return -EOPNOTSUPP;
        return set_record<ethtool_module_info_rec>(ua, [&](ethtool_module_info_rec* r) {
            int err = ops->query_module_info(dev, r);
            return err ? err : copy_out(ua, r, sizeof(*r));
        });
    case ETHTOOL_MODULE_EEPROM: {
        if (!ops->query_module_info || !ops->read_module_eeprom)
            return -EOPNOTSUPP;
        // The module's own size limits the range that may be read, so it is asked for first on
        // each request.
        ethtool_module_info_rec mi = {};
        mi.cmd = ETHTOOL_MODULE_INFO;
        int err = ops->query_module_info(dev, &mi);
        if (err)
            return err;
        return eeprom_transfer(dev, ua, ops->read_module_eeprom, mi.eeprom_bytes, false);
    }
    case ETHTOOL_GET_EEE:
        if (!ops->query_energy_efficient_ethernet)
            return -EOPNOTSUPP;
        return get_record<ethtool_eee_rec>(ua, cmd, [&](ethtool_eee_rec* r) {
            return ops->query_energy_efficient_ethernet(dev, r);
        });
    case ETHTOOL_SET_EEE:
        if (!ops->apply_energy_efficient_ethernet)
            return -EOPNOTSUPP;
        return set_record<ethtool_eee_rec>(ua, [&](ethtool_eee_rec* r) {
            return ops->apply_energy_efficient_ethernet(dev, r);
        });
    case ETHTOOL_GET_RSS_CONFIG:
        return ethtool_get_rss_config(dev, ua);
    case ETHTOOL_SET_RSS_CONFIG:
        return ethtool_set_rss_config(dev, ua);
    case ETHTOOL_GET_TUNABLE:
    case ETHTOOL_SET_TUNABLE:
        return tunable(dev, ua, cmd == ETHTOOL_SET_TUNABLE);
    case ETHTOOL_GET_PHY_TUNABLE:
    case ETHTOOL_SET_PHY_TUNABLE:
        return phy_tunable(ua);
    case ETHTOOL_QUEUE_COALESCING:
        return per_queue(dev, ua, sub);
    case ETHTOOL_GET_LINK_SETTINGS:
        return ethtool_get_link_settings_cmd(dev, ua);
    case ETHTOOL_SET_LINK_SETTINGS:
        return ethtool_set_link_settings_cmd(dev, ua);
    case ETHTOOL_GET_FEC:
        if (!ops->query_fec)
            return -EOPNOTSUPP;
        return get_record<ethtool_fec_rec>(ua, cmd, [&](ethtool_fec_rec* r) { return ops->query_fec(dev, r); });
    case ETHTOOL_SET_FEC:
        if (!ops->apply_fec)
            return -EOPNOTSUPP;
        return set_record<ethtool_fec_rec>(ua, [&](ethtool_fec_rec* r) { return ops->apply_fec(dev, r); });
    }
    // 0x00, 0x0d, the former commands and every number past the last.
    return -EOPNOTSUPP;
}

int run_command(net_device* dev, void __user* ua, u32 cmd, u32 sub)
{
    // Operations are optional and are tested before they are called; ops itself is not null,
    // because ops_of falls back to an empty table.
    const ethtool_device_ops* ops = ops_of(dev);
    switch (cmd) {
    case ETHTOOL_GET_LEGACY_SETTINGS:
        return ethtool_get_legacy_settings(dev, ua);
    case ETHTOOL_SET_LEGACY_SETTINGS:
        return ethtool_set_legacy_settings(dev, ua);
    case ETHTOOL_DRIVER_INFO:
        return get_driver_info(dev, ua);
    case ETHTOOL_REGISTER_DUMP:
        return get_register_dump(dev, ua);
    case ETHTOOL_GET_WAKE_ON_LAN:
        if (!ops->query_wake_on_lan)
            return -EOPNOTSUPP;
        return get_record<ethtool_wol_rec>(ua, cmd, [&](ethtool_wol_rec* r) {
            ops->query_wake_on_lan(dev, r);
            return 0;
        });
    case ETHTOOL_SET_WAKE_ON_LAN:
        if (!ops->apply_wake_on_lan)
            return -EOPNOTSUPP;
        return set_record<ethtool_wol_rec>(ua, [&](ethtool_wol_rec* r) {
            int err = ops->apply_wake_on_lan(dev, r);
            // The device's flag follows the new setting only once the driver has accepted it.
            if (!err)
                dev->wol_enabled = r->enabled != 0;
            return err;
        });
    case ETHTOOL_GET_MSG_LEVEL:
        if (!ops->query_message_level)
            return -EOPNOTSUPP;
        return get_value(ua, cmd, ops->query_message_level(dev));
    case ETHTOOL_SET_MSG_LEVEL:
        if (!ops->apply_message_level)
            return -EOPNOTSUPP;
        return set_record<ethtool_value_rec>(ua, [&](ethtool_value_rec* r) {
            ops->apply_message_level(dev, r->value);
            return 0;
        });
    case ETHTOOL_RESTART_AUTONEG:
        if (!ops->restart_autonegotiation)
            return -EOPNOTSUPP;
        return ops->restart_autonegotiation(dev);
    case ETHTOOL_GET_LINK:
        if (!ops->query_link_up)
            return -EOPNOTSUPP;
        // A device that is not started reports no link without the driver being asked.
        return get_value(ua, cmd, netdev_started(dev) && ops->query_link_up(dev) ? 1 : 0);
    case ETHTOOL_READ_EEPROM: {
        if (!ops->query_eeprom_size || !ops->read_eeprom)
            return -EOPNOTSUPP;
        int total = ops->query_eeprom_size(dev);
        // Without a positive size a read is unsupported. A write passes a total of 0 instead, and
        // eeprom_transfer then refuses every range with -EINVAL.
        if (total <= 0)
            return -EOPNOTSUPP;
        return eeprom_transfer(dev, ua, ops->read_eeprom, u32(total), false);
    }
    case ETHTOOL_WRITE_EEPROM: {
        if (!ops->query_eeprom_size || !ops->write_eeprom)
            return -EOPNOTSUPP;
        int total = ops->query_eeprom_size(dev);
        return eeprom_transfer(dev, ua, ops->write_eeprom, total > 0 ? u32(total) : 0, true);
    }
    case ETHTOOL_GET_COALESCING:
        if (!ops->query_coalescing)
            return -EOPNOTSUPP;
        return get_record<ethtool_coalesce_rec>(ua, cmd, [&](ethtool_coalesce_rec* r) {
            return ops->query_coalescing(dev, r);
        });
    case ETHTOOL_SET_COALESCING:
        if (!ops->apply_coalescing)
            return -EOPNOTSUPP;
        return set_record<ethtool_coalesce_rec>(ua, [&](ethtool_coalesce_rec* r) {
            return ops->apply_coalescing(dev, r);
        });
    case ETHTOOL_GET_RINGS:
        if (!ops->query_ring_sizes)
            return -EOPNOTSUPP;
        return get_record<ethtool_rings_rec>(ua, cmd, [&](ethtool_rings_rec* r) {
            ops->query_ring_sizes(dev, r);
            return 0;
        });
    case ETHTOOL_SET_RINGS:
        if (!ops->query_ring_sizes || !ops->apply_ring_sizes)
            return -EOPNOTSUPP;
        return set_record<ethtool_rings_rec>(ua, [&](ethtool_rings_rec* r) {
            // The limits come from the driver at the time of the request. With rx_max 4096, an rx
            // of 4097 is refused here and apply_ring_sizes is not called.
            ethtool_rings_rec max = {};
            max.cmd = ETHTOOL_GET_RINGS;
            ops->query_ring_sizes(dev, &max);
            if (r->rx > max.rx_max || r->rx_mini > max.rx_mini_limit || r->rx_jumbo > max.rx_jumbo_limit ||
                r->tx > max.tx_max)
                return -EINVAL;
            return ops->apply_ring_sizes(dev, r);
        });
    case ETHTOOL_GET_PAUSE:
        if (!ops->query_pause)
            return -EOPNOTSUPP;
        return get_record<ethtool_pause_rec>(ua, cmd, [&](ethtool_pause_rec* r) {
            ops->query_pause(dev, r);
            return 0;
        });
    case ETHTOOL_SET_PAUSE:
        if (!ops->apply_pause)
            return -EOPNOTSUPP;
        return set_record<ethtool_pause_rec>(ua, [&](ethtool_pause_rec* r) { return ops->apply_pause(dev, r); });
    case ETHTOOL_GET_RX_CSUM:
    case ETHTOOL_GET_TX_CSUM:
    case ETHTOOL_GET_SG:
    case ETHTOOL_GET_TSO:
    case ETHTOOL_GET_GSO:
    case ETHTOOL_GET_GRO:
        // 1 means that at least one feature of the group is active, so TSO reads as 1 with only
        // TSO6 on.
        return get_value(ua, cmd, (dev->features & legacy_feature_mask(cmd)) ? 1 : 0);
    case ETHTOOL_SET_RX_CSUM:
    case ETHTOOL_SET_TX_CSUM:
    case ETHTOOL_SET_SG:
    case ETHTOOL_SET_TSO:
    case ETHTOOL_SET_GSO:
    case ETHTOOL_SET_GRO:
        return set_legacy_feature(dev, ua, cmd);
    case ETHTOOL_SELF_TEST:
        return self_test(dev, ua);
    case ETHTOOL_GET_STRINGS:
        return get_strings(dev, ua);
    case ETHTOOL_IDENTIFY_PORT:
        return identify(dev, ua);
    case ETHTOOL_GET_STATS:
        return get_stats(dev, ua, false);
    case ETHTOOL_GET_PHY_STATS:
        return get_stats(dev, ua, true);
    case ETHTOOL_PERM_ADDR:
        return get_perm_addr(dev, ua);
    case ETHTOOL_GET_FLAGS:
        return get_value(ua, cmd, get_flags(dev));
    case ETHTOOL_SET_FLAGS:
        return set_flags(dev, ua);
    case ETHTOOL_GET_PRIV_FLAGS:
        if (!ops->query_private_flags)
            return -EOPNOTSUPP;
        return get_value(ua, cmd, ops->query_private_flags(dev));
    case ETHTOOL_SET_PRIV_FLAGS:
        if (!ops->apply_private_flags)
            return -EOPNOTSUPP;
        return set_record<ethtool_value_rec>(ua, [&](ethtool_value_rec* r) {
            return ops->apply_private_flags(dev, r->value);
        });
    case ETHTOOL_GET_RX_HASH_FIELDS:
    case ETHTOOL_GET_RX_RINGS:
    case ETHTOOL_GET_RX_RULE_COUNT:
    case ETHTOOL_GET_RX_RULE:
    case ETHTOOL_GET_RX_RULES:
        return ethtool_get_rx_classification(dev, cmd, ua);
    case ETHTOOL_SET_RX_HASH_FIELDS:
    case ETHTOOL_DEL_RX_RULE:
    case ETHTOOL_INS_RX_RULE:
        return ethtool_set_rx_classification(dev, cmd, ua);
    case ETHTOOL_FLASH_FIRMWARE:
        return set_record<ethtool_flash_rec>(ua, [&](ethtool_flash_rec* r) {
            // User text may fill the array to its end, so the last byte is forced to zero before
            // it is used as a string.
            r->data[sizeof(r->data) - 1] = 0;
            if (ops->flash_firmware)
                return ops->flash_firmware(dev, r);
            return devlink_ethtool_flash_update(dev, r->data);
        });
    case ETHTOOL_RESET_COMPONENTS: {
        if (!ops->reset_components)
            return -EOPNOTSUPP;
        ethtool_value_rec r;
        if (copy_in(&r, ua, sizeof(r)))
            return -EFAULT;
        // The driver gets a pointer to the value and can change it, which is why the record is
        // copied back on success.
        int err = ops->reset_components(dev, &r.value);
        if (err)
            return err;
        return copy_out(ua, &r, sizeof(r));
    }
    case ETHTOOL_STRING_SET_INFO:
        return string_set_info(dev, ua);
    case ETHTOOL_GET_RSS_TABLE:
        return ethtool_get_indirection(dev, ua);
    case ETHTOOL_SET_RSS_TABLE:
        return ethtool_set_indirection(dev, ua);
    case ETHTOOL_GET_FEATURES:
        return get_features(dev, ua);
    case ETHTOOL_SET_FEATURES:
        return set_features(dev, ua);
    case ETHTOOL_GET_CHANNELS:
        if (!ops->query_channels)
            return -EOPNOTSUPP;
        return get_record<ethtool_channels_rec>(ua, cmd, [&](ethtool_channels_rec* r) {
            ops->query_channels(dev, r);
            return 0;
        });
    case ETHTOOL_SET_CHANNELS:
        return ethtool_set_channels_cmd(dev, ua);
    default:
        return run_dump_module_and_link_command(dev, ua, cmd, sub);
    }
    // 0x00, 0x0d, the former commands and every number past the last.
    return -EOPNOTSUPP;
}

}  // namespace

// The caller must hold the RTNL lock, which identify releases and takes again. A name that is not
// found and a device that is not present both give -ENODEV.
int ethtool_ioctl_dispatch(net_namespace* net, netif_request* ifr)
{
    void __user* ua = ifr->u.data;
    net_device* dev = __dev_get_by_name(net, ifr->name);
    if (!dev || !netdev_present(dev))
        return -ENODEV;
    u32 cmd;
    if (copy_in(&cmd, ua, sizeof(cmd)))
        return -EFAULT;
    // For per-queue coalescing the right depends on the subcommand, so a per-queue get is open to
    // all and a per-queue set is not. For other commands sub is simply cmd.
    u32 sub = cmd;
    if (cmd == ETHTOOL_QUEUE_COALESCING && copy_in(&sub, at(ua, 4), sizeof(sub)))
        return -EFAULT;
    // The capability must be held in the user namespace that owns the device's network namespace.
    if (!open_to_all(sub) && !ns_capable(netdev_namespace(dev)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    const ethtool_device_ops* ops = ops_of(dev);
    if (ops->request_begin) {
        // If begin fails, neither the handler nor request_complete runs. After a begin that
        // succeeds, complete runs whatever the handler returned.
        int err = ops->request_begin(dev);
        if (err < 0)
            return err;
    }
    // Taken before the handler runs, so that one comparison at the end covers each way a command
    // can alter the active features. The change is announced even if the handler returned an
    // error.
    u64 features = dev->features;
    int ret = run_command(dev, ua, cmd, sub);
    if (ops->request_complete)
        ops->request_complete(dev);
    if (dev->features != features)
        netdev_features_change(dev);
    return ret;
}

}  // namespace varnu
