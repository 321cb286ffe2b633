// Maker-specific NAND support: the manufacturer table and the hooks that correct what the
// generic rules get wrong (extended-ID decoding, ECC requirements, marker pages) or add what
// a maker's chips offer (Hynix read retry from its OTP tables, Micron on-die ECC, Macronix read
// retry, Toshiba BENAND).
#include <varnu/mtd/rawnand.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <varnu/errno.h>
#include <varnu/ktl/initializer_list.h>
#include <varnu/ktl/bit.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// ---- AMD/Spansion and ESMT ----
void amd_id_decode(nand_chip* chip)
{
    nand_decode_ext_id(chip);
    const u8* id = chip->id_data;
    // Runs after the generic decoding because it tests the page size found there. The ID pattern,
    // a fifth byte followed by three zero bytes, marks the 512-byte-page chips whose block size
    // the generic rules do not give.
    if (id[4] && !id[5] && !id[6] && !id[7] && chip->base.memorg.pagesize == 512) {
        nand_memory_organization* m = &chip->base.memorg;
        // The low two bits of the fourth ID byte multiply the block by four per step: 0 gives 256
        // pages (128 KiB), 1 gives 1024 pages (512 KiB).
        m->pages_per_eraseblock = 256u << ((id[3] & 3) * 2);
        nand_to_mtd(chip)->erasesize = m->pages_per_eraseblock * m->pagesize;
    }
}

int amd_chip_setup(nand_chip* chip)
{
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_PAGES;
    return 0;
}

// ESMT's chips mark bad blocks as AMD's do.
constexpr auto* esmt_chip_setup = amd_chip_setup;

void esmt_id_decode(nand_chip* chip)
{
    nand_decode_ext_id(chip);
    // The fifth ID byte carries the ECC requirement, so shorter IDs keep what the generic decoding
    // set.
    if (chip->id_len >= 5 && nand_is_slc(chip)) {
        chip->base.eccreq.step_size = 512;
        switch (chip->id_data[4] & 3) {
        case 0:
            chip->base.eccreq.strength = 4;
            break;
        case 1:
            chip->base.eccreq.strength = 2;
            break;
        case 2:
            chip->base.eccreq.strength = 1;
            break;
        default:
            WARN(1, "Could not get ECC info");
            // A step size of 0 marks the requirement as unknown, undoing the 512 set before the
            // switch.
            chip->base.eccreq.step_size = 0;
        }
    }
}

// ---- Hynix ----
constexpr u8 HYNIX_REGS[8] = {0xcc, 0xbf, 0xaa, 0xab, 0xcd, 0xad, 0xae, 0xaf};
// The count bytes and the sets fill this exactly: 16 + 16 * 48 = 784. One set can therefore hold
// 48 values, so 8 modes of 6 registers fit and 7 modes of 7 do not.
constexpr size_t HYNIX_OTP_SIZE = 784;
// After the 16 count bytes, sixteen sets (eight normal, eight inverted) of modes x registers.
constexpr u32 HYNIX_OTP_VALUES_MAX = (HYNIX_OTP_SIZE - 16) / 16;

// Read-retry settings in one allocation. values holds one row of nregs bytes per mode, so register
// r of mode m is at m * nregs + r. regs points to the constant HYNIX_REGS and must not be freed.
struct hynix_rr_table {
    int nregs;
    const u8* regs;
    u8 values[];
};

// Per-chip data kept as the manufacturer data. read_retry stays null unless the OTP tables were
// read and decoded; hynix_chip_release frees both.
struct hynix_nand {
    hynix_rr_table* read_retry;
};

// A read at ID address 0x40 returns the letters JEDEC on chips that have this ID. A failed read
// counts as not having it, so the callers fall back to the other decoding.
bool hynix_has_jedec_id(nand_chip* chip)
{
    u8 id[5];
    if (nand_readid_op(chip, 0x40, id, 5))
        return false;
    return !memcmp(id, "JEDEC", 5);
}

// Sends a lone opcode with no address or data. The legacy hook returns nothing, so that path
// reports success whatever happens on the bus.
int hynix_cmd_op(nand_chip* chip, u8 cmd)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instr = {};
        instr.type = NAND_INSTR_CMD;
        instr.ctx.cmd.opcode = cmd;
        nand_operation op = {u32(chip->cur_cs), &instr, 1};
        // A chip must be selected. The conversion to u32 turns a negative cur_cs into a huge
        // number, so this one comparison catches that case as well as an index that is too large.
        if (WARN_ON(op.cs >= nanddev_ntargets(&chip->base)))
            return -EINVAL;
        return chip->controller->ops->exec_op(chip, &op, false);
    }
    chip->legacy.cmdfunc(chip, cmd, -1, -1);
    return 0;
}

