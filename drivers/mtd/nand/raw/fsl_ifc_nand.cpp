// The IFC NAND driver: NAND chips on chip-select banks of the Integrated Flash Controller.
// The controller moves whole pages between the flash and SRAM buffers in the bank's window;
// the driver programs short instruction sequences, starts them, sleeps until the completion
// event, decodes the hardware ECC status, and serves the raw NAND core's legacy byte hooks
// from the SRAM copy.
//
// All chips of the controller share one ifc_nand_shared and one set of NAND registers; the
// raw NAND core holds the shared controller lock around every operation, so one sequence
// runs at a time. ifc_nand_bind_mutex covers creating, counting and freeing the shared state.
#include <varnu/fsl_ifc.h>

#include <asm/iostring.h>
#include <varnu/devres.h>
#include <varnu/errno.h>
#include <varnu/ioport.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/new.h>
#include <varnu/lock_guard.h>
#include <varnu/mtd/partitions.h>
#include <varnu/mtd/rawnand.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/platform_device.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/sprintf.h>
#include <varnu/string.h>
#include <varnu/timer.h>

#include <asm/io.h>

#include "../../mtdcore.h"

namespace varnu {

namespace {

// Serves the raw NAND core's command, read, write and wait hooks by running controller sequences.
// Probe finds the chip-select bank for the node's address, joins or creates the shared state,
// installs the hooks and scans the chip. A command goes through fsl_ifc_cmdfunc, which sets the
// address and the readable length and starts fsl_ifc_run_sequence; the buffer hooks then walk the
// SRAM copy from the shared index. The next command overwrites addr, index and the event word, so
// results must be consumed before it. Teardown releases the chip first and the shared state last.
struct ifc_nand_chip;

// Created by the first probe and freed by shared_put with the last chip. Apart from controller,
// chips and counter, the fields describe the current command, whichever chip issued it.
struct ifc_nand_shared {
    nand_controller controller;
    ifc_nand_chip* chips[8];
    u8 __iomem* addr;  // the SRAM page buffer of the current command
    u32 page;
    u32 read_bytes;
    u32 column;
    // Offset from addr of the next byte for the buffer hooks. The spare area follows the main
    // area, so spare data starts at the page size.
    u32 index;
    bool oob;
    // One-shot request for ECC decoding: set by a hardware-ECC READ0 and cleared by the sequence
    // that follows.
    bool eccread;
    int counter;
    unsigned max_bitflips;

    ifc_nand_shared() = default;
    NONCOPYABLE(ifc_nand_shared);
};

struct ifc_nand_chip {
    nand_chip chip;
    ifc_controller* ctrl;
    device* dev;
    int bank;
    // Number of page slots in the SRAM window minus one. It is used as a mask, so the slot count
    // must be a power of two.
    u32 bufnum_mask;
    u8 __iomem* vbase;

    ifc_nand_chip() = default;
    NONCOPYABLE(ifc_nand_chip);
};

DEFINE_MUTEX(ifc_nand_bind_mutex);

// Instruction opcodes (six bits each, five to a register word).
constexpr u32 IFC_OP_NOP = 0;
constexpr u32 IFC_OP_COL0 = 1;
constexpr u32 IFC_OP_ROW0 = 5;
// The digit in a command opcode picks a byte of IFC_NAND_CMD_BYTES, counted from the top: 0 is
// bits 31-24 and 3 is bits 7-0.
constexpr u32 IFC_OP_CMD1 = 10;
constexpr u32 IFC_OP_CMD2 = 11;
constexpr u32 IFC_OP_CMDW0 = 17;
constexpr u32 IFC_OP_CMDW1 = 18;
constexpr u32 IFC_OP_CMDW3 = 20;
constexpr u32 IFC_OP_WRITE_COUNT = 25;
constexpr u32 IFC_OP_READ_COUNT_WAIT = 26;
constexpr u32 IFC_OP_READ_STATUS = 28;
constexpr u32 IFC_OP_USER_ADDR = 32;
constexpr u32 IFC_OP_READ_BYTES = 33;

// Packs the first opcode into the top six bits and leaves the lowest two bits clear. Opcode 17
// alone gives 17 << 26 = 0x44000000, and omitted slots become NOP.
constexpr u32 instr_word(u32 op0, u32 op1 = IFC_OP_NOP, u32 op2 = IFC_OP_NOP, u32 op3 = IFC_OP_NOP,
                         u32 op4 = IFC_OP_NOP)
{
    return (op0 << 26) | (op1 << 20) | (op2 << 14) | (op3 << 8) | (op4 << 2);
}

static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_CMD1, IFC_OP_READ_COUNT_WAIT) == 0x44114a68);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_READ_COUNT_WAIT) == 0x44115a00);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_USER_ADDR, IFC_OP_READ_BYTES) == 0x46084000);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_USER_ADDR, IFC_OP_READ_COUNT_WAIT) == 0x46068000);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_ROW0, IFC_OP_CMD1) == 0x44528000);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_WRITE_COUNT, IFC_OP_CMD2) == 0x4411592c);
static_assert(instr_word(IFC_OP_CMDW1, IFC_OP_READ_STATUS) == 0x49c00000);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_CMD2, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_WRITE_COUNT) == 0x44b04564);
static_assert(instr_word(IFC_OP_CMD1, IFC_OP_CMDW3, IFC_OP_READ_STATUS) == 0x29470000);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_READ_BYTES) == 0x46100000);
static_assert(instr_word(IFC_OP_CMDW0, IFC_OP_READ_STATUS) == 0x45c00000);
static_assert(instr_word(IFC_OP_CMDW0) == 0x44000000);

