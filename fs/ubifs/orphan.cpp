// Orphans: inodes whose last link is gone while they are still open. They are kept in memory,
// written to the orphan area at each commit, and after an unclean unmount the inodes listed
// there that still have no links are deleted at mount.
#include "ubifs.h"

#include <varnu/byteorder.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// Assumes one node filling the LEB: with a 32-byte header and 126976-byte LEBs, (126976 - 32) / 8
// = 15868 inode numbers.
static int orphans_per_leb(const ubifs_fs* fs) { return (fs->leb_size - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64)); }

// Records kept in a tree by inode number (orphans, and the inode numbers the self-check reads
// from the area): each has `rb` and `inum`.
template <typename T>
static T* inum_tree_find(const rb_root* root, u64 inum)
{
    rb_node* p = root->node;
    while (p) {
        T* x = rb_entry(p, &T::rb);
        if (inum < x->inum)
            p = p->rb_left;
        else if (inum > x->inum)
            p = p->rb_right;
        else
            return x;
    }
    return nullptr;
}

// Links `rec` into the tree; false when its inode number is there already.
template <typename T>
static bool inum_tree_insert(rb_root* root, T* rec)
{
    // p is the link to be filled and parent the node that holds it, both needed by rb_link_node.
    // On a duplicate neither the tree nor `rec` is changed, and the record remains the caller's to
    // free.
    rb_node** p = &root->node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        T* x = rb_entry(parent, &T::rb);
        if (rec->inum < x->inum)
            p = &(*p)->rb_left;
        else if (rec->inum > x->inum)
            p = &(*p)->rb_right;
        else
            return false;
    }
    rb_link_node(&rec->rb, parent, p);
    rb_insert_color(&rec->rb, root);
    return true;
}

// Call with orphan_tree_lock held; the result may be freed once the lock is dropped.
static ubifs_orphan* lookup_orphan(ubifs_fs* fs, u64 inum) { return inum_tree_find<ubifs_orphan>(&fs->orph_tree, inum); }

static bool tree_insert(ubifs_fs* fs, ubifs_orphan* o) { return inum_tree_insert(&fs->orph_tree, o); }

// GFP_NOFS keeps memory reclaim from re-entering the filesystem. The links are made self-pointing
// so that unlinking one that never joined a list is harmless, as ubifs_orphan_unregister does with
// the child_link of a top-level orphan.
static ubifs_orphan* new_orphan_record(u64 inum)
{
    auto* o = static_cast<ubifs_orphan*>(kzalloc(sizeof(ubifs_orphan), GFP_NOFS));
    if (!o)
        return nullptr;
    o->inum = inum;
    list_init(&o->list);
    list_init(&o->new_list);
    list_init(&o->child_list);
    list_init(&o->child_link);
    return o;
}

// Returns the record, or an ERR_PTR: -ENOMEM, -ENFILE at the limit, or -EINVAL for a number
// already present. The record is allocated before the spinlock is taken because the allocation may
// sleep.
static ubifs_orphan* orphan_insert(ubifs_fs* fs, u64 inum, ubifs_orphan* parent)
{
    ubifs_orphan* o = new_orphan_record(inum);
    if (!o)
        return static_cast<ubifs_orphan*>(ERR_PTR(-ENOMEM));
    o->is_new = true;
    spin_lock(&fs->orphan_tree_lock);
    // tot_orphans also counts records whose deletion is pending, so these use up the limit until
    // free_deleted runs.
    if (fs->tot_orphans >= fs->max_orphans) {
        spin_unlock(&fs->orphan_tree_lock);
        kfree(o);
        return static_cast<ubifs_orphan*>(ERR_PTR(-ENFILE));
    }
    if (!tree_insert(fs, o)) {
        spin_unlock(&fs->orphan_tree_lock);
        ubifs_error(fs, "orphaned twice");
        kfree(o);
        return static_cast<ubifs_orphan*>(ERR_PTR(-EINVAL));
    }
    fs->tot_orphans++;
    fs->new_orphans++;
    // orph_list holds every record, orph_new only those added since the last commit start, so a
    // record needs a separate link for each.
    list_push_back(&o->list, &fs->orph_list);
    list_push_back(&o->new_list, &fs->orph_new);
    if (parent)
        list_push_back(&o->child_link, &parent->child_list);
    spin_unlock(&fs->orphan_tree_lock);
    return o;
}