// Writes one register: an address cycle, then one data byte. It is meant to stand between the
// opcodes 0x36 and 0x16, as both callers place it.
int hynix_reg_write_op(nand_chip* chip, u8 addr, u8 val)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[2] = {};
        instrs[0].type = NAND_INSTR_ADDR;
        instrs[0].ctx.addr.naddrs = 1;
        instrs[0].ctx.addr.addrs = &addr;
        instrs[1].type = NAND_INSTR_DATA_OUT;
        instrs[1].ctx.data.len = 1;
        instrs[1].ctx.data.buf.out = &val;
        // Keeps the value a single byte even where the data bus is 16 bits wide.
        instrs[1].ctx.data.force_8bit = true;
        nand_operation op = {u32(chip->cur_cs), instrs, 2};
        if (WARN_ON(op.cs >= nanddev_ntargets(&chip->base)))
            return -EINVAL;
        return chip->controller->ops->exec_op(chip, &op, false);
    }
    // The multiplication repeats the address in both bytes, 0x38 becoming 0x3838, because
    // command_lp sends two column cycles when there is no opcode, and both should carry the
    // register address.
    chip->legacy.cmdfunc(chip, NAND_CMD_NONE, addr * 0x101, -1);
    chip->legacy.write_byte(chip, val);
    return 0;
}

int hynix_set_read_retry(nand_chip* chip, int retry_mode)
{
    auto* hynix = static_cast<hynix_nand*>(nand_get_manufacturer_data(chip));
    const hynix_rr_table* rr = hynix->read_retry;
    // Picks the row of this mode: with 4 registers, mode 2 uses values 8 to 11. retry_mode has to
    // stay below the read_retries set along with the table.
    const u8* values = rr->values + retry_mode * rr->nregs;
    int ret = hynix_cmd_op(chip, 0x36);
    if (ret)
        return ret;
    for (int i = 0; i < rr->nregs; i++) {
        ret = hynix_reg_write_op(chip, rr->regs[i], values[i]);
        if (ret)
            return ret;
    }
    return hynix_cmd_op(chip, 0x16);
}

// The value of register r in mode m: the first sample of eight that occurs at least six times.
int hynix_rr_value(const u8* buf, int nmodes, int nregs, int mode, int reg, bool inverted, u8* val)
{
    u8 tmp[8];
    // Normal and inverted sets alternate, so equal copies lie 2 * size apart. With 4 modes of 4
    // registers, size is 16 and mode 1, register 2 has offset 6: the normal copies start at byte
    // 22 and continue at 54, the inverted ones start at 38.
    int size = nmodes * nregs;
    int off = mode * nregs + reg;
    for (int i = 0; i < 8; i++)
        tmp[i] = buf[16 + (2 * i + (inverted ? 1 : 0)) * size + off];
    // Four candidates are enough: a value present six times out of eight must appear among the
    // first three samples. More than four later matches plus the sample itself make the six.
    for (int i = 0; i < 4; i++) {
        int count = 0;
        for (int j = i + 1; j < 8; j++)
            if (tmp[i] == tmp[j])
                count++;
        if (count > 4) {
            *val = inverted ? u8(~tmp[i]) : tmp[i];
            return 0;
        }
    }
    return -EIO;
}

// Fills buf, which must hold HYNIX_OTP_SIZE bytes, with the OTP page. Each step runs only if those
// before it succeeded, and the first error is returned.
int hynix_otp_read(nand_chip* chip, u8* buf)
{
    int ret = nand_reset_op(chip);
    u8 v = 0x52;
    if (!ret)
        ret = hynix_cmd_op(chip, 0x36);
    if (!ret)
        ret = hynix_reg_write_op(chip, 0x38, v);
    if (!ret)
        ret = hynix_cmd_op(chip, 0x16);
    for (u8 cmd : {u8(0x17), u8(0x04), u8(0x19)})
        if (!ret)
            ret = hynix_cmd_op(chip, cmd);
    if (!ret)
        ret = nand_read_page_op(chip, 0x21f, 0, buf, HYNIX_OTP_SIZE);
    // From here on the chip is brought back to normal use: a reset, then register 0x38, which was
    // set to 0x52 for the read, is written with 0.
    if (!ret)
        ret = nand_reset_op(chip);
    if (!ret)
        ret = hynix_cmd_op(chip, 0x36);
    if (!ret)
        ret = hynix_reg_write_op(chip, 0x38, 0);
    if (!ret)
        ret = hynix_cmd_op(chip, 0x16);
    // Issues a page read with a null buffer and length 0, so no data is transferred to the host.
    if (!ret)
        ret = nand_read_page_op(chip, 0, 0, nullptr, 0);
    return ret;
}

