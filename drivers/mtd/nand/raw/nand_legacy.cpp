// The legacy command hooks: whole NAND commands on top of a driver's cmd_ctrl (one byte on the
// bus with the latch and enable lines as asked) and its data registers, the ready waits and
// the default select, for controllers without exec_op.
//
// The waits may run in interrupt context or during an oops (panic writes): then they only
// busy-wait.
#include <varnu/mtd/rawnand.h>

#include <asm/delay.h>
#include <varnu/bug.h>
#include <asm/io.h>
#include <varnu/io.h>
#include <varnu/jiffies.h>
#include <varnu/panic.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/ratelimit.h>

namespace varnu {

namespace {

// Opcodes with one 8-bit address cycle that is never shifted on a 16-bit bus.
bool is_8bit_opcode(unsigned command)
{
    // Both command functions ask this before halving the column; command_lp also uses it to leave
    // out the second column cycle.
    return command == NAND_CMD_READID || command == NAND_CMD_PARAM || command == NAND_CMD_GET_FEATURES ||
           command == NAND_CMD_SET_FEATURES;
}

// Where this is true the waits count udelay steps instead of comparing jiffies, which may stand
// still while interrupts are off.
bool busy_context() { return in_interrupt() || oops_in_progress; }

u8 read_byte8(nand_chip* chip) { return ioread8(chip->legacy.data_read_reg); }
// A 16-bit bus delivers a whole word per access; the value is in its low half and the upper half
// is dropped.
u8 read_byte16(nand_chip* chip) { return u8(ioread16(chip->legacy.data_read_reg)); }
void write_buf8(nand_chip* chip, const u8* buf, int len) { iowrite8_rep(chip->legacy.data_write_reg, buf, unsigned(len)); }
void write_buf16(nand_chip* chip, const u8* buf, int len)
{
    // len counts bytes but the accessor takes 16-bit words, so len has to be even: 6 bytes become
    // 3 words, and 7 would also transfer 3.
    iowrite16_rep(chip->legacy.data_write_reg, buf, unsigned(len / 2));
}
void read_buf8(nand_chip* chip, u8* buf, int len) { ioread8_rep(chip->legacy.data_read_reg, buf, unsigned(len)); }
void read_buf16(nand_chip* chip, u8* buf, int len) { ioread16_rep(chip->legacy.data_read_reg, buf, unsigned(len / 2)); }
// Goes through the write_buf hook rather than the register, so a driver that replaces write_buf
// gets its single bytes there too.
void write_byte8(nand_chip* chip, u8 byte) { chip->legacy.write_buf(chip, &byte, 1); }
void write_byte16(nand_chip* chip, u8 byte)
{
    // Widened to a full word with a zero upper byte, because write_buf16 would turn a length of 1
    // into zero words.
    u16 word = byte;
    chip->legacy.write_buf(chip, reinterpret_cast<const u8*>(&word), 2);
}

// Deselecting (-1) changes the control lines with none of them asserted. Selecting chip 0 touches
// nothing here, since the command functions pass NAND_NCE themselves.
void select_chip_default(nand_chip* chip, int cs)
{
    if (cs == -1) {
        chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_CTRL_CHANGE);
        return;
    }
    // Drivers with more than one chip supply their own select.
    BUG_ON(cs != 0);
}

// Polls the status for up to 250 ms after a reset on a chip without a ready line.
void status_poll_250ms(nand_chip* chip)
{
    unsigned long deadline = jiffies + __msecs_to_jiffies(250);
    do {
        u8 status;
        // The chip is already in status mode, so plain data reads keep returning the status. A
        // failed read ends the poll without a report, as the function returns nothing.
        if (nand_read_data_op(chip, &status, 1, true))
            return;
        if (status & NAND_STATUS_READY)
            return;
    } while (time_before(jiffies, deadline));
}

void column_change_delay(nand_chip* chip)
{
    if (!(chip->options & NAND_OPT_WAIT_TCCS))
        return;
    const nand_controller* nfc = chip->controller;
    if (nfc->ops && nfc->ops->setup_data_interface && !(chip->options & NAND_OPT_KEEP_TIMINGS)) {
        // tCCS is in picoseconds and udelay takes microseconds, so the division rounds up: 500000
        // ps becomes 1 us, where plain division would give no delay at all.
        u32 tccs = nand_get_sdr_timings(&chip->data_interface)->tCCS_min;
        udelay((tccs + 999999) / 1000000);
    } else {
        udelay(1);
    }
}

void reset_without_ready(nand_chip* chip)
{
    // The fixed delay comes before the first status command because there is no line to show when
    // the chip has begun its reset. The status opcode is then latched once and the poll reads data
    // only.
    udelay(unsigned(chip->legacy.chip_delay));
    chip->legacy.cmd_ctrl(chip, NAND_CMD_STATUS, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
    chip->legacy.cmd_ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
    status_poll_250ms(chip);
}

// Commands for small-page chips, which take a single column cycle. A column or page_addr of -1
// means that this part of the address is not sent.
void command_sp(nand_chip* chip, unsigned command, int column, int page_addr)
{
    void (*ctrl)(nand_chip*, int, unsigned) = chip->legacy.cmd_ctrl;
    u32 ps = chip->base.mtd.writesize;
    // One column cycle reaches 256 bytes, so a read opcode first points the chip at the right
    // area. With 512-byte pages, column 100 goes out as READ0 with 100, column 300 as READ1 with
    // 44, and column 518 as READOOB with 6.
    if (command == NAND_CMD_SEQIN) {
        int readcmd;
        if (column >= int(ps)) {
            column -= int(ps);
            readcmd = NAND_CMD_READOOB;
        } else if (column < 256) {
            readcmd = NAND_CMD_READ0;
        } else {
            column -= 256;
            readcmd = NAND_CMD_READ1;
        }
        ctrl(chip, readcmd, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        ctrl(chip, int(command), NAND_CTRL_CLE);
    } else if (command != unsigned(NAND_CMD_NONE)) {
        ctrl(chip, int(command), NAND_CTRL_CLE | NAND_CTRL_CHANGE);
    }
    // NAND_CTRL_CHANGE has to accompany the first address cycle to raise the address latch,
    // whether that cycle is a column or, with no column, a row byte.
    unsigned first = NAND_CTRL_ALE | NAND_CTRL_CHANGE;
    if (column != -1) {
        if ((chip->options & NAND_OPT_BUS16) && !is_8bit_opcode(command))
            column >>= 1;
        ctrl(chip, column & 0xff, first);
        first = NAND_CTRL_ALE;
    }
    if (page_addr != -1) {
        ctrl(chip, page_addr & 0xff, first);
        ctrl(chip, (page_addr >> 8) & 0xff, NAND_CTRL_ALE);
        if (chip->options & NAND_OPT_ROW_ADDR_3)
            ctrl(chip, (page_addr >> 16) & 0xff, NAND_CTRL_ALE);
    }
    // Drops both latches and keeps the chip enabled, so the bus is ready for data cycles.
    ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

    // The opcodes that return here need no ready wait at this point: program and erase are waited
    // for through waitfunc, and others are followed directly by data or more cycles.
    switch (int(command)) {
    case NAND_CMD_NONE:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
    case NAND_CMD_READID:
    case NAND_CMD_SET_FEATURES:
        return;
    case NAND_CMD_RESET:
        if (chip->legacy.dev_ready)
            break;
        reset_without_ready(chip);
        return;
    case NAND_CMD_READ0:
        // READ0 without an address starts no page load; it merely takes the chip from status
        // output back to data output, so there is no busy time.
        if (column == -1 && page_addr == -1)
            return;
        [[fallthrough]];
    default:
        if (!chip->legacy.dev_ready) {
            udelay(unsigned(chip->legacy.chip_delay));
            return;
        }
    }
    // The ready line needs a moment to drop after the command. Without this pause the wait could
    // see the old ready level and return before the chip has even gone busy.
    udelay(1);
    nand_wait_ready(chip);
}

// Commands for large-page chips: two column cycles, and a second opcode that starts a page read or
// a column change.
void command_lp(nand_chip* chip, unsigned command, int column, int page_addr)
{
    void (*ctrl)(nand_chip*, int, unsigned) = chip->legacy.cmd_ctrl;
    // Large pages have no separate spare-area read; the spare bytes follow the data in the same
    // column space. With 2048-byte pages, spare column 0 becomes 2048, sent as 0x00 then 0x08 on
    // an 8-bit bus.
    if (command == NAND_CMD_READOOB) {
        column += int(chip->base.mtd.writesize);
        command = NAND_CMD_READ0;
    }
    if (command != unsigned(NAND_CMD_NONE))
        ctrl(chip, int(command), NAND_CTRL_CLE | NAND_CTRL_CHANGE);
    if (column != -1 || page_addr != -1) {
        unsigned first = NAND_CTRL_ALE | NAND_CTRL_CHANGE;
        if (column != -1) {
            if ((chip->options & NAND_OPT_BUS16) && !is_8bit_opcode(command))
                column >>= 1;
            ctrl(chip, column & 0xff, first);
            first = NAND_CTRL_ALE;
            if (!is_8bit_opcode(command))
                ctrl(chip, (column >> 8) & 0xff, NAND_CTRL_ALE);
        }
        if (page_addr != -1) {
            ctrl(chip, page_addr & 0xff, first);
            ctrl(chip, (page_addr >> 8) & 0xff, NAND_CTRL_ALE);
            if (chip->options & NAND_OPT_ROW_ADDR_3)
                ctrl(chip, (page_addr >> 16) & 0xff, NAND_CTRL_ALE);
        }
    }
    ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);

    switch (int(command)) {
    case NAND_CMD_NONE:
    case NAND_CMD_CACHEDPROG:
    case NAND_CMD_PAGEPROG:
    case NAND_CMD_ERASE1:
    case NAND_CMD_ERASE2:
    case NAND_CMD_SEQIN:
    case NAND_CMD_STATUS:
    case NAND_CMD_READID:
    case NAND_CMD_SET_FEATURES:
        return;
    case NAND_CMD_RNDIN:
        column_change_delay(chip);
        return;
    case NAND_CMD_RESET:
        if (chip->legacy.dev_ready)
            break;
        reset_without_ready(chip);
        return;
    case NAND_CMD_RNDOUT:
        // The new column takes effect with this confirming opcode, and data may be read only after
        // the column change time has passed.
        ctrl(chip, NAND_CMD_RNDOUTSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        column_change_delay(chip);
        return;
    case NAND_CMD_READ0:
        if (column == -1 && page_addr == -1)
            return;
        // The array read starts with this second opcode, so it must precede the ready wait that
        // the fallthrough leads to.
        ctrl(chip, NAND_CMD_READSTART, NAND_CTRL_CLE | NAND_CTRL_CHANGE);
        ctrl(chip, NAND_CMD_NONE, NAND_NCE | NAND_CTRL_CHANGE);
        [[fallthrough]];
    default:
        if (!chip->legacy.dev_ready) {
            udelay(unsigned(chip->legacy.chip_delay));
            return;
        }
    }
    udelay(1);
    nand_wait_ready(chip);
}

// Waits up to about 400 ms for a program or erase, then returns the status byte, or a negative
// error if a bus operation failed. The caller has to look at the fail bit itself.
int wait_default(nand_chip* chip)
{
    udelay(1);
    // The null pointer asks for the status command alone; the later data reads then deliver the
    // status.
    int ret = nand_status_op(chip, nullptr);
    if (ret)
        return ret;
    if (busy_context()) {
        nand_panic_wait(chip, 400);
    } else {
        unsigned long deadline = jiffies + __msecs_to_jiffies(400);
        do {
            if (chip->legacy.dev_ready) {
                if (chip->legacy.dev_ready(chip))
                    break;
            } else {
                u8 status;
                ret = nand_read_data_op(chip, &status, 1, true);
                if (ret)
                    return ret;
                if (status & NAND_STATUS_READY)
                    break;
            }
            _cond_resched();
        } while (time_before(jiffies, deadline));
    }
    // Read again after either kind of wait, since a ready line says nothing about success. A
    // timeout warns here but still returns the status.
    u8 status;
    ret = nand_read_data_op(chip, &status, 1, true);
    if (ret)
        return ret;
    WARN_ON(!(status & NAND_STATUS_READY));
    return status;
}

ratelimit_state wait_ready_rs = ratelimit_state_of(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

}  // namespace

// Busy-waits for about tries milliseconds. Without a ready line it relies on the chip being in
// status mode already, as wait_default arranges. A timeout is not reported, so the caller must
// check the status afterwards.
void nand_panic_wait(nand_chip* chip, unsigned long tries)
{
    for (unsigned long i = 0; i < tries; i++) {
        if (chip->legacy.dev_ready) {
            if (chip->legacy.dev_ready(chip))
                return;
        } else {
            u8 status;
            if (nand_read_data_op(chip, &status, 1, true))
                return;
            if (status & NAND_STATUS_READY)
                return;
        }
        udelay(1000);
    }
}

// Calls dev_ready without testing it, so a chip without that hook must not get here; the command
// functions take their fixed delay instead.
void nand_wait_ready(nand_chip* chip)
{
    if (busy_context()) {
        for (int i = 0; i < 400; i++) {
            if (chip->legacy.dev_ready(chip))
                return;
            udelay(1000);
        }
        return;
    }
    unsigned long deadline = jiffies + __msecs_to_jiffies(400);
    do {
        if (chip->legacy.dev_ready(chip))
            return;
        _cond_resched();
    } while (time_before(jiffies, deadline));
    // Asks once more before warning: the task may have been scheduled away past the deadline while
    // the chip became ready in time.
    if (!chip->legacy.dev_ready(chip) && ___ratelimit(&wait_ready_rs, "nand_wait_ready"))
        pr_warn("timeout while waiting for chip to become ready\n");
}

void nand_legacy_fill_defaults(nand_chip* chip)
{
    if (nand_has_exec_op(chip))
        return;
    // Can run again once the bus width is known. A first call with an 8-bit bus installs
    // read_byte8; a second one with NAND_OPT_BUS16 set swaps it for read_byte16, while a driver's
    // own hook matches neither test and stays.
    bool bus16 = chip->options & NAND_OPT_BUS16;
    nand_legacy& l = chip->legacy;
    if (!l.chip_delay)
        l.chip_delay = 20;
    // The page size may not be known yet, so the small-page version is the starting choice and
    // nand_legacy_pick_cmdfunc replaces it later.
    if (!l.cmdfunc)
        l.cmdfunc = command_sp;
    if (!l.waitfunc)
        l.waitfunc = wait_default;
    if (!l.select_chip)
        l.select_chip = select_chip_default;
    // The width-dependent hooks follow the bus once it is known.
    if (!l.read_byte || l.read_byte == read_byte8)
        l.read_byte = bus16 ? read_byte16 : read_byte8;
    if (!l.write_buf || l.write_buf == write_buf8)
        l.write_buf = bus16 ? write_buf16 : write_buf8;
    if (!l.write_byte || l.write_byte == write_byte8)
        l.write_byte = bus16 ? write_byte16 : write_byte8;
    if (!l.read_buf || l.read_buf == read_buf8)
        l.read_buf = bus16 ? read_buf16 : read_buf8;
}

void nand_legacy_pick_cmdfunc(nand_chip* chip)
{
    // Needs the final writesize. A page of exactly 512 bytes keeps command_sp, and a driver's own
    // cmdfunc is left alone by the comparison.
    if (chip->base.mtd.writesize > 512 && chip->legacy.cmdfunc == command_sp)
        chip->legacy.cmdfunc = command_lp;
}

int nand_legacy_check(nand_chip* chip)
{
    if (nand_has_exec_op(chip))
        return 0;
    // The default cmdfunc and select_chip both call cmd_ctrl, so it may be missing only if the
    // driver brings both of them. This has to run before nand_legacy_fill_defaults, which would
    // make both pointers non-null and hide the gap.
    if (!chip->legacy.cmd_ctrl && !(chip->legacy.cmdfunc && chip->legacy.select_chip)) {
        pr_err("->legacy.cmd_ctrl() should be provided\n");
        return -EINVAL;
    }
    return 0;
}

}  // namespace varnu
