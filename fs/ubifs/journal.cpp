// The journal: every change of the file system is packed into one node group, appended to a
// journal head through its write-buffer, and then entered into the index. The order of the
// nodes in each group is what replay rebuilds the index from after an unclean unmount.
#include "ubifs.h"

#include <varnu/byteorder.h>
#include <varnu/bug.h>
#include <varnu/err.h>
#include <varnu/inode.h>
#include <varnu/prandom.h>
#include <varnu/slab.h>
#include <varnu/stat.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/user_namespace.h>

namespace varnu {

// Sets up the in-memory state of the commit, the buds, the log and the orphans; the trees and
// lists start empty. This must precede any reservation, since jnl_claim_space takes commit_sem
// first.
void ubifs_jnl_init_record(ubifs_fs* fs)
{
    fs->cmt_state = COMMIT_IDLE;
    spin_lock_init(&fs->commit_state_lock);
    init_rwsem(&fs->commit_sem);
    init_waitqueue_head(&fs->cmt_wq);
    fs->buds = RB_ROOT;
    spin_lock_init(&fs->buds_lock);
    list_init(&fs->old_buds);
    mutex_init(&fs->log_mutex);
    mutex_init(&fs->write_reserve_mutex);
    fs->orph_tree = RB_ROOT;
    list_init(&fs->orph_list);
    list_init(&fs->orph_new);
    fs->orph_cnext = fs->orph_dnext = nullptr;
    spin_lock_init(&fs->orphan_tree_lock);
}

// Maps the file type bits of a mode to the inode type stored in directory entries. Permission bits
// are masked off, so 0100644 and 0100600 both give UBIFS_ITYPE_REG. A mode without a known type is
// a programming error and ends in BUG().
int ubifs_mode_to_itype(unsigned mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return UBIFS_ITYPE_REG;
    case S_IFDIR:
        return UBIFS_ITYPE_DIR;
    case S_IFLNK:
        return UBIFS_ITYPE_LNK;
    case S_IFBLK:
        return UBIFS_ITYPE_BLK;
    case S_IFCHR:
        return UBIFS_ITYPE_CHR;
    case S_IFIFO:
        return UBIFS_ITYPE_FIFO;
    case S_IFSOCK:
        return UBIFS_ITYPE_SOCK;
    default:
        BUG();
    }
    return 0;
}

// ---- synchronous flags ----

static u32 sb_flags(const inode* ino) { return ino->i_sb ? ino->i_sb->s_flags : 0; }

// Either the whole mount or the single inode can ask for synchronous writes; write_group then
// flushes the group instead of noting inodes.
static bool inode_is_sync(const inode* ino) { return (sb_flags(ino) & SB_SYNCHRONOUS) || (ino->i_flags & S_SYNC); }

static bool inode_is_dirsync(const inode* dir)
{
    return (sb_flags(dir) & (SB_SYNCHRONOUS | SB_DIRSYNC)) || (dir->i_flags & (S_SYNC | S_DIRSYNC));
}

// ---- reserving room in a journal head ----