// Builds the retry table from the OTP page. The chip's hooks and the manufacturer data change only
// once every value is decoded, so a failed attempt leaves nothing behind and can be repeated.
int hynix_mlc_1xnm_rr_init(nand_chip* chip)
{
    auto* hynix = static_cast<hynix_nand*>(nand_get_manufacturer_data(chip));
    u8* buf = static_cast<u8*>(kmalloc(HYNIX_OTP_SIZE, GFP_KERNEL));
    if (!buf)
        return -ENOMEM;
    int ret = hynix_otp_read(chip, buf);
    hynix_rr_table* rr = nullptr;
    int nmodes = 0, nregs = 0;
    if (ret)
        goto out;
    {
        u8 m, r;
        ret = -EIO;
        // The counts are the majority of bytes 0-7 and 8-15.
        auto majority = [](const u8* p, u8* out) {
            // Applies the six-of-eight rule of hynix_rr_value to a count byte, so up to two
            // damaged copies do no harm. The result is false if no value is that frequent.
            for (int i = 0; i < 4; i++) {
                int count = 0;
                for (int j = i + 1; j < 8; j++)
                    if (p[i] == p[j])
                        count++;
                if (count > 4) {
                    *out = p[i];
                    return true;
                }
            }
            return false;
        };
        if (!majority(buf, &m) || !majority(buf + 8, &r))
            goto out;
        nmodes = m;
        nregs = r;
        // The OTP copy holds sixteen sets of modes x registers values after its counts, and the
        // register list has eight entries: larger counts would read past both.
        if (!nmodes || !nregs || nregs > 8 || u32(nmodes * nregs) > HYNIX_OTP_VALUES_MAX) {
            ret = -EINVAL;
            goto out;
        }
        // The values sit directly behind the header, hence the added nmodes * nregs bytes; 6 modes
        // of 8 registers add 48.
        rr = static_cast<hynix_rr_table*>(kzalloc(sizeof(*rr) + size_t(nmodes * nregs), GFP_KERNEL));
        if (!rr) {
            ret = -ENOMEM;
            goto out;
        }
        for (int i = 0; i < nmodes; i++) {
            for (int j = 0; j < nregs; j++) {
                u8* val = rr->values + i * nregs + j;
                // The normal copies are tried first and the inverted ones serve as a backup. If
                // neither set has a clear majority for some value, the whole table is given up,
                // since a mode with a wrong register value would be worse than none.
                ret = hynix_rr_value(buf, nmodes, nregs, i, j, false, val);
                if (!ret)
                    continue;
                ret = hynix_rr_value(buf, nmodes, nregs, i, j, true, val);
                if (ret)
                    goto out;
            }
        }
        rr->nregs = nregs;
        rr->regs = HYNIX_REGS;
        // Ownership of the table passes to the manufacturer data here; ret becomes 0 below, so the
        // exit path no longer frees it.
        hynix->read_retry = rr;
        chip->setup_read_retry = hynix_set_read_retry;
        chip->read_retries = nmodes;
        ret = 0;
    }
// Reached on success and failure alike. The OTP copy is freed in both cases, the table only on an
// error, when it may also still be null.
out:
    kfree(buf);
    if (ret)
        kfree(rr);
    return ret;
}

void hynix_id_decode(nand_chip* chip)
{
    nand_memory_organization* m = &chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    const u8* id = chip->id_data;
    // SLC chips and those with short IDs follow the generic layout; the fields below apply to
    // multi-level chips with at least six ID bytes.
    if (chip->id_len < 6 || nand_is_slc(chip)) {
        nand_decode_ext_id(chip);
        return;
    }
    u8 b3 = id[3];
    // Example for a fourth byte of 0xda: the low bits 2 give 8192-byte pages, bits 4 and 5 give t
    // = 1, and with bit 7 set the block is 2 MiB, or 256 pages.
    m->pagesize = 2048u << (b3 & 3);
    mtd->writesize = m->pagesize;
    u32 t = (b3 >> 4) & 3;
    u32 erasesize;
    if (b3 & 0x80)
        erasesize = (1024u * 1024) << t;
    else if (t == 3)
        erasesize = 768 * 1024;
    else
        erasesize = (128u * 1024) << t;
    mtd->erasesize = erasesize;
    m->pages_per_eraseblock = erasesize / m->pagesize;
    bool jedec = hynix_has_jedec_id(chip);
    // The spare-size code is split: bits 2 and 3 are its low part and bit 6 becomes its top bit.
    // For 0xda that makes 6, which means 640 bytes in the table for chips without a JEDEC ID.
    u8 oobcode = u8(((b3 >> 2) & 3) | ((b3 >> 4) & 4));
    u32 oob = m->oobsize;
    // The same code means different sizes depending on the JEDEC ID, so the two tables must not be
    // mixed. An invalid code warns and keeps the spare size already stored.
    if (jedec) {
        switch (oobcode) {
        case 0: oob = 2048; break;
        case 1: oob = 1664; break;
        case 2: oob = 1024; break;
        case 3: oob = 640; break;
        default: WARN(1, "Invalid OOB size");
        }
    } else {
        static const u32 sizes[] = {128, 224, 448, 64, 32, 16, 640};
        if (oobcode < 7)
            oob = sizes[oobcode];
        else
            WARN(1, "Invalid OOB size");
        // For this device ID the table value is for 8192 bytes of page and grows with it: 640
        // becomes 1280 on a 16384-byte page.
        if (id[1] == 0xde)
            oob *= m->pagesize / 8192;
    }
    m->oobsize = oob;
    mtd->oobsize = oob;

    u8 e = (id[4] >> 4) & 7;
    nand_ecc_req* req = &chip->base.eccreq;
    // With a JEDEC ID the code indexes strengths per 1024 bytes, so 3 asks for 32 bits; code 0
    // clears both step size and strength.
    if (jedec) {
        static const u32 strengths[] = {0, 4, 24, 32, 40, 50, 60};
        if (e < 7) {
            req->step_size = e ? 1024 : 0;
            req->strength = strengths[e];
        } else {
            WARN(1, "Invalid ECC requirements");
        }
    } else {
        // The low bits of the sixth byte choose between two encodings of the same field. Code 3
        // means 8 bits per 512 bytes when n is below 3 but 4 bits otherwise, and code 6 means 24
        // or 32 bits per 1024 bytes.
        u8 n = id[5] & 7;
        if (n < 3) {
            if (e < 5) {
                req->step_size = 512;
                req->strength = 1u << e;
            } else if (e == 5) {
                req->step_size = 2048;
                req->strength = 24;
            } else if (e == 6) {
                req->step_size = 1024;
                req->strength = 24;
            } else {
                WARN(1, "Invalid ECC requirements");
            }
        } else if (!e) {
            req->step_size = 0;
            req->strength = 0;
        } else if (e < 5) {
            req->step_size = 512;
            req->strength = 1u << (e - 1);
        } else {
            req->step_size = 1024;
            req->strength = 24 + 8 * (e - 5);
        }
    }
    // Chips with more than two bits per cell need scrambled data, and so do two-bit chips whose
    // sixth ID byte is above a limit; where that field sits again depends on the JEDEC ID.
    if (m->bits_per_cell > 2 || (jedec ? (id[5] >> 4) != 0 : (id[5] & 7) > 2))
        chip->options |= NAND_OPT_NEED_SCRAMBLE;
}

