// NAND parameter pages and timings: the ONFI and JEDEC parameter-page probes (CRC-checked
// copies, the bit-wise majority of three, the ONFI extended page's ECC section), the page CRC,
// and the six asynchronous timing modes.
#include <varnu/mtd/rawnand.h>

#include <varnu/byteorder.h>
#include <varnu/errno.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// The asynchronous timing modes 0-5, in picoseconds (tBERS and tPROG are set by the fill).
constexpr nand_sdr_timing_set mode(u32 tALH, u32 tALS, u32 tAR, u32 tCEA, u32 tCH, u32 tCHZ, u32 tCLH, u32 tCLR,
                                   u32 tCLS, u32 tCOH, u32 tCS, u32 tDH, u32 tDS, u32 tIR, u32 tRC, u32 tREA,
                                   u32 tREH, u32 tRHOH, u32 tRHW, u32 tRHZ, u32 tRLOH, u32 tRP, u32 tRR, u64 tRST,
                                   u32 tWB, u32 tWC, u32 tWH, u32 tWHR, u32 tWP)
{
    nand_sdr_timing_set t = {};
    t.tCCS_min = 500000;
    t.tR_max = 200000000;
    t.tADL_min = 400000;
    t.tCEH_min = 20000;
    t.tFEAT_max = 1000000;
    t.tITC_max = 1000000;
    t.tWW_min = 100000;
    t.tALH_min = tALH;
    t.tALS_min = tALS;
    t.tAR_min = tAR;
    t.tCEA_max = tCEA;
    t.tCH_min = tCH;
    t.tCHZ_max = tCHZ;
    t.tCLH_min = tCLH;
    t.tCLR_min = tCLR;
    t.tCLS_min = tCLS;
    t.tCOH_min = tCOH;
    t.tCS_min = tCS;
    t.tDH_min = tDH;
    t.tDS_min = tDS;
    t.tIR_min = tIR;
    t.tRC_min = tRC;
    t.tREA_max = tREA;
    t.tREH_min = tREH;
    t.tRHOH_min = tRHOH;
    t.tRHW_min = tRHW;
    t.tRHZ_max = tRHZ;
    t.tRLOH_min = tRLOH;
    t.tRP_min = tRP;
    t.tRR_min = tRR;
    t.tRST_max = tRST;
    t.tWB_max = tWB;
    t.tWC_min = tWC;
    t.tWH_min = tWH;
    t.tWHR_min = tWHR;
    t.tWP_min = tWP;
    return t;
}

const nand_sdr_timing_set sdr_timing_mode_table[6] = {
    mode(20000, 50000, 25000, 100000, 20000, 100000, 20000, 20000, 50000, 0, 70000, 20000, 40000, 10000, 100000,
         40000, 30000, 0, 200000, 200000, 0, 50000, 40000, 250000000000ull, 200000, 100000, 30000, 120000, 50000),
    mode(10000, 25000, 10000, 45000, 10000, 50000, 10000, 10000, 25000, 15000, 35000, 10000, 20000, 0, 50000, 30000,
         15000, 15000, 100000, 100000, 0, 25000, 20000, 500000000, 100000, 45000, 15000, 80000, 25000),
    mode(10000, 15000, 10000, 30000, 10000, 50000, 10000, 10000, 15000, 15000, 25000, 5000, 15000, 0, 35000, 25000,
         15000, 15000, 100000, 100000, 0, 17000, 20000, 500000000, 100000, 35000, 15000, 80000, 17000),
    mode(5000, 10000, 10000, 25000, 5000, 50000, 5000, 10000, 10000, 15000, 25000, 5000, 10000, 0, 30000, 20000,
         10000, 15000, 100000, 100000, 0, 15000, 20000, 500000000, 100000, 30000, 10000, 80000, 15000),
    mode(5000, 10000, 10000, 25000, 5000, 30000, 5000, 10000, 10000, 15000, 20000, 5000, 10000, 0, 25000, 20000,
         10000, 15000, 100000, 100000, 5000, 12000, 20000, 500000000, 100000, 25000, 10000, 80000, 12000),
    mode(5000, 10000, 10000, 25000, 5000, 30000, 5000, 10000, 10000, 15000, 15000, 5000, 7000, 0, 20000, 16000,
         7000, 15000, 100000, 100000, 5000, 10000, 20000, 500000000, 100000, 20000, 7000, 80000, 10000),
};

