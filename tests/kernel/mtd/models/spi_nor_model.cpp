// The SPI NOR chip model (see spi_nor_model.h).
#include "spi_nor_model.h"

#include <varnu/kernel.h>
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/jiffies.h>
#include <varnu/ktl/new.h>
#include <varnu/mutex.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu::test {

namespace {

// Plays the chip's side of the SPI memory operations. The controller hooks recover the model from
// the embedded spi_mem, and exec logs each operation, checks its data direction, then sorts it
// into read, program, erase or register command. Programs and erases share the write-enable latch,
// the protected range and the busy count, all kept in the model, so the order of commands matters:
// a write enable must come before each change, except within an auto-address-increment run. Init
// must succeed before the hooks are used, and release drops the device and its controller
// together.
spi_nor_model* model_of(spi_mem* mem) { return container_of(mem, &spi_nor_model::mem); }

bool is_read(u8 op)
{
    switch (op) {
    case 0x03: case 0x0b: case 0x3b: case 0x6b: case 0xbb: case 0xeb: case 0x8b:
    case 0x13: case 0x0c: case 0x3c: case 0x6c: case 0xbc: case 0xec: case 0x7c:
        return true;
    default:
        return false;
    }
}

bool is_program(u8 op)
{
    switch (op) {
    case 0x02: case 0x32: case 0x38: case 0x82: case 0x12: case 0x34: case 0x3e: case 0x84:
        return true;
    default:
        return false;
    }
}

// Opcodes whose address is always 4 bytes.
bool is_4byte_form(u8 op)
{
    switch (op) {
    case 0x13: case 0x0c: case 0x3c: case 0x6c: case 0xbc: case 0xec: case 0x7c:
    case 0x12: case 0x34: case 0x3e: case 0x84: case 0x21: case 0x5c: case 0xdc:
        return true;
    default:
        return false;
    }
}

// 0 when the opcode is no erase.
u32 erase_size(const spi_nor_model* m, u8 op)
{
    // The test's table is searched first, so an entry there overrides the built-in size of the
    // same opcode; size 0 marks an unused slot.
    for (const spi_nor_model_erase& e : m->extra_erase)
        if (e.size && e.opcode == op)
            return e.size;
    switch (op) {
    case 0x20: case 0x21: return 4096;
    case 0x52: case 0x5c: return 32768;
    case 0xd8: case 0xdc: return m->sector_size;
    case 0xd7: return m->s3an ? 0 : 4096;  // the Spartan parts read their status with it
    case 0x50: return m->s3an ? m->sector_size : 0;
    default: return 0;
    }
}

// Gives the full array address, or counts the mismatch and returns false. Opcodes with a fixed
// 4-byte form need four bytes in either mode. For a 3-byte address the extended address register
// supplies bits 24 and up: `ear` 1 with 0x001234 gives 0x01001234.
bool check_address(spi_nor_model* m, const spi_mem_op* op, u64* addr)
{
    u8 want = is_4byte_form(op->cmd.opcode) || m->mode4 ? 4 : 3;
    if (op->addr.nbytes != want) {
        m->bad_addressing++;
        return false;
    }
    *addr = op->addr.val;
    if (want == 3)
        *addr |= u64(m->ear) << 24;
    return true;
}

// Both ranges are half-open, so touching ends do not overlap. If protection starts at 0xF0000,
// 0x100 bytes at 0xEFF00 are still allowed.
bool in_protected(const spi_nor_model* m, u64 addr, u64 len)
{
    u64 ofs, plen;
    spi_nor_model_protected(m, &ofs, &plen);
    return plen && addr < ofs + plen && addr + len > ofs;
}

void start_busy(spi_nor_model* m) { m->busy_left = m->busy_polls; }

// The error bits stick until the driver clears them, with 0x30 for the status register and 0x50
// for flag status.
void program_fail(spi_nor_model* m, bool erase)
{
    if (m->clsr)
        m->sr |= erase ? 0x20 : 0x40;
    m->fsr |= erase ? 0x20 : 0x10;
}

// Needs `len` of at least 1, which exec ensures, because the page check uses the last byte's
// address. A latched program makes the chip busy even when it then fails or is refused.
void do_program(spi_nor_model* m, u64 addr, const u8* data, unsigned len)
{
    if (!m->wel) {
        m->unlatched++;
        return;
    }
    m->programs++;
    // An auto-address-increment run keeps the latch, so its later words need no new write enable;
    // command 0x04 ends both.
    if (!m->aai)
        m->wel = false;
    start_busy(m);
    if (m->fail_program) {
        m->fail_program = false;
        program_fail(m, false);
        return;
    }
    // With 256-byte pages, 0x20 bytes at 0x1F0 run from page 1 into page 2 (last byte 0x20F) and
    // are dropped.
    if (addr / m->page_size != (addr + len - 1) / m->page_size || addr + len > m->size) {
        m->page_overruns++;
        return;
    }
    if (in_protected(m, addr, len)) {
        m->protected_hits++;
        m->fsr |= 0x02;
        program_fail(m, false);
        return;
    }
    for (unsigned i = 0; i < len; i++)
        m->array[addr + i] &= data[i];
}

void do_erase(spi_nor_model* m, u64 addr, u64 len)
{
    if (!m->wel) {
        m->unlatched++;
        return;
    }
    m->wel = false;
    start_busy(m);
    // Rounds down to the start of the unit, so 0x12345 with a 4096-byte erase becomes 0x12000. The
    // mask works only for power-of-two sizes, and the protection check below must see the rounded
    // range.
    addr &= ~(len - 1);
    if (addr + len > m->size || in_protected(m, addr, len)) {
        m->protected_hits++;
        m->fsr |= 0x02;
        program_fail(m, true);
        return;
    }
    m->erases++;
    memset(m->array + addr, 0xff, len);
}

u8 read_sr(spi_nor_model* m)
{
    if (m->ticks_per_poll)
        jiffies_64 += m->ticks_per_poll;
    u8 sr = m->sr & ~1u;
    if (m->wel)
        sr |= 0x02;
    // Each call uses up one busy poll: with `busy_polls` 2, two reads show busy and the third
    // shows ready.
    if (m->stuck_busy || m->busy_left) {
        if (m->busy_left)
            m->busy_left--;
        sr |= 1;
    }
    return sr;
}

void write_sr(spi_nor_model* m, const u8* data, unsigned len)
{
    if (!m->wel) {
        m->unlatched++;
        return;
    }
    m->wel = false;
    // Bits outside `sr_writable` keep their old value. The configuration register changes only
    // when a second byte is sent.
    m->sr = u8((m->sr & ~m->sr_writable) | (data[0] & m->sr_writable));
    if (len > 1)
        m->cr = data[1];
    start_busy(m);
}

int exec(spi_mem* mem, const spi_mem_op* op)
{
    spi_nor_model* m = model_of(mem);
    u8 opc = op->cmd.opcode;
    // Logged before any check, so failed and rejected operations appear too. Once the log is full,
    // operations still run but are no longer recorded.
    if (m->nlog < sizeof(m->log) / sizeof(m->log[0]))
        m->log[m->nlog++] = {opc, op->addr.nbytes, op->addr.val, op->dummy.nbytes, op->data.nbytes,
                             op->cmd.buswidth, op->addr.buswidth, op->data.buswidth};
    if (m->fail_opcode == opc)
        return -EIO;
    u8* in = op->data.dir == SPI_MEM_DATA_IN ? static_cast<u8*>(op->data.buf) : nullptr;
    const u8* out = op->data.dir == SPI_MEM_DATA_OUT ? static_cast<const u8*>(op->data.buf) : nullptr;
    unsigned n = op->data.nbytes;
    u64 addr;
    // A command the chip answers needs an input phase; one it takes bytes for, an output
    // phase with at least one byte. A driver that mixes them up gets an error, as from a
    // controller that cannot run such an operation.
    bool answers = is_read(opc) || opc == 0x9f || opc == 0x5a || opc == 0x05 || opc == 0x35 ||
                   opc == 0x3f || opc == 0x70 || (opc == 0xd7 && m->s3an);
    bool takes = is_program(opc) || opc == 0xad || opc == 0x01 || opc == 0x3e || opc == 0x17 || opc == 0xc5;
    // The handlers below use `in` and `out` without null checks and rely on this test. An
    // answering command with no data bytes passes, since its handler then stores nothing.
    if ((answers && n && (op->data.dir != SPI_MEM_DATA_IN || !in)) ||
        (takes && (op->data.dir != SPI_MEM_DATA_OUT || !n || !out)))
        return -EIO;

    if (is_read(opc)) {
        if (!check_address(m, op, &addr))
            return -EIO;
        for (unsigned i = 0; i < n; i++)
            in[i] = addr + i < m->size ? m->array[addr + i] : 0xff;
        return 0;
    }
    if (is_program(opc)) {
        if (!check_address(m, op, &addr))
            return -EIO;
        do_program(m, addr, out, n);
        return 0;
    }
    if (opc == 0xad) {
        if (op->addr.nbytes) {
            if (!check_address(m, op, &addr))
                return -EIO;
            // Set before do_program runs, so that the first word already keeps the latch. After
            // two bytes at 0x100, the next command carries no address and lands at 0x102.
            m->aai = true;
            m->aai_addr = addr;
        } else if (!m->aai) {
            m->bad_addressing++;
            return -EIO;
        }
        do_program(m, m->aai_addr, out, n);
        m->aai_addr += n;
        return 0;
    }
    // Comes before the switch because 0x50 and 0xD7 depend on the part: erase_size returns 0 when
    // they are register commands, and they then fall through to their cases below.
    if (u32 es = erase_size(m, opc)) {
        if (!check_address(m, op, &addr))
            return -EIO;
        do_erase(m, addr, es);
        return 0;
    }
    switch (opc) {
    case 0x9f:
        for (unsigned i = 0; i < n; i++)
            in[i] = i < 6 ? m->id[i] : 0;
        return 0;
    case 0x5a:
        if (op->addr.nbytes != 3 || op->dummy.nbytes != 1) {
            m->bad_addressing++;
            return -EIO;
        }
        if (m->fail_sfdp_addr >= 0 && op->addr.val == u64(m->fail_sfdp_addr))
            return -EIO;
        for (unsigned i = 0; i < n; i++)
            in[i] = op->addr.val + i < m->sfdp_len ? m->sfdp[op->addr.val + i] : 0xff;
        return 0;
    case 0x05:
        // Every byte of a longer status read counts as a separate poll.
        for (unsigned i = 0; i < n; i++)
            in[i] = read_sr(m);
        return 0;
    case 0x01: write_sr(m, out, n); return 0;
    case 0x35: if (n) in[0] = m->cr; return 0;
    case 0x3f: if (n) in[0] = m->sr2; return 0;
    case 0x3e:
        if (!m->wel) {
            m->unlatched++;
            return 0;
        }
        m->wel = false;
        m->sr2 = out[0];
        return 0;
    case 0x70:
        // The ready bit is worked out at read time, and only `stuck_busy` holds it back;
        // `busy_left` is not consulted.
        if (n)
            in[0] = u8(m->fsr | ((m->fsr_ready_bit && !m->stuck_busy) ? 0x80 : 0));
        return 0;
    case 0x50: m->fsr &= 0x80; return 0;
    case 0x30: m->sr &= u8(~0x60); return 0;
    case 0xd7: if (n) in[0] = m->xsr; return 0;
    case 0x06: m->wel = true; return 0;
    case 0x04:
        m->wel = false;
        m->aai = false;
        return 0;
    case 0xb7: m->mode4 = true; return 0;
    case 0xe9: m->mode4 = false; return 0;
    case 0x17: m->mode4 = out[0] & 0x80; return 0;
    case 0xc5:
        if (!m->wel) {
            m->unlatched++;
            return 0;
        }
        m->wel = false;
        m->ear = out[0];
        return 0;
    case 0xc7:
    case 0x60:
        if (!m->wel) {
            m->unlatched++;
            return 0;
        }
        m->wel = false;
        if (in_protected(m, 0, m->size)) {
            m->protected_hits++;
            return 0;
        }
        m->chip_erases++;
        memset(m->array, 0xff, m->size);
        start_busy(m);
        return 0;
    default:
        return -EOPNOTSUPP;
    }
}

bool supports(spi_mem* mem, const spi_mem_op* op)
{
    spi_nor_model* m = model_of(mem);
    if (m->refuse_4byte && op->addr.nbytes == 4)
        return false;
    if (m->max_lines && (op->cmd.buswidth > m->max_lines || op->addr.buswidth > m->max_lines ||
                         op->data.buswidth > m->max_lines))
        return false;
    return true;
}

// Only shortens the data phase; the caller has to issue further operations for the rest.
int adjust(spi_mem* mem, spi_mem_op* op)
{
    spi_nor_model* m = model_of(mem);
    if (m->max_transfer && op->data.nbytes > m->max_transfer)
        op->data.nbytes = m->max_transfer;
    return 0;
}

}  // namespace