int hynix_chip_setup(nand_chip* chip)
{
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_FIRSTPAGE | NAND_OPT_BBM_SECONDPAGE;
    else
        chip->options |= NAND_OPT_BBM_LASTPAGE;
    auto* hynix = static_cast<hynix_nand*>(kzalloc(sizeof(hynix_nand), GFP_KERNEL));
    if (!hynix)
        return -ENOMEM;
    // Stored before the retry setup, which fetches this structure from the chip to hang its table
    // on it.
    nand_set_manufacturer_data(chip, hynix);
    if (hynix_has_jedec_id(chip) && (chip->id_data[5] >> 4) == 4) {
        int ret = hynix_mlc_1xnm_rr_init(chip);
        // The OTP read gets a second chance. If that fails too, the chip is still usable without
        // read retry, so setup warns and succeeds.
        if (ret)
            ret = hynix_mlc_1xnm_rr_init(chip);
        if (ret)
            pr_warn("failed to initialize read-retry infrastructure");
    }
    return 0;
}

// Frees what hynix_chip_setup allocated; the table may be null, which kfree accepts. Clearing the
// pointer makes a second call do nothing.
void hynix_chip_release(nand_chip* chip)
{
    auto* hynix = static_cast<hynix_nand*>(nand_get_manufacturer_data(chip));
    if (!hynix)
        return;
    kfree(hynix->read_retry);
    kfree(hynix);
    nand_set_manufacturer_data(chip, nullptr);
}

// ---- Macronix ----
int macronix_set_read_retry(nand_chip* chip, int mode)
{
    // The bit number is the feature address. It is set in macronix_chip_setup only when the chip
    // supports features at all, so otherwise this hook refuses here without touching the bus.
    if (!chip->supports_set_get_features || !test_bit(0x89, chip->set_feature_list))
        return -ENOTSUPP;
    u8 feature[4] = {u8(mode), 0, 0, 0};
    return nand_set_chip_features(chip, 0x89, feature);
}

int macronix_chip_setup(nand_chip* chip)
{
    static const char* const broken_get_timings[] = {
        "MX30LF1G18AC", "MX30LF1G28AC", "MX30LF2G18AC", "MX30LF2G28AC", "MX30LF4G18AC",
        "MX30LF4G28AC", "MX60LF8G18AC", "MX30UF1G18AC", "MX30UF1G16AC", "MX30UF2G18AC",
        "MX30UF2G16AC", "MX30UF4G18AC", "MX30UF4G16AC", "MX30UF4G28AC",
    };
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_FIRSTPAGE | NAND_OPT_BBM_SECONDPAGE;
    // model may be null, and strcmp must not see that. The listed names are compared in full, so
    // other variants of a model keep their timing feature.
    if (chip->supports_set_get_features && chip->model) {
        for (const char* name : broken_get_timings)
            if (!strcmp(chip->model, name)) {
                // Feature address 1 is withdrawn from both lists, since setting a value that
                // cannot be read back could not be verified.
                clear_bit(1, chip->get_feature_list);
                clear_bit(1, chip->set_feature_list);
                break;
            }
    }
    // The retry ability is announced by a bit in the vendor area of the ONFI parameter page, so
    // chips without that page get no retry hook.
    if (chip->onfi_params && (chip->onfi_params->vendor[1] & 1)) {
        chip->setup_read_retry = macronix_set_read_retry;
        chip->read_retries = 6;
        if (chip->supports_set_get_features) {
            set_bit(0x89, chip->get_feature_list);
            set_bit(0x89, chip->set_feature_list);
        }
    }
    return 0;
}

// ---- Micron ----
struct micron_chip_state {
    bool forced;
    bool enabled;
    u8* rawbuf;
};

