// kernfs node tree: hierarchies, nodes and their two counts, the sorted child trees, creation,
// activation, removal with draining, self-removal, moves, lookups and path names.
//
// A node's plain count keeps its memory; its active count says whether owner code may run for
// it. Removal first makes every node of the subtree inactive (adds the bias), then, leaf by
// leaf, waits with kernfs_mutex released until the users still inside have left, revokes the
// open files and unlinks the node. Lookups through the file system see only active nodes;
// the tree itself also holds linked nodes that are not active yet.
#include "kernfs_internal.h"

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/namei.h>
#include <varnu/read_write.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/sections.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

DEFINE_MUTEX(kernfs_mutex);
DEFINE_SPINLOCK(kernfs_rename_lock);
kmem_cache* kernfs_node_cache;

namespace {

constexpr size_t KERNFS_PATH_BUF = 4096;

// Guards every hierarchy's number table.
DEFINE_SPINLOCK(kernfs_ino_lock);
// The text buffer of print_kernfs_path_cont and kernfs_walk_path_get (rename lock).
char kernfs_path_buf[KERNFS_PATH_BUF];

using rename_guard = lock_guard<spin_lock_irqsave, spin_unlock_irqrestore, &kernfs_rename_lock>;
using ino_guard = lock_guard<spin_lock, spin_unlock, &kernfs_ino_lock>;
using kernfs_mutex_guard = lock_guard<mutex_lock, mutex_unlock, &kernfs_mutex>;

kernfs_node* rb_to_kn(rb_node* rb) { return rb ? rb_entry(rb, &kernfs_node::rb) : nullptr; }

// The parent's namespace flag and the presence of a tag must agree.
bool ns_matches_parent(kernfs_node* parent, const void* ns, const char* name)
{
    if (kernfs_ns_enabled(parent) == bool(ns))
        return true;
    WARN(1, KERN_WARNING "kernfs: ns %s in '%s' for '%s'\n",
         kernfs_ns_enabled(parent) ? "required" : "invalid", parent->name, name);
    return false;
}

// Order of siblings: hash, then tag address, then name.
int kernfs_name_compare(u32 hash, const char* name, const void* ns, const kernfs_node* kn)
{
    if (hash < kn->hash)
        return -1;
    if (hash > kn->hash)
        return 1;
    auto a = reinterpret_cast<uintptr_t>(ns), b = reinterpret_cast<uintptr_t>(kn->ns);
    if (a < b)
        return -1;
    if (a > b)
        return 1;
    return strcmp(name, kn->name);
}

int kernfs_insert_sibling(kernfs_node* kn)
{
    rb_node** link = &kn->parent->dir.children.node;
    rb_node* parent = nullptr;
    while (*link) {
        kernfs_node* pos = rb_to_kn(*link);
        parent = *link;
        int cmp = kernfs_name_compare(kn->hash, kn->name, kn->ns, pos);
        if (cmp < 0)
            link = &pos->rb.rb_left;
        else if (cmp > 0)
            link = &pos->rb.rb_right;
        else
            return -EEXIST;
    }
    rb_link_node(&kn->rb, parent, link);
    rb_insert_color(&kn->rb, &kn->parent->dir.children);
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs++;
    return 0;
}

bool kernfs_detach_sibling(kernfs_node* kn)
{
    if (rb_empty_node(&kn->rb))
        return false;
    if (kernfs_type(kn) == KERNFS_DIR)
        kn->parent->dir.subdirs--;
    rb_erase(&kn->rb, &kn->parent->dir.children);
    rb_clear_node(&kn->rb);
    return true;
}

void touch_parent_times(kernfs_node* parent)
{
    kernfs_iattrs* ps = parent ? parent->iattr : nullptr;
    if (!ps)
        return;
    ktime_get_real_ts64(&ps->ia_ctime);
    ps->ia_mtime = ps->ia_ctime;
}

kernfs_node* kernfs_leftmost_leaf(kernfs_node* pos)
{
    while (kernfs_type(pos) == KERNFS_DIR) {
        rb_node* first = rb_first(&pos->dir.children);
        if (!first)
            break;
        pos = rb_to_kn(first);
    }
    return pos;
}

// Post-order walk of the subtree under `root`; start with pos null. kernfs_mutex held.
kernfs_node* kernfs_post_order_next(kernfs_node* pos, kernfs_node* root)
{
    if (!pos)
        return kernfs_leftmost_leaf(root);
    if (pos == root)
        return nullptr;
    if (rb_node* next = rb_next(&pos->rb))
        return kernfs_leftmost_leaf(rb_to_kn(next));
    return pos->parent;
}

// Activates every node of the subtree under kn that is not active yet. kernfs_mutex held.
void activate_subtree_locked(kernfs_node* kn)
{
    // A file, a link or an empty directory is its own subtree: no walk.
    bool walk = kernfs_type(kn) == KERNFS_DIR && kn->dir.children.node;
    for (kernfs_node* pos = walk ? kernfs_post_order_next(nullptr, kn) : kn; pos;
         pos = walk ? kernfs_post_order_next(pos, kn) : nullptr) {
        if (pos->flags & KERNFS_ACTIVATED)
            continue;
        WARN_ON_ONCE(pos->parent && rb_empty_node(&pos->rb));
        WARN_ON_ONCE(atomic_read(&pos->active) != KN_DEACTIVATED_BIAS);
        atomic_sub(KN_DEACTIVATED_BIAS, &pos->active);
        pos->flags |= KERNFS_ACTIVATED;
    }
}

// ---- node numbers ----
//
// Numbers run from 1 to KERNFS_INO_MAX and are handed out cyclically: the lowest free one at or
// after the one after the last, else the lowest free one from 1. Until the numbers first wrap,
// the search starts above every number handed out and finds its number free without a look-up;
// after that it looks each candidate up, passing over at most as many as are in use. The
// table's buckets take consecutive numbers in turn, so its chains stay even.

constexpr u32 KERNFS_INO_MAX = 0x7FFFFFFF;

kernfs_node** ino_bucket(const kernfs_root* root, u32 ino)
{
    return &root->ino_hash[ino % KERNFS_INO_BUCKETS];
}

kernfs_node* ino_lookup(const kernfs_root* root, u32 ino)
{
    kernfs_node* kn = *ino_bucket(root, ino);
    while (kn && kn->ino != ino)
        kn = kn->ino_next;
    return kn;
}

// The number to hand out when the search cannot start above every number handed out: the
// lowest free one from `from` on, else from 1; 0 when none is free. Number lock held.
u32 ino_search(const kernfs_root* root, u32 from)
{
    for (u32 n = from;; n++) {
        if (n > KERNFS_INO_MAX) {
            if (from == 1)
                return 0;
            n = from = 1;
        }
        if (n > root->ino_top || !ino_lookup(root, n))
            return n;
    }
}

// Gives kn a number and enters it: the number, or -ENOSPC. Number lock held.
int ino_alloc(kernfs_root* root, kernfs_node* kn)
{
    u32 from = root->ino_next;
    u32 ino = from > root->ino_top && from <= KERNFS_INO_MAX ? from : ino_search(root, from);
    if (!ino)
        return -ENOSPC;
    kn->ino = ino;
    kernfs_node** bucket = ino_bucket(root, ino);
    kn->ino_next = *bucket;
    *bucket = kn;
    if (ino > root->ino_top)
        root->ino_top = ino;
    root->ino_next = ino + 1;
    return int(ino);
}

// Takes kn's number out of the table, which holds every node that has one. Number lock held.
void ino_remove(kernfs_root* root, kernfs_node* kn)
{
    kernfs_node** link = ino_bucket(root, kn->ino);
    while (*link != kn)
        link = &(*link)->ino_next;
    *link = kn->ino_next;
}

kernfs_node* alloc_kernfs_node(kernfs_root* root, const char* name, umode_t mode, kuid_t uid,
                               kgid_t gid, u16 flags)
{
    const char* copy = kstrdup_const(name, GFP_KERNEL);
    if (!copy)
        return nullptr;
    auto* kn = static_cast<kernfs_node*>(kmem_cache_zalloc(kernfs_node_cache, GFP_KERNEL));
    if (!kn) {
        kfree_const(copy);
        return nullptr;
    }

    int id;
    u32 gen;
    {
        ino_guard g;
        id = ino_alloc(root, kn);
        // A number below the last one means the numbers wrapped: a new generation keeps
        // (number, generation) unique. A failure is stored too, so the next success counts
        // as a wrap.
        if (id >= 0 && u32(id) < root->last_id_lowbits)
            root->id_highbits++;
        gen = root->id_highbits;
        root->last_id_lowbits = u32(id);
    }
    if (id < 0) {
        kmem_cache_free(kernfs_node_cache, kn);
        kfree_const(copy);
        return nullptr;
    }

    kn->generation = gen;
    atomic_set(&kn->count, 1);
    atomic_set(&kn->active, KN_DEACTIVATED_BIAS);
    kn->name = copy;
    kn->mode = mode;
    kn->flags = flags;
    rb_clear_node(&kn->rb);

    if (uid.val || gid.val) {
        iattr ia = {};
        ia.ia_valid = ATTR_UID | ATTR_GID;
        ia.ia_uid = uid;
        ia.ia_gid = gid;
        if (kernfs_set_node_attr_locked(kn, &ia)) {
            {
                ino_guard g;
                ino_remove(root, kn);
            }
            kmem_cache_free(kernfs_node_cache, kn);
            kfree_const(copy);
            return nullptr;
        }
    }
    return kn;
}

// Removes the subtree under kn. kernfs_mutex held; released while draining.
void kernfs_drain_node(kernfs_node* kn)
{
    kernfs_root* root = kernfs_root_of(kn);
    WARN_ON_ONCE(kernfs_active(kn));
    mutex_unlock(&kernfs_mutex);
    wait_event(&root->deactivate_waitq,
               [kn] { return atomic_read(&kn->active) == KN_DEACTIVATED_BIAS; });
    kernfs_revoke_open_files(kn);
    mutex_lock(&kernfs_mutex);
}

void kernfs_remove_locked(kernfs_node* kn)
{
    if (!kn)
        return;
    kernfs_node* pos = nullptr;
    while ((pos = kernfs_post_order_next(pos, kn)))
        if (kernfs_active(pos))
            atomic_add(KN_DEACTIVATED_BIAS, &pos->active);

    do {
        pos = kernfs_leftmost_leaf(kn);
        kernfs_get(pos);
        if (kn->flags & KERNFS_ACTIVATED)
            kernfs_drain_node(pos);
        else
            WARN_ON_ONCE(atomic_read(&kn->active) != KN_DEACTIVATED_BIAS);
        if (!pos->parent || kernfs_detach_sibling(pos)) {
            touch_parent_times(pos->parent);
            kernfs_put(pos);  // the tree's reference
        }
        kernfs_put(pos);
    } while (pos != kn);
}

// Already removed: it has a parent but is no longer linked.
bool kernfs_unlinked(const kernfs_node* kn) { return kn->parent && rb_empty_node(&kn->rb); }

size_t append(char* buf, size_t buflen, size_t len, const char* text)
{
    size_t n = strlen(text);
    if (len < buflen)
        strlcpy(buf + len, text, buflen - len);
    return len + n;
}

int kernfs_depth(kernfs_node* from, kernfs_node* to)
{
    int depth = 0;
    while (to->parent && to != from) {
        depth++;
        to = to->parent;
    }
    return depth;
}

kernfs_node* kernfs_common_ancestor(kernfs_node* a, kernfs_node* b)
{
    if (a == b)
        return a;
    if (kernfs_root_of(a) != kernfs_root_of(b))
        return nullptr;
    int da = kernfs_depth(kernfs_root_of(a)->kn, a);
    int db = kernfs_depth(kernfs_root_of(b)->kn, b);
    while (da > db) {
        a = a->parent;
        da--;
    }
    while (db > da) {
        b = b->parent;
        db--;
    }
    while (a != b) {
        a = a->parent;
        b = b->parent;
    }
    return a;
}

// kernfs_path_from_node with the rename lock held.
int kernfs_path_from_node_locked(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen)
{
    if (!to)
        return int(strlcpy(buf, "(null)", buflen));
    if (!from)
        from = kernfs_root_of(to)->kn;
    if (to == from)
        return int(strlcpy(buf, "/", buflen));
    if (!buf)
        return -EINVAL;
    kernfs_node* common = kernfs_common_ancestor(from, to);
    if (WARN_ON(!common))
        return -EINVAL;

    if (buflen)
        buf[0] = 0;
    size_t len = 0;
    for (int up = kernfs_depth(common, from); up > 0; up--)
        len = append(buf, buflen, len, "/..");

    // From the common ancestor down to the target: the k-th step is the node k levels below.
    int down = kernfs_depth(common, to);
    for (int i = down - 1; i >= 0; i--) {
        kernfs_node* kn = to;
        for (int j = 0; j < i; j++)
            kn = kn->parent;
        len = append(buf, buflen, len, "/");
        len = append(buf, buflen, len, kn->name);
    }
    return int(len);
}

kernfs_node* kernfs_dir_seek(const void* ns, kernfs_node* parent, s64 hash, kernfs_node* pos)
{
    if (pos) {
        bool valid = kernfs_active(pos) && pos->parent == parent && hash == s64(pos->hash);
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    if (!pos && hash > 1 && hash < KERNFS_POS_END) {
        rb_node* node = parent->dir.children.node;
        while (node) {
            pos = rb_to_kn(node);
            if (hash < s64(pos->hash))
                node = node->rb_left;
            else if (hash > s64(pos->hash))
                node = node->rb_right;
            else
                break;
        }
    }
    while (pos && (!kernfs_active(pos) || pos->ns != ns))
        pos = rb_to_kn(rb_next(&pos->rb));
    return pos;
}

kernfs_node* kernfs_dir_next(const void* ns, kernfs_node* pos)
{
    do
        pos = rb_to_kn(rb_next(&pos->rb));
    while (pos && (!kernfs_active(pos) || pos->ns != ns));
    return pos;
}

}  // namespace

kernfs_root* kernfs_root_of(kernfs_node* kn)
{
    if (kn->parent)
        kn = kn->parent;
    return kn->dir.root;
}

u32 kernfs_hash_name(const char* name, const void* ns)
{
    u32 h = u32(reinterpret_cast<uintptr_t>(ns));
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
        h = (h + (u32(*p) << 4) + (u32(*p) >> 4)) * 11;
    h = (h * 0x61C88647u) & 0x7FFFFFFFu;
    // 0, 1 and the end position are the listing's own positions.
    if (h < 2)
        h += 2;
    if (h >= 0x7FFFFFFFu)
        h = 0x7FFFFFFEu;
    return h;
}

kernfs_node* kernfs_lookup_child(kernfs_node* parent, const char* name, const void* ns)
{
    if (kernfs_type(parent) != KERNFS_DIR || !ns_matches_parent(parent, ns, name))
        return nullptr;
    u32 hash = kernfs_hash_name(name, ns);
    rb_node* node = parent->dir.children.node;
    while (node) {
        kernfs_node* kn = rb_to_kn(node);
        int cmp = kernfs_name_compare(hash, name, ns, kn);
        if (cmp < 0)
            node = node->rb_left;
        else if (cmp > 0)
            node = node->rb_right;
        else
            return kn;
    }
    return nullptr;
}

kernfs_node* kernfs_first_child(kernfs_node* parent) { return rb_to_kn(rb_first(&parent->dir.children)); }
kernfs_node* kernfs_next_sibling(kernfs_node* kn) { return rb_to_kn(rb_next(&kn->rb)); }

kernfs_node* kernfs_alloc_child(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid,
                                kgid_t gid, u16 flags)
{
    // Only a directory has a hierarchy to allocate in (the type data of others is no
    // directory's); linking refuses the others with -EINVAL.
    if (kernfs_type(parent) != KERNFS_DIR)
        return ERR_PTR<kernfs_node>(-EINVAL);
    kernfs_node* kn = alloc_kernfs_node(kernfs_root_of(parent), name, mode, uid, gid, flags);
    if (kn) {
        kernfs_get(parent);
        kn->parent = parent;
    }
    return kn;
}

namespace {

// The hash of a new node's name. Most names are the image's own read-only text, the same few
// attribute names for every device and cache of the boot: those hashes are remembered by the
// text's address, which stays the same text (kernfs_mutex held).
struct name_hash_memo {
    const char* name;
    const void* ns;
    u32 hash;
};
name_hash_memo name_hash_memos[64];

u32 link_name_hash(const char* name, const void* ns)
{
    // A memo holds read-only text only, whose address no other name can have.
    name_hash_memo& m = name_hash_memos[(reinterpret_cast<uintptr_t>(name) >> 2) % ARRAY_SIZE(name_hash_memos)];
    if (m.name == name && m.ns == ns)
        return m.hash;
    u32 hash = kernfs_hash_name(name, ns);
    if (is_kernel_rodata(reinterpret_cast<unsigned long>(name)))
        m = {name, ns, hash};
    return hash;
}

}  // namespace

int kernfs_link_new_node(kernfs_node* kn)
{
    kernfs_node* parent = kn->parent;
    {
        kernfs_mutex_guard g;
        if (!ns_matches_parent(parent, kn->ns, kn->name))
            return -EINVAL;
        if (kernfs_type(parent) != KERNFS_DIR)
            return -EINVAL;
        if (parent->flags & KERNFS_EMPTY_DIR)
            return -ENOENT;
        if ((parent->flags & KERNFS_ACTIVATED) && !kernfs_active(parent))
            return -ENOENT;
        kn->hash = link_name_hash(kn->name, kn->ns);
        int err = kernfs_insert_sibling(kn);
        if (err)
            return err;
        touch_parent_times(parent);
        // Activated under the same hold: nobody can have linked children below it yet.
        if (!(kernfs_root_of(kn)->flags & KERNFS_ROOT_CREATE_DEACTIVATED))
            activate_subtree_locked(kn);
    }
    return 0;
}

kernfs_node* kernfs_get(kernfs_node* kn)
{
    if (kn) {
        WARN_ON(!atomic_read(&kn->count));
        atomic_inc(&kn->count);
    }
    return kn;
}

void kernfs_put(kernfs_node* kn)
{
    if (!kn || !atomic_dec_and_test(&kn->count))
        return;
    kernfs_root* root = kernfs_root_of(kn);
    for (;;) {
        kernfs_node* parent = kn->parent;
        if (atomic_read(&kn->active) != KN_DEACTIVATED_BIAS)
            WARN_ONCE_PRINTK("kernfs_put: %s/%s: released with incorrect active_ref %d\n",
                             parent ? parent->name : "", kn->name, atomic_read(&kn->active));
        if (kernfs_type(kn) == KERNFS_LINK)
            kernfs_put(kn->symlink.target_kn);
        kfree_const(kn->name);
        if (kn->iattr)
            kernfs_free_iattrs(kn->iattr);
        {
            ino_guard g;
            ino_remove(root, kn);
        }
        kmem_cache_free(kernfs_node_cache, kn);

        if (!parent) {
            // The root node went: the hierarchy goes with it.
            kfree(root->ino_hash);
            kfree(root);
            return;
        }
        if (!atomic_dec_and_test(&parent->count))
            return;
        kn = parent;
    }
}

kernfs_node* kernfs_enter_active(kernfs_node* kn)
{
    if (!kn)
        return nullptr;
    int v = atomic_read(&kn->active);
    do {
        if (v < 0)
            return nullptr;
    } while (!atomic_try_cmpxchg(&kn->active, &v, v + 1));
    return kn;
}

void kernfs_leave_active(kernfs_node* kn)
{
    if (!kn)
        return;
    if (atomic_dec_return(&kn->active) == KN_DEACTIVATED_BIAS)
        wake_up_all(&kernfs_root_of(kn)->deactivate_waitq);
}

void kernfs_drop_active_ref(kernfs_node* kn) { kernfs_leave_active(kn); }

// Unconditional: the enclosing operation's final leave balances it, also after removal.
void kernfs_restore_active_ref(kernfs_node* kn) { atomic_inc(&kn->active); }

kernfs_root* create_kernfs_root(const kernfs_hierarchy_ops* ops, u32 flags, void* priv)
{
    auto* root = static_cast<kernfs_root*>(kzalloc(sizeof(kernfs_root), GFP_KERNEL));
    if (!root)
        return ERR_PTR<kernfs_root>(-ENOMEM);
    root->ino_hash = static_cast<kernfs_node**>(
        kcalloc(KERNFS_INO_BUCKETS, sizeof(kernfs_node*), GFP_KERNEL));
    if (!root->ino_hash) {
        kfree(root);
        return ERR_PTR<kernfs_root>(-ENOMEM);
    }
    list_init(&root->supers);
    root->ino_next = 1;
    root->id_highbits = 1;

    kernfs_node* kn = alloc_kernfs_node(root, "", 0x416D, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, KERNFS_DIR);
    if (!kn) {
        kfree(root->ino_hash);
        kfree(root);
        return ERR_PTR<kernfs_root>(-ENOMEM);
    }
    kn->priv = priv;
    kn->dir.root = root;
    root->syscall_ops = ops;
    root->flags = flags;
    root->kn = kn;
    init_waitqueue_head(&root->deactivate_waitq);
    if (!(flags & KERNFS_ROOT_CREATE_DEACTIVATED))
        kernfs_activate_subtree(kn);
    return root;
}

void kernfs_destroy_hierarchy(kernfs_root* root) { kernfs_remove_subtree(root->kn); }

kernfs_node* kernfs_add_dir_ns(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid,
                               kgid_t gid, void* priv, const void* ns)
{
    kernfs_node* kn = kernfs_alloc_child(parent, name, mode | 0x4000, uid, gid, KERNFS_DIR);
    if (IS_ERR_OR_NULL(kn))
        return kn ? kn : ERR_PTR<kernfs_node>(-ENOMEM);
    kn->dir.root = parent->dir.root;
    kn->ns = ns;
    kn->priv = priv;
    if (int err = kernfs_link_new_node(kn)) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(err);
    }
    return kn;
}

