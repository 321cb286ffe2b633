// What reports back to a sending socket through its error queue: transmit timestamps, wifi
// acknowledgements and zero-copy completions, and the queue itself with its extended-error
// record.
//
// The error queue's lock is the queue's own (interrupts off); completions may run in softirq
// context when a driver frees the last buffer of a send. A zero-copy record's counters
// change under the socket lock; the locked-page count of its user changes by compare and
// swap.
#include <net/dst.h>
#include <net/errqueue.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/varnu/capability.h>
#include <uapi/varnu/net_tstamp.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/socket.h>
#include <varnu/bottom_half.h>
#include <varnu/bug.h>
#include <varnu/byteorder.h>
#include <varnu/capability.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/irqflags.h>
#include <varnu/lock_guard.h>
#include <varnu/net.h>
#include <varnu/netdev_path.h>
#include <varnu/netdevice.h>
#include <varnu/sched.h>
#include <varnu/socket.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/signal.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include "skbuff_internal.h"

namespace varnu {

namespace {

constexpr int PROTO_TCP = 6;
constexpr int SOCK_TYPE_STREAM = 1;
constexpr u8 TX_RECORD_FLAGS = TXF_HW_TSTAMP | TXF_SW_TSTAMP | TXF_SCHED_TSTAMP;

bool sk_is_tcp(const sock* sk) { return sk->sk_type == SOCK_TYPE_STREAM && sk->sk_protocol == PROTO_TCP; }

bool is_icmp_report(const skbuff* skb)
{
    u8 origin = skb_exterr(skb)->ee.err_origin;
    return origin == EXTERR_ORIGIN_ICMP || origin == EXTERR_ORIGIN_ICMP6;
}

void errq_rmem_release(skbuff* skb)
{
    atomic_sub(int(skb->true_size), &skb->sk->sk_backlog.rmem_alloc);
}

}  // namespace

// ---- the error queue ----

int sock_queue_err_skb(sock* sk, skbuff* skb)
{
    // Reports are charged to the receive buffer, so a reader that never drains them cannot hold
    // unlimited memory. On -ENOMEM the buffer is untouched and still the caller's; on success it
    // belongs to the queue.
    if (atomic_read(&sk->sk_backlog.rmem_alloc) + int(skb->true_size) >= READ_ONCE(sk->sk_rcvbuf))
        return -ENOMEM;
    // The previous owner's destructor has to run before sk and destructor are overwritten, or its
    // charge would never be returned.
    skb_orphan(skb);
    skb->sk = sk;
    skb->destructor = errq_rmem_release;
    atomic_add(int(skb->true_size), &sk->sk_backlog.rmem_alloc);
    skb->hdr.pkttype = PKT_OUTGOING;
    // It may stay queued long after the sending context that lent the route is gone.
    skb_dst_force(skb);
    skb_queue_tail(&sk->sk_error_queue, skb);
    if (!sock_flag(sk, SOCK_DEAD))
        sk->sk_error_report(sk);
    return 0;
}

// Takes the first report and keeps sk_err in step with the rest: an ICMP report next in line puts
// its errno there, and removing an ICMP report with no other right behind it clears the error. If
// more reports wait, the socket is notified again.
skbuff* sock_dequeue_err_skb(sock* sk)
{
    skb_list* q = &sk->sk_error_queue;
    skbuff* skb;
    bool next_exists;
    bool next_icmp = false;
    {
        irq_save_guard irq;
        skb = skb_dequeue(q);
        next_exists = !skb_list_empty(q);
        if (skb && next_exists && is_icmp_report(q->next)) {
            next_icmp = true;
            WRITE_ONCE(sk->sk_err, int(skb_exterr(q->next)->ee.err_errno));
        }
    }
    if (skb && is_icmp_report(skb) && !next_icmp)
        WRITE_ONCE(sk->sk_err, 0);
    if (next_exists)
        sk->sk_error_report(sk);
    return skb;
}

// Frees the buffer when the copy fails, so the caller may go on using skb only if the result is
// not negative.
int sock_copy_error_report(sock* sk, skbuff* skb, msg_header* msg, int len)
{
    int copied = int(skb->len);
    if (copied > len) {
        msg->msg_flags |= MSG_TRUNC;
        copied = len;
    }
    int err = skb_copy_datagram_iter(skb, 0, &msg->msg_iter, copied);
    if (err) {
        kfree_skb(skb);
        return err;
    }
    sock_recv_timestamps(msg, sk, skb);
    return copied;
}

// Queues a report built on a clone; the caller keeps its own buffer. The clone is advanced to
// payload, so that the reader gets the bytes from there on. If payload lies outside the linear
// bytes, or the queue refuses the report, the clone is dropped silently.
void sock_queue_icmp_report(sock* sk, skbuff* skb, u16 ethertype, int error, u8 origin, unsigned quoted_daddr_offset,
                            u16 port, u32 info, u8* payload)
{
    skb = skb_clone(skb, GFP_ATOMIC);
    if (!skb)
        return;
    skb->hdr.proto = cpu_to_be16(ethertype);
    const u8* icmph = skb_transport_header(skb);
    sock_exterr* serr = skb_exterr(skb);
    serr->ee = {};
    serr->ee.err_errno = unsigned(error);
    serr->ee.err_origin = origin;
    serr->ee.err_type = icmph[0];
    serr->ee.err_code = icmph[1];
    serr->ee.err_info = info;
    // Counted from the network header: with a 20-byte IPv4 header, an 8-byte ICMP header and the
    // quoted destination address 16 bytes into the quoted header, quoted_daddr_offset is 24 and
    // the result 44.
    serr->addr_offset = u16(icmph + quoted_daddr_offset - skb_network_header(skb));
    serr->port = port;
    serr->opt_stats = 0;
    const long pull = payload - skb->data;
    if (pull >= 0 && unsigned(pull) <= skb->len - skb->paged_len && skb_pull(skb, unsigned(pull))) {
        skb_reset_transport_header(skb);
        if (!sock_queue_err_skb(sk, skb))
            return;
    }
    kfree_skb(skb);
}

// Null means that the caller has nothing to free: the queue was empty, or the copy failed and
// released the buffer. A buffer with a result of 0 is a valid report without payload, such as a
// bare timestamp.
skbuff* sock_read_err_skb(sock* sk, msg_header* msg, int len, int* result)
{
    skbuff* skb = sock_dequeue_err_skb(sk);
    if (!skb) {
        *result = -EAGAIN;
        return nullptr;
    }
    *result = sock_copy_error_report(sk, skb, msg, len);
    return *result < 0 ? nullptr : skb;
}

int sock_recv_errqueue(sock* sk, msg_header* msg, int len, int level, int type)
{
    int copied;
    skbuff* skb = sock_read_err_skb(sk, msg, len, &copied);
    if (!skb)
        return copied;
    sock_error_info ee = skb_exterr(skb)->ee;
    (void)put_cmsg(msg, level, type, int(sizeof(ee)), &ee);
    msg->msg_flags |= MSG_ERRQUEUE;
    consume_skb(skb);
    return copied;
}

// ---- transmit timestamps ----

bool skb_may_tx_stamp(const sock* sk, bool tsonly)
{
    if (!sk)
        return false;
    if (READ_ONCE(tstamp_allow_data) || tsonly)
        return true;
    local_bh_disable();
    const socket* so = sk->sk_socket;
    // What counts is the privilege with which the socket's file was opened, not that of the
    // current task, which in a completion may be unrelated to the socket.
    bool ret = so && so->file && file_ns_capable(so->file, &init_user_ns, CAP_NET_RAW);
    local_bh_enable();
    return ret;
}

namespace {

void skb_complete_tx_stamp(skbuff* skb, sock* sk, int type, bool opt_stats)
{
    sock_exterr* e = skb_exterr(skb);
    memset(e, 0, sizeof(*e));
    e->ee.err_errno = ENOMSG;
    e->ee.err_origin = EXTERR_ORIGIN_TXSTATUS;
    e->ee.err_info = u32(type);
    e->opt_stats = opt_stats;
    e->header_iif = skb->dev ? skb->dev->ifindex : 0;
    if (sk->sk_tsflags & SO_STAMP_OPT_ID) {
        // On a TCP socket the key is reported relative to sk_tskey: 5000 with an sk_tskey of 4000
        // gives 1000.
        e->ee.err_data = skb_shinfo(skb)->ts_key;
        if (sk_is_tcp(sk))
            e->ee.err_data -= sk->sk_tskey;
    }
    if (sock_queue_err_skb(sk, skb))
        kfree_skb(skb);
}

}  // namespace

// Reports a stamp without consuming orig; a null hw_stamp means that the system clock is read
// here. The report is a clone of the packet or, with SO_STAMP_OPT_TSONLY, an empty buffer, which
// passes skb_may_tx_stamp without privilege.
void __skb_tstamp_tx(skbuff* orig, const u64* hw_stamp, sock* sk, int type)
{
    if (!sk)
        return;
    // The device will give its own stamp; a software one now only when asked for both.
    if (!hw_stamp && !(sk->sk_tsflags & SO_STAMP_OPT_TX_SWHW) && (skb_shinfo(orig)->txflags & TXF_IN_PROGRESS))
        return;
    bool tsonly = sk->sk_tsflags & SO_STAMP_OPT_TSONLY;
    if (!skb_may_tx_stamp(sk, tsonly))
        return;
    // Statistics with a report come from TCP, which this system does not build: a TCP
    // socket's report carries none.
    skbuff* skb = tsonly ? alloc_skb(0, GFP_ATOMIC) : skb_clone(orig, GFP_ATOMIC);
    if (!skb)
        return;
    if (tsonly) {
        // An empty buffer lacks what a clone brings along, so the key for err_data and the device
        // for header_iif are carried over by hand.
        skb_shinfo(skb)->txflags |= skb_shinfo(orig)->txflags & TX_RECORD_FLAGS;
        skb_shinfo(skb)->ts_key = skb_shinfo(orig)->ts_key;
        skb->dev = orig->dev;
    }
    if (hw_stamp)
        skb_shinfo(skb)->hw_stamp = *hw_stamp;
    else
        skb->stamp = u64(ktime_get_real());
    skb_complete_tx_stamp(skb, sk, type, false);
}

void skb_complete_tx_timestamp(skbuff* skb, const u64* hw_stamp)
{
    sock* sk = skb->sk;
    // A null socket is caught by the first test, and one whose count has reached zero by the
    // second. The reference is held across the queueing, because skb_orphan there may release the
    // buffer's own hold on the socket.
    if (!skb_may_tx_stamp(sk, false) || !refcount_inc_not_zero(&sk->sk_refcnt)) {
        kfree_skb(skb);
        return;
    }
    skb_shinfo(skb)->hw_stamp = *hw_stamp;
    skb_complete_tx_stamp(skb, sk, TSTAMP_KIND_SENT, false);
    sock_put(sk);
}

// Consumes the buffer on every path: the error queue takes it, or it is freed.
void skb_complete_wifi_ack(skbuff* skb, bool acked)
{
    sock* sk = skb->sk;
    skb->hdr.wifi_ack_valid = 1;
    skb->hdr.wifi_acked = acked;
    sock_exterr* e = skb_exterr(skb);
    memset(e, 0, sizeof(*e));
    e->ee.err_errno = ENOMSG;
    e->ee.err_origin = EXTERR_ORIGIN_TXSTATUS;
    if (sk && refcount_inc_not_zero(&sk->sk_refcnt)) {
        if (sock_queue_err_skb(sk, skb))
            kfree_skb(skb);
        sock_put(sk);
        return;
    }
    kfree_skb(skb);
}

// ---- zero-copy completion ----

int mm_account_pinned_pages(pinned_account* acct, size_t size)
{
    // Without a charge pinned_user stays null, so mm_unaccount_pinned_pages later has nothing to
    // return.
    if (capable(CAP_IPC_LOCK) || !size)
        return 0;
    // The 2 covers data that starts and ends inside a page: 4098 bytes from offset 4095 touch 3
    // pages, and 4098 / 4096 + 2 is 3.
    unsigned long pages = size / 4096 + 2;
    unsigned long limit = READ_ONCE(current->signal->rlim[RLIMIT_MEMLOCK].rlim_cur) / 4096;
    user_record* user = acct->pinned_user ? acct->pinned_user : get_current_user_record();
    long old = atomic_read(&user->locked_vm);
    for (;;) {
        // The limit is tested on the very value the exchange expects, so two senders cannot both
        // pass on one old count. With a limit of 16 pages and 14 in use, a charge of 3 fails. If
        // the count changed meanwhile, the test is repeated with the value seen.
        unsigned long want = static_cast<unsigned long>(old) + pages;
        if (want > limit) {
            if (!acct->pinned_user)
                user_record_put(user);
            return -ENOBUFS;
        }
        long seen = atomic_cmpxchg(&user->locked_vm, old, long(want));
        if (seen == old)
            break;
        old = seen;
    }
    // The first charge fixes the user, and later ones go to the same user, so that
    // mm_unaccount_pinned_pages can return the sum in one step.
    if (!acct->pinned_user) {
        acct->pinned_user = user;  // keeps the reference taken above
        acct->pinned_pages = u32(pages);
    } else {
        acct->pinned_pages += u32(pages);
    }
    return 0;
}

void mm_unaccount_pinned_pages(pinned_account* acct)
{
    if (!acct->pinned_user)
        return;
    atomic_sub(long(acct->pinned_pages), &acct->pinned_user->locked_vm);
    user_record_put(acct->pinned_user);
    acct->pinned_user = nullptr;
    acct->pinned_pages = 0;
}

namespace {

zerocopy_record* zerocopy_record_of(skbuff* skb)
{
    return reinterpret_cast<zerocopy_record*>(skb->control);
}

}  // namespace

// The record lives in the control area of the buffer that may later be queued as its completion
// report, so completion needs no allocation. It starts with one reference for the caller and holds
// the socket until sock_zerocopy_callback puts it.
zerocopy_record* sock_zerocopy_alloc(sock* sk, size_t size)
{
    WARN_ON_ONCE(!in_task());
    skbuff* skb = sock_omalloc(sk, 0, GFP_KERNEL);
    if (!skb)
        return nullptr;
    static_assert(sizeof(zerocopy_record) <= sizeof(skb->control));
    zerocopy_record* rec = zerocopy_record_of(skb);
    memset(rec, 0, sizeof(*rec));
    if (mm_account_pinned_pages(&rec->pinned, size)) {
        kfree_skb(skb);
        return nullptr;
    }
    rec->zc_callback = sock_zerocopy_callback;
    // The record takes the key's old value: a key of 7 becomes 8, and the id is 7.
    rec->zc_id = u32(atomic_inc_return(&sk->sk_zckey) - 1);
    rec->zc_count = 1;
    rec->zc_bytes = u32(size);
    rec->zc_really_zero = 1;
    atomic_set(&rec->zc_refs, 1);
    sock_hold(sk);
    return rec;
}

// Adds a send to rec where possible, so that consecutive sends share one completion. Extending
// needs the socket lock, since sk_zckey is read and set in separate steps.
zerocopy_record* sock_zerocopy_realloc(sock* sk, size_t size, zerocopy_record* rec)
{
    if (rec) {
        if (WARN_ON_ONCE(!sock_owned_by_user(sk)))
            return nullptr;
        bool stream = sk->sk_type == SOCK_TYPE_STREAM;
        // At the limits a stream can go on with a new record, but a datagram is one buffer
        // reporting to one record, so it fails.
        if (rec->zc_count == ZC_MAX_SENDS || u64(rec->zc_bytes) + size > ZC_MAX_BYTES) {
            if (!stream)
                return nullptr;
            return sock_zerocopy_alloc(sk, size);
        }
        u32 next = u32(atomic_read(&sk->sk_zckey));
        // A report names a range, so only a gapless run of ids can grow. Id 7 with count 2 covers
        // 7 and 8; with the key at 9, the count becomes 3 and the key 10. Had another record taken
        // 9, the key would be 10 and a new record would start.
        if (rec->zc_id + rec->zc_count == next) {
            if (mm_account_pinned_pages(&rec->pinned, size))
                return nullptr;
            rec->zc_count++;
            rec->zc_bytes += u32(size);
            atomic_set(&sk->sk_zckey, int(next + 1));
            // A stream's buffers each hold the record; a datagram's one buffer already does.
            if (stream)
                atomic_inc(&rec->zc_refs);
            return rec;
        }
    }
    return sock_zerocopy_alloc(sk, size);
}

// Runs when the last reference is gone: returns the page charge, then queues the record's own
// buffer as the report or folds its range into the last one queued. The socket is put at the very
// end, since the queue and the buffer's charge still need it.
void sock_zerocopy_callback(zerocopy_record* rec, bool success)
{
    skbuff* skb = zerocopy_notification(rec);
    sock* sk = skb->sk;
    mm_unaccount_pinned_pages(&rec->pinned);
    bool queued = false;
    // The only send was aborted, or nobody will read the queue.
    if (rec->zc_count && !sock_flag(sk, SOCK_DEAD)) {
        // The range is read out first, because the report is then built inside the same buffer
        // that holds the record.
        u32 lo = rec->zc_id;
        u32 count = rec->zc_count;
        u32 hi = lo + count - 1;
        sock_exterr* e = skb_exterr(skb);
        memset(e, 0, sizeof(*e));
        e->ee.err_errno = 0;
        e->ee.err_origin = EXTERR_ORIGIN_ZEROCOPY;
        e->ee.err_info = lo;
        e->ee.err_data = hi;
        if (!success)
            e->ee.err_code |= EXTERR_CODE_ZC_COPIED;
        skb_list* q = &sk->sk_error_queue;
        {
            irq_save_guard irq;
            skbuff* tail = skb_list_last(q);
            sock_exterr* te = tail ? skb_exterr(tail) : nullptr;
            // Ranges join only if they are adjacent: 4 to 6 followed by id 7 with count 2 becomes
            // 4 to 8. The sum is taken in 64 bits, so a range whose end has wrapped below its
            // start gives a huge value and is not extended.
            if (te && te->ee.err_origin == EXTERR_ORIGIN_ZEROCOPY && te->ee.err_data + 1 == lo &&
                u64(te->ee.err_data) - te->ee.err_info + 1 + count < (u64(1) << 32)) {
                te->ee.err_data += count;  // one notification covers both ranges
            } else {
                // Still charged to the option memory, which its destructor returns.
                skb_queue_tail(q, skb);
                queued = true;
            }
        }
        sk->sk_error_report(sk);
    }
    if (!queued)
        consume_skb(skb);
    sock_put(sk);
}

void sock_zerocopy_put(zerocopy_record* rec)
{
    if (!rec)
        return;
    if (atomic_dec_and_test(&rec->zc_refs)) {
        if (rec->zc_callback)
            rec->zc_callback(rec, rec->zc_really_zero);
        else
            consume_skb(zerocopy_notification(rec));
    }
}

// Takes back the id of a send that failed after its record was made or extended. A new record with
// id 7 drops to count 0 and the key returns to 7, so the callback queues nothing. have_ref says
// whether the caller also has a reference to give up.
void sock_zerocopy_put_abort(zerocopy_record* rec, bool have_ref)
{
    if (!rec)
        return;
    sock* sk = zerocopy_notification(rec)->sk;
    atomic_dec(&sk->sk_zckey);
    rec->zc_count--;
    if (have_ref)
        sock_zerocopy_put(rec);
}

// Attaching the same record again takes no second reference, as the buffer releases it once. A
// different record must not be attached already, since its reference would be lost;
// skb_zerocopy_iter_stream checks this first.
void skb_zc_attach(skbuff* skb, zerocopy_record* rec)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    if (sh->zc_arg == rec)
        return;
    atomic_inc(&rec->zc_refs);
    sh->zc_arg = rec;
    sh->txflags |= TXF_DEV_ZEROCOPY | TXF_SHARED_FRAG;
}

