// The raw NAND operations: the instruction parser that controllers with restricted sequences
// use, target selection, address cycles, and every basic command the core sends, each either
// as an instruction list through exec_op or, without one, through the legacy hooks.
//
// Callers hold the chip's and the controller's locks and have selected the target.
#include <varnu/mtd/rawnand.h>

#include <varnu/bitops.h>
#include <varnu/bug.h>
#include <asm/delay.h>
#include <varnu/errno.h>
#include <varnu/jiffies.h>
#include <varnu/kernel.h>
#include <varnu/math64.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// ---- instruction builders ----
constexpr nand_op_instr op_cmd(u8 opcode, u32 delay_ns)
{
    nand_op_instr i = {};
    i.type = NAND_INSTR_CMD;
    i.ctx.cmd.opcode = opcode;
    i.delay_ns = delay_ns;
    return i;
}
constexpr nand_op_instr op_addr(u32 ncycles, const u8* cycles, u32 delay_ns)
{
    nand_op_instr i = {};
    i.type = NAND_INSTR_ADDR;
    i.ctx.addr.naddrs = ncycles;
    i.ctx.addr.addrs = cycles;
    i.delay_ns = delay_ns;
    return i;
}
nand_op_instr op_data_in(u32 len, void* buf, u32 delay_ns, bool force_8bit = false)
{
    nand_op_instr i = {};
    i.type = NAND_INSTR_DATA_IN;
    i.ctx.data.len = len;
    i.ctx.data.buf.in = buf;
    i.ctx.data.force_8bit = force_8bit;
    i.delay_ns = delay_ns;
    return i;
}
nand_op_instr op_data_out(u32 len, const void* buf, u32 delay_ns, bool force_8bit = false)
{
    nand_op_instr i = {};
    i.type = NAND_INSTR_DATA_OUT;
    i.ctx.data.len = len;
    i.ctx.data.buf.out = buf;
    i.ctx.data.force_8bit = force_8bit;
    i.delay_ns = delay_ns;
    return i;
}
constexpr nand_op_instr op_wait_rdy(u32 timeout_ms, u32 delay_ns)
{
    nand_op_instr i = {};
    i.type = NAND_INSTR_WAITRDY;
    i.ctx.waitrdy.timeout_ms = timeout_ms;
    i.delay_ns = delay_ns;
    return i;
}

// Picoseconds rounded up to nanoseconds and to milliseconds. Every operation converts its
// timings again: those that fit a word (all but the longest erase and program times) take
// the word division, which the compiler turns into a multiply.
u32 ps_to_ns(u64 ps)
{
    const u64 up = ps + 999;
    return up >> 32 ? u32(div64_u64(up, 1000)) : u32(up) / 1000;
}
u32 ps_to_ms(u64 ps)
{
    const u64 up = ps + 999999999ull;
    return up >> 32 ? u32(div64_u64(up, 1000000000ull)) : u32(up) / 1000000000u;
}

const nand_sdr_timing_set* sdr(nand_chip* chip) { return nand_get_sdr_timings(&chip->data_interface); }

u32 page_size(nand_chip* chip) { return chip->base.mtd.writesize; }
u32 oob_size(nand_chip* chip) { return chip->base.mtd.oobsize; }

int exec_op(nand_chip* chip, const nand_op_instr* instrs, u32 n)
{
    nand_operation op = {u32(chip->cur_cs), instrs, n};
    if (WARN_ON(op.cs >= nanddev_ntargets(&chip->base)))
        return -EINVAL;
    return chip->controller->ops->exec_op(chip, &op, false);
}

// Column cycles of an offset in the page: 1 or 2, or -EINVAL.
int fill_column_cycles(nand_chip* chip, u8* addrs, u32 offset_in_page)
{
    u32 ps = page_size(chip);
    if (offset_in_page > ps + oob_size(chip))
        return -EINVAL;
    // Small pages reach their OOB area with a command of its own.
    if (ps <= 512 && offset_in_page >= ps)
        offset_in_page -= ps;
    if (chip->options & NAND_OPT_BUS16) {
        if (WARN_ON(offset_in_page % 2))
            return -EINVAL;
        offset_in_page /= 2;
    }
    addrs[0] = u8(offset_in_page);
    if (ps <= 512)
        return 1;
    addrs[1] = u8(offset_in_page >> 8);
    return 2;
}

