// /proc/net/tcp of a namespace: its IPv4 sockets, the listening buckets first, then every
// established-table bucket with the request and TIME-WAIT sockets in it. A read that goes on
// where the previous one stopped resumes in the same bucket at the same offset instead of
// walking the tables again from the start.
//
// The walk holds the tables' lock (bottom halves disabled) from the moment it stands on a
// bucket with rows until it leaves that bucket or the read stops.
#include "tcp_ipv4_internal.h"

#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <varnu/bottom_half.h>
#include <varnu/cred.h>
#include <varnu/file.h>
#include <varnu/fs.h>
#include <varnu/jiffies.h>
#include <varnu/proc_fs.h>
#include <varnu/seq_file.h>
#include <varnu/time.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

constexpr size_t TCP_PROC_LINE_WIDTH = 149;  // every line, the newline not counted

tcp_iter_state* iter_of(seq_file* m) { return static_cast<tcp_iter_state*>(m->private_); }

net_namespace* seq_net_of(seq_file* m) { return iter_of(m)->net; }

// The file of each family walks the same tables and shows that family's sockets.
u16 family_of(const seq_file* m) { return m->op == &tcp6_seq_ops ? AF_INET6 : AF_INET; }

bool shown(seq_file* m, const sock* sk) { return sk->sk_family == family_of(m) && sock_net(sk) == seq_net_of(m); }

sock* entry_of(hlist_link* l) { return !l || is_a_nulls(l) ? nullptr : container_of(l, &sock::sk_node); }

// The chain of the iterator's bucket in its phase; both kinds of chain link the sockets'
// main hash link and end in a nulls marker.
sock* bucket_first(const tcp_iter_state* st)
{
    if (st->phase == TCP_SEQ_LISTENING)
        return entry_of(READ_ONCE(tcp_hashinfo.listening_hash[st->bucket].nulls_head.first));
    if (!tcp_hashinfo.ehash)
        return nullptr;  // the tables are made at start-up; nothing is in them before
    return entry_of(READ_ONCE(tcp_hashinfo.ehash[st->bucket].first));
}

sock* inet_chain_next(const sock* sk) { return entry_of(READ_ONCE(sk->sk_node.next)); }

u32 bucket_count(const tcp_iter_state* st)
{
    return st->phase == TCP_SEQ_LISTENING ? INET_LHTABLE_SIZE : tcp_hashinfo.ehash_mask + 1;
}

// The first shown row at or after `offset` in the current bucket; the lock is taken when one
// exists and kept.
sock* row_in_bucket(seq_file* m, u32 offset)
{
    tcp_iter_state* st = iter_of(m);
    local_bh_disable();
    u32 n = 0;
    for (sock* sk = bucket_first(st); sk; sk = inet_chain_next(sk)) {
        if (!shown(m, sk))
            continue;
        if (n++ == offset) {
            st->offset = offset;
            return sk;
        }
    }
    local_bh_enable();
    return nullptr;
}

// The next row from the start of bucket `from` of the current phase on, or of the next
// phase.
sock* row_from(seq_file* m, u32 from)
{
    tcp_iter_state* st = iter_of(m);
    for (;;) {
        for (st->bucket = from; st->bucket < bucket_count(st); st->bucket++) {
            if (sock* sk = row_in_bucket(m, 0))
                return sk;
        }
        if (st->phase == TCP_SEQ_ESTABLISHED) {
            st->phase = TCP_SEQ_DONE;
            return nullptr;
        }
        st->phase = TCP_SEQ_ESTABLISHED;
        from = 0;
    }
}

sock* row_after(seq_file* m, sock* cur)
{
    tcp_iter_state* st = iter_of(m);
    for (sock* sk = inet_chain_next(cur); sk; sk = inet_chain_next(sk)) {
        if (shown(m, sk)) {
            st->offset++;
            return sk;
        }
    }
    local_bh_enable();
    return row_from(m, st->bucket + 1);
}

