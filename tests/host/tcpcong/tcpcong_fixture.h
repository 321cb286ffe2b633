// Congestion-control cases: Reno and CUBIC registered afresh for each case (the host build runs
// no initcalls), bare TCP sockets of the case's own, and every global the algorithms read put
// back afterwards: the registry, the initial namespace's default, the flags the default and
// allowed-set writers rewrite, CUBIC's parameters and the clocks.
#pragma once

#include <gtest/gtest.h>

#include <net/tcp.h>
#include <net/tcp_cong.h>

#include "../../../net/ipv4/tcp_cubic.h"

#include <net/ip.h>
#include <net/net_namespace.h>
#include <varnu/jiffies.h>
#include <varnu/timekeeping.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace tcpcongtest {

using namespace varnu;

struct cubic_params {
    int fast_convergence = cubic_fast_convergence;
    int beta = cubic_beta;
    int initial_ssthresh = cubic_initial_ssthresh;
    int bic_scale = cubic_bic_scale;
    int tcp_friendliness = cubic_tcp_friendliness;
    int hystart = cubic_hystart;
    int hystart_detect = cubic_hystart_detect;
    int hystart_low_window = cubic_hystart_low_window;
    int hystart_ack_delta = cubic_hystart_ack_delta;

    void restore() const
    {
        cubic_fast_convergence = fast_convergence;
        cubic_beta = beta;
        cubic_initial_ssthresh = initial_ssthresh;
        cubic_bic_scale = bic_scale;
        cubic_tcp_friendliness = tcp_friendliness;
        cubic_hystart = hystart;
        cubic_hystart_detect = hystart_detect;
        cubic_hystart_low_window = hystart_low_window;
        cubic_hystart_ack_delta = hystart_ack_delta;
    }
};

struct CongTest : ::testing::Test {
    cubic_params params;
    const tcp_congestion_ops* saved_default = nullptr;
    unsigned long saved_jiffies = 0;
    std::vector<tcp_congestion_ops*> registered;
    std::deque<tcp_congestion_ops> records;  // the case's own, alive until it is unregistered
    std::vector<tcp_sock*> socks;
    std::vector<net_namespace*> nets;

    void SetUp() override
    {
        saved_default = init_net.ipv4.tcp_congestion_control_ops;
        saved_jiffies = jiffies;
        init_net.ipv4.tcp_congestion_control_ops = &tcp_reno;
        tcp_reno.flags = TCP_CA_UNRESTRICTED;
        cubic_ops.flags = 0;
        ASSERT_EQ(tcp_register_congestion_control(&tcp_reno), 0);
        ASSERT_EQ(cubic_module_setup(), 0);
        registered = {&tcp_reno, &cubic_ops};
        set_clock_s(1000);
    }

    void TearDown() override
    {
        for (tcp_sock* tp : socks)
            free(tp);
        for (net_namespace* n : nets)
            free(n);
        for (auto it = registered.rbegin(); it != registered.rend(); ++it)
            tcp_unregister_congestion_control(*it);
        init_net.ipv4.tcp_congestion_control_ops = saved_default;
        jiffies = saved_jiffies;
        params.restore();
        cubic_derive_constants();
    }

    // A copy of `ca` that outlives the case body, for add().
    tcp_congestion_ops* keep(const tcp_congestion_ops& ca)
    {
        records.push_back(ca);
        return &records.back();
    }

    // A record of the case's own, registered until the case ends.
    int add(tcp_congestion_ops* ca)
    {
        int err = tcp_register_congestion_control(ca);
        if (!err)
            registered.push_back(ca);
        return err;
    }

    net_namespace* other_net()
    {
        auto* n = static_cast<net_namespace*>(calloc(1, sizeof(net_namespace)));
        n->ipv4.tcp_congestion_control_ops = &tcp_reno;
        nets.push_back(n);
        return n;
    }

    // An established-looking socket with the values a new TCP socket starts with.
    sock* new_sock(net_namespace* net = &init_net)
    {
        auto* tp = static_cast<tcp_sock*>(calloc(1, sizeof(tcp_sock)));
        socks.push_back(tp);
        sock* sk = reinterpret_cast<sock*>(tp);
        sk->sk_net = net;
        sk->sk_state = TCP_ST_ESTABLISHED;
        tp->cong_window = 10;
        tp->slow_start_thresh = 0x7fffffff;
        tp->cong_window_clamp = 0xffffffff;
        return sk;
    }

    // The wall clock that HyStart reads. The host's clock keeps whole seconds only, so the
    // HyStart cases scale their gaps and round trips to seconds.
    static void set_clock_s(u64 s)
    {
        timespec64 ts = {s64(s), 0};
        ASSERT_EQ(do_settimeofday64(&ts), 0);
    }
};

}  // namespace tcpcongtest
