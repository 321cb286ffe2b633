// Shared pieces of the connection-socket tests: the namespace's TCP settings and the tick
// count restored after every case, raw TCP headers, and buffers that hold them.
#pragma once

#include <gtest/gtest.h>

#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/ip.h>
#include <net/net_namespace.h>
#include <varnu/byteorder.h>
#include <varnu/ratelimit.h>
#include <varnu/inet_utils.h>
#include <varnu/jiffies.h>
#include <varnu/skbuff.h>
#include <varnu/string.h>


#include <host_alloc.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>

#include <memory>
#include <vector>

namespace tcpconntest {

using namespace varnu;
using bytes = std::vector<u8>;

// A 20-byte TCP header with `flags`, followed by `opts` padded with end-of-list to a whole
// word; the data offset covers the options.
inline bytes tcp_header_bytes(const bytes& opts, u8 flags, u16 sport = 40000, u16 dport = 80, u32 seq = 1000,
                              u32 ack = 0)
{
    size_t optlen = (opts.size() + 3) & ~size_t(3);
    bytes h(20 + optlen, 0);
    put_unaligned_be16(sport, &h[0]);
    put_unaligned_be16(dport, &h[2]);
    put_unaligned_be32(seq, &h[4]);
    put_unaligned_be32(ack, &h[8]);
    h[12] = u8(((20 + optlen) / 4) << 4);
    h[13] = flags;
    put_unaligned_be16(65535, &h[14]);
    if (!opts.empty())
        memcpy(&h[20], opts.data(), opts.size());
    return h;
}

// A buffer holding exactly `hdr` with the transport header at its start.
inline skbuff* tcp_skb_of(const bytes& hdr)
{
    skbuff* skb = alloc_skb(unsigned(hdr.size()), GFP_KERNEL);
    memcpy(skb_put(skb, unsigned(hdr.size())), hdr.data(), hdr.size());
    skb_reset_transport_header(skb);
    skb_reset_network_header(skb);
    return skb;
}

// A protocol record whose lookup tables are one established bucket, for requests that the
// code under test puts in the established table.
struct test_tables {
    hlist_nulls_head ehash_bucket;
    inet_hashinfo hinfo{};
    proto prot{};
    test_tables()
    {
        hlist_nulls_init(&ehash_bucket, 0);
        hinfo.ehash = &ehash_bucket;
        hinfo.ehash_mask = 0;
        prot.h = &hinfo;
    }
};

inline void reset_net_ratelimit()
{
    net_ratelimit_state.begin = 0;
    net_ratelimit_state.printed = 0;
    net_ratelimit_state.missed = 0;
}

struct TcpConnTest : testing::Test {
    int saved[9];
    u64 saved_jiffies;
    long live_before = 0;

    void SetUp() override
    {
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        // The hash secrets' run-once sections end with an item on the system workqueue.
        workqueue_host_setup();
        live_before = host::alloc_live;
        ipv4_net_state& v = init_net.ipv4;
        int now[] = {v.sysctl_tcp_timestamps, v.sysctl_tcp_sack, v.sysctl_tcp_window_scaling, v.sysctl_tcp_syncookies,
                     v.sysctl_tcp_ecn, v.sysctl_tcp_fastopen, v.sysctl_tcp_fastopen_blackhole_timeout,
                     v.sysctl_tcp_synack_retries, v.sysctl_tcp_max_syn_backlog};
        memcpy(saved, now, sizeof(saved));
        v.sysctl_tcp_timestamps = 1;
        v.sysctl_tcp_sack = 1;
        v.sysctl_tcp_window_scaling = 1;
        v.sysctl_tcp_syncookies = 1;
        v.sysctl_tcp_ecn = 2;
        v.sysctl_tcp_fastopen = 1;
        v.sysctl_tcp_fastopen_blackhole_timeout = 3600;
        v.sysctl_tcp_synack_retries = 5;
        v.sysctl_tcp_max_syn_backlog = 128;
        saved_jiffies = jiffies_64;
    }

    void TearDown() override
    {
        ipv4_net_state& v = init_net.ipv4;
        v.sysctl_tcp_timestamps = saved[0];
        v.sysctl_tcp_sack = saved[1];
        v.sysctl_tcp_window_scaling = saved[2];
        v.sysctl_tcp_syncookies = saved[3];
        v.sysctl_tcp_ecn = saved[4];
        v.sysctl_tcp_fastopen = saved[5];
        v.sysctl_tcp_fastopen_blackhole_timeout = saved[6];
        v.sysctl_tcp_synack_retries = saved[7];
        v.sysctl_tcp_max_syn_backlog = saved[8];
        jiffies_64 = saved_jiffies;
        workqueue_host_run_pending();
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "memory left behind";
    }
};

}  // namespace tcpconntest
