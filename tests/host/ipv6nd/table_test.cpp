// The IPv6 neighbour table: its hash over the four key words, the constructor's choice of state,
// link-layer address and operations by key and device, which probe an entry's count asks
// for, the refusal of entries on a device without IPv6, and the handler of the time settings
// (the deprecated names' warnings, units, and the new reachable time after a write).
#include "nd_fixture.h"
#include "../skb/skb_fixture.h"

#include <asm/current.h>
#include <host_console.h>
#include <host_hooks.h>

#include <net/neighbour.h>
#include <net/af_netlink.h>
#include <uapi/varnu/in_route.h>
#include <varnu/sched.h>
#include <varnu/sysctl.h>

#include <algorithm>

#include "../../../net/ipv6/ndisc_internal.h"

namespace varnu::ndtest {
namespace {

TEST(NdiscTable, HashWeighsEveryKeyWordAndTheDevice)
{
    const u32 seeds[4] = {3, 5, 7, 11};
    u32 key[4] = {0x10, 0x20, 0x30, 0x40};
    const auto* dev = reinterpret_cast<const net_device*>(uintptr_t(0x1000));
    const u32 devid = u32(reinterpret_cast<uintptr_t>(dev));
    EXPECT_EQ(ndisc_key_hash(key, dev, seeds), (0x10u ^ devid) * 3 + 0x20u * 5 + 0x30u * 7 + 0x40u * 11);
    const u32 base = ndisc_key_hash(key, dev, seeds);
    for (int w = 0; w < 4; w++) {
        u32 other[4] = {0x10, 0x20, 0x30, 0x40};
        other[w] ^= 1;
        EXPECT_NE(ndisc_key_hash(other, dev, seeds), base) << "word " << w;
    }
    EXPECT_NE(ndisc_key_hash(key, reinterpret_cast<const net_device*>(uintptr_t(0x2000)), seeds), base);
}

TEST(NdiscTable, KeysMatchWholeAndMulticastIsTheFirstByte)
{
    fake_device d;
    fake_entry e(&d.dev, GLOBAL7);
    EXPECT_TRUE(ndisc_key_match(e.n, &GLOBAL7));
    in6_addr last = GLOBAL7;
    last.s6_addr[15] ^= 1;
    EXPECT_FALSE(ndisc_key_match(e.n, &last)) << "the last byte counts";
    EXPECT_TRUE(ndisc_key_is_mcast(&ALL_NODES));
    EXPECT_FALSE(ndisc_key_is_mcast(&GLOBAL7));
}

// Header operations that build headers but cannot cache them.
const header_ops uncached_header_ops = {};

struct construct_case {
    const char* what;
    in6_addr key;
    u32 flags;
    const header_ops* headers;
    u8 state;
    u8 addr_type;
    std::vector<u8> lladdr;  // empty: not looked at
    const neigh_resolver_ops* ops;
};

TEST(NdiscTable, ConstructorChoosesStateAddressAndOperations)
{
    const std::vector<u8> own = {0x02, 0, 0, 0, 0, 0x0a};
    const construct_case cases[] = {
        {"all-nodes on Ethernet: resolved from the group", ALL_NODES, 0, &eth_header_ops, NUD_NO_RESOLVE,
         RTN_MULTICAST, {0x33, 0x33, 0, 0, 0, 1}, &ndisc_cached_header_ops},
        {"a unicast neighbour resolves", GLOBAL7, 0, &eth_header_ops, NUD_BLANK, RTN_UNICAST, {},
         &ndisc_cached_header_ops},
        {"headers that cannot be cached", GLOBAL7, 0, &uncached_header_ops, NUD_BLANK, RTN_UNICAST, {},
         &ndisc_resolving_ops},
        {"loopback: the device's own address, local", GLOBAL7, IFACE_LOOPBACK, &eth_header_ops, NUD_NO_RESOLVE,
         RTN_LOCAL, own, &ndisc_cached_header_ops},
        {"no-ARP: the device's own address", GLOBAL7, IFACE_NOARP, &uncached_header_ops, NUD_NO_RESOLVE, RTN_UNICAST,
         own, &ndisc_resolving_ops},
        {"point-to-point: the broadcast address", GLOBAL7, IFACE_POINTOPOINT, &eth_header_ops, NUD_NO_RESOLVE,
         RTN_UNICAST, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, &ndisc_cached_header_ops},
        {"no header operations: sent as it is", GLOBAL7, 0, nullptr, NUD_NO_RESOLVE, RTN_UNICAST, {},
         &ndisc_headerless_ops},
    };
    for (const auto& c : cases) {
        fake_device d;
        d.dev.header_ops = c.headers;
        d.dev.flags = c.flags;
        fake_entry e(&d.dev, c.key);
        ASSERT_EQ(ndisc_neigh_init(e.n), 0) << c.what;
        EXPECT_EQ(e.n->state, c.state) << c.what;
        EXPECT_EQ(e.n->addr_type, c.addr_type) << c.what;
        EXPECT_EQ(e.n->resolver_ops, c.ops) << c.what;
        if (!c.lladdr.empty())
            EXPECT_EQ(std::vector<u8>(e.n->lladdr, e.n->lladdr + 6), c.lladdr) << c.what;
        // A resolved entry sends at once; an unresolved one through resolution.
        auto* expected = (c.state & NUD_USABLE) ? c.ops->fast_output : c.ops->slow_output;
        EXPECT_EQ(e.n->output_fn, expected) << c.what;
    }
}

TEST(NdiscTable, ConstructorTakesTheDeviceParameterSet)
{
    fake_device d;
    neigh_params dev_params{};
    atomic_set(&dev_params.refcount, 1);
    d.idev.nd_params = &dev_params;
    const int table_refs = atomic_read(&nd_tbl.params.refcount);
    atomic_inc(&nd_tbl.params.refcount);  // the allocation's reference
    fake_entry e(&d.dev, GLOBAL7);
    ASSERT_EQ(ndisc_neigh_init(e.n), 0);
    EXPECT_EQ(e.n->params, &dev_params);
    EXPECT_EQ(atomic_read(&dev_params.refcount), 2);
    EXPECT_EQ(atomic_read(&nd_tbl.params.refcount), table_refs);
    atomic_dec(&dev_params.refcount);
}

TEST(NdiscTable, NoEntriesWithoutIPv6)
{
    fake_device d;
    d.dev.ip6_state = nullptr;
    fake_entry e(&d.dev, GLOBAL7);
    EXPECT_EQ(ndisc_neigh_init(e.n), -EINVAL);

    nl_ext_ack ack{};
    EXPECT_FALSE(ndisc_entry_allowed(&d.dev, &ack));
    d.dev.ip6_state = &d.idev;
    d.idev.conf.disable_ipv6 = 1;
    nl_ext_ack ack2{};
    EXPECT_FALSE(ndisc_entry_allowed(&d.dev, &ack2));
    ASSERT_NE(ack2.msg, nullptr);
    EXPECT_STREQ(ack2.msg, "IPv6 is disabled on this device");
    d.idev.conf.disable_ipv6 = 0;
    EXPECT_TRUE(ndisc_entry_allowed(&d.dev, nullptr));
}

struct probe_case {
    int probes;
    int ucast;
    int app;
    ndisc_probe_kind kind;
};

TEST(NdiscTable, ProbeCountChoosesUnicastApplicationOrMulticast)
{
    const probe_case cases[] = {
        {0, 3, 0, ndisc_probe_kind::unicast},     {2, 3, 0, ndisc_probe_kind::unicast},
        {3, 3, 0, ndisc_probe_kind::multicast},   {7, 3, 0, ndisc_probe_kind::multicast},
        {3, 3, 2, ndisc_probe_kind::application}, {4, 3, 2, ndisc_probe_kind::application},
        {5, 3, 2, ndisc_probe_kind::multicast},   {0, 0, 0, ndisc_probe_kind::multicast},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ndisc_probe_choice(c.probes, c.ucast, c.app), c.kind)
            << c.probes << " probes, " << c.ucast << " unicast, " << c.app << " application";
}

// The time entries of a parameter set, as the neighbour core registers them.
struct time_entries {
    neigh_params p{};
    sysctl_table retrans{}, base{}, base_ms{}, other{};
    explicit time_entries(net_device* dev)
    {
        p.netdev = dev;
        p.values[NEIGH_VAR_RETRANS_TIME] = 250;
        p.values[NEIGH_VAR_BASE_REACHABLE_TIME] = 7500;
        auto fill = [&](sysctl_table& t, const char* name, enum neigh_var v) {
            t.procname = name;
            t.data = &p.values[v];
            t.maxlen = sizeof(int);
            t.mode = 0644;
            t.proc_handler = reinterpret_cast<sysctl_handler>(ndisc_parm_sysctl_handler);
            t.extra1 = dev;
            t.extra2 = &p;
        };
        fill(retrans, "retrans_time", NEIGH_VAR_RETRANS_TIME);
        fill(base, "base_reachable_time", NEIGH_VAR_BASE_REACHABLE_TIME);
        fill(base_ms, "base_reachable_time_ms", NEIGH_VAR_BASE_REACHABLE_TIME);
        fill(other, "mcast_solicit", NEIGH_VAR_MCAST_SOLICIT);
    }
};

std::string read_entry(const sysctl_table* t)
{
    char buf[64] = {};
    size_t len = sizeof(buf) - 1;
    s64 pos = 0;
    EXPECT_EQ(ndisc_parm_sysctl_handler(t, 0, buf, &len, &pos), 0) << t->procname;
    return std::string(buf, len);
}

int write_entry(const sysctl_table* t, const char* text)
{
    std::string buf = text;
    size_t len = buf.size();
    s64 pos = 0;
    return ndisc_parm_sysctl_handler(t, 1, buf.data(), &len, &pos);
}

// A write announces the device's IPv6 link block: buffers come from freshly booted caches.
class NdiscSettings : public skbtest::SkbTest {
protected:
    void SetUp() override
    {
        SkbTest::SetUp();
        ndisc_host_reset_warnings();
    }
};

TEST_F(NdiscSettings, DeprecatedNamesWarnOncePerProcessAndFiveTimesInAll)
{
    fake_device d;
    time_entries t(&d.dev);
    host::console_capture cap;
    EXPECT_EQ(read_entry(&t.retrans), "250\n") << "retrans_time is the value as it is";
    EXPECT_EQ(read_entry(&t.retrans), "250\n");
    EXPECT_EQ(cap.count("is using deprecated sysctl"), 1) << cap.text();
    EXPECT_TRUE(cap.has("net.ipv6.neigh.nd0.retrans_time - use net.ipv6.neigh.nd0.retrans_time_ms instead"))
        << cap.text();
    EXPECT_EQ(read_entry(&t.base_ms), "30000\n") << "the _ms form never warns";
    EXPECT_EQ(cap.count("is using deprecated sysctl"), 1);

    // Other process names: at most five warnings in all.
    char saved[sizeof(current->comm)];
    memcpy(saved, current->comm, sizeof(saved));
    for (int i = 0; i < 8; i++) {
        snprintf(current->comm, sizeof(current->comm), "proc%d", i);
        EXPECT_EQ(read_entry(&t.base), "30\n") << "base_reachable_time is in seconds";
    }
    memcpy(current->comm, saved, sizeof(saved));
    EXPECT_EQ(cap.count("is using deprecated sysctl"), 5) << cap.text();
}

TEST_F(NdiscSettings, BaseReachableWriteDrawsANewReachableTime)
{
    fake_device d;
    time_entries t(&d.dev);
    d.idev.nd_params = &t.p;
    d.idev.updated = 0;
    jiffies = 1000;
    std::vector<int> seen;
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(write_entry(&t.base_ms, "60000"), 0);
        EXPECT_EQ(t.p.values[NEIGH_VAR_BASE_REACHABLE_TIME], 15000);
        // Drawn from half the base up to (not including) one and a half times it.
        EXPECT_GE(t.p.reachable_time, 30 * 250);
        EXPECT_LT(t.p.reachable_time, 90 * 250);
        seen.push_back(t.p.reachable_time);
    }
    EXPECT_NE(*std::min_element(seen.begin(), seen.end()), *std::max_element(seen.begin(), seen.end()))
        << "the reachable time is random";
    EXPECT_EQ(d.idev.updated, 1000u) << "the device's change time is set";
    EXPECT_TRUE(t.p.values_set & (1u << NEIGH_VAR_BASE_REACHABLE_TIME));

    t.p.reachable_time = 1;
    ASSERT_EQ(write_entry(&t.retrans, "100"), 0);
    EXPECT_EQ(t.p.values[NEIGH_VAR_RETRANS_TIME], 100);
    EXPECT_EQ(t.p.reachable_time, 1) << "other entries leave the reachable time";
    EXPECT_EQ(write_entry(&t.other, "5"), -1) << "an entry that is not a time entry";
}

}  // namespace
}  // namespace varnu::ndtest
