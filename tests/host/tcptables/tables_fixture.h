// Lookup tables of a test connection protocol, small enough to read: 16 established buckets,
// 16 bind buckets, 8 listening address-and-port buckets, a TIME-WAIT cache whose records the
// uniqueness callback lets go or keeps as the case says. Sockets are zeroed TCP-sized records
// of the initial namespace, made by hand with the fields the tables read; every case frees
// what it made.
#pragma once

#include <gtest/gtest.h>

#include <host_hooks.h>

#include <vector>

#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/tcp.h>
#include <varnu/bottom_half.h>
#include <varnu/byteorder.h>
#include <varnu/jiffies.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/timer.h>

namespace tcptables {

using namespace varnu;

constexpr u32 addr(u8 a, u8 b, u8 c, u8 d) { return cpu_to_be32(u32(a) << 24 | u32(b) << 16 | u32(c) << 8 | d); }
constexpr u16 port(u16 p) { return cpu_to_be16(p); }

struct TablesTest : ::testing::Test {
    static inline int unique_answer = 1;  // what the TIME-WAIT uniqueness callback says
    static inline int tw_destroyed = 0;
    static inline int sk_destroyed = 0;     // calls of the protocol's destroy operation
    static inline s64 orphans_at_destroy = -1;  // the orphan counter the destroy operation saw

    inet_hashinfo h{};
    hlist_nulls_head ehash[16];
    hlist_head bhash[16];
    inet_listen_bucket lhash2[8];
    timewait_sock_methods twm{};
    proto prot{};
    s64 orphans = 0;
    inet_timewait_row row{};
    std::vector<sock*> socks;
    int saved_range[2];
    u32 saved_tw_recycled = 0;

    // Like TCP's, a yes takes a reference on the record for the caller.
    static int tw_unique(sock*, sock* tw, void*)
    {
        if (unique_answer)
            refcount_inc(&tw->sk_refcnt);
        return unique_answer;
    }
    static void tw_destructor(sock*) { tw_destroyed++; }
    static void sk_destroy(sock* sk)
    {
        sk_destroyed++;
        orphans_at_destroy = *sk->sk_prot->orphan_count;
    }

    void SetUp() override
    {
        workqueue_host_setup();  // the keys' run-once sections end on the system workqueue
        static bool wheel = [] {
            timer_wheel_boot_init();  // TIME-WAIT timers run from the tests' ticks
            return true;
        }();
        (void)wheel;
        inet_hashinfo_init(&h);
        h.ehash = ehash;
        h.ehash_mask = 15;
        for (u32 i = 0; i < 16; i++)
            hlist_nulls_init(&ehash[i], i);
        h.bhash = bhash;
        h.bhash_size = 16;
        for (auto& b : bhash)
            hlist_init(&b);
        h.lhash2 = lhash2;
        h.lhash2_mask = 7;
        for (auto& b : lhash2) {
            b.count = 0;
            hlist_init(&b.head);
        }
        h.bind_bucket_cachep = kmem_cache_create("test_bind_bucket", sizeof(tcp_bind_bucket), 0, 0, nullptr);
        ASSERT_NE(h.bind_bucket_cachep, nullptr);
        twm.obj_size = sizeof(tcp_timewait_minisock);
        twm.slab = kmem_cache_create("test_tw_sock", twm.obj_size, 0, 0, nullptr);
        ASSERT_NE(twm.slab, nullptr);
        twm.twsk_unique = tw_unique;
        twm.twsk_destructor = tw_destructor;
        prot.h = &h;
        prot.twsk_prot = &twm;
        prot.orphan_count = &orphans;
        prot.destroy = sk_destroy;
        strcpy(prot.name, "TCPTEST");
        row.hashinfo = &h;
        row.sysctl_max_tw_buckets = 100;
        unique_answer = 1;
        tw_destroyed = 0;
        sk_destroyed = 0;
        orphans_at_destroy = -1;
        saved_range[0] = init_net.ipv4.sysctl_ip_local_port_range[0];
        saved_range[1] = init_net.ipv4.sysctl_ip_local_port_range[1];
        saved_tw_recycled = tcp_ext_counter_read(&init_net, TCPX_TWRecycled);
    }

