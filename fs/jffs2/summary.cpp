// Erase-block summaries: the collector that records every node as it is written (or found by
// the scan), the summary node written when a block is closed, and the processing of a summary
// at mount in place of a full scan of its block.
#include "nodelist.h"

#include <varnu/bug.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/mtd/mtd.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

// One pending entry: its on-flash bytes.
struct jffs2_sum_entry_mem {
    // Each entry is its own allocation. jffs2_sum_add_mem links it in, and from then on the
    // collector's list owns it.
    jffs2_sum_entry_mem* next;
    u32 len;
    u8 bytes[];
};

namespace {

// Sizes the allocation in jffs2_sum_init and bounds what jffs2_sum_write_data puts there, so both
// must keep using this one function.
u32 sum_buf_size(const jffs2_fs_info* c) { return c->erase_size < JFFS2_SUM_MAX_BYTES ? c->erase_size : JFFS2_SUM_MAX_BYTES; }

jffs2_sum_entry_mem* entry_alloc(u32 len)
{
    auto* e = static_cast<jffs2_sum_entry_mem*>(kmalloc(sizeof(jffs2_sum_entry_mem) + len, GFP_KERNEL));
    if (e) {
        e->next = nullptr;
        e->len = len;
    }
    return e;
}

// Takes ownership of e whatever the result: a known type is linked, any other is freed, so callers
// must not touch e afterwards. The type is read back from the first two serialized bytes, which
// must be filled in by then.
int jffs2_sum_add_mem(jffs2_summary* s, jffs2_sum_entry_mem* e)
{
    const u16 type = get_unaligned_be16(e->bytes);
    switch (type) {
    case JFFS2_NODETYPE_INODE:
    case JFFS2_NODETYPE_DIRENT:
    case JFFS2_NODETYPE_XATTR:
    case JFFS2_NODETYPE_XREF:
        break;
    default:
        jffs2_warn("UNKNOWN node type %u\n", unsigned(type));
        kfree(e);
        return 1;
    }
    // Appending keeps collection order. sum_validate wants each node to start at or after the end
    // of the one before, so prepending would get a summary of two nodes refused.
    if (s->tail)
        s->tail->next = e;
    else
        s->head = e;
    s->tail = e;
    s->size += e->len;
    s->count++;
    return 0;
}

// Entries are packed, so the u32 after a leading u16 sits at offset 2; hence the unaligned stores
// here and in put32. Both move the caller's pointer past the value.
void put16(u8*& p, u16 v)
{
    put_unaligned_be16(v, p);
    p += 2;
}
void put32(u8*& p, u32 v)
{
    put_unaligned_be32(v, p);
    p += 4;
}

// Inodes and xattrs share one layout: type at 0, id at 2, version at 6, offset at 10, total length
// at 14. sum_validate and jffs2_sum_process_sum_data read these by literal position, so all three
// must change together.
int collect_inode_like(jffs2_summary* s, u16 type, u32 id, u32 version, u32 ofs, u32 totlen)
{
    jffs2_sum_entry_mem* e = entry_alloc(JFFS2_SUM_INODE_SIZE);
    if (!e)
        return -ENOMEM;
    u8* p = e->bytes;
    put16(p, type);
    put32(p, id);
    put32(p, version);
    put32(p, ofs);
    put32(p, totlen);
    return jffs2_sum_add_mem(s, e) ? -EINVAL : 0;
}

// Layout: type at 0, total length at 2, offset at 6, parent at 10, version at 14, inode number at
// 18, name length at 22, entry type at 23, name from 24 without a terminator. Length precedes
// offset here, the reverse of an inode entry.
int collect_dirent(jffs2_summary* s, const jffs2_raw_dirent* rd, const u8* name, u32 ofs)
{
    jffs2_sum_entry_mem* e = entry_alloc(JFFS2_SUM_DIRENT_SIZE(rd->name_len));
    if (!e)
        return -ENOMEM;
    u8* p = e->bytes;
    put16(p, JFFS2_NODETYPE_DIRENT);
    put32(p, j32_get(rd->totlen));
    put32(p, ofs);
    put32(p, j32_get(rd->parent));
    put32(p, j32_get(rd->version));
    put32(p, j32_get(rd->ino));
    *p++ = rd->name_len;
    *p++ = rd->type;
    memcpy(p, name, rd->name_len);
    return jffs2_sum_add_mem(s, e) ? -EINVAL : 0;
}

// The entry holds just the node's offset; the length is fixed, so the readers take it from
// sizeof(jffs2_raw_xref_node).
int collect_xref(jffs2_summary* s, u32 ofs)
{
    jffs2_sum_entry_mem* e = entry_alloc(JFFS2_SUM_XREF_SIZE);
    if (!e)
        return -ENOMEM;
    u8* p = e->bytes;
    put16(p, JFFS2_NODETYPE_XREF);
    put32(p, ofs);
    return jffs2_sum_add_mem(s, e) ? -EINVAL : 0;
}

// Results of sum_validate, where 0 is acceptance. At mount SUM_CORRUPT falls back to scanning the
// block, while SUM_UNKNOWN leaves the outcome to the node type's compatibility class.
constexpr int SUM_CORRUPT = 1;
constexpr int SUM_UNKNOWN = 2;

constexpr int SUM_EMPTY_NAME = 3;

// The reader's rules for a summary's n entries at data, which end with the marker at end:
// each entry must lie inside the node's data, and the nodes it names must be aligned, follow
// one another and end before the summary node itself (pos, its offset in the block). A
// summary that passes its checksums but not this is as untrustworthy as one that fails them.
// SUM_EMPTY_NAME, given only when all else holds: a directory entry's name starts with a zero
// byte, which stops the mount. The writer checks its summary by the same rules.
int sum_validate(const u8* p, const u8* end, u32 n, u32 pos, u32 cleanmarker)
{
    bool empty_name = false;
    // Lowest offset at which the next node may start. A 12-byte cleanmarker gives 12; a node at 12
    // of length 101 pads to 104 and moves it to 116. An entry at 112 is then refused, while one at
    // 120 passes and leaves a 4-byte gap.
    u32 next = cleanmarker ? jffs2_pad(cleanmarker) : 0;
    // Both tests are needed: a size of 0xffffffff pads round to 0 and would pass the second one
    // alone.
    if (cleanmarker > pos || next > pos)
        return SUM_CORRUPT;
    for (u32 i = 0; i < n; i++) {
        if (end - p < 2)
            return SUM_CORRUPT;
        u32 ofs, len, size, minlen;
        const u16 type = get_unaligned_be16(p);
        // Erased filler where an entry should be: the count names more entries than it holds.
        if (type == JFFS2_EMPTY_BITMASK)
            return SUM_CORRUPT;
        switch (type) {
        case JFFS2_NODETYPE_INODE:
            size = JFFS2_SUM_INODE_SIZE;
            minlen = sizeof(jffs2_raw_inode);
            if (end - p < ptrdiff_t(size))
                return SUM_CORRUPT;
            ofs = get_unaligned_be32(p + 10);
            len = get_unaligned_be32(p + 14);
            break;
        case JFFS2_NODETYPE_DIRENT:
            // p[22] may be read once the fixed part is known to fit; the full size follows from it
            // and is checked in turn.
            if (end - p < ptrdiff_t(JFFS2_SUM_DIRENT_SIZE(0)))
                return SUM_CORRUPT;
            size = JFFS2_SUM_DIRENT_SIZE(p[22]);
            minlen = sizeof(jffs2_raw_dirent) + p[22];
            if (end - p < ptrdiff_t(size))
                return SUM_CORRUPT;
            len = get_unaligned_be32(p + 2);
            ofs = get_unaligned_be32(p + 6);
            // The walk goes on after an empty name, so a structural error in a later entry still
            // takes precedence.
            if (!p[22] || !p[24])
                empty_name = true;
            break;
        case JFFS2_NODETYPE_XATTR:
            size = JFFS2_SUM_XATTR_SIZE;
            minlen = sizeof(jffs2_raw_xattr_node);
            if (end - p < ptrdiff_t(size))
                return SUM_CORRUPT;
            ofs = get_unaligned_be32(p + 10);
            len = get_unaligned_be32(p + 14);
            break;
        case JFFS2_NODETYPE_XREF:
            size = JFFS2_SUM_XREF_SIZE;
            minlen = sizeof(jffs2_raw_xref_node);
            if (end - p < ptrdiff_t(size))
                return SUM_CORRUPT;
            ofs = get_unaligned_be32(p + 2);
            len = sizeof(jffs2_raw_xref_node);
            break;
        default:
            return SUM_UNKNOWN;
        }
        // Offsets must be multiples of four because linking ORs the REF_ state into the position.
        // ofs > pos is tested before pos - ofs, which could otherwise wrap. The last test catches
        // a length whose padding overflows: 0xfffffffe pads to 0 and would seem to fit.
        if ((ofs & 3) || ofs < next || len < minlen || ofs > pos || jffs2_pad(len) > pos - ofs ||
            jffs2_pad(len) < len)
            return SUM_CORRUPT;
        next = ofs + jffs2_pad(len);
        p += size;
    }
    return empty_name ? SUM_EMPTY_NAME : 0;
}

}  // namespace

