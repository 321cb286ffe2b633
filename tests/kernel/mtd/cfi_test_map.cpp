// A test-only chip driver for the emulator's CFI NOR flash and the map that binds it: the
// runner (qemu-run.sh --pflash) backs the machine's parallel flash with a file and writes a
// test-only tree node "varnu,test-cfi-flash" with its window ("reg") and "bank-width". The map
// is set up with simple_map_init and probed through the chip-driver registry by name; the chip
// driver asks the chip for its query table, takes the size and the first erase region from it,
// returns the chip to reading its array and hands out an MTD device. A chip of the Intel/Sharp
// command set (0x0001, what the emulator models) also programs and erases, so that JFFS2 and
// UBI run on it and a power cut can be the end of the emulator, the file kept for the next
// boot; other command sets stay read-only. A "partitions" child of the node divides it as a
// board's tree would.
//
// What it chose, as no product driver drives CFI: the query command 0x98 at address 0x55, the
// "QRY" signature at 0x10-0x12, the primary command set at 0x13, the size as a power of two at
// 0x27 and the first erase region at 0x2D-0x30 (blocks - 1, then the block size in units of
// 256 bytes), each one byte in the low lane of a bank-width word; back to the array with 0xFF
// (and 0xF0 for the command set 0x0002 parts, which take that reset instead). Programming
// goes through the chip's write buffer, whose size the query table gives at 0x2A (a power of
// two in bytes; 0 for none): 0xE8, the status read until bit 7 says the buffer is free, the
// count of words less one, the words at their addresses, 0xD0, each command at the run's
// first word; a run stays inside one buffer-aligned window of the array. A chip without a
// buffer is programmed one bank-width word at a time (0x40, then the word). Erasing is one
// block at a time (0x20, then 0xD0 at the block). Each ends when bit 7 of the status (read
// with 0x70) is set, and the error bits (erase 5, program 4, low programming voltage 3, locked
// block 1) give -EIO after the status is cleared (0x50). A byte range is programmed as whole
// words whose other lanes keep what the chip holds, and each written byte is the old one ANDed
// with the new: a chip only clears bits, and the emulator's model stores what it is given.
#include "cfi_test_map.h"

#include <varnu/err.h>
#include <varnu/errno.h>
#include <varnu/init.h>
#include <varnu/io.h>
#include <varnu/ktl/new.h>
#include <varnu/mutex.h>
#include <varnu/of.h>
#include <varnu/of_address.h>
#include <varnu/preempt.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