kernfs_node* kernfs_add_empty_dir(kernfs_node* parent, const char* name)
{
    kernfs_node* kn = kernfs_alloc_child(parent, name, 0x416D, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
                                         KERNFS_DIR | KERNFS_EMPTY_DIR);
    if (IS_ERR_OR_NULL(kn))
        return kn ? kn : ERR_PTR<kernfs_node>(-ENOMEM);
    kn->dir.root = parent->dir.root;
    if (int err = kernfs_link_new_node(kn)) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(err);
    }
    return kn;
}

kernfs_node* kernfs_add_file_ns(kernfs_node* parent, const char* name, umode_t mode, kuid_t uid,
                                kgid_t gid, s64 size, const kernfs_ops* ops, void* priv,
                                const void* ns)
{
    u16 flags = KERNFS_FILE;
    if (ops->seq_show)
        flags |= KERNFS_HAS_SEQ_SHOW;
    if (ops->mmap)
        flags |= KERNFS_HAS_MMAP;
    if (ops->release)
        flags |= KERNFS_HAS_RELEASE;
    kernfs_node* kn = kernfs_alloc_child(parent, name, umode_t((mode & 0xFFF) | 0x8000), uid, gid, flags);
    if (IS_ERR_OR_NULL(kn))
        return kn ? kn : ERR_PTR<kernfs_node>(-ENOMEM);
    kn->attr.ops = ops;
    kn->attr.size = size;
    kn->ns = ns;
    kn->priv = priv;
    if (int err = kernfs_link_new_node(kn)) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(err);
    }
    return kn;
}

