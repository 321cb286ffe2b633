// The tree node cache: descent, stepping, dirtying with copy-on-write while a commit writes,
// insertion with splits, deletion with the removal of empty znodes and the root's collapse,
// the old index's positions, and the changes the journal, replay and the collector make.
#include "tnc.h"
#include "super.h"

#include <varnu/bug.h>
#include <varnu/crc32.h>
#include <varnu/err.h>
#include <varnu/preempt.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>
#include <varnu/inode.h>
#include <uapi/varnu/stat.h>

namespace varnu {

// Keeps the UBIFS index as a tree of znodes under fs->zroot, loading a child from flash when a
// walk first enters it. A change descends by key, makes the path dirty, then edits the leaf-level
// znode; tnc_insert_branch splits full znodes upwards and tnc_delete_branch removes empty ones. A
// znode the commit is writing is replaced by a copy, and replaced flash positions are gathered in
// old_idx_tree. Hashed keys can collide, so entry names are compared through nodes cached in
// zbranch.leaf. The helpers take no lock: their callers hold tnc_mutex, which ubifs_tnc_fetch
// drops for data reads, checking the collector's sequence instead.
atomic_long_t ubifs_clean_znodes_total;

// Must run once the fanout is known, since both sizes below follow from it. The path buffer is the
// one allocation, so -ENOMEM leaves nothing to undo; ubifs_tnc_teardown frees it.
int ubifs_tnc_prepare(ubifs_fs* fs)
{
    mutex_init(&fs->tnc_mutex);
    fs->old_idx_tree = RB_ROOT;
    // The branches lie behind the struct, with room for a full fanout whatever child_cnt is.
    // Znodes have to be allocated at this size, because tnc_dirty_znode copies that many bytes and
    // tnc_put_branch shifts branches in place.
    fs->max_znode_size = int(sizeof(ubifs_znode) + size_t(fs->fanout) * sizeof(ubifs_zbranch));
    if (!fs->max_idx_node_sz)
        fs->max_idx_node_sz = ubifs_idx_node_size(fs, fs->fanout);
    // Holds one slot number per level for tnc_dirty_path, which replaces it with a larger one when
    // the tree grows higher than this.
    fs->bottom_up_path = static_cast<int*>(kmalloc_array(UBIFS_BOTTOM_UP_PATH_INIT, sizeof(int), GFP_KERNEL));
    if (!fs->bottom_up_path)
        return -ENOMEM;
    fs->bottom_up_cap = UBIFS_BOTTOM_UP_PATH_INIT;
    return 0;
}

// Makes the root resident, so that an unreadable index shows up here and not in a later lookup.
// Calling it again is cheap: the preparation is skipped while the path buffer exists, and a loaded
// root is kept.
int ubifs_tnc_load_root(ubifs_fs* fs)
{
    if (!fs->bottom_up_path) {
        int err = ubifs_tnc_prepare(fs);
        if (err)
            return err;
    }
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn = fs->zroot.znode ? fs->zroot.znode : ubifs_tnc_read_index_node(fs, &fs->zroot, nullptr, 0);
    mutex_unlock(&fs->tnc_mutex);
    return IS_ERR(zn) ? int(PTR_ERR(zn)) : 0;
}

// Dirty space of the node a branch points to, added to its LEB.
static int add_branch_dirt(ubifs_fs* fs, const ubifs_zbranch* zbr)
{
    // A zero length marks a branch with no node on flash, such as one to a znode made by a split
    // or a copy. No LEB holds bytes for it, so there is no space to account.
    if (!zbr->len)
        return 0;
    return lprops_add_node_dirt(fs, zbr->lnum, zbr->offs, zbr->len);
}

// Callers must test the result with IS_ERR. The root may be absent from memory until the first
// use, and it has neither parent nor slot, hence the null parent and slot 0.
static ubifs_znode* load_root(ubifs_fs* fs)
{
    if (fs->zroot.znode)
        return fs->zroot.znode;
    return ubifs_tnc_read_index_node(fs, &fs->zroot, nullptr, 0);
}

// Reads the child on first use and returns the cached one afterwards. The result can be an error
// pointer, since the read can fail at any step of a walk; holding tnc_mutex keeps two walkers from
// loading the same child twice.
ubifs_znode* tnc_get_child(ubifs_fs* fs, ubifs_znode* zn, int n)
{
    ubifs_zbranch* zbr = &zn->zbranch[n];
    if (zbr->znode)
        return zbr->znode;
    return ubifs_tnc_read_index_node(fs, zbr, zn, n);
}

// ---- The old index.

int tnc_record_old_index(ubifs_fs* fs, int lnum, int offs)
{
    // GFP_NOFS keeps memory reclaim from calling back into the file system, which could wait for
    // the tnc_mutex held around this call.
    auto* rec = static_cast<ubifs_old_idx*>(kmalloc(sizeof(ubifs_old_idx), GFP_NOFS));
    if (!rec)
        return -ENOMEM;
    rec->lnum = lnum;
    rec->offs = offs;
    // The tree is ordered by LEB number, then by offset: 12:4096 sorts before 12:8192, and both
    // before 13:0. tnc_in_old_index must compare in the same order or it would miss records.
    rb_node** p = &fs->old_idx_tree.node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        auto* o = rb_entry(parent, &ubifs_old_idx::rb);
        if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs))
            p = &parent->rb_left;
        else if (lnum > o->lnum || offs > o->offs)
            p = &parent->rb_right;
        else {
            // A position needs recording once only, so a repeat is reported, the new record is
            // dropped and the caller carries on as if it had been added.
            ubifs_error(fs, "old idx added twice!");
            kfree(rec);
            return 0;
        }
    }
    rb_link_node(&rec->rb, parent, p);
    rb_insert_color(&rec->rb, &fs->old_idx_tree);
    return 0;
}

// Takes the position from the branch that points to the znode, since the znode does not carry its
// own: the parent's slot iip, or zroot for the root. A branch of zero length was never written, so
// there is nothing to record.
int tnc_record_old_znode_index(ubifs_fs* fs, ubifs_znode* zn)
{
    const ubifs_zbranch* zbr = zn->parent ? &zn->parent->zbranch[zn->iip] : &fs->zroot;
    if (!zbr->len)
        return 0;
    return tnc_record_old_index(fs, zbr->lnum, zbr->offs);
}

// Tells whether a flash position belonged to an index node that has since been replaced or removed
// in memory. It covers the records made since tnc_free_old_index_tree last emptied the tree.
bool tnc_in_old_index(const ubifs_fs* fs, int lnum, int offs)
{
    rb_node* p = fs->old_idx_tree.node;
    while (p) {
        auto* o = rb_entry(p, &ubifs_old_idx::rb);
        if (lnum < o->lnum || (lnum == o->lnum && offs < o->offs))
            p = p->rb_left;
        else if (lnum > o->lnum || offs > o->offs)
            p = p->rb_right;
        else
            return true;
    }
    return false;
}

void tnc_free_old_index_tree(ubifs_fs* fs)
{
    // Postorder reaches both children before their parent, so nodes can be freed without
    // rebalancing. The successor is taken first because finding it reads the node about to be
    // freed.
    rb_node* n = rb_first_postorder(&fs->old_idx_tree);
    while (n) {
        rb_node* next = rb_next_postorder(n);
        kfree(rb_entry(n, &ubifs_old_idx::rb));
        n = next;
    }
    fs->old_idx_tree = RB_ROOT;
}

// ---- Dirtying.

ubifs_znode* tnc_dirty_znode(ubifs_fs* fs, ubifs_zbranch* zbr)
{
    // Two cases follow. A znode the commit does not own is changed in place, and counters and
    // space move only on the step from clean to dirty, so a second call costs nothing. One the
    // commit owns is copied, and the branch is turned to the copy.
    ubifs_znode* zn = zbr->znode;
    if (!ubifs_zn_cow(zn)) {
        if (!test_and_set_bit(ZNODE_DIRTY_BIT, &zn->flags)) {
            atomic_inc(&fs->dirty_zn_cnt);
            atomic_dec(&fs->clean_zn_cnt);
            atomic_dec(&ubifs_clean_znodes_total);
            // The flash copy is no longer part of the current index: its aligned size leaves the
            // index size, and its bytes become dirty space in their LEB. The branch keeps its
            // position here, which tnc_index_node_state relies on to report a dirty znode.
            fs->calc_idx_sz -= ubifs_align8(zbr->len);
            int err = add_branch_dirt(fs, zbr);
            if (err)
                return ERR_PTR<ubifs_znode>(err);
        }
        return zn;
    }

    // The commit is writing this one: work on a copy.
    auto* copy = static_cast<ubifs_znode*>(kmemdup(zn, size_t(fs->max_znode_size), GFP_NOFS));
    if (!copy)
        return ERR_PTR<ubifs_znode>(-ENOMEM);
    // The copy is on no commit list and starts with the dirty flag alone, shedding the
    // copy-on-write mark it was duplicated with.
    copy->commit_next = nullptr;
    copy->flags = ZNODE_DIRTY;
    ubifs_assert(fs, !ubifs_zn_obsolete(zn));
    // The commit still holds the original through its list, so it is marked obsolete and left
    // allocated. Callers must switch to the returned pointer, as the original is no longer part of
    // the tree.
    set_bit(ZNODE_OBSOLETE_BIT, &zn->flags);
    // Loaded children point back to their parent, and upward walks and tnc_record_old_znode_index
    // follow that pointer. Without this loop they would land in the obsolete original. At level 0
    // the branches lead to leaves, which have no parent pointer.
    if (copy->level)
        for (int i = 0; i < copy->child_cnt; i++)
            if (copy->zbranch[i].znode)
                copy->zbranch[i].znode->parent = copy;
    atomic_inc(&fs->dirty_zn_cnt);

    if (zbr->len) {
        // The commit may still look for the node at its old position while the branch is about to
        // forget it, so the position is recorded before the branch is cleared.
        int err = tnc_record_old_index(fs, zbr->lnum, zbr->offs);
        if (err) {
            // Undo: the original stays the branch's child.
            if (copy->level)
                for (int i = 0; i < copy->child_cnt; i++)
                    if (copy->zbranch[i].znode)
                        copy->zbranch[i].znode->parent = zn;
            clear_bit(ZNODE_OBSOLETE_BIT, &zn->flags);
            atomic_dec(&fs->dirty_zn_cnt);
            kfree(copy);
            return ERR_PTR<ubifs_znode>(err);
        }
        fs->calc_idx_sz -= ubifs_align8(zbr->len);
        err = add_branch_dirt(fs, zbr);
        if (err) {
            // The copy is the child from here on; only the accounting failed.
            zbr->znode = copy;
            zbr->lnum = zbr->offs = zbr->len = 0;
            return ERR_PTR<ubifs_znode>(err);
        }
    }
    zbr->znode = copy;
    // The copy has no place on flash until a commit writes it. A length of zero says so to the
    // accounting and to the old-index recording.
    zbr->lnum = zbr->offs = zbr->len = 0;
    return copy;
}

