// The garbage collector: after mount it CRC-checks every inode's nodes, then it picks a block
// (collect_block), moves the valid node at the block's collection point to nextblock (copied
// as is when pristine, else rewritten from the in-memory state) and queues the block for
// erasing once nothing valid is left. It runs in the per-mount thread "jffs2_gcd_mtd%d" and,
// synchronously, in reservations and write-buffer flushes.
//
// Locks: alloc_sem before an inode's sem; the inode's sem is released before a page is read
// through the page cache. erase_free_sem keeps the eraser from freeing references while the
// deletion-entry check reads them.
#include "compr.h"
#include "nodemgmt.h"

#include <uapi/varnu/signal.h>
#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/devnum.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/exit.h>
#include <varnu/filemap.h>
#include <varnu/inode.h>
#include <varnu/jiffies.h>
#include <varnu/kthread.h>
#include <varnu/math64.h>
#include <varnu/mm_types.h>
#include <varnu/mtd/mtd.h>
#include <varnu/sched.h>
#include <varnu/sched_policy.h>
#include <varnu/signal.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/timer.h>
#include <varnu/user_namespace.h>

namespace varnu {

namespace {

constexpr u32 JFFS2_GC_THREAD_DELAY = 13;  // ticks between passes: 50 ms at 250 Hz, rounded up

// The list must not be empty and erase_completion_lock must be held. Afterwards the block is on no
// list, so the caller has to record it elsewhere; jffs2_gc_pick_block does so in collect_block.
jffs2_erase_block_info* take_head(jffs2_fs_info* c, list_head* head)
{
    auto* jeb = list_first_entry(head, &jffs2_erase_block_info::list);
    list_unlink(&jeb->list);
    return jeb;
}

} // namespace

// The block to collect, or none. Called with alloc_sem held.
jffs2_erase_block_info* jffs2_gc_pick_block(jffs2_fs_info* c)
{
    // A cheap random draw that weights the lists. If all of them have blocks, 50 of 128 draws take
    // an erasable block, 60 a very dirty one, 16 a dirty one and 2 a clean one. The rare clean
    // block spreads wear to blocks whose data never changes. If the drawn list is empty the test
    // falls through: n = 30 with no erasable block takes a very dirty one.
    u32 n = u32(jiffies) % 128;
    for (;;) {
        spin_lock_guard g(&c->erase_completion_lock);
        list_head* nextlist = nullptr;
        // Blocks that have gone bad but still hold data come first, but only while more than
        // gc_bad_blocks blocks are free, since their nodes need somewhere to go.
        if (!list_empty(&c->bad_used_blocks) && c->nr_free_blocks > c->gc_bad_blocks)
            nextlist = &c->bad_used_blocks;
        else if (n < 50 && !list_empty(&c->erasable_blocks))
            nextlist = &c->erasable_blocks;
        else if (n < 110 && !list_empty(&c->very_dirty_blocks))
            nextlist = &c->very_dirty_blocks;
        else if (n < 126 && !list_empty(&c->dirty_blocks))
            nextlist = &c->dirty_blocks;
        else if (!list_empty(&c->clean_blocks))
            nextlist = &c->clean_blocks;
        else if (!list_empty(&c->dirty_blocks))
            nextlist = &c->dirty_blocks;
        else if (!list_empty(&c->very_dirty_blocks))
            nextlist = &c->very_dirty_blocks;
        else if (!list_empty(&c->erasable_blocks))
            nextlist = &c->erasable_blocks;
        // The only candidates left may be blocks waiting for the write buffer to reach the flash.
        // Padding the buffer out flushes it and can make them erasable, so the choice is made
        // again. The spinlock is dropped first because the flush writes to flash and sleeps.
        if (!nextlist) {
            if (list_empty(&c->erasable_after_flush))
                return nullptr;
            g.unlock();
            (void)jffs2_wbuf_pad_out(c);
            continue;
        }
        // From here until it is queued for erasing, the block is reachable only through
        // collect_block. gc_node starts at its first node and moves forward as passes go on; a
        // block without any node could never be finished, hence the BUG.
        jffs2_erase_block_info* ret = take_head(c, nextlist);
        c->collect_block = ret;
        ret->gc_node = ret->first_node;
        if (!ret->gc_node) {
            pr_warn("jffs2: Eep. ret->gc_node for block at 0x%08x is NULL\n", ret->offset);
            BUG();
        }
        // Wasted space is turned into dirty space in the block and in the totals alike, so both
        // sums stay the same. With 100 wasted and 400 dirty bytes the block ends at 0 and 500.
        if (ret->wasted_bytes) {
            ret->dirty_size += ret->wasted_bytes;
            c->wasted_bytes -= ret->wasted_bytes;
            c->dirty_size += ret->wasted_bytes;
            ret->wasted_bytes = 0;
        }
        return ret;
    }
}

namespace {

u32 clamp_seconds(s64 s) { return s < 0 ? 0 : s > 0xffffffffll ? 0xffffffffu : u32(s); }

// The fields every rewritten data node takes from the inode.
void fill_from_inode(jffs2_raw_inode* ri, inode* i)
{
    ri->mode = j32_of(i->i_mode);
    ri->uid = j16_of(u16(from_kuid(&init_user_ns, i->i_uid)));
    ri->gid = j16_of(u16(from_kgid(&init_user_ns, i->i_gid)));
    ri->atime = j32_of(clamp_seconds(i->i_atime.tv_sec));
    ri->mtime = j32_of(clamp_seconds(i->i_mtime.tv_sec));
    ri->ctime = j32_of(clamp_seconds(i->i_ctime.tv_sec));
}

// Takes the file length from the fragment tree rather than from i_size, which may lag behind the
// nodes already written. i_size serves only when there are no fragments.
u32 last_frag_end(jffs2_inode_priv* f, inode* i)
{
    jffs2_node_frag* last = frag_last(&f->fragtree);
    return last ? frag_end(last) : u32(i->i_size);
}

// The last 8 bytes, the data and node check values, are left out. data_crc can therefore be set
// after node_crc without spoiling it.
u32 node_crc(const jffs2_raw_inode* ri) { return jffs2_crc(ri, sizeof(*ri) - 8); }

// A check value of a node to be copied as it is proved wrong: which one, of what kind of node
// ("" for the header, "data " or "dirent "), where, and the two values.
void pristine_crc_failed(const char* which, const char* kind, u32 ofs, u32 read, u32 calculated)
{
    pr_warn("jffs2: %s CRC failed on REF_PRISTINE %snode at 0x%08x: Read 0x%08x, calculated 0x%08x\n", which, kind, ofs,
            read, calculated);
}

// Moves a node byte for byte to nextblock, keeping its version, after proving its check values.
// -EBADFD means that it cannot be moved as it is, for lack of room or a failed check, and asks the
// caller to rewrite it from memory; other errors are final. On success raw is obsolete and the new
// reference belongs to ic.
int jffs2_gc_copy_pristine(jffs2_fs_info* c, jffs2_inode_cache* ic, jffs2_node_ref* raw)
{
    jffs2_erase_block_info* oldjeb = jffs2_block_of(c, jffs2_ref_ofs(raw));
    u32 rawlen = jffs2_ref_len(c, oldjeb, raw);
    u32 alloclen;
    // For a node of an inode only a modest amount is asked for. Demanding the full length could
    // waste the tail of the block, where a rewritten node, split in two, might still fit. Without
    // an ic there is no way to rewrite, so the full length is demanded.
    u32 want = ic && rawlen > JFFS2_DIRTY_ENOUGH ? JFFS2_DIRTY_ENOUGH : rawlen;
    int ret = jffs2_reserve_space_gc(c, want, &alloclen, rawlen);
    if (ret)
        return ret;
    if (alloclen < rawlen)
        return -EBADFD;  // does not fit as it is: rewritten instead

    auto* node = static_cast<u8*>(kmalloc(rawlen, GFP_KERNEL));
    if (!node)
        return -ENOMEM;
    size_t retlen = 0;
    ret = jffs2_flash_read(c, jffs2_ref_ofs(raw), rawlen, &retlen, node);
    if (!ret && retlen != rawlen)
        ret = -EIO;
    if (ret)
        goto out_node;
    {
        auto* hdr = reinterpret_cast<jffs2_node_header*>(node);
        // The header check value covers the first 8 bytes: magic, node type and total length. It
        // is checked first, because the type read from it decides which checks follow.
        u32 crc = jffs2_crc(node, 8);
        if (crc != j32_get(hdr->hdr_crc)) {
            pristine_crc_failed("Header", "", jffs2_ref_ofs(raw), j32_get(hdr->hdr_crc), crc);
            ret = -EBADFD;
            goto out_node;
        }
        switch (j16_get(hdr->nodetype)) {
        case JFFS2_NODETYPE_INODE: {
            auto* ri = reinterpret_cast<jffs2_raw_inode*>(node);
            crc = node_crc(ri);
            if (rawlen < sizeof(*ri) || crc != j32_get(ri->node_crc)) {
                pristine_crc_failed("Node", "data ", jffs2_ref_ofs(raw), j32_get(ri->node_crc), crc);
                ret = -EBADFD;
                goto out_node;
            }
            u32 csize = j32_get(ri->stored_len);
            if (j32_get(ri->data_len) && sizeof(*ri) + csize <= rawlen) {
                crc = jffs2_crc(node + sizeof(*ri), csize);
                if (crc != j32_get(ri->data_crc)) {
                    pristine_crc_failed("Data", "data ", jffs2_ref_ofs(raw), j32_get(ri->data_crc), crc);
                    ret = -EBADFD;
                    goto out_node;
                }
            }
            break;
        }
        case JFFS2_NODETYPE_DIRENT: {
            auto* rd = reinterpret_cast<jffs2_raw_dirent*>(node);
            crc = jffs2_crc(rd, sizeof(*rd) - 8);
            if (rawlen < sizeof(*rd) || crc != j32_get(rd->node_crc)) {
                pristine_crc_failed("Node", "dirent ", jffs2_ref_ofs(raw), j32_get(rd->node_crc), crc);
                ret = -EBADFD;
                goto out_node;
            }
            // Names are kept in memory as C strings and gc_dirent measures them with strlen, so a
            // zero byte inside a name would cut it short. Such a node, or one whose name runs past
            // its end, is not copied.
            if (sizeof(*rd) + rd->name_len > rawlen || memchr(rd->name, 0, rd->name_len)) {
                pr_warn("jffs2: Name in dirent node at 0x%08x contains zeroes\n", jffs2_ref_ofs(raw));
                ret = -EBADFD;
                goto out_node;
            }
            if (rd->name_len) {
                crc = jffs2_crc(rd->name, rd->name_len);
                if (crc != j32_get(rd->name_crc)) {
                    pristine_crc_failed("Name", "dirent ", jffs2_ref_ofs(raw), j32_get(rd->name_crc), crc);
                    ret = -EBADFD;
                    goto out_node;
                }
            }
            break;
        }
        default:
            // Without an ic the node is a clean marker or of an unknown type. Nothing can be
            // rebuilt in its place, so it is copied on the strength of its header check alone.
            if (ic) {
                pr_warn("jffs2: Unknown node type for REF_PRISTINE node at 0x%08x: 0x%04x\n", jffs2_ref_ofs(raw),
                        j16_get(hdr->nodetype));
                ret = -EBADFD;
                goto out_node;
            }
            break;
        }
    }
    // A failed write is tried once more. The address is worked out anew on each round, because the
    // second reservation may have moved on to another nextblock.
    for (bool retried = false;;) {
        u32 phys_ofs = jffs2_block_end(c, c->nextblock);
        retlen = 0;
        ret = jffs2_flash_write(c, phys_ofs, rawlen, &retlen, node);
        if (!ret && retlen == rawlen) {
            jffs2_node_ref* nraw = jffs2_enter_written_node(c, phys_ofs | REF_PRISTINE, rawlen, ic);
            if (IS_ERR(nraw)) {
                ret = int(PTR_ERR(nraw));
                break;
            }
            // The old node is given up only after its copy is on flash and entered. In the other
            // order, an error in between would leave no valid copy.
            jffs2_mark_node_obsolete(c, raw);
            ret = 0;
            break;
        }
        pr_notice("jffs2: Write of %d bytes at 0x%08x failed. returned %d, retlen %zd\n", int(rawlen), phys_ofs, ret,
                  retlen);
        // If any byte got out, the space is used up and is entered as obsolete, at full length, so
        // that nothing is written over it. If the driver reports none, the space stays free.
        if (retlen)
            (void)jffs2_enter_written_node(c, phys_ofs | REF_OBSOLETE, rawlen, nullptr);
        else
            pr_notice("jffs2: Not marking the space at 0x%08x as dirty because the flash driver returned retlen "
                      "zero\n",
                      phys_ofs);
        if (retried) {
            ret = ret ? ret : -EIO;
            break;
        }
        retried = true;
        int r = jffs2_reserve_space_gc(c, rawlen, &alloclen, rawlen);
        if (r) {
            ret = r;
            break;
        }
    }
out_node:
    kfree(node);
    return ret;
}

// Device numbers as the directory code stores them: the old 16-bit form when it fits.
u32 encode_dev(dev_t rdev, u8* out)
{
    unsigned major = MAJOR(rdev), minor = rdev & MINORMASK;
    if (major < 256 && minor < 256) {
        u16 v = cpu_to_be16(u16(major << 8 | minor));
        memcpy(out, &v, 2);
        return 2;
    }
    // The bytes must match what jffs2_iget decodes: major 8, minor 300 gives 0x10082c, stored
    // big-endian, while major 8, minor 1 takes the two-byte path as 0x0801.
    u32 v = cpu_to_be32((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
    memcpy(out, &v, 4);
    return 4;
}

// Rewrites the node that holds an inode's attributes, together with its payload: the device
// number, packed again from i_rdev, or the symlink target, read back from the old node. Other
// kinds of inode have no payload. Called with f->sem held; on an error the old node stays in place
// and valid.
int gc_metadata(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_full_dnode* fn)
{
    inode* i = jffs2_vfs_inode(f);
    u8 devbuf[4];
    u8* mdata = nullptr;
    u32 mdatalen = 0;
    bool allocated = false;
    if (S_ISCHR(i->i_mode) || S_ISBLK(i->i_mode)) {
        mdatalen = encode_dev(i->i_rdev, devbuf);
        mdata = devbuf;
    } else if (S_ISLNK(i->i_mode)) {
        mdatalen = fn->size;
        mdata = static_cast<u8*>(kmalloc(mdatalen ? mdatalen : 1, GFP_KERNEL));
        if (!mdata) {
            pr_warn("jffs2: kmalloc of mdata failed in jffs2_garbage_collect_metadata()\n");
            return -ENOMEM;
        }
        allocated = true;
        int ret = jffs2_dnode_read_data(c, f, fn, mdata, 0, mdatalen);
        if (ret) {
            pr_warn("jffs2: read of old metadata failed in jffs2_garbage_collect_metadata(): %d\n", ret);
            kfree(mdata);
            return ret;
        }
    }
    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + mdatalen, &alloclen, JFFS2_SUM_INODE_SIZE);
    if (ret) {
        pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_metadata failed: %d\n",
                sizeof(jffs2_raw_inode) + mdatalen, ret);
        if (allocated)
            kfree(mdata);
        return ret;
    }
    jffs2_raw_inode ri = {};
    jffs2_inode_node_head(&ri, mdatalen);
    ri.ino = j32_of(f->ic->ino);
    ri.version = j32_of(++f->highest_version);
    fill_from_inode(&ri, i);
    ri.file_size = j32_of(last_frag_end(f, i));
    ri.stored_len = j32_of(mdatalen);
    ri.data_len = j32_of(mdatalen);
    ri.compr = JFFS2_COMPR_NONE;
    ri.node_crc = j32_of(node_crc(&ri));
    ri.data_crc = j32_of(jffs2_crc(mdata, mdatalen));
    jffs2_full_dnode* new_fn = jffs2_write_dnode(c, f, &ri, mdata, mdatalen, ALLOC_GC);
    if (allocated)
        kfree(mdata);
    if (IS_ERR(new_fn)) {
        pr_warn("jffs2: Error writing new dnode: %ld\n", PTR_ERR(new_fn));
        return int(PTR_ERR(new_fn));
    }
    // fn is retired only after its successor is written, so a failure above leaves f->metadata
    // pointing at a usable node.
    jffs2_mark_node_obsolete(c, fn->raw);
    jffs2_free_full_dnode(fn);
    f->metadata = new_fn;
    return 0;
}

// Builds the entry again from memory under the next version number, so it wins over the copy being
// moved. It serves both live entries and deletion entries that are still needed, for which fd->ino
// is 0.
int gc_dirent(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_dirent_info* fd)
{
    inode* i = jffs2_vfs_inode(f);
    u32 namelen = u32(strlen(fd->name));
    jffs2_raw_dirent rd = {};
    rd.magic = j16_of(JFFS2_MAGIC_BITMASK);
    rd.nodetype = j16_of(JFFS2_NODETYPE_DIRENT);
    rd.totlen = j32_of(sizeof(rd) + namelen);
    rd.hdr_crc = j32_of(jffs2_crc(&rd, 8));
    rd.parent = j32_of(f->ic->ino);
    rd.version = j32_of(++f->highest_version);
    rd.ino = j32_of(fd->ino);
    u32 mt = clamp_seconds(i->i_mtime.tv_sec);
    // A directory entry carries one time for both mtime and ctime of the directory. If they
    // differ, as after an explicit utime, no single value is right, so 0 is stored.
    rd.mtime = j32_of(mt == clamp_seconds(i->i_ctime.tv_sec) ? mt : 0);
    rd.name_len = u8(namelen);
    rd.type = fd->type;
    rd.node_crc = j32_of(jffs2_crc(&rd, sizeof(rd) - 8));
    rd.name_crc = j32_of(jffs2_crc(fd->name, namelen));
    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(rd) + namelen, &alloclen, JFFS2_SUM_DIRENT_SIZE(namelen));
    if (ret) {
        pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_dirent failed: %d\n",
                sizeof(rd) + namelen, ret);
        return ret;
    }
    jffs2_dirent_info* new_fd =
        jffs2_write_dirent(c, f, &rd, reinterpret_cast<const u8*>(fd->name), namelen, ALLOC_GC);
    if (IS_ERR(new_fd)) {
        pr_warn("jffs2: jffs2_write_dirent in garbage_collect_dirent failed: %ld\n", PTR_ERR(new_fd));
        return int(PTR_ERR(new_fd));
    }
    // Neither fd nor its node is retired in this function; replacing the old entry of the same
    // name is left to the list insertion. fd should not be used after this call.
    jffs2_dirent_list_add(c, new_fd, &f->dents);
    return 0;
}