int fill_row_cycles(nand_chip* chip, u8* addrs, u32 page)
{
    addrs[0] = u8(page);
    addrs[1] = u8(page >> 8);
    if (chip->options & NAND_OPT_ROW_ADDR_3) {
        addrs[2] = u8(page >> 16);
        return 3;
    }
    return 2;
}

int read_page_op_sp(nand_chip* chip, u32 page, u32 offset_in_page, void* buf, u32 len)
{
    const nand_sdr_timing_set* t = sdr(chip);
    u8 addrs[4];
    int ncol = fill_column_cycles(chip, addrs, offset_in_page);
    if (ncol < 0)
        return ncol;
    int nrow = fill_row_cycles(chip, addrs + ncol, page);
    u8 opcode = NAND_CMD_READ0;
    if (offset_in_page >= page_size(chip))
        opcode = NAND_CMD_READOOB;
    else if (offset_in_page >= 256 && !(chip->options & NAND_OPT_BUS16))
        opcode = NAND_CMD_READ1;
    nand_op_instr instrs[] = {
        op_cmd(opcode, 0),
        op_addr(u32(ncol + nrow), addrs, ps_to_ns(t->tWB_max)),
        op_wait_rdy(ps_to_ms(t->tR_max), ps_to_ns(t->tRR_min)),
        op_data_in(len, buf, 0),
    };
    return exec_op(chip, instrs, len ? 4 : 3);
}

int read_page_op_lp(nand_chip* chip, u32 page, u32 offset_in_page, void* buf, u32 len)
{
    const nand_sdr_timing_set* t = sdr(chip);
    u8 addrs[5];
    int ncol = fill_column_cycles(chip, addrs, offset_in_page);
    if (ncol < 0)
        return ncol;
    int nrow = fill_row_cycles(chip, addrs + ncol, page);
    nand_op_instr instrs[] = {
        op_cmd(NAND_CMD_READ0, 0),
        op_addr(u32(ncol + nrow), addrs, 0),
        op_cmd(NAND_CMD_READSTART, ps_to_ns(t->tWB_max)),
        op_wait_rdy(ps_to_ms(t->tR_max), ps_to_ns(t->tRR_min)),
        op_data_in(len, buf, 0),
    };
    return exec_op(chip, instrs, len ? 5 : 4);
}

// The program sequence; with `program` it runs to the end and reads the status, which it
// returns for the caller to test; without, it stops before the confirm.
int nand_prog_sequence(nand_chip* chip, u32 page, u32 offset_in_page, const void* buf, u32 len, bool program)
{
    const nand_sdr_timing_set* t = sdr(chip);
    u8 addrs[5];
    int ncol = fill_column_cycles(chip, addrs, offset_in_page);
    if (ncol < 0)
        return ncol;
    int nrow = fill_row_cycles(chip, addrs + ncol, page);
    nand_op_instr instrs[7];
    u32 n = 0;
    if (page_size(chip) <= 512) {
        u8 pointer = NAND_CMD_READ0;
        if (offset_in_page >= page_size(chip))
            pointer = NAND_CMD_READOOB;
        else if (offset_in_page >= 256 && !(chip->options & NAND_OPT_BUS16))
            pointer = NAND_CMD_READ1;
        instrs[n++] = op_cmd(pointer, 0);
    }
    instrs[n++] = op_cmd(NAND_CMD_SEQIN, 0);
    instrs[n++] = op_addr(u32(ncol + nrow), addrs, ps_to_ns(t->tADL_min));
    if (len)
        instrs[n++] = op_data_out(len, buf, 0);
    if (program) {
        instrs[n++] = op_cmd(NAND_CMD_PAGEPROG, ps_to_ns(t->tWB_max));
        instrs[n++] = op_wait_rdy(ps_to_ms(t->tPROG_max), 0);
    }
    int ret = exec_op(chip, instrs, n);
    if (!program || ret)
        return ret;
    u8 status;
    ret = nand_status_op(chip, &status);
    return ret ? ret : status;
}

// The legacy status of a program or erase: a negative result of waitfunc as it is, the fail
// bit as -EIO.
int legacy_status(nand_chip* chip)
{
    int status = chip->legacy.waitfunc(chip);
    if (status < 0)
        return status;
    return (status & NAND_STATUS_FAIL) ? -EIO : 0;
}

