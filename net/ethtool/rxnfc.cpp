// Steering of received traffic through the device-settings interface: flow-hashing fields and
// classification rules, the RSS indirection table, hash key and function, and the change of
// channel counts, which must not strand entries of a table the user configured. Every count and
// size that user space hands in is bounded before anything is allocated for it.
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/once.h>
#include <varnu/random.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "ethtool_internal.h"

namespace varnu {

// Passes receive-steering requests from user space to the driver's operations and brings the
// answers back. A handler first checks that the driver has the operations it needs, then copies in
// a header or record, holds its sizes against the device's, and moves tables and keys through a
// zeroed kernel buffer that it frees before returning. The two table writers also keep
// DEV_PRIV_RSS_TABLE_SET in step with the device: set for a table from the user, cleared for the
// default one. The channel change reads that flag to decide whether the current table limits the
// new ring count.
static_assert(sizeof(ethtool_flow_fields) == 168);
static_assert(sizeof(ethtool_rxnfc_rec) == 192);
static_assert(offsetof(ethtool_flow_fields, destination) == 152);
// The list of rule locations starts at byte 188, inside the 192-byte record, so its first entry
// shares the record's last four bytes.
static_assert(offsetof(ethtool_rxnfc_rec, rule_count) == 184 && offsetof(ethtool_rxnfc_rec, first_location) == 188);
static_assert(sizeof(ethtool_rss_config_rec) == 24);

using namespace ethtool_impl;

namespace {

// Where the rule locations of a rule dump start (after the rule count).
constexpr size_t RULE_LOCS_OFFSET = offsetof(ethtool_rxnfc_rec, first_location);

// One key for the whole system, filled on the first call of netdev_rss_key_fill and the same for
// each later caller.
u8 rss_key[RSS_SYSTEM_KEY_LEN];

void rss_key_generate(u8* key) { get_random_bytes(key, RSS_SYSTEM_KEY_LEN); }

// The receive-ring count, asked with a classification record of command 0x2d.
int rx_ring_count(net_device* dev, u64* rings)
{
    // Callers must have checked query_rx_classification, which is called here without a test. The
    // list pointer is null because a ring count has no rule locations.
    ethtool_rxnfc_rec rec = {};
    rec.cmd = ETHTOOL_GET_RX_RINGS;
    int err = ops_of(dev)->query_rx_classification(dev, &rec, nullptr);
    if (err)
        return err;
    *rings = rec.data;
    return 0;
}

// Table entries must name existing rings (compared in 64 bits: the count is a 64-bit word).
bool table_fits(const u32* table, u32 size, u64 rings)
{
    // With no rings each entry is refused; an empty table fits.
    for (u32 i = 0; i < size; i++)
        if (table[i] >= rings)
            return false;
    return true;
}

// Deals the rings out in turn: 8 entries over 3 rings become 0 1 2 0 1 2 0 1. A count of 0 gives
// entries of 0 instead of a division by zero.
void default_table(u32* table, u32 size, u64 rings)
{
    for (u32 i = 0; i < size; i++)
        table[i] = rings ? u32(i % rings) : 0;
}

}  // namespace

void netdev_rss_key_fill(void* buf, size_t len)
{
    WARN_ON_ONCE(len > sizeof(rss_key));
    // A longer request is cut to the key's length, and the rest of the caller's buffer is left
    // unwritten.
    if (len > sizeof(rss_key))
        len = sizeof(rss_key);
    DO_ONCE(rss_key_generate, rss_key);
    memcpy(buf, rss_key, len);
}

int ethtool_get_rx_classification(net_device* dev, u32 cmd, void __user* useraddr)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->query_rx_classification)
        return -EOPNOTSUPP;
    ethtool_rxnfc_rec rec = {};
    size_t size = sizeof(rec);
    // This size also governs the answer, so a caller with the short record never has bytes written
    // beyond it.
    if (cmd == ETHTOOL_GET_RX_HASH_FIELDS)
        size = ETHTOOL_RXNFC_HEAD;
    if (copy_in(&rec, useraddr, size))
        return -EFAULT;
    if (cmd == ETHTOOL_GET_RX_HASH_FIELDS && (rec.flow_type & ETHTOOL_FLOW_RSS)) {
        // A context-qualified request carries the whole record.
        size = sizeof(rec);
        if (copy_in(&rec, useraddr, size))
            return -EFAULT;
        // The record was read a second time and may have changed; without the flag, the full size
        // would no longer suit the request.
        if (!(rec.flow_type & ETHTOOL_FLOW_RSS))
            return -EINVAL;
    }
    if (rec.cmd != cmd)
        return -EINVAL;
    u32* locs = nullptr;
    if (cmd == ETHTOOL_GET_RX_RULES && rec.rule_count > 0) {
        if (rec.rule_count > ETHTOOL_MAX_RULE_COUNT)
            return -ENOMEM;
        // Zeroed, so that slots the driver does not fill go out as 0 and not as old kernel memory.
        locs = static_cast<u32*>(kvzalloc(size_t(rec.rule_count) * sizeof(u32), GFP_KERNEL));
        if (!locs)
            return -ENOMEM;
    }
    // Kept aside because the driver may write its own number into rec.rule_count.
    u32 asked = rec.rule_count;
    int err = ops->query_rx_classification(dev, &rec, locs);
    if (err >= 0)
        err = copy_out(useraddr, &rec, size);
    // A driver may report fewer rules than room was made for; never more.
    if (!err && locs) {
        // With room for 16, a report of 5 copies 20 bytes, and a report of 40 still copies only
        // 64.
        u32 n = rec.rule_count < asked ? rec.rule_count : asked;
        // Must follow the copy of the record, whose last four bytes would otherwise overwrite the
        // first location.
        err = copy_out(at(useraddr, RULE_LOCS_OFFSET), locs, size_t(n) * sizeof(u32));
    }
    kvfree(locs);
    return err < 0 ? err : 0;
}