// A deletion entry has to stay on flash only while an older entry that it hides still exists
// there. This searches the inode's obsolete nodes for one; if it finds it, the deletion entry is
// rewritten, otherwise it is dropped for good.
int gc_deletion_dirent(jffs2_fs_info* c, jffs2_erase_block_info* jeb, jffs2_inode_priv* f, jffs2_dirent_info* fd)
{
    u32 name_len = u32(strlen(fd->name));
    u32 name_crc = jffs2_crc(fd->name, name_len);
    // An older entry of this name, obsolete only in memory, in another block would come back
    // at the next mount without this deletion entry: then it is rewritten. Its node is as long
    // as this one; the space of its obsolete reference can be longer, for the scan adds the
    // padding or dirty space that follows an obsolete node to it.
    const u32 rawlen = jffs2_pad(u32(sizeof(jffs2_raw_dirent)) + name_len);
    auto* rd = static_cast<jffs2_raw_dirent*>(kmalloc(sizeof(jffs2_raw_dirent) + name_len + 1, GFP_KERNEL));
    if (!rd)
        return -ENOMEM;
    bool needed = false;
    {
        mutex_guard m(&c->erase_free_sem);
        jffs2_inode_cache* ic = f->ic;
        auto* end = reinterpret_cast<jffs2_node_ref*>(ic);
        // The chain of a directory's references ends by pointing back at its ic, which is why that
        // address serves as the end mark.
        for (jffs2_node_ref* raw = ic->nodes; raw && raw != end; raw = raw->chain) {
            cond_resched();
            if (!jffs2_ref_is_obsolete(raw))
                continue;
            jffs2_erase_block_info* rjeb = jffs2_block_of(c, jffs2_ref_ofs(raw));
            // An old entry in the block being collected does not count, for it will be erased
            // along with the deletion entry. References shorter than the wanted node cannot hold
            // this name.
            if (rjeb == jeb || jffs2_ref_len(c, rjeb, raw) < rawlen)
                continue;
            size_t retlen = 0;
            u32 readlen = sizeof(jffs2_raw_dirent) + name_len;
            int ret = jffs2_flash_read(c, jffs2_ref_ofs(raw), readlen, &retlen, reinterpret_cast<u8*>(rd));
            if (ret) {
                pr_warn("jffs2: %s(): Read error (%d) reading obsolete node at %08x\n",
                        "jffs2_garbage_collect_deletion_dirent", ret, jffs2_ref_ofs(raw));
                continue;
            }
            if (retlen != readlen) {
                pr_warn("jffs2: %s(): Short read (%zd not %u) reading header from obsolete node at %08x\n",
                        "jffs2_garbage_collect_deletion_dirent", retlen, readlen, jffs2_ref_ofs(raw));
                continue;
            }
            // Only a live entry of exactly this name matters. The check value and length sort out
            // most others before the bytes are compared, and an entry with inode number 0 is
            // itself a deletion, which brings nothing back.
            if (j16_get(rd->nodetype) != JFFS2_NODETYPE_DIRENT || j32_get(rd->name_crc) != name_crc ||
                rd->name_len != name_len || !j32_get(rd->ino) || memcmp(rd->name, fd->name, name_len))
                continue;
            needed = true;
            break;
        }
    }
    kfree(rd);
    if (needed)
        return gc_dirent(c, f, fd);
    // Walking the link pointers lets the first entry be removed in the same way as one in the
    // middle. The entry leaves the list before its node is marked and its memory freed, so
    // f->dents never points at freed memory.
    jffs2_dirent_info** prev = &f->dents;
    while (*prev && *prev != fd)
        prev = &(*prev)->next;
    if (*prev)
        *prev = fd->next;
    else
        pr_warn("jffs2: Deletion dirent \"%s\" not found in list for ino #%u\n", fd->name, f->ic->ino);
    jffs2_mark_node_obsolete(c, fd->raw);
    jffs2_free_dirent(fd);
    return 0;
}