// Spare layout for strength 4: four sections of 16 bytes with the ECC in the upper half. Section 1
// has ECC at 24 to 31 and free bytes at 18 to 23; the first two bytes of a section are in neither
// region. -ERANGE tells the caller that there are no more sections.
int micron_4_ecc(mtd_device* mtd, int section, oob_region* r)
{
    if (section >= 4)
        return -ERANGE;
    r->offset = u32(section * 16 + 8);
    r->length = 8;
    return 0;
}
int micron_4_free(mtd_device* mtd, int section, oob_region* r)
{
    if (section >= 4)
        return -ERANGE;
    r->offset = u32(section * 16 + 2);
    r->length = 6;
    return 0;
}
const oob_layout_ops micron_4_layout = {micron_4_ecc, micron_4_free};

// For strength 8 the ECC is one block at the end of the spare area. With 128 spare bytes and 64 of
// ECC it starts at 64, leaving bytes 2 to 63 free and the first two for the bad-block marker.
int micron_8_ecc(mtd_device* mtd, int section, oob_region* r)
{
    if (section)
        return -ERANGE;
    nand_chip* chip = mtd_to_nand(mtd);
    r->length = u32(chip->ecc.total);
    r->offset = mtd->oobsize - r->length;
    return 0;
}
int micron_8_free(mtd_device* mtd, int section, oob_region* r)
{
    if (section)
        return -ERANGE;
    nand_chip* chip = mtd_to_nand(mtd);
    r->offset = 2;
    r->length = mtd->oobsize - u32(chip->ecc.total) - 2;
    return 0;
}
const oob_layout_ops micron_8_layout = {micron_8_ecc, micron_8_free};

int micron_set_read_retry(nand_chip* chip, int mode)
{
    u8 feature[4] = {u8(mode), 0, 0, 0};
    return nand_set_chip_features(chip, 0x89, feature);
}

// Returns at once if the ECC is forced on or already as asked, which saves a bus operation. The
// mirror changes only after the chip accepted the setting, so a failed switch can be tried again.
int micron_ondie_ecc_switch(nand_chip* chip, bool enable)
{
    auto* st = static_cast<micron_chip_state*>(nand_get_manufacturer_data(chip));
    if (st->forced || st->enabled == enable)
        return 0;
    u8 feature[4] = {u8(enable ? 0x08 : 0), 0, 0, 0};
    int ret = nand_set_chip_features(chip, 0x90, feature);
    if (!ret)
        st->enabled = enable;
    return ret;
}

// A parameter page with both revision bytes zero would match no ONFI version, so the bit for
// version 1.0 is filled in. Pages with a revision are left as they are.
void micron_fixup_onfi(nand_chip*, u8* page)
{
    if (!page[4] && !page[5]) {
        page[4] = 0x02;
        page[5] = 0;
    }
}

// The host sends plain data and the chip computes the ECC while programming, so the ECC has to be
// on before the write starts. It is switched off again even if the write failed, and the write's
// own result is returned.
int micron_ondie_write_page(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    int ret = micron_ondie_ecc_switch(chip, true);
    if (ret)
        return ret;
    ret = nand_write_page_raw(chip, buf, oob_required, page);
    (void)micron_ondie_ecc_switch(chip, false);
    return ret;
}

// Reads a page with the chip correcting it and returns the largest number of bitflips, or a
// negative error. An uncorrectable page is not an error here: it raises ecc_failures, which the
// caller has to compare.
int micron_ondie_read_page(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    auto* st = static_cast<micron_chip_state*>(nand_get_manufacturer_data(chip));
    int ret = micron_ondie_ecc_switch(chip, true);
    if (ret)
        return ret;
    u8 status = 0;
    int max_bitflips = 0;
    // Loads the page without transferring data, because the ECC result must be fetched from the
    // status first. nand_leave_status_op then returns the chip to data output; without it the
    // following reads would deliver status bytes.
    ret = nand_read_page_op(chip, u32(page), 0, nullptr, 0);
    if (!ret)
        ret = nand_status_op(chip, &status);
    if (!ret)
        ret = nand_leave_status_op(chip);
    if (!ret)
        ret = nand_read_data_op(chip, buf, mtd->writesize, false);
    if (!ret && oob_required)
        ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false);
    if (!ret) {
        if (chip->ecc.strength == 4) {
            if (!(status & 0x08)) {
                if (status & NAND_STATUS_FAIL)
                    mtd->ecc_counts.ecc_failures++;
            } else {
                // Rewrite recommended: count the flips against a raw copy, step by step.
                if (!oob_required)
                    ret = nand_read_data_op(chip, chip->oob_poi, mtd->oobsize, false);
                (void)micron_ondie_ecc_switch(chip, false);
                // With the ECC off, the same page is loaded again as stored, errors included. The
                // comparison below also needs the corrected spare bytes, so they were read even if
                // the caller did not ask for them.
                if (!ret)
                    ret = nand_read_page_op(chip, u32(page), 0, st->rawbuf, mtd->writesize + mtd->oobsize);
                for (int step = 0; !ret && step < chip->ecc.steps; step++) {
                    int flips = 0;
                    for (int i = 0; i < 512; i++)
                        flips += ktl::popcount(u32(buf[step * 512 + i] ^ st->rawbuf[step * 512 + i]));
                    // The spare bytes compared are the 8 ECC bytes and the 4 before them: step 1
                    // covers 20 to 31.
                    u32 offs = u32(step * 16 + 4);
                    for (int i = 0; i < chip->ecc.bytes + 4; i++)
                        flips += ktl::popcount(u32(chip->oob_poi[offs + i] ^ st->rawbuf[mtd->writesize + offs + i]));
                    // The chip reported a successful correction, so more differences than it can
                    // correct mean that the two copies do not belong together.
                    if (WARN_ON(flips > chip->ecc.strength)) {
                        ret = -EINVAL;
                        break;
                    }
                    mtd->ecc_counts.corrected_bits += u32(flips);
                    // The statistics take the sum of the steps, but the return value is the worst
                    // single step, as the strength applies per step.
                    max_bitflips = max(max_bitflips, flips);
                }
            }
        } else {
            // With strength 8 the status itself grades the flips, so no second read is needed. The
            // count is an estimate of 3, 6 or 8 per page; a status of 0 adds nothing.
            switch (status & 0x19) {
            case 0x01:
                mtd->ecc_counts.ecc_failures++;
                break;
            case 0x10:
                mtd->ecc_counts.corrected_bits += 3;
                max_bitflips = 3;
                break;
            case 0x08:
                mtd->ecc_counts.corrected_bits += 6;
                max_bitflips = 6;
                break;
            case 0x18:
                mtd->ecc_counts.corrected_bits += 8;
                max_bitflips = 8;
                break;
            }
        }
    }
    // Switched off on failures too, so that later raw accesses see uncorrected data. A read error
    // takes precedence over a switch error, and both over the bitflip count.
    int off = micron_ondie_ecc_switch(chip, false);
    if (ret)
        return ret;
    if (off)
        return off;
    return max_bitflips;
}

