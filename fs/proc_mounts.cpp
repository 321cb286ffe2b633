// The text of the mount listings of a process ("mounts", "mountinfo", "mountstats"), one
// line per mount of its namespace as seen from its root directory, and the record iteration
// that produces them piece by piece.
//
// Iteration holds mount_tree_sem for reading between start and stop, so the namespace list
// cannot change within one read. Between reads a cached list position serves the next record
// at once, as long as the namespace's event value says nothing changed.
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/ktl/new.h>
#include <varnu/task_fs_info.h>
#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/super.h>
#include <varnu/wait.h>

#include "mount.h"

namespace varnu {

namespace {

// Device names, types and paths: space, tab, newline and backslash are escaped.
constexpr const char* LISTING_ESCAPE = " \t\n\\";

struct flag_text {
    u32 flag;
    const char* text;
};

constexpr flag_text superblock_flag_texts[] = {
    {SB_SYNCHRONOUS, ",sync"},
    {SB_DIRSYNC, ",dirsync"},
    {SB_MANDLOCK, ",mand"},
    {SB_LAZYTIME, ",lazytime"},
};

constexpr flag_text mount_flag_texts[] = {
    {MFLAG_NOSUID, ",nosuid"},     {MFLAG_NODEV, ",nodev"},
    {MFLAG_NOEXEC, ",noexec"},     {MFLAG_NOATIME, ",noatime"},
    {MFLAG_NODIRATIME, ",nodiratime"}, {MFLAG_RELATIME, ",relatime"},
};

template <size_t N>
void show_flags(seq_file* m, u32 flags, const flag_text (&texts)[N])
{
    for (const flag_text& t : texts) {
        if (flags & t.flag)
            seq_puts(m, t.text);
    }
}

// The device text: the file system's own, else the mount's source, else "none".
int show_device(seq_file* m, mount* r)
{
    superblock* sb = r->mnt.mnt_sb;
    if (sb->s_op && sb->s_op->show_devname)
        return sb->s_op->show_devname(m, r->mnt.mnt_root);
    seq_escape(m, r->mnt_source ? r->mnt_source : "none", LISTING_ESCAPE);
    return 0;
}

void show_type(seq_file* m, const superblock* sb)
{
    seq_escape(m, sb->s_type->name, LISTING_ESCAPE);
    if (sb->s_subtype && sb->s_subtype[0]) {
        seq_putc(m, '.');
        seq_escape(m, sb->s_subtype, LISTING_ESCAPE);
    }
}

// The mount point as the reader sees it: 0, SEQ_SKIP_RECORD when it lies outside the reader's
// root, or an error of the path builder.
int show_mountpoint(seq_file* m, mount_listing* l, mount* r)
{
    path mnt_path = {&r->mnt, r->mnt.mnt_root};
    return seq_path_under_root(m, &mnt_path, &l->root, LISTING_ESCAPE);
}

int show_sb_options(seq_file* m, mount* r)
{
    superblock* sb = r->mnt.mnt_sb;
    if (sb->s_op && sb->s_op->show_options)
        return sb->s_op->show_options(m, r->mnt.mnt_root);
    return 0;
}

// The entry at a position of the namespace list, or none.
list_head* list_entry_at(list_head* head, s64 pos)
{
    for (list_head* p = head->next; p != head; p = p->next) {
        if (pos-- == 0)
            return p;
    }
    return nullptr;
}

list_head* list_step(list_head* head, list_head* p)
{
    return (p && p->next != head) ? p->next : nullptr;
}

mount* listed_mount(list_head* p)
{
    return p ? container_of(p, &mount::mnt_list) : nullptr;
}

}  // namespace

int show_mounts_line(seq_file* m, mount_listing* l, mount* r)
{
    superblock* sb = r->mnt.mnt_sb;
    int err = show_device(m, r);
    if (err)
        return err;
    seq_putc(m, ' ');
    err = show_mountpoint(m, l, r);
    if (err)
        return err;
    seq_putc(m, ' ');
    show_type(m, sb);
    seq_puts(m, __mnt_is_readonly(&r->mnt) ? " ro" : " rw");
    show_flags(m, sb->s_flags, superblock_flag_texts);
    show_flags(m, r->mnt.mnt_flags, mount_flag_texts);
    err = show_sb_options(m, r);
    seq_puts(m, " 0 0\n");
    return err;
}

int show_mountinfo_line(seq_file* m, mount_listing* l, mount* r)
{
    superblock* sb = r->mnt.mnt_sb;
    seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, unsigned(sb->s_dev >> 20),
               unsigned(sb->s_dev & 0xfffff));
    if (sb->s_op && sb->s_op->show_path) {
        int err = sb->s_op->show_path(m, r->mnt.mnt_root);
        if (err)
            return err;
    } else {
        seq_dentry(m, r->mnt.mnt_root, LISTING_ESCAPE);
    }
    seq_putc(m, ' ');
    int err = show_mountpoint(m, l, r);
    if (err)
        return err;
    seq_puts(m, (r->mnt.mnt_flags & MFLAG_READONLY) ? " ro" : " rw");
    show_flags(m, r->mnt.mnt_flags, mount_flag_texts);

