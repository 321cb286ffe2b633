// PF_INET sockets over the output-path fixture (10.0.0.1/24 on one Ethernet device, a default
// route through 10.0.0.254, the real forwarding table and route code), with the socket layer's
// file system and the family registered once per binary. The transport is "inettest", a
// `proto` of the tests (not a model of any real transport): it keeps bound ports in a set of its
// own so that bind's port rules can be seen, connects with the shared datagram connect, takes
// the IPv4 socket options and reads the error queue. Its switch entries:
//   SOCK_DGRAM  253  permanent
//   SOCK_DGRAM  254  (not permanent)
//   SOCK_RAW    any  address reuse
// SOCK_STREAM has no entry.
#pragma once

#include "../ipout/ipout_fixture.h"
#include "../fs_context/file_caches.h"
#include "../../../net/ipv4/af_inet_internal.h"

#include <host_cred.h>

#include <set>

#include <net/errqueue.h>
#include <net/inet_sock.h>
#include <net/ip_datagram.h>
#include <net/scm.h>
#include <net/snmp.h>
#include <uapi/varnu/in.h>
#include <varnu/net.h>

namespace inettest {

using namespace varnu;
using ipouttest::addr;
using ipouttest::bytes;

constexpr int PROTO_PERM = 253;
constexpr int PROTO_OTHER = 254;

struct transport {
    static inline std::set<u16> ports;  // bound ports of this case
    static inline int disconnects = 0;
    static inline u16 next_auto = 40000;

    static int get_port(sock* sk, unsigned short snum)
    {
        if (!snum)
            while (ports.count(next_auto))
                next_auto++;
        u16 p = snum ? snum : next_auto;
        if (ports.count(p))
            return 1;
        ports.insert(p);
        sk->sk_num = p;
        return 0;
    }
    static void unhash(sock* sk)
    {
        if (sk->sk_num && sk->sk_type != SOCK_RAW)
            ports.erase(sk->sk_num);
    }
    static void close(sock* sk, long) { sk_common_release(sk); }
    static int disconnect(sock* sk, int)
    {
        disconnects++;
        sk->sk_state = TCP_CLOSE;
        sk->sk_daddr = 0;
        sk->sk_dport = 0;
        return 0;
    }
    static int recvmsg(sock* sk, msg_header* m, size_t len, int noblock, int flags, int* addr_len)
    {
        if (flags & MSG_ERRQUEUE)
            return ip_read_error_queue(sk, m, int(len), addr_len);
        return -EAGAIN;
    }
    static int setsockopt(sock* sk, int level, int opt, char __user* v, unsigned l) { return ip_setsockopt(sk, level, opt, v, l); }
    static int getsockopt(sock* sk, int level, int opt, char __user* v, int __user* l) { return ip_getsockopt(sk, level, opt, v, l); }

    static inline proto prot = [] {
        proto p{};
        p.close = close;
        p.connect = ip4_datagram_connect;
        p.disconnect = disconnect;
        p.unhash = unhash;
        p.get_port = get_port;
        p.setsockopt = setsockopt;
        p.getsockopt = getsockopt;
        p.recvmsg = recvmsg;
        p.release_cb = ip4_datagram_release_cb;
        p.obj_size = sizeof(inet_sock);
        strcpy(p.name, "inettest");
        return p;
    }();
    static inline inet_protosw_entry perm = {{}, SOCK_DGRAM, PROTO_PERM, &prot, &inet_dgram_ops, PROTOSW_PERMANENT};
    static inline inet_protosw_entry other = {{}, SOCK_DGRAM, PROTO_OTHER, &prot, &inet_dgram_ops, 0};
    static inline inet_protosw_entry raw = {{}, SOCK_RAW, IPPROTO_IP, &prot, &inet_raw_socket_ops, PROTOSW_REUSE};
};

struct Fixture : ipouttest::Fixture {
    std::vector<socket*> open;

