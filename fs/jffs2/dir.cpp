// JFFS2 directories: lookup and listing from the in-memory entry list, and the changes
// (create, link, unlink, symlink, mkdir, rmdir, mknod, rename) written as inode and
// directory-entry nodes.
#include "nodelist.h"

#include <uapi/varnu/fs.h>
#include <uapi/varnu/stat.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/read_write.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timekeeping.h>

namespace varnu {

// Turns directory operations into nodes appended to flash while keeping the directory's in-memory
// entry chain and the link counts in step. A removed name is itself an entry whose inode number is
// zero, so lookup, listing and the emptiness tests have to recognise such entries. A new object
// gets its inode node first and its name second, so a failure between the two leaves no name
// without an inode. A directory's sem guards its chain and its version counter. The inode cache's
// link_or_parent is a link count for files but the parent's number for directories, which is why
// the two are handled apart.
inode* jffs2_inode_create(inode* dir_i, u16 mode, jffs2_raw_inode* ri);
int jffs2_attr_set(dentry* d, iattr* attr);
u32 jffs2_dev_encode(dev_t rdev, u8* out);
long jffs2_file_ioctl(filp* file, unsigned cmd, unsigned long arg);
int jffs2_file_fsync(filp* file, s64 start, s64 end, int datasync);

extern const inode_operations jffs2_file_inode_operations;
extern const file_operations jffs2_file_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const inode_operations jffs2_dir_inode_operations;
extern const file_operations jffs2_dir_operations;
extern const inode_operations jffs2_symlink_inode_operations;

namespace {

// Clamps the clock to the unsigned 32-bit seconds of the node time fields instead of letting it
// wrap: a time before 1970 gives 0, and one past 4294967295 stays at 4294967295.
u32 now_secs()
{
    const s64 t = ktime_get_real_seconds();
    return t < 0 ? 0 : t > 0xffffffffll ? 0xffffffffu : u32(t);
}

timespec64 secs(u32 t) { return timespec64{s64(t), 0}; }

// The entry type is the top four bits of the mode: a regular file's 0100644 is 0x81a4 and gives 8,
// a directory's 040755 gives 4. A mode without type bits is taken as a regular file.
u8 mode_type(u16 mode)
{
    const u8 t = u8(mode >> 12);
    return t ? t : DT_REG_JFFS2;
}

}  // namespace

ssize_t jffs2_listxattr(dentry* d, char* buf, size_t size) { return ssize_t(jffs2_xattr_list(d, buf, size)); }

// Writes a deletion entry for each name queued on dropped_names, under dropped_names_sem. An entry
// leaves the queue after its deletion is written, so an error return keeps it and the ones behind
// it for the next call. jffs2_dir_rmdir and jffs2_rename call this before they change anything and
// give up if it fails.
int jffs2_settle_dropped_names(jffs2_fs_info* c)
{
    mutex_guard m(&c->dropped_names_sem);
    while (jffs2_dropped_name* n = c->dropped_names) {
        inode* p = jffs2_iget(c->os_sb, n->parent);
        // Lack of memory says nothing about the directory itself, so the name stays queued. Other
        // errors mean the directory cannot be read, and the name is then dropped with a warning.
        if (IS_ERR(p) && PTR_ERR(p) == -ENOMEM)
            return -ENOMEM;
        int ret = 0;
        if (IS_ERR(p)) {
            // No directory to hold the name any more: nothing can be written for it.
            pr_warn("jffs2: cannot read dir ino #%u to settle its name \"%s\": %ld\n", n->parent, n->name,
                    PTR_ERR(p));
        } else {
            // The deletion entry is newer than the dropped one: the directory's versions count
            // every entry the scan saw.
            ret = jffs2_unlink_entry(c, jffs2_priv(p), n->name, n->len, nullptr, now_secs());
            // Gives back the reference taken by jffs2_iget, whether or not the deletion could be
            // written.
            iput(p);
        }
        if (ret)
            return ret;
        // The head moves on before the record is freed, and this point is reached with ret at 0:
        // either the deletion is written or there is no directory to write it for.
        c->dropped_names = n->next;
        kfree(n);
    }
    return 0;
}

namespace {

// Deletion entries stay on the chain with ino 0, so a non-null dents does not mean the directory
// has contents. The caller holds f->sem, since the chain may change otherwise.
bool has_live_entries(jffs2_inode_priv* f)
{
    for (jffs2_dirent_info* fd = f->dents; fd; fd = fd->next)
        if (fd->ino)
            return true;
    return false;
}

// Finds the name in the directory's chain and ties the inode to the dentry. An absent or deleted
// name is no error: it leaves ino at 0 and i null, and d_splice_alias then makes a negative
// dentry.
dentry* jffs2_dir_lookup(inode* dir_i, dentry* target, unsigned)
{
    if (target->d_name.len > JFFS2_MAX_NAME_LEN)
        return ERR_PTR<dentry>(-ENAMETOOLONG);
    jffs2_inode_priv* dir_f = jffs2_priv(dir_i);
    // The hash is taken without a salt, so it depends on the name alone and can be compared with
    // the hashes stored in the chain.
    const u32 hash = full_name_hash(nullptr, target->d_name.name, target->d_name.len);
    u32 ino = 0;

    mutex_lock(&dir_f->sem);
    jffs2_dirent_info* winner = nullptr;
    // The chain is sorted by hash, so the walk can stop at the first larger one. One name may
    // occur several times and the highest version decides: with version 5 naming inode 12 and
    // version 7 naming inode 0, the result is 0 and the name counts as deleted.
    for (jffs2_dirent_info* fd = dir_f->dents; fd && fd->hash <= hash; fd = fd->next) {
        if (fd->hash == hash && strlen(fd->name) == target->d_name.len &&
            !memcmp(fd->name, target->d_name.name, target->d_name.len) && (!winner || fd->version > winner->version))
            winner = fd;
    }
    if (winner)
        ino = winner->ino;
    // The number has been copied out, so the inode is read without holding the directory's sem.
    mutex_unlock(&dir_f->sem);

    inode* i = nullptr;
    if (ino) {
        i = jffs2_iget(dir_i->i_sb, ino);
        if (IS_ERR(i))
            pr_warn("jffs2: iget() failed for ino #%u\n", ino);
    }
    // An error pointer from jffs2_iget goes through here too: d_splice_alias passes it back to the
    // caller.
    return d_splice_alias(i, target);
}

// Position 0 is ".", 1 is ".." and 2 onwards are places in the dents chain. When the caller's
// buffer is full, pos still names the entry that did not fit, so the next call resumes with it.
int jffs2_dir_readdir(filp* file, dir_context* ctx)
{
    inode* i = file->f_inode;
    jffs2_inode_priv* f = jffs2_priv(i);
    if (ctx->pos == 0) {
        if (!readdir_emit(ctx, ".", 1, i->i_ino, DT_DIR_JFFS2))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        // A directory's inode cache holds its parent's number; the root is its own parent.
        const u32 parent = i->i_ino == 1 || !f->ic ? 1 : f->ic->link_or_parent;
        if (!readdir_emit(ctx, "..", 2, parent, DT_DIR_JFFS2))
            return 0;
        ctx->pos = 2;
    }
    mutex_lock(&f->sem);
    // Starting at 1 gives the first chain entry position 2. With pos at 4, the entries at 2 and 3
    // are passed over and the third one is emitted.
    s64 curofs = 1;
    for (jffs2_dirent_info* fd = f->dents; fd; fd = fd->next) {
        curofs++;
        if (curofs < ctx->pos)
            continue;
        // A deletion entry yields no output but still uses up a position; otherwise pos would fall
        // behind curofs and later entries would be given wrong positions.
        if (!fd->ino) {
            ctx->pos++;
            continue;
        }
        if (!readdir_emit(ctx, fd->name, int(strlen(fd->name)), fd->ino, fd->type))
            break;
        ctx->pos++;
    }
    mutex_unlock(&f->sem);
    return 0;
}

// Creates a regular file. The raw inode filled by jffs2_inode_create is handed on to
// jffs2_create_entry, which writes the file's node and name, and is then read once more for the
// creation time, so it is freed last on the successful path.
int jffs2_dir_create(inode* dir_i, dentry* d, u16 mode, bool)
{
    jffs2_fs_info* c = jffs2_sb_info(dir_i->i_sb);
    jffs2_inode_priv* dir_f = jffs2_priv(dir_i);
    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri)
        return -ENOMEM;
    inode* i = jffs2_inode_create(dir_i, mode, ri);
    if (IS_ERR(i)) {
        jffs2_free_raw_inode(ri);
        return int(PTR_ERR(i));
    }
    i->i_op = &jffs2_file_inode_operations;
    i->i_fop = &jffs2_file_operations;
    i->i_mapping->a_ops = &jffs2_file_address_operations;
    jffs2_inode_priv* f = jffs2_priv(i);
    // jffs2_inode_create returns with the new inode's sem held; make_node relies on the same thing
    // and keeps it until its inode node is written.
    mutex_unlock(&f->sem);

