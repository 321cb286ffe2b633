// Reading an inode back from flash: every node on its chain is read, directory entries become
// the entry list, data nodes are sorted by offset and version and replayed into the fragment
// tree, and the newest valid node gives the attributes. Data checks the scan deferred are made
// here, for the nodes that are still visible.
#include "nodelist.h"

#include <uapi/varnu/stat.h>
#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// What one pass over the node chain collects: jffs2_get_inode_nodes fills it and
// jffs2_build_inode_fragtree empties the tree into the inode. Until a full dnode is handed to the
// inode, its temporary record here owns it, so the error paths must free both.
struct jffs2_inode_read_state {
    // Ordered by offset, and at equal offsets by size, the smaller first.
    rb_root tn_root;
    u32 highest_version;
    // The newest node without data, which carries attributes only; it is kept out of the offset
    // tree because it covers no range.
    jffs2_tmp_dnode* mdata_tn;
    // The newest data or attribute node accepted so far; the inode's attributes are read again
    // from it at the end.
    jffs2_node_ref* latest_ref;
    jffs2_dirent_info* fds;
    // Time from the newest directory entry that has one, with that entry's version below, for
    // comparison with the inode node.
    u32 mctime;
    u32 mctime_ver;
};

jffs2_tmp_dnode* tn_of(rb_node* n) { return n ? container_of(n, &jffs2_tmp_dnode::rb) : nullptr; }
jffs2_tmp_dnode* tn_next(jffs2_tmp_dnode* t) { return tn_of(rb_next(&t->rb)); }
jffs2_tmp_dnode* tn_prev(jffs2_tmp_dnode* t) { return tn_of(rb_prev(&t->rb)); }
// Exclusive end: a record at 4096 with size 4096 ends at 8192, where the next one may begin
// without overlapping.
u32 tn_end(const jffs2_tmp_dnode* t) { return t->fn->ofs + t->fn->size; }

// Takes the record of the highest offset out of a non-empty offset tree, unlinked.
jffs2_tmp_dnode* jffs2_tn_pop_last(rb_root* root)
{
    jffs2_tmp_dnode* t = tn_of(rb_last(root));
    rb_erase(&t->rb, root);
    t->rb = {};
    return t;
}

// Tolerates a reference that is already obsolete, so that its space is not taken out of the
// accounting a second time.
void mark_obsolete(jffs2_fs_info* c, jffs2_node_ref* ref)
{
    if (!jffs2_ref_is_obsolete(ref))
        jffs2_mark_node_obsolete(c, ref);
}

// For a node that lost to a better one: its flash space is given up as well as its memory. The
// reference must be marked first, since it is reached through the full dnode.
void jffs2_tn_discard(jffs2_fs_info* c, jffs2_tmp_dnode* tn)
{
    mark_obsolete(c, tn->fn->raw);
    jffs2_free_full_dnode(tn->fn);
    jffs2_free_tmp_dnode(tn);
}

// Releases memory only and leaves the flash references valid, so a later attempt can read the same
// nodes again. Postorder visits children before their parent, and the successor is fetched before
// the record is freed, so no rebalancing is needed.
void jffs2_tn_tree_free(rb_root* root)
{
    rb_node* n = rb_first_postorder(root);
    while (n) {
        rb_node* next = rb_next_postorder(n);
        jffs2_tmp_dnode* tn = tn_of(n);
        jffs2_free_full_dnode(tn->fn);
        jffs2_free_tmp_dnode(tn);
        n = next;
    }
    root->node = nullptr;
}

// A verified node's space moves from unchecked to used.
void ref_checked(jffs2_fs_info* c, jffs2_node_ref* ref, u32 state)
{
    // Call this once per node and only while it is REF_UNCHECKED; otherwise unchecked_bytes would
    // lose bytes that were not counted in it.
    jffs2_erase_block_info* jeb = jffs2_block_of(c, jffs2_ref_ofs(ref));
    const u32 len = jffs2_ref_len(c, jeb, ref);
    // Block and medium counters move by the same len, together with the state, under one hold of
    // the lock. A checker taking the lock therefore finds sums that still add up.
    spin_lock(&c->erase_completion_lock);
    jeb->unchecked_bytes -= len;
    c->unchecked_bytes -= len;
    jeb->used_size += len;
    c->used_size += len;
    jffs2_ref_set_state(ref, state);
    spin_unlock(&c->erase_completion_lock);
}

// Treats a short read as -EIO, so on 0 the caller can rely on all len bytes being in buf.
int flash_read_exact(jffs2_fs_info* c, u32 ofs, u32 len, u8* buf)
{
    size_t retlen = 0;
    int ret = jffs2_flash_read(c, ofs, len, &retlen, buf);
    if (ret) {
        jffs2_err("can not read %d bytes from 0x%08x, error code: %d.\n", int(len), ofs, ret);
        return ret;
    }
    if (retlen != len) {
        jffs2_err("short read at %#08x: %zd instead of %d.\n", ofs, ptrdiff_t(retlen), int(len));
        return -EIO;
    }
    return 0;
}

