// POSIX message queues: the queue calls mq_timedsend, mq_timedreceive, mq_notify and
// mq_getsetattr on descriptors of the "mqueue" file system (mqueue_fs.cpp: its instances,
// inodes, mq_open and mq_unlink).
//
// A queue is a regular file in the instance's root. Its messages sit in a red-black tree of
// priority leaves, each leaf a list oldest first; the rightmost leaf is the highest priority,
// so a receiver takes from it in constant time. Blocked senders and receivers wait on two
// lists ordered so that the one to serve next is at the tail (highest scheduling priority,
// longest wait among equals), and are served by direct hand-over.
//
// Locking: each queue's lock guards its tree, attributes, waiters and registration; message
// text is copied outside it. The global mq_lock guards the namespaces' queue counts, the
// per-user byte totals and each superblock's namespace pointer. A hand-over stores or
// inserts the message before it marks the waiter ready; a woken waiter that sees ready
// returns without the lock.
#include <stddef.h>

#include <net/af_netlink.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/mqueue.h>
#include <uapi/varnu/resource.h>
#include <uapi/varnu/signal.h>
#include <uapi/varnu/stat.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/dirops.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/fs_context.h>
#include <varnu/hrtimer.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/kernel.h>
#include <varnu/libfs.h>
#include <varnu/list.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/posix-timers.h>
#include <varnu/printk.h>
#include <varnu/rbtree.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/task_fs_info.h>
#include <varnu/time.h>
#include <varnu/time64.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>
#include <varnu/user_record.h>
#include <varnu/wait.h>

#include "mqueue.h"
#include "util.h"