// 125 ticks of the 250 Hz clock: 500 ms.
constexpr long IFC_TIMEOUT_TICKS = 125;

ifc_nand_chip* priv_of(nand_chip* chip) { return static_cast<ifc_nand_chip*>(nand_get_controller_data(chip)); }
ifc_nand_shared* shared_of(ifc_nand_chip* priv) { return static_cast<ifc_nand_shared*>(priv->ctrl->nand_shared); }

u32 page_size(nand_chip* chip) { return nand_to_mtd(chip)->writesize; }
u32 spare_size(nand_chip* chip) { return nand_to_mtd(chip)->oobsize; }

// Programs the row and column and points addr and index at the matching place in SRAM. A caller
// that needs another index adjusts it afterwards, as READ0 does.
void fsl_ifc_set_address(nand_chip* chip, int column, int page_addr, bool oob)
{
    ifc_nand_chip* priv = priv_of(chip);
    ifc_nand_shared* nand = shared_of(priv);
    ifc_controller* ctrl = priv->ctrl;
    nand->page = u32(page_addr);
    ifc_rwrite(ctrl, IFC_NAND_ROW0, u32(page_addr));
    ifc_rwrite(ctrl, IFC_NAND_COL0, (oob ? IFC_NAND_COL_SPARE : 0) | u32(column));
    // The page's low bits choose its slot, and each slot spans twice the page size to leave room
    // for the spare area. With 2048-byte pages and mask 3, page 37 uses slot 1 at offset 4096.
    u32 buf_num = u32(page_addr) & priv->bufnum_mask;
    nand->addr = priv->vbase + buf_num * page_size(chip) * 2;
    nand->index = u32(column);
    if (oob)
        nand->index += page_size(chip);
}

// Starts the programmed sequence on this chip's bank and sleeps until an event or the timeout. It
// returns nothing: errors are logged and stay in ctrl->nand_stat, which remains 0 if the
// controller never answers.
void fsl_ifc_run_sequence(nand_chip* chip)
{
    ifc_nand_chip* priv = priv_of(chip);
    ifc_nand_shared* nand = shared_of(priv);
    ifc_controller* ctrl = priv->ctrl;
    mtd_device* mtd = nand_to_mtd(chip);
    ifc_rwrite(ctrl, IFC_NAND_CHIP_SELECT, u32(priv->bank) << 26);
    // Cleared before the start, so an event from the previous sequence cannot end the wait early.
    ctrl->nand_stat = 0;
    ifc_rwrite(ctrl, IFC_NAND_SEQ_START, IFC_NAND_START);
    if (!ctrl->nand_stat)
        (void)wait_event_timeout(&ctrl->nand_wait, [ctrl] { return ctrl->nand_stat != 0; }, IFC_TIMEOUT_TICKS);
    if (!ctrl->nand_stat)
        dev_err(priv->dev, "Controller is not responding\n");
    if (ctrl->nand_stat & IFC_NAND_EVENT_TIMEOUT)
        dev_err(priv->dev, "NAND Flash Timeout Error\n");
    if (ctrl->nand_stat & IFC_NAND_EVENT_WP)
        dev_err(priv->dev, "NAND Flash Write Protect Error\n");
    nand->max_bitflips = 0;
    if (!nand->eccread)
        return;
    nand->eccread = false;
    // ECC status is kept per SRAM sector, not per flash page. Page 5 with mask 3 and 4 steps sits
    // in slot 1, so its sectors are 4 to 7.
    int sector_start = int(nand->page & priv->bufnum_mask) * chip->ecc.steps;
    int sector_end = sector_start + chip->ecc.steps - 1;
    u32 eccstat = 0;
    for (int i = sector_start; i <= sector_end; i++) {
        // One status word covers four sectors. The first test loads a word when the slot starts
        // inside a group: with one step per page, slot 5 starts at sector 5, in the middle of word
        // 1.
        if (i == sector_start || !(i % 4))
            eccstat = ifc_rread(ctrl, IFC_NAND_ECC_STATUS(i / 4));
        // The first sector of a word is in its top byte: sector 4 uses shift 24, sector 6 uses
        // shift 8.
        u32 errors = (eccstat >> ((3 - i % 4) * 8)) & 15;
        if (errors == 15) {
            // Uncorrectable: the read-page hook checks for an erased page.
            ctrl->nand_stat |= IFC_NAND_EVENT_ECC;
            continue;
        }
        mtd->ecc_counts.corrected_bits += errors;
        nand->max_bitflips = max(nand->max_bitflips, errors);
    }
}

