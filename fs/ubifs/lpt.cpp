// The LEB-properties tree: its bit-packed node formats, the geometry derived from the
// superblock, the LPT of a new file system, reading nodes on demand and validating them,
// lookups, making a path dirty (copying nodes the running commit is writing), the scan over
// every record, and set-up and teardown at mount.
//
// Nodes read from flash are outside input: every value is checked against the geometry before
// the tree uses it, and a node that fails leaves the tree as it was.
#include "lpt_local.h"

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/crc16.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

namespace varnu {

// ---- The bit stream.

void lpt_put_bits(ubifs_fs* fs, u8** addr, int* pos, u32 value, int nrbits)
{
    // Bits are packed from the least significant end, and addr and pos move on to the first unused
    // bit. With *pos = 6, writing the 4-bit value 1011 puts its low 11 in bits 6 and 7 of the
    // current byte and its high 10 in bits 0 and 1 of the next, leaving *pos = 2. The value must
    // already fit in nrbits.
    u64 val = value;  // wide enough to shift by 32
    ubifs_assert(fs, nrbits > 0);
    ubifs_assert(fs, nrbits <= 32);
    ubifs_assert(fs, *pos >= 0);
    ubifs_assert(fs, *pos < 8);
    ubifs_assert(fs, (val >> nrbits) == 0 || nrbits == 32);
    u8* p = *addr;
    int b = *pos;
    int left = nrbits;
    u64 v = val;
    // A byte already begun is ORed into, which works because whoever began it left its upper bits
    // zero. A byte started at bit 0 is assigned instead, so stale contents of the buffer do not
    // matter and callers need not clear it first.
    if (b) {
        int room = 8 - b;
        *p = u8(*p | u8(v << b));
        if (left < room) {
            *pos = b + left;
            return;
        }
        v >>= room;
        left -= room;
        p++;
    }
    while (left >= 8) {
        *p++ = u8(v);
        v >>= 8;
        left -= 8;
    }
    // If the value ended exactly on a byte boundary, the next byte is not touched and pos becomes
    // 0; a node that ends here therefore writes nothing past its computed size. The mask keeps the
    // unused upper bits zero for the next OR and for the CRC.
    if (left)
        *p = u8(v & ((1u << left) - 1));
    *addr = p;
    *pos = left;
}

u32 lpt_get_bits(ubifs_fs* fs, const u8** addr, int* pos, int nrbits)
{
    ubifs_assert(fs, nrbits > 0);
    ubifs_assert(fs, nrbits <= 32);
    ubifs_assert(fs, *pos >= 0);
    ubifs_assert(fs, *pos < 8);
    const u8* p = *addr;
    int b = *pos;
    // Bytes are fetched just as far as the field needs, so reading the last field does not run
    // past the node. A 32-bit field starting at bit 7 spans five bytes (1 + 8 + 8 + 8 + 7 bits),
    // hence the 64-bit accumulator.
    u64 val = u64(p[0]) >> b;
    int have = 8 - b;
    for (int i = 1; have < nrbits; i++, have += 8)
        val |= u64(p[i]) << have;
    val &= (u64(1) << nrbits) - 1;
    ubifs_assert(fs, (val >> nrbits) == 0 || nrbits - b == 32);
    // The new position is counted from the start of the first byte: a start at bit 6 plus 4 bits
    // gives 10, so addr moves on by one byte and pos becomes 2.
    int total = b + nrbits;
    *addr = p + total / 8;
    *pos = total % 8;
    return u32(val);
}

int lpt_node_len(ubifs_fs* fs, int type)
{
    switch (type) {
    case LPT_NODE_PNODE:
        return fs->pnode_sz;
    case LPT_NODE_NNODE:
        return fs->nnode_sz;
    case LPT_NODE_LTAB:
        return fs->ltab_sz;
    case LPT_NODE_LSAVE:
        return fs->lsave_sz;
    default:
        return 0;
    }
}

u16 lpt_node_crc(const void* buf, int len)
{
    // The CRC field itself is skipped, so the value can be computed before that field is filled in
    // and again after it has been read back. The zero padding bits at the end of the last byte are
    // covered too.
    return crc16(0xFFFF, static_cast<const u8*>(buf) + LPT_CRC_BYTES, size_t(len - LPT_CRC_BYTES));
}

// The CRC goes in last, over the packed body.
static void seal_node(ubifs_fs* fs, void* buf, int len)
{
    u8* addr = static_cast<u8*>(buf);
    int pos = 0;
    lpt_put_bits(fs, &addr, &pos, lpt_node_crc(buf, len), LPT_CRC_BITS);
}

// Only free, dirty and the index flag are stored for each LEB. LEB numbers follow from the pnode's
// number and categories are worked out again on unpacking, so neither takes room on flash. The
// field order and widths must stay in step with lpt_unpack_pnode and with the size formula in
// lpt_compute_geometry.
void lpt_pack_pnode(ubifs_fs* fs, void* buf, const ubifs_lpt_pnode* pnode)
{
    u8* addr = static_cast<u8*>(buf) + LPT_CRC_BYTES;
    int pos = 0;
    lpt_put_bits(fs, &addr, &pos, LPT_NODE_PNODE, LPT_TYPE_BITS);
    // Only the big model stores node numbers, where they serve as a check on reading. In the small
    // model load_node derives the number from the node's place in the tree.
    if (fs->big_lpt)
        lpt_put_bits(fs, &addr, &pos, u32(pnode->num), fs->pcnt_bits);
    for (const ubifs_leb_props& lp : pnode->lprops) {
        // Space is stored in units of 8 bytes, so the low three bits are dropped: 4096 is stored
        // as 512. Both values must be multiples of 8 or the record changes on its way through
        // flash.
        lpt_put_bits(fs, &addr, &pos, u32(lp.free) >> 3, fs->space_bits);
        lpt_put_bits(fs, &addr, &pos, u32(lp.dirty) >> 3, fs->space_bits);
        lpt_put_bits(fs, &addr, &pos, (lp.flags & LPROPS_INDEX) ? 1 : 0, 1);
    }
    seal_node(fs, buf, fs->pnode_sz);
}

void lpt_pack_nnode(ubifs_fs* fs, void* buf, const ubifs_lpt_nnode* nnode)
{
    u8* addr = static_cast<u8*>(buf) + LPT_CRC_BYTES;
    int pos = 0;
    lpt_put_bits(fs, &addr, &pos, LPT_NODE_NNODE, LPT_TYPE_BITS);
    if (fs->big_lpt)
        lpt_put_bits(fs, &addr, &pos, u32(nnode->num), fs->pcnt_bits);
    for (const ubifs_lpt_branch& br : nnode->nbranch) {
        // A branch that points nowhere is stored one past the last LPT LEB.
        int lnum = br.lnum ? br.lnum - fs->lpt_first : fs->lpt_lebs;
        // LEB numbers are stored relative to lpt_first to save bits. The "nowhere" value equals
        // lpt_lebs, which still fits because lpt_lnum_bits is taken from lpt_lebs and not from
        // lpt_lebs - 1.
        lpt_put_bits(fs, &addr, &pos, u32(lnum), fs->lpt_lnum_bits);
        lpt_put_bits(fs, &addr, &pos, u32(br.lnum ? br.offs : 0), fs->lpt_offs_bits);
    }
    seal_node(fs, buf, fs->nnode_sz);
}

// Unlike the pnode records, these values are stored in plain bytes, because LPT nodes are not
// aligned to 8. The tgc and cmt marks exist in memory alone and are not written.
void lpt_pack_ltab(ubifs_fs* fs, void* buf, const ubifs_ltab_entry* ltab)
{
    u8* addr = static_cast<u8*>(buf) + LPT_CRC_BYTES;
    int pos = 0;
    lpt_put_bits(fs, &addr, &pos, LPT_NODE_LTAB, LPT_TYPE_BITS);
    for (int i = 0; i < fs->lpt_lebs; i++) {
        lpt_put_bits(fs, &addr, &pos, u32(ltab[i].free), fs->lpt_spc_bits);
        lpt_put_bits(fs, &addr, &pos, u32(ltab[i].dirty), fs->lpt_spc_bits);
    }
    seal_node(fs, buf, fs->ltab_sz);
}

void lpt_pack_lsave(ubifs_fs* fs, void* buf, const int* lsave)
{
    u8* addr = static_cast<u8*>(buf) + LPT_CRC_BYTES;
    int pos = 0;
    lpt_put_bits(fs, &addr, &pos, LPT_NODE_LSAVE, LPT_TYPE_BITS);
    for (int i = 0; i < fs->lsave_cnt; i++)
        lpt_put_bits(fs, &addr, &pos, u32(lsave[i]), fs->lnum_bits);
    seal_node(fs, buf, fs->lsave_sz);
}

// Expects len to be the full packed size that was used when the node was sealed; with another
// length the two sums cover different bytes. Returns 0 or -EINVAL.
int lpt_check_crc(ubifs_fs* fs, const void* buf, int len)
{
    const u8* addr = static_cast<const u8*>(buf);
    int pos = 0;
    u16 crc = u16(lpt_get_bits(fs, &addr, &pos, LPT_CRC_BITS));
    u16 calc = lpt_node_crc(buf, len);
    if (crc == calc)
        return 0;
    ubifs_error(fs, "invalid crc in LPT node: crc %hx calc %hx", crc, calc);
    dump_stack();
    return -EINVAL;
}

// Consumes the type field whatever the outcome, so on success addr and pos stand at the first
// field of the body.
int lpt_check_type(ubifs_fs* fs, const u8** addr, int* pos, int type)
{
    int found = int(lpt_get_bits(fs, addr, pos, LPT_TYPE_BITS));
    if (found == type)
        return 0;
    ubifs_error(fs, "invalid type (%d) in LPT node type %d", found, type);
    dump_stack();
    return -EINVAL;
}

// The body starts after the CRC; the type is checked before the CRC, as the messages tell.
static const u8* body_start(const void* buf) { return static_cast<const u8*>(buf) + LPT_CRC_BYTES; }

// The records are filled in before the CRC is checked at the end, so pnode holds usable data only
// when this returns 0. Ranges are not checked here; lpt_validate_pnode does that afterwards.
int lpt_unpack_pnode(ubifs_fs* fs, const void* buf, ubifs_lpt_pnode* pnode)
{
    const u8* addr = body_start(buf);
    int pos = 0;
    int err = lpt_check_type(fs, &addr, &pos, LPT_NODE_PNODE);
    if (err)
        return err;
    if (fs->big_lpt)
        pnode->num = int(lpt_get_bits(fs, &addr, &pos, fs->pcnt_bits));
    for (ubifs_leb_props& lp : pnode->lprops) {
        lp.free = int(lpt_get_bits(fs, &addr, &pos, fs->space_bits) << 3);
        lp.dirty = int(lpt_get_bits(fs, &addr, &pos, fs->space_bits) << 3);
        lp.flags = lpt_get_bits(fs, &addr, &pos, 1) ? LPROPS_INDEX : 0;
        // An index LEB the index commit had just taken is written all free; it stays
        // uncategorized until its next change instead of tripping the empty category's check.
        if (!(lp.free == fs->leb_size && (lp.flags & LPROPS_INDEX)))
            lp.flags |= u32(lprops_categorize(fs, &lp));
    }
    return lpt_check_crc(fs, buf, fs->pnode_sz);
}

int lpt_unpack_nnode(ubifs_fs* fs, const void* buf, ubifs_lpt_nnode* nnode)
{
    const u8* addr = body_start(buf);
    int pos = 0;
    int err = lpt_check_type(fs, &addr, &pos, LPT_NODE_NNODE);
    if (err)
        return err;
    if (fs->big_lpt)
        nnode->num = int(lpt_get_bits(fs, &addr, &pos, fs->pcnt_bits));
    for (ubifs_lpt_branch& br : nnode->nbranch) {
        int lnum = int(lpt_get_bits(fs, &addr, &pos, fs->lpt_lnum_bits)) + fs->lpt_first;
        // Undoes the "nowhere" encoding. With lpt_first 7 and two LPT LEBs, lpt_last is 8; a
        // stored 2 gives 9, which is lpt_last + 1 and becomes 0. A stored 3 also fits in the
        // field, gives 10 and is left for lpt_validate_nnode to refuse.
        br.lnum = lnum == fs->lpt_last + 1 ? 0 : lnum;
        br.offs = int(lpt_get_bits(fs, &addr, &pos, fs->lpt_offs_bits));
    }
    return lpt_check_crc(fs, buf, fs->nnode_sz);
}

int lpt_unpack_ltab(ubifs_fs* fs, const void* buf, ubifs_ltab_entry* ltab)
{
    const u8* addr = body_start(buf);
    int pos = 0;
    int err = lpt_check_type(fs, &addr, &pos, LPT_NODE_LTAB);
    if (err)
        return err;
    for (int i = 0; i < fs->lpt_lebs; i++) {
        int free = int(lpt_get_bits(fs, &addr, &pos, fs->lpt_spc_bits));
        int dirty = int(lpt_get_bits(fs, &addr, &pos, fs->lpt_spc_bits));
        // A LEB's free and dirty bytes are separate parts of it, so their sum may not exceed the
        // LEB either. A refusal here or at the CRC leaves ltab partly overwritten, and the caller
        // has to treat the whole table as unusable.
        if (free < 0 || free > fs->leb_size || dirty < 0 || dirty > fs->leb_size || free + dirty > fs->leb_size)
            return -EINVAL;
        ltab[i].free = free;
        ltab[i].dirty = dirty;
        // The two marks are not part of the stored table, so every entry starts with them cleared.
        ltab[i].tgc = 0;
        ltab[i].cmt = 0;
    }
    return lpt_check_crc(fs, buf, fs->ltab_sz);
}

int lpt_unpack_lsave(ubifs_fs* fs, const void* buf, int* lsave)
{
    const u8* addr = body_start(buf);
    int pos = 0;
    int err = lpt_check_type(fs, &addr, &pos, LPT_NODE_LSAVE);
    if (err)
        return err;
    for (int i = 0; i < fs->lsave_cnt; i++) {
        int lnum = int(lpt_get_bits(fs, &addr, &pos, fs->lnum_bits));
        // A saved LEB may lie beyond the present main area, up to the largest the volume may
        // grow to: images are made that way. Only those below leb_cnt are preloaded.
        if (lnum < fs->main_first || lnum >= fs->leb_cnt_limit)
            return -EINVAL;
        lsave[i] = lnum;
    }
    return lpt_check_crc(fs, buf, fs->lsave_sz);
}

// ---- Geometry.

void lpt_compute_geometry(ubifs_fs* fs)
{
    // Derives the tree's shape, field widths and node sizes from main_lebs, leb_cnt,
    // leb_cnt_limit, lpt_lebs, leb_size, min_io_size, lsave_cnt and big_lpt, which must be set
    // first. If one of them changes, this has to run again, as lpt_create_default does.
    int max_leb_cnt = fs->leb_cnt_limit;
    // The number of pnodes the tree would need if the volume grew to leb_cnt_limit. Taking the
    // height from this and not from the present size means that growing does not add a level.
    int need = div_round_up(fs->main_lebs + max_leb_cnt - fs->leb_cnt, LPT_FANOUT);
    int hght = 1;
    // Finds the smallest height whose fanout reaches all those pnodes. With a fanout of 4 and need
    // = 20, span goes 4, 16, 64 and the height is 3.
    for (s64 span = LPT_FANOUT; span < need; span *= LPT_FANOUT)
        hght++;
    fs->lpt_hght = hght;

    // The node counts cover the present main area alone. For 80 main LEBs there are 20 pnodes; at
    // height 3 the nnode levels hold 5, 2 and 1, so nnode_cnt is 8. If the height allows for
    // growth, the upper levels still count one nnode each.
    fs->pnode_cnt = div_round_up(fs->main_lebs, LPT_FANOUT);
    int n = div_round_up(fs->pnode_cnt, LPT_FANOUT);
    fs->nnode_cnt = n;
    for (int i = 1; i < fs->lpt_hght; i++) {
        n = div_round_up(n, LPT_FANOUT);
        fs->nnode_cnt += n;
    }

    // A wholly free LEB must be representable, so the width comes from leb_size itself, less the
    // three bits dropped by the 8-byte units. For 131072 bytes fls gives 18, leaving 15 bits, and
    // 131072 >> 3 = 16384 needs exactly 15.
    fs->space_bits = fls(unsigned(fs->leb_size)) - 3;
    fs->lpt_lnum_bits = fls(unsigned(fs->lpt_lebs));
    fs->lpt_offs_bits = fls(unsigned(fs->leb_size - 1));
    fs->lpt_spc_bits = fls(unsigned(fs->leb_size));
    // This width and the next are sized for the largest volume allowed, so node sizes do not
    // depend on how far the volume has grown within leb_cnt_limit.
    fs->pcnt_bits = fls(unsigned(div_round_up(max_leb_cnt, LPT_FANOUT) - 1));
    fs->lnum_bits = fls(unsigned(max_leb_cnt - 1));

    int head = LPT_CRC_BITS + LPT_TYPE_BITS + (fs->big_lpt ? fs->pcnt_bits : 0);
    fs->pnode_sz = div_round_up(head + LPT_FANOUT * (2 * fs->space_bits + 1), 8);
    fs->nnode_sz = div_round_up(head + LPT_FANOUT * (fs->lpt_lnum_bits + fs->lpt_offs_bits), 8);
    fs->ltab_sz = div_round_up(LPT_CRC_BITS + LPT_TYPE_BITS + 2 * fs->lpt_lebs * fs->lpt_spc_bits, 8);
    fs->lsave_sz = div_round_up(LPT_CRC_BITS + LPT_TYPE_BITS + fs->lsave_cnt * fs->lnum_bits, 8);

    // The sum is kept in 64 bits, since a node count times a node size can exceed an int on a
    // large volume.
    s64 sz = s64(fs->pnode_cnt) * fs->pnode_sz + s64(fs->nnode_cnt) * fs->nnode_sz + fs->ltab_sz;
    if (fs->big_lpt)
        sz += fs->lsave_sz;

    // Nodes do not straddle LEBs: allow for a node's worth of waste per LEB, and for the
    // padding to the minimal I/O unit at the end.
    s64 w = max(fs->pnode_sz, fs->nnode_sz);
    s64 s = sz + w;
    s64 wastage = w;
    // Each pass takes one LEB off the running size and charges one more node of waste. With
    // 1024-byte LEBs, w = 24, sz = 2500 and a 512-byte I/O unit, s goes 2524, 1524, 524 and
    // wastage 24, 48, 72; padding 524 to 1024 adds 500, so lpt_sz is 2500 + 572 = 3072. The loop
    // ends only if w is smaller than a LEB.
    while (s > fs->leb_size) {
        s += w - fs->leb_size;
        wastage += w;
    }
    wastage += round_up_multiple(s, s64(fs->min_io_size)) - s;
    fs->lpt_sz = sz + wastage;
}

int lpt_check_geometry(ubifs_fs* fs)
{
    lpt_compute_geometry(fs);
    // Nodes are written out of place, so there must be room for a second whole tree beside the
    // current one.
    if (div_round_up(2 * fs->lpt_sz, s64(fs->leb_size)) > fs->lpt_lebs) {
        ubifs_error(fs, "too few LPT LEBs");
        return -EINVAL;
    }
    // The ltab is read and written as a single node, and a node cannot span LEBs.
    if (fs->ltab_sz > fs->leb_size) {
        ubifs_error(fs, "LPT ltab too big");
        return -EINVAL;
    }
    fs->lpt_space_check_pending = fs->big_lpt;
    return 0;
}

// ---- Node numbers.

int lpt_calc_nnode_num(int row, int col)
{
    // Encodes the path from the root: a leading 1, then two bits for each level, with the step
    // taken at the root in the lowest bits. Row 2, column 6 (child 1 of the root, then its child
    // 2) goes 1, then 4 | 2 = 6, then 24 | 1 = 25. lpt_nnode_by_num walks it back in the same
    // order.
    int num = 1;
    while (row--) {
        num = (num << LPT_FANOUT_SHIFT) | (col & (LPT_FANOUT - 1));
        col >>= LPT_FANOUT_SHIFT;
    }
    return num;
}

int lpt_calc_nnode_num_from_parent(ubifs_fs* fs, const ubifs_lpt_nnode* parent, int iip)
{
    if (!parent)
        return 1;
    // The shift is the parent's depth in bits, where its leading 1 stands. That 1 is removed and
    // put back two bits higher, above the child's slot. At height 3 the root (number 1) gives its
    // child 1 the number 5, and 5 gives its child 2 the number (5 ^ 4) | (6 << 2) = 25.
    int shift = (fs->lpt_hght - parent->level) * LPT_FANOUT_SHIFT;
    int num = parent->num ^ (1 << shift);
    return num | ((LPT_FANOUT + iip) << shift);
}

int lpt_calc_pnode_num_from_parent(ubifs_fs* fs, const ubifs_lpt_nnode* parent, int iip)
{
    // Pnodes are numbered from left to right, with the root's step in the highest bits, so the
    // parent's two-bit digits have to be reversed. At height 3, parent 25 yields digits 1 and 2,
    // making 6; slot 3 below it is pnode 6 * 4 + 3 = 27.
    int pnum = parent->num;
    int num = 0;
    for (int i = 0; i < fs->lpt_hght - 1; i++) {
        num = (num << LPT_FANOUT_SHIFT) | (pnum & (LPT_FANOUT - 1));
        pnum >>= LPT_FANOUT_SHIFT;
    }
    return (num << LPT_FANOUT_SHIFT) | iip;
}

// ---- Creation.

namespace {

// Appends nodes to one LEB's buffer and writes each LEB out whole when the next node would
// not fit, recording its free and dirty space in the ltab.
struct lpt_writer {
    ubifs_fs* fs;
    u8* buf;
    // The LEB being filled, and below it the bytes of buf already used. Callers pack at buf + len
    // after room() has succeeded and then advance len themselves.
    int lnum;
    int len;

