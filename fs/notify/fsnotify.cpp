// Event dispatch: the marks of the inode, of the mount it was reached through and of its
// superblock are walked together, in group order, and each interested group's handler runs
// once with every kind whose mark belongs to it. Dispatch runs in the changing task, inside
// the SRCU read side of fsnotify_mark_srcu, and takes no sleeping lock.
//
// Also here: the parent-directory path of child events with its lazily refreshed
// parent-watched flags, the unmount walk, per-descriptor output and the hooks that the
// file-system core calls.
#include <varnu/atomic.h>
#include <varnu/bug.h>
#include <varnu/exportfs.h>
#include <varnu/file.h>
#include <varnu/fsnotify.h>
#include <varnu/inode.h>
#include <varnu/preempt.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>
#include <uapi/varnu/fcntl.h>

#include "../mount.h"
#include "file_event.h"

namespace varnu {

namespace {

atomic_t notify_cookie_counter;

constexpr bool watches_children(u32 mask)
{
    return (mask & FSN_ON_CHILD) && (mask & FSN_CHILD_EVENTS);
}

// Connectors are installed by compare-and-swap; the acquire pairs with it.
fsnotify_mark_connector* srcu_dereference_conn(void* const* connp)
{
    return static_cast<fsnotify_mark_connector*>(smp_load_acquire(connp));
}

fsnotify_mark* first_mark(void* const* connp)
{
    auto* conn = srcu_dereference_conn(connp);
    if (!conn)
        return nullptr;
    hlist_link* l = __atomic_load_n(&conn->list.first, __ATOMIC_CONSUME);
    return l ? container_of(l, &fsnotify_mark::obj_list) : nullptr;
}

fsnotify_mark* next_mark(fsnotify_mark* mark)
{
    hlist_link* l = __atomic_load_n(&mark->obj_list.next, __ATOMIC_CONSUME);
    return l ? container_of(l, &fsnotify_mark::obj_list) : nullptr;
}

// Picks the group that comes first among the current marks and the kinds that report to it.
notify_group* select_report(notify_iter_info* it)
{
    notify_group* best = nullptr;
    bool any = false;
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++) {
        fsnotify_mark* m = it->marks[kind];
        if (!m)
            continue;
        if (!any || notify_group_order(m->group, best) < 0)
            best = m->group;
        any = true;
    }
    it->report_mask = 0;
    if (!any)
        return nullptr;
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++)
        if (it->marks[kind] && it->marks[kind]->group == best)
            it->report_mask |= 1u << kind;
    return best;
}

void advance_reported(notify_iter_info* it)
{
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++)
        if (it->report_mask & (1u << kind))
            it->marks[kind] = next_mark(it->marks[kind]);
}

int send_to_group(notify_group* group, inode* to_tell, u32 mask, const void* data, int data_kind,
                  const hashed_name* name, u32 cookie, notify_iter_info* it)
{
    u32 test_mask = mask & FSN_ALL_EVENTS;
    u32 marks_mask = 0;
    u32 marks_ignored = 0;
    for (unsigned kind = 0; kind < NOBJ_COUNT; kind++) {
        fsnotify_mark* mark = notify_iter_mark(it, kind);
        if (!mark)
            continue;
        if (mask & FSN_MODIFY) {
            spin_lock_guard g(&mark->lock);
            if (!(mark->flags & NMARK_IGNORED_SURV_MODIFY))
                mark->ignored_mask = 0;
        }
        marks_mask |= mark->mask;
        marks_ignored |= mark->ignored_mask;
    }
    if (!(test_mask & marks_mask & ~marks_ignored))
        return 0;
    return group->ops->handle_event(group, to_tell, mask, data, data_kind, name, cookie, it);
}

}  // namespace

const path* notify_data_path(const void* data, int data_kind)
{
    return data_kind == NDATA_PATH ? static_cast<const path*>(data) : nullptr;
}

