// NAND detection and scan: a chip record that a controller driver filled with its hooks
// becomes a working MTD device. Device-tree settings, default hooks, identification (ID table,
// parameter pages, maker code), identical chips behind further selects, the controller's
// attach, ECC and OOB layout, the MTD slots, the fastest timing mode, the bad-block table.
#include <varnu/mtd/rawnand.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/ctype.h>
#include <varnu/errno.h>
#include <varnu/kernel.h>
#include <varnu/ktl/bit.h>
#include <varnu/of.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

const char* const ecc_modes[] = {"none", "soft", "hw", "hw_syndrome", "hw_oob_first", "on-die"};
const char* const ecc_algos[] = {nullptr, "hamming", "bch", "rs"};

int of_ecc_mode(device_node* np)
{
    const char* pm;
    if (of_property_read_string(np, "nand-ecc-mode", &pm) < 0)
        return -1;
    for (int i = 0; i < 6; i++)
        if (!strcasecmp(pm, ecc_modes[i]))
            return i;
    if (!strcasecmp(pm, "soft_bch"))
        return NAND_ECC_SOFT;
    return -1;
}

int of_ecc_algo(device_node* np)
{
    const char* pm;
    if (of_property_read_string(np, "nand-ecc-algo", &pm) == 0) {
        for (int i = 1; i < 4; i++)
            if (!strcasecmp(pm, ecc_algos[i]))
                return i;
        return -1;
    }
    if (of_property_read_string(np, "nand-ecc-mode", &pm) == 0) {
        if (!strcasecmp(pm, "soft"))
            return NAND_ECC_HAMMING;
        if (!strcasecmp(pm, "soft_bch"))
            return NAND_ECC_BCH;
    }
    return -1;
}

void of_settings(nand_chip* chip)
{
    device_node* np = nand_get_flash_node(chip);
    if (!np)
        return;
    u32 val;
    if (of_property_read_u32(np, "nand-bus-width", &val) == 0 && val == 16)
        chip->options |= NAND_OPT_BUS16;
    if (of_property_read_bool(np, "nand-is-boot-medium"))
        chip->options |= NAND_OPT_BOOT_MEDIUM;
    if (of_property_read_bool(np, "nand-on-flash-bbt"))
        chip->bbt_options |= BBT_DESC_USE_FLASH;
    int mode = of_ecc_mode(np);
    int algo = of_ecc_algo(np);
    if (of_property_read_u32(np, "nand-ecc-strength", &val) == 0)
        chip->ecc.strength = int(val);
    if (of_property_read_u32(np, "nand-ecc-step-size", &val) == 0 && val)
        chip->ecc.size = int(val);
    if (mode >= 0)
        chip->ecc.mode = u32(mode);
    if (algo >= 0)
        chip->ecc.algo = u32(algo);
    if (of_property_read_bool(np, "nand-ecc-maximize"))
        chip->ecc.options |= NAND_ECC_MAXIMIZE;
}

// The 1-based index of the lowest set bit (0 for none).
int ffs_of(u32 v) { return v ? ktl::countr_zero(v) + 1 : 0; }

// The smallest period of the ID bytes, else the bytes up to the last non-zero one.
int id_length(const u8* id)
{
    int last = -1;
    for (int i = 0; i < NAND_MAX_ID_LEN; i++)
        if (id[i])
            last = i;
    if (last < 0)
        return 0;
    for (int period = 1; period < NAND_MAX_ID_LEN; period++) {
        bool repeats = true;
        for (int i = period; i < NAND_MAX_ID_LEN && repeats; i++)
            repeats = id[i] == id[i - period];
        if (repeats)
            return period;
    }
    return last < NAND_MAX_ID_LEN - 1 ? last + 1 : NAND_MAX_ID_LEN;
}

void set_geometry(nand_chip* chip, u32 pagesize, u32 erasesize, u32 oobsize)
{
    nand_memory_organization* m = &chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    m->pagesize = pagesize;
    m->pages_per_eraseblock = erasesize / pagesize;
    m->oobsize = oobsize;
    mtd->writesize = pagesize;
    mtd->erasesize = erasesize;
    mtd->oobsize = oobsize;
}