// 0 when the node's data matches its CRC (the node is then pristine), 1 when it does not,
// or a negative error.
int check_node_data(jffs2_fs_info* c, jffs2_tmp_dnode* tn)
{
    jffs2_node_ref* ref = tn->fn->raw;
    // Continues where read_dnode stopped: with csize 1000 and partial_len 400, the last 600
    // payload bytes are read and the CRC goes on from partial_crc.
    u32 ofs = jffs2_ref_ofs(ref) + sizeof(jffs2_raw_inode) + tn->partial_len;
    u32 len = tn->csize - tn->partial_len;
    u32 crc = tn->partial_crc;

    // Nothing is left when the first read already held the whole payload; partial_crc is then the
    // final value.
    if (len) {
        u8* buffer = nullptr;
        void* virt = nullptr;
        size_t retlen = 0;
        bool pointed = false;
        // Mapping the flash directly saves a buffer and a copy. Where that is not supported, fails
        // or maps too little, the code falls back to an ordinary read.
        int err = mtd_point(c->mtd, ofs, len, &retlen, &virt, nullptr);
        if (!err) {
            if (retlen < len) {
                jffs2_warn("MTD point returned len too short: %zu instead of %u.\n", retlen, len);
                (void)mtd_unpoint(c->mtd, ofs, retlen);
            } else {
                buffer = static_cast<u8*>(virt);
                pointed = true;
            }
        } else if (err != -EOPNOTSUPP) {
            jffs2_warn("MTD point failed: error code %d.\n", err);
        }
        if (!pointed) {
            buffer = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
            if (!buffer)
                return -ENOMEM;
            int ret = flash_read_exact(c, ofs, len, buffer);
            if (ret) {
                kfree(buffer);
                return ret;
            }
        }
        crc = crc32_le(crc, buffer, len);
        if (pointed)
            (void)mtd_unpoint(c->mtd, ofs, len);
        else
            kfree(buffer);
    }
    // A mismatch is only reported here; check_tn_node marks the node obsolete.
    if (crc != tn->data_crc) {
        jffs2_notice("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n", jffs2_ref_ofs(ref),
                     tn->data_crc, crc);
        return 1;
    }
    ref_checked(c, ref, REF_PRISTINE);
    return 0;
}

// Returns 0 when the node's data may be used. A node whose state is no longer REF_UNCHECKED passes
// without a flash read, so calling this again for a node that passed costs nothing.
int check_tn_node(jffs2_fs_info* c, jffs2_tmp_dnode* tn)
{
    BUG_ON(jffs2_ref_is_obsolete(tn->fn->raw));
    if (jffs2_ref_state(tn->fn->raw) != REF_UNCHECKED)
        return 0;
    int ret = check_node_data(c, tn);
    if (ret < 0)
        jffs2_err("check_node_data() returned error: %d.\n", ret);
    else if (ret > 0)
        jffs2_mark_node_obsolete(c, tn->fn->raw);
    return ret;
}

// Takes over tn, which ends up linked, kept as mdata_tn, or discarded. Nodes completely hidden by
// a newer good one are dropped here, which saves reading their data; partial overlaps stay in the
// tree and are only flagged, to be settled by version in jffs2_build_inode_fragtree.
void jffs2_tn_tree_insert(jffs2_fs_info* c, jffs2_inode_read_state* rii, jffs2_tmp_dnode* tn)
{
    const u32 o = tn->fn->ofs, e = o + tn->fn->size;

    // Nodes without data compete only by version, and on a tie the one already held stays.
    if (!tn->fn->size) {
        if (rii->mdata_tn) {
            if (rii->mdata_tn->version < tn->version) {
                jffs2_tn_discard(c, rii->mdata_tn);
                rii->mdata_tn = tn;
            } else {
                jffs2_tn_discard(c, tn);
            }
        } else {
            rii->mdata_tn = tn;
        }
        return;
    }

    // The descent ends at a neighbour of o, either the last record starting below it or the first
    // one at or above it.
    jffs2_tmp_dnode* r = nullptr;
    for (rb_node* n = rii->tn_root.node; n;) {
        r = tn_of(n);
        n = r->fn->ofs < o ? n->rb_right : n->rb_left;
    }
    if (r) {
        // An overlapped record is reached into by one that starts earlier. Stepping back to the
        // start of the run brings in long nodes that begin well below o and may still hide tn.
        while (r->overlapped) {
            jffs2_tmp_dnode* p = tn_prev(r);
            if (!p) {
                // Nothing precedes this record any more, so the flag is left over from one that
                // has been removed.
                r->overlapped = 0;
                break;
            }
            r = p;
        }
    }
    while (r && r->fn->ofs <= e) {
        // Equal versions are taken as copies of one write, so one of them is enough. The linked
        // copy wins if its data is good.
        if (r->version == tn->version) {
            if (!check_tn_node(c, r)) {
                jffs2_tn_discard(c, tn);
            } else {
                // tn takes over the tree position, so it must take over the overlap flag too. Its
                // own data is checked later, when the tree is replayed.
                tn->overlapped = r->overlapped;
                rb_replace_node(&r->rb, &tn->rb, &rii->tn_root);
                jffs2_tn_discard(c, r);
            }
            return;
        }
        // tn is newer and covers r completely. It must prove good before anything is dropped, or a
        // corrupt node would cost the intact older data beneath it.
        if (r->version < tn->version && r->fn->ofs >= o && tn_end(r) <= e) {
            if (check_tn_node(c, tn)) {
                jffs2_tn_discard(c, tn);
                return;
            }
            // Later records start no lower than r, so only their end needs testing. With tn at
            // version 9 over 0..8192, version 3 at 0..4096 and version 5 at 4096..8192 go, while a
            // version 12 in that range stays.
            while (r && tn_end(r) <= e) {
                jffs2_tmp_dnode* next = tn_next(r);
                if (r->version < tn->version) {
                    rb_erase(&r->rb, &rii->tn_root);
                    jffs2_tn_discard(c, r);
                }
                r = next;
            }
            continue;
        }
        // The reverse case: a newer r covers tn, as version 7 over 0..4096 does version 4 over
        // 1024..2048. If r's data turns out bad, r goes instead and tn is linked below.
        if (r->version > tn->version && o >= r->fn->ofs && tn_end(r) >= e) {
            if (!check_tn_node(c, r)) {
                jffs2_tn_discard(c, tn);
                return;
            }
            rb_erase(&r->rb, &rii->tn_root);
            jffs2_tn_discard(c, r);
            break;
        }
        r = tn_next(r);
    }

    // At equal offsets a smaller node goes before a larger one, and one of the same size goes
    // after those already there.
    rb_node** link = &rii->tn_root.node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        jffs2_tmp_dnode* p = tn_of(parent);
        if (o > p->fn->ofs)
            link = &parent->rb_right;
        else if (o < p->fn->ofs || tn->fn->size < p->fn->size)
            link = &parent->rb_left;
        else
            link = &parent->rb_right;
    }
    rb_link_node(&tn->rb, parent, link);
    rb_insert_color(&tn->rb, &rii->tn_root);

    // Decides whether an earlier record reaches past o. The walk can stop at the first p that is
    // neither reaching past o nor overlapped itself: a still earlier record reaching past o would
    // also reach into p, which starts no later than o.
    if (jffs2_tmp_dnode* p = tn_prev(tn)) {
        for (;;) {
            if (tn_end(p) > o) {
                tn->overlapped = 1;
                break;
            }
            if (!p->overlapped)
                break;
            jffs2_tmp_dnode* pp = tn_prev(p);
            if (!pp) {
                p->overlapped = 0;
                break;
            }
            p = pp;
        }
    }
    // Records are in offset order, so the first one starting at or beyond e ends the search.
    for (jffs2_tmp_dnode* n = tn_next(tn); n && n->fn->ofs < e; n = tn_next(n))
        n->overlapped = 1;
}

