// The net.ipv4 settings' handlers over the initial namespace and a second one (its rows moved
// onto its own state as a namespace's copy of the table is): the port range's order, floor
// and parity warning, the unprivileged-port floor, the ping group range's empty form, limits
// of plain rows, and the early-demultiplex switch that only the initial namespace decides.
#include "../netpath/netpath_fixture.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <net/ipv4_sysctl.h>
#include <net/net_namespace.h>
#include <net/protocol.h>
#include <uapi/varnu/in.h>
#include <varnu/errno.h>
#include <varnu/sysctl.h>

namespace varnu::ipv4statstest {
namespace {

// The table ends at a row whose procname is null. An unknown name records a failure and comes back
// as null, which row() dereferences at once, so the name must be in the table.
const sysctl_table* template_row(const sysctl_table* table, const char* name)
{
    for (const sysctl_table* t = table; t->procname; t++)
        if (!strcmp(t->procname, name))
            return t;
    ADD_FAILURE() << name;
    return nullptr;
}

// The row as the namespace's copy of the table has it.
sysctl_table row(net_namespace* net, const char* name)
{
    sysctl_table t = *template_row(ipv4_net_sysctl_table, name);
    // The template's data pointers lead into init_net, so adding the byte distance between the two
    // namespaces gives the same field in net. For init_net the distance is zero. This works only
    // for rows whose data lies inside the namespace.
    t.data = static_cast<char*>(t.data) + (reinterpret_cast<char*>(net) - reinterpret_cast<char*>(&init_net));
    return t;
}

int write_row(net_namespace* net, const char* name, const char* text)
{
    sysctl_table t = row(net, name);
    std::string buf = text;
    size_t len = buf.size();
    s64 pos = 0;
    return t.proc_handler(&t, 1, buf.data(), &len, &pos);
}

std::string read_row(net_namespace* net, const char* name)
{
    sysctl_table t = row(net, name);
    std::vector<char> buf(256, '\0');
    // len carries the room in and the length of the text out.
    size_t len = buf.size() - 1;
    s64 pos = 0;
    EXPECT_EQ(t.proc_handler(&t, 0, buf.data(), &len, &pos), 0) << name;
    return std::string(buf.data(), len);
}

int early_demux_hook(skbuff*) { return 0; }

class Settings : public nettest::NetpathTest {
protected:
    net_namespace* other = nullptr;
    ipv4_net_state saved_init{};

    // Gives both namespaces the same starting values, which the expected texts below count on. The
    // locks are set up here because other begins as zeroed memory, and the parity flag is cleared
    // so the warning case does not depend on what ran before.
    static void socket_defaults(net_namespace* net)
    {
        ipv4_net_state& v4 = net->ipv4;
        seqlock_init(&v4.ip_local_ports_lock);
        seqlock_init(&v4.ping_group_range_lock);
        v4.sysctl_ip_local_port_range[0] = 32768;
        v4.sysctl_ip_local_port_range[1] = 60999;
        v4.sysctl_ping_group_range[0] = {1};
        v4.sysctl_ping_group_range[1] = {0};
        v4.sysctl_ip_unprivileged_port_start = 1024;
        v4.ip_local_ports_parity_warned = false;
        v4.sysctl_tcp_syn_retries = 6;
        v4.sysctl_tcp_adv_win_scale = 1;
        v4.sysctl_ip_default_ttl = 64;
        v4.sysctl_tcp_early_demux = 1;
    }

    void SetUp() override
    {
        NetpathTest::SetUp();
        // Saved before socket_defaults() overwrites the same state; TearDown() copies the bytes
        // back whole.
        memcpy(static_cast<void*>(&saved_init), &init_net.ipv4, sizeof(saved_init));
        other = static_cast<net_namespace*>(calloc(1, sizeof(net_namespace)));
        ASSERT_NE(other, nullptr);
        socket_defaults(&init_net);
        socket_defaults(other);
    }

