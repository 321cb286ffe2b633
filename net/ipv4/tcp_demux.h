// The demultiplexing of a received segment to its socket, for both families: the segment goes
// to a full socket (directly, or to the backlog of one a task owns), to the listener of a
// request, through a TIME-WAIT socket's verdict, or is answered with a reset when no socket
// wants it. The family gives the steps that read its headers: `Family` has
//   sock* established(), sock* listener()      the lookups (referenced / not referenced)
//   void cb_fill(), cb_restore()               TCP's control block from and back to its own
//   bool below_floor(sock*)                    the socket's minimum hop count or TTL
//   bool policy_allows(sock*)                  the input policy, with the socket or none
//   void reset(const sock*), tw_ack(sock*)     the replies
//   int do_rcv(sock*)                          the per-socket receive
// and the members `net` and `skb`. Runs in softirq context; the socket spinlock is held from
// the ownership test until the segment is processed or queued.
#pragma once

#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/nf_conntrack.h>
#include <net/request_sock.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <varnu/atomic.h>
#include <varnu/skbuff.h>

#include "tcp_ipv4_internal.h"

namespace varnu {

inline unsigned tcp_segs_of(const skbuff* skb)
{
    unsigned segs = skb_shinfo(skb)->gso_segs;
    return segs ? segs : 1;
}

// The counters of a segment whose checksum failed.
inline void tcp_count_csum_error(net_namespace* net)
{
    tcp_count(net, TCP_CNT_IN_CSUM_ERRORS);
    tcp_count(net, TCP_CNT_IN_ERRS);
}

// The segment's header is pulled and its checksum state set; 0, or -1 when processing asked
// for an error answer. The segment is consumed either way.
template <class Family>
int tcp_demux_segment(Family& f)
{
    skbuff* skb = f.skb;
    net_namespace* net = f.net;
    const tcp_header* th = reinterpret_cast<const tcp_header*>(skb->data);
    bool refcounted;
    sock* sk;
    int ret;

lookup:
    if (skb->sk && skb->destructor == sock_edemux) {
        sk = skb->sk;
        skb->sk = nullptr;
        skb->destructor = nullptr;
        refcounted = true;
        // The list receive matches every segment of a poll to its socket before TCP takes
        // the first: a segment ahead of this one may have closed that socket since (its FIN
        // acknowledged, so a TIME-WAIT record took its place, or a reset). A closed socket
        // is in no table; the segment belongs to what is there now.
        if (sk_fullsock(sk) && sk->sk_state == TCP_ST_CLOSE) {
            sock_put(sk);
            goto lookup;
        }
    } else {
        sk = f.established();
        refcounted = sk != nullptr;
        if (!sk)
            sk = f.listener();
    }
    if (!sk)
        goto no_tcp_socket;

process:
    if (sk->sk_state == TCP_ST_TIME_WAIT)
        goto do_time_wait;

    if (sk->sk_state == TCP_ST_NEW_SYN_RECV) {
        request_sock* req = inet_reqsk(sk);
        bool req_stolen = false;
        sock* nsk;
        sk = req->common.rsk_listener;
        if (tcp_checksum_complete(skb)) {
            reqsk_put(req);
            goto csum_error;
        }
        if (sk->sk_state != TCP_ST_LISTEN) {
            inet_csk_reqsk_queue_drop_and_put(sk, req);
            goto lookup;
        }
        // The request holds the listener, which is unhashed only after a grace period.
        sock_hold(sk);
        refcounted = true;
        nsk = nullptr;
        if (!tcp_filter(sk, skb)) {
            th = reinterpret_cast<const tcp_header*>(skb->data);
            f.cb_fill();
            nsk = tcp_check_req(sk, skb, req, false, &req_stolen);
        }
        if (!nsk) {
            reqsk_put(req);
            if (req_stolen) {
                // Another path made the child: find it.
                f.cb_restore();
                sock_put(sk);
                goto lookup;
            }
            goto discard_and_relse;
        }
        if (nsk == sk) {
            reqsk_put(req);
            f.cb_restore();
        } else if (tcp_child_process(sk, nsk, skb)) {
            f.reset(nsk);
            goto discard_and_relse;
        } else {
            sock_put(sk);
            return 0;
        }
    }

    if (f.below_floor(sk)) {
        tcp_ext_count(net, TCPX_TCPMinTTLDrop);
        goto discard_and_relse;
    }
    if (!f.policy_allows(sk))
        goto discard_and_relse;
    nf_reset_ct(skb);
    if (tcp_filter(sk, skb))
        goto discard_and_relse;
    th = reinterpret_cast<const tcp_header*>(skb->data);
    f.cb_fill();
    skb->dev = nullptr;

    if (sk->sk_state == TCP_ST_LISTEN) {
        ret = f.do_rcv(sk);
        goto put_and_return;
    }

    sk->sk_incoming_cpu = 0;  // one processor
    {
        tcp_sock* tp = tcp_sk(sk);
        unsigned segs = tcp_segs_of(skb);
        tp->stat_segs_rcvd += segs;
        if (skb->len > tcp_hdr_len(th))
            tp->stat_data_segs_rcvd += segs;
    }
    spin_lock(&sk->sk_lock.slock);
    ret = 0;
    if (!sock_owned_by_user(sk)) {
        skbuff* spare = sk->sk_rx_skb_cache;
        sk->sk_rx_skb_cache = nullptr;
        ret = f.do_rcv(sk);
        if (spare)
            __kfree_skb(spare);
    } else if (tcp_add_backlog(sk, skb)) {
        // tcp_add_backlog gave the lock up.
        goto discard_and_relse;
    }
    spin_unlock(&sk->sk_lock.slock);

put_and_return:
    if (refcounted)
        sock_put(sk);
    return ret ? -1 : 0;

no_tcp_socket:
    if (!f.policy_allows(nullptr))
        goto discard_it;
    f.cb_fill();
    if (tcp_checksum_complete(skb)) {
    csum_error:
        tcp_count_csum_error(net);
    } else {
        f.reset(nullptr);
    }
discard_it:
    kfree_skb(skb);
    return 0;

discard_and_relse:
    atomic_add(int(tcp_segs_of(skb)), &sk->sk_drops);
    if (refcounted)
        sock_put(sk);
    kfree_skb(skb);
    return 0;

do_time_wait:
    if (!f.policy_allows(sk)) {
        inet_twsk_put(inet_twsk(sk));
        goto discard_it;
    }
    f.cb_fill();
    if (tcp_checksum_complete(skb)) {
        inet_twsk_put(inet_twsk(sk));
        goto csum_error;
    }
    switch (tcp_timewait_state_process(inet_twsk(sk), skb, th)) {
    case TW_VERDICT_SYN: {
        sock* sk2 = f.listener();
        if (sk2) {
            inet_twsk_deschedule_put(inet_twsk(sk));
            sk = sk2;
            f.cb_restore();
            refcounted = false;
            goto process;
        }
        f.tw_ack(sk);
        break;
    }
    case TW_VERDICT_ACK:
        f.tw_ack(sk);
        break;
    case TW_VERDICT_RST:
        f.reset(sk);
        inet_twsk_deschedule_put(inet_twsk(sk));
        break;
    case TW_VERDICT_DONE:
        break;
    }
    goto discard_it;
}

}  // namespace varnu
