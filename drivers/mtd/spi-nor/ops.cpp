// SPI NOR flash operations: read, program (page and SST word modes) and erase over uniform and
// non-uniform erase maps, and the transfers, register commands and ready polling they rest on.
//
// Lock rule: every MTD operation holds the chip's `lock` from nor_enter_op to nor_leave_op,
// including the reset hack's mode switches; everything below the MTD entry points assumes it.
#include <varnu/device.h>
#include <varnu/jiffies.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/printk.h>
#include <varnu/sched.h>
#include <varnu/slab.h>
#include <varnu/string.h>
#include <varnu/vmalloc.h>

#include "core.h"

namespace varnu {


// ---- transfers ----

namespace {

// A buffer the controller may not be able to reach by DMA: on the task's stack or mapped by
// vmalloc.
bool nor_needs_bounce(const void* buf)
{
    // Vmalloc memory is contiguous in virtual addresses but not in physical ones, so a single DMA
    // address cannot describe it.
    if (is_vmalloc_addr(buf))
        return true;
    task_struct* t = current;
    if (t && t->stack) {
        auto p = reinterpret_cast<uintptr_t>(buf);
        auto s = reinterpret_cast<uintptr_t>(t->stack);
        if (p >= s && p < s + THREAD_SIZE)
            return true;
    }
    return false;
}

// Runs `op` whose data points at `buf`: the length moved, or an error.
ssize_t nor_mem_transfer(spi_nor_chip* nor, spi_mem_op* op, void* buf)
{
    // The direction decides when the bounce copy happens: outgoing data is copied before the
    // command runs, incoming data after it and only if the command succeeded.
    bool in = op->data.dir == SPI_MEM_DATA_IN;
    bool bounce = op->data.nbytes && nor_needs_bounce(buf);
    if (bounce) {
        // A bounced transfer is cut to the size of the bounce buffer, so callers with longer data
        // must loop on the returned length. With a 4096-byte bounce buffer, a 10000-byte read into
        // vmalloc memory moves at most 4096 bytes per call.
        if (op->data.nbytes > nor->bouncebuf_size)
            op->data.nbytes = unsigned(nor->bouncebuf_size);
        if (!in)
            memcpy(nor->bouncebuf, buf, op->data.nbytes);
        op->data.buf = nor->bouncebuf;
    }
    // The controller may shrink data.nbytes further to what it can move in one command. From here
    // on that field, not the caller's length, says how much is transferred.
    int ret = spi_mem_adjust_op_size(nor->spimem, op);
    if (ret)
        return ret;
    ret = spi_mem_exec_op(nor->spimem, op);
    if (ret)
        return ret;
    if (bounce && in)
        memcpy(buf, nor->bouncebuf, op->data.nbytes);
    return op->data.nbytes;
}

// A register command is an opcode plus, when `len` is not zero, a data phase on one line. The
// address and dummy phases stay zeroed, so none is sent.
spi_mem_op nor_reg_op(u8 opcode, spi_mem_data_dir dir, size_t len)
{
    spi_mem_op op{};
    op.cmd = {1, opcode};
    if (len) {
        op.data.buswidth = 1;
        op.data.dir = dir;
        op.data.nbytes = unsigned(len);
    }
    return op;
}

}  // namespace

int nor_reg_read(spi_nor_chip* nor, u8 opcode, u8* buf, size_t len)
{
    // Without a spi-mem device the controller driver's own hook does the work and gets the
    // caller's buffer directly.
    if (!nor->spimem)
        return nor->read_reg(nor, opcode, buf, len);
    // Register bytes always go through the bounce buffer: callers keep them on the stack.
    spi_mem_op op = nor_reg_op(opcode, SPI_MEM_DATA_IN, len);
    op.data.buf = nor->bouncebuf;
    int ret = spi_mem_exec_op(nor->spimem, &op);
    if (!ret)
        memcpy(buf, nor->bouncebuf, len);
    return ret;
}

int nor_reg_write(spi_nor_chip* nor, u8 opcode, const u8* buf, size_t len)
{
    if (!nor->spimem)
        return nor->write_reg(nor, opcode, buf, len);
    spi_mem_op op = nor_reg_op(opcode, SPI_MEM_DATA_OUT, len);
    // Commands without data, such as write enable, pass a null buffer with length 0, so there is
    // nothing to copy.
    if (len)
        memcpy(nor->bouncebuf, buf, len);
    op.data.buf = nor->bouncebuf;
    return spi_mem_exec_op(nor->spimem, &op);
}

// Returns the number of bytes moved, which may be less than `len`, or a negative error. Opcode,
// address width, dummy clocks and protocol are taken from `nor`, which is how the SFDP code issues
// its own reads through this function.
ssize_t nor_mem_read(spi_nor_chip* nor, u64 from, size_t len, u8* buf)
{
    if (!nor->spimem)
        return nor->read(nor, from, len, buf);
    u32 p = nor->read_proto;
    spi_mem_op op{};
    op.cmd = {nor_proto_cmd_lines(p), nor->read_opcode};
    op.addr = {nor->addr_width, nor_proto_addr_lines(p), from};
    // read_dummy counts clocks while spi-mem wants bytes on the address lines: 8 clocks on one
    // line are 8 * 1 / 8 = 1 byte, 6 clocks on four lines are 6 * 4 / 8 = 3 bytes.
    op.dummy = {u8(nor->read_dummy * nor_proto_addr_lines(p) / 8), nor_proto_addr_lines(p)};
    op.data.buswidth = nor_proto_data_lines(p);
    op.data.dir = SPI_MEM_DATA_IN;
    op.data.nbytes = unsigned(len);
    op.data.buf = buf;
    return nor_mem_transfer(nor, &op, buf);
}

namespace {

ssize_t nor_mem_write(spi_nor_chip* nor, u64 to, size_t len, const u8* buf)
{
    if (!nor->spimem)
        return nor->write(nor, to, len, buf);
    u32 p = nor->write_proto;
    spi_mem_op op{};
    op.cmd = {nor_proto_cmd_lines(p), nor->program_opcode};
    op.addr = {nor->addr_width, nor_proto_addr_lines(p), to};
    // In an auto-address-increment sequence only the first word carries an address. The chip
    // counts on from there, so later words go out with no address bytes.
    if (nor->program_opcode == OP_AAI_WP && nor->sst_write_second)
        op.addr.nbytes = 0;
    op.data.buswidth = nor_proto_data_lines(p);
    op.data.dir = SPI_MEM_DATA_OUT;
    op.data.nbytes = unsigned(len);
    op.data.buf = const_cast<u8*>(buf);
    return nor_mem_transfer(nor, &op, const_cast<u8*>(buf));
}

}  // namespace

// ---- register commands ----

int nor_read_sr(spi_nor_chip* nor, u8* sr)
{
    int ret = nor_reg_read(nor, OP_RDSR, sr, 1);
    if (ret)
        pr_err("error %d reading SR\n", ret);
    return ret;
}

int nor_write_sr(spi_nor_chip* nor, u8 sr) { return nor_reg_write(nor, OP_WRSR, &sr, 1); }

int nor_read_cr(spi_nor_chip* nor, u8* cr) { return nor_reg_read(nor, OP_RDCR, cr, 1); }

// Sets the chip's write-enable latch. The chip drops it when a program, erase or status write
// completes, so each such command needs a fresh one; the SST word sequence is the exception.
int nor_write_enable(spi_nor_chip* nor) { return nor_reg_write(nor, OP_WREN, nullptr, 0); }

int nor_write_disable(spi_nor_chip* nor) { return nor_reg_write(nor, OP_WRDI, nullptr, 0); }

namespace {

// 1 ready, 0 busy, or an error.
int nor_sr_ready(spi_nor_chip* nor)
{
    u8 sr;
    int ret = nor_read_sr(nor, &sr);
    if (ret)
        return ret;
    // The error bits are looked at before the busy bit, and only on chips flagged as having the
    // clear command. They stay set until cleared, so without OP_CLSR the next operation's polling
    // would report this failure again.
    if ((nor->flags & NOR_F_USE_CLSR) && (sr & (SR_E_ERR | SR_P_ERR))) {
        if (sr & SR_E_ERR)
            dev_err(nor->dev, "Erase Error occurred\n");
        else
            dev_err(nor->dev, "Programming Error occurred\n");
        (void)nor_reg_write(nor, OP_CLSR, nullptr, 0);
        return -EIO;
    }
    return !(sr & SR_WIP);
}

// Same contract as nor_sr_ready, but the polarity is reversed: a set FSR_READY means idle, whereas
// a set SR_WIP means busy. Failure bits turn into -EIO and are cleared so that they do not fail
// the next poll.
int nor_fsr_ready(spi_nor_chip* nor)
{
    u8 fsr;
    int ret = nor_reg_read(nor, OP_RDFSR, &fsr, 1);
    if (ret) {
        pr_err("error %d reading FSR\n", ret);
        return ret;
    }
    if (fsr & (FSR_E_ERR | FSR_P_ERR)) {
        if (fsr & FSR_E_ERR)
            dev_err(nor->dev, "Erase operation failed.\n");
        else
            dev_err(nor->dev, "Program operation failed.\n");
        if (fsr & FSR_PT_ERR)
            dev_err(nor->dev, "Attempted to modify a protected sector.\n");
        (void)nor_reg_write(nor, OP_CLFSR, nullptr, 0);
        return -EIO;
    }
    return (fsr & FSR_READY) ? 1 : 0;
}

int nor_xsr_ready(spi_nor_chip* nor)
{
    u8 xsr;
    int ret = nor_reg_read(nor, OP_XRDSR, &xsr, 1);
    if (ret) {
        dev_err(nor->dev, "error %d reading XRDSR\n", ret);
        return ret;
    }
    return (xsr & XSR_RDY) ? 1 : 0;
}

// Combines the status sources the chip has: 1 when all report idle, 0 when one is still busy,
// negative on error. A chip without a flag status register counts as ready on that side.
int nor_ready(spi_nor_chip* nor)
{
    int sr = (nor->flags & NOR_F_XSR_READY) ? nor_xsr_ready(nor) : nor_sr_ready(nor);
    if (sr < 0)
        return sr;
    int fsr = (nor->flags & NOR_F_USE_FSR) ? nor_fsr_ready(nor) : 1;
    if (fsr < 0)
        return fsr;
    return sr && fsr;
}

}  // namespace

// Polls until the chip is idle and returns 0, a polling error, or -ETIMEDOUT after `ticks`
// jiffies.
int nor_wait_ready(spi_nor_chip* nor, unsigned long ticks)
{
    unsigned long deadline = jiffies + ticks;
    for (;;) {
        // The clock is sampled before the poll, so the status is read once more after the deadline
        // has passed. A task that was scheduled out for a long time therefore does not report a
        // timeout for a chip that has finished meanwhile.
        bool timed_out = time_after(jiffies, deadline);
        int ret = nor_ready(nor);
        if (ret < 0)
            return ret;
        if (ret)
            return 0;
        if (timed_out)
            break;
        _cond_resched();
    }
    dev_err(nor->dev, "flash operation timed out\n");
    return -ETIMEDOUT;
}

// Writes both registers with one OP_WRSR, status byte first and configuration byte second, then
// waits for the chip to finish. A failed write comes back as -EINVAL whatever the underlying error
// was.
int nor_write_status_config(spi_nor_chip* nor, u8 sr, u8 cr)
{
    int ret = nor_write_enable(nor);
    if (ret)
        return ret;
    u8 regs[2] = {sr, cr};
    if (nor_reg_write(nor, OP_WRSR, regs, 2)) {
        dev_err(nor->dev, "error while writing configuration register\n");
        return -EINVAL;
    }
    ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT);
    if (ret)
        dev_err(nor->dev, "timeout while writing configuration register\n");
    return ret;
}