static void give_leb_back(ubifs_fs* fs, int lnum, int* err)
{
    // Clears the taken mark of a LEB that was found or reclaimed but not put to use, leaving its
    // free and dirty counts as they are.
    int err2 = lprops_change_one(fs, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
    // A failure to return the LEB replaces success or -EAGAIN but no other error. Keeping -EAGAIN
    // would make jnl_claim_space commit and retry as though nothing had gone wrong.
    if (err2 && (!*err || *err == -EAGAIN))
        *err = err2;
}

// One pass with commit_sem held: 0 with the head's io_mutex held, or an error without it.
static int claim_in_pass(ubifs_fs* fs, int jhead, int len)
{
    ubifs_write_buffer* wbuf = &fs->heads[jhead].wbuf;
    int gc_runs = 0;
    int err;

    // Each turn tries three sources in order: the room left in the head's current LEB, another LEB
    // with enough free space, and then garbage collection.
    for (;;) {
        mutex_lock(&wbuf->io_mutex);
        if (fs->ro_error) {
            err = -EROFS;
            goto out_unlock;
        }
        // A head without a LEB has lnum -1. The room is the LEB size less the write-buffer's
        // offset and the bytes waiting in it: 131072 - 4096 - 512 leaves 126464, enough for any
        // len up to that.
        if (wbuf->lnum != -1 && fs->leb_size - wbuf->offs - wbuf->used >= len)
            return 0;

        int offs;
        int lnum = find_free_space_leb(fs, len, &offs, jhead == BASEHD ? 1 : 0);
        if (lnum < 0) {
            err = lnum;
            if (err != -ENOSPC)
                goto out_unlock;
            mutex_unlock(&wbuf->io_mutex);
            // Collect garbage to make a LEB free, and look again.
            lnum = gc_reclaim_space(fs, false);
            gc_runs++;
            if (lnum < 0) {
                err = lnum;
                // Running out of space is retried while fewer than three collections have run, so
                // the third -ENOSPC is returned; other errors return at once. io_mutex was
                // released above, which matches the error contract.
                if (err == -ENOSPC && gc_runs < 3)
                    continue;
                return err;
            }
            mutex_lock(&wbuf->io_mutex);
            if (wbuf->lnum != -1 && fs->leb_size - wbuf->offs - wbuf->used >= len) {
                // Another writer moved the head to a new LEB meanwhile.
                err = lprops_change_one(fs, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0);
                if (err)
                    goto out_unlock;
                return 0;
            }
            offs = 0;
        }

        // Bytes pending for the old LEB are flushed before the head moves. The new LEB is entered
        // in the log as a bud before the write-buffer is pointed at it, so replay knows of it
        // before it receives nodes.
        err = ubifs_wbuf_flush(wbuf);
        if (!err)
            err = ubifs_log_new_bud(fs, jhead, lnum, offs);
        if (err) {
            ubifs_assert(fs, err < 0);
            give_leb_back(fs, lnum, &err);
            goto out_unlock;
        }
        err = ubifs_wbuf_set_position(wbuf, lnum, offs);
        if (err)
            goto out_unlock;
        return 0;
    }

out_unlock:
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

// 0 with commit_sem held for reading and the head's io_mutex held, or an error with neither.
static int jnl_claim_space(ubifs_fs* fs, int jhead, int len)
{
    // Two separate limits on retries: -ENOSPC is turned into a commit at most twice, while commits
    // in total stop at 129.
    int commits = 0;
    int nospc = 0;
    int err;

    for (;;) {
        // Stays held for reading until the caller has entered its nodes into the index, which
        // keeps a commit from running between the journal write and the index update.
        // finish_reservation ends it.
        down_read(&fs->commit_sem);
        ubifs_assert(fs, !fs->ro_media && !fs->ro_mount);
        err = claim_in_pass(fs, jhead, len);
        if (!err)
            return 0;
        // Must be given up before ubifs_commit_now, since a commit needs the semaphore for
        // writing.
        up_read(&fs->commit_sem);

        if (err == -ENOSPC && nospc < 2) {
            // A commit may free space: what the old index used becomes collectable.
            nospc++;
            err = -EAGAIN;
        }
        if (err != -EAGAIN)
            break;
        if (commits >= 129) {
            ubifs_error(fs, "stuck in space allocation");
            err = -ENOSPC;
            break;
        }
        if (commits > 32)
            ubifs_warning(fs, "too many space allocation re-tries (%d)", commits);
        err = ubifs_commit_now(fs);
        if (err)
            return err;
        commits++;
    }

    ubifs_error(fs, "cannot reserve %d bytes in jhead %d, error %d", len, jhead, err);
    if (err == -ENOSPC) {
        down_write(&fs->commit_sem);
        dump_stack();
        dbg_print_budget(fs, &fs->bi);
        dbg_print_all_leb_props(fs);
        (void)lprops_check_accounting(fs);
        up_write(&fs->commit_sem);
    }
    return err;
}

// The position is computed before the append, because the append advances the write-buffer. The
// caller must still hold io_mutex from its reservation, or another writer could move the head in
// between. With offs 4096 and 304 bytes used, the group starts at 4400.
static int jnl_write_to_head(ubifs_fs* fs, int jhead, void* buf, int len, int* lnum, int* offs, bool sync)
{
    ubifs_write_buffer* wbuf = &fs->heads[jhead].wbuf;
    ubifs_assert(fs, jhead != GCHD);
    *lnum = wbuf->lnum;
    *offs = wbuf->offs + wbuf->used;
    int err = ubifs_wbuf_append(wbuf, buf, len);
    if (err)
        return err;
    if (sync)
        err = ubifs_wbuf_flush(wbuf);
    return err;
}

static void release_head(ubifs_fs* fs, int jhead) { mutex_unlock(&fs->heads[jhead].wbuf.io_mutex); }

// Ends what jnl_claim_space began, after the head is released. Call it after the index updates, or
// a commit could run without them.
static void finish_reservation(ubifs_fs* fs) { up_read(&fs->commit_sem); }

// An operation that failed after its reservation: the file system goes read-only, the
// reservation ends, the group buffer goes.
static int jnl_failed(ubifs_fs* fs, int err, void* buf)
{
    ubifs_switch_to_ro_once(fs, err);
    finish_reservation(fs);
    kfree(buf);
    return err;
}

static void note_inode(ubifs_fs* fs, int jhead, u64 inum) { ubifs_wbuf_note_inode(&fs->heads[jhead].wbuf, inum); }

// Appends the group and releases the head. A synchronous group is flushed at once; otherwise
// the inodes named are noted, so that their fsync flushes the write-buffer.
static int write_group(ubifs_fs* fs, int jhead, void* buf, int len, bool sync, int* lnum, int* offs,
                       const inode* a, const inode* b = nullptr, const inode* c = nullptr,
                       const inode* d = nullptr)
{
    int err = jnl_write_to_head(fs, jhead, buf, len, lnum, offs, sync);
    if (!err && !sync) {
        // Without a flush, a later fsync has to find the pending nodes. The inodes are noted while
        // io_mutex is still held, so no other writer can come between the append and the notes.
        const inode* noted[] = {a, b, c, d};
        for (const inode* i : noted)
            if (i)
                note_inode(fs, jhead, i->i_ino);
    }
    release_head(fs, jhead);
    return err;
}

// An inode losing its last link becomes an orphan before its group is written. On failure the
// reservation is given up (nothing was written, so the file system stays writable).
static int orphan_last_link(ubifs_fs* fs, const inode* ino)
{
    int err = ubifs_orphan_register(fs, ino->i_ino);
    if (err) {
        // Both locks of the reservation are released here, but the group buffer remains the
        // caller's to free.
        release_head(fs, BASEHD);
        finish_reservation(fs);
        return err;
    }
    // Records the commit period in which the inode lost its last link; ubifs_jnl_inode_delete
    // compares it to decide whether the node with zero links is still in the journal.
    ubifs_inode_of(ino)->deletion_cmt_no = fs->cmt_no;
    return 0;
}

// ---- packing ----

static void jnl_pack_inode_node(ubifs_fs* fs, void* node, const inode* ino, bool last)
{
    auto* n = static_cast<ubifs_ino_node*>(node);
    const ubifs_inode* ui = ubifs_inode_of(ino);
    memset(n, 0, UBIFS_INO_NODE_SZ);
    n->ch.node_type = UBIFS_INO_NODE;
    ubifs_key key;
    ino_key_init(&key, ino->i_ino);
    key_write(&key, n->key);
    n->creat_sqnum = cpu_to_le64(ui->creat_sqnum);
    n->size = cpu_to_le64(u64(ui->ui_size));
    n->atime_sec = cpu_to_le64(u64(ino->i_atime.tv_sec));
    n->atime_nsec = cpu_to_le32(u32(ino->i_atime.tv_nsec));
    n->ctime_sec = cpu_to_le64(u64(ino->i_ctime.tv_sec));
    n->ctime_nsec = cpu_to_le32(u32(ino->i_ctime.tv_nsec));
    n->mtime_sec = cpu_to_le64(u64(ino->i_mtime.tv_sec));
    n->mtime_nsec = cpu_to_le32(u32(ino->i_mtime.tv_nsec));
    n->nlink = cpu_to_le32(ino->i_nlink);
    n->uid = cpu_to_le32(from_kuid(&init_user_ns, ino->i_uid));
    n->gid = cpu_to_le32(from_kgid(&init_user_ns, ino->i_gid));
    n->mode = cpu_to_le32(ino->i_mode);
    n->flags = cpu_to_le32(u32(ui->flags));
    n->data_len = cpu_to_le32(u32(ui->data_len));
    n->xattr_cnt = cpu_to_le32(ui->xattr_cnt);
    n->xattr_size = cpu_to_le32(ui->xattr_size);
    n->xattr_names = cpu_to_le32(ui->xattr_names);
    n->compr_type = cpu_to_le16(u16(ui->compr_type));
    int len = UBIFS_INO_NODE_SZ;
    // A node with no links left is a deletion record and carries no inline data, so callers size
    // it as UBIFS_INO_NODE_SZ. The argument last marks the end of the group, not the loss of the
    // last link.
    if (ino->i_nlink) {
        memcpy(n->data, ui->inline_data, size_t(ui->data_len));
        len += ui->data_len;
    }
    ubifs_seal_group_node(fs, node, len, last);
}

static u32 name_key_hash(ubifs_fs* fs, const entry_name* nm)
{
    // The hash is computed from the name here; a name that brings hash values along trips the
    // assertion. The result must fit the key's hash bits, since the rest of that word holds the
    // key type.
    ubifs_assert(fs, !nm->hash && !nm->minor_hash);
    u32 hash = fs->name_hash_fn(nm->name, int(nm->len));
    ubifs_assert(fs, !(hash & ~UBIFS_S_KEY_HASH_MASK));
    return hash;
}

static void name_key(ubifs_fs* fs, ubifs_key* key, u32 inum, const entry_name* nm, bool xent)
{
    u32 hash = name_key_hash(fs, nm);
    if (xent)
        xent_key_init_hash(key, inum, hash);
    else
        dent_key_init_hash(key, inum, hash);
}

// An entry node in `dir` (an inode number) under `nm`, pointing to `inum` of type `itype`.
static void pack_entry(ubifs_fs* fs, ubifs_dent_node* d, const ubifs_key* key, const entry_name* nm, u64 inum,
                       int itype, bool xent)
{
    d->ch.node_type = xent ? UBIFS_XENT_NODE : UBIFS_DENT_NODE;
    key_write(key, d->key);
    // Zero marks a deletion entry: replay then removes the name instead of adding it.
    d->inum = cpu_to_le64(inum);
    d->padding1 = 0;
    d->type = u8(itype);
    d->nlen = cpu_to_le16(u16(nm->len));
    d->name_cookie = fs->name_cookies ? cpu_to_le32(prandom_u32()) : 0;
    memcpy(d->name, nm->name, size_t(nm->len));
    d->name[nm->len] = 0;
}

// The terminating zero counts in the node length: a five-letter name gives UBIFS_DENT_NODE_SZ + 6,
// while nlen stays 5.
static int entry_len(const entry_name* nm) { return UBIFS_DENT_NODE_SZ + int(nm->len) + 1; }

// A dirty inode holds a budget; the journal write of the inode gives it back.
static void mark_inode_clean(ubifs_fs* fs, const inode* ino)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    // Budget goes back just for an inode that holds one; a second call finds dirty zero and
    // returns nothing.
    if (ui->dirty)
        ubifs_budget_return_inode(fs, ui);
    ui->dirty = 0;
}

// A data key whose block number is held to the key's range (block numbers beyond it cannot
// be in the index).
static void data_key_clamped(ubifs_key* key, u32 inum, s64 block)
{
    if (block < 0)
        block = 0;
    if (block > s64(UBIFS_S_KEY_BLOCK_MASK))
        block = UBIFS_S_KEY_BLOCK_MASK;
    key->w[0] = inum;
    // The upper bits hold the key type and the lower ones the block number; without the clamp a
    // large block would spill into the type.
    key->w[1] = u32(block) | (u32(UBIFS_DATA_KEY) << UBIFS_S_KEY_BLOCK_BITS);
}

static int add_dirt(ubifs_fs* fs, int lnum, int dirty)
{
    // Adds to the LEB's dirty count without touching its free space or flags. Used for nodes that
    // replay needs but the index does not refer to, such as deletion entries.
    return lprops_update_one(fs, lnum, LPROPS_NC, dirty, 0, 0);
}

// A zeroed group buffer of `len` bytes with the room for it reserved in the head (see
// jnl_claim_space for what is held on success), or an error pointer.
static u8* claim_group(ubifs_fs* fs, int jhead, int len)
{
    // Allocated before the reservation, so a lack of memory fails with no lock held. Zeroing
    // covers the alignment gaps between nodes, which would otherwise carry stale memory to flash.
    auto* buf = static_cast<u8*>(kzalloc(size_t(len), GFP_NOFS));
    if (!buf)
        return ERR_PTR<u8>(-ENOMEM);
    int err = jnl_claim_space(fs, jhead, len);
    if (err) {
        kfree(buf);
        return ERR_PTR<u8>(err);
    }
    return buf;
}

// An entry of directory (or host) `dir` under `nm` pointing to `inum` of type `itype`, sealed as
// a group member at `at`; its key goes to *key.
static void put_entry(ubifs_fs* fs, u8* at, ubifs_key* key, u32 dir, const entry_name* nm, u64 inum, int itype,
                      bool xent)
{
    auto* d = reinterpret_cast<ubifs_dent_node*>(at);
    name_key(fs, key, dir, nm, xent);
    pack_entry(fs, d, key, nm, inum, itype, xent);
    // Sealed as not the last member because each caller puts at least one inode node behind it,
    // and that later node closes the group.
    ubifs_seal_group_node(fs, d, entry_len(nm), false);
}

// ---- operations ----

int ubifs_jnl_entry_update(ubifs_fs* fs, const inode* dir, const entry_name* nm, const inode* ino, bool deletion,
                           bool xent)
{
    // The group holds the entry, the inode it names and the directory or host, in that order. The
    // index is then updated node by node from the same position; a failure after the write leaves
    // index and journal unequal, so the file system goes read-only.
    ubifs_inode* host_ui = ubifs_inode_of(dir);
    // Only a deletion that leaves no links counts; removing one of two hard links leaves i_nlink
    // at 1 and the inode survives.
    bool last = deletion && ino->i_nlink == 0;
    bool sync = inode_is_dirsync(dir);
    if (!last)
        sync = sync || inode_is_sync(ino);
    ubifs_assert(fs, mutex_is_locked(&host_ui->ui_mutex));

    int dlen = entry_len(nm);
    int ilen = UBIFS_INO_NODE_SZ + (last ? 0 : ubifs_inode_of(ino)->data_len);
    int aligned_dlen = ubifs_align8(dlen);
    int aligned_ilen = ubifs_align8(ilen);
    // Nodes inside the group start on 8-byte boundaries, and the last one needs no padding here. A
    // 61-byte entry is given 64 bytes, so the inode node lies at offset 64 while the index still
    // gets length 61.
    int len = aligned_dlen + aligned_ilen + UBIFS_INO_NODE_SZ + host_ui->data_len;
    u8* buf = claim_group(fs, BASEHD, len);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int err;

    ubifs_key dent_key, ino_key;
    put_entry(fs, buf, &dent_key, dir->i_ino, nm, deletion ? 0 : ino->i_ino, ubifs_mode_to_itype(ino->i_mode), xent);
    jnl_pack_inode_node(fs, buf + aligned_dlen, ino, false);
    jnl_pack_inode_node(fs, buf + aligned_dlen + aligned_ilen, dir, true);

    if (last) {
        err = orphan_last_link(fs, ino);
        if (err) {
            kfree(buf);
            return err;
        }
    }

    int lnum, offs;
    err = write_group(fs, BASEHD, buf, len, sync, &lnum, &offs, ino, dir);
    if (err)
        goto out_ro;
    kfree(buf);
    // Cleared so that the kfree at out_ro does nothing when a later index update fails.
    buf = nullptr;

    if (deletion) {
        // The deletion entry itself is not indexed, so its bytes are counted as dirt, although
        // replay needs them until the next commit.
        err = ubifs_tnc_delete_named(fs, &dent_key, nm->name, nm->len);
        if (!err)
            err = add_dirt(fs, lnum, dlen);
    } else {
        err = ubifs_tnc_insert_named(fs, &dent_key, lnum, offs, dlen, nm->name, nm->len);
    }
    if (err)
        goto out_ro;
    ino_key_init(&ino_key, ino->i_ino);
    // The inode is entered even when it has no links left; its keys go later, when
    // ubifs_jnl_inode_write or ubifs_jnl_inode_delete removes them.
    err = ubifs_tnc_insert_leaf(fs, &ino_key, lnum, offs + aligned_dlen, ilen);
    if (err)
        goto out_ro;
    ino_key_init(&ino_key, dir->i_ino);
    err = ubifs_tnc_insert_leaf(fs, &ino_key, lnum, offs + aligned_dlen + aligned_ilen,
                                UBIFS_INO_NODE_SZ + host_ui->data_len);
    if (err)
        goto out_ro;

    finish_reservation(fs);
    {
        ubifs_inode* ui = ubifs_inode_of(ino);
        ui->synced_i_size = ui->ui_size;
        if (xent)
            host_ui->synced_i_size = host_ui->ui_size;
    }
    mark_inode_clean(fs, ino);
    mark_inode_clean(fs, dir);
    return 0;

out_ro:
    ubifs_switch_to_ro_once(fs, err);
    if (last)
        ubifs_orphan_unregister(fs, ino->i_ino);
    finish_reservation(fs);
    kfree(buf);
    return err;
}

// Builds one data node, compresses the block straight into it and reserves space afterwards,
// because the final length is known only then. The node goes to the data head alone, not as part
// of a group.
int ubifs_jnl_data_block(ubifs_fs* fs, const inode* ino, const ubifs_key* key, const void* buf, int len)
{
    const ubifs_inode* ui = ubifs_inode_of(ino);
    // An inode without the compression flag is stored as it is, whatever compr_type it carries.
    int compr_type = (ui->flags & UBIFS_COMPR_FL) ? int(ui->compr_type) : int(UBIFS_COMPR_NONE);
    // A compressor may need room past the block's size before it gives up; a block stored as
    // it is needs only its own.
    const int worst = UBIFS_DATA_NODE_SZ + (compr_type == UBIFS_COMPR_NONE ? len : 2 * UBIFS_BLOCK_SIZE);
    bool reserved = false;
    int err;

    ubifs_assert(fs, len <= UBIFS_BLOCK_SIZE);
    auto* data = static_cast<ubifs_data_node*>(kmalloc(size_t(worst), GFP_NOFS | __GFP_NOWARN));
    if (!data) {
        // The write-out of a page must not fail for memory: the mount keeps one buffer aside.
        reserved = true;
        // The reserve buffer is shared by the whole mount, so its mutex is held until the node has
        // been written, and is released at out_free in place of a kfree.
        mutex_lock(&fs->write_reserve_mutex);
        data = reinterpret_cast<ubifs_data_node*>(fs->write_reserve_buf);
    }

    memset(data, 0, UBIFS_DATA_NODE_SZ);
    data->ch.node_type = UBIFS_DATA_NODE;
    key_write(key, data->key);
    data->size = cpu_to_le32(u32(len));
    int out_len = worst - UBIFS_DATA_NODE_SZ;
    int dlen;
    int lnum, offs;

    if (ui->flags & UBIFS_CRYPT_FL) {
        ubifs_assert(fs, !(ui->flags & UBIFS_CRYPT_FL));
        err = -EOPNOTSUPP;
        goto out_free;
    }
    ubifs_compress_block(fs, buf, len, data->data, &out_len, &compr_type);
    ubifs_assert(fs, out_len <= UBIFS_BLOCK_SIZE);
    data->compr_size = 0;
    // The compressor takes the type by pointer and may change it, so the type is stored after the
    // call.
    data->compr_type = cpu_to_le16(u16(compr_type));
    dlen = UBIFS_DATA_NODE_SZ + out_len;

    err = jnl_claim_space(fs, DATAHD, dlen);
    if (err)
        goto out_free;
    ubifs_seal_node(fs, data, dlen, false);
    err = write_group(fs, DATAHD, data, dlen, false, &lnum, &offs, ino);
    if (err)
        goto out_ro;
    err = ubifs_tnc_insert_leaf(fs, key, lnum, offs, dlen);
    if (err)
        goto out_ro;
    finish_reservation(fs);
    goto out_free;

out_ro:
    ubifs_switch_to_ro_once(fs, err);
    finish_reservation(fs);
out_free:
    if (reserved)
        mutex_unlock(&fs->write_reserve_mutex);
    else
        kfree(data);
    return err;
}

// Writes one inode or, for an inode without links that still has attributes, a group with the
// attribute inodes first and the inode itself last. In the linkless case the index loses the inode
// and the bytes written are all dirt.
int ubifs_jnl_inode_write(ubifs_fs* fs, const inode* ino)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    bool last = ino->i_nlink == 0;
    bool purge = last && ui->xattr_cnt > 0;
    bool sync = !last && inode_is_sync(ino);
    int ilen = UBIFS_INO_NODE_SZ + (last ? 0 : ui->data_len);
    int write_len = purge ? UBIFS_INO_NODE_SZ * (int(ui->xattr_cnt) + 1) : ilen;
    int lnum, offs;
    int err;

    // A purge's length is only bounded by the attribute count; the count is checked below,
    // but the buffer must not be sized from a count no inode can have.
    if (purge && ui->xattr_cnt >= u32(ubifs_xattr_limit(fs)))
        write_len = UBIFS_INO_NODE_SZ;
    auto* buf = static_cast<u8*>(kmalloc(size_t(write_len), GFP_NOFS));
    if (!buf)
        return -ENOMEM;

    err = jnl_claim_space(fs, BASEHD, write_len);
    if (err) {
        kfree(buf);
        return err;
    }

    int at = 0;
    if (purge) {
        int limit = ubifs_xattr_limit(fs);
        ubifs_assert(fs, limit < fs->max_orphans);
        if (int(ui->xattr_cnt) >= limit) {
            ubifs_error(fs, "Cannot delete inode, it has too much xattrs!");
            err = -EPERM;
            ubifs_switch_to_ro_once(fs, err);
            release_head(fs, BASEHD);
            finish_reservation(fs);
            kfree(buf);
            return err;
        }
        // The callback packs attribute inodes as the walk finds them, with at as the running
        // offset. For a count of 2, write_len is three nodes: entries at offsets of 0 and 1 nodes
        // pass the check, while a third at 2 would need 4 and is refused.
        err = ubifs_walk_xents(fs, ino->i_ino, [&](const ubifs_dent_node* xent) {
            // The entries the index holds may outnumber the inode's count on a damaged medium:
            // every one must still fit before the inode's own node.
            if (at + 2 * UBIFS_INO_NODE_SZ > write_len) {
                ubifs_error(fs, "inode %lu has more xattr entries than its count %u", (unsigned long)ino->i_ino,
                            ui->xattr_cnt);
                return -EUCLEAN;
            }
            inode* xino = ubifs_get_inode(fs->vfs_sb, (unsigned long)le64_to_cpu(xent->inum));
            if (IS_ERR(xino)) {
                int e = int(PTR_ERR(xino));
                ubifs_error(fs, "dead directory entry '%s', error %d", reinterpret_cast<const char*>(xent->name), e);
                return e;
            }
            ubifs_assert(fs, ubifs_inode_of(xino)->xattr);
            // With zero links the node is packed without data and tells replay to drop the
            // attribute inode too. The reference from ubifs_get_inode is given up after packing.
            clear_nlink(xino);
            jnl_pack_inode_node(fs, buf + at, xino, false);
            at += UBIFS_INO_NODE_SZ;
            iput(xino);
            return 0;
        });
        if (err)
            goto out_release;
        // Shrinks the group to what was packed, as the walk may find fewer entries than the count.
        // The reservation may then exceed the group.
        write_len = at + UBIFS_INO_NODE_SZ;
    }

    jnl_pack_inode_node(fs, buf + at, ino, true);
    err = write_group(fs, BASEHD, buf, write_len, sync, &lnum, &offs, ino);
    if (err)
        goto out_ro;

    if (last) {
        // The keys leave the index first and the orphan is forgotten afterwards: while keys
        // remain, the orphan record is still needed to finish the deletion.
        err = ubifs_tnc_delete_inode(fs, ino->i_ino);
        if (err)
            goto out_ro;
        ubifs_orphan_unregister(fs, ino->i_ino);
        err = add_dirt(fs, lnum, write_len);
    } else {
        ubifs_key key;
        ino_key_init(&key, ino->i_ino);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + at, ilen);
    }
    if (err)
        goto out_ro;

    finish_reservation(fs);
    ui->synced_i_size = ui->ui_size;
    kfree(buf);
    return 0;

