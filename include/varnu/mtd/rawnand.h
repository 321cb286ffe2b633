// The raw NAND core shared with controller drivers and maker code: the chip record, its
// controller, the instruction model that exec_op runs, the legacy byte-level hooks, ECC
// control, bad-block-table descriptors, parameter pages and timings, and the operations.
//
// A chip begins with its nand_device, whose first member is its mtd_device: the chip, its
// NAND device and its MTD device share one address. Every operation runs with the chip's lock
// and then its controller's lock held (nand_get_device).
#pragma once

#include <varnu/bitmap.h>
#include <varnu/io.h>
#include <varnu/mtd/mtd.h>
#include <varnu/mtd/nand.h>
#include <varnu/mutex.h>
#include <varnu/types.h>

namespace varnu {

// Declared ahead because the hook tables below take nand_chip pointers, while nand_chip itself
// embeds two of those tables by value and so has to come after them.
struct nand_chip;
struct gpio_desc;

// Command opcodes.
constexpr int NAND_CMD_READ0 = 0x00;
constexpr int NAND_CMD_READ1 = 0x01;
constexpr int NAND_CMD_RNDOUT = 0x05;
constexpr int NAND_CMD_PAGEPROG = 0x10;
constexpr int NAND_CMD_CACHEDPROG = 0x15;
constexpr int NAND_CMD_READOOB = 0x50;
constexpr int NAND_CMD_ERASE1 = 0x60;
constexpr int NAND_CMD_STATUS = 0x70;
constexpr int NAND_CMD_SEQIN = 0x80;
constexpr int NAND_CMD_RNDIN = 0x85;
constexpr int NAND_CMD_READID = 0x90;
constexpr int NAND_CMD_ERASE2 = 0xd0;
constexpr int NAND_CMD_PARAM = 0xec;
constexpr int NAND_CMD_GET_FEATURES = 0xee;
constexpr int NAND_CMD_SET_FEATURES = 0xef;
constexpr int NAND_CMD_RESET = 0xff;
// Second command cycle of a large-page read: NAND_CMD_READ0, the address cycles, then this opcode
// starts the array access. Programming and erase are split the same way, as 0x80 with 0x10 and
// 0x60 with 0xd0.
constexpr int NAND_CMD_READSTART = 0x30;
constexpr int NAND_CMD_RNDOUTSTART = 0xe0;
// Lies outside the byte range of real opcodes, so keep it in an int. Narrowed to u8 it becomes
// 0xff, which is NAND_CMD_RESET.
constexpr int NAND_CMD_NONE = -1;

// Status bits.
constexpr u8 NAND_STATUS_FAIL = 0x01;
constexpr u8 NAND_STATUS_READY = 0x40;
// Set means writable and clear means protected, the reverse of what the name suggests. A status of
// 0xc0 is ready, writable and not failed; 0x41 is ready, protected and failed.
constexpr u8 NAND_STATUS_WP = 0x80;

// Control bits of cmd_ctrl.
constexpr unsigned NAND_NCE = 0x01;
constexpr unsigned NAND_CLE = 0x02;
constexpr unsigned NAND_ALE = 0x04;
constexpr unsigned NAND_CTRL_CLE = NAND_NCE | NAND_CLE;
constexpr unsigned NAND_CTRL_ALE = NAND_NCE | NAND_ALE;
// Kept apart from the three line bits so that it can be ORed onto them: with NAND_CTRL_CLE the
// value is 0x80 | 0x03 = 0x83.
constexpr unsigned NAND_CTRL_CHANGE = 0x80;

// Chip options.
constexpr u32 NAND_OPT_BUS16 = 0x2;
constexpr u32 NAND_OPT_CACHEPRG = 0x8;
constexpr u32 NAND_OPT_NEED_READRDY = 0x100;
constexpr u32 NAND_OPT_NO_SUBPAGE_WRITE = 0x200;
constexpr u32 NAND_OPT_NO_WP_CHECK = 0x400;
constexpr u32 NAND_OPT_ROM = 0x800;
constexpr u32 NAND_OPT_SUBPAGE_READ = 0x1000;
constexpr u32 NAND_OPT_NEED_SCRAMBLE = 0x2000;
constexpr u32 NAND_OPT_ROW_ADDR_3 = 0x4000;
constexpr u32 NAND_OPT_SKIP_BBTSCAN = 0x10000;
constexpr u32 NAND_OPT_SCAN_SILENT = 0x40000;
constexpr u32 NAND_OPT_BUSWIDTH_AUTO = 0x80000;
constexpr u32 NAND_OPT_BOUNCE_BUFFER = 0x100000;
constexpr u32 NAND_OPT_WAIT_TCCS = 0x200000;
constexpr u32 NAND_OPT_BOOT_MEDIUM = 0x400000;
constexpr u32 NAND_OPT_KEEP_TIMINGS = 0x800000;
constexpr u32 NAND_OPT_BBM_FIRSTPAGE = 0x1000000;
constexpr u32 NAND_OPT_BBM_SECONDPAGE = 0x2000000;
constexpr u32 NAND_OPT_BBM_LASTPAGE = 0x4000000;
// Mask over the three marker-page flags, 0x7000000. More than one can be set on a chip, so test
// them one by one instead of comparing the masked value with a single flag.
constexpr u32 NAND_OPT_BBM_PAGES = NAND_OPT_BBM_FIRSTPAGE | NAND_OPT_BBM_SECONDPAGE | NAND_OPT_BBM_LASTPAGE;

// Bad-block-table descriptor options (the chip's bbt_options uses 0x400, 0x20000, 0x40000,
// 0x80000 of them).
constexpr u32 BBT_DESC_NRBITS_MASK = 0xf;
// Flags start above the four-bit number that BBT_DESC_NRBITS_MASK cuts out: options of 0x12 hold
// the number 2 with this flag set.
constexpr u32 BBT_DESC_LASTBLOCK = 0x10;
constexpr u32 BBT_DESC_ABSPAGE = 0x20;
constexpr u32 BBT_DESC_PERCHIP = 0x80;
constexpr u32 BBT_DESC_VERSION = 0x100;
constexpr u32 BBT_DESC_CREATE = 0x200;
constexpr u32 BBT_DESC_CREATE_EMPTY = 0x400;
constexpr u32 BBT_DESC_WRITE = 0x2000;
constexpr u32 BBT_DESC_SAVECONTENT = 0x4000;
// The bbt_options bits reuse values from the NAND_OPT_ set: 0x40000 is also NAND_OPT_SCAN_SILENT
// and 0x80000 is also NAND_OPT_BUSWIDTH_AUTO. A flag stored in the chip's other option word
// therefore compiles and silently means something else.
constexpr u32 BBT_DESC_USE_FLASH = 0x20000;
constexpr u32 BBT_DESC_NO_OOB = 0x40000;
constexpr u32 BBT_DESC_NO_OOB_BBM = 0x80000;
constexpr u32 BBT_DESC_DYNAMIC = 0x80000000;

// Length of the per-chip arrays in nand_bbt_descr, so a chip index used there must stay within 0
// to 7.
constexpr int NAND_MAX_CHIPS = 8;

// One layout serves both the tables kept on flash (bbt_td and bbt_md in the chip) and the marker
// pattern to look for (badblock_pattern). The pattern is a borrowed pointer and must outlive the
// descriptor.
struct nand_bbt_descr {
    u32 options;
    int pages[NAND_MAX_CHIPS];
    u32 offs;
    u32 veroffs;
    u8 version[NAND_MAX_CHIPS];
    u32 len;
    u32 maxblocks;
    u32 reserved_block_code;
    const u8* pattern;
};

// ECC modes and algorithms.
enum nand_ecc_mode : u32 {
    NAND_ECC_NONE = 0,
    NAND_ECC_SOFT = 1,
    NAND_ECC_HW = 2,
    NAND_ECC_HW_SYNDROME = 3,
    NAND_ECC_HW_OOB_FIRST = 4,
    NAND_ECC_ON_DIE = 5,
};
// Independent of the mode: the mode tells where the code is computed, this tells which code it is.
// Zero in both fields reads as NAND_ECC_NONE and NAND_ECC_UNKNOWN.
enum nand_ecc_algo : u32 {
    NAND_ECC_UNKNOWN = 0,
    NAND_ECC_HAMMING = 1,
    NAND_ECC_BCH = 2,
    NAND_ECC_RS = 3,
};
constexpr u32 NAND_ECC_GENERIC_ERASED_CHECK = 0x1;
constexpr u32 NAND_ECC_MAXIMIZE = 0x2;
// Selects the byte order of the Hamming code, the same choice as the sm_order argument of
// __nand_calculate_ecc. Calculation and correction must agree on it, or the correction looks at
// the wrong bit position.
constexpr u32 NAND_ECC_SM_ORDER = 0x4;

// hwctl modes.
constexpr int NAND_ECC_READ = 0;
constexpr int NAND_ECC_WRITE = 1;
constexpr int NAND_ECC_READSYN = 2;

// A page is protected in equal steps of size data bytes, with bytes of code for each step. A
// 2048-byte page with size 512 and bytes 3 has 4 steps and a total of 12 code bytes, and these
// fields must stay consistent with one another when one of them changes.
struct nand_ecc_ctrl {
    u32 mode;
    u32 algo;
    int steps;
    int size;
    int bytes;
    int total;
    int strength;
    // Padding within a step, before and after its code bytes, for layouts that interleave data and
    // OOB. A step then takes size + prepad + bytes + postpad: 512 + 3 + 10 + 3 = 528 bytes.
    int prepad;
    int postpad;
    u32 options;
    void* priv;
    // Two separate buffers are needed because correct compares the code computed from the data
    // with the code read from the flash, and takes both at once.
    u8* calc_buf;
    u8* code_buf;
    void (*hwctl)(nand_chip* chip, int mode);
    int (*calculate)(nand_chip* chip, const u8* dat, u8* ecc_code);
    // Repairs dat in place, which is why the pointer is not const here as it is in calculate. The
    // stored code comes before the computed one in the argument list; both are u8 pointers, so the
    // compiler does not notice a swap.
    int (*correct)(nand_chip* chip, u8* dat, u8* read_ecc, u8* calc_ecc);
    int (*read_page_raw)(nand_chip* chip, u8* buf, int oob_required, int page);
    int (*write_page_raw)(nand_chip* chip, const u8* buf, int oob_required, int page);
    int (*read_page)(nand_chip* chip, u8* buf, int oob_required, int page);
    int (*read_subpage)(nand_chip* chip, u32 offs, u32 len, u8* buf, int page);
    int (*write_subpage)(nand_chip* chip, u32 offset, u32 data_len, const u8* data_buf, int oob_required, int page);
    int (*write_page)(nand_chip* chip, const u8* buf, int oob_required, int page);
    // The OOB hooks take no buffer: the bytes travel through the chip's oob_poi, which must point
    // at a large enough area before the call.
    int (*write_oob_raw)(nand_chip* chip, int page);
    int (*read_oob_raw)(nand_chip* chip, int page);
    int (*read_oob)(nand_chip* chip, int page);
    int (*write_oob)(nand_chip* chip, int page);
};

// SDR timings, in picoseconds.
struct nand_sdr_timing_set {
    // The long maxima are u64 because a u32 of picoseconds ends near 4.29 ms, while a 10 ms erase
    // is 10,000,000,000 ps. Instruction delays are in nanoseconds and ready timeouts in
    // milliseconds, so convert and round up: 70,500 ps needs 71 ns.
    u64 tBERS_max;
    u32 tCCS_min;
    u64 tPROG_max;
    u64 tR_max;
    u32 tALH_min;
    u32 tADL_min;
    u32 tALS_min;
    u32 tAR_min;
    u32 tCEA_max;
    u32 tCEH_min;
    u32 tCH_min;
    u32 tCHZ_max;
    u32 tCLH_min;
    u32 tCLR_min;
    u32 tCLS_min;
    u32 tCOH_min;
    u32 tCS_min;
    u32 tDH_min;
    u32 tDS_min;
    u32 tFEAT_max;
    u32 tIR_min;
    u32 tITC_max;
    u32 tRC_min;
    u32 tREA_max;
    u32 tREH_min;
    u32 tRHOH_min;
    u32 tRHW_min;
    u32 tRHZ_max;
    u32 tRLOH_min;
    u32 tRP_min;
    u32 tRR_min;
    u64 tRST_max;
    u32 tWB_max;
    u32 tWC_min;
    u32 tWH_min;
    u32 tWHR_min;
    u32 tWP_min;
    u32 tWW_min;
};

constexpr u32 NAND_SDR_IFACE = 0;

// type tells how to read the timings. NAND_SDR_IFACE is the one kind defined here, and its value 0
// is also what a zeroed structure holds.
struct nand_data_iface {
    u32 type;
    nand_sdr_timing_set timings;
};

// The timing fields are 16 bits wide and cannot be picosecond values, as 65,535 ps is under 66 ns.
// Scale them, in 64-bit arithmetic for the long ones, before they go into a nand_sdr_timing_set.
struct onfi_saved_params {
    int version;
    u16 tPROG;
    u16 tBERS;
    u16 tR;
    u16 tCCS;
    u16 async_timing_mode;
    u16 vendor_revision;
    u8 vendor[88];
};

// ---- the instruction model ----
enum nand_instr_kind : u32 {
    NAND_INSTR_CMD = 0,
    NAND_INSTR_ADDR = 1,
    NAND_INSTR_DATA_IN = 2,
    NAND_INSTR_DATA_OUT = 3,
    NAND_INSTR_WAITRDY = 4,
};

// A tagged union: type decides which member of ctx is valid, and reading another one yields
// meaningless values. Address and data pointers are borrowed, so their buffers must live until the
// operation has run.
struct nand_op_instr {
    u32 type;
    union {
        struct {
            u8 opcode;
        } cmd;
        struct {
            u32 naddrs;
            const u8* addrs;
        } addr;
        struct {
            u32 len;
            // Direction is seen from the host: NAND_INSTR_DATA_IN fills in from the chip, and
            // NAND_INSTR_DATA_OUT sends the bytes at out. The const on out would be lost if the
            // members were mixed up.
            union {
                void* in;
                const void* out;
            } buf;
            // On a 16-bit bus, ID, status and parameter bytes arrive on the low eight lines alone.
            // Without this flag such a transfer would be done in words and return wrong bytes.
            bool force_8bit;
        } data;
        struct {
            // An upper bound, not a fixed delay: the wait ends as soon as the chip is ready.
            u32 timeout_ms;
        } waitrdy;
    } ctx;
    // Time to let pass after this instruction before the next one starts, such as the gap between
    // address cycles and data.
    u32 delay_ns;
};

struct nand_operation {
    u32 cs;
    const nand_op_instr* instrs;
    u32 ninstrs;
};

// A slice of an operation that a controller can run in one go. The two offsets matter when a long
// address or data instruction was split: the first applies to the first instruction of the slice,
// the second is the exclusive end within the last. Use the nand_subop_get_ helpers instead of
// reading lengths from the instructions, which still describe the whole transfer.
struct nand_subop {
    const nand_op_instr* instrs;
    u32 ninstrs;
    u32 first_instr_start_off;
    u32 last_instr_end_off;
};

struct nand_op_parser_pattern_elem {
    u32 type;
    bool optional;
    u32 max_len;  // address cycles or data bytes; 0 = no limit
};

struct nand_op_parser_pattern {
    const nand_op_parser_pattern_elem* elems;
    u32 nelems;
    // The slice carries no chip-select number, unlike nand_operation, so a handler that needs one
    // has to get it through the chip.
    int (*exec)(nand_chip* chip, const nand_subop* subop);
};

struct nand_op_parser {
    const nand_op_parser_pattern* patterns;
    u32 npatterns;
};

// ---- controllers ----
struct nand_controller_ops {
    int (*attach_chip)(nand_chip* chip);
    void (*detach_chip)(nand_chip* chip);
    // With check_only set, the hook just answers whether the controller could run the operation
    // and must leave the bus alone. nand_op_parser_exec_op takes the same flag, so pass it on
    // unchanged.
    int (*exec_op)(nand_chip* chip, const nand_operation* op, bool check_only);
    int (*setup_data_interface)(nand_chip* chip, int chipnr, const nand_data_iface* conf);
};

// One controller may serve several chips, which is why it has a lock of its own besides the lock
// in each chip. Chips hold a pointer to it, so it must outlive them and stay at one address.
struct nand_controller {
    mutex lock;
    const nand_controller_ops* ops;