// c->summary is set once both allocations have succeeded, so a non-null summary has its buffer. On
// -ENOMEM it is left untouched.
int jffs2_sum_init(jffs2_fs_info* c)
{
    auto* s = static_cast<jffs2_summary*>(kzalloc(sizeof(jffs2_summary), GFP_KERNEL));
    if (!s) {
        jffs2_warn("Can't allocate memory for summary information!\n");
        return -ENOMEM;
    }
    s->buf = static_cast<u8*>(kmalloc(sum_buf_size(c), GFP_KERNEL));
    if (!s->buf) {
        jffs2_warn("Can't allocate buffer for writing out summary information!\n");
        kfree(s);
        return -ENOMEM;
    }
    c->summary = s;
    return 0;
}

// Clearing c->summary at the end makes a second call do nothing and lets jffs2_sum_add_kvec return
// early.
void jffs2_sum_release(jffs2_fs_info* c)
{
    if (!c->summary)
        return;
    jffs2_sum_disable(c->summary);
    kfree(c->summary->buf);
    kfree(c->summary);
    c->summary = nullptr;
}

// Frees the entries and goes back to the empty state. This also ends a disabled state, since size
// returns to 0. The write buffer is kept for the next block.
void jffs2_sum_reset(jffs2_summary* s)
{
    jffs2_sum_entry_mem* e = s->head;
    while (e) {
        jffs2_sum_entry_mem* next = e->next;
        kfree(e);
        e = next;
    }
    s->head = s->tail = nullptr;
    s->size = s->count = s->padding = 0;
}