int features_op(nand_chip* chip, u8 cmd, int addr, u8* params)
{
    const nand_sdr_timing_set* t = sdr(chip);
    u8 a = u8(addr);
    if (cmd == NAND_CMD_GET_FEATURES) {
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_GET_FEATURES, 0),
            op_addr(1, &a, ps_to_ns(t->tWB_max)),
            op_wait_rdy(ps_to_ms(t->tFEAT_max), ps_to_ns(t->tRR_min)),
            op_data_in(4, params, 0, true),
        };
        return exec_op(chip, instrs, 4);
    }
    nand_op_instr instrs[] = {
        op_cmd(NAND_CMD_SET_FEATURES, 0),
        op_addr(1, &a, ps_to_ns(t->tADL_min)),
        op_data_out(4, params, ps_to_ns(t->tWB_max), true),
        op_wait_rdy(ps_to_ms(t->tFEAT_max), 0),
    };
    return exec_op(chip, instrs, 4);
}

// ---- the parser ----
struct parser_ctx {
    const nand_op_instr* instrs;
    u32 ninstrs;
    nand_subop subop;
};

u32 instr_count(const nand_op_instr* instr)
{
    return instr->type == NAND_INSTR_ADDR ? instr->ctx.addr.naddrs : instr->ctx.data.len;
}

bool has_limit(u32 type) { return type == NAND_INSTR_ADDR || type == NAND_INSTR_DATA_IN || type == NAND_INSTR_DATA_OUT; }

// Tries the pattern from the context's current instruction; on a match the context's sub-
// operation holds what it took.
bool match_pattern(const nand_op_parser_pattern* pat, parser_ctx* ctx)
{
    const nand_op_instr* instr = ctx->subop.instrs;
    const nand_op_instr* end = ctx->instrs + ctx->ninstrs;
    u32 start_off = ctx->subop.first_instr_start_off;
    u32 consumed = 0;
    u32 end_off = 0;
    u32 i;
    for (i = 0; i < pat->nelems && instr < end; i++) {
        const nand_op_parser_pattern_elem* elem = &pat->elems[i];
        if (elem->type != instr->type) {
            if (elem->optional)
                continue;
            return false;
        }
        if (has_limit(elem->type) && elem->max_len && instr_count(instr) - start_off > elem->max_len) {
            // Split: this piece ends at start + limit, and the match stops here.
            end_off = start_off + elem->max_len;
            consumed++;
            i++;
            break;
        }
        consumed++;
        instr++;
        start_off = 0;
    }
    if (!consumed)
        return false;
    for (; i < pat->nelems; i++)
        if (!pat->elems[i].optional)
            return false;
    ctx->subop.ninstrs = consumed;
    ctx->subop.last_instr_end_off = end_off;
    return true;
}

bool subop_ok(const nand_subop* subop, u32 idx, bool addr)
{
    if (WARN_ON(!subop || idx >= subop->ninstrs))
        return false;
    u32 type = subop->instrs[idx].type;
    return !WARN_ON(addr ? type != NAND_INSTR_ADDR : (type != NAND_INSTR_DATA_IN && type != NAND_INSTR_DATA_OUT));
}

u32 subop_start(const nand_subop* subop, u32 idx) { return idx == 0 ? subop->first_instr_start_off : 0; }

u32 subop_count(const nand_subop* subop, u32 idx)
{
    u32 end = (idx == subop->ninstrs - 1 && subop->last_instr_end_off) ? subop->last_instr_end_off
                                                                       : instr_count(&subop->instrs[idx]);
    return end - subop_start(subop, idx);
}

}  // namespace

const nand_sdr_timing_set* nand_get_sdr_timings(const nand_data_iface* conf)
{
    return &conf->timings;
}

int nand_op_parser_exec_op(nand_chip* chip, const nand_op_parser* parser, const nand_operation* op, bool check_only)
{
    parser_ctx ctx = {op->instrs, op->ninstrs, {op->instrs, 0, 0, 0}};
    while (ctx.subop.instrs < op->instrs + op->ninstrs) {
        const nand_op_parser_pattern* best = nullptr;
        parser_ctx best_ctx = {};
        for (u32 i = 0; i < parser->npatterns; i++) {
            parser_ctx test = ctx;
            if (!match_pattern(&parser->patterns[i], &test))
                continue;
            if (best && (test.subop.ninstrs < best_ctx.subop.ninstrs ||
                         (test.subop.ninstrs == best_ctx.subop.ninstrs &&
                          test.subop.last_instr_end_off <= best_ctx.subop.last_instr_end_off)))
                continue;
            best = &parser->patterns[i];
            best_ctx = test;
        }
        if (!best)
            return -ENOTSUPP;
        if (!check_only) {
            int ret = best->exec(chip, &best_ctx.subop);
            if (ret)
                return ret;
        }
        ctx.subop.instrs += best_ctx.subop.ninstrs;
        if (best_ctx.subop.last_instr_end_off) {
            ctx.subop.instrs--;
            ctx.subop.first_instr_start_off = best_ctx.subop.last_instr_end_off;
        } else {
            ctx.subop.first_instr_start_off = 0;
        }
    }
    return 0;
}

