// The "net/core" settings: the handlers of the core's own entries (derived quotas, the
// compiler switch and limit with their capability rules, the hash key text, buffer minimums),
// "somaxconn" per namespace, and the "netdev=" boot presets.
#include "netdev_fixture.h"

#include <host_cred.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <varnu/bpf.h>
#include <varnu/errno.h>
#include <varnu/sched.h>
#include <varnu/sysctl.h>

namespace varnu::netdevtest {
namespace {

const sysctl_table* entry(const char* name)
{
    for (const sysctl_table* t = net_core_table; t->procname; t++)
        if (!strcmp(t->procname, name))
            return t;
    ADD_FAILURE() << name;
    return nullptr;
}

int write_entry(const char* name, const char* text)
{
    const sysctl_table* t = entry(name);
    std::string buf = text;
    size_t len = buf.size();
    s64 pos = 0;
    return t->proc_handler(t, 1, buf.data(), &len, &pos);
}

int read_entry(const char* name, std::string* out)
{
    const sysctl_table* t = entry(name);
    std::vector<char> buf(512, '\0');
    size_t len = buf.size() - 1;
    s64 pos = 0;
    int err = t->proc_handler(t, 0, buf.data(), &len, &pos);
    *out = err ? "" : std::string(buf.data(), len);
    return err;
}

class CoreSysctl : public NetdevTest {
protected:
    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        static bool registered;
        if (!registered) {
            ASSERT_EQ(net_sysctl_start_up(), 0);
            ASSERT_EQ(sysctl_core_start(), 0);
            registered = true;
        }
    }
};

TEST_F(CoreSysctl, DeviceWeightsRecomputeBothQuotas)
{
    ASSERT_EQ(write_entry("dev_weight", "32"), 0);
    EXPECT_EQ(rx_backlog_weight, 32);
    EXPECT_EQ(tx_queue_weight, 32);
    ASSERT_EQ(write_entry("dev_weight_tx_bias", "2"), 0);
    EXPECT_EQ(tx_queue_weight, 64);
    EXPECT_EQ(rx_backlog_weight, 32);
    ASSERT_EQ(write_entry("dev_weight_tx_bias", "1"), 0);
    ASSERT_EQ(write_entry("dev_weight", "64"), 0);
    EXPECT_EQ(tx_queue_weight, 64);
}

TEST_F(CoreSysctl, CompilerSwitchAndLimitNeedTheAdministrator)
{
    int before = bpf_jit_settings.enable;
    EXPECT_EQ(write_entry("bpf_jit_enable", "2"), -EPERM) << "no compiler that logs";
    EXPECT_EQ(bpf_jit_settings.enable, before);
    EXPECT_EQ(write_entry("bpf_jit_enable", "3"), -EINVAL);
    ASSERT_EQ(write_entry("bpf_jit_enable", "1"), 0);
    EXPECT_EQ(bpf_jit_settings.enable, 1);
    std::string text;
    {
        host::cred_scope user;
        user.unprivileged();
        EXPECT_EQ(write_entry("bpf_jit_enable", "0"), -EPERM);
        EXPECT_EQ(read_entry("bpf_jit_enable", &text), 0) << "reading needs no capability";
        EXPECT_EQ(text, "1\n");
        EXPECT_EQ(read_entry("bpf_jit_limit", &text), -EPERM);
    }
    ASSERT_EQ(write_entry("bpf_jit_enable", "0"), 0);
    bpf_jit_settings.limit_max = 1 << 20;
    EXPECT_EQ(write_entry("bpf_jit_limit", "0"), -EINVAL);
    EXPECT_EQ(write_entry("bpf_jit_limit", "2097152"), -EINVAL);
    ASSERT_EQ(write_entry("bpf_jit_limit", "4096"), 0);
    EXPECT_EQ(bpf_jit_settings.limit, 4096);
}

TEST_F(CoreSysctl, HashKeyBufferMinimumsAndMessageCost)
{
    std::string text;
    ASSERT_EQ(read_entry("netdev_rss_key", &text), 0);
    std::string zeros;
    for (unsigned i = 0; i < NETDEV_RSS_KEY_LEN; i++)
        zeros += i ? ":00" : "00";
    EXPECT_EQ(text, zeros + "\n");

    int saved = sysctl_rmem_max;
    EXPECT_EQ(write_entry("rmem_max", "2239"), -EINVAL);
    EXPECT_EQ(write_entry("wmem_max", "4479"), -EINVAL);
    ASSERT_EQ(write_entry("rmem_max", "2240"), 0);
    EXPECT_EQ(sysctl_rmem_max, 2240);
    sysctl_rmem_max = saved;

    ASSERT_EQ(read_entry("message_cost", &text), 0);
    EXPECT_EQ(text, "5\n") << "shown in seconds";
    ASSERT_EQ(read_entry("max_skb_frags", &text), 0);
    EXPECT_EQ(text, "17\n");
    EXPECT_EQ(write_entry("max_skb_frags", "18"), -EINVAL);
    ASSERT_EQ(read_entry("default_qdisc", &text), 0);
    EXPECT_EQ(text, "fq_codel\n");
}

TEST_F(CoreSysctl, EveryNamespaceHasItsOwnListenLimit)
{
    net_namespace* n = netns_create_or_share(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    ASSERT_NE(n->core_sysctls, nullptr);
    sysctl_table* t = n->core_sysctls->ctl_table_arg;
    ASSERT_NE(t, netns_core_table) << "a copy for every namespace but the initial one";
    EXPECT_STREQ(t[0].procname, "somaxconn");
    EXPECT_EQ(t[0].data, &n->somaxconn);
    EXPECT_EQ(n->somaxconn, 4096);
    EXPECT_EQ(init_net.core_sysctls->ctl_table_arg, netns_core_table);
    put_net(n);
    net_cleanup_batch();
}

TEST_F(CoreSysctl, BootPresetsFillAtMostEightSlots)
{
    memset(netdev_boot_setup_table, 0, sizeof(netdev_boot_setup_table));
    char one[] = "5,0x300,eth1";
    EXPECT_EQ(netdev_boot_setup(one), 1);
    EXPECT_STREQ(netdev_boot_setup_table[0].name, "eth1");
    EXPECT_EQ(netdev_boot_setup_table[0].map.irq, 5);
    EXPECT_EQ(netdev_boot_setup_table[0].map.base_addr, 0x300);
    EXPECT_EQ(netdev_boot_setup_table[0].map.mem_start, 0u);
    EXPECT_EQ(netdev_boot_setup_table[0].map.mem_end, 0u);
    char unnamed[] = "5,0x300";
    EXPECT_EQ(netdev_boot_setup(unnamed), 0) << "not consumed";
    EXPECT_EQ(netdev_boot_setup_table[1].name[0], '\0');
    char full[] = "1,2,3,4,eth2";
    EXPECT_EQ(netdev_boot_setup(full), 1);
    EXPECT_EQ(netdev_boot_setup_table[1].map.mem_end, 4u);
    for (int i = 2; i < 8; i++) {
        char more[] = "7,ethX";
        EXPECT_EQ(netdev_boot_setup(more), 1) << i;
    }
    char ninth[] = "9,eth9";
    EXPECT_EQ(netdev_boot_setup(ninth), 0);
    char longname[] = "1,abcdefghijklmnopqrstuvwxyz";
    memset(netdev_boot_setup_table[7].name, 0, sizeof(netdev_boot_setup_table[7].name));
    EXPECT_EQ(netdev_boot_setup(longname), 1);
    EXPECT_STREQ(netdev_boot_setup_table[7].name, "abcdefghijklmno") << "bounded to the name size";

    // A device named as a preset takes its resources; any other keeps its own.
    static net_device named, other;
    strcpy(named.name, "eth2");
    EXPECT_EQ(netdev_boot_setup_check(&named), 1);
    EXPECT_EQ(named.irq, 1);
    EXPECT_EQ(named.base_addr, 2u);
    EXPECT_EQ(named.hw_mem_start, 3u);
    EXPECT_EQ(named.hw_mem_end, 4u);
    strcpy(other.name, "eth5");
    other.irq = 40;
    EXPECT_EQ(netdev_boot_setup_check(&other), 0);

    // Legacy probing asks by prefix and unit: a device already there, a preset's I/O base, or 0.
    net_device* probed = registered("bb%d");
    ASSERT_STREQ(probed->name, "bb0");
    EXPECT_EQ(netdev_boot_base_addr("bb", 0), 1u);
    EXPECT_EQ(netdev_boot_base_addr("eth", 2), 2u);
    EXPECT_EQ(netdev_boot_base_addr("eth", 1), 0x300u);
    EXPECT_EQ(netdev_boot_base_addr("eth", 5), 0u);
    drop(probed);
    EXPECT_EQ(other.irq, 40);
    memset(netdev_boot_setup_table, 0, sizeof(netdev_boot_setup_table));
}

}  // namespace
}  // namespace varnu::netdevtest
