// The SFDP parser over untrusted tables, read from the SPI NOR chip model as the scan reads
// them. The first byte picks the part (rows whose fix-ups read the basic table among them)
// and the configuration-register value the sector map's detection may read; the rest is the
// SFDP space itself. Whatever the bytes, the scan must end with 0 or an error, keep to its
// buffers, and leave a usable erase map: an erase size that one of the map's types gives,
// regions that end with the last-region flag, and an erase, a write and a read that finish.
#include <cstdint>
#include <cstring>

#include <varnu/device.h>
#include <varnu/devres.h>
#include <varnu/ktl/new.h>
#include <varnu/mtd/spi-nor.h>
#include <varnu/slab.h>

#include "../kernel/mtd/models/spi_nor_model.h"

using namespace varnu;
using namespace varnu::test;

namespace {

const u8 parts[][6] = {
    {0x9d, 0x70, 0x17},  // is25wp064: 8 MiB
    {0xef, 0x40, 0x19},  // w25q256: fix-up on the table's version
    {0x9d, 0x60, 0x19},  // is25lp256: fix-up on the address mode
    {0xc2, 0x20, 0x19},  // mx25l25635e: fix-up on 4-4-4 support
};

device* fuzz_device()
{
    static device dev;
    static bool ready;
    if (!ready) {
        device_initialize(&dev);
        dev.init_name = "sfdp-fuzz";
        ready = true;
    }
    return &dev;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    u8 mode = data[0];
    static spi_nor_model model;
    // The array is never read by the scan's SFDP path beyond detection bytes: keep it small.
    if (!spi_nor_model_init(&model, parts[mode & 3], 4096))
        return 0;
    model.cr = u8(mode & 0xf0);
    model.sfdp = data + 1;
    model.sfdp_len = size - 1;
    device* dev = fuzz_device();

    auto* nor = static_cast<spi_nor_chip*>(devm_kzalloc(dev, sizeof(spi_nor_chip), GFP_KERNEL));
    if (nor) {
        new (nor) spi_nor_chip();
        nor->dev = dev;
        nor->spimem = &model.mem;
        if (spi_nor_scan(nor, nullptr, NOR_CAP_ALL) == 0) {
            const nor_erase_map* map = &nor->params.erase_map;
            bool found = false;
            for (const nor_erase_type& t : map->erase_type)
                found |= t.size && t.size == nor->mtd.erasesize;
            if (!found || !map->regions)
                __builtin_trap();
            const nor_erase_region* r = map->regions;
            for (int i = 0; i < 256 && !nor_region_is_last(r); i++)
                r++;
            if (!nor_region_is_last(r))
                __builtin_trap();
            // The parameters must serve an erase, a write and a read over the start of the
            // chip (the model refuses what lies beyond its small array).
            u64 len = u64(nor->mtd.erasesize) * 3;
            if (len > nor->mtd.size)
                len = nor->mtd.size;
            erase_info e = {0, len, 0};
            (void)mtd_erase(&nor->mtd, &e);
            u8 buf[32] = {};
            size_t retlen = 0;
            (void)mtd_write(&nor->mtd, 250, sizeof(buf), &retlen, buf);
            (void)mtd_read(&nor->mtd, 0, sizeof(buf), &retlen, buf);
        }
    }
    (void)devres_release_device(dev);
    spi_nor_model_release(&model);
    return 0;
}