u32 nand_subop_get_addr_start_off(const nand_subop* subop, u32 idx)
{
    return subop_ok(subop, idx, true) ? subop_start(subop, idx) : 0;
}
u32 nand_subop_get_num_addr_cyc(const nand_subop* subop, u32 idx)
{
    return subop_ok(subop, idx, true) ? subop_count(subop, idx) : 0;
}
u32 nand_subop_get_data_start_off(const nand_subop* subop, u32 idx)
{
    return subop_ok(subop, idx, false) ? subop_start(subop, idx) : 0;
}
u32 nand_subop_get_data_len(const nand_subop* subop, u32 idx)
{
    return subop_ok(subop, idx, false) ? subop_count(subop, idx) : 0;
}

void nand_select_target(nand_chip* chip, u32 cs)
{
    if (WARN_ON(cs >= nanddev_ntargets(&chip->base)))
        return;
    chip->cur_cs = int(cs);
    if (chip->legacy.select_chip)
        chip->legacy.select_chip(chip, int(cs));
}

void nand_deselect_target(nand_chip* chip)
{
    if (chip->legacy.select_chip)
        chip->legacy.select_chip(chip, -1);
    chip->cur_cs = -1;
}

void nand_controller_init(nand_controller* nfc)
{
    mutex_init(&nfc->lock);
}

bool nand_is_slc(nand_chip* chip)
{
    WARN(chip->base.memorg.bits_per_cell == 0, "chip->bits_per_cell is used uninitialized\n");
    return chip->base.memorg.bits_per_cell == 1;
}

int nand_reset_op(nand_chip* chip)
{
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_RESET, ps_to_ns(t->tWB_max)),
            op_wait_rdy(ps_to_ms(t->tRST_max), 0),
        };
        return exec_op(chip, instrs, 2);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_RESET, -1, -1);
    return 0;
}

int nand_status_op(nand_chip* chip, u8* status)
{
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_STATUS, ps_to_ns(t->tADL_min)),
            op_data_in(1, status, 0, true),
        };
        return exec_op(chip, instrs, status ? 2 : 1);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_STATUS, -1, -1);
    if (status)
        *status = chip->legacy.read_byte(chip);
    return 0;
}

int nand_readid_op(nand_chip* chip, u8 addr, void* buf, u32 len)
{
    if (len && !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_READID, 0),
            op_addr(1, &addr, ps_to_ns(t->tADL_min)),
            op_data_in(len, buf, 0, true),
        };
        return exec_op(chip, instrs, len ? 3 : 2);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_READID, addr, -1);
    u8* id = static_cast<u8*>(buf);
    for (u32 i = 0; i < len; i++)
        id[i] = chip->legacy.read_byte(chip);
    return 0;
}

int nand_read_page_op(nand_chip* chip, u32 page, u32 offset_in_page, void* buf, u32 len)
{
    if (len && !buf)
        return -EINVAL;
    if (offset_in_page + len > page_size(chip) + oob_size(chip))
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        if (page_size(chip) > 512)
            return read_page_op_lp(chip, page, offset_in_page, buf, len);
        return read_page_op_sp(chip, page, offset_in_page, buf, len);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_READ0, int(offset_in_page), int(page));
    if (len)
        chip->legacy.read_buf(chip, static_cast<u8*>(buf), int(len));
    return 0;
}

int nand_read_param_op(nand_chip* chip, u8 page, void* buf, u32 len)
{
    if (len && !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_PARAM, 0),
            op_addr(1, &page, ps_to_ns(t->tWB_max)),
            op_wait_rdy(ps_to_ms(t->tR_max), ps_to_ns(t->tRR_min)),
            op_data_in(len, buf, 0, true),
        };
        return exec_op(chip, instrs, len ? 4 : 3);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_PARAM, page, -1);
    u8* p = static_cast<u8*>(buf);
    for (u32 i = 0; i < len; i++)
        p[i] = chip->legacy.read_byte(chip);
    return 0;
}

