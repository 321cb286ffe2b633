// The socket layer's host fixture: the file-system core, the initial network namespace with its
// in-use counters and the socket file system made once per binary; a task with a descriptor
// table of its own per case; and "testdg", a family of the tests (number 41) with one
// datagram type over the layer's queueing helpers. A pair (socketpair) or a connected socket
// sends each message as one buffer onto the peer's receive queue; bind names a socket with
// any address of up to 128 bytes, and connect finds the bound socket of that address. At the
// end of every case the fixture checks that files, sockets and allocations all came back.
#pragma once

#include <gtest/gtest.h>

#include <host_alloc.h>
#include <host_console.h>
#include <host_hooks.h>
#include <host_pages.h>
#include <host_skb.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <net/net_namespace.h>
#include <net/sock.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/net.h>
#include <varnu/percpu.h>
#include <varnu/pipe.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/skbuff.h>
#include <varnu/workqueue.h>

#include "../fs_context/file_caches.h"

namespace varnu::socktest {

// Must stay below NPROTO, which is 45, or sock_register refuses the family.
constexpr int AF_TESTDG = 41;

// The family's socket: the common part first, then the peer and the bound address.
struct testdg_sock {
    // Must stay the first member: tsk() casts a sock pointer straight to this type.
    sock sk;
    // Holds a reference on the peer's sock, dropped on release or when connect chooses another
    // peer.
    testdg_sock* peer;
    int addr_len;
    u8 addr[SOCKADDR_STORAGE_SIZE];
    // The link carries no reference, so a sock has to leave the list before it is freed; release
    // sees to that.
    testdg_sock* next_bound;
};

inline testdg_sock* tsk(sock* sk) { return reinterpret_cast<testdg_sock*>(sk); }

// All state is static and shared by every testdg socket, so SockTest::SetUp resets the counters
// and records before each case. The bound list is not reset but checked for being empty at the
// end.
struct testdg_family {
    static inline testdg_sock* bound = nullptr;
    static inline int creates = 0;
    static inline int fail_create = 0;  // the next create's error
    static inline int backlog_rcvs = 0;
    static inline std::vector<u32> backlog_order;

    static inline atomic_long_t memory_allocated = {0};
    static inline s64 sockets_allocated = 0;
    static inline unsigned long memory_pressure = 0;
    static inline long mem_limits[3] = {8, 16, 32};
    static inline int wmem[3] = {4096, 16384, 65536};
    static inline int rmem[3] = {4096, 16384, 65536};
    static inline int enter_pressure_calls = 0;
    static inline int last_backlog = -1;
    static inline int omem_seen = -1;        // option memory charged while a send ran
    static inline std::vector<unsigned> send_flags;  // the message flags of each send

    static int listen(socket* so, int backlog)
    {
        last_backlog = backlog;
        return 0;
    }

    // Walks the links themselves and not the nodes, so removing the head needs no special case. A
    // sock that is not on the list is left alone.
    static void unbind(testdg_sock* t)
    {
        for (testdg_sock** p = &bound; *p; p = &(*p)->next_bound) {
            if (*p == t) {
                *p = t->next_bound;
                return;
            }
        }
    }

    static int release(socket* so)
    {
        sock* sk = so->sk;
        // A second call finds no sock and does nothing.
        if (!sk)
            return 0;
        testdg_sock* t = tsk(sk);
        unbind(t);
        // In a pair each side holds the other; dropping the reference here breaks that circle.
        if (t->peer)
            sock_put(&t->peer->sk);
        t->peer = nullptr;
        skb_queue_purge(&sk->sk_receive_queue);
        sk->sk_shutdown = SHUTDOWN_MASK;
        // Balances the +1 in create, and comes before the final release because sk may be gone
        // after it.
        sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
        so->sk = nullptr;
        sk_common_release(sk);
        return 0;
    }

    // Addresses are compared as raw bytes together with their length, and the first match refuses
    // the bind, even when it is the socket's own present address. The caller must keep len within
    // SOCKADDR_STORAGE_SIZE.
    static int bind(socket* so, sockaddr* addr, int len)
    {
        testdg_sock* t = tsk(so->sk);
        if (len < 2)
            return -EINVAL;
        for (testdg_sock* b = bound; b; b = b->next_bound)
            if (b->addr_len == len && !memcmp(b->addr, addr, size_t(len)))
                return -EADDRINUSE;
        memcpy(t->addr, addr, size_t(len));
        t->addr_len = len;
        // A socket that is bound again is taken off first; linking it twice would turn the list
        // into a loop.
        unbind(t);
        t->next_bound = bound;
        bound = t;
        return 0;
    }

