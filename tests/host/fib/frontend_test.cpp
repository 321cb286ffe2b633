// The tables of a namespace: ids, the local table sharing the main trie until the split,
// address classification, the kernel routes of an interface address, flushing, and the
// text of /proc/net/route, /proc/net/fib_trie and /proc/net/fib_triestat.
#include "fib_fixture.h"

#include <algorithm>

#include <net/inetdevice.h>
#include <uapi/varnu/if_addr.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>

namespace varnu::fibtest {
namespace {

// Drives routing tables through their public entry points and checks what lookups, address
// classification, source checks and the proc readers then report. SetUp gives the shared namespace
// an empty table hash, zeroed settings and a "lo" that is up; add() creates tables on demand and
// inserts one route at a time, and the cases read the result back from the trie, from lookups or
// from seq_file text. The namespace outlives each case, so TearDown has to empty the tables first,
// then close "lo", then unhook the fixture's own objects. Configuration changes and flushes run
// under the rtnl lock.
class FibNetTest : public netdevtest::NetdevTest {
protected:
    net_namespace* net = &init_net;
    // "lo" up with an IPv4 record: routes through it need both.
    in_device lo_idev{};
    // Stays zero in all cases, so the values a case sets on its own device are the only nonzero
    // settings in play.
    ipv4_conf_values all{};

    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        fib_caches_once();
    }

    void SetUp() override
    {
        NetdevTest::SetUp();
        // Has to come before the table hash is allocated. On its first call it resets live_before
        // to the current allocation count; a hash allocated earlier would be inside that count,
        // and freeing it in TearDown would leave the first case below its starting point.
        fib_run_state_once(&live_before);
        // Zeroed heads are empty buckets, so a case starts without even a main table; tables
        // appear when fib_new_table() or add() asks for them.
        net->ipv4.fib_table_hash = static_cast<hlist_head*>(kcalloc(FIB_TABLE_HASH_SIZE, sizeof(hlist_head), GFP_KERNEL));
        // One case sets this to 1 and the namespace is shared, so each case starts again from the
        // merged local and main tables.
        net->ipv4.fib_has_custom_rules = 0;
        net->ipv4.conf_all = &all;
        net_device* lo = net->loopback_dev;
        lo_idev.device = lo;
        lo->ip_state = &lo_idev;
        rtnl_lock();
        ASSERT_EQ(dev_open(lo, nullptr), 0);
        rtnl_unlock();
    }

    void TearDown() override
    {
        // Routes go while "lo" is still up and still has its IPv4 record. The two pointers cleared
        // further down lead to members of this fixture, which would dangle in the namespace once
        // the case object is destroyed.
        drop_tables();
        rtnl_lock();
        dev_close(net->loopback_dev);
        rtnl_unlock();
        net->loopback_dev->ip_state = nullptr;
        net->ipv4.conf_all = nullptr;
        NetdevTest::TearDown();
    }

    // Every table flushed and freed; routes hold their devices, so this comes before a device goes.
    void drop_tables()
    {
        // Makes a second call harmless: FibAddressTest drops the tables before its device goes,
        // and this fixture's TearDown then calls here again and finds the null pointer stored at
        // the end of the first call.
        if (!net->ipv4.fib_table_hash)
            return;
        rtnl_lock();
        // The namespace's direct pointers to tables are cleared first, so that none of them is
        // left pointing at a table freed in the loop.
        net->ipv4.fib_main = nullptr;
        net->ipv4.fib_default = nullptr;
        // Downwards on purpose: local (id 255) is then freed before main (id 254). While the
        // tables are merged, local's tb_data points into main's trie, and freeing main first would
        // leave local's flush walking freed memory.
        for (int h = FIB_TABLE_HASH_SIZE - 1; h >= 0; h--) {
            // The safe form of the walk is needed because the body unlinks and frees the current
            // table.
            for (fib_table* tb : hlist_entries_safe(&net->ipv4.fib_table_hash[h], &fib_table::tb_hlist)) {
                hlist_unlink_rcu(&tb->tb_hlist);
                // A flush leaves live unicast routes alone even with its last argument true, so
                // they are marked dead first. Marking skips aliases of other table ids, which
                // matters on the shared trie.
                mark_routes_dead(tb);
                (void)fib_trie_flush_table(net, tb, true);
                fib_trie_table_free(tb);
            }
        }
        rtnl_unlock();
        kfree(net->ipv4.fib_table_hash);
        net->ipv4.fib_table_hash = nullptr;
    }