void fsl_ifc_prepare_read(nand_chip* chip, bool oob)
{
    ifc_controller* ctrl = priv_of(chip)->ctrl;
    if (page_size(chip) > 512) {
        ifc_rwrite(ctrl, IFC_NAND_INSTR0,
                   instr_word(IFC_OP_CMDW0, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_CMD1, IFC_OP_READ_COUNT_WAIT));
        ifc_rwrite(ctrl, IFC_NAND_INSTR1, 0);
        ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, (u32(NAND_CMD_READ0) << 24) | (u32(NAND_CMD_READSTART) << 16));
    } else {
        ifc_rwrite(ctrl, IFC_NAND_INSTR0,
                   instr_word(IFC_OP_CMDW0, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_READ_COUNT_WAIT));
        ifc_rwrite(ctrl, IFC_NAND_INSTR1, 0);
        ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, u32(oob ? NAND_CMD_READOOB : NAND_CMD_READ0) << 24);
    }
}

// Commands that return data leave addr, index and read_bytes describing it for the read hooks.
// Erase and program arrive as two calls: the first records the address, the second runs the
// sequence.
void fsl_ifc_cmdfunc(nand_chip* chip, unsigned command, int column, int page_addr)
{
    ifc_nand_chip* priv = priv_of(chip);
    ifc_nand_shared* nand = shared_of(priv);
    ifc_controller* ctrl = priv->ctrl;
    nand->read_bytes = 0;
    // PAGEPROG needs the index that the write hook has advanced since SEQIN to work out its byte
    // count.
    if (command != NAND_CMD_PAGEPROG)
        nand->index = 0;
    switch (command) {
    case NAND_CMD_READ0:
        // A byte count of 0 transfers the whole page with its spare area, which hardware ECC
        // needs.
        ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, 0);
        fsl_ifc_set_address(chip, 0, page_addr, false);
        nand->read_bytes = page_size(chip) + spare_size(chip);
        // The full page is fetched from column 0 whatever was asked for; the column only moves
        // where reading starts in SRAM.
        nand->index += u32(column);
        if (chip->ecc.mode == NAND_ECC_HW)
            nand->eccread = true;
        fsl_ifc_prepare_read(chip, false);
        fsl_ifc_run_sequence(chip);
        return;
    case NAND_CMD_READOOB:
        ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, spare_size(chip) - u32(column));
        fsl_ifc_set_address(chip, column, page_addr, true);
        // The limit counts the main area too, because the index for spare data starts at the page
        // size.
        nand->read_bytes = page_size(chip) + spare_size(chip);
        fsl_ifc_prepare_read(chip, true);
        fsl_ifc_run_sequence(chip);
        return;
    case NAND_CMD_READID:
    case NAND_CMD_PARAM: {
        u32 len = command == NAND_CMD_PARAM ? 256 * 3 : 8;
        ifc_rwrite(ctrl, IFC_NAND_INSTR0,
                   command == NAND_CMD_PARAM
                       ? instr_word(IFC_OP_CMDW0, IFC_OP_USER_ADDR, IFC_OP_READ_COUNT_WAIT)
                       : instr_word(IFC_OP_CMDW0, IFC_OP_USER_ADDR, IFC_OP_READ_BYTES));
        ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, command << 24);
        // The ID or parameter address arrives as column and goes out as the user address cycle,
        // not as a flash column.
        ifc_rwrite(ctrl, IFC_NAND_ROW3, u32(column));
        ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, len);
        nand->read_bytes = len;
        fsl_ifc_set_address(chip, 0, 0, false);
        fsl_ifc_run_sequence(chip);
        return;
    }
    case NAND_CMD_ERASE1:
        fsl_ifc_set_address(chip, 0, page_addr, false);
        return;
    case NAND_CMD_ERASE2:
        ifc_rwrite(ctrl, IFC_NAND_INSTR0, instr_word(IFC_OP_CMDW0, IFC_OP_ROW0, IFC_OP_CMD1));
        ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, (u32(NAND_CMD_ERASE1) << 24) | (u32(NAND_CMD_ERASE2) << 16));
        ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, 0);
        nand->read_bytes = 0;
        fsl_ifc_run_sequence(chip);
        return;
    case NAND_CMD_SEQIN: {
        nand->column = u32(column);
        nand->oob = false;
        if (page_size(chip) > 512) {
            // The chip sees SEQIN, address, data, PAGEPROG, then STATUS. STATUS is nevertheless
            // stored second, because CMD2 and CMDW1 pick their bytes by position.
            ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES,
                       (u32(NAND_CMD_SEQIN) << 24) | (u32(NAND_CMD_STATUS) << 16) | (u32(NAND_CMD_PAGEPROG) << 8));
            ifc_rwrite(ctrl, IFC_NAND_INSTR0,
                       instr_word(IFC_OP_CMDW0, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_WRITE_COUNT, IFC_OP_CMD2));
            ifc_rwrite(ctrl, IFC_NAND_INSTR1, instr_word(IFC_OP_CMDW1, IFC_OP_READ_STATUS));
        } else {
            // Small-page chips need a read command first to choose the main or spare area for the
            // SEQIN that follows. This must test the column before it is reduced below.
            u32 first = u32(column) >= page_size(chip) ? NAND_CMD_READOOB : NAND_CMD_READ0;
            ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, (first << 24) | (u32(NAND_CMD_PAGEPROG) << 16) |
                                                     (u32(NAND_CMD_SEQIN) << 8) | u32(NAND_CMD_STATUS));
            ifc_rwrite(ctrl, IFC_NAND_INSTR0,
                       instr_word(IFC_OP_CMDW0, IFC_OP_CMD2, IFC_OP_COL0, IFC_OP_ROW0, IFC_OP_WRITE_COUNT));
            ifc_rwrite(ctrl, IFC_NAND_INSTR1, instr_word(IFC_OP_CMD1, IFC_OP_CMDW3, IFC_OP_READ_STATUS));
        }
        if (u32(column) >= page_size(chip)) {
            column -= int(page_size(chip));
            nand->oob = true;
        }
        fsl_ifc_set_address(chip, column, page_addr, nand->oob);
        return;
    }
    case NAND_CMD_PAGEPROG:
        // A write that starts in the main area goes out as a full page. For spare data only the
        // written bytes count: column 2048 and 64 bytes written give 2112 - 2048 = 64.
        ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, nand->oob ? nand->index - nand->column : 0);
        fsl_ifc_run_sequence(chip);
        return;
    case NAND_CMD_STATUS: {
        ifc_rwrite(ctrl, IFC_NAND_INSTR0, instr_word(IFC_OP_CMDW0, IFC_OP_READ_BYTES));
        ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, u32(NAND_CMD_STATUS) << 24);
        ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, 1);
        fsl_ifc_set_address(chip, 0, 0, false);
        nand->read_bytes = 1;
        fsl_ifc_run_sequence(chip);
        // The chip's write-protect line is not wired: report it unprotected.
        if (chip->options & NAND_OPT_BUS16) {
            if (ctrl->little_endian)
                iowrite16(u16(ioread16(nand->addr) | NAND_STATUS_WP), nand->addr);
            else
                iowrite16be(u16(ioread16be(nand->addr) | NAND_STATUS_WP), nand->addr);
        } else {
            iowrite8(u8(ioread8(nand->addr) | NAND_STATUS_WP), nand->addr);
        }
        return;
    }
    case NAND_CMD_RESET:
        ifc_rwrite(ctrl, IFC_NAND_INSTR0, instr_word(IFC_OP_CMDW0));
        ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, u32(NAND_CMD_RESET) << 24);
        fsl_ifc_run_sequence(chip);
        return;
    default:
        dev_err(priv->dev, "%s: error, unsupported command 0x%x.\n", "fsl_ifc_cmdfunc", command);
    }
}