// Rewrites a hole node. A hole in one piece gets a fresh node with a new version. One split by
// later writes has to keep its old version and range, or the new node would win over the data
// written into its middle.
int gc_hole(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_full_dnode* fn, u32 start, u32 end)
{
    inode* i = jffs2_vfs_inode(f);
    jffs2_raw_inode ri = {};
    bool fresh = true;
    // More than one fragment means that a later node covers part of the hole. Say the hole spans 0
    // to 12288 and data was written at 4096 to 8192: a new version over the whole range would hide
    // that data. The old header is read back to reuse its version, offset and length.
    if (fn->frags > 1) {
        size_t readlen = 0;
        int ret = jffs2_flash_read(c, jffs2_ref_ofs(fn->raw), sizeof(ri), &readlen, reinterpret_cast<u8*>(&ri));
        if (ret || readlen != sizeof(ri)) {
            pr_warn("jffs2: Node read failed in jffs2_garbage_collect_hole. Ret %d, retlen %zd. Data will be lost "
                    "by writing new hole node\n",
                    ret, readlen);
        } else if (j16_get(ri.nodetype) != JFFS2_NODETYPE_INODE) {
            pr_warn("jffs2: %s(): Node at 0x%08x had node type 0x%04x instead of JFFS2_NODETYPE_INODE(0x%04x)\n",
                    "jffs2_garbage_collect_hole", jffs2_ref_ofs(fn->raw), j16_get(ri.nodetype),
                    JFFS2_NODETYPE_INODE);
            return -EIO;
        } else if (j32_get(ri.totlen) != sizeof(ri)) {
            pr_warn("jffs2: %s(): Node at 0x%08x had totlen 0x%x instead of expected 0x%zx\n",
                    "jffs2_garbage_collect_hole", jffs2_ref_ofs(fn->raw), j32_get(ri.totlen), sizeof(ri));
            return -EIO;
        } else if (node_crc(&ri) != j32_get(ri.node_crc)) {
            pr_warn("jffs2: %s: Node at 0x%08x had CRC 0x%08x which doesn't match calculated CRC 0x%08x\n",
                    "jffs2_garbage_collect_hole", jffs2_ref_ofs(fn->raw), j32_get(ri.node_crc), node_crc(&ri));
            pr_warn("jffs2: Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
                    f->ic->ino);
        } else if (ri.compr != JFFS2_COMPR_ZERO) {
            pr_warn("jffs2: %s(): Node 0x%08x wasn't a hole node!\n", "jffs2_garbage_collect_hole",
                    jffs2_ref_ofs(fn->raw));
            pr_warn("jffs2: Data in the range 0x%08x to 0x%08x of inode #%u will be lost\n", start, end,
                    f->ic->ino);
        } else {
            fresh = false;
        }
    }
    // Reached for a hole in one piece, and also when the old header could not be read or did not
    // prove to be a hole. The node then covers start to end under the next version.
    if (fresh) {
        memset(&ri, 0, sizeof(ri));
        jffs2_inode_node_head(&ri, 0);
        ri.ino = j32_of(f->ic->ino);
        ri.version = j32_of(++f->highest_version);
        ri.offset = j32_of(start);
        ri.data_len = j32_of(end - start);
        ri.stored_len = j32_of(0);
        ri.compr = JFFS2_COMPR_ZERO;
    }
    fill_from_inode(&ri, i);
    ri.file_size = j32_of(last_frag_end(f, i));
    ri.data_crc = j32_of(0);
    ri.node_crc = j32_of(node_crc(&ri));
    u32 alloclen;
    int ret = jffs2_reserve_space_gc(c, sizeof(ri), &alloclen, JFFS2_SUM_INODE_SIZE);
    if (ret) {
        pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_hole failed: %d\n", sizeof(ri), ret);
        return ret;
    }
    jffs2_full_dnode* new_fn = jffs2_write_dnode(c, f, &ri, nullptr, 0, ALLOC_GC);
    if (IS_ERR(new_fn)) {
        pr_warn("jffs2: Error writing new hole node: %ld\n", PTR_ERR(new_fn));
        return int(PTR_ERR(new_fn));
    }
    // Equal versions mean that the node is the newest of the inode, so it can go in through the
    // normal insertion, which sorts out the overlaps. It also carries the attributes, so a
    // separate metadata node is no longer needed.
    if (j32_get(ri.version) == f->highest_version) {
        ret = jffs2_inode_add_dnode(c, f, new_fn);
        if (f->metadata) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = nullptr;
        }
        return ret;
    }
    // The old version was kept: the new node takes over exactly the old node's fragments.
    jffs2_ref_set_state(new_fn->raw, REF_NORMAL);
    // The normal insertion would treat this node as the newest, so the fragments are handed over
    // by hand. Only those that still point at fn change owner; pieces covered by later data keep
    // theirs. The counts move in step, one up and one down.
    for (jffs2_node_frag* frag = jffs2_frag_lookup(&f->fragtree, fn->ofs); frag && frag->ofs < fn->ofs + fn->size;
         frag = frag_next(frag)) {
        if (frag->node == fn) {
            frag->node = new_fn;
            new_fn->frags++;
            fn->frags--;
        }
    }
    // After the handover fn must own nothing and new_fn at least one fragment. Otherwise freeing
    // fn below would leave fragments pointing at freed memory.
    if (fn->frags) {
        pr_warn("jffs2: %s(): Old node still has frags!\n", "jffs2_garbage_collect_hole");
        BUG();
    }
    if (!new_fn->frags) {
        pr_warn("jffs2: %s(): New node has no frags!\n", "jffs2_garbage_collect_hole");
        BUG();
    }
    jffs2_mark_node_obsolete(c, fn->raw);
    jffs2_free_full_dnode(fn);
    return 0;
}

