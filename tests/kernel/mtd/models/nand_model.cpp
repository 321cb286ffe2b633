// The command-level NAND chip model (nand_model.h).
#include "nand_model.h"

#include <varnu/byteorder.h>
#include <varnu/kernel.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu::test {

namespace {

// Turns bus traffic into chip behaviour with a small state machine: command bytes and address
// cycles choose data_mode and data_pos, and the data calls then move bytes according to those two.
// Page data passes through the register reg, which command 30 fills from array and command 10 ANDs
// back into it. The order on the bus matters, because an address cycle is interpreted by the last
// command and a data byte by the current mode. Once dead is set, commands, addresses and writes
// are ignored and reads return zeros.
enum data_modes : int {
    DATA_NONE,
    DATA_ID,
    DATA_PARAM,
    DATA_PAGE,
    DATA_STATUS,
    DATA_FEATURE_GET,
    DATA_FEATURE_SET,
    DATA_PROGRAM,
    DATA_HYNIX_REG,
};

constexpr u8 ST_READY = 0x40;
constexpr u8 ST_NOT_WP = 0x80;
constexpr u8 ST_FAIL = 0x01;

u32 full_page(const nand_model* m) { return m->pagesize + m->oobsize; }
u32 npages(const nand_model* m) { return m->pages_per_block * m->blocks; }

// Row bytes come lowest first: cycles 34 12 01 (hex) give row 0x11234 with three row cycles and
// 0x1234 with two. Without wrap_rows the result may lie past the last page, so load_page,
// program_page and erase_block check the range themselves.
u32 row_of(const nand_model* m, const u8* cycles)
{
    u32 row = cycles[0] | (u32(cycles[1]) << 8);
    if (m->row_cycles == 3)
        row |= u32(cycles[2]) << 16;
    return m->wrap_rows ? row % npages(m) : row;
}

// A small generator for the flip positions: the same seed gives the same positions.
u32 next_random(u32* state)
{
    *state = *state * 1103515245u + 12345u;
    // The low bits of such a generator repeat quickly (bit 0 just alternates), so the lowest eight
    // are dropped.
    return *state >> 8;
}

// Counts a program or erase against the power cut: true while the chip still has power.
bool powered(nand_model* m)
{
    // Setting the count to 1 lets the decrement below bring it to 0, which the caller takes as the
    // sign to tear this very operation.
    if (m->cut_here && m->cut_here(m->cut_here_arg))
        m->cut_after = 1;
    if (m->cut_after < 0)
        return true;
    // A count already at 0 on entry stops the operation before it touches the array.
    if (m->cut_after == 0) {
        m->dead = true;
        return false;
    }
    // With cut_after at 2, the first operation lowers it to 1 and completes; the second lowers it
    // to 0, still returns true, and is torn by its caller.
    m->cut_after--;
    return true;
}

// Flips are applied to the register and not to the array, so the stored data stays intact and a
// repeated read with the same settings shows the same flips.
void load_page(nand_model* m)
{
    m->page_reads++;
    // In OTP mode just this one row is redirected; other rows still come from the array.
    if (m->otp_mode && m->row == 0x21f) {
        memset(m->reg, 0xff, full_page(m));
        memcpy(m->reg, m->otp, sizeof(m->otp));
        return;
    }
    if (m->row >= npages(m)) {
        memset(m->reg, 0xff, full_page(m));
        return;
    }
    memcpy(m->reg, nand_model_page(m, m->row), full_page(m));
    if (m->flips_per_read && m->flip_seed) {
        // Mixing the row into the seed starts different pages from different states, while one
        // page keeps its own sequence.
        u32 state = m->flip_seed ^ (m->row * 2654435761u);
        // A 2048-byte page has 8 steps: three flips land in steps 0, 1 and 2, and a ninth would
        // return to step 0. The OOB bytes are not flipped.
        u32 steps = m->pagesize / 256;
        for (u32 i = 0; i < m->flips_per_read; i++) {
            // One flip per 256-byte step, round robin, at a position the generator picks.
            u32 step = i % steps;
            // The position is a bit number from 0 to 2047 within the step; 1234, for example, is
            // bit 2 of byte 154.
            u32 bit = next_random(&state) % (256 * 8);
            m->reg[step * 256 + bit / 8] ^= u8(1u << (bit % 8));
        }
        if (m->flips_once)
            m->flips_per_read = 0;
    }
    // Bits 0, 3 and 4 are cleared before ondie_status is merged, so the result of an earlier read
    // does not linger, while the ready and write-protect bits survive.
    if (m->micron_ondie && (m->ondie_always_on || (m->features[0x90][0] & 0x08)))
        m->status = u8((m->status & ~0x19) | m->ondie_status);
}

// A row out of range fails before powered() is asked and so does not use up the cut count; the nop
// and injected failures come after it and do.
void program_page(nand_model* m)
{
    m->programs++;
    if (m->row >= npages(m)) {
        m->status |= ST_FAIL;
        return;
    }
    if (!powered(m))
        return;
    u8* page = nand_model_page(m, m->row);
    u8& count = m->program_counts[m->row];
    // With nop at 1, the first program raises the count to 1 and the second is refused with the
    // page unchanged. Widening the row to s64 keeps the disabled value -1 from matching any row.
    if ((m->nop && count >= m->nop) || s64(m->row) == m->fail_program_page) {
        m->status |= ST_FAIL;
        return;
    }
    count++;
    u32 len = full_page(m);
    // A power cut during the program lands only its first half.
    if (m->cut_after == 0)
        len /= 2;
    // Stored 0x3c programmed with 0xf0 becomes 0x30. A register byte of 0xff changes nothing,
    // which is what makes partial programs work.
    for (u32 i = 0; i < len; i++)
        page[i] &= m->reg[i];
    if (m->cut_after == 0)
        m->dead = true;
}

// Any row inside a block selects it: with 64 pages per block, row 130 erases block 2. A refused
// erase leaves the data, the program counts and the cut count alone.
void erase_block(nand_model* m)
{
    m->erases++;
    u32 block = m->row / m->pages_per_block;
    if (block >= m->blocks || s64(block) == m->fail_erase_block) {
        m->status |= ST_FAIL;
        return;
    }
    if (!powered(m))
        return;
    u32 pages = m->pages_per_block;
    if (m->cut_after == 0)
        pages /= 2;
    // The bytes and the program counts are reset over the same pages, so after a torn erase the
    // second half keeps both its data and its counts.
    memset(nand_model_page(m, block * m->pages_per_block), 0xff, size_t(pages) * full_page(m));
    memset(m->program_counts + block * m->pages_per_block, 0, pages);
    if (m->cut_after == 0)
        m->dead = true;
}

}  // namespace

