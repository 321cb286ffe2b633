// The mount-time scan: every erase block is read once (or taken from its summary), each node
// found gets a reference and its inode an inode cache, directory entries gather under their
// parents, and every byte of the block is accounted before the block is filed on a list.
#include "nodelist.h"

#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/super.h>

namespace varnu {

// Mixes the versions of the inode and directory nodes accepted by the scan, and is also handed to
// the summary reader by address. rotate_list takes it modulo a list's length, so it need only vary
// from mount to mount and has no quality to keep up.
u32 jffs2_pseudo_random;

namespace {

constexpr u32 MAX_NOTICES = 10;

// Bytes at the start of a block that must all be 0xff before the block is judged empty without
// reading further: 256, or the whole block when that is smaller.
u32 empty_scan_size(const jffs2_fs_info* c) { return c->erase_size < 256 ? c->erase_size : 256; }

// Where the scan reads: the whole partition mapped in place, or a buffer of buf_size bytes
// holding buf_len bytes from flash offset buf_ofs.
struct scan_buf {
    // When set, scan_eraseblock points buf into this mapping for each block, so buf must not be
    // freed and scan_hold has nothing to load.
    u8* map;  // the mapped partition, or none
    u8* buf;
    u32 buf_size;
    u32 buf_ofs;
    u32 buf_len;
};

// Returns 0 only when all len bytes were delivered, so callers need no length check of their own.
// A short read that reports success becomes -EIO.
int scan_read(jffs2_fs_info* c, u8* buf, u32 ofs, u32 len)
{
    size_t retlen = 0;
    int ret = mtd_read(c->mtd, ofs, len, &retlen, buf);
    // -EUCLEAN means the flash corrected bit flips, so the data is good.
    if (ret == -EUCLEAN)
        ret = 0;
    // A page torn by a power cut fails its ECC check: its bytes are still read, and the node
    // CRCs judge them (a failed mount here would lose the whole file system to one cut).
    if (ret == -EBADMSG && retlen == len) {
        pr_warn("jffs2: mtd->read(0x%x bytes from 0x%x) returned ECC error\n", len, ofs);
        ret = 0;
    }
    if (ret)
        return ret;
    return retlen < len ? -EIO : 0;
}

// Makes sure flash bytes [ofs, ofs + need) are in the buffer, reading from ofs onwards.
int scan_hold(jffs2_fs_info* c, scan_buf* sb, jffs2_erase_block_info* jeb, u32 ofs, u32 need)
{
    // Example: with buf_size 4096 and the block's first 4096 bytes held, a request for 200 bytes
    // at block offset 4000 ends at 4200, so the buffer is refilled starting at 4000. Any pointer
    // obtained from at() before such a refill then refers to other bytes and must be computed
    // again.
    if (sb->map || (ofs >= sb->buf_ofs && ofs + need <= sb->buf_ofs + sb->buf_len))
        return 0;
    // The read is cut at the block's end and at buf_size, so a successful return can leave fewer
    // than need bytes in the buffer. A caller whose node may be longer than the buffer has to
    // check for that itself.
    const u32 left = jeb->offset + c->erase_size - ofs;
    const u32 len = left < sb->buf_size ? left : sb->buf_size;
    int ret = scan_read(c, sb->buf, ofs, len);
    if (ret)
        return ret;
    sb->buf_ofs = ofs;
    sb->buf_len = len;
    return 0;
}

// Valid only for offsets that scan_hold has made present, or for the current block when the
// partition is mapped.
u8* at(scan_buf* sb, u32 ofs) { return sb->buf + (ofs - sb->buf_ofs); }

u32 word_at(const u8* p) { return get_unaligned_be32(p); }

// Without a superblock the mount counts as writable, which makes a read-only compatible node fail
// the scan.
bool mount_rdonly(jffs2_fs_info* c) { return c->os_sb && (c->os_sb->s_flags & SB_RDONLY); }

// The data of an inode node on write-buffered flash, when the node is whole and fits the scan
// buffer: null when its data is not to be checked here.
//
// Such flash programs several nodes in one page, and a power cut tears the page: a name
// written in its first part can land while the data of a node written before it does not (and
// the torn page's failed ECC may have changed bytes anywhere in it). Left for inode reading,
// that node would make the name's inode exist with no valid node, the name giving -EIO for
// every later mount; rejected here, its inode has no node and the build drops the name as it
// drops any name without an inode. On flash written node by node a name always follows its
// node's last byte, so the check stays deferred there.
const u8* scan_inode_data(jffs2_fs_info* c, scan_buf* sb, jffs2_erase_block_info* jeb, u32 ofs, int* err)
{
    *err = 0;
    if (!c->wbuf)
        return nullptr;
    const auto* ri = reinterpret_cast<const jffs2_raw_inode*>(at(sb, ofs));
    const u32 totlen = j32_get(ri->totlen);
    const u32 csize = j32_get(ri->stored_len);
    // The caller has already checked that totlen covers the inode header, so the subtraction
    // cannot wrap. Nodes without data, with a data length beyond the node, or too big for the
    // buffer get only their header check.
    if (!csize || csize > totlen - sizeof(*ri) || (!sb->map && totlen > sb->buf_size))
        return nullptr;
    // This may refill the buffer, which is why ri is not used after it and why the caller works
    // out the node's address again before passing it on.
    if ((*err = scan_hold(c, sb, jeb, ofs, totlen)))
        return nullptr;
    return at(sb, ofs) + sizeof(*ri);
}

// Either files the node under its inode or charges its whole padded length as dirty. Both leave
// the same number of bytes accounted, so the caller advances by the padded length without knowing
// which happened. Only a negative return stops the scan.
int scan_inode_node(jffs2_fs_info* c, jffs2_erase_block_info* jeb, const jffs2_raw_inode* ri, const u8* data,
                    u32 ofs, jffs2_summary* s)
{
    const u32 totlen = j32_get(ri->totlen);
    // The last eight bytes are left out because the node's two CRC fields sit there.
    const u32 crc = jffs2_crc(ri, sizeof(*ri) - 8);
    if (crc != j32_get(ri->node_crc)) {
        pr_notice("jffs2: %s(): CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                  "jffs2_scan_inode_node", ofs, j32_get(ri->node_crc), crc);
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    if (data) {
        const u32 dcrc = jffs2_crc(data, j32_get(ri->stored_len));
        if (dcrc != j32_get(ri->data_crc)) {
            pr_notice("jffs2: %s(): Data CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                      "jffs2_scan_inode_node", ofs, j32_get(ri->data_crc), dcrc);
            return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
        }
    }
    // The cache must exist before the node is linked, as the reference is chained to it. The CRC
    // checks come first so that a damaged inode number cannot create a cache for an inode that was
    // never written.
    jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, j32_get(ri->ino));
    if (!ic)
        return -ENOMEM;
    // Unchecked marks a node whose contents still await the check made on inode reading. Its bytes
    // therefore count in unchecked_bytes, which jffs2_scan_classify_block adds to used_size.
    jffs2_link_node_ref(c, jeb, ofs | REF_UNCHECKED, jffs2_pad(totlen), ic);
    jffs2_ic_saw_version(ic, j32_get(ri->version));
    jffs2_pseudo_random += j32_get(ri->version);
    // A block whose summary would lack this node must get none at all.
    if (!jffs2_sum_disabled(s) && jffs2_sum_collect_inode(s, ri, ofs - jeb->offset))
        jffs2_sum_disable(s);
    return 0;
}

// Builds an in-memory entry and hangs it on the parent's scan_list, not on the inode it names. The
// entry belongs to this function until jffs2_dirent_list_add, so each earlier failure frees it.
int scan_dirent_node(jffs2_fs_info* c, jffs2_erase_block_info* jeb, const jffs2_raw_dirent* rd, u32 ofs,
                     jffs2_summary* s)
{
    const u32 totlen = j32_get(rd->totlen);
    u32 crc = jffs2_crc(rd, sizeof(*rd) - 8);
    if (crc != j32_get(rd->node_crc)) {
        pr_notice("jffs2: %s(): Node CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                  "jffs2_scan_dirent_node", ofs, j32_get(rd->node_crc), crc);
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    jffs2_pseudo_random += j32_get(rd->version);

    // The stored name need not be terminated, so the search for a zero is bounded by name_len. A
    // name stored as length 5 but holding "ab" followed by zeroes yields 2.
    const u32 name_len = u32(strnlen(reinterpret_cast<const char*>(rd->name), rd->name_len));
    // No directory can hold an empty name, and a summary listing it would stop the next mount:
    // the entry is dropped here as the summary reader and the inode reader drop it.
    if (!name_len) {
        pr_err("jffs2: Dirent at %08x has zero at start of name. Skipping it\n", ofs);
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    if (name_len < rd->name_len)
        pr_err("jffs2: Dirent at %08x has zeroes in name. Truncating to %d chars\n", ofs, int(name_len));
    jffs2_dirent_info* fd = jffs2_alloc_dirent(name_len);
    if (!fd)
        return -ENOMEM;
    memcpy(fd->name, rd->name, name_len);
    fd->name[name_len] = 0;

    // The CRC runs over the possibly shortened name, so a truncated entry survives only if its
    // stored CRC was made for the shorter name; otherwise it is charged as dirty.
    crc = jffs2_crc(fd->name, name_len);
    if (crc != j32_get(rd->name_crc)) {
        pr_notice("jffs2: %s(): Name CRC failed on node at 0x%08x: Read 0x%08x, calculated 0x%08x\n",
                  "jffs2_scan_dirent_node", ofs, j32_get(rd->name_crc), crc);
        jffs2_free_dirent(fd);
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, j32_get(rd->parent));
    if (!ic) {
        jffs2_free_dirent(fd);
        return -ENOMEM;
    }
    const u32 ino = j32_get(rd->ino);
    // An entry with inode number 0 records a removal, and gets a normal reference rather than a
    // pristine one.
    fd->raw = jffs2_link_node_ref(c, jeb, ofs | (ino ? REF_PRISTINE : REF_NORMAL), jffs2_pad(totlen), ic);
    fd->next = nullptr;
    fd->version = j32_get(rd->version);
    jffs2_ic_saw_version(ic, fd->version);
    // The target gets no inode cache from this entry. Its number still has to raise highest_ino,
    // since an entry may name an inode whose nodes were not found.
    jffs2_scan_saw_target(c, ino);
    fd->ino = ino;
    fd->hash = full_name_hash(nullptr, fd->name, name_len);
    fd->type = rd->type;
    jffs2_dirent_list_add(c, fd, &ic->scan_list);

    if (!jffs2_sum_disabled(s) && jffs2_sum_collect_dirent(s, rd, ofs - jeb->offset))
        jffs2_sum_disable(s);
    return 0;
}

// Registers one stored version of an extended attribute. Nodes sharing an xid share one datum, and
// scan order across blocks says nothing about age, so the version decides which node describes the
// datum.
int scan_xattr_node(jffs2_fs_info* c, jffs2_erase_block_info* jeb, const jffs2_raw_xattr_node* rx, u32 ofs,
                    jffs2_summary* s)
{
    const u32 totlen = j32_get(rx->totlen);
    const u32 crc = jffs2_crc(rx, sizeof(*rx) - 4);
    if (crc != j32_get(rx->node_crc)) {
        pr_warn("jffs2: warning: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", jffs2_task_nr(),
                "jffs2_scan_xattr_node", ofs, j32_get(rx->node_crc), crc);
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    // The stored length is already padded, so it is compared with a padded sum: header, name, one
    // terminating byte and value. A 5-byte name and a 10-byte value add 16 bytes to the header.
    const u32 calc = jffs2_pad(sizeof(*rx) + rx->name_len + 1 + j16_get(rx->value_len));
    if (totlen != calc) {
        pr_warn("jffs2: warning: (%d) %s: node length mismatch at %#08x, read=%u, calc=%u\n", jffs2_task_nr(),
                "jffs2_scan_xattr_node", ofs, totlen, calc);
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    jffs2_xattr_datum* xd = jffs2_xattr_datum_for_scan(c, j32_get(rx->xid), j32_get(rx->version));
    if (IS_ERR(xd))
        return int(PTR_ERR(xd));
    // An older version than the one known still occupies flash and needs a reference. It is
    // inserted behind the first node of the chain, so the newer node stays in front and the
    // datum's fields stay untouched.
    if (xd->version > j32_get(rx->version)) {
        jffs2_node_ref* raw = jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, jffs2_pad(totlen), nullptr);
        raw->chain = xd->nodes->chain;
        xd->nodes->chain = raw;
    } else {
        // An equal or newer version takes over the description. The datum itself is passed as the
        // owner, so the cast relies on its layout agreeing with an inode cache's wherever the link
        // code looks.
        xd->version = j32_get(rx->version);
        xd->prefix = rx->prefix;
        xd->name_len = rx->name_len;
        xd->value_len = j16_get(rx->value_len);
        xd->data_crc = j32_get(rx->data_crc);
        jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, jffs2_pad(totlen), reinterpret_cast<jffs2_inode_cache*>(xd));
    }
    if (!jffs2_sum_disabled(s) && jffs2_sum_collect_xattr(s, rx, ofs - jeb->offset))
        jffs2_sum_disable(s);
    return 0;
}

// Gathers a reference tying an inode number to an attribute id. Only the numbers are stored here;
// nothing is looked up, because the inode or the attribute may lie in a block not scanned yet.
int scan_xref_node(jffs2_fs_info* c, jffs2_erase_block_info* jeb, const jffs2_raw_xref_node* rr, u32 ofs,
                   jffs2_summary* s)
{
    const u32 totlen = j32_get(rr->totlen);
    const u32 crc = jffs2_crc(rr, sizeof(*rr) - 4);
    if (crc != j32_get(rr->node_crc)) {
        pr_warn("jffs2: warning: (%d) %s: node CRC failed at %#08x, read=%#08x, calc=%#08x\n", jffs2_task_nr(),
                "jffs2_scan_xref_node", ofs, j32_get(rr->node_crc), crc);
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    if (totlen != sizeof(*rr)) {
        pr_warn("jffs2: warning: (%d) %s: node length mismatch at %#08x, read=%u, calc=%zd\n", jffs2_task_nr(),
                "jffs2_scan_xref_node", ofs, totlen, ptrdiff_t(sizeof(*rr)));
        return jffs2_account_dirty(c, jeb, jffs2_pad(totlen));
    }
    jffs2_xattr_ref* ref = jffs2_alloc_xattr_ref();
    if (!ref)
        return -ENOMEM;
    ref->ino = j32_get(rr->ino);
    ref->xid = j32_get(rr->xid);
    ref->seq = j32_get(rr->seq);
    // The recorded maximum has its lowest bit cleared. With a maximum of 4, sequence 7 makes it 6;
    // meeting 7 again passes the comparison and writes 6 once more.
    if (ref->seq > c->highest_xseqno)
        c->highest_xseqno = ref->seq & ~1u;
    // The list takes ownership of the reference, so no path after this frees it.
    ref->next = c->xref_scanned;
    c->xref_scanned = ref;
    jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, jffs2_pad(totlen), reinterpret_cast<jffs2_inode_cache*>(ref));
    if (!jffs2_sum_disabled(s) && jffs2_sum_collect_xref(s, rr, ofs - jeb->offset))
        jffs2_sum_disable(s);
    return 0;
}

// The summary at the block's end, if there is one: a state, 0 for a full scan, or an error.
int scan_summary(jffs2_fs_info* c, jffs2_erase_block_info* jeb, scan_buf* sb)
{
    const u32 S = c->erase_size, B = jeb->offset;
    // With a mapping, both the marker in the block's last bytes and the summary it points to are
    // read in place. The marker holds the summary's offset within the block, followed by the magic
    // number.
    if (sb->map) {
        const u8* m = sb->map + B + S - sizeof(jffs2_summary_marker);
        if (get_unaligned_be32(m + 4) != JFFS2_SUM_MAGIC)
            return 0;
        const u32 pos = get_unaligned_be32(m);
        // The offset comes from flash, so it must lie inside the block and leave room for at least
        // an empty summary frame. Testing pos first keeps S - pos from wrapping.
        if (pos >= S || S - pos < JFFS2_SUM_FRAME_SIZE)
            return 0;
        return jffs2_sum_scan_sumnode(c, jeb, reinterpret_cast<const jffs2_raw_summary_node*>(sb->map + B + pos),
                                      S - pos, &jffs2_pseudo_random);
    }
    // Page-written flash is read a whole page at a time here; otherwise only the marker is
    // fetched. Most of a short summary may thus arrive with the first read.
    const u32 tail = c->wbuf_page_size ? c->wbuf_page_size : sizeof(jffs2_summary_marker);
    if (tail > sb->buf_size || tail > S)
        return 0;
    // The tail goes to the end of the buffer so that the earlier part of the summary can be read
    // directly in front of it, giving one contiguous node without a copy.
    u8* tbuf = sb->buf + sb->buf_size - tail;
    int ret = scan_read(c, tbuf, B + S - tail, tail);
    if (ret)
        return ret;
    sb->buf_len = 0;  // the buffer no longer mirrors a range from its start
    const u8* m = sb->buf + sb->buf_size - sizeof(jffs2_summary_marker);
    if (get_unaligned_be32(m + 4) != JFFS2_SUM_MAGIC)
        return 0;
    const u32 pos = get_unaligned_be32(m);
    if (pos >= S || S - pos < JFFS2_SUM_FRAME_SIZE)
        return 0;
    const u32 L = S - pos;
    // Example: a block and buffer of 131072 bytes, a tail of 2048 and pos 129000 give L = 2072.
    // The summary then starts 24 bytes before tbuf, and only those 24 bytes remain to be read.
    // When L is no longer than the tail, it already lies wholly inside it.
    u8* sum = tbuf + tail - L;
    u8* alloc = nullptr;
    // A summary longer than the scan buffer gets its own allocation. The tail already read is
    // copied to its end, so the read below fills just the gap before it.
    if (L > sb->buf_size) {
        alloc = static_cast<u8*>(kmalloc(L, GFP_KERNEL));
        if (!alloc)
            return -ENOMEM;
        memcpy(alloc + L - tail, tbuf, tail);
        sum = alloc;
    }
    if (L > tail) {
        ret = scan_read(c, sum, B + pos, L - tail);
        if (ret) {
            kfree(alloc);
            return ret;
        }
    }
    ret = jffs2_sum_scan_sumnode(c, jeb, reinterpret_cast<const jffs2_raw_summary_node*>(sum), L,
                                 &jffs2_pseudo_random);
    kfree(alloc);
    return ret;
}

// True when the only thing recorded in the block so far is one live cleanmarker of the expected
// size. It lets the scan stop early instead of reading the rest of an erased block.
bool holds_cleanmarker_only(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    return c->cleanmarker_size && jeb->first_node && jeb->used_size == jffs2_pad(c->cleanmarker_size) &&
           !jeb->dirty_size && !jffs2_ref_next(jeb->first_node);
}

// One accurate node of a known length at *at_ofs: linked, accounted or refused by its type,
// and *at_ofs moved past it. 0 or the error that ends the block's scan.
int scan_accurate_node(jffs2_fs_info* c, jffs2_erase_block_info* jeb, scan_buf* sb, jffs2_summary* s, u32* at_ofs,
                       u16 nodetype, u32 totlen)
{
    const u32 B = jeb->offset;
    auto dirty = [&](u32 n) { return jffs2_account_dirty(c, jeb, n); };
    u32 ofs = *at_ofs;
    int ret;
    switch (nodetype) {
    case JFFS2_NODETYPE_INODE:
        if ((ret = scan_hold(c, sb, jeb, ofs, sizeof(jffs2_raw_inode))))
            return ret;
        {
            // Loading the data can move the buffer, so the node's address is taken only
            // afterwards, in the call below. Both pointers then refer to the same buffer contents.
            const u8* data = scan_inode_data(c, sb, jeb, ofs, &ret);
            if (ret)
                return ret;
            ret = scan_inode_node(c, jeb, reinterpret_cast<const jffs2_raw_inode*>(at(sb, ofs)), data, ofs, s);
        }
        if (ret)
            return ret;
        ofs += jffs2_pad(totlen);
        break;
    case JFFS2_NODETYPE_DIRENT:
        if ((ret = scan_hold(c, sb, jeb, ofs, totlen)))
            return ret;
        // scan_hold may have loaded less than asked when the entry is longer than the buffer. The
        // name would then be read past the loaded bytes, so the scan stops with an error.
        if (!sb->map && ofs + totlen > sb->buf_ofs + sb->buf_len)
            return -EIO;
        ret = scan_dirent_node(c, jeb, reinterpret_cast<const jffs2_raw_dirent*>(at(sb, ofs)), ofs, s);
        if (ret)
            return ret;
        ofs += jffs2_pad(totlen);
        break;
    case JFFS2_NODETYPE_XATTR:
        // Only the header is used here: the name and value are checked when loaded.
        if ((ret = scan_hold(c, sb, jeb, ofs, sizeof(jffs2_raw_xattr_node))))
            return ret;
        ret = scan_xattr_node(c, jeb, reinterpret_cast<const jffs2_raw_xattr_node*>(at(sb, ofs)), ofs, s);
        if (ret)
            return ret;
        ofs += jffs2_pad(totlen);
        break;
    case JFFS2_NODETYPE_XREF:
        if ((ret = scan_hold(c, sb, jeb, ofs, totlen)))
            return ret;
        ret = scan_xref_node(c, jeb, reinterpret_cast<const jffs2_raw_xref_node*>(at(sb, ofs)), ofs, s);
        if (ret)
            return ret;
        ofs += jffs2_pad(totlen);
        break;
    case JFFS2_NODETYPE_CLEANMARKER:
        // A marker of the wrong size, or one that is not first, is charged only for its header and
        // stepped over by that much. Its totlen is not used to advance, which is why
        // scan_eraseblock exempts markers from the minimum length test.
        if (totlen != c->cleanmarker_size) {
            pr_notice("jffs2: CLEANMARKER node found at 0x%08x has totlen 0x%x != normal 0x%x\n", ofs, totlen,
                      c->cleanmarker_size);
            if ((ret = dirty(sizeof(jffs2_node_header))))
                return ret;
            ofs += sizeof(jffs2_node_header);
        } else if (jeb->last_node) {
            pr_notice("jffs2: CLEANMARKER node found at 0x%08x, not first node in block (0x%08x)\n", ofs, B);
            if ((ret = dirty(sizeof(jffs2_node_header))))
                return ret;
            ofs += sizeof(jffs2_node_header);
        } else {
            jffs2_link_node_ref(c, jeb, ofs | REF_NORMAL, c->cleanmarker_size, nullptr);
            ofs += jffs2_pad(c->cleanmarker_size);
        }
        break;
    case JFFS2_NODETYPE_PADDING:
        jffs2_sum_add_padding(s, totlen);
        if ((ret = dirty(jffs2_pad(totlen))))
            return ret;
        ofs += jffs2_pad(totlen);
        break;
    default:
        // Types unknown to this code carry their own instructions in the compatibility bits:
        // refuse a writable mount, refuse any mount, drop the node, or keep it untouched.
        switch (nodetype & JFFS2_COMPAT_MASK) {
        case JFFS2_ROCOMPAT:
            pr_notice("jffs2: Read-only compatible feature node (0x%04x) found at offset 0x%08x\n", nodetype,
                      ofs);
            c->flags |= JFFS2_SB_FLAG_RO;
            // The flag stays set for the file system, while a mount already read-only may go on
            // with the node's bytes charged as dirty.
            if (!mount_rdonly(c))
                return -EROFS;
            if ((ret = dirty(jffs2_pad(totlen))))
                return ret;
            break;
        case JFFS2_INCOMPAT:
            pr_notice("jffs2: Incompatible feature node (0x%04x) found at offset 0x%08x\n", nodetype, ofs);
            return -EINVAL;
        case JFFS2_RWCOMPAT_DELETE:
            if ((ret = dirty(jffs2_pad(totlen))))
                return ret;
            break;
        case JFFS2_RWCOMPAT_COPY:
            // The node is kept without an owner, since its type does not say which inode it
            // belongs to.
            jffs2_link_node_ref(c, jeb, ofs | REF_PRISTINE, jffs2_pad(totlen), nullptr);
            // The summary cannot describe this node: the block must be scanned whole.
            jffs2_sum_disable(s);
            break;
        }
        ofs += jffs2_pad(totlen);
        break;
    }
    *at_ofs = ofs;
    return 0;
}

// Returns a positive block state, or a negative error that ends the mount. Cheap answers are tried
// first: the bad block mark, the summary, then the first few hundred bytes. Only after those does
// it walk the nodes. It files nothing on lists; jffs2_scan_medium does that from the returned
// state.
int scan_eraseblock(jffs2_fs_info* c, jffs2_erase_block_info* jeb, scan_buf* sb, jffs2_summary* s)
{
    const u32 B = jeb->offset, S = c->erase_size, end = B + S;
    const u32 esize = empty_scan_size(c);
    bool cleanmarker_found = false;
    int ret;

    // With the cleanmarker kept out of band, the block's main bytes cannot show whether an erase
    // finished, so the answer is remembered for the empty case below. A result of 0 means the
    // marker is there.
    if (jffs2_cleanmarker_oob(c)) {
        if (mtd_block_isbad(c->mtd, B) > 0)
            return JFFS2_BLOCK_BAD;
        ret = jffs2_oob_has_cleanmarker(c, jeb);
        if (ret < 0)
            return ret;
        cleanmarker_found = ret == 0;
    }

    // This must come before the buffer is filled, because reading a summary overwrites the
    // buffer's end.
    ret = scan_summary(c, jeb, sb);
    if (ret)
        return ret;

    if (sb->map) {
        sb->buf = sb->map + B;
        sb->buf_ofs = B;
        sb->buf_len = S;
    } else {
        ret = scan_read(c, sb->buf, B, esize);
        if (ret)
            return ret;
        sb->buf_ofs = B;
        sb->buf_len = esize;
    }

    // The marker ends the file system: the flag makes jffs2_scan_medium treat every later block as
    // empty without reading it.
    if (word_at(sb->buf) == JFFS2_EOF_MARKER) {
        pr_info("jffs2: %s(): End of filesystem marker found at 0x%x\n", "jffs2_scan_eraseblock", B);
        c->flags |= JFFS2_SB_FLAG_EOF_MARKER;
        return JFFS2_BLOCK_EMPTY;
    }

    u32 lead = 0;
    while (lead < esize && word_at(sb->buf + lead) == 0xffffffff)
        lead += 4;
    // An all-0xff start is taken to mean an empty block. Without a marker it may be a
    // half-finished erase, so it is reported as empty, which queues it for erasing. Flash that
    // uses no cleanmarkers can take it as ready for writing straight away.
    if (lead == esize) {
        if (jffs2_cleanmarker_oob(c)) {
            ret = jffs2_oob_is_empty(c, jeb, cleanmarker_found ? 1 : 0);
            if (ret < 0)
                return ret;
            if (ret)
                return JFFS2_BLOCK_ALLDIRTY;
            return cleanmarker_found ? JFFS2_BLOCK_CLEANMARKER : JFFS2_BLOCK_EMPTY;
        }
        return c->cleanmarker_size ? JFFS2_BLOCK_EMPTY : JFFS2_BLOCK_CLEANMARKER;
    }
    // Blank words before the first node cannot be written any more, so they are dirty. If the
    // first 8 bytes are 0xff, lead is 8 and the walk starts at B + 8.
    if (lead) {
        if ((ret = jffs2_refs_prealloc(c, jeb, 1)))
            return ret;
        if ((ret = jffs2_account_dirty(c, jeb, lead)))
            return ret;
    }

    u32 ofs = B + lead;
    u32 prevofs = ~0u;
    u32 notices = 0;
    // Caps the messages for corrupt words in one block. The tenth is followed by the closing
    // notice, after which such words are still charged but no longer reported.
    auto may_note = [&]() { return notices < MAX_NOTICES; };
    auto noted = [&]() {
        if (++notices == MAX_NOTICES)
            pr_notice("jffs2: Further such events for this erase block will not be printed\n");
    };
    auto dirty = [&](u32 n) { return jffs2_account_dirty(c, jeb, n); };

    while (ofs < end) {
        // The node handlers use jffs2_link_node_ref without checking for failure, so the reference
        // slots have to be reserved here, where running out of memory can still be returned.
        if ((ret = jffs2_refs_prealloc(c, jeb, 2)))
            return ret;
        cond_resched();

        if (ofs & 3) {
            pr_warn("jffs2: Eep. ofs 0x%08x not word-aligned!\n", ofs);
            ofs = jffs2_pad(ofs);
            continue;
        }
        // Guards against an iteration that made no progress, by forcing the walk on by one word
        // instead of looping forever.
        if (ofs == prevofs) {
            pr_warn("jffs2: ofs 0x%08x has already been seen. Skipping\n", ofs);
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        prevofs = ofs;

        // Too few bytes remain for a header, so nothing can start here and the rest is dirty.
        if (end - ofs < sizeof(jffs2_node_header)) {
            if ((ret = dirty(end - ofs)))
                return ret;
            break;
        }
        if ((ret = scan_hold(c, sb, jeb, ofs, sizeof(jffs2_node_header))))
            return ret;

        const u8* p = at(sb, ofs);
        if (word_at(p) == 0xffffffff) {
            const u32 empty_start = ofs;
            // The first look covers at most esize / 8 bytes from the buffer's start, 32 for a
            // 256-byte scan size. That is enough to recognise a block holding just a cleanmarker
            // before more flash is read.
            u32 limit = esize / 8 < sb->buf_len ? esize / 8 : sb->buf_len;
            bool raised = false;
            ofs += 4;
            for (;;) {
                // Walked in a register: ofs itself lives in memory, its address going to the
                // node scan.
                const u32 buf_stop = sb->buf_ofs + limit;
                const u32 stop = buf_stop < end ? buf_stop : end;
                u32 walk = ofs;
                for (const u8* q = at(sb, walk); walk < stop && word_at(q) == 0xffffffff; q += 4)
                    walk += 4;
                ofs = walk;
                const bool ended = walk < stop;
                // Data after blank flash means the gap cannot be used, so it is charged as dirty
                // and the walk resumes at the first non-blank word.
                if (ended) {
                    pr_warn("jffs2: Empty flash at 0x%08x ends at 0x%08x\n", empty_start, ofs);
                    if ((ret = dirty(ofs - empty_start)))
                        return ret;
                    break;
                }
                // Blank up to the block's end is left unaccounted on purpose: it stays in
                // free_size, which is what makes a block usable as the next one to write.
                if (ofs >= end)
                    goto done;
                // Valid only while the buffer starts at the block's start, meaning nothing beyond
                // that first read was needed so far. The remainder is then assumed to be blank.
                if (sb->buf_ofs == B && holds_cleanmarker_only(c, jeb))
                    return JFFS2_BLOCK_CLEANMARKER;
                // A mapped block needs no reading, so the short limit is raised once to the whole
                // block and the walk goes on from where it stopped.
                if (sb->map) {
                    if (raised)
                        goto done;
                    limit = sb->buf_len;
                    raised = true;
                    continue;
                }
                // For a buffered block the next stretch replaces the buffer's contents, starting
                // exactly at ofs, and the whole of it is examined.
                const u32 len = end - ofs < sb->buf_size ? end - ofs : sb->buf_size;
                if (!len)
                    goto done;
                if ((ret = scan_read(c, sb->buf, ofs, len)))
                    return ret;
                sb->buf_ofs = ofs;
                sb->buf_len = len;
                limit = len;
            }
            continue;
        }

        const auto* node = reinterpret_cast<const jffs2_node_header*>(p);
        const u16 magic = j16_get(node->magic);
        const u16 nodetype = j16_get(node->nodetype);
        const u32 totlen = j32_get(node->totlen);

        // Only the first word of a block is tested for swapped byte order. The same value further
        // on falls through to the general bad magic case.
        if (ofs == B && magic == JFFS2_MAGIC_BACKWARDS) {
            pr_warn("jffs2: Magic bitmask is backwards at offset 0x%08x. Wrong endian filesystem?\n", ofs);
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        if (magic == JFFS2_DIRTY_BITMASK) {
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        if (magic == JFFS2_OLD_MAGIC_BITMASK) {
            pr_warn("jffs2: Old JFFS2 bitmask found at 0x%08x\n", ofs);
            pr_warn("jffs2: You cannot use older JFFS2 filesystems with newer kernels\n");
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        // With no trustworthy length to skip by, the walk advances one word at a time, since the
        // next real node can begin at any aligned word.
        if (magic != JFFS2_MAGIC_BITMASK) {
            if (may_note()) {
                pr_notice("jffs2: %s(): Magic bitmask 0x%04x not found at 0x%08x: 0x%04x instead\n",
                          "jffs2_scan_eraseblock", JFFS2_MAGIC_BITMASK, ofs, magic);
                noted();
            }
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        const u32 hdr_crc = jffs2_hdr_crc(node);
        if (hdr_crc != j32_get(node->hdr_crc)) {
            if (may_note()) {
                pr_notice("jffs2: %s(): Node at 0x%08x {0x%04x, 0x%04x, 0x%08x) has invalid CRC 0x%08x (calculated "
                          "0x%08x)\n",
                          "jffs2_scan_eraseblock", ofs, magic, nodetype, totlen, j32_get(node->hdr_crc), hdr_crc);
                noted();
            }
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        // Written as a comparison with the space left because ofs + totlen could wrap for a huge
        // length such as 0xfffffff0. Past this test the padded length also ends within the block,
        // as both ofs and end are word-aligned.
        if (totlen > end - ofs) {
            pr_warn("jffs2: Node at 0x%08x with length 0x%08x would run over the end of the erase block\n", ofs,
                    totlen);
            pr_warn("jffs2: Perhaps the file system was created with the wrong erase size?\n");
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        // A header that passes its checks but is too short for its own fields is as good as a bad
        // header: skipping its length would loop or read past it.
        u32 minlen = sizeof(jffs2_node_header);
        // Setting the accurate bit for the lookup gives nodes already marked obsolete the same
        // minimum as live ones of their type.
        switch (nodetype | JFFS2_NODE_ACCURATE) {
        case JFFS2_NODETYPE_INODE:
            minlen = sizeof(jffs2_raw_inode);
            break;
        case JFFS2_NODETYPE_DIRENT:
            minlen = sizeof(jffs2_raw_dirent);
            break;
        case JFFS2_NODETYPE_XATTR:
            minlen = sizeof(jffs2_raw_xattr_node);
            break;
        case JFFS2_NODETYPE_XREF:
            minlen = sizeof(jffs2_raw_xref_node);
            break;
        default:
            break;
        }
        if (totlen < minlen && nodetype != JFFS2_NODETYPE_CLEANMARKER) {
            if ((ret = dirty(4)))
                return ret;
            ofs += 4;
            continue;
        }
        // A cleared accurate bit marks an obsolete node. Its header is good, so its length can be
        // trusted to skip it whole.
        if (!(nodetype & JFFS2_NODE_ACCURATE)) {
            if ((ret = dirty(jffs2_pad(totlen))))
                return ret;
            ofs += jffs2_pad(totlen);
            continue;
        }

        if ((ret = scan_accurate_node(c, jeb, sb, s, &ofs, nodetype, totlen)))
            return ret;
    }
done:
    // The summary has to be written into the space still free in this block. If the collected
    // entries and the frame no longer fit, collecting is given up.
    if (!jffs2_sum_disabled(s) && jffs2_pad(s->size + JFFS2_SUM_FRAME_SIZE) > jeb->free_size)
        jffs2_sum_disable(s);
    // Wasted bytes are folded into dirty ones in the block and in the totals together, so that
    // classification sees a single figure. Changing one side without the other would break the
    // sums.
    c->dirty_size += jeb->wasted_bytes;
    c->wasted_bytes -= jeb->wasted_bytes;
    jeb->dirty_size += jeb->wasted_bytes;
    jeb->wasted_bytes = 0;
    return jffs2_scan_classify_block(c, jeb);
}

// Walks the whole list; used for lists whose length is not kept in a counter.
u32 list_count(list_head* head)
{
    u32 n = 0;
    for (list_head* p = head->next; p != head; p = p->next)
        n++;
    return n;
}

// Moves the starting point of a circular list without touching its order, so that successive
// mounts do not always begin with the same blocks. count must be the true length, or the modulo is
// uneven.
void rotate_list(list_head* head, u32 count)
{
    if (!count)
        return;
    // Example: for A, B, C and r = 1, n stops at B and the head is put back after it, so the list
    // reads C, A, B. With r = 2 it ends up as it was.
    u32 r = jffs2_pseudo_random % count;
    list_head* n = head->next;
    list_unlink(head);
    while (r--)
        n = n->next;
    list_push_front(head, n);
}

}  // namespace

void jffs2_scan_saw_target(jffs2_fs_info* c, u32 ino)
{
    if (ino > c->highest_ino)
        c->highest_ino = ino;
}

// Finds or creates the cache for an inode number. A null return means only that memory ran out,
// and the scanners pass that on as -ENOMEM.
jffs2_inode_cache* jffs2_scan_make_ino_cache(jffs2_fs_info* c, u32 ino)
{
    jffs2_inode_cache* ic = jffs2_inocache_lookup(c, ino);
    if (ic)
        return ic;
    if (ino > c->highest_ino)
        c->highest_ino = ino;
    ic = jffs2_alloc_inode_cache();
    if (!ic) {
        pr_notice("jffs2: %s(): allocation of inode cache failed\n", __func__);
        return nullptr;
    }
    memset(ic, 0, sizeof(*ic));
    ic->ino = ino;
    // An empty node chain ends at the cache itself rather than at null, so following a chain from
    // any node leads back to its inode.
    ic->nodes = reinterpret_cast<jffs2_node_ref*>(ic);
    jffs2_inocache_add(c, ic);
    // Inode 1 is the root, which no directory entry names, so its link is given here instead of
    // being counted from entries.
    if (ino == 1)
        ic->link_or_parent = 1;
    return ic;
}

// Sorts a scanned block by what it still holds and expects wasted bytes to be folded into
// dirty_size already. The order of the tests matters: a lone cleanmarker would otherwise pass for
// a partly dirty block.
int jffs2_scan_classify_block(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    const u32 live = jeb->used_size + jeb->unchecked_bytes;
    if (live == jffs2_pad(c->cleanmarker_size) && !jeb->dirty_size && jeb->first_node &&
        !jffs2_ref_next(jeb->first_node))
        return JFFS2_BLOCK_CLEANMARKER;
    // Everything not live, free space included, is compared with the limit. Such a block is nearly
    // full, so its small remainder is moved from dirty to wasted, in the block and in the totals.
    if (c->erase_size - live <= JFFS2_FULL_LIMIT) {
        c->dirty_size -= jeb->dirty_size;
        c->wasted_bytes += jeb->dirty_size;
        jeb->wasted_bytes += jeb->dirty_size;
        jeb->dirty_size = 0;
        return JFFS2_BLOCK_CLEAN;
    }
    if (jeb->used_size || jeb->unchecked_bytes)
        return JFFS2_BLOCK_PARTDIRTY;
    return JFFS2_BLOCK_ALLDIRTY;
}

// Closes a block that will take no more writes: its free space becomes dirty, wasted bytes are
// added to that, and the amount decides the list. With 128 KiB blocks, 64 KiB or more of dirt
// makes it very dirty.
int jffs2_scan_file_dirty(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    int ret = jffs2_refs_prealloc(c, jeb, 1);
    if (ret)
        return ret;
    if ((ret = jffs2_account_dirty(c, jeb, jeb->free_size)))
        return ret;
    c->dirty_size += jeb->wasted_bytes;
    c->wasted_bytes -= jeb->wasted_bytes;
    jeb->dirty_size += jeb->wasted_bytes;
    jeb->wasted_bytes = 0;
    if (jeb->dirty_size >= c->erase_size / 2)
        list_push_front(&jeb->list, &c->very_dirty_blocks);
    else
        list_push_front(&jeb->list, &c->dirty_blocks);
    return 0;
}

// Meant for after the scan, when the lists are filled. The two counters can stand in for counting
// because jffs2_scan_medium raises them with each block it adds.
void jffs2_rotate_block_lists(jffs2_fs_info* c)
{
    rotate_list(&c->clean_blocks, list_count(&c->clean_blocks));
    rotate_list(&c->very_dirty_blocks, list_count(&c->very_dirty_blocks));
    rotate_list(&c->dirty_blocks, list_count(&c->dirty_blocks));
    rotate_list(&c->erasable_blocks, list_count(&c->erasable_blocks));
    if (c->nr_erasing_blocks)
        rotate_list(&c->erase_pending_blocks, c->nr_erasing_blocks);
    if (c->nr_free_blocks)
        rotate_list(&c->free_list, c->nr_free_blocks);
}

// Scans the blocks in flash order, files each by its state and picks at most one to continue
// writing in. Any error stops the scan, while the buffers or mapping are released on success and
// failure alike.
int jffs2_scan_medium(jffs2_fs_info* c)
{
    scan_buf sb{};
    size_t pointlen = 0;
    void* virt = nullptr;
    u32 empty_blocks = 0, bad_blocks = 0;
    int ret = 0;

    if (!mtd_point(c->mtd, 0, c->flash_size, &pointlen, &virt, nullptr)) {
        // A mapping of just part of the partition is of no use to offsets spanning all of it, so
        // it is given back and the buffer is used instead.
        if (pointlen < c->flash_size) {
            (void)mtd_unpoint(c->mtd, 0, pointlen);
            virt = nullptr;
        }
    } else {
        virt = nullptr;
    }
    if (virt) {
        sb.map = static_cast<u8*>(virt);
    } else {
        // The size is a wish: mtd_kmalloc_up_to may settle for less and writes back what it got,
        // which is why buf_size is taken from it afterwards.
        size_t size = jffs2_cleanmarker_oob(c) ? c->erase_size : 4096;
        if (size > c->erase_size)
            size = c->erase_size;
        sb.buf = static_cast<u8*>(mtd_kmalloc_up_to(c->mtd, &size));
        if (!sb.buf)
            return -ENOMEM;
        sb.buf_size = u32(size);
    }

    auto* s = static_cast<jffs2_summary*>(kzalloc(sizeof(jffs2_summary), GFP_KERNEL));
    if (!s) {
        jffs2_warn("Can't allocate memory for summary\n");
        ret = -ENOMEM;
        goto out;
    }

    for (u32 i = 0; i < c->nr_blocks; i++) {
        jffs2_erase_block_info* jeb = &c->blocks[i];
        cond_resched();
        jffs2_sum_reset(s);
        if (c->flags & JFFS2_SB_FLAG_EOF_MARKER)
            ret = mtd_block_isbad(c->mtd, jeb->offset) > 0 ? JFFS2_BLOCK_BAD : JFFS2_BLOCK_EMPTY;
        else
            ret = scan_eraseblock(c, jeb, &sb, s);
        if (ret < 0)
            goto out;

        switch (ret) {
        case JFFS2_BLOCK_EMPTY:
            empty_blocks++;
            list_push_back(&jeb->list, &c->erase_pending_blocks);
            c->nr_erasing_blocks++;
            break;
        case JFFS2_BLOCK_CLEANMARKER:
            // A marked block with dirt in it cannot be written as it stands and goes back for
            // erasing.
            if (!jeb->dirty_size) {
                list_push_back(&jeb->list, &c->free_list);
                c->nr_free_blocks++;
            } else {
                list_push_back(&jeb->list, &c->erase_pending_blocks);
                c->nr_erasing_blocks++;
            }
            break;
        case JFFS2_BLOCK_CLEAN:
            list_push_back(&jeb->list, &c->clean_blocks);
            break;
        case JFFS2_BLOCK_PARTDIRTY: {
            const u32 min_free = c->wbuf_page_size > 136 ? c->wbuf_page_size : 136;
            // Only the block with the most free space is kept open for writing. If one with 4096
            // bytes free is followed by one with 20000, the first is filed as dirty and the second
            // takes its place; on a tie the earlier block stays.
            if (jeb->free_size > min_free && (!c->nextblock || c->nextblock->free_size < jeb->free_size)) {
                if (c->nextblock) {
                    if ((ret = jffs2_scan_file_dirty(c, c->nextblock)))
                        goto out;
                    jffs2_sum_reset(c->summary);
                }
                c->nextblock = jeb;
                // The entries collected for this block move along with it, as further nodes may
                // still be written there.
                jffs2_sum_move(c, s);
            } else if ((ret = jffs2_scan_file_dirty(c, jeb))) {
                goto out;
            }
            break;
        }
        case JFFS2_BLOCK_ALLDIRTY:
            list_push_back(&jeb->list, &c->erase_pending_blocks);
            c->nr_erasing_blocks++;
            break;
        case JFFS2_BLOCK_BAD:
            list_push_back(&jeb->list, &c->bad_list);
            // A bad block's bytes leave free_size, so they are never counted as room for data.
            c->bad_bytes += c->erase_size;
            c->free_size -= c->erase_size;
            bad_blocks++;
            break;
        default:
            pr_warn("jffs2: %s(): unknown block state\n", __func__);
            BUG();
        }
    }
    ret = 0;

    if (jffs2_erase_block_info* jeb = c->nextblock) {
        // Runs after the loop, when the choice is final. The open block's dirt is counted as
        // wasted, the reverse of what jffs2_scan_file_dirty does when a block is given up.
        c->wasted_bytes += jeb->dirty_size;
        c->dirty_size -= jeb->dirty_size;
        jeb->wasted_bytes += jeb->dirty_size;
        jeb->dirty_size = 0;
        // Writing must resume on a page boundary. With 2048-byte pages and 5000 bytes free, 904
        // are charged as dirty and 4096 remain.
        if (c->wbuf_page_size && jeb->free_size % c->wbuf_page_size) {
            const u32 skip = jeb->free_size % c->wbuf_page_size;
            if ((ret = jffs2_refs_prealloc(c, jeb, 1)) || (ret = jffs2_account_dirty(c, jeb, skip)))
                goto out;
        }
    }

    if (c->nr_erasing_blocks) {
        // Protects a partition that may hold something else. With no live data, erasing goes ahead
        // only if each block is free, empty or bad: 62 empty and 2 bad of 64 pass, but 60 empty
        // and 4 full of unknown data are refused.
        if (!c->used_size && !c->unchecked_bytes &&
            (c->nr_free_blocks + empty_blocks + bad_blocks != c->nr_blocks || !(c->nr_free_blocks + empty_blocks))) {
            pr_notice("jffs2: Cowardly refusing to erase blocks on filesystem with no valid JFFS2 nodes\n");
            pr_notice("jffs2: empty_blocks %d, bad_blocks %d, c->nr_blocks %d\n", int(empty_blocks),
                      int(bad_blocks), int(c->nr_blocks));
            ret = -EIO;
            goto out;
        }
        jffs2_gc_thread_kick(c);
    }

out:
    if (s) {
        // After an error the summary may still hold entries from the interrupted block, so it is
        // reset before being freed.
        jffs2_sum_reset(s);
        kfree(s);
    }
    // The mapping decides how to clean up, since buf then points into it and was never allocated.
    if (sb.map)
        (void)mtd_unpoint(c->mtd, 0, c->flash_size);
    else
        kfree(sb.buf);
    return ret;
}

}  // namespace varnu
