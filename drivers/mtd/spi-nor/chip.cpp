// SPI NOR chip set-up: the quad-enable methods, the 4-byte address modes, block protection
// by the status register (lock, unlock, is-locked and the clearing at start), the chip
// initialisation the scan and resume run, and the Spartan-3AN in-system flash.
//
// Everything here runs under the chip's `lock` (the locking MTD operations take it through
// nor_begin), except from the scan, which runs before the MTD device exists.
#include <varnu/device.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/printk.h>

#include "core.h"

namespace varnu {

// ---- quad enable ----

int qe_sr_bit6(spi_nor_chip* nor)
{
    u8 sr;
    int ret = nor_read_sr(nor, &sr);
    if (ret)
        return ret;
    if (sr & SR_QUAD_EN_MX)
        return 0;
    if ((ret = nor_write_enable(nor)) || (ret = nor_write_sr(nor, sr | SR_QUAD_EN_MX)) ||
        (ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT)) || (ret = nor_read_sr(nor, &sr)))
        return ret;
    if (!(sr & SR_QUAD_EN_MX)) {
        dev_err(nor->dev, "Macronix Quad bit not set\n");
        return -EINVAL;
    }
    return 0;
}

namespace {

// Writes the status and configuration registers and reads the configuration back: the
// quad-enable bit must have stuck.
int write_cr_quad_checked(spi_nor_chip* nor, u8 sr, u8 cr)
{
    int ret = nor_write_status_config(nor, sr, cr);
    if (ret)
        return ret;
    ret = nor_read_cr(nor, &cr);
    if (ret)
        return ret;
    if (!(cr & CR_QUAD_EN)) {
        dev_err(nor->dev, "Spansion Quad bit not set\n");
        return -EINVAL;
    }
    return 0;
}

}  // namespace

int qe_cr_bit1_blind(spi_nor_chip* nor)
{
    return write_cr_quad_checked(nor, 0, CR_QUAD_EN);
}

int qe_cr_bit1_keep(spi_nor_chip* nor)
{
    u8 cr, sr;
    int ret = nor_read_cr(nor, &cr);
    if (ret) {
        dev_err(nor->dev, "error while reading configuration register\n");
        return -EINVAL;
    }
    if (cr & CR_QUAD_EN)
        return 0;
    if (nor_read_sr(nor, &sr)) {
        dev_err(nor->dev, "error while reading status register\n");
        return -EINVAL;
    }
    return write_cr_quad_checked(nor, sr, u8(cr | CR_QUAD_EN));
}

int qe_cr_bit1_keep_sr(spi_nor_chip* nor)
{
    u8 sr;
    if (nor_read_sr(nor, &sr)) {
        dev_err(nor->dev, "error while reading status register\n");
        return -EINVAL;
    }
    return nor_write_status_config(nor, sr, CR_QUAD_EN);
}

int qe_sr2_bit7(spi_nor_chip* nor)
{
    u8 sr2;
    int ret = nor_reg_read(nor, OP_RDSR2, &sr2, 1);
    if (ret)
        return ret;
    if (sr2 & SR2_QUAD_EN)
        return 0;
    ret = nor_write_enable(nor);
    if (ret)
        return ret;
    sr2 |= SR2_QUAD_EN;
    if (nor_reg_write(nor, OP_WRSR2, &sr2, 1)) {
        dev_err(nor->dev, "error while writing status register 2\n");
        return -EINVAL;
    }
    ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT);
    if (ret) {
        dev_err(nor->dev, "timeout while writing status register 2\n");
        return ret;
    }
    ret = nor_reg_read(nor, OP_RDSR2, &sr2, 1);
    if (ret)
        return ret;
    if (!(sr2 & SR2_QUAD_EN)) {
        dev_err(nor->dev, "SR2 Quad bit not set\n");
        return -EINVAL;
    }
    return 0;
}

// ---- 4-byte addressing ----

