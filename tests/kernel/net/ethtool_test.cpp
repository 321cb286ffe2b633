// The interface ioctls and the device-settings interface on the running e500, driven from
// kernel space through the same entry a socket uses: lo answers its index, MTU and link state;
// a simeth pair answers driver information, legacy and current link settings (in the board's
// byte order), features, statistics, classification rules and the RSS table.
#include <net/net_namespace.h>
#include <uapi/varnu/sockios.h>
#include <varnu/errno.h>
#include <varnu/ethtool.h>
#include <varnu/netdevice.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "../ktest.h"
#include "simeth.h"

namespace varnu::ktest {

namespace {

// Kernel buffers stand for user memory for the scope's lifetime.
struct kernel_buffers {
    // The member initializer runs before the constructor's body, so this holds the limit in force
    // before it is raised.
    unsigned long saved = get_addr_limit();
    kernel_buffers() { set_addr_limit(KERNEL_ADDR_LIMIT); }
    // Runs on every way out of the scope, so later code gets back the limit it had.
    ~kernel_buffers() { set_addr_limit(saved); }
};

// Rewrites only the name: the union keeps what the caller put there, and the answer is read from
// the same record.
int request(const char* name, unsigned cmd, netif_request* r)
{
    memset(r->name, 0, sizeof(r->name));
    (void)strscpy(r->name, name, sizeof(r->name));
    bool copy = false;
    return dev_ioctl(&init_net, cmd, r, &copy);
}

// `cmd` is both request and answer, its first word choosing the operation. It is a kernel address
// passed where a user pointer is expected, so a kernel_buffers must be alive in the caller.
int ethtool(const char* name, void* cmd)
{
    netif_request r{};
    r.u.data = cmd;
    return request(name, NETIOC_ETHTOOL, &r);
}

void lo_through_the_ioctls()
{
    kernel_buffers k;
    netif_request r{};
    KTEST_EXPECT(request("lo", NETIOC_GET_INDEX, &r) == 0 && r.u.index == 1);
    KTEST_EXPECT(request("lo", NETIOC_GET_MTU, &r) == 0 && r.u.mtu == 65536);
    KTEST_EXPECT(request("lo", NETIOC_GET_FLAGS, &r) == 0 && (r.u.flags & IFACE_LOOPBACK));
    // A name with a label after the colon must still reach lo itself.
    KTEST_EXPECT(request("lo:0", NETIOC_GET_HWADDR, &r) == 0 && r.u.hwaddr.family == HWTYPE_LOOPBACK);
    // Opening the device needs RTNL, and comes before the link query, which expects 1.
    rtnl_lock();
    int up = dev_open(init_net.loopback_dev, nullptr);
    rtnl_unlock();
    KTEST_EXPECT(up == 0);
    ethtool_value_rec link{ETHTOOL_GET_LINK, 0};
    KTEST_EXPECT(ethtool("lo", &link) == 0 && link.value == 1);
    ethtool_driver_info_rec info{};
    info.cmd = ETHTOOL_DRIVER_INFO;
    KTEST_EXPECT(ethtool("lo", &info) == -EOPNOTSUPP);
    ethtool_value_rec gso{ETHTOOL_GET_TSO, 0};
    KTEST_EXPECT(ethtool("lo", &gso) == 0 && gso.value == 1);
}

void simeth_through_the_settings_interface()
{
    simeth_pair pair;
    if (!KTEST_EXPECT(simeth_create(&pair, nullptr, nullptr, 16) == 0))
        return;
    // Points into the device, so it must not be used after simeth_destroy().
    const char* name = pair.a->name;
    {
        // The inner block restores the address limit before the pair is destroyed.
        kernel_buffers k;
        ethtool_driver_info_rec info{};
        info.cmd = ETHTOOL_DRIVER_INFO;
        KTEST_EXPECT(ethtool(name, &info) == 0);
        KTEST_EXPECT(!strcmp(info.driver, "simeth") && info.value_count == 4);

        ethtool_legacy_settings_rec legacy{};
        legacy.cmd = ETHTOOL_GET_LEGACY_SETTINGS;
        KTEST_EXPECT(ethtool(name, &legacy) == 0);
        KTEST_EXPECT(legacy.speed == 1000 && legacy.duplex == 1 && legacy.supported == 0x68);

        // Room for three masks of three words each after the head.
        struct {
            ethtool_link_settings_head head;
            u32 masks[9];
        } ls{};
        ls.head.cmd = ETHTOOL_GET_LINK_SETTINGS;
        // With mask_words still 0, the answer is the needed size negated; the call is then
        // repeated with 3. Word 1, bit 8 is bit 40 of the first mask.
        KTEST_EXPECT(ethtool(name, &ls) == 0 && ls.head.mask_words == -3);
        ls.head.mask_words = 3;
        KTEST_EXPECT(ethtool(name, &ls) == 0 && ls.masks[1] == 1u << 8);

        // Two u32 words, command and count, then four u64 values: 40 bytes. A byte array promises
        // no u32 alignment, hence the memcpy calls.
        u8 stats[8 + 4 * 8] = {};
        u32 cmd = ETHTOOL_GET_STATS;
        memcpy(stats, &cmd, 4);
        KTEST_EXPECT(ethtool(name, stats) == 0);
        u32 n;
        memcpy(&n, stats + 4, 4);
        KTEST_EXPECT(n == 4);

        ethtool_rxnfc_rec rule{};
        rule.cmd = ETHTOOL_INS_RX_RULE;
        rule.flow.flow_type = ETHTOOL_FLOW_UDP_V4;
        rule.flow.location = SIMETH_LOC_ANY;
        rule.flow.destination = 3;
        // The chosen slot is written back over SIMETH_LOC_ANY, and the deletions below reuse it;
        // the second finds the slot empty.
        KTEST_EXPECT(ethtool(name, &rule) == 0 && rule.flow.location == 0);
        rule.cmd = ETHTOOL_DEL_RX_RULE;
        KTEST_EXPECT(ethtool(name, &rule) == 0);
        KTEST_EXPECT(ethtool(name, &rule) == -ENOENT);

        // A size of 0 asks for the default spread. Entry i is at word 2 + i, and the values fit i
        // % 4: 5 gives 1, 127 gives 3.
        u32 table[2 + SIMETH_RSS_TABLE] = {ETHTOOL_SET_RSS_TABLE, 0};
        KTEST_EXPECT(ethtool(name, table) == 0);
        table[0] = ETHTOOL_GET_RSS_TABLE;
        table[1] = SIMETH_RSS_TABLE;
        KTEST_EXPECT(ethtool(name, table) == 0 && table[2 + 5] == 1 && table[2 + 127] == 3);

        ethtool_value_rec gro{ETHTOOL_SET_GRO, 0};
        KTEST_EXPECT(ethtool(name, &gro) == 0 && !(pair.a->features & DEV_FEAT_GRO));
    }
    simeth_destroy(&pair);
}

}  // namespace

// A namespace-scope const has internal linkage in C++; extern lets other files link to it.
extern const test_case ethtool_cases[] = {
    {"lo through the interface ioctls", lo_through_the_ioctls},
    {"simeth through the settings interface", simeth_through_the_settings_interface},
};
extern const unsigned ethtool_case_count = ARRAY_SIZE(ethtool_cases);

}  // namespace varnu::ktest