    int close()
    {
        // The tail up to the I/O unit cannot be used for further nodes, so it is counted as dirty
        // and filled with 0xFF. The ltab entry is set in memory here, ahead of the ltab being
        // packed at the very end of creation.
        int alen = round_up_multiple(len, fs->min_io_size);
        lpt_ltab_set(fs, lnum, fs->leb_size - alen, alen - len);
        memset(buf + len, 0xFF, size_t(alen - len));
        int err = ubifs_change_leb(fs, lnum, buf, alen);
        if (err)
            return err;
        lnum++;
        len = 0;
        return 0;
    }
    // Makes room for a node of sz bytes.
    int room(int sz)
    {
        if (len + sz <= fs->leb_size)
            return 0;
        int err = close();
        if (err)
            return err;
        // Stops the writer at the end of the LPT area, before a node could be placed in the LEB
        // that follows it.
        if (lnum > fs->lpt_last)
            return -ENOSPC;
        return 0;
    }
};

// The running position of the nodes of the level below, by the writer's rule.
struct lpt_position {
    ubifs_fs* fs;
    int lnum;
    int offs;
    void next(int sz, int* at_lnum, int* at_offs)
    {
        // This must be the same test as in lpt_writer::room. The replay yields true positions only
        // as long as both skip to a new LEB at the same node.
        if (offs + sz > fs->leb_size) {
            lnum++;
            offs = 0;
        }
        *at_lnum = lnum;
        *at_offs = offs;
        offs += sz;
    }
};

}  // namespace

int lpt_create_default(ubifs_fs* fs, int* main_lebs, int lpt_first, int* lpt_lebs, bool* big_lpt)
{
    // Sizes the LPT area, then writes a complete tree to it: pnodes, nnodes from the bottom up,
    // lsave in the big model, and the ltab. Of the space, main_lebs comes in as the LEBs the LPT
    // and the main area share and goes out as the main area's part.
    int total = *main_lebs;
    fs->lpt_lebs = 2;
    fs->main_lebs = total - fs->lpt_lebs;
    if (fs->main_lebs <= 0)
        return -EINVAL;
    fs->big_lpt = false;
    lpt_compute_geometry(fs);
    // The small model is kept only while the whole LPT, waste included, fits in one LEB. The
    // geometry is computed again because the big model adds a number to each node and an lsave
    // node.
    if (fs->lpt_sz > fs->leb_size) {
        fs->big_lpt = true;
        lpt_compute_geometry(fs);
    }
    // Creation reserves four times the LPT's size; mount demands two.
    for (int attempt = 0;; attempt++) {
        if (attempt == 64)
            return -EINVAL;
        // The area's size and the geometry depend on each other: more LPT LEBs make a larger ltab
        // and a smaller main area. lpt_lebs grows until it covers the need; an lpt_sz of 3072 with
        // 1024-byte LEBs asks for 12. The attempt limit bounds the loop.
        int needed = int(div_round_up(4 * fs->lpt_sz, s64(fs->leb_size)));
        if (needed <= fs->lpt_lebs)
            break;
        fs->lpt_lebs = needed;
        fs->main_lebs = total - needed;
        if (fs->main_lebs <= 0)
            return -EINVAL;
        lpt_compute_geometry(fs);
    }
    if (fs->ltab_sz > fs->leb_size) {
        ubifs_error(fs, "LPT ltab too big");
        return -EINVAL;
    }
    *main_lebs = fs->main_lebs;
    *lpt_lebs = fs->lpt_lebs;
    *big_lpt = fs->big_lpt;
    fs->lpt_first = lpt_first;
    fs->lpt_last = lpt_first + fs->lpt_lebs - 1;
    // The main area takes the last main_lebs LEBs of the volume.
    fs->main_first = fs->leb_cnt - fs->main_lebs;

    auto* lsave = static_cast<int*>(kcalloc(size_t(max(fs->lsave_cnt, 1)), sizeof(int), GFP_KERNEL));
    auto* pnode = static_cast<ubifs_lpt_pnode*>(kzalloc(sizeof(ubifs_lpt_pnode), GFP_KERNEL));
    auto* nnode = static_cast<ubifs_lpt_nnode*>(kzalloc(sizeof(ubifs_lpt_nnode), GFP_KERNEL));
    auto* buf = static_cast<u8*>(vmalloc(unsigned(fs->leb_size)));
    auto* ltab = static_cast<ubifs_ltab_entry*>(kcalloc(size_t(fs->lpt_lebs), sizeof(ubifs_ltab_entry), GFP_KERNEL));
    int err = -ENOMEM;
    if (!lsave || !pnode || !nnode || !buf || !ltab)
        goto out;
    ubifs_assert(fs, !fs->ltab);
    // Lent to fs for the duration of this call, because lpt_ltab_set works through fs->ltab. The
    // exit path clears the pointer and frees the table, whatever the result; a mount reads the
    // table back from flash.
    fs->ltab = ltab;
    for (int i = 0; i < fs->lpt_lebs; i++)
        ltab[i] = {fs->leb_size, 0, 0, 0};

    {
        // The enclosing block is needed: C++ does not let the earlier goto jump past the
        // initialization of variables that are still in scope at the label.
        lpt_writer w{fs, buf, lpt_first, 0};

        // The first pnode: the root index node's LEB, the root inode's LEB, two empty LEBs.
        int s = ubifs_align8(UBIFS_IDX_NODE_SZ + UBIFS_BRANCH_SZ + fs->key_bytes + fs->hash_bytes);
        // The node's length is rounded up to what is really written, and the gap counts as dirty.
        // If s were 56 and the I/O unit 2048, the LEB would have 2048 bytes less free space and
        // 1992 dirty bytes.
        int a = round_up_multiple(s, fs->min_io_size);
        pnode->lprops[0] = {};
        pnode->lprops[0].free = fs->leb_size - a;
        pnode->lprops[0].dirty = a - s;
        pnode->lprops[0].flags = LPROPS_INDEX;
        int ia = round_up_multiple(int(UBIFS_INO_NODE_SZ), fs->min_io_size);
        pnode->lprops[1] = {};
        pnode->lprops[1].free = fs->leb_size - ia;
        pnode->lprops[1].dirty = ia - int(UBIFS_INO_NODE_SZ);
        for (int i = 2; i < LPT_FANOUT; i++) {
            pnode->lprops[i] = {};
            pnode->lprops[i].free = fs->leb_size;
        }
        pnode->num = 0;
        lpt_pack_pnode(fs, buf, pnode);
        // The first pnode goes to offset 0 of an empty buffer, so no room() call is needed for it.
        w.len = fs->pnode_sz;

        for (int i = 0; i < LPT_FANOUT; i++) {
            pnode->lprops[i] = {};
            pnode->lprops[i].free = fs->leb_size;
        }
        for (int i = 1; i < fs->pnode_cnt; i++) {
            err = w.room(fs->pnode_sz);
            if (err)
                goto out;
            pnode->num = i;
            lpt_pack_pnode(fs, buf + w.len, pnode);
            w.len += fs->pnode_sz;
        }

        // The nnodes, level by level from the bottom; the level of one node is the root.
        int cnt = fs->pnode_cnt;
        int row = 0;
        // Finds the depth of the lowest nnode level, which lpt_calc_nnode_num needs as its row.
        // For 20 pnodes, 4 and 16 are too few and 64 is enough, so row ends at 2 and the levels of
        // 5, 2 and 1 nnodes get rows 2, 1 and 0.
        while ((s64(1) << (2 * (row + 1))) < cnt)
            row++;
        int below_sz = fs->pnode_sz;
        // Starts where the first pnode was put and then runs over the nodes in the order they were
        // written. After the last pnode it stands at the first nnode, so it carries on into the
        // next level without being reset.
        lpt_position below{fs, lpt_first, 0};
        for (;;) {
            int n = div_round_up(cnt, LPT_FANOUT);
            for (int i = 0; i < n; i++) {
                memset(nnode, 0, sizeof(*nnode));
                for (int j = 0; j < LPT_FANOUT; j++) {
                    // Branches past the last node of the level below keep lnum 0 from the memset
                    // and are packed as pointing nowhere.
                    if (i * LPT_FANOUT + j < cnt)
                        below.next(below_sz, &nnode->nbranch[j].lnum, &nnode->nbranch[j].offs);
                }
                nnode->num = lpt_calc_nnode_num(row, i);
                err = w.room(fs->nnode_sz);
                if (err)
                    goto out;
                // The root has no parent branch to hold its position, so that is kept in fs. It
                // has to be taken after room(), which may have moved on to a new LEB.
                if (n == 1) {
                    fs->lpt_lnum = w.lnum;
                    fs->lpt_offs = w.len;
                }
                lpt_pack_nnode(fs, buf + w.len, nnode);
                w.len += fs->nnode_sz;
            }
            if (n == 1)
                break;
            row--;
            cnt = n;
            below_sz = fs->nnode_sz;
        }

        if (fs->big_lpt) {
            err = w.room(fs->lsave_sz);
            if (err)
                goto out;
            fs->lsave_lnum = w.lnum;
            fs->lsave_offs = w.len;
            // The list has a fixed length and unpacking refuses numbers below main_first, so when
            // the main area is shorter than the list the remaining slots repeat its first LEB.
            for (int i = 0; i < fs->lsave_cnt; i++)
                lsave[i] = i < fs->main_lebs ? fs->main_first + i : fs->main_first;
            lpt_pack_lsave(fs, buf + w.len, lsave);
            w.len += fs->lsave_sz;
        }

        err = w.room(fs->ltab_sz);
        if (err)
            goto out;
        fs->ltab_lnum = w.lnum;
        fs->ltab_offs = w.len;
        int end = w.len + fs->ltab_sz;
        int alen = round_up_multiple(end, fs->min_io_size);
        // The ltab describes the LEB it sits in as well, so that LEB's final free and dirty values
        // must be in the table before it is packed. This is why the last LEB is finished by hand
        // instead of through close().
        lpt_ltab_set(fs, w.lnum, fs->leb_size - alen, alen - end);
        lpt_pack_ltab(fs, buf + w.len, ltab);
        memset(buf + end, 0xFF, size_t(alen - end));
        err = ubifs_change_leb(fs, w.lnum, buf, alen);
        if (err)
            goto out;
        // The node head is where writing into the LPT area continues, just after the padded end.
        // nhead_offs equals leb_size if the last LEB came out full.
        fs->nhead_lnum = w.lnum;
        fs->nhead_offs = alen;
    }

out:
    fs->ltab = nullptr;
    kfree(ltab);
    vfree(buf);
    kfree(nnode);
    kfree(pnode);
    kfree(lsave);
    return err;
}

// ---- LPT LEB space.

void lpt_ltab_set(ubifs_fs* fs, int lnum, int free, int dirty)
{
    ubifs_assert(fs, lnum >= fs->lpt_first && lnum <= fs->lpt_last);
    // Repeats the asserted range as a real test, so an out-of-range number does not index the
    // ltab.
    if (lnum < fs->lpt_first || lnum > fs->lpt_last)
        return;
    fs->ltab[lnum - fs->lpt_first].free = free;
    fs->ltab[lnum - fs->lpt_first].dirty = dirty;
}

void lpt_ltab_add_dirt_checked(ubifs_fs* fs, int lnum, int dirty)
{
    // An lnum of 0 means the node has never been written, so there is no old copy on flash to
    // become dirty.
    if (!dirty || !lnum)
        return;
    ubifs_assert(fs, lnum >= fs->lpt_first && lnum <= fs->lpt_last);
    if (lnum < fs->lpt_first || lnum > fs->lpt_last)
        return;
    // Free space is left alone: the old copy's bytes were used already and merely change from live
    // to dirty.
    fs->ltab[lnum - fs->lpt_first].dirty += dirty;
}

void lpt_nnode_add_dirt(ubifs_fs* fs, ubifs_lpt_nnode* nnode)
{
    // A node's place on flash is recorded in its parent's branch, or in fs for the root, so the
    // dirt is charged to the LEB found there.
    if (nnode->parent) {
        lpt_ltab_add_dirt_checked(fs, nnode->parent->nbranch[nnode->iip].lnum, fs->nnode_sz);
        return;
    }
    lpt_ltab_add_dirt_checked(fs, fs->lpt_lnum, fs->nnode_sz);
    // Dirtying any node also dirties the root, so this is where a coming rewrite of the ltab is
    // noticed. The flag makes sure the old ltab is charged once, however often the root gets here
    // while it is set.
    if (!(fs->lpt_dirty_flags & LTAB_NEEDS_WRITE)) {
        fs->lpt_dirty_flags |= LTAB_NEEDS_WRITE;
        lpt_ltab_add_dirt_checked(fs, fs->ltab_lnum, fs->ltab_sz);
    }
}

void lpt_pnode_add_dirt(ubifs_fs* fs, ubifs_lpt_pnode* pnode)
{
    lpt_ltab_add_dirt_checked(fs, pnode->parent->nbranch[pnode->iip].lnum, fs->pnode_sz);
}

// ---- Reading and validating nodes.

int lpt_validate_nnode(ubifs_fs* fs, const ubifs_lpt_nnode* nnode, const ubifs_lpt_nnode* parent, int iip)
{
    // Only the big model has a number from flash to compare. In the small model num is still unset
    // at this point and load_node fills it in after validation.
    if (fs->big_lpt && nnode->num != lpt_calc_nnode_num_from_parent(fs, parent, iip))
        return -EINVAL;
    int lvl = parent ? parent->level - 1 : fs->lpt_hght;
    if (lvl < 1)
        return -EINVAL;
    // A branch at level 1 leads to a pnode and one higher up to an nnode, so the last offset at
    // which the child still fits in its LEB differs.
    int max_offs = lvl == 1 ? fs->leb_size - fs->pnode_sz : fs->leb_size - fs->nnode_sz;
    for (const ubifs_lpt_branch& br : nnode->nbranch) {
        if (br.lnum == 0) {
            if (br.offs != 0)
                return -EINVAL;
            continue;
        }
        if (br.lnum < fs->lpt_first || br.lnum > fs->lpt_last)
            return -EINVAL;
        if (br.offs < 0 || br.offs > max_offs)
            return -EINVAL;
    }
    return 0;
}

int lpt_bad_pnode_record(const ubifs_fs* fs, const ubifs_lpt_pnode* pnode)
{
    // Returns the index of the first record that breaks a rule, or -1 if none does, so that 0 is a
    // failing record and not success. Free space must be a multiple of the I/O unit as well as of
    // 8, since LEBs are filled in whole units.
    for (int i = 0; i < LPT_FANOUT; i++) {
        const ubifs_leb_props& lp = pnode->lprops[i];
        if (lp.free < 0 || lp.free > fs->leb_size || lp.dirty < 0 || lp.dirty > fs->leb_size)
            return i;
        if ((lp.free & 7) || (lp.dirty & 7) || lp.free % fs->min_io_size)
            return i;
        if (lp.free + lp.dirty > fs->leb_size)
            return i;
    }
    return -1;
}

int lpt_validate_pnode(ubifs_fs* fs, const ubifs_lpt_pnode* pnode, const ubifs_lpt_nnode* parent, int iip)
{
    if (fs->big_lpt && pnode->num != lpt_calc_pnode_num_from_parent(fs, parent, iip))
        return -EINVAL;
    return lpt_bad_pnode_record(fs, pnode) < 0 ? 0 : -EINVAL;
}

static void set_pnode_lnums(ubifs_fs* fs, ubifs_lpt_pnode* pnode)
{
    // Numbers past the end of the volume become 0. With main_first 10 and leb_cnt 33, pnode 5 gets
    // 30, 31, 32 and 0. The zeros are always at the tail, which is what lets other loops stop at
    // the first one.
    int lnum = fs->main_first + pnode->num * LPT_FANOUT;
    for (ubifs_leb_props& lp : pnode->lprops) {
        lp.lnum = lnum < fs->leb_cnt ? lnum : 0;
        lnum++;
    }
}

// What loading differs in by node kind.
static int node_size(ubifs_fs* fs, ubifs_lpt_nnode*) { return fs->nnode_sz; }
static int node_size(ubifs_fs* fs, ubifs_lpt_pnode*) { return fs->pnode_sz; }
static int unpack(ubifs_fs* fs, const void* buf, ubifs_lpt_nnode* n) { return lpt_unpack_nnode(fs, buf, n); }
static int unpack(ubifs_fs* fs, const void* buf, ubifs_lpt_pnode* p) { return lpt_unpack_pnode(fs, buf, p); }
static int validate(ubifs_fs* fs, ubifs_lpt_nnode* n, ubifs_lpt_nnode* parent, int iip)
{
    return lpt_validate_nnode(fs, n, parent, iip);
}
static int validate(ubifs_fs* fs, ubifs_lpt_pnode* p, ubifs_lpt_nnode* parent, int iip)
{
    return lpt_validate_pnode(fs, p, parent, iip);
}
static int num_from_parent(ubifs_fs* fs, ubifs_lpt_nnode*, ubifs_lpt_nnode* parent, int iip)
{
    return lpt_calc_nnode_num_from_parent(fs, parent, iip);
}
static int num_from_parent(ubifs_fs* fs, ubifs_lpt_pnode*, ubifs_lpt_nnode* parent, int iip)
{
    return lpt_calc_pnode_num_from_parent(fs, parent, iip);
}
// A node never written: an nnode without children, a pnode of all-free LEBs.
static void init_unwritten(ubifs_fs*, ubifs_lpt_nnode*) {}
static void init_unwritten(ubifs_fs* fs, ubifs_lpt_pnode* pnode)
{
    for (ubifs_leb_props& lp : pnode->lprops) {
        // The categories are computed as they would be for a pnode read from flash, so both kinds
        // can be added to the lists and heaps in the same way.
        lp.free = fs->leb_size;
        lp.flags = u32(lprops_categorize(fs, &lp));
    }
}
static int node_level(ubifs_fs* fs, ubifs_lpt_nnode*, ubifs_lpt_nnode* parent)
{
    return parent ? parent->level - 1 : fs->lpt_hght;
}
// Level 0 is what marks a pnode: lpt_check_nodes tells the two node kinds apart by it.
static int node_level(ubifs_fs*, ubifs_lpt_pnode*, ubifs_lpt_nnode*) { return 0; }
static void finish_load(ubifs_fs*, ubifs_lpt_nnode*) {}
static void finish_load(ubifs_fs* fs, ubifs_lpt_pnode* pnode) { set_pnode_lnums(fs, pnode); }

// Reads the node at the parent's branch (or the root) into `node`, which is zeroed here, and
// validates it; numbers, level and the LEB numbers are set, the node is not linked.
template <typename Node>
static int load_node(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip, Node* node, int* lnum, int* offs)
{
    // Clearing matters for the scan, which loads into the same step again and again; old child
    // pointers left there would be taken for nodes in memory.
    memset(node, 0, sizeof(*node));
    if (parent) {
        *lnum = parent->nbranch[iip].lnum;
        *offs = parent->nbranch[iip].offs;
    } else {
        *lnum = fs->lpt_lnum;
        *offs = fs->lpt_offs;
    }
    if (*lnum == 0) {
        init_unwritten(fs, node);
        // Must come before validation, which in the big model compares the number even for a node
        // that was never written.
        if (fs->big_lpt)
            node->num = num_from_parent(fs, node, parent, iip);
    } else {
        // All loads go through the one fs->lpt_node_buf, so two of them must not overlap.
        int err = ubifs_read_leb(fs, *lnum, fs->lpt_node_buf, *offs, node_size(fs, node), true);
        if (err)
            return err;
        err = unpack(fs, fs->lpt_node_buf, node);
        if (err)
            return err;
    }
    int err = validate(fs, node, parent, iip);
    if (err)
        return err;
    // The number must be final before finish_load, which turns a pnode's number into LEB numbers.
    if (!fs->big_lpt)
        node->num = num_from_parent(fs, node, parent, iip);
    node->level = node_level(fs, node, parent);
    node->parent = parent;
    node->iip = iip;
    finish_load(fs, node);
    return 0;
}

static int load_nnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip, ubifs_lpt_nnode* nnode, int* lnum, int* offs)
{
    return load_node(fs, parent, iip, nnode, lnum, offs);
}

