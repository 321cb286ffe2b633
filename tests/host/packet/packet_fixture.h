// Packet sockets' host fixture: the device core (the netdev fixture's, with its leak and
// "lo alone" checks), the socket file system and family 17 started once per binary, and per
// case a task descriptor table and two registered, up Ethernet-like devices "pa0" and "pb0".
// Their driver keeps what it is given to send; `wire` carries those frames to the other
// device's receive path, as a cable would, so that a case decides when frames arrive.
#pragma once

#include "../netdev/netdev_fixture.h"
#include "../netdev/frame_wire.h"
#include "../fs_context/file_caches.h"

#include <cstring>
#include <vector>

#include <net/packet.h>
#include <net/sock.h>
#include <uapi/varnu/filter.h>
#include <uapi/varnu/if_packet.h>
#include <uapi/varnu/socket.h>
#include <varnu/byteorder.h>
#include <varnu/etherdevice.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/net.h>
#include <varnu/sched.h>
#include <varnu/socket.h>

namespace varnu::packettest {

using netdevtest::NetdevTest;

constexpr u16 ETH_P_TEST = 0x88b5;  // a local experimental EtherType
constexpr u16 ETH_P_OTHER = 0x88b6;

inline u16 be(u16 x) { return cpu_to_be16(x); }

class PacketTest : public NetdevTest {
protected:
    static inline std::vector<skbuff*>* sent_frames = nullptr;
    std::vector<skbuff*> sent;
    files_table* saved_files = nullptr;
    std::vector<int> fds;
    net_device* a = nullptr;
    net_device* b = nullptr;

    static void SetUpTestSuite()
    {
        NetdevTest::SetUpTestSuite();
        static const bool once = [] {
            if (!ctx_test::fs_core_ready())
                return false;
            fcntl_cache_init();
            int err = sock_inuse_start();
            EXPECT_EQ(err, 0);
            err = err ?: sock_fs_init();
            EXPECT_EQ(err, 0);
            err = err ?: packet_family_start();
            EXPECT_EQ(err, 0);
            return err == 0;
        }();
        ASSERT_TRUE(once);
        settle();  // what start-up left to deferred work is done before a case counts
    }

    void SetUp() override
    {
        NetdevTest::SetUp();
        sent_frames = &sent;
        drv.ops.start_xmit = [](skbuff* skb, net_device*) {
            sent_frames->push_back(skb);
            return DEV_XMIT_SENT;
        };
        saved_files = current->files;
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        a = up(ethernet(registered("pa%d")));
        b = up(ethernet(registered("pb%d")));
        static u8 addr_a[6] = {0x02, 0, 0, 0, 0, 0xa};
        static u8 addr_b[6] = {0x02, 0, 0, 0, 0, 0xb};
        memcpy(a->dev_addr, addr_a, 6);
        memcpy(b->dev_addr, addr_b, 6);
    }

    void TearDown() override
    {
        for (int fd : fds)
            (void)sys_close(unsigned(fd));
        settle();
        for (skbuff* s : sent)
            kfree_skb(s);
        sent.clear();
        if (a)
            drop(a);
        if (b)
            drop(b);
        exit_task_files(current);
        current->files = saved_files;
        settle();
        EXPECT_EQ(sock_inuse_get(&init_net), 0) << "user sockets left";
        EXPECT_EQ(log.find("memory still charged"), std::string::npos) << log;
        EXPECT_EQ(log.find("Attempt to release alive packet socket"), std::string::npos) << log;
        NetdevTest::TearDown();
    }

    static void settle() { ctx_test::settle_files(); }
    void fds_erase(int fd) { std::erase(fds, fd); }

    static net_device* ethernet(net_device* dev)
    {
        dev->header_ops = &eth_header_ops;
        return dev;
    }

    static net_device* up(net_device* dev) { return netdevtest::open_device(dev); }

    int sock(int type, u16 proto)
    {
        int fd = int(sys_socket(AF_PACKET, type, be(proto)));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }

    static sockaddr_ll ll(const net_device* dev, u16 proto, const u8* addr = nullptr)
    {
        sockaddr_ll s{};
        s.sll_family = AF_PACKET;
        s.sll_protocol = be(proto);
        s.sll_ifindex = dev ? dev->ifindex : 0;
        if (addr) {
            s.sll_halen = 6;
            memcpy(s.sll_addr, addr, 6);
        }
        return s;
    }

    static long bind_to(int fd, const sockaddr_ll& s, int len = sizeof(sockaddr_ll))
    {
        return sys_bind(fd, reinterpret_cast<sockaddr*>(const_cast<sockaddr_ll*>(&s)), len);
    }

    template <typename T>
    static long setopt(int fd, int opt, const T& v, int len = sizeof(T))
    {
        return sys_setsockopt(fd, SOL_PACKET, opt, reinterpret_cast<char*>(const_cast<T*>(&v)), len);
    }
    template <typename T>
    static long getopt(int fd, int opt, T* v, int* len)
    {
        return sys_getsockopt(fd, SOL_PACKET, opt, reinterpret_cast<char*>(v), len);
    }

    // An Ethernet frame from `src` to `dst` of EtherType `type` with `payload` bytes that count
    // up from `seed`.
    static std::vector<u8> eth_frame(const u8* dst, const u8* src, u16 type, unsigned payload, u8 seed = 0)
    {
        std::vector<u8> f(14 + payload);
        memcpy(f.data(), dst, 6);
        memcpy(f.data() + 6, src, 6);
        f[12] = u8(type >> 8);
        f[13] = u8(type);
        for (unsigned i = 0; i < payload; i++)
            f[14 + i] = u8(seed + i);
        return f;
    }

    // Hands `frame` to `dev`'s receive path as its driver would.
    static void receive(net_device* dev, const std::vector<u8>& frame) { netdevtest::receive_frame(dev, frame); }

    // Delivers every frame `from`'s driver was given to `to`.
    void wire(net_device* to)
    {
        for (const std::vector<u8>& bytes : netdevtest::take_frames(sent))
            receive(to, bytes);
    }

    // One frame read without waiting: its bytes (empty with *err set on failure) and name.
    static std::vector<u8> recv(int fd, sockaddr_ll* from = nullptr, long* ret = nullptr, size_t room = 2048,
                                unsigned flags = 0)
    {
        std::vector<u8> buf(room);
        sockaddr_ll name{};
        int len = sizeof(name);
        long n = sys_recvfrom(fd, buf.data(), room, flags | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&name), &len);
        if (ret)
            *ret = n;
        if (from)
            *from = name;
        if (n < 0)
            return {};
        buf.resize(size_t(n) < room ? size_t(n) : room);
        return buf;
    }
};

}  // namespace varnu::packettest