    nand_controller() = default;
    NONCOPYABLE(nand_controller);
};

void nand_controller_init(nand_controller* nfc);

// ---- the legacy hooks ----
struct nand_legacy {
    void __iomem* data_read_reg;
    void __iomem* data_write_reg;
    void (*select_chip)(nand_chip* chip, int cs);
    u8 (*read_byte)(nand_chip* chip);
    void (*write_byte)(nand_chip* chip, u8 byte);
    void (*write_buf)(nand_chip* chip, const u8* buf, int len);
    void (*read_buf)(nand_chip* chip, u8* buf, int len);
    // dat is an int so that NAND_CMD_NONE fits beside the byte values; ctrl carries the NAND_NCE,
    // NAND_CLE and NAND_ALE bits together with NAND_CTRL_CHANGE.
    void (*cmd_ctrl)(nand_chip* chip, int dat, unsigned ctrl);
    void (*cmdfunc)(nand_chip* chip, unsigned command, int column, int page_addr);
    int (*dev_ready)(nand_chip* chip);
    int (*waitfunc)(nand_chip* chip);
    int (*block_bad)(nand_chip* chip, u64 ofs);
    int (*block_markbad)(nand_chip* chip, u64 ofs);
    int (*set_features)(nand_chip* chip, int feature_addr, u8* subfeature_para);
    int (*get_features)(nand_chip* chip, int feature_addr, u8* subfeature_para);
    int chip_delay;
    // Lets a chip whose driver brings no controller still have a lock to take. The chip's
    // controller pointer then refers into the chip itself, one reason why a chip must not be
    // copied or moved.
    nand_controller dummy_controller;
};

// ---- makers ----
struct nand_manufacturer_ops {
    void (*decode_id)(nand_chip* chip);
    int (*init)(nand_chip* chip);
    void (*cleanup)(nand_chip* chip);
    // Receives the parameter page as writable bytes, so a maker can patch wrong values before they
    // are used.
    void (*onfi_fixup)(nand_chip* chip, u8* page);
};

struct nand_manufacturer_desc {
    int id;
    const char* name;
    const nand_manufacturer_ops* ops;
};

// An ID table entry; the table ends with a null name.
struct nand_id_entry {
    const char* name;
    // Has the same length as NAND_MAX_ID_LEN but is written as a literal; change both together.
    // id_len gives the number of bytes that count.
    u8 id[8];
    u32 pagesize;
    // Widen to u64 before turning this into bytes: 256 becomes 268,435,456, but 4096 shifted left
    // by 20 is 2^32, which wraps to 0 in a u32. The page and erase sizes are not in MiB.
    u32 chipsize;  // MiB
    u32 erasesize;
    u32 options;
    u16 id_len;
    u16 oobsize;
    u16 ecc_strength;
    u16 ecc_step;
    u32 timing_mode_default;
};

constexpr int NAND_MAX_ID_LEN = 8;

// ---- the chip ----
struct nand_chip {
    nand_device base;
    nand_legacy legacy;
    int (*setup_read_retry)(nand_chip* chip, int retry_mode);
    u32 options;
    u32 bbt_options;
    // The shifts replace division, so the sizes must be powers of two. Pages of 2 KiB, blocks of
    // 128 KiB and chips of 256 MiB give 11, 17 and 28.
    int page_shift;
    int phys_erase_shift;
    int bbt_erase_shift;
    int chip_shift;
    // Pages per chip minus one, used to strip the chip number from a page number. With 2^17 pages
    // the mask is 0x1ffff, and page 0x20005 becomes page 5 of chip 1.
    int pagemask;
    u8* data_buf;
    u32 pagecache_bitflips;
    // Names the page whose contents data_buf holds. Code that puts something else into data_buf
    // must invalidate this first, or a later read returns stale data; pagecache_bitflips belongs
    // to the same page.
    int pagecache_page;
    int subpagesize;
    int timing_mode_default;
    u32 badblockpos;
    int badblockbits;
    u8 id_data[NAND_MAX_ID_LEN];
    int id_len;
    char* model;
    bool supports_set_get_features;
    // A bitmap with one bit for each of the 256 feature addresses, in eight words. Address 0x90 is
    // 144, so it sits in word 144 / 32 = 4 at bit 16.
    u32 set_feature_list[256 / 32];
    u32 get_feature_list[256 / 32];
    onfi_saved_params* onfi_params;
    nand_data_iface data_interface;
    int cur_cs;
    int read_retries;
    mutex lock;
    bool suspended : 1;
    u8* oob_poi;
    nand_controller* controller;
    nand_ecc_ctrl ecc;
    u32 buf_align;
    // The raw NAND core's own RAM table, separate from bbt_cache in the embedded nand_device. The
    // two are reached through different functions and must not be taken for one another.
    u8* bbt;
    nand_bbt_descr* bbt_td;
    nand_bbt_descr* bbt_md;
    nand_bbt_descr* badblock_pattern;
    void* priv;
    const nand_manufacturer_desc* manufacturer_desc;
    // Kept apart from priv so that maker code and the controller driver can both store data
    // without overwriting each other.
    void* manufacturer_priv;