// Reached while the head is still locked, and falls through into jnl_failed. Errors from
// write_group onwards go to out_ro instead, because write_group has already released the head.
out_release:
    release_head(fs, BASEHD);
out_ro:
    return jnl_failed(fs, err, buf);
}

// Skips the journal write when the zero-link node written with the last unlink is still in the
// current journal, where replay will find it. Attributes, or a commit since then, require the full
// ubifs_jnl_inode_write.
int ubifs_jnl_inode_delete(ubifs_fs* fs, const inode* ino)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    ubifs_assert(fs, ino->i_nlink == 0);
    if (ui->xattr_cnt || ui->deletion_cmt_no != fs->cmt_no)
        return ubifs_jnl_inode_write(fs, ino);

    down_read(&fs->commit_sem);
    // A commit may have run while waiting for the lock: the deletion entry is then in the
    // committed index's past, and the inode node has to be written.
    if (ui->deletion_cmt_no != fs->cmt_no) {
        up_read(&fs->commit_sem);
        return ubifs_jnl_inode_write(fs, ino);
    }
    int err = ubifs_tnc_delete_inode(fs, ino->i_ino);
    if (err)
        ubifs_switch_to_ro_once(fs, err);
    else
        ubifs_orphan_unregister(fs, ino->i_ino);
    up_read(&fs->commit_sem);
    return err;
}