int ubifs_orphan_register(ubifs_fs* fs, u64 inum)
{
    ubifs_orphan* o = orphan_insert(fs, inum, nullptr);
    if (IS_ERR(o))
        return int(PTR_ERR(o));

    // The inode's extended-attribute inodes go with it.
    return ubifs_walk_xents(fs, inum, [&](const ubifs_dent_node* xent) {
        // Passing `o` as parent puts the attribute inode on its child_list, through which
        // ubifs_orphan_unregister later finds it.
        ubifs_orphan* x = orphan_insert(fs, le64_to_cpu(xent->inum), o);
        return IS_ERR(x) ? int(PTR_ERR(x)) : 0;
    });
}

// Under orphan_tree_lock.
static void orphan_forget(ubifs_fs* fs, ubifs_orphan* o)
{
    // Already on the orph_dnext chain; chaining it a second time would overwrite its dnext and
    // lose the rest of the chain.
    if (o->del)
        return;
    if (o->cmt) {
        // The running commit writes it; it is freed after that.
        o->del = true;
        // Until free_deleted runs, the record also stays in the tree, on orph_list and in
        // tot_orphans.
        o->dnext = fs->orph_dnext;
        fs->orph_dnext = o;
        return;
    }
    rb_erase(&o->rb, &fs->orph_tree);
    list_unlink(&o->list);
    fs->tot_orphans--;
    // A record that is no longer new left orph_new at a commit start and is not in new_orphans, so
    // neither is touched for it.
    if (o->is_new) {
        list_unlink(&o->new_list);
        fs->new_orphans--;
    }
    kfree(o);
}

// Drops the inode's record together with those of its attribute inodes. An unknown number is only
// logged, as there is no return value.
void ubifs_orphan_unregister(ubifs_fs* fs, u64 inum)
{
    spin_lock(&fs->orphan_tree_lock);
    ubifs_orphan* o = lookup_orphan(fs, inum);
    if (!o) {
        spin_unlock(&fs->orphan_tree_lock);
        ubifs_error(fs, "missing orphan ino %lu", (unsigned long)inum);
        dump_stack();
        return;
    }
    while (!list_empty(&o->child_list)) {
        ubifs_orphan* child = list_first_entry(&o->child_list, &ubifs_orphan::child_link);
        // Unlinked first because orphan_forget may free the child; it also shortens the list when
        // the child is merely marked, so the loop ends.
        list_unlink_init(&child->child_link);
        orphan_forget(fs, child);
    }
    // The inode may itself be an attribute inode on a parent's list, which must not keep a link to
    // a freed record.
    list_unlink_init(&o->child_link);
    orphan_forget(fs, o);
    spin_unlock(&fs->orphan_tree_lock);
}

// Appends `o` to the chain of orphans the running commit writes; *last is the chain's end.
static void chain_for_commit(ubifs_fs* fs, ubifs_orphan** last, ubifs_orphan* o)
{
    // While cmt is set, orphan_forget postpones freeing the record, which keeps the chain's
    // pointers valid until write_orph_node has passed it.
    o->cmt = true;
    o->cnext = nullptr;
    if (*last)
        (*last)->cnext = o;
    else
        fs->orph_cnext = o;
    *last = o;
}

// Chains only the orphans registered since the previous commit start, because earlier ones were
// already handed to an earlier commit. Orphans registered after the lock is dropped wait for the
// next commit.
int ubifs_orphans_commit_start(ubifs_fs* fs)
{
    spin_lock(&fs->orphan_tree_lock);
    ubifs_orphan* last = nullptr;
    for (ubifs_orphan* o : list_entries(&fs->orph_new, &ubifs_orphan::new_list)) {
        ubifs_assert(fs, o->is_new && !o->cmt);
        o->is_new = false;
        chain_for_commit(fs, &last, o);
    }
    // Every record that was on the new list is off it now.
    while (!list_empty(&fs->orph_new))
        list_unlink_init(fs->orph_new.next);
    // cmt_orphans must equal the chain's length, since write_orph_node uses it to decide how many
    // records to take.
    fs->cmt_orphans = fs->new_orphans;
    fs->new_orphans = 0;
    // Records awaiting deletion still count here, so the flag stays false while any of them
    // remain.
    fs->no_orphans = fs->tot_orphans == 0;
    spin_unlock(&fs->orphan_tree_lock);
    return 0;
}

