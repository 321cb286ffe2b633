// Inotify's side of event delivery: turning an event the notification core hands an instance
// into a queued record (merged with an identical newest one), the last record of a watch
// that goes away, and the release of an instance's private data.
//
// Delivery runs inside the core's SRCU read side in the task that changed the object; the
// watch-descriptor map is guarded by the instance's id lock, the queue by the group's
// notification lock (taken by the core's queue calls).
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/gfp.h>
#include <varnu/idr.h>
#include <varnu/memcontrol.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/string.h>
#include <varnu/ucount.h>

#include "inotify.h"

namespace varnu {

namespace {

// Only the newest record is compared: a burst of identical events (a writer's many writes)
// collapses, while an interleaved different record keeps the order readers rely on.
int inotify_try_merge(list_head* list, notify_event* event)
{
    inotify_record* last = to_inotify_record(list_last_entry(list, &notify_event::list));
    inotify_record* rec = to_inotify_record(event);
    if (last->mask & FSN_IGNORED)
        return 0;
    if (last->mask != rec->mask || last->base.inode != rec->base.inode ||
        last->name_len != rec->name_len)
        return 0;
    if (rec->name_len && memcmp(last->name, rec->name, size_t(rec->name_len)) != 0)
        return 0;
    return 1;
}

// Builds and queues one record for the watch mark. A record that cannot be allocated
// becomes the group's overflow record, so the reader learns that something was lost.
int inotify_queue_record(notify_group* group, fsnotify_mark* mark, inode* to_tell, u32 mask,
                         const hashed_name* name, u32 cookie)
{
    size_t name_len = name ? name->len : 0;
    size_t size = sizeof(inotify_record) + (name ? name_len + 1 : 0);
    inotify_record* rec;
    {
        // Charged to the instance's group, not to the task that changed the object.
        active_memcg_scope charge(group->memcg);
        rec = static_cast<inotify_record*>(kmalloc(size, GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL));
    }
    if (!rec) {
        (void)notify_queue_event(group, group->overflow_event, nullptr);
        return -ENOMEM;
    }
    // The object of a self event is the watched inode itself: whether it is a directory
    // says nothing the reader does not know from the watch.
    if (mask & (FSN_MOVE_SELF | FSN_DELETE_SELF))
        mask &= ~FSN_ISDIR;
    notify_init_event(&rec->base, to_tell);
    rec->mask = mask;
    rec->wd = inotify_watch_of(mark)->wd;
    rec->cookie = cookie;
    rec->name_len = s32(name_len);
    if (name) {
        memcpy(rec->name, name->name, name_len);
        rec->name[name_len] = '\0';
    }
    if (notify_queue_event(group, &rec->base, inotify_try_merge) != NOTIFY_QUEUED)
        kfree(rec);
    return 0;
}

// What the map and the counts of an instance need when one of its watches stops being
// alive: the reader's last record of it, its descriptor back, one watch uncounted.
void inotify_mark_gone(fsnotify_mark* mark, notify_group* group)
{
    (void)inotify_queue_record(group, mark, nullptr, FSN_IGNORED, nullptr, 0);
    inotify_remove_from_idr(group, inotify_watch_of(mark));
    ucount_dec(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
}

int inotify_idr_leak_report(int id, void* p, void* data)
{
    static bool warned;
    if (!warned) {
        warned = true;
        auto* group = static_cast<notify_group*>(data);
        pr_warn("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably "
                "leaking memory\n",
                id, p, static_cast<void*>(group));
    }
    return 0;
}

void inotify_group_release(notify_group* group)
{
    idr_for_each(&group->inotify_data.idr, inotify_idr_leak_report, group);
    idr_destroy(&group->inotify_data.idr);
    if (group->inotify_data.ucounts)
        ucount_dec(group->inotify_data.ucounts, UCOUNT_INOTIFY_INSTANCES);
}

void inotify_free_record(notify_event* event) { kfree(to_inotify_record(event)); }

void inotify_mark_to_cache(fsnotify_mark* mark)
{
    kmem_cache_free(inotify_marks_cache, inotify_watch_of(mark));
}

}  // namespace

kmem_cache* inotify_marks_cache;

const notify_group_ops inotify_group_ops = {
    .handle_event = inotify_deliver,
    .free_group_priv = inotify_group_release,
    .freeing_mark = inotify_mark_gone,
    .free_event = inotify_free_record,
    .free_mark = inotify_mark_to_cache,
};

int inotify_deliver(notify_group* group, inode* inode, u32 mask, const void* data, int data_kind,
                    const hashed_name* name, u32 cookie, notify_iter_info* iter_info)
{
    // Instances only ever mark inodes.
    if (WARN_ON(notify_iter_mount_mark(iter_info)))
        return 0;
    fsnotify_mark* mark = notify_iter_inode_mark(iter_info);
    if (WARN_ON_ONCE(!mark))
        return 0;
    if (mark->mask & FSN_EXCL_UNLINK) {
        const path* p = notify_data_path(data, data_kind);
        if (p && d_unlinked(p->dentry))
            return 0;
    }
    int ret = inotify_queue_record(group, mark, inode, mask, name, cookie);
    if (ret)
        return ret;
    if (mark->mask & FSN_ONESHOT)
        fsnotify_destroy_mark(mark, group);
    return 0;
}

void inotify_remove_from_idr(notify_group* group, inotify_inode_mark* i_mark)
{
    spinlock* idr_lock = &group->inotify_data.idr_lock;
    idr* map = &group->inotify_data.idr;
    fsnotify_mark* found = nullptr;
    bool drop_map_ref = false;
    {
        spin_lock_guard g(idr_lock);
        s32 wd = i_mark->wd;
        if (wd == -1) {
            WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", __func__,
                      static_cast<void*>(i_mark), wd, static_cast<void*>(i_mark->fsn_mark.group));
        } else if (!(found = static_cast<fsnotify_mark*>(idr_find(map, unsigned(wd))))) {
            WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", __func__,
                      static_cast<void*>(i_mark), wd, static_cast<void*>(i_mark->fsn_mark.group));
        } else {
            // The lookup's own reference, dropped below with the others.
            fsnotify_get_mark(found);
            inotify_inode_mark* found_i = inotify_watch_of(found);
            if (found_i != i_mark) {
                WARN_ONCE(1,
                          "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p "
                          "found_i_mark->wd=%d found_i_mark->group=%p\n",
                          __func__, static_cast<void*>(i_mark), wd,
                          static_cast<void*>(i_mark->fsn_mark.group), static_cast<void*>(found_i),
                          found_i->wd, static_cast<void*>(found->group));
            } else {
                // The map's reference and the lookup's: anything less means a reference was
                // dropped that this mark's owners still count on.
                if (refcount_read(&i_mark->fsn_mark.refcnt) < 2) {
                    pr_err("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", __func__,
                           static_cast<void*>(i_mark), wd,
                           static_cast<void*>(i_mark->fsn_mark.group));
                    BUG();
                }
                idr_remove(map, unsigned(wd));
                drop_map_ref = true;
            }
        }
        i_mark->wd = -1;
    }
    // Dropping references may detach a connector and queue the reaper: outside the id lock.
    if (drop_map_ref)
        fsnotify_put_mark(&i_mark->fsn_mark);
    if (found)
        fsnotify_put_mark(found);
}

}  // namespace varnu
