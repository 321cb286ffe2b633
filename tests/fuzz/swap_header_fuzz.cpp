// The first page of a swap area over untrusted bytes, as swapon reads it from a disk: the
// header checks and the swap map and extents built from a header they accept. An accepted
// header must give an area whose usable slots exclude the header page and every bad page,
// and whose map marks exactly those as bad.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <uapi/varnu/stat.h>
#include <varnu/address_space.h>
#include <varnu/file.h>
#include <varnu/inode.h>
#include <varnu/swap.h>
#include <varnu/vmalloc.h>

#include "../../mm/swap_internal.h"

using namespace varnu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    // The area's size in pages and the kind of file come first; the header page follows.
    u32 file_pages = u32(data[0] | data[1] << 8) & 0x3fff;
    bool regular = data[2] & 1;
    data += 8;
    size -= 8;
    auto* h = static_cast<swap_header*>(std::calloc(1, sizeof(swap_header)));
    memcpy(h, data, size < sizeof(swap_header) ? size : sizeof(swap_header));

    swap_info si{};
    unsigned long maxpages = read_swap_header(&si, h, s64(file_pages) << 12, regular);
    // Large areas are refused here only to keep each run short.
    if (maxpages && maxpages <= 0x4000 && !regular) {
        if (maxpages > h->last_page + 1ul || (file_pages && maxpages > file_pages))
            __builtin_trap();
        varnu::inode in{};
        varnu::address_space as{};
        varnu::filp file{};
        in.i_mode = S_IFBLK;
        in.i_mapping = &as;
        as.host = &in;
        file.f_mapping = &as;
        file.f_inode = &in;
        si.swap_file = &file;
        si.extent_tree = RB_ROOT;
        auto* map = static_cast<unsigned char*>(std::calloc(maxpages, 1));
        s64 span = 0;
        int n = setup_swap_map_and_extents(&si, h, map, maxpages, &span);
        if (n > 0) {
            unsigned long bad = 0;
            for (unsigned long i = 0; i < maxpages; i++)
                bad += map[i] == SWAP_MAP_BAD;
            if (map[0] != SWAP_MAP_BAD || si.pages != maxpages - bad || si.max != maxpages)
                __builtin_trap();
        }
        destroy_swap_extents(&si);
        std::free(map);
    }
    std::free(h);
    return 0;
}