int skb_zerocopy_iter_dgram(skbuff* skb, msg_header* msg, int len)
{
    return __zerocopy_sg_from_iter(skb->sk, skb, &msg->msg_iter, size_t(len));
}

int skb_zerocopy_iter_stream(sock* sk, skbuff* skb, msg_header* msg, int len, zerocopy_record* rec)
{
    // One buffer reports to one record: the pages of another send start a new buffer.
    void* held = skb_shinfo(skb)->zc_arg;
    if (held && held != rec)
        return -EEXIST;
    unsigned orig_len = skb->len;
    iov_iter saved = msg->msg_iter;
    int err = __zerocopy_sg_from_iter(sk, skb, &msg->msg_iter, size_t(len));
    // -EMSGSIZE after some bytes went in is a partial success: they stay in the buffer, and their
    // number is returned.
    if (err == -EFAULT || (err == -EMSGSIZE && skb->len == orig_len)) {
        // Back to what the buffer held. The queue keeps the charge of the pages pinned
        // meanwhile: with the socket as owner the trim leaves the true size alone.
        msg->msg_iter = saved;
        sock* owner = skb->sk;
        skb->sk = sk;
        (void)___pskb_trim(skb, orig_len);
        skb->sk = owner;
        return err;
    }
    skb_zc_attach(skb, rec);
    return int(skb->len - orig_len);
}

