// The firmware splitters over untrusted flash contents: a 256 KiB RAM flash (4 KiB erase
// blocks) holds the input from its start, 0xFF after it, and is registered with partitions
// picked by the first byte: "firmware" (the RI-Raze header splitter), "rootfs" (the squashfs
// splitter and the "rootfs_data" rule), or a 32 KiB "firmware" with "rootfs" after it.
// Whatever the bytes, every partition the splitters add must be non-empty and lie inside the
// flash, and unregistering the flash must take them all away.
#include <cstdint>
#include <cstring>

#include <varnu/mtd/partitions.h>

#include "../kernel/mtd/models/ram_flash.h"
#include "mtd_fuzz_common.h"

using namespace varnu;

namespace {

constexpr u64 FLASH_SIZE = 0x40000;
constexpr u32 ERASE_SIZE = 0x1000;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > FLASH_SIZE + 1)
        return 0;
    fuzz::mtd_fuzz_start();
    u8 kind = data[0] % 3;
    data++;
    size--;
    auto* rf = new test::ram_flash{};
    if (test::ram_flash_init(rf, "fuzzflash", FLASH_SIZE, ERASE_SIZE, 1, 0, nullptr)) {
        delete rf;
        return 0;
    }
    memcpy(rf->mem, data, size);
    rf->mtd.registered_flags = rf->mtd.flags;
    mtd_rootfs_split_done = false;
    mtd_partition both[] = {
        {"firmware", nullptr, 0x8000, 0, 0, nullptr},
        {"rootfs", nullptr, MTDPART_SIZ_FULL, MTDPART_OFS_APPEND, 0, nullptr},
    };
    mtd_partition one = {kind == 0 ? "firmware" : "rootfs", nullptr, MTDPART_SIZ_FULL, 0, 0, nullptr};
    int err = kind == 2 ? mtd_register_partitions(&rf->mtd, both, 2) : mtd_register_partitions(&rf->mtd, &one, 1);
    if (err == 0) {
        for (int id = 0; mtd_device* m = __mtd_next_device(id); id = m->index + 1) {
            u64 start = mtdpart_get_offset(m);
            if (m->size == 0 || start + m->size > FLASH_SIZE)
                __builtin_trap();
        }
    }
    if (mtd_device_unregister(&rf->mtd))
        __builtin_trap();
    fuzz::mtd_fuzz_expect_empty();
    test::ram_flash_release(rf);
    delete rf;
    return 0;
}
