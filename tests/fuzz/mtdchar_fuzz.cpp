// The MTD character device's ioctls over untrusted arguments, on a NOR RAM flash (mtd0) and a
// simulated NAND chip scanned by the raw NAND core (mtd1). The first byte picks the node and
// how it is opened; then come up to eight commands, each one byte (an index into the command
// table) and 64 bytes of argument record. The records and the buffers they point to live in a
// user arena: the harness points every pointer field into the arena and marks everything after
// it as unmapped, so lengths that run past it fault as in a process. Whatever the bytes, each
// command must return 0 or an error, keep to its buffers and to the user copies, and release
// every device reference and run-time partition once the file is closed and the devices go.
#include <cstdint>
#include <cstring>

#include <host_uaccess.h>
#include <uapi/mtd/mtd-user.h>
#include <varnu/devnum.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/mtd/rawnand.h>

#include "../kernel/mtd/models/nand_model.h"
#include "../kernel/mtd/models/nand_model_ctrl.h"
#include "../kernel/mtd/models/ram_flash.h"
#include "mtd_fuzz_common.h"

using namespace varnu;

namespace {

constexpr size_t ARENA = 0x4000;

// 1 MiB: 8 blocks of 64 pages of 2048 + 64 bytes.
const nand_id_entry fuzz_ids[] = {
    {"SIM 1MiB 3,3V 8-bit", {0, 0x02}, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};
const u8 fuzz_id[8] = {0xec, 0x02, 0x00, 0x15, 0x40, 0, 0, 0};

const unsigned commands[] = {
    MEMGETINFO,          MTD_IOC_ERASE,      MEMWRITEOOB,        MEMREADOOB,        MTD_IOC_LOCK,
    MTD_IOC_UNLOCK,      MTD_IOC_REGION_COUNT, MTD_IOC_REGION_INFO, MTD_IOC_OOB_SELECT, MEMGETBADBLOCK,
    MTD_IOC_MARK_BAD,    MTD_IOC_OTP_SELECT, MTD_IOC_OTP_COUNT,  MTD_IOC_OTP_INFO,  MTD_IOC_OTP_LOCK,
    MTD_IOC_ECC_LAYOUT,  MTD_IOC_ECC_STATS,  MTDFILEMODE,        MTD_IOC_ERASE64,   MTD_IOC_WRITE_OOB64,
    MTD_IOC_READ_OOB64,  MTD_IOC_IS_LOCKED,  MTD_IOC_WRITE_REQ,  MTD_IOC_PARTITION, MTD_IOC_REREAD_PARTS,
};

u8* arena;

u64 in_arena(u64 v) { return u64(uintptr_t(arena + v % ARENA)); }

// Points the record's pointer fields into the arena.
void fix_pointers(unsigned cmd, u8* rec)
{
    switch (cmd) {
    case MEMWRITEOOB:
    case MEMREADOOB: {
        auto* r = reinterpret_cast<mtd_oob_buf*>(rec);
        r->ptr = reinterpret_cast<unsigned char*>(uintptr_t(in_arena(uintptr_t(r->ptr))));
        break;
    }
    case MTD_IOC_WRITE_OOB64:
    case MTD_IOC_READ_OOB64: {
        auto* r = reinterpret_cast<mtd_oob_buf64_user*>(rec);
        r->ptr = in_arena(r->ptr);
        break;
    }
    case MTD_IOC_WRITE_REQ: {
        auto* r = reinterpret_cast<mtd_write_req_user*>(rec);
        r->usr_data = in_arena(r->usr_data);
        r->usr_oob = in_arena(r->usr_oob);
        break;
    }
    case MTD_IOC_PARTITION: {
        auto* r = reinterpret_cast<mtd_part_ctl_user*>(rec);
        r->data = reinterpret_cast<mtd_part_record_user*>(uintptr_t(in_arena(uintptr_t(r->data))));
        break;
    }
    default:
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 + 8 * 65 + ARENA)
        return 0;
    fuzz::mtd_fuzz_start();
    if (!arena)
        arena = new u8[ARENA];
    memset(arena, 0, ARENA);
    u8 how = data[0];
    data++;
    size--;

    auto* nor = new test::ram_flash{};
    auto* model = new test::nand_model{};
    auto* chip = new nand_chip{};
    auto* ctrl = new test::nand_model_ctrl{};
    bool nor_ok = !test::ram_flash_init(nor, "fuzznor", 0x40000, 0x10000, 1, 0, nullptr);
    bool nand_ok = false;
    if (nor_ok && test::nand_model_init(model, 2048, 64, 64, 8, fuzz_id)) {
        test::nand_model_mark_bad(model, 3);
        test::nand_model* targets[] = {model};
        test::nand_model_ctrl_init(ctrl, chip, targets, 1);
        chip->ecc.mode = NAND_ECC_SOFT;
        chip->ecc.algo = NAND_ECC_HAMMING;
        nand_to_mtd(chip)->name = "fuzznand";
        nand_ok = nand_scan_with_ids(chip, 1, fuzz_ids) == 0;
    }
    if (nor_ok && nand_ok && !mtd_device_register(&nor->mtd, nullptr, 0)) {
        if (!mtd_device_register(nand_to_mtd(chip), nullptr, 0)) {
            host::user_unmapped = reinterpret_cast<const char*>(arena + ARENA);
            host::user_unmapped_len = ~size_t(0) >> 1;
            inode ino{};
            filp file{};
            // Minors: 0 mtd0, 1 mtd0ro, 2 mtd1, 3 mtd1ro.
            ino.i_rdev = MKDEV(MTD_CHAR_MAJOR, unsigned(how & 3));
            file.f_mode = (how & 4) ? FM_READ : FM_READ | FM_WRITE;
            // The bytes after the commands fill the arena's data part, which the commands read.
            size_t n = size / 65 < 8 ? size / 65 : 8;
            size_t rest = size - n * 65 < ARENA - 0x1000 ? size - n * 65 : ARENA - 0x1000;
            memcpy(arena + 0x1000, data + n * 65, rest);
            if (!mtd_fops.open(&ino, &file)) {
                for (size_t i = 0; i < n; i++) {
                    unsigned cmd = commands[data[0] % (sizeof(commands) / sizeof(commands[0]))];
                    u8* rec = arena + i * 0x200;  // the records; the data part starts at 0x1000
                    memcpy(rec, data + 1, 64);
                    fix_pointers(cmd, rec);
                    unsigned long arg = cmd == MTDFILEMODE ? rec[0] % 5 : (unsigned long)uintptr_t(rec);
                    (void)mtd_fops.unlocked_ioctl(&file, cmd, arg);
                    data += 65;
                }
                mtd_fops.release(&ino, &file);
            }
            host::user_unmapped = nullptr;
            host::user_unmapped_len = 0;
            if (mtd_device_unregister(nand_to_mtd(chip)))
                __builtin_trap();
        }
        if (mtd_device_unregister(&nor->mtd))
            __builtin_trap();
    }
    fuzz::mtd_fuzz_expect_empty();
    if (nand_ok)
        nand_cleanup(chip);
    if (nor_ok)
        test::ram_flash_release(nor);
    test::nand_model_release(model);
    delete ctrl;
    delete chip;
    delete model;
    delete nor;
    return 0;
}