namespace varnu {

namespace {

// Size of the block a SIGEV_THREAD caller supplies. Its last byte is overwritten with one of the
// two codes below before delivery, which tells an arrival from a dropped registration.
constexpr size_t NOTIFY_COOKIE_LEN = 32;
constexpr int NOTIFY_WOKENUP = 1;
constexpr int NOTIFY_REMOVED = 2;

}  // namespace

// ---- the priority tree ----

int mq_insert_message(ipc_message* msg, mq_queue_info* info)
{
    // Walks down by priority until p is the empty child link where a new leaf belongs. The caller
    // holds the queue lock. On -ENOMEM the tree and the counts are unchanged and msg still belongs
    // to the caller.
    rb_node** p = &info->tree.node;
    rb_node* parent = nullptr;
    // Stays true only if no step goes left, so a new maximum is known without a search. With 5 at
    // the root, adding 7 goes right and replaces info->rightmost; adding 3 goes left and clears
    // the flag.
    bool rightmost = true;
    while (*p) {
        parent = *p;
        mq_prio_leaf* leaf = container_of(parent, &mq_prio_leaf::rb);
        if (leaf->priority == msg->type) {
            // Equal priorities keep their arrival order, because mq_take_message removes from the
            // front.
            list_push_back(&msg->link, &leaf->messages);
            goto counted;
        }
        if (msg->type < leaf->priority) {
            p = &parent->rb_left;
            rightmost = false;
        } else {
            p = &parent->rb_right;
        }
    }
    {
        // The spare goes first, so an insertion normally allocates nothing under the spinlock; the
        // fallback is GFP_ATOMIC because sleeping is not allowed here. A spare's list is already
        // empty, hence only a new leaf needs list_init.
        mq_prio_leaf* leaf = info->spare_leaf;
        if (leaf) {
            info->spare_leaf = nullptr;
        } else {
            leaf = static_cast<mq_prio_leaf*>(kmalloc(sizeof(mq_prio_leaf), GFP_ATOMIC));
            if (!leaf)
                return -ENOMEM;
            list_init(&leaf->messages);
        }
        leaf->priority = msg->type;
        if (rightmost)
            info->rightmost = leaf;
        rb_link_node(&leaf->rb, parent, p);
        rb_insert_color(&leaf->rb, &info->tree);
        list_push_back(&msg->link, &leaf->messages);
    }
counted:
    info->attr.curmsgs++;
    info->qsize += msg->size;
    return 0;
}

namespace {

// The leaf's list must be empty, since the leaf may be reused as it is or freed. One detached leaf
// is kept as the spare, so a queue that swings between empty and one message does not allocate
// each time.
void mq_remove_leaf(mq_queue_info* info, mq_prio_leaf* leaf)
{
    if (info->rightmost == leaf) {
        // rb_prev needs the leaf still linked, so this comes before rb_erase. With leaves 3 and 7,
        // removing 7 makes 3 the rightmost; removing the last leaf gives nullptr, which stands for
        // an empty tree.
        rb_node* prev = rb_prev(&leaf->rb);
        info->rightmost = prev ? container_of(prev, &mq_prio_leaf::rb) : nullptr;
    }
    rb_erase(&leaf->rb, &info->tree);
    if (info->spare_leaf)
        kfree(leaf);
    else
        info->spare_leaf = leaf;
}

}  // namespace

// One flag per warning for all queues together, so repeated inconsistencies do not flood the log.
bool mq_warned_count_without_leaf;
bool mq_warned_empty_leaf;

// Returns the oldest message of the highest priority, unlinked and owned by the caller, or nullptr
// if the tree is empty. With priorities 2, 9, 9 queued it gives the first 9, the second 9, then
// the 2. The caller holds the queue lock.
ipc_message* mq_take_message(mq_queue_info* info)
{
    for (;;) {
        mq_prio_leaf* leaf = info->rightmost;
        if (!leaf) {
            if (info->attr.curmsgs) {
                if (!mq_warned_count_without_leaf) {
                    mq_warned_count_without_leaf = true;
                    pr_warn("Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!\n");
                }
                info->attr.curmsgs = 0;
            }
            return nullptr;
        }
        if (list_empty(&leaf->messages)) {
            if (!mq_warned_empty_leaf) {
                mq_warned_empty_leaf = true;
                pr_warn("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf delete!\n");
            }
            // Removal moves rightmost to the next lower priority, so each retry makes progress and
            // the loop ends at the latest with an empty tree.
            mq_remove_leaf(info, leaf);
            continue;
        }
        ipc_message* msg = list_first_entry(&leaf->messages, &ipc_message::link);
        list_unlink(&msg->link);
        // A leaf leaves the tree with its last message, so the rightmost leaf has something to
        // take at the next call.
        if (list_empty(&leaf->messages))
            mq_remove_leaf(info, leaf);
        info->attr.curmsgs--;
        info->qsize -= msg->size;
        return msg;
    }
}

namespace {

// ---- the queue file ----

ssize_t mq_file_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    // Reading the file gives one status line, not messages. The values are taken together under
    // the lock; the copy to user space waits until it is released, because it may fault and sleep.
    mq_queue_info* info = MQ_I(file->f_inode);
    // At the minimum field widths the line has 60 characters, newline included.
    char text[80];
    spin_lock(&info->lock);
    // Without an owner both values print as 0, since notification can still hold what an earlier
    // registration left there.
    int kind = info->notify_owner ? info->notification.sigev_notify : 0;
    int signo = info->notify_owner && info->notification.sigev_notify == SIGEV_SIGNAL
                    ? info->notification.sigev_signo : 0;
    snprintf(text, sizeof(text), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
             kind, signo, pid_vnr(info->notify_owner));
    spin_unlock(&info->lock);
    ssize_t ret = simple_read_from_buffer(buf, count, pos, text, strlen(text));
    if (ret > 0)
        file->f_inode->i_atime = file->f_inode->i_ctime = current_time(file->f_inode);
    return ret;
}

void mq_remove_notification(mq_queue_info* info);

// A flush happens at each close of a descriptor, not just the last one, so the registered process
// loses its registration by closing any descriptor of this queue. A close by another process
// leaves it alone.
int mq_file_flush(filp* file, files_table* owner)
{
    mq_queue_info* info = MQ_I(file->f_inode);
    spin_lock(&info->lock);
    if (info->notify_owner && info->notify_owner == ipc_caller_tgid())
        mq_remove_notification(info);
    spin_unlock(&info->lock);
    return 0;
}

// poll_wait comes before the counts are read, so a change in between still wakes the poller. A
// partly filled queue is both readable and writable: 3 messages of 10 set both masks.
unsigned mq_file_poll(filp* file, poll_table* wait)
{
    mq_queue_info* info = MQ_I(file->f_inode);
    poll_wait(file, &info->wait_q, wait);
    unsigned mask = 0;
    spin_lock(&info->lock);
    if (info->attr.curmsgs)
        mask = EPOLLIN | EPOLLRDNORM;
    if (info->attr.curmsgs < info->attr.maxmsg)
        mask |= EPOLLOUT | EPOLLWRNORM;
    spin_unlock(&info->lock);
    return mask;
}

}  // namespace

