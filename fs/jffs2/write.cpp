// Node writing: data and directory-entry nodes built in the caller's buffer, sent through the
// write buffer, entered into the accounting, and retried once in fresh space after a write
// error; and the operations made of them (create, link, unlink, a range of file data, a new
// inode number).
//
// Callers hold a reservation (alloc_sem) and the inode's sem around each node; a retry
// completes the reservation before it releases sem and takes both again in that order. The
// collector keeps both.
#include "compr.h"
#include "nodemgmt.h"

#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

u32 raw_inode_node_crc(const jffs2_raw_inode* ri) { return jffs2_crc(ri, sizeof(*ri) - 8); }
u32 raw_dirent_node_crc(const jffs2_raw_dirent* rd) { return jffs2_crc(rd, sizeof(*rd) - 8); }

// After a failed or short write: whatever reached the medium counts as one obsolete node.
void account_failed_write(jffs2_fs_info* c, u32 flash_ofs, size_t retlen, u32 padded_len)
{
    if (retlen) {
        (void)jffs2_enter_written_node(c, flash_ofs | REF_OBSOLETE, padded_len, nullptr);
    } else {
        pr_notice("jffs2: Not marking the space at 0x%08x as dirty because the flash driver returned retlen "
                  "zero\n",
                  flash_ofs);
    }
}

// The one retry of a node write in fresh space; 0 when it may go ahead. Either way the caller
// still holds alloc_sem and the inode's sem afterwards, as before the write: a reservation
// that fails gives alloc_sem back, so it is taken again for the caller's own release (another
// writer may have used the space while it was free, so the retry can find none).
int retry_reservation(jffs2_fs_info* c, jffs2_inode_priv* f, u32 len, int alloc_mode, u32 sumsize)
{
    u32 dummy;
    if (alloc_mode == ALLOC_GC)
        return jffs2_reserve_space_gc(c, len, &dummy, sumsize);
    mutex_unlock(&f->sem);
    jffs2_reservation_done(c);
    int ret = jffs2_reserve_space(c, len, &dummy, alloc_mode, sumsize);
    if (ret)
        mutex_lock(&c->alloc_sem);
    mutex_lock(&f->sem);
    return ret;
}

} // namespace

namespace {

// The write of one node's vectors at the next free byte of nextblock, retried once in fresh
// space unless the priority forbids it; renumber(void) gives the node a newer version before
// a retry. Returns 0 with *flash_ofs where the node now lies, or the error.
template <typename Renumber>
int write_node(jffs2_fs_info* c, jffs2_inode_priv* f, const mtd_kvec* vecs, unsigned long cnt, u32 len, u32 version,
               u32 ino, int alloc_mode, u32 sumsize, Renumber renumber, u32* flash_ofs)
{
    bool retried = false;
    for (;;) {
        *flash_ofs = jffs2_block_end(c, c->nextblock);
        if (alloc_mode != ALLOC_GC && version < f->highest_version) {
            // Only a retry may find its version overtaken (by a write in between).
            BUG_ON(!retried);
            version = renumber();
        }
        size_t retlen = 0;
        int ret = jffs2_flash_writev(c, vecs, cnt, *flash_ofs, &retlen, alloc_mode == ALLOC_GC ? 0 : ino);
        if (!ret && retlen == len)
            return 0;
        pr_notice("jffs2: Write of %zd bytes at 0x%08x failed. returned %d, retlen %zd\n", size_t(len), *flash_ofs, ret,
                  retlen);
        account_failed_write(c, *flash_ofs, retlen, jffs2_pad(len));
        if (!retried && alloc_mode != ALLOC_NORETRY) {
            retried = true;
            int r = retry_reservation(c, f, len, alloc_mode, sumsize);
            if (!r)
                continue;
            ret = r;
        }
        return ret ? ret : -EIO;
    }
}

} // namespace