    // Returns the insert's error code, or -ENOMEM when the table can't be made. A negative oif
    // means "choose by type", while an explicit 0 is passed on as 0.
    int add(u32 table, const char* dst, int len, u8 type, u8 scope = RT_SCOPE_HOST, u32 priority = 0, int oif = -1)
    {
        fib_table* tb = fib_new_table(net, table);
        if (!tb)
            return -ENOMEM;
        fib_route_config cfg{};
        cfg.dst = ip(dst);
        cfg.dst_len = u8(len);
        cfg.type = type;
        cfg.scope = scope;
        cfg.table = table;
        cfg.priority = priority;
        cfg.protocol = RTPROT_BOOT;
        // Types from RTN_BLACKHOLE upwards are error routes and name no device; the rest default
        // to index 1, which is "lo". So RTN_UNREACHABLE gives 0 and RTN_UNICAST gives 1.
        cfg.oif = oif >= 0 ? oif : type >= RTN_BLACKHOLE ? 0 : 1;
        cfg.nlflags = NLM_F_CREATE;
        cfg.info.netns = net;
        rtnl_lock();
        int err = fib_trie_route_insert(net, tb, &cfg, nullptr);
        rtnl_unlock();
        return err;
    }

    // The text a reader of the file gets.
    std::string read_seq(const seq_operations* ops)
    {
        // The iterator state lives in this frame and reaches the operations through private_, so
        // one call is one complete, independent read.
        route_iter it{net, nullptr, 0, 0};
        std::vector<char> buf(1 << 16);
        seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        m.private_ = &it;
        s64 pos = 0;
        void* v = ops->start(&m, &pos);
        while (v) {
            EXPECT_EQ(ops->show(&m, v), 0);
            v = ops->next(&m, v, &pos);
        }
        ops->stop(&m, v);
        // Strictly less, because a count that had reached the size would leave open whether text
        // was cut off.
        EXPECT_LT(m.count, m.size) << "the buffer held the whole file";
        return std::string(m.buf, m.count);
    }

    // The file as a reader in small pieces sees it: a read section (start to stop) shows at
    // most `per_section` records, and the next one resumes at the position the last left.
    std::string read_seq_in_sections(const seq_operations* ops, int per_section)
    {
        route_iter it{net, nullptr, 0, 0};
        std::vector<char> buf(1 << 20);
        seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        m.private_ = &it;
        // The position and the iterator outlive the sections. They are what carries the walk from
        // one stop() to the next start().
        s64 pos = 0;
        for (;;) {
            void* v = ops->start(&m, &pos);
            // next() also runs after the last record a section shows, so pos already names the
            // first record not yet shown. With 7 records and 3 per section, the sections show 3, 3
            // and 1, and nothing is repeated or skipped.
            for (int i = 0; v && i < per_section; i++) {
                EXPECT_EQ(ops->show(&m, v), 0);
                v = ops->next(&m, v, &pos);
            }
            ops->stop(&m, v);
            // A null record means next() or start() found the end. A non-null one only means the
            // section was full, so another section follows.
            if (!v)
                break;
        }
        EXPECT_LT(m.count, m.size) << "the buffer held the whole file";
        return std::string(m.buf, m.count);
    }

    // For files printed by a single show call: there is no iterator, and private_ holds the
    // namespace itself.
    std::string read_single(int (*show)(seq_file*, void*))
    {
        std::vector<char> buf(1 << 16);
        seq_file m{};
        m.buf = buf.data();
        m.size = buf.size();
        m.private_ = net;
        EXPECT_EQ(show(&m, nullptr), 0);
        return std::string(m.buf, m.count);
    }

    // Gives (prefix length, table id) pairs in the leaf's list order. Aliases are not filtered by
    // table, so on a shared trie asking for main also returns local's entries. A missing table and
    // a missing leaf both give an empty vector.
    std::vector<std::pair<int, u32>> aliases_of(u32 table, const char* dst)
    {
        fib_table* tb = fib_table_by_id(net, table);
        std::vector<std::pair<int, u32>> out;
        if (!tb)
            return out;
        fib_trie_node* tp;
        // Finds the leaf with exactly this key, not the longest matching prefix. Trie keys are in
        // host byte order, hence the conversion.
        fib_trie_node* l = fibtrie::find_node(tb->tb_data, &tp, be32_to_cpu(ip(dst)));
        // fa_slen counts the host bits, so a /24 is stored as 8 and comes back as 32 - 8 = 24.
        if (l)
            for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list))
                out.emplace_back(32 - fa->fa_slen, fa->tb_id);
        return out;
    }
};

