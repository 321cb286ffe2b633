// MTD: the flash device record, its operation slots, the checking wrappers every user calls,
// the out-of-band layout and MLC pairing helpers, and the device registry.
//
// Users never call a slot directly: each wrapper checks the request against the record
// (range, writability, presence of the slot), resets the results the caller relies on and
// only then calls the driver. The wrappers take no locks; drivers serialise their hardware.
// The registry (mtd_table_mutex) numbers devices, publishes them and tells the users.
#pragma once

#include <varnu/compiler.h>
#include <varnu/device.h>
#include <varnu/errno.h>
#include <varnu/list.h>
#include <varnu/math64.h>
#include <varnu/mutex.h>
#include <varnu/notifier.h>
#include <varnu/types.h>

namespace varnu {

struct module;
struct dentry;
struct nvmem_device;

// Device type codes (the sysfs "type" attribute names them).
constexpr u8 MTD_ABSENT = 0;
constexpr u8 MTD_RAM = 1;
constexpr u8 MTD_ROM = 2;
constexpr u8 MTD_NORFLASH = 3;
constexpr u8 MTD_NANDFLASH = 4;
constexpr u8 MTD_DATAFLASH = 6;
constexpr u8 MTD_UBIVOLUME = 7;
constexpr u8 MTD_MLCNANDFLASH = 8;

// Capability flags.
constexpr u32 MTD_WRITEABLE = 0x400;
constexpr u32 MTD_BIT_WRITEABLE = 0x800;
constexpr u32 MTD_NO_ERASE = 0x1000;
constexpr u32 MTD_POWERUP_LOCK = 0x2000;
constexpr u32 MTD_PARTIAL_ERASE = 0x8000;

// The "no single block failed" value of erase_info::failed_at.
constexpr u64 MTD_FAIL_ADDR_UNKNOWN = ~u64(0);

// The majors of the character and block nodes.
constexpr unsigned MTD_CHAR_MAJOR = 90;
constexpr unsigned MTD_BLOCK_MAJOR = 31;

struct mtd_device;

// An erase request; the caller owns it.
struct erase_info {
    u64 addr;
    u64 len;
    u64 failed_at;
};

// OOB transfer modes.
enum mtd_oob_mode : u32 {
    MTD_OPS_PLACE_OOB = 0,  // OOB bytes at the raw OOB offset given
    MTD_OPS_AUTO_OOB = 1,   // OOB bytes only in the layout's free regions, packed
    MTD_OPS_RAW = 2,        // data and OOB without ECC
};

// A page-and-OOB transfer request; the caller owns it.
struct mtd_oob_ops {
    u32 mode;
    u32 data_len;
    u32 data_done;
    u32 oob_len;
    u32 oob_done;
    u32 oob_offset;
    u8* data_buf;  // null: no data
    u8* oob_buf;   // null: no OOB
};

struct oob_region {
    u32 offset;
    u32 length;
};

// How the OOB area divides into ECC and free regions; each slot gives -ERANGE past the last
// section.
struct oob_layout_ops {
    int (*ecc)(mtd_device* mtd, int section, oob_region* region);
    int (*free)(mtd_device* mtd, int section, oob_region* region);
};

struct pairing_info {
    int pair;
    int group;
};

// MLC page pairing: write units are programmed in groups of group_count.
struct pairing_scheme {
    int group_count;
    int (*unit_to_pair)(mtd_device* mtd, int wunit, pairing_info* info);
    int (*pair_to_unit)(mtd_device* mtd, const pairing_info* info);
};

struct erase_region {
    u64 offset;
    u32 erasesize;
    u32 block_count;
};

// Running totals kept by drivers and partitions (shown in sysfs and by ECCGETSTATS).
struct mtd_ecc_counts {
    u32 corrected_bits;
    u32 ecc_failures;
    u32 bad_blocks;
    u32 bbt_blocks;
};

// One write vector of writev.
struct mtd_kvec {
    const void* base;
    size_t len;
};

// The protection-register descriptor that the OTP info slots fill (12 bytes, as user space
// sees it).
struct otp_region_info {
    u32 start;
    u32 length;
    u32 locked;
};

struct mtd_debug_info {
    dentry* dir;
    const char* partname;
    const char* partid;
};

// One flash device: a chip, a partition of one, a concatenation or a memory window. The
// slots are in their fixed order; an empty slot means the operation is not supported.
struct mtd_device {
    u8 type;
    u32 flags;
    u32 registered_flags;  // flags when the driver registered; partitions derive theirs from it
    u64 size;
    u32 erasesize;
    u32 writesize;
    u32 write_buffer_size;
    u32 oobsize;
    u32 oobavail;
    u32 erase_shift;  // set at registration: log2 of a power-of-two erasesize, else 0
    u32 write_shift;
    u32 erase_mask;
    u32 write_mask;
    u32 bitflip_threshold;  // 0 at registration becomes ecc_strength
    const char* name;
    int index;
    const oob_layout_ops* oob_layout;
    const pairing_scheme* pairing;
    u32 ecc_step_size;
    u32 ecc_strength;  // 0: the device reports no corrected bits
    int numeraseregions;
    erase_region* erase_regions;