// Merging makes the neighbour's node obsolete, which pays only if its block is being collected or
// is dirty anyway. Merging out of clean blocks would keep the collector busy dirtying what it
// wrote before. A hole without a node has nothing to merge.
bool frag_worth_merging(jffs2_fs_info* c, jffs2_node_frag* frag)
{
    if (!frag->node)
        return false;
    jffs2_erase_block_info* jeb = jffs2_block_of(c, jffs2_ref_ofs(frag->node->raw));
    return jeb == c->collect_block || jffs2_is_dirty(jeb->dirty_size + jeb->wasted_bytes);
}

// Rewrites file data from the page cache, so it is compressed afresh and can take in its
// neighbours in the page. Entered and left with f->sem held, but the lock is dropped in between
// while the page is read.
int gc_dnode(jffs2_fs_info* c, jffs2_inode_priv* f, u32 start, u32 end)
{
    inode* i = jffs2_vfs_inode(f);
    u32 orig_end = end;
    u32 page_start = start & ~(JFFS2_PAGE - 1);
    // Merging writes more than was asked for, so it is done only while free and soon-to-be-free
    // blocks exceed gc_merge_blocks. When space is tight, just the given range is written.
    if (c->nr_free_blocks + c->nr_erasing_blocks > c->gc_merge_blocks) {
        // Plenty of space: merge the page's neighbouring fragments into the new node.
        jffs2_node_frag* frag = jffs2_frag_lookup(&f->fragtree, start);
        // Take fragments at 0, 1000 and 2000 in a 4096-byte page, with start at 2000. The one at
        // 1000 does not reach the page start, a sign of fragmentation, and is merged outright, so
        // start becomes 1000. The one at 0 is merged only if frag_worth_merging agrees. The upward
        // walk does the same towards the page end.
        while (frag && (frag = frag_prev(frag)) && frag->ofs >= page_start) {
            if (frag->ofs > page_start) {
                start = frag->ofs;
                continue;
            }
            if (frag_worth_merging(c, frag))
                start = frag->ofs;
            break;
        }
        u32 page_end = page_start + JFFS2_PAGE;
        frag = jffs2_frag_lookup(&f->fragtree, end - 1);
        while (frag && (frag = frag_next(frag)) && frag_end(frag) <= page_end) {
            if (frag_end(frag) < page_end) {
                end = frag_end(frag);
                continue;
            }
            if (frag_worth_merging(c, frag))
                end = frag_end(frag);
            break;
        }
    }
    // A page lock comes before an inode's sem, and filling the page needs that sem itself, so
    // holding it here would deadlock. alloc_sem stays held throughout, which keeps others from
    // writing new nodes meanwhile.
    mutex_unlock(&f->sem);
    page* pg = read_cache_page(i->i_mapping, start / JFFS2_PAGE, jffs2_page_fill_unlock, i);
    mutex_lock(&f->sem);
    if (IS_ERR(pg)) {
        pr_warn("jffs2: read_cache_page() returned error: %ld\n", PTR_ERR(pg));
        return int(PTR_ERR(pg));
    }
    u8* pg_ptr = static_cast<u8*>(page_address(pg));
    int ret = 0;
    u32 offset = start;
    // The loop ends once the original range is covered, even if end was moved further by merging.
    // Bytes beyond orig_end are still valid in their own nodes, so writing them is a bonus, not a
    // duty.
    while (offset < orig_end) {
        u32 alloclen;
        ret = jffs2_reserve_space_gc(c, sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, &alloclen,
                                     JFFS2_SUM_INODE_SIZE);
        if (ret) {
            pr_warn("jffs2: jffs2_reserve_space_gc of %zd bytes for garbage_collect_dnode failed: %d\n",
                    sizeof(jffs2_raw_inode) + JFFS2_MIN_DATA_LEN, ret);
            break;
        }
        // cdatalen is the room for stored bytes and datalen the file bytes still wanted.
        // jffs2_pick_compress may lower both to what it fitted in, so one range can take several
        // nodes. With 3000 bytes left and 2000 consumed, the next round starts 2000 further on
        // with 1000 to go.
        u32 cdatalen = alloclen - u32(sizeof(jffs2_raw_inode));
        u32 datalen = end - offset;
        if (cdatalen > datalen)
            cdatalen = datalen;
        u8* writebuf = pg_ptr + (offset & (JFFS2_PAGE - 1));
        u8* comprbuf = nullptr;
        u16 comprtype = jffs2_pick_compress(c, f, writebuf, &comprbuf, &datalen, &cdatalen);
        jffs2_raw_inode ri = {};
        jffs2_inode_node_head(&ri, cdatalen);
        ri.ino = j32_of(f->ic->ino);
        ri.version = j32_of(++f->highest_version);
        fill_from_inode(&ri, i);
        ri.file_size = j32_of(u32(i->i_size));
        ri.offset = j32_of(offset);
        ri.stored_len = j32_of(cdatalen);
        ri.data_len = j32_of(datalen);
        // The compressor result packs two values: the low byte is the method used and the high
        // byte goes into user_compr.
        ri.compr = u8(comprtype & 0xff);
        ri.user_compr = u8(comprtype >> 8);
        ri.node_crc = j32_of(node_crc(&ri));
        ri.data_crc = j32_of(jffs2_crc(comprbuf, cdatalen));
        jffs2_full_dnode* new_fn = jffs2_write_dnode(c, f, &ri, comprbuf, cdatalen, ALLOC_GC);
        jffs2_compr_buf_free(comprbuf, writebuf);
        if (IS_ERR(new_fn)) {
            pr_warn("jffs2: Error writing new dnode: %ld\n", PTR_ERR(new_fn));
            ret = int(PTR_ERR(new_fn));
            break;
        }
        ret = jffs2_inode_add_dnode(c, f, new_fn);
        offset += datalen;
        if (f->metadata) {
            jffs2_mark_node_obsolete(c, f->metadata->raw);
            jffs2_free_full_dnode(f->metadata);
            f->metadata = nullptr;
        }
        // A node that took in no file bytes would leave offset where it was and the loop would
        // never end, so this counts as a reason to stop.
        if (ret || !datalen)
            break;
    }
    put_page(pg);
    return ret;
}