kernfs_node* kernfs_add_link(kernfs_node* parent, const char* name, kernfs_node* target)
{
    kuid_t uid = GLOBAL_ROOT_UID;
    kgid_t gid = GLOBAL_ROOT_GID;
    if (target->iattr) {
        uid = target->iattr->ia_uid;
        gid = target->iattr->ia_gid;
    }
    kernfs_node* kn = kernfs_alloc_child(parent, name, 0xA1FF, uid, gid, KERNFS_LINK);
    if (IS_ERR_OR_NULL(kn))
        return kn ? kn : ERR_PTR<kernfs_node>(-ENOMEM);
    if (kernfs_ns_enabled(parent))
        kn->ns = target->ns;
    kn->symlink.target_kn = target;
    kernfs_get(target);
    if (int err = kernfs_link_new_node(kn)) {
        kernfs_put(kn);
        return ERR_PTR<kernfs_node>(err);
    }
    return kn;
}

void kernfs_activate_subtree(kernfs_node* kn)
{
    kernfs_mutex_guard g;
    activate_subtree_locked(kn);
}

void kernfs_remove_subtree(kernfs_node* kn)
{
    kernfs_mutex_guard g;
    if (!kn || kernfs_unlinked(kn))
        return;
    kernfs_remove_locked(kn);
}

