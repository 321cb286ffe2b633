// A wbtestfs instance of an in-image case, mounted on a directory of its own at the top of the
// tree, with files opened into a descriptor table of the case's own; unmounted and removed
// at the end of the case.
#pragma once

// The suite header first: its `current` is the case record, before the task macro.
#include "../kfile.h"
#include "wbtestfs.h"

#include <varnu/mnt_namespace.h>
#include <varnu/mount.h>
#include <varnu/sprintf.h>
#include <varnu/super.h>

namespace varnu::ktest {

struct wbtest_mount {
    const char* dir;
    files_scope files;
    path mp = {};
    superblock* sb = nullptr;
    wbtest::instance* fs = nullptr;
    bool ok = false;

    explicit wbtest_mount(const char* top) : dir(top)
    {
        char name[32];
        snprintf(name, sizeof(name), "/%s", dir);
        if (!files.ok || wbtest::wbtest_register() != 0 || make_dir(name) != 0)
            return;
        if (kern_path(name, WALK_DIRECTORY, &mp) != 0)
            return;
        if (mount_from_user_strings("wbtestfs", &mp, "wbtestfs", 0, nullptr) != 0)
            return;
        path_put(&mp);
        // The mount's root now.
        if (kern_path(name, WALK_DIRECTORY, &mp) != 0)
            return;
        sb = mp.dentry->d_sb;
        fs = wbtest::instance_of(sb);
        ok = sb->s_magic == wbtest::WBTEST_MAGIC;
    }

    ~wbtest_mount()
    {
        // The case's descriptors go first: they hold files of the instance.
        if (files.ok) {
            exit_task_files(current);
            current->files = files.saved;
            files.ok = false;
        }
        if (sb) {
            // The closes of the case may have left their final releases to the delayed list.
            flush_delayed_fput();
            KTEST_EXPECT(mount_umount_path(&mp, 0) == 0);
        } else if (mp.dentry) {
            path_put(&mp);
        }
        KTEST_EXPECT(remove_top_dir(dir) == 0);
    }

    // The file `name` of the instance, created when missing, opened read-write; with `fd`,
    // also put in the case's descriptor table.
    filp* open(const char* name, int* fd = nullptr)
    {
        char full[64];
        snprintf(full, sizeof(full), "/%s/%s", dir, name);
        filp* f = filp_open(full, O_RDWR | O_CREAT, 0644);
        if (IS_ERR(f))
            return nullptr;
        if (fd) {
            *fd = get_unused_fd_flags(0);
            if (*fd < 0)
                return f;
            get_file(f);
            fd_install(unsigned(*fd), f);
        }
        return f;
    }

    // Page `index` of the file written with `c`.
    static bool dirty_page(filp* f, u32 index, char c = 'w')
    {
        static char page[4096];
        memset(page, c, sizeof(page));
        s64 pos = s64(index) * 4096;
        return kernel_write(f, page, sizeof(page), &pos) == ssize_t(sizeof(page));
    }

    // The medium's first byte of page `index` of the file, or -1 when never written.
    static int on_medium(filp* f, u32 index)
    {
        const u8* bytes = wbtest::stored(f->f_inode, index);
        return bytes ? bytes[0] : -1;
    }
};

}  // namespace varnu::ktest