TEST_F(FibNetTest, TableIdsAndTheMergedLocalTable)
{
    fib_table* main = fib_new_table(net, 0);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->tb_id, u32(RT_TABLE_MAIN)) << "id 0 means main";
    EXPECT_EQ(fib_table_by_id(net, 0), main);
    EXPECT_EQ(net->ipv4.fib_main, main);
    EXPECT_EQ(fib_table_by_id(net, 300), nullptr);
    fib_table* t300 = fib_new_table(net, 300);
    ASSERT_NE(t300, nullptr);
    EXPECT_EQ(fib_table_by_id(net, 300), t300) << "id 300 shares bucket 44 and is found by id";
    // 300 and 44 fall into the same bucket (300 - 256 = 44). The bucket is not empty here, so this
    // shows that the id itself is compared.
    EXPECT_EQ(fib_table_by_id(net, 44), nullptr);

    fib_table* local = fib_new_table(net, RT_TABLE_LOCAL);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(local->tb_data, main->tb_data) << "without custom rules local shares main's trie";

    ASSERT_EQ(add(RT_TABLE_LOCAL, "10.0.0.1", 32, RTN_LOCAL), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.0.0.0", 24, RTN_UNICAST), 0);
    // Same key and length as the local route above but in main, so that one leaf carries aliases
    // of two tables.
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.0.0.1", 32, RTN_UNICAST, RT_SCOPE_HOST, 3), 0);
    // Both tables' aliases hang on one leaf, the local one first (descending table id).
    EXPECT_EQ(aliases_of(RT_TABLE_MAIN, "10.0.0.1"),
              (std::vector<std::pair<int, u32>>{{32, RT_TABLE_LOCAL}, {32, RT_TABLE_MAIN}}));

    std::string trie = read_seq(&fib_trie_seq_ops);
    EXPECT_NE(trie.find("Local:\n"), std::string::npos);
    EXPECT_NE(trie.find("Main:\n"), std::string::npos);
    EXPECT_NE(trie.find("Id 300:\n"), std::string::npos);
    // The shared trie appears under both headers, with both tables' aliases each time.
    size_t local_at = trie.find("Local:\n"), main_at = trie.find("Main:\n");
    // Takes the text from the "Local:" header up to "Main:" if that follows, or else to the end,
    // so the check doesn't depend on which table is printed first.
    std::string local_part = trie.substr(local_at, main_at > local_at ? main_at - local_at : std::string::npos);
    EXPECT_NE(local_part.find("/32 host LOCAL"), std::string::npos) << trie;
    EXPECT_NE(local_part.find("/24 host UNICAST"), std::string::npos) << trie;

    // The first custom rule splits the tables: local keeps only its own aliases.
    net->ipv4.fib_has_custom_rules = 1;
    rtnl_lock();
    ASSERT_EQ(fib_local_table_split(net), 0);
    rtnl_unlock();
    // Looked up afresh instead of relying on the earlier pointer, since the split may put another
    // table object in its place.
    fib_table* split = fib_table_by_id(net, RT_TABLE_LOCAL);
    ASSERT_NE(split, nullptr);
    EXPECT_NE(split->tb_data, fib_table_by_id(net, RT_TABLE_MAIN)->tb_data);
    // The leaf that listed two aliases before the split now shows one in each table, so local's
    // entry was moved and not merely copied.
    EXPECT_EQ(aliases_of(RT_TABLE_LOCAL, "10.0.0.1"), (std::vector<std::pair<int, u32>>{{32, RT_TABLE_LOCAL}}));
    EXPECT_EQ(aliases_of(RT_TABLE_MAIN, "10.0.0.1"), (std::vector<std::pair<int, u32>>{{32, RT_TABLE_MAIN}}));
    EXPECT_EQ(inet_addr_type(net, ip("10.0.0.1")), unsigned(RTN_LOCAL));
    rtnl_lock();
    ASSERT_EQ(fib_local_table_split(net), 0) << "a second split changes nothing";
    rtnl_unlock();
    EXPECT_EQ(fib_table_by_id(net, RT_TABLE_LOCAL), split);

    trie = read_seq(&fib_trie_seq_ops);
    local_at = trie.find("Local:\n");
    main_at = trie.find("Main:\n");
    ASSERT_NE(local_at, std::string::npos);
    ASSERT_NE(main_at, std::string::npos);
    std::string main_part = trie.substr(main_at);
    // Cuts at a following "Local:" header if there is one; otherwise find() gives npos and the
    // rest is kept. The search for "LOCAL" is case sensitive, so it matches the route type and not
    // the header.
    main_part = main_part.substr(0, main_part.find("Local:"));
    EXPECT_EQ(main_part.find("LOCAL"), std::string::npos) << trie;
}