// Finds out what raw is to its inode (metadata, file data, hole or directory entry) and hands it
// to the matching function. The caller holds alloc_sem; f->sem is taken here and held for the
// whole move.
int jffs2_gc_live_node(jffs2_fs_info* c, jffs2_erase_block_info* jeb, jffs2_node_ref* raw, jffs2_inode_priv* f)
{
    mutex_guard m(&f->sem);
    // The block or the node may have changed while the inode was being fetched and the lock
    // awaited. An obsolete node needs no move any more, so this is a success.
    if (c->collect_block != jeb || jffs2_ref_is_obsolete(raw))
        return 0;
    if (f->metadata && f->metadata->raw == raw)
        return gc_metadata(c, f, f->metadata);

    jffs2_full_dnode* fn = nullptr;
    u32 start = 0, end = 0, nrfrags = 0;
    // Collects the range that the node still covers, from its first fragment to the end of its
    // last. The walk stops once as many fragments have been seen as the node owns, which spares
    // the rest of the tree.
    for (jffs2_node_frag* frag = frag_first(&f->fragtree); frag; frag = frag_next(frag)) {
        if (!frag->node || frag->node->raw != raw)
            continue;
        if (!nrfrags++)
            start = frag->ofs;
        end = frag_end(frag);
        fn = frag->node;
        if (nrfrags == frag->node->frags)
            break;
    }
    if (fn) {
        // A pristine node is first moved as it is, which keeps its version and saves compressing
        // it. The copy's reference then stands at the head of the inode's node list, where the
        // record picks it up. Only -EBADFD falls through to rewriting.
        if (jffs2_ref_state(raw) == REF_PRISTINE) {
            int ret = jffs2_gc_copy_pristine(c, f->ic, raw);
            if (!ret) {
                // The record follows its node to the copy.
                fn->raw = f->ic->nodes;
                return 0;
            }
            if (ret != -EBADFD)
                return ret;
        }
        // A node spanning pages can only be a hole: data nodes never cross a page.
        if (start / JFFS2_PAGE != (end - 1) / JFFS2_PAGE)
            return gc_hole(c, f, fn, start, end);
        return gc_dnode(c, f, start, end);
    }
    for (jffs2_dirent_info* fd = f->dents; fd; fd = fd->next) {
        if (fd->raw != raw)
            continue;
        // Inode number 0 marks a deletion entry, which may turn out to be no longer needed; a live
        // entry always has to be written again.
        return fd->ino ? gc_dirent(c, f, fd) : gc_deletion_dirent(c, jeb, f, fd);
    }
    pr_warn("jffs2: Raw node at 0x%08x wasn't in node lists for ino #%u\n", jffs2_ref_ofs(raw), f->ic->ino);
    if (jffs2_ref_is_obsolete(raw)) {
        pr_warn("jffs2: But it's obsolete so we don't mind too much\n");
        return 0;
    }
    BUG();
    return -EIO;
}