// Extends the bytes in buf to at least needed, and rounds the extra read up to whole write-buffer
// pages where there are any. With 2048-byte pages, 48 bytes present and 68 needed, 20 becomes 2048
// and *rdlen ends at 2096. The result stays below needed plus one page, which is what the buffer
// allows for.
int read_more(jffs2_fs_info* c, jffs2_node_ref* ref, u8* buf, u32 needed, u32* rdlen)
{
    u32 to_read = needed - *rdlen;
    if (c->wbuf_page_size)
        to_read = (to_read + c->wbuf_page_size - 1) / c->wbuf_page_size * c->wbuf_page_size;
    const u32 ofs = jffs2_ref_ofs(ref) + *rdlen;
    if (to_read > c->flash_size - ofs)
        to_read = c->flash_size - ofs;
    // Only the clamp at the end of the flash can make the read too small, which means that the
    // header would run off the medium.
    if (to_read < needed - *rdlen)
        return -EIO;
    int ret = flash_read_exact(c, ofs, to_read, buf + *rdlen);
    if (ret)
        return ret;
    *rdlen += to_read;
    return 0;
}

// A corrupt entry is marked obsolete and skipped with 0, so one bad node does not make the
// directory unreadable. A negative result is kept for memory and read failures and ends the whole
// pass.
int read_direntry(jffs2_fs_info* c, jffs2_node_ref* ref, const jffs2_raw_dirent* rd, u32 read,
                  jffs2_inode_read_state* rii)
{
    // The last 8 bytes are left out: they hold the CRC fields themselves.
    const u32 crc = jffs2_crc(rd, sizeof(*rd) - 8);
    if (crc != j32_get(rd->node_crc)) {
        jffs2_notice("header CRC failed on dirent node at %#08x: read %#08x, calculated %#08x\n", jffs2_ref_ofs(ref),
                     j32_get(rd->node_crc), crc);
        mark_obsolete(c, ref);
        return 0;
    }
    const u32 ino = j32_get(rd->ino);
    if (jffs2_ref_state(ref) == REF_UNCHECKED) {
        if (jffs2_pad(sizeof(*rd) + rd->name_len) != jffs2_pad(j32_get(rd->totlen))) {
            jffs2_err("illegal nsize in node at %#08x: nsize %#02x, totlen %#04x\n", jffs2_ref_ofs(ref),
                      rd->name_len, j32_get(rd->totlen));
            mark_obsolete(c, ref);
            return 0;
        }
        // An entry with inode number 0 records the removal of a name; it gets REF_NORMAL instead
        // of REF_PRISTINE.
        ref_checked(c, ref, ino ? REF_PRISTINE : REF_NORMAL);
    }

    jffs2_dirent_info* fd = jffs2_alloc_dirent(rd->name_len);
    if (!fd)
        return -ENOMEM;
    fd->raw = ref;
    fd->next = nullptr;
    fd->version = j32_get(rd->version);
    fd->ino = ino;
    fd->type = rd->type;
    // Counted before the name is checked, so the version of an entry dropped further down still
    // raises the maximum.
    if (fd->version > rii->highest_version)
        rii->highest_version = fd->version;
    if (fd->version > rii->mctime_ver && j32_get(rd->mtime)) {
        rii->mctime_ver = fd->version;
        rii->mctime = j32_get(rd->mtime);
    }

    // Part of the name may have come in with the header: with 48 bytes read, a 40-byte header and
    // a 14-byte name, 8 bytes are present and 6 are fetched from flash.
    u32 have = read > sizeof(*rd) ? read - u32(sizeof(*rd)) : 0;
    if (have > rd->name_len)
        have = rd->name_len;
    memcpy(fd->name, rd->name, have);
    if (rd->name_len > have) {
        const u32 ofs = jffs2_ref_ofs(ref) + sizeof(*rd) + have;
        const u32 rest = rd->name_len - have;
        size_t retlen = 0;
        int ret = jffs2_flash_read(c, ofs, rest, &retlen, reinterpret_cast<u8*>(fd->name) + have);
        if (ret) {
            jffs2_err("read remainder of name: error %d\n", ret);
            jffs2_free_dirent(fd);
            return -EIO;
        }
        if (retlen != rest) {
            jffs2_err("short read: wanted %d bytes, got %zd\n", int(rest), ptrdiff_t(retlen));
            jffs2_free_dirent(fd);
            return -EIO;
        }
        // Over the usable name, as the scan checks it.
        const u32 ncrc = jffs2_crc(fd->name, u32(strnlen(fd->name, rd->name_len)));
        if (ncrc != j32_get(rd->name_crc)) {
            jffs2_notice("name CRC failed on dirent node at%#08x: read %#08x,calculated %#08x\n", jffs2_ref_ofs(ref),
                         j32_get(rd->name_crc), ncrc);
            mark_obsolete(c, ref);
            jffs2_free_dirent(fd);
            return 0;
        }
    }
    // The name on flash has no terminator; this relies on jffs2_alloc_dirent leaving room for one
    // byte beyond name_len.
    fd->name[rd->name_len] = 0;
    if (!fd->name[0]) {
        // An entry that the scan would have dropped (one taken from a summary that lists
        // another name for it): readdir could not show it.
        jffs2_err("Dirent at %#08x has zero at start of name\n", jffs2_ref_ofs(ref));
        mark_obsolete(c, ref);
        jffs2_free_dirent(fd);
        return 0;
    }
    // Hashes up to the first zero byte rather than name_len bytes, so the hash matches the name as
    // a string.
    fd->hash = full_name_hash(nullptr, fd->name, u32(strlen(fd->name)));
    jffs2_dirent_list_add(c, fd, &rii->fds);
    return 0;
}

