// Unix-domain stream transfer. A send cuts its data into buffers of at most 36,608 bytes
// (a linear part of at most 3,840 bytes, the rest in page fragments) and half the send
// buffer, each appended to the peer's receive queue; passed files ride in the first buffer
// only. A read takes bytes from the head of its own queue, a buffer's `consumed` count
// saying how much of it is gone; it stops after a buffer that carried files, so that the
// files reach the receiver with the bytes they were sent with, and on a socket that wants
// credentials it never mixes bytes of different senders in one call. A splice reads the same
// way into a pipe, as much as its free slots take.
#include <net/af_unix.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/varnu/fcntl.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/iov_iter.h>
#include <varnu/kernel.h>
#include <varnu/net.h>
#include <varnu/pid.h>
#include <varnu/pipe.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/skbuff.h>
#include <varnu/splice.h>
#include <varnu/wait.h>

#include "unix_internal.h"

namespace varnu {

namespace {

constexpr int SIGPIPE_NR = 13;
constexpr size_t STREAM_BUFFER_MAX = 36608;
constexpr size_t STREAM_LINEAR_MAX = 3840;

long intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT_TICKS ? -ERESTARTSYS : -EINTR; }

void peek_offset_back(sock* sk, int n)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off = sk->sk_peek_off > n ? sk->sk_peek_off - n : 0;
}

void peek_offset_forward(sock* sk, int n)
{
    if (sk->sk_peek_off >= 0)
        sk->sk_peek_off += n;
}

bool same_sender(const control_cookie* c, skbuff* skb)
{
    return c->pid_ref == UNIXCB(skb)->sender_pid && uid_eq(c->creds.uid, UNIXCB(skb)->sender_uid) &&
           gid_eq(c->creds.gid, UNIXCB(skb)->sender_gid);
}

}  // namespace

long unix_stream_data_wait(sock* sk, long timeo, skbuff* last, u32 last_len)
{
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    socket_wq* wq = sk->sk_wq;
    if (!wq)
        return timeo;
    unix_state_lock(sk);
    for (;;) {
        prepare_to_wait(&wq->wait, &wait, int(TASK_INTERRUPTIBLE));
        skbuff* tail = skb_list_last(&sk->sk_receive_queue);
        if (tail != last || (tail && tail->len != last_len) || sk->sk_err || (sk->sk_shutdown & RCV_SHUTDOWN) ||
            signal_pending(current) || !timeo)
            break;
        set_bit(SOCKWQ_ASYNC_WAITDATA, &wq->wq_flags);
        unix_state_unlock(sk);
        timeo = schedule_timeout(timeo);
        unix_state_lock(sk);
        if (sock_flag(sk, SOCK_DEAD))
            break;
        clear_bit(SOCKWQ_ASYNC_WAITDATA, &wq->wq_flags);
    }
    finish_wait(&wq->wait, &wait);
    unix_state_unlock(sk);
    return timeo;
}

int unix_stream_sendmsg(socket* so, msg_header* m, size_t len)
{
    sock* sk = so->sk;
    sock* other = nullptr;
    control_cookie cookie;
    size_t sent = 0;
    bool fds_sent = false;
    bool noblock = m->msg_flags & MSG_DONTWAIT;
    skbuff* skb = nullptr;

    unix_gc_throttle();
    int err = scm_send(so, m, &cookie, false);
    if (err < 0)
        return err;
    err = -EOPNOTSUPP;
    if (m->msg_flags & MSG_OOB)
        goto out_err;
    if (m->msg_namelen) {
        err = sk->sk_state == TCP_ESTABLISHED ? -EISCONN : -EOPNOTSUPP;
        goto out_err;
    }
    err = -ENOTCONN;
    other = unix_peer(sk);
    if (!other)
        goto out_err;
    if (sk->sk_shutdown & SEND_SHUTDOWN)
        goto pipe_err;

    while (sent < len) {
        size_t size = len - sent;
        size = min(size, size_t((sk->sk_sndbuf >> 1) - 64));
        size = min(size, STREAM_BUFFER_MAX);
        size_t paged = size > STREAM_LINEAR_MAX ? size - STREAM_LINEAR_MAX : 0;
        paged = min(size, (paged + size_t(PAGE_SIZE) - 1) & ~size_t(PAGE_SIZE - 1));
        skb = unix_alloc_send_buffer(sk, size - paged, paged, noblock, &err);
        if (!skb) {
            if (err == -EPIPE)
                goto pipe_err;
            goto out_err;
        }
        err = unix_scm_to_skb(&cookie, skb, !fds_sent);
        if (err < 0)
            goto out_free;
        fds_sent = true;
        skb_put(skb, unsigned(size - paged));
        skb->paged_len = unsigned(paged);
        skb->len = unsigned(size);
        err = skb_copy_datagram_from_iter(skb, 0, &m->msg_iter, int(size));
        if (err)
            goto out_free;
        unix_state_lock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            unix_state_unlock(other);
            kfree_skb(skb);
            goto pipe_err;
        }
        unix_maybe_add_creds(skb, sk, other);
        skb_queue_tail(&other->sk_receive_queue, skb);
        unix_state_unlock(other);
        other->sk_data_ready(other);
        sent += size;
    }
    scm_destroy(&cookie);
    return int(sent);