int kernfs_remove_child_ns(kernfs_node* parent, const char* name, const void* ns)
{
    if (!parent) {
        WARN(1, KERN_WARNING "kernfs: can not remove '%s', no directory\n", name);
        return -ENOENT;
    }
    kernfs_mutex_guard g;
    kernfs_node* kn = kernfs_lookup_child(parent, name, ns);
    if (!kn)
        return -ENOENT;
    kernfs_get(kn);
    if (!kernfs_unlinked(kn))
        kernfs_remove_locked(kn);
    kernfs_put(kn);
    return 0;
}

bool kernfs_remove_from_own_op(kernfs_node* kn)
{
    bool removed;
    kernfs_mutex_guard g;
    kernfs_leave_active(kn);
    if (!(kn->flags & KERNFS_SUICIDAL)) {
        kn->flags |= KERNFS_SUICIDAL;
        if (!kernfs_unlinked(kn))
            kernfs_remove_locked(kn);
        kn->flags |= KERNFS_SUICIDED;
        removed = true;
    } else {
        // The winner's operation is still running: return only after it has left the node.
        wait_queue_head* waitq = &kernfs_root_of(kn)->deactivate_waitq;
        wait_queue_entry wait;
        init_wait_entry(&wait, 0);
        for (;;) {
            prepare_to_wait(waitq, &wait, TASK_UNINTERRUPTIBLE);
            if ((kn->flags & KERNFS_SUICIDED) && atomic_read(&kn->active) == KN_DEACTIVATED_BIAS)
                break;
            mutex_unlock(&kernfs_mutex);
            schedule();
            mutex_lock(&kernfs_mutex);
        }
        finish_wait(waitq, &wait);
        WARN_ON_ONCE(!rb_empty_node(&kn->rb));
        removed = false;
    }
    atomic_inc(&kn->active);  // the caller's reference, balanced by its operation's leave
    return removed;
}