    int ret = jffs2_create_entry(c, dir_f, f, ri, d->d_name.name, d->d_name.len);
    if (ret) {
        // The inode is still marked new at this point, so iget_failed both marks it bad and drops
        // the reference.
        iget_failed(i);
        jffs2_free_raw_inode(ri);
        return ret;
    }
    dir_i->i_mtime = dir_i->i_ctime = secs(j32_get(ri->ctime));
    jffs2_free_raw_inode(ri);
    d_instantiate_new(d, i);
    return 0;
}

// The common body of mkdir, symlink and mknod: the inode node with data, then the entry.
int make_node(inode* dir_i, dentry* d, u16 mode, const u8* data, u32 datalen, dev_t rdev)
{
    jffs2_fs_info* c = jffs2_sb_info(dir_i->i_sb);
    jffs2_inode_priv* dir_f = jffs2_priv(dir_i);
    const u32 namelen = d->d_name.len;
    u32 alloclen;
    int ret;

    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri)
        return -ENOMEM;
    // Space is reserved before the inode exists, so a full medium is reported without an inode to
    // tear down. Each node has its own reservation, and the first is closed before the second is
    // asked for.
    ret = jffs2_reserve_space(c, sizeof(*ri) + datalen, &alloclen, ALLOC_NORMAL, JFFS2_SUM_INODE_SIZE);
    if (ret) {
        jffs2_free_raw_inode(ri);
        return ret;
    }
    inode* i = jffs2_inode_create(dir_i, mode, ri);
    if (IS_ERR(i)) {
        jffs2_free_raw_inode(ri);
        jffs2_reservation_done(c);
        return int(PTR_ERR(i));
    }
    jffs2_inode_priv* f = jffs2_priv(i);
    const u16 type = i->i_mode & S_IFMT;
    if (type == S_IFDIR) {
        i->i_op = &jffs2_dir_inode_operations;
        i->i_fop = &jffs2_dir_operations;
        // An empty directory starts with two links, its name in the parent and its own ".". The
        // parent gains its link for ".." further down, once the entry is written.
        set_nlink(i, 2);
        f->ic->link_or_parent = dir_i->i_ino;
    } else if (type == S_IFLNK) {
        i->i_op = &jffs2_symlink_inode_operations;
        i->i_size = datalen;
        ri->file_size = j32_of(datalen);
    } else {
        i->i_op = &jffs2_file_inode_operations;
        init_special_inode(i, i->i_mode, rdev);
    }
    // The data is stored uncompressed, so both lengths agree. A 5-byte symlink target gives 5 in
    // each and a totlen of the header plus 5.
    ri->stored_len = ri->data_len = j32_of(datalen);
    ri->totlen = j32_of(sizeof(*ri) + datalen);
    // This checksum covers the first eight bytes, which include totlen, so totlen must be final by
    // now.
    ri->hdr_crc = j32_of(jffs2_crc(ri, 8));
    ri->compr = JFFS2_COMPR_NONE;
    ri->data_crc = j32_of(datalen ? jffs2_crc(data, datalen) : 0);
    // Leaves out the last eight bytes of the header, where the checksums themselves lie. A field
    // before them that is changed after this line would make the node fail its check.
    ri->node_crc = j32_of(jffs2_crc(ri, sizeof(*ri) - 8));