// A full-ID entry matches the ID bytes: fills the geometry and takes its name.
bool try_full_id(nand_chip* chip, const nand_id_entry* type)
{
    if (strncmp(reinterpret_cast<const char*>(type->id), reinterpret_cast<const char*>(chip->id_data),
                type->id_len))
        return false;
    nand_memory_organization* m = &chip->base.memorg;
    set_geometry(chip, type->pagesize, type->erasesize, type->oobsize);
    m->bits_per_cell = ((chip->id_data[2] >> 2) & 3) + 1;
    m->eraseblocks_per_lun = u32(div64_u64(u64(type->chipsize) << 20, u64(type->pagesize) * m->pages_per_eraseblock));
    chip->options |= type->options;
    chip->base.eccreq.strength = type->ecc_strength;
    chip->base.eccreq.step_size = type->ecc_step;
    chip->timing_mode_default = int(type->timing_mode_default);
    chip->model = kstrdup(type->name, GFP_KERNEL);
    return chip->model != nullptr;
}

int detect(nand_chip* chip, const nand_id_entry* table)
{
    mtd_device* mtd = nand_to_mtd(chip);
    nand_memory_organization* m = &chip->base.memorg;
    u8 ids[2];
    nand_select_target(chip, 0);
    int ret = nand_readid_op(chip, 0, ids, 2);
    if (ret)
        return ret;
    u8 maf_id = ids[0], dev_id = ids[1];
    ret = nand_readid_op(chip, 0, chip->id_data, NAND_MAX_ID_LEN);
    if (ret)
        return ret;
    if (chip->id_data[0] != maf_id || chip->id_data[1] != dev_id) {
        pr_info("nand: second ID read did not match %02x,%02x against %02x,%02x\n", maf_id, dev_id,
                chip->id_data[0], chip->id_data[1]);
        return -ENODEV;
    }
    chip->id_len = id_length(chip->id_data);
    chip->manufacturer_desc = nand_find_manufacturer(maf_id);
    bool busw_was_16 = chip->options & NAND_OPT_BUS16;
    chip->options &= ~NAND_OPT_BUS16;

    if (!table)
        table = nand_default_ids;
    const nand_id_entry* type = table;
    bool done = false;
    for (; type->name; type++) {
        if (type->id_len) {
            if (try_full_id(chip, type)) {
                done = true;
                break;
            }
            continue;
        }
        if (dev_id == type->id[1])
            break;
    }
    if (!done) {
        if (!type->name || !type->pagesize) {
            ret = nand_onfi_probe_params(chip);
            if (ret < 0)
                return ret;
            if (ret)
                done = true;
            if (!done) {
                ret = nand_jedec_probe_params(chip);
                if (ret < 0)
                    return ret;
                if (ret)
                    done = true;
            }
        }
        if (!done && !type->name)
            return -ENODEV;
    }
    if (!done) {
        // Geometry from the ID table row, or decoded from the extended ID.
        chip->model = kstrdup(type->name, GFP_KERNEL);
        if (!chip->model)
            return -ENOMEM;
        if (!type->pagesize) {
            m->bits_per_cell = ((chip->id_data[2] >> 2) & 3) + 1;
            const nand_manufacturer_desc* desc = chip->manufacturer_desc;
            if (desc && desc->ops && desc->ops->decode_id)
                desc->ops->decode_id(chip);
            else
                nand_decode_ext_id(chip);
        } else {
            m->bits_per_cell = 1;
            set_geometry(chip, type->pagesize, type->erasesize, type->pagesize / 32);
        }
        m->eraseblocks_per_lun = u32(div64_u64(u64(type->chipsize) << 20, u64(m->pagesize) * m->pages_per_eraseblock));
        chip->options |= type->options;
    }
    if (!mtd->name)
        mtd->name = chip->model;
    if (chip->options & NAND_OPT_BUSWIDTH_AUTO) {
        WARN_ON(busw_was_16);
        nand_legacy_fill_defaults(chip);
    } else if (busw_was_16 != bool(chip->options & NAND_OPT_BUS16)) {
        pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
        pr_info("nand: %s %s\n", chip->manufacturer_desc ? chip->manufacturer_desc->name : "Unknown", mtd->name);
        pr_warn("nand: bus width %d instead of %d bits\n", busw_was_16 ? 16 : 8,
                (chip->options & NAND_OPT_BUS16) ? 16 : 8);
        if (mtd->name == chip->model)
            mtd->name = nullptr;
        kfree(chip->model);
        chip->model = nullptr;
        return -EINVAL;
    }
    chip->badblockpos = (mtd->writesize > 512 || (chip->options & NAND_OPT_BUS16)) ? 0 : 5;
    chip->page_shift = ffs_of(mtd->writesize) - 1;
    u64 targetsize = nanddev_target_size(&chip->base);
    chip->pagemask = int((targetsize >> chip->page_shift) - 1);
    chip->bbt_erase_shift = chip->phys_erase_shift = ffs_of(mtd->erasesize) - 1;
    if (u32(targetsize))
        chip->chip_shift = ffs_of(u32(targetsize)) - 1;
    else
        chip->chip_shift = ffs_of(u32(targetsize >> 32)) + 31;
    if (chip->chip_shift - chip->page_shift > 16)
        chip->options |= NAND_OPT_ROW_ADDR_3;
    chip->badblockbits = 8;
    nand_legacy_pick_cmdfunc(chip);

    const char* maker = chip->manufacturer_desc ? chip->manufacturer_desc->name : "Unknown";
    pr_info("nand: device found, Manufacturer ID: 0x%02x, Chip ID: 0x%02x\n", maf_id, dev_id);
    pr_info("nand: %s %s\n", maker, chip->model);
    pr_info("nand: %d MiB, %s, erase size: %d KiB, page size: %d, OOB size: %d\n", int(targetsize >> 20),
            nand_is_slc(chip) ? "SLC" : "MLC", int(mtd->erasesize >> 10), int(mtd->writesize), int(mtd->oobsize));
    nand_deselect_target(chip);
    return 0;
}

