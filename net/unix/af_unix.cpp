// The Unix-domain family: socket records and the socket table, names (path, abstract,
// automatic), connecting stream and sequenced-packet pairs through a listener, datagram
// delivery with its full-receiver wait, poll, shutdown, release and the ioctls. Stream data
// transfer is in stream.cpp, passed files and the collector in garbage.cpp, /proc/net/unix
// and the start-up in unix_proc.cpp.
//
// Locks: `unix_table_lock` guards the table and every name search; a socket's state lock
// guards its peer, state, shutdown bits and the decision to queue; `bindlock` serialises
// naming; `iolock` serialises readers. Senders to a full datagram receiver sleep exclusively
// on the receiver's `peer_wait`; readers wake them after each datagram taken.
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <net/scm.h>
#include <net/sock_filter.h>
#include <net/sock.h>
#include <varnu/capability.h>
#include <varnu/checksum.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/irqflags.h>
#include <varnu/kernel.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/net.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/socket.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/task_fs_info.h>
#include <varnu/uaccess.h>

#include "unix_internal.h"

#include <uapi/varnu/capability.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <uapi/varnu/poll.h>
#include <uapi/varnu/stat.h>

namespace varnu {

// The lower half holds named sockets and the upper half, from UNIX_HASH_SIZE on, the rest. An
// abstract name selects its bucket by name hash XOR socket type, a path name by the low bits of
// its inode number. Name searches look only in the lower half.
hlist_head unix_socket_table[UNIX_TABLE_SIZE];
DEFINE_SPINLOCK(unix_table_lock);
// Counts live socket records. unix_create1 adds one before it allocates, and the destructor takes
// it back when the last reference goes, so a closed socket that someone still refers to goes on
// counting.
atomic_t unix_sock_count = ATOMIC_INIT(0);
// Where the search for the next automatic name starts. It is shared by all sockets and wraps at 20
// bits, which is five hex digits.
unsigned unix_autobind_next = 1;

namespace {

constexpr int ENOIOCTLCMD_NR = 515;
// Equals the number of five-digit hex names (16^5 = 1,048,576), so a search gives up after as many
// tries as there are names.
constexpr unsigned AUTOBIND_ATTEMPTS = 0x100000;
constexpr int DGRAM_LINEAR_MAX = 16128;
constexpr int DGRAM_PAGED_MAX = 69632;
constexpr int POLL_IN_BAND = 1;
constexpr int POLL_OUT_BAND = 2;
constexpr int POLL_HUP_BAND = 6;

// The poll bits that stand for room to send. Wake-ups pass them as the key, and unix_dgram_poll
// masks them out of the generic result to decide them itself.
constexpr unsigned WRITABLE_EVENTS = POLLOUT | POLLWRNORM | POLLWRBAND;

// Spreads sockets without a searchable name over the upper half by folding the four bytes of the
// record's address together. Accepted sockets stay here too although they carry the listener's
// name, which keeps them out of the name and inode searches.
unsigned unbound_bucket(const sock* sk)
{
    u32 a = u32(uintptr_t(sk));
    return UNIX_HASH_SIZE + ((a ^ (a >> 8) ^ (a >> 16) ^ (a >> 24)) & (UNIX_HASH_SIZE - 1));
}

void table_insert(sock* sk, unsigned bucket)
{
    hlist_push_front(&sk->sk_node, &unix_socket_table[bucket]);
}

// Does nothing for a record that is already unlinked, and leaves the node in the unlinked state
// that the destructor checks for.
void table_remove(sock* sk)
{
    spin_lock_guard g(&unix_table_lock);
    if (!hlist_unlinked(&sk->sk_node))
        hlist_unlink_init(&sk->sk_node);
}

bool sk_is_connection(const sock* sk) { return sk->sk_type == SOCK_STREAM || sk->sk_type == SOCK_SEQPACKET; }

// The test is "greater than", so a limit of N lets N + 1 buffers queue: with a backlog of 0 the
// first connection still gets in (0 > 0 is false) and the second finds the queue full. The same
// field limits pending connections on a listener and waiting datagrams on a datagram socket.
bool unix_recvq_full(const sock* sk) { return sk->sk_receive_queue.qlen > sk->sk_max_ack_backlog; }

// Writable means that no more than a quarter of the send buffer is in use: with sk_sndbuf at
// 212992, up to 53248 charged bytes pass. unix_alloc_send_buffer goes by the full limit instead,
// so a sender may continue after poll has stopped reporting room. A listener never counts as
// writable.
bool unix_writable(const sock* sk)
{
    return sk->sk_state != TCP_LISTEN && (int(refcount_read(&sk->sk_wmem_alloc)) << 2) <= sk->sk_sndbuf;
}

// A listener and the sockets made from its connections share one name record, so it is freed with
// the last of them.
void unix_release_addr(unix_addr_record* addr)
{
    if (refcount_dec_and_test(&addr->refcnt))
        kfree(addr);
}

// The name hash of an abstract name: the ones'-complement sum folded to 8 bits.
unsigned name_hash(const void* name, int len)
{
    // Adding the sum to itself with its halves swapped leaves the folded 16-bit sum in the upper
    // half; its two bytes are then XORed. For s = 0x1234 the total is 0x12341234, its complement
    // 0xEDCBEDCB, and the result 0xCB ^ 0xED = 0x26.
    u32 s = csum_partial(name, size_t(len), 0);
    u32 f = ~(s + ((s << 16) | (s >> 16)));
    return ((f >> 16) & 255) ^ (f >> 24);
}

// The caller must hold unix_table_lock and gets no reference. The type needs no comparison: equal
// names have equal hashes, so two of them share a bucket only if their types are equal too. A
// path-named socket in the same bucket cannot match, because its name has a non-zero byte where an
// abstract one has its leading zero.
sock* find_socket_by_name(net_namespace* net, const u8* name, int len, int type, unsigned hash)
{
    for (sock* s : hlist_entries(&unix_socket_table[hash ^ unsigned(type)], &sock::sk_node)) {
        unix_sock* u = unix_sk(s);
        if (!net_eq(sock_net(s), net))
            continue;
        // bound_name is read without a null check because a socket enters a lower-half bucket only
        // after its name is set. Keep that order in any new code that names sockets.
        if (u->bound_name->len == len && !memcmp(u->bound_name->name, name, size_t(len)))
            return s;
    }
    return nullptr;
}

// The reference is taken before the table lock is dropped; otherwise the socket could be released
// and freed between the search and the hold.
sock* find_socket_by_name_get(net_namespace* net, const u8* name, int len, int type, unsigned hash)
{
    spin_lock_guard g(&unix_table_lock);
    sock* s = find_socket_by_name(net, name, len, type, hash);
    if (s)
        sock_hold(s);
    return s;
}

// Abstract names can land in the same bucket and have no dentry, hence the null test. The network
// namespace is not compared, so a path reaches its socket from any namespace that can resolve it.
// The caller owns the returned reference.
sock* find_socket_by_inode(inode* in)
{
    spin_lock_guard g(&unix_table_lock);
    for (sock* s : hlist_entries(&unix_socket_table[in->i_ino & (UNIX_HASH_SIZE - 1)], &sock::sk_node)) {
        dentry* d = unix_sk(s)->fs_path.dentry;
        if (d && d_inode(d) == in) {
            sock_hold(s);
            return s;
        }
    }
    return nullptr;
}

// Relays a wake-up of the watched peer's `peer_wait` to the watcher's own sleepers.
int unix_peer_watch_relay(wait_queue_entry* q, unsigned mode, int flags, void* key)
{
    unix_sock* u = container_of(q, &unix_sock::peer_watch);
    sock* peer = u->peer_watched;
    if (peer) {
        // The hook serves for one wake-up: it takes itself off the peer's queue and clears the
        // mark, and a sender that finds the peer full again must hook anew.
        list_unlink_init(&q->entry);
        u->peer_watched = nullptr;
    }
    socket_wq* wq = u->sk.sk_wq;
    if (wq && waitqueue_active(&wq->wait))
        __wake_up(&wq->wait, TASK_INTERRUPTIBLE, 1, key);
    return 0;
}

// Returns true only if this call placed the hook. A socket has one watch entry, so a second call
// changes nothing, and the caller must not undo a hook that was there before.
bool peer_watch_connect(sock* sk, sock* other)
{
    unix_sock* u = unix_sk(sk);
    unix_sock* o = unix_sk(other);
    bool hooked = false;
    irq_save_guard irq;
    if (!u->peer_watched) {
        u->peer_watched = other;
        list_push_back(&u->peer_watch.entry, &o->peer_wq.wait.head);
        hooked = true;
    }
    return hooked;
}

// Acts only if the watch is on this very peer, so a late call for an old peer cannot remove the
// hook on a new one.
void peer_watch_disconnect(sock* sk, sock* other)
{
    unix_sock* u = unix_sk(sk);
    irq_save_guard irq;
    if (u->peer_watched == other) {
        list_unlink_init(&u->peer_watch.entry);
        u->peer_watched = nullptr;
    }
}

// The wake-up is needed because pollers that were held back by the old peer's full queue would no
// longer hear from it once the watch is gone.
void peer_watch_disconnect_and_wake(sock* sk, sock* other)
{
    peer_watch_disconnect(sk, other);
    socket_wq* wq = sk->sk_wq;
    if (wq)
        wake_up_interruptible_poll(&wq->wait, WRITABLE_EVENTS);
}

// Whether the sender must count its peer as blocked: hooks the watch and looks again.
bool peer_watch_blocked(sock* sk, sock* other)
{
    // Hooking comes before the second look. If the receiver drained its queue between a look and a
    // later hook, the wake-up would be missed and a poller could sleep on. When the answer is true
    // the hook stays in place, and unix_peer_watch_relay removes it.
    bool hooked = peer_watch_connect(sk, other);
    // A dead peer does not count as blocked, so a hook placed after its final wake-up is taken off
    // again here.
    if (unix_recvq_full(other) && !sock_flag(other, SOCK_DEAD))
        return true;
    if (hooked)
        peer_watch_disconnect(sk, other);
    return false;
}

void sk_async(sock* sk, int how, int band)
{
    if (sock_flag(sk, SOCK_FASYNC))
        sock_wake_async(sk->sk_wq, how, band);
}

// Stays silent until usage has fallen to a quarter of the send buffer, so that a sleeping sender
// finds real room instead of waking for each small buffer freed.
void unix_write_space(sock* sk)
{
    if (!unix_writable(sk))
        return;
    socket_wq* wq = sk->sk_wq;
    if (wq && waitqueue_active(&wq->wait))
        wake_up_interruptible_sync_poll(&wq->wait, WRITABLE_EVENTS);
    sk_async(sk, SOCK_WAKE_SPACE, POLL_OUT_BAND);
}

// Runs when the record's last reference goes. By then unix_release_sock must have taken it out of
// the table, detached it from its socket and marked it dead; a record that is not marked dead is
// reported and left with its name and counts untouched.
void unix_sock_destructor(sock* sk)
{
    unix_sock* u = unix_sk(sk);
    skb_queue_purge(&sk->sk_receive_queue);
    WARN_ON(!hlist_unlinked(&sk->sk_node));
    WARN_ON(sk->sk_socket);
    if (!sock_flag(sk, SOCK_DEAD)) {
        pr_info("unix: Attempt to release alive unix socket: %p\n", static_cast<void*>(sk));
        return;
    }
    if (u->bound_name)
        unix_release_addr(u->bound_name);
    atomic_dec(&unix_sock_count);
    sock_prot_inuse_add(sock_net(sk), sk->sk_prot, -1);
}

// Records the calling task as the one this socket's peer credentials describe. The new references
// are taken before the old ones are dropped, so calling it again from the same task cannot free
// what is being stored.
void set_peer_creds(sock* sk)
{
    pid* old_pid = sk->sk_peer_pid;
    const cred* old_cred = sk->sk_peer_cred;
    sk->sk_peer_pid = get_task_pid(current, PIDTYPE_TGID);
    sk->sk_peer_cred = get_cred(current_cred());
    put_pid(old_pid);
    if (old_cred)
        put_cred(old_cred);
}

// Gives a connecting socket the listener's stored credentials. Those date from the listen call, so
// the client sees who called listen, not who later accepts.
void copy_peer_creds(sock* sk, sock* from)
{
    put_pid(sk->sk_peer_pid);
    if (sk->sk_peer_cred)
        put_cred(sk->sk_peer_cred);
    sk->sk_peer_pid = get_pid(from->sk_peer_pid);
    sk->sk_peer_cred = from->sk_peer_cred ? get_cred(from->sk_peer_cred) : nullptr;
}

// A wait without a time limit can be restarted after a signal as if nothing had happened. A
// limited one ends with -EINTR, since a restart would begin the full time again.
long sock_intr_errno_of(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_TICKS ? -ERESTARTSYS : -EINTR; }

// Sleeps on the receiver's `peer_wait` while it stays full: the time left.
long unix_wait_for_peer(sock* other, long timeo)
{
    unix_sock* u = unix_sk(other);
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    // The sender joins the queue while the state lock is still held, before the last test of the
    // conditions, so a wake-up that arrives after the unlock ends the sleep instead of being lost.
    // If the conditions have already changed, the time comes back unspent.
    prepare_to_wait_exclusive(&u->peer_wq.wait, &wait, int(TASK_INTERRUPTIBLE));
    bool sched = !sock_flag(other, SOCK_DEAD) && !(other->sk_shutdown & RCV_SHUTDOWN) &&
                 unix_recvq_full(other);
    unix_state_unlock(other);
    if (sched)
        timeo = schedule_timeout(timeo);
    finish_wait(&u->peer_wq.wait, &wait);
    return timeo;
}

}  // namespace

// Locks in address order, so two tasks that lock the same pair from opposite ends cannot deadlock.
// A socket connected to itself is locked once, and the unlock makes the same exception.
void unix_state_double_lock(sock* a, sock* b)
{
    if (a == b) {
        unix_state_lock(a);
        return;
    }
    if (a < b) {
        unix_state_lock(a);
        unix_state_lock(b);
    } else {
        unix_state_lock(b);
        unix_state_lock(a);
    }
}

void unix_state_double_unlock(sock* a, sock* b)
{
    unix_state_unlock(a);
    if (a != b)
        unix_state_unlock(b);
}

// The state lock keeps the peer from being replaced and put between reading the pointer and taking
// the reference. The caller must put the result.
sock* unix_peer_get(sock* sk)
{
    unix_state_lock(sk);
    sock* peer = unix_peer(sk);
    if (peer)
        sock_hold(peer);
    unix_state_unlock(sk);
    return peer;
}

// For stream and sequenced-packet sockets this is the unread total of the whole queue; for
// datagrams it is the length of the next one only. With 10, 20 and 5 bytes queued the answers are
// 35 and 10. A listener's queue holds connections, not data, hence -EINVAL.
long unix_inq_len(sock* sk)
{
    if (sk->sk_state == TCP_LISTEN)
        return -EINVAL;
    irq_save_guard irq;
    skb_list* q = &sk->sk_receive_queue;
    if (sk_is_connection(sk)) {
        long amount = 0;
        for (skbuff* skb = q->next; skb != reinterpret_cast<skbuff*>(q); skb = skb->next)
            amount += unix_skb_unread(skb);
        return amount;
    }
    return skb_list_empty(q) ? 0 : long(q->next->len);
}

long unix_outq_len(sock* sk) { return sk_wmem_alloc_get(sk); }

bool unix_sock_count_ok()
{
    return atomic_read(&unix_sock_count) <= long(2 * files_stat.max_files);
}

// Checks a user address and returns the length that counts for the name. For a path this is the
// family, the string and its NUL, so "/tmp/s" gives 2 + 6 + 1 = 9 and anything after the NUL is
// ignored. For an abstract name every byte given counts, zeros included, and only then is *hashp
// set. `kbuf` must be larger than UNIX_ADDR_MAX.
int unix_make_name(const sockaddr_un* sunaddr, int len, unsigned* hashp, char* kbuf)
{
    if (len <= int(sizeof(u16)) || len > UNIX_ADDR_MAX || !sunaddr || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    memcpy(kbuf, sunaddr, size_t(len));
    if (sunaddr->sun_path[0]) {
        // The copy buffer reaches past the address: a 108-byte path gets its NUL there.
        kbuf[len] = 0;
        return int(strlen(kbuf + sizeof(u16))) + 1 + int(sizeof(u16));
    }
    *hashp = name_hash(kbuf, len);
    return len;
}

// ---- records ----

sock* unix_create1(net_namespace* net, socket* so, int kern, int type)
{
    // Counting first and testing afterwards means that two tasks creating sockets at once each see
    // the other's, so they cannot both slip in under the limit. Every failure below must take the
    // count back.
    atomic_inc(&unix_sock_count);
    if (!unix_sock_count_ok()) {
        atomic_dec(&unix_sock_count);
        return nullptr;
    }
    sock* sk = sk_alloc(net, AF_UNIX, GFP_KERNEL, &unix_proto, kern);
    if (!sk) {
        atomic_dec(&unix_sock_count);
        return nullptr;
    }
    sock_init_data(so, sk);
    // An embryo made by unix_stream_connect has no socket yet from which its type could come.
    if (!so)
        sk->sk_type = u16(type);
    sk->sk_allocation = GFP_KERNEL_ACCOUNT;
    sk->sk_write_space = unix_write_space;
    // Until listen replaces it, the limit is the namespace's datagram queue length.
    sk->sk_max_ack_backlog = u32(unix_net_of(net)->max_dgram_qlen);
    sk->sk_destruct = unix_sock_destructor;
    unix_sock* u = unix_sk(sk);
    u->bound_name = nullptr;
    u->fs_path = {nullptr, nullptr};
    u->peer_sk = nullptr;
    spin_lock_init(&u->state_lock);
    list_init(&u->inflight_link);
    atomic_set(&u->inflight_refs, 0);
    u->gc_state = 0;
    __mutex_init(&u->iolock, "&u->iolock", nullptr);
    __mutex_init(&u->bindlock, "&u->bindlock", nullptr);
    __init_waitqueue_head(&u->peer_wq.wait, "&u->peer_wait", nullptr);
    u->peer_wq.fasync_list = nullptr;
    u->peer_wq.wq_flags = 0;
    u->peer_watch.flags = 0;
    u->peer_watch.private_ = nullptr;
    // The watch entry belongs to no task: waking it runs the relay, which passes the event on to
    // this socket's own sleepers.
    u->peer_watch.func = unix_peer_watch_relay;
    list_init(&u->peer_watch.entry);
    u->peer_watched = nullptr;
    {
        spin_lock_guard g(&unix_table_lock);
        table_insert(sk, unbound_bucket(sk));
    }
    sock_prot_inuse_add(net, &unix_proto, 1);
    return sk;
}

// Closes a record for good. Under the state lock it is marked dead and loses its socket, path and
// peer; after that the waiters are woken, the peer is told and the queue is emptied. Those who
// queue a buffer test the dead mark under the same lock, so nothing can be added behind the drain.
// `embryo` is set for connections that were never accepted.
void unix_release_sock(sock* sk, bool embryo)
{
    unix_sock* u = unix_sk(sk);
    table_remove(sk);

    unix_state_lock(sk);
    spin_lock_bh(&sk->sk_callback_lock);
    sock_set_flag(sk, SOCK_DEAD);
    if (sk->sk_socket)
        sk->sk_socket->sk = nullptr;
    sk->sk_socket = nullptr;
    sk->sk_wq = nullptr;
    spin_unlock_bh(&sk->sk_callback_lock);
    sk->sk_shutdown = SHUTDOWN_MASK;
    // The path is moved out under the lock and put later without it, because dropping a path can
    // sleep.
    path p = u->fs_path;
    u->fs_path = {nullptr, nullptr};
    // Kept for the drain below, which must know whether this was a listener after the state has
    // become TCP_CLOSE.
    u8 state = sk->sk_state;
    sk->sk_state = TCP_CLOSE;
    sock* skpair = unix_peer(sk);
    u->peer_sk = nullptr;
    unix_state_unlock(sk);

    // Ends the sleep of senders and connecting tasks, which then find the dead mark, and lets
    // watching sockets unhook from a queue that goes away with this record.
    wake_up_interruptible_all(&u->peer_wq.wait);

    if (skpair) {
        if (sk_is_connection(sk)) {
            unix_state_lock(skpair);
            skpair->sk_shutdown = SHUTDOWN_MASK;
            // The peer gets ECONNRESET instead of a plain end of data if something it sent was
            // never read, or if its connection was never accepted.
            if (!skb_list_empty(&sk->sk_receive_queue) || embryo)
                skpair->sk_err = ECONNRESET;
            unix_state_unlock(skpair);
            skpair->sk_state_change(skpair);
            sk_async(skpair, SOCK_WAKE_WAITD, POLL_HUP_BAND);
        }
        // The watch must come off before the reference that this socket held on its peer is
        // dropped.
        peer_watch_disconnect(sk, skpair);
        sock_put(skpair);
    }

    // In a listener's queue each buffer stands for a connection nobody accepted, and skb->sk is
    // its embryo. The nested call closes that embryo, and thereby resets the client, before the
    // buffer is freed.
    while (skbuff* skb = skb_dequeue(&sk->sk_receive_queue)) {
        if (state == TCP_LISTEN)
            unix_release_sock(skb->sk, true);
        UNIXCB(skb)->consumed = skb->len;
        kfree_skb(skb);
    }
    if (p.dentry)
        path_put(&p);
    // Drops the reference from creation. The record itself lives on while a peer or a running
    // lookup still holds one.
    sock_put(sk);
    // Closing may have removed the last outside way to sockets that sit in each other's queues as
    // passed files. The collector is needed only if some file is in flight.
    if (READ_ONCE(unix_tot_inflight))
        unix_collect_cycles();
}

namespace {

int unix_release(socket* so)
{
    sock* sk = so->sk;
    if (!sk)
        return 0;
    unix_release_sock(sk, false);
    so->sk = nullptr;
    return 0;
}

// ---- names ----

int unix_autobind_locked(sock* sk)
{
    net_namespace* net = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    if (u->bound_name)
        return 0;
    constexpr int NAME_LEN = int(sizeof(u16)) + 1 + 5;
    auto* addr = static_cast<unix_addr_record*>(kzalloc(sizeof(unix_addr_record) + sizeof(u16) + 16, GFP_KERNEL));
    if (!addr)
        return -ENOMEM;
    u16 family = AF_UNIX;
    memcpy(addr->name, &family, sizeof(family));
    refcount_set(&addr->refcnt, 1);
    for (unsigned attempt = 0;; attempt++) {
        if (attempt == AUTOBIND_ATTEMPTS) {
            kfree(addr);
            return -ENOSPC;
        }
        char digits[8];
        snprintf(digits, sizeof(digits), "%05x", unix_autobind_next & 0xFFFFF);
        addr->name[2] = 0;
        memcpy(addr->name + 3, digits, 5);
        addr->len = NAME_LEN;
        addr->hash = name_hash(addr->name, addr->len);
        unix_autobind_next = (unix_autobind_next + 1) & 0xFFFFF;
        spin_lock(&unix_table_lock);
        // On a free name the loop ends with the table lock still held, and it stays held until the
        // socket is in its new bucket. Unlocking in between would let another socket take the same
        // name.
        if (!find_socket_by_name(net, addr->name, addr->len, sk->sk_type, addr->hash))
            break;
        spin_unlock(&unix_table_lock);
        cond_resched();
    }
    // From here on the field holds the bucket, the hash mixed with the type, which is where
    // find_socket_by_name looks.
    addr->hash ^= sk->sk_type;
    hlist_unlink_init(&sk->sk_node);
    // Readers such as unix_getname load this pointer without a lock. The release store makes sure
    // that they see a fully written record once they see the pointer.
    smp_store_release(&u->bound_name, addr);
    table_insert(sk, addr->hash);
    spin_unlock(&unix_table_lock);
    return 0;
}

int unix_autobind(socket* so)
{
    unix_sock* u = unix_sk(so->sk);
    int err = mutex_lock_interruptible(&u->bindlock);
    if (err)
        return err;
    err = unix_autobind_locked(so->sk);
    mutex_unlock(&u->bindlock);
    return err;
}

// Creates the socket node in the file system and returns its path in *res. Both references are
// taken before done_path_create lets go of the parent and the entry; on failure *res is left as it
// was.
int unix_mknod(const char* sun_path, u16 mode, path* res)
{
    path parent;
    dentry* d = kern_path_create(AT_FDCWD, sun_path, &parent, 0);
    if (IS_ERR(d))
        return int(PTR_ERR(d));
    int err = vfs_mknod(d_inode(parent.dentry), d, mode, 0);
    if (!err) {
        res->mnt = mntget(parent.mnt);
        res->dentry = dget(d);
    }
    done_path_create(&parent, d);
    return err;
}

// Names the socket; a path that was made is taken over (and cleared in *p) on success.
int bind_locked(sock* sk, const char* kname, int len, unsigned hash, path* p)
{
    unix_sock* u = unix_sk(sk);
    // A socket is named once. The test holds because bindlock is held, which also shuts out a
    // simultaneous automatic name.
    if (u->bound_name)
        return -EINVAL;
    auto* addr = static_cast<unix_addr_record*>(kmalloc(sizeof(unix_addr_record) + size_t(len), GFP_KERNEL));
    if (!addr)
        return -ENOMEM;
    memcpy(addr->name, kname, size_t(len));
    addr->len = len;
    addr->hash = hash ^ sk->sk_type;
    refcount_set(&addr->refcnt, 1);
    unsigned bucket;
    spin_lock_guard g(&unix_table_lock);
    // A path name needs no search for duplicates, since creating the node has already failed if
    // the path existed. The socket goes by inode number because several paths can lead to one
    // inode.
    if (p->dentry) {
        addr->hash = UNIX_PATH_HASH;
        bucket = unsigned(d_inode(p->dentry)->i_ino & (UNIX_HASH_SIZE - 1));
        // Must come before the name is published: unix_open_file loads the name first and then
        // relies on fs_path. Clearing *p hands the reference over, so unix_bind does not put it.
        u->fs_path = *p;
        *p = {nullptr, nullptr};
    } else {
        if (find_socket_by_name(sock_net(sk), addr->name, len, sk->sk_type, hash)) {
            kfree(addr);
            return -EADDRINUSE;
        }
        bucket = addr->hash;
    }
    hlist_unlink_init(&sk->sk_node);
    smp_store_release(&u->bound_name, addr);
    table_insert(sk, bucket);
    return 0;
}

int unix_bind(socket* so, sockaddr* uaddr, int addr_len)
{
    sock* sk = so->sk;
    unix_sock* u = unix_sk(sk);
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    if (addr_len < int(sizeof(u16)) || sunaddr->sun_family != AF_UNIX)
        return -EINVAL;
    // An address that is nothing but the family asks for an automatic name.
    if (addr_len == int(sizeof(u16)))
        return unix_autobind(so);
    char kname[UNIX_ADDR_MAX + 2];
    unsigned hash = 0;
    int len = unix_make_name(sunaddr, addr_len, &hash, kname);
    if (len < 0)
        return len;
    const char* sun_path = kname + sizeof(u16);
    path p = {nullptr, nullptr};
    if (sun_path[0]) {
        // The node takes the permission bits of the socket's own inode less the umask: 0777 with a
        // umask of 022 gives 0755. Write permission on it later decides who may connect or send.
        u16 mode = u16(S_IFSOCK | (SOCK_INODE(so)->i_mode & ~current_umask() & 07777));
        int err = unix_mknod(sun_path, mode, &p);
        if (err)
            return err == -EEXIST ? -EADDRINUSE : err;
    }
    int err = mutex_lock_interruptible(&u->bindlock);
    if (!err) {
        err = bind_locked(sk, kname, len, hash, &p);
        mutex_unlock(&u->bindlock);
    }
    // Still set only if naming failed, in which case the reference from unix_mknod has to be
    // dropped here.
    if (p.dentry)
        path_put(&p);
    return err;
}

bool wants_autobind(const socket* so)
{
    return test_bit(SOCK_PASSCRED_BIT, &so->flags) && !unix_sk(so->sk)->bound_name;
}

// The destination's name into `kname` (its length returned), and the caller's automatic
// name when it wants credentials and has none.
int make_name_and_autobind(socket* so, const sockaddr_un* sunaddr, int len, unsigned* hash, char* kname)
{
    // The result replaces the caller's address length, since a path may be shorter than what was
    // passed in. The address is checked first, so a bad one does not leave the socket with an
    // automatic name.
    int namelen = unix_make_name(sunaddr, len, hash, kname);
    if (namelen < 0)
        return namelen;
    if (wants_autobind(so)) {
        int err = unix_autobind(so);
        if (err)
            return err;
    }
    return namelen;
}

}  // namespace

// Finds the socket behind a destination name and returns it with a reference, or null with *error
// set. A path needs write permission on its node. A socket of another type gives -EPROTOTYPE under
// a path, but -ECONNREFUSED under an abstract name, because the type is part of the bucket and it
// is simply not found. The result may die at any moment, so callers lock it and test SOCK_DEAD.
sock* unix_find_peer(net_namespace* net, const sockaddr_un* sunname, int len, int type, unsigned hash, int* error)
{
    if (sunname->sun_path[0]) {
        path p;
        int err = kern_path(sunname->sun_path, WALK_FOLLOW, &p);
        if (err) {
            *error = err;
            return nullptr;
        }
        inode* in = d_inode(p.dentry);
        err = inode_permission(in, PERM_WRITE);
        if (err) {
            path_put(&p);
            *error = err;
            return nullptr;
        }
        sock* u = S_ISSOCK(in->i_mode) ? find_socket_by_inode(in) : nullptr;
        if (!u) {
            path_put(&p);
            *error = -ECONNREFUSED;
            return nullptr;
        }
        if (u->sk_type != type) {
            sock_put(u);
            path_put(&p);
            *error = -EPROTOTYPE;
            return nullptr;
        }
        touch_atime(&p);
        path_put(&p);
        return u;
    }
    sock* u = find_socket_by_name_get(net, reinterpret_cast<const u8*>(sunname), len, type, hash);
    if (!u) {
        *error = -ECONNREFUSED;
        return nullptr;
    }
    if (unix_sk(u)->fs_path.dentry)
        touch_atime(&unix_sk(u)->fs_path);
    return u;
}

namespace {

int unix_listen(socket* so, int backlog)
{
    sock* sk = so->sk;
    unix_sock* u = unix_sk(sk);
    if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    // Connecting sockets share the listener's name record and count a reference on it without a
    // null test, so a listener must have a name.
    if (!u->bound_name)
        return -EINVAL;
    unix_state_lock(sk);
    // A second listen on a listening socket is allowed and changes the backlog.
    if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN) {
        unix_state_unlock(sk);
        return -EINVAL;
    }
    // With a larger backlog, connecting tasks that sleep on a full queue may now fit, so all of
    // them look again.
    if (backlog > int(sk->sk_max_ack_backlog))
        wake_up_interruptible_all(&u->peer_wq.wait);
    sk->sk_max_ack_backlog = u32(backlog);
    sk->sk_state = TCP_LISTEN;
    set_peer_creds(sk);
    unix_state_unlock(sk);
    return 0;
}

// Connects without waiting for accept: the client makes the server's end itself, an embryo in
// `newsk`, links the two and queues a one-byte buffer on the listener that carries the embryo. The
// caller can send at once, and unix_accept only attaches the embryo to a socket.
int unix_stream_connect(socket* so, sockaddr* uaddr, int addr_len, int flags)
{
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(uaddr);
    sock* sk = so->sk;
    net_namespace* net = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    char kname[UNIX_ADDR_MAX + 2];
    unsigned hash = 0;
    int err = make_name_and_autobind(so, sunaddr, addr_len, &hash, kname);
    if (err < 0)
        return err;
    addr_len = err;
    long timeo = (unsigned(flags) & O_NONBLOCK) ? 0 : sk->sk_sndtimeo;

    // Embryo and buffer are made before any state lock is taken, because these allocations may
    // sleep.
    sock* newsk = unix_create1(net, nullptr, 0, sk->sk_type);
    if (!newsk)
        return -ENOMEM;
    skbuff* skb = alloc_skb(1, GFP_KERNEL);
    if (!skb) {
        unix_release_sock(newsk, false);
        return -ENOMEM;
    }
    // Makes the embryo the buffer's owner, and skb->sk is how unix_accept finds it. The destructor
    // is set afterwards because taking ownership installs one of its own.
    skb_set_owner_w(skb, newsk);
    memset(UNIXCB(skb), 0, sizeof(unix_skb_cb));
    skb->destructor = unix_destruct_scm;

    sock* other = nullptr;
    for (;;) {
        other = unix_find_peer(net, reinterpret_cast<sockaddr_un*>(kname), addr_len, sk->sk_type, hash, &err);
        if (!other)
            goto out;
        unix_state_lock(other);
        // The listener can be closed between the lookup and the lock. The name may already belong
        // to a new socket, so the search starts again.
        if (sock_flag(other, SOCK_DEAD)) {
            unix_state_unlock(other);
            sock_put(other);
            continue;
        }
        err = -ECONNREFUSED;
        if (other->sk_state != TCP_LISTEN || (other->sk_shutdown & RCV_SHUTDOWN))
            goto out_unlock;
        if (unix_recvq_full(other)) {
            err = -EAGAIN;
            if (!timeo)
                goto out_unlock;
            // The wait gives up the listener's lock, so whether or not room appeared, the name is
            // looked up afresh. The error is used only when a signal ended the wait.
            timeo = unix_wait_for_peer(other, timeo);
            err = int(sock_intr_errno_of(timeo));
            if (signal_pending(current))
                goto out;
            sock_put(other);
            continue;
        }
        // The caller's own state, with both locks held.
        u8 st = sk->sk_state;
        if (st == TCP_ESTABLISHED) {
            err = -EISCONN;
            goto out_unlock;
        }
        // This also stops a listener that connects to itself: its state is TCP_LISTEN, so it never
        // gets to the second lock, which would be the one already held.
        if (st != TCP_CLOSE) {
            err = -EINVAL;
            goto out_unlock;
        }
        unix_state_lock(sk);
        // The state was read without the caller's own lock. If another thread connected this
        // socket meanwhile, everything is dropped and judged again.
        if (sk->sk_state != st) {
            unix_state_unlock(sk);
            unix_state_unlock(other);
            sock_put(other);
            continue;
        }
        break;
    }
    {
        unix_sock* newu = unix_sk(newsk);
        unix_sock* otheru = unix_sk(other);
        // Each end holds a reference on the other, and each gives it back in its own
        // unix_release_sock.
        sock_hold(sk);
        newu->peer_sk = sk;
        newsk->sk_state = TCP_ESTABLISHED;
        newsk->sk_type = sk->sk_type;
        set_peer_creds(newsk);
        // With no socket to lend a wait queue, the embryo uses its own peer_wq until unix_accept
        // points it at the new socket's.
        newsk->sk_wq = &newu->peer_wq;
        if (otheru->fs_path.dentry) {
            path_get(&otheru->fs_path);
            newu->fs_path = otheru->fs_path;
        }
        refcount_inc(&otheru->bound_name->refcnt);
        // The path is set before the name is published, in the same order as in bind_locked. The
        // embryo is not moved to a name bucket, so searches go on finding the listener.
        smp_store_release(&newu->bound_name, otheru->bound_name);
        copy_peer_creds(sk, other);
        so->state = SS_CONNECTED;
        sk->sk_state = TCP_ESTABLISHED;
        sock_hold(newsk);
        u->peer_sk = newsk;
        unix_state_unlock(sk);
        // Queued while the listener's lock is held. As release marks the listener dead under that
        // lock before it drains, no connection can be stranded in a closed queue.
        skb_queue_tail(&other->sk_receive_queue, skb);
        unix_state_unlock(other);
        other->sk_data_ready(other);
        sock_put(other);
        return 0;
    }
out_unlock:
    unix_state_unlock(other);
// Reached with `other` null if the lookup failed, and otherwise with its reference held and its
// lock released. The embryo has no peer yet, so releasing it disturbs nobody.
out:
    kfree_skb(skb);
    unix_release_sock(newsk, false);
    if (other)
        sock_put(other);
    return err;
}

// Each end takes a reference on the other. Datagram ends stay in TCP_CLOSE, since for them having
// a peer is all that being connected means.
int unix_socketpair(socket* a, socket* b)
{
    sock* ska = a->sk;
    sock* skb = b->sk;
    sock_hold(ska);
    sock_hold(skb);
    unix_sk(ska)->peer_sk = skb;
    unix_sk(skb)->peer_sk = ska;
    set_peer_creds(ska);
    set_peer_creds(skb);
    if (ska->sk_type != SOCK_DGRAM) {
        ska->sk_state = TCP_ESTABLISHED;
        skb->sk_state = TCP_ESTABLISHED;
        a->state = SS_CONNECTED;
        b->state = SS_CONNECTED;
    }
    return 0;
}

int unix_accept(socket* so, socket* newsock, int flags, bool kern)
{
    sock* sk = so->sk;
    if (so->type != SOCK_STREAM && so->type != SOCK_SEQPACKET)
        return -EOPNOTSUPP;
    if (sk->sk_state != TCP_LISTEN)
        return -EINVAL;
    int err = 0;
    int off = 0;
    // No buffer and no error means that the listener was shut down for reading, which is reported
    // as -EINVAL.
    skbuff* skb = __skb_recv_datagram(sk, (unsigned(flags) & O_NONBLOCK) ? MSG_DONTWAIT : 0, nullptr, &off, &err);
    if (!skb)
        return err ? err : -EINVAL;
    // Read before the buffer is freed. The embryo outlives it through its reference from creation,
    // which passes to the new socket.
    sock* tsk = skb->sk;
    skb_free_datagram(sk, skb);
    // One place in the backlog is free, so one connecting task is woken; they sleep exclusively.
    wake_up_interruptible(&unix_sk(sk)->peer_wq.wait);

    unix_state_lock(tsk);
    newsock->state = SS_CONNECTED;
    // Credential passing set on the listener carries over to the accepted socket.
    // unix_maybe_add_creds allows for this when data is sent before the accept.
    if (test_bit(SOCK_PASSCRED_BIT, &so->flags))
        set_bit(SOCK_PASSCRED_BIT, &newsock->flags);
    if (test_bit(SOCK_PASSSEC_BIT, &so->flags))
        set_bit(SOCK_PASSSEC_BIT, &newsock->flags);
    // Grafting: the embryo takes the new socket's wait record and back pointer.
    spin_lock_bh(&tsk->sk_callback_lock);
    tsk->sk_wq = &newsock->wq;
    tsk->sk_socket = newsock;
    newsock->sk = tsk;
    tsk->sk_uid = SOCK_INODE(newsock)->i_uid;
    spin_unlock_bh(&tsk->sk_callback_lock);
    unix_state_unlock(tsk);
    return 0;
}

int unix_getname(socket* so, sockaddr* uaddr, int peer)
{
    sock* sk = so->sk;
    bool put = false;
    if (peer) {
        sk = unix_peer_get(sk);
        if (!sk)
            return -ENOTCONN;
        put = true;
    }
    // Pairs with the release store of the naming code, so the record can be read without bindlock.
    // A socket without a name reports the bare family, length 2.
    unix_addr_record* addr = smp_load_acquire(&unix_sk(sk)->bound_name);
    int len;
    if (!addr) {
        auto* sun = reinterpret_cast<sockaddr_un*>(uaddr);
        sun->sun_family = AF_UNIX;
        sun->sun_path[0] = 0;
        len = int(sizeof(u16));
    } else {
        len = addr->len;
        memcpy(uaddr, addr->name, size_t(len));
    }
    if (put)
        sock_put(sk);
    return len;
}

// ---- datagrams ----

int unix_dgram_connect(socket* so, sockaddr* addr, int alen, int flags)
{
    sock* sk = so->sk;
    net_namespace* net = sock_net(sk);
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(addr);
    sock* other;
    int err;
    if (alen < int(sizeof(u16)))
        return -EINVAL;
    if (sunaddr->sun_family != AF_UNSPEC) {
        char kname[UNIX_ADDR_MAX + 2];
        unsigned hash = 0;
        err = make_name_and_autobind(so, sunaddr, alen, &hash, kname);
        if (err < 0)
            return err;
        alen = err;
        for (;;) {
            other = unix_find_peer(net, reinterpret_cast<sockaddr_un*>(kname), alen, so->type, hash, &err);
            if (!other)
                return err;
            unix_state_double_lock(sk, other);
            if (sock_flag(other, SOCK_DEAD)) {
                unix_state_double_unlock(sk, other);
                sock_put(other);
                continue;
            }
            break;
        }
        // A socket that has chosen a peer takes datagrams from that peer only, so connecting to it
        // from a third socket is refused.
        if (unix_peer(other) && unix_peer(other) != sk) {
            unix_state_double_unlock(sk, other);
            sock_put(other);
            return -EPERM;
        }
    } else {
        other = nullptr;
        unix_state_double_lock(sk, sk);
    }
    sock* old_peer = unix_peer(sk);
    // The reference from unix_find_peer now belongs to the peer pointer. The one on the old peer
    // is dropped at the end, which also comes out right when old and new are the same.
    unix_sk(sk)->peer_sk = other;
    if (other)
        unix_state_double_unlock(sk, other);
    else
        unix_state_unlock(sk);
    if (old_peer) {
        peer_watch_disconnect_and_wake(sk, old_peer);
        if (other != old_peer) {
            // What is still queued belongs to the old association and is thrown away. Senders that
            // slept on the full queue are woken because there is room again.
            if (!skb_list_empty(&sk->sk_receive_queue)) {
                skb_queue_purge(&sk->sk_receive_queue);
                wake_up_interruptible_all(&unix_sk(sk)->peer_wq.wait);
            }
            // An old peer still pointing back here learns that the association is broken.
            if (!sock_flag(old_peer, SOCK_DEAD) && unix_peer(old_peer) == sk) {
                old_peer->sk_err = ECONNRESET;
                old_peer->sk_error_report(old_peer);
            }
        }
        sock_put(old_peer);
    }
    return 0;
}

}  // namespace

// Moves the sender's identity and, if asked, the passed files from the cookie to the buffer, with
// its own reference on the pid. The destructor is replaced here, so this must follow the charging
// of the buffer to its socket.
int unix_scm_to_skb(control_cookie* cookie, skbuff* skb, bool send_fds)
{
    unix_skb_cb* cb = UNIXCB(skb);
    cb->sender_pid = get_pid(cookie->pid_ref);
    cb->sender_uid = cookie->creds.uid;
    cb->sender_gid = cookie->creds.gid;
    cb->passed_files = nullptr;
    cb->consumed = 0;
    skb->destructor = unix_destruct_scm;
    if (cookie->fp && send_fds)
        return unix_attach_fds(cookie, skb);
    return 0;
}

void unix_maybe_add_creds(skbuff* skb, const sock* sk, const sock* other)
{
    unix_skb_cb* cb = UNIXCB(skb);
    if (cb->sender_pid)
        return;
    // Credentials are added if either end asks for them, and also if the receiver has no socket
    // yet: an embryo may get the option from its listener on accept, after this data was queued.
    if (test_bit(SOCK_PASSCRED_BIT, &sk->sk_socket->flags) || !other->sk_socket ||
        test_bit(SOCK_PASSCRED_BIT, &other->sk_socket->flags)) {
        cb->sender_pid = get_task_pid(current, PIDTYPE_TGID);
        cb->sender_uid = current_uid();
        cb->sender_gid = current_gid();
    }
}

// If the sender has no name, the caller's name buffer and length stay as they are.
void unix_copy_addr(msg_header* m, sock* sk)
{
    unix_addr_record* addr = smp_load_acquire(&unix_sk(sk)->bound_name);
    if (addr && m->msg_name) {
        m->msg_namelen = addr->len;
        memcpy(m->msg_name, addr->name, size_t(addr->len));
    }
}

// The receiver's view of a buffer's credentials, into the cookie.
void unix_cb_to_cookie(control_cookie* cookie, skbuff* skb)
{
    cookie->pid_ref = get_pid(UNIXCB(skb)->sender_pid);
    // The pid number is worked out for the reader's namespace, so one sender can appear under
    // different numbers to different readers.
    cookie->creds.pid = cookie->pid_ref ? pid_vnr(cookie->pid_ref) : 0;
    cookie->creds.uid = UNIXCB(skb)->sender_uid;
    cookie->creds.gid = UNIXCB(skb)->sender_gid;
    cookie->fp = nullptr;
}

// Allocates a send buffer charged to the socket, waiting for room in the send buffer unless
// the call is non-blocking.
skbuff* unix_alloc_send_buffer(sock* sk, unsigned long header_len, unsigned long data_len, bool noblock,
                               int* errcode)
{
    long timeo = noblock ? 0 : sk->sk_sndtimeo;
    for (;;) {
        int err = sock_error(sk);
        if (err) {
            *errcode = err;
            return nullptr;
        }
        if (sk->sk_shutdown & SEND_SHUTDOWN) {
            *errcode = -EPIPE;
            return nullptr;
        }
        // Only the current charge is tested, not the size of the new buffer, so one buffer may
        // take the socket past its limit. Once over it, the sender sleeps until unix_write_space
        // reports usage down to a quarter: with a limit of 200000, at about 50000.
        if (sk_wmem_alloc_get(sk) < READ_ONCE(sk->sk_sndbuf))
            break;
        set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_socket->flags);
        if (!timeo) {
            *errcode = -EAGAIN;
            return nullptr;
        }
        if (signal_pending(current)) {
            *errcode = int(sock_intr_errno_of(timeo));
            return nullptr;
        }
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        prepare_to_wait(&sk->sk_wq->wait, &wait, int(TASK_INTERRUPTIBLE));
        // Tested again once on the wait queue, since buffers freed between the first test and the
        // queueing would otherwise go unnoticed.
        if (sk_wmem_alloc_get(sk) >= READ_ONCE(sk->sk_sndbuf) && !(sk->sk_shutdown & SEND_SHUTDOWN) &&
            !sk->sk_err)
            timeo = schedule_timeout(timeo);
        finish_wait(&sk->sk_wq->wait, &wait);
    }
    skbuff* skb = alloc_skb_with_frags(header_len, data_len, 3, errcode, sk->sk_allocation);
    if (!skb)
        return nullptr;
    skb_set_owner_w(skb, sk);
    return skb;
}