int nand_change_read_column_op(nand_chip* chip, u32 offset_in_page, void* buf, u32 len, bool force_8bit)
{
    if (len && !buf)
        return -EINVAL;
    if (offset_in_page + len > page_size(chip) + oob_size(chip))
        return -EINVAL;
    if (page_size(chip) <= 512)
        return -ENOTSUPP;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        u8 addrs[2] = {};
        int ret = fill_column_cycles(chip, addrs, offset_in_page);
        if (ret < 0)
            return ret;
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_RNDOUT, 0),
            op_addr(2, addrs, 0),
            op_cmd(NAND_CMD_RNDOUTSTART, ps_to_ns(t->tCCS_min)),
            op_data_in(len, buf, 0, force_8bit),
        };
        return exec_op(chip, instrs, len ? 4 : 3);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_RNDOUT, int(offset_in_page), -1);
    if (len)
        chip->legacy.read_buf(chip, static_cast<u8*>(buf), int(len));
    return 0;
}

int nand_read_oob_op(nand_chip* chip, u32 page, u32 offset_in_oob, void* buf, u32 len)
{
    if (len && !buf)
        return -EINVAL;
    if (offset_in_oob + len > oob_size(chip))
        return -EINVAL;
    if (nand_has_exec_op(chip))
        return nand_read_page_op(chip, page, page_size(chip) + offset_in_oob, buf, len);
    chip->legacy.cmdfunc(chip, NAND_CMD_READOOB, int(offset_in_oob), int(page));
    if (len)
        chip->legacy.read_buf(chip, static_cast<u8*>(buf), int(len));
    return 0;
}

int nand_prog_page_begin_op(nand_chip* chip, u32 page, u32 offset_in_page, const void* buf, u32 len)
{
    if (len && !buf)
        return -EINVAL;
    if (offset_in_page + len > page_size(chip) + oob_size(chip))
        return -EINVAL;
    if (nand_has_exec_op(chip))
        return nand_prog_sequence(chip, page, offset_in_page, buf, len, false);
    chip->legacy.cmdfunc(chip, NAND_CMD_SEQIN, int(offset_in_page), int(page));
    if (buf)
        chip->legacy.write_buf(chip, static_cast<const u8*>(buf), int(len));
    return 0;
}

int nand_prog_page_end_op(nand_chip* chip)
{
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_PAGEPROG, ps_to_ns(t->tWB_max)),
            op_wait_rdy(ps_to_ms(t->tPROG_max), 0),
        };
        int ret = exec_op(chip, instrs, 2);
        if (ret)
            return ret;
        u8 status;
        ret = nand_status_op(chip, &status);
        if (ret)
            return ret;
        return (status & NAND_STATUS_FAIL) ? -EIO : 0;
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_PAGEPROG, -1, -1);
    return legacy_status(chip);
}

int nand_prog_page_op(nand_chip* chip, u32 page, u32 offset_in_page, const void* buf, u32 len)
{
    if (!len || !buf)
        return -EINVAL;
    if (offset_in_page + len > page_size(chip) + oob_size(chip))
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        int status = nand_prog_sequence(chip, page, offset_in_page, buf, len, true);
        if (status < 0)
            return status;
        return (status & NAND_STATUS_FAIL) ? -EIO : 0;
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_SEQIN, int(offset_in_page), int(page));
    chip->legacy.write_buf(chip, static_cast<const u8*>(buf), int(len));
    chip->legacy.cmdfunc(chip, NAND_CMD_PAGEPROG, -1, -1);
    return legacy_status(chip);
}

int nand_change_write_column_op(nand_chip* chip, u32 offset_in_page, const void* buf, u32 len, bool force_8bit)
{
    if (len && !buf)
        return -EINVAL;
    if (offset_in_page + len > page_size(chip) + oob_size(chip))
        return -EINVAL;
    if (page_size(chip) <= 512)
        return -ENOTSUPP;
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        u8 addrs[2];
        int ret = fill_column_cycles(chip, addrs, offset_in_page);
        if (ret < 0)
            return ret;
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_RNDIN, 0),
            op_addr(2, addrs, ps_to_ns(t->tCCS_min)),
            op_data_out(len, buf, 0, force_8bit),
        };
        return exec_op(chip, instrs, len ? 3 : 2);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_RNDIN, int(offset_in_page), -1);
    if (len)
        chip->legacy.write_buf(chip, static_cast<const u8*>(buf), int(len));
    return 0;
}