int kernfs_move_node(kernfs_node* kn, kernfs_node* new_parent, const char* new_name,
                     const void* new_ns)
{
    if (!kn->parent)
        return -EINVAL;
    kernfs_mutex_guard g;
    if (!kernfs_active(kn) || !kernfs_active(new_parent) || (new_parent->flags & KERNFS_EMPTY_DIR))
        return -ENOENT;
    // Node numbers belong to one hierarchy: a node cannot change hierarchies.
    if (kernfs_type(new_parent) != KERNFS_DIR || kernfs_root_of(new_parent) != kernfs_root_of(kn))
        return -EINVAL;
    if (kn->parent == new_parent && kn->ns == new_ns && !strcmp(kn->name, new_name))
        return 0;
    // A directory moved below itself would leave the tree.
    for (kernfs_node* p = new_parent; p; p = p->parent)
        if (p == kn)
            return -EINVAL;
    if (kernfs_lookup_child(new_parent, new_name, new_ns))
        return -EEXIST;

    const char* copy = nullptr;
    if (strcmp(kn->name, new_name)) {
        copy = kstrdup_const(new_name, GFP_KERNEL);
        if (!copy)
            return -ENOMEM;
    }
    kernfs_detach_sibling(kn);
    kernfs_get(new_parent);

    kernfs_node* old_parent;
    const char* old_name = nullptr;
    {
        rename_guard r;
        old_parent = kn->parent;
        kn->parent = new_parent;
        kn->ns = new_ns;
        if (copy) {
            old_name = kn->name;
            kn->name = copy;
        }
    }
    kn->hash = kernfs_hash_name(kn->name, kn->ns);
    int err = kernfs_insert_sibling(kn);
    WARN_ON(err);  // the name was checked free under the same lock
    kernfs_put(old_parent);
    kfree_const(old_name);
    return 0;
}

