// UBI's parsers of outside input: the "ubi.mtd" and "ubi.block" boot parameters (from the
// command line) and the volume-table check (from flash). The first byte picks the parser; the
// rest is the value text or the table. Whatever the input, the parameter tables keep at most
// 32 records with terminated names, and the table check answers 0, 1 or -EINVAL.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <varnu/errno.h>

#include "../../drivers/mtd/ubi/params.h"
#include "../../drivers/mtd/ubi/ubi.h"

using namespace varnu;

namespace {

void check_terminated(const char* s, size_t size)
{
    if (!memchr(s, 0, size))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = data[0] % 3;
    data++;
    size--;

    if (which < 2) {
        // Several values in a row, split at NUL bytes, so the 32-record limit is reached too.
        char* text = static_cast<char*>(malloc(size + 1));
        memcpy(text, data, size);
        text[size] = 0;
        ubi_mtd_param_count = 0;
        ubiblock_devs = 0;
        for (size_t at = 0; at <= size; at += strlen(text + at) + 1) {
            int err = which == 0 ? ubi_param_set_mtd(text + at, nullptr) : ubiblock_set_param(text + at, nullptr);
            (void)err;
        }
        if (ubi_mtd_param_count > UBI_MTD_PARAM_MAX || ubiblock_devs > UBIBLOCK_MAX_DEVICES)
            abort();
        for (int i = 0; i < ubi_mtd_param_count; i++)
            check_terminated(ubi_mtd_params[i].name, sizeof(ubi_mtd_params[i].name));
        for (int i = 0; i < ubiblock_devs; i++)
            check_terminated(ubiblock_params[i].name, sizeof(ubiblock_params[i].name));
        free(text);
        return 0;
    }

    // A table of whole records as a device of 2048-byte pages and 100 good PEBs reads it.
    static ubi_device ubi;
    ubi.leb_size = 126976;
    ubi.min_io_size = 2048;
    ubi.good_peb_count = 100;
    ubi.vtbl_slots = int(size / sizeof(ubi_vtbl_record));
    if (ubi.vtbl_slots == 0)
        return 0;
    if (ubi.vtbl_slots > UBI_MAX_VOLUMES)
        ubi.vtbl_slots = UBI_MAX_VOLUMES;
    auto* vtbl = static_cast<ubi_vtbl_record*>(malloc(size_t(ubi.vtbl_slots) * sizeof(ubi_vtbl_record)));
    memcpy(vtbl, data, size_t(ubi.vtbl_slots) * sizeof(ubi_vtbl_record));
    int ret = check_vtbl_records(&ubi, vtbl);
    if (ret != 0 && ret != 1 && ret != -EINVAL)
        abort();
    free(vtbl);
    return 0;
}