// Bit 0 of the pointer marks a token, which must not be dereferenced as a record.
void skb_zc_get(void* arg)
{
    // A token has no count.
    if (arg && !(reinterpret_cast<unsigned long>(arg) & 1ul))
        atomic_inc(&static_cast<zerocopy_record*>(arg)->zc_refs);
}

// Makes copy hold the record of src as well. If copy already has a record, a gfp of 0 means that
// its pages cannot be copied here, and the call fails.
int skb_zc_share(skbuff* copy, skbuff* src, gfp_t gfp)
{
    void* rec = skb_shinfo(src)->zc_arg;
    if (!rec)
        return 0;
    void* own = skb_shinfo(copy)->zc_arg;
    if (own) {
        if (!gfp) {
            WARN_ON_ONCE(true);
            return -ENOMEM;
        }
        if (own == rec)
            return 0;
        // One buffer reports to one record: its own user pages become kernel copies first.
        if (skb_copy_ubufs(copy, GFP_ATOMIC))
            return -EIO;
    }
    skb_zc_get(rec);
    skb_shinfo(copy)->zc_arg = rec;
    skb_shinfo(copy)->txflags |= TXF_DEV_ZEROCOPY | TXF_SHARED_FRAG;
    return 0;
}

// Replaces the user pages with kernel copies, then releases the record as copied. All pages are
// allocated before a fragment is changed, so running out of memory leaves the fragments as they
// were.
int skb_copy_ubufs(skbuff* skb, gfp_t gfp)
{
    // The copies go into this buffer's own head: a head shared with clones is unshared first
    // (the clones keep the user pages and their references on the record).
    if (skb_shared(skb) || (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, gfp)))
        return -EINVAL;
    skbuff_shared_info* sh = skb_shinfo(skb);
    unsigned nr = sh->nr_frags;
    if (nr) {
        u32 total = 0;
        for (unsigned i = 0; i < nr; i++)
            total += skb_frag_size(&sh->frags[i]);
        unsigned npages = unsigned((total + PAGE_SIZE - 1) / PAGE_SIZE);
        // Packed into whole pages the bytes take no more slots than user pages do; only
        // fragments of larger kernel blocks could need more.
        if (npages > MAX_FRAGS)
            return -ENOMEM;
        page* pages[MAX_FRAGS];
        for (unsigned k = 0; k < npages; k++) {
            pages[k] = alloc_page(gfp);
            if (!pages[k]) {
                while (k)
                    __free_page(pages[--k]);
                return -ENOMEM;
            }
        }
        // Fragment bytes packed page after page, in order.
        unsigned k = 0;
        // Three fragments of 3000 bytes need 3 pages of 4096. The second fragment puts 1096 bytes
        // into page 0 and 1904 into page 1, the third 2192 into page 1 and 808 into page 2, so the
        // new sizes are 4096, 4096 and 808.
        u32 at = 0;
        for (unsigned i = 0; i < nr; i++) {
            const u8* from = static_cast<const u8*>(skb_frag_address(&sh->frags[i]));
            u32 left = skb_frag_size(&sh->frags[i]);
            while (left) {
                u32 n = min(left, u32(PAGE_SIZE) - at);
                memcpy(static_cast<u8*>(page_address(pages[k])) + at, from, n);
                from += n;
                left -= n;
                at += n;
                if (at == PAGE_SIZE) {
                    k++;
                    at = 0;
                }
            }
        }
        // The old pages may go only now, after their last byte has been copied.
        for (unsigned i = 0; i < nr; i++)
            skb_frag_unref(&sh->frags[i]);
        for (k = 0; k < npages; k++) {
            sh->frags[k] = {pages[k], k + 1 < npages ? u32(PAGE_SIZE) : total - k * u32(PAGE_SIZE), 0};
            if (page_from_reserves(pages[k]))
                skb->from_reserves = 1;
        }
        sh->nr_frags = u8(npages);
    }
    skb_zc_release(skb, false);
    return 0;
}

