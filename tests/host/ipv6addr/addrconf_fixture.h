// Address configuration's host fixture: routing netlink's fixture with the message half of
// address configuration's start-up run once per run (the label tables of every namespace, the
// address and link dumps, the IPv6 block of link messages).
#pragma once

#include "../rtnetlink/rtnl_fixture.h"

#include <net/addrconf.h>

namespace varnu::v6addrtest {

class AddrconfTest : public rtnltest::RtnlTest {
protected:
    static void SetUpTestSuite()
    {
        RtnlTest::SetUpTestSuite();
        static const bool started = [] {
            const bool ok = addrconf_messages_start_up() == 0;
            // The namespace data grown for the label table goes after a grace period, before
            // any case counts.
            rcu_barrier();
            workqueue_host_run_pending();
            return ok;
        }();
        ASSERT_TRUE(started);
    }
};

}  // namespace varnu::v6addrtest
