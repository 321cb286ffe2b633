// The sysctl directories of neighbour parameter sets: the entries of a default and a device
// directory with their units, the packet form of the queue limit, the bounds, the reachable
// time drawn again after a base write, a protocol's handlers, and a default's value reaching
// only the device sets that never had it written.
#include "neigh_fixture.h"

#include <net/net_sysctl.h>
#include <varnu/sysctl.h>

#include <string>
#include <vector>

namespace neightest {
namespace {

class NeighSysctlTest : public NeighTest {
protected:
    std::vector<neigh_params*> registered;

    static void SetUpTestSuite()
    {
        static const bool started = [] { return net_sysctl_start_up() == 0; }();
        ASSERT_TRUE(started);
    }
    void SetUp() override
    {
        NeighTest::SetUp();
        tbl.family = 2;  // the directories are named for IPv4 or IPv6
    }
    void TearDown() override
    {
        for (neigh_params* p : registered)
            neigh_sysctl_unregister(p);
        NeighTest::TearDown();
    }

    int reg(net_device* d, neigh_params* p, neigh_sysctl_handler handler = nullptr)
    {
        int err = neigh_sysctl_register(d, p, handler);
        if (!err)
            registered.push_back(p);
        return err;
    }
    static const sysctl_table* entry_of(neigh_params* p, const char* name)
    {
        auto* h = static_cast<sysctl_header*>(p->sysctl_header);
        for (const sysctl_table* t = h->ctl_table_arg; t->procname; t++)
            if (std::string(t->procname) == name)
                return t;
        ADD_FAILURE() << name;
        return nullptr;
    }
    static int write(neigh_params* p, const char* name, const char* text)
    {
        const sysctl_table* t = entry_of(p, name);
        std::string buf = text;
        size_t len = buf.size();
        s64 pos = 0;
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    }
    static std::string read(neigh_params* p, const char* name)
    {
        const sysctl_table* t = entry_of(p, name);
        std::vector<char> buf(64, '\0');
        size_t len = buf.size() - 1;
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf.data(), &len, &pos), 0) << name;
        return std::string(buf.data(), len);
    }
    static std::vector<std::string> names(neigh_params* p)
    {
        std::vector<std::string> out;
        auto* h = static_cast<sysctl_header*>(p->sysctl_header);
        for (const sysctl_table* t = h->ctl_table_arg; t->procname; t++)
            out.push_back(t->procname);
        return out;
    }
};

const std::vector<std::string> SET_ENTRY_NAMES = {
    "mcast_solicit", "ucast_solicit",    "app_solicit",   "mcast_resolicit", "retrans_time",
    "base_reachable_time", "delay_first_probe_time", "gc_stale_time", "unres_qlen_bytes", "proxy_qlen",
    "anycast_delay", "proxy_delay",      "locktime",      "unres_qlen",      "retrans_time_ms",
    "base_reachable_time_ms",
};

TEST_F(NeighSysctlTest, DefaultDirectoryShowsEachValueInItsUnit)
{
    ASSERT_EQ(reg(nullptr, &tbl.params), 0);
    std::vector<std::string> expect = SET_ENTRY_NAMES;
    for (const char* n : {"gc_interval", "gc_thresh1", "gc_thresh2", "gc_thresh3"})
        expect.push_back(n);
    EXPECT_EQ(names(&tbl.params), expect);

    struct row {
        const char* name;
        const char* text;
    } rows[] = {
        {"mcast_solicit", "3\n"},
        {"retrans_time", "100\n"},         // 250 ticks in hundredths
        {"retrans_time_ms", "1000\n"},
        {"base_reachable_time", "30\n"},   // 7500 ticks in seconds
        {"base_reachable_time_ms", "30000\n"},
        {"gc_stale_time", "60\n"},
        {"unres_qlen_bytes", "180224\n"},
        {"unres_qlen", "91\n"},            // 180224 / 1962
        {"locktime", "100\n"},
        {"gc_interval", "30\n"},
        {"gc_thresh3", "1024\n"},
    };
    for (const row& c : rows)
        EXPECT_EQ(read(&tbl.params, c.name), c.text) << c.name;

    ASSERT_EQ(write(&tbl.params, "gc_thresh1", "64"), 0);
    EXPECT_EQ(tbl.gc_thresh1, 64);
    ASSERT_EQ(write(&tbl.params, "retrans_time_ms", "400"), 0);
    EXPECT_EQ(neigh_var(&tbl.params, NEIGH_VAR_RETRANS_TIME), 100);
    EXPECT_EQ(read(&tbl.params, "retrans_time"), "40\n") << "the two share one value";
}

