// System V message queues: msgget, msgsnd, msgrcv and msgctl.
//
// A queue holds its messages oldest first and two lists of blocked tasks. A sender that finds
// a blocked receiver whose type matches hands the message over without queueing it; a
// receiver reads its result without the queue's lock, so the sender stores the result only
// after unlinking the receiver, and a receiver that still sees -EAGAIN takes the lock and
// looks again. Wake-ups are collected under the lock and issued after it.
#include <stddef.h>

#include <uapi/varnu/ipc.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ipc.h>
#include <varnu/ipc_namespace.h>
#include <varnu/kernel.h>
#include <varnu/list.h>
#include <varnu/pid.h>
#include <varnu/sched.h>
#include <varnu/sched_states.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/user_namespace.h>

#include "util.h"

namespace varnu {

// Implements the System V message calls over one id set per IPC namespace. msg_send and
// msg_receive lock a queue by id and loop: check permission and removal, try the operation, or
// sleep on a stack record and start over. Queued messages are counted in the queue's cbytes and
// qnum and in the namespace's msg_bytes and msg_hdrs, which move together; a message handed
// straight to a receiver enters neither. msg_ctl reports, changes or removes a queue, and the last
// two wake its sleepers to look again or fail. These assertions pin the sizes of records shared
// with user space.
IMAGE_LAYOUT_ASSERT(sizeof(msg_queue_status) == 104);
IMAGE_LAYOUT_ASSERT(sizeof(msg_queue_status_old) == 68);
IMAGE_LAYOUT_ASSERT(sizeof(msg_limits_record) == 32);
IMAGE_LAYOUT_ASSERT(sizeof(ipc_perm_record) == 48);
IMAGE_LAYOUT_ASSERT(sizeof(ipc_perm_record_old) == 28);

// Guarded by the lock in header. cbytes and qnum are the total size and the number of the entries
// in messages, and qbytes limits both. lspid and lrpid hold counted references that
// msg_queue_destroy drops. receivers and senders link records on the sleepers' stacks, so an entry
// has to be off its list before its owner returns.
struct sysv_msg_queue {
    ipc_object header;
    s64 stime;
    s64 rtime;
    s64 ctime;
    u32 cbytes;
    u32 qnum;
    u32 qbytes;
    pid* lspid;
    pid* lrpid;
    list_head messages;
    list_head receivers;
    list_head senders;
};

namespace {

// Starting values that msg_ns_init copies into each namespace; the checks use the copies: the
// number of queues, the size of one message, and the bytes in one queue.
constexpr int MSGMNI = 32000;
constexpr unsigned MSGMAX = 8192;
constexpr unsigned MSGMNB = 16384;
// Figures of the limits record with no limit behind them any more.
constexpr int MSGPOOL = 512000;
constexpr int MSGMAP = 16384;
constexpr int MSGSSZ = 16;
constexpr int MSGTQL = 16384;
constexpr u16 MSGSEG = 65535;

enum class search_mode : u8 { any, equal, not_equal, less_equal };

// Once result holds anything but -EAGAIN the owner may return without the lock and its stack frame
// is gone, so whoever stores the result must not touch the record afterwards.
struct msg_waiting_receiver {
    list_head link;
    task_struct* task;
    search_mode mode;
    long type;
    long max_size;
    ipc_message* result;  // a handed-over message or an error; -EAGAIN while waiting
};

struct msg_waiting_sender {
    list_head link;  // its next is none once the queue's removal took it off
    task_struct* task;
    size_t size;
};

ipc_id_set* msg_ids(ipc_namespace* ns) { return &ns->msg_id_set; }
sysv_msg_queue* to_queue(ipc_object* obj) { return container_of(obj, &sysv_msg_queue::header); }

// Runs as an RCU callback after the last reference has gone, so a task inside an RCU read section
// can still look at the record.
void msg_queue_free(rcu_head* head)
{
    ipc_object* obj = container_of(head, &ipc_object::rcu);
    kvfree(to_queue(obj));
}

// The zeroed memory leaves the counts at 0 and both pids at none. ipc_object_insert makes the
// queue findable and returns with it locked, so the fields and lists have to be ready before that
// call.
int msg_queue_create(ipc_namespace* ns, const ipc_get_request* req)
{
    auto* q = static_cast<sysv_msg_queue*>(kvzalloc(sizeof(sysv_msg_queue), GFP_KERNEL_ACCOUNT));
    if (!q)
        return -ENOMEM;
    q->header.mode = u16(req->flags & 0777);
    q->header.key = req->key;
    q->stime = q->rtime = 0;
    q->ctime = ipc_now();
    q->qbytes = ns->msg_ctlmnb;
    list_init(&q->messages);
    list_init(&q->receivers);
    list_init(&q->senders);
    int idx = ipc_object_insert(msg_ids(ns), &q->header, int(ns->msg_ctlmni));
    if (idx < 0) {
        ipc_object_put_ref(&q->header, msg_queue_free);
        return idx;
    }
    ipc_unlock(&q->header);
    return q->header.id;
}

// Adds no condition of its own to opening an existing queue.
int msg_associate(ipc_object*, int) { return 0; }

const ipc_kind_ops msg_kind_ops = {
    .create = msg_queue_create,
    .associate = msg_associate,
    .extra_check = nullptr,
};

// The second test bounds messages of zero bytes, which would never fill cbytes. With qbytes 16384
// and cbytes 16000, a message of 384 bytes fits and one of 385 does not.
bool msg_fits(const sysv_msg_queue* q, size_t size)
{
    return size + q->cbytes <= q->qbytes && 1 + q->qnum <= q->qbytes;
}

// Wakes the senders whose message now fits; the others go to the back of the list, and the
// walk stops at the first one it moved. With `kill` every sender is taken off (removal).
void senders_wake(sysv_msg_queue* q, wake_q_head* wake, bool kill)
{
    // With 1000 bytes free and the senders A of 5000, B of 100 and C of 9000, A goes to the back
    // and becomes the stop, B is woken, C goes behind A, and meeting A again ends the walk. The
    // list is then B, A, C.
    msg_waiting_sender* stop = nullptr;
    for (msg_waiting_sender* s : list_entries_safe(&q->senders, &msg_waiting_sender::link)) {
        if (kill) {
            // A null next tells the sleeper that it is off the list and must not unlink itself.
            // The walk has already read the following entry, so it can go on.
            s->link.next = nullptr;
        } else if (s == stop) {
            break;
        } else if (!msg_fits(q, s->size)) {
            if (!stop)
                stop = s;
            list_move_back(&s->link, &q->senders);
            continue;
        }
        // No room is reserved for a woken sender. Several may be woken for the same free bytes,
        // and each tests msg_fits again under the lock before it queues anything.
        wake_q_add_task(wake, s->task);
    }
}

// Every blocked receiver gets `res` (-EAGAIN: search again; -EIDRM: the queue is gone).
void receivers_expunge(sysv_msg_queue* q, int res, wake_q_head* wake)
{
    for (msg_waiting_receiver* r : list_entries_safe(&q->receivers, &msg_waiting_receiver::link)) {
        list_unlink_init(&r->link);
        // The task is read from the record and queued for waking before the result is stored,
        // because the record may vanish with the receiver's stack frame right after the store.
        wake_q_add_task(wake, r->task);
        WRITE_ONCE(r->result, ERR_PTR<ipc_message>(res));
    }
}

// Removal: the set's rwsem held for writing, the queue locked.
void msg_queue_destroy(ipc_namespace* ns, ipc_object* obj)
{
    sysv_msg_queue* q = to_queue(obj);
    wake_q_head wake;
    wake_q_init(&wake);
    receivers_expunge(q, -EIDRM, &wake);
    senders_wake(q, &wake, true);
    ipc_object_remove(msg_ids(ns), &q->header);
    ipc_unlock(&q->header);
    ipc_wake(&wake);

    // The messages are freed after the unlock and the wake-ups, so a long queue does not keep the
    // lock held.
    for (ipc_message* m : list_entries_safe(&q->messages, &ipc_message::link)) {
        atomic_dec(&ns->msg_hdrs);
        ipc_message_free(m);
    }
    // The bytes come off in one step, as cbytes still holds the sum of the messages just freed,
    // while msg_hdrs was lowered one by one.
    atomic_sub(int(q->cbytes), &ns->msg_bytes);
    put_pid(q->lspid);
    put_pid(q->lrpid);
    // A sender that slept may still hold a reference of its own; the record goes when the last one
    // is dropped.
    ipc_object_put_ref(&q->header, msg_queue_free);
}

// Turns the type argument into a mode and a bound that is not negative: 0 takes any message, 5
// takes type 5, or any other type with MSG_TYPE_NOT_EQUAL, and -5 takes the lowest type up to 5.
// The flag has no effect on 0 or a negative type.
search_mode convert_mode(long* type, int flags)
{
    if (*type == 0)
        return search_mode::any;
    if (*type < 0) {
        // The most negative type cannot be negated: it means every type.
        *type = *type == long(-0x7fffffff - 1) ? 0x7fffffffL : -*type;
        return search_mode::less_equal;
    }
    return (flags & MSG_TYPE_NOT_EQUAL) ? search_mode::not_equal : search_mode::equal;
}

bool type_matches(const ipc_message* m, long type, search_mode mode)
{
    switch (mode) {
    case search_mode::any:
        return true;
    case search_mode::less_equal:
        return m->type <= type;
    case search_mode::equal:
        return m->type == type;
    case search_mode::not_equal:
        return m->type != type;
    }
    return false;
}

// A blocked receiver takes the message: true when one did.
bool pipelined_send(sysv_msg_queue* q, ipc_message* msg, wake_q_head* wake)
{
    // Receivers are tried in the order they went to sleep. One whose buffer is too small is woken
    // with -E2BIG and the search goes on, so one send can wake several receivers and still leave
    // the message to be queued.
    for (msg_waiting_receiver* r : list_entries_safe(&q->receivers, &msg_waiting_receiver::link)) {
        if (!type_matches(msg, r->type, r->mode))
            continue;
        list_unlink_init(&r->link);
        if (long(msg->size) > r->max_size) {
            wake_q_add_task(wake, r->task);
            WRITE_ONCE(r->result, ERR_PTR<ipc_message>(-E2BIG));
            continue;
        }
        // The pid and the time are recorded on the receiver's behalf, since it can return with a
        // handed-over message without taking the queue's lock.
        put_pid(q->lrpid);
        q->lrpid = get_task_pid(r->task, PIDTYPE_PID);
        q->rtime = ipc_now();
        wake_q_add_task(wake, r->task);
        // From this store on the message belongs to the receiver, which copies it out and frees
        // it.
        WRITE_ONCE(r->result, msg);
        return true;
    }
    return false;
}

// Except for less_equal, the oldest match wins. With a bound of 5 over the types 6, 5, 3, 3, the
// walk passes 6, takes 5 and lowers the bound to 4, then takes the first 3 and lowers it to 2. The
// second 3 no longer matches, so the older one is returned.
ipc_message* find_message(sysv_msg_queue* q, long type, search_mode mode)
{
    ipc_message* found = nullptr;
    for (ipc_message* m : list_entries(&q->messages, &ipc_message::link)) {
        if (!type_matches(m, type, mode))
            continue;
        if (mode != search_mode::less_equal)
            return m;
        // The oldest message of the lowest type: each match narrows the bound.
        found = m;
        // msg_send refuses types below 1, so nothing later in the queue can beat this one.
        if (m->type == 1)
            break;
        type = m->type - 1;
    }
    return found;
}

}  // namespace

long sys_msgget(s32 key, int flags)
{
    ipc_namespace* ns = current_ipc_ns();
    ipc_get_request req = {};
    req.key = key;
    req.flags = flags;
    return ipc_get_object(ns, msg_ids(ns), &msg_kind_ops, &req);
}

// msgp points to a 32-bit type followed by size bytes of text. The text is copied in before the
// queue is locked, because a user copy can sleep. Until the message is handed over or queued, msg
// stays set and out_free releases it.
long msg_send(int msqid, void __user* msgp, size_t size, int flags)
{
    ipc_namespace* ns = current_ipc_ns();
    s32 type;
    if (get_user(type, static_cast<const s32 __user*>(msgp)))
        return -EFAULT;
    if (size > ns->msg_ctlmax || long(size) < 0 || msqid < 0)
        return -EINVAL;
    // Zero and negative values are left to the receiving side, where convert_mode gives them their
    // own meaning.
    if (type < 1)
        return -EINVAL;

    ipc_message* msg = ipc_message_load(static_cast<char __user*>(msgp) + sizeof(s32), size);
    if (IS_ERR(msg))
        return PTR_ERR(msg);
    msg->type = type;
    msg->size = u32(size);

    wake_q_head wake;
    wake_q_init(&wake);
    ipc_object* obj = ipc_lock_by_id(msg_ids(ns), msqid);
    long err;
    if (IS_ERR(obj)) {
        err = PTR_ERR(obj);
        goto out_free;
    }
    {
        sysv_msg_queue* q = to_queue(obj);
        // Each pass starts again from the checks, since permission, removal and room can all
        // change during the sleep.
        for (;;) {
            err = -EACCES;
            if (ipc_check_access(ns, obj, 0222))
                goto out_unlock;
            err = -EIDRM;
            if (obj->deleted)
                goto out_unlock;
            if (msg_fits(q, size))
                break;
            err = -EAGAIN;
            if (flags & IPC_NOWAIT)
                goto out_unlock;

            msg_waiting_sender s;
            s.task = current;
            s.size = size;
            // The record is listed and the state set while the lock is held. A receiver that makes
            // room after the unlock then finds this sender, and a wake-up that comes before
            // schedule() is not lost.
            list_push_back(&s.link, &q->senders);
            current->state = TASK_INTERRUPTIBLE;
            // The sleeper's reference keeps the record until it has looked at it again.
            if (!ipc_object_get_ref(obj)) {
                list_unlink(&s.link);
                current->state = TASK_RUNNING;
                err = -EIDRM;
                goto out_unlock;
            }
            ipc_unlock(obj);
            schedule();
            rcu_read_lock();
            ipc_lock_object(obj);
            // This may drop the last reference, but the free waits for RCU, and the read section
            // entered above keeps obj readable for the test that follows.
            ipc_object_put_ref(obj, msg_queue_free);
            if (obj->deleted) {
                err = -EIDRM;
                goto out_unlock;
            }
            // A wake-up for room leaves the record on the list, so it comes off here, before s
            // goes out of scope.
            if (s.link.next)
                list_unlink(&s.link);
            if (signal_pending(current)) {
                // The call is restarted if no signal handler runs; otherwise the user sees EINTR.
                err = -ERESTARTNOHAND;
                goto out_unlock;
            }
        }

        ipc_update_pid(&q->lspid, ipc_caller_tgid());
        q->stime = ipc_now();
        if (!pipelined_send(q, msg, &wake)) {
            list_push_back(&msg->link, &q->messages);
            q->cbytes += u32(size);
            q->qnum++;
            atomic_add(int(size), &ns->msg_bytes);
            atomic_inc(&ns->msg_hdrs);
        }
        // The queue or a receiver owns the message now, and a receiver may already have freed it,
        // so out_free must not see it.
        msg = nullptr;
        err = 0;
    }
out_unlock:
    ipc_unlock(obj);
    ipc_wake(&wake);
out_free:
    if (msg)
        ipc_message_free(msg);
    return err;
}

long sys_msgsnd(int msqid, void __user* msgp, size_t size, int flags) { return msg_send(msqid, msgp, size, flags); }

long msg_receive(int msqid, void __user* buf, size_t size, long type, int flags)
{
    ipc_namespace* ns = current_ipc_ns();
    if (msqid < 0 || long(size) < 0)
        return -EINVAL;
    // A peek with the wrong flags gets -EINVAL and a well-formed one -ENOSYS; neither reaches the
    // queue.
    if (flags & MSG_PEEK_COPY) {
        if ((flags & MSG_TYPE_NOT_EQUAL) || !(flags & IPC_NOWAIT))
            return -EINVAL;
        return -ENOSYS;
    }
    search_mode mode = convert_mode(&type, flags);
    ipc_object* obj = ipc_lock_by_id(msg_ids(ns), msqid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    sysv_msg_queue* q = to_queue(obj);
    wake_q_head wake;
    wake_q_init(&wake);
    ipc_message* msg;
    for (;;) {
        msg = ERR_PTR<ipc_message>(-EACCES);
        if (ipc_check_access(ns, obj, 0444))
            goto out_unlock;
        msg = ERR_PTR<ipc_message>(-EIDRM);
        if (obj->deleted)
            goto out_unlock;

        msg = find_message(q, type, mode);
        if (msg) {
            // A message too long for the buffer keeps its place in the queue. With MSG_NOERROR it
            // is taken and cut to size at the copy below.
            if (long(msg->size) > long(size) && !(flags & MSG_NOERROR)) {
                msg = ERR_PTR<ipc_message>(-E2BIG);
                goto out_unlock;
            }
            list_unlink(&msg->link);
            q->qnum--;
            q->rtime = ipc_now();
            ipc_update_pid(&q->lrpid, ipc_caller_tgid());
            q->cbytes -= msg->size;
            atomic_sub(int(msg->size), &ns->msg_bytes);
            atomic_dec(&ns->msg_hdrs);
            // Called after the counters are lowered, because msg_fits judges the sleeping senders
            // by them.
            senders_wake(q, &wake, false);
            goto out_unlock;
        }
        if (flags & IPC_NOWAIT) {
            msg = ERR_PTR<ipc_message>(-ENOMSG);
            goto out_unlock;
        }

        msg_waiting_receiver r;
        r.task = current;
        r.mode = mode;
        r.type = type;
        // With MSG_NOERROR the copy may be cut, so pipelined_send must not find any message too
        // long.
        r.max_size = (flags & MSG_NOERROR) ? 0x7fffffffL : long(size);
        // Set before the record is listed, since a sender may replace it as soon as the lock is
        // dropped.
        r.result = ERR_PTR<ipc_message>(-EAGAIN);
        list_push_back(&r.link, &q->receivers);
        current->state = TASK_INTERRUPTIBLE;
        ipc_unlock(obj);
        schedule();

        // A sender or the removal set the result and unlinked us; no lock needed to see it.
        msg = READ_ONCE(r.result);
        if (msg != ERR_PTR<ipc_message>(-EAGAIN))
            goto out;
        rcu_read_lock();
        ipc_lock_object(obj);
        // A result may have been stored between the first look and the lock. Missing it here would
        // lose a message that is already off the sender's hands.
        msg = READ_ONCE(r.result);
        if (msg != ERR_PTR<ipc_message>(-EAGAIN))
            goto out_unlock;
        // The record is still listed after a signal, but receivers_expunge with -EAGAIN has
        // already taken it off. It left the link pointing at itself, so unlinking it again does no
        // harm.
        list_unlink(&r.link);
        // Tested after the result, so a message that arrives together with a signal is delivered.
        if (signal_pending(current)) {
            msg = ERR_PTR<ipc_message>(-ERESTARTNOHAND);
            goto out_unlock;
        }
    }
out_unlock:
    ipc_unlock(obj);
    ipc_wake(&wake);
out:
    if (IS_ERR(msg))
        return PTR_ERR(msg);

    // The message is off the queue and belongs to this call, so copying needs no lock. For a
    // message of 100 bytes and a size of 40, with MSG_NOERROR, 40 bytes are copied and 40 is
    // returned; the rest goes with the message, which is freed even when the copy fails.
    size_t copied = size < msg->size ? size : msg->size;
    long res = long(copied);
    if (put_user(msg->type, static_cast<s32 __user*>(buf)) ||
        ipc_message_store(static_cast<char __user*>(buf) + sizeof(s32), msg, copied))
        res = -EFAULT;
    ipc_message_free(msg);
    return res;
}

long sys_msgrcv(int msqid, void __user* msgp, size_t size, long type, int flags)
{
    return msg_receive(msqid, msgp, size, type, flags);
}

// ---- control ----

namespace {

long msg_copy_status(void __user* buf, const msg_queue_status* st, int layout)
{
    if (layout == IPC_NEW_LAYOUT)
        return ipc_copy_out(buf, st, sizeof(*st));
    if (layout != 0)
        return -EINVAL;
    msg_queue_status_old old = {};
    ipc_perm_to_old_user(&st->perm, &old.perm);
    old.stime = st->stime_low;
    old.rtime = st->rtime_low;
    old.ctime = st->ctime_low;
    old.cbytes = st->cbytes;
    old.qbytes = st->qbytes;
    // The 16-bit fields stop at 65535 instead of wrapping, where 70000 would read as 4464. cbytes
    // and qbytes above carry the values unclamped.
    old.cbytes16 = u16(st->cbytes > 65535 ? 65535 : st->cbytes);
    old.qnum16 = u16(st->qnum > 65535 ? 65535 : st->qnum);
    old.qbytes16 = u16(st->qbytes > 65535 ? 65535 : st->qbytes);
    old.lspid16 = u16(st->lspid);
    old.lrpid16 = u16(st->lrpid);
    return ipc_copy_out(buf, &old, sizeof(old));
}

// The uid, gid, mode and byte limit of an IPC_SET record in either layout.
long msg_copy_set(msg_queue_status* out, const void __user* buf, int layout)
{
    if (layout == IPC_NEW_LAYOUT)
        return user_copy_in(out, buf, sizeof(*out)) ? -EFAULT : 0;
    if (layout != 0)
        return -EINVAL;
    msg_queue_status_old old;
    if (user_copy_in(&old, buf, sizeof(old)))
        return -EFAULT;
    out->perm.uid = old.perm.uid;
    out->perm.gid = old.perm.gid;
    out->perm.mode = old.perm.mode;
    // A 16-bit limit of 0 defers to the wider field, which lets a caller of the old layout ask for
    // more than 65535.
    out->qbytes = old.qbytes16 ? old.qbytes16 : old.qbytes;
    return 0;
}

// IPC_STAT names a queue by id and the other two commands by index; MSG_STAT_BY_INDEX_NOCHECK also
// skips the permission check. The record is cleared first because the new layout is copied to the
// user whole.
long msg_stat(ipc_namespace* ns, int msqid, int cmd, msg_queue_status* st)
{
    memset(st, 0, sizeof(*st));
    return ipc_stat_locked(ns, msg_ids(ns), msqid, cmd != IPC_STAT, cmd != MSG_STAT_BY_INDEX_NOCHECK,
                           [st](ipc_object* obj) {
                               sysv_msg_queue* q = to_queue(obj);
                               ipc_perm_to_user(obj, &st->perm);
                               st->stime_high = time_high(q->stime);
                               st->stime_low = time_low(q->stime);
                               st->rtime_high = time_high(q->rtime);
                               st->rtime_low = time_low(q->rtime);
                               st->ctime_high = time_high(q->ctime);
                               st->ctime_low = time_low(q->ctime);
                               st->cbytes = q->cbytes;
                               st->qnum = q->qnum;
                               st->qbytes = q->qbytes;
                               st->lspid = pid_vnr(q->lspid);
                               st->lrpid = pid_vnr(q->lrpid);
                           });
}

// st is null for IPC_RMID, which returns before reading it. The rwsem stays held for writing to
// the end, as msg_queue_destroy requires. ipc_find_owned succeeds inside an RCU read section, so
// the -EPERM exit, which has not locked the queue yet, leaves that section by hand.
long msg_set_or_remove(ipc_namespace* ns, int msqid, int cmd, const msg_queue_status* st)
{
    ipc_id_set* set = msg_ids(ns);
    rwsem_write_guard w(&set->rwsem);
    ipc_object* obj = ipc_find_owned(ns, set, msqid);
    if (IS_ERR(obj))
        return PTR_ERR(obj);
    if (cmd == IPC_RMID) {
        ipc_lock_object(obj);
        msg_queue_destroy(ns, obj);
        return 0;
    }
    sysv_msg_queue* q = to_queue(obj);
    // Going above the namespace's limit takes the capability. A value below the current cbytes is
    // accepted: no message is dropped, and senders wait until enough has been received.
    if (st->qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
        rcu_read_unlock();
        return -EPERM;
    }
    ipc_lock_object(obj);
    long err = ipc_set_perm_from_user(&st->perm, obj);
    if (err) {
        ipc_unlock(obj);
        return err;
    }
    q->qbytes = st->qbytes;
    q->ctime = ipc_now();
    wake_q_head wake;
    wake_q_init(&wake);
    // Receivers search again (their permission may have changed); senders may fit now.
    receivers_expunge(q, -EAGAIN, &wake);
    senders_wake(q, &wake, false);
    ipc_unlock(obj);
    ipc_wake(&wake);
    return 0;
}

}  // namespace

// Dispatches on cmd, with layout choosing the form of the status record. The two query commands
// ignore which queue msqid names, though a negative one is still refused.
long msg_ctl(int msqid, int cmd, void __user* buf, int layout)
{
    ipc_namespace* ns = current_ipc_ns();
    if (msqid < 0 || cmd < 0)
        return -EINVAL;
    switch (cmd) {
    case IPC_QUERY_LIMITS:
    case MSG_QUERY_USAGE: {
        msg_limits_record lim = {};
        lim.max = int(ns->msg_ctlmax);
        lim.mnb = int(ns->msg_ctlmnb);
        lim.mni = int(ns->msg_ctlmni);
        lim.ssz = MSGSSZ;
        lim.seg = MSGSEG;
        int highest;
        {
            rwsem_read_guard r(&msg_ids(ns)->rwsem);
            // Both queries fill the same record. Here pool, map and tql carry the live numbers of
            // queues, messages and bytes; for IPC_QUERY_LIMITS they carry fixed figures.
            if (cmd == MSG_QUERY_USAGE) {
                lim.pool = msg_ids(ns)->in_use;
                lim.map = atomic_read(&ns->msg_hdrs);
                lim.tql = atomic_read(&ns->msg_bytes);
            } else {
                lim.pool = MSGPOOL;
                lim.map = MSGMAP;
                lim.tql = MSGTQL;
            }
            highest = ipc_highest_index(msg_ids(ns));
        }
        if (ipc_copy_out(buf, &lim, sizeof(lim)))
            return -EFAULT;
        // A negative index, from a set without queues, becomes 0, since the caller would take it
        // for an error.
        return highest < 0 ? 0 : highest;
    }
    case IPC_STAT:
    case MSG_STAT_BY_INDEX:
    case MSG_STAT_BY_INDEX_NOCHECK: {
        msg_queue_status st;
        long res = msg_stat(ns, msqid, cmd, &st);
        if (res < 0)
            return res;
        long err = msg_copy_status(buf, &st, layout);
        // The result of msg_stat reaches the caller only once the record has been copied out.
        return err ? err : res;
    }
    case IPC_SET: {
        msg_queue_status st = {};
        if (long err = msg_copy_set(&st, buf, layout))
            return err;
        return msg_set_or_remove(ns, msqid, cmd, &st);
    }
    case IPC_RMID:
        return msg_set_or_remove(ns, msqid, cmd, nullptr);
    default:
        return -EINVAL;
    }
}

long sys_msgctl(int msqid, int cmd, void __user* buf) { return msg_ctl(msqid, cmd, buf, IPC_NEW_LAYOUT); }

// ---- namespaces, /proc and start-up ----

void msg_ns_init(ipc_namespace* ns)
{
    ns->msg_ctlmax = MSGMAX;
    ns->msg_ctlmnb = MSGMNB;
    ns->msg_ctlmni = MSGMNI;
    atomic_set(&ns->msg_bytes, 0);
    atomic_set(&ns->msg_hdrs, 0);
    ipc_id_set_init(msg_ids(ns));
}

void msg_ns_exit(ipc_namespace* ns)
{
    // Each queue is destroyed through msg_queue_destroy, which also settles the namespace's
    // counters; the set itself goes only after that.
    ipc_free_all(ns, msg_ids(ns), msg_queue_destroy);
    ipc_id_set_destroy(msg_ids(ns));
}

namespace {

// Prints one row with the queue locked, so its counters, pids and times belong together. User,
// group and process ids are translated for the reader of the file, not for the queue's owner.
int msg_proc_show(seq_file* m, ipc_object* obj)
{
    sysv_msg_queue* q = to_queue(obj);
    user_namespace* uns = sysvipc_user_ns(m);
    ipc_lock_object(obj);
    seq_printf(m, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n",
               obj->key, obj->id, unsigned(obj->mode), (unsigned long)q->cbytes,
               (unsigned long)q->qnum, unsigned(sysvipc_pid_nr(m, q->lspid)),
               unsigned(sysvipc_pid_nr(m, q->lrpid)), from_kuid_munged(uns, obj->uid),
               from_kgid_munged(uns, obj->gid), from_kuid_munged(uns, obj->cuid),
               from_kgid_munged(uns, obj->cgid), (unsigned long long)q->stime,
               (unsigned long long)q->rtime, (unsigned long long)q->ctime);
    ipc_unlock_object(obj);
    return 0;
}

}  // namespace

// The initial namespace's id set has to be ready before the /proc file that lists it is
// registered.
void msg_init()
{
    msg_ns_init(&ipc_ns_initial);
    sysvipc_proc_register("sysvipc/msg",
                          "       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
                          sysvipc_kind::msg, msg_proc_show);
}

}  // namespace varnu
