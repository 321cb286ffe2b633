// UBIFS directories: new inodes and inode numbers, create, mkdir, mknod, symlink, link,
// unlink, rmdir, tmpfile, lookup, rename (replace, whiteout, exchange) and readdir. Every
// operation budgets first, changes the inodes under their ui_mutex, writes one journal group
// and undoes the in-memory change when the write fails.
#include "ubifs.h"

#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/file.h>
#include <varnu/libfs.h>
#include <varnu/read_write.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/writeback.h>

namespace varnu {

namespace {

// Borrows the dentry's name without copying it, so the result must not outlive the dentry or a
// change of its name.
entry_name name_of(const dentry* d) { return {d->d_name.name, int(d->d_name.len), 0, 0}; }

// Gates the operations here: the flag is tested before an entry is written, and most callers
// answer -EOPNOTSUPP, while opening a directory answers -EACCES.
bool is_encrypted(const inode* i) { return ubifs_inode_of(i)->flags & UBIFS_CRYPT_FL; }

bool inode_is_sync(const inode* i) { return (i->i_sb->s_flags & SB_SYNCHRONOUS) || (i->i_flags & S_SYNC); }

// Wider than inode_is_sync: the DIRSYNC flags ask for synchronous entry changes only, so they
// count for a directory but not for the inodes inside it.
bool dir_is_sync(const inode* dir)
{
    return (dir->i_sb->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || (dir->i_flags & (S_SYNC | S_DIRSYNC));
}

// Keeps i_size and its copy ui_size equal; `by` is negative when an entry goes away. Callers hold
// the directory's ui_mutex and pass the same amount with the opposite sign to undo a failed
// change.
void dir_grow(inode* dir, int by)
{
    dir->i_size += by;
    ubifs_inode_of(dir)->ui_size = dir->i_size;
}

// The key holds the directory's inode number and a hash of the name. Different names can share a
// hash, so code using such a key for one entry must pass the name along as well.
void dent_key_for(const ubifs_fs* fs, ubifs_key* key, const inode* dir, const entry_name* nm)
{
    dent_key_init_hash(key, dir->i_ino, fs->name_hash_fn(nm->name, nm->len));
}

// Inode numbers and creation sequence numbers are taken together.
DEFINE_SPINLOCK(inum_lock);

}  // namespace

// Returns an inode that has a number and a creation sequence number but is neither hashed nor
// written, or an ERR_PTR. It claims no budget, so the caller must have done so before and must
// give it back on failure.
inode* ubifs_make_inode(ubifs_fs* fs, inode* dir, u16 mode)
{
    if (is_encrypted(dir)) {
        ubifs_error(fs, "fscrypt_get_encryption_info failed: %i", -EOPNOTSUPP);
        return ERR_PTR<inode>(-EOPNOTSUPP);
    }
    inode* i = new_inode(fs->vfs_sb);
    if (!i)
        return ERR_PTR<inode>(-ENOMEM);
    ubifs_inode* ui = ubifs_inode_of(i);
    // Keeps the generic write path from stamping times by itself, which would dirty the inode
    // without a budget claimed for it.
    i->i_flags |= S_NOCMTIME;
    inode_init_owner(i, dir, mode);
    i->i_atime = i->i_mtime = i->i_ctime = current_time(i);
    switch (mode & S_IFMT) {
    case S_IFREG:
        i->i_mapping->a_ops = &ubifs_file_aops;
        i->i_op = &ubifs_file_inode_operations;
        i->i_fop = &ubifs_file_fops;
        break;
    case S_IFDIR:
        i->i_op = &ubifs_dir_iops;
        i->i_fop = &ubifs_dir_fops;
        // An empty directory starts at the size of its inode node; dir_grow then adds or removes
        // the size of each entry as names come and go.
        i->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
        break;
    case S_IFLNK:
        i->i_op = &ubifs_symlink_iops;
        break;
    default:
        // Device nodes, FIFOs and sockets share the regular file's inode operations. Their file
        // operations are set later, by init_special_inode in the callers.
        i->i_op = &ubifs_file_inode_operations;
        break;
    }
    if (S_ISDIR(dir->i_mode)) {
        // Only a new directory takes over UBIFS_DIRSYNC_FL, as it means nothing for a file: a
        // parent with COMPR and DIRSYNC gives a subdirectory both but a file only COMPR. Other
        // flags of the parent are masked out. A parent that is not a directory hands down nothing.
        int inherit = S_ISDIR(mode) ? (UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL) : (UBIFS_COMPR_FL | UBIFS_SYNC_FL);
        ui->flags = ubifs_inode_of(dir)->flags & inherit;
    } else {
        ui->flags = 0;
    }
    // Must follow the choice of ui->flags, from which the VFS flags are derived.
    ubifs_apply_inode_flags(i);
    ui->compr_type = S_ISREG(mode) ? unsigned(fs->dflt_compr) & 3 : 0;
    // Nothing of this inode is on flash yet, whatever its i_size says.
    ui->synced_i_size = 0;

    spin_lock(&inum_lock);
    // Tested before the increment, so UBIFS_INUM_LIMIT itself is still handed out: at limit - 1
    // the new inode gets the limit, and the next call fails. The lock is dropped before the error
    // path, because iput may sleep and must not run under a spinlock.
    if (fs->top_inum >= UBIFS_INUM_LIMIT) {
        spin_unlock(&inum_lock);
        ubifs_error(fs, "out of inode numbers");
        make_bad_inode(i);
        iput(i);
        return ERR_PTR<inode>(-EINVAL);
    }
    if (fs->top_inum >= UBIFS_INUM_WARN)
        ubifs_warning(fs, "running out of inode numbers (current %lu, max %u)", (unsigned long)fs->top_inum,
                      UBIFS_INUM_LIMIT);
    i->i_ino = u32(++fs->top_inum);
    // Later nodes get higher sequence numbers, so an entry inside a new directory must carry one
    // above the directory's creat_sqnum. ubifs_dir_iterate rejects entries that break this.
    ui->creat_sqnum = ++fs->last_sqnum;
    spin_unlock(&inum_lock);
    return i;
}

namespace {

// The type-specific part of a named creation.
struct create_kind {
    const char* fail_message;  // printed after any failure, or only after a journal failure
    bool message_on_any_failure;
};

// Steps 5 to 8 of a named creation: links the new inode under its name in one journal write.
int link_new_inode(ubifs_fs* fs, inode* dir, dentry* d, inode* i, budget_request* req, bool mkdir)
{
    ubifs_inode* dui = ubifs_inode_of(dir);
    entry_name nm = name_of(d);
    int sz = ubifs_entry_size(nm.len);
    if (mkdir) {
        insert_inode_hash(i);
        // A new inode starts with one link. A directory needs a second for its own ".", and its
        // parent gains one for the child's "..": a parent at 2 goes to 3.
        inc_nlink(i);
        inc_nlink(dir);
    }
    mutex_lock(&dui->ui_mutex);
    dir_grow(dir, sz);
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    int err = ubifs_jnl_entry_update(fs, dir, &nm, i, false, false);
    if (err) {
        // Undoes what the parent keeps in memory. The new inode's own link count needs no repair,
        // as the inode is thrown away.
        dir_grow(dir, -sz);
        if (mkdir)
            drop_nlink(dir);
        mutex_unlock(&dui->ui_mutex);
        make_bad_inode(i);
        iput(i);
        ubifs_budget_return(fs, req);
        return err;
    }
    mutex_unlock(&dui->ui_mutex);
    ubifs_budget_return(fs, req);
    if (!mkdir)
        insert_inode_hash(i);
    // Comes last, so the name becomes visible to lookups only after the journal has accepted it.
    // The dentry takes over the inode's reference.
    d_instantiate(d, i);
    return 0;
}

}  // namespace

int ubifs_dir_create(inode* dir, dentry* d, u16 mode, bool)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    budget_request req{};
    req.ino_created = 1;
    req.dent_created = 1;
    // The parent directory, whose size and times are rewritten in the same journal group as the
    // new entry.
    req.dirtied_ino = 1;
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    if (is_encrypted(dir)) {
        err = -EOPNOTSUPP;
        goto out_budget;
    }
    {
        // The block confines `i`, since C++ does not let the earlier goto jump past its
        // initialisation into its scope. Once link_new_inode has been called, the code must return
        // directly: going to out_budget would give the budget back twice.
        inode* i = ubifs_make_inode(fs, dir, mode);
        if (IS_ERR(i)) {
            err = int(PTR_ERR(i));
            goto out_budget;
        }
        err = link_new_inode(fs, dir, d, i, &req, false);
        if (err)
            ubifs_error(fs, "cannot create regular file, error %d", err);
        return err;
    }
out_budget:
    ubifs_budget_return(fs, &req);
    ubifs_error(fs, "cannot create regular file, error %d", err);
    return err;
}

int ubifs_dir_mkdir(inode* dir, dentry* d, u16 mode)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    budget_request req{};
    req.ino_created = 1;
    req.dent_created = 1;
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    if (is_encrypted(dir)) {
        ubifs_budget_return(fs, &req);
        return -EOPNOTSUPP;
    }
    // Replaces whatever type bits came with the mode: 0755 becomes 040755.
    inode* i = ubifs_make_inode(fs, dir, u16(S_IFDIR | (mode & ~S_IFMT)));
    if (IS_ERR(i)) {
        ubifs_budget_return(fs, &req);
        return int(PTR_ERR(i));
    }
    err = link_new_inode(fs, dir, d, i, &req, true);
    if (err)
        ubifs_error(fs, "cannot create directory, error %d", err);
    return err;
}

