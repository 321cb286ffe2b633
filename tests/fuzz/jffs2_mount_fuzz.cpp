// JFFS2 mounts of untrusted flash contents through the file-system type, as the mount call
// does: the input (after a leading byte that picks the scan's way of reading) fills a RAM
// flash of 8 erase blocks of 8 KiB from its start, 0xFF after it. A medium that mounts is
// walked whole (every name, page, link target and attribute, within what the medium can
// hold), then written as a system's user would write it: files of the medium and new ones
// written past their end (each write synced), truncated, renamed and removed, and the
// directory synced, before the unmount.
// Whatever the bytes, nothing may trap, overrun or leak, and the flash's users are gone at
// the end; and a medium that mounted and was written mounts again: the file system never
// writes what its own mount refuses.
#include "../host/jffs2/vfs_fixture.h"
#include "fs_walk.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <varnu/backing-dev.h>

using namespace varnu;
using namespace varnu::jffs2_test;

namespace {

constexpr u32 ERASE = 0x2000;
constexpr u32 BLOCKS = 8;
constexpr u32 MEDIUM = ERASE * BLOCKS;

struct MountFuzz : Jffs2Write {
    void TestBody() override {}

    // Files of the medium, whose nodes may be the damaged ones, and new ones: a write past
    // the end, a truncation, a rename and a removal each.
    void change_tree()
    {
        dentry* r = root();
        std::vector<std::string> files;
        inode_lock_shared(r->d_inode);
        for (const tree_view::listed& n : tree_view::list(r->d_inode, 0, 64))
            if (n.type == DT_REG && n.name.find('/') == std::string::npos && files.size() < 3)
                files.push_back(n.name);
        inode_unlock_shared(r->d_inode);
        for (size_t k = 0; k < files.size(); k++) {
            const std::string& name = files[k];
            dentry* d = child(r, name);
            if (IS_ERR(d))
                continue;
            const s64 size = d->d_inode ? d->d_inode->i_size : -1;
            dput(d);
            if (size < 0)
                continue;
            if (size < s64(MEDIUM))
                (void)write_at(r, name, size, std::vector<u8>(1500, u8(0x30 + k)));
            (void)truncate(r, name, size / 2);
            const std::string moved = "fuzz_moved" + std::to_string(k);
            if (rename(r, name, moved) == 0 && k == files.size() - 1)
                (void)unlink(r, moved);
        }
        if (create(r, "fuzz_new") == 0) {
            (void)write_at(r, "fuzz_new", 0, std::vector<u8>(6000, 0x5A));
            (void)truncate(r, "fuzz_new", 2500);
            if (rename(r, "fuzz_new", "fuzz_renamed") == 0 && create(r, "fuzz_gone") == 0) {
                (void)write_at(r, "fuzz_gone", 0, std::vector<u8>(100, 0x11));
                (void)unlink(r, "fuzz_gone");
            }
        }
        // Each write was synced by its file; the directory's changes are synced here, as
        // a user's sync would (the flusher's queue has no thread to run it in this harness).
        (void)sync(r, "");
    }

    void run_input(const u8* image, bool mapped)
    {
        klog.clear();
        flash_image(std::vector<u8>(image, image + MEDIUM), ERASE, MTD_BIT_WRITEABLE, mapped, 0, MEDIUM);
        if (testing::Test::HasFailure())
            __builtin_trap();
        jmnt = vfs_kern_mount(&jffs2_fs_type, SB_RDONLY, "mtd:rootfs_data", nullptr);
        bool written = false;
        if (!IS_ERR(jmnt)) {
            superblock* s = jmnt->mnt_sb;
            fuzz::walk_budget budget = fuzz::walk_budget_for(MEDIUM);
            fuzz::walk_tree(jmnt->mnt_root, &budget);
            settle_mounts();
            // Opened for writing as the fixture's writers are (no collector thread here),
            // unless the medium holds what only a read-only mount may take: a remount for
            // writing refuses that medium.
            if (!(jffs2_sb_info(s)->flags & JFFS2_SB_FLAG_RO)) {
                s->s_flags &= ~SB_RDONLY;
                change_tree();
                written = true;
            }
        }
        kmount_drop();
        if (written) {
            mount_public* again = vfs_kern_mount(&jffs2_fs_type, SB_RDONLY, "mtd:rootfs_data", nullptr);
            if (IS_ERR(again)) {
                fprintf(stderr, "the written medium no longer mounts (%ld):\n%s\n", PTR_ERR(again), klog.c_str());
                __builtin_trap();
            }
            kern_unmount(again);
            settle_mounts();
        }
        // For looking at a reproducer: what the kernel printed.
        if (getenv("JFFS2_FUZZ_LOG"))
            fprintf(stderr, "%s\n", klog.c_str());
        if (flash.mtd.use_count != 0 || mtd_device_unregister(&flash.mtd) != 0)
            __builtin_trap();
        flash_registered = false;
        test::ram_flash_release(&flash);
        // The next input registers a flash of its own: the record starts over.
        flash.~ram_flash();
        new (&flash) test::ram_flash{};
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > MEDIUM + 1)
        return 0;
    static MountFuzz* c;
    if (!c) {
        // The write buffer's and the dirty superblock's delayed work needs the host's queues.
        workqueue_host_setup();
        MountFuzz::SetUpTestSuite();
        c = new MountFuzz;
        c->SetUp();
        if (testing::Test::HasFailure())
            __builtin_trap();
        // Writes mark the flash's backing device dirty: its writeback queue is the subsys
        // level's, which the JFFS2 fixture does not make (nor the workqueues' sysfs).
        if (!bdi_wq)
            bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND, 0);
        if (!bdi_wq)
            __builtin_trap();
    }
    std::vector<u8> image(MEDIUM, 0xff);
    memcpy(image.data(), data + 1, size - 1);
    c->run_input(image.data(), data[0] & 1);
    if (testing::Test::HasFailure())
        __builtin_trap();
    return 0;
}
