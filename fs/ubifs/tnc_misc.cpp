// Index nodes into znodes (checked on the way), leaf nodes of level-0 branches, the bisection
// search inside a znode, and the walks over the in-memory tree.
#include "tnc.h"

#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/preempt.h>
#include <varnu/slab.h>
#include <varnu/timekeeping.h>

namespace varnu {

// Turns index nodes read from flash into znodes, reads the leaves that level-0 branches point to,
// and walks the loaded part of the tree. A node's lengths, positions, key types and key order are
// checked before its znode is linked under its branch, because the bisection here relies on sorted
// keys. It returns 1 with the matching slot, or 0 with the last slot whose key is smaller: for
// keys 10, 20, 30, searching 25 gives slot 1 and searching 5 gives -1. Among equal hashed keys any
// one may be hit. The walks follow parent and iip, so both must match the branch that holds the
// znode.
int ubifs_tnc_bsearch(const ubifs_znode* zn, const ubifs_key* key, int* n)
{
    int beg = 0, end = zn->child_cnt;
    while (end > beg) {
        int mid = (beg + end) >> 1;
        int cmp = keys_cmp(key, &zn->zbranch[mid].key);
        if (cmp > 0)
            beg = mid + 1;
        else if (cmp < 0)
            end = mid;
        else {
            *n = mid;
            return 1;
        }
    }
    *n = end - 1;
    return 0;
}

// Fills zn from idx and returns 0, or a positive code naming the failed check. On failure zn may
// be half filled, so the caller has to discard it.
int ubifs_tnc_check_index_node(ubifs_fs* fs, ubifs_znode* zn, const ubifs_idx_node* idx, int len,
                               const ubifs_znode* parent)
{
    int child_cnt = le16_to_cpu(idx->child_cnt);
    int level = le16_to_cpu(idx->level);
    // The fanout limit comes before the loop below, which writes one zbranch slot per child.
    if (child_cnt > fs->fanout || level > UBIFS_MAX_LEVELS) {
        ubifs_error(fs, "current fanout %d, branch count %d", fs->fanout, child_cnt);
        ubifs_error(fs, "max levels %d, znode level %d", UBIFS_MAX_LEVELS, level);
        return 1;
    }
    // An empty node, or one whose branches do not fill exactly the length read, would make the
    // branches below come from beyond the node.
    if (child_cnt < 1 || ubifs_idx_node_size(fs, child_cnt) != len) {
        ubifs_error(fs, "branch count %d does not fit node length %d", child_cnt, len);
        return 1;
    }
    // A child sits exactly one level below its parent: anything else could loop the descent.
    if (parent && level != parent->level - 1) {
        ubifs_error(fs, "znode level %d under a parent of level %d", level, parent->level);
        return 8;
    }
    zn->child_cnt = child_cnt;
    zn->level = level;

    for (int i = 0; i < child_cnt; i++) {
        const ubifs_branch* br = ubifs_idx_branch(fs, idx, i);
        ubifs_zbranch* zbr = &zn->zbranch[i];
        key_read(br->key, &zbr->key);
        zbr->lnum = int(le32_to_cpu(br->lnum));
        zbr->offs = int(le32_to_cpu(br->offs));
        zbr->len = int(le32_to_cpu(br->len));
        zbr->znode = nullptr;

        // Unsigned flash values too large for an int turn negative and fail here. Comparing with
        // leb_size - len avoids overflowing offs + len: with a LEB of 15360 and a length of 160,
        // the highest offset allowed is 15200.
        if (zbr->lnum < fs->main_first || zbr->lnum >= fs->leb_cnt || zbr->offs < 0 || zbr->len < 0 ||
            zbr->offs > fs->leb_size - zbr->len || (zbr->offs & 7)) {
            ubifs_error(fs, "bad branch %d", i);
            return 2;
        }
        int type = key_type(&zbr->key);
        // Key types 0 to 3 equal the inode, data, entry and xattr entry node types, which is why
        // the type can index ranges below. Higher ones never belong in the index.
        if (type > UBIFS_XENT_KEY) {
            ubifs_error(fs, "bad key type at slot %d: %d", i, type);
            return 3;
        }
        // Above level 0 the branch leads to another index node, whose length is checked when that
        // node is read.
        if (level)
            continue;
        const ubifs_range& r = fs->ranges[type];
        if (!r.max_len) {
            if (zbr->len != r.len) {
                ubifs_error(fs, "bad target node (type %d) length (%d)", type, zbr->len);
                ubifs_error(fs, "have to be %d", r.len);
                return 4;
            }
        } else if (zbr->len < r.len || zbr->len > r.max_len) {
            ubifs_error(fs, "bad target node (type %d) length (%d)", type, zbr->len);
            ubifs_error(fs, "have to be in range of %d-%d", r.len, r.max_len);
            return 5;
        }
    }

    for (int i = 0; i + 1 < child_cnt; i++) {
        int cmp = keys_cmp(&zn->zbranch[i].key, &zn->zbranch[i + 1].key);
        if (cmp > 0) {
            ubifs_error(fs, "bad key order (keys %d and %d)", i, i + 1);
            return 6;
        }
        // Two names can share a hash, so equal neighbours are legal for hashed keys only.
        if (cmp == 0 && !is_hash_key(&zn->zbranch[i].key)) {
            ubifs_error(fs, "keys %d and %d are not hashed but equivalent", i, i + 1);
            return 7;
        }
    }
    return 0;
}

// Reads the index node behind zbr and links the new znode into it. The result is a znode or an
// ERR_PTR, never null, and zbr stays unlinked on failure.
ubifs_znode* ubifs_tnc_read_index_node(ubifs_fs* fs, ubifs_zbranch* zbr, ubifs_znode* parent, int iip)
{
    ubifs_assert(fs, !zbr->znode);
    // The position comes from a parent read from flash (or the master node): a length that is
    // no index node's would read past the buffer.
    const ubifs_range& r = fs->ranges[UBIFS_IDX_NODE];
    if (zbr->len < r.len || zbr->len > fs->max_idx_node_sz || (r.max_len && zbr->len > r.max_len)) {
        ubifs_error(fs, "bad indexing node length %d at LEB %d:%d", zbr->len, zbr->lnum, zbr->offs);
        return ERR_PTR<ubifs_znode>(-EINVAL);
    }
    // Zeroed memory leaves the unused branches and the fields not set here at zero. GFP_NOFS keeps
    // memory reclaim from calling back into the file system.
    auto* zn = static_cast<ubifs_znode*>(kzalloc(size_t(fs->max_znode_size), GFP_NOFS));
    auto* idx = static_cast<ubifs_idx_node*>(kmalloc(size_t(fs->max_idx_node_sz), GFP_NOFS));
    if (!zn || !idx) {
        // kfree accepts null, so this covers either allocation failing.
        kfree(zn);
        kfree(idx);
        return ERR_PTR<ubifs_znode>(-ENOMEM);
    }
    int err = ubifs_load_node(fs, idx, UBIFS_IDX_NODE, zbr->len, zbr->lnum, zbr->offs);
    if (err) {
        kfree(zn);
        kfree(idx);
        return ERR_PTR<ubifs_znode>(err);
    }
    int bad = ubifs_tnc_check_index_node(fs, zn, idx, zbr->len, parent);
    if (bad) {
        ubifs_error(fs, "bad indexing node at LEB %d:%d, error %d", zbr->lnum, zbr->offs, bad);
        dbg_print_node(fs, idx, zbr->len);
        kfree(zn);
        kfree(idx);
        return ERR_PTR<ubifs_znode>(-EINVAL);
    }
    kfree(idx);
    // Counting and linking wait until nothing can fail any more, so the error paths have no
    // counter or pointer to undo.
    atomic_inc(&fs->clean_zn_cnt);
    atomic_inc(&ubifs_clean_znodes_total);
    zbr->znode = zn;
    zn->parent = parent;
    zn->iip = iip;
    zn->last_used = ktime_get_seconds();
    return zn;
}

// Bounds a leaf length before it is used for a read: at least a common header, at most the largest
// length for the type. The type is tested first because it indexes ranges.
bool ubifs_tnc_leaf_len_ok(const ubifs_fs* fs, const ubifs_zbranch* zbr)
{
    int type = key_type(&zbr->key);
    if (type >= 0 && type < UBIFS_NODE_TYPES_CNT) {
        const ubifs_range& r = fs->ranges[type];
        if (zbr->len >= UBIFS_CH_SZ && zbr->len <= (r.max_len ? r.max_len : r.len))
            return true;
    }
    ubifs_error(fs, "bad leaf length %d for key type %d at LEB %d:%d", zbr->len, type, zbr->lnum, zbr->offs);
    return false;
}

// Reads a leaf into buf, which must have room for zbr->len bytes, and confirms that it carries the
// branch's key.
int ubifs_tnc_read_branch_node(ubifs_fs* fs, const ubifs_zbranch* zbr, void* buf)
{
    if (!ubifs_tnc_leaf_len_ok(fs, zbr))
        return -EINVAL;
    int type = key_type(&zbr->key);
    // A LEB that a journal head is writing may have its newest bytes only in the write-buffer, so
    // the read has to go through it.
    ubifs_write_buffer* wbuf = ubifs_bud_wbuf(fs, zbr->lnum);
    int err = wbuf ? ubifs_load_node_wbuf(wbuf, buf, type, zbr->len, zbr->lnum, zbr->offs)
                   : ubifs_load_node(fs, buf, type, zbr->len, zbr->lnum, zbr->offs);
    if (err)
        return err;
    ubifs_key k;
    // In every leaf node type the key follows the common header directly.
    key_read(static_cast<const u8*>(buf) + UBIFS_CH_SZ, &k);
    if (!keys_eq(&k, &zbr->key)) {
        ubifs_error(fs, "bad key in node at LEB %d:%d", zbr->lnum, zbr->offs);
        dbg_print_node(fs, buf, zbr->len);
        return -EINVAL;
    }
    return 0;
}

// The first in-memory child at or after slot n, or none.
static ubifs_znode* child_from(ubifs_znode* zn, int n, int* slot)
{
    // At level 0 the union holds a cached leaf, which must not be taken for a znode.
    if (zn->level == 0)
        return nullptr;
    for (; n < zn->child_cnt; n++)
        if (zn->zbranch[n].znode) {
            if (slot)
                *slot = n;
            return zn->zbranch[n].znode;
        }
    return nullptr;
}

// The first in-memory znode of `level` below zn (zn itself at that level), descending from
// slot `from` of zn and trying each branch in turn.
static ubifs_znode* first_at_level(ubifs_znode* zn, int from, int level)
{
    if (zn->level == level)
        return zn;
    // A loaded child may have nothing loaded at the wanted level, so an empty result moves on to
    // the next slot.
    for (int n = from; n < zn->child_cnt; n++) {
        ubifs_znode* c = zn->zbranch[n].znode;
        if (!c)
            continue;
        ubifs_znode* r = first_at_level(c, 0, level);
        if (r)
            return r;
    }
    return nullptr;
}

// Visits zr's subtree level by level from the top, left to right; a null zn starts the walk. If zr
// has loaded children A and B, and only B has a loaded child C, the order is zr, A, B, C, then
// null. zn must lie under zr, or the climb misses its stop.
ubifs_znode* ubifs_tnc_next_levelorder(ubifs_znode* zr, ubifs_znode* zn)
{
    if (!zn)
        return zr;
    int level = zn->level;
    // The next znode of this level to the right, within the subtree of zr.
    for (ubifs_znode* cur = zn; cur != zr; cur = cur->parent) {
        ubifs_znode* p = cur->parent;
        for (int n = cur->iip + 1; n < p->child_cnt; n++) {
            ubifs_znode* c = p->zbranch[n].znode;
            ubifs_znode* r = c ? first_at_level(c, 0, level) : nullptr;
            if (r)
                return r;
        }
    }
    // The level is done; every in-memory znode's parent is in memory, so a level with none
    // means there are none below either.
    if (level == 0)
        return nullptr;
    return first_at_level(zr, 0, level - 1);
}

ubifs_znode* ubifs_tnc_first_postorder(ubifs_znode* zn)
{
    if (!zn)
        return nullptr;
    while (true) {
        ubifs_znode* c = child_from(zn, 0, nullptr);
        if (!c)
            return zn;
        zn = c;
    }
}

// Gives the next znode with children before parents. It knows no subtree limit and climbs up to
// the tree's root, so a caller walking a subtree must stop by itself.
ubifs_znode* ubifs_tnc_next_postorder(ubifs_znode* zn)
{
    if (!zn->parent)
        return nullptr;
    ubifs_znode* sib = child_from(zn->parent, zn->iip + 1, nullptr);
    if (sib)
        return ubifs_tnc_first_postorder(sib);
    return zn->parent;
}

// Frees zr and everything loaded below it, cached leaves included, and returns how many of the
// znodes were clean. The counters and the branch that pointed to zr are left to the caller. zr
// must not be null.
long ubifs_tnc_free_subtree(ubifs_fs* fs, ubifs_znode* zr)
{
    (void)fs;
    long clean_freed = 0;
    ubifs_znode* zn = ubifs_tnc_first_postorder(zr);
    while (true) {
        for (int n = 0; n < zn->child_cnt; n++) {
            ubifs_zbranch* zbr = &zn->zbranch[n];
            if (zn->level > 0) {
                if (zbr->znode) {
                    if (!ubifs_zn_dirty(zbr->znode))
                        clean_freed++;
                    // Children are freed while visiting their parent, not on their own visit,
                    // because the step to the next znode still reads the current one's parent and
                    // iip.
                    kfree(zbr->znode);
                    zbr->znode = nullptr;
                    cond_resched();
                }
            } else if (zbr->leaf) {
                kfree(zbr->leaf);
                zbr->leaf = nullptr;
            }
        }
        // Tested before stepping on, since the next step from zr would leave the subtree.
        if (zn == zr) {
            if (!ubifs_zn_dirty(zr))
                clean_freed++;
            kfree(zr);
            return clean_freed;
        }
        zn = ubifs_tnc_next_postorder(zn);
    }
}

}  // namespace varnu
