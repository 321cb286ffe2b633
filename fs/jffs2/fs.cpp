// The inode glue of JFFS2: the per-inode records ahead of the VFS inodes, reading an inode
// into the VFS, creating one, attribute changes, eviction, the collector's inode lookups, the
// export operations and the direct flash writes of media without a write buffer.
#include "nodelist.h"

#include <uapi/varnu/stat.h>
#include <varnu/cred.h>
#include <varnu/dcache.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exportfs.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mtd/mtd.h>
#include <varnu/pagemap.h>
#include <varnu/posix_acl.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>
#include <varnu/timekeeping.h>
#include <varnu/timer.h>
#include <varnu/user_namespace.h>

namespace varnu {

extern const inode_operations jffs2_dir_inode_operations;
extern const file_operations jffs2_dir_operations;
extern const inode_operations jffs2_file_inode_operations;
extern const file_operations jffs2_file_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const inode_operations jffs2_symlink_inode_operations;
extern const super_operations jffs2_super_operations;
extern const export_operations jffs2_export_ops;

namespace {

// The record and the VFS inode share one slab object, so either pointer gives the other by a fixed
// offset and both live and die together. jffs2_priv and jffs2_vfs_inode depend on this: they may
// only be given an inode or record that came from jffs2_inode_alloc.
struct jffs2_inode_obj {
    jffs2_inode_priv priv;
    inode vfs;
};

kmem_cache* jffs2_inode_slab;

// A slab constructor runs when slab memory is populated, not at each allocation. The mutex and the
// once-only inode fields therefore carry over from one use to the next, so an object has to go
// back to the slab with sem unlocked.
void inode_obj_ctor(void* p)
{
    auto* o = static_cast<jffs2_inode_obj*>(p);
    mutex_init(&o->priv.sem);
    inode_init_once(&o->vfs);
}

}  // namespace

int jffs2_inode_slab_create()
{
    jffs2_inode_slab = kmem_cache_create("jffs2_i", sizeof(jffs2_inode_obj), 0,
                                         SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT, inode_obj_ctor);
    return jffs2_inode_slab ? 0 : -ENOMEM;
}

void jffs2_inode_slab_destroy()
{
    if (jffs2_inode_slab)
        kmem_cache_destroy(jffs2_inode_slab);
    jffs2_inode_slab = nullptr;
}

jffs2_inode_priv* jffs2_priv(inode* i) { return &container_of(i, &jffs2_inode_obj::vfs)->priv; }
inode* jffs2_vfs_inode(jffs2_inode_priv* f) { return &container_of(f, &jffs2_inode_obj::priv)->vfs; }
jffs2_fs_info* jffs2_sb_info(superblock* sb) { return static_cast<jffs2_fs_info*>(sb->s_fs_info); }

namespace {

// A recycled slab object still holds the values of its last inode, so both ways of filling one,
// jffs2_iget and jffs2_inode_create, start here. It touches neither sem, which the constructor
// made, nor ic, which jffs2_inode_create clears itself.
void priv_reset(jffs2_inode_priv* f)
{
    f->highest_version = 0;
    f->fragtree = RB_ROOT;
    f->metadata = nullptr;
    f->dents = nullptr;
    f->target = nullptr;
    f->flags = 0;
    f->user_compr = 0;
}

// Times in a node are unsigned 32-bit seconds. A value outside that range is pinned to the nearest
// end instead of wrapping: -5 becomes 0, and 0x100000000 becomes 0xffffffff, not 0.
u32 clamp_secs(s64 t)
{
    if (t < 0)
        return 0;
    if (t > 0xffffffffll)
        return 0xffffffffu;
    return u32(t);
}

timespec64 secs(u32 t) { return timespec64{s64(t), 0}; }

// A device number as the node's data: the old two-byte form when both parts fit a byte.
u32 encode_dev(dev_t rdev, u8* out)
{
    const unsigned major = MAJOR(rdev), minor = MINOR(rdev);
    if (major < 256 && minor < 256) {
        put_unaligned_be16(u16((major << 8) | minor), out);
        return 2;
    }
    // The four-byte form puts the low 8 bits of the minor in bits 0 to 7, the major from bit 8 and
    // the rest of the minor from bit 20. Major 8, minor 300 (0x12c) gives 0x2c | 0x800 | 0x100000
    // = 0x10082c. The buffer must have room for 4 bytes whatever the number.
    put_unaligned_be32((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12), out);
    return 4;
}

}  // namespace

u32 jffs2_dev_encode(dev_t rdev, u8* out) { return encode_dev(rdev, out); }

inode* jffs2_inode_alloc(superblock*)
{
    auto* o = static_cast<jffs2_inode_obj*>(kmem_cache_alloc(jffs2_inode_slab, GFP_KERNEL));
    return o ? &o->vfs : nullptr;
}

void jffs2_inode_free(inode* i)
{
    auto* o = container_of(i, &jffs2_inode_obj::vfs);
    kmem_cache_free(jffs2_inode_slab, o);
}

// Returns a referenced inode or an ERR_PTR, never null. iget_locked hands a cached inode back at
// once; only the caller that gets I_NEW fills it from flash, while others asking for the same
// number wait until it is unlocked or failed.
inode* jffs2_iget(superblock* sb, unsigned long ino)
{
    jffs2_fs_info* c = jffs2_sb_info(sb);
    inode* i = iget_locked(sb, u32(ino));
    if (!i)
        return ERR_PTR<inode>(-ENOMEM);
    if (!(i->i_state & I_NEW))
        return i;

    jffs2_inode_priv* f = jffs2_priv(i);
    priv_reset(f);
    mutex_lock(&f->sem);
    jffs2_raw_inode latest;
    int ret = jffs2_do_read_inode(c, f, i->i_ino, &latest);
    // iget_failed marks the inode bad, wakes the waiters and drops the reference, which can lead
    // straight into eviction of this record. That is why f->sem is released first, here and on the
    // device node errors below.
    if (ret) {
        mutex_unlock(&f->sem);
        iget_failed(i);
        return ERR_PTR<inode>(ret);
    }
    i->i_mode = u16(j32_get(latest.mode));
    i->i_uid = make_kuid(sb->s_user_ns, j16_get(latest.uid));
    i->i_gid = make_kgid(sb->s_user_ns, j16_get(latest.gid));
    i->i_size = j32_get(latest.file_size);
    i->i_atime = secs(j32_get(latest.atime));
    i->i_mtime = secs(j32_get(latest.mtime));
    i->i_ctime = secs(j32_get(latest.ctime));
    // This holds for everything but directories. For a directory the same field is the parent's
    // inode number, as jffs2_get_parent uses it, so the S_IFDIR case replaces the count.
    set_nlink(i, f->ic->link_or_parent);
    // Blocks are counted in 512-byte units, rounded up: a size of 513 gives (513 + 511) >> 9 = 2,
    // and an empty file gives 0.
    i->i_blocks = (u64(i->i_size) + 511) >> 9;

    dev_t rdev = 0;
    switch (i->i_mode & S_IFMT) {
    case S_IFLNK:
        i->i_op = &jffs2_symlink_inode_operations;
        i->i_link = f->target;
        break;
    case S_IFDIR: {
        // A directory's count is not stored but derived: 2 for itself, plus one per live
        // subdirectory entry. Entries with inode number 0 are deletion entries and do not count.
        // Inode 1, the root, gets one more, so an empty root shows 3.
        u32 links = 2;
        for (jffs2_dirent_info* fd = f->dents; fd; fd = fd->next)
            if (fd->type == DT_DIR_JFFS2 && fd->ino)
                links++;
        if (i->i_ino == 1)
            links++;
        set_nlink(i, links);
        i->i_op = &jffs2_dir_inode_operations;
        i->i_fop = &jffs2_dir_operations;
        break;
    }
    case S_IFREG:
        i->i_op = &jffs2_file_inode_operations;
        i->i_fop = &jffs2_file_operations;
        i->i_mapping->a_ops = &jffs2_file_address_operations;
        break;
    case S_IFBLK:
    case S_IFCHR: {
        // The device number is the data of the metadata node, and its length tells the form: 2
        // bytes or 4. Any other length, including 0 for a missing node, is refused, which also
        // keeps the read within raw.
        const u32 len = f->metadata ? f->metadata->size : 0;
        if (len != 2 && len != 4) {
            pr_notice("jffs2: Device node has strange size %d\n", int(len));
            mutex_unlock(&f->sem);
            iget_failed(i);
            return ERR_PTR<inode>(-EIO);
        }
        u8 raw[4];
        ret = jffs2_dnode_read_data(c, f, f->metadata, raw, 0, len);
        if (ret) {
            pr_notice("jffs2: Read device numbers for inode %lu failed\n", ino);
            mutex_unlock(&f->sem);
            iget_failed(i);
            return ERR_PTR<inode>(ret);
        }
        if (len == 2) {
            const u16 v = get_unaligned_be16(raw);
            rdev = MKDEV(v >> 8, v & 0xff);
        } else {
            // This undoes the four-byte packing of encode_dev. For 0x10082c, (v >> 8) & 0xfff is
            // 8, and 0x2c | 0x100 is 300, so major 8, minor 300 come back.
            const u32 v = get_unaligned_be32(raw);
            rdev = MKDEV((v >> 8) & 0xfff, (v & 0xff) | ((v >> 12) & 0xfff00));
        }
    }
        // Device nodes arrive here with rdev decoded, while sockets and FIFOs enter below with
        // rdev still 0; init_special_inode then picks the file operations by mode.
        [[fallthrough]];
    case S_IFSOCK:
    case S_IFIFO:
        i->i_op = &jffs2_file_inode_operations;
        init_special_inode(i, i->i_mode, rdev);
        break;
    default:
        pr_warn("jffs2: %s(): Bogus i_mode %o for ino %lu\n", "jffs2_iget", unsigned(i->i_mode), ino);
        break;
    }
    mutex_unlock(&f->sem);
    // This lets the waiters in iget_locked go on, so it comes after the mode, size and operations
    // are set. Unlocked earlier, the inode could be used half filled.
    unlock_new_inode(i);
    return i;
}

// On success the inode comes back still locked as new and with f->sem held, so that the caller can
// write its first nodes before anyone else uses it; the caller must release both. ri is filled
// with owner, mode and times for that write. On failure sem is released, the inode is dropped and
// an ERR_PTR is returned.
inode* jffs2_inode_create(inode* dir_i, u16 mode, jffs2_raw_inode* ri)
{
    superblock* sb = dir_i->i_sb;
    jffs2_fs_info* c = jffs2_sb_info(sb);
    inode* i = new_inode(sb);
    if (!i)
        return ERR_PTR<inode>(-ENOMEM);
    jffs2_inode_priv* f = jffs2_priv(i);
    priv_reset(f);
    f->ic = nullptr;
    mutex_lock(&f->sem);

    memset(ri, 0, sizeof(*ri));
    ri->uid = j16_of(u16(from_kuid(&init_user_ns, current_fsuid())));
    // In a setgid directory a new inode takes the directory's group instead of the caller's, and a
    // new subdirectory also takes the bit, so that the rule carries on down the tree.
    if (dir_i->i_mode & S_ISGID) {
        ri->gid = j16_of(u16(from_kgid(&init_user_ns, dir_i->i_gid)));
        if (S_ISDIR(mode))
            mode |= S_ISGID;
    } else {
        ri->gid = j16_of(u16(from_kgid(&init_user_ns, current_fsgid())));
    }
    ri->mode = j32_of(mode);
    int ret = jffs2_do_new_inode_number(c, f, mode, ri);
    if (ret) {
        mutex_unlock(&f->sem);
        make_bad_inode(i);
        iput(i);
        return ERR_PTR<inode>(ret);
    }
    set_nlink(i, 1);
    i->i_ino = j32_get(ri->ino);
    i->i_mode = u16(j32_get(ri->mode));
    i->i_uid = make_kuid(&init_user_ns, j16_get(ri->uid));
    i->i_gid = make_kgid(&init_user_ns, j16_get(ri->gid));
    i->i_atime = i->i_mtime = i->i_ctime = current_time(i);
    // The times are cut to what a node can hold, whole seconds within 32 bits, and put back into
    // the inode. The cached inode then shows the same times as one read again from flash.
    const u32 now = clamp_secs(i->i_mtime.tv_sec);
    i->i_atime = i->i_mtime = i->i_ctime = secs(now);
    ri->atime = ri->mtime = ri->ctime = j32_of(now);
    i->i_blocks = 0;
    i->i_size = 0;
    // insert_inode_locked hashes the inode and marks it new. It fails when a live inode with this
    // number is already hashed, and then the fresh one is thrown away.
    if (insert_inode_locked(i) < 0) {
        mutex_unlock(&f->sem);
        make_bad_inode(i);
        iput(i);
        return ERR_PTR<inode>(-EINVAL);
    }
    return i;
}

// Writes one inode node with the full attribute set: fields flagged in ia_valid come from attr,
// the rest from the inode. The VFS inode is updated only after the write has succeeded, and from
// the node itself, so a failed write leaves it as it was.
int jffs2_attr_write(inode* i, iattr* attr)
{
    jffs2_inode_priv* f = jffs2_priv(i);
    jffs2_fs_info* c = jffs2_sb_info(i->i_sb);
    u8 mdata_buf[4];
    u8* mdata = nullptr;
    u32 mdatalen = 0;
    int ret;

    if (S_ISBLK(i->i_mode) || S_ISCHR(i->i_mode)) {
        mdatalen = encode_dev(i->i_rdev, mdata_buf);
        mdata = mdata_buf;
    } else if (S_ISLNK(i->i_mode)) {
        // A symlink's target is the data of its metadata node, so a new node has to carry it
        // along. It is read under f->sem, which is then released again, because the reservation
        // below takes alloc_sem and that comes before an inode's sem. An empty target still gets a
        // one-byte buffer.
        mutex_lock(&f->sem);
        mdatalen = f->metadata ? f->metadata->size : 0;
        mdata = static_cast<u8*>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
        if (!mdata) {
            mutex_unlock(&f->sem);
            return -ENOMEM;
        }
        ret = mdatalen ? jffs2_dnode_read_data(c, f, f->metadata, mdata, 0, mdatalen) : 0;
        mutex_unlock(&f->sem);
        if (ret) {
            kfree(mdata);
            return ret;
        }
    }

    jffs2_raw_inode* ri = jffs2_alloc_raw_inode();
    if (!ri) {
        if (S_ISLNK(i->i_mode))
            kfree(mdata);
        return -ENOMEM;
    }
    u32 alloclen;
    ret = jffs2_reserve_space(c, sizeof(*ri) + mdatalen, &alloclen, ALLOC_NORMAL, JFFS2_SUM_INODE_SIZE);
    if (ret) {
        jffs2_free_raw_inode(ri);
        if (S_ISLNK(i->i_mode))
            kfree(mdata);
        return ret;
    }
    mutex_lock(&f->sem);
    const u32 ivalid = attr->ia_valid;
    memset(ri, 0, sizeof(*ri));
    jffs2_inode_node_head(ri, mdatalen);
    ri->ino = j32_of(i->i_ino);
    // Of two nodes covering the same thing the higher version wins when the inode is read again,
    // so each new node takes the next number, under f->sem.
    ri->version = j32_of(++f->highest_version);
    ri->uid = j16_of(u16((ivalid & ATTR_UID) ? from_kuid(&init_user_ns, attr->ia_uid)
                                             : from_kuid(i->i_sb->s_user_ns, i->i_uid)));
    ri->gid = j16_of(u16((ivalid & ATTR_GID) ? from_kgid(&init_user_ns, attr->ia_gid)
                                             : from_kgid(i->i_sb->s_user_ns, i->i_gid)));
    ri->mode = j32_of((ivalid & ATTR_MODE) ? attr->ia_mode : i->i_mode);
    ri->file_size = j32_of(u32((ivalid & ATTR_SIZE) ? attr->ia_size : i->i_size));
    ri->atime = j32_of(clamp_secs((ivalid & ATTR_ATIME) ? attr->ia_atime.tv_sec : i->i_atime.tv_sec));
    ri->mtime = j32_of(clamp_secs((ivalid & ATTR_MTIME) ? attr->ia_mtime.tv_sec : i->i_mtime.tv_sec));
    ri->ctime = j32_of(clamp_secs((ivalid & ATTR_CTIME) ? attr->ia_ctime.tv_sec : i->i_ctime.tv_sec));
    ri->offset = j32_of(0);
    ri->stored_len = ri->data_len = j32_of(mdatalen);
    ri->compr = JFFS2_COMPR_NONE;
    // Growth is written as a hole node covering the new range, with no stored data. Going from 100
    // to 4196 bytes gives offset 100 and data_len 4096.
    const bool grow = (ivalid & ATTR_SIZE) && attr->ia_size > i->i_size;
    if (grow) {
        ri->compr = JFFS2_COMPR_ZERO;
        ri->data_len = j32_of(u32(attr->ia_size - i->i_size));
        ri->offset = j32_of(u32(i->i_size));
    }
    ri->node_crc = j32_of(jffs2_crc(ri, sizeof(*ri) - 8));
    ri->data_crc = j32_of(mdatalen ? jffs2_crc(mdata, mdatalen) : 0);
    ri->node_crc = j32_of(jffs2_crc(ri, sizeof(*ri) - 8));
    // Cutting a file to zero makes its earlier data nodes obsolete, so this write is classed as a
    // deletion. The reservation above was still a normal one.
    const int prio = ((ivalid & ATTR_SIZE) && !attr->ia_size) ? ALLOC_DELETION : ALLOC_NORMAL;
    jffs2_full_dnode* new_metadata = jffs2_write_dnode(c, f, ri, mdata, mdatalen, prio);
    if (S_ISLNK(i->i_mode))
        kfree(mdata);
    if (IS_ERR(new_metadata)) {
        jffs2_reservation_done(c);
        jffs2_free_raw_inode(ri);
        mutex_unlock(&f->sem);
        return int(PTR_ERR(new_metadata));
    }

    i->i_atime = secs(j32_get(ri->atime));
    i->i_mtime = secs(j32_get(ri->mtime));
    i->i_ctime = secs(j32_get(ri->ctime));
    i->i_mode = u16(j32_get(ri->mode));
    i->i_uid = make_kuid(i->i_sb->s_user_ns, j16_get(ri->uid));
    i->i_gid = make_kgid(i->i_sb->s_user_ns, j16_get(ri->gid));

    const bool shrink = (ivalid & ATTR_SIZE) && attr->ia_size < i->i_size;
    if (shrink)
        (void)jffs2_fragtree_truncate(c, &f->fragtree, u32(attr->ia_size));
    // The node written now carries the attributes: an older metadata node is dead either way
    // (left live, nothing in memory would point at it and the collector could not move it).
    if (f->metadata) {
        jffs2_mark_node_obsolete(c, f->metadata->raw);
        jffs2_free_full_dnode(f->metadata);
        f->metadata = nullptr;
    }
    // A grow node describes a range of the file and so belongs in the fragment tree. Any other
    // node written here holds only attributes, or a target or device number, and becomes the
    // inode's metadata node.
    if (grow) {
        (void)jffs2_inode_add_dnode(c, f, new_metadata);
        i->i_size = attr->ia_size;
        i->i_blocks = (u64(i->i_size) + 511) >> 9;
    } else {
        f->metadata = new_metadata;
    }
    jffs2_free_raw_inode(ri);
    mutex_unlock(&f->sem);
    jffs2_reservation_done(c);

    // The page cache is cut only after f->sem is released. Truncation waits for locked pages, and
    // the holder of a page lock may be waiting for f->sem to read that page, so doing it earlier
    // could deadlock.
    if (shrink) {
        truncate_setsize(i, attr->ia_size);
        i->i_blocks = (u64(i->i_size) + 511) >> 9;
    }
    return 0;
}

int jffs2_attr_set(dentry* d, iattr* attr)
{
    inode* i = d->d_inode;
    int ret = setattr_prepare(d, attr);
    if (ret)
        return ret;
    ret = jffs2_attr_write(i, attr);
    // The ACL is adjusted after the attribute write, because i_mode holds the new mode only from
    // then on.
    if (!ret && (attr->ia_valid & ATTR_MODE))
        ret = posix_acl_chmod(i, i->i_mode);
    return ret;
}

// Writes the attributes out at once instead of leaving them for writeback. Calls without
// I_DIRTY_DATASYNC, such as a mere timestamp update, write nothing. ATTR_SIZE is left out of
// ia_valid, so jffs2_attr_write neither grows nor shrinks the file.
void jffs2_inode_dirty(inode* i, int flags)
{
    if (!(flags & int(I_DIRTY_DATASYNC)))
        return;
    iattr attr{};
    attr.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_ATIME | ATTR_MTIME | ATTR_CTIME;
    attr.ia_mode = i->i_mode;
    attr.ia_uid = i->i_uid;
    attr.ia_gid = i->i_gid;
    attr.ia_atime = i->i_atime;
    attr.ia_mtime = i->i_mtime;
    attr.ia_ctime = i->i_ctime;
    (void)jffs2_attr_write(i, &attr);
}

// The order matters: clear_inode expects an empty page cache, and the record is taken apart last,
// when no page can refer to it any more.
void jffs2_inode_evict(inode* i)
{
    jffs2_fs_info* c = jffs2_sb_info(i->i_sb);
    truncate_inode_pages_final(&i->i_data);
    clear_inode(i);
    jffs2_inode_state_clear(c, jffs2_priv(i));
}

// Has three results: a record with an inode reference that jffs2_gc_inode_put must drop, null when
// there is nothing to do now, or an ERR_PTR. An unlinked inode is only looked up in the cache and
// never read from flash. If it is not cached but its state is not yet INOCACHE_ABSENT, a one-tick
// sleep lets the other side get on before the collector tries again.
jffs2_inode_priv* jffs2_gc_inode_get(jffs2_fs_info* c, u32 ino, bool unlinked)
{
    inode* i;
    if (unlinked) {
        i = ilookup(c->os_sb, ino);
        if (!i) {
            jffs2_inode_cache* ic = jffs2_inocache_lookup(c, ino);
            if (ic && ic->state != INOCACHE_ABSENT)
                (void)schedule_timeout_uninterruptible(1);
            return nullptr;
        }
    } else {
        i = jffs2_iget(c->os_sb, ino);
        if (IS_ERR(i))
            return ERR_PTR<jffs2_inode_priv>(PTR_ERR(i));
    }
    if (is_bad_inode(i)) {
        pr_notice("jffs2: Eep. read_inode() failed for ino #%u. unlinked %d\n", ino, int(unlinked));
        iput(i);
        return ERR_PTR<jffs2_inode_priv>(-EIO);
    }
    return jffs2_priv(i);
}

void jffs2_gc_inode_put(jffs2_fs_info*, jffs2_inode_priv* f) { iput(jffs2_vfs_inode(f)); }

namespace {

struct held_record {
    jffs2_inode_cache* ic;
    jffs2_inode_priv* live;     // an inode in any state but freeing
    jffs2_inode_priv* leaving;  // one being evicted, whose records stand until it clears them
};

// Returning 0 keeps find_inode_nowait walking, so all inodes with this number are seen, both the
// one being evicted and its successor. It runs under the inode hash lock and must not sleep.
int match_held_record(inode* i, u32 ino, void* data)
{
    auto* want = static_cast<held_record*>(data);
    if (i->i_ino != ino || jffs2_priv(i)->ic != want->ic)
        return 0;
    if (i->i_state & (I_FREEING | I_WILL_FREE))
        want->leaving = jffs2_priv(i);
    else
        want->live = jffs2_priv(i);
    return 0;
}

}  // namespace

// Prefers a live inode and falls back to one being evicted, or gives null. No reference is taken,
// so the caller has to make sure by other means that the record stays.
jffs2_inode_priv* jffs2_inode_record_held(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    held_record found = {ic, nullptr, nullptr};
    (void)find_inode_nowait(c->os_sb, ic->ino, match_held_record, &found);
    return found.live ? found.live : found.leaving;
}

int jffs2_direct_writev(jffs2_fs_info* c, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen)
{
    // Without a write buffer the nodes are entered in the block's summary here, before the write;
    // a failure there means nothing is written.
    if (!c->wbuf) {
        int ret = jffs2_sum_add_kvec(c, vecs, count, u32(to));
        if (ret)
            return ret;
    }
    return mtd_writev(c->mtd, vecs, count, to, retlen);
}

// The summary entry is made even when the flash write failed, and an error from the summary takes
// precedence over the write's own.
int jffs2_direct_write(jffs2_fs_info* c, u32 ofs, size_t len, size_t* retlen, const u8* buf)
{
    int ret = mtd_write(c->mtd, ofs, len, retlen, buf);
    mtd_kvec vec = {buf, len};
    int sret = jffs2_sum_add_kvec(c, &vec, 1, ofs);
    return sret ? sret : ret;
}

void jffs2_flash_teardown(jffs2_fs_info* c) { jffs2_wbuf_cleanup(c); }

namespace {

// The generation number of the file handle is ignored, so a handle is matched by inode number
// alone.
inode* jffs2_export_get_inode(superblock* sb, u64 ino, u32)
{
    return jffs2_iget(sb, static_cast<unsigned long>(ino));
}

dentry* jffs2_export_fh_to_dentry(superblock* sb, const u32* fh, int fh_len, int fh_type)
{
    return generic_fh_to_dentry(sb, fh, fh_len, fh_type, jffs2_export_get_inode);
}

dentry* jffs2_export_fh_to_parent(superblock* sb, const u32* fh, int fh_len, int fh_type)
{
    return generic_fh_to_parent(sb, fh, fh_len, fh_type, jffs2_export_get_inode);
}

dentry* jffs2_get_parent(dentry* child)
{
    inode* i = child->d_inode;
    BUG_ON(!S_ISDIR(i->i_mode));
    jffs2_inode_priv* f = jffs2_priv(i);
    const u32 pino = f->ic->link_or_parent;
    pr_debug("[JFFS2 DBG] (%d) %s: Parent of directory ino #%u is #%u\n", jffs2_task_nr(), "jffs2_get_parent",
             i->i_ino, pino);
    // d_obtain_alias takes over the inode reference and passes an ERR_PTR from jffs2_iget on as an
    // error, so neither needs handling here.
    return d_obtain_alias(jffs2_iget(i->i_sb, pino));
}

}  // namespace

int jffs2_super_sync(superblock* sb, int wait);
void jffs2_super_put(superblock* sb);
int jffs2_super_statfs(dentry* d, kstatfs* buf);
int jffs2_super_show_options(seq_file* m, dentry* root);

const super_operations jffs2_super_operations = {
    .alloc_inode = jffs2_inode_alloc,
    .free_inode = jffs2_inode_free,
    .dirty_inode = jffs2_inode_dirty,
    .evict_inode = jffs2_inode_evict,
    .put_super = jffs2_super_put,
    .sync_fs = jffs2_super_sync,
    .statfs = jffs2_super_statfs,
    .show_options = jffs2_super_show_options,
};

const export_operations jffs2_export_ops = {
    .fh_to_dentry = jffs2_export_fh_to_dentry,
    .fh_to_parent = jffs2_export_fh_to_parent,
    .get_parent = jffs2_get_parent,
};

}  // namespace varnu