// ---- the operation bracket ----

namespace {

// True for boards whose reset does not reach the flash, unless the chip has 4-byte opcodes. Those
// opcodes need no address mode, so there is no mode to put back.
bool nor_reset_hack(const spi_nor_chip* nor)
{
    return (nor->flags & (NOR_F_BROKEN_RESET | NOR_F_4B_OPCODES)) == NOR_F_BROKEN_RESET;
}

int nor_enter_op(spi_nor_chip* nor, nor_op_kind kind)
{
    mutex_lock(&nor->lock);
    if (nor->prepare) {
        int ret = nor->prepare(nor, kind);
        if (ret) {
            dev_err(nor->dev, "failed in the preparation.\n");
            mutex_unlock(&nor->lock);
            return ret;
        }
    }
    return 0;
}

void nor_leave_op(spi_nor_chip* nor, nor_op_kind kind)
{
    if (nor->unprepare)
        nor->unprepare(nor, kind);
    mutex_unlock(&nor->lock);
}

}  // namespace

// Takes the lock, runs the prepare hook and, under the reset hack, sets the address width for an
// operation ending at `end`. On failure everything is already undone, so nor_end must be called
// only after a 0 return.
int nor_begin(spi_nor_chip* nor, nor_op_kind kind, u64 end)
{
    int ret = nor_enter_op(nor, kind);
    if (ret)
        return ret;
    if (nor_reset_hack(nor)) {
        ret = nor_switch_addr_width(nor, end);
        if (ret) {
            nor_leave_op(nor, kind);
            return ret;
        }
    }
    return 0;
}

