// The UBIFS node checker and scan classification over untrusted LEB contents, as the
// scanner walks them after a read from flash, and the node dump of whatever the walk meets.
// The first byte picks the minimal I/O unit and whether the checker is quiet; the rest is the
// LEB. Whatever the bytes, every padding skip stays inside the LEB and is a multiple of 8,
// every accepted node fits the LEB, and no dump reads past the bytes it is given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <varnu/errno.h>

#include "../../fs/ubifs/ubifs.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2 || size > 65536 + 1)
        return 0;
    const bool quiet = data[0] & 1;
    const int min_io = 8 << ((data[0] >> 1) & 7);
    data++;
    size--;
    // The LEB is exactly as long as the input (a multiple of 8), so a read past it is caught.
    int leb_size = int(size & ~size_t(7));
    if (leb_size < 8)
        return 0;
    std::vector<u8> leb(data, data + leb_size);

    ubifs_fs fs{};
    fs.leb_size = leb_size;
    fs.leb_cnt = 32;
    fs.min_io_size = min_io;
    fs.key_bytes = UBIFS_SK_LEN;
    fs.fanout = UBIFS_DEFAULT_FANOUT;
    ubifs_init_ranges(&fs, true);

    int offs = 0;
    while (leb_size - offs >= 8) {
        u8* p = leb.data() + offs;
        int left = leb_size - offs;
        int ret = ubifs_classify_node(&fs, p, left, 5, offs, quiet);
        if (ret > 0) {
            if ((ret & 7) || ret > left)
                abort();
            offs += ret;
            continue;
        }
        if (ret != SCAN_NODE)
            break;
        int len = int(le32_to_cpu(reinterpret_cast<const ubifs_ch*>(p)->len));
        if (len < UBIFS_CH_SZ || len > left || ubifs_verify_node(&fs, p, 5, offs, true, true))
            abort();
        dbg_print_node(&fs, p, len);
        offs += ubifs_align8(len);
    }
    // A dump of what stopped the walk, bounded by the LEB's end only.
    if (leb_size - offs >= 1)
        dbg_print_node(&fs, leb.data() + offs, leb_size - offs);
    return 0;
}
