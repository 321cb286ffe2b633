// The SPI NOR scan: identify the part, derive its flash parameters from its row, its SFDP
// tables and its maker, choose the read, program and erase commands both the controller and
// the flash support, fix the address width, bring the chip up and describe it as an MTD
// device. The "spi-nor" memory driver that binds flash devices is here too.
//
// The scan runs from the probe, before the MTD device exists, and takes no lock.
#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/err.h>
#include <varnu/ktl/new.h>
#include <varnu/mtd/partitions.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/of.h>
#include <varnu/init.h>
#include <varnu/printk.h>
#include <varnu/slab.h>
#include <varnu/string.h>

#include "core.h"

namespace varnu {

namespace {

// Turns a chip structure that knows little more than its bus into a registered MTD device.
// nor_drv_probe fills in the device, node and name and calls spi_nor_scan; that picks a row with
// nor_find_part, loads nor->params from it in nor_default_params, lets the SFDP tables and the
// part's hooks overrule those values, and has params->setup choose the commands. The steps share
// their state through the spi_nor_chip, so their order decides which source wins. Address width
// and 4-byte opcodes are settled after setup because they build on the opcodes it chose.
// spi_nor_restore runs on removal and shutdown.
struct opcode_pair {
    u8 from, to;
};

// In these three tables no opcode on the right also appears on the left of the same table, so
// converting twice changes nothing: 0x03 becomes 0x13, and 0x13 stays 0x13.
constexpr opcode_pair read_3to4[] = {
    {0x03, 0x13}, {0x0b, 0x0c}, {0x3b, 0x3c}, {0xbb, 0xbc}, {0x6b, 0x6c}, {0xeb, 0xec},
    {0x8b, 0x7c}, {0xcb, 0xcc}, {0x0d, 0x0e}, {0xbd, 0xbe}, {0xed, 0xee},
};
constexpr opcode_pair program_3to4[] = {
    {0x02, 0x12}, {0x32, 0x34}, {0x38, 0x3e}, {0x82, 0x84}, {0xc2, 0x8e},
};
constexpr opcode_pair erase_3to4[] = {{0x20, 0x21}, {0x52, 0x5c}, {0xd8, 0xdc}};

template <size_t N>
u8 convert(const opcode_pair (&table)[N], u8 opcode)
{
    for (const opcode_pair& p : table)
        if (p.from == opcode)
            return p.to;
    // An opcode without a pair is kept: 0xd7, the 4 KiB erase of the INFO_ERASE_4K_PMC parts, is
    // in no table.
    return opcode;
}

void set_read(nor_read_setting* r, u8 mode_clocks, u8 wait_states, u8 opcode, u32 proto)
{
    *r = {mode_clocks, wait_states, opcode, proto};
}

// Size 0 marks an unused type, which nor_select_settings skips; the guards keep it away from
// nor_ilog2, which needs a positive value. Shift and mask stand for the size only when it is a
// power of two: 4096 gives 12 and 0xfff, while 2112 gives 11 and 0x83f. The caller sets idx.
void set_erase_type(nor_erase_type* t, u32 size, u8 opcode)
{
    t->size = size;
    t->opcode = opcode;
    t->size_shift = size ? nor_ilog2(size) : 0;
    t->size_mask = size ? size - 1 : 0;
}

// The operation a read slot would send, for the controller to judge.
spi_mem_op slot_op(u8 opcode, u32 proto, u8 dummy_clocks, u8 addr_bytes, bool read)
{
    spi_mem_op op{};
    op.cmd = {nor_proto_cmd_lines(proto), opcode};
    op.addr = {addr_bytes, nor_proto_addr_lines(proto), 0};
    // The dummy phase is counted in bytes, not clocks, and runs on as many lines as the address: 8
    // clocks make 1 byte on one line and 4 bytes on four.
    op.dummy = {u8(dummy_clocks * nor_proto_addr_lines(proto) / 8), nor_proto_addr_lines(proto)};
    op.data.buswidth = nor_proto_data_lines(proto);
    op.data.dir = read ? SPI_MEM_DATA_IN : SPI_MEM_DATA_OUT;
    return op;
}

// Changes only its own copy of op, so the address length the caller put in does not matter.
bool controller_takes(spi_nor_chip* nor, spi_mem_op op)
{
    op.addr.nbytes = 4;
    if (spi_mem_supports_op(nor->spimem, &op))
        return true;
    // Three address bytes reach 0x1000000 bytes (16 MiB), so a larger flash cannot use a slot the
    // controller takes only with 3. A flash of exactly 16 MiB still gets the second try.
    if (nor->params.size > 0x1000000)
        return false;
    op.addr.nbytes = 3;
    return spi_mem_supports_op(nor->spimem, &op);
}

// Rewrites opcodes already chosen, so it has to run after params->setup. For a uniform map
// nor_select_settings has copied the erase opcode to nor->erase_opcode; for a non-uniform one the
// opcodes stay in the erase types, so those are converted too.
void convert_to_4byte(spi_nor_chip* nor)
{
    nor->read_opcode = nor_convert_3to4_read(nor->read_opcode);
    nor->program_opcode = nor_convert_3to4_program(nor->program_opcode);
    nor->erase_opcode = nor_convert_3to4_erase(nor->erase_opcode);
    nor_erase_map* map = &nor->params.erase_map;
    if (!map->uniform_erase_type)
        for (nor_erase_type& t : map->erase_type)
            t.opcode = nor_convert_3to4_erase(t.opcode);
}

}  // namespace

u8 nor_convert_3to4_read(u8 opcode) { return convert(read_3to4, opcode); }
u8 nor_convert_3to4_program(u8 opcode) { return convert(program_3to4, opcode); }
u8 nor_convert_3to4_erase(u8 opcode) { return convert(erase_3to4, opcode); }

// The default params->setup. Bit n of the capability mask stands for reads[n] and bit 16 + n for
// page_programs[n]. A slot survives if the caller asked for it, the flash parameters offer it and
// the controller can carry it. The highest bit left wins, so the slot numbering is the order of
// preference. On failure nor may already hold some of the new settings.
int nor_select_settings(spi_nor_chip* nor, u32 requested)
{
    nor_params* params = &nor->params;
    u32 shared = requested & params->hwcaps_mask;
    if (nor->spimem) {
        shared &= 0xFFB7999B;
        for (unsigned bit = 0; bit < 32; bit++) {
            if (!(shared & (1u << bit)))
                continue;
            spi_mem_op op;
            if (bit < NOR_READ_SLOTS) {
                // Mode clocks and wait states both go out as dummy clocks, so the controller is
                // asked about their sum, the same sum that later becomes read_dummy.
                const nor_read_setting& r = params->reads[bit];
                op = slot_op(r.opcode, r.proto, u8(r.mode_clocks + r.wait_states), 4, true);
            } else if (bit >= 16 && bit < 16 + NOR_PP_SLOTS) {
                const nor_pp_setting& p = params->page_programs[bit - 16];
                op = slot_op(p.opcode, p.proto, 0, 4, false);
            } else {
                shared &= ~(1u << bit);
                continue;
            }
            if (!controller_takes(nor, op))
                shared &= ~(1u << bit);
        }
    } else {
        // There is no spi-mem to ask on this path, so modes that send even the command on several
        // lines are dropped whatever the caller requested.
        shared &= ~(NOR_CAP_READ_2_2_2 | NOR_CAP_READ_4_4_4 | (1u << NOR_READ_8_8_8) |
                    (1u << (16 + NOR_PP_4_4_4)) | (1u << (16 + NOR_PP_8_8_8)));
    }

    u32 reads = shared & 0x7FFF;
    // __builtin_clz is undefined for 0, so an empty set has to be caught before the lookup.
    if (!reads) {
        dev_err(nor->dev, "can't select read settings supported by both the SPI controller and memory.\n");
        return -EINVAL;
    }
    // With bits 0 and 1 left, reads is 0x3, clz gives 30 and slot 1 is taken.
    const nor_read_setting& r = params->reads[31 - __builtin_clz(reads)];
    nor->read_opcode = r.opcode;
    nor->read_proto = r.proto;
    nor->read_dummy = u8(r.mode_clocks + r.wait_states);

    u32 programs = (shared >> 16) & 0x7F;
    if (!programs) {
        dev_err(nor->dev, "can't select write settings supported by both the SPI controller and memory.\n");
        return -EINVAL;
    }
    const nor_pp_setting& p = params->page_programs[31 - __builtin_clz(programs)];
    nor->program_opcode = p.opcode;
    nor->write_proto = p.proto;

    nor_erase_map* map = &params->erase_map;
    const nor_erase_type* chosen = nullptr;
    // A uniform map is cut down to one erase type. The loop runs from the highest index down and
    // stops at the row's sector size; failing that, the highest type in the mask that has a size
    // is used. For a part with 64 KiB sectors and a 4 KiB erase, the default mask 0b11 becomes
    // 0b10, the opcode 0xd8 and erasesize 65536.
    if (map->uniform_erase_type) {
        const nor_erase_type* largest = nullptr;
        for (int i = NOR_ERASE_TYPES - 1; i >= 0; i--) {
            const nor_erase_type* t = &map->erase_type[i];
            if (!(map->uniform_erase_type & (1u << i)) || !t->size)
                continue;
            if (!largest)
                largest = t;
            if (t->size == nor->info->sector_size) {
                chosen = t;
                break;
            }
        }
        if (!chosen)
            chosen = largest;
        if (chosen) {
            map->uniform_erase_type = u8(1u << (chosen - map->erase_type));
            nor->erase_opcode = chosen->opcode;
            nor->mtd.erasesize = chosen->size;
        }
    } else {
        // A non-uniform map keeps its types; the highest one in use only supplies the reported
        // erasesize, and nor->erase_opcode is left alone.
        for (int i = NOR_ERASE_TYPES - 1; i >= 0 && !chosen; i--)
            if (map->erase_type[i].size)
                chosen = &map->erase_type[i];
        if (chosen)
            nor->mtd.erasesize = chosen->size;
    }
    if (!chosen) {
        dev_err(nor->dev, "can't select erase settings supported by both the SPI controller and memory.\n");
        return -EINVAL;
    }
    return 0;
}

namespace {

// Fills in what the row alone can tell, with later steps overruling earlier ones: common defaults,
// the maker's choices, the part's default_init hook. Capability bits are only ORed in, so the mask
// has to be clear on entry. Each bit is set together with its slot, because nor_select_settings
// reads the slot of a set bit.
void nor_default_params(spi_nor_chip* nor)
{
    const nor_flash_info* info = nor->info;
    nor_params* params = &nor->params;
    device_node* np = nor->mtd.device.of_node;

    params->quad_enable = qe_cr_bit1_blind;
    params->set_4byte = addr4_bank_register;
    params->setup = nor_select_settings;
    // Widened before the multiplication, so the product is not cut to 32 bits.
    params->size = u64(info->sector_size) * info->n_sectors;
    params->page_size = info->page_size;

    params->hwcaps_mask |= NOR_CAP_READ;
    set_read(&params->reads[NOR_READ], 0, 0, 0x03, NOR_PROTO_1_1_1);
    // Without a device node fast read is on by default; with one, the property has to ask for it.
    if (!(info->flags & INFO_NO_FAST_READ) && (!np || of_property_read_bool(np, "m25p,fast-read"))) {
        params->hwcaps_mask |= NOR_CAP_READ_FAST;
        set_read(&params->reads[NOR_READ_FAST], 0, 8, 0x0b, NOR_PROTO_1_1_1);
    }
    if (info->flags & INFO_DUAL_READ) {
        params->hwcaps_mask |= NOR_CAP_READ_1_1_2;
        set_read(&params->reads[NOR_READ_1_1_2], 0, 8, 0x3b, NOR_PROTO_1_1_2);
    }
    if (info->flags & INFO_QUAD_READ) {
        params->hwcaps_mask |= NOR_CAP_READ_1_1_4;
        set_read(&params->reads[NOR_READ_1_1_4], 0, 8, 0x6b, NOR_PROTO_1_1_4);
    }
    if (info->flags & INFO_OCTAL_READ) {
        params->hwcaps_mask |= NOR_CAP_READ_1_1_8;
        set_read(&params->reads[NOR_READ_1_1_8], 0, 8, 0x8b, NOR_PROTO_1_1_8);
    }
    params->hwcaps_mask |= NOR_CAP_PP;
    params->page_programs[NOR_PP] = {0x02, NOR_PROTO_1_1_1};

    // The sector erase goes in after the 4 KiB type, so the higher index has the larger size, as
    // the downward loop in nor_select_settings expects. The mask ends as 0b11 with a 4 KiB type
    // and as 0b01 without.
    nor_erase_map* map = &params->erase_map;
    unsigned i = 0;
    u8 mask = 0;
    if (info->flags & INFO_ERASE_4K_PMC) {
        set_erase_type(&map->erase_type[i], 4096, 0xd7);
        mask |= u8(1u << i++);
    } else if (info->flags & INFO_ERASE_4K) {
        set_erase_type(&map->erase_type[i], 4096, 0x20);
        mask |= u8(1u << i++);
    }
    set_erase_type(&map->erase_type[i], info->sector_size, 0xd8);
    mask |= u8(1u << i);
    for (unsigned k = 0; k < NOR_ERASE_TYPES; k++)
        map->erase_type[k].idx = u8(k);
    // The offset field also carries the erase type mask and the end marker; this region starts at
    // 0, so nothing else is in it.
    map->uniform_region.offset = mask | NOR_REGION_LAST;
    map->uniform_region.size = params->size;
    map->uniform_erase_type = mask;
    // Points into nor->params itself, so a copy of the parameters still refers to this region and
    // not to its own.
    map->regions = &map->uniform_region;

    // Only the first ID byte counts, so s25fl008k (ef 40 14) is treated like the w25q rows. A row
    // without ID bytes has 0 here and keeps the defaults.
    switch (info->id[0]) {
    case 0x20:
    case 0x2c:
        params->set_4byte = addr4_enter_exit_wren;
        // quad_enable can be null from here on, so code that calls it has to test it first.
        params->quad_enable = nullptr;
        nor->flags |= NOR_F_HAS_LOCK;
        break;
    case 0xc2:
        params->quad_enable = qe_sr_bit6;
        params->set_4byte = addr4_enter_exit;
        break;
    case 0xef:
        params->set_4byte = addr4_enter_exit_ear;
        nor->flags |= NOR_F_HAS_LOCK;
        break;
    default:
        break;
    }
    if (info->fixups && info->fixups->default_init)
        info->fixups->default_init(nor);
}

// A name missing from the table is no error: the chip is identified by its ID instead. A failure
// on that path is reported as -ENOENT whatever the cause, while a known name passes the real error
// on.
int nor_find_part(spi_nor_chip* nor, const char* name)
{
    const nor_flash_info* info = name ? nor_lookup_name(name) : nullptr;
    if (!info) {
        info = nor_identify(nor);
        if (IS_ERR(info))
            return -ENOENT;
    } else if (info->id_len) {
        // The chip has the last word over the name. Rows are compared by address, so asking for
        // at26df321 on a chip that answers 1f 47 00 gives at25df321, the first row with those
        // bytes, and a warning.
        const nor_flash_info* found = nor_identify(nor);
        if (IS_ERR(found))
            return int(PTR_ERR(found));
        if (found != info) {
            dev_warn(nor->dev, "found %s, expected %s\n", found->name, info->name);
            info = found;
        }
    }
    nor->info = info;
    return 0;
}

}  // namespace

// Needs nor->dev and either a spi-mem or all four register and data callbacks. On success nor->mtd
// is filled in but not registered; that is left to the caller. The buffers are device-managed, so
// the error paths simply return.
int spi_nor_scan(spi_nor_chip* nor, const char* name, u32 hwcaps)
{
    if (!nor->dev || (!nor->spimem && (!nor->read_reg || !nor->write_reg || !nor->read || !nor->write))) {
        pr_err("spi-nor: please fill all the necessary fields!\n");
        return -EINVAL;
    }
    nor->bouncebuf_size = NOR_BOUNCE_SIZE;
    nor->read_proto = nor->write_proto = nor->reg_proto = NOR_PROTO_1_1_1;
    // nor_identify reads the ID into this buffer on the spi-mem path, so it has to exist before
    // nor_find_part runs.
    nor->bouncebuf = static_cast<u8*>(devm_kmalloc(nor->dev, nor->bouncebuf_size, GFP_KERNEL));
    if (!nor->bouncebuf)
        return -ENOMEM;

    int ret = nor_find_part(nor, name);
    if (ret)
        return ret;
    const nor_flash_info* info = nor->info;
    mtd_device* mtd = &nor->mtd;
    mtd->debug_info.partname = info->name;
    mtd->debug_info.partid = devm_kasprintf(nor->dev, GFP_KERNEL, "spi-nor:%*phN", int(info->id_len), info->id);
    __mutex_init(&nor->lock, "&nor->lock", nullptr);

    if (info->flags & INFO_XSR_READY)
        nor->flags |= NOR_F_XSR_READY;
    if (info->flags & INFO_HAS_LOCK)
        nor->flags |= NOR_F_HAS_LOCK;
    switch (info->id[0]) {
    case 0x1f: case 0x89: case 0xc2: case 0xbf: case 0xef:
        nor->clear_sr_bp = nor_clear_bp;
        break;
    default:
        if (info->flags & INFO_HAS_LOCK)
            nor->clear_sr_bp = nor_clear_bp;
        break;
    }

    nor_default_params(nor);
    nor_params* params = &nor->params;
    // Parsing writes straight into nor->params, so a failed parse is rolled back from a copy. The
    // address width and the 4-byte flag live outside that copy and are reset by hand.
    // INFO_4B_OPCODES is applied only after setup, so the rollback cannot lose it.
    if ((info->flags & (INFO_DUAL_READ | INFO_QUAD_READ)) && !(info->flags & INFO_SKIP_SFDP)) {
        nor_params saved = *params;
        if (nor_parse_sfdp(nor, params)) {
            *params = saved;
            params->erase_map.regions = &params->erase_map.uniform_region;
            nor->addr_width = 0;
            nor->flags &= ~NOR_F_4B_OPCODES;
        }
    }
    // Reached for example by s25fl256s1, 64 KiB * 512 = 32 MiB. When nor_select_settings runs
    // later it sets erasesize again and, for a uniform map, the erase opcode too.
    if (info->id[0] == 0x01 && params->size > 0x1000000) {
        nor->flags |= NOR_F_4B_OPCODES;
        nor->erase_opcode = 0xd8;
        mtd->erasesize = info->sector_size;
    }
    if (info->flags & INFO_XSR_READY)
        params->setup = s3an_setup;
    if (info->fixups && info->fixups->post_sfdp)
        info->fixups->post_sfdp(nor);
    // Tested after the hooks, so locking_ops supplied by one of them is kept. The flag may come
    // from the row or from the maker switch.
    if ((nor->flags & NOR_F_HAS_LOCK) && !params->locking_ops)
        params->locking_ops = &sr_locking_ops;

    if (!mtd->name)
        mtd->name = dev_name(nor->dev);
    mtd->driver_private = nor;
    mtd->type = MTD_NORFLASH;
    mtd->flags = MTD_WRITEABLE | MTD_BIT_WRITEABLE;
    if (info->flags & INFO_NO_ERASE)
        mtd->flags |= MTD_NO_ERASE;
    mtd->size = params->size;
    mtd->writesize = 1;
    mtd->erase = nor_mtd_erase;
    mtd->read = nor_mtd_read;
    mtd->resume = nor_resume;
    if (params->locking_ops) {
        mtd->lock = nor_mtd_lock;
        mtd->unlock = nor_mtd_unlock;
        mtd->is_locked = nor_mtd_is_locked;
    }
    mtd->write = (info->flags & INFO_SST_WRITE) ? nor_mtd_sst_write : nor_mtd_write;

    if (info->flags & INFO_USE_FSR)
        nor->flags |= NOR_F_USE_FSR;
    if (info->flags & INFO_HAS_TB)
        nor->flags |= NOR_F_HAS_SR_TB;
    if (info->flags & INFO_NO_CHIP_ERASE)
        nor->flags |= NOR_F_NO_CHIP_ERASE;
    if (info->flags & INFO_USE_CLSR)
        nor->flags |= NOR_F_USE_CLSR;
    if (info->flags & INFO_SR_BP3)
        nor->flags |= NOR_F_SR_BP3;

    mtd->device.parent = nor->dev;
    nor->page_size = params->page_size;
    mtd->write_buffer_size = nor->page_size;
    device_node* np = mtd->device.of_node;
    if (np && of_property_read_bool(np, "broken-flash-reset"))
        nor->flags |= NOR_F_BROKEN_RESET;

    ret = params->setup(nor, hwcaps);
    if (ret)
        return ret;
    if (info->flags & INFO_4B_OPCODES)
        nor->flags |= NOR_F_4B_OPCODES;

    // A width set earlier, for example by a post_bfpt hook, wins over the row's, and the size
    // decides last: 64 KiB * 256 is exactly 16 MiB and gets 3 bytes, twice that gets 4.
    if (!nor->addr_width) {
        if (info->addr_width)
            nor->addr_width = u8(info->addr_width);
        else
            nor->addr_width = mtd->size > 0x1000000 ? 4 : 3;
    }
    if (nor->addr_width > 4) {
        dev_err(nor->dev, "address width is too large: %u\n", unsigned(nor->addr_width));
        return -EINVAL;
    }
    if (nor->addr_width == 4 && (nor->flags & (NOR_F_4B_OPCODES | NOR_F_HAS_4BAIT)) == NOR_F_4B_OPCODES)
        convert_to_4byte(nor);

    // Comes last because the opcodes and the address width are final only now.
    ret = nor_init_chip(nor);
    if (ret)
        return ret;
    dev_info(nor->dev, "%s (%lld Kbytes)\n", info->name, (long long)(mtd->size >> 10));
    return 0;
}

// Leaves 4-byte address mode where a reset of the flash cannot be relied on and 4-byte opcodes are
// not in use. Otherwise boot code that sends 3-byte addresses would meet a chip still expecting 4
// after a reboot.
void spi_nor_restore(spi_nor_chip* nor)
{
    if (nor->addr_width == 4 && (nor->flags & (NOR_F_BROKEN_RESET | NOR_F_4B_OPCODES)) == NOR_F_BROKEN_RESET)
        (void)nor->params.set_4byte(nor, false);
}

// ---- the "spi-nor" memory driver ----

const spi_device_id nor_spi_ids[] = {
    {"spi-nor"}, {"s25sl064a"}, {"w25x16"}, {"m25p10"}, {"m25px64"}, {"at25df321a"}, {"at25df641"},
    {"at26df081a"}, {"mx25l4005a"}, {"mx25l1606e"}, {"mx25l6405d"}, {"mx25l12805d"}, {"mx25l25635e"},
    {"mx66l51235l"}, {"n25q064"}, {"n25q128a11"}, {"n25q128a13"}, {"n25q512a"}, {"s25fl256s1"}, {"s25fl512s"},
    {"s25sl12801"}, {"s25fl008k"}, {"s25fl064k"}, {"sst25vf040b"}, {"sst25vf016b"}, {"sst25vf032b"},
    {"sst25wf040"}, {"m25p40"}, {"m25p80"}, {"m25p16"}, {"m25p32"}, {"m25p64"}, {"m25p128"}, {"w25x80"},
    {"w25x32"}, {"w25q32"}, {"w25q32dw"}, {"w25q80bl"}, {"w25q128"}, {"w25q256"}, {"m25p05-nonjedec"},
    {"m25p10-nonjedec"}, {"m25p20-nonjedec"}, {"m25p40-nonjedec"}, {"m25p80-nonjedec"}, {"m25p16-nonjedec"},
    {"m25p32-nonjedec"}, {"m25p64-nonjedec"}, {"m25p128-nonjedec"}, {"mr25h128"}, {"mr25h256"}, {"mr25h10"},
    {"mr25h40"}, {},
};

OF_MATCH_TABLE(nor_of_match, {
    {.compatible = "jedec,spi-nor"},
    {},
});

int nor_drv_probe(spi_mem* mem)
{
    device* dev = &mem->spi->dev;
    auto* nor = static_cast<spi_nor_chip*>(devm_kzalloc(dev, sizeof(spi_nor_chip), GFP_KERNEL));
    if (!nor)
        return -ENOMEM;
    new (nor) spi_nor_chip();
    nor->spimem = mem;
    nor->dev = dev;
    // The scan takes the node from the MTD device, so this has to come before spi_nor_scan, or the
    // fast-read and broken-flash-reset properties would go unseen.
    nor->mtd.device.of_node = dev->of_node;
    spi_mem_set_drvdata(mem, nor);

    if (dev->of_node) {
        const char* label;
        if (!of_property_read_string(dev->of_node, "label", &label))
            nor->mtd.name = label;
    }
    // Platform data overrules the label, and the spi-mem name is used only when neither gave one.
    auto* data = static_cast<const flash_platform_data*>(dev_get_platdata(dev));
    if (data && data->name)
        nor->mtd.name = data->name;
    if (!nor->mtd.name)
        nor->mtd.name = spi_mem_get_name(mem);

    // The generic "spi-nor" names no part, so part stays null and the chip is identified by its ID
    // alone.
    const char* part = nullptr;
    if (data && data->type)
        part = data->type;
    else if (mem->spi->modalias[0] && strcmp(mem->spi->modalias, "spi-nor"))
        part = mem->spi->modalias;

    int ret = spi_nor_scan(nor, part, NOR_CAP_ALL);
    if (ret)
        return ret;
    // Has to precede registration, since reads and writes can arrive as soon as the MTD device
    // exists. The first buffer is device-managed and stays allocated until the device goes.
    if (nor->page_size > nor->bouncebuf_size) {
        nor->bouncebuf_size = nor->page_size;
        nor->bouncebuf = static_cast<u8*>(devm_kmalloc(dev, nor->bouncebuf_size, GFP_KERNEL));
        if (!nor->bouncebuf)
            return -ENOMEM;
    }
    return mtd_device_parse_register(&nor->mtd, nullptr, nullptr, data ? data->parts : nullptr,
                                     data ? int(data->nr_parts) : 0);
}

int nor_drv_remove(spi_mem* mem)
{
    auto* nor = static_cast<spi_nor_chip*>(spi_mem_get_drvdata(mem));
    spi_nor_restore(nor);
    return mtd_device_unregister(&nor->mtd);
}

void nor_drv_shutdown(spi_mem* mem)
{
    spi_nor_restore(static_cast<spi_nor_chip*>(spi_mem_get_drvdata(mem)));
}

// The names in the id table double as part names: probe hands a modalias such as "m25p80" to the
// scan, which looks up the row of that name.
spi_mem_driver spi_nor_driver = {
    .spidrv = {.id_table = nor_spi_ids, .driver = {.name = "spi-nor", .of_match_table = nor_of_match}},
    .probe = nor_drv_probe,
    .remove = nor_drv_remove,
    .shutdown = nor_drv_shutdown,
};

namespace {

int spi_nor_driver_init() { return spi_mem_driver_register(&spi_nor_driver); }

}  // namespace

device_initcall(spi_nor_driver_init);

}  // namespace varnu