// Renames within one group, so replay applies the change as a whole. The order is the new entry,
// the old name's entry, the whiteout, the replaced inode, the old directory and, if different, the
// new one; absent members take no room.
int ubifs_jnl_move_entry(ubifs_fs* fs, const inode* old_dir, const inode* old_inode, const entry_name* old_nm,
                         const inode* new_dir, const inode* new_inode, const entry_name* new_nm,
                         const inode* whiteout, bool sync)
{
    ubifs_inode* old_dir_ui = ubifs_inode_of(old_dir);
    ubifs_inode* new_dir_ui = ubifs_inode_of(new_dir);
    bool move = old_dir != new_dir;
    ubifs_assert(fs, !old_dir_ui->data_len && !new_dir_ui->data_len);
    ubifs_assert(fs, mutex_is_locked(&old_dir_ui->ui_mutex) && mutex_is_locked(&new_dir_ui->ui_mutex));
    if (new_inode)
        ubifs_assert(fs, mutex_is_locked(&ubifs_inode_of(new_inode)->ui_mutex));
    if (whiteout)
        ubifs_assert(fs, mutex_is_locked(&ubifs_inode_of(whiteout)->ui_mutex) && whiteout->i_nlink == 1);

    bool last = new_inode && new_inode->i_nlink == 0;
    int dlen1 = entry_len(new_nm);
    int dlen2 = entry_len(old_nm);
    // The whiteout's linked inode travels in this group, right behind the entry that names it:
    // the old name can only ever lead to an inode on flash, and replay finds both or neither.
    int wlen = !whiteout ? 0 : UBIFS_INO_NODE_SZ + ubifs_inode_of(whiteout)->data_len;
    // A replaced inode that loses its last link is written without data; this length must agree
    // with what jnl_pack_inode_node produces.
    int ilen = !new_inode ? 0 : UBIFS_INO_NODE_SZ + (last ? 0 : ubifs_inode_of(new_inode)->data_len);
    // The rounded lengths place the nodes, while the plain ones are handed to the index. An absent
    // node has length 0, which rounds to 0 and shifts nothing.
    int a1 = ubifs_align8(dlen1), a2 = ubifs_align8(dlen2), aw = ubifs_align8(wlen), ai = ubifs_align8(ilen);
    int len = a1 + a2 + aw + ai + UBIFS_INO_NODE_SZ + (move ? UBIFS_INO_NODE_SZ : 0);
    u8* buf = claim_group(fs, BASEHD, len);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int err;

    ubifs_key key1, key2, key;
    put_entry(fs, buf, &key1, new_dir->i_ino, new_nm, old_inode->i_ino, ubifs_mode_to_itype(old_inode->i_mode),
              false);
    // Without a whiteout the old name gets inode number 0, a deletion entry; with one, the name is
    // pointed at the whiteout.
    put_entry(fs, buf + a1, &key2, old_dir->i_ino, old_nm, whiteout ? whiteout->i_ino : 0,
              whiteout ? ubifs_mode_to_itype(whiteout->i_mode) : 0, false);

    int at = a1 + a2;
    const int whiteout_at = at;
    if (whiteout) {
        jnl_pack_inode_node(fs, buf + at, whiteout, false);
        at += aw;
    }
    const int new_inode_at = at;
    if (new_inode) {
        jnl_pack_inode_node(fs, buf + at, new_inode, false);
        at += ai;
    }
    int old_dir_at = at;
    // A rename within one directory writes its inode once and closes the group here; otherwise the
    // new directory's node closes it.
    jnl_pack_inode_node(fs, buf + at, old_dir, !move);
    at += UBIFS_INO_NODE_SZ;
    int new_dir_at = at;
    if (move)
        jnl_pack_inode_node(fs, buf + at, new_dir, true);

    if (last) {
        err = orphan_last_link(fs, new_inode);
        if (err) {
            kfree(buf);
            return err;
        }
    }

    int lnum, offs;
    err = write_group(fs, BASEHD, buf, len, sync, &lnum, &offs, new_dir, old_dir, new_inode, whiteout);
    if (err)
        goto out_ro;

    err = ubifs_tnc_insert_named(fs, &key1, lnum, offs, dlen1, new_nm->name, new_nm->len);
    if (err)
        goto out_ro;
    if (whiteout) {
        err = ubifs_tnc_insert_named(fs, &key2, lnum, offs + a1, dlen2, old_nm->name, old_nm->len);
        if (err)
            goto out_ro;
        ino_key_init(&key, whiteout->i_ino);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + whiteout_at, wlen);
        if (err)
            goto out_ro;
        ubifs_orphan_unregister(fs, whiteout->i_ino);
    } else {
        err = add_dirt(fs, lnum, dlen2);
        if (!err)
            err = ubifs_tnc_delete_named(fs, &key2, old_nm->name, old_nm->len);
        if (err)
            goto out_ro;
    }
    if (new_inode) {
        ino_key_init(&key, new_inode->i_ino);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + new_inode_at, ilen);
        if (err)
            goto out_ro;
    }
    ino_key_init(&key, old_dir->i_ino);
    err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + old_dir_at, UBIFS_INO_NODE_SZ);
    if (err)
        goto out_ro;
    if (move) {
        ino_key_init(&key, new_dir->i_ino);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + new_dir_at, UBIFS_INO_NODE_SZ);
        if (err)
            goto out_ro;
    }

    finish_reservation(fs);
    if (new_inode) {
        mark_inode_clean(fs, new_inode);
        ubifs_inode* ui = ubifs_inode_of(new_inode);
        ui->synced_i_size = ui->ui_size;
    }
    if (whiteout) {
        mark_inode_clean(fs, whiteout);
        ubifs_inode* ui = ubifs_inode_of(whiteout);
        ui->synced_i_size = ui->ui_size;
    }
    mark_inode_clean(fs, old_dir);
    if (move)
        mark_inode_clean(fs, new_dir);
    kfree(buf);
    return 0;

