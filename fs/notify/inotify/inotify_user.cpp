// Inotify's user side: the instance file (read, poll, the readable-bytes ioctl, release and
// the fdinfo lines), the four system calls and the /proc/sys/fs/inotify limits.
//
// Watches of an instance change under its group's mark_mutex; the watch-descriptor map under
// the instance's id lock, which nests inside mark_mutex and takes nothing itself.
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/inotify.h>
#include <uapi/varnu/ioctls.h>
#include <varnu/anon_inodes.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/inotify.h>
#include <varnu/memcontrol.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/uaccess.h>
#include <varnu/cred.h>
#include <varnu/ucount.h>
#include <varnu/wait.h>

#include "inotify.h"

namespace varnu {

int inotify_max_user_instances = 128;
int inotify_max_user_watches = 8192;
int inotify_max_queued_events = 16384;

namespace {

static_assert(sizeof(inotify_user_record) == 16);

// Watch-mask bits add-watch accepts as "something asked for", and the bits a mark keeps.
constexpr u32 INOTIFY_ASKABLE = 0xf700efff;
constexpr u32 INOTIFY_MARK_KEEPS = 0x84000fff;

extern const file_operations inotify_file_ops;

// 0 for the lower bound of the limits.
int inotify_zero = 0;

// One more count of `type` for the user, or none when the user is at `max`. Only the
// initial user namespace exists, so its limit is the sysctl's.
ucounts* inotify_count_one(user_namespace* ns, kuid_t uid, ucount_type type, int max)
{
    ucounts* uc = ucount_inc(ns, uid, type);
    if (!uc)
        return nullptr;
    if (atomic_read(&uc->ucount[type]) > max) {
        ucount_dec(uc, type);
        return nullptr;
    }
    return uc;
}

// What read returns for a record: the 16-byte header and the name padded to a multiple of
// 16 with at least one zero byte.
u32 inotify_user_len(const inotify_record* rec)
{
    return rec->name_len ? (u32(rec->name_len) + 16) & ~15u : 0;
}

// Copies one dequeued record out: its size, or -EFAULT (the record is lost either way).
ssize_t inotify_copy_record(const inotify_record* rec, char __user* buf)
{
    u32 len = inotify_user_len(rec);
    inotify_user_record head = {rec->wd, rec->mask & INOTIFY_REPORTED, rec->cookie, len};
    if (user_copy_out(buf, &head, sizeof head))
        return -EFAULT;
    buf += sizeof head;
    if (len) {
        if (user_copy_out(buf, rec->name, size_t(rec->name_len)))
            return -EFAULT;
        if (clear_user(buf + rec->name_len, len - u32(rec->name_len)))
            return -EFAULT;
    }
    return ssize_t(sizeof head + len);
}

// A record's user form: the 16-byte header and the padded name.
size_t inotify_event_size(notify_group* group, notify_event* event)
{
    return sizeof(inotify_user_record) + inotify_user_len(to_inotify_record(event));
}

ssize_t inotify_copy_event(notify_group* group, notify_event* event, char __user* to)
{
    return inotify_copy_record(to_inotify_record(event), to);
}

ssize_t inotify_file_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    return notify_read_records(file, buf, count, inotify_event_size, inotify_copy_event);
}

long inotify_file_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* group = static_cast<notify_group*>(file->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    {
        spin_lock_guard g(&group->notification_lock);
        for (notify_event* e : list_entries(&group->notification_list, &notify_event::list))
            send_len += int(sizeof(inotify_user_record) + inotify_user_len(to_inotify_record(e)));
    }
    return put_user(send_len, reinterpret_cast<int __user*>(arg));
}

int inotify_file_release(inode* in, filp* file)
{
    notify_group_destroy(static_cast<notify_group*>(file->private_data));
    return 0;
}

inode* inotify_mark_inode(fsnotify_mark* mark)
{
    fsnotify_mark_connector* conn = mark->connector;
    if (!conn || conn->type != NOBJ_INODE)
        return nullptr;
    return container_of(conn->obj, &inode::i_fsnotify_marks);
}

void inotify_show_watch(seq_file* m, fsnotify_mark* mark)
{
    inode* in = inotify_mark_inode(mark);
    if (!in)
        return;
    // An inode on its way out is not shown.
    in = igrab(in);
    if (!in)
        return;
    seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x ",
               unsigned(inotify_watch_of(mark)->wd), (unsigned long)in->i_ino,
               unsigned(in->i_sb->s_dev), mark->mask & INOTIFY_EVENT_BITS, mark->ignored_mask);
    notify_show_fhandle(m, in);
    seq_putc(m, '\n');
    iput(in);
}