namespace varnu::test {

mtd_device* test_cfi_mtd;

namespace {

constexpr unsigned long CMD_PROGRAM = 0x40;
constexpr unsigned long CMD_BUFFER_PROGRAM = 0xe8;
constexpr unsigned long CMD_BUFFER_CONFIRM = 0xd0;
constexpr unsigned long CMD_ERASE = 0x20;
constexpr unsigned long CMD_ERASE_CONFIRM = 0xd0;
constexpr unsigned long CMD_READ_STATUS = 0x70;
constexpr unsigned long CMD_CLEAR_STATUS = 0x50;
constexpr unsigned long CMD_READ_ARRAY = 0xff;

constexpr u8 SR_READY = 0x80;
constexpr u8 SR_ERASE_ERROR = 0x20;
constexpr u8 SR_PROGRAM_ERROR = 0x10;
constexpr u8 SR_VPP_LOW = 0x08;
constexpr u8 SR_LOCKED = 0x02;

// The emulated chip is ready at the first read; a real one within a block erase's second.
// A chip that never says so is not waited for without end.
constexpr unsigned MAX_STATUS_POLLS = 1u << 22;

// A write goes to the chip in pieces of at most this many bytes, aligned to their size: the
// chip's write buffer when it has one no larger, else this.
constexpr unsigned long MAX_WRITE_CHUNK = 2048;

// The chip's state between command sequences: the array is readable only between them.
struct cfi_chip {
    mutex lock;
    // The write buffer's size in bytes (0: none), and the pieces a write goes in.
    unsigned long buffer_size;
    unsigned long chunk;
    // What a chunk's words hold and are to hold (under lock).
    u8 old[MAX_WRITE_CHUNK];
    u8 now[MAX_WRITE_CHUNK];
};

u8 query_byte(flash_map* map, unsigned at) { return u8(map->read(map, at * unsigned(map->bankwidth)).x[0]); }

// A command to the chip at a byte offset of the window.
void command_at(flash_map* map, unsigned long ofs, unsigned long value)
{
    map_word w;
    w.x[0] = value;
    map->write(map, w, ofs);
}

// A command at a chip address (in bank-width words), as the query table is addressed.
void command(flash_map* map, unsigned at, unsigned long value)
{
    command_at(map, at * unsigned(map->bankwidth), value);
}

// A word as the map's accessors store it, from the bytes it covers.
map_word word_of(const u8* bytes, int bankwidth)
{
    map_word w;
    switch (bankwidth) {
    case 1:
        w.x[0] = bytes[0];
        break;
    case 2: {
        u16 v;
        memcpy(&v, bytes, 2);
        w.x[0] = v;
        break;
    }
    default: {
        u32 v;
        memcpy(&v, bytes, 4);
        w.x[0] = v;
        break;
    }
    }
    return w;
}

// Waits for the operation at ofs to end; its status errors give -EIO with the chip's status
// cleared and the chip back in array mode. On success the chip stays in status mode: the
// next command follows at once, and the caller returns it to the array when it is done.
int wait_ready(flash_map* map, unsigned long ofs, u8 errors, const char* what)
{
    command_at(map, ofs, CMD_READ_STATUS);
    u8 status = 0;
    for (unsigned polls = 0; polls < MAX_STATUS_POLLS; polls++) {
        status = u8(map->read(map, ofs).x[0]);
        if (status & SR_READY)
            break;
        cpu_relax();
    }
    if (status & SR_READY && !(status & errors))
        return 0;
    if (!(status & SR_READY)) {
        pr_err("%s: %s at 0x%08lx never ended\n", map->name, what, ofs);
    } else {
        pr_err("%s: %s at 0x%08lx failed, status 0x%02x\n", map->name, what, ofs, status);
        command_at(map, ofs, CMD_CLEAR_STATUS);
    }
    command_at(map, ofs, CMD_READ_ARRAY);
    return -EIO;
}

flash_map* map_of(mtd_device* mtd) { return static_cast<flash_map*>(mtd->driver_private); }

cfi_chip* chip_of(flash_map* map) { return static_cast<cfi_chip*>(map->fldrv_priv); }

int cfi_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf)
{
    flash_map* map = map_of(mtd);
    mutex_guard g(&chip_of(map)->lock);
    map->copy_from(map, buf, (unsigned long)from, ssize_t(len));
    *retlen = len;
    return 0;
}

constexpr u8 PROGRAM_ERRORS = SR_PROGRAM_ERROR | SR_VPP_LOW | SR_LOCKED;

// Programs the words [from, to) of the chunk read at `first` through the write buffer, in
// one sequence: they lie in one buffer-aligned window. The commands go to the run's first
// word: any address of the block names the block, and the chip takes the buffer's window
// from the address of the count.
int program_buffered(flash_map* map, cfi_chip* chip, unsigned long first, unsigned long from, unsigned long to)
{
    const unsigned long width = unsigned(map->bankwidth);
    command_at(map, from, CMD_BUFFER_PROGRAM);
    u8 status = 0;
    for (unsigned polls = 0; polls < MAX_STATUS_POLLS && !(status & SR_READY); polls++)
        status = u8(map->read(map, from).x[0]);
    if (!(status & SR_READY)) {
        pr_err("%s: the write buffer at 0x%08lx never came free\n", map->name, from);
        command_at(map, from, CMD_READ_ARRAY);
        return -EIO;
    }
    command_at(map, from, (to - from) / width - 1);
    for (unsigned long at = from; at < to; at += width)
        map->write(map, word_of(chip->now + (at - first), map->bankwidth), at);
    command_at(map, from, CMD_BUFFER_CONFIRM);
    return wait_ready(map, from, PROGRAM_ERRORS, "program");
}

// Programs the words of [ofs, ofs + len) that change, len within one chunk: what the chip
// holds is read first, in array mode, and the program follows in status mode, as every
// switch between the modes is costly on the emulator. With a write buffer, the words from the
// first that changes to the last go in one buffered program.
int program_chunk(flash_map* map, cfi_chip* chip, unsigned long ofs, size_t len, const u8* buf)
{
    const unsigned long width = unsigned(map->bankwidth);
    unsigned long first = ofs & ~(width - 1);
    unsigned long last = (ofs + len + width - 1) & ~(width - 1);
    map->copy_from(map, chip->old, first, ssize_t(last - first));
    memcpy(chip->now, chip->old, last - first);
    for (size_t i = 0; i < len; i++)
        chip->now[ofs - first + i] &= buf[i];
    if (chip->buffer_size) {
        unsigned long from = first, to = last;
        while (from < to && !memcmp(chip->now + (from - first), chip->old + (from - first), width))
            from += width;
        while (to > from && !memcmp(chip->now + (to - width - first), chip->old + (to - width - first), width))
            to -= width;
        if (from == to)
            return 0;
        int err = program_buffered(map, chip, first, from, to);
        if (!err)
            command_at(map, from, CMD_READ_ARRAY);
        return err;
    }
    bool programmed = false;
    for (unsigned long at = first; at < last; at += width) {
        const u8* word = chip->now + (at - first);
        if (!memcmp(word, chip->old + (at - first), width))
            continue;
        command_at(map, at, CMD_PROGRAM);
        map->write(map, word_of(word, map->bankwidth), at);
        int err = wait_ready(map, at, PROGRAM_ERRORS, "program");
        if (err)
            return err;
        programmed = true;
    }
    if (programmed)
        command_at(map, first, CMD_READ_ARRAY);
    return 0;
}

int cfi_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf)
{
    flash_map* map = map_of(mtd);
    cfi_chip* chip = chip_of(map);
    mutex_guard g(&chip->lock);
    *retlen = 0;
    while (*retlen < len) {
        // A chunk ends at a multiple of its size, so its words fit the buffers and the chip's
        // write buffer takes them in one program.
        unsigned long ofs = (unsigned long)to + *retlen;
        size_t take = chip->chunk - (ofs % chip->chunk);
        if (take > len - *retlen)
            take = len - *retlen;
        int err = program_chunk(map, chip, ofs, take, buf + *retlen);
        if (err)
            return err;
        *retlen += take;
    }
    return 0;
}

