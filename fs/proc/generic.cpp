// The proc entry tree: creation, naming rules, inode numbers, removal, and the directory,
// lookup, attribute and dentry operations every entry shares.
//
// Children are kept in a red-black tree ordered by name length first, then bytes, which is
// also the listing order. proc_tree_lock (internal.h) guards the trees, parent links and
// link counts; it only disables preemption, so nothing under it sleeps: lookup and listing
// pin the entry with a reference and drop the lock before building an inode or emitting.
#include "internal.h"

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/idr.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/seq_file.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/uaccess.h>
#include <varnu/writeback.h>

namespace varnu {

// Entries are made in two steps: alloc_proc_entry resolves the parent directory and builds a
// detached entry, then proc_entry_attach numbers it and puts it in the tree. The creation calls
// fill in operations and data between the two, because a lookup can find the entry as soon as it
// is attached. Removal unlinks the entry so that no new lookup finds it, lets proc_entry_run_down
// end its calls and open files, and drops the tree's reference with proc_entry_put. An inode built
// from an entry holds a reference of its own, so the record can outlive its name.
proc_dir_entry proc_root_entry;
DEFINE_SPINLOCK(proc_tree_lock);
kmem_cache* proc_dir_entry_cache;

namespace {

// Holds offsets from PROC_DYNAMIC_INO_BASE, not the inode numbers themselves.
ida proc_inode_number_ida = IDA_INIT;

// Shorter names first, then memcmp order over the common length.
int proc_entry_compare(const char* name, unsigned len, const proc_dir_entry* de)
{
    if (len < de->namelen)
        return -1;
    if (len > de->namelen)
        return 1;
    // The lengths are equal here, so memcmp stays inside both names. `name` needs no NUL after it,
    // which lets resolve_locked pass a component from the middle of a path.
    return memcmp(name, de->name, len);
}

proc_dir_entry* pde_of(rb_node* n)
{
    // Null passes through, so an empty directory or the last sibling gives null from the two
    // helpers below.
    return n ? rb_entry(n, &proc_dir_entry::subdir_node) : nullptr;
}

proc_dir_entry* pde_first_child(proc_dir_entry* dir) { return pde_of(rb_first(&dir->subdir)); }
proc_dir_entry* pde_next_sibling(proc_dir_entry* de) { return pde_of(rb_next(&de->subdir_node)); }

// Under proc_tree_lock held for writing; false for a duplicate name.
bool pde_subdir_insert(proc_dir_entry* dir, proc_dir_entry* de)
{
    // `link` is the address of the pointer that will receive the new node, so an empty tree and a
    // free left or right slot are handled alike.
    rb_node** link = &dir->subdir.node;
    rb_node* parent = nullptr;
    while (*link) {
        proc_dir_entry* cur = pde_of(*link);
        int c = proc_entry_compare(de->name, de->namelen, cur);
        parent = *link;
        if (c < 0)
            link = &(*link)->rb_left;
        else if (c > 0)
            link = &(*link)->rb_right;
        else
            return false;
    }
    rb_link_node(&de->subdir_node, parent, link);
    // Linking only hangs the node in its slot; this call restores the tree's balance and may
    // change the root.
    rb_insert_color(&de->subdir_node, &dir->subdir);
    return true;
}

// Under proc_tree_lock. The node is cleared so that a listing holding a reference can tell
// that the entry left the tree while it was emitting it.
void pde_subdir_unlink(proc_dir_entry* dir, proc_dir_entry* de)
{
    // The erase still needs the node's links, so they are cleared only afterwards.
    rb_erase(&de->subdir_node, &dir->subdir);
    rb_clear_node(&de->subdir_node);
}

// proc_resolve_parent with proc_tree_lock already held.
int resolve_locked(const char* name, proc_dir_entry** ret, const char** residual)
{
    // With a null start, "a/b/c" finds "a" in the root and "b" in "a", then returns directory "b"
    // with the residual "c". A name without a slash is not looked up at all. On failure neither
    // output is written.
    proc_dir_entry* de = *ret ? *ret : &proc_root_entry;
    const char* cp = name;
    for (;;) {
        const char* slash = strchr(cp, '/');
        if (!slash)
            break;
        unsigned len = unsigned(slash - cp);
        // A leading or doubled slash gives a component of length 0, which matches no entry and so
        // ends in -ENOENT.
        de = proc_child_find(de, cp, len);
        if (!de) {
            WARN(1, "name '%s'\n", name);
            return -ENOENT;
        }
        cp = slash + 1;
    }
    *residual = cp;
    *ret = de;
    return 0;
}

void proc_entry_free(proc_dir_entry* de)
{
    // A link owns the copy of its target made by proc_symlink; the data of other entries belongs
    // to their creator and is left alone.
    if (S_ISLNK(de->mode))
        kfree(de->data);
    if (de->name != de->inline_name)
        kfree(de->name);
    kmem_cache_free(proc_dir_entry_cache, de);
}

// Removes every entry below `top`, deepest first, and releases proc_tree_lock (held on entry).
// `top` itself stays: the caller runs it down and drops it.
void remove_descendants(proc_dir_entry* top)
{
    proc_dir_entry* de = top;
    for (;;) {
        // Always takes the first child that is left and goes down into it. If `top` holds b and d,
        // and b holds c, the entries are released in the order c, b, d.
        proc_dir_entry* child = pde_first_child(de);
        if (child) {
            pde_subdir_unlink(de, child);
            de = child;
            continue;
        }
        if (de == top)
            break;
        // Read before the put below, which may free `de`. `up` itself is still allocated: its own
        // tree reference is dropped only when the walk comes back to it, or by the caller if it is
        // `top`.
        proc_dir_entry* up = de->parent;
        if (S_ISDIR(de->mode))
            up->nlink--;
        // The run-down may wait for running calls and runs the owner's release functions, so the
        // lock cannot be held across it. No sibling is remembered over the gap; the walk asks `up`
        // for its first child again.
        spin_unlock(&proc_tree_lock);
        proc_entry_run_down(de);
        proc_entry_put(de);
        spin_lock(&proc_tree_lock);
        de = up;
    }
    spin_unlock(&proc_tree_lock);
}

bool emit_dots(filp* file, dir_context* ctx)
{
    dentry* d = file->f_path.dentry;
    // Positions 0 and 1 are the two dot entries and children start at 2. The position moves only
    // after a successful emit, so a reader that stopped here gets the same entry next time.
    if (ctx->pos == 0) {
        if (!readdir_emit(ctx, ".", 1, d_inode(d)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!readdir_emit(ctx, "..", 2, d_inode(d->d_parent)->i_ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

// The child at listing index i (0 = the first child), or null; under proc_tree_lock.
proc_dir_entry* pde_child_at(proc_dir_entry* dir, s64 i)
{
    proc_dir_entry* de = pde_first_child(dir);
    while (de && i > 0) {
        de = pde_next_sibling(de);
        i--;
    }
    return de;
}

int proc_entry_d_revalidate(dentry* d, unsigned flags)
{
    // -ECHILD makes the path walk try again outside RCU mode.
    if (flags & WALK_RCU)
        return -ECHILD;
    inode* in = d_inode(d);
    if (in && atomic_read(&PDE(in)->in_use) < 0)
        return 0;  // removal started: the name is stale
    return 1;
}

int proc_entry_d_delete(const dentry* d)
{
    // Uses the same test as proc_entry_d_revalidate, so the dentry of a removed entry is not kept
    // in the cache once its last user is gone.
    inode* in = d_inode(d);
    return in && atomic_read(&PDE(in)->in_use) < 0;
}

// Zero means "not valid", so a cached name is never reused and each walk goes back to the
// directory's lookup.
int proc_always_relookup(dentry* d, unsigned flags) { return 0; }

int proc_iter_open(inode* in, filp* file)
{
    proc_dir_entry* de = PDE(in);
    // A non-zero state_size gives each open its own zeroed private block of that size, allocated
    // together with the seq_file state.
    if (de->state_size) {
        void* p = __seq_open_private(file, de->seq_ops, int(de->state_size));
        return p ? 0 : -ENOMEM;
    }
    return seq_open(file, de->seq_ops);
}

int proc_iter_release(inode* in, filp* file)
{
    if (PDE(in)->state_size)
        return seq_release_private(in, file);
    return seq_release(in, file);
}

int proc_show_open(inode* in, filp* file)
{
    proc_dir_entry* de = PDE(in);
    // single_open stores the entry's data as the seq_file's private pointer, which is where the
    // show function finds it.
    return single_open(file, de->single_show, de->data);
}

}  // namespace

// proc_get_inode puts only regular files behind the use-counted wrapper, so these are called
// directly, and listing relies on entry references instead of the use count.
const file_operations proc_dir_file_ops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_dir_iterate,
};

const inode_operations proc_dir_inode_ops = {
    .lookup = proc_dir_lookup,
    .setattr = proc_entry_setattr,
    .getattr = proc_entry_getattr,
};

const inode_operations proc_file_inode_ops = {
    .setattr = proc_entry_setattr,
};

const inode_operations proc_link_inode_ops = {
    .get_link = proc_link_get,
};

const dentry_operations proc_entry_dentry_ops = {
    .check_valid = proc_entry_d_revalidate,
    .want_delete = proc_entry_d_delete,
};

const dentry_operations proc_relookup_dentry_ops = {
    .check_valid = proc_always_relookup,
    .want_delete = always_delete_dentry,
};

// Reached through the wrapper. Because a release is set, proc_wrapped_open records each successful
// open, so removal can close it.
const file_operations proc_iter_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_iter_open,
    .release = proc_iter_release,
};

const file_operations proc_show_file_ops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_show_open,
    .release = single_release,
};

u32 alloc_proc_inode_number()
{
    // The largest offset, 0x0FFFFFFF, plus the base 0xF0000000 is 0xFFFFFFFF, so the sum cannot
    // wrap, and 0 stays free to mean failure.
    int i = ida_alloc_max(&proc_inode_number_ida, 0x0FFFFFFF, GFP_KERNEL);
    if (i < 0)
        return 0;
    return u32(i) + PROC_DYNAMIC_INO_BASE;
}

void free_proc_inode_number(u32 ino)
{
    // `ino` must have come from alloc_proc_inode_number, since the base is subtracted unchecked.
    ida_free(&proc_inode_number_ida, ino - PROC_DYNAMIC_INO_BASE);
}

u32 proc_name_to_number(const char* name, unsigned len)
{
    constexpr u32 fail = 0xFFFFFFFFu;
    // "0" alone is the number 0, but "007" is refused, so each number has just one spelling.
    if (len == 0 || (len > 1 && name[0] == '0'))
        return fail;
    u32 n = 0;
    for (unsigned i = 0; i < len; i++) {
        // The subtraction is unsigned: a character below '0' wraps to a huge value, and the one
        // test below rejects both sides of the digit range.
        u32 c = u32(u8(name[i])) - '0';
        if (c > 9)
            return fail;
        // One more digit must not pass 4294967279: the largest value still told apart from
        // the failure value.
        if (n >= (~0u - 9) / 10)
            return fail;
        // "42" goes 0, 4, 42. For "4294967280" the value before the last digit is 429496728, which
        // is the limit above, so it fails; "4294967279" still passes.
        n = n * 10 + c;
    }
    return n;
}

proc_dir_entry* proc_child_find(proc_dir_entry* dir, const char* name, unsigned len)
{
    // Must use the same comparison as pde_subdir_insert. The result carries no reference, so a
    // caller that drops the lock and still needs the entry takes one first.
    rb_node* n = dir->subdir.node;
    while (n) {
        proc_dir_entry* de = pde_of(n);
        int c = proc_entry_compare(name, len, de);
        if (c < 0)
            n = n->rb_left;
        else if (c > 0)
            n = n->rb_right;
        else
            return de;
    }
    return nullptr;
}

int proc_resolve_parent(const char* name, proc_dir_entry** parent, const char** residual)
{
    spin_lock_guard g(&proc_tree_lock);
    return resolve_locked(name, parent, residual);
}

proc_dir_entry* alloc_proc_entry(proc_dir_entry** parent, const char* name, u16 mode, u32 nlink)
{
    // Before proc's start-up there is no tree to add to.
    if (!proc_dir_entry_cache)
        return nullptr;
    const char* fn;
    if (proc_resolve_parent(name, parent, &fn))
        return nullptr;
    size_t len = strlen(fn);
    // A path ending in a slash leaves an empty last component. The upper limit is what the u8
    // namelen can hold.
    if (len == 0 || len > 255) {
        WARN(1, "name len %u\n", unsigned(len));
        return nullptr;
    }
    if (len == 1 && fn[0] == '.') {
        WARN(1, "name '.'\n");
        return nullptr;
    }
    if (len == 2 && fn[0] == '.' && fn[1] == '.') {
        WARN(1, "name '..'\n");
        return nullptr;
    }
    // Numeric names in the root belong to processes: "123" is refused there, while "0123" and
    // "123abc" are not numbers to proc_name_to_number and pass. Below the root, numeric names are
    // allowed.
    if (*parent == &proc_root_entry && proc_name_to_number(fn, unsigned(len)) != 0xFFFFFFFFu) {
        WARN(1, "create '/proc/%s' by hand\n", fn);
        return nullptr;
    }
    if (pde_is_permanent_empty(*parent)) {
        WARN(1, "attempt to add to permanently empty directory");
        return nullptr;
    }

    auto* ent = static_cast<proc_dir_entry*>(kmem_cache_zalloc(proc_dir_entry_cache, GFP_KERNEL));
    if (!ent)
        return nullptr;
    // A 23-byte name needs 24 bytes with its NUL and fits inline; a 24-byte name needs 25 and gets
    // its own allocation. proc_entry_free tells the two apart by comparing pointers.
    if (len + 1 <= PROC_INLINE_NAME_LEN) {
        ent->name = ent->inline_name;
    } else {
        ent->name = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
        if (!ent->name) {
            kmem_cache_free(proc_dir_entry_cache, ent);
            return nullptr;
        }
    }
    memcpy(ent->name, fn, len + 1);
    ent->namelen = u8(len);
    ent->mode = mode;
    ent->nlink = nlink;
    ent->subdir = rb_root{};
    // This single reference becomes the tree's once the entry is attached.
    refcount_set(&ent->refcnt, 1);
    list_init(&ent->pde_openers);
    spin_lock_init(&ent->pde_unload_lock);
    ent->proc_dops = &proc_entry_dentry_ops;
    ent->uid = (*parent)->uid;
    ent->gid = (*parent)->gid;
    return ent;
}

proc_dir_entry* proc_entry_attach(proc_dir_entry* dir, proc_dir_entry* dp)
{
    // Taken before the lock because a GFP_KERNEL allocation may sleep. It is stored before the
    // insert, so an entry found in the tree already has its number.
    u32 ino = alloc_proc_inode_number();
    if (!ino) {
        proc_entry_free(dp);
        return nullptr;
    }
    dp->low_ino = ino;

    spin_lock(&proc_tree_lock);
    dp->parent = dir;
    if (!pde_subdir_insert(dir, dp)) {
        WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name, dp->name);
        spin_unlock(&proc_tree_lock);
        // The entry was never published and nobody else refers to it, so it is taken apart
        // directly. On null the caller must not touch `dp` again.
        free_proc_inode_number(ino);
        proc_entry_free(dp);
        return nullptr;
    }
    // Every child counts, not only directories: the count is what stat shows, nothing more.
    dir->nlink++;
    spin_unlock(&proc_tree_lock);
    return dp;
}

void proc_entry_put(proc_dir_entry* de)
{
    // The inode number goes back only with the last reference, so it is not reused while an inode
    // or a listing still holds the old entry.
    if (refcount_dec_and_test(&de->refcnt)) {
        free_proc_inode_number(de->low_ino);
        proc_entry_free(de);
    }
}

proc_dir_entry* proc_create_file_entry(const char* name, u16 mode, proc_dir_entry** parent,
                                       void* data)
{
    // Missing parts of the mode are filled in separately: 0 becomes a regular file with 0444, and
    // 0200 becomes a regular file with 0200.
    if ((mode & S_IFMT) == 0)
        mode |= S_IFREG;
    if ((mode & 07777) == 0)
        mode |= 0444;
    if (WARN_ON_ONCE(!S_ISREG(mode)))
        return nullptr;
    proc_dir_entry* p = alloc_proc_entry(parent, name, mode, 1);
    if (p) {
        // The entry is returned detached and without file operations; the caller sets those and
        // then attaches it.
        p->proc_iops = &proc_file_inode_ops;
        p->data = data;
    }
    return p;
}

proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data)
{
    BUG_ON(!fops);
    // `parent` is rewritten to the directory the path leads to, so "a/b" with a null parent
    // attaches "b" under "a".
    proc_dir_entry* p = proc_create_file_entry(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_fops = fops;
    return proc_entry_attach(parent, p);
}

proc_dir_entry* proc_create(const char* name, u16 mode, proc_dir_entry* parent,
                            const file_operations* fops)
{
    return proc_create_data(name, mode, parent, fops, nullptr);
}

proc_dir_entry* proc_create_seq_private(const char* name, u16 mode, proc_dir_entry* parent,
                                        const seq_operations* ops, u32 state_size, void* data)
{
    proc_dir_entry* p = proc_create_file_entry(name, mode, &parent, data);
    if (!p)
        return nullptr;
    p->proc_fops = &proc_iter_file_ops;
    p->seq_ops = ops;
    p->state_size = state_size;
    return proc_entry_attach(parent, p);
}

proc_dir_entry* proc_create_single_data(const char* name, u16 mode, proc_dir_entry* parent,
                                        proc_show_fn show, void* data)
{
    proc_dir_entry* p = proc_create_file_entry(name, mode, &parent, data);
    if (!p)
        return nullptr;
    // single_show and seq_ops share a union, so the file operations must match the member that is
    // set: proc_show_open reads single_show, proc_iter_open reads seq_ops.
    p->proc_fops = &proc_show_file_ops;
    p->single_show = show;
    return proc_entry_attach(parent, p);
}

proc_dir_entry* _proc_mkdir(const char* name, u16 mode, proc_dir_entry* parent, void* data,
                            bool force_lookup)
{
    if (mode == 0)
        mode = 0555;
    // A directory starts with two links, its name in the parent and its own ".".
    proc_dir_entry* ent = alloc_proc_entry(&parent, name, u16(S_IFDIR | mode), 2);
    if (!ent)
        return nullptr;
    ent->data = data;
    ent->proc_fops = &proc_dir_file_ops;
    ent->proc_iops = &proc_dir_inode_ops;
    if (force_lookup)
        ent->proc_dops = &proc_relookup_dentry_ops;
    return proc_entry_attach(parent, ent);
}

proc_dir_entry* proc_mkdir_data(const char* name, u16 mode, proc_dir_entry* parent, void* data)
{
    return _proc_mkdir(name, mode, parent, data, false);
}

proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent)
{
    return _proc_mkdir(name, mode, parent, nullptr, false);
}

proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent)
{
    return _proc_mkdir(name, 0, parent, nullptr, false);
}

proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* dest)
{
    proc_dir_entry* ent = alloc_proc_entry(&parent, name, u16(S_IFLNK | 0777), 1);
    if (!ent)
        return nullptr;
    size_t len = strlen(dest);
    // The target is copied with its NUL, so the caller's string may go away after the call.
    ent->data = kmemdup(dest, len + 1, GFP_KERNEL);
    if (!ent->data) {
        // The mode already says "link": the free must not take the null target for one.
        ent->mode = S_IFREG;
        proc_entry_free(ent);
        return nullptr;
    }
    ent->size = s64(len);
    ent->proc_iops = &proc_link_inode_ops;
    return proc_entry_attach(parent, ent);
}

proc_dir_entry* proc_create_mount_point(const char* name)
{
    proc_dir_entry* parent = nullptr;
    proc_dir_entry* ent = alloc_proc_entry(&parent, name, u16(S_IFDIR | 0555), 2);
    if (!ent)
        return nullptr;
    // No inode operations: a permanently empty directory (pde_is_permanent_empty).
    return proc_entry_attach(parent, ent);
}

void remove_proc_entry(const char* name, proc_dir_entry* parent)
{
    const char* fn = name;
    spin_lock(&proc_tree_lock);
    if (resolve_locked(name, &parent, &fn)) {
        spin_unlock(&proc_tree_lock);
        return;
    }
    proc_dir_entry* de = proc_child_find(parent, fn, unsigned(strlen(fn)));
    if (de) {
        // Unlinking under the lock means a second remover cannot find the entry, so it is run down
        // only once. That matters because adding the bias a second time would wrap the use count
        // back to 0 and admit calls again.
        pde_subdir_unlink(parent, de);
        if (S_ISDIR(de->mode))
            parent->nlink--;
    }
    spin_unlock(&proc_tree_lock);
    if (!de) {
        WARN(1, "name '%s'\n", name);
        return;
    }

    proc_entry_run_down(de);

    // Taken again for the look at the children and for remove_descendants, which expects it held
    // and releases it.
    spin_lock(&proc_tree_lock);
    proc_dir_entry* first = pde_first_child(de);
    if (first) {
        // A caller that forgot the contents: say so, and take them down with the directory
        // rather than leave them allocated and out of reach.
        WARN(1, "%s: removing non-empty directory '%s/%s', removing '%s' and the rest with it\n",
             "remove_proc_entry", de->parent->name, de->name, first->name);
    }
    remove_descendants(de);
    proc_entry_put(de);
}