// Writes one orphan node at the head; with `atomic` the head LEB's contents are replaced.
static int write_orph_node(ubifs_fs* fs, bool atomic)
{
    // A node needs room for its header and at least one number. With a 32-byte header and only 32
    // bytes left in the LEB, 32 < 40 moves the head to the next LEB.
    int gap = fs->leb_size - fs->ohead_offs;
    if (gap < UBIFS_ORPH_NODE_SZ + int(sizeof(u64))) {
        fs->ohead_lnum++;
        fs->ohead_offs = 0;
        gap = fs->leb_size;
        if (fs->ohead_lnum > fs->orph_last) {
            ubifs_error(fs, "out of space in orphan area");
            return -EINVAL;
        }
    }
    // If 2048 bytes are left and 300 orphans wait, this node takes (2048 - 32) / 8 = 252 of them,
    // and the caller's loop writes the other 48 in a further node.
    int cnt = (gap - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64));
    if (cnt > fs->cmt_orphans)
        cnt = fs->cmt_orphans;
    int len = UBIFS_ORPH_NODE_SZ + cnt * int(sizeof(u64));
    ubifs_assert(fs, fs->orph_buf);
    auto* orph = reinterpret_cast<ubifs_orph_node*>(fs->orph_buf);
    memset(orph, 0, UBIFS_ORPH_NODE_SZ);
    orph->ch.node_type = UBIFS_ORPH_NODE;

    // Once cmt is cleared and the lock dropped, orphan_forget may free a record at once, so its
    // number and its cnext are taken under the lock and the record is not touched afterwards.
    spin_lock(&fs->orphan_tree_lock);
    ubifs_orphan* cnext = fs->orph_cnext;
    for (int i = 0; i < cnt; i++) {
        ubifs_orphan* o = cnext;
        ubifs_assert(fs, o && o->cmt);
        orph->inos[i] = cpu_to_le64(o->inum);
        o->cmt = false;
        cnext = o->cnext;
        o->cnext = nullptr;
    }
    fs->orph_cnext = cnext;
    fs->cmt_orphans -= cnt;
    spin_unlock(&fs->orphan_tree_lock);

    // The flag marks the commit's final node. do_kill_orphans needs it to recognise that a lower
    // commit number found afterwards is left over from an older commit.
    u64 cmt = fs->cmt_no;
    if (!fs->cmt_orphans)
        cmt |= UBIFS_ORPH_LAST_NODE;
    orph->cmt_no = cpu_to_le64(cmt);
    ubifs_assert(fs, fs->ohead_offs + len <= fs->leb_size);
    ubifs_assert(fs, fs->ohead_lnum >= fs->orph_first && fs->ohead_lnum <= fs->orph_last);

    int err;
    // The LEB change is atomic: after an interruption the LEB holds either its old nodes or the
    // new one. This matters because the rewrite replaces the only copy of older orphans.
    if (atomic) {
        ubifs_assert(fs, fs->ohead_offs == 0);
        ubifs_seal_node(fs, orph, len, true);
        len = ubifs_align_to(len, fs->min_io_size);
        err = ubifs_change_leb(fs, fs->ohead_lnum, orph, len);
    } else {
        err = 0;
        // The first node of a LEB drops whatever an earlier pass through the area left there.
        if (fs->ohead_offs == 0)
            err = ubifs_unmap_leb(fs, fs->ohead_lnum);
        if (!err)
            err = ubifs_store_node(fs, orph, len, fs->ohead_lnum, fs->ohead_offs);
    }
    // Three orphans make a 56-byte node; with min I/O units of 2048 the head moves by 2048, so the
    // next node starts in a fresh unit. The head moves even if the write failed.
    fs->ohead_offs += ubifs_align8(ubifs_align_to(len, fs->min_io_size));
    return err;
}