    void TearDown() override
    {
        memcpy(static_cast<void*>(&init_net.ipv4), &saved_init, sizeof(saved_init));
        // If the allocation failed, SetUp() stopped there and other is still null, which free()
        // accepts.
        free(other);
        NetpathTest::TearDown();
    }
};

TEST_F(Settings, LocalPortRangeOrderAndFloor)
{
    // The rows run in order on one namespace and build on each other: after 1024 65535 is
    // accepted, the three refused writes that follow must still read back that range. The floor of
    // 1024 is the unprivileged start from socket_defaults(). The last row shows that equal ends
    // are accepted.
    struct {
        const char* text;
        int err;
        const char* after;
    } cases[] = {
        {"60999 32768", -EINVAL, "32768\t60999\n"},  // high below low
        {"1024 65535", 0, "1024\t65535\n"},          // low at the unprivileged start
        {"1000 65535", -EINVAL, "1024\t65535\n"},    // low below it
        {"0 100", -EINVAL, "1024\t65535\n"},         // outside 1..65535
        {"2000 70000", -EINVAL, "1024\t65535\n"},
        {"40000 40000", 0, "40000\t40000\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_row(&init_net, "ip_local_port_range", c.text), c.err) << c.text;
        EXPECT_EQ(read_row(&init_net, "ip_local_port_range"), c.after) << c.text;
    }
    EXPECT_EQ(read_row(other, "ip_local_port_range"), "32768\t60999\n") << "the other namespace's own";
}

TEST_F(Settings, SameParityWarnedOncePerNamespace)
{
    const char* message = "ip_local_port_range: prefer different parity for start/end values.";
    ASSERT_EQ(write_row(&init_net, "ip_local_port_range", "32769 61000"), 0);
    EXPECT_EQ(log.find(message), std::string::npos) << "different parity";
    // 32768 and 61000 are both even, so this write warns, yet it still succeeds.
    ASSERT_EQ(write_row(&init_net, "ip_local_port_range", "32768 61000"), 0);
    size_t first = log.find(message);
    ASSERT_NE(first, std::string::npos);
    ASSERT_EQ(write_row(&init_net, "ip_local_port_range", "32770 61000"), 0);
    // Searching from first + 1 finds only a second copy of the message. This check has to come
    // before the write to other, which adds one.
    EXPECT_EQ(log.find(message, first + 1), std::string::npos) << "warned twice";
    EXPECT_EQ(read_row(&init_net, "ip_local_port_range"), "32770\t61000\n");
    ASSERT_EQ(write_row(other, "ip_local_port_range", "32768 61000"), 0);
    EXPECT_NE(log.find(message, first + 1), std::string::npos) << "the other namespace warns on its own";
}

TEST_F(Settings, UnprivilegedPortStartStaysBelowTheRange)
{
    // The range starts at 32768, so a start of 40000 would reach into it. A start equal to the low
    // port is accepted, as the write of 32768 below shows.
    EXPECT_EQ(write_row(&init_net, "ip_unprivileged_port_start", "40000"), -EINVAL);
    EXPECT_EQ(read_row(&init_net, "ip_unprivileged_port_start"), "1024\n");
    EXPECT_EQ(write_row(&init_net, "ip_unprivileged_port_start", "70000"), -EINVAL);
    EXPECT_EQ(write_row(&init_net, "ip_unprivileged_port_start", "32768"), 0);
    EXPECT_EQ(read_row(&init_net, "ip_unprivileged_port_start"), "32768\n");
    EXPECT_EQ(write_row(&init_net, "ip_unprivileged_port_start", "0"), 0);
    EXPECT_EQ(read_row(other, "ip_unprivileged_port_start"), "1024\n");
}

TEST_F(Settings, PingGroupRange)
{
    EXPECT_EQ(read_row(&init_net, "ping_group_range"), "1\t0\n");
    ASSERT_EQ(write_row(&init_net, "ping_group_range", "100 200"), 0);
    EXPECT_EQ(read_row(&init_net, "ping_group_range"), "100\t200\n");
    EXPECT_EQ(init_net.ipv4.sysctl_ping_group_range[0].val, 100u);
    // A high end below the low one is not an error here, unlike for the port range: the write
    // succeeds and the pair reads back as 1 0, the empty form the namespace starts with.
    ASSERT_EQ(write_row(&init_net, "ping_group_range", "100 50"), 0);
    EXPECT_EQ(read_row(&init_net, "ping_group_range"), "1\t0\n") << "an empty range admits no group";
    EXPECT_EQ(write_row(&init_net, "ping_group_range", "-1 5"), -EINVAL);
    // 2147483648 is one more than the largest signed 32-bit value, which the write to other below
    // may use.
    EXPECT_EQ(write_row(&init_net, "ping_group_range", "0 2147483648"), -EINVAL);
    EXPECT_EQ(read_row(&init_net, "ping_group_range"), "1\t0\n");
    ASSERT_EQ(write_row(other, "ping_group_range", "0 2147483647"), 0);
    EXPECT_EQ(read_row(other, "ping_group_range"), "0\t2147483647\n");
    EXPECT_EQ(read_row(&init_net, "ping_group_range"), "1\t0\n");
}

TEST_F(Settings, LimitsOfPlainRows)
{
    // Values carry over from row to row within other: the 127 accepted for tcp_syn_retries is what
    // the unparsable x must leave in place at the end. Refused numbers sit right beside accepted
    // ones, such as 256 and 255, or -32 and -31.
    struct {
        const char* name;
        const char* text;
        int err;
        const char* after;
    } cases[] = {
        {"ip_default_ttl", "0", -EINVAL, "64\n"},
        {"ip_default_ttl", "256", -EINVAL, "64\n"},
        {"ip_default_ttl", "255", 0, "255\n"},
        {"tcp_syn_retries", "0", -EINVAL, "6\n"},
        {"tcp_syn_retries", "128", -EINVAL, "6\n"},
        {"tcp_syn_retries", "127", 0, "127\n"},
        {"tcp_adv_win_scale", "-32", -EINVAL, "1\n"},
        {"tcp_adv_win_scale", "-31", 0, "-31\n"},
        {"tcp_syn_retries", "x", -EINVAL, "127\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write_row(other, c.name, c.text), c.err) << c.name << " " << c.text;
        EXPECT_EQ(read_row(other, c.name), c.after) << c.name << " " << c.text;
    }
    EXPECT_EQ(read_row(&init_net, "ip_default_ttl"), "64\n");
    EXPECT_EQ(read_row(&init_net, "tcp_syn_retries"), "6\n");
}

TEST_F(Settings, EarlyDemuxFollowsTheInitialNamespace)
{
    inet_protocol proto{};
    proto.early_demux_handler = early_demux_hook;
    proto.early_demux = early_demux_hook;
    // The real entry is put aside while a local record stands in for TCP. It has to go back at the
    // end, since proto is gone once the case returns.
    const inet_protocol* saved = inet_protos[IPPROTO_TCP];
    inet_protos[IPPROTO_TCP] = &proto;

    ASSERT_EQ(write_row(other, "tcp_early_demux", "0"), 0);
    EXPECT_EQ(other->ipv4.sysctl_tcp_early_demux, 0);
    EXPECT_EQ(proto.early_demux, early_demux_hook) << "another namespace does not decide";
    ASSERT_EQ(write_row(&init_net, "tcp_early_demux", "0"), 0);
    EXPECT_EQ(proto.early_demux, nullptr);
    ASSERT_EQ(write_row(other, "tcp_early_demux", "1"), 0);
    EXPECT_EQ(proto.early_demux, nullptr) << "the initial namespace's 0 still holds";
    ASSERT_EQ(write_row(&init_net, "tcp_early_demux", "1"), 0);
    // early_demux was null until this write, so the pointer that returns comes from
    // early_demux_handler, the record's other copy.
    EXPECT_EQ(proto.early_demux, early_demux_hook);

    inet_protos[IPPROTO_TCP] = saved;
}

}  // namespace
}  // namespace varnu::ipv4statstest