// Nothing to do here, as fsl_ifc_run_sequence selects the bank before each start.
void fsl_ifc_chip_select_hook(nand_chip*, int) {}

u8 fsl_ifc_read_byte(nand_chip* chip)
{
    ifc_nand_shared* nand = shared_of(priv_of(chip));
    if (nand->index < nand->read_bytes) {
        u8 v = ioread8(nand->addr + nand->index);
        nand->index++;
        return v;
    }
    dev_err(priv_of(chip)->dev, "%s: beyond end of buffer\n", "fsl_ifc_read_byte");
    return 0xff;
}

u8 fsl_ifc_read_byte16(nand_chip* chip)
{
    ifc_nand_shared* nand = shared_of(priv_of(chip));
    if (nand->index < nand->read_bytes) {
        u16 data = priv_of(chip)->ctrl->little_endian ? ioread16(nand->addr + nand->index)
                                                      : ioread16be(nand->addr + nand->index);
        // Each call consumes a whole 16-bit word but returns only its low byte, where a 16-bit
        // chip puts its ID and status bytes.
        nand->index += 2;
        return u8(data);
    }
    dev_err(priv_of(chip)->dev, "%s: beyond end of buffer\n", "fsl_ifc_read_byte16");
    return 0xff;
}

// Copies what is left and logs the shortfall: with read_bytes 2112 and index 2048, a request for
// 128 copies 64 and leaves the rest of buf unchanged.
void fsl_ifc_read_buf(nand_chip* chip, u8* buf, int len)
{
    ifc_nand_shared* nand = shared_of(priv_of(chip));
    if (len < 0) {
        dev_err(priv_of(chip)->dev, "%s: len %d bytes", "fsl_ifc_read_buf", len);
        return;
    }
    u32 avail = nand->read_bytes - nand->index;
    u32 n = min(u32(len), avail);
    // If index has passed the limit, the subtraction above wraps to a huge value, so the copy is
    // cancelled here.
    if (nand->index > nand->read_bytes)
        n = 0;
    if (n) {
        _memcpy_fromio(buf, nand->addr + nand->index, n);
        nand->index += n;
    }
    if (n < u32(len))
        dev_err(priv_of(chip)->dev, "%s: beyond end of buffer (%d requested, %d available)\n", "fsl_ifc_read_buf",
                len, int(n));
}