int cfi_erase(mtd_device* mtd, erase_info* instr)
{
    flash_map* map = map_of(mtd);
    if ((instr->addr | instr->len) % mtd->erasesize)
        return -EINVAL;
    mutex_guard g(&chip_of(map)->lock);
    for (u64 at = instr->addr; at < instr->addr + instr->len; at += mtd->erasesize) {
        command_at(map, (unsigned long)at, CMD_ERASE);
        command_at(map, (unsigned long)at, CMD_ERASE_CONFIRM);
        int err = wait_ready(map, (unsigned long)at, SR_ERASE_ERROR | SR_PROGRAM_ERROR | SR_VPP_LOW | SR_LOCKED,
                             "erase");
        if (err) {
            instr->failed_at = at;
            return err;
        }
        command_at(map, (unsigned long)at, CMD_READ_ARRAY);
    }
    return 0;
}

// A chip whose command set is not driven here: reads only, so the core refuses erases
// before they come here.
int cfi_ro_erase(mtd_device*, erase_info*) { return -EROFS; }

mtd_device* cfi_probe(flash_map* map)
{
    command(map, 0x55, 0x98);
    bool qry = query_byte(map, 0x10) == 'Q' && query_byte(map, 0x11) == 'R' && query_byte(map, 0x12) == 'Y';
    u8 size_shift = query_byte(map, 0x27);
    u16 cmdset = u16(query_byte(map, 0x13) | (query_byte(map, 0x14) << 8));
    u32 blocks = u32(query_byte(map, 0x2d) | (query_byte(map, 0x2e) << 8)) + 1;
    u32 block_size = u32(query_byte(map, 0x2f) | (query_byte(map, 0x30) << 8)) * 256;
    u8 buffer_shift = query_byte(map, 0x2a);
    command(map, 0, 0xff);
    if (cmdset == 0x0002)
        command(map, 0, 0xf0);
    if (!qry || size_shift < 12 || size_shift > 30 || (u64(1) << size_shift) > map->size) {
        pr_info("%s: no CFI query table\n", map->name);
        return nullptr;
    }
    const bool writes = cmdset == 0x0001;
    if (writes && (!block_size || !blocks || (u64(1) << size_shift) % block_size)) {
        pr_info("%s: no usable erase region in the CFI query table\n", map->name);
        return nullptr;
    }
    void* rec = kzalloc(sizeof(mtd_device) + sizeof(cfi_chip), GFP_KERNEL);
    if (!rec)
        return nullptr;
    auto* mtd = new (rec) mtd_device;
    auto* chip = new (static_cast<u8*>(rec) + sizeof(mtd_device)) cfi_chip;
    mutex_init(&chip->lock);
    const unsigned long width = unsigned(map->bankwidth);
    // A buffer must hold whole words, and be no larger than a block: a program stays in one.
    if (writes && buffer_shift && buffer_shift < 31 && (1ul << buffer_shift) >= width &&
        (1ul << buffer_shift) <= block_size)
        chip->buffer_size = 1ul << buffer_shift;
    chip->chunk = chip->buffer_size && chip->buffer_size < MAX_WRITE_CHUNK ? chip->buffer_size : MAX_WRITE_CHUNK;
    map->fldrv_priv = chip;
    if (writes) {
        // A status left over from before the boot would fail the first operation.
        command(map, 0, CMD_CLEAR_STATUS);
        command(map, 0, CMD_READ_ARRAY);
    }
    mtd->name = map->name;
    mtd->type = writes ? MTD_NORFLASH : MTD_ROM;
    // Programming ANDs, so single bits can be cleared over programmed ones (UBI's header
    // invalidation needs that of NOR).
    mtd->flags = writes ? MTD_WRITEABLE | MTD_BIT_WRITEABLE : 0;
    mtd->size = u64(1) << size_shift;
    mtd->erasesize = block_size && blocks ? block_size : u32(mtd->size);
    mtd->writesize = 1;
    // What one program takes: UBI and UBIFS write in such pieces.
    mtd->write_buffer_size = u32(chip->buffer_size ? chip->chunk : width);
    mtd->read = cfi_read;
    mtd->erase = writes ? cfi_erase : cfi_ro_erase;
    if (writes)
        mtd->write = cfi_write;
    mtd->driver_private = map;
    mtd->index = -1;
    map->fldrv = &cfi_driver_record();
    pr_info("%s: CFI command set 0x%04x, %u KiB, %u erase blocks of %u KiB, write buffer of %lu bytes\n",
            map->name, cmdset, unsigned(mtd->size >> 10), blocks, block_size >> 10, chip->buffer_size);
    return mtd;
}

}  // namespace