// Rebuilds the commit chain from every orphan that is not new, for a rewrite of the area.
static int consolidate(ubifs_fs* fs)
{
    int err = 0;
    spin_lock(&fs->orphan_tree_lock);
    // Orphans registered since the commit start are still new and are left out. Those already
    // chained are not new, so the rebuilt chain takes in all of them, along with orphans written
    // by earlier commits and records marked for deletion.
    int want = fs->tot_orphans - fs->new_orphans;
    if (want > fs->max_orphans) {
        ubifs_error(fs, "out of space in orphan area");
        err = -EINVAL;
    } else {
        int cnt = 0;
        ubifs_orphan* last = nullptr;
        for (ubifs_orphan* o : list_entries(&fs->orph_list, &ubifs_orphan::list)) {
            if (o->is_new)
                continue;
            chain_for_commit(fs, &last, o);
            cnt++;
        }
        ubifs_assert(fs, cnt == want);
        fs->cmt_orphans = cnt;
        // The rewrite starts at the beginning of the area, which write_orph_node expects of an
        // atomic write: offset 0 in its LEB.
        fs->ohead_lnum = fs->orph_first;
        fs->ohead_offs = 0;
    }
    spin_unlock(&fs->orphan_tree_lock);
    return err;
}

// Must run after the commit chain has been written, because a marked record can still be linked
// into it. dnext is read before the record is freed.
static void free_deleted(ubifs_fs* fs)
{
    spin_lock(&fs->orphan_tree_lock);
    ubifs_orphan* o = fs->orph_dnext;
    while (o) {
        ubifs_orphan* next = o->dnext;
        ubifs_assert(fs, o->del && !o->is_new);
        rb_erase(&o->rb, &fs->orph_tree);
        list_unlink(&o->list);
        fs->tot_orphans--;
        kfree(o);
        o = next;
    }
    fs->orph_dnext = nullptr;
    spin_unlock(&fs->orphan_tree_lock);
}

// Writes the chain built by ubifs_orphans_commit_start. If the rest of the area is too small,
// every orphan that is not new is written again from the first LEB. A write error returns before
// the marked records are freed.
int ubifs_orphans_commit_finish(ubifs_fs* fs)
{
    int err = 0;
    if (fs->cmt_orphans > 0) {
        // Counts the LEBs after the head, then the rest of the head LEB. With 2 LEBs of 126976
        // bytes, a 32-byte header and the head in the first at offset 2048, that is 15868 + 15612
        // = 31480.
        s64 avail = s64(fs->orph_lebs - (fs->ohead_lnum - fs->orph_first) - 1) * orphans_per_leb(fs);
        int gap = fs->leb_size - fs->ohead_offs;
        // The same threshold as in write_orph_node, which skips a smaller gap; the two must stay
        // in step or the estimate would be too high.
        if (gap >= UBIFS_ORPH_NODE_SZ + int(sizeof(u64)))
            avail += (gap - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64));
        bool atomic = avail < fs->cmt_orphans;
        if (atomic)
            err = consolidate(fs);
        while (!err && fs->cmt_orphans > 0)
            err = write_orph_node(fs, atomic);
        if (!err && atomic) {
            // After a full rewrite, the LEBs beyond the head can hold only nodes that the rewrite
            // has replaced.
            for (int lnum = fs->ohead_lnum + 1; lnum <= fs->orph_last; lnum++) {
                err = ubifs_unmap_leb(fs, lnum);
                if (err)
                    break;
            }
        }
        if (err)
            return err;
    }
    // Also reached when nothing had to be written, which is how the dead orphans recorded at mount
    // get freed.
    free_deleted(fs);
    return dbg_check_orphans(fs);
}

// Empties the whole area and puts the head back at its start.
int ubifs_orphans_wipe(ubifs_fs* fs)
{
    for (int lnum = fs->orph_first; lnum <= fs->orph_last; lnum++) {
        int err = ubifs_unmap_leb(fs, lnum);
        if (err)
            return err;
    }
    fs->ohead_lnum = fs->orph_first;
    fs->ohead_offs = 0;
    return 0;
}

// A dead orphan found at mount: freed after the first commit.
static int insert_dead_orphan(ubifs_fs* fs, u64 inum)
{
    ubifs_orphan* o = new_orphan_record(inum);
    if (!o)
        return -ENOMEM;
    spin_lock(&fs->orphan_tree_lock);
    // The same inode can be listed by several nodes, so a duplicate is not an error here.
    if (!tree_insert(fs, o)) {
        spin_unlock(&fs->orphan_tree_lock);
        kfree(o);
        return 0;
    }
    // The record goes on orph_list but not on orph_new, so commit start does not chain it.
    // Counting it in tot_orphans keeps no_orphans false at that commit, while the area may still
    // list the inode.
    list_push_back(&o->list, &fs->orph_list);
    o->del = true;
    o->dnext = fs->orph_dnext;
    fs->orph_dnext = o;
    fs->tot_orphans++;
    spin_unlock(&fs->orphan_tree_lock);
    return 0;
}

