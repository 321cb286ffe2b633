// The device-settings dispatcher and its plain commands: who may run what, the driver's
// request brackets, driver information, features with their "wanted against changeable"
// rules, string sets and statistics, chunked EEPROM transfers, the permanent address, dump
// data, per-queue coalescing with its roll-back, and port identification's single slot.
#include "ethtool_fixture.h"

namespace varnu::ethtooltest {

namespace {

// Command numbers that a caller without capabilities may issue. The test below walks 0 to 0x60
// against this list, so a command added to the open set must be added here too, and a number
// missing from it is expected to give -EPERM even if no handler exists for it.
constexpr u32 OPEN_COMMANDS[] = {0x01, 0x03, 0x07, 0x0a, 0x0e, 0x10, 0x12, 0x14, 0x16, 0x18, 0x1b, 0x1d,
                                 0x1e, 0x20, 0x21, 0x23, 0x25, 0x27, 0x29, 0x2b, 0x2d, 0x2e, 0x2f, 0x30,
                                 0x37, 0x38, 0x3a, 0x3c, 0x41, 0x44, 0x46, 0x48, 0x4a, 0x4c, 0x4e, 0x50};

TEST_F(EthtoolTest, AnUnprivilegedCallerRunsOnlyTheOpenCommands)
{
    net_device* dev = tdev();
    unprivileged u;
    // The range runs past the last open number, 0x50. Numbers such as 0x00 and 0x0d, which a
    // privileged caller sees refused with -EOPNOTSUPP, must give -EPERM here, so the permission
    // check has to come before the search for a handler.
    for (u32 cmd = 0; cmd <= 0x60; cmd++) {
        bool open = std::find(std::begin(OPEN_COMMANDS), std::end(OPEN_COMMANDS), cmd) != std::end(OPEN_COMMANDS);
        // A fresh zeroed record for each number keeps one command's reply from becoming the next
        // one's input, and 1024 bytes leave room for the replies.
        std::vector<u8> buf = record(cmd, 1024);
        int err = ethtool(dev, buf.data());
        // An open command may still fail, since this device's operations are all empty; the one
        // result ruled out is -EPERM.
        if (open)
            EXPECT_NE(err, -EPERM) << std::hex << cmd;
        else
            EXPECT_EQ(err, -EPERM) << std::hex << cmd;
    }
    // Per-queue commands are judged by their sub-command.
    std::vector<u8> pq = record(ETHTOOL_QUEUE_COALESCING, sizeof(ethtool_per_queue_rec));
    // The sub-command sits at offset 4, right after the command word. Reading gets past the
    // permission check and fails because the device has no per-queue operation; setting stops at
    // the check itself.
    put_at<u32>(pq, 4, ETHTOOL_GET_COALESCING);
    EXPECT_EQ(ethtool(dev, pq.data()), -EOPNOTSUPP);
    put_at<u32>(pq, 4, ETHTOOL_SET_COALESCING);
    EXPECT_EQ(ethtool(dev, pq.data()), -EPERM);
    drop(dev);
}

TEST_F(EthtoolTest, RequestsReachOnlyPresentDevicesThroughReadableCommands)
{
    u32 cmd = ETHTOOL_DRIVER_INFO;
    EXPECT_EQ(ethtool("nosuch0", &cmd), -ENODEV);
    {
        // The window covers the command word itself, so the request fails while the dispatcher is
        // still fetching the number. The inner scope ends the window before `cmd` is used again.
        host::fault_window f(&cmd, sizeof(cmd));
        EXPECT_EQ(ethtool(sim_a, &cmd), -EFAULT);
    }
    // The device stays registered and can be found by name, yet without the present bit it answers
    // like a missing one. The bit is set again so that the loop below tests the command numbers
    // and not the device's absence.
    clear_bit(DEV_STATE_PRESENT, &sim_a->state);
    EXPECT_EQ(ethtool(sim_a, &cmd), -ENODEV);
    set_bit(DEV_STATE_PRESENT, &sim_a->state);
    // 0x21 is on the open list and still has no handler, which shows that the two tables are
    // separate. 0xffffffff checks that a number far outside the table is refused and not used as
    // an index.
    for (u32 none : {0x00u, 0x0du, 0x21u, 0x35u, 0x52u, 0xffffffffu}) {
        cmd = none;
        EXPECT_EQ(ethtool(sim_a, &cmd), -EOPNOTSUPP) << std::hex << none;
    }
}

// The counters are static because the callbacks receive nothing but the device. They outlive a
// test, so a test that uses them must reset them first.
struct bracket_driver {
    static inline int begins, completes, begin_result;
    static int begin(net_device*)
    {
        begins++;
        return begin_result;
    }
    static void complete(net_device*) { completes++; }
};

TEST_F(EthtoolTest, TheDriverBracketsEveryRequestThatItsBeginAccepts)
{
    bracket_driver::begins = bracket_driver::completes = 0;
    bracket_driver::begin_result = -EBUSY;
    eops.request_begin = bracket_driver::begin;
    eops.request_complete = bracket_driver::complete;
    net_device* dev = tdev();
    // The message level is chosen because `eops` has no operation for it. The handler is therefore
    // sure to fail once begin lets the request in, which gives the second call below its
    // -EOPNOTSUPP.
    std::vector<u8> v = record(ETHTOOL_GET_MSG_LEVEL, 8);
    EXPECT_EQ(ethtool(dev, v.data()), -EBUSY);
    EXPECT_EQ(bracket_driver::completes, 0) << "no complete after a failed begin";
    bracket_driver::begin_result = 0;
    EXPECT_EQ(ethtool(dev, v.data()), -EOPNOTSUPP);
    // Both requests reached begin, but only the second was accepted, hence two begins against one
    // complete.
    EXPECT_EQ(bracket_driver::begins, 2);
    EXPECT_EQ(bracket_driver::completes, 1) << "complete follows whatever the handler returned";
    drop(dev);
}

// Compares the simulated driver's own answer with what the dispatcher puts together for a device
// that offers no driver information, first without a parent and then with one.
TEST_F(EthtoolTest, DriverInformationCarriesTheCountsOfTheDriversSets)
{
    ethtool_driver_info_rec info{};
    info.cmd = ETHTOOL_DRIVER_INFO;
    ASSERT_EQ(ethtool(sim_a, &info), 0);
    EXPECT_STREQ(info.driver, "simeth");
    EXPECT_STREQ(info.version, "1.0");
    EXPECT_EQ(info.value_count, 4u);
    EXPECT_EQ(info.private_flag_count, 1u);
    EXPECT_EQ(info.test_result_count, 0u) << "no self-test set";
    EXPECT_EQ(info.eeprom_bytes, 0u);

    net_device* dev = tdev();
    EXPECT_EQ(ethtool(dev, &info), -EOPNOTSUPP) << "no driver information and no parent";
    // Without the operation, a parent bound to a driver names both (each cut to 31 bytes).
    varnu::driver bound{};
    // The name has 44 characters. The field keeps the first 31, "a-driver-whose-name-is-longer-t",
    // and a terminating zero.
    bound.name = "a-driver-whose-name-is-longer-than-the-field";
    device parent{};
    parent.init_name = "bus-0";
    parent.driver = &bound;
    dev->device.parent = &parent;
    info = {};
    info.cmd = ETHTOOL_DRIVER_INFO;
    EXPECT_EQ(ethtool(dev, &info), 0);
    EXPECT_STREQ(info.bus_name, "bus-0");
    EXPECT_EQ(std::string(info.driver), std::string(bound.name).substr(0, 31));
    // `parent` and `bound` live on this test's stack, so the device lets go of them before it is
    // dropped.
    dev->device.parent = nullptr;
    drop(dev);
}

// Reads one value command.
u32 value_of(net_device* dev, u32 cmd, int* err = nullptr)
{
    // The preset 0xdead tells a handler that stored 0 from one that stored nothing. Callers that
    // pass no `err` rely on this, as they see the value alone.
    ethtool_value_rec v{cmd, 0xdead};
    netif_request r{};
    strncpy(r.name, dev->name, sizeof(r.name));
    r.u.data = &v;
    bool need;
    int e = dev_ioctl(&init_net, NETIOC_ETHTOOL, &r, &need);
    if (err)
        *err = e;
    return v.value;
}

// Stands in for a driver that vetoes features: `fix` strips the bits in `refuse` from the set it
// is offered, so a user can ask for such a feature without its becoming active.
struct feature_driver {
    static inline u64 refuse = 0;  // features fix_features never grants
    static u64 fix(net_device*, u64 f) { return f & ~refuse; }
};

TEST_F(EthtoolTest, SetFeaturesReportsBitsItCouldNotChangeAndWishesNotGranted)
{
    drv.ops.fix_features = feature_driver::fix;
    feature_driver::refuse = DEV_FEAT_TSO;
    net_device* dev = tdev();
    recorder rec;
    ASSERT_EQ(register_netdevice_notifier(&rec.nb), 0);
    // LRO is left out on purpose: it is a feature a user may name but cannot change on this
    // device, which is what the "not changeable" cases need.
    dev->changeable_features = DEV_FEAT_SG | DEV_FEAT_TSO | DEV_FEAT_GRO | DEV_FEAT_RXHASH;
    dev->features = dev->requested_features = DEV_FEAT_SG;

    // The header and its two blocks must lie back to back, as the command reads them as one
    // record. Each block carries 32 of the 64 feature bits, the low half first.
    struct set_rec {
        ethtool_set_features_rec head;
        ethtool_set_feature_block b[2];
    };
    // The cases share one device and run in order, each starting from the features the last one
    // left. The first adds GRO and RXHASH to SG; the second turns GRO off and reports LRO as not
    // changeable; the next two ask for TSO, which `fix` refuses. The last two are rejected
    // outright: LLTX can never be changed, and bit 56 lies just past the 56 named features.
    struct {
        u64 valid, want;
        int result;
        u64 active_after;
    } cases[] = {
        {DEV_FEAT_GRO | DEV_FEAT_RXHASH, DEV_FEAT_GRO | DEV_FEAT_RXHASH, 0,
         DEV_FEAT_SG | DEV_FEAT_GRO | DEV_FEAT_RXHASH},
        {DEV_FEAT_GRO | DEV_FEAT_LRO, 0, ETHTOOL_FEATURES_NOT_CHANGEABLE, DEV_FEAT_SG | DEV_FEAT_RXHASH},
        {DEV_FEAT_TSO, DEV_FEAT_TSO, ETHTOOL_FEATURES_NOT_GRANTED, DEV_FEAT_SG | DEV_FEAT_RXHASH},
        {DEV_FEAT_TSO | DEV_FEAT_LRO, DEV_FEAT_TSO, ETHTOOL_FEATURES_NOT_CHANGEABLE | ETHTOOL_FEATURES_NOT_GRANTED,
         DEV_FEAT_SG | DEV_FEAT_RXHASH},
        {DEV_FEAT_LLTX, 0, -EINVAL, DEV_FEAT_SG | DEV_FEAT_RXHASH},
        {1ull << 56, 0, -EINVAL, DEV_FEAT_SG | DEV_FEAT_RXHASH},
    };
    for (auto& c : cases) {
        // The 64-bit masks are split by shifting: bit 56, for example, travels as bit 24 of the
        // second block.
        set_rec s{{ETHTOOL_SET_FEATURES, 2},
                  {{u32(c.valid), u32(c.want)}, {u32(c.valid >> 32), u32(c.want >> 32)}}};
        EXPECT_EQ(ethtool(dev, &s), c.result) << std::hex << c.valid;
        EXPECT_EQ(dev->features, c.active_after) << std::hex << c.valid;
    }
    // Only the first two cases altered the active set. A refused wish or a rejected request must
    // not send an event.
    EXPECT_EQ(rec.count(NETDEV_FEAT_CHANGE), 2) << "announced when the active set changed";
    // Two blocks are needed to cover 64 bits, so a count of 1 is refused.
    set_rec bad{{ETHTOOL_SET_FEATURES, 1}, {}};
    EXPECT_EQ(ethtool(dev, &bad), -EINVAL);

    // Get: a block count of 0 takes the header alone; 2 takes both blocks.
    std::vector<u8> g = record(ETHTOOL_GET_FEATURES, 8 + 2 * 16 + 4);
    put_at<u32>(g, 4, 0);
    // The marker fills everything behind the 8-byte header, including 4 spare bytes after the
    // second block, so a write beyond what was asked for shows up.
    memset(g.data() + 8, 0x77, g.size() - 8);
    ASSERT_EQ(ethtool(dev, g.data()), 0);
    // The header reports how many blocks exist even though none was requested, which lets a caller
    // ask with 0 first and then size its buffer.
    EXPECT_EQ(word_at<u32>(g, 4), 2u);
    EXPECT_EQ(g[8], 0x77) << "no block copied";
    // Asking for 7 blocks is cut to the 2 that exist. They fill bytes 8 to 39, and the marker at
    // byte 40 must survive.
    put_at<u32>(g, 4, 7);
    ASSERT_EQ(ethtool(dev, g.data()), 0);
    // A block holds four words in this order: changeable, requested, active and never changeable.
    // The second block starts at 24, which puts its active word at 32.
    EXPECT_EQ(word_at<u32>(g, 8), u32(dev->changeable_features));
    EXPECT_EQ(word_at<u32>(g, 12), u32(dev->requested_features));
    EXPECT_EQ(word_at<u32>(g, 16), u32(dev->features));
    EXPECT_EQ(word_at<u32>(g, 20), u32(DEV_FEAT_VLAN_CHALLENGED | DEV_FEAT_LLTX | DEV_FEAT_NETNS_LOCAL));
    EXPECT_EQ(word_at<u32>(g, 8 + 16 + 8), u32(dev->features >> 32));
    EXPECT_EQ(g[8 + 32], 0x77) << "two blocks at most";
    unregister_netdevice_notifier(&rec.nb);
    drop(dev);
}

TEST_F(EthtoolTest, LegacyFeatureAndFlagCommandsMapOntoTheFeatureBits)
{
    net_device* dev = tdev();
    // SG is missing here although it is switched on below. That makes the later request to set it
    // fail for want of a changeable bit, even though it asks for the state the device already has.
    dev->changeable_features = DEV_FEAT_TSO | DEV_FEAT_TSO6 | DEV_FEAT_RXHASH | DEV_FEAT_LRO;
    // Segmentation needs scatter-gather and checksums, which stay on.
    constexpr u64 BASE = DEV_FEAT_SG | DEV_FEAT_HW_CSUM;
    dev->features = dev->requested_features = BASE;
    EXPECT_EQ(value_of(dev, ETHTOOL_GET_TSO), 0u);
    ethtool_value_rec on{ETHTOOL_SET_TSO, 1};
    ASSERT_EQ(ethtool(dev, &on), 0);
    EXPECT_EQ(dev->features, BASE | DEV_FEAT_TSO | DEV_FEAT_TSO6) << "only the changeable bits of the mask";
    EXPECT_EQ(value_of(dev, ETHTOOL_GET_TSO), 1u);
    ethtool_value_rec sg{ETHTOOL_SET_SG, 1};
    EXPECT_EQ(ethtool(dev, &sg), -EOPNOTSUPP) << "nothing of the mask is changeable";

    // A flag word states the whole wanted set, so a flag left out means "off", and the verdict
    // depends on which bits differ from the current state. After the first case hashing and LRO
    // are on. The third word differs in 0x100 alone, so nothing can change: -EOPNOTSUPP. The
    // fourth differs in all three, a mix of changeable and fixed bits: -EINVAL.
    struct {
        u32 flags;
        int result;
    } cases[] = {
        {0x10000000 | 0x8000, 0},  // hashing and LRO
        {0x1, -EINVAL},            // not a flag
        {0x10000000 | 0x8000 | 0x100, -EOPNOTSUPP},  // only VLAN parsing changes: not changeable
        {0x100, -EINVAL},  // and hashing and LRO off, which are changeable
    };
    for (auto& c : cases) {
        ethtool_value_rec f{ETHTOOL_SET_FLAGS, c.flags};
        EXPECT_EQ(ethtool(dev, &f), c.result) << std::hex << c.flags;
    }
    // The refused words left the state of the first case untouched, including the last one, which
    // would have turned two changeable flags off.
    EXPECT_EQ(value_of(dev, ETHTOOL_GET_FLAGS), 0x10000000u | 0x8000u);
    drop(dev);
}

TEST_F(EthtoolTest, StringSetsCountTheBuiltInTablesAndTheDriversOwn)
{
    std::vector<u8> info = record(ETHTOOL_STRING_SET_INFO, 16 + 64 * 4);
    // Bit 3 names a set this device lacks and bit 63 one that does not exist; both must come back
    // cleared without failing the request.
    u64 mask = (1ull << 1) | (1ull << 2) | (1ull << 3) | (1ull << 4) | (1ull << 5) | (1ull << 63);
    put_at<u64>(info, 8, mask);
    ASSERT_EQ(ethtool(sim_a, info.data()), 0);
    EXPECT_EQ(word_at<u64>(info, 8), (1ull << 1) | (1ull << 2) | (1ull << 4) | (1ull << 5));
    // Counts are packed in the order of the bits that remain, with no gap for a cleared one. With
    // bit 3 gone, the count for bit 4 is third, at offset 24.
    EXPECT_EQ(word_at<u32>(info, 16), 4u);
    EXPECT_EQ(word_at<u32>(info, 20), 1u);
    EXPECT_EQ(word_at<u32>(info, 24), 56u);
    EXPECT_EQ(word_at<u32>(info, 28), 3u);
    // An empty mask needs no room for counts, so the 16-byte header is a complete record.
    std::vector<u8> empty = record(ETHTOOL_STRING_SET_INFO, 16);
    EXPECT_EQ(ethtool(sim_a, empty.data()), 0);

    // Sized for the largest set read here, 56 strings in 32-byte slots, and then reused for the
    // smaller ones.
    std::vector<u8> gs = record(ETHTOOL_GET_STRINGS, 12 + 56 * 32);
    put_at<u32>(gs, 4, ETHTOOL_SS_FEATURES);
    ASSERT_EQ(ethtool(sim_a, gs.data()), 0);
    EXPECT_EQ(word_at<u32>(gs, 8), 56u);
    // Captures the buffer by reference, so it reads whichever set was fetched last.
    auto str = [&](unsigned i) { return std::string(reinterpret_cast<char*>(gs.data() + 12 + 32 * i)); };
    EXPECT_EQ(str(0), "tx-scatter-gather");
    // An unnamed entry keeps its slot as an empty string, so that the strings after it stay at
    // their own index.
    EXPECT_EQ(str(2), "");
    EXPECT_EQ(str(39), "rx-checksum");
    EXPECT_EQ(str(55), "tls-hw-record");
    put_at<u32>(gs, 4, ETHTOOL_SS_STATS);
    ASSERT_EQ(ethtool(sim_a, gs.data()), 0);
    EXPECT_EQ(word_at<u32>(gs, 8), 4u);
    EXPECT_EQ(str(3), "polls");
    put_at<u32>(gs, 4, ETHTOOL_SS_PHY_TUNABLES);
    ASSERT_EQ(ethtool(sim_a, gs.data()), 0);
    EXPECT_EQ(str(3), "phy-energy-detect-power-down");
    put_at<u32>(gs, 4, ETHTOOL_SS_SELF_TEST);
    EXPECT_EQ(ethtool(sim_a, gs.data()), -EOPNOTSUPP);
}

// A driver whose statistics count the test sets at will. `fills` shows whether the dispatcher
// asked for values at all, and value i is 100 + i so that each position can be recognised.
struct count_driver {
    static inline int count = 0;
    static inline int fills = 0;
    static int sset(net_device*, int set) { return set == ETHTOOL_SS_STATS ? count : -EOPNOTSUPP; }
    static void strings(net_device*, u32, u8*) {}
    static void stats(net_device*, ethtool_stats_rec*, u64* v)
    {
        fills++;
        for (int i = 0; i < count; i++)
            v[i] = 100 + u64(i);
    }
};

TEST_F(EthtoolTest, StatisticsFollowTheCountOfTheirSetWithinItsBound)
{
    // The two counters set here are the first and the last of the four, so both ends of the reply
    // are checked. "polls" is also string 3 of the same set, and values and strings have to agree
    // in order.
    simeth_of(sim_a)->stats.tx_frames = 7;
    simeth_of(sim_a)->stats.polls = 3;
    std::vector<u8> st = record(ETHTOOL_GET_STATS, 8 + 4 * 8);
    ASSERT_EQ(ethtool(sim_a, st.data()), 0);
    EXPECT_EQ(word_at<u32>(st, 4), 4u);
    EXPECT_EQ(word_at<u64>(st, 8), 7u);
    EXPECT_EQ(word_at<u64>(st, 8 + 3 * 8), 3u);

    eops.count_string_set = count_driver::sset;
    eops.fill_string_set = count_driver::strings;
    eops.fill_statistics = count_driver::stats;
    net_device* dev = tdev();
    count_driver::fills = 0;
    // At 8 bytes a value this would be 0x80000000 bytes, one more than a signed 32-bit size can
    // hold.
    count_driver::count = 0x10000000;
    EXPECT_EQ(ethtool(dev, st.data()), -ENOMEM) << "a count past the bound is refused before allocation";
    count_driver::count = 0;
    // The 99 is the user's own count. The reply replaces it with the driver's, which shows that
    // the user's figure does not decide how much is written.
    put_at<u32>(st, 4, 99);
    memset(st.data() + 8, 0x66, 8);
    EXPECT_EQ(ethtool(dev, st.data()), 0);
    EXPECT_EQ(word_at<u32>(st, 4), 0u);
    EXPECT_EQ(st[8], 0x66) << "a count of 0 writes the header alone";
    EXPECT_EQ(count_driver::fills, 0);
    count_driver::count = 2;
    // Two values fill bytes 8 to 23, so the marker must still be intact from byte 24 on.
    memset(st.data() + 8, 0x66, st.size() - 8);
    ASSERT_EQ(ethtool(dev, st.data()), 0);
    EXPECT_EQ(word_at<u64>(st, 16), 101u);
    EXPECT_EQ(word_at<u64>(st, 24), 0x6666666666666666ull) << "two values only";

    std::vector<u8> gs = record(ETHTOOL_GET_STRINGS, 12);
    put_at<u32>(gs, 4, ETHTOOL_SS_STATS);
    // Strings take 32 bytes each, so this smaller count also comes to 0x80000000 bytes. The record
    // can be a bare header because the request must be refused before any string is written.
    count_driver::count = 0x4000000;
    EXPECT_EQ(ethtool(dev, gs.data()), -ENOMEM);
    drop(dev);
}

// An EEPROM of 10000 bytes whose byte n holds n mod 251; each call is recorded.
struct eeprom_driver {
    static inline std::vector<std::pair<u32, u32>> calls;
    static inline int fail_at_call = -1;
    static inline u8 written[10000];
    static int size(net_device*) { return 10000; }
    static int read(net_device*, ethtool_eeprom_rec* ee, u8* buf)
    {
        // The index is compared with the number of calls logged so far, and the failing call is
        // not logged. With 1, the first read succeeds and the second fails; -1 never matches.
        if (int(calls.size()) == fail_at_call)
            return -EIO;
        calls.emplace_back(ee->offset, ee->len);
        for (u32 i = 0; i < ee->len; i++)
            buf[i] = u8((ee->offset + i) % 251);
        return 0;
    }
    static int write(net_device*, ethtool_eeprom_rec* ee, u8* buf)
    {
        calls.emplace_back(ee->offset, ee->len);
        memcpy(written + ee->offset, buf, ee->len);
        return 0;
    }
};

TEST_F(EthtoolTest, EepromTransfersRunInPiecesOfAtMost4096Bytes)
{
    eops.query_eeprom_size = eeprom_driver::size;
    eops.read_eeprom = eeprom_driver::read;
    eops.write_eeprom = eeprom_driver::write;
    net_device* dev = tdev();
    eeprom_driver::calls.clear();
    eeprom_driver::fail_at_call = -1;
    std::vector<u8> ee = record(ETHTOOL_READ_EEPROM, 16 + 10000 + 4);
    put_at<u32>(ee, 12, 10000);
    ASSERT_EQ(ethtool(dev, ee.data()), 0);
    // 4096 + 4096 + 1808 makes 10000. The content repeats every 251 bytes, which does not divide
    // 4096, so a piece read from the wrong offset would not match.
    std::vector<std::pair<u32, u32>> want = {{0, 4096}, {4096, 4096}, {8192, 1808}};
    EXPECT_EQ(eeprom_driver::calls, want);
    EXPECT_EQ(ee[16 + 9999], 9999 % 251);
    EXPECT_EQ(word_at<u32>(ee, 12), 10000u);
    // The offset in the reply is the one the user gave, not the 8192 of the last piece.
    EXPECT_EQ(word_at<u32>(ee, 8), 0u);

    // In order: an empty range, a range ending one byte past the 10000, and two whose 32-bit sum
    // wraps to a small number (0x10 and 0). The last two would pass a check that only compared
    // offset plus length with the size.
    struct {
        u32 offset, len;
    } bad[] = {{0, 0}, {9000, 1001}, {0xfffffff0, 0x20}, {1, 0xffffffff}};
    for (auto& b : bad) {
        put_at<u32>(ee, 8, b.offset);
        put_at<u32>(ee, 12, b.len);
        EXPECT_EQ(ethtool(dev, ee.data()), -EINVAL) << b.offset << "+" << b.len;
    }

    // A failure in the second piece: the header tells what was read, from the start offset.
    eeprom_driver::calls.clear();
    eeprom_driver::fail_at_call = 1;
    // 5000 bytes split into 4096 and 904. The second piece fails, so the length comes back as 4096
    // while the error is still returned.
    put_at<u32>(ee, 8, 100);
    put_at<u32>(ee, 12, 5000);
    EXPECT_EQ(ethtool(dev, ee.data()), -EIO);
    EXPECT_EQ(word_at<u32>(ee, 8), 100u);
    EXPECT_EQ(word_at<u32>(ee, 12), 4096u);

    std::vector<u8> wr = record(ETHTOOL_WRITE_EEPROM, 16 + 5000);
    put_at<u32>(wr, 8, 10);
    put_at<u32>(wr, 12, 5000);
    for (size_t i = 0; i < 5000; i++)
        wr[16 + i] = u8(i * 7);
    // `fail_at_call` is still 1 at this point, but `write` does not look at it, so both pieces go
    // through.
    eeprom_driver::calls.clear();
    ASSERT_EQ(ethtool(dev, wr.data()), 0);
    EXPECT_EQ(eeprom_driver::written[10 + 4999], u8(4999 * 7));
    EXPECT_EQ(word_at<u32>(wr, 12), 5000u);
    drop(dev);
}

TEST_F(EthtoolTest, PermanentAddressNeedsRoomForTheWholeAddress)
{
    std::vector<u8> pa = record(ETHTOOL_PERM_ADDR, 8 + 6);
    EXPECT_EQ(ethtool(sim_a, pa.data()), -ETOOSMALL);
    // The field states how much room the user claims, and the reply turns it into the address's
    // real length. Only those 6 bytes are copied, so the 14-byte record is enough despite the
    // claim of 32.
    put_at<u32>(pa, 4, 32);
    ASSERT_EQ(ethtool(sim_a, pa.data()), 0);
    EXPECT_EQ(word_at<u32>(pa, 4), 6u);
    EXPECT_EQ(memcmp(pa.data() + 8, sim_a->permanent_addr, 6), 0);
}

// A dump of 64 bytes whose driver reports its full length whatever it was asked for.
struct dump_driver {
    static int settings(net_device*, ethtool_dump_rec* d)
    {
        d->len = 64;
        d->flag = 1;
        return 0;
    }
    // Fills 64 bytes without regard to the requested length, so the buffer it is given must be
    // sized from what `settings` reports and not from the user's figure.
    static int data(net_device*, ethtool_dump_rec* d, void* buf)
    {
        memset(buf, 0xd0, 64);
        d->len = 64;
        return 0;
    }
};

TEST_F(EthtoolTest, DumpDataNeverWritesPastTheLengthTheUserGave)
{
    eops.query_dump_settings = dump_driver::settings;
    eops.read_dump_data = dump_driver::data;
    net_device* dev = tdev();
    std::vector<u8> d = record(ETHTOOL_GET_DUMP_DATA, 16 + 64);
    memset(d.data() + 16, 0x11, 64);
    // The user has room for 10 bytes. The driver sets the length back to 64, so the dispatcher
    // must keep the smaller figure both for the copy and in the header it returns.
    put_at<u32>(d, 12, 10);
    ASSERT_EQ(ethtool(dev, d.data()), 0);
    EXPECT_EQ(word_at<u32>(d, 12), 10u);
    EXPECT_EQ(d[16 + 9], 0xd0);
    EXPECT_EQ(d[16 + 10], 0x11) << "the user's area ends at 10 bytes";
    put_at<u32>(d, 12, 0);
    EXPECT_EQ(ethtool(dev, d.data()), -EFAULT);
    drop(dev);
}

// Four queues whose coalescing is the first parameter; queue 2 refuses a change.
struct queue_driver {
    static inline u32 value[4];
    static int query(net_device*, u32 q, ethtool_coalesce_rec* c)
    {
        if (q >= 4)
            return -EINVAL;
        c->params[0] = value[q];
        return 0;
    }
    static int apply(net_device*, u32 q, ethtool_coalesce_rec* c)
    {
        // Queue 2 accepts the value it already has and refuses any other, which makes the third
        // step of a multi-queue change fail after two have succeeded.
        if (q >= 4 || (q == 2 && c->params[0] != value[q]))
            return -EINVAL;
        value[q] = c->params[0];
        return 0;
    }
};

TEST_F(EthtoolTest, PerQueueCoalescingPutsEarlierQueuesBackWhenOneFails)
{
    eops.query_queue_coalescing = queue_driver::query;
    eops.apply_queue_coalescing = queue_driver::apply;
    net_device* dev = tdev();
    for (u32 q = 0; q < 4; q++)
        queue_driver::value[q] = 10 + q;
    // The header is followed by one full coalescing record per selected queue. The value tested is
    // the first parameter, 4 bytes into the slot, behind the record's command word.
    constexpr size_t HEAD = sizeof(ethtool_per_queue_rec), SLOT = sizeof(ethtool_coalesce_rec);
    std::vector<u8> pq = record(ETHTOOL_QUEUE_COALESCING, HEAD + 3 * SLOT);
    put_at<u32>(pq, 4, ETHTOOL_GET_COALESCING);
    // Slots follow the selected queues and not the queue numbers: queue 1 is skipped, so queue 2
    // is in the second slot and queue 3 in the third.
    put_at<u32>(pq, 8, 0b1101);  // queues 0, 2 and 3
    ASSERT_EQ(ethtool(dev, pq.data()), 0);
    EXPECT_EQ(word_at<u32>(pq, HEAD + 4), 10u);
    EXPECT_EQ(word_at<u32>(pq, HEAD + SLOT + 4), 12u);
    EXPECT_EQ(word_at<u32>(pq, HEAD + 2 * SLOT + 4), 13u);

    put_at<u32>(pq, 4, ETHTOOL_SET_COALESCING);
    put_at<u32>(pq, 8, 0b0111);  // queues 0, 1, 2: the third fails
    // Asks for 50, 51 and 52. Queues 0 and 1 take theirs, queue 2 still holds 12 and refuses, and
    // the first two must then return to 10 and 11.
    for (u32 i = 0; i < 3; i++)
        put_at<u32>(pq, HEAD + i * SLOT + 4, 50 + i);
    EXPECT_EQ(ethtool(dev, pq.data()), -EINVAL);
    EXPECT_EQ(queue_driver::value[0], 10u);
    EXPECT_EQ(queue_driver::value[1], 11u);

    // The sub-command in the record must be the one dispatched.
    put_at<u32>(pq, 4, 0x33);
    EXPECT_EQ(ethtool(dev, pq.data()), -EOPNOTSUPP);
    drop(dev);
}

// Blinks once a second; while blinking, a second identification of any device is refused.
struct blink_driver {
    static inline std::vector<int> states;
    static inline int nested = 0;
    static int identify(net_device* dev, int state)
    {
        states.push_back(state);
        if (state == ETHTOOL_IDENTIFY_START)
            return 1;
        // Tries a second identification from inside the first. It has to be refused before
        // reaching this driver; otherwise it would come back here and nest without end.
        if (state == ETHTOOL_IDENTIFY_LIGHT_ON) {
            ethtool_value_rec v{ETHTOOL_IDENTIFY_PORT, 1};
            netif_request r{};
            strncpy(r.name, dev->name, sizeof(r.name));
            r.u.data = &v;
            nested = ethtool_ioctl_dispatch(&init_net, &r);
        }
        return 0;
    }
};

TEST_F(EthtoolTest, PortIdentificationBlinksWithoutRtnlAndAllowsOneAtATime)
{
    eops.identify_port = blink_driver::identify;
    net_device* dev = tdev();
    blink_driver::states.clear();
    // Static because the hook below is a lambda without captures, which can still reach a local of
    // static duration.
    static std::vector<long> sleeps;
    sleeps.clear();
    // Records the wait and returns 0 at once, as if the time had run out, so the test takes no
    // real time.
    host_schedule_timeout = [](long t) {
        EXPECT_FALSE(rtnl_is_locked()) << "the wait runs without RTNL";
        sleeps.push_back(t);
        return 0L;
    };
    ethtool_value_rec v{ETHTOOL_IDENTIFY_PORT, 2};
    EXPECT_EQ(ethtool(dev, &v), 0);
    // Two seconds at one blink a second give two on/off pairs between start and stop. Each half
    // lasts 125 ticks, half of the 250 that make a second here.
    std::vector<int> want = {ETHTOOL_IDENTIFY_START, ETHTOOL_IDENTIFY_LIGHT_ON, ETHTOOL_IDENTIFY_LIGHT_OFF, ETHTOOL_IDENTIFY_LIGHT_ON, ETHTOOL_IDENTIFY_LIGHT_OFF,
                             ETHTOOL_IDENTIFY_STOP};
    EXPECT_EQ(blink_driver::states, want);
    EXPECT_EQ(sleeps, (std::vector<long>{125, 125, 125, 125}));
    EXPECT_EQ(blink_driver::nested, -EBUSY);
    // Free again afterwards.
    eops.identify_port = [](net_device*, int state) { return state == ETHTOOL_IDENTIFY_START ? 0 : 0; };
    // The driver now returns 0 at the start, meaning that it does the blinking itself. The
    // dispatcher then waits once for the whole time, 3 * 250 ticks, instead of switching the
    // light.
    sleeps.clear();
    v.value = 3;
    EXPECT_EQ(ethtool(dev, &v), 0);
    EXPECT_EQ(sleeps, (std::vector<long>{3 * 250}));
    sleeps.clear();
    v.value = 0xffffffff;
    EXPECT_EQ(ethtool(dev, &v), 0);
    EXPECT_EQ(sleeps, (std::vector<long>{MAX_SCHEDULE_TIMEOUT})) << "seconds past a wait's reach: no limit";
    // The hook is global, so it is taken out before later tests can run into it.
    host_schedule_timeout = nullptr;
    drop(dev);
}

}  // namespace

}  // namespace varnu::ethtooltest