// Makes zn and its ancestors dirty from the top down and returns the znode now in zn's place,
// which may be a copy. Slot numbers stay valid, as a copy keeps the branch order, but the caller
// must drop its old pointer.
ubifs_znode* tnc_dirty_path(ubifs_fs* fs, ubifs_znode* zn)
{
    ubifs_znode* root = fs->zroot.znode;
    // The climb stores at most one slot per level below the root, so root->level entries are
    // enough: a root at level 3 needs three. The old buffer is freed only after the new one
    // exists, leaving it usable on failure.
    if (root->level > fs->bottom_up_cap) {
        auto* path = static_cast<int*>(kmalloc_array(size_t(root->level), sizeof(int), GFP_NOFS));
        if (!path)
            return ERR_PTR<ubifs_znode>(-ENOMEM);
        kfree(fs->bottom_up_path);
        fs->bottom_up_path = path;
        fs->bottom_up_cap = root->level;
    }
    int* path = fs->bottom_up_path;
    int p = 0;
    ubifs_znode* z = zn;
    // Up to the first znode that is already dirty and ours to change (not owned by the commit:
    // its parent may have been copied while it stayed on the commit list), or the root.
    while (z->parent) {
        if (ubifs_zn_dirty(z) && !ubifs_zn_cow(z) && !z->parent->commit_next)
            break;
        ubifs_assert(fs, p < fs->bottom_up_cap);
        // The slot is kept, not the znode pointer, because dirtying the parent may replace it by a
        // copy; the way down then reads the same slot from whichever znode is current.
        path[p++] = z->iip;
        z = z->parent;
    }
    if (!z->parent) {
        z = tnc_dirty_znode(fs, &fs->zroot);
        if (IS_ERR(z))
            return z;
    }
    // Slots come back in reverse order, nearest the top first. With slots 2 then 0 stored on the
    // climb, slot 0 of the upper znode is dirtied first, then slot 2 of the znode that step
    // returned.
    while (p > 0) {
        int n = path[--p];
        z = tnc_dirty_znode(fs, &z->zbranch[n]);
        if (IS_ERR(z))
            return z;
    }
    return z;
}

// ---- Descent and stepping.

// From zn up to the first ancestor that has a slot beside the path on side `dir` (-1 left, +1
// right): that ancestor, with the slot; none at the root.
static ubifs_znode* climb_to_side(ubifs_znode* zn, int dir, int* slot)
{
    for (ubifs_znode* z = zn; z->parent; z = z->parent) {
        // With dir +1, a znode in slot 4 of a parent with 5 children has no slot 5, so the climb
        // goes on; from slot 3 it stops with slot 4.
        int nn = z->iip + dir;
        if (nn >= 0 && nn < z->parent->child_cnt) {
            *slot = nn;
            return z->parent;
        }
    }
    return nullptr;
}

// From a slot of zp down to `level`, along the nearest edge: the first slots going right, the
// last going left; children are read as needed.
static ubifs_znode* descend_side(ubifs_fs* fs, ubifs_znode* zp, int slot, int level, int dir)
{
    // The loop ends at the wanted level or on a failed read, so callers must test for an error
    // pointer.
    ubifs_znode* z = tnc_get_child(fs, zp, slot);
    while (!IS_ERR(z) && z->level != level)
        z = tnc_get_child(fs, z, dir > 0 ? 0 : z->child_cnt - 1);
    return z;
}

// Moves one branch to the right at level 0, crossing into the next znode when needed. On -ENOENT
// or a read error zn and n stay as they were, which the searches use to keep their last good
// position. Starting from n = -1 is valid and leads to slot 0 if the znode has a branch.
int tnc_step_next(ubifs_fs* fs, ubifs_znode** zn, int* n)
{
    if (*n + 1 < (*zn)->child_cnt) {
        *n += 1;
        return 0;
    }
    int slot;
    ubifs_znode* zp = climb_to_side(*zn, 1, &slot);
    if (!zp)
        return -ENOENT;
    ubifs_znode* z = descend_side(fs, zp, slot, 0, 1);
    if (IS_ERR(z))
        return int(PTR_ERR(z));
    *zn = z;
    *n = 0;
    return 0;
}

// The mirror of tnc_step_next: from slot 0 it goes to the last branch of the znode on the left. At
// the tree's first branch it returns -ENOENT without moving.
int tnc_step_prev(ubifs_fs* fs, ubifs_znode** zn, int* n)
{
    if (*n > 0) {
        *n -= 1;
        return 0;
    }
    int slot;
    ubifs_znode* zp = climb_to_side(*zn, -1, &slot);
    if (!zp)
        return -ENOENT;
    ubifs_znode* z = descend_side(fs, zp, slot, 0, -1);
    if (IS_ERR(z))
        return int(PTR_ERR(z));
    *zn = z;
    *n = z->child_cnt - 1;
    return 0;
}

// Finds the znode just left of zn on the same level, even under another parent, reading nodes as
// needed. Null means zn is the leftmost; a failed read gives an error pointer, so callers have to
// tell the two apart.
ubifs_znode* tnc_left_neighbour(ubifs_fs* fs, ubifs_znode* zn)
{
    int slot;
    ubifs_znode* zp = climb_to_side(zn, -1, &slot);
    return zp ? descend_side(fs, zp, slot, zn->level, -1) : nullptr;
}

// As tnc_left_neighbour, for the right side: the first child is taken at each step down, so the
// result is the nearest znode of zn's level.
ubifs_znode* tnc_right_neighbour(ubifs_fs* fs, ubifs_znode* zn)
{
    int slot;
    ubifs_znode* zp = climb_to_side(zn, 1, &slot);
    return zp ? descend_side(fs, zp, slot, zn->level, 1) : nullptr;
}

// The descent's last step for a hashed key not found: the chain of equal keys may begin in
// the left neighbour.
static int seek_left_for_hash(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n, bool dirty)
{
    // Steps are made on local copies, so when the left branch has another key the caller keeps its
    // own position and the insertion point that goes with it.
    ubifs_znode* z = *zn;
    int nn = *n;
    int err = tnc_step_prev(fs, &z, &nn);
    if (err == -ENOENT)
        return 0;
    if (err)
        return err;
    if (!keys_eq(key, &z->zbranch[nn].key))
        return 0;
    // The left neighbour lies off the path that the descent made dirty, so a caller about to
    // change it needs its own path dirtied as well.
    if (dirty && (z->commit_next || !ubifs_zn_dirty(z))) {
        z = tnc_dirty_path(fs, z);
        if (IS_ERR(z))
            return int(PTR_ERR(z));
    }
    *zn = z;
    *n = nn;
    return 1;
}

// The descent of both lookups; with `dirty` every znode on the path is made dirty (copied
// where the commit owns it) before the next is entered.
static int tnc_descend(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n, bool dirty)
{
    // One time stamp serves the whole descent, marking the znodes on the path as used together.
    s64 now = ktime_get_seconds();
    ubifs_znode* z = load_root(fs);
    if (IS_ERR(z))
        return int(PTR_ERR(z));
    if (dirty) {
        z = tnc_dirty_znode(fs, &fs->zroot);
        if (IS_ERR(z))
            return int(PTR_ERR(z));
    }
    z->last_used = now;
    int exact;
    while (true) {
        exact = ubifs_tnc_bsearch(z, key, n);
        if (z->level == 0)
            break;
        // A key below the first one here can only belong under the leftmost child. Clamping -1 to
        // 0 lets an insertion reach that child, after which tnc_fix_parent_keys lowers the keys
        // above it.
        if (*n < 0)
            *n = 0;
        // The child is loaded before dirtying because tnc_dirty_znode works on zbr->znode and does
        // not read from flash.
        ubifs_znode* c = tnc_get_child(fs, z, *n);
        if (IS_ERR(c))
            return int(PTR_ERR(c));
        z = dirty ? tnc_dirty_znode(fs, &z->zbranch[*n]) : c;
        if (IS_ERR(z))
            return int(PTR_ERR(z));
        z->last_used = now;
    }
    *zn = z;
    // At level 0, n is the slot of the found key or of the last lower one, -1 if all are higher.
    // Only a hashed key with -1 needs a look to the left, since equal keys can straddle two
    // znodes; other keys are unique.
    if (exact || !is_hash_key(key) || *n != -1)
        return exact;
    return seek_left_for_hash(fs, key, zn, n, dirty);
}

// Returns 1 when the key is found, 0 when not, or a negative error. With 0, the branch goes in at
// n + 1, and stepping right from n gives the first higher key. It takes no lock, so the position
// holds only while the caller keeps tnc_mutex.
int ubifs_tnc_seek(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    return tnc_descend(fs, key, zn, n, false);
}

// The variant for changes: the returned znode can be modified at once. A later step to a neighbour
// leaves that path, so callers test the dirty and commit state again after resolving a collision.
int tnc_seek_dirty(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    return tnc_descend(fs, key, zn, n, true);
}

// ---- Insertion.

static void tnc_put_branch(ubifs_fs* fs, ubifs_znode* zn, const ubifs_zbranch* zbr, int n)
{
    ubifs_assert(fs, ubifs_zn_dirty(zn));
    // Shifting goes from the end down so that no branch is overwritten before it is moved. Each
    // loaded child must learn its new slot, because iip is how a znode finds its branch in the
    // parent.
    for (int i = zn->child_cnt; i > n; i--) {
        zn->zbranch[i] = zn->zbranch[i - 1];
        if (zn->level && zn->zbranch[i].znode)
            zn->zbranch[i].znode->iip = i;
    }
    if (zn->level && zbr->znode)
        zbr->znode->iip = n;
    zn->zbranch[n] = *zbr;
    zn->child_cnt += 1;
    // A new first key means the znode's copy on flash is filed under a different key from now on;
    // a later split checks this mark.
    if (n == 0)
        zn->first_key_changed = 1;
}

// After an insertion at slot 0 of a znode that is slot 0 of its parent: lower the ancestors'
// keys that are now above the znode's first key.
static void tnc_fix_parent_keys(ubifs_znode* zn)
{
    // A parent's slot key must not exceed the first key of its child, or a search would pass the
    // child by. If a parent slot holds 50 and 40 goes in below, the slot becomes 40, and the climb
    // continues only while the znode is slot 0.
    const ubifs_key* key = &zn->zbranch[0].key;
    ubifs_znode* z = zn;
    while (z->parent && z->iip == 0) {
        ubifs_znode* zp = z->parent;
        if (keys_cmp(&zp->zbranch[0].key, key) <= 0)
            break;
        zp->zbranch[0].key = *key;
        zp->first_key_changed = 1;
        z = zp;
    }
}

// Treats two keys as belonging to one file's data. The split choice uses it to recognise a file
// written sequentially.
static bool same_inode_data(const ubifs_key* a, const ubifs_key* b)
{
    return key_type(a) == UBIFS_DATA_KEY && key_type(b) == UBIFS_DATA_KEY && key_inum(a) == key_inum(b);
}