    // Only this side gets a peer, unlike socketpair. When no bound address matches, an earlier
    // peer stays as it was.
    static int connect(socket* so, sockaddr* addr, int len, int flags)
    {
        testdg_sock* t = tsk(so->sk);
        for (testdg_sock* b = bound; b; b = b->next_bound) {
            if (b->addr_len == len && !memcmp(b->addr, addr, size_t(len))) {
                if (t->peer)
                    sock_put(&t->peer->sk);
                sock_hold(&b->sk);
                t->peer = b;
                so->state = SS_CONNECTED;
                return 0;
            }
        }
        return -ECONNREFUSED;
    }

    static int socketpair(socket* a, socket* b)
    {
        testdg_sock* ta = tsk(a->sk);
        testdg_sock* tb = tsk(b->sk);
        sock_hold(&ta->sk);
        sock_hold(&tb->sk);
        ta->peer = tb;
        tb->peer = ta;
        a->state = b->state = SS_CONNECTED;
        return 0;
    }

    // Returns the length of the address, which is 0 with nothing copied for a socket that was
    // never bound.
    static int getname(socket* so, sockaddr* addr, int peer)
    {
        testdg_sock* t = tsk(so->sk);
        if (peer) {
            if (!t->peer)
                return -ENOTCONN;
            t = t->peer;
        }
        memcpy(addr, t->addr, size_t(t->addr_len));
        return t->addr_len;
    }

    static int shutdown(socket* so, int how)
    {
        if (how < 0 || how > 2)
            return -EINVAL;
        // Adding one turns how into bits: 0 gives 1 for receiving, 1 gives 2 for sending, 2 gives
        // 3 for both. Repeated calls add up.
        so->sk->sk_shutdown |= u8(how + 1);
        return 0;
    }

    static int sendmsg(socket* so, msg_header* m, size_t len)
    {
        sock* sk = so->sk;
        testdg_sock* t = tsk(sk);
        // Both records are made before any check, so a refused send leaves its trace as well.
        omem_seen = atomic_read(&sk->sk_omem_alloc);
        send_flags.push_back(m->msg_flags);
        if (sk->sk_shutdown & SEND_SHUTDOWN)
            return -EPIPE;
        testdg_sock* to = t->peer;
        if (m->msg_name) {
            // A named address replaces the peer completely: if nobody is bound to it the send
            // fails, even on a connected socket.
            to = nullptr;
            for (testdg_sock* b = bound; b; b = b->next_bound)
                if (b->addr_len == m->msg_namelen && !memcmp(b->addr, m->msg_name, size_t(m->msg_namelen)))
                    to = b;
        }
        if (!to)
            return -ENOTCONN;
        skbuff* skb = alloc_skb(unsigned(len), GFP_KERNEL);
        if (!skb)
            return -ENOMEM;
        skb_put(skb, unsigned(len));
        int err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, int(len));
        if (!err) {
            // The sender's address rides in the control area for the receiver's name.
            memcpy(skb->control, &t->addr_len, sizeof(int));
            memcpy(skb->control + 4, t->addr, size_t(t->addr_len < 44 ? t->addr_len : 44));
            err = sock_queue_rcv_skb(&to->sk, skb);
        }
        // The buffer is still ours after a failed copy or a refused queueing; after success it
        // belongs to the receiver's queue.
        if (err) {
            kfree_skb(skb);
            return err;
        }
        return int(len);
    }

