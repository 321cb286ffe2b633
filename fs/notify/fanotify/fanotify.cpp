// Fanotify's side of event delivery: which of the reported marks want the event, the record
// that carries the object (its path in the classic mode, its file handle in the identifier
// mode) and the merge of a new record into an older one about the same object.
//
// Delivery runs in the task that touched the object, inside the core's SRCU read side; the
// merge walk runs under the group's notification lock.
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/gfp.h>
#include <varnu/inode.h>
#include <varnu/memcontrol.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <uapi/varnu/fanotify.h>

#include "fanotify.h"

namespace varnu {

namespace {

bool fanotify_same_object(const fanotify_event* old, const fanotify_event* ev)
{
    if (old->base.inode != ev->base.inode || old->pid != ev->pid ||
        old->handle_type != ev->handle_type || old->handle_len != ev->handle_len)
        return false;
    if (ev->handle_type == FANOTIFY_HANDLE_PATH)
        return old->path.mnt == ev->path.mnt && old->path.dentry == ev->path.dentry;
    if (ev->handle_type == FANOTIFY_HANDLE_NONE)
        return false;
    // A directory and a file may share a handle on some file systems; their events stay
    // apart.
    return (old->mask & FSN_ISDIR) == (ev->mask & FSN_ISDIR) &&
           old->ident.fsid.val[0] == ev->ident.fsid.val[0] &&
           old->ident.fsid.val[1] == ev->ident.fsid.val[1] &&
           memcmp(fanotify_handle_bytes(old), fanotify_handle_bytes(ev), ev->handle_len) == 0;
}

// Any older record about the same object absorbs the new one: a reader wants to know what
// happened to each object, not how often.
int fanotify_try_merge(list_head* list, notify_event* event)
{
    fanotify_event* ev = fanotify_record_of(event);
    for (notify_event* e : list_entries_reverse(list, &notify_event::list)) {
        fanotify_event* old = fanotify_record_of(e);
        if (fanotify_same_object(old, ev)) {
            old->mask |= ev->mask;
            return 1;
        }
    }
    return 0;
}

// The event bits the reported marks want, after their ignored masks.
u32 fanotify_wanted_bits(u32 mask, notify_iter_info* iter_info)
{
    u32 wanted = 0, ignored = 0;
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++) {
        fsnotify_mark* mark = notify_iter_mark(iter_info, kind);
        if (!mark)
            continue;
        ignored |= mark->ignored_mask;
        if ((mask & FSN_ISDIR) && !(mark->mask & FSN_ISDIR))
            continue;
        // An event about a child reaches a directory's inode mark only; mount and
        // superblock marks see it as the child's own event.
        if ((mask & FSN_ON_CHILD) && !(kind == NOBJ_INODE && (mark->mask & FSN_ON_CHILD)))
            continue;
        wanted |= mark->mask;
    }
    return mask & wanted & ~ignored;
}

// The identifier of the first reported mark's object that has one.
bool fanotify_record_fsid(notify_iter_info* iter_info, notify_fsid* fsid)
{
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++) {
        fsnotify_mark* mark = notify_iter_mark(iter_info, kind);
        if (!mark)
            continue;
        fsnotify_mark_connector* conn = READ_ONCE(mark->connector);
        if (!conn || !(READ_ONCE(conn->flags) & NCONN_HAS_FSID))
            continue;
        notify_fsid f = conn->fsid;
        if (WARN_ON_ONCE(!f.val[0] && !f.val[1]))
            continue;
        *fsid = f;
        return true;
    }
    return false;
}

ratelimit_state fanotify_encode_rs = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL,
                                                        DEFAULT_RATELIMIT_BURST);

// Stores the inode's file handle in the record; on failure the record keeps no handle.
void fanotify_store_handle(fanotify_event* ev, inode* in, gfp_t gfp)
{
    int dwords = 0;
    int type = 0;
    int bytes = 0;
    int err = -ENOENT;
    u8* ext = nullptr;
    ev->handle_type = FANOTIFY_HANDLE_NONE;
    ev->handle_len = 0;

    (void)exportfs_encode_inode_fh(in, nullptr, &dwords, nullptr);
    bytes = dwords << 2;
    if (!bytes)
        goto fail;
    err = -EINVAL;
    if (bytes > 255)
        goto fail;
    if (unsigned(bytes) > FANOTIFY_HANDLE_INLINE_BYTES) {
        err = -ENOMEM;
        ext = static_cast<u8*>(kmalloc(size_t(bytes), gfp));
        if (!ext)
            goto fail;
    }
    {
        u8* buf = ext ? ext : ev->ident.inline_bytes;
        type = exportfs_encode_inode_fh(in, reinterpret_cast<u32*>(buf), &dwords, nullptr);
    }
    err = -EINVAL;
    if (type <= 0 || type >= FANOTIFY_HANDLE_NONE || (dwords << 2) != bytes)
        goto fail;
    ev->handle_type = u8(type);
    ev->handle_len = u8(bytes);
    if (ext)
        ev->ident.ext_bytes = ext;
    return;
fail:
    kfree(ext);
    if (__ratelimit(&fanotify_encode_rs))
        pr_warn("fanotify: failed to encode fid (fsid=%x.%x, type=%d, bytes=%d, err=%i)\n",
                ev->ident.fsid.val[0], ev->ident.fsid.val[1], type, bytes, err);
}