int ethtool_set_rx_classification(net_device* dev, u32 cmd, void __user* useraddr)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->apply_rx_classification)
        return -EOPNOTSUPP;
    ethtool_rxnfc_rec rec = {};
    size_t size = cmd == ETHTOOL_SET_RX_HASH_FIELDS ? ETHTOOL_RXNFC_HEAD : sizeof(rec);
    if (copy_in(&rec, useraddr, size))
        return -EFAULT;
    int err = ops->apply_rx_classification(dev, &rec);
    if (err)
        return err;
    // An inserted rule goes back to user space with whatever the driver stored in the record; the
    // other commands return only a status.
    if (cmd == ETHTOOL_INS_RX_RULE)
        return copy_out(useraddr, &rec, size);
    return 0;
}

int ethtool_get_indirection(net_device* dev, void __user* useraddr)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->query_rss_table_size || !ops->read_rss_config)
        return -EOPNOTSUPP;
    u32 dev_size = ops->query_rss_table_size(dev);
    if (!dev_size)
        return -EOPNOTSUPP;
    u32 user_size;
    if (copy_in(&user_size, at(useraddr, 4), sizeof(user_size)))
        return -EFAULT;
    // The device's size is written before the user's is judged, so a caller whose table is too
    // small still learns the right one.
    if (copy_out(at(useraddr, 4), &dev_size, sizeof(dev_size)))
        return -EFAULT;
    // For a device table of 128 entries, size 0 is a plain size query and succeeds, 64 is refused,
    // and 256 receives 128 entries.
    if (user_size < dev_size)
        return user_size == 0 ? 0 : -EINVAL;
    u32* table = static_cast<u32*>(kvzalloc(size_t(dev_size) * sizeof(u32), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    int err = ops->read_rss_config(dev, table, nullptr, nullptr);
    if (!err)
        err = copy_out(at(useraddr, 8), table, size_t(dev_size) * sizeof(u32));
    kvfree(table);
    return err;
}

int ethtool_set_indirection(net_device* dev, void __user* useraddr)
{
    const ethtool_device_ops* ops = ops_of(dev);
    // The classification query is needed too: rx_ring_count uses it to bound the table's entries.
    if (!ops->query_rss_table_size || !ops->write_rss_config || !ops->query_rx_classification)
        return -EOPNOTSUPP;
    u32 dev_size = ops->query_rss_table_size(dev);
    if (!dev_size)
        return -EOPNOTSUPP;
    u32 user_size;
    if (copy_in(&user_size, at(useraddr, 4), sizeof(user_size)))
        return -EFAULT;
    // Size 0 asks for the default table; otherwise the table must be given whole.
    if (user_size != 0 && user_size != dev_size)
        return -EINVAL;
    u32* table = static_cast<u32*>(kvzalloc(size_t(dev_size) * sizeof(u32), GFP_KERNEL));
    if (!table)
        return -ENOMEM;
    u64 rings = 0;
    int err = rx_ring_count(dev, &rings);
    if (!err) {
        if (user_size == 0) {
            default_table(table, dev_size, rings);
        } else if (copy_in(table, at(useraddr, 8), size_t(dev_size) * sizeof(u32))) {
            err = -EFAULT;
        } else if (!table_fits(table, dev_size, rings)) {
            err = -EINVAL;
        }
    }
    if (!err)
        err = ops->write_rss_config(dev, table, nullptr, 0);
    if (!err) {
        // Reached only once the driver has taken the table, so a refused write leaves the flag as
        // it was.
        if (user_size == 0)
            dev->private_flags &= ~DEV_PRIV_RSS_TABLE_SET;
        else
            dev->private_flags |= DEV_PRIV_RSS_TABLE_SET;
    }
    kvfree(table);
    return err;
}

namespace {

// The hash-configuration header: the device's table and key sizes (0 when it does not say),
// the user's header with its reserved bytes checked, and a context only for a driver that has
// contexts.
int rss_header_in(net_device* dev, void __user* useraddr, bool has_contexts, ethtool_rss_config_rec* rec,
                  u32* table, u32* key)
{
    const ethtool_device_ops* ops = ops_of(dev);
    *table = ops->query_rss_table_size ? ops->query_rss_table_size(dev) : 0;
    *key = ops->query_rss_key_size ? ops->query_rss_key_size(dev) : 0;
    if (copy_in(rec, useraddr, sizeof(*rec)))
        return -EFAULT;
    // Nonzero reserved bytes are refused, not ignored.
    if (rec->reserved_bytes[0] || rec->reserved_bytes[1] || rec->reserved_bytes[2] || rec->reserved_word)
        return -EINVAL;
    if (rec->context_id && !has_contexts)
        return -EOPNOTSUPP;
    return 0;
}

}  // namespace

int ethtool_get_rss_config(net_device* dev, void __user* useraddr)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->read_rss_config)
        return -EOPNOTSUPP;
    u32 dev_table, dev_key;
    ethtool_rss_config_rec rec;
    int err = rss_header_in(dev, useraddr, ops->read_rss_context, &rec, &dev_table, &dev_key);
    if (err)
        return err;
    // The user's sizes are saved before the device's replace them in the header. That header goes
    // out ahead of the comparison, so a mismatch returns -EINVAL but still reports the right
    // sizes.
    u32 user_table = rec.table_size, user_key = rec.key_bytes;
    rec.table_size = dev_table;
    rec.key_bytes = dev_key;
    if (copy_out(useraddr, &rec, sizeof(rec)))
        return -EFAULT;
    if ((user_table && user_table != dev_table) || (user_key && user_key != dev_key))
        return -EINVAL;
    size_t table_bytes = size_t(user_table) * sizeof(u32);
    size_t total = table_bytes + user_key;
    // The table comes first and the key right behind it. A request for neither still gets one
    // byte, so a null result can only mean a failed allocation.
    u8* buf = static_cast<u8*>(kvzalloc(total ? total : 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    u32* table = user_table ? reinterpret_cast<u32*>(buf) : nullptr;
    u8* key = user_key ? buf + table_bytes : nullptr;
    u8 hash_func = 0;
    err = rec.context_id ? ops->read_rss_context(dev, table, key, &hash_func, rec.context_id)
                              : ops->read_rss_config(dev, table, key, &hash_func);
    // The hash function is known only after the driver's answer, so its byte is written separately
    // into the header already sent.
    if (!err)
        err = copy_out(at(useraddr, 16), &hash_func, 1);
    if (!err)
        err = copy_out(at(useraddr, sizeof(rec)), buf, total);
    kvfree(buf);
    return err;
}

int ethtool_set_rss_config(net_device* dev, void __user* useraddr)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->query_rx_classification || !ops->write_rss_config)
        return -EOPNOTSUPP;
    u32 dev_table, dev_key;
    ethtool_rss_config_rec rec;
    int err = rss_header_in(dev, useraddr, ops->write_rss_context, &rec, &dev_table, &dev_key);
    if (err)
        return err;
    // A table size is 0 (default table, or removal of a context), ETHTOOL_RSS_NO_CHANGE, or
    // exactly the device's. A request that changes neither table, key nor function is refused.
    if ((rec.table_size && rec.table_size != ETHTOOL_RSS_NO_CHANGE && rec.table_size != dev_table) ||
        (rec.key_bytes && rec.key_bytes != dev_key) ||
        (rec.table_size == ETHTOOL_RSS_NO_CHANGE && !rec.key_bytes && !rec.hash_func))
        return -EINVAL;
    // Size 0 also reserves a full device table, since the default one is built in this buffer.
    size_t table_bytes = rec.table_size == ETHTOOL_RSS_NO_CHANGE ? 0 : size_t(dev_table) * sizeof(u32);
    size_t total = table_bytes + rec.key_bytes;
    u8* buf = static_cast<u8*>(kvzalloc(total ? total : 1, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    u64 rings = 0;
    err = rx_ring_count(dev, &rings);
    u32* table = nullptr;
    bool remove = false;
    if (!err) {
        if (rec.table_size == ETHTOOL_RSS_NO_CHANGE) {
            // The table stays as it is.
        } else if (rec.table_size) {
            table = reinterpret_cast<u32*>(buf);
            if (copy_in(table, at(useraddr, sizeof(rec)), table_bytes))
                err = -EFAULT;
            else if (!table_fits(table, dev_table, rings))
                err = -EINVAL;
        } else if (!rec.context_id) {
            table = reinterpret_cast<u32*>(buf);
            default_table(table, dev_table, rings);
        } else {
            // For a context, size 0 means removal: the driver gets a null table and the remove
            // mark.
            remove = true;
        }
    }
    u8* key = nullptr;
    if (!err && rec.key_bytes) {
        key = buf + table_bytes;
        // The key is read from behind a full device table even when the table size is 0: with 128
        // entries it lies at 24 + 512 = 536. With ETHTOOL_RSS_NO_CHANGE it follows the header at
        // 24.
        if (copy_in(key, at(useraddr, sizeof(rec) + table_bytes), rec.key_bytes))
            err = -EFAULT;
    }
    // A separate copy, because the driver may write an id through the pointer while the flag
    // update below still needs the id the user sent.
    u32 context = rec.context_id;
    if (!err)
        err = context ? ops->write_rss_context(dev, table, key, rec.hash_func, &context, remove)
                      : ops->write_rss_config(dev, table, key, rec.hash_func);
    if (!err)
        err = copy_out(at(useraddr, 4), &context, sizeof(context));
    // The flag speaks for the main table only, so writes to a context, or without a table, leave
    // it alone.
    if (!err && !rec.context_id) {
        if (rec.table_size == 0)
            dev->private_flags &= ~DEV_PRIV_RSS_TABLE_SET;
        else if (rec.table_size != ETHTOOL_RSS_NO_CHANGE)
            dev->private_flags |= DEV_PRIV_RSS_TABLE_SET;
    }
    kvfree(buf);
    return err;
}

int ethtool_set_channels_cmd(net_device* dev, void __user* useraddr)
{
    const ethtool_device_ops* ops = ops_of(dev);
    if (!ops->apply_channels || !ops->query_channels)
        return -EOPNOTSUPP;
    ethtool_channels_rec want;
    if (copy_in(&want, useraddr, sizeof(want)))
        return -EFAULT;
    ethtool_channels_rec cur = {};
    cur.cmd = ETHTOOL_GET_CHANNELS;
    ops->query_channels(dev, &cur);
    // Each count is held against the driver's own current limit before the table is looked at.
    if (want.rx_used > cur.rx_limit || want.tx_used > cur.tx_limit || want.combined_used > cur.combined_limit ||
        want.other_used > cur.other_limit)
        return -EINVAL;
    // A table the user set must keep pointing at rings that still exist.
    if ((dev->private_flags & DEV_PRIV_RSS_TABLE_SET) && ops->query_rss_table_size && ops->read_rss_config) {
        u32 size = ops->query_rss_table_size(dev);
        u32* table = size ? static_cast<u32*>(kvzalloc(size_t(size) * sizeof(u32), GFP_KERNEL)) : nullptr;
        if (table && !ops->read_rss_config(dev, table, nullptr, nullptr)) {
            u32 max = 0;
            for (u32 i = 0; i < size; i++)
                if (table[i] > max)
                    max = table[i];
            // With 4 combined and 2 receive channels the rings are 0 to 5: a highest entry of 5
            // passes and 6 is refused. The sum is made in 64 bits so that it cannot wrap.
            if (u64(max) >= u64(want.combined_used) + want.rx_used) {
                kvfree(table);
                return -EINVAL;
            }
        }
        kvfree(table);
    }
    return ops->apply_channels(dev, &want);
}

}  // namespace varnu