out_free:
    kfree_skb(skb);
    goto out_err;
pipe_err:
    if (!sent && !(m->msg_flags & MSG_NOSIGNAL))
        send_sig(SIGPIPE_NR, current, 0);
    err = -EPIPE;
out_err:
    scm_destroy(&cookie);
    return sent ? int(sent) : err;
}

ssize_t unix_stream_sendpage(socket* so, page* pg, int offset, size_t size, int flags)
{
    sock* sk = so->sk;
    unsigned f = unsigned(flags);
    if (f & MSG_OOB)
        return -EOPNOTSUPP;
    sock* other = unix_peer(sk);
    if (!other || sk->sk_state != TCP_ESTABLISHED)
        return -ENOTCONN;
    control_cookie cookie = {};
    bool creds_made = false;
    skbuff* newskb = nullptr;
    skbuff* unusable = nullptr;  // a tail this call found full
    int err;
    for (;;) {
        if (mutex_lock_interruptible(&unix_sk(other)->iolock)) {
            err = (f & MSG_DONTWAIT) ? -EAGAIN : -ERESTARTSYS;
            goto out;
        }
        if (sk->sk_shutdown & SEND_SHUTDOWN) {
            mutex_unlock(&unix_sk(other)->iolock);
            goto pipe_err;
        }
        unix_state_lock(other);
        if (sock_flag(other, SOCK_DEAD) || (other->sk_shutdown & RCV_SHUTDOWN)) {
            unix_state_unlock(other);
            mutex_unlock(&unix_sk(other)->iolock);
            goto pipe_err;
        }
        if (!creds_made) {
            creds_made = true;
            cookie.creds = {0, INVALID_UID, INVALID_GID};
            if (test_bit(SOCK_PASSCRED_BIT, &so->flags) || !other->sk_socket ||
                test_bit(SOCK_PASSCRED_BIT, &other->sk_socket->flags))
                scm_set_current_creds(&cookie);
        }
        // The peer's tail takes the page when its sender's credentials are ours.
        skbuff* skb = skb_list_last(&other->sk_receive_queue);
        if (skb && skb != unusable && same_sender(&cookie, skb)) {
            if (newskb) {
                consume_skb(newskb);
                newskb = nullptr;
            }
        } else if (newskb) {
            skb = newskb;
        } else {
            unix_state_unlock(other);
            mutex_unlock(&unix_sk(other)->iolock);
            newskb = unix_alloc_send_buffer(sk, 0, 0, f & MSG_DONTWAIT, &err);
            if (!newskb) {
                if (err == -EPIPE)
                    goto pipe_err;
                goto out;
            }
            continue;
        }
        if (skb_append_pagefrags(skb, pg, offset, size)) {
            // No room for another fragment: a buffer of its own.
            unusable = skb;
            unix_state_unlock(other);
            mutex_unlock(&unix_sk(other)->iolock);
            continue;
        }
        skb->len += u32(size);
        skb->paged_len += u32(size);
        skb->true_size += u32(size);
        refcount_add(u32(size), &sk->sk_wmem_alloc);
        if (newskb) {
            (void)unix_scm_to_skb(&cookie, newskb, false);
            skb_queue_tail(&other->sk_receive_queue, newskb);
            newskb = nullptr;
        }
        unix_state_unlock(other);
        mutex_unlock(&unix_sk(other)->iolock);
        other->sk_data_ready(other);
        scm_destroy(&cookie);
        return ssize_t(size);
    }
pipe_err:
    if (!(f & MSG_NOSIGNAL))
        send_sig(SIGPIPE_NR, current, 0);
    err = -EPIPE;
out:
    if (newskb)
        kfree_skb(newskb);
    scm_destroy(&cookie);
    return err;
}