    void SetUp() override
    {
        ipouttest::Fixture::SetUp();
        if (HasFatalFailure())
            return;
        // What the base left to a grace period goes first, so that the window below counts
        // only what start-up keeps.
        rcu_barrier();
        workqueue_host_run_pending();
        long before = host::alloc_live;
        static bool ready = [] {
            if (!ctx_test::fs_core_ready())
                return false;
            fcntl_cache_init();
            if (sock_inuse_start() || sock_fs_init() || proto_register(&transport::prot, 1))
                return false;
            if (sock_register(&inet_family_record))
                return false;
            inet_protosw_init();
            inet_register_protosw(&transport::perm);
            inet_register_protosw(&transport::other);
            inet_register_protosw(&transport::raw);
            // The first socket fills caches that stay for the run.
            socket* warm = nullptr;
            if (__sock_create(&init_net, AF_INET, SOCK_DGRAM, PROTO_PERM, &warm, 1))
                return false;
            sock_release(warm);
            rcu_barrier();
            workqueue_host_run_pending();
            return true;
        }();
        ASSERT_TRUE(ready);
        live_before += host::alloc_live - before;
        transport::ports.clear();
        transport::disconnects = 0;
        transport::next_auto = 40000;
        inet_net_defaults_init(&init_net);
    }

    void TearDown() override
    {
        for (socket* so : open)
            sock_release(so);
        open.clear();
        rcu_barrier();
        workqueue_host_run_pending();
        EXPECT_TRUE(transport::ports.empty()) << "a port outlived its socket";
        ipouttest::Fixture::TearDown();
    }

    // A user socket (kern 0), or the error.
    int create(int type, int protocol, socket** out, int kern = 0)
    {
        socket* so = nullptr;
        int err = __sock_create(&init_net, AF_INET, type, protocol, &so, kern);
        if (!err)
            open.push_back(so);
        if (out)
            *out = so;
        return err;
    }
    socket* dgram()
    {
        socket* so = nullptr;
        EXPECT_EQ(create(SOCK_DGRAM, PROTO_PERM, &so), 0);
        return so;
    }
    static sockaddr_in sin(u32 a, u16 port)
    {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = cpu_to_be16(port);
        s.sin_addr.s_addr = a;
        return s;
    }
    static int bind(socket* so, u32 a, u16 port)
    {
        sockaddr_in s = sin(a, port);
        return so->ops->bind(so, reinterpret_cast<sockaddr*>(&s), sizeof(s));
    }
    static int connect(socket* so, u32 a, u16 port)
    {
        sockaddr_in s = sin(a, port);
        return so->ops->connect(so, reinterpret_cast<sockaddr*>(&s), sizeof(s), 0);
    }
    static int setopt(socket* so, int opt, const void* v, unsigned len)
    {
        return ip_setsockopt(so->sk, IPPROTO_IP, opt, static_cast<char*>(const_cast<void*>(v)), len);
    }
    static int setint(socket* so, int opt, int v) { return setopt(so, opt, &v, 4); }
    // The value and the length the get call reports, for a buffer of `len` bytes.
    static int getopt(socket* so, int opt, void* v, int* len)
    {
        return ip_getsockopt(so->sk, IPPROTO_IP, opt, static_cast<char*>(v), len);
    }
    static int getint(socket* so, int opt)
    {
        int v = -12345, len = 4;
        int err = getopt(so, opt, &v, &len);
        EXPECT_EQ(err, 0) << "option " << opt;
        return v;
    }
};

// A kernel message with a name buffer and a control buffer of its own.
struct kmsg {
    msg_header m{};
    sockaddr_in name{};
    alignas(8) u8 control[256]{};
    u8 data[256]{};
    kernel_vec vec{};
    explicit kmsg(size_t controllen = sizeof(control), size_t datalen = sizeof(data))
    {
        m.msg_name = &name;
        m.msg_namelen = sizeof(name);
        m.msg_control = control;
        m.msg_controllen = controllen;
        vec.iov_base = data;
        vec.iov_len = datalen;
        iov_iter_kvec(&m.msg_iter, ITER_DIR_IN, &vec, 1, datalen);
    }
    // The control messages written, in order.
    struct cmsg {
        int level, type;
        bytes data;
    };
    std::vector<cmsg> cmsgs() const
    {
        std::vector<cmsg> out;
        size_t used = sizeof(control) - m.msg_controllen;
        size_t at = 0;
        while (at + sizeof(user_cmsg_header) <= used) {
            user_cmsg_header h;
            memcpy(&h, control + at, sizeof(h));
            if (h.len < sizeof(h) || at + h.len > used)
                break;
            out.push_back({h.level, h.type, bytes(control + at + sizeof(h), control + at + h.len)});
            at += (h.len + 3) & ~3u;
        }
        return out;
    }
};

}  // namespace inettest
