// The GPT and MBR readers over untrusted disk images. The first byte chooses the disk's shape
// (logical block size, "gpt", the number of minors); the rest is the disk. Whatever the bytes,
// a probe must end with a table, none, or an error, every slot it filled must lie below the
// slot limit with an extent that does not wrap and identities that are terminated, and every
// page reference the readers took must be given back.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_pages.h>
#include <host_vmalloc.h>

#include <varnu/blkdev.h>
#include <varnu/err.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/mm_inline.h>
#include <varnu/page-flags.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/swap.h>

#include "../../block/disk_internal.h"
#include "../../block/partitions/scan.h"

using namespace varnu;

namespace {

const uint8_t* image;
size_t image_size;

int image_readpage(filp*, page* pg)
{
    u64 pos = u64(pg->index) * PAGE_SIZE;
    u8* dst = static_cast<u8*>(page_address(pg));
    memset(dst, 0, PAGE_SIZE);
    if (pos < image_size)
        memcpy(dst, image + pos, image_size - pos < PAGE_SIZE ? image_size - pos : PAGE_SIZE);
    SetPageUptodate(pg);
    unlock_page(pg);
    return 0;
}

const address_space_operations image_aops = {.readpage = image_readpage};

bool set_up()
{
    host::pages_boot(host::ARENA_PAGES, true);
    (void)host::vmalloc_boot_once();
    radix_tree_cache_init();
    pagecache_init();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = set_up();
    if (!ready || size < 1)
        return 0;
    const u8 shape = data[0];
    image = data + 1;
    image_size = size - 1;

    gendisk disk{};
    block_device bdev{};
    inode cache{};
    request_queue queue{};
    strcpy(disk.disk_name, shape & 0x80 ? "mmcblk0" : "sda");
    disk.minors = (shape & 0x20) ? 256 : 1 + (shape & 0x0f);
    if (shape & 0x40)
        disk.flags |= DISK_FL_EXT_DEVT;
    disk.part0.size = image_size / 512;
    queue.limits.logical_block_size = (shape & 0x10) ? 4096 : 512;
    disk.queue = &queue;
    gpt_force = shape & 0x01;
    inode_init_once(&cache);
    cache.i_mode = 0060000;
    cache.i_mapping = &cache.i_data;
    cache.i_data.host = &cache;
    cache.i_data.a_ops = &image_aops;
    cache.i_data.gfp_mask = GFP_KERNEL;
    i_size_write(&cache, s64(image_size));
    bdev.bd_gendisk = &disk;
    bdev.bd_cache_inode = &cache;
    bdev.bd_whole = &bdev;

    part_scan_state* state = disk_probe_partition_table(&disk, &bdev);
    if (!IS_ERR_OR_NULL(state)) {
        if (state->limit != disk_max_parts(&disk))
            __builtin_trap();
        for (int i = 0; i < state->limit; i++) {
            const part_scan_slot& s = state->slots[i];
            if (i == 0 && s.size)
                __builtin_trap();
            if (s.from + s.size < s.from)
                __builtin_trap();
            if (s.has_info && (!memchr(s.info.uuid, 0, sizeof(s.info.uuid)) ||
                               !memchr(s.info.volname, 0, sizeof(s.info.volname))))
                __builtin_trap();
        }
        parsed_partitions_free(state);
    }
    // Only the cache's reference and ours: a sector a reader did not put back keeps a third.
    lru_add_drain();
    for (u32 index = 0; u64(index) * PAGE_SIZE < image_size; index++) {
        page* p = find_get_page(&cache.i_data, index);
        if (!p)
            continue;
        if (page_count(p) != 2)
            __builtin_trap();
        put_page(p);
    }
    truncate_inode_pages_final(&cache.i_data);
    xa_destroy(&cache.i_data.i_pages);
    gpt_force = false;
    return 0;
}
