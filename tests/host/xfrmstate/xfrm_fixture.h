// A namespace record holding only an association database, a key manager that records what
// it is told, and associations filled as a key manager would fill them.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <net/net_namespace.h>
#include <net/xfrm.h>
#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <uapi/varnu/in.h>
#include <varnu/byteorder.h>
#include <varnu/slab.h>
#include <varnu/workqueue.h>

#include <host_hooks.h>

namespace xfrm_test {

using namespace varnu;

// What the recording key manager was told.
struct km_log {
    int acquires = 0;
    bool accept = true;  // answer acquires with success
    bool alive = true;
    std::vector<std::pair<u32, u32>> events;  // (event, data)
    int count(u32 event, u32 data) const
    {
        int n = 0;
        for (auto& e : events)
            n += e.first == event && e.second == data;
        return n;
    }
};

inline km_log* the_log;

inline int km_notify(xfrm_state*, const km_event* c)
{
    the_log->events.push_back({c->event, c->data});
    return 0;
}
inline int km_acquire(xfrm_state*, xfrm_template*, xfrm_policy*)
{
    the_log->acquires++;
    return the_log->accept ? 0 : -EINVAL;
}
inline bool km_alive(const km_event*) { return the_log->alive; }

inline xfrm_address v4(const char* s)
{
    xfrm_address a{};
    unsigned b[4] = {};
    sscanf(s, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
    a.a4 = cpu_to_be32(b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
    return a;
}

struct XfrmTest : ::testing::Test {
    net_namespace* net = nullptr;
    km_log log;
    xfrm_key_manager km{};
    bool km_registered = false;

    void SetUp() override
    {
        workqueue_host_setup();
        net = static_cast<net_namespace*>(calloc(1, sizeof(net_namespace)));
        ASSERT_EQ(xfrm_state_init(net), 0);
        net->xfrm.sysctl_acq_expires = 30;
        the_log = &log;
        km.notify = km_notify;
        km.acquire = km_acquire;
        km.is_alive = km_alive;
    }
    void TearDown() override
    {
        xfrm_state_fini(net);
        xfrm_flush_gc();
        workqueue_host_run_pending();
        if (km_registered)
            xfrm_unregister_km(&km);
        free(net);
        the_log = nullptr;
    }
    void register_km()
    {
        xfrm_register_km(&km);
        km_registered = true;
    }

    // A valid IPv4 association, not yet linked.
    xfrm_state* make(const char* daddr, const char* saddr, u32 spi, u8 proto = 50, u32 reqid = 1,
                     u8 mode = XFRM_MODE_TUNNEL)
    {
        xfrm_state* x = xfrm_state_alloc(net);
        EXPECT_NE(x, nullptr);
        x->id.daddr = v4(daddr);
        x->props.saddr = v4(saddr);
        x->id.spi = cpu_to_be32(spi);
        x->id.proto = proto;
        x->props.family = AF_INET;
        x->props.reqid = reqid;
        x->props.mode = mode;
        x->walk.state = XFRM_STATE_VALID;
        return x;
    }
    // Linked through xfrm_state_add; the table holds the creation reference.
    xfrm_state* add(const char* daddr, const char* saddr, u32 spi, u8 proto = 50, u32 reqid = 1)
    {
        xfrm_state* x = make(daddr, saddr, spi, proto, reqid);
        EXPECT_EQ(xfrm_state_add(x), 0);
        return x;
    }
};

}  // namespace xfrm_test