namespace {

// What the processing of the area remembers from node to node, across LEBs.
struct orph_walk {
    u64 last_cmt_no;
    // Whether the previous node carried UBIFS_ORPH_LAST_NODE, which means its commit had finished
    // writing orphans.
    bool last_flagged;
    bool out_of_date;
};

}  // namespace

// Deletes an inode only if it still has no links. One already absent from the index, or linked
// again since, is just recorded as a dead orphan. `ino` is the caller's buffer of
// UBIFS_MAX_INO_NODE_SZ bytes, reused from call to call.
static int remove_orphan_inode(ubifs_fs* fs, u64 inum, ubifs_ino_node* ino)
{
    ubifs_key key;
    ino_key_init(&key, u32(inum));
    int err = ubifs_tnc_fetch(fs, &key, ino, nullptr, nullptr);
    if (err == -ENOENT)
        return insert_dead_orphan(fs, inum);
    if (err)
        return err;
    if (le32_to_cpu(ino->nlink) == 0) {
        // The first key word is the inode number, and the second runs from its lowest to its
        // highest value, so the range takes in every key of this inode.
        ubifs_key from, to;
        from.w[0] = to.w[0] = u32(inum);
        from.w[1] = 0;
        to.w[1] = 0xFFFFFFFF;
        err = ubifs_tnc_delete_range(fs, &from, &to);
        // Part of the range may already be gone, so unlike a failed lookup this also makes the
        // filesystem read-only.
        if (err) {
            ubifs_switch_to_ro_once(fs, err);
            return err;
        }
    }
    return insert_dead_orphan(fs, inum);
}

static int do_kill_orphans(ubifs_fs* fs, ubifs_scan_result* sleb, orph_walk* w, ubifs_ino_node* ino)
{
    bool first = true;
    for (ubifs_scan_entry* snod : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
        if (snod->type != UBIFS_ORPH_NODE) {
            ubifs_error(fs, "invalid node type %d in orphan area at %d:%d", snod->type, sleb->lnum, snod->offs);
            dbg_print_node(fs, snod->node, snod->len);
            return -EINVAL;
        }
        const auto* orph = static_cast<const ubifs_orph_node*>(snod->node);
        u64 raw = le64_to_cpu(orph->cmt_no);
        u64 cmt_no = raw & ~UBIFS_ORPH_LAST_NODE;
        // A commit writes orphan nodes before it is complete, so an interrupted one can leave a
        // higher number here than the master node has. Taking it over keeps the numbers in the
        // area rising.
        if (cmt_no > fs->cmt_no)
            fs->cmt_no = cmt_no;
        // If one LEB ends with the flagged node of commit 8 and the next begins with commit 5,
        // that LEB is stale. The same drop from 8 to 5 within a LEB is an error, as its nodes are
        // appended in commit order.
        if (cmt_no < w->last_cmt_no && w->last_flagged) {
            if (first) {
                // Nodes of an older commit at the start of a LEB: the LEB is out of date.
                w->out_of_date = true;
                return 0;
            }
            ubifs_error(fs, "out of order commit number %llu in orphan node at %d:%d",
                        (unsigned long long)cmt_no, sleb->lnum, snod->offs);
            dbg_print_node(fs, snod->node, snod->len);
            return -EINVAL;
        }
        int n = (snod->len - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64));
        for (int i = 0; i < n; i++) {
            int err = remove_orphan_inode(fs, le64_to_cpu(orph->inos[i]), ino);
            if (err)
                return err;
        }
        w->last_cmt_no = cmt_no;
        w->last_flagged = raw & UBIFS_ORPH_LAST_NODE;
        first = false;
    }
    return 0;
}

