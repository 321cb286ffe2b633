// Receive steering on simeth: classification rules inserted, listed, read and deleted, the
// bound on a rule dump's count, hashing fields, the indirection table (default and the user's,
// with the configured flag), the hash configuration's checks, and a change of channels that
// would strand table entries.
#include "ethtool_fixture.h"

namespace varnu::ethtooltest {

namespace {

class RxTest : public EthtoolTest {
protected:
    // The default cookie 1 names a valid ring, so a rule built without one can be refused just for
    // its type or location. Commands that take no rule pass 0 for the type.
    ethtool_rxnfc_rec rule(u32 cmd, u32 flow_type, u32 loc, u64 cookie = 1)
    {
        ethtool_rxnfc_rec r{};
        r.cmd = cmd;
        r.flow.flow_type = flow_type;
        r.flow.location = loc;
        r.flow.destination = cookie;
        return r;
    }
    // The indirection record with room for the whole table.
    std::vector<u8> indir(u32 cmd, u32 size)
    {
        // The head is 8 bytes with the table size at offset 4, and the u32 entries follow. The
        // buffer has full room whatever `size` claims, so a wrong size can be tried without
        // running past it.
        std::vector<u8> b = record(cmd, 8 + SIMETH_RSS_TABLE * 4);
        put_at<u32>(b, 4, size);
        return b;
    }
};

TEST_F(RxTest, RulesAreInsertedListedReadAndDeleted)
{
    // SIMETH_LOC_ANY leaves the choice of slot to the driver; with the table empty it takes slot 0
    // and writes that back into the record.
    ethtool_rxnfc_rec ins = rule(ETHTOOL_INS_RX_RULE, ETHTOOL_FLOW_TCP_V4, SIMETH_LOC_ANY, 2);
    ins.flow.values[10] = 0x1f;
    ASSERT_EQ(ethtool(sim_a, &ins), 0);
    EXPECT_EQ(ins.flow.location, 0u) << "the chosen location comes back";
    // An explicit location, with the discard cookie in place of a ring number. It leaves a gap
    // between slots 0 and 5 that the listing below has to skip.
    ethtool_rxnfc_rec at5 = rule(ETHTOOL_INS_RX_RULE, ETHTOOL_FLOW_ETHER, 5, ETHTOOL_RING_DISCARD);
    ASSERT_EQ(ethtool(sim_a, &at5), 0);

    // Each row is wrong in one respect. Rings run from 0 to 3, so cookie 4 is the first bad one.
    struct {
        ethtool_rxnfc_rec r;
        int want;
    } refused[] = {
        {rule(ETHTOOL_INS_RX_RULE, 0x7, 1), -EINVAL},                    // unknown flow type
        {rule(ETHTOOL_INS_RX_RULE, ETHTOOL_FLOW_UDP_V4, 1, 4), -EINVAL},  // ring 4 of 4
        {rule(ETHTOOL_INS_RX_RULE, ETHTOOL_FLOW_UDP_V4, 8), -EINVAL},     // past the table
    };
    for (auto& c : refused)
        EXPECT_EQ(ethtool(sim_a, &c.r), c.want);

    // The count must be 2, for slots 0 and 5, which also shows that none of the refused rules was
    // stored. The data field returns the table's capacity.
    ethtool_rxnfc_rec cnt = rule(ETHTOOL_GET_RX_RULE_COUNT, 0, 0);
    ASSERT_EQ(ethtool(sim_a, &cnt), 0);
    EXPECT_EQ(cnt.rule_count, 2u);
    EXPECT_EQ(cnt.data, u64(SIMETH_RULES));

    // In the full record the rule count sits at offset 184 and the list of locations starts at
    // 188; there is room for four here. The count goes in as the room available and comes back as
    // the number of rules found.
    std::vector<u8> all = record(ETHTOOL_GET_RX_RULES, 188 + 4 * 4);
    put_at<u32>(all, 184, 4);
    ASSERT_EQ(ethtool(sim_a, all.data()), 0);
    EXPECT_EQ(word_at<u32>(all, 184), 2u);
    EXPECT_EQ(word_at<u32>(all, 188), 0u);
    EXPECT_EQ(word_at<u32>(all, 192), 5u);
    // Room for one location while two rules exist.
    put_at<u32>(all, 184, 1);
    EXPECT_EQ(ethtool(sim_a, all.data()), -EMSGSIZE) << "the driver's own refusal of too little room";
    put_at<u32>(all, 184, ETHTOOL_MAX_RULE_COUNT + 1);
    EXPECT_EQ(ethtool(sim_a, all.data()), -ENOMEM) << "bounded before any allocation";

    ethtool_rxnfc_rec get = rule(ETHTOOL_GET_RX_RULE, 0, 0);
    ASSERT_EQ(ethtool(sim_a, &get), 0);
    EXPECT_EQ(get.flow.flow_type, u32(ETHTOOL_FLOW_TCP_V4));
    EXPECT_EQ(get.flow.values[10], 0x1f);
    EXPECT_EQ(get.flow.destination, 2u);
    // Calls the handler below the dispatcher, with an argument and a record that name different
    // commands.
    get.cmd = ETHTOOL_GET_RX_RULE_COUNT;
    EXPECT_EQ(ethtool_get_rx_classification(sim_a, ETHTOOL_GET_RX_RULE, &get), -EINVAL)
        << "the record's command must be the one dispatched";

    ethtool_rxnfc_rec del = rule(ETHTOOL_DEL_RX_RULE, 0, 0);
    // The first delete empties slot 0; the second, and the read after it, find no rule there. Slot
    // 5 keeps its rule.
    ASSERT_EQ(ethtool(sim_a, &del), 0);
    EXPECT_EQ(ethtool(sim_a, &del), -ENOENT);
    get = rule(ETHTOOL_GET_RX_RULE, 0, 0);
    EXPECT_EQ(ethtool(sim_a, &get), -ENOENT);
    {
        // The lowered privilege lasts to the end of this block. Inserting is refused, while
        // counting still works and finds the one rule left, in slot 5.
        unprivileged u;
        EXPECT_EQ(ethtool(sim_a, &ins), -EPERM);
        cnt = rule(ETHTOOL_GET_RX_RULE_COUNT, 0, 0);
        EXPECT_EQ(ethtool(sim_a, &cnt), 0);
        EXPECT_EQ(cnt.rule_count, 1u);
    }
}

TEST_F(RxTest, HashingFieldsTakeTheShortRecord)
{
    // Only 16 bytes are read and written for the plain form.
    std::vector<u8> h = record(ETHTOOL_SET_RX_HASH_FIELDS, 16);
    // In the short form the flow type is at offset 4 and the 64-bit field mask at offset 8.
    put_at<u32>(h, 4, ETHTOOL_FLOW_UDP_V4);
    put_at<u64>(h, 8, 0xf0);
    ASSERT_EQ(ethtool(sim_a, h.data()), 0);
    std::vector<u8> g = record(ETHTOOL_GET_RX_HASH_FIELDS, 16);
    put_at<u32>(g, 4, ETHTOOL_FLOW_UDP_V4);
    ASSERT_EQ(ethtool(sim_a, g.data()), 0);
    EXPECT_EQ(word_at<u64>(g, 8), 0xf0u);
    EXPECT_EQ(simeth_ethtool_of(sim_b)->hash_fields[ETHTOOL_FLOW_UDP_V4], 0u) << "per device";
}

TEST_F(RxTest, IndirectionTableDefaultsAndUserTablesSetTheConfiguredFlag)
{
    // Size 0 asks for the table size and no entries. A size that is neither 0 nor the device's,
    // such as 5, is refused.
    std::vector<u8> q = indir(ETHTOOL_GET_RSS_TABLE, 0);
    ASSERT_EQ(ethtool(sim_a, q.data()), 0) << "a size query";
    EXPECT_EQ(word_at<u32>(q, 4), SIMETH_RSS_TABLE);
    q = indir(ETHTOOL_GET_RSS_TABLE, 5);
    EXPECT_EQ(ethtool(sim_a, q.data()), -EINVAL);

    simeth_ethtool_state* s = simeth_ethtool_of(sim_a);
    // The entries run 3, 2, 1, 0, 3, ..., the reverse of the default, so the two tables cannot be
    // confused. Entry 77 gets 3 - 77 % 4 = 2.
    std::vector<u8> set = indir(ETHTOOL_SET_RSS_TABLE, SIMETH_RSS_TABLE);
    for (u32 i = 0; i < SIMETH_RSS_TABLE; i++)
        put_at<u32>(set, 8 + 4 * i, 3 - i % 4);
    ASSERT_EQ(ethtool(sim_a, set.data()), 0);
    EXPECT_NE(sim_a->private_flags & DEV_PRIV_RSS_TABLE_SET, 0u);
    EXPECT_EQ(s->rss_table[0], 3u);

    // One bad entry in the middle must fail the whole request before the stored table is touched,
    // so entry 77 keeps its 2.
    put_at<u32>(set, 8 + 4 * 77, 4);  // ring 4 of 4
    EXPECT_EQ(ethtool(sim_a, set.data()), -EINVAL);
    EXPECT_EQ(s->rss_table[77], 2u) << "nothing written";
    EXPECT_NE(sim_a->private_flags & DEV_PRIV_RSS_TABLE_SET, 0u) << "a failed set leaves the flag";
    put_at<u32>(set, 4, 64);
    EXPECT_EQ(ethtool(sim_a, set.data()), -EINVAL) << "neither 0 nor the device size";

    // Reducing channels below the table's largest ring fails while the user's table stands.
    ethtool_channels_rec ch{};
    ch.cmd = ETHTOOL_SET_CHANNELS;
    // The user's table still names ring 3, which would not exist with two channels.
    ch.combined_used = 2;
    EXPECT_EQ(ethtool(sim_a, &ch), -EINVAL);
    ch.combined_used = 5;
    EXPECT_EQ(ethtool(sim_a, &ch), -EINVAL) << "above the maximum";

    // The default over 4 rings: 0, 1, 2, 3, 0, ...; then the same channel change succeeds.
    set = indir(ETHTOOL_SET_RSS_TABLE, 0);
    // On a set, size 0 means a return to the default table, and it clears the configured flag.
    ASSERT_EQ(ethtool(sim_a, set.data()), 0);
    EXPECT_EQ(sim_a->private_flags & DEV_PRIV_RSS_TABLE_SET, 0u);
    q = indir(ETHTOOL_GET_RSS_TABLE, SIMETH_RSS_TABLE);
    ASSERT_EQ(ethtool(sim_a, q.data()), 0);
    for (u32 i : {0u, 1u, 2u, 3u, 4u, 127u})
        EXPECT_EQ(word_at<u32>(q, 8 + 4 * i), i % 4) << i;
    // The same request as the refused one: without the flag the table no longer holds the channel
    // count up.
    ch.combined_used = 2;
    ASSERT_EQ(ethtool(sim_a, &ch), 0);
    EXPECT_EQ(s->combined, 2u);
}

TEST_F(RxTest, HashConfigurationChecksSizesReservedBytesAndNoOpRequests)
{
    constexpr size_t HEAD = sizeof(ethtool_rss_config_rec);
    // The table follows the head and the key follows the table. In the head the context is at
    // offset 4, the table size at 8, the key size at 12, the hash function at 16 and reserved
    // bytes from 17 or later, here 18.
    std::vector<u8> g = record(ETHTOOL_GET_RSS_CONFIG, HEAD + SIMETH_RSS_TABLE * 4 + SIMETH_RSS_KEY);
    ASSERT_EQ(ethtool(sim_a, g.data()), 0) << "sizes only";
    EXPECT_EQ(word_at<u32>(g, 8), SIMETH_RSS_TABLE);
    EXPECT_EQ(word_at<u32>(g, 12), SIMETH_RSS_KEY);
    EXPECT_EQ(g[16], ETHTOOL_RSS_HASH_TOEPLITZ);
    // The key size is still the one the previous reply wrote. With a table size of 0 the key comes
    // directly after the head.
    put_at<u32>(g, 8, 0);  // the key alone
    ASSERT_EQ(ethtool(sim_a, g.data()), 0);
    EXPECT_EQ(memcmp(g.data() + HEAD, simeth_ethtool_of(sim_a)->rss_key, SIMETH_RSS_KEY), 0);
    // Two requests of different lengths must agree on their common first 20 bytes, also after the
    // pending work has run in between.
    u8 sys_key[RSS_SYSTEM_KEY_LEN], again[RSS_SYSTEM_KEY_LEN];
    netdev_rss_key_fill(sys_key, sizeof(sys_key));
    workqueue_host_run_pending();
    netdev_rss_key_fill(again, 20);
    EXPECT_EQ(memcmp(sys_key, again, 20), 0) << "one system key, made once";
    put_at<u32>(g, 12, 7);
    EXPECT_EQ(ethtool(sim_a, g.data()), -EINVAL) << "a key size other than the device's";

    // ETHTOOL_RSS_NO_CHANGE as the table size, key size 0 and hash function 0 each leave their
    // part alone, so the first row asks for nothing. The sizes 64 and 8 match neither "no change"
    // nor the device. The one accepted row comes last, and its XOR is what the check after the
    // loop finds.
    struct {
        u32 context, indir, key;
        u8 hash_func, reserved;
        int want;
    } cases[] = {
        {0, ETHTOOL_RSS_NO_CHANGE, 0, 0, 0, -EINVAL},  // nothing to change
        {0, ETHTOOL_RSS_NO_CHANGE, 0, ETHTOOL_RSS_HASH_XOR, 1, -EINVAL},  // reserved byte
        {0, 64, 0, 0, 0, -EINVAL},
        {0, ETHTOOL_RSS_NO_CHANGE, 8, 0, 0, -EINVAL},
        {5, ETHTOOL_RSS_NO_CHANGE, 0, ETHTOOL_RSS_HASH_XOR, 0, -EOPNOTSUPP},  // no contexts
        {0, ETHTOOL_RSS_NO_CHANGE, 0, ETHTOOL_RSS_HASH_CRC32, 0, -EOPNOTSUPP},  // the driver's
        {0, ETHTOOL_RSS_NO_CHANGE, 0, ETHTOOL_RSS_HASH_XOR, 0, 0},
    };
    for (auto& c : cases) {
        std::vector<u8> s = record(ETHTOOL_SET_RSS_CONFIG, HEAD + SIMETH_RSS_TABLE * 4 + SIMETH_RSS_KEY);
        put_at<u32>(s, 4, c.context);
        put_at<u32>(s, 8, c.indir);
        put_at<u32>(s, 12, c.key);
        s[16] = c.hash_func;
        s[18] = c.reserved;
        EXPECT_EQ(ethtool(sim_a, s.data()), c.want) << c.indir << " " << c.key << " " << int(c.hash_func);
    }
    EXPECT_EQ(simeth_ethtool_of(sim_a)->hash_func, ETHTOOL_RSS_HASH_XOR);

    // A new key and the user's table in one request.
    std::vector<u8> s = record(ETHTOOL_SET_RSS_CONFIG, HEAD + SIMETH_RSS_TABLE * 4 + SIMETH_RSS_KEY);
    put_at<u32>(s, 8, SIMETH_RSS_TABLE);
    put_at<u32>(s, 12, SIMETH_RSS_KEY);
    for (u32 i = 0; i < SIMETH_RSS_TABLE; i++)
        put_at<u32>(s, HEAD + 4 * i, 1);
    // The key's place depends on the table size sent: with a full table it starts after the last
    // entry.
    memset(s.data() + HEAD + SIMETH_RSS_TABLE * 4, 0xab, SIMETH_RSS_KEY);
    ASSERT_EQ(ethtool(sim_a, s.data()), 0);
    EXPECT_EQ(simeth_ethtool_of(sim_a)->rss_key[39], 0xab);
    EXPECT_EQ(simeth_ethtool_of(sim_a)->rss_table[100], 1u);
    EXPECT_NE(sim_a->private_flags & DEV_PRIV_RSS_TABLE_SET, 0u);
    put_at<u32>(s, HEAD + 4 * 9, 9);
    EXPECT_EQ(ethtool(sim_a, s.data()), -EINVAL) << "ring 9 of 4";
}

// A driver that claims more rules than it was given room for.
struct boastful_driver {
    // Stays within the room it is given when writing, but returns a count 100 higher. For a count
    // of 2 it writes 40 and 41 and reports 102.
    static int get(net_device*, ethtool_rxnfc_rec* rec, u32* locs)
    {
        for (u32 i = 0; i < rec->rule_count; i++)
            locs[i] = 40 + i;
        rec->rule_count += 100;
        return 0;
    }
};

TEST_F(RxTest, ARuleDumpWritesNoMoreLocationsThanTheUserMadeRoomFor)
{
    eops.query_rx_classification = boastful_driver::get;
    net_device* dev = tdev();
    // The buffer holds three locations while the count admits two. The third word is a marker: a
    // copy-out that trusted the driver's count of 102 would overwrite it.
    std::vector<u8> all = record(ETHTOOL_GET_RX_RULES, 188 + 3 * 4);
    put_at<u32>(all, 184, 2);
    put_at<u32>(all, 188 + 8, 0x12345678);
    ASSERT_EQ(ethtool(dev, all.data()), 0);
    EXPECT_EQ(word_at<u32>(all, 188 + 4), 41u);
    EXPECT_EQ(word_at<u32>(all, 188 + 8), 0x12345678u) << "past the room given";
    drop(dev);
}

}  // namespace

}  // namespace varnu::ethtooltest
