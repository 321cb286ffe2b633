// Socket objects and their state: sockfs inodes and names, the protocol-name attribute, the
// socket file's refusals, the family table, the defaults a new sock gets, the backlog drained
// in order by release_sock, waiting for data, a socket kept alive by its buffers in flight, and the refusing
// default operations.
#include "sock_fixture.h"

#include "../bpf/map_env.h"

#include <host_bpf.h>
#include <net/bpf_sk_storage.h>

#include <net/xfrm_io.h>
#include <net/xfrm_policy.h>
#include <varnu/dcache.h>
#include <varnu/xattr.h>

#include <uapi/varnu/bpf.h>
#include <uapi/varnu/stat.h>

namespace varnu {
namespace {

using socktest::AF_TESTDG;
using socktest::SockTest;
using socktest::testdg_family;

// An unbound socket is enough here, because the checks compare the links socket to inode, file to
// socket and sock to inode number, and all of them exist as soon as make() returns.
TEST_F(SockTest, SocketInodesAndTheirNames)
{
    int fd = make();
    socket* so = sock_of(fd);
    inode* in = SOCK_INODE(so);
    EXPECT_EQ(SOCKET_I(in), so);
    EXPECT_EQ(in->i_mode, S_IFSOCK | 0777);
    EXPECT_EQ(so->state, SS_CONNECTED - 2);  // unconnected
    EXPECT_EQ(so->file->private_data, so);

    int other = make();
    // Both descriptors are open at this point, so the two numbers must differ; the test also asks
    // that the later socket gets the larger one.
    EXPECT_GT(SOCK_INODE(sock_of(other))->i_ino, in->i_ino);

    // What /proc/PID/fd shows for the descriptor.
    char buf[64];
    // The name is read through the returned pointer and not through buf, since d_path may place
    // the text anywhere in the buffer, and may return an error pointer instead.
    char* name = d_path(&so->file->f_path, buf, sizeof(buf));
    ASSERT_FALSE(IS_ERR(name));
    EXPECT_EQ(std::string(name), "socket:[" + std::to_string(in->i_ino) + "]");
    EXPECT_EQ(sock_i_ino(so->sk), in->i_ino);
}

TEST_F(SockTest, TheProtocolNameAttribute)
{
    int fd = make();
    dentry* d = sock_of(fd)->file->f_path.dentry;
    char value[16] = {};
    // A null buffer of size 0 asks for the length. The answer is 7: the six letters of
    // testdg_family::prot's name and the terminating zero.
    EXPECT_EQ(vfs_getxattr(d, "system.sockprotoname", nullptr, 0), 7);
    EXPECT_EQ(vfs_getxattr(d, "system.sockprotoname", value, sizeof(value)), 7);
    // Both strings are built with an explicit length of 7 so that the terminator takes part in the
    // comparison.
    EXPECT_EQ(std::string(value, 7), std::string("TESTDG\0", 7));
    // One byte too few gives an error, not a shortened name.
    EXPECT_EQ(vfs_getxattr(d, "system.sockprotoname", value, 6), -ERANGE);

    char list[32];
    // 20 characters of "system.sockprotoname" plus the zero make 21, so a list buffer of 21 just
    // fits and 20 fails below.
    EXPECT_EQ(vfs_listxattr(d, nullptr, 0), 21);
    EXPECT_EQ(vfs_listxattr(d, list, 21), 21);
    EXPECT_STREQ(list, "system.sockprotoname");
    EXPECT_EQ(vfs_listxattr(d, list, 20), -ERANGE);
}

TEST_F(SockTest, TheSocketFileRefusesPositionsAndUnknownIoctls)
{
    auto [a, b] = pair();
    socket* so = sock_of(a);
    char buf[4] = "abc";
    s64 pos = 3;
    // A socket has no file position, so a write at position 3 is refused before anything is sent;
    // the same write at 0 goes through.
    EXPECT_EQ(kernel_write(so->file, buf, 3, &pos), -ESPIPE);
    pos = 0;
    EXPECT_EQ(kernel_write(so->file, buf, 3, &pos), 3);
    pos = 0;
    // A read of zero bytes returns 0 without taking the queued message, which is why the next read
    // still finds all three bytes.
    EXPECT_EQ(kernel_read(sock_of(b)->file, buf, 0, &pos), 0);
    EXPECT_EQ(kernel_read(sock_of(b)->file, buf, 3, &pos), 3);
    // The family's ioctl declines by returning -515; for this number the caller sees -ENOTTY
    // instead.
    EXPECT_EQ(so->file->f_op->unlocked_ioctl(so->file, 0x5401, 0), -ENOTTY);
    int owner = 0;
    // Nobody has set an owner on this socket, so the call succeeds and writes 0.
    EXPECT_EQ(so->file->f_op->unlocked_ioctl(so->file, 0x8903, reinterpret_cast<unsigned long>(&owner)), 0);
    EXPECT_EQ(owner, 0);
    EXPECT_EQ(so->file->f_op->unlocked_ioctl(so->file, 0x8906, 0), -515);  // no timestamp call
}

TEST_F(SockTest, TheFamilyTable)
{
    // The records are static because a successful registration keeps the pointer in the family
    // table beyond the call. 45 equals NPROTO, which makes it the first number out of range.
    static const proto_family too_big = {45, nullptr, nullptr};
    EXPECT_EQ(sock_register(&too_big), -ENOBUFS);
    EXPECT_NE(log.find("protocol 45 >= NPROTO(45)"), std::string::npos);

    static const proto_family again = {AF_TESTDG, nullptr, nullptr};
    // Clearing the log first proves that the message found below was printed by the refused call,
    // and not by an earlier registration.
    log.clear();
    EXPECT_EQ(sock_register(&again), -EEXIST);
    EXPECT_NE(log.find("NET: Registered protocol family 41"), std::string::npos);
    EXPECT_TRUE(sock_is_registered(AF_TESTDG));
    EXPECT_FALSE(sock_is_registered(40));
    // An out-of-range number is answered with false, like a free slot such as 40.
    EXPECT_FALSE(sock_is_registered(45));

    // Family 42 borrows testdg's create, so its socket is an ordinary testdg one. It stays open
    // across sock_unregister, and teardown closes it through its own operations rather than
    // through the table.
    static const proto_family spare = {42, testdg_family::create, nullptr};
    ASSERT_EQ(sock_register(&spare), 0);
    int fd = int(sys_socket(42, SOCK_DGRAM, 0));
    EXPECT_GE(fd, 0);
    sock_unregister(42);
    EXPECT_NE(log.find("NET: Unregistered protocol family 42"), std::string::npos);
    EXPECT_EQ(sys_socket(42, SOCK_DGRAM, 0), -EAFNOSUPPORT);
}

// sock_inuse_get counts user sockets, so it stays 0 for the kernel socket and becomes 1 with
// make(). The kernel socket has no file, so closing the task's descriptors would not release it
// and the test must call sock_release itself.
TEST_F(SockTest, UserSocketsCountAndKernelSocketsDoNot)
{
    socket* k = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_TESTDG, SOCK_DGRAM, 0, &k), 0);
    EXPECT_EQ(sock_inuse_get(&init_net), 0);
    EXPECT_EQ(k->file, nullptr);
    EXPECT_EQ(k->sk->sk_kern_sock, 1u);
    int fd = make();
    EXPECT_EQ(sock_inuse_get(&init_net), 1);
    (void)fd;
    sock_release(k);
}