jffs2_full_dnode* jffs2_write_dnode(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_inode* ri, const u8* data,
                                    u32 datalen, int alloc_mode)
{
    if (j32_get(ri->totlen) != sizeof(*ri) + datalen)
        pr_warn("jffs2: %s(): ri->totlen (0x%08x) != sizeof(*ri) (0x%08zx) + datalen (0x%08x)\n",
                "jffs2_write_dnode", j32_get(ri->totlen), sizeof(*ri), datalen);
    jffs2_full_dnode* fn = jffs2_alloc_full_dnode();
    if (!fn)
        return ERR_PTR<jffs2_full_dnode>(-ENOMEM);
    mtd_kvec vecs[2] = {{ri, sizeof(*ri)}, {data, datalen}};
    u32 len = u32(sizeof(*ri)) + datalen;
    u32 flash_ofs;
    int ret = write_node(
        c, f, vecs, data && datalen ? 2 : 1, len, j32_get(ri->version), j32_get(ri->ino), alloc_mode,
        JFFS2_SUM_INODE_SIZE,
        [&] {
            ri->version = j32_of(++f->highest_version);
            ri->node_crc = j32_of(raw_inode_node_crc(ri));
            return f->highest_version;
        },
        &flash_ofs);
    if (ret) {
        jffs2_free_full_dnode(fn);
        return ERR_PTR<jffs2_full_dnode>(ret);
    }
    // Pristine: a whole page of data, or a page start up to the end of the file.
    u32 ofs = j32_get(ri->offset);
    u32 dsize = j32_get(ri->data_len);
    bool pristine = dsize >= JFFS2_PAGE || (ofs % JFFS2_PAGE == 0 && ofs + dsize == j32_get(ri->file_size));
    jffs2_node_ref* ref =
        jffs2_enter_written_node(c, flash_ofs | (pristine ? REF_PRISTINE : REF_NORMAL), jffs2_pad(len), f->ic);
    if (IS_ERR(ref)) {
        jffs2_free_full_dnode(fn);
        return ERR_PTR<jffs2_full_dnode>(PTR_ERR(ref));
    }
    fn->raw = ref;
    fn->ofs = ofs;
    fn->size = dsize;
    fn->frags = 0;
    return fn;
}

jffs2_dirent_info* jffs2_write_dirent(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_dirent* rd, const u8* name,
                                      u32 namelen, int alloc_mode)
{
    if (memchr(name, 0, namelen)) {
        pr_crit("jffs2: Error in jffs2_write_dirent() -- name contains zero bytes!\n");
        pr_crit("jffs2: Directory inode #%u, name at *0x%p \"%s\"->ino #%u, name_crc 0x%08x\n", j32_get(rd->parent),
                name, name, j32_get(rd->ino), j32_get(rd->name_crc));
        WARN_ON(1);
        return ERR_PTR<jffs2_dirent_info>(-EIO);
    }
    jffs2_dirent_info* fd = jffs2_alloc_dirent(namelen);
    if (!fd)
        return ERR_PTR<jffs2_dirent_info>(-ENOMEM);
    fd->version = j32_get(rd->version);
    fd->ino = j32_get(rd->ino);
    fd->hash = full_name_hash(nullptr, reinterpret_cast<const char*>(name), namelen);
    fd->type = rd->type;
    memcpy(fd->name, name, namelen);
    fd->name[namelen] = 0;

    mtd_kvec vecs[2] = {{rd, sizeof(*rd)}, {name, namelen}};
    u32 len = u32(sizeof(*rd)) + namelen;
    u32 flash_ofs;
    int ret = write_node(
        c, f, vecs, 2, len, j32_get(rd->version), j32_get(rd->parent), alloc_mode, JFFS2_SUM_DIRENT_SIZE(namelen),
        [&] {
            rd->version = j32_of(++f->highest_version);
            fd->version = f->highest_version;
            rd->node_crc = j32_of(raw_dirent_node_crc(rd));
            return f->highest_version;
        },
        &flash_ofs);
    if (ret) {
        jffs2_free_dirent(fd);
        return ERR_PTR<jffs2_dirent_info>(ret);
    }
    jffs2_node_ref* ref =
        jffs2_enter_written_node(c, flash_ofs | (j32_get(rd->ino) ? REF_PRISTINE : REF_NORMAL), jffs2_pad(len), f->ic);
    if (IS_ERR(ref)) {
        jffs2_free_dirent(fd);
        return ERR_PTR<jffs2_dirent_info>(PTR_ERR(ref));
    }
    fd->raw = ref;
    return fd;
}