int remove_proc_subtree(const char* name, proc_dir_entry* parent)
{
    const char* fn = name;
    spin_lock(&proc_tree_lock);
    if (resolve_locked(name, &parent, &fn)) {
        spin_unlock(&proc_tree_lock);
        return -ENOENT;
    }
    proc_dir_entry* root = proc_child_find(parent, fn, unsigned(strlen(fn)));
    if (!root) {
        spin_unlock(&proc_tree_lock);
        return -ENOENT;
    }
    pde_subdir_unlink(parent, root);
    if (S_ISDIR(root->mode))
        parent->nlink--;
    // Returns with the lock released, as the run-down of the root entry needs. The root is already
    // out of its parent's tree, so lookups in the parent no longer reach it.
    remove_descendants(root);
    proc_entry_run_down(root);
    proc_entry_put(root);
    return 0;
}

void proc_remove(proc_dir_entry* de)
{
    // The stored name is a last component without slashes, so it is looked up directly in the
    // parent.
    if (de)
        (void)remove_proc_subtree(de->name, de->parent);
}

// proc_get_inode copies the size when it builds an inode, so this call does not change inodes that
// already exist.
void proc_set_size(proc_dir_entry* de, s64 size) { de->size = size; }

void proc_set_user(proc_dir_entry* de, kuid_t uid, kgid_t gid)
{
    de->uid = uid;
    de->gid = gid;
}