int ubifs_dir_mknod(inode* dir, dentry* d, u16 mode, dev_t rdev)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    bool device = S_ISBLK(mode) || S_ISCHR(mode);
    u8* buf = nullptr;
    if (device) {
        // Allocated before the budget is claimed, so each failure up to the point where the inode
        // takes the buffer has to free it. For a FIFO or socket it stays null, which kfree
        // accepts.
        buf = static_cast<u8*>(kmalloc(8, GFP_NOFS));
        if (!buf)
            return -ENOMEM;
        put_unaligned_le32(ubifs_encode_dev(rdev), buf);
    }
    budget_request req{};
    req.ino_created = 1;
    req.dent_created = 1;
    req.dirtied_ino = 1;
    // Inline data is budgeted in multiples of 8, so the 4-byte device number counts as 8, while
    // data_len below records the true 4.
    req.new_ino_d = device ? 8 : 0;
    int err = ubifs_budget_claim(fs, &req);
    if (err) {
        kfree(buf);
        return err;
    }
    if (is_encrypted(dir)) {
        kfree(buf);
        ubifs_budget_return(fs, &req);
        return -EOPNOTSUPP;
    }
    inode* i = ubifs_make_inode(fs, dir, mode);
    if (IS_ERR(i)) {
        kfree(buf);
        ubifs_budget_return(fs, &req);
        return int(PTR_ERR(i));
    }
    ubifs_inode* ui = ubifs_inode_of(i);
    init_special_inode(i, i->i_mode, rdev);
    // The inode owns the buffer from here on, so there is no kfree after a failed link_new_inode.
    ui->inline_data = buf;
    ui->data_len = device ? 4 : 0;
    i->i_size = ui->ui_size = ui->data_len;
    return link_new_inode(fs, dir, d, i, &req, false);
}