TEST_F(SockTest, ANewSockHasTheDocumentedDefaults)
{
    sock* sk = sk_of(make());
    // 2147483647, the largest signed 32-bit value, means to wait without limit.
    EXPECT_EQ(sk->sk_rcvtimeo, 2147483647);
    EXPECT_EQ(sk->sk_sndtimeo, 2147483647);
    EXPECT_EQ(sk->sk_rcvlowat, 1);
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk->sk_stamp, -1000000000LL);
    EXPECT_EQ(sk->sk_rcvbuf, 180224);
    EXPECT_EQ(sk->sk_sndbuf, 180224);
    EXPECT_EQ(sk->sk_peek_off, -1);
    EXPECT_EQ(sk->sk_pacing_shift, 10);
    EXPECT_EQ(sk->sk_incoming_cpu, -1);
    EXPECT_EQ(sk->sk_tx_queue_mapping, 0xFFFF);
    EXPECT_TRUE(sock_flag(sk, SOCK_ZAPPED));
    EXPECT_EQ(sk->sk_type, unsigned(SOCK_DGRAM));
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
    // The count starts at 1 and not 0: that unit belongs to the sock itself and goes with its last
    // reference, so the record can be freed only when the buffers' charges are gone as well.
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
    EXPECT_EQ(sk->sk_wq, &sk->sk_socket->wq);
}