TEST_F(FibNetTest, AddressClassification)
{
    // Must run before the first add(), which creates the local table.
    EXPECT_EQ(inet_addr_type(net, ip("10.1.1.1")), unsigned(RTN_BROADCAST)) << "no local table at all";
    ASSERT_EQ(add(RT_TABLE_LOCAL, "192.168.1.1", 32, RTN_LOCAL), 0);
    ASSERT_EQ(add(RT_TABLE_LOCAL, "192.168.1.255", 32, RTN_BROADCAST, RT_SCOPE_LINK), 0);
    struct {
        const char* addr;
        unsigned type;
    } cases[] = {
        {"0.0.0.0", RTN_BROADCAST},         {"255.255.255.255", RTN_BROADCAST},
        {"239.1.1.1", RTN_MULTICAST},       {"224.0.0.1", RTN_MULTICAST},
        {"192.168.1.1", RTN_LOCAL},         {"192.168.1.255", RTN_BROADCAST},
        {"192.168.1.7", RTN_UNICAST},
    };
    for (auto& c : cases)
        EXPECT_EQ(inet_addr_type(net, ip(c.addr)), c.type) << c.addr;
    EXPECT_EQ(inet_addr_type_table(net, ip("192.168.1.1"), 77), unsigned(RTN_BROADCAST)) << "no such table";
    net_device* lo = init_net.loopback_dev;
    EXPECT_EQ(inet_dev_addr_type(net, lo, ip("192.168.1.1")), unsigned(RTN_LOCAL));
    net_device* other = registered("other0");
    EXPECT_EQ(inet_dev_addr_type(net, other, ip("192.168.1.1")), unsigned(RTN_UNICAST))
        << "a route through another device does not count";
    rtnl_lock();
    unregister_netdevice(other);
    rtnl_unlock();
    free_netdev(other);
}

// The route lookup of a flow: main, then default, and -ENETUNREACH when neither answers.
TEST_F(FibNetTest, RouteLookupFallsBackToTheDefaultTable)
{
    ipv4_flow fl4{};
    fl4.daddr = ip("8.8.8.8");
    fib_result res;
    EXPECT_EQ(fib_route_lookup(net, &fl4, &res, 0), -ENETUNREACH) << "no table";
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.0.0.0", 8, RTN_UNICAST), 0);
    EXPECT_EQ(fib_route_lookup(net, &fl4, &res, 0), -ENETUNREACH) << "-EAGAIN becomes -ENETUNREACH";
    // Metric 9 is a marker: finding it in the result proves that this route answered.
    ASSERT_EQ(add(RT_TABLE_DEFAULT, "0.0.0.0", 0, RTN_UNICAST, RT_SCOPE_HOST, 9), 0);
    ASSERT_EQ(fib_route_lookup(net, &fl4, &res, 0), 0);
    EXPECT_EQ(res.table->tb_id, u32(RT_TABLE_DEFAULT));
    EXPECT_EQ(res.fi->priority, 9u);
    ASSERT_EQ(add(RT_TABLE_MAIN, "8.0.0.0", 8, RTN_PROHIBIT, RT_SCOPE_UNIVERSE), 0);
    EXPECT_EQ(fib_route_lookup(net, &fl4, &res, 0), 0) << "an error in main falls back to default";
}

TEST_F(FibNetTest, FlushKeepsErrorRoutesUnlessAskedForAll)
{
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.1.0.0", 16, RTN_UNICAST), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.2.0.0", 16, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.3.0.0", 16, RTN_BLACKHOLE, RT_SCOPE_UNIVERSE), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.4.0.0", 16, RTN_UNICAST, RT_SCOPE_HOST, 4), 0);
    fib_table* main = fib_table_by_id(net, RT_TABLE_MAIN);
    aliases_of(RT_TABLE_MAIN, "10.1.0.0");
    fib_result res;
    ipv4_flow fl4{};
    fl4.daddr = ip("10.1.2.3");
    ASSERT_EQ(fib_table_lookup(main, &fl4, &res, FIB_LOOKUP_NOREF), 0);
    res.fi->flags |= RTNH_F_DEAD;
    rtnl_lock();
    EXPECT_EQ(fib_trie_flush_table(net, main, false), 1) << "only the dead unicast route goes";
    rtnl_unlock();
    EXPECT_TRUE(aliases_of(RT_TABLE_MAIN, "10.1.0.0").empty());
    EXPECT_EQ(aliases_of(RT_TABLE_MAIN, "10.2.0.0").size(), 1u);
    rtnl_lock();
    EXPECT_EQ(fib_trie_flush_table(net, main, true), 2) << "flush-all takes the error routes too";
    rtnl_unlock();
    EXPECT_TRUE(aliases_of(RT_TABLE_MAIN, "10.3.0.0").empty());
    EXPECT_EQ(aliases_of(RT_TABLE_MAIN, "10.4.0.0").size(), 1u) << "a live route stays";
}