// The struct is wiped first, which drops any buffer pointers it held, so a model still in use has
// to go through nand_model_release before it is set up again.
bool nand_model_init(nand_model* m, u32 pagesize, u32 oobsize, u32 pages_per_block, u32 blocks, const u8 id[8])
{
    memset(m, 0, sizeof(*m));
    m->pagesize = pagesize;
    m->oobsize = oobsize;
    m->pages_per_block = pages_per_block;
    m->blocks = blocks;
    // Two row cycles reach 65536 pages: 64 x 1024 still fits, while 64 x 2048 needs the third
    // cycle.
    m->row_cycles = (pages_per_block * blocks > 0x10000) ? 3 : 2;
    memcpy(m->id, id, 8);
    // These three need -1 to be off, since the 0 left by the wipe would mean page 0, block 0 and
    // an immediate cut.
    m->fail_program_page = -1;
    m->fail_erase_block = -1;
    m->cut_after = -1;
    m->status = ST_READY | ST_NOT_WP;
    size_t size = size_t(npages(m)) * full_page(m);
    m->array = static_cast<u8*>(kvmalloc(size, GFP_KERNEL));
    m->program_counts = static_cast<u8*>(kvmalloc(npages(m), GFP_KERNEL | __GFP_ZERO));
    m->reg = static_cast<u8*>(kmalloc(full_page(m), GFP_KERNEL));
    if (!m->array || !m->program_counts || !m->reg) {
        nand_model_release(m);
        return false;
    }
    memset(m->array, 0xff, size);
    memset(m->program_counts, 0, npages(m));
    memset(m->reg, 0xff, full_page(m));
    return true;
}

void nand_model_release(nand_model* m)
{
    kvfree(m->array);
    kvfree(m->program_counts);
    kfree(m->reg);
    m->array = nullptr;
    m->program_counts = nullptr;
    m->reg = nullptr;
}

// Covers the first 254 bytes and stores the result in the last two, so it has to run after the
// final change to the page.
void nand_model_onfi_crc(u8* page)
{
    u16 crc = 0x4f4e;
    for (int i = 0; i < 254; i++) {
        crc ^= u16(page[i] << 8);
        // Works from the top bit down: a 1 shifted out brings in the polynomial, so 0x8000 becomes
        // 0x8005 and 0x4000 becomes 0x8000.
        for (int b = 0; b < 8; b++)
            crc = u16((crc << 1) ^ ((crc & 0x8000) ? 0x8005 : 0));
    }
    put_unaligned_le16(crc, page + 254);
}