// Copies the pages unless the buffer has no record or has one that reports through
// sock_zerocopy_callback; a token therefore leads to a copy too.
int skb_unpin_user_frags(skbuff* skb, gfp_t gfp)
{
    void* arg = skb_shinfo(skb)->zc_arg;
    if (!arg)
        return 0;
    // A socket's record may travel with its pages: the socket learns when they are free.
    if (!(reinterpret_cast<unsigned long>(arg) & 1ul) &&
        static_cast<zerocopy_record*>(arg)->zc_callback == sock_zerocopy_callback)
        return 0;
    return skb_copy_ubufs(skb, gfp);
}

// Detaches whatever the buffer reports to. For a socket's record one copied buffer is enough to
// mark the whole record as copied, and the report waits for the last reference; another callback
// runs at once for this buffer. Clearing zc_arg makes a second release call nothing.
void skb_zc_release(skbuff* skb, bool success)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    void* arg = sh->zc_arg;
    if (arg && !(reinterpret_cast<unsigned long>(arg) & 1ul)) {
        auto* rec = static_cast<zerocopy_record*>(arg);
        if (rec->zc_callback == sock_zerocopy_callback) {
            rec->zc_really_zero &= success;
            sock_zerocopy_put(rec);
        } else if (rec->zc_callback) {
            rec->zc_callback(rec, success);
        }
    }
    sh->zc_arg = nullptr;
    sh->txflags &= u8(~(TXF_DEV_ZEROCOPY | TXF_SHARED_FRAG));
}

}  // namespace varnu