inode* notify_data_inode(const void* data, int data_kind)
{
    switch (data_kind) {
    case NDATA_PATH:
        return static_cast<const path*>(data)->dentry->d_inode;
    case NDATA_INODE:
        return static_cast<inode*>(const_cast<void*>(data));
    default:
        return nullptr;
    }
}

u32 fsnotify_get_cookie()
{
    return u32(atomic_inc_return(&notify_cookie_counter));
}

namespace {

// The walk of fsnotify, for an object that has marks somewhere. Kept out of line so that the
// common case of nothing marked returns without its register saves.
__noinline int notify_marked(inode* to_tell, mount* mnt, u32 mask, const void* data,
                             int data_kind, const hashed_name* name, u32 cookie)
{
    superblock* sb = to_tell->i_sb;
    u32 test_mask = mask & FSN_ALL_EVENTS;

    u32 outer_mask = READ_ONCE(sb->s_fsnotify_mask);
    if (mnt)
        outer_mask |= READ_ONCE(mnt->mnt_marks_mask);
    // A child's event reaches its directory's marks only, not those of the mount or the
    // superblock, which see the child's own event.
    if (mask & FSN_ON_CHILD)
        outer_mask = 0;

    // A modification is always walked: it may have to clear ignored masks.
    if (!(mask & FSN_MODIFY) && !(test_mask & (READ_ONCE(to_tell->i_fsnotify_mask) | outer_mask)))
        return 0;

    notify_iter_info it = {};
    it.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
    it.marks[NOBJ_INODE] = first_mark(&to_tell->i_fsnotify_marks);
    it.marks[NOBJ_SB] = first_mark(&sb->s_fsnotify_marks);
    if (mnt)
        it.marks[NOBJ_MOUNT] = first_mark(&mnt->mnt_marks);

    int ret = 0;
    while (notify_group* group = select_report(&it)) {
        ret = send_to_group(group, to_tell, mask, data, data_kind, name, cookie, &it);
        if (ret && (mask & FSN_PERM_EVENTS))
            break;
        ret = 0;
        advance_reported(&it);
    }
    srcu_read_unlock(&fsnotify_mark_srcu, it.srcu_idx);
    return ret;
}

// Whether the inode, its superblock or the mount (if any) has a mark at all.
bool any_marks(const inode* ino, const mount* mnt)
{
    return READ_ONCE(ino->i_fsnotify_marks) || READ_ONCE(ino->i_sb->s_fsnotify_marks) ||
           (mnt && READ_ONCE(mnt->mnt_marks));
}

}  // namespace

int fsnotify(inode* to_tell, u32 mask, const void* data, int data_kind, const hashed_name* name,
             u32 cookie)
{
    const path* p = notify_data_path(data, data_kind);
    mount* mnt = (p && p->mnt) ? real_mount(p->mnt) : nullptr;
    if (!any_marks(to_tell, mnt))
        return 0;
    return notify_marked(to_tell, mnt, mask, data, data_kind, name, cookie);
}

void notify_update_child_flags_dir(inode* dir)
{
    if (!S_ISDIR(dir->i_mode))
        return;
    bool watched = watches_children(READ_ONCE(dir->i_fsnotify_mask));
    // The dentry tree changes with preemption off on this single-processor build.
    preempt_disable();
    for (dentry* alias : hlist_entries(&dir->i_dentry, &dentry::d_alias_link)) {
        for (dentry* child : list_entries(&alias->d_children, &dentry::d_sibling)) {
            if (!child->d_inode)
                continue;
            if (watched)
                child->d_flags |= DENTRY_PARENT_WATCHED;
            else
                child->d_flags &= ~DENTRY_PARENT_WATCHED;
        }
    }
    preempt_enable();
}