void fsl_ifc_write_buf(nand_chip* chip, const u8* buf, int len)
{
    ifc_nand_shared* nand = shared_of(priv_of(chip));
    u32 bufsize = page_size(chip) + spare_size(chip);
    if (len <= 0) {
        dev_err(priv_of(chip)->dev, "%s: len %d bytes", "fsl_ifc_write_buf", len);
        return;
    }
    if (bufsize - nand->index < u32(len)) {
        dev_err(priv_of(chip)->dev, "%s: beyond end of buffer (%d requested, %u available)\n", "fsl_ifc_write_buf",
                len, bufsize - nand->index);
        len = int(bufsize - nand->index);
    }
    _memcpy_toio(nand->addr + nand->index, buf, size_t(len));
    // Also counts the bytes for PAGEPROG, which takes the length of a spare write from this index.
    nand->index += u32(len);
}

// Takes the status from the top byte of a controller register, not from SRAM, and forces the
// write-protect bit on, as the STATUS command does. It replaces addr and index, so buffered data
// must have been used up before.
int fsl_ifc_wait_status(nand_chip* chip)
{
    ifc_nand_chip* priv = priv_of(chip);
    ifc_nand_shared* nand = shared_of(priv);
    ifc_controller* ctrl = priv->ctrl;
    ifc_rwrite(ctrl, IFC_NAND_INSTR0, instr_word(IFC_OP_CMDW0, IFC_OP_READ_STATUS));
    ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, u32(NAND_CMD_STATUS) << 24);
    ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, 1);
    fsl_ifc_set_address(chip, 0, 0, false);
    nand->read_bytes = 1;
    fsl_ifc_run_sequence(chip);
    return int((ifc_rread(ctrl, IFC_NAND_FLASH_STATUS) >> 24) | NAND_STATUS_WP);
}

// Relies on nand_read_page_op copying the main area, which leaves index at the spare bytes.
// Returns the worst bitflip count of a step; uncorrectable data shows up in ecc_failures, not in
// the return value.
int fsl_ifc_page_read(nand_chip* chip, u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    ifc_nand_chip* priv = priv_of(chip);
    ifc_controller* ctrl = priv->ctrl;
    ifc_nand_shared* nand = shared_of(priv);
    int ret = nand_read_page_op(chip, u32(page), 0, buf, mtd->writesize);
    if (ret)
        return ret;
    if (oob_required)
        fsl_ifc_read_buf(chip, chip->oob_poi, int(mtd->oobsize));
    if (ctrl->nand_stat & IFC_NAND_EVENT_ECC) {
        // The erased-page check needs the ECC bytes, so the spare area is fetched even if the
        // caller did not ask for it. It is still in SRAM, so no new command runs and nand_stat
        // survives.
        if (!oob_required)
            fsl_ifc_read_buf(chip, chip->oob_poi, int(mtd->oobsize));
        oob_region region;
        if (mtd_ooblayout_ecc(mtd, 0, &region))
            return -EINVAL;
        u8* data = buf;
        u8* ecc = chip->oob_poi + region.offset;
        int res = 0;
        for (int i = 0; i < chip->ecc.steps; i++) {
            // Data and ECC bytes are checked together, step by step. Up to ecc.strength zero bits
            // still count as erased and are recorded as corrected; more makes the step a failure.
            int stat = nand_check_erased_ecc_chunk(data, chip->ecc.size, ecc, chip->ecc.bytes, nullptr, 0,
                                                   chip->ecc.strength);
            if (stat < 0) {
                mtd->ecc_counts.ecc_failures++;
            } else {
                mtd->ecc_counts.corrected_bits += u32(stat);
                res = max(res, stat);
            }
            data += chip->ecc.size;
            ecc += chip->ecc.bytes;
        }
        return res;
    }
    // Any other event, such as a timeout, or none at all, counts as one failed read.
    if (ctrl->nand_stat != IFC_NAND_EVENT_COMPLETE)
        mtd->ecc_counts.ecc_failures++;
    return int(nand->max_bitflips);
}

int fsl_ifc_page_write(nand_chip* chip, const u8* buf, int oob_required, int page)
{
    mtd_device* mtd = nand_to_mtd(chip);
    int ret = nand_prog_page_begin_op(chip, u32(page), 0, buf, mtd->writesize);
    if (ret)
        return ret;
    // The spare bytes are written whether requested or not: the program step sends the full page
    // with its spare area, and SRAM would otherwise supply leftovers from an earlier page.
    fsl_ifc_write_buf(chip, chip->oob_poi, int(mtd->oobsize));
    return nand_prog_page_end_op(chip);
}

// The ECC bytes form one block at spare offset 8, so a single section exists and -ERANGE ends the
// caller's walk. The erased-page check takes its offset from here.
int fsl_ifc_oob_ecc_region(mtd_device* mtd, int section, oob_region* r)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (section)
        return -ERANGE;
    r->offset = 8;
    r->length = u32(chip->ecc.total);
    return 0;
}