const spi_controller_mem_ops spi_nor_model_ops = {.adjust_op_size = adjust, .supports_op = supports, .exec_op = exec};

namespace {

// Runs when the last device reference goes. The controller is freed first, because its pointer
// lives in the device, and the destructor is called by hand to match the placement new in init.
void model_spi_release(device* dev)
{
    spi_device* spi = to_spi_device(dev);
    kfree(spi->controller);
    spi->~spi_device();
    kfree(spi);
}

}  // namespace

// The three BP bits, inverted, give the shift: 0x1C protects the whole chip, and each step down
// halves the range. On an 8 MiB chip, 0x04 shifts by 6 and protects 128 KiB, from 0x7E0000 or,
// with bottom protection selected, from 0.
void spi_nor_model_protected(const spi_nor_model* m, u64* ofs, u64* len)
{
    u8 bp = m->sr & 0x1c;
    if (!bp) {
        *ofs = *len = 0;
        return;
    }
    *len = m->size >> ((bp ^ 0x1c) >> 2);
    *ofs = (m->has_tb && (m->sr & 0x20)) ? 0 : m->size - *len;
}

bool spi_nor_model_init(spi_nor_model* m, const u8* id, u64 size, u32 page_size, u32 sector_size)
{
    // Wipes everything, so a test must set its SFDP data and knobs after this call.
    memset(m, 0, sizeof(*m));
    memcpy(m->id, id, 6);
    m->size = size;
    m->page_size = page_size;
    m->sector_size = sector_size;
    m->array = static_cast<u8*>(kvmalloc(size, GFP_KERNEL));
    if (!m->array)
        return false;
    memset(m->array, 0xff, size);
    m->sr_writable = 0xfe;
    m->fsr_ready_bit = true;
    // Zero would be a valid opcode and SFDP address, so -1 stands for none.
    m->fail_opcode = -1;
    m->fail_sfdp_addr = -1;
    void* c = kzalloc(sizeof(spi_controller), GFP_KERNEL);
    void* s = kzalloc(sizeof(spi_device), GFP_KERNEL);
    if (!c || !s) {
        kfree(c);
        kfree(s);
        kvfree(m->array);
        // Clearing the pointer lets a release after a failed init do nothing.
        m->array = nullptr;
        return false;
    }
    m->ctlr = static_cast<spi_controller*>(c);  // zeroed: the record's initial state
    mutex_init(&m->ctlr->io_mutex);
    mutex_init(&m->ctlr->bus_lock_mutex);
    m->ctlr->mem_ops = &spi_nor_model_ops;
    m->spi = new (s) spi_device();
    // Takes the first reference, which spi_nor_model_release drops; from here the device must go
    // through put_device, not a plain kfree.
    device_initialize(&m->spi->dev);
    m->spi->dev.release = model_spi_release;
    m->spi->controller = m->spi->master = m->ctlr;
    (void)strscpy(m->spi->modalias, "spi-nor", sizeof(m->spi->modalias));
    m->mem.spi = m->spi;
    m->mem.name = "spi0.0";
    return true;
}

void spi_nor_model_release(spi_nor_model* m)
{
    kvfree(m->array);
    m->array = nullptr;
    // Null after a failed init. Managed resources are released while the device still exists,
    // before its reference is dropped.
    if (m->spi) {
        (void)devres_release_device(&m->spi->dev);
        put_device(&m->spi->dev);  // frees the device and the controller
    }
    m->spi = nullptr;
    m->ctlr = nullptr;
}

}  // namespace varnu::test
