// The SPI NOR parts this driver knows, and finding a part by its name or its JEDEC ID.
//
// Rows are looked up in order and the first match wins: where two parts answer with the same
// ID bytes, the later row can only be chosen by name. Rows without ID bytes (EEPROM-like and
// non-volatile RAM parts, and the "-nonjedec" variants) are found only by name.
#include <varnu/device.h>
#include <varnu/err.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/string.h>

namespace varnu {

namespace {

// Turns a part name or the chip's ID bytes into one constant row describing the part. Rows are
// built at compile time by row and named; nor_find_part calls nor_lookup_name for a given name and
// nor_identify for the chip's own answer, and keeps the result in nor->info. From there the row's
// geometry, flags and hooks steer the scan. The hooks never change a row: they adjust the
// spi_nor_chip, through default_init before the SFDP tables are parsed or through post_bfpt with
// the table at hand. Both lookups stop at the row whose name is null.
constexpr u32 KiB = 1024;

// ID bytes given as one number, most significant byte first.
constexpr nor_flash_info row(const char* name, u64 id, u8 id_len, u32 sector_size, u16 n_sectors,
                             u32 flags, u16 page_size = 256, u8 addr_width = 0,
                             const nor_flash_fixups* fixups = nullptr)
{
    // Value-initialised, so ID bytes that are not filled in stay 0, and a row without an ID takes
    // the default case in the scan's maker switches.
    nor_flash_info r{};
    r.name = name;
    // Bytes are taken from the top: 0x1f6601 with length 3 is shifted by 16, 8 and 0 and gives 1f,
    // 66, 01. The length has to count leading zeros too: 0x010215'4d00 is 5 bytes, and a length of
    // 4 would drop the leading 01.
    for (unsigned i = 0; i < id_len; i++)
        r.id[i] = u8(id >> (8 * (id_len - 1 - i)));
    r.id_len = id_len;
    // Serves twice in nor_default_params: times n_sectors it is the flash size, and alone it is
    // the size erased by 0xd8. Both have to hold for a new row.
    r.sector_size = sector_size;
    // Passed in as 16 bits; the largest count in the table is 4096, which with 64 KiB sectors
    // makes 256 MiB.
    r.n_sectors = n_sectors;
    // Becomes the MTD write buffer size, and nor_drv_probe enlarges the bounce buffer if a page
    // does not fit.
    r.page_size = page_size;
    // 0 leaves the width open: the scan then derives it from the flash size unless something else
    // has set it. A nonzero value is needed where the size would mislead: cat25c11 holds 128 bytes
    // and takes 1 address byte, not 3.
    r.addr_width = addr_width;
    r.flags = flags;
    // Null when the part needs no hook, so users test the pointer and then the single hook before
    // calling.
    r.fixups = fixups;
    return r;
}

// A part known by name only.
constexpr nor_flash_info named(const char* name, u32 sector_size, u16 n_sectors, u32 flags,
                               u16 page_size = 256, u8 addr_width = 0)
{
    // The ID length of 0 keeps nor_identify from matching the row and lets nor_find_part accept
    // the name without reading the chip.
    return row(name, 0, 0, sector_size, n_sectors, flags, page_size, addr_width);
}

// Adds a 4 KiB erase with 0x20 beside the sector erase. With the default uniform map the reported
// erase size is still the sector size, because nor_select_settings prefers it.
constexpr u32 E4K = INFO_ERASE_4K;
// Offers the 1-1-2 read. This flag or QUAD is also what makes the scan parse SFDP at all; a row
// with neither relies on its own values.
constexpr u32 DUAL = INFO_DUAL_READ;
// Offers the 1-1-4 read with 8 wait states; it is used only if the controller can carry it too.
constexpr u32 QUAD = INFO_QUAD_READ;
constexpr u32 DQ = DUAL | QUAD;
// Gives the part the default status register locking unless a hook supplied its own, and sets
// clear_sr_bp whoever the maker is. Some makers get one or both from the scan without this flag.
constexpr u32 LOCK = INFO_HAS_LOCK;
// The second flag becomes NOR_F_HAS_SR_TB and has no effect on whether locking is offered, so it
// goes together with INFO_HAS_LOCK.
constexpr u32 LTB = INFO_HAS_LOCK | INFO_HAS_TB;
constexpr u32 FSR = INFO_USE_FSR;
// Applied after SFDP and setup, so a failed parse cannot clear it. Opcodes are converted only if
// the address width also ends up as 4.
constexpr u32 B4 = INFO_4B_OPCODES;
constexpr u32 NOCE = INFO_NO_CHIP_ERASE;
constexpr u32 CLSR = INFO_USE_CLSR;
// Sends MTD writes through nor_mtd_sst_write instead of nor_mtd_write.
constexpr u32 SST = INFO_SST_WRITE;
// Marks the device MTD_NO_ERASE and withholds fast read, which leaves these rows with the plain
// 0x03 read alone.
constexpr u32 NVRAM = INFO_NO_ERASE | INFO_NO_FAST_READ;
// Makes the scan use s3an_setup in place of nor_select_settings, unless a post_sfdp hook changes
// it again. Fast read is withheld here as well.
constexpr u32 S3AN = INFO_XSR_READY | INFO_NO_FAST_READ;

// The status register's bit 6 enables quad I/O on this part.
void gd25q256_default_init(spi_nor_chip* nor) { nor->params.quad_enable = qe_sr_bit6; }
// default_init runs at the end of nor_default_params, so it replaces qe_cr_bit1_blind. The part
// would otherwise keep that default, because its maker byte 0xc8 has no case in the switch there.
const nor_flash_fixups gd25q256_fixups = {.default_init = gd25q256_default_init};

// The table leaves the address mode open (DWORD1 bits 17-18 both 0) though the part needs
// 4 address bytes.
int is25lp256_post_bfpt(spi_nor_chip* nor, const sfdp_param_header*, const u32* bfpt, nor_params*)
{
    // The scan falls back to the row or the size only while addr_width is 0, so a 3 left standing
    // here would put the upper half of this 32 MiB part out of reach. bfpt[0] is DWORD1, and the
    // mask is 0x60000.
    if (!(bfpt[0] & (3u << 17)))
        nor->addr_width = 4;
    return 0;
}
// A post_bfpt hook works on the SFDP table, so its row also needs DUAL or QUAD, without which the
// scan does not parse SFDP. The three rows with such a hook carry both.
const nor_flash_fixups is25lp256_fixups = {.post_bfpt = is25lp256_post_bfpt};

// The part that reports 4-4-4 fast read is the later revision with 4-byte opcodes.
int mx25l25635_post_bfpt(spi_nor_chip* nor, const sfdp_param_header*, const u32* bfpt, nor_params*)
{
    // The array counts from 0, so bfpt[4] is DWORD5. The flag makes the scan turn 0x6b into 0x6c,
    // for example. The row itself leaves B4 out because it serves both revisions.
    if (bfpt[4] & (1u << 4))
        nor->flags |= NOR_F_4B_OPCODES;
    return 0;
}
// If the parse fails after the hook has run, the scan clears the flag again and the opcodes stay
// in their 3-byte form.
const nor_flash_fixups mx25l25635_fixups = {.post_bfpt = mx25l25635_post_bfpt};

// Revisions with a version 1.5 table have the 4-byte opcodes.
int w25q256_post_bfpt(spi_nor_chip* nor, const sfdp_param_header* header, const u32*, nor_params*)
{
    // An exact match: a table of version 1.0 or 1.6 does not set the flag.
    if (header->major == 1 && header->minor == 5)
        nor->flags |= NOR_F_4B_OPCODES;
    return 0;
}
// Used by the ef 40 19 row only; w25q256jvm answers ef 70 19 and has a row of its own without a
// hook.
const nor_flash_fixups w25q256_fixups = {.post_bfpt = w25q256_post_bfpt};

}  // namespace

// A row matches on its own id_len bytes, so a longer ID has to stand before a shorter one that
// begins the same way. mt25qu512a (20 bb 20 10 44 00) comes before n25q512a (20 bb 20), and
// s25sl032p before s25sl032a; the other way round the longer row would never be found by ID. The
// empty row at the end has a null name and stops both lookups, so new rows go above it. constinit
// forces the table to be built at compile time, which turns an ID too long for its array into a
// build error.
constinit const nor_flash_info spi_nor_id_table[] = {
    row("at25fs010", 0x1f6601, 3, 32 * KiB, 4, E4K),
    row("at25fs040", 0x1f6604, 3, 64 * KiB, 8, E4K),
    row("at25df041a", 0x1f4401, 3, 64 * KiB, 8, E4K),
    row("at25df321", 0x1f4700, 3, 64 * KiB, 64, E4K),
    row("at25df321a", 0x1f4701, 3, 64 * KiB, 64, E4K),
    row("at25df641", 0x1f4800, 3, 64 * KiB, 128, E4K),
    row("at26f004", 0x1f0400, 3, 64 * KiB, 8, E4K),
    row("at26df081a", 0x1f4501, 3, 64 * KiB, 16, E4K),
    row("at26df161a", 0x1f4601, 3, 64 * KiB, 32, E4K),
    row("at26df321", 0x1f4700, 3, 64 * KiB, 64, E4K),
    row("at45db081d", 0x1f2500, 3, 64 * KiB, 16, E4K),
    row("en25f32", 0x1c3116, 3, 64 * KiB, 64, E4K),
    row("en25p32", 0x1c2016, 3, 64 * KiB, 64, 0),
    row("en25q32b", 0x1c3016, 3, 64 * KiB, 64, 0),
    row("en25p64", 0x1c2017, 3, 64 * KiB, 128, 0),
    row("en25q64", 0x1c3017, 3, 64 * KiB, 128, E4K),
    row("en25q128", 0x1c3018, 3, 64 * KiB, 256, E4K),
    row("en25q80a", 0x1c3014, 3, 64 * KiB, 16, E4K | DUAL),
    row("en25qh32", 0x1c7016, 3, 64 * KiB, 64, 0),
    row("en25qh64", 0x1c7017, 3, 64 * KiB, 128, E4K),
    row("en25qh128", 0x1c7018, 3, 64 * KiB, 256, 0),
    row("en25qh256", 0x1c7019, 3, 64 * KiB, 512, 0),
    row("en25s64", 0x1c3817, 3, 64 * KiB, 128, E4K),
    row("f25l32pa", 0x8c2016, 3, 64 * KiB, 64, E4K),
    row("f25l32qa", 0x8c4116, 3, 64 * KiB, 64, E4K),
    row("f25l64qa", 0x8c4117, 3, 64 * KiB, 128, E4K),
    named("mr25h128", 16 * KiB, 1, NVRAM, 256, 2),
    named("mr25h256", 32 * KiB, 1, NVRAM, 256, 2),
    named("mr25h10", 128 * KiB, 1, NVRAM, 256, 3),
    named("mr25h40", 512 * KiB, 1, NVRAM, 256, 3),
    row("mb85rs1mt", 0x047f27, 3, 128 * KiB, 1, INFO_NO_ERASE),
    row("gd25d05", 0xc84010, 3, 64 * KiB, 1, E4K | DUAL),
    row("gd25q16", 0xc84015, 3, 64 * KiB, 32, E4K | DQ | LTB),
    row("gd25q32", 0xc84016, 3, 64 * KiB, 64, E4K | DQ | LTB),
    row("gd25lq32", 0xc86016, 3, 64 * KiB, 64, E4K | DQ | LTB),
    row("gd25q64", 0xc84017, 3, 64 * KiB, 128, E4K | DQ | LTB),
    row("gd25lq64c", 0xc86017, 3, 64 * KiB, 128, E4K | DQ | LTB),
    row("gd25q128", 0xc84018, 3, 64 * KiB, 256, E4K | DQ | LTB),
    row("gd25q256", 0xc84019, 3, 64 * KiB, 512, E4K | DQ | LTB | B4, 256, 0, &gd25q256_fixups),
    row("160s33b", 0x898911, 3, 64 * KiB, 32, 0),
    row("320s33b", 0x898912, 3, 64 * KiB, 64, 0),
    row("640s33b", 0x898913, 3, 64 * KiB, 128, 0),
    row("is25cd512", 0x7f9d20, 3, 32 * KiB, 2, E4K),
    row("is25lq040b", 0x9d4013, 3, 64 * KiB, 8, E4K | DQ),
    row("is25lp016d", 0x9d6015, 3, 64 * KiB, 32, E4K | DQ),
    row("is25lp080d", 0x9d6014, 3, 64 * KiB, 16, E4K | DQ),
    row("is25lp032", 0x9d6016, 3, 64 * KiB, 64, E4K | DUAL),
    row("is25lp064", 0x9d6017, 3, 64 * KiB, 128, E4K | DUAL),
    row("is25lp128", 0x9d6018, 3, 64 * KiB, 256, E4K | DUAL),
    row("is25lp256", 0x9d6019, 3, 64 * KiB, 512, E4K | DQ | B4, 256, 0, &is25lp256_fixups),
    row("is25wp032", 0x9d7016, 3, 64 * KiB, 64, E4K | DQ),
    row("is25wp064", 0x9d7017, 3, 64 * KiB, 128, E4K | DQ),
    row("is25wp128", 0x9d7018, 3, 64 * KiB, 256, E4K | DQ),
    row("mx25l512e", 0xc22010, 3, 64 * KiB, 1, E4K),
    row("mx25l2005a", 0xc22012, 3, 64 * KiB, 4, E4K),
    row("mx25l4005a", 0xc22013, 3, 64 * KiB, 8, E4K),
    row("mx25l8005", 0xc22014, 3, 64 * KiB, 16, 0),
    row("mx25l1606e", 0xc22015, 3, 64 * KiB, 32, E4K),
    row("mx25l3205d", 0xc22016, 3, 64 * KiB, 64, E4K),
    row("mx25l3255e", 0xc29e16, 3, 64 * KiB, 64, E4K),
    row("mx25l6405d", 0xc22017, 3, 64 * KiB, 128, E4K | INFO_SR_BP3),
    row("mx25u2033e", 0xc22532, 3, 64 * KiB, 4, E4K),
    row("mx25u3235f", 0xc22536, 3, 64 * KiB, 64, E4K | DQ),
    row("mx25u4035", 0xc22533, 3, 64 * KiB, 8, 0),
    row("mx25u8035", 0xc22534, 3, 64 * KiB, 16, E4K),
    row("mx25u6435f", 0xc22537, 3, 64 * KiB, 128, E4K),
    row("mx25l12805d", 0xc22018, 3, 64 * KiB, 256, 0),
    row("mx25l12855e", 0xc22618, 3, 64 * KiB, 256, 0),
    row("mx25u12835f", 0xc22538, 3, 64 * KiB, 256, E4K | DQ),
    row("mx25l25635e", 0xc22019, 3, 64 * KiB, 512, DQ, 256, 0, &mx25l25635_fixups),
    row("mx25u25635f", 0xc22539, 3, 64 * KiB, 512, E4K | B4),
    row("mx25v8035f", 0xc22314, 3, 64 * KiB, 16, E4K | DQ),
    row("mx25l25655e", 0xc22619, 3, 64 * KiB, 512, 0),
    row("mx66l51235l", 0xc2201a, 3, 64 * KiB, 1024, DQ | B4),
    row("mx66u51235f", 0xc2253a, 3, 64 * KiB, 1024, E4K | DQ | B4),
    row("mx66l1g45g", 0xc2201b, 3, 64 * KiB, 2048, E4K | DQ | B4),
    row("mx66l1g55g", 0xc2261b, 3, 64 * KiB, 2048, QUAD),
    row("n25q016a", 0x20bb15, 3, 64 * KiB, 32, E4K | QUAD),
    row("n25q032", 0x20ba16, 3, 64 * KiB, 64, QUAD),
    row("n25q032a", 0x20bb16, 3, 64 * KiB, 64, QUAD),
    row("n25q064", 0x20ba17, 3, 64 * KiB, 128, E4K | QUAD),
    row("n25q064a", 0x20bb17, 3, 64 * KiB, 128, E4K | QUAD),
    row("n25q128a11", 0x20bb18, 3, 64 * KiB, 256, E4K | QUAD),
    row("n25q128a13", 0x20ba18, 3, 64 * KiB, 256, E4K | QUAD),
    row("n25q256a", 0x20ba19, 3, 64 * KiB, 512, E4K | DQ),
    row("n25q256ax1", 0x20bb19, 3, 64 * KiB, 512, E4K | QUAD),
    row("n25q512ax3", 0x20ba20, 3, 64 * KiB, 1024, E4K | FSR | QUAD),
    row("mt25qu512a", 0x20bb2010'4400, 6, 64 * KiB, 1024, E4K | DQ | FSR | B4),
    row("n25q512a", 0x20bb20, 3, 64 * KiB, 1024, E4K | FSR | QUAD),
    row("n25q00", 0x20ba21, 3, 64 * KiB, 2048, E4K | FSR | QUAD | NOCE),
    row("n25q00a", 0x20bb21, 3, 64 * KiB, 2048, E4K | FSR | QUAD | NOCE),
    row("mt25ql02g", 0x20ba22, 3, 64 * KiB, 4096, E4K | FSR | QUAD | NOCE),
    row("mt25qu02g", 0x20bb22, 3, 64 * KiB, 4096, E4K | FSR | QUAD | NOCE),
    row("mt35xu512aba", 0x2c5b1a, 3, 128 * KiB, 512, E4K | FSR | B4 | INFO_OCTAL_READ),
    row("mt35xu02g", 0x2c5b1c, 3, 128 * KiB, 2048, E4K | B4 | INFO_OCTAL_READ),
    named("pm25lv512", 32 * KiB, 2, INFO_ERASE_4K_PMC),
    named("pm25lv010", 32 * KiB, 4, INFO_ERASE_4K_PMC),
    row("pm25lq032", 0x7f9d46, 3, 64 * KiB, 64, E4K),
    row("s25sl032p", 0x010215'4d00, 5, 64 * KiB, 64, DQ),
    row("s25sl064p", 0x010216'4d00, 5, 64 * KiB, 128, E4K | DQ),
    row("s25fl128s0", 0x012018'4d0080, 6, 256 * KiB, 64, DQ | CLSR),
    row("s25fl128s1", 0x012018'4d0180, 6, 64 * KiB, 256, DQ | CLSR),
    row("s25fl256s0", 0x010219'4d00, 5, 256 * KiB, 128, DQ | CLSR),
    row("s25fl256s1", 0x010219'4d01, 5, 64 * KiB, 512, DQ | CLSR),
    row("s25fl512s", 0x010220'4d0080, 6, 256 * KiB, 256, DQ | LOCK | CLSR),
    row("s25fs512s", 0x010220'4d0081, 6, 256 * KiB, 256, DQ | CLSR),
    row("s70fl01gs", 0x010221'4d00, 5, 256 * KiB, 256, 0),
    row("s25sl12800", 0x012018'0300, 5, 256 * KiB, 64, 0),
    row("s25sl12801", 0x012018'0301, 5, 64 * KiB, 256, 0),
    row("s25fl129p0", 0x012018'4d00, 5, 256 * KiB, 64, DQ | CLSR),
    row("s25fl129p1", 0x012018'4d01, 5, 64 * KiB, 256, DQ | CLSR),
    row("s25sl004a", 0x010212, 3, 64 * KiB, 8, 0),
    row("s25sl008a", 0x010213, 3, 64 * KiB, 16, 0),
    row("s25sl016a", 0x010214, 3, 64 * KiB, 32, 0),
    row("s25sl032a", 0x010215, 3, 64 * KiB, 64, 0),
    row("s25sl064a", 0x010216, 3, 64 * KiB, 128, 0),
    row("s25fl004k", 0xef4013, 3, 64 * KiB, 8, E4K | DQ),
    row("s25fl008k", 0xef4014, 3, 64 * KiB, 16, E4K | DQ),
    row("s25fl016k", 0xef4015, 3, 64 * KiB, 32, E4K | DQ),
    row("s25fl064k", 0xef4017, 3, 64 * KiB, 128, E4K),
    row("s25fl116k", 0x014015, 3, 64 * KiB, 32, E4K | DQ),
    row("s25fl132k", 0x014016, 3, 64 * KiB, 64, E4K),
    row("s25fl164k", 0x014017, 3, 64 * KiB, 128, E4K),
    row("s25fl204k", 0x014013, 3, 64 * KiB, 8, E4K | DUAL),
    row("s25fl208k", 0x014014, 3, 64 * KiB, 16, E4K | DUAL),
    row("s25fl064l", 0x016017, 3, 64 * KiB, 128, E4K | DQ),
    row("s25fl128l", 0x016018, 3, 64 * KiB, 256, E4K | DQ),
    row("s25fl256l", 0x016019, 3, 64 * KiB, 512, E4K | DQ | B4),
    row("sst25vf040b", 0xbf258d, 3, 64 * KiB, 8, E4K | SST),
    row("sst25vf080b", 0xbf258e, 3, 64 * KiB, 16, E4K | SST),
    row("sst25vf016b", 0xbf2541, 3, 64 * KiB, 32, E4K | SST),
    row("sst25vf032b", 0xbf254a, 3, 64 * KiB, 64, E4K | SST),
    row("sst25vf064c", 0xbf254b, 3, 64 * KiB, 128, E4K),
    row("sst25wf512", 0xbf2501, 3, 64 * KiB, 1, E4K | SST),
    row("sst25wf010", 0xbf2502, 3, 64 * KiB, 2, E4K | SST),
    row("sst25wf020", 0xbf2503, 3, 64 * KiB, 4, E4K | SST),
    row("sst25wf020a", 0x621612, 3, 64 * KiB, 4, E4K),
    row("sst25wf040b", 0x621613, 3, 64 * KiB, 8, E4K),
    row("sst25wf040", 0xbf2504, 3, 64 * KiB, 8, E4K | SST),
    row("sst25wf080", 0xbf2505, 3, 64 * KiB, 16, E4K | SST),
    row("sst26wf016b", 0xbf2651, 3, 64 * KiB, 32, E4K | DQ),
    row("sst26vf064b", 0xbf2643, 3, 64 * KiB, 128, E4K | DQ),
    row("m25p05", 0x202010, 3, 32 * KiB, 2, 0),
    row("m25p10", 0x202011, 3, 32 * KiB, 4, 0),
    row("m25p20", 0x202012, 3, 64 * KiB, 4, 0),
    row("m25p40", 0x202013, 3, 64 * KiB, 8, 0),
    row("m25p80", 0x202014, 3, 64 * KiB, 16, 0),
    row("m25p16", 0x202015, 3, 64 * KiB, 32, 0),
    row("m25p32", 0x202016, 3, 64 * KiB, 64, 0),
    row("m25p64", 0x202017, 3, 64 * KiB, 128, 0),
    row("m25p128", 0x202018, 3, 256 * KiB, 64, 0),
    named("m25p05-nonjedec", 32 * KiB, 2, 0),
    named("m25p10-nonjedec", 32 * KiB, 4, 0),
    named("m25p20-nonjedec", 64 * KiB, 4, 0),
    named("m25p40-nonjedec", 64 * KiB, 8, 0),
    named("m25p80-nonjedec", 64 * KiB, 16, 0),
    named("m25p16-nonjedec", 64 * KiB, 32, 0),
    named("m25p32-nonjedec", 64 * KiB, 64, 0),
    named("m25p64-nonjedec", 64 * KiB, 128, 0),
    named("m25p128-nonjedec", 256 * KiB, 64, 0),
    row("m45pe10", 0x204011, 3, 64 * KiB, 2, 0),
    row("m45pe80", 0x204014, 3, 64 * KiB, 16, 0),
    row("m45pe16", 0x204015, 3, 64 * KiB, 32, 0),
    row("m25pe20", 0x208012, 3, 64 * KiB, 4, 0),
    row("m25pe80", 0x208014, 3, 64 * KiB, 16, 0),
    row("m25pe16", 0x208015, 3, 64 * KiB, 32, E4K),
    row("m25px16", 0x207115, 3, 64 * KiB, 32, E4K),
    row("m25px32", 0x207116, 3, 64 * KiB, 64, E4K),
    row("m25px32-s0", 0x207316, 3, 64 * KiB, 64, E4K),
    row("m25px32-s1", 0x206316, 3, 64 * KiB, 64, E4K),
    row("m25px64", 0x207117, 3, 64 * KiB, 128, 0),
    row("m25px80", 0x207114, 3, 64 * KiB, 16, 0),
    row("w25x05", 0xef3010, 3, 64 * KiB, 1, E4K),
    row("w25x10", 0xef3011, 3, 64 * KiB, 2, E4K),
    row("w25x20", 0xef3012, 3, 64 * KiB, 4, E4K),
    row("w25x40", 0xef3013, 3, 64 * KiB, 8, E4K),
    row("w25x80", 0xef3014, 3, 64 * KiB, 16, E4K),
    row("w25x16", 0xef3015, 3, 64 * KiB, 32, E4K),
    row("w25q16dw", 0xef6015, 3, 64 * KiB, 32, E4K | DQ | LTB),
    row("w25x32", 0xef3016, 3, 64 * KiB, 64, E4K),
    row("w25q16jv-im/jm", 0xef7015, 3, 64 * KiB, 32, E4K | DQ | LTB),
    row("w25q20cl", 0xef4012, 3, 64 * KiB, 4, E4K),
    row("w25q20bw", 0xef5012, 3, 64 * KiB, 4, E4K),
    row("w25q20ew", 0xef6012, 3, 64 * KiB, 4, E4K),
    row("w25q32", 0xef4016, 3, 64 * KiB, 64, E4K | LOCK),
    row("w25q32dw", 0xef6016, 3, 64 * KiB, 64, E4K | DQ | LTB),
    row("w25q32jv", 0xef7016, 3, 64 * KiB, 64, E4K | DQ | LTB),
    row("w25x64", 0xef3017, 3, 64 * KiB, 128, E4K),
    row("w25q64", 0xef4017, 3, 64 * KiB, 128, E4K | LOCK),
    row("w25q64dw", 0xef6017, 3, 64 * KiB, 128, E4K | DQ | LTB),
    row("w25q128fw", 0xef6018, 3, 64 * KiB, 256, E4K | DQ | LTB),
    row("w25q128jv", 0xef7018, 3, 64 * KiB, 256, E4K | DQ | LTB),
    row("w25q80", 0xef5014, 3, 64 * KiB, 16, E4K),
    row("w25q80bl", 0xef4014, 3, 64 * KiB, 16, E4K),
    row("w25q128", 0xef4018, 3, 64 * KiB, 256, E4K | LOCK),
    row("w25q256", 0xef4019, 3, 64 * KiB, 512, E4K | DQ, 256, 0, &w25q256_fixups),
    row("w25q256jvm", 0xef7019, 3, 64 * KiB, 512, E4K | DQ | LTB),
    row("w25m512jv", 0xef7119, 3, 64 * KiB, 1024, E4K | DQ | B4),
    named("cat25c11", 16, 8, NVRAM, 16, 1),
    named("cat25c03", 32, 8, NVRAM, 16, 2),
    named("cat25c09", 32, 32, NVRAM, 32, 2),
    named("cat25c17", 32, 64, NVRAM, 32, 2),
    named("cat25128", 2048, 8, NVRAM, 64, 2),
    row("3S50AN", 0x1f2200, 3, 8 * 264, 64, S3AN, 264, 3),
    row("3S200AN", 0x1f2400, 3, 8 * 264, 256, S3AN, 264, 3),
    row("3S400AN", 0x1f2400, 3, 8 * 264, 256, S3AN, 264, 3),
    row("3S700AN", 0x1f2500, 3, 8 * 264, 512, S3AN, 264, 3),
    row("3S1400AN", 0x1f2600, 3, 8 * 528, 512, S3AN, 528, 3),
    row("XM25QH64A", 0x207017, 3, 64 * KiB, 128, E4K | DQ),
    row("XM25QH128A", 0x207018, 3, 64 * KiB, 256, E4K | DQ),
    row("xt25f128b", 0x0b4018, 3, 64 * KiB, 256, E4K | DQ),
    {},
};

// name must not be null, as it goes straight to strcmp; nor_find_part tests it first. Reads
// nothing from the chip, so the result says what was asked for, not what is fitted.
const nor_flash_info* nor_lookup_name(const char* name)
{
    // The whole name has to match, including case: "m25p10" does not find "m25p10-nonjedec", and
    // "3s50an" finds nothing.
    for (const nor_flash_info* info = spi_nor_id_table; info->name; info++)
        if (!strcmp(name, info->name))
            return info;
    // Null rather than an error pointer, because nor_find_part takes it as the cue to go by the
    // ID.
    return nullptr;
}

// Failures come back as error pointers and never as null, so callers test with IS_ERR. On the
// spi-mem path nor->bouncebuf has to be allocated already, with room for NOR_MAX_ID_LEN bytes.
const nor_flash_info* nor_identify(spi_nor_chip* nor)
{
    u8 id[NOR_MAX_ID_LEN];
    int ret;
    if (nor->spimem) {
        spi_mem_op op{};
        // 0x9f, the read ID command, goes out on one line with no address or dummy phase, since
        // the rest of op is zeroed. That needs no settings from the scan, which has chosen none
        // yet.
        op.cmd = {1, 0x9f};
        op.data.buswidth = 1;
        op.data.dir = SPI_MEM_DATA_IN;
        op.data.nbytes = NOR_MAX_ID_LEN;
        // A controller may transfer by DMA, for which a buffer on the stack is not suitable; the
        // bytes are copied to id afterwards so that both paths share the comparison below.
        op.data.buf = nor->bouncebuf;
        ret = spi_mem_exec_op(nor->spimem, &op);
        if (!ret)
            memcpy(id, nor->bouncebuf, sizeof(id));
    } else {
        ret = nor->read_reg(nor, 0x9f, id, sizeof(id));
    }
    // id is filled only on success, so it must not be compared after an error.
    if (ret) {
        dev_err(nor->dev, "error %d reading JEDEC ID\n", ret);
        return static_cast<const nor_flash_info*>(ERR_PTR(ret));
    }
    // Rows without an ID have to be skipped explicitly: memcmp over 0 bytes reports a match, so
    // mr25h128 would otherwise claim chips that belong to later rows. Only id_len bytes are
    // compared, and whatever the chip sends after them is ignored.
    for (const nor_flash_info* info = spi_nor_id_table; info->name; info++)
        if (info->id_len && !memcmp(info->id, id, info->id_len))
            return info;
    // Prints the full answer, not just the first three bytes, since a new row may need the longer
    // form to tell two parts apart.
    dev_err(nor->dev, "unrecognized JEDEC id bytes: %*ph\n", int(sizeof(id)), id);
    // An empty bus that reads as all ff or all 00 also ends here, as no row has such an ID.
    return static_cast<const nor_flash_info*>(ERR_PTR(-ENODEV));
}

}  // namespace varnu