static int kill_orphans(ubifs_fs* fs)
{
    fs->ohead_lnum = fs->orph_first;
    fs->ohead_offs = 0;
    // With no orphans recorded, the area is not scanned and the head stays at its start.
    if (fs->no_orphans)
        return 0;
    auto* ino = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ino)
        return -ENOMEM;
    orph_walk w{};
    int err = 0;
    for (int lnum = fs->orph_first; lnum <= fs->orph_last; lnum++) {
        // -EUCLEAN can come from a write cut short at the end of the LEB, so recovery of the tail
        // is tried before giving up.
        ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, lnum, 0, fs->leb_scratch_buf, true);
        if (IS_ERR(sleb) && PTR_ERR(sleb) == -EUCLEAN)
            sleb = ubifs_recover_leb_tail(fs, lnum, 0, fs->leb_scratch_buf, -1);
        if (IS_ERR(sleb)) {
            err = int(PTR_ERR(sleb));
            break;
        }
        err = do_kill_orphans(fs, sleb, &w, ino);
        if (!err && sleb->endpt) {
            fs->ohead_lnum = lnum;
            fs->ohead_offs = sleb->endpt;
        }
        ubifs_scan_free(sleb);
        if (err || w.out_of_date)
            break;
    }
    kfree(ino);
    return err;
}

// After an unclean unmount the listed inodes are processed, even on a read-only mount. After a
// clean one the list is not needed: a writable mount wipes the area and a read-only mount leaves
// it alone.
int ubifs_orphans_mount(ubifs_fs* fs, bool unclean, bool read_only)
{
    // Half the area's capacity: two LEBs of 15868 numbers give a limit of 15868. A full rewrite by
    // consolidate therefore fits.
    fs->max_orphans = fs->orph_lebs * orphans_per_leb(fs) / 2;
    if (!read_only) {
        // Only commits write orphan nodes, so a read-only mount goes without the buffer, which
        // write_orph_node asserts is there.
        fs->orph_buf = static_cast<u8*>(kmalloc(size_t(fs->leb_size), GFP_KERNEL));
        if (!fs->orph_buf)
            return -ENOMEM;
    }
    if (unclean)
        return kill_orphans(fs);
    if (!read_only)
        return ubifs_orphans_wipe(fs);
    return 0;
}

// Every record on the lists is also in the tree, so freeing the tree's nodes frees them all. Takes
// no lock, so nothing else may be using the orphans. Postorder visits children before their
// parent, and the next node is fetched before the current one is freed.
void ubifs_free_orphan_lists(ubifs_fs* fs)
{
    rb_node* p = rb_first_postorder(&fs->orph_tree);
    while (p) {
        rb_node* next = rb_next_postorder(p);
        kfree(rb_entry(p, &ubifs_orphan::rb));
        p = next;
    }
    fs->orph_tree = RB_ROOT;
    list_init(&fs->orph_list);
    list_init(&fs->orph_new);
    fs->orph_cnext = fs->orph_dnext = nullptr;
    fs->tot_orphans = fs->new_orphans = fs->cmt_orphans = 0;
    kfree(fs->orph_buf);
    fs->orph_buf = nullptr;
}

// ---- self-check ----

namespace {

// State of one self-check, handed through the index walk as its private pointer.
struct orph_check {
    rb_root found;  // inode numbers listed in the area
    // Index keys are ordered by inode number, so comparing with the previous one is enough to
    // notice a new inode.
    u64 last_inum;
    unsigned long tot_inos;
    unsigned long missing;
    ubifs_ino_node* node;
};

// Has the two members that the inum_tree templates require.
struct found_ino {
    rb_node rb;
    u64 inum;
};

}  // namespace

// A number listed more than once is stored once and reported as success.
static int found_insert(rb_root* root, u64 inum)
{
    if (inum_tree_find<found_ino>(root, inum))
        return 0;
    auto* f = static_cast<found_ino*>(kzalloc(sizeof(found_ino), GFP_NOFS));
    if (!f)
        return -ENOMEM;
    f->inum = inum;
    inum_tree_insert(root, f);
    return 0;
}

static bool found_has(const rb_root* root, u64 inum) { return inum_tree_find<found_ino>(root, inum) != nullptr; }

static void found_free(rb_root* root)
{
    rb_node* p = rb_first_postorder(root);
    while (p) {
        rb_node* next = rb_next_postorder(p);
        kfree(rb_entry(p, &found_ino::rb));
        p = next;
    }
    *root = RB_ROOT;
}