// Inserts at slot n of a znode whose path is already dirty. A full znode splits, and the new
// sibling is inserted into the parent by the next round of the loop, so one insertion can travel
// up to the root and add a level.
int tnc_insert_branch(ubifs_fs* fs, ubifs_znode* zn, const ubifs_zbranch* zbr_in, int n)
{
    const int fanout = fs->fanout;
    ubifs_zbranch zbr = *zbr_in;

    // Every znode a split will need is taken first, so that a failed allocation leaves the
    // tree as it was: the full znodes from here up, and a new root if they reach the top.
    int need = 0;
    bool new_root = true;
    for (ubifs_znode* z = zn; z; z = z->parent) {
        if (z->child_cnt < fanout) {
            new_root = false;
            break;
        }
        need++;
    }
    // If a full leaf-level znode sits under a full root, need is 2 and the root's split adds a new
    // root on top, making 3. If the root has room, need is 1.
    if (need && new_root)
        need++;
    // The spares form a stack linked through their parent pointers, which are unused until a znode
    // joins the tree. take() clears the link as it hands one out.
    ubifs_znode* spare = nullptr;
    for (int i = 0; i < need; i++) {
        auto* z = static_cast<ubifs_znode*>(kzalloc(size_t(fs->max_znode_size), GFP_NOFS));
        if (!z) {
            while (spare) {
                ubifs_znode* next = spare->parent;
                kfree(spare);
                spare = next;
            }
            return -ENOMEM;
        }
        z->parent = spare;
        spare = z;
    }
    auto take = [&spare] {
        ubifs_znode* z = spare;
        spare = z->parent;
        z->parent = nullptr;
        return z;
    };

    bool appending = false;
    while (true) {
        ubifs_znode* zp = zn->parent;
        if (zn->child_cnt < fanout) {
            ubifs_assert(fs, n != fanout);
            tnc_put_branch(fs, zn, &zbr, n);
            // Only an insertion at slot 0 of a first child can leave an ancestor's key too high.
            if (n == 0 && zp && zn->iip == 0)
                tnc_fix_parent_keys(zn);
            ubifs_assert(fs, !spare);
            return 0;
        }

        // Split. A znode whose first key changed cannot be found again by the key of its
        // on-flash copy: that copy goes to the old index now.
        if (zn->first_key_changed) {
            ubifs_zbranch* pos = zp ? &zp->zbranch[zn->iip] : &fs->zroot;
            if (pos->len) {
                (void)tnc_record_old_index(fs, pos->lnum, pos->offs);
                pos->lnum = pos->offs = pos->len = 0;
            }
        }
        ubifs_znode* zi = take();
        zi->parent = zp;
        zi->level = zn->level;

        // The default is an even split with the larger half staying: a fanout of 8 keeps 4 and
        // moves 4, a fanout of 7 keeps 4 and moves 3.
        int keep = (fanout + 1) / 2;
        int move = fanout - keep;
        bool exact = false;
        auto exact_split = [&] {
            // Holds when the new data key ends one inode's run: the znode starts with that inode's
            // data and the branch at n belongs to something else. Splitting there keeps the run
            // together and leaves room after it for the file to grow.
            return n < fanout && n >= keep && same_inode_data(&zn->zbranch[0].key, &zbr.key) &&
                   !same_inode_data(&zn->zbranch[n].key, &zbr.key);
        };
        if (zn->level == 0 && key_type(&zbr.key) == UBIFS_DATA_KEY) {
            if (n == fanout) {
                // A data key past the end of a full znode that ends with the same file's data
                // looks like an append. The full znode then stays full and the new one receives
                // just the new branch, instead of two half-filled znodes.
                if (same_inode_data(&zn->zbranch[n - 1].key, &zbr.key))
                    appending = true;
            } else if (exact_split()) {
                exact = true;
            }
        } else if (appending && n != fanout) {
            appending = false;
            exact = exact_split();
        }

        bool in_old;
        if (appending) {
            // With a fanout of 8, the old znode keeps all 8. n is 8 here, so the insertion slot
            // becomes 0 in the new znode.
            keep = fanout;
            move = 0;
            in_old = false;
        } else if (exact) {
            // With a fanout of 8 and n = 6, slots 0 to 5 stay and slots 6 and 7 move. The new
            // branch then takes slot 6 of the old znode, giving 7 and 2 branches.
            keep = n;
            move = fanout - n;
            in_old = true;
        } else if (n < keep) {
            // The old znode gives up one more branch because it receives the new one. With a
            // fanout of 8 and n = 2 it keeps 3 and moves 5, so the counts end at 4 and 5.
            keep -= 1;
            move += 1;
            in_old = true;
        } else {
            in_old = false;
        }
        if (!in_old) {
            // The slot is counted from the start of the new znode: n = 5 with keep = 4 becomes
            // slot 1. Above level 0 the branch carries a znode whose parent was set to the old
            // one, so it is turned to the new sibling.
            n -= keep;
            if (zn->level)
                zbr.znode->parent = zi;
        }

        __set_bit(ZNODE_DIRTY_BIT, &zi->flags);
        atomic_inc(&fs->dirty_zn_cnt);
        zi->child_cnt = move;
        zn->child_cnt = keep;
        for (int i = 0; i < move; i++) {
            zi->zbranch[i] = zn->zbranch[keep + i];
            // A child that is not loaded needs no update: it receives its parent and slot when it
            // is read.
            if (zn->level && zi->zbranch[i].znode) {
                zi->zbranch[i].znode->parent = zi;
                zi->zbranch[i].znode->iip = i;
            }
        }
        tnc_put_branch(fs, in_old ? zn : zi, &zbr, n);

        if (zp) {
            if (n == 0 && in_old && zn->iip == 0)
                tnc_fix_parent_keys(zn);
            n = zn->iip + 1;
            // The sibling goes to the parent as a branch with no flash position, right after the
            // znode it was split from. tnc_put_branch sets its iip there, and a split of the
            // parent corrects its parent pointer if needed.
            zbr.key = zi->zbranch[0].key;
            zbr.znode = zi;
            zbr.lnum = zbr.offs = zbr.len = 0;
            zn = zp;
            continue;
        }

        // The root was split: the tree grows by a level.
        ubifs_znode* zr = take();
        ubifs_assert(fs, !spare);
        zr->child_cnt = 2;
        zr->level = zn->level + 1;
        __set_bit(ZNODE_DIRTY_BIT, &zr->flags);
        atomic_inc(&fs->dirty_zn_cnt);
        zr->zbranch[0].key = zn->zbranch[0].key;
        zr->zbranch[0].znode = zn;
        // The old root's place on flash moves from zroot into slot 0, since that znode still has
        // its copy there, while the new root has none. Losing the position would leave the old
        // node's space unaccounted when the znode is next dirtied.
        zr->zbranch[0].lnum = fs->zroot.lnum;
        zr->zbranch[0].offs = fs->zroot.offs;
        zr->zbranch[0].len = fs->zroot.len;
        zr->zbranch[1].key = zi->zbranch[0].key;
        zr->zbranch[1].znode = zi;
        zr->zbranch[1].lnum = zr->zbranch[1].offs = zr->zbranch[1].len = 0;
        fs->zroot.lnum = fs->zroot.offs = fs->zroot.len = 0;
        fs->zroot.znode = zr;
        // Both halves were top-level until now. Their parent and slot must be set before a walk
        // can climb out of them.
        zn->parent = zr;
        zn->iip = 0;
        zi->parent = zr;
        zi->iip = 1;
        return 0;
    }
}

// ---- Deletion.

// A znode leaves the tree: on the commit list it stays (obsolete) until the commit ends.
static void retire_znode(ubifs_fs* fs, ubifs_znode* zn)
{
    // The znode must be counted as dirty when it gets here. If the commit still holds it, the
    // count moves to the clean side instead of vanishing, because the memory stays in use until
    // the list is dismantled.
    atomic_dec(&fs->dirty_zn_cnt);
    if (zn->commit_next) {
        set_bit(ZNODE_OBSOLETE_BIT, &zn->flags);
        atomic_inc(&fs->clean_zn_cnt);
        atomic_inc(&ubifs_clean_znodes_total);
    } else {
        kfree(zn);
    }
}

// Removes one leaf-level branch; the path up to the root must already be dirty, since the removal
// can reach any ancestor. The leaf node's bytes become dirty space, and the tree is repaired
// afterwards so that the root is the only znode that may be empty.
int tnc_delete_branch(ubifs_fs* fs, ubifs_znode* zn, int n)
{
    ubifs_assert(fs, zn->level == 0 && n >= 0 && n < zn->child_cnt);
    ubifs_assert(fs, ubifs_zn_dirty(zn));
    ubifs_zbranch* zbr = &zn->zbranch[n];
    // The cached entry node belongs to the branch. It is freed before the shift below overwrites
    // the pointer; the vacated last slot then lies beyond child_cnt.
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
    int err = add_branch_dirt(fs, zbr);
    if (err) {
        dbg_print_znode(fs, zn);
        return err;
    }
    for (int i = n; i < zn->child_cnt - 1; i++)
        zn->zbranch[i] = zn->zbranch[i + 1];
    zn->child_cnt -= 1;
    if (zn->child_cnt > 0)
        return 0;

    // Empty znodes go, up to the first ancestor with another child. An empty root stays: it
    // is the tree of no keys.
    while (zn->parent && zn->child_cnt == 0) {
        ubifs_znode* zp = zn->parent;
        n = zn->iip;
        const ubifs_zbranch* pos = &zp->zbranch[n];
        if (pos->len)
            (void)tnc_record_old_index(fs, pos->lnum, pos->offs);
        retire_znode(fs, zn);
        // Remove the child's slot from the parent.
        for (int i = n; i < zp->child_cnt - 1; i++) {
            // The children after the gap move down one slot, so a loaded child that was at slot 3
            // becomes slot 2 and its iip must follow.
            zp->zbranch[i] = zp->zbranch[i + 1];
            if (zp->zbranch[i].znode)
                zp->zbranch[i].znode->iip = i;
        }
        zp->child_cnt -= 1;
        zn = zp;
    }
    if (zn->parent)
        return 0;
    if (zn->child_cnt == 0) {
        // If nothing is left, the root becomes a level-0 znode, so that searches end in it and the
        // next insertion places a leaf branch there, not a child znode.
        zn->level = 0;
        return 0;
    }

    // The root with a single child gives way to it.
    while (zn->child_cnt == 1 && zn->level != 0) {
        // zb lies inside the root being replaced. Its position is copied into zroot before
        // retire_znode, which may free the memory zb points into.
        ubifs_zbranch* zb = &zn->zbranch[0];
        ubifs_znode* child = tnc_get_child(fs, zn, 0);
        if (IS_ERR(child))
            return int(PTR_ERR(child));
        // The new root is dirtied as well, because what points to it changes from a branch to
        // zroot and the old root that referred to it on flash is going away.
        child = tnc_dirty_znode(fs, zb);
        if (IS_ERR(child))
            return int(PTR_ERR(child));
        child->parent = nullptr;
        child->iip = 0;
        if (fs->zroot.len)
            (void)tnc_record_old_index(fs, fs->zroot.lnum, fs->zroot.offs);
        fs->zroot.lnum = zb->lnum;
        fs->zroot.offs = zb->offs;
        fs->zroot.len = zb->len;
        fs->zroot.znode = child;
        retire_znode(fs, zn);
        // The child may itself have just one child, so the collapse repeats; a level-3 root over
        // single children can shrink down to level 0.
        zn = child;
    }
    return 0;
}

