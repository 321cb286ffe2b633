// sysfs attribute files: the kernfs operation tables, show and store through the object
// type's sysfs_ops, binary files with their size limits, the formatting helpers and the calls
// that add, change and remove single files.
//
// Every owner call (show, store, read, write, mmap) runs with the open file's kernfs mutex and
// an active reference on the node; removing a file waits for them.
#include "sysfs.h"

#include <stdarg.h>

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/kobject.h>
#include <varnu/printk.h>
#include <varnu/seq_file.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Files in a named group's subdirectory resolve correctly too, because sysfs_add_group gives that
// directory the same kobject as private data.
kobject* file_kobj(const kernfs_node* kn) { return static_cast<kobject*>(kn->parent->priv); }

// The handlers below use the result without a null test: sysfs_add_attr_file refuses a plain file
// when the type has no sysfs_ops, and the chosen table holds only handlers whose callback was set.
const sysfs_ops* file_sysfs_ops(const kernfs_node* kn)
{
    const kobject* kobj = file_kobj(kn);
    return kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
}

// The node stores a pointer to the embedded attribute, so container_of steps back to the enclosing
// structure. This is valid only for nodes added with is_bin set.
sysfs_bin_attr* file_bin_attr(const kernfs_node* kn)
{
    return container_of(static_cast<sysfs_attr*>(kn->priv), &sysfs_bin_attr::attribute);
}

// One show call makes the text of a pass; the record-file core serves any position from it.
int sysfs_attr_show_record(seq_file* sf, void* v)
{
    auto* of = static_cast<kernfs_open_file*>(sf->private_);
    kobject* kobj = file_kobj(of->kn);
    const sysfs_ops* ops = file_sysfs_ops(of->kn);
    char* buf = sf->buf + sf->count;
    // show gets no length, so a whole page must be free behind what is already in the buffer. With
    // even one byte used, a one-page buffer is too small.
    if (sf->size - sf->count < PAGE_SIZE_SYSFS) {
        sf->count = sf->size;  // overflowed: the core retries with a larger buffer
        return 0;
    }
    // Clearing the page keeps old buffer contents from reaching the reader if show returns a
    // larger count than it wrote.
    memset(buf, 0, PAGE_SIZE_SYSFS);
    ssize_t n = ops->show(kobj, static_cast<sysfs_attr*>(of->kn->priv), buf);
    if (n < 0)
        return int(n);
    // A full page or more is cut to one byte less. Otherwise a one-page buffer would end with
    // count equal to size, which is the mark for overflow used above.
    if (n >= ssize_t(PAGE_SIZE_SYSFS)) {
        printk("fill_read_buffer: %pS returned bad count\n", reinterpret_cast<void*>(ops->show));
        n = PAGE_SIZE_SYSFS - 1;
    }
    sf->count += size_t(n);
    return 0;
}

// show writes straight into the buffer kept for the open file, so no record-file buffer is
// involved. It runs again for each read, whatever the position, and the wanted part is then cut
// out of the full text.
ssize_t sysfs_attr_read_prealloc(kernfs_open_file* of, char* buf, size_t count, s64 pos)
{
    if (WARN_ON_ONCE(buf != of->prealloc_buf))
        return 0;
    const sysfs_ops* ops = file_sysfs_ops(of->kn);
    ssize_t len = ops->show(file_kobj(of->kn), static_cast<sysfs_attr*>(of->kn->priv), buf);
    if (len < 0)
        return len;
    // With 10 bytes of text, pos 4 and count 3, the 6 bytes from offset 4 move to the front and 3
    // is returned. At pos 10 the result is 0, the end of the file. The ranges may overlap, hence
    // memmove.
    if (pos) {
        if (len <= pos)
            return 0;
        len -= ssize_t(pos);
        memmove(buf, buf + pos, size_t(len));
    }
    return ssize_t(count) < len ? ssize_t(count) : len;
}

// Each write(2) reaches store separately: kernfs cuts it to a page and terminates it.
ssize_t sysfs_attr_store(kernfs_open_file* of, char* buf, size_t count, s64 pos)
{
    // An empty write succeeds without store being called.
    if (!count)
        return 0;
    const sysfs_ops* ops = file_sysfs_ops(of->kn);
    // The position is not passed on, so store takes the bytes as a new value wherever the write
    // was aimed.
    return ops->store(file_kobj(of->kn), static_cast<sysfs_attr*>(of->kn->priv), buf, count);
}

// The open file's inode size comes first and the node's size is the fallback. Both callers take 0
// to mean that no limit applies.
s64 bin_size(kernfs_open_file* of)
{
    return of->file && of->file->f_inode ? of->file->f_inode->i_size : of->kn->attr.size;
}