    void TearDown() override
    {
        for (sock* sk : socks) {
            inet_unhash(sk);
            inet_put_port(sk);
            kfree(sk);
        }
        // Every TIME-WAIT record of the case is gone from the tables.
        for (auto& b : ehash)
            EXPECT_TRUE(hlist_nulls_empty(&b));
        for (auto& b : bhash)
            EXPECT_TRUE(hlist_is_empty(&b)) << "a bind bucket outlived its owners";
        kmem_cache_destroy(twm.slab);
        kmem_cache_destroy(h.bind_bucket_cachep);
        init_net.ipv4.sysctl_ip_local_port_range[0] = saved_range[0];
        init_net.ipv4.sysctl_ip_local_port_range[1] = saved_range[1];
    }

    // A TCP socket of the test protocol with the given 4-tuple (local port in host order).
    sock* make(u32 laddr, u16 lport, u32 faddr, u16 fport_net, u8 state, int dev = 0, u16 family = AF_INET)
    {
        auto* sk = static_cast<sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL));
        EXPECT_NE(sk, nullptr);
        sk->sk_family = family;
        sk->sk_state = state;
        sk->sk_rcv_saddr = laddr;
        sk->sk_num = lport;
        sk->sk_daddr = faddr;
        sk->sk_dport = fport_net;
        sk->sk_bound_dev_if = dev;
        sk->sk_net = &init_net;
        sk->sk_prot = &prot;
        sk->sk_prot_creator = &prot;
        sk->sk_incoming_cpu = -1;
        refcount_set(&sk->sk_refcnt, 1);
        skb_list_init(&sk->sk_receive_queue);
        skb_list_init(&sk->sk_write_queue);
        skb_list_init(&sk->sk_error_queue);
        inet_sk(sk)->source_port = cpu_to_be16(lport);
        if (family == AF_INET6) {  // a dual-stack socket: IPv4-mapped addresses
            for (u8* a : {sk->sk_v6_rcv_saddr, sk->sk_v6_daddr})
                a[10] = a[11] = 0xff;
            memcpy(sk->sk_v6_rcv_saddr + 12, &laddr, 4);
            memcpy(sk->sk_v6_daddr + 12, &faddr, 4);
        }
        socks.push_back(sk);
        return sk;
    }

    // Binds `sk` to its port through the port's bucket (made when missing).
    tcp_bind_bucket* bind(sock* sk, s8 addr_state = 0, s8 port_state = 0)
    {
        hlist_head* head = &h.bhash[inet_bhashfn(&init_net, sk->sk_num, h.bhash_size)];
        tcp_bind_bucket* tb = nullptr;
        for (tcp_bind_bucket* b : hlist_entries(head, &tcp_bind_bucket::node))
            if (b->port == sk->sk_num)
                tb = b;
        if (!tb) {
            tb = inet_bind_bucket_new(h.bind_bucket_cachep, &init_net, head, sk->sk_num, 0);
            tb->addr_reuse_state = addr_state;
            tb->port_reuse_state = port_state;
        }
        inet_bind_bucket_attach(sk, tb, sk->sk_num);
        return tb;
    }

    sock* listener(u32 laddr, u16 lport, int dev = 0, u16 family = AF_INET)
    {
        sock* sk = make(laddr, lport, 0, 0, TCP_ST_LISTEN, dev, family);
        bind(sk);
        EXPECT_EQ(inet_hash(sk), 0);
        return sk;
    }

    u32 lhash2_total()
    {
        u32 n = 0;
        for (auto& b : lhash2)
            n += b.count;
        return n;
    }

    sock* lookup_listener(u32 saddr, u16 sport, u32 daddr, u16 hnum, int dif, int sdif = 0)
    {
        return __inet_lookup_listener(&init_net, &h, nullptr, 20, saddr, sport, daddr, hnum, dif, sdif);
    }

    tcp_bind_bucket* bucket_of_port(u16 p)
    {
        for (tcp_bind_bucket* b : hlist_entries(&h.bhash[inet_bhashfn(&init_net, p, h.bhash_size)], &tcp_bind_bucket::node))
            if (b->port == p)
                return b;
        return nullptr;
    }

    // A closing established socket replaced by a scheduled TIME-WAIT record (3 references).
    inet_timewait_sock* time_wait(sock* sk, int timeo = int(TCP_TIMEWAIT_LEN))
    {
        inet_timewait_sock* tw = inet_twsk_alloc(sk, &row, TCP_ST_TIME_WAIT);
        if (!tw)
            return nullptr;
        local_bh_disable();
        inet_twsk_schedule(tw, timeo);
        inet_twsk_hashdance(tw, sk, &h);
        local_bh_enable();
        return tw;
    }
};

}  // namespace tcptables