out_ro:
    ubifs_switch_to_ro_once(fs, err);
    if (last)
        ubifs_orphan_unregister(fs, new_inode->i_ino);
    finish_reservation(fs);
    kfree(buf);
    return err;
}

// Swaps the targets of two names in one group: snd_nm receives fst_inode and fst_nm receives
// snd_inode. Both names stay in use, so no orphan is registered, and the two inodes themselves are
// not rewritten, just their directories.
int ubifs_jnl_exchange(ubifs_fs* fs, const inode* fst_dir, const inode* fst_inode, const entry_name* fst_nm,
                       const inode* snd_dir, const inode* snd_inode, const entry_name* snd_nm, bool sync)
{
    bool twoparents = fst_dir != snd_dir;
    ubifs_assert(fs, !ubifs_inode_of(fst_dir)->data_len && !ubifs_inode_of(snd_dir)->data_len);
    ubifs_assert(fs, mutex_is_locked(&ubifs_inode_of(fst_dir)->ui_mutex) &&
                         mutex_is_locked(&ubifs_inode_of(snd_dir)->ui_mutex));

    int dlen1 = entry_len(snd_nm);
    int dlen2 = entry_len(fst_nm);
    int a1 = ubifs_align8(dlen1), a2 = ubifs_align8(dlen2);
    int len = a1 + a2 + UBIFS_INO_NODE_SZ + (twoparents ? UBIFS_INO_NODE_SZ : 0);
    u8* buf = claim_group(fs, BASEHD, len);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int err;

    ubifs_key key1, key2, key;
    put_entry(fs, buf, &key1, snd_dir->i_ino, snd_nm, fst_inode->i_ino, ubifs_mode_to_itype(fst_inode->i_mode), false);
    put_entry(fs, buf + a1, &key2, fst_dir->i_ino, fst_nm, snd_inode->i_ino, ubifs_mode_to_itype(snd_inode->i_mode),
              false);
    jnl_pack_inode_node(fs, buf + a1 + a2, fst_dir, !twoparents);
    if (twoparents)
        jnl_pack_inode_node(fs, buf + a1 + a2 + UBIFS_INO_NODE_SZ, snd_dir, true);

    int lnum, offs;
    err = write_group(fs, BASEHD, buf, len, sync, &lnum, &offs, fst_dir, snd_dir);
    if (err)
        goto out_ro;

    err = ubifs_tnc_insert_named(fs, &key1, lnum, offs, dlen1, snd_nm->name, snd_nm->len);
    if (!err)
        err = ubifs_tnc_insert_named(fs, &key2, lnum, offs + a1, dlen2, fst_nm->name, fst_nm->len);
    if (!err) {
        ino_key_init(&key, fst_dir->i_ino);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + a1 + a2, UBIFS_INO_NODE_SZ);
    }
    if (!err && twoparents) {
        ino_key_init(&key, snd_dir->i_ino);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + a1 + a2 + UBIFS_INO_NODE_SZ, UBIFS_INO_NODE_SZ);
    }
    if (err)
        goto out_ro;

    finish_reservation(fs);
    mark_inode_clean(fs, fst_dir);
    if (twoparents)
        mark_inode_clean(fs, snd_dir);
    kfree(buf);
    return 0;