// The disabled mark is a special value of size, so it must be set after the reset, which clears
// that field. The collect functions do not test for it; their callers must.
void jffs2_sum_disable(jffs2_summary* s)
{
    jffs2_sum_reset(s);
    s->size = JFFS2_SUM_DISABLED;
}

bool jffs2_sum_disabled(const jffs2_summary* s) { return s->size == JFFS2_SUM_DISABLED; }

// Hands the entries of s to the filesystem's collector without copying them. That collector must
// hold no entries, as its head is overwritten, not freed. A disabled state travels along in size,
// and each side keeps its own buffer. Clearing the pointers in s stops a later reset of it from
// freeing entries it no longer owns.
void jffs2_sum_move(jffs2_fs_info* c, jffs2_summary* s)
{
    jffs2_summary* m = c->summary;
    m->size = s->size;
    m->count = s->count;
    m->padding = s->padding;
    m->head = s->head;
    m->tail = s->tail;
    s->head = s->tail = nullptr;
}

void jffs2_sum_add_padding(jffs2_summary* s, u32 size) { s->padding += size; }

int jffs2_sum_collect_inode(jffs2_summary* s, const jffs2_raw_inode* ri, u32 ofs)
{
    return collect_inode_like(s, JFFS2_NODETYPE_INODE, j32_get(ri->ino), j32_get(ri->version), ofs,
                              j32_get(ri->totlen));
}