int addr4_bank_register(spi_nor_chip* nor, bool enable)
{
    u8 bank = enable ? 0x80 : 0;
    return nor_reg_write(nor, OP_BRWR, &bank, 1);
}

int addr4_enter_exit(spi_nor_chip* nor, bool enable)
{
    return nor_reg_write(nor, enable ? OP_EN4B : OP_EX4B, nullptr, 0);
}

int addr4_enter_exit_wren(spi_nor_chip* nor, bool enable)
{
    int ret = nor_write_enable(nor);
    if (ret)
        return ret;
    ret = addr4_enter_exit(nor, enable);
    if (ret)
        return ret;
    return nor_write_disable(nor);
}

int addr4_enter_exit_ear(spi_nor_chip* nor, bool enable)
{
    int ret = addr4_enter_exit(nor, enable);
    if (ret || enable)
        return ret;
    // Leaving 4-byte mode keeps the extended address byte: clear it so that 3-byte
    // addresses reach the first 16 MiB again.
    if ((ret = nor_write_enable(nor)))
        return ret;
    u8 zero = 0;
    if ((ret = nor_reg_write(nor, OP_WREAR, &zero, 1)))
        return ret;
    return nor_write_disable(nor);
}

int nor_switch_addr_width(spi_nor_chip* nor, u64 addr)
{
    u8 width = (u32(addr) & 0xff000000) ? 4 : 3;
    if (width == nor->addr_width)
        return 0;
    nor->addr_width = width;
    return nor->params.set_4byte(nor, width == 4);
}

// ---- status-register block protection ----

namespace {

void sr_protected_range(const spi_nor_chip* nor, u8 sr, u64* ofs, u64* len)
{
    u64 size = nor->params.size;
    u8 bp = sr & SR_BP_MASK;
    if (!bp) {
        *ofs = 0;
        *len = 0;
        return;
    }
    *len = size >> ((bp ^ SR_BP_MASK) >> 2);
    bool bottom = (nor->flags & NOR_F_HAS_SR_TB) && (sr & SR_TB);
    *ofs = bottom ? 0 : size - *len;
}

// Whether [ofs, ofs + len) is entirely locked (locked) or entirely unlocked (!locked).
bool sr_check(const spi_nor_chip* nor, u64 ofs, u64 len, u8 sr, bool locked)
{
    if (!len)
        return true;
    u64 lofs, llen;
    sr_protected_range(nor, sr, &lofs, &llen);
    if (locked)
        return ofs >= lofs && ofs + len <= lofs + llen;
    return ofs >= lofs + llen || ofs + len <= lofs;
}

int sr_write_and_check(spi_nor_chip* nor, u8 sr)
{
    int ret;
    if ((ret = nor_write_enable(nor)) || (ret = nor_write_sr(nor, sr)) ||
        (ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT)))
        return ret;
    u8 back;
    if ((ret = nor_read_sr(nor, &back)))
        return ret;
    return (back & SR_BP_MASK) == (sr & SR_BP_MASK) ? 0 : -EIO;
}

}  // namespace

int sr_is_locked(spi_nor_chip* nor, u64 ofs, u64 len)
{
    u8 sr;
    int ret = nor_read_sr(nor, &sr);
    if (ret)
        return ret;
    return sr_check(nor, ofs, len, sr, true);
}

int sr_lock(spi_nor_chip* nor, u64 ofs, u64 len)
{
    u64 size = nor->params.size;
    u8 sr;
    int ret = nor_read_sr(nor, &sr);
    if (ret)
        return ret;
    if (sr_check(nor, ofs, len, sr, true))
        return 0;
    bool can_be_bottom = (nor->flags & NOR_F_HAS_SR_TB) && sr_check(nor, 0, ofs, sr, true);
    bool can_be_top = sr_check(nor, ofs + len, size - (ofs + len), sr, true);
    if (!can_be_bottom && !can_be_top)
        return -EINVAL;
    bool top = can_be_top;
    u64 lock_len = top ? size - ofs : ofs + len;
    int pow = int(nor_ilog2(size)) - int(nor_ilog2(lock_len));
    int val = SR_BP_MASK - (pow << 2);
    if ((val & ~SR_BP_MASK) || !(val & SR_BP_MASK))
        return -EINVAL;
    u8 sr_new = u8((sr & ~(SR_BP_MASK | SR_TB)) | val | SR_SRWD);
    if (!top)
        sr_new |= SR_TB;
    if (sr_new == sr)
        return 0;
    if ((sr_new & SR_BP_MASK) < (sr & SR_BP_MASK))
        return -EINVAL;
    return sr_write_and_check(nor, sr_new);
}

