// The netfilter services' host fixture: the device core's fixture with /proc/net and the
// network sysctls of the initial namespace, and netfilter's per-namespace state (the hook
// arrays' directory, the logging files), started once per run.
#pragma once

#include "../netdev/netdev_fixture.h"
#include "../../../fs/proc/internal.h"

#include <host_warn_once.h>
#include <net/net_sysctl.h>
#include <varnu/netfilter.h>


namespace varnu::nftest {

using netdevtest::count_in;

class NfTest : public netdevtest::NetdevTest {
protected:
    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        static const int once = [] {
            proc_caches_init();
            int err = init_net.proc_net ? 0 : proc_net_namespace_init(&init_net);
            if (!err && !init_net.sysctls)
                err = net_sysctl_start_up();
            return err ? err : netfilter_start();
        }();
        ASSERT_EQ(once, 0);
    }
    void SetUp() override
    {
        NetdevTest::SetUp();
        host::rearm_library_warn_once();
    }
};

// A packet of `len` zero bytes with its network header at the data.
inline skbuff* packet(unsigned len = 64)
{
    skbuff* skb = alloc_skb(len + 64, GFP_KERNEL);
    EXPECT_NE(skb, nullptr);
    skb_reserve_room(skb, 32);
    memset(skb_put(skb, len), 0, len);
    skb_reset_network_header(skb);
    return skb;
}

}  // namespace varnu::nftest