int nand_erase_op(nand_chip* chip, u32 eraseblock)
{
    u32 page = eraseblock << (chip->phys_erase_shift - chip->page_shift);
    if (nand_has_exec_op(chip)) {
        const nand_sdr_timing_set* t = sdr(chip);
        u8 addrs[3];
        int nrow = fill_row_cycles(chip, addrs, page);
        nand_op_instr instrs[] = {
            op_cmd(NAND_CMD_ERASE1, 0),
            op_addr(u32(nrow), addrs, 0),
            op_cmd(NAND_CMD_ERASE2, ps_to_ns(t->tWB_max)),
            op_wait_rdy(ps_to_ms(t->tBERS_max), 0),
        };
        int ret = exec_op(chip, instrs, 4);
        if (ret)
            return ret;
        u8 status;
        ret = nand_status_op(chip, &status);
        if (ret)
            return ret;
        return (status & NAND_STATUS_FAIL) ? -EIO : 0;
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_ERASE1, -1, int(page));
    chip->legacy.cmdfunc(chip, NAND_CMD_ERASE2, -1, -1);
    return legacy_status(chip);
}

int nand_read_data_op(nand_chip* chip, void* buf, u32 len, bool force_8bit)
{
    if (!len || !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {op_data_in(len, buf, 0, force_8bit)};
        return exec_op(chip, instrs, 1);
    }
    u8* p = static_cast<u8*>(buf);
    if (force_8bit) {
        for (u32 i = 0; i < len; i++)
            p[i] = chip->legacy.read_byte(chip);
    } else {
        chip->legacy.read_buf(chip, p, int(len));
    }
    return 0;
}

int nand_write_data_op(nand_chip* chip, const void* buf, u32 len, bool force_8bit)
{
    if (!len || !buf)
        return -EINVAL;
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {op_data_out(len, buf, 0, force_8bit)};
        return exec_op(chip, instrs, 1);
    }
    const u8* p = static_cast<const u8*>(buf);
    if (force_8bit) {
        for (u32 i = 0; i < len; i++)
            chip->legacy.write_byte(chip, p[i]);
    } else {
        chip->legacy.write_buf(chip, p, int(len));
    }
    return 0;
}

int nand_leave_status_op(nand_chip* chip)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {op_cmd(NAND_CMD_READ0, 0)};
        return exec_op(chip, instrs, 1);
    }
    chip->legacy.cmdfunc(chip, NAND_CMD_READ0, -1, -1);
    return 0;
}

bool nand_chip_gets_feature(nand_chip* chip, int addr)
{
    return chip->supports_set_get_features && test_bit(unsigned(addr), chip->get_feature_list);
}

bool nand_chip_sets_feature(nand_chip* chip, int addr)
{
    return chip->supports_set_get_features && test_bit(unsigned(addr), chip->set_feature_list);
}

int nand_get_chip_features(nand_chip* chip, int addr, u8* params)
{
    if (!nand_chip_gets_feature(chip, addr))
        return -ENOTSUPP;
    if (chip->legacy.get_features)
        return chip->legacy.get_features(chip, addr, params);
    if (nand_has_exec_op(chip))
        return features_op(chip, NAND_CMD_GET_FEATURES, addr, params);
    chip->legacy.cmdfunc(chip, NAND_CMD_GET_FEATURES, addr, -1);
    for (int i = 0; i < 4; i++)
        params[i] = chip->legacy.read_byte(chip);
    return 0;
}

int nand_set_chip_features(nand_chip* chip, int addr, u8* params)
{
    if (!nand_chip_sets_feature(chip, addr))
        return -ENOTSUPP;
    if (chip->legacy.set_features)
        return chip->legacy.set_features(chip, addr, params);
    if (nand_has_exec_op(chip))
        return features_op(chip, NAND_CMD_SET_FEATURES, addr, params);
    chip->legacy.cmdfunc(chip, NAND_CMD_SET_FEATURES, addr, -1);
    for (int i = 0; i < 4; i++)
        chip->legacy.write_byte(chip, params[i]);
    return legacy_status(chip);
}

