// Journal replay at mount: the log from the last commit start names the buds; their nodes are
// sorted by sequence number and applied to the tree node cache, the buds' LEB properties are
// corrected and each journal head's write-buffer is put after its newest bud's data. After an
// unclean unmount the cut-off tails of the newest log LEB and buds are recovered first.
#include "ubifs.h"

#include <varnu/list_sort.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// One journal node to apply.
struct ubifs_replay_entry {
    // The three fields say where the node lies on flash. An insertion puts them into the tree as
    // the leaf's position; a deletion carries them too, but replay_apply_entry doesn't look at
    // them then.
    int lnum;
    int offs;
    int len;
    // Set for an inode with no links, for an entry whose target inode number is zero and for a
    // truncation. Such an entry takes keys out of the tree.
    unsigned deletion : 1;
    u64 sqnum;
    list_head list;
    ubifs_key key;
    // Owned by this entry and freed in replay_free_lists. It has to be a copy because
    // replay_one_bud frees its scan result long before the entry is applied. Null for other keys.
    char* name;  // entry keys: a terminated copy
    int nlen;
    // Nonzero for truncations alone.
    s64 old_size;
    // The file size this node implies: the inode's size field, the end of a data node's bytes or
    // the length after a truncation. Zero for name entries.
    s64 new_size;
};

// One bud found in the log.
struct ubifs_replay_bud {
    list_head list;
    // Not owned: replay_free_lists frees the wrapper and leaves the bud itself to the journal,
    // which got it through ubifs_log_insert_bud.
    ubifs_bud* bud;
    // Sequence number of the reference node that named the bud, not of a node inside it.
    u64 sqnum;
    // Both counts are set by replay_one_bud and used by replay_account_bud. Together with the live
    // bytes they cover the LEB from the bud's start to its end.
    int free;
    int dirty;
};

// Returns 0 for a good node and -EINVAL for a bad one, so callers treat a nonzero result as bad.
int ubifs_entry_node_ok(const ubifs_fs* fs, const ubifs_dent_node* dent)
{
    ubifs_key key;
    key_read(dent->key, &key);
    int key_t = key_type(&key);
    int nlen = le16_to_cpu(dent->nlen);
    u32 len = le32_to_cpu(dent->ch.len);
    // The length tests stand before the reads of the name: name[nlen] is touched once nlen matches
    // the node's own length and is within the limit. A 5-byte name needs UBIFS_DENT_NODE_SZ + 6
    // bytes, the last one being the zero. An extended attribute's name must also have no zero
    // inside it, and the target inode number must fit in 32 bits.
    if (len != u32(UBIFS_DENT_NODE_SZ + nlen + 1) || dent->type >= UBIFS_ITYPES_CNT || nlen > UBIFS_MAX_NLEN ||
        dent->name[nlen] != 0 ||
        (key_t == UBIFS_XENT_KEY && strnlen(reinterpret_cast<const char*>(dent->name), size_t(nlen)) != size_t(nlen)) ||
        le64_to_cpu(dent->inum) > 0xFFFFFFFFULL) {
        ubifs_error(fs, "bad %s node", key_t == UBIFS_DENT_KEY ? "directory entry" : "extended attribute entry");
        return -EINVAL;
    }
    if (key_t != UBIFS_DENT_KEY && key_t != UBIFS_XENT_KEY) {
        ubifs_error(fs, "bad key type %d", key_t);
        return -EINVAL;
    }
    return 0;
}

// Removes the data keys the truncation of `r` cut off.
static int replay_truncate_range(ubifs_fs* fs, const ubifs_replay_entry* r)
{
    u32 inum = key_inum(&r->key);
    // Rounded up, because the block holding the new end stays. With 4096-byte blocks, cutting
    // 10000 bytes to 5000 gives min_blk 2 and max_blk 2: block 2 goes, blocks 0 and 1 remain.
    s64 min_blk = (r->new_size + UBIFS_BLOCK_SIZE - 1) / UBIFS_BLOCK_SIZE;
    s64 max_blk = r->old_size / UBIFS_BLOCK_SIZE;
    // An old size that fills its last block exactly would name the block after it: 8192 / 4096 is
    // 2, but the last block is 1.
    if (!(r->old_size & (UBIFS_BLOCK_SIZE - 1)))
        max_blk -= 1;
    // No whole block went away, as in a cut from 7000 to 5000 bytes (min_blk 2, max_blk 1). The
    // range would have its ends swapped.
    if (max_blk < min_blk)
        return 0;
    ubifs_assert(fs, max_blk <= s64(UBIFS_S_KEY_BLOCK_MASK));
    ubifs_key from, to;
    (void)data_key_init(&from, inum, u32(min_blk));
    (void)data_key_init(&to, inum, u32(max_blk));
    return ubifs_tnc_delete_range(fs, &from, &to);
}