    jffs2_full_dnode* fn = jffs2_write_dnode(c, f, ri, data, datalen, ALLOC_NORMAL);
    jffs2_free_raw_inode(ri);
    if (IS_ERR(fn)) {
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        ret = int(PTR_ERR(fn));
        goto fail;
    }
    f->metadata = fn;
    if (type == S_IFLNK) {
        // The data on flash has no terminating zero, so the copy needs one byte more. The inode's
        // private part owns it and i_link merely points to it, as jffs2_symlink_get_link expects.
        f->target = static_cast<char*>(kmalloc(datalen + 1, GFP_KERNEL));
        if (!f->target) {
            pr_warn("jffs2: Can't allocate %d bytes of memory\n", int(datalen + 1));
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            ret = -ENOMEM;
            goto fail;
        }
        memcpy(f->target, data, datalen);
        f->target[datalen] = 0;
        i->i_link = f->target;
    }
    mutex_unlock(&f->sem);
    jffs2_reservation_done(c);

    ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, ALLOC_NORMAL,
                              JFFS2_SUM_DIRENT_SIZE(namelen));
    if (ret)
        goto fail;
    {
        // The enclosing block keeps rd and fd out of reach of the fail label: C++ does not allow a
        // goto to jump forward past an initialised variable still in scope.
        jffs2_raw_dirent* rd = jffs2_alloc_raw_dirent();
        if (!rd) {
            jffs2_reservation_done(c);
            ret = -ENOMEM;
            goto fail;
        }
        mutex_lock(&dir_f->sem);
        memset(rd, 0, sizeof(*rd));
        rd->magic = j16_of(JFFS2_MAGIC_BITMASK);
        rd->nodetype = j16_of(JFFS2_NODETYPE_DIRENT);
        rd->totlen = j32_of(sizeof(*rd) + namelen);
        rd->hdr_crc = j32_of(jffs2_crc(rd, 8));
        rd->parent = j32_of(dir_i->i_ino);
        // The version is raised under dir_f->sem, so two changes to one directory cannot get the
        // same number, and this entry outranks older ones with the same name.
        rd->version = j32_of(++dir_f->highest_version);
        rd->ino = j32_of(i->i_ino);
        rd->mtime = j32_of(now_secs());
        rd->name_len = u8(namelen);
        rd->type = u8(type >> 12);
        rd->node_crc = j32_of(jffs2_crc(rd, sizeof(*rd) - 8));
        rd->name_crc = j32_of(jffs2_crc(d->d_name.name, namelen));

        jffs2_dirent_info* fd = jffs2_write_dirent(c, dir_f, rd, reinterpret_cast<const u8*>(d->d_name.name),
                                                   namelen, ALLOC_NORMAL);
        if (IS_ERR(fd)) {
            jffs2_reservation_done(c);
            jffs2_free_raw_dirent(rd);
            mutex_unlock(&dir_f->sem);
            ret = int(PTR_ERR(fd));
            goto fail;
        }
        dir_i->i_mtime = dir_i->i_ctime = secs(j32_get(rd->mtime));
        // The new directory's ".." refers to the parent, so the parent gains a link. This waits
        // until the entry is written, which spares the error paths from undoing it.
        if (type == S_IFDIR)
            inc_nlink(dir_i);
        jffs2_free_raw_dirent(rd);
        jffs2_dirent_list_add(c, fd, &dir_f->dents);
        mutex_unlock(&dir_f->sem);
        jffs2_reservation_done(c);
    }
    d_instantiate_new(d, i);
    return 0;