int jffs2_write_inode_range(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_inode* ri, const u8* buf, u32 offset,
                            u32 writelen, u32* retlen)
{
    int ret = 0;
    u32 writtenlen = 0;
    bool retried = false;
    while (writelen) {
        u32 alloclen;
        ret = jffs2_reserve_space(c, sizeof(*ri) + JFFS2_MIN_DATA_LEN, &alloclen, ALLOC_NORMAL,
                                  JFFS2_SUM_INODE_SIZE);
        if (ret)
            break;
        mutex_lock(&f->sem);
        u32 datalen = JFFS2_PAGE - (offset & (JFFS2_PAGE - 1));
        if (datalen > writelen)
            datalen = writelen;
        u32 cdatalen = alloclen - sizeof(*ri) < datalen ? alloclen - u32(sizeof(*ri)) : datalen;
        u8* comprbuf = nullptr;
        u16 comprtype =
            jffs2_pick_compress(c, f, const_cast<u8*>(buf), &comprbuf, &datalen, &cdatalen);

        jffs2_inode_node_head(ri, cdatalen);
        ri->ino = j32_of(f->ic->ino);
        ri->version = j32_of(++f->highest_version);
        u32 isize = j32_get(ri->file_size);
        ri->file_size = j32_of(isize > offset + datalen ? isize : offset + datalen);
        ri->offset = j32_of(offset);
        ri->stored_len = j32_of(cdatalen);
        ri->data_len = j32_of(datalen);
        ri->compr = u8(comprtype & 0xff);
        ri->user_compr = u8(comprtype >> 8);
        ri->node_crc = j32_of(raw_inode_node_crc(ri));
        ri->data_crc = j32_of(jffs2_crc(comprbuf, cdatalen));

        jffs2_full_dnode* fn = jffs2_write_dnode(c, f, ri, comprbuf, cdatalen, ALLOC_NORETRY);
        jffs2_compr_buf_free(comprbuf, const_cast<u8*>(buf));
        if (IS_ERR(fn)) {
            ret = int(PTR_ERR(fn));
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            if (!retried) {
                // Once per piece, in fresh space.
                retried = true;
                continue;
            }
            break;
        }
        retried = false;
        ret = jffs2_inode_add_dnode(c, f, fn);
        if (f->metadata) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = nullptr;
        }
        if (ret) {
            jffs2_mark_node_obsolete(c, fn->raw);
            jffs2_free_full_dnode(fn);
            mutex_unlock(&f->sem);
            jffs2_reservation_done(c);
            break;
        }
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        if (!datalen) {
            pr_warn("jffs2: Eep. We didn't actually write any data in jffs2_write_inode_range()\n");
            ret = -EIO;
            break;
        }
        writtenlen += datalen;
        offset += datalen;
        writelen -= datalen;
        buf += datalen;
    }
    *retlen = writtenlen;
    return ret;
}

namespace {

void fill_dirent(jffs2_raw_dirent* rd, u32 parent, u32 version, u32 ino, u32 time, const char* name, u32 namelen,
                 u8 type)
{
    rd->magic = j16_of(JFFS2_MAGIC_BITMASK);
    rd->nodetype = j16_of(JFFS2_NODETYPE_DIRENT);
    rd->totlen = j32_of(sizeof(*rd) + namelen);
    rd->hdr_crc = j32_of(jffs2_crc(rd, 8));
    rd->parent = j32_of(parent);
    rd->version = j32_of(version);
    rd->ino = j32_of(ino);
    rd->mtime = j32_of(time);
    rd->name_len = u8(namelen);
    rd->type = type;
    rd->unused[0] = rd->unused[1] = 0;
    rd->node_crc = j32_of(raw_dirent_node_crc(rd));
    rd->name_crc = j32_of(jffs2_crc(name, namelen));
}

// Writes one directory entry and adds it to the directory's list; the caller holds a
// reservation, this takes the directory's sem. keep_sem: return with it still held.
int write_entry(jffs2_fs_info* c, jffs2_inode_priv* dir_f, u32 ino, u8 type, const char* name, u32 namelen, u32 time,
                int alloc_mode)
{
    jffs2_raw_dirent* rd = jffs2_alloc_raw_dirent();
    if (!rd)
        return -ENOMEM;
    mutex_lock(&dir_f->sem);
    fill_dirent(rd, dir_f->ic->ino, ++dir_f->highest_version, ino, time, name, namelen, type);
    jffs2_dirent_info* fd =
        jffs2_write_dirent(c, dir_f, rd, reinterpret_cast<const u8*>(name), namelen, alloc_mode);
    jffs2_free_raw_dirent(rd);
    if (IS_ERR(fd)) {
        mutex_unlock(&dir_f->sem);
        return int(PTR_ERR(fd));
    }
    jffs2_dirent_list_add(c, fd, &dir_f->dents);
    mutex_unlock(&dir_f->sem);
    return 0;
}

} // namespace

