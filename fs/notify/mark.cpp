// Notification marks and the connectors that hang them on inodes, mounts and superblocks.
//
// A mark is alive and attached from fsnotify_attach_mark until it is destroyed; while it has
// references it stays on its connector's list, where dispatch may be walking it inside the
// SRCU read side. So the last reference only takes it off the list; the mark itself (and a
// connector that lost its last mark) is freed by the reapers after an SRCU grace period.
//
// Locks: group mark_mutex -> mark lock -> connector lock; destroy_lock is a leaf. A
// connector's list is changed under its lock only; the object's connector field is set by a
// compare-and-swap and cleared under the connector lock.
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/fsnotify_core.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/kernel.h>
#include <varnu/panic.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../mount.h"

#include <asm/test_taps.h>

namespace varnu {

DEFINE_STATIC_SRCU(fsnotify_mark_srcu);
atomic_t notify_connectors_attached = ATOMIC_INIT(0);

namespace {

kmem_cache* notify_conn_cache;

// Guards both destroy lists.
DEFINE_SPINLOCK(destroy_lock);
list_head mark_destroy_list = list_head_init(mark_destroy_list);
fsnotify_mark_connector* conn_destroy_list;

void notify_mark_reaper(work_item* work);
void notify_conn_reaper(work_item* work);

delayed_work_item mark_reaper_work;
work_item conn_reaper_work = WORK_INITIALIZER(conn_reaper_work, notify_conn_reaper);

// The delay that lets a burst of puts share one grace period.
constexpr unsigned long MARK_REAPER_DELAY = 1;

u32* conn_obj_mask(fsnotify_mark_connector* conn)
{
    switch (conn->type) {
    case NOBJ_INODE:
        return &container_of(conn->obj, &inode::i_fsnotify_marks)->i_fsnotify_mask;
    case NOBJ_MOUNT:
        return &container_of(conn->obj, &mount::mnt_marks)->mnt_marks_mask;
    case NOBJ_SB:
        return &container_of(conn->obj, &superblock::s_fsnotify_marks)->s_fsnotify_mask;
    default:
        return nullptr;
    }
}

inode* conn_inode(fsnotify_mark_connector* conn)
{
    return conn->type == NOBJ_INODE ? container_of(conn->obj, &inode::i_fsnotify_marks) : nullptr;
}

fsnotify_mark* mark_of(hlist_link* l) { return l ? container_of(l, &fsnotify_mark::obj_list) : nullptr; }

// The object's connector with its lock held, or null when it has none (or only one that is
// being detached). The SRCU read side keeps the connector from being freed between the load
// and the lock; once locked and attached it cannot be detached, so it stays.
fsnotify_mark_connector* lock_connector(void** connp)
{
    int idx = srcu_read_lock(&fsnotify_mark_srcu);
    auto* conn = smp_load_acquire(reinterpret_cast<fsnotify_mark_connector**>(connp));
    if (conn) {
        spin_lock(&conn->lock);
        if (conn->type == NOBJ_DETACHED) {
            spin_unlock(&conn->lock);
            conn = nullptr;
        }
    }
    srcu_read_unlock(&fsnotify_mark_srcu, idx);
    return conn;
}

// Under the connector lock. Returns the new mask.
u32 recalc_mask_locked(fsnotify_mark_connector* conn)
{
    u32 new_mask = 0;
    for (fsnotify_mark* m : hlist_entries(&conn->list, &fsnotify_mark::obj_list))
        if (m->flags & NMARK_ATTACHED)
            new_mask |= m->mask;
    if (u32* mask = conn_obj_mask(conn))
        WRITE_ONCE(*mask, new_mask);
    return new_mask;
}

// Dispatch walks the list without the lock: the new link is complete before it is published.
void hlist_insert_before_rcu(hlist_link* n, hlist_link* next)
{
    n->prev_link = next->prev_link;
    n->next = next;
    smp_store_release(n->prev_link, n);
    next->prev_link = &n->next;
}

void hlist_insert_after_rcu(hlist_link* prev, hlist_link* n)
{
    n->next = prev->next;
    n->prev_link = &prev->next;
    smp_store_release(&prev->next, n);
    if (n->next)
        n->next->prev_link = &n->next;
}

// Under the connector lock: the object forgets its connector. Returns the inode whose
// reference the caller drops after the lock (counted in the superblock until then).
inode* notify_conn_detach(fsnotify_mark_connector* conn)
{
    if (conn->type == NOBJ_DETACHED)
        return nullptr;
    inode* ino = conn_inode(conn);
    if (u32* mask = conn_obj_mask(conn))
        WRITE_ONCE(*mask, 0u);
    if (ino)
        atomic_inc(&ino->i_sb->s_fsnotify_inode_refs);
    WRITE_ONCE(*conn->obj, static_cast<void*>(nullptr));
    atomic_dec(&notify_connectors_attached);
    conn->obj = nullptr;
    conn->type = NOBJ_DETACHED;
    return ino;
}

void drop_conn_inode(inode* ino)
{
    if (!ino)
        return;
    superblock* sb = ino->i_sb;
    iput(ino);
    if (atomic_dec_and_test(&sb->s_fsnotify_inode_refs))
        wake_up_var(&sb->s_fsnotify_inode_refs);
}

void queue_conn_destroy(fsnotify_mark_connector* conn)
{
    {
        spin_lock_guard g(&destroy_lock);
        conn->destroy_next = conn_destroy_list;
        conn_destroy_list = conn;
    }
    queue_work(system_unbound_wq, &conn_reaper_work);
}

void notify_mark_final_free(fsnotify_mark* mark)
{
    notify_group* group = mark->group;
    if (WARN_ON_ONCE(!group))
        return;
    group->ops->free_mark(mark);
    fsnotify_put_group(group);
}

void notify_conn_reaper(work_item* work)
{
    fsnotify_mark_connector* list;
    {
        spin_lock_guard g(&destroy_lock);
        list = conn_destroy_list;
        conn_destroy_list = nullptr;
    }
    if (!list)
        return;
    synchronize_srcu(&fsnotify_mark_srcu);
    while (list) {
        fsnotify_mark_connector* next = list->destroy_next;
        kmem_cache_free(notify_conn_cache, list);
        list = next;
    }
}

void notify_mark_reaper(work_item* work)
{
    list_head private_list = list_head_init(private_list);
    {
        spin_lock_guard g(&destroy_lock);
        list_join_front_init(&mark_destroy_list, &private_list);
    }
    if (list_empty(&private_list))
        return;
    synchronize_srcu(&fsnotify_mark_srcu);
    for (fsnotify_mark* mark : list_entries_safe(&private_list, &fsnotify_mark::g_list)) {
        list_unlink_init(&mark->g_list);
        notify_mark_final_free(mark);
    }
}

// Installs a new connector on the object; losing a race to another creator is not an error.
int attach_connector(void** connp, unsigned kind, const notify_fsid* fsid)
{
    auto* conn = static_cast<fsnotify_mark_connector*>(kmem_cache_alloc(notify_conn_cache, GFP_KERNEL));
    if (!conn)
        return -ENOMEM;
    spin_lock_init(&conn->lock);
    conn->type = static_cast<u16>(kind);
    conn->flags = 0;
    conn->fsid = {};
    if (fsid) {
        conn->fsid = *fsid;
        conn->flags = NCONN_HAS_FSID;
    }
    conn->obj = connp;
    hlist_init(&conn->list);
    inode* ino = nullptr;
    if (kind == NOBJ_INODE) {
        ino = igrab(container_of(connp, &inode::i_fsnotify_marks));
        if (!ino) {
            kmem_cache_free(notify_conn_cache, conn);
            return -ENOENT;
        }
    }
    tap_notify_conn_install(connp);
    if (cmpxchg(connp, static_cast<void*>(nullptr), static_cast<void*>(conn)) != nullptr) {
        if (ino)
            iput(ino);
        kmem_cache_free(notify_conn_cache, conn);
        return 0;
    }
    // Counted after it is published: until the caller links its mark, the connector's list is
    // empty, so an event that found the count still 0 in between had no one to reach anyway.
    atomic_inc(&notify_connectors_attached);
    return 0;
}

ratelimit_state fsid_warn_rs = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

int add_mark_list(fsnotify_mark* mark, void** connp, unsigned kind, bool allow_dups,
                  const notify_fsid* fsid)
{
    if (WARN_ON(kind >= NOBJ_COUNT))
        return -EINVAL;
    if (fsid && WARN_ON_ONCE(!fsid->val[0] && !fsid->val[1]))
        return -ENODEV;

    // A connector being detached has already left the object's field, so the next look
    // finds none (and makes one) or a new one.
    fsnotify_mark_connector* conn;
    while (!(conn = lock_connector(connp))) {
        int err = attach_connector(connp, kind, fsid);
        if (err)
            return err;
    }

    int err = 0;
    if (fsid) {
        if (!(conn->flags & NCONN_HAS_FSID)) {
            conn->fsid = *fsid;
            barrier();
            conn->flags |= NCONN_HAS_FSID;
        } else if (conn->fsid.val[0] != fsid->val[0] || conn->fsid.val[1] != fsid->val[1]) {
            if (__ratelimit(&fsid_warn_rs))
                pr_warn("%s: fsid mismatch on object of type %u: %x.%x != %x.%x\n",
                        "fsnotify_add_mark_list", unsigned(conn->type), fsid->val[0],
                        fsid->val[1], conn->fsid.val[0], conn->fsid.val[1]);
            err = -EXDEV;
        }
    }
    if (!err) {
        fsnotify_mark* last = nullptr;
        bool added = false;
        for (fsnotify_mark* lmark : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
            last = lmark;
            if (lmark->group == mark->group && (lmark->flags & NMARK_ATTACHED) && !allow_dups) {
                err = -EEXIST;
                break;
            }
            if (notify_group_order(lmark->group, mark->group) >= 0) {
                hlist_insert_before_rcu(&mark->obj_list, &lmark->obj_list);
                added = true;
                break;
            }
        }
        if (!err && !added) {
            if (last)
                hlist_insert_after_rcu(&last->obj_list, &mark->obj_list);
            else
                hlist_push_front_rcu(&mark->obj_list, &conn->list);
        }
        if (!err)
            WRITE_ONCE(mark->connector, conn);
    }
    spin_unlock(&conn->lock);
    return err;
}

}  // namespace

// Once: host tests call it from each fixture.
void fsnotify_init()
{
    if (notify_conn_cache)
        return;
    if (init_srcu_struct(&fsnotify_mark_srcu))
        panic("initializing fsnotify_mark_srcu");
    notify_conn_cache = kmem_cache_create("fsnotify_mark_connector", sizeof(fsnotify_mark_connector),
                                          alignof(fsnotify_mark_connector), SLAB_PANIC, nullptr);
    if (!notify_conn_cache)
        panic("initializing fsnotify_mark_srcu");
    INIT_DELAYED_WORK(&mark_reaper_work, notify_mark_reaper);
}

namespace {
int fsnotify_start()
{
    fsnotify_init();
    return 0;
}
}  // namespace
core_initcall(fsnotify_start);

int notify_group_order(const notify_group* a, const notify_group* b)
{
    if (a == b)
        return 0;
    if (!a)
        return 1;
    if (!b)
        return -1;
    if (a->priority != b->priority)
        return a->priority > b->priority ? -1 : 1;
    return reinterpret_cast<uintptr_t>(a) > reinterpret_cast<uintptr_t>(b) ? -1 : 1;
}

void** notify_inode_connp(inode* inode) { return &inode->i_fsnotify_marks; }
void** notify_mount_connp(mount* mnt) { return &mnt->mnt_marks; }
void** notify_sb_connp(superblock* sb) { return &sb->s_fsnotify_marks; }

u32 notify_conn_mask(fsnotify_mark_connector* conn)
{
    if (WARN_ON_ONCE(conn->type == NOBJ_DETACHED))
        return 0;
    return READ_ONCE(*conn_obj_mask(conn));
}

void notify_recalc_mask(fsnotify_mark_connector* conn)
{
    if (!conn)
        return;
    inode* ino;
    {
        spin_lock_guard g(&conn->lock);
        if (conn->type == NOBJ_DETACHED)
            return;
        recalc_mask_locked(conn);
        ino = conn_inode(conn);
    }
    if (ino)
        notify_update_child_flags_dir(ino);
}

void fsnotify_init_mark(fsnotify_mark* mark, notify_group* group)
{
    __builtin_memset(static_cast<void*>(mark), 0, sizeof(*mark));
    spin_lock_init(&mark->lock);
    refcount_set(&mark->refcnt, 1);
    list_init(&mark->g_list);
    hlist_link_init(&mark->obj_list);
    notify_group_get(group);
    mark->group = group;
}

void fsnotify_get_mark(fsnotify_mark* mark)
{
    WARN_ON_ONCE(!refcount_read(&mark->refcnt));
    refcount_inc(&mark->refcnt);
}

void fsnotify_put_mark(fsnotify_mark* mark)
{
    fsnotify_mark_connector* conn = READ_ONCE(mark->connector);
    if (!conn) {
        if (refcount_dec_and_test(&mark->refcnt))
            notify_mark_final_free(mark);
        return;
    }

    inode* ino = nullptr;
    bool free_conn = false;
    {
        spin_lock_guard g(&conn->lock);
        if (!refcount_dec_and_test(&mark->refcnt))
            return;
        hlist_unlink_rcu(&mark->obj_list);
        if (hlist_is_empty(&conn->list)) {
            ino = notify_conn_detach(conn);
            free_conn = true;
        } else if (conn->type != NOBJ_DETACHED) {
            recalc_mask_locked(conn);
        }
        WRITE_ONCE(mark->connector, static_cast<fsnotify_mark_connector*>(nullptr));
    }
    drop_conn_inode(ino);
    if (free_conn)
        queue_conn_destroy(conn);
    {
        spin_lock_guard g(&destroy_lock);
        list_push_back(&mark->g_list, &mark_destroy_list);
    }
    queue_delayed_work(system_unbound_wq, &mark_reaper_work, MARK_REAPER_DELAY);
}

int fsnotify_attach_mark(fsnotify_mark* mark, void** connp, unsigned kind, bool allow_dups,
                         const notify_fsid* fsid)
{
    notify_group* group = mark->group;
    BUG_ON(!mutex_is_locked(&group->mark_mutex));

    {
        spin_lock_guard g(&mark->lock);
        mark->flags |= NMARK_ALIVE | NMARK_ATTACHED;
    }
    list_push_front(&mark->g_list, &group->marks_list);
    atomic_inc(&group->num_marks);
    fsnotify_get_mark(mark);  // the group list's

    int err = add_mark_list(mark, connp, kind, allow_dups, fsid);
    if (err) {
        {
            spin_lock_guard g(&mark->lock);
            mark->flags &= ~(NMARK_ALIVE | NMARK_ATTACHED);
        }
        list_unlink_init(&mark->g_list);
        atomic_dec(&group->num_marks);
        fsnotify_put_mark(mark);
        return err;
    }
    if (mark->mask)
        notify_recalc_mask(mark->connector);
    return 0;
}

int fsnotify_add_mark(fsnotify_mark* mark, void** connp, unsigned kind, bool allow_dups,
                      const notify_fsid* fsid)
{
    mutex_guard m(&mark->group->mark_mutex);
    return fsnotify_attach_mark(mark, connp, kind, allow_dups, fsid);
}

fsnotify_mark* fsnotify_find_mark(void** connp, notify_group* group)
{
    fsnotify_mark_connector* conn = lock_connector(connp);
    if (!conn)
        return nullptr;
    fsnotify_mark* found = nullptr;
    for (fsnotify_mark* mark : hlist_entries(&conn->list, &fsnotify_mark::obj_list)) {
        if (mark->group == group && (mark->flags & NMARK_ATTACHED)) {
            fsnotify_get_mark(mark);
            found = mark;
            break;
        }
    }
    spin_unlock(&conn->lock);
    return found;
}

void notify_mark_detach(fsnotify_mark* mark)
{
    notify_group* group = mark->group;
    WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
    {
        spin_lock_guard g(&mark->lock);
        if (!(mark->flags & NMARK_ATTACHED))
            return;
        mark->flags &= ~NMARK_ATTACHED;
    }
    list_unlink_init(&mark->g_list);
    atomic_dec(&group->num_marks);
    fsnotify_put_mark(mark);  // the group list's
}

void notify_mark_free(fsnotify_mark* mark)
{
    notify_group* group = mark->group;
    {
        spin_lock_guard g(&mark->lock);
        if (!(mark->flags & NMARK_ALIVE))
            return;
        mark->flags &= ~NMARK_ALIVE;
    }
    if (group->ops->freeing_mark)
        group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(fsnotify_mark* mark, notify_group* group)
{
    {
        mutex_guard m(&group->mark_mutex);
        notify_mark_detach(mark);
    }
    notify_mark_free(mark);
}

void fsnotify_wait_marks_destroyed()
{
    flush_delayed_work(&mark_reaper_work);
}

void notify_clear_group_marks(notify_group* group, unsigned kinds)
{
    // One mark at a time: freeing a mark calls into the front end, which may take
    // mark_mutex itself.
    for (;;) {
        fsnotify_mark* victim = nullptr;
        {
            mutex_guard m(&group->mark_mutex);
            for (fsnotify_mark* mark : list_entries(&group->marks_list, &fsnotify_mark::g_list)) {
                fsnotify_mark_connector* conn = mark->connector;
                unsigned kind = conn ? unsigned(conn->type) : unsigned(NOBJ_DETACHED);
                if (kind < NOBJ_COUNT && !(kinds & (1u << kind)))
                    continue;
                victim = mark;
                break;
            }
            if (!victim)
                return;
            fsnotify_get_mark(victim);
            notify_mark_detach(victim);
        }
        notify_mark_free(victim);
        fsnotify_put_mark(victim);
    }
}

void notify_destroy_object_marks(void** connp)
{
    fsnotify_mark_connector* conn = lock_connector(connp);
    if (!conn)
        return;
    // The current mark is held, so it stays on the list and its link leads on.
    fsnotify_mark* old = nullptr;
    for (hlist_link* l = conn->list.first; l; l = l->next) {
        fsnotify_mark* mark = mark_of(l);
        fsnotify_get_mark(mark);
        spin_unlock(&conn->lock);
        if (old)
            fsnotify_put_mark(old);
        old = mark;
        fsnotify_destroy_mark(mark, mark->group);
        spin_lock(&conn->lock);
    }
    // The object lets go of the connector now, so that marks whose last references are held
    // elsewhere do not keep the inode alive.
    inode* ino = notify_conn_detach(conn);
    spin_unlock(&conn->lock);
    if (old)
        fsnotify_put_mark(old);
    drop_conn_inode(ino);
}

void __fsnotify_inode_delete(inode* inode)
{
    notify_destroy_object_marks(&inode->i_fsnotify_marks);
}

void notify_mount_delete(mount* mnt)
{
    notify_destroy_object_marks(&mnt->mnt_marks);
}

bool notify_pin_marks_for_wait(notify_iter_info* iter_info)
{
    notify_group* group = nullptr;
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++) {
        fsnotify_mark* mark = notify_iter_mark(iter_info, kind);
        if (!mark)
            continue;
        if (!refcount_inc_not_zero(&mark->refcnt)) {
            // Dying already: give back what was taken and let the caller skip the wait.
            for (unsigned k = 0; k < kind; k++)
                if (fsnotify_mark* held = notify_iter_mark(iter_info, k))
                    fsnotify_put_mark(held);
            return false;
        }
        group = mark->group;
    }
    if (group)
        atomic_inc(&group->user_waits);
    srcu_read_unlock(&fsnotify_mark_srcu, iter_info->srcu_idx);
    return true;
}

void notify_unpin_marks_for_wait(notify_iter_info* iter_info)
{
    iter_info->srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    notify_group* group = nullptr;
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++) {
        if (fsnotify_mark* mark = notify_iter_mark(iter_info, kind)) {
            group = mark->group;
            fsnotify_put_mark(mark);
        }
    }
    if (group && atomic_dec_and_test(&group->user_waits))
        wake_up(&group->notification_waitq);
}

}  // namespace varnu