TEST_F(FibNetTest, ProcNetRoute)
{
    EXPECT_EQ(read_seq(&fib_route_seq_ops), "") << "no main table: an empty file";
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.0.0.0", 8, RTN_UNICAST, RT_SCOPE_HOST, 5), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.9.9.9", 32, RTN_UNREACHABLE, RT_SCOPE_UNIVERSE), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.255.255.255", 32, RTN_BROADCAST, RT_SCOPE_LINK), 0);
    // The highest possible key. The key after it wraps to 0, so a walk that missed the wrap would
    // start over at 10.0.0.0.
    ASSERT_EQ(add(RT_TABLE_MAIN, "255.255.255.255", 32, RTN_UNICAST), 0);
    ASSERT_EQ(add(300, "10.5.0.0", 16, RTN_UNICAST), 0);
    std::string text = read_seq(&fib_route_seq_ops);
    // Each record is padded with spaces to 127 characters plus the newline, 128 bytes in all; the
    // deep-trie case below relies on this fixed size to step through the text.
    auto line = [](std::string s) {
        s.resize(127, ' ');
        return s + "\n";
    };
    auto word = [](const char* a) {
        char b[9];
        snprintf(b, sizeof(b), "%08X", ip(a));
        return std::string(b);
    };
    // The flags column is hexadecimal: 1 for each listed route, 4 more for a /32, and 200 more for
    // the unreachable one, which gives 0205. That route has no device, so its name is "*".
    std::string want = line("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT") +
                       line("lo\t" + word("10.0.0.0") + "\t00000000\t0001\t0\t0\t5\t" + word("255.0.0.0") +
                            "\t0\t0\t0") +
                       line("*\t" + word("10.9.9.9") + "\t00000000\t0205\t0\t0\t0\t" + word("255.255.255.255") +
                            "\t0\t0\t0") +
                       line("lo\t" + word("255.255.255.255") + "\t00000000\t0005\t0\t0\t0\t" +
                            word("255.255.255.255") + "\t0\t0\t0");
    EXPECT_EQ(text, want) << "broadcast routes and other tables are left out; the last leaf ends the walk";
}

// The walk resumes each search under the node of the leaf before: over a trie of several
// levels, in one section or in many, it lists every route once, in key order.
TEST_F(FibNetTest, ProcNetRouteWalksADeepTrieInOrder)
{
    static const int lengths[] = {8, 12, 16, 20, 24, 28, 32};
    // A fixed seed and wrapping 32-bit arithmetic give the same 400 candidates on each run, so a
    // failure can be repeated.
    u32 seed = 7;
    std::vector<u32> keys;
    for (int i = 0; i < 400; i++) {
        seed = seed * 1664525u + 1013904223u;
        int len = lengths[seed % 7];
        seed = seed * 1664525u + 1013904223u;
        // Clears the host bits. Lengths run from 8 to 32, so the shift is 0 to 24 and stays
        // defined; a length of 24 gives the mask ffffff00.
        u32 host = seed & (~0u << (32 - len));
        char dst[16];
        snprintf(dst, sizeof(dst), "%u.%u.%u.%u", host >> 24, (host >> 16) & 255, (host >> 8) & 255, host & 255);
        // The generator may repeat a prefix. Only routes that the insert accepted are recorded, so
        // a refused duplicate is not expected in the listing.
        if (add(RT_TABLE_MAIN, dst, len, RTN_UNICAST) == 0)
            keys.push_back(host);
    }
    // At most 401 lines of 128 bytes are printed, 51328 bytes, which fits the 65536-byte buffer of
    // read_seq().
    std::string whole = read_seq(&fib_route_seq_ops);
    // One line per route after the header, 128 bytes each; the destinations in order.
    ASSERT_EQ(whole.size(), 128 * (keys.size() + 1));
    std::vector<u32> listed;
    // Starts at 128 to step over the header line.
    for (size_t at = 128; at < whole.size(); at += 128) {
        unsigned dest = 0;
        ASSERT_EQ(sscanf(whole.c_str() + at, "lo\t%8X", &dest), 1) << whole.substr(at, 128);
        // Undoes the byte order of the printed word so that numeric order equals key order.
        listed.push_back(be32_to_cpu(dest));
    }
    std::vector<u32> want = keys;
    std::sort(want.begin(), want.end());
    // Routes of one destination come in the leaf's alias order: compare the destinations.
    std::vector<u32> got = listed;
    // Sorting a copy checks that the set is complete, with nothing missing or doubled; the order
    // is checked separately on the unsorted list. Equal neighbours are allowed there, as one leaf
    // can hold several prefix lengths.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end())) << "the leaves in key order";
    // One record per section forces a resume after each record, the header included; 3 and 32 put
    // the breaks in other places. The text has to be identical each time.
    for (int per : {1, 3, 32})
        EXPECT_EQ(read_seq_in_sections(&fib_route_seq_ops, per), whole) << per << " records a section";
}

TEST_F(FibNetTest, ProcNetFibTriestat)
{
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.0.0.0", 8, RTN_UNICAST), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.1.0.0", 16, RTN_UNICAST), 0);
    // Shares its key with the /16 above, so three prefixes sit on two leaves.
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.1.0.0", 24, RTN_UNICAST), 0);
    // The two leaves differ at bit 16; under the root the node inflates to 2 bits at once.
    std::string text = read_single(fib_triestat_show);
    char basic[120];
    snprintf(basic, sizeof(basic), "Basic info: size of leaf: %zd bytes, size of tnode: %zd bytes.\n",
             ssize_t(sizeof(fib_trie_node)), ssize_t(FIB_TNODE_HEADER_SIZE));
    // rfind() with position 0 can only match at the start, so this is a "starts with" check.
    EXPECT_EQ(text.rfind(basic, 0), 0u) << text;
    EXPECT_NE(text.find("Main:\n\tAver depth:     1.00\n\tMax depth:      1\n\tLeaves:         2\n"
                        "\tPrefixes:       3\n\tInternal nodes: 1\n\t  2: 1\n\tPointers: 4\nNull ptrs: 2\n"),
              std::string::npos)
        << text;
}