ssize_t sysfs_bin_read(kernfs_open_file* of, char* buf, size_t count, s64 pos)
{
    sysfs_bin_attr* battr = file_bin_attr(of->kn);
    s64 size = bin_size(of);
    if (!count)
        return 0;
    // With size 100, a read of 20 at pos 90 is cut to 10 and one at pos 100 returns 0. With size 0
    // the range is left to the attribute's callback.
    if (size) {
        if (pos >= size)
            return 0;
        if (pos + s64(count) > size)
            count = size_t(size - pos);
    }
    // The mmap table lists the read and write handlers even when the attribute lacks those
    // callbacks, so this test is needed.
    if (!battr->read)
        return -EIO;
    return battr->read(of->file, file_kobj(of->kn), battr, buf, pos, count);
}

ssize_t sysfs_bin_write(kernfs_open_file* of, char* buf, size_t count, s64 pos)
{
    sysfs_bin_attr* battr = file_bin_attr(of->kn);
    s64 size = bin_size(of);
    // Unlike a read, a write starting at or past the end fails, and does so even with count 0
    // because this test comes first. With size 100, 20 bytes at pos 90 become a short write of 10.
    if (size) {
        if (size <= pos)
            return -EFBIG;
        if (s64(count) > size - pos)
            count = size_t(size - pos);
    }
    if (!count)
        return 0;
    if (!battr->write)
        return -EIO;
    return battr->write(of->file, file_kobj(of->kn), battr, buf, pos, count);
}

int sysfs_bin_mmap(kernfs_open_file* of, vm_area_struct* vma)
{
    sysfs_bin_attr* battr = file_bin_attr(of->kn);
    // No null test is needed: bin_table picks the one table with an mmap handler only when the
    // callback is set.
    return battr->mmap(of->file, file_kobj(of->kn), battr, vma);
}

const kernfs_ops sysfs_file_kfops_rw = {
    .seq_show = sysfs_attr_show_record,
    .write = sysfs_attr_store,
};
const kernfs_ops sysfs_file_kfops_ro = {
    .seq_show = sysfs_attr_show_record,
};
const kernfs_ops sysfs_file_kfops_wo = {
    .write = sysfs_attr_store,
};
// The prealloc tables use .read in place of .seq_show, which takes the text past the record-file
// core.
const kernfs_ops sysfs_prealloc_kfops_rw = {
    .read = sysfs_attr_read_prealloc,
    .prealloc = true,
    .write = sysfs_attr_store,
};
const kernfs_ops sysfs_prealloc_kfops_ro = {
    .read = sysfs_attr_read_prealloc,
    .prealloc = true,
};
const kernfs_ops sysfs_prealloc_kfops_wo = {
    .prealloc = true,
    .write = sysfs_attr_store,
};
// Shared by plain and binary attributes that have no callbacks: the file exists, but no handler
// serves it.
const kernfs_ops sysfs_file_kfops_empty = {};
// The addresses of the four binary tables also mark a node as binary, see sysfs_file_is_bin. A
// further binary table has to be added there as well.
const kernfs_ops sysfs_bin_kfops_mmap = {
    .read = sysfs_bin_read,
    .write = sysfs_bin_write,
    .mmap = sysfs_bin_mmap,
};
const kernfs_ops sysfs_bin_kfops_rw = {
    .read = sysfs_bin_read,
    .write = sysfs_bin_write,
};
const kernfs_ops sysfs_bin_kfops_ro = {
    .read = sysfs_bin_read,
};
const kernfs_ops sysfs_bin_kfops_wo = {
    .write = sysfs_bin_write,
};

// The table follows the callbacks of the type, not the permission bits. A type with only show and
// a mode carrying SYSFS_PREALLOC gets sysfs_prealloc_kfops_ro.
const kernfs_ops* plain_table(const sysfs_ops* ops, umode_t mode)
{
    bool prealloc = mode & SYSFS_PREALLOC;
    if (ops->show && ops->store)
        return prealloc ? &sysfs_prealloc_kfops_rw : &sysfs_file_kfops_rw;
    if (ops->show)
        return prealloc ? &sysfs_prealloc_kfops_ro : &sysfs_file_kfops_ro;
    if (ops->store)
        return prealloc ? &sysfs_prealloc_kfops_wo : &sysfs_file_kfops_wo;
    return &sysfs_file_kfops_empty;
}

// mmap is tested first, since its table covers read and write too; a callback missing there is
// answered with -EIO by the handler.
const kernfs_ops* bin_table(const sysfs_bin_attr* battr)
{
    if (battr->mmap)
        return &sysfs_bin_kfops_mmap;
    if (battr->read && battr->write)
        return &sysfs_bin_kfops_rw;
    if (battr->read)
        return &sysfs_bin_kfops_ro;
    if (battr->write)
        return &sysfs_bin_kfops_wo;
    return &sysfs_file_kfops_empty;
}