void inotify_file_show(seq_file* m, filp* file) { notify_show_fdinfo(m, file, inotify_show_watch); }

const file_operations inotify_file_ops = {
    .llseek = noop_llseek,
    .read = inotify_file_read,
    .poll = notify_file_poll,
    .unlocked_ioctl = inotify_file_ioctl,
    .compat_ioctl = inotify_file_ioctl,
    .release = inotify_file_release,
    .fasync = notify_group_fasync,
    .show_fdinfo = inotify_file_show,
};

// The instance's watch on the inode, updated to mask: its wd, or -EEXIST with
// INW_MASK_CREATE; -ENOENT when the inode has none. Needs mark_mutex.
int inotify_change_watch(notify_group* group, inode* in, u32 arg)
{
    fsnotify_mark* mark = fsnotify_find_inode_mark(in, group);
    if (!mark)
        return -ENOENT;
    int ret;
    if (arg & INW_MASK_CREATE) {
        ret = -EEXIST;
    } else {
        u32 new_mask = INOTIFY_MARK_ALWAYS | (arg & INOTIFY_MARK_KEEPS);
        u32 old_mask;
        {
            spin_lock_guard g(&mark->lock);
            old_mask = mark->mask;
            if (arg & INW_MASK_ADD)
                new_mask |= old_mask;
            mark->mask = new_mask;
        }
        // The inode's mask is the union of its marks' masks: a bit dropped here may be
        // nobody's any more, and a new one must reach it before events are filtered by it.
        if (old_mask != new_mask &&
            ((old_mask & ~new_mask) || (new_mask & ~READ_ONCE(in->i_fsnotify_mask))))
            notify_recalc_mask(mark->connector);
        ret = inotify_watch_of(mark)->wd;
    }
    fsnotify_put_mark(mark);
    return ret;
}

// Numbers, counts and attaches a new watch: its wd or an error. Needs mark_mutex.
int inotify_attach_new(notify_group* group, inotify_inode_mark* tmp, inode* in)
{
    int ret;
    idr_preload(GFP_KERNEL);
    {
        spin_lock_guard g(&group->inotify_data.idr_lock);
        ret = idr_alloc_cyclic(&group->inotify_data.idr, &tmp->fsn_mark, 1, 0, GFP_NOWAIT);
        if (ret >= 0) {
            // The map's reference.
            fsnotify_get_mark(&tmp->fsn_mark);
            tmp->wd = ret;
        }
    }
    idr_preload_end();
    if (ret < 0)
        return ret;

    ucounts* owner = group->inotify_data.ucounts;
    if (!inotify_count_one(owner->ns, owner->uid, UCOUNT_INOTIFY_WATCHES,
                           READ_ONCE(inotify_max_user_watches))) {
        inotify_remove_from_idr(group, tmp);
        return -ENOSPC;
    }
    ret = fsnotify_attach_inode_mark(&tmp->fsn_mark, in, false);
    if (ret) {
        // A mark that never became alive is never reported gone: its count goes back here.
        inotify_remove_from_idr(group, tmp);
        ucount_dec(owner, UCOUNT_INOTIFY_WATCHES);
        return ret;
    }
    return tmp->wd;
}

// A new watch: its wd or an error. Needs mark_mutex.
int inotify_place_watch(notify_group* group, inode* in, u32 arg)
{
    auto* tmp = static_cast<inotify_inode_mark*>(
        kmem_cache_alloc(inotify_marks_cache, GFP_KERNEL));
    if (!tmp)
        return -ENOMEM;
    fsnotify_init_mark(&tmp->fsn_mark, group);
    tmp->fsn_mark.mask = INOTIFY_MARK_ALWAYS | (arg & INOTIFY_MARK_KEEPS);
    tmp->wd = -1;
    int ret = inotify_attach_new(group, tmp, in);
    // The creator's reference: the map and the inode's list hold their own.
    fsnotify_put_mark(&tmp->fsn_mark);
    return ret;
}

int inotify_set_watch(notify_group* group, inode* in, u32 arg)
{
    mutex_guard m(&group->mark_mutex);
    int ret = inotify_change_watch(group, in, arg);
    if (ret == -ENOENT)
        ret = inotify_place_watch(group, in, arg);
    return ret;
}