chip_driver& cfi_driver_record()
{
    static chip_driver drv = {cfi_probe, nullptr, nullptr, "varnu_test_cfi", {}};
    return drv;
}

namespace {

flash_map test_map;

}  // namespace

int cfi_test_map_start()
{
    register_mtd_chip_driver(&cfi_driver_record());
    device_node* np = of_find_compatible_node(nullptr, nullptr, "varnu,test-cfi-flash");
    if (!np)
        return 0;
    resource res;
    u32 width = 2;
    (void)of_property_read_u32(np, "bank-width", &width);
    if (of_address_to_resource(np, 0, &res)) {
        pr_err("pflash: no window in the tree\n");
        return -ENODEV;
    }
    test_map.name = "pflash";
    test_map.size = (unsigned long)(res.end - res.start + 1);
    test_map.phys = u32(res.start);
    test_map.bankwidth = int(width);
    test_map.virt = ioremap((unsigned long)res.start, test_map.size);
    if (!test_map.virt) {
        pr_err("pflash: cannot map 0x%llx\n", (unsigned long long)res.start);
        return -ENOMEM;
    }
    simple_map_init(&test_map);
    mtd_device* mtd = do_map_probe("varnu_test_cfi", &test_map);
    if (!mtd) {
        iounmap(test_map.virt);
        return -ENODEV;
    }
    // A "partitions" child of the node (qemu-run.sh --pflash-partitions) is parsed as the
    // RAM flash's is: the same firmware layout boots from either.
    mtd->device.of_node = np;
    int err = mtd_device_parse_register(mtd, nullptr, nullptr, nullptr, 0);
    if (err) {
        pr_err("pflash: registration failed: %d\n", err);
        map_destroy(mtd);
        iounmap(test_map.virt);
        return err;
    }
    test_cfi_mtd = mtd;
    return 0;
}

}  // namespace varnu::test