int rawnand_erase(nand_device* nand, const nand_pos* pos)
{
    nand_chip* chip = container_of(nand, &nand_chip::base);
    u32 eb = nanddev_pos_to_row(nand, pos) >> nand->rowconv.eraseblock_addr_shift;
    nand_select_target(chip, pos->target);
    int ret = nand_erase_op(chip, eb);
    nand_deselect_target(chip);
    return ret;
}

int rawnand_markbad(nand_device* nand, const nand_pos* pos)
{
    nand_chip* chip = container_of(nand, &nand_chip::base);
    return nand_marker_write(chip, nanddev_pos_to_offs(nand, pos));
}

bool rawnand_isbad(nand_device* nand, const nand_pos* pos)
{
    nand_chip* chip = container_of(nand, &nand_chip::base);
    nand_select_target(chip, pos->target);
    int ret = nand_marker_check(chip, nanddev_pos_to_offs(nand, pos));
    nand_deselect_target(chip);
    return ret == 1;
}

const nand_device_ops rawnand_ops = {
    .erase = rawnand_erase,
    .markbad = rawnand_markbad,
    .isbad = rawnand_isbad,
};

void free_identity(nand_chip* chip)
{
    if (chip->base.mtd.name == chip->model)
        chip->base.mtd.name = nullptr;
    kfree(chip->model);
    chip->model = nullptr;
    kfree(chip->onfi_params);
    chip->onfi_params = nullptr;
}

// The highest timing mode both the chip and the controller take, then applied on every target.
int choose_timings(nand_chip* chip)
{
    nand_controller* nfc = chip->controller;
    if (!nfc->ops || !nfc->ops->setup_data_interface || (chip->options & NAND_OPT_KEEP_TIMINGS))
        return 0;
    u32 modes;
    if (chip->onfi_params)
        modes = chip->onfi_params->async_timing_mode;
    else if (chip->timing_mode_default)
        modes = (1u << (chip->timing_mode_default + 1)) - 1;
    else
        return 0;
    for (int mode = fls(modes) - 1; mode >= 0; mode--) {
        if (!(modes & (1u << mode)))
            continue;
        if (nand_fill_sdr_timings(chip, NAND_SDR_IFACE, mode))
            continue;
        if (!nfc->ops->setup_data_interface(chip, -1, &chip->data_interface)) {
            chip->timing_mode_default = mode;
            break;
        }
    }
    for (u32 i = 0; i < nanddev_ntargets(&chip->base); i++) {
        int ret = nand_apply_timings(chip, int(i));
        if (ret)
            return ret;
    }
    return 0;
}