int sr_unlock(spi_nor_chip* nor, u64 ofs, u64 len)
{
    u64 size = nor->params.size;
    u8 sr;
    int ret = nor_read_sr(nor, &sr);
    if (ret)
        return ret;
    if (sr_check(nor, ofs, len, sr, false))
        return 0;
    bool can_be_top = sr_check(nor, 0, ofs, sr, false);
    bool can_be_bottom = (nor->flags & NOR_F_HAS_SR_TB) &&
                         sr_check(nor, ofs + len, size - (ofs + len), sr, false);
    if (!can_be_bottom && !can_be_top)
        return -EINVAL;
    bool top = can_be_top;
    u64 remaining = top ? size - (ofs + len) : ofs;
    u8 sr_new = u8(sr & ~(SR_BP_MASK | SR_TB));
    if (!remaining) {
        sr_new &= u8(~SR_SRWD);
    } else {
        unsigned ceil_log2 = nor_ilog2(remaining) + ((remaining & (remaining - 1)) ? 1 : 0);
        int pow = int(nor_ilog2(size)) - int(ceil_log2);
        int val = SR_BP_MASK - (pow << 2);
        if (val & ~SR_BP_MASK)
            return -EINVAL;
        sr_new |= u8(val);
    }
    if (!top)
        sr_new |= SR_TB;
    if (sr_new == sr)
        return 0;
    if ((sr_new & SR_BP_MASK) > (sr & SR_BP_MASK))
        return -EINVAL;
    return sr_write_and_check(nor, sr_new);
}

const nor_locking_ops sr_locking_ops = {
    .lock = sr_lock,
    .unlock = sr_unlock,
    .is_locked = sr_is_locked,
};

namespace {

int nor_locking_op(mtd_device* mtd, u64 ofs, u64 len, nor_op_kind kind,
                   int (*op)(spi_nor_chip*, u64, u64))
{
    spi_nor_chip* nor = mtd_to_spi_nor(mtd);
    int ret = nor_begin(nor, kind, ofs + len);
    if (ret)
        return ret;
    ret = op(nor, ofs, len);
    nor_end(nor, kind);
    return ret;
}

}  // namespace

int nor_mtd_lock(mtd_device* mtd, u64 ofs, u64 len)
{
    return nor_locking_op(mtd, ofs, len, NOR_OPS_LOCK, mtd_to_spi_nor(mtd)->params.locking_ops->lock);
}

int nor_mtd_unlock(mtd_device* mtd, u64 ofs, u64 len)
{
    return nor_locking_op(mtd, ofs, len, NOR_OPS_UNLOCK, mtd_to_spi_nor(mtd)->params.locking_ops->unlock);
}

int nor_mtd_is_locked(mtd_device* mtd, u64 ofs, u64 len)
{
    return nor_locking_op(mtd, ofs, len, NOR_OPS_UNLOCK,
                          mtd_to_spi_nor(mtd)->params.locking_ops->is_locked);
}

// ---- initialisation ----

int nor_clear_bp(spi_nor_chip* nor)
{
    u8 sr;
    int ret = nor_read_sr(nor, &sr);
    if (ret) {
        dev_err(nor->dev, "error while reading status register\n");
        return ret;
    }
    if ((ret = nor_write_enable(nor)))
        return ret;
    u8 mask = (nor->flags & NOR_F_SR_BP3) ? 0xc3 : 0xe3;
    ret = nor_write_sr(nor, sr & mask);
    if (ret) {
        dev_err(nor->dev, "write to status register failed\n");
        return ret;
    }
    ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT);
    if (ret)
        dev_err(nor->dev, "timeout while writing status register\n");
    return ret;
}

