// Opening by name: a path walk whose last component the open handles itself. It looks the name
// up or creates it (holding the directory lock exclusively for a creation), lets a file system
// create and open in one step, opens path-only files and unnamed temporary files, and truncates.
// Also the start routine's kernel-side opens and checks by name.
#include <varnu/fsnotify.h>
#include <varnu/namei.h>

#include <varnu/bug.h>
#include <varnu/capability.h>
#include <varnu/cred.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/rwsem.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/sysctl.h>
#include <varnu/uidgid.h>
#include <varnu/user_namespace.h>
#include <varnu/wait.h>
#include <uapi/varnu/fcntl.h>

#include "namei_walk.h"

namespace varnu {

// Turns a name and an open_request into an open filp. The two entry points set up the walk record,
// and open_attempts has walk_attempts repeat walk_path_open in a stricter mode after -ECHILD or
// -ESTALE, each try with a filp of its own. walk_path_open lets walk_components consume everything
// before the last component and gives that one to open_last, going round again while it returns 1
// for a trailing link. open_last, lookup_open and atomic_open share one open_last_state. Write
// access on a mount is taken before an inode lock and given back before the walk drops its
// position.
int sysctl_protected_fifos;
// 0 turns the rule off, 1 applies it in sticky directories that others may write to, and 2 extends
// it to group-writable ones. sysctl_protected_fifos uses the same levels.
int sysctl_protected_regular;

namespace {
// The table below refers to these bounds by address, so they need static storage.
int sysctl_zero = 0;
int sysctl_one = 1;
int sysctl_two = 2;
}  // namespace

// Each entry is one int with a lower and an upper bound: protected_symlinks takes 0 to 1, the
// other two take 0 to 2. The empty entry ends the table and has to stay last.
sysctl_table namei_sysctl_table[] = {
    {"protected_symlinks", &sysctl_protected_symlinks, sizeof(int), 0600, nullptr,
     proc_dointvec_minmax, nullptr, &sysctl_zero, &sysctl_one},
    {"protected_fifos", &sysctl_protected_fifos, sizeof(int), 0600, nullptr, proc_dointvec_minmax,
     nullptr, &sysctl_zero, &sysctl_two},
    {"protected_regular", &sysctl_protected_regular, sizeof(int), 0600, nullptr,
     proc_dointvec_minmax, nullptr, &sysctl_zero, &sysctl_two},
    {},
};

namespace {

using namespace walkcore;

// What a file system's one-step open leaves in the file's dentry until it says which one.
dentry* const DENTRY_NOT_SET = reinterpret_cast<dentry*>(-1l);

// Write access on the inode for a truncation: refused while writing to it is denied.
int get_inode_write_access(inode* ino)
{
    // A failed exchange reloads v, so the sign is tested again before each new try. A count of 2
    // becomes 3; a count of -1 gives -ETXTBSY and is left as it was.
    int v = atomic_read(&ino->i_writecount);
    do {
        if (v < 0)
            return -ETXTBSY;
    } while (!atomic_try_cmpxchg(&ino->i_writecount, &v, v + 1));
    return 0;
}

// Cuts an opened file to length 0 through notify_change. It raises i_writecount itself, since
// O_TRUNC can come with a read-only open, and lowers it again whether or not the change worked.
// The caller must hold write access on the mount.
int open_truncate(filp* file)
{
    dentry* d = file->f_path.dentry;
    inode* ino = d->d_inode;
    int err = get_inode_write_access(ino);
    if (err)
        return err;
    iattr attr = {};
    attr.ia_valid = ATTR_SIZE | ATTR_MTIME | ATTR_CTIME | ATTR_OPEN | ATTR_FILE;
    attr.ia_size = 0;
    attr.ia_file = file;
    inode_lock(ino);
    err = notify_change(d, &attr, nullptr);
    inode_unlock(ino);
    atomic_dec(&ino->i_writecount);
    return err;
}

// The checks of an open that the file's kind and flags call for.
int open_check_access(const path* p, int acc_mode, int flag)
{
    inode* ino = p->dentry->d_inode;
    if (!ino)
        return -ENOENT;
    switch (ino->i_mode & S_IFMT) {
    // step_into leaves a link as the position when nothing asked to follow it; an open of such a
    // position ends here.
    case S_IFLNK:
        return -ELOOP;
    case S_IFDIR:
        if (acc_mode & PERM_WRITE)
            return -EISDIR;
        break;
    case S_IFBLK:
    case S_IFCHR:
        if (!path_allows_devices(p))
            return -EACCES;
        // Only the local copy of the flag changes: O_TRUNC has no meaning for a device, and
        // dropping it keeps it from failing the append-only test below.
        flag &= ~O_TRUNC;
        break;
    case S_IFIFO:
    case S_IFSOCK:
        flag &= ~O_TRUNC;
        break;
    }
    int err = inode_permission(ino, acc_mode | PERM_OPEN);
    if (err)
        return err;
    // An append-only inode takes a write open only together with O_APPEND. O_RDONLY with O_TRUNC
    // passes the first test and is refused by the second.
    if (ino->i_flags & S_APPEND) {
        if ((flag & O_ACCMODE) != O_RDONLY && !(flag & O_APPEND))
            return -EPERM;
        if (flag & O_TRUNC)
            return -EPERM;
    }
    if ((flag & OF_NOATIME) && !inode_owner_or_capable(ino))
        return -EPERM;
    return 0;
}

// O_CREAT meeting an existing file in a sticky directory: the protected_fifos and
// protected_regular rules.
int may_create_in_sticky(u16 dir_mode, kuid_t dir_uid, const inode* ino)
{
    if ((!sysctl_protected_fifos && S_ISFIFO(ino->i_mode)) ||
        (!sysctl_protected_regular && S_ISREG(ino->i_mode)) || !(dir_mode & S_ISVTX) ||
        uid_eq(ino->i_uid, dir_uid) || uid_eq(current_fsuid(), ino->i_uid))
        return 0;
    // Take a directory of mode 01777 owned by uid 0 and a regular file owned by uid 1000: uid 1001
    // gets -EACCES from level 1 on. With mode 01770 level 1 lets the open through and level 2
    // refuses it.
    if ((dir_mode & S_IWOTH) ||
        ((dir_mode & S_IWGRP) && ((sysctl_protected_fifos >= 2 && S_ISFIFO(ino->i_mode)) ||
                                  (sysctl_protected_regular >= 2 && S_ISREG(ino->i_mode)))))
        return -EACCES;
    return 0;
}

// Whether the caller may create in the directory: its ids must mean something to the file
// system, and it needs write and search permission.
int may_create_here(const path* dir)
{
    // The id mapping is tested first: without one the new file's owner could not be expressed in
    // this file system, whatever the permission bits say.
    user_namespace* ns = dir->dentry->d_sb->s_user_ns;
    if (!kuid_has_mapping(ns, current_fsuid()) || !kgid_has_mapping(ns, current_fsgid()))
        return -EOVERFLOW;
    return inode_permission(dir->dentry->d_inode, PERM_WRITE | PERM_EXEC);
}

// op is the request as it came, while open_flag, acc_mode and mode are working copies that later
// steps narrow; lookup_open, for instance, clears O_CREAT when creating is not possible. A test of
// what the caller asked for has to read op.
struct open_last_state {
    const open_request* op;
    filp* file;
    int open_flag;
    int acc_mode;
    u16 mode;
    bool got_write;  // write access on the directory's mount
};

// A file system's one-step create and open. The dentry back with a reference, or an error.
dentry* atomic_open(walk_state* w, dentry* d, open_last_state* st, int create_error)
{
    inode* dir = w->path.dentry->d_inode;
    filp* file = st->file;
    int open_flag = st->open_flag;
    // An exclusive creation can only yield a new, empty file, so there is nothing to truncate.
    if ((open_flag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        open_flag &= ~O_TRUNC;
    if (w->flags & WALK_DIRECTORY)
        open_flag |= O_DIRECTORY;
    // The marker tells "the file system said nothing" apart from a null dentry, which means that d
    // itself stands. It must not stay in the file once this function returns.
    file->f_path.dentry = DENTRY_NOT_SET;
    file->f_path.mnt = w->path.mnt;
    // Both access bits set is none of the three ordinary modes, so the file system is handed
    // O_RDWR in its place.
    unsigned passed = unsigned(open_flag);
    if ((passed & O_ACCMODE) == O_ACCMODE)
        passed = (passed & ~unsigned(O_ACCMODE)) | O_RDWR;
    int err = dir->i_op->atomic_open(dir, d, file, passed, st->mode);
    d_lookup_done(d);
    if (err) {
        // An unopened file still carries the marker and a mount it holds no reference on, so its
        // path is wiped before the caller drops the file.
        if (!(file->f_mode & FM_OPENED))
            file->f_path = {};
        dput(d);
        // The lookup failed because the name is missing, and creating it was already ruled out.
        // The reason for that, such as -EROFS, tells the caller more than -ENOENT.
        if (err == -ENOENT && create_error)
            err = create_error;
        return ERR_PTR<dentry>(err);
    }
    if (file->f_mode & FM_OPENED) {
        if (file->f_mode & FM_CREATED) {
            WARN_ON(!(open_flag & O_CREAT));
            fsnotify_create(dir, d);
            // The creator gets the access it asked for whatever the new mode says: a file created
            // with mode 0400 can still be open for writing.
            st->acc_mode = 0;
        }
        err = open_check_access(&file->f_path, st->acc_mode, open_flag);
        if (WARN_ON(err > 0))
            err = -EINVAL;
        if (err) {
            dput(d);
            return ERR_PTR<dentry>(err);
        }
        return d;
    }
    // Not opened: the file system only looked up or created, and leaves the dentry to continue
    // with in the file. The ordinary open in open_last then does the rest.
    dentry* chosen = file->f_path.dentry;
    file->f_path = {};
    if (WARN_ON(chosen == DENTRY_NOT_SET)) {
        dput(d);
        return ERR_PTR<dentry>(-EIO);
    }
    if (chosen && chosen != d) {
        // The reference on d is exchanged for the one that came with the chosen dentry, so the
        // caller still has exactly one to drop.
        dput(d);
        d = chosen;
    }
    if (file->f_mode & FM_CREATED)
        fsnotify_create(dir, d);
    if (d_is_negative(d)) {
        dput(d);
        return ERR_PTR<dentry>(create_error ? create_error : -ENOENT);
    }
    return d;
}

// With the directory locked: the last component found, or created. The dentry with a
// reference, or an error.
dentry* lookup_open(walk_state* w, open_last_state* st)
{
    dentry* dir = w->path.dentry;
    inode* dir_inode = dir->d_inode;
    filp* file = st->file;
    // A removed directory takes no new names. The test counts because the caller holds the
    // directory lock.
    if (dir_inode->i_flags & S_DEAD)
        return ERR_PTR<dentry>(-ENOENT);
    file->f_mode &= ~FM_CREATED;

    // Other lookups of the same name may sleep on this queue while d is in lookup. It lives on
    // this stack, so d_lookup_done has to run before the function returns, here or in atomic_open.
    wait_queue_head wq;
    init_waitqueue_head(&wq);
    dentry* d = d_lookup(dir, &w->last);
    for (;;) {
        if (!d) {
            d = d_alloc_parallel(dir, &w->last, &wq);
            if (IS_ERR(d))
                return d;
        }
        // A dentry still in lookup has no answer yet, so there is nothing to revalidate; the file
        // system is asked further down.
        if (d_in_lookup(d))
            break;
        int status = 1;
        if (d->d_flags & DENTRY_HAS_REVALIDATE_OP)
            status = d->d_op->check_valid(d, w->flags);
        if (status > 0)
            break;
        if (status < 0) {
            dput(d);
            return ERR_PTR<dentry>(status);
        }
        // A status of 0 means stale: the entry is thrown out and the next round allocates a new
        // one.
        d_invalidate(d);
        dput(d);
        d = nullptr;
    }
    if (d->d_inode)
        return d;

    // Kept and not returned at once, because the file may turn out to exist. On a read-only mount,
    // O_CREAT with O_RDONLY opens an existing file and gives -EROFS only for a missing one.
    int create_error = 0;
    bool one_step = dir_inode->i_op->atomic_open != nullptr;
    if (st->open_flag & O_CREAT) {
        // On a file system with POSIX ACLs the mode is passed on without the umask applied.
        if (!(dir->d_sb->s_flags & SB_POSIXACL))
            st->mode &= u16(~current_umask());
        if (!st->got_write) {
            create_error = -EROFS;
            st->open_flag &= ~O_CREAT;
            // Without write access the file system must not truncate in its one step, and O_EXCL
            // without O_CREAT would no longer say what was asked. A plain lookup is done and
            // open_last decides.
            if (st->open_flag & (O_EXCL | O_TRUNC))
                one_step = false;
        } else {
            create_error = may_create_here(&w->path);
            if (create_error) {
                st->open_flag &= ~O_CREAT;
                if (st->open_flag & O_EXCL)
                    one_step = false;
            }
        }
    } else if ((st->open_flag & (O_TRUNC | O_ACCMODE)) && !st->got_write) {
        // The same for an open that writes or truncates without creating: the name is looked up
        // only, and no one-step open is tried.
        one_step = false;
    }

    if (one_step)
        return atomic_open(w, d, st, create_error);

    if (d_in_lookup(d)) {
        dentry* res = dir_inode->i_op->lookup(dir_inode, d, w->flags);
        d_lookup_done(d);
        // The file system may answer with another dentry than the one it was given; that one
        // replaces d. Null means d was filled in.
        if (res) {
            dput(d);
            if (IS_ERR(res))
                return res;
            d = res;
        }
    }
    // O_CREAT is still set only if write access and the directory's permissions allowed the
    // creation.
    if (!d->d_inode && (st->open_flag & O_CREAT)) {
        file->f_mode |= FM_CREATED;
        int err = dir_inode->i_op->create
                      ? dir_inode->i_op->create(dir_inode, d, st->mode, st->open_flag & O_EXCL)
                      : -EACCES;
        if (err) {
            dput(d);
            return ERR_PTR<dentry>(err);
        }
        fsnotify_create(dir_inode, d);
    }
    if (create_error && !d->d_inode) {
        dput(d);
        return ERR_PTR<dentry>(create_error);
    }
    return d;
}

// The last component of an open: 0 with the file open, 1 with a link to follow, or an error.
int open_last(walk_state* w, filp* file, const open_request* op)
{
    open_last_state st = {op, file, op->open_flag, op->acc_mode, op->mode, false};
    bool will_truncate = false;
    int err;
    // Sampled while the position is still the parent directory; step_into moves the position to
    // the file, and the sticky-directory check needs the parent.
    u16 dir_mode = w->inode->i_mode;
    kuid_t dir_uid = w->inode->i_uid;

    // WALK_PARENT covered the leading components only. The intent flags tell the file system's
    // callbacks that this component is to be opened or created.
    w->flags &= ~WALK_PARENT;
    w->flags |= u32(op->intent);

    // The name ended in a dot component, was only slashes, or came through a link that jumped. No
    // name is left to look up, so nothing can be created here.
    if (w->last_type != LAST_NORMAL) {
        err = handle_dots(w);
        if (w->depth)
            walk_put_link(w);
        if (err)
            return err;
        goto complete;
    }

    {
        path p;
        inode* ino;
        u32 seq;
        if (!(st.open_flag & O_CREAT)) {
            // The character after the component is a slash only when the name had trailing ones:
            // for "dir/" last is "dir" with length 3 and name[3] is '/'. Such a name must lead to
            // a directory, through a link if need be.
            if (w->last.name[w->last.len])
                w->flags |= WALK_FOLLOW | WALK_DIRECTORY;
            int found = lookup_dcache_fast(w, &p, &ino, &seq);
            if (found < 0)
                return found;
            if (found > 0)
                goto step_in;
            // A result of 0 from lookup_dcache_fast implies that it left lock-free mode, which the
            // sleeping locks below depend on.
            BUG_ON(in_rcu(w));
        } else {
            // A creation sleeps on the directory lock, so the position needs real references
            // before that.
            err = walk_complete(w);
            if (err)
                return err;
            if (w->last.name[w->last.len])
                return -EISDIR;
        }

        // A refusal is only remembered in got_write, since the file may exist and need no write
        // access on the directory's mount.
        if (st.open_flag & (O_CREAT | O_TRUNC | O_ACCMODE))
            st.got_write = mnt_want_write(w->path.mnt) == 0;
        {
            inode* dir_inode = w->path.dentry->d_inode;
            bool excl_lock = st.open_flag & O_CREAT;
            if (excl_lock)
                inode_lock(dir_inode);
            else
                inode_lock_shared(dir_inode);
            dentry* d = lookup_open(w, &st);
            if (excl_lock)
                inode_unlock(dir_inode);
            else
                inode_unlock_shared(dir_inode);
            if (IS_ERR(d)) {
                err = int(PTR_ERR(d));
                goto out;
            }
            // The one-step open already finished the job. The position stays on the directory, so
            // the write access is dropped from the mount it was taken on.
            if (file->f_mode & FM_OPENED) {
                will_truncate = (op->open_flag & O_TRUNC) && !(file->f_mode & FM_CREATED) &&
                                S_ISREG(file->f_inode->i_mode);
                dput(d);
                err = 0;
                goto truncate;
            }
            p = {w->path.mnt, d};
        }
        // A new file is empty and its creator needs no permission on it. The position moves to it
        // on the same mount, so got_write stays valid until out.
        if (file->f_mode & FM_CREATED) {
            st.open_flag &= ~O_TRUNC;
            st.acc_mode = 0;
            if (w->depth)
                walk_put_link(w);
            path_to_walk(w, &p);
            w->inode = p.dentry->d_inode;
            goto check;
        }
        // Given back before mounts are crossed: the access belongs to the directory's mount, and
        // the position may be on another one afterwards. A truncation takes it anew on the file's
        // own mount.
        if (st.got_write) {
            mnt_drop_write(w->path.mnt);
            st.got_write = false;
        }
        err = walk_follow_managed(w, &p);
        if (err < 0)
            return err;
        if (d_is_negative(p.dentry)) {
            path_to_walk(w, &p);
            w->inode = nullptr;
            return -ENOENT;
        }
        // Reads op because the working copy may have lost O_CREAT, and an existing file must give
        // -EEXIST even where creating was impossible.
        if ((op->open_flag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) {
            path_to_walk(w, &p);
            w->inode = p.dentry->d_inode;
            return -EEXIST;
        }
        ino = p.dentry->d_inode;
        seq = 0;
    step_in:
        // The lookup is over, so the link body that last points into may go; step_into may need
        // the frame for a new link.
        if (w->depth)
            walk_put_link(w);
        err = step_into(w, &p, 0, ino, seq);
        if (err)
            return err;  // a link to follow, or an error
    }

complete:
    err = walk_complete(w);
    if (err)
        return err;
    if (st.open_flag & O_CREAT) {
        if (d_is_dir(w->path.dentry))
            return -EISDIR;
        err = may_create_in_sticky(dir_mode, dir_uid, w->path.dentry->d_inode);
        if (err)
            return err;
    }
    if ((w->flags & WALK_DIRECTORY) && !d_can_lookup(w->path.dentry))
        return -ENOTDIR;
    // O_TRUNC on anything but a regular file is ignored. No write access is held at this point on
    // any route to here, so taking it cannot count twice.
    will_truncate = (st.open_flag & O_TRUNC) && d_is_reg(w->path.dentry);
    if (will_truncate) {
        err = mnt_want_write(w->path.mnt);
        if (err)
            return err;
        st.got_write = true;
    }

check:
    err = open_check_access(&w->path, st.acc_mode, st.open_flag);
    if (!err) {
        BUG_ON(file->f_mode & FM_OPENED);
        err = open_path_file(&w->path, file);
    }

truncate:
    if (!err && will_truncate)
        err = open_truncate(file);
    // walk_path_open reads a positive result as a link to follow, so a stray positive value must
    // not get out.
    if (WARN_ON(err > 0))
        err = -EINVAL;

out:
    if (st.got_write)
        mnt_drop_write(w->path.mnt);
    return err;
}

// Makes an unnamed file in the directory the name leads to. After the swap p holds the child in
// place of the directory, so the one path_put releases the right dentry on success and on failure.
// The access mode passed is 0 because the file is new.
int open_tmpfile(walk_state* w, unsigned flags, const open_request* op, filp* file)
{
    path p;
    int err = walk_path_lookup(w, flags | WALK_DIRECTORY, &p);
    if (err)
        return err;
    err = mnt_want_write(p.mnt);
    if (!err) {
        dentry* child = vfs_tmpfile(p.dentry, op->mode, op->open_flag);
        if (IS_ERR(child)) {
            err = int(PTR_ERR(child));
        } else {
            dput(p.dentry);
            p.dentry = child;
            err = open_check_access(&p, 0, op->open_flag);
            if (!err) {
                file->f_path.mnt = p.mnt;
                err = finish_open(file, child, nullptr);
            }
        }
        mnt_drop_write(p.mnt);
    }
    path_put(&p);
    return err;
}

// Skips open_check_access: the walk's search permission on the directories is all that is asked,
// and links, devices and unreadable files can be opened this way.
int open_path_only(walk_state* w, unsigned flags, filp* file)
{
    path p;
    int err = walk_path_lookup(w, flags, &p);
    if (!err) {
        err = open_path_file(&p, file);
        path_put(&p);
    }
    return err;
}

// Owns the filp until it succeeds; on failure the filp is dropped, even if a file system had
// already opened it. A result from the open-file branches counts as success only with FM_OPENED
// set.
filp* walk_path_open(walk_state* w, const open_request* op, unsigned flags)
{
    filp* file = alloc_filp(u32(op->open_flag), current_cred());
    if (IS_ERR(file))
        return file;
    int err;
    if (file->f_flags & OF_TMPFILE) {
        err = open_tmpfile(w, flags, op, file);
    } else if (file->f_flags & OF_PATH) {
        err = open_path_only(w, flags, file);
    } else {
        const char* s = walk_path_init(w, flags);
        err = IS_ERR(s) ? int(PTR_ERR(s)) : 0;
        while (!err) {
            err = walk_components(w, s);
            if (err)
                break;
            err = open_last(w, file, op);
            if (err <= 0)
                break;
            // The link's own directories are not being opened or created, so the intent goes off
            // until open_last sets it again for the next last component.
            w->flags &= ~(WALK_OPEN | WALK_CREATE | WALK_EXCL);
            s = walk_follow_link(w);
            err = IS_ERR(s) ? int(PTR_ERR(s)) : 0;
        }
        walk_terminate(w);
    }
    if (!err) {
        if (!WARN_ON(!(file->f_mode & FM_OPENED)))
            return file;
        err = -EINVAL;
    }
    fput(file);
    // Turned into the code that makes walk_attempts try again: -ECHILD after a lock-free attempt
    // leads to reference mode, -ESTALE after that to full revalidation.
    if (err == -E_STALE_OPEN_RETRY)
        err = (flags & WALK_RCU) ? -ECHILD : -ESTALE;
    return ERR_PTR<filp>(err);
}

// Carries the request in and the file out through the single untyped argument of walk_attempts.
struct open_attempt {
    const open_request* op;
    filp* result;
};

filp* open_attempts(walk_state* w, unsigned flags, const open_request* op)
{
    open_attempt a = {op, nullptr};
    int err = walk_attempts(w, flags, [](walk_state* w, unsigned f, void* arg) {
        auto* a = static_cast<open_attempt*>(arg);
        filp* file = walk_path_open(w, a->op, f);
        if (IS_ERR(file))
            return int(PTR_ERR(file));
        a->result = file;
        return 0;
    }, &a);
    return err ? ERR_PTR<filp>(err) : a.result;
}

}  // namespace

bool path_allows_devices(const path* p)
{
    return !(p->mnt->mnt_flags & MFLAG_NODEV) && !(p->mnt->mnt_sb->s_iflags & SB_I_NODEV);
}

dentry* vfs_tmpfile(dentry* dir, u16 mode, int open_flag)
{
    inode* dir_inode = dir->d_inode;
    int err = inode_permission(dir_inode, PERM_WRITE | PERM_EXEC);
    if (err)
        return ERR_PTR<dentry>(err);
    if (!dir_inode->i_op->tmpfile)
        return ERR_PTR<dentry>(-EOPNOTSUPP);
    // No component can contain a slash, so this name cannot collide with a real entry of the
    // directory.
    hashed_name slash = {1, full_name_hash(dir, "/", 1), "/"};
    dentry* child = d_alloc(dir, &slash);
    if (!child)
        return ERR_PTR<dentry>(-ENOMEM);
    err = dir_inode->i_op->tmpfile(dir_inode, child, mode);
    if (err) {
        dput(child);
        return ERR_PTR<dentry>(err);
    }
    inode* ino = child->d_inode;
    if (!ino) {
        dput(child);
        return ERR_PTR<dentry>(-ENOENT);
    }
    // O_EXCL asks for a file that can never be given a name; without it the inode is marked as one
    // that may be linked in later.
    if (!(open_flag & O_EXCL)) {
        preempt_disable();
        ino->i_state |= I_LINKABLE;
        preempt_enable();
    }
    return child;
}

// The filename stays the caller's; it must outlive the walk, which points into its text.
filp* open_by_name_walk(int dfd, filename* pathname, const open_request* op)
{
    walk_state w;
    walk_state_begin(&w, dfd, pathname, nullptr);
    filp* file = open_attempts(&w, u32(op->lookup_flags), op);
    walk_state_end(&w);
    return file;
}

filp* open_by_name_from_root(dentry* root, vfsmount* mnt, const char* name,
                             const open_request* op)
{
    // The start is not itself subject to link following, so a link given as the root is refused
    // for an open.
    if (d_is_symlink(root) && (op->intent & WALK_OPEN))
        return ERR_PTR<filp>(-ELOOP);
    filename* fname = getname_from_kernel(name);
    if (IS_ERR(fname))
        return ERR_PTR<filp>(PTR_ERR(fname));
    path rootp = {mnt, root};
    walk_state w;
    walk_state_begin(&w, WALK_AT_CWD, fname, &rootp);
    // With WALK_ROOT the walk starts at rootp even for a name with a leading slash, and ".." stops
    // there. The walk only borrows rootp between attempts, so the caller must keep its references.
    filp* file = open_attempts(&w, u32(op->lookup_flags) | WALK_ROOT, op);
    walk_state_end(&w);
    put_filename(fname);
    return file;
}

// ---- the start routine's opens and checks by kernel name ----
//
// A task without a descriptor table (the first process, before anything gave it one) has no
// descriptors to open or duplicate: -EBADF.

int open_name_to_fd(const char* name, int flags, int mode)
{
    if (!current->files)
        return -EBADF;
    // The number is reserved first, so that running out of descriptors is noticed before the file
    // is opened. fd_install comes last, when nothing can fail any more.
    int fd = get_unused_fd_flags(unsigned(flags));
    if (fd < 0)
        return fd;
    filp* f = filp_open(name, flags, u16(mode));
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        return int(PTR_ERR(f));
    }
    fd_install(unsigned(fd), f);
    return fd;
}

int dup_descriptor(int fd)
{
    if (!current->files)
        return -EBADF;
    return int(sys_dup(unsigned(fd)));
}

int access_check_at(const char* name, int mode)
{
    path p;
    int err = kern_path(name, WALK_FOLLOW, &p);
    if (err)
        return err;
    // A mode without any of the three bits asks only whether the name resolves.
    if (mode & (PERM_EXEC | PERM_WRITE | PERM_READ))
        err = inode_permission(p.dentry->d_inode, mode & (PERM_EXEC | PERM_WRITE | PERM_READ));
    path_put(&p);
    return err;
}

}  // namespace varnu