fail:
    iget_failed(i);
    return ret;
}

int jffs2_dir_mkdir(inode* dir_i, dentry* d, u16 mode)
{
    return make_node(dir_i, d, u16(mode | S_IFDIR), nullptr, 0, 0);
}

int jffs2_dir_symlink(inode* dir_i, dentry* d, const char* target)
{
    const size_t len = strlen(target);
    // Checked on the full size_t, before the length is narrowed to 32 bits for make_node.
    if (len > JFFS2_MAX_SYMLINK_LEN)
        return -ENAMETOOLONG;
    return make_node(dir_i, d, S_IFLNK | 0777, reinterpret_cast<const u8*>(target), u32(len), 0);
}

int jffs2_dir_mknod(inode* dir_i, dentry* d, u16 mode, dev_t rdev)
{
    u8 dev[4];
    u32 len = 0;
    // Block and character devices store their encoded number as the node's data. FIFOs and sockets
    // have none, so dev stays unset and a null pointer is passed.
    if (S_ISBLK(mode) || S_ISCHR(mode))
        len = jffs2_dev_encode(rdev, dev);
    return make_node(dir_i, d, mode, len ? dev : nullptr, len, rdev);
}

int jffs2_dir_link(dentry* old_d, inode* dir_i, dentry* d)
{
    jffs2_fs_info* c = jffs2_sb_info(old_d->d_sb);
    inode* i = old_d->d_inode;
    jffs2_inode_priv* f = jffs2_priv(i);
    if (!f->ic)
        return -EIO;
    // A directory's link_or_parent is its parent's number, and the increment below would turn it
    // into a different parent.
    if (S_ISDIR(i->i_mode))
        return -EPERM;
    const u32 now = now_secs();
    int ret = jffs2_link_entry(c, jffs2_priv(dir_i), i->i_ino, mode_type(i->i_mode), d->d_name.name,
                               d->d_name.len, now);
    if (ret)
        return ret;
    // The entry is on flash before the count goes up, so a failed write leaves the count as it
    // was. The increment and the copy into the inode are made under one hold of sem.
    mutex_lock(&f->sem);
    set_nlink(i, ++f->ic->link_or_parent);
    mutex_unlock(&f->sem);
    d_instantiate(d, i);
    dir_i->i_mtime = dir_i->i_ctime = secs(now);
    // The new dentry needs an inode reference of its own, besides the one held by old_d.
    ihold(i);
    return 0;
}