// Undoes nor_begin in reverse order. The mode switch sends commands to the chip, so it has to come
// before the lock is released.
void nor_end(spi_nor_chip* nor, nor_op_kind kind)
{
    if (nor_reset_hack(nor))
        (void)nor_switch_addr_width(nor, 0);
    nor_leave_op(nor, kind);
}

// Translates a linear address for chips that number their bytes differently. Loops keep counting
// in linear addresses and convert just before each command.
u64 nor_convert(spi_nor_chip* nor, u64 addr)
{
    return nor->params.convert_addr ? nor->params.convert_addr(nor, u32(addr)) : addr;
}

// ---- read and program ----

int nor_mtd_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    spi_nor_chip* nor = mtd_to_spi_nor(mtd);
    int ret = nor_begin(nor, NOR_OPS_READ, from + len);
    if (ret)
        return ret;
    while (len) {
        ssize_t n = nor_mem_read(nor, nor_convert(nor, from), len, buf);
        // A transfer that moves nothing would make this loop spin forever, so it is treated as an
        // I/O error.
        if (n == 0) {
            ret = -EIO;
            break;
        }
        if (n < 0) {
            ret = int(n);
            break;
        }
        // A hook that claims more than was asked would make `len` wrap around to a huge value, so
        // the count is clamped.
        if (size_t(n) > len) {
            WARN_ON(1);
            n = ssize_t(len);
        }
        *retlen += size_t(n);
        buf += n;
        from += u64(n);
        len -= size_t(n);
    }
    nor_end(nor, NOR_OPS_READ);
    return ret;
}