int nand_get_set_features_notsupp(nand_chip*, int, u8*) { return -ENOTSUPP; }

void nand_wait_read_ready(nand_chip* chip)
{
    if (nand_has_exec_op(chip)) {
        nand_op_instr instrs[] = {op_wait_rdy(ps_to_ms(sdr(chip)->tR_max), 0)};
        WARN_ON(exec_op(chip, instrs, 1));
        return;
    }
    if (chip->legacy.dev_ready)
        nand_wait_ready(chip);
    else
        udelay(unsigned(chip->legacy.chip_delay));
}

int nand_soft_waitrdy(nand_chip* chip, unsigned long timeout_ms)
{
    if (!nand_has_exec_op(chip))
        return -ENOTSUPP;
    // Wait tWB before polling the status.
    udelay(div_round_up(ps_to_ns(sdr(chip)->tWB_max), 1000u));
    int ret = nand_status_op(chip, nullptr);
    if (ret)
        return ret;
    unsigned long deadline = jiffies + __msecs_to_jiffies(unsigned(timeout_ms));
    u8 status = 0;
    do {
        ret = nand_read_data_op(chip, &status, 1, true);
        if (ret)
            break;
        if (status & NAND_STATUS_READY)
            break;
        udelay(10);
    } while (time_before(jiffies, deadline));
    int leave = nand_leave_status_op(chip);
    if (ret)
        return ret;
    (void)leave;
    return (status & NAND_STATUS_READY) ? 0 : -ETIMEDOUT;
}

int nand_check_write_protect(nand_chip* chip)
{
    if (chip->options & NAND_OPT_NO_WP_CHECK)
        return 0;
    u8 status;
    int ret = nand_status_op(chip, &status);
    if (ret)
        return ret;
    return (status & NAND_STATUS_WP) ? 0 : 1;
}

int nand_reset_timings(nand_chip* chip, int chipnr)
{
    nand_controller* nfc = chip->controller;
    if (!nfc->ops || !nfc->ops->setup_data_interface || (chip->options & NAND_OPT_KEEP_TIMINGS))
        return 0;
    (void)nand_fill_sdr_timings(chip, NAND_SDR_IFACE, 0);
    int ret = nfc->ops->setup_data_interface(chip, chipnr, &chip->data_interface);
    if (ret)
        pr_err("nand: Failed to configure data interface to SDR timing mode 0\n");
    return ret;
}

int nand_apply_timings(nand_chip* chip, int chipnr)
{
    nand_controller* nfc = chip->controller;
    if (!nfc->ops || !nfc->ops->setup_data_interface || (chip->options & NAND_OPT_KEEP_TIMINGS))
        return 0;
    u8 tmode_param[4] = {u8(chip->timing_mode_default), 0, 0, 0};
    int ret;
    if (nand_chip_sets_feature(chip, 1)) {
        nand_select_target(chip, u32(chipnr));
        ret = nand_set_chip_features(chip, 1, tmode_param);
        nand_deselect_target(chip);
        if (ret)
            return ret;
    }
    ret = nfc->ops->setup_data_interface(chip, chipnr, &chip->data_interface);
    if (ret)
        return ret;
    if (!nand_chip_gets_feature(chip, 1))
        return 0;
    memset(tmode_param, 0, sizeof(tmode_param));
    nand_select_target(chip, u32(chipnr));
    ret = nand_get_chip_features(chip, 1, tmode_param);
    nand_deselect_target(chip);
    if (!ret && tmode_param[0] == u8(chip->timing_mode_default))
        return 0;
    if (!ret)
        pr_warn("nand: timing mode %d not acknowledged by the NAND chip\n", chip->timing_mode_default);
    // Fall back to mode 0 on both sides.
    (void)nand_reset_timings(chip, chipnr);
    nand_select_target(chip, u32(chipnr));
    (void)nand_reset_op(chip);
    nand_deselect_target(chip);
    return ret;
}

int nand_reset(nand_chip* chip, int chipnr)
{
    nand_data_iface saved = chip->data_interface;
    int ret = nand_reset_timings(chip, chipnr);
    if (ret)
        return ret;
    nand_select_target(chip, u32(chipnr));
    ret = nand_reset_op(chip);
    nand_deselect_target(chip);
    if (ret)
        return ret;
    if (!chip->timing_mode_default)
        return 0;
    chip->data_interface = saved;
    return nand_apply_timings(chip, chipnr);
}

}  // namespace varnu