static int load_pnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip, ubifs_lpt_pnode* pnode, int* lnum, int* offs)
{
    return load_node(fs, parent, iip, pnode, lnum, offs);
}

int lpt_read_nnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip)
{
    int lnum = 0, offs = 0;
    auto* nnode = static_cast<ubifs_lpt_nnode*>(kzalloc(sizeof(ubifs_lpt_nnode), GFP_KERNEL));
    if (!nnode)
        return -ENOMEM;
    // The node is linked only after it has loaded and passed validation. On failure it is freed
    // and the parent's branch stays empty, so a later call can try again.
    int err = load_nnode(fs, parent, iip, nnode, &lnum, &offs);
    if (err) {
        ubifs_error(fs, "error %d reading nnode at %d:%d", err, lnum, offs);
        dump_stack();
        kfree(nnode);
        return err;
    }
    if (parent)
        parent->nbranch[iip].nnode = nnode;
    else
        fs->lpt_root = nnode;
    return 0;
}

void lpt_categorize_pnode(ubifs_fs* fs, ubifs_lpt_pnode* pnode)
{
    for (ubifs_leb_props& lp : pnode->lprops) {
        if (!lp.lnum)
            break;
        // The category was worked out on unpacking and travels in the flags. The category lists
        // and heaps then refer to the records inside this pnode, so the pnode may not be freed or
        // replaced without dealing with them.
        lprops_cat_add(fs, &lp, int(lp.flags & LPROPS_CAT_BITS));
    }
}