// The address of this table also marks a file as a queue, see mq_file_of.
const file_operations mq_queue_file_ops = {
    .llseek = default_llseek,
    .read = mq_file_read,
    .poll = mq_file_poll,
    .flush = mq_file_flush,
};

namespace {

// ---- notification ----

void mq_remove_notification(mq_queue_info* info)
{
    // The caller holds the queue lock and has checked that there is an owner. A SIGEV_THREAD
    // listener is told that the registration ended without a message. Delivery uses up the cookie
    // and the socket reference, so the pointers are cleared, not released again.
    if (info->notification.sigev_notify == SIGEV_THREAD && info->notify_sock) {
        skbuff* cookie = info->notify_cookie;
        cookie->data[NOTIFY_COOKIE_LEN - 1] = NOTIFY_REMOVED;
        netlink_deliver_and_put(info->notify_sock, cookie);
        info->notify_sock = nullptr;
        info->notify_cookie = nullptr;
    }
    put_pid(info->notify_owner);
    put_user_ns(info->notify_user_ns);
    info->notify_owner = nullptr;
    info->notify_user_ns = nullptr;
}

// After an insertion (not a hand-over): the registered owner hears of the queue's step from
// empty to one message, once.
void mq_notify_check(mq_queue_info* info)
{
    // The caller holds the queue lock. Going from 0 to 1 message matches; going from 1 to 2 does
    // not, and the registration stays armed until the queue has drained and fills again.
    if (info->notify_owner && info->attr.curmsgs == 1) {
        switch (info->notification.sigev_notify) {
        case SIGEV_NONE:
            break;
        case SIGEV_SIGNAL: {
            // Registration accepts signal number 0. It sends nothing, but the registration is
            // still used up below.
            if (!info->notification.sigev_signo)
                break;
            siginfo si = {};
            si.si_signo = info->notification.sigev_signo;
            si.si_errno = 0;
            si.si_code = SI_MESGQ;
            si.fields.rt.sigval.sival_int = info->notification.sigev_value;
            // The sender's pid is translated into the owner's pid namespace and its uid into the
            // user namespace saved at registration. The RCU section keeps the task found by
            // pid_task from being freed before the signal is sent.
            rcu_read_lock();
            si.fields.rt.pid = task_tgid_nr_ns(current, ns_of_pid(info->notify_owner));
            si.fields.rt.uid = from_kuid_munged(info->notify_user_ns, current_uid());
            task_struct* t = pid_task(info->notify_owner, PIDTYPE_TGID);
            // A process that has executed a new program since it registered gets nothing.
            if (t && u32(t->own_exec_serial) == info->notify_exec_id)
                (void)signal_send_to_task(si.si_signo, &si, t, SIG_TARGET_PROCESS);
            rcu_read_unlock();
            break;
        }
        case SIGEV_THREAD: {
            skbuff* cookie = info->notify_cookie;
            cookie->data[NOTIFY_COOKIE_LEN - 1] = NOTIFY_WOKENUP;
            netlink_deliver_and_put(info->notify_sock, cookie);
            info->notify_sock = nullptr;
            info->notify_cookie = nullptr;
            break;
        }
        }
        // Whichever case ran, the registration is spent; the process must register again to hear
        // of another arrival.
        put_pid(info->notify_owner);
        put_user_ns(info->notify_user_ns);
        info->notify_owner = nullptr;
        info->notify_user_ns = nullptr;
    }
    // Pollers sleep on wait_q and are woken whether or not an owner was notified. Blocked senders
    // and receivers are on info->waiters instead.
    wake_up(&info->wait_q);
}

// ---- waiting ----

// The lock held; released on return either way.
int mq_wait(mq_queue_info* info, int which, ktime_t* deadline, mq_waiter* w)
{
    // Sleeps until the waiter is marked ready (0), a signal is pending (-ERESTARTSYS) or the
    // deadline passes (-ETIMEDOUT). The caller sets w->state, and w->msg for a sender, beforehand.
    // On success the waker has already unlinked w; on failure it is unlinked here.
    w->task = current;
    list_head* head = &info->waiters[which];
    bool placed = false;
    for (mq_waiter* walk : list_entries(head, &mq_waiter::link)) {
        // A lower prio number is more urgent. Going in front of the first entry at least as urgent
        // puts the newcomer behind its equals: 120, 100 from head to tail becomes 120, new 100,
        // old 100, and the old one is served first.
        if (walk->task->prio <= current->prio) {
            list_push_back(&w->link, &walk->link);
            placed = true;
            break;
        }
    }
    if (!placed)
        list_push_back(&w->link, head);

    int ret;
    for (;;) {
        // The state is set while the lock is still held, so a wake-up between the unlock and the
        // sleep makes the task runnable again and is not lost.
        current->state = TASK_INTERRUPTIBLE;
        spin_unlock(&info->lock);
        int left = schedule_hrtimeout_on_clock(deadline, 0, HRTIMER_ABSOLUTE, HRTIMER_CLOCK_REALTIME);
        if (READ_ONCE(w->state) == WAITER_READY)
            return 0;
        spin_lock(&info->lock);
        // The hand-over may have finished while this task waited for the lock. Reporting a signal
        // or timeout now would be wrong: a sender would free a message already in the tree, and a
        // receiver would lose the one it was given.
        if (READ_ONCE(w->state) == WAITER_READY) {
            spin_unlock(&info->lock);
            return 0;
        }
        if (signal_pending(current)) {
            ret = -ERESTARTSYS;
            break;
        }
        if (left == 0) {
            ret = -ETIMEDOUT;
            break;
        }
    }
    list_unlink(&w->link);
    spin_unlock(&info->lock);
    return ret;
}

// The caller holds the lock and unlinks the returned waiter itself once it has been served.
mq_waiter* mq_first_waiter(mq_queue_info* info, int which)
{
    list_head* head = &info->waiters[which];
    if (list_empty(head))
        return nullptr;
    return list_entry(head->prev, &mq_waiter::link);
}

// The queue file of a descriptor with the access it was opened for, held in *ref.
mq_queue_info* mq_file_of(int fd, u32 need, fd_ref* ref)
{
    *ref = fd_ref_from_word(__fdget(unsigned(fd)));
    // A closed descriptor, another kind of file and missing access all give nullptr, which callers
    // report as -EBADF. No reference is left to drop then; on success the caller owes an fdput.
    if (!ref->file)
        return nullptr;
    // Matching f_op shows that the inode belongs to a queue, which MQ_I below depends on. A need
    // of 0 skips the access test.
    if (ref->file->f_op != &mq_queue_file_ops || (need && !(ref->file->f_mode & need))) {
        fdput(*ref);
        ref->file = nullptr;
        return nullptr;
    }
    return MQ_I(ref->file->f_inode);
}

// Runs before the lock is taken, because GFP_KERNEL may sleep. The unlocked look at spare_leaf is
// just a hint. A failed allocation is not an error here, as mq_insert_message can still try for
// itself.
void mq_prepare_spare_leaf(mq_queue_info* info, mq_prio_leaf** fresh)
{
    *fresh = nullptr;
    if (!info->spare_leaf) {
        *fresh = static_cast<mq_prio_leaf*>(kmalloc(sizeof(mq_prio_leaf), GFP_KERNEL));
        if (*fresh)
            list_init(&(*fresh)->messages);
    }
}

void mq_install_spare_leaf(mq_queue_info* info, mq_prio_leaf* fresh)
{
    if (!fresh)
        return;
    // Another task may have supplied a spare since the unlocked look, so the extra leaf is freed.
    if (!info->spare_leaf)
        info->spare_leaf = fresh;
    else
        kfree(fresh);
}

// The absolute deadline of a timed call in *store (KTIME_MAX when beyond the clock's range),
// or nullptr without a time.
ktime_t* mq_deadline(const timespec64* ts, ktime_t* store)
{
    // KTIME_MAX / NSEC_PER_SEC is 9223372036; a tv_sec from there on is clamped before the
    // conversion to nanoseconds could overflow. A null deadline means waiting without a time
    // limit.
    if (!ts)
        return nullptr;
    *store = ts->tv_sec >= KTIME_MAX / NSEC_PER_SEC ? KTIME_MAX : timespec64_to_ns(*ts);
    return store;
}

}  // namespace