void* row_at(seq_file* m, s64 pos)
{
    tcp_iter_state* st = iter_of(m);
    st->phase = TCP_SEQ_LISTENING;
    st->num = 0;
    sock* sk = row_from(m, 0);
    for (s64 n = 0; sk && n < pos; n++) {
        sk = row_after(m, sk);
        st->num++;
    }
    return sk;
}

user_namespace* seq_user_ns(seq_file* m) { return tcp_seq_user_ns(m); }

long ticks_until(unsigned long when) { return tcp_seq_ticks_until(when); }

void show_request(seq_file* m, const request_sock* req, int row)
{
    user_namespace* ns = seq_user_ns(m);
    seq_printf(m, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %u %d %pK", row,
               req->common.sk_rcv_saddr, unsigned(req->common.sk_num), req->common.sk_daddr,
               unsigned(be16_to_cpu(req->common.sk_dport)), unsigned(TCP_ST_SYN_RECV), 0u, 0u, 1u,
               ticks_until(req->synack_timer.expires), unsigned(req->req_timeouts),
               from_kuid_munged(ns, sock_i_uid(req->common.rsk_listener)), 0, 0u, 0,
               static_cast<const void*>(req));
}

void show_timewait(seq_file* m, const inet_timewait_sock* tw, int row)
{
    seq_printf(m, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5d %8d %d %d %pK", row,
               tw->common.sk_rcv_saddr, unsigned(tw->common.sk_num), tw->common.sk_daddr,
               unsigned(be16_to_cpu(tw->common.sk_dport)), unsigned(tw->tw_substate), 0u, 0u, 3u,
               ticks_until(tw->tw_timer.expires), 0u, 0, 0, 0, int(refcount_read(&tw->common.sk_refcnt)),
               static_cast<const void*>(tw));
}

void show_full(seq_file* m, sock* sk, int row)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    tcp_proc_full_row r = tcp_proc_full_row_of(sk);
    seq_printf(m, "%4d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %lu %lu %u %u %d",
               row, sk->sk_rcv_saddr, unsigned(sk->sk_num),
               sk->sk_daddr, unsigned(be16_to_cpu(sk->sk_dport)), unsigned(sk->sk_state),
               tp->snd_write_end - tp->snd_unacked, unsigned(r.rx_queue), unsigned(r.timer_active),
               r.when, unsigned(icsk->retransmit_count),
               from_kuid_munged(seq_user_ns(m), sock_i_uid(sk)), int(icsk->probes_out_count), sock_i_ino(sk),
               int(refcount_read(&sk->sk_refcnt)), static_cast<const void*>(sk),
               jiffies_to_clock_t(icsk->rto_jiffies), jiffies_to_clock_t(icsk->ack_ato),
               r.ack_bits, tp->cong_window, r.last);
}

}  // namespace

user_namespace* tcp_seq_user_ns(seq_file* m)
{
    return m->file && m->file->f_cred ? m->file->f_cred->user_ns : current_user_ns();
}

long tcp_seq_ticks_until(unsigned long when)
{
    long delta = long(when - jiffies);
    return delta > 0 ? long(jiffies_to_clock_t(static_cast<unsigned long>(delta))) : 0;
}

tcp_proc_full_row tcp_proc_full_row_of(const sock* sk)
{
    const tcp_sock* tp = tcp_sk(sk);
    const inet_connection_sock* icsk = inet_csk(sk);
    int state = sk->sk_state;
    tcp_proc_full_row r;
    unsigned long timer_expires;

    u8 ev = icsk->pending_event;
    if (ev == TCP_EVENT_RETRANS || ev == TCP_EVENT_REORDER || ev == TCP_EVENT_TAIL_PROBE) {
        r.timer_active = 1;
        timer_expires = icsk->event_due_jiffies;
    } else if (ev == TCP_EVENT_PROBE0) {
        r.timer_active = 4;
        timer_expires = icsk->event_due_jiffies;
    } else if (timer_pending(&sk->sk_timer)) {
        r.timer_active = 2;
        timer_expires = sk->sk_timer.expires;
    } else {
        r.timer_active = 0;
        timer_expires = jiffies;
    }
    r.when = tcp_seq_ticks_until(timer_expires);

    if (state == TCP_ST_LISTEN) {
        r.rx_queue = int(READ_ONCE(sk->sk_ack_backlog));
    } else {
        s32 d = s32(READ_ONCE(tp->rcv_next) - READ_ONCE(tp->rcv_read_seq));
        r.rx_queue = d > 0 ? d : 0;
    }
    const inet_fastopen_queue* fq = &icsk->accept_queue.fastopenq;
    r.last = state == TCP_ST_LISTEN ? fq->max_qlen
             : tp->slow_start_thresh >= 0x7fffffff ? -1
                                                   : int(tp->slow_start_thresh);
    bool pingpong = icsk->ack_pingpong >= 3;
    r.ack_bits = unsigned((icsk->ack_quick << 1) | (pingpong ? 1 : 0));
    return r;
}