// Programs page by page, because a program command that runs past the end of a page wraps to its
// start. With 256-byte pages, 0x120 bytes at 0x1f0 go out as 16, 256 and 16 bytes. A short
// transfer just makes the next chunk start where it stopped.
int nor_mtd_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    spi_nor_chip* nor = mtd_to_spi_nor(mtd);
    int ret = nor_begin(nor, NOR_OPS_WRITE, to + len);
    if (ret)
        return ret;
    u32 page = nor->page_size;
    for (size_t i = 0; i < len;) {
        u64 addr = to + i;
        u32 page_offset;
        if (!(page & (page - 1)))
            page_offset = u32(addr) & (page - 1);
        else
            (void)u64_div_rem32(addr, page, &page_offset);
        size_t chunk = page - page_offset;
        if (chunk > len - i)
            chunk = len - i;
        if ((ret = nor_write_enable(nor)))
            break;
        ssize_t n = nor_mem_write(nor, nor_convert(nor, addr), chunk, buf + i);
        if (n <= 0) {
            ret = n ? int(n) : -EIO;
            break;
        }
        // The bytes are counted in *retlen only once the chip has finished programming them
        // without an error.
        if ((ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT)))
            break;
        *retlen += size_t(n);
        i += size_t(n);
    }
    nor_end(nor, NOR_OPS_WRITE);
    return ret;
}