// Whether the chip's on-die ECC is absent (0), optional (1) or always on (2).
int micron_ondie_support(nand_chip* chip)
{
    if (!chip->onfi_params || !nand_is_slc(chip))
        return 0;
    u32 strength = chip->base.eccreq.strength;
    // Checks the decoded requirement and the ID before touching the chip, so the feature is not
    // tried on chips that cannot have it.
    if ((strength != 4 && strength != 8) || chip->id_len != 5 || (chip->id_data[4] & 3) != 2)
        return 0;
    u8 id[5];
    // The ID's top bit in the fifth byte shows whether the ECC is on. It must appear after
    // enabling; if it is still there after disabling, the ECC cannot be turned off and the result
    // is 2.
    u8 on[4] = {0x08, 0, 0, 0}, off[4] = {0, 0, 0, 0};
    if (nand_set_chip_features(chip, 0x90, on))
        return 0;
    int ret = nand_readid_op(chip, 0, id, 5);
    // The disabling call comes first in the condition so that it also runs when the ID read
    // failed; otherwise the chip could be left with its ECC on.
    if (nand_set_chip_features(chip, 0x90, off) || ret || !(id[4] & 0x80))
        return 0;
    if (nand_readid_op(chip, 0, id, 5))
        return 0;
    return (id[4] & 0x80) ? 2 : 1;
}

int micron_chip_setup(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    auto* st = static_cast<micron_chip_state*>(kzalloc(sizeof(micron_chip_state), GFP_KERNEL));
    if (!st)
        return -ENOMEM;
    nand_set_manufacturer_data(chip, st);
    if (chip->onfi_params) {
        chip->setup_read_retry = micron_set_read_retry;
        chip->read_retries = chip->onfi_params->vendor[14];
    }
    // These feature bits must be set before micron_ondie_support, which probes the chip by setting
    // feature 0x90.
    if (chip->supports_set_get_features) {
        set_bit(0x89, chip->get_feature_list);
        set_bit(0x89, chip->set_feature_list);
        set_bit(0x90, chip->get_feature_list);
        set_bit(0x90, chip->set_feature_list);
    }
    chip->options |= NAND_OPT_BBM_FIRSTPAGE;
    if (mtd->writesize == 2048)
        chip->options |= NAND_OPT_BBM_SECONDPAGE;
    int support = micron_ondie_support(chip);
    int ret = 0;
    // With the ECC always on, the chip would write its own ECC bytes into the spare area that
    // another scheme wants to use, so this combination is refused.
    if (support == 2 && chip->ecc.mode != NAND_ECC_ON_DIE) {
        pr_err("On-die ECC forcefully enabled, not supported\n");
        ret = -EINVAL;
    } else if (chip->ecc.mode == NAND_ECC_ON_DIE && !support) {
        pr_err("On-die ECC selected but not supported\n");
        ret = -EINVAL;
    } else if (chip->ecc.mode == NAND_ECC_ON_DIE) {
        if (support == 2) {
            st->forced = true;
            st->enabled = true;
        }
        // Strength 4 has a status without a flip count, so its read path needs the raw buffer;
        // strength 8 does without.
        if (chip->base.eccreq.strength == 4) {
            st->rawbuf = static_cast<u8*>(kmalloc(mtd->writesize + mtd->oobsize, GFP_KERNEL));
            if (!st->rawbuf)
                ret = -ENOMEM;
            mtd->oob_layout = &micron_4_layout;
        } else {
            mtd->oob_layout = &micron_8_layout;
        }
        if (!ret) {
            // Two ECC bytes per bit of strength for 512 bytes of data: 8 for strength 4 and 16 for
            // strength 8.
            chip->ecc.bytes = int(chip->base.eccreq.strength) * 2;
            chip->ecc.size = 512;
            chip->ecc.strength = int(chip->base.eccreq.strength);
            chip->ecc.algo = NAND_ECC_BCH;
            chip->ecc.read_page = micron_ondie_read_page;
            chip->ecc.write_page = micron_ondie_write_page;
            // Raw access means bypassing the ECC, which is impossible while it is forced on, so
            // those hooks report that they are not supported.
            if (st->forced) {
                chip->ecc.read_page_raw = nand_read_page_raw_notsupp;
                chip->ecc.write_page_raw = nand_write_page_raw_notsupp;
            } else {
                chip->ecc.read_page_raw = nand_read_page_raw;
                chip->ecc.write_page_raw = nand_write_page_raw;
            }
        }
    }
    // A failed setup undoes its own allocations. The cleared pointer makes micron_chip_release
    // return early if it is called afterwards.
    if (ret) {
        kfree(st->rawbuf);
        kfree(st);
        nand_set_manufacturer_data(chip, nullptr);
    }
    return ret;
}