// The identity of a record: the directory for events about its entries, else the object.
inode* fanotify_identity(inode* to_tell, u32 mask, const void* data, int data_kind)
{
    if (mask & FANOTIFY_ENTRY_EVENTS)
        return to_tell;
    if (const path* p = notify_data_path(data, data_kind))
        return d_inode(p->dentry);
    return notify_data_inode(data, data_kind);
}

void fanotify_mark_to_cache(fsnotify_mark* mark) { kmem_cache_free(fanotify_marks_cache, mark); }

}  // namespace

kmem_cache* fanotify_records_cache;
kmem_cache* fanotify_marks_cache;

varnu::pid* fanotify_current_pid(const notify_group* group)
{
    pid_type type = (group->fanotify_data.flags & FANI_REPORT_TID) ? PIDTYPE_PID : PIDTYPE_TGID;
    return get_task_pid(current, type);
}

int fanotify_deliver(notify_group* group, inode* inode, u32 mask, const void* data, int data_kind,
                     const hashed_name* name, u32 cookie, notify_iter_info* iter_info)
{
    bool fid_mode = group->fanotify_data.flags & FANI_REPORT_FID;
    const path* p = notify_data_path(data, data_kind);
    // The classic reader gets an open descriptor: only for objects it could open.
    if (!fid_mode && (!p || !(d_is_reg(p->dentry) || d_is_dir(p->dentry))))
        return 0;

    u32 bits = fanotify_wanted_bits(mask, iter_info);
    if (fid_mode) {
        if (!(bits & ~FSN_ISDIR))
            return 0;
        bits &= FANOTIFY_REPORTED;
    } else {
        bits &= FANOTIFY_REPORTED_CLASSIC;
    }
    if (!bits)
        return 0;

    notify_fsid fsid = {};
    if (fid_mode && !fanotify_record_fsid(iter_info, &fsid))
        return 0;

    // An unlimited queue promises to lose nothing, so its records may not fail either.
    gfp_t gfp = GFP_KERNEL_ACCOUNT;
    gfp |= group->max_events == NOTIFY_UNLIMITED_EVENTS ? __GFP_NOFAIL : __GFP_RETRY_MAYFAIL;
    // The record and its handle are charged to the group's memory cgroup, not to the task
    // that touched the object.
    active_memcg_scope charge(group->memcg);
    auto* ev = static_cast<fanotify_event*>(kmem_cache_alloc(fanotify_records_cache, gfp));
    if (!ev) {
        (void)notify_queue_event(group, group->overflow_event, nullptr);
        return -ENOMEM;
    }
    varnu::inode* id = fanotify_identity(inode, mask, data, data_kind);
    notify_init_event(&ev->base, id);
    ev->mask = bits;
    ev->pad = 0;
    ev->pid = fanotify_current_pid(group);
    if (fid_mode && id) {
        ev->ident.fsid = fsid;
        fanotify_store_handle(ev, id, gfp);
    } else if (!fid_mode && p) {
        ev->handle_type = FANOTIFY_HANDLE_PATH;
        ev->handle_len = 0;
        ev->path = *p;
        path_get(&ev->path);
    } else {
        ev->handle_type = FANOTIFY_HANDLE_NONE;
        ev->handle_len = 0;
    }
    if (notify_queue_event(group, &ev->base, fanotify_try_merge) != NOTIFY_QUEUED)
        fanotify_event_release(&ev->base);
    return 0;
}

void fanotify_event_release(notify_event* event)
{
    fanotify_event* ev = fanotify_record_of(event);
    if (ev->handle_type == FANOTIFY_HANDLE_PATH)
        path_put(&ev->path);
    else if (fanotify_holds_handle(ev) && ev->handle_len > FANOTIFY_HANDLE_INLINE_BYTES)
        kfree(ev->ident.ext_bytes);
    put_pid(ev->pid);
    kmem_cache_free(fanotify_records_cache, ev);
}

const notify_group_ops fanotify_group_ops = {
    .handle_event = fanotify_deliver,
    .free_group_priv = fanotify_group_release,
    .free_event = fanotify_event_release,
    .free_mark = fanotify_mark_to_cache,
};

}  // namespace varnu