// Expects the name directly behind the fixed part of rd, as when the whole node lies in one
// buffer.
int jffs2_sum_collect_dirent(jffs2_summary* s, const jffs2_raw_dirent* rd, u32 ofs)
{
    return collect_dirent(s, rd, rd->name, ofs);
}

int jffs2_sum_collect_xattr(jffs2_summary* s, const jffs2_raw_xattr_node* rx, u32 ofs)
{
    return collect_inode_like(s, JFFS2_NODETYPE_XATTR, j32_get(rx->xid), j32_get(rx->version), ofs,
                              j32_get(rx->totlen));
}

int jffs2_sum_collect_xref(jffs2_summary* s, const jffs2_raw_xref_node*, u32 ofs) { return collect_xref(s, ofs); }

// Records a node written at flash address to. The fixed part of the node must lie whole in
// vecs[0]. Returns 0 without recording when there is no collector or it is disabled.
int jffs2_sum_add_kvec(jffs2_fs_info* c, const mtd_kvec* vecs, unsigned long count, u32 to)
{
    jffs2_summary* s = c->summary;
    if (!s || jffs2_sum_disabled(s))
        return 0;
    const auto* node = static_cast<const jffs2_node_header*>(vecs[0].base);
    // Entries hold offsets within the block: a write to 0x40120 in a block starting at 0x40000 is
    // recorded as 0x120. jffs2_sum_process_sum_data adds the block's offset back.
    const u32 ofs = to - jffs2_block_of(c, to)->offset;
    int ret = 0;
    switch (j16_get(node->nodetype)) {
    case JFFS2_NODETYPE_PADDING:
        jffs2_sum_add_padding(s, j32_get(node->totlen));
        return 0;
    // Neither gets an entry: the summary header carries the cleanmarker's size, and a summary does
    // not list itself.
    case JFFS2_NODETYPE_CLEANMARKER:
    case JFFS2_NODETYPE_SUMMARY:
        return 0;
    case JFFS2_NODETYPE_INODE:
        ret = jffs2_sum_collect_inode(s, static_cast<const jffs2_raw_inode*>(vecs[0].base), ofs);
        break;
    case JFFS2_NODETYPE_XATTR:
        ret = jffs2_sum_collect_xattr(s, static_cast<const jffs2_raw_xattr_node*>(vecs[0].base), ofs);
        break;
    case JFFS2_NODETYPE_XREF:
        ret = collect_xref(s, ofs);
        break;
    case JFFS2_NODETYPE_DIRENT: {
        const auto* rd = static_cast<const jffs2_raw_dirent*>(vecs[0].base);
        const u8* name;
        // A single vector holds the name behind the node; with two, the second is the name.
        if (count == 1)
            name = rd->name;
        else if (count == 2)
            name = static_cast<const u8*>(vecs[1].base);
        else
            BUG();
        ret = collect_dirent(s, rd, name, ofs);
        break;
    }
    default:
        BUG();
    }
    if (ret == -ENOMEM)
        jffs2_warn("MEMORY ALLOCATION ERROR!\n");
    return ret;
}

