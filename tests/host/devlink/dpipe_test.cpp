// Dpipe tables over the family: the table list (one table or all), the entries dump through
// the driver's callbacks, the header list with the shared headers, and the counters switch.
#include "dl_fixture.h"

#include <varnu/slab.h>

namespace varnu::dltest {
namespace {

// Publishes dpipe tables from a scripted driver and reads them back over the family. The static
// callbacks here are reached through table_ops; cases set entries to choose how much a dump
// produces and read updates and last_enable to see whether the driver was called. Since this state
// is shared by the whole run, DpipeTest resets the counts before each case and registers the
// tables "host" and "adj" on a fresh instance. Replies nest lists inside lists, and nests_in
// unpacks them one level at a time. The tables have to be unregistered before the base fixture
// frees the instance.
struct table_driver {
    static inline int entries = 0;  // entries the dump appends
    static inline int updates = 0;
    static inline bool last_enable = false;
    // One descriptor serves as the table's match, as its action and as the match of each entry's
    // value, which is why replies in these cases refer to the IPv4 header throughout.
    static inline devlink_dpipe_match match = {0, 0, &devlink_dpipe_header_ipv4, 0};
    static int matches(void*, skbuff* msg) { return devlink_dpipe_match_put(msg, &match); }
    static int actions(void*, skbuff* msg) { return devlink_dpipe_action_put(msg, &match); }
    static u64 size(void*) { return 128; }
    static int update(void*, bool enable)
    {
        updates++;
        last_enable = enable;
        return 0;
    }
    // Follows the entries protocol: prepare opens a message, append adds entries until one does
    // not fit, and close ends the message. A failure of any other kind leaves the loop and is
    // returned without a close.
    static int dump(void*, bool counters, devlink_dpipe_dump_ctx* ctx)
    {
        int err = devlink_dpipe_entry_ctx_prepare(ctx);
        for (int i = 0; !err && i < entries; i++) {
            devlink_dpipe_value v = {};
            v.match = &match;
            v.value_size = 4;
            // The value is allocated anew for each entry because devlink_dpipe_entry_clear below
            // releases it; a pointer to the local i would not do.
            v.value = kzalloc(4, GFP_KERNEL);
            memcpy(v.value, &i, 4);
            devlink_dpipe_entry e = {};
            e.index = u64(i);
            e.match_values = &v;
            e.match_values_count = 1;
            e.counter = 1000u + u64(i);
            // The counter is filled in either way, but is marked valid only while the table's
            // counters are on. This is what keeps the attribute out of the dump when they are off.
            e.counter_valid = counters;
            err = devlink_dpipe_entry_ctx_append(ctx, &e);
            // -EMSGSIZE means the current message is full, not that the dump failed. The message
            // is closed, another is opened and the same entry is appended again; without the
            // repeat the first entry of each further message would be missing.
            if (err == -EMSGSIZE) {
                devlink_dpipe_entry_ctx_close(ctx);
                err = devlink_dpipe_entry_ctx_prepare(ctx);
                if (!err)
                    err = devlink_dpipe_entry_ctx_append(ctx, &e);
            }
            // Runs for each entry, also after a failed append, so the value is not leaked on the
            // way out.
            devlink_dpipe_entry_clear(&e);
        }
        if (!err)
            devlink_dpipe_entry_ctx_close(ctx);
        return err;
    }
};

// Constant and shared by both tables; a case that needs a slot missing works on a copy.
constexpr devlink_dpipe_table_ops table_ops = {
    .actions_dump = table_driver::actions,
    .matches_dump = table_driver::matches,
    .entries_dump = table_driver::dump,
    .counters_set_update = table_driver::update,
    .size_get = table_driver::size,
};

struct DpipeTest : DevlinkTest {
    devlink* dl = nullptr;
    void SetUp() override
    {
        DevlinkTest::SetUp();
        table_driver::entries = 0;
        table_driver::updates = 0;
        dl = instance();
        // The order of registration is the order in which the list command returns the tables. The
        // last argument tells who controls the counters: with true, as for "adj", devlink refuses
        // to switch them.
        ASSERT_EQ(devlink_dpipe_table_register(dl, "host", &table_ops, nullptr, false), 0);
        ASSERT_EQ(devlink_dpipe_table_register(dl, "adj", &table_ops, nullptr, true), 0);
    }
    void TearDown() override
    {
        // Goes before the base TearDown, which frees the instance the tables hang on. The headers
        // are unregistered for all cases, including those that never registered a set.
        devlink_dpipe_table_unregister(dl, "host");
        devlink_dpipe_table_unregister(dl, "adj");
        devlink_dpipe_headers_unregister(dl);
        DevlinkTest::TearDown();
    }
    // The nests of one type inside a payload.
    static std::vector<std::map<int, std::vector<u8>>> nests_in(const std::vector<u8>& p)
    {
        std::vector<std::map<int, std::vector<u8>>> out;
        size_t at = 0;
        // Each attribute starts with a 4-byte header whose length includes the header but not the
        // padding. A length of 9 therefore means 5 bytes of payload and a step of 12 to the next
        // attribute. An empty payload gives an empty list.
        while (at + 4 <= p.size()) {
            nla_header h;
            memcpy(&h, &p[at], 4);
            out.push_back(reply::attrs_in(&p[at + 4], h.attr_len - 4u));
            at += size_t(nla_round(h.attr_len));
        }
        return out;
    }
    // Asks for one table's counters to be switched and returns the acknowledged error. The value
    // goes out as the raw byte, so a case can send something other than 0 or 1.
    int counters(const char* name, u8 on)
    {
        auto r = dl_request(DL_CMD_DPIPE_COUNTERS_SET);
        handle(r).str(DL_ATTR_DPIPE_TABLE_NAME, name).byte(DL_ATTR_DPIPE_TABLE_COUNTERS, on);
        return ack(r);
    }
};

TEST_F(DpipeTest, RegistrationRefusals)
{
    EXPECT_EQ(devlink_dpipe_table_register(dl, "host", &table_ops, nullptr, false), -EEXIST);
    // The size callback is mandatory: a table without it is refused even though the other
    // callbacks are present.
    devlink_dpipe_table_ops no_size = table_ops;
    no_size.size_get = nullptr;
    EXPECT_EQ(devlink_dpipe_table_register(dl, "other", &no_size, nullptr, false), -EINVAL);
    EXPECT_EQ(devlink_dpipe_table_resource_set(dl, "none", 1, 1), -EINVAL);
}

TEST_F(DpipeTest, TableListOneOrAll)
{
    // Gives "host" a resource and leaves "adj" without one, so that the resource attribute can be
    // checked both present and absent.
    ASSERT_EQ(devlink_dpipe_table_resource_set(dl, "host", 5, 2), 0);
    struct {
        const char* name;
        const char* want;
        std::vector<std::string> tables;
    } cases[] = {
        {"every table", nullptr, {"host", "adj"}},
        {"one table", "adj", {"adj"}},
        {"an unknown table", "nope", {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = dl_request(DL_CMD_DPIPE_TABLE_GET, 0);
        handle(r);
        if (c.want)
            r.str(DL_ATTR_DPIPE_TABLE_NAME, c.want);
        auto all = exchange(r);
        // One message with the list, then NLMSG_DONE. An unknown table name is not an error here;
        // it gives the same two messages with nothing in the list, unlike the entries command,
        // which answers -EINVAL.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[1].hdr.msg_type, NLMSG_DONE);
        EXPECT_EQ(cmd_of(all[0]), DL_CMD_DPIPE_TABLE_GET);
        auto a = all[0].attrs();
        ASSERT_EQ(a.count(DL_ATTR_DPIPE_TABLES), 1u) << "the list nest even when empty";
        std::vector<std::string> seen;
        for (auto& t : nests_in(a[DL_ATTR_DPIPE_TABLES])) {
            seen.push_back(text(t[DL_ATTR_DPIPE_TABLE_NAME]));
            EXPECT_EQ(dword(t[DL_ATTR_DPIPE_TABLE_SIZE]), 128u);
            // The resource id is sent only for a table that was given a resource.
            EXPECT_EQ(t.count(DL_ATTR_DPIPE_TABLE_RESOURCE_ID), seen.back() == "host" ? 1u : 0u);
            auto matches = nests_in(t[DL_ATTR_DPIPE_TABLE_MATCHES]);
            ASSERT_EQ(matches.size(), 1u);
            EXPECT_EQ(word(matches[0][DL_ATTR_DPIPE_HEADER_ID]), 1u) << "ipv4";
            EXPECT_EQ(matches[0][DL_ATTR_DPIPE_HEADER_GLOBAL].at(0), 1);
            EXPECT_EQ(nests_in(t[DL_ATTR_DPIPE_TABLE_ACTIONS]).size(), 1u);
        }
        EXPECT_EQ(seen, c.tables);
    }
}

TEST_F(DpipeTest, EntriesDump)
{
    auto bad = dl_request(DL_CMD_DPIPE_ENTRIES_GET);
    handle(bad);
    EXPECT_EQ(ack(bad), -EINVAL) << "no table name";
    auto unknown = dl_request(DL_CMD_DPIPE_ENTRIES_GET);
    handle(unknown).str(DL_ATTR_DPIPE_TABLE_NAME, "nope");
    EXPECT_EQ(ack(unknown), -EINVAL);

    // Covers a dump without entries, one that fits in a single message, and one that makes the
    // driver's callback go through its -EMSGSIZE branch.
    for (int n : {0, 3, 400}) {
        SCOPED_TRACE(n);
        table_driver::entries = n;
        auto r = dl_request(DL_CMD_DPIPE_ENTRIES_GET, 0);
        handle(r).str(DL_ATTR_DPIPE_TABLE_NAME, "host");
        auto all = exchange(r);
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back().hdr.msg_type, NLMSG_DONE);
        std::vector<u64> seen;
        for (reply& m : all) {
            if (m.hdr.msg_type == NLMSG_DONE)
                continue;
            EXPECT_EQ(cmd_of(m), DL_CMD_DPIPE_ENTRIES_GET);
            for (auto& e : nests_in(m.attrs()[DL_ATTR_DPIPE_ENTRIES])) {
                seen.push_back(dword(e[DL_ATTR_DPIPE_ENTRY_INDEX]));
                EXPECT_EQ(e.count(DL_ATTR_DPIPE_ENTRY_COUNTER), 0u) << "counters are off";
                auto values = nests_in(e[DL_ATTR_DPIPE_ENTRY_MATCH_VALUES]);
                ASSERT_EQ(values.size(), 1u);
                // The driver stores the loop number both as the index and as the 4-byte value, so
                // the two must agree; entry 2 carries the value 2.
                EXPECT_EQ(word(values[0][DL_ATTR_DPIPE_VALUE]), u32(seen.back()));
            }
        }
        // Has to stop the case on a mismatch, because the loop below indexes seen up to n.
        ASSERT_EQ(seen.size(), size_t(n));
        for (int i = 0; i < n; i++)
            EXPECT_EQ(seen[size_t(i)], u64(i));
        // Three messages are at least two with entries plus NLMSG_DONE.
        if (n == 400)
            EXPECT_GE(all.size(), 3u) << "the driver started further messages";
    }
}

TEST_F(DpipeTest, CountersSwitch)
{
    EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "host"));
    EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "nope"));
    // Counters start switched off, so this asks for what is already so and succeeds without
    // reaching the driver.
    EXPECT_EQ(counters("host", 0), 0);
    EXPECT_EQ(table_driver::updates, 0) << "the current state: no driver call";
    // A nonzero byte counts as on: 5 arrives at the driver as true.
    EXPECT_EQ(counters("host", 5), 0);
    EXPECT_EQ(table_driver::updates, 1);
    EXPECT_TRUE(table_driver::last_enable);
    EXPECT_TRUE(devlink_dpipe_table_counter_enabled(dl, "host"));
    EXPECT_EQ(counters("adj", 1), -EOPNOTSUPP) << "the driver switches that table's counters";
    EXPECT_EQ(counters("nope", 1), -EINVAL);
    auto r = dl_request(DL_CMD_DPIPE_COUNTERS_SET);
    handle(r).str(DL_ATTR_DPIPE_TABLE_NAME, "host");
    EXPECT_EQ(ack(r), -EINVAL) << "no value";
}

