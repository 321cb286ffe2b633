// Path names of dentries and paths, built backwards from the end of the caller's buffer: the
// name as seen from the task's root, from a given root, or within the dentry's own file
// system, the synthetic names of pseudo files, and the working-directory system call.
//
// The builders take no references: dentries and mounts are freed only after a grace period.
// Each pass is validated by dentry_rename_seq and mount_hash_seq and repeated when either
// moved (for renames with the writers kept out).
#include <varnu/dcache.h>

#include <stdarg.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/mnt_namespace.h>
#include <varnu/namei.h>
#include <varnu/sched.h>
#include <varnu/seqlock.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>

#include "mount.h"

namespace varnu {

namespace {

// Where the text starts and how much room is left before it.
struct text_builder {
    char* start;
    int left;

    [[nodiscard]] bool prepend_bytes(const char* bytes, int len)
    {
        left -= len;
        if (left < 0)
            return false;
        start -= len;
        memcpy(start, bytes, static_cast<size_t>(len));
        return true;
    }

    // "/" and the name, read once: a name changing under us stops at its NUL.
    [[nodiscard]] bool prepend_component(const hashed_name* name)
    {
        const char* bytes = READ_ONCE(name->name);
        u32 len = READ_ONCE(name->len);
        int n = static_cast<int>(strnlen(bytes, len));
        return prepend_bytes(bytes, n) && prepend_bytes("/", 1);
    }
};

// Outcomes of the builder besides errors.
enum class built {
    reached_root = 0,  // the given root was reached
    global_root = 1,   // the top of a named namespace's tree, not under the root
    detached = 2,      // the top of a detached, internal or anonymous tree
    escaped = 3,       // a root dentry that is not its mount's root
};

// One pass from the path up to `root`, without the sequence checks.
built prepend_pass(const path* p, const path* root, text_builder* b, int* err)
{
    text_builder saved = *b;
    dentry* d = p->dentry;
    // A path without a mount (a file system's own names) ends at its root dentry.
    mount* mnt = p->mnt ? real_mount(p->mnt) : nullptr;
    *err = 0;
    while (!(d == root->dentry && (mnt ? &mnt->mnt : nullptr) == root->mnt)) {
        dentry* parent = READ_ONCE(d->d_parent);
        if (!mnt && d == parent)
            return built::detached;
        bool mount_root = mnt && d == mnt->mnt.mnt_root;
        if (mount_root || d == parent) {
            if (!mount_root) {
                *b = saved;  // this pass writes nothing
                return built::escaped;
            }
            mount* up = READ_ONCE(mnt->mnt_parent);
            if (mnt != up) {
                d = READ_ONCE(mnt->mnt_mountpoint);
                mnt = up;
                continue;
            }
            mount_namespace* ns = READ_ONCE(mnt->mnt_ns);
            if (!ns || ns == MNT_NS_INTERNAL || is_anon_ns(ns))
                return built::detached;
            return built::global_root;
        }
        if (!b->prepend_component(&d->d_name)) {
            *err = -ENAMETOOLONG;
            return built::reached_root;
        }
        d = parent;
    }
    return built::reached_root;
}

// The path builder: the path's name up to `root` in front of what `b` holds. Returns the
// outcome, or an error (-ENAMETOOLONG) as a negative value.
int prepend_path_name(const path* p, const path* root, text_builder* b)
{
    const text_builder caller = *b;
    built outcome;
    int err;
    for (;;) {
        unsigned mseq = read_seqcount_begin(&mount_hash_seq);
        unsigned seq = 0;
        for (;;) {
            read_seqbegin_or_lock(&dentry_rename_seq, &seq);
            *b = caller;
            outcome = prepend_pass(p, root, b, &err);
            if (!need_seqretry(&dentry_rename_seq, seq))
                break;
            seq = 1;  // the second pass keeps the renames out
        }
        done_seqretry(&dentry_rename_seq, seq);
        if (!read_seqcount_retry(&mount_hash_seq, mseq))
            break;
    }
    if (err)
        return err;
    if (b->start == caller.start && !b->prepend_bytes("/", 1))
        return -ENAMETOOLONG;
    return static_cast<int>(outcome);
}

// A dentry's path within its file system in front of what `b` holds; "/" for the root.
char* dentry_path_into(dentry* d, text_builder* b)
{
    const text_builder caller = *b;
    unsigned seq = 0;
    bool fits;
    for (;;) {
        read_seqbegin_or_lock(&dentry_rename_seq, &seq);
        *b = caller;
        fits = true;
        for (dentry* p = d; fits && !d_is_root(p); p = READ_ONCE(p->d_parent))
            fits = b->prepend_component(&p->d_name);
        if (fits && b->start == caller.start)
            fits = b->prepend_bytes("/", 1);
        if (!need_seqretry(&dentry_rename_seq, seq))
            break;
        seq = 1;  // the second pass keeps the renames out
    }
    done_seqretry(&dentry_rename_seq, seq);
    return fits ? b->start : ERR_PTR<char>(-ENAMETOOLONG);
}

}  // namespace

char* d_path(const path* p, char* buf, int buflen)
{
    dentry* d = p->dentry;
    // Pseudo files name themselves, unless they are the root of their mount.
    if (d->d_op && d->d_op->make_name && !(d_is_root(d) && p->mnt && d == p->mnt->mnt_root))
        return d->d_op->make_name(d, buf, buflen);

    path root = {};
    task_fs_info* fs = current->fs;
    if (fs) {
        unsigned seq;
        do {
            while ((seq = READ_ONCE(fs->seq)) & 1)
                cpu_relax();
            root = fs->root;
        } while (READ_ONCE(fs->seq) != seq);
    }
    text_builder b = {buf + buflen, buflen};
    if (!b.prepend_bytes("", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    if (d_unlinked(d) && !b.prepend_bytes(" (deleted)", 10))
        return ERR_PTR<char>(-ENAMETOOLONG);
    int res = prepend_path_name(p, &root, &b);
    if (res < 0)
        return ERR_PTR<char>(res);
    return b.start;
}

char* path_name_under_root(const path* p, const path* root, char* buf, int buflen)
{
    text_builder b = {buf + buflen, buflen};
    if (!b.prepend_bytes("", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    int res = prepend_path_name(p, root, &b);
    if (res < 0)
        return ERR_PTR<char>(res);
    return res == static_cast<int>(built::reached_root) ? b.start : nullptr;
}

char* dentry_path_raw(dentry* d, char* buf, int buflen)
{
    if (buflen < 2)
        return ERR_PTR<char>(-ENAMETOOLONG);
    text_builder b = {buf + buflen, buflen};
    if (!b.prepend_bytes("", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return dentry_path_into(d, &b);
}

char* dentry_path_with_deleted(dentry* d, char* buf, int buflen)
{
    if (!d_unlinked(d))
        return dentry_path_raw(d, buf, buflen);
    text_builder b = {buf + buflen, buflen};
    if (!b.prepend_bytes("//deleted", 10))
        return ERR_PTR<char>(-ENAMETOOLONG);
    // The path's own NUL lands on the first "/" of the suffix, which is put back after.
    char* slash = b.start;
    char* res = dentry_path_raw(d, buf, b.left + 1);
    if (!IS_ERR(res))
        *slash = '/';
    return res;
}

char* dynamic_dname(dentry*, char* buffer, int buflen, const char* fmt, ...)
{
    char temp[64];
    va_list args;
    va_start(args, fmt);
    int sz = vsnprintf(temp, sizeof(temp), fmt, args) + 1;
    va_end(args);
    if (sz > static_cast<int>(sizeof(temp)) || sz > buflen)
        return ERR_PTR<char>(-ENAMETOOLONG);
    buffer += buflen - sz;
    return static_cast<char*>(memcpy(buffer, temp, static_cast<size_t>(sz)));
}

char* simple_dentry_name(dentry* d, char* buffer, int buflen)
{
    text_builder b = {buffer + buflen, buflen};
    if (!b.prepend_bytes(" (deleted)", 11) ||
        !b.prepend_bytes(d->d_name.name, static_cast<int>(d->d_name.len)) || !b.prepend_bytes("/", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return b.start;
}

namespace {

// The working directory's text at the end of a PATH_MAX buffer, or an error.
char* build_cwd(char* page)
{
    path root, pwd;
    get_task_fs_root_and_pwd(current->fs, &root, &pwd);
    char* res = ERR_PTR<char>(-ENOENT);
    if (!d_unlinked(pwd.dentry)) {
        text_builder b = {page + PATH_MAX, static_cast<int>(PATH_MAX)};
        int outcome = b.prepend_bytes("", 1) ? prepend_path_name(&pwd, &root, &b) : -ENAMETOOLONG;
        // Outside the root: say so in front of the path from the top of its tree.
        if (outcome > 0 && !b.prepend_bytes("(unreachable)", 13))
            outcome = -ENAMETOOLONG;
        res = outcome < 0 ? ERR_PTR<char>(outcome) : b.start;
    }
    path_put(&pwd);
    path_put(&root);
    return res;
}

}  // namespace

long sys_getcwd(char __user* ubuf, unsigned long size)
{
    char* page = static_cast<char*>(kmem_cache_alloc(names_cachep, GFP_KERNEL));
    if (!page)
        return -ENOMEM;
    char* text = build_cwd(page);
    long ret;
    if (IS_ERR(text)) {
        ret = PTR_ERR(text);
    } else {
        unsigned long len = static_cast<unsigned long>(page + PATH_MAX - text);
        if (len > size)
            ret = -ERANGE;
        else if (user_copy_out(ubuf, text, len))
            ret = -EFAULT;
        else
            ret = static_cast<long>(len);
    }
    kmem_cache_free(names_cachep, page);
    return ret;
}

}  // namespace varnu
