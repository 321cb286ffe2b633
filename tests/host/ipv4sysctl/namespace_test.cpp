// The net.ipv4 tables across namespaces: the initial namespace's table is the template, a new
// namespace gets a copy whose rows reach its own values (TCP's buffer sizes and algorithm
// copied from the initial namespace at its creation), a write through one namespace's copy
// leaves the other alone, and tear-down gives everything back.
#include "../netdev/netdev_fixture.h"

#include <net/icmp.h>
#include <net/ipv4_sysctl.h>
#include <net/udp.h>
#include <net/net_sysctl.h>
#include <net/tcp.h>
#include <varnu/err.h>
#include <varnu/sysctl.h>

namespace varnu::ipv4sysctltest {
namespace {

class Ipv4Tables : public netdevtest::NetdevTest {
protected:
    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        // The flag keeps both start-ups to one successful run per process, even if the suite's
        // set-up runs again.
        static bool started;
        if (!started) {
            ASSERT_EQ(net_sysctl_start_up(), 0);
            ASSERT_EQ(ipv4_sysctl_start_up(), 0);
            started = true;
        }
    }

    // Walks the table registered for the namespace rather than the template, so the row's data
    // pointer is the one in use. An unknown name gives null, which write_row() dereferences, so
    // the name must exist.
    static const sysctl_table* row_of(net_namespace* n, const char* name)
    {
        for (const sysctl_table* t = n->ipv4.ipv4_sysctls->ctl_table_arg; t->procname; t++)
            if (!strcmp(t->procname, name))
                return t;
        ADD_FAILURE() << name;
        return nullptr;
    }

    static int write_row(net_namespace* n, const char* name, const char* text)
    {
        const sysctl_table* t = row_of(n, name);
        std::string buf = text;
        size_t len = buf.size();
        s64 pos = 0;
        // Calling the handler directly leaves the row's mode out of play.
        return t->proc_handler(t, 1, buf.data(), &len, &pos);
    }
};

TEST_F(Ipv4Tables, NewNamespaceGetsItsOwnCopy)
{
    ASSERT_NE(init_net.ipv4.ipv4_sysctls, nullptr);
    EXPECT_EQ(init_net.ipv4.ipv4_sysctls->ctl_table_arg, ipv4_net_sysctl_table);
    const tcp_congestion_ops* init_default = init_net.ipv4.tcp_congestion_control_ops;
    EXPECT_NE(init_default, nullptr);
    int saved_wmem = init_net.ipv4.sysctl_tcp_wmem[2];
    int saved_rmem = init_net.ipv4.sysctl_tcp_rmem[1];
    init_net.ipv4.sysctl_tcp_wmem[2] = 70000;
    init_net.ipv4.sysctl_tcp_rmem[1] = 90000;

    net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    // init_net gets its own values back before n is looked at. The 70000 and 90000 found in n
    // below therefore show a copy made at creation, not storage shared with init_net.
    init_net.ipv4.sysctl_tcp_wmem[2] = saved_wmem;
    init_net.ipv4.sysctl_tcp_rmem[1] = saved_rmem;
    ASSERT_NE(n->ipv4.ipv4_sysctls, nullptr);
    const sysctl_table* copy = n->ipv4.ipv4_sysctls->ctl_table_arg;
    EXPECT_NE(copy, ipv4_net_sysctl_table);
    // The row must point at the field inside n, which is what keeps a write through the copy in
    // this namespace. For the reserved ports the row points at a pointer field, and that pointer
    // must be filled too.
    EXPECT_EQ(row_of(n, "tcp_syn_retries")->data, &n->ipv4.sysctl_tcp_syn_retries);
    EXPECT_EQ(row_of(n, "ip_default_ttl")->data, &n->ipv4.sysctl_ip_default_ttl);
    EXPECT_EQ(row_of(n, "ip_local_reserved_ports")->data, &n->ipv4.sysctl_local_reserved_ports);
    EXPECT_NE(n->ipv4.sysctl_local_reserved_ports, nullptr);
    EXPECT_EQ(n->ipv4.sysctl_tcp_wmem[2], 70000) << "copied at creation";
    EXPECT_EQ(n->ipv4.sysctl_tcp_rmem[1], 90000);
    EXPECT_EQ(n->ipv4.tcp_congestion_control_ops, init_default) << "the initial namespace's default";
    EXPECT_EQ(n->ipv4.sysctl_tcp_syn_retries, 6);
    EXPECT_EQ(n->ipv4.sysctl_udp_rmem_min, 4096);

    ASSERT_EQ(write_row(n, "tcp_syn_retries", "3"), 0);
    EXPECT_EQ(n->ipv4.sysctl_tcp_syn_retries, 3);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_syn_retries, 6);
    // The copy keeps the row's limits: 0 is refused and the 3 stays.
    EXPECT_EQ(write_row(n, "tcp_syn_retries", "0"), -EINVAL);
    EXPECT_EQ(n->ipv4.sysctl_tcp_syn_retries, 3);
    // n must not be touched once this reference is given up.
    put_net(n);
    net_cleanup_batch();
}