ubifs_lpt_pnode* lpt_read_pnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip)
{
    int lnum = 0, offs = 0;
    auto* pnode = static_cast<ubifs_lpt_pnode*>(kzalloc(sizeof(ubifs_lpt_pnode), GFP_KERNEL));
    if (!pnode)
        return ERR_PTR<ubifs_lpt_pnode>(-ENOMEM);
    int err = load_pnode(fs, parent, iip, pnode, &lnum, &offs);
    if (err) {
        ubifs_error(fs, "error %d reading pnode at %d:%d", err, lnum, offs);
        dump_stack();
        ubifs_error(fs, "calc num: %d", lpt_calc_pnode_num_from_parent(fs, parent, iip));
        kfree(pnode);
        return ERR_PTR<ubifs_lpt_pnode>(err);
    }
    // The branch must be non-null only once the node is complete. Categorizing follows the last
    // point of failure, so the error path can free the pnode without any category pointing into
    // it.
    parent->nbranch[iip].pnode = pnode;
    fs->pnodes_in_memory++;
    lpt_categorize_pnode(fs, pnode);
    return pnode;
}

ubifs_lpt_nnode* lpt_get_nnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip)
{
    if (parent->nbranch[iip].nnode)
        return parent->nbranch[iip].nnode;
    int err = lpt_read_nnode(fs, parent, iip);
    if (err)
        return ERR_PTR<ubifs_lpt_nnode>(err);
    return parent->nbranch[iip].nnode;
}