int nor_clear_bp_keep_config(spi_nor_chip* nor)
{
    u8 cr, sr;
    int ret = nor_read_cr(nor, &cr);
    if (ret) {
        dev_err(nor->dev, "error while reading configuration register\n");
        return ret;
    }
    // Writing the status register alone would clear the configuration register on these
    // parts, and with it the quad-enable bit.
    if (!(cr & CR_QUAD_EN))
        return nor_clear_bp(nor);
    ret = nor_read_sr(nor, &sr);
    if (ret) {
        dev_err(nor->dev, "error while reading status register\n");
        return ret;
    }
    ret = nor_write_status_config(nor, sr & 0xe3, cr);
    if (ret)
        dev_err(nor->dev, "16-bit write register failed\n");
    return ret;
}

int nor_init_chip(spi_nor_chip* nor)
{
    int ret;
    if (nor->clear_sr_bp) {
        if (nor->params.quad_enable == qe_cr_bit1_blind)
            nor->clear_sr_bp = nor_clear_bp_keep_config;
        ret = nor->clear_sr_bp(nor);
        if (ret) {
            dev_err(nor->dev, "fail to clear block protection bits\n");
            return ret;
        }
    }
    if (nor->params.quad_enable &&
        (nor_proto_data_lines(nor->read_proto) == 4 || nor_proto_data_lines(nor->write_proto) == 4)) {
        ret = nor->params.quad_enable(nor);
        if (ret) {
            dev_err(nor->dev, "quad mode not supported\n");
            return ret;
        }
    }
    if (nor->addr_width == 4 && !(nor->flags & NOR_F_4B_OPCODES)) {
        if (nor->flags & NOR_F_BROKEN_RESET) {
            dev_warn(nor->dev, "enabling reset hack; may not recover from unexpected reboots\n");
            nor->addr_width = 3;
        } else {
            ret = nor->params.set_4byte(nor, true);
            if (ret)
                return ret;
        }
    }
    return 0;
}

void nor_resume(mtd_device* mtd)
{
    spi_nor_chip* nor = mtd_to_spi_nor(mtd);
    if (nor_init_chip(nor))
        dev_err(nor->dev, "resume() failed\n");
}

// ---- Spartan-3AN in-system flash ----

u32 s3an_page_addr(spi_nor_chip* nor, u32 addr)
{
    u32 page = nor->page_size;
    u32 offset = addr % page;
    u32 index = addr / page;
    return (index << (page > 512 ? 10 : 9)) | offset;
}

int s3an_setup(spi_nor_chip* nor, u32 requested)
{
    u8 xsr;
    int ret = nor_reg_read(nor, OP_XRDSR, &xsr, 1);
    if (ret) {
        dev_err(nor->dev, "error %d reading XRDSR\n", ret);
        return ret;
    }
    nor->erase_opcode = 0x50;
    nor->program_opcode = 0x82;
    nor->read_opcode = 0x03;
    nor->flags |= NOR_F_NO_CHIP_ERASE;
    if (xsr & XSR_PAGESIZE) {
        // Power-of-two pages: the spare bytes of each page are hidden.
        nor->page_size = nor->page_size == 264 ? 256 : 512;
        nor->mtd.write_buffer_size = nor->page_size;
        nor->mtd.size = u64(8) * nor->page_size * nor->info->n_sectors;
        nor->params.size = nor->mtd.size;
        nor->mtd.erasesize = 8 * nor->page_size;
    } else {
        nor->params.convert_addr = s3an_page_addr;
        nor->mtd.erasesize = nor->info->sector_size;
    }
    return 0;
}

}  // namespace varnu