int ubifs_dir_symlink(inode* dir, dentry* d, const char* target)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    int len = int(strlen(target));
    // The terminating zero must fit as well, so the longest accepted target is UBIFS_MAX_INO_DATA
    // - 1 bytes. The check comes before the budget, so there is nothing to undo.
    if (len + 1 > UBIFS_MAX_INO_DATA)
        return -ENAMETOOLONG;
    budget_request req{};
    req.ino_created = 1;
    req.dent_created = 1;
    req.dirtied_ino = 1;
    // A target of 5 bytes is budgeted as 8. The buffer below takes 6 bytes, with the zero, while
    // data_len and i_size stay at 5: the zero serves only readers in memory.
    req.new_ino_d = unsigned(ubifs_align8(len));
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    inode* i = ubifs_make_inode(fs, dir, u16(S_IFLNK | 0777));
    if (IS_ERR(i)) {
        ubifs_budget_return(fs, &req);
        return int(PTR_ERR(i));
    }
    ubifs_inode* ui = ubifs_inode_of(i);
    auto* buf = static_cast<char*>(kmalloc(size_t(len) + 1, GFP_NOFS));
    if (!buf) {
        make_bad_inode(i);
        iput(i);
        ubifs_budget_return(fs, &req);
        return -ENOMEM;
    }
    memcpy(buf, target, size_t(len) + 1);
    ui->inline_data = buf;
    ui->data_len = len;
    i->i_size = ui->ui_size = len;
    // Path walks can read the target straight from this pointer, so it must stay zero-terminated
    // and live as long as the inode.
    i->i_link = buf;
    return link_new_inode(fs, dir, d, i, &req, false);
}

// Adds a second name to an inode that already exists, so a failed write must leave the inode as
// usable as before, instead of discarding it as link_new_inode does.
int ubifs_dir_link(dentry* old_dentry, inode* dir, dentry* d)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    inode* i = old_dentry->d_inode;
    ubifs_inode* ui = ubifs_inode_of(i);
    ubifs_inode* dui = ubifs_inode_of(dir);
    entry_name nm = name_of(d);
    int sz = ubifs_entry_size(nm.len);
    ubifs_assert(fs, rwsem_is_locked(&dir->i_rwsem));
    ubifs_assert(fs, rwsem_is_locked(&i->i_rwsem));
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    int err = dbg_verify_synced_size(fs, i);
    if (err)
        return err;
    budget_request req{};
    req.dent_created = 1;
    // The directory and the linked inode. The inode is rewritten whole, so its inline data is
    // budgeted too.
    req.dirtied_ino = 2;
    req.dirtied_ino_d = unsigned(ubifs_align8(ui->data_len));
    err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    // The directory's ui_mutex is taken before that of the inode inside it, as in remove_entry.
    // Taking them the other way round could deadlock.
    mutex_lock(&dui->ui_mutex);
    mutex_lock(&ui->ui_mutex);
    // An inode without links, such as an unnamed temporary file, is on the orphan list and would
    // be deleted at the next mount. It has to leave the list before it gets a name; the failure
    // path puts it back.
    if (i->i_nlink == 0)
        ubifs_orphan_unregister(fs, i->i_ino);
    inc_nlink(i);
    // This reference is for the new dentry: d_instantiate takes it over on success, and the
    // failure path drops it with iput.
    ihold(i);
    i->i_ctime = current_time(i);
    dir_grow(dir, sz);
    dir->i_mtime = dir->i_ctime = i->i_ctime;
    err = ubifs_jnl_entry_update(fs, dir, &nm, i, false, false);
    if (err) {
        dir_grow(dir, -sz);
        drop_nlink(i);
        if (i->i_nlink == 0)
            (void)ubifs_orphan_register(fs, i->i_ino);
        mutex_unlock(&ui->ui_mutex);
        mutex_unlock(&dui->ui_mutex);
        ubifs_budget_return(fs, &req);
        iput(i);
        return err;
    }
    mutex_unlock(&ui->ui_mutex);
    mutex_unlock(&dui->ui_mutex);
    ubifs_budget_return(fs, &req);
    d_instantiate(d, i);
    return 0;
}

