// The ONFI and JEDEC parameter-page parsers over untrusted pages, read from the NAND chip
// model through the test exec_op controller as the scan reads them. The first byte picks the
// page kind and which of the three copies get a correct CRC (so that the parser gets past the
// checks and reads the fields: geometry, ECC needs, the extended ONFI page and its sections);
// the rest fills the copies. Whatever the bytes, the parser must return 0 or an error, keep to
// its buffers, and leave what it took (the model name and the saved ONFI values) for the
// chip's release, which frees it (the leak checker sees the rest).
#include <cstdint>
#include <cstring>

#include <varnu/mtd/rawnand.h>
#include <varnu/slab.h>

#include "../kernel/mtd/models/nand_model.h"
#include "../kernel/mtd/models/nand_model_ctrl.h"

using namespace varnu;
using namespace varnu::test;

namespace {

const u8 fuzz_id[8] = {0x2c, 0x01, 0x00, 0x15, 0x40, 0, 0, 0};

void fix_crc(u8* page, size_t len)
{
    u16 crc = nand_param_crc16(0x4f4e, page, len - 2);
    page[len - 2] = u8(crc);
    page[len - 1] = u8(crc >> 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 1 + 3 * 512)
        return 0;
    u8 mode = data[0];
    data++;
    size--;
    static nand_model model;
    if (!nand_model_init(&model, 2048, 64, 64, 2, fuzz_id))
        return 0;
    auto* chip = new nand_chip{};
    auto* ctrl = new nand_model_ctrl{};
    nand_model* targets[] = {&model};
    nand_model_ctrl_init(ctrl, chip, targets, 1);
    chip->base.memorg.ntargets = 1;  // as the scan sets it before it reads the pages
    bool jedec = mode & 0x80;
    u32 copy = jedec ? 512 : 256;
    u8* pages = jedec ? model.jedec : model.onfi;
    memset(pages, 0, 3 * copy);
    memcpy(pages, data, size < 3 * copy ? size : 3 * copy);
    for (u32 i = 0; i < 3; i++) {
        if (!(mode & (1u << i)))
            continue;
        // A real page starts with its signature; the fields after it are the input's.
        memcpy(pages + i * copy, jedec ? "JESD" : "ONFI", 4);
        fix_crc(pages + i * copy, copy);
    }
    if (jedec)
        model.has_jedec = true;
    else
        model.has_onfi = true;
    int ret = jedec ? nand_jedec_probe_params(chip) : nand_onfi_probe_params(chip);
    if (ret > 0 && chip->base.memorg.pagesize == 0)
        __builtin_trap();  // a page taken as valid gives the chip its geometry
    kfree(chip->model);
    kfree(chip->onfi_params);
    delete ctrl;
    delete chip;
    nand_model_release(&model);
    return 0;
}