notify_group* inotify_make_instance(unsigned max_events)
{
    notify_group* group = fsnotify_alloc_group(&inotify_group_ops);
    if (IS_ERR(group))
        return group;
    spin_lock_init(&group->inotify_data.idr_lock);
    idr_init(&group->inotify_data.idr);
    group->inotify_data.ucounts = nullptr;

    auto* oevent =
        static_cast<inotify_record*>(kmalloc(sizeof(inotify_record), GFP_KERNEL_ACCOUNT));
    if (!oevent) {
        notify_group_destroy(group);
        return ERR_PTR<notify_group>(-ENOMEM);
    }
    notify_init_event(&oevent->base, nullptr);
    oevent->mask = FSN_Q_OVERFLOW;
    oevent->wd = -1;
    oevent->cookie = 0;
    oevent->name_len = 0;
    group->overflow_event = &oevent->base;
    group->max_events = max_events;
    // The records queued to the instance are charged to its creator's group.
    group->memcg = get_mem_cgroup_from_mm(current->mm);

    group->inotify_data.ucounts =
        inotify_count_one(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES,
                          READ_ONCE(inotify_max_user_instances));
    if (!group->inotify_data.ucounts) {
        notify_group_destroy(group);
        return ERR_PTR<notify_group>(-EMFILE);
    }
    return group;
}

// The instance behind fd, or an error: -EBADF when fd is not open, -EINVAL when it is not
// an instance. The caller releases f.
notify_group* inotify_group_of(int fd, fd_ref* f)
{
    *f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f->file)
        return ERR_PTR<notify_group>(-EBADF);
    if (f->file->f_op != &inotify_file_ops) {
        fdput(*f);
        return ERR_PTR<notify_group>(-EINVAL);
    }
    return static_cast<notify_group*>(f->file->private_data);
}

sysctl_table inotify_table[] = {
    {.procname = "max_user_instances", .data = &inotify_max_user_instances, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &inotify_zero},
    {.procname = "max_user_watches", .data = &inotify_max_user_watches, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &inotify_zero},
    {.procname = "max_queued_events", .data = &inotify_max_queued_events, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = &inotify_zero},
    {},
};


}  // namespace

int inotify_start()
{
    if (inotify_marks_cache)
        return 0;
    inotify_marks_cache = kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark),
                                                  0, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
    (void)register_sysctl("fs/inotify", inotify_table);
    return 0;
}
fs_initcall(inotify_start);

long sys_inotify_init1(int flags)
{
    if (unsigned(flags) & ~unsigned(O_CLOEXEC | O_NONBLOCK))
        return -EINVAL;
    notify_group* group = inotify_make_instance(unsigned(READ_ONCE(inotify_max_queued_events)));
    if (IS_ERR(group))
        return PTR_ERR(group);
    int fd = anon_inode_getfd("inotify", &inotify_file_ops, group, O_RDONLY | flags);
    if (fd < 0)
        notify_group_destroy(group);
    return fd;
}

long sys_inotify_init() { return sys_inotify_init1(0); }

long sys_inotify_add_watch(int fd, const char __user* pathname, u32 mask)
{
    if ((mask & INW_REFUSED_BITS) || !(mask & INOTIFY_ASKABLE))
        return -EINVAL;
    fd_ref f;
    notify_group* group = inotify_group_of(fd, &f);
    if (IS_ERR(group))
        return PTR_ERR(group);
    if ((mask & INW_MASK_ADD) && (mask & INW_MASK_CREATE)) {
        fdput(f);
        return -EINVAL;
    }
    unsigned flags = 0;
    if (!(mask & INW_DONT_FOLLOW))
        flags |= WALK_FOLLOW;
    if (mask & INW_ONLYDIR)
        flags |= WALK_DIRECTORY;
    path p;
    int ret = user_path_at(AT_FDCWD, pathname, flags, &p);
    if (!ret) {
        ret = inode_permission(p.dentry->d_inode, PERM_READ);
        if (!ret)
            ret = inotify_set_watch(group, p.dentry->d_inode, mask);
        path_put(&p);
    }
    fdput(f);
    return ret;
}

long sys_inotify_rm_watch(int fd, s32 wd)
{
    fd_ref f;
    notify_group* group = inotify_group_of(fd, &f);
    if (IS_ERR(group))
        return PTR_ERR(group);
    fsnotify_mark* mark = nullptr;
    {
        spin_lock_guard g(&group->inotify_data.idr_lock);
        if (wd > 0)
            mark = static_cast<fsnotify_mark*>(idr_find(&group->inotify_data.idr, unsigned(wd)));
        if (mark)
            fsnotify_get_mark(mark);
    }
    int ret = -EINVAL;
    if (mark) {
        fsnotify_destroy_mark(mark, group);
        fsnotify_put_mark(mark);
        ret = 0;
    }
    fdput(f);
    return ret;
}

}  // namespace varnu