// Whether the newest inode entry of this inode (the last in the list from r on) deletes it.
static bool inode_still_linked(ubifs_fs* fs, const ubifs_replay_entry* r)
{
    // Returns true if the newest inode entry still has links. Going backwards makes the first
    // match the newest, which holds only once the list is sorted. As r is itself an inode entry,
    // the walk ends at r at the latest, so the code after the loop isn't expected to run.
    for (list_head* l = fs->replay_entries.prev; l != &fs->replay_entries; l = l->prev) {
        auto* e = container_of(l, &ubifs_replay_entry::list);
        ubifs_assert(fs, e->sqnum >= r->sqnum);
        if (key_inum(&e->key) == key_inum(&r->key) && key_type(&e->key) == UBIFS_INO_KEY)
            return !e->deletion;
    }
    ubifs_assert(fs, false);
    return false;
}

// Must be called in sequence order: a later entry for a key replaces or removes what an earlier
// one put there.
static int replay_apply_entry(ubifs_fs* fs, ubifs_replay_entry* r)
{
    int err;
    int type = key_type(&r->key);
    // Different names can share a hash key, so the name goes along to pick the right entry. These
    // entries say nothing about a file's size and return before the size note below.
    if (is_hash_key(&r->key)) {
        if (r->deletion)
            err = ubifs_tnc_delete_named(fs, &r->key, r->name, r->nlen);
        else
            err = ubifs_tnc_insert_named(fs, &r->key, r->lnum, r->offs, r->len, r->name, r->nlen);
        return err;
    }
    if (!r->deletion) {
        err = ubifs_tnc_insert_leaf(fs, &r->key, r->lnum, r->offs, r->len);
    } else if (type == UBIFS_INO_KEY) {
        // Deleting by inode number also drops data keys that no later entry would bring back. So
        // an inode seen with no links at number 40 and with one link at number 55 is left alone
        // here.
        err = inode_still_linked(fs, r) ? 0 : ubifs_tnc_delete_inode(fs, key_inum(&r->key));
    } else if (type == UBIFS_TRUN_KEY) {
        err = replay_truncate_range(fs, r);
    } else {
        err = ubifs_tnc_delete_key(fs, &r->key);
    }
    if (err)
        return err;
    // The size is noted only after the tree update went through, and only for a mount that needs
    // recovery. Inode, data and truncation entries all come this way.
    if (fs->need_recovery)
        err = ubifs_size_tree_note(fs, &r->key, r->deletion, r->new_size);
    return err;
}

// A positive result makes list_sort put a after b. The numbers are compared, not subtracted, since
// a 64-bit difference can be cut to zero or change sign in an int. The test for a == b keeps an
// element compared with itself from tripping the assertion on duplicates.
static int replay_sqnum_compare(void* priv, const list_head* a, const list_head* b)
{
    auto* fs = static_cast<ubifs_fs*>(priv);
    cond_resched();
    if (a == b)
        return 0;
    auto* ra = container_of(a, &ubifs_replay_entry::list);
    auto* rb = container_of(b, &ubifs_replay_entry::list);
    ubifs_assert(fs, ra->sqnum != rb->sqnum);
    return ra->sqnum > rb->sqnum ? 1 : -1;
}