kernfs_node* kernfs_find_and_get_ns(kernfs_node* parent, const char* name, const void* ns)
{
    kernfs_mutex_guard g;
    return kernfs_get(kernfs_lookup_child(parent, name, ns));
}

kernfs_node* kernfs_walk_path_get(kernfs_node* parent, const char* path, const void* ns)
{
    kernfs_mutex_guard g;
    rename_guard r;
    if (strlcpy(kernfs_path_buf, path, sizeof(kernfs_path_buf)) >= sizeof(kernfs_path_buf))
        return nullptr;
    char* p = kernfs_path_buf;
    while (char* name = strsep(&p, "/")) {
        if (!*name)
            continue;
        parent = kernfs_lookup_child(parent, name, ns);
        if (!parent)
            return nullptr;
    }
    return kernfs_get(parent);
}

kernfs_node* kernfs_get_node_by_ino(kernfs_root* root, u32 ino)
{
    // A node leaves the number table under the number lock before its memory goes back to the
    // cache, so the node found under it is the one asked for until the lock is dropped: no
    // read-side section and no second look at its number are needed.
    ino_guard g;
    kernfs_node* kn = ino_lookup(root, ino);
    // Count 0: being freed, or not fully built.
    if (kn && !atomic_inc_not_zero(&kn->count))
        kn = nullptr;
    return kn;
}