static int dbg_read_orphans(ubifs_fs* fs, orph_check* ci, ubifs_scan_result* sleb)
{
    for (ubifs_scan_entry* snod : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
        if (snod->type != UBIFS_ORPH_NODE)
            continue;
        const auto* orph = static_cast<const ubifs_orph_node*>(snod->node);
        int n = (snod->len - UBIFS_ORPH_NODE_SZ) / int(sizeof(u64));
        for (int i = 0; i < n; i++) {
            int err = found_insert(&ci->found, le64_to_cpu(orph->inos[i]));
            if (err)
                return err;
        }
    }
    return 0;
}

static int dbg_scan_orphans(ubifs_fs* fs, orph_check* ci)
{
    if (fs->no_orphans)
        return 0;
    // A buffer of its own, so the check does not overwrite fs->leb_scratch_buf.
    auto* buf = static_cast<u8*>(kmalloc(size_t(fs->leb_size), GFP_KERNEL));
    if (!buf) {
        ubifs_error(fs, "cannot allocate memory to check orphans");
        return 0;
    }
    int err = 0;
    for (int lnum = fs->orph_first; lnum <= fs->orph_last; lnum++) {
        ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, lnum, 0, buf, false);
        if (IS_ERR(sleb)) {
            err = int(PTR_ERR(sleb));
            break;
        }
        err = dbg_read_orphans(fs, ci, sleb);
        ubifs_scan_free(sleb);
        if (err)
            break;
    }
    kfree(buf);
    return err;
}

static bool in_orphan_tree(ubifs_fs* fs, u64 inum)
{
    spin_lock(&fs->orphan_tree_lock);
    bool found = lookup_orphan(fs, inum) != nullptr;
    spin_unlock(&fs->orphan_tree_lock);
    return found;
}

static int dbg_orphan_leaf_check(ubifs_fs* fs, ubifs_zbranch* zbr, void* priv)
{
    auto* ci = static_cast<orph_check*>(priv);
    u64 inum = key_inum(&zbr->key);
    // Only the first key met for each inode is examined; its remaining keys return here.
    if (inum == ci->last_inum)
        return 0;
    ci->last_inum = inum;
    ci->tot_inos++;
    if (key_type(&zbr->key) != UBIFS_INO_KEY) {
        ubifs_error(fs, "found orphan node ino %lu, type %d", (unsigned long)inum, key_type(&zbr->key));
    }
    int err = ubifs_tnc_read_branch_node(fs, zbr, ci->node);
    if (err) {
        ubifs_error(fs, "node read failed, error %d", err);
        return err;
    }
    // An inode without links is accounted for if either the area or the in-memory tree has it. A
    // missing one is counted without stopping the walk, so a single run reports them all.
    if (le32_to_cpu(ci->node->nlink) == 0 && !found_has(&ci->found, inum) && !in_orphan_tree(fs, inum)) {
        ubifs_error(fs, "missing orphan, ino %lu", (unsigned long)inum);
        ci->missing++;
    }
    return 0;
}

// Compares the index with the recorded orphans and does nothing unless the check is enabled. A
// failure is returned through ubifs_orphans_commit_finish and so fails that step.
int dbg_check_orphans(ubifs_fs* fs)
{
    if (!dbg_is_chk_orph(fs))
        return 0;
    orph_check ci{};
    ci.found = RB_ROOT;
    ci.last_inum = 0;
    ci.node = static_cast<ubifs_ino_node*>(kmalloc(UBIFS_MAX_INO_NODE_SZ, GFP_NOFS));
    if (!ci.node) {
        ubifs_error(fs, "out of memory");
        return -ENOMEM;
    }
    // The area is read before the index walk because the leaf check looks numbers up in ci.found.
    int err = dbg_scan_orphans(fs, &ci);
    if (!err) {
        err = dbg_index_walk(fs, dbg_orphan_leaf_check, nullptr, &ci);
        if (err)
            ubifs_error(fs, "cannot scan TNC, error %d", err);
    }
    if (!err && ci.missing) {
        ubifs_error(fs, "%lu missing orphan(s)", ci.missing);
        err = -EINVAL;
    }
    found_free(&ci.found);
    kfree(ci.node);
    return err;
}

}  // namespace varnu