namespace {

// Sends one byte or one word and waits for it. Enabling writes is left to the caller, since a word
// sequence needs that once at its start and not before each word.
int sst_write_unit(spi_nor_chip* nor, u64 to, const u8* buf, size_t n)
{
    ssize_t w = nor_mem_write(nor, to, n, buf);
    if (w < 0)
        return int(w);
    if (size_t(w) != n)
        dev_warn(nor->dev, n == 1 ? "While writing 1 byte written %i bytes\n"
                                  : "While writing 2 bytes written %i bytes\n",
                 int(w));
    return nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT);
}

}  // namespace

// Word programs need an even address, so an odd first byte and a leftover last byte are programmed
// singly. Six bytes at 0x1001 become one byte at 0x1001, words at 0x1002 and 0x1004, and one byte
// at 0x1006. `i` indexes the buffer while `to` follows the chip address.
int nor_mtd_sst_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    spi_nor_chip* nor = mtd_to_spi_nor(mtd);
    int ret = nor_begin(nor, NOR_OPS_WRITE, to + len);
    if (ret)
        return ret;
    size_t i = size_t(to & 1);
    size_t written = 0;  // bytes programmed so far, whatever ends the sequence
    do {
        if ((ret = nor_write_enable(nor)))
            break;
        nor->sst_write_second = false;
        if (to & 1) {
            nor->program_opcode = OP_BP;
            if ((ret = sst_write_unit(nor, to, buf, 1)))
                break;
            written = 1;
            to++;
            // The byte program cleared the write-enable latch: without it the chip would
            // ignore the word programs that follow.
            if (len > 2 && (ret = nor_write_enable(nor)))
                break;
        }
        for (; len && i < len - 1; i += 2) {
            nor->program_opcode = OP_AAI_WP;
            if ((ret = sst_write_unit(nor, to, buf + i, 2)))
                break;
            written = i + 2;
            to += 2;
            // From the second word on, nor_mem_write leaves the address out.
            nor->sst_write_second = true;
        }
        if (ret)
            break;
        nor->sst_write_second = false;
        // Write disable is what ends the auto-increment sequence. Until then the chip would not
        // accept the byte program for the last byte, which in turn needs its own write enable.
        if ((ret = nor_write_disable(nor)) || (ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT)))
            break;
        if (i < len) {
            if ((ret = nor_write_enable(nor)))
                break;
            nor->program_opcode = OP_BP;
            if ((ret = sst_write_unit(nor, to, buf + i, 1)))
                break;
            written = i + 1;
            if ((ret = nor_write_disable(nor)))
                break;
            i++;
        }
    } while (false);
    // Reached on error exits too: a stale flag would make a later sequence send its first word
    // without an address.
    nor->sst_write_second = false;
    *retlen += written;
    nor_end(nor, NOR_OPS_WRITE);
    return ret;
}

// ---- erase ----