// Turns a data node into a temporary record and passes it to jffs2_tn_tree_insert. As in
// read_direntry, a bad node is marked obsolete and gives 0, while a negative result stops the
// pass.
int read_dnode(jffs2_fs_info* c, jffs2_node_ref* ref, const jffs2_raw_inode* ri, u32 read,
               jffs2_inode_read_state* rii)
{
    const u32 crc = jffs2_crc(ri, sizeof(*ri) - 8);
    if (crc != j32_get(ri->node_crc)) {
        jffs2_notice("node CRC failed on dnode at %#08x: read %#08x, calculated %#08x\n", jffs2_ref_ofs(ref),
                     j32_get(ri->node_crc), crc);
        mark_obsolete(c, ref);
        return 0;
    }
    jffs2_tmp_dnode* tn = jffs2_alloc_tmp_dnode();
    if (!tn) {
        jffs2_err("failed to allocate tn (%zu bytes).\n", sizeof(*tn));
        return -ENOMEM;
    }
    *tn = {};
    const u32 csize = j32_get(ri->stored_len), ofs = j32_get(ri->offset);
    u32 size = j32_get(ri->data_len);
    if (ri->compr == JFFS2_COMPR_ZERO && !size && csize)
        size = csize;

    // Checked before any buffer is sized from them, whatever state the reference is in.
    if (!jffs2_dnode_sizes_valid(ri)) {
        jffs2_warn("data node at %#08x has impossible sizes: stored %#x, uncompressed %#x, offset %#x, total "
                   "length %#x\n",
                   jffs2_ref_ofs(ref), csize, j32_get(ri->data_len), ofs, j32_get(ri->totlen));
        mark_obsolete(c, ref);
        jffs2_free_tmp_dnode(tn);
        return 0;
    }

    if (jffs2_ref_state(ref) == REF_UNCHECKED) {
        // A node cannot start beyond the file size it records, and header plus payload, once
        // padded, must match the node's total length.
        if (ofs > j32_get(ri->file_size) ||
            jffs2_pad(sizeof(*ri) + csize) != jffs2_pad(j32_get(ri->totlen))) {
            jffs2_warn("inode node header CRC is corrupted at %#08x\n", jffs2_ref_ofs(ref));
            mark_obsolete(c, ref);
            jffs2_free_tmp_dnode(tn);
            return 0;
        }
        // With a write buffer the first read extends to a page end and often holds some payload.
        // Its CRC is started here so that check_node_data reads only the rest; a payload that is
        // complete and wrong is rejected at once.
        if (c->wbuf_page_size && csize) {
            u32 n = read > sizeof(*ri) ? read - u32(sizeof(*ri)) : 0;
            if (n > csize)
                n = csize;
            tn->partial_crc = jffs2_crc(ri->data, n);
            tn->partial_len = n;
            if (n == csize && tn->partial_crc != j32_get(ri->data_crc)) {
                jffs2_notice("wrong data CRC in data node at 0x%08x: read %#08x, calculated %#08x.\n",
                             jffs2_ref_ofs(ref), j32_get(ri->data_crc), tn->partial_crc);
                mark_obsolete(c, ref);
                jffs2_free_tmp_dnode(tn);
                return 0;
            }
        } else if (!csize) {
            // Without stored bytes there is nothing left to verify, so the space moves to used now
            // instead of at a later data check.
            ref_checked(c, ref, REF_NORMAL);
        }
    }

    jffs2_full_dnode* fn = jffs2_alloc_full_dnode();
    if (!fn) {
        jffs2_err("alloc fn failed\n");
        jffs2_free_tmp_dnode(tn);
        return -ENOMEM;
    }
    fn->raw = ref;
    fn->ofs = ofs;
    fn->size = size;
    fn->frags = 0;
    tn->fn = fn;
    tn->version = j32_get(ri->version);
    tn->data_crc = j32_get(ri->data_crc);
    tn->csize = csize;
    if (tn->version > rii->highest_version)
        rii->highest_version = tn->version;
    // The insert may free tn and fn, so neither may be touched after this call.
    jffs2_tn_tree_insert(c, rii, tn);
    return 0;
}

