// Fanotify's user side: the group descriptor (read with the descriptors or file handles of
// the objects, poll, the readable-bytes ioctl, release and the fdinfo lines) and the init and
// mark system calls.
//
// Marks of a group change under its mark_mutex; records are read under the notification
// lock, and the descriptors of path records are opened after the record left the queue.
#include <uapi/varnu/capability.h>
#include <uapi/varnu/fanotify.h>
#include <uapi/varnu/fcntl.h>
#include <uapi/varnu/ioctls.h>
#include <varnu/anon_inodes.h>
#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/fanotify.h>
#include <varnu/fd_table.h>
#include <varnu/file.h>
#include <varnu/init.h>
#include <varnu/inode.h>
#include <varnu/memcontrol.h>
#include <varnu/mount.h>
#include <varnu/mutex.h>
#include <varnu/namei.h>
#include <varnu/pid.h>
#include <varnu/poll.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/seq_file.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/spinlock.h>
#include <varnu/super.h>
#include <varnu/uaccess.h>
#include <varnu/user_record.h>
#include <varnu/wait.h>

#include "../../mount.h"
#include "fanotify.h"

namespace varnu {

namespace {

static_assert(sizeof(fanotify_metadata_rec) == FANR_META_LEN);
static_assert(sizeof(fanotify_fid_rec) == 20);

// Event file flags a group may ask for: access mode, O_APPEND, O_NONBLOCK, O_DSYNC, large
// file, no access-time update, O_CLOEXEC and the sync bit.
constexpr unsigned FANOTIFY_FILE_FLAGS_OK = 0x001d1c03;
// Mark flags, kinds and actions.
constexpr unsigned FANOTIFY_MARK_FLAGS_END = 0x200;
constexpr unsigned FANOTIFY_MARK_KIND = FANM_MOUNT | FANM_FILESYSTEM;
constexpr unsigned FANOTIFY_MARK_ACTION = FANM_ADD | FANM_REMOVE | FANM_FLUSH;
// Mask bits a mark may ask for: the events, "children too" and "directories too".
constexpr u32 FANOTIFY_MARKABLE = 0x48001fff;
// Events about inodes rather than opened files: they need the identifier mode.
constexpr u32 FANOTIFY_ID_ONLY_EVENTS = 0xfc4;
constexpr u32 FANOTIFY_MFLAG_SURV_MODIFY = 0x40;

extern const file_operations fanotify_file_ops;

// What read hands out for a record in this group: the metadata and, in the identifier mode
// when the record has a handle, the identifier record with the handle.
u32 fanotify_id_record_len(const fanotify_event* ev) { return (u32(ev->handle_len) + 23) & ~3u; }

u32 fanotify_record_len(const notify_group* group, const fanotify_event* ev)
{
    u32 len = FANR_META_LEN;
    if ((group->fanotify_data.flags & FANI_REPORT_FID) && fanotify_holds_handle(ev))
        len += fanotify_id_record_len(ev);
    return len;
}

// Copies one dequeued record out, opening the object for a path record: its length, or an
// error (the record is lost either way).
ssize_t fanotify_copy_record(notify_group* group, fanotify_event* ev, char __user* buf)
{
    u32 len = fanotify_record_len(group, ev);
    fanotify_metadata_rec meta = {};
    meta.total_len = len;
    meta.vers = FANR_VERSION;
    meta.meta_len = FANR_META_LEN;
    meta.mask = ev->mask & FANOTIFY_REPORTED;
    meta.pid = pid_vnr(ev->pid);
    meta.fd = FANR_NO_FD;

    filp* f = nullptr;
    if (ev->handle_type == FANOTIFY_HANDLE_PATH) {
        unsigned f_flags = group->fanotify_data.f_flags;
        int fd = get_unused_fd_flags(f_flags);
        if (fd < 0)
            return fd;
        f = dentry_open(&ev->path, int(f_flags | FM_NONOTIFY), current_cred());
        if (IS_ERR(f)) {
            put_unused_fd(unsigned(fd));
            return PTR_ERR(f);
        }
        meta.fd = fd;
    }

    ssize_t ret = -EFAULT;
    if (user_copy_out(buf, &meta, sizeof meta))
        goto fault;
    if (len > FANR_META_LEN) {
        u32 info_len = fanotify_id_record_len(ev);
        fanotify_fid_rec fid = {};
        fid.record_type = FANR_TYPE_ID;
        fid.len = u16(info_len);
        fid.fsid[0] = s32(ev->ident.fsid.val[0]);
        fid.fsid[1] = s32(ev->ident.fsid.val[1]);
        fid.handle_len = ev->handle_len;
        fid.handle_kind = ev->handle_type;
        char __user* p = buf + sizeof meta;
        if (user_copy_out(p, &fid, sizeof fid))
            goto fault;
        p += sizeof fid;
        if (user_copy_out(p, fanotify_handle_bytes(ev), ev->handle_len))
            goto fault;
        p += ev->handle_len;
        if (clear_user(p, info_len - sizeof fid - ev->handle_len))
            goto fault;
    }
    if (f)
        fd_install(unsigned(meta.fd), f);
    return ssize_t(len);
fault:
    if (f) {
        put_unused_fd(unsigned(meta.fd));
        fput(f);
    }
    return ret;
}

size_t fanotify_event_size(notify_group* group, notify_event* event)
{
    return fanotify_record_len(group, fanotify_record_of(event));
}

ssize_t fanotify_copy_event(notify_group* group, notify_event* event, char __user* to)
{
    ssize_t ret = fanotify_copy_record(group, fanotify_record_of(event), to);
    // A file system that asks the open to be tried again has nothing to hand out for this
    // record: it is dropped without troubling the reader.
    return ret == -E_STALE_OPEN_RETRY ? 0 : ret;
}

ssize_t fanotify_file_read(filp* file, char __user* buf, size_t count, s64* pos)
{
    return notify_read_records(file, buf, count, fanotify_event_size, fanotify_copy_event);
}

// Answers to permission events would be written here; this system has none.
ssize_t fanotify_file_write(filp* file, const char __user* buf, size_t count, s64* pos)
{
    return -EINVAL;
}

long fanotify_file_ioctl(filp* file, unsigned cmd, unsigned long arg)
{
    auto* group = static_cast<notify_group*>(file->private_data);
    if (cmd != FIONREAD)
        return -ENOTTY;
    int send_len = 0;
    {
        spin_lock_guard g(&group->notification_lock);
        send_len = int(group->q_len * FANR_META_LEN);
    }
    return put_user(send_len, reinterpret_cast<int __user*>(arg));
}

int fanotify_file_release(inode* in, filp* file)
{
    auto* group = static_cast<notify_group*>(file->private_data);
    // Stop queueing first, so that the flush below leaves the queue empty for good.
    {
        spin_lock_guard g(&group->notification_lock);
        group->shutdown = true;
    }
    notify_flush_queue(group);
    wake_up(&group->fanotify_data.access_waitq);
    notify_group_destroy(group);
    return 0;
}

unsigned fanotify_mflags(const fsnotify_mark* mark)
{
    return (mark->flags & NMARK_IGNORED_SURV_MODIFY) ? FANOTIFY_MFLAG_SURV_MODIFY : 0;
}

void fanotify_show_mark(seq_file* m, fsnotify_mark* mark)
{
    fsnotify_mark_connector* conn = mark->connector;
    if (!conn)
        return;
    unsigned mflags = fanotify_mflags(mark);
    if (conn->type == NOBJ_INODE) {
        inode* in = igrab(container_of(conn->obj, &inode::i_fsnotify_marks));
        if (!in)
            return;
        seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x ",
                   (unsigned long)in->i_ino, unsigned(in->i_sb->s_dev), mflags, mark->mask,
                   mark->ignored_mask);
        notify_show_fhandle(m, in);
        seq_putc(m, '\n');
        iput(in);
    } else if (conn->type == NOBJ_MOUNT) {
        mount* mnt = container_of(conn->obj, &mount::mnt_marks);
        seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
                   unsigned(mnt->mnt_id), mflags, mark->mask, mark->ignored_mask);
    } else if (conn->type == NOBJ_SB) {
        superblock* sb = container_of(conn->obj, &superblock::s_fsnotify_marks);
        seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n",
                   unsigned(sb->s_dev), mflags, mark->mask, mark->ignored_mask);
    }
}