void nand_model_make_onfi(nand_model* m, u8 ecc_bits)
{
    u8* p = m->onfi;
    memset(p, 0, 256);
    memcpy(p, "ONFI", 4);
    put_unaligned_le16(1 << 2, p + 4);           // ONFI 2.0
    put_unaligned_le16(1 << 2, p + 8);           // get/set features
    memcpy(p + 32, "VARNU       ", 12);
    memcpy(p + 44, "VARNU SIM NAND      ", 20);
    put_unaligned_le32(m->pagesize, p + 80);
    put_unaligned_le16(u16(m->oobsize), p + 84);
    put_unaligned_le32(m->pages_per_block, p + 92);
    put_unaligned_le32(m->blocks, p + 96);
    p[100] = 1;                                   // LUNs
    p[102] = 1;                                   // bits per cell
    p[112] = ecc_bits;
    put_unaligned_le16(0x000f, p + 129);          // timing modes 0-3
    put_unaligned_le16(600, p + 133);             // tPROG
    put_unaligned_le16(3000, p + 135);            // tBERS
    put_unaligned_le16(25, p + 137);              // tR
    put_unaligned_le16(100, p + 139);             // tCCS
    // The CRC is set after the last field and before the copying, so all three copies carry it. A
    // later edit of the first copy does not reach the other two.
    nand_model_onfi_crc(p);
    memcpy(p + 256, p, 256);
    memcpy(p + 512, p, 256);
    m->has_onfi = true;
}

bool nand_model_ready(const nand_model* m) { return !m->dead; }

// The size_t cast keeps the offset from wrapping at 32 bits: with 4224 bytes per page, page
// 1048576 starts at byte 4429185024. The page number is not checked here.
u8* nand_model_page(nand_model* m, u32 page) { return m->array + size_t(page) * full_page(m); }

// The mark is an ordinary byte in the array, so a successful erase of the block sets it back to
// 0xff.
void nand_model_mark_bad(nand_model* m, u32 block)
{
    nand_model_page(m, block * m->pages_per_block)[m->pagesize] = 0;
}

void nand_model_cmd(nand_model* m, u8 cmd)
{
    if (m->dead)
        return;
    switch (cmd) {
    // Reset ends OTP mode and any transfer, but the array, the features and the injection settings
    // stay as they are.
    case 0xff:
        m->resets++;
        m->otp_mode = false;
        m->hynix_stage = 0;
        m->status = ST_READY | ST_NOT_WP;
        m->data_mode = DATA_NONE;
        break;
    case 0x00:
        // After a status read, 00 alone goes back to the page data.
        if (m->data_mode == DATA_STATUS)
            m->data_mode = DATA_PAGE;
        // The same byte also opens a new page read, so address collection restarts; data_pos is
        // kept, and an interrupted read resumes where it stopped.
        m->naddr = 0;
        break;
    case 0x90:
    case 0xec:
    case 0x05:
    case 0x80:
    case 0x85:
    case 0x60:
    case 0xee:
    case 0xef:
        m->naddr = 0;
        break;
    case 0x30:
        // The first two cycles are the column: 00 08 05 00 00 selects row 5 and byte 2048.
        m->row = row_of(m, m->addr + 2);
        m->column = m->addr[0] | (u32(m->addr[1]) << 8);
        load_page(m);
        m->data_mode = DATA_PAGE;
        m->data_pos = m->column;
        break;
    // Only the position within the register moves. The page is not loaded again, so its injected
    // flips stay and page_reads does not grow.
    case 0xe0:
        m->data_mode = DATA_PAGE;
        m->data_pos = m->addr[0] | (u32(m->addr[1]) << 8);
        break;
    // The fail bit is cleared first, so a later status read reports this program alone.
    case 0x10:
        m->status &= u8(~ST_FAIL);
        program_page(m);
        m->data_mode = DATA_NONE;
        break;
    case 0xd0:
        m->status &= u8(~ST_FAIL);
        // An erase address has no column cycles, so the row starts at addr[0].
        m->row = row_of(m, m->addr);
        erase_block(m);
        break;
    case 0x70:
        m->data_mode = DATA_STATUS;
        break;
    case 0x36:
        m->hynix_stage = 1;
        m->data_mode = DATA_HYNIX_REG;
        m->naddr = 0;
        break;
    case 0x16:
        m->data_mode = DATA_NONE;
        break;
    case 0x17:
    case 0x04:
    case 0x19:
        // 17 sets the stage to 10, 04 makes it 11 and 19 makes it 12, which turns OTP mode on; 17
        // followed directly by 19 stops at 11.
        if (m->hynix_otp) {
            m->hynix_stage = cmd == 0x17 ? 10 : m->hynix_stage + 1;
            if (cmd == 0x19 && m->hynix_stage == 12)
                m->otp_mode = true;
        }
        break;
    default:
        break;
    }
    m->cmd = cmd;
}