int jffs2_dir_unlink(inode* dir_i, dentry* d)
{
    jffs2_fs_info* c = jffs2_sb_info(dir_i->i_sb);
    jffs2_inode_priv* dead_f = jffs2_priv(d->d_inode);
    const u32 now = now_secs();
    int ret = jffs2_unlink_entry(c, jffs2_priv(dir_i), d->d_name.name, d->d_name.len, dead_f, now);
    // Copied whether or not the removal worked, so the VFS count follows what jffs2_unlink_entry
    // left in the inode cache.
    if (dead_f->ic)
        set_nlink(d->d_inode, dead_f->ic->link_or_parent);
    if (!ret)
        dir_i->i_mtime = dir_i->i_ctime = secs(now);
    return ret;
}

int jffs2_dir_rmdir(inode* dir_i, dentry* d)
{
    jffs2_fs_info* c = jffs2_sb_info(dir_i->i_sb);
    jffs2_inode_priv* f = jffs2_priv(d->d_inode);
    if (int ret = jffs2_settle_dropped_names(c))
        return ret;
    mutex_lock(&f->sem);
    const bool busy = has_live_entries(f);
    mutex_unlock(&f->sem);
    if (busy)
        return -ENOTEMPTY;
    const u32 now = now_secs();
    int ret = jffs2_unlink_entry(c, jffs2_priv(dir_i), d->d_name.name, d->d_name.len, f, now);
    if (!ret) {
        dir_i->i_mtime = dir_i->i_ctime = secs(now);
        // An empty directory has two links, for its name and its ".", and both go at once. The
        // parent loses the one that came from "..".
        clear_nlink(d->d_inode);
        drop_nlink(dir_i);
    }
    return ret;
}

