// The Unix-domain family's host fixture: a ramfs root and working directory for the task
// (path names become socket files there), a descriptor table of its own, and the socket
// layer with the family registered once per binary. Each case starts with the automatic-name
// counter at its start-up value and ends by checking that every socket, file and allocation
// came back, in-flight counts included.
#pragma once

#include "../ramfs/rooted_fixture.h"

#include <host_alloc.h>
#include <host_pages.h>
#include <host_skb.h>

#include <cstring>
#include <string>
#include <vector>

#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/varnu/socket.h>
#include <uapi/varnu/un.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/net.h>
#include <varnu/percpu.h>
#include <varnu/pipe.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/skbuff.h>
#include <varnu/socket.h>
#include <varnu/user_record.h>

#include "../../../net/unix/unix_internal.h"
#include "../fs_context/file_caches.h"
#include "../seq_text.h"

namespace varnu::unixtest {

struct UnixTest : ramfs_test::rooted_fixture {
    sigset_t saved_pending{};

    static void SetUpTestSuite()
    {
        rooted_fixture::SetUpTestSuite();
        static const bool once = [] {
            // What the file-system core needs beside the rooted fixture's file caches.
            workqueue_host_setup();
            wait_bit_init();
            if (!inode_cachep)
                inode_cache_init();
            if (dcache_init(8) || mnt_init_cache() || namei_init())
                return false;
            alignas(4096) static char percpu_unit[8 * 4096];
            percpu_test_setup(percpu_unit);
            if (net_ns_init() || net_sysctl_start_up() || sock_inuse_start() || sock_fs_init() || init_pipe_fs())
                return false;
            skbuff_caches_init();
            return af_unix_init() == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::skb_caches_reset(true);
        rooted_fixture::SetUp();
        if (HasFatalFailure())
            return;
        unix_autobind_next = 1;
        saved_pending = current->pending.signal;
    }

    void TearDown() override
    {
        current->pending.signal = saved_pending;
        recalc_sigpending();
        for (unsigned fd = 0; fd < 512; fd++)
            (void)sys_close(fd);
        settle_all();
        EXPECT_EQ(sock_inuse_get(&init_net), 0) << "sockets left";
        EXPECT_EQ(atomic_read(&unix_sock_count), 0) << "Unix socket records left";
        EXPECT_EQ(unix_tot_inflight, 0u) << "files left in flight";
        EXPECT_TRUE(list_empty(&gc_inflight_list));
        EXPECT_EQ(current_cred()->user->unix_inflight, 0ul);
        host::skb_caches_reset(false);
        rooted_fixture::TearDown();
    }

    static void settle_all() { ctx_test::settle_files(); }

    static int mk(int type) { return int(sys_socket(AF_UNIX, type, 0)); }
    static std::pair<int, int> pair(int type)
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(sys_socketpair(AF_UNIX, type, 0, fds), 0);
        return {fds[0], fds[1]};
    }
    static void close(int fd)
    {
        (void)sys_close(unsigned(fd));
        settle_all();
    }
    static sock* sk_of(int fd)
    {
        int err = 0;
        socket* s = sockfd_lookup(fd, &err);
        if (!s)
            return nullptr;
        fput(s->file);
        return s->sk;
    }
    static long file_refs(int fd)
    {
        filp* f = fget(unsigned(fd));
        if (!f)
            return -1;
        long n = atomic_read(&f->f_count) - 1;
        fput(f);
        return n;
    }

    // An address of a path or an abstract name (a leading NUL in `name`), and its length.
    struct addr {
        sockaddr_un sun{};
        int len = 0;
    };
    static addr path_addr(const std::string& path)
    {
        addr a;
        a.sun.sun_family = AF_UNIX;
        memcpy(a.sun.sun_path, path.data(), path.size());
        a.len = int(sizeof(u16) + path.size() + 1);
        return a;
    }
    static addr abstract_addr(const std::string& name)
    {
        addr a;
        a.sun.sun_family = AF_UNIX;
        a.sun.sun_path[0] = 0;
        memcpy(a.sun.sun_path + 1, name.data(), name.size());
        a.len = int(sizeof(u16) + 1 + name.size());
        return a;
    }
    static long bind(int fd, const addr& a) { return sys_bind(fd, (sockaddr*)&a.sun, a.len); }
    static long connect(int fd, const addr& a) { return sys_connect(fd, (sockaddr*)&a.sun, a.len); }