// Queues a node for the replay in sequence order; a directory or extended-attribute entry
// brings its name (copied, with a terminating zero). What a deletion does not keep alive is
// not counted in `used`.
static int replay_queue_node(ubifs_fs* fs, int lnum, int offs, int len, const ubifs_key* key, u64 sqnum,
                             bool deletion, int* used, const char* name, int nlen, s64 old_size, s64 new_size)
{
    // Deletions raise the mark as well, so that inode numbers given out later lie above those the
    // journal has used.
    if (key_inum(key) >= fs->top_inum)
        fs->top_inum = key_inum(key);
    // Zeroed memory leaves name null for entries without one, and replay_free_lists can then free
    // it without a test.
    auto* r = static_cast<ubifs_replay_entry*>(kzalloc(sizeof(ubifs_replay_entry), GFP_KERNEL));
    if (!r)
        return -ENOMEM;
    if (name) {
        r->name = static_cast<char*>(kmalloc(size_t(nlen) + 1, GFP_KERNEL));
        if (!r->name) {
            kfree(r);
            return -ENOMEM;
        }
        memcpy(r->name, name, size_t(nlen));
        r->name[nlen] = 0;
        r->nlen = nlen;
    }
    // Nodes take up multiples of 8 bytes, so a node of 163 bytes counts as 168. What is left out
    // here ends up in the bud's dirty bytes.
    if (!deletion)
        *used += ubifs_align8(len);
    r->lnum = lnum;
    r->offs = offs;
    r->len = len;
    r->deletion = deletion;
    r->sqnum = sqnum;
    r->key = *key;
    r->old_size = old_size;
    r->new_size = new_size;
    // Linked last, when nothing can fail any more. Up to here a failure frees the entry on the
    // spot; from here replay_free_lists does.
    list_push_back(&r->list, &fs->replay_entries);
    return 0;
}

static int replay_queue_entry(ubifs_fs* fs, int lnum, int offs, int len, const ubifs_key* key, u64 sqnum,
                              bool deletion, int* used, const char* name, int nlen)
{
    return replay_queue_node(fs, lnum, offs, len, key, sqnum, deletion, used, name, nlen, 0, 0);
}

// Whether `b` is the newest bud of its journal head: last in the head's list, or followed
// only by a last bud that holds nothing yet.
static bool replay_is_last_bud(ubifs_fs* fs, ubifs_replay_bud* b)
{
    // The list is in log order, so newer buds of the same head come after b. Buds of other heads
    // in between don't matter.
    ubifs_replay_bud* next = nullptr;
    for (list_head* l = b->list.next; l != &fs->replay_bud_list; l = l->next) {
        auto* n = container_of(l, &ubifs_replay_bud::list);
        if (n->bud->jhead == b->bud->jhead) {
            if (next)
                return false;  // two more buds of this head
            next = n;
        }
    }
    if (!next)
        return true;
    u32 word;
    // Four bytes are enough: a node begins with the UBIFS magic number, so all ones mean nothing
    // was written at the start. -EBADMSG is tolerated because UBI still delivers the data with it;
    // other errors count as "not the last", which leads to the ordinary scan.
    int err = ubifs_read_leb(fs, next->bud->lnum, &word, next->bud->start, 4, true);
    if (err && err != -EBADMSG)
        return false;
    return word == 0xFFFFFFFFu;
}