// Under the queue lock, a full queue blocks or gives -EAGAIN, a waiting receiver gets the message
// directly, and otherwise it enters the tree. Once msg is loaded, ret is 0 exactly when the
// message has passed to the queue or a receiver; if not, it is freed at out.
long mq_send_timed(int fd, const char __user* buf, size_t len, unsigned prio, const timespec64* ts)
{
    if (prio >= unsigned(MQ_PRIORITY_LIMIT))
        return -EINVAL;
    ktime_t expires;
    ktime_t* deadline = mq_deadline(ts, &expires);
    fd_ref ref;
    mq_queue_info* info = mq_file_of(fd, FM_WRITE, &ref);
    if (!info)
        return -EBADF;
    long ret;
    if (len > size_t(info->attr.msgsize)) {
        fdput(ref);
        return -EMSGSIZE;
    }
    ipc_message* msg = ipc_message_load(buf, len);
    if (IS_ERR(msg)) {
        fdput(ref);
        return PTR_ERR(msg);
    }
    msg->size = u32(len);
    msg->type = s32(prio);

    mq_prio_leaf* fresh;
    mq_prepare_spare_leaf(info, &fresh);
    wake_q_head wake;
    wake_q_init(&wake);
    inode* in = ref.file->f_inode;
    spin_lock(&info->lock);
    mq_install_spare_leaf(info, fresh);
    if (info->attr.curmsgs == info->attr.maxmsg) {
        if (ref.file->f_flags & O_NONBLOCK) {
            ret = -EAGAIN;
        } else {
            // The receiver that makes room inserts w.msg itself, so 0 from mq_wait means the
            // message is already queued. mq_wait has released the lock, hence the jump past the
            // unlock.
            mq_waiter w;
            w.msg = msg;
            w.state = WAITER_WAITING;
            ret = mq_wait(info, MQ_SEND, deadline, &w);
            goto out;
        }
    } else {
        ret = 0;
        // Receivers wait only while the queue is empty, so bypassing the tree overtakes no queued
        // message.
        if (mq_waiter* r = mq_first_waiter(info, MQ_RECV)) {
            list_unlink(&r->link);
            r->msg = msg;
            // r lives on the receiver's stack. Its task must be read and put on the wake list
            // before the state turns ready, because from then on the receiver may return and r is
            // gone.
            wake_q_add_task(&wake, r->task);
            WRITE_ONCE(r->state, WAITER_READY);
        } else {
            ret = mq_insert_message(msg, info);
            if (!ret)
                mq_notify_check(info);
        }
        if (!ret)
            in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
    }
    spin_unlock(&info->lock);
    ipc_wake(&wake);
out:
    if (ret)
        ipc_message_free(msg);
    fdput(ref);
    return ret;
}