TEST_F(Ipv4Tables, GlobalRowsAndTheirLimits)
{
    // Unlike row_of(), a missing name gives null without recording a failure.
    auto global_row = [](const char* name) -> const sysctl_table* {
        for (const sysctl_table* t = ipv4_global_sysctl_table; t->procname; t++)
            if (!strcmp(t->procname, name))
                return t;
        return nullptr;
    };
    const sysctl_table* t = global_row("fib_sync_mem");
    ASSERT_NE(t, nullptr);
    // One below 65536 and one above 67108864 (64 KiB and 64 MiB). Both must be refused and leave
    // the value at 524288.
    for (const char* text : {"65535", "67108865"}) {
        std::string buf = text;
        size_t len = buf.size();
        s64 pos = 0;
        EXPECT_NE(t->proc_handler(t, 1, buf.data(), &len, &pos), 0) << text;
        EXPECT_EQ(sysctl_fib_sync_mem, 524288u);
    }
    EXPECT_GE(sysctl_tcp_mem[1], 128ul);
    // The division comes first and drops the remainder, so the order matters: 130 / 4 * 3 is 96,
    // while 130 * 3 / 4 would be 97.
    EXPECT_EQ(sysctl_tcp_mem[0], sysctl_tcp_mem[1] / 4 * 3);
    EXPECT_EQ(global_row("udp_mem")->data, static_cast<void*>(sysctl_udp_mem)) << "UDP's limits, set by UDP's start-up";
    EXPECT_EQ(global_row("icmp_msgs_per_sec")->data, &sysctl_icmp_msgs_per_sec);
}

// tcp_fastopen_key shows a namespace's keys as words of little-endian key bytes, and a write
// installs them (the backup after a comma) or, when a part does not scan, changes nothing.
TEST_F(Ipv4Tables, FastOpenKeysAsText)
{
    net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    const sysctl_table* t = row_of(n, "tcp_fastopen_key");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mode, 0600);
    auto read = [&] {
        // Two keys take 35 characters each, which makes 72 with the comma and the newline.
        char buf[96] = {};
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    };
    EXPECT_EQ(read(), "00000000-00000000-00000000-00000000\n") << "no key yet";
    const std::string both = "00112233-44556677-8899aabb-ccddeeff,01020304-05060708-090a0b0c-0d0e0f10";
    ASSERT_EQ(write_row(n, "tcp_fastopen_key", both.c_str()), 0);
    EXPECT_EQ(read(), both + "\n");
    u8 keys[32];
    // Two keys of 16 bytes each fill the array. The word 00112233 is stored as 33 22 11 00, and
    // the backup key starts at keys[16] with the 04 of 01020304.
    ASSERT_EQ(tcp_fastopen_read_keys(n, nullptr, keys), 2);
    EXPECT_EQ(keys[0], 0x33) << "the first word's low byte comes first";
    EXPECT_EQ(keys[3], 0x00);
    EXPECT_EQ(keys[16], 0x04);
    // Short words are accepted and read back padded to eight digits, and writing a single key
    // removes the backup. In the last row the first key scans but the backup does not, so even the
    // good part must not be installed.
    struct {
        const char* text;
        int result;
        const char* after;
    } const writes[] = {
        {"1-2-3-4", 0, "00000001-00000002-00000003-00000004\n"},
        {"1-2-3", -EINVAL, "00000001-00000002-00000003-00000004\n"},
        {"5-6-7-8,x", -EINVAL, "00000001-00000002-00000003-00000004\n"},
    };
    for (const auto& w : writes) {
        SCOPED_TRACE(w.text);
        EXPECT_EQ(write_row(n, "tcp_fastopen_key", w.text), w.result);
        EXPECT_EQ(read(), w.after);
    }
    // TCP's namespace exit gives the keys back; this binary does not start TCP.
    tcp_fastopen_netns_keys_drop(n);
    put_net(n);
    net_cleanup_batch();
    // Waits until the RCU callbacks queued so far have run, so none of them is left over when the
    // case ends.
    rcu_barrier();
}

// tcp_available_ulp shows the names registered at the time of the read.
TEST_F(Ipv4Tables, AvailableUlpListsTheRegisteredNames)
{
    const sysctl_table* t = nullptr;
    for (const sysctl_table* r = ipv4_global_sysctl_table; r->procname; r++)
        if (!strcmp(r->procname, "tcp_available_ulp"))
            t = r;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mode, 0444);
    auto read = [&] {
        char buf[64] = {};
        size_t len = sizeof(buf) - 1;
        s64 pos = 0;
        EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
        return std::string(buf, len);
    };
    // With nothing registered the text is just the newline.
    EXPECT_EQ(read(), "\n");
    // These records are locals of the case, so both have to be unregistered before it returns. The
    // names are expected in order of registration, with a space between them.
    tcp_ulp_desc first{}, second{};
    strcpy(first.name, "first");
    strcpy(second.name, "second");
    ASSERT_EQ(tcp_register_ulp(&first), 0);
    ASSERT_EQ(tcp_register_ulp(&second), 0);
    EXPECT_EQ(read(), "first second\n");
    tcp_unregister_ulp(&first);
    EXPECT_EQ(read(), "second\n");
    tcp_unregister_ulp(&second);
}

}  // namespace
}  // namespace varnu::ipv4sysctltest