// The payload bytes are left unset. The length acts as the buffer's identity, since testdg's
// backlog_rcv records skb->len.
skbuff* sized(unsigned len)
{
    skbuff* skb = alloc_skb(len, GFP_KERNEL);
    skb_put(skb, len);
    return skb;
}

TEST_F(SockTest, TheBacklogIsDrainedInArrivalOrderBeforeOwnershipEnds)
{
    sock* sk = sk_of(make());
    lock_sock(sk);
    EXPECT_TRUE(sock_owned_by_user(sk));
    EXPECT_EQ(sk_receive_skb(sk, sized(1)), 0);
    EXPECT_EQ(sk_receive_skb(sk, sized(2)), 0);
    EXPECT_EQ(testdg_family::backlog_rcvs, 0);  // owned: they wait
    EXPECT_GT(sk->sk_backlog.len, 0);
    // A third arrives while the first two are being delivered.
    static sock* target;
    // The handler must convert to a plain function pointer, so the lambda can capture nothing and
    // reaches the sock through a static.
    target = sk;
    // backlog_order is empty only during the first delivery, so buffer 3 arrives before 1 is
    // recorded. The sock is still owned then, so 3 joins the backlog, and release_sock has to look
    // again after 1 and 2 to deliver it.
    sk->sk_backlog_rcv = [](sock* s, skbuff* skb) {
        if (testdg_family::backlog_order.empty())
            EXPECT_EQ(sk_receive_skb(target, sized(3)), 0);
        return testdg_family::backlog_rcv(s, skb);
    };
    release_sock(sk);
    EXPECT_EQ(testdg_family::backlog_order, (std::vector<u32>{1, 2, 3}));
    EXPECT_FALSE(sock_owned_by_user(sk));
    EXPECT_EQ(sk->sk_backlog.len, 0);
    EXPECT_EQ(sk->sk_backlog.head, nullptr);
    // Unowned: delivered at once.
    EXPECT_EQ(sk_receive_skb(sk, sized(4)), 0);
    EXPECT_EQ(testdg_family::backlog_order.back(), 4u);
    sk->sk_backlog_rcv = testdg_family::backlog_rcv;
}

// sk_wait_data reports a change only when the queue's tail is no longer the one the reader
// last saw; an empty queue and "saw nothing" are the same, so a reader of an empty socket waits.
TEST_F(SockTest, WaitingForDataSeesOnlyANewTail)
{
    sock* sk = sk_of(make());
    lock_sock(sk);
    // With a time-out of 0 each call reports at once what it sees and does not sleep.
    long timeo = 0;
    EXPECT_EQ(sk_wait_data(sk, &timeo, nullptr), 0);
    skbuff* first = sized(1);
    // The buffer is put on the queue directly, past the receive path, so the test decides exactly
    // which one is the tail.
    skb_queue_tail(&sk->sk_receive_queue, first);
    EXPECT_EQ(sk_wait_data(sk, &timeo, nullptr), 1);
    // The tail is still first, the one the reader saw, so nothing is new; after the second buffer
    // is queued the same call returns 1.
    EXPECT_EQ(sk_wait_data(sk, &timeo, first), 0);
    skb_queue_tail(&sk->sk_receive_queue, sized(2));
    EXPECT_EQ(sk_wait_data(sk, &timeo, first), 1);
    release_sock(sk);
    skb_queue_purge(&sk->sk_receive_queue);
}

TEST_F(SockTest, AFullBacklogDropsAndCounts)
{
    sock* sk = sk_of(make());
    // Writing the fields directly goes below the minimum that the socket options enforce. The
    // backlog limit is the two sizes added, 200 here.
    sk->sk_rcvbuf = 100;
    sk->sk_sndbuf = 100;
    lock_sock(sk);
    // The check looks at what is already queued, not at the newcomer: 0 is under 200, so the first
    // buffer enters whatever its size. Its true size then puts the queue over 200, and the second
    // is dropped with a result of 1.
    EXPECT_EQ(sk_receive_skb(sk, sized(10)), 0);   // 0 queued: under the limit
    EXPECT_EQ(sk_receive_skb(sk, sized(10)), 1);   // a true size already over 200
    EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
    release_sock(sk);
    EXPECT_EQ(testdg_family::backlog_rcvs, 1);
}