// Takes a message or waits for a sender to hand one over, then copies it out without the lock. The
// buffer must fit the queue's msgsize, not just the next message: with msgsize 8192, a 100-byte
// buffer gets -EMSGSIZE even for a 10-byte message.
long mq_receive_timed(int fd, char __user* buf, size_t len, unsigned __user* prio_out, const timespec64* ts)
{
    ktime_t expires;
    ktime_t* deadline = mq_deadline(ts, &expires);
    fd_ref ref;
    mq_queue_info* info = mq_file_of(fd, FM_READ, &ref);
    if (!info)
        return -EBADF;
    if (len < size_t(info->attr.msgsize)) {
        fdput(ref);
        return -EMSGSIZE;
    }
    // A receiver needs a spare leaf too, since it may insert a blocked sender's message below.
    mq_prio_leaf* fresh;
    mq_prepare_spare_leaf(info, &fresh);
    wake_q_head wake;
    wake_q_init(&wake);
    inode* in = ref.file->f_inode;
    ipc_message* msg = nullptr;
    long ret;
    spin_lock(&info->lock);
    mq_install_spare_leaf(info, fresh);
    if (info->attr.curmsgs == 0) {
        if (ref.file->f_flags & O_NONBLOCK) {
            spin_unlock(&info->lock);
            ret = -EAGAIN;
        } else {
            mq_waiter w;
            w.state = WAITER_WAITING;
            ret = mq_wait(info, MQ_RECV, deadline, &w);
            msg = w.msg;
        }
    } else {
        msg = mq_take_message(info);
        in->i_atime = in->i_mtime = in->i_ctime = current_time(in);
        // A blocked sender's message takes the place this one left.
        if (mq_waiter* s = mq_first_waiter(info, MQ_SEND)) {
            // The sender is unlinked only after its message is in the tree, so a failed insertion
            // leaves it waiting. mq_notify_check is not called: with maxmsg 1 the count goes 1, 0,
            // 1 without a notification.
            if (mq_insert_message(s->msg, info) == 0) {
                list_unlink(&s->link);
                wake_q_add_task(&wake, s->task);
                WRITE_ONCE(s->state, WAITER_READY);
            }
        } else {
            // Only without a blocked sender does the queue keep the free place, so only then do
            // pollers have room to hear of.
            wake_up_interruptible(&info->wait_q);
        }
        spin_unlock(&info->lock);
        ipc_wake(&wake);
        ret = 0;
    }
    if (ret == 0) {
        // The message has already left the queue, so a failed copy does not put it back: it is
        // freed and the call returns -EFAULT.
        ret = long(msg->size);
        if ((prio_out && put_user(unsigned(msg->type), prio_out)) ||
            ipc_message_store(buf, msg, msg->size))
            ret = -EFAULT;
        ipc_message_free(msg);
    }
    fdput(ref);
    return ret;
}