void* tcp_seq_start(seq_file* m, s64* pos)
{
    tcp_iter_state* st = iter_of(m);
    if (*pos == 0) {
        st->last_pos = 0;
        return SEQ_HEADER_TOKEN;
    }
    // A read that goes on where the last one stopped resumes in the same bucket at the same
    // offset.
    if (*pos == st->last_pos && st->phase != TCP_SEQ_DONE && st->bucket < bucket_count(st)) {
        u32 offset = st->offset;
        u32 bucket = st->bucket;
        sock* sk = row_in_bucket(m, offset);
        if (sk)
            return sk;
        sk = row_from(m, bucket + 1);
        if (sk)
            return sk;
    }
    void* v = row_at(m, *pos - 1);
    st->last_pos = *pos;
    return v;
}

void* tcp_seq_next(seq_file* m, void* v, s64* pos)
{
    tcp_iter_state* st = iter_of(m);
    ++*pos;
    void* next;
    if (v == SEQ_HEADER_TOKEN) {
        next = row_at(m, 0);
    } else {
        next = row_after(m, static_cast<sock*>(v));
        st->num++;
    }
    st->last_pos = *pos;
    return next;
}

void tcp_seq_stop(seq_file* m, void* v)
{
    tcp_iter_state* st = iter_of(m);
    if (v && v != SEQ_HEADER_TOKEN && st->phase != TCP_SEQ_DONE)
        local_bh_enable();
}

int tcp4_proc_show(seq_file* m, void* v)
{
    seq_set_pad_width(m, TCP_PROC_LINE_WIDTH);
    if (v == SEQ_HEADER_TOKEN) {
        seq_puts(m, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                    "inode");
    } else {
        sock* sk = static_cast<sock*>(v);
        int row = int(iter_of(m)->num);
        if (sk->sk_state == TCP_ST_TIME_WAIT)
            show_timewait(m, inet_twsk(sk), row);
        else if (sk->sk_state == TCP_ST_NEW_SYN_RECV)
            show_request(m, inet_reqsk(sk), row);
        else
            show_full(m, sk, row);
    }
    seq_pad(m, '\n');
    return 0;
}

const seq_operations tcp4_seq_ops = {
    .start = tcp_seq_start,
    .stop = tcp_seq_stop,
    .next = tcp_seq_next,
    .show = tcp4_proc_show,
};

int tcp4_proc_net_init(net_namespace* net)
{
    if (!net->proc_net)
        return 0;
    if (!proc_create_net_data("tcp", 0444, net->proc_net, &tcp4_seq_ops, sizeof(tcp_iter_state), nullptr))
        return -ENOMEM;
    return 0;
}

void tcp4_proc_net_exit(net_namespace* net)
{
    if (net->proc_net)
        remove_proc_entry("tcp", net->proc_net);
}

namespace {

pernet_ops tcp4_proc_ops = {
    .list = {},
    .init = tcp4_proc_net_init,
    .pre_exit = nullptr,
    .exit = tcp4_proc_net_exit,
    .exit_batch = nullptr,
    .id = nullptr,
    .size = 0,
};

}  // namespace

int tcp4_proc_init() { return register_pernet_subsys(&tcp4_proc_ops); }
void tcp4_proc_exit_all() { unregister_pernet_subsys(&tcp4_proc_ops); }

}  // namespace varnu