void micron_chip_release(nand_chip* chip)
{
    auto* st = static_cast<micron_chip_state*>(nand_get_manufacturer_data(chip));
    if (!st)
        return;
    kfree(st->rawbuf);
    kfree(st);
    nand_set_manufacturer_data(chip, nullptr);
}

// ---- Samsung ----
void samsung_id_decode(nand_chip* chip)
{
    nand_memory_organization* m = &chip->base.memorg;
    mtd_device* mtd = nand_to_mtd(chip);
    const u8* id = chip->id_data;
    // The special layout applies to multi-level chips with exactly six ID bytes and a non-zero
    // sixth; others go through the generic decoding below.
    if (chip->id_len == 6 && !nand_is_slc(chip) && id[5]) {
        u8 b3 = id[3];
        m->pagesize = 2048u << (b3 & 3);
        mtd->writesize = m->pagesize;
        static const u32 oob[] = {0, 128, 218, 400, 436, 512, 640, 0};
        // Example for a fourth byte of 0x72: 8192-byte pages, spare code 4 and so 436 bytes, and a
        // block shift of 3, which gives 1 MiB or 128 pages. A zero in the table marks an invalid
        // code, which warns and keeps the old spare size.
        u8 code = u8(((b3 >> 4) & 4) | ((b3 >> 2) & 3));
        if (oob[code])
            m->oobsize = oob[code];
        else
            WARN(1, "Invalid OOB size value");
        mtd->oobsize = m->oobsize;
        u32 erasesize = (128u * 1024) << (((b3 >> 5) & 4) | ((b3 >> 4) & 3));
        mtd->erasesize = erasesize;
        m->pages_per_eraseblock = erasesize / m->pagesize;
        u8 e = (id[4] >> 4) & 7;
        nand_ecc_req* req = &chip->base.eccreq;
        // Codes 0 to 4 stand for a power of two per 512 bytes, so 3 means 8 bits. Codes 5 to 7
        // index the table per 1024 bytes; the mask to three bits keeps that index at 2 or below.
        if (e < 5) {
            req->step_size = 512;
            req->strength = 1u << e;
        } else {
            static const u32 strengths[] = {24, 40, 60};
            req->step_size = 1024;
            req->strength = strengths[e - 5];
        }
        return;
    }
    nand_decode_ext_id(chip);
    if (nand_is_slc(chip)) {
        if (id[1] == 0xdc) {
            chip->base.eccreq.step_size = 512;
            chip->base.eccreq.strength = 1;
        } else if (id[1] == 0xf1 && chip->id_len > 4 && (id[4] & 3) == 1) {
            chip->options |= NAND_OPT_NO_SUBPAGE_WRITE;
        }
    }
}

int samsung_chip_setup(nand_chip* chip)
{
    if (nand_to_mtd(chip)->writesize > 512)
        chip->options |= NAND_OPT_CACHEPRG;
    if (nand_is_slc(chip))
        chip->options |= NAND_OPT_BBM_FIRSTPAGE | NAND_OPT_BBM_SECONDPAGE;
    else
        chip->options |= NAND_OPT_BBM_LASTPAGE;
    return 0;
}

// ---- Toshiba ----
int benand_ecc_status(nand_chip* chip)
{
    mtd_device* mtd = nand_to_mtd(chip);
    u8 status;
    int ret = nand_status_op(chip, &status);
    if (ret)
        return ret;
    if (status & NAND_STATUS_FAIL) {
        mtd->ecc_counts.ecc_failures++;
        return 0;
    }
    if (status & 0x08) {
        mtd->ecc_counts.corrected_bits += mtd->bitflip_threshold;
        return int(mtd->bitflip_threshold);
    }
    return 0;
}

// The raw read already yields corrected data because the chip applies its ECC itself; the status
// must be fetched right after it, while it still belongs to this page.
int benand_read_page(nand_chip* chip, u8* buf, int oob_required, int page)
{
    int ret = nand_read_page_raw(chip, buf, oob_required, page);
    if (ret)
        return ret;
    return benand_ecc_status(chip);
}