void* PDE_DATA(const inode* inode) { return PDE(inode)->data; }

void* proc_get_parent_data(const inode* inode) { return PDE(inode)->parent->data; }

dentry* proc_dir_lookup(inode* dir, dentry* d, unsigned flags)
{
    proc_dir_entry* de;
    {
        // The reference is taken inside the lock; once it is dropped, a removal could otherwise
        // free the entry before the inode is built.
        spin_lock_guard g(&proc_tree_lock);
        de = proc_child_find(PDE(dir), d->d_name.name, d->d_name.len);
        if (de)
            proc_entry_get(de);
    }
    if (!de)
        return ERR_PTR<dentry>(-ENOENT);
    // The reference passes to the inode, or is dropped by proc_get_inode on failure, so neither
    // path below puts it.
    inode* in = proc_get_inode(dir->i_sb, de);
    if (!in)
        return ERR_PTR<dentry>(-ENOMEM);
    d_set_d_op(d, de->proc_dops);
    return d_splice_alias(in, d);
}

int proc_dir_iterate_entry(filp* file, dir_context* ctx, proc_dir_entry* dir)
{
    if (!emit_dots(file, ctx))
        return 0;

    spin_lock(&proc_tree_lock);
    // Past the end: nothing to list, and nothing after the children either.
    s64 skip = ctx->pos - 2;
    proc_dir_entry* de = pde_first_child(dir);
    // With three children, position 5 skips all three and ends with skip 0, which counts as a
    // complete listing and returns 1. Position 6 leaves skip at 1 and returns 0.
    while (de && skip > 0) {
        de = pde_next_sibling(de);
        skip--;
    }
    if (skip > 0) {
        spin_unlock(&proc_tree_lock);
        return 0;
    }
    while (de) {
        proc_entry_get(de);
        spin_unlock(&proc_tree_lock);
        // The file type bits shifted down by 12 are the DT_ values: 0040000 gives 4 for a
        // directory, 0100000 gives 8 for a regular file. The position is not advanced on a
        // refusal, so this entry comes first next time.
        if (!readdir_emit(ctx, de->name, de->namelen, de->low_ino, de->mode >> 12)) {
            proc_entry_put(de);
            return 0;
        }
        ctx->pos++;
        spin_lock(&proc_tree_lock);
        proc_dir_entry* next;
        // Emitting may sleep; an entry removed meanwhile no longer links to its siblings,
        // so the next one is found again by position.
        if (rb_empty_node(&de->subdir_node))
            next = pde_child_at(dir, ctx->pos - 2);
        else
            next = pde_next_sibling(de);
        // Not the last reference while the entry is in the tree; a removed entry's last
        // put frees it, which is safe under the lock (nothing there sleeps).
        proc_entry_put(de);
        de = next;
    }
    spin_unlock(&proc_tree_lock);
    return 1;
}