// Scans one bud from its start, queues its nodes and works out its free and dirty bytes. The tree
// isn't touched yet, because nodes in other buds may be older than these.
static int replay_one_bud(ubifs_fs* fs, ubifs_replay_bud* b)
{
    ubifs_bud* bud = b->bud;
    int lnum = bud->lnum, start = bud->start;
    ubifs_scan_result* sleb;
    // A write cut off by power loss can sit only at the end of what a head wrote. In an older bud
    // the same damage is real corruption, so the strict scan is used and its error ends the mount.
    if (fs->need_recovery && replay_is_last_bud(fs, b))
        sleb = ubifs_recover_leb_tail(fs, lnum, start, fs->leb_scratch_buf, bud->jhead);
    else
        sleb = ubifs_scan_leb_nodes(fs, lnum, start, fs->leb_scratch_buf, false);
    if (IS_ERR(sleb))
        return int(PTR_ERR(sleb));

    int used = 0, err = 0, n = 0;
    ubifs_scan_entry* bad = nullptr;
    for (ubifs_scan_entry* snod : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
        if (n++ >= sleb->node_count)
            break;
        cond_resched();
        // Tested before last_sqnum is raised, so a number past the watermark isn't taken over.
        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_error(fs, "file system's life ended");
            bad = snod;
            break;
        }
        if (snod->sqnum > fs->last_sqnum)
            fs->last_sqnum = snod->sqnum;
        switch (snod->type) {
        case UBIFS_INO_NODE: {
            auto* ino = static_cast<ubifs_ino_node*>(snod->node);
            s64 size = s64(le64_to_cpu(ino->size));
            err = replay_queue_node(fs, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, !ino->nlink, &used,
                                    nullptr, 0, 0, size);
            break;
        }
        case UBIFS_DATA_NODE: {
            auto* dn = static_cast<ubifs_data_node*>(snod->node);
            // The file offset where this node's data ends: block 3 with 100 bytes gives 3 * 4096 +
            // 100 = 12388.
            s64 new_size = s64(key_block(&snod->key)) * UBIFS_BLOCK_SIZE + le32_to_cpu(dn->size);
            err = replay_queue_node(fs, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, false, &used,
                                    nullptr, 0, 0, new_size);
            break;
        }
        case UBIFS_DENT_NODE:
        case UBIFS_XENT_NODE: {
            auto* dent = static_cast<ubifs_dent_node*>(snod->node);
            if (ubifs_entry_node_ok(fs, dent)) {
                bad = snod;
                // Leaves the switch only; the test after the switch ends the loop.
                break;
            }
            err = replay_queue_entry(fs, lnum, snod->offs, snod->len, &snod->key, snod->sqnum, !dent->inum, &used,
                                     reinterpret_cast<const char*>(dent->name), le16_to_cpu(dent->nlen));
            break;
        }
        case UBIFS_TRUN_NODE: {
            auto* trun = static_cast<ubifs_trun_node*>(snod->node);
            s64 old_size = s64(le64_to_cpu(trun->old_size));
            s64 new_size = s64(le64_to_cpu(trun->new_size));
            // Equal sizes are refused too, as a truncation must shorten the file. The upper limit
            // also bounds the block numbers that replay_truncate_range derives.
            if (old_size < 0 || old_size > fs->max_inode_bytes || new_size < 0 || new_size > fs->max_inode_bytes ||
                old_size <= new_size) {
                ubifs_error(fs, "bad truncation node");
                bad = snod;
                break;
            }
            ubifs_key key;
            // The key is made up from the inode number so that replay_apply_entry can tell
            // truncations by key type. The node holds nothing that stays live, hence the deletion
            // flag.
            trun_key_init(&key, le32_to_cpu(trun->inum));
            err = replay_queue_node(fs, lnum, snod->offs, snod->len, &key, snod->sqnum, true, &used, nullptr, 0,
                                    old_size, new_size);
            break;
        }
        // Not queued and not counted as used, so its bytes become dirt.
        case UBIFS_AUTH_NODE:
            break;
        default:
            ubifs_error(fs, "unexpected node type %d in bud LEB %d:%d", snod->type, lnum, snod->offs);
            bad = snod;
        }
        if (err || bad)
            break;
    }
    if (bad) {
        // The report and the dump come before the scan result is freed, since the bad node belongs
        // to it.
        ubifs_error(fs, "bad node is at LEB %d:%d", lnum, bad->offs);
        dbg_print_node(fs, bad->node, fs->leb_size - bad->offs);
        ubifs_scan_free(sleb);
        return -EINVAL;
    }
    if (!err) {
        ubifs_assert(fs, ubifs_search_bud(fs, lnum));
        ubifs_assert(fs, sleb->endpt - start >= used);
        ubifs_assert(fs, sleb->endpt % fs->min_io_size == 0);
        // With start 4096, scan end 20480 and 12000 live bytes in a LEB of 126976, dirty is 16384
        // - 12000 = 4384 and free is 106496.
        b->dirty = sleb->endpt - start - used;
        b->free = fs->leb_size - sleb->endpt;
    }
    ubifs_scan_free(sleb);
    return err;
}