    static int recvmsg(socket* so, msg_header* m, size_t size, int flags)
    {
        sock* sk = so->sk;
        int err;
        // The peek offset counts only while it is switched on, that is not negative, and only for
        // peeking reads.
        int off = sk->sk_peek_off >= 0 && (flags & MSG_PEEK) ? sk->sk_peek_off : 0;
        int skip = off;
        // skip goes in as the bytes to pass over and comes back as the position within the buffer
        // found. If a message of 10 bytes is found with skip at 4, 6 are available.
        skbuff* skb = __skb_recv_datagram(sk, unsigned(flags), nullptr, &skip, &err);
        if (!skb)
            return err;
        int avail = int(skb->len) - skip;
        int copied = int(size) < avail ? int(size) : avail;
        if (copied < avail)
            m->msg_flags |= MSG_TRUNC;
        err = skb_copy_datagram_iter(skb, skip, &m->msg_iter, copied);
        if (!err && m->msg_name) {
            int alen;
            memcpy(&alen, skb->control, sizeof(int));
            memcpy(m->msg_name, skb->control + 4, size_t(alen));
            m->msg_namelen = alen;
        }
        // A peek moves the offset past what it copied. A real read removes the whole message, so
        // the offset falls by the message's length but not below zero: 12 less 10 leaves 2, and 4
        // less 10 leaves 0.
        if ((flags & MSG_PEEK) && sk->sk_peek_off >= 0)
            sk->sk_peek_off += copied;
        else if (!(flags & MSG_PEEK) && sk->sk_peek_off >= 0)
            sk->sk_peek_off = sk->sk_peek_off > int(skb->len) ? sk->sk_peek_off - int(skb->len) : 0;
        // Gives back this reader's hold; a message that was merely peeked at remains on the queue.
        skb_free_datagram(sk, skb);
        return err ? err : copied;
    }

    static int backlog_rcv(sock* sk, skbuff* skb)
    {
        backlog_rcvs++;
        // The length identifies the buffer, so tests send different lengths to check the order.
        // The handler owns the buffer and has to free it.
        backlog_order.push_back(skb->len);
        kfree_skb(skb);
        return 0;
    }

    static void enter_pressure(sock*)
    {
        enter_pressure_calls++;
        // Setting the flag is left to this callback, as prot hands the layer a pointer to the same
        // variable.
        memory_pressure = 1;
    }

    static inline socket_ops ops = [] {
        socket_ops o = {};
        o.family = AF_TESTDG;
        o.release = release;
        o.bind = bind;
        o.connect = connect;
        o.socketpair = socketpair;
        o.accept = sock_no_accept;
        o.getname = getname;
        o.poll = datagram_poll;
        o.ioctl = [](socket*, unsigned, unsigned long) { return -515; };  // declined
        o.listen = listen;
        o.shutdown = shutdown;
        o.setsockopt = sock_no_setsockopt;
        o.getsockopt = sock_no_getsockopt;
        o.sendmsg = sendmsg;
        o.recvmsg = recvmsg;
        o.mmap = sock_no_mmap;
        o.set_peek_off = sk_set_peek_off;
        return o;
    }();

    static inline proto prot = [] {
        proto p = {};
        p.backlog_rcv = backlog_rcv;
        p.enter_memory_pressure = enter_pressure;
        p.memory_allocated = &memory_allocated;
        p.sockets_allocated = &sockets_allocated;
        p.memory_pressure = &memory_pressure;
        p.sysctl_mem = mem_limits;
        p.sysctl_wmem = wmem;
        p.sysctl_rmem = rmem;
        // Makes sk_alloc reserve room for the peer and address behind the sock.
        p.obj_size = sizeof(testdg_sock);
        strcpy(p.name, "TESTDG");
        return p;
    }();

    static int create(net_namespace* net, socket* so, int protocol, int kern)
    {
        creates++;
        if (fail_create) {
            int e = fail_create;
            // Cleared before returning, so one setting fails just one create.
            fail_create = 0;
            return e;
        }
        if (so->type != SOCK_DGRAM)
            return -ESOCKTNOSUPPORT;
        // The peer, the address length and the list link are not set below; they rely on the
        // record coming zeroed.
        sock* sk = sk_alloc(net, AF_TESTDG, GFP_KERNEL, &prot, kern);
        if (!sk)
            return -ENOMEM;
        so->ops = &ops;
        // Joins the socket and the sock and fills in the defaults, so the family's own values have
        // to be written after it.
        sock_init_data(so, sk);
        sk->sk_protocol = u32(protocol);
        sk->sk_backlog_rcv = backlog_rcv;
        sock_prot_inuse_add(net, &prot, 1);
        return 0;
    }

    static inline const proto_family family = {AF_TESTDG, create, nullptr};
};

struct SockTest : ::testing::Test {
    long live_before = 0;
    s64 files_before = 0;
    files_table* saved_files = nullptr;
    sigset_t saved_pending{};
    std::string log;
    std::optional<host::console_capture> capture;