namespace {

// Builds the summary node from the collected entries so that it fills the rest of the block,
// and writes it there; a summary that cannot be written leaves collecting disabled for the
// block. Always 0: a block without a summary is merely scanned whole at the next mount.
int jffs2_sum_write_data(jffs2_fs_info* c, jffs2_erase_block_info* jeb)
{
    jffs2_summary* s = c->summary;

    // Signed: a summary larger than the space left gives a negative pad, reported as such.
    const int padsize =
        int(jeb->free_size) - int(sizeof(jffs2_raw_summary_node) + s->size + sizeof(jffs2_summary_marker));
    // The pad cancels out, leaving free_size less the header. With a 32-byte header, an 8-byte
    // marker, 200 bytes of entries and 1000 bytes free, padsize is 760, sdatasize 968 and infosize
    // 1000, exactly the rest of the block.
    const int sdatasize = int(s->size + sizeof(jffs2_summary_marker)) + padsize;
    if (padsize + sdatasize > int(JFFS2_SUM_MAX_BYTES)) {
        jffs2_sum_disable(s);
        jffs2_warn("Summary too big (%d data, %d pad) in eraseblock at %08x\n", sdatasize, padsize, jeb->offset);
        return 0;
    }
    const u32 datasize = u32(sdatasize);
    const u32 infosize = u32(sizeof(jffs2_raw_summary_node)) + datasize;
    if (padsize < 0) {
        jffs2_sum_disable(s);
        jffs2_warn("Not enough space for summary, padsize = %d\n", padsize);
        return 0;
    }
    // Last bound before s->buf is filled: the code below writes datasize bytes into it.
    if (datasize > sum_buf_size(c)) {
        jffs2_sum_disable(s);
        jffs2_warn("Summary too big (%d data, %d pad) in eraseblock at %08x\n", int(datasize), padsize, jeb->offset);
        return 0;
    }

    // The 0xff left between the last entry and the marker is the filler that sum_validate
    // recognises when a count runs past the real entries.
    memset(s->buf, 0xff, datasize);
    jffs2_raw_summary_node hdr{};
    hdr.magic = j16_of(JFFS2_MAGIC_BITMASK);
    hdr.nodetype = j16_of(JFFS2_NODETYPE_SUMMARY);
    hdr.totlen = j32_of(infosize);
    // Covers magic, node type and length, so those three must be set first. jffs2_sum_scan_sumnode
    // rebuilds the same eight bytes to check it.
    hdr.hdr_crc = j32_of(jffs2_crc(&hdr, 8));
    // Padding and count must be saved in the header now, because the reset below clears them.
    hdr.padding = j32_of(s->padding);
    hdr.cleanmarker_size = j32_of(c->cleanmarker_size);
    hdr.entries = j32_of(s->count);

    u8* p = s->buf;
    // Entries are freed as they are copied, so s->buf then holds the sole copy, and a later
    // failure can just give up the summary.
    for (jffs2_sum_entry_mem* e = s->head; e;) {
        jffs2_sum_entry_mem* next = e->next;
        memcpy(p, e->bytes, e->len);
        p += e->len;
        kfree(e);
        e = next;
    }
    // The list is cut first because its entries are already freed; jffs2_sum_reset would otherwise
    // walk and free them again.
    s->head = s->tail = nullptr;
    jffs2_sum_reset(s);

    const u32 pos = c->erase_size - jeb->free_size;
    // Never a summary that the next mount would refuse (an entry the scan took from a damaged
    // node, say): the block goes without one and is scanned whole.
    if (sum_validate(s->buf, s->buf + datasize - sizeof(jffs2_summary_marker), j32_get(hdr.entries), pos,
                     c->cleanmarker_size)) {
        jffs2_sum_disable(s);
        jffs2_warn("Summary of eraseblock at 0x%08x would not be read back, writing none\n", jeb->offset);
        return 0;
    }
    // The marker fills the block's last eight bytes with the summary's own offset and the magic
    // number, so a mount can find the node from the block's end. It must be in place before
    // data_crc, which covers it.
    put_unaligned_be32(pos, s->buf + datasize - 8);
    put_unaligned_be32(JFFS2_SUM_MAGIC, s->buf + datasize - 4);
    hdr.data_crc = j32_of(jffs2_crc(s->buf, datasize));
    hdr.node_crc = j32_of(jffs2_crc(&hdr, 24));

    mtd_kvec vecs[2] = {{&hdr, sizeof(hdr)}, {s->buf, datasize}};
    const u32 to = jeb->offset + pos;
    size_t retlen = 0;
    int ret = jffs2_flash_writev(c, vecs, 2, to, &retlen, 0);
    if (ret || retlen != infosize) {
        jffs2_warn("Write of %u bytes at 0x%08x failed. returned %d, retlen %zd\n", infosize, to, ret,
                   ptrdiff_t(retlen));
        // Once some bytes have reached the flash, the whole extent is linked as obsolete, so that
        // it no longer counts as free.
        if (retlen)
            jffs2_link_node_ref(c, jeb, to | REF_OBSOLETE, infosize, nullptr);
        jffs2_sum_disable(s);
        return 0;
    }
    jffs2_link_node_ref(c, jeb, to | REF_NORMAL, infosize, nullptr);
    return 0;
}

}  // namespace