// The kernel routes of an interface address follow the address.
class FibAddressTest : public FibNetTest {
protected:
    net_device* dev = nullptr;
    in_device idev{};
    in_ifaddr ifa{};
    in_ifaddr ifa2{};

    void SetUp() override
    {
        FibNetTest::SetUp();
        dev = registered("eth%d");
        idev.device = dev;
        dev->ip_state = &idev;
        // The flag is set by hand and the device is never opened; TearDown clears it the same way.
        dev->flags |= IFACE_UP;
        address(&ifa, "192.168.1.1", 24);
    }
    void TearDown() override
    {
        // The base TearDown also drops the tables, but only after this device would be gone, while
        // routes still held it.
        drop_tables();
        dev->flags &= ~IFACE_UP;
        dev->ip_state = nullptr;
        rtnl_lock();
        unregister_netdevice(dev);
        rtnl_unlock();
        free_netdev(dev);
        FibNetTest::TearDown();
    }
    void address(in_ifaddr* a, const char* local, int len)
    {
        *a = in_ifaddr{};
        a->in_dev = &idev;
        a->local = a->address = ip(local);
        a->prefix_length = u8(len);
        a->mask = inet_prefix_mask(len);
        a->broadcast = a->address | ~a->mask;
    }
    // Lists local's routes and then main's, each in key order, as "table prefix/length type"; the
    // last number is the route type: 1 unicast, 2 local, 3 broadcast.
    std::vector<std::string> routes()
    {
        std::vector<std::string> out;
        for (u32 id : {u32(RT_TABLE_LOCAL), u32(RT_TABLE_MAIN)}) {
            fib_table* tb = fib_table_by_id(net, id);
            if (!tb)
                continue;
            fib_trie_node* tn = &tb->tb_data->kv;
            u32 key = 0;
            for (fib_trie_node* l; (l = fib_trie_leaf_next(&tn, key));) {
                for (ip_fib_alias* fa : hlist_entries(&l->leaf, &ip_fib_alias::fa_list)) {
                    // While the two tables share a trie, both passes walk the same leaves; without
                    // this test each route would be listed twice.
                    if (fa->tb_id != id)
                        continue;
                    // In network order the bytes in memory run from the first part of the address
                    // to the last, so they can be printed one by one.
                    u32 a = cpu_to_be32(l->key);
                    char b[64];
                    snprintf(b, sizeof(b), "%s %u.%u.%u.%u/%d", id == RT_TABLE_LOCAL ? "local" : "main",
                             ((u8*)&a)[0], ((u8*)&a)[1], ((u8*)&a)[2], ((u8*)&a)[3], 32 - fa->fa_slen);
                    out.push_back(std::string(b) + " " + std::to_string(fa->fa_type));
                }
                key = l->key + 1;
                if (!key)
                    break;
            }
        }
        return out;
    }
};

TEST_F(FibAddressTest, AddressAddsItsLocalBroadcastAndPrefixRoutes)
{
    rtnl_lock();
    fib_add_ifaddr(&ifa);
    rtnl_unlock();
    // One /24 address makes four routes: its own local one, broadcasts for the lowest and highest
    // address of the prefix, and the prefix route in main.
    EXPECT_EQ(routes(), (std::vector<std::string>{"local 192.168.1.0/32 3", "local 192.168.1.1/32 2",
                                                  "local 192.168.1.255/32 3", "main 192.168.1.0/24 1"}));
    ipv4_flow fl4{};
    fl4.daddr = ip("192.168.1.77");
    fib_result res;
    ASSERT_EQ(fib_route_lookup(net, &fl4, &res, 0), 0);
    EXPECT_EQ(res.fi->prefsrc, ip("192.168.1.1"));
    EXPECT_EQ(res.fi->protocol, RTPROT_KERNEL);
    EXPECT_EQ(res.nhc->oif, dev->ifindex);

    // The routes go with the address.
    rtnl_lock();
    fib_del_ifaddr(&ifa, nullptr);
    rtnl_unlock();
    EXPECT_TRUE(routes().empty());
}

TEST_F(FibAddressTest, PointToPointAndHostAddressesGetNoNetworkBroadcasts)
{
    address(&ifa, "10.0.0.2", 31);
    rtnl_lock();
    fib_add_ifaddr(&ifa);
    rtnl_unlock();
    EXPECT_EQ(routes(), (std::vector<std::string>{"local 10.0.0.2/32 2", "local 10.0.0.3/32 3", "main 10.0.0.2/31 1"}));
    rtnl_lock();
    fib_del_ifaddr(&ifa, nullptr);
    rtnl_unlock();
    EXPECT_TRUE(routes().empty());
}