namespace {

// Shared body of unlink and rmdir. The emptiness and encryption tests come before the extended
// attributes are purged, so a refused removal leaves those attributes alone.
int remove_entry(inode* dir, dentry* d, bool is_rmdir)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    inode* victim = d->d_inode;
    ubifs_inode* dui = ubifs_inode_of(dir);
    ubifs_inode* vui = ubifs_inode_of(victim);
    entry_name nm = name_of(d);
    int sz = ubifs_entry_size(nm.len);
    int err;
    ubifs_assert(fs, rwsem_is_locked(&dir->i_rwsem));
    ubifs_assert(fs, rwsem_is_locked(&victim->i_rwsem));
    if (is_rmdir) {
        err = ubifs_dir_is_empty(victim);
        if (err)
            return err;
    }
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    err = ubifs_xattr_purge_all(victim);
    if (!err && !is_rmdir)
        err = dbg_verify_synced_size(fs, victim);
    if (err)
        return err;
    budget_request req{};
    req.dent_changed = 1;
    req.dirtied_ino = 2;
    err = ubifs_budget_claim(fs, &req);
    // Removal may go on without a budget when the claim fails with -ENOSPC; otherwise a full file
    // system could not be emptied. Any other error stops it. `budgeted` records whether there is
    // something to return.
    bool budgeted = !err;
    if (err && err != -ENOSPC)
        return err;
    u32 saved_nlink = victim->i_nlink;
    mutex_lock(&dui->ui_mutex);
    mutex_lock(&vui->ui_mutex);
    victim->i_ctime = current_time(dir);
    if (is_rmdir) {
        // Drops both links of an empty directory at once, its name and its ".", while the parent
        // loses the one held by the child's "..". The failure path therefore sets 2 again.
        clear_nlink(victim);
        drop_nlink(dir);
    } else {
        drop_nlink(victim);
    }
    dir_grow(dir, -sz);
    dir->i_mtime = dir->i_ctime = victim->i_ctime;
    err = ubifs_jnl_entry_update(fs, dir, &nm, victim, true, false);
    if (err) {
        dir_grow(dir, sz);
        if (is_rmdir) {
            set_nlink(victim, 2);
            inc_nlink(dir);
        } else {
            set_nlink(victim, saved_nlink);
        }
        mutex_unlock(&vui->ui_mutex);
        mutex_unlock(&dui->ui_mutex);
        if (budgeted)
            ubifs_budget_return(fs, &req);
        return err;
    }
    mutex_unlock(&vui->ui_mutex);
    mutex_unlock(&dui->ui_mutex);
    if (budgeted) {
        ubifs_budget_return(fs, &req);
    } else {
        // Something was deleted although no space could be claimed, so the no-space state is
        // cleared and later claims get a new try.
        ubifs_budget_clear_nospace(fs);
    }
    return 0;
}

}  // namespace

int ubifs_dir_unlink(inode* dir, dentry* d) { return remove_entry(dir, d, false); }

int ubifs_dir_rmdir(inode* dir, dentry* d) { return remove_entry(dir, d, true); }

// Despite the name, 0 means empty and nonzero means not: -ENOTEMPTY when an entry exists, or the
// error of a failed lookup. Callers can pass the result on as their own error.
int ubifs_dir_is_empty(inode* dir)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    ubifs_key key;
    // Hash 0 with an empty name sorts before the directory's entries, so the search yields the
    // first one. The "." and ".." entries are made up by readdir and never found here.
    dent_key_init_hash(&key, dir->i_ino, 0);
    entry_name nm = {"", 0, 0, 0};
    ubifs_dent_node* dent = ubifs_tnc_next_entry(fs, &key, &nm);
    if (IS_ERR(dent)) {
        int err = int(PTR_ERR(dent));
        return err == -ENOENT ? 0 : err;
    }
    kfree(dent);
    return -ENOTEMPTY;
}

// Makes an inode without a name. With `whiteout` null it is a temporary file tied to `d`;
// otherwise it is a character device handed back through `whiteout`, which can be set even when
// the call fails, so the caller must put it then.
int ubifs_make_unnamed_inode(inode* dir, dentry* d, u16 mode, inode** whiteout)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    ubifs_inode* dui = ubifs_inode_of(dir);
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    budget_request a{};
    a.ino_created = 1;
    a.dent_created = 1;
    // Kept apart from `a` because it pays for the inode being dirty. Once the inode is marked
    // dirty the claim belongs to it and goes back when the inode is written, so from there on this
    // function returns only `a`.
    budget_request b{};
    b.dirtied_ino = 1;
    int err = ubifs_budget_claim(fs, &a);
    if (err)
        return err;
    err = ubifs_budget_claim(fs, &b);
    if (err) {
        ubifs_budget_return(fs, &a);
        return err;
    }
    inode* i = ubifs_make_inode(fs, dir, mode);
    if (IS_ERR(i)) {
        err = int(PTR_ERR(i));
        ubifs_budget_return(fs, &b);
        ubifs_budget_return(fs, &a);
        ubifs_error(fs, "cannot create temporary file, error %d", err);
        return err;
    }
    ubifs_inode* ui = ubifs_inode_of(i);
    if (whiteout) {
        init_special_inode(i, i->i_mode, 0);
        ubifs_assert(fs, i->i_op == &ubifs_file_inode_operations);
        mutex_lock(&ui->ui_mutex);
        insert_inode_hash(i);
        __mark_inode_dirty(i, int(I_DIRTY_SYNC | I_DIRTY_DATASYNC));
        // The whiteout has no name until the rename links it. In the other branch d_tmpfile drops
        // the link itself.
        clear_nlink(i);
        *whiteout = i;
    } else {
        mutex_lock(&ui->ui_mutex);
        insert_inode_hash(i);
        d_tmpfile(d, i);
        __mark_inode_dirty(i, int(I_DIRTY_SYNC));
    }
    // If the marking had not set `dirty`, no one would hold claim `b` any more and it would never
    // be returned.
    ubifs_assert(fs, ui->dirty);
    mutex_unlock(&ui->ui_mutex);

    mutex_lock(&dui->ui_mutex);
    if (whiteout) {
        // The whiteout goes to flash as an inode without links, and an orphan, while the old
        // name keeps its entry: a deletion entry under that name would take the old inode's
        // name away before the rename that replaces it is written. A power cut before the
        // rename leaves an unlinked inode that the next mount removes. The write of an inode
        // without links takes it out of the orphans and the index; it goes back on the
        // orphans until the rename links it. The linked inode is written only in the rename's
        // own group, beside the entry that names it.
        err = ubifs_orphan_register(fs, i->i_ino);
        mutex_lock(&ui->ui_mutex);
        if (!err)
            err = ubifs_jnl_inode_write(fs, i);
        if (!err && ui->dirty) {
            // Written: the inode is clean again and gives its budget back, as after any
            // journal write of it.
            ui->dirty = 0;
            ubifs_budget_return_inode(fs, ui);
        }
        mutex_unlock(&ui->ui_mutex);
        if (!err) {
            // Without this entry a power cut would leave the written inode on flash with neither a
            // name nor an orphan record, so a failure here turns the file system read-only.
            err = ubifs_orphan_register(fs, i->i_ino);
            if (err)
                ubifs_switch_to_ro_once(fs, err);
        }
    } else {
        // Read only now because d_tmpfile gives the dentry a name made from the inode number. The
        // deletion form writes the inode without links and adds no name to the directory.
        entry_name nm = name_of(d);
        err = ubifs_jnl_entry_update(fs, dir, &nm, i, true, false);
    }
    mutex_unlock(&dui->ui_mutex);
    if (err) {
        // There is no iput here: the temporary file's reference is held by its dentry, the
        // whiteout's by the caller.
        make_bad_inode(i);
        ubifs_budget_return(fs, &a);
        ubifs_error(fs, "cannot create temporary file, error %d", err);
        return err;
    }
    ubifs_budget_return(fs, &a);
    return 0;
}