// Callers must test jffs2_sum_disabled first: disabling leaves count at 0, which ends in BUG here.
// The one ref reserved serves the summary node, whether it is linked as normal or as obsolete.
int jffs2_sum_write_sumnode(jffs2_fs_info* c)
{
    jffs2_summary* s = c->summary;
    jffs2_erase_block_info* jeb = c->nextblock;
    if (jffs2_refs_prealloc(c, jeb, 1))
        return 0;
    if (!s->count || !s->head) {
        jffs2_warn("Empty summary info!!!\n");
        BUG();
    }
    return jffs2_sum_write_data(c, jeb);
}

// ---------------------------------------------------------------------------------------------
// Reading a summary at mount

namespace {

// Accounts the space between the last known end in the block and ofs as dirty. Both are absolute
// flash addresses: an end at 0x40074 and a node at 0x40080 give 12 dirty bytes. Without a gap it
// does nothing.
int link_gap(jffs2_fs_info* c, jffs2_erase_block_info* jeb, u32 ofs)
{
    const u32 cur = jffs2_block_end(c, jeb);
    return ofs > cur ? jffs2_account_dirty(c, jeb, ofs - cur) : 0;
}

// Links the nodes the entries name, in order. Bounds are not checked again, so sum_validate must
// have returned 0 or SUM_EMPTY_NAME for this data. Entries linked before an error stay linked.
int jffs2_sum_process_sum_data(jffs2_fs_info* c, jffs2_erase_block_info* jeb,
                               const jffs2_raw_summary_node* sum, u32* pseudo_random)
{
    const u8* p = sum->data;
    const u32 n = j32_get(sum->entries);
    int ret;
    for (u32 i = 0; i < n; i++) {
        cond_resched();
        // Two refs: one for a gap ahead of the node, one for the node.
        if ((ret = jffs2_refs_prealloc(c, jeb, 2)))
            return ret;
        switch (get_unaligned_be16(p)) {
        case JFFS2_NODETYPE_INODE: {
            const u32 ino = get_unaligned_be32(p + 2), version = get_unaligned_be32(p + 6);
            const u32 ofs = get_unaligned_be32(p + 10), len = get_unaligned_be32(p + 14);
            jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, ino);
            if (!ic) {
                jffs2_notice("scan_make_ino_cache failed\n");
                return -ENOMEM;
            }
            if ((ret = link_gap(c, jeb, jeb->offset + ofs)))
                return ret;
            // The node itself has not been read here, hence REF_UNCHECKED.
            jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, jffs2_pad(len), ic);
            jffs2_ic_saw_version(ic, version);
            *pseudo_random += version;
            p += JFFS2_SUM_INODE_SIZE;
            break;
        }
        case JFFS2_NODETYPE_DIRENT: {
            const u32 len = get_unaligned_be32(p + 2), ofs = get_unaligned_be32(p + 6);
            const u32 parent = get_unaligned_be32(p + 10), version = get_unaligned_be32(p + 14);
            const u32 ino = get_unaligned_be32(p + 18);
            const u8 stored = p[22], type = p[23];
            const char* name = reinterpret_cast<const char*>(p + 24);
            // A zero byte inside the name cuts it short: five stored bytes "ab", zero, "cd" give
            // name_len 2. The hash uses the shortened name, but p must advance by the stored
            // length to reach the next entry.
            const u32 name_len = u32(strnlen(name, stored));
            if (!name_len) {
                pr_err("jffs2: Dirent at %08x has zero at start of name. Aborting mount.\n", jeb->offset + ofs);
                return -EIO;
            }
            if (name_len < stored)
                pr_err("jffs2: Dirent at %08x has zeroes in name. Truncating to %d chars\n", jeb->offset + ofs,
                       int(name_len));
            // fd belongs to this function until jffs2_dirent_list_add takes it, so the failures in
            // between free it.
            jffs2_dirent_info* fd = jffs2_alloc_dirent(name_len);
            if (!fd)
                return -ENOMEM;
            memcpy(fd->name, name, name_len);
            fd->name[name_len] = 0;
            jffs2_inode_cache* ic = jffs2_scan_make_ino_cache(c, parent);
            if (!ic) {
                jffs2_free_dirent(fd);
                return -ENOMEM;
            }
            if ((ret = link_gap(c, jeb, jeb->offset + ofs))) {
                jffs2_free_dirent(fd);
                return ret;
            }
            fd->raw = jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED, jffs2_pad(len), ic);
            fd->next = nullptr;
            fd->version = version;
            jffs2_ic_saw_version(ic, version);
            jffs2_scan_saw_target(c, ino);
            fd->ino = ino;
            fd->hash = full_name_hash(nullptr, fd->name, name_len);
            fd->type = type;
            jffs2_dirent_list_add(c, fd, &ic->scan_list);
            *pseudo_random += version;
            p += JFFS2_SUM_DIRENT_SIZE(stored);
            break;
        }
        case JFFS2_NODETYPE_XATTR: {
            const u32 xid = get_unaligned_be32(p + 2), version = get_unaligned_be32(p + 6);
            const u32 ofs = get_unaligned_be32(p + 10), len = get_unaligned_be32(p + 14);
            jffs2_xattr_datum* xd = jffs2_xattr_datum_for_scan(c, xid, version);
            if (IS_ERR(xd))
                return int(PTR_ERR(xd));
            if ((ret = link_gap(c, jeb, jeb->offset + ofs)))
                return ret;
            const u32 pos = (jeb->offset + ofs) | REF_UNCHECKED;
            // An older version than the one known is linked without an owner and chained in behind
            // the datum's first node, which stays first. An equal or newer version is linked to
            // the datum itself and sets its version.
            if (xd->version > version) {
                jffs2_node_ref* raw = jffs2_link_node_ref(c, jeb, pos, jffs2_pad(len), nullptr);
                raw->chain = xd->nodes->chain;
                xd->nodes->chain = raw;
            } else {
                xd->version = version;
                jffs2_link_node_ref(c, jeb, pos, jffs2_pad(len), reinterpret_cast<jffs2_inode_cache*>(xd));
            }
            *pseudo_random += xid;
            p += JFFS2_SUM_XATTR_SIZE;
            break;
        }
        case JFFS2_NODETYPE_XREF: {
            const u32 ofs = get_unaligned_be32(p + 2);
            jffs2_xattr_ref* ref = jffs2_alloc_xattr_ref();
            if (!ref) {
                jffs2_notice("allocation of xattr_datum failed\n");
                return -ENOMEM;
            }
            // The reference is on the scanned list before its node is linked, so a failure below
            // leaves it reachable from c and must not free it.
            ref->next = c->xref_scanned;
            c->xref_scanned = ref;
            if ((ret = link_gap(c, jeb, jeb->offset + ofs)))
                return ret;
            jffs2_node_ref* raw = jffs2_link_node_ref(c, jeb, (jeb->offset + ofs) | REF_UNCHECKED,
                                                      sizeof(jffs2_raw_xref_node),
                                                      reinterpret_cast<jffs2_inode_cache*>(ref));
            *pseudo_random += raw->pos;
            p += JFFS2_SUM_XREF_SIZE;
            break;
        }
        default:
            // Refused by the validation before anything was linked.
            BUG();
        }
    }
    return 0;
}

}  // namespace

