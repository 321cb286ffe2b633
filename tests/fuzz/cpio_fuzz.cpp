// The newc unpacker over untrusted archives, unpacked into a fresh ramfs that is the current
// root. Whatever the bytes, the unpacker must return no message or one of its own, restore
// the address limit, leave no file open (the unmount then frees everything, which the leak
// checker sees), and never touch memory outside the input and its own buffers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <host_hooks.h>
#include <varnu/dcache.h>
#include <varnu/err.h>
#include <varnu/fdtable.h>
#include <varnu/file.h>
#include <varnu/fs_struct.h>
#include <varnu/initramfs.h>
#include <varnu/inode.h>
#include <varnu/mount.h>
#include <varnu/namei.h>
#include <varnu/radix-tree.h>
#include <varnu/ramfs.h>
#include <varnu/rcupdate.h>
#include <varnu/sched.h>
#include <varnu/super.h>
#include <varnu/task_work.h>
#include <varnu/uaccess.h>
#include <varnu/wait_bit.h>
#include <varnu/workqueue.h>

#include "../../fs/mount.h"
#include "../../fs/super_internal.h"

using namespace varnu;

namespace {

const char* const known_messages[] = {
    "incorrect cpio method used: use -H newc option",
    "no cpio magic",
    "broken padding",
    "write error",
    "truncated archive",
    "decompressor failed",
    "invalid magic at start of compressed archive",
    "junk at the end of compressed archive",
    "can't allocate the file name copy",
};

bool known(const char* msg)
{
    for (const char* k : known_messages)
        if (!strcmp(msg, k))
            return true;
    return !strncmp(msg, "compression method ", 19) && strlen(msg) < 64 &&
           !strcmp(msg + strlen(msg) - 15, " not configured");
}

void settle()
{
    for (int i = 0; i < 3; i++) {
        rcu_barrier();
        workqueue_host_run_pending();
    }
}

bool set_up()
{
    static hlist_head mount_buckets[64];
    static hlist_head mountpoint_buckets[64];
    if (dcache_init(8) || namei_init() || mnt_init_cache() || fs_info_init())
        return false;
    radix_tree_cache_init();
    workqueue_host_setup();
    if (!inode_cachep)
        inode_cache_init();
    wait_bit_init();
    mount_hash_table = mount_buckets;
    mount_hash_shift = 6;
    mount_hash_mask = 63;
    mountpoint_hash_table = mountpoint_buckets;
    mountpoint_hash_shift = 6;
    mountpoint_hash_mask = 63;
    files_init();
    files_table_cache_init();
    fcntl_cache_init();
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = set_up();
    if (!ready)
        __builtin_trap();
    vfsmount* mnt = kern_mount(&ramfs_fs_type);
    if (IS_ERR(mnt))
        __builtin_trap();
    task_fs_info fs{};
    fs.users = 1;
    fs.umask = 022;
    fs.root = {mnt, mnt->mnt_root};
    fs.pwd = fs.root;
    path_get(&fs.root);
    path_get(&fs.pwd);
    task_fs_info* saved_fs = current->fs;
    files_table* saved_files = current->files;
    current->fs = &fs;
    current->files = alloc_files_table();

    // An exact-size copy, so that reading past the end shows.
    char* buf = static_cast<char*>(std::malloc(size ? size : 1));
    memcpy(buf, data, size);
    unsigned long limit = get_addr_limit();
    const char* msg = cpio_unpack(buf, size);
    if (get_addr_limit() != limit)
        __builtin_trap();
    if (msg && !known(msg))
        __builtin_trap();
    std::free(buf);

    files_table* mine = current->files;
    current->files = saved_files;
    put_files_table(mine);
    task_work_run_all();
    flush_delayed_fput();
    current->fs = saved_fs;
    path_put(&fs.root);
    path_put(&fs.pwd);
    kern_unmount(mnt);
    settle();
    return 0;
}