// A controller stand-in for a driver without one, the legacy hooks it left out, and an
// alignment of at least one byte.
void nand_set_defaults(nand_chip* chip)
{
    if (!chip->controller) {
        chip->controller = &chip->legacy.dummy_controller;
        nand_controller_init(chip->controller);
    }
    nand_legacy_fill_defaults(chip);
    if (!chip->buf_align)
        chip->buf_align = 1;
}

}  // namespace

void nand_sanitize_model(char* s, size_t len)
{
    s[len - 1] = 0;
    for (size_t i = 0; i < len - 1; i++)
        if (u8(s[i]) < ' ' || u8(s[i]) > 127)
            s[i] = '?';
    (void)strim(s);
}

void nand_decode_ext_id(nand_chip* chip)
{
    nand_memory_organization* m = &chip->base.memorg;
    u8 x = chip->id_data[3];
    m->bits_per_cell = ((chip->id_data[2] >> 2) & 3) + 1;
    u32 pagesize = 1024u << (x & 3);
    u32 oobsize = (8u << ((x >> 2) & 1)) * (pagesize / 512);
    u32 erasesize = 65536u << ((x >> 4) & 3);
    set_geometry(chip, pagesize, erasesize, oobsize);
    if (x & 0x40)
        chip->options |= NAND_OPT_BUS16;
}