// A null record removes the caller's registration, any other makes one. User copies and netlink
// set-up may sleep, so they come before the queue lock. Until the queue takes them over, cookie
// and nsk belong to this call.
long mq_notify_register(int fd, const sigevent_record __user* unotification)
{
    sigevent_record notification;
    skbuff* cookie = nullptr;
    sock* nsk = nullptr;
    if (unotification) {
        if (user_copy_in(&notification, unotification, sizeof(notification)))
            return -EFAULT;
        if (notification.sigev_notify != SIGEV_NONE && notification.sigev_notify != SIGEV_SIGNAL &&
            notification.sigev_notify != SIGEV_THREAD)
            return -EINVAL;
        // As unsigned, a negative number becomes a huge one, so one comparison refuses both ends;
        // 0 passes.
        if (notification.sigev_notify == SIGEV_SIGNAL && unsigned(notification.sigev_signo) > 64)
            return -EINVAL;
        if (notification.sigev_notify == SIGEV_THREAD) {
            cookie = alloc_skb(NOTIFY_COOKIE_LEN, GFP_KERNEL);
            if (!cookie)
                return -ENOMEM;
            // SIGEV_THREAD reuses the fields: sigev_value holds the user address of the cookie and
            // sigev_signo the descriptor of a netlink socket. Going through u32 keeps the address
            // from being sign-extended.
            auto* ucookie = reinterpret_cast<const void __user*>(uintptr_t(u32(notification.sigev_value)));
            if (user_copy_in(skb_put(cookie, NOTIFY_COOKIE_LEN), ucookie, NOTIFY_COOKIE_LEN)) {
                kfree_skb(cookie);
                return -EFAULT;
            }
            for (;;) {
                fd_ref sref = fd_ref_from_word(__fdget(unsigned(notification.sigev_signo)));
                if (!sref.file) {
                    kfree_skb(cookie);
                    return -EBADF;
                }
                nsk = netlink_socket_of_file(sref.file);
                fdput(sref);
                if (IS_ERR(nsk)) {
                    kfree_skb(cookie);
                    return PTR_ERR(nsk);
                }
                long timeo = 0x7fffffffL;
                // On 1 the descriptor is looked up afresh, as it may name another file by now.
                // This code relies on the call having dropped the socket reference for any
                // non-zero result, and the cookie as well for an error.
                int r = netlink_attach_or_wait(nsk, cookie, &timeo, nullptr);
                if (r == 1)
                    continue;
                if (r)
                    return r;
                break;
            }
        }
    }

    fd_ref ref;
    mq_queue_info* info = mq_file_of(fd, 0, &ref);
    long ret = 0;
    if (!info) {
        ret = -EBADF;
        goto out;
    }
    spin_lock(&info->lock);
    if (!unotification) {
        // If another process or nobody is registered, nothing changes and the call still returns
        // 0.
        if (info->notify_owner == ipc_caller_tgid()) {
            mq_remove_notification(info);
            inode* in = ref.file->f_inode;
            in->i_atime = in->i_ctime = current_time(in);
        }
    } else if (info->notify_owner) {
        ret = -EBUSY;
    } else {
        switch (notification.sigev_notify) {
        case SIGEV_NONE:
            info->notification.sigev_notify = SIGEV_NONE;
            break;
        case SIGEV_THREAD:
            info->notify_sock = nsk;
            info->notify_cookie = cookie;
            // The queue owns both now; clearing the locals keeps the clean-up at out from
            // releasing them.
            nsk = nullptr;
            cookie = nullptr;
            info->notification.sigev_notify = SIGEV_THREAD;
            break;
        case SIGEV_SIGNAL:
            info->notification.sigev_signo = notification.sigev_signo;
            info->notification.sigev_value = notification.sigev_value;
            info->notification.sigev_notify = SIGEV_SIGNAL;
            // A process keeps its pid when it executes a new program, so this serial is what lets
            // mq_notify_check notice the change.
            info->notify_exec_id = u32(current->own_exec_serial);
            break;
        }
        // Both references are dropped again when the registration is spent or removed.
        info->notify_owner = get_pid(ipc_caller_tgid());
        info->notify_user_ns = get_user_ns(current_user_ns());
        inode* in = ref.file->f_inode;
        in->i_atime = in->i_ctime = current_time(in);
    }
    spin_unlock(&info->lock);
    fdput(ref);
out:
    // After -EBUSY or -EBADF a SIGEV_THREAD attempt still holds socket and cookie, which are given
    // back together.
    if (nsk)
        netlink_drop_and_put(nsk, cookie);
    else
        kfree_skb(cookie);
    return ret;
}