// The next inode that still needs its CRC check, in hash order from the cursor, which then
// moves past it; none once the walk has passed the last bucket (the cursor is then set for the
// next walk). The cursor is wider than an inode number: an entry near the top of the range plus
// the hash size would otherwise wrap into its own bucket and be picked again for ever.
jffs2_inode_cache* next_unchecked_inode(jffs2_fs_info* c)
{
    spin_lock_guard g(&c->inocache_lock);
    const u32 size = u32(c->inocache_hashsize);
    u32 bucket;
    (void)u64_div_rem32(c->checked_ino, size, &bucket);
    for (u32 b = bucket; b < size; b++) {
        for (jffs2_inode_cache* p = c->inocache_list[b]; p; p = p->hash_next) {
            // Only the first bucket can hold entries already handled. With 128 buckets, taking
            // inode 5 sets the cursor to 133, which falls into bucket 5 again: inode 5 is now
            // below the cursor and skipped, and 133 is next. Later buckets are searched from their
            // start.
            if (b == bucket && p->ino < c->checked_ino)
                continue;
            if (p->state != INOCACHE_PRESENT && p->state != INOCACHE_ABSENT) {
                c->checked_ino = u64(p->ino) + size;
                return p;
            }
        }
    }
    c->checked_ino = ((u64(c->highest_ino) + size + 1) & ~u64(size)) - 1;
    return nullptr;
}

} // namespace

