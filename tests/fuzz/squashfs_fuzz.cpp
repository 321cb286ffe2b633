// Squashfs mounts of untrusted images: the input is the device's contents. Whatever the bytes,
// the mount ends with a tree or an error, and a mounted tree is walked (every directory
// listed, every name looked up, the first pages of files and link targets read) to an end,
// with every cache entry, page and inode given back at the unmount.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_alloc.h>
#include <host_pages.h>
#include <host_vmalloc.h>

#include <uapi/varnu/stat.h>
#include <varnu/blkdev.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/filemap.h>
#include <varnu/fs_context.h>
#include <varnu/genhd.h>
#include <varnu/inode.h>
#include <varnu/libfs.h>
#include <varnu/mm_inline.h>
#include <varnu/namei.h>
#include <varnu/pagemap.h>
#include <varnu/radix-tree.h>
#include <varnu/rcupdate.h>
#include <varnu/super.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../fs/squashfs/squashfs.h"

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

block_device* fuzz_bdev;

int set_fuzz_bdev(superblock* sb, fs_context*)
{
    sb->s_bdev = fuzz_bdev;
    sb->s_dev = MKDEV(254, 0);
    return 0;
}

// The superblock goes without closing a device: the harness's device was never opened.
void fuzz_kill(superblock* sb)
{
    generic_shutdown_super(sb);
}

fs_type fuzz_type = {
    .name = "squashfs-fuzz",
    .fs_flags = FS_REQUIRES_DEV,
    .init_fs_context = squashfs_setup_context,
    .kill_sb = fuzz_kill,
};

hlist_head inode_buckets[64];

bool set_up()
{
    host::pages_boot(host::ARENA_PAGES, true);
    (void)host::vmalloc_boot_once();
    radix_tree_cache_init();
    pagecache_init();
    workqueue_host_setup();
    wait_bit_init();
    if (!inode_cachep)
        inode_cache_init();
    for (hlist_head& b : inode_buckets)
        hlist_init(&b);
    inode_hashtable = inode_buckets;
    inode_hash_shift = 6;
    inode_hash_mask = 63;
    return dcache_init(8) == 0 && squashfs_module_start() == 0;
}

struct collector : dir_context {
    char names[32][257];
    int count;
};

int collect(dir_context* ctx, const char* name, int len, s64, u64, unsigned)
{
    auto* c = static_cast<collector*>(ctx);
    if (c->count == 32)
        return -1;
    memcpy(c->names[c->count], name, size_t(len));
    c->names[c->count][len] = '\0';
    c->count++;
    return 0;
}

void read_some(inode* ino)
{
    for (u32 index = 0; index < 3 && s64(index) * 4096 < ino->i_size; index++) {
        page* pg = read_cache_page(ino->i_mapping, index, nullptr, nullptr);
        if (!IS_ERR(pg))
            put_page(pg);
    }
}

void walk(dentry* dir, int depth)
{
    inode* di = dir->d_inode;
    auto* c = new collector;
    c->actor = collect;
    c->pos = 0;
    c->count = 0;
    filp f{};
    f.f_inode = di;
    (void)di->i_fop->iterate_shared(&f, c);
    for (int i = 0; i < c->count; i++) {
        const char* name = c->names[i];
        if (!strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        inode_lock(di);
        dentry* d = lookup_one_len(name, dir, int(strlen(name)));
        inode_unlock(di);
        if (IS_ERR(d))
            continue;
        if (inode* i2 = d->d_inode) {
            if (S_ISREG(i2->i_mode) || S_ISLNK(i2->i_mode))
                read_some(i2);
            else if (S_ISDIR(i2->i_mode) && depth < 3 && i2 != di)
                walk(d, depth + 1);
        }
        dput(d);
    }
    delete c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = set_up();
    if (!ready)
        return 0;
    image = data;
    image_size = size;
    // The device is whole 1024-byte blocks; past the input it reads as zeros.
    size_t device_bytes = (size + 1023) & ~size_t(1023);

    gendisk disk{};
    block_device bdev{};
    inode cache{};
    request_queue queue{};
    strcpy(disk.disk_name, "rda");
    disk.minors = 1;
    disk.part0.size = device_bytes / 512;
    queue.limits.logical_block_size = 512;
    disk.queue = &queue;
    inode_init_once(&cache);
    cache.i_mode = 0060000;
    cache.i_mapping = &cache.i_data;
    cache.i_data.host = &cache;
    cache.i_data.a_ops = &image_aops;
    cache.i_data.gfp_mask = GFP_KERNEL;
    i_size_write(&cache, s64(device_bytes));
    bdev.bd_gendisk = &disk;
    bdev.bd_cache_inode = &cache;
    bdev.bd_whole = &bdev;
    bdev.bd_blksize = 1024;
    fuzz_bdev = &bdev;

    fs_context* fc = fs_context_for_mount(&fuzz_type, SB_RDONLY | SB_SILENT);
    if (IS_ERR(fc))
        __builtin_trap();
    superblock* sb = sget_fc(fc, nullptr, set_fuzz_bdev);
    if (IS_ERR(sb))
        __builtin_trap();
    if (squashfs_mount_fill(sb, fc) == 0) {
        sb->s_flags |= SB_ACTIVE;
        walk(sb->s_root, 0);
    } else if (sb->s_fs_info) {
        __builtin_trap();  // a failed mount leaves no per-mount record
    }
    deactivate_locked_super(sb);
    put_fs_context(fc);
    for (int i = 0; i < 3; i++) {
        rcu_barrier();
        workqueue_host_run_pending();
    }
    truncate_inode_pages_final(&cache.i_data);
    xa_destroy(&cache.i_data.i_pages);
    return 0;
}