// The directory a group's name stands for (with a reference), or null.
kernfs_node* group_dir_get(kobject* kobj, const char* group)
{
    // Both branches take a reference, so callers put the result in the same way whether or not a
    // group was named.
    if (!group)
        return kernfs_get(kobj->sd);
    return kernfs_find_and_get(kobj->sd, group);
}

// Null means either that the object has no directory or that the file is not in it. Otherwise the
// caller owns a reference and must put it.
kernfs_node* file_node_get(kobject* kobj, const sysfs_attr* attr)
{
    return kobj->sd ? kernfs_find_and_get(kobj->sd, attr->name) : nullptr;
}

}  // namespace

// The node is recognised by the address of its table. A binary attribute without callbacks uses
// the shared empty table and therefore gives false.
bool sysfs_file_is_bin(const kernfs_node* kn)
{
    const kernfs_ops* ops = kn->attr.ops;
    return ops == &sysfs_bin_kfops_mmap || ops == &sysfs_bin_kfops_rw || ops == &sysfs_bin_kfops_ro ||
           ops == &sysfs_bin_kfops_wo;
}

// All plain and binary files are added here. For a plain file, parent's private data must be the
// kobject, because the type's operations are found through it.
int sysfs_add_attr_file(kernfs_node* parent, const sysfs_attr* attr, bool is_bin, umode_t mode,
                        kuid_t uid, kgid_t gid, const void* ns)
{
    const kernfs_ops* ops;
    s64 size;
    if (!is_bin) {
        auto* kobj = static_cast<kobject*>(parent->priv);
        const sysfs_ops* sops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
        if (!sops) {
            WARN_ON(1);
            pr_err("missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
            return -EINVAL;
        }
        // The table is chosen from the unmasked mode, as SYSFS_PREALLOC travels in it beside the
        // permission bits.
        ops = plain_table(sops, mode);
        // The text's length is unknown until show runs, so plain files report one page. A binary
        // file reports its own size.
        size = PAGE_SIZE_SYSFS;
    } else {
        auto* battr = container_of(const_cast<sysfs_attr*>(attr), &sysfs_bin_attr::attribute);
        ops = bin_table(battr);
        size = s64(battr->size);
    }
    // Only the permission bits go to the node. The attribute itself becomes the node's private
    // data and is used by later calls, so it must outlive the file.
    kernfs_node* kn = kernfs_add_file_ns(parent, attr->name, umode_t(mode & 0777), uid, gid, size,
                                         ops, const_cast<sysfs_attr*>(attr), ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_report_duplicate(parent, attr->name);
        return int(PTR_ERR(kn));
    }
    return 0;
}

int sysfs_create_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_query_ownership(kobj, &uid, &gid);
    return sysfs_add_attr_file(kobj->sd, attr, false, attr->mode, uid, gid, ns);
}

int sysfs_create_files(kobject* kobj, const sysfs_attr* const* list)
{
    int err = 0;
    int i;
    // The increment runs before err is tested again, so i ends one past the entry that failed: a
    // failure at index 1 leaves i at 2, and the loop below removes 1, then 0.
    for (i = 0; list[i] && !err; i++)
        err = sysfs_create_file(kobj, list[i]);
    if (err) {
        // Up to and including the one that failed, by name: last first.
        while (--i >= 0)
            sysfs_remove_file(kobj, list[i]);
    }
    return err;
}

// A null group puts the file in the object's own directory. The reference on the directory is held
// only until the file has been added.
int sysfs_add_file_to_group(kobject* kobj, const sysfs_attr* attr, const char* group)
{
    kernfs_node* parent = group_dir_get(kobj, group);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_query_ownership(kobj, &uid, &gid);
    int err = sysfs_add_attr_file(parent, attr, false, attr->mode, uid, gid, nullptr);
    kernfs_put(parent);
    return err;
}

int sysfs_chmod_file(kobject* kobj, const sysfs_attr* attr, umode_t mode)
{
    kernfs_node* kn = file_node_get(kobj, attr);
    if (!kn)
        return -ENOENT;
    iattr change = {};
    change.ia_valid = ATTR_MODE;
    // The permission bits come from the caller and the rest from the node: a request of 0444 on a
    // node mode of 0100644 gives 0100444.
    change.ia_mode = umode_t((mode & 07777) | (kn->mode & ~07777));
    int err = kernfs_set_node_attr(kn, &change);
    kernfs_put(kn);
    return err;
}