// Does one unit of work: checks one inode, or erases a block, or moves one node. Callers repeat it
// until they have what they need. 0 means that it is worth calling again, -EAGAIN that an erase is
// under way, and -ENOSPC that no progress is possible.
int jffs2_garbage_collect_pass(jffs2_fs_info* c)
{
    if (mutex_lock_interruptible(&c->alloc_sem))
        return -EINTR;

    bool xattr_checked = false;
    for (;;) {
        spin_lock(&c->erase_completion_lock);
        // Breaks out with erase_completion_lock still held; the test of the erase lists after the
        // loop relies on that. While unchecked bytes remain, the space figures are not final and
        // no block is collected.
        if (!c->unchecked_bytes)
            break;
        spin_unlock(&c->erase_completion_lock);
        // The extended attributes are checked once per pass, before any inode, and then the count
        // is looked at again, since this alone may have settled the remainder.
        if (!xattr_checked) {
            xattr_checked = true;
            jffs2_xattr_verify_unchecked(c);
            continue;
        }
        jffs2_inode_cache* ic = next_unchecked_inode(c);
        if (!ic) {
            pr_crit("jffs2: Checked all inodes but still 0x%x bytes of unchecked space?\n", c->unchecked_bytes);
            mutex_unlock(&c->alloc_sem);
            return -ENOSPC;
        }
        // An inode without links is not worth checking. Its attribute references are dropped and
        // the walk goes on; the cursor has already moved past it.
        if (!ic->link_or_parent) {
            jffs2_xattr_drop_inode_refs(c, ic);
            continue;
        }
        switch (ic->state) {
        case INOCACHE_CHECKING:
        case INOCACHE_GC:
            pr_warn("jffs2: Inode #%u is in state %d during CRC check phase!\n", ic->ino, ic->state);
            BUG();
            break;
        case INOCACHE_READING: {
            // Another task is reading this inode, and its nodes are not settled until that is
            // over. The cursor goes back to it so that the next pass looks at it again, and
            // alloc_sem is released before the sleep so that writers are not held up.
            c->checked_ino = ic->ino;
            mutex_unlock(&c->alloc_sem);
            wait_event(&c->inocache_wq, [&] { return ic->state != INOCACHE_READING; });
            return 0;
        }
        case INOCACHE_UNCHECKED:
            break;
        default:
            BUG();
        }
        // The state marks the inode as busy for the length of the check. It ends as
        // INOCACHE_ABSENT, checked but not in memory, even after an error, so a bad inode is not
        // picked again for ever.
        jffs2_inocache_set_state(c, ic, INOCACHE_CHECKING);
        int ret = jffs2_inode_crc_check(c, ic);
        if (ret)
            pr_warn("jffs2: Returned error for crccheck of ino #%u. Expect badness...\n", ic->ino);
        jffs2_inocache_set_state(c, ic, INOCACHE_ABSENT);
        mutex_unlock(&c->alloc_sem);
        return ret;
    }

    // Finishing an erase yields a free block more cheaply than moving nodes does. Both locks are
    // dropped, because erasing sleeps; if nothing was erased they are taken again in the same
    // order, alloc_sem first.
    if (!list_empty(&c->erase_done_blocks) || !list_empty(&c->erase_pending_blocks)) {
        spin_unlock(&c->erase_completion_lock);
        mutex_unlock(&c->alloc_sem);
        if (jffs2_run_erases(c, 1))
            return 0;
        if (mutex_lock_interruptible(&c->alloc_sem))
            return -EINTR;
        spin_lock(&c->erase_completion_lock);
    }
    spin_unlock(&c->erase_completion_lock);

    jffs2_erase_block_info* jeb = c->collect_block;
    if (!jeb)
        jeb = jffs2_gc_pick_block(c);
    if (!jeb) {
        // Read before alloc_sem is released. With an erase in flight there will soon be a free
        // block, so the caller is told to try again; otherwise there is nothing to collect at all.
        bool erasing = c->nr_erasing_blocks;
        mutex_unlock(&c->alloc_sem);
        return erasing ? -EAGAIN : -EIO;
    }
    int ret = 0;
    // With nothing valid left no node has to move, and the block goes straight to the queueing
    // step at the end.
    if (!jeb->used_size) {
        mutex_unlock(&c->alloc_sem);
        goto eraseit;
    }
    {
        u32 gcblock_dirty = jeb->dirty_size;
        jffs2_node_ref* raw = jeb->gc_node;
        // Obsolete nodes are skipped and the new position is stored in gc_node, so the next pass
        // does not walk over them again. used_size was not 0, so a valid node must turn up before
        // the list ends.
        while (raw && jffs2_ref_is_obsolete(raw))
            raw = jffs2_ref_next(raw);
        if (!raw) {
            pr_warn("jffs2: eep. End of raw list while still supposedly nodes to GC\n");
            pr_warn("jffs2: erase block at 0x%08x. free_size 0x%08x, dirty_size 0x%08x, used_size 0x%08x\n",
                    jeb->offset, jeb->free_size, jeb->dirty_size, jeb->used_size);
            BUG();
        }
        jeb->gc_node = raw;
        if (!raw->chain) {
            // A clean marker or a node of a type this system does not know.
            if (jffs2_ref_state(raw) == REF_PRISTINE)
                ret = jffs2_gc_copy_pristine(c, nullptr, raw);
            else
                jffs2_mark_node_obsolete(c, raw);
            mutex_unlock(&c->alloc_sem);
            goto eraseit;
        }
        // Extended attribute records and inode records share their leading fields, so kind can be
        // read through this pointer before the real type is known.
        auto* ic = static_cast<jffs2_inode_cache*>(jffs2_ref_owner(raw));
        if (ic && ic->kind == JFFS2_CLASS_XATTR_DATUM) {
            ret = jffs2_garbage_collect_xattr_datum(c, reinterpret_cast<jffs2_xattr_datum*>(ic), raw);
        } else if (ic && ic->kind == JFFS2_CLASS_XATTR_REF) {
            ret = jffs2_garbage_collect_xattr_ref(c, reinterpret_cast<jffs2_xattr_ref*>(ic), raw);
        } else if (ic) {
            bool live = true;
            switch (ic->state) {
            // The inode is checked but not in memory, so a pristine node can be copied without
            // reading the inode at all. INOCACHE_GC keeps others from starting to read it while
            // its node moves. If the copy is refused with -EBADFD, live stays true and the node is
            // rewritten through the inode below.
            case INOCACHE_ABSENT:
                if (jffs2_ref_state(raw) == REF_PRISTINE) {
                    jffs2_inocache_set_state(c, ic, INOCACHE_GC);
                    ret = jffs2_gc_copy_pristine(c, ic, raw);
                    jffs2_inocache_set_state(c, ic, INOCACHE_ABSENT);
                    live = ret == -EBADFD;
                }
                break;
            case INOCACHE_PRESENT:
                break;
            case INOCACHE_UNCHECKED:
            case INOCACHE_CHECKING:
            case INOCACHE_GC:
                pr_crit("jffs2: Inode #%u already in state %d in jffs2_garbage_collect_pass()!\n", ic->ino,
                        ic->state);
                BUG();
                break;
            // The collector cannot work on an inode that is half read. It waits without alloc_sem
            // and then returns, because jeb and raw were chosen under that lock and may be stale
            // by now; the next pass chooses again.
            case INOCACHE_READING:
                mutex_unlock(&c->alloc_sem);
                wait_event(&c->inocache_wq, [&] { return ic->state != INOCACHE_READING; });
                return 0;
            default:
                break;
            }
            if (live) {
                // A link count of 0 means unlinked, so such an inode is only looked for in the
                // cache. Null then is no error: nothing was moved, and the node is met again in a
                // later pass.
                jffs2_inode_priv* f = jffs2_gc_inode_get(c, ic->ino, !ic->link_or_parent);
                if (IS_ERR(f)) {
                    ret = int(PTR_ERR(f));
                    mutex_unlock(&c->alloc_sem);
                    goto eraseit;
                }
                if (!f) {
                    ret = 0;
                    mutex_unlock(&c->alloc_sem);
                    goto eraseit;
                }
                ret = jffs2_gc_live_node(c, jeb, raw, f);
                jffs2_gc_inode_put(c, f);
            }
        }
        // Moving a node makes the old one obsolete, so either the block's dirty space grew or the
        // node at gc_node is obsolete. If neither is true the pass got nowhere, and repeating it
        // would loop for ever.
        if (jeb->dirty_size == gcblock_dirty && !jffs2_ref_is_obsolete(jeb->gc_node)) {
            pr_err("jffs2: Error garbage collecting node at %08x!\n", jffs2_ref_ofs(jeb->gc_node));
            ret = -ENOSPC;
        }
        mutex_unlock(&c->alloc_sem);
    }
eraseit:
    {
        spin_lock_guard g(&c->erase_completion_lock);
        // Queueing needs no alloc_sem, only the spinlock. collect_block is looked at again under
        // it, since alloc_sem is already released and another pass may have dealt with the block.
        // Clearing it makes the next pass pick a new one.
        if (c->collect_block && !c->collect_block->used_size) {
            list_push_back(&c->collect_block->list, &c->erase_pending_blocks);
            c->collect_block = nullptr;
            c->nr_erasing_blocks++;
            g.unlock();
            jffs2_gc_thread_kick(c);
        }
    }
    return ret;
}