// Returns 0 when the summary is set aside, a negative error, or else the result of
// jffs2_scan_classify_block. Setting it aside is possible only before anything is linked; scanning
// the block after that would account the same space twice.
int jffs2_sum_scan_sumnode(jffs2_fs_info* c, jffs2_erase_block_info* jeb, const jffs2_raw_summary_node* summary,
                           u32 sumsize, u32* pseudo_random)
{
    // The summary runs to the end of the block, so its size gives its start: 0x400 bytes in a
    // 0x20000-byte block put pos at 0x1fc00.
    const u32 pos = c->erase_size - sumsize;
    int ret;

    // The checksum is taken over the expected magic and type with the length from flash, so a node
    // of another type fails even if its own header checksum is right.
    jffs2_node_header h{};
    h.magic = j16_of(JFFS2_MAGIC_BITMASK);
    h.nodetype = j16_of(JFFS2_NODETYPE_SUMMARY);
    h.totlen = summary->totlen;
    // The size tests come before the data checksum because its length is derived from sumsize.
    if (sumsize < JFFS2_SUM_FRAME_SIZE || jffs2_crc(&h, 8) != j32_get(summary->hdr_crc) ||
        j32_get(summary->totlen) != sumsize || jffs2_crc(summary, 24) != j32_get(summary->node_crc) ||
        jffs2_crc(summary->data, sumsize - sizeof(*summary)) != j32_get(summary->data_crc)) {
        jffs2_warn("Summary node crc error, skipping summary information.\n");
        return 0;
    }

    const u32 cln = j32_get(summary->cleanmarker_size);
    const u8* end = reinterpret_cast<const u8*>(summary) + sumsize - sizeof(jffs2_summary_marker);
    // An empty name is the entries' processing's to refuse, with the mount.
    switch (sum_validate(summary->data, end, j32_get(summary->entries), pos, cln)) {
    case SUM_CORRUPT:
        jffs2_warn("Summary of eraseblock at 0x%08x names nodes it cannot hold, scanning the block\n", jeb->offset);
        return 0;
    case SUM_UNKNOWN: {
        // Find the first unknown entry again for its message and class.
        const u8* p = summary->data;
        // Needs no count or bounds: sum_validate stopped at the first unknown type after checking
        // the entries ahead of it, so the same steps end there.
        for (;;) {
            const u16 type = get_unaligned_be16(p);
            if (type == JFFS2_NODETYPE_INODE)
                p += JFFS2_SUM_INODE_SIZE;
            else if (type == JFFS2_NODETYPE_DIRENT)
                p += JFFS2_SUM_DIRENT_SIZE(p[22]);
            else if (type == JFFS2_NODETYPE_XATTR)
                p += JFFS2_SUM_XATTR_SIZE;
            else if (type == JFFS2_NODETYPE_XREF)
                p += JFFS2_SUM_XREF_SIZE;
            else {
                jffs2_warn("Unsupported node type %x found in summary! Exiting...\n", unsigned(type));
                return (type & JFFS2_COMPAT_MASK) == JFFS2_INCOMPAT ? -EIO : 0;
            }
        }
    }
    default:
        break;
    }

    if (cln) {
        if ((ret = jffs2_refs_prealloc(c, jeb, 1)))
            return ret;
        // The cleanmarker is linked if its size matches this filesystem's and the block has no
        // node yet; otherwise its space is dirty.
        if (cln != c->cleanmarker_size || jeb->last_node) {
            if ((ret = jffs2_account_dirty(c, jeb, jffs2_pad(cln))))
                return ret;
        } else {
            jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, cln, nullptr);
        }
    }

    ret = jffs2_sum_process_sum_data(c, jeb, summary, pseudo_random);
    if (ret)
        return ret;

    if ((ret = jffs2_refs_prealloc(c, jeb, 2)))
        return ret;
    if ((ret = link_gap(c, jeb, jeb->offset + pos)))
        return ret;
    jffs2_link_node_ref(c, jeb, (jeb->offset + pos) | REF_NORMAL, sumsize, nullptr);

    // The summary ends at the block's end, so nothing should remain free. Any rest moves to wasted
    // space in both the block's and the filesystem's totals to keep them in step. jeb->free_size
    // is cleared last because the lines before it use it.
    if (jeb->free_size) {
        jffs2_warn("Free size 0x%x bytes in eraseblock @0x%08x with summary?\n", jeb->free_size, jeb->offset);
        c->wasted_bytes += jeb->free_size;
        c->free_size -= jeb->free_size;
        jeb->wasted_bytes += jeb->free_size;
        jeb->free_size = 0;
    }
    return jffs2_scan_classify_block(c, jeb);
}

}  // namespace varnu