ubifs_lpt_pnode* lpt_get_pnode(ubifs_fs* fs, ubifs_lpt_nnode* parent, int iip)
{
    if (parent->nbranch[iip].pnode)
        return parent->nbranch[iip].pnode;
    return lpt_read_pnode(fs, parent, iip);
}

static int lpt_read_root(ubifs_fs* fs)
{
    if (fs->lpt_root)
        return 0;
    return lpt_read_nnode(fs, nullptr, 0);
}

ubifs_lpt_pnode* lpt_pnode_by_index(ubifs_fs* fs, int i)
{
    int err = lpt_read_root(fs);
    if (err)
        return ERR_PTR<ubifs_lpt_pnode>(err);
    ubifs_lpt_nnode* nnode = fs->lpt_root;
    // The pnode's index is turned into the index of its first LEB, so that the shifts match those
    // in ubifs_lpt_lookup_dirty. At height 3, index 27 becomes 108, and shifts of 6, 4 and 2 give
    // the branches 1, 2 and 3.
    i <<= LPT_FANOUT_SHIFT;
    int shift = fs->lpt_hght * LPT_FANOUT_SHIFT;
    for (int h = 1; h < fs->lpt_hght; h++) {
        int iip = (i >> shift) & (LPT_FANOUT - 1);
        shift -= LPT_FANOUT_SHIFT;
        nnode = lpt_get_nnode(fs, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_lpt_pnode*>(nnode);
    }
    return lpt_get_pnode(fs, nnode, (i >> shift) & (LPT_FANOUT - 1));
}

ubifs_lpt_nnode* lpt_nnode_by_num(ubifs_fs* fs, int num)
{
    int err = lpt_read_root(fs);
    if (err)
        return ERR_PTR<ubifs_lpt_nnode>(err);
    ubifs_lpt_nnode* nnode = fs->lpt_root;
    while (num > 1) {
        // A number with more digits than the tree has nnode levels is refused here; without this
        // test a pnode would be taken for an nnode.
        if (nnode->level <= 1)
            return ERR_PTR<ubifs_lpt_nnode>(-EINVAL);
        int iip = num & (LPT_FANOUT - 1);
        num >>= LPT_FANOUT_SHIFT;
        nnode = lpt_get_nnode(fs, nnode, iip);
        if (IS_ERR(nnode))
            return nnode;
    }
    // A valid number leaves just its leading 1. Zero, a negative number or one such as 2, whose
    // digits run out without that 1, gives -EINVAL.
    return num == 1 ? nnode : ERR_PTR<ubifs_lpt_nnode>(-EINVAL);
}

ubifs_leb_props* ubifs_lpt_lookup_clean(ubifs_fs* fs, int lnum)
{
    // lnum must lie in the main area. The path is read into memory if needed but not marked dirty,
    // so the record is for looking at; changes must go through ubifs_lpt_lookup_dirty. The pointer
    // holds until the pnode is copied or freed.
    int i = lnum - fs->main_first;
    ubifs_lpt_pnode* pnode = lpt_pnode_by_index(fs, i >> LPT_FANOUT_SHIFT);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_leb_props*>(pnode);
    return &pnode->lprops[i & (LPT_FANOUT - 1)];
}

// ---- Making nodes dirty.

static void replace_in_parent(ubifs_fs* fs, ubifs_lpt_cnode* old_node, ubifs_lpt_cnode* new_node)
{
    // Relies on old_node->parent being the parent now in the tree. When the parent was itself
    // copied a moment ago, adopt has already redirected this pointer, which is why paths are made
    // dirty from the root down.
    if (old_node->parent)
        old_node->parent->nbranch[old_node->iip].cnode = new_node;
    else
        fs->lpt_root = static_cast<ubifs_lpt_nnode*>(new_node);
}

// The two counts and the dirt of an old copy, by node kind.
static int* dirty_count(ubifs_fs* fs, ubifs_lpt_nnode*) { return &fs->dirty_nn_cnt; }
static int* dirty_count(ubifs_fs* fs, ubifs_lpt_pnode*) { return &fs->dirty_pn_cnt; }
static void add_dirt(ubifs_fs* fs, ubifs_lpt_nnode* nnode) { lpt_nnode_add_dirt(fs, nnode); }
static void add_dirt(ubifs_fs* fs, ubifs_lpt_pnode* pnode) { lpt_pnode_add_dirt(fs, pnode); }

// What a copy changes around it: an nnode's children point back at the copy, a pnode's
// records take the old records' places in their categories.
static void adopt(ubifs_fs* fs, ubifs_lpt_nnode* old_node, ubifs_lpt_nnode* n)
{
    (void)fs;
    (void)old_node;
    // Only children already in memory need redirecting; one loaded later gets its parent from
    // load_node.
    for (ubifs_lpt_branch& br : n->nbranch) {
        if (br.cnode)
            br.cnode->parent = n;
    }
}
static void adopt(ubifs_fs* fs, ubifs_lpt_pnode* old_node, ubifs_lpt_pnode* p)
{
    for (int i = 0; i < LPT_FANOUT; i++) {
        if (!old_node->lprops[i].lnum)
            break;
        // Lists and heaps would otherwise keep pointing into the original, which no longer takes
        // updates and is later freed.
        lprops_cat_replace(fs, &old_node->lprops[i], &p->lprops[i]);
    }
}

static void assert_not_obsolete(ubifs_fs* fs, ubifs_lpt_nnode* nnode)
{
    ubifs_assert(fs, !test_bit(OBSOLETE_CNODE, &nnode->flags));
}
static void assert_not_obsolete(ubifs_fs* fs, ubifs_lpt_pnode* pnode)
{
    ubifs_assert(fs, !test_bit(OBSOLETE_CNODE, &pnode->flags));
}

template <typename Node>
static Node* node_dirty_cow(ubifs_fs* fs, Node* node)
{
    // Outside a commit's reach the node is changed in place. Testing and setting the bit together
    // means the count and the dirt are charged on the first change, and later calls simply return
    // the node.
    if (!test_bit(COW_CNODE, &node->flags)) {
        if (!test_and_set_bit(DIRTY_CNODE, &node->flags)) {
            (*dirty_count(fs, node))++;
            add_dirt(fs, node);
        }
        return node;
    }
    // The commit is writing this node: work on a copy, the commit frees the original.
    auto* n = static_cast<Node*>(kmemdup(node, sizeof(*node), GFP_NOFS));
    if (!n)
        return ERR_PTR<Node>(-ENOMEM);
    // The duplicate inherits the original's commit link and flags. It is not on the list the
    // running commit works through and may be changed freely, so the link and the COW bit are
    // cleared and it starts out dirty. The unlocked bit calls suffice because nothing else can
    // reach it yet.
    n->cnext = nullptr;
    __set_bit(DIRTY_CNODE, &n->flags);
    __clear_bit(COW_CNODE, &n->flags);
    adopt(fs, node, n);
    assert_not_obsolete(fs, node);
    // Marks the original as no longer part of the tree. From here on it belongs to the commit
    // alone.
    set_bit(OBSOLETE_CNODE, &node->flags);
    (*dirty_count(fs, node))++;
    add_dirt(fs, node);
    replace_in_parent(fs, node, n);
    return n;
}

ubifs_lpt_nnode* lpt_nnode_dirty_cow(ubifs_fs* fs, ubifs_lpt_nnode* nnode) { return node_dirty_cow(fs, nnode); }

ubifs_lpt_pnode* lpt_pnode_dirty_cow(ubifs_fs* fs, ubifs_lpt_pnode* pnode) { return node_dirty_cow(fs, pnode); }

ubifs_leb_props* ubifs_lpt_lookup_dirty(ubifs_fs* fs, int lnum)
{
    int err = lpt_read_root(fs);
    if (err)
        return ERR_PTR<ubifs_leb_props>(err);
    // Every node from the root to the pnode is made dirty, since a pnode rewritten elsewhere
    // changes its parent's branch, and so on upwards. Each nnode is handled before its child is
    // looked up, so the child hangs off the copy. If a later step fails, the nodes done so far
    // stay dirty.
    ubifs_lpt_nnode* nnode = lpt_nnode_dirty_cow(fs, fs->lpt_root);
    if (IS_ERR(nnode))
        return reinterpret_cast<ubifs_leb_props*>(nnode);
    int i = lnum - fs->main_first;
    int shift = fs->lpt_hght * LPT_FANOUT_SHIFT;
    for (int h = 1; h < fs->lpt_hght; h++) {
        int iip = (i >> shift) & (LPT_FANOUT - 1);
        shift -= LPT_FANOUT_SHIFT;
        nnode = lpt_get_nnode(fs, nnode, iip);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_leb_props*>(nnode);
        nnode = lpt_nnode_dirty_cow(fs, nnode);
        if (IS_ERR(nnode))
            return reinterpret_cast<ubifs_leb_props*>(nnode);
    }
    ubifs_lpt_pnode* pnode = lpt_get_pnode(fs, nnode, (i >> shift) & (LPT_FANOUT - 1));
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_leb_props*>(pnode);
    pnode = lpt_pnode_dirty_cow(fs, pnode);
    if (IS_ERR(pnode))
        return reinterpret_cast<ubifs_leb_props*>(pnode);
    ubifs_assert(fs, test_bit(DIRTY_CNODE, &pnode->flags));
    // The caller may change this record. The pointer can differ from one obtained before for the
    // same LEB, if the pnode was copied on the way.
    return &pnode->lprops[i & (LPT_FANOUT - 1)];
}

// ---- The scan.

// The child of the parent's branch: the tree's own, or a copy read into the step.
static ubifs_lpt_nnode* lpt_scan_nnode(ubifs_fs* fs, lpt_scan_step* step, ubifs_lpt_nnode* parent, int iip)
{
    ubifs_lpt_nnode* nnode = parent->nbranch[iip].nnode;
    if (nnode) {
        step->in_tree = 1;
        step->ptr.nnode = nnode;
        return nnode;
    }
    nnode = &step->nnode;
    step->in_tree = 0;
    step->ptr.nnode = nnode;
    int lnum, offs;
    // Loaded into the step's own storage without being linked, so scanning the whole volume does
    // not pull the whole tree into memory. The copy lasts until the step is used for another node.
    int err = load_nnode(fs, parent, iip, nnode, &lnum, &offs);
    if (err)
        return ERR_PTR<ubifs_lpt_nnode>(err);
    return nnode;
}

static ubifs_lpt_pnode* lpt_scan_pnode(ubifs_fs* fs, lpt_scan_step* step, ubifs_lpt_nnode* parent, int iip)
{
    ubifs_lpt_pnode* pnode = parent->nbranch[iip].pnode;
    if (pnode) {
        step->in_tree = 1;
        step->ptr.pnode = pnode;
        return pnode;
    }
    pnode = &step->pnode;
    step->in_tree = 0;
    step->ptr.pnode = pnode;
    const ubifs_lpt_branch& br = parent->nbranch[iip];
    // A branch without a LEB stands for an unwritten pnode, which load_pnode makes up without
    // reading, so there is no position to check.
    if (br.lnum) {
        ubifs_assert(fs, br.lnum >= fs->lpt_first && br.lnum <= fs->lpt_last);
        ubifs_assert(fs, br.offs >= 0 && br.offs < fs->leb_size);
    }
    int lnum, offs;
    int err = load_pnode(fs, parent, iip, pnode, &lnum, &offs);
    if (err) {
        ubifs_error(fs, "error %d reading pnode at %d:%d", err, lnum, offs);
        return ERR_PTR<ubifs_lpt_pnode>(err);
    }
    return pnode;
}

// Puts the copies of the scan's path into the tree, so that the record just visited stays.
static int scan_keep(ubifs_fs* fs, lpt_scan_step* path, ubifs_leb_props** lprops)
{
    int hght = fs->lpt_hght;
    // Goes from the top down, since a node can be linked only under a parent that is in the tree
    // already. Level 0 is the root, which is always there.
    for (int h = 1; h < hght; h++) {
        if (path[h].in_tree)
            continue;
        auto* nnode = static_cast<ubifs_lpt_nnode*>(kmemdup(&path[h].nnode, sizeof(ubifs_lpt_nnode), GFP_NOFS));
        if (!nnode)
            return -ENOMEM;
        nnode->parent->nbranch[nnode->iip].nnode = nnode;
        path[h].ptr.nnode = nnode;
        path[h].in_tree = 1;
        // The next step's node still points at the temporary parent. It is corrected before that
        // node is duplicated in turn, so the duplicate is linked under the kept parent.
        path[h + 1].ptr.cnode->parent = nnode;
    }
    lpt_scan_step& last = path[hght];
    if (last.in_tree) {
        lprops_cat_ensure(fs, *lprops);
    } else {
        // The caller's pointer is into the step's temporary pnode. Its slot is noted so that it
        // can be moved to the same record in the kept pnode.
        int slot = int(*lprops - last.pnode.lprops);
        auto* pnode = static_cast<ubifs_lpt_pnode*>(kmemdup(&last.pnode, sizeof(ubifs_lpt_pnode), GFP_NOFS));
        if (!pnode)
            return -ENOMEM;
        pnode->parent->nbranch[pnode->iip].pnode = pnode;
        last.ptr.pnode = pnode;
        last.in_tree = 1;
        lpt_categorize_pnode(fs, pnode);
        fs->pnodes_in_memory++;
        *lprops = &pnode->lprops[slot];
    }
    int err = lpt_run_node_checks(fs);
    if (err)
        return err;
    return 0;
}

int ubifs_lpt_scan(ubifs_fs* fs, int start_lnum, int end_lnum, lpt_scan_cb scan_cb, void* data)
{
    // A start of -1 asks for a full circle: begin just after end_lnum, wrap at the end of the
    // volume and finish with end_lnum. With a main area of 10 to 32 and end_lnum 20, the order is
    // 21 to 32, then 10 to 20; with end_lnum 32 it starts at 10.
    if (start_lnum == -1) {
        start_lnum = end_lnum + 1;
        if (start_lnum >= fs->leb_cnt)
            start_lnum = fs->main_first;
    }
    ubifs_assert(fs, start_lnum >= fs->main_first && start_lnum < fs->leb_cnt);
    ubifs_assert(fs, end_lnum >= fs->main_first && end_lnum < fs->leb_cnt);

    int err = lpt_read_root(fs);
    if (err)
        return err;
    int hght = fs->lpt_hght;
    // One step per depth: 0 is the root, 1 to hght - 1 are nnodes and hght is the pnode.
    auto* path = static_cast<lpt_scan_step*>(kmalloc_array(size_t(hght + 1), sizeof(lpt_scan_step), GFP_NOFS));
    if (!path)
        return -ENOMEM;
    path[0].ptr.nnode = fs->lpt_root;
    path[0].in_tree = 1;

again:
    {
        ubifs_lpt_nnode* nnode = fs->lpt_root;
        int i = start_lnum - fs->main_first;
        int shift = hght * LPT_FANOUT_SHIFT;
        int h;
        for (h = 1; h < hght; h++) {
            int iip = (i >> shift) & (LPT_FANOUT - 1);
            shift -= LPT_FANOUT_SHIFT;
            nnode = lpt_scan_nnode(fs, path + h, nnode, iip);
            if (IS_ERR(nnode)) {
                err = int(PTR_ERR(nnode));
                goto out;
            }
        }
        ubifs_lpt_pnode* pnode = lpt_scan_pnode(fs, path + h, nnode, (i >> shift) & (LPT_FANOUT - 1));
        if (IS_ERR(pnode)) {
            err = int(PTR_ERR(pnode));
            goto out;
        }
        int iip = i & (LPT_FANOUT - 1);

        for (;;) {
            ubifs_leb_props* lprops = &pnode->lprops[iip];
            // A negative result ends the scan with that error; otherwise the KEEP and DONE bits
            // are looked at. The third argument tells the callback whether the record is in the
            // tree or in a temporary copy that will be overwritten.
            int ret = scan_cb(fs, lprops, path[h].in_tree, data);
            if (ret < 0) {
                err = ret;
                goto out;
            }
            // Handled before DONE, so a callback can ask for both and find its record in the tree
            // when the scan returns. The local pnode must then be fetched again, because it may
            // have moved from the step into the tree.
            if (ret & LPT_SCAN_KEEP) {
                err = scan_keep(fs, path, &lprops);
                if (err)
                    goto out;
                pnode = path[h].ptr.pnode;
            }
            if (ret & LPT_SCAN_DONE) {
                err = 0;
                goto out;
            }
            int lnum = lprops->lnum;
            // The test follows the callback, so end_lnum itself is visited too. Reaching it
            // without DONE is reported as -ENOSPC: nothing suitable was found.
            if (lnum == end_lnum) {
                err = -ENOSPC;
                goto out;
            }
            // Wrapping is decided before moving on, so the unused records after the last LEB,
            // whose lnum is 0, are not passed to the callback. The path is then built again from
            // the root.
            if (lnum + 1 >= fs->leb_cnt) {
                start_lnum = fs->main_first;
                goto again;
            }
            if (iip + 1 < LPT_FANOUT) {
                iip++;
                continue;
            }
            // The next pnode: climb to the nearest ancestor with a branch to the right.
            iip = pnode->iip;
            for (;;) {
                h--;
                ubifs_assert(fs, h >= 0);
                if (h < 0) {
                    err = -EINVAL;
                    goto out;
                }
                nnode = path[h].ptr.nnode;
                // For the pnode at branches 1, 2, 3 of a tree of height 3, its slot 3 has no right
                // neighbour, so iip becomes the slot of its parent, 2. One level higher 2 + 1 is
                // in range, and the descent goes through slot 3 and then slot 0: from pnode 27 to
                // pnode 28.
                if (iip + 1 < LPT_FANOUT)
                    break;
                iip = nnode->iip;
            }
            iip++;
            for (h++; h < hght; h++) {
                nnode = lpt_scan_nnode(fs, path + h, nnode, iip);
                if (IS_ERR(nnode)) {
                    err = int(PTR_ERR(nnode));
                    goto out;
                }
                // Only the first step down uses the branch to the right; below it the leftmost
                // child is next.
                iip = 0;
            }
            pnode = lpt_scan_pnode(fs, path + h, nnode, iip);
            if (IS_ERR(pnode)) {
                err = int(PTR_ERR(pnode));
                goto out;
            }
            iip = 0;
        }
    }

out:
    kfree(path);
    return err;
}

// ---- Set-up and teardown.

int lpt_open(ubifs_fs* fs, bool rd, bool wr)
{
    // rd sets up what reading needs and wr what committing needs. A mount may ask for both at
    // once, or for wr later on an open read side; the wr part relies on the ltab and node buffer
    // set up by rd.
    int err = 0;
    if (rd) {
        // The read side is opened once, while nothing else uses the file system yet.
        mutex_init(&fs->lp_mutex);
        size_t n = size_t(fs->lpt_lebs);
        if (fs->lpt_lebs <= 0 || n > size_t(-1) / sizeof(ubifs_ltab_entry))
            return -ENOMEM;
        fs->ltab = static_cast<ubifs_ltab_entry*>(kcalloc(n, sizeof(ubifs_ltab_entry), GFP_KERNEL));
        // Shared by both node kinds, so it is sized for the larger.
        fs->lpt_node_buf = kmalloc(size_t(max(fs->pnode_sz, fs->nnode_sz)), GFP_KERNEL);
        fs->dirty_idx_snapshot.arr = static_cast<ubifs_dirty_idx_entry*>(
            kcalloc(LPT_HEAP_CAPACITY, sizeof(ubifs_dirty_idx_entry), GFP_KERNEL));
        fs->dirty_idx_snapshot.cnt = 0;
        fs->dirty_idx_snapshot.max_cnt = LPT_HEAP_CAPACITY;
        bool heaps_ok = true;
        for (ubifs_cat_heap& heap : fs->cat_heaps) {
            heap.arr = static_cast<ubifs_leb_props**>(kcalloc(LPT_HEAP_CAPACITY, sizeof(void*), GFP_KERNEL));
            heap.cnt = 0;
            heap.max_cnt = LPT_HEAP_CAPACITY;
            heaps_ok = heaps_ok && heap.arr;
        }
        // Must be ready before the first pnode is loaded, as loading files its records under these
        // lists and the heaps.
        list_init(&fs->cat_list_none);
        list_init(&fs->cat_list_empty);
        list_init(&fs->cat_list_freeable);
        list_init(&fs->cat_list_frdi_idx);
        if (!fs->ltab || !fs->lpt_node_buf || !fs->dirty_idx_snapshot.arr || !heaps_ok) {
            err = -ENOMEM;
            goto fail;
        }
        void* buf = kmalloc(size_t(fs->ltab_sz), GFP_KERNEL);
        if (!buf) {
            err = -ENOMEM;
            goto fail;
        }
        err = ubifs_read_leb(fs, fs->ltab_lnum, buf, fs->ltab_offs, fs->ltab_sz, true);
        if (!err)
            err = lpt_unpack_ltab(fs, buf, fs->ltab);
        kfree(buf);
        if (err)
            goto fail;
    }

    if (wr) {
        fs->ltab_commit_copy =
            static_cast<ubifs_ltab_entry*>(kcalloc(size_t(fs->lpt_lebs), sizeof(ubifs_ltab_entry), GFP_KERNEL));
        fs->lpt_leb_buf = static_cast<u8*>(vmalloc(unsigned(fs->leb_size)));
        if (!fs->ltab_commit_copy || !fs->lpt_leb_buf) {
            err = -ENOMEM;
            goto fail;
        }
        if (fs->big_lpt) {
            fs->lsave = static_cast<int*>(kcalloc(size_t(max(fs->lsave_cnt, 1)), sizeof(int), GFP_KERNEL));
            void* buf = kmalloc(size_t(fs->lsave_sz), GFP_KERNEL);
            if (!fs->lsave || !buf) {
                kfree(buf);
                err = -ENOMEM;
                goto fail;
            }
            err = ubifs_read_leb(fs, fs->lsave_lnum, buf, fs->lsave_offs, fs->lsave_sz, true);
            if (!err)
                err = lpt_unpack_lsave(fs, buf, fs->lsave);
            kfree(buf);
            if (err)
                goto fail;
            // Looking a LEB up reads its pnode into memory and files its records in their
            // categories, which is the purpose here; the returned record is only tested for an
            // error.
            for (int i = 0; i < fs->lsave_cnt; i++) {
                if (fs->lsave[i] >= fs->leb_cnt)
                    continue;
                ubifs_leb_props* lp = ubifs_lpt_lookup_clean(fs, fs->lsave[i]);
                if (IS_ERR(lp)) {
                    err = int(PTR_ERR(lp));
                    goto fail;
                }
            }
        }
        for (int i = 0; i < fs->lpt_lebs; i++) {
            // Unmaps each LEB the ltab calls wholly free, so that nothing left in it from before
            // stands in the way of new nodes.
            if (fs->ltab[i].free != fs->leb_size)
                continue;
            err = ubifs_unmap_leb(fs, fs->lpt_first + i);
            if (err)
                goto fail;
        }
    }
    return 0;

fail:
    // Undoes as much as this call set up. If it opened the read side too, everything goes; if it
    // was only adding the write side, the tree and the rest of the read side stay in use.
    lpt_close(fs, !rd);
    return err;
}

static void free_subtree(ubifs_lpt_nnode* nnode)
{
    for (ubifs_lpt_branch& br : nnode->nbranch) {
        if (!br.cnode)
            continue;
        // Children of a level 1 nnode are pnodes and have no branches of their own. The children
        // go first, because the branches are lost with the node; the recursion is no deeper than
        // the tree.
        if (nnode->level > 1)
            free_subtree(br.nnode);
        else
            kfree(br.pnode);
    }
    kfree(nnode);
}

void lpt_close(ubifs_fs* fs, bool wr_only)
{
    lpt_free_obsolete(fs);
    kfree(fs->ltab_commit_copy);
    fs->ltab_commit_copy = nullptr;
    vfree(fs->lpt_leb_buf);
    fs->lpt_leb_buf = nullptr;
    kfree(fs->lsave);
    fs->lsave = nullptr;
    // Everything up to here belongs to the write side. Pointers are cleared as they are freed, so
    // closing again or reopening does not meet old ones.
    if (wr_only)
        return;
    if (fs->lpt_root)
        free_subtree(fs->lpt_root);
    fs->lpt_root = nullptr;
    fs->pnodes_in_memory = 0;
    fs->in_a_category_cnt = 0;
    fs->freeable_cnt = 0;
    fs->dirty_pn_cnt = 0;
    fs->dirty_nn_cnt = 0;
    // The heaps hold pointers into pnodes that have just been freed, so their contents are dropped
    // without being looked at.
    for (ubifs_cat_heap& heap : fs->cat_heaps) {
        kfree(heap.arr);
        heap.arr = nullptr;
        heap.cnt = 0;
    }
    kfree(fs->dirty_idx_snapshot.arr);
    fs->dirty_idx_snapshot.arr = nullptr;
    fs->dirty_idx_snapshot.cnt = 0;
    kfree(fs->ltab);
    fs->ltab = nullptr;
    kfree(fs->lpt_node_buf);
    fs->lpt_node_buf = nullptr;
}

// ---- The tree's self-check.

int lpt_check_nodes(ubifs_fs* fs, ubifs_lpt_cnode* cnode, int row, int col)
{
    if (!dbg_is_chk_lprops(fs))
        return 0;
    // An explicit walk: down the first child, right to the next sibling, up when done.
    ubifs_lpt_cnode* cn = cnode;
    // The branch at which to go on in the current nnode: 0 on first arrival, and one past the
    // child just finished when coming back up.
    int iip = 0;
    while (cn) {
        ubifs_assert(fs, row >= 0);
        ubifs_lpt_nnode* parent = cn->parent;
        if (cn->level) {
            int num = lpt_calc_nnode_num(row, col);
            if (cn->num != num) {
                ubifs_error(fs, "nnode num %d expected %d parent num %d iip %d", cn->num, num,
                            parent ? parent->num : 0, cn->iip);
                return -EINVAL;
            }
            auto* nn = static_cast<ubifs_lpt_nnode*>(cn);
            for (; iip < LPT_FANOUT; iip++) {
                if (nn->nbranch[iip].cnode)
                    break;
            }
            if (iip < LPT_FANOUT) {
                row++;
                // The column gains the branch as its lowest digit going down and loses it again
                // going up: column 6, branch 3 gives 27, and 27 >> 2 is 6. At level 0 the column
                // is the pnode's number, and higher up lpt_calc_nnode_num turns row and column
                // into the nnode's.
                col = (col << LPT_FANOUT_SHIFT) + iip;
                cn = nn->nbranch[iip].cnode;
                iip = 0;
                continue;
            }
        } else {
            auto* pn = static_cast<ubifs_lpt_pnode*>(cn);
            if (pn->num != col) {
                ubifs_error(fs, "pnode num %d expected %d parent num %d iip %d", pn->num, col,
                            parent ? parent->num : 0, pn->iip);
                return -EINVAL;
            }
            int err = lprops_check_pnode_records(fs, pn, col);
            if (err)
                return err;
        }
        // Done with cn: go to its next sibling, or up.
        if (cn == cnode)
            break;
        // Returning to the parent with the next branch set continues the search there. If this was
        // the last slot, iip equals the fanout, no child is found and the walk goes up once more.
        iip = cn->iip + 1;
        col >>= LPT_FANOUT_SHIFT;
        row--;
        cn = parent;
    }
    return 0;
}

int lpt_run_node_checks(ubifs_fs* fs)
{
    // If no root has been read yet, the walk has nothing to visit and returns 0. The categories
    // are checked only once the nodes have passed.
    int err = lpt_check_nodes(fs, fs->lpt_root, 0, 0);
    if (err)
        return err;
    return lprops_check_cats(fs);
}

int lpt_commit_start_hook(ubifs_fs* fs)
{
    (void)fs;
    return 0;
}

}  // namespace varnu