// Runs after the entries were applied, because removing or replacing nodes there can change the
// dirt recorded for this LEB. Called in log order, so a head with several buds ends up at its
// newest one.
static int replay_account_bud(ubifs_fs* fs, ubifs_replay_bud* b)
{
    ubifs_bud* bud = b->bud;
    lprops_lock(fs);
    const ubifs_leb_props* lp = ubifs_lpt_lookup_dirty(fs, bud->lnum);
    if (IS_ERR(lp)) {
        lprops_unlock(fs);
        return int(PTR_ERR(lp));
    }
    int dirty = lp->dirty;
    // With a LEB of 126976 bytes recorded as 6976 free and 120000 dirty, the subtraction takes
    // 120000 off and leaves 0, to which the bud's own dirt is added.
    if (bud->start == 0 && (lp->free != fs->leb_size || lp->dirty != 0)) {
        // The LEB was garbage-collected after the last commit and is a bud from its start
        // now: the dirt recorded for its old contents is gone with them.
        dirty -= fs->leb_size - lp->free;
    }
    // The free count from the scan replaces the recorded one, while dirt is added up. The taken
    // flag marks the LEB as in use by the journal.
    lp = lprops_change(fs, lp, b->free, dirty + b->dirty, int(lp->flags | LPROPS_TAKEN), 0);
    lprops_unlock(fs);
    if (IS_ERR(lp))
        return int(PTR_ERR(lp));
    // The LEB size less the free bytes is the scan's end, so new writes follow the last node.
    return ubifs_wbuf_set_position(&fs->heads[bud->jhead].wbuf, bud->lnum, fs->leb_size - b->free);
}

// Both allocations come before any linking, so a failure has at most the bud to free.
static int replay_add_bud(ubifs_fs* fs, int lnum, int offs, int jhead, u64 sqnum)
{
    auto* bud = static_cast<ubifs_bud*>(kzalloc(sizeof(ubifs_bud), GFP_KERNEL));
    if (!bud)
        return -ENOMEM;
    auto* b = static_cast<ubifs_replay_bud*>(kzalloc(sizeof(ubifs_replay_bud), GFP_KERNEL));
    if (!b) {
        kfree(bud);
        return -ENOMEM;
    }
    bud->lnum = lnum;
    bud->start = offs;
    bud->jhead = jhead;
    // From now on ubifs_search_bud finds this LEB, which lets replay_ref_ok recognise a second
    // reference to it.
    ubifs_log_insert_bud(fs, bud);
    b->bud = bud;
    b->sqnum = sqnum;
    list_push_back(&b->list, &fs->replay_bud_list);
    return 0;
}

// Checks a reference node: 0 for a new bud, 1 for one already known, -EINVAL for a bad one.
static int replay_ref_ok(ubifs_fs* fs, const ubifs_ref_node* ref)
{
    int lnum = int(le32_to_cpu(ref->lnum));
    u32 offs = le32_to_cpu(ref->offs);
    u32 jhead = le32_to_cpu(ref->jhead);
    // The head number is compared unsigned, so huge values fail; a LEB number that turns negative
    // as int fails against main_first. This matters because replay_account_bud uses the head
    // number as an array index. An offset equal to the LEB size passes.
    if (jhead >= u32(fs->head_cnt) || lnum >= fs->leb_cnt || lnum < fs->main_first || offs > u32(fs->leb_size) ||
        offs & u32(fs->min_io_size - 1))
        return -EINVAL;
    ubifs_bud* bud = ubifs_search_bud(fs, lnum);
    if (bud) {
        // With a bud known from offset 4096, a reference to 8192 is already covered, while one to
        // 0 would add nodes that the scan from 4096 leaves out.
        if (u32(bud->jhead) == jhead && u32(bud->start) <= offs)
            return 1;
        ubifs_error(fs, "bud at LEB %d:%d was already referred", lnum, int(offs));
        return -EINVAL;
    }
    return 0;
}

