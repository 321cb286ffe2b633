// SPI NOR flash: the identification rows, the chip record with its flash parameters, the scan
// that turns a SPI memory device into an MTD device, and the operations it then serves.
//
// Every flash operation runs under the chip's `lock`, taken by nor_enter_op and released by
// nor_leave_op; the register helpers below assume it is held (the scan runs before the MTD
// device exists and takes it not at all).
#pragma once

#include <varnu/mtd/mtd.h>
#include <varnu/mutex.h>
#include <varnu/spi/spi-mem.h>
#include <varnu/types.h>

namespace varnu {

struct spi_nor_chip;
struct nor_params;
struct mtd_partition;

// ---- identification rows ----
constexpr u32 INFO_ERASE_4K = 0x1;
constexpr u32 INFO_NO_ERASE = 0x2;
constexpr u32 INFO_SST_WRITE = 0x4;
constexpr u32 INFO_NO_FAST_READ = 0x8;
constexpr u32 INFO_ERASE_4K_PMC = 0x10;
constexpr u32 INFO_DUAL_READ = 0x20;
constexpr u32 INFO_QUAD_READ = 0x40;
constexpr u32 INFO_USE_FSR = 0x80;
constexpr u32 INFO_HAS_LOCK = 0x100;
constexpr u32 INFO_HAS_TB = 0x200;
constexpr u32 INFO_XSR_READY = 0x400;
constexpr u32 INFO_4B_OPCODES = 0x800;
constexpr u32 INFO_NO_CHIP_ERASE = 0x1000;
constexpr u32 INFO_SKIP_SFDP = 0x2000;
constexpr u32 INFO_USE_CLSR = 0x4000;
constexpr u32 INFO_OCTAL_READ = 0x8000;
constexpr u32 INFO_SR_BP3 = 0x20000;

constexpr unsigned NOR_MAX_ID_LEN = 6;

// The BFPT header as the post-BFPT fix-ups see it.
struct sfdp_param_header {
    u8 id_lsb;
    u8 minor;
    u8 major;
    u8 length;  // dwords
    u8 parameter_table_pointer[3];
    u8 id_msb;
};

struct nor_flash_fixups {
    void (*default_init)(spi_nor_chip* nor);
    int (*post_bfpt)(spi_nor_chip* nor, const sfdp_param_header* bfpt_header, const u32* bfpt,
                     nor_params* params);
    void (*post_sfdp)(spi_nor_chip* nor);
};

// The words first and the bytes last: 28 bytes a row, no padding.
struct nor_flash_info {
    const char* name;
    u32 sector_size;
    u32 flags;
    const nor_flash_fixups* fixups;
    u16 n_sectors;
    u16 page_size;
    u8 id[NOR_MAX_ID_LEN];
    u8 id_len;      // 0: chosen by name only
    u8 addr_width;  // 0: decided at probe
};
IMAGE_LAYOUT_ASSERT(sizeof(nor_flash_info) == 28);

// Ends with an all-zero row.
extern const nor_flash_info spi_nor_id_table[];

const nor_flash_info* nor_lookup_name(const char* name);
// The row of the ID the chip reports, or ERR_PTR (-ENODEV unknown, or the read's error).
const nor_flash_info* nor_identify(spi_nor_chip* nor);

// ---- flash parameters ----
// Protocol words: command lines << 16 | address lines << 8 | data lines.
constexpr u32 nor_proto(u32 cmd, u32 addr, u32 data) { return cmd << 16 | addr << 8 | data; }
constexpr u32 NOR_PROTO_1_1_1 = nor_proto(1, 1, 1);
constexpr u32 NOR_PROTO_1_1_2 = nor_proto(1, 1, 2);
constexpr u32 NOR_PROTO_1_2_2 = nor_proto(1, 2, 2);
constexpr u32 NOR_PROTO_2_2_2 = nor_proto(2, 2, 2);
constexpr u32 NOR_PROTO_1_1_4 = nor_proto(1, 1, 4);
constexpr u32 NOR_PROTO_1_4_4 = nor_proto(1, 4, 4);
constexpr u32 NOR_PROTO_4_4_4 = nor_proto(4, 4, 4);
constexpr u32 NOR_PROTO_1_1_8 = nor_proto(1, 1, 8);
constexpr u32 NOR_PROTO_1_8_8 = nor_proto(1, 8, 8);
constexpr u32 NOR_PROTO_8_8_8 = nor_proto(8, 8, 8);
constexpr u8 nor_proto_cmd_lines(u32 p) { return u8(p >> 16); }
constexpr u8 nor_proto_addr_lines(u32 p) { return u8(p >> 8); }
constexpr u8 nor_proto_data_lines(u32 p) { return u8(p); }

// Read slots (capability bit n) and program slots (capability bit 16 + n).
enum nor_read_slot : unsigned {
    NOR_READ = 0, NOR_READ_FAST, NOR_READ_1_1_1_DTR, NOR_READ_1_1_2, NOR_READ_1_2_2, NOR_READ_2_2_2,
    NOR_READ_1_2_2_DTR, NOR_READ_1_1_4, NOR_READ_1_4_4, NOR_READ_4_4_4, NOR_READ_1_4_4_DTR,
    NOR_READ_1_1_8, NOR_READ_1_8_8, NOR_READ_8_8_8, NOR_READ_1_8_8_DTR, NOR_READ_SLOTS
};
enum nor_pp_slot : unsigned {
    NOR_PP = 0, NOR_PP_1_1_4, NOR_PP_1_4_4, NOR_PP_4_4_4, NOR_PP_1_1_8, NOR_PP_1_8_8, NOR_PP_8_8_8,
    NOR_PP_SLOTS
};
constexpr u32 NOR_CAP_READ = 0x1;
constexpr u32 NOR_CAP_READ_FAST = 0x2;
constexpr u32 NOR_CAP_READ_1_1_2 = 0x8;
constexpr u32 NOR_CAP_READ_1_2_2 = 0x10;
constexpr u32 NOR_CAP_READ_2_2_2 = 0x20;
constexpr u32 NOR_CAP_READ_1_1_4 = 0x80;
constexpr u32 NOR_CAP_READ_1_4_4 = 0x100;
constexpr u32 NOR_CAP_READ_4_4_4 = 0x200;
constexpr u32 NOR_CAP_READ_1_1_8 = 0x800;
constexpr u32 NOR_CAP_PP = 0x10000;
constexpr u32 NOR_CAP_PP_1_1_4 = 0x20000;
constexpr u32 NOR_CAP_PP_1_4_4 = 0x40000;
constexpr u32 NOR_CAP_ALL = 0x7F7FFF;

struct nor_read_setting {
    u8 mode_clocks;
    u8 wait_states;
    u8 opcode;
    u32 proto;
};

struct nor_pp_setting {
    u8 opcode;
    u32 proto;
};

constexpr unsigned NOR_ERASE_TYPES = 4;
constexpr u64 NOR_REGION_TYPE_MASK = 0xF;
constexpr u64 NOR_REGION_LAST = 0x10;
constexpr u64 NOR_REGION_OVERLAID = 0x20;
constexpr u64 NOR_REGION_FLAGS = 0x3F;

struct nor_erase_type {
    u32 size;  // 0: empty
    u32 size_shift;
    u32 size_mask;
    u8 opcode;
    u8 idx;
};

struct nor_erase_region {
    u64 offset;  // low 6 bits: allowed types (0-3), last (0x10), overlaid (0x20)
    u64 size;
};

struct nor_erase_map {
    nor_erase_region* regions;  // the uniform region, or an array the sector map made
    nor_erase_region uniform_region;
    nor_erase_type erase_type[NOR_ERASE_TYPES];
    u8 uniform_erase_type;  // types usable over the whole chip; 0 when not uniform
};

inline u64 nor_region_start(const nor_erase_region* r) { return r->offset & ~NOR_REGION_FLAGS; }
inline u64 nor_region_end(const nor_erase_region* r) { return nor_region_start(r) + r->size; }
inline bool nor_region_is_last(const nor_erase_region* r) { return r->offset & NOR_REGION_LAST; }

struct nor_locking_ops {
    int (*lock)(spi_nor_chip* nor, u64 ofs, u64 len);
    int (*unlock)(spi_nor_chip* nor, u64 ofs, u64 len);
    int (*is_locked)(spi_nor_chip* nor, u64 ofs, u64 len);
};

struct nor_params {
    u64 size;
    u32 page_size;
    u32 hwcaps_mask;
    nor_read_setting reads[NOR_READ_SLOTS];
    nor_pp_setting page_programs[NOR_PP_SLOTS];
    nor_erase_map erase_map;
    int (*quad_enable)(spi_nor_chip* nor);
    int (*set_4byte)(spi_nor_chip* nor, bool enable);
    u32 (*convert_addr)(spi_nor_chip* nor, u32 addr);
    int (*setup)(spi_nor_chip* nor, u32 requested);
    const nor_locking_ops* locking_ops;
};

// ---- the chip ----
constexpr u32 NOR_F_USE_FSR = 0x1;
constexpr u32 NOR_F_HAS_SR_TB = 0x2;
constexpr u32 NOR_F_NO_CHIP_ERASE = 0x4;
constexpr u32 NOR_F_XSR_READY = 0x8;
constexpr u32 NOR_F_USE_CLSR = 0x10;
constexpr u32 NOR_F_BROKEN_RESET = 0x20;
constexpr u32 NOR_F_4B_OPCODES = 0x40;
constexpr u32 NOR_F_HAS_4BAIT = 0x80;
constexpr u32 NOR_F_HAS_LOCK = 0x100;
constexpr u32 NOR_F_SR_BP3 = 0x1000;

enum nor_op_kind : int { NOR_OPS_READ = 0, NOR_OPS_WRITE, NOR_OPS_ERASE, NOR_OPS_LOCK, NOR_OPS_UNLOCK };

constexpr size_t NOR_BOUNCE_SIZE = 4096;

struct spi_nor_chip {
    mtd_device mtd;
    mutex lock;  // held around every flash operation
    device* dev;
    spi_mem* spimem;  // null: the legacy hooks below move the bytes
    u8* bouncebuf;
    size_t bouncebuf_size;
    const nor_flash_info* info;
    u32 page_size;
    u8 addr_width;
    u8 erase_opcode;
    u8 read_opcode;
    u8 read_dummy;
    u8 program_opcode;
    u32 read_proto;
    u32 write_proto;
    u32 reg_proto;
    bool sst_write_second;
    u32 flags;
    int (*prepare)(spi_nor_chip* nor, nor_op_kind kind);
    void (*unprepare)(spi_nor_chip* nor, nor_op_kind kind);
    int (*read_reg)(spi_nor_chip* nor, u8 opcode, u8* buf, size_t len);
    int (*write_reg)(spi_nor_chip* nor, u8 opcode, const u8* buf, size_t len);
    ssize_t (*read)(spi_nor_chip* nor, u64 from, size_t len, u8* buf);
    ssize_t (*write)(spi_nor_chip* nor, u64 to, size_t len, const u8* buf);
    int (*erase)(spi_nor_chip* nor, u64 offs);
    int (*clear_sr_bp)(spi_nor_chip* nor);
    nor_params params;