// Only O_NONBLOCK can change, and it lives in the open file, so other opens of the same queue keep
// their own setting. Other fields of unew are ignored. uold receives the state from before the
// change.
long mq_getsetattr_fd(int fd, const mq_attr_record __user* unew, mq_attr_record __user* uold)
{
    mq_attr_record fresh;
    if (unew) {
        if (user_copy_in(&fresh, unew, sizeof(fresh)))
            return -EFAULT;
        if (fresh.flags & ~O_NONBLOCK)
            return -EINVAL;
    }
    fd_ref ref;
    mq_queue_info* info = mq_file_of(fd, 0, &ref);
    if (!info)
        return -EBADF;
    filp* file = ref.file;
    mq_attr_record old;
    spin_lock(&info->lock);
    old = info->attr;
    old.flags = int(file->f_flags & O_NONBLOCK);
    if (unew) {
        // f_lock nests inside the queue lock, and guards f_flags during the read-modify-write.
        spin_lock(&file->f_lock);
        if (fresh.flags & O_NONBLOCK)
            file->f_flags |= O_NONBLOCK;
        else
            file->f_flags &= ~u32(O_NONBLOCK);
        spin_unlock(&file->f_lock);
        file->f_inode->i_atime = file->f_inode->i_ctime = current_time(file->f_inode);
    }
    spin_unlock(&info->lock);
    fdput(ref);
    // A failure here does not undo the new flags.
    if (uold && user_copy_out(uold, &old, sizeof(old)))
        return -EFAULT;
    return 0;
}