int proc_dir_iterate(filp* file, dir_context* ctx)
{
    return proc_dir_iterate_entry(file, ctx, PDE(file->f_inode));
}

int proc_entry_getattr(const path* p, kstat* stat, u32 request_mask, unsigned query_flags)
{
    inode* in = d_inode(p->dentry);
    proc_dir_entry* de = PDE(in);
    // The inode got its link count when it was built; it is refreshed here because children may
    // have been added since.
    if (de && de->nlink)
        set_nlink(in, de->nlink);
    generic_fillattr(in, stat);
    return 0;
}

int proc_entry_setattr(dentry* d, iattr* attr)
{
    inode* in = d_inode(d);
    proc_dir_entry* de = PDE(in);
    // Checks whether the change is permitted before the inode or the entry is touched.
    int err = setattr_prepare(d, attr);
    if (err)
        return err;
    setattr_copy(in, attr);
    __mark_inode_dirty(in, int(I_DIRTY));
    // Inodes built later from the entry show the change too.
    proc_set_user(de, in->i_uid, in->i_gid);
    de->mode = in->i_mode;
    return 0;
}

ssize_t proc_entry_simple_write(filp* file, const char __user* buf, size_t size, s64* pos)
{
    proc_dir_entry* de = PDE(file->f_inode);
    if (!de->write)
        return -EACCES;
    // At most 4095 bytes, so the buffer with its closing NUL is no larger than 4096. Longer writes
    // are refused, not cut short.
    if (size == 0 || size > 4095)
        return -EINVAL;
    char* kbuf = static_cast<char*>(kmalloc(size + 1, GFP_KERNEL));
    if (!kbuf)
        return -ENOMEM;
    if (user_copy_in(kbuf, buf, size)) {
        kfree(kbuf);
        return -EFAULT;
    }
    kbuf[size] = '\0';
    int ret = de->write(file, kbuf, size);
    kfree(kbuf);
    // The handler returns 0 for success, which is reported as the whole size written; any other
    // value goes to the caller as it is.
    return ret == 0 ? ssize_t(size) : ret;
}

}  // namespace varnu