int nand_scan_with_ids(nand_chip* chip, unsigned maxchips, const nand_id_entry* ids)
{
    mtd_device* mtd = nand_to_mtd(chip);
    if (!maxchips)
        return -EINVAL;
    chip->cur_cs = -1;
    mutex_init(&chip->lock);
    (void)nand_fill_sdr_timings(chip, NAND_SDR_IFACE, 0);
    of_settings(chip);
    if (!mtd->name && mtd->device.parent)
        mtd->name = dev_name(mtd->device.parent);

    // What the driver supplied is checked before the defaults fill the gaps (a chip without a
    // controller checks as one with the operation-less stand-in it is about to get).
    int ret = nand_legacy_check(chip);
    if (ret)
        return ret;
    nand_set_defaults(chip);

    nand_memory_organization* m = &chip->base.memorg;
    m->planes_per_lun = 1;
    m->luns_per_target = 1;
    m->ntargets = maxchips;

    ret = nand_reset(chip, 0);
    if (ret) {
        if (!(chip->options & NAND_OPT_SCAN_SILENT))
            pr_warn("nand: No NAND device found\n");
        nand_deselect_target(chip);
        return ret;
    }
    ret = detect(chip, ids);
    if (ret) {
        if (!(chip->options & NAND_OPT_SCAN_SILENT))
            pr_warn("nand: No NAND device found\n");
        nand_deselect_target(chip);
        return ret;
    }

    unsigned nchips = maxchips;
    for (unsigned i = 1; i < maxchips; i++) {
        u8 id[2];
        if (nand_reset(chip, int(i))) {
            nchips = i;
            break;
        }
        nand_select_target(chip, i);
        if (nand_readid_op(chip, 0, id, 2)) {
            nand_deselect_target(chip);
            nchips = i;
            break;
        }
        if (id[0] != chip->id_data[0] || id[1] != chip->id_data[1]) {
            nand_deselect_target(chip);
            nchips = i;
            break;
        }
        nand_deselect_target(chip);
    }
    if (nchips > 1)
        pr_info("nand: %d chips detected\n", nchips);
    m->ntargets = nchips;
    mtd->size = nanddev_target_size(&chip->base) * nchips;

    const nand_controller_ops* cops = chip->controller->ops;
    if (cops && cops->attach_chip) {
        ret = cops->attach_chip(chip);
        if (ret) {
            free_identity(chip);
            return ret;
        }
    }

    bool manufacturer_init_done = false;
    bool nanddev_done = false;
    if (WARN_ON((chip->bbt_options & BBT_DESC_NO_OOB_BBM) && !(chip->bbt_options & BBT_DESC_USE_FLASH))) {
        ret = -EINVAL;
        goto err;
    }
    chip->data_buf = static_cast<u8*>(__kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
    if (!chip->data_buf) {
        ret = -ENOMEM;
        goto err;
    }
    nand_select_target(chip, 0);
    if (chip->manufacturer_desc && chip->manufacturer_desc->ops && chip->manufacturer_desc->ops->init)
        ret = chip->manufacturer_desc->ops->init(chip);
    nand_deselect_target(chip);
    if (ret)
        goto err;
    manufacturer_init_done = true;
    chip->oob_poi = chip->data_buf + mtd->writesize;

    ret = nand_scan_ecc_setup(chip);
    if (ret)
        goto err;
    {
        // nanddev_init sets what the MTD record derives from the organisation; keep the
        // layout, ECC facts and flags set so far.
        u32 oobavail = mtd->oobavail;
        int subpage_shift = mtd->subpage_shift;
        ret = nanddev_init(&chip->base, &rawnand_ops, mtd->owner);
        mtd->oobavail = oobavail;
        mtd->subpage_shift = subpage_shift;
    }
    if (ret)
        goto err;
    nanddev_done = true;
    if (chip->options & NAND_OPT_ROM)
        mtd->flags = 0;
    mtd->erase = nand_erase_entry;
    mtd->point = nullptr;
    mtd->unpoint = nullptr;
    mtd->panic_write = nand_panic_write;
    mtd->read_oob = nand_read_oob_entry;
    mtd->write_oob = nand_write_oob_entry;
    mtd->sync = nand_sync_entry;
    mtd->lock = nullptr;
    mtd->unlock = nullptr;
    mtd->suspend = nand_suspend_entry;
    mtd->resume = nand_resume_entry;
    mtd->reboot = nand_reboot_entry;
    mtd->block_isreserved = nand_block_isreserved_entry;
    mtd->block_isbad = nand_block_isbad_entry;
    mtd->block_markbad = nand_block_markbad_entry;
    mtd->max_bad_blocks = nanddev_mtd_max_bad_blocks;
    if (!mtd->bitflip_threshold)
        mtd->bitflip_threshold = u32((mtd->ecc_strength + 1) * 3 / 4);

    ret = choose_timings(chip);
    if (ret)
        goto err;
    if (!(chip->options & NAND_OPT_SKIP_BBTSCAN)) {
        ret = nand_create_bbt(chip);
        if (ret)
            goto err;
    }
    return 0;

err:
    if (nanddev_done)
        nanddev_cleanup(&chip->base);
    if (manufacturer_init_done && chip->manufacturer_desc && chip->manufacturer_desc->ops &&
        chip->manufacturer_desc->ops->cleanup)
        chip->manufacturer_desc->ops->cleanup(chip);
    kfree(chip->data_buf);
    chip->data_buf = nullptr;
    kfree(chip->ecc.code_buf);
    chip->ecc.code_buf = nullptr;
    kfree(chip->ecc.calc_buf);
    chip->ecc.calc_buf = nullptr;
    if (cops && cops->detach_chip)
        cops->detach_chip(chip);
    free_identity(chip);
    return ret;
}

void nand_cleanup(nand_chip* chip)
{
    nanddev_cleanup(&chip->base);
    kfree(chip->bbt);
    chip->bbt = nullptr;
    kfree(chip->data_buf);
    chip->data_buf = nullptr;
    kfree(chip->ecc.code_buf);
    chip->ecc.code_buf = nullptr;
    kfree(chip->ecc.calc_buf);
    chip->ecc.calc_buf = nullptr;
    if (chip->badblock_pattern && (chip->badblock_pattern->options & BBT_DESC_DYNAMIC)) {
        kfree(chip->badblock_pattern);
        chip->badblock_pattern = nullptr;
    }
    if (chip->manufacturer_desc && chip->manufacturer_desc->ops && chip->manufacturer_desc->ops->cleanup)
        chip->manufacturer_desc->ops->cleanup(chip);
    const nand_controller_ops* cops = chip->controller ? chip->controller->ops : nullptr;
    if (cops && cops->detach_chip)
        cops->detach_chip(chip);
    free_identity(chip);
}

void nand_release(nand_chip* chip)
{
    (void)mtd_device_unregister(nand_to_mtd(chip));
    nand_cleanup(chip);
}

}  // namespace varnu
