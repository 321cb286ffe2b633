// Path names of dentries and paths, built backwards from the end of the caller's buffer: the
// name as seen from the task's root, from a given root, or within the dentry's own file
// system, and the synthetic names of pseudo files.
//
// The builders take no references: dentries and mounts are freed only after a grace period.
// Renames and mount moves are not yet possible in this kernel, so one pass always sees a
// consistent tree.
#include <varnu/dcache.h>

#include <stdarg.h>

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/fs_struct.h>
#include <varnu/sched.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

#include "mount.h"

namespace varnu {

namespace {

// Where the text starts and how much room is left before it.
struct text_builder {
    char* start;
    int left;

    [[nodiscard]] bool prepend(const char* bytes, int len)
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
        return prepend(bytes, n) && prepend("/", 1);
    }
};

// Outcomes of the builder besides errors.
enum class built {
    reached_root = 0,  // the root was reached
    global_root = 1,   // the top of the mount tree, not under the root
    not_a_root = 3,    // a root dentry that is not its mount's root
};

// Builds the path of p up to `root` (or to the top of the tree when it is not met).
int prepend_path_name(const path* p, const path* root, text_builder* b, built* outcome)
{
    text_builder saved = *b;
    dentry* d = p->dentry;
    mount* mnt = p->mnt ? real_mount(p->mnt) : nullptr;
    *outcome = built::reached_root;
    bool wrote = false;
    while (!(d == root->dentry && (mnt ? &mnt->mnt : nullptr) == root->mnt)) {
        bool mount_root = mnt && d == mnt->mnt.mnt_root;
        if (mount_root || d_is_root(d)) {
            if (!mount_root && mnt) {
                *outcome = built::not_a_root;
                *b = saved;
                wrote = false;
                break;
            }
            if (mnt && mnt_has_parent(mnt)) {
                d = mnt->mnt_mountpoint;
                mnt = mnt->mnt_parent;
                continue;
            }
            *outcome = built::global_root;
            break;
        }
        if (!b->prepend_component(&d->d_name))
            return -ENAMETOOLONG;
        wrote = true;
        d = d->d_parent;
    }
    if (!wrote && !b->prepend("/", 1))
        return -ENAMETOOLONG;
    return 0;
}

// A dentry's path within its file system, in front of what `b` holds already.
char* dentry_path_into(dentry* d, text_builder* b)
{
    bool any = false;
    for (; !d_is_root(d); d = d->d_parent) {
        if (!b->prepend_component(&d->d_name))
            return ERR_PTR<char>(-ENAMETOOLONG);
        any = true;
    }
    if (!any && !b->prepend("/", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return b->start;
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
        root = fs->root;  // stable while we run: no reference needed
    }
    text_builder b = {buf + buflen, buflen};
    if (!b.prepend("", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    if (d_unlinked(d) && !b.prepend(" (deleted)", 10))
        return ERR_PTR<char>(-ENAMETOOLONG);
    built outcome;
    int err = prepend_path_name(p, &root, &b, &outcome);
    if (err)
        return ERR_PTR<char>(err);
    return b.start;
}

char* path_name_under_root(const path* p, const path* root, char* buf, int buflen)
{
    text_builder b = {buf + buflen, buflen};
    if (!b.prepend("", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    built outcome;
    int err = prepend_path_name(p, root, &b, &outcome);
    if (err)
        return ERR_PTR<char>(err);
    return outcome == built::reached_root ? b.start : nullptr;
}

char* dentry_path_raw(dentry* d, char* buf, int buflen)
{
    text_builder b = {buf + buflen, buflen};
    if (buflen < 2 || !b.prepend("", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return dentry_path_into(d, &b);
}

char* dentry_path_with_deleted(dentry* d, char* buf, int buflen)
{
    text_builder b = {buf + buflen, buflen};
    if (buflen < 2)
        return ERR_PTR<char>(-ENAMETOOLONG);
    if (d_unlinked(d) ? !b.prepend("//deleted", 10) : !b.prepend("", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return dentry_path_into(d, &b);
}

char* dynamic_dname(dentry* d, char* buffer, int buflen, const char* fmt, ...)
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
    if (!b.prepend(" (deleted)", 11) || !b.prepend(d->d_name.name, static_cast<int>(d->d_name.len)) ||
        !b.prepend("/", 1))
        return ERR_PTR<char>(-ENAMETOOLONG);
    return b.start;
}

}  // namespace varnu