constexpr u16 PARAM_CRC_BASE = 0x4f4e;

// The largest power of two not above v (v > 0).
u32 pow2_floor(u32 v) { return 1u << (31 - __builtin_clz(v)); }

void fill_geometry(nand_chip* chip, u32 pagesize, u16 sparesize, u32 ppb, u32 bpl, u8 luns, u8 bpc, u8 planes_shift)
{
    nand_memory_organization* m = &chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    m->pagesize = pagesize;
    mtd->writesize = pagesize;
    m->pages_per_eraseblock = pow2_floor(ppb);
    mtd->erasesize = m->pages_per_eraseblock * pagesize;
    m->oobsize = sparesize;
    mtd->oobsize = sparesize;
    m->luns_per_target = luns;
    m->planes_per_lun = 1u << planes_shift;
    m->eraseblocks_per_lun = pow2_floor(bpl);
    m->bits_per_cell = bpc;
}

// A parameter page's geometry is taken only when every size it gives is there: no page size,
// no pages per block, no blocks per LUN or a plane count of 2^32 and more would leave the
// chip without a size (and "the largest power of two not above" has no answer for 0). Such a
// page is passed over as one of an unknown version is.
bool geometry_ok(const char* kind, const u8* p, u8 planes_shift)
{
    if (get_unaligned_le32(p + 80) && get_unaligned_le32(p + 92) && get_unaligned_le32(p + 96) && planes_shift < 32)
        return true;
    pr_err("%s parameter page without a usable geometry, ignored\n", kind);
    return false;
}

// The cleaned-up model string of a parameter page, kept from its first byte.
int take_model(nand_chip* chip, u8* page)
{
    nand_sanitize_model(reinterpret_cast<char*>(page + 32), 12);
    nand_sanitize_model(reinterpret_cast<char*>(page + 44), 20);
    chip->model = kstrdup(reinterpret_cast<const char*>(page + 44), GFP_KERNEL);
    return chip->model ? 0 : -ENOMEM;
}

int onfi_ext_page(nand_chip* chip, const u8* p)
{
    // The page has at least its 16-byte header and its 16-byte section table.
    int len = int(get_unaligned_le16(p + 12)) * 16;
    if (len < 32)
        return -EINVAL;
    u8* ep = static_cast<u8*>(kmalloc(size_t(len), GFP_KERNEL));
    if (!ep)
        return -ENOMEM;
    int ret = nand_read_param_op(chip, 0, nullptr, 0);
    if (!ret)
        ret = nand_change_read_column_op(chip, u32(sizeof(u8) * 256 * p[14]), ep, u32(len), true);
    if (!ret) {
        ret = -EINVAL;
        if (nand_param_crc16(PARAM_CRC_BASE, ep + 2, size_t(len - 2)) == get_unaligned_le16(ep) &&
            !memcmp(ep + 2, "EPPS", 4)) {
            int at = 32;  // the sections follow the table
            for (int i = 0; i < 8; i++) {
                u8 type = ep[16 + 2 * i];
                u8 slen = ep[16 + 2 * i + 1];
                if (type == 2) {
                    // A codeword size of 0, or of 2^32 bytes and more, is no step size.
                    if (at + 2 > len || !ep[at + 1] || ep[at + 1] >= 32)
                        break;
                    chip->base.eccreq.strength = ep[at];
                    chip->base.eccreq.step_size = 1u << ep[at + 1];
                    ret = 0;
                    break;
                }
                at += slen * 16;
            }
        }
    }
    kfree(ep);
    return ret;
}

}  // namespace