// Handles node types this code does not know by the compatibility class encoded in the type
// itself.
int read_unknown(jffs2_fs_info* c, jffs2_node_ref* ref, const jffs2_node_header* un)
{
    u16 type = j16_get(un->nodetype);
    if (jffs2_ref_state(ref) == REF_UNCHECKED) {
        jffs2_err("REF_UNCHECKED but unknown node at %#08x\n", jffs2_ref_ofs(ref));
        jffs2_err("Node is {%04x,%04x,%08x,%08x}. Please report this error.\n", j16_get(un->magic), type,
                  j32_get(un->totlen), j32_get(un->hdr_crc));
        mark_obsolete(c, ref);
        return 0;
    }
    type |= JFFS2_NODE_ACCURATE;
    switch (type & JFFS2_COMPAT_MASK) {
    case JFFS2_INCOMPAT:
        jffs2_err("unknown INCOMPAT nodetype %#04X at %#08x\n", type, jffs2_ref_ofs(ref));
        BUG();
    case JFFS2_ROCOMPAT:
        jffs2_err("unknown ROCOMPAT nodetype %#04X at %#08x\n", type, jffs2_ref_ofs(ref));
        // Such a node is tolerable only while the file system is mounted read-only.
        BUG_ON(!(c->flags & JFFS2_SB_FLAG_RO));
        break;
    case JFFS2_RWCOMPAT_COPY:
        jffs2_notice("unknown RWCOMPAT_COPY nodetype %#04X at %#08x\n", type, jffs2_ref_ofs(ref));
        break;
    case JFFS2_RWCOMPAT_DELETE:
        jffs2_notice("unknown RWCOMPAT_DELETE nodetype %#04X at %#08x\n", type, jffs2_ref_ofs(ref));
        // This class permits dropping the node, unlike RWCOMPAT_COPY, which is left in place.
        mark_obsolete(c, ref);
        break;
    }
    return 0;
}

// The chain does not end in null but in a pointer back to its inode cache. That comparison must
// come first, because the inode cache is not a node reference and cannot be tested as one.
jffs2_node_ref* next_valid(jffs2_inode_cache* ic, jffs2_node_ref* ref)
{
    while (ref != reinterpret_cast<jffs2_node_ref*>(ic) && jffs2_ref_is_obsolete(ref))
        ref = ref->chain;
    return ref == reinterpret_cast<jffs2_node_ref*>(ic) ? nullptr : ref;
}

// Leaves mdata_tn alone, since it is not in the tree; both error paths free it separately.
void free_collected(jffs2_inode_read_state* rii)
{
    jffs2_tn_tree_free(&rii->tn_root);
    jffs2_dirent_list_free(rii->fds);
    rii->fds = nullptr;
}