TEST_F(FibAddressTest, SharedBroadcastStaysWhileAnotherAddressUsesIt)
{
    address(&ifa2, "192.168.1.2", 24);
    // Both addresses must be on the device's list, since that list is where the deletion can find
    // other users of a broadcast address.
    idev.address_list = &ifa;
    ifa.next = &ifa2;
    rtnl_lock();
    fib_add_ifaddr(&ifa);
    fib_add_ifaddr(&ifa2);
    // The first address goes; the second still uses the prefix's broadcast addresses.
    idev.address_list = &ifa2;
    ifa.next = nullptr;
    // Called after the address has left the list, so that it is not counted as a user of its own
    // routes.
    fib_del_ifaddr(&ifa, nullptr);
    rtnl_unlock();
    std::vector<std::string> left = routes();
    EXPECT_NE(std::find(left.begin(), left.end(), "local 192.168.1.255/32 3"), left.end());
    EXPECT_NE(std::find(left.begin(), left.end(), "local 192.168.1.2/32 2"), left.end());
    EXPECT_EQ(std::find(left.begin(), left.end(), "local 192.168.1.1/32 2"), left.end());
    idev.address_list = nullptr;
    rtnl_lock();
    fib_del_ifaddr(&ifa2, nullptr);
    rtnl_unlock();
}

TEST_F(FibAddressTest, SecondaryAddressUsesItsPrimaryAsSource)
{
    address(&ifa2, "192.168.1.5", 24);
    ifa2.flags = ADDRESS_SECONDARY;
    rtnl_lock();
    // The address list is still empty, so no primary can be found for the secondary address.
    fib_add_ifaddr(&ifa2);
    rtnl_unlock();
    EXPECT_TRUE(routes().empty()) << "no primary: nothing is added";
    EXPECT_NE(log.find("fib_add_ifaddr: bug: prim == NULL"), std::string::npos) << log;

    idev.address_list = &ifa;
    ifa.next = &ifa2;
    // The source a route names must be a local address: the primary's own local route first.
    ASSERT_EQ(add(RT_TABLE_LOCAL, "192.168.1.1", 32, RTN_LOCAL, RT_SCOPE_HOST, 0, dev->ifindex), 0);
    rtnl_lock();
    fib_add_ifaddr(&ifa2);
    rtnl_unlock();
    // A secondary gets its local and broadcast routes, not the prefix's.
    EXPECT_EQ(routes(), (std::vector<std::string>{"local 192.168.1.1/32 2", "local 192.168.1.5/32 2",
                                                  "local 192.168.1.255/32 3"}));
    fib_table* local = fib_table_by_id(net, RT_TABLE_LOCAL);
    ipv4_flow fl4{};
    fl4.daddr = ip("192.168.1.5");
    fib_result res;
    ASSERT_EQ(fib_table_lookup(local, &fl4, &res, FIB_LOOKUP_NOREF), 0);
    EXPECT_EQ(res.fi->prefsrc, ip("192.168.1.1")) << "the primary's address is the source";
    rtnl_lock();
    // The list is cleared only after the deletion, so the primary can still be found while the
    // secondary's routes are removed.
    fib_del_ifaddr(&ifa2, nullptr);
    rtnl_unlock();
    idev.address_list = nullptr;
}