void fanotify_file_show(seq_file* m, filp* file)
{
    auto* group = static_cast<notify_group*>(file->private_data);
    seq_printf(m, "fanotify flags:%x event-flags:%x\n", group->fanotify_data.flags,
               group->fanotify_data.f_flags);
    notify_show_fdinfo(m, file, fanotify_show_mark);
}

const file_operations fanotify_file_ops = {
    .llseek = noop_llseek,
    .read = fanotify_file_read,
    .write = fanotify_file_write,
    .poll = notify_file_poll,
    .unlocked_ioctl = fanotify_file_ioctl,
    .compat_ioctl = fanotify_file_ioctl,
    .release = fanotify_file_release,
    .show_fdinfo = fanotify_file_show,
};

fanotify_event* fanotify_make_overflow(notify_group* group)
{
    auto* ev = static_cast<fanotify_event*>(kmem_cache_alloc(fanotify_records_cache, GFP_KERNEL));
    if (!ev)
        return nullptr;
    notify_init_event(&ev->base, nullptr);
    ev->mask = FSN_Q_OVERFLOW;
    ev->handle_type = FANOTIFY_HANDLE_NONE;
    ev->handle_len = 0;
    ev->pad = 0;
    ev->pid = fanotify_current_pid(group);
    return ev;
}