TEST_F(NeighSysctlTest, QueueLimitInPacketsAndBounds)
{
    ASSERT_EQ(reg(nullptr, &tbl.params), 0);
    ASSERT_EQ(write(&tbl.params, "unres_qlen", "10"), 0);
    EXPECT_EQ(neigh_var(&tbl.params, NEIGH_VAR_UNRES_QLEN_BYTES), 19620);
    EXPECT_EQ(read(&tbl.params, "unres_qlen_bytes"), "19620\n");
    EXPECT_EQ(read(&tbl.params, "unres_qlen"), "10\n");
    EXPECT_EQ(write(&tbl.params, "unres_qlen", "1094539"), -EINVAL) << "its bytes would pass the counter";
    EXPECT_EQ(neigh_var(&tbl.params, NEIGH_VAR_UNRES_QLEN_BYTES), 19620);
    ASSERT_EQ(write(&tbl.params, "unres_qlen", "1094538"), 0);
    EXPECT_EQ(write(&tbl.params, "ucast_solicit", "-1"), -EINVAL);
    EXPECT_EQ(neigh_var(&tbl.params, NEIGH_VAR_UCAST_SOLICIT), 3);
}

TEST_F(NeighSysctlTest, BaseWriteDrawsTheReachableTimeAgain)
{
    ASSERT_EQ(reg(nullptr, &tbl.params), 0);
    ASSERT_NE(tbl.params.reachable_time, 0);
    ASSERT_EQ(write(&tbl.params, "base_reachable_time", "0"), 0);
    EXPECT_EQ(tbl.params.reachable_time, 0) << "a base of 0 gives 0";
    ASSERT_EQ(write(&tbl.params, "base_reachable_time_ms", "1000"), 0);
    EXPECT_GE(tbl.params.reachable_time, 125);
    EXPECT_LT(tbl.params.reachable_time, 375);
}

int protocol_handler(const sysctl_table*, int, void*, size_t*, s64*)
{
    return 0;
}

TEST_F(NeighSysctlTest, DeviceDirectoryAndProtocolHandlers)
{
    neigh_params* p = neigh_parms_alloc(dev, &tbl);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(reg(dev, p, protocol_handler), 0);
    EXPECT_EQ(names(p), SET_ENTRY_NAMES) << "a device's directory has no table entries";
    for (const char* n : {"retrans_time", "base_reachable_time", "retrans_time_ms", "base_reachable_time_ms"})
        EXPECT_EQ(entry_of(p, n)->proc_handler, protocol_handler) << n;
    EXPECT_NE(entry_of(p, "gc_stale_time")->proc_handler, protocol_handler);
    neigh_sysctl_unregister(p);
    registered.clear();
    neigh_parms_release(&tbl, p);
}

TEST_F(NeighSysctlTest, DefaultReachesOnlyDeviceSetsNeverWritten)
{
    ASSERT_EQ(reg(nullptr, &tbl.params), 0);
    neigh_params* written = neigh_parms_alloc(dev, &tbl);
    ASSERT_NE(written, nullptr);
    net_device* dev2 = alloc_etherdev(0);
    ASSERT_NE(dev2, nullptr);
    neigh_params* untouched = neigh_parms_alloc(dev2, &tbl);
    ASSERT_NE(untouched, nullptr);
    ASSERT_EQ(reg(dev, written), 0);

    ASSERT_EQ(write(written, "gc_stale_time", "120"), 0);
    ASSERT_EQ(write(&tbl.params, "gc_stale_time", "90"), 0);
    EXPECT_EQ(neigh_var(written, NEIGH_VAR_GC_STALE_TIME), 120 * 250) << "written explicitly: kept";
    EXPECT_EQ(neigh_var(untouched, NEIGH_VAR_GC_STALE_TIME), 90 * 250) << "never written: follows";
    EXPECT_EQ(neigh_var(untouched, NEIGH_VAR_UCAST_SOLICIT), 3) << "only the written value travels";

    // A refused write still counts as set.
    EXPECT_EQ(write(written, "mcast_solicit", "-5"), -EINVAL);
    ASSERT_EQ(write(&tbl.params, "mcast_solicit", "7"), 0);
    EXPECT_EQ(neigh_var(written, NEIGH_VAR_MCAST_SOLICIT), 3);
    EXPECT_EQ(neigh_var(untouched, NEIGH_VAR_MCAST_SOLICIT), 7);

    neigh_sysctl_unregister(written);
    registered.pop_back();
    neigh_parms_release(&tbl, written);
    neigh_parms_release(&tbl, untouched);
    rcu_barrier();
    free_netdev(dev2);
}

}  // namespace
}  // namespace neightest
