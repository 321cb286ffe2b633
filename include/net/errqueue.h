// The error queue of a socket and what reports through it (net/core/skb_errqueue.cpp): the
// extended-error record every buffer on the queue carries in its control area, transmit
// timestamps, and the completion records of zero-copy sends.
#pragma once

#include <asm/image_layout.h>
#include <varnu/atomic.h>
#include <varnu/skbuff.h>
#include <varnu/types.h>

#include <uapi/varnu/errqueue.h>

namespace varnu {

struct msg_header;
struct sock;
struct user_record;

// In the control area of a buffer on an error queue. The protocol header area comes first
// (room for the IPv4 or the IPv6 per-packet record), so a protocol's own record of the
// packet survives; its first word is the arrival interface index.
struct sock_exterr {
    s32 header_iif;
    u8 header_rest[20];
    sock_error_info ee;
    u16 addr_offset;
    u16 port;
    u8 opt_stats : 1;  // the buffer carries statistics, not packet data
    u8 flags_unused : 7;
};
static_assert(sizeof(sock_exterr) <= sizeof(skbuff::control));
inline sock_exterr* skb_exterr(skbuff* skb) { return reinterpret_cast<sock_exterr*>(skb->control); }
inline const sock_exterr* skb_exterr(const skbuff* skb) { return reinterpret_cast<const sock_exterr*>(skb->control); }

// ---- the error queue ----

// Queues `skb` on the socket's error queue, charged to its receive memory: 0, or -ENOMEM when
// the charge would reach the receive buffer (the buffer is then the caller's).
[[nodiscard]] int sock_queue_err_skb(sock* sk, skbuff* skb);
// The first buffer of the error queue, or null; a pending ICMP error follows the queue.
[[nodiscard]] skbuff* sock_dequeue_err_skb(sock* sk);
// Copies an error-queue buffer's data (at most `len` bytes, MSG_TRUNC when it is longer) and
// its receive timestamps into the message: bytes copied, or the copy's error with the buffer
// freed.
[[nodiscard]] int sock_copy_error_report(sock* sk, skbuff* skb, msg_header* msg, int len);
// Dequeues the first error-queue buffer and copies it so: the buffer, with the bytes copied in
// *result; or null with -EAGAIN (an empty queue) or the copy's error there.
[[nodiscard]] skbuff* sock_read_err_skb(sock* sk, msg_header* msg, int len, int* result);
// Queues a copy of an ICMP or ICMPv6 error (`skb`, transport header at the ICMP header; the
// copy's protocol `ethertype`) with its extended error of `origin`: the quoted destination
// `quoted_daddr_offset` bytes past the ICMP header, the data from `payload` on. Failures drop
// the report.
void sock_queue_icmp_report(sock* sk, skbuff* skb, u16 ethertype, int error, u8 origin, unsigned quoted_daddr_offset,
                            u16 port, u32 info, u8* payload);
// The receive of MSG_ERRQUEUE: the first buffer's data with its receive timestamps and its
// extended error as the control message (level, type): bytes copied, -EAGAIN when empty.
[[nodiscard]] int sock_recv_errqueue(sock* sk, msg_header* msg, int len, int level, int type);

// ---- transmit timestamps ----

// Whether a report may go to the socket: data may always go with "tstamp_allow_data" or a
// report without data; else only to sockets opened with the raw-network capability.
[[nodiscard]] bool skb_may_tx_stamp(const sock* sk, bool tsonly);
// Reports `orig`'s transmission to `sk` as a buffer on its error queue; `hw_stamp` is the
// device's time, or null for the current real time. `type` is a TSTAMP_KIND_*.
void __skb_tstamp_tx(skbuff* orig, const u64* hw_stamp, sock* sk, int type);
inline void skb_tstamp_tx(skbuff* orig, const u64* hw_stamp) { __skb_tstamp_tx(orig, hw_stamp, orig->sk, 0); }
// The software stamp a driver takes when it hands a buffer to its hardware.
inline void skb_tx_timestamp(skbuff* skb)
{
    if (skb_shinfo(skb)->txflags & TXF_SW_TSTAMP)
        skb_tstamp_tx(skb, nullptr);
}
// For a clone a driver kept until the hardware stamp came: queued, or freed.
void skb_complete_tx_timestamp(skbuff* skb, const u64* hw_stamp);
void skb_complete_wifi_ack(skbuff* skb, bool acked);

// ---- zero-copy completion ----

struct pinned_account {
    user_record* pinned_user;  // charged user, referenced; null until the first charge
    u32 pinned_pages;
};

// Kept in the control area of its notification buffer.
struct zerocopy_record {
    void (*zc_callback)(zerocopy_record* rec, bool success);
    u32 zc_id;
    u16 zc_count;
    u8 zc_really_zero : 1;
    u8 zc_unused : 7;
    u32 zc_bytes;
    atomic_t zc_refs;
    pinned_account pinned;
};
static_assert(sizeof(zerocopy_record) <= sizeof(skbuff::control));
constexpr u16 ZC_MAX_SENDS = 65534;
constexpr u32 ZC_MAX_BYTES = 512 * 1024;

inline skbuff* zerocopy_notification(zerocopy_record* rec)
{
    return container_of(reinterpret_cast<char(*)[48]>(rec), &skbuff::control);
}

[[nodiscard]] int mm_account_pinned_pages(pinned_account* acct, size_t size);
void mm_unaccount_pinned_pages(pinned_account* acct);
[[nodiscard]] zerocopy_record* sock_zerocopy_alloc(sock* sk, size_t size);
[[nodiscard]] zerocopy_record* sock_zerocopy_realloc(sock* sk, size_t size, zerocopy_record* rec);
void sock_zerocopy_callback(zerocopy_record* rec, bool success);
void sock_zerocopy_put(zerocopy_record* rec);
void sock_zerocopy_put_abort(zerocopy_record* rec, bool have_ref);
// A buffer gives up its zero-copy record (the last data reference, or a driver's error).
void skb_zc_release(skbuff* skb, bool success);
inline void skb_tx_error(skbuff* skb)
{
    if (skb)
        skb_zc_release(skb, true);
}
// Lets a buffer carry `rec` (one more reference, the zero-copy transmit flags).
void skb_zc_attach(skbuff* skb, zerocopy_record* rec);
// The message's user pages for `len` bytes in the datagram buffer's fragments: 0 or an error.
[[nodiscard]] int skb_zerocopy_iter_dgram(skbuff* skb, msg_header* msg, int len);
// The message's user pages for up to `len` bytes in a stream's buffer, which takes `rec`: the
// bytes added, or -EEXIST (the buffer reports to another record), -EMSGSIZE (no fragment slot
// left) or -EFAULT, with the buffer and the message as they were.
[[nodiscard]] int skb_zerocopy_iter_stream(sock* sk, skbuff* skb, msg_header* msg, int len, zerocopy_record* rec);
// One more reference on a buffer's zero-copy argument (none for a token).
void skb_zc_get(void* arg);
// A copy of `src` carries its record too: 0, or an error when `copy` reports to another
// record and its own user pages cannot be copied.
[[nodiscard]] int skb_zc_share(skbuff* copy, skbuff* src, gfp_t gfp);
// The buffer's fragments become kernel copies of its user pages, which it gives back, and
// its record completes as copied: 0, -EINVAL (a shared buffer, or a cloned head that cannot
// be unshared) or -ENOMEM, with the fragments as they were.
[[nodiscard]] int skb_copy_ubufs(skbuff* skb, gfp_t gfp);
// Before a buffer's head is shared (clones, copies, new heads): user pages whose owner is not
// told through a socket record are copied, so that no holder outlives the owner's release.
[[nodiscard]] int skb_unpin_user_frags(skbuff* skb, gfp_t gfp);
// A buffer that reaches a receiver, or another device, holds no user pages: whatever record
// its fragments report to is completed as copied.
[[nodiscard]] inline int skb_rx_unpin_user_frags(skbuff* skb, gfp_t gfp)
{
    if (likely(!skb_shinfo(skb)->zc_arg))
        return 0;
    return skb_copy_ubufs(skb, gfp);
}

}  // namespace varnu