// Sets the group up after allocation: 0 or an error (the caller destroys the group).
int fanotify_setup_group(notify_group* group, unsigned flags, unsigned event_f_flags)
{
    fanotify_event* oevent = fanotify_make_overflow(group);
    if (!oevent)
        return -ENOMEM;
    group->overflow_event = &oevent->base;
    group->fanotify_data.f_flags = event_f_flags;
    list_init(&group->fanotify_data.access_list);
    __init_waitqueue_head(&group->fanotify_data.access_waitq, "&group->fanotify_data.access_waitq",
                          nullptr);
    switch (flags & (FANI_CLASS_CONTENT | FANI_CLASS_PRE_CONTENT)) {
    case 0:
        group->priority = 0;
        break;
    case FANI_CLASS_CONTENT:
        group->priority = 1;
        break;
    case FANI_CLASS_PRE_CONTENT:
        group->priority = 2;
        break;
    default:
        return -EINVAL;
    }
    group->max_events = FANOTIFY_QUEUE_LIMIT;
    if (flags & FANI_UNLIMITED_QUEUE) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        group->max_events = NOTIFY_UNLIMITED_EVENTS;
    }
    group->fanotify_data.max_marks = FANOTIFY_MARK_LIMIT;
    if (flags & FANI_UNLIMITED_MARKS) {
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        group->fanotify_data.max_marks = 0xffffffff;
    }
    return 0;
}

// The group behind fd, or -EBADF (not open) / -EINVAL (not a fanotify descriptor). The
// caller releases f.
notify_group* fanotify_group_of(int fd, fd_ref* f)
{
    *f = fd_ref_from_word(__fdget(unsigned(fd)));
    if (!f->file)
        return ERR_PTR<notify_group>(-EBADF);
    if (f->file->f_op != &fanotify_file_ops) {
        fdput(*f);
        return ERR_PTR<notify_group>(-EINVAL);
    }
    return static_cast<notify_group*>(f->file->private_data);
}

// The object a mark call names: the file at dfd without a path, else the path looked up
// from dfd, readable by the caller. On success p holds references.
int fanotify_mark_object(int dfd, const char __user* filename, path* p, unsigned flags)
{
    int ret;
    if (!filename) {
        fd_ref f = fd_ref_from_word(__fdget(unsigned(dfd)));
        if (!f.file)
            return -EBADF;
        ret = 0;
        if ((flags & FANM_ONLYDIR) && !S_ISDIR(f.file->f_inode->i_mode))
            ret = -ENOTDIR;
        if (!ret) {
            *p = f.file->f_path;
            path_get(p);
        }
        fdput(f);
    } else {
        unsigned lookup = 0;
        if (!(flags & FANM_DONT_FOLLOW))
            lookup |= WALK_FOLLOW;
        if (flags & FANM_ONLYDIR)
            lookup |= WALK_DIRECTORY;
        ret = user_path_at(dfd, filename, lookup, p);
    }
    if (ret)
        return ret;
    ret = inode_permission(d_inode(p->dentry), PERM_READ);
    if (ret)
        path_put(p);
    return ret;
}

