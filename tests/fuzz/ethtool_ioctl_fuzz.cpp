// Device-settings requests as user space hands them in: the input is the whole user buffer
// (its first word the command), and every byte past its end faults, as an unmapped page would.
// The request runs through the interface ioctl on a device whose driver has most operations,
// each of which aborts when it is handed something the dispatcher should have bounded (an
// EEPROM piece past 4096 bytes or past the EEPROM, a rule dump with more room than the bound,
// a table entry for a ring that does not exist). The result must be 0, a small positive
// feature answer, or an error; no leak, no access outside the buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include <host_pages.h>
#include <host_uaccess.h>
#include <net/net_namespace.h>
#include <uapi/varnu/sockios.h>
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/user_namespace.h>

#include "../../net/core/dev_internal.h"

using namespace varnu;

namespace {

// Runs one settings request per input through dev_ioctl against a single registered device whose
// ethtool operations are the functions below. Those operations read and change one shared model,
// which lives as long as the process, so a get may return what an earlier input set. Each
// operation treats its arguments in one of two ways: a value the dispatcher should have bounded
// goes through check and aborts, while a value only the driver can judge gets an ordinary error.
// The entry point builds the user buffer, makes everything past its end fault, and checks the
// range of the result.
constexpr u32 EEPROM_SIZE = 9000;
constexpr u32 TABLE = 16;
constexpr u32 KEY = 8;
constexpr u32 RINGS = 4;

// State behind the model operations, zero at start and never reset between inputs. The array sizes
// are the same constants the size queries report, so a dispatcher that trusts those queries stays
// inside them.
struct model {
    u8 eeprom[EEPROM_SIZE];
    u32 table[TABLE];
    u8 key[KEY];
    u32 rules;  // bit n: rule at location n
    ethtool_link_settings_record link;
    u32 coalesce[4];
} m;

// Aborts instead of returning an error, so the fuzzer stops on the input that broke the rule.
void check(bool ok)
{
    if (!ok)
        abort();
}

int eeprom_size(net_device*) { return EEPROM_SIZE; }
int eeprom_io(net_device*, ethtool_eeprom_rec* ee, u8* buf)
{
    // The offset is tested before the subtraction because the values are unsigned: with offset
    // 9001, EEPROM_SIZE minus offset would wrap to a huge number and let any length pass. At
    // offset 8999 only a length of 1 is accepted.
    check(ee->len > 0 && ee->len <= 4096 && ee->offset < EEPROM_SIZE && ee->len <= EEPROM_SIZE - ee->offset);
    memcpy(buf, m.eeprom + ee->offset, ee->len);
    return 0;
}
int sset(net_device*, int set) { return set == ETHTOOL_SS_STATS ? 3 : set == ETHTOOL_SS_SELF_TEST ? 2 : -EOPNOTSUPP; }
// Fills all but the last byte of the block: 95 of 96 bytes for the three statistics names, 63 of
// 64 for the two self-test names. No name but the last has room for a terminator, so readers must
// go by the 32-byte width. The counts must match those in sset.
void strings(net_device*, u32 set, u8* buf) { memset(buf, 'a', (set == ETHTOOL_SS_STATS ? 3 : 2) * 32 - 1); }
void stats(net_device*, ethtool_stats_rec*, u64* v) { v[0] = v[1] = v[2] = 1; }
void self_test(net_device*, ethtool_test_rec*, u64* r) { r[0] = r[1] = 0; }

// The rule count comes from the bits set in m.rules, so it can differ from the rule_count a caller
// passes with ETHTOOL_GET_RX_RULES.
int rxnfc_get(net_device*, ethtool_rxnfc_rec* rec, u32* locs)
{
    switch (rec->cmd) {
    case ETHTOOL_GET_RX_RINGS:
        rec->data = RINGS;
        return 0;
    case ETHTOOL_GET_RX_RULE_COUNT:
        rec->rule_count = u32(__builtin_popcount(m.rules));
        return 0;
    case ETHTOOL_GET_RX_RULES: {
        check(rec->rule_count <= ETHTOOL_MAX_RULE_COUNT);
        u32 n = 0;
        for (u32 i = 0; i < 32; i++)
            if (m.rules & (1u << i)) {
                // Tested before the store, so locs never receives more entries than the caller
                // gave room for. With rules at 1 and 3 and a rule_count of 1, location 1 is stored
                // and location 3 ends the call with -EMSGSIZE.
                if (n == rec->rule_count)
                    return -EMSGSIZE;
                locs[n++] = i;
            }
        rec->rule_count = n;
        return 0;
    }
    case ETHTOOL_GET_RX_RULE:
    case ETHTOOL_GET_RX_HASH_FIELDS:
        return 0;
    }
    return -EINVAL;
}
int rxnfc_set(net_device*, ethtool_rxnfc_rec* rec)
{
    u32 loc = rec->flow.location;
    // m.rules has 32 bits, and shifting by 32 or more is undefined, so the location is refused
    // before either shift.
    if (loc >= 32)
        return -EINVAL;
    if (rec->cmd == ETHTOOL_INS_RX_RULE)
        m.rules |= 1u << loc;
    else if (rec->cmd == ETHTOOL_DEL_RX_RULE)
        m.rules &= ~(1u << loc);
    return 0;
}
u32 key_bytes(net_device*) { return KEY; }
u32 table_size(net_device*) { return TABLE; }
int rss_read(net_device*, u32* table, u8* key, u8* hash_func)
{
    if (table)
        memcpy(table, m.table, sizeof(m.table));
    if (key)
        memcpy(key, m.key, sizeof(m.key));
    if (hash_func)
        *hash_func = 1;
    return 0;
}
int rss_write(net_device*, const u32* table, const u8* key, u8)
{
    if (table) {
        // The whole table is checked before the copy, so m.table only ever holds rings 0 to 3 and
        // rss_read can hand it back as it is.
        for (u32 i = 0; i < TABLE; i++)
            check(table[i] < RINGS);
        memcpy(m.table, table, sizeof(m.table));
    }
    if (key)
        memcpy(m.key, key, sizeof(m.key));
    return 0;
}
void channels_get(net_device*, ethtool_channels_rec* ch)
{
    ch->combined_limit = RINGS;
    ch->combined_used = RINGS;
}
int channels_set(net_device*, ethtool_channels_rec* ch)
{
    // channels_get reports a limit for combined channels alone, so a request for any other kind,
    // or for more than RINGS combined, should have been stopped before the driver.
    check(ch->combined_used <= RINGS && !ch->rx_used && !ch->tx_used && !ch->other_used);
    return 0;
}
int link_get(net_device*, ethtool_link_settings_record* ls)
{
    *ls = m.link;
    return 0;
}
int link_set(net_device*, const ethtool_link_settings_record* ls)
{
    check(ls->base.mask_words == ETHTOOL_LINK_MODE_WORDS);
    // Only the low five bits of the third mask word may be set: 0x1f passes, 0x20 leaves 1 after
    // the shift and aborts. The accepted record is stored whole and link_get returns it later.
    check(!(ls->supported[2] >> 5) && !(ls->advertising[2] >> 5) && !(ls->partner_advertising[2] >> 5));
    m.link = *ls;
    return 0;
}
int dump_settings(net_device*, ethtool_dump_rec* d)
{
    d->len = 100;
    return 0;
}
int dump_data(net_device*, ethtool_dump_rec* d, void* buf)
{
    // Writes 100 bytes whatever length d carries, so the buffer must be at least as large as
    // dump_settings announced.
    memset(buf, 1, 100);
    d->len = 100;
    return 0;
}
int queue_get(net_device*, u32 q, ethtool_coalesce_rec* c)
{
    // Two bounds with different meanings: a queue at or past ETHTOOL_MAX_QUEUES must not arrive at
    // all, while one from 4 up to that limit is merely absent on this device and gets -EINVAL. The
    // second keeps the index inside m.coalesce.
    check(q < ETHTOOL_MAX_QUEUES);
    if (q >= 4)
        return -EINVAL;
    c->params[0] = m.coalesce[q];
    return 0;
}
int queue_set(net_device*, u32 q, ethtool_coalesce_rec* c)
{
    if (q >= 4)
        return -EINVAL;
    m.coalesce[q] = c->params[0];
    return 0;
}
int tunable_read(net_device*, const ethtool_tunable_rec* t, void* v)
{
    check(t->len <= 4);
    memset(v, 0, t->len);
    return 0;
}
int tunable_write(net_device*, const ethtool_tunable_rec* t, const void*)
{
    check(t->len <= 4);
    return 0;
}

const ethtool_device_ops model_ops = {
    .query_eeprom_size = eeprom_size,
    .read_eeprom = eeprom_io,
    .write_eeprom = eeprom_io,
    .run_self_test = self_test,
    .fill_string_set = strings,
    .fill_statistics = stats,
    .count_string_set = sset,
    .query_rx_classification = rxnfc_get,
    .apply_rx_classification = rxnfc_set,
    .query_rss_key_size = key_bytes,
    .query_rss_table_size = table_size,
    .read_rss_config = rss_read,
    .write_rss_config = rss_write,
    .query_channels = channels_get,
    .apply_channels = channels_set,
    .query_dump_settings = dump_settings,
    .read_dump_data = dump_data,
    .read_tunable = tunable_read,
    .write_tunable = tunable_write,
    .query_queue_coalescing = queue_get,
    .apply_queue_coalescing = queue_set,
    .query_link_settings = link_get,
    .apply_link_settings = link_set,
};
const netdev_driver_ops model_driver = {};

// Builds the namespace and its device on the first call and returns the same ones afterwards. The
// objects are static because the namespace's device list keeps pointing at them.
net_namespace* test_ns()
{
    static net_namespace ns;
    static net_device dev;
    static u8 addr[6] = {2, 0, 0, 0, 0, 1};
    static bool ready;
    if (!ready) {
        host::pages_boot(host::ARENA_PAGES, true);
        list_init(&ns.dev_base_head);
        ns.user_ns = &init_user_ns;
        // A zeroed list head holds null pointers rather than pointing at itself, so each must be
        // initialised before any code walks it or adds to it.
        for (list_head* l : {&dev.napi_contexts, &dev.unregister_link, &dev.close_link, &dev.all_taps,
                             &dev.type_handlers, &dev.upper_links, &dev.lower_links, &dev.todo_link,
                             &dev.link_watch_link, &dev.uc.list, &dev.mc.list, &dev.dev_addrs.list})
            list_init(l);
        strcpy(dev.name, "fz0");
        dev.ifindex = 2;
        dev.namespace_ = &ns;
        dev.ops = &model_driver;
        dev.ethtool_ops = &model_ops;
        dev.addr_len = 6;
        dev.dev_addr = addr;
        dev.changeable_features = DEV_FEAT_SG | DEV_FEAT_GRO | DEV_FEAT_RXHASH | DEV_FEAT_NTUPLE;
        set_bit(DEV_STATE_PRESENT, &dev.state);
        rtnl_lock();
        list_netdevice(&dev);
        rtnl_unlock();
        ready = true;
    }
    return &ns;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 64 * 1024)
        return 0;
    u32 cmd;
    memcpy(&cmd, data, 4);
    // Port identification waits for seconds: not a parser of the input.
    if (cmd == ETHTOOL_IDENTIFY_PORT)
        return 0;
    net_namespace* ns = test_ns();
    std::vector<u8> user(data, data + size);
    // Starts exactly at the end of the buffer, so an access one byte past the request is caught.
    // Being declared after user, it is destroyed before the buffer is freed.
    host::fault_window beyond(user.data() + size, SIZE_MAX / 4);
    netif_request req{};
    strcpy(req.name, "fz0");
    req.u.data = user.data();
    bool copy = false;
    int err = dev_ioctl(ns, NETIOC_ETHTOOL, &req, &copy);
    check(err <= 3);
    check(err >= -4095);
    return 0;
}