// ---- Changes.

int ubifs_tnc_insert_leaf(ubifs_fs* fs, const ubifs_key* key, int lnum, int offs, int len)
{
    // Adds a leaf for a unique key or replaces the one that is there. Hashed entry keys need
    // ubifs_tnc_insert_named, because this function takes the first equal key it finds as the same
    // object.
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int found = tnc_seek_dirty(fs, key, &zn, &n);
    int err = found < 0 ? found : 0;
    if (found == 1) {
        ubifs_zbranch* zbr = &zn->zbranch[n];
        kfree(zbr->leaf);
        zbr->leaf = nullptr;
        // The replaced node's space is accounted from the old position, so this has to come before
        // the branch receives the new one.
        err = add_branch_dirt(fs, zbr);
        zbr->lnum = lnum;
        zbr->offs = offs;
        zbr->len = len;
    } else if (found == 0) {
        ubifs_zbranch zbr{};
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        // The search left n at the last lower key, so the new branch follows it. In an empty tree
        // n is -1 and the branch becomes slot 0.
        err = tnc_insert_branch(fs, zn, &zbr, n + 1);
    }
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// Repoints a branch found at the old position.
static int repoint(ubifs_fs* fs, ubifs_zbranch* zbr, int lnum, int offs, int len)
{
    // The cached entry is a copy of the node at the old position and would be served in place of
    // the new one. The old length is also still needed by the accounting, so both steps precede
    // the new position.
    kfree(zbr->leaf);
    zbr->leaf = nullptr;
    int err = add_branch_dirt(fs, zbr);
    zbr->lnum = lnum;
    zbr->offs = offs;
    zbr->len = len;
    return err;
}

// Among the branches of a hashed key around (zn, n), the one at lnum:offs: 1 and its position,
// 0 if none, or an error.
static int find_colliding_at(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n, int lnum, int offs)
{
    // The caller has already compared the starting branch, so the scan begins one step to its left
    // and then goes right from the same start. It covers the whole run of equal keys, which may
    // span znodes, and moves zn and n only on a match.
    ubifs_znode* z = *zn;
    int nn = *n;
    while (true) {
        int err = tnc_step_prev(fs, &z, &nn);
        if (err == -ENOENT)
            break;
        if (err)
            return err;
        if (!keys_eq(&z->zbranch[nn].key, key))
            break;
        if (z->zbranch[nn].lnum == lnum && z->zbranch[nn].offs == offs) {
            *zn = z;
            *n = nn;
            return 1;
        }
    }
    z = *zn;
    nn = *n;
    while (true) {
        int err = tnc_step_next(fs, &z, &nn);
        if (err == -ENOENT)
            return 0;
        if (err)
            return err;
        if (!keys_eq(&z->zbranch[nn].key, key))
            return 0;
        if (z->zbranch[nn].lnum == lnum && z->zbranch[nn].offs == offs) {
            *zn = z;
            *n = nn;
            return 1;
        }
    }
}

// Points the index to a node's new place only if it still refers to the old one. If the object was
// rewritten or deleted in the meantime, the index stays as it is and the copy's length is counted
// as dirt, so the caller need not tell the two outcomes apart.
int ubifs_tnc_move_leaf(ubifs_fs* fs, const ubifs_key* key, int old_lnum, int old_offs, int lnum, int offs, int len)
{
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int found = tnc_seek_dirty(fs, key, &zn, &n);
    int err = found < 0 ? found : 0;
    bool moved = false;
    if (found == 1) {
        ubifs_zbranch* zbr = &zn->zbranch[n];
        if (zbr->lnum == old_lnum && zbr->offs == old_offs) {
            err = repoint(fs, zbr, lnum, offs, len);
            moved = true;
        } else if (is_hash_key(key)) {
            int f = find_colliding_at(fs, key, &zn, &n, old_lnum, old_offs);
            if (f < 0)
                err = f;
            else if (f == 1) {
                // The match may be in a neighbouring znode, outside the path dirtied by the
                // descent. The slot n remains correct in the copy.
                if (zn->commit_next || !ubifs_zn_dirty(zn)) {
                    zn = tnc_dirty_path(fs, zn);
                    if (IS_ERR(zn))
                        err = int(PTR_ERR(zn));
                }
                if (!err) {
                    err = repoint(fs, &zn->zbranch[n], lnum, offs, len);
                    moved = true;
                }
            }
        }
    }
    // Nobody points to the old copy any more: the new one is garbage from the start.
    if (!err && !moved)
        err = lprops_add_dirt(fs, lnum, len);
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// Deletes a leaf by unique key. The first search leaves the path clean, so a key that is absent
// changes nothing and returns 0; only a hit makes the path dirty.
int ubifs_tnc_delete_key(ubifs_fs* fs, const ubifs_key* key)
{
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int found = ubifs_tnc_seek(fs, key, &zn, &n);
    int err = found < 0 ? found : 0;
    if (found == 1) {
        if (zn->commit_next || !ubifs_zn_dirty(zn)) {
            zn = tnc_dirty_path(fs, zn);
            if (IS_ERR(zn))
                err = int(PTR_ERR(zn));
        }
        if (!err)
            err = tnc_delete_branch(fs, zn, n);
    }
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// Both ends are included, so a range with from equal to to covers one key.
static bool tnc_key_between(const ubifs_key* k, const ubifs_key* from, const ubifs_key* to)
{
    return keys_cmp(k, from) >= 0 && keys_cmp(k, to) <= 0;
}

// Deletes the keys from `from` to `to` inclusive, at most one znode per round. The search starts
// again each time, since tnc_delete_branch may free the znode or collapse the root, which leaves
// earlier pointers unusable. An empty range returns 0.
int ubifs_tnc_delete_range(ubifs_fs* fs, const ubifs_key* from, const ubifs_key* to)
{
    mutex_lock(&fs->tnc_mutex);
    int err = 0;
    while (true) {
        ubifs_znode* zn;
        int n;
        int found = ubifs_tnc_seek(fs, from, &zn, &n);
        if (found < 0) {
            err = found;
            break;
        }
        if (!found) {
            // The lower bound itself is absent, so the first higher key is taken and checked
            // against the range. Running off the end of the tree means that nothing is left to
            // delete.
            err = tnc_step_next(fs, &zn, &n);
            if (err == -ENOENT) {
                err = 0;
                break;
            }
            if (err)
                break;
            if (!tnc_key_between(&zn->zbranch[n].key, from, to))
                break;
        }
        if (zn->commit_next || !ubifs_zn_dirty(zn)) {
            zn = tnc_dirty_path(fs, zn);
            if (IS_ERR(zn)) {
                err = int(PTR_ERR(zn));
                break;
            }
        }
        // The rest of this znode's branches in the range go at once.
        int i = n + 1, k = n + 1;
        for (; i < zn->child_cnt && tnc_key_between(&zn->zbranch[i].key, from, to); i++) {
            ubifs_zbranch* zbr = &zn->zbranch[i];
            kfree(zbr->leaf);
            zbr->leaf = nullptr;
            err = add_branch_dirt(fs, zbr);
            if (err) {
                dbg_print_znode(fs, zn);
                break;
            }
        }
        // With matches in slots 2, 3 and 4 and n = 2, slots 3 and 4 are released above: k is 3 and
        // i is 5. Slot 5 onwards moves to slot 3, the count drops by 2, and slot 2 is left for
        // tnc_delete_branch.
        if (i > k) {
            for (int j = i; j < zn->child_cnt; j++)
                zn->zbranch[k + j - i] = zn->zbranch[j];
            zn->child_cnt -= i - k;
        }
        if (err)
            break;
        // The last match goes through tnc_delete_branch because only that function handles a znode
        // that becomes empty.
        err = tnc_delete_branch(fs, zn, n);
        if (err)
            break;
    }
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// Removes an inode with its extended attributes: for each attribute, first its entry and then the
// keys of its own inode, and the host inode's keys last. Each step locks for itself, so the whole
// is not atomic. While attribute entries remain, the attribute inodes can still be found through
// them.
int ubifs_tnc_delete_inode(ubifs_fs* fs, u64 inum)
{
    ubifs_key key;
    xent_key_init_hash(&key, u32(inum), 0);
    const char* name = "";
    int nlen = 0;
    ubifs_dent_node* prev = nullptr;
    int err = 0;
    while (true) {
        // The first round passes length 0 and receives the first attribute entry. Later rounds
        // pass the entry just deleted, whose key and name still mark the place to go on from.
        ubifs_dent_node* xent = ubifs_tnc_next_entry(fs, &key, name, nlen);
        if (IS_ERR(xent)) {
            err = int(PTR_ERR(xent));
            if (err == -ENOENT)
                err = 0;
            break;
        }
        // name points into the previous entry node, which therefore stays allocated until the call
        // above has used it.
        kfree(prev);
        prev = xent;
        u64 xinum = le64_to_cpu(xent->inum);
        ubifs_xattr_inode_forget(fs, xinum);
        nlen = le16_to_cpu(xent->nlen);
        name = reinterpret_cast<const char*>(xent->name);
        key_read(xent->key, &key);
        err = ubifs_tnc_delete_named(fs, &key, name, nlen);
        if (err)
            break;
        ubifs_key lo, hi;
        // The first key word is the inode number and the second holds the type and the rest, so 0
        // to 0xFFFFFFFF spans every key of that inode, whatever its type.
        lo.w[0] = hi.w[0] = u32(xinum);
        lo.w[1] = 0;
        hi.w[1] = 0xFFFFFFFF;
        err = ubifs_tnc_delete_range(fs, &lo, &hi);
        if (err)
            break;
    }
    kfree(prev);
    if (err)
        return err;
    ubifs_key lo, hi;
    lo.w[0] = hi.w[0] = u32(inum);
    lo.w[1] = 0;
    hi.w[1] = 0xFFFFFFFF;
    return ubifs_tnc_delete_range(fs, &lo, &hi);
}

// ---- Index nodes by position.

ubifs_znode* tnc_find_index_znode(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs)
{
    // Looks for the index node of a given level at a given flash position, using the key to get
    // near it. It returns the znode, null if the index does not refer to that position, or an
    // error pointer. The znode may be dirty, as in-place dirtying leaves the position in the
    // branch.
    if (level < 0)
        return ERR_PTR<ubifs_znode>(-EINVAL);
    ubifs_znode* zn = load_root(fs);
    if (IS_ERR(zn))
        return zn;
    if (fs->zroot.lnum == lnum && fs->zroot.offs == offs && fs->zroot.len)
        return zn;
    // A node at or above the root's level would have to be the root itself, which was just ruled
    // out.
    if (level >= zn->level)
        return nullptr;
    int n;
    while (true) {
        ubifs_tnc_bsearch(zn, key, &n);
        if (n < 0) {
            // Every key here is above: the node may hang under the left neighbour.
            zn = tnc_left_neighbour(fs, zn);
            if (IS_ERR_OR_NULL(zn))
                return zn;
            // A key from flash may lie below everything there too: then it is nowhere.
            ubifs_tnc_bsearch(zn, key, &n);
            if (n < 0)
                return nullptr;
        }
        // The search stops one level above the wanted node, because positions are kept in the
        // parent's branches. The child is read only after its position matches.
        if (zn->level == level + 1)
            break;
        zn = tnc_get_child(fs, zn, n);
        if (IS_ERR(zn))
            return zn;
    }
    ubifs_zbranch* zbr = &zn->zbranch[n];
    if (zbr->lnum == lnum && zbr->offs == offs)
        return tnc_get_child(fs, zn, n);
    if (!is_hash_key(key))
        return nullptr;

    // Equal keys may span znodes: left first, then right of the branch found.
    ubifs_znode* z = zn;
    int nn = n;
    while (true) {
        // The scan walks branches of the same level, moving to the neighbouring znode at the edge,
        // and ends at the first lower key. Keys equal to the one sought are all examined, since a
        // run of collisions gives several children the same first key.
        if (nn > 0)
            nn--;
        else {
            z = tnc_left_neighbour(fs, z);
            if (IS_ERR(z))
                return z;
            if (!z)
                break;
            nn = z->child_cnt - 1;
        }
        if (keys_cmp(&z->zbranch[nn].key, key) < 0)
            break;
        if (z->zbranch[nn].lnum == lnum && z->zbranch[nn].offs == offs)
            return tnc_get_child(fs, z, nn);
    }
    z = zn;
    nn = n;
    while (true) {
        if (nn + 1 < z->child_cnt)
            nn++;
        else {
            z = tnc_right_neighbour(fs, z);
            if (IS_ERR(z))
                return z;
            if (!z)
                return nullptr;
            nn = 0;
        }
        if (keys_cmp(&z->zbranch[nn].key, key) > 0)
            return nullptr;
        if (z->zbranch[nn].lnum == lnum && z->zbranch[nn].offs == offs)
            return tnc_get_child(fs, z, nn);
    }
}

// Sorts an index position into absent, dirty or clean, or returns a negative error. Dirty means
// that the znode has changed since the copy at that position was written.
int tnc_index_node_state(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs)
{
    ubifs_znode* zn = tnc_find_index_znode(fs, key, level, lnum, offs);
    if (!zn)
        return TNC_IDX_ABSENT;
    if (IS_ERR(zn))
        return int(PTR_ERR(zn));
    return ubifs_zn_dirty(zn) ? TNC_IDX_DIRTY : TNC_IDX_CLEAN;
}

int ubifs_tnc_node_is_live(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs, bool is_index)
{
    mutex_lock(&fs->tnc_mutex);
    int ret;
    if (is_index) {
        ret = tnc_index_node_state(fs, key, level, lnum, offs);
        // An index node counts as live only while clean. A dirty one has already had its flash
        // copy counted as dirt and will be written elsewhere, so that copy is not needed. Errors
        // pass through as negative values.
        if (ret >= 0)
            ret = ret == TNC_IDX_CLEAN;
    } else {
        ubifs_znode* zn;
        int n;
        ret = ubifs_tnc_seek(fs, key, &zn, &n);
        if (ret == 1) {
            const ubifs_zbranch* zbr = &zn->zbranch[n];
            // For a unique key the position decides at once. A hashed key may have found another
            // entry with the same hash, so the rest of the run is searched before the node is
            // called dead.
            if (zbr->lnum == lnum && zbr->offs == offs)
                ret = 1;
            else if (!is_hash_key(key))
                ret = 0;
            else
                ret = find_colliding_at(fs, key, &zn, &n, lnum, offs);
        }
    }
    mutex_unlock(&fs->tnc_mutex);
    return ret;
}

// Makes the znode for an index node dirty, so that the next commit writes it to a new place and
// its present position is given up. A position the index no longer uses is no error and returns 0.
int ubifs_tnc_dirty_index_node(ubifs_fs* fs, const ubifs_key* key, int level, int lnum, int offs)
{
    mutex_lock(&fs->tnc_mutex);
    int err = 0;
    ubifs_znode* zn = tnc_find_index_znode(fs, key, level, lnum, offs);
    if (IS_ERR(zn))
        err = int(PTR_ERR(zn));
    else if (zn) {
        zn = tnc_dirty_path(fs, zn);
        if (IS_ERR(zn))
            err = int(PTR_ERR(zn));
    }
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// ---- Entries and the leaf-node cache.

// An entry node's bounds: its name lies inside the bytes the branch holds.
static int check_entry(ubifs_fs* fs, const ubifs_zbranch* zbr, const void* node)
{
    auto* dent = static_cast<const ubifs_dent_node*>(node);
    // The fixed part is checked first, since nlen can be read only if the node is long enough to
    // contain it. The sum then keeps name comparisons within the branch's length.
    if (zbr->len < UBIFS_DENT_NODE_SZ || UBIFS_DENT_NODE_SZ + le16_to_cpu(dent->nlen) > zbr->len) {
        ubifs_error(fs, "bad entry node at LEB %d:%d", zbr->lnum, zbr->offs);
        dbg_print_node(fs, node, zbr->len);
        return -EINVAL;
    }
    int err = ubifs_entry_node_ok(fs, static_cast<const ubifs_dent_node*>(node));
    if (err) {
        dump_stack();
        dbg_print_node(fs, node, zbr->len);
    }
    return err;
}

// Keeps a copy of an entry node as the branch's cached leaf; no copy is no error.
static int lnc_store(ubifs_fs* fs, ubifs_zbranch* zbr, const void* node)
{
    // The node is checked before it is cached, because later reads copy the leaf or compare its
    // name without checking again.
    int err = check_entry(fs, zbr, node);
    if (err)
        return err;
    ubifs_assert(fs, !zbr->leaf);
    zbr->leaf = kmemdup(node, size_t(zbr->len), GFP_NOFS);
    return 0;
}

// As lnc_store, keeping the caller's buffer itself.
static int lnc_adopt(ubifs_fs* fs, ubifs_zbranch* zbr, void* node)
{
    // Ownership passes to the branch only on success; on an error the caller still owns the buffer
    // and frees it.
    int err = check_entry(fs, zbr, node);
    if (err)
        return err;
    ubifs_assert(fs, !zbr->leaf);
    zbr->leaf = node;
    return 0;
}

// Reads a node that may legitimately not be there. It returns 1 for an intact node with this key,
// 0 if something else or damaged data lies at the position, and a negative error if the read
// failed. Callers decide what 0 means: a dangling branch in replay, a retry in ubifs_tnc_fetch.
int tnc_read_leaf_fallible(ubifs_fs* fs, const ubifs_key* key, const ubifs_zbranch* zbr, void* node)
{
    if (!ubifs_tnc_leaf_len_ok(fs, zbr))
        return -EINVAL;
    // The key type is compared directly with the node type, so the two numberings have to agree
    // for leaf nodes.
    int type = key_type(key);
    int err = ubifs_read_leb(fs, zbr->lnum, node, zbr->offs, zbr->len, true);
    if (err) {
        ubifs_error(fs, "cannot read node type %d from LEB %d:%d, error %d", type, zbr->lnum, zbr->offs, err);
        return err;
    }
    auto* ch = static_cast<const ubifs_ch*>(node);
    if (zbr->len < UBIFS_CH_SZ + UBIFS_SK_LEN || le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC ||
        ch->node_type != type || int(le32_to_cpu(ch->len)) != zbr->len)
        return 0;
    // Only data nodes may skip the checksum, and only in normal running; during a mount or the
    // switch to read-write the sum is computed regardless of the option.
    bool skip_crc = type == UBIFS_DATA_NODE && fs->skip_data_crc && !fs->mount_in_progress && !fs->remounting_rw;
    if (!skip_crc) {
        // The sum starts at byte 8, past the leading magic and the checksum field itself.
        u32 crc = crc32_le(UBIFS_CRC32_INIT, static_cast<const u8*>(node) + 8, size_t(zbr->len - 8));
        if (crc != le32_to_cpu(ch->crc))
            return 0;
    }
    ubifs_key k;
    // An intact node of the right type and length can still belong to another object if the LEB
    // was reused, so the key has the last word.
    key_read(static_cast<const u8*>(node) + UBIFS_CH_SZ, &k);
    return keys_eq(&k, key) ? 1 : 0;
}

static int tnc_read_entry(ubifs_fs* fs, ubifs_zbranch* zbr, void* node)
{
    ubifs_assert(fs, is_hash_key(&zbr->key));
    // The cached leaf saves the flash read. The caller's buffer must hold zbr->len bytes in either
    // case.
    if (zbr->leaf) {
        memcpy(node, zbr->leaf, size_t(zbr->len));
        return 0;
    }
    int err;
    // In replay a branch may lead to a node that was lost, which is reported as -ENOENT. Otherwise
    // such a branch is an error of the index, and the ordinary read function is used.
    if (fs->replaying) {
        err = tnc_read_leaf_fallible(fs, &zbr->key, zbr, node);
        if (err == 0)
            return -ENOENT;
        if (err < 0)
            return err;
    } else {
        err = ubifs_tnc_read_branch_node(fs, zbr, node);
        if (err)
            return err;
    }
    return lnc_store(fs, zbr, node);
}

static int name_order(const ubifs_dent_node* dent, const char* name, int nlen)
{
    // Compares the common prefix first, then the length: "ab" against "abc" is NAME_LESS, "b"
    // against "abc" is NAME_GREATER. Entries with equal keys are kept in this order, which lets
    // searches stop early.
    int dlen = le16_to_cpu(dent->nlen);
    int cmp = memcmp(dent->name, name, size_t(dlen < nlen ? dlen : nlen));
    if (cmp < 0)
        return NAME_LESS;
    if (cmp > 0)
        return NAME_GREATER;
    if (dlen == nlen)
        return NAME_EQUAL;
    return dlen < nlen ? NAME_LESS : NAME_GREATER;
}

// Compares a branch's entry with a name, loading and caching the entry on first use so that
// further comparisons in the run need no read. Negative results are errors, so the NAME_ values
// must not be negative.
static int tnc_compare_name(ubifs_fs* fs, ubifs_zbranch* zbr, const char* name, int nlen)
{
    if (!zbr->leaf) {
        void* buf = kmalloc(size_t(zbr->len), GFP_NOFS);
        if (!buf)
            return -ENOMEM;
        int err = ubifs_tnc_read_branch_node(fs, zbr, buf);
        if (!err)
            err = lnc_adopt(fs, zbr, buf);
        if (err) {
            kfree(buf);
            return err;
        }
    }
    return name_order(static_cast<const ubifs_dent_node*>(zbr->leaf), name, nlen);
}

static int tnc_compare_name_fallible(ubifs_fs* fs, ubifs_zbranch* zbr, const char* name, int nlen)
{
    if (!zbr->leaf) {
        void* buf = kmalloc(size_t(zbr->len), GFP_NOFS);
        if (!buf)
            return -ENOMEM;
        int ret = tnc_read_leaf_fallible(fs, &zbr->key, zbr, buf);
        if (ret == 1)
            ret = lnc_adopt(fs, zbr, buf);
        else if (ret == 0)
            ret = NAME_DANGLING;
        if (ret) {
            kfree(buf);
            return ret;
        }
    }
    return name_order(static_cast<const ubifs_dent_node*>(zbr->leaf), name, nlen);
}

// Finds a name among entries with equal keys, starting anywhere in the run. It returns 1 at the
// match; with 0, the name belongs at n + 1, where n may be -1. The first comparison gives the
// direction: a greater entry sends the search left, a lesser one right.
static int tnc_find_name(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n, const char* name, int nlen)
{
    int cmp = tnc_compare_name(fs, &(*zn)->zbranch[*n], name, nlen);
    if (cmp < 0)
        return cmp;
    if (cmp == NAME_EQUAL)
        return 1;
    if (cmp == NAME_GREATER) {
        while (true) {
            int err = tnc_step_prev(fs, zn, n);
            if (err == -ENOENT) {
                ubifs_assert(fs, *n == 0);
                *n = -1;
                return 0;
            }
            if (err)
                return err;
            if (!keys_eq(&(*zn)->zbranch[*n].key, key)) {
                // Insert after it; at a znode's end that is slot 0 of the next znode, whose
                // parent key covers the new entry.
                if (*n == (*zn)->child_cnt - 1) {
                    err = tnc_step_next(fs, zn, n);
                    if (err) {
                        ubifs_assert(fs, err != -ENOENT);
                        return err == -ENOENT ? -EINVAL : err;
                    }
                    *n = -1;
                }
                return 0;
            }
            cmp = tnc_compare_name(fs, &(*zn)->zbranch[*n], name, nlen);
            if (cmp < 0)
                return cmp;
            // The entry here sorts lower and the one to its right higher, so the name would lie
            // between them and n is already the slot to insert after.
            if (cmp == NAME_LESS)
                return 0;
            if (cmp == NAME_EQUAL)
                return 1;
        }
    }
    // Going right, the result advances only over entries that sort lower. When the run ends or a
    // greater name appears, zn and n therefore still mark the last lower entry.
    ubifs_znode* z = *zn;
    int nn = *n;
    while (true) {
        int err = tnc_step_next(fs, &z, &nn);
        if (err == -ENOENT)
            return 0;
        if (err)
            return err;
        if (!keys_eq(&z->zbranch[nn].key, key))
            return 0;
        cmp = tnc_compare_name(fs, &z->zbranch[nn], name, nlen);
        if (cmp < 0)
            return cmp;
        if (cmp == NAME_GREATER)
            return 0;
        *zn = z;
        *n = nn;
        if (cmp == NAME_EQUAL)
            return 1;
    }
}

// Replay's search: a branch may point to a node lost in a power cut (dangling), so the
// names around it are no guide to the direction; a delete removes the dangling branch when
// the name itself is not found.
static int tnc_find_name_fallible(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n, const char* name,
                                  int nlen, bool adding)
{
    ubifs_znode* o_zn = nullptr;
    int o_n = 0;
    // Compares at a position: a match becomes the result, a dangling branch is remembered.
    auto compare_at = [&](ubifs_znode* z, int nn) {
        int c = tnc_compare_name_fallible(fs, &z->zbranch[nn], name, nlen);
        if (c == NAME_EQUAL) {
            *zn = z;
            *n = nn;
        } else if (c == NAME_DANGLING) {
            o_zn = z;
            o_n = nn;
        }
        return c;
    };
    int cmp = compare_at(*zn, *n);
    if (cmp < 0)
        return cmp;
    if (cmp == NAME_EQUAL)
        return 1;
    // When adding, the order of intact neighbours can be trusted to give a direction. A dangling
    // start has no name to compare, and a delete must visit the whole run to find a dangling
    // branch, so both look to either side.
    bool unsure = cmp == NAME_DANGLING || !adding;
    ubifs_znode* s_zn = *zn;
    int s_n = *n;
    // The insertion point: after the last entry known to sort lower.
    ubifs_znode* r_zn = *zn;
    int r_n = *n;
    bool look_right = cmp == NAME_LESS || unsure;

    if (cmp == NAME_GREATER || unsure) {
        ubifs_znode* z = s_zn;
        int nn = s_n;
        bool set = false;
        while (true) {
            int err = tnc_step_prev(fs, &z, &nn);
            if (err == -ENOENT) {
                if (!set) {
                    r_zn = z;
                    r_n = -1;
                }
                break;
            }
            if (err)
                return err;
            if (!keys_eq(&z->zbranch[nn].key, key)) {
                if (!set) {
                    r_zn = z;
                    r_n = nn;
                    // The new entry belongs after the last branch of this znode, which would place
                    // it under the wrong parent key. Slot 0 of the next znode is used instead,
                    // expressed as n = -1 for callers that insert at n + 1.
                    if (nn == z->child_cnt - 1) {
                        err = tnc_step_next(fs, &r_zn, &r_n);
                        if (err)
                            return err == -ENOENT ? -EINVAL : err;
                        r_n = -1;
                    }
                }
                break;
            }
            cmp = compare_at(z, nn);
            if (cmp < 0)
                return cmp;
            if (cmp == NAME_EQUAL)
                return 1;
            // Going left, the first lower name is the nearest one, so later ones must not replace
            // it. An insertion can stop here; a delete goes on, as the exact name or a dangling
            // branch may lie further left.
            if (cmp == NAME_LESS && !set) {
                r_zn = z;
                r_n = nn;
                set = true;
                if (adding)
                    break;
            }
        }
    }
    if (look_right) {
        ubifs_znode* z = s_zn;
        int nn = s_n;
        while (true) {
            int err = tnc_step_next(fs, &z, &nn);
            if (err == -ENOENT)
                break;
            if (err)
                return err;
            if (!keys_eq(&z->zbranch[nn].key, key))
                break;
            cmp = compare_at(z, nn);
            if (cmp < 0)
                return cmp;
            if (cmp == NAME_EQUAL)
                return 1;
            if (cmp == NAME_LESS) {
                r_zn = z;
                r_n = nn;
            } else if (cmp == NAME_GREATER && adding) {
                break;
            }
        }
    }
    // An insertion must not take over a dangling branch, so it gets the position after the last
    // lower name and 0. A delete that found no match is given the dangling branch seen last, as if
    // it were the one named.
    if (adding || !o_zn) {
        *zn = r_zn;
        *n = r_n;
        return 0;
    }
    *zn = o_zn;
    *n = o_n;
    return 1;
}

static int resolve_name(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n, const char* name, int nlen,
                        bool adding)
{
    // Only in replay may branches point to lost nodes, so the adding flag matters there alone.
    // Both searches return 1, 0 or an error, and both may leave the dirtied path, so callers
    // recheck the znode before changing it.
    if (fs->replaying)
        return tnc_find_name_fallible(fs, key, zn, n, name, nlen, adding);
    return tnc_find_name(fs, key, zn, n, name, nlen);
}

// Whether the collector may have moved nodes out of `lnum` since its sequence was `gc_seq`: it
// sets gced_leb, then bumps gc_sequence, with write barriers between.
static bool maybe_leb_gced(const ubifs_fs* fs, int lnum, int gc_seq)
{
    int gced = READ_ONCE(fs->gced_leb);
    smp_rmb();
    int seq = READ_ONCE(fs->gc_sequence);
    // With gc_seq 7, still reading 7 means that no collection finished, and 9 means at least two
    // did, so the answer is yes. At 8 a single LEB was collected, and gced_leb tells whether it
    // was this one.
    if (seq == gc_seq)
        return false;
    if (seq != gc_seq + 1)
        return true;
    smp_rmb();
    // The second read of gced_leb guards against a further collection starting between the reads.
    // If the value changed, it may not belong to the step seen, so the answer errs towards yes and
    // costs only a retry.
    return READ_ONCE(fs->gced_leb) != gced || gced == lnum;
}

// Reads the leaf node for a key into the caller's buffer, returning -ENOENT if there is none. The
// position is optional, but passing lnum requires offs as well. For a hashed key it returns
// whichever colliding entry the search meets, so callers must check the name or cookie.
int ubifs_tnc_fetch(ubifs_fs* fs, const ubifs_key* key, void* node, int* lnum, int* offs)
{
    bool retry = false;
    while (true) {
        mutex_lock(&fs->tnc_mutex);
        ubifs_znode* zn;
        int n;
        int found = ubifs_tnc_seek(fs, key, &zn, &n);
        if (found <= 0) {
            mutex_unlock(&fs->tnc_mutex);
            return found < 0 ? found : -ENOENT;
        }
        ubifs_zbranch* zbr = &zn->zbranch[n];
        if (lnum) {
            *lnum = zbr->lnum;
            *offs = zbr->offs;
        }
        // Entries are read under the lock because reading them fills the leaf cache in the branch.
        // A retry also holds it, which excludes a race with the index being repointed, so the loop
        // runs at most twice.
        if (is_hash_key(key) || retry) {
            int err = is_hash_key(key) ? tnc_read_entry(fs, zbr, node) : ubifs_tnc_read_branch_node(fs, zbr, node);
            mutex_unlock(&fs->tnc_mutex);
            return err;
        }
        // The read runs without the lock; the collector may move the node meanwhile, which
        // its sequence number shows.
        ubifs_zbranch copy = *zbr;
        // The sequence is sampled before the lock is dropped, while the copied position is still
        // current. Sampled later, it could miss a collection that had already moved the node.
        int gc_seq = READ_ONCE(fs->gc_sequence);
        mutex_unlock(&fs->tnc_mutex);
        // Journal heads are never collected: read through the head's buffer.
        if (ubifs_bud_wbuf(fs, copy.lnum))
            return ubifs_tnc_read_branch_node(fs, &copy, node);
        int ret = tnc_read_leaf_fallible(fs, key, &copy, node);
        if (ret < 0)
            return ret;
        // Even an intact node is discarded if its LEB may have been collected meanwhile. A 0 from
        // the read also leads to the retry, which reports a real fault if the node is still bad.
        if (ret == 1 && !maybe_leb_gced(fs, copy.lnum, gc_seq))
            return 0;
        retry = true;
    }
}

static bool entry_named(const void* node, const char* name, int nlen)
{
    auto* dent = static_cast<const ubifs_dent_node*>(node);
    // Lengths are compared first, so memcmp never runs past the shorter name and a common prefix
    // does not count as a match.
    return le16_to_cpu(dent->nlen) == nlen && !memcmp(dent->name, name, size_t(nlen));
}

int ubifs_tnc_fetch_named(ubifs_fs* fs, const ubifs_key* key, void* node, const entry_name* nm)
{
    return ubifs_tnc_fetch_named(fs, key, node, nm->name, nm->len);
}

// Without collisions the first fetch is already the right entry and costs one search. Otherwise
// the lock has been dropped since, so the search starts anew before the run is examined by name.
int ubifs_tnc_fetch_named(ubifs_fs* fs, const ubifs_key* key, void* node, const char* name, int nlen)
{
    int err = ubifs_tnc_fetch(fs, key, node, nullptr, nullptr);
    if (err)
        return err;
    if (entry_named(node, name, nlen))
        return 0;
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int found = ubifs_tnc_seek(fs, key, &zn, &n);
    if (found == 1)
        found = tnc_find_name(fs, key, &zn, &n, name, nlen);
    if (found < 0)
        err = found;
    else if (!found)
        err = -ENOENT;
    else
        err = tnc_read_entry(fs, &zn->zbranch[n], node);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// From (zn, n), the first entry of the wanted key's inode and type whose hash and cookie match.
static int tnc_scan_cookie(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n, u32 cookie)
{
    // The buffer takes the largest entry node, so one allocation serves the scan, and each
    // branch's length is checked against it before reading.
    void* buf = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
    if (!buf)
        return -ENOMEM;
    int err;
    while (true) {
        ubifs_zbranch* zbr = &(*zn)->zbranch[*n];
        // The scan ends with -ENOENT once it leaves the inode's entries of this type. Branches
        // with another hash are passed over without a read.
        if (key_inum(&zbr->key) != key_inum(key) || key_type(&zbr->key) != key_type(key)) {
            err = -ENOENT;
            break;
        }
        if (key_hash(&zbr->key) == key_hash(key)) {
            if (zbr->len > UBIFS_MAX_DENT_NODE_SZ) {
                err = -EINVAL;
                break;
            }
            err = tnc_read_entry(fs, zbr, buf);
            if (err)
                break;
            if (le32_to_cpu(static_cast<ubifs_dent_node*>(buf)->name_cookie) == cookie) {
                err = 0;
                break;
            }
        }
        err = tnc_step_next(fs, zn, n);
        if (err)
            break;
    }
    kfree(buf);
    return err;
}

// Seeks the lowest entry key of the inode of `key`'s type and moves to the first branch at or
// after it.
static int seek_first_entry(ubifs_fs* fs, const ubifs_key* key, ubifs_znode** zn, int* n)
{
    ubifs_key start;
    start.w[0] = key->w[0];
    // A hash of zero is the lowest value within the type, so the first branch at or after this key
    // is the inode's first entry of that type, if it has one.
    start.w[1] = u32(key_type(key)) << UBIFS_S_KEY_HASH_BITS;
    int found = ubifs_tnc_seek(fs, &start, zn, n);
    if (found < 0)
        return found;
    if (!found)
        return tnc_step_next(fs, zn, n);
    return 0;
}

// Finds an entry by hash and cookie, for callers without the name. The scan from the first entry
// runs only if the entry fetched first carries another cookie. Without cookies in the format the
// answer is -EOPNOTSUPP.
int ubifs_tnc_fetch_by_cookie(ubifs_fs* fs, const ubifs_key* key, void* node, u32 cookie)
{
    if (!fs->name_cookies)
        return -EOPNOTSUPP;
    int err = ubifs_tnc_fetch(fs, key, node, nullptr, nullptr);
    if (err)
        return err;
    if (le32_to_cpu(static_cast<ubifs_dent_node*>(node)->name_cookie) == cookie)
        return 0;
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    err = seek_first_entry(fs, key, &zn, &n);
    if (!err)
        err = tnc_scan_cookie(fs, key, &zn, &n, cookie);
    if (!err)
        err = tnc_read_entry(fs, &zn->zbranch[n], node);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

ubifs_dent_node* ubifs_tnc_next_entry(ubifs_fs* fs, const ubifs_key* key, const entry_name* nm)
{
    return ubifs_tnc_next_entry(fs, key, nm->name, nm->len);
}

// Returns a newly allocated copy of the entry that follows the given one, which the caller frees,
// or an error pointer; -ENOENT ends the iteration. With nlen 0 the key is a starting point, and an
// entry exactly at it is returned rather than skipped.
ubifs_dent_node* ubifs_tnc_next_entry(ubifs_fs* fs, const ubifs_key* key, const char* name, int nlen)
{
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int err = ubifs_tnc_seek(fs, key, &zn, &n);
    if (err >= 0) {
        if (nlen) {
            // Among equal keys the name decides the position. If the named entry is gone, the
            // search stops at the last lower one, so the step after it still leads to the next
            // entry and an iteration survives deletions.
            if (err == 1)
                err = resolve_name(fs, key, &zn, &n, name, nlen, false);
            err = err < 0 ? err : tnc_step_next(fs, &zn, &n);
        } else {
            err = err == 0 ? tnc_step_next(fs, &zn, &n) : 0;
        }
    }
    // An empty tree has no slot to read.
    if (!err && (n < 0 || n >= zn->child_cnt))
        err = -ENOENT;
    ubifs_dent_node* dent = nullptr;
    if (!err) {
        ubifs_zbranch* zbr = &zn->zbranch[n];
        // The next branch in the tree may already belong to another inode or key type, which means
        // that this directory or attribute list is finished.
        if (key_inum(&zbr->key) != key_inum(key) || key_type(&zbr->key) != key_type(key))
            err = -ENOENT;
        else if (!(dent = static_cast<ubifs_dent_node*>(kmalloc(size_t(zbr->len), GFP_NOFS))))
            err = -ENOMEM;
        else if ((err = tnc_read_entry(fs, zbr, dent))) {
            kfree(dent);
            dent = nullptr;
        }
    }
    mutex_unlock(&fs->tnc_mutex);
    return err ? ERR_PTR<ubifs_dent_node>(err) : dent;
}

// Adds or replaces an entry identified by key and name. When the key exists, resolve_name
// separates a rewrite of the same name, which repoints the branch, from a collision, which inserts
// a new branch at its sorted place.
int ubifs_tnc_insert_named(ubifs_fs* fs, const ubifs_key* key, int lnum, int offs, int len, const char* name,
                           int nlen)
{
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    bool added = false;
    int found = tnc_seek_dirty(fs, key, &zn, &n);
    if (found == 1) {
        found = resolve_name(fs, key, &zn, &n, name, nlen, true);
        // This applies to a 0 as well, because the insertion point may also lie in a neighbour
        // that the descent did not make dirty.
        if (found >= 0 && (zn->commit_next || !ubifs_zn_dirty(zn))) {
            zn = tnc_dirty_path(fs, zn);
            if (IS_ERR(zn))
                found = int(PTR_ERR(zn));
        }
    } else if (found == 0 && zn->child_cnt == 0) {
        n = -1;
    }
    int err = found < 0 ? found : 0;
    if (found == 1) {
        err = repoint(fs, &zn->zbranch[n], lnum, offs, len);
    } else if (found == 0) {
        ubifs_zbranch zbr{};
        zbr.key = *key;
        zbr.lnum = lnum;
        zbr.offs = offs;
        zbr.len = len;
        err = tnc_insert_branch(fs, zn, &zbr, n + 1);
        added = !err;
    }
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    // A branch of this key left by a lost node would still precede or follow the new entry:
    // a name that matches nothing removes it.
    if (!err && added && fs->replaying) {
        static const char nothing[1] = {0};
        // The call comes after the unlock because ubifs_tnc_delete_named takes tnc_mutex itself.
        // If no dangling branch exists, it finds nothing and returns 0.
        err = ubifs_tnc_delete_named(fs, key, nothing, 1);
    }
    return err;
}

// Removes the entry with this key and name; a name that is not there is no error and returns 0. In
// replay, a dangling branch of the same key is removed if the name is not found.
int ubifs_tnc_delete_named(ubifs_fs* fs, const ubifs_key* key, const char* name, int nlen)
{
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int found = tnc_seek_dirty(fs, key, &zn, &n);
    if (found == 1)
        found = resolve_name(fs, key, &zn, &n, name, nlen, false);
    if (found == 1 && (zn->commit_next || !ubifs_zn_dirty(zn))) {
        zn = tnc_dirty_path(fs, zn);
        if (IS_ERR(zn))
            found = int(PTR_ERR(zn));
    }
    int err = found < 0 ? found : 0;
    if (found == 1)
        err = tnc_delete_branch(fs, zn, n);
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// As ubifs_tnc_delete_named, with the cookie in place of the name. An entry that is not found is
// turned from -ENOENT into 0.
int ubifs_tnc_delete_by_cookie(ubifs_fs* fs, const ubifs_key* key, u32 cookie)
{
    if (!fs->name_cookies)
        return -EOPNOTSUPP;
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int found = tnc_seek_dirty(fs, key, &zn, &n);
    int err = found < 0 ? found : 0;
    if (found == 1) {
        void* buf = kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
        ubifs_zbranch* zbr = &zn->zbranch[n];
        if (!buf)
            err = -ENOMEM;
        else if (zbr->len > UBIFS_MAX_DENT_NODE_SZ)
            err = -EINVAL;
        else
            err = tnc_read_entry(fs, zbr, buf);
        // The entry found by key is a colliding one, so the inode's entries are scanned from the
        // first. That moves zn off the dirtied path, hence the dirty check before the deletion.
        if (!err && le32_to_cpu(static_cast<ubifs_dent_node*>(buf)->name_cookie) != cookie) {
            err = seek_first_entry(fs, key, &zn, &n);
            if (!err)
                err = tnc_scan_cookie(fs, key, &zn, &n, cookie);
        }
        kfree(buf);
        if (!err && (zn->commit_next || !ubifs_zn_dirty(zn))) {
            zn = tnc_dirty_path(fs, zn);
            if (IS_ERR(zn))
                err = int(PTR_ERR(zn));
        }
        if (!err)
            err = tnc_delete_branch(fs, zn, n);
        if (err == -ENOENT)
            err = 0;
    }
    if (!err)
        err = dbg_verify_tnc(fs, 0);
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// ---- Bulk reads.

int ubifs_tnc_collect_bulk_keys(ubifs_fs* fs, bulk_read_request* bu)
{
    // Gathers consecutive data nodes of one file that also lie back to back in one LEB, so that
    // ubifs_tnc_read_bulk can fetch them in one read. A run of zero nodes is a valid result;
    // blk_cnt counts blocks including holes, while cnt counts nodes.
    bu->cnt = 0;
    bu->blk_cnt = 0;
    bu->eof = false;
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int err = ubifs_tnc_seek(fs, &bu->key, &zn, &n);
    int lnum = -1, offs = 0, len = 0;
    u32 prev_block = 0;
    if (err == 1) {
        ubifs_zbranch* zbr = &zn->zbranch[n];
        if (zbr->len > bu->buf_len)
            err = -EINVAL;
        else {
            bu->zbranch[0] = *zbr;
            // The request outlives the lock, while the cached leaf belongs to the tree's branch,
            // so the pointer is not carried along.
            bu->zbranch[0].leaf = nullptr;
            bu->cnt = 1;
            bu->blk_cnt = 1;
            lnum = zbr->lnum;
            // Nodes start on 8-byte boundaries. A node at 4096 of 100 bytes ends at 4196, so the
            // next one in the run must start at 4200.
            offs = ubifs_align8(zbr->offs + zbr->len);
            len = zbr->len;
            prev_block = key_block(&zbr->key);
            err = 0;
        }
    } else if (err == 0 && zn->child_cnt == 0) {
        err = -ENOENT;
    }
    while (err >= 0 && bu->cnt < UBIFS_MAX_BULK_NODES && bu->blk_cnt < UBIFS_MAX_BULK_NODES) {
        err = tnc_step_next(fs, &zn, &n);
        if (err)
            break;
        ubifs_zbranch* zbr = &zn->zbranch[n];
        if (key_inum(&zbr->key) != key_inum(&bu->key) || key_type(&zbr->key) != UBIFS_DATA_KEY) {
            err = -ENOENT;
            break;
        }
        u32 block = key_block(&zbr->key);
        if (bu->cnt == 0) {
            if (zbr->len > bu->buf_len) {
                err = -EINVAL;
                break;
            }
            lnum = zbr->lnum;
            offs = ubifs_align8(zbr->offs + zbr->len);
            len = zbr->len;
            // Blocks before the first one found are a hole from the first key.
            u32 first = key_block(&bu->key);
            if (block > first)
                bu->blk_cnt += int(block - first < u32(UBIFS_MAX_BULK_NODES) ? block - first : UBIFS_MAX_BULK_NODES);
            if (bu->blk_cnt >= UBIFS_MAX_BULK_NODES)
                break;
        } else {
            // The run ends without an error where the next node lies elsewhere or would overflow
            // the buffer. Padding counts for all but the last node: lengths 100 and 60 need 104 +
            // 60 = 164 bytes.
            if (zbr->lnum != lnum || zbr->offs != offs || ubifs_align8(len) + zbr->len > bu->buf_len)
                break;
            offs += ubifs_align8(zbr->len);
            len = ubifs_align8(len) + zbr->len;
            // After block 5, a node for block 9 means that blocks 6 to 8 are a hole, which adds 3,
            // and the node itself adds 1. The addition is capped at UBIFS_MAX_BULK_NODES so that a
            // huge hole cannot overflow the count.
            u32 hole = block - prev_block - 1;
            bu->blk_cnt += int(hole < u32(UBIFS_MAX_BULK_NODES) ? hole : UBIFS_MAX_BULK_NODES);
            if (bu->blk_cnt >= UBIFS_MAX_BULK_NODES)
                break;
        }
        bu->zbranch[bu->cnt] = *zbr;
        bu->zbranch[bu->cnt].leaf = nullptr;
        bu->cnt += 1;
        bu->blk_cnt += 1;
        prev_block = block;
    }
    if (err == -ENOENT) {
        bu->eof = true;
        err = 0;
    }
    // Sampled under the lock, together with the positions, so ubifs_tnc_read_bulk can tell whether
    // the collector has moved them since.
    bu->gc_seq = READ_ONCE(fs->gc_sequence);
    mutex_unlock(&fs->tnc_mutex);
    if (bu->blk_cnt > UBIFS_MAX_BULK_NODES)
        bu->blk_cnt = UBIFS_MAX_BULK_NODES;
    return err < 0 ? err : 0;
}

// Reads the gathered run at once and checks each node. It returns 0, or -EAGAIN if the LEB may
// have been collected since the run was gathered, in which case the buffer's content must not be
// used.
int ubifs_tnc_read_bulk(ubifs_fs* fs, bulk_read_request* bu)
{
    if (bu->cnt <= 0)
        return 0;
    int lnum = bu->zbranch[0].lnum;
    int offs = bu->zbranch[0].offs;
    const ubifs_zbranch* last = &bu->zbranch[bu->cnt - 1];
    // Measured from the first node's start to the last node's end, so the padding between nodes is
    // included and that after the last is not.
    int len = last->offs + last->len - offs;
    if (len > bu->buf_len) {
        ubifs_error(fs, "buffer too small %d vs %d", bu->buf_len, len);
        return -EINVAL;
    }
    u8* buf = static_cast<u8*>(bu->buf);
    int err;
    // If the LEB belongs to a journal head, its newest bytes may still be in the write buffer
    // only. The io_mutex keeps the buffer's position and content steady while both parts are
    // taken.
    ubifs_write_buffer* wbuf = ubifs_bud_wbuf(fs, lnum);
    if (wbuf) {
        mutex_lock(&wbuf->io_mutex);
        if (lnum < 0 || lnum >= fs->leb_cnt || (offs & 7) || offs >= fs->leb_size || offs + len > fs->leb_size) {
            mutex_unlock(&wbuf->io_mutex);
            return -EINVAL;
        }
        err = 0;
        if (wbuf->lnum == lnum && offs + len > wbuf->offs) {
            // For a run of 4096 bytes at 6144 and a buffer starting at 8192, the first 2048 bytes
            // come from flash and the other 2048 from the start of the buffer. If the run starts
            // inside the buffer, from_flash is 0 and no read is needed.
            int from_flash = wbuf->offs > offs ? wbuf->offs - offs : 0;
            int in_buf = len - from_flash;
            memcpy(buf + from_flash, wbuf->data + (offs + from_flash - wbuf->offs), size_t(in_buf));
            if (from_flash)
                err = ubifs_read_leb(fs, lnum, buf, offs, from_flash, false);
        } else {
            err = ubifs_read_leb(fs, lnum, buf, offs, len, false);
        }
        mutex_unlock(&wbuf->io_mutex);
    } else {
        err = ubifs_read_leb(fs, lnum, buf, offs, len, false);
    }
    // Collected meanwhile: the caller gathers the run again.
    if (maybe_leb_gced(fs, lnum, bu->gc_seq))
        return -EAGAIN;
    // A data-integrity error does not end the read here, since each node is verified below and may
    // still be intact. This test follows the collector check because an error on a LEB collected
    // meanwhile says nothing about the data.
    if (err && err != -EBADMSG) {
        ubifs_error(fs, "failed to read from LEB %d:%d, error %d", lnum, offs, err);
        dump_stack();
        return err;
    }

    int pos = 0;
    for (int i = 0; i < bu->cnt; i++) {
        const ubifs_zbranch* zbr = &bu->zbranch[i];
        u8* node = buf + pos;
        auto* ch = reinterpret_cast<const ubifs_ch*>(node);
        int e = 0;
        // The branch must match the running position exactly, which confirms that the run has no
        // gap and that the node ends inside what was read before its header is looked at.
        if (zbr->offs != offs + pos || zbr->len < UBIFS_DATA_NODE_SZ || pos + zbr->len > len) {
            e = -EINVAL;
        } else if (ch->node_type != UBIFS_DATA_NODE) {
            ubifs_error(fs, "bad node type (%d but expected %d)", ch->node_type, UBIFS_DATA_NODE);
            e = -EINVAL;
        } else if (int(le32_to_cpu(ch->len)) != zbr->len) {
            ubifs_error(fs, "bad node length %d, expected %d", int(le32_to_cpu(ch->len)), zbr->len);
            e = -EINVAL;
        } else if ((e = ubifs_verify_node(fs, node, lnum, zbr->offs, false, false))) {
            ubifs_error(fs, "expected node type %d", UBIFS_DATA_NODE);
        } else {
            ubifs_key k;
            key_read(node + UBIFS_CH_SZ, &k);
            if (!keys_eq(&k, &zbr->key)) {
                ubifs_error(fs, "bad key in node at LEB %d:%d", lnum, zbr->offs);
                e = -EINVAL;
            }
        }
        if (e) {
            ubifs_error(fs, "bad node at LEB %d:%d", lnum, zbr->offs);
            dbg_print_node(fs, node, len - pos);
            dump_stack();
            return e;
        }
        // Mirrors the alignment used when gathering: after a node of 100 bytes at position 0, the
        // next one is expected at 104.
        pos = ubifs_align8(pos + zbr->len);
    }
    return 0;
}

// A debugging check that no data node lies beyond a regular file's size. It does nothing for other
// inodes or while the general checks are off.
int dbg_verify_inode_size(ubifs_fs* fs, const inode* ino, s64 size)
{
    if (!S_ISREG(ino->i_mode) || !dbg_is_chk_gen(fs))
        return 0;
    // Rounds up to the first block that must be empty. With 4096-byte blocks, a size of 4097 gives
    // block 2, as blocks 0 and 1 hold the data; a size of 0 gives block 0.
    u32 block = u32((size + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE);
    ubifs_key from, to;
    if (!data_key_init(&from, u32(ino->i_ino), block))
        return 0;
    to.w[0] = from.w[0];
    to.w[1] = (u32(UBIFS_DATA_KEY) << UBIFS_S_KEY_BLOCK_BITS) | UBIFS_S_KEY_BLOCK_MASK;
    mutex_lock(&fs->tnc_mutex);
    ubifs_znode* zn;
    int n;
    int err = ubifs_tnc_seek(fs, &from, &zn, &n);
    if (err == 0) {
        // No node starts exactly at the first forbidden block, so the next key is tested against
        // the rest of the file's data keys. The value 1 then means that a stray node was found at
        // (zn, n).
        err = tnc_step_next(fs, &zn, &n);
        if (err == -ENOENT)
            err = 0;
        else if (!err)
            err = tnc_key_between(&zn->zbranch[n].key, &from, &to) ? 1 : 0;
    }
    if (err == 1) {
        s64 at = s64(key_block(&zn->zbranch[n].key)) * UBIFS_BLOCK_SIZE;
        // The offset is taken from the branch before the unlock, as zn may change afterwards; the
        // printing then runs without the lock.
        mutex_unlock(&fs->tnc_mutex);
        ubifs_error(fs, "inode %lu has size %lld, but there are data at offset %lld", (unsigned long)ino->i_ino,
                    (long long)size, (long long)at);
        dbg_print_inode(fs, ino);
        dump_stack();
        return -EINVAL;
    }
    mutex_unlock(&fs->tnc_mutex);
    return err;
}

// ---- Unmount.

void ubifs_tnc_teardown(ubifs_fs* fs)
{
    // A commit list left means a commit that broke part-way (COMMIT_BROKEN).
    tnc_end_commit_list(fs);
    if (fs->zroot.znode) {
        // The znodes freed are expected to match the clean count exactly, so a dirty one still in
        // the tree would trip the assertion. The global counter is lowered by the same amount
        // because it sums over all mounts.
        long freed = ubifs_tnc_free_subtree(fs, fs->zroot.znode);
        ubifs_assert(fs, freed == atomic_read(&fs->clean_zn_cnt));
        atomic_sub(freed, &ubifs_clean_znodes_total);
        atomic_sub(freed, &fs->clean_zn_cnt);
        fs->zroot.znode = nullptr;
    }
    kfree(fs->index_lebs);
    fs->index_lebs = nullptr;
    kfree(fs->gap_leb_list);
    fs->gap_leb_list = nullptr;
    kfree(fs->index_leb_buf);
    fs->index_leb_buf = nullptr;
    kfree(fs->commit_buf);
    fs->commit_buf = nullptr;
    tnc_free_old_index_tree(fs);
    kfree(fs->bottom_up_path);
    // ubifs_tnc_load_root tests this pointer to decide whether to prepare again, so it must not
    // keep pointing to freed memory.
    fs->bottom_up_path = nullptr;
    fs->bottom_up_cap = 0;
}

}  // namespace varnu
