// A group's queue of events, oldest first. Events that do not fit (queue full, or a handler
// that could not allocate) become the group's one preallocated overflow event at the tail:
// never two of them, and never freed by the queue code.
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/fsnotify_core.h>
#include <varnu/lock_guard.h>
#include <varnu/poll.h>
#include <varnu/sched.h>
#include <varnu/signal.h>
#include <varnu/wait.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/signal.h>

namespace varnu {

// The event passed in is linked only when the queue takes it as it is. On a merge, shutdown or
// overflow it stays unlinked, so the caller still has it to dispose of.
int notify_queue_event(notify_group* group, notify_event* event, notify_merge_fn merge)
{
    int ret = NOTIFY_QUEUED;
    {
        spin_lock_guard g(&group->notification_lock);
        if (group->shutdown)
            return NOTIFY_DROPPED;
        // The overflow event counts in q_len too, so the queue can exceed its limit by one: with
        // max_events 3, a fourth event queues the overflow event (q_len 4) and a fifth changes
        // nothing.
        if (event == group->overflow_event || group->q_len >= group->max_events) {
            ret = NOTIFY_DROPPED;
            notify_event* overflow = group->overflow_event;
            if (!overflow || !list_empty(&overflow->list))
                return ret;
            event = overflow;
        } else if (merge && !list_empty(&group->notification_list)) {
            // Runs under notification_lock, so merge must not sleep. Its nonzero result goes
            // straight back, without a wakeup.
            int merged = merge(&group->notification_list, event);
            if (merged)
                return merged;
        }
        group->q_len++;
        list_push_back(&event->list, &group->notification_list);
    }
    wake_up(&group->notification_waitq);
    kill_fasync(&group->fsn_fa, SIGIO, SIGIO_INPUT);
    return ret;
}

bool notify_queue_empty(notify_group* group)
{
    return list_empty(&group->notification_list);
}

notify_event* notify_peek_first(notify_group* group)
{
    return list_first_entry_or_null(&group->notification_list, &notify_event::list);
}

// The caller holds notification_lock. Unlinking reinitializes the link, which is how
// notify_queue_event sees that the overflow event may be queued again.
notify_event* notify_dequeue_first(notify_group* group)
{
    notify_event* event = notify_peek_first(group);
    if (!event)
        return nullptr;
    list_unlink_init(&event->list);
    group->q_len--;
    return event;
}

void notify_flush_queue(notify_group* group)
{
    for (;;) {
        notify_event* event;
        {
            spin_lock_guard g(&group->notification_lock);
            event = notify_dequeue_first(group);
        }
        if (!event)
            return;
        // The free-event slot may sleep or take other locks: outside the queue lock.
        notify_free_event(group, event);
    }
}

void notify_free_event(notify_group* group, notify_event* event)
{
    if (!event || event == group->overflow_event)
        return;
    // Freeing a linked event would leave the queue pointing at freed memory, so it is left alone
    // with a warning.
    if (WARN_ON(!list_empty(&event->list)))
        return;
    group->ops->free_event(event);
}

namespace {

// The oldest record dequeued when its user form fits in count; null for an empty queue;
// -EINVAL when it does not fit.
notify_event* notify_take_fitting(notify_group* group, size_t count, notify_size_fn size)
{
    // One lock hold covers the size check and the removal, so another reader cannot take the
    // measured event in between. One that does not fit stays queued.
    spin_lock_guard g(&group->notification_lock);
    if (notify_queue_empty(group))
        return nullptr;
    if (size(group, notify_peek_first(group)) > count)
        return ERR_PTR<notify_event>(-EINVAL);
    return notify_dequeue_first(group);
}

}  // namespace

ssize_t notify_read_records(filp* file, char __user* buf, size_t count, notify_size_fn size,
                            notify_copy_fn copy)
{
    auto* group = static_cast<notify_group*>(file->private_data);
    char __user* start = buf;
    ssize_t ret = 0;
    wait_queue_entry wait;
    init_wait_entry(&wait, 0);
    // Registered before the first look at the queue, so a wakeup arriving between an empty check
    // and wait_woken is remembered, not lost.
    wait.func = woken_wake_function;
    add_wait_queue(&group->notification_waitq, &wait);
    for (;;) {
        notify_event* event = notify_take_fitting(group, count, size);
        if (IS_ERR(event)) {
            ret = PTR_ERR(event);
            break;
        }
        if (event) {
            ret = copy(group, event, buf);
            // Freed even when the copy failed: the event has left the queue and is not put back.
            notify_free_event(group, event);
            if (ret < 0)
                break;
            buf += ret;
            count -= size_t(ret);
            continue;
        }
        ret = -EAGAIN;
        if (file->f_flags & O_NONBLOCK)
            break;
        ret = -ERESTARTSYS;
        if (signal_pending(current))
            break;
        if (start != buf)
            break;
        wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
    }
    remove_wait_queue(&group->notification_waitq, &wait);
    // Bytes already copied win over any error but -EFAULT. With count 100 and 40-byte records, the
    // third finds 20 left and gets -EINVAL, yet the read returns 80.
    if (start != buf && ret != -EFAULT)
        ret = buf - start;
    return ret;
}

unsigned notify_file_poll(filp* file, poll_table* wait)
{
    auto* group = static_cast<notify_group*>(file->private_data);
    // Registering before the check means an event queued just after it still wakes the poller.
    poll_wait(file, &group->notification_waitq, wait);
    spin_lock_guard g(&group->notification_lock);
    return notify_queue_empty(group) ? 0 : EPOLLIN | EPOLLRDNORM;
}

}  // namespace varnu