namespace {

// The part of __fsnotify_parent for a dentry whose parent may watch it.
__noinline int notify_watching_parent(const path* path, dentry* d, u32 mask)
{
    dentry* parent = dget_parent(d);
    inode* p_inode = parent->d_inode;
    int ret = 0;
    u32 p_mask = p_inode ? READ_ONCE(p_inode->i_fsnotify_mask) : 0;
    if (!p_inode) {
        // A parent without an inode watches nothing.
    } else if (!watches_children(p_mask)) {
        // The flag is stale (the directory's marks changed): clear it for all its children.
        notify_update_child_flags_dir(p_inode);
    } else if (p_mask & mask & FSN_ALL_EVENTS) {
        dentry_name_snapshot snap;
        take_dentry_name_snapshot(&snap, d);
        mask |= FSN_ON_CHILD;
        if (path)
            ret = fsnotify(p_inode, mask, path, NDATA_PATH, &snap.name, 0);
        else
            ret = fsnotify(p_inode, mask, d->d_inode, NDATA_INODE, &snap.name, 0);
        release_dentry_name_snapshot(&snap);
    }
    dput(parent);
    return ret;
}

}  // namespace

int __fsnotify_parent(const path* path, dentry* d, u32 mask)
{
    if (!d)
        d = path->dentry;
    if (!(READ_ONCE(d->d_flags) & DENTRY_PARENT_WATCHED))
        return 0;
    return notify_watching_parent(path, d, mask);
}

void notify_sb_delete(superblock* sb)
{
    inode* held = nullptr;
    list_head* pos = &sb->s_inodes;
    for (;;) {
        inode* next = nullptr;
        preempt_disable();
        // The held inode keeps its place on the list, so the walk goes on from it.
        for (list_head* l = pos->next; l != &sb->s_inodes; l = l->next) {
            inode* ino = container_of(l, &inode::i_sb_list);
            if (ino->i_state & (I_FREEING | I_WILL_FREE | I_NEW))
                continue;
            if (!atomic_read(&ino->i_count))
                continue;
            atomic_inc(&ino->i_count);
            next = ino;
            break;
        }
        preempt_enable();
        if (held)
            iput(held);
        if (!next)
            break;
        held = next;
        pos = &next->i_sb_list;
        fsnotify(next, FSN_UNMOUNT, next, NDATA_INODE, nullptr, 0);
        __fsnotify_inode_delete(next);
        _cond_resched();
    }
    wait_var_event(&sb->s_fsnotify_inode_refs,
                   [&] { return !atomic_read(&sb->s_fsnotify_inode_refs); });
    notify_destroy_object_marks(&sb->s_fsnotify_marks);
}

void notify_show_fdinfo(seq_file* m, filp* file, void (*show)(seq_file* m, fsnotify_mark* mark))
{
    auto* group = static_cast<notify_group*>(file->private_data);
    mutex_guard g(&group->mark_mutex);
    for (fsnotify_mark* mark : list_entries(&group->marks_list, &fsnotify_mark::g_list)) {
        show(m, mark);
        if (seq_has_overflowed(m))
            break;
    }
}

void notify_show_fhandle(seq_file* m, inode* inode)
{
    constexpr int MAX_HANDLE_WORDS = 32;  // 128 bytes
    u32 fh[MAX_HANDLE_WORDS];
    int words = MAX_HANDLE_WORDS;
    int type = exportfs_encode_inode_fh(inode, fh, &words, nullptr);
    if (type < 0 || type == 255 || words <= 0) {
        WARN_ONCE(1, "Can't encode file handler for inotify: %d\n", type);
        return;
    }
    int bytes = words * 4;
    seq_printf(m, "fhandle-bytes:%x fhandle-type:%x f_handle:", unsigned(bytes), unsigned(type));
    const auto* b = reinterpret_cast<const u8*>(fh);
    for (int i = 0; i < bytes; i++)
        seq_printf(m, "%02x", unsigned(b[i]));
}

// ---- the hooks of the file-system core ----

namespace {

__noinline int notify_file_event(filp* file, u32 mask)
{
    const path* p = &file->f_path;
    int ret = __fsnotify_parent(p, nullptr, mask);
    if (ret)
        return ret;
    return fsnotify(file->f_inode, mask, p, NDATA_PATH, nullptr, 0);
}

}  // namespace