    static void SetUpTestSuite()
    {
        // The static result makes the set-up run once per binary, while every suite still checks
        // that it succeeded.
        static const bool once = [] {
            if (!ctx_test::fs_core_ready())
                return false;
            alignas(4096) static char percpu_unit[8 * 4096];
            percpu_test_setup(percpu_unit);
            fcntl_cache_init();
            // The order counts, and || stops at the first step that fails: the namespace exists
            // before its counters, and both before the socket file system.
            if (net_ns_init() || sock_inuse_start() || sock_fs_init() || init_pipe_fs())
                return false;
            if (proto_register(&testdg_family::prot, 0))
                return false;
            return sock_register(&testdg_family::family) == 0;
        }();
        ASSERT_TRUE(once);
    }

    void SetUp() override
    {
        host::alloc_fail_after = -1;
        host::pages_boot(host::ARENA_PAGES, true);
        skbuff_caches_init();
        host::skb_caches_reset(true);
        // Work left from an earlier case is finished before the baselines are taken; otherwise its
        // late frees would hide a leak of the same size.
        settle();
        live_before = host::alloc_live;
        files_before = get_nr_files();
        saved_files = current->files;
        // With a table of its own the case starts with no open descriptors, and teardown can close
        // all that remain in one call.
        current->files = alloc_files_table();
        ASSERT_NE(current->files, nullptr);
        // Signals raised during a case must not stay pending for the next one.
        saved_pending = current->pending.signal;
        testdg_family::creates = 0;
        testdg_family::fail_create = 0;
        testdg_family::backlog_rcvs = 0;
        testdg_family::backlog_order.clear();
        atomic_set(&testdg_family::memory_allocated, 0L);
        testdg_family::memory_pressure = 0;
        testdg_family::sockets_allocated = 0;
        testdg_family::enter_pressure_calls = 0;
        testdg_family::last_backlog = -1;
        testdg_family::omem_seen = -1;
        testdg_family::send_flags.clear();
        capture.emplace(&log);
    }

    void TearDown() override
    {
        capture.reset();
        // Closes whatever the case left open, so tests need not close their descriptors
        // themselves.
        exit_task_files(current);
        current->files = saved_files;
        current->pending.signal = saved_pending;
        recalc_sigpending();
        // Releases that were put off must run before the counts below are compared.
        settle();
        EXPECT_EQ(testdg_family::bound, nullptr) << "a bound socket outlived its file";
        EXPECT_EQ(sock_inuse_get(&init_net), 0) << "user sockets left";
        EXPECT_EQ(get_nr_files(), files_before) << "open files leaked";
        // The buffer caches are emptied first, since what they keep would otherwise show up as
        // leaked.
        host::skb_caches_reset(false);
        EXPECT_EQ(host::alloc_live, live_before) << "allocations leaked";
    }

    static void settle() { ctx_test::settle_files(); }

    static int make(int type = SOCK_DGRAM)
    {
        // Returns the descriptor or the negative error, so cases of refusal can use it too.
        return int(sys_socket(AF_TESTDG, type, 0));
    }
    static std::pair<int, int> pair(int type = SOCK_DGRAM)
    {
        int fds[2] = {-1, -1};
        long r = sys_socketpair(AF_TESTDG, type, 0, fds);
        EXPECT_EQ(r, 0);
        return {fds[0], fds[1]};
    }
    // The lookup's file reference is given back at once, so the pointer is good only while the
    // descriptor stays open. A bad descriptor gives null, which sk_of does not check for.
    static socket* sock_of(int fd)
    {
        int err = 0;
        socket* s = sockfd_lookup(fd, &err);
        if (s)
            fput(s->file);
        return s;
    }
    static sock* sk_of(int fd) { return sock_of(fd)->sk; }
    // Settles after closing, so the socket's release has run when this returns.
    static void close(int fd)
    {
        (void)sys_close(unsigned(fd));
        settle();
    }
};

// A case about one socket of the family: `fd` and its `sk`, closed at the end.
struct OneSockTest : SockTest {
    int fd = -1;
    sock* sk = nullptr;
    void SetUp() override
    {
        // The base goes first, because make() needs the task's new descriptor table.
        SockTest::SetUp();
        fd = make();
        ASSERT_GE(fd, 0);
        sk = sk_of(fd);
    }
    void TearDown() override
    {
        close(fd);
        SockTest::TearDown();
    }
};

}  // namespace varnu::socktest