namespace {

// Builds the whole datagram first, then finds and locks the receiver and queues it in one step.
// The loop starts over whenever the receiver's lock had to be given up. `other` carries one
// reference of this call throughout, separate from the one the peer pointer holds.
int unix_dgram_sendmsg(socket* so, msg_header* m, size_t len)
{
    sock* sk = so->sk;
    net_namespace* net = sock_net(sk);
    unix_sock* u = unix_sk(sk);
    char kname[UNIX_ADDR_MAX + 2];
    auto* sunaddr = reinterpret_cast<sockaddr_un*>(kname);
    int namelen = 0;
    unsigned hash = 0;
    sock* other = nullptr;
    skbuff* skb = nullptr;
    long timeo;
    control_cookie cookie;
    int err;

    unix_gc_throttle();
    err = scm_send(so, m, &cookie, false);
    if (err < 0)
        return err;
    err = -EOPNOTSUPP;
    if (m->msg_flags & MSG_OOB)
        goto out;
    // An address in the message takes precedence over the connected peer. It is only looked up at
    // `restart`, so `other` stays null until then.
    if (m->msg_namelen) {
        err = unix_make_name(static_cast<sockaddr_un*>(m->msg_name), m->msg_namelen, &hash, kname);
        if (err < 0)
            goto out;
        namelen = err;
    } else {
        err = -ENOTCONN;
        other = unix_peer_get(sk);
        if (!other)
            goto out;
    }
    if (wants_autobind(so)) {
        err = unix_autobind(so);
        if (err)
            goto out;
    }
    err = -EMSGSIZE;
    if (len > size_t(sk->sk_sndbuf - 32))
        goto out;
    {
        int data_len = 0;
        // The part above 16128 bytes goes to pages, rounded up, and the rest stays linear. With
        // 4096-byte pages, 20000 bytes exceed by 3872, giving 4096 paged and 15904 linear; 100000
        // bytes meet the cap, giving 69632 paged and 30368 linear.
        if (len > size_t(DGRAM_LINEAR_MAX)) {
            data_len = int(min(len - size_t(DGRAM_LINEAR_MAX), size_t(DGRAM_PAGED_MAX)));
            data_len = int((unsigned(data_len) + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
        }
        skb = unix_alloc_send_buffer(sk, len - size_t(data_len), size_t(data_len), m->msg_flags & MSG_DONTWAIT, &err);
        if (!skb)
            goto out;
        err = unix_scm_to_skb(&cookie, skb, true);
        if (err < 0)
            goto out_free;
        skb_put(skb, unsigned(len) - unsigned(data_len));
        skb->paged_len = unsigned(data_len);
        skb->len = unsigned(len);
        err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, int(len));
        if (err)
            goto out_free;
    }
    timeo = (m->msg_flags & MSG_DONTWAIT) ? 0 : sk->sk_sndtimeo;

restart:
    if (!other) {
        err = -ECONNRESET;
        // Without a name there is nothing to look up again, so a vanished peer ends the send.
        if (!namelen)
            goto out_free;
        other = unix_find_peer(net, sunaddr, namelen, sk->sk_type, hash, &err);
        if (!other)
            goto out_free;
    }
    // The receiver's filter may trim the datagram (never below a byte) or refuse it: a
    // refused one is dropped and reported as sent.
    if (sk_filter(other, skb) < 0) {
        err = int(len);
        goto out_free;
    }
    unix_state_lock(other);
    for (bool both_locked = false;;) {
        err = -EPERM;
        // The same rule as in unix_dgram_connect: a receiver with a peer of its own accepts from
        // that peer only.
        if (unix_peer(other) && unix_peer(other) != sk)
            goto out_unlock_any;
        if (sock_flag(other, SOCK_DEAD)) {
            if (both_locked)
                unix_state_unlock(sk);
            unix_state_unlock(other);
            // The receiver's lock is dropped before the sender's is taken, which avoids locking
            // the pair out of address order.
            unix_state_lock(sk);
            bool was_peer = unix_peer(sk) == other;
            if (was_peer)
                u->peer_sk = nullptr;
            unix_state_unlock(sk);
            // A dead default peer is disconnected and reported once with -ECONNREFUSED; the next
            // send without an address gets -ENOTCONN. If the dead socket was found by name, the
            // name is looked up again, as someone else may have bound it.
            if (was_peer) {
                peer_watch_disconnect_and_wake(sk, other);
                if (!skb_list_empty(&sk->sk_receive_queue)) {
                    skb_queue_purge(&sk->sk_receive_queue);
                    wake_up_interruptible_all(&u->peer_wq.wait);
                }
                sock_put(other);  // the peer's reference
                err = -ECONNREFUSED;
                goto out_free;
            }
            sock_put(other);
            other = nullptr;
            goto restart;
        }
        err = -EPIPE;
        if (other->sk_shutdown & RCV_SHUTDOWN)
            goto out_unlock_any;
        // The queue limit does not apply to a socket sending to itself or to a receiver connected
        // back to the sender. In those cases the charge on the sender's own send buffer sets the
        // bound.
        if (other != sk && unix_peer(other) != sk && unix_recvq_full(other)) {
            if (timeo) {
                if (both_locked)
                    unix_state_unlock(sk);
                timeo = unix_wait_for_peer(other, timeo);
                err = int(sock_intr_errno_of(timeo));
                if (signal_pending(current))
                    goto out_free;
                goto restart;
            }
            // The watch and the test of the sender's peer need the sender's lock as well. The
            // receiver's is released first so that both can be taken in address order.
            if (!both_locked) {
                unix_state_unlock(other);
                unix_state_double_lock(sk, other);
                both_locked = true;
            }
            // For a destination other than the peer there is no watch, just -EAGAIN. For the peer,
            // the hook left by peer_watch_blocked lets a later poll learn when there is room.
            if (unix_peer(sk) != other || peer_watch_blocked(sk, other)) {
                err = -EAGAIN;
                goto out_unlock_any;
            }
            // Room again, or the receiver is gone: look once more with both locks held.
            continue;
        }
        if (both_locked)
            unix_state_unlock(sk);
        break;
    out_unlock_any:
        if (both_locked)
            unix_state_unlock(sk);
        goto out_unlock;
    }
    if (sock_flag(other, SOCK_RCVTSTAMP))
        skb->stamp = u64(ktime_get_real());
    unix_maybe_add_creds(skb, sk, other);
    // Queued under the receiver's lock, where the dead mark and the shutdown bits were just
    // tested, so the datagram cannot land in a queue already drained by release.
    skb_queue_tail(&other->sk_receive_queue, skb);
    unix_state_unlock(other);
    other->sk_data_ready(other);
    sock_put(other);
    scm_destroy(&cookie);
    return int(len);

out_unlock:
    unix_state_unlock(other);
out_free:
    kfree_skb(skb);
out:
    if (other)
        sock_put(other);
    scm_destroy(&cookie);
    return err;
}

int unix_seqpacket_sendmsg(socket* so, msg_header* m, size_t len)
{
    sock* sk = so->sk;
    int err = sock_error(sk);
    if (err)
        return err;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    // A destination address is ignored, not refused: sequenced packets go to the connected peer.
    if (m->msg_namelen)
        m->msg_namelen = 0;
    return unix_dgram_sendmsg(so, m, len);
}

int unix_dgram_recvmsg(socket* so, msg_header* m, size_t size, int flags)
{
    sock* sk = so->sk;
    unix_sock* u = unix_sk(sk);
    control_cookie cookie = {};
    skbuff* skb;
    skbuff* last;
    int err, skip;
    if (unsigned(flags) & MSG_OOB)
        return -EOPNOTSUPP;
    long timeo = (unsigned(flags) & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
    for (;;) {
        // Held from taking the datagram to the end of the copy, so that the queue and the peek
        // offset move together for concurrent readers. It is released before sleeping, so that a
        // blocked reader does not hold up others.
        mutex_lock(&u->iolock);
        skip = (unsigned(flags) & MSG_PEEK) && sk->sk_peek_off >= 0 ? sk->sk_peek_off : 0;
        skb = __skb_try_recv_datagram(sk, unsigned(flags), nullptr, &skip, &err, &last);
        if (skb)
            break;
        mutex_unlock(&u->iolock);
        if (err != -EAGAIN)
            break;
        if (!timeo || __skb_wait_for_more_packets(sk, &err, &timeo, last))
            break;
    }
    if (!skb) {
        // A sequenced-packet reader gets 0, the end of data, once receiving is shut down and the
        // queue is empty.
        if (sk->sk_type == SOCK_SEQPACKET && err == -EAGAIN && (sk->sk_shutdown & RCV_SHUTDOWN))
            err = 0;
        return err;
    }
    if (waitqueue_active(&u->peer_wq.wait))
        wake_up_interruptible_sync_poll(&u->peer_wq.wait, WRITABLE_EVENTS);
    if (m->msg_name)
        unix_copy_addr(m, skb->sk);
    int avail = int(skb->len) - skip;
    // A datagram is not split over reads. A 100-byte one read into 40 bytes gives 40 and sets
    // MSG_TRUNC in the message, and the other 60 are lost unless the call was a peek.
    int copied = int(size) < avail ? int(size) : avail;
    if (copied < avail)
        m->msg_flags |= MSG_TRUNC;
    err = skb_copy_datagram_iter(skb, skip, &m->msg_iter, copied);
    if (!err) {
        sock_recv_timestamps(m, sk, skb);
        // The sender's credentials matter only to a receiver that wants them.
        if (test_bit(SOCK_PASSCRED_BIT, &so->flags))
            unix_cb_to_cookie(&cookie, skb);
        if (!(unsigned(flags) & MSG_PEEK)) {
            if (UNIXCB(skb)->passed_files)
                unix_detach_fds(&cookie, skb);
            if (sk->sk_peek_off >= 0)
                sk->sk_peek_off = sk->sk_peek_off > int(skb->len) ? sk->sk_peek_off - int(skb->len) : 0;
        } else {
            if (sk->sk_peek_off >= 0)
                sk->sk_peek_off += copied;
            if (UNIXCB(skb)->passed_files)
                cookie.fp = scm_fp_dup(UNIXCB(skb)->passed_files);
        }
        // With MSG_TRUNC in the call's flags, the caller learns the full length even if less was
        // copied.
        err = (unsigned(flags) & MSG_TRUNC) ? int(skb->len) - skip : copied;
        scm_recv(so, m, &cookie, unsigned(flags));
    }
    skb_free_datagram(sk, skb);
    mutex_unlock(&u->iolock);
    return err;
}

int unix_seqpacket_recvmsg(socket* so, msg_header* m, size_t size, int flags)
{
    if (so->sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    return unix_dgram_recvmsg(so, m, size, flags);
}

// ---- poll, shutdown, ioctl ----

unsigned unix_poll(filp* file, socket* so, poll_table* wait)
{
    sock* sk = so->sk;
    poll_wait(file, &so->wq.wait, wait);
    unsigned mask = 0;
    if (sk->sk_err)
        mask |= POLLERR;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    // A socket shut down for reading polls as readable, because a read returns at once with the
    // end of data.
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (!skb_list_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    // A stream socket that was never connected, or has been closed, also reports a hang-up.
    if (sk_is_connection(sk) && sk->sk_state == TCP_CLOSE)
        mask |= POLLHUP;
    if (unix_writable(sk))
        mask |= WRITABLE_EVENTS;
    return mask;
}

unsigned unix_dgram_poll(filp* file, socket* so, poll_table* wait)
{
    sock* sk = so->sk;
    // The generic datagram events; writability is this family's own.
    unsigned mask = datagram_poll(file, so, wait) & ~WRITABLE_EVENTS;
    if (sk->sk_type == SOCK_SEQPACKET && sk->sk_state == TCP_SYN_SENT)
        return mask;
    // A caller that did not ask about writing is spared the peer check, which could leave a watch
    // hooked on the peer's queue.
    if (!(poll_requested_events(wait) & WRITABLE_EVENTS))
        return mask;
    bool writable = unix_writable(sk);
    if (writable) {
        unix_state_lock(sk);
        sock* other = unix_peer(sk);
        // Room in the send buffer is not enough if the peer's queue is full. In that case the hook
        // stays on the peer, and its next read wakes this poller through the relay. A peer
        // connected back is exempt, as in unix_dgram_sendmsg.
        if (other && unix_peer(other) != sk && unix_recvq_full(other) && peer_watch_blocked(sk, other))
            writable = false;
        unix_state_unlock(sk);
    }
    if (writable)
        mask |= WRITABLE_EVENTS;
    else
        set_bit(SOCKWQ_ASYNC_NOSPACE, &so->wq.wq_flags);
    return mask;
}

int unix_shutdown(socket* so, int mode)
{
    sock* sk = so->sk;
    if (mode < SHUT_RD || mode > SHUT_RDWR)
        return -EINVAL;
    // Adding one turns the call's mode into the bits: SHUT_RD 0 becomes RCV_SHUTDOWN 1, SHUT_WR 1
    // becomes SEND_SHUTDOWN 2, and SHUT_RDWR 2 becomes both, 3.
    u8 bits = u8(mode + 1);
    unix_state_lock(sk);
    sk->sk_shutdown |= bits;
    sock* other = unix_peer(sk);
    if (other)
        sock_hold(other);
    unix_state_unlock(sk);
    sk->sk_state_change(sk);
    // For connected types the directions are crossed for the peer: when this side stops sending,
    // the other has nothing more to receive. The locks are taken one after the other, so address
    // order does not matter, and the extra reference keeps the peer alive in between. A datagram
    // peer is left alone.
    if (other && sk_is_connection(sk)) {
        u8 peer_mode = 0;
        if (bits & RCV_SHUTDOWN)
            peer_mode |= SEND_SHUTDOWN;
        if (bits & SEND_SHUTDOWN)
            peer_mode |= RCV_SHUTDOWN;
        unix_state_lock(other);
        other->sk_shutdown |= peer_mode;
        unix_state_unlock(other);
        other->sk_state_change(other);
        if (peer_mode == SHUTDOWN_MASK)
            sk_async(other, SOCK_WAKE_WAITD, POLL_HUP_BAND);
        else if (peer_mode & RCV_SHUTDOWN)
            sk_async(other, SOCK_WAKE_WAITD, POLL_IN_BAND);
    }
    if (other)
        sock_put(other);
    return 0;
}

// Opens the file system node a socket is bound to, as an OF_PATH descriptor. Loading the name with
// acquire first guarantees that fs_path is visible as well; abstract and unnamed sockets have no
// node and give -ENOENT.
int unix_open_file(sock* sk)
{
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    unix_sock* u = unix_sk(sk);
    if (!smp_load_acquire(&u->bound_name) || !u->fs_path.dentry)
        return -ENOENT;
    path p = u->fs_path;
    path_get(&p);
    int fd = get_unused_fd_flags(O_CLOEXEC);
    if (fd < 0) {
        path_put(&p);
        return fd;
    }
    return dentry_open_into(unsigned(fd), &p, OF_PATH);
}

int unix_ioctl(socket* so, unsigned cmd, unsigned long arg)
{
    sock* sk = so->sk;
    long amount;
    switch (cmd) {
    case TIOCOUTQ:
        amount = unix_outq_len(sk);
        return put_user(int(amount), reinterpret_cast<int __user*>(arg)) ? -EFAULT : 0;
    case FIONREAD:
        amount = unix_inq_len(sk);
        if (amount < 0)
            return int(amount);
        return put_user(int(amount), reinterpret_cast<int __user*>(arg)) ? -EFAULT : 0;
    case SIOC_UNIX_OPEN_FILE:
        return unix_open_file(sk);
    default:
        return -ENOIOCTLCMD_NR;
    }
}

// Takes iolock so that the offset cannot change in the middle of a read. A negative value turns
// the offset off, and peeks then start at the head of the queue.
int unix_set_peek_off(sock* sk, int val)
{
    unix_sock* u = unix_sk(sk);
    if (mutex_lock_interruptible(&u->iolock))
        return -EINTR;
    sk->sk_peek_off = val;
    mutex_unlock(&u->iolock);
    return 0;
}

// Builds the operations of one type at compile time. Sequenced-packet sockets combine both halves:
// they connect, listen and accept like streams, but poll and transfer through the datagram code,
// with checks for an established connection in front.
constexpr socket_ops make_ops(int type)
{
    socket_ops o = {};
    o.family = AF_UNIX;
    o.release = unix_release;
    o.bind = unix_bind;
    o.connect = type == SOCK_DGRAM ? unix_dgram_connect : unix_stream_connect;
    o.socketpair = unix_socketpair;
    o.accept = type == SOCK_DGRAM ? sock_no_accept : unix_accept;
    o.getname = unix_getname;
    o.poll = type == SOCK_STREAM ? unix_poll : unix_dgram_poll;
    o.ioctl = unix_ioctl;
    o.listen = type == SOCK_DGRAM ? sock_no_listen : unix_listen;
    o.shutdown = unix_shutdown;
    o.setsockopt = sock_no_setsockopt;
    o.getsockopt = sock_no_getsockopt;
    o.sendmsg = type == SOCK_STREAM ? unix_stream_sendmsg
                : type == SOCK_DGRAM ? unix_dgram_sendmsg
                                     : unix_seqpacket_sendmsg;
    o.recvmsg = type == SOCK_STREAM ? unix_stream_recvmsg
                : type == SOCK_DGRAM ? unix_dgram_recvmsg
                                     : unix_seqpacket_recvmsg;
    o.mmap = sock_no_mmap;
    o.sendpage = type == SOCK_STREAM ? unix_stream_sendpage : sock_no_sendpage;
    o.splice_read = type == SOCK_STREAM ? unix_stream_splice_read : nullptr;
    o.set_peek_off = unix_set_peek_off;
    return o;
}

constexpr socket_ops unix_stream_ops = make_ops(SOCK_STREAM);
constexpr socket_ops unix_dgram_ops = make_ops(SOCK_DGRAM);
constexpr socket_ops unix_seqpacket_ops = make_ops(SOCK_SEQPACKET);

}  // namespace

int unix_create(net_namespace* net, socket* so, int protocol, int kern)
{
    if (protocol && protocol != AF_UNIX)
        return -EPROTONOSUPPORT;
    so->state = SS_UNCONNECTED;
    switch (so->type) {
    case SOCK_STREAM:
        so->ops = &unix_stream_ops;
        break;
    case SOCK_RAW:
        // Raw is treated as datagram. The type is rewritten in the socket itself because the
        // record, the name buckets and the peer type check all go by it.
        so->type = SOCK_DGRAM;
        [[fallthrough]];
    case SOCK_DGRAM:
        so->ops = &unix_dgram_ops;
        break;
    case SOCK_SEQPACKET:
        so->ops = &unix_seqpacket_ops;
        break;
    default:
        return -ESOCKTNOSUPPORT;
    }
    return unix_create1(net, so, kern, so->type) ? 0 : -ENOMEM;
}

}  // namespace varnu