int ubifs_dir_tmpfile(inode* dir, dentry* d, u16 mode) { return ubifs_make_unnamed_inode(dir, d, mode, nullptr); }

// A missing name is not an error: `i` stays null and d_splice_alias caches a negative dentry, so
// repeated lookups need not search the index.
dentry* ubifs_dir_lookup(inode* dir, dentry* d, unsigned)
{
    ubifs_fs* fs = ubifs_fs_of(dir);
    if (is_encrypted(dir))
        return ERR_PTR<dentry>(-EOPNOTSUPP);
    if (d->d_name.len > unsigned(UBIFS_MAX_NLEN))
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    auto* dent = static_cast<ubifs_dent_node*>(kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS));
    if (!dent)
        return ERR_PTR<dentry>(-ENOMEM);
    entry_name nm = name_of(d);
    ubifs_key key;
    dent_key_for(fs, &key, dir, &nm);
    inode* i = nullptr;
    int err = ubifs_tnc_fetch_named(fs, &key, dent, &nm);
    if (err == -ENOENT) {
        err = 0;
    } else if (!err) {
        // Checks that the node found really carries the requested name, since the key alone holds
        // only a hash. A mismatch gives -EINVAL, not "not found".
        if (le16_to_cpu(dent->nlen) != nm.len || memcmp(dent->name, nm.name, size_t(nm.len))) {
            err = -EINVAL;
        } else {
            i = ubifs_get_inode(dir->i_sb, (unsigned long)le64_to_cpu(dent->inum), inode_links::required);
            if (IS_ERR(i)) {
                err = int(PTR_ERR(i));
                i = nullptr;
                // The entry exists but its inode cannot be loaded, so index and inodes disagree.
                // The file system goes read-only to keep further writes from building on that.
                ubifs_error(fs, "dead directory entry '%.*s', error %d", nm.len, nm.name, err);
                ubifs_switch_to_ro_once(fs, err);
            }
        }
    }
    kfree(dent);
    if (err)
        return ERR_PTR<dentry>(err);
    return d_splice_alias(i, d);
}

// ---- Rename ----

void ubifs_lock_inode_set(inode* i1, inode* i2, inode* i3, inode* i4)
{
    mutex_lock(&ubifs_inode_of(i1)->ui_mutex);
    if (i2 != i1)
        mutex_lock(&ubifs_inode_of(i2)->ui_mutex);
    if (i3)
        mutex_lock(&ubifs_inode_of(i3)->ui_mutex);
    if (i4)
        mutex_lock(&ubifs_inode_of(i4)->ui_mutex);
}

void ubifs_unlock_inode_set(inode* i1, inode* i2, inode* i3, inode* i4)
{
    if (i4)
        mutex_unlock(&ubifs_inode_of(i4)->ui_mutex);
    if (i3)
        mutex_unlock(&ubifs_inode_of(i3)->ui_mutex);
    if (i2 != i1)
        mutex_unlock(&ubifs_inode_of(i2)->ui_mutex);
    mutex_unlock(&ubifs_inode_of(i1)->ui_mutex);
}