// Lists the spare bytes outside the ECC block and the bad-block marker, which is byte 5 on small
// 8-bit chips and at the start on others. With 64 spare bytes and 4 steps of 8 ECC bytes, section
// 1 starts at 40 and holds 24 bytes.
int fsl_ifc_oob_free_region(mtd_device* mtd, int section, oob_region* r)
{
    nand_chip* chip = mtd_to_nand(mtd);
    if (section > 1)
        return -ERANGE;
    if (mtd->writesize == 512 && !(chip->options & NAND_OPT_BUS16)) {
        r->offset = section ? 6 : 0;
        r->length = section ? 2 : 5;
        return 0;
    }
    if (!section) {
        r->offset = 2;
        r->length = 6;
    } else {
        r->offset = u32(chip->ecc.total) + 8;
        r->length = mtd->oobsize - r->offset;
    }
    return 0;
}

const oob_layout_ops fsl_ifc_ooblayout_ops = {.ecc = fsl_ifc_oob_ecc_region, .free = fsl_ifc_oob_free_region};

// The two patterns differ so that a scan can tell the main table from its mirror.
const u8 bbt_pattern[] = {'B', 'b', 't', '0'};
const u8 mirror_pattern[] = {'1', 't', 'b', 'B'};
nand_bbt_descr bbt_main_descr = {0x2312, {-1, -1, -1, -1, -1, -1, -1, -1}, 2, 6, {}, 4, 4, 0, bbt_pattern};
nand_bbt_descr bbt_mirror_descr = {0x2312, {-1, -1, -1, -1, -1, -1, -1, -1}, 2, 6, {}, 4, 4, 0, mirror_pattern};

int fsl_ifc_attach_chip_hook(nand_chip*) { return 0; }
const nand_controller_ops fsl_ifc_controller_ops = {.attach_chip = fsl_ifc_attach_chip_hook};

// Version 1.1 initialises the SRAM by running a READID sequence under temporarily changed bank
// options; other versions set a bit and poll until the hardware clears it.
int sram_init(ifc_nand_chip* priv)
{
    ifc_controller* ctrl = priv->ctrl;
    if (ctrl->version == IFC_VERSION_1_1) {
        u32 csor = ifc_gread(ctrl, IFC_CS_OPTION(priv->bank));
        u32 csor_ext = ifc_gread(ctrl, IFC_CS_OPTION_EXT(priv->bank));
        ifc_gwrite(ctrl, IFC_CS_OPTION(priv->bank), csor | 0x0018c000);
        ifc_gwrite(ctrl, IFC_CS_OPTION_EXT(priv->bank), 0x400);
        ifc_rwrite(ctrl, IFC_NAND_INSTR0, instr_word(IFC_OP_CMDW0, IFC_OP_USER_ADDR, IFC_OP_READ_BYTES));
        ifc_rwrite(ctrl, IFC_NAND_CMD_BYTES, u32(NAND_CMD_READID) << 24);
        ifc_rwrite(ctrl, IFC_NAND_ROW3, 0);
        ifc_rwrite(ctrl, IFC_NAND_BYTE_COUNT, 0);
        ifc_rwrite(ctrl, IFC_NAND_ROW0, 0);
        ifc_rwrite(ctrl, IFC_NAND_COL0, 0);
        ifc_rwrite(ctrl, IFC_NAND_CHIP_SELECT, u32(priv->bank) << 26);
        ctrl->nand_stat = 0;
        ifc_rwrite(ctrl, IFC_NAND_SEQ_START, IFC_NAND_START);
        if (!ctrl->nand_stat)
            (void)wait_event_timeout(&ctrl->nand_wait, [ctrl] { return ctrl->nand_stat != 0; }, IFC_TIMEOUT_TICKS);
        if (ctrl->nand_stat != IFC_NAND_EVENT_COMPLETE) {
            pr_err("fsl-ifc: Failed to Initialise SRAM\n");
            return -ETIMEDOUT;
        }
        // The bank needs its own options back before nand_scan issues commands.
        ifc_gwrite(ctrl, IFC_CS_OPTION(priv->bank), csor);
        ifc_gwrite(ctrl, IFC_CS_OPTION_EXT(priv->bank), csor_ext);
        return 0;
    }
    ifc_rwrite(ctrl, IFC_NAND_CONFIG, ifc_rread(ctrl, IFC_NAND_CONFIG) | IFC_NAND_SRAM_INIT);
    unsigned long deadline = jiffies + __msecs_to_jiffies(500);
    while (ifc_rread(ctrl, IFC_NAND_CONFIG) & IFC_NAND_SRAM_INIT) {
        if (time_after(jiffies, deadline)) {
            // Checks once more after the deadline: the task may have been off the CPU while the
            // bit cleared, which is not a failure.
            if (!(ifc_rread(ctrl, IFC_NAND_CONFIG) & IFC_NAND_SRAM_INIT))
                break;
            dev_err(priv->dev, "Failed to initialize SRAM!\n");
            return -ETIMEDOUT;
        }
        usleep_range(3, 10);
    }
    return 0;
}