u16 nand_param_crc16(u16 crc, const u8* p, size_t len)
{
    while (len--) {
        crc ^= u16(*p++ << 8);
        for (int i = 0; i < 8; i++)
            crc = u16((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    return crc;
}

int nand_fill_sdr_timings(nand_chip* chip, u32 type, int mode_nr)
{
    if (type != NAND_SDR_IFACE || mode_nr < 0 || mode_nr > 5)
        return -EINVAL;
    nand_data_iface* iface = &chip->data_interface;
    iface->type = NAND_SDR_IFACE;
    iface->timings = sdr_timing_mode_table[mode_nr];
    nand_sdr_timing_set* t = &iface->timings;
    if (onfi_saved_params* params = chip->onfi_params) {
        t->tPROG_max = u64(params->tPROG) * 1000000;
        t->tBERS_max = u64(params->tBERS) * 1000000;
        t->tR_max = u64(params->tR) * 1000000;
        t->tCCS_min = u32(params->tCCS) * 1000;
    } else {
        t->tPROG_max = 65535000000ull;
        t->tBERS_max = 65535000000ull;
        t->tR_max = 200000000;
        t->tCCS_min = 500000;
    }
    return 0;
}

int nand_onfi_probe_params(nand_chip* chip)
{
    char id[4];
    if (nand_readid_op(chip, 0x20, id, 4) || memcmp(id, "ONFI", 4))
        return 0;
    u8* pages = static_cast<u8*>(kzalloc(3 * 256, GFP_KERNEL));
    if (!pages)
        return -ENOMEM;
    int ret = 0;
    bool valid = false;
    if (nand_read_param_op(chip, 0, nullptr, 0))
        goto out;
    for (int i = 0; i < 3; i++) {
        if (nand_read_data_op(chip, pages + 256 * i, 256, true))
            goto out;
        if (nand_param_crc16(PARAM_CRC_BASE, pages + 256 * i, 254) == get_unaligned_le16(pages + 256 * i + 254)) {
            if (i)
                memcpy(pages, pages + 256 * i, 256);
            valid = true;
            break;
        }
    }
    if (!valid) {
        pr_warn("Could not find a valid ONFI parameter page, trying bit-wise majority to recover it\n");
        for (int j = 0; j < 256; j++) {
            u8 voted = 0;
            for (int bit = 0; bit < 8; bit++) {
                int ones = ((pages[j] >> bit) & 1) + ((pages[256 + j] >> bit) & 1) + ((pages[512 + j] >> bit) & 1);
                if (ones >= 2)
                    voted |= u8(1 << bit);
            }
            pages[j] = voted;
        }
        if (nand_param_crc16(PARAM_CRC_BASE, pages, 254) != get_unaligned_le16(pages + 254)) {
            pr_err("ONFI parameter recovery failed, aborting\n");
            goto out;
        }
    }
    {
        u8* p = pages;
        if (chip->manufacturer_desc && chip->manufacturer_desc->ops && chip->manufacturer_desc->ops->onfi_fixup)
            chip->manufacturer_desc->ops->onfi_fixup(chip, p);
        u16 rev = get_unaligned_le16(p + 4);
        int version;
        if (rev & (1 << 5))
            version = 23;
        else if (rev & (1 << 4))
            version = 22;
        else if (rev & (1 << 3))
            version = 21;
        else if (rev & (1 << 2))
            version = 20;
        else if (rev & (1 << 1))
            version = 10;
        else {
            pr_info("unsupported ONFI version: %d\n", rev);
            goto out;
        }
        if (!geometry_ok("ONFI", p, p[113]))
            goto out;
        ret = take_model(chip, p);
        if (ret)
            goto out;
        fill_geometry(chip, get_unaligned_le32(p + 80), get_unaligned_le16(p + 84), get_unaligned_le32(p + 92),
                      get_unaligned_le32(p + 96), p[100], p[102], p[113]);
        chip->base.memorg.max_bad_eraseblocks_per_lun = get_unaligned_le32(p + 96);
        u16 features = get_unaligned_le16(p + 6);
        if (features & 1)
            chip->options |= NAND_OPT_BUS16;
        if (p[112] != 0xff) {
            chip->base.eccreq.strength = p[112];
            chip->base.eccreq.step_size = 512;
        } else if (version >= 21 && (features & (1 << 7))) {
            nand_legacy_pick_cmdfunc(chip);
            if (onfi_ext_page(chip, p))
                pr_warn("Failed to detect ONFI extended param page\n");
        } else {
            pr_warn("Could not retrieve ONFI ECC requirements\n");
        }
        if (get_unaligned_le16(p + 8) & (1 << 2)) {
            chip->supports_set_get_features = true;
            set_bit(1, chip->set_feature_list);
            set_bit(1, chip->get_feature_list);
        }
        auto* params = static_cast<onfi_saved_params*>(kzalloc(sizeof(onfi_saved_params), GFP_KERNEL));
        if (!params) {
            kfree(chip->model);
            chip->model = nullptr;
            ret = -ENOMEM;
            goto out;
        }
        params->version = version;
        params->tPROG = get_unaligned_le16(p + 133);
        params->tBERS = get_unaligned_le16(p + 135);
        params->tR = get_unaligned_le16(p + 137);
        params->tCCS = get_unaligned_le16(p + 139);
        params->async_timing_mode = get_unaligned_le16(p + 129);
        params->vendor_revision = get_unaligned_le16(p + 164);
        memcpy(params->vendor, p + 166, sizeof(params->vendor));
        chip->onfi_params = params;
        ret = 1;
    }
out:
    kfree(pages);
    return ret;
}

int nand_jedec_probe_params(nand_chip* chip)
{
    char id[5];
    if (nand_readid_op(chip, 0x40, id, 5) || memcmp(id, "JEDEC", 5))
        return 0;
    u8* p = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
    if (!p)
        return -ENOMEM;
    int ret = 0;
    bool valid = false;
    if (nand_read_param_op(chip, 0x40, nullptr, 0))
        goto out;
    for (int i = 0; i < 3; i++) {
        if (nand_read_data_op(chip, p, 512, true))
            goto out;
        if (nand_param_crc16(PARAM_CRC_BASE, p, 510) == get_unaligned_le16(p + 510)) {
            valid = true;
            break;
        }
    }
    if (!valid) {
        pr_err("Could not find valid JEDEC parameter page; aborting\n");
        goto out;
    }
    {
        u16 rev = get_unaligned_le16(p + 4);
        if (!(rev & ((1 << 2) | (1 << 1)))) {
            pr_info("unsupported JEDEC version: %d\n", rev);
            goto out;
        }
        if (!geometry_ok("JEDEC", p, p[104]))
            goto out;
        ret = take_model(chip, p);
        if (ret)
            goto out;
        fill_geometry(chip, get_unaligned_le32(p + 80), get_unaligned_le16(p + 84), get_unaligned_le32(p + 92),
                      get_unaligned_le32(p + 96), p[100], p[102], p[104]);
        if (get_unaligned_le16(p + 6) & 1)
            chip->options |= NAND_OPT_BUS16;
        // A codeword of 2^32 bytes or more is no step size either.
        if (p[212] > 8 && p[212] < 32) {
            chip->base.eccreq.strength = p[211];
            chip->base.eccreq.step_size = 1u << p[212];
        } else {
            pr_warn("Invalid codeword size\n");
        }
        ret = 1;
    }
out:
    kfree(p);
    return ret;
}

}  // namespace varnu