out_ro:
    return jnl_failed(fs, err, buf);
}

// Cuts the data node in `dn` (which holds a block of `size` bytes) to its first `tail` bytes,
// recompressed as the inode's data is; returns the new node length or an error.
static int cut_data_node(ubifs_fs* fs, const inode* ino, ubifs_data_node* dn, int* new_len, int tail)
{
    // Works on the node in place: dn is both source and destination, with tmp holding the
    // decompressed block in between. On success the function returns 0 and leaves the new length
    // in *new_len.
    int size = int(le32_to_cpu(dn->size));
    int compr_type = le16_to_cpu(dn->compr_type);
    int dlen = *new_len - UBIFS_DATA_NODE_SZ;
    int out_len;

    if (ubifs_inode_of(ino)->flags & UBIFS_CRYPT_FL)
        return -EOPNOTSUPP;
    auto* tmp = static_cast<u8*>(kmalloc(size_t(2 * size), GFP_NOFS));
    if (!tmp)
        return -ENOMEM;
    if (compr_type == UBIFS_COMPR_NONE) {
        // An uncompressed block needs no copying: its first tail bytes are already in place.
        out_len = tail;
    } else {
        int got = size;
        int err = ubifs_decompress_block(fs, dn->data, dlen, tmp, &got, compr_type);
        if (err) {
            kfree(tmp);
            return err;
        }
        // The compressor may need more room than a block before it gives up, so twice a block is
        // offered; the caller's buffer has space for two maximal data nodes.
        out_len = 2 * UBIFS_BLOCK_SIZE;
        ubifs_compress_block(fs, tmp, tail, dn->data, &out_len, &compr_type);
    }
    kfree(tmp);
    ubifs_assert(fs, out_len <= UBIFS_BLOCK_SIZE);
    dn->compr_size = 0;
    dn->compr_type = cpu_to_le16(u16(compr_type));
    dn->size = cpu_to_le32(u32(tail));
    *new_len = UBIFS_DATA_NODE_SZ + out_len;
    return 0;
}