namespace {

// Starts one erase with the current erase_opcode. Write enable before it and waiting after it are
// the caller's part.
int nor_erase_at(spi_nor_chip* nor, u64 addr)
{
    addr = nor_convert(nor, addr);
    if (nor->erase)
        return nor->erase(nor, addr);
    if (nor->spimem) {
        spi_mem_op op{};
        op.cmd = {1, nor->erase_opcode};
        op.addr = {nor->addr_width, 1, addr};
        return spi_mem_exec_op(nor->spimem, &op);
    }
    u8 bytes[4];
    // The address goes out most significant byte first: 0x012345 with a width of 3 is sent as 01
    // 23 45.
    for (unsigned i = 0; i < nor->addr_width; i++)
        bytes[i] = u8(addr >> (8 * (nor->addr_width - 1 - i)));
    return nor_reg_write(nor, nor->erase_opcode, bytes, nor->addr_width);
}

int nor_erase_chip(spi_nor_chip* nor)
{
    int ret = nor_write_enable(nor);
    if (ret)
        return ret;
    if (nor_reg_write(nor, OP_CHIP_ERASE, nullptr, 0))
        return -EIO;
    // The time allowed grows with the chip, one default timeout for each 2 MiB: 16 MiB gives 8
    // units and eight times the default. Chips below 4 MiB get the default itself.
    u64 units = nor->mtd.size >> 21;
    unsigned long timeout = NOR_DEFAULT_TIMEOUT;
    if (units > 1)
        timeout = NOR_DEFAULT_TIMEOUT * (unsigned long)units;
    ret = nor_wait_ready(nor, timeout);
    if (ret)
        return ret;
    return nor_write_disable(nor);
}

// A run of `count` equal erase commands, each moving the address on by `size` bytes.
struct nor_erase_cmd {
    u8 opcode;
    u32 size;
    u32 count;
};

// The region holding `addr`, or null.
const nor_erase_region* nor_find_region(const nor_erase_map* map, u64 addr)
{
    const nor_erase_region* r = map->regions;
    for (;;) {
        if (addr >= nor_region_start(r) && addr < nor_region_end(r))
            return r;
        if (nor_region_is_last(r))
            return nullptr;
        r++;
    }
}

// Picks the largest erase that fits, relying on erase_type being sorted by ascending size. With 4
// KiB and 64 KiB types, address 0xf000 and length 0x12000 give 4 KiB (0xf000 is not 64 KiB
// aligned), then 64 KiB at 0x10000, then 4 KiB at 0x20000. Null means that nothing fits.
const nor_erase_type* nor_pick_erase_type(const nor_erase_map* map, const nor_erase_region* r,
                                          u64 addr, u64 len)
{
    u8 types = u8(r->offset & NOR_REGION_TYPE_MASK);
    bool overlaid = r->offset & NOR_REGION_OVERLAID;
    for (int i = NOR_ERASE_TYPES - 1; i >= 0; i--) {
        const nor_erase_type* t = &map->erase_type[i];
        if (!(types & (1u << i)) || !t->size)
            continue;
        // In an overlaid region one command clears the whole region, so the region's size has to
        // fit in `len`, not the type's nominal size.
        if (overlaid) {
            if (r->size <= len)
                return t;
            continue;
        }
        if (t->size <= len && !(addr & t->size_mask))
            return t;
    }
    return nullptr;
}

// *addr moves on only after an erase has completed, so the next batch continues exactly where this
// one ended.
int nor_run_cmds(spi_nor_chip* nor, const nor_erase_cmd* cmds, unsigned n, u64* addr)
{
    for (unsigned c = 0; c < n; c++) {
        nor->erase_opcode = cmds[c].opcode;
        for (u32 k = 0; k < cmds[c].count; k++) {
            int ret = nor_write_enable(nor);
            if (!ret)
                ret = nor_erase_at(nor, *addr);
            if (!ret)
                ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT);
            if (ret)
                return ret;
            *addr += cmds[c].size;
        }
    }
    return 0;
}

