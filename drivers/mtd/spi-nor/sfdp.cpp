// Serial Flash Discoverable Parameters: the chip's own description of its size, fast reads,
// erase types, page size and quad-enable method (the basic table), of which erase types
// serve which address ranges (the sector map) and of its 4-byte-address instructions.
//
// Every table comes from the chip and is checked before it is believed: a table that points
// outside itself, a sector map whose regions do not add up to the chip's size, or a density
// the driver cannot hold is refused, and the scan keeps what the identification row said.
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "core.h"

namespace varnu {

namespace {

constexpr u8 OP_RDSFDP = 0x5a;
constexpr u16 SFDP_BFPT_ID = 0xff00;
constexpr u16 SFDP_SECTOR_MAP_ID = 0xff81;
constexpr u16 SFDP_4BAIT_ID = 0xff84;
constexpr unsigned BFPT_DWORD_MAX = 16;
// Nine dwords are the least that is useful here, since the erase types sit in dwords 8 and 9. The
// page size and quad-enable fields lie beyond them and are read only from tables of 16 dwords or
// more.
constexpr unsigned BFPT_DWORD_MIN = 9;

u16 header_id(const sfdp_param_header* h) { return u16(h->id_msb << 8 | h->id_lsb); }
u32 header_ptr(const sfdp_param_header* h)
{
    return u32(h->parameter_table_pointer[0]) | u32(h->parameter_table_pointer[1]) << 8 |
           u32(h->parameter_table_pointer[2]) << 16;
}
// Built byte by byte, so the result does not depend on the host's byte order.
u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// Reads with the given command settings; the chip's own settings are put back afterwards.
int nor_read_with(spi_nor_chip* nor, u8 opcode, u8 addr_width, u8 dummy, u32 addr, size_t len, u8* out)
{
    // The data lands in a heap buffer, as some callers pass a stack variable for `out`. `out` is
    // written only after the full length has arrived, so a failed read leaves it untouched.
    u8* buf = static_cast<u8*>(kmalloc(len, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    // nor_mem_read takes these settings from `nor`, so they are swapped for the duration of the
    // loop. Errors break out of the loop instead of returning, which lets the restore below run in
    // every case.
    u8 saved_width = nor->addr_width, saved_opcode = nor->read_opcode, saved_dummy = nor->read_dummy;
    nor->addr_width = addr_width;
    nor->read_opcode = opcode;
    nor->read_dummy = dummy;
    int ret = 0;
    for (size_t done = 0; done < len;) {
        ssize_t n = nor_mem_read(nor, addr + done, len - done, buf + done);
        if (n <= 0) {
            ret = n ? int(n) : -EIO;
            break;
        }
        // The count is clamped to what was requested, so `len - done` cannot wrap around.
        done += size_t(n) < len - done ? size_t(n) : len - done;
    }
    nor->addr_width = saved_width;
    nor->read_opcode = saved_opcode;
    nor->read_dummy = saved_dummy;
    if (!ret)
        memcpy(out, buf, len);
    kfree(buf);
    return ret;
}

int nor_read_sfdp(spi_nor_chip* nor, u32 addr, size_t len, void* out)
{
    // SFDP is read with three address bytes and eight dummy clocks, whatever width the chip uses
    // for its normal reads.
    return nor_read_with(nor, OP_RDSFDP, 3, 8, addr, len, static_cast<u8*>(out));
}

// Reads a table of `dwords` dwords at `addr` into a fresh buffer (freed by the caller).
u32* read_table(spi_nor_chip* nor, u32 addr, unsigned dwords, int* err)
{
    auto* t = static_cast<u32*>(kmalloc_array(dwords, 4, GFP_KERNEL));
    if (!t) {
        *err = -ENOMEM;
        return nullptr;
    }
    *err = nor_read_sfdp(nor, addr, dwords * 4u, t);
    if (*err) {
        kfree(t);
        return nullptr;
    }
    // Converts the table to host order in place; on a little-endian machine the values do not
    // change.
    for (unsigned i = 0; i < dwords; i++)
        t[i] = le32(reinterpret_cast<const u8*>(&t[i]));
    return t;
}

// Tells where the basic table describes one fast-read mode: the dword and bit that announce
// support, and the dword and shift of its 16-bit settings. Dword numbers count from 1, so the
// parser subtracts 1 to index its array.
struct fast_read_row {
    unsigned slot;
    u32 cap;
    unsigned support_dword, support_bit;
    unsigned settings_dword, shift;
    u32 proto;
};

constexpr fast_read_row fast_reads[] = {
    {NOR_READ_1_1_2, NOR_CAP_READ_1_1_2, 1, 16, 4, 0, NOR_PROTO_1_1_2},
    {NOR_READ_1_2_2, NOR_CAP_READ_1_2_2, 1, 20, 4, 16, NOR_PROTO_1_2_2},
    {NOR_READ_2_2_2, NOR_CAP_READ_2_2_2, 5, 0, 6, 16, NOR_PROTO_2_2_2},
    {NOR_READ_1_1_4, NOR_CAP_READ_1_1_4, 1, 22, 3, 16, NOR_PROTO_1_1_4},
    {NOR_READ_1_4_4, NOR_CAP_READ_1_4_4, 1, 21, 3, 0, NOR_PROTO_1_4_4},
    {NOR_READ_4_4_4, NOR_CAP_READ_4_4_4, 5, 4, 7, 16, NOR_PROTO_4_4_4},
};

// Keeps shift and mask in step with the size, which must be a power of two or 0: 4096 gives shift
// 12 and mask 0xfff. Size 0 marks an unused type, and `idx` remembers the type's place in the
// chip's table after sorting.
void set_type(nor_erase_type* t, u32 size, u8 opcode, u8 idx)
{
    t->size = size;
    t->size_shift = size ? nor_ilog2(size) : 0;
    t->size_mask = size ? size - 1 : 0;
    t->opcode = opcode;
    t->idx = idx;
}

// The mask `types` (bit n = the table's erase type n + 1) in the order the sorted map holds.
u8 renumber(const nor_erase_map* map, u8 types)
{
    // If the table has 4 KiB as type 1, 64 KiB as type 2 and no others, sorting puts the two empty
    // types first. The table mask 0x3 then becomes 0xc. Types with size 0 drop out of the result.
    u8 out = 0;
    for (unsigned k = 0; k < NOR_ERASE_TYPES; k++)
        if (map->erase_type[k].size && (types & (1u << map->erase_type[k].idx)))
            out |= u8(1u << k);
    return out;
}

int parse_bfpt(spi_nor_chip* nor, const sfdp_param_header* h, nor_params* params)
{
    if (h->length < BFPT_DWORD_MIN)
        return -EINVAL;
    unsigned len = h->length < BFPT_DWORD_MAX ? h->length : BFPT_DWORD_MAX;
    u32 bfpt[BFPT_DWORD_MAX] = {};
    int err;
    u32* t = read_table(nor, header_ptr(h), len, &err);
    if (!t)
        return err;
    memcpy(bfpt, t, len * 4);
    kfree(t);

    // The other values do not settle on one width, so the width already in `nor` is kept.
    switch ((bfpt[0] >> 17) & 3) {
    case 0: nor->addr_width = 3; break;
    case 2: nor->addr_width = 4; break;
    default: break;
    }

    // With the top bit clear the field is the number of bits minus one: 0x07ffffff means 2^27
    // bits, or 16 MiB. With it set, the rest is a power of two: 0x80000020 means 2^32 bits, or 512
    // MiB. An exponent of 64 or more would not fit the shift.
    u32 density = bfpt[1];
    u64 bits;
    if (density & 0x80000000u) {
        u32 exp = density & 0x7fffffff;
        if (exp >= 64)
            return -EINVAL;
        bits = u64(1) << exp;
    } else {
        bits = u64(density) + 1;
    }
    // Fewer than 8 bits would make a chip of no bytes, which nothing can erase or lock.
    if (bits < 8)
        return -EINVAL;
    params->size = bits >> 3;

    for (const fast_read_row& r : fast_reads) {
        if (!(bfpt[r.support_dword - 1] & (1u << r.support_bit))) {
            params->hwcaps_mask &= ~r.cap;
            continue;
        }
        params->hwcaps_mask |= r.cap;
        u32 word = bfpt[r.settings_dword - 1] >> r.shift;
        // The halfword holds wait states in bits 0-4, mode clocks in bits 5-7 and the opcode in
        // the high byte. 0xeb44 gives 2 mode clocks, 4 wait states and opcode 0xeb.
        params->reads[r.slot] = {u8((word >> 5) & 7), u8(word & 0x1f), u8(word >> 8), r.proto};
    }

    nor_erase_map* map = &params->erase_map;
    memset(map, 0, sizeof(*map));
    u8 found = 0;
    for (unsigned i = 0; i < NOR_ERASE_TYPES; i++) {
        // Each dword describes two erase types, the lower half first, with the size exponent in
        // the low byte and the opcode in the high byte. 0x200c is a 1 << 12 = 4096-byte erase with
        // opcode 0x20.
        u16 half = u16(bfpt[7 + i / 2] >> (16 * (i % 2)));
        u8 shift = u8(half);
        set_type(&map->erase_type[i], 0, 0xff, u8(i));
        if (!shift)
            continue;
        // Sizes are 32 bits wide, and shifting by 32 or more would be undefined.
        if (shift >= 32)
            return -EINVAL;
        set_type(&map->erase_type[i], 1u << shift, u8(half >> 8), u8(i));
        found |= u8(1u << i);
    }
    // Smallest first, so that a search from the top meets the largest type first.
    for (unsigned i = 1; i < NOR_ERASE_TYPES; i++)
        for (unsigned j = i; j > 0 && map->erase_type[j - 1].size > map->erase_type[j].size; j--) {
            nor_erase_type tmp = map->erase_type[j - 1];
            map->erase_type[j - 1] = map->erase_type[j];
            map->erase_type[j] = tmp;
        }
    // `found` uses the table's numbering, which sorting has just made stale, so it is translated
    // before the map stores it.
    u8 mask = renumber(map, found);
    map->uniform_region.offset = mask | NOR_REGION_LAST;
    map->uniform_region.size = params->size;
    map->uniform_erase_type = mask;
    map->regions = &map->uniform_region;

    // Shorter tables leave page_size and quad_enable as they were. The page size is stored as an
    // exponent: 8 means 256 bytes.
    if (h->length >= BFPT_DWORD_MAX) {
        params->page_size = 1u << ((bfpt[10] >> 4) & 0xf);
        switch ((bfpt[14] >> 20) & 7) {
        case 0: params->quad_enable = nullptr; break;
        case 1:
        case 4: params->quad_enable = qe_cr_bit1_keep_sr; break;
        case 2: params->quad_enable = qe_sr_bit6; break;
        case 3: params->quad_enable = qe_sr2_bit7; break;
        case 5: params->quad_enable = qe_cr_bit1_keep; break;
        default: return -EINVAL;
        }
    }
    // The chip's fixup runs last and sees the raw dwords, so it can override what was parsed. Its
    // return value decides whether the table is accepted.
    if (nor->info->fixups && nor->info->fixups->post_bfpt)
        return nor->info->fixups->post_bfpt(nor, h, bfpt, params);
    return 0;
}

// Runs one configuration-detection command of the sector map: whether the byte it reads has
// any of the descriptor's mask bits.
int smpt_detect(spi_nor_chip* nor, u32 desc, u32 addr, bool* bit)
{
    u8 width;
    // Width 0 sends the command without an address; the last choice uses the chip's current width.
    switch ((desc >> 22) & 3) {
    case 0: width = 0; break;
    case 1: width = 3; break;
    case 2: width = 4; break;
    default: width = nor->addr_width; break;
    }
    // 0xf stands for a variable number of dummy clocks, for which the chip's current setting is
    // used.
    u8 dummy = u8((desc >> 16) & 0xf);
    if (dummy == 0xf)
        dummy = nor->read_dummy;
    u8 byte;
    int ret = nor_read_with(nor, u8(desc >> 8), width, dummy, addr, 1, &byte);
    if (ret)
        return ret;
    *bit = byte & u8(desc >> 24);
    return 0;
}

int parse_sector_map(spi_nor_chip* nor, const sfdp_param_header* h, nor_params* params)
{
    unsigned n = h->length;
    if (!n)
        return -EINVAL;
    int ret;
    u32* smpt = read_table(nor, header_ptr(h), n, &ret);
    if (!smpt)
        return ret;
    nor_erase_map* map = &params->erase_map;
    nor_erase_region* regions = nullptr;
    unsigned i = 0, count = 0;
    u8 config = 0, common = 0xf, used = 0;
    u64 offset = 0;

    // Detection commands, two dwords each, up to the first map descriptor; every index is
    // checked against the table's length.
    while (i < n && !(smpt[i] & 2)) {
        if (i + 1 >= n) {
            ret = -EINVAL;
            goto out;
        }
        bool bit;
        if ((ret = smpt_detect(nor, smpt[i], smpt[i + 1], &bit)))
            goto out;
        // Each detection command adds one bit, the first ending up most significant: results 1, 0,
        // 1 make configuration 5, which is compared with the map descriptors' ids.
        config = u8(config << 1 | (bit ? 1 : 0));
        i += 2;
    }
    for (;;) {
        if (i >= n) {
            ret = -EINVAL;
            goto out;
        }
        if (((smpt[i] >> 8) & 0xff) == config)
            break;
        if (smpt[i] & 1) {
            ret = -EINVAL;
            goto out;
        }
        // Skips the descriptor's header dword and its regions. The field holds the region count
        // minus one, so a field of 2 means three regions and a step of 4.
        i += ((smpt[i] >> 16) & 0xff) + 2;
    }
    count = ((smpt[i] >> 16) & 0xff) + 1;
    // The subtraction cannot wrap, because the search loop left `i` below `n`. The check keeps the
    // region loop inside the table.
    if (count > n - i - 1) {
        ret = -EINVAL;
        goto out;
    }
    // The array is device-managed because the erase map keeps pointing at it after parsing.
    regions = static_cast<nor_erase_region*>(devm_kcalloc(nor->dev, count, sizeof(*regions), GFP_KERNEL));
    if (!regions) {
        ret = -ENOMEM;
        goto out;
    }
    for (unsigned r = 0; r < count; r++) {
        u32 d = smpt[i + 1 + r];
        // Bits 8-31 hold the size in 256-byte units minus one: 0x0000ff00 gives 0xff00 + 256 = 64
        // KiB.
        u64 size = u64(d & 0xffffff00) + 256;
        u8 types = renumber(map, u8(d & 0xf));
        u64 flags = types;
        for (unsigned k = 0; k < NOR_ERASE_TYPES; k++)
            if ((types & (1u << k)) && (size & map->erase_type[k].size_mask))
                flags |= NOR_REGION_OVERLAID;
        if (r == count - 1)
            flags |= NOR_REGION_LAST;
        // Region sizes are multiples of 256, so the low eight bits of an offset are zero and can
        // carry the type mask and flags.
        regions[r] = {offset | flags, size};
        offset += size;
        common &= types;
        used |= types;
    }
    // The regions must cover the chip exactly: an erase walks them up to its end.
    if (!used || offset != params->size) {
        ret = -EINVAL;
        goto out;
    }
    // No region accepts these types. Size 0 makes later searches and renumbering pass over them.
    for (unsigned k = 0; k < NOR_ERASE_TYPES; k++)
        if (!(used & (1u << k))) {
            map->erase_type[k].size = 0;
            map->erase_type[k].opcode = 0xff;
        }
    map->regions = regions;
    // Types accepted by every region can erase the chip uniformly. A result of 0 sends erases
    // through the region walk instead.
    map->uniform_erase_type = common;
    // The map refers to the array now, so the shared exit path must not free it.
    regions = nullptr;
    ret = 0;
out:
    if (regions)
        devm_kfree(nor->dev, regions);
    kfree(smpt);
    return ret;
}

// Pairs a read or program slot with the bit of the table's first dword that announces its 4-byte
// instruction.
struct bait_read {
    unsigned slot;
    unsigned bit;
};
constexpr bait_read bait_reads[] = {
    {NOR_READ, 0}, {NOR_READ_FAST, 1}, {NOR_READ_1_1_2, 2}, {NOR_READ_1_2_2, 3},
    {NOR_READ_1_1_4, 4}, {NOR_READ_1_4_4, 5}, {NOR_READ_1_1_1_DTR, 13}, {NOR_READ_1_2_2_DTR, 14},
    {NOR_READ_1_4_4_DTR, 15},
};
constexpr bait_read bait_programs[] = {{NOR_PP, 6}, {NOR_PP_1_1_4, 7}, {NOR_PP_1_4_4, 8}};

int parse_4bait(spi_nor_chip* nor, const sfdp_param_header* h, nor_params* params)
{
    if (h->major != 1 || h->length < 2)
        return -EINVAL;
    int ret;
    u32* t = read_table(nor, header_ptr(h), 2, &ret);
    if (!t)
        return ret;
    u32 dw1 = t[0], dw2 = t[1];
    kfree(t);

    u32 described = 0, reads = 0, programs = 0;
    for (const bait_read& r : bait_reads) {
        described |= 1u << r.slot;
        // A read counts only if the chip also announced the mode itself; programs are taken from
        // this table alone.
        if ((params->hwcaps_mask & (1u << r.slot)) && (dw1 & (1u << r.bit)))
            reads |= 1u << r.slot;
    }
    for (const bait_read& p : bait_programs) {
        described |= 1u << (16 + p.slot);
        if (dw1 & (1u << p.bit))
            programs |= 1u << (16 + p.slot);
    }
    nor_erase_map* map = &params->erase_map;
    u8 erases = 0;
    for (unsigned k = 0; k < NOR_ERASE_TYPES; k++)
        if (map->erase_type[k].size && (dw1 & (1u << (9 + map->erase_type[k].idx))))
            erases |= u8(1u << k);
    // The switch below applies to reads, programs and erases together, so at least one 4-byte form
    // of each is required. Nothing has been modified up to this point.
    if (!reads || !programs || !erases)
        return -EOPNOTSUPP;

    // Capabilities this table describes are replaced by what it confirmed; those it does not cover
    // are left alone.
    params->hwcaps_mask = (params->hwcaps_mask & ~described) | reads | programs;
    for (nor_read_setting& r : params->reads)
        r.opcode = nor_convert_3to4_read(r.opcode);
    params->page_programs[NOR_PP] = {0x12, NOR_PROTO_1_1_1};
    params->page_programs[NOR_PP_1_1_4] = {0x34, NOR_PROTO_1_1_4};
    params->page_programs[NOR_PP_1_4_4] = {0x3e, NOR_PROTO_1_4_4};
    for (unsigned k = 0; k < NOR_ERASE_TYPES; k++) {
        nor_erase_type* e = &map->erase_type[k];
        if (erases & (1u << k)) {
            // The second dword holds one opcode byte per erase type in the chip's order, so `idx`
            // 2 takes bits 16-23.
            e->opcode = u8(dw2 >> (8 * e->idx));
        } else {
            e->size = 0;
            e->opcode = 0xff;
        }
    }
    // Types left without a 4-byte form can no longer be used anywhere.
    map->uniform_erase_type &= erases;
    map->uniform_region.offset = (map->uniform_region.offset & ~NOR_REGION_TYPE_MASK) |
                                 (map->uniform_region.offset & erases & NOR_REGION_TYPE_MASK);
    nor->addr_width = 4;
    nor->flags |= NOR_F_4B_OPCODES | NOR_F_HAS_4BAIT;
    return 0;
}

}  // namespace

int nor_parse_sfdp(spi_nor_chip* nor, nor_params* params)
{
    // The first 16 bytes hold the 8-byte SFDP header and the first parameter header, which has to
    // be the basic table's.
    u8 hdr[16];
    int ret = nor_read_sfdp(nor, 0, sizeof(hdr), hdr);
    if (ret)
        return ret;
    if (memcmp(hdr, "SFDP", 4) || hdr[5] != 1)
        return -EINVAL;
    // The header stores the number of parameter headers minus one, so there is at least one.
    unsigned nph = unsigned(hdr[6]) + 1;
    const auto* first = reinterpret_cast<const sfdp_param_header*>(hdr + 8);
    if (header_id(first) != SFDP_BFPT_ID || first->major != 1)
        return -EINVAL;

    sfdp_param_header* headers = static_cast<sfdp_param_header*>(
        kmalloc_array(nph, sizeof(sfdp_param_header), GFP_KERNEL));
    if (!headers)
        return -ENOMEM;
    headers[0] = *first;
    if (nph > 1) {
        ret = nor_read_sfdp(nor, 16, (nph - 1) * sizeof(sfdp_param_header), headers + 1);
        if (ret) {
            dev_err(nor->dev, "failed to read SFDP parameter headers\n");
            kfree(headers);
            return ret;
        }
    }
    // A chip may carry several revisions of the basic table. The highest minor revision wins, and
    // the longer table breaks a tie. `bfpt` points into `headers`, which therefore must stay
    // allocated until the parsing is over.
    const sfdp_param_header* bfpt = &headers[0];
    for (unsigned i = 1; i < nph; i++) {
        const sfdp_param_header* h = &headers[i];
        if (header_id(h) != SFDP_BFPT_ID || h->major != 1)
            continue;
        if (h->minor > bfpt->minor || (h->minor == bfpt->minor && h->length > bfpt->length))
            bfpt = h;
    }
    ret = parse_bfpt(nor, bfpt, params);
    if (ret) {
        kfree(headers);
        return ret;
    }
    // The optional tables come after the basic one because they refine the erase map and
    // capabilities it set up. Failing to parse one does not fail the scan.
    for (unsigned i = 0; i < nph; i++) {
        const sfdp_param_header* h = &headers[i];
        if (h == bfpt)
            continue;
        u16 id = header_id(h);
        if (id != SFDP_SECTOR_MAP_ID && id != SFDP_4BAIT_ID)
            continue;
        // Each optional table works on a copy, so that a refused one changes nothing.
        nor_params copy = *params;
        // parse_4bait also changes these two fields in `nor`, which the copy of the parameters
        // does not cover, so they are saved and restored separately.
        u8 width = nor->addr_width;
        u32 flags = nor->flags;
        int err = id == SFDP_SECTOR_MAP_ID ? parse_sector_map(nor, h, &copy) : parse_4bait(nor, h, &copy);
        if (err) {
            dev_warn(nor->dev, "Failed to parse optional parameter table: %04x\n", unsigned(id));
            nor->addr_width = width;
            nor->flags = flags;
            continue;
        }
        // The copy's region pointer designates either the sector map's array or the uniform
        // region of `params` itself, which the assignment refreshes.
        *params = copy;
    }
    kfree(headers);
    return 0;
}

}  // namespace varnu