// Journals the inode with its new size, a truncation node and, if the cut falls inside a stored
// block, the shortened block. Blocks past the end are merely removed from the index; the
// truncation node lets replay repeat that removal.
int ubifs_jnl_shrink_file(ubifs_fs* fs, const inode* ino, s64 old_size, s64 new_size)
{
    ubifs_inode* ui = ubifs_inode_of(ino);
    u32 inum = ino->i_ino;
    bool sync = inode_is_sync(ino);
    constexpr int trun_at = UBIFS_INO_NODE_SZ;
    constexpr int data_at = UBIFS_INO_NODE_SZ + UBIFS_TRUN_NODE_SZ;
    constexpr int sz = data_at + 2 * UBIFS_MAX_DATA_NODE_SZ;
    int dlen = 0;
    int err;

    ubifs_assert(fs, !ui->data_len);
    ubifs_assert(fs, S_ISREG(ino->i_mode));
    ubifs_assert(fs, mutex_is_locked(&ui->ui_mutex));

    auto* buf = static_cast<u8*>(kmalloc(sz, GFP_NOFS));
    if (!buf)
        return -ENOMEM;
    auto* trun = reinterpret_cast<ubifs_trun_node*>(buf + trun_at);
    memset(trun, 0, UBIFS_TRUN_NODE_SZ);
    trun->ch.node_type = UBIFS_TRUN_NODE;
    trun->inum = cpu_to_le32(inum);
    trun->old_size = cpu_to_le64(u64(old_size));
    trun->new_size = cpu_to_le64(u64(new_size));

    ubifs_key key;
    // With 4096-byte blocks and a new size of 5000, tail is 904 and bit is 1: block 1 keeps its
    // first 904 bytes. A new size of 8192 gives tail 0, and no block is cut.
    int tail = int(new_size & (UBIFS_BLOCK_SIZE - 1));
    u32 bit = u32(new_size >> UBIFS_BLOCK_SHIFT);
    auto* dn = reinterpret_cast<ubifs_data_node*>(buf + data_at);
    if (tail) {
        data_key_clamped(&key, inum, s64(new_size >> UBIFS_BLOCK_SHIFT));
        // The block is read and cut before space is reserved, so failures up to that point go to
        // out_free and leave the file system writable.
        err = ubifs_tnc_fetch(fs, &key, dn, nullptr, nullptr);
        if (err == -ENOENT) {
            tail = 0;  // a hole: nothing to cut
        } else if (err) {
            goto out_free;
        } else {
            int size = int(le32_to_cpu(dn->size));
            int stored = int(le32_to_cpu(dn->ch.len)) - UBIFS_DATA_NODE_SZ;
            // These lengths come from flash and are checked before they are used to size the
            // temporary buffer and to decompress.
            if (size <= 0 || size > UBIFS_BLOCK_SIZE || stored < 0 || stored > UBIFS_BLOCK_SIZE) {
                ubifs_error(fs, "bad data node (block %u, inode %lu)", bit, (unsigned long)inum);
                dbg_print_node(fs, dn, UBIFS_MAX_DATA_NODE_SZ);
                err = -EINVAL;
                goto out_free;
            }
            // A block that holds 500 bytes is not affected by a cut at 904, so nothing is
            // rewritten.
            if (size <= tail) {
                tail = 0;
            } else {
                dlen = int(le32_to_cpu(dn->ch.len));
                err = cut_data_node(fs, ino, dn, &dlen, tail);
                if (err)
                    goto out_free;
            }
        }
    }
    if (!tail)
        dlen = 0;

    {
        int len = data_at + dlen;
        err = jnl_claim_space(fs, BASEHD, len);
        if (err)
            goto out_free;
        jnl_pack_inode_node(fs, buf, ino, false);
        // Whichever node comes last closes the group: the truncation node when no block was cut,
        // else the data node.
        ubifs_seal_group_node(fs, trun, UBIFS_TRUN_NODE_SZ, dlen == 0);
        if (dlen)
            ubifs_seal_group_node(fs, dn, dlen, true);

        int lnum, offs;
        err = write_group(fs, BASEHD, buf, len, sync, &lnum, &offs, ino);
        if (err)
            goto out_ro;

        if (dlen) {
            err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + data_at, dlen);
            if (err)
                goto out_ro;
        }
        ino_key_init(&key, inum);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs, UBIFS_INO_NODE_SZ);
        if (err)
            goto out_ro;
        // The truncation node serves replay and gets no index entry, so it counts as dirt from the
        // start.
        err = add_dirt(fs, lnum, UBIFS_TRUN_NODE_SZ);
        if (err)
            goto out_ro;

        // The blocks wholly past the new size; a range that ends before it starts is empty.
        ubifs_key to_key;
        // With 4096-byte blocks, going from 10000 to 5000 gives first 2 and last 2, so block 2 is
        // removed. Going from 8192 to 5000 gives first 2 and last 1, an empty range.
        s64 first = (new_size + UBIFS_BLOCK_SIZE - 1) >> UBIFS_BLOCK_SHIFT;
        s64 last = (old_size >> UBIFS_BLOCK_SHIFT) - ((old_size & (UBIFS_BLOCK_SIZE - 1)) ? 0 : 1);
        data_key_clamped(&key, inum, first);
        data_key_clamped(&to_key, inum, last);
        err = ubifs_tnc_delete_range(fs, &key, &to_key);
        if (err)
            goto out_ro;
    }

    finish_reservation(fs);
    ui->synced_i_size = ui->ui_size;
    mark_inode_clean(fs, ino);
    kfree(buf);
    return 0;

