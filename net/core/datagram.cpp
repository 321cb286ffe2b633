// What datagram protocols share: taking buffers off the receive queue (peeking at an offset
// included), waiting for them, copying them to and from user buffers, freeing them, and the
// poll mask; and the stream protocols' error helper.
#include <net/sock.h>
#include <varnu/busy_poll.h>
#include <varnu/checksum.h>
#include <varnu/errno.h>
#include <varnu/napi.h>
#include <varnu/netdevice.h>
#include <varnu/irqflags.h>
#include <varnu/iov_iter.h>
#include <varnu/poll.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/timer.h>
#include <varnu/wait.h>

#include <uapi/varnu/poll.h>

namespace varnu {

namespace {

// Receives, copies and frees queued packet buffers for sockets, and reports their readiness. A
// blocking receive alternates between a try, which takes or peeks a buffer with interrupts off and
// may busy-poll the device, and a wait that sleeps until the queue's tail differs from the one the
// try saw. That tail pointer, passed from try to wait, is what keeps an arrival between the two
// from being slept through. Copies in either direction share one recursive walk over a buffer's
// pieces, which counts the bytes moved so that the copies to the user can wind their iterator
// back. Freeing also returns surplus reserved memory from the socket.
constexpr int SIGPIPE_NR = 13;

bool connection_based(const sock* sk) { return sk->sk_type == SOCK_SEQPACKET || sk->sk_type == SOCK_STREAM; }

// Wakes a datagram sleeper only for readable or error events (or key-less wake-ups).
int receiver_wake_function(wait_queue_entry* wait, unsigned mode, int sync, void* key)
{
    unsigned long events = reinterpret_cast<unsigned long>(key);
    if (key && !(events & (0x1 | 0x8)))
        return 0;
    return autoremove_wake_function(wait, mode, sync, key);
}

// The walk shared by the copies out of a buffer: the linear part, the page fragments, then the
// fragment list, each piece handed to `step` (which returns the bytes it moved).
template <typename Step>
int walk_datagram(const skbuff* skb, int offset, int len, Step step, size_t* moved)
{
    // `start` is the position in the datagram where the current piece begins, and `offset` the
    // next byte wanted. With 100 linear bytes, a 200-byte fragment, offset 150 and len 80, `copy`
    // is first -50 and the linear part is skipped; the fragment ends at 300, so 150 bytes are
    // available, cut to 80 and read from 50 bytes into the fragment.
    int start = int(skb_headlen(skb));
    int copy = start - offset;
    if (copy > 0) {
        if (copy > len)
            copy = len;
        // The count is added before the check for a short step, so a caller that winds back also
        // covers the part of a piece that did get through.
        size_t n = step(static_cast<u8*>(skb->data) + offset, size_t(copy));
        *moved += n;
        if (n != size_t(copy))
            return -EFAULT;
        len -= copy;
        if (!len)
            return 0;
        offset += copy;
    }
    const skbuff_shared_info* sh = skb_shinfo(skb);
    for (unsigned i = 0; i < sh->nr_frags; i++) {
        const skb_frag* f = &sh->frags[i];
        int end = start + int(f->frag_size);
        copy = end - offset;
        if (copy > 0) {
            if (copy > len)
                copy = len;
            u8* base = static_cast<u8*>(page_address(f->frag_page)) + f->frag_off;
            size_t n = step(base + (offset - start), size_t(copy));
            *moved += n;
            if (n != size_t(copy))
                return -EFAULT;
            len -= copy;
            if (!len)
                return 0;
            offset += copy;
        }
        start = end;
    }
    for (const skbuff* frag = sh->frag_chain; frag; frag = frag->next) {
        int end = start + int(frag->len);
        copy = end - offset;
        if (copy > 0) {
            if (copy > len)
                copy = len;
            // A chained buffer is itself a whole buffer with its own fragments and chain, so the
            // walk recurses with the offset made relative to it. `moved` is shared, and keeps
            // counting across the levels.
            int err = walk_datagram(frag, offset - start, copy, step, moved);
            if (err)
                return err;
            len -= copy;
            if (!len)
                return 0;
            offset += copy;
        }
        start = end;
    }
    // Bytes still wanted after the last piece mean the request ran past the end of the buffer,
    // which is reported like a failed copy.
    return len ? -EFAULT : 0;
}

// The peek of skb_queue_take_or_peek, at the offset *off. Out of line, so that the take keeps
// a small frame.
__noinline skbuff* queue_peek(sock* sk, skb_list* queue, int* off, int* err)
{
    int offset = *off;
    // The list is circular and its head stands in as the end marker, hence the cast; the head must
    // not be read as a buffer.
    for (skbuff* skb = queue->next; skb != reinterpret_cast<skbuff*>(queue); skb = skb->next) {
        // Skipping past what was peeked belongs to peek offsets: without them every peek
        // sees the head of the queue, a zero-length datagram included.
        if (sk->sk_peek_off >= 0 && offset >= int(skb->len) && !(offset == 0 && !skb->is_peeked)) {
            // With an offset of 150 and queued datagrams of 100 and 200 bytes, the first is passed
            // over and the second returned with *off set to 50.
            offset -= int(skb->len);
            continue;
        }
        // A zero-length datagram does not advance a peek offset, so the mark is what lets a later
        // peek at offset 0 move past it. Marking writes to the buffer, so it needs one that nobody
        // else holds.
        if (!skb->len && !skb->is_peeked) {
            if (skb_shared(skb)) {
                // Another user holds it: a private clone takes its place on the queue.
                skbuff* nskb = skb_clone(skb, GFP_ATOMIC);
                if (!nskb) {
                    *err = -ENOMEM;
                    return nullptr;
                }
                skb_append(skb, nskb, queue);
                skb_unlink(skb, queue);
                consume_skb(skb);
                skb = nskb;
            }
            skb->is_peeked = 1;
        }
        // The buffer stays on the queue, and this reference belongs to the caller, who must drop
        // it.
        atomic_inc(&skb->refs);
        *off = offset > 0 ? offset : 0;
        return skb;
    }
    return nullptr;
}

}  // namespace

// Writes *err only when a peek fails to clone, so the caller has to clear it beforehand to tell
// that failure from an empty queue. *last is recorded even when nothing is found, because the wait
// compares against it. A taken buffer leaves the queue with the queue's reference passed to the
// caller, and is read from offset 0.
skbuff* skb_queue_take_or_peek(sock* sk, skb_list* queue, unsigned flags, void (*destructor)(sock*, skbuff*),
                               int* off, int* err, skbuff** last)
{
    *last = skb_list_last(queue);
    if (skb_list_empty(queue))
        return nullptr;
    if (flags & MSG_PEEK)
        return queue_peek(sk, queue, off, err);
    skbuff* skb = queue->next;
    skb_unlink(skb, queue);
    if (destructor)
        destructor(sk, skb);
    *off = 0;
    return skb;
}

// Tells the busy poll to stop once data is queued or the socket's time is used up. Elapsed time is
// found by subtracting unsigned values, so a wrap of the clock does no harm.
bool sk_busy_loop_end(void* arg, unsigned long start)
{
    const sock* sk = static_cast<const sock*>(arg);
    return !skb_list_empty(&sk->sk_receive_queue) ||
           busy_loop_current_time() - start > READ_ONCE(sk->sk_ll_usec);
}

skbuff* __skb_try_recv_datagram(sock* sk, unsigned flags, void (*destructor)(sock*, skbuff*), int* off,
                                int* err, skbuff** last)
{
    do {
        // A pending socket error is reported ahead of data that is already queued.
        int error = sock_error(sk);
        if (error) {
            *err = error;
            return nullptr;
        }
        *err = 0;
        // Interrupts stay off from reading the tail through the unlink or the extra reference, so
        // an interrupt handler on this CPU cannot change the queue halfway.
        unsigned long irq = local_irq_save();
        skbuff* skb = skb_queue_take_or_peek(sk, &sk->sk_receive_queue, flags, destructor, off, err, last);
        local_irq_restore(irq);
        if (*err)
            return nullptr;
        if (skb)
            return skb;
        if (!READ_ONCE(sk->sk_ll_usec) || signal_pending(current))
            break;
        // Poll the device queue the socket last received on: one pass for a caller that does
        // not wait, else until data comes or the socket's busy-poll time is up. Whatever came
        // meanwhile is looked at again.
        const u32 napi_id = READ_ONCE(sk->sk_napi_id);
        if (napi_id >= 2)
            napi_busy_loop(napi_id, (flags & MSG_DONTWAIT) ? nullptr : sk_busy_loop_end, sk);
    } while (skb_list_last(&sk->sk_receive_queue) != *last);
    *err = -EAGAIN;
    return nullptr;
}

// Returns 0 when the caller should try the queue again, and 1 when it should give up with the
// reason in *err. `skb` is the tail seen by the failed try.
int __skb_wait_for_more_packets(sock* sk, int* err, long* timeo_p, const skbuff* skb)
{
    wait_queue_entry wait;
    init_wait_entry(&wait, int(WQ_FLAG_EXCLUSIVE));
    // Has to follow init_wait_entry, which installs a default wake function of its own.
    wait.func = receiver_wake_function;
    socket_wq* wq = sk->sk_wq;
    // The task goes on the wait queue before the conditions are tested. A wake-up that comes
    // between a test and the sleep then makes schedule_timeout return instead of being lost.
    prepare_to_wait_exclusive(&wq->wait, &wait, int(TASK_INTERRUPTIBLE));
    int error = sock_error(sk);
    if (error)
        goto out_err;
    if (skb_list_last(&sk->sk_receive_queue) != skb)
        goto out;
    // Shutdown ends the wait with *err at 0, so the receiver gets no buffer and no error, which
    // reads as end of stream.
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        goto out_noerr;
    error = -ENOTCONN;
    if (connection_based(sk) && !(sk->sk_state == TCP_ESTABLISHED || sk->sk_state == TCP_LISTEN))
        goto out_err;
    if (signal_pending(current))
        goto interrupted;
    *timeo_p = schedule_timeout(*timeo_p);
out:
    finish_wait(&wq->wait, &wait);
    return 0;
interrupted:
    error = int(sock_intr_errno(*timeo_p));
out_err:
    *err = error;
    finish_wait(&wq->wait, &wait);
    return 1;
out_noerr:
    *err = 0;
    finish_wait(&wq->wait, &wait);
    return 1;
}

skbuff* __skb_recv_datagram(sock* sk, unsigned flags, void (*destructor)(sock*, skbuff*), int* off, int* err)
{
    long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
    for (;;) {
        skbuff* last;
        skbuff* skb = __skb_try_recv_datagram(sk, flags, destructor, off, err, &last);
        if (skb)
            return skb;
        if (*err != -EAGAIN)
            break;
        // With no time left, the -EAGAIN from the try stays in *err. A sleep that runs out still
        // returns 0 with timeo at 0, so the queue gets one last look before the loop ends here.
        if (!timeo || __skb_wait_for_more_packets(sk, err, &timeo, last))
            break;
    }
    return nullptr;
}

skbuff* skb_recv_datagram(sock* sk, unsigned flags, int noblock, int* err)
{
    int off = 0;
    return __skb_recv_datagram(sk, flags | (noblock ? MSG_DONTWAIT : 0), nullptr, &off, err);
}

namespace {

// Gives reserved memory back only above one quantum, and asks for one byte less than the whole so
// that the socket keeps some for its next buffers.
void reclaim_all_but_one(sock* sk)
{
    if (sk_has_account(sk) && sk->sk_forward_alloc > SK_MEM_QUANTUM)
        __sk_mem_reclaim(sk, sk->sk_forward_alloc - 1);
}

}  // namespace

void skb_free_datagram(sock* sk, skbuff* skb)
{
    consume_skb(skb);
    reclaim_all_but_one(sk);
}

void __skb_free_datagram_locked(sock* sk, skbuff* skb, int len)
{
    auto move_peek_back = [&] {
        if (sk->sk_peek_off >= 0)
            sk->sk_peek_off = sk->sk_peek_off > len ? sk->sk_peek_off - len : 0;
    };
    if (atomic_read(&skb->refs) > 1) {
        // Other users remain (peekers): only the peek offset moves.
        atomic_dec(&skb->refs);
        move_peek_back();
        return;
    }
    bool slow = lock_sock_fast(sk);
    move_peek_back();
    // Detaching the buffer from its socket runs its destructor while the socket lock is held, and
    // comes before the reclaim so that the memory it releases can be counted there. The buffer
    // itself is freed after the unlock.
    skb_orphan(skb);
    reclaim_all_but_one(sk);
    unlock_sock_fast(sk, slow);
    consume_skb(skb);
}

// A peeked buffer may still be queued or may have been taken by another reader meanwhile, so it is
// searched for by address; -ENOENT means it was gone. The reference dropped on a match is the
// queue's, and the caller's own remains. Without MSG_PEEK the buffer has already left the queue
// and only the drop is counted.
int __sk_queue_drop_skb(sock* sk, skb_list* queue, skbuff* skb, unsigned flags,
                        void (*destructor)(sock*, skbuff*))
{
    int err = 0;
    if (flags & MSG_PEEK) {
        err = -ENOENT;
        unsigned long irq = local_irq_save();
        for (skbuff* p = queue->next; p != reinterpret_cast<skbuff*>(queue); p = p->next) {
            if (p == skb) {
                skb_unlink(skb, queue);
                atomic_dec(&skb->refs);
                if (destructor)
                    destructor(sk, skb);
                err = 0;
                break;
            }
        }
        local_irq_restore(irq);
    }
    atomic_inc(&sk->sk_drops);
    return err;
}

int skb_kill_datagram(sock* sk, skbuff* skb, unsigned flags)
{
    int err = __sk_queue_drop_skb(sk, &sk->sk_receive_queue, skb, flags, nullptr);
    // Drops the caller's reference, which the queue removal above left in place.
    kfree_skb(skb);
    reclaim_all_but_one(sk);
    return err;
}

// Returns 0 even if the iterator has less room than `len`: 100 bytes asked into 60 bytes of room
// copies 60 and succeeds. Callers that care about truncation must compare the sizes themselves.
int skb_copy_datagram_iter(const skbuff* skb, int offset, iov_iter* to, int len)
{
    size_t moved = 0;
    bool full = false;
    int err = walk_datagram(skb, offset, len, [&](const u8* from, size_t n) -> size_t {
        if (full)
            return n;
        size_t done = copy_to_iter(from, n, to);
        if (done < n && !iov_iter_count(to)) {
            // The iterator is full: the rest is not asked for.
            full = true;
            return n;
        }
        return done;
    }, &moved);
    if (err) {
        // A short copy with room left is a fault: nothing of this call stays copied.
        iov_iter_revert(to, moved);
        return -EFAULT;
    }
    return 0;
}

// Fills space the buffer already has, and does not extend it. A short copy gives -EFAULT with the
// iterator left where it stopped.
int skb_copy_datagram_from_iter(skbuff* skb, int offset, iov_iter* from, int len)
{
    BUG_ON(len < 0);
    size_t moved = 0;
    int err = walk_datagram(skb, offset, len, [&](const u8* to, size_t n) -> size_t {
        return copy_from_iter(const_cast<u8*>(to), n, from);
    }, &moved);
    return err ? -EFAULT : 0;
}

int __zerocopy_sg_from_iter(sock* sk, skbuff* skb, iov_iter* from, size_t length)
{
    skbuff_shared_info* sh = skb_shinfo(skb);
    unsigned frag = sh->nr_frags;
    while (length && iov_iter_count(from)) {
        if (frag == MAX_FRAGS)
            return -EMSGSIZE;
        page* pages[MAX_FRAGS];
        size_t start;
        ssize_t got = iov_iter_get_pages(from, pages, length, MAX_FRAGS - frag, &start);
        if (got < 0)
            return -EFAULT;
        iov_iter_advance(from, size_t(got));
        length -= size_t(got);
        // Memory is charged in whole pages, since each page is held entire. With 4096-byte pages,
        // 5000 bytes starting 100 into a page touch two pages and charge 8192; the loop below then
        // makes fragments of 3996 bytes at 100 and 1004 bytes at 0.
        unsigned truesize = unsigned((size_t(got) + start + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
        skb->len += unsigned(got);
        skb->paged_len += unsigned(got);
        skb->true_size += truesize;
        // A stream charges its queue; a datagram's owner pays as for its other buffers.
        if (sk && sk->sk_type == SOCK_STREAM) {
            sk->sk_wmem_queued += int(truesize);
            sk_mem_charge(sk, int(truesize));
        } else if (skb->sk) {
            refcount_add(truesize, &skb->sk->sk_wmem_alloc);
        }
        for (unsigned n = 0; got > 0; n++) {
            size_t size = got < ssize_t(PAGE_SIZE - start) ? size_t(got) : PAGE_SIZE - start;
            sh->frags[frag] = {pages[n], u32(size), u32(start)};
            sh->nr_frags = u8(++frag);
            // Only the first page of a batch begins partway in.
            start = 0;
            got -= ssize_t(size);
        }
    }
    return 0;
}

int skb_copy_and_csum_datagram_msg(skbuff* skb, int hlen, msg_header* msg)
{
    int chunk = int(skb->len) - hlen;
    if (chunk <= 0)
        return 0;
    iov_iter* to = &msg->msg_iter;
    if (int(iov_iter_count(to)) < chunk) {
        // Not all of it fits: the whole datagram's sum is checked first, then it is copied.
        if (__skb_checksum_complete(skb))
            return -EINVAL;
        return skb_copy_datagram_iter(skb, hlen, to, chunk);
    }
    // The sum over the first hlen bytes, added to the one stored in the buffer, seeds the state,
    // and each copied piece adds to it. The data is thus read once for both copy and check.
    csum_state state = {skb_checksum(skb, 0, hlen, skb->hdr.csum), size_t(hlen)};
    size_t moved = 0;
    int err = walk_datagram(skb, hlen, chunk, [&](const u8* from, size_t n) {
        return csum_and_copy_to_iter(from, n, &state, to);
    }, &moved);
    if (err) {
        iov_iter_revert(to, moved);
        return -EFAULT;
    }
    // A correct datagram folds to zero. The bytes have already reached the user's memory by now,
    // so the iterator is wound back to make the next datagram overwrite them.
    if (csum_fold(state.csum)) {
        iov_iter_revert(to, size_t(chunk));
        return -EINVAL;
    }
    // Software found the sum good where the device claimed a complete one it did not check.
    if (skb->hdr.ip_summed == CSUM_COMPLETE && !skb->hdr.csum_complete_sw)
        netdev_rx_csum_fault(skb->dev, skb);
    return 0;
}

unsigned datagram_poll(filp* file, socket* so, poll_table* wait)
{
    sock* sk = so->sk;
    // Registers for wake-ups before the state is read, so a change after the reads below still
    // wakes the poller.
    poll_wait(file, &so->wq.wait, wait);
    unsigned mask = 0;
    if (sk->sk_err || !skb_list_empty(&sk->sk_error_queue))
        mask |= POLLERR | (sock_flag(sk, SOCK_SELECT_ERR_QUEUE) ? POLLPRI : 0);
    if (sk->sk_shutdown & RCV_SHUTDOWN)
        mask |= POLLRDHUP | POLLIN | POLLRDNORM;
    if (sk->sk_shutdown == SHUTDOWN_MASK)
        mask |= POLLHUP;
    if (!skb_list_empty(&sk->sk_receive_queue))
        mask |= POLLIN | POLLRDNORM;
    if (connection_based(sk)) {
        if (sk->sk_state == TCP_CLOSE)
            mask |= POLLHUP;
        // A socket still connecting returns before the send-space test, so it is not reported
        // writable.
        if (sk->sk_state == TCP_SYN_SENT)
            return mask;
    }
    // Writable means that less than half of the send buffer is in use: with sk_sndbuf at 8000,
    // 3999 bytes qualify and 4000 do not. Otherwise the flag records that someone is waiting for
    // space.
    if (int(refcount_read(&sk->sk_wmem_alloc)) < sk->sk_sndbuf / 2)
        mask |= POLLOUT | POLLWRNORM | POLLWRBAND;
    else
        set_bit(SOCKWQ_ASYNC_NOSPACE, &so->wq.wq_flags);
    return mask;
}

// Turns a broken pipe into the socket's own pending error if there is a different one, and then
// sends no signal. SIGPIPE goes out only when -EPIPE itself is returned and MSG_NOSIGNAL is not
// set.
int sk_stream_error(sock* sk, int flags, int err)
{
    if (err == -EPIPE) {
        int pending = sock_error(sk);
        if (pending && pending != -EPIPE)
            return pending;
        if (!(flags & MSG_NOSIGNAL))
            send_sig(SIGPIPE_NR, current, 0);
        return -EPIPE;
    }
    return err;
}

}  // namespace varnu