    // The name getsockname reports, as bytes after the family.
    static std::string name_of(int fd)
    {
        // A 108-byte path comes back with its NUL just past the address structure.
        alignas(8) char buf[128] = {};
        int len = sizeof(buf);
        EXPECT_EQ(sys_getsockname(fd, (sockaddr*)buf, &len), 0);
        return std::string(buf + sizeof(u16), size_t(len) - sizeof(u16));
    }

    // sendmsg with a data string and a control buffer built from (level, type, payload).
    struct cmsg {
        int level;
        int type;
        std::vector<u8> data;
    };
    static std::vector<u8> control(const std::vector<cmsg>& msgs)
    {
        std::vector<u8> buf;
        for (const cmsg& c : msgs) {
            size_t at = buf.size();
            buf.resize(at + CMSG_SPACE_FOR(c.data.size()));
            user_cmsg_header h = {unsigned(CMSG_LEN_FOR(c.data.size())), c.level, c.type};
            memcpy(buf.data() + at, &h, sizeof(h));
            if (!c.data.empty())
                memcpy(buf.data() + at + sizeof(h), c.data.data(), c.data.size());
        }
        return buf;
    }
    static cmsg rights(const std::vector<int>& fds)
    {
        cmsg c{SOL_SOCKET, SCM_RIGHTS, std::vector<u8>(fds.size() * 4)};
        if (!fds.empty())
            memcpy(c.data.data(), fds.data(), fds.size() * 4);
        return c;
    }
    static long send_with(int fd, const std::string& data, std::vector<u8> ctl, unsigned flags = 0,
                          const addr* to = nullptr)
    {
        iovec iov = {const_cast<char*>(data.data()), data.size()};
        user_msg_header h = {};
        h.iov = &iov;
        h.iov_len = 1;
        h.control = ctl.empty() ? nullptr : ctl.data();
        h.control_len = unsigned(ctl.size());
        if (to) {
            h.name = const_cast<sockaddr_un*>(&to->sun);
            h.name_len = to->len;
        }
        return sys_sendmsg(fd, &h, flags);
    }
    static long send(int fd, const std::string& data, unsigned flags = MSG_DONTWAIT)
    {
        return sys_send(fd, const_cast<char*>(data.data()), data.size(), flags);
    }

    struct received {
        long result = 0;
        std::string data;
        unsigned flags = 0;
        std::vector<u8> control;  // the bytes the call reported
        std::vector<int> fds;     // from every rights message
        bool has_creds = false;
        sock_peer_credentials creds{};
    };
    static received recv_with(int fd, size_t size, size_t control_room, unsigned flags = MSG_DONTWAIT)
    {
        received r;
        std::string buf(size, '\0');
        std::vector<u8> ctl(control_room + 1);
        iovec iov = {buf.data(), size};
        user_msg_header h = {};
        h.iov = &iov;
        h.iov_len = 1;
        h.control = control_room ? ctl.data() : nullptr;
        h.control_len = unsigned(control_room);
        r.result = sys_recvmsg(fd, &h, flags);
        r.flags = h.flags;
        if (r.result >= 0)
            r.data = buf.substr(0, size_t(r.result) < size ? size_t(r.result) : size);
        r.control.assign(ctl.begin(), ctl.begin() + (h.control_len <= control_room ? h.control_len : 0));
        size_t at = 0;
        while (at + sizeof(user_cmsg_header) <= r.control.size()) {
            user_cmsg_header c;
            memcpy(&c, r.control.data() + at, sizeof(c));
            if (c.len < sizeof(c))
                break;
            size_t n = c.len - sizeof(c);
            if (c.type == SCM_RIGHTS)
                for (size_t i = 0; i + 4 <= n; i += 4) {
                    int v;
                    memcpy(&v, r.control.data() + at + sizeof(c) + i, 4);
                    r.fds.push_back(v);
                }
            if (c.type == SCM_PEER_CREDENTIALS && n == sizeof(r.creds)) {
                r.has_creds = true;
                memcpy(&r.creds, r.control.data() + at + sizeof(c), n);
            }
            at += (c.len + 3) & ~3u;
        }
        return r;
    }
    static std::string recv(int fd, size_t size, unsigned flags = MSG_DONTWAIT)
    {
        std::string buf(size, '\0');
        long n = sys_recv(fd, buf.data(), size, flags);
        if (n < 0)
            return "error " + std::to_string(n);
        buf.resize(size_t(n));
        return buf;
    }

    static std::string proc_net_unix()
    {
        net_namespace* net = &init_net;
        return test::seq_text(unix_seq_ops, &net);
    }
};

}  // namespace varnu::unixtest