// ---- the system calls' time records ----

namespace {

// Runs fn with the deadline of a user record: none, or validated (-EINVAL) after the copy
// (-EFAULT).
template <typename Record, int (*Get)(timespec64*, const Record __user*), typename Fn>
long mq_with_deadline(const Record __user* u, Fn&& fn)
{
    // Get reads the record's own layout, so the 32-bit and 64-bit calls share one check. It runs
    // before fn sees the descriptor: a tv_nsec of 1000000000 gives -EINVAL even with a bad fd.
    if (!u)
        return fn(nullptr);
    timespec64 ts;
    if (Get(&ts, u))
        return -EFAULT;
    if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= NSEC_PER_SEC)
        return -EINVAL;
    return fn(&ts);
}

}  // namespace

long sys_mq_timedsend_time64(int fd, const char __user* buf, size_t len, unsigned prio,
                             const timespec64_record __user* abs)
{
    return mq_with_deadline<timespec64_record, get_timespec64>(
        abs, [&](const timespec64* d) { return mq_send_timed(fd, buf, len, prio, d); });
}

// Differs from the call above only in the record it reads; both reach mq_send_timed with a
// timespec64.
long sys_mq_timedsend(int fd, const char __user* buf, size_t len, unsigned prio,
                      const timespec32_record __user* abs)
{
    return mq_with_deadline<timespec32_record, get_old_timespec32>(
        abs, [&](const timespec64* d) { return mq_send_timed(fd, buf, len, prio, d); });
}

long sys_mq_timedreceive_time64(int fd, char __user* buf, size_t len, unsigned __user* prio,
                                const timespec64_record __user* abs)
{
    return mq_with_deadline<timespec64_record, get_timespec64>(
        abs, [&](const timespec64* d) { return mq_receive_timed(fd, buf, len, prio, d); });
}

long sys_mq_timedreceive(int fd, char __user* buf, size_t len, unsigned __user* prio,
                         const timespec32_record __user* abs)
{
    return mq_with_deadline<timespec32_record, get_old_timespec32>(
        abs, [&](const timespec64* d) { return mq_receive_timed(fd, buf, len, prio, d); });
}

long sys_mq_notify(int fd, const sigevent_record __user* notification) { return mq_notify_register(fd, notification); }

long sys_mq_getsetattr(int fd, const mq_attr_record __user* unew, mq_attr_record __user* uold)
{
    return mq_getsetattr_fd(fd, unew, uold);
}

}  // namespace varnu