    nand_chip() = default;
    NONCOPYABLE(nand_chip);
};

inline mtd_device* nand_to_mtd(nand_chip* chip) { return &chip->base.mtd; }
// Steps outwards twice with container_of, so the argument must be the mtd_device embedded in a
// chip. For a partition, go through mtd_get_master first, or the result points at unrelated
// memory.
inline nand_chip* mtd_to_nand(mtd_device* mtd) { return container_of(mtd_to_nanddev(mtd), &nand_chip::base); }
inline nand_device* chip_nanddev(nand_chip* chip) { return &chip->base; }
inline void* nand_get_controller_data(nand_chip* chip) { return chip->priv; }
inline void nand_set_controller_data(nand_chip* chip, void* priv) { chip->priv = priv; }
inline void* nand_get_manufacturer_data(nand_chip* chip) { return chip->manufacturer_priv; }
inline void nand_set_manufacturer_data(nand_chip* chip, void* priv) { chip->manufacturer_priv = priv; }
inline device_node* nand_get_flash_node(nand_chip* chip) { return chip->base.mtd.device.of_node; }
inline void nand_set_flash_node(nand_chip* chip, device_node* np) { chip->base.mtd.device.of_node = np; }
// Tests the pointers from the outside in, so a chip without a controller or without operations
// gives false instead of a null access. False means that the chip has to be driven through the
// legacy hooks.
inline bool nand_has_exec_op(const nand_chip* chip)
{
    return chip->controller && chip->controller->ops && chip->controller->ops->exec_op;
}
// The chip has one bit per cell; warns when detection has not said yet.
bool nand_is_slc(nand_chip* chip);

// ---- the instruction model (17.120) ----
[[nodiscard]] int nand_op_parser_exec_op(nand_chip* chip, const nand_op_parser* parser, const nand_operation* op,
                                         bool check_only);
u32 nand_subop_get_addr_start_off(const nand_subop* subop, u32 instr_idx);
// Counts the cycles in this slice, not in the whole instruction. Five address cycles on a
// controller limited to four give slices of 4 and 1, and the second starts at offset 4.
u32 nand_subop_get_num_addr_cyc(const nand_subop* subop, u32 instr_idx);
u32 nand_subop_get_data_start_off(const nand_subop* subop, u32 instr_idx);
// Length of the part to transfer now. A 4096-byte read cut into 1024-byte pieces gives 1024 each
// time, with start offsets 0, 1024, 2048 and 3072 to add to the buffer pointer.
u32 nand_subop_get_data_len(const nand_subop* subop, u32 instr_idx);
void nand_select_target(nand_chip* chip, u32 cs);
void nand_deselect_target(nand_chip* chip);

// ---- the basic operations (17.121) ----
[[nodiscard]] int nand_reset_op(nand_chip* chip);
[[nodiscard]] int nand_status_op(nand_chip* chip, u8* status);
[[nodiscard]] int nand_readid_op(nand_chip* chip, u8 addr, void* buf, u32 len);
[[nodiscard]] int nand_read_page_op(nand_chip* chip, u32 page, u32 offset_in_page, void* buf, u32 len);
[[nodiscard]] int nand_read_param_op(nand_chip* chip, u8 page, void* buf, u32 len);
[[nodiscard]] int nand_change_read_column_op(nand_chip* chip, u32 offset_in_page, void* buf, u32 len, bool force_8bit);
[[nodiscard]] int nand_read_oob_op(nand_chip* chip, u32 page, u32 offset_in_oob, void* buf, u32 len);
// Opens a program sequence: further data may follow through nand_change_write_column_op or
// nand_write_data_op, and nand_prog_page_end_op must close it. The array is not programmed before
// that last step.
[[nodiscard]] int nand_prog_page_begin_op(nand_chip* chip, u32 page, u32 offset_in_page, const void* buf, u32 len);
[[nodiscard]] int nand_prog_page_end_op(nand_chip* chip);
[[nodiscard]] int nand_prog_page_op(nand_chip* chip, u32 page, u32 offset_in_page, const void* buf, u32 len);
[[nodiscard]] int nand_change_write_column_op(nand_chip* chip, u32 offset_in_page, const void* buf, u32 len,
                                              bool force_8bit);
// Takes a block number, not a page or a byte offset. With 128 KiB blocks, offset 0x40000 is block
// 2, whose first page is 128 when pages are 2 KiB.
[[nodiscard]] int nand_erase_op(nand_chip* chip, u32 eraseblock);
[[nodiscard]] int nand_read_data_op(nand_chip* chip, void* buf, u32 len, bool force_8bit);
[[nodiscard]] int nand_write_data_op(nand_chip* chip, const void* buf, u32 len, bool force_8bit);
// After a status command the chip keeps answering reads with its status. This returns it to data
// output, so it has to run before page data is read on.
[[nodiscard]] int nand_leave_status_op(nand_chip* chip);
// The buffer is a bare pointer without a length; ONFI features carry four parameter bytes, so
// provide at least that many.
[[nodiscard]] int nand_get_chip_features(nand_chip* chip, int addr, u8* subfeature_param);
[[nodiscard]] int nand_set_chip_features(nand_chip* chip, int addr, u8* subfeature_param);
// Has the signature of both legacy feature hooks, so it can stand in for either one.
int nand_get_set_features_notsupp(nand_chip* chip, int addr, u8* subfeature_param);
void nand_wait_read_ready(nand_chip* chip);
[[nodiscard]] int nand_soft_waitrdy(nand_chip* chip, unsigned long timeout_ms);
[[nodiscard]] int nand_gpio_waitrdy(nand_chip* chip, gpio_desc* gpiod, unsigned long timeout_ms);
int nand_check_write_protect(nand_chip* chip);
[[nodiscard]] int nand_reset(nand_chip* chip, int chipnr);
// A reset puts the chip back into its slowest timing mode, so the controller must slow down as
// well before talking to it; nand_apply_timings raises the speed again afterwards.
int nand_reset_timings(nand_chip* chip, int chipnr);
int nand_apply_timings(nand_chip* chip, int chipnr);
bool nand_chip_gets_feature(nand_chip* chip, int addr);
bool nand_chip_sets_feature(nand_chip* chip, int addr);

// ---- the legacy hooks (17.127) ----
void nand_legacy_fill_defaults(nand_chip* chip);
// Small-page and large-page chips need different command sequences, so the choice depends on the
// page size and has to come after detection.
void nand_legacy_pick_cmdfunc(nand_chip* chip);
[[nodiscard]] int nand_legacy_check(nand_chip* chip);
void nand_wait_ready(nand_chip* chip);
void nand_panic_wait(nand_chip* chip, unsigned long tries);

// ---- detection and scan (17.122) ----
extern const nand_id_entry nand_default_ids[];
[[nodiscard]] int nand_scan_with_ids(nand_chip* chip, unsigned maxchips, const nand_id_entry* ids);
// Passes null for the ID table, so nand_scan_with_ids must keep accepting null there.
inline int nand_scan(nand_chip* chip, unsigned maxchips) { return nand_scan_with_ids(chip, maxchips, nullptr); }
void nand_decode_ext_id(nand_chip* chip);
void nand_cleanup(nand_chip* chip);
void nand_release(nand_chip* chip);
void nand_sanitize_model(char* s, size_t len);

// ---- ECC configuration (17.123) ----
struct nand_ecc_step_info {
    int stepsize;
    const int* strengths;
    int nstrengths;
};
struct nand_ecc_caps {
    const nand_ecc_step_info* stepinfos;
    int nstepinfos;
    int (*calc_ecc_bytes)(int step_size, int strength);
};
extern const oob_layout_ops nand_ooblayout_sp_ops;
extern const oob_layout_ops nand_ooblayout_lp_ops;
extern const oob_layout_ops nand_ooblayout_lp_hamming_ops;
// The chosen code must fit into oobavail over the whole page. With four 512-byte steps and 62 free
// bytes, BCH strength 8 needs 13 bytes a step, 52 in total, and fits; strength 12 needs 20 a step,
// 80 in total, and does not.
[[nodiscard]] int nand_ecc_choose_conf(nand_chip* chip, const nand_ecc_caps* caps, int oobavail);
// Tells an erased chunk with a few flipped bits from damaged data by counting zero bits over the
// three buffers together. With a threshold of 4, three zero bits count as erased and the buffers
// are set back to 0xff, hence the non-const pointers; five are an error.
int nand_check_erased_ecc_chunk(void* data, int datalen, void* ecc, int ecclen, void* extraoob, int extraooblen,
                                int threshold);
[[nodiscard]] int nand_scan_ecc_setup(nand_chip* chip);  // the scan's ECC step (step e)

// ---- page I/O (17.124) ----
int nand_read_oob_entry(mtd_device* mtd, u64 from, mtd_oob_ops* ops);
int nand_write_oob_entry(mtd_device* mtd, u64 to, mtd_oob_ops* ops);
int nand_panic_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int nand_do_write_oob(nand_chip* chip, u64 to, mtd_oob_ops* ops);
// The page functions from here on share the signatures of the nand_ecc_ctrl hooks, so they can be
// assigned to them directly. Read and write functions must be paired by layout, or the code bytes
// are looked for in the wrong place.
int nand_read_page_raw(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_write_page_raw(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_read_page_raw_notsupp(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_write_page_raw_notsupp(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_read_page_swecc(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_write_page_swecc(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_read_page_hwecc(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_write_page_hwecc(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_read_page_hwecc_oob_first(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_read_page_syndrome(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_write_page_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_read_page_raw_syndrome(nand_chip* chip, u8* buf, int oob_required, int page);
int nand_write_page_raw_syndrome(nand_chip* chip, const u8* buf, int oob_required, int page);
int nand_read_subpage(nand_chip* chip, u32 data_offs, u32 readlen, u8* bufpoi, int page);
int nand_write_subpage_hwecc(nand_chip* chip, u32 offset, u32 data_len, const u8* buf, int oob_required, int page);
int nand_read_oob_std(nand_chip* chip, int page);
int nand_write_oob_std(nand_chip* chip, int page);
int nand_read_oob_syndrome(nand_chip* chip, int page);
int nand_write_oob_syndrome(nand_chip* chip, int page);

// ---- erase, bad blocks, the device lock (17.125) ----
[[nodiscard]] int nand_lock_device(nand_chip* chip);
void nand_unlock_device(nand_chip* chip);
// allowbbt decides whether blocks holding the bad block table may be erased. nand_erase_entry has
// no such argument, so its callers cannot ask for it.
int nand_block_erase(nand_chip* chip, erase_info* instr, int allowbbt);
int nand_erase_entry(mtd_device* mtd, erase_info* instr);
int nand_block_isbad_entry(mtd_device* mtd, u64 offs);
int nand_block_markbad_entry(mtd_device* mtd, u64 ofs);
int nand_block_isreserved_entry(mtd_device* mtd, u64 ofs);
int nand_block_check(nand_chip* chip, u64 ofs, int allowbbt);
int nand_marker_check(nand_chip* chip, u64 ofs);
int nand_marker_write(nand_chip* chip, u64 ofs);
int nand_marker_next_page(nand_chip* chip, int page);
void nand_sync_entry(mtd_device* mtd);
int nand_suspend_entry(mtd_device* mtd);
void nand_resume_entry(mtd_device* mtd);
void nand_reboot_entry(mtd_device* mtd);

// ---- the bad block table (17.128) ----
[[nodiscard]] int nand_create_bbt(nand_chip* chip);
int nand_bbt_is_reserved(nand_chip* chip, u64 offs);
int nand_bbt_lookup(nand_chip* chip, u64 offs, int allowbbt);
int nand_bbt_mark_worn(nand_chip* chip, u64 offs);

// ---- parameter pages and timings (17.140) ----
u16 nand_param_crc16(u16 crc, const u8* p, size_t len);
int nand_onfi_probe_params(nand_chip* chip);
int nand_jedec_probe_params(nand_chip* chip);
[[nodiscard]] int nand_fill_sdr_timings(nand_chip* chip, u32 type, int mode);
const nand_sdr_timing_set* nand_get_sdr_timings(const nand_data_iface* conf);

// ---- makers (17.141) ----
extern const nand_manufacturer_desc nand_manufacturer_table[];
const nand_manufacturer_desc* nand_find_manufacturer(u8 id);

// ---- software Hamming ECC (17.142) ----
void __nand_calculate_ecc(const u8* buf, unsigned eccsize, u8* code, bool sm_order);
int nand_calculate_ecc(nand_chip* chip, const u8* buf, u8* code);
// Works on the XOR of both codes: zero means no error, and one differing bit in each parity pair
// gives the position of a single flipped data bit, which is repaired in buf. A lone differing bit
// means that the stored code itself was hit and the data is good.
int __nand_correct_data(u8* buf, u8* read_ecc, u8* calc_ecc, unsigned eccsize, bool sm_order);
int nand_correct_data(nand_chip* chip, u8* buf, u8* read_ecc, u8* calc_ecc);

}  // namespace varnu