    if (mount_is_shared(r))
        seq_printf(m, " shared:%i", r->mnt_group_id);
    if (mount_is_slave(r)) {
        int master = r->mnt_master->mnt_group_id;
        int dominating = propagation_dominating_id(r, &l->root);
        seq_printf(m, " master:%i", master);
        if (dominating && dominating != master)
            seq_printf(m, " propagate_from:%i", dominating);
    }
    if ((r->mnt.mnt_flags & MFLAG_UNBINDABLE))
        seq_puts(m, " unbindable");

    seq_puts(m, " - ");
    show_type(m, sb);
    seq_putc(m, ' ');
    err = show_device(m, r);
    if (err)
        return err;
    seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
    show_flags(m, sb->s_flags, superblock_flag_texts);
    err = show_sb_options(m, r);
    seq_putc(m, '\n');
    return err;
}

int show_mountstats_line(seq_file* m, mount_listing* l, mount* r)
{
    superblock* sb = r->mnt.mnt_sb;
    seq_puts(m, "device ");
    if (sb->s_op && sb->s_op->show_devname) {
        int err = sb->s_op->show_devname(m, r->mnt.mnt_root);
        if (err)
            return err;
    } else if (r->mnt_source) {
        seq_escape(m, r->mnt_source, LISTING_ESCAPE);
    } else {
        seq_puts(m, "no device");
    }
    seq_puts(m, " mounted on ");
    int err = show_mountpoint(m, l, r);
    if (err)
        return err;
    seq_putc(m, ' ');
    seq_puts(m, "with fstype ");
    show_type(m, sb);
    if (sb->s_op && sb->s_op->show_stats) {
        seq_putc(m, ' ');
        err = sb->s_op->show_stats(m, r->mnt.mnt_root);
    }
    seq_putc(m, '\n');
    return err;
}

// ---- the open listing ----------------------------------------------------------------------

mount_listing* mount_listing_open(task_struct* task, mount_line_fn show)
{
    if (!task)
        return ERR_PTR<mount_listing>(-EINVAL);
    mount_namespace* ns;
    path root;
    {
        irq_save_guard irq;
        task_lock(task);
        if (!task->nsproxy || !task->nsproxy->mnt_ns) {
            task_unlock(task);
            return ERR_PTR<mount_listing>(-EINVAL);
        }
        ns = task->nsproxy->mnt_ns;
        get_mount_namespace(ns);
        if (!task->fs) {
            task_unlock(task);
            put_mount_namespace(ns);
            return ERR_PTR<mount_listing>(-ENOENT);
        }
        get_task_fs_root(task->fs, &root);
        task_unlock(task);
    }
    void* mem = kzalloc(sizeof(mount_listing), GFP_KERNEL);
    if (!mem) {
        path_put(&root);
        put_mount_namespace(ns);
        return ERR_PTR<mount_listing>(-ENOMEM);
    }
    auto* l = new (mem) mount_listing;
    l->ns = ns;
    l->root = root;
    l->show = show;
    l->poll_event = u32(ns->event);
    l->cached_event = ~0ull;
    return l;
}

void mount_listing_release(mount_listing* l)
{
    path_put(&l->root);
    put_mount_namespace(l->ns);
    kfree(l);
}

unsigned mount_listing_poll(mount_listing* l)
{
    // Readable always; error and priority once after each change of the namespace.
    constexpr unsigned POLL_READABLE = 0x41;
    constexpr unsigned POLL_CHANGED = 0x0a;
    unsigned res = POLL_READABLE;
    u32 event = u32(READ_ONCE(l->ns->event));
    if (l->poll_event != event) {
        l->poll_event = event;
        res |= POLL_CHANGED;
    }
    return res;
}

mount* mount_listing_start(mount_listing* l, s64 pos)
{
    down_read(&mount_tree_sem);
    list_head* head = &l->ns->list;
    if (l->cached_event == l->ns->event) {
        if (pos == l->cached_index)
            return listed_mount(l->cached_mount);
        if (pos == l->cached_index + 1) {
            l->cached_mount = list_step(head, l->cached_mount);
            l->cached_index = pos;
            return listed_mount(l->cached_mount);
        }
    }
    l->cached_event = l->ns->event;
    l->cached_mount = list_entry_at(head, pos);
    l->cached_index = pos;
    return listed_mount(l->cached_mount);
}

mount* mount_listing_next(mount_listing* l, mount* prev, s64* pos)
{
    l->cached_mount = list_step(&l->ns->list, &prev->mnt_list);
    l->cached_index = ++*pos;
    return listed_mount(l->cached_mount);
}

void mount_listing_stop(mount_listing* l)
{
    up_read(&mount_tree_sem);
}

int mount_listing_read(mount_listing* l, seq_file* m, s64* pos)
{
    int err = 0;
    s64 at = *pos;
    for (mount* r = mount_listing_start(l, at); r; r = mount_listing_next(l, r, &at)) {
        size_t before = m->count;
        int ret = l->show(m, l, r);
        if (ret == SEQ_SKIP_RECORD) {
            m->count = before;
            continue;
        }
        if (ret < 0) {
            m->count = before;
            err = ret;
            break;
        }
        if (seq_has_overflowed(m)) {
            // The record is written again, whole, by the next read.
            m->count = before;
            break;
        }
        *pos = at + 1;
    }
    mount_listing_stop(l);
    return err;
}

}  // namespace varnu