namespace {

// Runs one pass per turn: sleeps while there is no work, pauses, handles its signals, then
// collects. It ends on SIGKILL or when a pass reports -ENOSPC.
int jffs2_gc_thread_main(void* data)
{
    auto* c = static_cast<jffs2_fs_info*>(data);
    // Kernel threads ignore signals; these three the kernel may send this one.
    kernel_sigaction(SIGKILL, SIG_KTHREAD_KERNEL);
    kernel_sigaction(SIGSTOP, SIG_KTHREAD_KERNEL);
    kernel_sigaction(SIGHUP, SIG_KTHREAD_KERNEL);
    // Set before the start is completed, so jffs2_gc_thread_start returns only when kicks and a
    // stop can already find the thread.
    c->gc_task = current;
    complete(&c->gc_thread_start);
    set_user_nice(current, 10);
    for (;;) {
        // SIGHUP is let through only while the thread waits and is blocked again during a pass. A
        // kick then cuts a sleep short but does not break into the collection, where the
        // interruptible locks would return -EINTR.
        sigset_t hupmask;
        sigemptyset(&hupmask);
        sigaddset(&hupmask, SIGHUP);
        (void)sigprocmask(SIG_UNBLOCK, &hupmask, nullptr);
        if (!jffs2_gc_should_wake(c)) {
            // The state is set before the condition is tested again. A kick arriving between the
            // test and schedule() makes the thread runnable again instead of being slept through.
            current->state = TASK_INTERRUPTIBLE;
            if (!signal_pending(current) && !jffs2_gc_should_wake(c))
                schedule();
            current->state = TASK_RUNNING;
        }
        (void)schedule_timeout_interruptible(JFFS2_GC_THREAD_DELAY);
        bool leave = false;
        // Takes all pending signals off the queue before going on. A signal left pending would
        // make the interruptible sleeps return at once and the interruptible lock in the pass
        // fail.
        while (signal_pending(current)) {
            siginfo info;
            int sig = dequeue_signal(current, &current->blocked, &info);
            if (!sig)
                break;
            if (sig == SIGKILL) {
                leave = true;
            } else if (sig == SIGSTOP) {
                current->state = __TASK_STOPPED;
                schedule();
            }
            // SIGHUP only woke us for a pass.
        }
        if (leave)
            break;
        (void)sigprocmask(SIG_BLOCK, &hupmask, nullptr);
        // Other errors are passed over and the next turn tries again; only -ENOSPC, which says
        // that no pass can make progress, ends the thread.
        if (jffs2_garbage_collect_pass(c) == -ENOSPC) {
            pr_notice("jffs2: No space for garbage collection. Aborting GC thread\n");
            break;
        }
    }
    c->gc_task = nullptr;
    complete_and_exit(&c->gc_thread_exit, 0);
    return 0;
}

} // namespace

// Returns the thread's pid or a negative error. Starting a second thread for the same mount is a
// bug in the caller, since gc_task and the two completions exist once per mount.
int jffs2_gc_thread_start(jffs2_fs_info* c)
{
    BUG_ON(c->gc_task);
    init_completion(&c->gc_thread_start);
    init_completion(&c->gc_thread_exit);
    task_struct* tsk = kthread_create(jffs2_gc_thread_main, c, "jffs2_gcd_mtd%d", c->mtd->index);
    if (IS_ERR(tsk)) {
        pr_warn("jffs2: fork failed for JFFS2 garbage collect thread: %ld\n", -PTR_ERR(tsk));
        complete(&c->gc_thread_exit);
        return int(PTR_ERR(tsk));
    }
    wake_up_process(tsk);
    // Waits until the thread has set gc_task, so a stop right after mounting does not mistake a
    // thread that is still starting for none.
    wait_for_completion(&c->gc_thread_start);
    return tsk->pid;
}

void jffs2_gc_thread_stop(jffs2_fs_info* c)
{
    if (c->gc_task) {
        send_sig(SIGKILL, c->gc_task, 1);
        wait_for_completion(&c->gc_thread_exit);
    }
}

// Called with and without erase_completion_lock: the wake test is a hint read without it.
void jffs2_gc_thread_kick(jffs2_fs_info* c)
{
    if (c->gc_task && jffs2_gc_should_wake_nolock(c))
        send_sig(SIGHUP, c->gc_task, 1);
}

} // namespace varnu