TEST_F(SockTest, BuffersInFlightKeepTheSockAlive)
{
    socket* k = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_TESTDG, SOCK_DGRAM, 0, &k), 0);
    sock* sk = k->sk;
    static int destructs;
    destructs = 0;
    // Replacing the destructor lets the test see the moment the record is freed. The counter is
    // static because the lambda cannot capture, and is set to 0 for repeated runs.
    sk->sk_destruct = [](sock*) { destructs++; };
    skbuff* skb = sized(100);
    // This charges the buffer's true size to sk_wmem_alloc and installs the destructor that gives
    // the charge back.
    skb_set_owner_w(skb, sk);
    const unsigned charge = skb->true_size;
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1 + charge);
    sock_release(k);  // the last reference goes; the buffer's charge keeps the record
    EXPECT_EQ(destructs, 0);
    EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), charge);
    // The charge drops to 0 here and the record is freed, so sk must not be touched afterwards.
    kfree_skb(skb);  // the write destructor frees it
    EXPECT_EQ(destructs, 1);
}

TEST_F(SockTest, TheRefusingDefaults)
{
    // The null arguments show that these defaults answer without looking at the socket or the
    // address.
    EXPECT_EQ(sock_no_mmap(nullptr, nullptr, nullptr), -ENODEV);
    EXPECT_EQ(sock_no_bind(nullptr, nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(sock_no_connect(nullptr, nullptr, 0, 0), -EOPNOTSUPP);
    EXPECT_EQ(sock_no_accept(nullptr, nullptr, 0, false), -EOPNOTSUPP);
    EXPECT_EQ(sock_no_listen(nullptr, 0), -EOPNOTSUPP);
    EXPECT_EQ(sock_no_sendmsg(nullptr, nullptr, 0), -EOPNOTSUPP);
    // The family's own level refuses through its default.
    int fd = make();
    int v = 1;
    EXPECT_EQ(sys_setsockopt(fd, 0, 1, reinterpret_cast<char*>(&v), 4), -EOPNOTSUPP);
}

TEST_F(SockTest, ACloneStartsEmptyWithTheParentsSettings)
{
    sock* parent = sk_of(make());
    parent->sk_userlocks = SOCK_SNDBUF_LOCK | SOCK_BINDPORT_LOCK;
    parent->sk_forward_alloc = 4096;
    parent->sk_priority = 5;
    parent->sk_mark = 9;
    skb_queue_tail(&parent->sk_receive_queue, sized(1));
    sock* c = sk_clone_lock(parent, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    // sk_clone_lock hands the clone back locked and with two references, which is why the end of
    // the test unlocks it and then drops twice. __sock_put only counts down; the last drop must be
    // sock_put, which can free.
    EXPECT_EQ(refcount_read(&c->sk_refcnt), 2u);
    EXPECT_TRUE(skb_list_empty(&c->sk_receive_queue));
    EXPECT_EQ(c->sk_forward_alloc, 0);
    // The send-buffer lock passes to the clone, while the port-binding lock stays with the parent.
    EXPECT_EQ(c->sk_userlocks, unsigned(SOCK_SNDBUF_LOCK));
    EXPECT_EQ(c->sk_priority, 0u);
    EXPECT_EQ(c->sk_mark, 9u);
    EXPECT_EQ(c->sk_socket, nullptr);
    // The clone counts as a user socket too, although it has no file: one for the parent and one
    // for it.
    EXPECT_EQ(sock_inuse_get(&init_net), 2);
    // The 4096 was written by hand with no matching charge in the family's memory count, so it is
    // taken back before the parent is freed.
    parent->sk_forward_alloc = 0;
    skb_queue_purge(&parent->sk_receive_queue);
    bh_unlock_sock(c);
    __sock_put(c);
    sock_put(c);
}

TEST_F(SockTest, ACloneGetsIpsecPoliciesOfItsOwn)
{
    long before = host::alloc_live;
    // The tables are made once per binary and stay. Whatever they allocated is added to
    // live_before, so the leak check at teardown does not count it; on a repeated run the
    // difference is 0.
    static const bool tables = xfrm_policy_net_tables_init(&init_net) == 0;  // as at boot
    live_before += host::alloc_live - before;
    ASSERT_TRUE(tables);
    const u32* count = &init_net.xfrm.policy_count[XFRM_POLICY_SOCKET + XFRM_POLICY_IN];
    u32 count_before = *count;
    sock* parent = sk_of(make());
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    p->selector.family = p->family = AF_INET;
    p->action = XFRM_POLICY_BLOCK;
    ASSERT_EQ(sk_policy_set(parent, XFRM_POLICY_IN, p), 0);
    // The socket holds a reference of its own after sk_policy_set, so p remains valid for the
    // comparisons below when the test's reference is dropped.
    xfrm_pol_put(p);

    sock* c = sk_clone_lock(parent, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    // A copy, not the parent's record: either socket may drop its own.
    auto* mine = static_cast<xfrm_policy*>(c->sk_policy[XFRM_POLICY_IN]);
    ASSERT_NE(mine, nullptr);
    EXPECT_NE(mine, p);
    EXPECT_EQ(mine->action, XFRM_POLICY_BLOCK);
    EXPECT_EQ(c->sk_policy[XFRM_POLICY_OUT], nullptr);
    // Two policies count now, the parent's and the copy. Each sk_policy_free below must take off
    // exactly one.
    EXPECT_EQ(*count, count_before + 2);
    sk_policy_free(c);
    EXPECT_EQ(*count, count_before + 1);
    EXPECT_EQ(parent->sk_policy[XFRM_POLICY_IN], p);
    bh_unlock_sock(c);
    __sock_put(c);
    sock_put(c);
    sk_policy_free(parent);
    EXPECT_EQ(*count, count_before);
    // Released policies are freed after a grace period, through the work queue.
    rcu_barrier();
    // The work runs between two barriers: what the first one's callbacks queue is carried out
    // here, and callbacks started by that work finish before the leak check.
    workqueue_host_run_pending();
    rcu_barrier();
}

// A clone carries its own copy of the values of storage maps made with the clone flag, and
// each socket's free drops its own values: the fixture's leak check sees any left behind.
TEST_F(SockTest, ACloneCopiesCloneMapStorageAndEachFreeDropsItsOwn)
{
    host::map_env env;
    ::bpf_attr attr{};
    attr.map_create.map_type = BPF_MAPTYPE_SK_STORAGE;
    attr.map_create.key_size = 4;
    attr.map_create.value_size = 8;
    attr.map_create.map_flags = BPF_MAPF_NO_PREALLOC | BPF_MAPF_CLONE;
    attr.map_create.btf_key_type_id = 1;
    attr.map_create.btf_value_type_id = 2;
    // The map is made by calling its operations directly and not through the system call, so the
    // test itself must fill in the operations pointer and both counts.
    ASSERT_EQ(sock_storage_map_ops.alloc_check(&attr), 0);
    bpf_map* map = sock_storage_map_ops.alloc(&attr);
    ASSERT_FALSE(IS_ERR(map));
    map->ops = &sock_storage_map_ops;
    // A negative offset says that the values hold no spin lock; 0 would be a valid position.
    map->spin_lock_off = -EINVAL;
    atomic_set(&map->refcnt, 1);
    atomic_set(&map->usercnt, 1);

    int fd = make();
    sock* parent = sk_of(fd);
    sock* plain = sk_clone_lock(parent, GFP_KERNEL);  // before the parent has storage
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->sk_bpf_storage, nullptr);
    u64 value = 0x1234;
    ASSERT_NE(bpf_sk_storage_get(map, parent, &value, BPF_SK_STORAGE_GET_F_CREATE), nullptr);
    sock* c = sk_clone_lock(parent, GFP_KERNEL);
    ASSERT_NE(c, nullptr);
    // Without the create flag the call can only find a value, so a non-null result proves that
    // cloning made it.
    void* copy = bpf_sk_storage_get(map, c, nullptr, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, bpf_sk_storage_get(map, parent, nullptr, 0)) << "a copy, not the parent's value";
    EXPECT_EQ(*static_cast<u64*>(copy), value);
    for (sock* clone : {plain, c}) {
        bh_unlock_sock(clone);
        __sock_put(clone);
        sock_put(clone);
    }
    close(fd);
    settle();
    // The map goes last, when the parent and both clones have been released and their values
    // dropped.
    host::bpf_map_free_unowned(map);
}

}  // namespace
}  // namespace varnu