// The reverse-path check of a received packet's source, by the device's settings.
TEST_F(FibAddressTest, SourceValidation)
{
    idev.address_list = &ifa;
    // The fast path knows the namespace's own addresses by their hash, as the address code
    // enters them.
    rtnl_lock();
    inet_address_hash_insert(&ifa);
    rtnl_unlock();
    ASSERT_EQ(add(RT_TABLE_LOCAL, "192.168.1.1", 32, RTN_LOCAL, RT_SCOPE_HOST, 0, dev->ifindex), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.0.0.0", 8, RTN_UNICAST), 0);  // through lo
    ASSERT_EQ(add(RT_TABLE_MAIN, "172.16.0.0", 16, RTN_UNICAST, RT_SCOPE_HOST, 0, dev->ifindex), 0);
    struct {
        const char* name;
        int rp_filter, accept_local;
        const char* src;
        int want;
    } cases[] = {
        {"own address on the fast path", 0, 0, "192.168.1.1", -EINVAL},
        {"own address with accept_local", 0, 1, "192.168.1.1", 0},
        {"any other source without filter", 0, 0, "8.8.8.8", 0},
        {"strict: the route leaves by another device", 1, 0, "10.1.1.1", -EXDEV},
        {"strict: no route back at all", 1, 0, "8.8.8.8", -EXDEV},
        {"strict: the route leaves by this device, host-scope path", 1, 0, "172.16.0.5", 1},
        {"loose: a route exists and the device has an address", 2, 0, "10.1.1.1", 0},
        {"loose: no route back", 2, 0, "8.8.8.8", -EXDEV},
    };
    for (auto& c : cases) {
        // Both settings are written for each case, so nothing carries over from the one before.
        ipv4_conf_set(&idev.conf, IPV4_CONF_RP_FILTER, c.rp_filter);
        ipv4_conf_set(&idev.conf, IPV4_CONF_ACCEPT_LOCAL, c.accept_local);
        // A nonzero start value shows whether an accepted packet (result 0 or 1) really has its
        // tag written as 0; after an error the tag is not looked at.
        u32 tag = 0xdead;
        EXPECT_EQ(fib_check_source_addr(nullptr, ip(c.src), ip("192.168.1.1"), 0, 0, dev, &idev, &tag), c.want)
            << c.name;
        if (c.want >= 0)
            EXPECT_EQ(tag, 0u) << c.name << ": no class ids";
    }
    rtnl_lock();
    // The hash entry refers to a member of this fixture, so it must be taken out before the case
    // ends.
    inet_address_hash_remove(&ifa);
    rtnl_unlock();
    idev.address_list = nullptr;
}

// The fast source check refuses every source that a broadcast route of the tables covers (the
// address's own, a host route a user added, a wider one) and nothing else, through the
// additions, deletions and the flush; with the routes gone the namespace counts none.
TEST_F(FibAddressTest, FastSourceCheckRefusesWhatABroadcastRouteCoversAsRoutesComeAndGo)
{
    rtnl_lock();
    fib_add_ifaddr(&ifa);
    rtnl_unlock();
    // The device keeps its zeroed settings, with no reverse-path filter and no accept_local, so a
    // refusal here comes from the source address alone.
    auto check = [&](const char* src) {
        u32 tag;
        return fib_check_source_addr(nullptr, ip(src), ip("192.168.1.1"), 0, 0, dev, &idev, &tag);
    };
    // The open scope and the zero protocol leave those fields out of the match, so table, prefix
    // and type pick the route. The table must already exist.
    auto del = [&](u32 table, const char* dst, int len, u8 type) {
        fib_route_config cfg{};
        cfg.dst = ip(dst);
        cfg.dst_len = u8(len);
        cfg.type = type;
        cfg.scope = RT_SCOPE_NOWHERE;
        cfg.table = table;
        cfg.info.netns = net;
        rtnl_lock();
        int err = fib_trie_route_delete(net, fib_table_by_id(net, table), &cfg, nullptr);
        rtnl_unlock();
        return err;
    };
    ASSERT_EQ(add(RT_TABLE_MAIN, "10.9.9.9", 32, RTN_BROADCAST, RT_SCOPE_LINK), 0);
    ASSERT_EQ(add(RT_TABLE_MAIN, "172.20.0.0", 16, RTN_BROADCAST, RT_SCOPE_LINK), 0);
    const struct {
        const char* src;
        int want;
    } with_routes[] = {
        {"192.168.1.255", -EINVAL}, {"192.168.1.0", -EINVAL}, {"192.168.1.7", 0}, {"10.9.9.9", -EINVAL},
        {"10.9.9.8", 0},            {"172.20.3.4", -EINVAL},  {"172.21.0.1", 0},
        {"255.255.255.255", -EINVAL}, {"0.0.0.0", -EINVAL},
    };
    for (auto& c : with_routes)
        EXPECT_EQ(check(c.src), c.want) << c.src;

    ASSERT_EQ(del(RT_TABLE_MAIN, "10.9.9.9", 32, RTN_BROADCAST), 0);
    EXPECT_EQ(check("10.9.9.9"), 0) << "the host route is gone";
    EXPECT_EQ(check("172.20.3.4"), -EINVAL);
    ASSERT_EQ(del(RT_TABLE_MAIN, "172.20.0.0", 16, RTN_BROADCAST), 0);
    EXPECT_EQ(check("172.20.3.4"), 0) << "the wider route is gone";
    EXPECT_EQ(check("192.168.1.255"), -EINVAL) << "the address's broadcast stays";

    // The address's routes leave through the flush of dead routes.
    fib_table* local = fib_table_by_id(net, RT_TABLE_LOCAL);
    rtnl_lock();
    mark_routes_dead(local);
    (void)fib_trie_flush_table(net, local, true);
    rtnl_unlock();
    // Local and main share one trie here, so these counts cover both tables. Main's two broadcast
    // routes were deleted one by one and the address's two left through the flush; each way out
    // has to take back what the insert counted.
    for (u16 n : local->tb_data->broadcast_hosts)
        EXPECT_EQ(n, 0);
    EXPECT_EQ(local->tb_data->broadcast_wide, 0u);
}

}  // namespace
}  // namespace varnu::fibtest