// Returns 0 to go on with the next log LEB, 1 when the log ends here and a negative error
// otherwise.
static int replay_one_log_leb(ubifs_fs* fs, int lnum)
{
    u8* sbuf = fs->leb_scratch_buf;
    ubifs_scan_result* sleb = ubifs_scan_leb_nodes(fs, lnum, 0, sbuf, fs->need_recovery);
    if (IS_ERR(sleb)) {
        if (PTR_ERR(sleb) != -EUCLEAN || !fs->need_recovery)
            return int(PTR_ERR(sleb));
        // The log's head LEB may hold a write cut off by the power cut.
        sleb = ubifs_recover_log_tail(fs, lnum, 0, sbuf);
        if (IS_ERR(sleb))
            return int(PTR_ERR(sleb));
    }
    int err = 0;
    ubifs_scan_entry* snod = nullptr;
    if (!sleb->node_count) {
        err = 1;
        goto out;
    }
    snod = list_first_entry(&sleb->nodes, &ubifs_scan_entry::list);
    // Zero means no commit start was seen yet, so this is the first LEB of the walk. Its first
    // node fixes the lowest sequence number that counts.
    if (!fs->commit_start_sqnum) {
        if (snod->type != UBIFS_CS_NODE) {
            ubifs_error(fs, "first log node at LEB %d:%d is not CS node", lnum, snod->offs);
            goto out_dump;
        }
        auto* cs = static_cast<ubifs_cs_node*>(snod->node);
        if (le64_to_cpu(cs->cmt_no) != fs->cmt_no) {
            ubifs_error(fs, "first CS node at LEB %d:%d has wrong commit number %llu expected %llu", lnum,
                        snod->offs, (unsigned long long)le64_to_cpu(cs->cmt_no), (unsigned long long)fs->cmt_no);
            goto out_dump;
        }
        fs->commit_start_sqnum = snod->sqnum;
    }
    // If the commit started at 500 and this LEB begins with 320, it is left over from before that
    // commit.
    if (snod->sqnum < fs->commit_start_sqnum) {
        // An older log, already committed.
        err = 1;
        goto out;
    }
    if (snod->offs != 0) {
        ubifs_error(fs, "first node is not at zero offset");
        goto out_dump;
    }
    for (ubifs_scan_entry* s : list_entries(&sleb->nodes, &ubifs_scan_entry::list)) {
        snod = s;
        cond_resched();
        if (snod->sqnum >= SQNUM_WATERMARK) {
            ubifs_error(fs, "file system's life ended");
            goto out_dump;
        }
        if (snod->sqnum < fs->commit_start_sqnum) {
            ubifs_error(fs, "bad sqnum %llu, commit sqnum %llu", (unsigned long long)snod->sqnum,
                        (unsigned long long)fs->commit_start_sqnum);
            goto out_dump;
        }
        if (snod->sqnum > fs->last_sqnum)
            fs->last_sqnum = snod->sqnum;
        if (snod->type == UBIFS_REF_NODE) {
            auto* ref = static_cast<ubifs_ref_node*>(snod->node);
            int ok = replay_ref_ok(fs, ref);
            if (ok < 0)
                goto out_dump;
            if (ok == 0) {
                err = replay_add_bud(fs, int(le32_to_cpu(ref->lnum)), int(le32_to_cpu(ref->offs)),
                                     int(le32_to_cpu(ref->jhead)), snod->sqnum);
                if (err)
                    goto out;
            }
        } else if (snod->type == UBIFS_CS_NODE) {
            // A commit start node is accepted only as the first node of a LEB.
            if (snod->offs != 0) {
                ubifs_error(fs, "unexpected node in log");
                goto out_dump;
            }
        } else {
            ubifs_error(fs, "unexpected node in log");
            goto out_dump;
        }
    }
    // The head moves along with the walk and ends on the last LEB holding nodes.
    // ubifs_journal_replay relies on this to tell the end of the log from an empty first LEB.
    if (sleb->endpt || fs->lhead_offs >= fs->leb_size) {
        fs->lhead_lnum = lnum;
        fs->lhead_offs = sleb->endpt;
    }
    err = !sleb->endpt;
out:
    ubifs_scan_free(sleb);
    return err;

out_dump:
    // snod is the node that failed, so it must still be valid here; the scan result is freed
    // afterwards.
    ubifs_error(fs, "log error detected while replaying the log at LEB %d:%d", lnum, snod->offs);
    dbg_print_node(fs, snod->node, fs->leb_size - snod->offs);
    ubifs_scan_free(sleb);
    return -EINVAL;
}