// Identifier mode needs an object whose file system has a non-zero identifier, the same
// throughout (the object is not on a sub-volume), and that can decode handles again.
int fanotify_check_id_mode(const path* p, notify_fsid* fsid)
{
    s32 id[2] = {};
    int err = vfs_get_fsid(p->dentry, id);
    if (err)
        return err;
    if (!id[0] && !id[1])
        return -ENODEV;
    s32 root_id[2] = {};
    err = vfs_get_fsid(p->dentry->d_sb->s_root, root_id);
    if (err)
        return err;
    if (root_id[0] != id[0] || root_id[1] != id[1])
        return -EXDEV;
    const export_operations* ops = p->dentry->d_sb->s_export_op;
    if (!ops || !ops->fh_to_dentry)
        return -EOPNOTSUPP;
    fsid->val[0] = u32(id[0]);
    fsid->val[1] = u32(id[1]);
    return 0;
}

int fanotify_mark_add(notify_group* group, void** connp, unsigned kind, u32 bits, unsigned flags,
                      const notify_fsid* fsid)
{
    mutex_guard m(&group->mark_mutex);
    fsnotify_mark* mark = fsnotify_find_mark(connp, group);
    if (!mark) {
        // Refused only once the count is above the limit, so a group holds one mark past
        // it. The unlimited group's limit is the largest count: never passed.
        if (u32(atomic_read(&group->num_marks)) > group->fanotify_data.max_marks)
            return -ENOSPC;
        mark = static_cast<fsnotify_mark*>(kmem_cache_alloc(fanotify_marks_cache, GFP_KERNEL));
        if (!mark)
            return -ENOMEM;
        fsnotify_init_mark(mark, group);
        int ret = fsnotify_attach_mark(mark, connp, kind, false, fsid);
        if (ret) {
            fsnotify_put_mark(mark);
            return ret;
        }
    }
    bool recalc = false;
    {
        spin_lock_guard g(&mark->lock);
        if (!(flags & FANM_IGNORED_MASK)) {
            mark->mask |= bits;
            recalc = bits & ~notify_conn_mask(mark->connector);
        } else {
            mark->ignored_mask |= bits;
            if (flags & FANM_IGNORED_SURV_MODIFY)
                mark->flags |= NMARK_IGNORED_SURV_MODIFY;
        }
    }
    if (recalc)
        notify_recalc_mask(mark->connector);
    fsnotify_put_mark(mark);
    return 0;
}

int fanotify_mark_remove(notify_group* group, void** connp, u32 bits, unsigned flags)
{
    fsnotify_mark* mark;
    bool destroy;
    {
        mutex_guard m(&group->mark_mutex);
        mark = fsnotify_find_mark(connp, group);
        if (!mark)
            return -ENOENT;
        u32 removed = 0;
        {
            spin_lock_guard g(&mark->lock);
            if (!(flags & FANM_IGNORED_MASK)) {
                removed = mark->mask & bits;
                mark->mask &= ~bits;
            } else {
                mark->ignored_mask &= ~bits;
            }
            destroy = !mark->mask && !mark->ignored_mask;
        }
        if (removed & notify_conn_mask(mark->connector))
            notify_recalc_mask(mark->connector);
        if (destroy)
            notify_mark_detach(mark);
    }
    if (destroy)
        notify_mark_free(mark);
    fsnotify_put_mark(mark);
    return 0;
}

constexpr unsigned fanotify_kind_of(unsigned flags)
{
    return (flags & FANM_MOUNT) ? NOBJ_MOUNT : (flags & FANM_FILESYSTEM) ? NOBJ_SB : NOBJ_INODE;
}


}  // namespace

int fanotify_start()
{
    if (fanotify_records_cache)
        return 0;
    fanotify_marks_cache =
        kmem_cache_create("fsnotify_mark", sizeof(fsnotify_mark), 0, SLAB_PANIC, nullptr);
    fanotify_records_cache =
        kmem_cache_create("fanotify_event", sizeof(fanotify_event), 0, SLAB_PANIC, nullptr);
    return 0;
}
fs_initcall(fanotify_start);

void fanotify_group_release(notify_group* group)
{
    user_record* user = group->fanotify_data.user;
    if (user) {
        atomic_dec(&user->fanotify_listeners);
        user_record_put(user);
    }
}