TEST_F(DpipeTest, HeadersList)
{
    auto r = dl_request(DL_CMD_DPIPE_HEADERS_GET);
    handle(r);
    EXPECT_EQ(ack(r), -EOPNOTSUPP) << "no header set registered";
    // Both objects are static because the set stays registered until TearDown, which runs after
    // the body of the case has returned.
    static const devlink_dpipe_header* const list[] = {&devlink_dpipe_header_ethernet, &devlink_dpipe_header_ipv6};
    static devlink_dpipe_headers set = {list, 2};
    ASSERT_EQ(devlink_dpipe_headers_register(dl, &set), 0);
    auto g = dl_request(DL_CMD_DPIPE_HEADERS_GET, 0);
    handle(g);
    auto all = exchange(g);
    ASSERT_EQ(all.size(), 2u);
    auto hs = nests_in(all[0].attrs()[DL_ATTR_DPIPE_HEADERS]);
    // Headers come back in the order of the registered list, so index 0 is Ethernet and index 1 is
    // IPv6.
    ASSERT_EQ(hs.size(), 2u);
    EXPECT_EQ(text(hs[0][DL_ATTR_DPIPE_HEADER_NAME]), "ethernet");
    EXPECT_EQ(word(hs[1][DL_ATTR_DPIPE_HEADER_ID]), 2u);
    auto fields = nests_in(hs[1][DL_ATTR_DPIPE_HEADER_FIELDS]);
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(text(fields[0][DL_ATTR_DPIPE_FIELD_NAME]), "destination ip");
    EXPECT_EQ(word(fields[0][DL_ATTR_DPIPE_FIELD_BITWIDTH]), 128u);
}

}  // namespace
}  // namespace varnu::dltest