    spi_nor_chip() = default;
    NONCOPYABLE(spi_nor_chip);
};

inline spi_nor_chip* mtd_to_spi_nor(mtd_device* mtd) { return static_cast<spi_nor_chip*>(mtd->driver_private); }

// Board data a SPI device may carry.
struct flash_platform_data {
    const char* name;
    const mtd_partition* parts;
    unsigned nr_parts;
    const char* type;
};

// ---- scan and driver ----
[[nodiscard]] int spi_nor_scan(spi_nor_chip* nor, const char* name, u32 hwcaps);
void spi_nor_restore(spi_nor_chip* nor);
[[nodiscard]] int nor_parse_sfdp(spi_nor_chip* nor, nor_params* params);
[[nodiscard]] int nor_select_settings(spi_nor_chip* nor, u32 requested);

// The "spi-nor" memory driver: what it binds to, and its entry points.
extern const spi_device_id nor_spi_ids[];
extern of_device_id nor_of_match[];
extern spi_mem_driver spi_nor_driver;
[[nodiscard]] int nor_drv_probe(spi_mem* mem);
int nor_drv_remove(spi_mem* mem);
void nor_drv_shutdown(spi_mem* mem);

// ---- operations ----
int nor_mtd_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
int nor_mtd_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int nor_mtd_sst_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
int nor_mtd_erase(mtd_device* mtd, erase_info* instr);
int nor_mtd_lock(mtd_device* mtd, u64 ofs, u64 len);
int nor_mtd_unlock(mtd_device* mtd, u64 ofs, u64 len);
int nor_mtd_is_locked(mtd_device* mtd, u64 ofs, u64 len);
void nor_resume(mtd_device* mtd);
[[nodiscard]] int nor_init_chip(spi_nor_chip* nor);

// Register commands (the chip's lock held).
[[nodiscard]] int nor_read_sr(spi_nor_chip* nor, u8* sr);
[[nodiscard]] int nor_write_sr(spi_nor_chip* nor, u8 sr);
[[nodiscard]] int nor_read_cr(spi_nor_chip* nor, u8* cr);
[[nodiscard]] int nor_write_enable(spi_nor_chip* nor);
[[nodiscard]] int nor_write_disable(spi_nor_chip* nor);
[[nodiscard]] int nor_wait_ready(spi_nor_chip* nor, unsigned long ticks);
[[nodiscard]] int nor_write_status_config(spi_nor_chip* nor, u8 sr, u8 cr);
[[nodiscard]] int nor_switch_addr_width(spi_nor_chip* nor, u64 addr);

// Parameter hooks.
int qe_cr_bit1_blind(spi_nor_chip* nor);
int qe_cr_bit1_keep(spi_nor_chip* nor);
int qe_cr_bit1_keep_sr(spi_nor_chip* nor);
int qe_sr_bit6(spi_nor_chip* nor);
int qe_sr2_bit7(spi_nor_chip* nor);
int addr4_bank_register(spi_nor_chip* nor, bool enable);
int addr4_enter_exit(spi_nor_chip* nor, bool enable);
int addr4_enter_exit_wren(spi_nor_chip* nor, bool enable);
int addr4_enter_exit_ear(spi_nor_chip* nor, bool enable);
u32 s3an_page_addr(spi_nor_chip* nor, u32 addr);
int s3an_setup(spi_nor_chip* nor, u32 requested);
int nor_clear_bp(spi_nor_chip* nor);
int nor_clear_bp_keep_config(spi_nor_chip* nor);
int sr_lock(spi_nor_chip* nor, u64 ofs, u64 len);
int sr_unlock(spi_nor_chip* nor, u64 ofs, u64 len);
int sr_is_locked(spi_nor_chip* nor, u64 ofs, u64 len);
extern const nor_locking_ops sr_locking_ops;

// Default wait: 40 s at the 250 Hz tick.
constexpr unsigned long NOR_DEFAULT_TIMEOUT = 10000;

}  // namespace varnu