// For use inside the file's own show or store, where a removal would otherwise wait for the
// running call. Once the active reference is dropped the file may go at any moment, so the object
// and the node are each held by a reference until sysfs_unbreak_active_protection.
kernfs_node* sysfs_break_active_protection(kobject* kobj, const sysfs_attr* attr)
{
    kobject_get(kobj);
    kernfs_node* kn = file_node_get(kobj, attr);
    if (kn)
        kernfs_drop_active_ref(kn);
    return kn;
}

void sysfs_unbreak_active_protection(kernfs_node* kn)
{
    // The object is read from the node first, because the put below may free the node. The
    // object's reference goes last.
    auto* kobj = static_cast<kobject*>(kn->parent->priv);
    kernfs_restore_active_ref(kn);
    kernfs_put(kn);
    kobject_put(kobj);
}

namespace {

// Without a directory kernfs warns and removes nothing.
void remove_by_name(kobject* kobj, const char* name, const void* ns)
{
    (void)kernfs_remove_child_ns(kobj->sd, name, ns);
}

}  // namespace

void sysfs_remove_file_ns(kobject* kobj, const sysfs_attr* attr, const void* ns)
{
    remove_by_name(kobj, attr->name, ns);
}

// For a file that removes itself from its own show or store, where an ordinary removal would wait
// for the caller. The node's reference keeps it allocated until kernfs has given its result.
bool sysfs_remove_own_file(kobject* kobj, const sysfs_attr* attr)
{
    kernfs_node* kn = file_node_get(kobj, attr);
    if (WARN_ON_ONCE(!kn))
        return false;
    bool ret = kernfs_remove_from_own_op(kn);
    kernfs_put(kn);
    return ret;
}

void sysfs_remove_files(kobject* kobj, const sysfs_attr* const* list)
{
    for (int i = 0; list[i]; i++)
        sysfs_remove_file(kobj, list[i]);
}

// A group that does not exist is passed over silently.
void sysfs_remove_file_from_group(kobject* kobj, const sysfs_attr* attr, const char* group)
{
    kernfs_node* parent = group_dir_get(kobj, group);
    if (parent) {
        (void)kernfs_remove_child(parent, attr->name);
        kernfs_put(parent);
    }
}

int sysfs_create_bin_file(kobject* kobj, const sysfs_bin_attr* attr)
{
    if (WARN_ON(!kobj || !kobj->sd || !attr))
        return -EINVAL;
    kuid_t uid;
    kgid_t gid;
    kobject_query_ownership(kobj, &uid, &gid);
    // The embedded attribute is passed with is_bin set, which lets sysfs_add_attr_file find the
    // enclosing binary attribute again.
    return sysfs_add_attr_file(kobj->sd, &attr->attribute, true, attr->attribute.mode, uid, gid,
                               nullptr);
}

void sysfs_remove_bin_file(kobject* kobj, const sysfs_bin_attr* attr)
{
    remove_by_name(kobj, attr->attribute.name, nullptr);
}

// A null dir means the object's own directory, and a null attr notifies the directory node itself.
// If a lookup fails, nothing is notified.
void sysfs_notify(kobject* kobj, const char* dir, const char* attr)
{
    kernfs_node* kn = dir ? kernfs_find_and_get(kobj->sd, dir) : kernfs_get(kobj->sd);
    if (kn && attr) {
        // The directory's reference is dropped only after the lookup inside it; from then on kn
        // carries the file's reference.
        kernfs_node* sub = kernfs_find_and_get(kn, attr);
        kernfs_put(kn);
        kn = sub;
    }
    if (kn) {
        kernfs_notify(kn);
        kernfs_put(kn);
    }
}

int sysfs_emit(char* buf, const char* fmt, ...)
{
    // The length limit below is one whole page, which is right only if buf is the start of a page.
    // Hence the alignment test.
    if (WARN(!buf || (reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE_SYSFS - 1)),
             "invalid sysfs_emit: buf:%p\n", buf))
        return 0;
    va_list args;
    va_start(args, fmt);
    // vscnprintf returns the characters stored, not the length the full text would have had, so
    // the result is at most one page minus one.
    int len = vscnprintf(buf, PAGE_SIZE_SYSFS, fmt, args);
    va_end(args);
    return len;
}

// Returns only what this call added, so a caller building up text adds it to its own offset. A
// negative at turns into a huge unsigned value and fails the range test.
int sysfs_emit_at(char* buf, int at, const char* fmt, ...)
{
    if (WARN(!buf || (reinterpret_cast<uintptr_t>(buf) & (PAGE_SIZE_SYSFS - 1)) ||
                 unsigned(at) >= PAGE_SIZE_SYSFS,
             "invalid sysfs_emit_at: buf:%p at:%d\n", buf, at))
        return 0;
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, PAGE_SIZE_SYSFS - unsigned(at), fmt, args);
    va_end(args);
    return len;
}

}  // namespace varnu