// Reads each valid node's header and hands it to the reader for its type. On failure the collected
// memory is freed while the references not found bad stay valid; on success the results stay in
// rii.
int jffs2_get_inode_nodes(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_inode_read_state* rii)
{
    // Room for the largest header plus one page, since reads are rounded up to page ends.
    const u32 bufsize = sizeof(jffs2_raw_inode) + c->wbuf_page_size;
    u8* buf = static_cast<u8*>(kmalloc(bufsize, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    jffs2_inode_cache* ic = f->ic;
    jffs2_node_ref* valid = next_valid(ic, ic->nodes);
    if (!valid && ic->ino != 1)
        jffs2_warn("Eep. No valid nodes for ino #%u.\n", ic->ino);
    int ret = 0;

    while (valid) {
        jffs2_node_ref* ref = valid;
        // Fetched before the node is handled, because handling it may make it obsolete.
        valid = next_valid(ic, ref->chain);
        cond_resched();

        const u32 ofs = jffs2_ref_ofs(ref);
        // Starts with the directory entry header, extended to a page end: at offset 2000 with 40
        // bytes and 2048-byte pages, the end is 2048 and len is 48. A longer inode header is
        // completed by read_more.
        u32 len = sizeof(jffs2_raw_dirent);
        if (c->wbuf_page_size) {
            const u32 end = (ofs + len + c->wbuf_page_size - 1) / c->wbuf_page_size * c->wbuf_page_size;
            len = end - ofs;
        }
        if (len > c->flash_size - ofs)
            len = c->flash_size - ofs;
        size_t retlen = 0;
        ret = jffs2_flash_read(c, ofs, len, &retlen, buf);
        if (ret) {
            jffs2_err("can not read %d bytes from 0x%08x, error code: %d.\n", int(len), ofs, ret);
            break;
        }
        if (retlen < len) {
            jffs2_err("short read at %#08x: %zu instead of %d.\n", ofs, retlen, int(len));
            ret = -EIO;
            break;
        }
        u32 read = len;
        // Happens only at the very end of the flash, where not even a common header fits.
        if (read < sizeof(jffs2_node_header)) {
            mark_obsolete(c, ref);
            continue;
        }
        const auto* node = reinterpret_cast<const jffs2_node_header*>(buf);
        // Covers the 8 bytes before the CRC field: magic, node type and total length. They must be
        // checked before the type is used to choose a reader.
        if (jffs2_crc(node, 8) != j32_get(node->hdr_crc)) {
            jffs2_notice("Node header CRC failed at %#08x. {%04x,%04x,%08x,%08x}\n", ofs, j16_get(node->magic),
                         j16_get(node->nodetype), j32_get(node->totlen), j32_get(node->hdr_crc));
            mark_obsolete(c, ref);
            continue;
        }
        if (j16_get(node->magic) != JFFS2_MAGIC_BITMASK) {
            jffs2_notice("Wrong magic bitmask 0x%04x in node header at %#08x.\n", j16_get(node->magic), ofs);
            mark_obsolete(c, ref);
            continue;
        }
        switch (j16_get(node->nodetype)) {
        case JFFS2_NODETYPE_DIRENT:
            // An error from read_more leaves the switch with ret set, and the test after the
            // switch then leaves the loop.
            if (read < sizeof(jffs2_raw_dirent) &&
                (ret = read_more(c, ref, buf, sizeof(jffs2_raw_dirent), &read)))
                break;
            ret = read_direntry(c, ref, reinterpret_cast<jffs2_raw_dirent*>(buf), read, rii);
            break;
        case JFFS2_NODETYPE_INODE:
            if (read < sizeof(jffs2_raw_inode) && (ret = read_more(c, ref, buf, sizeof(jffs2_raw_inode), &read)))
                break;
            ret = read_dnode(c, ref, reinterpret_cast<jffs2_raw_inode*>(buf), read, rii);
            break;
        default:
            ret = read_unknown(c, ref, node);
            break;
        }
        if (ret)
            break;
    }
    kfree(buf);
    if (ret) {
        free_collected(rii);
        if (rii->mdata_tn) {
            jffs2_free_full_dnode(rii->mdata_tn->fn);
            jffs2_free_tmp_dnode(rii->mdata_tn);
            rii->mdata_tn = nullptr;
        }
        return ret;
    }
    // Nodes obsolete in memory are skipped above but may still be on the medium, newer than
    // every valid one: the inode cache counted them.
    f->highest_version = rii->highest_version > ic->highest_version ? rii->highest_version : ic->highest_version;
    return 0;
}

// Works from the highest offset down, one run of overlapping records at a time. Each run is
// re-sorted by version and replayed oldest first, so newer data lands on top of older data.
int jffs2_build_inode_fragtree(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_inode_read_state* rii)
{
    u32 high_ver = 0;
    if (rii->mdata_tn) {
        high_ver = rii->mdata_tn->version;
        rii->latest_ref = rii->mdata_tn->fn->raw;
    }
    while (rii->tn_root.node) {
        rb_root ver_root = RB_ROOT;
        // Pops records until one that is not overlapped, which begins the run. With A at 0..4096,
        // B at 4096..8192 and C at 6000..7000, only C is flagged: the first run is C and B, the
        // second is A alone.
        for (;;) {
            jffs2_tmp_dnode* t = jffs2_tn_pop_last(&rii->tn_root);
            rb_node** link = &ver_root.node;
            rb_node* parent = nullptr;
            while (*link) {
                parent = *link;
                link = t->version < tn_of(parent)->version ? &parent->rb_left : &parent->rb_right;
            }
            rb_link_node(&t->rb, parent, link);
            rb_insert_color(&t->rb, &ver_root);
            if (!t->overlapped)
                break;
            if (!rii->tn_root.node) {
                // The lowest record of all has nothing before it, so its flag is stale.
                t->overlapped = 0;
                break;
            }
        }
        jffs2_tmp_dnode* t = tn_of(rb_first(&ver_root));
        while (t) {
            jffs2_tmp_dnode* next = tn_next(t);
            rb_erase(&t->rb, &ver_root);
            // This is where deferred data checks are made for the nodes that survived. Dropping a
            // bad one before it is added leaves the older data under it visible.
            if (check_tn_node(c, t)) {
                jffs2_tn_discard(c, t);
            } else {
                // Only nodes that passed the check can supply the attributes.
                if (t->version > high_ver) {
                    high_ver = t->version;
                    rii->latest_ref = t->fn->raw;
                }
                int ret = jffs2_inode_add_dnode(c, f, t->fn);
                if (ret) {
                    jffs2_err("Add node to tree failed %d\n", ret);
                    // The failed node and the rest of this run are in no structure the caller can
                    // reach, so they are freed here; records still in tn_root are left to the
                    // caller.
                    jffs2_free_full_dnode(t->fn);
                    jffs2_free_tmp_dnode(t);
                    for (t = next; t; t = next) {
                        next = tn_next(t);
                        rb_erase(&t->rb, &ver_root);
                        (void)check_tn_node(c, t);
                        jffs2_free_full_dnode(t->fn);
                        jffs2_free_tmp_dnode(t);
                    }
                    return ret;
                }
                // The full dnode now belongs to the inode's tree; only the temporary record is
                // freed.
                jffs2_free_tmp_dnode(t);
            }
            t = next;
        }
    }
    return 0;
}

bool special_mode(u32 mode)
{
    return S_ISLNK(mode) || S_ISBLK(mode) || S_ISCHR(mode);
}

}  // namespace

// Needs f->ic to be set; jffs2_inode_crc_check holds f->sem around it. Failures after the tree is
// built leave the tree, entries and metadata in f, to be released by jffs2_inode_state_clear. The
// inode cache's state is changed only from INOCACHE_READING, so a check in progress keeps its own
// state.
int jffs2_do_read_inode_internal(jffs2_fs_info* c, jffs2_inode_priv* f, jffs2_raw_inode* latest_node)
{
    jffs2_inode_read_state rii{};
    jffs2_inode_cache* ic = f->ic;
    int ret = jffs2_get_inode_nodes(c, f, &rii);
    if (ret) {
        jffs2_err("cannot read nodes for ino %u, returned error is %d\n", ic->ino, ret);
        if (ic->state == INOCACHE_READING)
            jffs2_inocache_set_state(c, ic, INOCACHE_ABSENT);
        return ret;
    }
    ret = jffs2_build_inode_fragtree(c, f, &rii);
    if (ret) {
        jffs2_err("Failed to build final fragtree for inode #%u: error %d\n", ic->ino, ret);
        if (ic->state == INOCACHE_READING)
            jffs2_inocache_set_state(c, ic, INOCACHE_ABSENT);
        free_collected(&rii);
        if (rii.mdata_tn) {
            jffs2_free_full_dnode(rii.mdata_tn->fn);
            jffs2_free_tmp_dnode(rii.mdata_tn);
        }
        return ret;
    }
    if (rii.mdata_tn) {
        // An attribute node is worth keeping only if it is the newest: version 8 over data of
        // version 5 stays as metadata, but with data of version 9 it is superseded.
        if (rii.mdata_tn->fn->raw == rii.latest_ref) {
            f->metadata = rii.mdata_tn->fn;
            jffs2_free_tmp_dnode(rii.mdata_tn);
        } else {
            jffs2_tn_discard(c, rii.mdata_tn);
        }
        rii.mdata_tn = nullptr;
    }
    f->dents = rii.fds;

    if (!rii.latest_ref) {
        // The root may be empty; any other inode needs children to pass for a directory.
        if (ic->ino != 1) {
            jffs2_warn("no data nodes found for ino #%u\n", ic->ino);
            if (!rii.fds) {
                if (ic->state == INOCACHE_READING)
                    jffs2_inocache_set_state(c, ic, INOCACHE_ABSENT);
                return -EIO;
            }
            jffs2_notice("but it has children so we fake some modes for it\n");
        }
        memset(latest_node, 0, sizeof(*latest_node));
        latest_node->mode = j32_of(S_IFDIR | 0755);
        if (ic->state == INOCACHE_READING)
            jffs2_inocache_set_state(c, ic, INOCACHE_PRESENT);
        return 0;
    }

    size_t retlen = 0;
    // Only references were kept during the pass, so the newest node's header has to be read and
    // verified once more.
    ret = jffs2_flash_read(c, jffs2_ref_ofs(rii.latest_ref), sizeof(*latest_node), &retlen,
                           reinterpret_cast<u8*>(latest_node));
    if (ret || retlen != sizeof(*latest_node)) {
        jffs2_err("failed to read from flash: error %d, %zd of %zd bytes read\n", ret, ptrdiff_t(retlen),
                  ptrdiff_t(sizeof(*latest_node)));
        return ret ? ret : -EIO;
    }
    const u32 crc = jffs2_crc(latest_node, sizeof(*latest_node) - 8);
    if (crc != j32_get(latest_node->node_crc)) {
        jffs2_err("CRC failed for read_inode of inode %u at physical location 0x%x\n", ic->ino,
                  jffs2_ref_ofs(rii.latest_ref));
        return -EIO;
    }

    const u32 mode = j32_get(latest_node->mode);
    if (S_ISDIR(mode)) {
        // Adding or removing an entry writes an entry node, not a new inode node. With the inode
        // node at version 3 and an entry at version 7, the entry's time is the directory's latest
        // change.
        if (rii.mctime_ver > j32_get(latest_node->version)) {
            latest_node->ctime = j32_of(rii.mctime);
            latest_node->mtime = j32_of(rii.mctime);
        }
    } else if (S_ISREG(mode)) {
        const u32 want = j32_get(latest_node->file_size);
        // Cuts off data that lies beyond the size in the newest node. If the tree holds less than
        // that size, the size is lowered instead: 10000 wanted with 8192 present gives 8192.
        const u32 got = jffs2_fragtree_truncate(c, &f->fragtree, want);
        if (got != want) {
            jffs2_warn("Truncating ino #%u to %d bytes failed because it only had %d bytes to start with!\n", ic->ino,
                       int(want), int(got));
            latest_node->file_size = j32_of(got);
        }
    }
    if (special_mode(mode)) {
        if (S_ISLNK(mode)) {
            if (!j32_get(latest_node->file_size))
                latest_node->file_size = latest_node->data_len;
            // A check discards its inode afterwards, so the target is loaded only for a real read.
            if (ic->state != INOCACHE_CHECKING) {
                const u32 len = j32_get(latest_node->stored_len);
                // The length comes from flash, so it is bounded before it sizes an allocation.
                if (len > JFFS2_MAX_SYMLINK_LEN)
                    return -ENAMETOOLONG;
                f->target = static_cast<char*>(kmalloc(len + 1, GFP_KERNEL));
                if (!f->target) {
                    jffs2_err("can't allocate %u bytes of memory for the symlink target path cache\n", len);
                    return -ENOMEM;
                }
                retlen = 0;
                ret = jffs2_flash_read(c, jffs2_ref_ofs(rii.latest_ref) + sizeof(*latest_node), len, &retlen,
                                       reinterpret_cast<u8*>(f->target));
                if (ret || retlen != len) {
                    kfree(f->target);
                    // Reset so that the kfree in jffs2_inode_state_clear does not free the target
                    // again.
                    f->target = nullptr;
                    return ret ? ret : -EIO;
                }
                f->target[len] = 0;
            }
        }
        // A symlink or device node has exactly one node with data. A metadata node beside it, no
        // fragment, or a second fragment each break that rule.
        if (f->metadata) {
            jffs2_err("Argh. Special inode #%u with mode 0%o had metadata node\n", ic->ino, mode);
            return -EIO;
        }
        jffs2_node_frag* first = frag_first(&f->fragtree);
        if (!first) {
            jffs2_err("Argh. Special inode #%u with mode 0%o has no fragments\n", ic->ino, mode);
            return -EIO;
        }
        if (frag_next(first)) {
            jffs2_err("Argh. Special inode #%u with mode 0x%x had more than one node\n", ic->ino, mode);
            return -EIO;
        }
        // The node moves from the tree to f->metadata, and only the fragment that pointed to it is
        // freed.
        f->metadata = first->node;
        rb_erase(&first->rb, &f->fragtree);
        jffs2_free_node_frag(first);
    }
    if (ic->state == INOCACHE_READING)
        jffs2_inocache_set_state(c, ic, INOCACHE_PRESENT);
    return 0;
}

// Claims the inode cache by moving it to INOCACHE_READING, then reads the inode. Only the root may
// lack a record, as on an empty medium, and one is made for it here.
int jffs2_do_read_inode(jffs2_fs_info* c, jffs2_inode_priv* f, u32 ino, jffs2_raw_inode* latest_node)
{
    jffs2_inode_cache* ic;
    for (;;) {
        ic = jffs2_inocache_lookup(c, ino);
        if (!ic)
            break;
        const u16 state = ic->state;
        if (state == INOCACHE_UNCHECKED || state == INOCACHE_ABSENT) {
            jffs2_inocache_set_state(c, ic, INOCACHE_READING);
            break;
        }
        if (state == INOCACHE_CHECKING || state == INOCACHE_GC) {
            wait_event(&c->inocache_wq, [&] {
                const u16 s = ic->state;
                return s != INOCACHE_CHECKING && s != INOCACHE_GC;
            });
            // Looks the number up again, because the record may have been removed during the wait.
            continue;
        }
        if (state == INOCACHE_READING || state == INOCACHE_PRESENT) {
            jffs2_err("Eep. Trying to read_inode #%u when it's already in state %d!\n", ino, int(state));
            // An inode is read once while it is in memory: a second reader must not share it.
            ic = nullptr;
            break;
        }
        BUG();
    }
    if (!ic) {
        // ic is also null when a record exists but is already being read or present; the second
        // lookup tells that case from a missing root.
        if (ino != 1 || jffs2_inocache_lookup(c, ino)) {
            jffs2_err("requested to read a nonexistent ino %u\n", ino);
            return -ENOENT;
        }
        ic = jffs2_alloc_inode_cache();
        if (!ic) {
            jffs2_err("cannot allocate inocache for root inode\n");
            return -ENOMEM;
        }
        memset(ic, 0, sizeof(*ic));
        ic->ino = 1;
        // Nonzero, so that jffs2_inode_state_clear does not take the root for a deleted inode.
        ic->link_or_parent = 1;
        // An empty chain points back to its owner, the end mark next_valid tests for.
        ic->nodes = reinterpret_cast<jffs2_node_ref*>(ic);
        ic->state = INOCACHE_READING;
        jffs2_inocache_add(c, ic);
    }
    f->ic = ic;
    return jffs2_do_read_inode_internal(c, f, latest_node);
}

// Releases what a read put into f, including what a failed read left there. It takes f->sem
// itself, so the caller must not hold it.
void jffs2_inode_state_clear(jffs2_fs_info* c, jffs2_inode_priv* f)
{
    if (f->ic)
        jffs2_xattr_drop_inode_refs(c, f->ic);
    mutex_lock(&f->sem);
    // The versions this inode wrote outlast its record, as its nodes do.
    if (f->ic)
        jffs2_ic_saw_version(f->ic, f->highest_version);
    // With no link left, the inode's nodes are made obsolete on flash too; otherwise only memory
    // is released.
    const bool deleted = f->ic && !f->ic->link_or_parent;
    // During a check the record belongs to the checker, which still uses it after this call, so
    // its state is left alone and it is not deleted.
    const bool checking = f->ic && f->ic->state == INOCACHE_CHECKING;
    if (f->ic && !checking)
        jffs2_inocache_set_state(c, f->ic, INOCACHE_CLEARING);
    if (f->metadata) {
        if (deleted)
            mark_obsolete(c, f->metadata->raw);
        jffs2_free_full_dnode(f->metadata);
        f->metadata = nullptr;
    }
    jffs2_fragtree_kill(&f->fragtree, deleted ? c : nullptr);
    jffs2_dirent_list_free(f->dents);
    f->dents = nullptr;
    kfree(f->target);
    f->target = nullptr;
    if (f->ic && !checking) {
        jffs2_inocache_set_state(c, f->ic, INOCACHE_ABSENT);
        // A record whose chain is empty describes nothing on flash any more and is removed; f->ic
        // is not used after that.
        if (f->ic->nodes == reinterpret_cast<jffs2_node_ref*>(f->ic))
            jffs2_inocache_del(c, f->ic);
    }
    mutex_unlock(&f->sem);
}

// Checks an inode by reading it completely into a throwaway inode. What lasts is the side effect
// on the references: good nodes move from unchecked to used and bad ones become obsolete. ic is
// expected in INOCACHE_CHECKING, which keeps it alive for the attribute pass at the end.
int jffs2_inode_crc_check(jffs2_fs_info* c, jffs2_inode_cache* ic)
{
    // Zeroed memory, so that after an early failure the cleanup finds null pointers and an empty
    // tree.
    auto* f = static_cast<jffs2_inode_priv*>(kzalloc(sizeof(jffs2_inode_priv), GFP_KERNEL));
    if (!f)
        return -ENOMEM;
    jffs2_raw_inode n;
    mutex_init(&f->sem);
    mutex_lock(&f->sem);
    f->ic = ic;
    int ret = jffs2_do_read_inode_internal(c, f, &n);
    // Must be released before the cleanup, which locks it again. The cleanup runs whatever the
    // read returned.
    mutex_unlock(&f->sem);
    jffs2_inode_state_clear(c, f);
    jffs2_xattr_dedupe_inode(c, ic);
    kfree(f);
    return ret;
}

}  // namespace varnu