// Erases over a map whose regions accept different erase types. `addr` runs ahead while a batch is
// planned; `run_addr` follows as the batch is executed.
int nor_erase_multi(spi_nor_chip* nor, u64 addr, u64 len)
{
    const nor_erase_map* map = &nor->params.erase_map;
    const nor_erase_region* r = nor_find_region(map, addr);
    if (!r)
        return -EINVAL;
    auto* cmds = static_cast<nor_erase_cmd*>(kmalloc_array(NOR_ERASE_CMDS_MAX, sizeof(nor_erase_cmd), GFP_KERNEL));
    if (!cmds)
        return -ENOMEM;
    u64 run_addr = addr;
    int ret = 0;
    while (len && !ret) {
        unsigned n = 0;
        // Build one batch of commands, then run it.
        while (len) {
            const nor_erase_type* t = nor_pick_erase_type(map, r, addr, len);
            if (!t) {
                ret = -EINVAL;
                break;
            }
            bool overlaid = r->offset & NOR_REGION_OVERLAID;
            u32 size = overlaid ? u32(r->size) : t->size;
            // Consecutive erases with the same opcode and size share one entry. Overlaid erases
            // each get their own.
            if (n && !overlaid && cmds[n - 1].opcode == t->opcode && cmds[n - 1].size == size) {
                cmds[n - 1].count++;
            } else {
                // The batch is full. `addr` and `len` have not moved for this erase, so it is
                // picked again as the first of the next batch.
                if (n == NOR_ERASE_CMDS_MAX)
                    break;
                cmds[n++] = {t->opcode, size, 1};
            }
            addr += size;
            len -= size;
            // The region changes only while bytes remain, so an erase ending exactly at the end of
            // the chip does not look past the last region.
            if (len && addr >= nor_region_end(r)) {
                if (nor_region_is_last(r)) {
                    ret = -EINVAL;
                    break;
                }
                r++;
            }
        }
        // A planning error drops the current batch before any of it runs, but batches already
        // executed stay erased.
        if (ret)
            break;
        ret = nor_run_cmds(nor, cmds, n, &run_addr);
    }
    kfree(cmds);
    if (!ret)
        ret = nor_write_disable(nor);
    return ret;
}

}  // namespace

int nor_mtd_erase(mtd_device* mtd, erase_info* instr)
{
    spi_nor_chip* nor = mtd_to_spi_nor(mtd);
    u64 addr = instr->addr, len = instr->len;
    const nor_erase_map* map = &nor->params.erase_map;
    // This length check suits uniform maps only. On other maps nor_erase_multi returns -EINVAL
    // when no erase type fits.
    if (map->uniform_erase_type) {
        u32 rem;
        (void)u64_div_rem32(len, mtd->erasesize, &rem);
        if (rem)
            return -EINVAL;
    }
    int ret = nor_begin(nor, NOR_OPS_ERASE, addr + len);
    if (ret)
        return ret;
    if (len == mtd->size && mtd->size < (u64(1) << 32) && !(nor->flags & NOR_F_NO_CHIP_ERASE)) {
        ret = nor_erase_chip(nor);
    } else if (map->uniform_erase_type) {
        // The step is mtd->erasesize, so nor->erase_opcode has to be the command that erases
        // exactly that many bytes.
        while (len) {
            if ((ret = nor_write_enable(nor)) || (ret = nor_erase_at(nor, addr)) ||
                (ret = nor_wait_ready(nor, NOR_DEFAULT_TIMEOUT)))
                break;
            addr += mtd->erasesize;
            len -= mtd->erasesize;
        }
        if (!ret)
            ret = nor_write_disable(nor);
    } else {
        ret = nor_erase_multi(nor, addr, len);
    }
    nor_end(nor, NOR_OPS_ERASE);
    return ret;
}

}  // namespace varnu