int jffs2_create_entry(jffs2_fs_info* c, jffs2_inode_priv* dir_f, jffs2_inode_priv* f, jffs2_raw_inode* ri,
                       const char* name, u32 namelen)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(*ri), &alloclen, ALLOC_NORMAL, JFFS2_SUM_INODE_SIZE);
    if (ret)
        return ret;
    mutex_lock(&f->sem);
    ri->data_crc = j32_of(0);
    ri->node_crc = j32_of(raw_inode_node_crc(ri));
    jffs2_full_dnode* fn = jffs2_write_dnode(c, f, ri, nullptr, 0, ALLOC_NORMAL);
    if (IS_ERR(fn)) {
        mutex_unlock(&f->sem);
        jffs2_reservation_done(c);
        return int(PTR_ERR(fn));
    }
    f->metadata = fn;
    mutex_unlock(&f->sem);
    jffs2_reservation_done(c);

    ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, ALLOC_NORMAL,
                              JFFS2_SUM_DIRENT_SIZE(namelen));
    if (ret)
        return ret;
    ret = write_entry(c, dir_f, j32_get(ri->ino), DT_REG_JFFS2, name, namelen, j32_get(ri->ctime), ALLOC_NORMAL);
    jffs2_reservation_done(c);
    return ret;
}

int jffs2_link_entry(jffs2_fs_info* c, jffs2_inode_priv* dir_f, u32 ino, u8 type, const char* name, u32 namelen,
                     u32 time)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, ALLOC_NORMAL,
                                  JFFS2_SUM_DIRENT_SIZE(namelen));
    if (ret)
        return ret;
    ret = write_entry(c, dir_f, ino, type, name, namelen, time, ALLOC_NORMAL);
    jffs2_reservation_done(c);
    return ret;
}

int jffs2_unlink_entry(jffs2_fs_info* c, jffs2_inode_priv* dir_f, const char* name, u32 namelen,
                       jffs2_inode_priv* dead_f, u32 time)
{
    u32 alloclen;
    int ret = jffs2_reserve_space(c, sizeof(jffs2_raw_dirent) + namelen, &alloclen, ALLOC_DELETION,
                                  JFFS2_SUM_DIRENT_SIZE(namelen));
    if (ret)
        return ret;
    ret = write_entry(c, dir_f, 0, 0, name, namelen, time, ALLOC_DELETION);
    if (ret) {
        jffs2_reservation_done(c);
        return ret;
    }
    if (dead_f && dead_f->ic) {
        mutex_lock(&dead_f->sem);
        if (dead_f->ic->flags & INOCACHE_IS_DIR) {
            while (dead_f->dents) {
                jffs2_dirent_info* fd = dead_f->dents;
                dead_f->dents = fd->next;
                if (fd->ino)
                    pr_warn("jffs2: Deleting inode #%u with active dentry \"%s\"->ino #%u\n", dead_f->ic->ino,
                            fd->name, fd->ino);
                if (fd->raw)
                    jffs2_mark_node_obsolete(c, fd->raw);
                jffs2_free_dirent(fd);
            }
            dead_f->ic->link_or_parent = 0;
        } else if (dead_f->ic->link_or_parent) {
            dead_f->ic->link_or_parent--;
        }
        mutex_unlock(&dead_f->sem);
    }
    jffs2_reservation_done(c);
    return 0;
}

int jffs2_do_new_inode_number(jffs2_fs_info* c, jffs2_inode_priv* f, u32 mode, jffs2_raw_inode* ri)
{
    jffs2_inode_cache* ic = jffs2_alloc_inode_cache();
    if (!ic)
        return -ENOMEM;
    memset(ic, 0, sizeof(*ic));
    f->ic = ic;
    ic->link_or_parent = 1;
    ic->nodes = reinterpret_cast<jffs2_node_ref*>(ic);
    ic->state = INOCACHE_PRESENT;
    if (int ret = jffs2_inocache_add(c, ic)) {
        f->ic = nullptr;
        jffs2_free_inode_cache(ic);
        return ret;
    }

    memset(ri, 0, sizeof(*ri));
    jffs2_inode_node_head(ri, 0);
    ri->mode = j32_of(mode);
    ri->ino = j32_of(ic->ino);
    ri->version = j32_of(1);
    f->highest_version = 1;
    return 0;
}

} // namespace varnu