namespace {

int ubifs_dir_move(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags)
{
    ubifs_fs* fs = ubifs_fs_of(old_dir);
    inode* old_inode = old_dentry->d_inode;
    inode* new_inode = new_dentry->d_inode;
    ubifs_inode* old_ui = ubifs_inode_of(old_inode);
    bool is_dir = S_ISDIR(old_inode->i_mode);
    entry_name old_nm = name_of(old_dentry);
    entry_name new_nm = name_of(new_dentry);
    int old_sz = ubifs_entry_size(old_nm.len);
    int new_sz = ubifs_entry_size(new_nm.len);
    inode* whiteout = nullptr;
    int err;

    budget_request req{};
    req.dent_created = 1;
    req.dent_changed = 1;
    req.dirtied_ino = 3;
    // Pays for marking the moved inode dirty after the rename, as its new ctime is not part of
    // what `req` covers. It stays separate because it may pass to the inode instead of being
    // returned at the end.
    budget_request ino_req{};
    ino_req.dirtied_ino = 1;
    ino_req.dirtied_ino_d = unsigned(ubifs_align8(old_ui->data_len));
    budget_request wht_req{};

    if (new_inode) {
        ubifs_assert(fs, rwsem_is_locked(&new_inode->i_rwsem));
        err = ubifs_xattr_purge_all(new_inode);
        if (err)
            return err;
        if (is_dir) {
            err = ubifs_dir_is_empty(new_inode);
            if (err)
                return err;
        }
    }
    if (is_encrypted(old_dir) || is_encrypted(new_dir))
        return -EOPNOTSUPP;
    err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    err = ubifs_budget_claim(fs, &ino_req);
    if (err) {
        ubifs_budget_return(fs, &req);
        return err;
    }
    if (flags & RENAME_WHITEOUT) {
        // The whiteout's device number, 0, as zeroed bytes. Allocated before the inode is made, so
        // that running out of memory here leaves nothing on flash to clean up.
        auto* dev = static_cast<u8*>(kzalloc(8, GFP_NOFS));
        if (!dev) {
            ubifs_budget_return(fs, &ino_req);
            ubifs_budget_return(fs, &req);
            return -ENOMEM;
        }
        err = ubifs_make_unnamed_inode(old_dir, old_dentry, u16(S_IFCHR), &whiteout);
        if (err) {
            kfree(dev);
            if (whiteout)
                iput(whiteout);
            ubifs_budget_return(fs, &ino_req);
            ubifs_budget_return(fs, &req);
            return err;
        }
        // Lets inc_nlink raise the count from 0 to 1 below without a warning. Cleared once the
        // link exists.
        whiteout->i_state |= I_LINKABLE;
        ubifs_inode* wui = ubifs_inode_of(whiteout);
        wui->inline_data = dev;
        wui->data_len = 4;
        // The whiteout's own budget B was taken by its dirty marking; its write cleared it.
        ubifs_assert(fs, !wui->dirty);
        // Covers the dirty marking made just before the journal write. From then on the inode
        // holds this claim, so it is not returned at the end of this function. The 4 data bytes
        // count as 8.
        wht_req.dirtied_ino = 1;
        wht_req.dirtied_ino_d = unsigned(ubifs_align8(wui->data_len));
        err = ubifs_budget_claim(fs, &wht_req);
        if (err) {
            kfree(wui->inline_data);
            wui->inline_data = nullptr;
            wui->data_len = 0;
            iput(whiteout);
            ubifs_budget_return(fs, &ino_req);
            ubifs_budget_return(fs, &req);
            return err;
        }
    }

    ubifs_lock_inode_set(old_dir, new_dir, new_inode, whiteout);
    timespec64 t = current_time(old_dir);
    old_inode->i_ctime = t;
    // Only directories change their parents' counts, through "..". Moving a/x to a new name in b
    // takes one from a and gives one to b. If it replaces an empty directory in b, the loss and
    // the gain there cancel out and only a changes. Replacing within one directory takes one away.
    if (is_dir) {
        if (old_dir != new_dir) {
            drop_nlink(old_dir);
            if (!new_inode)
                inc_nlink(new_dir);
        } else if (new_inode) {
            drop_nlink(old_dir);
        }
    }
    old_dir->i_mtime = old_dir->i_ctime = t;
    // A whiteout keeps the old name's entry, and the directory its size.
    if (!whiteout)
        dir_grow(old_dir, -old_sz);
    // A replaced name keeps its entry, so the new directory grows only when the name is new.
    // Renaming "ab" to "cd" in one directory takes off and adds the same size, leaving it
    // unchanged.
    new_dir->i_mtime = new_dir->i_ctime = t;
    if (!new_inode)
        dir_grow(new_dir, new_sz);
    u32 saved_nlink = 0;
    if (new_inode) {
        saved_nlink = new_inode->i_nlink;
        if (is_dir)
            clear_nlink(new_inode);
        else
            drop_nlink(new_inode);
        new_inode->i_ctime = t;
    }
    bool sync = false;
    if (inode_is_sync(old_inode)) {
        sync = dir_is_sync(old_dir) || dir_is_sync(new_dir);
        if (new_inode && inode_is_sync(new_inode))
            sync = true;
    }
    if (whiteout) {
        inc_nlink(whiteout);
        __mark_inode_dirty(whiteout, int(I_DIRTY_SYNC | I_DIRTY_DATASYNC));
        whiteout->i_state &= ~I_LINKABLE;
    }
    err = ubifs_jnl_move_entry(fs, old_dir, old_inode, &old_nm, new_dir, new_inode, &new_nm, whiteout, sync);
    if (err) {
        // Reverses the changes above case by case, with the same conditions. A new case added to
        // the link or size handling needs its counterpart here.
        if (new_inode)
            set_nlink(new_inode, saved_nlink);
        else
            dir_grow(new_dir, -new_sz);
        if (!whiteout)
            dir_grow(old_dir, old_sz);
        if (is_dir) {
            if (old_dir != new_dir) {
                inc_nlink(old_dir);
                if (!new_inode)
                    drop_nlink(new_dir);
            } else if (new_inode) {
                inc_nlink(old_dir);
            }
        }
        if (whiteout)
            drop_nlink(whiteout);
        // The mutexes are released before iput, since the last put can free the whiteout together
        // with the mutex inside it.
        ubifs_unlock_inode_set(old_dir, new_dir, new_inode, whiteout);
        if (whiteout)
            iput(whiteout);
        ubifs_budget_return(fs, &ino_req);
        ubifs_budget_return(fs, &req);
        return err;
    }
    ubifs_unlock_inode_set(old_dir, new_dir, new_inode, whiteout);
    // The rename's group held the whiteout's inode with its link, and left it clean.
    if (whiteout)
        iput(whiteout);
    ubifs_budget_return(fs, &req);

    // If the inode was already dirty it holds a budget from before, and ino_req goes back. If it
    // was clean, the marking has made it dirty and ino_req stays with it until it is written.
    mutex_lock(&old_ui->ui_mutex);
    bool was_dirty = old_ui->dirty;
    __mark_inode_dirty(old_inode, int(I_DIRTY_SYNC));
    mutex_unlock(&old_ui->ui_mutex);
    if (was_dirty)
        ubifs_budget_return(fs, &ino_req);
    // The moved inode's new ctime is still only in memory at this point, so a synchronous inode is
    // written out before returning.
    if (inode_is_sync(old_inode))
        return ubifs_inode_writeback(old_inode, nullptr);
    return 0;
}

// Both names stay and only the inodes behind them swap, so neither directory changes size and no
// entry is added or removed.
int ubifs_dir_exchange(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry)
{
    ubifs_fs* fs = ubifs_fs_of(old_dir);
    inode* fst = old_dentry->d_inode;
    inode* snd = new_dentry->d_inode;
    entry_name fst_nm = name_of(old_dentry);
    entry_name snd_nm = name_of(new_dentry);
    ubifs_assert(fs, fst && snd);
    budget_request req{};
    req.dent_created = 1;
    req.dent_changed = 1;
    req.dirtied_ino = 2;
    int err = ubifs_budget_claim(fs, &req);
    if (err)
        return err;
    bool sync = dir_is_sync(old_dir) || dir_is_sync(new_dir);
    ubifs_lock_inode_set(old_dir, new_dir, nullptr, nullptr);
    timespec64 t = current_time(old_dir);
    fst->i_ctime = snd->i_ctime = t;
    old_dir->i_mtime = old_dir->i_ctime = t;
    new_dir->i_mtime = new_dir->i_ctime = t;
    // Swapping two directories, or two non-directories, leaves both parents' counts alone. If a
    // directory from old_dir changes places with a file from new_dir, its ".." now counts for
    // new_dir: one goes up, the other down.
    if (old_dir != new_dir) {
        if (S_ISDIR(fst->i_mode) && !S_ISDIR(snd->i_mode)) {
            inc_nlink(new_dir);
            drop_nlink(old_dir);
        } else if (!S_ISDIR(fst->i_mode) && S_ISDIR(snd->i_mode)) {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    err = ubifs_jnl_exchange(fs, old_dir, fst, &fst_nm, new_dir, snd, &snd_nm, sync);
    ubifs_unlock_inode_set(old_dir, new_dir, nullptr, nullptr);
    ubifs_budget_return(fs, &req);
    return err;
}

}  // namespace

// Refuses unknown flags, then picks the operation. RENAME_NOREPLACE needs no action here, because
// the VFS has already refused an existing target. With RENAME_EXCHANGE set, the whiteout flag is
// not looked at.
int ubifs_dir_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned flags)
{
    ubifs_fs* fs = ubifs_fs_of(old_dir);
    if (flags & ~unsigned(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    ubifs_assert(fs, rwsem_is_locked(&old_dir->i_rwsem));
    ubifs_assert(fs, rwsem_is_locked(&new_dir->i_rwsem));
    if (is_encrypted(old_dir) || is_encrypted(new_dir))
        return -EOPNOTSUPP;
    if (flags & RENAME_EXCHANGE)
        return ubifs_dir_exchange(old_dir, old_dentry, new_dir, new_dentry);
    return ubifs_dir_move(old_dir, old_dentry, new_dir, new_dentry, flags);
}

// ---- Directory reading ----

unsigned ubifs_dent_type_to_dt(int type)
{
    // Indexed by the type number stored in the entry, so the order must match those numbers. The
    // value comes from the medium, hence the range check before the access.
    static const u8 types[UBIFS_ITYPES_CNT] = {DT_REG, DT_DIR, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};
    return type >= 0 && type < UBIFS_ITYPES_CNT ? types[type] : DT_UNKNOWN;
}

namespace {

// Positions 0 and 1 stand for "." and ".." still to be emitted, and 2 for the end. Any other
// position is the hash of the next entry, so the scheme needs entry hashes above 2.
constexpr s64 POS_END = 2;

ubifs_key key_of_entry(const ubifs_dent_node* dent)
{
    ubifs_key key;
    key_read(dent->key, &key);
    return key;
}

// The number of the directory's parent, through the file's dentry (or any of the directory's).
u64 parent_inum(filp* file)
{
    dentry* d = file->f_path.dentry;
    if (d)
        return d->d_parent->d_inode->i_ino;
    // This lookup returns a counted reference, so the number is read before dput. A directory
    // without any dentry reports its own number as its parent's.
    d = d_find_any_alias(file->f_inode);
    if (!d)
        return file->f_inode->i_ino;
    u64 inum = d->d_parent->d_inode->i_ino;
    dput(d);
    return inum;
}

s64 entry_hash(const ubifs_dent_node* dent)
{
    ubifs_key key = key_of_entry(dent);
    return key_hash(&key);
}

}  // namespace

// private_data holds the next entry to emit, and ctx->pos its hash. Entries with equal hashes
// share a position, so only the saved entry tells them apart when a listing continues in a later
// call; a seek can only go back to the hash.
int ubifs_dir_iterate(filp* file, dir_context* ctx)
{
    inode* dir = file->f_inode;
    ubifs_fs* fs = ubifs_fs_of(dir);
    auto* cursor = static_cast<ubifs_dent_node*>(file->private_data);
    int err = 0;
    if (ctx->pos > s64(UBIFS_S_KEY_HASH_MASK) || ctx->pos == POS_END)
        return 0;
    if (is_encrypted(dir))
        return -EOPNOTSUPP;
    // Zero marks a new file or one moved by a seek. The saved entry no longer fits the position
    // then and must be dropped before the position is used.
    if (file->f_version == 0) {
        kfree(cursor);
        cursor = nullptr;
        file->private_data = nullptr;
    }
    file->f_version = 1;
    ubifs_key key;
    entry_name nm = {"", 0, 0, 0};
    if (ctx->pos < 2 || !cursor) {
        // From the first entry after "." and "..", or (after a seek, or for a new reader) from
        // the entry at the position's hash or the next one.
        u32 start = 0;
        if (ctx->pos < 2) {
            ubifs_assert(fs, !cursor);
            if (ctx->pos == 0) {
                if (!readdir_emit(ctx, ".", 1, dir->i_ino, DT_DIR))
                    return 0;
                ctx->pos = 1;
            }
            if (!readdir_emit(ctx, "..", 2, parent_inum(file), DT_DIR))
                return 0;
            // Set before the search, so a directory without entries is already at its end.
            ctx->pos = POS_END;
        } else {
            start = u32(ctx->pos);
        }
        dent_key_init_hash(&key, dir->i_ino, start);
        cursor = ubifs_tnc_next_entry(fs, &key, &nm);
        if (IS_ERR(cursor)) {
            err = int(PTR_ERR(cursor));
            cursor = nullptr;
            goto out;
        }
        ctx->pos = entry_hash(cursor);
        file->private_data = cursor;
    }
    for (;;) {
        // An entry older than its directory comes from an edited medium.
        if (le64_to_cpu(cursor->ch.sqnum) <= ubifs_inode_of(dir)->creat_sqnum) {
            err = -EINVAL;
            goto out;
        }
        int nlen = le16_to_cpu(cursor->nlen);
        // When the caller's buffer is full, the entry stays in private_data and the position stays
        // on it, so the next call emits it first and nothing is skipped or repeated.
        if (!readdir_emit(ctx, reinterpret_cast<const char*>(cursor->name), nlen, le64_to_cpu(cursor->inum),
                      ubifs_dent_type_to_dt(cursor->type)))
            return 0;
        key = key_of_entry(cursor);
        // The name is passed with the key so that the search moves past this very entry, even when
        // others share its hash. It points into the cursor, which must therefore be freed only
        // after the search.
        entry_name cur = {reinterpret_cast<const char*>(cursor->name), nlen, 0, 0};
        ubifs_dent_node* next = ubifs_tnc_next_entry(fs, &key, &cur);
        if (IS_ERR(next)) {
            err = int(PTR_ERR(next));
            goto out;
        }
        kfree(cursor);
        cursor = next;
        file->private_data = cursor;
        ctx->pos = entry_hash(cursor);
        cond_resched();
    }
out:
    kfree(cursor);
    file->private_data = nullptr;
    // -ENOENT is the normal end of the listing and returns 0. Other errors also move the position
    // to the end, so a caller that reads on after the failure gets an empty result and does not
    // loop.
    if (err != -ENOENT && err) {
        ubifs_error(fs, "cannot find next direntry, error %d", err);
        ctx->pos = POS_END;
        return err;
    }
    ctx->pos = POS_END;
    return 0;
}

int ubifs_dir_open_check(inode* i, filp*) { return is_encrypted(i) ? -EACCES : 0; }

// Frees the entry left behind by a reader that stopped before the end; after a complete listing
// the pointer is already null.
int ubifs_dir_close(inode*, filp* file)
{
    kfree(file->private_data);
    file->private_data = nullptr;
    return 0;
}

// ---- Operation tables ----

namespace {

const char* ubifs_symlink_target(dentry* d, inode* i, delayed_release*)
{
    // A null dentry means the path walk runs without references. -ECHILD makes the VFS repeat it
    // with them, and the second call then reports the real error.
    if (is_encrypted(i))
        return d ? ERR_PTR<const char>(-EOPNOTSUPP) : ERR_PTR<const char>(-ECHILD);
    // The target lives as long as the inode, so no release callback is registered.
    return static_cast<const char*>(ubifs_inode_of(i)->inline_data);
}

int ubifs_symlink_attrs(const path* p, kstat* stat, u32 mask, unsigned query)
{
    // The attributes are filled in first, but for an encrypted link the call still fails.
    int err = ubifs_inode_getattr(p, stat, mask, query);
    if (err)
        return err;
    return is_encrypted(p->dentry->d_inode) ? -EOPNOTSUPP : 0;
}

}  // namespace

const inode_operations ubifs_dir_iops = {
    .lookup = ubifs_dir_lookup,
    .create = ubifs_dir_create,
    .link = ubifs_dir_link,
    .unlink = ubifs_dir_unlink,
    .symlink = ubifs_dir_symlink,
    .mkdir = ubifs_dir_mkdir,
    .rmdir = ubifs_dir_rmdir,
    .mknod = ubifs_dir_mknod,
    .rename = ubifs_dir_rename,
    .setattr = ubifs_inode_setattr,
    .getattr = ubifs_inode_getattr,
    .listxattr = ubifs_xattr_list,
    .update_time = ubifs_time_update,
    .tmpfile = ubifs_dir_tmpfile,
};

// iterate_shared allows several readers in one directory at a time, which works because the cursor
// belongs to the open file and not to the inode. The generic seek fits since positions are plain
// numbers, and release must stay paired with it to free the cursor.
const file_operations ubifs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = ubifs_dir_iterate,
    .unlocked_ioctl = ubifs_file_ioctl,
    .open = ubifs_dir_open_check,
    .release = ubifs_dir_close,
    .fsync = ubifs_file_sync,
};

const inode_operations ubifs_symlink_iops = {
    .get_link = ubifs_symlink_target,
    .setattr = ubifs_inode_setattr,
    .getattr = ubifs_symlink_attrs,
    .listxattr = ubifs_xattr_list,
    .update_time = ubifs_time_update,
};

}  // namespace varnu