namespace {

// One stream read: where the bytes go (a message or a pipe), through which actor. The actor
// moves `chunk` bytes of the buffer from `offset` on and answers how many it moved (a pipe
// may take fewer) or an error.
struct unix_read_state {
    socket* so;
    msg_header* m;  // the receive's message, or none for a splice
    pipe* p;        // the splice's pipe
    size_t size;
    unsigned flags;
    int (*actor)(skbuff* skb, int offset, int chunk, unix_read_state* st);
};

int unix_copy_actor(skbuff* skb, int offset, int chunk, unix_read_state* st)
{
    int err = skb_copy_datagram_iter(skb, offset, &st->m->msg_iter, chunk);
    return err ? err : chunk;
}

// Hands as much of the range as the pipe's free slots take to the pipe by page reference.
int unix_splice_actor(skbuff* skb, int offset, int chunk, unix_read_state* st)
{
    return skb_splice_bits(skb, st->so->sk, unsigned(offset), st->p, unsigned(chunk), 0);
}

// The receive core of both readers.
int unix_stream_read_common(unix_read_state* st)
{
    socket* so = st->so;
    msg_header* m = st->m;
    size_t size = st->size;
    sock* sk = so->sk;
    unix_sock* u = unix_sk(sk);
    unsigned f = st->flags;
    if (sk->sk_state != TCP_ESTABLISHED)
        return -EINVAL;
    if (f & MSG_OOB)
        return -EOPNOTSUPP;
    int target = (f & MSG_WAITALL) ? int(size) : min(sk->sk_rcvlowat, int(size));
    if (target < 1)
        target = 1;
    long timeo = (f & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
    control_cookie cookie = {};
    bool check_creds = false;
    bool name_done = !m || !m->msg_name;
    int copied = 0;
    int err = 0;
    skb_list* q = &sk->sk_receive_queue;

    mutex_lock(&u->iolock);
    int skip = (f & MSG_PEEK) ? max(sk->sk_peek_off, 0) : 0;
    do {
        if (sock_flag(sk, SOCK_DEAD)) {
            err = -ECONNRESET;
            break;
        }
        unix_state_lock(sk);
        skbuff* skb = skb_list_first(q);
        skbuff* last = skb;
        u32 last_len = skb ? skb->len : 0;
    again:
        if (!skb) {
            if (copied >= target) {
                unix_state_unlock(sk);
                break;
            }
            err = sock_error(sk);
            bool shut = sk->sk_shutdown & RCV_SHUTDOWN;
            unix_state_unlock(sk);
            if (err || shut)
                break;
            if (!timeo) {
                err = -EAGAIN;
                break;
            }
            mutex_unlock(&u->iolock);
            timeo = unix_stream_data_wait(sk, timeo, last, last_len);
            if (signal_pending(current)) {
                err = int(intr_errno(timeo));
                scm_destroy(&cookie);
                return copied ? copied : err;
            }
            mutex_lock(&u->iolock);
            continue;
        }
        while (u32(skip) >= unix_skb_unread(skb)) {
            skip -= int(unix_skb_unread(skb));
            last = skb;
            last_len = skb->len;
            skb = skb_list_next(skb, q);
            if (!skb)
                goto again;
        }
        unix_state_unlock(sk);

        if (check_creds) {
            if (!same_sender(&cookie, skb))
                break;
        } else if (test_bit(SOCK_PASSCRED_BIT, &so->flags)) {
            unix_cb_to_cookie(&cookie, skb);
            check_creds = true;
        }
        if (!name_done) {
            unix_copy_addr(m, skb->sk);
            name_done = true;
        }
        int chunk = int(min(size_t(unix_skb_unread(skb) - u32(skip)), size));
        skb_get(skb);
        chunk = st->actor(skb, int(UNIXCB(skb)->consumed) + skip, chunk, st);
        bool gone = !unix_skb_unread(skb);
        consume_skb(skb);
        if (chunk < 0) {
            err = chunk;
            if (!copied)
                copied = -EFAULT;
            break;
        }
        copied += chunk;
        size -= size_t(chunk);
        if (gone)
            break;
        if (!(f & MSG_PEEK)) {
            UNIXCB(skb)->consumed += u32(chunk);
            peek_offset_back(sk, chunk);
            if (UNIXCB(skb)->passed_files)
                unix_detach_fds(&cookie, skb);
            if (unix_skb_unread(skb))
                break;
            skb_unlink(skb, q);
            consume_skb(skb);
            if (cookie.fp)
                break;
        } else {
            bool files = UNIXCB(skb)->passed_files;
            if (files && !cookie.fp)
                cookie.fp = scm_fp_dup(UNIXCB(skb)->passed_files);
            peek_offset_forward(sk, chunk);
            if (files)
                break;
            skip = 0;
            unix_state_lock(sk);
            last = skb;
            last_len = skb->len;
            skb = skb_list_next(skb, q);
            if (skb)
                goto again;
            unix_state_unlock(sk);
            break;
        }
    } while (size);
    mutex_unlock(&u->iolock);
    // A splice has nowhere to put control messages: files it read past are dropped.
    if (m && (copied > 0 || !err))
        scm_recv(so, m, &cookie, f);
    else
        scm_destroy(&cookie);
    return copied ? copied : err;
}

}  // namespace

int unix_stream_recvmsg(socket* so, msg_header* m, size_t size, int flags)
{
    unix_read_state st = {so, m, nullptr, size, unsigned(flags), unix_copy_actor};
    return unix_stream_read_common(&st);
}

ssize_t unix_stream_splice_read(socket* so, s64* ppos, pipe* p, size_t size, unsigned flags)
{
    if (ppos && *ppos != 0)
        return -ESPIPE;
    unsigned f = 0;
    if ((so->file && (so->file->f_flags & O_NONBLOCK)) || (flags & SPLICE_F_NONBLOCK))
        f = MSG_DONTWAIT;
    unix_read_state st = {so, nullptr, p, size, f, unix_splice_actor};
    return unix_stream_read_common(&st);
}

}  // namespace varnu