    int (*erase)(mtd_device* mtd, erase_info* instr);
    int (*point)(mtd_device* mtd, u64 from, size_t len, size_t* retlen, void** virt, u64* phys);
    int (*unpoint)(mtd_device* mtd, u64 from, u64 len);
    int (*read)(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
    int (*write)(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
    int (*panic_write)(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
    int (*read_oob)(mtd_device* mtd, u64 from, mtd_oob_ops* ops);
    int (*write_oob)(mtd_device* mtd, u64 to, mtd_oob_ops* ops);
    int (*get_fact_prot_info)(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
    int (*read_fact_prot_reg)(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
    int (*get_user_prot_info)(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
    int (*read_user_prot_reg)(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
    int (*write_user_prot_reg)(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
    int (*lock_user_prot_reg)(mtd_device* mtd, u64 from, size_t len);
    int (*writev)(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, u64 to, size_t* retlen);
    void (*sync)(mtd_device* mtd);
    int (*lock)(mtd_device* mtd, u64 ofs, u64 len);
    int (*unlock)(mtd_device* mtd, u64 ofs, u64 len);
    int (*is_locked)(mtd_device* mtd, u64 ofs, u64 len);
    int (*block_isreserved)(mtd_device* mtd, u64 ofs);
    int (*block_isbad)(mtd_device* mtd, u64 ofs);
    int (*block_markbad)(mtd_device* mtd, u64 ofs);
    int (*max_bad_blocks)(mtd_device* mtd, u64 ofs, u64 len);
    int (*suspend)(mtd_device* mtd);
    void (*resume)(mtd_device* mtd);
    void (*reboot)(mtd_device* mtd);
    int (*get_device)(mtd_device* mtd);
    void (*put_device)(mtd_device* mtd);

    bool panic_write_active;
    notifier_block reboot_hook;
    mtd_ecc_counts ecc_counts;
    int subpage_shift;
    void* driver_private;
    module* owner;
    varnu::device device;
    int use_count;  // under mtd_table_mutex
    mtd_debug_info debug_info;
    nvmem_device* nvmem_provider;

    mtd_device() = default;
    NONCOPYABLE(mtd_device);
};

inline mtd_device* dev_to_mtd(varnu::device* dev) { return container_of(dev, &mtd_device::device); }

inline u32 mtd_div_by_eb(u64 sz, const mtd_device* mtd)
{
    return mtd->erase_shift ? u32(sz >> mtd->erase_shift) : u32(div_u64(sz, mtd->erasesize));
}
inline u32 mtd_mod_by_eb(u64 sz, const mtd_device* mtd)
{
    u32 rem;
    if (mtd->erase_shift)
        return u32(sz & mtd->erase_mask);
    (void)u64_div_rem32(sz, mtd->erasesize, &rem);
    return rem;
}
inline u32 mtd_div_by_ws(u64 sz, const mtd_device* mtd)
{
    return mtd->write_shift ? u32(sz >> mtd->write_shift) : u32(div_u64(sz, mtd->writesize));
}
inline bool mtd_is_bitflip(int err) { return err == -EUCLEAN; }
inline bool mtd_is_eccerr(int err) { return err == -EBADMSG; }
inline bool mtd_is_bitflip_or_eccerr(int err) { return err == -EUCLEAN || err == -EBADMSG; }

// ---- the checking wrappers ----
[[nodiscard]] int mtd_erase(mtd_device* mtd, erase_info* instr);
[[nodiscard]] int mtd_point(mtd_device* mtd, u64 from, size_t len, size_t* retlen, void** virt, u64* phys);
[[nodiscard]] int mtd_unpoint(mtd_device* mtd, u64 from, u64 len);
// The mapped address, or a negative error (as an unsigned value).
unsigned long mtd_get_unmapped_area(mtd_device* mtd, unsigned long len, unsigned long offset,
                                    unsigned long flags);
// 0, -EUCLEAN (corrected: the data and *retlen are valid) or an error.
[[nodiscard]] int mtd_read(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
[[nodiscard]] int mtd_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
[[nodiscard]] int mtd_panic_write(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
[[nodiscard]] int mtd_read_oob(mtd_device* mtd, u64 from, mtd_oob_ops* ops);
[[nodiscard]] int mtd_write_oob(mtd_device* mtd, u64 to, mtd_oob_ops* ops);
[[nodiscard]] int mtd_writev(mtd_device* mtd, const mtd_kvec* vecs, unsigned long count, u64 to,
                             size_t* retlen);
[[nodiscard]] int mtd_get_fact_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
[[nodiscard]] int mtd_read_fact_prot_reg(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
[[nodiscard]] int mtd_get_user_prot_info(mtd_device* mtd, size_t len, size_t* retlen, otp_region_info* buf);
[[nodiscard]] int mtd_read_user_prot_reg(mtd_device* mtd, u64 from, size_t len, size_t* retlen, u8* buf);
[[nodiscard]] int mtd_write_user_prot_reg(mtd_device* mtd, u64 to, size_t len, size_t* retlen, const u8* buf);
[[nodiscard]] int mtd_lock_user_prot_reg(mtd_device* mtd, u64 from, size_t len);
[[nodiscard]] int mtd_lock(mtd_device* mtd, u64 ofs, u64 len);
[[nodiscard]] int mtd_unlock(mtd_device* mtd, u64 ofs, u64 len);
[[nodiscard]] int mtd_is_locked(mtd_device* mtd, u64 ofs, u64 len);
[[nodiscard]] int mtd_block_isreserved(mtd_device* mtd, u64 ofs);
[[nodiscard]] int mtd_block_isbad(mtd_device* mtd, u64 ofs);
[[nodiscard]] int mtd_block_markbad(mtd_device* mtd, u64 ofs);
// Flushes what the driver holds back (closing a writable file, a block-device flush).
void mtd_sync(mtd_device* mtd);

// ---- OOB layout helpers ----
[[nodiscard]] int mtd_ooblayout_ecc(mtd_device* mtd, int section, oob_region* region);
[[nodiscard]] int mtd_ooblayout_free(mtd_device* mtd, int section, oob_region* region);
[[nodiscard]] int mtd_ooblayout_find_eccregion(mtd_device* mtd, int eccbyte, int* section, oob_region* region);
[[nodiscard]] int mtd_ooblayout_get_eccbytes(mtd_device* mtd, u8* eccbuf, const u8* oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_set_eccbytes(mtd_device* mtd, const u8* eccbuf, u8* oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_get_databytes(mtd_device* mtd, u8* databuf, const u8* oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_set_databytes(mtd_device* mtd, const u8* databuf, u8* oobbuf, int start, int nbytes);
[[nodiscard]] int mtd_ooblayout_count_freebytes(mtd_device* mtd);
[[nodiscard]] int mtd_ooblayout_count_eccbytes(mtd_device* mtd);

// ---- MLC pairing ----
int mtd_pairing_groups(mtd_device* mtd);
[[nodiscard]] int mtd_wunit_to_pairing_info(mtd_device* mtd, int wunit, pairing_info* info);
[[nodiscard]] int mtd_pairing_info_to_wunit(mtd_device* mtd, const pairing_info* info);

// The largest buffer up to *size (clamped to 4 MiB, not below one page or write unit); *size
// holds what was obtained. Null only when even the last attempt fails.
[[nodiscard]] void* mtd_kmalloc_up_to(const mtd_device* mtd, size_t* size);

// ---- the registry ----
// Guards the device map, the notifier list, every use_count and the /proc/mtd listing.
extern mutex mtd_table_mutex;

// A user of the registry (the block translation layer): told of every device that comes and
// goes, with mtd_table_mutex held (so it must use the double-underscore reference calls).
struct mtd_notifier {
    void (*add)(mtd_device* mtd);
    void (*remove)(mtd_device* mtd);
    list_head list;
};

struct mtd_partition;

[[nodiscard]] int mtd_device_parse_register(mtd_device* mtd, const char* const* types, void* parser_data,
                                            const mtd_partition* parts, int nr_parts);
inline int mtd_device_register(mtd_device* mtd, const mtd_partition* parts, int nr_parts)
{
    return mtd_device_parse_register(mtd, nullptr, nullptr, parts, nr_parts);
}
[[nodiscard]] int mtd_device_unregister(mtd_device* mtd);
[[nodiscard]] int mtd_add_device(mtd_device* mtd);
[[nodiscard]] int mtd_del_device(mtd_device* mtd);
// True once mtd_add_device has published the record.
bool mtd_device_is_registered(const mtd_device* mtd);

[[nodiscard]] mtd_device* get_mtd_device(mtd_device* mtd, int num);
[[nodiscard]] mtd_device* get_mtd_device_nm(const char* name);
[[nodiscard]] mtd_device* get_mtd_device_by_node(const device_node* np);
[[nodiscard]] int __get_mtd_device(mtd_device* mtd);
void put_mtd_device(mtd_device* mtd);
void __put_mtd_device(mtd_device* mtd);
// The registered device with the smallest number >= start, or null (mtd_table_mutex held).
mtd_device* __mtd_next_device(int start);

void register_mtd_user(mtd_notifier* n);
int unregister_mtd_user(mtd_notifier* n);

// The "mtd" class, the backing-device record shared by MTD-backed superblocks, and the
// debugfs directory (null or an error value when debugfs is unusable).
extern device_class* mtd_class;
struct backing_dev_info;
extern backing_dev_info* mtd_bdi;
extern dentry* mtd_debugfs_root;

// /proc/mtd's text.
struct seq_file;
int mtd_proc_show(seq_file* m, void* v);

}  // namespace varnu