// Undoes the per-chip set-up and copes with a probe that failed part-way, when name or vbase may
// still be null. It must run before shared_put, because it clears the chip's slot in the shared
// state.
void fsl_ifc_chip_release(ifc_nand_chip* priv)
{
    kfree(nand_to_mtd(&priv->chip)->name);
    nand_to_mtd(&priv->chip)->name = nullptr;
    if (priv->vbase)
        iounmap(priv->vbase);
    priv->vbase = nullptr;
    ifc_nand_shared* nand = shared_of(priv);
    if (nand && nand->chips[priv->bank] == priv)
        nand->chips[priv->bank] = nullptr;
}

// Drops one count and frees the state with the last. Clearing the pointer under the mutex makes
// the next probe allocate afresh. The destructor is called by hand because the object was built
// with placement new in kzalloc memory.
void shared_put(ifc_controller* ctrl)
{
    mutex_guard m(&ifc_nand_bind_mutex);
    auto* nand = static_cast<ifc_nand_shared*>(ctrl->nand_shared);
    if (nand && --nand->counter == 0) {
        ctrl->nand_shared = nullptr;
        nand->~ifc_nand_shared();
        kfree(nand);
    }
}

}  // namespace

int fsl_ifc_nand_probe(platform_device* pdev)
{
    ifc_controller* ctrl = fsl_ifc_ctrl_dev;
    if (!ctrl || !ctrl->rregs)
        return -ENODEV;
    device_node* node = pdev->dev.of_node;
    resource res;
    int ret = of_address_to_resource(node, 0, &res);
    if (ret) {
        dev_err(&pdev->dev, "%s: failed to get resource\n", "fsl_ifc_nand_probe");
        return ret;
    }
    int bank;
    for (bank = 0; bank < ctrl->banks; bank++) {
        u32 cspr = ifc_gread(ctrl, IFC_CS_PROPERTY(bank));
        // A bank matches when it is enabled, set up for NAND and has the node's base address. If
        // none fits, the loop ends with bank equal to banks.
        if ((cspr & IFC_CS_VALID) && (cspr & IFC_CS_MACHINE_MASK) == IFC_CS_MACHINE_NAND &&
            (cspr & IFC_CS_BASE_MASK) == convert_ifc_address(res.start))
            break;
    }
    if (bank >= ctrl->banks) {
        dev_err(&pdev->dev, "%s: address did not match any chip selects\n", "fsl_ifc_nand_probe");
        return -ENODEV;
    }
    void* mem = devm_kzalloc(&pdev->dev, sizeof(ifc_nand_chip), GFP_KERNEL);
    if (!mem)
        return -ENOMEM;
    auto* priv = new (mem) ifc_nand_chip;
    {
        mutex_guard m(&ifc_nand_bind_mutex);
        if (!ctrl->nand_shared) {
            void* smem = kzalloc(sizeof(ifc_nand_shared), GFP_KERNEL);
            if (!smem)
                return -ENOMEM;
            auto* shared = new (smem) ifc_nand_shared;
            nand_controller_init(&shared->controller);
            ctrl->nand_shared = shared;
        }
        // From here each failure must go through err to give this count back; earlier returns hold
        // nothing shared.
        static_cast<ifc_nand_shared*>(ctrl->nand_shared)->counter++;
    }
    auto* nand = static_cast<ifc_nand_shared*>(ctrl->nand_shared);
    priv->ctrl = ctrl;
    priv->dev = &pdev->dev;
    priv->bank = bank;
    nand->chips[bank] = priv;
    priv->vbase = static_cast<u8*>(ioremap((unsigned long)res.start, size_t(res.end - res.start + 1)));
    if (!priv->vbase) {
        dev_err(&pdev->dev, "%s: failed to map chip region\n", "fsl_ifc_nand_probe");
        ret = -ENOMEM;
        goto err;
    }
    dev_set_drvdata(&pdev->dev, priv);
    ifc_rwrite(ctrl, IFC_NAND_EVENT_ENABLE, IFC_NAND_EVENT_COMPLETE | IFC_NAND_EVENT_TIMEOUT | IFC_NAND_EVENT_WP);
    ifc_rwrite(ctrl, IFC_NAND_EVENT_IRQ_ENABLE,
               IFC_NAND_EVENT_COMPLETE | IFC_NAND_EVENT_TIMEOUT | IFC_NAND_EVENT_WP);
    {
        char* name = kasprintf(GFP_KERNEL, "%llx.flash", (unsigned long long)res.start);
        if (!name) {
            ret = -ENOMEM;
            goto err;
        }
        nand_chip* chip = &priv->chip;
        mtd_device* mtd = nand_to_mtd(chip);
        // The name now belongs to mtd->name, and fsl_ifc_chip_release frees it on failure and on
        // unbind.
        mtd->name = name;
        mtd->device.parent = priv->dev;
        nand_set_flash_node(chip, node);
        chip->legacy.read_byte =
            (ifc_gread(ctrl, IFC_CS_PROPERTY(bank)) & IFC_CS_PORT_16) ? fsl_ifc_read_byte16 : fsl_ifc_read_byte;
        chip->legacy.write_buf = fsl_ifc_write_buf;
        chip->legacy.read_buf = fsl_ifc_read_buf;
        chip->legacy.select_chip = fsl_ifc_chip_select_hook;
        chip->legacy.cmdfunc = fsl_ifc_cmdfunc;
        chip->legacy.waitfunc = fsl_ifc_wait_status;
        chip->legacy.set_features = nand_get_set_features_notsupp;
        chip->legacy.get_features = nand_get_set_features_notsupp;
        chip->bbt_td = &bbt_main_descr;
        chip->bbt_md = &bbt_mirror_descr;
        ifc_rwrite(ctrl, IFC_NAND_CONFIG, 0);
        chip->options = NAND_OPT_NO_SUBPAGE_WRITE;
        chip->bbt_options = BBT_DESC_USE_FLASH;
        if (ifc_gread(ctrl, IFC_CS_PROPERTY(bank)) & IFC_CS_PORT_16)
            chip->options |= NAND_OPT_BUS16;
        chip->controller = &nand->controller;
        nand_set_controller_data(chip, priv);
        chip->ecc.read_page = fsl_ifc_page_read;
        chip->ecc.write_page = fsl_ifc_page_write;

        u32 csor = ifc_gread(ctrl, IFC_CS_OPTION(bank));
        switch ((csor & IFC_OPT_PAGE_MASK) >> IFC_OPT_PAGE_SHIFT) {
        case 0:
            // Mask 15 stands for 16 slots; the cases below give 4, 2 and 1.
            priv->bufnum_mask = 15;
            if (!(chip->options & NAND_OPT_BUS16)) {
                bbt_main_descr.offs = 0;
                bbt_mirror_descr.offs = 0;
            }
            break;
        case 1:
            priv->bufnum_mask = 3;
            break;
        case 2:
            priv->bufnum_mask = 1;
            break;
        default:
            priv->bufnum_mask = 0;
            break;
        }
        if (csor & IFC_OPT_ECC_ENABLE) {
            chip->ecc.mode = NAND_ECC_HW;
            mtd->oob_layout = &fsl_ifc_ooblayout_ops;
            chip->ecc.size = 512;
            if (csor & IFC_OPT_ECC_MODE_MASK) {
                chip->ecc.bytes = 16;
                chip->ecc.strength = 8;
            } else {
                chip->ecc.bytes = 8;
                chip->ecc.strength = 4;
            }
        } else {
            chip->ecc.mode = NAND_ECC_SOFT;
            chip->ecc.algo = NAND_ECC_HAMMING;
            // The page hooks set above depend on the controller's ECC events, so with software ECC
            // the choice is left to the core.
            chip->ecc.read_page = nullptr;
            chip->ecc.write_page = nullptr;
        }
        if (ctrl->version > 0x0100ffff) {
            ret = sram_init(priv);
            if (ret)
                goto err;
        }
        // These versions have twice the slots: a mask of 3 becomes 7, so 8 slots. This must be
        // settled before the scan reads pages through the slots.
        if (ctrl->version > 0x01ffffff)
            priv->bufnum_mask = priv->bufnum_mask * 2 + 1;
        nand->controller.ops = &fsl_ifc_controller_ops;
        ret = nand_scan(chip, 1);
        if (ret)
            goto err;
        static const char* const part_probe_types[] = {"cmdlinepart", "RedBoot", "ofpart", nullptr};
        ret = mtd_device_parse_register(mtd, part_probe_types, nullptr, nullptr, 0);
        if (ret) {
            // The scan succeeded, so its resources are released before the mapping and the shared
            // state go.
            nand_cleanup(chip);
            goto err;
        }
    }
    dev_info(&pdev->dev, "IFC NAND device at 0x%llx, bank %d\n", (unsigned long long)res.start, bank);
    return 0;
err:
    fsl_ifc_chip_release(priv);
    shared_put(ctrl);
    return ret;
}

int fsl_ifc_nand_unbind(platform_device* pdev)
{
    auto* priv = static_cast<ifc_nand_chip*>(dev_get_drvdata(&pdev->dev));
    // Comes first because it unregisters the MTD device, so no request can reach the window that
    // is unmapped next. The devm allocation behind priv lasts beyond this callback, so priv->ctrl
    // is still readable below.
    nand_release(&priv->chip);
    fsl_ifc_chip_release(priv);
    shared_put(priv->ctrl);
    return 0;
}

namespace {

OF_MATCH_TABLE(fsl_ifc_nand_match, {{.compatible = "fsl,ifc-nand"}, {}});

platform_driver fsl_ifc_nand_driver = {
    .probe = fsl_ifc_nand_probe,
    .remove = fsl_ifc_nand_unbind,
    .driver = {.name = "fsl,ifc-nand", .of_match_table = fsl_ifc_nand_match},
};

}  // namespace

void fsl_ifc_nand_driver_init() { (void)platform_driver_register(&fsl_ifc_nand_driver); }

}  // namespace varnu