long sys_fanotify_init(unsigned flags, unsigned event_f_flags)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & ~unsigned(FANI_ALL_FLAGS)) || (event_f_flags & ~FANOTIFY_FILE_FLAGS_OK) ||
        (event_f_flags & O_ACCMODE) == 3)
        return -EINVAL;
    if ((flags & FANI_REPORT_FID) && (flags & (FANI_CLASS_CONTENT | FANI_CLASS_PRE_CONTENT)))
        return -EINVAL;

    user_record* user = get_current_user_record();
    if (atomic_read(&user->fanotify_listeners) > FANOTIFY_USER_GROUP_LIMIT) {
        user_record_put(user);
        return -EMFILE;
    }
    notify_group* group = fsnotify_alloc_group(&fanotify_group_ops);
    if (IS_ERR(group)) {
        user_record_put(user);
        return PTR_ERR(group);
    }
    group->fanotify_data.user = user;
    group->fanotify_data.flags = flags;
    atomic_inc(&user->fanotify_listeners);
    group->memcg = get_mem_cgroup_from_mm(current->mm);

    int ret = fanotify_setup_group(group, flags, event_f_flags);
    if (ret)
        goto out_destroy;
    {
        int f_flags = O_RDWR | int(FM_NONOTIFY);
        if (flags & FANI_CLOEXEC)
            f_flags |= O_CLOEXEC;
        if (flags & FANI_NONBLOCK)
            f_flags |= O_NONBLOCK;
        ret = get_unused_fd_flags(unsigned(f_flags));
        if (ret < 0)
            goto out_destroy;
        int fd = ret;
        filp* file = anon_inode_getfile("[fanotify]", &fanotify_file_ops, group, f_flags);
        if (IS_ERR(file)) {
            put_unused_fd(unsigned(fd));
            ret = int(PTR_ERR(file));
            goto out_destroy;
        }
        // Reading the queue must not itself make events.
        file->f_mode |= FM_NONOTIFY;
        fd_install(unsigned(fd), file);
        return fd;
    }
out_destroy:
    notify_group_destroy(group);
    return ret;
}

long sys_fanotify_mark(int fanotify_fd, unsigned flags, u32 mask_hi, u32 mask_lo, int dfd,
                       const char __user* pathname)
{
    u32 mask = mask_lo;
    if (mask_hi || flags >= FANOTIFY_MARK_FLAGS_END)
        return -EINVAL;
    unsigned kind_bits = flags & FANOTIFY_MARK_KIND;
    if (kind_bits == FANOTIFY_MARK_KIND)
        return -EINVAL;
    switch (flags & FANOTIFY_MARK_ACTION) {
    case FANM_ADD:
    case FANM_REMOVE:
        if (!mask)
            return -EINVAL;
        break;
    case FANM_FLUSH:
        if (flags & ~(FANOTIFY_MARK_KIND | FANM_FLUSH))
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    if (mask & ~FANOTIFY_MARKABLE)
        return -EINVAL;

    fd_ref f;
    notify_group* group = fanotify_group_of(fanotify_fd, &f);
    if (IS_ERR(group))
        return PTR_ERR(group);
    unsigned kind = fanotify_kind_of(flags);
    bool fid_mode = group->fanotify_data.flags & FANI_REPORT_FID;
    int ret = 0;
    if ((mask & FANOTIFY_ID_ONLY_EVENTS) && (!fid_mode || kind == NOBJ_MOUNT)) {
        ret = -EINVAL;
        goto out;
    }
    if (flags & FANM_FLUSH) {
        notify_clear_group_marks(group, 1u << kind);
        goto out;
    }
    {
        path p;
        ret = fanotify_mark_object(dfd, pathname, &p, flags);
        if (ret)
            goto out;
        notify_fsid fsid = {};
        if (fid_mode)
            ret = fanotify_check_id_mode(&p, &fsid);
        if (!ret) {
            inode* in = d_inode(p.dentry);
            void** connp = kind == NOBJ_MOUNT ? notify_mount_connp(real_mount(p.mnt))
                           : kind == NOBJ_SB  ? notify_sb_connp(p.mnt->mnt_sb)
                                              : notify_inode_connp(in);
            if (flags & FANM_ADD) {
                // An ignored mask without "survives modification" on a file open for
                // writing would be cleared by the next write anyway.
                bool skip = kind == NOBJ_INODE && (flags & FANM_IGNORED_MASK) &&
                            !(flags & FANM_IGNORED_SURV_MODIFY) &&
                            atomic_read(&in->i_writecount) > 0;
                if (!skip)
                    ret = fanotify_mark_add(group, connp, kind, mask, flags,
                                            fid_mode ? &fsid : nullptr);
            } else {
                ret = fanotify_mark_remove(group, connp, mask, flags);
            }
        }
        path_put(&p);
    }
out:
    fdput(f);
    return ret;
}

}  // namespace varnu