kernfs_node* kernfs_get_parent_ref(kernfs_node* kn)
{
    rename_guard r;
    return kernfs_get(kn->parent);
}

int kernfs_copy_name(kernfs_node* kn, char* buf, size_t buflen)
{
    if (!kn)
        return int(strlcpy(buf, "(null)", buflen));
    rename_guard r;
    return int(strlcpy(buf, kn->parent ? kn->name : "/", buflen));
}

int kernfs_path_from_node(kernfs_node* to, kernfs_node* from, char* buf, size_t buflen)
{
    rename_guard r;
    return kernfs_path_from_node_locked(to, from, buf, buflen);
}

void print_kernfs_path_cont(kernfs_node* kn)
{
    rename_guard r;
    int len = kernfs_path_from_node_locked(kn, nullptr, kernfs_path_buf, sizeof(kernfs_path_buf));
    if (len < 0)
        pr_cont("(error)");
    else if (size_t(len) >= sizeof(kernfs_path_buf))
        pr_cont("(name too long)");
    else
        pr_cont("%s", kernfs_path_buf);
}

// ---- directory operations ------------------------------------------------------------------

namespace {

kernfs_node* dentry_node(dentry* d) { return d->d_inode ? static_cast<kernfs_node*>(d->d_inode->i_private) : nullptr; }

int kernfs_dentry_revalidate(dentry* d, unsigned flags)
{
    if (flags & WALK_RCU)
        return -ECHILD;
    kernfs_node* kn = dentry_node(d);
    if (!kn)
        return 0;  // negative: look the name up afresh
    kernfs_mutex_guard g;
    if (!kernfs_active(kn))
        return 0;
    if (dentry_node(d->d_parent) != kn->parent)
        return 0;
    if (d->d_name.len != strlen(kn->name) || strcmp(d->d_name.name, kn->name))
        return 0;
    if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_sb_ns(d->d_sb) != kn->ns)
        return 0;
    return 1;
}

