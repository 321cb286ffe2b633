// The IFC register model (ifc_model.h).
#include "ifc_model.h"

#include <string.h>

#include <varnu/mtd/rawnand.h>

namespace varnu::test {

namespace {

// The bytes are widened to u32 before shifting, since a byte of 0x80 or more shifted by 24 as an
// int would reach the sign bit.
u32 load_be(const u8* p) { return (u32(p[0]) << 24) | (u32(p[1]) << 16) | (u32(p[2]) << 8) | p[3]; }
void store_be(u8* p, u32 v)
{
    p[0] = u8(v >> 24);
    p[1] = u8(v >> 16);
    p[2] = u8(v >> 8);
    p[3] = u8(v);
}

// Offsets count from the runtime block, so callers need not know where this version puts it.
u32 rt(const ifc_model* m, u32 off) { return ifc_model_get(m, m->runtime_base + off); }

// The SRAM buffer of a page: its number from the page size in CS_OPTION of the selected bank.
u8* buffer_of(ifc_model* m, u32 page)
{
    int bank = int(rt(m, IFC_NAND_CHIP_SELECT) >> 26);
    u32 csor = ifc_model_get(m, IFC_CS_OPTION(bank));
    static const u32 masks[] = {15, 3, 1, 0};
    // Larger pages leave fewer buffers. With option field 1 the mask is 3, so page 5 lands in
    // buffer 1, at 4096 for 2048-byte pages. From version 2.0 the mask becomes 7 and the same page
    // uses buffer 5, at 20480.
    u32 mask = masks[(csor & IFC_OPT_PAGE_MASK) >> IFC_OPT_PAGE_SHIFT];
    if (m->version >= IFC_VERSION_2_0)
        mask = mask * 2 + 1;
    return m->sram + (page & mask) * m->chip->pagesize * 2;
}

// Runs wholly inside the store that started it: when that store returns, the data has moved, the
// events are set and the handler may already have run.
void run_sequence(ifc_model* m)
{
    m->sequences++;
    nand_model* chip = m->chip;
    u32 cmd_bytes = rt(m, IFC_NAND_CMD_BYTES);
    u32 row = rt(m, IFC_NAND_ROW0);
    u32 col = rt(m, IFC_NAND_COL0);
    bool spare = col & IFC_NAND_COL_SPARE;
    // The spare area follows the page, so spare column 0 of a 2048-byte page becomes column 2048,
    // both on the chip and in the SRAM buffer.
    u32 column = (col & 0xffff) + (spare ? chip->pagesize : 0);
    u32 count = rt(m, IFC_NAND_BYTE_COUNT);
    u8* buf = buffer_of(m, row) + column;
    u32 full = chip->pagesize + chip->oobsize;
    u32 ops[10];
    u32 w0 = rt(m, IFC_NAND_INSTR0), w1 = rt(m, IFC_NAND_INSTR1);
    for (int i = 0; i < 5; i++) {
        // Each word packs five six-bit opcodes from the top down, at shifts 26, 20, 14, 8 and 2;
        // the lowest two bits are ignored.
        ops[i] = (w0 >> (26 - 6 * i)) & 0x3f;
        ops[5 + i] = (w1 >> (26 - 6 * i)) & 0x3f;
    }
    auto cmd_byte = [cmd_bytes](int n) { return u8(cmd_bytes >> (24 - 8 * n)); };
    for (u32 op : ops) {
        switch (op) {
        case 0:
            goto done;
        case 1: {  // COL0: two column cycles
            nand_model_addr(chip, u8(column));
            nand_model_addr(chip, u8(column >> 8));
            break;
        }
        case 5:  // ROW0
            for (u32 c = 0; c < chip->row_cycles; c++)
                nand_model_addr(chip, u8(row >> (8 * c)));
            break;
        case 10:
        case 11:
            // Opcodes 10 and 11 send command bytes 1 and 2, while 17 to 20 send bytes 0 to 3. Byte
            // 0 is the top one of the register.
            nand_model_cmd(chip, cmd_byte(int(op - 9)));
            break;
        case 17:
        case 18:
        case 19:
        case 20:
            nand_model_cmd(chip, cmd_byte(int(op - 17)));
            break;
        case 25:  // WRITE_COUNT
            nand_model_write(chip, buf, count ? count : full);
            break;
        case 26:  // READ_COUNT_WAIT
        case 33:  // READ_BYTES
            nand_model_read(chip, buf, count ? count : full);
            break;
        case 28: {  // READ_STATUS
            u8 status;
            nand_model_cmd(chip, NAND_CMD_STATUS);
            nand_model_read(chip, &status, 1);
            // The driver finds the status in the top byte of the register, not in the SRAM buffer.
            ifc_model_set(m, m->runtime_base + IFC_NAND_FLASH_STATUS, u32(status) << 24);
            break;
        }
        case 32:  // USER_ADDR
            nand_model_addr(chip, u8(rt(m, IFC_NAND_ROW3)));
            break;
        default:
            break;
        }
    }
done:
    u32 event = IFC_NAND_EVENT_COMPLETE;
    for (int k = 0; k < 8; k++) {
        u32 st = rt(m, IFC_NAND_ECC_STATUS(k));
        // Each byte describes one sector, and a low nibble of 0xf marks it uncorrectable. All
        // eight words are scanned whatever page was read, so a value left by a test keeps raising
        // the event.
        for (int b = 0; b < 4; b++)
            if (((st >> (8 * b)) & 0xf) == 0xf)
                event |= IFC_NAND_EVENT_ECC;
    }
    if (!nand_model_ready(chip))
        event |= IFC_NAND_EVENT_TIMEOUT;
    // Events add up until the driver clears them. The register is updated before the handler is
    // called, because the handler runs at once.
    m->nand_event |= event;
    ifc_model_set(m, m->runtime_base + IFC_NAND_EVENT_STATUS, m->nand_event);
    if (!m->no_interrupt && m->ctrl)
        (void)fsl_ifc_nand_event_irq(0, m->ctrl);
}

// Called when memory already holds the written value, so an event register then contains the bits
// to clear, not the pending ones. The real state is rebuilt from the separate copy: with 0x5
// pending, writing 0x1 leaves 0x4.
void after_write(void* model, size_t offset, unsigned)
{
    auto* m = static_cast<ifc_model*>(model);
    u32 off = u32(offset & ~size_t(3));
    u32 value = ifc_model_get(m, off);
    if (off == m->runtime_base + IFC_NAND_SEQ_START && (value & IFC_NAND_START)) {
        ifc_model_set(m, off, 0);
        run_sequence(m);
    } else if (off == m->runtime_base + IFC_NAND_EVENT_STATUS) {
        m->nand_event &= ~value;
        ifc_model_set(m, off, m->nand_event);
    } else if (off == IFC_CM_EVENT_STATUS) {
        m->cm_event &= ~value;
        ifc_model_set(m, off, m->cm_event);
    } else if (off == m->runtime_base + IFC_NAND_CONFIG && (value & IFC_NAND_SRAM_INIT) && !m->sram_stuck) {
        ifc_model_set(m, off, value & ~IFC_NAND_SRAM_INIT);
    }
}

}  // namespace

u32 ifc_model_get(const ifc_model* m, u32 offset) { return load_be(m->regs + offset); }
void ifc_model_set(ifc_model* m, u32 offset, u32 value) { store_be(m->regs + offset, value); }

// Wipes the whole model, so `ctrl`, the test switches and register values must be set afterwards.
// The registered window points into the model, which must be released before its memory goes away.
void ifc_model_init(ifc_model* m, int version, nand_model* chip)
{
    memset(m, 0, sizeof(*m));
    m->version = version;
    m->chip = chip;
    m->runtime_base = version >= IFC_VERSION_2_0 ? 0x10000 : 0x1000;
    ifc_model_set(m, IFC_REVISION, u32(version) | 0x0000ff00);
    m->window = {m->regs, sizeof(m->regs), m, nullptr, after_write};
    host::mmio_watch(&m->window);
}

void ifc_model_release(ifc_model* m) { host::mmio_unwatch(&m->window); }

}  // namespace varnu::test