// Gives the inode its new name first and removes the old one afterwards, so an interruption in
// between leaves it with two names rather than none.
int jffs2_rename(inode* old_dir_i, dentry* old_d, inode* new_dir_i, dentry* new_d, unsigned flags)
{
    jffs2_fs_info* c = jffs2_sb_info(old_dir_i->i_sb);
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
        return -EINVAL;
    inode* moved = old_d->d_inode;
    inode* victim = nullptr;
    const bool exchange = flags & RENAME_EXCHANGE;
    if (int ret = jffs2_settle_dropped_names(c))
        return ret;

    if (exchange) {
        inode* other = new_d->d_inode;
        if (old_dir_i != new_dir_i && S_ISDIR(moved->i_mode) != S_ISDIR(other->i_mode)) {
            if (S_ISDIR(moved->i_mode)) {
                inc_nlink(new_dir_i);
                drop_nlink(old_dir_i);
            } else {
                inc_nlink(old_dir_i);
                drop_nlink(new_dir_i);
            }
        }
    } else if (new_d->d_inode) {
        victim = new_d->d_inode;
        if (S_ISDIR(victim->i_mode)) {
            jffs2_inode_priv* vf = jffs2_priv(victim);
            mutex_lock(&vf->sem);
            const bool busy = has_live_entries(vf);
            mutex_unlock(&vf->sem);
            if (busy)
                return -ENOTEMPTY;
        }
    }

    const u32 now = now_secs();
    // The new entry also displaces an existing entry of that name, so the victim needs no removal
    // of its own and just has its counts lowered below.
    int ret = jffs2_link_entry(c, jffs2_priv(new_dir_i), moved->i_ino, mode_type(moved->i_mode), new_d->d_name.name,
                               new_d->d_name.len, now);
    if (ret)
        return ret;
    // On write-buffered flash the new name reaches the medium before the old one is removed:
    // a power cut tears the page being programmed, and its ECC may then change bytes anywhere
    // in it, so a page holding both entries could keep the removal and lose the new name,
    // leaving the inode none.
    const int flushed = exchange ? 0 : jffs2_wbuf_flush_by_gc(c, u32(new_dir_i->i_ino));

    if (victim) {
        if (S_ISDIR(victim->i_mode))
            clear_nlink(victim);
        else
            drop_nlink(victim);
        jffs2_inode_priv* vf = jffs2_priv(victim);
        if (vf->ic) {
            mutex_lock(&vf->sem);
            // For a directory the field is the parent's number, so it is cleared rather than
            // decremented. For a file the test for zero keeps the count from wrapping to
            // 4294967295.
            if (S_ISDIR(victim->i_mode))
                vf->ic->link_or_parent = 0;
            else if (vf->ic->link_or_parent)
                vf->ic->link_or_parent--;
            mutex_unlock(&vf->sem);
        }
    } else if (!exchange && S_ISDIR(moved->i_mode)) {
        // Skipped when a directory was replaced: the new parent then loses one subdirectory and
        // gains one, so its count stays as it is.
        inc_nlink(new_dir_i);
    }

    // If the flush failed, the old name is left in place, since the new one may not have reached
    // the medium.
    if (flushed) {
        ret = flushed;
    } else if (flags & RENAME_WHITEOUT) {
        // old_d still belongs to the moved inode, so the whiteout gets a fresh dentry of the same
        // name. Its entry has a higher version in old_dir_i and thereby hides the old one, so no
        // separate removal is written.
        dentry* wh = d_alloc(old_d->d_parent, &old_d->d_name);
        if (!wh) {
            ret = -ENOMEM;
        } else {
            ret = jffs2_dir_mknod(old_dir_i, wh, S_IFCHR | 0, 0);
            if (!ret)
                d_rehash(wh);
            dput(wh);
        }
    } else if (exchange) {
        inode* other = new_d->d_inode;
        ret = jffs2_link_entry(c, jffs2_priv(old_dir_i), other->i_ino, mode_type(other->i_mode), old_d->d_name.name,
                               old_d->d_name.len, now);
    } else {
        // No inode is passed along, because the moved one keeps its link count: it was not raised
        // for the new name either.
        ret = jffs2_unlink_entry(c, jffs2_priv(old_dir_i), old_d->d_name.name, old_d->d_name.len, nullptr, now);
    }

    // Both names now exist, so the count goes up by one to match. The inode cache is left alone
    // for a directory, where the field is a parent number. Invalidating new_d makes the next use
    // of that name look it up afresh.
    if (ret) {
        jffs2_inode_priv* f = jffs2_priv(moved);
        mutex_lock(&f->sem);
        inc_nlink(moved);
        if (f->ic && !S_ISDIR(moved->i_mode))
            f->ic->link_or_parent++;
        mutex_unlock(&f->sem);
        pr_notice("jffs2: %s(): Link succeeded, unlink failed (err %d). You now have a hard link\n", "jffs2_rename",
                  ret);
        d_invalidate(new_d);
        new_dir_i->i_mtime = new_dir_i->i_ctime = secs(now);
        return ret;
    }
    if (!exchange && S_ISDIR(moved->i_mode))
        drop_nlink(old_dir_i);
    old_dir_i->i_mtime = old_dir_i->i_ctime = new_dir_i->i_mtime = new_dir_i->i_ctime = secs(now);
    return 0;
}

}  // namespace

const inode_operations jffs2_dir_inode_operations = {
    .lookup = jffs2_dir_lookup,
    .create = jffs2_dir_create,
    .link = jffs2_dir_link,
    .unlink = jffs2_dir_unlink,
    .symlink = jffs2_dir_symlink,
    .mkdir = jffs2_dir_mkdir,
    .rmdir = jffs2_dir_rmdir,
    .mknod = jffs2_dir_mknod,
    .rename = jffs2_rename,
    .setattr = jffs2_attr_set,
    .listxattr = jffs2_listxattr,
};

// iterate_shared lets several readers list one directory at a time, so jffs2_dir_readdir relies on
// the private sem rather than on the inode lock.
const file_operations jffs2_dir_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = jffs2_dir_readdir,
    .unlocked_ioctl = jffs2_file_ioctl,
    .fsync = jffs2_file_fsync,
};

}  // namespace varnu