// The events of every read and write: with no parent watching and no mark anywhere, which is
// the common case, they return before any call.
int fsnotify_file_event(filp* file, u32 mask)
{
    if (!file_event_wanted(file))
        return 0;
    return notify_file_event(file, mask);
}

void fsnotify_dentry_event(dentry* d, u32 mask)
{
    inode* ino = d->d_inode;
    if (!ino)
        return;
    if (__fsnotify_parent(nullptr, d, mask))
        return;
    (void)fsnotify(ino, mask, ino, NDATA_INODE, nullptr, 0);
}

namespace {
u32 with_dir_flag(const inode* ino, u32 mask)
{
    return (ino && S_ISDIR(ino->i_mode)) ? mask | FSN_ISDIR : mask;
}
}  // namespace

void fsnotify_open(filp* file)
{
    u32 mask = FSN_OPEN;
    if (file->f_flags & OF_EXEC)
        mask |= FSN_OPEN_EXEC;
    (void)fsnotify_file_event(file, with_dir_flag(file->f_inode, mask));
}

// Every read and every write makes one of these two: the test is made here, without a
// further call, and the event's mask only once it is wanted.
void fsnotify_access(filp* file)
{
    if (file_event_wanted(file))
        (void)notify_file_event(file, with_dir_flag(file->f_inode, FSN_ACCESS));
}

void fsnotify_modify(filp* file)
{
    if (file_event_wanted(file))
        (void)notify_file_event(file, with_dir_flag(file->f_inode, FSN_MODIFY));
}

void fsnotify_attrib_change(dentry* d, u32 mask)
{
    fsnotify_dentry_event(d, mask);
}

void fsnotify_create(inode* dir, dentry* d)
{
    (void)fsnotify(dir, FSN_CREATE, d->d_inode, NDATA_INODE, &d->d_name, 0);
}

void fsnotify_mkdir(inode* dir, dentry* d)
{
    (void)fsnotify(dir, FSN_CREATE | FSN_ISDIR, d->d_inode, NDATA_INODE, &d->d_name, 0);
}

void fsnotify_link_count(inode* inode)
{
    (void)fsnotify(inode, FSN_ATTRIB, inode, NDATA_INODE, nullptr, 0);
}

void fsnotify_link(inode* dir, inode* target, dentry* new_dentry)
{
    fsnotify_link_count(target);
    (void)fsnotify(dir, FSN_CREATE, target, NDATA_INODE, &new_dentry->d_name, 0);
}

void fsnotify_delete(inode* dir, inode* victim, dentry* d)
{
    (void)fsnotify(dir, with_dir_flag(victim, FSN_DELETE), victim, NDATA_INODE, &d->d_name, 0);
}

void fsnotify_inoderemove(inode* inode)
{
    (void)fsnotify(inode, with_dir_flag(inode, FSN_DELETE_SELF), inode, NDATA_INODE, nullptr, 0);
    __fsnotify_inode_delete(inode);
}

void fsnotify_move(inode* old_dir, inode* new_dir, const hashed_name* old_name, bool is_dir,
                   inode* target, dentry* moved)
{
    inode* source = moved->d_inode;
    u32 cookie = fsnotify_get_cookie();
    u32 old_dir_mask = FSN_MOVED_FROM;
    u32 new_dir_mask = FSN_MOVED_TO;
    if (old_dir == new_dir)
        old_dir_mask |= FSN_DN_RENAME;
    if (is_dir) {
        old_dir_mask |= FSN_ISDIR;
        new_dir_mask |= FSN_ISDIR;
    }
    (void)fsnotify(old_dir, old_dir_mask, source, NDATA_INODE, old_name, cookie);
    (void)fsnotify(new_dir, new_dir_mask, source, NDATA_INODE, &moved->d_name, cookie);
    if (target)
        fsnotify_link_count(target);
    if (source)
        (void)fsnotify(source, is_dir ? FSN_MOVE_SELF | FSN_ISDIR : FSN_MOVE_SELF, source,
                       NDATA_INODE, nullptr, 0);
}

}  // namespace varnu