// Marks the index head LEB taken; its free space must be what the master node says.
static int replay_take_index_head(ubifs_fs* fs)
{
    lprops_lock(fs);
    const ubifs_leb_props* lp = ubifs_lpt_lookup_dirty(fs, fs->ihead_lnum);
    int err = 0;
    if (IS_ERR(lp)) {
        err = int(PTR_ERR(lp));
        goto out;
    }
    {
        // Kept aside because lp is replaced by the change below. With a LEB of 126976 bytes and
        // the head at 2048, it must be 124928.
        int free = lp->free;
        lp = lprops_change(fs, lp, LPROPS_NC, LPROPS_NC, int(lp->flags | LPROPS_TAKEN), 0);
        if (IS_ERR(lp)) {
            err = int(PTR_ERR(lp));
            goto out;
        }
        if (free != fs->leb_size - fs->ihead_offs) {
            ubifs_error(fs, "bad index head LEB %d:%d", fs->ihead_lnum, fs->ihead_offs);
            err = -EINVAL;
        }
    }
out:
    lprops_unlock(fs);
    return err;
}

// Works on lists in any state, including empty ones, so both success and failure can use it.
static void replay_free_lists(ubifs_fs* fs)
{
    while (!list_empty(&fs->replay_entries)) {
        auto* r = list_first_entry(&fs->replay_entries, &ubifs_replay_entry::list);
        list_unlink(&r->list);
        kfree(r->name);
        kfree(r);
    }
    while (!list_empty(&fs->replay_bud_list)) {
        auto* b = list_first_entry(&fs->replay_bud_list, &ubifs_replay_bud::list);
        list_unlink(&b->list);
        kfree(b);
    }
}

// The stages depend on each other: the log gives the buds, the buds give the entries, the sorted
// entries update the tree, and only then are the buds' space figures settled.
int ubifs_journal_replay(ubifs_fs* fs)
{
    list_init(&fs->replay_entries);
    list_init(&fs->replay_bud_list);
    // Still before anything was queued and before replaying is set, so a failure can return
    // without cleanup.
    int err = replay_take_index_head(fs);
    if (err)
        return err;
    fs->replaying = true;
    // The walk starts at the known head and takes it as the tail. It ends at a LEB that doesn't
    // continue the log, or after coming full circle.
    int lnum = fs->ltail_lnum = fs->lhead_lnum;
    do {
        err = replay_one_log_leb(fs, lnum);
        if (err == 1) {
            // For a later LEB the head has already moved to the one before, so the two differ and
            // the log simply ends. On the first LEB they are equal, and a log without its commit
            // start can't be replayed.
            if (lnum != fs->lhead_lnum) {
                err = 0;
                break;
            }
            ubifs_error(fs, "no UBIFS nodes found at the log head LEB %d:%d, possibly corrupted", lnum,
                        fs->lhead_offs);
            err = -EINVAL;
        }
        if (err)
            goto out;
        lnum = ubifs_next_log_lnum(fs, lnum);
    } while (lnum != fs->ltail_lnum);

    {
        u64 prev_sqnum = 0;
        for (ubifs_replay_bud* b : list_entries(&fs->replay_bud_list, &ubifs_replay_bud::list)) {
            ubifs_assert(fs, b->sqnum > prev_sqnum);
            prev_sqnum = b->sqnum;
            err = replay_one_bud(fs, b);
            if (err)
                goto out;
        }
    }
    // The list holds one bud after another, but heads write side by side: a bud with 10 and 14
    // followed by one with 12 must be applied as 10, 12, 14.
    list_sort(fs, &fs->replay_entries, replay_sqnum_compare);
    for (ubifs_replay_entry* r : list_entries(&fs->replay_entries, &ubifs_replay_entry::list)) {
        cond_resched();
        err = replay_apply_entry(fs, r);
        if (err)
            goto out;
    }
    for (ubifs_replay_bud* b : list_entries(&fs->replay_bud_list, &ubifs_replay_bud::list)) {
        err = replay_account_bud(fs, b);
        if (err)
            goto out;
    }
    // Replay changed index nodes in memory that aren't on flash yet. For budgeting, each is
    // charged at the largest index node size.
    fs->bi.uncommitted_idx = atomic_read(&fs->dirty_zn_cnt) * fs->max_idx_node_sz;
    ubifs_assert(fs, fs->bud_bytes <= fs->max_bud_bytes || fs->need_recovery);

out:
    // Success comes through here as well: entries and wrappers serve the replay alone.
    replay_free_lists(fs);
    fs->replaying = false;
    return err;
}

}  // namespace varnu