int kernfs_dir_iterate(filp* file, dir_context* ctx)
{
    dentry* d = file->f_path.dentry;
    kernfs_node* parent = dentry_node(d);

    if (ctx->pos == KERNFS_POS_DOT) {
        if (!readdir_emit(ctx, ".", 1, d->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = KERNFS_POS_DOTDOT;
    }
    if (ctx->pos == KERNFS_POS_DOTDOT) {
        if (!readdir_emit(ctx, "..", 2, d->d_parent->d_inode->i_ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }

    mutex_lock(&kernfs_mutex);
    const void* ns = kernfs_ns_enabled(parent) ? kernfs_sb_ns(d->d_sb) : nullptr;
    auto* saved = static_cast<kernfs_node*>(file->private_data);
    file->private_data = nullptr;
    kernfs_node* pos = kernfs_dir_seek(ns, parent, ctx->pos, saved);
    while (pos) {
        // The name may be renamed (and its old copy freed) once the lock is dropped.
        const char* name = kstrdup_const(pos->name, GFP_KERNEL);
        if (!name) {
            mutex_unlock(&kernfs_mutex);
            return -ENOMEM;
        }
        u32 ino = pos->ino;
        unsigned type = pos->mode >> 12;
        ctx->pos = pos->hash;
        // Held while unlocked; a call that stops here resumes from it.
        file->private_data = kernfs_get(pos);
        mutex_unlock(&kernfs_mutex);
        bool more = readdir_emit(ctx, name, int(strlen(name)), ino, type);
        kfree_const(name);
        if (!more)
            return 0;
        mutex_lock(&kernfs_mutex);
        file->private_data = nullptr;
        // Removed or moved meanwhile: continue from its hash position instead.
        kernfs_node* next = !rb_empty_node(&pos->rb) && pos->parent == parent
                                ? kernfs_dir_next(ns, pos)
                                : kernfs_dir_seek(ns, parent, ctx->pos, nullptr);
        kernfs_put(pos);
        pos = next;
    }
    mutex_unlock(&kernfs_mutex);
    ctx->pos = KERNFS_POS_END;
    return 0;
}

int kernfs_dir_release(inode* inode, filp* file)
{
    kernfs_put(static_cast<kernfs_node*>(file->private_data));
    file->private_data = nullptr;
    return 0;
}

}  // namespace

dentry* kernfs_dir_lookup(inode* dir, dentry* d, unsigned flags)
{
    kernfs_node* parent = static_cast<kernfs_node*>(dir->i_private);
    inode* in = nullptr;
    {
        kernfs_mutex_guard g;
        const void* ns = kernfs_ns_enabled(parent) ? kernfs_sb_ns(dir->i_sb) : nullptr;
        kernfs_node* kn = kernfs_lookup_child(parent, d->d_name.name, ns);
        if (kn && kernfs_active(kn)) {
            in = kernfs_inode_of_node(dir->i_sb, kn);
            if (!in)
                return ERR_PTR<dentry>(-ENOMEM);
        }
    }
    // Without an inode the name does not exist: a negative dentry.
    return d_splice_alias(in, d);
}

const file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_dir_iterate,
    .release = kernfs_dir_release,
};

const dentry_operations kernfs_dops = {
    .check_valid = kernfs_dentry_revalidate,
};

int kernfs_dir_mkdir(inode* dir, dentry* d, u16 mode)
{
    kernfs_node* parent = static_cast<kernfs_node*>(dir->i_private);
    const kernfs_hierarchy_ops* ops = kernfs_root_of(parent)->syscall_ops;
    if (!ops || !ops->mkdir)
        return -EPERM;
    if (!kernfs_enter_active(parent))
        return -ENODEV;
    int err = ops->mkdir(parent, d->d_name.name, mode);
    kernfs_leave_active(parent);
    return err;
}

int kernfs_dir_rmdir(inode* dir, dentry* d)
{
    kernfs_node* kn = dentry_node(d);
    const kernfs_hierarchy_ops* ops = kernfs_root_of(kn)->syscall_ops;
    if (!ops || !ops->rmdir)
        return -EPERM;
    if (!kernfs_enter_active(kn))
        return -ENODEV;
    int err = ops->rmdir(kn);
    kernfs_leave_active(kn);
    return err;
}

int kernfs_dir_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                      unsigned flags)
{
    if (flags)
        return -EINVAL;
    kernfs_node* kn = dentry_node(old_dentry);
    kernfs_node* new_parent = static_cast<kernfs_node*>(new_dir->i_private);
    const kernfs_hierarchy_ops* ops = kernfs_root_of(kn)->syscall_ops;
    if (!ops || !ops->rename)
        return -EPERM;
    if (!kernfs_enter_active(kn))
        return -ENODEV;
    if (!kernfs_enter_active(new_parent)) {
        kernfs_leave_active(kn);
        return -ENODEV;
    }
    int err = ops->rename(kn, new_parent, new_dentry->d_name.name);
    kernfs_leave_active(new_parent);
    kernfs_leave_active(kn);
    return err;
}

}  // namespace varnu