int benand_read_subpage(nand_chip* chip, u32 data_offs, u32 readlen, u8* bufpoi, int page)
{
    // bufpoi stands for the start of the page, so the data goes to the same offset in the buffer
    // as in the page.
    int ret = nand_read_page_op(chip, u32(page), data_offs, bufpoi + data_offs, readlen);
    if (ret)
        return ret;
    return benand_ecc_status(chip);
}

void toshiba_id_decode(nand_chip* chip)
{
    nand_decode_ext_id(chip);
    const u8* id = chip->id_data;
    nand_memory_organization* m = &chip->base.memorg;
    if (chip->id_len >= 6 && nand_is_slc(chip)) {
        // These chips have 32 spare bytes per 512 of data, so a 4096-byte page gets 256. The test
        // on the fifth byte leaves out the chips with on-die ECC, which toshiba_chip_setup
        // recognises by the same bit.
        if ((id[5] & 7) == 6 && !(id[4] & 0x80)) {
            m->oobsize = m->pagesize / 16;
            nand_to_mtd(chip)->oobsize = m->oobsize;
        }
        chip->base.eccreq.step_size = 512;
        switch (id[5] & 7) {
        case 4:
            chip->base.eccreq.strength = 1;
            break;
        case 5:
            chip->base.eccreq.strength = 4;
            break;
        case 6:
            chip->base.eccreq.strength = 8;
            break;
        default:
            WARN(1, "Could not get ECC info");
            // As for ESMT, an unknown code resets the step size, so the 512 above does not stand
            // beside a strength that was never decoded.
            chip->base.eccreq.step_size = 0;
        }
    }
}

int toshiba_chip_setup(nand_chip* chip)
{
    if (nand_is_slc(chip)) {
        chip->options |= NAND_OPT_BBM_FIRSTPAGE | NAND_OPT_BBM_SECONDPAGE;
        // On-die ECC takes both the board's choice of mode and the chip's ID bit. Without either,
        // the ECC hooks stay as they were.
        if (chip->ecc.mode == NAND_ECC_ON_DIE && (chip->id_data[4] & 0x80)) {
            chip->options |= NAND_OPT_SUBPAGE_READ;
            // The host neither computes nor stores ECC bytes, so none are reserved. Writes can go
            // out raw for the same reason, while true raw access is refused because the correction
            // stays on.
            chip->ecc.bytes = 0;
            chip->ecc.size = 512;
            chip->ecc.strength = 8;
            chip->ecc.read_page = benand_read_page;
            chip->ecc.read_subpage = benand_read_subpage;
            chip->ecc.write_page = nand_write_page_raw;
            chip->ecc.read_page_raw = nand_read_page_raw_notsupp;
            chip->ecc.write_page_raw = nand_write_page_raw_notsupp;
            nand_to_mtd(chip)->oob_layout = &nand_ooblayout_lp_ops;
        }
    }
    return 0;
}

const nand_manufacturer_ops amd_ops = {.decode_id = amd_id_decode, .init = amd_chip_setup};
const nand_manufacturer_ops esmt_ops = {.decode_id = esmt_id_decode, .init = esmt_chip_setup};
const nand_manufacturer_ops hynix_ops = {
    .decode_id = hynix_id_decode, .init = hynix_chip_setup, .cleanup = hynix_chip_release};
const nand_manufacturer_ops macronix_ops = {.init = macronix_chip_setup};
const nand_manufacturer_ops micron_ops = {
    .init = micron_chip_setup, .cleanup = micron_chip_release, .onfi_fixup = micron_fixup_onfi};
const nand_manufacturer_ops samsung_ops = {.decode_id = samsung_id_decode, .init = samsung_chip_setup};
const nand_manufacturer_ops toshiba_ops = {.decode_id = toshiba_id_decode, .init = toshiba_chip_setup};

}  // namespace

// Keyed by the first ID byte. A null ops pointer means that the maker is known by name but has no
// hooks, so users must test it before calling through it.
const nand_manufacturer_desc nand_manufacturer_table[] = {
    {0x01, "AMD/Spansion", &amd_ops}, {0x9b, "ATO", nullptr},         {0x92, "Eon", nullptr},
    {0xc8, "ESMT", &esmt_ops},        {0x04, "Fujitsu", nullptr},     {0xad, "Hynix", &hynix_ops},
    {0x89, "Intel", nullptr},         {0xc2, "Macronix", &macronix_ops}, {0x2c, "Micron", &micron_ops},
    {0x8f, "National", nullptr},      {0x07, "Renesas", nullptr},     {0xec, "Samsung", &samsung_ops},
    {0x45, "SanDisk", nullptr},       {0x20, "ST Micro", nullptr},    {0x98, "Toshiba", &toshiba_ops},
    {0xef, "Winbond", nullptr},
};

// Returns a pointer into the constant table, which must not be freed, or null for an ID that is
// not listed.
const nand_manufacturer_desc* nand_find_manufacturer(u8 id)
{
    for (const nand_manufacturer_desc& d : nand_manufacturer_table)
        if (d.id == id)
            return &d;
    return nullptr;
}

}  // namespace varnu
