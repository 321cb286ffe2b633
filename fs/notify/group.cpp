// Notification groups: one per front-end instance (an inotify or fanotify file, the single
// directory-notification group). A group owns its queue and its marks; it is destroyed in
// steps so that no event is queued to it and no mark refers to it once it is freed.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/fsnotify_core.h>
#include <varnu/memcontrol.h>
#include <varnu/slab.h>
#include <varnu/wait.h>

namespace varnu {

notify_group* fsnotify_alloc_group(const notify_group_ops* ops)
{
    auto* group = static_cast<notify_group*>(kzalloc(sizeof(notify_group), GFP_KERNEL));
    if (!group)
        return ERR_PTR<notify_group>(-ENOMEM);
    refcount_set(&group->refcnt, 1);
    atomic_set(&group->num_marks, 0);
    atomic_set(&group->user_waits, 0);
    spin_lock_init(&group->notification_lock);
    list_init(&group->notification_list);
    __init_waitqueue_head(&group->notification_waitq, "&group->notification_waitq", nullptr);
    group->max_events = NOTIFY_UNLIMITED_EVENTS;
    __mutex_init(&group->mark_mutex, "&group->mark_mutex", nullptr);
    list_init(&group->marks_list);
    group->ops = ops;
    return group;
}

void notify_group_get(notify_group* group)
{
    refcount_inc(&group->refcnt);
}

void fsnotify_put_group(notify_group* group)
{
    if (!refcount_dec_and_test(&group->refcnt))
        return;
    if (group->ops->free_group_priv)
        group->ops->free_group_priv(group);
    mem_cgroup_put(group->memcg);
    kfree(group);
}

void notify_group_destroy(notify_group* group)
{
    {
        spin_lock_guard g(&group->notification_lock);
        group->shutdown = true;
    }
    notify_clear_group_marks(group, NOBJ_BIT_ALL);
    wait_event(&group->notification_waitq, [&] { return !atomic_read(&group->user_waits); });
    // The marks' last references go through the reaper; its free-mark calls still use the
    // group's operations.
    fsnotify_wait_marks_destroyed();
    notify_flush_queue(group);
    if (group->overflow_event)
        group->ops->free_event(group->overflow_event);
    fsnotify_put_group(group);
}

int notify_group_fasync(int fd, filp* file, int on)
{
    auto* group = static_cast<notify_group*>(file->private_data);
    return fasync_helper(fd, file, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

}  // namespace varnu
