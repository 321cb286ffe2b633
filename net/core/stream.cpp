// What stream protocols share: waiting for a connection, for send memory and for the end of a
// close; the write-space wake-up; and emptying the queues of a dying socket.
#include <net/sock.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/printk.h>
#include <varnu/random.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/wait.h>

#include <uapi/varnu/poll.h>

namespace varnu {

namespace {

// Lets a task sleep until a stream socket changes state or has room to send, and wakes it when
// room appears. The waiting functions share one pattern: a stream_wait queues the task, and
// sk_wait_event drops the socket lock, sleeps and takes the lock again. They must therefore be
// called with that lock held, and they check the state afresh after a sleep. The time left carries
// over from one sleep to the next.
bool stream_memory_free(const sock* sk, int wake)
{
    if (sk->sk_wmem_queued >= sk->sk_sndbuf)
        return false;
    return sk->sk_prot->stream_memory_free ? sk->sk_prot->stream_memory_free(sk, wake) : true;
}

// Sleeps (the socket lock given up meanwhile) until `cond` holds, the time runs out or a
// wake-up comes; the time left.
template <typename Cond>
long sk_wait_event(sock* sk, long timeo, wait_queue_entry* wait, Cond cond)
{
    // The entry is already queued, so a wake-up between the test and the sleep is recorded by
    // woken_wake_function and isn't lost. The condition is tested without the lock here, so
    // callers must test again.
    release_sock(sk);
    if (!cond())
        timeo = wait_woken(wait, unsigned(TASK_INTERRUPTIBLE), timeo);
    lock_sock(sk);
    return timeo;
}

// Keeps the current task queued for as long as the object lives, so an early return also takes it
// off the queue.
struct stream_wait {
    sock* sk;
    wait_queue_entry entry;
    explicit stream_wait(sock* s) : sk(s)
    {
        init_wait_entry(&entry, 0);
        entry.func = woken_wake_function;
        add_wait_queue(&sk->sk_wq->wait, &entry);
    }
    ~stream_wait() { remove_wait_queue(&sk->sk_wq->wait, &entry); }
};

}  // namespace

void sk_stream_write_space(sock* sk)
{
    socket* so = sk->sk_socket;
    int free_space = sk->sk_sndbuf - sk->sk_wmem_queued;
    // Writers are woken once free space is at least half of what is queued, not for each small
    // gain. With sk_sndbuf 90000, 60000 queued leaves 30000 free and passes; 60002 queued leaves
    // 29998, short of 30001, and does not.
    if (free_space >= sk->sk_wmem_queued / 2 && sk->sk_wmem_queued < sk->sk_sndbuf &&
        stream_memory_free(sk, 1) && so) {
        clear_bit(SOCKWQ_NOSPACE_BIT, &so->flags);
        socket_wq* wq = sk->sk_wq;
        if (wq && !list_empty(&wq->wait.head))
            wake_up_interruptible_poll(&wq->wait, POLLOUT | POLLWRNORM | POLLWRBAND);
        if (wq && wq->fasync_list && !(sk->sk_shutdown & SEND_SHUTDOWN))
            sock_wake_async(wq, SOCK_WAKE_SPACE, 2);
    }
}

int sk_stream_wait_connect(sock* sk, long* timeo_p)
{
    for (;;) {
        int err = sock_error(sk);
        if (err)
            return err;
        // Call this only while the connection is being set up: a socket already established on
        // entry also gets -EPIPE.
        if (sk->sk_state != TCP_SYN_SENT && sk->sk_state != TCP_SYN_RECV)
            return -EPIPE;
        if (!*timeo_p)
            return -EAGAIN;
        if (signal_pending(current))
            return int(sock_intr_errno(*timeo_p));
        stream_wait w(sk);
        sk->sk_write_pending++;
        auto done = [&] {
            return !sk->sk_err && (sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_CLOSE_WAIT);
        };
        *timeo_p = sk_wait_event(sk, *timeo_p, &w.entry, done);
        sk->sk_write_pending--;
        if (done())
            return 0;
    }
}

void sk_stream_wait_close(sock* sk, long timeout)
{
    if (!timeout)
        return;
    auto closing = [&] {
        return sk->sk_state == TCP_FIN_WAIT1 || sk->sk_state == TCP_CLOSING || sk->sk_state == TCP_LAST_ACK;
    };
    stream_wait w(sk);
    while (closing() && !signal_pending(current) && timeout) {
        timeout = sk_wait_event(sk, timeout, &w.entry, [&] { return !closing(); });
    }
}

int sk_stream_wait_memory(sock* sk, long* timeo_p)
{
    long vm_wait = 0;
    long current_timeo = *timeo_p;
    // Memory that is free at entry means the caller failed for another reason: pause a little.
    if (stream_memory_free(sk, 0))
        current_timeo = vm_wait = long(get_random_u32() % 50) + 2;

    int err = 0;
    stream_wait w(sk);
    for (;;) {
        if (sock_flag(sk, SOCK_FASYNC) && sk->sk_wq)
            set_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->wq_flags);
        if (sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN)) {
            err = -EPIPE;
            break;
        }
        if (!*timeo_p) {
            if (sk->sk_socket)
                set_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags);
            err = -EAGAIN;
            break;
        }
        if (signal_pending(current)) {
            err = int(sock_intr_errno(*timeo_p));
            break;
        }
        if (sk->sk_wq)
            clear_bit(SOCKWQ_ASYNC_NOSPACE, &sk->sk_wq->wq_flags);
        // During the short pause free memory doesn't end the wait, because vm_wait stays nonzero
        // until the pause is over.
        if (stream_memory_free(sk, 0) && !vm_wait)
            break;
        if (sk->sk_socket)
            set_bit(SOCKWQ_NOSPACE_BIT, &sk->sk_socket->flags);
        sk->sk_write_pending++;
        current_timeo = sk_wait_event(sk, current_timeo, &w.entry, [&] {
            return sk->sk_err || (sk->sk_shutdown & SEND_SHUTDOWN) || (stream_memory_free(sk, 0) && !vm_wait);
        });
        sk->sk_write_pending--;
        if (vm_wait) {
            // Turns vm_wait into the ticks really slept and charges them to the caller's timeout:
            // a pause of 20 with 5 left means 15 slept, so 100 becomes 85. An unlimited timeout is
            // left alone.
            vm_wait -= current_timeo;
            current_timeo = *timeo_p;
            if (current_timeo != MAX_SCHEDULE_TIMEOUT_TICKS) {
                current_timeo -= vm_wait;
                if (current_timeo < 0)
                    current_timeo = 0;
            }
            vm_wait = 0;
        }
        *timeo_p = current_timeo;
    }
    return err;
}

void sk_stream_kill_queues(sock* sk)
{
    // The close has mostly emptied the receive queue already: no lock taken for it then.
    if (!skb_list_empty(&sk->sk_receive_queue))
        skb_queue_purge(&sk->sk_receive_queue);
    WARN_ON(!skb_list_empty(&sk->sk_write_queue));
    // Reclaim comes first, so that the check of sk_forward_alloc sees only what could not be given
    // back.
    sk_mem_reclaim(sk);
    WARN_ON(sk->sk_wmem_queued);
    WARN_ON(sk->sk_forward_alloc);
}

}  // namespace varnu