out_ro:
    ubifs_switch_to_ro_once(fs, err);
    finish_reservation(fs);
out_free:
    kfree(buf);
    return err;
}

// The group is the deletion entry, the attribute inode without links, and the host inode. The
// attribute inode's keys are removed in this same operation, so no orphan is registered.
int ubifs_jnl_xattr_remove(ubifs_fs* fs, const inode* host, const inode* xino, const entry_name* nm)
{
    ubifs_inode* host_ui = ubifs_inode_of(host);
    ubifs_assert(fs, xino->i_nlink == 0);
    ubifs_assert(fs, mutex_is_locked(&host_ui->ui_mutex));
    bool sync = inode_is_dirsync(host);
    int xlen = entry_len(nm);
    int hlen = UBIFS_INO_NODE_SZ + host_ui->data_len;
    int ax = ubifs_align8(xlen);
    int len = ax + UBIFS_INO_NODE_SZ + ubifs_align8(hlen);
    u8* buf = claim_group(fs, BASEHD, len);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int err;

    ubifs_key xkey, key, to_key;
    put_entry(fs, buf, &xkey, host->i_ino, nm, 0, ubifs_mode_to_itype(xino->i_mode), true);
    jnl_pack_inode_node(fs, buf + ax, xino, false);
    jnl_pack_inode_node(fs, buf + ax + UBIFS_INO_NODE_SZ, host, true);

    int lnum, offs;
    err = write_group(fs, BASEHD, buf, len, sync, &lnum, &offs, host);
    // The buffer is not needed after the write, whether it succeeded or not. The error path below
    // therefore cannot use jnl_failed, which would free it again.
    kfree(buf);
    if (err)
        goto out_ro;

    err = ubifs_tnc_delete_named(fs, &xkey, nm->name, nm->len);
    if (!err)
        err = add_dirt(fs, lnum, xlen);
    if (err)
        goto out_ro;
    // The pair spans the whole second key word for the attribute inode's number, so its inode key
    // and anything else under that number go together.
    key.w[0] = to_key.w[0] = xino->i_ino;
    key.w[1] = 0;
    to_key.w[1] = 0xFFFFFFFF;
    err = ubifs_tnc_delete_range(fs, &key, &to_key);
    if (!err)
        err = add_dirt(fs, lnum, UBIFS_INO_NODE_SZ);
    if (err)
        goto out_ro;
    ino_key_init(&key, host->i_ino);
    err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + ax + UBIFS_INO_NODE_SZ, hlen);
    if (err)
        goto out_ro;

    finish_reservation(fs);
    host_ui->synced_i_size = host_ui->ui_size;
    mark_inode_clean(fs, host);
    return 0;

out_ro:
    ubifs_switch_to_ro_once(fs, err);
    finish_reservation(fs);
    return err;
}

// Writes a changed attribute inode together with its host, which records the attribute count and
// sizes, so that replay sees both changes as one group.
int ubifs_jnl_xattr_inode_update(ubifs_fs* fs, const inode* xino, const inode* host)
{
    ubifs_inode* host_ui = ubifs_inode_of(host);
    const ubifs_inode* xui = ubifs_inode_of(xino);
    ubifs_assert(fs, host->i_nlink > 0 && xino->i_nlink > 0);
    ubifs_assert(fs, mutex_is_locked(&host_ui->ui_mutex));
    bool sync = inode_is_dirsync(host);
    int len1 = UBIFS_INO_NODE_SZ + host_ui->data_len;
    int len2 = UBIFS_INO_NODE_SZ + xui->data_len;
    int a1 = ubifs_align8(len1);
    int len = a1 + ubifs_align8(len2);
    u8* buf = claim_group(fs, BASEHD, len);
    if (IS_ERR(buf))
        return int(PTR_ERR(buf));
    int err;
    jnl_pack_inode_node(fs, buf, host, false);
    jnl_pack_inode_node(fs, buf + a1, xino, true);

    int lnum, offs;
    ubifs_key key;
    // Both inodes are noted, so an fsync of either one flushes the pending group.
    err = write_group(fs, BASEHD, buf, len, sync, &lnum, &offs, host, xino);
    if (err)
        goto out_ro;
    ino_key_init(&key, host->i_ino);
    err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs, len1);
    if (!err) {
        ino_key_init(&key, xino->i_ino);
        err = ubifs_tnc_insert_leaf(fs, &key, lnum, offs + a1, len2);
    }
    if (err)
        goto out_ro;
    finish_reservation(fs);
    host_ui->synced_i_size = host_ui->ui_size;
    mark_inode_clean(fs, host);
    kfree(buf);
    return 0;

out_ro:
    return jnl_failed(fs, err, buf);
}

}  // namespace varnu