void nand_model_addr(nand_model* m, u8 cycle)
{
    if (m->dead)
        return;
    // Register addresses are taken here so that they do not enter addr; this lasts until command
    // 16 or another mode change.
    if (m->data_mode == DATA_HYNIX_REG) {
        m->hynix_reg = cycle;
        return;
    }
    if (m->naddr < sizeof(m->addr))
        m->addr[m->naddr++] = cycle;
    switch (m->cmd) {
    case 0x90:
        m->data_mode = DATA_ID;
        m->data_pos = 0;
        break;
    case 0xec:
        m->data_mode = DATA_PARAM;
        m->data_pos = 0;
        break;
    case 0xee:
        m->data_mode = DATA_FEATURE_GET;
        m->data_pos = 0;
        break;
    case 0xef:
        m->data_mode = DATA_FEATURE_SET;
        m->data_pos = 0;
        break;
    case 0x80:
        // The program is armed on the last expected cycle, the fifth with three row cycles.
        // Filling the register with 0xff means bytes that are not sent leave the page unchanged.
        if (m->naddr == 2 + m->row_cycles) {
            m->column = m->addr[0] | (u32(m->addr[1]) << 8);
            m->row = row_of(m, m->addr + 2);
            memset(m->reg, 0xff, full_page(m));
            m->data_mode = DATA_PROGRAM;
            m->data_pos = m->column;
        }
        break;
    // Unlike 80, this keeps the register contents and the row, so data at several columns can be
    // gathered for one program.
    case 0x85:
        if (m->naddr == 2) {
            m->data_mode = DATA_PROGRAM;
            m->data_pos = m->addr[0] | (u32(m->addr[1]) << 8);
        }
        break;
    default:
        break;
    }
}

void nand_model_read(nand_model* m, u8* buf, u32 len)
{
    if (m->dead) {
        memset(buf, 0, len);
        return;
    }
    // Page data moves as one copy, as a controller's buffer transfer would.
    if (m->data_mode == DATA_PAGE && m->data_pos < full_page(m)) {
        // With a 2112-byte register and data_pos at 2100, a 20-byte read copies 12 bytes here and
        // the loop below fills the other 8 with 0xff.
        u32 n = min(len, full_page(m) - m->data_pos);
        memcpy(buf, m->reg + m->data_pos, n);
        m->data_pos += n;
        buf += n;
        len -= n;
    }
    for (u32 i = 0; i < len; i++) {
        u8 v = 0xff;
        switch (m->data_mode) {
        case DATA_ID: {
            u8 a = m->addr[0];
            if (a == 0x20)
                v = m->has_onfi && m->data_pos < 4 ? u8("ONFI"[m->data_pos]) : 0;
            else if (a == 0x40)
                v = m->has_jedec && m->data_pos < 5 ? u8("JEDEC"[m->data_pos]) : 0;
            else
                v = m->id[m->data_pos % 8];
            m->data_pos++;
            break;
        }
        // JEDEC data starts over after its 1536 bytes, whereas ONFI data reads as zeros after its
        // 768.
        case DATA_PARAM:
            if (m->addr[0] == 0x40 && m->has_jedec)
                v = m->jedec[m->data_pos % sizeof(m->jedec)];
            else if (m->addr[0] == 0 && m->has_onfi)
                v = m->data_pos < sizeof(m->onfi) ? m->onfi[m->data_pos] : 0;
            else
                v = 0;
            m->data_pos++;
            break;
        case DATA_PAGE:
            v = m->data_pos < full_page(m) ? m->reg[m->data_pos] : 0xff;
            m->data_pos++;
            break;
        // data_pos does not advance, so status can be polled repeatedly without losing the place
        // in the page.
        case DATA_STATUS:
            v = m->status;
            break;
        case DATA_FEATURE_GET:
            v = m->data_pos < 4 ? m->features[m->addr[0]][m->data_pos] : 0;
            m->data_pos++;
            break;
        default:
            break;
        }
        buf[i] = v;
    }
}

void nand_model_write(nand_model* m, const u8* buf, u32 len)
{
    if (m->dead)
        return;
    if (m->data_mode == DATA_PROGRAM && m->data_pos < full_page(m)) {
        u32 n = min(len, full_page(m) - m->data_pos);
        memcpy(m->reg + m->data_pos, buf, n);
        m->data_pos += n;
        buf += n;
        len -= n;
    }
    for (u32 i = 0; i < len; i++) {
        switch (m->data_mode) {
        case DATA_PROGRAM:
            // Bytes past the end of the register are dropped, though the position still counts
            // them.
            if (m->data_pos < full_page(m))
                m->reg[m->data_pos] = buf[i];
            m->data_pos++;
            break;
        case DATA_FEATURE_SET:
            if (m->data_pos < 4)
                m->features[m->addr[0]][m->data_pos] = buf[i];
            m->data_pos++;
            break;
        case DATA_HYNIX_REG:
            // A register write of the read-retry sequence: taken and dropped.
            break;
        default:
            break;
        }
    }
}

}  // namespace varnu::test
